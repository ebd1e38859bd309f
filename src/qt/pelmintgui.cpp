/*
 * Builds the main window and keeps its menus, tool bar, status bar and tray icon in step with the
 * node and the open wallets. The constructor lays out the parts in a fixed order with the wallet
 * actions disabled; attachClientModel later brings in the node's counts and sync progress, and
 * installWalletController brings in the wallets. User actions go from a QAction to a slot here and
 * from there to the wallet frame, the console or a dialog. Messages from node threads come in
 * through QueueMessageBoxToWindow, which moves them to the window's thread and waits for the
 * answer to a modal one. The unit control at the end writes the chosen unit to the options model.
 */
#include <chainparams.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/guiutil_widgets.h>
#include <qt/modaloverlay.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/optionsdialog.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintgui.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/rpcconsole.h>
#include <qt/syncstate.h>
#include <qt/walletcontroller.h>
#include <qt/walletframe.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QProgressDialog>
#include <QScreen>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QUrl>
#include <QWindow>
#include <cassert>
#include <future>
#include <utility>

namespace {

const QString APPLICATION_TITLE = QStringLiteral("Tarnvale Core");
// The constructor restores what the destructor saved under this key, so a changed name loses the
// stored window position.
const char* const GEOMETRY_KEY = "MainWindowGeometry";

// A function-local static is built on the first call, whatever the order in which other globals
// are set up. The window's constructor already calls help_message, so setDialogs has to run before
// the window is made for that dialog to exist; open_uri and the about box are looked up at the
// click.
PelmintGUI::Dialogs& ProgramDialogs() {
    static PelmintGUI::Dialogs dialogs;
    return dialogs;
}

}  // namespace

void PelmintGUI::setDialogs(Dialogs dialogs) { ProgramDialogs() = std::move(dialogs); }

PelmintGUI::PelmintGUI(interfaces::Node& node, const PlatformStyle* platform_style,
                       const ChainStyle* chain_style, QWidget* parent)
    : QMainWindow(parent),
      m_node(node),
      m_tray_icon_menu(new QMenu()),
      m_platform_style(platform_style),
      m_chain_style(chain_style) {
    // message() takes a bool*, and Qt can carry an argument through a queued connection or a call
    // by name only when its type is registered.
    qRegisterMetaType<bool*>("bool*");
    // With nothing stored yet the byte array is empty and restoreGeometry fails, so the window is
    // centred instead. With an available width of 0 to 1919 and a frame from 100 to 899, the
    // centres are 959 and 499, and the window moves 460 to the right.
    if (!restoreGeometry(QSettings().value(GEOMETRY_KEY).toByteArray())) {
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect frame = frameGeometry();
        const QPoint target((available.left() + available.right()) / 2,
                            (available.top() + available.bottom()) / 2);
        const QPoint centre((frame.left() + frame.right()) / 2, (frame.top() + frame.bottom()) / 2);
        move(pos() + target - centre);
    }
    m_enable_wallet = !gArgs.GetFlagArg("-disablewallet", false);

    QApplication::setWindowIcon(m_chain_style->trayWindowIcon());
    setWindowIcon(m_chain_style->trayWindowIcon());
    // The wallet frame is made further down, so this title carries no wallet name yet;
    // setCurrentWallet refreshes it once a wallet is chosen.
    refreshWindowTitle();

    // The console has no parent, which makes it a window of its own and leaves its deletion to the
    // destructor. It must exist before buildActions and buildMenuBar, which connect to it and ask
    // it for the captions of its tabs.
    m_rpc_console = new RPCConsole(node, m_platform_style, nullptr);
    if (ProgramDialogs().help_message)
        m_help_message_dialog = ProgramDialogs().help_message(this, false);

    if (m_enable_wallet) {
        m_wallet_frame = new WalletFrame(m_platform_style, this);
        setCentralWidget(m_wallet_frame);
    } else {
        setCentralWidget(m_rpc_console);
        Q_EMIT consoleShown(m_rpc_console);
    }

    // Made after the central widget, which it is given, and before buildActions, which connects
    // its signal to the tab group.
    m_modal_overlay = new ModalOverlay(m_enable_wallet, centralWidget());
    setAcceptDrops(true);

    buildActions();
    buildMenuBar();
    buildToolBars();
    if (QSystemTrayIcon::isSystemTrayAvailable()) buildTrayIcon();
    // Comes after buildTrayIcon because it is handed m_tray_icon, which is not created on a
    // desktop without a system tray.
    m_notificator = new Notificator(QApplication::applicationName(), m_tray_icon, this);
    buildStatusBar();
    installEventFilter(this);
    // No wallet is open at this point; attachWalletModel enables these actions with the first one.
    enableWalletActions(false);
    attachNodeMessageHandler();

    connect(m_connections_control, &GUIUtil::ClickableLabel::clicked,
            [this] { m_node.SwitchNetworkActivity(!m_node.IsNetworkActive()); });
    connect(m_label_proxy_icon, &GUIUtil::ClickableLabel::clicked,
            [this] { openOptionsAtTab(OptionsDialog::Network); });
    connect(m_label_blocks_icon, &GUIUtil::ClickableLabel::clicked, this,
            &PelmintGUI::showModalOverlay);
    connect(m_progress_bar, &GUIUtil::ClickableProgressBar::clicked, this,
            &PelmintGUI::showModalOverlay);
    if (m_wallet_frame) {
        connect(m_wallet_frame, &WalletFrame::requestedSyncWarningInfo, this,
                &PelmintGUI::showModalOverlay);
    }

    GUIUtil::addCtrlWCloseShortcut(this);
}

PelmintGUI::~PelmintGUI() {
    // Released before the handlers are disconnected: a node thread that is still inside a handler
    // then gets false back, where it would otherwise post a call to a window that is being
    // destroyed.
    m_node_messages.release();
    detachNodeMessageHandlers();
    QSettings().setValue(GEOMETRY_KEY, saveGeometry());
    if (m_tray_icon) m_tray_icon->hide();
    delete m_rpc_console;
}

void PelmintGUI::buildActions() {
    m_tab_group = new QActionGroup(this);
    // The signal's bool goes straight into setEnabled, so true enables the tabs and false disables
    // them. Actions outside the group, such as the menu copies below, are not affected.
    connect(m_modal_overlay, &ModalOverlay::triggered, m_tab_group, &QActionGroup::setEnabled);

    // A QActionGroup is exclusive by default, so checking one tab unchecks the others. The key is
    // added to Alt, which makes Key_1 the shortcut Alt+1.
    auto tab = [this](const QString& icon, const QString& text, const QString& tip, int key) {
        QAction* action = new QAction(m_platform_style->tintedIcon(icon), text, this);
        action->setStatusTip(tip);
        action->setToolTip(tip);
        action->setCheckable(true);
        action->setShortcut(QKeySequence(int(Qt::ALT) + key));
        m_tab_group->addAction(action);
        return action;
    };
    auto plain = [this](const QString& text, const QString& tip) {
        QAction* action = new QAction(text, this);
        action->setStatusTip(tip);
        return action;
    };
    // The tray menu needs send and receive entries that carry no check mark and stay out of the
    // exclusive tab group, so it gets separate actions with the same text and tip, not the tab
    // actions themselves.
    auto menu_copy = [this](QAction* of) {
        QAction* action = new QAction(of->text(), this);
        action->setStatusTip(of->statusTip());
        action->setToolTip(action->statusTip());
        return action;
    };

    m_overview_action = tab(QStringLiteral(":/icons/overview"), tr("&Overview"),
                            tr("Show general overview of wallet"), Qt::Key_1);
    m_send_coins_action = tab(QStringLiteral(":/icons/send"), tr("&Send"),
                              tr("Send coins to a Tarnvale address"), Qt::Key_2);
    m_send_coins_menu_action = menu_copy(m_send_coins_action);
    m_receive_coins_action =
        tab(QStringLiteral(":/icons/receiving_addresses"), tr("&Receive"),
            tr("Request payments (generates QR codes and tarnvale: URIs)"), Qt::Key_3);
    m_receive_coins_menu_action = menu_copy(m_receive_coins_action);
    m_history_action = tab(QStringLiteral(":/icons/history"), tr("&Transactions"),
                           tr("Browse transaction history"), Qt::Key_4);

    m_quit_action = plain(tr("E&xit"), tr("Quit application"));
    m_quit_action->setShortcut(QKeySequence(int(Qt::CTRL) + Qt::Key_Q));
    m_quit_action->setMenuRole(QAction::QuitRole);
    m_about_action = plain(tr("&About %1").arg(APPLICATION_TITLE),
                           tr("Show information about %1").arg(APPLICATION_TITLE));
    m_about_action->setMenuRole(QAction::AboutRole);
    // Stays disabled, like the options and node window actions, until showEvent finds the window
    // on screen.
    m_about_action->setEnabled(false);
    m_about_qt_action = plain(tr("About &Qt"), tr("Show information about Qt"));
    m_about_qt_action->setMenuRole(QAction::AboutQtRole);
    m_options_action =
        plain(tr("&Options..."), tr("Modify configuration options for %1").arg(APPLICATION_TITLE));
    m_options_action->setMenuRole(QAction::PreferencesRole);
    m_options_action->setEnabled(false);
    m_toggle_hide_action = plain(tr("&Show / Hide"), tr("Show or hide the main Window"));
    m_encrypt_wallet_action =
        plain(tr("&Encrypt Wallet..."), tr("Encrypt the private keys that belong to your wallet"));
    // The check mark shows whether the active wallet is encrypted. A click toggles it before any
    // encryption has happened; showEncryptionStatus sets it to the real state.
    m_encrypt_wallet_action->setCheckable(true);
    m_backup_wallet_action =
        plain(tr("&Backup Wallet..."), tr("Backup wallet to another location"));
    m_change_passphrase_action =
        plain(tr("&Change Passphrase..."), tr("Change the passphrase used for wallet encryption"));
    m_sign_message_action =
        plain(tr("Sign &message..."),
              tr("Sign messages with your Tarnvale addresses to prove you own them"));
    m_verify_message_action =
        plain(tr("&Verify message..."),
              tr("Verify messages to ensure they were signed with specified Tarnvale addresses"));
    m_load_psbt_action =
        plain(tr("&Load PSBT from file..."), tr("Load Partially Signed Tarnvale Transaction"));
    m_load_psbt_clipboard_action =
        plain(tr("Load PSBT from clipboard..."),
              tr("Load Partially Signed Tarnvale Transaction from clipboard"));
    m_open_rpc_console_action =
        plain(tr("Node window"), tr("Open node debugging and diagnostic console"));
    m_open_rpc_console_action->setObjectName(QStringLiteral("openRPCConsoleAction"));
    m_open_rpc_console_action->setEnabled(false);
    m_used_sending_addresses_action =
        plain(tr("&Sending addresses"), tr("Show the list of used sending addresses and labels"));
    m_used_receiving_addresses_action = plain(
        tr("&Receiving addresses"), tr("Show the list of used receiving addresses and labels"));
    m_open_action = plain(tr("Open &URI..."), tr("Open a tarnvale: URI"));
    m_open_wallet_action = plain(tr("Open Wallet"), tr("Open a wallet"));
    m_open_wallet_action->setEnabled(false);
    m_open_wallet_menu = new QMenu(this);
    m_close_wallet_action = plain(tr("Close Wallet..."), tr("Close wallet"));
    m_create_wallet_action = plain(tr("Create Wallet..."), tr("Create a new wallet"));
    m_create_wallet_action->setEnabled(false);
    m_close_all_wallets_action = plain(tr("Close All Wallets..."), tr("Close all wallets"));
    m_show_help_message_action =
        plain(tr("&Command-line options"),
              tr("Show the %1 help message to get a list with possible Tarnvale command-line "
                 "options")
                  .arg(APPLICATION_TITLE));
    // The default role lets Qt on macOS move an entry into the application menu by guessing from
    // its text, and this text contains "options". NoRole keeps it in the help menu.
    m_show_help_message_action->setMenuRole(QAction::NoRole);
    m_mask_values_action = plain(tr("&Mask values"), tr("Mask the values in the Overview tab"));
    m_mask_values_action->setShortcut(QKeySequence(int(Qt::CTRL) + Qt::SHIFT + Qt::Key_M));
    m_mask_values_action->setCheckable(true);

    // Connected ahead of the page slots below. Qt runs slots in the order of connection, so the
    // window is brought up first and the page changes after that.
    auto bring_back = [this] { showNormalIfMinimized(false); };
    connect(m_overview_action, &QAction::triggered, this, bring_back);
    connect(m_overview_action, &QAction::triggered, this, &PelmintGUI::gotoOverviewPage);
    for (QAction* send : {m_send_coins_action, m_send_coins_menu_action}) {
        connect(send, &QAction::triggered, this, bring_back);
        // The lambda is needed for the default argument: a pointer to the member would not supply
        // the empty address, and the signal's bool does not fit the parameter.
        connect(send, &QAction::triggered, this, [this] { gotoSendCoinsPage(); });
    }
    for (QAction* receive : {m_receive_coins_action, m_receive_coins_menu_action}) {
        connect(receive, &QAction::triggered, this, bring_back);
        connect(receive, &QAction::triggered, this, &PelmintGUI::gotoReceiveCoinsPage);
    }
    connect(m_history_action, &QAction::triggered, this, bring_back);
    connect(m_history_action, &QAction::triggered, this, &PelmintGUI::gotoHistoryPage);
    // quit only asks the event loop to end, so the slot connected after it still runs and hides
    // the console, which as a window of its own would otherwise stay visible during shutdown.
    connect(m_quit_action, &QAction::triggered, qApp, &QCoreApplication::quit);
    connect(m_quit_action, &QAction::triggered, m_rpc_console, &QWidget::hide);
    connect(m_about_action, &QAction::triggered, this, &PelmintGUI::aboutClicked);
    connect(m_about_qt_action, &QAction::triggered, qApp, &QApplication::aboutQt);
    connect(m_options_action, &QAction::triggered, this, &PelmintGUI::optionsClicked);
    connect(m_toggle_hide_action, &QAction::triggered, this, &PelmintGUI::toggleHidden);
    connect(m_show_help_message_action, &QAction::triggered, this,
            &PelmintGUI::showHelpMessageClicked);
    connect(m_open_rpc_console_action, &QAction::triggered, this, &PelmintGUI::showDebugWindow);
    // Without wallet support there is no frame to connect to. The actions still exist, so code
    // such as enableWalletActions can use them without a check, but buildMenuBar and
    // attachTrayMenu leave them out.
    if (m_wallet_frame) {
        connect(m_encrypt_wallet_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::encryptWallet);
        connect(m_backup_wallet_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::backupWallet);
        connect(m_change_passphrase_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::changePassphrase);
        connect(m_sign_message_action, &QAction::triggered, this, bring_back);
        connect(m_sign_message_action, &QAction::triggered, this, [this] { gotoSignMessageTab(); });
        connect(m_load_psbt_action, &QAction::triggered, this, [this] { gotoLoadPSBT(false); });
        connect(m_load_psbt_clipboard_action, &QAction::triggered, this,
                [this] { gotoLoadPSBT(true); });
        connect(m_verify_message_action, &QAction::triggered, this, bring_back);
        connect(m_verify_message_action, &QAction::triggered, this,
                [this] { gotoVerifyMessageTab(); });
        connect(m_used_sending_addresses_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::usedSendingAddresses);
        connect(m_used_receiving_addresses_action, &QAction::triggered, m_wallet_frame,
                &WalletFrame::usedReceivingAddresses);
        connect(m_open_action, &QAction::triggered, this, &PelmintGUI::openClicked);
        connect(m_open_wallet_menu, &QMenu::aboutToShow, this, &PelmintGUI::fillOpenWalletMenu);
        connect(m_close_wallet_action, &QAction::triggered, this, [this] {
            // The controller is installed after the window is built, so it is looked up at the
            // click. With no active wallet there is nothing to close and the click does nothing.
            if (m_wallet_controller && m_wallet_frame->activeWalletModel())
                m_wallet_controller->confirmAndCloseWallet(m_wallet_frame->activeWalletModel(),
                                                           this);
        });
        connect(m_create_wallet_action, &QAction::triggered, this,
                &PelmintGUI::onCreateWalletAction);
        connect(m_close_all_wallets_action, &QAction::triggered, this, [this] {
            if (m_wallet_controller) m_wallet_controller->confirmAndCloseAll(this);
        });
        connect(m_mask_values_action, &QAction::toggled, this, &PelmintGUI::setPrivacy);
    }

    connect(new QShortcut(QKeySequence(int(Qt::CTRL) + Qt::SHIFT + Qt::Key_C), this),
            &QShortcut::activated, this, &PelmintGUI::showDebugWindowActivateConsole);
    connect(new QShortcut(QKeySequence(int(Qt::CTRL) + Qt::SHIFT + Qt::Key_D), this),
            &QShortcut::activated, this, &PelmintGUI::showDebugWindow);
}

void PelmintGUI::buildMenuBar() {
    m_app_menu_bar = menuBar();

    QMenu* file = m_app_menu_bar->addMenu(tr("&File"));
    if (m_enable_wallet) {
        file->addAction(m_create_wallet_action);
        file->addAction(m_open_wallet_action);
        file->addAction(m_close_wallet_action);
        file->addAction(m_close_all_wallets_action);
        file->addSeparator();
        file->addAction(m_open_action);
        file->addAction(m_backup_wallet_action);
        file->addAction(m_sign_message_action);
        file->addAction(m_verify_message_action);
        file->addAction(m_load_psbt_action);
        file->addAction(m_load_psbt_clipboard_action);
        file->addSeparator();
    }
    file->addAction(m_quit_action);

    QMenu* settings = m_app_menu_bar->addMenu(tr("&Settings"));
    if (m_enable_wallet) {
        settings->addAction(m_encrypt_wallet_action);
        settings->addAction(m_change_passphrase_action);
        settings->addSeparator();
        settings->addAction(m_mask_values_action);
        settings->addSeparator();
    }
    settings->addAction(m_options_action);

    QMenu* window = m_app_menu_bar->addMenu(tr("&Window"));
    QAction* minimize = window->addAction(tr("Minimize"));
    minimize->setShortcut(QKeySequence(int(Qt::CTRL) + Qt::Key_M));
    connect(minimize, &QAction::triggered, [] {
        if (QWidget* active = QApplication::activeWindow()) active->showMinimized();
    });
    // The entry is off when no window has the focus, when the focused one is a dialog, or when it
    // is already minimized. Passing minimize as the context object ends the connection when the
    // action is deleted, so the captured pointer is not used after that.
    connect(qApp, &QGuiApplication::focusWindowChanged, minimize, [minimize](QWindow* window) {
        minimize->setEnabled(window != nullptr && (window->flags() & Qt::Dialog) != Qt::Dialog &&
                             window->windowState() != Qt::WindowMinimized);
    });
    if (m_enable_wallet) {
        window->addSeparator();
        window->addAction(m_used_sending_addresses_action);
        window->addAction(m_used_receiving_addresses_action);
    }
    window->addSeparator();
    for (const RPCConsole::TabTypes tab :
         {RPCConsole::TabTypes::InformationTab, RPCConsole::TabTypes::ConsoleTab,
          RPCConsole::TabTypes::TrafficTab, RPCConsole::TabTypes::PeersTab}) {
        QAction* entry = window->addAction(m_rpc_console->tabCaption(tab));
        entry->setShortcut(RPCConsole::tabKeySequence(tab));
        connect(entry, &QAction::triggered, [this, tab] {
            // The tab is chosen before the console is raised, so that it comes up on the right
            // page.
            m_rpc_console->setTabFocus(tab);
            showDebugWindow();
        });
    }

    QMenu* help = m_app_menu_bar->addMenu(tr("&Help"));
    help->addAction(m_show_help_message_action);
    help->addSeparator();
    help->addAction(m_about_action);
    help->addAction(m_about_qt_action);
}

void PelmintGUI::buildToolBars() {
    if (!m_enable_wallet) return;
    m_app_tool_bar = addToolBar(tr("Tabs toolbar"));
    m_app_tool_bar->setContextMenuPolicy(Qt::PreventContextMenu);
    m_app_tool_bar->setMovable(false);
    m_app_tool_bar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_app_tool_bar->addAction(m_overview_action);
    m_app_tool_bar->addAction(m_send_coins_action);
    m_app_tool_bar->addAction(m_receive_coins_action);
    m_app_tool_bar->addAction(m_history_action);
    m_overview_action->setChecked(true);

    // An expanding blank widget takes the free width and pushes the wallet selector to the far end
    // of the bar.
    QWidget* spacer = new QWidget();
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_app_tool_bar->addWidget(spacer);

    m_wallet_selector = new QComboBox();
    m_wallet_selector->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // Connected while the list is still empty. Adding the first item moves the index from -1 to 0
    // and emits this signal, which is how the first wallet becomes the current one.
    connect(m_wallet_selector, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &PelmintGUI::setCurrentWalletBySelectorIndex);
    m_wallet_selector_label = new QLabel();
    m_wallet_selector_label->setText(tr("Wallet:") + QStringLiteral(" "));
    m_wallet_selector_label->setBuddy(m_wallet_selector);
    // Widgets in a tool bar are shown and hidden through the action that addWidget returns, not by
    // calling setVisible on the widget. Both actions are kept for that and start hidden, since a
    // choice needs at least two wallets.
    m_wallet_selector_label_action = m_app_tool_bar->addWidget(m_wallet_selector_label);
    m_wallet_selector_action = m_app_tool_bar->addWidget(m_wallet_selector);
    m_wallet_selector_label_action->setVisible(false);
    m_wallet_selector_action->setVisible(false);
}

void PelmintGUI::buildTrayIcon() {
    m_tray_icon = new QSystemTrayIcon(m_chain_style->trayWindowIcon(), this);
    m_tray_icon->setToolTip(tr("%1 client").arg(APPLICATION_TITLE) + QStringLiteral(" ") +
                            m_chain_style->titleSuffix());
}

// Runs when a client model is attached, not when the icon is made, so the tray offers no actions
// while the node is still loading.
void PelmintGUI::attachTrayMenu() {
    if (!m_tray_icon) return;
    m_tray_icon->setContextMenu(m_tray_icon_menu.get());
    // A second attach would otherwise connect again, and one click would then toggle the window
    // twice and leave it as it was.
    connect(m_tray_icon, &QSystemTrayIcon::activated, this, &PelmintGUI::trayIconActivated,
            Qt::UniqueConnection);
    m_tray_icon_menu->addAction(m_toggle_hide_action);
    m_tray_icon_menu->addSeparator();
    if (m_enable_wallet) {
        m_tray_icon_menu->addAction(m_send_coins_menu_action);
        m_tray_icon_menu->addAction(m_receive_coins_menu_action);
        m_tray_icon_menu->addSeparator();
        m_tray_icon_menu->addAction(m_sign_message_action);
        m_tray_icon_menu->addAction(m_verify_message_action);
        m_tray_icon_menu->addSeparator();
    }
    m_tray_icon_menu->addAction(m_options_action);
    m_tray_icon_menu->addAction(m_open_rpc_console_action);
    m_tray_icon_menu->addSeparator();
    m_tray_icon_menu->addAction(m_quit_action);
}

void PelmintGUI::buildStatusBar() {
    statusBar()->setSizeGripEnabled(false);
    QFrame* frame = new QFrame();
    frame->setContentsMargins(0, 0, 0, 0);
    frame->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    QHBoxLayout* layout = new QHBoxLayout(frame);
    layout->setContentsMargins(3, 0, 3, 0);
    layout->setSpacing(3);
    // The wallet controls are created even without wallet support, because attachClientModel uses
    // the unit control without asking whether it is there. The check further down only decides
    // whether they are placed in the bar.
    m_unit_display_control = new UnitDisplayStatusBarControl(m_platform_style);
    m_label_wallet_encryption_icon = new QLabel();
    m_label_wallet_hd_status_icon = new QLabel();
    m_label_proxy_icon = new GUIUtil::ClickableLabel();
    m_connections_control = new GUIUtil::ClickableLabel();
    m_label_blocks_icon = new GUIUtil::ClickableLabel();
    // Tests and style sheets find them by these names.
    m_unit_display_control->setObjectName(QStringLiteral("unitDisplayControl"));
    m_label_proxy_icon->setObjectName(QStringLiteral("labelProxyIcon"));
    m_connections_control->setObjectName(QStringLiteral("connectionsControl"));
    m_label_blocks_icon->setObjectName(QStringLiteral("labelBlocksIcon"));
    if (m_enable_wallet) {
        layout->addStretch();
        layout->addWidget(m_unit_display_control);
        layout->addStretch();
        layout->addWidget(m_label_wallet_encryption_icon);
        layout->addWidget(m_label_wallet_hd_status_icon);
    }
    layout->addWidget(m_label_proxy_icon);
    layout->addStretch();
    layout->addWidget(m_connections_control);
    layout->addStretch();
    layout->addWidget(m_label_blocks_icon);
    layout->addStretch();

    m_progress_bar_label = new QLabel();
    m_progress_bar_label->setObjectName(QStringLiteral("syncProgressLabel"));
    m_progress_bar_label->setVisible(false);
    m_progress_bar = new GUIUtil::ClickableProgressBar();
    m_progress_bar->setObjectName(QStringLiteral("syncProgressBar"));
    m_progress_bar->setAlignment(Qt::AlignCenter);
    m_progress_bar->setVisible(false);
    // The style's class name is the test: the two Windows styles named below get a bar drawn by a
    // style sheet, and other styles draw their own.
    const QString style_name = QApplication::style()->metaObject()->className();
    if (style_name == QLatin1String("QWindowsStyle") ||
        style_name == QLatin1String("QWindowsXPStyle")) {
        m_progress_bar->setStyleSheet(QStringLiteral(
            "QProgressBar { background-color: #e8e8e8; border: 1px solid grey; border-radius: "
            "7px; padding: 1px; text-align: center; } QProgressBar::chunk { background: "
            "QLinearGradient(x1: 0, y1: 0, x2: 1, y2: 0, stop: 0 #FF8000, stop: 1 orange); "
            "border-radius: 7px; margin: 0px; }"));
    }
    statusBar()->addWidget(m_progress_bar_label);
    statusBar()->addWidget(m_progress_bar);
    // A temporary status bar message covers widgets added with addWidget but not permanent ones,
    // so the icons stay visible while the two sync widgets can disappear. That is why eventFilter
    // swallows status tips during a sync and setNumBlocks clears the message.
    statusBar()->addPermanentWidget(frame);
}

void PelmintGUI::showStatusIcon(QLabel* label, const QString& resource) {
    // A label given its pixmap again lays out and repaints again: at every
    // tip that is the window thread's time the node's sync waits for.
    QString& shown = m_status_icons[label];
    // A label seen for the first time has an empty entry, so its first icon is always set. Set
    // these icons through this method only; a pixmap changed elsewhere would not be recorded, and
    // a later call for the recorded icon would be skipped.
    if (shown == resource) return;
    shown = resource;
    label->setPixmap(m_platform_style->tintedPixmap(resource, QSize(16, 16)));
}

void PelmintGUI::attachClientModel(ClientModel* client_model,
                                   interfaces::BlockAndHeaderTipInfo* tip_info) {
    m_client_model = client_model;
    if (client_model) {
        attachTrayMenu();
        refreshNetworkIndicator();
        connect(client_model, &ClientModel::numConnectionsChanged, this,
                &PelmintGUI::setNumConnections);
        connect(client_model, &ClientModel::networkActiveChanged, this,
                &PelmintGUI::setNetworkActive);
        // A caller may pass no tip; the window then starts from a default-constructed one.
        const interfaces::BlockAndHeaderTipInfo tip =
            tip_info ? *tip_info : interfaces::BlockAndHeaderTipInfo{};
        m_modal_overlay->noteBestHeaderHeight(tip.best_header_height,
                                              QDateTime::fromSecsSinceEpoch(tip.best_header_time));
        // The client model's signals report changes, so the state known at the start is pushed in
        // by hand, first the best header and then the tip. numBlocksChanged is connected only
        // afterwards.
        setNumBlocks(tip.tip_height, QDateTime::fromSecsSinceEpoch(tip.tip_time),
                     tip.tip_verification_progress, false, SynchronizationState::INIT_DOWNLOAD);
        connect(client_model, &ClientModel::numBlocksChanged, this, &PelmintGUI::setNumBlocks);
        // The signal carries three arguments and message() takes five, so the lambda lets the
        // defaults fill in the last two: no place for an answer and no details.
        connect(client_model, &ClientModel::message, this,
                [this](const QString& title, const QString& text, unsigned int style) {
                    message(title, text, style);
                });
        connect(client_model, &ClientModel::showProgress, this, &PelmintGUI::showProgress);
        m_rpc_console->attachClientModel(client_model, tip.tip_height, tip.tip_time,
                                         tip.tip_verification_progress);
        showProxyIndicator();
        if (m_wallet_frame) m_wallet_frame->attachClientModel(client_model);
        if (OptionsModel* options = client_model->optionsModelHandle()) {
            m_unit_display_control->attachOptionsModel(options);
            if (m_tray_icon) {
                connect(options, &OptionsModel::hideTrayIconChanged, this,
                        &PelmintGUI::setTrayIconVisible);
                // buildTrayIcon creates the icon without showing it. It appears here at the
                // earliest, once the user's option can be read.
                m_tray_icon->setVisible(!options->hideTrayIcon());
            }
        }
    } else {
        // Taken when the client model goes away. The tray can no longer bring the window back, and
        // because m_client_model is now null, showNormalIfMinimized does nothing either. The
        // console and the wallet frame are told so that they drop the model too.
        m_toggle_hide_action->setEnabled(false);
        if (m_tray_icon_menu) m_tray_icon_menu->clear();
        m_rpc_console->attachClientModel(nullptr, 0, 0, 0.0);
        if (m_wallet_frame) m_wallet_frame->attachClientModel(nullptr);
    }
}

void PelmintGUI::enableWalletActions(bool enabled) {
    // Creating and opening a wallet are left out on purpose: they have to work with no wallet
    // open, and installWalletController enables them.
    for (QAction* action :
         {m_overview_action, m_send_coins_action, m_send_coins_menu_action, m_receive_coins_action,
          m_receive_coins_menu_action, m_history_action, m_encrypt_wallet_action,
          m_backup_wallet_action, m_change_passphrase_action, m_sign_message_action,
          m_verify_message_action, m_used_sending_addresses_action,
          m_used_receiving_addresses_action, m_open_action, m_close_wallet_action,
          m_close_all_wallets_action})
        action->setEnabled(enabled);
}

void PelmintGUI::refreshWindowTitle() {
    QString title = APPLICATION_TITLE;
    // The unnamed default wallet adds nothing.
    if (WalletModel* model = m_wallet_frame ? m_wallet_frame->activeWalletModel() : nullptr) {
        if (!model->walletNameText().isEmpty())
            title += QStringLiteral(" - ") + model->walletDisplayLabel();
    }
    // With a wallet labelled "savings" and the suffix "[test]", the title reads "Tarnvale Core -
    // savings - [test]". An empty part leaves out its dash as well.
    if (!m_chain_style->titleSuffix().isEmpty())
        title += QStringLiteral(" - ") + m_chain_style->titleSuffix();
    setWindowTitle(title);
}

bool PelmintGUI::privacyModeOn() const { return m_mask_values_action->isChecked(); }

void PelmintGUI::installWalletController(WalletController* wallet_controller) {
    // A controller can be installed once and must not be null; a second call stops the program.
    assert(!m_wallet_controller);
    assert(wallet_controller);
    m_wallet_controller = wallet_controller;
    m_create_wallet_action->setEnabled(true);
    m_open_wallet_action->setEnabled(true);
    m_open_wallet_action->setMenu(m_open_wallet_menu);
    connect(wallet_controller, &WalletController::walletAdded, this,
            &PelmintGUI::attachWalletModel);
    connect(wallet_controller, &WalletController::walletRemoved, this,
            &PelmintGUI::detachWalletModel);
    // Wallets opened before this point were added while nothing was connected, so they are
    // attached here by hand.
    for (WalletModel* model : wallet_controller->openWalletModels()) attachWalletModel(model);
}

void PelmintGUI::attachWalletModel(WalletModel* wallet_model) {
    // If no view can be made, the method stops before the console or the selector has heard of the
    // wallet, so the three lists keep the same wallets.
    if (!m_wallet_frame || !m_wallet_frame->createWalletView(wallet_model)) return;
    m_rpc_console->appendWalletChoice(wallet_model);
    // The count is taken before the new item goes in. At 0 this is the first wallet and the wallet
    // actions come on; at 1 it is the second, and the selector becomes worth showing.
    if (m_wallet_selector->count() == 0) {
        enableWalletActions(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(true);
        m_wallet_selector_action->setVisible(true);
    }
    // The first item becomes current, and with it the first wallet.
    m_wallet_selector->addItem(wallet_model->walletDisplayLabel(),
                               QVariant::fromValue(wallet_model));
    // setCurrentWallet was called for this wallet before it had an entry. The request is cleared
    // first and then carried out, now that the entry exists.
    if (m_wallet_to_show == wallet_model) {
        m_wallet_to_show = nullptr;
        setCurrentWallet(wallet_model);
    }
}

void PelmintGUI::detachWalletModel(WalletModel* wallet_model) {
    if (!m_wallet_frame) return;
    m_label_wallet_hd_status_icon->hide();
    m_label_wallet_encryption_icon->hide();
    const int index = m_wallet_selector->findData(QVariant::fromValue(wallet_model), Qt::UserRole,
                                                  Qt::MatchExactly | Qt::MatchCaseSensitive);
    // Removing the current entry makes the combo box pick another, and its signal switches the
    // frame to that wallet. This happens before dropWalletView below, so with other wallets open
    // the frame is no longer showing the view that goes.
    if (index >= 0) m_wallet_selector->removeItem(index);
    // The count is now the number of wallets left: none disables the actions and resets the
    // checked tab, and a single one needs no selector.
    if (m_wallet_selector->count() == 0) {
        enableWalletActions(false);
        m_overview_action->setChecked(true);
    } else if (m_wallet_selector->count() == 1) {
        m_wallet_selector_label_action->setVisible(false);
        m_wallet_selector_action->setVisible(false);
    }
    m_rpc_console->dropWalletChoice(wallet_model);
    m_wallet_frame->dropWalletView(wallet_model);
    refreshWindowTitle();
}

void PelmintGUI::setCurrentWallet(WalletModel* wallet_model) {
    if (!m_wallet_frame) return;
    // A wallet without an entry cannot be shown yet. It is remembered, and attachWalletModel
    // switches to it when it arrives. One pointer is kept, so a later request replaces an earlier
    // one.
    if (m_wallet_selector->findData(QVariant::fromValue(wallet_model)) < 0) {
        m_wallet_to_show = wallet_model;
        return;
    }
    m_wallet_frame->switchToWallet(wallet_model);
    for (int index = 0; index < m_wallet_selector->count(); ++index) {
        if (m_wallet_selector->itemData(index).value<WalletModel*>() == wallet_model) {
            // A change of index comes back here through setCurrentWalletBySelectorIndex. The
            // second pass sets the index that is already current, which emits nothing, so the
            // recursion ends after one round.
            m_wallet_selector->setCurrentIndex(index);
            break;
        }
    }
    refreshWindowTitle();
}

void PelmintGUI::setCurrentWalletBySelectorIndex(int index) {
    if (!m_wallet_selector) return;
    // When the last entry is removed the index is -1, whose data converts to a null pointer, and
    // the current wallet is left alone.
    if (WalletModel* model = m_wallet_selector->itemData(index).value<WalletModel*>())
        setCurrentWallet(model);
}

void PelmintGUI::fillOpenWalletMenu() {
    // Rebuilt each time the menu is about to show, so that wallets created, opened or closed since
    // then appear correctly.
    m_open_wallet_menu->clear();
    if (m_wallet_controller) {
        for (const auto& [name, open] : m_wallet_controller->walletDirListing()) {
            QString text = QString::fromStdString(name);
            if (text.isEmpty())
                text = QStringLiteral("[") + tr("default wallet") + QStringLiteral("]");
            // Shown, not taken as the entry's mnemonic; only the first.
            const int ampersand = text.indexOf(QLatin1Char('&'));
            if (ampersand >= 0) text.replace(ampersand, 1, QStringLiteral("&&"));
            QAction* action = m_open_wallet_menu->addAction(text);
            if (open) {
                // An open wallet stays in the list for orientation but cannot be chosen a second
                // time.
                action->setEnabled(false);
                continue;
            }
            // name is a structured binding, which C++17 does not let a lambda capture directly;
            // the initialiser makes a copy that outlives the loop.
            connect(action, &QAction::triggered, this,
                    [this, name = name] { onOpenWalletChosen(name); });
        }
    }
    if (m_open_wallet_menu->isEmpty()) {
        m_open_wallet_menu->addAction(tr("No wallets available"))->setEnabled(false);
    }
}

void PelmintGUI::onOpenWalletChosen(const std::string& name) {
    // The activity outlives this method: the window is its parent, and it deletes itself when it
    // reports finished. The wallet is shown through opened, which is safe to arrive before the
    // wallet is attached, because setCurrentWallet then remembers it.
    auto* activity = new OpenWalletActivity(m_wallet_controller, this);
    connect(activity, &OpenWalletActivity::opened, this, &PelmintGUI::setCurrentWallet);
    connect(activity, &OpenWalletActivity::finished, activity, &QObject::deleteLater);
    activity->beginOpen(name);
}

void PelmintGUI::onCreateWalletAction() {
    if (!m_wallet_controller) return;
    auto* activity = new CreateWalletActivity(m_wallet_controller, this);
    connect(activity, &CreateWalletActivity::created, this, &PelmintGUI::setCurrentWallet);
    connect(activity, &CreateWalletActivity::finished, activity, &QObject::deleteLater);
    activity->beginCreate();
}

void PelmintGUI::updateWalletStatus() {
    WalletView* view = m_wallet_frame ? m_wallet_frame->activeWalletView() : nullptr;
    if (!view || !view->walletModel()) return;
    WalletModel* model = view->walletModel();
    // The lock state travels as a plain number: showEncryptionStatus takes 0 as not encrypted, 1
    // as locked and 2 as unlocked. The order of the wallet model's enumeration has to match this.
    showEncryptionStatus(static_cast<int>(model->lockState()));
    showHdStatus(model->walletInterface().privateKeysOff(),
                 model->walletInterface().allKeysHD() ? 1 : 0);
}

bool PelmintGUI::handlePaymentRequest(const SendCoinsRecipient& recipient) {
    // Nothing visible happens when the request cannot be placed, and false tells the caller so.
    // The window comes forward and turns to the send page only after the frame has accepted the
    // recipient.
    if (!m_wallet_frame || !m_wallet_frame->routePaymentRequest(recipient)) return false;
    showNormalIfMinimized(false);
    gotoSendCoinsPage();
    return true;
}

void PelmintGUI::gotoOverviewPage() {
    // The page can also be reached from code, so the tab is checked here too. setChecked emits
    // toggled but not triggered, so the slot connected to triggered does not run again. The other
    // page methods work the same way.
    m_overview_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoOverviewPage();
}

void PelmintGUI::gotoHistoryPage() {
    m_history_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoHistoryPage();
}

void PelmintGUI::gotoReceiveCoinsPage() {
    m_receive_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoReceiveCoinsPage();
}

void PelmintGUI::gotoSendCoinsPage(QString addr) {
    m_send_coins_action->setChecked(true);
    if (m_wallet_frame) m_wallet_frame->gotoSendCoinsPage(addr);
}

void PelmintGUI::gotoSignMessageTab(QString addr) {
    if (m_wallet_frame) m_wallet_frame->gotoSignMessageTab(addr);
}

void PelmintGUI::gotoVerifyMessageTab(QString addr) {
    if (m_wallet_frame) m_wallet_frame->gotoVerifyMessageTab(addr);
}

void PelmintGUI::gotoLoadPSBT(bool from_clipboard) {
    if (m_wallet_frame) m_wallet_frame->gotoLoadPSBT(from_clipboard);
}

void PelmintGUI::openClicked() {
    QString uri;
    // The dialog function reports through its result whether the user confirmed, and fills uri. A
    // cancelled dialog, or none installed, emits nothing.
    if (ProgramDialogs().open_uri && ProgramDialogs().open_uri(this, uri)) Q_EMIT receivedURI(uri);
}

void PelmintGUI::optionsClicked() { openOptionsAtTab(OptionsDialog::Main); }

void PelmintGUI::openOptionsAtTab(int tab) {
    if (!m_client_model || !m_client_model->optionsModelHandle()) return;
    // The dialog lives on the stack for the length of exec, so each opening starts afresh from the
    // options model. Without a client model there are no options to edit and the method has
    // already returned.
    OptionsDialog dialog(this, m_enable_wallet);
    dialog.showTab(static_cast<OptionsDialog::Tab>(tab));
    dialog.attachOptionsModel(m_client_model->optionsModelHandle());
    dialog.exec();
}

void PelmintGUI::aboutClicked() {
    if (!m_client_model || !ProgramDialogs().help_message) return;
    // Made anew for each click and deleted when it closes, unlike the command-line help, which is
    // created once in the constructor and then reused.
    std::unique_ptr<QDialog> about(ProgramDialogs().help_message(this, true));
    about->exec();
}

void PelmintGUI::showDebugWindow() {
    GUIUtil::raiseAndActivate(m_rpc_console);
    Q_EMIT consoleShown(m_rpc_console);
}

void PelmintGUI::showDebugWindowActivateConsole() {
    m_rpc_console->setTabFocus(RPCConsole::TabTypes::ConsoleTab);
    showDebugWindow();
}

void PelmintGUI::showHelpMessageClicked() { GUIUtil::raiseAndActivate(m_help_message_dialog); }

void PelmintGUI::trayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click. Double clicks and context requests are ignored here; the context
    // menu belongs to the icon itself.
    if (reason == QSystemTrayIcon::Trigger) toggleHidden();
}

void PelmintGUI::showNormalIfMinimized(bool fToggleHidden) {
    if (!m_client_model) return;
    // Hiding needs all four conditions. A window that is merely covered by another is raised and
    // not hidden, so a first tray click brings it to the front and the next one hides it. With
    // fToggleHidden false the method only ever brings the window up.
    if (!isHidden() && !isMinimized() && !GUIUtil::windowIsCovered(this) && fToggleHidden) {
        hide();
    } else {
        GUIUtil::raiseAndActivate(this);
    }
}

void PelmintGUI::toggleHidden() { showNormalIfMinimized(true); }

void PelmintGUI::detectShutdown() {
    if (m_node.IsShutdownPending()) {
        // The console is a separate window and would not go away with this one. Nothing happens
        // unless a shutdown is pending, so the method can be called repeatedly.
        if (m_rpc_console) m_rpc_console->hide();
        QCoreApplication::quit();
    }
}

void PelmintGUI::showProgress(const QString& title, int nProgress) {
    // 0 opens the dialog and 100 closes it; the values between move the bar. A value that arrives
    // with no dialog open is dropped.
    if (nProgress == 0) {
        m_progress_dialog = GUIUtil::newOperationProgressDialog(title, QString());
    } else if (nProgress == 100) {
        GUIUtil::closeOperationProgressDialog(m_progress_dialog);
    } else if (m_progress_dialog) {
        m_progress_dialog->setValue(nProgress);
    }
}

void PelmintGUI::setTrayIconVisible(bool hide) {
    // The argument is the value of the "hide" option, not the wanted visibility, hence the
    // negation.
    if (m_tray_icon) m_tray_icon->setVisible(!hide);
}

void PelmintGUI::showModalOverlay() {
    // The overlay can be opened only while the progress bar shows a sync, but once open it can be
    // closed at any time, even if the sync has ended meanwhile.
    if (m_modal_overlay && (m_progress_bar->isVisible() || m_modal_overlay->isLayerVisible()))
        m_modal_overlay->toggleVisibility();
}

bool PelmintGUI::eventFilter(QObject* object, QEvent* event) {
    // The sync progress text stays in the status bar.
    if (event->type() == QEvent::StatusTip &&
        (m_progress_bar_label->isVisible() || m_progress_bar->isVisible()))
        return true;
    return QMainWindow::eventFilter(object, event);
}

void PelmintGUI::closeEvent(QCloseEvent* event) {
    if (m_client_model && m_client_model->optionsModelHandle()) {
        // Closing the window means leaving the program here, so the console is closed with it and
        // the event loop is told to end. With the minimise option on, the event is ignored
        // instead, because an accepted close would make the window disappear where it should only
        // be minimised.
        if (!m_client_model->optionsModelHandle()->minimizeOnClose()) {
            m_rpc_console->close();
            QCoreApplication::quit();
        } else {
            showMinimized();
            event->ignore();
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

void PelmintGUI::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void PelmintGUI::dropEvent(QDropEvent* event) {
    if (event->mimeData()->hasUrls()) {
        // Dropped links take the same signal as a typed URI, one emission for each link.
        for (const QUrl& url : event->mimeData()->urls()) Q_EMIT receivedURI(url.toString());
    }
    event->acceptProposedAction();
}

void PelmintGUI::showEvent(QShowEvent* event) {
    m_open_rpc_console_action->setEnabled(true);
    m_about_action->setEnabled(true);
    m_options_action->setEnabled(true);
    QMainWindow::showEvent(event);
}

void PelmintGUI::changeEvent(QEvent* e) {
    QMainWindow::changeEvent(e);
    if (e->type() != QEvent::WindowStateChange || !m_client_model ||
        !m_client_model->optionsModelHandle() ||
        !m_client_model->optionsModelHandle()->minimizeToTray())
        return;
    const auto* change = static_cast<QWindowStateChangeEvent*>(e);
    // Only a change into or out of the minimised state matters. Maximising, for instance, also
    // arrives as a WindowStateChange and is filtered out by comparing the old state with the
    // present one.
    const bool was_minimized = change->oldState() & Qt::WindowMinimized;
    if (!was_minimized && isMinimized()) {
        // Deferred by one turn of the event loop, so the window is not hidden from inside the
        // state change still being handled.
        QTimer::singleShot(0, this, &QWidget::hide);
        e->ignore();
    } else if (was_minimized && !isMinimized()) {
        QTimer::singleShot(0, this, &QWidget::show);
        e->ignore();
    }
}

// --- Status bar ---

void PelmintGUI::setNumConnections(int) { refreshNetworkIndicator(); }

void PelmintGUI::setNetworkActive(bool) { refreshNetworkIndicator(); }

void PelmintGUI::refreshNetworkIndicator() {
    // The count is the client model's; without one there is nothing to show.
    if (!m_client_model) return;
    const int count = m_client_model->connectionCount(3);
    QString icon;
    // The icon goes by groups: none, 1 to 3, 4 to 6, 7 to 9, and 10 or more. Five connections, for
    // example, give connect_2.
    if (count == 0) {
        icon = QStringLiteral(":/icons/connect_0");
    } else if (count >= 1 && count <= 3) {
        icon = QStringLiteral(":/icons/connect_1");
    } else if (count >= 4 && count <= 6) {
        icon = QStringLiteral(":/icons/connect_2");
    } else if (count >= 7 && count <= 9) {
        icon = QStringLiteral(":/icons/connect_3");
    } else {
        icon = QStringLiteral(":/icons/connect_4");
    }
    QString tip;
    if (m_node.IsNetworkActive()) {
        tip = tr("%n active connection(s) to Tarnvale network", "", count) +
              QStringLiteral(".<br>") + tr("Click to disable network activity.");
    } else {
        tip = tr("Network activity disabled.") + QStringLiteral("<br>") +
              tr("Click to enable network activity again.");
        // Replaces the icon chosen by count, since connections may remain for a moment after the
        // network is switched off.
        icon = QStringLiteral(":/icons/network_disabled");
    }
    m_connections_control->setToolTip(QStringLiteral("<nobr>") + tip + QStringLiteral("</nobr>"));
    showStatusIcon(m_connections_control, icon);
}

void PelmintGUI::setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress,
                              bool headers, SynchronizationState) {
    // The overlay is told first, so it learns of header notices that the status bar part below
    // leaves early.
    if (m_modal_overlay) {
        if (headers)
            m_modal_overlay->noteBestHeaderHeight(count, blockDate);
        else
            m_modal_overlay->onTipProgress(count, blockDate, nVerificationProgress);
    }
    if (!m_client_model) return;
    // A temporary message would cover the progress widgets that are updated below.
    statusBar()->clearMessage();

    switch (m_client_model->syncSourceKind()) {
        case SyncSource::Network:
            // In a header notice count and blockDate describe the header, not the block tip.
            // During a network sync such a notice updates the percentage and leaves the block
            // progress as it was.
            if (headers) {
                updateHeadersSyncProgress();
                return;
            }
            // This is the text for a node whose headers are nearly complete. The call after it
            // replaces the text if many headers are still to come, so the order matters.
            m_progress_bar_label->setText(tr("Synchronizing with network..."));
            updateHeadersSyncProgress();
            break;
        case SyncSource::DiskImport:
            m_progress_bar_label->setText(headers ? tr("Indexing blocks on disk...")
                                                  : tr("Processing blocks on disk..."));
            break;
        case SyncSource::Reindex:
            m_progress_bar_label->setText(tr("Reindexing blocks on disk..."));
            break;
        case SyncSource::None:
            if (headers) return;
            m_progress_bar_label->setText(tr("Connecting to peers..."));
            break;
    }

    QString tip = tr("Processed %n block(s) of transaction history.", "", count);
    // The age of the tip decides, not its height: a tip younger than MAX_BLOCK_AGE_SECONDS counts
    // as up to date. The time comes from m_clock, which setClock can replace.
    const qint64 secs = blockDate.secsTo(m_clock());
    if (secs < MAX_BLOCK_AGE_SECONDS) {
        tip = tr("Up to date") + QStringLiteral(".<br>") + tip;
        showStatusIcon(m_label_blocks_icon, QStringLiteral(":/icons/synced"));
        if (m_wallet_frame) {
            m_wallet_frame->setOutOfSyncNotice(false);
            m_modal_overlay->animateVisibility(true, true);
        }
        m_progress_bar_label->setVisible(false);
        m_progress_bar->setVisible(false);
    } else {
        const QString behind = GUIUtil::humanTimeSpanText(secs);
        m_progress_bar_label->setVisible(true);
        m_progress_bar->setFormat(tr("%1 behind").arg(behind));
        m_progress_bar->setMaximum(1000000000);
        // The bar counts in whole numbers, so the fraction is spread over a billion steps and
        // rounded by adding a half. A progress of 0.25 becomes 250000000.
        m_progress_bar->setValue(static_cast<int>(nVerificationProgress * 1000000000.0 + 0.5));
        m_progress_bar->setVisible(true);
        tip = tr("Catching up...") + QStringLiteral("<br>") + tip;
        // The spinner turns only when the height has changed, so it stands still when blocks stop
        // coming. Frame 7 gives the resource name ending in "spinner-007", and the counter wraps
        // to 0 after the last frame.
        if (count != m_prev_blocks) {
            showStatusIcon(
                m_label_blocks_icon,
                QStringLiteral(":/animation/spinner-%1").arg(m_spinner_frame, 3, 10, QChar('0')));
            m_spinner_frame = (m_spinner_frame + 1) % SPINNER_FRAMES;
        }
        m_prev_blocks = count;
        if (m_wallet_frame) {
            m_wallet_frame->setOutOfSyncNotice(true);
            m_modal_overlay->animateVisibility(false, false);
        }
        tip += QStringLiteral("<br>") + tr("Last received block was generated %1 ago.").arg(behind);
        tip += QStringLiteral("<br>") + tr("Transactions after this will not yet be visible.");
    }
    tip = QStringLiteral("<nobr>") + tip + QStringLiteral("</nobr>");
    m_label_blocks_icon->setToolTip(tip);
    m_progress_bar_label->setToolTip(tip);
    m_progress_bar->setToolTip(tip);
}

void PelmintGUI::setClock(std::function<QDateTime()> clock) {
    // The overlay gets its copy first; after the move on the next line, clock no longer holds a
    // usable function.
    m_modal_overlay->setClock(clock);
    m_clock = std::move(clock);
}

void PelmintGUI::updateHeadersSyncProgress() {
    const ClientModel::HeaderTip header = m_client_model->cachedHeaderTip();
    const int64_t header_time = header.time;
    const int header_height = header.height;
    // The missing headers are estimated as the age of the newest one divided by the block spacing.
    // With 90000 headers and a newest one 10000 spacings old, the label says 100.0 / 100000 *
    // 90000, which is 90.0%. At an estimate of 24 or less the label keeps the text it had.
    const int estimate = static_cast<int>((CurrentTimeSeconds() - header_time) /
                                          ActiveChainParams().GetConsensus().nBlockSpacing);
    if (estimate > 24) {
        m_progress_bar_label->setText(
            tr("Syncing Headers (%1%)...")
                .arg(QString::number(100.0 / (header_height + estimate) * header_height, 'f', 1)));
    }
}

void PelmintGUI::showHdStatus(bool privkeyDisabled, int hdEnabled) {
    // Disabled private keys take precedence: the eye icon is shown whatever the HD state is.
    // hdEnabled still decides at the end whether the label is drawn enabled or greyed.
    if (privkeyDisabled) {
        showStatusIcon(m_label_wallet_hd_status_icon, QStringLiteral(":/icons/eye"));
        m_label_wallet_hd_status_icon->setToolTip(tr("Private key <b>disabled</b>"));
    } else {
        showStatusIcon(m_label_wallet_hd_status_icon, hdEnabled
                                                          ? QStringLiteral(":/icons/hd_enabled")
                                                          : QStringLiteral(":/icons/hd_disabled"));
        m_label_wallet_hd_status_icon->setToolTip(hdEnabled
                                                      ? tr("HD key generation is <b>enabled</b>")
                                                      : tr("HD key generation is <b>disabled</b>"));
    }
    m_label_wallet_hd_status_icon->show();
    m_label_wallet_hd_status_icon->setEnabled(hdEnabled);
}

void PelmintGUI::showEncryptionStatus(int status) {
    switch (status) {
        case 0:
            m_label_wallet_encryption_icon->hide();
            // Changing the check mark emits toggled, while encryptWallet is connected to
            // triggered, so showing the state does not start an encryption. The encrypt entry is
            // enabled only in this state; an encrypted wallet offers a change of passphrase
            // instead.
            m_encrypt_wallet_action->setChecked(false);
            m_change_passphrase_action->setEnabled(false);
            m_encrypt_wallet_action->setEnabled(true);
            break;
        case 1:
        case 2:
            m_label_wallet_encryption_icon->show();
            showStatusIcon(m_label_wallet_encryption_icon,
                           status == 1 ? QStringLiteral(":/icons/lock_closed")
                                       : QStringLiteral(":/icons/lock_open"));
            m_label_wallet_encryption_icon->setToolTip(
                status == 1 ? tr("Wallet is <b>encrypted</b> and currently <b>locked</b>")
                            : tr("Wallet is <b>encrypted</b> and currently <b>unlocked</b>"));
            m_encrypt_wallet_action->setChecked(true);
            m_change_passphrase_action->setEnabled(true);
            m_encrypt_wallet_action->setEnabled(false);
            break;
        default:
            break;
    }
}

void PelmintGUI::showProxyIndicator() {
    QString address;
    if (!m_client_model->proxyAddressText(address)) {
        m_label_proxy_icon->hide();
        return;
    }
    if (m_label_proxy_icon->pixmap(Qt::ReturnByValue).isNull()) {
        showStatusIcon(m_label_proxy_icon, QStringLiteral(":/icons/proxy"));
        m_label_proxy_icon->setToolTip(tr("Proxy is <b>enabled</b>: %1").arg(address));
    } else {
        m_label_proxy_icon->show();
    }
}

// --- Messages ---

void PelmintGUI::message(const QString& title, QString message, unsigned int style, bool* ret,
                         const QString& detailed_message) {
    QString box_title = APPLICATION_TITLE;
    QString kind;
    // A caller's title replaces the standard one and leaves the message without a prefix. Without
    // a title, style is compared as a whole, so a style with any additional bit set gets neither
    // kind nor prefix.
    if (!title.isEmpty()) {
        kind = title;
    } else if (style == MessageStyle::StyleError) {
        kind = tr("Error");
        message = tr("Error: %1").arg(message);
    } else if (style == MessageStyle::StyleWarning) {
        kind = tr("Warning");
        message = tr("Warning: %1").arg(message);
    } else if (style == MessageStyle::StyleInformation) {
        kind = tr("Information");
    }
    if (!kind.isEmpty()) box_title += QStringLiteral(" - ") + kind;

    QMessageBox::Icon icon = QMessageBox::Information;
    Notificator::Class cls = Notificator::Information;
    // Single bits are tested here, unlike above, so mixed styles still get their icon. An error
    // bit wins over a warning bit.
    if (style & MessageStyle::IconError) {
        icon = QMessageBox::Critical;
        cls = Notificator::Critical;
    } else if (style & MessageStyle::IconWarning) {
        icon = QMessageBox::Warning;
        cls = Notificator::Warning;
    }

    if (style & MessageStyle::Modal) {
        // The button bits are used directly as QMessageBox buttons, so the values in MessageStyle
        // have to equal Qt's own. A style that names no button gets Ok.
        QMessageBox::StandardButtons buttons(style & MessageStyle::ButtonMask);
        if (!buttons) buttons = QMessageBox::Ok;
        showNormalIfMinimized(false);
        QMessageBox box(icon, box_title, message, buttons, this);
        // Qt would otherwise guess whether the text is rich text, and markup inside a message
        // would be rendered and not shown as written.
        box.setTextFormat(Qt::PlainText);
        box.setDetailedText(detailed_message);
        const int answer = box.exec();
        // Ok gives true and any other answer false. A message that is not modal becomes a
        // notification and leaves *ret untouched, so the caller has to set it beforehand.
        if (ret) *ret = answer == QMessageBox::Ok;
    } else {
        m_notificator->notify(cls, box_title, message);
    }
}

void PelmintGUI::attachNodeMessageHandler() {
    // Both handlers hold this handle next to the window pointer, because the node may call them
    // from its own threads at a moment when the window is being destroyed. The pointer is used
    // only through the handle's check.
    const CallbackGuard::Handle alive = m_node_messages.handle();
    m_handler_message_box = m_node.SubscribeMessageBox(
        [this, alive](const bilingual_str& text, const std::string& caption, unsigned int style) {
            return QueueMessageBoxToWindow(this, alive, text, caption, style);
        });
    m_handler_question =
        m_node.SubscribeQuestion([this, alive](const bilingual_str& text, const std::string&,
                                               const std::string& caption, unsigned int style) {
            return QueueMessageBoxToWindow(this, alive, text, caption, style);
        });
}

void PelmintGUI::detachNodeMessageHandlers() {
    if (m_handler_message_box) m_handler_message_box->Disconnect();
    if (m_handler_question) m_handler_question->Disconnect();
}

bool QueueMessageBoxToWindow(PelmintGUI* window, const CallbackGuard::Handle& window_alive,
                             const bilingual_str& message, const std::string& caption,
                             unsigned int style) {
    const bool modal = style & MessageStyle::Modal;
    // Removed because message() compares the whole style with the standard ones; with this bit
    // left in, an untitled error would lose its title and prefix.
    style &= ~static_cast<unsigned int>(MessageStyle::Secure);
    QString details;
    if (message.m_original != message.m_translated) {
        details = PelmintGUI::tr("Original message:") + QStringLiteral("\n") +
                  QString::fromStdString(message.m_original);
    }
    const QString title = QString::fromStdString(caption);
    const QString text = QString::fromStdString(message.m_translated);
    // On the window's own thread the box has to be opened directly. Queueing the call and then
    // waiting for the answer would block the very thread that should give it.
    if (modal && GUIUtil::guiThreadConnectionType() == Qt::DirectConnection) {
        // Only this thread deletes the window, so it stays while the box is
        // open; the guard is not held, so node threads are not held up.
        if (!window_alive.with([] {})) return false;
        bool reply = false;
        window->message(title, text, style, &reply, details);
        return reply;
    }
    // Answered on the window's thread. Only the posted call holds the
    // promise, so a call dropped with the window breaks it.
    auto answer = std::make_shared<std::promise<bool>>();
    // The future has to be taken now, since the lambda below moves the shared promise away and
    // leaves answer empty.
    std::future<bool> reply = answer->get_future();
    const bool posted = window_alive.with([&] {
        const bool invoked = QMetaObject::invokeMethod(
            window,
            [window, title, text, style, details, answer = std::move(answer), modal] {
                bool ret = false;
                window->message(title, text, style, modal ? &ret : nullptr, details);
                answer->set_value(ret);
            },
            Qt::QueuedConnection);
        assert(invoked);
        (void)invoked;
    });
    // Without a modal box nobody waits: the message is shown later and the caller gets false at
    // once. The same result tells that the window was already gone.
    if (!posted || !modal) return false;
    // Waited for outside the guard: the window's destructor waits for the
    // guard on the thread that gives the answer.
    try {
        return reply.get();
    } catch (const std::future_error&) {
        // The promise was dropped unanswered because the window went before the queued call ran.
        // The waiting node thread wakes up here and takes that as a no.
        return false;
    }
}

void PelmintGUI::incomingTransaction(const QString& date, int unit, CAmount amount,
                                     const QString& type, const QString& address,
                                     const QString& label, const QString& walletName) {
    QString text = tr("Date: %1\n").arg(date);
    text += tr("Amount: %1\n").arg(PelmintUnits::amountTextWithUnit(unit, amount, true));
    // The wallet's name helps only when several are loaded, so it is left out for a single one.
    if (!walletName.isEmpty() && m_node.WalletClientRef().loadedWallets().size() > 1)
        text += tr("Wallet: %1\n").arg(walletName);
    text += tr("Type: %1\n").arg(type);
    // A label stands in for the address; the address appears only when there is no label. With
    // neither, the line is missing.
    if (!label.isEmpty())
        text += tr("Label: %1\n").arg(label);
    else if (!address.isEmpty())
        text += tr("Address: %1\n").arg(address);
    // The sign gives the direction: a negative amount left the wallet, while zero counts as
    // incoming.
    message(amount < 0 ? tr("Sent transaction") : tr("Incoming transaction"), text,
            MessageStyle::StyleInformation);
}

// --- Display unit ---

UnitDisplayStatusBarControl::UnitDisplayStatusBarControl(const PlatformStyle* platform_style) {
    buildUnitMenu();
    setToolTip(tr("Unit to show amounts in. Click to select another unit."));
    // The control is made as wide as its widest unit name, so the icons beside it do not shift
    // when the unit changes.
    int width = 0;
    for (const int unit : PelmintUnits::unitList())
        width =
            std::max(width, GUIUtil::textPixelWidth(fontMetrics(), PelmintUnits::unitLabel(unit)));
    setMinimumSize(width, 0);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setStyleSheet(
        QStringLiteral("QLabel { color : %1 }").arg(platform_style->singleColour().name()));
}

void UnitDisplayStatusBarControl::buildUnitMenu() {
    m_menu = new QMenu(this);
    for (const int unit : PelmintUnits::unitList()) {
        QAction* action = new QAction(PelmintUnits::unitLabel(unit), this);
        // The unit number travels with the action, and onMenuSelection passes it on, so the label
        // text is never parsed back.
        action->setData(QVariant(unit));
        m_menu->addAction(action);
    }
    connect(m_menu, &QMenu::triggered, this, &UnitDisplayStatusBarControl::onMenuSelection);
}

void UnitDisplayStatusBarControl::attachOptionsModel(OptionsModel* options_model) {
    // A null model is ignored, and the control keeps the one it had.
    if (!options_model) return;
    m_options_model = options_model;
    connect(options_model, &OptionsModel::displayUnitChanged, this,
            &UnitDisplayStatusBarControl::updateDisplayUnit);
    // The signal reports later changes only, so the unit in force now is shown by hand.
    updateDisplayUnit(options_model->displayUnit());
}

void UnitDisplayStatusBarControl::updateDisplayUnit(int newUnits) {
    setText(PelmintUnits::unitLabel(newUnits));
}

void UnitDisplayStatusBarControl::mousePressEvent(QMouseEvent* event) { popUnitMenu(event->pos()); }

void UnitDisplayStatusBarControl::popUnitMenu(const QPoint& point) {
    // exec runs until the menu closes, and onMenuSelection is called from within it. The point is
    // relative to the label and must be mapped to the screen first.
    m_menu->exec(mapToGlobal(point));
}

void UnitDisplayStatusBarControl::onMenuSelection(QAction* action) {
    // The label is not changed here. It follows displayUnitChanged, so it shows the unit that the
    // options model reports.
    if (action && m_options_model) m_options_model->storeDisplayUnit(action->data());
}
