/*
 * Presents a wallet's transaction records to Qt views as a table of six columns, one row per
 * record, sorted by transaction id. Wallet threads report changes through callbacks; these cross
 * to the GUI thread as queued calls, gather in one deferred list and are applied in order, in
 * short time slices, so a long list does not hold up the window. A busy wallet leaves the list as
 * it stands and a timer tries again. Status is stored in each record, refreshed for the whole
 * table by updateConfirmations or for one record by index(), and data() formats text, icons and
 * colours from the stored record.
 */
#include <core_io.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/pelmintunits.h>
#include <qt/platformstyle.h>
#include <qt/transactiondesc.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <sync.h>
#include <util/strencodings.h>

#include <QColor>
#include <QDateTime>
#include <QDebug>
#include <QElapsedTimer>
#include <QIcon>
#include <QMetaObject>
#include <QTimer>
#include <algorithm>
#include <cassert>
#include <cstring>
#include <deque>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace {

// Indexed by column, in the order of m_columns and the header tooltips. data() and headerData()
// read it without a bounds check of their own, so a new column needs an entry here and a higher
// columnCount().
constexpr int COLUMN_ALIGNMENT[] = {
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignLeft | Qt::AlignVCenter,
    Qt::AlignLeft | Qt::AlignVCenter, Qt::AlignRight | Qt::AlignVCenter,
};

// Ids order as their 32 stored bytes, lowest byte first: the wallet's map
// order, not the order of the displayed hex.
bool IdLess(const uint256& a, const uint256& b) {
    // memcmp compares unsigned bytes, so a first byte of 0x80 sorts after 0x7f. Equal ids give
    // false both ways, which the sort and the binary searches over m_records rely on.
    return std::memcmp(a.begin(), b.begin(), a.size()) < 0;
}

// One entry of the queues between wallet and table: either a changed transaction or, when
// processing is set, a mark that switches the parent's flag. Keeping both kinds in one list
// preserves their order relative to each other.
struct TransactionNotification {
    uint256 hash;
    // A ChangeType held as an int, the form in which it passes through the queued call to
    // updateTransaction.
    int status{0};
    // False makes updateWallet turn an update of a listed transaction into a removal, and ignore a
    // new one.
    bool showTransaction{true};
    // Set: no transaction, but the value processingQueuedTransactions
    // takes when the drain reaches this place.
    std::optional<bool> processing{};

    // Leaves hash and status at their defaults; applyDeferredTransactions tests processing first
    // and does not read them for a mark.
    static TransactionNotification ProcessingMark(bool value) {
        TransactionNotification mark;
        mark.processing = value;
        return mark;
    }

    void log() const {
        qDebug().noquote() << "NotifyTransactionChanged: " + QString::fromStdString(hash.ToHex()) +
                                  " status= " + QString::number(status);
    }

    // Posts the change to the target's event loop and returns at once, so a wallet thread never
    // touches the model itself. The id travels as hex text, which updateTransaction parses back.
    void invoke(QObject* target) const {
        log();
        const bool invoked =
            QMetaObject::invokeMethod(target, "updateTransaction", Qt::QueuedConnection,
                                      Q_ARG(QString, QString::fromStdString(hash.ToHex())),
                                      Q_ARG(int, status), Q_ARG(bool, showTransaction));
        // The slot is found by name and argument types at run time. Renaming updateTransaction or
        // changing its parameters would still compile, and show up only here.
        assert(invoked && "invoked");
        (void)invoked;
    }
};

constexpr size_t MAX_ANNOUNCED = 10;

}  // namespace

// Holds the rows and the two stages of pending changes. m_queue collects on wallet threads under
// the mutex while a long operation runs; m_deferred and m_records belong to the GUI thread and
// have no lock. Changes pass from the first stage to the second only by queued calls.
class TransactionTablePriv {
public:
    explicit TransactionTablePriv(TransactionTableModel* parent) : m_parent(parent) {}

    // Not owned. The parent owns this object and destroys it in its own destructor.
    TransactionTableModel* m_parent;
    // Sorted by id (IdLess); one transaction's records adjacent, in the
    // wallet's order.
    std::vector<TableTxRecord> m_records;

    // Written by wallet threads (transaction and progress callbacks).
    Mutex m_queueMutex;
    // True between progress 0 and progress 100; meanwhile changes are stored in m_queue instead of
    // being posted one by one.
    bool m_queueing GUARDED_BY(m_queueMutex){false};
    std::vector<TransactionNotification> m_queue GUARDED_BY(m_queueMutex);

    // Replaces the rows without any begin or end signal to views. The constructor calls it before
    // a view can be attached; a call at a later time would need a model reset around it.
    void refreshWallet(interfaces::Wallet& wallet) {
        qDebug() << "TransactionTablePriv::refreshWallet";
        m_records.clear();
        append(wallet, wallet.allWalletTxRecords(), m_records);
        // Extension-block-only transactions carry another id than their
        // map key; a stable sort keeps each transaction's records in order.
        if (!std::is_sorted(m_records.begin(), m_records.end(), RecordLess)) {
            // Without this order the binary searches in updateWallet could miss a listed
            // transaction or find only some of its records.
            std::stable_sort(m_records.begin(), m_records.end(), RecordLess);
        }
    }

    // Compares ids only, so the records of one transaction count as equal. That is why the sort
    // has to be a stable one.
    static bool RecordLess(const TableTxRecord& a, const TableTxRecord& b) {
        return IdLess(a.id, b.id);
    }

    static void append(interfaces::Wallet& wallet, std::vector<TxRecord>&& records,
                       std::vector<TableTxRecord>& out) {
        // The keys are fetched before the loop because it moves the records away. keys[i] belongs
        // to records[i], so the wallet must return a key for each record, in the same order.
        const std::vector<interfaces::WalletTxRecordKey> keys = wallet.txRecordKeys(records);
        out.reserve(out.size() + records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            out.push_back(TableTxRecord{std::move(records[i]), keys[i].id, keys[i].time});
        }
    }

    // Called on wallet threads. The lock is held while posting too, so a change cannot slip ahead
    // of a queue that another thread is draining: the event loop receives them in the order in
    // which the lock was taken.
    void notifyTransactionChanged(const uint256& hash, ChangeType status) REQUIRES(!m_queueMutex) {
        TransactionNotification notification{hash, static_cast<int>(status), true};
        LOCK(m_queueMutex);
        if (m_queueing) {
            m_queue.push_back(std::move(notification));
            return;
        }
        notification.invoke(m_parent);
    }

    // Progress 0 starts the collecting and 100 ends it and hands the queue over; other values
    // change nothing. A 100 without an earlier 0 finds the queue empty and posts an empty batch.
    void queueProcessingFlagUpdate(int progress) REQUIRES(!m_queueMutex) {
        LOCK(m_queueMutex);
        if (progress == 0) {
            m_queueing = true;
        } else if (progress == 100) {
            m_queueing = false;
            // One queued call for the whole queue: thousands of calls would
            // be run back to back, before any timer or input of the GUI.
            const size_t n = m_queue.size();
            // Room for the notifications and at most two marks.
            std::vector<TransactionNotification> batch;
            batch.reserve(n + 2);
            // Only a queue longer than MAX_ANNOUNCED raises the flag. A shorter one gets just the
            // lowering mark at its front.
            if (n > MAX_ANNOUNCED) batch.push_back(TransactionNotification::ProcessingMark(true));
            for (size_t i = 0; i < n; ++i) {
                // Places the lowering mark so that the last entries, at most ten, are applied with
                // the flag off. With n = 25 the batch is true, 15 notifications, false, 10
                // notifications: the test holds at i = 15, where 25 - 15 = 10. With n = 4 it holds
                // at i = 0, since 4 - 0 = 4.
                if (n - i == std::min(n, MAX_ANNOUNCED)) {
                    batch.push_back(TransactionNotification::ProcessingMark(false));
                }
                m_queue[i].log();
                batch.push_back(std::move(m_queue[i]));
            }
            // The entries have been moved from, but the vector still has its old length; clearing
            // it lets the next operation start with an empty queue.
            m_queue.clear();
            // Runs while the parent lives, and so this.
            const bool invoked = QMetaObject::invokeMethod(
                m_parent,
                [this, batch = std::move(batch)]() mutable { takeQueued(std::move(batch)); },
                Qt::QueuedConnection);
            assert(invoked && "invoked");
            (void)invoked;
        }
    }

    // False, nothing changed, when the wallet's lock was busy: the caller
    // applies the notification again later.
    bool updateWallet(interfaces::Wallet& wallet, const uint256& hash, int status,
                      bool showTransaction) {
        const QString hex = QString::fromStdString(hash.ToHex());
        qDebug().noquote() << "TransactionTablePriv::updateWallet: " + hex + " " +
                                  QString::number(status);
        // Finds the half-open range of rows with this id; both searches need m_records sorted by
        // IdLess. If the id is absent the two ends are equal, and lowerIndex is the place where
        // its records must go to keep the order.
        const auto lower = std::lower_bound(
            m_records.begin(), m_records.end(), hash,
            [](const TableTxRecord& rec, const uint256& id) { return IdLess(rec.id, id); });
        const auto upper = std::upper_bound(
            lower, m_records.end(), hash,
            [](const uint256& id, const TableTxRecord& rec) { return IdLess(id, rec.id); });
        const int lowerIndex = static_cast<int>(lower - m_records.begin());
        const int upperIndex = static_cast<int>(upper - m_records.begin());
        const bool inModel = lower != upper;

        // An update can mean that a transaction enters or leaves the table, so the action follows
        // from what is listed now. UPDATED with showTransaction true and no rows becomes NEW;
        // UPDATED with showTransaction false and rows present becomes DELETED; otherwise the
        // status stands.
        int derived = status;
        if (status == static_cast<int>(ChangeType::UPDATED)) {
            if (showTransaction && !inModel) derived = static_cast<int>(ChangeType::NEW);
            if (!showTransaction && inModel) derived = static_cast<int>(ChangeType::DELETED);
        }
        qDebug().noquote() << "    inModel=" + QString::number(inModel ? 1 : 0) +
                                  " Index=" + QString::number(lowerIndex) + "-" +
                                  QString::number(upperIndex) +
                                  " showTransaction=" + QString::number(showTransaction ? 1 : 0) +
                                  " derivedStatus=" + QString::number(derived);

        switch (static_cast<ChangeType>(derived)) {
            case ChangeType::NEW: {
                if (inModel) {
                    qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but "
                                  "transaction is already in model";
                    // Leaves the switch and returns true, so a repeated NEW counts as done and is
                    // not retried. The rows already there stay as they are.
                    break;
                }
                if (!showTransaction) break;
                // Never wait for the wallet on the GUI thread.
                std::vector<TxRecord> records;
                std::vector<interfaces::WalletTxRecordKey> keys;
                // Comes before beginInsertRows, so a busy wallet leaves neither a half-made
                // insertion nor changed rows behind. The false return keeps the entry at the front
                // of m_deferred.
                if (!wallet.tryWalletTxRecord(hash, records, keys)) return false;
                std::vector<TableTxRecord> fresh;
                fresh.reserve(records.size());
                for (size_t i = 0; i < records.size() && i < keys.size(); ++i) {
                    fresh.push_back(TableTxRecord{std::move(records[i]), keys[i].id, keys[i].time});
                }
                // An insertion of no rows would give a last row below the first, so an empty
                // answer must end here.
                if (fresh.empty()) {
                    qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_NEW, but "
                                  "transaction is not in wallet";
                    break;
                }
                // Qt takes the first and last new row, both inclusive: three records at lowerIndex
                // 5 are rows 5 to 7. The vector may change only between this call and
                // endInsertRows, or views would disagree with rowCount().
                m_parent->beginInsertRows(QModelIndex(), lowerIndex,
                                          lowerIndex + static_cast<int>(fresh.size()) - 1);
                m_records.insert(m_records.begin() + lowerIndex,
                                 std::make_move_iterator(fresh.begin()),
                                 std::make_move_iterator(fresh.end()));
                m_parent->endInsertRows();
                break;
            }
            case ChangeType::DELETED:
                if (!inModel) {
                    qWarning() << "TransactionTablePriv::updateWallet: Warning: Got CT_DELETED, "
                                  "but transaction is not in model";
                    break;
                }
                // upperIndex is one past the last row, hence the minus one: a range from 5 to 8
                // removes rows 5 to 7. The iterators found above are still valid, as nothing has
                // changed the vector since.
                m_parent->beginRemoveRows(QModelIndex(), lowerIndex, upperIndex - 1);
                m_records.erase(lower, upper);
                m_parent->endRemoveRows();
                break;
            case ChangeType::UPDATED:
                // Only marks the records; index() recomputes a marked status when the row is next
                // requested. If the id is not listed the range is empty and nothing happens.
                for (auto it = lower; it != upper; ++it) it->record.m_status.needs_update = true;
                break;
        }
        return true;
    }

    // A drained queue, on the GUI thread: applied behind those waiting.
    void takeQueued(std::vector<TransactionNotification>&& batch) {
        // Appending keeps earlier changes first, including one that is waiting for a busy wallet.
        std::move(batch.begin(), batch.end(), std::back_inserter(m_deferred));
        // With a slice already due, the new entries wait for it. Otherwise work starts now, even
        // while the retry timer is running.
        if (!m_parent->m_sliceTimer->isActive()) m_parent->applyDeferredTransactions();
    }

    // Notifications waiting for a busy wallet or for their slice, in
    // arrival order (GUI thread).
    std::deque<TransactionNotification> m_deferred;
};

// Sets up the timers and columns, loads the rows and subscribes to the wallet last, so that the
// callbacks find a complete m_priv. The timers are children of the model and are deleted with it.
TransactionTableModel::TransactionTableModel(const PlatformStyle* platformStyle,
                                             WalletModel* parent)
    : QAbstractTableModel(parent),
      m_walletModel(parent),
      m_priv(std::make_unique<TransactionTablePriv>(this)),
      m_platformStyle(platformStyle),
      m_retryTimer(new QTimer(this)),
      m_sliceTimer(new QTimer(this)),
      m_statusRetryTimer(new QTimer(this)) {
    m_retryTimer->setSingleShot(true);
    m_retryTimer->setInterval(RETRY_INTERVAL_MS);
    m_sliceTimer->setSingleShot(true);
    // A zero interval fires on the next pass of the event loop, which lets waiting input and
    // painting run between two slices.
    m_sliceTimer->setInterval(0);
    connect(m_sliceTimer, &QTimer::timeout, this,
            &TransactionTableModel::applyDeferredTransactions);
    // Separate from m_retryTimer because a busy wallet can hold up two different jobs: a full
    // status refresh here, the deferred changes there.
    m_statusRetryTimer->setSingleShot(true);
    m_statusRetryTimer->setInterval(RETRY_INTERVAL_MS);
    connect(m_statusRetryTimer, &QTimer::timeout, this,
            &TransactionTableModel::updateConfirmations);
    connect(m_retryTimer, &QTimer::timeout, this,
            &TransactionTableModel::applyDeferredTransactions);
    // One title per column, in column order. The status and watch-only columns have none, and the
    // amount title is replaced whenever the display unit changes.
    m_columns << QString() << QString() << tr("Date") << tr("Type") << tr("Label")
              << PelmintUnits::amountColumnTitle(displayUnit());
    m_priv->refreshWallet(m_walletModel->walletInterface());
    if (OptionsModel* options = m_walletModel->optionsModelHandle()) {
        connect(options, &OptionsModel::displayUnitChanged, this,
                &TransactionTableModel::updateDisplayUnit);
    }
    subscribeToWallet();
}

// The wallet callbacks hold a raw pointer to m_priv. They are released and disconnected before
// m_priv goes, or a wallet thread could call into a destroyed object.
TransactionTableModel::~TransactionTableModel() {
    m_walletCallbacks.release();
    unsubscribeFromWallet();
    m_priv.reset();
}

// The lambdas run on wallet threads and capture the private object rather than the model, whose
// rows belong to the GUI thread.
void TransactionTableModel::subscribeToWallet() {
    TransactionTablePriv* priv = m_priv.get();
    interfaces::Wallet& wallet = m_walletModel->walletInterface();
    m_txChangedHandler = wallet.handleTransactionChanged(
        m_walletCallbacks.bind([priv](const uint256& hash, ChangeType status) {
            priv->notifyTransactionChanged(hash, status);
        }));
    m_progressHandler = wallet.handleProgressUpdate(m_walletCallbacks.bind(
        [priv](const std::string&, int progress) { priv->queueProcessingFlagUpdate(progress); }));
}

void TransactionTableModel::unsubscribeFromWallet() {
    if (m_txChangedHandler) m_txChangedHandler->Disconnect();
    if (m_progressHandler) m_progressHandler->Disconnect();
}

// Falls back to unit 0 when there is no options model.
int TransactionTableModel::displayUnit() const {
    OptionsModel* options = m_walletModel->optionsModelHandle();
    return options ? options->displayUnit() : 0;
}

int TransactionTableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(m_priv->m_records.size());
}

int TransactionTableModel::columnCount(const QModelIndex&) const { return 6; }

// Besides making the index, brings a stale record's status up to date, so data() can read it
// without asking the wallet. A row or column out of range gives an invalid index.
QModelIndex TransactionTableModel::index(int row, int column, const QModelIndex&) const {
    if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount()) return {};
    TableTxRecord& rec = m_priv->m_records[row];
    // A new tip reaches every row through updateConfirmations' one pass;
    // here only a record never computed or marked by a notification, so
    // that sorting and filtering read the stored status.
    const TxRecordStatus& status = rec.record.m_status;
    if (status.cur_block_hash.IsNull() || status.needs_update) {
        const uint256 tip = m_walletModel->lastTipHash();
        // Skipped while no tip is known. The index is returned in either case, with whatever
        // status the record then holds.
        if (!tip.IsNull()) m_walletModel->walletInterface().updateTxRecordStatus(rec.record, tip);
    }
    // The index carries the address of the record inside m_records, which data() takes back as its
    // internal pointer. Inserting or erasing records can move them, so an index must be fetched
    // again after the rows change.
    return createIndex(row, column, &rec);
}

// The GUI-thread end of TransactionNotification::invoke, which finds it by name. The change joins
// the deferred list even if that list is empty, so single changes and drained batches follow one
// path.
void TransactionTableModel::updateTransaction(const QString& hash, int status,
                                              bool showTransaction) {
    uint256 id;
    id.AssignHexString(hash.toStdString());
    // Behind a deferred one, a notification waits its turn.
    m_priv->m_deferred.push_back(TransactionNotification{id, status, showTransaction});
    // A slice to come takes it with the others.
    if (m_sliceTimer->isActive()) return;
    applyDeferredTransactions();
}

// Works through the deferred list from the front until it is empty, the slice is used up or the
// wallet is busy. Both timers call it; with an empty list it does nothing.
void TransactionTableModel::applyDeferredTransactions() {
    auto& deferred = m_priv->m_deferred;
    QElapsedTimer slice;
    slice.start();
    while (!deferred.empty()) {
        // Checked before each entry, not during one, so a single slow entry can overrun the slice.
        if (slice.elapsed() >= SLICE_MS) {
            m_sliceTimer->start();
            return;
        }
        const TransactionNotification& next = deferred.front();
        if (next.processing) {
            // The flag changes only when the entries ahead of the mark have been applied, so it
            // matches the rows being inserted and not the moment of the drain.
            setProcessingQueuedTransactions(*next.processing);
        } else if (!m_priv->updateWallet(m_walletModel->walletInterface(), next.hash, next.status,
                                         next.showTransaction)) {
            // The entry is not popped, so it is first again at the next try. Going on to the next
            // one could apply a later change of the same transaction first.
            m_retryTimer->start();
            return;
        }
        // Popped only after use, because next refers to the element inside the deque.
        deferred.pop_front();
    }
}

// Refreshes the status of every record in one wallet call, then tells views to read the columns
// that depend on it. Without a known tip the refresh is skipped but the signals are still sent.
void TransactionTableModel::updateConfirmations() {
    const uint256 tip = m_walletModel->lastTipHash();
    if (!tip.IsNull() && !m_priv->m_records.empty()) {
        std::vector<TxRecord*> records;
        records.reserve(m_priv->m_records.size());
        for (TableTxRecord& rec : m_priv->m_records) records.push_back(&rec.record);
        // A busy wallet leaves the old statuses until the retry.
        if (!m_walletModel->walletInterface().updateTxRecordStatuses(records, tip)) {
            // Returns before the signals, as no status has changed. The timer calls this method
            // again, which then reads the tip afresh.
            m_statusRetryTimer->start();
            return;
        }
    }
    const int last = rowCount() - 1;
    // With an empty table last is -1 and both indexes are invalid.
    Q_EMIT dataChanged(index(0, StatusColumn), index(last, StatusColumn));
    Q_EMIT dataChanged(index(0, LabelColumn), index(last, LabelColumn));
}

// Amounts are stored as plain numbers and formatted on reading, so a new unit needs no change to
// the records: a new title and a signal for the column are enough.
void TransactionTableModel::updateDisplayUnit() {
    updateAmountColumnTitle();
    Q_EMIT dataChanged(index(0, AmountColumn), index(rowCount() - 1, AmountColumn));
}

void TransactionTableModel::updateAmountColumnTitle() {
    m_columns[AmountColumn] = PelmintUnits::amountColumnTitle(displayUnit());
    Q_EMIT headerDataChanged(Qt::Horizontal, AmountColumn, AmountColumn);
}

// An empty result covers several cases: no address, text that is not a valid address, no address
// book entry, or an entry with an empty label. Callers treat them all as having no label.
QString TransactionTableModel::labelFor(const std::string& address) const {
    if (address.empty()) return {};
    const CTxDestination dest = AddressTextToDestination(address);
    if (!IsValidDestination(dest)) return {};
    std::string label;
    if (!m_walletModel->walletInterface().lookupAddressEntry(dest, &label, nullptr, nullptr)) {
        return {};
    }
    return QString::fromStdString(label);
}

// The address is added when there is no label or a tooltip is wanted. For the label Rent and an
// address A, a cell shows "Rent" and a tooltip "Rent (A)"; without a label both show " (A)", with
// the leading space.
QString TransactionTableModel::labelOrAddressText(const std::string& address, bool tooltip) const {
    QString text = labelFor(address);
    if (text.isEmpty() || tooltip) text += " (" + QString::fromStdString(address) + ")";
    return text;
}

QString TransactionTableModel::statusText(const TableTxRecord& rec) const {
    const TxRecordStatus& st = rec.record.m_status;
    switch (st.state) {
        case TxRecordState::Confirmed:
            return tr("Confirmed (%1 confirmations)").arg(st.depth);
        // open_for has two meanings: a Unix time in this state, a number of blocks in the next
        // one.
        case TxRecordState::OpenUntilDate:
            return tr("Open until %1").arg(GUIUtil::timestampText(st.open_for));
        case TxRecordState::OpenForBlocks:
            return tr("Open for %n more block(s)", "", static_cast<int>(st.open_for));
        case TxRecordState::Unconfirmed:
            return tr("Unconfirmed");
        case TxRecordState::Confirming:
            return tr("Confirming (%1 of %2 recommended confirmations)")
                .arg(st.depth)
                .arg(TxRecord::CONFIRMED_DEPTH);
        case TxRecordState::Conflicted:
            return tr("Conflicted");
        case TxRecordState::Abandoned:
            return tr("Abandoned");
        case TxRecordState::Immature:
            // The second number is the total depth needed, not what remains: depth 30 with
            // matures_in 71 reads 30 confirmations, available after 101.
            return tr("Immature (%1 confirmations, will be available after %2)")
                .arg(st.depth)
                .arg(st.depth + st.matures_in);
        case TxRecordState::NotAccepted:
            return tr("Generated but not accepted");
    }
    return {};
}

// Empty for the type Other; summaryText tests for that to avoid a stray space.
QString TransactionTableModel::typeText(const TableTxRecord& rec) const {
    switch (rec.record.m_type) {
        case TxRecordType::Generated:
            return tr("Mined");
        case TxRecordType::SendToAddress:
        case TxRecordType::SendToOther:
            return tr("Sent to");
        case TxRecordType::RecvWithAddress:
            return tr("Received with");
        case TxRecordType::RecvFromOther:
            return tr("Received from");
        case TxRecordType::SendToSelf:
            return tr("Payment to yourself");
        case TxRecordType::Other:
            break;
    }
    return {};
}

// The two "other" types show the stored address text as it is, with no label lookup. The
// watch-only note appears only in the long form, used for tooltips and for the edit value of the
// label column.
QString TransactionTableModel::addressText(const TableTxRecord& rec, bool tooltip) const {
    QString suffix;
    if (tooltip && rec.record.m_watch_only) suffix = " (" + tr("watch-only") + ")";
    switch (rec.record.m_type) {
        case TxRecordType::RecvFromOther:
        case TxRecordType::SendToOther:
            return QString::fromStdString(rec.record.m_address) + suffix;
        case TxRecordType::Generated:
        case TxRecordType::SendToAddress:
        case TxRecordType::RecvWithAddress:
        case TxRecordType::SendToSelf:
            return labelOrAddressText(rec.record.m_address, tooltip) + suffix;
        case TxRecordType::Other:
            break;
    }
    return tr("(n/a)") + suffix;
}

// With showUnconfirmed, square brackets mark an amount that does not count towards the balance:
// 1.50 becomes [1.50]. The table cell asks for them; the summary and FormattedAmountRole do not.
QString TransactionTableModel::amountText(const TableTxRecord& rec, bool showUnconfirmed,
                                          int grouping) const {
    QString text = PelmintUnits::amountText(displayUnit(), rec.netAmount(), false,
                                            static_cast<DigitGrouping>(grouping));
    if (showUnconfirmed && !rec.record.m_status.counts_for_balance) text = "[" + text + "]";
    return text;
}

QString TransactionTableModel::dateText(const TableTxRecord& rec) const {
    // A time of 0 counts as unknown and leaves the cell empty instead of showing the start of
    // 1970.
    return rec.time != 0 ? GUIUtil::timestampText(rec.time) : QString();
}

QString TransactionTableModel::toolTipText(const TableTxRecord& rec) const {
    QString tip = statusText(rec) + "\n" + typeText(rec);
    // Only sends and receipts name a counterparty; for the remaining types the tooltip ends after
    // the type text.
    switch (rec.record.m_type) {
        case TxRecordType::SendToAddress:
        case TxRecordType::SendToOther:
        case TxRecordType::RecvWithAddress:
        case TxRecordType::RecvFromOther:
            tip += " " + addressText(rec, true);
            break;
        default:
            break;
    }
    return tip;
}

namespace {

QDateTime RecordDateTime(const TableTxRecord& rec) {
    // The cast keeps the low 32 bits, so the result stays within MIN_DATE and MAX_DATE of
    // TransactionFilterProxy, 0 to 4294967295. A time of 4294967296 would come out as 0.
    return QDateTime::fromSecsSinceEpoch(static_cast<uint32_t>(rec.time), Qt::LocalTime);
}

}  // namespace

// One line of plain text: date, status, type, label in brackets, address, amount. Type and address
// parts are left out when empty, as in "Unconfirmed. Sent to (Rent) A -2.00" after the date. The
// amount has no digit grouping, and no brackets if unconfirmed.
QString TransactionTableModel::summaryText(const TableTxRecord& rec) const {
    QString text = RecordDateTime(rec).toString("M/d/yy HH:mm") + " " + statusText(rec) + ". ";
    const QString type = typeText(rec);
    if (!type.isEmpty()) text += type + " ";
    if (!rec.record.m_address.empty()) {
        const QString label = labelFor(rec.record.m_address);
        text += label.isEmpty() ? tr("(no label)") + " " : "(" + label + ") ";
        text += QString::fromStdString(rec.record.m_address) + " ";
    }
    return text + amountText(rec, false, static_cast<int>(DigitGrouping::Never));
}

QString TransactionTableModel::statusIconFile(const TableTxRecord& rec) {
    const TxRecordStatus& st = rec.record.m_status;
    switch (st.state) {
        case TxRecordState::Confirmed:
            return QStringLiteral(":/icons/transaction_confirmed");
        case TxRecordState::Unconfirmed:
        case TxRecordState::NotAccepted:
            return QStringLiteral(":/icons/transaction_0");
        case TxRecordState::Confirming:
            // Icons 1 to 4 follow the depth; any other depth in this state uses icon 5.
            if (st.depth >= 1 && st.depth <= 4) {
                return QStringLiteral(":/icons/transaction_%1").arg(st.depth);
            }
            return QStringLiteral(":/icons/transaction_5");
        case TxRecordState::Conflicted:
            return QStringLiteral(":/icons/transaction_conflicted");
        case TxRecordState::Abandoned:
            return QStringLiteral(":/icons/transaction_abandoned");
        case TxRecordState::Immature: {
            const int64_t total = st.depth + st.matures_in;
            // Maps progress to an icon number by integer division. Depth 30 with matures_in 71
            // gives a total of 101, and 120 / 101 + 1 = 2. Depth equal to the total gives 5, and
            // the test for 0 avoids a division by zero.
            const int64_t part = total != 0 ? st.depth * 4 / total + 1 : 1;
            return QStringLiteral(":/icons/transaction_%1").arg(part);
        }
        // No icon file for the open states: statusIcon answers with a colour instead, and the
        // decoration role with an empty icon.
        case TxRecordState::OpenUntilDate:
        case TxRecordState::OpenForBlocks:
            break;
    }
    return {};
}

// The result holds either a QIcon or a QColor, so a reader of UncoloredIconRole must check which
// type it got in the status column.
QVariant TransactionTableModel::statusIcon(const TableTxRecord& rec) const {
    const QString file = statusIconFile(rec);
    if (!file.isEmpty()) return resourceIcon(file, QColor());
    switch (rec.record.m_status.state) {
        case TxRecordState::OpenUntilDate:
        case TxRecordState::OpenForBlocks:
            return QColor(64, 64, 255);
        default:
            return QColor(0, 0, 0);
    }
}

QString TransactionTableModel::typeIconFile(const TableTxRecord& rec) {
    switch (rec.record.m_type) {
        case TxRecordType::Generated:
            return QStringLiteral(":/icons/tx_mined");
        case TxRecordType::RecvWithAddress:
        case TxRecordType::RecvFromOther:
            return QStringLiteral(":/icons/tx_input");
        case TxRecordType::SendToAddress:
        case TxRecordType::SendToOther:
            return QStringLiteral(":/icons/tx_output");
        // Payments to yourself and the type Other share the two-way icon.
        default:
            return QStringLiteral(":/icons/tx_inout");
    }
}

QString TransactionTableModel::watchOnlyIconFile(const TableTxRecord& rec) {
    return rec.record.m_watch_only ? QStringLiteral(":/icons/eye") : QString();
}

QString TransactionTableModel::iconFile(const TableTxRecord& rec, int column) {
    switch (column) {
        case StatusColumn:
            return statusIconFile(rec);
        case WatchOnlyColumn:
            return watchOnlyIconFile(rec);
        // The type icon is drawn in the label column; the type column itself shows text only.
        case LabelColumn:
            return typeIconFile(rec);
        default:
            return {};
    }
}

QIcon TransactionTableModel::resourceIcon(const QString& file, const QColor& colour) const {
    // Without a platform style the resource is loaded as it is and the colour has no effect.
    if (m_platformStyle) return m_platformStyle->coloredIcon(file, colour);
    return QIcon(file);
}

// Grey marks an address without a label, and any payment to yourself. An empty result leaves the
// choice of colour to the view.
QVariant TransactionTableModel::addressColor(const TableTxRecord& rec) const {
    switch (rec.record.m_type) {
        case TxRecordType::Generated:
        case TxRecordType::SendToAddress:
        case TxRecordType::RecvWithAddress:
            if (labelFor(rec.record.m_address).isEmpty()) return QColor(140, 140, 140);
            break;
        case TxRecordType::SendToSelf:
            return QColor(140, 140, 140);
        default:
            break;
    }
    return {};
}

// Reads the record through the index and not by row number, and refreshes no status itself:
// index() has done that. A role or column without a value gives an empty QVariant, which Qt views
// take as no data.
QVariant TransactionTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.column() < 0 || !index.model()) return {};
    const auto* rec = static_cast<const TableTxRecord*>(index.internalPointer());
    if (rec == nullptr) return {};
    const int column = index.column();
    switch (role) {
        case Qt::DisplayRole:
            switch (column) {
                case DateColumn:
                    return dateText(*rec);
                case TypeColumn:
                    return typeText(*rec);
                case LabelColumn:
                    return addressText(*rec, false);
                case AmountColumn:
                    return amountText(*rec, true, static_cast<int>(DigitGrouping::Always));
                default:
                    return {};
            }
        case Qt::DecorationRole: {
            // In the text colour; a status shown as a colour has no icon.
            const QString file = iconFile(*rec, column);
            if (file.isEmpty()) return QIcon();
            return resourceIcon(file, m_platformStyle ? m_platformStyle->textColour() : QColor());
        }
        case Qt::EditRole:
            switch (column) {
                case StatusColumn:
                    // The edit role gives raw values where display gives text: dates and amounts
                    // are numbers here, so 9 comes before 10, which would not hold for text.
                    return QString::fromStdString(rec->record.m_status.sort_key);
                case WatchOnlyColumn:
                    return rec->record.m_watch_only ? 1 : 0;
                case DateColumn:
                    return qint64(rec->time);
                case TypeColumn:
                    return typeText(*rec);
                case LabelColumn:
                    return addressText(*rec, true);
                case AmountColumn:
                    return qint64(rec->netAmount());
                default:
                    return {};
            }
        case Qt::ToolTipRole:
            return toolTipText(*rec);
        case Qt::TextAlignmentRole:
            return COLUMN_ALIGNMENT[column];
        case Qt::ForegroundRole:
            // The order of these tests sets the priority: abandoned, then not counted in the
            // balance, then negative, then the label colour. An unconfirmed payment that does not
            // count yet is therefore grey in the amount column, not red. Immature records skip the
            // grey.
            if (rec->record.m_status.state == TxRecordState::Abandoned) {
                return QColor(200, 100, 100);
            }
            if (!rec->record.m_status.counts_for_balance &&
                rec->record.m_status.state != TxRecordState::Immature) {
                return QColor(128, 128, 128);
            }
            if (column == AmountColumn && rec->netAmount() < 0) return QColor(255, 0, 0);
            if (column == LabelColumn) return addressColor(*rec);
            return {};
        case TypeRole:
            return static_cast<int>(rec->record.m_type);
        case DateRole:
            return RecordDateTime(*rec);
        case WatchOnlyRole:
            return rec->record.m_watch_only;
        case WatchOnlyIconRole:
            if (!rec->record.m_watch_only) return {};
            return resourceIcon(watchOnlyIconFile(*rec), QColor());
        case DescriptionHtmlRole:
            return TransactionDesc::toHtml(m_walletModel->nodeInterface(),
                                           m_walletModel->walletInterface(), *rec, displayUnit());
        case AddressRole:
            return QString::fromStdString(rec->record.m_address);
        case LabelRole:
            return labelFor(rec->record.m_address);
        case AmountRole:
            return qint64(rec->netAmount());
        case TxIdRole:
            return QString::fromStdString(rec->id.ToHex());
        case RawTxHexRole: {
            const CTransactionRef tx = m_walletModel->walletInterface().findTransaction(rec->id);
            // The wallet is asked at each request, as the record does not keep the transaction. If
            // it finds none the text is empty.
            return tx ? QString::fromStdString(TransactionToHex(*tx)) : QString();
        }
        case SummaryTextRole:
            return summaryText(*rec);
        case ConfirmedRole:
            // True from the confirming state on, so it does not wait for the recommended number of
            // confirmations.
            return rec->record.m_status.state == TxRecordState::Confirmed ||
                   rec->record.m_status.state == TxRecordState::Confirming;
        case FormattedAmountRole:
            return amountText(*rec, false, static_cast<int>(DigitGrouping::Never));
        case StatusRole:
            return static_cast<int>(rec->record.m_status.state);
        case UncoloredIconRole: {
            // Handled apart from the other columns because the open states have a colour and no
            // icon file.
            if (column == StatusColumn) return statusIcon(*rec);
            const QString file = iconFile(*rec, column);
            if (file.isEmpty()) return {};
            return resourceIcon(file, QColor());
        }
        default:
            return {};
    }
}

QVariant TransactionTableModel::headerData(int section, Qt::Orientation orientation,
                                           int role) const {
    // This range check also guards the lookups by section below. Vertical headers have no text.
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    // QT_TR_NOOP only marks the texts for the translation tools. They are translated by tr() on
    // each request, since the array is built once and kept.
    static const char* const TOOLTIPS[] = {
        QT_TR_NOOP("Transaction status. Hover over this field to show number of confirmations."),
        QT_TR_NOOP("Whether or not a watch-only address is involved in this transaction."),
        QT_TR_NOOP("Date and time that the transaction was received."),
        QT_TR_NOOP("Type of transaction."),
        QT_TR_NOOP("User-defined intent/purpose of the transaction."),
        QT_TR_NOOP("Amount removed from or added to balance."),
    };
    switch (role) {
        case Qt::DisplayRole:
            return m_columns[section];
        case Qt::ToolTipRole:
            return tr(TOOLTIPS[section]);
        case Qt::TextAlignmentRole:
            return COLUMN_ALIGNMENT[section];
        default:
            return {};
    }
}
