// The wallet dialogs and the wallet model over stub wallets: the create
// dialog's option rules, the passphrase dialog in each of its modes (texts,
// boxes, caps lock, length, NUL), the model's balance poll, lock state and
// unlock guard.
#include <gtest/gtest.h>
#include <qt/askpassphrasedialog.h>
#include <qt/box_answers.h>
#include <qt/clientmodel.h>
#include <qt/createwalletdialog.h>
#include <qt/qt_test_support.h>
#include <qt/stub_node.h>
#include <qt/stub_wallet.h>
#include <qt/walletmodel.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui_askpassphrasedialog.h"
#include "ui_createwalletdialog.h"

namespace {

using qttest::BoxAnswers;
using qttest::StubWallet;

// --- Create wallet dialog ---

struct CreateState {
    // Positional: StateOf and the step table below fill these in this order, and since all five
    // are bool a swap would still compile. Whether the blank box is enabled is not held here; the
    // test asks the form for that.
    bool encrypt_enabled, encrypt, privkeys_enabled, privkeys, blank;
};

// Takes the ticks from the dialog's own getters and the enabled flags from the form, so a row
// checks what a caller would be told as well as what the user could click.
CreateState StateOf(CreateWalletDialog& dialog) {
    Ui::CreateWalletDialog& ui = dialog.form();
    return {ui.encrypt_wallet_checkbox->isEnabled(), dialog.encryptWalletChosen(),
            ui.disable_privkeys_checkbox->isEnabled(), dialog.disablePrivateKeysChosen(),
            dialog.blankWalletChosen()};
}

TEST(CreateWalletDialogRules, NameAndOptionTable) {
    CreateWalletDialog dialog(nullptr);
    Ui::CreateWalletDialog& ui = dialog.form();
    // The box's standard OK button under another text, so it is looked up by role and not by
    // label.
    QPushButton* create = ui.buttonBox->button(QDialogButtonBox::Ok);
    EXPECT_EQ(create->text(), "Create");
    EXPECT_FALSE(create->isEnabled());
    EXPECT_EQ(dialog.size(), QSize(364, 249));
    EXPECT_EQ(dialog.windowTitle(), "Create Wallet");
    EXPECT_FALSE(ui.descriptor_checkbox->isEnabled());
    EXPECT_FALSE(dialog.descriptorWalletChosen());
    EXPECT_EQ(ui.descriptor_checkbox->toolTip(), "Coming Soon");

    // A name enables Create (whitespace counts); deleting it disables.
    QTest::keyClicks(ui.wallet_name_line_edit, " w");
    // The edit holds a space and a "w". The first Backspace leaves the lone space, which still
    // counts as a name; the second leaves nothing.
    EXPECT_TRUE(create->isEnabled());
    QTest::keyClick(ui.wallet_name_line_edit, Qt::Key_Backspace);
    EXPECT_TRUE(create->isEnabled());
    QTest::keyClick(ui.wallet_name_line_edit, Qt::Key_Backspace);
    EXPECT_FALSE(create->isEnabled());
    // Only user edits count.
    ui.wallet_name_line_edit->setText("set");
    // setText emits textChanged but not textEdited, so the button stays off although the field now
    // reads "set".
    EXPECT_FALSE(create->isEnabled());

    // One tick and the whole state expected after it, which catches side effects on boxes the step
    // did not touch.
    struct Step {
        const char* what;
        QCheckBox* box;
        bool tick;
        CreateState after;
    };
    // All rows act on one dialog, each starting where the last one ended, so their order matters.
    // "keys off" also ticks blank; "keys back on" leaves blank ticked, and that is why a "blank
    // off" row must follow before the state is plain again.
    const std::vector<Step> steps = {
        {"encrypt on", ui.encrypt_wallet_checkbox, true, {true, true, false, false, false}},
        {"encrypt off", ui.encrypt_wallet_checkbox, false, {true, false, true, false, false}},
        {"keys off", ui.disable_privkeys_checkbox, true, {false, false, true, true, true}},
        {"keys back on", ui.disable_privkeys_checkbox, false, {true, false, true, false, true}},
        {"blank off", ui.blank_wallet_checkbox, false, {true, false, true, false, false}},
        {"encrypt on again", ui.encrypt_wallet_checkbox, true, {true, true, false, false, false}},
    };
    for (const Step& step : steps) {
        // setChecked emits toggled, and only when the state changes, so a row that repeats the
        // box's present state would test nothing. It does not emit clicked.
        step.box->setChecked(step.tick);
        const CreateState got = StateOf(dialog);
        EXPECT_EQ(got.encrypt_enabled, step.after.encrypt_enabled) << step.what;
        EXPECT_EQ(got.encrypt, step.after.encrypt) << step.what;
        EXPECT_EQ(got.privkeys_enabled, step.after.privkeys_enabled) << step.what;
        EXPECT_EQ(got.privkeys, step.after.privkeys) << step.what;
        EXPECT_EQ(got.blank, step.after.blank) << step.what;
    }
    // Encryption chosen while keys were off unticks them.
    ui.encrypt_wallet_checkbox->setChecked(false);
    ui.disable_privkeys_checkbox->setChecked(true);
    EXPECT_FALSE(dialog.encryptWalletChosen());
    // Turning keys off ticked this box for the user, but it is not locked: it can still be
    // unticked.
    EXPECT_TRUE(ui.blank_wallet_checkbox->isEnabled());
    // The descriptor box cannot be ticked by a click.
    QTest::mouseClick(ui.descriptor_checkbox, Qt::LeftButton);
    EXPECT_FALSE(dialog.descriptorWalletChosen());
}

// --- Passphrase dialog ---

// A wallet with one passphrase; "boom" as passphrase throws on unlock.
class LockWallet : public StubWallet {
public:
    // The tests set these two directly to put the wallet in a state without going through a
    // dialog. `locked` has no effect on lockedNow while `encrypted` is false.
    bool encrypted{false};
    bool locked{false};
    SecurePassphrase passphrase;
    // Counts relocks that took effect; a call on an unencrypted wallet is refused before the
    // count.
    int relocks{0};
    // Counts attempts, refused ones included, so 0 proves that the dialog stopped before it
    // reached the wallet.
    int encrypt_calls{0};

    // Encrypting locks the wallet at once. A second call fails and keeps the first passphrase, so
    // after "secret" an attempt with "s2" leaves "secret" as the one that unlocks.
    bool encryptWithPassphrase(const SecurePassphrase& p) override {
        ++encrypt_calls;
        if (encrypted) return false;
        encrypted = true;
        locked = true;
        passphrase = p;
        return true;
    }
    bool hasEncryption() override { return encrypted; }
    bool relock() override {
        if (!encrypted) return false;
        ++relocks;
        locked = true;
        return true;
    }
    // The throw comes before any look at the state, so "boom" throws even on an unencrypted
    // wallet. A wrong passphrase returns false and leaves `locked` as it was.
    bool unlockWithPassphrase(const SecurePassphrase& p) override {
        if (p == "boom") throw std::runtime_error("the key store is broken");
        if (!encrypted || p != passphrase) return false;
        locked = false;
        return true;
    }
    bool lockedNow() override { return encrypted && locked; }
    // Needs the old passphrase but not an unlocked wallet, and leaves the lock state alone.
    bool replacePassphrase(const SecurePassphrase& old_p, const SecurePassphrase& new_p) override {
        if (!encrypted || old_p != passphrase) return false;
        passphrase = new_p;
        return true;
    }
};

class TipStubNode : public StubNode {
public:
    // Not the null hash, so a model that starts from the null hash sees a new tip on its first
    // poll.
    uint256 tip{uint256S("01")};
    uint256 ActiveTipHash() override { return tip; }
};

// A model over a LockWallet it keeps a pointer to.
struct ModelFixture {
    // Declared in order of dependence: the client uses the node and the model uses the client.
    // Members are destroyed in reverse, so the model goes first.
    TipStubNode node;
    ClientModel client{node, nullptr};
    // Not owned: the wallet is handed to the model, and this pointer must not be used once the
    // model is gone.
    LockWallet* wallet;
    std::unique_ptr<WalletModel> model;

    ModelFixture() {
        auto owned = std::make_unique<LockWallet>();
        // Taken before the move below, which leaves `owned` null.
        wallet = owned.get();
        model = std::make_unique<WalletModel>(std::move(owned), &client, nullptr);
    }
};

// Sets all three edits whatever the mode; callers pass "" for those the mode hides. No key events
// are sent, but the text change is enough to turn OK on.
void Fill(Ui::AskPassphraseDialog& ui, const QString& old_pass, const QString& new1,
          const QString& new2) {
    ui.passEdit1->setText(old_pass);
    ui.passEdit2->setText(new1);
    ui.passEdit3->setText(new2);
}

// Looks at the hidden edits too, so no passphrase may stay behind in any of them after an attempt.
bool FieldsEmpty(Ui::AskPassphraseDialog& ui) {
    return ui.passEdit1->text().isEmpty() && ui.passEdit2->text().isEmpty() &&
           ui.passEdit3->text().isEmpty();
}

TEST(AskPassphraseDialogForm, ModesTitlesFieldsAndOk) {
    struct Row {
        AskPassphraseDialog::Mode mode;
        const char* title;
        const char* warning_start;
        bool shown1, shown2, shown3;
    };
    // Encrypt has no old passphrase to ask for, Unlock and Decrypt ask for one passphrase, and a
    // change needs the old one plus the new one twice.
    const std::vector<Row> rows = {
        {AskPassphraseDialog::Encrypt, "Encrypt wallet", "Enter the new passphrase", false, true,
         true},
        {AskPassphraseDialog::Unlock, "Unlock wallet",
         "This operation needs your wallet "
         "passphrase to unlock",
         true, false, false},
        {AskPassphraseDialog::ChangePassphrase, "Change passphrase", "Enter the old passphrase",
         true, true, true},
        {AskPassphraseDialog::Decrypt, "Decrypt wallet",
         "This operation needs your wallet "
         "passphrase to decrypt",
         true, false, false},
    };
    for (const Row& row : rows) {
        AskPassphraseDialog dialog(row.mode, nullptr);
        Ui::AskPassphraseDialog& ui = dialog.form();
        // isVisible is false for a child of a window that is not shown, so without this the
        // expectations of a visible edit below would fail.
        dialog.show();
        SCOPED_TRACE(row.title);
        EXPECT_EQ(dialog.windowTitle(), row.title);
        EXPECT_TRUE(ui.warningLabel->text().startsWith(row.warning_start));
        EXPECT_EQ(ui.passEdit1->isVisible(), row.shown1);
        EXPECT_EQ(ui.passLabel1->isVisible(), row.shown1);
        EXPECT_EQ(ui.passEdit2->isVisible(), row.shown2);
        EXPECT_EQ(ui.passEdit3->isVisible(), row.shown3);
        QPushButton* ok = ui.buttonBox->button(QDialogButtonBox::Ok);
        EXPECT_FALSE(ok->isEnabled());
        // OK needs every shown edit filled, one at a time.
        std::vector<QLineEdit*> shown;
        if (row.shown1) shown.push_back(ui.passEdit1);
        if (row.shown2) shown.push_back(ui.passEdit2);
        if (row.shown3) shown.push_back(ui.passEdit3);
        // For Encrypt `shown` holds two edits: after the first, 1 == 2 is false and OK must be
        // off; after the second, 2 == 2 and it must be on. For Unlock the single edit turns it on
        // at once.
        for (size_t i = 0; i < shown.size(); ++i) {
            shown[i]->setText("x");
            EXPECT_EQ(ok->isEnabled(), i + 1 == shown.size());
        }
        // Checked on the hidden edits as well, so echo mode and length limit do not depend on the
        // mode.
        for (QLineEdit* edit : {ui.passEdit1, ui.passEdit2, ui.passEdit3}) {
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            EXPECT_EQ(edit->maxLength(), 1024);
        }
        ui.toggleShowPasswordButton->setChecked(true);
        for (QLineEdit* edit : {ui.passEdit1, ui.passEdit2, ui.passEdit3})
            EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
        ui.toggleShowPasswordButton->setChecked(false);
        for (QLineEdit* edit : {ui.passEdit1, ui.passEdit2, ui.passEdit3})
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
    }
    AskPassphraseDialog dialog(AskPassphraseDialog::Unlock, nullptr);
    // Read before the dialog is shown, so a window system has had no chance to change the size.
    EXPECT_EQ(dialog.size(), QSize(598, 222));
    EXPECT_EQ(dialog.minimumWidth(), 550);
    // 1025 characters cannot be typed.
    dialog.form().passEdit1->setText(QString(1025, 'a'));
    // QLineEdit cuts a text longer than maxLength instead of refusing it, so one of the 1025
    // characters is dropped.
    EXPECT_EQ(dialog.form().passEdit1->text().size(), 1024);
}

TEST(AskPassphraseDialogForm, CapsLockWarning) {
    AskPassphraseDialog dialog(AskPassphraseDialog::Unlock, nullptr);
    Ui::AskPassphraseDialog& ui = dialog.form();
    dialog.show();
    const QString warning = "Warning: The Caps Lock key is on!";
    struct Key {
        Qt::Key key;
        QString text;
        Qt::KeyboardModifiers modifiers;
        bool warned_after;
    };
    // The warning carries over from key to key, so each expectation depends on the rows before it.
    // "1" expects it on because "A" turned it on; "$" expects it off because the shifted "A"
    // cleared it. The last row starts with the warning on, so it cannot pass by merely keeping the
    // state.
    const std::vector<Key> keys = {
        {Qt::Key_A, "A", Qt::NoModifier, true},        // capital without Shift
        {Qt::Key_1, "1", Qt::NoModifier, true},        // a digit keeps it
        {Qt::Key_A, "a", Qt::NoModifier, false},       // small clears
        {Qt::Key_A, "a", Qt::ShiftModifier, true},     // small with Shift
        {Qt::Key_A, "A", Qt::ShiftModifier, false},    // capital with Shift
        {Qt::Key_Dollar, "$", Qt::NoModifier, false},  // other keeps
        {Qt::Key_A, "A", Qt::NoModifier, true},
        {Qt::Key_unknown, QString(QChar(0xe4)), Qt::NoModifier, false},  // a letter from 128 up
    };
    for (const Key& key : keys) {
        QKeyEvent press(QEvent::KeyPress, key.key, key.modifiers, key.text);
        // The edit consumes printable keys itself, so the dialog has to see them on their way
        // there. sendEvent delivers at once, which is why an event on the stack will do.
        QApplication::sendEvent(ui.passEdit1, &press);
        EXPECT_EQ(ui.capsLabel->text(), key.warned_after ? warning : QString())
            << key.text.toStdString();
    }
    // Caps Lock itself, reaching the dialog, flips the flag.
    QKeyEvent caps(QEvent::KeyPress, Qt::Key_CapsLock, Qt::NoModifier);
    // The table leaves the warning off, so the first press must show it and the second must clear
    // it. A table ending with it on would turn both results round.
    QApplication::sendEvent(&dialog, &caps);
    EXPECT_EQ(ui.capsLabel->text(), warning);
    QApplication::sendEvent(&dialog, &caps);
    EXPECT_EQ(ui.capsLabel->text(), QString());
}

TEST(AskPassphraseDialogEncrypt, ForNewWalletWithOutput) {
    struct Case {
        const char* what;
        QString new1, new2;
        // Answers for the boxes that ask something, in order. The closing notice needs none:
        // "confirmed" gives one answer and sees two boxes.
        std::deque<QMessageBox::StandardButton> answers;
        std::vector<QString> titles;
        // A mismatch keeps the dialog open for another try; success and cancelling both close it.
        bool open_after;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"confirmed",
         "pw one",
         "pw one",
         {QMessageBox::Yes},
         {"Confirm wallet encryption", "Wallet to be encrypted"},
         false,
         "pw one"},
        {"cancelled", "pw", "pw", {QMessageBox::Cancel}, {"Confirm wallet encryption"}, false, ""},
        // The mismatch shows only after Yes.
        {"mismatch",
         "pw",
         "px",
         {QMessageBox::Yes},
         {"Confirm wallet encryption", "Wallet encryption failed"},
         true,
         ""},
        {"utf-8",
         QString::fromUtf8("W\xc3\xa4lle"),
         QString::fromUtf8("W\xc3\xa4lle"),
         {QMessageBox::Yes},
         {"Confirm wallet encryption", "Wallet to be encrypted"},
         false,
         "W\xc3\xa4lle"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The dialog is given a pointer to this, so it is declared first and outlives the dialog.
        SecurePassphrase output;
        AskPassphraseDialog dialog(AskPassphraseDialog::Encrypt, nullptr, &output);
        dialog.show();
        Fill(dialog.form(), "", c.new1, c.new2);
        // Must be in place before the click, because the boxes open and are answered inside it.
        BoxAnswers boxes(c.answers);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        // Fatal on purpose: the loop below indexes `seen` by the expected titles and would run
        // past its end if a box were absent.
        ASSERT_EQ(boxes.seen.size(), c.titles.size());
        for (size_t i = 0; i < c.titles.size(); ++i) EXPECT_EQ(boxes.seen[i].title, c.titles[i]);
        EXPECT_EQ(dialog.isVisible(), c.open_after);
        // Built from the whole range, so the comparison covers length and bytes. In the "utf-8"
        // case five characters must arrive as six bytes, the second letter taking two.
        EXPECT_EQ(std::string(output.begin(), output.end()), c.output);
        EXPECT_TRUE(FieldsEmpty(dialog.form()));
    }
}

TEST(AskPassphraseDialogEncrypt, NulInNewPassphraseRefused) {
    // Joined from pieces because a QString made from a C string literal would end at the NUL. The
    // result has five characters.
    const QString with_nul = QString("ab") + QChar(0) + QString("cd");
    // Without a wallet: nothing reaches the output.
    {
        SecurePassphrase output;
        AskPassphraseDialog dialog(AskPassphraseDialog::Encrypt, nullptr, &output);
        dialog.show();
        Fill(dialog.form(), "", with_nul, with_nul);
        BoxAnswers boxes({QMessageBox::Yes});
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        // A Yes is at hand, yet the one box seen is the error: the NUL is refused before the
        // confirmation is asked, unlike a mismatch, which shows up after it.
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_EQ(boxes.seen[0].title, "Wallet encryption failed");
        EXPECT_TRUE(boxes.seen[0].text.contains("null character"));
        EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
        // A passphrase cut at the NUL would have left "ab" here.
        EXPECT_TRUE(output.empty());
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_TRUE(FieldsEmpty(dialog.form()));
    }
    // Over a wallet: encrypting and changing the passphrase both refuse.
    ModelFixture f;
    {
        AskPassphraseDialog dialog(AskPassphraseDialog::Encrypt, nullptr);
        dialog.attachWalletModel(f.model.get());
        dialog.show();
        Fill(dialog.form(), "", with_nul, with_nul);
        BoxAnswers boxes({QMessageBox::Yes});
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].text.contains("null character"));
        // The refusal comes from the dialog's side; the wallet was not even asked.
        EXPECT_EQ(f.wallet->encrypt_calls, 0);
        EXPECT_TRUE(dialog.isVisible());
    }
    // Sets up an encrypted, unlocked wallet by hand, since the refused attempt above left it
    // unencrypted.
    f.wallet->encrypted = true;
    f.wallet->passphrase = "old";
    {
        AskPassphraseDialog dialog(AskPassphraseDialog::ChangePassphrase, nullptr);
        dialog.attachWalletModel(f.model.get());
        dialog.show();
        Fill(dialog.form(), "old", with_nul, with_nul);
        // Changing a passphrase asks for no confirmation, so no answers are given and the single
        // box is the error itself.
        BoxAnswers boxes({});
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(boxes.seen.size(), 1u);
        EXPECT_TRUE(boxes.seen[0].text.contains("null character"));
        EXPECT_EQ(f.wallet->passphrase, "old");
        EXPECT_TRUE(dialog.isVisible());
    }
    // Unlocking still cuts at the NUL, so a wallet whose passphrase was cut
    // that way keeps opening.
    f.wallet->passphrase = "ab";
    // Locked by hand, so that finding it unlocked below proves that the dialog did it.
    f.wallet->locked = true;
    {
        AskPassphraseDialog dialog(AskPassphraseDialog::Unlock, nullptr);
        dialog.attachWalletModel(f.model.get());
        dialog.show();
        Fill(dialog.form(), with_nul, "", "");
        BoxAnswers boxes({});
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        // The edit holds "ab", the NUL and "cd", of which "ab" reaches the wallet and matches.
        // Success shows no box and closes the dialog.
        EXPECT_TRUE(boxes.seen.empty());
        EXPECT_FALSE(f.wallet->locked);
        EXPECT_FALSE(dialog.isVisible());
    }
}

TEST(AskPassphraseDialogWallet, EncryptUnlockChangeDecrypt) {
    ModelFixture f;
    struct Step {
        const char* what;
        AskPassphraseDialog::Mode mode;
        QString old_pass, new1, new2;
        std::deque<QMessageBox::StandardButton> answers;
        std::vector<QString> titles;
        QString last_text_part;
        bool open_after;
    };
    // One wallet goes through all the rows, with a new dialog for each, so the order matters:
    // "secret" is set by the first row, survives the refused "s2", unlocks in the fifth and is
    // replaced by "n1" in the eighth. The decrypt row enters the valid "n1" and still expects the
    // failure text.
    const std::vector<Step> steps = {
        {"encrypt",
         AskPassphraseDialog::Encrypt,
         "",
         "secret",
         "secret",
         {QMessageBox::Yes},
         {"Confirm wallet encryption", "Wallet encrypted"},
         "IMPORTANT: Any previous backups",
         false},
        {"encrypt again fails",
         AskPassphraseDialog::Encrypt,
         "",
         "s2",
         "s2",
         {QMessageBox::Yes},
         {"Confirm wallet encryption", "Wallet encryption failed"},
         "internal error",
         false},
        {"wrong unlock",
         AskPassphraseDialog::Unlock,
         "wrong",
         "",
         "",
         {},
         {"Wallet unlock failed"},
         "The passphrase entered for the wallet decryption was incorrect.",
         true},
        {"unlock throws",
         AskPassphraseDialog::Unlock,
         "boom",
         "",
         "",
         {},
         {"Wallet unlock failed"},
         "the key store is broken",
         true},
        {"unlock", AskPassphraseDialog::Unlock, "secret", "", "", {}, {}, "", false},
        {"change mismatch",
         AskPassphraseDialog::ChangePassphrase,
         "secret",
         "n1",
         "n2",
         {},
         {"Wallet encryption failed"},
         "The supplied passphrases do not match.",
         true},
        {"change wrong old",
         AskPassphraseDialog::ChangePassphrase,
         "bad",
         "n1",
         "n1",
         {},
         {"Wallet encryption failed"},
         "The passphrase entered for the wallet decryption was incorrect.",
         true},
        {"change",
         AskPassphraseDialog::ChangePassphrase,
         "secret",
         "n1",
         "n1",
         {},
         {"Wallet encrypted"},
         "Wallet passphrase was successfully changed.",
         false},
        {"decrypt",
         AskPassphraseDialog::Decrypt,
         "n1",
         "",
         "",
         {},
         {"Wallet decryption failed"},
         "The passphrase entered for the wallet decryption was incorrect.",
         true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        AskPassphraseDialog dialog(step.mode, nullptr);
        dialog.attachWalletModel(f.model.get());
        dialog.show();
        Fill(dialog.form(), step.old_pass, step.new1, step.new2);
        BoxAnswers boxes(step.answers);
        dialog.form().buttonBox->button(QDialogButtonBox::Ok)->click();
        ASSERT_EQ(boxes.seen.size(), step.titles.size());
        for (size_t i = 0; i < step.titles.size(); ++i)
            EXPECT_EQ(boxes.seen[i].title, step.titles[i]);
        // A plain unlock shows no box, and back() on an empty list is undefined.
        if (!step.titles.empty()) {
            EXPECT_TRUE(boxes.seen.back().text.contains(step.last_text_part));
        }
        EXPECT_EQ(dialog.isVisible(), step.open_after);
        EXPECT_TRUE(FieldsEmpty(dialog.form()));
        // Clearing the edits puts the button back to its starting state, so a dialog left open
        // cannot be confirmed again until something is entered.
        EXPECT_FALSE(dialog.form().buttonBox->button(QDialogButtonBox::Ok)->isEnabled());
    }
    // Neither the mismatch nor the wrong old passphrase nor the decrypt attempt altered it; the
    // one successful change did.
    EXPECT_EQ(f.wallet->passphrase, "n1");
    // Without a wallet model only Encrypt does anything.
    AskPassphraseDialog lone(AskPassphraseDialog::Unlock, nullptr);
    lone.show();
    Fill(lone.form(), "x", "", "");
    // Called directly instead of through the button, so the result does not hang on whether OK is
    // enabled.
    lone.accept();
    EXPECT_TRUE(lone.isVisible());
}

// --- Wallet model over a stub wallet ---

class PollWallet : public LockWallet {
public:
    // Stands for a wallet lock held elsewhere: the query returns false and leaves both outputs
    // untouched.
    bool busy{false};
    int queries{0};
    interfaces::WalletBalances balances;
    uint256 block;

    bool tryBalanceSummary(interfaces::WalletBalances& out, uint256& hash) override {
        // Counted before the busy check, so a skipped tick shows up as a query that brought
        // nothing.
        ++queries;
        if (busy) return false;
        out = balances;
        hash = block;
        return true;
    }
};

TEST(WalletModelPoll, QueriesOnlyOnTipOrTransactionAndSkipsBusy) {
    TipStubNode node;
    ClientModel client(node, nullptr);
    auto owned = std::make_unique<PollWallet>();
    // Stays valid after the move below, which hands over the pointer and not the object; the model
    // must outlive its use.
    PollWallet& wallet = *owned;
    WalletModel model(std::move(owned), &client, nullptr);
    QSignalSpy changed(&model, &WalletModel::balanceChanged);

    // First tick: the tip differs from the zero start, all amounts zero.
    wallet.block = uint256S("01");
    model.pollBalanceChanged();
    EXPECT_EQ(wallet.queries, 1);
    // The query ran because of the tip, but the amounts equal the ones the model started with, and
    // equal amounts send no signal.
    EXPECT_EQ(changed.count(), 0);
    // Idle: no query at all.
    model.pollBalanceChanged();
    EXPECT_EQ(wallet.queries, 1);
    // A transaction while the lock is busy: skipped, re-read once free.
    wallet.balances.trusted = 5;
    model.updateTransaction();
    wallet.busy = true;
    model.pollBalanceChanged();
    model.pollBalanceChanged();
    // One query from the first tick plus two busy ones. A failed query does not use up the pending
    // transaction, so the model asks again on the next tick.
    EXPECT_EQ(wallet.queries, 3);
    EXPECT_EQ(changed.count(), 0);
    wallet.busy = false;
    model.pollBalanceChanged();
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<interfaces::WalletBalances>().trusted, 5);
    model.pollBalanceChanged();
    // The fourth query succeeded and cleared the mark, so the extra tick asks nothing.
    EXPECT_EQ(wallet.queries, 4);
    // Only the watch-only flag differs: no signal, cache unchanged.
    wallet.balances.has_watch_only = true;
    model.updateTransaction();
    model.pollBalanceChanged();
    EXPECT_EQ(changed.count(), 1);
    // A result whose amounts are equal is dropped whole, so the new flag does not reach the cache
    // either.
    EXPECT_FALSE(model.cachedBalances().has_watch_only);
    // A watch-only amount counts.
    wallet.balances.watch_immature = 7;
    model.updateTransaction();
    model.pollBalanceChanged();
    EXPECT_EQ(changed.count(), 2);
    // The timer polls every 250 ms; no client model stops it.
    wallet.balances.pending = 9;
    model.updateTransaction();
    model.startPollBalance();
    // wait runs the event loop, which the timer needs to fire, and returns at the signal or fails
    // after 2000 ms.
    EXPECT_TRUE(changed.wait(2000));
    EXPECT_EQ(changed.count(), 3);
    model.attachClientModel(nullptr);
    EXPECT_EQ(model.lastTipHash(), uint256());
    // Taken afresh because the timer may have ticked a varying number of times by now.
    const int queries = wallet.queries;
    model.updateTransaction();
    // Long enough for two 250 ms ticks. The transaction just marked would make a running timer
    // query, so an unchanged count shows that it has stopped.
    QTest::qWait(600);
    EXPECT_EQ(wallet.queries, queries);
}

TEST(WalletModelLock, StatesGuardAndLabels) {
    ModelFixture f;
    QSignalSpy status(f.model.get(), &WalletModel::encryptionStatusChanged);
    EXPECT_EQ(f.model->lockState(), WalletEncryptionState::Unencrypted);
    f.model->updateStatus();
    // The signal reports changes of state; an update that finds the same state sends nothing.
    EXPECT_EQ(status.count(), 0);
    // Asking to decrypt is refused; the call below, with true, encrypts and leaves the wallet
    // locked.
    EXPECT_FALSE(f.model->applyEncryption(false, "x"));
    EXPECT_TRUE(f.model->applyEncryption(true, "pw"));
    EXPECT_EQ(f.model->lockState(), WalletEncryptionState::Locked);
    f.model->updateStatus();
    EXPECT_EQ(status.count(), 1);

    // Locked, the unlock routine unlocks: guard valid, relocks once when it goes.
    bool answer_unlocks = true;
    int asked = 0;
    // Runs inside askUnlock as a direct call, so the wallet is already unlocked, or not, by the
    // time the guard is made. It captures locals by reference and is good for this test body
    // alone.
    QObject::connect(f.model.get(), &WalletModel::requireUnlock, [&] {
        ++asked;
        if (answer_unlocks) f.model->changeLockState(false, "pw");
    });
    {
        WalletModel::UnlockGuard guard = f.model->askUnlock();
        EXPECT_TRUE(guard.isValid());
        EXPECT_EQ(f.model->lockState(), WalletEncryptionState::Unlocked);
        // The duty to relock moves with the guard. Both objects end at the closing brace, and the
        // count of 1 below shows that the moved-from one does nothing.
        WalletModel::UnlockGuard moved(std::move(guard));
        EXPECT_TRUE(moved.isValid());
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(f.wallet->relocks, 1);
    EXPECT_EQ(f.model->lockState(), WalletEncryptionState::Locked);
    // Cancelled: invalid, nothing relocks.
    answer_unlocks = false;
    { EXPECT_FALSE(f.model->askUnlock().isValid()); }
    EXPECT_EQ(f.wallet->relocks, 1);
    // Already unlocked: no question, stays unlocked.
    f.model->changeLockState(false, "pw");
    { EXPECT_TRUE(f.model->askUnlock().isValid()); }
    // One question for the first guard and one for the cancelled one; the third call found the
    // wallet open and did not ask.
    EXPECT_EQ(asked, 2);
    // The guard relocks only what it had unlocked, so a wallet the user opened beforehand stays
    // open after it goes.
    EXPECT_EQ(f.model->lockState(), WalletEncryptionState::Unlocked);

    // The stub's own name, which this test has not set. The label follows the wallet's name at
    // each call, so emptying the name below changes it without any notification.
    EXPECT_EQ(f.model->walletDisplayLabel(), "w");
    f.wallet->display_name = "";
    EXPECT_EQ(f.model->walletDisplayLabel(), "[default wallet]");
    EXPECT_NE(f.model->addressTableHandle(), nullptr);
    EXPECT_NE(f.model->transactionTableHandle(), nullptr);
    EXPECT_NE(f.model->requestTableHandle(), nullptr);
}

}  // namespace
