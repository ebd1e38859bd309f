// Reorganisation support: the queue of disconnected transactions, and
// relinking transactions that come back with the children that stayed.
#include <core_memusage.h>
#include <gtest/gtest.h>
#include <validation/pool_test_util.h>

using namespace pooltest;

namespace {

// Covers the two halves of a reorganisation: DisconnectedTxPool, which keeps transactions in order
// of arrival with a memory estimate, and UpdateDescendantsOfReadded, which repairs the pool's
// links. The relinking tests add the child first and its parent later, as happens when a block is
// undone, so the parent starts without knowing that child. One call with the re-added txids then
// has to create the links and correct the totals on both sides. The lock is held from before the
// parent returns until the last check.
class MemPoolReorg : public PoolTest {};

TEST(DisconnectedTxPool, QueueAndUsage) {
    DisconnectedTxPool queue;
    const CTransactionRef a = Confirmed(1);
    const CTransactionRef b = Confirmed(2, 3);
    // A queued transaction costs 80 for the queue, plus its heap usage and a fixed 208 for the
    // entry.
    const uint64_t u = TxHeapUsage(*a) + 208;
    queue.Enqueue(a);
    EXPECT_EQ(queue.EstimateMemoryUsage(), 80 + u);
    // A txid queued already changes nothing.
    queue.Enqueue(a);
    // A separate object with the same content has the same txid, so duplicates are recognised by
    // id and not by pointer.
    queue.Enqueue(MakeTransactionRef(CMutableTransaction(*a)));
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.EstimateMemoryUsage(), 80 + u);
    queue.Enqueue(b);
    EXPECT_EQ(queue.NewestFirst(), (std::vector<CTransactionRef>{b, a}));
    queue.RemoveOldest();
    EXPECT_EQ(queue.NewestFirst(), (std::vector<CTransactionRef>{b}));
    EXPECT_EQ(queue.EstimateMemoryUsage(), 80 + TxHeapUsage(*b) + 208);
    // `a` has already left, so the list may name transactions that are not queued. Dropping `b`
    // also leaves the queue empty, which its destructor demands.
    queue.DropMined({a, b});
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.EstimateMemoryUsage(), 0u);
}

TEST(DisconnectedTxPoolDeath, MustBeEmptyWhenDestroyed) {
    // In this style the test program is run again for the dying statement, which avoids trouble
    // from forking a process that has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The queue lives inside the statement so that its destructor runs there. The expected text is
    // a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            DisconnectedTxPool queue;
            queue.Enqueue(Confirmed(1));
        },
        "queuedTx.empty\\(\\)");
}

TEST_F(MemPoolReorg, ReaddedParentIsLinkedWithItsWaitingChildOnce) {
    CTxMemPool pool;
    // P has three outputs; C spends two of them and stayed in the pool while
    // P was in a disconnected block; G spends C.
    const CTransactionRef parent = Confirmed(1, 3);
    // Two inputs lead to the same parent. Relinking must still count this child once, not once for
    // each output spent.
    const CTransactionRef child = Spending({Out(parent, 0), Out(parent, 2)});
    const CTransactionRef grandchild = Spending({Out(child)});
    Add(pool, child, 2000, 0, 1, 3);
    Add(pool, grandchild, 1000, 0, 1, 2);
    LOCK(pool.m_pool_lock);
    // Copies, because the relinking changes the ancestor totals in the live entries.
    const MemPoolEntry c_before = EntryOf(pool, child);
    const MemPoolEntry g_before = EntryOf(pool, grandchild);
    // Back in the pool, P knows nothing of its children yet.
    Add(pool, parent, 5000, 0, 1, 7);
    EXPECT_TRUE(EntryOf(pool, parent).GetMemPoolChildrenConst().empty());
    const uint64_t usage = pool.GetInnerUsage();

    pool.UpdateDescendantsOfReadded({parent->GetHash()});
    const MemPoolEntry& p = EntryOf(pool, parent);
    const MemPoolEntry& c = EntryOf(pool, child);
    const MemPoolEntry& g = EntryOf(pool, grandchild);
    EXPECT_EQ(p.GetMemPoolChildrenConst().size(), 1u);
    EXPECT_EQ(c.GetMemPoolParentsConst().size(), 1u);
    // Usage was read after the parent came back, so the difference is the link alone: 64 at each
    // end, with nothing extra for the second output.
    EXPECT_EQ(pool.GetInnerUsage(), usage + 2 * 64);
    EXPECT_EQ(p.GetCountWithDescendants(), 3u);
    EXPECT_EQ(p.GetSizeWithDescendants(),
              static_cast<uint64_t>(p.GetTxSize()) + c_before.GetSizeWithDescendants());
    // 5000 + 2000 + 1000: the grandchild is reached through the child.
    EXPECT_EQ(p.GetModFeesWithDescendants(), 8000);
    EXPECT_EQ(c.GetCountWithAncestors(), c_before.GetCountWithAncestors() + 1);
    EXPECT_EQ(c.GetModFeesWithAncestors(), c_before.GetModFeesWithAncestors() + 5000);
    // The child's own 3 and the parent's 7. The grandchild below has 2 + 3 + 7 = 12.
    EXPECT_EQ(c.GetSigOpCostWithAncestors(), 10);
    EXPECT_EQ(g.GetCountWithAncestors(), g_before.GetCountWithAncestors() + 1);
    EXPECT_EQ(g.GetSizeWithAncestors(), g_before.GetSizeWithAncestors() + p.GetTxSize());
    EXPECT_EQ(g.GetSigOpCostWithAncestors(), 12);
    // The child's own descendant package is unchanged.
    EXPECT_EQ(c.GetCountWithDescendants(), c_before.GetCountWithDescendants());
}

TEST_F(MemPoolReorg, ReaddedChainCountsEachRelativeOnce) {
    CTxMemPool pool;
    // A and B come back (B spends A); C spends B and stayed.
    const CTransactionRef a = Confirmed(1);
    const CTransactionRef b = Spending({Out(a)});
    const CTransactionRef c = Spending({Out(b)});
    Add(pool, c, 1000);
    LOCK(pool.m_pool_lock);
    Add(pool, a, 3000);
    Add(pool, b, 2000);
    // B was added after A, so it is linked to A already.
    EXPECT_EQ(EntryOf(pool, a).GetCountWithDescendants(), 2u);
    // `c` reaches `a` only through `b`, and both are being relinked in this call. Counting it
    // again by way of `b` would give `a` four descendants instead of three.
    pool.UpdateDescendantsOfReadded({a->GetHash(), b->GetHash()});
    const MemPoolEntry& ea = EntryOf(pool, a);
    const MemPoolEntry& eb = EntryOf(pool, b);
    const MemPoolEntry& ec = EntryOf(pool, c);
    EXPECT_EQ(ea.GetCountWithDescendants(), 3u);
    EXPECT_EQ(ea.GetModFeesWithDescendants(), 6000);
    EXPECT_EQ(eb.GetCountWithDescendants(), 2u);
    EXPECT_EQ(ec.GetCountWithAncestors(), 3u);
    EXPECT_EQ(ec.GetModFeesWithAncestors(), 6000);
    // Links join direct relatives only: `a` has `b` as its child, and `c` shows up just in the
    // totals.
    EXPECT_EQ(ea.GetMemPoolChildrenConst().size(), 1u);
    EXPECT_EQ(ec.GetMemPoolParentsConst().size(), 1u);
}

TEST_F(MemPoolReorg, ReaddedExtensionBlockParent) {
    CTxMemPool pool;
    const Output created = MwebOutput(30);
    const CTransactionRef parent =
        TxBuilder().Mweb(MwebPart({}, {created}, {FeeOnlyKernel(31)})).Build();
    const CTransactionRef child = TxBuilder()
                                      .Mweb(MwebPart({MwebInput(created.GetOutputID())},
                                                     {MwebOutput(32)}, {FeeOnlyKernel(33)}))
                                      .Build();
    Add(pool, child, 1000);
    LOCK(pool.m_pool_lock);
    Add(pool, parent, 4000);
    // The second id is not in the pool and is skipped.
    pool.UpdateDescendantsOfReadded({parent->GetHash(), Hash256Of(7)});
    const MemPoolEntry& p = EntryOf(pool, parent);
    const MemPoolEntry& c = EntryOf(pool, child);
    EXPECT_EQ(p.GetCountWithDescendants(), 2u);
    // The link was found through the extension-block output id alone, and it must carry the weight
    // of that layer in both directions.
    EXPECT_EQ(p.GetMWEBWeightWithDescendants(), p.GetMwebWeight() + c.GetMwebWeight());
    EXPECT_EQ(c.GetMWEBWeightWithAncestors(), p.GetMwebWeight() + c.GetMwebWeight());
    EXPECT_EQ(c.GetModFeesWithAncestors(), 5000);
}

}  // namespace
