/*
 * Opens, accepts and bounds peer connections, cuts received bytes into messages, writes messages
 * out, and keeps the node's own addresses. The socket thread polls the sockets and fills each
 * peer's queue; the message handler thread gives the listed peers their turns with the message
 * processor; further threads ask DNS seeds, open connections and tend added nodes. Peers are
 * listed under m_nodes_mutex, marked through m_disconnect, and destroyed once off the list, by the
 * socket thread or at shutdown. Start comes first; InterruptThreads, JoinThreads and
 * CloseAllConnections end it, in that order.
 */
#include <banman.h>
#include <chainparams.h>
#include <crypto/common.h>
#include <hash.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <netinet/in.h>
#include <node/ui_interface.h>
#include <peerfiles.h>
#include <random.h>
#include <scheduler.h>
#include <timedata.h>
#include <util/datadir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>

// The tally key for received bytes that fit no known type: dropped messages and commands outside
// AllMessageTypes count here, so a peer that invents commands adds no keys to the receive map.
const std::string MESSAGE_TYPE_OTHER = "*other*";

namespace {

const char* const PRODUCT_NAME = "Tarnvale Core";

// For text that stays in English: original and translation are the same, so a caller may show
// either.
bilingual_str UntranslatedText(const std::string& text) { return bilingual_str{text, text}; }

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point at a type added
// without a name. At run time such a value reaches the assert.
std::string ConnectionTypeName(ConnectionType type) {
    switch (type) {
        case ConnectionType::INBOUND:
            return "inbound";
        case ConnectionType::OUTBOUND_FULL_RELAY:
            return "outbound-full-relay";
        case ConnectionType::MANUAL:
            return "manual";
        case ConnectionType::FEELER:
            return "feeler";
        case ConnectionType::BLOCK_RELAY_ONLY:
            return "block-relay-only";
        case ConnectionType::ADDR_FETCH:
            return "addr-fetch";
    }
    assert(false);
    return "";
}

// ---------------------------------------------------------------------------
// Framing

V1TransportDeserializer::V1TransportDeserializer(const CChainParams& params, NodeId peer_id,
                                                 int type, int version)
    : m_params(params),
      m_peer_id(peer_id),
      m_header_buffer(type, version),
      m_payload(type, version) {
    Reset();
}

// Back to waiting for the first header byte. The header buffer gets its full size here because
// ReadHeader copies into it by index. The storage mark m_payload_room goes to zero with the
// payload, and the hash goes back to null, which PayloadHash reads as not computed yet.
void V1TransportDeserializer::Reset() {
    m_payload.clear();
    m_payload_room = 0;
    m_header_buffer.clear();
    m_header_buffer.resize(MessageHeader::HEADER_SIZE);
    m_reading_payload = false;
    m_header_pos = 0;
    m_payload_pos = 0;
    m_payload_hash = uint256();
    m_payload_hasher.Reset();
}

void V1TransportDeserializer::SetStreamVersion(int version) {
    m_header_buffer.SetVersion(version);
    m_payload.SetVersion(version);
}

// Takes bytes for one part, header or payload, and returns how many it used; the caller comes back
// with the rest. With a 24-byte header, say, and 100 bytes in hand, the first call returns 24 and
// the second goes to the payload with 76. A negative result means a refused header, and the state
// then waits for a fresh one.
int V1TransportDeserializer::ReadBytes(const unsigned char* bytes, size_t count) {
    const int result = m_reading_payload ? ReadPayload(bytes, count) : ReadHeader(bytes, count);
    if (result < 0) Reset();
    return result;
}

int V1TransportDeserializer::ReadHeader(const unsigned char* bytes, size_t count) {
    const size_t n = std::min<size_t>(MessageHeader::HEADER_SIZE - m_header_pos, count);
    std::memcpy(&m_header_buffer[m_header_pos], bytes, n);
    m_header_pos += n;
    // Header still short: the bytes are kept and nothing is parsed, so a header split over several
    // receives ends up the same as one that came whole.
    if (m_header_pos < MessageHeader::HEADER_SIZE) return static_cast<int>(n);

    m_header_buffer >> m_header;
    // The command comes from the peer: only safe characters reach the log.
    if (m_header.m_message_start != m_params.MessageStart()) {
        LogPrint(LogCategory::NET,
                 "HEADER ERROR - MESSAGESTART (%s, %u bytes), received %s, peer=%d\n",
                 KeepSafeCharacters(m_header.CommandText()), m_header.m_message_size,
                 BytesToHex(m_header.m_message_start), m_peer_id);
        return -1;
    }
    // The announced size is checked before a byte of payload is stored, so an oversized message is
    // refused on its header alone, and ReceiveBytes passes the refusal on to its caller.
    if (m_header.m_message_size > MAX_PROTOCOL_MESSAGE_LENGTH) {
        LogPrint(LogCategory::NET, "HEADER ERROR - SIZE (%s, %u bytes), peer=%d\n",
                 KeepSafeCharacters(m_header.CommandText()), m_header.m_message_size, m_peer_id);
        return -1;
    }
    m_reading_payload = true;
    return static_cast<int>(n);
}

// Copies at most what is missing from the announced size, so bytes of the next message stay with
// the caller. Kept throughout: m_payload_pos bytes are filled and hashed, m_payload is at least
// that long, and m_payload_room is the storage reserved for it.
int V1TransportDeserializer::ReadPayload(const unsigned char* bytes, size_t count) {
    const uint32_t size = m_header.m_message_size;
    const size_t n = std::min<size_t>(size - m_payload_pos, count);
    if (n == 0) return 0;
    // With a growth step of 1000 and an announced 5000, a first chunk of 200 gives wanted 1200 and
    // room 1200. A second chunk of 1100 reaches 1300, so wanted is 2300 and the new room is the
    // larger of 2300 and twice 1200, that is 2400. The next resize up to 2400 then moves nothing.
    if (m_payload.size() < m_payload_pos + n) {
        // Grow a step ahead of what arrived, never past the announced size:
        // a peer that only announces a large message gets little memory.
        const size_t wanted = std::min<size_t>(size, m_payload_pos + n + PAYLOAD_GROWTH_STEP);
        if (wanted > m_payload_room) {
            // New storage at least doubles, and the bytes so far move with
            // one memcpy: the vector's own move of wiped storage goes byte
            // by byte.
            m_payload_room = std::min<size_t>(size, std::max(wanted, 2 * m_payload_room));
            CDataStream bigger(m_payload.GetType(), m_payload.GetVersion());
            bigger.reserve(m_payload_room);
            bigger.resize(wanted);
            if (m_payload_pos > 0) std::memcpy(bigger.data(), m_payload.data(), m_payload_pos);
            m_payload = std::move(bigger);
        } else {
            m_payload.resize(wanted);
        }
    }
    // Hashing the bytes as they arrive spares a second pass over a large payload once the message
    // is complete.
    m_payload_hasher.Update(bytes, n);
    std::memcpy(&m_payload[m_payload_pos], bytes, n);
    m_payload_pos += static_cast<uint32_t>(n);
    return static_cast<int>(n);
}

// The double SHA-256 of the payload: the running hash is finished and its result hashed again. The
// value is kept for later calls, because finishing changes the hasher and a second finish would
// give something else.
const uint256& V1TransportDeserializer::PayloadHash() {
    assert(IsComplete());
    if (m_payload_hash.IsNull()) {
        uint256 first;
        m_payload_hasher.Finish(first.data());
        m_payload_hash = Sha256Of32(first);
    }
    return m_payload_hash;
}

// Hands out the complete message and readies the deserializer for the next one. A wrong checksum
// or a malformed command gives nothing back; wire_size_out then holds header plus payload size, so
// that the caller can still count the bytes. On success wire_size_out is left alone. Unlike a
// refused header, a message dropped here does not end the connection.
std::optional<ReceivedNetMessage> V1TransportDeserializer::TakeMessage(int64_t receive_time_micros,
                                                                       uint32_t& wire_size_out) {
    assert(IsComplete());
    const uint256& hash = PayloadHash();
    FeedEventEntropy(ReadLE32(hash.data()));

    ReceivedNetMessage msg(std::move(m_payload));
    // The old stream has been moved from, so a fresh one takes its place. Type and version come
    // from the header buffer, which SetStreamVersion keeps in step with the payload's.
    m_payload = CDataStream(m_header_buffer.GetType(), m_header_buffer.GetVersion());
    msg.m_command_name = m_header.CommandText();
    msg.m_receive_time = receive_time_micros;
    msg.m_payload_size = m_header.m_message_size;
    msg.m_wire_size = m_header.m_message_size + MessageHeader::HEADER_SIZE;

    bool keep = true;
    if (std::memcmp(hash.data(), m_header.m_checksum.data(), MessageHeader::CHECKSUM_SIZE) != 0) {
        LogPrint(LogCategory::NET, "CHECKSUM ERROR (%s, %u bytes), expected %s was %s, peer=%d\n",
                 KeepSafeCharacters(msg.m_command_name), msg.m_payload_size,
                 BytesToHex(std::span<const unsigned char>(hash.data(), 4)),
                 BytesToHex(m_header.m_checksum), m_peer_id);
        keep = false;
    } else if (!m_header.HasValidCommand()) {
        LogPrint(LogCategory::NET, "HEADER ERROR - COMMAND (%s, %u bytes), peer=%d\n",
                 KeepSafeCharacters(msg.m_command_name), msg.m_payload_size, m_peer_id);
        keep = false;
    }
    // Must come after the last use of `hash`, which refers to the member that Reset sets to null.
    Reset();
    if (!keep) {
        wire_size_out = msg.m_wire_size;
        return std::nullopt;
    }
    return msg;
}

// The checksum is the first CHECKSUM_SIZE bytes of the payload's double hash, the same bytes
// TakeMessage compares on the receiving side. SendMessageToPeer queues the finished header as a
// chunk of its own, ahead of the payload.
void V1TransportSerializer::BuildHeader(const SerializedNetMessage& msg,
                                        std::vector<unsigned char>& header) const {
    uint256 hash;
    Hash256Hasher().Write(msg.m_payload_bytes).Finish(std::span<unsigned char>(hash.data(), 32));
    MessageHeader hdr(ActiveChainParams().MessageStart(), msg.m_command_name.c_str(),
                      static_cast<uint32_t>(msg.m_payload_bytes.size()));
    std::memcpy(hdr.m_checksum.data(), hash.data(), MessageHeader::CHECKSUM_SIZE);
    PositionedVectorWriter(SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION, header, 0) << hdr;
}

// ---------------------------------------------------------------------------
// Connection slots

void ConnectionSemaphore::Wait() {
    WAIT_LOCK(m_mutex, lock);
    // Tested under the lock and again after each wake-up, so when two threads wake for one slot,
    // the second goes back to waiting.
    m_cond.wait(lock, [&]() REQUIRES(m_mutex) { return m_count >= 1; });
    --m_count;
}

bool ConnectionSemaphore::TryWait() {
    LOCK(m_mutex);
    if (m_count < 1) return false;
    --m_count;
    return true;
}

void ConnectionSemaphore::Post() {
    {
        LOCK(m_mutex);
        ++m_count;
    }
    // Notified after the lock is dropped, so the woken thread does not run into a mutex still held
    // here.
    m_cond.notify_one();
}

int ConnectionSemaphore::Count() const {
    LOCK(m_mutex);
    return m_count;
}

// With try_only the grant may come out empty, and the callers that pass it test the grant before
// they go on. Without it the constructor blocks until a slot is posted, be it by a leaving peer or
// by InterruptThreads.
SemaphoreGrant::SemaphoreGrant(ConnectionSemaphore& sem, bool try_only) : m_sem(&sem) {
    if (try_only) {
        TryAcquire();
    } else {
        Acquire();
    }
}

void SemaphoreGrant::Acquire() {
    if (m_held) return;
    m_sem->Wait();
    m_held = true;
}

// True also when the slot is held already: a repeated call takes no second one.
bool SemaphoreGrant::TryAcquire() {
    if (!m_held && m_sem && m_sem->TryWait()) m_held = true;
    return m_held;
}

// The flag makes a second Release do nothing. A double post would raise the count for good and let
// one connection too many through.
void SemaphoreGrant::Release() {
    if (!m_held) return;
    m_sem->Post();
    m_held = false;
}

// Passes the slot on without posting it, so no other thread can take it in between. The target
// first gives back what it held. The source keeps its semaphore pointer, which lets AddedNodesLoop
// acquire another slot through the same grant.
void SemaphoreGrant::MoveTo(SemaphoreGrant& target) {
    target.Release();
    target.m_sem = m_sem;
    target.m_held = m_held;
    m_held = false;
}

// ---------------------------------------------------------------------------
// Peers

CNode::CNode(NodeId id, uint64_t our_services, int our_starting_height, SocketHandle socket,
             const PeerAddressRecord& addr, uint64_t keyed_net_group, uint64_t local_nonce,
             const PeerAddressRecord& addr_bind, const std::string& addr_name,
             ConnectionType conn_type, bool via_onion_service)
    : m_socket(socket),
      m_connected_time(MockableTimeSeconds()),
      m_peer_addr(addr),
      m_bind_addr(addr_bind),
      m_keyed_net_group(keyed_net_group),
      m_id(id),
      m_local_nonce(local_nonce),
      m_connection_type(conn_type),
      m_our_services(our_services),
      m_our_starting_height(our_starting_height),
      m_addr_name(addr_name.empty() ? addr.ToTextWithPort() : addr_name),
      m_via_onion_service(via_onion_service) {
    // A block-relay-only peer gets neither transaction relay state nor a set of known addresses.
    // The null pointers are what PushAddress, AdvertiseLocal and CopyStats test to treat such a
    // peer differently, so they must stay null for its whole life.
    if (conn_type != ConnectionType::BLOCK_RELAY_ONLY) {
        m_tx_relay_state = std::make_unique<TxRelayState>();
        m_addr_known = std::make_unique<RollingBloomSet>(5000, 0.001);
    }
    // The keys are entered up front because ReceiveBytes looks a type up and falls back to the
    // catch-all entry, whose presence it asserts; it inserts none itself.
    for (const std::string& type : AllMessageTypes()) mapRecvBytesPerMsgCmd[type] = 0;
    mapRecvBytesPerMsgCmd[MESSAGE_TYPE_OTHER] = 0;
    if (g_log_ips) {
        LogPrint(LogCategory::NET, "Added connection to %s peer=%d\n", m_addr_name, id);
    } else {
        LogPrint(LogCategory::NET, "Added connection peer=%d\n", id);
    }
    m_frame_deserializer = std::make_unique<V1TransportDeserializer>(
        ActiveChainParams(), id, SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION);
    m_frame_serializer = std::make_unique<V1TransportSerializer>();
}

CNode::~CNode() { CloseSocketAtEnd(); }

void CNode::CloseSocketAtEnd() {
    LOCK(m_socket_mutex);
    if (m_socket != INVALID_SOCKET_HANDLE) CloseSocket(m_socket);
}

// Feeds one received chunk to the deserializer; the chunk may end inside a message or hold
// several. `complete` says that at least one message was queued, and it can be true although the
// result is false: messages ahead of a refused header stay in m_received_messages. False asks the
// caller to close the connection.
bool CNode::ReceiveBytes(const unsigned char* bytes, size_t count, bool& complete) {
    complete = false;
    const int64_t now = MockableTimeMicros();
    LOCK(m_recv_mutex);
    m_last_recv_time = now / 1000000;
    m_bytes_received += count;
    while (count > 0) {
        const int n = m_frame_deserializer->ReadBytes(bytes, count);
        if (n < 0) return false;
        bytes += n;
        count -= static_cast<size_t>(n);
        if (!m_frame_deserializer->IsComplete()) continue;
        uint32_t dropped_size = 0;
        std::optional<ReceivedNetMessage> msg =
            m_frame_deserializer->TakeMessage(now, dropped_size);
        // Dropped for its checksum or command: its bytes are still counted, and reading goes on
        // with whatever follows it in the chunk.
        if (!msg) {
            mapRecvBytesPerMsgCmd[MESSAGE_TYPE_OTHER] += dropped_size;
            continue;
        }
        auto it = mapRecvBytesPerMsgCmd.find(msg->m_command_name);
        if (it == mapRecvBytesPerMsgCmd.end()) it = mapRecvBytesPerMsgCmd.find(MESSAGE_TYPE_OTHER);
        assert(it != mapRecvBytesPerMsgCmd.end());
        it->second += msg->m_wire_size;
        m_received_messages.push_back(std::move(*msg));
        complete = true;
    }
    return true;
}

// Moves what the socket thread collected into the queue the message thread pops from. The sizes
// are added up before the queue's lock is taken, which keeps the hold short, and splice relinks
// the list nodes without copying a message and leaves m_received_messages empty. Above flood_size
// the peer is paused, and BuildPollSets stops asking for its input.
void CNode::HandOverReceived(size_t flood_size) {
    size_t bytes = 0;
    for (const ReceivedNetMessage& msg : m_received_messages) bytes += msg.m_wire_size;
    LOCK(m_process_queue_mutex);
    m_process_queue.splice(m_process_queue.end(), m_received_messages);
    m_process_queue_bytes += bytes;
    m_pause_recv = m_process_queue_bytes > flood_size;
}

// `resumed` reports the one pop that brings the queue back to the limit or below. With a limit of
// 1000 and messages of 700, 600 and 300 waiting (1600, paused), the first pop leaves 900 and
// reports true; the next leaves 300 and reports false, as the peer was no longer paused.
std::optional<ReceivedNetMessage> CNode::PopProcessMessage(size_t flood_size, bool* resumed) {
    if (resumed) *resumed = false;
    LOCK(m_process_queue_mutex);
    if (m_process_queue.empty()) return std::nullopt;
    ReceivedNetMessage msg = std::move(m_process_queue.front());
    m_process_queue.pop_front();
    m_process_queue_bytes -= msg.m_wire_size;
    const bool was_paused = m_pause_recv;
    m_pause_recv = m_process_queue_bytes > flood_size;
    if (resumed) *resumed = was_paused && !m_pause_recv;
    return msg;
}

// Several paths may call this for one peer; the test under m_socket_mutex leaves the closing to
// the first. The object lives on until ReapDisconnectedNodes has taken it off the list and the
// references to it are gone.
void CNode::CloseSocketAndDisconnect() {
    m_disconnect = true;
    LOCK(m_socket_mutex);
    if (m_socket != INVALID_SOCKET_HANDLE) {
        LogPrint(LogCategory::NET, "disconnecting peer=%d\n", m_id);
        CloseSocket(m_socket);
    }
}

bool CNode::HasOpenSocket() {
    LOCK(m_socket_mutex);
    return m_socket != INVALID_SOCKET_HANDLE;
}

std::string CNode::AddressNameCopy() const {
    LOCK(m_addr_name_mutex);
    return m_addr_name;
}

void CNode::SetAddressNameIfEmpty(const std::string& name) {
    LOCK(m_addr_name_mutex);
    if (m_addr_name.empty()) m_addr_name = name;
}

CService CNode::LocalAddressCopy() const {
    LOCK(m_addr_local_mutex);
    return m_addr_local;
}

// The first valid address a peer reports for us stays. A later one is refused with a log line, so
// the peer cannot change what AdvertiseLocal may pass on.
void CNode::SetLocalAddressFromPeer(const CService& addr) {
    LOCK(m_addr_local_mutex);
    if (m_addr_local.IsValidAddress()) {
        LogPrintf("ERROR: %s\n",
                  StringFormat("Addr local already set for node: %i. Refusing to change from %s "
                               "to %s",
                               m_id, m_addr_local.ToTextWithPort(), addr.ToTextWithPort()));
        return;
    }
    m_addr_local = addr;
}

// The fields change under one lock, which CopyStats takes as well, so a listing never mixes two
// states of them. Both methods take this mutex first and the address or filter mutex inside it;
// the opposite order elsewhere could deadlock.
void CNode::StoreVersionFields(const PeerVersionFields& fields) {
    LOCK(m_version_fields_mutex);
    m_common_version = fields.common_version;
    m_version = fields.version;
    m_peer_services = fields.services;
    SetLocalAddressFromPeer(fields.local_address);
    m_clean_user_agent = fields.clean_user_agent;
    m_starting_height = fields.starting_height;
    if (m_tx_relay_state) {
        LOCK(m_tx_relay_state->m_filter_mutex);
        m_tx_relay_state->m_relay_txs = fields.relay_txs;
    }
}

// A peer that comes in through our onion service shows the address of the local onion proxy, so
// the flag tells its network and the address does not.
NetworkId CNode::ConnectedThroughNetwork() const {
    if (IsInbound() && m_via_onion_service) return NETWORK_ONION;
    return m_peer_addr.NetworkClass();
}

// Queues an address for this peer unless the peer knows it already or cannot read it in the format
// it accepts. Once MAX_ADDR_TO_SEND entries wait, a new one overwrites a randomly chosen one: the
// queue stays bounded and late addresses still get their chance. m_addr_known is only consulted
// here, not added to.
void CNode::PushAddress(const PeerAddressRecord& addr, FastRng& rng) {
    if (!m_addr_known) return;
    const bool readable = m_prefers_addrv2 || addr.FitsAddrV1();
    if (!addr.IsValidAddress() || !readable || m_addr_known->Contains(addr.KeyBytes())) return;
    if (m_addrs_to_send.size() >= MAX_ADDR_TO_SEND) {
        m_addrs_to_send[rng.NextBelow(m_addrs_to_send.size())] = addr;
    } else {
        m_addrs_to_send.push_back(addr);
    }
}

// Each group of fields is copied under the mutex that guards it, one group after the other, so the
// groups may show slightly different moments. No group's mutex is held while the next group is
// read.
void CNode::CopyStats(PeerStats& stats, const std::vector<bool>& asmap) {
    stats.m_id = m_id;
    // The version message's fields as one set (see StoreVersionFields).
    {
        LOCK(m_version_fields_mutex);
        stats.m_services = m_peer_services;
        if (m_tx_relay_state) {
            LOCK(m_tx_relay_state->m_filter_mutex);
            stats.m_relay_txs = m_tx_relay_state->m_relay_txs;
        } else {
            stats.m_relay_txs = false;
        }
        stats.m_version = m_version;
        stats.m_clean_user_agent = m_clean_user_agent;
        stats.m_starting_height = m_starting_height;
        const CService local = LocalAddressCopy();
        stats.m_addr_local = local.IsValidAddress() ? local.ToTextWithPort() : "";
    }
    stats.m_last_send = m_last_send_time;
    stats.m_last_recv = m_last_recv_time;
    stats.m_last_tx_time = m_last_tx_time;
    stats.m_last_block_time = m_last_block_time;
    stats.m_connected_time = m_connected_time;
    stats.m_time_offset = m_time_offset;
    stats.m_addr_name = AddressNameCopy();
    stats.m_inbound = IsInbound();
    stats.m_manual = m_connection_type == ConnectionType::MANUAL;
    {
        LOCK(m_send_mutex);
        stats.m_bytes_sent = m_bytes_sent;
        stats.m_sent_bytes_per_msg = mapSentBytesPerMsgCmd;
    }
    {
        LOCK(m_recv_mutex);
        stats.m_bytes_received = m_bytes_received;
        stats.m_recv_bytes_per_msg = mapRecvBytesPerMsgCmd;
    }
    stats.m_permissions = m_permissions;
    stats.m_legacy_whitelisted = m_whitelisted_legacy;
    stats.m_ping_time_us = m_last_ping_us;
    // Read once into a local, so the test against zero and the subtraction use the same stamp even
    // if another thread resets it meanwhile. The wait is 0 unless a ping is under way.
    const int64_t sent = m_ping_sent_time;
    stats.m_ping_wait_us = (m_ping_nonce_sent != 0 && sent != 0) ? MockableTimeMicros() - sent : 0;
    stats.m_min_ping_us = m_min_ping_us;
    if (m_tx_relay_state) {
        LOCK(m_tx_relay_state->m_fee_filter_mutex);
        stats.m_min_fee_filter = m_tx_relay_state->m_min_fee_filter;
    } else {
        stats.m_min_fee_filter = 0;
    }
    stats.m_addr = m_peer_addr;
    stats.m_addr_bind = m_bind_addr;
    stats.m_network = NetworkName(ConnectedThroughNetwork());
    stats.m_mapped_as = m_peer_addr.MappedAS(asmap);
    stats.m_connection_type = ConnectionTypeName(m_connection_type);
}

// ---------------------------------------------------------------------------
// Local addresses

std::atomic<bool> g_listen{true};
std::atomic<bool> g_discover{true};

namespace {

RecursiveMutex g_local_addresses_mutex;
std::map<CNetAddress, LocalAddressEntry> g_local_addresses GUARDED_BY(g_local_addresses_mutex);
// Holds the negative, so that the zero-initialised table means each network starts out reachable.
std::array<bool, NET_MAX> g_network_unreachable GUARDED_BY(g_local_addresses_mutex){};

}  // namespace

uint16_t ListenPort() {
    return static_cast<uint16_t>(
        gArgs.GetIntegerArg("-port", ActiveChainParams().GetDefaultPort()));
}

// Adds an address to those we may advertise, or raises its score. With discovery off, a score
// below SCORE_MANUAL is turned down. A repeated report at the same score or higher stores score +
// 1: an address held at 1 and reported again at 1 goes to 2, while a report at 0 changes nothing.
// The result is true in both of these cases.
bool AddLocal(const CService& addr, int score) {
    if (!addr.IsRoutableAddress()) return false;
    if (!g_discover && score < SCORE_MANUAL) return false;
    if (!IsAddressReachable(addr)) return false;
    LogPrintf("AddLocal(%s,%i)\n", addr.ToTextWithPort(), score);
    LOCK(g_local_addresses_mutex);
    const auto [it, inserted] =
        g_local_addresses.try_emplace(addr, LocalAddressEntry{score, addr.Port()});
    if (!inserted && score >= it->second.score) {
        it->second.score = score + 1;
        it->second.port = addr.Port();
    }
    return true;
}

bool AddLocal(const CNetAddress& addr, int score) {
    return AddLocal(CService::FromAddressAndPort(addr, ListenPort()), score);
}

void RemoveLocal(const CService& addr) {
    LogPrintf("RemoveLocal(%s)\n", addr.ToTextWithPort());
    LOCK(g_local_addresses_mutex);
    g_local_addresses.erase(addr);
}

bool IsKnownLocalAddress(const CService& addr) {
    LOCK(g_local_addresses_mutex);
    return g_local_addresses.count(addr) > 0;
}

// Raises the score of an address we hold, which helps it win ties in BestLocalAddressFor. An
// unknown address is not added; the answer is false.
bool MarkLocalAddressSeen(const CNetAddress& addr) {
    LOCK(g_local_addresses_mutex);
    const auto it = g_local_addresses.find(addr);
    if (it == g_local_addresses.end()) return false;
    ++it->second.score;
    return true;
}

// The unroutable and internal classes cannot be switched: a request for them is ignored, and they
// keep the state they started with.
void SetNetworkReachable(NetworkId net, bool reachable) {
    if (net == NETWORK_UNROUTABLE || net == NETWORK_INTERNAL) return;
    LOCK(g_local_addresses_mutex);
    g_network_unreachable[net] = !reachable;
}

bool IsNetworkReachable(NetworkId net) {
    LOCK(g_local_addresses_mutex);
    return !g_network_unreachable[net];
}

bool IsAddressReachable(const CNetAddress& addr) {
    return IsNetworkReachable(addr.EffectiveNetwork());
}

// Reachability from the given peer decides and the score breaks ties: an entry with reachability 3
// and score 1 beats one with 2 and 9. Both bests start at -1, so an entry with 0 and 0 still wins
// over none. `out` stays untouched when there is no entry, and its port comes from the entry's own
// field.
bool BestLocalAddressFor(CService& out, const CNetAddress* peer) {
    if (!g_listen) return false;
    int best_score = -1;
    int best_reachability = -1;
    LOCK(g_local_addresses_mutex);
    for (const auto& [addr, entry] : g_local_addresses) {
        const int reachability = addr.ReachabilityFrom(peer);
        if (reachability > best_reachability ||
            (reachability == best_reachability && entry.score > best_score)) {
            out = CService::FromAddressAndPort(addr, static_cast<uint16_t>(entry.port));
            best_reachability = reachability;
            best_score = entry.score;
        }
    }
    return best_score >= 0;
}

// Without a local candidate the record keeps an empty address with our listening port.
// AdvertiseLocal sees that this is not routable and puts the address the peer reported in its
// place, if that one is usable.
PeerAddressRecord LocalAddressForPeer(const CNetAddress* peer, uint64_t services) {
    PeerAddressRecord record(CService::FromAddressAndPort(CNetAddress(), ListenPort()), services);
    CService best;
    if (BestLocalAddressFor(best, peer)) record = PeerAddressRecord(best, services);
    record.nLastSeen = static_cast<uint32_t>(AdjustedNetworkTime());
    return record;
}

// What a peer says about our address counts only with discovery on and with both ends routable: a
// peer on a private network sees us under an address of no use to others.
bool IsPeerReportedAddressUsable(const CNode& node) {
    const CService local = node.LocalAddressCopy();
    return g_discover && node.m_peer_addr.IsRoutableAddress() && local.IsRoutableAddress() &&
           IsAddressReachable(local);
}

// Chooses the address to tell this peer, our best local one or at times the one the peer sees us
// under, and leaves it with PushAddress. The peer's queue takes it; nothing is sent from here.
void AdvertiseLocal(CNode& node) {
    // A block-relay-only peer is never told of addresses.
    if (!g_listen || !node.m_handshake_done || !node.m_addr_known) return;
    PeerAddressRecord addr = LocalAddressForPeer(&node.m_peer_addr, node.m_our_services);
    const bool addrman_test = gArgs.GetFlagArg("-addrmantest", false);
    if (addrman_test) {
        in_addr loopback{htonl(INADDR_LOOPBACK)};
        addr = PeerAddressRecord(CService::FromInAddr(loopback, ListenPort()), node.m_our_services);
    }
    FastRng rng;
    if (IsPeerReportedAddressUsable(node)) {
        bool replace = !addr.IsRoutableAddress();
        if (!replace) {
            int score = 0;
            {
                LOCK(g_local_addresses_mutex);
                const auto it = g_local_addresses.find(addr);
                if (it != g_local_addresses.end()) score = it->second.score;
            }
            // How often the peer's view replaces a routable address of ours: a single random bit
            // is zero one time in two, and three bits are all zero one time in eight. An address
            // that has scored above SCORE_MANUAL is thus replaced far less often.
            replace = rng.NextBits(score > SCORE_MANUAL ? 3 : 1) == 0;
        }
        if (replace) addr.AssignAddress(node.LocalAddressCopy());
    }
    if (addr.IsRoutableAddress() || addrman_test) {
        LogPrint(LogCategory::NET, "AdvertiseLocal: advertising address %s\n",
                 addr.ToTextWithPort());
        node.PushAddress(addr, rng);
    }
}

// Looks up this machine's own host name and offers each address found to AddLocal at interface
// score; AddLocal turns down those that are not routable or not reachable. A failed look-up leaves
// the map as it was.
void Discover() {
    if (!g_discover) return;
    std::string host;
    if (!LocalHostName(host)) return;
    std::vector<CNetAddress> addrs;
    if (!ResolveHostAddresses(host, addrs, 0, true)) return;
    for (const CNetAddress& addr : addrs) {
        if (AddLocal(addr, SCORE_INTERFACE)) {
            LogPrintf("%s: %s - %s\n", "Discover", host, addr.ToText());
        }
    }
}

std::map<CNetAddress, LocalAddressEntry> LocalAddressesCopy() {
    LOCK(g_local_addresses_mutex);
    return g_local_addresses;
}

// ---------------------------------------------------------------------------
// Helpers of the connection manager

int64_t NextPoissonSendTime(int64_t now_micros, int64_t mean_seconds) {
    // The gap follows an exponential distribution with the given mean, as the gaps of a Poisson
    // process do. The constant is -1/2^48, so r becomes a uniform fraction u below 1, and the gap
    // is -ln(1 - u) times the mean. With r = 2^47, u is 0.5, and a mean of 120 seconds gives about
    // 83 seconds. As r stays below 2^48, the logarithm stays finite.
    const uint64_t r = RandomBelow(uint64_t{1} << 48);
    return now_micros +
           static_cast<int64_t>(std::log1p(static_cast<double>(r) * -3.5527136788e-15) *
                                    static_cast<double>(mean_seconds) * -1000000.0 +
                                0.5);
}

// An invalid handle or a failed query gives the empty record. Callers use the result without a
// test, so this must not become an error.
PeerAddressRecord LocalBindAddress(SocketHandle socket) {
    PeerAddressRecord record;
    if (socket == INVALID_SOCKET_HANDLE) return record;
    sockaddr_storage storage{};
    socklen_t len = 0;
    if (LocalSocketAddress(socket, storage, len)) {
        record.SetFromSockAddr(reinterpret_cast<const sockaddr*>(&storage));
    } else {
        LogPrint(LogCategory::NET, "Warning: getsockname failed\n");
    }
    return record;
}

namespace {

// After sorting by one of these, the last candidates are the favoured ones.
bool CompareKeyedNetGroup(const EvictionCandidate& a, const EvictionCandidate& b) {
    // The key depends on this node's seeds (see KeyedNetGroup), so a peer cannot work out which
    // groups sort last and are spared.
    return a.keyed_net_group < b.keyed_net_group;
}

// Slow peers come first, so the ones at the end have the lowest ping.
bool CompareMinPingDescending(const EvictionCandidate& a, const EvictionCandidate& b) {
    return a.min_ping_us > b.min_ping_us;
}

// Peers that have sent no transaction tie on the first test. Among those, relaying transactions,
// having no bloom filter and being connected longer are favoured, in that order.
bool CompareLastTxTime(const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.last_tx_time != b.last_tx_time) return a.last_tx_time < b.last_tx_time;
    if (a.relays_txs != b.relays_txs) return b.relays_txs;
    if (a.has_bloom_filter != b.has_bloom_filter) return a.has_bloom_filter;
    return a.connected_time > b.connected_time;
}

// Peers that relay no transactions sort last whatever their block times, and among them a more
// recent block wins. With few such peers the last places also go to relaying ones, which is why
// the caller filters the window as well.
bool CompareBlockRelayOnlyTime(const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.relays_txs != b.relays_txs) return a.relays_txs;
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return a.connected_time > b.connected_time;
}

bool CompareLastBlockTime(const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.last_block_time != b.last_block_time) return a.last_block_time < b.last_block_time;
    if (a.has_desirable_services != b.has_desirable_services) return b.has_desirable_services;
    return a.connected_time > b.connected_time;
}

// Local peers sort last, and among them the one connected longest comes at the very end.
bool CompareLocalThenConnectTime(const EvictionCandidate& a, const EvictionCandidate& b) {
    if (a.is_local != b.is_local) return b.is_local;
    return a.connected_time > b.connected_time;
}

bool CompareConnectTimeDescending(const EvictionCandidate& a, const EvictionCandidate& b) {
    return a.connected_time > b.connected_time;
}

using CandidateOrder = bool (*)(const EvictionCandidate&, const EvictionCandidate&);

// Taking a candidate off the list protects it from eviction. A k beyond the list's size empties
// the list.
void EraseLastSorted(std::vector<EvictionCandidate>& candidates, CandidateOrder order, size_t k) {
    std::sort(candidates.begin(), candidates.end(), order);
    candidates.erase(candidates.end() - std::min(k, candidates.size()), candidates.end());
}

// Sorts, then erases those of the last `window` candidates that match.
template <typename Pred>
size_t EraseMatchingInLastSorted(std::vector<EvictionCandidate>& candidates, CandidateOrder order,
                                 size_t window, Pred match) {
    // The window bounds what may be struck out, not how many match. With 10 candidates and a
    // window of 8, the first 2 are not tested; if 3 of the last 8 match, these go, 7 stay, and 3
    // is returned.
    std::sort(candidates.begin(), candidates.end(), order);
    const auto first = candidates.end() - std::min(window, candidates.size());
    const auto kept = std::remove_if(first, candidates.end(), match);
    const size_t erased = static_cast<size_t>(candidates.end() - kept);
    candidates.erase(kept, candidates.end());
    return erased;
}

}  // namespace

// Works by elimination: each step strikes out the peers that do best in one respect, so one party
// holding many inbound connections would have to lead in several respects to keep them. The fixed
// steps remove 4, 8, 4 and 4, so 20 candidates or fewer leave none (20, 16, 8, 4, 0), and the
// caller then refuses the new connection.
std::optional<NodeId> SelectInboundEvictionVictim(std::vector<EvictionCandidate> candidates) {
    EraseLastSorted(candidates, CompareKeyedNetGroup, 4);
    EraseLastSorted(candidates, CompareMinPingDescending, 8);
    EraseLastSorted(candidates, CompareLastTxTime, 4);
    EraseMatchingInLastSorted(
        candidates, CompareBlockRelayOnlyTime, 8,
        [](const EvictionCandidate& c) { return !c.relays_txs && c.has_desirable_services; });
    EraseLastSorted(candidates, CompareLastBlockTime, 4);

    // Half of what is left is protected by age, and up to half of that share goes to local peers
    // first. With 40 left, by_age is 20 and the window 10. If 4 of these 10 are local, they go and
    // by_age drops to 16; the 16 oldest of the rest follow, which leaves 20. The window is never
    // larger than by_age, so the unsigned subtraction cannot wrap.
    const size_t n = candidates.size();
    size_t by_age = n / 2;
    by_age -= EraseMatchingInLastSorted(candidates, CompareLocalThenConnectTime, n / 4,
                                        [](const EvictionCandidate& c) { return c.is_local; });
    // Needed even when by_age is 0: the sort puts the youngest candidate first, and the grouping
    // below relies on that order, which remove_if preserves.
    EraseLastSorted(candidates, CompareConnectTimeDescending, by_age);

    if (candidates.empty()) return std::nullopt;

    // If a remaining candidate is marked evict_first, the unmarked ones drop out, so a marked one
    // is chosen. The mark does not undo the protection of the steps above, since peers struck out
    // there are no longer in the list.
    if (std::any_of(candidates.begin(), candidates.end(),
                    [](const EvictionCandidate& c) { return c.evict_first; })) {
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [](const EvictionCandidate& c) { return !c.evict_first; }),
                         candidates.end());
    }

    // Youngest first: the first member of each group is its youngest.
    std::map<uint64_t, std::vector<const EvictionCandidate*>> groups;
    const std::vector<const EvictionCandidate*>* best = nullptr;
    for (const EvictionCandidate& c : candidates) {
        // A std::map keeps its elements in place, so `best` stays valid while further groups are
        // added. The groups hold pointers into `candidates`, which must not change from here on.
        auto& group = groups[c.keyed_net_group];
        group.push_back(&c);
        // The largest group wins, and on a tie the group whose youngest member is younger. With
        // groups of 3 and 3 whose newest members connected at 500 and 700, the second is chosen
        // and its member from 700 goes.
        if (best == nullptr || group.size() > best->size() ||
            (group.size() == best->size() &&
             group.front()->connected_time > best->front()->connected_time)) {
            best = &group;
        }
    }
    return best->front()->id;
}

// ---------------------------------------------------------------------------
// The connection manager: life cycle

CConnman::CConnman(uint64_t seed0, uint64_t seed1, bool network_active, bool deterministic_addrman)
    : m_addrman(deterministic_addrman, [] { return AdjustedNetworkTime(); }),
      m_seed0(seed0),
      m_seed1(seed1) {
    SetTryExtraOutboundPeer(false);
    // Default options give the limits and pointers defined values before Start, so that calls that
    // come early find a consistent object.
    ApplyOptions(Options{});
    SetNetworkActive(network_active);
    m_socket_wake = OpenWakeEvent();
    if (m_socket_wake == INVALID_SOCKET_HANDLE) {
        LogPrintf(
            "Warning: cannot open the socket thread's wake event (%s); new peers wait for "
            "its poll's timeout\n",
            SocketErrorText(LastSocketError()));
    }
}

// The full shutdown, also for an owner that has done it already: a second run finds no joinable
// thread, no semaphore to post to and no address table marked for saving. The wake event is closed
// last, when no thread is left to signal it or to poll it.
CConnman::~CConnman() {
    InterruptThreads();
    JoinThreads();
    CloseAllConnections();
    if (m_socket_wake != INVALID_SOCKET_HANDLE) CloseSocketHandle(m_socket_wake);
}

// Called by the constructor and by Start before the threads exist, which is why most fields are
// set without a lock.
void CConnman::ApplyOptions(const Options& options) {
    m_local_services = options.local_services;
    m_max_connections = options.max_connections;
    m_full_relay_slots = std::min(options.full_relay_slots, options.max_connections);
    m_block_relay_slots = options.block_relay_slots;
    m_auto_outbound = options.auto_outbound;
    m_max_addnode = options.max_addnode;
    m_max_feeler = options.max_feeler;
    // Feelers have slots of their own in the sum: 8 full-relay, 2 block-relay and 1 feeler slot
    // make 11. The sum sizes the outbound semaphore, and AcceptInbound subtracts it from the
    // connection limit.
    m_max_outbound = m_full_relay_slots + m_block_relay_slots + m_max_feeler;
    m_best_height = options.best_height;
    m_client_interface = options.client_interface;
    m_ban_manager = options.ban_manager;
    m_msgproc = options.msgproc;
    m_send_buffer_max = options.send_buffer_max;
    m_receive_flood_size = options.receive_flood_size;
    m_handshake_timeout = options.handshake_timeout;
    {
        LOCK(m_send_total_mutex);
        m_upload_timeframe = options.upload_timeframe;
        m_upload_target = options.upload_target;
    }
    m_whitelisted_ranges = options.whitelisted_ranges;
    {
        LOCK(m_added_nodes_mutex);
        m_added_nodes = options.added_nodes;
    }
    m_onion_bind_addrs = options.onion_binds;
}

// Sets things up in the order the threads need them: listening sockets, address manager, anchors,
// semaphores and cleared interrupt flags, and then the threads. Moving a thread further up would
// let it meet a null semaphore or an interrupt flag left from an earlier shutdown.
bool CConnman::Start(CScheduler& scheduler, const Options& options) {
    ApplyOptions(options);
    {
        LOCK(m_recv_total_mutex);
        m_total_bytes_recv = 0;
    }
    {
        LOCK(m_send_total_mutex);
        m_total_bytes_sent = 0;
        m_cycle_bytes_sent = 0;
        m_cycle_start_time = 0;
    }

    if (g_listen &&
        !BindConfiguredAddresses(options.binds, options.whitebinds, options.onion_binds)) {
        if (m_client_interface) {
            m_client_interface->EmitMessageBox(
                _("Failed to listen on any port. Use -listen=0 if you want this."), "",
                MessageStyle::StyleError);
        }
        return false;
    }

    for (const std::string& seed : options.seed_nodes) QueueAddressFetch(seed);

    if (m_client_interface) {
        m_client_interface->EmitInitMessage(_("Loading P2P addresses...").m_translated);
    }
    const fs::path directory = GetDataDirectory();
    const int64_t start = SystemTimeMillis();
    if (PeersFile(directory).Read(m_addrman)) {
        LogPrintf("Loaded %i addresses from peers.dat  %dms\n", m_addrman.EntryCount(),
                  SystemTimeMillis() - start);
    } else {
        // A missing or unreadable file is not fatal: the tables are emptied, so nothing of a
        // half-read file stays, and a new file is written at once.
        m_addrman.ResetTables();
        LogPrintf("Invalid or missing peers.dat; recreating\n");
        SavePeersFile();
    }

    if (m_auto_outbound) {
        try {
            m_anchor_addrs = ReadAnchorsFile(directory / "anchors.dat");
        } catch (const fs::filesystem_error& e) {
            // Anchors are a hint: without them the node connects as usual.
            LogPrintf("Cannot use anchors.dat: %s\n", e.what());
            m_anchor_addrs.clear();
        }
        if (m_anchor_addrs.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) {
            m_anchor_addrs.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
        }
        LogPrintf("%i block-relay-only anchors will be tried for connections.\n",
                  m_anchor_addrs.size());
    }

    g_node_ui_signals.EmitInitMessage(_("Starting network threads...").m_translated);
    // From here on CloseAllConnections writes peers.dat. After a start that failed before this
    // line it must not, because the table is not loaded yet and would overwrite the file with an
    // empty one.
    m_addresses_initialized = true;

    if (!m_outbound_semaphore) {
        m_outbound_semaphore =
            std::make_unique<ConnectionSemaphore>(std::min(m_max_outbound, m_max_connections));
    }
    if (!m_addnode_semaphore)
        m_addnode_semaphore = std::make_unique<ConnectionSemaphore>(m_max_addnode);

    assert(m_msgproc);
    // The interrupt states are cleared before the first thread starts. Left set from an earlier
    // InterruptThreads, they would end the new threads on their first test.
    SetProxyReceiveInterrupt(false);
    m_interrupt_net.Reset();
    {
        LOCK(m_msgproc_mutex);
        SetMessageHandlerInterrupt(false);
        m_msgproc_wake = false;
    }

    m_socket_thread = std::thread(&RunNamedThread, "net", [this] { SocketHandlerLoop(); });
    if (gArgs.GetFlagArg("-dnsseed", DEFAULT_DNSSEED)) {
        m_dnsseed_thread = std::thread(&RunNamedThread, "dnsseed", [this] { DnsSeedLoop(); });
    } else {
        LogPrintf("DNS seeding disabled\n");
    }
    m_addcon_thread = std::thread(&RunNamedThread, "addcon", [this] { AddedNodesLoop(); });

    if (m_auto_outbound && !options.specified_outgoing.empty()) {
        if (m_client_interface) {
            m_client_interface->EmitMessageBox(
                _("Cannot provide specific connections and have addrman find outgoing "
                  "connections at the same."),
                "", MessageStyle::StyleError);
        }
        return false;
    }

    if (m_auto_outbound || !options.specified_outgoing.empty()) {
        m_opencon_thread = std::thread(
            &RunNamedThread, "opencon",
            [this, connect = options.specified_outgoing] { OpenConnectionsLoop(connect); });
    }
    m_msghand_thread = std::thread(&RunNamedThread, "msghand", [this] { MessageHandlerLoop(); });
    scheduler.scheduleEvery([this] { SavePeersFile(); }, 15 * 60 * 1000);
    return true;
}

// Only signals; JoinThreads does the waiting. The threads sleep in different ways, so each way
// needs its own wake-up: the condition variable for the message handler, the interrupt for timed
// sleeps, the wake event for the poll, the flag for proxy reads, and posted slots for threads
// blocked on a semaphore.
void CConnman::InterruptThreads() {
    {
        // Set under the mutex the handler waits with. Without it the flag could change between the
        // handler's test and its wait, and the notification would be lost.
        LOCK(m_msgproc_mutex);
        SetMessageHandlerInterrupt(true);
    }
    m_msgproc_cond.notify_all();
    m_interrupt_net.Raise();
    WakeSocketThread();
    SetProxyReceiveInterrupt(true);
    // Wake the threads waiting for a slot so that they see the interrupt.
    if (m_outbound_semaphore) {
        // A surplus of posts does no harm at this point, since CloseAllConnections drops both
        // semaphores and Start makes new ones.
        for (int i = 0; i < m_max_outbound; ++i) m_outbound_semaphore->Post();
    }
    if (m_addnode_semaphore) {
        for (int i = 0; i < m_max_addnode; ++i) m_addnode_semaphore->Post();
    }
}

// The joinable test covers threads that Start did not create, such as the seed thread when DNS
// seeding is off, and a second call.
void CConnman::JoinThreads() {
    for (std::thread* t : {&m_msghand_thread, &m_opencon_thread, &m_addcon_thread,
                           &m_dnsseed_thread, &m_socket_thread}) {
        if (t->joinable()) t->join();
    }
}

// Needs the threads to be joined: peers are destroyed here without a look at their reference
// counts, and m_disconnected_nodes, which the socket thread uses without a lock, is emptied.
void CConnman::CloseAllConnections() {
    if (m_addresses_initialized) {
        SavePeersFile();
        m_addresses_initialized = false;
        if (m_auto_outbound) {
            // Read from the live list, so this has to come before the peers are closed and the
            // list is emptied below.
            std::vector<PeerAddressRecord> anchors = BlockRelayOnlyPeerAddresses();
            if (anchors.size() > MAX_BLOCK_RELAY_ONLY_ANCHORS) {
                anchors.resize(MAX_BLOCK_RELAY_ONLY_ANCHORS);
            }
            DumpAnchors(GetDataDirectory() / "anchors.dat", anchors);
        }
    }

    std::vector<CNode*> leaving;
    {
        LOCK(m_nodes_mutex);
        for (CNode* node : m_nodes) node->CloseSocketAndDisconnect();
        for (ListenSocketEntry& entry : m_listen_sockets) {
            if (entry.socket != INVALID_SOCKET_HANDLE && !CloseSocket(entry.socket)) {
                LogPrintf("CloseSocket(hListenSocket) failed with error %s\n",
                          SocketErrorText(LastSocketError()));
            }
        }
        leaving.swap(m_nodes);
        // Peers that had left the list but were still referenced at the last round wait in
        // m_disconnected_nodes; they go as well.
        leaving.insert(leaving.end(), m_disconnected_nodes.begin(), m_disconnected_nodes.end());
        m_disconnected_nodes.clear();
        m_listen_sockets.clear();
    }
    // Out of the list lock: the peer manager takes the main lock, which
    // comes before it.
    for (CNode* node : leaving) DestroyPeer(node);
    // Dropped after the peers, because a peer's grant points to the semaphore its slot came from.
    // A null outbound semaphore also tells OpenRequestedConnection and ProcessAddressFetch that
    // there are no slots to take.
    m_outbound_semaphore.reset();
    m_addnode_semaphore.reset();
}

// The flag outlasts the notification. If the handler is in the middle of a pass and not waiting,
// it finds the flag set afterwards and skips the wait.
void CConnman::WakeMessageThread() {
    {
        LOCK(m_msgproc_mutex);
        m_msgproc_wake = true;
    }
    m_msgproc_cond.notify_one();
}

std::optional<ReceivedNetMessage> CConnman::PopReceivedMessage(CNode& node) {
    bool resumed = false;
    std::optional<ReceivedNetMessage> msg = node.PopProcessMessage(m_receive_flood_size, &resumed);
    // The socket thread's current wait leaves out a paused peer's input.
    if (resumed) WakeSocketThread();
    return msg;
}

void CConnman::WakeSocketThread() {
    if (m_socket_wake == INVALID_SOCKET_HANDLE) return;
    if (!SignalWakeEvent(m_socket_wake)) {
        LogPrint(LogCategory::NET, "cannot wake the socket thread: %s\n",
                 SocketErrorText(LastSocketError()));
    }
}

void CConnman::SetAddressServices(const CService& addr, uint64_t services) {
    m_addrman.SetEntryServices(addr, services);
}

void CConnman::PromoteAddress(const CService& addr) {
    m_addrman.MarkGood(addr, true, AdjustedNetworkTime());
}

bool CConnman::AddKnownAddresses(const std::vector<PeerAddressRecord>& addrs,
                                 const CNetAddress& source, int64_t time_penalty) {
    // The address manager counts the new ones and logs them under "addrman".
    return m_addrman.AddAddresses(addrs, source, time_penalty);
}

void CConnman::QueueAddressFetch(const std::string& dest) {
    LOCK(m_addr_fetches_mutex);
    m_addr_fetches.push_back(dest);
}

// ---------------------------------------------------------------------------
// Queries and controls

void CConnman::SetNetworkActive(bool active) {
    LogPrintf("%s: %s\n", "SetNetworkActive", active ? "1" : "0");
    // The interface is told of changes only. Switching off closes nothing here:
    // ReapDisconnectedNodes marks the peers in its next round, while AcceptInbound and
    // OpenOutboundConnection turn new ones away.
    if (m_network_active.load() == active) return;
    m_network_active = active;
    g_node_ui_signals.EmitNetworkActiveChanged(active);
}

// Marks the peer for disconnection at the first rule it breaks; the socket thread does the
// closing. No rule applies until m_handshake_timeout seconds after the connection. The handshake
// test stands last and catches a peer that exchanges bytes in time yet never completes its version
// exchange. A given now_seconds replaces the clock.
void CConnman::CheckPeerTimeouts(CNode& node, std::optional<int64_t> now_seconds) {
    // One clock for every field: the mockable one. The stamps are read
    // before the clock: other threads stamp them as traffic flows, and a
    // clock read first could predate a stamp made after a step back.
    const int64_t last_recv = node.m_last_recv_time;
    const int64_t last_send = node.m_last_send_time;
    const int64_t ping_sent = node.m_ping_sent_time;
    const int64_t now_micros = now_seconds ? *now_seconds * 1000000 : MockableTimeMicros();
    // Both units are needed: the ping stamp is in microseconds, the other stamps are in seconds.
    const int64_t now = now_micros / 1000000;
    if (now - node.m_connected_time <= m_handshake_timeout) return;
    const int64_t recv_limit =
        node.m_common_version > OLD_PEER_VERSION ? INACTIVITY_TIMEOUT : OLD_PEER_RECEIVE_TIMEOUT;
    if (last_recv == 0 || last_send == 0) {
        LogPrint(LogCategory::NET, "socket no message in first %i seconds, %d %d from %d\n",
                 m_handshake_timeout, last_recv != 0 ? 1 : 0, last_send != 0 ? 1 : 0, node.m_id);
    } else if (now - last_send > INACTIVITY_TIMEOUT) {
        LogPrintf("socket sending timeout: %is\n", now - last_send);
    } else if (now - last_recv > recv_limit) {
        LogPrintf("socket receive timeout: %is\n", now - last_recv);
    } else if (node.m_ping_nonce_sent != 0 && ping_sent + PING_TIMEOUT_MICROS < now_micros) {
        LogPrintf("ping timeout: %fs\n", 0.000001 * (now_micros - ping_sent));
    } else if (!node.m_handshake_done) {
        LogPrint(LogCategory::NET, "version handshake timeout from %d\n", node.m_id);
    } else {
        return;
    }
    node.m_disconnect = true;
}

// The Find methods take no lock. Their callers hold m_nodes_mutex from before the call until they
// are done with the pointer, since a peer taken off the list may be deleted.
CNode* CConnman::FindPeerByName(const std::string& name) {
    for (CNode* node : m_nodes) {
        if (node->AddressNameCopy() == name) return node;
    }
    return nullptr;
}

CNode* CConnman::FindPeerByService(const CService& addr) {
    for (CNode* node : m_nodes) {
        if (static_cast<const CService&>(node->m_peer_addr) == addr) return node;
    }
    return nullptr;
}

// The port is left out: a peer on another port of the same address matches too, unlike in
// FindPeerByService.
CNode* CConnman::FindPeerByAddress(const CNetAddress& addr) {
    for (CNode* node : m_nodes) {
        if (static_cast<const CNetAddress&>(node->m_peer_addr) == addr) return node;
    }
    return nullptr;
}

CNode* CConnman::FindPeerInSubnet(const CNetSubnet& subnet) {
    for (CNode* node : m_nodes) {
        if (subnet.Contains(node->m_peer_addr)) return node;
    }
    return nullptr;
}

// Wider than IsConnectedToService: a peer on another port of the address, or one connected under
// this text as its name, counts as well. OpenOutboundConnection uses it to keep automatic choices
// to one connection per address.
bool CConnman::IsConnectedToAddress(const CService& addr) {
    LOCK(m_nodes_mutex);
    return FindPeerByAddress(addr) != nullptr || FindPeerByName(addr.ToTextWithPort()) != nullptr;
}

bool CConnman::IsConnectedToService(const CService& addr) {
    LOCK(m_nodes_mutex);
    return FindPeerByService(addr) != nullptr;
}

bool CConnman::IsConnectedToName(const std::string& name) {
    LOCK(m_nodes_mutex);
    return FindPeerByName(name) != nullptr;
}

// `fn` runs under m_nodes_mutex, so the peer cannot go away meanwhile, and fn must not take a lock
// that comes before this one, such as the main lock. False covers three cases: no such peer, a
// peer not fully connected, and an fn that says no.
bool CConnman::CallForPeerById(NodeId id, const std::function<bool(CNode*)>& fn) {
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->m_id == id) return IsPeerFullyConnected(node) && fn(node);
    }
    return false;
}

size_t CConnman::CountPeers(PeerDirection direction) {
    LOCK(m_nodes_mutex);
    if (direction == DIRECTION_ALL) return m_nodes.size();
    size_t count = 0;
    for (const CNode* node : m_nodes) {
        const int bit = node->IsInbound() ? DIRECTION_INBOUND : DIRECTION_OUTBOUND;
        if (direction & bit) ++count;
    }
    return count;
}

// Counts the peers that fill a relay slot and have finished the handshake; manual peers, feelers
// and address fetches fill none. CountExtraOutboundPeers leaves out those about to disconnect,
// while DnsSeedLoop includes them, as they still show that peers can be reached.
int CConnman::CountRelayingOutboundPeers(bool count_disconnecting) {
    int count = 0;
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (!node->m_handshake_done || (node->m_disconnect && !count_disconnecting)) continue;
        switch (node->m_connection_type) {
            case ConnectionType::OUTBOUND_FULL_RELAY:
            case ConnectionType::BLOCK_RELAY_ONLY:
                ++count;
                break;
            case ConnectionType::INBOUND:
            case ConnectionType::MANUAL:
            case ConnectionType::FEELER:
            case ConnectionType::ADDR_FETCH:
                break;
            default:
                assert(false);
        }
    }
    return count;
}

// With 8 full-relay and 2 block-relay slots, 11 counted peers give 1. With fewer peers than slots
// the difference is negative and the answer is 0.
int CConnman::CountExtraOutboundPeers() {
    return std::max(CountRelayingOutboundPeers(false) - m_full_relay_slots - m_block_relay_slots,
                    0);
}

std::vector<PeerAddressRecord> CConnman::BlockRelayOnlyPeerAddresses() {
    std::vector<PeerAddressRecord> out;
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (node->IsBlockRelayOnly()) out.push_back(node->m_peer_addr);
    }
    return out;
}

// Finds connections to ourselves: a nonce that one of our outbound connections still in its
// handshake carries was made by this node. False therefore means that the other end is us.
bool CConnman::IsNonceUnused(uint64_t nonce) {
    LOCK(m_nodes_mutex);
    for (const CNode* node : m_nodes) {
        if (!node->m_handshake_done && node->IsOutbound() && node->m_local_nonce == nonce) {
            return false;
        }
    }
    return true;
}

// Runs in each round of the socket thread and speaks up only when the number has changed. The
// signal goes out after the list lock is dropped, so its receivers do not run under that lock.
void CConnman::NotifyConnectionCount() {
    size_t count;
    {
        LOCK(m_nodes_mutex);
        count = m_nodes.size();
    }
    if (count == m_prev_node_count) return;
    m_prev_node_count = static_cast<unsigned int>(count);
    if (m_client_interface) m_client_interface->EmitConnectionCountChanged(static_cast<int>(count));
}

// True means marked, not closed: this and the other Disconnect methods set the flag, and the
// socket thread takes the peer off the list in its next round.
bool CConnman::DisconnectPeerByName(const std::string& name) {
    LOCK(m_nodes_mutex);
    CNode* node = FindPeerByName(name);
    if (!node) return false;
    node->m_disconnect = true;
    return true;
}

bool CConnman::DisconnectPeerById(NodeId id) {
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->m_id == id) {
            node->m_disconnect = true;
            return true;
        }
    }
    return false;
}

bool CConnman::DisconnectPeersInSubnet(const CNetSubnet& subnet) {
    bool any = false;
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (subnet.Contains(node->m_peer_addr)) {
            node->m_disconnect = true;
            any = true;
        }
    }
    return any;
}

bool CConnman::DisconnectPeersAtAddress(const CNetAddress& addr) {
    return DisconnectPeersInSubnet(CNetSubnet::SingleAddress(addr));
}

// Duplicates are found by text alone, so a node given once by name and once by number counts as
// two. AddedNodesLoop sees the new entry when it next reads the list.
bool CConnman::AddManualNode(const std::string& node) {
    LOCK(m_added_nodes_mutex);
    if (std::find(m_added_nodes.begin(), m_added_nodes.end(), node) != m_added_nodes.end()) {
        return false;
    }
    m_added_nodes.push_back(node);
    return true;
}

// Only the list changes; a connection made for the entry stays open.
bool CConnman::RemoveManualNode(const std::string& node) {
    LOCK(m_added_nodes_mutex);
    const auto it = std::find(m_added_nodes.begin(), m_added_nodes.end(), node);
    if (it == m_added_nodes.end()) return false;
    m_added_nodes.erase(it);
    return true;
}

// The stored time is replaced once it has passed. Until then callers get the same value, so
// inbound peers that ask close together share one send time, and several connections from one
// observer show no independent timings.
int64_t CConnman::NextInboundSendTime(int64_t now_micros, int64_t mean_seconds) {
    if (m_next_inbound_inv_send.load() < now_micros) {
        m_next_inbound_inv_send = NextPoissonSendTime(now_micros, mean_seconds);
    }
    return m_next_inbound_inv_send.load();
}

// The node's two seeds key the hash and the tag separates its uses, so a value made for one
// purpose does not match one made for another from the same input.
SipHasher24 CConnman::DeterministicHasher(uint64_t tag) const {
    SipHasher24 hasher(m_seed0, m_seed1);
    hasher.AddWord(tag);
    return hasher;
}

// The group goes in, not the address: peers of one network get the same number, by which eviction
// groups them, and nobody can compute it without the seeds.
uint64_t CConnman::KeyedNetGroup(const CNetAddress& addr) const {
    const std::vector<unsigned char> group = addr.GroupKey(m_addrman.Asmap());
    return DeterministicHasher(RANDOMIZER_ID_NETGROUP)
        .AddBytes(group.data(), group.size())
        .Finish();
}

void CConnman::SetTryExtraOutboundPeer(bool wanted) {
    m_extra_outbound_wanted.store(wanted, std::memory_order_seq_cst);
    LogPrint(LogCategory::NET, "net: setting try another outbound peer=%s\n",
             wanted ? "true" : "false");
}

// ---------------------------------------------------------------------------
// Upload target and traffic totals

void CConnman::RecordBytesSent(uint64_t bytes) {
    LOCK(m_send_total_mutex);
    m_total_bytes_sent += bytes;
    const uint64_t now = static_cast<uint64_t>(MockableTimeSeconds());
    // A cycle lasts its whole timeframe, and the send that finds it over opens the next with its
    // own bytes. With a start of 1000 and a timeframe of 600, a send at 1600 still counts in the
    // old cycle and one at 1601 starts a new one. Start sets the start time to 0, so the first
    // send opens a cycle.
    if (m_cycle_start_time + m_upload_timeframe < now) {
        m_cycle_start_time = now;
        m_cycle_bytes_sent = bytes;
    } else {
        m_cycle_bytes_sent += bytes;
    }
}

// 0 stands for two cases: no target is set, or the cycle has run out and no send has opened a new
// one yet. Before the first send the whole timeframe is left.
uint64_t CConnman::OutboundCycleTimeLeft() {
    LOCK(m_send_total_mutex);
    if (m_upload_target == 0) return 0;
    if (m_cycle_start_time == 0) return m_upload_timeframe;
    const uint64_t end = m_cycle_start_time + m_upload_timeframe;
    const uint64_t now = static_cast<uint64_t>(MockableTimeSeconds());
    return end < now ? 0 : end - now;
}

bool CConnman::IsOutboundLimitReached(bool historical_block) {
    LOCK(m_send_total_mutex);
    if (m_upload_target == 0) return false;
    if (historical_block) {
        // For a historical block, room is kept back for blocks still to come: one
        // UPLOAD_RESERVE_PER_BLOCK for each full 600 seconds left in the cycle. With 6000 seconds
        // left and 4 MB per block that is 40 MB, so a target of 100 MB counts as reached at 60 MB
        // sent. The first comparison also keeps the unsigned subtraction from wrapping when the
        // reserve exceeds the target.
        const uint64_t reserve = (OutboundCycleTimeLeft() / 600) * UPLOAD_RESERVE_PER_BLOCK;
        return reserve >= m_upload_target || m_cycle_bytes_sent >= m_upload_target - reserve;
    }
    return m_cycle_bytes_sent >= m_upload_target;
}

void CConnman::SetUploadTimeframe(uint64_t seconds) {
    LOCK(m_send_total_mutex);
    if (m_upload_timeframe != seconds) {
        m_cycle_start_time = static_cast<uint64_t>(MockableTimeSeconds());
    }
    m_upload_timeframe = seconds;
}

void CConnman::SetUploadTarget(uint64_t bytes) {
    LOCK(m_send_total_mutex);
    m_upload_target = bytes;
}

uint64_t CConnman::OutboundTarget() {
    LOCK(m_send_total_mutex);
    return m_upload_target;
}

uint64_t CConnman::OutboundTargetTimeframe() {
    LOCK(m_send_total_mutex);
    return m_upload_timeframe;
}

// 0 stands both for no target and for a target used up; OutboundTarget tells the two apart.
uint64_t CConnman::OutboundBytesLeft() {
    LOCK(m_send_total_mutex);
    if (m_upload_target == 0) return 0;
    return m_upload_target > m_cycle_bytes_sent ? m_upload_target - m_cycle_bytes_sent : 0;
}

void CConnman::RecordBytesReceived(uint64_t bytes) {
    LOCK(m_recv_total_mutex);
    m_total_bytes_recv += bytes;
}

uint64_t CConnman::TotalBytesReceived() {
    LOCK(m_recv_total_mutex);
    return m_total_bytes_recv;
}

uint64_t CConnman::TotalBytesSent() {
    LOCK(m_send_total_mutex);
    return m_total_bytes_sent;
}

void CConnman::CollectPeerStats(std::vector<PeerStats>& out) {
    out.clear();
    LOCK(m_nodes_mutex);
    out.reserve(m_nodes.size());
    for (CNode* node : m_nodes) {
        out.emplace_back();
        node->CopyStats(out.back(), m_addrman.Asmap());
    }
}

// ---------------------------------------------------------------------------
// Address answers and the address file

std::vector<PeerAddressRecord> CConnman::CollectKnownAddresses(size_t max_count,
                                                               size_t max_percent) {
    std::vector<PeerAddressRecord> addrs = m_addrman.CollectAddresses(max_count, max_percent);
    if (m_ban_manager) {
        // The ban list is applied after the draw and nothing is drawn again, so the answer can be
        // shorter than max_count allows.
        addrs.erase(std::remove_if(addrs.begin(), addrs.end(),
                                   [&](const PeerAddressRecord& addr) {
                                       return m_ban_manager->IsAddressDiscouraged(addr) ||
                                              m_ban_manager->IsAddressBanned(addr);
                                   }),
                    addrs.end());
    }
    return addrs;
}

std::vector<PeerAddressRecord> CConnman::CachedAddressesForRequestor(CNode& node, size_t max_count,
                                                                     size_t max_percent) {
    PeerAddressRecord local;
    {
        LOCK(node.m_socket_mutex);
        local = LocalBindAddress(node.m_socket);
    }
    // Peers that reach us on one local address over one network share an
    // answer, so asking again from many connections learns nothing new.
    const std::vector<unsigned char> local_bytes = local.AddressBytes();
    const uint64_t id = DeterministicHasher(RANDOMIZER_ID_ADDR_CACHE)
                            .AddWord(static_cast<uint64_t>(node.m_peer_addr.EffectiveNetwork()))
                            .AddBytes(local_bytes.data(), local_bytes.size())
                            .Finish();
    const int64_t now = MockableTimeMicros();
    CachedAddrAnswer& entry = m_addr_response_caches[id];
    // An answer lives for 21 to 27 hours: 21 hours plus a random part below 6 hours, drawn in
    // milliseconds and scaled to microseconds. While it lives, the max_count and max_percent of
    // later calls have no effect.
    if (entry.m_expiry < now) {
        entry.m_addresses = CollectKnownAddresses(max_count, max_percent);
        entry.m_expiry = now + 21LL * 3600 * 1000000 +
                         1000 * static_cast<int64_t>(RandomBelow(6ULL * 3600 * 1000));
    }
    return entry.m_addresses;
}

void CConnman::SavePeersFile() {
    const int64_t start = SystemTimeMillis();
    PeersFile(GetDataDirectory()).Write(m_addrman);
    LogPrint(LogCategory::NET, "Flushed %d addresses to peers.dat  %dms\n", m_addrman.EntryCount(),
             SystemTimeMillis() - start);
}

// ---------------------------------------------------------------------------
// Sending

void CConnman::SendMessageToPeer(CNode* node, SerializedNetMessage&& msg) {
    // Taken now because the payload is moved into the queue below.
    const size_t payload_size = msg.m_payload_bytes.size();
    LogPrint(LogCategory::NET, "sending %s (%d bytes) peer=%d\n",
             KeepSafeCharacters(msg.m_command_name), payload_size, node->m_id);
    std::vector<unsigned char> header;
    header.reserve(MessageHeader::HEADER_SIZE);
    node->m_frame_serializer->BuildHeader(msg, header);
    const size_t total = payload_size + header.size();

    size_t sent = 0;
    bool left_queued = false;
    {
        LOCK(node->m_send_mutex);
        const bool was_idle = node->m_send_queue.empty();
        node->mapSentBytesPerMsgCmd[msg.m_command_name] += total;
        node->nSendSize += total;
        // The message is queued even above the limit. The flag asks the producers of messages to
        // hold back; it does not refuse this one.
        if (node->nSendSize > m_send_buffer_max) node->m_pause_send = true;
        node->m_send_queue.push_back(std::move(header));
        // An empty chunk must not enter the queue: SendQueuedData asserts that the chunk it is
        // about to send has bytes left. A message without payload is its header alone.
        if (payload_size > 0) node->m_send_queue.push_back(std::move(msg.m_payload_bytes));
        // An idle peer gets the message at once, on this thread.
        if (was_idle) {
            sent = SendQueuedData(*node);
            left_queued = !node->m_send_queue.empty();
        }
    }
    if (sent > 0) RecordBytesSent(sent);
    // The socket thread may be waiting on this socket for input only.
    if (left_queued) WakeSocketThread();
}

// Writes the queue front to back until it is empty, the socket takes no more, or the send fails.
// The caller holds m_send_mutex. nSendOffset counts the bytes of the front chunk that are gone:
// after 400 of 1000 bytes the next call starts at 400. The result is the number of bytes written,
// which the caller adds to the totals once it has released the peer.
size_t CConnman::SendQueuedData(CNode& node) {
    size_t total = 0;
    auto it = node.m_send_queue.begin();
    while (it != node.m_send_queue.end()) {
        const std::vector<unsigned char>& data = *it;
        assert(data.size() > node.nSendOffset);
        ssize_t n;
        int error = 0;
        {
            // Held for one send at a time, so another thread can close the socket between two
            // chunks. That is why the handle is tested again in each round.
            LOCK(node.m_socket_mutex);
            if (node.m_socket == INVALID_SOCKET_HANDLE) break;
            n = SendWhole(node.m_socket, data.data() + node.nSendOffset,
                          data.size() - node.nSendOffset);
            // Fetched before the lock is released and before a further call on this thread can
            // overwrite the code.
            if (n < 0) error = LastSocketError();
        }
        if (n > 0) {
            node.m_last_send_time = MockableTimeSeconds();
            node.m_bytes_sent += static_cast<uint64_t>(n);
            node.nSendOffset += static_cast<size_t>(n);
            total += static_cast<size_t>(n);
            // Part of the chunk was taken, so the socket has no room at the moment. The rest waits
            // until the socket thread finds it writable.
            if (node.nSendOffset != data.size()) break;
            node.nSendOffset = 0;
            // The queue size falls by whole chunks, after their last byte. A chunk sent in part
            // still counts in full towards the send limit.
            node.nSendSize -= data.size();
            node.m_pause_send = node.nSendSize > m_send_buffer_max;
            ++it;
            continue;
        }
        if (n < 0 && !IsTransientTransferError(error)) {
            LogPrintf("socket send error %s\n", SocketErrorText(error));
            node.CloseSocketAndDisconnect();
        }
        break;
    }
    if (it == node.m_send_queue.end()) {
        assert(node.nSendOffset == 0);
        assert(node.nSendSize == 0);
    }
    // The finished chunks go in one step at the end. `data` refers into the queue, so nothing may
    // be erased inside the loop while it is in use. After a partial send `it` points at the
    // unfinished chunk, which stays in front.
    node.m_send_queue.erase(node.m_send_queue.begin(), it);
    return total;
}

// ---------------------------------------------------------------------------
// The socket thread

void CConnman::SocketHandlerLoop() {
    while (!m_interrupt_net.IsSet()) {
        // Reaping comes first, so that the notification sees the shortened list and the poll
        // leaves out the peers marked until then.
        ReapDisconnectedNodes();
        NotifyConnectionCount();
        PollSocketsOnce();
    }
}

// Two stages: a marked peer leaves the list and loses the list's reference, and it is destroyed
// once the other references are gone, possibly in a later round. A peer the message thread is
// working on therefore outlives its place in the list.
void CConnman::ReapDisconnectedNodes() {
    {
        LOCK(m_nodes_mutex);
        if (!m_network_active) {
            for (CNode* node : m_nodes) {
                if (!node->m_disconnect) {
                    LogPrint(LogCategory::NET, "Network not active, dropping peer=%d\n",
                             node->m_id);
                    node->m_disconnect = true;
                }
            }
        }
        // The loop walks a copy because it erases from m_nodes.
        const std::vector<CNode*> nodes = m_nodes;
        for (CNode* node : nodes) {
            if (!node->m_disconnect) continue;
            m_nodes.erase(std::remove(m_nodes.begin(), m_nodes.end(), node), m_nodes.end());
            // The slot is given back when the peer leaves the list. Left until its destruction, it
            // would hold up the next connection for as long as some thread keeps a reference.
            node->m_outbound_grant.Release();
            node->CloseSocketAndDisconnect();
            node->Release();
            m_disconnected_nodes.push_back(node);
        }
    }
    const std::list<CNode*> disconnected = m_disconnected_nodes;
    for (CNode* node : disconnected) {
        assert(node->RefCount() >= 0);
        if (node->RefCount() > 0) continue;
        bool send_free;
        {
            // Outer lock: a probe, nothing is read under it. Nobody may be
            // inside the peer's send path (SendQueuedData, under
            // m_send_mutex) when it goes; that the mutex is free is no
            // contract an annotation states.
            TRY_LOCK(node->m_send_mutex, locked);
            send_free = static_cast<bool>(locked);
        }
        if (!send_free) continue;
        m_disconnected_nodes.remove(node);
        // Called without m_nodes_mutex, because the peer manager takes the main lock, which comes
        // before it.
        DestroyPeer(node);
    }
}

// The caller holds m_nodes_mutex. The references let it walk the returned copy after dropping the
// lock. Each call is paired with ReleasePeers on the same vector; a reference left over keeps
// ReapDisconnectedNodes from destroying the peer.
std::vector<CNode*> CConnman::ReferenceListedPeers() {
    for (CNode* node : m_nodes) node->AddRef();
    return m_nodes;
}

void CConnman::ReleasePeers(const std::vector<CNode*>& nodes) {
    for (CNode* node : nodes) node->Release();
}

// The message processor hears of it first, while the peer is still whole, and its answer decides
// whether the address manager records the connection time. The caller must have taken the peer out
// of both lists.
void CConnman::DestroyPeer(CNode* node) {
    assert(node);
    bool update_connection_time = false;
    if (m_msgproc) m_msgproc->FinalizePeer(*node, update_connection_time);
    if (update_connection_time) m_addrman.RecordConnected(node->m_peer_addr, AdjustedNetworkTime());
    delete node;
}

void SocketEventSet::Clear() {
    // Resets only the positions in use, so the cost goes with the number of sockets in the set and
    // not with the highest descriptor. The entries name those positions and are cleared after
    // them.
    for (const SocketPollEntry& e : m_entries) m_position[e.handle] = -1;
    m_entries.clear();
}

// m_position maps a descriptor to its index in m_entries, with -1 for none, so neither Add nor
// Find has to search. Adding handle 7 to a new set grows the table to 8 places and stores 0 in the
// last; adding 7 again returns the same entry. Use the reference before the next Add, which may
// move the entries.
SocketPollEntry& SocketEventSet::Add(SocketHandle handle) {
    assert(handle >= 0);
    if (static_cast<size_t>(handle) >= m_position.size()) m_position.resize(handle + 1, -1);
    int32_t& pos = m_position[handle];
    if (pos < 0) {
        pos = static_cast<int32_t>(m_entries.size());
        m_entries.emplace_back();
        m_entries.back().handle = handle;
    }
    return m_entries[pos];
}

const SocketPollEntry* SocketEventSet::Find(SocketHandle handle) const {
    if (handle < 0 || static_cast<size_t>(handle) >= m_position.size()) return nullptr;
    const int32_t pos = m_position[handle];
    return pos < 0 ? nullptr : &m_entries[pos];
}

bool CConnman::BuildPollSets(SocketEventSet& events) {
    events.Clear();
    if (m_socket_wake != INVALID_SOCKET_HANDLE) events.Add(m_socket_wake).want_read = true;
    for (const ListenSocketEntry& entry : m_listen_sockets) {
        events.Add(entry.socket).want_read = true;
    }
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        // A copy that may be out of date at once. When a pop ends the pause after this line,
        // PopReceivedMessage wakes the poll, and the next round includes the peer's input.
        const bool pause_recv = node->m_pause_recv;
        bool has_output;
        {
            LOCK(node->m_send_mutex);
            has_output = !node->m_send_queue.empty();
        }
        LOCK(node->m_socket_mutex);
        if (node->m_socket == INVALID_SOCKET_HANDLE) continue;
        // Errors and hang-ups are reported for every socket. Output is
        // drained before more input is taken.
        SocketPollEntry& e = events.Add(node->m_socket);
        // A paused peer without output enters the set with neither wish, yet stays in it, so that
        // an error or hang-up on its socket is still noticed.
        if (has_output) {
            e.want_write = true;
        } else if (!pause_recv) {
            e.want_read = true;
        }
    }
    return !events.Empty();
}

void CConnman::WaitForSocketEvents(SocketEventSet& events) {
    // Nothing to poll: a timed sleep takes the place of the wait, and an interrupt cuts it short.
    if (!BuildPollSets(events)) {
        (void)m_interrupt_net.SleepForMillis(m_socket_wait_ms);
        return;
    }
    // poll, not select: any number of descriptors, of any value.
    const int rc = PollSockets(events.Entries(), m_socket_wait_ms);
    if (m_interrupt_net.IsSet()) {
        events.Clear();
        return;
    }
    if (rc >= 0) return;
    const int error = LastSocketError();
    if (error == EINTR) return;  // nothing ready: the results are all clear
    LogPrintf("socket poll error %s\n", SocketErrorText(error));
    // Treat every socket waited on for input as readable, then pause, so a
    // lasting error cannot spin the thread.
    for (SocketPollEntry& e : events.Entries()) {
        e.readable = e.want_read;
        e.writable = false;
        e.failed = false;
    }
    if (!m_interrupt_net.SleepForMillis(SOCKET_WAIT_MS)) events.Clear();
}

void CConnman::PollSocketsOnce() {
    SocketEventSet& events = m_socket_events;
    WaitForSocketEvents(events);
    if (m_interrupt_net.IsSet()) return;
    // Drained before the peers are read: a wake from here on ends the next
    // wait, which then sees whatever it announced.
    if (const SocketPollEntry* e = events.Find(m_socket_wake); e && e->readable) {
        DrainWakeEvent(m_socket_wake);
    }

    for (const ListenSocketEntry& entry : m_listen_sockets) {
        if (entry.socket == INVALID_SOCKET_HANDLE) continue;
        const SocketPollEntry* e = events.Find(entry.socket);
        if (e && e->readable) AcceptInbound(entry);
    }

    std::vector<CNode*> nodes;
    {
        LOCK(m_nodes_mutex);
        // The references keep the peers alive once the lock is dropped. Holding the list lock
        // through all the receives below would stall the threads that open or look up peers.
        nodes = ReferenceListedPeers();
    }
    std::vector<unsigned char>& buffer = m_receive_buffer;
    buffer.resize(SOCKET_RECEIVE_CHUNK);
    for (CNode* node : nodes) {
        if (m_interrupt_net.IsSet()) return;
        bool readable = false;
        bool writable = false;
        bool failed = false;
        {
            // The handle is read again, because the socket may have been closed since the poll
            // sets were built.
            LOCK(node->m_socket_mutex);
            if (node->m_socket == INVALID_SOCKET_HANDLE) continue;
            if (const SocketPollEntry* e = events.Find(node->m_socket)) {
                readable = e->readable;
                writable = e->writable;
                failed = e->failed;
            }
        }
        // A failed socket is read too: the receive then returns the end of the stream or the
        // error, and the peer takes the ordinary closing path below.
        if (readable || failed) {
            ssize_t n;
            int error = 0;
            {
                LOCK(node->m_socket_mutex);
                if (node->m_socket == INVALID_SOCKET_HANDLE) continue;
                // One chunk per peer and round, so that a fast sender does not keep the others
                // waiting.
                n = RecvSome(node->m_socket, buffer.data(), buffer.size());
                if (n < 0) error = LastSocketError();
            }
            if (n > 0) {
                bool complete = false;
                if (!node->ReceiveBytes(buffer.data(), static_cast<size_t>(n), complete)) {
                    node->CloseSocketAndDisconnect();
                }
                RecordBytesReceived(static_cast<uint64_t>(n));
                // Part of a message stays with the deserializer, and the message thread is woken
                // only when there is something for it to process.
                if (complete) {
                    node->HandOverReceived(m_receive_flood_size);
                    WakeMessageThread();
                }
            } else if (n == 0) {
                if (!node->m_disconnect) {
                    LogPrint(LogCategory::NET, "socket closed for peer=%d\n", node->m_id);
                }
                node->CloseSocketAndDisconnect();
            } else if (!IsTransientTransferError(error)) {
                if (!node->m_disconnect) {
                    LogPrint(LogCategory::NET, "socket recv error for peer=%d: %s\n", node->m_id,
                             SocketErrorText(error));
                }
                node->CloseSocketAndDisconnect();
            }
        }
        if (writable) {
            size_t sent;
            {
                LOCK(node->m_send_mutex);
                sent = SendQueuedData(*node);
            }
            if (sent > 0) RecordBytesSent(sent);
        }
        // Runs in each round, traffic or not, because silence is what it looks for.
        CheckPeerTimeouts(*node);
    }
    ReleasePeers(nodes);
}

// ---------------------------------------------------------------------------
// Inbound acceptance

void CConnman::AddWhitelistPermissions(uint32_t& flags, const CNetAddress& addr) const {
    // The flags of all matching ranges add up, so a narrow range cannot take back what a wider one
    // grants.
    for (const WhitelistEntry& entry : m_whitelisted_ranges) {
        if (entry.m_subnet.Contains(addr)) flags |= entry.m_flags;
    }
}

// Goes from the plain refusals to eviction, which costs another peer its place, and builds the
// peer last. Until a CNode exists nobody else owns the socket, so each refusal has to close it.
void CConnman::AcceptInbound(const ListenSocketEntry& listener) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    SocketHandle socket = AcceptSocket(listener.socket, storage, len);
    // Kept at once, because the calls between here and the test further down may overwrite the
    // thread's error code.
    const int accept_error = socket == INVALID_SOCKET_HANDLE ? LastSocketError() : 0;
    PeerAddressRecord addr;
    if (socket != INVALID_SOCKET_HANDLE &&
        !addr.SetFromSockAddr(reinterpret_cast<const sockaddr*>(&storage))) {
        LogPrintf("Warning: Unknown socket family\n");
    }

    uint32_t permissions = listener.permissions;
    AddWhitelistPermissions(permissions, addr);
    bool legacy_whitelisted = false;
    // PERM_IMPLICIT is replaced by concrete permissions: mempool and noban in any case, forcerelay
    // and relay as the two options say. The marker bit itself is removed and does not reach the
    // peer.
    if (::HasPermission(permissions, PERM_IMPLICIT)) {
        permissions &= ~static_cast<uint32_t>(PERM_IMPLICIT);
        if (gArgs.GetFlagArg("-whitelistforcerelay", DEFAULT_WHITELISTFORCERELAY)) {
            permissions |= PERM_FORCERELAY;
        }
        if (gArgs.GetFlagArg("-whitelistrelay", DEFAULT_WHITELISTRELAY)) permissions |= PERM_RELAY;
        permissions |= PERM_MEMPOOL | PERM_NOBAN;
        legacy_whitelisted = true;
    }

    int inbound = 0;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) inbound += node->IsInbound() ? 1 : 0;
    }
    // With 125 connections and 11 outbound slots, 114 are left for inbound peers, so these cannot
    // use up the room for connections the node chooses itself.
    const int max_inbound = m_max_connections - m_max_outbound;

    if (socket == INVALID_SOCKET_HANDLE) {
        // A connection can be gone again between the poll and the accept; that is no error and is
        // not logged.
        if (accept_error != SOCKET_ERR_WOULD_BLOCK) {
            LogPrintf("socket error accept failed: %s\n", SocketErrorText(accept_error));
        }
        return;
    }
    if (!m_network_active) {
        LogPrintf("connection from %s dropped: not accepting new connections\n", addr.ToText());
        CloseSocket(socket);
        return;
    }
    SetTcpNoDelay(socket);

    const bool noban = ::HasPermission(permissions, PERM_NOBAN);
    if (m_ban_manager && !noban && m_ban_manager->IsAddressBanned(addr)) {
        LogPrint(LogCategory::NET, "connection from %s dropped (banned)\n", addr.ToText());
        CloseSocket(socket);
        return;
    }
    const bool discouraged = m_ban_manager && m_ban_manager->IsAddressDiscouraged(addr);
    // A discouraged peer may not take the last place: with 114 places it is refused from 113
    // inbound peers on, where another peer would still get in.
    if (discouraged && !noban && inbound + 1 >= max_inbound) {
        LogPrint(LogCategory::NET, "connection from %s dropped (discouraged)\n", addr.ToText());
        CloseSocket(socket);
        return;
    }
    // Eviction only marks the victim. Until the socket thread reaps it, the list can hold one
    // inbound peer more than max_inbound.
    if (inbound >= max_inbound && !EvictInboundPeer()) {
        LogPrint(LogCategory::NET,
                 "failed to find an eviction candidate - connection dropped (full)\n");
        CloseSocket(socket);
        return;
    }

    const NodeId id = NewPeerId();
    const uint64_t nonce =
        DeterministicHasher(RANDOMIZER_ID_LOCAL_NONCE).AddWord(static_cast<uint64_t>(id)).Finish();
    const PeerAddressRecord bind_addr = LocalBindAddress(socket);
    uint64_t services = m_local_services;
    if (::HasPermission(permissions, PERM_BLOOMFILTER)) services |= SERVICE_BLOOM;
    const bool via_onion =
        std::find(m_onion_bind_addrs.begin(), m_onion_bind_addrs.end(),
                  static_cast<const CService&>(bind_addr)) != m_onion_bind_addrs.end();

    CNode* node = new CNode(id, services, m_best_height, socket, addr, KeyedNetGroup(addr), nonce,
                            bind_addr, "", ConnectionType::INBOUND, via_onion);
    // This is the list's own reference; ReapDisconnectedNodes gives it back when the peer leaves
    // m_nodes.
    node->AddRef();
    node->m_permissions = permissions;
    node->m_whitelisted_legacy = legacy_whitelisted;
    node->m_evict_first = discouraged;
    // Before the peer is listed: once it is in m_nodes, the message thread may call
    // ProcessMessages for it. The permissions are set before this call for the same reason.
    m_msgproc->InitializePeer(node);
    LogPrint(LogCategory::NET, "connection from %s accepted\n", addr.ToText());
    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
    }
    FeedEventEntropy(static_cast<uint32_t>(id));
}

bool CConnman::EvictInboundPeer() {
    std::vector<EvictionCandidate> candidates;
    {
        LOCK(m_nodes_mutex);
        for (CNode* node : m_nodes) {
            // A peer that is already on its way out is no candidate, since picking it would free
            // no further place.
            if (node->HasPermission(PERM_NOBAN) || !node->IsInbound() || node->m_disconnect) {
                continue;
            }
            bool relays = false;
            bool bloom = false;
            if (node->m_tx_relay_state) {
                LOCK(node->m_tx_relay_state->m_filter_mutex);
                relays = node->m_tx_relay_state->m_relay_txs;
                bloom = node->m_tx_relay_state->m_bloom_filter != nullptr;
            }
            EvictionCandidate c;
            c.id = node->m_id;
            c.connected_time = node->m_connected_time;
            c.min_ping_us = node->m_min_ping_us;
            c.last_block_time = node->m_last_block_time;
            c.last_tx_time = node->m_last_tx_time;
            c.has_desirable_services = HasDesirableServiceFlags(node->m_peer_services);
            c.relays_txs = relays;
            c.has_bloom_filter = bloom;
            c.keyed_net_group = node->m_keyed_net_group;
            c.evict_first = node->m_evict_first;
            c.is_local = node->m_peer_addr.IsLocalAddress();
            candidates.push_back(c);
        }
    }
    // Chosen from copies, outside the list lock, so the sorting does not hold up the other
    // threads.
    const std::optional<NodeId> victim = SelectInboundEvictionVictim(std::move(candidates));
    if (!victim) return false;
    // The victim is looked up again by id, as it may have gone while the lock was free. The answer
    // is then false, and the caller refuses the new connection.
    LOCK(m_nodes_mutex);
    for (CNode* node : m_nodes) {
        if (node->m_id == *victim) {
            node->m_disconnect = true;
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The message handler thread

void CConnman::MessageHandlerLoop() {
    // Each round gives a listed peer one turn of processing and one of sending. A peer with more
    // input waiting sets more_work and gets its next turn after the others have had theirs.
    while (!m_interrupt_msgproc) {
        std::vector<CNode*> nodes;
        {
            LOCK(m_nodes_mutex);
            nodes = ReferenceListedPeers();
        }
        bool more_work = false;
        for (CNode* node : nodes) {
            if (node->m_disconnect) continue;
            const bool more = m_msgproc->ProcessMessages(node, m_interrupt_msgproc);
            // A peer over its send limit does not keep the thread busy.
            if (more && !node->m_pause_send) more_work = true;
            if (m_interrupt_msgproc) return;
            {
                LOCK(node->m_send_processing_mutex);
                m_msgproc->SendMessages(node);
            }
            if (m_interrupt_msgproc) return;
        }
        ReleasePeers(nodes);
        WAIT_LOCK(m_msgproc_mutex, lock);
        // With work left over, the thread goes round again without waiting. Otherwise it waits for
        // WakeMessageThread, but no longer than MESSAGE_HANDLER_WAIT_MS, so that SendMessages is
        // called regularly even when nothing arrives.
        if (!more_work) {
            m_msgproc_cond.wait_until(lock,
                                      std::chrono::steady_clock::now() +
                                          std::chrono::milliseconds(MESSAGE_HANDLER_WAIT_MS),
                                      [this]() REQUIRES(m_msgproc_mutex) {
                                          return m_msgproc_wake || m_interrupt_msgproc;
                                      });
        }
        // Cleared under the lock before the next pass. A wake that comes during that pass sets the
        // flag again and cuts the next wait short.
        m_msgproc_wake = false;
    }
}

// ---------------------------------------------------------------------------
// Binding and listening

bool CConnman::BindConfiguredAddresses(const std::vector<CService>& binds,
                                       const std::vector<WhitebindEntry>& whitebinds,
                                       const std::vector<CService>& onion_binds) {
    // One successful bind is enough for true, so a single address that cannot be bound does not
    // keep the node from listening. The wildcard addresses are used only when neither binds nor
    // whitebinds are given; onion binds do not replace them.
    bool bound = false;
    for (const CService& addr : binds) {
        bound |= BindWithFlags(addr, BIND_EXPLICIT | BIND_REPORT_ERROR, PERM_NONE);
    }
    for (const WhitebindEntry& entry : whitebinds) {
        bound |= BindWithFlags(entry.m_service, BIND_EXPLICIT | BIND_REPORT_ERROR, entry.m_flags);
    }
    if (binds.empty() && whitebinds.empty()) {
        // The empty address stands for the IPv6 wildcard. Its failure is kept quiet here, since
        // the IPv4 attempt that follows decides whether there is an error to report.
        const bool v6 = BindWithFlags(CService::FromAddressAndPort(CNetAddress(), ListenPort()),
                                      BIND_NONE, PERM_NONE);
        in_addr any{htonl(INADDR_ANY)};
        // A host without IPv6 says nothing as long as IPv4 binds.
        const bool v4 = BindWithFlags(CService::FromInAddr(any, ListenPort()),
                                      v6 ? BIND_NONE : BIND_REPORT_ERROR, PERM_NONE);
        bound |= v6 || v4;
    }
    for (const CService& addr : onion_binds) {
        bound |= BindWithFlags(addr, BIND_EXPLICIT | BIND_NO_ADVERTISE, PERM_NONE);
    }
    return bound;
}

// An explicitly given address is bound even if its network is marked unreachable; the default ones
// are skipped in that case. An error box needs both BIND_REPORT_ERROR and a client interface.
bool CConnman::BindWithFlags(const CService& addr, unsigned int flags, uint32_t permissions) {
    if (!(flags & BIND_EXPLICIT) && !IsAddressReachable(addr)) return false;
    bilingual_str error;
    if (!BindAndListen(addr, error, permissions)) {
        if ((flags & BIND_REPORT_ERROR) && m_client_interface) {
            m_client_interface->EmitMessageBox(error, "", MessageStyle::StyleError);
        }
        return false;
    }
    // Addresses only whitelisted peers use are not advertised.
    if (addr.IsRoutableAddress() && g_discover && !(flags & BIND_NO_ADVERTISE) &&
        (permissions & PERM_NOBAN) == 0) {
        AddLocal(addr, SCORE_BIND);
    }
    return true;
}

// `error` is filled on each failing path, and a socket that was created is closed there. Only a
// socket that listens enters m_listen_sockets, together with the permissions its peers start with.
bool CConnman::BindAndListen(const CService& addr, bilingual_str& error, uint32_t permissions) {
    sockaddr_storage storage{};
    uint32_t len = sizeof(storage);
    if (!addr.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &len)) {
        error = UntranslatedText(
            StringFormat("Error: Bind address family for %s not supported", addr.ToText()));
        LogPrintf("%s\n", error.m_original);
        return false;
    }
    SocketHandle socket = CreateSocket(addr);
    if (socket == INVALID_SOCKET_HANDLE) {
        error = UntranslatedText(StringFormat(
            "Error: Couldn't open socket for incoming connections (socket returned error %s)",
            SocketErrorText(LastSocketError())));
        LogPrintf("%s\n", error.m_original);
        return false;
    }
    // Lets a restarted node bind its port while connections of the previous run are still in
    // TIME_WAIT.
    SetSocketReuseAddress(socket);
    // Without this an IPv6 wildcard socket may take the IPv4 side of the port as well, and the
    // separate IPv4 bind in BindConfiguredAddresses would then find the port in use.
    if (addr.IsIPv6Network()) SetSocketIPv6Only(socket);
    if (!BindSocket(socket, reinterpret_cast<const sockaddr*>(&storage), len)) {
        const int code = LastSocketError();
        if (code == SOCKET_ERR_ADDR_IN_USE) {
            error = TranslateAndFormat(
                "Unable to bind to %s on this computer. %s is probably already running.",
                addr.ToText(), PRODUCT_NAME);
        } else {
            error =
                TranslateAndFormat("Unable to bind to %s on this computer (bind returned error %s)",
                                   addr.ToText(), SocketErrorText(code));
        }
        LogPrintf("%s\n", error.m_original);
        CloseSocket(socket);
        return false;
    }
    LogPrintf("Bound to %s\n", addr.ToText());
    if (!ListenOnSocket(socket)) {
        error = TranslateAndFormat(
            "Error: Listening for incoming connections failed (listen returned error %s)",
            SocketErrorText(LastSocketError()));
        LogPrintf("%s\n", error.m_original);
        CloseSocket(socket);
        return false;
    }
    m_listen_sockets.push_back({socket, permissions});
    return true;
}

// ---------------------------------------------------------------------------
// Outbound connections

CNode* CConnman::ConnectToAddress(PeerAddressRecord addr, const char* dest, bool count_failure,
                                  ConnectionType type) {
    // Connects to `addr` when dest is null, otherwise to the name. The result is a peer with one
    // reference that is in no list yet, or null; OpenOutboundConnection hands it the slot,
    // introduces it to the message processor and lists it.
    assert(type != ConnectionType::INBOUND);
    if (dest == nullptr) {
        if (IsKnownLocalAddress(addr)) return nullptr;
        if (IsConnectedToService(addr)) {
            LogPrintf("Failed to open new connection, already connected\n");
            return nullptr;
        }
    }
    LogPrint(LogCategory::NET, "trying connection %s lastseen=%.1fhrs\n",
             dest ? dest : addr.ToTextWithPort(),
             dest ? 0.0 : static_cast<double>(AdjustedNetworkTime() - addr.nLastSeen) / 3600.0);

    const uint16_t default_port = ActiveChainParams().GetDefaultPort();
    if (dest) {
        std::vector<CService> resolved;
        if (ResolveServices(dest, resolved, default_port,
                            NameLookupAllowed && !HasNameResolutionProxy(), 256) &&
            !resolved.empty()) {
            // One of the resolved addresses at random, so a name that stands for several hosts
            // does not lead to the same one each time. The peer's services are not known at this
            // point.
            addr = PeerAddressRecord(resolved[RandomBelow(resolved.size())], SERVICE_NONE);
            if (!addr.IsValidAddress()) {
                LogPrint(LogCategory::NET, "Resolver returned invalid address %s for %s\n",
                         addr.ToTextWithPort(), dest);
                return nullptr;
            }
            LOCK(m_nodes_mutex);
            // Only with the name resolved can it show that this address and port are connected
            // already, perhaps under another name.
            if (CNode* existing = FindPeerByService(addr)) {
                existing->SetAddressNameIfEmpty(dest);
                LogPrintf("Failed to open new connection, already connected\n");
                return nullptr;
            }
        }
    }

    SocketHandle socket = INVALID_SOCKET_HANDLE;
    bool connected = false;
    ProxySetting proxy;
    if (addr.IsValidAddress()) {
        bool proxy_failed = false;
        if (GetProxyForNetwork(addr.EffectiveNetwork(), proxy)) {
            socket = CreateSocket(proxy.proxy);
            if (socket == INVALID_SOCKET_HANDLE) return nullptr;
            connected = ConnectViaProxy(proxy, static_cast<const CNetAddress&>(addr).ToText(),
                                        addr.Port(), socket, ConnectTimeout, proxy_failed);
        } else {
            socket = CreateSocket(addr);
            if (socket == INVALID_SOCKET_HANDLE) return nullptr;
            connected = ConnectSocketWithTimeout(addr, socket, ConnectTimeout,
                                                 type == ConnectionType::MANUAL);
        }
        // A proxy that cannot be reached says nothing about the address.
        if (!proxy_failed) m_addrman.RecordAttempt(addr, count_failure, AdjustedNetworkTime());
    } else if (dest && GetNameResolutionProxy(proxy)) {
        // The name goes to the proxy as text and is resolved there. `port` keeps the chain's
        // default unless dest names one.
        socket = CreateSocket(proxy.proxy);
        if (socket == INVALID_SOCKET_HANDLE) return nullptr;
        std::string host;
        uint16_t port = default_port;
        SplitHostAndPort(dest, port, host);
        bool proxy_failed = false;
        connected = ConnectViaProxy(proxy, host, port, socket, ConnectTimeout, proxy_failed);
    }
    // Also reached without a socket: the name gave no address, and there is no proxy that resolves
    // names.
    if (!connected) {
        if (socket != INVALID_SOCKET_HANDLE) CloseSocket(socket);
        return nullptr;
    }

    const NodeId id = NewPeerId();
    const uint64_t nonce =
        DeterministicHasher(RANDOMIZER_ID_LOCAL_NONCE).AddWord(static_cast<uint64_t>(id)).Finish();
    const PeerAddressRecord bind_addr = LocalBindAddress(socket);
    CNode* node = new CNode(id, m_local_services, m_best_height, socket, addr, KeyedNetGroup(addr),
                            nonce, bind_addr, dest ? dest : "", type, false);
    node->AddRef();
    FeedEventEntropy(static_cast<uint32_t>(id));
    return node;
}

void CConnman::OpenOutboundConnection(const PeerAddressRecord& addr, bool count_failure,
                                      SemaphoreGrant* grant, const char* dest,
                                      ConnectionType type) {
    // A null dest marks an automatic choice, which must not be banned, discouraged, one of our own
    // addresses or an address we have a peer at. For a named destination the one test made here is
    // whether a peer of that name exists; ban entries do not stop it.
    assert(type != ConnectionType::INBOUND);
    // Before Start (an early RPC call) there is nobody to hand a peer to.
    if (m_interrupt_net.IsSet() || !m_network_active || !m_msgproc) return;
    if (dest == nullptr) {
        if (m_ban_manager &&
            (m_ban_manager->IsAddressDiscouraged(addr) || m_ban_manager->IsAddressBanned(addr))) {
            return;
        }
        if (IsKnownLocalAddress(addr)) return;
        if (IsConnectedToAddress(addr)) return;
    } else if (IsConnectedToName(dest)) {
        return;
    }
    CNode* node = ConnectToAddress(addr, dest, count_failure, type);
    if (!node) return;
    // The slot goes to the peer and is given back when the peer leaves the list. On the returns
    // above, the caller's grant still holds it.
    if (grant) grant->MoveTo(node->m_outbound_grant);
    m_msgproc->InitializePeer(node);
    {
        LOCK(m_nodes_mutex);
        m_nodes.push_back(node);
    }
    // The peer's answer to our version is probably on its way already.
    WakeSocketThread();
}

// True says that a slot was free and the attempt was made, not that the peer connected. Full-relay
// and block-relay-only requests are held to their own number of slots on top of the semaphore;
// feelers and address fetches only to the semaphore. The grant does not block, so a caller gets
// its answer without waiting for a slot.
bool CConnman::OpenRequestedConnection(const std::string& dest, ConnectionType type) {
    std::optional<int> limit;
    switch (type) {
        case ConnectionType::INBOUND:
        case ConnectionType::MANUAL:
            return false;
        case ConnectionType::OUTBOUND_FULL_RELAY:
            limit = m_full_relay_slots;
            break;
        case ConnectionType::BLOCK_RELAY_ONLY:
            limit = m_block_relay_slots;
            break;
        case ConnectionType::FEELER:
        case ConnectionType::ADDR_FETCH:
            break;
    }
    if (limit) {
        LOCK(m_nodes_mutex);
        const int existing =
            static_cast<int>(std::count_if(m_nodes.begin(), m_nodes.end(), [&](const CNode* node) {
                return node->m_connection_type == type;
            }));
        if (existing >= *limit) return false;
    }
    if (!m_outbound_semaphore) return false;
    SemaphoreGrant grant(*m_outbound_semaphore, true);
    if (!grant) return false;
    OpenOutboundConnection(PeerAddressRecord(), false, &grant, dest.c_str(), type);
    return true;
}

void CConnman::ProcessAddressFetch() {
    // Handles one queued name per call. The name leaves the queue before a slot is sought and is
    // not put back, and the non-blocking grant keeps the open-connections thread from getting
    // stuck here.
    std::string dest;
    {
        LOCK(m_addr_fetches_mutex);
        if (m_addr_fetches.empty()) return;
        dest = m_addr_fetches.front();
        m_addr_fetches.pop_front();
    }
    if (!m_outbound_semaphore) return;
    SemaphoreGrant grant(*m_outbound_semaphore, true);
    if (grant) {
        OpenOutboundConnection(PeerAddressRecord(), false, &grant, dest.c_str(),
                               ConnectionType::ADDR_FETCH);
    }
}

// ---------------------------------------------------------------------------
// DNS seeds and the open-connections thread

namespace {

// How many seeds are asked together, and the address counts around them.
constexpr int DNS_SEEDS_PER_ROUND = 3;
// From this many known addresses on, the seeds are given the long wait, since the node has a good
// chance of finding peers by itself.
constexpr size_t DNS_SEED_BOOK_THRESHOLD = 1000;
constexpr int64_t DNS_SEED_SHORT_WAIT_MS = 11000;
constexpr int64_t DNS_SEED_LONG_WAIT_MS = 300000;
// The wait is cut into steps of this length, and the peers are counted after each one.
constexpr int64_t DNS_SEED_PEER_CHECK_MS = 11000;
constexpr int DNS_SEED_ENOUGH_PEERS = 2;
constexpr unsigned int DNS_SEED_MAX_ADDRESSES = 256;
// Seeded addresses look 3 to 7 days old, fixed seeds 1 to 2 weeks.
constexpr int64_t DNS_SEED_MIN_AGE = 3 * 24 * 3600;
constexpr int64_t DNS_SEED_AGE_SPREAD = 4 * 24 * 3600;
constexpr int64_t FIXED_SEED_MIN_AGE = 7 * 24 * 3600;
constexpr int64_t FIXED_SEED_AGE_SPREAD = 7 * 24 * 3600;

constexpr int64_t OPENCON_PASS_PAUSE_MS = 500;
constexpr int64_t FEELER_INTERVAL_SECONDS = 120;
constexpr int64_t FIXED_SEED_DELAY_SECONDS = 60;
constexpr int OPENCON_MAX_PICKS = 100;
constexpr int64_t RECENT_TRY_SECONDS = 600;
constexpr int RECENT_TRY_PICKS = 30;
constexpr int NON_DEFAULT_PORT_PICKS = 50;

}  // namespace

// False tells the calling loop to end. A function in m_net_sleep replaces the wait, but the
// interrupt is still looked at after it.
bool CConnman::SleepOnNetInterrupt(int64_t ms) {
    if (m_net_sleep) return m_net_sleep(ms) && !m_interrupt_net.IsSet();
    return m_interrupt_net.SleepForMillis(ms);
}

void CConnman::DnsSeedLoop() {
    FastRng rng;
    std::vector<std::string> seeds =
        m_dns_seed_names ? *m_dns_seed_names : ActiveChainParams().DnsSeeds();
    // Shuffles in place: position i gets one of the seeds from i onwards, so the order of asking
    // differs from run to run.
    for (size_t i = 0; i < seeds.size(); ++i) {
        std::swap(seeds[i], seeds[i + rng.NextBelow(seeds.size() - i)]);
    }

    int found = 0;
    int to_ask_now = 0;
    // With an empty address table, or when forced, the count covers the whole list, so the waiting
    // branch in the loop is not entered and the seeds are asked one after the other.
    if (gArgs.GetFlagArg("-forcednsseed", DEFAULT_FORCEDNSSEED) || m_addrman.EntryCount() == 0) {
        to_ask_now = static_cast<int>(seeds.size());
    }
    const int64_t wait_ms = m_addrman.EntryCount() >= DNS_SEED_BOOK_THRESHOLD
                                ? DNS_SEED_LONG_WAIT_MS
                                : DNS_SEED_SHORT_WAIT_MS;

    for (const std::string& seed : seeds) {
        if (to_ask_now == 0) {
            to_ask_now += DNS_SEEDS_PER_ROUND;
            if (m_addrman.EntryCount() > 0) {
                LogPrintf("Waiting %d seconds before querying DNS seeds.\n", wait_ms / 1000);
                // A wait of 300 seconds is made of 27 steps of 11 seconds and one of 3. As soon as
                // a count after a step shows two relaying outbound peers, the thread ends and the
                // remaining seeds are not asked. An interrupt also ends it between steps.
                for (int64_t left = wait_ms; left > 0;) {
                    const int64_t step = std::min(DNS_SEED_PEER_CHECK_MS, left);
                    if (!SleepOnNetInterrupt(step)) return;
                    left -= step;
                    const int outbound = CountRelayingOutboundPeers(true);
                    if (outbound >= DNS_SEED_ENOUGH_PEERS) {
                        if (found > 0) {
                            LogPrintf("%d addresses found from DNS seeds\n", found);
                            LogPrintf("P2P peers available. Finished DNS seeding.\n");
                        } else {
                            LogPrintf("P2P peers available. Skipped DNS seeding.\n");
                        }
                        return;
                    }
                }
            }
        }
        if (m_interrupt_net.IsSet()) return;
        if (!m_network_active) {
            LogPrintf("Waiting for network to be reactivated before querying DNS seeds.\n");
            do {
                if (!SleepOnNetInterrupt(1000)) return;
            } while (!m_network_active);
        }

        LogPrintf("Loading addresses from DNS seed %s\n", seed);
        // With a proxy that resolves names, no look-up is made here: the seed's name is queued as
        // a peer to fetch addresses from, and the connection goes through the proxy.
        if (HasNameResolutionProxy()) {
            QueueAddressFetch(seed);
        } else {
            const uint64_t wanted = DesirableServiceFlags(SERVICE_NONE);
            // The first label asks the seed for nodes that offer these services: a `wanted` of 9
            // gives "x9." in front of the seed's name.
            const std::string host = StringFormat("x%x.%s", wanted, seed);
            CNetAddress source;
            if (!source.SetInternalName(host)) continue;
            std::vector<CNetAddress> resolved;
            if (m_resolve_seed(host, resolved, DNS_SEED_MAX_ADDRESSES, true) && !resolved.empty()) {
                const uint16_t port = ActiveChainParams().GetDefaultPort();
                std::vector<PeerAddressRecord> records;
                records.reserve(resolved.size());
                for (const CNetAddress& ip : resolved) {
                    const int64_t age =
                        DNS_SEED_MIN_AGE + static_cast<int64_t>(rng.NextBelow(DNS_SEED_AGE_SPREAD));
                    records.emplace_back(CService::FromAddressAndPort(ip, port), wanted,
                                         static_cast<uint32_t>(CurrentTimeSeconds() - age));
                    ++found;
                }
                // The internal address made from the host name is recorded as the source, so the
                // address manager can tell what one seed supplied from what came from elsewhere.
                m_addrman.AddAddresses(records, source, 0);
            } else {
                // The seed's name may still work through a peer of its own.
                QueueAddressFetch(seed);
            }
        }
        --to_ask_now;
    }
    LogPrintf("%d addresses found from DNS seeds\n", found);
}

void CConnman::MaybeAddFixedSeeds(int64_t start_seconds) {
    // The last resort: it runs to its end once, and only when the address table is still empty
    // more than 60 seconds after the open-connections loop began, which leaves DNS seeds and
    // address fetches time to deliver.
    if (m_fixed_seeds_added || m_addrman.EntryCount() != 0 ||
        CurrentTimeSeconds() - start_seconds <= FIXED_SEED_DELAY_SECONDS) {
        return;
    }
    LogPrintf("Adding fixed seed nodes as DNS doesn't seem to be available.\n");
    CNetAddress source;
    source.SetInternalName("fixedseeds");
    FastRng rng;
    std::vector<PeerAddressRecord> seeds;
    const std::vector<unsigned char>& bytes =
        m_fixed_seed_bytes ? *m_fixed_seed_bytes : ActiveChainParams().FixedSeedBytes();
    // The list is read in the addrv2 form, which also has room for address types that do not fit
    // into 16 bytes.
    CDataStream stream(bytes, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SERIALIZE_ADDRV2);
    try {
        while (!stream.empty()) {
            CService service;
            Deserialize(stream, service);
            const int64_t age =
                FIXED_SEED_MIN_AGE + static_cast<int64_t>(rng.NextBelow(FIXED_SEED_AGE_SPREAD));
            PeerAddressRecord record(service, DesirableServiceFlags(SERVICE_NONE),
                                     static_cast<uint32_t>(CurrentTimeSeconds() - age));
            LogPrint(LogCategory::NET, "Added hardcoded seed: %s\n", record.ToTextWithPort());
            seeds.push_back(record);
        }
    } catch (const std::exception& e) {
        // Compiled-in data: a damaged list keeps the entries read so far.
        LogPrintf("Fixed seed list damaged: %s\n", e.what());
    }
    m_addrman.AddAddresses(seeds, source, 0);
    m_fixed_seeds_added = true;
}

void CConnman::OpenConnectionsLoop(std::vector<std::string> connect) {
    if (!connect.empty()) {
        // A given list replaces the automatic choice: this loop runs until the interrupt and the
        // code below is not reached. After each name it pauses `pass` times 500 ms, ten times at
        // most: not at all in pass 0, 1.5 seconds in pass 3, 5 seconds from pass 10 on. Names
        // already connected are skipped in OpenOutboundConnection.
        for (int64_t pass = 0;; ++pass) {
            ProcessAddressFetch();
            for (const std::string& dest : connect) {
                OpenOutboundConnection(PeerAddressRecord(), false, nullptr, dest.c_str(),
                                       ConnectionType::MANUAL);
                for (int64_t i = 0; i < std::min<int64_t>(pass, 10); ++i) {
                    if (!SleepOnNetInterrupt(OPENCON_PASS_PAUSE_MS)) return;
                }
            }
            if (!SleepOnNetInterrupt(OPENCON_PASS_PAUSE_MS)) return;
        }
    }

    const int64_t start_seconds = CurrentTimeSeconds();
    int64_t next_feeler = NextPoissonSendTime(start_seconds * 1000000, FEELER_INTERVAL_SECONDS);
    while (!m_interrupt_net.IsSet()) {
        ProcessAddressFetch();
        if (!SleepOnNetInterrupt(OPENCON_PASS_PAUSE_MS)) return;
        if (!OpenConnectionsPass(start_seconds, next_feeler)) return;
    }
}

bool CConnman::OpenConnectionsPass(int64_t start_seconds, int64_t& next_feeler_micros) {
    // Blocks until an outbound slot is free, so with all slots taken the thread rests here.
    // InterruptThreads posts slots to get it out, which is why the interrupt is tested right
    // after.
    SemaphoreGrant grant(*m_outbound_semaphore);
    if (m_interrupt_net.IsSet()) return false;

    MaybeAddFixedSeeds(start_seconds);

    int full_relay = 0;
    int block_relay = 0;
    // The distinct groups of the outbound peers: a handful, so a flat list
    // of inline keys that every pick tests without allocating.
    const std::vector<bool>& asmap = m_addrman.Asmap();
    std::vector<InlineGroupKey> groups;
    const auto in_used_group = [&](const CNetAddress& addr) {
        return std::find(groups.begin(), groups.end(), addr.GroupKeyInline(asmap)) != groups.end();
    };
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            switch (node->m_connection_type) {
                // Inbound and manual peers do not use up their network group; they are not picked
                // by this method and should not narrow its choice. Feelers and address fetches add
                // their group but fill no relay slot.
                case ConnectionType::INBOUND:
                case ConnectionType::MANUAL:
                    continue;
                case ConnectionType::OUTBOUND_FULL_RELAY:
                    ++full_relay;
                    break;
                case ConnectionType::BLOCK_RELAY_ONLY:
                    ++block_relay;
                    break;
                case ConnectionType::FEELER:
                case ConnectionType::ADDR_FETCH:
                    break;
            }
            InlineGroupKey group = node->m_peer_addr.GroupKeyInline(asmap);
            if (std::find(groups.begin(), groups.end(), group) == groups.end()) {
                groups.push_back(std::move(group));
            }
        }
    }

    ConnectionType type;
    bool anchor_mode = false;
    bool feeler_mode = false;
    const int64_t now = m_feeler_clock_micros();
    // The first case that fits decides: anchors while a block-relay slot is free, then full-relay
    // slots, block-relay slots, the wanted extra peer, and last a feeler that is due. Feelers
    // therefore run only once the relay slots are filled. If nothing is due, the pass ends without
    // a connection.
    if (!m_anchor_addrs.empty() && block_relay < m_block_relay_slots) {
        type = ConnectionType::BLOCK_RELAY_ONLY;
        anchor_mode = true;
    } else if (full_relay < m_full_relay_slots) {
        type = ConnectionType::OUTBOUND_FULL_RELAY;
    } else if (block_relay < m_block_relay_slots) {
        type = ConnectionType::BLOCK_RELAY_ONLY;
    } else if (m_extra_outbound_wanted.load()) {
        type = ConnectionType::OUTBOUND_FULL_RELAY;
    } else if (next_feeler_micros < now) {
        // Drawn before the attempt, so a feeler that finds no address also waits for its next
        // turn. With a mean of 120 seconds the gaps vary at random.
        next_feeler_micros = NextPoissonSendTime(now, FEELER_INTERVAL_SECONDS);
        type = ConnectionType::FEELER;
        feeler_mode = true;
    } else {
        return true;
    }

    m_addrman.SettleTriedCollisions();

    const int64_t adjusted_now = AdjustedNetworkTime();
    const uint16_t default_port = ActiveChainParams().GetDefaultPort();
    // Our own addresses as this pass sees them, so that a pick does not take
    // their lock.
    const std::map<CNetAddress, LocalAddressEntry> local = LocalAddressesCopy();
    const auto is_local = [&local](const CNetAddress& addr) { return local.count(addr) > 0; };
    PeerAddressRecord target;
    int picks = 0;
    while (!m_interrupt_net.IsSet()) {
        if (anchor_mode && !m_anchor_addrs.empty()) {
            // Taken off the list before the tests, so an anchor is considered once, whether it
            // passes or not. When none is left, the loop goes on to ordinary picks for the same
            // block-relay-only slot.
            const PeerAddressRecord anchor = m_anchor_addrs.back();
            m_anchor_addrs.pop_back();
            if (!anchor.IsValidAddress() || is_local(anchor) || !IsAddressReachable(anchor) ||
                !HasDesirableServiceFlags(anchor.nServiceFlags) || in_used_group(anchor)) {
                continue;
            }
            target = anchor;
            LogPrint(LogCategory::NET, "Trying to make an anchor connection to %s\n",
                     target.ToTextWithPort());
            break;
        }

        // Bounds the search: after 100 picks without a match, target is still invalid and the pass
        // ends. The thread pauses before the next pass and so does not spin on a poor address
        // table.
        if (++picks > OPENCON_MAX_PICKS) break;

        // Built in place: a pick is made up to a hundred times a pass.
        const CAddrEntry pick = [&] {
            if (!feeler_mode) return m_addrman.SelectAddress(false);
            // A feeler takes care of a pending collision first. Without one it asks for a new
            // address, which is what the argument `true` selects.
            CAddrEntry candidate = m_addrman.PickCollisionToTest();
            if (!candidate.IsValidAddress()) return m_addrman.SelectAddress(true);
            if (IsConnectedToAddress(candidate)) {
                // It still answers: keep it and test a new address instead.
                m_addrman.MarkGood(candidate, true, AdjustedNetworkTime());
                return m_addrman.SelectAddress(true);
            }
            return candidate;
        }();
        // Ends the pass rather than skipping to the next pick: the next pass draws afresh after
        // its pause. This keeps automatic peers in distinct network groups; feelers may go to a
        // group already in use.
        if (!feeler_mode && !groups.empty() && in_used_group(pick)) break;
        if (!pick.IsValidAddress() || is_local(pick)) break;

        // Each of these only skips to the next pick, so the cheap ones go
        // first.
        if (adjusted_now - pick.nLastAttemptTime < RECENT_TRY_SECONDS && picks < RECENT_TRY_PICKS) {
            continue;
        }
        if (feeler_mode) {
            if (!MayServeAddresses(pick.nServiceFlags)) continue;
        } else if (!HasDesirableServiceFlags(pick.nServiceFlags)) {
            continue;
        }
        // Up to pick 49 only the chain's default port will do; from pick 50 on another port is
        // accepted.
        if (pick.Port() != default_port && picks < NON_DEFAULT_PORT_PICKS) continue;
        if (!IsAddressReachable(pick)) continue;

        target = pick;
        break;
    }

    if (!target.IsValidAddress()) return true;
    if (feeler_mode) {
        if (!SleepOnNetInterrupt(RandomIntBelow(m_feeler_pause_ms))) return false;
        LogPrint(LogCategory::NET, "Making feeler connection to %s\n", target.ToTextWithPort());
    }
    // A failure is held against the address only when our outbound peers span enough groups to
    // show that our own link works. With a limit of 125 connections the bound is min(124, 2) = 2
    // groups; with a limit of 2 it is 1.
    const bool count_failure =
        static_cast<int>(groups.size()) >= std::min(m_max_connections - 1, 2);
    OpenOutboundConnection(target, count_failure, &grant, nullptr, type);
    return true;
}

// ---------------------------------------------------------------------------
// Added nodes

std::vector<AddedNodeStatusRecord> CConnman::AddedNodeStatus() {
    // The added names and the connected peers are copied into local containers, each under its own
    // lock and one after the other, so the matching below holds neither lock.
    std::vector<std::string> added;
    {
        LOCK(m_added_nodes_mutex);
        added = m_added_nodes;
    }
    std::vector<AddedNodeStatusRecord> rows;
    rows.reserve(added.size());

    std::map<CService, bool> inbound_by_service;
    std::map<std::string, std::pair<bool, CService>> by_name;
    {
        LOCK(m_nodes_mutex);
        for (const CNode* node : m_nodes) {
            if (node->m_peer_addr.IsValidAddress()) {
                inbound_by_service[node->m_peer_addr] = node->IsInbound();
            }
            const std::string name = node->AddressNameCopy();
            if (!name.empty()) by_name[name] = {node->IsInbound(), node->m_peer_addr};
        }
    }

    const uint16_t default_port = ActiveChainParams().GetDefaultPort();
    for (const std::string& text : added) {
        AddedNodeStatusRecord row;
        row.m_added_node = text;
        // An entry that is a numeric address is matched by address and port, with the default port
        // filled in where none is given. Anything else is matched by the name the peer was
        // connected under; no DNS look-up is made here. An entry without a match keeps the row's
        // default values.
        const CService service = ParseNumericService(text, default_port);
        if (service.IsValidAddress()) {
            const auto it = inbound_by_service.find(service);
            if (it != inbound_by_service.end()) {
                row.m_resolved = service;
                row.m_connected = true;
                row.m_inbound = it->second;
            }
        } else {
            const auto it = by_name.find(text);
            if (it != by_name.end()) {
                row.m_resolved = it->second.second;
                row.m_connected = true;
                row.m_inbound = it->second.first;
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

void CConnman::AddedNodesLoop() {
    while (true) {
        // One slot is taken before the status is worked out, and with all of them used the thread
        // blocks here. InterruptThreads posts slots to end that wait; the sleeps below then return
        // false and the thread leaves.
        SemaphoreGrant grant(*m_addnode_semaphore);
        bool tried = false;
        for (const AddedNodeStatusRecord& row : AddedNodeStatus()) {
            if (row.m_connected) continue;
            // The previous connection took the slot: another one, if free.
            if (!grant && !grant.TryAcquire()) break;
            OpenOutboundConnection(PeerAddressRecord(), false, &grant, row.m_added_node.c_str(),
                                   ConnectionType::MANUAL);
            tried = true;
            if (!m_interrupt_net.SleepForMillis(m_addnode_attempt_pause_ms)) return;
        }
        // The rest depends on the round: m_addnode_retry_ms after an attempt, m_addnode_idle_ms
        // when there was nothing to try.
        if (!m_interrupt_net.SleepForMillis(tried ? m_addnode_retry_ms : m_addnode_idle_ms)) return;
    }
}
