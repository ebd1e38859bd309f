/*
 * Signs a message with a wallet key on one tab and checks a signature on the other; the widget
 * suffixes _SM and _VM tell the two apart. Signing runs from the address text to a key hash,
 * through the wallet unlock, to the wallet's signature, while verifying is a plain function of the
 * three texts and needs neither model nor unlock. Each tab reports in its own status label, red or
 * green. The event filter clears that label as soon as the user turns to one of the text fields
 * again, so a result does not linger beside changed input.
 */
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/addressbookpage.h>
#include <qt/guiutil.h>
#include <qt/platformstyle.h>
#include <qt/signverifymessagedialog.h>
#include <qt/walletmodel.h>
#include <script/standard.h>
#include <util/message.h>

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <string>
#include <variant>

#include "ui_signverifymessagedialog.h"

namespace {

const char* const RED = "QLabel { color: red; }";
const char* const GREEN = "QLabel { color: green; }";

}  // namespace

SignVerifyMessageDialog::SignVerifyMessageDialog(const PlatformStyle* platform_style,
                                                 QWidget* parent)
    : QDialog(parent),
      m_ui(std::make_unique<Ui::SignVerifyMessageDialog>()),
      m_platform_style(platform_style) {
    // setupUi() connects the on_..._clicked slots by widget name, which is why no connect() calls
    // follow.
    m_ui->setupUi(this);
    if (m_platform_style) {
        m_ui->addressBookButton_SM->setIcon(m_platform_style->tintedIcon(":/icons/address-book"));
        m_ui->pasteButton_SM->setIcon(m_platform_style->tintedIcon(":/icons/editpaste"));
        m_ui->copySignatureButton_SM->setIcon(m_platform_style->tintedIcon(":/icons/editcopy"));
        m_ui->signMessageButton_SM->setIcon(m_platform_style->tintedIcon(":/icons/edit"));
        m_ui->clearButton_SM->setIcon(m_platform_style->tintedIcon(":/icons/remove"));
        m_ui->addressBookButton_VM->setIcon(m_platform_style->tintedIcon(":/icons/address-book"));
        m_ui->verifyMessageButton_VM->setIcon(
            m_platform_style->tintedIcon(":/icons/transaction_0"));
        m_ui->clearButton_VM->setIcon(m_platform_style->tintedIcon(":/icons/remove"));
    }
    GUIUtil::setupAddressField(m_ui->addressIn_SM, this);
    GUIUtil::setupAddressField(m_ui->addressIn_VM, this);
    // The casts give the braced list one element type; without them the differing widget classes
    // would keep the loop from compiling. The six fields listed are the ones whose clicks and
    // focus reach eventFilter().
    for (QWidget* widget :
         {static_cast<QWidget*>(m_ui->addressIn_SM), static_cast<QWidget*>(m_ui->messageIn_SM),
          static_cast<QWidget*>(m_ui->signatureOut_SM), static_cast<QWidget*>(m_ui->addressIn_VM),
          static_cast<QWidget*>(m_ui->messageIn_VM), static_cast<QWidget*>(m_ui->signatureIn_VM)}) {
        widget->installEventFilter(this);
    }
    m_ui->signatureOut_SM->setFont(GUIUtil::monospaceFont());
    m_ui->signatureIn_VM->setFont(GUIUtil::monospaceFont());
    GUIUtil::addCtrlWCloseShortcut(this);
}

SignVerifyMessageDialog::~SignVerifyMessageDialog() = default;

// The model is borrowed and may be null: signing and both address choosers then do nothing, while
// verifying still works.
void SignVerifyMessageDialog::setModel(WalletModel* model) { m_model = model; }

// Also the end of the paste and chooser paths. The focus goes to the message, the next thing to
// enter.
void SignVerifyMessageDialog::setSignAddress(const QString& address) {
    m_ui->addressIn_SM->setText(address);
    m_ui->messageIn_SM->setFocus();
}

void SignVerifyMessageDialog::setVerifyAddress(const QString& address) {
    m_ui->addressIn_VM->setText(address);
    m_ui->messageIn_VM->setFocus();
}

// With show false only the tab changes, and a hidden dialog stays hidden. Index 0 is the signing
// tab and 1 the verifying tab; eventFilter() uses the same numbers, so a new tab order in the form
// must change both places.
void SignVerifyMessageDialog::showSignTab(bool show) {
    m_ui->tabWidget->setCurrentIndex(0);
    if (show) this->show();
}

void SignVerifyMessageDialog::showVerifyTab(bool show) {
    m_ui->tabWidget->setCurrentIndex(1);
    if (show) this->show();
}

void SignVerifyMessageDialog::on_addressBookButton_SM_clicked() {
    if (!m_model || !m_model->addressTableHandle()) return;
    // Only key hashes can sign: the picker filters the wallet's table and
    // leaves it as it is, so the other address books keep every entry.
    AddressBookPage page(m_platform_style, AddressBookMode::Pick, AddressBookTab::Receiving, this);
    page.showKeyHashAddressesOnly();
    page.attachModel(m_model->addressTableHandle());
    if (page.exec() == QDialog::Accepted) setSignAddress(page.chosenAddress());
}

void SignVerifyMessageDialog::on_pasteButton_SM_clicked() {
    setSignAddress(QGuiApplication::clipboard()->text());
}

// Checks the address fully before asking for the unlock, so the user is not asked for a passphrase
// when the address could not sign anyway. Every way out after the model check leaves a status
// text, and only success fills the signature field.
void SignVerifyMessageDialog::on_signMessageButton_SM_clicked() {
    if (!m_model) return;
    // No old signature stays visible after a failure.
    m_ui->signatureOut_SM->clear();

    const CTxDestination dest = AddressTextToDestination(m_ui->addressIn_SM->text().toStdString());
    if (!IsValidDestination(dest)) {
        m_ui->statusLabel_SM->setStyleSheet(RED);
        m_ui->statusLabel_SM->setText(tr("The entered address is invalid.") + " " +
                                      tr("Please check the address and try again."));
        return;
    }
    // A valid address of another kind, such as a script hash, holds a different alternative of the
    // variant and gives null here. The pointer refers into dest, which must therefore live until
    // the signing call is done.
    const PKHash* pkhash = std::get_if<PKHash>(&dest);
    if (!pkhash) {
        m_ui->addressIn_SM->setValid(false);
        m_ui->statusLabel_SM->setStyleSheet(RED);
        m_ui->statusLabel_SM->setText(tr("The entered address does not refer to a key.") + " " +
                                      tr("Please check the address and try again."));
        return;
    }

    // Locks the wallet again, when it was locked, as the slot ends.
    WalletModel::UnlockGuard unlock = m_model->askUnlock();
    // The guard is a named local that stays in scope past the signing call; a temporary would be
    // gone, and the wallet locked again, before the key is used.
    if (!unlock.isValid()) {
        m_ui->statusLabel_SM->setStyleSheet(RED);
        m_ui->statusLabel_SM->setText(tr("Wallet unlock was cancelled."));
        return;
    }

    // Nothing is trimmed: a trailing space or line break becomes part of what is signed. The
    // verifying tab reads its message the same way, so "pay 5" and "pay 5 " count as two different
    // messages.
    const std::string message = m_ui->messageIn_SM->document()->toPlainText().toStdString();
    std::string signature;
    const MessageSignResult result =
        m_model->walletInterface().signMessageText(message, *pkhash, signature);
    // Lists the results without a default, so a compiler that checks enum switches can point here
    // when a new one is added. The nobr tags keep the status on one line.
    switch (result) {
        case MessageSignResult::Ok:
            m_ui->statusLabel_SM->setStyleSheet(GREEN);
            m_ui->statusLabel_SM->setText(QString("<nobr>") + tr("Message signed.") + "</nobr>");
            m_ui->signatureOut_SM->setText(QString::fromStdString(signature));
            break;
        case MessageSignResult::PrivateKeyNotAvailable:
            m_ui->statusLabel_SM->setStyleSheet(RED);
            m_ui->statusLabel_SM->setText(
                QString("<nobr>") + tr("Private key for the entered address is not available.") +
                "</nobr>");
            break;
        case MessageSignResult::SigningFailed:
            m_ui->statusLabel_SM->setStyleSheet(RED);
            m_ui->statusLabel_SM->setText(QString("<nobr>") + tr("Message signing failed.") +
                                          "</nobr>");
            break;
    }
}

// The signature field is emptied at the start of each attempt, so what is copied belongs to the
// latest one and not to an earlier success.
void SignVerifyMessageDialog::on_copySignatureButton_SM_clicked() {
    GUIUtil::copyTextToClipboards(m_ui->signatureOut_SM->text());
}

void SignVerifyMessageDialog::on_clearButton_SM_clicked() {
    // resetAndClear() is used for the fields this class can mark invalid, here the address and on
    // the other tab also the signature; the rest only need clear().
    m_ui->addressIn_SM->resetAndClear();
    m_ui->messageIn_SM->clear();
    m_ui->signatureOut_SM->clear();
    m_ui->statusLabel_SM->clear();
    m_ui->addressIn_SM->setFocus();
}

void SignVerifyMessageDialog::on_addressBookButton_VM_clicked() {
    if (!m_model || !m_model->addressTableHandle()) return;
    // Offers the sending addresses, since a signature to be checked normally comes from someone
    // else. No key-hash filter is set here, so an address without a key can be picked and is then
    // reported by the check itself.
    AddressBookPage page(m_platform_style, AddressBookMode::Pick, AddressBookTab::Sending, this);
    page.attachModel(m_model->addressTableHandle());
    if (page.exec() == QDialog::Accepted) setVerifyAddress(page.chosenAddress());
}

void SignVerifyMessageDialog::on_verifyMessageButton_VM_clicked() {
    const std::string address = m_ui->addressIn_VM->text().toStdString();
    const std::string signature = m_ui->signatureIn_VM->text().toStdString();
    const std::string message = m_ui->messageIn_VM->document()->toPlainText().toStdString();
    const MessageVerifyResult result = VerifyMessageText(address, signature, message);
    // Success returns early, so the red style below is set once for all the failures.
    if (result == MessageVerifyResult::Ok) {
        m_ui->statusLabel_VM->setStyleSheet(GREEN);
        m_ui->statusLabel_VM->setText(QString("<nobr>") + tr("Message verified.") + "</nobr>");
        return;
    }
    m_ui->statusLabel_VM->setStyleSheet(RED);
    switch (result) {
        case MessageVerifyResult::InvalidAddress:
            m_ui->statusLabel_VM->setText(tr("The entered address is invalid.") + " " +
                                          tr("Please check the address and try again."));
            break;
        case MessageVerifyResult::AddressHasNoKey:
            m_ui->addressIn_VM->setValid(false);
            m_ui->statusLabel_VM->setText(tr("The entered address does not refer to a key.") + " " +
                                          tr("Please check the address and try again."));
            break;
        // A signature that cannot be decoded is marked in its own field, because the fault lies
        // there whatever the address and message are.
        case MessageVerifyResult::MalformedSignature:
            m_ui->signatureIn_VM->setValid(false);
            m_ui->statusLabel_VM->setText(tr("The signature could not be decoded.") + " " +
                                          tr("Please check the signature and try again."));
            break;
        case MessageVerifyResult::KeyNotRecovered:
            m_ui->signatureIn_VM->setValid(false);
            m_ui->statusLabel_VM->setText(tr("The signature did not match the message digest.") +
                                          " " + tr("Please check the signature and try again."));
            break;
        // No field is marked: the address, the message or the signature may be the one that is
        // wrong, and the result does not tell which.
        case MessageVerifyResult::NotSigned:
            m_ui->statusLabel_VM->setText(QString("<nobr>") + tr("Message verification failed.") +
                                          "</nobr>");
            break;
        // Not reached, as success has returned above; the case keeps the switch complete over the
        // enum.
        case MessageVerifyResult::Ok:
            break;
    }
}

void SignVerifyMessageDialog::on_clearButton_VM_clicked() {
    m_ui->addressIn_VM->resetAndClear();
    m_ui->signatureIn_VM->resetAndClear();
    m_ui->messageIn_VM->clear();
    m_ui->statusLabel_VM->clear();
    m_ui->addressIn_VM->setFocus();
}

// Sees the events of the six registered fields before they do. The label to clear follows from the
// open tab, not from the field. Other events, and those not consumed here, go on to the base class
// and then to the field.
bool SignVerifyMessageDialog::eventFilter(QObject* object, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusIn) {
        if (m_ui->tabWidget->currentIndex() == 0) {
            m_ui->statusLabel_SM->clear();
            // The whole signature is selected, ready to copy.
            if (object == m_ui->signatureOut_SM) {
                // Returning true keeps the event from the field, whose own handling of a mouse
                // press would drop the selection again. After a successful signing, one click on
                // the signature thus removes "Message signed." and leaves the whole text selected.
                m_ui->signatureOut_SM->selectAll();
                return true;
            }
        } else if (m_ui->tabWidget->currentIndex() == 1) {
            m_ui->statusLabel_VM->clear();
        }
    }
    return QDialog::eventFilter(object, event);
}
