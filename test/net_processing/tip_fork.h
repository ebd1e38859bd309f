// Moves a regtest fixture's tip off its active chain for a scope: two blocks
// on the tip's parent, so that the old tip is no longer in the active chain.
// A suite's shared chain is back as the test found it afterwards, whatever
// order its tests run in.
#ifndef TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H
#define TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H

#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <validation.h>

namespace testlib {

// `coinbase_tag` tells the fork's blocks from any other. The scheduler has
// run the signals of the reorganisation when the constructor returns, and
// of the one back when the destructor does: the fork's first block is
// invalidated, so the old tip is active again.
class TipFork {
public:
    TipFork(RegtestFixture& node, uint32_t coinbase_tag) : m_node(node) {
        BlockContents fork;
        fork.coinbase_tag = coinbase_tag;
        const CBlockIndex* parent = nullptr;
        {
            LOCK(cs_main);
            m_old_tip = node.Tip();
            parent = m_old_tip->pprev;
        }
        const std::shared_ptr<const CBlock> first = node.MakeBlock(fork, parent);
        EXPECT_TRUE(g_chainman.ProcessNewBlock(RegtestFixture::Params(), first, true, nullptr));
        m_first = node.Lookup(first->GetHash());
        if (!m_first) {
            ADD_FAILURE() << "the fork's first block is not in the block index";
            return;
        }
        const std::shared_ptr<const CBlock> second = node.MakeBlock(fork, m_first);
        EXPECT_TRUE(g_chainman.ProcessNewBlock(RegtestFixture::Params(), second, true, nullptr));
        node.SyncSignals();
    }
    ~TipFork() {
        if (m_first) {
            BlockCheckState state;
            EXPECT_TRUE(InvalidateBlock(state, RegtestFixture::Params(), m_first));
            EXPECT_TRUE(ActivateBestChain(state, RegtestFixture::Params()));
        }
        m_node.SyncSignals();
        EXPECT_EQ(m_node.Tip(), m_old_tip);
    }
    TipFork(const TipFork&) = delete;
    TipFork& operator=(const TipFork&) = delete;

private:
    RegtestFixture& m_node;
    CBlockIndex* m_old_tip{nullptr};
    CBlockIndex* m_first{nullptr};
};

}  // namespace testlib

#endif  // TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H
