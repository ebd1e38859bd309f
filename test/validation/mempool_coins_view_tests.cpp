// The coins view over the pool: pool outputs as coins, their height and
// flags, outputs past a transaction's end, extension-block outputs created
// and spent in the pool, and the reorganisation clean-up that reads coins.
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/pool_driver.h>
#include <util/scratch_dir.h>
#include <validation/pool_test_util.h>

using namespace pooltest;

namespace {

// Plants coins in a cache over a database of its own, fills a pool with transactions that spend
// them, and tests how the two combine. The first tests lay a pool view over the tip, which has to
// show pool outputs as coins and hide extension outputs that the pool spends. The later ones hand
// the tip straight to DropNowInvalidAfterReorg, with tip checks answered from tables, so that a
// removal can be traced to one cause. The recorder they read comes from the base fixture and
// collects removals across the separate pools a test makes.
class MemPoolCoinsView : public PoolTest {
protected:
    // The order matters: the extension view is opened on the database that db supplies, and tip is
    // built over the raw pointer to db, so db has to exist and be complete first.
    void SetUp() override {
        PoolTest::SetUp();
        db = std::make_unique<CCoinsViewDB>(dir.Path() / "chainstate", 1 << 20, true, false);
        db->SetMwebView(mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db->MwebDatabase()));
        tip = std::make_unique<CCoinsViewCache>(db.get());
    }
    // Tip goes before db because it points into it without owning it, and both go before the base
    // fixture is torn down.
    void TearDown() override {
        tip.reset();
        db.reset();
        PoolTest::TearDown();
    }
    // The seed alone names the outpoint (always index 0), so a test can name the same coin again
    // by hashing the seed, and two coins in one test need different seeds. The coin goes into the
    // tip cache only; nothing here flushes it to db.
    COutPoint Confirm(uint32_t seed, int height = 5, bool coinbase = false, bool pegout = false) {
        const COutPoint outpoint(Hash256Of(seed), 0);
        tip->PutCoin(outpoint, Coin(CTxOut(100000, P2pkhScript()), height, coinbase, pegout),
                     false);
        return outpoint;
    }

    // A transaction with a peg-out kernel, spending a confirmed coin.
    CTransactionRef Pegging(uint32_t seed) {
        // The transaction has one ordinary output of 40000 beside its peg-out kernel of 5000. That
        // ordinary output, at index 0, is the one the tests look up and spend.
        return TxBuilder()
            .Spend(Confirm(seed))
            .Pay(40000, P2pkhScript())
            .Mweb(MwebPart({}, {}, {PegOutKernel(seed + 1, 5000, P2wpkhScript())}))
            .Build();
    }

    // Also the temporary directory: a death test's child makes its own
    // inside, and dies without removing it.
    ScratchTempDirectory dir;
    std::unique_ptr<CCoinsViewDB> db;
    std::unique_ptr<CCoinsViewCache> tip;
    CTxMemPool pool;
};

TEST_F(MemPoolCoinsView, PoolOutputsAsCoins) {
    // Two outputs, so indexes 0 and 1 exist and index 2 is the first past the end.
    const CTransactionRef plain = Spending({Confirm(1)}, 2);
    const CTransactionRef pegging = Pegging(2);
    const CTransactionRef fee_only = TxBuilder()
                                         .Spend(Confirm(4))
                                         .Pay(40000, P2pkhScript())
                                         .Mweb(MwebPart({}, {}, {FeeOnlyKernel(5)}))
                                         .Build();
    Add(pool, plain, 1000);
    Add(pool, pegging, 1000);
    Add(pool, fee_only, 1000);
    // The base holds a coin under an outpoint past the end of `plain`.
    tip->PutCoin(COutPoint(plain->GetHash(), 2), Coin(CTxOut(7, P2pkhScript()), 3, false, false),
                 false);
    LOCK(pool.m_pool_lock);
    CCoinsViewMemPool view(tip.get(), pool);
    const struct {
        const char* name;
        COutPoint outpoint;
        bool found;
        bool pegout;
    } cases[] = {
        {"first output", Out(plain, 0), true, false},
        {"second output", Out(plain, 1), true, false},
        {"past the outputs", Out(plain, 2), false, false},
        {"peg-out kernel", Out(pegging, 0), true, true},
        {"kernel without peg-out", Out(fee_only, 0), true, false},
    };
    for (const auto& c : cases) {
        Coin coin;
        // For index 2 of `plain` the base does hold a coin, yet the lookup has to fail: once the
        // pool has the transaction, its own output list decides and the base is not asked.
        EXPECT_EQ(view.LookupCoin(c.outpoint, coin), c.found) << c.name;
        if (!c.found) continue;
        // A pool coin has no block height, so it reports 0x7FFFFFFF, above any height used in
        // these tests.
        EXPECT_EQ(static_cast<uint32_t>(coin.nHeight), 0x7FFFFFFFu) << c.name;
        EXPECT_FALSE(coin.IsCoinBase()) << c.name;
        // The flag follows the transaction's kernels, not the output: the ordinary output of
        // `pegging` reads as a peg-out, while a kernel that only pays a fee leaves the flag unset.
        EXPECT_EQ(coin.IsPegOut(), c.pegout) << c.name;
        EXPECT_EQ(coin.out, pool.GetTx(c.outpoint.hash)->vout[c.outpoint.n]) << c.name;
    }
    // The base answers for everything else, and for transparent presence.
    Coin coin;
    // The coin is planted after the view was built and is still found, because the view reads
    // through to the tip at each call.
    EXPECT_TRUE(view.LookupCoin(Confirm(9, 7), coin));
    EXPECT_EQ(static_cast<uint32_t>(coin.nHeight), 7u);
    // LookupCoin found this same outpoint above. For transparent outputs HaveCoin reports only
    // what the base holds, so the two calls can disagree on a pool output.
    EXPECT_FALSE(view.HaveCoin(OutputRef(Out(plain, 0))));
    EXPECT_TRUE(view.HaveCoin(OutputRef(COutPoint(Hash256Of(9), 0))));
    // A cache over the view finds the pool's outputs as inputs.
    CCoinsViewCache cache(&view);
    // This holds although HaveCoin on the view denies transparent pool outputs, so the cache has
    // to fetch them as coins through LookupCoin.
    EXPECT_TRUE(cache.InputsAvailable(*Spending({Out(plain, 1), Out(pegging)})));
}

TEST_F(MemPoolCoinsView, PegOutMaturityAppliesToPoolCoins) {
    const CTransactionRef pegging = Pegging(2);
    Add(pool, pegging, 1000);
    LOCK(pool.m_pool_lock);
    CCoinsViewMemPool view(tip.get(), pool);
    CCoinsViewCache cache(&view);
    const CTransactionRef child = Spending({Out(pegging)});
    TxCheckState state;
    CAmount fee = 0;
    // Spending at height 20 a coin of height 0x7FFFFFFF gives a negative depth, so a peg-out
    // output cannot mature while its transaction is still in the pool.
    EXPECT_FALSE(CheckTxInputs(*child, state, cache, 20, fee));
    // The reason is checked too, since a missing input would also make the call fail.
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-premature-spend-of-pegout");
}

TEST_F(MemPoolCoinsView, ExtensionBlockOutputs) {
    const Output confirmed = MwebOutput(1);
    const Output spent_in_pool = MwebOutput(2);
    const Output left_unspent = MwebOutput(3);
    // The tip holds this output throughout; only the spend by `creator` in the pool makes the view
    // deny it.
    tip->MwebCache()->AddUTXO(5, confirmed);
    const CTransactionRef creator =
        TxBuilder()
            .Mweb(MwebPart({pooldriver::InputSpending(confirmed, 1)}, {spent_in_pool, left_unspent},
                           {FeeOnlyKernel(4)}))
            .Build();
    // Spends one of the two outputs of `creator`, leaving the other as the single unspent output
    // that the table takes from it.
    const CTransactionRef spender =
        TxBuilder()
            .Mweb(MwebPart({pooldriver::InputSpending(spent_in_pool, 2)}, {MwebOutput(5)},
                           {FeeOnlyKernel(6)}))
            .Build();
    const Output elsewhere = MwebOutput(7);
    tip->MwebCache()->AddUTXO(6, elsewhere);
    Add(pool, creator, 1000);
    Add(pool, spender, 1000);
    LOCK(pool.m_pool_lock);
    CCoinsViewMemPool view(tip.get(), pool);
    const struct {
        const char* name;
        const Output* output;
        bool present;
    } cases[] = {
        {"confirmed, spent in the pool", &confirmed, false},
        {"created and spent in the pool", &spent_in_pool, false},
        {"created in the pool", &left_unspent, true},
        {"confirmed elsewhere", &elsewhere, true},
    };
    for (const auto& c : cases) {
        const mw::Hash& id = c.output->GetOutputID();
        // Index 1 selects the extension output id in the reference. Unlike the transparent case,
        // HaveCoin here takes the pool into account, so it has to agree with MwebUTXO in each row.
        EXPECT_EQ(view.HaveCoin(OutputRef(std::in_place_index<1>, id)), c.present) << c.name;
        Output found;
        EXPECT_EQ(view.MwebUTXO(id, found), c.present) << c.name;
        if (c.present) {
            EXPECT_EQ(found.GetOutputID(), id) << c.name;
            EXPECT_EQ(found.GetCommitment(), c.output->GetCommitment()) << c.name;
        }
    }
    Output none;
    // An id that neither the pool nor the tip knows falls through both and is reported absent.
    EXPECT_FALSE(view.MwebUTXO(MwHashOf(99), none));
    EXPECT_FALSE(view.HaveCoin(OutputRef(std::in_place_index<1>, MwHashOf(99))));
}

// Tip checks answered from tables: which transactions are final, which meet
// their locks, and which lock points still hold.
class TableTip : public PoolTipChecks {
public:
    // Height 666 is the mark for stale lock points; points with another height, such as default
    // ones, count as valid.
    bool LockPointsStillValid(const LockPoints& lp) const override { return lp.height != 666; }
    bool IsTxFinalAtTip(const CTransaction& tx, int) const override {
        // With both sets empty each transaction is final and meets its locks, so a default
        // TableTip causes no removal by itself.
        return !not_final.count(tx.GetHash());
    }
    bool CheckSequenceLocks(const CTxMemPool&, const CTransaction& tx, int, LockPoints& lp,
                            bool use_existing) const override {
        // Recomputing leaves 42 in the caller's lock points, which lets a test see whether the new
        // points were stored in the entry.
        if (!use_existing) lp.height = 42;
        // The bool is the index: calls[0] counts recomputations, calls[1] reuses of existing
        // points. The array is mutable because the interface method is const.
        ++calls[use_existing];
        return !locked.count(tx.GetHash());
    }
    std::set<uint256> not_final;
    std::set<uint256> locked;
    mutable int calls[2] = {0, 0};
};

TEST_F(MemPoolCoinsView, DropNowInvalidAfterReorg) {
    // Coins confirmed at 2: at the next height 101 a coinbase has 99
    // confirmations, at 102 it has 100; peg-outs at 96 have 5 or 6.
    struct Spend {
        const char* name;
        bool coinbase;
        bool pegout;
        int coin_height;
        int next_height;
        bool stays;
    } cases[] = {
        {"coinbase at 99", true, false, 2, 101, false},
        {"coinbase at 100", true, false, 2, 102, true},
        {"peg-out at 5", false, true, 96, 101, false},
        {"peg-out at 6", false, true, 96, 102, true},
    };
    for (const Spend& c : cases) {
        CTxMemPool fresh;
        // The seed mixes both heights to keep the outpoints apart in the shared tip: 2 * 10 + 101
        // = 121, then 122, 1061 and 1062.
        const COutPoint coin = Confirm(static_cast<uint32_t>(c.coin_height * 10 + c.next_height),
                                       c.coin_height, c.coinbase, c.pegout);
        const CTransactionRef tx = Spending({coin});
        // The child spends only a pool output, so it has no immature coin of its own and leaves
        // just because its parent does.
        const CTransactionRef child = Spending({Out(tx)});
        {
            LOCK2(cs_main, fresh.m_pool_lock);
            // The fifth argument is the entry's flag for spending a coinbase; it is set in the
            // peg-out rows as well.
            fresh.AddEntryUnchecked(MemPoolEntry(tx, 1000, 0, 1, true, 0, LockPoints()), true);
            fresh.AddEntryUnchecked(MemPoolEntry(child, 1000, 0, 1, true, 0, LockPoints()), true);
            // The default TableTip passes everything, which leaves maturity at next_height as the
            // only ground for removal.
            fresh.DropNowInvalidAfterReorg(TableTip(), *tip, c.next_height,
                                           LOCKTIME_VERIFY_SEQUENCE | LOCKTIME_MEDIAN_TIME_PAST);
        }
        EXPECT_EQ(fresh.HasTx(tx->GetHash()), c.stays) << c.name;
        EXPECT_EQ(fresh.HasTx(child->GetHash()), c.stays) << c.name;
    }
    for (const Removal& r : recorder.Removals()) {
        EXPECT_EQ(r.reason, MemPoolRemovalReason::Reorganised);
    }
    // Two of the four rows are too young, and each loses a parent and a child: 2 * 2 = 4.
    EXPECT_EQ(recorder.Removals().size(), 4u);
}

TEST_F(MemPoolCoinsView, TipChecksAndLockPoints) {
    const CTransactionRef not_final = Spending({Confirm(1)});
    const CTransactionRef locked = Spending({Confirm(2)});
    const CTransactionRef stale = Spending({Confirm(3)});
    const CTransactionRef fine = Spending({Confirm(4)});
    const CTransactionRef child = Spending({Out(not_final)});
    LockPoints stale_points;
    stale_points.height = 666;
    TableTip checks;
    checks.not_final.insert(not_final->GetHash());
    checks.locked.insert(locked->GetHash());
    LOCK2(cs_main, pool.m_pool_lock);
    for (const CTransactionRef& tx : {not_final, locked, fine, child}) Add(pool, tx, 1000);
    // Added by hand rather than through Add, because the entry has to start with the stale lock
    // points.
    pool.AddEntryUnchecked(MemPoolEntry(stale, 1000, 0, 1, false, 0, stale_points), true);
    pool.DropNowInvalidAfterReorg(checks, *tip, 11, 3);
    EXPECT_FALSE(pool.HasTx(not_final->GetHash()));
    // The child is final itself; it leaves as a descendant of `not_final`.
    EXPECT_FALSE(pool.HasTx(child->GetHash()));
    EXPECT_FALSE(pool.HasTx(locked->GetHash()));
    EXPECT_TRUE(pool.HasTx(fine->GetHash()));
    ASSERT_TRUE(pool.HasTx(stale->GetHash()));
    // Stale lock points were recomputed and stored; valid ones reused.
    EXPECT_EQ(EntryOf(pool, stale).GetLockPoints().height, 42);
    EXPECT_EQ(EntryOf(pool, fine).GetLockPoints().height, 0);
    // Of five entries, `not_final` fails the finality check first and never reaches the lock
    // check. `stale` is the one recomputation; `locked`, `fine` and `child` reuse their points,
    // which makes three.
    EXPECT_EQ(checks.calls[0], 1);
    EXPECT_EQ(checks.calls[1], 3);
}

// Entries spending a coin the new tip lacks leave with their descendants,
// whatever their lock points say and with the consistency check on or off:
// a plain coin that is spent (by a coinbase spender or another), and an
// extension output the tip does not hold. Spends of the tip's coins and of
// pool outputs stay.
TEST_F(MemPoolCoinsView, ReorgDropsSpendsOfCoinsTheTipLacks) {
    const Output mweb_coin = MwebOutput(60);
    tip->MwebCache()->AddUTXO(1, mweb_coin);
    const CTransactionRef spends_coin = Spending({Confirm(61)});
    // Its input is not in the tip at all, so it survives only if pool outputs count as present.
    const CTransactionRef spends_pooled = Spending({Out(spends_coin)});
    const CTransactionRef spends_mweb_coin =
        TxBuilder()
            .Mweb(MwebPart({MwebInput(mweb_coin.GetOutputID())}, {MwebOutput(62)},
                           {FeeOnlyKernel(63)}))
            .Build();
    // Seeds 50 to 52 are never planted in the tip, which is how these inputs come to be missing.
    const struct {
        const char* name;
        CTransactionRef tx;
        bool spends_coinbase;
    } missing[] = {
        {"spent plain coin, coinbase flag", Spending({COutPoint(Hash256Of(50), 0)}), true},
        {"spent plain coin", Spending({COutPoint(Hash256Of(51), 0)}), false},
        {"absent extension output",
         TxBuilder()
             .Mweb(MwebPart({MwebInput(MwHashOf(52))}, {MwebOutput(53)}, {FeeOnlyKernel(54)}))
             .Build(),
         false},
    };
    for (const bool checking : {false, true}) {
        for (const auto& c : missing) {
            SCOPED_TRACE(std::string(c.name) + (checking ? ", checking" : ""));
            CTxMemPool fresh;
            fresh.SetCheckFrequency(checking ? 1 : 0);
            const CTransactionRef child =
                c.tx->vout.empty()
                    ? TxBuilder()
                          .Mweb(MwebPart({MwebInput(c.tx->m_mwebTx->GetOutputs()[0].GetOutputID())},
                                         {MwebOutput(55)}, {FeeOnlyKernel(56)}))
                          .Build()
                    : TxBuilder().Spend(Out(c.tx)).Pay(1000, P2pkhScript()).Build();
            TableTip checks;
            LOCK2(cs_main, fresh.m_pool_lock);
            fresh.AddEntryUnchecked(
                MemPoolEntry(c.tx, 1000, 0, 1, c.spends_coinbase, 0, LockPoints()), true);
            fresh.AddEntryUnchecked(Entry(child, 1000), true);
            for (const CTransactionRef& tx : {spends_coin, spends_pooled, spends_mweb_coin}) {
                fresh.AddEntryUnchecked(Entry(tx, 1000), true);
            }
            fresh.DropNowInvalidAfterReorg(checks, *tip, 11, 3);
            EXPECT_FALSE(fresh.HasTx(c.tx->GetHash()));
            EXPECT_FALSE(fresh.HasTx(child->GetHash()));
            // Five entries went in; the one with the missing coin and its child leave, and the
            // three whose inputs exist remain.
            EXPECT_EQ(fresh.size(), 3u);
            for (const CTransactionRef& tx : {spends_coin, spends_pooled, spends_mweb_coin}) {
                EXPECT_TRUE(fresh.HasTx(tx->GetHash()));
            }
        }
    }
    for (const Removal& r : recorder.Removals()) {
        EXPECT_EQ(r.reason, MemPoolRemovalReason::Reorganised);
    }
}

}  // namespace
