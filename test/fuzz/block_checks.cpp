// The context-free and contextual block checks of arbitrary blocks on
// regtest, over a fixed parent. The first byte picks the variant: bit 0
// makes the extension block active (else it is not yet), bit 1 checks the
// proof of work, bit 2 the Merkle root. The rest is a block in its wire
// format. No check may crash or throw; each must fail exactly when it
// records a failure, with a reason and a result code the checks use; and a
// block that passed with both flags must pass again at once.
#include <chain.h>
#include <consensus/validation.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <primitives/block.h>
#include <streams.h>
#include <validation.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <memory>
#include <span>

namespace {

struct Fixture {
    Fixture() {
        const auto regtest = testlib::NetworkParams("regtest");
        inactive = regtest->GetConsensus();
        active = inactive;
        active.deployments[Consensus::DEPLOYMENT_MWEB].nStartTime =
            Consensus::DeploymentParams::ALWAYS_ACTIVE;
        CBlockIndex* walk = nullptr;
        for (int h = 0; h < 20; ++h) walk = tree.Add(walk, 1700000000 + 150 * h);
        parent = walk;
    }

    Consensus::Params inactive;
    Consensus::Params active;
    testlib::IndexTree tree;
    const CBlockIndex* parent;
};

void CheckOutcome(bool valid, const BlockCheckState& state) {
    assert(valid == state.IsValid());
    if (valid) return;
    assert(!state.GetRejectReason().empty());
    const BlockCheckResult result = state.GetResult();
    assert(result == BlockCheckResult::BLOCK_INVALID ||
           result == BlockCheckResult::BLOCK_BAD_HEADER ||
           result == BlockCheckResult::BLOCK_DATA_MISMATCH);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture fixture;
    if (size == 0) return 0;
    const uint8_t mode = data[0];
    const Consensus::Params& params = (mode & 1) ? fixture.active : fixture.inactive;
    const bool check_pow = (mode & 2) != 0;
    const bool check_merkle_root = (mode & 4) != 0;

    CDataStream s(std::span<const uint8_t>(data + 1, size - 1), SERIALIZE_TYPE_NETWORK, 70017);
    CBlock block;
    try {
        s >> block;
    } catch (const std::ios_base::failure&) {
        return 0;
    }

    BlockCheckState state;
    const bool valid = CheckBlock(block, state, params, check_pow, check_merkle_root);
    CheckOutcome(valid, state);
    assert(block.fChecksPassed == (valid && check_pow && check_merkle_root));
    if (block.fChecksPassed) {
        BlockCheckState again;
        assert(CheckBlock(block, again, params));
    }

    LOCK(cs_main);
    BlockCheckState contextual;
    CheckOutcome(ContextualCheckBlock(block, contextual, params, fixture.parent), contextual);
    (void)BlockWeight(block);
    FillWitnessNonce(block, fixture.parent, params);
    return 0;
}
