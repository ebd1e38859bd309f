// Helpers of the chainstate and tip tests: headers that chain by hash, and
// a guard that leaves the process-wide chain state (the global manager, the
// best markers, the dirty set, the version-bits caches, the warnings and
// the download flags) empty before and after a test.
#ifndef TARNVALE_TEST_VALIDATION_CHAIN_TEST_UTIL_H
#define TARNVALE_TEST_VALIDATION_CHAIN_TEST_UTIL_H

#include <node_warnings.h>
#include <primitives/block.h>
#include <shutdown_request.h>
#include <util/time.h>
#include <validation.h>
#include <versionbits.h>

#include <cstdint>
#include <vector>

namespace chaintest {

constexpr uint32_t TIME = 1700000000;
// The easiest regtest target: every header's work is 2.
constexpr uint32_t EASY_BITS = 0x207fffff;

inline BlockHeader HeaderOn(const uint256& prev, uint32_t time, uint32_t nonce = 0,
                            uint32_t bits = EASY_BITS) {
    BlockHeader header;
    header.nVersion = 0x20000000;
    header.hashPrevBlock = prev;
    header.nTime = time;
    header.nBits = bits;
    header.nNonce = nonce;
    return header;
}

// `count` headers on `parent` (null: from a genesis header), added to
// `blockman`, 150 seconds apart; `nonce` tells branches apart.
inline std::vector<CBlockIndex*> AddHeaders(BlockManager& blockman, CBlockIndex* parent, int count,
                                            uint32_t nonce = 0) {
    LOCK(cs_main);
    std::vector<CBlockIndex*> added;
    uint256 prev = parent ? parent->GetBlockHash() : uint256();
    uint32_t time = parent ? parent->nTime + 150 : TIME;
    for (int i = 0; i < count; ++i) {
        CBlockIndex* entry = blockman.AddHeaderToIndex(HeaderOn(prev, time, nonce));
        added.push_back(entry);
        prev = entry->GetBlockHash();
        time += 150;
    }
    return added;
}

// Records data for every entry of `entries`, in order, as stored at file 0.
inline void RecordData(Chainstate& chainstate, const std::vector<CBlockIndex*>& entries,
                       const Consensus::Params& params) {
    LOCK(cs_main);
    // Only the transaction count matters here: one.
    CBlock one;
    one.vtx.push_back(MakeTransactionRef(CMutableTransaction()));
    for (CBlockIndex* entry : entries) {
        chainstate.RecordBlockData(one, entry, FlatFilePos(0, 8), params);
    }
}

// Empties the process-wide chain state on construction and destruction.
class GlobalChainGuard {
public:
    GlobalChainGuard() { Reset(); }
    ~GlobalChainGuard() { Reset(); }
    GlobalChainGuard(const GlobalChainGuard&) = delete;
    GlobalChainGuard& operator=(const GlobalChainGuard&) = delete;

    static void Reset() {
        LOCK(cs_main);
        g_chainman.m_active_chainstate = nullptr;
        g_chainman.m_ibd_chainstate.reset();
        g_chainman.m_snapshot_based_chainstate.reset();
        g_chainman.m_snapshot_verified = false;
        g_chainman.m_blockman.m_failed_blocks.clear();
        g_chainman.m_blockman.m_blocks_unlinked.clear();
        g_chainman.m_blockman.m_block_index.clear();
        g_best_header = nullptr;
        g_best_invalid = nullptr;
        g_best_fork_tip = nullptr;
        g_best_fork_base = nullptr;
        g_dirty_block_index.clear();
        g_deploymentCaches.Clear();
        for (auto& cache : g_warning_caches) cache.clear();
        ResetUnknownRulesAlertForTests();
        g_importing = false;
        g_reindexing = false;
        g_max_tip_age = DEFAULT_MAX_TIP_AGE;
        nMinimumChainWork = 0;
        SetLargeWorkForkFlag(false);
        SetLargeWorkInvalidChainFlag(false);
        SetGeneralWarning({});
        SetMockTimeSeconds(0);
        CancelShutdownRequest();
    }
};

}  // namespace chaintest

#endif  // TARNVALE_TEST_VALIDATION_CHAIN_TEST_UTIL_H
