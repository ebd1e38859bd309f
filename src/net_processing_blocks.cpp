// The peer manager's block traffic: header synchronisation, block download
// with its window, stalls and timeouts, the tip notifications, block
// announcements, and the answers to "getheaders", "getblocks" and "getdata".
#include <chainparams.h>
#include <deploymentstatus.h>
#include <logging.h>
#include <net_processing.h>
#include <protocol.h>
#include <timedata.h>
#include <txmempool.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>

namespace {

// A "headers" message this short whose first header does not connect is an
// announcement; every tenth such one in a row costs points.
constexpr size_t MAX_BLOCKS_TO_ANNOUNCE_UNCONNECTED = 8;
constexpr int MAX_UNCONNECTING_HEADERS = 10;
// The window is walked in batches of at least this many blocks.
constexpr int DOWNLOAD_WALK_BATCH = 128;
// Direct fetch wants a tip this many spacings young.
constexpr int64_t DIRECT_FETCH_SPACINGS = 20;
// Header synchronisation starts with every peer, and its timeout is lifted,
// once the best header is this young (seconds).
constexpr int64_t RECENT_HEADER_AGE = 24 * 60 * 60;
// Header synchronisation timeout: a base plus this much per missing spacing
// (microseconds).
constexpr int64_t HEADERS_DOWNLOAD_TIMEOUT_BASE = 15 * 60 * 1000000LL;
// Added on top of the base for each block spacing the best header lags behind: a lag of 1,000,000
// spacings adds 1000 seconds to the 900 of the base.
constexpr int64_t HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER = 1000;
// Most outbound peers protected from eviction at once.
constexpr int MAX_OUTBOUND_PEERS_TO_PROTECT = 4;
// Peers whose starting height is this far above a new tip get no
// announcement of it.
constexpr int64_t ANNOUNCE_START_HEIGHT_MARGIN = 2000;
// Length limit of m_compact_announcers; promoting a fourth peer pushes out the one at the front.
constexpr size_t MAX_COMPACT_ANNOUNCERS = 3;
// Serving limits.
constexpr int64_t MAX_MEMPOOL_UNANNOUNCED_AGE = 120;
// In seconds, 604,800. The age matters only once the outbound limit is reached:
// ProcessGetBlockData then refuses blocks older than this, measured against the best header's time
// rather than the clock.
constexpr int64_t HISTORICAL_BLOCK_AGE = 7 * 24 * 60 * 60;
// HandleGetBlocks takes an hour's worth of blocks off this number before using it, see there.
constexpr int NODE_NETWORK_LIMITED_MIN_BLOCKS = 288;
// Counted down from the tip: a block 290 deep is still served, one 291 deep costs the peer its
// connection.
constexpr int LIMITED_SERVE_DEPTH = 290;
// The tip has depth 0, so the six newest blocks qualify for the compact form.
constexpr int MAX_CMPCTBLOCK_DEPTH = 5;
// In seconds, 2,592,000. BlockRequestPermitted applies it twice, to the difference in timestamps
// and to the difference in work expressed as time.
constexpr int64_t STALE_RELAY_AGE_LIMIT = 30 * 24 * 60 * 60;

// Decides where the transaction loop of ServeGetDataRequests ends: TakeGetData(true) leaves any
// item whose type is not listed here at the front of the queue.
bool IsTxItem(uint32_t type) {
    return type == INV_TX || type == INV_WTX || type == INV_WITNESS_TX || type == INV_MWEB_TX;
}

// Items of these types go to ProcessGetBlockData. INV_MWEB_LEAFSET is absent because
// ServeGetDataRequests answers it in a branch of its own, and a type in neither group is taken off
// the queue without an answer.
bool IsBlockItem(uint32_t type) {
    return type == INV_BLOCK || type == INV_FILTERED_BLOCK || type == INV_CMPCT_BLOCK ||
           type == INV_WITNESS_BLOCK || type == INV_MWEB_BLOCK || type == INV_MWEB_HEADER;
}

// Raises the best known block to `entry` when it has at least its work.
void RaiseBestKnown(NodeState& state, const CBlockIndex* entry) REQUIRES(::cs_main) {
    // Equal work replaces too, so between two competing blocks of the same work the one the peer
    // announced last wins.
    if (!state.m_best_known_block || entry->nChainWork >= state.m_best_known_block->nChainWork) {
        state.m_best_known_block = entry;
    }
}

// For log lines only: a null stop hash means the peer set no end, so the walk runs to the result
// limit or the tip.
std::string HashOrEnd(const uint256& hash) { return hash.IsNull() ? "end" : hash.ToHex(); }

// The locator and stop hash of "getheaders" and "getblocks".
struct LocatorRequest {
    // Left empty by a peer that wants one particular header; HandleGetHeaders then looks up `stop`
    // instead of searching for a fork point.
    CBlockLocator locator;
    uint256 stop;
};

// Reads the request; a locator longer than MAX_LOCATOR_SZ marks the peer for
// disconnection (logged under the message's name). Returns: nullopt then.
std::optional<LocatorRequest> ReadLocatorRequest(CNode& node, const char* msg_type,
                                                 CDataStream& payload) {
    LocatorRequest req;
    // Read only to move the stream on to the locator; the value is not used.
    int32_t version = 0;
    payload >> version >> req.locator.vHave >> req.stop;
    // A locator of exactly MAX_LOCATOR_SZ hashes is still accepted. Callers must return on nullopt
    // without answering, as the peer is already marked for disconnection.
    if (req.locator.vHave.size() > MAX_LOCATOR_SZ) {
        LogPrint(LogCategory::NET, "%s locator size %lld > %d, disconnect peer=%d\n", msg_type,
                 static_cast<long long>(req.locator.vHave.size()), MAX_LOCATOR_SZ, node.m_id);
        node.m_disconnect = true;
        return std::nullopt;
    }
    return req;
}

}  // namespace

// ---------------------------------------------------------------------------
// Block availability and blocks in flight

int PeerManager::CompactBlockStreamFlags(const NodeState& state) {
    // Turns the peer's wishes into flags that leave parts out: 0 sends everything, while a peer
    // that asked for neither part gets both "no" bits. The same flags serve for a full block sent
    // in place of a compact one.
    return (state.m_wants_compact_witness ? 0 : SERIALIZE_NO_WITNESS) |
           (state.m_wants_compact_mweb ? 0 : SERIALIZE_NO_MWEB);
}

// The flags travel inside the stream's version number, so they must be set before the block is
// written. `version` must be the plain protocol version, without serialization flags that
// contradict the peer's wishes.
void PeerManager::SendCompactBlock(CNode& node, const CBlockHeaderAndShortTxIDs& compact,
                                   int version, const NodeState& state) {
    CDataStream out(SERIALIZE_TYPE_NETWORK, version | CompactBlockStreamFlags(state));
    out << compact;
    Send(node, NetMsgType::CMPCTBLOCK, out);
}

// Extra bits for the type of a block request, to be or-ed onto INV_BLOCK. A part is asked for only
// if this node offers the service and the peer has it as well. The MWEB bit is nested in the
// witness test and so does not occur without the witness bit. An unknown peer yields 0, a request
// for the plain block.
uint32_t PeerManager::BlockFetchFlags(const CNode& node) {
    const NodeState* state = NodeStateOf(node.m_id);
    uint32_t flags = 0;
    if (state && (node.m_our_services & SERVICE_WITNESS) && state->m_has_witness) {
        flags |= INV_WITNESS_FLAG;
        if ((node.m_our_services & SERVICE_MWEB) && state->m_has_mweb) flags |= INV_MWEB_FLAG;
    }
    return flags;
}

// An announced hash may be unknown to the index when it arrives and become known later through
// another peer. This retries the remembered hash, so it has to run before m_best_known_block is
// relied on. It is cheap when nothing is remembered.
void PeerManager::RefreshBestKnownBlock(NodeState& state) {
    if (state.m_last_unknown_block_hash.IsNull()) return;
    const CBlockIndex* entry =
        m_chainstates.m_blockman.LookupBlockIndex(state.m_last_unknown_block_hash);
    // An entry without chain work counts as still unknown; the hash is kept for the next try.
    if (entry && entry->nChainWork > 0) {
        RaiseBestKnown(state, entry);
        state.m_last_unknown_block_hash = uint256();
    }
}

// Records that the peer has the block `hash`, whether or not this node knows it yet. The peer's
// state must exist.
void PeerManager::NoteBlockAnnouncement(NodeId id, const uint256& hash) {
    NodeState* state = NodeStateOf(id);
    assert(state != nullptr);
    // Has to come before the lookup below: there is one slot for an unknown hash, and overwriting
    // it first would lose an earlier announcement that could be resolved by now.
    RefreshBestKnownBlock(*state);
    const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(hash);
    if (entry && entry->nChainWork > 0) {
        RaiseBestKnown(*state, entry);
    } else {
        // Replaces any older hash that is still unknown; only the latest announcement is kept.
        state->m_last_unknown_block_hash = hash;
    }
}

// A peer that has a block has its ancestors too, so two marks suffice: the best block it announced
// and the best header sent to it. With the mark at height 100, the block at 98 on the same branch
// counts as known, while a rival block at 98 does not, because GetAncestor(98) gives a different
// entry.
bool PeerManager::PeerKnowsHeader(const NodeState& state, const CBlockIndex* index) {
    if (state.m_best_known_block &&
        index == state.m_best_known_block->GetAncestor(index->nHeight)) {
        return true;
    }
    return state.m_best_header_sent &&
           index == state.m_best_header_sent->GetAncestor(index->nHeight);
}

bool PeerManager::CanFetchDirectly(const Consensus::Params& params) {
    // The tip is used without a test, so one must exist; ProcessHeaders returns earlier when there
    // is none. With a spacing of 150 seconds, for example, the tip has to be less than 3000
    // seconds old.
    const CBlockIndex* tip = m_chainstates.ActiveChain().Tip();
    return tip->GetBlockTime() >
           AdjustedNetworkTime() - params.nBlockSpacing * DIRECT_FETCH_SPACINGS;
}

PeerManager::BlocksInFlightMap::iterator PeerManager::FindBlockInFlight(const uint256& hash) {
    return mapBlocksInFlight.find(hash);
}

// Books the block `hash` to peer `id`. A block is in flight from one peer at a time: the map holds
// its owner and an iterator into that peer's list, and both change together here and in
// ClearBlockInFlight. Returns false, with nothing counted again, if this peer already had it.
// `index` may be null for a block whose header is not known; such an entry is left out of the
// validated counts.
bool PeerManager::RecordBlockInFlight(CTxMemPool* pool, NodeId id, const uint256& hash,
                                      const CBlockIndex* index,
                                      std::list<BlockInFlight>::iterator** out) {
    NodeState* state = NodeStateOf(id);
    assert(state != nullptr);
    auto found = mapBlocksInFlight.find(hash);
    if (found != mapBlocksInFlight.end() && found->second.first == id) {
        // The caller still gets the existing entry and so can go on with a compact block already
        // begun in it.
        if (out) *out = &found->second.second;
        return false;
    }
    // Takes the block away from another peer, if one had it, and corrects that peer's counters.
    // Without this its list would keep an entry the map no longer points to.
    ClearBlockInFlight(hash);
    // Appended at the end, so the front of the list is the oldest request, the one the download
    // timeout is about. List iterators survive changes to other entries, which lets the map store
    // this one.
    auto it = state->m_blocks_in_flight.insert(
        state->m_blocks_in_flight.end(), BlockInFlight{hash, index, index != nullptr, nullptr});
    // A caller that wants the entry back rebuilds a compact block in it.
    if (out && pool) it->partialBlock = std::make_unique<PartiallyDownloadedBlock>(pool, nullptr);
    // The tests for 1 below rely on the counters having been raised first: they catch the step
    // from none to one.
    ++state->m_blocks_in_flight_count;
    if (index) ++state->m_blocks_in_flight_validated;
    // The clock starts with the first block only. Requests added behind it do not restart it, or a
    // peer could put off its timeout by being asked for more.
    if (state->m_blocks_in_flight_count == 1) state->m_downloading_since = MockableTimeMicros();
    // Counts peers, not blocks: the second validated block of the same peer changes nothing.
    // CheckDownloadTimeouts grants more time the higher this number is.
    if (index && state->m_blocks_in_flight_validated == 1) ++m_peers_with_validated_downloads;
    auto inserted = mapBlocksInFlight.insert_or_assign(hash, std::make_pair(id, it));
    // Points into the map's entry and is valid only while the block stays in flight there.
    if (out) *out = &inserted.first->second.second;
    return true;
}

// Ends the download of `hash`, whichever peer it was booked to. Returns whether it was in flight
// at all, which HandleBlock passes on to validation as "requested".
bool PeerManager::ClearBlockInFlight(const uint256& hash) {
    auto found = mapBlocksInFlight.find(hash);
    if (found == mapBlocksInFlight.end()) return false;
    NodeState* state = NodeStateOf(found->second.first);
    assert(state != nullptr);
    const auto entry = found->second.second;
    // Mirrors RecordBlockInFlight: only entries recorded with an index were added to the validated
    // counts, so only those are taken off.
    if (entry->m_validated_headers) {
        --state->m_blocks_in_flight_validated;
        if (state->m_blocks_in_flight_validated == 0) --m_peers_with_validated_downloads;
        assert(m_peers_with_validated_downloads >= 0);
    }
    // Only the front block carries the clock. If a later one arrives first, the time already spent
    // waiting for the front one keeps counting.
    if (entry == state->m_blocks_in_flight.begin()) {
        // The next block's download counts from now.
        state->m_downloading_since = std::max(state->m_downloading_since, MockableTimeMicros());
    }
    state->m_blocks_in_flight.erase(entry);
    --state->m_blocks_in_flight_count;
    // A block that is gone from this peer's list, for whatever reason, ends the suspicion of
    // stalling; RequestBlocks may raise it anew.
    state->m_stalling_since = 0;
    mapBlocksInFlight.erase(found);
    return true;
}

// Picks up to `count` blocks for the peer, lowest height first, from the branch that ends in its
// best known block. The walk starts at the last block both sides share and stays within
// BLOCK_DOWNLOAD_WINDOW of it. `staller` is set only when nothing could be chosen because the
// window is full and waits for another peer; otherwise it keeps the caller's value.
void PeerManager::ChooseBlocksToDownload(NodeId id, int count,
                                         std::vector<const CBlockIndex*>& blocks, NodeId& staller) {
    if (count <= 0) return;
    NodeState* state = NodeStateOf(id);
    assert(state != nullptr);
    RefreshBestKnownBlock(*state);
    const CChain& chain = m_chainstates.ActiveChain();
    const CBlockIndex* tip = chain.Tip();
    const CBlockIndex* best = state->m_best_known_block;
    // A peer whose best chain has less work than the active tip, or less than the required
    // minimum, has nothing worth fetching.
    if (!best || best->nChainWork < tip->nChainWork || best->nChainWork < nMinimumChainWork) {
        return;
    }
    // A first guess, by height alone: with the peer's best at 1200 and the active chain at 1000 it
    // is block 1000, with the best at 900 it is block 900. The guess may lie on another branch,
    // which the next step puts right.
    if (!state->m_last_common_block) {
        state->m_last_common_block = chain.AtHeight(std::min(best->nHeight, chain.Height()));
    }
    // Needed on each call, as the peer may have moved to another branch since: the mark then falls
    // back to the fork, and the walk below runs along the ancestors of `best`.
    state->m_last_common_block = LastSharedAncestor(state->m_last_common_block, best);
    if (state->m_last_common_block == best) return;

    const Consensus::Params& params = m_chain_params.GetConsensus();
    std::vector<const CBlockIndex*> batch;
    const CBlockIndex* walk = state->m_last_common_block;
    const int window_end = state->m_last_common_block->nHeight + BLOCK_DOWNLOAD_WINDOW;
    // One block past the window is looked at as well, though never fetched. Reaching it tells that
    // everything inside is held or in flight. With a window of 1024, say, and a shared block at
    // 500, window_end is 1524 and the walk goes to 1525.
    const int max_height = std::min(best->nHeight, window_end + 1);
    // The peer that holds the lowest block in flight found on the walk; -1 while none has been
    // met.
    NodeId waiting_for = -1;
    while (walk->nHeight < max_height) {
        // With count 16 and nothing chosen yet, a batch has 128 blocks, or fewer if the end is
        // nearer. Many blocks may be held already, so batches of 16 would mean more ancestor
        // lookups for the same distance.
        const int to_fetch =
            std::min(max_height - walk->nHeight,
                     std::max(count - static_cast<int>(blocks.size()), DOWNLOAD_WALK_BATCH));
        batch.resize(static_cast<size_t>(to_fetch));
        // One ancestor lookup per batch finds its last block; the rest follows from the parent
        // links, filled in backwards so that the loop below sees rising heights.
        walk = best->GetAncestor(walk->nHeight + to_fetch);
        batch[to_fetch - 1] = walk;
        for (int i = to_fetch - 1; i > 0; --i) batch[i - 1] = batch[i]->pprev;

        for (const CBlockIndex* entry : batch) {
            // Blocks behind an invalid one build on it, so the whole remaining branch is dropped.
            // Blocks chosen before it stay in the list.
            if (!entry->IsValid(BLOCK_VALID_TREE)) return;
            if ((!state->m_has_witness && WitnessRulesApply(entry->pprev, params)) ||
                (!state->m_has_mweb && IsMwebDeploymentActive(entry->pprev, params))) {
                // Nothing from here on can come from this peer.
                return;
            }
            if ((entry->nStatus & BLOCK_HAVE_DATA) || chain.Contains(entry)) {
                // Moves the shared mark up over blocks that are already here, so that the next
                // call starts its walk, and its window, from there.
                if (entry->HaveTxsDownloaded()) state->m_last_common_block = entry;
            } else if (mapBlocksInFlight.count(entry->GetBlockHash()) == 0) {
                // The block past the window is missing and not in flight: the window itself is
                // what holds the download up.
                if (entry->nHeight > window_end) {
                    // A peer is not blamed for blocking itself. If no block in flight was met,
                    // waiting_for is -1 and `staller` still says "nobody".
                    if (blocks.empty() && waiting_for != id) staller = waiting_for;
                    return;
                }
                blocks.push_back(entry);
                if (static_cast<int>(blocks.size()) == count) return;
            } else if (waiting_for == -1) {
                // Only the first such block counts: being the lowest, it is the one that keeps the
                // window from moving on.
                waiting_for = mapBlocksInFlight[entry->GetBlockHash()].first;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Messages sent for synchronisation

void PeerManager::SendGetHeaders(CNode& node, const CBlockIndex* from, const uint256& stop) {
    // The locator describes the chain back from `from`, so the peer can find the fork even if it
    // is on another branch. A null `stop` asks for as many headers as one message holds.
    const CBlockLocator locator = m_chainstates.ActiveChain().MakeLocator(from);
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << int32_t{node.m_common_version} << locator.vHave << stop;
    Send(node, NetMsgType::GETHEADERS, out);
}

// Writes the format HandleHeaders reads, with a transaction count of 0 after each header. An empty
// list still sends a message, which HandleGetHeaders uses to say that there is nothing newer.
void PeerManager::SendHeaders(CNode& node, const std::vector<BlockHeader>& headers) {
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    PutCompactSize(out, headers.size());
    for (const BlockHeader& header : headers) {
        out << header;
        PutCompactSize(out, 0);
    }
    Send(node, NetMsgType::HEADERS, out);
}

// ---------------------------------------------------------------------------
// "headers", "block" and the block entries of "inv"

void PeerManager::HandleHeaders(CNode& node, CDataStream& payload) {
    // The index is being filled from local files; the message is dropped without points, as the
    // peer cannot know that.
    if (g_importing || g_reindexing) {
        LogPrint(LogCategory::NET, "Unexpected headers message received from peer %d\n", node.m_id);
        return;
    }
    const uint64_t count = ReadCompactSize(payload);
    // Tested before the vector is sized, so the count claimed by the peer cannot make it larger
    // than one full message.
    if (count > MAX_HEADERS_RESULTS) {
        Misbehaving(node.m_id, 20, StringFormat("headers message size = %u", count));
        return;
    }
    std::vector<BlockHeader> headers(count);
    for (BlockHeader& header : headers) {
        payload >> header;
        // The transaction count after each header carries nothing.
        (void)ReadCompactSize(payload);
    }
    ProcessHeaders(node, headers, false);
}

// Works in two locked stretches with AcceptHeaders between them, outside the lock held here. The
// first checks that the headers connect to the index and to each other, the second acts on the
// result: notes the announcement, asks for more headers or blocks, and judges outbound peers. The
// peer may leave in between, so its state is looked up again rather than kept.
void PeerManager::ProcessHeaders(CNode& node, const std::vector<BlockHeader>& headers,
                                 bool via_compact_block) {
    if (headers.empty()) return;
    bool last_was_known = false;
    {
        LOCK(cs_main);
        NodeState* state = NodeStateOf(node.m_id);
        if (!state) return;
        // Only a short message is taken for an announcement with a gap. A longer one falls through
        // and is left to AcceptHeaders to judge.
        if (!m_chainstates.m_blockman.LookupBlockIndex(headers[0].hashPrevBlock) &&
            headers.size() < MAX_BLOCKS_TO_ANNOUNCE_UNCONNECTED) {
            ++state->nUnconnectingHeaders;
            // Asks for what lies between the best header here and the announced one; the answer
            // comes back through this method and, once it connects, resets the counter.
            SendGetHeaders(node, g_best_header, uint256());
            LogPrint(LogCategory::NET,
                     "received header %s: missing prev block %s, sending getheaders (%d) to end "
                     "(peer=%d, nUnconnectingHeaders=%d)\n",
                     headers[0].GetHash().ToHex(), headers[0].hashPrevBlock.ToHex(),
                     g_best_header ? g_best_header->nHeight : -1, node.m_id,
                     state->nUnconnectingHeaders);
            // The last header cannot be placed yet, but its hash is remembered, so the peer's best
            // block can be raised once the gap is filled.
            NoteBlockAnnouncement(node.m_id, headers.back().GetHash());
            // The remainder is 0 at 10, 20, 30 and so on, each costing 20 points; the messages in
            // between are free.
            if (state->nUnconnectingHeaders % MAX_UNCONNECTING_HEADERS == 0) {
                Misbehaving(node.m_id, 20,
                            StringFormat("%d non-connecting headers", state->nUnconnectingHeaders));
            }
            return;
        }
        uint256 prev_hash;
        for (size_t i = 0; i < headers.size(); ++i) {
            // The first header has no predecessor within the message; its parent was looked up
            // above.
            if (i > 0 && headers[i].hashPrevBlock != prev_hash) {
                Misbehaving(node.m_id, 20, "non-continuous headers sequence");
                return;
            }
            prev_hash = headers[i].GetHash();
        }
        // prev_hash is now the hash of the last header. The lookup must happen before
        // AcceptHeaders, which adds the headers to the index and would make each of them look
        // known.
        last_was_known = m_chainstates.m_blockman.LookupBlockIndex(prev_hash) != nullptr;
    }

    BlockCheckState check;
    const CBlockIndex* last = nullptr;
    if (!m_chainstates.AcceptHeaders(headers, check, m_chain_params, &last)) {
        // Only a verdict on the headers themselves is held against the peer. Any other failure
        // goes on below with what was accepted.
        if (check.IsInvalid()) {
            PenalizeForInvalidBlock(node.m_id, check, via_compact_block, "invalid header received");
            return;
        }
    }

    LOCK(cs_main);
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    if (state->nUnconnectingHeaders > 0) {
        LogPrint(LogCategory::NET, "peer=%d: resetting nUnconnectingHeaders (%d -> 0)\n", node.m_id,
                 state->nUnconnectingHeaders);
    }
    state->nUnconnectingHeaders = 0;
    // A refusal that is not the peer's fault (a local error) leaves the
    // headers accepted so far; without any there is nothing to act on.
    if (!last) return;
    // Runs after AcceptHeaders, so the block is in the index and can raise the peer's best known
    // block directly.
    NoteBlockAnnouncement(node.m_id, last->GetBlockHash());
    const CChain& chain = m_chainstates.ActiveChain();
    const CBlockIndex* tip = chain.Tip();
    if (!tip) return;
    // Repeating old headers, or sending new ones on a weaker branch, does not renew the time.
    if (!last_was_known && last->nChainWork > tip->nChainWork) {
        state->m_last_block_announce_time = CurrentTimeSeconds();
    }
    // A full message suggests that the peer has more; the next request continues from the last
    // header accepted. A shorter one ends the exchange.
    if (headers.size() == MAX_HEADERS_RESULTS) {
        LogPrint(LogCategory::NET, "more getheaders (%d) to end to peer=%d (startheight:%d)\n",
                 last->nHeight, node.m_id, node.m_starting_height.load());
        SendGetHeaders(node, last, uint256());
    }

    const Consensus::Params& params = m_chain_params.GetConsensus();
    // Blocks near the tip are requested right here instead of waiting for RequestBlocks, provided
    // the announced chain has at least the tip's work.
    if (CanFetchDirectly(m_chain_params.GetConsensus()) && last->IsValid(BLOCK_VALID_TREE) &&
        tip->nChainWork <= last->nChainWork) {
        std::vector<const CBlockIndex*> to_fetch;
        const CBlockIndex* walk = last;
        // Goes back from the announced block to the active chain and collects what is missing,
        // newest first. Blocks held, in flight or beyond what the peer can deliver are passed
        // over. The limit lets the list grow to one more than a peer may have in flight, enough to
        // see that there are too many.
        while (walk && !chain.Contains(walk) &&
               to_fetch.size() <= static_cast<size_t>(MAX_BLOCKS_IN_TRANSIT_PER_PEER)) {
            if (!(walk->nStatus & BLOCK_HAVE_DATA) &&
                mapBlocksInFlight.count(walk->GetBlockHash()) == 0 &&
                (state->m_has_witness || !WitnessRulesApply(walk->pprev, params)) &&
                (state->m_has_mweb || !IsMwebDeploymentActive(walk->pprev, params))) {
                to_fetch.push_back(walk);
            }
            walk = walk->pprev;
        }
        // The walk gave up before it reached the active chain. Nothing is requested here; the
        // window download in RequestBlocks remains for such a distance.
        if (walk && !chain.Contains(walk)) {
            LogPrint(LogCategory::NET, "Large reorg, won't direct fetch to %s (%d)\n",
                     last->GetBlockHash().ToHex(), last->nHeight);
        } else {
            std::vector<CInv> requests;
            // Backwards through the list, so the oldest block is asked for first and a parent
            // comes before its child.
            for (auto it = to_fetch.rbegin(); it != to_fetch.rend(); ++it) {
                // The count includes requests made earlier and rises with each RecordBlockInFlight
                // below, so it has to be read afresh on every turn.
                if (state->m_blocks_in_flight_count >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) break;
                const CBlockIndex* entry = *it;
                requests.emplace_back(INV_BLOCK | BlockFetchFlags(node), entry->GetBlockHash());
                RecordBlockInFlight(&m_pool, node.m_id, entry->GetBlockHash(), entry, nullptr);
                LogPrint(LogCategory::NET, "Requesting block %s from  peer=%d\n",
                         entry->GetBlockHash().ToHex(), node.m_id);
            }
            if (requests.size() > 1) {
                LogPrint(LogCategory::NET,
                         "Downloading blocks toward %s (%d) via headers direct fetch\n",
                         last->GetBlockHash().ToHex(), last->nHeight);
            }
            if (!requests.empty()) {
                // Requires that this is the only block in flight from any peer; the size is 1
                // because the request was just recorded. The parent must be validated that far
                // too, as a compact block is rebuilt for a block next to the tip.
                if (state->m_supports_desired_compact_version && requests.size() == 1 &&
                    mapBlocksInFlight.size() == 1 && last->pprev->IsValid(BLOCK_VALID_CHAIN)) {
                    // A compact block costs less than the whole block.
                    requests[0].type = INV_CMPCT_BLOCK;
                }
                CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
                out << requests;
                Send(node, NetMsgType::GETDATA, out);
            }
        }
    }

    const ConnectionType type = node.m_connection_type;
    const bool full_or_block_relay =
        type == ConnectionType::OUTBOUND_FULL_RELAY || type == ConnectionType::BLOCK_RELAY_ONLY;
    // A message that is not full means that the peer has no more headers to give. If its best
    // chain is still below the required minimum, it cannot help with the initial download and only
    // takes up an outbound slot. Inbound peers are left alone.
    if (headers.size() < MAX_HEADERS_RESULTS && InInitialBlockDownload() &&
        state->m_best_known_block && state->m_best_known_block->nChainWork < nMinimumChainWork &&
        full_or_block_relay) {
        LogPrintf("Disconnecting outbound peer %d -- headers chain has insufficient work\n",
                  node.m_id);
        node.m_disconnect = true;
    }
    // The first four full-relay outbound peers that prove a chain at least as good as the active
    // one are protected. The m_protected test keeps a peer from being counted twice.
    if (!node.m_disconnect && type == ConnectionType::OUTBOUND_FULL_RELAY &&
        state->m_best_known_block &&
        m_outbound_peers_with_protect_from_disconnect < MAX_OUTBOUND_PEERS_TO_PROTECT &&
        state->m_best_known_block->nChainWork >= tip->nChainWork &&
        !state->m_chain_sync.m_protected) {
        LogPrint(LogCategory::NET, "Protecting outbound peer=%d from eviction\n", node.m_id);
        state->m_chain_sync.m_protected = true;
        ++m_outbound_peers_with_protect_from_disconnect;
    }
}

void PeerManager::HandleBlock(CNode& node, CDataStream& payload) {
    if (g_importing || g_reindexing) {
        LogPrint(LogCategory::NET, "Unexpected block message received from peer %d\n", node.m_id);
        return;
    }
    Chainstate* const chainstate = m_chainstates.m_active_chainstate;
    std::shared_ptr<CBlock> block;
    if (chainstate != nullptr) {
        // An earlier call may have parsed this very message already while another block was
        // connecting; it is recognised by its bytes. Otherwise the block is parsed here.
        block = chainstate->TakeReceivedAhead(
            std::span<const unsigned char>(payload.data(), payload.size()));
    }
    if (!block) {
        block = std::make_shared<CBlock>();
        payload >> *block;
    }
    // The peer's next messages, as far as they are blocks too, are parsed
    // and checked while this one connects (blocks in flight arrive back to
    // back); one already parsing is not copied again.
    if (chainstate != nullptr) {
        std::vector<std::vector<unsigned char>> next;
        {
            // The queue belongs to the network side as well. The messages are only copied under
            // its lock and parsed after its release, so that incoming traffic does not wait for
            // parsing.
            LOCK(node.m_process_queue_mutex);
            // Outside initial download the tip's synced writes leave the
            // next block's checks time enough to run ahead: parsing the
            // one after it too only adds work there.
            const size_t ahead = InInitialBlockDownload() ? Chainstate::RECEIVED_AHEAD_BLOCKS : 1;
            size_t looked_at = 0;
            for (const ReceivedNetMessage& queued : node.m_process_queue) {
                // Counts messages looked at, including those skipped below because they are held
                // already. With `ahead` at 1 the first queued message is examined and the second
                // ends the loop. A message that is not a block ends it too, since the run of
                // blocks is over.
                if (looked_at++ == ahead || queued.m_command_name != NetMsgType::BLOCK) {
                    break;
                }
                const CDataStream& stream = queued.m_recv_stream;
                const std::span<const unsigned char> bytes(stream.data(), stream.size());
                if (chainstate->HoldsReceivedAhead(bytes, node.m_common_version)) continue;
                next.emplace_back(stream.begin(), stream.end());
            }
        }
        for (std::vector<unsigned char>& message : next) {
            chainstate->ParseReceivedAhead(std::move(message), node.m_common_version,
                                           m_chain_params.GetConsensus());
        }
    }
    const uint256 hash = block->GetHash();
    LogPrint(LogCategory::NET, "received block %s peer=%d\n", hash.ToHex(), node.m_id);
    bool requested = false;
    {
        LOCK(cs_main);
        // Done before validation, so the block no longer counts as in flight from this peer when
        // BlockChecked looks at the map.
        requested = ClearBlockInFlight(hash);
        // Must be in place before ProcessNewBlock, as BlockChecked finds the sender here. emplace
        // keeps an existing entry, so a hash already on record stays with its first sender. The
        // flag `true` reaches PenalizeForInvalidBlock inverted, as "not by compact block".
        g_block_sources.emplace(hash, std::make_pair(node.m_id, true));
    }
    bool new_block = false;
    // The verdict on the block reaches its sender through BlockChecked; a
    // local failure is validation's to report.
    (void)m_chainstates.ProcessNewBlock(m_chain_params, block, requested, &new_block);
    // For a block that was not new, no later check may come to clear the record, so it is removed
    // here. Erasing a hash that BlockChecked already removed does nothing.
    if (new_block) {
        node.m_last_block_time = CurrentTimeSeconds();
    } else {
        LOCK(cs_main);
        g_block_sources.erase(hash);
    }
}

// Handles one block entry of an "inv". best_announced is overwritten by each unknown hash, so
// after several entries it holds the last one, and a single header request with that hash as its
// end can cover them all.
void PeerManager::HandleBlockInv(CNode& node, NodeState& state, const CInv& inv,
                                 std::optional<uint256>& best_announced) {
    if (inv.type != INV_BLOCK) return;
    const bool have = m_chainstates.m_blockman.LookupBlockIndex(inv.hash) != nullptr;
    LogPrint(LogCategory::NET, "got inv: %s  %s peer=%d\n", inv.ToText(), have ? "have" : "new",
             node.m_id);
    // Noted even while importing: the announcement still tells what the peer has, only the request
    // for it is withheld.
    NoteBlockAnnouncement(node.m_id, inv.hash);
    if (!have && !g_importing && !g_reindexing && mapBlocksInFlight.count(inv.hash) == 0) {
        best_announced = inv.hash;
    }
}

void PeerManager::RequestAnnouncedHeaders(CNode& node, const uint256& hash) {
    // Asks for headers up to the announced block, not for the block itself. The answer runs
    // through ProcessHeaders, which checks the headers and can fetch the blocks directly.
    SendGetHeaders(node, g_best_header, hash);
    LogPrint(LogCategory::NET, "getheaders (%d) %s to peer=%d\n",
             g_best_header ? g_best_header->nHeight : -1, hash.ToHex(), node.m_id);
}

// ---------------------------------------------------------------------------
// Tip notifications

void PeerManager::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                                  bool initial_download) {
    // The height and the service flags follow the tip even during the initial download; only the
    // announcements below are held back then.
    m_connections.RecordBestHeight(new_tip->nHeight);
    SetNearTipForServiceFlags(!initial_download);
    if (initial_download) return;
    std::vector<uint256> hashes;
    // From the new tip down to the fork point, which is left out as it was in the old chain too.
    // With the fork at 100 and the tip at 103 this gives 103, 102, 101. After a long
    // reorganisation the cap keeps the newest hashes.
    for (const CBlockIndex* walk = new_tip;
         walk && walk != fork_point && hashes.size() < static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE);
         walk = walk->pprev) {
        hashes.push_back(walk->GetBlockHash());
    }
    const int64_t height = new_tip->nHeight;
    for (const NodeId id : PeerIds()) {
        m_connections.CallForPeerById(id, [&](CNode* node) {
            // -1 stands for a height that is not known, and such a peer gets the announcement. A
            // peer that started at 900,000 gets none for tips up to 898,000 and the first one at
            // 898,001.
            const int64_t start = node->m_starting_height.load();
            // 64-bit: any starting height a peer gives is a plain number.
            const int64_t floor = start == -1 ? 0 : start - ANNOUNCE_START_HEIGHT_MARGIN;
            if (height > floor) {
                LOCK(node->m_announce_mutex);
                // Reversed, so the oldest comes first: SendBlockAnnouncements expects each queued
                // block to be the child of the one before and falls back to a plain inventory if
                // not.
                node->m_headers_to_announce.insert(node->m_headers_to_announce.end(),
                                                   hashes.rbegin(), hashes.rend());
            }
            return true;
        });
    }
    // The hashes are only queued here; the message thread sends them on its next pass and is woken
    // so that they do not wait.
    m_connections.WakeMessageThread();
}

void PeerManager::NewPoWValidBlock(const CBlockIndex* index,
                                   const std::shared_ptr<const CBlock>& block) {
    // Built before the main lock is taken, so the work of hashing each transaction does not hold
    // up others. The `true` includes the witness.
    auto compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(*block, true);
    LOCK(cs_main);
    // One block per height at most: a rival at the same height, or a lower block, is neither sent
    // nor stored as the recent one.
    if (index->nHeight <= m_highest_fast_announce) return;
    m_highest_fast_announce = index->nHeight;
    const Consensus::Params& params = m_chain_params.GetConsensus();
    const bool witness = WitnessRulesApply(index->pprev, params);
    const bool mweb = IsMwebDeploymentActive(index->pprev, params);
    const uint256 hash = block->GetHash();
    // Stored before any peer hears of the block, so a request that follows at once can be answered
    // from memory in ProcessGetBlockData.
    SetRecentBlock(block, compact, witness, mweb);
    for (const NodeId id : PeerIds()) {
        // Run at once, under the main lock the caller holds (checked at run
        // time: clang sees no call through a std::function).
        m_connections.CallForPeerById(id, [&](CNode* node) {
            AssertLockHeld(::cs_main);
            if (node->m_common_version < COMPACT_ANNOUNCE_VERSION || node->m_disconnect) {
                return true;
            }
            NodeState* state = NodeStateOf(node->m_id);
            if (!state) return true;
            RefreshBestKnownBlock(*state);
            // The peer must have asked for this kind of announcement and accept whatever parts the
            // block may carry. It must lack the header but know the parent, or the block would not
            // connect on its side.
            if (state->m_prefers_compact_announce && (state->m_wants_compact_witness || !witness) &&
                (state->m_wants_compact_mweb || !mweb) && !PeerKnowsHeader(*state, index) &&
                PeerKnowsHeader(*state, index->pprev)) {
                LogPrint(LogCategory::NET, "%s sending header-and-ids %s to peer=%d\n",
                         "PeerManager::NewPoWValidBlock", hash.ToHex(), node->m_id);
                SendCompactBlock(*node, *compact, PROTOCOL_VERSION, *state);
                // Makes PeerKnowsHeader true for this block, so SendBlockAnnouncements does not
                // announce it a second time when it becomes the tip.
                state->m_best_header_sent = index;
            }
            return true;
        });
    }
}

void PeerManager::BlockChecked(const CBlock& block, const BlockCheckState& check) {
    // Settles the account with the sender once the verdict on a block is in: points if it is
    // invalid, a place among the compact announcers if it is valid and was the only block awaited.
    LOCK(cs_main);
    const uint256 hash = block.GetHash();
    auto source = g_block_sources.find(hash);
    if (check.IsInvalid()) {
        // The peer may have disconnected while its block was being checked; then there is nobody
        // to penalise.
        if (source != g_block_sources.end() && NodeStateOf(source->second.first)) {
            PenalizeForInvalidBlock(source->second.first, check, !source->second.second, "");
        }
    } else if (check.IsValid() && !InInitialBlockDownload() &&
               mapBlocksInFlight.count(hash) == mapBlocksInFlight.size() &&
               source != g_block_sources.end()) {
        // The counts are equal in two cases: nothing is in flight (0 and 0), or this block alone
        // is (1 and 1). With other downloads running, as when catching up, delivery says little
        // about who is quick with new blocks.
        PromoteCompactAnnouncer(source->second.first);
    }
    // Erased for either verdict, and last, because `source` is used above.
    if (source != g_block_sources.end()) g_block_sources.erase(source);
}

// Keeps up to three peers that are asked to send new blocks in compact form unprompted. The list
// is ordered by merit: the front has gone longest without delivering, the back delivered last.
void PeerManager::PromoteCompactAnnouncer(NodeId id) {
    const NodeState* state = NodeStateOf(id);
    if (!state || !state->m_supports_desired_compact_version || !state->m_provides_compact_blocks) {
        return;
    }
    auto known = std::find(m_compact_announcers.begin(), m_compact_announcers.end(), id);
    // Already chosen: the peer only moves to the back and needs no message, as its setting does
    // not change.
    if (known != m_compact_announcers.end()) {
        m_compact_announcers.erase(known);
        m_compact_announcers.push_back(id);
        return;
    }
    // Run at once, under the main lock the caller holds (checked at run
    // time: clang sees no call through a std::function).
    m_connections.CallForPeerById(id, [&](CNode* node) {
        AssertLockHeld(::cs_main);
        // The highest form the peer handles: 3 with MWEB data, 2 with witness, 1 with neither.
        const uint64_t version = state->m_wants_compact_mweb      ? 3
                                 : state->m_wants_compact_witness ? 2
                                                                  : 1;
        auto send_cmpct = [&](CNode& to, uint8_t announce) {
            CDataStream out(SERIALIZE_TYPE_NETWORK, to.m_common_version);
            out << announce << version;
            Send(to, NetMsgType::SENDCMPCT, out);
        };
        // The oldest is told with a 0 to stop announcing this way. It leaves the list even if the
        // peer can no longer be reached, so the places of departed peers are freed.
        if (m_compact_announcers.size() >= MAX_COMPACT_ANNOUNCERS) {
            const NodeId oldest = m_compact_announcers.front();
            m_connections.CallForPeerById(oldest, [&](CNode* old) {
                send_cmpct(*old, 0);
                return true;
            });
            m_compact_announcers.pop_front();
        }
        // The list grows only inside this callback, so a peer that is not reached does not take a
        // place.
        send_cmpct(*node, 1);
        m_compact_announcers.push_back(id);
        return true;
    });
}

// ---------------------------------------------------------------------------
// Serving headers and block inventories

bool PeerManager::BlockRequestPermitted(const CBlockIndex* index) const {
    // Blocks of the active chain may be requested at any age. A block off it must be fully
    // validated and recent by two measures, since its timestamp alone is chosen by its miner: one
    // that looks 10 days old but lies 40 days of work behind the best header is refused. Without a
    // best header only active blocks pass.
    if (m_chainstates.ActiveChain().Contains(index)) return true;
    return index->IsValid(BLOCK_VALID_SCRIPTS_DONE) && g_best_header &&
           g_best_header->GetBlockTime() - index->GetBlockTime() < STALE_RELAY_AGE_LIMIT &&
           BlockProofEquivalentSeconds(*g_best_header, *index, *g_best_header,
                                       m_chain_params.GetConsensus()) < STALE_RELAY_AGE_LIMIT;
}

void PeerManager::HandleGetHeaders(CNode& node, CDataStream& payload) {
    const std::optional<LocatorRequest> read = ReadLocatorRequest(node, "getheaders", payload);
    if (!read) return;
    const LocatorRequest& req = *read;
    LOCK(cs_main);
    // The chain is still being built and may not be the best one, so only peers with the download
    // permission get an answer.
    if (InInitialBlockDownload() && !node.HasPermission(PERM_DOWNLOAD)) {
        LogPrint(LogCategory::NET,
                 "Ignoring getheaders from peer=%d because node is in initial block download\n",
                 node.m_id);
        return;
    }
    NodeState* state = NodeStateOf(node.m_id);
    if (!state) return;
    const CChain& chain = m_chainstates.ActiveChain();
    const CBlockIndex* start = nullptr;
    // No locator: the peer wants the single header named by `stop`. The loop below begins with it
    // and ends at once because the hashes match.
    if (req.locator.IsNull()) {
        start = m_chainstates.m_blockman.LookupBlockIndex(req.stop);
        if (!start) return;
        if (!BlockRequestPermitted(start)) {
            LogPrint(LogCategory::NET,
                     "%s: ignoring request from peer=%i for old block header that isn't in the "
                     "main chain\n",
                     "ProcessMessage", node.m_id);
            return;
        }
    } else {
        // The first block after the fork point. If the peer is already at the tip there is none,
        // `start` is null and the answer is an empty message.
        start = chain.Successor(FindLocatorForkInChain(chain, req.locator));
    }
    LogPrint(LogCategory::NET, "getheaders %d to %s from peer=%d\n", start ? start->nHeight : -1,
             HashOrEnd(req.stop), node.m_id);
    std::vector<BlockHeader> headers;
    const CBlockIndex* last = nullptr;
    // The stop block itself is included here, unlike in HandleGetBlocks.
    for (const CBlockIndex* walk = start; walk; walk = chain.Successor(walk)) {
        headers.push_back(walk->ToBlockHeader());
        last = walk;
        if (headers.size() >= MAX_HEADERS_RESULTS || walk->GetBlockHash() == req.stop) break;
    }
    // With nothing to send, the peer's locator reached the tip, so it has the tip's header.
    // Recording that lets the next block be announced by header, since its parent then counts as
    // known.
    state->m_best_header_sent = last ? last : chain.Tip();
    SendHeaders(node, headers);
}

void PeerManager::HandleGetBlocks(CNode& node, CDataStream& payload) {
    const std::optional<LocatorRequest> read = ReadLocatorRequest(node, "getblocks", payload);
    if (!read) return;
    const LocatorRequest& req = *read;
    // Only the pointer is copied under the lock; the block stays alive through it even if a newer
    // one takes its place.
    std::shared_ptr<const CBlock> recent;
    {
        LOCK(g_recent_block_lock);
        recent = g_recent_block;
    }
    bool have_tip = false;
    {
        LOCK(cs_main);
        // The main lock covers this test only and is released before ActivateBestChain, which may
        // take long and does its own locking.
        have_tip = m_chainstates.m_active_chainstate && m_chainstates.ActiveChain().Tip();
    }
    if (have_tip) {
        BlockCheckState check;
        // Connects a block that is still waiting, so that the answer includes it. A failure is
        // only logged, and the peer gets the chain as it stands.
        if (!m_chainstates.GetActiveChainstate().ActivateBestChain(check, m_chain_params, recent)) {
            LogPrint(LogCategory::NET, "failed to activate chain (%s)\n", check.ToString());
        }
    }
    LOCK(cs_main);
    const CChain& chain = m_chainstates.ActiveChain();
    const CBlockIndex* walk = chain.Successor(FindLocatorForkInChain(chain, req.locator));
    LogPrint(LogCategory::NET, "getblocks %d to %s limit %d from peer=%d\n",
             walk ? walk->nHeight : -1, HashOrEnd(req.stop), MAX_GETBLOCKS_RESULTS, node.m_id);
    // With a spacing of 150 seconds, 3600 / 150 = 24 blocks come off and 264 remain. At height
    // 1000 a pruning node then lists nothing at or below 736, which leaves the peer about an hour
    // to fetch a listed block before it falls out of the 288.
    const int prune_depth = NODE_NETWORK_LIMITED_MIN_BLOCKS -
                            static_cast<int>(3600 / m_chain_params.GetConsensus().nBlockSpacing);
    int limit = MAX_GETBLOCKS_RESULTS;
    for (; walk; walk = chain.Successor(walk)) {
        // The stop block is not listed; the peer named it and so knows its hash.
        if (walk->GetBlockHash() == req.stop) {
            LogPrint(LogCategory::NET, "  getblocks stopping at %d %s\n", walk->nHeight,
                     walk->GetBlockHash().ToHex());
            break;
        }
        if (fPruneMode &&
            (!(walk->nStatus & BLOCK_HAVE_DATA) || walk->nHeight <= chain.Height() - prune_depth)) {
            LogPrint(LogCategory::NET, " getblocks stopping, pruned or too old block at %d %s\n",
                     walk->nHeight, walk->GetBlockHash().ToHex());
            break;
        }
        {
            LOCK(node.m_announce_mutex);
            // Queued, not sent: SendBlockInventory turns the hashes into "inv" messages on a later
            // pass.
            node.m_blocks_to_inv.push_back(walk->GetBlockHash());
        }
        if (--limit <= 0) {
            LogPrint(LogCategory::NET, "  getblocks stopping at limit %d %s\n", walk->nHeight,
                     walk->GetBlockHash().ToHex());
            // Remembers the last hash of a full batch. When the peer requests that block,
            // ProcessGetBlockData sends it the tip's hash, which prompts it to ask for the next
            // batch.
            node.m_continue_hash = walk->GetBlockHash();
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// "getdata"

void PeerManager::HandleGetData(CNode& node, Peer& peer, CDataStream& payload,
                                const std::atomic<bool>& interrupt) {
    std::vector<CInv> items;
    payload >> items;
    // The whole message is refused, and none of its items reaches the queue.
    if (items.size() > MAX_INV_SZ) {
        Misbehaving(node.m_id, 20, StringFormat("getdata message size = %u", items.size()));
        return;
    }
    LogPrint(LogCategory::NET, "received getdata (%u invsz) peer=%d\n", items.size(), node.m_id);
    if (!items.empty()) {
        LogPrint(LogCategory::NET, "received getdata for: %s peer=%d\n", items[0].ToText(),
                 node.m_id);
    }
    // Items go through the peer's queue even when served at once, so those left over from earlier
    // messages come first.
    peer.QueueGetData(items);
    ServeGetDataRequests(node, peer, interrupt);
}

void Peer::QueueGetData(std::span<const CInv> items) {
    LOCK(m_getdata_lock);
    m_getdata_queue.insert(m_getdata_queue.end(), items.begin(), items.end());
}

// Takes the front item, or none if the queue is empty. With transactions_only an item of another
// kind stays at the front and hides what lies behind it, which preserves the order of the peer's
// requests.
std::optional<CInv> Peer::TakeGetData(bool transactions_only) {
    LOCK(m_getdata_lock);
    if (m_getdata_queue.empty() || (transactions_only && !IsTxItem(m_getdata_queue.front().type))) {
        return std::nullopt;
    }
    const CInv inv = m_getdata_queue.front();
    m_getdata_queue.pop_front();
    return inv;
}

// A snapshot: the answer can be outdated as soon as the lock is released, so TakeGetData tests
// again for itself.
bool Peer::HasGetData() {
    LOCK(m_getdata_lock);
    return !m_getdata_queue.empty();
}

// Returns a copy, so the caller can go through it without holding the lock.
std::deque<CInv> Peer::GetDataQueueCopy() {
    LOCK(m_getdata_lock);
    return m_getdata_queue;
}

// Serves the run of transactions at the front of the queue and then at most one other item. From
// tx, tx, block, tx a call sends the first three and leaves the last for the next call, so one
// peer's list of blocks cannot occupy the thread.
void PeerManager::ServeGetDataRequests(CNode& node, Peer& peer,
                                       const std::atomic<bool>& interrupt) {
    if (!peer.HasGetData()) return;
    const int64_t now = CurrentTimeSeconds();
    TxRelayState* relay = node.m_tx_relay_state.get();
    const int64_t last_mempool_request = relay ? relay->m_last_mempool_request.load() : 0;
    std::vector<CInv> not_found;
    bool has_mweb = false;
    {
        LOCK(cs_main);
        if (const NodeState* state = NodeStateOf(node.m_id)) has_mweb = state->m_has_mweb;
    }
    // Each item is taken off the queue, and the queue's lock released,
    // before it is served: serving takes the main lock, asks the pool and
    // may connect blocks.
    for (;;) {
        // On an interrupt nothing more is sent, not even the collected "notfound". A paused
        // connection, by contrast, still gets that message at the end.
        if (interrupt) return;
        if (node.m_pause_send) break;
        const std::optional<CInv> item = peer.TakeGetData(true);
        if (!item) break;
        const CInv& inv = *item;
        // A peer without transaction relay gets no answer at all: the item is dropped and not
        // reported as missing.
        if (!relay) continue;
        // Only INV_WTX names a transaction by its witness hash; the other transaction types carry
        // the plain one.
        const GenericTxid id =
            inv.type == INV_WTX ? GenericTxid::Wtxid(inv.hash) : GenericTxid::Txid(inv.hash);
        const PoolTxInfo info = m_pool.InfoFor(id);
        CTransactionRef tx;
        // Served without further question if it entered the pool no later than the peer's last
        // "mempool" request, or at least 120 seconds ago. At time 1000, an entry from 880
        // qualifies and one from 881 does not.
        if (info.tx && ((last_mempool_request != 0 && last_mempool_request >= info.time) ||
                        info.time <= now - MAX_MEMPOOL_UNANNOUNCED_AGE)) {
            tx = info.tx;
        }
        if (!tx) {
            LOCK(cs_main);
            const NodeState* state = NodeStateOf(node.m_id);
            // A younger transaction is served only if it was announced to this peer. Otherwise the
            // peer gets the same "notfound" as for one that does not exist, so the answer does not
            // reveal that it has just arrived.
            if (state && state->m_announced_inventory_filter.ContainsHash(inv.hash)) {
                if (info.tx) {
                    tx = info.tx;
                } else {
                    // It has left the pool since it was announced, for instance into a block, but
                    // relay memory may still hold it.
                    tx = FindInRelayMemory(inv.hash);
                }
            }
        }
        if (!tx) {
            not_found.push_back(inv);
            continue;
        }
        int version = node.m_common_version;
        // INV_TX asks for the bare form, so both extra parts are left out. The other types keep
        // the witness, and the MWEB data only if the peer has that service.
        if (inv.type == INV_TX) {
            version |= SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;
        } else if (!has_mweb) {
            version |= SERIALIZE_NO_MWEB;
        }
        CDataStream out(SERIALIZE_TYPE_NETWORK, version);
        out << *tx;
        Send(node, NetMsgType::TX, out);
        // A peer has asked for the transaction and got it, so the first broadcast has succeeded
        // and need not be repeated.
        m_pool.RemoveFromUnbroadcast(tx->GetHash(), false);
        // Young parents in the pool become servable to this peer: it will
        // ask for them to accept the child.
        std::vector<uint256> parents;
        {
            LOCK(m_pool.m_pool_lock);
            auto entry = m_pool.FindEntry(tx->GetHash());
            if (entry) {
                for (const MemPoolEntry& parent : (*entry)->GetMemPoolParentsConst()) {
                    // Older parents need no help, as they pass the age test above by themselves.
                    if (parent.GetTime() > now - MAX_MEMPOOL_UNANNOUNCED_AGE) {
                        parents.push_back(parent.GetTx().GetHash());
                    }
                }
            }
        }
        if (!parents.empty()) {
            // Three locks are needed and are taken one after the other, not nested: the pool's to
            // collect the parents, the inventory's to drop those the peer knows, the main lock to
            // mark the rest as announced.
            std::vector<uint256> unknown;
            {
                LOCK(relay->m_tx_inventory_mutex);
                for (const uint256& parent : parents) {
                    if (!relay->m_known_tx_inventory.ContainsHash(parent))
                        unknown.push_back(parent);
                }
            }
            LOCK(cs_main);
            if (NodeState* state = NodeStateOf(node.m_id)) {
                for (const uint256& parent : unknown) {
                    state->m_announced_inventory_filter.InsertHash(parent);
                }
            }
        }
    }
    if (!node.m_pause_send) {
        // `false` takes whatever is at the front. An item of a type that no branch handles is
        // thereby removed as well and cannot block the queue.
        if (const std::optional<CInv> item = peer.TakeGetData(false)) {
            const CInv& inv = *item;
            if (IsBlockItem(inv.type)) {
                ProcessGetBlockData(node, inv);
            } else if (inv.type == INV_MWEB_LEAFSET) {
                // The leaf set is of the connected block: let a pending
                // connection finish first.
                MaybeActivateChainForRequest(inv);
                SendMwebLeafSet(node, inv.hash);
            }
        }
    }
    // One message answers for all missing transactions. Without it the peer would wait for a
    // timeout before asking someone else.
    if (!not_found.empty()) {
        CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        out << not_found;
        Send(node, NetMsgType::NOTFOUND, out);
    }
}

void PeerManager::MaybeActivateChainForRequest(const CInv& inv) {
    bool waiting = false;
    {
        LOCK(cs_main);
        const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(inv.hash);
        // The block's data is here but its scripts have not been checked: it arrived while the
        // chain was being updated and still waits to be connected.
        waiting = entry && entry->HaveTxsDownloaded() && entry->IsValid(BLOCK_VALID_TREE) &&
                  !entry->IsValid(BLOCK_VALID_SCRIPTS_DONE);
    }
    // The main lock is released by now, as activation takes its own locks and may run long.
    if (!waiting || !m_chainstates.m_active_chainstate) return;
    std::shared_ptr<const CBlock> recent;
    {
        LOCK(g_recent_block_lock);
        recent = g_recent_block;
    }
    BlockCheckState check;
    // Activation may leave the block unconnected, so callers must judge the index entry afresh
    // afterwards.
    if (!m_chainstates.GetActiveChainstate().ActivateBestChain(check, m_chain_params, recent)) {
        LogPrint(LogCategory::NET, "failed to activate chain (%s)\n", check.ToString());
    }
}

void PeerManager::RefuseStoredBlock(CNode& node, const CInv& inv, const std::string& damage) {
    // The node's own files are at fault, not the peer: it asks elsewhere,
    // and a peer's request must not stop the node.
    LogPrintf("Not serving block %s to peer=%d: %s\n", inv.hash.ToHex(), node.m_id,
              damage.empty() ? std::string("its block file cannot be read")
                             : "the stored block is damaged: " + damage);
    // Names the item exactly as it was requested, type included, so the peer can match it to its
    // request.
    CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
    out << std::vector<CInv>{inv};
    Send(node, NetMsgType::NOTFOUND, out);
}

// Answers one block request. Copies of the recent block come first, then activation, then under
// the main lock the reasons to refuse, and last the block from memory or disk in the requested
// form. An unknown, forbidden or absent block gets no reply, an unreadable one "notfound".
void PeerManager::ProcessGetBlockData(CNode& node, const CInv& inv) {
    std::shared_ptr<const CBlock> recent;
    std::shared_ptr<const CBlockHeaderAndShortTxIDs> recent_compact;
    bool recent_has_witness = false;
    bool recent_has_mweb = false;
    {
        LOCK(g_recent_block_lock);
        // All four are copied under one lock, so that the compact form and its two flags describe
        // the same block. A newer block may replace the globals right after.
        recent = g_recent_block;
        recent_compact = g_recent_compact_block;
        recent_has_witness = g_recent_compact_has_witness;
        recent_has_mweb = g_recent_compact_has_mweb;
    }
    MaybeActivateChainForRequest(inv);

    LOCK(cs_main);
    const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(inv.hash);
    if (!entry) return;
    if (!BlockRequestPermitted(entry)) {
        LogPrint(LogCategory::NET,
                 "%s: ignoring request from peer=%i for old block that isn't in the main chain\n",
                 "ProcessGetBlockData", node.m_id);
        return;
    }
    // With the upload allowance used up, blocks more than a week behind the best header are
    // refused, and filtered blocks at any age. Newer blocks still go out, so the network's tip
    // keeps spreading. Peers with the download permission are exempt.
    if (m_connections.IsOutboundLimitReached(true) &&
        ((g_best_header &&
          g_best_header->GetBlockTime() - entry->GetBlockTime() > HISTORICAL_BLOCK_AGE) ||
         inv.type == INV_FILTERED_BLOCK) &&
        !node.HasPermission(PERM_DOWNLOAD)) {
        LogPrint(LogCategory::NET, "historical block serving limit reached, disconnect peer=%d\n",
                 node.m_id);
        node.m_disconnect = true;
        return;
    }
    const CChain& chain = m_chainstates.ActiveChain();
    // Concerns a node that offers only recent blocks. Disconnecting tells the peer at once that
    // the block will not come, instead of letting it wait for its timeout.
    if (!node.HasPermission(PERM_NOBAN) && (node.m_our_services & SERVICE_NETWORK_LIMITED) &&
        !(node.m_our_services & SERVICE_NETWORK) &&
        chain.Height() - entry->nHeight > LIMITED_SERVE_DEPTH) {
        LogPrint(LogCategory::NET,
                 "Ignore block request below NODE_NETWORK_LIMITED threshold from peer=%d\n",
                 node.m_id);
        node.m_disconnect = true;
        return;
    }
    // The header is known but the data was pruned or has not arrived yet.
    if (!(entry->nStatus & BLOCK_HAVE_DATA)) return;

    std::shared_ptr<const CBlock> block;
    // Most requests for a new block follow its announcement closely, and this spares them the
    // disk. It holds for each type, so INV_MWEB_BLOCK also appears in the switch below.
    if (recent && recent->GetHash() == inv.hash) {
        block = recent;
    } else if (inv.type == INV_MWEB_BLOCK) {
        // The stored form is the complete form: sent as it lies on disk,
        // once it reads back as the entry's block.
        std::vector<uint8_t> raw;
        std::string damage;
        if (!ReadCheckedBlockBytes(raw, entry, m_chain_params, &damage)) {
            RefuseStoredBlock(node, inv, damage);
            return;
        }
        // `block` stays null on this path, which skips the switch below; the continuation at the
        // end still applies.
        m_connections.SendMessageToPeer(&node,
                                        SerializedNetMessage{std::move(raw), NetMsgType::BLOCK});
    } else {
        auto read = std::make_shared<CBlock>();
        std::string damage;
        if (!ReadBlockFromDisk(*read, entry, m_chain_params.GetConsensus(), &damage)) {
            RefuseStoredBlock(node, inv, damage);
            return;
        }
        block = std::move(read);
    }

    if (block) {
        const int common = node.m_common_version;
        auto send_block = [&](int flags) {
            CDataStream out(SERIALIZE_TYPE_NETWORK, common | flags);
            out << *block;
            Send(node, NetMsgType::BLOCK, out);
        };
        switch (inv.type) {
            case INV_BLOCK:
                // Flags name what is left out: the plain block lacks both parts, the witness block
                // lacks the MWEB data, and 0 sends everything.
                send_block(SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB);
                break;
            case INV_WITNESS_BLOCK:
                send_block(SERIALIZE_NO_MWEB);
                break;
            case INV_MWEB_BLOCK:
                send_block(0);
                break;
            case INV_CMPCT_BLOCK: {
                const NodeState* state = NodeStateOf(node.m_id);
                if (!state) break;
                const bool wants_witness = state->m_wants_compact_witness;
                const bool wants_mweb = state->m_wants_compact_mweb;
                // Only for a young tip and a block at most 5 below it; a peer's pool is then
                // likely to hold most of the transactions.
                if (CanFetchDirectly(m_chain_params.GetConsensus()) &&
                    chain.Height() - entry->nHeight <= MAX_CMPCTBLOCK_DEPTH) {
                    // The stored compact form fits only if the peer accepts every part it was
                    // built with. Otherwise one is built from the block to the peer's wishes.
                    if (recent_compact && recent_compact->header.GetHash() == inv.hash &&
                        (!recent_has_witness || wants_witness) &&
                        (!recent_has_mweb || wants_mweb)) {
                        SendCompactBlock(node, *recent_compact, common, *state);
                    } else {
                        SendCompactBlock(node, CBlockHeaderAndShortTxIDs(*block, wants_witness),
                                         common, *state);
                    }
                } else {
                    // Too old to be rebuilt from anyone's pool.
                    send_block(CompactBlockStreamFlags(*state));
                }
                break;
            }
            case INV_FILTERED_BLOCK:
                SendFilteredBlock(node, *block);
                break;
            case INV_MWEB_HEADER:
                SendMwebHeader(node, *block);
                break;
            default:
                break;
        }
    }

    // The peer has reached the last hash of a full "getblocks" batch. Sending it the tip, which it
    // probably lacks, makes it ask for the next batch. The mark is cleared so that this happens
    // once per batch.
    if (inv.hash == node.m_continue_hash) {
        CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        out << std::vector<CInv>{CInv(INV_BLOCK, chain.Tip()->GetBlockHash())};
        Send(node, NetMsgType::INV, out);
        node.m_continue_hash = uint256();
    }
}

// ---------------------------------------------------------------------------
// Sending pass steps

void PeerManager::MaybeStartHeaderSync(CNode& node, NodeState& state) {
    // Preferred peers come first; any other ordinary peer qualifies only while there is no
    // preferred one. RequestBlocks uses the same rule.
    const bool fetch_candidate =
        state.m_preferred_download || (m_preferred_download_peers == 0 && !node.m_light_client &&
                                       node.m_connection_type != ConnectionType::ADDR_FETCH);
    if (state.m_sync_started || node.m_light_client || g_importing || g_reindexing ||
        !g_best_header) {
        return;
    }
    const int64_t adjusted = AdjustedNetworkTime();
    const bool recent = g_best_header->GetBlockTime() > adjusted - RECENT_HEADER_AGE;
    // While the headers are far behind, a single peer is asked, since several would send the same
    // long chain. Once the best header is less than a day old, each peer is asked, to learn what
    // it has.
    if (!((m_sync_started_peers == 0 && fetch_candidate) || recent)) return;
    state.m_sync_started = true;
    ++m_sync_started_peers;
    const int64_t spacing = m_chain_params.GetConsensus().nBlockSpacing;
    // Multiplied before dividing, so no fraction of a spacing is lost early. With a header 30 days
    // old and a spacing of 150 seconds: 1000 * 2,592,000 / 150 = 17,280,000 microseconds, about 17
    // seconds on top of the 15 minutes.
    state.m_headers_sync_timeout =
        MockableTimeMicros() + HEADERS_DOWNLOAD_TIMEOUT_BASE +
        HEADERS_DOWNLOAD_TIMEOUT_PER_HEADER * (adjusted - g_best_header->GetBlockTime()) / spacing;
    // Starts one block before the best header, so a peer with the same chain still returns that
    // header. An empty answer would teach nothing: ProcessHeaders returns on it without noting the
    // peer's best block.
    const CBlockIndex* start = g_best_header->pprev ? g_best_header->pprev : g_best_header;
    LogPrint(LogCategory::NET, "initial getheaders (%d) to peer=%d (startheight:%d)\n",
             start->nHeight, node.m_id, node.m_starting_height.load());
    SendGetHeaders(node, start, uint256());
}

// Empties the peer's queue of new blocks in the richest form it wants: a compact block for a
// single one, then headers, and an inventory of just the newest block where neither fits. The
// announcement lock is held throughout, so no hash is added between the choice and the final
// clear.
void PeerManager::SendBlockAnnouncements(CNode& node, NodeState& state) {
    LOCK(node.m_announce_mutex);
    std::vector<uint256>& queued = node.m_headers_to_announce;
    const CChain& chain = m_chainstates.ActiveChain();
    // Inventory from the start if the peer wants no headers and either wants no compact blocks or
    // has several blocks waiting, or if more are queued than a header announcement may hold.
    bool revert_to_inv =
        (!state.m_prefers_headers && (!state.m_prefers_compact_announce || queued.size() > 1)) ||
        queued.size() > static_cast<size_t>(MAX_BLOCKS_TO_ANNOUNCE);
    // Must precede the PeerKnowsHeader calls below, which read the mark it updates.
    RefreshBestKnownBlock(state);
    std::vector<const CBlockIndex*> to_send;
    if (!revert_to_inv) {
        bool found_start = false;
        const CBlockIndex* prev = nullptr;
        for (const uint256& hash : queued) {
            const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(hash);
            assert(entry != nullptr);
            // A reorganisation since the hashes were queued shows as a block off the chain or as a
            // break between neighbours; headers sent then would not form one chain.
            if (!chain.Contains(entry) || (prev && entry->pprev != prev)) {
                revert_to_inv = true;
                break;
            }
            prev = entry;
            // After the first block the peer lacks, each later one descends from it and so is
            // missing there too; no further test is needed.
            if (found_start) {
                to_send.push_back(entry);
            } else if (PeerKnowsHeader(state, entry)) {
                continue;
            } else if (!entry->pprev || PeerKnowsHeader(state, entry->pprev)) {
                // The first header must attach to one the peer has; otherwise it could not place
                // the whole message, and the branch below turns to an inventory.
                found_start = true;
                to_send.push_back(entry);
            } else {
                revert_to_inv = true;
                break;
            }
        }
    }
    // An empty list without a fallback means that the peer knows every queued block, and nothing
    // is sent.
    if (!revert_to_inv && !to_send.empty()) {
        if (to_send.size() == 1 && state.m_prefers_compact_announce) {
            const CBlockIndex* entry = to_send.front();
            const uint256 hash = entry->GetBlockHash();
            LogPrint(LogCategory::NET, "%s sending header-and-ids %s to peer=%d\n", "SendMessages",
                     hash.ToHex(), node.m_id);
            std::shared_ptr<const CBlockHeaderAndShortTxIDs> compact;
            {
                LOCK(g_recent_block_lock);
                // The recent block serves only if it is the one to announce; another may have
                // arrived since this hash was queued.
                if (g_recent_block_hash == hash && g_recent_block) {
                    if (g_recent_compact_block &&
                        (state.m_wants_compact_witness || !g_recent_compact_has_witness)) {
                        // Reused unless it carries a witness the peer did not ask for; in that
                        // case a form without it is built from the block in memory.
                        compact = g_recent_compact_block;
                    } else {
                        compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(*g_recent_block,
                                                                                    false);
                    }
                }
            }
            if (!compact) {
                CBlock block;
                // A block that does not read back (logged by the read) is
                // announced by inventory instead: a request for it then gets
                // the refusal of a damaged block, and the node runs on.
                if (ReadBlockFromDisk(block, entry, m_chain_params.GetConsensus())) {
                    compact = std::make_shared<const CBlockHeaderAndShortTxIDs>(
                        block, state.m_wants_compact_witness);
                }
            }
            if (compact) {
                SendCompactBlock(node, *compact, node.m_common_version, state);
                // Set only after a real send. In the fallback the mark stays, so the inventory
                // step below still sees the block as unknown to the peer.
                state.m_best_header_sent = entry;
            } else {
                revert_to_inv = true;
            }
        } else if (state.m_prefers_headers) {
            if (to_send.size() > 1) {
                LogPrint(LogCategory::NET, "%s: %u headers, range (%s, %s), to peer=%d\n",
                         "SendMessages", to_send.size(), to_send.front()->GetBlockHash().ToHex(),
                         to_send.back()->GetBlockHash().ToHex(), node.m_id);
            } else {
                LogPrint(LogCategory::NET, "%s: sending header %s to peer=%d\n", "SendMessages",
                         to_send.front()->GetBlockHash().ToHex(), node.m_id);
            }
            std::vector<BlockHeader> headers;
            for (const CBlockIndex* entry : to_send) headers.push_back(entry->ToBlockHeader());
            SendHeaders(node, headers);
            state.m_best_header_sent = to_send.back();
        } else {
            revert_to_inv = true;
        }
    }
    if (revert_to_inv && !queued.empty()) {
        // Only the newest hash is announced; a peer that lacks the blocks before it finds them by
        // asking for headers.
        const uint256& hash = queued.back();
        const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(hash);
        assert(entry != nullptr);
        if (!chain.Contains(entry)) {
            LogPrint(LogCategory::NET, "Announcing block %s not on main chain (tip=%s)\n",
                     hash.ToHex(), chain.Tip()->GetBlockHash().ToHex());
        }
        // The peer may have announced the block itself in the meantime.
        if (!PeerKnowsHeader(state, entry)) {
            // SendBlockInventory sends it. The announcement lock held here covers this list too.
            node.m_blocks_to_inv.push_back(hash);
            LogPrint(LogCategory::NET, "%s: sending inv peer=%d hash=%s\n", "SendMessages",
                     node.m_id, hash.ToHex());
        }
    }
    // Comes last, since `hash` above refers into this vector. It is emptied whichever way was
    // taken, so nothing is announced twice.
    queued.clear();
}

// Sends the hashes queued by HandleGetBlocks and SendBlockAnnouncements in their order, in
// messages of at most MAX_INV_SZ items: twice that number plus one makes three messages.
void PeerManager::SendBlockInventory(CNode& node) {
    std::vector<CInv> items;
    auto flush = [&] {
        CDataStream out(SERIALIZE_TYPE_NETWORK, node.m_common_version);
        out << items;
        Send(node, NetMsgType::INV, out);
        items.clear();
    };
    LOCK(node.m_announce_mutex);
    for (const uint256& hash : node.m_blocks_to_inv) {
        items.emplace_back(INV_BLOCK, hash);
        if (items.size() == MAX_INV_SZ) flush();
    }
    node.m_blocks_to_inv.clear();
    // The rest that did not fill a message; the test avoids sending an empty one when the last
    // flush took everything.
    if (!items.empty()) flush();
}

// Checks the peer for stalling, for a block overdue and for header synchronisation overdue, in
// this order. Returns true once it has marked the peer for disconnection, so that the caller need
// not ask it for anything more.
bool PeerManager::CheckDownloadTimeouts(CNode& node, NodeState& state, int64_t now_micros) {
    // 0 means not suspected. RequestBlocks sets the time on behalf of another peer that cannot go
    // on, and ClearBlockInFlight takes it back when a block leaves this peer's list.
    if (state.m_stalling_since != 0 &&
        state.m_stalling_since < now_micros - BLOCK_STALLING_TIMEOUT_MICROS) {
        LogPrintf("Peer=%d is stalling block download, disconnecting\n", node.m_id);
        node.m_disconnect = true;
        return true;
    }
    const int64_t spacing = m_chain_params.GetConsensus().nBlockSpacing;
    if (state.m_blocks_in_flight_count > 0) {
        // This peer is taken out of the count if it is in it: with three peers downloading
        // validated blocks, itself included, two others remain.
        const int other_peers =
            m_peers_with_validated_downloads - (state.m_blocks_in_flight_validated > 0 ? 1 : 0);
        // Other downloads share the bandwidth, so each one lengthens the time allowed. The spacing
        // is in seconds and the result in microseconds; the constants carry the conversion.
        const int64_t timeout =
            spacing * (BLOCK_DOWNLOAD_TIMEOUT_BASE + BLOCK_DOWNLOAD_TIMEOUT_PER_PEER * other_peers);
        // m_downloading_since belongs to the block at the front of the list and moves on when that
        // block leaves it, so each block gets its own allowance.
        if (now_micros > state.m_downloading_since + timeout) {
            LogPrintf("Timeout downloading block %s from peer=%d, disconnecting\n",
                      state.m_blocks_in_flight.front().m_hash.ToHex(), node.m_id);
            node.m_disconnect = true;
            return true;
        }
    }
    // The largest value marks a timeout already lifted, so the test is not repeated for the rest
    // of the connection.
    if (state.m_sync_started &&
        state.m_headers_sync_timeout != std::numeric_limits<int64_t>::max() && g_best_header) {
        if (g_best_header->GetBlockTime() > AdjustedNetworkTime() - RECENT_HEADER_AGE) {
            state.m_headers_sync_timeout = std::numeric_limits<int64_t>::max();
        } else if (state.m_headers_sync_timeout < now_micros && m_sync_started_peers == 1 &&
                   m_preferred_download_peers - (state.m_preferred_download ? 1 : 0) > 0) {
            // Reached only if this is the sole peer synchronising headers and another preferred
            // peer could take over; a slow source is better than none.
            if (!node.HasPermission(PERM_NOBAN)) {
                LogPrintf("Timeout downloading headers from peer=%d, disconnecting\n", node.m_id);
                node.m_disconnect = true;
                return true;
            }
            LogPrintf("Timeout downloading headers from noban peer=%d, not disconnecting\n",
                      node.m_id);
            // A peer that may not be disconnected gives up its role instead. With the count back
            // at 0, MaybeStartHeaderSync can start with the next candidate.
            state.m_sync_started = false;
            --m_sync_started_peers;
            state.m_headers_sync_timeout = 0;
        }
    }
    return false;
}

// Fills the peer's free download slots. Requests are only appended to the list here and must be
// sent by the caller; they are already booked as in flight, so dropping the list would leave the
// peer to run into its timeout.
void PeerManager::RequestBlocks(CNode& node, NodeState& state, std::vector<CInv>& requests) {
    const bool fetch_candidate =
        state.m_preferred_download || (m_preferred_download_peers == 0 && !node.m_light_client &&
                                       node.m_connection_type != ConnectionType::ADDR_FETCH);
    // During the initial download only candidates that keep the full history are asked; afterwards
    // any peer that is not a light client will do. The last test also ensures that the count
    // passed below is positive.
    if (node.m_light_client ||
        !((fetch_candidate && !node.m_limited_peer) || !InInitialBlockDownload()) ||
        state.m_blocks_in_flight_count >= MAX_BLOCKS_IN_TRANSIT_PER_PEER) {
        return;
    }
    std::vector<const CBlockIndex*> chosen;
    NodeId staller = -1;
    ChooseBlocksToDownload(node.m_id,
                           MAX_BLOCKS_IN_TRANSIT_PER_PEER - state.m_blocks_in_flight_count, chosen,
                           staller);
    for (const CBlockIndex* entry : chosen) {
        requests.emplace_back(INV_BLOCK | BlockFetchFlags(node), entry->GetBlockHash());
        RecordBlockInFlight(&m_pool, node.m_id, entry->GetBlockHash(), entry, nullptr);
        LogPrint(LogCategory::NET, "Requesting block %s (%d) peer=%d\n",
                 entry->GetBlockHash().ToHex(), entry->nHeight, node.m_id);
    }
    // The peer is idle although it could deliver: the whole window waits for `staller`. That
    // peer's clock starts now, and its own CheckDownloadTimeouts acts on it.
    if (state.m_blocks_in_flight_count == 0 && staller != -1) {
        NodeState* stalling = NodeStateOf(staller);
        // A clock already running is left alone, or each pass of an idle peer would renew the
        // delay.
        if (stalling && stalling->m_stalling_since == 0) {
            stalling->m_stalling_since = MockableTimeMicros();
            LogPrint(LogCategory::NET, "Stall started peer=%d\n", staller);
        }
    }
}
