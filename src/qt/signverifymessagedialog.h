// The dialog that signs a message with the key of one of the wallet's
// legacy key-hash addresses (unlocking the wallet for that one signature)
// and verifies a signature against an address and a message, which needs no
// wallet. Each outcome is the tab's status line, green on success and red
// on any failure.
//
// Ownership: the wallet model and the platform style are not owned and must
// outlive the dialog; without a wallet model signing and the address books
// do nothing, verifying still works.
// Thread safety: GUI thread only; the unlock lasts for the sign slot only.
// Errors: every failure is a red status text; nothing else changes but the
// invalid mark of the field at fault.
#ifndef TARNVALE_QT_SIGNVERIFYMESSAGEDIALOG_H
#define TARNVALE_QT_SIGNVERIFYMESSAGEDIALOG_H

#include <QDialog>
#include <memory>

class PlatformStyle;
class WalletModel;

namespace Ui {
class SignVerifyMessageDialog;
}

class SignVerifyMessageDialog : public QDialog {
    Q_OBJECT
public:
    SignVerifyMessageDialog(const PlatformStyle* platform_style, QWidget* parent);
    ~SignVerifyMessageDialog() override;

    void setModel(WalletModel* model);
    void setSignAddress(const QString& address);
    void setVerifyAddress(const QString& address);
    void showSignTab(bool show);
    void showVerifyTab(bool show);

    Ui::SignVerifyMessageDialog& form() { return *m_ui; }

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private Q_SLOTS:
    void on_addressBookButton_SM_clicked();
    void on_pasteButton_SM_clicked();
    void on_signMessageButton_SM_clicked();
    void on_copySignatureButton_SM_clicked();
    void on_clearButton_SM_clicked();
    void on_addressBookButton_VM_clicked();
    void on_verifyMessageButton_VM_clicked();
    void on_clearButton_VM_clicked();

private:
    std::unique_ptr<Ui::SignVerifyMessageDialog> m_ui;
    WalletModel* m_model{nullptr};
    const PlatformStyle* m_platform_style;
};

#endif  // TARNVALE_QT_SIGNVERIFYMESSAGEDIALOG_H
