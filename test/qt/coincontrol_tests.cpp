// The coin selection dialog over a stub wallet's coins: the rows of list
// and tree mode with their sort values and roles, sorting by header clicks,
// checking and select-all into the send page's settings, locking through
// the context menu, the summary block's sizes, fee signs and dust, the copy
// actions, the tree's keys and the stored mode and sort.
#include <gtest/gtest.h>
#include <interfaces/coin_control.h>
#include <key_io.h>
#include <qt/clientmodel.h>
#include <qt/coincontroldialog.h>
#include <qt/coincontroltreewidget.h>
#include <qt/gui_shot.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>
#include <script/standard.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <set>

namespace {

using interfaces::WalletOutputInfo;
using qttest::StubWallet;

const QString APPROX = QString::fromUtf8("\u2248");

struct Coin {
    OutputRef ref;
    WalletOutputInfo info;
};

// The members are plain data that a test edits directly, also after the wallet has moved into the
// model; the overrides read them afresh on each call.
struct CoinWallet : StubWallet {
    // Owner address -> coins.
    interfaces::WalletCoinsByAddress coins;
    std::set<OutputRef> locked;
    std::map<CTxDestination, std::string> labels;
    CPubKey key;  // what pubKeyForScript gives for a key hash
    CAmount fee_per_byte{10};

    interfaces::WalletCoinsByAddress coinsByAddress() override { return coins; }
    // Gives one entry per reference, in the order asked, so callers can match them by position. A
    // reference the wallet does not hold gives a default-constructed entry instead of being left
    // out.
    std::vector<WalletOutputInfo> coinsForOutputs(const std::vector<OutputRef>& refs) override {
        std::vector<WalletOutputInfo> out;
        for (const OutputRef& ref : refs) {
            WalletOutputInfo found;
            for (const auto& [dest, list] : coins) {
                for (const auto& [r, info] : list) {
                    if (r == ref) found = info;
                }
            }
            out.push_back(found);
        }
        return out;
    }
    bool outputIsLocked(const OutputRef& ref) override { return locked.count(ref); }
    void lockOutput(const OutputRef& ref) override { locked.insert(ref); }
    void unlockOutput(const OutputRef& ref) override { locked.erase(ref); }
    void lockedOutputs(std::vector<OutputRef>& refs) override {
        refs.assign(locked.begin(), locked.end());
    }
    // Writes the label only when asked for and found. The ownership and the last argument are
    // never filled in.
    bool lookupAddressEntry(const CTxDestination& dest, std::string* label, Ownership*,
                            std::string*) override {
        auto it = labels.find(dest);
        if (it == labels.end()) return false;
        if (label) *label = it->second;
        return true;
    }
    // Answers with the same key whatever the hash. Until a test sets one the key is invalid and
    // the result is false, as for a key the wallet doesn't hold.
    bool pubKeyForScript(const CScript&, const KeyId&, CPubKey& pubkey) override {
        pubkey = key;
        return key.IsValid();
    }
    // A straight line through zero, independent of the settings, so expected fees are easy to work
    // out: 148 bytes at 10 give 1480.
    CAmount minimumFee(uint32_t bytes, uint64_t, const CoinControlSettings&, int*, int*) override {
        return bytes * fee_per_byte;
    }
};

// The seed and the bytes counting up from it make the hash, so different seeds give different
// addresses: 40 gives 40 to 59.
CTxDestination KeyHashDest(unsigned char seed) {
    uint160 h;
    for (size_t i = 0; i < h.size(); ++i) h.begin()[i] = seed + i;
    return PKHash(h);
}
// Same hash bytes as KeyHashDest for one seed, but as a witness program, whose input the size
// estimate counts as smaller.
CTxDestination WitnessDest(unsigned char seed) {
    uint160 h;
    for (size_t i = 0; i < h.size(); ++i) h.begin()[i] = seed + i;
    return WitnessV0KeyHash(h);
}
// Both keys have the 33-byte compressed form, with the prefix 2 or 3 that this form requires. The
// other bytes differ between scan and spend key, so the two can't be swapped unnoticed.
StealthAddress Stealth(unsigned char seed) {
    std::vector<unsigned char> scan(33, seed), spend(33, seed + 1);
    scan[0] = 0x02;
    spend[0] = 0x03;
    return StealthAddress(PublicKey(scan), PublicKey(spend));
}

// The reference is returned both as the pair's key and inside info, and the two must agree. The
// address the coin is paid to is separate from the owner it is filed under in CoinWallet::coins;
// where they differ, the dialog shows change.
std::pair<OutputRef, WalletOutputInfo> Transparent(unsigned char txid, uint32_t n, CAmount amount,
                                                   const CTxDestination& to, int depth,
                                                   int64_t time) {
    WalletOutputInfo info;
    info.address = ScriptOrStealth(DestinationToOutputScript(to));
    // The hash is one hex digit from txid followed by 0f, so 1 gives 10f. Only txid % 16 counts: 1
    // and 17 would name the same transaction.
    const COutPoint op(uint256S(std::string(1, "0123456789abcdef"[txid % 16]) + "0f"), n);
    info.output_ref = op;
    info.amount = amount;
    info.depth = depth;
    info.time = time;
    return {op, info};
}

// An MWEB coin is known by a hash alone, with no transaction and index. Its fixed time is earlier
// than those of the fixture's transparent coins.
std::pair<OutputRef, WalletOutputInfo> Mweb(unsigned char id, CAmount amount,
                                            const StealthAddress& to, int depth) {
    WalletOutputInfo info;
    info.address = ScriptOrStealth(to);
    std::vector<uint8_t> bytes(32, id);
    bytes[0] = 0xee;
    const mw::Hash hash(bytes);
    info.output_ref = hash;
    info.amount = amount;
    info.depth = depth;
    info.time = 1700000000;
    return {hash, info};
}

// The order of the members matters, as they are destroyed in reverse: the wallet model before the
// client model it points to, that one before the options and the node.
struct Fixture {
    StubNode node;
    // Taken back after the test: the options model forces node options.
    ScopedOptions scoped_options;
    OptionsModel options;
    ClientModel client{node, &options};
    // Owned by model, which takes the wallet over in the constructor; valid only as long as model
    // lives.
    CoinWallet* wallet;
    std::unique_ptr<WalletModel> model;
    // The dialogs work on this object by reference, so a selection outlives the dialog it was made
    // in.
    CoinControlSettings settings;
    CTxDestination home = WitnessDest(1);
    CTxDestination other = KeyHashDest(40);
    StealthAddress mweb = Stealth(7);

    Fixture() {
        auto owned = std::make_unique<CoinWallet>();
        wallet = owned.get();
        wallet->labels[home] = "home";
        // Two coins paid to `home`, one change coin under it (paid to another
        // key), one key-hash coin, one MWEB coin.
        wallet->coins[home] = {Transparent(1, 0, 10 * COIN, home, 3, 1700000300),
                               Transparent(2, 1, 95 * COIN / 10, home, 12, 1700000100),
                               Transparent(3, 0, 2 * COIN, WitnessDest(90), 1, 1700000200)};
        wallet->coins[other] = {Transparent(4, 2, COIN / 2, other, 100, 1700000400)};
        wallet->coins[CTxDestination(mweb)] = {Mweb(5, 3 * COIN, mweb, 7)};
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
        // These two are static members of the dialog. Without the reset, recipients set by one
        // test would change the summary in the next.
        CoinControlDialog::recipientAmounts.clear();
        CoinControlDialog::subtractFeeFromAmount = false;
    }
};

QString Label(QDialog& d, const char* name) { return d.findChild<QLabel*>(name)->text(); }
CoinControlTreeWidget* Tree(QDialog& d) {
    return d.findChild<CoinControlTreeWidget*>("treeWidget");
}

// In tree mode an address row keeps the sum of its coins in the same role, so the amount alone
// isn't enough: the row must also be a coin. Gives the first match, or null when there is none.
QTreeWidgetItem* RowWithAmount(QTreeWidget* tree, CAmount amount) {
    QTreeWidgetItemIterator it(tree);
    for (; *it; ++it) {
        if ((*it)->data(1, Qt::UserRole).toLongLong() == amount &&
            (CoinControlDialog::IsTransparent(*it) || CoinControlDialog::IsMWEB(*it))) {
            return *it;
        }
    }
    return nullptr;
}

// The user moves to the row and presses Space.
void SpaceOnRow(QTreeWidget* tree, QTreeWidgetItem* row) {
    tree->scrollToItem(row);
    tree->setCurrentItem(row);
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_Space);
}

TEST(CoinControl, ListModeRowsRolesAndSorting) {
    Fixture f;
    CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTreeWidget* tree = Tree(dialog);
    // List mode shows no address rows: three coins of home, one of other and the MWEB coin make
    // five rows.
    ASSERT_EQ(tree->topLevelItemCount(), 5);
    // Sorted by amount, largest first.
    EXPECT_EQ(tree->topLevelItem(0)->data(1, Qt::UserRole).toLongLong(), 10 * COIN);
    EXPECT_EQ(tree->topLevelItem(1)->data(1, Qt::UserRole).toLongLong(), 95 * COIN / 10);
    EXPECT_EQ(tree->header()->sortIndicatorSection(), 1);

    QTreeWidgetItem* big = RowWithAmount(tree, 10 * COIN);
    EXPECT_TRUE(CoinControlDialog::IsTransparent(big));
    EXPECT_FALSE(CoinControlDialog::IsMWEB(big));
    EXPECT_EQ(big->text(2), "home");
    EXPECT_EQ(big->text(3), QString::fromStdString(DestinationToAddressText(f.home)));
    EXPECT_EQ(big->text(5), "3");
    EXPECT_EQ(big->data(3, CoinControlDialog::CoinTxIdRole).toString().length(), 64);
    EXPECT_EQ(big->data(3, CoinControlDialog::OutputIndexRole).toUInt(), 0u);
    // The row's roles must lead back to the very output the wallet listed, since selecting and
    // locking go by this reference.
    EXPECT_EQ(std::get<COutPoint>(CoinControlDialog::outputRefOfItem(big)),
              std::get<COutPoint>(f.wallet->coins[f.home][0].first));
    // This coin is filed under home but paid to WitnessDest(90). That difference makes it change,
    // and the tooltip names the address it came from.
    QTreeWidgetItem* change = RowWithAmount(tree, 2 * COIN);
    EXPECT_EQ(change->text(2), "(change)");
    EXPECT_EQ(
        change->toolTip(2),
        "change from home (" + QString::fromStdString(DestinationToAddressText(f.home)) + ")");
    QTreeWidgetItem* unnamed = RowWithAmount(tree, COIN / 2);
    EXPECT_EQ(unnamed->text(2), "(no label)");
    QTreeWidgetItem* mweb = RowWithAmount(tree, 3 * COIN);
    ASSERT_TRUE(CoinControlDialog::IsMWEB(mweb));
    EXPECT_EQ(mweb->text(3), QString::fromStdString(DestinationToAddressText(f.mweb)));
    EXPECT_TRUE(std::holds_alternative<mw::Hash>(CoinControlDialog::outputRefOfItem(mweb)));

    // Header clicks: the same column reverses; by value, 9.5 before 10.
    QHeaderView* header = tree->header();
    // Clicks the middle of the section, away from its edges, where a press would resize the
    // column. The viewport position takes horizontal scrolling into account.
    auto click_header = [&](int section) {
        const int x = header->sectionViewportPosition(section) + header->sectionSize(section) / 2;
        QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, QPoint(x, header->height() / 2));
    };
    click_header(1);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // By value the rows run 0.5, 2, 3, 9.5, 10, so 9.5 is at index 3. Compared as text, "10" would
    // come before "9.5".
    EXPECT_EQ(tree->topLevelItem(3)->data(1, Qt::UserRole).toLongLong(), 95 * COIN / 10);
    EXPECT_EQ(tree->topLevelItem(4)->data(1, Qt::UserRole).toLongLong(), 10 * COIN);
    // Column 0 changes nothing.
    click_header(0);
    EXPECT_EQ(header->sortIndicatorSection(), 1);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    // Label sorts ascending, dates descending by stored time.
    click_header(2);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::AscendingOrder);
    click_header(4);
    EXPECT_EQ(header->sortIndicatorOrder(), Qt::DescendingOrder);
    // The latest stored time belongs to the coin of 0.5, which is first in descending order.
    EXPECT_EQ(tree->topLevelItem(0)->data(4, Qt::UserRole).toLongLong(), 1700000400);
    EXPECT_TRUE(GuiShot(dialog, "coin-selection-list"));
}

TEST(CoinControl, TreeModeGroupsByAddressAndTheModeAndSortAreKept) {
    Fixture f;
    {
        CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
        dialog.findChild<QRadioButton*>("radioTreeMode")->click();
        QTreeWidget* tree = Tree(dialog);
        // One row for each owner address, not for each address paid: the change coin stays under
        // home.
        ASSERT_EQ(tree->topLevelItemCount(), 3);
        QTreeWidgetItem* home = nullptr;
        for (int i = 0; i < tree->topLevelItemCount(); ++i) {
            if (tree->topLevelItem(i)->text(2) == "home") home = tree->topLevelItem(i);
        }
        ASSERT_TRUE(home);
        EXPECT_EQ(home->text(0), "(3)");
        // The address row sorts by the sum of its coins: 10 + 9.5 + 2 = 21.5 coins.
        EXPECT_EQ(home->data(1, Qt::UserRole).toLongLong(), 10 * COIN + 95 * COIN / 10 + 2 * COIN);
        ASSERT_EQ(home->childCount(), 3);
        int plain = 0;
        for (int i = 0; i < home->childCount(); ++i) {
            QTreeWidgetItem* child = home->child(i);
            // A coin paid to the parent's own address leaves label and address blank, as the
            // parent shows them. Only the change coin, paid elsewhere, has texts of its own.
            if (child->text(2).isEmpty() && child->text(3).isEmpty())
                ++plain;
            else
                EXPECT_EQ(child->text(2), "(change)");
        }
        EXPECT_EQ(plain, 2);
        // Checking the address row checks its coins.
        tree->setCurrentItem(home);
        tree->setFocus();
        QTest::keyClick(tree, Qt::Key_Space);
        EXPECT_EQ(f.settings.selected.size(), 3u);
        dialog.findChild<CoinControlTreeWidget*>()->header()->setSortIndicator(5,
                                                                               Qt::AscendingOrder);
        EXPECT_TRUE(GuiShot(dialog, "coin-selection-tree"));
    }
    // False stands for tree mode here. The first dialog has been destroyed at the end of the
    // block, so this is what it left behind for the next one.
    EXPECT_FALSE(QSettings().value("nCoinControlMode").toBool());
    // Reopened: tree mode again, the selection shown, partly-checked rows expanded.
    f.settings.UnSelect(f.wallet->coins[f.home][0].first);
    // Two of home's three coins are still selected in f.settings, and the new dialog must show
    // that as a partly checked address row.
    CoinControlDialog again(f.settings, f.model.get(), nullptr);
    EXPECT_TRUE(again.findChild<QRadioButton*>("radioTreeMode")->isChecked());
    QTreeWidget* tree = Tree(again);
    for (int i = 0; i < tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = tree->topLevelItem(i);
        // The other two addresses have nothing selected, so their rows must stay collapsed; the
        // comparison checks both directions.
        EXPECT_EQ(row->isExpanded(), row->checkState(0) == Qt::PartiallyChecked);
        if (row->text(2) == "home") {
            EXPECT_EQ(row->checkState(0), Qt::PartiallyChecked);
        }
    }
}

TEST(CoinControl, CheckingLockingAndSelectAll) {
    Fixture f;
    const OutputRef locked_by_rpc = f.wallet->coins[f.other][0].first;
    f.wallet->locked.insert(locked_by_rpc);
    f.settings.Select(locked_by_rpc);  // a locked coin never stays selected
    CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
    // Key presses reach the tree only in an active window with focus.
    ASSERT_TRUE(ActivateWindow(dialog));
    QTreeWidget* tree = Tree(dialog);
    // Building the dialog is enough to drop the locked coin from the selection; nobody has touched
    // a row yet.
    EXPECT_FALSE(f.settings.IsSelected(locked_by_rpc));
    QTreeWidgetItem* rpc_row = RowWithAmount(tree, COIN / 2);
    EXPECT_TRUE(rpc_row->isDisabled());
    EXPECT_EQ(Label(dialog, "labelLocked"), "(1 locked)");

    // Space on a coin row selects it; the summary follows.
    QTreeWidgetItem* big = RowWithAmount(tree, 10 * COIN);
    SpaceOnRow(tree, big);
    EXPECT_TRUE(f.settings.IsSelected(CoinControlDialog::outputRefOfItem(big)));
    EXPECT_EQ(Label(dialog, "labelCoinControlQuantity"), "1");

    // Lock it through the context menu: unchecked, unselected, disabled.
    tree->scrollToItem(big);
    // Relative to the viewport, which is the widget that gets the event below; the event also
    // needs the same point in screen coordinates.
    const QPoint at = tree->visualItemRect(big).center();
    // Scheduled before the event is sent, because the menu runs an event loop of its own and
    // sendEvent returns only once it has closed. The timer fires inside that loop and makes the
    // choice.
    QTimer::singleShot(50, [] {
        QMenu* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_TRUE(menu);
        for (QAction* a : menu->actions()) {
            if (a->text() == "Lock unspent") {
                EXPECT_TRUE(a->isEnabled());
                // Return triggers the active action, so the entry is made active first and the key
                // is sent after the loop has looked at both entries.
                menu->setActiveAction(a);
            }
            if (a->text() == "Unlock unspent") {
                EXPECT_FALSE(a->isEnabled());
            }
        }
        QTest::keyClick(menu, Qt::Key_Return);
    });
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, tree->viewport()->mapToGlobal(at));
    QApplication::sendEvent(tree->viewport(), &event);
    EXPECT_EQ(big->checkState(0), Qt::Unchecked);
    EXPECT_TRUE(big->isDisabled());
    EXPECT_TRUE(f.wallet->locked.count(CoinControlDialog::outputRefOfItem(big)));
    // The coin just locked was the only one selected, so nothing may remain.
    EXPECT_FALSE(f.settings.HasSelected());
    // The coin locked before the dialog opened and the one locked through the menu.
    EXPECT_EQ(Label(dialog, "labelLocked"), "(2 locked)");
    EXPECT_EQ(Label(dialog, "labelCoinControlQuantity"), "0");

    // Select all skips locked coins; with any checked it clears everything.
    f.settings.Select(COutPoint(uint256S("99"), 9));  // not shown
    QPushButton* all = dialog.findChild<QPushButton*>("pushButtonSelectAll");
    QTest::mouseClick(all, Qt::LeftButton);
    // The selection is not empty, but no row is checked, and the button goes by the rows: it
    // selects. Five coins less two locked ones are three, plus the hidden one makes 4.
    EXPECT_EQ(f.settings.selected.size(), 4u);  // the three unlocked coins joined
    // The hidden coin is in the settings but unknown to the wallet, which answers with a default
    // entry for it; the quantity leaves it out.
    EXPECT_EQ(Label(dialog, "labelCoinControlQuantity"), "3");
    QTest::mouseClick(all, Qt::LeftButton);
    // Clearing empties the whole selection rather than unchecking row by row, which would miss a
    // coin without a row.
    EXPECT_FALSE(f.settings.HasSelected());  // also the one not shown

    // Escape closes the dialog, accepted.
    tree->setFocus();
    QTest::keyClick(tree, Qt::Key_Escape);
    // QDialog itself rejects on Escape. Here the key closes the dialog as accepted, since the
    // choices are already in the settings.
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST(CoinControl, SummarySizesFeesAndDust) {
    struct Case {
        const char* name;
        std::vector<std::pair<OutputRef, WalletOutputInfo>> coins;
        QList<CAmount> recipients;
        bool subtract;
        // Picks the length of the public key the wallet gives: 33 bytes, or 65 for a full one.
        // Only key-hash inputs depend on it.
        bool compressed;
        QString bytes;
        QString dust;
        // The change field is meaningful only with something to pay: it is disabled in the one
        // case without recipients, and enabled even where nothing is selected.
        bool change_enabled;
    };
    const CTxDestination witness = WitnessDest(3);
    const CTxDestination key_hash = KeyHashDest(5);
    const StealthAddress mweb = Stealth(9);
    // The sizes fit the usual estimate of 34 bytes per output and 10 for the rest. Two outputs
    // give 78, which an MWEB coin doesn't raise. A key-hash input adds 148 for 226, and 32 more
    // with a full key for 258. The witness coin comes to 148 with change and, when the fee is
    // taken from the payment and no change is left, to 148 - 34 = 114.
    const std::vector<Case> cases = {
        {"nothing selected", {}, {COIN}, false, true, "0", "no", true},
        {"MWEB only, one recipient, change",
         {Mweb(1, 5 * COIN, mweb, 3)},
         {COIN},
         false,
         true,
         APPROX + "78",
         "no",
         true},
        {"MWEB only, no recipient",
         {Mweb(1, 5 * COIN, mweb, 3)},
         {},
         false,
         true,
         APPROX + "78",
         "no",
         false},
        {"one witness coin with change",
         {Transparent(1, 0, 5 * COIN, witness, 3, 0)},
         {COIN},
         false,
         true,
         APPROX + "148",
         "no",
         true},
        {"one witness coin, all of it paying the fee",
         {Transparent(1, 0, 5 * COIN, witness, 3, 0)},
         {5 * COIN},
         true,
         true,
         APPROX + "114",
         "no",
         true},
        {"key hash, compressed key",
         {Transparent(1, 0, 5 * COIN, key_hash, 3, 0)},
         {COIN},
         false,
         true,
         APPROX + "226",
         "no",
         true},
        {"key hash, full key",
         {Transparent(1, 0, 5 * COIN, key_hash, 3, 0)},
         {COIN},
         false,
         false,
         APPROX + "258",
         "no",
         true},
        {"dust recipient",
         {Transparent(1, 0, 5 * COIN, witness, 3, 0)},
         {100},
         false,
         true,
         APPROX + "148",
         "yes",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Drops the fixture's five coins, so the wallet holds just those of the case. The dialog
        // reads the wallet when it is built further down, so the change is in time.
        f.wallet->coins.clear();
        for (const auto& coin : c.coins) {
            f.wallet->coins[CTxDestination(WitnessDest(77))].push_back(coin);
            f.settings.Select(coin.first);
        }
        // CPubKey takes the length from the first byte, so prefix and size must match: 2 with 33
        // bytes, 4 with 65. Otherwise the key would be invalid and the stub would report none.
        std::vector<unsigned char> key(c.compressed ? 33 : 65, 0x05);
        key[0] = c.compressed ? 0x02 : 0x04;
        f.wallet->key = CPubKey(key);
        // Set after the fixture, whose constructor clears these statics, and before the dialog,
        // whose labels are read straight after it is built.
        CoinControlDialog::recipientAmounts = c.recipients;
        CoinControlDialog::subtractFeeFromAmount = c.subtract;
        CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
        EXPECT_EQ(Label(dialog, "labelCoinControlBytes"), c.bytes);
        EXPECT_EQ(Label(dialog, "labelCoinControlLowOutput"), c.dust);
        EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlChange")->isEnabled(),
                  c.change_enabled);
        EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlLowOutput")->styleSheet(),
                  c.dust == "yes" ? "color:red;" : "");
        if (c.coins.empty()) {
            // With nothing selected the fee is exactly 0, so it carries no approximation sign and
            // can't vary.
            EXPECT_EQ(Label(dialog, "labelCoinControlFee"), PelmintUnits::amountTextWithUnit(0, 0));
            EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlFee")->toolTip(),
                      "Can vary +/- 0 drimlet(s) per input.");
        } else {
            EXPECT_TRUE(Label(dialog, "labelCoinControlFee").startsWith(APPROX));
            // With one input the variation is the fee per byte, which the stub fixes at 10: for
            // the witness coin, 1480 / 148.
            EXPECT_EQ(dialog.findChild<QLabel*>("labelCoinControlFee")->toolTip(),
                      "Can vary +/- 10 drimlet(s) per input.");
        }
        // Exact payment with the fee taken from it: no change, no sign.
        if (c.subtract) {
            // The coin of 5 pays a recipient of 5, so the change is 0 whatever the fee turns out
            // to be, and nothing about it is estimated.
            EXPECT_FALSE(Label(dialog, "labelCoinControlChange").startsWith(APPROX));
        }
    }
}

TEST(CoinControl, CopyActionsOfTheSummary) {
    Fixture f;
    f.settings.Select(f.wallet->coins[f.home][0].first);
    CoinControlDialog::recipientAmounts = {COIN};
    CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
    // Triggers the label's own context action with that text, as a user's menu choice would, and
    // returns what the clipboard holds afterwards.
    auto copy = [&](const char* label, const char* action) {
        for (QAction* a : dialog.findChild<QLabel*>(label)->actions()) {
            if (a->text() == action) a->trigger();
        }
        return QApplication::clipboard()->text();
    };
    EXPECT_EQ(copy("labelCoinControlQuantity", "Copy quantity"), "1");
    EXPECT_EQ(copy("labelCoinControlAmount", "Copy amount"), "10.00000000");
    // The label shows the size with the approximation sign; the copy must be the bare number, fit
    // for pasting.
    EXPECT_EQ(copy("labelCoinControlBytes", "Copy bytes"), "148");
    // 148 bytes at 10 each are 1480 of the smallest unit, which is 0.00001480 with eight decimals
    // and no unit name.
    EXPECT_EQ(copy("labelCoinControlFee", "Copy fee"), "0.00001480");
    EXPECT_EQ(copy("labelCoinControlLowOutput", "Copy dust"), "no");
    EXPECT_FALSE(copy("labelCoinControlChange", "Copy change").contains(APPROX));
}

// The fill sorts its rows before they join the tree; the order must be the
// one the tree's own sort gives, in every column and order, in both modes,
// with equal values (kept in fill order) and rows without an address text.
TEST(CoinControl, AFillIsOrderedAsTheTreesOwnSort) {
    Fixture f;
    // Labelled "Home" beside the fixture's "home", so the label order also depends on how upper
    // and lower case compare.
    const CTxDestination second = WitnessDest(60);
    f.wallet->labels[second] = "Home";
    // Ties on purpose: the first and third coin share amount, time and address, and the second, a
    // change coin, has the same amount and time as coins of the fixture's home.
    f.wallet->coins[second] = {Transparent(6, 0, 2 * COIN, second, 3, 1700000300),
                               Transparent(7, 1, 10 * COIN, WitnessDest(91), 12, 1700000100),
                               Transparent(8, 2, 2 * COIN, second, 1, 1700000300)};
    f.wallet->coins[f.other].push_back(Transparent(9, 0, COIN / 2, f.other, 100, 1700000400));
    // The rows' texts, top to bottom, children after their parent.
    const auto rows = [](QTreeWidget* tree) {
        // The iterator goes depth first, so in tree mode the list shows the order of the parents
        // and of the children under each.
        QStringList out;
        for (QTreeWidgetItemIterator it(tree); *it; ++it) {
            QString line;
            for (int c = 0; c < 6; ++c) line += (*it)->text(c) + "|";
            out << line;
        }
        return out;
    };
    // A plain Qt row with the same texts (those set only), and its children.
    const std::function<QTreeWidgetItem*(const QTreeWidgetItem*)> plain_copy =
        [&](const QTreeWidgetItem* from) {
            auto* to = new QTreeWidgetItem();
            for (int c = 0; c < 6; ++c) {
                const QVariant text = from->data(c, Qt::DisplayRole);
                // Qt orders an unset value differently from an empty string, so a text that was
                // never set must stay unset in the copy.
                if (text.isValid()) to->setData(c, Qt::DisplayRole, text);
            }
            // The lambda calls itself through plain_copy, captured by reference, which is why it
            // is held in a std::function. The children are appended, so they keep the order they
            // had.
            for (int i = 0; i < from->childCount(); ++i) to->addChild(plain_copy(from->child(i)));
            return to;
        };
    for (const bool tree_mode : {false, true}) {
        for (int column = 1; column < 6; ++column) {
            for (const Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
                SCOPED_TRACE(testing::Message()
                             << "tree " << tree_mode << " column " << column << " order " << order);
                // A new dialog for each of the 20 combinations of mode, column and order, so no
                // order left by an earlier sort can help the next.
                CoinControlDialog dialog(f.settings, f.model.get(), nullptr);
                if (tree_mode) dialog.findChild<QRadioButton*>("radioTreeMode")->click();
                dialog.applySort(column, order);
                // Fills again with the wanted sort already in force, so that the order comes from
                // the fill and not from sorting rows already in the tree.
                dialog.fillTree();
                QTreeWidget* tree = Tree(dialog);
                EXPECT_EQ(tree->header()->sortIndicatorSection(), column);
                EXPECT_EQ(tree->header()->sortIndicatorOrder(), order);
                const QStringList filled = rows(tree);
                // Nine coins: the fixture's five, three of second and one more of other. Tree mode
                // adds a row for each of the four owner addresses.
                EXPECT_EQ(filled.size(), tree_mode ? 13 : 9);
                // Texts sort as plain Qt rows do.
                if (column == 2 || column == 3) {
                    QTreeWidget plain;
                    plain.setColumnCount(6);
                    // Going from the last row up and inserting at 0 gives the copy the same order
                    // as the tree. Equal rows start out alike, and a stable sort must leave them
                    // so.
                    for (int i = tree->topLevelItemCount() - 1; i >= 0; --i) {
                        plain.insertTopLevelItem(0, plain_copy(tree->topLevelItem(i)));
                    }
                    plain.sortItems(column, order);
                    EXPECT_EQ(filled, rows(&plain));
                }
                // The tree's own sort must find nothing to move. It is stable, so ties also have
                // to be in place already.
                tree->sortItems(column, order);
                EXPECT_EQ(filled, rows(tree));
            }
        }
    }
}

// Rows keep their texts, sort values and coin themselves until they join the
// tree; afterwards a change goes through the tree as Qt's own does.
TEST(CoinControl, ARowInTheTreeAnnouncesItsChanges) {
    QTreeWidget tree;
    // The row has no parent yet; addTopLevelItem below hands it to the tree, which deletes it.
    auto* row = new CCoinControlWidgetItem();
    row->setText(3, "address");
    row->setData(1, Qt::UserRole, QVariant(qlonglong(5)));
    // A role with no special meaning to the row must be kept as well, next to the sort value in
    // the same column.
    row->setData(1, Qt::UserRole + 7, "other role");
    const COutPoint coin(uint256S("ab"), 4);
    // A transparent coin fills the transaction and index roles of column 3 and leaves the MWEB
    // role invalid, which is how the two kinds stay apart.
    row->setCoin(coin);
    EXPECT_EQ(row->text(3), "address");
    // A text never set reads as invalid, not as an empty string; the ordering of rows without an
    // address depends on this.
    EXPECT_FALSE(row->data(2, Qt::DisplayRole).isValid());
    EXPECT_EQ(row->data(1, Qt::UserRole).toLongLong(), 5);
    EXPECT_EQ(row->data(1, Qt::UserRole + 7).toString(), "other role");
    EXPECT_EQ(row->data(3, CCoinControlWidgetItem::CoinTxIdRole).toString(),
              QString::fromStdString(coin.hash.ToHex()));
    EXPECT_EQ(row->data(3, CCoinControlWidgetItem::OutputIndexRole).toUInt(), 4u);
    EXPECT_FALSE(row->data(3, CCoinControlWidgetItem::MwebOutputIdRole).isValid());
    tree.addTopLevelItem(row);
    std::vector<int> changed;
    // Connected after the row has joined, so the list holds only the two later changes and nothing
    // from filling the row.
    QObject::connect(&tree, &QTreeWidget::itemChanged,
                     [&](QTreeWidgetItem*, int column) { changed.push_back(column); });
    row->setText(3, "moved");
    row->setData(1, Qt::UserRole, QVariant(qlonglong(9)));
    EXPECT_EQ(row->text(3), "moved");
    EXPECT_EQ(row->data(1, Qt::UserRole).toLongLong(), 9);
    // One signal for each change, in the order made and with its column: the text in 3, then the
    // sort value in 1.
    EXPECT_EQ(changed, (std::vector<int>{3, 1}));
}

}  // namespace
