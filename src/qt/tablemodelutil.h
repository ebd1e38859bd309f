// What the node window's table models share: the horizontal column titles,
// the flags of a row that can be selected but not edited, and the sort of
// their rows by one column.
#ifndef TARNVALE_QT_TABLEMODELUTIL_H
#define TARNVALE_QT_TABLEMODELUTIL_H

#include <QModelIndex>
#include <QStringList>
#include <QVariant>

#include <algorithm>

namespace GUIUtil {

// The title of `section` for a horizontal header in the display role; an
// empty value otherwise.
inline QVariant columnTitle(const QStringList& titles, int section, Qt::Orientation orientation,
                            int role) {
    if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
        section < titles.size()) {
        return titles[section];
    }
    return {};
}

inline Qt::ItemFlags selectableRowFlags(const QModelIndex& index) {
    if (!index.isValid()) return Qt::NoItemFlags;
    return Qt::ItemIsSelectable | Qt::ItemIsEnabled;
}

// Stable sort of `rows` by `column` (none when negative); `less(column, a, b)`
// is the ascending order of one column, descending swaps its sides.
template <typename Rows, typename Less>
void sortRowsByColumn(Rows& rows, int column, Qt::SortOrder order, Less less) {
    if (column < 0) return;
    const bool descending = order == Qt::DescendingOrder;
    std::stable_sort(rows.begin(), rows.end(), [&](const auto& left, const auto& right) {
        return descending ? less(column, right, left) : less(column, left, right);
    });
}

}  // namespace GUIUtil

#endif  // TARNVALE_QT_TABLEMODELUTIL_H
