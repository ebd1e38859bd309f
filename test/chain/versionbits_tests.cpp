// Version-bits deployments: the extension block's schedule on the main
// network (by height) and on regtest (by median time past), signalling
// versions, statistics, since-heights, time-outs, the next block's version
// and the unknown-rules check.
#include <chain.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <versionbits.h>

#include <memory>
#include <string>
#include <vector>

using Consensus::DEPLOYMENT_MWEB;
using Consensus::DEPLOYMENT_TAPROOT;
using Consensus::DEPLOYMENT_TESTDUMMY;
using testlib::IndexTree;

namespace {

constexpr int32_t PLAIN = 0x20000000;
constexpr int32_t MWEB_SIGNAL = 0x20000010;

using testlib::NetworkParams;

// The state of the block at `height` (computed at its parent).
ThresholdState StateAt(const CBlockIndex* tip, int height, const Consensus::Params& params,
                       Consensus::DeploymentPos pos, DeploymentCacheSet& caches) {
    return DeploymentThresholdState(tip->GetAncestor(height - 1), params, pos, caches);
}

struct Expect {
    int height;
    ThresholdState state;
};

// The main network's extension-block deployment on the blocks around its
// heights: a chain cut two windows below the start height.
class MainMwebSchedule : public ::testing::Test {
protected:
    static constexpr int START = 2217600;
    static constexpr int TIMEOUT = 2427264;
    static constexpr int WINDOW = 8064;

    static void SetUpTestSuite() {
        s_params = NetworkParams("main").release();
        s_tree = new IndexTree;
        // The root ends a period, so every period boundary asked for is on the tree.
        CBlockIndex* root = s_tree->AddRoot(START - 2 * WINDOW - 1, 1700000000);
        s_tip = s_tree->Extend(root, TIMEOUT + 2 * WINDOW - root->nHeight, 1700000150);
    }
    static void TearDownTestSuite() {
        delete s_tree;
        delete s_params;
    }

    // The first `count` blocks of the period starting at START signal.
    static void SignalInFirstPeriod(int count) {
        for (size_t i = 0; i < s_tree->Size(); ++i) {
            CBlockIndex& entry = s_tree->At(i);
            const bool signal = entry.nHeight >= START && entry.nHeight < START + count;
            entry.nVersion = signal ? MWEB_SIGNAL : PLAIN;
        }
    }

    static const CChainParams* s_params;
    static IndexTree* s_tree;
    static CBlockIndex* s_tip;
};
const CChainParams* MainMwebSchedule::s_params = nullptr;
IndexTree* MainMwebSchedule::s_tree = nullptr;
CBlockIndex* MainMwebSchedule::s_tip = nullptr;

TEST_F(MainMwebSchedule, ThresholdOrTimeoutLocksIn) {
    LOCK(cs_main);
    using S = ThresholdState;
    const struct {
        int signalling;
        std::vector<Expect> expect;
    } cases[] = {
        {6048,
         {{START - 2 * WINDOW + 1, S::DEFINED},
          {START - 1, S::DEFINED},
          {START, S::STARTED},
          {START + WINDOW - 1, S::STARTED},
          {START + WINDOW, S::LOCKED_IN},
          {START + 2 * WINDOW - 1, S::LOCKED_IN},
          {START + 2 * WINDOW, S::ACTIVE},
          {TIMEOUT + WINDOW, S::ACTIVE}}},
        // One short: no lock-in until the timeout height, where it locks in
        // (height-scheduled deployments never fail).
        {6047,
         {{START - 1, S::DEFINED},
          {START, S::STARTED},
          {START + WINDOW, S::STARTED},
          {TIMEOUT - 1, S::STARTED},
          {TIMEOUT, S::LOCKED_IN},
          {TIMEOUT + WINDOW - 1, S::LOCKED_IN},
          {TIMEOUT + WINDOW, S::ACTIVE},
          {TIMEOUT + 2 * WINDOW, S::ACTIVE}}},
    };
    const Consensus::Params& params = s_params->GetConsensus();
    for (const auto& c : cases) {
        SignalInFirstPeriod(c.signalling);
        DeploymentCacheSet caches;
        for (const Expect& e : c.expect) {
            EXPECT_EQ(StateAt(s_tip, e.height, params, DEPLOYMENT_MWEB, caches), e.state)
                << c.signalling << " at " << e.height;
        }
        // A fresh cache and a warm one agree.
        DeploymentCacheSet fresh;
        EXPECT_EQ(DeploymentThresholdState(s_tip, params, DEPLOYMENT_MWEB, fresh),
                  DeploymentThresholdState(s_tip, params, DEPLOYMENT_MWEB, caches));
    }
    EXPECT_EQ(DeploymentThresholdState(nullptr, params, DEPLOYMENT_MWEB, g_deploymentCaches),
              ThresholdState::DEFINED);
}

TEST_F(MainMwebSchedule, SinceHeights) {
    const Consensus::Params& params = s_params->GetConsensus();
    SignalInFirstPeriod(6048);
    DeploymentCacheSet caches;
    const struct {
        int height;
        int since;
    } cases[] = {
        {START - 5, 0},
        {START, START},
        {START + WINDOW - 1, START},
        {START + WINDOW, START + WINDOW},
        {START + 2 * WINDOW, START + 2 * WINDOW},
        {TIMEOUT + 2 * WINDOW, START + 2 * WINDOW},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DeploymentStateSinceHeight(s_tip->GetAncestor(c.height - 1), params,
                                             DEPLOYMENT_MWEB, caches),
                  c.since)
            << c.height;
    }
}

// Regtest: time-scheduled by median time past, windows of 144, 108 needed.
class RegtestSchedule : public ::testing::Test {
protected:
    static constexpr uint32_t MWEB_START = 1601450001;
    std::unique_ptr<const CChainParams> params = NetworkParams("regtest");
    const Consensus::Params& consensus = params->GetConsensus();
};

TEST_F(RegtestSchedule, MwebByMedianTimePast) {
    using S = ThresholdState;
    const struct {
        // Time of block h is first_time + h.
        uint32_t first_time;
        int signalling_per_period;
        std::string vbparams;
        std::vector<Expect> expect;
    } cases[] = {
        {MWEB_START + 1000,
         144,
         "",
         {{1, S::DEFINED},
          {143, S::DEFINED},
          {144, S::STARTED},
          {287, S::STARTED},
          {288, S::LOCKED_IN},
          {431, S::LOCKED_IN},
          {432, S::ACTIVE},
          {700, S::ACTIVE}}},
        // The median time past of block 143 is block 138's time: one second
        // short of the start, so signalling counts one period later.
        {MWEB_START - 139,
         144,
         "",
         {{144, S::DEFINED}, {288, S::STARTED}, {432, S::LOCKED_IN}, {576, S::ACTIVE}}},
        {MWEB_START - 138, 144, "", {{144, S::STARTED}, {288, S::LOCKED_IN}, {432, S::ACTIVE}}},
        // 107 of 144: never enough, and no timeout.
        {MWEB_START + 1000, 107, "", {{144, S::STARTED}, {288, S::STARTED}, {700, S::STARTED}}},
        {MWEB_START + 1000, 108, "", {{288, S::LOCKED_IN}, {432, S::ACTIVE}}},
        // The form tests use to keep the extension block off.
        {MWEB_START + 1000,
         144,
         "mweb:-2:0",
         {{1, S::FAILED}, {144, S::FAILED}, {432, S::FAILED}, {700, S::FAILED}}},
    };
    for (const auto& c : cases) {
        const auto p = NetworkParams("regtest", c.vbparams);
        IndexTree tree;
        CBlockIndex* tip = nullptr;
        for (int h = 0; h <= 720; ++h) {
            const bool signal = (h % 144) < c.signalling_per_period;
            tip = tree.Add(tip, c.first_time + h, 0x207fffff, signal ? MWEB_SIGNAL : PLAIN);
        }
        DeploymentCacheSet caches;
        for (const Expect& e : c.expect) {
            EXPECT_EQ(StateAt(tip, e.height, p->GetConsensus(), DEPLOYMENT_MWEB, caches), e.state)
                << c.first_time << "/" << c.signalling_per_period << "/" << c.vbparams << " at "
                << e.height;
        }
    }
}

TEST_F(RegtestSchedule, GenesisAndTheMarkers) {
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 300, MWEB_START + 1000, 1);
    DeploymentCacheSet caches;
    // The genesis block's own state (null parent).
    EXPECT_EQ(DeploymentThresholdState(nullptr, consensus, DEPLOYMENT_TESTDUMMY, caches),
              ThresholdState::DEFINED);
    EXPECT_EQ(DeploymentThresholdState(nullptr, consensus, DEPLOYMENT_MWEB, caches),
              ThresholdState::DEFINED);
    EXPECT_EQ(DeploymentThresholdState(nullptr, consensus, DEPLOYMENT_TAPROOT, caches),
              ThresholdState::ACTIVE);
    EXPECT_EQ(StateAt(tip, 143, consensus, DEPLOYMENT_TESTDUMMY, caches), ThresholdState::DEFINED);
    EXPECT_EQ(StateAt(tip, 144, consensus, DEPLOYMENT_TESTDUMMY, caches), ThresholdState::STARTED);
    EXPECT_EQ(StateAt(tip, 299, consensus, DEPLOYMENT_TAPROOT, caches), ThresholdState::ACTIVE);
    // Always and never active deployments report no since-height.
    EXPECT_EQ(DeploymentStateSinceHeight(tip, consensus, DEPLOYMENT_TAPROOT, caches), 0);
    const auto never = NetworkParams("regtest", "mweb:-2:0");
    EXPECT_EQ(DeploymentStateSinceHeight(tip, never->GetConsensus(), DEPLOYMENT_MWEB, caches), 0);
    // The marker states touch no cache.
    EXPECT_TRUE(caches.caches[DEPLOYMENT_TAPROOT].empty());
    caches.Clear();
    for (const DeploymentStateCache& cache : caches.caches) EXPECT_TRUE(cache.empty());
}

TEST_F(RegtestSchedule, WhichVersionsSignal) {
    const struct {
        uint32_t version;
        bool signals;
    } cases[] = {
        {0x30000010, true},  {0x20000010, true},  {0x3fffffff, true},  {0x40000010, false},
        {0x10000010, false}, {0xe0000010, false}, {0x20000000, false}, {0x200000ef, false},
    };
    for (const auto& c : cases) {
        IndexTree tree;
        // The block after a period end is the only one its period has seen.
        CBlockIndex* tip = tree.Extend(nullptr, 144, MWEB_START + 1000, 1);
        tip = tree.Add(tip, MWEB_START + 2000, 0x207fffff, static_cast<int32_t>(c.version));
        const DeploymentStats stats = DeploymentStatistics(tip, consensus, DEPLOYMENT_MWEB);
        EXPECT_EQ(stats.elapsed, 1);
        EXPECT_EQ(stats.count, c.signals ? 1 : 0) << std::hex << c.version;
    }
}

TEST_F(RegtestSchedule, Statistics) {
    IndexTree tree;
    CBlockIndex* tip = nullptr;
    // Every third block of a period does not signal.
    for (int h = 0; h < 400; ++h) {
        tip = tree.Add(tip, MWEB_START + 1000 + h, 0x207fffff, (h % 3 == 2) ? PLAIN : MWEB_SIGNAL);
    }
    const struct {
        int height;
        int elapsed;
        int count;
        bool possible;
    } cases[] = {
        // The last block of a period starts the count afresh.
        {143, 0, 0, true},
        {287, 0, 0, true},
        {144, 1, 1, true},
        // Heights 144 .. 160: 17 blocks, 5 of them (146, 149, ..., 158) not signalling.
        {160, 17, 12, true},
        // In the first period the count runs from genesis.
        {0, 1, 1, true},
        {10, 11, 8, true},
        // 144 - 108 = 36 misses allowed.
        {286, 143, 96, false},
    };
    for (const auto& c : cases) {
        const DeploymentStats stats =
            DeploymentStatistics(tip->GetAncestor(c.height), consensus, DEPLOYMENT_MWEB);
        EXPECT_EQ(stats.period, 144);
        EXPECT_EQ(stats.threshold, 108);
        EXPECT_EQ(stats.elapsed, c.elapsed) << c.height;
        EXPECT_EQ(stats.count, c.count) << c.height;
        EXPECT_EQ(stats.possible, c.possible) << c.height;
    }
    const DeploymentStats none = DeploymentStatistics(nullptr, consensus, DEPLOYMENT_MWEB);
    EXPECT_EQ(none.period, 144);
    EXPECT_EQ(none.elapsed, 0);
    EXPECT_EQ(none.count, 0);
    EXPECT_FALSE(none.possible);
}

TEST_F(RegtestSchedule, TimeoutFailsUnlessThatPeriodLockedIn) {
    using S = ThresholdState;
    Consensus::Params timed = consensus;
    // Starts with the first period; times out with the median time past of
    // the end of the second period (blocks one second apart from 10000).
    timed.deployments[DEPLOYMENT_TESTDUMMY].nStartTime = 10000;
    timed.deployments[DEPLOYMENT_TESTDUMMY].nTimeout = 10000 + 287 - 5;
    const struct {
        int signal_second_period;
        std::vector<Expect> expect;
    } cases[] = {
        {0, {{144, S::STARTED}, {288, S::FAILED}, {600, S::FAILED}}},
        {108, {{144, S::STARTED}, {288, S::LOCKED_IN}, {432, S::ACTIVE}}},
    };
    for (const auto& c : cases) {
        IndexTree tree;
        CBlockIndex* tip = nullptr;
        for (int h = 0; h < 700; ++h) {
            const bool signal = h >= 144 && h < 144 + c.signal_second_period;
            tip = tree.Add(tip, 10000 + h, 0x207fffff, signal ? 0x30000000 : PLAIN);
        }
        DeploymentCacheSet caches;
        for (const Expect& e : c.expect) {
            EXPECT_EQ(StateAt(tip, e.height, timed, DEPLOYMENT_TESTDUMMY, caches), e.state)
                << c.signal_second_period << " at " << e.height;
        }
    }
}

TEST_F(RegtestSchedule, NextBlockVersion) {
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 600, MWEB_START + 1000, 1, 0x207fffff, MWEB_SIGNAL);
    DeploymentCacheSet caches;
    const struct {
        int height;
        uint32_t version;
    } cases[] = {
        {0, 0x20000000},
        {143, 0x20000000},
        // "testdummy" (bit 28) and "mweb" (bit 4) started.
        {144, 0x30000010},
        // "mweb" locked in, still signalled; then active, no longer.
        {288, 0x30000010},
        {432, 0x30000000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<uint32_t>(
                      ComputeNextBlockVersion(tip->GetAncestor(c.height - 1), consensus, caches)),
                  c.version)
            << c.height;
    }
    EXPECT_EQ(ComputeNextBlockVersion(nullptr, consensus, caches), 0x20000000);
    EXPECT_EQ(DeploymentBitMask(consensus, DEPLOYMENT_MWEB), 0x10U);
    EXPECT_EQ(DeploymentBitMask(consensus, DEPLOYMENT_TESTDUMMY), 0x10000000U);
    EXPECT_STREQ(g_deployment_infos[DEPLOYMENT_MWEB].name, "mweb");
    EXPECT_STREQ(g_deployment_infos[DEPLOYMENT_TAPROOT].name, "taproot");
    EXPECT_STREQ(ThresholdStateName(ThresholdState::LOCKED_IN), "locked_in");
}

TEST_F(RegtestSchedule, UnknownBitsLockedInByOtherBlocksWarn) {
    using S = ThresholdState;
    const struct {
        int32_t min_warning_height;
        // States of bits 4 (known: this node signals it) and 5 (unknown)
        // for the block at height `height`.
        int height;
        S bit4;
        S bit5;
    } cases[] = {
        {0, 144, S::STARTED, S::STARTED},
        {0, 288, S::STARTED, S::LOCKED_IN},
        {0, 432, S::STARTED, S::ACTIVE},
        // Inside a period: the state of the period's start.
        {0, 200, S::STARTED, S::STARTED},
        {0, 300, S::STARTED, S::LOCKED_IN},
        {0, 440, S::STARTED, S::ACTIVE},
        {0, 100, S::DEFINED, S::DEFINED},
        // Blocks below the warning height do not count.
        {1000, 288, S::STARTED, S::STARTED},
    };
    for (const auto& c : cases) {
        Consensus::Params params = consensus;
        params.nUnknownBitsWarningHeight = c.min_warning_height;
        IndexTree tree;
        // Other miners set bits 4 and 5 in every block.
        CBlockIndex* tip = tree.Extend(nullptr, 440, MWEB_START + 1000, 1, 0x207fffff, 0x20000030);
        DeploymentCacheSet caches;
        WarningBitCaches warning_caches;
        const auto states =
            UnknownBitStates(tip->GetAncestor(c.height - 1), params, warning_caches, caches);
        EXPECT_EQ(states[4], c.bit4) << c.height;
        EXPECT_EQ(states[5], c.bit5) << c.height;
        // No block sets bit 6.
        EXPECT_EQ(states[6], c.height >= 144 ? S::STARTED : S::DEFINED) << c.height;
    }
}

}  // namespace
