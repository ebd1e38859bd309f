// WalletView: the pages of one open wallet (overview, transaction history,
// receive, send, in that stack order) and its two address-book windows,
// bound to one WalletModel. It carries out the wallet commands itself:
// backup, encryption, passphrase change, unlocking, loading a partially
// signed transaction, and the progress dialog of long wallet operations
// (a rescan), whose Cancel asks the wallet to abort.
//
// Each page is one member made in one place (newOverviewPage and the lines
// of the constructor); a page that has not come yet is an empty widget and
// the address-book windows are null until theirs do.
//
// Ownership: a child of the wallet frame; the client and wallet models are
// not owned and must outlive the view (the frame drops the view first).
// Thread safety: GUI thread only. Progress reports arrive queued from the
// wallet model.
#ifndef TARNVALE_QT_WALLETVIEW_H
#define TARNVALE_QT_WALLETVIEW_H

#include <consensus/amount.h>
#include <qt/sendcoinsrecipient.h>

#include <QModelIndex>
#include <QStackedWidget>
#include <QString>
#include <cstdint>

class ClientModel;
class PlatformStyle;
class WalletModel;
class QProgressDialog;
class QPushButton;
struct PartiallySignedTx;

class WalletView : public QStackedWidget {
    Q_OBJECT
public:
    // The stack's fixed order.
    enum Page { OverviewPage = 0, TransactionsPage = 1, ReceivePage = 2, SendPage = 3 };
    // A PSBT file must be smaller than this to be read. The refusal speaks
    // of 100 MiB, so the bound is exactly that.
    static constexpr int64_t MAX_PSBT_FILE_SIZE = 100 * 1024 * 1024;

    explicit WalletView(const PlatformStyle* platform_style, QWidget* parent = nullptr);
    ~WalletView() override;

    // The overview page as the frame measures it for its size hint.
    static QWidget* newOverviewPage(const PlatformStyle* platform_style);

    void attachClientModel(ClientModel* client_model);
    void attachWalletModel(WalletModel* wallet_model);
    WalletModel* walletModel() const { return m_wallet_model; }
    bool routePaymentRequest(const SendCoinsRecipient& recipient);
    void setOutOfSyncNotice(bool out_of_sync);

    QWidget* overviewPage() const { return m_overview_page; }
    QWidget* transactionsPage() const { return m_transactions_page; }
    QWidget* receivePage() const { return m_receive_page; }
    QWidget* sendPage() const { return m_send_page; }
    QPushButton* exportButton() const { return m_export_button; }
    // The rescan (or other long operation) dialog; null when none runs.
    QProgressDialog* progressDialog() const { return m_progress_dialog; }

Q_SIGNALS:
    void setPrivacy(bool privacy);
    void transactionClicked();
    void coinsSent();
    void message(const QString& title, const QString& message, unsigned int style);
    void encryptionStatusChanged();
    void hdEnabledStatusChanged();
    void incomingTransaction(const QString& date, int unit, CAmount amount, const QString& type,
                             const QString& address, const QString& label,
                             const QString& walletName);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void gotoOverviewPage();
    void gotoHistoryPage();
    void gotoReceiveCoinsPage();
    void gotoSendCoinsPage(QString addr = QString());
    void gotoSignMessageTab(QString addr = QString());
    void gotoVerifyMessageTab(QString addr = QString());
    void gotoLoadPSBT(bool from_clipboard = false);
    // Announces the transaction row `start` of the transaction table.
    void processNewTransaction(const QModelIndex& parent, int start, int end);
    void encryptWallet(bool status);
    void backupWallet();
    void changePassphrase();
    void unlockWallet();
    void usedSendingAddresses();
    void usedReceivingAddresses();
    void updateEncryptionStatus();
    void showProgress(const QString& title, int nProgress);
    void requestedSyncWarningInfo();

private:
    // The dialog that works on a loaded PSBT; the PSBT stays here until it
    // comes.
    void openPsbt(const PartiallySignedTx& psbt);

    ClientModel* m_client_model{nullptr};
    WalletModel* m_wallet_model{nullptr};
    QWidget* m_overview_page{nullptr};
    QWidget* m_transactions_page{nullptr};
    QWidget* m_transaction_view{nullptr};
    QPushButton* m_export_button{nullptr};
    QWidget* m_receive_page{nullptr};
    QWidget* m_send_page{nullptr};
    QWidget* m_used_sending_addresses_page{nullptr};
    QWidget* m_used_receiving_addresses_page{nullptr};
    QProgressDialog* m_progress_dialog{nullptr};
    const PlatformStyle* m_platform_style;
};

#endif  // TARNVALE_QT_WALLETVIEW_H
