// ReceiveRequestDialog: shows one payment request, its QR code with the
// address under it, the "tarnvale:" URI as a link, and the address, amount,
// label, message and wallet name, with buttons to copy the URI or the
// address and to save the QR image. Modeless; the receive page makes one per
// request shown, marked delete-on-close, attaches the wallet model first and
// calls showRequest once.
//
// GUI thread only. The wallet model is not owned and must outlive the dialog.
#ifndef TARNVALE_QT_RECEIVEREQUESTDIALOG_H
#define TARNVALE_QT_RECEIVEREQUESTDIALOG_H

#include <qt/sendcoinsrecipient.h>

#include <QDialog>

class WalletModel;

namespace Ui {
class ReceiveRequestDialog;
}

class ReceiveRequestDialog : public QDialog {
    Q_OBJECT

public:
    explicit ReceiveRequestDialog(QWidget* parent = nullptr);
    ~ReceiveRequestDialog() override;

    void attachWalletModel(WalletModel* model);
    void showRequest(const SendCoinsRecipient& recipient);

    Ui::ReceiveRequestDialog& form() { return *m_ui; }

private Q_SLOTS:
    void on_btnCopyURI_clicked();
    void on_btnCopyAddress_clicked();
    void updateDisplayUnit();

private:
    Ui::ReceiveRequestDialog* m_ui;
    WalletModel* m_model{nullptr};
    SendCoinsRecipient m_info;
};

#endif  // TARNVALE_QT_RECEIVEREQUESTDIALOG_H
