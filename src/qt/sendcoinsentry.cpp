/*
 * Moves a payment between the row's widgets and a SendCoinsRecipient, and judges whether the row
 * can be sent. pegInAddress and pegOutMode choose the mode: with the first empty and the second
 * false the pay-to text is the address, otherwise that text is only a notice and value() and
 * dustForMode() go by the two members. A change of the pay-to text runs through
 * on_payTo_textChanged(), which looks up a label, so code that sets both sets the address first.
 * The row does not remove itself or work out a balance; it emits a signal with its own pointer and
 * leaves the work to the receiver.
 */
#include <interfaces/node.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/addressbookpage.h>
#include <qt/addresstablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintamountfield.h>
#include <qt/platformstyle.h>
#include <qt/sendcoinsentry.h>
#include <qt/walletmodel.h>
#include <script/script.h>

#include <QApplication>
#include <QClipboard>
#include <QMessageBox>

#include "ui_sendcoinsentry.h"

SendCoinsEntry::SendCoinsEntry(const PlatformStyle* platform_style, QWidget* parent)
    : QStackedWidget(parent), ui(new Ui::SendCoinsEntry), platformStyle(platform_style) {
    // setupUi() also connects the slots named on_payTo_textChanged and the like by widget name, so
    // the connects below cover only the slots without such a name.
    ui->setupUi(this);
    if (platformStyle) {
        ui->addressBookButton->setIcon(platformStyle->tintedIcon(":/icons/address-book"));
        ui->pasteButton->setIcon(platformStyle->tintedIcon(":/icons/editpaste"));
        ui->deleteButton->setIcon(platformStyle->tintedIcon(":/icons/remove"));
        ui->deleteButton_is->setIcon(platformStyle->tintedIcon(":/icons/remove"));
        ui->deleteButton_s->setIcon(platformStyle->tintedIcon(":/icons/remove"));
    }
    setCurrentWidget(ui->SendCoins);
    if (platformStyle && platformStyle->extraSpacing()) ui->payToLayout->setSpacing(4);
    GUIUtil::setupAddressField(ui->payTo, this);
    ui->payTo_is->setFont(GUIUtil::monospaceFont());

    // Both of these are forwarded signal to signal, so a listener hears of a changed amount or fee
    // box without reaching into the form.
    connect(ui->payAmount, &PelmintAmountField::valueChanged, this,
            &SendCoinsEntry::payAmountChanged);
    connect(ui->checkboxSubtractFeeFromAmount, &QCheckBox::toggled, this,
            &SendCoinsEntry::subtractFeeFromAmountChanged);
    connect(ui->deleteButton, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->deleteButton_is, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->deleteButton_s, &QToolButton::clicked, this, &SendCoinsEntry::deleteClicked);
    connect(ui->useAvailableBalanceButton, &QPushButton::clicked, this,
            &SendCoinsEntry::useAvailableBalanceClicked);
}

// Frees only the form's table of pointers; the widgets themselves are children of this object and
// go with it.
SendCoinsEntry::~SendCoinsEntry() { delete ui; }

void SendCoinsEntry::setModel(WalletModel* new_model) {
    model = new_model;
    // The unique connection keeps a second call with the same model from running
    // updateDisplayUnit() twice per change. clear() comes last because it ends by applying the new
    // model's unit.
    if (model && model->optionsModelHandle()) {
        connect(model->optionsModelHandle(), &OptionsModel::displayUnitChanged, this,
                &SendCoinsEntry::updateDisplayUnit, Qt::UniqueConnection);
    }
    clear();
}

// Returns the row to the ordinary mode as well as emptying it. Read-only and validation are undone
// here because showModeText() may have changed them, and the fee box is both unticked and enabled
// again. The label is cleared after the address, so nothing the address change looked up stays
// behind.
void SendCoinsEntry::clear() {
    ui->payTo->resetAndClear();
    ui->payTo->setReadOnly(false);
    ui->payTo->setValidationEnabled(true);
    pegInAddress.clear();
    pegOutMode = false;
    ui->addAsLabel->clear();
    ui->payAmount->clear();
    ui->checkboxSubtractFeeFromAmount->setCheckState(Qt::Unchecked);
    ui->checkboxSubtractFeeFromAmount->setEnabled(true);
    ui->messageTextLabel->clear();
    ui->messageTextLabel->hide();
    ui->messageLabel->hide();
    ui->payTo_is->clear();
    ui->memoTextLabel_is->clear();
    ui->payAmount_is->clear();
    ui->payTo_s->clear();
    ui->memoTextLabel_s->clear();
    ui->payAmount_s->clear();
    updateDisplayUnit();
}

void SendCoinsEntry::updateDisplayUnit() {
    if (!model || !model->optionsModelHandle()) return;
    const int unit = model->optionsModelHandle()->displayUnit();
    ui->payAmount->setDisplayUnit(unit);
    ui->payAmount_is->setDisplayUnit(unit);
    ui->payAmount_s->setDisplayUnit(unit);
}

// Does nothing in either peg mode, so a caller cannot rely on the box being ticked afterwards.
void SendCoinsEntry::checkSubtractFeeFromAmount() {
    if (!pegInAddress.empty() || pegOutMode) return;
    ui->checkboxSubtractFeeFromAmount->setChecked(true);
}

void SendCoinsEntry::deleteClicked() { Q_EMIT removeEntry(this); }

void SendCoinsEntry::useAvailableBalanceClicked() { Q_EMIT useAvailableBalance(this); }

void SendCoinsEntry::on_payTo_textChanged(const QString& address) {
    fillLabelFromAddressBook(address);
}

// Returns false and leaves the label as it is when the address has none in the book. A label the
// user typed therefore survives an edit of the address until a labelled address appears.
bool SendCoinsEntry::fillLabelFromAddressBook(const QString& address) {
    if (!model || !model->addressTableHandle()) return false;
    const QString label = model->addressTableHandle()->labelOf(address);
    if (label.isEmpty()) return false;
    ui->addAsLabel->setText(label);
    return true;
}

void SendCoinsEntry::on_addressBookButton_clicked() {
    if (!model) return;
    AddressBookPage picker(platformStyle, AddressBookMode::Pick, AddressBookTab::Sending, this);
    picker.attachModel(model->addressTableHandle());
    // Cancelling the chooser leaves address, label and focus untouched.
    if (picker.exec() != QDialog::Accepted) return;
    // The address field's change handler brings the book's label along.
    setAddress(picker.chosenAddress());
}

void SendCoinsEntry::on_pasteButton_clicked() {
    ui->payTo->setText(QApplication::clipboard()->text());
}

// Moves the focus on to the amount, the next thing to fill in. showModeText() comes through here
// too, so switching a peg mode also moves the focus.
void SendCoinsEntry::setAddress(const QString& address) {
    ui->payTo->setText(address);
    ui->payAmount->setFocus(Qt::OtherFocusReason);
}

void SendCoinsEntry::setAmount(const CAmount& amount) { ui->payAmount->setValue(amount); }

void SendCoinsEntry::setFocus() { ui->payTo->setFocus(Qt::OtherFocusReason); }

// Amount and label do not count: a row with 5 typed as its amount but no address is still clear. A
// row in a peg mode is not, since its notice fills the pay-to field.
bool SendCoinsEntry::isClear() {
    return ui->payTo->text().isEmpty() && ui->payTo_is->text().isEmpty() &&
           ui->payTo_s->text().isEmpty();
}

QWidget* SendCoinsEntry::chainTabOrder(QWidget* prev) {
    QWidget::setTabOrder(prev, ui->payTo);
    QWidget::setTabOrder(ui->payTo, ui->addAsLabel);
    // The amount field chains its own inner widgets and returns the last of them, from which the
    // order goes on. In the same way the returned delete button serves as prev for the next row.
    QWidget* last = ui->payAmount->chainTabOrder(ui->addAsLabel);
    QWidget::setTabOrder(last, ui->checkboxSubtractFeeFromAmount);
    QWidget::setTabOrder(ui->checkboxSubtractFeeFromAmount, ui->addressBookButton);
    QWidget::setTabOrder(ui->addressBookButton, ui->pasteButton);
    QWidget::setTabOrder(ui->pasteButton, ui->deleteButton);
    return ui->deleteButton;
}

// Overwrites the stored recipient instead of building a new one, so what the form does not show,
// such as paymentRequest and merchant, is carried over from the last setValue().
SendCoinsRecipient SendCoinsEntry::value() {
    if (!pegInAddress.empty()) {
        // Taken from the member, because the field shows the same address behind the "Peg-In: "
        // prefix.
        recipient.address = QString::fromStdString(pegInAddress);
        recipient.kind = static_cast<int>(RecipientKind::PegIn);
    } else if (pegOutMode) {
        // The notice in the field must not travel as an address; the destination is reserved
        // later, outside this class.
        recipient.address.clear();
        recipient.kind = static_cast<int>(RecipientKind::PegOut);
    } else {
        recipient.address = ui->payTo->text();
        recipient.kind = static_cast<int>(RecipientKind::Plain);
    }
    recipient.label = ui->addAsLabel->text();
    recipient.amount = ui->payAmount->value();
    recipient.message = ui->messageTextLabel->text();
    recipient.subtractFee = ui->checkboxSubtractFeeFromAmount->checkState() == Qt::Checked;
    // Each call hands out a recipient without a reservation, so one made for an earlier attempt
    // cannot be reused by way of this row.
    recipient.reservedDestination.reset();
    return recipient;
}

// The order matters: setting the address may fill in the book's label, and the payment's own label
// then replaces it. With a book label "Shop" and a payment label "Invoice 7" the row ends with
// "Invoice 7"; with an empty payment label "Shop" stays.
void SendCoinsEntry::setValue(const SendCoinsRecipient& value) {
    recipient = value;
    ui->messageTextLabel->setText(value.message);
    ui->messageTextLabel->setVisible(!value.message.isEmpty());
    ui->messageLabel->setVisible(!value.message.isEmpty());
    ui->addAsLabel->clear();
    ui->payTo->setText(value.address);
    if (!value.label.isEmpty()) ui->addAsLabel->setText(value.label);
    ui->payAmount->setValue(value.amount);
}

void SendCoinsEntry::showModeText(const QString& text) {
    // A peg mode shows a fixed text that is no address; leaving it gives
    // back an empty, checked field.
    const bool fixed = !text.isEmpty();
    setAddress(text);
    ui->payTo->setReadOnly(fixed);
    ui->payTo->setValidationEnabled(!fixed);
    // Scrolls a long notice back to its start, so that the prefix shows and not the tail of the
    // address.
    if (fixed) ui->payTo->setCursorPosition(0);
}

// Replaces peg-out mode if that was on. An empty address gives the ordinary mode and empties the
// pay-to field, even when the row was in no peg mode before.
void SendCoinsEntry::showPegInState(const std::string& address) {
    pegInAddress = address;
    pegOutMode = false;
    showModeText(address.empty() ? QString() : QString::fromStdString("Peg-In: " + address));
}

// Ends peg-in mode whatever the argument is, so the two modes are never on together.
void SendCoinsEntry::showPegOutState(bool on) {
    pegInAddress.clear();
    pegOutMode = on;
    showModeText(on ? QString("Peg-Out Address") : QString());
}

bool SendCoinsEntry::dustForMode(interfaces::Node& node, CAmount amount) const {
    // The peg texts are no addresses: judge the output the send will make.
    if (!pegInAddress.empty() || pegOutMode) {
        // The zero bytes only stand in for the real program, which is not needed here; the script
        // has the version and program length of the output to come.
        CScript script;
        if (!pegInAddress.empty()) {
            // The canonical peg-in output: a version 9 program of 32 bytes.
            script << OP_9;
            script.PushBytes(std::vector<unsigned char>(32, 0));
        } else {
            // A peg-out pays a reserved bech32 key address of the wallet.
            script << OP_0;
            script.PushBytes(std::vector<unsigned char>(20, 0));
        }
        return OutputIsDust(CTxOut(amount, script), node.DustRelayFeeRate());
    }
    return GUIUtil::amountIsDustFor(node, ui->payTo->text(), amount);
}

// Goes on to the amount after a bad address so that both fields are marked in one pass: a mistyped
// address with an amount of 0 marks the two together. The dust test waits until both are good,
// since in the ordinary mode it judges the amount for the typed address.
bool SendCoinsEntry::checkRecipient(interfaces::Node& node) {
    if (!model) return false;
    bool address_ok = true;
    if (pegInAddress.empty() && !pegOutMode && !model->isAddressValid(ui->payTo->text())) {
        ui->payTo->setValid(false);
        address_ok = false;
    }
    if (!ui->payAmount->validate()) return false;
    if (ui->payAmount->value() <= 0) {
        ui->payAmount->setValid(false);
        return false;
    }
    if (!address_ok) return false;
    if (dustForMode(node, ui->payAmount->value())) {
        ui->payAmount->setValid(false);
        return false;
    }
    // Comes last because it opens a modal box; the earlier failures only mark a field.
    if (GUIUtil::isPrematureStealthAddress(node, ui->payTo->text())) {
        ui->payTo->setValid(false);
        QMessageBox box;
        box.setInformativeText(
            tr("You cannot send to an MWEB address until after the feature has been activated."));
        box.setStandardButtons(QMessageBox::Ok);
        box.setDefaultButton(QMessageBox::Ok);
        box.exec();
        return false;
    }
    return true;
}
