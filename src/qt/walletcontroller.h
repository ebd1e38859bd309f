// WalletController: the wallet models of every wallet open in the GUI, kept
// in step with the wallets the node has loaded (also by RPC or at start-up),
// and the activities that create and open wallets on the controller's own
// thread ("qt-walletctrl") behind a busy dialog.
//
// Thread safety: registerWalletModel may be called from any thread (the
// node calls it on the thread that loaded a wallet); everything else on the
// GUI thread. The mutex guards the list only: it is never held while the
// controller's signals are emitted or a wallet is unloaded from the node,
// so a receiver may ask the controller again and a node thread loading a
// wallet never waits on a GUI receiver. Dropping the wallet-loaded
// subscription, and the destructor, wait for a registration already running
// on a node thread, so none lands afterwards.
#ifndef TARNVALE_QT_WALLETCONTROLLER_H
#define TARNVALE_QT_WALLETCONTROLLER_H

#include <interfaces/handler.h>
#include <interfaces/wallet.h>
#include <qt/askpassphrasedialog.h>
#include <qt/callbackguard.h>
#include <qt/createwalletdialog.h>
#include <qt/sendcoinsrecipient.h>
#include <sync.h>
#include <util/translation.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ClientModel;
class OptionsModel;
class PlatformStyle;
class QProgressDialog;
class QThread;
class QWidget;
class WalletModel;

namespace interfaces {
class Node;
}

class WalletController : public QObject {
    Q_OBJECT
public:
    WalletController(ClientModel& client_model, const PlatformStyle* platform_style,
                     QObject* parent);
    ~WalletController() override;

    std::vector<WalletModel*> openWalletModels() const REQUIRES(!m_mutex);
    // Every wallet of the wallet directory by name, with whether it is open.
    std::map<std::string, bool> walletDirListing() const REQUIRES(!m_mutex);
    // The model of that wallet: the listed one of the same name, or a new one.
    WalletModel* registerWalletModel(std::unique_ptr<interfaces::Wallet> wallet) REQUIRES(!m_mutex);
    void confirmAndCloseWallet(WalletModel* wallet_model, QWidget* parent = nullptr)
        REQUIRES(!m_mutex);
    void confirmAndCloseAll(QWidget* parent = nullptr) REQUIRES(!m_mutex);
    // Stops taking wallets the node loads; at shutdown, before the client
    // model the new models would use is deleted.
    void dropWalletLoadedSubscription();

    interfaces::Node& nodeInterface() const { return m_node; }
    QObject* activityWorker() const { return m_activity_worker; }

Q_SIGNALS:
    void walletAdded(WalletModel* wallet_model);
    void walletRemoved(WalletModel* wallet_model);
    void coinsSent(WalletModel* wallet_model, const SendCoinsRecipient& recipient,
                   const QByteArray& transaction);

private:
    void forgetWallet(WalletModel* wallet_model) REQUIRES(!m_mutex);

    QThread* m_activity_thread;
    QObject* m_activity_worker;
    ClientModel& m_client_model;
    interfaces::Node& m_node;
    const PlatformStyle* m_platform_style;
    OptionsModel* m_options_model;
    mutable Mutex m_mutex;
    std::vector<WalletModel*> m_wallets GUARDED_BY(m_mutex);
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
    CallbackGuard m_load_callbacks;
};

class WalletControllerActivity : public QObject {
    Q_OBJECT
public:
    WalletControllerActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~WalletControllerActivity() override;

    QProgressDialog* progressDialog() const { return m_progress_dialog; }

Q_SIGNALS:
    void finished();

protected:
    interfaces::Node& node() const { return m_wallet_controller->nodeInterface(); }
    QObject* worker() const { return m_wallet_controller->activityWorker(); }
    void openProgressDialog(const QString& label_text);
    void closeProgressDialog();
    // The wallet component's error, else its warnings, in a message box.
    void showMessages(const QString& failed_title, const QString& warning_title);
    // The registered model, while the controller still lists it (GUI
    // thread): a wallet removed before the outcome is reported has left a
    // deleted model behind. Null otherwise.
    WalletModel* registeredModel() const;

    WalletController* const m_wallet_controller;
    QWidget* const m_parent_widget;
    QProgressDialog* m_progress_dialog{nullptr};
    WalletModel* m_wallet_model{nullptr};
    bilingual_str m_error_message;
    std::vector<bilingual_str> m_warning_message;
};

class CreateWalletActivity : public WalletControllerActivity {
    Q_OBJECT
public:
    CreateWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);
    ~CreateWalletActivity() override;

    void beginCreate();
    CreateWalletDialog* createDialog() const { return m_create_wallet_dialog; }
    AskPassphraseDialog* passphraseDialog() const { return m_passphrase_dialog; }

Q_SIGNALS:
    void created(WalletModel* wallet_model);

private:
    void promptPassphrase();
    void runCreate();
    void reportOutcome();

    SecurePassphrase m_passphrase;
    QPointer<CreateWalletDialog> m_create_wallet_dialog;
    QPointer<AskPassphraseDialog> m_passphrase_dialog;
};

class OpenWalletActivity : public WalletControllerActivity {
    Q_OBJECT
public:
    OpenWalletActivity(WalletController* wallet_controller, QWidget* parent_widget);

    // `path`: the wallet's name, empty for the unnamed default wallet.
    void beginOpen(const std::string& path);

Q_SIGNALS:
    void opened(WalletModel* wallet_model);

private:
    void reportOutcome();
};

#endif  // TARNVALE_QT_WALLETCONTROLLER_H
