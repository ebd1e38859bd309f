// The peer manager: the node's P2P protocol above the byte stream.
//
// The connection manager (net.h) owns sockets, framing and the CNode
// records, and runs the message-handler thread; through NetEventsInterface
// it hands every peer to the peer manager, which keeps two records of its
// own per peer (NodeState under the main lock, Peer shared and with locks of
// its own), runs the version handshake, scores misbehaviour and discourages
// peers, relays addresses, and sends the periodic traffic (pings, address
// trickles, fee filters). Two tasks run on the scheduler it is built with:
// the stale-tip check every 45 seconds and the re-broadcast of unbroadcast
// transactions every 10 to 15 minutes; they stop with the manager.
//
// Messages handled here: "version", "verack", "wtxidrelay", "sendaddrv2",
// "sendheaders", "sendcmpct", "addr", "addrv2", "getaddr", "ping", "pong",
// "feefilter", and for the chain "headers", "block", the block entries of
// "inv", "getheaders", "getblocks" and "getdata" (blocks, transactions,
// filtered blocks, extension-block headers and leaf sets); transaction
// relay and compact blocks as said below; for light clients "filterload",
// "filteradd", "filterclear", "mempool", "getcfilters", "getcfheaders" and
// "getcfcheckpt", and the extension-block outputs of "getmwebutxos". Every
// other type is logged and ignored.
//
// Blocks: headers are synchronised with one peer at a time until the best
// header is recent, then blocks of the best header chain are downloaded
// from every suitable peer, at most 16 per peer inside a window of 1024
// above the last common block; a peer blocking the window for 2 s, or a
// block not delivered within the timeout, costs the peer its connection.
// New tips are announced by "headers", "cmpctblock" or "inv", as each peer
// asked. A stored block that cannot be read while serving it takes the
// node's fatal-error path (the request fails; nothing asserts).
//
// Ownership: the node context owns the one instance and destroys it through
// its own type; the records of a peer live from InitializePeer to
// FinalizePeer (a Peer reference taken by a running operation may outlive
// that).
//
// Threads: ProcessMessages and SendMessages run on the message-handler
// thread, one peer at a time; InitializePeer and FinalizePeer on the
// connection manager's threads; the validation callbacks and the scheduled
// tasks on the scheduler thread; FillPeerStateStats and Misbehaving on any
// thread. Destroy the manager only after the connection manager has handed
// back every peer, and without the main lock held: a scheduled task that is
// running holds up the destructor.
//
// Locks: the main lock (cs_main) first, then the orphan lock, then the
// pool's lock, then a peer's locks or the peer table's; the peer table's
// mutex is held for lookups alone, never while another lock is taken. A
// peer's getdata queue lock (Peer::m_getdata_lock) is held only to add or
// take items, with no other lock held and none taken under it: the items
// are served one by one after being taken off, and a handler that holds
// the main lock queues its item once it has released that lock. The
// pool is never asked while a peer's lock is held. The connection
// manager's peer-list lock comes after the main lock and the pool's lock
// (a block connection reaches the peers with both held), and no other
// lock of this unit is held while it is taken. The annotations state these
// orders; the getdata queue is reached only through Peer's methods, which
// refuse a caller that holds the main lock or the orphan lock.
//
// Errors: nothing a peer sends throws out of ProcessMessages: a payload that
// fails to decode drops that message (logged under "net"); violations cost
// misbehaviour points or close the connection. Broken invariants (records
// missing for a connected peer, counters below zero) are assertions.
#ifndef TARNVALE_NET_PROCESSING_H
#define TARNVALE_NET_PROCESSING_H

#include <addrman.h>
#include <blockencodings.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <mw/models/chain/UTXO.h>
#include <net.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <txorphanage.h>
#include <txrequest.h>
#include <validationinterface.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <vector>

class BanMan;
class BlockFilterIndex;
enum class BlockFilterType : uint8_t;
class CBlock;
class CBlockIndex;
class CChainParams;
class CScheduler;
class CCoinsViewCache;
class CTxMemPool;
struct CBlockLocator;
class ChainstateManager;

// "-peerbloomfilters" and "-peerblockfilters": serve Bloom filters and
// compact block filters to peers.
static constexpr bool DEFAULT_PEERBLOOMFILTERS = false;
static constexpr bool DEFAULT_PEERBLOCKFILTERS = true;
// "-feefilter": tell peers the lowest fee rate worth relaying to us.
static constexpr bool DEFAULT_FEEFILTER = true;

// The per-peer relay state of a connection that relays transactions; the
// connection record owns it (CNode::m_tx_relay_state).
using TransactionRelayState = TxRelayState;

// Protocol versions that switch features on.
static constexpr int MIN_PEER_PROTO_VERSION = 31800;
static constexpr int SENDHEADERS_VERSION = 70012;
static constexpr int NO_ALERT_VERSION = 70013;
static constexpr int SHORT_IDS_BLOCKS_VERSION = 70014;
static constexpr int WTXID_RELAY_VERSION = 70016;
static constexpr int BIP0031_VERSION = 60000;

// A score of this many points discourages the peer.
static constexpr int DISCOURAGEMENT_THRESHOLD = 100;
// Most records in one address message, both ways.
static constexpr size_t MAX_ADDR_PER_MESSAGE = 1000;
// Address token bucket: refill per second and capacity.
static constexpr double MAX_ADDR_RATE_PER_SECOND = 0.1;
static constexpr double MAX_ADDR_PROCESSING_TOKEN_BUCKET = 1000.0;
// Longest user agent a peer may send.
static constexpr size_t MAX_SUBVERSION_LENGTH = 256;
// Ping every two minutes.
static constexpr int64_t PING_INTERVAL_MICROS = 120LL * 1000000;
// Average intervals of the fee-filter announcement, the address trickle and
// the own-address advertisement, seconds.
static constexpr int64_t AVG_FEEFILTER_BROADCAST_INTERVAL = 600;
static constexpr int64_t MAX_FEEFILTER_CHANGE_DELAY = 300;
static constexpr int64_t AVG_ADDRESS_BROADCAST_INTERVAL = 30;
static constexpr int64_t AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL = 86400;
// The keyed hasher that picks the peers a gossiped address goes to.
static constexpr uint64_t RANDOMIZER_ID_ADDRESS_RELAY = 0x3cac0035b5866b90ULL;

// The user agent sent in "version": this program's until start-up builds
// it with the "-uacomment" values. Written only before any peer connects.
extern std::string g_user_agent_text;

// Header synchronisation and block download.
// Most headers in one "headers" message, both ways.
static constexpr unsigned int MAX_HEADERS_RESULTS = 2000;
// Most blocks asked of one peer at a time.
static constexpr int MAX_BLOCKS_IN_TRANSIT_PER_PEER = 16;
// Blocks are asked for only this far above the last block shared with the
// peer.
static constexpr int BLOCK_DOWNLOAD_WINDOW = 1024;
// Most hashes in a "getheaders" or "getblocks" locator.
static constexpr unsigned int MAX_LOCATOR_SZ = 101;
// Most items in one "inv", "getdata" or "notfound".
static constexpr size_t MAX_INV_SZ = 50000;
// Most block hashes one "getblocks" answer queues.
static constexpr int MAX_GETBLOCKS_RESULTS = 500;
// Most blocks announced per tip update.
static constexpr int MAX_BLOCKS_TO_ANNOUNCE = 8;
// Block download timeouts in microseconds per target spacing (seconds): the
// base and the addition per other peer downloading validated blocks.
static constexpr int64_t BLOCK_DOWNLOAD_TIMEOUT_BASE = 1000000;
static constexpr int64_t BLOCK_DOWNLOAD_TIMEOUT_PER_PEER = 500000;
// A peer that blocks the download window this long is dropped.
static constexpr int64_t BLOCK_STALLING_TIMEOUT_MICROS = 2000000;
// "cmpctblock" announcements go only to peers at this version or above.
static constexpr int COMPACT_ANNOUNCE_VERSION = 70015;

// The time a gossiped address is kept with: its own, unless that is at or
// below 100000000 or more than 600 seconds after now (seconds), in which
// case it is now minus five days.
uint32_t PlausibleAddressTime(uint32_t time, int64_t now);

// A block asked of a peer, oldest first in its NodeState. m_index is absent
// while the header is unknown; m_validated_headers tells whether it had
// passed the header checks when the request went out.
struct BlockInFlight {
    uint256 m_hash;
    const CBlockIndex* m_index{nullptr};
    bool m_validated_headers{false};
    // The block being rebuilt from a compact block of this peer, if any.
    std::unique_ptr<PartiallyDownloadedBlock> partialBlock;
};

// What the peer manager knows of one connected peer; every access holds the
// main lock (the fields below, and the table of records).
struct NodeState {
    struct ChainSync {
        int64_t m_deadline{0};
        const CBlockIndex* m_work_header{nullptr};
        bool m_getheaders_sent{false};
        bool m_protected{false};
    };

    NodeState(const CService& addr, bool inbound, bool manual)
        : m_address(addr), m_inbound(inbound), m_manual(manual) {}

    const CService m_address;
    bool m_outbound_handshake_done GUARDED_BY(::cs_main){false};
    const CBlockIndex* m_best_known_block GUARDED_BY(::cs_main){nullptr};
    uint256 m_last_unknown_block_hash GUARDED_BY(::cs_main);
    const CBlockIndex* m_last_common_block GUARDED_BY(::cs_main){nullptr};
    const CBlockIndex* m_best_header_sent GUARDED_BY(::cs_main){nullptr};
    int32_t nUnconnectingHeaders GUARDED_BY(::cs_main){0};
    bool m_sync_started GUARDED_BY(::cs_main){false};
    int64_t m_headers_sync_timeout GUARDED_BY(::cs_main){0};
    int64_t m_stalling_since GUARDED_BY(::cs_main){0};
    std::list<BlockInFlight> m_blocks_in_flight GUARDED_BY(::cs_main);
    int64_t m_downloading_since GUARDED_BY(::cs_main){0};
    int32_t m_blocks_in_flight_count GUARDED_BY(::cs_main){0};
    int32_t m_blocks_in_flight_validated GUARDED_BY(::cs_main){0};
    bool m_preferred_download GUARDED_BY(::cs_main){false};
    bool m_prefers_headers GUARDED_BY(::cs_main){false};
    bool m_prefers_compact_announce GUARDED_BY(::cs_main){false};
    bool m_provides_compact_blocks GUARDED_BY(::cs_main){false};
    bool m_has_witness GUARDED_BY(::cs_main){false};
    bool m_has_mweb GUARDED_BY(::cs_main){false};
    bool m_wants_compact_witness GUARDED_BY(::cs_main){false};
    bool m_wants_compact_mweb GUARDED_BY(::cs_main){false};
    bool m_supports_desired_compact_version GUARDED_BY(::cs_main){false};
    ChainSync m_chain_sync GUARDED_BY(::cs_main);
    int64_t m_last_block_announce_time GUARDED_BY(::cs_main){0};
    const bool m_inbound;
    const bool m_manual;
    RollingBloomSet m_announced_inventory_filter GUARDED_BY(::cs_main){3500, 0.000001};
    bool m_relays_by_wtxid GUARDED_BY(::cs_main){false};
};

// The peer manager's shared record of one peer.
struct Peer {
    explicit Peer(NodeId id, int64_t now_micros) : m_id(id), m_addr_token_time(now_micros) {}

    const NodeId m_id;

    // Taken with the main lock held or not; held while a penalty is logged.
    Mutex m_misbehaviour_lock ACQUIRED_AFTER(::cs_main) ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    int32_t m_misbehaviour_score GUARDED_BY(m_misbehaviour_lock){0};
    bool m_discourage_pending GUARDED_BY(m_misbehaviour_lock){false};

    // Items of "getdata" (and blocks too deep for "blocktxn") waiting to
    // be served, in order. The queue is reached only through these, each
    // holding the queue's lock for itself alone, and none called with the
    // main lock or the orphan lock held (see Locks).
    void QueueGetData(std::span<const CInv> items) REQUIRES(!m_getdata_lock)
        EXCLUDES(::cs_main, g_orphans_lock);
    // The front item, taken off the queue: any item, or only a
    // transaction's; none when there is no such item.
    std::optional<CInv> TakeGetData(bool transactions_only) REQUIRES(!m_getdata_lock)
        EXCLUDES(::cs_main, g_orphans_lock);
    bool HasGetData() REQUIRES(!m_getdata_lock) EXCLUDES(::cs_main, g_orphans_lock);
    // A copy of the queue, for tests.
    std::deque<CInv> GetDataQueueCopy() REQUIRES(!m_getdata_lock)
        EXCLUDES(::cs_main, g_orphans_lock);

    // Message-handler thread only.
    double m_addr_tokens{1.0};
    int64_t m_addr_token_time;
    std::atomic<uint64_t> m_addr_rate_limited{0};
    std::atomic<uint64_t> m_addr_processed{0};

    // The connection record, for address relay; valid while the record is
    // in the peer table (FinalizePeer removes it before the record goes).
    CNode* m_node{nullptr};

    // Orphans to retry because a parent of theirs arrived from this peer.
    std::set<uint256> m_orphans_to_retry GUARDED_BY(g_orphans_lock);

private:
    // Nothing is taken under it.
    Mutex m_getdata_lock ACQUIRED_AFTER(::cs_main, g_orphans_lock, CTxMemPool::m_pool_lock);
    std::deque<CInv> m_getdata_queue GUARDED_BY(m_getdata_lock);
};
using PeerRef = std::shared_ptr<Peer>;

struct PeerStateStats {
    int32_t m_misbehaviour_score{0};
    int32_t m_sync_height{-1};
    int32_t m_common_height{-1};
    std::vector<int32_t> m_heights_in_flight;
    uint64_t m_addr_processed{0};
    uint64_t m_addr_rate_limited{0};
};

// "getmwebutxos": the most outputs one request may ask for, and the
// encodings of each output in the answer: the whole output; its id alone
// (32 bytes); the whole output with the range proof's 32-byte hash in place
// of the proof.
static constexpr uint16_t MAX_REQUESTED_MWEB_UTXOS = 4096;
static constexpr uint8_t MWEB_UTXO_FORMAT_FULL = 0;
static constexpr uint8_t MWEB_UTXO_FORMAT_HASH_ONLY = 1;
static constexpr uint8_t MWEB_UTXO_FORMAT_COMPACT = 2;
// The output runs kept for repeated "getmwebutxos" requests until the tip
// moves, counted as their outputs' full serialized size: at most this much
// read for one peer's requests (one answer at the message limit) and in
// all. A run larger than a peer's share is not kept.
static constexpr uint64_t MAX_MWEB_SEGMENT_CACHE_BYTES_PER_PEER = 4000000;
static constexpr uint64_t MAX_MWEB_SEGMENT_CACHE_BYTES = 16000000;

// The "mwebutxos" answer: unspent outputs of the extension-block output tree
// from a start leaf on, at a recent block, with the tree hashes that prove
// them against the output root of that block's extension-block header.
struct MwebUtxosMessage {
    uint256 block_hash;
    uint64_t start_index{0};
    uint8_t output_format{MWEB_UTXO_FORMAT_FULL};
    // The outputs in leaf order, each with the format it is written in.
    std::vector<std::pair<uint8_t, UTXO::CPtr>> utxos;
    // The segment's node hashes by increasing position, then the bagged
    // peaks right of the last output's mountain when there are any.
    std::vector<mw::Hash> proof_hashes;
};

// Writes the "mwebutxos" payload: block hash (32 bytes), start index
// (CompactSize), output format (1 byte), the outputs (CompactSize count; per
// output its leaf number as a CompactSize, then the output in its format),
// the proof hashes (CompactSize count, 32 bytes each). Outputs must not be
// null. Throws StreamFailure "Unsupported MWEB UTXO serialization format" at
// an entry whose format is none of the three; the stream then holds the
// bytes before that entry.
void WriteMwebUtxosMessage(CDataStream& s, const MwebUtxosMessage& message);

class PeerManager final : public CValidationInterface, public NetEventsInterface {
public:
    // Keeps references to every collaborator; ban_manager may be null (then
    // nobody is discouraged, only disconnected). Reads "-dropmessagestest"
    // (a value below 1 drops nothing), "-feefilter", "-maxmempool",
    // "-blocksonly" and "-logips" once.
    PeerManager(const CChainParams& chain_params, CConnman& connections, BanMan* ban_manager,
                CScheduler& scheduler, ChainstateManager& chainstates, CTxMemPool& pool);
    ~PeerManager();
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    // NetEventsInterface.
    void InitializePeer(CNode* node) override REQUIRES(!m_peers_lock);
    void FinalizePeer(const CNode& node, bool& update_connection_time) override
        REQUIRES(!m_peers_lock);
    bool ProcessMessages(CNode* node, std::atomic<bool>& interrupt) override
        REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);
    bool SendMessages(CNode* node) override REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);

    // Handles one received message; may throw on a malformed payload
    // (ProcessMessages catches it).
    void ProcessMessage(CNode& node, const std::string& msg_type, CDataStream& payload,
                        int64_t receive_time_micros, const std::atomic<bool>& interrupt)
        REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);
    // Sends our "version" with the given time (seconds).
    void SendVersionMessage(CNode& node, int64_t time_seconds);

    // Adds points (must be above 0, assertion "howmuch > 0"); marks the peer
    // when its score crosses DISCOURAGEMENT_THRESHOLD. Unknown peers: nothing.
    void Misbehaving(NodeId id, int howmuch, const std::string& message) REQUIRES(!m_peers_lock);
    // Acts on a pending mark. Returns: whether the peer was disconnected.
    bool ActOnDiscouragementFlag(CNode& node) REQUIRES(!m_peers_lock);
    // The points of an invalid transaction (100 for a consensus failure,
    // none otherwise) and of an invalid block or header, by result code
    // (none for data that came as a compact block where it may have been
    // altered in transit). A non-empty message without points is logged
    // under "net". Take or hold the main lock as the caller likes. Returns:
    // whether points were given.
    bool PenalizeForInvalidTx(NodeId id, const TxCheckState& state, const std::string& message)
        REQUIRES(!m_peers_lock);
    bool PenalizeForInvalidBlock(NodeId id, const BlockCheckState& state, bool via_compact_block,
                                 const std::string& message) REQUIRES(!m_peers_lock);

    // Returns: false when the peer has no records.
    bool FillPeerStateStats(NodeId id, PeerStateStats& stats) const REQUIRES(!m_peers_lock);
    void SetLastBlockAnnounceTime(NodeId id, int64_t time_seconds);

    // Queues a gossiped address for up to two fully connected peers chosen
    // by keyed hashing (the same ones for a whole day).
    void RelayGossipedAddress(const PeerAddressRecord& addr, bool reachable)
        REQUIRES(!m_peers_lock);

    // CValidationInterface, on the scheduler thread. A connected block
    // records the time of the last tip update (the stale-tip check reads
    // it), enters its transactions' txids and wtxids into the
    // recently-confirmed filter and drops them from the request tracker; a
    // disconnected block empties that filter.
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions& positions) override
        REQUIRES(!m_recently_confirmed_lock);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                           const CBlockIndex* index) override REQUIRES(!m_recently_confirmed_lock);
    void ChainStateFlushed(const CBlockLocator& locator) override;

    // Queues an announcement of one transaction (by wtxid for peers that
    // relay by wtxid, else by txid) for every fully connected peer that
    // relays transactions and is not known to have it. Takes the
    // connection manager's peer-list lock, then each peer's relay lock. The
    // caller holds the main lock, as the callers of
    // SendTransactionAnnouncements do: nothing is queued while that has
    // released the relay locks (see there).
    void RelayTransaction(const uint256& txid, const uint256& wtxid)
        REQUIRES(::cs_main, !m_peers_lock);
    // Re-announces the pool's unbroadcast transactions (those no longer in
    // the pool leave the set) and schedules itself again in 10 to 15
    // minutes. Scheduler thread.
    void ReattemptInitialBroadcast(CScheduler& scheduler) REQUIRES(!m_peers_lock);
    // The 45-second task: evicts one surplus outbound peer, and at most
    // every 150 seconds decides whether the tip looks stale (no block
    // connected for three target spacings and none in flight), in which
    // case the connection manager may open one extra outbound connection.
    // Takes the main lock. Scheduler thread.
    void CheckStaleTip() REQUIRES(!m_peers_lock);
    // Disconnects the outbound peer that announced a block longest ago when
    // the connection manager has more outbound peers than it wants (kept
    // when connected for at most 30 seconds or downloading). The caller
    // holds the main lock.
    void EvictExtraOutboundPeers(int64_t now_seconds) REQUIRES(::cs_main, !m_peers_lock);
    // The chain-sync check of an outbound peer whose header synchronisation
    // started: a peer whose best known block stays below our tip's work for
    // 1200 seconds is sent a probing "getheaders", and disconnected when
    // 120 more seconds bring no progress. Protected peers are exempt.
    void ConsiderOutboundEviction(CNode& node, int64_t now_seconds) REQUIRES(::cs_main);

    // Header synchronisation, block download and block announcements.
    //
    // Tip updated (scheduler thread, no main lock): gives the height to the
    // connection manager and, outside initial download, queues the new
    // blocks (at most 8, oldest first) for announcement to every peer whose
    // starting height is not 2000 or more above it.
    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                         bool initial_download) override REQUIRES(!m_peers_lock);
    // A block extending the tip passed its checks (synchronous, the main
    // lock held): fills the recent-block cache and pushes the block as
    // "cmpctblock" to the peers that asked for high-bandwidth announcements
    // and know its parent. Only the first block at each height.
    void NewPoWValidBlock(const CBlockIndex* index,
                          const std::shared_ptr<const CBlock>& block) override
        REQUIRES(!m_peers_lock);
    // Validation's verdict on a block a peer sent (synchronous): punishes
    // the sender of an invalid block; the sender of a valid block that was
    // the only one in flight becomes a high-bandwidth announcer.
    void BlockChecked(const CBlock& block, const BlockCheckState& state) override
        REQUIRES(!m_peers_lock);

    // ---- Transaction relay, orphans and compact blocks

    // Hands one transaction announcement to the request tracker, delayed 2 s
    // each for a non-preferred peer, a txid announcement while some peer
    // relays by wtxid, and a peer (without the relay permission) with 100
    // requests in flight; ignored beyond 5000 tracked announcements of a
    // peer without that permission.
    void RegisterTxAnnouncement(const CNode& node, const GenericTxId& gtxid, int64_t now_micros)
        REQUIRES(::cs_main);
    // Whether the transaction needs no download: an orphan, recently
    // confirmed, recently refused (that filter is emptied whenever the tip
    // changed) or in the pool.
    bool TxAlreadyKnown(const GenericTxId& gtxid) REQUIRES(::cs_main, !m_recently_confirmed_lock);
    // Retries the orphans named in the set (smallest txid first), removing
    // them from it, until one is accepted or removed.
    void ProcessOrphans(std::set<uint256>& orphan_work_set)
        REQUIRES(::cs_main, g_orphans_lock, !m_peers_lock);
    // Sends the requested transactions of `block` as "blocktxn", or, when a
    // position is beyond the block, 100 points and nothing.
    void AnswerGetBlockTxn(CNode& node, const CBlock& block, const BlockTxnRequest& request)
        REQUIRES(!m_peers_lock);
    // Replaces the recent-block cache (the newest block announced, its
    // compact form and the rules that apply to it).
    void SetRecentBlock(const std::shared_ptr<const CBlock>& block,
                        const std::shared_ptr<const CBlockHeaderAndShortTxIDs>& compact,
                        bool has_witness, bool has_mweb);
    // A transaction announced to some peer in the last 15 minutes, by txid
    // or wtxid; null when none.
    CTransactionRef FindInRelayMemory(const uint256& hash) const REQUIRES(::cs_main);
    size_t RelayMemorySize() const;

    // For tests and statistics.
    // The answers to a filtered-block and an extension-block-header item of
    // "getdata" for a block already read: "merkleblock" with the matched
    // transactions as "tx" when the peer has a Bloom filter (the filter is
    // updated by the matching), else nothing; "mwebheader" when the block has
    // an integrating transaction and an extension block, else nothing.
    void SendFilteredBlock(CNode& node, const CBlock& block);
    void SendMwebHeader(CNode& node, const CBlock& block);

    // The answer to an extension-block leaf-set item of "getdata" (after the
    // caller has let the chain finish connecting the block): "mwebleafset"
    // for an active-chain block at most 10 below the tip, from a view of the
    // chain state rewound to it; refusals as the request rules say.
    void SendMwebLeafSet(CNode& node, const uint256& hash);
    // Rewinds of the chain state done for extension-block requests so far.
    uint64_t MwebRewindCount() const { return m_mweb_rewinds.m_rewinds.load(); }
    // The bytes of extension-block output runs kept for "getmwebutxos", in
    // all and for the runs `peer`'s requests read.
    uint64_t MwebSegmentCacheBytes() const REQUIRES(::cs_main) {
        return m_mweb_rewinds.m_segment_bytes;
    }
    uint64_t MwebSegmentCacheBytesOf(NodeId peer) const REQUIRES(::cs_main);

    bool IsRecentlyConfirmed(const uint256& hash) const REQUIRES(!m_recently_confirmed_lock);
    size_t BlocksInFlightCount() const;
    int64_t NextStaleTipCheck() const;
    static int64_t LastTipUpdateTime();
    static void SetLastTipUpdateTime(int64_t seconds);

    // For statistics and tests: the records currently kept.
    PeerRef FindPeer(NodeId id) const REQUIRES(!m_peers_lock);
    size_t NodeStateCount() const;
    size_t PeerCount() const REQUIRES(!m_peers_lock);
    // Runs fn on the peer's NodeState under the main lock (a lambda states
    // REQUIRES(::cs_main): a template, so that clang checks the call).
    // Returns: whether the record exists.
    template <typename Fn>
    bool WithNodeState(NodeId id, const Fn& fn) {
        LOCK(::cs_main);
        NodeState* state = NodeStateOf(id);
        if (!state) return false;
        fn(*state);
        return true;
    }
    int WtxidRelayPeerCount() const;
    int PreferredDownloadCount() const;

private:
    NodeState* NodeStateOf(NodeId id) REQUIRES(::cs_main);
    // The ids in the peer table, copied under its lock.
    std::vector<NodeId> PeerIds() const REQUIRES(!m_peers_lock);

    void HandleVersion(CNode& node, Peer& peer, CDataStream& payload) REQUIRES(!m_peers_lock);
    void HandleVerack(CNode& node);
    void HandleSendCompact(CNode& node, CDataStream& payload);
    void HandleAddr(CNode& node, Peer& peer, const std::string& msg_type, CDataStream& payload,
                    const std::atomic<bool>& interrupt) REQUIRES(!m_peers_lock);
    void HandleGetAddr(CNode& node, Peer& peer);
    void HandlePong(CNode& node, CDataStream& payload, int64_t receive_time_micros);
    void HandleFeeFilter(CNode& node, CDataStream& payload);

    // Light-client service: Bloom filters, "mempool", the compact-filter
    // requests and the extension-block items of "getdata".
    // Handles the message when it is one of these; false otherwise.
    bool HandleLightClientMessage(CNode& node, const std::string& msg_type, CDataStream& payload)
        REQUIRES(!m_peers_lock);
    void HandleFilterLoad(CNode& node, CDataStream& payload) REQUIRES(!m_peers_lock);
    void HandleFilterAdd(CNode& node, CDataStream& payload) REQUIRES(!m_peers_lock);
    void HandleFilterClear(CNode& node);
    void HandleMempoolRequest(CNode& node);
    // A "getcfilters" or "getcfheaders" body, read and checked.
    struct BlockFilterRange {
        uint8_t type_byte{0};
        uint32_t start_height{0};
        uint256 stop_hash;
        const CBlockIndex* stop_index{nullptr};
        BlockFilterIndex* filter_index{nullptr};
    };
    bool ReadBlockFilterRange(CNode& node, CDataStream& payload, uint32_t max_count,
                              BlockFilterRange& range);
    void HandleGetCFilters(CNode& node, CDataStream& payload);
    void HandleGetCFHeaders(CNode& node, CDataStream& payload);
    void HandleGetCFCheckpt(CNode& node, CDataStream& payload);
    // Whether a block-filter request may be served; on true, `stop_index`
    // and `filter_index` are set. Marks the peer for disconnection on a bad
    // request. Takes the main lock for the lookup only.
    bool ValidateBlockFilterRequest(CNode& node, const CChainParams& chain_params,
                                    BlockFilterType filter_type, uint32_t start_height,
                                    const uint256& stop_hash, uint32_t max_height_diff,
                                    const CBlockIndex*& stop_index,
                                    BlockFilterIndex*& filter_index);

    // Transaction relay, orphans and compact blocks.
    bool HandleRelayMessage(CNode& node, Peer& peer, const std::string& msg_type,
                            CDataStream& payload, const std::atomic<bool>& interrupt)
        REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);
    void HandleInv(CNode& node, CDataStream& payload, const std::atomic<bool>& interrupt)
        REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);
    void HandleTx(CNode& node, Peer& peer, CDataStream& payload)
        REQUIRES(!m_peers_lock, !m_recently_confirmed_lock);
    void HandleNotFound(CNode& node, CDataStream& payload);
    void HandleCompactBlock(CNode& node, CDataStream& payload) REQUIRES(!m_peers_lock);
    void HandleBlockTxn(CNode& node, const BlockTxnResponse& response) REQUIRES(!m_peers_lock);
    void HandleGetBlockTxn(CNode& node, Peer& peer, CDataStream& payload) REQUIRES(!m_peers_lock);
    // The transaction trickle of the sending pass: when the peer's batch is
    // due (every pass for a noban peer), "inv" of the whole pool after its
    // "mempool" request, then of its queued announcements still in the pool
    // (best first, at most a batch); queued ids no longer in the pool leave
    // the queue. The peer's relay locks are released while the pool is
    // asked (they come after the pool's lock) and taken again for the
    // "inv". The caller holds the main lock, as every caller of
    // RelayTransaction does, and the pool admits transactions only under
    // it: so no queued id that the pool lacked when asked can enter it, and
    // be queued again, before the second take (it would be dropped as gone
    // and never announced).
    void SendTransactionAnnouncements(CNode& node, int64_t now_micros) REQUIRES(::cs_main);
    void SendTransactionRequests(CNode& node, int64_t now_micros)
        REQUIRES(::cs_main, !m_recently_confirmed_lock);
    void RememberRelayedTransaction(const CTransactionRef& tx, int64_t now_micros)
        REQUIRES(::cs_main);

    // Block download routines shared with the compact-block handlers
    // (net_processing_blocks.cpp).
    using BlocksInFlightMap =
        std::map<uint256, std::pair<NodeId, std::list<BlockInFlight>::iterator>>;
    // INV_WITNESS_FLAG, and INV_MWEB_FLAG with it, for the data both sides
    // have; 0 without records.
    uint32_t BlockFetchFlags(const CNode& node) REQUIRES(::cs_main);
    // Raises the peer's best known block to the announced one, or remembers
    // the hash until its header is known.
    void NoteBlockAnnouncement(NodeId id, const uint256& hash) REQUIRES(::cs_main);
    // The tip is younger than 20 target spacings.
    bool CanFetchDirectly(const Consensus::Params& params) REQUIRES(::cs_main);
    BlocksInFlightMap::iterator FindBlockInFlight(const uint256& hash) REQUIRES(::cs_main);
    // Marks a block as asked of the peer. With `out`, the caller gets the
    // map's handle of the entry, and a partial compact block over `pool` to
    // rebuild into. Returns: false when it was already asked of this peer
    // (out: that entry).
    bool RecordBlockInFlight(CTxMemPool* pool, NodeId id, const uint256& hash,
                             const CBlockIndex* index, std::list<BlockInFlight>::iterator** out)
        REQUIRES(::cs_main);
    // Forgets the request of a block from whichever peer. Returns: whether
    // it was in flight.
    bool ClearBlockInFlight(const uint256& hash) REQUIRES(::cs_main);
    // Headers from a "headers" message (via_compact_block false) or a
    // compact block's header (true): checks they connect and chain, hands
    // them to validation, notes the announcement, asks for more after a
    // full message and fetches short announcements directly.
    void ProcessHeaders(CNode& node, const std::vector<BlockHeader>& headers,
                        bool via_compact_block) EXCLUDES(::cs_main) REQUIRES(!m_peers_lock);
    void RefreshBestKnownBlock(NodeState& state) REQUIRES(::cs_main);
    static bool PeerKnowsHeader(const NodeState& state, const CBlockIndex* index)
        REQUIRES(::cs_main);
    void ChooseBlocksToDownload(NodeId id, int count, std::vector<const CBlockIndex*>& blocks,
                                NodeId& staller) REQUIRES(::cs_main);
    // The stream flags of a compact block (or "blocktxn") for the peer: no
    // witness data or no extension block unless it asked for them.
    static int CompactBlockStreamFlags(const NodeState& state) REQUIRES(::cs_main);
    void SendCompactBlock(CNode& node, const CBlockHeaderAndShortTxIDs& compact, int version,
                          const NodeState& state) REQUIRES(::cs_main);
    void SendGetHeaders(CNode& node, const CBlockIndex* from, const uint256& stop)
        REQUIRES(::cs_main);
    void SendHeaders(CNode& node, const std::vector<BlockHeader>& headers);
    bool BlockRequestPermitted(const CBlockIndex* index) const REQUIRES(cs_main);
    // Handlers; each takes the locks it needs.
    void HandleHeaders(CNode& node, CDataStream& payload) REQUIRES(!m_peers_lock);
    void HandleBlock(CNode& node, CDataStream& payload);
    // One block entry of an "inv"; `best_announced`
    // keeps the last unknown block, whose headers are asked for after the
    // message (RequestAnnouncedHeaders).
    void HandleBlockInv(CNode& node, NodeState& state, const CInv& inv,
                        std::optional<uint256>& best_announced) REQUIRES(::cs_main);
    void RequestAnnouncedHeaders(CNode& node, const uint256& hash) REQUIRES(::cs_main);
    void HandleGetHeaders(CNode& node, CDataStream& payload);
    void HandleGetBlocks(CNode& node, CDataStream& payload);
    void HandleGetData(CNode& node, Peer& peer, CDataStream& payload,
                       const std::atomic<bool>& interrupt) REQUIRES(!m_peers_lock);
    // Serves the front of the peer's queue: transactions in a batch, then
    // at most one other item (a block or a leaf set), each taken off the
    // queue before it is served, and "notfound" for the transactions it
    // cannot give; with the send buffer full, or on interrupt, the rest
    // stays queued. Message-handler thread; serving takes the main lock.
    void ServeGetDataRequests(CNode& node, Peer& peer, const std::atomic<bool>& interrupt)
        EXCLUDES(::cs_main);
    void ProcessGetBlockData(CNode& node, const CInv& inv);
    // A request for a stored block that does not read back (`damage` as
    // ReadBlockFromDisk gives it, empty when its file could not be read):
    // logged, and the peer gets NOTFOUND for `inv`, never the block.
    void RefuseStoredBlock(CNode& node, const CInv& inv, const std::string& damage);
    // Connects a requested block that waits to be connected.
    void MaybeActivateChainForRequest(const CInv& inv) EXCLUDES(::cs_main);
    // Steps of the sending pass.
    void MaybeStartHeaderSync(CNode& node, NodeState& state) REQUIRES(::cs_main);
    void SendBlockAnnouncements(CNode& node, NodeState& state) REQUIRES(::cs_main);
    void SendBlockInventory(CNode& node);
    // Returns: true when the peer was marked for disconnection.
    bool CheckDownloadTimeouts(CNode& node, NodeState& state, int64_t now_micros)
        REQUIRES(::cs_main);
    void RequestBlocks(CNode& node, NodeState& state, std::vector<CInv>& requests)
        REQUIRES(::cs_main);
    void PromoteCompactAnnouncer(NodeId id) REQUIRES(::cs_main);

    void MaybeSendPing(CNode& node, int64_t now_micros);
    void MaybeSendAddresses(CNode& node, int64_t now_micros);
    void MaybeSendFeeFilter(CNode& node, int64_t now_micros);
    bool InInitialBlockDownload() const;

    void Send(CNode& node, const std::string& msg_type, const CDataStream& payload);
    void Send(CNode& node, const std::string& msg_type);

    const CChainParams& m_chain_params;
    CConnman& m_connections;
    BanMan* const m_ban_manager;
    ChainstateManager& m_chainstates;
    CTxMemPool& m_pool;
    TxAnnouncementTracker m_txrequest;
    int64_t m_next_stale_tip_check GUARDED_BY(::cs_main){0};

    // The scheduled tasks reach the manager through this anchor, which the
    // destructor clears under its lock: a task queued on a scheduler that
    // outlives the manager then does nothing and stops rescheduling.
    // A running task holds the anchor's lock, and the tasks take the main
    // lock.
    struct TaskAnchor {
        explicit TaskAnchor(PeerManager* manager) : m_manager(manager) {}
        Mutex m_mutex ACQUIRED_BEFORE(::cs_main);
        PeerManager* m_manager GUARDED_BY(m_mutex);
    };
    const std::shared_ptr<TaskAnchor> m_task_anchor{std::make_shared<TaskAnchor>(this)};
    // The destructor's: waits for a running task; later ones find no
    // manager.
    void DetachTasks() EXCLUDES(m_task_anchor->m_mutex);
    void ScheduleStaleTipCheck(CScheduler& scheduler);
    static void ScheduleInitialBroadcast(const std::shared_ptr<TaskAnchor>& anchor,
                                         CScheduler& scheduler);

    int64_t m_drop_messages_test{0};
    bool m_fee_filter_enabled{DEFAULT_FEEFILTER};
    uint64_t m_max_mempool_bytes{0};
    bool m_blocks_only{false};
    bool m_log_ips{false};

    // Views of the chain state rewound to recent blocks, shared by every
    // peer's extension-block requests so that repeats cost no rewind, and
    // the output runs already read from them for "getmwebutxos", so that a
    // repeated request costs no reading either. Valid for one tip: dropped
    // when the tip moves or the chain state flushes. The main lock's, but
    // for the rewind counter.
    struct MwebSegment {
        // Empty when the run could not be built (the request is refused).
        std::vector<UTXO::CPtr> utxos;
        // The node hashes, then the bagged peaks when there are any.
        std::vector<mw::Hash> proof_hashes;
    };
    // Block, start index and count.
    using MwebSegmentKey = std::tuple<uint256, uint64_t, uint16_t>;
    // A kept run, charged to the peer whose request read it.
    struct CachedSegment {
        std::shared_ptr<const MwebSegment> segment;
        NodeId peer{0};
        uint64_t bytes{0};
    };
    struct MwebRewindCache {
        uint256 m_tip GUARDED_BY(::cs_main);
        // The coins cache the views were rewound over: a new one (the
        // chain state's cache was rebuilt) makes them all stale.
        const CCoinsViewCache* m_base GUARDED_BY(::cs_main){nullptr};
        std::map<uint256, std::shared_ptr<CCoinsViewCache>> m_views GUARDED_BY(::cs_main);
        std::map<MwebSegmentKey, CachedSegment> m_segments GUARDED_BY(::cs_main);
        // Oldest first; the kept bytes in all and per peer.
        std::deque<MwebSegmentKey> m_segment_order GUARDED_BY(::cs_main);
        uint64_t m_segment_bytes GUARDED_BY(::cs_main){0};
        std::map<NodeId, uint64_t> m_segment_bytes_by_peer GUARDED_BY(::cs_main);
        std::atomic<uint64_t> m_rewinds{0};
        void Clear() REQUIRES(::cs_main) {
            m_views.clear();
            m_segments.clear();
            m_segment_order.clear();
            m_segment_bytes = 0;
            m_segment_bytes_by_peer.clear();
        }
        // Drops the run at `at` in m_segment_order; returns the next one.
        std::deque<MwebSegmentKey>::iterator Evict(std::deque<MwebSegmentKey>::iterator at)
            REQUIRES(::cs_main);
    };
    MwebRewindCache m_mweb_rewinds;
    // The view rewound to `block` (in the active chain, within reach of the
    // tip), from the cache or made now; null when the rewind fails (a
    // failure is remembered like a view, so a repeat costs no rewind either).
    std::shared_ptr<CCoinsViewCache> RewoundView(const CBlockIndex* block) REQUIRES(::cs_main);

    // The log lines of one kind of extension-block request that names a
    // recent block.
    struct MwebRequestTexts {
        const char* initial_download;
        const char* not_in_active_chain;
        const char* too_deep;
        const char* without_data;
    };
    // The view of the chain state rewound to the block `hash` names, when
    // an extension-block request for it may be served: in the active chain,
    // at most 10 below the tip, with its block and extension-block data
    // stored, outside initial download. Otherwise null, after the matching
    // log line; a block too deep or without data also marks the peer for
    // disconnection unless it has noban, and a failed rewind marks it
    // whatever its permissions.
    std::shared_ptr<CCoinsViewCache> ServableMwebView(CNode& node, const uint256& hash,
                                                      const MwebRequestTexts& texts)
        REQUIRES(::cs_main);
    // "getmwebutxos": answers "mwebutxos" from the rewound view of the
    // requested block, or refuses as ServableMwebView and the request's own
    // limits say.
    void HandleGetMwebUtxos(CNode& node, CDataStream& payload);
    // The run of unspent outputs from `start_index` (at most `count`) in a
    // view rewound to `block`, with its proof, from the cache or read now
    // for `peer` (and then kept within the cache's bounds, oldest dropped
    // first).
    std::shared_ptr<const MwebSegment> CachedMwebSegment(const CCoinsViewCache& view,
                                                         const uint256& block, uint64_t start_index,
                                                         uint16_t count, NodeId peer)
        REQUIRES(::cs_main);

    std::map<NodeId, NodeState> m_node_states GUARDED_BY(::cs_main);
    int m_sync_started_peers GUARDED_BY(::cs_main){0};
    int m_preferred_download_peers GUARDED_BY(::cs_main){0};
    int m_peers_with_validated_downloads GUARDED_BY(::cs_main){0};
    int m_outbound_peers_with_protect_from_disconnect GUARDED_BY(::cs_main){0};
    int m_wtxid_relay_peers GUARDED_BY(::cs_main){0};
    // Block hash to the peer it is asked of and its entry in that peer's
    // list.
    std::map<uint256, std::pair<NodeId, std::list<BlockInFlight>::iterator>> mapBlocksInFlight
        GUARDED_BY(::cs_main);
    // High-bandwidth compact-block announcers, oldest first (at most 3).
    std::list<NodeId> m_compact_announcers GUARDED_BY(::cs_main);
    // Height of the last block pushed by NewPoWValidBlock.
    int m_highest_fast_announce GUARDED_BY(::cs_main){0};
    // Ids of transactions recently refused by the pool (made at construction).
    const std::unique_ptr<RollingBloomSet> m_recent_rejects PT_GUARDED_BY(::cs_main){
        std::make_unique<RollingBloomSet>(120000, 0.000001)};

    // Taken with the main lock held or not; nothing is taken under it.
    mutable Mutex m_recently_confirmed_lock ACQUIRED_AFTER(::cs_main);
    // Txids and wtxids of transactions in recently connected blocks (made
    // at construction).
    const std::unique_ptr<RollingBloomSet> m_recently_confirmed PT_GUARDED_BY(
        m_recently_confirmed_lock){std::make_unique<RollingBloomSet>(48000, 0.000001)};

    // Held for lookups alone: nothing is taken under it.
    mutable Mutex m_peers_lock ACQUIRED_AFTER(::cs_main, g_orphans_lock, CTxMemPool::m_pool_lock,
                                              Peer::m_misbehaviour_lock);
    std::map<NodeId, PeerRef> m_peers GUARDED_BY(m_peers_lock);

    // Transaction relay and compact blocks. Main lock: the tip at the last
    // reset of the recent rejects, the relay memory with its expiry queue
    // (insertion order is expiry order), and the senders of blocks handed
    // to validation (peer, whether it came as a full block).
    uint256 m_recent_rejects_tip GUARDED_BY(::cs_main);
    std::map<uint256, CTransactionRef> g_relay_memory GUARDED_BY(::cs_main);
    std::deque<std::pair<int64_t, std::map<uint256, CTransactionRef>::iterator>>
        g_relay_memory_expiry GUARDED_BY(::cs_main);
    std::map<uint256, std::pair<NodeId, bool>> g_block_sources GUARDED_BY(::cs_main);
    // The recent-block cache, under its own lock (after the main lock).
    mutable RecursiveMutex g_recent_block_lock ACQUIRED_AFTER(::cs_main);
    uint256 g_recent_block_hash GUARDED_BY(g_recent_block_lock);
    std::shared_ptr<const CBlock> g_recent_block GUARDED_BY(g_recent_block_lock);
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> g_recent_compact_block
        GUARDED_BY(g_recent_block_lock);
    bool g_recent_compact_has_witness GUARDED_BY(g_recent_block_lock){false};
    bool g_recent_compact_has_mweb GUARDED_BY(g_recent_block_lock){false};
};

#endif  // TARNVALE_NET_PROCESSING_H
