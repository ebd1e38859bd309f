// NodeWindowShell: the main window until the wallet pages exist: the node
// window as central widget, an Exit action (Ctrl+Q), the node's message
// boxes, the open-URI dialog, and the hooks the application object drives
// (shutdown detection, the client model, the payment requests). The wallet
// actions stay disabled. GUI thread only.
#ifndef TARNVALE_QT_NODEWINDOWSHELL_H
#define TARNVALE_QT_NODEWINDOWSHELL_H

#include <qt/sendcoinsrecipient.h>

#include <QMainWindow>
#include <memory>

class ChainStyle;
class ClientModel;
class PlatformStyle;
class RPCConsole;
class QAction;

namespace interfaces {
class Handler;
class Node;
struct BlockAndHeaderTipInfo;
}  // namespace interfaces

class NodeWindowShell : public QMainWindow {
    Q_OBJECT
public:
    NodeWindowShell(interfaces::Node& node, const PlatformStyle* platform_style,
                    const ChainStyle* chain_style, QWidget* parent = nullptr);
    ~NodeWindowShell() override;

    void attachClientModel(ClientModel* model, interfaces::BlockAndHeaderTipInfo* tip_info);
    void detachNodeMessageHandlers();
    bool hasTrayIcon() const { return false; }
    QAction* quitAction() const { return m_quit_action; }

Q_SIGNALS:
    void receivedURI(const QString& uri);

public Q_SLOTS:
    void message(const QString& title, const QString& message, unsigned int style,
                 bool* ret = nullptr, const QString& detailed_message = QString());
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void detectShutdown();
    void openClicked();

private:
    interfaces::Node& m_node;
    RPCConsole* m_console{nullptr};
    QAction* m_quit_action{nullptr};
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
};

#endif  // TARNVALE_QT_NODEWINDOWSHELL_H
