/*
 * Collects passphrases in up to three fields and hands them to the wallet model, or to the
 * caller's output string, according to the mode. passEdit1 takes the current passphrase, passEdit2
 * and passEdit3 the new one and its repetition; the constructor hides those a mode does not use.
 * textChanged() keeps OK disabled until the fields the mode needs are filled. accept() copies the
 * fields, wipes them and only then acts, so an attempt that leaves the dialog open starts again
 * from blank fields. Key presses are watched on the side to drive the Caps Lock warning.
 */
#include <lockedpool.h>
#include <qt/askpassphrasedialog.h>
#include <qt/guiutil.h>
#include <qt/walletmodel.h>

#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <stdexcept>

#include "ui_askpassphrasedialog.h"

namespace {

// The edit's text as UTF-8 in locked memory, cut at the first NUL.
void ReadPassphrase(const QLineEdit* edit, SecurePassphrase& out) {
    // toUtf8() makes a copy in ordinary memory, so that copy is wiped over its whole size,
    // including bytes after a NUL that assign() did not take.
    QByteArray utf8 = edit->text().toUtf8();
    out.assign(utf8.constData());
    CleanseMemory(utf8.data(), static_cast<size_t>(utf8.size()));
}

}  // namespace

// The output string stays the caller's and must live as long as the dialog can be accepted. The
// model is null until attachWalletModel() is called.
AskPassphraseDialog::AskPassphraseDialog(Mode mode, QWidget* parent,
                                         SecurePassphrase* passphrase_out)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::AskPassphraseDialog>()),
      m_mode(mode),
      m_passphrase_out(passphrase_out) {
    m_ui->setupUi(this);
    for (QLineEdit* edit : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        edit->setMinimumSize(edit->sizeHint());
        // The limit counts UTF-16 units, not bytes; text outside ASCII takes more bytes once it is
        // converted to UTF-8.
        edit->setMaxLength(MAX_PASSPHRASE_SIZE);
        // The filter lets the dialog see a key press before the edit consumes it; event() alone
        // would get only the presses the edit passes on.
        edit->installEventFilter(this);
    }
    switch (m_mode) {
        case Encrypt:
            m_ui->warningLabel->setText(tr(
                "Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or "
                "more random characters</b>, or <b>eight or more words</b>."));
            m_ui->passLabel1->hide();
            m_ui->passEdit1->hide();
            setWindowTitle(tr("Encrypt wallet"));
            break;
        case Unlock:
            m_ui->warningLabel->setText(
                tr("This operation needs your wallet passphrase to unlock the wallet."));
            // The hidden edits stay empty, so accept() can read all three in every mode and simply
            // gets empty strings for these two.
            m_ui->passLabel2->hide();
            m_ui->passEdit2->hide();
            m_ui->passLabel3->hide();
            m_ui->passEdit3->hide();
            setWindowTitle(tr("Unlock wallet"));
            break;
        case ChangePassphrase:
            setWindowTitle(tr("Change passphrase"));
            m_ui->warningLabel->setText(
                tr("Enter the old passphrase and new passphrase for the wallet."));
            break;
        case Decrypt:
            m_ui->warningLabel->setText(
                tr("This operation needs your wallet passphrase to decrypt the wallet."));
            m_ui->passLabel2->hide();
            m_ui->passEdit2->hide();
            m_ui->passLabel3->hide();
            m_ui->passEdit3->hide();
            setWindowTitle(tr("Decrypt wallet"));
            break;
    }
    // Called once by hand because nothing has been typed yet: with empty fields it leaves OK
    // disabled from the start.
    textChanged();
    connect(m_ui->toggleShowPasswordButton, &QCheckBox::toggled, this,
            &AskPassphraseDialog::toggleShowPassword);
    for (QLineEdit* edit : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        connect(edit, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    }
    GUIUtil::addCtrlWCloseShortcut(this);
}

// Covers a dialog that is cancelled or closed with text still in it. The members go after this
// body, so m_ui is still there to be wiped.
AskPassphraseDialog::~AskPassphraseDialog() { secureClearPassFields(); }

void AskPassphraseDialog::accept() {
    // Encrypt can do without a model when it has an output string. The other modes use m_model
    // below without testing it again, so they must stop here.
    if (!m_model && m_mode != Encrypt) return;
    // A NUL would cut the new passphrase short without a word; only new
    // passphrases are checked, so wallets encrypted that way still unlock.
    const bool new_has_nul =
        (m_mode == Encrypt || m_mode == ChangePassphrase) &&
        (m_ui->passEdit2->text().contains(QChar(0)) || m_ui->passEdit3->text().contains(QChar(0)));
    SecurePassphrase old_pass;
    SecurePassphrase new_pass1;
    SecurePassphrase new_pass2;
    old_pass.reserve(MAX_PASSPHRASE_SIZE);
    new_pass1.reserve(MAX_PASSPHRASE_SIZE);
    new_pass2.reserve(MAX_PASSPHRASE_SIZE);
    ReadPassphrase(m_ui->passEdit1, old_pass);
    ReadPassphrase(m_ui->passEdit2, new_pass1);
    ReadPassphrase(m_ui->passEdit3, new_pass2);
    // Wiped before any message box opens, as a box can stay on screen for long. The NUL test above
    // reads the edits and therefore has to come before this. Clearing them also fires
    // textChanged(), which disables OK until the user types again.
    secureClearPassFields();

    if (new_has_nul) {
        QMessageBox::critical(this, tr("Wallet encryption failed"),
                              tr("The new passphrase contains a null character, which a "
                                 "passphrase cannot hold. Please choose another passphrase."));
        return;
    }

    switch (m_mode) {
        case Encrypt: {
            // OK is already disabled for empty fields, but accept() is public and can be called
            // without the button. The dialog stays open.
            if (new_pass1.empty() || new_pass2.empty()) break;
            const QMessageBox::StandardButton answer = QMessageBox::question(
                this, tr("Confirm wallet encryption"),
                tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE "
                   "ALL OF YOUR TARNVALES</b>!") +
                    "<br><br>" + tr("Are you sure you wish to encrypt your wallet?"),
                QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
            // Cancel is the default button, so a hasty Enter ends here. It closes the whole dialog
            // as rejected, unlike a mismatch, which leaves it open for another try.
            if (answer != QMessageBox::Yes) {
                reject();
                break;
            }
            if (new_pass1 != new_pass2) {
                QMessageBox::critical(this, tr("Wallet encryption failed"),
                                      tr("The supplied passphrases do not match."));
                break;
            }
            const QString reminder =
                tr("Remember that encrypting your wallet cannot fully protect your tarnvales from "
                   "being stolen by malware infecting your computer.");
            // An output string takes precedence over a model: the passphrase is only handed over
            // here, and the caller does the encrypting.
            if (m_passphrase_out) {
                m_passphrase_out->assign(new_pass1);
                QMessageBox::warning(
                    this, tr("Wallet to be encrypted"),
                    "<qt>" + tr("Your wallet is about to be encrypted. ") + reminder + "</qt>");
            } else if (m_model && m_model->applyEncryption(true, new_pass1)) {
                QMessageBox::warning(
                    this, tr("Wallet encrypted"),
                    "<qt>" + tr("Your wallet is now encrypted. ") + reminder + "<br><br><b>" +
                        tr("IMPORTANT: Any previous backups you have made of your wallet file "
                           "should "
                           "be replaced with the newly generated, encrypted wallet file. For "
                           "security "
                           "reasons, previous backups of the unencrypted wallet file will become "
                           "useless as soon as you start using the new, encrypted wallet.") +
                        "</b></qt>");
            } else {
                // Reached when the wallet refuses, and also when there is neither an output string
                // nor a model.
                QMessageBox::critical(this, tr("Wallet encryption failed"),
                                      tr("Wallet encryption failed due to an internal error. Your "
                                         "wallet was not encrypted."));
            }
            // Shared by the three outcomes above, the failure included, so the dialog's result
            // does not tell whether the wallet was encrypted.
            QDialog::accept();
            break;
        }
        case Unlock:
            // There are two ways to fail: false is reported as a wrong passphrase, while a
            // runtime_error carries its own text, which is shown as it is. Both leave the dialog
            // open.
            try {
                if (m_model->changeLockState(false, old_pass)) {
                    QDialog::accept();
                } else {
                    QMessageBox::critical(
                        this, tr("Wallet unlock failed"),
                        tr("The passphrase entered for the wallet decryption was incorrect."));
                }
            } catch (const std::runtime_error& e) {
                QMessageBox::critical(this, tr("Wallet unlock failed"),
                                      QString::fromUtf8(e.what()));
            }
            break;
        case Decrypt:
            if (m_model->applyEncryption(false, old_pass)) {
                QDialog::accept();
            } else {
                QMessageBox::critical(
                    this, tr("Wallet decryption failed"),
                    tr("The passphrase entered for the wallet decryption was incorrect."));
            }
            break;
        case ChangePassphrase:
            // The two new entries are compared before the wallet is called, so a typing slip
            // changes nothing there.
            if (new_pass1 == new_pass2) {
                if (m_model->renewPassphrase(old_pass, new_pass1)) {
                    QMessageBox::information(this, tr("Wallet encrypted"),
                                             tr("Wallet passphrase was successfully changed."));
                    QDialog::accept();
                } else {
                    QMessageBox::critical(
                        this, tr("Wallet encryption failed"),
                        tr("The passphrase entered for the wallet decryption was incorrect."));
                }
            } else {
                QMessageBox::critical(this, tr("Wallet encryption failed"),
                                      tr("The supplied passphrases do not match."));
            }
            break;
    }
}

// Looks only at whether the needed fields are filled. In Encrypt mode "abc" and an empty
// repetition keep OK disabled, while "abc" and "abd" enable it; accept() finds the difference.
void AskPassphraseDialog::textChanged() {
    bool acceptable = false;
    switch (m_mode) {
        case Encrypt:
            acceptable = !m_ui->passEdit2->text().isEmpty() && !m_ui->passEdit3->text().isEmpty();
            break;
        case Unlock:
        case Decrypt:
            acceptable = !m_ui->passEdit1->text().isEmpty();
            break;
        case ChangePassphrase:
            acceptable = !m_ui->passEdit1->text().isEmpty() && !m_ui->passEdit2->text().isEmpty() &&
                         !m_ui->passEdit3->text().isEmpty();
            break;
    }
    m_ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

void AskPassphraseDialog::secureClearPassFields() {
    // Overwrite first so the passphrase does not linger in the edit's buffer.
    for (QLineEdit* edit : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        // Same length as the old text: 12 characters become 12 spaces before the edit is emptied.
        edit->setText(QString(" ").repeated(edit->text().size()));
        edit->clear();
    }
}

void AskPassphraseDialog::toggleShowPassword(bool show) {
    m_ui->toggleShowPasswordButton->setDown(show);
    // One switch for all three edits, so the new passphrase and its repetition are shown or masked
    // together.
    const QLineEdit::EchoMode mode = show ? QLineEdit::Normal : QLineEdit::Password;
    for (QLineEdit* edit : {m_ui->passEdit1, m_ui->passEdit2, m_ui->passEdit3}) {
        edit->setEchoMode(mode);
    }
}

void AskPassphraseDialog::showCapsState() {
    m_ui->capsLabel->setText(m_caps_lock ? tr("Warning: The Caps Lock key is on!") : QString());
}

// Gets the key presses the focused edit did not take. The Caps Lock key yields no letter to judge
// by, so the flag is just flipped from its last value; the next ASCII letter typed into an edit
// sets it from evidence.
bool AskPassphraseDialog::event(QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_CapsLock) m_caps_lock = !m_caps_lock;
        showCapsState();
    }
    return QDialog::event(event);
}

bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const QString text = key->text();
        if (!text.isEmpty()) {
            const QChar c = text[0];
            const bool shift = key->modifiers() & Qt::ShiftModifier;
            const bool lower = c >= 'a' && c <= 'z';
            const bool upper = c >= 'A' && c <= 'Z';
            // Caps Lock inverts what Shift does to a letter: "A" without Shift or "a" with Shift
            // means it is on, "A" with Shift means it is off.
            if ((shift && lower) || (!shift && upper)) {
                m_caps_lock = true;
                showCapsState();
            } else if (lower || upper || (c.unicode() >= 128 && c.isLetter())) {
                // Letters outside ASCII also end here, without a test of their case. Digits and
                // ASCII punctuation reach neither branch and keep the last state.
                m_caps_lock = false;
                showCapsState();
            }
        }
    }
    // The base class's answer lets the key travel on to the edit; returning true here would
    // swallow the typing.
    return QDialog::eventFilter(object, event);
}
