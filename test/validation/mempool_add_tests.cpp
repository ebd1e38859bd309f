// Adding to the pool: parents through transparent and extension-block
// inputs, the package limits with their texts, aggregates of a new entry's
// relatives, fee deltas recorded before entry, descendant walks, the
// in-pool dependency test and what the fee estimator hears.
#include <gtest/gtest.h>
#include <policy/fees.h>
#include <validation/pool_test_util.h>

#include <string>

using namespace pooltest;

namespace {

class MemPoolAdd : public PoolTest {};

// Passed as a limit, it switches that limit off, so a case can put a single limit to the test.
constexpr uint64_t NONE = CTxMemPool::NO_LIMIT;

// One call of CollectAncestors. The four limits stand in the order of its arguments, and the error
// text also decides the verdict: an empty one means the call has to succeed.
struct LimitCase {
    const char* name;
    uint64_t ancestor_count;
    uint64_t ancestor_size;
    uint64_t descendant_count;
    uint64_t descendant_size;
    std::string error;  // "" passes; "%A" stands for A's txid
};

TEST_F(MemPoolAdd, PackageLimits) {
    CTxMemPool pool;
    // A <- B in the pool and D beside them; C, new, spends B and D.
    const CTransactionRef a = Confirmed(1);
    const CTransactionRef b = Spending({Out(a)});
    const CTransactionRef d = Confirmed(2);
    const CTransactionRef c = Spending({Out(b), Out(d)});
    Add(pool, a, 1000);
    Add(pool, b, 1000);
    Add(pool, d, 1000);
    const uint64_t size = static_cast<uint64_t>(Entry(c, 0).GetTxSize());
    // The aggregate counts the entry itself, so this is the size of A plus B. D is no relative of
    // A and stays out.
    const uint64_t a_package = EntryOf(pool, a).GetSizeWithDescendants();
    // C with its three ancestors. Were each transaction 100 in size, a_package would be 200 and
    // this sum 400; C would bring A's package to 300.
    const uint64_t all = size + a_package + static_cast<uint64_t>(EntryOf(pool, d).GetTxSize());
    // Limits are inclusive and count C itself: 4 is A, B, D and C, and 3 is A, B and C. With limit
    // 2, C and its two direct parents already make 3, which gets the "parents" text. With limit 3
    // they fit, and only reaching A through B makes 4, hence the "ancestors" text. The descendant
    // errors name A because B's own package, B and C, still fits both limits.
    const LimitCase cases[] = {
        {"no limits", NONE, NONE, NONE, NONE, ""},
        {"limits just met", 4, all, 3, a_package + size, ""},
        {"two parents, limit 2", 2, NONE, NONE, NONE, "too many unconfirmed parents [limit: 2]"},
        {"three ancestors, limit 3", 3, NONE, NONE, NONE,
         "too many unconfirmed ancestors [limit: 3]"},
        // A's package already holds A and B.
        {"descendant count", NONE, NONE, 2, NONE, "too many descendants for tx %A [limit: 2]"},
        {"descendant size", NONE, NONE, NONE, a_package + size - 1,
         "exceeds descendant size limit for tx %A [limit: " + std::to_string(a_package + size - 1) +
             "]"},
        {"ancestor size", NONE, all - 1, NONE, NONE,
         "exceeds ancestor size limit [limit: " + std::to_string(all - 1) + "]"},
    };
    LOCK(pool.m_pool_lock);
    for (const LimitCase& lc : cases) {
        // A fresh set and text for each case, so nothing found under one set of limits leaks into
        // the next.
        CTxMemPool::setEntries ancestors;
        std::string error;
        const bool ok =
            pool.CollectAncestors(Entry(c, 1000), ancestors, lc.ancestor_count, lc.ancestor_size,
                                  lc.descendant_count, lc.descendant_size, error);
        std::string expected = lc.error;
        const size_t at = expected.find("%A");
        if (at != std::string::npos) expected.replace(at, 2, a->GetHash().ToHex());
        EXPECT_EQ(ok, expected.empty()) << lc.name;
        EXPECT_EQ(error, expected) << lc.name;
        if (ok) {
            // A, B and D: the transaction being examined is not put among its own ancestors.
            EXPECT_EQ(ancestors.size(), 3u) << lc.name;
        }
    }
}

TEST_F(MemPoolAdd, ParentCountLimit) {
    CTxMemPool pool;
    std::vector<COutPoint> outputs;
    // The parents don't depend on each other, so the number of direct parents is the number of
    // ancestors too.
    for (uint32_t i = 0; i < 25; ++i) {
        const CTransactionRef parent = Confirmed(i);
        Add(pool, parent, 1000);
        outputs.push_back(Out(parent));
    }
    LOCK(pool.m_pool_lock);
    // The new transaction counts towards the limit: 24 parents and itself make 25, which passes,
    // while 25 parents make 26.
    for (size_t parents : {24, 25}) {
        const CTransactionRef tx =
            Spending(std::vector<COutPoint>(outputs.begin(), outputs.begin() + parents));
        CTxMemPool::setEntries ancestors;
        std::string error;
        const bool ok =
            pool.CollectAncestors(Entry(tx, 1000), ancestors, 25, NONE, NONE, NONE, error);
        EXPECT_EQ(ok, parents == 24) << parents;
        EXPECT_EQ(error, parents == 24 ? "" : "too many unconfirmed parents [limit: 25]");
    }
}

TEST_F(MemPoolAdd, ChainAggregates) {
    CTxMemPool pool;
    const CTransactionRef a = Confirmed(1, 2);
    const CTransactionRef b = Spending({Out(a, 0)});
    // C reaches A by two paths. If A were counted once per path, C would show 4 ancestors and fees
    // of 8000 instead of 3 and 7000.
    const CTransactionRef c =
        TxBuilder().Spend(Out(b)).Spend(Out(a, 1)).Pay(1000, P2pkhScript()).Build();
    Add(pool, a, 1000, 0, 1, 3);
    Add(pool, b, 2000, 0, 1, 5);
    Add(pool, c, 4000, 0, 1, 7);
    LOCK(pool.m_pool_lock);
    const MemPoolEntry& ea = EntryOf(pool, a);
    const MemPoolEntry& eb = EntryOf(pool, b);
    const MemPoolEntry& ec = EntryOf(pool, c);
    const uint64_t sizes = ea.GetTxSize() + eb.GetTxSize() + ec.GetTxSize();
    EXPECT_EQ(ea.GetCountWithDescendants(), 3u);
    EXPECT_EQ(ea.GetSizeWithDescendants(), sizes);
    EXPECT_EQ(ea.GetModFeesWithDescendants(), 7000);
    EXPECT_EQ(eb.GetCountWithDescendants(), 2u);
    EXPECT_EQ(eb.GetModFeesWithDescendants(), 6000);
    EXPECT_EQ(ec.GetCountWithAncestors(), 3u);
    EXPECT_EQ(ec.GetSizeWithAncestors(), sizes);
    EXPECT_EQ(ec.GetModFeesWithAncestors(), 7000);
    // The last argument of each Add above is the sigop cost: 3 + 5 + 7 for C with its ancestors,
    // and 3 + 5 for B.
    EXPECT_EQ(ec.GetSigOpCostWithAncestors(), 15);
    EXPECT_EQ(eb.GetSigOpCostWithAncestors(), 8);
    // C spends A twice over (directly and through B) but links to it once.
    EXPECT_EQ(ec.GetMemPoolParentsConst().size(), 2u);
    EXPECT_EQ(ea.GetMemPoolChildrenConst().size(), 2u);
    // Three links (A-B, A-C, B-C) are each kept at both ends, as a child and as a parent, which
    // makes the six charges of 64 on top of the entries' own usage.
    EXPECT_EQ(pool.GetInnerUsage(),
              ea.DynamicMemoryUsage() + eb.DynamicMemoryUsage() + ec.DynamicMemoryUsage() + 6 * 64);
    // A transparent input of a transaction not in the pool adds no parent.
    EXPECT_TRUE(ea.GetMemPoolParentsConst().empty());
}

TEST_F(MemPoolAdd, ExtensionBlockInputsMakeParents) {
    CTxMemPool pool;
    const Output created = MwebOutput(50);
    const CTransactionRef parent =
        TxBuilder().Mweb(MwebPart({}, {created, MwebOutput(51)}, {FeeOnlyKernel(52)})).Build();
    const CTransactionRef child = TxBuilder()
                                      .Mweb(MwebPart({MwebInput(created.GetOutputID())},
                                                     {MwebOutput(53)}, {FeeOnlyKernel(54)}))
                                      .Build();
    // An input of an output no pool transaction created: no parent.
    const CTransactionRef stranger =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(MwHashOf(99))}, {MwebOutput(55)}, {FeeOnlyKernel(56)}))
            .Build();
    Add(pool, parent, 3000);
    // Run before the child is added: the answer turns on whether an input spends something a pool
    // transaction creates. The stranger's input, unknown to the pool, is no obstacle.
    EXPECT_FALSE(pool.CheckMwebAgainstPool(*child));
    EXPECT_TRUE(pool.CheckMwebAgainstPool(*stranger));
    Add(pool, child, 5000);
    Add(pool, stranger, 5000);
    LOCK(pool.m_pool_lock);
    const MemPoolEntry& p = EntryOf(pool, parent);
    const MemPoolEntry& c = EntryOf(pool, child);
    ASSERT_EQ(c.GetMemPoolParentsConst().size(), 1u);
    // Comparing addresses shows that the link refers to the pool's own entry, not to a copy of it.
    EXPECT_EQ(&c.GetMemPoolParentsConst().begin()->get(), &p);
    EXPECT_EQ(p.GetCountWithDescendants(), 2u);
    EXPECT_EQ(p.GetModFeesWithDescendants(), 8000);
    EXPECT_EQ(p.GetMWEBWeightWithDescendants(), p.GetMwebWeight() + c.GetMwebWeight());
    EXPECT_EQ(c.GetMWEBWeightWithAncestors(), p.GetMwebWeight() + c.GetMwebWeight());
    EXPECT_TRUE(EntryOf(pool, stranger).GetMemPoolParentsConst().empty());
    const auto found = pool.FindEntryForInput(TxInputRef(created.GetOutputID()));
    ASSERT_TRUE(found);
    EXPECT_EQ(&**found, &p);
    EXPECT_FALSE(pool.FindEntryForInput(TxInputRef(MwHashOf(99))));
    // Index 1 of the variant selects an extension-block output ID; index 0 selects a transparent
    // outpoint.
    EXPECT_TRUE(pool.OutpointSpentInPool(OutputRef(std::in_place_index<1>, created.GetOutputID())));
    EXPECT_EQ(pool.SpenderOfOutpoint(OutputRef(std::in_place_index<1>, created.GetOutputID())),
              child.get());
    // Two outputs from the parent and one each from the child and the stranger. The one the child
    // spends is still counted.
    EXPECT_EQ(MemPoolTestAccess::MwebOutputCount(pool), 4u);
}

TEST_F(MemPoolAdd, TransparentDependencies) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1);
    Add(pool, parent, 1000);
    // Despite its name, the check also looks at transparent inputs.
    EXPECT_FALSE(pool.CheckMwebAgainstPool(*Spending({Out(parent)})));
    EXPECT_TRUE(pool.CheckMwebAgainstPool(*Confirmed(2)));
    // A second spend of an outpoint keeps the first spender recorded.
    const CTransactionRef first = Spending({Out(parent)});
    Add(pool, first, 1000);
    const CTransactionRef second = Spending({Out(parent)}, 2);
    // Adding does not refuse a conflicting spend, so both spenders are in the pool when the lookup
    // below runs.
    Add(pool, second, 1000);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(pool.SpenderOfOutpoint(OutputRef(std::in_place_index<0>, Out(parent))), first.get());
    EXPECT_EQ(pool.SpenderOfOutpoint(OutputRef(std::in_place_index<0>, Out(first))), nullptr);
}

TEST_F(MemPoolAdd, RecordedDeltaAppliesOnEntry) {
    CTxMemPool pool;
    const CTransactionRef parent = Confirmed(1);
    const CTransactionRef child = Spending({Out(parent)});
    Add(pool, parent, 3000);
    // The child is not in the pool yet; the delta is kept under its txid until it enters. Its fee
    // then counts as 2500 - 1000 = 1500, and as 4500 together with the parent's 3000.
    pool.PrioritiseTransaction(child->GetHash(), -1000);
    Add(pool, child, 2500);
    LOCK(pool.m_pool_lock);
    EXPECT_EQ(EntryOf(pool, child).GetModifiedFee(), 1500);
    EXPECT_EQ(EntryOf(pool, child).GetModFeesWithAncestors(), 4500);
    EXPECT_EQ(EntryOf(pool, parent).GetModFeesWithDescendants(), 4500);
    CAmount fee = 2500;
    // Adjusts the amount in place. The delta outlives the entry's arrival, and a txid without one
    // leaves the amount as it was.
    pool.AddPrioritisationDelta(child->GetHash(), fee);
    EXPECT_EQ(fee, 1500);
    fee = 10;
    pool.AddPrioritisationDelta(Hash256Of(12345), fee);
    EXPECT_EQ(fee, 10);
}

TEST_F(MemPoolAdd, CollectingDescendants) {
    CTxMemPool pool;
    const CTransactionRef a = Confirmed(1, 2);
    const CTransactionRef b = Spending({Out(a, 0)});
    const CTransactionRef c = Spending({Out(a, 1)});
    // Closes a diamond: D is reached through both B and C but must count once, giving 4 in each
    // direction.
    const CTransactionRef d = Spending({Out(b), Out(c)});
    for (const CTransactionRef& tx : {a, b, c, d}) Add(pool, tx, 1000);
    LOCK(pool.m_pool_lock);
    CTxMemPool::setEntries all;
    // The starting entry joins the set along with its descendants.
    pool.CollectDescendants(*pool.FindEntry(a->GetHash()), all);
    EXPECT_EQ(all.size(), 4u);
    // An entry already in the set adds nothing, even without its children.
    CTxMemPool::setEntries partial{*pool.FindEntry(b->GetHash())};
    // Membership in the set serves as the visited mark, so D is not collected here. A caller that
    // inserts the starting entry beforehand gets no walk from it.
    pool.CollectDescendants(*pool.FindEntry(b->GetHash()), partial);
    EXPECT_EQ(partial.size(), 1u);
    // Three txids asked for, two found: the unknown one is left out of the result.
    EXPECT_EQ(pool.FindEntries({a->GetHash(), Hash256Of(5), d->GetHash()}).size(), 2u);
    EXPECT_EQ(EntryOf(pool, d).GetCountWithAncestors(), 4u);
    EXPECT_EQ(EntryOf(pool, a).GetCountWithDescendants(), 4u);
}

TEST_F(MemPoolAdd, TheFeeEstimatorHearsEveryChange) {
    CBlockPolicyEstimator estimator;
    estimator.RecordConnectedBlock(10, {});
    // The pool is handed the estimator's address, so the estimator is declared first and thus
    // destroyed last.
    CTxMemPool pool(&estimator);
    const CTransactionRef kept = Confirmed(1);
    const CTransactionRef dropped = Confirmed(2);
    const CTransactionRef untracked = Confirmed(3);
    LOCK(pool.m_pool_lock);
    // The final flag decides whether the estimator follows the transaction; one added with false
    // is only tallied, as the second number of the pair below.
    pool.AddEntryUnchecked(Entry(kept, 5000, 0, 10), true);
    pool.AddEntryUnchecked(Entry(dropped, 5000, 0, 10), true);
    pool.AddEntryUnchecked(Entry(untracked, 5000, 0, 10), false);
    EXPECT_EQ(estimator.TrackedTxCount(), 2u);
    EXPECT_EQ(estimator.TrackedUntrackedCounts(), std::make_pair(2u, 1u));
    pool.RemoveWithDescendants(*dropped, MemPoolRemovalReason::Evicted);
    EXPECT_EQ(estimator.TrackedTxCount(), 1u);
    CBlock block;
    block.vtx = {kept};
    pool.RemoveBlockTransactions(block, 11, nullptr);
    EXPECT_EQ(estimator.TrackedTxCount(), 0u);
    EXPECT_EQ(estimator.BestSeenHeight(), 11u);
    // The empty block at height 10 did not count as a first record; the block at 11, which
    // confirmed a tracked transaction, did.
    EXPECT_EQ(estimator.FirstRecordedHeight(), 11u);
}

}  // namespace
