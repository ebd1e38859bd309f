/*
 * Runs the peer protocol from handshake to disconnect. InitializePeer makes two records per
 * connection, a NodeState under the main lock and a Peer in its own table, and FinalizePeer
 * removes both together with their share of the global counters. ProcessMessages takes at most one
 * received message per call and hands it to ProcessMessage; many handlers only queue or mark work,
 * which SendMessages turns into outgoing batches while holding the main lock. Validation callbacks
 * and two scheduled tasks change the same state. Where locks nest, the main lock comes before the
 * orphan lock and the peers' own locks.
 */
#include <banman.h>
#include <blockfilter.h>
#include <bloom.h>
#include <chainparams.h>
#include <client_version.h>
#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <index/blockfilterindex.h>
#include <logging.h>
#include <merkleblock.h>
#include <mw/mmr/LeafSet.h>
#include <net_processing.h>
#include <netbase.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <protocol.h>
#include <scheduler.h>
#include <timedata.h>
#include <txmempool.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <chrono>
#include <exception>
#include <limits>
#include <set>
#include <typeinfo>

namespace {

// Address times at or below this are implausible, as are those more than
// the tolerance ahead; both are given an age of five days.
constexpr int64_t IMPLAUSIBLE_ADDRESS_TIME = 100000000;
// HandleAddr uses the same 600 seconds backwards: an address last seen within that span before now
// counts as fresh enough to pass on to other peers.
constexpr int64_t ADDRESS_FUTURE_TOLERANCE = 600;
constexpr int64_t IMPLAUSIBLE_ADDRESS_AGE = 432000;
// Only addresses from messages this small are relayed further.
constexpr size_t MAX_ADDR_TO_RELAY_PER_MESSAGE = 10;
// The address manager's penalty for gossiped addresses, seconds.
constexpr int64_t ADDRESS_TIME_PENALTY = 7200;
// A percentage, given to both address sources in HandleGetAddr next to the limit on the number of
// addresses.
constexpr size_t MAX_PCT_ADDR_TO_SEND = 23;
// A trickle releases a queue's storage above this capacity.
constexpr size_t MAX_ADDR_QUEUE_KEPT = 40;

// The scheduled tasks: the stale-tip check every 45 s, the re-broadcast of
// unbroadcast transactions every 10 minutes plus up to 5 more.
constexpr int64_t STALE_CHECK_INTERVAL_MS = 45 * 1000;
constexpr int64_t REBROADCAST_BASE_MS = 600 * 1000;
constexpr uint64_t REBROADCAST_SPREAD_MS = 300 * 1000;
// Stale-tip decisions at most this often, seconds.
constexpr int64_t STALE_TIP_DECISION_INTERVAL = 150;
// An outbound peer has this long to reach our tip's work, then this long to
// answer the probing getheaders, seconds.
constexpr int64_t CHAIN_SYNC_TIMEOUT = 1200;
constexpr int64_t HEADERS_RESPONSE_TIME = 120;
// A surplus outbound peer this young is kept, seconds.
constexpr int64_t MINIMUM_CONNECT_TIME = 30;

// When a block was last connected to the tip, seconds; 0 until then.
std::atomic<int64_t> g_last_tip_update_time{0};

// The fixed "alert" of old peers: the 92-byte body telling them the alert
// key is compromised, then a 70-byte DER signature. The signature never
// verified against anything but the retired key; peers only show the text.
std::vector<unsigned char> BuildAlertPayload() {
    CDataStream body(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    // The widths have to add up to the 92 bytes asserted below: 4 + 8 + 8 + 4 + 4 = 28 for this
    // line, 1 for an empty list, 4 + 4 for two integers, 1 for an empty list, 4 for an integer, 1
    // for an empty string, 1 + 47 for the text with its length byte, and 1 for the last empty
    // string. Changing the text changes the total.
    body << int32_t{1} << int64_t{1499985685} << int64_t{2147483647} << int32_t{2147483647}
         << int32_t{2147483646};
    PutCompactSize(body, 0);
    body << int32_t{0} << int32_t{2147483647};
    PutCompactSize(body, 0);
    body << int32_t{2147483647};
    PutCompactSize(body, 0);
    body << std::string("URGENT: Alert key compromised, upgrade required");
    PutCompactSize(body, 0);
    assert(body.size() == 92);

    // DER framing: a sequence of 0x44 = 68 bytes that holds two integers, each with a tag byte, a
    // length byte and 32 bytes of value. That makes 2 + 34 + 34 = 70. Both values start below 0x80
    // (0x40 and 0x10), so neither needs the extra zero byte DER demands to keep an integer
    // positive.
    std::vector<unsigned char> sig{0x30, 0x44, 0x02, 0x20};
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x40 + i));
    sig.push_back(0x02);
    sig.push_back(0x20);
    for (int i = 0; i < 32; ++i) sig.push_back(static_cast<unsigned char>(0x10 + i));
    assert(sig.size() == 70);

    CDataStream out(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    // Both parts go out as byte vectors, each behind a one-byte length since both are shorter than
    // 253: 1 + 92 + 1 + 70 = 164.
    out << std::vector<unsigned char>(body.begin(), body.end()) << sig;
    assert(out.size() == 164);
    return {out.begin(), out.end()};
}

// Built on the first call and shared from then on; C++ makes the initialisation of a local static
// run once even when several threads arrive together. The returned reference stays valid until
// static objects are destroyed at exit.
const std::vector<unsigned char>& AlertPayload() {
    static const std::vector<unsigned char> payload = BuildAlertPayload();
    return payload;
}

// The one quantizer of every peer's fee filter, its random source under
// its lock.
class SharedFeeQuantizer {
public:
    // Takes the lock itself, so a caller must not hold it already; the REQUIRES(!m_mutex)
    // annotation lets clang check that at compile time.
    CAmount Round(CAmount fee) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_quantizer.Round(fee);
    }

private:
    Mutex m_mutex;
    FeeFilterQuantizer m_quantizer GUARDED_BY(m_mutex){FeeRate(1000)};
};

// A local static rather than a namespace-level object, so it exists by the time it is first used,
// whatever order the global objects are initialised in.
SharedFeeQuantizer& FeeQuantizer() {
    static SharedFeeQuantizer quantizer;
    return quantizer;
}

// Rounds MAX_MONEY once and keeps the result. MaybeSendFeeFilter compares the last filter it sent
// with this value to recognise that a peer still has the initial-download filter, which works only
// if the value stays the same for the whole run. The constructor calls it early so that the value
// is settled before peers are served.
CAmount MaxFeeFilter() {
    static const CAmount max_filter = FeeQuantizer().Round(MAX_MONEY);
    return max_filter;
}

CAmount RoundFee(CAmount fee) { return FeeQuantizer().Round(fee); }

}  // namespace

std::string g_user_agent_text = BuildUserAgent(CLIENT_NAME, CLIENT_VERSION, {});

// Compares in 64 bits, so a time near the top of the 32-bit range does not wrap. With now =
// 1,700,000,000 a time of 1,700,000,600 is kept, while 1,700,000,601 becomes 1,699,568,000, five
// days before now. A zero time takes the same replacement through the first condition. The
// replaced age also keeps such an address out of relay, since HandleAddr passes on recent ones
// only.
uint32_t PlausibleAddressTime(uint32_t time, int64_t now) {
    if (time <= IMPLAUSIBLE_ADDRESS_TIME ||
        static_cast<int64_t>(time) > now + ADDRESS_FUTURE_TOLERANCE) {
        return static_cast<uint32_t>(now - IMPLAUSIBLE_ADDRESS_AGE);
    }
    return time;
}

PeerManager::PeerManager(const CChainParams& chain_params, CConnman& connections,
                         BanMan* ban_manager, CScheduler& scheduler, ChainstateManager& chainstates,
                         CTxMemPool& pool)
    : m_chain_params(chain_params),
      m_connections(connections),
      m_ban_manager(ban_manager),
      m_chainstates(chainstates),
      m_pool(pool),
      m_txrequest(false) {
    // A negative setting becomes 0, which turns the test drop off. A setting of n makes
    // ProcessMessage discard a received message with a chance of 1 in n; with n = 1 it discards
    // each one.
    m_drop_messages_test = std::max<int64_t>(0, gArgs.GetIntegerArg("-dropmessagestest", 0));
    m_fee_filter_enabled = gArgs.GetFlagArg("-feefilter", DEFAULT_FEEFILTER);
    // The option counts in units of 1,000,000 bytes, not 1,048,576: a setting of 300 gives
    // 300,000,000 bytes. The product is the limit from which the fee filter's rolling minimum is
    // worked out.
    m_max_mempool_bytes =
        static_cast<uint64_t>(gArgs.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE)) *
        1000000;
    m_blocks_only = gArgs.GetFlagArg("-blocksonly", DEFAULT_BLOCKSONLY);
    m_log_ips = gArgs.GetFlagArg("-logips", false);
    (void)MaxFeeFilter();
    // The tasks are registered last because they call back into this object and need the members
    // set above.
    ScheduleStaleTipCheck(scheduler);
    ScheduleInitialBroadcast(m_task_anchor, scheduler);
}

PeerManager::~PeerManager() { DetachTasks(); }

// Waits for a task that is running, since tasks hold the anchor's lock for their whole body, and
// then makes later runs find a null manager and do nothing. The anchor itself lives on through the
// shared pointers the tasks hold. The tasks take the main lock while holding the anchor's lock, so
// calling this with the main lock held could deadlock.
void PeerManager::DetachTasks() {
    LOCK(m_task_anchor->m_mutex);
    m_task_anchor->m_manager = nullptr;
}

// ---------------------------------------------------------------------------
// Scheduled tasks

void PeerManager::ScheduleStaleTipCheck(CScheduler& scheduler) {
    // Rescheduled only while the manager lives, so a longer-lived scheduler
    // does not keep an empty task going.
    CScheduler* sched = &scheduler;
    // The closure owns a reference to the anchor and does not capture this, so it may run after
    // the manager is destroyed. The scheduler is held as a plain pointer, because it is the
    // scheduler that runs the closure.
    scheduler.ScheduleAfter(
        [anchor = m_task_anchor, sched] {
            // Held through the check and the rescheduling, so that the destructor cannot finish
            // halfway through either.
            LOCK(anchor->m_mutex);
            if (!anchor->m_manager) return;
            anchor->m_manager->CheckStaleTip();
            // Scheduled again after the check is done, so the 45 seconds count from the end of one
            // run and runs of this task do not overlap.
            anchor->m_manager->ScheduleStaleTipCheck(*sched);
        },
        STALE_CHECK_INTERVAL_MS);
}

void PeerManager::ScheduleInitialBroadcast(const std::shared_ptr<TaskAnchor>& anchor,
                                           CScheduler& scheduler) {
    CScheduler* sched = &scheduler;
    // Each round draws a new delay of 600,000 ms plus 0 to 299,999 ms, so consecutive runs lie
    // between 10 and 15 minutes apart and the moment of a re-broadcast cannot be foretold from the
    // one before.
    scheduler.ScheduleAt(
        [anchor, sched] {
            LOCK(anchor->m_mutex);
            if (anchor->m_manager) anchor->m_manager->ReattemptInitialBroadcast(*sched);
        },
        std::chrono::system_clock::now() +
            std::chrono::milliseconds(REBROADCAST_BASE_MS +
                                      static_cast<int64_t>(RandomBelow(REBROADCAST_SPREAD_MS))));
}

void PeerManager::ReattemptInitialBroadcast(CScheduler& scheduler) {
    // Works on a copy of the set, because the loop removes ids from the pool's own set. An id
    // whose transaction has left the pool has nothing to send and is taken off the list; the
    // others are queued for the peers again.
    const std::set<uint256> unbroadcast = m_pool.GetUnbroadcast();
    for (const uint256& txid : unbroadcast) {
        CTransactionRef tx = m_pool.GetTx(txid);
        if (tx) {
            // Taken per transaction rather than around the loop, so other threads can get the main
            // lock in between. RelayTransaction needs it held.
            LOCK(cs_main);
            RelayTransaction(txid, tx->GetWitnessHash());
        } else {
            m_pool.RemoveFromUnbroadcast(txid, true);
        }
    }
    // The next run is set up at the end, which keeps a single chain of runs going.
    ScheduleInitialBroadcast(m_task_anchor, scheduler);
}

// Called when a block joins the chain. The ids are gathered before any lock is taken, so that the
// filter's lock covers just the inserts. The filter has to be filled before the tracker is told to
// drop the ids: a request that slips past the drop is then still stopped by the filter check in
// SendTransactionRequests.
void PeerManager::BlockConnected(const std::shared_ptr<const CBlock>& block,
                                 const CBlockIndex* /*index*/, const BlockFilePositions&) {
    EraseOrphansForBlock(*block);
    g_last_tip_update_time.store(CurrentTimeSeconds());
    std::vector<uint256> ids;
    ids.reserve(block->vtx.size() * 2);
    for (const CTransactionRef& tx : block->vtx) {
        ids.push_back(tx->GetHash());
        // Peers announce by txid or by wtxid, so both go in. For a transaction without a witness
        // the two are equal and one entry does.
        if (tx->GetWitnessHash() != tx->GetHash()) ids.push_back(tx->GetWitnessHash());
    }
    {
        LOCK(m_recently_confirmed_lock);
        for (const uint256& id : ids) m_recently_confirmed->InsertHash(id);
    }
    // Not under the main lock: the validating thread holds it through most of
    // a block download, so waiting for it here made every block's callback
    // wait, and the full queue then held up the validating thread. The
    // tracker locks itself. What is lost is only the order against an
    // announcement being registered: the handler may miss these ids in the
    // filter just before the inserts above and add its announcement just
    // after this drop. That announcement is harmless: every request is
    // preceded by the same filter check (SendTransactionRequests), which now
    // finds the id and drops it, so no request for a confirmed transaction
    // goes out. A drop between a handler's count and its add only lowers the
    // count it acted on.
    m_txrequest.DropTxHashes(ids);
}

void PeerManager::BlockDisconnected(const std::shared_ptr<const CBlock>& /*block*/,
                                    const CBlockIndex* /*index*/) {
    // Transactions of a disconnected block are unconfirmed again and may have to be fetched, yet
    // TxAlreadyKnown would refuse them while their ids stay in the filter. The whole filter is
    // emptied, ids from blocks still connected included; the price is that some confirmed
    // transactions may be requested once more.
    LOCK(m_recently_confirmed_lock);
    m_recently_confirmed->Reset();
}

// Two jobs at different rates: surplus outbound peers are looked at on each run, the stale-tip
// decision is taken only once its own 150-second interval has passed. The tip counts as possibly
// stale when no block was connected for more than three block spacings and no block is in flight;
// with a spacing of 150 seconds that means more than 450 seconds.
void PeerManager::CheckStaleTip() {
    LOCK(cs_main);
    const int64_t now = CurrentTimeSeconds();
    EvictExtraOutboundPeers(now);
    if (now <= m_next_stale_tip_check) return;
    // No block has been connected since the start. Counting begins now; left at 0, the last update
    // would seem to lie decades back and the tip would look stale at once.
    if (g_last_tip_update_time.load() == 0) g_last_tip_update_time.store(now);
    const int64_t last_update = g_last_tip_update_time.load();
    const bool maybe_stale = last_update < now - 3 * m_chain_params.GetConsensus().nBlockSpacing &&
                             mapBlocksInFlight.empty();
    // An import or reindex, a disabled network or a setup without automatic outbound connections
    // explains a still tip or makes an extra peer pointless.
    if (!g_importing && !g_reindexing && m_connections.IsNetworkActive() &&
        m_connections.UsesAutomaticOutbound() && maybe_stale) {
        LogPrintf(
            "Potential stale tip detected, will try using extra outbound peer (last tip update: "
            "%d seconds ago)\n",
            now - last_update);
        m_connections.SetTryExtraOutboundPeer(true);
    } else if (m_connections.ShouldTryExtraOutboundPeer()) {
        // The suspicion is over or no longer applies, so the permission for an extra connection is
        // withdrawn; a surplus peer that is already connected is left to EvictExtraOutboundPeers.
        m_connections.SetTryExtraOutboundPeer(false);
    }
    m_next_stale_tip_check = now + STALE_TIP_DECISION_INTERVAL;
}

// Works in two passes. The first finds the outbound peer whose last block announcement is oldest,
// and the higher id, the later connection, wins a tie: with times 500, 300 and 300 for peers 4, 7
// and 9 it picks 9. The second pass looks that peer up again and disconnects it, unless it is too
// new or busy. At most one peer goes per call.
void PeerManager::EvictExtraOutboundPeers(int64_t now_seconds) {
    if (m_connections.CountExtraOutboundPeers() <= 0) return;
    NodeId worst = -1;
    int64_t oldest_announcement = std::numeric_limits<int64_t>::max();
    for (const NodeId id : PeerIds()) {
        // Run at once, under the main lock this function holds (through a
        // std::function clang sees no call: checked at run time).
        m_connections.CallForPeerById(id, [&](CNode* node) {
            AssertLockHeld(::cs_main);
            const ConnectionType type = node->m_connection_type;
            if (type != ConnectionType::OUTBOUND_FULL_RELAY &&
                type != ConnectionType::BLOCK_RELAY_ONLY) {
                return true;
            }
            // Peers without transaction relay are not candidates, although their connection type
            // passed the test above.
            if (!node->m_tx_relay_state) return true;
            const NodeState* state = NodeStateOf(node->m_id);
            // Peers marked as protected keep their place however long ago they announced a block.
            if (!state || state->m_chain_sync.m_protected) return true;
            if (state->m_last_block_announce_time < oldest_announcement ||
                (state->m_last_block_announce_time == oldest_announcement && node->m_id > worst)) {
                worst = node->m_id;
                oldest_announcement = state->m_last_block_announce_time;
            }
            return true;
        });
    }
    if (worst < 0) return;
    m_connections.CallForPeerById(worst, [&](CNode* node) {
        AssertLockHeld(::cs_main);
        const NodeState* state = NodeStateOf(node->m_id);
        if (!state) return false;
        // A peer connected for 30 seconds or less has had little chance to announce anything, and
        // one with blocks in flight is being useful. Nobody else is chosen in its place; the next
        // run decides afresh.
        if (now_seconds - node->m_connected_time <= MINIMUM_CONNECT_TIME ||
            state->m_blocks_in_flight_count != 0) {
            LogPrint(LogCategory::NET,
                     "keeping outbound peer=%d chosen for eviction (connect time: %d, "
                     "blocks_in_flight: %d)\n",
                     node->m_id, node->m_connected_time, state->m_blocks_in_flight_count);
            return false;
        }
        LogPrint(LogCategory::NET,
                 "disconnecting extra outbound peer=%d (last block announcement received at "
                 "time %d)\n",
                 node->m_id, oldest_announcement);
        node->m_disconnect = true;
        // Without this the freed place could be filled by another extra peer straight away. If the
        // tip is still stale, CheckStaleTip sets the flag again at its next decision.
        m_connections.SetTryExtraOutboundPeer(false);
        return true;
    });
}

// A small state machine per outbound peer, for the main lock's holder. A peer behind our tip at
// time 1000 gets a deadline of 2200 and the tip as its benchmark. If it is still short of the
// benchmark at 2201 it is sent a getheaders and the deadline moves to 2321; if nothing has changed
// at 2322 it is disconnected. Protected peers, and those with which header sync has not started,
// are left alone.
void PeerManager::ConsiderOutboundEviction(CNode& node, int64_t now_seconds) {
    NodeState* state = NodeStateOf(node.m_id);
    assert(state != nullptr);
    NodeState::ChainSync& sync = state->m_chain_sync;
    const ConnectionType type = node.m_connection_type;
    if (sync.m_protected || !state->m_sync_started ||
        (type != ConnectionType::OUTBOUND_FULL_RELAY && type != ConnectionType::BLOCK_RELAY_ONLY)) {
        return;
    }
    if (!m_chainstates.m_active_chainstate) return;
    // Without a tip there is no work to catch up with.
    const CBlockIndex* tip = m_chainstates.m_active_chainstate->m_chain.Tip();
    if (!tip) return;
    const CBlockIndex* best = state->m_best_known_block;
    // The peer knows a chain with at least our work, so any running timeout is cancelled.
    if (best && best->nChainWork >= tip->nChainWork) {
        if (sync.m_deadline != 0) {
            sync.m_deadline = 0;
            sync.m_work_header = nullptr;
            sync.m_getheaders_sent = false;
        }
        return;
    }
    // Either the peer has just fallen behind, or it has reached the benchmark while our tip moved
    // on. In the second case it gets a new deadline and the present tip as benchmark, so a peer
    // that follows our chain with some delay is not dropped.
    if (sync.m_deadline == 0 ||
        (sync.m_work_header && best && best->nChainWork >= sync.m_work_header->nChainWork)) {
        sync.m_deadline = now_seconds + CHAIN_SYNC_TIMEOUT;
        sync.m_work_header = tip;
        sync.m_getheaders_sent = false;
        return;
    }
    if (now_seconds <= sync.m_deadline) return;
    const std::string best_text = best ? best->GetBlockHash().ToHex() : "<none>";
    if (sync.m_getheaders_sent) {
        LogPrintf("Disconnecting outbound peer %d for old chain, best known block = %s\n",
                  node.m_id, best_text);
        node.m_disconnect = true;
        return;
    }
    // A nonzero deadline is set together with a benchmark and cleared together with it, so one
    // must exist here.
    assert(sync.m_work_header != nullptr);
    LogPrint(LogCategory::NET,
             "sending getheaders to outbound peer=%d to verify chain work (current best known "
             "block:%s, benchmark blockhash: %s)\n",
             node.m_id, best_text, sync.m_work_header->GetBlockHash().ToHex());
    // The locator starts at the benchmark's parent, not at the benchmark. A peer that has the
    // benchmark then has at least that one header to answer with, and the answer proves its work.
    const CBlockLocator locator =
        m_chainstates.m_active_chainstate->m_chain.MakeLocator(sync.m_work_header->pprev);
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << int32_t{node.m_common_version} << locator.vHave << uint256();
    Send(node, NetMsgType::GETHEADERS, out);
    sync.m_getheaders_sent = true;
    sync.m_deadline = now_seconds + HEADERS_RESPONSE_TIME;
}

// Returns a copy, so callers can walk the ids and take other locks without holding the table's
// lock. A peer may be gone by the time its id is used; callers have to look it up again and cope
// with finding nothing.
std::vector<NodeId> PeerManager::PeerIds() const {
    std::vector<NodeId> ids;
    LOCK(m_peers_lock);
    ids.reserve(m_peers.size());
    for (const auto& entry : m_peers) ids.push_back(entry.first);
    return ids;
}

bool PeerManager::IsRecentlyConfirmed(const uint256& hash) const {
    LOCK(m_recently_confirmed_lock);
    return m_recently_confirmed->ContainsHash(hash);
}

size_t PeerManager::BlocksInFlightCount() const {
    LOCK(cs_main);
    return mapBlocksInFlight.size();
}

int64_t PeerManager::NextStaleTipCheck() const {
    LOCK(cs_main);
    return m_next_stale_tip_check;
}

int64_t PeerManager::LastTipUpdateTime() { return g_last_tip_update_time.load(); }

void PeerManager::SetLastTipUpdateTime(int64_t seconds) { g_last_tip_update_time.store(seconds); }

// ---------------------------------------------------------------------------
// Records

PeerRef PeerManager::FindPeer(NodeId id) const {
    // Hands out a shared pointer, so the record outlives its removal from the table by
    // FinalizePeer for as long as the caller keeps it. Null means the id is unknown or the peer is
    // already finalised.
    LOCK(m_peers_lock);
    auto it = m_peers.find(id);
    return it == m_peers.end() ? nullptr : it->second;
}

// The pointer leads into the map itself. It is good only while the main lock is held and the entry
// is not erased, so it must not be kept across a release of the lock.
NodeState* PeerManager::NodeStateOf(NodeId id) {
    auto it = m_node_states.find(id);
    return it == m_node_states.end() ? nullptr : &it->second;
}

size_t PeerManager::NodeStateCount() const {
    LOCK(cs_main);
    return m_node_states.size();
}

size_t PeerManager::PeerCount() const {
    LOCK(m_peers_lock);
    return m_peers.size();
}

int PeerManager::WtxidRelayPeerCount() const {
    LOCK(cs_main);
    return m_wtxid_relay_peers;
}

int PeerManager::PreferredDownloadCount() const {
    LOCK(cs_main);
    return m_preferred_download_peers;
}

// Creates both records before anything is sent, since the handlers look them up by id. The two
// locks are taken one after the other, not nested. An outbound peer gets our version message at
// once; an inbound peer has to speak first and is answered in HandleVersion.
void PeerManager::InitializePeer(CNode* node) {
    const NodeId id = node->m_id;
    const ConnectionType type = node->m_connection_type;
    {
        LOCK(cs_main);
        m_node_states.try_emplace(id, node->m_peer_addr, type == ConnectionType::INBOUND,
                                  type == ConnectionType::MANUAL);
        // A new id must not inherit announcements; FinalizePeer drops them from the tracker when a
        // peer leaves.
        assert(m_txrequest.Count(id) == 0);
    }
    {
        auto peer = std::make_shared<Peer>(id, MockableTimeMicros());
        // The way back from the record to its connection, which RelayGossipedAddress follows while
        // it holds the table's lock.
        peer->m_node = node;
        LOCK(m_peers_lock);
        m_peers.emplace(id, std::move(peer));
    }
    if (!node->IsInbound()) SendVersionMessage(*node, MockableTimeSeconds());
}

// Takes back everything the peer added to shared state. The counters must be lowered from the
// flags in NodeState before that record is erased, and the global map's entries removed while the
// peer's list of blocks still exists. All of it runs under the main lock, so holders of that lock
// do not see a half-removed peer.
void PeerManager::FinalizePeer(const CNode& node, bool& update_connection_time) {
    const NodeId id = node.m_id;
    LOCK(cs_main);
    update_connection_time = false;
    int misbehaviour = 0;
    {
        PeerRef peer = FindPeer(id);
        assert(peer != nullptr);
        {
            LOCK(peer->m_misbehaviour_lock);
            // Read before the record leaves the table, as the decision about the connection time
            // below depends on it.
            misbehaviour = peer->m_misbehaviour_score;
        }
        LOCK(m_peers_lock);
        m_peers.erase(id);
    }
    NodeState* state = NodeStateOf(id);
    assert(state != nullptr);
    if (state->m_sync_started) --m_sync_started_peers;
    // Reported to the caller only for an outbound peer that finished the handshake, never
    // misbehaved and is not limited to block relay.
    if (misbehaviour == 0 && state->m_outbound_handshake_done && !node.IsBlockRelayOnly()) {
        update_connection_time = true;
    }
    for (const BlockInFlight& entry : state->m_blocks_in_flight)
        mapBlocksInFlight.erase(entry.m_hash);
    EraseOrphansOfPeer(id);
    m_txrequest.DropPeer(id);
    m_preferred_download_peers -= state->m_preferred_download ? 1 : 0;
    if (state->m_blocks_in_flight_validated != 0) --m_peers_with_validated_downloads;
    assert(m_peers_with_validated_downloads >= 0);
    m_outbound_peers_with_protect_from_disconnect -= state->m_chain_sync.m_protected ? 1 : 0;
    assert(m_outbound_peers_with_protect_from_disconnect >= 0);
    m_wtxid_relay_peers -= state->m_relays_by_wtxid ? 1 : 0;
    assert(m_wtxid_relay_peers >= 0);
    m_node_states.erase(id);
    // With no peers left, each global counter has to be zero again. A code path that raises a
    // counter without setting the matching flag in NodeState, or the other way round, shows up
    // here.
    if (m_node_states.empty()) {
        assert(mapBlocksInFlight.empty());
        assert(m_preferred_download_peers == 0);
        assert(m_peers_with_validated_downloads == 0);
        assert(m_outbound_peers_with_protect_from_disconnect == 0);
        assert(m_wtxid_relay_peers == 0);
        assert(m_txrequest.Size() == 0);
    }
    LogPrint(LogCategory::NET, "Cleared nodestate for peer=%d\n", id);
}

// Gathers the figures under several locks in turn, so they need not all belong to the same
// instant. Returns false if either record is missing, in which case part of the output may already
// be filled in. A height of -1 stands for no known block.
bool PeerManager::FillPeerStateStats(NodeId id, PeerStateStats& stats) const {
    {
        LOCK(cs_main);
        auto it = m_node_states.find(id);
        if (it == m_node_states.end()) return false;
        const NodeState& state = it->second;
        stats.m_sync_height = state.m_best_known_block ? state.m_best_known_block->nHeight : -1;
        stats.m_common_height = state.m_last_common_block ? state.m_last_common_block->nHeight : -1;
        stats.m_heights_in_flight.clear();
        for (const BlockInFlight& entry : state.m_blocks_in_flight) {
            if (entry.m_index) stats.m_heights_in_flight.push_back(entry.m_index->nHeight);
        }
    }
    PeerRef peer = FindPeer(id);
    if (!peer) return false;
    {
        LOCK(peer->m_misbehaviour_lock);
        stats.m_misbehaviour_score = peer->m_misbehaviour_score;
    }
    stats.m_addr_processed = peer->m_addr_processed.load();
    stats.m_addr_rate_limited = peer->m_addr_rate_limited.load();
    return true;
}

void PeerManager::SetLastBlockAnnounceTime(NodeId id, int64_t time_seconds) {
    LOCK(cs_main);
    if (NodeState* state = NodeStateOf(id)) state->m_last_block_announce_time = time_seconds;
}

// ---------------------------------------------------------------------------
// Misbehaviour

void PeerManager::Misbehaving(NodeId id, int howmuch, const std::string& message) {
    // The score may only grow: the test below detects the one step that carries it over the
    // threshold, and a zero or negative step would upset that.
    assert(howmuch > 0 && "howmuch > 0");
    PeerRef peer = FindPeer(id);
    if (!peer) return;
    LOCK(peer->m_misbehaviour_lock);
    peer->m_misbehaviour_score += howmuch;
    const int score = peer->m_misbehaviour_score;
    const int old_score = score - howmuch;
    const std::string suffix = message.empty() ? "" : ": " + message;
    // True exactly when this call crosses the line. If the threshold is 100, going from 90 to 110
    // sets the flag, and a later step from 110 to 130 does not. The peer is only marked here;
    // ActOnDiscouragementFlag does the disconnecting at the start of the peer's next SendMessages,
    // so handlers may call this while holding the main lock.
    if (score >= DISCOURAGEMENT_THRESHOLD && old_score < DISCOURAGEMENT_THRESHOLD) {
        LogPrint(LogCategory::NET,
                 "Misbehaving: peer=%d (%d -> %d) DISCOURAGE THRESHOLD EXCEEDED%s\n", id, old_score,
                 score, suffix);
        peer->m_discourage_pending = true;
    } else {
        LogPrint(LogCategory::NET, "Misbehaving: peer=%d (%d -> %d)%s\n", id, old_score, score,
                 suffix);
    }
}

// Carries out what Misbehaving asked for. True means that the peer is on its way out and
// SendMessages should stop there. The exemptions are checked in order: noban peers and manual
// connections stay connected, local addresses are disconnected only, the rest are discouraged as
// well.
bool PeerManager::ActOnDiscouragementFlag(CNode& node) {
    PeerRef peer = FindPeer(node.m_id);
    if (!peer) return false;
    {
        LOCK(peer->m_misbehaviour_lock);
        if (!peer->m_discourage_pending) return false;
        // Cleared before the exemptions are looked at, so an exempt peer causes one warning and
        // not one per pass.
        peer->m_discourage_pending = false;
    }
    if (node.HasPermission(PERM_NOBAN)) {
        LogPrintf("Warning: not punishing noban peer %d!\n", node.m_id);
        return false;
    }
    if (node.m_connection_type == ConnectionType::MANUAL) {
        LogPrintf("Warning: not punishing manually connected peer %d!\n", node.m_id);
        return false;
    }
    // Many unrelated connections can share a local address, for instance those that arrive through
    // a proxy on this machine. Discouraging it would hit them all.
    if (node.m_peer_addr.IsLocalAddress()) {
        LogPrintf("Warning: disconnecting but not discouraging local peer %d!\n", node.m_id);
        node.m_disconnect = true;
        return true;
    }
    LogPrintf("Disconnecting and discouraging peer %d!\n", node.m_id);
    if (m_ban_manager) m_ban_manager->DiscourageAddress(node.m_peer_addr);
    // Goes by address, so further connections from the same address are closed along with this
    // one.
    m_connections.DisconnectPeersAtAddress(node.m_peer_addr);
    return true;
}

// Only a breach of the consensus rules costs points. Other refusals, such as missing inputs or
// local policy, can happen to an honest sender and are merely logged. The result tells whether the
// peer was penalised.
bool PeerManager::PenalizeForInvalidTx(NodeId id, const TxCheckState& state,
                                       const std::string& message) {
    if (state.GetResult() == TxValidationResult::TX_CONSENSUS) {
        Misbehaving(id, 100, message);
        return true;
    }
    if (!message.empty()) LogPrint(LogCategory::NET, "peer=%d: %s\n", id, message);
    return false;
}

// Maps the verdict on a block to points for its sender. Cases that break out of the switch cost
// nothing, log the message and return false.
bool PeerManager::PenalizeForInvalidBlock(NodeId id, const BlockCheckState& state,
                                          bool via_compact_block, const std::string& message) {
    switch (state.GetResult()) {
        case BlockCheckResult::BLOCK_INVALID:
        case BlockCheckResult::BLOCK_DATA_MISMATCH:
            // Compact blocks may be passed on before they are fully validated (BIP 152), so an
            // invalid body is not held against a peer that sent one in that form.
            if (via_compact_block) break;
            Misbehaving(id, 100, message);
            return true;
        case BlockCheckResult::BLOCK_KNOWN_INVALID: {
            LOCK(cs_main);
            const NodeState* state_of = NodeStateOf(id);
            // Repeating a block already known to be invalid counts against outbound peers that we
            // picked ourselves; inbound and manual peers are let off.
            if (state_of && !via_compact_block && !state_of->m_inbound && !state_of->m_manual) {
                Misbehaving(id, 100, message);
                return true;
            }
            break;
        }
        case BlockCheckResult::BLOCK_BAD_HEADER:
        case BlockCheckResult::BLOCK_PREV_INVALID:
        case BlockCheckResult::BLOCK_BEFORE_CHECKPOINT:
            Misbehaving(id, 100, message);
            return true;
        // A missing parent can come from headers that arrive out of order, so it costs 10 points
        // where the cases above cost 100. It takes repetition to add up.
        case BlockCheckResult::BLOCK_PREV_UNKNOWN:
            Misbehaving(id, 10, message);
            return true;
        default:
            break;
    }
    if (!message.empty()) LogPrint(LogCategory::NET, "peer=%d: %s\n", id, message);
    return false;
}

// ---------------------------------------------------------------------------
// The message loop

bool PeerManager::ProcessMessages(CNode* node, std::atomic<bool>& interrupt) {
    // One turn for one peer: answer outstanding getdata requests, retry one round of orphans, then
    // handle at most one new message. The result tells the caller whether the peer has more to do
    // right away, so a busy peer shares the thread with the others.
    PeerRef peer = FindPeer(node->m_id);
    if (!peer) return false;
    ServeGetDataRequests(*node, *peer, interrupt);
    {
        // Main lock first, orphan lock second, the same order as in HandleTx.
        LOCK(cs_main);
        LOCK(g_orphans_lock);
        if (!peer->m_orphans_to_retry.empty()) ProcessOrphans(peer->m_orphans_to_retry);
    }
    if (node->m_disconnect) return false;
    // While requests are still unanswered no new message is read. Answers thus keep the order of
    // the messages, and the peer cannot pile up further requests.
    if (peer->HasGetData()) return true;
    {
        LOCK(g_orphans_lock);
        // ProcessOrphans stops after the first orphan that gets a verdict; the remaining ones are
        // taken up on the next call, ahead of new messages.
        if (!peer->m_orphans_to_retry.empty()) return true;
    }
    // The peer is not draining what we send, so nothing more is read from it that could call for
    // further answers.
    if (node->m_pause_send) return false;

    std::optional<ReceivedNetMessage> msg = m_connections.PopReceivedMessage(*node);
    if (!msg) return false;
    bool more_work;
    {
        LOCK(node->m_process_queue_mutex);
        more_work = !node->m_process_queue.empty();
    }
    // Payloads are decoded by the version both sides agreed on, which decides the form of some
    // fields.
    msg->m_recv_stream.SetVersion(node->m_common_version);
    // Reading past the end of a short or malformed payload throws. The exception ends this message
    // only: it is logged, and the peer stays connected without penalty. Handlers should therefore
    // read their input before they change shared state.
    try {
        ProcessMessage(*node, msg->m_command_name, msg->m_recv_stream, msg->m_receive_time,
                       interrupt);
        if (interrupt) return false;
        // A getdata handled just now may have left entries that did not fit in one go.
        if (peer->HasGetData()) more_work = true;
    } catch (const std::exception& e) {
        LogPrint(LogCategory::NET, "%s(%s, %u bytes): Exception '%s' (%s) caught\n",
                 "ProcessMessages", KeepSafeCharacters(msg->m_command_name), msg->m_payload_size,
                 e.what(), typeid(e).name());
    } catch (...) {
        LogPrint(LogCategory::NET, "%s(%s, %u bytes): Unknown exception caught\n",
                 "ProcessMessages", KeepSafeCharacters(msg->m_command_name), msg->m_payload_size);
    }
    return more_work;
}

// The order of the checks is the handshake's state machine. First comes version; without it
// everything else costs a point. Then come verack and the messages that are only valid before it.
// The rest are ignored until the handshake is done. What remains is offered to the light-client
// and relay handlers, which report whether they knew the name.
void PeerManager::ProcessMessage(CNode& node, const std::string& msg_type, CDataStream& payload,
                                 int64_t receive_time_micros, const std::atomic<bool>& interrupt) {
    LogPrint(LogCategory::NET, "received: %s (%u bytes) peer=%d\n", KeepSafeCharacters(msg_type),
             payload.size(), node.m_id);
    if (m_drop_messages_test > 0 && RandomBelow(static_cast<uint64_t>(m_drop_messages_test)) == 0) {
        LogPrintf("dropmessagestest DROPPING RECV MESSAGE\n");
        return;
    }
    PeerRef peer = FindPeer(node.m_id);
    if (!peer) return;

    if (msg_type == NetMsgType::VERSION) {
        HandleVersion(node, *peer, payload);
        return;
    }
    if (node.m_version == 0) {
        Misbehaving(node.m_id, 1, "non-version message before version handshake");
        return;
    }
    if (msg_type == NetMsgType::VERACK) {
        HandleVerack(node);
        return;
    }
    if (msg_type == NetMsgType::WTXIDRELAY) {
        // The choice of id decides how announcements are read and written, so it has to be settled
        // before the first of them. After the handshake the message is a protocol breach.
        if (node.m_handshake_done) {
            node.m_disconnect = true;
            return;
        }
        if (node.m_common_version >= WTXID_RELAY_VERSION) {
            LOCK(cs_main);
            NodeState* state = NodeStateOf(node.m_id);
            // Counts the peer once however often it repeats the message. The counter must match
            // the number of flags set, as FinalizePeer lowers it once per flagged peer.
            if (state && !state->m_relays_by_wtxid) {
                state->m_relays_by_wtxid = true;
                ++m_wtxid_relay_peers;
            }
        }
        return;
    }
    if (msg_type == NetMsgType::SENDADDRV2) {
        if (node.m_handshake_done) {
            node.m_disconnect = true;
            return;
        }
        node.m_prefers_addrv2 = true;
        return;
    }
    // No penalty here: the message is dropped and the connection goes on waiting for verack.
    if (!node.m_handshake_done) {
        LogPrint(LogCategory::NET, "Unsupported message \"%s\" prior to verack from peer=%d\n",
                 KeepSafeCharacters(msg_type), node.m_id);
        return;
    }

    if (msg_type == NetMsgType::ADDR || msg_type == NetMsgType::ADDRV2) {
        HandleAddr(node, *peer, msg_type, payload, interrupt);
        return;
    }
    if (msg_type == NetMsgType::SENDHEADERS) {
        LOCK(cs_main);
        if (NodeState* state = NodeStateOf(node.m_id)) state->m_prefers_headers = true;
        return;
    }
    if (msg_type == NetMsgType::SENDCMPCT) {
        HandleSendCompact(node, payload);
        return;
    }
    if (msg_type == NetMsgType::GETADDR) {
        HandleGetAddr(node, *peer);
        return;
    }
    if (msg_type == NetMsgType::PING) {
        // Pings of peers up to that version carry no nonce and expect no answer.
        if (node.m_common_version > BIP0031_VERSION) {
            uint64_t nonce = 0;
            payload >> nonce;
            CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
            out << nonce;
            Send(node, NetMsgType::PONG, out);
        }
        return;
    }
    if (msg_type == NetMsgType::PONG) {
        HandlePong(node, payload, receive_time_micros);
        return;
    }
    if (msg_type == NetMsgType::FEEFILTER) {
        HandleFeeFilter(node, payload);
        return;
    }
    // The chain: headers, blocks, their requests; "inv" goes with the
    // transaction relay, which hands its block entries to HandleBlockInv.
    if (msg_type == NetMsgType::HEADERS) {
        HandleHeaders(node, payload);
        return;
    }
    if (msg_type == NetMsgType::BLOCK) {
        HandleBlock(node, payload);
        return;
    }
    if (msg_type == NetMsgType::GETHEADERS) {
        HandleGetHeaders(node, payload);
        return;
    }
    if (msg_type == NetMsgType::GETBLOCKS) {
        HandleGetBlocks(node, payload);
        return;
    }
    if (msg_type == NetMsgType::GETDATA) {
        HandleGetData(node, *peer, payload, interrupt);
        return;
    }
    if (HandleLightClientMessage(node, msg_type, payload)) return;
    if (HandleRelayMessage(node, *peer, msg_type, payload, interrupt)) return;
    LogPrint(LogCategory::NET, "Unknown command \"%s\" from peer=%d\n",
             KeepSafeCharacters(msg_type), node.m_id);
}

void PeerManager::Send(CNode& node, const std::string& msg_type, const CDataStream& payload) {
    m_connections.SendMessageToPeer(
        &node,
        SerializedNetMessage{std::vector<unsigned char>(payload.begin(), payload.end()), msg_type});
}

void PeerManager::Send(CNode& node, const std::string& msg_type) {
    m_connections.SendMessageToPeer(&node, SerializedNetMessage{{}, msg_type});
}

// Without an active chainstate the answer is true, so transaction announcements, address
// advertising and compact-block handling hold back until there is a chain to work with.
bool PeerManager::InInitialBlockDownload() const {
    if (!m_chainstates.m_active_chainstate) return true;
    return m_chainstates.m_active_chainstate->InInitialBlockDownload();
}

// ---------------------------------------------------------------------------
// The handshake

void PeerManager::SendVersionMessage(CNode& node, int64_t time_seconds) {
    const uint64_t services = node.m_our_services;
    const PeerAddressRecord& peer_addr = node.m_peer_addr;
    PeerAddressRecord addr_you(CService(), peer_addr.nServiceFlags);
    // The peer's own address is echoed only if it is routable, is not a proxy's and fits the old
    // address format, since this message has no newer one. Otherwise an empty address with the
    // peer's service bits goes out.
    if (peer_addr.IsRoutableAddress() && !IsProxyAddress(peer_addr) && peer_addr.FitsAddrV1()) {
        addr_you = PeerAddressRecord(peer_addr, peer_addr.nServiceFlags);
    }
    const PeerAddressRecord addr_me(CService(), services);
    // The last byte of the message: 0 asks the peer not to announce transactions, either because
    // we take blocks only or because this connection has no transaction relay.
    const bool relay = !m_blocks_only && node.m_tx_relay_state != nullptr;

    // The initial protocol version is used for encoding, because no common version has been agreed
    // at this point.
    CDataStream out(SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION);
    out << int32_t{PROTOCOL_VERSION} << services << time_seconds << addr_you << addr_me
        << node.m_local_nonce << g_user_agent_text << int32_t{node.m_our_starting_height}
        << uint8_t{relay ? uint8_t{1} : uint8_t{0}};
    Send(node, NetMsgType::VERSION, out);

    if (m_log_ips) {
        LogPrint(LogCategory::NET,
                 "send version message: version %d, blocks=%d, us=%s, them=%s, "
                 "peer=%d\n",
                 PROTOCOL_VERSION, node.m_our_starting_height, addr_me.ToTextWithPort(),
                 addr_you.ToTextWithPort(), node.m_id);
    } else {
        LogPrint(LogCategory::NET, "send version message: version %d, blocks=%d, us=%s, peer=%d\n",
                 PROTOCOL_VERSION, node.m_our_starting_height, addr_me.ToTextWithPort(), node.m_id);
    }
}

// Each early return ends the handshake, so the order matters: nothing about the peer is stored
// until its services, its version and the self-connection test have passed. After that the common
// version is settled, the optional features are offered, verack is sent, and the counters and
// address relay are set up.
void PeerManager::HandleVersion(CNode& node, Peer& peer, CDataStream& payload) {
    if (node.m_version != 0) {
        Misbehaving(node.m_id, 1, "redundant version message");
        return;
    }
    int32_t version = 0;
    uint64_t services = 0;
    int64_t peer_time = 0;
    PeerAddressRecord addr_recv;
    // These four fields are mandatory, and a payload that ends before them throws. Everything
    // after them is read only if bytes remain, because older peers send shorter messages.
    payload >> version >> services >> peer_time >> addr_recv;

    const ConnectionType type = node.m_connection_type;
    if (!node.IsInbound()) m_connections.SetAddressServices(node.m_peer_addr, services);
    // Applies to peers chosen automatically. A manual connection is kept whatever it offers,
    // because the operator asked for it.
    if ((type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY_ONLY ||
         type == ConnectionType::ADDR_FETCH) &&
        (services & DesirableServiceFlags(services)) != DesirableServiceFlags(services)) {
        LogPrint(LogCategory::NET,
                 "peer=%d does not offer the expected services (%08x offered, %08x expected); "
                 "disconnecting\n",
                 node.m_id, services, DesirableServiceFlags(services));
        node.m_disconnect = true;
        return;
    }
    if (version < MIN_PEER_PROTO_VERSION) {
        LogPrint(LogCategory::NET, "peer=%d using obsolete version %i; disconnecting\n", node.m_id,
                 version);
        node.m_disconnect = true;
        return;
    }

    // Values for fields the peer leaves out. Relay starts as true: a peer that does not send the
    // byte is to receive transaction announcements (BIP 37).
    uint64_t nonce = 1;
    std::string user_agent;
    int32_t start_height = -1;
    bool relay = true;
    if (!payload.empty()) {
        PeerAddressRecord addr_from;
        payload >> addr_from >> nonce;
    }
    if (!payload.empty()) {
        std::string raw;
        payload >> AsLimitedString(raw, MAX_SUBVERSION_LENGTH);
        // The text comes from the peer and ends up in log lines, so it is filtered before it is
        // stored or printed.
        user_agent = KeepSafeCharacters(raw);
    }
    if (!payload.empty()) payload >> start_height;
    if (!payload.empty()) {
        uint8_t relay_byte = 0;
        payload >> relay_byte;
        relay = relay_byte != 0;
    }

    if (node.IsInbound()) {
        // A connection to ourselves has two ends in this process. The inbound end receives the
        // nonce that the outbound end sent, finds it among our own and hangs up. This has to
        // happen before our version message is sent in reply.
        if (!m_connections.IsNonceUnused(nonce)) {
            LogPrintf("connected to self at %s, disconnecting\n",
                      node.m_peer_addr.ToTextWithPort());
            node.m_disconnect = true;
            return;
        }
        if (addr_recv.IsRoutableAddress()) MarkLocalAddressSeen(addr_recv);
        SendVersionMessage(node, AdjustedNetworkTime());
    }

    // Both sides arrive at the same number without further messages, as each takes the lower of
    // the two versions. From here on it decides which messages this peer understands.
    const int common = std::min<int>(version, PROTOCOL_VERSION);
    PeerVersionFields fields;
    fields.version = version;
    fields.common_version = common;
    fields.services = services;
    fields.clean_user_agent = user_agent;
    fields.starting_height = start_height;
    fields.relay_txs = relay;
    fields.local_address = addr_recv;
    node.StoreVersionFields(fields);
    // These two must go out ahead of verack, since a peer may treat them as a breach afterwards,
    // just as ProcessMessage does.
    if (common >= WTXID_RELAY_VERSION) {
        Send(node, NetMsgType::WTXIDRELAY);
        Send(node, NetMsgType::SENDADDRV2);
    }
    Send(node, NetMsgType::VERACK);

    // A peer with neither service bit serves no blocks and counts as a light client. One with only
    // the limited bit keeps recent blocks but not the whole history.
    node.m_light_client = (services & (SERVICE_NETWORK | SERVICE_NETWORK_LIMITED)) == 0;
    node.m_limited_peer =
        (services & SERVICE_NETWORK_LIMITED) != 0 && (services & SERVICE_NETWORK) == 0;
    {
        LOCK(cs_main);
        NodeState* state = NodeStateOf(node.m_id);
        assert(state != nullptr);
        if (services & SERVICE_WITNESS) {
            state->m_has_witness = true;
            // Extension-block support is credited only together with witness support.
            if (services & SERVICE_MWEB) state->m_has_mweb = true;
        }
        const bool preferred = ((!node.IsInbound() && type != ConnectionType::ADDR_FETCH) ||
                                (node.IsInbound() && node.HasPermission(PERM_NOBAN))) &&
                               !node.m_light_client;
        // Adds the difference between the new and the old flag, so the counter remains the number
        // of peers flagged. FinalizePeer subtracts by the same flag and expects zero at the end.
        m_preferred_download_peers += (preferred ? 1 : 0) - (state->m_preferred_download ? 1 : 0);
        state->m_preferred_download = preferred;
    }

    if (!node.IsInbound() && !node.IsBlockRelayOnly()) {
        if (g_listen && !InInitialBlockDownload()) {
            PeerAddressRecord local = LocalAddressForPeer(&node.m_peer_addr, node.m_our_services);
            FastRng rng;
            if (local.IsRoutableAddress()) {
                LogPrint(LogCategory::NET, "ProcessMessages: advertising address %s\n",
                         local.ToTextWithPort());
                node.PushAddress(local, rng);
            } else if (IsPeerReportedAddressUsable(node)) {
                local.AssignAddress(addr_recv);
                LogPrint(LogCategory::NET, "ProcessMessages: advertising address %s\n",
                         local.ToTextWithPort());
                node.PushAddress(local, rng);
            }
        }
        Send(node, NetMsgType::GETADDR);
        node.m_getaddr_sent = true;
        // The answer to getaddr can be a full message, while the bucket normally refills slowly.
        // The credit lets that answer through without rate limiting. The flag set above keeps the
        // addresses in it from being relayed as fresh gossip.
        peer.m_addr_tokens += MAX_ADDR_PROCESSING_TOKEN_BUCKET;
    }
    if (!node.IsInbound()) m_connections.PromoteAddress(node.m_peer_addr);

    LogPrint(LogCategory::NET,
             "receive version message: %s: version %d, blocks=%d, us=%s, peer=%d%s\n", user_agent,
             version, start_height, addr_recv.ToTextWithPort(), node.m_id,
             m_log_ips ? ", peeraddr=" + node.m_peer_addr.ToTextWithPort() : std::string());

    // A negative time is raised to 0 first, since subtracting the clock from a value near the
    // 64-bit minimum would overflow. A positive offset means that the peer's clock is ahead of
    // ours.
    const int64_t offset = std::max<int64_t>(peer_time, 0) - CurrentTimeSeconds();
    node.m_time_offset = offset;
    AddPeerTimeSample(node.m_peer_addr, offset);

    if (common < NO_ALERT_VERSION) {
        const std::vector<unsigned char>& alert = AlertPayload();
        m_connections.SendMessageToPeer(&node, SerializedNetMessage{alert, "alert"});
    }
    // A feeler only tests whether an address answers. The address was promoted above, so the
    // connection has served its purpose.
    if (type == ConnectionType::FEELER) node.m_disconnect = true;
}

void PeerManager::HandleVerack(CNode& node) {
    // A repeated verack changes nothing, so the negotiation messages below go out once per
    // connection.
    if (node.m_handshake_done) return;
    if (!node.IsInbound()) {
        {
            LOCK(cs_main);
            if (NodeState* state = NodeStateOf(node.m_id)) state->m_outbound_handshake_done = true;
        }
        LogPrintf("New outbound peer connected: version: %d, blocks=%d, peer=%d%s (%s)\n",
                  node.m_version.load(), node.m_starting_height.load(), node.m_id,
                  m_log_ips ? StringFormat(", peeraddr=%s", node.m_peer_addr.ToTextWithPort())
                            : std::string(),
                  node.m_tx_relay_state ? "full-relay" : "block-relay");
    }
    const int common = node.m_common_version;
    if (common >= SENDHEADERS_VERSION) Send(node, NetMsgType::SENDHEADERS);
    if (common >= SHORT_IDS_BLOCKS_VERSION) {
        const uint64_t ours = node.m_our_services;
        // The highest version comes first: with both service bits the peer is offered 3, 2 and 1.
        // The zero byte sent with each says that we do not ask for new blocks to be announced in
        // compact form unasked.
        std::vector<uint64_t> versions;
        if (ours & SERVICE_MWEB) versions.push_back(3);
        if (ours & SERVICE_WITNESS) versions.push_back(2);
        versions.push_back(1);
        for (uint64_t v : versions) {
            CDataStream out(SERIALIZE_TYPE_NETWORK, common);
            out << uint8_t{0} << v;
            Send(node, NetMsgType::SENDCMPCT, out);
        }
    }
    // Set after the messages above have been queued. The flag opens the gate in ProcessMessage,
    // and SendMessages and RelayTransaction skip the peer until then.
    node.m_handshake_done = true;
}

// A peer sends one message per version it supports. The first acceptable one fixes the format we
// send to it; a later one changes the announcement preference only if it names that same version.
// After 3, 2 and 1 in that order, the peer is sent version 3, and the messages for 2 and 1 leave
// the choice alone.
void PeerManager::HandleSendCompact(CNode& node, CDataStream& payload) {
    uint8_t announce = 0;
    uint64_t version = 0;
    payload >> announce >> version;
    const uint64_t ours = node.m_our_services;
    const bool acceptable = version == 1 || (version == 2 && (ours & SERVICE_WITNESS)) ||
                            (version == 3 && (ours & SERVICE_MWEB));
    if (!acceptable) return;
    LOCK(cs_main);
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    if (!state->m_provides_compact_blocks) {
        state->m_provides_compact_blocks = true;
        state->m_wants_compact_witness = version > 1;
        state->m_wants_compact_mweb = version > 2;
    }
    if (state->m_wants_compact_witness == (version > 1) &&
        state->m_wants_compact_mweb == (version > 2)) {
        state->m_prefers_compact_announce = announce != 0;
    }
    // Separate from the format we send: this records whether the peer can give us the best version
    // our own services call for. Any of its messages may establish that, and once true the flag
    // stays true.
    if (!state->m_supports_desired_compact_version) {
        if (ours & SERVICE_MWEB) {
            state->m_supports_desired_compact_version = version == 3;
        } else if (ours & SERVICE_WITNESS) {
            state->m_supports_desired_compact_version = version == 2;
        } else {
            state->m_supports_desired_compact_version = version == 1;
        }
    }
}

// ---------------------------------------------------------------------------
// Ping, pong and the fee filter

void PeerManager::HandlePong(CNode& node, CDataStream& payload, int64_t receive_time_micros) {
    // The size is noted before reading, because the stream shrinks as it is read and the log line
    // needs the original figure.
    const size_t available = payload.size();
    uint64_t nonce = 0;
    bool finished = false;
    std::string problem;
    const uint64_t expected = node.m_ping_nonce_sent;
    // A pong too short for a nonce cannot be matched, so the ping is closed; otherwise no further
    // timed ping would be sent.
    if (available < sizeof(nonce)) {
        problem = "Short payload";
        finished = true;
    } else {
        payload >> nonce;
        if (expected == 0) {
            problem = "Unsolicited pong without ping";
        } else if (nonce == expected) {
            finished = true;
            // Both times are wall-clock microseconds, and the clock may be set back between them.
            // A negative result is reported and leaves the ping statistics alone.
            const int64_t ping_time = receive_time_micros - node.m_ping_sent_time;
            if (ping_time < 0) {
                problem = "Timing mishap";
            } else {
                node.m_last_ping_us = ping_time;
                node.m_min_ping_us = std::min(node.m_min_ping_us.load(), ping_time);
            }
        } else if (nonce == 0) {
            problem = "Nonce zero";
            finished = true;
        } else {
            // The ping stays open in this case: the pong may belong to an earlier ping, and the
            // right one may still come.
            problem = "Nonce mismatch";
        }
    }
    if (!problem.empty()) {
        LogPrint(LogCategory::NET, "pong peer=%d: %s, %x expected, %x received, %u bytes\n",
                 node.m_id, problem, expected, nonce, available);
    }
    // Zero means that no ping is outstanding, which allows MaybeSendPing to send the next one.
    if (finished) node.m_ping_nonce_sent = 0;
}

void PeerManager::HandleFeeFilter(CNode& node, CDataStream& payload) {
    CAmount rate = 0;
    payload >> rate;
    // A rate outside the valid money range is ignored without penalty, and the previous filter
    // stays in force.
    if (!MoneyRange(rate)) return;
    if (node.m_tx_relay_state) {
        LOCK(node.m_tx_relay_state->m_fee_filter_mutex);
        node.m_tx_relay_state->m_min_fee_filter = rate;
    }
    LogPrint(LogCategory::NET, "received: feefilter of %s from peer=%d\n", FeeRate(rate).ToString(),
             node.m_id);
}

void PeerManager::MaybeSendPing(CNode& node, int64_t now_micros) {
    // A ping is due when one was asked for, or when none is outstanding and the interval has
    // passed. An unanswered ping thus holds back the timed ones, but not a requested one.
    const bool due =
        node.m_ping_queued ||
        (node.m_ping_nonce_sent == 0 && now_micros > node.m_ping_sent_time + PING_INTERVAL_MICROS);
    if (!due) return;
    // Draws again on 0, because 0 stands for no ping outstanding.
    uint64_t nonce = 0;
    while (nonce == 0) GetRandomBytes(reinterpret_cast<unsigned char*>(&nonce), sizeof(nonce));
    node.m_ping_queued = false;
    node.m_ping_sent_time = now_micros;
    if (node.m_common_version > BIP0031_VERSION) {
        node.m_ping_nonce_sent = nonce;
        CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        out << nonce;
        Send(node, NetMsgType::PING, out);
    } else {
        // Such a peer sends no pong, so nothing is left outstanding and the next ping depends on
        // time alone.
        node.m_ping_nonce_sent = 0;
        Send(node, NetMsgType::PING);
    }
}

void PeerManager::MaybeSendFeeFilter(CNode& node, int64_t now_micros) {
    TxRelayState* relay = node.m_tx_relay_state.get();
    if (!relay || node.m_common_version <= SENDHEADERS_VERSION || !m_fee_filter_enabled ||
        node.HasPermission(PERM_FORCERELAY)) {
        return;
    }
    // The lowest fee rate the pool takes at present. Telling it to the peer spares both sides
    // announcements we would refuse. Peers with the forcerelay permission are not sent a filter at
    // all.
    CAmount current = m_pool.RollingMinimumFeeRate(m_max_mempool_bytes).PerKvB();
    const CAmount max_filter = MaxFeeFilter();
    if (InInitialBlockDownload()) {
        // Transactions are of no use during initial download, so the filter is set higher than any
        // transaction can pay.
        current = MAX_MONEY;
    } else if (relay->m_last_sent_fee_filter == max_filter) {
        // Out of initial download: the real filter goes out at once.
        relay->m_next_fee_filter_send_time = now_micros - 1;
    }
    if (now_micros > relay->m_next_fee_filter_send_time) {
        // The rounding blurs the pool's exact minimum, which could otherwise help to recognise
        // this node. The result is not allowed below the minimum relay fee.
        CAmount to_send = std::max(RoundFee(current), g_min_relay_fee_rate.PerKvB());
        if (to_send != relay->m_last_sent_fee_filter) {
            CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
            out << to_send;
            Send(node, NetMsgType::FEEFILTER, out);
            relay->m_last_sent_fee_filter = to_send;
        }
        relay->m_next_fee_filter_send_time =
            NextPoissonSendTime(now_micros, AVG_FEEFILTER_BROADCAST_INTERVAL);
    } else if (now_micros + MAX_FEEFILTER_CHANGE_DELAY * 1000000 <
                   relay->m_next_fee_filter_send_time &&
               (current < 3 * relay->m_last_sent_fee_filter / 4 ||
                current > 4 * relay->m_last_sent_fee_filter / 3)) {
        // The next regular send is still far off but the rate has moved a lot, so it is brought
        // forward to a random second within the permitted delay. If the last filter sent was 1200,
        // that happens below 900 (three quarters) or above 1600 (four thirds).
        relay->m_next_fee_filter_send_time =
            now_micros + static_cast<int64_t>(RandomBelow(MAX_FEEFILTER_CHANGE_DELAY)) * 1000000;
    }
}

// One sending turn for a peer. Punishment comes first and applies before the handshake is complete
// as well; the other steps need a finished handshake. From the lock below to the end the main lock
// is held, as the helpers read NodeState and the chain. Each return gives true.
bool PeerManager::SendMessages(CNode* node) {
    if (ActOnDiscouragementFlag(*node)) return true;
    if (!node->m_handshake_done || node->m_disconnect) return true;
    MaybeSendPing(*node, MockableTimeMicros());

    LOCK(cs_main);
    const int64_t now = MockableTimeMicros();
    if (!node->IsBlockRelayOnly()) MaybeSendAddresses(*node, now);
    // Header synchronisation starts from the best header, which is the tip
    // until a better header arrives.
    if (!g_best_header && m_chainstates.m_active_chainstate) {
        g_best_header = m_chainstates.m_active_chainstate->m_chain.Tip();
    }
    NodeState* state = NodeStateOf(node->m_id);
    assert(state != nullptr);
    // The block steps need a chain to work on.
    const bool have_chain =
        m_chainstates.m_active_chainstate && m_chainstates.m_active_chainstate->m_chain.Tip();
    if (have_chain) {
        MaybeStartHeaderSync(*node, *state);
        SendBlockAnnouncements(*node, *state);
    }
    // Inventory: blocks first, then the transaction trickle.
    SendBlockInventory(*node);
    SendTransactionAnnouncements(*node, now);
    // The clock is read again because the steps above can take a while, and the time limits and
    // request expiries below should count from the present.
    const int64_t later = MockableTimeMicros();
    if (CheckDownloadTimeouts(*node, *state, later)) return true;
    // This function works in seconds, while the times here are microseconds.
    ConsiderOutboundEviction(*node, later / 1000000);
    // Block requests, then the transaction requests.
    std::vector<CInv> requests;
    if (have_chain) RequestBlocks(*node, *state, requests);
    if (!requests.empty()) {
        CDataStream out(SERIALIZE_TYPE_NETWORK, node->m_common_version);
        out << requests;
        Send(*node, NetMsgType::GETDATA, out);
    }
    SendTransactionRequests(*node, later);
    MaybeSendFeeFilter(*node, later);
    return true;
}

// ---------------------------------------------------------------------------
// Address relay

void PeerManager::MaybeSendAddresses(CNode& node, int64_t now_micros) {
    // Runs first so that our own address, once queued, can leave with the batch sent below. Both
    // timers are drawn at random around an average, which makes it harder to tell from the timing
    // when this node learned an address.
    if (!InInitialBlockDownload() && node.m_next_local_addr_send_time < now_micros) {
        AdvertiseLocal(node);
        node.m_next_local_addr_send_time =
            NextPoissonSendTime(now_micros, AVG_LOCAL_ADDRESS_BROADCAST_INTERVAL);
    }
    if (node.m_next_addr_send_time >= now_micros) return;
    node.m_next_addr_send_time = NextPoissonSendTime(now_micros, AVG_ADDRESS_BROADCAST_INTERVAL);
    assert(node.m_addr_known);

    const bool v2 = node.m_prefers_addrv2;
    const char* msg_type = v2 ? NetMsgType::ADDRV2 : NetMsgType::ADDR;
    // The encoding flag travels inside the stream's version number, and the address serialiser
    // reads it from there. It must match the message name chosen above.
    const int version = node.m_common_version | (v2 ? SERIALIZE_ADDRV2 : 0);
    std::vector<PeerAddressRecord> batch;
    auto flush = [&] {
        CDataStream out(SERIALIZE_TYPE_NETWORK, version);
        out << batch;
        Send(node, msg_type, out);
        batch.clear();
    };
    for (const PeerAddressRecord& addr : node.m_addrs_to_send) {
        const std::vector<unsigned char> key = addr.KeyBytes();
        // Skips what the peer has told us or has been sent before. HandleAddr adds to the same
        // filter, so an address is not returned to where it came from.
        if (node.m_addr_known->Contains(key)) continue;
        node.m_addr_known->Insert(key);
        batch.push_back(addr);
        // If the limit is 1000, 2500 new addresses go out as messages of 1000, 1000 and 500; the
        // last part is sent after the loop.
        if (batch.size() >= MAX_ADDR_PER_MESSAGE) flush();
    }
    node.m_addrs_to_send.clear();
    if (!batch.empty()) flush();
    // Clearing a vector keeps its memory. After a getaddr answer that could be room for a thousand
    // addresses, held for as long as the connection lasts.
    if (node.m_addrs_to_send.capacity() > MAX_ADDR_QUEUE_KEPT) {
        node.m_addrs_to_send.shrink_to_fit();
    }
}

void PeerManager::HandleAddr(CNode& node, Peer& peer, const std::string& msg_type,
                             CDataStream& payload, const std::atomic<bool>& interrupt) {
    // Both messages carry a list of addresses; the flag tells the reader to expect the newer
    // encoding of each entry.
    if (msg_type == NetMsgType::ADDRV2) payload.SetVersion(payload.GetVersion() | SERIALIZE_ADDRV2);
    std::vector<PeerAddressRecord> addrs;
    payload >> addrs;
    if (node.IsBlockRelayOnly()) return;
    if (addrs.size() > MAX_ADDR_PER_MESSAGE) {
        Misbehaving(node.m_id, 20, StringFormat("%s message size = %u", msg_type, addrs.size()));
        return;
    }

    const int64_t now = AdjustedNetworkTime();
    const int64_t since = now - ADDRESS_FUTURE_TOLERANCE;
    const int64_t t = MockableTimeMicros();
    // A token bucket: each address costs one token, and time adds them at the given rate up to the
    // cap. At 0.1 per second, 30 seconds add 3 tokens. The refill is skipped at or above the cap,
    // so the extra credit HandleVersion grants for a getaddr answer is not cut off by std::min
    // before it is used. A clock set back counts as no time passed.
    if (peer.m_addr_tokens < MAX_ADDR_PROCESSING_TOKEN_BUCKET) {
        const double elapsed =
            static_cast<double>(std::max<int64_t>(t - peer.m_addr_token_time, 0));
        peer.m_addr_tokens =
            std::min(peer.m_addr_tokens + elapsed / 1000000.0 * MAX_ADDR_RATE_PER_SECOND,
                     MAX_ADDR_PROCESSING_TOKEN_BUCKET);
    }
    peer.m_addr_token_time = t;
    const bool rate_limited = !node.HasPermission(PERM_ADDR);

    FastRng rng;
    // When the tokens run out, the rest of the list is lost. Shuffling keeps the sender from
    // deciding by order which addresses get through.
    ShuffleWithRng(addrs.begin(), addrs.end(), rng);
    std::vector<PeerAddressRecord> to_store;
    uint64_t processed = 0;
    uint64_t limited = 0;
    for (PeerAddressRecord& addr : addrs) {
        if (interrupt) return;
        // A peer with the addr permission goes on when the bucket is empty; for others the address
        // is counted as limited and dropped.
        if (peer.m_addr_tokens < 1.0) {
            if (rate_limited) {
                ++limited;
                continue;
            }
        } else {
            peer.m_addr_tokens -= 1.0;
        }
        if (!MayServeAddresses(addr.nServiceFlags) &&
            (addr.nServiceFlags & DesirableServiceFlags(addr.nServiceFlags)) !=
                DesirableServiceFlags(addr.nServiceFlags)) {
            continue;
        }
        addr.nLastSeen = PlausibleAddressTime(addr.nLastSeen, now);
        // Noted as known to the peer before the ban check, so it is not offered back to the peer
        // whatever becomes of it here. The filter exists because block-relay-only connections
        // returned earlier.
        node.m_addr_known->Insert(addr.KeyBytes());
        if (m_ban_manager &&
            (m_ban_manager->IsAddressDiscouraged(addr) || m_ban_manager->IsAddressBanned(addr))) {
            continue;
        }
        ++processed;
        const bool reachable = IsAddressReachable(addr);
        // Only gossip that looks like a fresh announcement is passed on: seen within the last 600
        // seconds, in a message of at most 10 addresses, not while a getaddr answer is awaited,
        // and routable.
        if (static_cast<int64_t>(addr.nLastSeen) > since && !node.m_getaddr_sent &&
            addrs.size() <= MAX_ADDR_TO_RELAY_PER_MESSAGE && addr.IsRoutableAddress()) {
            RelayGossipedAddress(addr, reachable);
        }
        if (reachable) to_store.push_back(addr);
    }
    peer.m_addr_processed += processed;
    peer.m_addr_rate_limited += limited;
    LogPrint(LogCategory::NET,
             "Received addr: %u addresses (%u processed, %u rate-limited) from peer=%d\n",
             addrs.size(), processed, limited, node.m_id);
    m_connections.AddKnownAddresses(to_store, node.m_peer_addr, ADDRESS_TIME_PENALTY);
    // A full message suggests that more of the getaddr answer follows, so relaying stays off until
    // a shorter one arrives.
    if (addrs.size() < MAX_ADDR_PER_MESSAGE) node.m_getaddr_sent = false;
    if (node.m_connection_type == ConnectionType::ADDR_FETCH) node.m_disconnect = true;
}

void PeerManager::RelayGossipedAddress(const PeerAddressRecord& addr, bool reachable) {
    // An address on a network we cannot reach ourselves is still passed on if it belongs to one of
    // these common networks, since other peers may reach it.
    if (!reachable && !addr.IsIPv4Network() && !addr.IsIPv6Network() && !addr.IsOnionNetwork()) {
        return;
    }
    const uint64_t h = addr.HashValue();
    // The address's own hash shifts the moment its day changes, so not all addresses switch to new
    // targets together. Within one such day the same address goes to the same peers while they
    // stay connected, and sending it again and again does not spread it further.
    const uint64_t day = (h + static_cast<uint64_t>(CurrentTimeSeconds())) / 86400;
    const SipHasher24 hasher = m_connections.DeterministicHasher(RANDOMIZER_ID_ADDRESS_RELAY)
                                   .AddWord(h << 32)
                                   .AddWord(day);
    // A reachable address goes to two peers, an unreachable one to one or two, depending on a bit
    // of the hash. Finish is called on a copy so that the hasher can be used again for the peers'
    // keys.
    const int targets = reachable ? 2 : (SipHasher24(hasher).Finish() & 1) ? 2 : 1;

    // The peer table stands for the connection manager's list: a record is
    // removed before its connection is deleted, and relay runs on the
    // message-handler thread, which alone touches the address queues.
    std::array<std::pair<uint64_t, CNode*>, 2> best{{{0, nullptr}, {0, nullptr}}};
    // Made before the table lock: its seeding takes the random source's lock.
    FastRng rng;
    LOCK(m_peers_lock);
    for (const auto& [id, peer] : m_peers) {
        CNode* node = peer->m_node;
        if (!node || !CConnman::IsPeerFullyConnected(node) || node->IsBlockRelayOnly()) continue;
        const uint64_t key = SipHasher24(hasher).AddWord(static_cast<uint64_t>(id)).Finish();
        // Keeps the two highest keys in one pass. For keys 5, 9 and 7 the pairs become (5), (9, 5)
        // and (9, 7). With one target the second place may still be filled by the shift, and the
        // loop at the end ignores it.
        if (key > best[0].first || !best[0].second) {
            best[1] = best[0];
            best[0] = {key, node};
        } else if (targets == 2 && (key > best[1].first || !best[1].second)) {
            best[1] = {key, node};
        }
    }
    for (int i = 0; i < targets && best[i].second; ++i) best[i].second->PushAddress(addr, rng);
}

void PeerManager::HandleGetAddr(CNode& node, Peer& /*peer*/) {
    // Only inbound peers are answered. An outbound peer could otherwise plant addresses and ask
    // for them later to recognise this node.
    if (!node.IsInbound()) {
        LogPrint(LogCategory::NET, "Ignoring \"getaddr\" from %s connection. peer=%d\n",
                 ConnectionTypeName(node.m_connection_type), node.m_id);
        return;
    }
    // One answer per connection, so that a peer cannot read out the address table by asking
    // repeatedly.
    if (node.m_addr_sent) {
        LogPrint(LogCategory::NET, "Ignoring repeated \"getaddr\". peer=%d\n", node.m_id);
        return;
    }
    node.m_addr_sent = true;
    node.m_addrs_to_send.clear();
    // Ordinary peers get a cached selection, which limits what repeated connections can learn. A
    // peer with the addr permission gets a newly drawn one. The addresses are only queued here,
    // and MaybeSendAddresses sends them.
    const std::vector<PeerAddressRecord> addrs =
        node.HasPermission(PERM_ADDR)
            ? m_connections.CollectKnownAddresses(MAX_ADDR_PER_MESSAGE, MAX_PCT_ADDR_TO_SEND)
            : m_connections.CachedAddressesForRequestor(node, MAX_ADDR_PER_MESSAGE,
                                                        MAX_PCT_ADDR_TO_SEND);
    FastRng rng;
    for (const PeerAddressRecord& addr : addrs) node.PushAddress(addr, rng);
}

// ---------------------------------------------------------------------------
// Transaction relay, orphans and compact blocks

namespace {

// Announcements tracked per peer without the relay permission.
constexpr uint64_t MAX_PEER_TX_ANNOUNCEMENTS = 5000;
// Requests in flight from one peer above which its announcements wait.
constexpr uint64_t MAX_PEER_TX_REQUEST_IN_FLIGHT = 100;
// The three request delays, microseconds.
constexpr int64_t NONPREF_PEER_TX_DELAY = 2 * 1000000;
constexpr int64_t TXID_RELAY_DELAY = 2 * 1000000;
constexpr int64_t OVERLOADED_PEER_TX_DELAY = 2 * 1000000;
// How long a transaction request may stay unanswered, microseconds.
constexpr int64_t GETDATA_TX_INTERVAL = 60 * 1000000;
// A "getdata" list is sent when it reaches this size.
constexpr size_t MAX_GETDATA_SZ = 1000;
// Longest "notfound" whose entries are processed.
constexpr size_t MAX_PEER_TX_NOTFOUND = 5016;
// Average intervals of the announcement batches, seconds.
constexpr int64_t INVENTORY_BROADCAST_INTERVAL_INBOUND = 5;
constexpr int64_t INVENTORY_BROADCAST_INTERVAL_OUTBOUND = 2;
// Announcements per batch below 1000 queued, and the ceiling.
constexpr size_t INVENTORY_BROADCAST_PER_BATCH = 35;
constexpr size_t INVENTORY_BROADCAST_MAX = 1000;
// Lifetime of a relay-memory entry, microseconds.
constexpr int64_t RELAY_TX_CACHE_TIME = 15LL * 60 * 1000000;
// A compact block more than this many blocks below the tip is served in
// full instead of its transactions.
constexpr int MAX_BLOCKTXN_DEPTH = 10;
// The version of the "blocktxn" stream built for the compact-block path.
constexpr int BLOCKTXN_STREAM_VERSION = 70017;

// The stream flags for sending a compact block or "blocktxn" to a peer.
int CompactStreamFlags(const NodeState& state) REQUIRES(::cs_main) {
    // The result is combined with the version number of the outgoing stream. A peer that settled
    // on compact version 2, for example, receives witnesses but no extension-block data; one on
    // version 1 receives neither.
    int flags = 0;
    if (!state.m_wants_compact_witness) flags |= SERIALIZE_NO_WITNESS;
    if (!state.m_wants_compact_mweb) flags |= SERIALIZE_NO_MWEB;
    return flags;
}

// Marks the id as one the peer already has, so RelayTransaction does not queue it there. Does
// nothing for connections without transaction relay.
void RememberKnownTransaction(CNode& node, const uint256& hash) {
    TxRelayState* relay = node.m_tx_relay_state.get();
    if (!relay) return;
    LOCK(relay->m_tx_inventory_mutex);
    relay->m_known_tx_inventory.InsertHash(hash);
}

bool AnyWitness(const CTransaction& tx) {
    for (const CTxIn& in : tx.vin) {
        if (!in.witness.IsNull()) return true;
    }
    return false;
}

}  // namespace

bool PeerManager::HandleRelayMessage(CNode& node, Peer& peer, const std::string& msg_type,
                                     CDataStream& payload, const std::atomic<bool>& interrupt) {
    if (msg_type == NetMsgType::INV) {
        HandleInv(node, payload, interrupt);
    } else if (msg_type == NetMsgType::TX) {
        HandleTx(node, peer, payload);
    } else if (msg_type == NetMsgType::NOTFOUND) {
        HandleNotFound(node, payload);
    } else if (msg_type == NetMsgType::CMPCTBLOCK) {
        HandleCompactBlock(node, payload);
    } else if (msg_type == NetMsgType::BLOCKTXN) {
        if (g_importing || g_reindexing) {
            LogPrint(LogCategory::NET, "Unexpected blocktxn message received from peer %d\n",
                     node.m_id);
            return true;
        }
        BlockTxnResponse response;
        payload >> response;
        HandleBlockTxn(node, response);
    } else if (msg_type == NetMsgType::GETBLOCKTXN) {
        HandleGetBlockTxn(node, peer, payload);
    } else {
        return false;
    }
    return true;
}

// Takes announcements of blocks and transactions in one pass under the main lock. Transactions are
// only registered with the tracker, which decides later whom to ask; block entries leave at most
// one hash behind, for a single headers request after the loop.
void PeerManager::HandleInv(CNode& node, CDataStream& payload, const std::atomic<bool>& interrupt) {
    std::vector<CInv> entries;
    payload >> entries;
    if (entries.size() > MAX_INV_SZ) {
        Misbehaving(node.m_id, 20, StringFormat("inv message size = %u", entries.size()));
        return;
    }
    // Announcing transactions is a breach if we run blocks-only or the connection has no
    // transaction relay, unless the peer has the relay permission.
    const bool blocks_only =
        (m_blocks_only || !node.m_tx_relay_state) && !node.HasPermission(PERM_RELAY);

    LOCK(cs_main);
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    const int64_t now = MockableTimeMicros();
    std::optional<uint256> best_announced;
    for (const CInv& inv : entries) {
        if (interrupt) return;
        // Each side announces by the id it negotiated; the other kind is
        // skipped silently.
        if (state->m_relays_by_wtxid && inv.type == INV_TX) continue;
        if (!state->m_relays_by_wtxid && inv.type == INV_WTX) continue;
        if ((inv.type & INV_TYPE_MASK) == INV_BLOCK) {
            HandleBlockInv(node, *state, inv, best_announced);
            continue;
        }
        if (inv.IsGenTxMsg()) {
            const GenericTxId gtxid = InvToGenTxid(inv);
            const bool known = TxAlreadyKnown(gtxid);
            LogPrint(LogCategory::NET, "got inv: %s  %s peer=%d\n", inv.ToText(),
                     known ? "have" : "new", node.m_id);
            // Done for known transactions too: the peer evidently has it, and announcing it back
            // would be wasted.
            RememberKnownTransaction(node, inv.hash);
            if (blocks_only) {
                LogPrint(LogCategory::NET,
                         "transaction (%s) inv sent in violation of protocol, disconnecting "
                         "peer=%d\n",
                         inv.hash.ToHex(), node.m_id);
                node.m_disconnect = true;
                return;
            }
            if (!known && !InInitialBlockDownload()) RegisterTxAnnouncement(node, gtxid, now);
            continue;
        }
        LogPrint(LogCategory::NET, "Unknown inv type \"%s\" received from peer=%d\n", inv.ToText(),
                 node.m_id);
    }
    if (best_announced) RequestAnnouncedHeaders(node, *best_announced);
}

void PeerManager::RegisterTxAnnouncement(const CNode& node, const GenericTxId& gtxid,
                                         int64_t now_micros) {
    const bool relay_permission = node.HasPermission(PERM_RELAY);
    // Bounds the memory one peer can use up in the tracker. Announcements above the limit are
    // dropped silently; the relay permission lifts it.
    if (!relay_permission && m_txrequest.Count(node.m_id) >= MAX_PEER_TX_ANNOUNCEMENTS) return;
    const NodeState* state = NodeStateOf(node.m_id);
    const bool preferred = state && state->m_preferred_download;
    // The delays add up, to give better sources time to deliver first. A txid announcement from a
    // non-preferred peer with 100 requests in flight, while some peer relays by wtxid, waits 2 + 2
    // + 2 = 6 seconds; a wtxid announcement from a preferred, idle peer waits none.
    int64_t delay = 0;
    if (!preferred) delay += NONPREF_PEER_TX_DELAY;
    if (!gtxid.is_wtxid && m_wtxid_relay_peers > 0) delay += TXID_RELAY_DELAY;
    if (!relay_permission &&
        m_txrequest.CountRequested(node.m_id) >= MAX_PEER_TX_REQUEST_IN_FLIGHT) {
        delay += OVERLOADED_PEER_TX_DELAY;
    }
    m_txrequest.AddAnnouncement(node.m_id, gtxid, preferred, now_micros + delay);
}

// Answers whether fetching would be pointless: held as an orphan, confirmed lately, refused under
// the present tip, or in the pool. The caller holds the main lock. HandleTx calls this with the
// orphan lock already held, so that lock has to be a recursive one.
bool PeerManager::TxAlreadyKnown(const GenericTxId& gtxid) {
    assert(m_recent_rejects);
    const CBlockIndex* tip =
        m_chainstates.m_active_chainstate ? m_chainstates.ActiveChain().Tip() : nullptr;
    const uint256 tip_hash = tip ? tip->GetBlockHash() : uint256();
    if (tip_hash != m_recent_rejects_tip) {
        // Refusals may have been for a tip that is gone.
        m_recent_rejects_tip = tip_hash;
        m_recent_rejects->Reset();
    }
    {
        LOCK(g_orphans_lock);
        if (gtxid.is_wtxid ? FindOrphanByWtxid(gtxid.hash) : FindOrphanByTxid(gtxid.hash)) {
            return true;
        }
    }
    {
        LOCK(m_recently_confirmed_lock);
        if (m_recently_confirmed->ContainsHash(gtxid.hash)) return true;
    }
    return m_recent_rejects->ContainsHash(gtxid.hash) ||
           m_pool.HasTx(gtxid.is_wtxid ? GenericTxid::Wtxid(gtxid.hash)
                                       : GenericTxid::Txid(gtxid.hash));
}

// Runs under the main and orphan locks from decoding to verdict. The transaction ends in one of
// four ways: accepted and relayed, kept as an orphan while its parents are fetched, refused and
// remembered by id, or refused without a trace if only its witness was missing. Penalties come
// last.
void PeerManager::HandleTx(CNode& node, Peer& peer, CDataStream& payload) {
    if ((m_blocks_only && !node.HasPermission(PERM_RELAY)) || !node.m_tx_relay_state) {
        LogPrint(LogCategory::NET, "transaction sent in violation of protocol peer=%d\n",
                 node.m_id);
        node.m_disconnect = true;
        return;
    }
    CTransactionRef ptx;
    ReadTransactionFromStream(payload, ptx);
    const CTransaction& tx = *ptx;
    const uint256& txid = tx.GetHash();
    const uint256& wtxid = tx.GetWitnessHash();

    LOCK(cs_main);
    LOCK(g_orphans_lock);
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    const bool by_wtxid = state->m_relays_by_wtxid;
    RememberKnownTransaction(node, by_wtxid ? wtxid : txid);
    if (by_wtxid && txid != wtxid) RememberKnownTransaction(node, txid);

    // Tells the tracker that this peer has answered. A request may have been made under either id,
    // but the one by wtxid counts as answered only if a witness came with the transaction.
    m_txrequest.MarkResponded(node.m_id, txid);
    if (AnyWitness(tx)) m_txrequest.MarkResponded(node.m_id, wtxid);

    if (TxAlreadyKnown(GenericTxId{true, wtxid})) {
        // A known transaction normally ends here. For a peer with the forcerelay permission it is
        // announced again if it is in our pool, so such a peer can have its transactions sent out
        // once more.
        if (node.HasPermission(PERM_FORCERELAY)) {
            if (m_pool.HasTx(txid)) {
                LogPrintf("Force relaying tx %s from peer=%d\n", txid.ToHex(), node.m_id);
                RelayTransaction(txid, wtxid);
            } else {
                LogPrintf("Not relaying non-mempool transaction %s from forcerelay peer=%d\n",
                          txid.ToHex(), node.m_id);
            }
        }
        return;
    }

    TxCheckState check;
    std::vector<CTransactionRef> replaced;
    if (AcceptToMemoryPool(m_pool, check, ptx, &replaced, false, false)) {
        m_pool.CheckConsistency(m_chainstates.GetActiveChainstate().CoinsTip());
        m_txrequest.DropTxHash(txid);
        m_txrequest.DropTxHash(wtxid);
        RelayTransaction(txid, wtxid);
        for (uint32_t i = 0; i < tx.vout.size(); ++i) {
            // Orphans waiting for one of the new outputs can perhaps be accepted now. They go on
            // this peer's list; the call below tries them up to the first verdict, and
            // ProcessMessages sees to the others.
            for (const uint256& orphan : OrphansSpending(COutPoint(txid, i))) {
                peer.m_orphans_to_retry.insert(orphan);
            }
        }
        node.m_last_tx_time.store(CurrentTimeSeconds());
        LogPrint(LogCategory::MEMPOOL,
                 "AcceptToMemoryPool: peer=%d: accepted %s (poolsz %u txn, %u kB)\n", node.m_id,
                 txid.ToHex(), m_pool.size(), m_pool.EstimateMemoryUsage() / 1000);
        for (const CTransactionRef& gone : replaced) RememberExtraTransaction(gone);
        ProcessOrphans(peer.m_orphans_to_retry);
    } else if (check.GetResult() == TxValidationResult::TX_INPUTS_MISSING) {
        // Several inputs may spend outputs of the same parent. Inputs a:0, b:0 and a:1 give the
        // list a, b, so each parent is asked for once.
        std::vector<uint256> parents;
        for (const CTxIn& in : tx.vin) parents.push_back(in.prevout.hash);
        std::sort(parents.begin(), parents.end());
        parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
        bool rejected_parent = false;
        for (const uint256& parent : parents) {
            if (m_recent_rejects->ContainsHash(parent)) rejected_parent = true;
        }
        // A child of a refused parent cannot be accepted either. The txid covers the inputs, so no
        // other witness would help, and both ids may go into the reject filter.
        if (rejected_parent) {
            LogPrint(LogCategory::MEMPOOL, "not keeping orphan with rejected parents %s\n",
                     txid.ToHex());
            m_recent_rejects->InsertHash(txid);
            m_recent_rejects->InsertHash(wtxid);
            m_txrequest.DropTxHash(txid);
            m_txrequest.DropTxHash(wtxid);
        } else {
            const int64_t now = MockableTimeMicros();
            for (const uint256& parent : parents) {
                // Parents are fetched by txid from every peer.
                RememberKnownTransaction(node, parent);
                // An input names its parent by txid, so no wtxid is available to ask by, even from
                // a peer that relays by wtxid.
                const GenericTxId gtxid{false, parent};
                if (!TxAlreadyKnown(gtxid)) RegisterTxAnnouncement(node, gtxid, now);
            }
            AddOrphanTransaction(ptx, node.m_id);
            m_txrequest.DropTxHash(txid);
            m_txrequest.DropTxHash(wtxid);
            // The option is forced into the 32-bit range before the cast: -1 becomes 0, and a huge
            // value becomes the largest limit instead of wrapping to a small one.
            const uint32_t limit = static_cast<uint32_t>(std::clamp<int64_t>(
                gArgs.GetIntegerArg("-maxorphantx", DEFAULT_MAX_ORPHAN_TRANSACTIONS), 0,
                std::numeric_limits<uint32_t>::max()));
            const uint32_t evicted = ExpireOrphanTransactions(limit);
            if (evicted > 0) {
                LogPrint(LogCategory::MEMPOOL, "mapOrphan overflow, removed %u tx\n", evicted);
            }
        }
    } else if (check.GetResult() != TxValidationResult::TX_WITNESS_MISSING) {
        // A witness-stripped copy says nothing about the transaction with
        // its witness, so it changes no filter.
        m_recent_rejects->InsertHash(wtxid);
        m_txrequest.DropTxHash(wtxid);
        // This failure depends on the outputs being spent, not on the witness, so the txid is
        // refused as well. In the other cases only the wtxid is, since the same transaction with a
        // different witness might pass.
        if (check.GetResult() == TxValidationResult::TX_INPUTS_NONSTANDARD && wtxid != txid) {
            m_recent_rejects->InsertHash(txid);
            m_txrequest.DropTxHash(txid);
        }
        if (ExtraTransactionMemoryUsage(tx) < MAX_EXTRA_TX_MEMORY) RememberExtraTransaction(ptx);
    }

    if (check.IsInvalid()) {
        LogPrint(LogCategory::MEMPOOLREJ, "%s from peer=%d was not accepted: %s\n", txid.ToHex(),
                 node.m_id, check.ToString());
        PenalizeForInvalidTx(node.m_id, check, "");
    }
}

void PeerManager::ProcessOrphans(std::set<uint256>& orphan_work_set) {
    // Tries orphans until one gets a verdict, accepted or refused, and leaves the rest in the set
    // for a later call, which bounds the work done under the locks. Orphans that still miss inputs
    // stay stored and do not count as a verdict.
    while (!orphan_work_set.empty()) {
        const uint256 txid = *orphan_work_set.begin();
        orphan_work_set.erase(orphan_work_set.begin());
        const OrphanRecord* record = FindOrphanByTxid(txid);
        if (!record) continue;
        // Copies the pointer and the sender first, since the record they come from is destroyed
        // when the orphan is erased below.
        const CTransactionRef orphan = record->m_tx;
        const NodeId from = record->m_from_peer;
        TxCheckState check;
        std::vector<CTransactionRef> replaced;
        if (AcceptToMemoryPool(m_pool, check, orphan, &replaced, false, false)) {
            LogPrint(LogCategory::MEMPOOL, "   accepted orphan tx %s\n", txid.ToHex());
            RelayTransaction(txid, orphan->GetWitnessHash());
            for (uint32_t i = 0; i < orphan->vout.size(); ++i) {
                // Accepting an orphan can free its own children. They join the same set, so a
                // chain of orphans is resolved link by link over successive calls.
                for (const uint256& child : OrphansSpending(COutPoint(txid, i))) {
                    orphan_work_set.insert(child);
                }
            }
            EraseOrphanTransaction(txid);
            for (const CTransactionRef& gone : replaced) RememberExtraTransaction(gone);
            break;
        }
        if (check.GetResult() == TxValidationResult::TX_INPUTS_MISSING) continue;
        if (check.IsInvalid()) {
            LogPrint(LogCategory::MEMPOOL, "   invalid orphan tx %s from peer=%d. %s\n",
                     txid.ToHex(), from, check.ToString());
            // Any penalty goes to the peer that sent the orphan, not to the one whose transaction
            // set off this retry.
            PenalizeForInvalidTx(from, check, "");
        }
        LogPrint(LogCategory::MEMPOOL, "   removed orphan tx %s\n", txid.ToHex());
        if (check.GetResult() != TxValidationResult::TX_WITNESS_MISSING) {
            assert(m_recent_rejects);
            m_recent_rejects->InsertHash(orphan->GetWitnessHash());
            if (check.GetResult() == TxValidationResult::TX_INPUTS_NONSTANDARD &&
                orphan->GetWitnessHash() != txid) {
                m_recent_rejects->InsertHash(txid);
            }
        }
        EraseOrphanTransaction(txid);
        break;
    }
    if (m_chainstates.m_active_chainstate) {
        m_pool.CheckConsistency(m_chainstates.GetActiveChainstate().CoinsTip());
    }
}

void PeerManager::HandleNotFound(CNode& node, CDataStream& payload) {
    std::vector<CInv> entries;
    payload >> entries;
    // An overlong message is ignored as a whole, without penalty; requests it would have closed
    // then run into their timeout.
    if (entries.size() > MAX_PEER_TX_NOTFOUND) return;
    // The tracker locks itself.
    for (const CInv& inv : entries) {
        // Closes the request early, so the tracker can turn to another peer without waiting out
        // the 60 seconds.
        if (inv.IsGenTxMsg()) m_txrequest.MarkResponded(node.m_id, inv.hash);
    }
}

void PeerManager::RelayTransaction(const uint256& txid, const uint256& wtxid) {
    // Only queues the id, in the form each peer negotiated. SendTransactionAnnouncements sends it
    // on the peer's next trickle, after the fee and Bloom filters have been applied, so this is
    // cheap enough to call under the main lock for each accepted transaction.
    for (const NodeId id : PeerIds()) {
        // Run at once, under the main lock the caller holds (checked at run
        // time: clang sees no call through a std::function).
        m_connections.CallForPeerById(id, [&](CNode* node) {
            AssertLockHeld(::cs_main);
            if (!node->m_handshake_done || node->m_disconnect) return true;
            const NodeState* state = NodeStateOf(node->m_id);
            TxRelayState* relay = node->m_tx_relay_state.get();
            if (!state || !relay) return true;
            const uint256& hash = state->m_relays_by_wtxid ? wtxid : txid;
            LOCK(relay->m_tx_inventory_mutex);
            if (!relay->m_known_tx_inventory.ContainsHash(hash)) {
                relay->m_tx_inventory_to_send.insert(hash);
            }
            return true;
        });
    }
}

// Sends a peer its queued announcements in batches, and the whole pool if the peer asked for it.
// It reads the queue under the relay lock, releases that lock to ask the pool, and takes it again
// to build the message. Anything may have changed in between, so each id is checked against the
// live queue before it is sent.
void PeerManager::SendTransactionAnnouncements(CNode& node, int64_t now) {
    TxRelayState* relay = node.m_tx_relay_state.get();
    if (!relay) return;
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    const bool by_wtxid = state->m_relays_by_wtxid;
    const uint32_t inv_type = by_wtxid ? INV_WTX : INV_TX;
    std::vector<CInv> out;
    out.reserve(INVENTORY_BROADCAST_PER_BATCH);
    auto flush = [&] {
        CDataStream payload(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        payload << out;
        Send(node, NetMsgType::INV, payload);
        out.clear();
    };

    // The pool is asked while none of the peer's relay locks is held: a
    // peer's own locks come after the pool's lock (a block connection holds
    // the pool's lock and reaches the peer list, under which the relay
    // locks are taken). What is queued is read first, and what was queued
    // meanwhile waits for the next turn.
    bool send_mempool = false;
    std::vector<uint256> queued;
    {
        LOCK(relay->m_tx_inventory_mutex);
        // Announcements wait for a timer with a random interval, which hides when exactly a
        // transaction reached us. A peer with the noban permission is served on each call without
        // waiting.
        if (relay->m_next_inv_send_time < now) {
            relay->m_next_inv_send_time =
                node.IsInbound()
                    ? m_connections.NextInboundSendTime(now, INVENTORY_BROADCAST_INTERVAL_INBOUND)
                    : NextPoissonSendTime(now, INVENTORY_BROADCAST_INTERVAL_OUTBOUND);
        } else if (!node.HasPermission(PERM_NOBAN)) {
            return;
        }
        {
            LOCK(relay->m_filter_mutex);
            // The peer has asked for no transactions, so what had been queued for it is thrown
            // away.
            if (!relay->m_relay_txs) relay->m_tx_inventory_to_send.clear();
        }
        send_mempool = relay->m_send_mempool;
        // The request is consumed at this point; a further mempool message sets the flag again and
        // is answered on a later turn.
        relay->m_send_mempool = false;
        queued.assign(relay->m_tx_inventory_to_send.begin(), relay->m_tx_inventory_to_send.end());
    }

    CAmount fee_filter = 0;
    {
        LOCK(relay->m_fee_filter_mutex);
        fee_filter = relay->m_min_fee_filter;
    }
    const FeeRate filter_rate(fee_filter);

    // The pool's lock is taken here, around both questions, so that the
    // declared order (it comes before the relay locks) is checked where the
    // pool is asked; the pool takes it again inside.
    std::vector<PoolTxInfo> whole_pool;
    std::vector<PoolTxInfo> ranked;
    {
        // Outer lock: for the order, as said above.
        LOCK(m_pool.m_pool_lock);
        if (send_mempool) whole_pool = m_pool.SnapshotAllInfo();
        ranked = m_pool.InfosInAnnouncementOrder(queued, by_wtxid);
    }
    auto id_of = [&](const PoolTxInfo& info) -> const uint256& {
        return by_wtxid ? info.tx->GetWitnessHash() : info.tx->GetHash();
    };

    LOCK(relay->m_tx_inventory_mutex);
    LOCK(relay->m_filter_mutex);
    if (send_mempool) {
        for (const PoolTxInfo& info : whole_pool) {
            const uint256& hash = id_of(info);
            // Taken off the queue before the filters are tried, so the loop below does not
            // announce the same transaction a second time in this turn.
            relay->m_tx_inventory_to_send.erase(hash);
            if (info.fee < filter_rate.FeeForSizeAndMwebWeight(info.vsize, info.mweb_weight)) {
                continue;
            }
            if (relay->m_bloom_filter && !relay->m_bloom_filter->MatchAndUpdate(*info.tx)) continue;
            relay->m_known_tx_inventory.InsertHash(hash);
            out.emplace_back(inv_type, hash);
            if (out.size() == MAX_INV_SZ) flush();
        }
        relay->m_last_mempool_request.store(MockableTimeSeconds());
    }

    // Queued ids no longer in the pool are dropped, whatever the limit.
    if (ranked.size() < queued.size()) {
        std::set<uint256> in_pool;
        for (const PoolTxInfo& info : ranked) in_pool.insert(id_of(info));
        for (const uint256& hash : queued) {
            if (!in_pool.count(hash)) relay->m_tx_inventory_to_send.erase(hash);
        }
    }
    // The batch grows with the backlog: up to 999 queued ids allow 35 announcements, 2500 allow 35
    // + 5 * 2 = 45, and from 193,000 on the ceiling of 1000 applies.
    const size_t limit = std::min<size_t>(
        INVENTORY_BROADCAST_MAX, INVENTORY_BROADCAST_PER_BATCH + 5 * (queued.size() / 1000));
    size_t added = 0;
    for (const PoolTxInfo& info : ranked) {
        if (added >= limit) break;
        const uint256& hash = id_of(info);
        // Gone from the queue meanwhile: announced with the whole pool above,
        // or the queue was cleared.
        if (relay->m_tx_inventory_to_send.erase(hash) == 0) continue;
        // Ids the peer already knows, and those stopped by the next two filters, have left the
        // queue by now and do not count towards the limit.
        if (relay->m_known_tx_inventory.ContainsHash(hash)) continue;
        if (info.fee < filter_rate.FeeForSizeAndMwebWeight(info.vsize, info.mweb_weight)) continue;
        if (relay->m_bloom_filter && !relay->m_bloom_filter->MatchAndUpdate(*info.tx)) continue;
        state->m_announced_inventory_filter.InsertHash(hash);
        out.emplace_back(inv_type, hash);
        ++added;
        // Keeps the announced transaction for 15 minutes, so a peer can still fetch it if it
        // leaves the pool meanwhile.
        RememberRelayedTransaction(info.tx, now);
        if (out.size() == MAX_INV_SZ) flush();
        relay->m_known_tx_inventory.InsertHash(hash);
        // The txid is noted as well for a peer that relays by wtxid, so both names of the
        // transaction count as known to it.
        if (hash != info.tx->GetHash()) relay->m_known_tx_inventory.InsertHash(info.tx->GetHash());
    }
    if (!out.empty()) flush();
}

void PeerManager::RememberRelayedTransaction(const CTransactionRef& tx, int64_t now) {
    // Entries share one lifetime and are appended in order of time, so the oldest are at the front
    // and the loop may stop at the first that is still alive. The queue stores map iterators,
    // which requires a map whose iterators survive insertions.
    while (!g_relay_memory_expiry.empty() && g_relay_memory_expiry.front().first < now) {
        g_relay_memory.erase(g_relay_memory_expiry.front().second);
        g_relay_memory_expiry.pop_front();
    }
    auto by_txid = g_relay_memory.emplace(tx->GetHash(), tx);
    if (by_txid.second)
        g_relay_memory_expiry.emplace_back(now + RELAY_TX_CACHE_TIME, by_txid.first);
    // If the transaction has no witness both ids are equal. This insertion then fails and no
    // second expiry entry is added, which would otherwise point to an element already erased.
    auto by_wtxid = g_relay_memory.emplace(tx->GetWitnessHash(), by_txid.first->second);
    if (by_wtxid.second) {
        g_relay_memory_expiry.emplace_back(now + RELAY_TX_CACHE_TIME, by_wtxid.first);
    }
}

CTransactionRef PeerManager::FindInRelayMemory(const uint256& hash) const {
    const auto it = g_relay_memory.find(hash);
    return it == g_relay_memory.end() ? nullptr : it->second;
}

size_t PeerManager::RelayMemorySize() const {
    LOCK(cs_main);
    return g_relay_memory.size();
}

void PeerManager::SendTransactionRequests(CNode& node, int64_t now) {
    std::vector<std::pair<int64_t, GenericTxId>> expired;
    // The tracker hands over what is due for this peer and, separately, the requests that ran out
    // of time. Those are only logged here.
    const std::vector<GenericTxId> requestable =
        m_txrequest.CollectRequestable(node.m_id, now, &expired);
    for (const auto& [peer_id, gtxid] : expired) {
        LogPrint(LogCategory::NET, "timeout of inflight %s %s from peer=%d\n",
                 gtxid.is_wtxid ? "wtx" : "tx", gtxid.hash.ToHex(), peer_id);
    }
    std::vector<CInv> getdata;
    auto flush = [&] {
        CDataStream payload(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        payload << getdata;
        Send(node, NetMsgType::GETDATA, payload);
        getdata.clear();
    };
    for (const GenericTxId& gtxid : requestable) {
        // The last check before a request: the transaction may have arrived from another peer or
        // in a block since it was announced. If so, all record of it is dropped.
        if (TxAlreadyKnown(gtxid)) {
            m_txrequest.DropTxHash(gtxid.hash);
            continue;
        }
        LogPrint(LogCategory::NET, "Requesting %s %s peer=%d\n", gtxid.is_wtxid ? "wtx" : "tx",
                 gtxid.hash.ToHex(), node.m_id);
        getdata.emplace_back(gtxid.is_wtxid ? uint32_t{INV_WTX} : (INV_TX | BlockFetchFlags(node)),
                             gtxid.hash);
        if (getdata.size() >= MAX_GETDATA_SZ) flush();
        // Gives the peer until 60 seconds from now; after that the request counts as expired and
        // the transaction can be asked for elsewhere.
        m_txrequest.MarkRequested(node.m_id, gtxid.hash, now + GETDATA_TX_INTERVAL);
    }
    if (!getdata.empty()) flush();
}

// ---- Compact blocks

void PeerManager::SetRecentBlock(const std::shared_ptr<const CBlock>& block,
                                 const std::shared_ptr<const CBlockHeaderAndShortTxIDs>& compact,
                                 bool has_witness, bool has_mweb) {
    // The five values describe one block and change together under the lock, so a reader that
    // holds it cannot pair one block's hash with another's data.
    LOCK(g_recent_block_lock);
    g_recent_block_hash = block->GetHash();
    g_recent_block = block;
    g_recent_compact_block = compact;
    g_recent_compact_has_witness = has_witness;
    g_recent_compact_has_mweb = has_mweb;
}

// Works in stages. The header is checked first; then, under the main and orphan locks, a path is
// chosen: request the missing transactions, fetch the whole block, treat it as a bare header, or
// rebuild it from what we have. The paths that lead on to validation or header processing only set
// a flag there and run after the locks are released.
void PeerManager::HandleCompactBlock(CNode& node, CDataStream& payload) {
    if (g_importing || g_reindexing) {
        LogPrint(LogCategory::NET, "Unexpected cmpctblock message received from peer %d\n",
                 node.m_id);
        return;
    }
    {
        LOCK(cs_main);
        const NodeState* state = NodeStateOf(node.m_id);
        if (!state || !m_chainstates.m_active_chainstate || !m_chainstates.ActiveChain().Tip()) {
            return;
        }
        // The payload has to be read in the format agreed with sendcmpct; without extension-block
        // support the stream is told that no such data is present.
        if (!state->m_wants_compact_mweb)
            payload.SetVersion(payload.GetVersion() | SERIALIZE_NO_MWEB);
    }
    CBlockHeaderAndShortTxIDs cmpctblock;
    payload >> cmpctblock;
    const uint256 hash = cmpctblock.header.GetHash();

    bool header_was_known = false;
    {
        LOCK(cs_main);
        if (!m_chainstates.m_blockman.LookupBlockIndex(cmpctblock.header.hashPrevBlock)) {
            // A block we cannot connect yet: ask for the headers in between.
            if (!InInitialBlockDownload() && g_best_header) {
                CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                out << int32_t{node.m_common_version}
                    << m_chainstates.ActiveChain().MakeLocator(g_best_header).vHave << uint256();
                Send(node, NetMsgType::GETHEADERS, out);
            }
            return;
        }
        // Looked up before the header is accepted, as afterwards it would always be found. The
        // answer decides below whether the peer brought something new.
        header_was_known = m_chainstates.m_blockman.LookupBlockIndex(hash) != nullptr;
    }

    const CBlockIndex* entry = nullptr;
    {
        BlockCheckState state;
        if (!m_chainstates.AcceptHeaders({cmpctblock.header}, state, m_chain_params, &entry)) {
            if (state.IsInvalid()) {
                PenalizeForInvalidBlock(node.m_id, state, true, "invalid header via cmpctblock");
            }
            return;
        }
    }

    CDataStream blocktxn_stream(SERIALIZE_TYPE_NETWORK, BLOCKTXN_STREAM_VERSION);
    bool run_blocktxn = false;
    bool process_header = false;
    bool reconstructed = false;
    auto block = std::make_shared<CBlock>();
    {
        LOCK(cs_main);
        LOCK(g_orphans_lock);
        if (!entry) entry = m_chainstates.m_blockman.LookupBlockIndex(hash);
        if (!entry) return;
        NodeState* state = NodeStateOf(node.m_id);
        if (!state) return;
        const CBlockIndex* tip = m_chainstates.ActiveChain().Tip();
        NoteBlockAnnouncement(node.m_id, hash);
        // Only a header that was new to us and has more work than the tip counts as an
        // announcement. EvictExtraOutboundPeers ranks peers by this time, and repeating old blocks
        // should not improve a peer's rank.
        if (!header_was_known && entry->nChainWork > tip->nChainWork) {
            state->m_last_block_announce_time = MockableTimeSeconds();
        }
        auto in_flight = FindBlockInFlight(hash);
        const bool is_in_flight = in_flight != mapBlocksInFlight.end();
        const bool from_this_peer = is_in_flight && in_flight->second.first == node.m_id;

        if (entry->nStatus & BLOCK_HAVE_DATA) return;
        // The block would not become the new tip, or its transactions were received earlier.
        // Rebuilding is not worthwhile, but if the block is on the list of requests, it is asked
        // for in full so that the request can finish.
        if (entry->nChainWork <= tip->nChainWork || entry->nTx != 0) {
            if (is_in_flight) {
                std::vector<CInv> request{CInv(INV_BLOCK | BlockFetchFlags(node), hash)};
                CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                out << request;
                Send(node, NetMsgType::GETDATA, out);
            }
            return;
        }
        if (!is_in_flight && !CanFetchDirectly(m_chain_params.GetConsensus())) return;
        const Consensus::Params& params = m_chain_params.GetConsensus();
        // Once the witness or extension-block rules apply to this block, a compact form without
        // that data could not yield a complete block.
        if ((WitnessRulesApply(entry->pprev, params) && !state->m_wants_compact_witness) ||
            (IsMwebDeploymentActive(entry->pprev, params) && !state->m_wants_compact_mweb)) {
            return;
        }

        // Rebuilding relies on the pool, which matches blocks near the tip. With the tip at height
        // 100, blocks up to height 102 are tried.
        if (entry->nHeight <= tip->nHeight + 2) {
            if ((!is_in_flight &&
                 state->m_blocks_in_flight_count < MAX_BLOCKS_IN_TRANSIT_PER_PEER) ||
                from_this_peer) {
                std::list<BlockInFlight>::iterator* position = nullptr;
                // False means that the block is already being fetched from this peer. If it was
                // requested as a full block, a partial block is attached to that request; if one
                // is attached already, this message is a duplicate and is ignored.
                if (!RecordBlockInFlight(&m_pool, node.m_id, hash, entry, &position)) {
                    if (!(*position)->partialBlock) {
                        (*position)->partialBlock = std::make_unique<PartiallyDownloadedBlock>(
                            &m_pool, cmpctblock.mweb_block);
                    } else {
                        LogPrint(LogCategory::NET,
                                 "Peer sent us compact block we were already syncing!\n");
                        return;
                    }
                }
                if (!(*position)->partialBlock) {
                    (*position)->partialBlock =
                        std::make_unique<PartiallyDownloadedBlock>(&m_pool, cmpctblock.mweb_block);
                }
                PartiallyDownloadedBlock& partial = *(*position)->partialBlock;
                const ReconstructStatus status =
                    partial.InitFromCompactBlock(cmpctblock, g_extra_txn_ring);
                if (status == STATUS_INVALID) {
                    ClearBlockInFlight(hash);
                    Misbehaving(node.m_id, 100, "invalid compact block");
                    return;
                }
                // The message is not at fault here: short ids can collide, for example. The full
                // block is requested instead, without penalty.
                if (status == STATUS_FAILED) {
                    std::vector<CInv> request{CInv(INV_BLOCK | BlockFetchFlags(node), hash)};
                    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                    out << request;
                    Send(node, NetMsgType::GETDATA, out);
                    return;
                }
                // Lists the positions that neither the message nor our own transactions could
                // fill.
                BlockTxnRequest request;
                request.blockhash = hash;
                for (size_t i = 0; i < cmpctblock.BlockTxCount(); ++i) {
                    if (!partial.HasTransaction(i))
                        request.indexes.push_back(static_cast<uint16_t>(i));
                }
                // Nothing is missing, so an empty answer is prepared and later passed through
                // HandleBlockTxn, as if the peer had sent it. Both cases thus complete the block
                // by the same code.
                if (request.indexes.empty()) {
                    blocktxn_stream << BlockTxnResponse(request);
                    run_blocktxn = true;
                } else {
                    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                    out << request;
                    Send(node, NetMsgType::GETBLOCKTXN, out);
                }
            } else {
                // In flight elsewhere or too many in flight: rebuild from
                // what we have, without asking this peer for anything.
                PartiallyDownloadedBlock temporary(&m_pool, cmpctblock.mweb_block);
                if (temporary.InitFromCompactBlock(cmpctblock, g_extra_txn_ring) != STATUS_OK) {
                    return;
                }
                reconstructed = temporary.Reconstruct(*block, {}, entry) == STATUS_OK;
            }
        } else {
            // Too far ahead of the tip to rebuild. A block we are already fetching is requested in
            // full; any other is handled as if only its header had been announced.
            if (is_in_flight) {
                std::vector<CInv> request{CInv(INV_BLOCK | BlockFetchFlags(node), hash)};
                CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                out << request;
                Send(node, NetMsgType::GETDATA, out);
                return;
            }
            process_header = true;
        }
    }

    if (run_blocktxn) {
        BlockTxnResponse response;
        blocktxn_stream >> response;
        HandleBlockTxn(node, response);
        return;
    }
    if (process_header) {
        ProcessHeaders(node, {cmpctblock.header}, true);
        return;
    }
    if (reconstructed) {
        {
            LOCK(cs_main);
            // Recorded before validation starts, so the sender can be found while the block is
            // being checked. The entry is removed again if the block turns out not to be new.
            g_block_sources.emplace(hash, std::make_pair(node.m_id, false));
        }
        bool new_block = false;
        m_chainstates.ProcessNewBlock(m_chain_params, block, true, &new_block);
        if (new_block) {
            node.m_last_block_time.store(MockableTimeSeconds());
        } else {
            LOCK(cs_main);
            g_block_sources.erase(hash);
        }
        LOCK(cs_main);
        const CBlockIndex* done = m_chainstates.m_blockman.LookupBlockIndex(hash);
        // This copy was rebuilt next to a request that may be running with another peer. Once the
        // block's transactions have been found valid, that request is no longer needed.
        if (done && done->IsValid(BLOCK_VALID_TRANSACTIONS)) ClearBlockInFlight(hash);
    }
}

void PeerManager::HandleBlockTxn(CNode& node, const BlockTxnResponse& response) {
    auto block = std::make_shared<CBlock>();
    {
        LOCK(cs_main);
        auto in_flight = FindBlockInFlight(response.blockhash);
        // The answer must come from the peer the block was requested from, and a partly rebuilt
        // block must be waiting for it. Late or unasked answers are dropped without penalty.
        if (in_flight == mapBlocksInFlight.end() || !in_flight->second.second->partialBlock ||
            in_flight->second.first != node.m_id) {
            LogPrint(LogCategory::NET,
                     "Peer %d sent us block transactions for block we weren't expecting\n",
                     node.m_id);
            return;
        }
        PartiallyDownloadedBlock& partial = *in_flight->second.second->partialBlock;
        const ReconstructStatus status =
            partial.Reconstruct(*block, response.txn, in_flight->second.second->m_index);
        if (status == STATUS_INVALID) {
            ClearBlockInFlight(response.blockhash);
            Misbehaving(node.m_id, 100, "invalid compact block/non-matching block transactions");
            return;
        }
        // The pieces did not add up to the block, which a short-id collision can cause as well.
        // The full block is requested and the entry stays in flight to cover that request.
        if (status == STATUS_FAILED) {
            std::vector<CInv> request{CInv(INV_BLOCK | BlockFetchFlags(node), response.blockhash)};
            CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
            out << request;
            Send(node, NetMsgType::GETDATA, out);
            return;
        }
        // Ends the request and with it the partial block, so the reference taken above must not be
        // used after this line. Validation then runs without the main lock taken here.
        ClearBlockInFlight(response.blockhash);
        g_block_sources.emplace(response.blockhash, std::make_pair(node.m_id, false));
    }
    bool new_block = false;
    m_chainstates.ProcessNewBlock(m_chain_params, block, true, &new_block);
    if (new_block) {
        node.m_last_block_time.store(MockableTimeSeconds());
    } else {
        LOCK(cs_main);
        g_block_sources.erase(response.blockhash);
    }
}

// Answers from the most recent block in memory if possible, otherwise from disk. The shared
// pointer is copied under the recent block's lock and used after its release, so a new block can
// replace it meanwhile without harm.
void PeerManager::HandleGetBlockTxn(CNode& node, Peer& peer, CDataStream& payload) {
    BlockTxnRequest request;
    payload >> request;
    std::shared_ptr<const CBlock> recent;
    {
        LOCK(g_recent_block_lock);
        if (g_recent_block && g_recent_block_hash == request.blockhash) recent = g_recent_block;
    }
    if (recent) {
        AnswerGetBlockTxn(node, *recent, request);
        return;
    }
    CBlock block;
    std::optional<CInv> whole_block;
    {
        LOCK(cs_main);
        const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(request.blockhash);
        if (!entry || !(entry->nStatus & BLOCK_HAVE_DATA)) {
            LogPrint(LogCategory::NET, "Peer %d sent us a getblocktxn for a block we don't have\n",
                     node.m_id);
            return;
        }
        // With the tip at 500, block 490 is still answered with single transactions, and block 489
        // is sent whole. Otherwise a small request could make us read an old block from disk while
        // sending little in return.
        if (entry->nHeight < m_chainstates.ActiveChain().Height() - MAX_BLOCKTXN_DEPTH) {
            LogPrint(LogCategory::NET, "Peer %d sent us a getblocktxn for a block > %i deep\n",
                     node.m_id, MAX_BLOCKTXN_DEPTH);
            const NodeState* state = NodeStateOf(node.m_id);
            // The richest form the peer accepts, so that it receives at least the data its compact
            // version would have carried.
            uint32_t type = INV_BLOCK;
            if (state && state->m_wants_compact_mweb) {
                type = INV_MWEB_BLOCK;
            } else if (state && state->m_wants_compact_witness) {
                type = INV_WITNESS_BLOCK;
            }
            whole_block.emplace(type, request.blockhash);
        } else if (std::string damage;
                   !ReadBlockFromDisk(block, entry, m_chain_params.GetConsensus(), &damage)) {
            RefuseStoredBlock(node, CInv(INV_BLOCK, request.blockhash), damage);
            return;
        }
    }
    if (whole_block) {
        // Queued once the main lock is released: the queue's lock is held
        // while no other lock is.
        peer.QueueGetData({&*whole_block, 1});
        return;
    }
    AnswerGetBlockTxn(node, block, request);
}

void PeerManager::AnswerGetBlockTxn(CNode& node, const CBlock& block,
                                    const BlockTxnRequest& request) {
    BlockTxnResponse response(request);
    response.txn.reserve(request.indexes.size());
    for (uint16_t position : request.indexes) {
        // An index beyond the block cannot come from an honest reading of the compact block. The
        // penalty is given before anything is sent, and the answer built so far is discarded.
        if (position >= block.vtx.size()) {
            Misbehaving(node.m_id, 100, "getblocktxn with out-of-bounds tx indices");
            return;
        }
        response.txn.push_back(block.vtx[position]);
    }
    LOCK(cs_main);
    const NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version | CompactStreamFlags(*state));
    out << response;
    Send(node, NetMsgType::BLOCKTXN, out);
}

// ---------------------------------------------------------------------------
// Light clients: Bloom filters, "mempool" and the compact-filter requests

namespace {

// Largest element one "filteradd" may carry (the largest script push).
constexpr size_t MAX_FILTERADD_ELEMENT_SIZE = 520;
constexpr uint32_t MAX_GETCFILTERS_SIZE = 1000;
constexpr uint32_t MAX_GETCFHEADERS_SIZE = 2000;

}  // namespace

// Returns true when the message name belongs here, even if the request was refused, so the caller
// does not report it as unknown.
bool PeerManager::HandleLightClientMessage(CNode& node, const std::string& msg_type,
                                           CDataStream& payload) {
    const bool bloom_message = msg_type == NetMsgType::FILTERLOAD ||
                               msg_type == NetMsgType::FILTERADD ||
                               msg_type == NetMsgType::FILTERCLEAR;
    // We did not offer Bloom filters to this peer, so using them is a breach and ends the
    // connection before the payload is read.
    if (bloom_message && !(node.m_our_services & SERVICE_BLOOM)) {
        node.m_disconnect = true;
        return true;
    }
    if (msg_type == NetMsgType::FILTERLOAD) {
        HandleFilterLoad(node, payload);
    } else if (msg_type == NetMsgType::FILTERADD) {
        HandleFilterAdd(node, payload);
    } else if (msg_type == NetMsgType::FILTERCLEAR) {
        HandleFilterClear(node);
    } else if (msg_type == NetMsgType::MEMPOOL) {
        HandleMempoolRequest(node);
    } else if (msg_type == NetMsgType::GETCFILTERS) {
        HandleGetCFilters(node, payload);
    } else if (msg_type == NetMsgType::GETCFHEADERS) {
        HandleGetCFHeaders(node, payload);
    } else if (msg_type == NetMsgType::GETCFCHECKPT) {
        HandleGetCFCheckpt(node, payload);
    } else if (msg_type == NetMsgType::GETMWEBUTXOS) {
        HandleGetMwebUtxos(node, payload);
    } else {
        return false;
    }
    return true;
}

// Replaces any earlier filter. It also turns transaction announcements on, which lets a peer
// decline them in its version message and ask for them once its filter is in place (BIP 37).
void PeerManager::HandleFilterLoad(CNode& node, CDataStream& payload) {
    auto filter = std::make_unique<BloomFilterBip37>();
    payload >> *filter;
    if (!filter->IsWithinSizeLimits()) {
        Misbehaving(node.m_id, 100, "too-large bloom filter");
        return;
    }
    if (TxRelayState* relay = node.m_tx_relay_state.get()) {
        LOCK(relay->m_filter_mutex);
        relay->m_bloom_filter = std::move(filter);
        relay->m_relay_txs = true;
    }
}

void PeerManager::HandleFilterAdd(CNode& node, CDataStream& payload) {
    std::vector<unsigned char> element;
    payload >> element;
    // Two things make the message bad: an element larger than any script could push, and adding to
    // a filter that was never loaded. The penalty is given at the end, outside the filter's lock.
    bool bad = element.size() > MAX_FILTERADD_ELEMENT_SIZE;
    if (!bad) {
        if (TxRelayState* relay = node.m_tx_relay_state.get()) {
            LOCK(relay->m_filter_mutex);
            if (relay->m_bloom_filter) {
                relay->m_bloom_filter->InsertBytes(element);
            } else {
                bad = true;
            }
        }
    }
    if (bad) Misbehaving(node.m_id, 100, "bad filteradd message");
}

void PeerManager::HandleFilterClear(CNode& node) {
    if (TxRelayState* relay = node.m_tx_relay_state.get()) {
        LOCK(relay->m_filter_mutex);
        relay->m_bloom_filter.reset();
        // Without a filter the peer receives announcements of all transactions, not none.
        relay->m_relay_txs = true;
    }
}

// Checks the right to ask and the upload limit, and then only sets a flag;
// SendTransactionAnnouncements answers on the peer's next trickle. The mempool permission
// overrides both checks. A refused peer is disconnected, unless it has the noban permission.
void PeerManager::HandleMempoolRequest(CNode& node) {
    const bool mempool_permission = node.HasPermission(PERM_MEMPOOL);
    if (!(node.m_our_services & SERVICE_BLOOM) && !mempool_permission) {
        if (!node.HasPermission(PERM_NOBAN)) {
            LogPrint(LogCategory::NET,
                     "mempool request with bloom filters disabled, disconnect peer=%d\n",
                     node.m_id);
            node.m_disconnect = true;
        }
        return;
    }
    if (m_connections.IsOutboundLimitReached(false) && !mempool_permission) {
        if (!node.HasPermission(PERM_NOBAN)) {
            LogPrint(LogCategory::NET,
                     "mempool request with bandwidth limit reached, disconnect peer=%d\n",
                     node.m_id);
            node.m_disconnect = true;
        }
        return;
    }
    if (TxRelayState* relay = node.m_tx_relay_state.get()) {
        LOCK(relay->m_tx_inventory_mutex);
        relay->m_send_mempool = true;
    }
}

// The common checks of the three compact-filter requests. On success both output pointers are set.
// A request that breaks the rules disconnects the peer, but a missing index is our own shortcoming
// and only leaves the request unanswered.
bool PeerManager::ValidateBlockFilterRequest(CNode& node, const CChainParams& chain_params,
                                             BlockFilterType filter_type, uint32_t start_height,
                                             const uint256& stop_hash, uint32_t max_height_diff,
                                             const CBlockIndex*& stop_index,
                                             BlockFilterIndex*& filter_index) {
    const bool supported =
        filter_type == BlockFilterType::Basic && (node.m_our_services & SERVICE_COMPACT_FILTERS);
    if (!supported) {
        LogPrint(LogCategory::NET, "peer %d requested unsupported block filter type: %d\n",
                 node.m_id, static_cast<int>(filter_type));
        node.m_disconnect = true;
        return false;
    }
    {
        LOCK(cs_main);
        stop_index = FindBlockIndexByHash(stop_hash);
        if (!stop_index || !BlockRequestPermitted(stop_index)) {
            LogPrint(LogCategory::NET, "peer %d requested invalid block hash: %s\n", node.m_id,
                     stop_hash.ToHex());
            node.m_disconnect = true;
            return false;
        }
    }
    const uint32_t stop_height = static_cast<uint32_t>(stop_index->nHeight);
    if (start_height > stop_height) {
        LogPrint(LogCategory::NET,
                 "peer %d sent invalid getcfilters/getcfheaders with start height %d and stop "
                 "height %d\n",
                 node.m_id, start_height, stop_height);
        node.m_disconnect = true;
        return false;
    }
    // The subtraction cannot wrap after the check above. With a limit of 1000, heights 1 to 1000
    // pass (difference 999), while 0 to 1000 are 1001 blocks and are refused.
    if (stop_height - start_height >= max_height_diff) {
        LogPrint(LogCategory::NET, "peer %d requested too many cfilters/cfheaders: %d / %d\n",
                 node.m_id, stop_height - start_height + 1, max_height_diff);
        node.m_disconnect = true;
        return false;
    }
    filter_index = FindBlockFilterIndex(filter_type);
    if (!filter_index) {
        LogPrint(LogCategory::NET, "Filter index for supported type %s not found\n",
                 NameOfBlockFilterType(filter_type));
        return false;
    }
    return true;
}

bool PeerManager::ReadBlockFilterRange(CNode& node, CDataStream& payload, uint32_t max_count,
                                       BlockFilterRange& range) {
    payload >> range.type_byte >> range.start_height >> range.stop_hash;
    return ValidateBlockFilterRequest(
        node, m_chain_params, static_cast<BlockFilterType>(range.type_byte), range.start_height,
        range.stop_hash, max_count, range.stop_index, range.filter_index);
}

void PeerManager::HandleGetCFilters(CNode& node, CDataStream& payload) {
    BlockFilterRange range;
    if (!ReadBlockFilterRange(node, payload, MAX_GETCFILTERS_SIZE, range)) return;
    // The names are bound by position, so they have to follow the order of the members in
    // BlockFilterRange. Swapping two members of like type there would change meanings here without
    // a compiler error.
    const auto [type_byte, start_height, stop_hash, stop_index, filter_index] = range;
    const auto filter_type = static_cast<BlockFilterType>(type_byte);
    std::vector<CompactBlockFilter> filters;
    if (!filter_index->FiltersInRange(static_cast<int>(start_height), stop_index, filters)) {
        LogPrint(LogCategory::NET,
                 "Failed to find block filter in index: filter_type=%s, start_height=%d, "
                 "stop_hash=%s\n",
                 NameOfBlockFilterType(filter_type), start_height, stop_hash.ToHex());
        return;
    }
    for (const CompactBlockFilter& filter : filters) {
        CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        out << type_byte << filter.BlockHash() << filter.EncodedFilter();
        Send(node, NetMsgType::CFILTER, out);
    }
}

void PeerManager::HandleGetCFHeaders(CNode& node, CDataStream& payload) {
    BlockFilterRange range;
    if (!ReadBlockFilterRange(node, payload, MAX_GETCFHEADERS_SIZE, range)) return;
    const auto [type_byte, start_height, stop_hash, stop_index, filter_index] = range;
    const auto filter_type = static_cast<BlockFilterType>(type_byte);
    uint256 prev_header;
    // The header before the range lets the peer chain the hashes that follow. A range that starts
    // at height 0 has none, and the value stays zero.
    if (start_height > 0) {
        const CBlockIndex* prev_block = stop_index->GetAncestor(static_cast<int>(start_height - 1));
        if (!filter_index->FilterHeaderFor(prev_block, prev_header)) {
            LogPrint(LogCategory::NET,
                     "Failed to find block filter header in index: filter_type=%s, "
                     "block_hash=%s\n",
                     NameOfBlockFilterType(filter_type), prev_block->GetBlockHash().ToHex());
            return;
        }
    }
    std::vector<uint256> hashes;
    if (!filter_index->FilterHashesInRange(static_cast<int>(start_height), stop_index, hashes)) {
        LogPrint(LogCategory::NET,
                 "Failed to find block filter hashes in index: filter_type=%s, "
                 "start_height=%d, stop_hash=%s\n",
                 NameOfBlockFilterType(filter_type), start_height, stop_hash.ToHex());
        return;
    }
    // Up to 64 KB, built in place and handed over without a copy: growing a
    // stream hash by hash and copying it for sending cost a quarter as much
    // as reading the hashes from the index.
    std::vector<unsigned char> answer;
    // 1 byte for the type, 32 each for the stop hash and the previous header, up to 9 for the
    // count, then 32 per hash. For 2000 hashes that is 64,074 bytes, reserved once so that the
    // vector does not move while it grows.
    answer.reserve(1 + 32 + 32 + 9 + 32 * hashes.size());
    PositionedVectorWriter out(SERIALIZE_TYPE_NETWORK, node.m_common_version, answer, 0);
    out << type_byte << stop_index->GetBlockHash() << prev_header;
    PutCompactSize(out, hashes.size());
    // Appended directly to the vector, behind the writer's back. The writer keeps its own position
    // and must not be used after this point.
    for (const uint256& hash : hashes) answer.insert(answer.end(), hash.begin(), hash.end());
    m_connections.SendMessageToPeer(&node,
                                    SerializedNetMessage{std::move(answer), NetMsgType::CFHEADERS});
}

void PeerManager::HandleGetCFCheckpt(CNode& node, CDataStream& payload) {
    uint8_t type_byte = 0;
    uint256 stop_hash;
    payload >> type_byte >> stop_hash;
    const auto filter_type = static_cast<BlockFilterType>(type_byte);
    const CBlockIndex* stop_index = nullptr;
    BlockFilterIndex* filter_index = nullptr;
    // Start height 0 together with the largest possible limit switches the range check off in
    // effect: the number of headers returned depends only on the height of the stop block.
    if (!ValidateBlockFilterRequest(node, m_chain_params, filter_type, 0, stop_hash,
                                    std::numeric_limits<uint32_t>::max(), stop_index,
                                    filter_index)) {
        return;
    }
    // One header per full interval: with an interval of 1000, a stop block at height 2500 gives
    // two, for heights 1000 and 2000. The remainder is left to the other requests.
    std::vector<uint256> headers(static_cast<size_t>(stop_index->nHeight / CFCHECKPT_INTERVAL));
    const CBlockIndex* block = stop_index;
    // Goes from the highest checkpoint down, so that each ancestor search starts from the block
    // found before instead of from the stop block again.
    for (int i = static_cast<int>(headers.size()) - 1; i >= 0; --i) {
        block = block->GetAncestor((i + 1) * CFCHECKPT_INTERVAL);
        if (!filter_index->FilterHeaderFor(block, headers[static_cast<size_t>(i)])) {
            LogPrint(LogCategory::NET,
                     "Failed to find block filter header in index: filter_type=%s, "
                     "block_hash=%s\n",
                     NameOfBlockFilterType(filter_type), block->GetBlockHash().ToHex());
            return;
        }
    }
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << type_byte << stop_index->GetBlockHash() << headers;
    Send(node, NetMsgType::CFCHECKPT, out);
}

// Sends nothing if the peer has no transaction relay or no filter loaded. The filtered block is
// built under the filter's lock, and sending happens after its release.
void PeerManager::SendFilteredBlock(CNode& node, const CBlock& block) {
    TxRelayState* relay = node.m_tx_relay_state.get();
    if (!relay) return;
    std::optional<FilteredBlock> filtered;
    {
        LOCK(relay->m_filter_mutex);
        if (!relay->m_bloom_filter) return;
        filtered.emplace(block, *relay->m_bloom_filter);
    }
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << *filtered;
    Send(node, NetMsgType::MERKLEBLOCK, out);
    // The header's tree names the matches; the peer has no other way to get
    // the transactions it asked for, so they follow in match order.
    for (const auto& [position, txid] : filtered->MatchedTxList) {
        // Matches are sent without witness or extension-block data, whatever the peer negotiated
        // otherwise.
        CDataStream tx_out(SERIALIZE_TYPE_NETWORK,
                           node.m_common_version | SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
        tx_out << *block.vtx[position];
        Send(node, NetMsgType::TX, tx_out);
    }
}

void PeerManager::SendMwebHeader(CNode& node, const CBlock& block) {
    if (!block.FindIntegratingTx() || !block.mweb_block) return;
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << FilteredBlockWithMweb(block);
    Send(node, NetMsgType::MWEBHEADER, out);
}

// ---------------------------------------------------------------------------
// Extension-block data for light clients

namespace {

// Extension-block requests reach at most this far below the tip.
constexpr int MAX_MWEB_LEAFSET_DEPTH = 10;

}  // namespace

void PeerManager::ChainStateFlushed(const CBlockLocator& /*locator*/) {
    // The cached views are layers over the tip's coin cache. A flush changes what lies beneath
    // them, so they are dropped and rebuilt when next needed.
    LOCK(cs_main);
    m_mweb_rewinds.Clear();
}

// Gives the coin state as it was at the given block. Rewinding is costly, so results are kept per
// block hash for as long as both the tip and the underlying view stay the same; a change of either
// empties the cache. The main lock must be held, and the active chain must have a tip.
std::shared_ptr<CCoinsViewCache> PeerManager::RewoundView(const CBlockIndex* block) {
    Chainstate& chainstate = m_chainstates.GetActiveChainstate();
    const uint256 tip = chainstate.m_chain.Tip()->GetBlockHash();
    const CCoinsViewCache* base = &chainstate.CoinsTip();
    if (m_mweb_rewinds.m_tip != tip || m_mweb_rewinds.m_base != base) {
        m_mweb_rewinds.Clear();
        m_mweb_rewinds.m_tip = tip;
        m_mweb_rewinds.m_base = base;
    }
    auto found = m_mweb_rewinds.m_views.find(block->GetBlockHash());
    if (found != m_mweb_rewinds.m_views.end()) return found->second;
    // A separate layer over the tip's coins: the rewind is written into this layer and leaves the
    // tip's own state as it is.
    auto view = std::make_shared<CCoinsViewCache>(&chainstate.CoinsTip());
    BlockCheckState state;
    m_mweb_rewinds.m_rewinds.fetch_add(1);
    if (!ActivateArbitraryChain(state, *view, m_chain_params, block)) view.reset();
    // A failed rewind is stored too, as null, so repeated requests for that block do not repeat
    // the work.
    m_mweb_rewinds.m_views.emplace(block->GetBlockHash(), view);
    return view;
}

// Decides whether a block's extension state may be served and returns null if not. Initial
// download and blocks outside the active chain are merely logged, as an honest peer may run into
// either. Blocks too deep or without stored data also cost the connection, unless the peer has the
// noban permission.
std::shared_ptr<CCoinsViewCache> PeerManager::ServableMwebView(CNode& node, const uint256& hash,
                                                               const MwebRequestTexts& texts) {
    if (InInitialBlockDownload()) {
        LogPrint(LogCategory::NET, texts.initial_download, node.m_id);
        return nullptr;
    }
    const CChain& chain = m_chainstates.GetActiveChainstate().m_chain;
    const CBlockIndex* block = FindBlockIndexByHash(hash);
    if (!block || !chain.Contains(block)) {
        LogPrint(LogCategory::NET, texts.not_in_active_chain, node.m_id);
        return nullptr;
    }
    const uint32_t stored = BLOCK_HAVE_DATA | BLOCK_MWEB_STORED;
    // With the tip at 100, block 90 is still served and block 89 is not. The limit bounds how far
    // RewoundView has to go back.
    if (chain.Height() - block->nHeight > MAX_MWEB_LEAFSET_DEPTH) {
        LogPrint(LogCategory::NET, texts.too_deep, node.m_id);
    } else if ((block->nStatus & stored) != stored) {
        LogPrint(LogCategory::NET, texts.without_data, node.m_id);
    } else {
        std::shared_ptr<CCoinsViewCache> view = RewoundView(block);
        // The rewind itself failed. The peer is disconnected even with the noban permission.
        if (!view) node.m_disconnect = true;
        return view;
    }
    if (!node.HasPermission(PERM_NOBAN)) node.m_disconnect = true;
    return nullptr;
}

void PeerManager::SendMwebLeafSet(CNode& node, const uint256& hash) {
    static constexpr MwebRequestTexts texts{
        "Ignoring mweb leafset request from peer=%d because node is in initial block "
        "download\n",
        "Ignoring mweb leafset request from peer=%d because requested block hash is not in "
        "active chain\n",
        "Ignore mweb leafset request below MAX_MWEB_LEAFSET_DEPTH threshold from peer=%d\n",
        "Ignoring mweb leafset request from peer=%d because block is either pruned or lacking "
        "mweb data\n",
    };
    LOCK(cs_main);
    const std::shared_ptr<CCoinsViewCache> view = ServableMwebView(node, hash, texts);
    if (!view) return;
    const ILeafSet& leaf_set = *view->MwebCache()->GetLeafSet();
    const uint64_t leaves = leaf_set.GetNextLeafIdx().Get();
    // One bit per leaf, rounded up to whole bytes, with the first leaf in the highest bit of its
    // byte. 17 leaves take 3 bytes, and one bit of the last is in use: 0xff00 >> 1 is 0x7f80,
    // whose low byte 0x80 keeps just that bit. With no leaves the vector is empty, and the
    // remainder of 0 keeps bits.back() from being called on it.
    std::vector<unsigned char> bits((leaves + 7) / 8);
    for (uint64_t i = 0; i < bits.size(); ++i) bits[i] = leaf_set.GetByte(i);
    // Bits past the last leaf are 0 whatever the bitmap still holds there.
    if (leaves % 8 != 0) bits.back() &= static_cast<unsigned char>(0xff00 >> (leaves % 8));
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << hash << bits;
    Send(node, NetMsgType::MWEBLEAFSET, out);
}
