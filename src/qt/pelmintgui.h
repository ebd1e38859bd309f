// PelmintGUI: the main window. It owns every action of the menus and the
// tab toolbar (with the wallet selector, shown while two or more wallets are
// open), the node window, the wallet frame (the central widget; without
// wallet support the node window is), the sync overlay over the central
// widget, the tray icon with its menu, the notificator and the
// status bar: display unit, proxy, connections (a click switches network
// activity), blocks with the sync progress bar and label. Every message of
// the program ends in `message`: a modal box or a tray notification. The
// node's message boxes and questions reach it from node threads through
// QueueMessageBoxToWindow. The geometry is kept under "MainWindowGeometry".
//
// UnitDisplayStatusBarControl: the status-bar label that shows the display
// unit and changes it through its menu.
//
// Ownership: the application object makes the window once the node is set
// up, attaches the client model and installs the wallet controller after a
// successful initialisation, and attaches null before it deletes the model.
// Wallets come and go with the controller's walletAdded and walletRemoved:
// a wallet's view is dropped before its model is deleted. The node, the
// platform style and the chain style must outlive the window.
//
// Thread safety: GUI thread only, but for QueueMessageBoxToWindow.
#ifndef TARNVALE_QT_PELMINTGUI_H
#define TARNVALE_QT_PELMINTGUI_H

#include <consensus/amount.h>
#include <qt/callbackguard.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/syncstate.h>

#include <QDateTime>
#include <QHash>
#include <QLabel>
#include <QMainWindow>
#include <QPoint>
#include <QPointer>
#include <QSystemTrayIcon>
#include <functional>
#include <memory>
#include <string>

class ChainStyle;
class ClientModel;
class ModalOverlay;
class Notificator;
class OptionsModel;
class PlatformStyle;
class RPCConsole;
class UnitDisplayStatusBarControl;
class WalletController;
class WalletFrame;
class WalletModel;
class QAction;
class QActionGroup;
class QComboBox;
class QDialog;
class QMenu;
class QMenuBar;
class QProgressDialog;
class QProgressBar;
class QToolBar;
struct bilingual_str;

namespace GUIUtil {
class ClickableLabel;
class ClickableProgressBar;
}  // namespace GUIUtil

namespace interfaces {
class Handler;
class Node;
struct BlockAndHeaderTipInfo;
}  // namespace interfaces

class PelmintGUI : public QMainWindow {
    Q_OBJECT

public:
    // The windows this one opens whose classes live with the program (the
    // help and about box, the open-URI dialog). The program sets them once,
    // before it builds the window; while one is unset its action does
    // nothing.
    struct Dialogs {
        // A help window (the command-line options, or with `about` the about
        // box) with that parent; the caller owns it.
        std::function<QDialog*(QWidget* parent, bool about)> help_message;
        // Runs the open-URI dialog modally; true with the entered URI when it
        // was accepted.
        std::function<bool(QWidget* parent, QString& uri)> open_uri;
    };
    static void setDialogs(Dialogs dialogs);

    // The status-bar progress texts stay while the newest block is younger.
    static constexpr int MAX_BLOCK_AGE_SECONDS = 90 * 60;
    static constexpr int SPINNER_FRAMES = 36;

    PelmintGUI(interfaces::Node& node, const PlatformStyle* platform_style,
               const ChainStyle* chain_style, QWidget* parent = nullptr);
    ~PelmintGUI() override;

    // With the tip and header that initialisation reported; null (and null)
    // before the model goes at shutdown.
    void attachClientModel(ClientModel* client_model,
                           interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);
    // Stops node message boxes and questions from reaching the window; before
    // the node is asked to shut down.
    void detachNodeMessageHandlers();
    bool privacyModeOn() const;
    // Once, with wallet support, after the client model is attached.
    void installWalletController(WalletController* wallet_controller);
    WalletController* walletControllerPtr() const { return m_wallet_controller; }
    // Null without wallet support.
    WalletFrame* walletFrame() const { return m_wallet_frame; }
    QComboBox* walletSelector() const { return m_wallet_selector; }
    QMenu* openWalletMenu() const { return m_open_wallet_menu; }
    QAction* walletSelectorAction() const { return m_wallet_selector_action; }
    QLabel* encryptionIcon() const { return m_label_wallet_encryption_icon; }
    bool hasTrayIcon() const { return m_tray_icon != nullptr; }
    RPCConsole* rpcConsole() const { return m_rpc_console; }
    ModalOverlay* modalOverlay() const { return m_modal_overlay; }
    // The clock the newest block's age is measured against, the window's and
    // its sync overlay's (the current time by default); tests set their own.
    void setClock(std::function<QDateTime()> clock);

Q_SIGNALS:
    // A URI dropped on the window or entered in the open-URI dialog.
    void receivedURI(const QString& uri);
    void consoleShown(RPCConsole* console);
    void setPrivacy(bool privacy);

public Q_SLOTS:
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress,
                      bool headers, SynchronizationState sync_state);
    // A modal box (modal bit) or a tray notification; `ret`, when set,
    // receives whether the box was answered with Ok.
    void message(const QString& title, QString message, unsigned int style, bool* ret,
                 const QString& detailed_message);
    void message(const QString& title, const QString& message, unsigned int style, bool* ret) {
        this->message(title, message, style, ret, QString());
    }
    void message(const QString& title, const QString& message, unsigned int style) {
        this->message(title, message, style, nullptr, QString());
    }
    void setCurrentWallet(WalletModel* wallet_model);
    void setCurrentWalletBySelectorIndex(int index);
    void updateWalletStatus();
    bool handlePaymentRequest(const SendCoinsRecipient& recipient);
    void incomingTransaction(const QString& date, int unit, CAmount amount, const QString& type,
                             const QString& address, const QString& label,
                             const QString& walletName);
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = QString());
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoLoadPSBT(bool from_clipboard = false);
    void openClicked();
    void optionsClicked();
    void aboutClicked();
    void showDebugWindow();
    void showDebugWindowActivateConsole();
    void showHelpMessageClicked();
    void trayIconActivated(QSystemTrayIcon::ActivationReason reason);
    void showNormalIfMinimized() { showNormalIfMinimized(false); }
    void showNormalIfMinimized(bool fToggleHidden);
    void toggleHidden();
    // Quits when the node has a shutdown pending; the application's poll.
    void detectShutdown();
    void showProgress(const QString& title, int nProgress);
    void setTrayIconVisible(bool hide);
    void showModalOverlay();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* e) override;

private:
    void buildActions();
    void buildMenuBar();
    void buildToolBars();
    void buildTrayIcon();
    void buildStatusBar();
    void attachTrayMenu();
    void enableWalletActions(bool enabled);
    void attachWalletModel(WalletModel* wallet_model);
    void detachWalletModel(WalletModel* wallet_model);
    void fillOpenWalletMenu();
    void onOpenWalletChosen(const std::string& name);
    void onCreateWalletAction();
    void refreshWindowTitle();
    void refreshNetworkIndicator();
    void updateHeadersSyncProgress();
    void showHdStatus(bool privkeyDisabled, int hdEnabled);
    void showEncryptionStatus(int status);
    void showProxyIndicator();
    void attachNodeMessageHandler();
    void openOptionsAtTab(int tab);
    // Shows the status bar's 16-pixel picture of an icon resource on
    // `label`; nothing happens when the label shows that resource already.
    void showStatusIcon(QLabel* label, const QString& resource);

    interfaces::Node& m_node;
    bool m_enable_wallet;
    WalletController* m_wallet_controller{nullptr};
    // A wallet made current while its view was still being made (its pages
    // may run the event loop meanwhile); it becomes current once attached.
    QPointer<WalletModel> m_wallet_to_show;
    WalletFrame* m_wallet_frame{nullptr};
    std::unique_ptr<interfaces::Handler> m_handler_message_box;
    std::unique_ptr<interfaces::Handler> m_handler_question;
    // The node's message callbacks reach the window only through it.
    CallbackGuard m_node_messages;
    ClientModel* m_client_model{nullptr};

    UnitDisplayStatusBarControl* m_unit_display_control{nullptr};
    QLabel* m_label_wallet_encryption_icon{nullptr};
    QLabel* m_label_wallet_hd_status_icon{nullptr};
    GUIUtil::ClickableLabel* m_label_proxy_icon{nullptr};
    GUIUtil::ClickableLabel* m_connections_control{nullptr};
    GUIUtil::ClickableLabel* m_label_blocks_icon{nullptr};
    QLabel* m_progress_bar_label{nullptr};
    GUIUtil::ClickableProgressBar* m_progress_bar{nullptr};
    QProgressDialog* m_progress_dialog{nullptr};

    QMenuBar* m_app_menu_bar{nullptr};
    QToolBar* m_app_tool_bar{nullptr};
    QAction* m_overview_action{nullptr};
    QAction* m_send_coins_action{nullptr};
    QAction* m_send_coins_menu_action{nullptr};
    QAction* m_receive_coins_action{nullptr};
    QAction* m_receive_coins_menu_action{nullptr};
    QAction* m_history_action{nullptr};
    QAction* m_quit_action{nullptr};
    QAction* m_about_action{nullptr};
    QAction* m_about_qt_action{nullptr};
    QAction* m_options_action{nullptr};
    QAction* m_toggle_hide_action{nullptr};
    QAction* m_encrypt_wallet_action{nullptr};
    QAction* m_backup_wallet_action{nullptr};
    QAction* m_change_passphrase_action{nullptr};
    QAction* m_sign_message_action{nullptr};
    QAction* m_verify_message_action{nullptr};
    QAction* m_load_psbt_action{nullptr};
    QAction* m_load_psbt_clipboard_action{nullptr};
    QAction* m_open_rpc_console_action{nullptr};
    QAction* m_used_sending_addresses_action{nullptr};
    QAction* m_used_receiving_addresses_action{nullptr};
    QAction* m_open_action{nullptr};
    QAction* m_open_wallet_action{nullptr};
    QAction* m_close_wallet_action{nullptr};
    QAction* m_create_wallet_action{nullptr};
    QAction* m_close_all_wallets_action{nullptr};
    QAction* m_show_help_message_action{nullptr};
    QAction* m_mask_values_action{nullptr};
    QActionGroup* m_tab_group{nullptr};
    QMenu* m_open_wallet_menu{nullptr};
    QLabel* m_wallet_selector_label{nullptr};
    QComboBox* m_wallet_selector{nullptr};
    QAction* m_wallet_selector_label_action{nullptr};
    QAction* m_wallet_selector_action{nullptr};

    QSystemTrayIcon* m_tray_icon{nullptr};
    std::unique_ptr<QMenu> m_tray_icon_menu;
    Notificator* m_notificator{nullptr};
    RPCConsole* m_rpc_console{nullptr};
    QDialog* m_help_message_dialog{nullptr};
    ModalOverlay* m_modal_overlay{nullptr};

    const PlatformStyle* m_platform_style;
    const ChainStyle* m_chain_style;

    std::function<QDateTime()> m_clock{[] { return QDateTime::currentDateTimeUtc(); }};
    int m_prev_blocks{0};
    int m_spinner_frame{0};
    // The resource each status label shows, set by showStatusIcon.
    QHash<const QLabel*, QString> m_status_icons;
};

// Hands a node message (from any thread) to the window's `message` while
// `window_alive` is open: a modal one waits for the answer (direct on the
// GUI thread), any other is queued and answers false. A modal one from
// another thread waits outside the guard, and answers false if the window
// goes before it shows the box. The secure bit is dropped; a translated
// text that differs from its original carries the original as detail.
bool QueueMessageBoxToWindow(PelmintGUI* window, const CallbackGuard::Handle& window_alive,
                             const bilingual_str& message, const std::string& caption,
                             unsigned int style);

class UnitDisplayStatusBarControl : public QLabel {
    Q_OBJECT

public:
    explicit UnitDisplayStatusBarControl(const PlatformStyle* platform_style);
    // Follows the model's display unit; null is ignored.
    void attachOptionsModel(OptionsModel* options_model);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private Q_SLOTS:
    void updateDisplayUnit(int newUnits);
    void onMenuSelection(QAction* action);

private:
    void buildUnitMenu();
    void popUnitMenu(const QPoint& point);

    OptionsModel* m_options_model{nullptr};
    QMenu* m_menu{nullptr};
};

#endif  // TARNVALE_QT_PELMINTGUI_H
