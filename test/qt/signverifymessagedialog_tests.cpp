// The message dialog over a stub wallet that signs with a key of its own:
// the sign tab (the wallet's signature verifies, unlocking once and locking
// again, a cancelled unlock, addresses that are no key and malformed ones
// asking for no unlock, a key the wallet lacks) and the verify tab's six
// results, an empty message, the signature field's select-all on focus and
// the clear buttons, all through clicks and typing.
#include <gtest/gtest.h>
#include <key.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/book_wallet.h>
#include <qt/clientmodel.h>
#include <qt/editaddressdialog.h>
#include <qt/gui_shot.h>
#include <qt/qt_test_support.h>
#include <qt/signverifymessagedialog.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>
#include <script/standard.h>
#include <util/message.h>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <memory>

#include "ui_addressbookpage.h"
#include "ui_editaddressdialog.h"
#include "ui_signverifymessagedialog.h"

namespace {

using qttest::StubWallet;

// Holds one key; encrypted and locked when the test says so. The unlock
// request is answered by `answer_unlock`.
class SigningWallet : public StubWallet {
public:
    // A default-constructed CKey holds no valid key, so the Fixture constructor generates one
    // before anything signs or derives an address from it.
    CKey key;
    bool encrypted{false};
    // Counts only together with `encrypted`: with locked = true and encrypted = false, lockedNow()
    // still returns false. A test that wants a locked wallet has to set both.
    bool locked{false};
    int sign_calls{0};
    // What lockedNow() said during the latest signMessageText() call. The stub signs even while
    // locked, so a test must read this flag to learn whether the unlock came first.
    bool locked_while_signing{false};

    bool hasEncryption() override { return encrypted; }
    bool lockedNow() override { return encrypted && locked; }
    bool relock() override {
        locked = true;
        return true;
    }
    // A wrong passphrase leaves the lock as it was. The accepted text must stay the same as the
    // one the Fixture's unlock handler sends.
    bool unlockWithPassphrase(const SecurePassphrase& passphrase) override {
        if (passphrase != "pw") return false;
        locked = false;
        return true;
    }
    MessageSignResult signMessageText(const std::string& message, const PKHash& pkhash,
                                      std::string& signature) override {
        // Counted before the key is compared, so a refused request counts too, and zero means the
        // dialog never got as far as the wallet.
        ++sign_calls;
        locked_while_signing = lockedNow();
        // The wallet knows one key, so the request is matched by comparing key hashes; on a
        // mismatch `signature` is left untouched.
        if (pkhash != PKHash(key.DerivePubKey())) return MessageSignResult::PrivateKeyNotAvailable;
        return SignMessageText(key, message, signature) ? MessageSignResult::Ok
                                                        : MessageSignResult::SigningFailed;
    }
};

struct Fixture {
    // The order of the members matters. `client` is built on `node`, and `dialog` comes after
    // `model` so that it is destroyed first, while the model it was given still exists. `ui`
    // refers into `dialog` and so has to follow it.
    StubNode node;
    ClientModel client{node, nullptr};
    // Not owned: the constructor moves the wallet into `model`, and this pointer is good for as
    // long as the model keeps it. Tests use it to set the lock flags and read the counters.
    SigningWallet* wallet;
    std::unique_ptr<WalletModel> model;
    int unlock_requests{0};
    // When false, the handler only counts the request and leaves the wallet locked, which to the
    // dialog looks like a user who dismissed the passphrase prompt.
    bool unlock_answers{true};
    SignVerifyMessageDialog dialog{nullptr, nullptr};
    Ui::SignVerifyMessageDialog& ui{dialog.form()};

    Fixture() {
        auto owned = std::make_unique<SigningWallet>();
        // Taken before the move below, after which `owned` is empty.
        wallet = owned.get();
        wallet->key.GenerateRandom(true);
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
        // A lambda connected without a context object runs directly inside the emit. The wallet is
        // therefore already unlocked, or still locked, when requireUnlock returns to the code that
        // raised it, and no event loop has to run in between.
        QObject::connect(model.get(), &WalletModel::requireUnlock, [this] {
            ++unlock_requests;
            if (unlock_answers) model->changeLockState(false, "pw");
        });
        dialog.setModel(model.get());
    }
    QString KeyAddress() const {
        return QString::fromStdString(DestinationToAddressText(PKHash(wallet->key.DerivePubKey())));
    }
    // The address is typed key by key, so it passes through the field's own key handling, while
    // the message is set in one go. An invalid mark from an earlier attempt is not reset here; a
    // test that checks the mark calls resetAndClear() first.
    void Sign(const QString& address, const QString& message) {
        ui.addressIn_SM->clear();
        QTest::keyClicks(ui.addressIn_SM, address);
        ui.messageIn_SM->setPlainText(message);
        QTest::mouseClick(ui.signMessageButton_SM, Qt::LeftButton);
    }
    void Verify(const QString& address, const QString& message, const QString& signature) {
        dialog.showVerifyTab(false);
        // Both fields are reset, not just emptied, so that one dialog can run many cases in a row
        // without a mark from one showing up in the next.
        ui.addressIn_VM->resetAndClear();
        ui.signatureIn_VM->resetAndClear();
        QTest::keyClicks(ui.addressIn_VM, address);
        ui.messageIn_VM->setPlainText(message);
        QTest::keyClicks(ui.signatureIn_VM, signature);
        QTest::mouseClick(ui.verifyMessageButton_VM, Qt::LeftButton);
    }
};

// The red look of a field marked invalid.
bool Marked(const QLineEdit& edit) { return !edit.styleSheet().isEmpty(); }

// Compared with the label's styleSheet() as plain text, so even a change of spacing in the
// dialog's style makes the checks fail.
const char* const RED = "QLabel { color: red; }";
const char* const GREEN = "QLabel { color: green; }";

TEST(SignVerifyDialog, FormAndTabs) {
    Fixture f;
    EXPECT_EQ(f.dialog.size(), QSize(700, 380));
    EXPECT_TRUE(f.dialog.isModal());
    EXPECT_EQ(f.dialog.windowTitle(), "Signatures - Sign / Verify a Message");
    // Both calls switch the tab; the argument decides whether the dialog is shown as well. After
    // false it is still hidden, after true it is visible.
    f.dialog.showVerifyTab(false);
    EXPECT_EQ(f.ui.tabWidget->currentIndex(), 1);
    EXPECT_FALSE(f.dialog.isVisible());
    f.dialog.showSignTab(true);
    EXPECT_EQ(f.ui.tabWidget->currentIndex(), 0);
    EXPECT_TRUE(f.dialog.isVisible());
}

TEST(SignVerifyDialog, SignedMessageVerifiesAndALockedWalletIsLockedAgain) {
    Fixture f;
    f.wallet->encrypted = true;
    f.wallet->locked = true;
    f.Sign(f.KeyAddress(), "Hallo Welt, ünïcödé\nzweite Zeile");
    EXPECT_EQ(f.unlock_requests, 1);
    EXPECT_EQ(f.wallet->sign_calls, 1);
    // Together with the next check this pins the order: open while the signature was made, locked
    // again once the click had returned.
    EXPECT_FALSE(f.wallet->locked_while_signing);
    EXPECT_TRUE(f.wallet->locked);
    EXPECT_EQ(f.ui.statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
    EXPECT_EQ(f.ui.statusLabel_SM->styleSheet(), GREEN);
    const QString signature = f.ui.signatureOut_SM->text();
    ASSERT_FALSE(signature.isEmpty());
    // Checked here without the dialog's verify tab. The message is passed as the literal's own
    // bytes, so this succeeds only if the dialog signed the same UTF-8 text with a plain newline
    // between the two lines.
    EXPECT_EQ(VerifyMessageText(f.KeyAddress().toStdString(), signature.toStdString(),
                                "Hallo Welt, ünïcödé\nzweite Zeile"),
              MessageVerifyResult::Ok);
    EXPECT_TRUE(GuiShot(f.dialog, "signverify-sign-tab"));

    QTest::mouseClick(f.ui.copySignatureButton_SM, Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), signature);

    f.Verify(f.KeyAddress(), "Hallo Welt, ünïcödé\nzweite Zeile", signature);
    EXPECT_EQ(f.ui.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
    EXPECT_EQ(f.ui.statusLabel_VM->styleSheet(), GREEN);
    EXPECT_TRUE(GuiShot(f.dialog, "signverify-verify-tab"));
}

TEST(SignVerifyDialog, CancelledUnlockSignsNothing) {
    Fixture f;
    f.wallet->encrypted = true;
    f.wallet->locked = true;
    f.unlock_answers = false;
    f.Sign(f.KeyAddress(), "m");
    EXPECT_EQ(f.unlock_requests, 1);
    // The dialog has to look at the lock again after the request returns, since the stub itself
    // would have signed regardless.
    EXPECT_EQ(f.wallet->sign_calls, 0);
    EXPECT_TRUE(f.wallet->locked);
    EXPECT_EQ(f.ui.statusLabel_SM->text(), "Wallet unlock was cancelled.");
    EXPECT_EQ(f.ui.statusLabel_SM->styleSheet(), RED);
    EXPECT_TRUE(f.ui.signatureOut_SM->text().isEmpty());
}

TEST(SignVerifyDialog, AddressesThatAreNoKeyOrMalformedAskForNoUnlock) {
    Fixture f;
    f.wallet->encrypted = true;
    f.wallet->locked = true;
    const QStringList forms = AddressTextsOfEveryForm();
    // Every form but the first (the key hash) is refused.
    for (int i = 1; i < forms.size(); ++i) {
        SCOPED_TRACE(forms[i].toStdString());
        // Drops the mark left by the previous round, so that the Marked() check below speaks for
        // this address alone.
        f.ui.addressIn_SM->resetAndClear();
        f.Sign(forms[i], "m");
        EXPECT_EQ(f.ui.statusLabel_SM->text(),
                  "The entered address does not refer to a key. "
                  "Please check the address and try again.");
        EXPECT_EQ(f.ui.statusLabel_SM->styleSheet(), RED);
        EXPECT_TRUE(Marked(*f.ui.addressIn_SM));
    }
    f.ui.addressIn_SM->resetAndClear();
    f.Sign("not-an-address", "m");
    EXPECT_EQ(f.ui.statusLabel_SM->text(),
              "The entered address is invalid. Please check the address and try again.");
    // The counters run over the whole test, so these two checks cover each refused form as well as
    // the malformed text.
    EXPECT_EQ(f.unlock_requests, 0);
    EXPECT_EQ(f.wallet->sign_calls, 0);
}

TEST(SignVerifyDialog, KeyTheWalletLacks) {
    Fixture f;
    CKey other;
    other.GenerateRandom(true);
    // The wallet is left unencrypted, so no unlock is involved; the request reaches the stub,
    // whose hash comparison turns it down.
    f.Sign(QString::fromStdString(DestinationToAddressText(PKHash(other.DerivePubKey()))), "m");
    EXPECT_EQ(f.ui.statusLabel_SM->text(),
              "<nobr>Private key for the entered address is not available.</nobr>");
    EXPECT_EQ(f.ui.statusLabel_SM->styleSheet(), RED);
}

TEST(SignVerifyDialog, VerifyResults) {
    Fixture f;
    std::string good;
    // Signed directly with the key, so the verify tab is tested independently of the sign tab.
    ASSERT_TRUE(SignMessageText(f.wallet->key, "the message", good));
    CKey other;
    other.GenerateRandom(true);
    std::string by_other;
    ASSERT_TRUE(SignMessageText(other, "the message", by_other));
    const QString address = f.KeyAddress();
    const QString script_hash = AddressTextsOfEveryForm()[1];
    // 65 bytes that decode but give no key (recovery id out of range).
    const QString unrecoverable = QString(QByteArray(65, '\xff').toBase64());
    struct Case {
        QString address, message, signature, status;
        // Which field must look invalid afterwards. No row marks both. A well-formed address of
        // the wrong kind marks the address field, whereas a malformed one changes only the status.
        bool address_marked, signature_marked;
        const char* colour;
    };
    // Rows two and three both yield a public key, but not the one behind the address: one message
    // has an extra "!", the other signature was made by another key. That is a failed
    // verification, not an unusable signature, so neither field is marked.
    const Case cases[] = {
        {address, "the message", QString::fromStdString(good), "<nobr>Message verified.</nobr>",
         false, false, GREEN},
        {address, "the message!", QString::fromStdString(good),
         "<nobr>Message verification failed.</nobr>", false, false, RED},
        {address, "the message", QString::fromStdString(by_other),
         "<nobr>Message verification failed.</nobr>", false, false, RED},
        {address, "the message", "not base64 !!",
         "The signature could not be decoded. Please check the signature and try again.", false,
         true, RED},
        {address, "the message", unrecoverable,
         "The signature did not match the message digest. Please check the signature and try "
         "again.",
         false, true, RED},
        {script_hash, "the message", QString::fromStdString(good),
         "The entered address does not refer to a key. Please check the address and try again.",
         true, false, RED},
        {"garbage", "the message", QString::fromStdString(good),
         "The entered address is invalid. Please check the address and try again.", false, false,
         RED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        f.Verify(c.address, c.message, c.signature);
        EXPECT_EQ(f.ui.statusLabel_VM->text(), c.status);
        EXPECT_EQ(f.ui.statusLabel_VM->styleSheet(), c.colour);
        EXPECT_EQ(Marked(*f.ui.addressIn_VM), c.address_marked);
        EXPECT_EQ(Marked(*f.ui.signatureIn_VM), c.signature_marked);
    }
}

TEST(SignVerifyDialog, EmptyMessageSignsAndVerifies) {
    Fixture f;
    f.Sign(f.KeyAddress(), "");
    // Fatal on failure, because the verify step below needs the signature this one produced.
    ASSERT_EQ(f.ui.statusLabel_SM->text(), "<nobr>Message signed.</nobr>");
    f.Verify(f.KeyAddress(), "", f.ui.signatureOut_SM->text());
    EXPECT_EQ(f.ui.statusLabel_VM->text(), "<nobr>Message verified.</nobr>");
}

TEST(SignVerifyDialog, FocusOnTheSignatureSelectsItAllAndClearsTheStatus) {
    Fixture f;
    f.dialog.showSignTab(true);
    // Qt delivers focus events only within the active window, so without this the focus checks
    // below would prove nothing.
    ASSERT_TRUE(ActivateWindow(f.dialog));
    f.Sign(f.KeyAddress(), "m");
    ASSERT_FALSE(f.ui.statusLabel_SM->text().isEmpty());
    QTest::mouseClick(f.ui.signatureOut_SM, Qt::LeftButton);
    EXPECT_TRUE(f.ui.statusLabel_SM->text().isEmpty());
    // A plain click in a line edit places the cursor and selects nothing, so a full selection has
    // to come from the dialog's own handling.
    EXPECT_EQ(f.ui.signatureOut_SM->selectedText(), f.ui.signatureOut_SM->text());
    // The old selection is dropped and the focus moved away first. Otherwise the last check could
    // pass on what the click had selected, and setFocus() on a field that already has the focus
    // sends no new event.
    f.ui.signatureOut_SM->deselect();
    f.ui.messageIn_SM->setFocus();
    f.ui.signatureOut_SM->setFocus();
    EXPECT_EQ(f.ui.signatureOut_SM->selectedText(), f.ui.signatureOut_SM->text());
}

TEST(SignVerifyDialog, PasteAndClearButtons) {
    Fixture f;
    QGuiApplication::clipboard()->setText(f.KeyAddress());
    QTest::mouseClick(f.ui.pasteButton_SM, Qt::LeftButton);
    EXPECT_EQ(f.ui.addressIn_SM->text(), f.KeyAddress());
    f.ui.messageIn_SM->setPlainText("x");
    // Signing first gives the signature field and the status something to lose; otherwise the
    // checks after the clear button would pass on fields that were empty anyway.
    QTest::mouseClick(f.ui.signMessageButton_SM, Qt::LeftButton);
    QTest::mouseClick(f.ui.clearButton_SM, Qt::LeftButton);
    EXPECT_TRUE(f.ui.addressIn_SM->text().isEmpty());
    EXPECT_TRUE(f.ui.messageIn_SM->toPlainText().isEmpty());
    EXPECT_TRUE(f.ui.signatureOut_SM->text().isEmpty());
    EXPECT_TRUE(f.ui.statusLabel_SM->text().isEmpty());

    f.Verify("garbage", "m", "not base64 !!");
    QTest::mouseClick(f.ui.clearButton_VM, Qt::LeftButton);
    EXPECT_TRUE(f.ui.addressIn_VM->text().isEmpty());
    EXPECT_TRUE(f.ui.signatureIn_VM->text().isEmpty());
    EXPECT_FALSE(Marked(*f.ui.signatureIn_VM));
    EXPECT_TRUE(f.ui.statusLabel_VM->text().isEmpty());
}

TEST(SignVerifyDialog, WithoutAModelOnlyVerifyWorks) {
    SignVerifyMessageDialog dialog(nullptr, nullptr);
    Ui::SignVerifyMessageDialog& ui = dialog.form();
    QTest::keyClicks(ui.addressIn_SM, "garbage");
    QTest::mouseClick(ui.signMessageButton_SM, Qt::LeftButton);
    // The address is malformed, yet no error appears: without a model the click ends before the
    // address is looked at.
    EXPECT_TRUE(ui.statusLabel_SM->text().isEmpty());
    // No ModalAnswer is waiting here, so an address book opened by either button would have nobody
    // to close it.
    QTest::mouseClick(ui.addressBookButton_SM, Qt::LeftButton);
    QTest::mouseClick(ui.addressBookButton_VM, Qt::LeftButton);
    dialog.showVerifyTab(false);
    QTest::keyClicks(ui.addressIn_VM, "garbage");
    QTest::mouseClick(ui.verifyMessageButton_VM, Qt::LeftButton);
    EXPECT_EQ(ui.statusLabel_VM->text(),
              "The entered address is invalid. Please check the address and try again.");
}

// Picks the row showing `address` (the first row when empty) in the modal
// address book and records the rows it listed.
ModalAnswer PickFromBook(QStringList& listed, const QString& address = {}) {
    // `listed` is captured by reference, must outlive the answer and is appended to, so callers
    // pass a fresh list. `address` is copied because its default is a temporary. The answer must
    // be created before the click that opens the book, as that click returns only once the book
    // has closed.
    return ModalAnswer([&listed, address](QWidget* modal) {
        auto* page = qobject_cast<AddressBookPage*>(modal);
        ASSERT_NE(page, nullptr);
        QTableView* view = page->form().tableView;
        int pick = 0;
        for (int row = 0; row < view->model()->rowCount(); ++row) {
            listed << view->model()->index(row, 1).data().toString();
            if (listed.back() == address) pick = row;
        }
        // visualRect() is in viewport coordinates, which is why the clicks go to the viewport and
        // not to the view.
        const QRect cell = view->visualRect(view->model()->index(pick, 0));
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    });
}

TEST(SignVerifyDialog, SignPickerListsKeyHashesAndLeavesTheTableWhole) {
    // Comes first because the text form of an address depends on the selected network.
    const ScopedNetwork network("regtest");
    std::map<OutputType, QString> mine;
    qttest::BookFixture f([&](qttest::BookWallet& w) {
        for (OutputType type :
             {OutputType::LEGACY, OutputType::BECH32, OutputType::MWEB, OutputType::P2SH_SEGWIT}) {
            CTxDestination dest;
            std::string error;
            ASSERT_TRUE(w.newReceiveDestination(type, "r", dest, error)) << error;
            mine[type] = QString::fromStdString(DestinationToAddressText(dest));
        }
        w.Put(w.MakeDestination(OutputType::BECH32), "shop", "send", false);
    });
    AddressTableModel& table = *f.model->addressTableHandle();
    qttest::BookFixture::Deliver();
    const int rows_before = table.rowCount();
    // Four receiving addresses, one for each type, and the one sending entry.
    ASSERT_EQ(rows_before, 5);

    SignVerifyMessageDialog dialog(nullptr, nullptr);
    dialog.setModel(f.model.get());
    ASSERT_TRUE(ActivateWindow(dialog));
    // The second round shows that the first picker left nothing behind: the same single row is
    // listed and the shared table still has all five.
    for (int click = 0; click < 2; ++click) {
        QStringList listed;
        ModalAnswer pick = PickFromBook(listed);
        QTest::mouseClick(dialog.form().addressBookButton_SM, Qt::LeftButton);
        ASSERT_TRUE(pick.Answered());
        // Compared as a whole list, so it also proves that the other three receiving types and the
        // sending entry are left out.
        EXPECT_EQ(listed, QStringList{mine[OutputType::LEGACY]});
        EXPECT_EQ(dialog.form().addressIn_SM->text(), mine[OutputType::LEGACY]);
        // The model's table is the same one, with every row.
        EXPECT_EQ(f.model->addressTableHandle(), &table);
        EXPECT_EQ(table.rowCount(), rows_before);
    }

    // The verify tab's book lists the sending entries as they are.
    dialog.showVerifyTab(false);
    QStringList sending;
    ModalAnswer pick = PickFromBook(sending);
    QTest::mouseClick(dialog.form().addressBookButton_VM, Qt::LeftButton);
    ASSERT_TRUE(pick.Answered());
    // Guards sending[0] below. The single entry is a bech32 address, so this book is not narrowed
    // to key hashes as the sign tab's is.
    ASSERT_EQ(sending.size(), 1);
    EXPECT_EQ(dialog.form().addressIn_VM->text(), sending[0]);

    // The receiving book still lists the bech32 and MWEB addresses, and
    // "Edit" on one of them works (the modal dialog closed first).
    dialog.close();
    AddressBookPage receiving(nullptr, AddressBookMode::Manage, AddressBookTab::Receiving);
    receiving.attachModel(&table);
    ASSERT_TRUE(ActivateWindow(receiving));
    QTableView* view = receiving.form().tableView;
    QStringList listed;
    // Stays -1 if the address is not listed; the ASSERT_GE below stops the test before that could
    // be used as a row.
    int bech32_row = -1;
    for (int row = 0; row < view->model()->rowCount(); ++row) {
        listed << view->model()->index(row, 1).data().toString();
        if (listed.back() == mine[OutputType::BECH32]) bech32_row = row;
    }
    EXPECT_EQ(listed.size(), 4);
    EXPECT_TRUE(listed.contains(mine[OutputType::MWEB]));
    ASSERT_GE(bech32_row, 0);
    // Selects the row, which is what the edit action then works on.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {},
                      view->visualRect(view->model()->index(bech32_row, 0)).center());
    ModalAnswer edit([](QWidget* modal) {
        auto* editor = qobject_cast<EditAddressDialog*>(modal);
        ASSERT_NE(editor, nullptr);
        editor->form().labelEdit->clear();
        QTest::keyClicks(editor->form().labelEdit, "renamed");
        QTest::mouseClick(editor->form().buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    // The action is found by its text, mnemonic included. If none matches, nothing is triggered,
    // no editor opens and the check on `edit` fails.
    for (QAction* action : receiving.findChildren<QAction*>()) {
        if (action->text() == "&Edit") action->trigger();
    }
    ASSERT_TRUE(edit.Answered());
    qttest::BookFixture::Deliver();
    // Looked up in the wallet's own book rather than in the table, so the new label must have gone
    // all the way through the model.
    EXPECT_EQ(
        f.wallet->book[AddressTextToDestination(mine[OutputType::BECH32].toStdString())].label,
        "renamed");
}

}  // namespace
