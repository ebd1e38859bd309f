// The connection manager: every byte the node exchanges with its peers
// passes through here.
//
//   framing          V1TransportSerializer writes the 24-byte header of an
//                    outgoing message; V1TransportDeserializer cuts a
//                    peer's byte stream into ReceivedNetMessage records
//   CNode            one live connection: socket, addresses, the send queue
//                    of byte buffers, the queue of received messages for the
//                    message handler, per-type byte counters, pause flags,
//                    timing fields, and the relay state the peer manager keeps
//   local addresses  the process-wide table of addresses under which we
//                    think we can be reached, and per-network reachability
//   CConnman         the peer list, listening sockets, the embedded address
//                    manager, added nodes, traffic totals and the upload
//                    target, and the threads "net" (all socket I/O),
//                    "msghand" (the peer manager's work, one peer at a time),
//                    "addcon" (added nodes), "dnsseed" (the address book
//                    from the DNS seeds while it is thin) and "opencon"
//                    (the "-connect" peers, or the anchors, full-relay,
//                    block-relay-only and feeler slots from the book and
//                    the fixed seeds)
//
// Wire conventions: a message is the active network's 4-byte message start,
// a 12-byte NUL-padded command, the payload size (32-bit little-endian, at
// most MAX_PROTOCOL_MESSAGE_LENGTH) and the first 4 bytes of the payload's
// double SHA-256, then the payload. A wrong message start or an oversized
// payload ends the connection; a bad checksum or command drops only that
// message, whose bytes are counted under MESSAGE_TYPE_OTHER.
//
// Peer lifetime: a CNode is created by an accept or an outbound connect,
// appended to the peer list once the peer manager has set it up
// (NetEventsInterface::InitializePeer), marked (m_disconnect) by anyone,
// moved by the socket thread to the disconnected list with its socket
// closed and its slot returned, and deleted there once no thread holds a
// reference (nRefCount) and its send lock is free; the peer manager's
// FinalizePeer runs just before. Threads that work on peers outside the
// list lock hold a reference on each.
//
// Clocks: every time field of a peer (connect, last send and receive, pings)
// and the inactivity check read the mockable clock, so setting or moving
// the mock time never drops peers by comparing two different clocks.
//
// Lock order: m_nodes_mutex, then a peer's m_send_mutex, then its
// m_socket_mutex; a peer's m_recv_mutex and m_process_queue_mutex are never
// held together; its m_version_fields_mutex comes before its relay state's
// m_filter_mutex and its local-address lock. The address manager, the ban
// manager, the local-address table, the time offsets and the traffic locks
// are leaves. No lock is held while connecting, resolving or talking to a
// proxy. Above this unit, the main lock and the pool's lock come before
// m_nodes_mutex and every lock of a peer (a block connection reaches the
// peers with both held); a peer's relay locks come before its send lock
// (announcements are sent with them held). The annotations below state
// these orders (the logger's lock last of all).
//
// Errors: peers' bytes never throw or assert; framing faults and socket
// errors are logged (mostly under the "net" category) and end or keep the
// connection as said above. Start reports bind failures and conflicting
// options through its result and a message box. Broken preconditions (a
// null message processor at Start, an over-long command, an inbound type
// where outbound is needed) are assertions.
#ifndef TARNVALE_NET_H
#define TARNVALE_NET_H

#include <addrman.h>
#include <bloom.h>
#include <compat/sockets.h>
#include <consensus/amount.h>
#include <crypto/sha256.h>
#include <crypto/siphash.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <net_permissions.h>
#include <netaddress.h>
#include <netbase.h>
#include <protocol.h>
#include <streams.h>
#include <sync.h>
#include <threadinterrupt.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/time.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

class BanMan;
class CChainParams;
class CNode;
class CScheduler;
class NodeUiSignals;

using NodeId = int64_t;

// The largest payload a peer may announce; peers rely on this value.
static constexpr uint32_t MAX_PROTOCOL_MESSAGE_LENGTH = 4000000;
// A payload buffer grows at most this far ahead of the bytes received.
static constexpr uint32_t PAYLOAD_GROWTH_STEP = 256 * 1024;
// "-maxconnections": the most peer connections, inbound and outbound.
static constexpr int DEFAULT_MAX_PEER_CONNECTIONS = 125;
// "-maxreceivebuffer" and "-maxsendbuffer", in units of 1000 bytes per peer.
static constexpr unsigned int DEFAULT_MAX_RECEIVE_BUFFER = 5000;
static constexpr unsigned int DEFAULT_MAX_SEND_BUFFER = 1000;
// "-maxuploadtarget" in MiB per 24 hours; 0 is no limit.
static constexpr uint64_t DEFAULT_MAX_UPLOAD_TARGET = 0;
static constexpr bool DEFAULT_BLOCKSONLY = false;
// "-peertimeout": seconds a new peer has for the handshake.
static constexpr int64_t DEFAULT_PEER_CONNECT_TIMEOUT = 60;
static constexpr bool DEFAULT_LISTEN = true;
static constexpr bool DEFAULT_DNSSEED = true;
static constexpr bool DEFAULT_FORCEDNSSEED = false;
static constexpr bool DEFAULT_UPNP = false;
// "-whitelistrelay" and "-whitelistforcerelay": the permissions that
// -whitebind and -whitelist entries without permission names get.
static constexpr bool DEFAULT_WHITELISTRELAY = true;
static constexpr bool DEFAULT_WHITELISTFORCERELAY = false;
static constexpr int MAX_OUTBOUND_FULL_RELAY_CONNECTIONS = 8;
static constexpr int MAX_BLOCK_RELAY_ONLY_CONNECTIONS = 2;
static constexpr int MAX_ADDNODE_CONNECTIONS = 8;
static constexpr int MAX_FEELER_CONNECTIONS = 1;
// Length of one upload-target cycle, seconds.
static constexpr uint64_t UPLOAD_TARGET_TIMEFRAME = 86400;
// Room kept in the upload target per 600 s left in the cycle, for serving
// one historical block.
static constexpr uint64_t UPLOAD_RESERVE_PER_BLOCK = 25800195;
// The most addresses queued for one peer's next address message.
static constexpr size_t MAX_ADDR_TO_SEND = 1000;
// One receive per peer and pass reads at most this much.
static constexpr size_t SOCKET_RECEIVE_CHUNK = 65536;
// The socket thread's wait, and the message handler's longest sleep.
static constexpr int SOCKET_WAIT_MS = 50;
static constexpr int MESSAGE_HANDLER_WAIT_MS = 100;
// The inactivity limits, seconds.
static constexpr int64_t INACTIVITY_TIMEOUT = 1200;
static constexpr int64_t OLD_PEER_RECEIVE_TIMEOUT = 5400;
static constexpr int OLD_PEER_VERSION = 60000;
static constexpr int64_t PING_TIMEOUT_MICROS = 1200LL * 1000000;

// The tags of the connection manager's keyed hasher, one per use.
static constexpr uint64_t RANDOMIZER_ID_NETGROUP = 0x4e47524f55504b59ULL;     // "NGROUPKY"
static constexpr uint64_t RANDOMIZER_ID_LOCAL_NONCE = 0x534c464e4f4e4345ULL;  // "SLFNONCE"
static constexpr uint64_t RANDOMIZER_ID_ADDR_CACHE = 0x4144445243414348ULL;   // "ADDRCACH"
static constexpr uint64_t RANDOMIZER_ID_ADDR_RELAY = 0x4144445252454c59ULL;   // "ADDRRELY"

// The receive counter of every command outside AllMessageTypes.
extern const std::string MESSAGE_TYPE_OTHER;

enum class ConnectionType : int {
    INBOUND = 0,
    OUTBOUND_FULL_RELAY = 1,
    MANUAL = 2,
    FEELER = 3,
    BLOCK_RELAY_ONLY = 4,
    ADDR_FETCH = 5,
};
// "inbound", "outbound-full-relay", "manual", "feeler", "block-relay-only",
// "addr-fetch"; any other value is an assertion.
std::string ConnectionTypeName(ConnectionType type);

// ---------------------------------------------------------------------------
// Framing

// One complete received message.
struct ReceivedNetMessage {
    ReceivedNetMessage(CDataStream&& stream) : m_recv_stream(std::move(stream)) {}
    // The payload; network type and the reader's version. Its storage is
    // wiped when released.
    CDataStream m_recv_stream;
    // Mockable microseconds at which the bytes that completed it were taken.
    int64_t m_receive_time{0};
    uint32_t m_payload_size{0};
    // Payload plus the 24-byte header.
    uint32_t m_wire_size{0};
    std::string m_command_name;
};
using ReceivedMessage = ReceivedNetMessage;

// One outgoing message as the peer manager builds it.
struct SerializedNetMessage {
    std::vector<unsigned char> m_payload_bytes;
    std::string m_command_name;
};
using OutboundMessage = SerializedNetMessage;

class TransportDeserializer {
public:
    virtual ~TransportDeserializer() = default;
    // A whole message waits to be taken.
    virtual bool IsComplete() const = 0;
    virtual void SetStreamVersion(int version) = 0;
    // Consumes a prefix of the bytes. Returns: how many (at least 1 when
    // count > 0 and no message is complete), or -1 on a framing error, the
    // reader then being reset. Call again with the rest; take a complete
    // message before offering more.
    virtual int ReadBytes(const unsigned char* bytes, size_t count) = 0;
    // Only when complete; resets the reader. Returns: the message, or none
    // when its checksum or command is bad (wire_size_out then holds its
    // wire size).
    virtual std::optional<ReceivedNetMessage> TakeMessage(int64_t receive_time_micros,
                                                          uint32_t& wire_size_out) = 0;
};

class V1TransportDeserializer final : public TransportDeserializer {
public:
    // Both buffers get the type and version.
    V1TransportDeserializer(const CChainParams& params, NodeId peer_id, int type, int version);
    V1TransportDeserializer(const V1TransportDeserializer&) = delete;
    V1TransportDeserializer& operator=(const V1TransportDeserializer&) = delete;

    bool IsComplete() const override {
        return m_reading_payload && m_payload_pos == m_header.m_message_size;
    }
    void SetStreamVersion(int version) override;
    int ReadBytes(const unsigned char* bytes, size_t count) override;
    std::optional<ReceivedNetMessage> TakeMessage(int64_t receive_time_micros,
                                                  uint32_t& wire_size_out) override;
    // The double SHA-256 of a complete message's payload (assertion
    // otherwise), computed once.
    const uint256& PayloadHash();

    // Bytes reserved for the payload so far.
    size_t PayloadCapacity() const { return m_payload.size(); }

private:
    void Reset();
    int ReadHeader(const unsigned char* bytes, size_t count);
    int ReadPayload(const unsigned char* bytes, size_t count);

    const CChainParams& m_params;
    const NodeId m_peer_id;
    Sha256Hasher m_payload_hasher;
    uint256 m_payload_hash;
    bool m_reading_payload{false};
    CDataStream m_header_buffer;
    MessageHeader m_header;
    CDataStream m_payload;
    uint32_t m_header_pos{0};
    uint32_t m_payload_pos{0};
    // Storage reserved for the payload (its capacity).
    size_t m_payload_room{0};
};

class TransportSerializer {
public:
    virtual ~TransportSerializer() = default;
    // Writes the 24 header bytes for msg into header from position 0.
    virtual void BuildHeader(const SerializedNetMessage& msg,
                             std::vector<unsigned char>& header) const = 0;
};

class V1TransportSerializer final : public TransportSerializer {
public:
    void BuildHeader(const SerializedNetMessage& msg,
                     std::vector<unsigned char>& header) const override;
};

// ---------------------------------------------------------------------------
// Connection slots

// A counting semaphore of connection slots.
class ConnectionSemaphore {
public:
    explicit ConnectionSemaphore(int count) : m_count(count) {}
    ConnectionSemaphore(const ConnectionSemaphore&) = delete;
    ConnectionSemaphore& operator=(const ConnectionSemaphore&) = delete;

    // Blocks until a slot is free and takes it.
    void Wait() REQUIRES(!m_mutex);
    // Takes a slot if one is free. Returns: whether it did.
    bool TryWait() REQUIRES(!m_mutex);
    // Returns one slot and wakes one waiter.
    void Post() REQUIRES(!m_mutex);
    int Count() const REQUIRES(!m_mutex);

private:
    std::condition_variable m_cond;
    mutable Mutex m_mutex;
    int m_count GUARDED_BY(m_mutex);
};

// Holds at most one slot of a semaphore; releases it when destroyed.
class SemaphoreGrant {
public:
    SemaphoreGrant() = default;
    // Takes a slot now: waiting for one, or with try_only only if free.
    explicit SemaphoreGrant(ConnectionSemaphore& sem, bool try_only = false);
    ~SemaphoreGrant() { Release(); }
    SemaphoreGrant(const SemaphoreGrant&) = delete;
    SemaphoreGrant& operator=(const SemaphoreGrant&) = delete;

    void Acquire();
    bool TryAcquire();
    void Release();
    // Hands the slot (and the semaphore) to target, which first releases
    // its own.
    void MoveTo(SemaphoreGrant& target);
    explicit operator bool() const { return m_held; }

private:
    ConnectionSemaphore* m_sem{nullptr};
    bool m_held{false};
};

// ---------------------------------------------------------------------------
// Peers

// The transaction relay state of a peer that relays transactions; the peer
// manager owns its meaning. Its locks come after the main lock and the
// pool's: the pool is never asked while one is held (a block connection
// holds the pool's lock and reaches the peer list, under which they are
// taken). The inventory lock comes before the filter lock; each comes
// before the peer's send lock.
struct TxRelayState {
    RecursiveMutex m_filter_mutex ACQUIRED_AFTER(::cs_main, CTxMemPool::m_pool_lock);
    bool m_relay_txs GUARDED_BY(m_filter_mutex){false};
    std::unique_ptr<BloomFilterBip37> m_bloom_filter GUARDED_BY(m_filter_mutex);

    RecursiveMutex m_tx_inventory_mutex ACQUIRED_AFTER(::cs_main, CTxMemPool::m_pool_lock)
        ACQUIRED_BEFORE(m_filter_mutex);
    RollingBloomSet m_known_tx_inventory GUARDED_BY(m_tx_inventory_mutex){50000, 0.000001};
    std::set<uint256> m_tx_inventory_to_send GUARDED_BY(m_tx_inventory_mutex);
    bool m_send_mempool GUARDED_BY(m_tx_inventory_mutex){false};
    std::atomic<int64_t> m_last_mempool_request{0};
    int64_t m_next_inv_send_time GUARDED_BY(m_tx_inventory_mutex){0};

    RecursiveMutex m_fee_filter_mutex ACQUIRED_AFTER(::cs_main, CTxMemPool::m_pool_lock);
    CAmount m_min_fee_filter GUARDED_BY(m_fee_filter_mutex){0};
    // The message handler's alone.
    CAmount m_last_sent_fee_filter{0};
    int64_t m_next_fee_filter_send_time{0};
};

// What a peer's version message tells of it: stored in one step by
// CNode::StoreVersionFields.
struct PeerVersionFields {
    int version{0};
    int common_version{INIT_PROTO_VERSION};
    uint64_t services{0};
    std::string clean_user_agent;
    int starting_height{-1};
    bool relay_txs{true};
    // Our address as the peer sees it.
    CService local_address;
};

// What the statistics report of one peer.
struct PeerStats {
    NodeId m_id{0};
    uint64_t m_services{0};
    bool m_relay_txs{false};
    int64_t m_last_send{0};
    int64_t m_last_recv{0};
    int64_t m_last_tx_time{0};
    int64_t m_last_block_time{0};
    int64_t m_connected_time{0};
    int64_t m_time_offset{0};
    std::string m_addr_name;
    int m_version{0};
    std::string m_clean_user_agent;
    bool m_inbound{false};
    bool m_manual{false};
    int m_starting_height{0};
    uint64_t m_bytes_sent{0};
    std::map<std::string, uint64_t> m_sent_bytes_per_msg;
    uint64_t m_bytes_received{0};
    std::map<std::string, uint64_t> m_recv_bytes_per_msg;
    uint32_t m_permissions{0};
    bool m_legacy_whitelisted{false};
    int64_t m_ping_time_us{0};
    int64_t m_ping_wait_us{0};
    int64_t m_min_ping_us{0};
    CAmount m_min_fee_filter{0};
    // Our address as the peer sees it (ip:port), empty until known.
    std::string m_addr_local;
    PeerAddressRecord m_addr;
    PeerAddressRecord m_addr_bind;
    std::string m_network;
    uint32_t m_mapped_as{0};
    std::string m_connection_type;
};

// One live peer connection. Fields are public: the connection manager and
// the peer manager work on them under the locks named beside them; atomics
// need none.
class CNode {
public:
    // Runs the creation steps: the connect time, the address name (the
    // peer's ip:port when name is empty), the relay state and address
    // filter unless BLOCK_RELAY_ONLY, the receive counters, a log line, and
    // the framing objects (network type, version 209).
    CNode(NodeId id, uint64_t our_services, int our_starting_height, SocketHandle socket,
          const PeerAddressRecord& addr, uint64_t keyed_net_group, uint64_t local_nonce,
          const PeerAddressRecord& addr_bind, const std::string& addr_name,
          ConnectionType conn_type, bool via_onion_service);
    // Closes the socket if still open; a held slot goes back.
    ~CNode();
    CNode(const CNode&) = delete;
    CNode& operator=(const CNode&) = delete;

    // Feeds bytes from the socket to the reader (the socket thread, with at
    // most one receive's worth). complete is set when a message was
    // finished. Returns: false on a framing error (the rest is dropped).
    bool ReceiveBytes(const unsigned char* bytes, size_t count, bool& complete)
        EXCLUDES(m_process_queue_mutex);
    // Moves the finished messages to the message handler's queue and sets
    // m_pause_recv when that queue exceeds flood_size bytes.
    void HandOverReceived(size_t flood_size) EXCLUDES(m_recv_mutex);
    // The peer manager's side: the first queued message, if any, with
    // m_pause_recv recomputed against flood_size; *resumed (when given) says
    // whether that ended a pause.
    std::optional<ReceivedNetMessage> PopProcessMessage(size_t flood_size, bool* resumed = nullptr)
        EXCLUDES(m_recv_mutex);

    // Marks the peer for disconnection and closes its socket.
    void CloseSocketAndDisconnect();
    bool HasOpenSocket();

    std::string AddressNameCopy() const;
    void SetAddressNameIfEmpty(const std::string& name);
    CService LocalAddressCopy() const;
    // Records the address the peer reports for us, once: a second different
    // one is refused with an error line.
    void SetLocalAddressFromPeer(const CService& addr);
    // Stores what the peer's version message gave, all under
    // m_version_fields_mutex: CopyStats, on another thread, reads either
    // none of them or all (a peer half stored would show, say, its
    // version with an empty user agent and no relay flag).
    void StoreVersionFields(const PeerVersionFields& fields) REQUIRES(!m_version_fields_mutex);
    // NETWORK_ONION for an inbound peer that came through our onion service,
    // else the network class of its address.
    NetworkId ConnectedThroughNetwork() const;
    bool IsInbound() const { return m_connection_type == ConnectionType::INBOUND; }
    bool IsOutbound() const { return !IsInbound(); }
    bool IsBlockRelayOnly() const { return m_connection_type == ConnectionType::BLOCK_RELAY_ONLY; }
    bool HasPermission(PeerPermissions permission) const {
        return ::HasPermission(m_permissions, permission);
    }

    void AddRef() { ++nRefCount; }
    void Release() { --nRefCount; }
    int RefCount() const { return nRefCount.load(); }

    // Queues an address for the next address message: only a valid one the
    // peer has not been told of and can read; at MAX_ADDR_TO_SEND a random
    // queued one is replaced. A peer without an address filter
    // (BLOCK_RELAY_ONLY) is never sent addresses: nothing happens.
    void PushAddress(const PeerAddressRecord& addr, FastRng& rng);

    void CopyStats(PeerStats& stats, const std::vector<bool>& asmap)
        REQUIRES(!m_version_fields_mutex);

    std::unique_ptr<TransportDeserializer> m_frame_deserializer PT_GUARDED_BY(m_recv_mutex);
    // Stateless: any thread writes headers with it.
    std::unique_ptr<const TransportSerializer> m_frame_serializer;
    std::atomic<uint64_t> m_peer_services{0};

    SocketHandle m_socket GUARDED_BY(m_socket_mutex);
    size_t nSendSize GUARDED_BY(m_send_mutex){0};
    size_t nSendOffset GUARDED_BY(m_send_mutex){0};
    uint64_t m_bytes_sent GUARDED_BY(m_send_mutex){0};
    std::deque<std::vector<unsigned char>> m_send_queue GUARDED_BY(m_send_mutex);
    std::map<std::string, uint64_t> mapSentBytesPerMsgCmd GUARDED_BY(m_send_mutex);

    // Announcements are sent with the relay locks held.
    RecursiveMutex m_send_mutex ACQUIRED_AFTER(TxRelayState::m_tx_inventory_mutex,
                                               TxRelayState::m_filter_mutex)
        ACQUIRED_BEFORE(m_socket_mutex);
    // Held while a closing socket is logged.
    RecursiveMutex m_socket_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    RecursiveMutex m_recv_mutex;
    RecursiveMutex m_process_queue_mutex;
    std::list<ReceivedNetMessage> m_process_queue GUARDED_BY(m_process_queue_mutex);
    size_t m_process_queue_bytes GUARDED_BY(m_process_queue_mutex){0};
    // Held by the message handler while the peer manager sends to the peer,
    // which takes the main lock.
    RecursiveMutex m_send_processing_mutex ACQUIRED_BEFORE(::cs_main);
    uint64_t m_bytes_received GUARDED_BY(m_recv_mutex){0};
    std::map<std::string, uint64_t> mapRecvBytesPerMsgCmd GUARDED_BY(m_recv_mutex);

    std::atomic<int64_t> m_last_send_time{0};
    std::atomic<int64_t> m_last_recv_time{0};
    const int64_t m_connected_time;
    std::atomic<int64_t> m_time_offset{0};
    const PeerAddressRecord m_peer_addr;
    const PeerAddressRecord m_bind_addr;
    std::atomic<int> m_version{0};
    // Held while the version message's fields are stored and while
    // CopyStats reads them, so that a reader sees none of them or all.
    Mutex m_version_fields_mutex ACQUIRED_BEFORE(TxRelayState::m_filter_mutex, m_addr_local_mutex);
    std::string m_clean_user_agent GUARDED_BY(m_version_fields_mutex);
    bool m_evict_first{false};
    bool m_whitelisted_legacy{false};
    bool m_light_client{false};
    bool m_limited_peer{false};
    std::atomic<bool> m_prefers_addrv2{false};
    std::atomic<bool> m_handshake_done{false};
    std::atomic<bool> m_disconnect{false};
    bool m_addr_sent{false};
    SemaphoreGrant m_outbound_grant;
    std::atomic<int> nRefCount{0};
    const uint64_t m_keyed_net_group;
    std::atomic<bool> m_pause_recv{false};
    std::atomic<bool> m_pause_send{false};

    // m_continue_hash and the address relay fields are the message
    // handler's alone.
    uint256 m_continue_hash;
    std::atomic<int> m_starting_height{-1};
    std::vector<PeerAddressRecord> m_addrs_to_send;
    std::unique_ptr<RollingBloomSet> m_addr_known;
    bool m_getaddr_sent{false};
    int64_t m_next_addr_send_time{0};
    int64_t m_next_local_addr_send_time{0};
    // Taken after the main lock (announcements are queued under it).
    Mutex m_announce_mutex ACQUIRED_AFTER(::cs_main);
    std::vector<uint256> m_blocks_to_inv GUARDED_BY(m_announce_mutex);
    // Made at creation (none for a block-relay-only peer), never replaced.
    std::unique_ptr<TxRelayState> m_tx_relay_state;
    std::vector<uint256> m_headers_to_announce GUARDED_BY(m_announce_mutex);
    std::atomic<int64_t> m_last_block_time{0};
    std::atomic<int64_t> m_last_tx_time{0};
    std::atomic<uint64_t> m_ping_nonce_sent{0};
    std::atomic<int64_t> m_ping_sent_time{0};
    std::atomic<int64_t> m_last_ping_us{0};
    std::atomic<int64_t> m_min_ping_us{std::numeric_limits<int64_t>::max()};
    std::atomic<bool> m_ping_queued{false};

    const NodeId m_id;
    const uint64_t m_local_nonce;
    const ConnectionType m_connection_type;
    std::atomic<int> m_common_version{INIT_PROTO_VERSION};
    const uint64_t m_our_services;
    const int m_our_starting_height;
    uint32_t m_permissions{PERM_NONE};
    // Finished messages not yet handed over; the socket thread's alone.
    std::list<ReceivedNetMessage> m_received_messages;

private:
    mutable RecursiveMutex m_addr_name_mutex;
    std::string m_addr_name GUARDED_BY(m_addr_name_mutex);
    // Held while a refused change is logged.
    mutable RecursiveMutex m_addr_local_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    CService m_addr_local GUARDED_BY(m_addr_local_mutex);
    const bool m_via_onion_service;

    // The destructor's: closes the socket unless it was closed before.
    void CloseSocketAtEnd();
};

// How the connection manager hands its peers to the peer manager. All four
// run on the manager's threads; none may throw.
class NetEventsInterface {
public:
    // Handles at most one received message. Returns: whether the peer has
    // more work waiting.
    virtual bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) = 0;
    // Under the peer's m_send_processing_mutex: one sender at a time.
    virtual bool SendMessages(CNode* node) REQUIRES(node->m_send_processing_mutex) = 0;
    // A new peer, before it is published; sends our version to outbound ones.
    virtual void InitializePeer(CNode* node) = 0;
    // The peer is about to be deleted; set update_connection_time when its
    // address should get its connection time recorded.
    virtual void FinalizePeer(const CNode& node, bool& update_connection_time) = 0;

protected:
    ~NetEventsInterface() = default;
};

// ---------------------------------------------------------------------------
// Local addresses and reachability (process-wide, one recursive lock)

enum LocalAddressScore : int {
    SCORE_INTERFACE = 1,
    SCORE_BIND = 2,
    SCORE_MAPPED = 3,
    SCORE_MANUAL = 4,
};

struct LocalAddressEntry {
    int score{0};
    int port{0};
};

// "-listen" and "-discover"; true at load, set by start-up.
extern std::atomic<bool> g_listen;
extern std::atomic<bool> g_discover;

// "-port", by default the network's P2P port.
uint16_t ListenPort();
// Adds or raises a local address: only a routable one on a reachable
// network, and with discovery off only with SCORE_MANUAL or more. A known
// address takes score + 1 and the new port when score is at least its
// current score. Returns: whether it was accepted.
bool AddLocal(const CService& addr, int score);
bool AddLocal(const CNetAddress& addr, int score);
void RemoveLocal(const CService& addr);
// Whether the table holds the address; the port is ignored.
bool IsKnownLocalAddress(const CService& addr);
// A peer sees us under addr: its score grows by one. Returns: false when
// it is not in the table.
bool MarkLocalAddressSeen(const CNetAddress& addr);
// Networks NETWORK_UNROUTABLE and NETWORK_INTERNAL are ignored.
void SetNetworkReachable(NetworkId net, bool reachable);
bool IsNetworkReachable(NetworkId net);
bool IsAddressReachable(const CNetAddress& addr);
// The entry best reached from peer (may be null): the highest reachability
// rank, then the highest score, then the first in table order. Returns:
// false when none or when we do not listen.
bool BestLocalAddressFor(CService& out, const CNetAddress* peer);
// The best local address with services and the adjusted time, else "::"
// with the listen port.
PeerAddressRecord LocalAddressForPeer(const CNetAddress* peer, uint64_t services);
bool IsPeerReportedAddressUsable(const CNode& node);
// Queues our address for a peer that completed the handshake, now and then
// the address the peer sees us under instead.
void AdvertiseLocal(CNode& node);
// Adds the addresses the host's name resolves to, with SCORE_INTERFACE.
void Discover();
// A copy of the table, for reports and tests.
std::map<CNetAddress, LocalAddressEntry> LocalAddressesCopy();

// ---------------------------------------------------------------------------
// The connection manager

// The next time of a Poisson process with the given mean, microseconds.
int64_t NextPoissonSendTime(int64_t now_micros, int64_t mean_seconds);
// The local end of a socket, or the default record.
PeerAddressRecord LocalBindAddress(SocketHandle socket);

// A snapshot of one inbound peer for eviction.
struct EvictionCandidate {
    NodeId id{0};
    int64_t connected_time{0};
    int64_t min_ping_us{0};
    int64_t last_block_time{0};
    int64_t last_tx_time{0};
    bool has_desirable_services{false};
    bool relays_txs{false};
    bool has_bloom_filter{false};
    uint64_t keyed_net_group{0};
    bool evict_first{false};
    bool is_local{false};
};
// The peer to evict among candidates: several classes are protected first
// (net groups, ping, novel transactions, block-relay peers, novel blocks,
// age with local peers first); of the rest the youngest member of the net
// group with the most members. Returns: none when everyone is protected.
std::optional<NodeId> SelectInboundEvictionVictim(std::vector<EvictionCandidate> candidates);

// One row of the added-node report.
struct AddedNodeStatusRecord {
    std::string m_added_node;
    CService m_resolved;
    bool m_connected{false};
    bool m_inbound{false};
};

// The sockets of one wait and what became of each, found by handle in
// constant time (handles are small integers). The socket thread's alone.
class SocketEventSet {
public:
    // Forgets every entry, keeping the storage for the next pass.
    void Clear();
    // The entry of handle, added (wanting nothing) when new.
    SocketPollEntry& Add(SocketHandle handle);
    // Null when the handle has no entry.
    const SocketPollEntry* Find(SocketHandle handle) const;
    bool Empty() const { return m_entries.empty(); }
    std::vector<SocketPollEntry>& Entries() { return m_entries; }

private:
    std::vector<SocketPollEntry> m_entries;
    // By handle: the entry's position, or -1.
    std::vector<int32_t> m_position;
};

struct ListenSocketEntry {
    SocketHandle socket{INVALID_SOCKET_HANDLE};
    uint32_t permissions{PERM_NONE};
};

class CConnman {
public:
    enum PeerDirection {
        DIRECTION_INBOUND = 1,
        DIRECTION_OUTBOUND = 2,
        DIRECTION_ALL = 3,
    };

    struct Options {
        uint64_t local_services{0};
        int max_connections{0};
        int full_relay_slots{0};
        int block_relay_slots{0};
        int max_addnode{0};
        int max_feeler{0};
        int best_height{0};
        NodeUiSignals* client_interface{nullptr};
        NetEventsInterface* msgproc{nullptr};
        BanMan* ban_manager{nullptr};
        uint32_t send_buffer_max{0};
        uint32_t receive_flood_size{0};
        uint64_t upload_timeframe{0};
        uint64_t upload_target{0};
        int64_t handshake_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
        std::vector<std::string> seed_nodes;
        std::vector<WhitelistEntry> whitelisted_ranges;
        std::vector<WhitebindEntry> whitebinds;
        std::vector<CService> binds;
        std::vector<CService> onion_binds;
        bool auto_outbound{true};
        std::vector<std::string> specified_outgoing;
        std::vector<std::string> added_nodes;
    };

    // The two keys of the deterministic hasher; the address manager starts
    // empty and dates its entries by the adjusted network time. With
    // `deterministic_addrman` (tests) its table positions follow from a
    // fixed key, so which addresses share a slot is the same on every run.
    CConnman(uint64_t seed0, uint64_t seed1, bool network_active = true,
             bool deterministic_addrman = false);
    // Interrupts, joins and closes everything.
    // Tests derive from it to stand in for sockets and peers.
    virtual ~CConnman();
    CConnman(const CConnman&) = delete;
    CConnman& operator=(const CConnman&) = delete;

    // Applies the options, binds (when listening), loads "peers.dat" (a
    // fresh one is written when it is missing or damaged) and, with
    // automatic outbound, "anchors.dat" (removed once read), starts "net",
    // "addcon" and "msghand" and schedules the 15-minute "peers.dat" write.
    // Returns: false when nothing could be bound (threads not started), or
    // when "-connect" destinations and automatic outbound were both asked
    // for (the threads already started run until the manager is stopped).
    bool Start(CScheduler& scheduler, const Options& options) REQUIRES(!m_msgproc_mutex);
    // Makes every thread leave soon; harmless repeated or before Start.
    void InterruptThreads() REQUIRES(!m_msgproc_mutex);
    // Joins "msghand", "opencon", "addcon", "dnsseed" and "net", in that
    // order, each only if started.
    void JoinThreads();
    // After the join: writes "peers.dat" and "anchors.dat" (only after a
    // successful start), closes every socket and destroys every peer.
    void CloseAllConnections();
    void WakeMessageThread() REQUIRES(!m_msgproc_mutex);
    // Ends the socket thread's current wait, so that a peer published, a
    // queue left partly sent or a pause of input ended since the wait began
    // is in the next one at once rather than after the wait's timeout. Any
    // thread.
    void WakeSocketThread();
    // The peer's first received message, if any (CNode::PopProcessMessage
    // against the flood size); a pause of its input that this ends is ended
    // at once.
    std::optional<ReceivedNetMessage> PopReceivedMessage(CNode& node);

    // Address manager pass-throughs.
    void SetAddressServices(const CService& addr, uint64_t services);
    void PromoteAddress(const CService& addr);
    bool AddKnownAddresses(const std::vector<PeerAddressRecord>& addrs, const CNetAddress& source,
                           int64_t time_penalty = 0);
    void QueueAddressFetch(const std::string& dest);
    CAddrMan& AddressManager() { return m_addrman; }

    void SetNetworkActive(bool active);
    bool IsNetworkActive() const { return m_network_active.load(); }
    // Marks the peer when it is past its handshake time and silent, stale,
    // or has an unanswered ping. now_seconds: the mockable time, read once
    // per pass by the socket thread; by default read here.
    void CheckPeerTimeouts(CNode& node, std::optional<int64_t> now_seconds = std::nullopt);

    bool IsConnectedToAddress(const CService& addr);
    // fn runs under the peer-list lock. Returns: fn's result for a fully
    // connected peer of that id, else false.
    bool CallForPeerById(NodeId id, const std::function<bool(CNode*)>& fn);
    size_t CountPeers(PeerDirection direction);
    int CountExtraOutboundPeers();
    std::vector<PeerAddressRecord> BlockRelayOnlyPeerAddresses();
    // False when an outbound peer still in its handshake has this nonce:
    // an inbound version carrying it comes from ourselves.
    bool IsNonceUnused(uint64_t nonce);

    bool DisconnectPeerByName(const std::string& name);
    bool DisconnectPeerById(NodeId id);
    bool DisconnectPeersInSubnet(const CNetSubnet& subnet);
    bool DisconnectPeersAtAddress(const CNetAddress& addr);

    bool AddManualNode(const std::string& node);
    bool RemoveManualNode(const std::string& node);
    std::vector<AddedNodeStatusRecord> AddedNodeStatus();

    uint64_t LocalServiceFlags() const { return m_local_services.load(); }
    void RecordBestHeight(int height) { m_best_height.store(height); }
    int BestHeight() const { return m_best_height.load(); }
    uint32_t ReceiveFloodSize() const { return m_receive_flood_size; }
    NodeId NewPeerId() { return m_last_node_id.fetch_add(1); }

    int64_t NextInboundSendTime(int64_t now_micros, int64_t mean_seconds);
    SipHasher24 DeterministicHasher(uint64_t tag) const;
    uint64_t KeyedNetGroup(const CNetAddress& addr) const;

    // Upload target.
    void RecordBytesSent(uint64_t bytes);
    uint64_t OutboundCycleTimeLeft();
    bool IsOutboundLimitReached(bool historical_block);
    void SetUploadTimeframe(uint64_t seconds);
    void SetUploadTarget(uint64_t bytes);
    uint64_t OutboundTarget();
    uint64_t OutboundTargetTimeframe();
    uint64_t OutboundBytesLeft();
    void RecordBytesReceived(uint64_t bytes);
    uint64_t TotalBytesReceived();
    uint64_t TotalBytesSent();

    // Known addresses without banned and discouraged ones.
    std::vector<PeerAddressRecord> CollectKnownAddresses(size_t max_count, size_t max_percent);
    // The "getaddr" answer for a peer: one cached list per requesting
    // network and local address, renewed after 21 to 27 hours. Message
    // handler thread only.
    std::vector<PeerAddressRecord> CachedAddressesForRequestor(CNode& node, size_t max_count,
                                                               size_t max_percent);
    void SavePeersFile();

    // Queues a message (payload moved) and writes at once when the queue was
    // empty.
    void SendMessageToPeer(CNode* node, SerializedNetMessage&& msg);
    static bool IsPeerFullyConnected(const CNode* node) {
        return node && node->m_handshake_done && !node->m_disconnect;
    }

    void CollectPeerStats(std::vector<PeerStats>& out);

    // Opens an outbound connection unless the destination is unwanted
    // (banned, discouraged, ourselves, already connected); the new peer
    // takes over grant's slot. Does nothing while interrupted or inactive.
    // Virtual so that tests of the choosing threads can stand in for the
    // network.
    virtual void OpenOutboundConnection(const PeerAddressRecord& addr, bool count_failure,
                                        SemaphoreGrant* grant, const char* dest,
                                        ConnectionType type);
    // One connection of a type when its slots and an outbound slot allow.
    // Returns: whether a slot was taken and a connection tried.
    bool OpenRequestedConnection(const std::string& dest, ConnectionType type);

    bool ShouldTryExtraOutboundPeer() const { return m_extra_outbound_wanted.load(); }
    // Whether outbound connections are chosen from the address manager (no
    // "-connect" list).
    bool UsesAutomaticOutbound() const { return m_auto_outbound; }
    void SetTryExtraOutboundPeer(bool wanted);

protected:
    // The listed peer found, for use while the list lock is held: once it
    // is given up the socket thread may delete the peer.
    CNode* FindPeerByName(const std::string& name) REQUIRES(m_nodes_mutex);
    CNode* FindPeerByService(const CService& addr) REQUIRES(m_nodes_mutex);
    CNode* FindPeerByAddress(const CNetAddress& addr) REQUIRES(m_nodes_mutex);
    CNode* FindPeerInSubnet(const CNetSubnet& subnet) REQUIRES(m_nodes_mutex);
    bool IsConnectedToService(const CService& addr);
    bool IsConnectedToName(const std::string& name);
    // The listed peers, each with a reference taken while it is still
    // listed: the socket thread deletes a peer that has left the list once
    // no reference is held, so a reference taken after the lock is given up
    // could come after the deletion. ReleasePeers drops them (an atomic
    // count: no lock).
    std::vector<CNode*> ReferenceListedPeers() REQUIRES(m_nodes_mutex);
    static void ReleasePeers(const std::vector<CNode*>& nodes);
    void NotifyConnectionCount();

    // Writes queued bytes. Returns: the bytes written.
    size_t SendQueuedData(CNode& node) REQUIRES(node.m_send_mutex);

    // The socket thread.
    void SocketHandlerLoop() REQUIRES(!m_msgproc_mutex);
    void ReapDisconnectedNodes();
    // Never under the list lock: the peer manager's FinalizePeer takes the
    // main lock, which comes before it.
    void DestroyPeer(CNode* node) EXCLUDES(m_nodes_mutex);
    void PollSocketsOnce() REQUIRES(!m_msgproc_mutex);
    // Which sockets to wait on, and for what. Returns: whether any.
    bool BuildPollSets(SocketEventSet& events);
    // Waits and fills in what became of each socket; empty after an
    // interrupt.
    void WaitForSocketEvents(SocketEventSet& events);

    void AcceptInbound(const ListenSocketEntry& listener);
    bool EvictInboundPeer();
    void AddWhitelistPermissions(uint32_t& flags, const CNetAddress& addr) const;

    void MessageHandlerLoop() REQUIRES(!m_msgproc_mutex);

    enum BindFlags {
        BIND_NONE = 0,
        BIND_EXPLICIT = 1,
        BIND_REPORT_ERROR = 2,
        BIND_NO_ADVERTISE = 4,
    };
    bool BindConfiguredAddresses(const std::vector<CService>& binds,
                                 const std::vector<WhitebindEntry>& whitebinds,
                                 const std::vector<CService>& onion_binds);
    bool BindWithFlags(const CService& addr, unsigned int flags, uint32_t permissions);
    bool BindAndListen(const CService& addr, bilingual_str& error, uint32_t permissions);

    CNode* ConnectToAddress(PeerAddressRecord addr, const char* dest, bool count_failure,
                            ConnectionType type);
    void ProcessAddressFetch();
    void AddedNodesLoop();
    // Full-relay and block-relay-only peers past their handshake; those
    // marked for disconnection only with count_disconnecting.
    int CountRelayingOutboundPeers(bool count_disconnecting);

    // The "dnsseed" thread: fills the address book from the network's DNS
    // seeds while few peers are known, three seeds at a time after a wait
    // unless the book is empty; ends early once two outbound peers run.
    void DnsSeedLoop();
    // The "opencon" thread: keeps the "-connect" destinations connected, or
    // (connect empty) fills the outbound slots from the anchors, the
    // address book and the fixed seeds. Returns when interrupted.
    void OpenConnectionsLoop(std::vector<std::string> connect);
    // One automatic pass from taking a slot on: fixed seeds, slot choice,
    // picks and at most one connection attempt. next_feeler_micros is the
    // loop's feeler timer, start_seconds its start. Returns: false when
    // interrupted.
    bool OpenConnectionsPass(int64_t start_seconds, int64_t& next_feeler_micros);
    // Adds the network's fixed seeds once, when the book stays empty for
    // more than a minute after start_seconds.
    void MaybeAddFixedSeeds(int64_t start_seconds);
    // A sleep of the network threads on m_interrupt_net (or the test's
    // stand-in). Returns: false when interrupted.
    bool SleepOnNetInterrupt(int64_t ms);

    RecursiveMutex m_recv_total_mutex;
    RecursiveMutex m_send_total_mutex;
    uint64_t m_total_bytes_recv GUARDED_BY(m_recv_total_mutex){0};
    uint64_t m_total_bytes_sent GUARDED_BY(m_send_total_mutex){0};
    uint64_t m_cycle_bytes_sent GUARDED_BY(m_send_total_mutex){0};
    uint64_t m_cycle_start_time GUARDED_BY(m_send_total_mutex){0};
    uint64_t m_upload_target GUARDED_BY(m_send_total_mutex){0};
    uint64_t m_upload_timeframe GUARDED_BY(m_send_total_mutex){0};

    int64_t m_handshake_timeout{DEFAULT_PEER_CONNECT_TIMEOUT};
    std::vector<WhitelistEntry> m_whitelisted_ranges;
    uint32_t m_send_buffer_max{0};
    uint32_t m_receive_flood_size{0};
    std::vector<ListenSocketEntry> m_listen_sockets;
    std::atomic<bool> m_network_active{true};
    bool m_addresses_initialized{false};
    CAddrMan m_addrman;
    std::deque<std::string> m_addr_fetches GUARDED_BY(m_addr_fetches_mutex);
    RecursiveMutex m_addr_fetches_mutex;
    std::vector<std::string> m_added_nodes GUARDED_BY(m_added_nodes_mutex);
    RecursiveMutex m_added_nodes_mutex;
    std::vector<CNode*> m_nodes GUARDED_BY(m_nodes_mutex);
    // The socket thread's (and CloseAllConnections' after the join); added
    // to with m_nodes_mutex held, as peers leave m_nodes.
    std::list<CNode*> m_disconnected_nodes;
    // After the main lock and the pool's (a block connection reaches the
    // peers with both held), before every lock of a peer; held while peers
    // leaving are logged.
    RecursiveMutex m_nodes_mutex ACQUIRED_AFTER(::cs_main, CTxMemPool::m_pool_lock)
        ACQUIRED_BEFORE(CNode::m_send_mutex, CNode::m_recv_mutex, CNode::m_process_queue_mutex,
                        CNode::m_version_fields_mutex, CNode::m_announce_mutex,
                        TxRelayState::m_tx_inventory_mutex, TxRelayState::m_filter_mutex,
                        TxRelayState::m_fee_filter_mutex, GetDebugLogger().LogLock());
    std::atomic<NodeId> m_last_node_id{0};
    // The socket thread's.
    unsigned int m_prev_node_count{0};

    struct CachedAddrAnswer {
        std::vector<PeerAddressRecord> m_addresses;
        int64_t m_expiry{0};
    };
    // The message handler's alone.
    std::map<uint64_t, CachedAddrAnswer> m_addr_response_caches;

    std::atomic<uint64_t> m_local_services{0};
    std::unique_ptr<ConnectionSemaphore> m_outbound_semaphore;
    std::unique_ptr<ConnectionSemaphore> m_addnode_semaphore;
    int m_max_connections{0};
    int m_full_relay_slots{0};
    int m_block_relay_slots{0};
    int m_max_addnode{0};
    int m_max_feeler{0};
    int m_max_outbound{0};
    bool m_auto_outbound{true};
    std::atomic<int> m_best_height{0};
    NodeUiSignals* m_client_interface{nullptr};
    NetEventsInterface* m_msgproc{nullptr};
    BanMan* m_ban_manager{nullptr};
    std::vector<PeerAddressRecord> m_anchor_addrs;
    const uint64_t m_seed0;
    const uint64_t m_seed1;

    bool m_msgproc_wake GUARDED_BY(m_msgproc_mutex){false};
    std::condition_variable m_msgproc_cond;
    Mutex m_msgproc_mutex;
    // Read without the lock (the handler's loop, ProcessMessages); written
    // only through SetMessageHandlerInterrupt.
    std::atomic<bool> m_interrupt_msgproc{false};
    // Under the handler's lock: a handler between its predicate and its
    // wait would otherwise miss the flag and the notification both, and
    // sleep its full period.
    void SetMessageHandlerInterrupt(bool raised) REQUIRES(m_msgproc_mutex) {
        m_interrupt_msgproc = raised;
    }
    InterruptFlag m_interrupt_net;

    std::thread m_dnsseed_thread;
    std::thread m_socket_thread;
    std::thread m_addcon_thread;
    std::thread m_opencon_thread;
    std::thread m_msghand_thread;

    std::atomic<bool> m_extra_outbound_wanted{false};
    std::atomic<int64_t> m_next_inbound_inv_send{0};
    std::vector<CService> m_onion_bind_addrs;

    // The socket thread's receive buffer and wait set, kept across passes.
    std::vector<unsigned char> m_receive_buffer;
    SocketEventSet m_socket_events;

    // How long one socket wait lasts; tests and benchmarks measure passes
    // without it.
    int m_socket_wait_ms{SOCKET_WAIT_MS};
    // Waited on beside the sockets (WakeSocketThread); invalid when it could
    // not be opened, and every wait then runs to its timeout.
    SocketHandle m_socket_wake{INVALID_SOCKET_HANDLE};
    // The added-node loop's pauses: after each attempt, after a pass that
    // tried, after one that did not. Tests shorten them.
    int64_t m_addnode_attempt_pause_ms{500};
    int64_t m_addnode_retry_ms{60000};
    int64_t m_addnode_idle_ms{2000};

    // Seams of the choosing threads: the seed resolver (the platform's by
    // default), the sleeps on m_interrupt_net, the unmocked clock of the
    // feeler timer, and the longest random pause before a feeler.
    std::function<bool(const std::string&, std::vector<CNetAddress>&, unsigned int, bool)>
        m_resolve_seed{ResolveHostAddresses};
    std::function<bool(int64_t)> m_net_sleep;
    int64_t (*m_feeler_clock_micros)(){SystemTimeMicros};
    int m_feeler_pause_ms{1000};
    // The seed names asked and the fixed seeds' entries; none: the
    // network's.
    std::optional<std::vector<std::string>> m_dns_seed_names;
    std::optional<std::vector<unsigned char>> m_fixed_seed_bytes;
    // Set once the fixed seeds were added; never cleared.
    bool m_fixed_seeds_added{false};

private:
    void ApplyOptions(const Options& options);
};

#endif  // TARNVALE_NET_H
