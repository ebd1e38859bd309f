/*
 * Builds the window's parts, then subscribes to the node, whose boxes arrive on another thread and
 * are passed to the GUI thread, where message() shows them. A node caller that needs the user's
 * answer is held until message() has returned. The subscriptions capture the window, so
 * detachNodeMessageHandlers() has to cut them before it goes, at the latest in the destructor. A
 * URI the user enters leaves through receivedURI(), and a node shutdown is noticed only when
 * detectShutdown() is called.
 */
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/clientmodel.h>
#include <qt/networkstyle.h>
#include <qt/nodewindowshell.h>
#include <qt/openuridialog.h>
#include <qt/rpcconsole.h>
#include <util/translation.h>

#include <QAction>
#include <QApplication>
#include <QMenuBar>
#include <QMessageBox>
#include <QStatusBar>
#include <cassert>

namespace {

// The style word of a node message packs icon bits, the modal flag and button bits. The button
// bits are cast to QMessageBox::StandardButtons as they are, so they have to be Qt's own button
// values.
constexpr unsigned int kIconWarning = 0x1;
constexpr unsigned int kIconError = 0x2;
constexpr unsigned int kModal = 0x10000000;
constexpr unsigned int kButtonMask = 0x07FD4400;

}  // namespace

NodeWindowShell::NodeWindowShell(interfaces::Node& node, const PlatformStyle* platform_style,
                                 const ChainStyle* chain_style, QWidget* parent)
    : QMainWindow(parent), m_node(node) {
    QString title = QStringLiteral("Tarnvale Core");
    if (chain_style && !chain_style->titleSuffix().isEmpty()) {
        // On the test network this gives "Tarnvale Core - [test]"; the main network's empty suffix
        // leaves the bare name.
        title += QStringLiteral(" - ") + chain_style->titleSuffix();
    }
    setWindowTitle(title);
    if (chain_style) setWindowIcon(chain_style->trayWindowIcon());
    resize(850, 550);

    m_console = new RPCConsole(node, platform_style, this);
    setCentralWidget(m_console);

    m_quit_action = new QAction(tr("E&xit"), this);
    m_quit_action->setStatusTip(tr("Quit application"));
    m_quit_action->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    m_quit_action->setMenuRole(QAction::QuitRole);
    connect(m_quit_action, &QAction::triggered, qApp, QApplication::quit);
    auto* open_action = new QAction(tr("Open &URI..."), this);
    open_action->setStatusTip(tr("Open a tarnvale: URI"));
    connect(open_action, &QAction::triggered, this, &NodeWindowShell::openClicked);
    QMenu* file = menuBar()->addMenu(tr("&File"));
    file->addAction(open_action);
    file->addSeparator();
    file->addAction(m_quit_action);
    // Also added to the window itself, so that Ctrl+Q does not hang on the menu alone.
    addAction(m_quit_action);

    // Node boxes come from the core thread; a modal one waits for the user.
    m_handler_message_box = node.SubscribeMessageBox(
        [this](const bilingual_str& text, const std::string& caption, unsigned int style) {
            const bool modal = style & kModal;
            bool ret = false;
            const bool invoked = QMetaObject::invokeMethod(
                this,
                [this, text, caption, style, &ret] {
                    message(QString::fromStdString(caption),
                            QString::fromStdString(text.m_translated), style, &ret);
                },
                modal ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
            assert(invoked);
            return ret;
        });
    // A question blocks the asking thread whatever its style, because the caller needs the answer.
    // It has to come from a thread other than the GUI's: a blocking queued call to one's own
    // thread deadlocks.
    m_handler_question =
        node.SubscribeQuestion([this](const bilingual_str& text, const std::string&,
                                      const std::string& caption, unsigned int style) {
            bool ret = false;
            const bool invoked = QMetaObject::invokeMethod(
                this,
                [this, text, caption, style, &ret] {
                    message(QString::fromStdString(caption),
                            QString::fromStdString(text.m_translated), style, &ret);
                },
                Qt::BlockingQueuedConnection);
            assert(invoked);
            return ret;
        });
}

NodeWindowShell::~NodeWindowShell() { detachNodeMessageHandlers(); }

void NodeWindowShell::attachClientModel(ClientModel* model,
                                        interfaces::BlockAndHeaderTipInfo* tip_info) {
    // Tip data counts only together with a model; with a null model the console is handed the null
    // alone.
    if (model && tip_info) {
        m_console->attachClientModel(model, tip_info->tip_height, tip_info->tip_time,
                                     tip_info->tip_verification_progress);
    } else {
        m_console->attachClientModel(model);
    }
}

void NodeWindowShell::detachNodeMessageHandlers() {
    if (m_handler_message_box) m_handler_message_box->Disconnect();
    if (m_handler_question) m_handler_question->Disconnect();
}

void NodeWindowShell::message(const QString& title, const QString& message, unsigned int style,
                              bool* ret, const QString& detailed_message) {
    QString caption = QStringLiteral("Tarnvale Core");
    if (!title.isEmpty()) caption += QStringLiteral(" - ") + title;
    QMessageBox::Icon icon = QMessageBox::Information;
    // The error bit is tested first, so a style with both icon bits set shows the critical icon.
    if (style & kIconError) {
        icon = QMessageBox::Critical;
    } else if (style & kIconWarning) {
        icon = QMessageBox::Warning;
    }
    if (!(style & kModal)) {
        // No tray yet: a non-modal notice goes to the status bar.
        statusBar()->showMessage(message);
        if (ret) *ret = true;
        return;
    }
    auto buttons = QMessageBox::StandardButtons(style & kButtonMask);
    // A style without button bits still needs a button to close the box with.
    if (buttons == QMessageBox::NoButton) buttons = QMessageBox::Ok;
    QMessageBox box(icon, caption, message, buttons, this);
    box.setDetailedText(detailed_message);
    const int answer = box.exec();
    // Only OK counts as consent; another button, such as Cancel or Yes, gives false.
    if (ret) *ret = answer == QMessageBox::Ok;
}

bool NodeWindowShell::handlePaymentRequest(const SendCoinsRecipient&) {
    // Nothing takes a payment before the wallet pages exist.
    return false;
}

void NodeWindowShell::detectShutdown() {
    // Looks once and returns, so it has to be called repeatedly to notice a shutdown in time.
    if (m_node.IsShutdownPending()) QApplication::quit();
}

void NodeWindowShell::openClicked() {
    OpenURIDialog dialog(this);
    // The dialog accepts only text that parses, so receivers get a readable payment URI, though
    // still as raw text.
    if (dialog.exec() == QDialog::Accepted) Q_EMIT receivedURI(dialog.uriText());
}
