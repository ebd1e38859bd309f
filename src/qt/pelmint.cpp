/*
 * Drives the GUI program from splash screen to exit. The application object stays on the GUI
 * thread, while a PelmintCore on its own thread runs the node's main initialisation and its
 * shutdown, and the two talk through signals. A start goes from requestInitialize() over the core
 * thread to initializeResult(), which builds the client model and shows the window; a stop goes
 * from requestShutdown() to shutdownResult(), which ends the event loop. Options model and splash
 * have to exist before attachNode() to receive the node there, and attachNode() has to precede
 * buildMainWindow().
 */
#include <consensus/amount.h>
#include <logging.h>
#include <qt/clientmodel.h>
#include <qt/openuridialog.h>
#include <qt/optionsmodel.h>
#include <qt/paymentserver.h>
#include <qt/pelmint.h>
#include <qt/platformstyle.h>
#include <qt/splashscreen.h>
#include <qt/syncstate.h>
#include <qt/utilitydialog.h>
#include <qt/walletcontroller.h>
#include <qt/walletmodel.h>
#include <shutdown_request.h>
#include <util/exception.h>
#include <util/system.h>

#include <QDebug>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <cassert>
#include <cstdlib>
#include <functional>

namespace {

// Qt keeps pointers to argc and argv for the application's whole life.
int g_qt_argc = 1;
char g_qt_program[] = "tarnvale-qt";
// Only the program name is passed, so Qt sees none of the real command-line arguments. The array
// ends with a null pointer, as argv must.
char* g_qt_argv[] = {g_qt_program, nullptr};

QString WarningsTextTranslated(interfaces::Node& node) {
    return QString::fromStdString(node.WarningsText().m_translated);
}

}  // namespace

PelmintCore::PelmintCore(interfaces::Node& node) : m_node(node) {}

// `e` is null for an exception not derived from std::exception. The dialog is left to the GUI
// thread, which gets the warnings text through the signal.
void PelmintCore::reportRunawayException(const std::exception* e) {
    ReportUncaughtException(e, "Runaway exception");
    Q_EMIT runawayException(WarningsTextTranslated(m_node));
}

void PelmintCore::initialize() {
    // An exception must not leave a slot run by the thread's event loop. When one is caught,
    // runawayException takes the place of initializeResult.
    try {
        RenameCurrentThread("qt-init");
        qDebug() << __func__ << ": Running initialization in thread";
        interfaces::BlockAndHeaderTipInfo tip_info;
        const bool ok = m_node.RunMainInitialisation(&tip_info);
        Q_EMIT initializeResult(ok, tip_info);
    } catch (const std::exception& e) {
        reportRunawayException(&e);
    } catch (...) {
        reportRunawayException(nullptr);
    }
}

void PelmintCore::shutdown() {
    try {
        qDebug() << __func__ << ": Running Shutdown in thread";
        m_node.InterruptAndShutDown();
        qDebug() << __func__ << ": Shutdown finished";
        Q_EMIT shutdownResult();
    } catch (const std::exception& e) {
        reportRunawayException(&e);
    } catch (...) {
        reportRunawayException(nullptr);
    }
}

PelmintApplication::PelmintApplication() : QApplication(g_qt_argc, g_qt_argv) {
    qRegisterMetaType<bool*>("bool*");
    qRegisterMetaType<SynchronizationState>();
    qRegisterMetaType<WalletModel*>("WalletModel*");
    qRegisterMetaType<CAmount>("CAmount");
    qRegisterMetaType<size_t>("size_t");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    qRegisterMetaType<QMessageBox::Icon>("QMessageBox::Icon");
    // initializeResult carries this type from the core thread to the GUI thread; a queued
    // connection can copy only registered types.
    qRegisterMetaType<interfaces::BlockAndHeaderTipInfo>("interfaces::BlockAndHeaderTipInfo");
    // The splash closes and the main window may stay hidden while the program goes on, so the last
    // closed window must not end the loop; initializeResult() and shutdownResult() call quit()
    // themselves.
    setQuitOnLastWindowClosed(false);
}

PelmintApplication::~PelmintApplication() {
    if (m_core_thread) {
        qDebug() << __func__ << ": Stopping thread";
        // quit() ends the thread's event loop and wait() blocks until a running slot has returned,
        // so the core no longer works when the window goes.
        m_core_thread->quit();
        m_core_thread->wait();
        qDebug() << __func__ << ": Stopped thread";
    }
    // Created without a parent, so it is deleted here, and before the platform style, to which it
    // was given a plain pointer.
    delete m_window;
    m_window = nullptr;
    m_platform_style.reset();
}

bool PelmintApplication::walletSupportEnabled() {
    return !gArgs.GetFlagArg("-disablewallet", false);
}

void PelmintApplication::choosePlatformStyle() {
    const QString name = QString::fromStdString(gArgs.GetStringArg("-uiplatform", "windows"));
    m_platform_style = PlatformStyle::forName(name);
    if (!m_platform_style) m_platform_style = PlatformStyle::forName(QStringLiteral("other"));
    assert(m_platform_style);
}

void PelmintApplication::makePaymentServer() { m_payment_server = new PaymentServer(this, true); }

void PelmintApplication::prepareNodeParameters(interfaces::Node& node) {
    gArgs.SetBoolDefaultIfUnset("-printtoconsole", false);
    node.SetUpLogging();
    node.ApplyParameterInteraction();
}

void PelmintApplication::makeOptionsModel(bool reset_settings) {
    m_options_model = new OptionsModel(this, reset_settings);
}

void PelmintApplication::showSplash(const ChainStyle* chain_style) {
    assert(!m_splash);
    m_splash = new SplashScreen(Qt::WindowFlags(), chain_style);
    m_splash->show();
    connect(this, &PelmintApplication::requestedInitialize, m_splash,
            &SplashScreen::handleLoadWallet);
    connect(this, &PelmintApplication::splashFinished, m_splash, &SplashScreen::finish);
    connect(this, &PelmintApplication::requestedShutdown, m_splash, &QWidget::close);
}

void PelmintApplication::attachNode(interfaces::Node& node) {
    assert(!m_node);
    m_node = &node;
    if (m_options_model) m_options_model->setNode(node);
    if (m_splash) m_splash->attachNode(node);
}

void PelmintApplication::buildMainWindow(const ChainStyle* chain_style) {
    assert(m_node);
    PelmintGUI::setDialogs({
        [](QWidget* parent, bool about) -> QDialog* {
            return new HelpMessageDialog(parent, about);
        },
        [](QWidget* parent, QString& uri) {
            OpenURIDialog dialog(parent);
            if (dialog.exec() != QDialog::Accepted) return false;
            uri = dialog.uriText();
            return true;
        },
    });
    m_window = new MainWindow(*m_node, m_platform_style.get(), chain_style, nullptr);
    // A child of the window, so it is destroyed with it. initializeResult() starts it and
    // requestShutdown() stops it.
    m_poll_shutdown_timer = new QTimer(m_window);
    connect(m_poll_shutdown_timer, &QTimer::timeout, m_window, &MainWindow::detectShutdown);
}

bool PelmintApplication::runBaseInitialisation() { return m_node->RunBaseInitialisation(); }

WId PelmintApplication::mainWindowId() const { return m_window ? m_window->winId() : 0; }

void PelmintApplication::startCoreThread() {
    // Both requests come here. A later call finds the thread in place, and a shutdown without an
    // earlier initialize still gets one.
    if (m_core_thread) return;
    assert(m_node);
    m_core_thread = new QThread(this);
    auto* executor = new PelmintCore(*m_node);
    // Objects with a parent cannot change threads, so the executor has none and is deleted when
    // the thread finishes. After the move its slots run on the core thread one at a time: a
    // shutdown requested during initialisation starts after that has returned.
    executor->moveToThread(m_core_thread);
    connect(executor, &PelmintCore::initializeResult, this, &PelmintApplication::initializeResult);
    connect(executor, &PelmintCore::shutdownResult, this, &PelmintApplication::shutdownResult);
    connect(executor, &PelmintCore::runawayException, this,
            &PelmintApplication::handleRunawayException);
    connect(this, &PelmintApplication::requestedInitialize, executor, &PelmintCore::initialize);
    connect(this, &PelmintApplication::requestedShutdown, executor, &PelmintCore::shutdown);
    connect(m_core_thread, &QThread::finished, executor, &QObject::deleteLater);
    m_core_thread->start();
}

void PelmintApplication::requestInitialize() {
    qDebug() << __func__ << ": Requesting initialize";
    startCoreThread();
    Q_EMIT requestedInitialize();
}

// Needs the main window and the node. The window lets go of the client model before that is
// deleted, and requestedShutdown comes last, so the core's shutdown slot begins after the GUI side
// is detached.
void PelmintApplication::requestShutdown() {
    m_shutdown_window.reset(ShutdownWindow::createAndShow(m_window));
    qDebug() << __func__ << ": Requesting shutdown";
    startCoreThread();
    m_window->hide();
    m_window->detachNodeMessageHandlers();
    m_node->RequestNodeShutdown();
    m_window->attachClientModel(nullptr, nullptr);
    m_poll_shutdown_timer->stop();
    // A wallet the node loads from now on must not reach a controller whose
    // client model is gone.
    if (m_wallet_controller) m_wallet_controller->dropWalletLoadedSubscription();
    delete m_client_model;
    m_client_model = nullptr;
    Q_EMIT requestedShutdown();
}

void PelmintApplication::initializeResult(bool success,
                                          interfaces::BlockAndHeaderTipInfo tip_info) {
    qDebug() << __func__ << ": Initialization result: " << success;
    if (!success) {
        // A shutdown the user asked for while the node started (q on the
        // splash, the session's end) is an orderly cancel, not a failure.
        m_return_value = IsShutdownPending() && !ShutdownWasForError() ? 0 : 1;
        Q_EMIT splashFinished();
        quit();
        return;
    }
    m_return_value = 0;
    qInfo() << "Platform customization:" << m_platform_style->name();
    m_client_model = new ClientModel(*m_node, m_options_model);
    m_window->attachClientModel(m_client_model, &tip_info);
    if (WalletModel::walletSupportEnabled()) {
        m_wallet_controller = new WalletController(*m_client_model, m_platform_style.get(), this);
        m_window->installWalletController(m_wallet_controller);
        if (m_payment_server) m_payment_server->attachOptionsModel(m_options_model);
    }

    // With -min the window stays unshown only if minimising to the tray is on and a tray icon
    // exists; otherwise it is shown minimised, so that the user can still reach it.
    if (!gArgs.GetFlagArg("-min", false)) {
        m_window->show();
    } else if (m_options_model->minimizeToTray() && m_window->hasTrayIcon()) {
        // Lives in the tray.
    } else {
        m_window->showMinimized();
    }
    Q_EMIT splashFinished();
    Q_EMIT windowShown(m_window);

    // uiReady() releases the URIs held back so far, so the signals have to be connected first; one
    // emitted without a receiver is lost. The 100 ms timer fires from the event loop, after this
    // method has returned.
    if (m_payment_server) {
        connect(m_payment_server, &PaymentServer::receivedPaymentRequest, m_window,
                &MainWindow::handlePaymentRequest);
        connect(m_window, &MainWindow::receivedURI, m_payment_server,
                &PaymentServer::handleURIOrFile);
        connect(m_payment_server, &PaymentServer::message, m_window,
                [this](const QString& title, const QString& message, unsigned int style) {
                    m_window->message(title, message, style);
                });
        QTimer::singleShot(100, m_payment_server, &PaymentServer::uiReady);
    }
    m_poll_shutdown_timer->start(200);
}

void PelmintApplication::shutdownResult() { quit(); }

void PelmintApplication::handleRunawayException(const QString& message) {
    // arg() applies to the translated sentence alone, so a "%1" inside `message` stays as it is.
    // Once the box is closed, ::exit ends the process without returning to the event loop.
    QMessageBox::critical(nullptr, QStringLiteral("Runaway exception"),
                          QCoreApplication::translate("PelmintGUI",
                                                      "A fatal error occurred. %1 can no longer "
                                                      "continue safely and will quit.")
                                  .arg(QStringLiteral("Tarnvale Core")) +
                              QStringLiteral("<br><br>") + message);
    ::exit(EXIT_FAILURE);
}
