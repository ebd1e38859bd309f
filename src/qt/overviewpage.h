// OverviewPage: the first page of a wallet view: the balances (available,
// pending, immature and total, with a watch-only column), the five newest
// transactions (conflicted ones left out), the node's warnings and two
// out-of-sync buttons. Privacy mode masks every amount and hides the list.
//
// TxViewDelegate draws one row of that list and remembers the width each
// row needs; TransactionOverviewWidget is the list, whose width follows.
//
// Ownership: the page owns its form and its filter; the models are
// borrowed. Thread safety: GUI thread.
#ifndef TARNVALE_QT_OVERVIEWPAGE_H
#define TARNVALE_QT_OVERVIEWPAGE_H

#include <interfaces/wallet.h>

#include <QAbstractItemDelegate>
#include <QListView>
#include <QWidget>
#include <map>
#include <memory>

class ClientModel;
class PlatformStyle;
class TransactionFilterProxy;
class WalletModel;

namespace Ui {
class OverviewPage;
}

class TxViewDelegate : public QAbstractItemDelegate {
    Q_OBJECT

public:
    static constexpr int DECORATION_SIZE = 54;
    static constexpr int YMARGIN = 6;

    TxViewDelegate(const PlatformStyle* platformStyle, QObject* parent = nullptr);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    int m_unit{0};

Q_SIGNALS:
    // A row needs another width than it last reported.
    void width_changed(const QModelIndex& index) const;

private:
    const PlatformStyle* m_platformStyle;
    mutable std::map<int, int> m_minimumWidths;
};

class TransactionOverviewWidget : public QListView {
    Q_OBJECT

public:
    explicit TransactionOverviewWidget(QWidget* parent = nullptr) : QListView(parent) {}

    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
};

class OverviewPage : public QWidget {
    Q_OBJECT

public:
    explicit OverviewPage(const PlatformStyle* platformStyle, QWidget* parent = nullptr);
    ~OverviewPage() override;

    void attachClientModel(ClientModel* model);
    void attachWalletModel(WalletModel* model);
    void setOutOfSyncNotice(bool show);

Q_SIGNALS:
    // `index`: of the transaction table model.
    void transactionClicked(const QModelIndex& index);
    void outOfSyncWarningClicked();

public Q_SLOTS:
    void setBalance(const interfaces::WalletBalances& balances);
    void setPrivacy(bool privacy);

private Q_SLOTS:
    void updateDisplayUnit();
    void handleTransactionClicked(const QModelIndex& index);
    void updateAlerts(const QString& warnings);
    void updateWatchOnlyLabels(bool showWatchOnly);
    void handleOutOfSyncWarningClicks();

private:
    Ui::OverviewPage* m_ui;
    ClientModel* m_clientModel{nullptr};
    WalletModel* m_walletModel{nullptr};
    // A trusted balance of -1: no balances shown yet.
    interfaces::WalletBalances m_balances;
    bool m_privacy{false};
    TxViewDelegate* m_txDelegate;
    std::unique_ptr<TransactionFilterProxy> m_filter;
};

#endif  // TARNVALE_QT_OVERVIEWPAGE_H
