// Temporary stand-ins until the owning change lands; removed at merge.
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <validation.h>

// Answers through state alone: the coins view and the index entry are left untouched.
bool Chainstate::ConnectBlock(const CBlock&, BlockCheckState& state, CBlockIndex*, CCoinsViewCache&,
                              const CChainParams&, bool) {
    return state.Error("block connection not available");
}

bool Chainstate::DisconnectTip(BlockCheckState& state, const CChainParams&, DisconnectedTxPool*) {
    return state.Error("tip disconnection not available");
}

// Gives a verdict on the block through Invalid, where the neighbouring methods report Error. The
// index and new-block outputs are not written, so a caller must initialise them, as
// ProcessNewBlock does with its flag.
bool Chainstate::AcceptBlock(const std::shared_ptr<const CBlock>&, BlockCheckState& state,
                             const CChainParams&, CBlockIndex**, bool, const FlatFilePos*, bool*) {
    return state.Invalid(BlockCheckResult::BLOCK_INVALID, "block acceptance not available");
}

bool Chainstate::ActivateBestChain(BlockCheckState& state, const CChainParams&,
                                   std::shared_ptr<const CBlock>) {
    return state.Error("best-chain activation not available");
}

bool ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                       std::shared_ptr<const CBlock> block) {
    // Forwards to the active chainstate; moving the pointer hands over this call's share of the
    // block without another reference count.
    return GetActiveChainstate().ActivateBestChain(state, chainparams, std::move(block));
}
