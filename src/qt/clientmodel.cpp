/*
 * Brings the node's state to the GUI along two paths. A timer on its own thread polls the mempool
 * and traffic counters, and callbacks run by node threads post queued calls that emit the model's
 * signals on the GUI thread. The best header and the tip hash are also cached, each under its own
 * mutex, filled by the first reader or by a notification. The other getters ask the node or the
 * process directly.
 */
#include <client_version.h>
#include <logging.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/peertablemodel.h>
#include <univalue.h>
#include <util/datadir.h>
#include <util/time.h>

#include <QThread>
#include <QTimer>
#include <QtDebug>
#include <exception>

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent)
    : QObject(parent), m_node(node), m_options_model(options_model) {
    // Queued signals copy their arguments through Qt's type registry; without these names the
    // calls that cross threads could not be delivered.
    qRegisterMetaType<SynchronizationState>("SynchronizationState");
    qRegisterMetaType<size_t>("size_t");
    m_poll_thread = new QThread(this);
    m_peer_table_model = new PeerTableModel(m_node, this);
    m_ban_table_model = new BanTableModel(m_node, this);

    // Created without a parent, because Qt does not move an object that has one to another thread.
    auto* timer = new QTimer;
    timer->setInterval(MODEL_UPDATE_DELAY_MS);
    // The timer is the context object, so after the move the poll runs on the poll thread, not the
    // GUI thread.
    connect(timer, &QTimer::timeout, timer, [this] { pollNodeCounters(); });
    // Having no parent, the timer must be deleted this way, on its own thread as that ends.
    connect(m_poll_thread, &QThread::finished, timer, &QObject::deleteLater);
    // A QTimer can only be started from the thread it lives in, hence from the started signal.
    connect(m_poll_thread, &QThread::started, timer, [timer] { timer->start(); });
    timer->moveToThread(m_poll_thread);
    m_poll_thread->start();
    QTimer::singleShot(0, timer, [] { RenameCurrentThread("qt-clientmodl"); });

    // Last, so that the tables and the poll thread exist before a node callback can run.
    attachNodeHandlers();
}

ClientModel::~ClientModel() {
    // The order matters: release() waits for a callback in progress and shuts out later ones, then
    // the subscriptions go. The poll thread must have ended before the members do, since its timer
    // uses this object, and a QThread must not be destroyed while running.
    m_node_callbacks.release();
    detachNodeHandlers();
    m_poll_thread->quit();
    m_poll_thread->wait();
}

// Function statics, so the times are shared by all instances. Blocks and headers have one each; a
// burst of one kind does not silence the other.
std::atomic<int64_t>& ClientModel::lastThrottledNotifyMillis(bool header) {
    static std::atomic<int64_t> last_block{0};
    static std::atomic<int64_t> last_header{0};
    return header ? last_header : last_block;
}

int ClientModel::connectionCount(int flags) const {
    // Only 1 to 3 pass through; anything else, such as 7, asks with 0.
    const int direction = flags >= 1 && flags <= 3 ? flags : 0;
    return static_cast<int>(m_node.PeerCount(direction));
}

ClientModel::HeaderTip ClientModel::cachedHeaderTip() const {
    {
        LOCK(m_header_mutex);
        // Height -1 marks an empty cache.
        if (m_cached_header.height != -1) return m_cached_header;
    }
    // Not under the mutex: the node takes its main lock here.
    HeaderTip asked;
    // A failed answer is not cached, so the next call asks the node again.
    if (!m_node.BestHeaderTip(asked.height, asked.time)) return HeaderTip{};
    LOCK(m_header_mutex);
    // A header notified meanwhile is newer than the answer.
    if (m_cached_header.height == -1) m_cached_header = asked;
    return m_cached_header;
}

uint256 ClientModel::tipBlockHashCached() {
    {
        LOCK(m_tip_hash_mutex);
        if (!m_cached_tip_hash.IsNull()) return m_cached_tip_hash;
    }
    // Not under the mutex: the node takes its main lock here.
    const uint256 tip = m_node.ActiveTipHash();
    LOCK(m_tip_hash_mutex);
    // If the node answered A but tipChanged() stored B meanwhile, B is kept and returned.
    if (m_cached_tip_hash.IsNull()) m_cached_tip_hash = tip;
    return m_cached_tip_hash;
}

// The order is the priority: a reindex hides an import, and peers count only when neither is
// running.
SyncSource ClientModel::syncSourceKind() const {
    if (m_node.IsReindexing()) return SyncSource::Reindex;
    if (m_node.IsImporting()) return SyncSource::DiskImport;
    if (connectionCount(3) > 0) return SyncSource::Network;
    return SyncSource::None;
}

QString ClientModel::warningsText() const {
    return QString::fromStdString(m_node.WarningsText().m_translated);
}

QString ClientModel::fullVersionText() const {
    return QString::fromStdString(ClientVersionString());
}

QString ClientModel::userAgentText() const {
    // The text the node built at start-up and sends in its version messages.
    try {
        // The command can throw a UniValue or a standard exception; both are swallowed and lead to
        // the empty text.
        const UniValue info =
            m_node.ExecuteRpcCommand("getnetworkinfo", UniValue(UniValue::VARR), "");
        const UniValue& subversion = find_value(info, "subversion");
        if (subversion.isStr()) return QString::fromStdString(subversion.get_str());
    } catch (const UniValue&) {
    } catch (const std::exception&) {
    }
    return {};
}

QString ClientModel::startupTimeText() const {
    return QDateTime::fromSecsSinceEpoch(ProcessStartTime()).toString(Qt::TextDate);
}

QString ClientModel::dataDirectoryText() const {
    return GUIUtil::qstringFromPath(GetDataDirectory(true));
}

QString ClientModel::blocksDirectoryText() const {
    return GUIUtil::qstringFromPath(GetBlocksDirectory());
}

bool ClientModel::proxyAddressText(QString& text) const {
    ProxySetting ipv4;
    ProxySetting ipv6;
    // Needs a proxy for both IPv4 and IPv6, but gives only the IPv4 one. On false, text is left
    // untouched.
    if (m_node.ProxyForNetwork(NETWORK_IPV4, ipv4) && m_node.ProxyForNetwork(NETWORK_IPV6, ipv6)) {
        text = QString::fromStdString(ipv4.proxy.ToTextWithPort());
        return true;
    }
    return false;
}

// Like the other update methods below, it is invoked by name as a string: after a rename the code
// would still compile, but the call would fail at run time.
void ClientModel::updateNumConnections(int numConnections) {
    Q_EMIT numConnectionsChanged(numConnections);
}

void ClientModel::updateNetworkActive(bool networkActive) {
    Q_EMIT networkActiveChanged(networkActive);
}

// Reads the warnings when the queued call runs, so the signal carries the text of that moment.
void ClientModel::updateAlert() { Q_EMIT alertsChanged(warningsText()); }

void ClientModel::updateBanlist() { m_ban_table_model->refresh(); }

void ClientModel::pollNodeCounters() {
    const size_t usage = m_node.MempoolMemoryUsage();
    const size_t count = m_node.MempoolTransactionCount();
    Q_EMIT mempoolSizeChanged(static_cast<long>(count), usage);
    const int64_t sent = m_node.BytesSentTotal();
    const int64_t received = m_node.BytesReceivedTotal();
    // Received goes first in the signal, although sent is read first above.
    Q_EMIT bytesChanged(static_cast<quint64>(received), static_cast<quint64>(sent));
}

// Runs on the notifying thread. The caches are updated before the throttle, so they follow every
// tip, even one whose signal is dropped.
void ClientModel::tipChanged(SynchronizationState state, const interfaces::BlockTip& tip,
                             double verification_progress, bool header) {
    if (header) {
        LOCK(m_header_mutex);
        m_cached_header = HeaderTip{tip.block_height, tip.block_time};
    } else {
        LOCK(m_tip_hash_mutex);
        m_cached_tip_hash = tip.block_hash;
    }
    // Block tips are throttled until POST_INIT, headers only during a reindex.
    const bool throttle = (state != SynchronizationState::POST_INIT && !header) ||
                          state == SynchronizationState::INIT_REINDEX;
    std::atomic<int64_t>& last = lastThrottledNotifyMillis(header);
    // An unthrottled call stores 0 as the last time, so the next throttled one passes at once.
    const int64_t now = throttle ? SystemTimeMillis() : 0;
    if (throttle && now < last.load() + MODEL_UPDATE_DELAY_MS) return;
    const int height = tip.block_height;
    const QDateTime date = QDateTime::fromSecsSinceEpoch(tip.block_time);
    // The lambda holds plain copies, because the tip reference may be gone when the GUI thread
    // gets to it.
    const bool ok = QMetaObject::invokeMethod(
        this,
        [this, height, date, verification_progress, header, state] {
            Q_EMIT numBlocksChanged(height, date, verification_progress, header, state);
        },
        Qt::QueuedConnection);
    Q_ASSERT(ok);
    last = now;
}

// Every callback is wrapped by the guard, which keeps it from touching this object once the
// destructor has begun. New subscriptions need the same wrapping and a place in
// detachNodeHandlers().
void ClientModel::attachNodeHandlers() {
    m_handler_show_progress = m_node.SubscribeShowProgress(
        m_node_callbacks.bind([this](const std::string& title, int progress, bool) {
            const QString text = QString::fromStdString(title);
            QMetaObject::invokeMethod(
                this, [this, text, progress] { Q_EMIT showProgress(text, progress); },
                Qt::QueuedConnection);
        }));
    m_handler_connection_count =
        m_node.SubscribeConnectionCount(m_node_callbacks.bind([this](int count) {
            QMetaObject::invokeMethod(this, "updateNumConnections", Qt::QueuedConnection,
                                      Q_ARG(int, count));
        }));
    m_handler_network_active =
        m_node.SubscribeNetworkActive(m_node_callbacks.bind([this](bool active) {
            QMetaObject::invokeMethod(this, "updateNetworkActive", Qt::QueuedConnection,
                                      Q_ARG(bool, active));
        }));
    m_handler_alert_changed = m_node.SubscribeAlertChanged(m_node_callbacks.bind([this] {
        qDebug() << "NotifyAlertChanged";
        QMetaObject::invokeMethod(this, "updateAlert", Qt::QueuedConnection);
    }));
    m_handler_banned_list_changed = m_node.SubscribeBannedListChanged(m_node_callbacks.bind([this] {
        qDebug() << QString("%1: Requesting update for peer banlist").arg("BannedListChanged");
        QMetaObject::invokeMethod(this, "updateBanlist", Qt::QueuedConnection);
    }));
    m_handler_block_tip = m_node.handleNotifyBlockTip(m_node_callbacks.bind(
        [this](SynchronizationState state, interfaces::BlockTip tip, double progress) {
            tipChanged(state, tip, progress, false);
        }));
    m_handler_header_tip = m_node.handleNotifyHeaderTip(
        m_node_callbacks.bind([this](SynchronizationState state, interfaces::BlockTip tip,
                                     double progress) { tipChanged(state, tip, progress, true); }));
}

void ClientModel::detachNodeHandlers() {
    for (auto* handler :
         {&m_handler_show_progress, &m_handler_connection_count, &m_handler_network_active,
          &m_handler_alert_changed, &m_handler_banned_list_changed, &m_handler_block_tip,
          &m_handler_header_tip}) {
        // Handlers that were never set are skipped.
        if (*handler) (*handler)->Disconnect();
    }
}
