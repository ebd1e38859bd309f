// ClientModel: the GUI's one view of the running node. It re-delivers the
// node's notifications on the GUI thread (block tips throttled to one per
// 250 ms while the node catches up), caches the best header and the tip
// hash that every status update reads, polls the mempool and the traffic
// counters every 250 ms on a thread of its own ("qt-clientmodl"), owns the
// peer and ban table models, and offers the texts of the status bar and the
// node window's information tab.
//
// Thread safety: construction, destruction, slots and accessors on the GUI
// thread. The node's callbacks run on node threads; they touch only the
// best header under its mutex (its height and time together, so that a
// reader never pairs one header's height with another's time), the tip
// hash under its mutex and the atomic throttle timestamps, and queue calls;
// the destructor waits for one still running before anything goes. Lock
// order: the node's main lock before the header and tip-hash mutexes, never
// after (the node's tip callbacks may run under the main lock; the GUI
// thread asks the node only with both released).
#ifndef TARNVALE_QT_CLIENTMODEL_H
#define TARNVALE_QT_CLIENTMODEL_H

#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <qt/callbackguard.h>
#include <qt/syncstate.h>
#include <sync.h>
#include <uint256.h>

#include <QDateTime>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <atomic>
#include <cstdint>
#include <memory>

class BanTableModel;
class OptionsModel;
class PeerTableModel;
class QThread;

enum class SyncSource { None = 0, Reindex = 1, DiskImport = 2, Network = 3 };

enum class ConnectionDirection { None = 0, In = 1, Out = 2, All = 3 };

class ClientModel : public QObject {
    Q_OBJECT
public:
    // The poll period and the least time between throttled tip updates.
    static constexpr int MODEL_UPDATE_DELAY_MS = 250;

    ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent = nullptr);
    ~ClientModel() override;

    interfaces::Node& nodeInterface() const { return m_node; }
    OptionsModel* optionsModelHandle() const { return m_options_model; }
    PeerTableModel* peerTableModelHandle() const { return m_peer_table_model; }
    BanTableModel* banTableModelHandle() const { return m_ban_table_model; }

    // Flags 1, 2, 3: in, out, all; any other value: none.
    int connectionCount(int flags) const;
    // The best header known: height and block time of one header; -1 and
    // -1 while the node knows none.
    struct HeaderTip {
        int height{-1};
        int64_t time{-1};
    };
    HeaderTip cachedHeaderTip() const REQUIRES(!m_header_mutex);
    uint256 tipBlockHashCached() REQUIRES(!m_tip_hash_mutex);
    SyncSource syncSourceKind() const;
    QString warningsText() const;
    QString fullVersionText() const;
    QString userAgentText() const;
    QString startupTimeText() const;
    QString dataDirectoryText() const;
    QString blocksDirectoryText() const;
    // The IPv4 proxy with its port, when both the IPv4 and the IPv6 proxy
    // are set; false, `text` unchanged, otherwise.
    bool proxyAddressText(QString& text) const;

    // The process-wide times (ms) of the last delivered throttled block and
    // header notifications; node threads write them.
    static std::atomic<int64_t>& lastThrottledNotifyMillis(bool header);

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress,
                          bool header, SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);

public Q_SLOTS:
    void updateNumConnections(int numConnections);
    void updateNetworkActive(bool networkActive);
    void updateAlert();
    void updateBanlist();

private:
    void attachNodeHandlers();
    void detachNodeHandlers();
    void pollNodeCounters();
    void tipChanged(SynchronizationState state, const interfaces::BlockTip& tip,
                    double verification_progress, bool header)
        REQUIRES(!m_header_mutex, !m_tip_hash_mutex);

    mutable Mutex m_header_mutex;
    mutable HeaderTip m_cached_header GUARDED_BY(m_header_mutex);
    Mutex m_tip_hash_mutex;
    uint256 m_cached_tip_hash GUARDED_BY(m_tip_hash_mutex);
    interfaces::Node& m_node;
    std::unique_ptr<interfaces::Handler> m_handler_show_progress;
    std::unique_ptr<interfaces::Handler> m_handler_connection_count;
    std::unique_ptr<interfaces::Handler> m_handler_network_active;
    std::unique_ptr<interfaces::Handler> m_handler_alert_changed;
    std::unique_ptr<interfaces::Handler> m_handler_banned_list_changed;
    std::unique_ptr<interfaces::Handler> m_handler_block_tip;
    std::unique_ptr<interfaces::Handler> m_handler_header_tip;
    CallbackGuard m_node_callbacks;
    OptionsModel* m_options_model;
    PeerTableModel* m_peer_table_model;
    BanTableModel* m_ban_table_model;
    QThread* m_poll_thread;
};

#endif  // TARNVALE_QT_CLIENTMODEL_H
