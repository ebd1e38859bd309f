// The one dialog that asks for wallet passphrases: to encrypt a wallet, to
// unlock it for an operation, to change its passphrase, to decrypt it, and
// (without a wallet model, Encrypt mode with an output) to choose the
// passphrase of a wallet about to be created. Passphrases are read into
// locked memory and the fields wiped at once. A new passphrase holding a
// NUL is refused: it would be cut short silently. Unlocking still cuts at
// the first NUL, so wallets encrypted that way keep opening. GUI thread only.
#ifndef TARNVALE_QT_ASKPASSPHRASEDIALOG_H
#define TARNVALE_QT_ASKPASSPHRASEDIALOG_H

#include <interfaces/wallet.h>

#include <QDialog>
#include <memory>

class WalletModel;

namespace Ui {
class AskPassphraseDialog;
}

class AskPassphraseDialog : public QDialog {
    Q_OBJECT
public:
    enum Mode { Encrypt = 0, Unlock = 1, ChangePassphrase = 2, Decrypt = 3 };

    // The longest passphrase an edit takes.
    static constexpr int MAX_PASSPHRASE_SIZE = 1024;

    explicit AskPassphraseDialog(Mode mode, QWidget* parent,
                                 SecurePassphrase* passphrase_out = nullptr);
    ~AskPassphraseDialog() override;

    void attachWalletModel(WalletModel* model) { m_model = model; }
    Ui::AskPassphraseDialog& form() { return *m_ui; }

    void accept() override;

private Q_SLOTS:
    void textChanged();
    void secureClearPassFields();
    void toggleShowPassword(bool show);

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void showCapsState();

    std::unique_ptr<Ui::AskPassphraseDialog> m_ui;
    Mode m_mode;
    WalletModel* m_model{nullptr};
    bool m_caps_lock{false};
    SecurePassphrase* m_passphrase_out;
};

#endif  // TARNVALE_QT_ASKPASSPHRASEDIALOG_H
