/*
 * Drives the node's debug window: general information, a console for RPC commands, the traffic
 * graph, and the peer and ban tables. The constructor sets up what works without a node's models;
 * attachClientModel then fills the labels, connects the model's signals and starts a worker thread
 * for commands. A typed line is parsed once on the GUI thread to get a filtered text for display
 * and history, then goes by signal to the RPCExecutor on that thread, whose reply comes back
 * through message(). The peers tab remembers selected peers by id across layout changes, since
 * their rows can move. Attaching a null model, or destroying the console, stops the worker and
 * waits for it.
 */
#include <chainparams.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <logging.h>
#include <net_permissions.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/rpcexecutor.h>
#include <qt/walletmodel.h>
#include <util/system.h>
#include <util/time.h>

#include <QComboBox>
#include <QCompleter>
#include <QDateTime>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QStringListModel>
#include <QTextDocument>
#include <QTime>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <stdexcept>

#include "ui_debugwindow.h"

namespace {

const char* const CLIENT_NAME_TEXT = "Tarnvale Core";

// Each style class serves twice: message() writes it as the cell's CSS class and as the image
// name, and clear() registers the picture under that same name. A class returned by
// categoryStyleClass() but absent here would show no icon.
const struct {
    const char* style_class;
    const char* source;
} CATEGORY_ICONS[] = {
    {"cmd-request", ":/icons/tx_input"},
    {"cmd-reply", ":/icons/tx_output"},
    {"cmd-error", ":/icons/tx_output"},
    {"misc", ":/icons/tx_inout"},
};

// The Berkeley DB library's version comes through the wallet client, which
// the GUI reaches only through the node and which exists only once the node
// is initialised with wallets enabled; until then, or without wallets, "N/A".
QString BerkeleyDatabaseVersionText(interfaces::Node* initialised_node) {
    if (!initialised_node || gArgs.GetFlagArg("-disablewallet", false)) return QObject::tr("N/A");
    return QString::fromStdString(initialised_node->WalletClientRef().berkeleyDbVersion());
}

}  // namespace

// The order matters towards the end: the font size has to be read before clear(true), which scales
// the icons and builds the style sheet from it and then prints the welcome text.
RPCConsole::RPCConsole(interfaces::Node& node, const PlatformStyle* platform_style, QWidget* parent)
    : QWidget(parent), m_node(node), m_ui(new Ui::RPCConsole), m_platform_style(platform_style) {
    Ui::RPCConsole& ui = *m_ui;
    ui.setupUi(this);

    // With no saved geometry the byte array is empty and restoreGeometry returns false, so a first
    // start centres the window on the primary screen.
    if (!restoreGeometry(QSettings().value("RPCConsoleWindowGeometry").toByteArray())) {
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            move(screen->availableGeometry().center() - frameGeometry().center());
        }
    }
    // The tooltips carry a %1 for the option name. U+2011 is the non-breaking hyphen, which keeps
    // the name from being split at the end of a line.
    ui.dataDir->setToolTip(ui.dataDir->toolTip().arg(QString::fromUtf8("\u2011datadir")));
    ui.blocksDir->setToolTip(ui.blocksDir->toolTip().arg(QString::fromUtf8("\u2011blocksdir")));
    ui.openDebugLogfileButton->setToolTip(
        ui.openDebugLogfileButton->toolTip().arg(CLIENT_NAME_TEXT));
    if (m_platform_style) {
        if (m_platform_style->imagesOnButtons()) {
            ui.openDebugLogfileButton->setIcon(m_platform_style->tintedIcon(":/icons/export"));
        }
        ui.clearButton->setIcon(m_platform_style->tintedIcon(":/icons/remove"));
        ui.fontBiggerButton->setIcon(m_platform_style->tintedIcon(":/icons/fontbigger"));
        ui.fontSmallerButton->setIcon(m_platform_style->tintedIcon(":/icons/fontsmaller"));
    }
    // These two filters, with the one attachClientModel puts on the completer's popup, are what
    // route keys through eventFilter().
    ui.lineEdit->installEventFilter(this);
    // Raises QLineEdit's default limit of 32767 characters to 16777216, so that long arguments
    // such as raw transactions in hex are not cut off.
    ui.lineEdit->setMaxLength(16 * 1024 * 1024);
    ui.messagesWidget->installEventFilter(this);

    // The button's checked flag (false) keeps the history.
    connect(ui.clearButton, &QPushButton::clicked, this, &RPCConsole::clear);
    connect(ui.fontBiggerButton, &QPushButton::clicked, this, &RPCConsole::fontBigger);
    connect(ui.fontSmallerButton, &QPushButton::clicked, this, &RPCConsole::fontSmaller);
    connect(ui.btnClearTrafficGraph, &QPushButton::clicked, ui.trafficGraph,
            &TrafficGraphWidget::clear);

    // Hidden until appendWalletChoice() finds more than one wallet to choose from.
    ui.WalletSelector->setVisible(false);
    ui.WalletSelectorLabel->setVisible(false);
    ui.berkeleyDBVersion->setText(BerkeleyDatabaseVersionText(nullptr));

    // Owned by the console. The node holds a pointer to it after the next line, so the destructor
    // unregisters it before deleting it.
    m_timer_backend = new QtRPCTimerInterface;
    m_node.InstallRpcTimerIfNone(m_timer_backend);

    // One slider step is five minutes: a value of 6 gives a graph of 30 minutes.
    // on_sldGraphRange_valueChanged uses the same factor, and the two must agree.
    applyTrafficGraphRange(ui.sldGraphRange->value() * 5);
    ui.detailWidget->hide();
    ui.peerHeading->setText(tr("Select a peer to view detailed information."));

    m_console_font_size = QSettings().value("consoleFontSize", QFont().pointSize()).toInt();
    clear(true);
    GUIUtil::addCtrlWCloseShortcut(this);
}

// The timer backend is unregistered before it is deleted, so the node is not left with a dangling
// pointer. The worker is stopped before the widgets go, and the form object is deleted last
// because saving and stopping still happen on a whole window.
RPCConsole::~RPCConsole() {
    QSettings().setValue("RPCConsoleWindowGeometry", saveGeometry());
    m_node.RemoveRpcTimer(m_timer_backend);
    delete m_timer_backend;
    // The flag is false if no executor was started or if a null client model already stopped it.
    // wait() blocks until the thread has ended, so a command still running delays the destruction.
    if (m_executor_running) {
        m_executor_thread.quit();
        m_executor_thread.wait();
    }
    delete m_ui;
}

// The names returned here have to match CATEGORY_ICONS and the td rules of the style sheet in
// clear(). A category outside the three cases falls back to "misc".
QString RPCConsole::categoryStyleClass(int category) {
    switch (category) {
        case Request:
            return QStringLiteral("cmd-request");
        case Reply:
            return QStringLiteral("cmd-reply");
        case Error:
            return QStringLiteral("cmd-error");
    }
    return QStringLiteral("misc");
}

// The selector has an entry without a wallet at index 0, so a count of 2 means one wallet and
// index 1 is the one just added. From the second wallet on, the count is 3 or more and the choice
// becomes visible.
void RPCConsole::appendWalletChoice(WalletModel* wallet_model) {
    QComboBox* selector = m_ui->WalletSelector;
    selector->addItem(wallet_model->walletDisplayLabel(), QVariant::fromValue(wallet_model));
    // One wallet, while nobody sees the choice, is used without asking.
    if (selector->count() == 2 && !isVisible()) selector->setCurrentIndex(1);
    if (selector->count() > 2) {
        selector->setVisible(true);
        m_ui->WalletSelectorLabel->setVisible(true);
    }
}

// Mirrors appendWalletChoice: once the count is back to 2 a single wallet is left and the choice
// is hidden again. A wallet that is not listed gives index -1 and removes nothing.
void RPCConsole::dropWalletChoice(WalletModel* wallet_model) {
    QComboBox* selector = m_ui->WalletSelector;
    const int index =
        selector->findData(QVariant::fromValue(wallet_model), Qt::UserRole, Qt::MatchExactly);
    if (index >= 0) selector->removeItem(index);
    if (selector->count() == 2) {
        selector->setVisible(false);
        m_ui->WalletSelectorLabel->setVisible(false);
    }
}

// The TabTypes values double as page positions in the tab widget, here and in setTabFocus(), so
// reordering the pages in the form means reordering the enum.
QString RPCConsole::tabCaption(TabTypes tab) const {
    return m_ui->tabWidget->tabText(static_cast<int>(tab));
}

QKeySequence RPCConsole::tabKeySequence(TabTypes tab) {
    switch (tab) {
        case TabTypes::InformationTab:
            return QKeySequence(Qt::CTRL | static_cast<int>(Qt::Key_I));
        case TabTypes::ConsoleTab:
            return QKeySequence(Qt::CTRL | static_cast<int>(Qt::Key_T));
        case TabTypes::TrafficTab:
            return QKeySequence(Qt::CTRL | static_cast<int>(Qt::Key_N));
        case TabTypes::PeersTab:
            return QKeySequence(Qt::CTRL | static_cast<int>(Qt::Key_P));
    }
    return {};
}

// A null model stops the worker and returns early. A non-null one fills the window: for most
// labels the current value is shown first and the signal connected afterwards, so they are right
// before the first change arrives. The block height and time come from the caller instead of being
// asked of the model.
void RPCConsole::attachClientModel(ClientModel* model, int best_block_height,
                                   int64_t best_block_time, double verification_progress) {
    Ui::RPCConsole& ui = *m_ui;
    m_client_model = model;
    // A client model is given only to a console of an initialised node.
    if (model) ui.berkeleyDBVersion->setText(BerkeleyDatabaseVersionText(&m_node));
    // Only with wallets disabled does the console show the node's warnings itself. The direct call
    // shows a warning that already exists, as the signal reports later changes only.
    if (model && gArgs.GetFlagArg("-disablewallet", false)) {
        connect(model, &ClientModel::alertsChanged, this, &RPCConsole::updateAlerts);
        updateAlerts(model->warningsText());
    }
    ui.trafficGraph->attachClientModel(model);
    if (!model) {
        // quit() ends the thread's event loop and wait() returns once the thread has finished, so
        // no console command is still running when this function returns. Clearing the flag keeps
        // the destructor from repeating the stop.
        if (m_executor_running) {
            m_executor_thread.quit();
            m_executor_thread.wait();
            m_executor_running = false;
        }
        return;
    }
    // Everything below needs both tables. Without them the function stops here: the command line
    // is not enabled and no executor is started.
    if (!model->peerTableModelHandle() || !model->banTableModelHandle()) return;

    // The argument is a bit set: 1 counts inbound peers, 2 outbound ones, and 3 both together.
    setNumConnections(model->connectionCount(3));
    connect(model, &ClientModel::numConnectionsChanged, this, &RPCConsole::setNumConnections);
    setNumBlocks(best_block_height, QDateTime::fromSecsSinceEpoch(best_block_time),
                 verification_progress, false);
    // A lambda is used to drop the signal's last argument, the synchronization state, which
    // setNumBlocks does not take.
    connect(model, &ClientModel::numBlocksChanged, this,
            [this](int count, const QDateTime& date, double progress, bool header,
                   SynchronizationState) { setNumBlocks(count, date, progress, header); });
    refreshConnectionCounts();
    connect(model, &ClientModel::networkActiveChanged, this, &RPCConsole::setNetworkActive);
    updateTrafficStats(static_cast<quint64>(m_node.BytesReceivedTotal()),
                       static_cast<quint64>(m_node.BytesSentTotal()));
    connect(model, &ClientModel::bytesChanged, this, &RPCConsole::updateTrafficStats);
    connect(model, &ClientModel::mempoolSizeChanged, this, &RPCConsole::setMempoolSize);

    bindPeerTables();

    ui.clientVersion->setText(model->fullVersionText());
    ui.clientUserAgent->setText(model->userAgentText());
    ui.dataDir->setText(model->dataDirectoryText());
    ui.blocksDir->setText(model->blocksDirectoryText());
    ui.startupTime->setText(model->startupTimeText());
    ui.networkName->setText(QString::fromStdString(ActiveChainParams().NetworkName()));

    // Each command is offered twice, by itself and after "help ", so the help for a command
    // completes as well.
    QStringList words;
    for (const std::string& name : m_node.RpcCommandNames()) {
        words << QString::fromStdString(name)
              << QStringLiteral("help ") + QString::fromStdString(name);
    }
    words << QStringLiteral("help-console");
    // The sort has to be case-sensitive to match the CaseSensitivelySortedModel promise made to
    // the completer. It searches the list relying on that order and would miss words in a list
    // sorted otherwise.
    words.sort(Qt::CaseSensitive);
    m_completer = new QCompleter(words, this);
    m_completer->setModelSorting(QCompleter::CaseSensitivelySortedModel);
    ui.lineEdit->setEnabled(true);
    ui.lineEdit->setCompleter(m_completer);
    // The open popup receives the keys in place of the line edit, so it needs the filter too for
    // Return to reach the command line.
    m_completer->popup()->installEventFilter(this);

    launchExecutor();
}

// Moving the executor to the thread makes both connections cross threads: Qt queues cmdRequest
// into the worker and queues reply back to the GUI. A long command therefore does not block the
// window, and message() touches the widgets on the GUI thread only.
void RPCConsole::launchExecutor() {
    auto* executor = new RPCExecutor(m_node);
    executor->moveToThread(&m_executor_thread);
    connect(executor, &RPCExecutor::reply, this,
            qOverload<int, const QString&>(&RPCConsole::message));
    connect(this, &RPCConsole::cmdRequest, executor, &RPCExecutor::request);
    // The executor has no parent, so this connection is what frees it when the thread ends.
    connect(&m_executor_thread, &QThread::finished, executor, &QObject::deleteLater);
    m_executor_thread.start(QThread::InheritPriority);
    m_executor_running = true;
    // With the executor as context object the lambda runs in the executor's thread, once its event
    // loop is up. Called directly, the rename would hit the GUI thread.
    QTimer::singleShot(0, executor, [] { RenameCurrentThread("qt-rpcconsole"); });
}

// Returning true swallows the key, so the watched widget does not handle it as well. Keys are
// passed on as posted copies because the event received here belongs to its sender and is gone
// after delivery, while the posted one is owned and deleted by Qt.
bool RPCConsole::eventFilter(QObject* obj, QEvent* event) {
    Ui::RPCConsole& ui = *m_ui;
    if (event->type() == QEvent::KeyPress) {
        auto* key_event = static_cast<QKeyEvent*>(event);
        const int key = key_event->key();
        const Qt::KeyboardModifiers modifiers = key_event->modifiers();
        if (obj == ui.lineEdit) {
            if (key == Qt::Key_Up || key == Qt::Key_Down) {
                browseHistory(key == Qt::Key_Up ? -1 : 1);
                return true;
            }
            // The caret stays in the command line while the output above it scrolls.
            if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
                QApplication::postEvent(ui.messagesWidget, new QKeyEvent(*key_event));
                return true;
            }
        } else if (m_completer && obj == m_completer->popup()) {
            // Return confirms the completion and submits the line in one press. The popup is
            // hidden by hand because it never sees the key.
            if (key == Qt::Key_Return || key == Qt::Key_Enter) {
                QApplication::postEvent(ui.lineEdit, new QKeyEvent(*key_event));
                m_completer->popup()->hide();
                return true;
            }
        } else if (obj == ui.messagesWidget) {
            // Counts as typing: a key that produces text with no modifier, Ctrl+V, or
            // Shift+Insert. Tab is left out so that it can still move the focus, and Ctrl+C stays
            // with the output so that selected text can be copied.
            const bool typing = (modifiers == Qt::NoModifier && !key_event->text().isEmpty() &&
                                 key != Qt::Key_Tab) ||
                                ((modifiers & Qt::ControlModifier) && key == Qt::Key_V) ||
                                ((modifiers & Qt::ShiftModifier) && key == Qt::Key_Insert);
            if (typing) {
                ui.lineEdit->setFocus();
                QApplication::postEvent(ui.lineEdit, new QKeyEvent(*key_event));
                return true;
            }
        }
    }
    return QWidget::eventFilter(obj, event);
}

// Escape closes the console only when it is a window of its own. A console embedded as a plain
// child has the window type Qt::Widget and stays open.
void RPCConsole::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape && windowType() != Qt::Widget) close();
}

// The line is first parsed without being executed, with no node given, to check its syntax and
// obtain the filtered text. That text goes to the output and the history, while the executor gets
// the command as typed. Keep the two apart: showing the raw text would put on screen and in the
// history what the filter took out.
void RPCConsole::on_lineEdit_returnPressed() {
    Ui::RPCConsole& ui = *m_ui;
    const QString command = ui.lineEdit->text();
    if (command.isEmpty()) return;
    std::string result;
    std::string filtered;
    try {
        // A false result is turned into an exception so that an incomplete line and a parse error
        // end in the same message box. The line edit has not been cleared yet, so the text can be
        // corrected.
        if (!ParseConsoleCommandLine(nullptr, result, command.toStdString(), false, &filtered)) {
            throw std::runtime_error("Invalid command line");
        }
    } catch (const std::exception& e) {
        QMessageBox::critical(this, "Error", QString("Error: ") + QString::fromStdString(e.what()));
        return;
    }
    ui.lineEdit->clear();
    m_text_before_browsing = QString();
    const QString filtered_text = QString::fromStdString(filtered);
    // An entry whose data holds no WalletModel gives a null pointer here, which stands for running
    // without a wallet.
    auto* wallet_model = ui.WalletSelector->currentData().value<WalletModel*>();
    // The wallet is announced when it differs from the one used for the previous command, not
    // before each command.
    if (wallet_model != m_last_wallet_model) {
        message(
            Request,
            wallet_model
                ? tr("Executing command using \"%1\" wallet").arg(wallet_model->walletNameText())
                : tr("Executing command without any wallet"));
        m_last_wallet_model = wallet_model;
    }
    // The text is passed as HTML, so it must be escaped here; message() inserts such text as it
    // is.
    message(Request, GUIUtil::escapeHtml(filtered_text), true);
    // A null name sends it to no wallet; the default wallet's is empty.
    QString wallet_name;
    if (wallet_model) {
        wallet_name = wallet_model->walletNameText();
        if (wallet_name.isNull()) wallet_name = QString(QLatin1String(""));
    }
    Q_EMIT cmdRequest(command, wallet_name);

    // Removing an earlier copy first keeps each command in the history once, at its latest place:
    // entering a after a, b, c leaves b, c, a.
    m_history.removeOne(filtered_text);
    m_history.append(filtered_text);
    while (m_history.size() > CONSOLE_HISTORY) m_history.removeFirst();
    // A position equal to the size means that nothing is being browsed, so the next Up shows the
    // command just entered.
    m_history_position = m_history.size();
    scrollToEnd();
}

// Positions run from 0 to the history's size, where the last one stands for the user's own unsent
// text, saved on leaving it. With two entries and position 2, Up saves the text and shows entry 1,
// another Up shows entry 0, a third stays there, and going Down to 2 brings the saved text back.
void RPCConsole::browseHistory(int offset) {
    if (m_history_position == m_history.size()) m_text_before_browsing = m_ui->lineEdit->text();
    m_history_position =
        std::clamp(m_history_position + offset, 0, static_cast<int>(m_history.size()));
    m_ui->lineEdit->setText(m_history_position < m_history.size() ? m_history.at(m_history_position)
                                                                  : m_text_before_browsing);
}

// With html true the text is inserted as markup, so the caller must have escaped whatever came
// from outside; otherwise it is escaped here. The image source is no file path but the name under
// which clear() registered the icon.
void RPCConsole::message(int category, const QString& text, bool html) {
    const QString style_class = categoryStyleClass(category);
    QString out = QStringLiteral("<table><tr><td class=\"time\" width=\"65\">") +
                  QTime::currentTime().toString() + QStringLiteral("</td>") +
                  QStringLiteral("<td class=\"icon\" width=\"32\"><img src=\"") + style_class +
                  QStringLiteral("\"></td>") + QStringLiteral("<td class=\"message ") +
                  style_class + QStringLiteral("\" valign=\"middle\">") +
                  (html ? text : GUIUtil::escapeHtml(text, false)) +
                  QStringLiteral("</td></tr></table>");
    m_ui->messagesWidget->append(out);
}

// Empties the output and the command line, and rebuilds icons and style sheet for the current font
// size. The welcome message has to come last: a default style sheet applies only to HTML inserted
// after it is set, so text appended earlier would stay unstyled.
void RPCConsole::clear(bool clearHistory) {
    Ui::RPCConsole& ui = *m_ui;
    ui.messagesWidget->clear();
    if (clearHistory) {
        m_history.clear();
        m_history_position = 0;
    }
    ui.lineEdit->clear();
    ui.lineEdit->setFocus();
    // Icons grow with the text: 10 pt gives pictures of 20 by 20 pixels. They are scaled here with
    // smoothing, so the img tags need no size of their own.
    const int side = m_console_font_size * 2;
    for (const auto& icon : CATEGORY_ICONS) {
        QImage image = m_platform_style ? m_platform_style->tintedImage(icon.source)
                                        : QImage(QString::fromLatin1(icon.source));
        ui.messagesWidget->document()->addResource(
            QTextDocument::ImageResource, QUrl(icon.style_class),
            image.scaled(side, side, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
    }
    const QString font_size = QStringLiteral("%1pt").arg(m_console_font_size);
    ui.messagesWidget->document()->setDefaultStyleSheet(
        QStringLiteral("table { }"
                       "td.time { color: #808080; font-size: %2; padding-top: 3px; } "
                       "td.message { font-family: %1; font-size: %2; white-space:pre-wrap; } "
                       "td.cmd-request { color: #006060; } "
                       "td.cmd-error { color: red; } "
                       ".secwarning { color: red; }"
                       "b { color: #006060; } ")
            .arg(GUIUtil::monospaceFont().family(), font_size));
    message(
        Reply,
        tr("Welcome to the %1 RPC console.").arg(CLIENT_NAME_TEXT) + "<br>" +
            tr("Use up and down arrows to navigate history, and %1 to clear screen.")
                .arg("<b>" + QStringLiteral("Ctrl-L") + "</b>") +
            "<br>" + tr("Type %1 for an overview of available commands.").arg("<b>help</b>") +
            "<br>" +
            tr("For more information on using this console type %1.").arg("<b>help-console</b>") +
            "<br><span class=\"secwarning\"><br>" +
            tr("WARNING: Scammers have been active, telling users to type commands here, "
               "stealing their wallet contents. Do not use this console without fully "
               "understanding the ramifications of a command.") +
            "</span>",
        true);
}

void RPCConsole::fontBigger() { setFontSize(m_console_font_size + 1); }

void RPCConsole::fontSmaller() { setFontSize(m_console_font_size - 1); }

// Sizes from 4 to 40 are accepted and others ignored, so the buttons stop having an effect at
// either end. The existing output is kept by exporting it as HTML, where the sizes are written
// inline, and replacing the old size with the new one.
void RPCConsole::setFontSize(int newSize) {
    if (newSize < 4 || newSize > 40) return;
    QString html = m_ui->messagesWidget->document()->toHtml();
    html.replace(QStringLiteral("font-size:%1pt").arg(m_console_font_size),
                 QStringLiteral("font-size:%1pt").arg(newSize));
    m_console_font_size = newSize;
    QSettings().setValue("consoleFontSize", newSize);
    QScrollBar* bar = m_ui->messagesWidget->verticalScrollBar();
    // The scroll position is kept as a fraction because the document's height changes with the
    // font: 150 of 300 is 0.5 and becomes 180 if the new maximum is 360. The test avoids a
    // division by zero when all the text fits.
    const double fraction = bar->maximum() > 0 ? double(bar->value()) / bar->maximum() : 0.0;
    // Called for the new style sheet and icons, which later messages need. The welcome text it
    // prints is replaced by the saved output on the next line, and m_console_font_size must
    // already hold the new size.
    clear(false);
    m_ui->messagesWidget->setHtml(html);
    bar->setValue(static_cast<int>(fraction * bar->maximum()));
}

void RPCConsole::scrollToEnd() {
    QScrollBar* bar = m_ui->messagesWidget->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void RPCConsole::on_tabWidget_currentChanged(int index) {
    if (m_ui->tabWidget->widget(index) == m_ui->tab_console) m_ui->lineEdit->setFocus();
}

void RPCConsole::on_openDebugLogfileButton_clicked() { GUIUtil::showDebugLogFile(); }

void RPCConsole::on_sldGraphRange_valueChanged(int value) { applyTrafficGraphRange(value * 5); }

void RPCConsole::applyTrafficGraphRange(int mins) {
    m_ui->trafficGraph->setGraphRangeMins(mins);
    m_ui->lblGraphRange->setText(GUIUtil::durationText(mins * 60));
}

void RPCConsole::updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut) {
    m_ui->lblBytesIn->setText(GUIUtil::byteCountText(totalBytesIn));
    m_ui->lblBytesOut->setText(GUIUtil::byteCountText(totalBytesOut));
}

// The total passed in is not enough for the label, which also shows the inbound and outbound
// shares, so all the counts are read again from the model.
void RPCConsole::setNumConnections(int) {
    if (m_client_model) refreshConnectionCounts();
}

void RPCConsole::setNetworkActive(bool) { refreshConnectionCounts(); }

// Gives a text such as "8 (In: 3 / Out: 5)", followed by a note when the network is switched off.
// The null check matters because model signals and setNetworkActive() can lead here after the
// model was detached.
void RPCConsole::refreshConnectionCounts() {
    if (!m_client_model) return;
    QString text = QString::number(m_client_model->connectionCount(3)) + " (" + tr("In:") + " " +
                   QString::number(m_client_model->connectionCount(1)) + " / " + tr("Out:") + " " +
                   QString::number(m_client_model->connectionCount(2)) + ")";
    if (!m_node.IsNetworkActive()) text += " (" + tr("Network activity disabled") + ")";
    m_ui->numberOfConnections->setText(text);
}

void RPCConsole::setNumBlocks(int count, const QDateTime& blockDate, double, bool headers) {
    // Progress made on headers alone is ignored, so the labels keep describing the latest block.
    if (headers) return;
    m_ui->numberOfBlocks->setText(QString::number(count));
    m_ui->lastBlockTime->setText(blockDate.toString(Qt::TextDate));
}

void RPCConsole::setMempoolSize(long numberOfTxs, size_t dynUsage) {
    m_ui->mempoolNumberTxs->setText(QString::number(numberOfTxs));
    // Two decimals cut, not rounded: 999999 bytes stay below "1000.00 KB".
    const auto cut = [](size_t bytes, size_t unit) {
        // Working in whole hundredths keeps floating point out of it: 1234567 bytes over 10000 is
        // 123, shown as "1.23 MB". The remainder is padded to two digits, as 1050 bytes give 105
        // and would otherwise read "1.5 KB" instead of "1.05 KB".
        const size_t hundredths = bytes / (unit / 100);
        return QStringLiteral("%1.%2")
            .arg(hundredths / 100)
            .arg(hundredths % 100, 2, 10, QChar('0'));
    };
    m_ui->mempoolSize->setText(dynUsage <= 999999 ? cut(dynUsage, 1000) + " KB"
                                                  : cut(dynUsage, 1000000) + " MB");
}

void RPCConsole::updateAlerts(const QString& warnings) {
    m_ui->label_alerts->setVisible(!warnings.isEmpty());
    m_ui->label_alerts->setText(warnings);
}

void RPCConsole::setTabFocus(TabTypes tabType) {
    m_ui->tabWidget->setCurrentIndex(static_cast<int>(tabType));
}

void RPCConsole::resizeEvent(QResizeEvent* event) { QWidget::resizeEvent(event); }

// Pairs with hideEvent: the peer table's refresh timer is resumed when the console appears and
// paused when it is hidden. The checks cover a console shown before a model is attached.
void RPCConsole::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_client_model && m_client_model->peerTableModelHandle()) {
        m_client_model->peerTableModelHandle()->resumeRefreshTimer();
    }
}

void RPCConsole::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (m_client_model && m_client_model->peerTableModelHandle()) {
        m_client_model->peerTableModelHandle()->pauseRefreshTimer();
    }
}

// --- Peers tab ---

void RPCConsole::bindPeerTables() {
    // Needs a client model with both tables, which attachClientModel has checked before calling.
    Ui::RPCConsole& ui = *m_ui;
    ui.peerWidget->setModel(m_client_model->peerTableModelHandle());
    ui.peerWidget->verticalHeader()->hide();
    ui.peerWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui.peerWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui.peerWidget->setSelectionMode(QAbstractItemView::ExtendedSelection);
    ui.peerWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    ui.peerWidget->setColumnWidth(PeerTableModel::NodeService, 200);
    ui.peerWidget->setColumnWidth(PeerTableModel::UserAgent, 150);
    ui.peerWidget->setColumnWidth(PeerTableModel::Ping, 80);
    ui.peerWidget->horizontalHeader()->setStretchLastSection(true);

    m_peers_menu = new QMenu(this);
    m_peers_menu->addAction(tr("&Disconnect"), this, &RPCConsole::disconnectSelectedNode);
    // The lengths are in seconds, with a year taken as 365 days. QT_TR_NOOP only marks the texts
    // for translation; the tr() call in the loop looks them up.
    const struct {
        const char* text;
        int seconds;
    } bans[] = {{QT_TR_NOOP("1 &hour"), 3600},
                {QT_TR_NOOP("1 &day"), 86400},
                {QT_TR_NOOP("1 &week"), 604800},
                {QT_TR_NOOP("1 &year"), 31536000}};
    for (const auto& ban : bans) {
        // Copied so that the lambda can capture it by value: the menu outlives this function,
        // while the array and the loop's reference do not.
        const int seconds = ban.seconds;
        m_peers_menu->addAction(tr("Ban for") + " " + tr(ban.text), this,
                                [this, seconds] { banSelectedNode(seconds); });
    }
    connect(ui.peerWidget, &QTableView::customContextMenuRequested, this,
            &RPCConsole::showPeersTableContextMenu);
    // setModel() gives the view a new selection model, so this connection must come after it.
    connect(ui.peerWidget->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &RPCConsole::peerSelected);
    // Works as a pair with the next connection: peerLayoutAboutToChange notes the selected peers'
    // ids before the rows move, and peerLayoutChanged finds them again afterwards.
    connect(m_client_model->peerTableModelHandle(), &QAbstractItemModel::layoutChanged, this,
            &RPCConsole::peerLayoutChanged);
    connect(m_client_model->peerTableModelHandle(), &QAbstractItemModel::layoutAboutToBeChanged,
            this, &RPCConsole::peerLayoutAboutToChange);

    ui.banlistWidget->setModel(m_client_model->banTableModelHandle());
    ui.banlistWidget->verticalHeader()->hide();
    ui.banlistWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    ui.banlistWidget->setSelectionBehavior(QAbstractItemView::SelectRows);
    ui.banlistWidget->setSelectionMode(QAbstractItemView::SingleSelection);
    ui.banlistWidget->setContextMenuPolicy(Qt::CustomContextMenu);
    ui.banlistWidget->setColumnWidth(BanTableModel::IpNetmask, 200);
    ui.banlistWidget->setColumnWidth(BanTableModel::BannedUntil, 250);
    ui.banlistWidget->horizontalHeader()->setStretchLastSection(true);

    m_ban_menu = new QMenu(this);
    m_ban_menu->addAction(tr("&Unban"), this, &RPCConsole::unbanSelectedNode);
    connect(ui.banlistWidget, &QTableView::customContextMenuRequested, this,
            &RPCConsole::showBanTableContextMenu);
    // A click in the ban list drops the peer selection and its details, so the two tables do not
    // both seem to be active.
    connect(ui.banlistWidget, &QTableView::clicked, this, &RPCConsole::clearSelectedNode);
    connect(m_client_model->banTableModelHandle(), &QAbstractItemModel::layoutChanged, this,
            &RPCConsole::showOrHideBanTableIfRequired);
    showOrHideBanTableIfRequired();
}

void RPCConsole::showPeersTableContextMenu(const QPoint& point) {
    if (m_ui->peerWidget->indexAt(point).isValid()) m_peers_menu->exec(QCursor::pos());
}

void RPCConsole::showBanTableContextMenu(const QPoint& point) {
    if (m_ui->banlistWidget->indexAt(point).isValid()) m_ban_menu->exec(QCursor::pos());
}

// The first argument holds only what was newly selected. Deselecting rows therefore comes in empty
// and leaves the details as they are.
void RPCConsole::peerSelected(const QItemSelection& selected, const QItemSelection&) {
    if (!m_client_model || !m_client_model->peerTableModelHandle() ||
        selected.indexes().isEmpty()) {
        return;
    }
    if (const PeerStatsEntry* entry =
            m_client_model->peerTableModelHandle()->entryAtRow(selected.indexes().first().row())) {
        showPeerDetails(entry);
    }
}

void RPCConsole::clearSelectedNode() {
    if (QItemSelectionModel* selection = m_ui->peerWidget->selectionModel())
        selection->clearSelection();
    // Without this the next peerLayoutChanged could still follow the old ids and bring back the
    // selection just cleared.
    m_followed_peers.clear();
    m_ui->detailWidget->hide();
    m_ui->peerHeading->setText(tr("Select a peer to view detailed information."));
}

void RPCConsole::disconnectSelectedNode() {
    for (const QModelIndex& index :
         GUIUtil::selectedRowsOfColumn(m_ui->peerWidget, PeerTableModel::NodeId)) {
        // The id is read from the table's NodeId column as displayed. The list of rows is
        // evaluated once before the loop, so clearing the selection inside it does not cut the
        // loop short.
        const int64_t id = index.data().toLongLong();
        if (m_node.DisconnectPeerById(id)) clearSelectedNode();
    }
}

void RPCConsole::banSelectedNode(int bantime) {
    if (!m_client_model) return;
    PeerTableModel* peers = m_client_model->peerTableModelHandle();
    for (const QModelIndex& index :
         GUIUtil::selectedRowsOfColumn(m_ui->peerWidget, PeerTableModel::NodeId)) {
        const int64_t id = index.data().toLongLong();
        // Looked up by id instead of taking the index's own row, since what counts is where the
        // peer is now.
        const int row = peers->rowForPeerId(id);
        // The peer left since it was selected.
        if (row < 0) return;
        if (const PeerStatsEntry* entry = peers->entryAtRow(row)) {
            const CNetAddress& address = std::get<0>(*entry).m_addr;
            // The ban is set before the disconnect, so there is no moment when the peer is gone
            // while its address is still free to return. Both calls act on the address, so other
            // peers connected from it are dropped as well.
            m_node.BanAddress(address, bantime);
            m_node.DisconnectPeersAtAddress(address);
        }
    }
    clearSelectedNode();
    m_client_model->banTableModelHandle()->refresh();
}

void RPCConsole::unbanSelectedNode() {
    if (!m_client_model) return;
    for (const QModelIndex& index :
         GUIUtil::selectedRowsOfColumn(m_ui->banlistWidget, BanTableModel::IpNetmask)) {
        CNetSubnet subnet;
        // The subnet is parsed back from the text shown in the table. Text that does not parse, or
        // a ban the node does not lift, leaves the table as it is.
        if (ParseSubnet(index.data().toString().toStdString(), subnet) && m_node.LiftBan(subnet)) {
            m_client_model->banTableModelHandle()->refresh();
        }
    }
}

void RPCConsole::showOrHideBanTableIfRequired() {
    if (!m_client_model) return;
    const bool visible = m_client_model->banTableModelHandle()->isNonEmpty();
    m_ui->banlistWidget->setVisible(visible);
    m_ui->banHeading->setVisible(visible);
}

// Ids are kept because neither row numbers nor entry pointers can be relied on once the model
// rearranges itself. A selected row yields one index per column, so its id is in the list several
// times; selecting the same row again later changes nothing.
void RPCConsole::peerLayoutAboutToChange() {
    m_followed_peers.clear();
    if (!m_ui->peerWidget->selectionModel()) return;
    for (const QModelIndex& index : m_ui->peerWidget->selectionModel()->selectedIndexes()) {
        if (const auto* entry = static_cast<const PeerStatsEntry*>(index.internalPointer())) {
            m_followed_peers.append(std::get<0>(*entry).m_id);
        }
    }
}

// Follows the first remembered peer. If it was selected in row 2 and is now in row 5, the
// selection is rebuilt at the new rows; if the row is unchanged, only its details are refreshed,
// which keeps the figures current. If that peer has left, a remaining selection is cleared along
// with the details.
void RPCConsole::peerLayoutChanged() {
    if (!m_client_model || !m_client_model->peerTableModelHandle() || m_followed_peers.isEmpty()) {
        return;
    }
    PeerTableModel* peers = m_client_model->peerTableModelHandle();
    const QModelIndexList selection = m_ui->peerWidget->selectionModel()->selectedIndexes();
    const int selected_row = selection.isEmpty() ? -1 : selection.first().row();
    const int detail_row = peers->rowForPeerId(m_followed_peers.first());
    if (detail_row < 0) {
        if (selected_row >= 0) clearSelectedNode();
        return;
    }
    const PeerStatsEntry* entry = peers->entryAtRow(detail_row);
    if (detail_row != selected_row) {
        const QList<int64_t> followed = m_followed_peers;
        m_ui->peerWidget->selectionModel()->clearSelection();
        for (const int64_t id : followed) {
            const int row = peers->rowForPeerId(id);
            // Other remembered peers may have left as well; they are skipped and the rest stay
            // selected.
            if (row < 0) continue;
            m_ui->peerWidget->selectionModel()->select(
                peers->index(row, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        }
        m_followed_peers = followed;
    }
    // Selecting rows above runs peerSelected(), which may have shown another peer's details. This
    // last call makes the pane end up on the first followed one.
    if (entry) showPeerDetails(entry);
}

// The argument must point to a PeerStatsEntry, the tuple of connection figures, a flag and the
// chain state; the untyped pointer is cast back without a check.
void RPCConsole::showPeerDetails(const void* opaque) {
    Ui::RPCConsole& ui = *m_ui;
    const auto& [stats, state_available, state] = *static_cast<const PeerStatsEntry*>(opaque);
    const int64_t now = SystemTimeSeconds();
    QString heading = QString::fromStdString(stats.m_addr_name) + " " +
                      tr("(node id: %1)").arg(QString::number(stats.m_id));
    if (!stats.m_addr_local.empty()) {
        heading += "<br />" + tr("via %1").arg(QString::fromStdString(stats.m_addr_local));
    }
    ui.peerHeading->setText(heading);
    ui.peerServices->setText(GUIUtil::serviceFlagsText(stats.m_services));
    // A time of 0 means that nothing was sent yet. Without the test the label would show the whole
    // time since 1970 as a duration. The same holds for the last receipt below.
    ui.peerLastSend->setText(stats.m_last_send
                                 ? GUIUtil::durationText(static_cast<int>(now - stats.m_last_send))
                                 : tr("never"));
    ui.peerLastRecv->setText(stats.m_last_recv
                                 ? GUIUtil::durationText(static_cast<int>(now - stats.m_last_recv))
                                 : tr("never"));
    ui.peerBytesSent->setText(GUIUtil::byteCountText(stats.m_bytes_sent));
    ui.peerBytesRecv->setText(GUIUtil::byteCountText(stats.m_bytes_received));
    ui.peerConnTime->setText(GUIUtil::durationText(static_cast<int>(now - stats.m_connected_time)));
    ui.peerPingTime->setText(GUIUtil::pingMillisText(stats.m_ping_time_us));
    ui.peerPingWait->setText(GUIUtil::pingMillisText(stats.m_ping_wait_us));
    ui.peerMinPing->setText(GUIUtil::pingMillisText(stats.m_min_ping_us));
    ui.timeoffset->setText(GUIUtil::secondsText(static_cast<int>(stats.m_time_offset)));
    ui.peerVersion->setText(QString::number(stats.m_version));
    // What the peer announced is its own text, never markup.
    ui.peerSubversion->setTextFormat(Qt::PlainText);
    ui.peerSubversion->setText(QString::fromStdString(stats.m_clean_user_agent));
    ui.peerDirection->setText(stats.m_inbound ? tr("Inbound") : tr("Outbound"));
    ui.peerHeight->setText(QString::number(stats.m_starting_height));
    if (stats.m_permissions == 0) {
        ui.peerPermissions->setText(tr("N/A"));
    } else {
        QStringList names;
        for (const std::string& name : PermissionFlagNames(stats.m_permissions)) {
            names << QString::fromStdString(name);
        }
        ui.peerPermissions->setText(names.join(" & "));
    }
    ui.peerMappedAS->setText(stats.m_mapped_as ? QString::number(stats.m_mapped_as) : tr("N/A"));
    // The two heights are read only when the flag says the state was obtained. Zero is a real
    // height, the genesis block's, so only negative values are shown as unknown.
    if (state_available) {
        ui.peerSyncHeight->setText(state.m_sync_height >= 0 ? QString::number(state.m_sync_height)
                                                            : tr("Unknown"));
        ui.peerCommonHeight->setText(
            state.m_common_height >= 0 ? QString::number(state.m_common_height) : tr("Unknown"));
    }
    ui.detailWidget->show();
}
