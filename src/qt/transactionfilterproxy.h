// TransactionFilterProxy: the sort-filter proxy between the transaction
// table and a view. It hides rows that fail any filter (date range, record
// types, watch-only involvement, search text, minimum amount, conflicted
// records) and can cap the number of rows it reports.
//
// Thread safety: GUI thread, like the model under it.
#ifndef TARNVALE_QT_TRANSACTIONFILTERPROXY_H
#define TARNVALE_QT_TRANSACTIONFILTERPROXY_H

#include <consensus/amount.h>

#include <QDateTime>
#include <QSortFilterProxyModel>
#include <cstdint>

class TransactionFilterProxy : public QSortFilterProxyModel {
    Q_OBJECT

public:
    explicit TransactionFilterProxy(QObject* parent = nullptr);

    // Unix times 0 and 4294967295.
    static const QDateTime MIN_DATE;
    static const QDateTime MAX_DATE;
    static constexpr quint32 ALL_TYPES = 0xFFFFFFFF;

    static quint32 TYPE(int type) { return 1u << type; }

    enum WatchOnlyFilter { WatchOnlyAll = 0, WatchOnlyYes = 1, WatchOnlyNo = 2 };

    // Both ends inclusive.
    void setDateRange(const QDateTime& from, const QDateTime& to);
    // Case-insensitive, on address, label and id.
    void setSearchString(const QString& text);
    void setTypeFilter(quint32 modes);
    // Compared with the absolute net amount.
    void setMinAmount(const CAmount& minimum);
    void setWatchOnlyFilter(WatchOnlyFilter filter);
    // -1 for no limit. Only stored: set it before a view reads the proxy.
    void setLimit(int limit);
    // False hides conflicted records.
    void setShowInactive(bool showInactive);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    QDateTime m_dateFrom;
    QDateTime m_dateTo;
    // The two ends as Unix seconds.
    qint64 m_fromSeconds;
    qint64 m_toSeconds;
    QString m_searchString;
    quint32 m_typeFilter;
    WatchOnlyFilter m_watchOnlyFilter;
    CAmount m_minAmount;
    int m_limitRows;
    bool m_showInactive;
};

#endif  // TARNVALE_QT_TRANSACTIONFILTERPROXY_H
