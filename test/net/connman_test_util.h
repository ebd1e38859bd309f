// What the connection manager's tests share: a manager with its inner steps
// in reach, a peer manager stand-in that records what it is given and
// answers pings, a scratch data directory for the address files, and a
// wait with a deadline.
#ifndef TARNVALE_TEST_NET_CONNMAN_TEST_UTIL_H
#define TARNVALE_TEST_NET_CONNMAN_TEST_UTIL_H

#include <arpa/inet.h>
#include <net.h>
#include <netbase.h>
#include <netinet/in.h>
#include <scheduler.h>
#include <sync.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace testlib {

// Polls cond every 10 ms. Returns: whether it held within the time.
inline bool WaitUntil(const std::function<bool()>& cond, int timeout_ms = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Clears the process-wide proxy interrupt that stopping a manager raises,
// so that later tests in the process can talk to proxies.
struct ProxyInterruptCleared {
    ~ProxyInterruptCleared() { SetProxyReceiveInterrupt(false); }
};

// The manager with the steps its threads run, for tests that drive them.
// (The guard is a base listed first: it goes after the manager.)
class TestConnman : private ProxyInterruptCleared, public CConnman {
public:
    // The address manager's slots are fixed, so tests that count addresses
    // never meet a collision that differs from run to run.
    TestConnman() : CConnman(0x1234567890abcdefULL, 0x0fedcba987654321ULL, true, true) {}

    using CConnman::AcceptInbound;
    using CConnman::AddWhitelistPermissions;
    using CConnman::EvictInboundPeer;
    using CConnman::MessageHandlerLoop;
    using CConnman::PollSocketsOnce;
    using CConnman::ProcessAddressFetch;
    using CConnman::ReapDisconnectedNodes;
    using CConnman::SendQueuedData;

    // Publishes a peer made by the test; the list holds one reference.
    void AddTestPeer(CNode* node) {
        node->AddRef();
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
    }
    std::vector<CNode*> Peers() {
        LOCK(m_nodes_mutex);
        return m_nodes;
    }
    // Whether another thread could take the peer list's lock now.
    bool ListLockFreeForOthers() {
        bool free = false;
        std::thread([&] {
            TRY_LOCK(m_nodes_mutex, locked);
            free = locked;
        }).join();
        return free;
    }
    // Runs fn on the first peer matching pred, under the list lock.
    bool WithPeer(const std::function<bool(CNode*)>& pred, const std::function<void(CNode*)>& fn) {
        LOCK(m_nodes_mutex);
        for (CNode* node : m_nodes) {
            if (pred(node)) {
                fn(node);
                return true;
            }
        }
        return false;
    }
    std::vector<uint16_t> ListenPorts() const {
        std::vector<uint16_t> ports;
        for (const ListenSocketEntry& entry : m_listen_sockets) {
            ports.push_back(LocalBindAddress(entry.socket).Port());
        }
        return ports;
    }
    int OutboundSlotsFree() const { return m_outbound_semaphore->Count(); }
    size_t ReapedWaiting() const { return m_disconnected_nodes.size(); }
    void SetSocketWait(int ms) { m_socket_wait_ms = ms; }
    // For driving a thread body without Start.
    void SetMessageProcessor(NetEventsInterface* msgproc) { m_msgproc = msgproc; }
    // Whether a thread still waits to be joined.
    bool SocketThreadJoinable() const { return m_socket_thread.joinable(); }
    bool AddedNodeThreadJoinable() const { return m_addcon_thread.joinable(); }
    bool MessageThreadJoinable() const { return m_msghand_thread.joinable(); }
    void ShortenAddedNodeWaits() {
        m_addnode_attempt_pause_ms = 20;
        m_addnode_retry_ms = 200;
        m_addnode_idle_ms = 100;
    }
};

// A peer record without a working socket, for tests of the lists.
inline CNode* MakeTestNode(NodeId id, ConnectionType type, const CService& addr,
                           SocketHandle socket = INVALID_SOCKET_HANDLE,
                           const std::string& name = "", uint64_t keyed_net_group = 0) {
    return new CNode(id, SERVICE_NONE, 0, socket, PeerAddressRecord(addr, SERVICE_NONE),
                     keyed_net_group, 0, PeerAddressRecord(), name, type, false);
}

// Stands in for the peer manager: records what reaches it and answers each
// "ping" with a "pong" of the same payload. Message handling can be held
// back, and a hook may run in InitializePeer.
class RecordingPeerManager final : public NetEventsInterface {
public:
    struct Received {
        NodeId peer;
        std::string command;
        std::vector<uint8_t> payload;
        int64_t receive_time;
    };
    struct Initialized {
        NodeId peer;
        ConnectionType type;
        // Peers the manager listed when this one was set up.
        size_t listed_at_setup;
        CService addr;
    };

    CConnman* connman{nullptr};
    std::atomic<bool> hold{false};
    bool answer_pings{true};

    bool ProcessMessages(CNode* node, std::atomic<bool>&) override REQUIRES(!m_mutex) {
        if (hold || node->m_pause_send) return false;
        std::optional<ReceivedNetMessage> msg = connman->PopReceivedMessage(*node);
        if (!msg) return false;
        std::vector<uint8_t> payload(msg->m_recv_stream.begin(), msg->m_recv_stream.end());
        // Recorded before the answer goes out: a test that has seen the
        // pong must find its ping in the record.
        {
            LOCK(m_mutex);
            m_received.push_back({node->m_id, msg->m_command_name, payload, msg->m_receive_time});
        }
        if (answer_pings && msg->m_command_name == "ping") {
            connman->SendMessageToPeer(node, SerializedNetMessage{payload, "pong"});
        }
        LOCK(node->m_process_queue_mutex);
        return !node->m_process_queue.empty();
    }
    bool SendMessages(CNode*) override { return true; }
    void InitializePeer(CNode* node) override REQUIRES(!m_mutex) {
        const size_t listed = connman ? connman->CountPeers(CConnman::DIRECTION_ALL) : 0;
        LOCK(m_mutex);
        m_initialized.push_back({node->m_id, node->m_connection_type, listed, node->m_peer_addr});
    }
    void FinalizePeer(const CNode& node, bool&) override REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_finalized.push_back(node.m_id);
    }

    std::vector<Received> ReceivedMessages() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_received;
    }
    std::vector<Initialized> InitializedPeers() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_initialized;
    }
    std::vector<NodeId> FinalizedPeers() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_finalized;
    }

private:
    Mutex m_mutex;
    std::vector<Received> m_received GUARDED_BY(m_mutex);
    std::vector<Initialized> m_initialized GUARDED_BY(m_mutex);
    std::vector<NodeId> m_finalized GUARDED_BY(m_mutex);
};

// "-datadir" on a scratch directory while the object lives.
class ScratchDataDir {
public:
    ScratchDataDir() {
        gArgs.ForceOption("-datadir", m_dir.Path().string());
        ClearDataDirectoryCache();
    }
    ~ScratchDataDir() {
        gArgs.ForceOption("-datadir", "");
        ClearDataDirectoryCache();
    }
    const fs::path& Path() const { return m_dir.Path(); }

private:
    ScratchDir m_dir;
};

// An option forced for the object's lifetime, then forced to `after`, the
// value that means "as if not given".
class ForcedOption {
public:
    ForcedOption(std::string name, const std::string& value, std::string after = "")
        : m_name(std::move(name)), m_after(std::move(after)) {
        gArgs.ForceOption(m_name, value);
    }
    ~ForcedOption() { gArgs.ForceOption(m_name, m_after); }
    ForcedOption(const ForcedOption&) = delete;
    ForcedOption& operator=(const ForcedOption&) = delete;

private:
    std::string m_name;
    std::string m_after;
};

inline CService Loopback(uint16_t port, const char* text = "127.0.0.1") {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return CService::FromInAddr(a, port);
}

// Options for a manager that listens on a fresh loopback port and leaves
// outbound selection alone.
inline CConnman::Options LoopbackOptions(NetEventsInterface* msgproc) {
    CConnman::Options options;
    options.max_connections = 20;
    options.max_addnode = MAX_ADDNODE_CONNECTIONS;
    options.msgproc = msgproc;
    options.send_buffer_max = 1000 * DEFAULT_MAX_SEND_BUFFER;
    options.receive_flood_size = 1000 * DEFAULT_MAX_RECEIVE_BUFFER;
    options.binds = {Loopback(0)};
    options.auto_outbound = false;
    return options;
}

// A started manager with its stand-in peer manager, scratch data directory
// and scheduler (not serviced). Tests change the options before Start.
class StartableConnman {
public:
    StartableConnman() : options(LoopbackOptions(&peerman)) {
        peerman.connman = connman.get();
        g_listen = true;
    }
    ~StartableConnman() { Stop(); }

    bool Start() {
        const bool ok = connman->Start(scheduler, options);
        const std::vector<uint16_t> ports = connman->ListenPorts();
        if (!ports.empty()) port = ports.front();
        return ok;
    }
    // Interrupts, joins and closes the manager and destroys it.
    void Stop() {
        connman.reset();
        peerman.connman = nullptr;
    }

    ScratchDataDir datadir;
    CScheduler scheduler;
    RecordingPeerManager peerman;
    std::unique_ptr<TestConnman> connman = std::make_unique<TestConnman>();
    CConnman::Options options;
    // The first listening port after Start.
    uint16_t port{0};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_NET_CONNMAN_TEST_UTIL_H
