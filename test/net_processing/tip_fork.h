// Moves a regtest fixture's tip off its active chain: two blocks on the
// tip's parent, so that the old tip is no longer in the active chain.
#ifndef TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H
#define TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H

#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>

namespace testlib {

// `coinbase_tag` tells the fork's blocks from any other; the scheduler has
// run the signals of the reorganisation when this returns.
inline void ForkPastTheTip(RegtestFixture& node, uint32_t coinbase_tag) {
    BlockContents fork;
    fork.coinbase_tag = coinbase_tag;
    const CBlockIndex* parent = nullptr;
    {
        LOCK(cs_main);
        parent = node.Tip()->pprev;
    }
    const std::shared_ptr<const CBlock> first = node.MakeBlock(fork, parent);
    ASSERT_TRUE(g_chainman.ProcessNewBlock(RegtestFixture::Params(), first, true, nullptr));
    CBlockIndex* first_index = node.Lookup(first->GetHash());
    ASSERT_NE(first_index, nullptr);
    const std::shared_ptr<const CBlock> second = node.MakeBlock(fork, first_index);
    ASSERT_TRUE(g_chainman.ProcessNewBlock(RegtestFixture::Params(), second, true, nullptr));
    node.SyncSignals();
}

}  // namespace testlib

#endif  // TARNVALE_TEST_NET_PROCESSING_TIP_FORK_H
