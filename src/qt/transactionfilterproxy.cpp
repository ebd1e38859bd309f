/*
 * Narrows the transaction table to the rows that pass every active filter. The setters store a
 * criterion and invalidate the filter, which makes the base class run filterAcceptsRow over the
 * source rows again. That method reads its values through the source model's roles and stops at
 * the first failed test, leaving the text search and amount for last. The row limit stands apart:
 * it is applied in rowCount, after filtering.
 */
#include <qt/transactionfilterproxy.h>
#include <qt/transactiontablemodel.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Together with MAX_DATE this spans all unsigned 32-bit seconds, the type row times are cast to,
// so the default range rejects no row.
const QDateTime TransactionFilterProxy::MIN_DATE =
    QDateTime::fromSecsSinceEpoch(quint32(0), Qt::LocalTime);
const QDateTime TransactionFilterProxy::MAX_DATE =
    QDateTime::fromSecsSinceEpoch(quint32(0xFFFFFFFF), Qt::LocalTime);

TransactionFilterProxy::TransactionFilterProxy(QObject* parent)
    : QSortFilterProxyModel(parent),
      m_dateFrom(MIN_DATE),
      m_dateTo(MAX_DATE),
      m_fromSeconds(MIN_DATE.toSecsSinceEpoch()),
      m_toSeconds(MAX_DATE.toSecsSinceEpoch()),
      m_typeFilter(ALL_TYPES),
      m_watchOnlyFilter(WatchOnlyAll),
      m_minAmount(0),
      m_limitRows(-1),
      m_showInactive(true) {}

bool TransactionFilterProxy::filterAcceptsRow(int sourceRow,
                                              const QModelIndex& sourceParent) const {
    // Making the index refreshes the record's status.
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);

    const int status = index.data(TransactionTableModel::StatusRole).toInt();
    if (!m_showInactive && status == static_cast<int>(TxRecordState::Conflicted)) return false;

    const int type = index.data(TransactionTableModel::TypeRole).toInt();
    // The type number becomes a bit, so one mask can admit several types at once.
    if (!(TYPE(type) & m_typeFilter)) return false;

    const bool watchOnly = index.data(TransactionTableModel::WatchOnlyRole).toBool();
    if (watchOnly && m_watchOnlyFilter == WatchOnlyNo) return false;
    if (!watchOnly && m_watchOnlyFilter == WatchOnlyYes) return false;

    // The date role's instant, compared as seconds: converting every row's
    // time to a local date-time would cost more than the rest of the pass.
    const qint64 seconds =
        static_cast<quint32>(index.sibling(sourceRow, TransactionTableModel::DateColumn)
                                 .data(Qt::EditRole)
                                 .toLongLong());
    // Both ends are inclusive.
    if (seconds < m_fromSeconds || seconds > m_toSeconds) return false;

    // An empty search admits all rows; otherwise a match in any one of the three fields is enough,
    // regardless of case.
    if (!m_searchString.isEmpty()) {
        const QString address = index.data(TransactionTableModel::AddressRole).toString();
        const QString label = index.data(TransactionTableModel::LabelRole).toString();
        const QString txid = index.data(TransactionTableModel::TxIdRole).toString();
        if (!address.contains(m_searchString, Qt::CaseInsensitive) &&
            !label.contains(m_searchString, Qt::CaseInsensitive) &&
            !txid.contains(m_searchString, Qt::CaseInsensitive)) {
            return false;
        }
    }

    const qint64 amount = index.data(TransactionTableModel::AmountRole).toLongLong();
    // The most negative amount has no positive twin; it passes every minimum.
    const qint64 magnitude = amount < 0 ? (amount == INT64_MIN ? INT64_MAX : -amount) : amount;
    // Compares the size without the sign, so a minimum of 200 keeps both 250 received and -250
    // sent.
    if (magnitude < m_minAmount) return false;
    return true;
}

void TransactionFilterProxy::setDateRange(const QDateTime& from, const QDateTime& to) {
    m_dateFrom = from;
    m_dateTo = to;
    // The seconds are what the filter compares, so they must change together with the dates.
    m_fromSeconds = from.toSecsSinceEpoch();
    m_toSeconds = to.toSecsSinceEpoch();
    invalidateFilter();
}

void TransactionFilterProxy::setSearchString(const QString& text) {
    // Unchanged text skips a needless pass over all rows.
    if (m_searchString == text) return;
    m_searchString = text;
    invalidateFilter();
}

void TransactionFilterProxy::setTypeFilter(quint32 modes) {
    m_typeFilter = modes;
    invalidateFilter();
}

void TransactionFilterProxy::setMinAmount(const CAmount& minimum) {
    m_minAmount = minimum;
    invalidateFilter();
}

void TransactionFilterProxy::setWatchOnlyFilter(WatchOnlyFilter filter) {
    m_watchOnlyFilter = filter;
    invalidateFilter();
}

// No row changes its filter result, so the filter is not run again; rowCount reads the new limit
// on its next call.
void TransactionFilterProxy::setLimit(int limit) { m_limitRows = limit; }

void TransactionFilterProxy::setShowInactive(bool showInactive) {
    m_showInactive = showInactive;
    invalidateFilter();
}

int TransactionFilterProxy::rowCount(const QModelIndex& parent) const {
    const int count = QSortFilterProxyModel::rowCount(parent);
    // -1 stands for no limit. With 120 accepted rows a limit of 5 reports 5, and 3 accepted rows
    // stay 3.
    if (m_limitRows != -1) return std::min(count, m_limitRows);
    return count;
}
