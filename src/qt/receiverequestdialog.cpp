#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/paymenturi.h>
#include <qt/pelmintunits.h>
#include <qt/qrimagewidget.h>
#include <qt/receiverequestdialog.h>
#include <qt/walletmodel.h>

#include "ui_receiverequestdialog.h"

ReceiveRequestDialog::ReceiveRequestDialog(QWidget* parent)
    : QDialog(parent), m_ui(new Ui::ReceiveRequestDialog) {
    m_ui->setupUi(this);
    GUIUtil::addCtrlWCloseShortcut(this);
}

ReceiveRequestDialog::~ReceiveRequestDialog() { delete m_ui; }

void ReceiveRequestDialog::attachWalletModel(WalletModel* model) {
    m_model = model;
    if (model && model->optionsModelHandle()) {
        connect(model->optionsModelHandle(), &OptionsModel::displayUnitChanged, this,
                &ReceiveRequestDialog::updateDisplayUnit);
    }
    update();
}

void ReceiveRequestDialog::showRequest(const SendCoinsRecipient& recipient) {
    m_info = recipient;
    setWindowTitle(
        tr("Request payment to %1").arg(m_info.label.isEmpty() ? m_info.address : m_info.label));
    const QString uri = GUIUtil::paymentUriText(m_info);
    if (m_ui->qr_code->showQrForUri(uri, m_info.address)) {
        connect(m_ui->btnSaveAs, &QPushButton::clicked, m_ui->qr_code, &QRImageWidget::saveImage);
    } else {
        m_ui->btnSaveAs->setEnabled(false);
    }
    m_ui->uri_content->setText("<a href=\"" + uri + "\">" + GUIUtil::escapeHtml(uri) + "</a>");
    m_ui->address_content->setText(m_info.address);
    if (!m_info.amount) {
        m_ui->amount_tag->hide();
        m_ui->amount_content->hide();
    }
    updateDisplayUnit();
    const auto show_or_hide = [](QWidget* tag, QLabel* content, const QString& text) {
        if (text.isEmpty()) {
            tag->hide();
            content->hide();
        } else {
            content->setText(text);
        }
    };
    show_or_hide(m_ui->label_tag, m_ui->label_content, m_info.label);
    show_or_hide(m_ui->message_tag, m_ui->message_content, m_info.message);
    show_or_hide(m_ui->wallet_tag, m_ui->wallet_content,
                 m_model ? m_model->walletNameText() : QString());
}

void ReceiveRequestDialog::updateDisplayUnit() {
    if (!m_model || !m_model->optionsModelHandle()) return;
    m_ui->amount_content->setText(
        PelmintUnits::amountTextWithUnit(m_model->optionsModelHandle()->displayUnit(),
                                         m_info.amount, false, DigitGrouping::Standard));
}

void ReceiveRequestDialog::on_btnCopyURI_clicked() {
    GUIUtil::copyTextToClipboards(GUIUtil::paymentUriText(m_info));
}

void ReceiveRequestDialog::on_btnCopyAddress_clicked() {
    GUIUtil::copyTextToClipboards(m_info.address);
}
