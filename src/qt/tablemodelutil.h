// What the node window's table models share: the horizontal column titles
// and the flags of a row that can be selected but not edited.
#ifndef TARNVALE_QT_TABLEMODELUTIL_H
#define TARNVALE_QT_TABLEMODELUTIL_H

#include <QModelIndex>
#include <QStringList>
#include <QVariant>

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

}  // namespace GUIUtil

#endif  // TARNVALE_QT_TABLEMODELUTIL_H
