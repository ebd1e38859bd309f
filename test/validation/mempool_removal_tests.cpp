// Leaving the pool: removal signals and sequence numbers, removing with
// descendants, conflicts of block transactions over both layers, kernels of
// connected blocks, aggregates of the entries that stay, and the queue of
// disconnected transactions.
#include <gtest/gtest.h>
#include <validation/pool_test_util.h>

using namespace pooltest;

namespace {

// Follows transactions out of the pool through connected blocks, expiry and explicit removal with
// descendants. RemoveBlockTransactions recognises a mined transaction by its txid or by one of its
// kernels, and a conflict by a shared outpoint or extension-block input. Mined transactions leave
// without a signal and their children stay with reduced totals, while conflicting ones take their
// descendants along and are reported. The tests hold m_pool_lock across the removal, then compare
// the remaining entries, the memory and fee bookkeeping, and the signals gathered by the fixture's
// recorder.
class MemPoolRemoval : public PoolTest {};

// An extension block is attached only when kernels are given, and its body then has no inputs or
// outputs. A test that needs those has to set mweb_block itself. The header values are arbitrary
// fillers that no check here reads.
CBlock BlockOf(std::vector<CTransactionRef> txs, std::vector<Kernel> kernels = {}) {
    CBlock block;
    block.vtx = std::move(txs);
    if (!kernels.empty()) {
        auto header = std::make_shared<const mw::Header>(100, MwHashOf(1), MwHashOf(2), MwHashOf(3),
                                                         BlindingFactor(FilledWith<32>(4)),
                                                         BlindingFactor(FilledWith<32>(5)), 0, 0);
        block.mweb_block =
            std::make_shared<const mw::Block>(header, TxBody({}, {}, std::move(kernels)));
    }
    return block;
}

TEST_F(MemPoolRemoval, MinedTakesASequenceNumberButSendsNoSignal) {
    CTxMemPool pool;
    const CTransactionRef mined = Confirmed(1);
    const CTransactionRef expired = Confirmed(2);
    Add(pool, mined, 1000, 100);
    // The entry times 100 and 50 lie on either side of the cut-off of 60 used below, so age alone
    // would expire only the second transaction.
    Add(pool, expired, 1000, 50);
    LOCK(pool.m_pool_lock);
    const uint64_t start = pool.GetSequence();
    pool.RemoveBlockTransactions(BlockOf({mined}), 5, nullptr);
    EXPECT_EQ(pool.GetSequence(), start + 1);
    // The return value is the number of transactions removed.
    EXPECT_EQ(pool.ExpireOlderThan(60), 1);
    EXPECT_EQ(pool.GetSequence(), start + 2);
    const std::vector<Removal> removals = recorder.Removals();
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0].txid, expired->GetHash());
    EXPECT_EQ(removals[0].reason, MemPoolRemovalReason::Expired);
    // GetSequence gives the next number to be handed out. The mined transaction used up `start`
    // silently and the expired one got start + 1, so a listener sees a gap where a block took a
    // transaction.
    EXPECT_EQ(removals[0].sequence, start + 1);
    EXPECT_EQ(pool.size(), 0u);
}

TEST_F(MemPoolRemoval, MinedParentLeavesItsChildWithSmallerAncestorTotals) {
    CTxMemPool pool;
    // The extension part gives the parent a weight on that layer too, so that the check on the
    // grandchild's extension weight has something to subtract.
    const CTransactionRef parent = TxBuilder()
                                       .Spend(Hash256Of(1), 0)
                                       .Pay(10000, P2pkhScript())
                                       .Mweb(MwebPart({}, {MwebOutput(1)}, {FeeOnlyKernel(2)}))
                                       .Build();
    const CTransactionRef child = Spending({Out(parent)});
    const CTransactionRef grandchild = Spending({Out(child)});
    // The last argument is the signature operation cost. The grandchild's ancestor total is 4 + 5
    // + 6 = 15 and must drop to 11 once the parent is mined.
    Add(pool, parent, 3000, 0, 1, 4);
    Add(pool, child, 2000, 0, 1, 5);
    Add(pool, grandchild, 1000, 0, 1, 6);
    LOCK(pool.m_pool_lock);
    // These two have to be copies. The removal destroys the parent's entry and rewrites the
    // grandchild's totals, so references would dangle or show the new figures.
    const MemPoolEntry before = EntryOf(pool, grandchild);
    const MemPoolEntry p = EntryOf(pool, parent);
    pool.RemoveBlockTransactions(BlockOf({parent}), 7, nullptr);
    ASSERT_EQ(pool.size(), 2u);
    const MemPoolEntry& after = EntryOf(pool, grandchild);
    EXPECT_EQ(after.GetCountWithAncestors(), before.GetCountWithAncestors() - 1);
    EXPECT_EQ(after.GetSizeWithAncestors(), before.GetSizeWithAncestors() - p.GetTxSize());
    EXPECT_EQ(after.GetModFeesWithAncestors(), before.GetModFeesWithAncestors() - 3000);
    EXPECT_EQ(after.GetSigOpCostWithAncestors(), before.GetSigOpCostWithAncestors() - 4);
    EXPECT_EQ(after.GetMWEBWeightWithAncestors(),
              before.GetMWEBWeightWithAncestors() - p.GetMwebWeight());
    // Only the link to the mined parent is cut. The child becomes a root that counts just itself,
    // and it keeps its own child.
    EXPECT_TRUE(EntryOf(pool, child).GetMemPoolParentsConst().empty());
    EXPECT_EQ(EntryOf(pool, child).GetCountWithAncestors(), 1u);
    // Inner usage is the entries' own usage plus 64 for each end of a link. One link is left, from
    // child to grandchild, hence 2 * 64; the parent's share must be gone completely.
    EXPECT_EQ(pool.GetInnerUsage(),
              EntryOf(pool, child).DynamicMemoryUsage() + after.DynamicMemoryUsage() + 2 * 64);
    EXPECT_TRUE(recorder.Removals().empty());
}

TEST_F(MemPoolRemoval, KernelsInAConnectedBlockMineTheirPoolTransaction) {
    CTxMemPool pool;
    const Kernel kernel = FeeOnlyKernel(70);
    const Output created = MwebOutput(71);
    // It carries two kernels, and the block below holds only the first of them. One match is
    // enough to treat the whole transaction as mined.
    const CTransactionRef pooled =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(MwHashOf(5))}, {created}, {kernel, FeeOnlyKernel(72)}))
            .Build();
    // Spends the output the pooled transaction creates. As that parent is mined and not
    // conflicted, this child has to survive.
    const CTransactionRef child = TxBuilder()
                                      .Mweb(MwebPart({MwebInput(created.GetOutputID())},
                                                     {MwebOutput(73)}, {FeeOnlyKernel(74)}))
                                      .Build();
    const CTransactionRef unrelated =
        TxBuilder().Mweb(MwebPart({}, {}, {FeeOnlyKernel(75)})).Build();
    Add(pool, pooled, 3000);
    Add(pool, child, 3000);
    Add(pool, unrelated, 3000);
    // Recorded so that the check for an empty delta table shows that being mined by kernel clears
    // the delta as well.
    pool.PrioritiseTransaction(pooled->GetHash(), 500);
    LOCK(pool.m_pool_lock);
    // The block lists only its integrating transaction; its extension block
    // holds one of the pool transaction's kernels.
    CMutableTransaction hogex;
    hogex.vin.emplace_back(COutPoint(Hash256Of(40), 0));
    hogex.vout.emplace_back(5000, P2pkhScript());
    hogex.m_isHogEx = true;
    // The second kernel in the block, number 76, belongs to no pool transaction and must be passed
    // over.
    pool.RemoveBlockTransactions(BlockOf({MakeTransactionRef(hogex)}, {kernel, FeeOnlyKernel(76)}),
                                 9, nullptr);
    EXPECT_FALSE(pool.HasTx(pooled->GetHash()));
    EXPECT_TRUE(pool.HasTx(child->GetHash()));
    EXPECT_TRUE(pool.HasTx(unrelated->GetHash()));
    EXPECT_TRUE(pool.FeeDeltas().empty());
    EXPECT_TRUE(EntryOf(pool, child).GetMemPoolParentsConst().empty());
    // Both of its kernels now lead back to it.
    for (const Kernel& k : pooled->m_mwebTx->GetKernels()) {
        // This includes kernel 72, which the block does not hold: the cache is filled from the
        // pool transaction's own kernels and not from the block's.
        EXPECT_EQ(pool.RecentKernelTx(k.GetKernelID()), pooled);
    }
    EXPECT_TRUE(recorder.Removals().empty());
}

TEST_F(MemPoolRemoval, BlockConflictsLeaveWithTheirDescendants) {
    CTxMemPool pool;
    // Pool transactions spending a confirmed outpoint and a confirmed
    // extension-block output, each with a child.
    const COutPoint shared_outpoint(Hash256Of(1), 0);
    const mw::Hash shared_id = MwHashOf(2);
    const CTransactionRef spends_outpoint = Spending({shared_outpoint});
    const CTransactionRef child1 = Spending({Out(spends_outpoint)});
    // Its transparent input differs from that of block_tx2 below, 3 against 6, so the shared
    // extension-block id is the only thing that can reveal the conflict.
    const CTransactionRef spends_id = TxBuilder()
                                          .Spend(Hash256Of(3), 0)
                                          .Pay(9000, P2pkhScript())
                                          .Mweb(MwebPart({MwebInput(shared_id)}, {}, {}))
                                          .Build();
    const CTransactionRef child2 = Spending({Out(spends_id)});
    const CTransactionRef bystander = Confirmed(4);
    for (const CTransactionRef& tx : {spends_outpoint, child1, spends_id, child2, bystander}) {
        Add(pool, tx, 1000);
    }
    pool.PrioritiseTransaction(spends_outpoint->GetHash(), 100);
    pool.PrioritiseTransaction(child1->GetHash(), 100);
    pool.PrioritiseTransaction(bystander->GetHash(), 100);
    LOCK(pool.m_pool_lock);
    // The block's transactions spend the same outputs.
    const CTransactionRef block_tx1 = Spending({shared_outpoint}, 2);
    // Neither block transaction is itself in the pool. block_tx1 pays two outputs where
    // spends_outpoint pays one, which gives it another txid; with the same txid the pool's copy
    // would count as mined and its child would stay.
    const CTransactionRef block_tx2 = TxBuilder()
                                          .Spend(Hash256Of(6), 0)
                                          .Pay(8000, P2pkhScript())
                                          .Mweb(MwebPart({MwebInput(shared_id)}, {}, {}))
                                          .Build();
    pool.RemoveBlockTransactions(BlockOf({block_tx1, block_tx2}), 3, nullptr);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.HasTx(bystander->GetHash()));
    // Collected in a set, so the check does not depend on the order in which parents and children
    // are signalled.
    std::set<uint256> conflicted;
    for (const Removal& r : recorder.Removals()) {
        EXPECT_EQ(r.reason, MemPoolRemovalReason::Conflicted);
        conflicted.insert(r.txid);
    }
    EXPECT_EQ(conflicted, (std::set<uint256>{spends_outpoint->GetHash(), child1->GetHash(),
                                             spends_id->GetHash(), child2->GetHash()}));
    // The conflicted transaction's delta is gone; a descendant's stays, as
    // does any other.
    EXPECT_EQ(pool.FeeDeltas().count(spends_outpoint->GetHash()), 0u);
    EXPECT_EQ(pool.FeeDeltas().count(child1->GetHash()), 1u);
    EXPECT_EQ(pool.FeeDeltas().count(bystander->GetHash()), 1u);
    // One record is left for the one input of the bystander, so the four removed transactions left
    // no stale spends behind.
    EXPECT_EQ(MemPoolTestAccess::NextTxCount(pool), 1u);
}

// A block's transactions carry no extension part: its extension block's
// inputs are the extension spends it makes. A pool spend of one of those
// coins that the block did not mine (its kernel is not there) is a
// conflict; the pool transaction the block mines by its kernel, spending
// another of them, is not.
TEST_F(MemPoolRemoval, ExtensionInputsOfABlockConflictWithPoolSpends) {
    CTxMemPool pool;
    const mw::Hash coin = MwHashOf(80);
    const mw::Hash mined_coin = MwHashOf(81);
    // Links the two pool transactions: spends_coin creates this output and the child spends it, so
    // the child has to fall with its parent.
    const Output made = MwebOutput(82);
    const CTransactionRef spends_coin =
        TxBuilder().Mweb(MwebPart({MwebInput(coin)}, {made}, {FeeOnlyKernel(83)})).Build();
    const CTransactionRef child =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(made.GetOutputID())}, {MwebOutput(84)}, {FeeOnlyKernel(85)}))
            .Build();
    // Shared by the pool transaction and the block, which is how `mined` is recognised although
    // the block lists no transactions at all.
    const Kernel mined_kernel = FeeOnlyKernel(86);
    const CTransactionRef mined =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(mined_coin)}, {MwebOutput(87)}, {mined_kernel}))
            .Build();
    const CTransactionRef bystander =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(MwHashOf(88))}, {MwebOutput(89)}, {FeeOnlyKernel(90)}))
            .Build();
    for (const CTransactionRef& tx : {spends_coin, child, mined, bystander}) Add(pool, tx, 1000);
    pool.PrioritiseTransaction(spends_coin->GetHash(), 100);
    LOCK(pool.m_pool_lock);
    // Made without kernels, so no extension block is attached yet. It is built by hand below
    // because this test needs inputs in the body.
    CBlock block = BlockOf({});
    auto header = std::make_shared<const mw::Header>(100, MwHashOf(1), MwHashOf(2), MwHashOf(3),
                                                     BlindingFactor(FilledWith<32>(4)),
                                                     BlindingFactor(FilledWith<32>(5)), 0, 0);
    // Both coins appear as inputs, but only one of the two kernels is known to the pool. `mined`
    // must therefore be matched by its kernel and kept out of the conflict search, or spending
    // mined_coin would get it reported as Conflicted.
    block.mweb_block = std::make_shared<const mw::Block>(
        header, TxBody({MwebInput(coin, 91), MwebInput(mined_coin, 92)}, {MwebOutput(93)},
                       {FeeOnlyKernel(94), mined_kernel}));
    pool.RemoveBlockTransactions(block, 9, nullptr);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.HasTx(bystander->GetHash()));
    std::map<uint256, MemPoolRemovalReason> reasons;
    for (const Removal& r : recorder.Removals()) reasons.emplace(r.txid, r.reason);
    // Mined transactions send no removal signal.
    EXPECT_EQ(reasons, (std::map<uint256, MemPoolRemovalReason>{
                           {spends_coin->GetHash(), MemPoolRemovalReason::Conflicted},
                           {child->GetHash(), MemPoolRemovalReason::Conflicted}}));
    EXPECT_TRUE(pool.FeeDeltas().empty());
    // Of the four outputs the pool transactions created, only the bystander's number 89 is still
    // indexed.
    EXPECT_EQ(MemPoolTestAccess::MwebOutputCount(pool), 1u);
}

TEST_F(MemPoolRemoval, WithDescendantsOfATransactionOutsideThePool) {
    CTxMemPool pool;
    // `outside` is not in the pool; two pool transactions spend its
    // transparent and extension-block outputs, one of them has a child.
    const Output created = MwebOutput(20);
    // Never added to the pool. Its spenders can be found only through the outputs listed in the
    // transaction itself.
    const CTransactionRef outside = TxBuilder()
                                        .Spend(Hash256Of(1), 0)
                                        .Pay(5000, P2pkhScript())
                                        .Pay(5000, P2pkhScript(2))
                                        .Mweb(MwebPart({}, {created}, {FeeOnlyKernel(21)}))
                                        .Build();
    const CTransactionRef spends_transparent = Spending({Out(outside, 1)});
    const CTransactionRef spends_mweb = TxBuilder()
                                            .Mweb(MwebPart({MwebInput(created.GetOutputID())},
                                                           {MwebOutput(22)}, {FeeOnlyKernel(23)}))
                                            .Build();
    const CTransactionRef child = Spending({Out(spends_transparent)});
    const CTransactionRef other = Confirmed(9);
    for (const CTransactionRef& tx : {spends_transparent, spends_mweb, child, other}) {
        Add(pool, tx, 1000);
    }
    LOCK(pool.m_pool_lock);
    // Takes a transaction and not an entry, so it also works when the pool does not hold that
    // transaction: the removal then starts from whatever spends its outputs on either layer.
    pool.RemoveWithDescendants(*outside, MemPoolRemovalReason::Reorganised);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_TRUE(pool.HasTx(other->GetHash()));
    // Two spenders and one grandchild are reported. `outside` gets no signal, as it was never in
    // the pool.
    EXPECT_EQ(recorder.Removals().size(), 3u);
    for (const Removal& r : recorder.Removals()) {
        EXPECT_EQ(r.reason, MemPoolRemovalReason::Reorganised);
    }
    // Reorganised extension-block transactions are cached by kernel.
    EXPECT_EQ(pool.RecentKernelTx(spends_mweb->m_mwebTx->GetKernels()[0].GetKernelID()),
              spends_mweb);
    // The surviving entry has no relatives, so no link cost of 64 may be left over in the total.
    EXPECT_EQ(pool.GetInnerUsage(), EntryOf(pool, other).DynamicMemoryUsage());
    EXPECT_EQ(pool.GetTotalTxSize(), static_cast<uint64_t>(EntryOf(pool, other).GetTxSize()));
}

TEST_F(MemPoolRemoval, RemovalLeavesTheUnbroadcastSet) {
    CTxMemPool pool;
    const CTransactionRef tx = Confirmed(1);
    Add(pool, tx, 1000);
    pool.MarkUnbroadcast(tx->GetHash());
    // This txid is not in the pool, so the mark is ignored and the set holds only the real
    // transaction.
    pool.MarkUnbroadcast(Hash256Of(444));
    EXPECT_EQ(pool.GetUnbroadcast(), std::set<uint256>{tx->GetHash()});
    LOCK(pool.m_pool_lock);
    pool.RemoveWithDescendants(*tx, MemPoolRemovalReason::Replaced);
    EXPECT_TRUE(pool.GetUnbroadcast().empty());
    ASSERT_EQ(recorder.Removals().size(), 1u);
    EXPECT_EQ(recorder.Removals()[0].reason, MemPoolRemovalReason::Replaced);
}

TEST_F(MemPoolRemoval, ConnectedBlocksDropTheirTransactionsFromTheQueue) {
    CTxMemPool pool;
    DisconnectedTxPool queue;
    const CTransactionRef a = Confirmed(1);
    const CTransactionRef b = Confirmed(2);
    queue.Enqueue(a);
    queue.Enqueue(b);
    const uint64_t before = queue.EstimateMemoryUsage();
    LOCK(pool.m_pool_lock);
    // The pool is empty here, yet a block's transactions are still dropped from the queue passed
    // in. The other tests pass null because they have no queue to keep in step.
    pool.RemoveBlockTransactions(BlockOf({b, Confirmed(3)}), 4, &queue);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.Oldest(), a);
    // Each queued transaction is charged 80 on top of its entry usage, and both parts must be
    // given back.
    EXPECT_EQ(queue.EstimateMemoryUsage(), before - 80 - Entry(b, 0).DynamicMemoryUsage());
    // `a` is still queued, and a queue that is not empty when destroyed fails an assertion, so it
    // has to be cleared before the test ends.
    queue.Clear();
    EXPECT_EQ(queue.EstimateMemoryUsage(), 0u);
}

}  // namespace
