// TransactionTableModel: the item model behind every list of one wallet's
// transactions (the history page through a filter proxy, the overview's
// recent list, the details dialog). It caches the wallet's history records
// sorted by transaction id in raw byte order, keeps the cache current from
// the wallet's transaction notifications (held back while the wallet
// reports a long operation such as a rescan, then handed over in one piece
// and applied with at most the last ten announced). Notifications are
// applied in slices of at most SLICE_MS, the event loop running between
// two, so that a rescan's thousands never hold the GUI thread. A new tip refreshes the stale
// statuses in one pass (updateConfirmations); a row read refreshes only a record whose status was
// never computed or that a notification marked, so sorting and filtering read stored statuses.
//
// Ownership: the wallet model creates the model and is its Qt parent; the
// model owns its cache and its two wallet subscriptions. When it goes, it
// first waits for a wallet callback still running and keeps later ones out
// (a disconnect alone does not wait), then disconnects.
//
// Thread safety: the two wallet callbacks run on wallet threads and touch
// only the notification queue and its flag, under the queue's mutex; every
// effect on the model reaches the GUI thread as a queued call, in the
// order queued. Everything else runs on the GUI thread. A status refresh
// never waits for the wallet's lock: a busy wallet leaves the old status
// (a tip's pass is tried again every RETRY_INTERVAL_MS);
// a new transaction's rows, and every notification after it, wait until
// the lock is free (tried every RETRY_INTERVAL_MS).
//
// Errors: notifications that do not fit the cache (a new transaction
// already cached, one the wallet no longer has, a deletion of an uncached
// one) are logged as warnings and change nothing; invalid indexes and
// unknown roles give empty values.
#ifndef TARNVALE_QT_TRANSACTIONTABLEMODEL_H
#define TARNVALE_QT_TRANSACTIONTABLEMODEL_H

#include <interfaces/handler.h>
#include <interfaces/wallet_txrecord.h>
#include <qt/callbackguard.h>
#include <uint256.h>

#include <QAbstractTableModel>
#include <QColor>
#include <QIcon>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <cstdint>
#include <memory>

class PlatformStyle;
class QTimer;
class TransactionTablePriv;
class WalletModel;

// A record as the table keeps it: the wallet's record with the id and time
// the wallet gave for it.
struct TableTxRecord {
    TxRecord record;
    uint256 id;
    int64_t time{0};

    CAmount netAmount() const { return record.m_credit + record.m_debit + record.m_fee; }
};

class TransactionTableModel : public QAbstractTableModel {
    Q_OBJECT

public:
    enum Column {
        StatusColumn = 0,
        WatchOnlyColumn = 1,
        DateColumn = 2,
        TypeColumn = 3,
        LabelColumn = 4,
        AmountColumn = 5,
    };

    enum Role {
        TypeRole = Qt::UserRole,
        DateRole,
        WatchOnlyRole,
        WatchOnlyIconRole,
        DescriptionHtmlRole,
        AddressRole,
        LabelRole,
        AmountRole,
        TxIdRole,
        RawTxHexRole,
        SummaryTextRole,
        ConfirmedRole,
        FormattedAmountRole,
        StatusRole,
        UncoloredIconRole,
    };

    // Loads every record of the parent's wallet and subscribes to its
    // notifications.
    TransactionTableModel(const PlatformStyle* platformStyle, WalletModel* parent);
    ~TransactionTableModel() override;

    QModelIndex index(int row, int column,
                      const QModelIndex& parent = QModelIndex()) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // True while the older part of a drained notification queue is applied:
    // the wallet view announces no new transactions then.
    bool processingQueuedTransactions() const { return m_processingQueuedTransactions; }
    // A new transaction's records are fetched without waiting for the
    // wallet; while its lock is busy the notification (and every one after
    // it) is tried again this often.
    static constexpr int RETRY_INTERVAL_MS = 50;
    // The longest run of notifications applied before the event loop gets
    // its turn.
    static constexpr int SLICE_MS = 10;
    WalletModel* walletModel() const { return m_walletModel; }

public Q_SLOTS:
    // `hash`: display hex of the id; `status`: a ChangeType.
    void updateTransaction(const QString& hash, int status, bool showTransaction);
    void updateConfirmations();
    void updateDisplayUnit();
    void updateAmountColumnTitle();
    void setProcessingQueuedTransactions(bool value) { m_processingQueuedTransactions = value; }

private Q_SLOTS:
    void applyDeferredTransactions();

private:
    friend class TransactionTablePriv;

    void subscribeToWallet();
    void unsubscribeFromWallet();

    QString labelFor(const std::string& address) const;
    QString labelOrAddressText(const std::string& address, bool tooltip) const;
    QString statusText(const TableTxRecord& rec) const;
    QString typeText(const TableTxRecord& rec) const;
    QString addressText(const TableTxRecord& rec, bool tooltip) const;
    QString amountText(const TableTxRecord& rec, bool showUnconfirmed, int grouping) const;
    QString dateText(const TableTxRecord& rec) const;
    QString toolTipText(const TableTxRecord& rec) const;
    QString summaryText(const TableTxRecord& rec) const;
    // The icon resource of a row's status, type and watch-only mark; empty
    // where there is none (a status shown as a colour, a row not watch-only).
    static QString statusIconFile(const TableTxRecord& rec);
    static QString typeIconFile(const TableTxRecord& rec);
    static QString watchOnlyIconFile(const TableTxRecord& rec);
    // The icon resource of `column`'s decoration; empty where there is none.
    static QString iconFile(const TableTxRecord& rec, int column);
    // The status icon in its own colours, or the colour that stands for it.
    QVariant statusIcon(const TableTxRecord& rec) const;
    // The icon of `file` in `colour` (its own colours when invalid), made
    // once by the platform style; made afresh at each call without one.
    QIcon resourceIcon(const QString& file, const QColor& colour) const;
    QVariant addressColor(const TableTxRecord& rec) const;
    int displayUnit() const;

    WalletModel* m_walletModel;
    std::unique_ptr<interfaces::Handler> m_txChangedHandler;
    std::unique_ptr<interfaces::Handler> m_progressHandler;
    QStringList m_columns;
    std::unique_ptr<TransactionTablePriv> m_priv;
    // The wallet callbacks reach m_priv only through it.
    CallbackGuard m_walletCallbacks;
    bool m_processingQueuedTransactions{false};
    const PlatformStyle* m_platformStyle;
    QTimer* m_retryTimer;
    // Runs the next slice of waiting notifications once the event loop has
    // had its turn.
    QTimer* m_sliceTimer;
    // A status pass that found the wallet busy runs again after it.
    QTimer* m_statusRetryTimer;
};

#endif  // TARNVALE_QT_TRANSACTIONTABLEMODEL_H
