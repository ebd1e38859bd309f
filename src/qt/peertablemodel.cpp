/*
 * Serves a sorted snapshot of peer statistics to a Qt view. Both the timer and a sort request lead
 * to refresh(), which has the cache fetch, sort and index the peers between the two layout
 * signals. A model index carries a pointer to its entry in the cached rows, which data() reads
 * back, so an index is good only until the next refresh.
 */
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <qt/tablemodelutil.h>

namespace {

// Strict weak order of one column, ascending.
bool PeerRowLess(int column, const PeerStatsEntry& left_entry, const PeerStatsEntry& right_entry) {
    const PeerStats& left = std::get<0>(left_entry);
    const PeerStats& right = std::get<0>(right_entry);
    switch (column) {
        case PeerTableModel::NodeId:
            return left.m_id < right.m_id;
        case PeerTableModel::NodeService:
            return left.m_addr_name < right.m_addr_name;
        case PeerTableModel::Ping:
            return left.m_min_ping_us < right.m_min_ping_us;
        case PeerTableModel::Sent:
            return left.m_bytes_sent < right.m_bytes_sent;
        case PeerTableModel::Received:
            return left.m_bytes_received < right.m_bytes_received;
        case PeerTableModel::UserAgent:
            return left.m_clean_user_agent < right.m_clean_user_agent;
    }
    // A column outside the enum, such as the initial -1, makes all rows equal, so this comparison
    // imposes no order.
    return false;
}

}  // namespace

// The titles stand in PeerColumn order, since the enum value is the position in the list. The
// first snapshot is taken here; the timer gets its interval but runs only after
// resumeRefreshTimer().
PeerTableModel::PeerTableModel(interfaces::Node& node, QObject* parent)
    : QAbstractTableModel(parent), m_node(node), m_columns{tr("NodeId"),   tr("Node/Service"),
                                                           tr("Ping"),     tr("Sent"),
                                                           tr("Received"), tr("User Agent")} {
    m_timer.setInterval(REFRESH_INTERVAL_MS);
    connect(&m_timer, &QTimer::timeout, this, &PeerTableModel::refresh);
    refresh();
}

void PeerTableCache::reload(interfaces::Node& node) {
    rows.clear();
    node.CollectPeerStatistics(rows);
    GUIUtil::sortRowsByColumn(rows, sort_column, sort_order, PeerRowLess);
    // Built after the sort, because it stores final positions: ids 7, 3, 9 sorted by ascending id
    // give 3 at row 0, 7 at row 1 and 9 at row 2.
    row_of_id.clear();
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        row_of_id.emplace(std::get<0>(rows[row]).m_id, row);
    }
}

void PeerTableModel::refresh() {
    Q_EMIT layoutAboutToBeChanged();
    m_cache.reload(m_node);
    Q_EMIT layoutChanged();
}

const PeerStatsEntry* PeerTableModel::entryAtRow(int row) const {
    if (row < 0 || row >= static_cast<int>(m_cache.rows.size())) return nullptr;
    return &m_cache.rows[row];
}

int PeerTableModel::rowForPeerId(int64_t id) const {
    const auto it = m_cache.row_of_id.find(id);
    return it == m_cache.row_of_id.end() ? -1 : it->second;
}

int PeerTableModel::rowCount(const QModelIndex&) const {
    return static_cast<int>(m_cache.rows.size());
}

int PeerTableModel::columnCount(const QModelIndex&) const { return m_columns.size(); }

QVariant PeerTableModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    const PeerStats& stats =
        std::get<0>(*static_cast<const PeerStatsEntry*>(index.internalPointer()));
    if (role == Qt::DisplayRole) {
        switch (index.column()) {
            case NodeId:
                return QVariant::fromValue<qint64>(stats.m_id);
            case NodeService:
                // The arrow points down for an inbound peer and up for an outbound one. It is
                // display text only; sorting compares the bare m_addr_name.
                return QString::fromStdString((stats.m_inbound ? "\u2193 " : "\u2191 ") +
                                              stats.m_addr_name);
            case Ping:
                return GUIUtil::pingMillisText(stats.m_min_ping_us);
            case Sent:
                return GUIUtil::byteCountText(stats.m_bytes_sent);
            case Received:
                return GUIUtil::byteCountText(stats.m_bytes_received);
            case UserAgent:
                return QString::fromStdString(stats.m_clean_user_agent);
        }
        return {};
    }
    if (role == Qt::TextAlignmentRole) {
        switch (index.column()) {
            case Ping:
            case Sent:
            case Received:
                return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        }
    }
    return {};
}

QVariant PeerTableModel::headerData(int section, Qt::Orientation orientation, int role) const {
    return GUIUtil::columnTitle(m_columns, section, orientation, role);
}

QModelIndex PeerTableModel::index(int row, int column, const QModelIndex&) const {
    if (const PeerStatsEntry* entry = entryAtRow(row)) {
        // createIndex takes a non-const pointer; data() reads the entry back as const, so it
        // changes nothing through it.
        return createIndex(row, column, const_cast<PeerStatsEntry*>(entry));
    }
    return {};
}

Qt::ItemFlags PeerTableModel::flags(const QModelIndex& index) const {
    return GUIUtil::selectableRowFlags(index);
}

void PeerTableModel::sort(int column, Qt::SortOrder order) {
    // The choice stays in the cache, so later timer refreshes keep it. Applying it fetches new
    // statistics instead of reordering the old rows.
    m_cache.sort_column = column;
    m_cache.sort_order = order;
    refresh();
}
