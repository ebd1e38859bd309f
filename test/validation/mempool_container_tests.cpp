// The pool container: a new pool, clearing, the memory estimate, the wtxid
// list, the orders of the indexes, the kernel cache and graph walks.
#include <gtest/gtest.h>
#include <policy/policy.h>
#include <util/time.h>
#include <validation/pool_test_util.h>

#include <algorithm>
#include <map>
#include <stdexcept>

using namespace pooltest;

namespace {

// Exercises the pool as a data structure, with no chain state supplied. Each test fills a pool of
// its own through Add, sometimes setting a fee delta first, then removes entries or clears the
// pool and compares counters, indexes and caches with values worked out by hand. Reads of entries
// and indexes happen under m_pool_lock. That lock has to be re-entrant, because the wtxid list
// checker takes it again while its caller holds it.
class MemPoolContainer : public PoolTest {};

TEST_F(MemPoolContainer, NewPool) {
    CTxMemPool pool;
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.EstimateMemoryUsage(), 0u);
    EXPECT_EQ(pool.UpdateCounter(), 1u);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(pool.GetSequence(), 1u);
    EXPECT_FALSE(pool.WasLoaded());
    EXPECT_EQ(pool.CheckThreshold(), 0u);
    pool.SetCheckFrequency(1);
    // The frequency is scaled to the 32-bit range: 1 gives 4294967295, and 0.5 gives 2147483647.5,
    // cut down to 2147483647.
    EXPECT_EQ(pool.CheckThreshold(), 4294967295u);
    pool.SetCheckFrequency(0.5);
    EXPECT_EQ(pool.CheckThreshold(), 2147483647u);
    pool.SetLoaded(true);
    EXPECT_TRUE(pool.WasLoaded());
    // Returns the current number and then advances it, so the first caller gets 1 and the next
    // would get 2.
    EXPECT_EQ(pool.TakeSequence(), 1u);
    EXPECT_EQ(pool.GetSequence(), 2u);
    pool.BumpUpdateCounter(3);
    // Starting from 1, the bump of 3 gives 4; changing the check frequency, the loaded flag and
    // the sequence did not move this counter.
    EXPECT_EQ(pool.UpdateCounter(), 4u);
}

TEST_F(MemPoolContainer, ClearKeepsDeltasAndTheUnbroadcastSet) {
    CTxMemPool pool;
    const CTransactionRef tx = Confirmed(1);
    // The delta is recorded for a transaction the pool does not hold yet and is applied when it
    // enters.
    pool.PrioritiseTransaction(tx->GetHash(), 700);
    Add(pool, tx, 1000);
    pool.MarkUnbroadcast(tx->GetHash());
    pool.SetLoaded(true);
    LOCK(pool.m_pool_lock);
    // Raised above zero first, so that the zero read after Clear proves a reset.
    pool.RaiseRollingMinimum(FeeRate(5000));
    // Both numbers are taken right before Clear, which has to advance the update counter by
    // exactly one and leave the sequence alone.
    const uint64_t sequence = pool.GetSequence();
    const unsigned int counter = pool.UpdateCounter();
    pool.Clear();
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(pool.GetTotalTxSize(), 0u);
    EXPECT_EQ(pool.GetInnerUsage(), 0u);
    EXPECT_EQ(MemPoolTestAccess::NextTxCount(pool), 0u);
    EXPECT_TRUE(pool.WtxidList().empty());
    EXPECT_EQ(pool.RollingMinimumFeeRate(1000000), FeeRate(0));
    EXPECT_EQ(pool.UpdateCounter(), counter + 1);
    EXPECT_EQ(pool.GetSequence(), sequence);
    EXPECT_TRUE(pool.WasLoaded());
    EXPECT_EQ(pool.GetUnbroadcast(), std::set<uint256>{tx->GetHash()});
    // Accepted again, the transaction still gets its delta.
    Add(pool, tx, 1000);
    // The fee of 1000 plus the surviving delta of 700.
    EXPECT_EQ(EntryOf(pool, tx).GetModifiedFee(), 1700);
}

TEST_F(MemPoolContainer, MemoryEstimate) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1, 2);
    // Spending both outputs of one parent records two spent outputs but only one parent-child
    // link.
    const CTransactionRef child = Spending({Out(parent, 0), Out(parent, 1)});
    const CTransactionRef mweb = TxBuilder()
                                     .Spend(Hash256Of(9), 0)
                                     .Mweb(MwebPart({}, {MwebOutput(1), MwebOutput(2)}, {}))
                                     .Build();
    Add(pool, parent, 1000);
    Add(pool, child, 1000);
    Add(pool, mweb, 1000);
    // No such transaction is in the pool; the estimate still counts its delta.
    pool.PrioritiseTransaction(Hash256Of(77), 5);
    LOCK(pool.m_pool_lock);
    // The entries' own memory plus 64 for each end of the single link: one in the parent's set of
    // children, one in the child's set of parents.
    const uint64_t inner = EntryOf(pool, parent).DynamicMemoryUsage() +
                           EntryOf(pool, child).DynamicMemoryUsage() +
                           EntryOf(pool, mweb).DynamicMemoryUsage() + 2 * 64;
    EXPECT_EQ(pool.GetInnerUsage(), inner);
    const uint64_t capacity = pool.WtxidList().capacity();
    // The list is charged by capacity, not by size, at 40 bytes a slot, with overhead added and
    // rounded down to a multiple of 16. A capacity of 4 gives (160 + 31) / 16 * 16 = 176.
    const uint64_t list = (40 * capacity + 31) / 16 * 16;
    // 3 entries, 4 spent outputs, 2 extension-block outputs and 1 delta.
    EXPECT_EQ(pool.EstimateMemoryUsage(), 432 * 3 + 112 * 4 + 96 * (2 + 1) + list + inner);
    EXPECT_EQ(pool.GetTotalTxSize(), static_cast<uint64_t>(EntryOf(pool, parent).GetTxSize() +
                                                           EntryOf(pool, child).GetTxSize() +
                                                           EntryOf(pool, mweb).GetTxSize()));
}

// Every pair of the wtxid list names an entry of that wtxid whose slot is
// the pair's index.
void ExpectWtxidListConsistent(const CTxMemPool& pool) {
    // Callers may already hold this lock, as the removal loop in the WtxidList test does.
    LOCK(pool.m_pool_lock);
    const auto& list = pool.WtxidList();
    // Equal sizes matter for the loop's conclusion: an entry has one slot number, so it cannot
    // match two indexes, and the list therefore names each entry exactly once. On failure
    // ASSERT_EQ leaves only this helper, not the calling test.
    ASSERT_EQ(list.size(), pool.size());
    for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].second->m_wtxid_slot, i);
        EXPECT_EQ(list[i].first, list[i].second->GetTx().GetWitnessHash());
    }
}

TEST_F(MemPoolContainer, WtxidList) {
    CTxMemPool pool;
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < 40; ++i) txs.push_back(Confirmed(i));
    for (const CTransactionRef& tx : txs) Add(pool, tx, 1000);
    ExpectWtxidListConsistent(pool);
    // Remove from the front, the middle and the back.
    LOCK(pool.m_pool_lock);
    // The numbers index `txs`, not list slots, which may shift as entries leave. These 28 removals
    // leave 12 of 40 entries, so the capacity checked afterwards may be at most 24.
    for (size_t i : {0,  20, 39, 5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                     16, 17, 18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30}) {
        pool.RemoveWithDescendants(*txs[i], MemPoolRemovalReason::Evicted);
        ExpectWtxidListConsistent(pool);
    }
    // Fewer than half the capacity in use: shrunk.
    EXPECT_GE(pool.WtxidList().size() * 2, pool.WtxidList().capacity());
    // The 12 that are left: 1 to 4 and 31 to 38.
    for (size_t i : {1, 2, 3, 4, 31, 32, 33, 34, 35, 36, 37, 38}) {
        pool.RemoveWithDescendants(*txs[i], MemPoolRemovalReason::Evicted);
    }
    EXPECT_TRUE(pool.WtxidList().empty());
    // The only entry's removal empties the list.
    Add(pool, txs[0], 1000);
    // The single entry is both the first and the last of the list, an edge case for filling the
    // gap it leaves.
    pool.RemoveWithDescendants(*txs[0], MemPoolRemovalReason::Evicted);
    EXPECT_TRUE(pool.WtxidList().empty());
}

// Entries whose txids sort in the order of `seeds` bytes.
std::vector<CTransactionRef> TxsInTxidOrder(size_t n) {
    std::vector<CTransactionRef> txs;
    for (uint32_t i = 0; i < n; ++i) txs.push_back(Confirmed(100 + i));
    // The result is ordered by txid whatever order the seeds gave, so txs[0] has the lowest txid,
    // and callers can predict ties that are broken by txid.
    std::sort(txs.begin(), txs.end(), [](const CTransactionRef& a, const CTransactionRef& b) {
        return a->GetHash() < b->GetHash();
    });
    return txs;
}

TEST_F(MemPoolContainer, OrdersOfTheIndexes) {
    CTxMemPool pool;
    const std::vector<CTransactionRef> txs = TxsInTxidOrder(4);
    // Equal rates: the descendant order puts newer first, the ancestor order
    // smaller txids first; times are given against the txid order.
    Add(pool, txs[0], 1000, 300);
    // With times 300, 100 and 200 the tie-breaks differ visibly: newest first gives 0, 2, 1, while
    // txid order gives 0, 1, 2.
    Add(pool, txs[1], 1000, 100);
    Add(pool, txs[2], 1000, 200);
    // A higher rate: last by descendant score, first by ancestor score.
    Add(pool, txs[3], 5000, 50);
    LOCK(pool.m_pool_lock);
    std::vector<uint256> by_descendant;
    for (const MemPoolEntry& e : pool.Entries().get<by_descendant_feerate>()) {
        by_descendant.push_back(e.GetTx().GetHash());
    }
    EXPECT_EQ(by_descendant, (std::vector<uint256>{txs[0]->GetHash(), txs[2]->GetHash(),
                                                   txs[1]->GetHash(), txs[3]->GetHash()}));
    std::vector<uint256> by_ancestor;
    for (const MemPoolEntry& e : pool.Entries().get<by_ancestor_feerate>()) {
        by_ancestor.push_back(e.GetTx().GetHash());
    }
    EXPECT_EQ(by_ancestor, (std::vector<uint256>{txs[3]->GetHash(), txs[0]->GetHash(),
                                                 txs[1]->GetHash(), txs[2]->GetHash()}));
    std::vector<int64_t> times;
    // This index ignores fees: the entry with the highest rate comes first here only because its
    // time, 50, is the earliest.
    for (const MemPoolEntry& e : pool.Entries().get<by_entry_time>()) times.push_back(e.GetTime());
    EXPECT_EQ(times, (std::vector<int64_t>{50, 100, 200, 300}));
}

TEST_F(MemPoolContainer, PackagesRaiseTheDescendantScoreAndLowerTheAncestorScore) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1);
    const CTransactionRef child = Spending({Out(parent)});
    const CTransactionRef other = Confirmed(2);
    // Taking the transactions as about equal in size, the parent's package averages (100 + 20000)
    // / 2 = 10050. That lifts the parent above the 3000 of `other` for eviction, and lowers the
    // child from 20000 to 10050 for mining.
    Add(pool, parent, 100);
    Add(pool, child, 20000);
    Add(pool, other, 3000);
    LOCK(pool.m_pool_lock);
    // The parent's package pays well: the other transaction is evicted first.
    EXPECT_EQ(pool.Entries().get<by_descendant_feerate>().begin()->GetTx().GetHash(),
              other->GetHash());
    // The child's package pays poorly for mining next to its own rate, and
    // the parent's own rate is the lowest.
    const auto& by_ancestor = pool.Entries().get<by_ancestor_feerate>();
    // For mining, a parent gains nothing from its child, so its own rate of 100 puts it last.
    EXPECT_EQ(std::prev(by_ancestor.end())->GetTx().GetHash(), parent->GetHash());
    // Even when averaged with its parent, the child's 10050 still beats 3000.
    EXPECT_EQ(by_ancestor.begin()->GetTx().GetHash(), child->GetHash());
}

TEST_F(MemPoolContainer, ZeroOverZeroOrdersAsRateZero) {
    CTxMemPool pool;
    // Extension-only transactions without peg-outs have size 0; one whose
    // fee is taken to 0 by a delta reads as the rate 0.
    std::vector<CTransactionRef> zero;
    for (uint32_t i = 0; i < 6; ++i) {
        zero.push_back(TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(40 + i)})).Build());
        // Set before Add, so the entry is placed in the indexes with its modified fee of 2000 -
        // 2000 = 0 from the start.
        pool.PrioritiseTransaction(zero.back()->GetHash(), -2000);
        Add(pool, zero.back(), 2000, 10 * i);
    }
    for (uint32_t i = 0; i < 6; ++i) Add(pool, Confirmed(i), 1000 * (i + 1), 5 * i);
    LOCK(pool.m_pool_lock);
    const auto& order = pool.Entries().get<by_descendant_feerate>();
    ASSERT_EQ(order.size(), 12u);
    // Checks the stored order against the comparator itself; a comparison that mishandled 0 / 0
    // could leave the index out of order.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end(), CompareByDescendantScore()));
    size_t position = 0;
    for (const MemPoolEntry& e : order) {
        if (e.GetTxSize() == 0) {
            // The ordinary entries have positive rates, so the six of rate 0 take positions 0 to
            // 5, the first to be evicted.
            EXPECT_LT(position, 6u);
        }
        ++position;
    }
    const auto& mining = pool.Entries().get<by_ancestor_feerate>();
    EXPECT_TRUE(std::is_sorted(mining.begin(), mining.end(), CompareByAncestorScore()));
    size_t last = 0;
    for (const MemPoolEntry& e : mining) {
        if (e.GetTxSize() == 0) {
            // Mining order runs the other way, which puts the same six at positions 6 to 11.
            EXPECT_GE(last, 6u);
        }
        ++last;
    }
    const std::vector<CTxMemPool::txiter> sorted = pool.SortedEntries();
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const CTxMemPool::txiter& a, const CTxMemPool::txiter& b) {
                                   // The sorted list holds iterators, so they are dereferenced to
                                   // compare the entries.
                                   return CompareByDepthAndScore()(*a, *b);
                               }));
}

TEST_F(MemPoolContainer, SizeZeroEntriesOrderByTheSignOfTheirFee) {
    CTxMemPool pool;
    // Extension-only transactions of size 0 whose modified fees are
    // negative, zero or positive, added in turn with ordinary ones.
    const CAmount deltas[] = {-2500, -1500, -2000};
    std::map<uint256, int> sign;
    for (uint32_t i = 0; i < 24; ++i) {
        const CTransactionRef mweb =
            TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(100 + i)})).Build();
        // The fee of 2000 becomes -500, 500 or 0 as i % 3 is 0, 1 or 2.
        pool.PrioritiseTransaction(mweb->GetHash(), deltas[i % 3]);
        Add(pool, mweb, 2000, static_cast<int64_t>(i));
        // Has to stay in step with the order of `deltas`: -1 for the first, 1 for the second, 0
        // for the third.
        sign[mweb->GetHash()] = i % 3 == 0 ? -1 : i % 3 == 1 ? 1 : 0;
        // Multiplying by 7 modulo 11 scatters the fees instead of raising them steadily: 500,
        // 5400, 2600 and so on, all positive and at most 7500.
        Add(pool, Confirmed(i), 500 + 700 * ((i * 7) % 11), static_cast<int64_t>(i));
    }
    LOCK(pool.m_pool_lock);
    // Eviction order: the negative fees first, the positive ones last.
    const auto& eviction = pool.Entries().get<by_descendant_feerate>();
    ASSERT_TRUE(std::is_sorted(eviction.begin(), eviction.end(), CompareByDescendantScore()));
    std::vector<int> seen;
    for (const MemPoolEntry& e : eviction) {
        const auto it = sign.find(e.GetTx().GetHash());
        // Ordinary entries and those with a zero fee both read as 0, since only the two ends are
        // under test. The expected sequence is eight times -1, 32 times 0 and eight times 1.
        seen.push_back(it == sign.end() || it->second == 0 ? 0 : it->second);
    }
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << testing::PrintToString(seen);
    EXPECT_EQ(seen.front(), -1);
    EXPECT_EQ(seen.back(), 1);
    // Mining order: the positive fees first, the negative ones last.
    const auto& mining = pool.Entries().get<by_ancestor_feerate>();
    ASSERT_TRUE(std::is_sorted(mining.begin(), mining.end(), CompareByAncestorScore()));
    seen.clear();
    for (const MemPoolEntry& e : mining) {
        const auto it = sign.find(e.GetTx().GetHash());
        seen.push_back(it == sign.end() || it->second == 0 ? 0 : it->second);
    }
    // Reverse iterators turn the check round: the signs may only fall from front to back.
    EXPECT_TRUE(std::is_sorted(seen.rbegin(), seen.rend())) << testing::PrintToString(seen);
}

TEST_F(MemPoolContainer, KernelCache) {
    CTxMemPool pool;
    std::vector<CTransactionRef> txs;
    LOCK(pool.m_pool_lock);
    for (uint32_t i = 0; i < 1001; ++i) {
        txs.push_back(TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(i)})).Build());
        Add(pool, txs.back(), 1000);
        // Removal for a reorganisation is what puts the kernel ids into the cache; adding the
        // transaction alone is not what is tested here.
        pool.RemoveWithDescendants(*txs.back(), MemPoolRemovalReason::Reorganised);
        // Exactly 1000 kernels are stored at this point and the first is still there. One more
        // pushes it out, even though it has just been looked up, so a lookup does not renew an
        // id's place.
        if (i == 999) {
            EXPECT_TRUE(pool.HasRecentKernel(txs[0]->m_mwebTx->GetKernels()[0].GetKernelID()));
        }
    }
    const mw::Hash first = txs[0]->m_mwebTx->GetKernels()[0].GetKernelID();
    EXPECT_FALSE(pool.HasRecentKernel(first));
    const mw::Hash second = txs[1]->m_mwebTx->GetKernels()[0].GetKernelID();
    EXPECT_TRUE(pool.HasRecentKernel(second));
    // Compares shared pointers, so the cache has to return the very same transaction object.
    EXPECT_EQ(pool.RecentKernelTx(second), txs[1]);
    try {
        // Asking for an absent id throws instead of returning null, so callers need
        // HasRecentKernel first.
        pool.RecentKernelTx(first);
        ADD_FAILURE() << "no throw";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "No such element in the cache");
    }

    // A cached id stored again: its transaction is replaced, nothing leaves.
    const CTransactionRef again = TxBuilder()
                                      .Spend(Hash256Of(5), 0)
                                      .Pay(10000, P2pkhScript())
                                      .Mweb(MwebPart({}, {}, {FeeOnlyKernel(1)}))
                                      .Build();
    // `again` carries the same kernel as txs[1] but is a different transaction, as it also has a
    // transparent input and output.
    Add(pool, again, 1000);
    pool.RemoveWithDescendants(*again, MemPoolRemovalReason::Reorganised);
    EXPECT_EQ(pool.RecentKernelTx(second), again);
    // The cache is full, with kernel 2 next in line after kernel 1, so its presence shows that
    // storing a known id pushed nothing out.
    EXPECT_TRUE(pool.HasRecentKernel(txs[2]->m_mwebTx->GetKernels()[0].GetKernelID()));

    // Removals for other reasons store nothing.
    const CTransactionRef evicted =
        TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(5000)})).Build();
    Add(pool, evicted, 1000);
    pool.RemoveWithDescendants(*evicted, MemPoolRemovalReason::Evicted);
    EXPECT_FALSE(pool.HasRecentKernel(evicted->m_mwebTx->GetKernels()[0].GetKernelID()));
    EXPECT_TRUE(pool.HasRecentKernel(second));
}

TEST_F(MemPoolContainer, AllKernelsOfAReorganisedTransactionAreCached) {
    CTxMemPool pool;
    const CTransactionRef tx =
        TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(1), FeeOnlyKernel(2)})).Build();
    LOCK(pool.m_pool_lock);
    Add(pool, tx, 1000);
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::Reorganised);
    for (const Kernel& kernel : tx->m_mwebTx->GetKernels()) {
        // Both kernels lead back to the one transaction, not just the first.
        EXPECT_EQ(pool.RecentKernelTx(kernel.GetKernelID()), tx);
    }
}

TEST_F(MemPoolContainer, GraphWalks) {
    CTxMemPool pool;
    const CTransactionRef tx = Confirmed(1);
    Add(pool, tx, 1000);
    LOCK(pool.m_pool_lock);
    {
        CTxMemPool::WalkEpochGuard guard(pool);
        // The return value says whether the entry was already visited in this walk: false on the
        // first call, true on the second.
        EXPECT_FALSE(pool.VisitEntry(EntryOf(pool, tx)));
        EXPECT_TRUE(pool.VisitEntry(EntryOf(pool, tx)));
    }
    {
        // The earlier guard ended with its block. A new guard starts a new walk, in which the old
        // visit no longer counts.
        CTxMemPool::WalkEpochGuard guard(pool);
        EXPECT_FALSE(pool.VisitEntry(EntryOf(pool, tx)));
    }
}

TEST_F(MemPoolContainer, OneWalkAtATime) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    CTxMemPool pool;
    LOCK(pool.m_pool_lock);
    CTxMemPool::WalkEpochGuard guard(pool);
    // The second guard is built in the death test's child process, which has to die on the
    // assertion, while the guard above stays active in the parent.
    EXPECT_DEATH(CTxMemPool::WalkEpochGuard second(pool), "!pool.m_has_epoch_guard");
}

}  // namespace
