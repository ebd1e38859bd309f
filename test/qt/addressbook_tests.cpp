// The address book over a stub wallet: the table model's rows, roles and
// refusals, its sorted updates from the wallet's notifications, the tab
// proxy with its search, the edit-address dialog in its three modes, and the
// address book page with its tabs, Pick mode (also as the send entry's
// chooser) and export.
#include <gtest/gtest.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/book_wallet.h>
#include <qt/box_answers.h>
#include <qt/editaddressdialog.h>
#include <qt/gui_shot.h>
#include <qt/pelmintamountfield.h>
#include <qt/qt_test_support.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsentry.h>

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "ui_addressbookpage.h"
#include "ui_editaddressdialog.h"
#include "ui_sendcoinsentry.h"

namespace {

// A modifier and a key as one key code: the sum of the two enumerations
// themselves is deprecated arithmetic.
int KeyCode(Qt::Modifier modifier, Qt::Key key) { return static_cast<int>(modifier) | key; }

using qttest::BookFixture;
using qttest::BookWallet;
using qttest::BoxAnswers;
using qttest::WarningCapture;

// Parses with the same function family that makes the address texts, so a stub book entry can be
// reached by the text a test holds for it.
CTxDestination Dest(const QString& text) { return AddressTextToDestination(text.toStdString()); }

// Address texts of the regtest network that sort as their index says.
QStringList SortedAddresses(BookWallet& wallet, int count) {
    // Sorting happens after all the destinations are made, so the index follows the text order in
    // which the model keeps its rows, not the order of creation.
    QStringList texts;
    for (int i = 0; i < count; ++i)
        texts << QString::fromStdString(
            DestinationToAddressText(wallet.MakeDestination(OutputType::BECH32)));
    texts.sort();
    return texts;
}

// EditRole is the default because DisplayRole puts "(no label)" in place of an empty label. Tests
// that want what the user sees pass DisplayRole themselves.
QStringList Column(const QAbstractItemModel& model, int column, int role = Qt::EditRole) {
    QStringList out;
    for (int row = 0; row < model.rowCount(); ++row)
        out << model.index(row, column).data(role).toString();
    return out;
}

// Address form i carries the purpose and ownership of rows[i], so the six forms and the six kinds
// are checked together in one table.
TEST(AddressTableModelTest, KindsRolesAndFlags) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    struct Row {
        const char* purpose;
        bool mine;
        AddressBookRow::Kind kind;
    };
    // The flag disagrees with the purpose where it can: "send" with mine set is still Sending and
    // "receive" without it is still Receiving. For the empty purpose the flag decides, Sending
    // when false and Receiving when true.
    const std::vector<Row> rows = {
        {"send", true, AddressBookRow::Sending},      {"receive", false, AddressBookRow::Receiving},
        {"unknown", true, AddressBookRow::Receiving}, {"", false, AddressBookRow::Sending},
        {"refund", true, AddressBookRow::Hidden},     {"", true, AddressBookRow::Receiving},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(RowKindFromPurpose(row.purpose, row.mine), row.kind) << row.purpose;
    }
    // The book is filled while the fixture is constructed, so the rows come from the model's first
    // load and nothing has to be delivered before they are read.
    BookFixture f([&](BookWallet& w) {
        for (size_t i = 0; i < rows.size(); ++i) {
            auto& e = w.book[Dest(forms[static_cast<int>(i)])];
            e.purpose = rows[i].purpose;
            e.mine = rows[i].mine;
            // Entry 0 stays unlabelled for the "(no label)" checks further down; the others get
            // "l1" to "l5".
            e.label = i == 0 ? "" : "l" + std::to_string(i);
        }
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    // Qt's tester repeats its consistency checks whenever the model signals a change, so it stays
    // alive for as long as the model is used here.
    QAbstractItemModelTester tester(&model);
    // The "refund" entry counts too: a hidden kind still has a row in this table, and it is the
    // tab proxies that leave it out.
    ASSERT_EQ(model.rowCount(), 6);
    QStringList sorted = forms;
    sorted.sort();
    EXPECT_EQ(Column(model, AddressTableModel::Address), sorted);
    EXPECT_EQ(model.headerData(0, Qt::Horizontal, Qt::DisplayRole), "Label");
    EXPECT_EQ(model.headerData(1, Qt::Horizontal, Qt::DisplayRole), "Address");
    EXPECT_FALSE(model.headerData(2, Qt::Horizontal, Qt::DisplayRole).isValid());

    for (size_t i = 0; i < rows.size(); ++i) {
        // Rows are ordered by address text, so i is not a row number and each entry has to be
        // looked up.
        const int r = model.lookupRow(forms[static_cast<int>(i)]);
        ASSERT_GE(r, 0);
        const QModelIndex label = model.index(r, AddressTableModel::Label);
        const QVariant type = label.data(AddressTableModel::AddressTypeRole);
        switch (rows[i].kind) {
            case AddressBookRow::Sending:
                EXPECT_EQ(type, "S");
                // A sending entry may be moved to another address, so its address cell is
                // editable. A receiving address belongs to a key of the wallet, so there only the
                // label is.
                EXPECT_TRUE(model.flags(model.index(r, 1)) & Qt::ItemIsEditable);
                break;
            case AddressBookRow::Receiving:
                EXPECT_EQ(type, "R");
                EXPECT_TRUE(model.flags(label) & Qt::ItemIsEditable);
                EXPECT_FALSE(model.flags(model.index(r, 1)) & Qt::ItemIsEditable);
                break;
            case AddressBookRow::Hidden:
                // An invalid variant equals neither "S" nor "R", which is how a hidden row ends up
                // in neither tab.
                EXPECT_FALSE(type.isValid());
                EXPECT_FALSE(model.flags(label) & Qt::ItemIsEditable);
                break;
        }
    }
    // No label: "(no label)" shown, the empty text edited.
    const int unlabelled = model.lookupRow(forms[0]);
    EXPECT_EQ(model.index(unlabelled, 0).data(Qt::DisplayRole), "(no label)");
    EXPECT_EQ(model.index(unlabelled, 0).data(Qt::EditRole), "");
    EXPECT_EQ(model.lookupRow("nowhere"), -1);
    EXPECT_EQ(model.labelOf(forms[1]), "l1");
    EXPECT_EQ(model.purposeOf(forms[4]), "refund");
    // An unknown address gives the same empty text as an unlabelled entry, so a caller that must
    // tell the two apart needs lookupRow, which gives -1 only for the unknown one.
    EXPECT_EQ(model.labelOf("nowhere"), "");

    // Key hashes only: every other form is left out.
    AddressTableModel key_hashes(f.model.get(), true);
    // The whole column is compared, so another form slipping through the filter fails the check
    // just as a lost key hash would.
    EXPECT_EQ(Column(key_hashes, AddressTableModel::Address), QStringList{forms[0]});
}

// The model passes edits to the wallet and does not touch its own rows. A row changes when the
// wallet's notification is delivered, so each accepted edit is followed by Deliver before the rows
// are read again.
TEST(AddressTableModelTest, EditsGoToTheWalletAndRefusals) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f([&](BookWallet& w) {
        w.book[Dest(forms[0])] = {"shop", "send", false, {}};
        w.book[Dest(forms[1])] = {"mine", "receive", true, {}};
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    // These two numbers hold only until the first delivered change. Later steps look the row up
    // again, since a new address may sort to another place.
    const int send_row = model.lookupRow(forms[0]);
    const int recv_row = model.lookupRow(forms[1]);

    // The same label: no write.
    EXPECT_FALSE(model.setData(model.index(send_row, 0), "shop", Qt::EditRole));
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::Unchanged);
    // The stub counts its writes, so this shows that an unchanged label stops in the model and
    // never reaches the wallet.
    EXPECT_EQ(f.wallet->writes, 0);
    // Another role: false, the outcome reset.
    EXPECT_FALSE(model.setData(model.index(send_row, 0), "x", Qt::DisplayRole));
    // The edit before left Unchanged, so Done here proves the reset. It also means that a false
    // result can come with Done: the outcome explains a refusal only for edits in EditRole.
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::Done);

    struct Edit {
        const char* what;
        int row;
        QString value;
        bool result;
        EditOutcome outcome;
    };
    // The first three are refused with a reason of their own. The last one returns true with Done
    // and yet moves nothing, so a true result from setData is no proof of a write.
    const std::vector<Edit> edits = {
        {"bad address", send_row, "tarnv1nonsense", false, EditOutcome::BadAddress},
        {"the same address", send_row, forms[0], false, EditOutcome::Unchanged},
        {"an address in the book", send_row, forms[1], false, EditOutcome::AlreadyInBook},
        {"a receiving row does not move", recv_row, forms[2], true, EditOutcome::Done},
    };
    for (const Edit& e : edits) {
        EXPECT_EQ(model.setData(model.index(e.row, 1), e.value, Qt::EditRole), e.result) << e.what;
        EXPECT_EQ(model.lastEditOutcome(), e.outcome) << e.what;
    }
    // One count covers all four edits, including the receiving row that reported success.
    EXPECT_EQ(f.wallet->writes, 0);

    // A label edit reaches the row once the notification is delivered.
    EXPECT_TRUE(model.setData(model.index(send_row, 0), "grocer", Qt::EditRole));
    // Still the old label: the wallet has the new one, but its notification is waiting to be
    // delivered.
    EXPECT_EQ(model.index(send_row, 0).data(), "shop");
    BookFixture::Deliver();
    EXPECT_EQ(model.index(model.lookupRow(forms[0]), 0).data(), "grocer");

    // Moving a sending entry keeps its label.
    EXPECT_TRUE(model.setData(model.index(model.lookupRow(forms[0]), 1), forms[3], Qt::EditRole));
    BookFixture::Deliver();
    EXPECT_EQ(model.lookupRow(forms[0]), -1);
    EXPECT_EQ(model.index(model.lookupRow(forms[3]), 0).data(), "grocer");

    // Deleting: never a receiving row, never two rows.
    EXPECT_FALSE(model.removeRows(model.lookupRow(forms[1]), 1));
    EXPECT_FALSE(model.removeRows(0, 2));
    EXPECT_FALSE(model.removeRows(7, 1));
    EXPECT_TRUE(model.removeRows(model.lookupRow(forms[3]), 1));
    BookFixture::Deliver();
    // The row left over is the receiving entry.
    EXPECT_EQ(model.rowCount(), 1);

    // New sending entries.
    EXPECT_EQ(model.addEntry("S", "x", "bad", OutputType::BECH32), "");
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::BadAddress);
    // forms[1] is a receiving entry, so an address counts as taken whatever the kind of the entry
    // that holds it.
    EXPECT_EQ(model.addEntry("S", "x", forms[1], OutputType::BECH32), "");
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::AlreadyInBook);
    EXPECT_EQ(model.addEntry("S", "x", forms[4], OutputType::BECH32), forms[4]);
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::Done);
    // An unknown type gives an empty text together with Done. A caller must therefore test the
    // returned text, not the outcome alone.
    EXPECT_EQ(model.addEntry("Q", "x", forms[5], OutputType::BECH32), "");
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::Done);
}

// Making a receiving address needs the wallet's keys. On a locked wallet addEntry emits
// requireUnlock, and the lambda connected below plays the passphrase dialog.
TEST(AddressTableModelTest, NewReceivingAddressAsksToUnlock) {
    const ScopedNetwork regtest("regtest");
    BookFixture f;
    f.wallet->encrypted = true;
    f.wallet->locked = true;
    AddressTableModel& model = *f.model->addressTableHandle();
    int asked = 0;
    bool unlock = false;
    // A connection to a plain lambda runs inside the emission, so addEntry sees the lock state the
    // lambda left as soon as the signal returns. Were it queued, the wallet would still be locked
    // at that point.
    QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] {
        ++asked;
        if (unlock) f.model->changeLockState(false, "pw");
    });
    // Cancelled: UnlockRefused.
    EXPECT_EQ(model.addEntry("R", "l", "", OutputType::LEGACY), "");
    // With unlock false the lambda only counts, which is what the model sees when a user cancels.
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::UnlockRefused);
    EXPECT_EQ(asked, 1);
    // Unlocked, but still no key: NoNewKey, and locked again.
    unlock = true;
    // Lists the output types for which the stub has no key to give, so the unlock works and the
    // step after it fails.
    f.wallet->no_keys = {OutputType::LEGACY};
    EXPECT_EQ(model.addEntry("R", "l", "", OutputType::LEGACY), "");
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::NoNewKey);
    // The wallet is locked again on the failing path too, not just after a successful call.
    EXPECT_TRUE(f.wallet->locked);
    // Unlocked and given a key: the address, locked again after.
    const QString made = model.addEntry("R", "l", "", OutputType::BECH32);
    EXPECT_TRUE(made.startsWith("rtarnv1")) << made.toStdString();
    EXPECT_EQ(model.lastEditOutcome(), EditOutcome::Done);
    EXPECT_TRUE(f.wallet->locked);
    // The returned text is known at once, but the row comes with the notification, so lookupRow
    // would still give -1 without this.
    BookFixture::Deliver();
    EXPECT_EQ(model.index(model.lookupRow(made), 0).data(AddressTableModel::AddressTypeRole), "R");
}

// Calls updateEntry directly instead of going through the wallet, so each step takes effect at
// once. The status numbers are 0 for new, 1 for updated and 2 for deleted, as the warnings at the
// end of the test name them.
TEST(AddressTableModelTest, UpdateEntryTable) {
    const ScopedNetwork regtest("regtest");
    BookFixture f;
    const QStringList a = SortedAddresses(*f.wallet, 5);
    // Rows 1 and 3 to start with.
    for (int i : {1, 3}) f.wallet->Put(Dest(a[i]), "l" + std::to_string(i), "send", false);
    BookFixture::Deliver();
    AddressTableModel& model = *f.model->addressTableHandle();
    QAbstractItemModelTester tester(&model);
    ASSERT_EQ(Column(model, 1), (QStringList{a[1], a[3]}));
    // The spies are made after the two starting rows are in place, so they count the steps alone.
    // A reset would make views drop their selection and scroll position, hence the check that none
    // occurs.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    struct Step {
        const char* what;
        int address;
        const char* purpose;
        int status;
        int expected_row;  // of the notification, -1 none
    };
    // The steps build on each other. From {1, 3}, address 4 goes in at row 2 and address 0 at row
    // 0, giving {0, 1, 3, 4}; address 2 then takes row 2 and is updated there; deleting address 1
    // removes row 1 and leaves {0, 2, 3, 4}.
    const std::vector<Step> steps = {
        {"new, last", 4, "send", 0, 2},   {"new, first", 0, "send", 0, 0},
        {"new, middle", 2, "send", 0, 2}, {"updated", 2, "receive", 1, 2},
        {"deleted", 1, "send", 2, 1},
    };
    for (const Step& s : steps) {
        const int before = inserted.count() + removed.count() + changed.count();
        model.updateEntry(a[s.address], "n", false, s.purpose, s.status);
        // Counting the three signals together also catches an update that is announced as a
        // removal and an insertion.
        ASSERT_EQ(inserted.count() + removed.count() + changed.count(), before + 1) << s.what;
        QList<QVariant> args;
        if (s.status == 0) args = inserted.last();
        if (s.status == 2) args = removed.last();
        if (s.status == 1) {
            // An update must span both columns of its row, or a view would leave one of the cells
            // stale.
            EXPECT_EQ(changed.last()[0].toModelIndex(), model.index(s.expected_row, 0));
            EXPECT_EQ(changed.last()[1].toModelIndex(), model.index(s.expected_row, 1));
        } else {
            // Argument 0 of the row signals is the parent index; 1 and 2 are the first and last
            // row, equal here because one row moves at a time.
            EXPECT_EQ(args[1].toInt(), s.expected_row) << s.what;
            EXPECT_EQ(args[2].toInt(), s.expected_row) << s.what;
        }
        QStringList col = Column(model, 1);
        QStringList sorted = col;
        sorted.sort();
        EXPECT_EQ(col, sorted) << s.what;
    }
    EXPECT_EQ(Column(model, 1), (QStringList{a[0], a[2], a[3], a[4]}));
    // Row 1 is address 2 by now. It came in as "send", so "R" shows that an update changes the
    // kind as well as the label.
    EXPECT_EQ(model.index(1, 0).data(AddressTableModel::AddressTypeRole), "R");
    EXPECT_EQ(resets.count(), 0);

    // Notifications that contradict the rows: one warning each, no change.
    struct Bad {
        int address;
        int status;
        const char* warning;
    };
    // Address 0 is still in the table, so a second "new" contradicts it. Address 1 was deleted
    // above, so it can be neither updated nor deleted.
    const std::vector<Bad> bad = {
        {0, 0, "AddressTablePriv::updateEntry: Warning: Got CT_NEW, but entry is already in model"},
        {1, 1, "AddressTablePriv::updateEntry: Warning: Got CT_UPDATED, but entry is not in model"},
        {1, 2, "AddressTablePriv::updateEntry: Warning: Got CT_DELETED, but entry is not in model"},
    };
    for (const Bad& b : bad) {
        // A fresh capture for each case keeps the expected list to exactly one warning.
        WarningCapture capture;
        model.updateEntry(a[b.address], "x", false, "send", b.status);
        EXPECT_EQ(capture.warnings, QStringList{b.warning});
    }
    EXPECT_EQ(Column(model, 1), (QStringList{a[0], a[2], a[3], a[4]}));
    // The refused notification carried the label "x"; "n" shows that it did not overwrite the row
    // it collided with.
    EXPECT_EQ(model.index(0, 0).data(), "n");
}

// Destinations of six forms from random bytes. A third of them start with
// 10 to 20 bytes of an earlier one, so that their texts agree in many
// leading characters (a 32-byte witness program sharing 20 bytes with a key
// hash shares 40 characters with its text) and the order of the bytes, which
// is the wallet's, is not that of the texts.
class RandomDestinations {
public:
    // The output of mt19937 for a given seed is fixed by the standard, so a failure comes back
    // with the same addresses on the next run.
    explicit RandomDestinations(uint32_t seed) : m_rng(seed) {}

    // Forms 0 to 4 are hashes and witness programs; any other number gives a stealth address. The
    // same 32 random bytes feed whichever form is asked for, so relatives occur within a form and
    // across forms.
    CTxDestination Next(int form) {
        std::array<unsigned char, 32> bytes;
        for (unsigned char& b : bytes) b = static_cast<unsigned char>(m_rng());
        // The emptiness test has to come first: with nothing made yet, Below would be called with
        // 0 and divide by zero.
        if (!m_made.empty() && Below(3) == 0) {
            const std::array<unsigned char, 32>& relative = m_made[Below(m_made.size())];
            // 10 + Below(11) runs from 10 to 20 bytes. The copy is finished before push_back,
            // which may reallocate the vector and leave the reference dangling.
            std::copy_n(relative.begin(), 10 + Below(11), bytes.begin());
        }
        m_made.push_back(bytes);
        uint160 hash160;
        uint256 hash256;
        // A 20-byte hash takes just the front of the bytes, so a relative that shares all 20 gives
        // the very same key hash or script hash. Callers have to expect duplicates.
        std::copy_n(bytes.begin(), hash160.size(), hash160.begin());
        std::copy_n(bytes.begin(), hash256.size(), hash256.begin());
        switch (form) {
            case 0:
                return PKHash(hash160);
            case 1:
                return ScriptHash(hash160);
            case 2:
                return WitnessV0KeyHash(hash160);
            case 3:
                return WitnessV0ScriptHash(hash256);
            case 4:
                return WitnessUnknown(1, std::span<const unsigned char>(bytes));
            default: {
                // The random bytes fill the scan key behind its leading byte. The spend key is the
                // same each time, so the scan key alone tells two of these addresses apart.
                std::vector<unsigned char> scan(33, 0x02);
                std::vector<unsigned char> spend(33, 0x03);
                std::copy(bytes.begin(), bytes.end(), scan.begin() + 1);
                return StealthAddress(PublicKey(scan), PublicKey(spend));
            }
        }
    }
    // Gives 0 to n - 1; n must not be zero.
    size_t Below(size_t n) { return m_rng() % n; }

private:
    std::mt19937 m_rng;
    // Grows by one with each call and is never trimmed, so any earlier destination may be picked
    // as a relative.
    std::vector<std::array<unsigned char, 32>> m_made;
};

// What the model should show: the addresses in QString order, with the
// label and kind key of each.
struct ReferenceRows {
    // `addresses` is kept sorted and without duplicates, and holds exactly the keys of `rows`. Put
    // and Remove change both together, so an index into `addresses` is the expected row number.
    QStringList addresses;
    std::map<QString, std::pair<QString, QString>> rows;

    // Gives the row of a present address, or the row a missing one would take. With "b" and "d" in
    // the list, "c" and "d" both give 1 and "z" gives 2, the size.
    int LowerBound(const QString& address) const {
        return static_cast<int>(std::lower_bound(addresses.begin(), addresses.end(), address) -
                                addresses.begin());
    }
    void Put(const QString& address, const QString& label, const QString& purpose) {
        // Any purpose but these two becomes an empty kind. The model gives an invalid variant for
        // such rows, whose text is empty as well, so the two compare equal.
        const QString kind = purpose == "send" ? "S" : purpose == "receive" ? "R" : "";
        // An address already present keeps its place and only has its label and kind replaced, so
        // a repeated Put cannot create a second row.
        if (!rows.count(address)) addresses.insert(LowerBound(address), address);
        rows[address] = {label, kind};
    }
    void Remove(const QString& address) {
        // The address must be present. For a missing one LowerBound points at its neighbour, which
        // would be removed instead.
        addresses.removeAt(LowerBound(address));
        rows.erase(address);
    }
};

// Drives the model and a simple reference with the same changes and compares them, both after
// single changes and as whole tables. The sizes are large enough for an error in the bookkeeping
// of row numbers to show far from where it was made.
TEST(AddressTableModelTest, ManyChangesKeepTheOrderTheRowNumbersAndTheIndexes) {
    const ScopedNetwork regtest("regtest");
    RandomDestinations random(20261229);
    const QString purposes[] = {"send", "receive", "refund"};
    ReferenceRows expected;
    std::set<QString> made;
    // Draws until the text is new. The set is never emptied, so an address deleted later on is not
    // handed out again, and the check of the kept indexes relies on that.
    const auto fresh_text = [&](int form) {
        for (;;) {
            const QString text =
                QString::fromStdString(DestinationToAddressText(random.Next(form)));
            if (made.insert(text).second) return text;
        }
    };
    // Loaded: key hashes ("m…", "n…") and witness programs ("rtarnv1…"), so
    // that script hashes ("2…") sort before every row and stealth addresses
    // ("tmweb1…") after.
    const int loaded_forms[] = {0, 2, 3, 4};
    BookFixture f([&](BookWallet& w) {
        for (int i = 0; i < 2500; ++i) {
            const QString text = fresh_text(loaded_forms[random.Below(4)]);
            const CTxDestination dest = Dest(text);
            const QString purpose = purposes[random.Below(3)];
            // The three purposes all decide the kind by themselves, so the ownership flag can stay
            // false throughout.
            w.book[dest] = {"l" + std::to_string(i), purpose.toStdString(), false, {}};
            expected.Put(text, QString::fromStdString("l" + std::to_string(i)), purpose);
        }
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);

    // The row count is asserted first because the loop indexes the expected addresses by the
    // model's rows. A failed ASSERT leaves just this lambda: it is recorded, and the test goes on.
    const auto check_all = [&](const char* when) {
        ASSERT_EQ(model.rowCount(), expected.addresses.size()) << when;
        EXPECT_EQ(Column(model, AddressTableModel::Address), expected.addresses) << when;
        QStringList labels;
        QStringList kinds;
        QStringList expected_labels;
        QStringList expected_kinds;
        for (int row = 0; row < model.rowCount(); ++row) {
            labels << model.index(row, 0).data(Qt::EditRole).toString();
            kinds << model.index(row, 0).data(AddressTableModel::AddressTypeRole).toString();
            const auto& [label, kind] = expected.rows.at(expected.addresses[row]);
            expected_labels << label;
            expected_kinds << kind;
        }
        EXPECT_EQ(labels, expected_labels) << when;
        EXPECT_EQ(kinds, expected_kinds) << when;
    };
    check_all("loaded");

    // Indexes kept by views follow their rows, or become invalid with them.
    std::vector<std::pair<QPersistentModelIndex, QString>> kept;
    // The same row may be drawn twice, which does no harm. The address is stored next to the index
    // because an index whose row is gone can no longer tell what it pointed at.
    for (int i = 0; i < 40; ++i) {
        const int row = static_cast<int>(random.Below(expected.addresses.size()));
        kept.emplace_back(model.index(row, 0), expected.addresses[row]);
    }
    const auto check_kept = [&](const char* when) {
        for (const auto& [index, address] : kept) {
            // A missing address means its row was deleted at some point. As no text is used twice,
            // it cannot have come back under a new row while the old index stayed invalid.
            if (!expected.rows.count(address)) {
                EXPECT_FALSE(index.isValid()) << when << " " << address.toStdString();
                continue;
            }
            ASSERT_TRUE(index.isValid()) << when << " " << address.toStdString();
            // The kept indexes are in the label column, so the address is read from the sibling in
            // column 1.
            EXPECT_EQ(index.sibling(index.row(), 1).data().toString(), address) << when;
            EXPECT_EQ(index.data(Qt::EditRole), expected.rows.at(address).first) << when;
        }
    };

    // One notification, with the row it must announce.
    const auto apply = [&](const QString& address, const QString& label, const QString& purpose,
                           int status) {
        // One number serves all three kinds of change: the place a new row takes, the row being
        // updated, or the row about to go.
        const int row = expected.LowerBound(address);
        if (status == 2) {
            expected.Remove(address);
        } else {
            expected.Put(address, label, purpose);
        }
        model.updateEntry(address, label, false, purpose, status);
        ASSERT_EQ(model.rowCount(), expected.addresses.size());
        QSignalSpy& spy = status == 0 ? inserted : status == 1 ? changed : removed;
        // takeFirst below empties the spy again, so each call expects exactly one signal. A stray
        // signal of another kind stays in its spy and makes the size 2 when that spy is next used.
        ASSERT_EQ(spy.size(), 1) << address.toStdString() << " " << status;
        const QList<QVariant> args = spy.takeFirst();
        if (status == 1) {
            EXPECT_EQ(args[0].toModelIndex(), model.index(row, 0));
            EXPECT_EQ(args[1].toModelIndex(), model.index(row, 1));
        } else {
            EXPECT_EQ(args[1].toInt(), row) << status;
            EXPECT_EQ(args[2].toInt(), row) << status;
        }
        if (status != 2) {
            EXPECT_EQ(model.index(row, 1).data().toString(), address);
        }
    };

    // Each new row the first, then each the last.
    QStringList firsts;
    QStringList lasts;
    for (int i = 0; i < 1500; ++i) firsts << fresh_text(1);
    for (int i = 0; i < 1500; ++i) lasts << fresh_text(5);
    // Sorted downwards, so that each text is smaller than all those before it and must go in at
    // row 0, pushing every existing row down by one.
    std::sort(firsts.begin(), firsts.end(),
              [](const QString& a, const QString& b) { return b < a; });
    // Sorted upwards for the opposite case, where each text is appended behind the last row.
    std::sort(lasts.begin(), lasts.end());
    for (const QString& text : firsts) {
        // Checks the test data, not the model: if a text did not sort first, the run would no
        // longer exercise what it is meant to.
        ASSERT_EQ(expected.LowerBound(text), 0);
        apply(text, "first", "send", 0);
    }
    check_all("after the firsts");
    for (const QString& text : lasts) {
        // The counterpart for appending: the lower bound must be the current number of rows.
        ASSERT_EQ(expected.LowerBound(text), expected.addresses.size());
        apply(text, "last", "receive", 0);
    }
    check_all("after the lasts");
    check_kept("after the firsts and lasts");

    // Anything anywhere.
    for (int i = 0; i < 4000; ++i) {
        // 0 adds a new address of any of the six forms, 1 updates an existing one and 2 deletes
        // one.
        const size_t what = random.Below(3);
        if (what == 0) {
            apply(fresh_text(static_cast<int>(random.Below(6))), "new " + QString::number(i),
                  purposes[random.Below(3)], 0);
        } else {
            // The list cannot run empty here: it starts with 2500 + 1500 + 1500 = 5500 rows, and
            // 4000 steps remove at most one each.
            const QString address = expected.addresses[random.Below(expected.addresses.size())];
            apply(address, "changed " + QString::number(i), purposes[random.Below(3)],
                  what == 1 ? 1 : 2);
        }
        // True for i = 499, 999 and so on up to 3999, eight times in all. Comparing the whole
        // table after every step would make the test far slower, and apply already checks the one
        // row.
        if (i % 500 == 499) {
            check_all("mixed changes");
            check_kept("mixed changes");
        }
    }

    // Down to no rows in a random order, then rows again.
    while (!expected.addresses.isEmpty()) {
        const QString address = expected.addresses[random.Below(expected.addresses.size())];
        apply(address, "", "send", 2);
        // Zero is a multiple of 700 too, so the last full comparison is made on the empty table.
        if (expected.addresses.size() % 700 == 0) check_all("deleting");
    }
    // With no addresses left, each of the kept indexes must have become invalid.
    check_kept("all deleted");
    // An emptied table must take rows again just like a fresh one, with the first insertion at row
    // 0.
    for (int i = 0; i < 3; ++i) apply(fresh_text(i), "again", "send", 0);
    check_all("again");
}

// Notifications may carry any text; the rows keep QString's order, where
// characters from U+10000 on (surrogate pairs) sort before U+E000..U+FFFF.
// A load large enough for the model's radix sort, with rows whose texts
// tie for 8, 16 and more characters after the network prefix, in QString
// order like a plain sort of the texts.
TEST(AddressTableModelTest, LargeLoadsSortLikeTheTexts) {
    const ScopedNetwork regtest("regtest");
    RandomDestinations random(20260307);
    std::set<QString> made;
    BookFixture f([&](BookWallet& w) {
        for (int i = 0; i < 12000; ++i) {
            const QString text =
                QString::fromStdString(DestinationToAddressText(random.Next(i % 5)));
            // Two key hashes or script hashes can coincide when they share all 20 bytes. Skipping
            // the repeat keeps one label per address and the set equal to the book.
            if (!made.insert(text).second) continue;
            w.book[Dest(text)] = {"l" + std::to_string(i), i % 2 ? "send" : "receive", false, {}};
        }
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    QStringList expected(made.begin(), made.end());
    expected.sort();
    // Guards the size of the load: 12000 texts are drawn and repeats are skipped, and a much
    // smaller table might not reach the path this test is for.
    ASSERT_GT(expected.size(), 11000);
    EXPECT_EQ(Column(model, AddressTableModel::Address), expected);
}

// QString compares UTF-16 units, not code points. U+1F600 begins with the unit D83D and so sorts
// before U+E000, while its UTF-8 form begins with F0 and would sort after EE. An order taken from
// the UTF-8 bytes would fail here.
TEST(AddressTableModelTest, RowsKeepQStringOrderBeyondAscii) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f([&](BookWallet& w) {
        for (int i : {0, 2}) w.book[Dest(forms[i])] = {"loaded", "send", false, {}};
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    const QStringList texts = {
        "a",
        QString::fromUtf8("a\xc3\xa9"),           // U+00E9
        QString::fromUtf8("a\xee\x80\x80"),       // U+E000
        QString::fromUtf8("a\xef\xbf\xbd"),       // U+FFFD
        QString::fromUtf8("a\xf0\x9f\x98\x80"),   // U+1F600
        QString::fromUtf8("a\xf0\x90\x80\x80z"),  // U+10000, then z
        "az",
    };
    // The two loaded addresses stay in the table, so the odd texts have to be placed among
    // ordinary rows as well as among each other.
    QStringList all = {forms[0], forms[2]};
    for (const QString& text : texts) {
        model.updateEntry(text, "odd", false, "send", 0);
        all << text;
        QStringList sorted = all;
        sorted.sort();
        // Compared after each insertion, so a failure names the text that went to the wrong place.
        ASSERT_EQ(Column(model, 1), sorted) << text.toStdString();
    }
    // Each is found again for an update and a deletion.
    WarningCapture capture;
    // If the search for a text used another order than the insertion did, it would miss the row
    // and updateEntry would warn. The empty capture after the loop is therefore part of the check.
    for (const QString& text : texts) {
        model.updateEntry(text, "changed", false, "receive", 1);
        EXPECT_EQ(model.index(model.lookupRow(text), 0).data(), "changed");
        model.updateEntry(text, "", false, "receive", 2);
        EXPECT_EQ(model.lookupRow(text), -1);
    }
    EXPECT_TRUE(capture.warnings.isEmpty()) << capture.warnings.join("\n").toStdString();
    EXPECT_EQ(Column(model, 1), (QStringList{forms[0], forms[2]}));
}

// Two proxies over one model stand for the two tabs. The "refund" entry belongs to neither, which
// is why four entries give 2 and 1 rows.
TEST(AddressBookProxyTest, TabsAndSearch) {
    const ScopedNetwork regtest("regtest");
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f([&](BookWallet& w) {
        w.book[Dest(forms[0])] = {"Shop", "send", false, {}};
        w.book[Dest(forms[1])] = {"", "send", false, {}};
        w.book[Dest(forms[2])] = {"salary", "receive", true, {}};
        w.book[Dest(forms[3])] = {"hidden", "refund", false, {}};
    });
    AddressTableModel& model = *f.model->addressTableHandle();
    AddressBookSortFilterProxyModel sending("S", nullptr);
    AddressBookSortFilterProxyModel receiving("R", nullptr);
    sending.setSourceModel(&model);
    receiving.setSourceModel(&model);
    EXPECT_EQ(sending.rowCount(), 2);
    EXPECT_EQ(receiving.rowCount(), 1);
    struct Search {
        const char* pattern;
        int rows;
    };
    // The search matches part of the label as shown, so "no label" finds the unlabelled entry. It
    // ignores case and knows * and ?. "hidden" finds nothing, since a search cannot bring in a row
    // of another kind, and the empty pattern shows both rows again.
    for (const Search& s : std::vector<Search>{
             {"no label", 1}, {"shop", 1}, {"SH*P", 1}, {"s?op", 1}, {"hidden", 0}, {"", 2}}) {
        sending.setFilterWildcard(s.pattern);
        EXPECT_EQ(sending.rowCount(), s.rows) << s.pattern;
    }
    // A receiving entry updated to another purpose leaves its tab.
    model.updateEntry(forms[2], "salary", true, "refund", 1);
    EXPECT_EQ(receiving.rowCount(), 0);
    EXPECT_EQ(model.rowCount(), 4);
}

// --- The edit-address dialog ---

class EditAddressTest : public ::testing::Test {
protected:
    // The order of these members matters. The network must be selected before the address texts
    // are made, the texts must exist before the fixture's lambda reads them, and on destruction
    // the network outlives the rest.
    const ScopedNetwork regtest{"regtest"};
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f{[this](BookWallet& w) {
        w.book[Dest(forms[0])] = {"shop", "send", false, {}};
        w.book[Dest(forms[1])] = {"salary", "receive", true, {}};
    }};
    AddressTableModel& model = *f.model->addressTableHandle();

    // Types into the two fields and presses OK, answering any box.
    std::vector<BoxAnswers::Seen> Submit(EditAddressDialog& dialog, const QString* label,
                                         const QString* address) {
        // A null pointer leaves its field as the dialog filled it, while a pointer to an empty
        // text clears the field.
        Ui::EditAddressDialog& ui = dialog.form();
        if (label) {
            // keyClicks types at the cursor and replaces nothing, so the old text has to go first.
            ui.labelEdit->clear();
            QTest::keyClicks(ui.labelEdit, *label);
        }
        if (address) {
            ui.addressEdit->clear();
            QTest::keyClicks(ui.addressEdit, *address);
        }
        // Set up before the click, because a refusal opens its message box in response to it. No
        // answers are queued; the boxes that appear are recorded in `seen`.
        BoxAnswers boxes({});
        QTest::mouseClick(ui.buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // Lets the event loop run, so that anything the click left queued is handled before the
        // record is read.
        QTest::qWait(50);
        return boxes.seen;
    }
};

// One dialog goes through all the refusals and then succeeds, which shows that a refusal leaves it
// usable and not just open.
TEST_F(EditAddressTest, NewSendingRefusalsStayOpen) {
    EditAddressDialog dialog(EditAddressDialog::NewSending);
    dialog.attachAddressModel(&model);
    EXPECT_EQ(dialog.windowTitle(), "New sending address");
    ASSERT_TRUE(ActivateWindow(dialog));
    EXPECT_TRUE(GuiShot(dialog, "editaddress-new-sending"));
    struct Case {
        QString address;
        QString text;
    };
    // The model reports both addresses in the book as AlreadyInBook; the dialog words them
    // differently depending on whether the entry is a sending or a receiving one.
    const std::vector<Case> cases = {
        {"rtarnv1qqqq", "The entered address \"rtarnv1qqqq\" is not a valid Tarnvale address."},
        {forms[0], "The entered address \"" + forms[0] +
                       "\" is already in the address book with label \"shop\"."},
        {forms[1], "Address \"" + forms[1] +
                       "\" already exists as a receiving address with label \"salary\" and so "
                       "cannot be added as a sending address."},
    };
    const QString label = "new";
    for (const Case& c : cases) {
        const auto seen = Submit(dialog, &label, &c.address);
        ASSERT_EQ(seen.size(), 1u) << c.address.toStdString();
        EXPECT_EQ(seen[0].text, c.text);
        EXPECT_EQ(seen[0].title, "New sending address");
        EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(dialog.isVisible());
        // Rejected is also the result of a dialog that was never finished, so this says something
        // only together with the visibility check before it.
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
    }
    const auto seen = Submit(dialog, &label, &forms[2]);
    EXPECT_TRUE(seen.empty());
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.resultAddress(), forms[2]);
    EXPECT_EQ(f.wallet->book.at(Dest(forms[2])).purpose, "send");
    EXPECT_EQ(f.wallet->book.at(Dest(forms[2])).label, "new");
}

TEST_F(EditAddressTest, RefusedAddressEditStaysOpen) {
    // Without the check the mapper's success closed the dialog with nothing
    // stored.
    EditAddressDialog dialog(EditAddressDialog::EditSending);
    dialog.attachAddressModel(&model);
    // The row number refers to the attached model, so attaching comes first.
    dialog.loadRow(model.lookupRow(forms[0]));
    EXPECT_EQ(dialog.windowTitle(), "Edit sending address");
    EXPECT_EQ(dialog.form().addressEdit->text(), forms[0]);
    EXPECT_EQ(dialog.form().labelEdit->text(), "shop");
    ASSERT_TRUE(ActivateWindow(dialog));
    EXPECT_TRUE(GuiShot(dialog, "editaddress-edit-sending"));
    const QString empty;
    // The label is left alone, so nothing but the address can cause the refusal: one already in
    // the book, one that does not parse, and none at all.
    for (const QString& address : {forms[1], QString("rtarnv1qqqq"), empty}) {
        const auto seen = Submit(dialog, nullptr, &address);
        ASSERT_EQ(seen.size(), 1u) << address.toStdString();
        EXPECT_TRUE(dialog.isVisible());
    }
    // Still stored under the old address with the old label after three refused edits.
    EXPECT_EQ(f.wallet->book.at(Dest(forms[0])).label, "shop");
    // A label and address edit together: the moved entry has the new label.
    const QString label = "grocer";
    // Both fields change in one go. A label written to the old entry alone would be lost with it
    // when the address moves, so the new entry is checked for the new label.
    const auto seen = Submit(dialog, &label, &forms[3]);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(f.wallet->book.count(Dest(forms[0])));
    EXPECT_EQ(f.wallet->book.at(Dest(forms[3])).label, "grocer");
    EXPECT_EQ(dialog.resultAddress(), forms[3]);
}

TEST_F(EditAddressTest, ReceivingLabelOnlyAndEscape) {
    EditAddressDialog dialog(EditAddressDialog::EditReceiving);
    dialog.attachAddressModel(&model);
    dialog.loadRow(model.lookupRow(forms[1]));
    EXPECT_EQ(dialog.windowTitle(), "Edit receiving address");
    // A receiving entry is tied to its address, so the dialog shows the address but does not let
    // it be edited.
    EXPECT_FALSE(dialog.form().addressEdit->isEnabled());
    ASSERT_TRUE(ActivateWindow(dialog));
    EXPECT_TRUE(GuiShot(dialog, "editaddress-edit-receiving"));
    const QString label = "wages";
    EXPECT_TRUE(Submit(dialog, &label, nullptr).empty());
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(f.wallet->book.at(Dest(forms[1])).label, "wages");
    EXPECT_EQ(f.wallet->book.at(Dest(forms[1])).purpose, "receive");

    // Escape in a field rejects without writing.
    EditAddressDialog other(EditAddressDialog::EditReceiving);
    other.attachAddressModel(&model);
    other.loadRow(model.lookupRow(forms[1]));
    ASSERT_TRUE(ActivateWindow(other));
    other.form().labelEdit->setFocus();
    QTest::keyClicks(other.form().labelEdit, "zzz");
    const int writes = f.wallet->writes;
    QTest::keyClick(other.form().labelEdit, Qt::Key_Escape);
    EXPECT_FALSE(other.isVisible());
    EXPECT_EQ(other.result(), QDialog::Rejected);
    EXPECT_EQ(f.wallet->writes, writes);
}

// --- The address book page ---

class AddressBookPageTest : public ::testing::Test {
protected:
    const ScopedNetwork regtest{"regtest"};
    const QStringList forms = AddressTextsOfEveryForm();
    BookFixture f{[this](BookWallet& w) {
        // The comma and the quotes are there for the export, where they must not break the fields
        // apart.
        w.book[Dest(forms[0])] = {"shop, \"the\" best", "send", false, {}};
        // Shown as "(no label)", which sorts before the other two labels and can be searched for.
        w.book[Dest(forms[1])] = {"", "send", false, {}};
        w.book[Dest(forms[2])] = {"rent", "send", false, {}};
        w.book[Dest(forms[3])] = {"salary", "receive", true, {}};
    }};
    AddressTableModel& model = *f.model->addressTableHandle();

    QString Read(const QString& path) {
        QFile file(path);
        // A marker that no export contains, so a missing file and an empty one fail with different
        // messages.
        if (!file.open(QIODevice::ReadOnly)) return "<missing>";
        return QString::fromUtf8(file.readAll());
    }
    // Runs the export, answering the save dialog with `path`.
    std::vector<BoxAnswers::Seen> Export(AddressBookPage& page, const QString& path,
                                         std::deque<QMessageBox::StandardButton> answers = {}) {
        // Both helpers have to be waiting before the click: the file dialog is modal, and message
        // boxes may follow it while the export is still running.
        ModalAnswer save([path](QWidget* modal) { qttest::TypeIntoFileDialog(modal, path); });
        BoxAnswers boxes(std::move(answers));
        QTest::mouseClick(page.form().exportButton, Qt::LeftButton);
        QTest::qWait(50);
        // Fails when no save dialog came up, which would otherwise look like an export without any
        // message.
        EXPECT_TRUE(save.Answered());
        return boxes.seen;
    }
};

TEST_F(AddressBookPageTest, TabsButtonsAndSearch) {
    AddressBookPage sending(nullptr, AddressBookMode::Manage, AddressBookTab::Sending);
    AddressBookPage receiving(nullptr, AddressBookMode::Manage, AddressBookTab::Receiving);
    sending.attachModel(&model);
    receiving.attachModel(&model);
    EXPECT_EQ(sending.windowTitle(), "Sending addresses");
    EXPECT_EQ(receiving.windowTitle(), "Receiving addresses");
    ASSERT_TRUE(ActivateWindow(sending));
    ASSERT_TRUE(ActivateWindow(receiving));
    EXPECT_TRUE(GuiShot(sending, "addressbook-sending"));
    EXPECT_TRUE(GuiShot(receiving, "addressbook-receiving"));
    Ui::AddressBookPage& s = sending.form();
    Ui::AddressBookPage& r = receiving.form();
    // isVisible is true only once the window itself is shown, so these checks have to follow
    // ActivateWindow.
    EXPECT_TRUE(s.newAddress->isVisible());
    EXPECT_TRUE(s.deleteAddress->isVisible());
    EXPECT_FALSE(r.newAddress->isVisible());
    EXPECT_FALSE(r.deleteAddress->isVisible());
    EXPECT_TRUE(r.labelExplanation->text().endsWith(
        "\nSigning is only possible with addresses of the type 'legacy'."));
    // The view's model is the tab's sorted and filtered proxy. Its row numbers are not those of
    // the address table, so the rest of the test reads cells through the view.
    EXPECT_EQ(s.tableView->model()->rowCount(), 3);
    EXPECT_EQ(r.tableView->model()->rowCount(), 1);
    // Sorted by the shown label: "(no label)" first.
    EXPECT_EQ(Column(*s.tableView->model(), 0, Qt::DisplayRole),
              (QStringList{"(no label)", "rent", "shop, \"the\" best"}));

    // Selecting a receiving row keeps Delete hidden; the context menu of
    // that tab has no delete entry.
    QTest::mouseClick(r.tableView->viewport(), Qt::LeftButton, {},
                      r.tableView->visualRect(r.tableView->model()->index(0, 0)).center());
    EXPECT_TRUE(r.copyAddress->isEnabled());
    EXPECT_FALSE(r.deleteAddress->isVisible());
    for (QAction* action : receiving.findChild<QMenu*>()->actions())
        EXPECT_NE(action->text(), "&Delete");

    // Search, in any case, for the unlabelled row.
    QTest::keyClicks(s.searchLineEdit, "NO LABEL");
    ASSERT_EQ(s.tableView->model()->rowCount(), 1);
    EXPECT_EQ(s.tableView->model()->index(0, 1).data(), forms[1]);
    // The search leaves a single row but does not select it, and Copy needs a selection.
    EXPECT_FALSE(s.copyAddress->isEnabled());

    // Copy and delete the selected row.
    QTest::mouseClick(s.tableView->viewport(), Qt::LeftButton, {},
                      s.tableView->visualRect(s.tableView->model()->index(0, 0)).center());
    ASSERT_TRUE(s.deleteAddress->isEnabled());
    QTest::mouseClick(s.copyAddress, Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), forms[1]);
    QTest::mouseClick(s.deleteAddress, Qt::LeftButton);
    // The button deletes from the wallet; the row leaves the view once the notification is
    // delivered.
    BookFixture::Deliver();
    EXPECT_FALSE(f.wallet->book.count(Dest(forms[1])));
    // Zero because the search text is still in place. The other two sending entries exist but do
    // not match it.
    EXPECT_EQ(s.tableView->model()->rowCount(), 0);
}

TEST_F(AddressBookPageTest, PickModeNeedsASelection) {
    AddressBookPage page(nullptr, AddressBookMode::Pick, AddressBookTab::Sending);
    page.attachModel(&model);
    EXPECT_EQ(page.windowTitle(), "Choose the address to send coins to");
    EXPECT_EQ(page.form().closeButton->text(), "C&hoose");
    ASSERT_TRUE(ActivateWindow(page));
    EXPECT_FALSE(page.form().exportButton->isVisible());
    // Without a selection, Choose closes the page as rejected, which is why the page is activated
    // again for the second half.
    QTest::mouseClick(page.form().closeButton, Qt::LeftButton);
    EXPECT_EQ(page.result(), QDialog::Rejected);
    EXPECT_EQ(page.chosenAddress(), "");

    ASSERT_TRUE(ActivateWindow(page));
    QTableView* view = page.form().tableView;
    // visualRect is in the coordinates of the viewport, so the clicks go to the viewport and not
    // to the view. Row 1 is "rent", as the view is sorted by the shown label.
    const QRect cell = view->visualRect(view->model()->index(1, 0));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    // In Pick mode a double click is enough to choose; the button is not pressed here.
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    EXPECT_EQ(page.result(), QDialog::Accepted);
    EXPECT_EQ(page.chosenAddress(), view->model()->index(1, 1).data().toString());
}

// The send entry's book button: a chooser over the sending rows of the
// wallet's own address table; only a choice changes the entry.
TEST_F(AddressBookPageTest, SendEntryPicksFromTheSendingBook) {
    SendCoinsEntry entry(nullptr);
    entry.setModel(f.model.get());
    ASSERT_TRUE(ActivateWindow(entry));
    Ui::SendCoinsEntry& e = *entry.form();

    // A click on the first row, Down to the next ("rent"), then Choose.
    int rows = -1;
    ModalAnswer choose([&](QWidget* modal) {
        auto* page = qobject_cast<AddressBookPage*>(modal);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->windowTitle(), "Choose the address to send coins to");
        QTableView* view = page->form().tableView;
        rows = view->model()->rowCount();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualRect(view->model()->index(0, 0)).center());
        QTest::keyClick(view, Qt::Key_Down);
        QTest::mouseClick(page->form().closeButton, Qt::LeftButton);
    });
    QTest::mouseClick(e.addressBookButton, Qt::LeftButton);
    ASSERT_TRUE(choose.Answered());
    // The three sending entries: the receiving one is not offered as a payee.
    EXPECT_EQ(rows, 3);
    EXPECT_EQ(e.payTo->text(), forms[2]);
    EXPECT_EQ(e.addAsLabel->text(), "rent");
    // The entry's window may not be active again yet: its focus child counts.
    EXPECT_EQ(entry.focusWidget(), e.payAmount->spinBox());

    // Escape after a selection, or Choose without one: the entry stays.
    const std::function<void(QWidget*)> refusals[] = {
        [](QWidget* modal) {
            auto* page = qobject_cast<AddressBookPage*>(modal);
            ASSERT_TRUE(page);
            QTableView* view = page->form().tableView;
            QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                              view->visualRect(view->model()->index(2, 0)).center());
            QTest::keyClick(view, Qt::Key_Escape);
        },
        [](QWidget* modal) {
            auto* page = qobject_cast<AddressBookPage*>(modal);
            ASSERT_TRUE(page);
            QTest::mouseClick(page->form().closeButton, Qt::LeftButton);
        },
    };
    for (const auto& refuse : refusals) {
        ModalAnswer answer(refuse);
        QTest::mouseClick(e.addressBookButton, Qt::LeftButton);
        ASSERT_TRUE(answer.Answered());
        EXPECT_FALSE(QApplication::activeModalWidget());
        // The payee and label are still those of the first, successful choice.
        EXPECT_EQ(e.payTo->text(), forms[2]);
        EXPECT_EQ(e.addAsLabel->text(), "rent");
    }
}

TEST_F(AddressBookPageTest, NewAddressIsSelected) {
    AddressBookPage page(nullptr, AddressBookMode::Manage, AddressBookTab::Sending);
    page.attachModel(&model);
    ASSERT_TRUE(ActivateWindow(page));
    ModalAnswer add([this](QWidget* modal) {
        auto* dialog = qobject_cast<EditAddressDialog*>(modal);
        ASSERT_TRUE(dialog);
        QTest::keyClicks(dialog->form().labelEdit, "cafe");
        QTest::keyClicks(dialog->form().addressEdit, forms[4]);
        QTest::mouseClick(dialog->form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    QTest::mouseClick(page.form().newAddress, Qt::LeftButton);
    ASSERT_TRUE(add.Answered());
    // The new row exists only after the notification, so the page can select it no sooner than
    // that.
    BookFixture::Deliver();
    // Asks for the selected rows by their address column, so the data can be compared with the
    // address just typed.
    const QModelIndexList selected = page.form().tableView->selectionModel()->selectedRows(1);
    ASSERT_EQ(selected.size(), 1);
    EXPECT_EQ(selected[0].data(), forms[4]);
}

// The Alt keys of the buttons' ampersands, typed as a user does while the
// search field has the focus: each presses its own button once, a hidden
// button's key presses nothing, and no key serves two widgets of a page.
TEST_F(AddressBookPageTest, AltKeysPressTheirButtons) {
    // Longer than the animated click a button's key starts.
    constexpr int CLICK_DELAY_MS = 300;
    // The Alt keys of the page's shown buttons, each key once.
    const auto alt_keys = [](AddressBookPage& page) {
        // A map sorts by key code, so the later comparisons of keys() list the letters in
        // alphabetical order.
        QMap<int, QString> keys;
        for (QAbstractButton* button : page.findChildren<QAbstractButton*>()) {
            // The key of a hidden button does nothing, so it neither counts as taken nor belongs
            // in the result.
            if (!button->isVisible()) continue;
            // Takes the letter after the ampersand: "C&hoose" gives Alt+H. A text without an
            // ampersand gives an empty sequence, which has no first key to read.
            const QKeySequence key = QKeySequence::mnemonic(button->text());
            EXPECT_FALSE(key.isEmpty()) << button->objectName().toStdString();
            if (key.isEmpty()) continue;
            // Checked before the insertion, which would silently replace the button already stored
            // under that key.
            EXPECT_FALSE(keys.contains(key[0]))
                << key.toString().toStdString() << " serves " << keys.value(key[0]).toStdString()
                << " and " << button->objectName().toStdString();
            keys.insert(key[0], button->objectName());
        }
        return keys;
    };
    const auto select_row = [](QTableView* view, int row) {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                          view->visualRect(view->model()->index(row, 0)).center());
    };

    AddressBookPage page(nullptr, AddressBookMode::Manage, AddressBookTab::Sending);
    page.attachModel(&model);
    Ui::AddressBookPage& ui = page.form();
    ASSERT_TRUE(ActivateWindow(page));
    EXPECT_EQ(alt_keys(page), (QMap<int, QString>{{KeyCode(Qt::ALT, Qt::Key_N), "newAddress"},
                                                  {KeyCode(Qt::ALT, Qt::Key_C), "copyAddress"},
                                                  {KeyCode(Qt::ALT, Qt::Key_D), "deleteAddress"},
                                                  {KeyCode(Qt::ALT, Qt::Key_E), "exportButton"},
                                                  {KeyCode(Qt::ALT, Qt::Key_L), "closeButton"}}));
    // The context menu's entries are told apart by their keys too.
    QSet<int> menu_keys;
    // Menu entries have a set of their own because they compete with each other, not with the
    // page's buttons. Separators have no text and are skipped.
    for (QAction* action : page.findChild<QMenu*>()->actions()) {
        if (action->isSeparator()) continue;
        const QKeySequence key = QKeySequence::mnemonic(action->text());
        EXPECT_FALSE(key.isEmpty() || menu_keys.contains(key[0])) << action->text().toStdString();
        menu_keys.insert(key[0]);
    }
    EXPECT_EQ(menu_keys.size(), 4);

    // Row 0 is the unlabelled address.
    select_row(ui.tableView, 0);
    ui.searchLineEdit->setFocus();
    struct Press {
        Qt::Key key;
        QPushButton* button;
        // Answers the dialog the button opens, if any.
        std::function<void(QWidget*)> modal;
    };
    // The order matters. Copy comes while row 0 is selected, New and Export are dismissed without
    // a change, Delete then removes that same row, and Close has to be last because it hides the
    // page.
    const Press presses[] = {
        {Qt::Key_C, ui.copyAddress, {}},
        {Qt::Key_N, ui.newAddress,
         [](QWidget* modal) {
             EXPECT_TRUE(qobject_cast<EditAddressDialog*>(modal));
             QTest::keyClick(modal, Qt::Key_Escape);
         }},
        {Qt::Key_E, ui.exportButton,
         [](QWidget* modal) {
             EXPECT_TRUE(qobject_cast<QFileDialog*>(modal));
             // Dismissed without a file name, so pressing Export writes nothing.
             qobject_cast<QDialog*>(modal)->reject();
         }},
        {Qt::Key_D, ui.deleteAddress, {}},
        {Qt::Key_L, ui.closeButton, {}},
    };
    // Emptied so that the address found on it at the end can have come only from Alt+C.
    QApplication::clipboard()->clear();
    for (const Press& press : presses) {
        SCOPED_TRACE(press.button->objectName().toStdString());
        // Active again after the dialog of the press before.
        ASSERT_TRUE(ActivateWindow(page));
        // A new spy for each press, so clicks on the same button cannot add up across the loop.
        QSignalSpy clicked(press.button, &QAbstractButton::clicked);
        std::unique_ptr<ModalAnswer> answer;
        // Created before the key is sent, and only for a button that opens a dialog, since
        // Answered is expected to be true whenever it exists.
        if (press.modal) answer = std::make_unique<ModalAnswer>(press.modal);
        QTest::keyClick(ui.searchLineEdit, press.key, Qt::AltModifier);
        // A button's key animates a click, which lands a moment later.
        EXPECT_TRUE(QTest::qWaitFor([&] { return clicked.count() > 0; }, 2000));
        EXPECT_EQ(clicked.count(), 1);
        if (answer) {
            EXPECT_TRUE(answer->Answered());
        }
        // Every press but the last must leave the page open; a key that reached Close by mistake
        // would end the loop here.
        ASSERT_TRUE(page.isVisible() || press.button == ui.closeButton);
    }
    EXPECT_EQ(QApplication::clipboard()->text(), forms[1]);
    BookFixture::Deliver();
    EXPECT_FALSE(f.wallet->book.count(Dest(forms[1])));
    EXPECT_FALSE(page.isVisible());

    // The Receiving tab hides New and Delete, and their keys do nothing.
    AddressBookPage receiving(nullptr, AddressBookMode::Manage, AddressBookTab::Receiving);
    receiving.attachModel(&model);
    ASSERT_TRUE(ActivateWindow(receiving));
    EXPECT_EQ(alt_keys(receiving).keys(),
              (QList<int>{KeyCode(Qt::ALT, Qt::Key_C), KeyCode(Qt::ALT, Qt::Key_E),
                          KeyCode(Qt::ALT, Qt::Key_L)}));
    // With a row selected, Alt+D would have something to delete if the hidden button still
    // reacted.
    select_row(receiving.form().tableView, 0);
    const int writes = f.wallet->writes;
    for (Qt::Key key : {Qt::Key_N, Qt::Key_D}) {
        QTest::keyClick(receiving.form().tableView, key, Qt::AltModifier);
        // A wrongly triggered click would land only after its animation, so checking at once would
        // prove nothing.
        QTest::qWait(CLICK_DELAY_MS);
        EXPECT_FALSE(QApplication::activeModalWidget());
    }
    EXPECT_EQ(f.wallet->writes, writes);
    EXPECT_TRUE(f.wallet->book.count(Dest(forms[3])));

    // Pick mode: "C&hoose" takes the selected row; Export is hidden.
    AddressBookPage pick(nullptr, AddressBookMode::Pick, AddressBookTab::Sending);
    pick.attachModel(&model);
    ASSERT_TRUE(ActivateWindow(pick));
    // New and Delete stay available in Pick mode. Export and its key are gone, and the button that
    // closed the page now answers to H instead of L.
    EXPECT_EQ(alt_keys(pick).keys(),
              (QList<int>{KeyCode(Qt::ALT, Qt::Key_C), KeyCode(Qt::ALT, Qt::Key_D),
                          KeyCode(Qt::ALT, Qt::Key_H), KeyCode(Qt::ALT, Qt::Key_N)}));
    // Row 0 is "rent" by now, because the unlabelled entry was deleted through Alt+D above.
    select_row(pick.form().tableView, 0);
    QTest::keyClick(pick.form().tableView, Qt::Key_E, Qt::AltModifier);
    QTest::qWait(CLICK_DELAY_MS);
    EXPECT_FALSE(QApplication::activeModalWidget());
    EXPECT_TRUE(pick.isVisible());
    QTest::keyClick(pick.form().tableView, Qt::Key_H, Qt::AltModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !pick.isVisible(); }, 2000));
    EXPECT_EQ(pick.result(), QDialog::Accepted);
    EXPECT_EQ(pick.chosenAddress(), pick.form().tableView->model()->index(0, 1).data().toString());
}

TEST_F(AddressBookPageTest, ExportWritesTheShownRowsAndKeepsTheOldFileOnFailure) {
    AddressBookPage page(nullptr, AddressBookMode::Manage, AddressBookTab::Sending);
    page.attachModel(&model);
    ASSERT_TRUE(ActivateWindow(page));
    QTemporaryDir dir;
    const QString path = dir.filePath("book.csv");
    // "rent" and "shop, "the" best" contain a t and "(no label)" does not, so the export must
    // leave out one sending row as well as the receiving one.
    QTest::keyClicks(page.form().searchLineEdit, "t");
    EXPECT_TRUE(Export(page, path).empty());
    // Only the filtered rows of the tab, in the shown order, all quoted.
    EXPECT_EQ(Read(path), "\"Label\",\"Address\"\n\"rent\",\"" + forms[2] +
                              "\"\n\"shop, \"\"the\"\" best\",\"" + forms[0] + "\"\n");

    // Brings back the unlabelled row, which sorts first. A second export would therefore differ
    // from the file right after the header, which is what the last check builds on.
    page.form().searchLineEdit->clear();
    std::vector<BoxAnswers::Seen> seen;
    {
        // The header line alone takes 18 bytes, so three rows with their addresses cannot fit in
        // 40 and the write must fail partway. The limit ends with the block, before the file is
        // read back.
        const ScopedFileSizeLimit limit(40);
        // The file dialog asks before replacing the file.
        seen = Export(page, path, {QMessageBox::Yes});
    }
    // The first box is the question about replacing the file, answered with Yes; the second
    // reports the failure.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].title, "Exporting Failed");
    EXPECT_EQ(seen[1].text, "There was an error trying to save the address list to " + path +
                                ". Please try again.");
    EXPECT_EQ(seen[1].icon, QMessageBox::Critical);
    // "rent" directly after the header is the content of the first export. Had the file been
    // replaced or cut short, the unlabelled row or nothing would stand there.
    EXPECT_TRUE(Read(path).startsWith("\"Label\",\"Address\"\n\"rent\""));
}

}  // namespace
