// The dialog that names a new wallet and chooses its options. It creates
// nothing itself: it keeps the choices consistent (encryption and disabled
// private keys exclude each other; a wallet without private keys is made
// blank) and the create activity reads them once it is accepted. GUI thread
// only.
#ifndef TARNVALE_QT_CREATEWALLETDIALOG_H
#define TARNVALE_QT_CREATEWALLETDIALOG_H

#include <QDialog>
#include <memory>

namespace Ui {
class CreateWalletDialog;
}

class CreateWalletDialog : public QDialog {
    Q_OBJECT
public:
    explicit CreateWalletDialog(QWidget* parent);
    ~CreateWalletDialog() override;

    QString walletNameText() const;
    bool encryptWalletChosen() const;
    bool disablePrivateKeysChosen() const;
    bool blankWalletChosen() const;
    // Always false: descriptor wallets cannot be chosen yet.
    bool descriptorWalletChosen() const;

    Ui::CreateWalletDialog& form() { return *m_ui; }

private:
    std::unique_ptr<Ui::CreateWalletDialog> m_ui;
};

#endif  // TARNVALE_QT_CREATEWALLETDIALOG_H
