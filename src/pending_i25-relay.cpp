// Temporary stand-ins until the owning change lands; removed at merge.
#include <chainparams.h>
#include <logging.h>
#include <net_processing.h>
#include <timedata.h>
#include <util/time.h>
#include <validation.h>

// Keeps the record of which peer is downloading which block and which chain a peer is known to
// have. A download is entered twice, in the peer's m_blocks_in_flight list and in
// mapBlocksInFlight, whose value holds the peer id and an iterator into that list, so the two must
// change together. RecordBlockInFlight clears an older entry through ClearBlockInFlight before
// adding its own, and ProcessHeaders passes the last accepted header on to NoteBlockAnnouncement.
uint32_t PeerManager::BlockFetchFlags(const CNode& node) {
    const NodeState* state = NodeStateOf(node.m_id);
    uint32_t flags = 0;
    if ((node.m_our_services & SERVICE_WITNESS) && state && state->m_has_witness) {
        flags |= INV_WITNESS_FLAG;
        if ((node.m_our_services & SERVICE_MWEB) && state->m_has_mweb) flags |= INV_MWEB_FLAG;
    }
    return flags;
}

void PeerManager::NoteBlockAnnouncement(NodeId id, const uint256& hash) {
    NodeState* state = NodeStateOf(id);
    if (!state) return;
    const CBlockIndex* entry = m_chainstates.m_blockman.LookupBlockIndex(hash);
    if (entry && entry->nChainWork > 0) {
        // On equal work the later announcement replaces the earlier one.
        if (!state->m_best_known_block ||
            entry->nChainWork >= state->m_best_known_block->nChainWork) {
            state->m_best_known_block = entry;
        }
    } else {
        // The hash is kept because there is no index entry with work to point to yet.
        state->m_last_unknown_block_hash = hash;
    }
}

bool PeerManager::CanFetchDirectly(const Consensus::Params& params) {
    const CBlockIndex* tip = m_chainstates.ActiveChain().Tip();
    // With a spacing of 150 seconds, the tip must be less than 3000 seconds old.
    return tip && tip->GetBlockTime() > AdjustedNetworkTime() - params.nBlockSpacing * 20;
}

PeerManager::BlocksInFlightMap::iterator PeerManager::FindBlockInFlight(const uint256& hash) {
    return mapBlocksInFlight.find(hash);
}

bool PeerManager::RecordBlockInFlight(CTxMemPool* pool, NodeId id, const uint256& hash,
                                      const CBlockIndex* index,
                                      std::list<BlockInFlight>::iterator** out) {
    NodeState* state = NodeStateOf(id);
    assert(state);
    auto found = mapBlocksInFlight.find(hash);
    // A repeat from the same peer changes no counter; the caller gets the existing entry and
    // false.
    if (found != mapBlocksInFlight.end() && found->second.first == id) {
        if (out) *out = &found->second.second;
        return false;
    }
    // A request from another peer takes the block over. Without this, emplace below would keep the
    // old peer's mapping.
    ClearBlockInFlight(hash);
    BlockInFlight entry;
    entry.m_hash = hash;
    entry.m_index = index;
    entry.m_validated_headers = index != nullptr;
    if (pool) entry.partialBlock = std::make_unique<PartiallyDownloadedBlock>(pool, nullptr);
    auto it = state->m_blocks_in_flight.insert(state->m_blocks_in_flight.end(), std::move(entry));
    ++state->m_blocks_in_flight_count;
    if (index) {
        // The peer is counted once, on the step from 0 to 1; ClearBlockInFlight undoes it on the
        // step back to 0.
        if (state->m_blocks_in_flight_validated++ == 0) ++m_peers_with_validated_downloads;
    }
    if (state->m_blocks_in_flight_count == 1) state->m_downloading_since = MockableTimeMicros();
    auto inserted = mapBlocksInFlight.emplace(hash, std::make_pair(id, it));
    if (out) *out = &inserted.first->second.second;
    return true;
}

bool PeerManager::ClearBlockInFlight(const uint256& hash) {
    auto found = mapBlocksInFlight.find(hash);
    if (found == mapBlocksInFlight.end()) return false;
    NodeState* state = NodeStateOf(found->second.first);
    assert(state);
    if (found->second.second->m_validated_headers) {
        if (--state->m_blocks_in_flight_validated == 0) --m_peers_with_validated_downloads;
    }
    --state->m_blocks_in_flight_count;
    // The list node goes before the map entry, because the iterator to it is stored in that entry.
    state->m_blocks_in_flight.erase(found->second.second);
    state->m_stalling_since = 0;
    mapBlocksInFlight.erase(found);
    return true;
}

void PeerManager::ProcessHeaders(CNode& node, const std::vector<BlockHeader>& headers,
                                 bool via_compact_block) {
    BlockCheckState state;
    const CBlockIndex* last = nullptr;
    if (!m_chainstates.AcceptHeaders(headers, state, m_chain_params, &last)) {
        if (state.IsInvalid()) {
            PenalizeForInvalidBlock(node.m_id, state, via_compact_block, "invalid header received");
        }
        return;
    }
    LOCK(cs_main);
    if (last) NoteBlockAnnouncement(node.m_id, last->GetBlockHash());
}
