// The real peer manager in process, for unit tests and fuzz targets: over
// a connection manager that is never started (so nothing leaves the
// process), with peers whose sockets are closed: what the manager sends
// stays in the peer's send queue, where the caller reads it back message by
// message. Messages reach the manager through the peer's receive queue and
// the real message loop. Time is mocked from construction to destruction,
// and the node's clock offset, which every handshake samples, is fresh at
// both ends. Needs a selected network.
#ifndef TARNVALE_TEST_LIB_PEER_HARNESS_H
#define TARNVALE_TEST_LIB_PEER_HARNESS_H

#include <arpa/inet.h>
#include <banman.h>
#include <chainparams.h>
#include <deploymentstatus.h>
#include <net.h>
#include <net_processing.h>
#include <protocol.h>
#include <scheduler.h>
#include <streams.h>
#include <timedata.h>
#include <txmempool.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

// Addresses built with the platform's parser.
inline CNetAddress HarnessIPv4(const char* text) {
    in_addr a;
    if (inet_pton(AF_INET, text, &a) != 1) std::abort();
    return CNetAddress::FromInAddr(a);
}

// The manager's peer list in reach, and room to queue without pausing.
class PeerTestConnman : public CConnman {
public:
    PeerTestConnman() : CConnman(0x1122334455667788ULL, 0x8877665544332211ULL) {
        m_send_buffer_max = 1u << 30;
        m_receive_flood_size = 1u << 30;
    }
    ~PeerTestConnman() {
        LOCK(m_nodes_mutex);
        m_nodes.clear();
    }
    void AddPeer(CNode* node) {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
    }
    // An upload target of `bytes` per cycle, with `sent` bytes already
    // counted against it.
    void SetUploadTarget(uint64_t bytes, uint64_t sent = 0) {
        LOCK(m_send_total_mutex);
        m_upload_target = bytes;
        m_cycle_bytes_sent = sent;
    }
    void RemovePeer(CNode* node) {
        LOCK(m_nodes_mutex);
        m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
    }
};

struct SentMessage {
    std::string command;
    std::vector<uint8_t> payload;
};

// Our services in these tests: a full node with witness and extension-block
// data.
inline constexpr uint64_t OUR_SERVICES = SERVICE_NETWORK | SERVICE_WITNESS | SERVICE_MWEB;
inline constexpr uint64_t FULL_SERVICES = SERVICE_NETWORK | SERVICE_WITNESS | SERVICE_MWEB;
inline constexpr int64_t START_TIME = 1700000000;

// A "version" payload; fields after `keep_fields` (1 to 9) are left out.
struct VersionFields {
    int32_t version{PROTOCOL_VERSION};
    uint64_t services{FULL_SERVICES};
    int64_t time{START_TIME};
    uint64_t nonce{0x5eed};
    std::string user_agent{"/test:1.0/"};
    int32_t start_height{0};
    uint8_t relay{1};
    int keep_fields{9};
    // Our address as the peer sees it.
    CService addr_recv{};
};

inline std::vector<uint8_t> VersionPayload(const VersionFields& f) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION);
    s << f.version << f.services << f.time;
    if (f.keep_fields >= 4) s << PeerAddressRecord(f.addr_recv, FULL_SERVICES);
    if (f.keep_fields >= 6) s << PeerAddressRecord(CService(), FULL_SERVICES) << f.nonce;
    if (f.keep_fields >= 7) s << f.user_agent;
    if (f.keep_fields >= 8) s << f.start_height;
    if (f.keep_fields >= 9) s << f.relay;
    return {s.begin(), s.end()};
}

inline std::vector<uint8_t> U64Payload(uint64_t value) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << value;
    return {s.begin(), s.end()};
}

inline std::vector<uint8_t> AddrPayload(const std::vector<PeerAddressRecord>& addrs,
                                        bool v2 = false) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | (v2 ? SERIALIZE_ADDRV2 : 0));
    s << addrs;
    return {s.begin(), s.end()};
}

// n routable IPv4 addresses 1.2.x.y with full services and the given time.
inline std::vector<PeerAddressRecord> RoutableAddresses(int n, uint32_t time, int first = 0) {
    std::vector<PeerAddressRecord> out;
    for (int i = first; i < first + n; ++i) {
        const std::string text =
            "1.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        out.emplace_back(CService::FromAddressAndPort(HarnessIPv4(text.c_str()), 9333),
                         FULL_SERVICES, time);
    }
    return out;
}

// Peers of a peer manager over a connection manager that is never started:
// adds them, hands them messages through the real message loop and reads
// back what the manager queued for them. The owner builds `peerman` and
// calls ReleasePeers() before the manager's collaborators go.
class PeerDriver {
public:
    PeerDriver() = default;
    ~PeerDriver() { ReleasePeers(); }
    PeerDriver(const PeerDriver&) = delete;
    PeerDriver& operator=(const PeerDriver&) = delete;

    // Finalizes and deletes every peer, then the manager.
    void ReleasePeers() {
        for (CNode* node : nodes) {
            connman.RemovePeer(node);
            if (peerman && peerman->FindPeer(node->m_id)) {
                bool update = false;
                peerman->FinalizePeer(*node, update);
            }
            delete node;
        }
        nodes.clear();
        peerman.reset();
    }

    // A new peer, set up by the peer manager and listed by the connection
    // manager.
    CNode* AddPeer(ConnectionType type,
                   const CService& addr = CService::FromAddressAndPort(HarnessIPv4("1.1.1.1"),
                                                                       9333),
                   uint32_t permissions = PERM_NONE, uint64_t local_nonce = 0,
                   std::optional<uint64_t> services = std::nullopt) {
        CNode* node = new CNode(next_id++, services.value_or(our_services), 0, INVALID_SOCKET_HANDLE,
                                PeerAddressRecord(addr, SERVICE_NONE), 0, local_nonce,
                                PeerAddressRecord(), "", type, false);
        node->m_permissions = permissions;
        nodes.push_back(node);
        peerman->InitializePeer(node);
        connman.AddPeer(node);
        return node;
    }

    void Finalize(CNode* node, bool& update) {
        connman.RemovePeer(node);
        peerman->FinalizePeer(*node, update);
    }

    // Hands one message to the real message loop. Returns: its answer.
    bool Deliver(CNode* node, const std::string& command,
                 const std::vector<uint8_t>& payload = {}) {
        ReceivedNetMessage msg(CDataStream(payload, SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION));
        msg.m_command_name = command;
        msg.m_receive_time = MockableTimeMicros();
        msg.m_payload_size = static_cast<uint32_t>(payload.size());
        msg.m_wire_size = msg.m_payload_size + 24;
        {
            LOCK(node->m_process_queue_mutex);
            node->m_process_queue.push_back(std::move(msg));
            node->m_process_queue_bytes += payload.size() + 24;
        }
        return peerman->ProcessMessages(node, interrupt);
    }

    // Everything queued for the peer since the last call, in order.
    std::vector<SentMessage> TakeSent(CNode* node) {
        std::vector<SentMessage> out;
        LOCK(node->m_send_mutex);
        auto& q = node->m_send_queue;
        for (size_t i = 0; i < q.size(); ++i) {
            const std::vector<unsigned char>& header = q[i];
            assert(header.size() == 24);
            SentMessage m;
            for (size_t k = 4; k < 16 && header[k] != 0; ++k) m.command.push_back(char(header[k]));
            const uint32_t size = uint32_t(header[16]) | uint32_t(header[17]) << 8 |
                                  uint32_t(header[18]) << 16 | uint32_t(header[19]) << 24;
            if (size > 0) {
                ++i;
                m.payload.assign(q[i].begin(), q[i].end());
            }
            out.push_back(std::move(m));
        }
        q.clear();
        node->nSendSize = 0;
        node->m_pause_send = false;
        return out;
    }

    static std::vector<std::string> Commands(const std::vector<SentMessage>& sent) {
        std::vector<std::string> out;
        for (const SentMessage& m : sent) out.push_back(m.command);
        return out;
    }

    // An inbound (or other) peer taken through version and verack, its
    // traffic so far discarded.
    CNode* HandshakenPeer(
        ConnectionType type = ConnectionType::INBOUND,
        const CService& addr = CService::FromAddressAndPort(HarnessIPv4("1.1.1.1"), 9333),
        uint32_t permissions = PERM_NONE, VersionFields fields = {},
        std::optional<uint64_t> services = std::nullopt) {
        CNode* node = AddPeer(type, addr, permissions, 0, services);
        Deliver(node, NetMsgType::VERSION, VersionPayload(fields));
        Deliver(node, NetMsgType::VERACK);
        TakeSent(node);
        return node;
    }

    // The peer's misbehaviour score; -1 without records.
    int Score(CNode* node) {
        PeerStateStats stats;
        if (!peerman->FillPeerStateStats(node->m_id, stats)) return -1;
        return stats.m_misbehaviour_score;
    }

    PeerTestConnman connman;
    std::unique_ptr<PeerManager> peerman;
    std::vector<CNode*> nodes;
    NodeId next_id{1};
    // The services the node offers to peers added from now on, unless a
    // call names others.
    uint64_t our_services{OUR_SERVICES};
    std::atomic<bool> interrupt{false};
};

class PeerHarness : public PeerDriver {
public:
    PeerHarness() : chainstates(chainman), mempool(pool) {
        SetMockTimeSeconds(START_TIME);
        ResetNodeTimeOffsets();
        chainman.CreateChainstate(pool);
        banman = std::make_unique<BanMan>(dir.Path() / "banlist.dat", nullptr, 86400);
        peerman = std::make_unique<PeerManager>(ActiveChainParams(), connman, banman.get(),
                                                scheduler, chainman, pool);
    }
    // Over a chain state and pool the caller keeps alive longer (a regtest
    // node's, whose transactions the pool can accept); the own ones stay
    // unused. Time is mocked from `start_time`.
    PeerHarness(ChainstateManager& external_chainstates, CTxMemPool& external_pool,
                int64_t start_time)
        : chainstates(external_chainstates), mempool(external_pool) {
        SetMockTimeSeconds(start_time);
        ResetNodeTimeOffsets();
        banman = std::make_unique<BanMan>(dir.Path() / "banlist.dat", nullptr, 86400);
        peerman = std::make_unique<PeerManager>(ActiveChainParams(), connman, banman.get(),
                                                scheduler, chainstates, mempool);
    }
    // Puts the network's genesis header on the harness's chain as its tip,
    // so handlers that read the chain see a regtest-like one.
    void LoadGenesis() {
        LOCK(cs_main);
        m_genesis = chainman.m_blockman.AddHeaderToIndex(ActiveChainParams().GenesisBlock());
        chainman.GetActiveChainstate().m_chain.SetTip(m_genesis);
    }

    ~PeerHarness() {
        ReleasePeers();
        if (m_genesis) {
            // The block index of this manager goes with it: no process-wide
            // marker may keep pointing into it.
            LOCK(cs_main);
            if (g_best_header == m_genesis) g_best_header = nullptr;
            g_dirty_block_index.erase(m_genesis);
            chainman.GetActiveChainstate().m_chain.SetTip(nullptr);
        }
        SetMockTimeSeconds(0);
        ResetNodeTimeOffsets();
    }

    ScratchDir dir;
    CScheduler scheduler;
    // Before the chainstates, which keep a reference to it.
    CTxMemPool pool;
    ChainstateManager chainman;
    // The chain state and pool the manager works on: the two above, or the
    // caller's.
    ChainstateManager& chainstates;
    CTxMemPool& mempool;
    std::unique_ptr<BanMan> banman;
    CBlockIndex* m_genesis{nullptr};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_PEER_HARNESS_H
