// WalletFrame: the main window's central area, a stack with a page shown
// while no wallet is open (with a button that creates one) and one
// WalletView per open wallet. It forwards the window's page changes to
// every view (all wallets stay on the same page), its wallet commands to
// the active view only, and the views' notices to the window.
//
// Ownership: a child of the main window; the views are widgets of the
// stack, found by their wallet model. The main window, the platform style
// and the models must outlive the frame's use of them: the window drops a
// wallet's view before its model goes.
// Thread safety: GUI thread only.
#ifndef TARNVALE_QT_WALLETFRAME_H
#define TARNVALE_QT_WALLETFRAME_H

#include <qt/sendcoinsrecipient.h>

#include <QFrame>
#include <QMap>
#include <QSize>
#include <QString>

class ClientModel;
class PelmintGUI;
class PlatformStyle;
class WalletModel;
class WalletView;
class QGroupBox;
class QStackedWidget;

class WalletFrame : public QFrame {
    Q_OBJECT
public:
    WalletFrame(const PlatformStyle* platform_style, PelmintGUI* gui);
    ~WalletFrame() override;

    void attachClientModel(ClientModel* client_model);
    // False when a part is missing or the model already has a view.
    bool createWalletView(WalletModel* wallet_model);
    void switchToWallet(WalletModel* wallet_model);
    void dropWalletView(WalletModel* wallet_model);
    // Null while the no-wallet page shows.
    WalletView* activeWalletView() const;
    WalletModel* activeWalletModel() const;
    WalletView* walletViewOf(WalletModel* wallet_model) const;
    bool routePaymentRequest(const SendCoinsRecipient& recipient);
    void setOutOfSyncNotice(bool out_of_sync);
    QGroupBox* noWalletPage() const { return m_no_wallet_page; }

    QSize sizeHint() const override { return m_size_hint; }

Q_SIGNALS:
    void requestedSyncWarningInfo();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = QString());
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoLoadPSBT(bool from_clipboard = false);
    void encryptWallet(bool status);
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    void outOfSyncWarningClicked();

private:
    QStackedWidget* m_wallet_stack;
    PelmintGUI* m_gui;
    ClientModel* m_client_model{nullptr};
    QMap<WalletModel*, WalletView*> m_views;
    bool m_out_of_sync{false};
    const PlatformStyle* m_platform_style;
    const QSize m_size_hint;
    QGroupBox* m_no_wallet_page{nullptr};
};

#endif  // TARNVALE_QT_WALLETFRAME_H
