// Temporary stand-ins until the owning change lands; removed at merge.
#include <chain.h>
#include <chainparams.h>
#include <logging.h>
#include <validation.h>

#include <cassert>

bool TestBlockValidity(BlockCheckState& state, const CChainParams& chainparams, const CBlock& block,
                       CBlockIndex* prev, bool check_pow, bool check_merkle_root) {
    // Held to the end, so the tip cannot move between the assertion below and the checks that rely
    // on prev.
    LOCK(cs_main);
    // The string literal is always true; it only adds its text to a failed assertion's message.
    assert(prev && prev == ChainActive().Tip() &&
           "pindexPrev && pindexPrev == ::ChainActive().Tip()");
    const Consensus::Params& params = chainparams.GetConsensus();
    // The checks run in order: header against its predecessor, block on its own, then block
    // against its predecessor. The first failure returns with its reason in state.
    if (!ContextualCheckBlockHeader(block, state, chainparams, prev, NodeAdjustedTime())) {
        return LogErrorReturnFalse("%s: Consensus::ContextualCheckBlockHeader: %s",
                                   "TestBlockValidity", state.ToString());
    }
    // Only this step receives the two switches, so a block without proof of work can be tested
    // with check_pow false.
    if (!CheckBlock(block, state, params, check_pow, check_merkle_root)) {
        return LogErrorReturnFalse("%s: Consensus::CheckBlock: %s", "TestBlockValidity",
                                   state.ToString());
    }
    if (!ContextualCheckBlock(block, state, params, prev)) {
        return LogErrorReturnFalse("%s: Consensus::ContextualCheckBlock: %s", "TestBlockValidity",
                                   state.ToString());
    }
    return true;
}
