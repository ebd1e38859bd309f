// Temporary stand-ins until the owning change lands; removed at merge.
#include <chain.h>
#include <net_processing.h>
#include <validation.h>

// Decides whether a request for a block is permitted: one on the active chain passes at once;
// another must be script-valid, not failed, and under 30 days behind the best header in both time
// and proof.
bool PeerManager::BlockRequestPermitted(const CBlockIndex* entry, const Consensus::Params& params) {
    if (m_chainstates.GetActiveChainstate().m_chain.Contains(entry)) return true;
    if (!entry->IsValid(BLOCK_VALID_SCRIPTS_DONE) || (entry->nStatus & BLOCK_FAILED_MASK))
        return false;
    if (!g_best_header) return false;
    constexpr int64_t MONTH = 30 * 24 * 60 * 60;
    return g_best_header->GetBlockTime() - entry->GetBlockTime() < MONTH &&
           BlockProofEquivalentSeconds(*g_best_header, *entry, *g_best_header, params) < MONTH;
}
