// SplashScreen: the window shown while the node initialises on the core
// thread: a picture drawn once (background, the network's icon, title,
// version, copyright and the network's title text) and, at its bottom, the
// latest init message or progress of the node or of a wallet being loaded.
// Pressing q, closing the window or Ctrl+W asks the node to shut down; the
// window itself only goes through finish() or with the application.
//
// Threads: node and wallet notifications arrive on their threads and are
// turned into queued calls, so the message, the wallet list and the painting
// are only touched on the GUI thread; the destructor waits for one still
// being queued, and later ones reach nothing.
#ifndef TARNVALE_QT_SPLASHSCREEN_H
#define TARNVALE_QT_SPLASHSCREEN_H

#include <qt/callbackguard.h>

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <list>
#include <memory>

class ChainStyle;

namespace interfaces {
class Handler;
class Node;
class Wallet;
}  // namespace interfaces

class SplashScreen : public QWidget {
    Q_OBJECT
public:
    SplashScreen(Qt::WindowFlags flags, const ChainStyle* chain_style);
    ~SplashScreen() override;

    // Subscribes to the node's init messages and progress; a shutdown
    // asked for before reaches the node now. Once only.
    void attachNode(interfaces::Node& node);

    const QString& currentMessage() const { return m_message; }
    const QPixmap& picture() const { return m_pixmap; }
    bool shutdownRequested() const { return m_shutdown_requested; }
    size_t loadedWalletCount() const { return m_connected_wallets.size(); }

    // Whether wallet support is on ("-disablewallet" not set).
    static bool walletSupportEnabled();

public Q_SLOTS:
    void finish();
    void showMessage(const QString& message, int alignment, const QColor& color);
    void handleLoadWallet();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    void requestShutdown();
    void detachNodeHandlers();
    // GUI thread: keeps a wallet loaded during start-up and shows its
    // progress.
    void addLoadedWallet(std::unique_ptr<interfaces::Wallet> wallet);

    QPixmap m_pixmap;
    QString m_message;
    int m_alignment{0};
    QColor m_color;
    interfaces::Node* m_node{nullptr};
    bool m_shutdown_requested{false};
    std::unique_ptr<interfaces::Handler> m_handler_init_message;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_load_wallet;
    std::list<std::unique_ptr<interfaces::Wallet>> m_connected_wallets;
    std::list<std::unique_ptr<interfaces::Handler>> m_connected_wallet_handlers;
    CallbackGuard m_callbacks;
};

// The callbacks the subscriptions are bound to; they queue their work to the
// splash screen's thread.
void QueueSplashMessage(SplashScreen* splash, const std::string& message);
void ShowSplashProgress(SplashScreen* splash, const std::string& title, int percent,
                        bool resume_possible);

#endif  // TARNVALE_QT_SPLASHSCREEN_H
