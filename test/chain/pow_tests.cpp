// Proof of work and difficulty: retargeting from the main network's genesis
// bits, the look-back of the first and later retargets, the test network's
// minimum-difficulty rules, regtest's fixed target, the target checks and
// each network's genesis block.
#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <pow.h>

#include <memory>
#include <string>

using testlib::IndexTree;

namespace {

using testlib::NetworkParams;

constexpr uint32_t MAIN_LIMIT_BITS = 0x1e0fffff;

TEST(Retarget, FromGenesisBitsByTimespan) {
    const auto main = NetworkParams("main");
    const Consensus::Params& params = main->GetConsensus();
    const struct {
        int64_t timespan;
        uint32_t bits;
    } cases[] = {
        {302400, 0x1e0ffff0},
        {151200, 0x1e07fff8},
        // At most a factor of four harder, whatever the interval took.
        {75600, 0x1e03fffc},
        {1, 0x1e03fffc},
        {0, 0x1e03fffc},
        {-500000, 0x1e03fffc},
        // Slightly slower than the target already passes the limit.
        {302405, MAIN_LIMIT_BITS},
        {302400 * 4, MAIN_LIMIT_BITS},
        {302400 * 40, MAIN_LIMIT_BITS},
    };
    CBlockIndex last;
    last.nHeight = 2015;
    last.nTime = 1800000000;
    last.nBits = 0x1e0ffff0;
    for (const auto& c : cases) {
        EXPECT_EQ(RetargetedBits(&last, last.GetBlockTime() - c.timespan, params), c.bits)
            << c.timespan;
    }
    // A harder target scales without the headroom shift.
    last.nBits = 0x1c0ffff0;
    EXPECT_EQ(RetargetedBits(&last, last.GetBlockTime() - 151200, params), 0x1c07fff8U);
}

// Blocks spaced 150 s apart except one gap of `gap` seconds after `gap_at`.
CBlockIndex* ChainWithGap(IndexTree& tree, int count, int gap_at, uint32_t gap, uint32_t bits) {
    CBlockIndex* tip = nullptr;
    uint32_t time = 1700000000;
    for (int h = 0; h < count; ++h) {
        tip = tree.Add(tip, time, bits);
        time += (h == gap_at) ? gap : 150;
    }
    return tip;
}

TEST(Retarget, FirstIntervalLooksBackToGenesisLaterOnesAFullInterval) {
    const auto main = NetworkParams("main");
    const Consensus::Params& params = main->GetConsensus();
    BlockHeader next;

    // 2016 blocks (heights 0..2015); the gap after genesis counts only when
    // the look-back reaches genesis.
    IndexTree first;
    CBlockIndex* last = ChainWithGap(first, 2016, 0, 150 + 302400, 0x1e0ffff0);
    next.nTime = last->nTime + 150;
    EXPECT_EQ(NextWorkRequired(last, next, params),
              RetargetedBits(last, first.At(0).GetBlockTime(), params));
    EXPECT_EQ(NextWorkRequired(last, next, params), MAIN_LIMIT_BITS);

    // Heights 0..4031: the second retarget starts at height 2015, so a gap
    // right after it counts and one right before it does not.
    for (const auto& [gap_at, expected] : {std::pair<int, uint32_t>{2015, MAIN_LIMIT_BITS},
                                           std::pair<int, uint32_t>{2014, 0x1e0ffff0}}) {
        IndexTree tree;
        CBlockIndex* tip = ChainWithGap(tree, 4032, gap_at, 150 + 302400, 0x1e0ffff0);
        next.nTime = tip->nTime + 150;
        EXPECT_EQ(NextWorkRequired(tip, next, params),
                  RetargetedBits(tip, tip->GetAncestor(2015)->GetBlockTime(), params));
        EXPECT_EQ(NextWorkRequired(tip, next, params), expected) << gap_at;
    }
}

TEST(Retarget, MainNetworkKeepsBitsInsideAnInterval) {
    const auto main = NetworkParams("main");
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 100, 1700000000, 150, 0x1e0ffff0);
    BlockHeader next;
    // No minimum-difficulty exception on the main network, however late.
    next.nTime = tip->nTime + 100000;
    EXPECT_EQ(NextWorkRequired(tip, next, main->GetConsensus()), 0x1e0ffff0U);
}

TEST(Retarget, TestNetworkMinimumDifficulty) {
    const auto test = NetworkParams("test");
    const Consensus::Params& params = test->GetConsensus();
    constexpr uint32_t REAL = 0x1d3fffff;
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 50, 1700000000, 150, REAL);
    BlockHeader next;

    // Exactly two spacings after the parent: no exception; one second more: the limit.
    next.nTime = tip->nTime + 300;
    EXPECT_EQ(NextWorkRequired(tip, next, params), REAL);
    next.nTime = tip->nTime + 301;
    EXPECT_EQ(NextWorkRequired(tip, next, params), MAIN_LIMIT_BITS);

    // After a run of minimum-difficulty blocks, an on-time block goes back
    // to the bits of the last block before the run.
    CBlockIndex* run = tree.Extend(tip, 5, tip->nTime + 1000, 1000, MAIN_LIMIT_BITS);
    next.nTime = run->nTime + 150;
    EXPECT_EQ(NextWorkRequired(run, next, params), REAL);

    // A whole interval at the limit: the walk stops at the interval's first
    // block (height 2016), whose bits are the limit too.
    IndexTree easy;
    CBlockIndex* start = easy.Extend(nullptr, 2016, 1700000000, 150, REAL);
    CBlockIndex* limit_run = easy.Extend(start, 40, start->nTime + 1000, 1000, MAIN_LIMIT_BITS);
    next.nTime = limit_run->nTime + 150;
    EXPECT_EQ(NextWorkRequired(limit_run, next, params), MAIN_LIMIT_BITS);
    // The walk never passes genesis.
    IndexTree from_genesis;
    CBlockIndex* g_run = from_genesis.Extend(nullptr, 10, 1700000000, 1000, MAIN_LIMIT_BITS);
    next.nTime = g_run->nTime + 150;
    EXPECT_EQ(NextWorkRequired(g_run, next, params), MAIN_LIMIT_BITS);
}

TEST(Retarget, RegtestNeverChanges) {
    const auto regtest = NetworkParams("regtest");
    const Consensus::Params& params = regtest->GetConsensus();
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 4031, 1700000000, 1, 0x207fffff);
    BlockHeader next;
    for (int height : {10, 2014, 2015, 4030}) {
        for (uint32_t delay : {0U, 150U, 301U, 1000000U}) {
            CBlockIndex* last = tip->GetAncestor(height);
            next.nTime = last->nTime + delay;
            EXPECT_EQ(NextWorkRequired(last, next, params), 0x207fffffU) << height << " " << delay;
        }
    }
    EXPECT_EQ(regtest->GenesisBlock().nBits, 0x207fffffU);
}

TEST(ProofOfWork, TargetChecks) {
    const auto main = NetworkParams("main");
    const Consensus::Params& params = main->GetConsensus();
    const uint256 zero_hash;
    const struct {
        uint32_t bits;
        const char* why;
    } refused[] = {
        {0x1e8ffff0, "negative"},    {0x04923456, "negative"},    {0xff123456, "overflow"},
        {0x23000001, "overflow"},    {0x1e000000, "zero"},        {0x00000000, "zero"},
        {0x1f00ffff, "above limit"}, {0x207fffff, "above limit"},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(ProofOfWorkSatisfied(zero_hash, c.bits, params)) << c.why;
    }
    // A hash equal to the target meets it; one more does not.
    const arith_uint256 target = Uint256FromCompact(0x1d00ffff);
    EXPECT_TRUE(ProofOfWorkSatisfied(ArithToHash256(target), 0x1d00ffff, params));
    EXPECT_FALSE(ProofOfWorkSatisfied(ArithToHash256(target + 1), 0x1d00ffff, params));
    EXPECT_TRUE(ProofOfWorkSatisfied(zero_hash, MAIN_LIMIT_BITS, params));
    // Regtest's limit admits its own easy target.
    const auto regtest = NetworkParams("regtest");
    EXPECT_TRUE(ProofOfWorkSatisfied(zero_hash, 0x207fffff, regtest->GetConsensus()));
}

TEST(ProofOfWork, EveryGenesisMeetsItsBits) {
    for (const char* network : {"main", "test", "signet", "regtest"}) {
        const auto params = NetworkParams(network);
        const CBlock& genesis = params->GenesisBlock();
        EXPECT_TRUE(
            ProofOfWorkSatisfied(genesis.ComputePowHash(), genesis.nBits, params->GetConsensus()))
            << network;
        // The identity hash is not the proof-of-work hash.
        EXPECT_NE(genesis.GetHash(), genesis.ComputePowHash()) << network;
    }
}

}  // namespace
