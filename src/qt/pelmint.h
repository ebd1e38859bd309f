// PelmintApplication: the GUI process's application object. It owns the
// long-lived GUI objects (platform style, options model, main window,
// payment server, wallet controller, shutdown window; the client model
// between a successful initialisation and the start of shutdown), runs the node's initialisation
// and shutdown on the core thread ("qt-init") through PelmintCore, and turns
// their results into GUI steps: the main window after a successful
// initialisation, the end of the first event loop after a failed one, the end
// of the second loop after shutdown, the end of the process on a runaway
// exception.
//
// The GUI main function creates it and drives it step by step, in the order
// of the public operations below. Only the application's own queued
// connections cross to the core thread; the core thread runs one slot at a
// time, so initialisation and shutdown never overlap.
#ifndef TARNVALE_QT_PELMINT_H
#define TARNVALE_QT_PELMINT_H

#include <interfaces/node.h>
#include <qt/pelmintgui.h>
#include <qt/splashscreen.h>

#include <QApplication>
#include <QObject>
#include <QPointer>
#include <memory>

class ChainStyle;
class ClientModel;
class OptionsModel;
class PaymentServer;
class PlatformStyle;
class SplashScreen;
class WalletController;
class QThread;
class QTimer;

// The main window the application builds.
using MainWindow = PelmintGUI;

// Runs the node's initialisation and shutdown on the core thread. Has no
// parent; deleted on its thread when the thread ends.
class PelmintCore : public QObject {
    Q_OBJECT
public:
    explicit PelmintCore(interfaces::Node& node);

public Q_SLOTS:
    void initialize();
    void shutdown();

Q_SIGNALS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    void runawayException(const QString& message);

private:
    void reportRunawayException(const std::exception* e);

    interfaces::Node& m_node;
};

class PelmintApplication : public QApplication {
    Q_OBJECT
public:
    // Qt sees a command line of its own ("tarnvale-qt"), never the real one.
    PelmintApplication();
    ~PelmintApplication() override;

    void choosePlatformStyle();
    void makePaymentServer();
    // "-printtoconsole" off unless set, then the node's logging set-up and
    // parameter interaction.
    void prepareNodeParameters(interfaces::Node& node);
    void makeOptionsModel(bool reset_settings);
    void showSplash(const ChainStyle* chain_style);
    void attachNode(interfaces::Node& node);
    void buildMainWindow(const ChainStyle* chain_style);
    bool runBaseInitialisation();
    void requestInitialize();
    void requestShutdown();

    // 0 after a successful initialisation, 1 after a failed one.
    int returnValue() const { return m_return_value; }
    WId mainWindowId() const;

    OptionsModel* optionsModel() const { return m_options_model; }
    PaymentServer* paymentServer() const { return m_payment_server; }
    // Null without wallet support or before a successful initialisation.
    WalletController* walletController() const { return m_wallet_controller; }
    MainWindow* mainWindow() const { return m_window; }
    const PlatformStyle* platformStyle() const { return m_platform_style.get(); }
    SplashScreen* splash() const { return m_splash; }

    // Whether wallet support is on ("-disablewallet" not set).
    static bool walletSupportEnabled();

public Q_SLOTS:
    void initializeResult(bool success, interfaces::BlockAndHeaderTipInfo tip_info);
    void shutdownResult();
    // Shows the fatal box and ends the process with 1. Never returns.
    [[noreturn]] void handleRunawayException(const QString& message);

Q_SIGNALS:
    void requestedInitialize();
    void requestedShutdown();
    void splashFinished();
    void windowShown(MainWindow* window);

private:
    void startCoreThread();

    QThread* m_core_thread{nullptr};
    OptionsModel* m_options_model{nullptr};
    ClientModel* m_client_model{nullptr};
    MainWindow* m_window{nullptr};
    QTimer* m_poll_shutdown_timer{nullptr};
    PaymentServer* m_payment_server{nullptr};
    WalletController* m_wallet_controller{nullptr};
    int m_return_value{0};
    std::unique_ptr<const PlatformStyle> m_platform_style;
    std::unique_ptr<QWidget> m_shutdown_window;
    QPointer<SplashScreen> m_splash;
    interfaces::Node* m_node{nullptr};
};

Q_DECLARE_METATYPE(interfaces::BlockAndHeaderTipInfo)

#endif  // TARNVALE_QT_PELMINT_H
