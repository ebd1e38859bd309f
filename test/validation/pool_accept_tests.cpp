// Memory pool acceptance against a real chainstate: a table of refusals
// with their codes, test acceptance, the limits bypass, the eviction of
// coins pulled in for a refused transaction; and the pool at the tip:
// relative locks on pool coins, stale lock points, finality by flags, and
// the refresh after a reorganisation.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/policy_tx.h>
#include <policy/policy.h>
#include <scheduler.h>
#include <script/sigcache.h>
#include <txmempool.h>
#include <util/moneystr.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;
using policytest::TxBuilder;

// The chain runs from height 0 to 150, so the pool judges each transaction as if for block 151.
// The lock and maturity sums below all start from that.
constexpr int TIP_HEIGHT = 150;
constexpr CAmount FUNDING = COIN;
// The highest sequence number that marks an input as replaceable. 0xFFFFFFFE, used below for the
// opposite, is one above it and does not signal.
constexpr uint32_t SIGNALS = 0xFFFFFFFD;

// Fixture that puts a pool on top of a chain made of headers only. No block is ever connected:
// SetUp sets the tip by hand and writes eight spendable coins to the coins database, and tests
// that need other coins put them into CoinsTip() themselves. Options, the standardness switch, the
// clock and the chain are global, so TearDown has to undo what a test leaves behind before the
// next one starts.
class PoolAccept : public BlockStorage {
public:
    static void SetUpTestSuite() { blockstoragetest::SizeScriptCaches(); }
    void SetUp() override {
        BlockStorage::SetUp();
        // Needed before any transaction is accepted, since TestAcceptanceAndTheLimitsBypass counts
        // the callbacks waiting here. The fixture starts no thread for the scheduler, so TearDown
        // drains what has queued up.
        GlobalMainSignals().AttachScheduler(m_scheduler);
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, false);
        // The tests pay to padded true scripts, so the standardness rules are off here. Some
        // refusals with TX_NONSTANDARD, such as the size minimum, hold even so.
        g_require_standard = false;
        // 22,650 seconds after TIME. FinalityAtTheTipByFlags needs the clock more than 100 seconds
        // ahead of the tip's median past time, and asserts that it is.
        SetMockTimeSeconds(TIME + 151 * 150);
        LOCK(cs_main);
        Chainstate& chainstate = State();
        // The database comes first because the cache made next sits on top of it, and CoinsTip()
        // is usable only after both.
        chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(1 << 20);
        // One header more than TIP_HEIGHT, because the first has height 0. An index into m_chain
        // is therefore a block height.
        m_chain = chaintest::AddHeaders(g_chainman.m_blockman, nullptr, TIP_HEIGHT + 1);
        chainstate.m_chain.SetTip(m_chain.back());
        CCoinsViewCache& coins = chainstate.CoinsTip();
        // Coins of height 1 that are neither coinbase nor peg-out (the two flags after the
        // height), so no maturity rule can get in the way of a test about something else.
        for (uint32_t i = 0; i < 8; ++i) {
            coins.PutCoin(Funding(i),
                          Coin(CTxOut(FUNDING, testlib::PaddedTrueScript()), 1, false, false),
                          false);
        }
        // The coins view has to name the same block as the active chain's tip, and this must be
        // set before the write so that the database records it with the coins.
        coins.SetBestBlock(m_chain.back()->GetBlockHash());
        // In the database only: a run must pull them into the cache.
        ASSERT_TRUE(coins.WriteToParent());
    }
    // The order matters: the pool is emptied first, callbacks are drained while the scheduler is
    // still attached, and the chain and the block index database under m_dir go before the base
    // fixture is torn down.
    void TearDown() override {
        RestoreOptions();
        g_require_standard = true;
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        GlobalMainSignals().DrainCallbackQueue();
        GlobalMainSignals().DetachScheduler();
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        g_block_tree_db.reset();
        BlockStorage::TearDown();
    }

    // The baseline the tests count on: replacement off, chains of at most 25. A test that forces
    // another option must add it here, or the value stays in the global gArgs for the tests that
    // follow.
    static void RestoreOptions() {
        gArgs.ForceOption("-mempoolreplacement", "0");
        gArgs.ForceOption("-limitancestorcount", "25");
        gArgs.ForceOption("-limitdescendantcount", "25");
        gArgs.ForceOption("-limitdescendantsize", "101");
        gArgs.ForceOption("-maxmempool", "300");
    }
    static Chainstate& State() { return g_chainman.GetActiveChainstate(); }
    // SetUp funds indexes 0 to 7 only; a higher index names a coin that does not exist.
    static COutPoint Funding(uint32_t i) { return testlib::FakeOutPoint(i, 0x77); }

    // Spends `inputs` into one output paying what they hold less `fee`.
    static CTransactionRef Spend(const std::vector<COutPoint>& inputs, CAmount in_value,
                                 CAmount fee, uint32_t sequence = CTxIn::SEQUENCE_FINAL,
                                 int32_t version = 2) {
        TxBuilder builder;
        // Version 2 is the default because relative locks in the sequence numbers apply only from
        // that version on.
        builder.Version(version);
        for (const COutPoint& in : inputs) builder.Spend(in.hash, in.n, sequence);
        // `in_value` must be the exact sum of the inputs: it is not looked up, and any error in it
        // silently becomes part of the fee. The padded script keeps the transaction above the
        // pool's minimum size, which a bare OP_TRUE output does not reach.
        builder.Pay(in_value - fee, testlib::PaddedTrueScript());
        return builder.Build();
    }

    // Note the order of the flags: `test` comes before `bypass` here, but AcceptToMemoryPool takes
    // them the other way round.
    bool Accept(const CTransactionRef& tx, TxCheckState& state, bool test = false,
                bool bypass = false, CAmount* fee = nullptr) {
        LOCK(cs_main);
        return AcceptToMemoryPool(m_pool, state, tx, nullptr, bypass, test, fee);
    }
    // ASSERT_TRUE returns from this helper only. After a failure the calling test is marked failed
    // but runs on.
    void MustAccept(const CTransactionRef& tx) {
        TxCheckState state;
        ASSERT_TRUE(Accept(tx, state)) << state.ToString();
    }

    // With a descendant limit of 2: a pool parent with outputs of FUNDING / 2
    // and FUNDING / 4 and `first`, a child spending the first; the parent is
    // then at its limit.
    CTransactionRef ParentAtItsLimit(CTransactionRef& first) {
        // The count includes the parent itself, so one child fills it. The option stays in force
        // after the return, until TearDown restores it.
        gArgs.ForceOption("-limitdescendantcount", "2");
        TxBuilder builder;
        builder.Spend(Funding(0).hash, Funding(0).n);
        // The two outputs leave a quarter of FUNDING as the parent's fee. Output 1 stays unspent,
        // for the caller to try a second child on.
        builder.Pay(FUNDING / 2, testlib::PaddedTrueScript())
            .Pay(FUNDING / 4, testlib::PaddedTrueScript());
        const CTransactionRef parent = builder.Build();
        MustAccept(parent);
        first = Spend({COutPoint(parent->GetHash(), 0)}, FUNDING / 2, 1000);
        MustAccept(first);
        return parent;
    }

    // Must outlive its use by the global signals, which is why TearDown detaches it before the
    // fixture is destroyed.
    CScheduler m_scheduler;
    // Entries belong to the block manager; these are plain pointers, indexed by height.
    std::vector<CBlockIndex*> m_chain;
};

// Each setup brings the pool, coins and options into the state it needs and returns the one
// transaction to be refused. The loop empties the pool before a case and restores the options
// after it, but coins put into CoinsTip() stay, so the cases that add some use outpoints of their
// own.
TEST_F(PoolAccept, RefusalsAndTheirCodes) {
    struct Case {
        const char* name;
        std::function<CTransactionRef(PoolAccept&)> setup;
        const char* reason;
        TxValidationResult result;
    };
    const Case cases[] = {
        {"conflict, replacement off",
         [](PoolAccept& t) {
             // The old transaction signals and the new one pays five times the fee, so with
             // replacement on this would succeed, as in ReplacementAndItsMessages. Only the option
             // stands in the way.
             t.MustAccept(Spend({Funding(0)}, FUNDING, 1000, SIGNALS));
             return Spend({Funding(0)}, FUNDING, 5000);
         },
         "txn-mempool-conflict", TxValidationResult::TX_POOL_POLICY},
        {"conflict not signalled",
         [](PoolAccept& t) {
             gArgs.ForceOption("-mempoolreplacement", "1");
             // Replacement is on and the fee is higher, which leaves the missing signal as the
             // only cause.
             t.MustAccept(Spend({Funding(0)}, FUNDING, 1000, 0xFFFFFFFE));
             return Spend({Funding(0)}, FUNDING, 5000);
         },
         "txn-mempool-conflict", TxValidationResult::TX_POOL_POLICY},
        {"already known",
         [](PoolAccept& t) {
             const CTransactionRef tx = Spend({testlib::FakeOutPoint(99)}, FUNDING, 1000);
             LOCK(cs_main);
             // The input does not exist, but the transaction's own first output does, as if it had
             // been confirmed already. That must give "already known" rather than "missing input".
             State().CoinsTip().PutCoin(COutPoint(tx->GetHash(), 0),
                                        Coin(tx->vout[0], TIP_HEIGHT, false, false), false);
             (void)t;
             return tx;
         },
         "txn-already-known", TxValidationResult::TX_ALREADY_KNOWN},
        {"missing input",
         [](PoolAccept&) { return Spend({testlib::FakeOutPoint(98)}, FUNDING, 1000); },
         "bad-txns-inputs-missingorspent", TxValidationResult::TX_INPUTS_MISSING},
        {"in the pool already",
         [](PoolAccept& t) {
             const CTransactionRef tx = Spend({Funding(0)}, FUNDING, 1000);
             // The second submission also spends an input that the pool has as spent, yet it must
             // be reported as a duplicate and not as a conflict with itself.
             t.MustAccept(tx);
             return tx;
         },
         "txn-already-in-mempool", TxValidationResult::TX_ALREADY_KNOWN},
        {"too long a chain",
         [](PoolAccept& t) {
             // The count includes the transaction itself: `a` counts 1, `b` counts 2, and the one
             // returned would count 3.
             gArgs.ForceOption("-limitancestorcount", "2");
             const CTransactionRef a = Spend({Funding(0)}, FUNDING, 1000);
             t.MustAccept(a);
             const CTransactionRef b = Spend({COutPoint(a->GetHash(), 0)}, a->vout[0].nValue, 1000);
             t.MustAccept(b);
             return Spend({COutPoint(b->GetHash(), 0)}, b->vout[0].nValue, 1000);
         },
         "too-long-mempool-chain", TxValidationResult::TX_POOL_POLICY},
        {"replacement at an equal fee rate",
         [](PoolAccept& t) {
             gArgs.ForceOption("-mempoolreplacement", "1");
             t.MustAccept(Spend({Funding(0)}, FUNDING, 1000, SIGNALS));
             // The sequence is the only difference from the old transaction. With SIGNALS here
             // too, both would have the same id and the refusal would be for a duplicate. Size and
             // fee are equal, so the fee rate is as well, and a replacement must be strictly
             // better.
             return Spend({Funding(0)}, FUNDING, 1000, 0xFFFFFFFE);
         },
         "insufficient fee", TxValidationResult::TX_POOL_POLICY},
        {"replacement adds an unconfirmed input",
         [](PoolAccept& t) {
             gArgs.ForceOption("-mempoolreplacement", "1");
             t.MustAccept(Spend({Funding(0)}, FUNDING, 1000, SIGNALS));
             const CTransactionRef other = Spend({Funding(1)}, FUNDING, 1000);
             t.MustAccept(other);
             // The output of `other` is in the pool only, and the old transaction did not spend
             // it. The fee of 50000 keeps the fee tests from refusing first.
             return Spend({Funding(0), COutPoint(other->GetHash(), 0)},
                          FUNDING + other->vout[0].nValue, 50000);
         },
         "replacement-adds-unconfirmed", TxValidationResult::TX_POOL_POLICY},
        {"too small without its witness",
         [](PoolAccept&) {
             return TxBuilder()
                 .Spend(Funding(0).hash, Funding(0).n)
                 .Pay(FUNDING - 1000, CScript() << OP_TRUE)
                 .Build();
         },
         "tx-size-small", TxValidationResult::TX_NONSTANDARD},
        {"height lock beyond the next block",
         [](PoolAccept&) {
             // Sequence 0 is needed, because a lock time is ignored when all inputs have the final
             // sequence. A height lock is met when it lies below the block's height, and 152 is
             // not below 151.
             CMutableTransaction tx(*Spend({Funding(0)}, FUNDING, 1000, 0));
             tx.nLockTime = TIP_HEIGHT + 2;
             return MakeTransactionRef(std::move(tx));
         },
         "non-final", TxValidationResult::TX_PREMATURE},
        {"below the pool's rolling minimum",
         [](PoolAccept& t) {
             // An eviction from a full pool raises the minimum above the
             // evicted fee rate; the same rate is then refused.
             gArgs.ForceOption("-maxmempool", "0");
             TxCheckState full;
             // With no room at all the transaction is evicted as soon as it is in, and that
             // eviction is what raises the minimum.
             EXPECT_FALSE(t.Accept(Spend({Funding(1)}, FUNDING, 1000), full));
             EXPECT_EQ(full.GetRejectReason(), "mempool full");
             // Room has to be back before the returned transaction is tried, or it would be
             // refused as "mempool full" again. The raised minimum lasts until the loop clears the
             // pool; later cases get the same fee accepted.
             RestoreOptions();
             return Spend({Funding(0)}, FUNDING, 1000);
         },
         "mempool min fee not met", TxValidationResult::TX_POOL_POLICY},
        {"replacement spends a child of what it replaces",
         [](PoolAccept& t) {
             gArgs.ForceOption("-mempoolreplacement", "1");
             const CTransactionRef a = Spend({Funding(0)}, FUNDING, 1000, SIGNALS);
             t.MustAccept(a);
             const CTransactionRef b = Spend({COutPoint(a->GetHash(), 0)}, a->vout[0].nValue, 1000);
             t.MustAccept(b);
             // Replacing `a` would also remove its child `b`, whose output this transaction needs.
             // Through `b`, `a` is both its ancestor and its conflict, so it could never be valid,
             // hence the consensus code.
             return Spend({Funding(0), COutPoint(b->GetHash(), 0)}, FUNDING + b->vout[0].nValue,
                          50000);
         },
         "bad-txns-spends-conflicting-tx", TxValidationResult::TX_CONSENSUS},
        {"replacement of 101 pool transactions",
         [](PoolAccept& t) {
             gArgs.ForceOption("-mempoolreplacement", "1");
             // The usual limit of 25 would stop the children long before there are 100 of them.
             gArgs.ForceOption("-limitdescendantcount", "200");
             constexpr int CHILDREN = 100;
             TxBuilder parent;
             // The 100 outputs of FUNDING / 200 pay out half of FUNDING, so the other half is the
             // parent's fee.
             parent.Spend(Funding(0).hash, Funding(0).n, SIGNALS);
             for (int i = 0; i < CHILDREN; ++i)
                 parent.Pay(FUNDING / 200, testlib::PaddedTrueScript());
             const CTransactionRef a = parent.Build();
             t.MustAccept(a);
             for (uint32_t i = 0; i < CHILDREN; ++i) {
                 t.MustAccept(Spend({COutPoint(a->GetHash(), i)}, a->vout[i].nValue, 1000));
             }
             // Conflicts with `a`, and so with its 100 children: 101 in all. The fee is half of
             // what `a` alone pays, though at a higher rate for the small size, so the expected
             // reason also shows that the count is tested before the total fees.
             return Spend({Funding(0)}, FUNDING, FUNDING / 4);
         },
         "too many potential replacements", TxValidationResult::TX_POOL_POLICY},
        {"pool full",
         [](PoolAccept&) {
             gArgs.ForceOption("-maxmempool", "0");
             return Spend({Funding(0)}, FUNDING, 1000);
         },
         "mempool full", TxValidationResult::TX_POOL_POLICY},
        {"below the relay fee", [](PoolAccept&) { return Spend({Funding(0)}, FUNDING, 0); },
         "min relay fee not met", TxValidationResult::TX_POOL_POLICY},
        {"immature peg-out",
         [](PoolAccept&) {
             LOCK(cs_main);
             // A peg-out coin, by the last flag, of height 146. Spent in block 151 it would be 5
             // blocks deep, which is too early.
             State().CoinsTip().PutCoin(
                 testlib::FakeOutPoint(50),
                 Coin(CTxOut(FUNDING, testlib::PaddedTrueScript()), TIP_HEIGHT - 4, false, true),
                 false);
             return Spend({testlib::FakeOutPoint(50)}, FUNDING, 1000);
         },
         "bad-txns-premature-spend-of-pegout", TxValidationResult::TX_PREMATURE},
        {"extension data before activation",
         [](PoolAccept&) {
             // There are no transparent inputs or outputs, so the extension part alone has to draw
             // the refusal.
             return TxBuilder()
                 .Mweb(policytest::MwebPart({}, {policytest::MwebOutput(3)},
                                            {policytest::FeeOnlyKernel(4)}))
                 .Build();
         },
         "mweb-before-activation", TxValidationResult::TX_NONSTANDARD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LOCK(m_pool.m_pool_lock);
            // Done before the setup, which may fill the pool again. It also drops the rolling
            // minimum fee that an earlier case may have raised.
            m_pool.Clear();
        }
        const CTransactionRef tx = c.setup(*this);
        TxCheckState state;
        EXPECT_FALSE(Accept(tx, state));
        EXPECT_TRUE(state.IsInvalid()) << state.ToString();
        EXPECT_EQ(state.GetRejectReason(), c.reason) << state.ToString();
        EXPECT_EQ(state.GetResult(), c.result);
        // Only the case that was in the pool before is there.
        EXPECT_EQ(m_pool.HasTx(tx->GetHash()), c.reason == std::string("txn-already-in-mempool"));
        RestoreOptions();
    }
}

TEST_F(PoolAccept, StrippedWitnessIsToldApart) {
    // A witness program spent with no witness at all passes without the
    // witness rules: the peer may hold the full transaction.
    CScript program;
    // OP_0 followed by 32 bytes is a version 0 witness script hash. Such a spend needs a witness,
    // and Spend() builds none.
    program << OP_0;
    program.PushBytes(std::vector<unsigned char>(32, 0x5a));
    LOCK(cs_main);
    State().CoinsTip().PutCoin(testlib::FakeOutPoint(70),
                               Coin(CTxOut(FUNDING, program), 1, false, false), false);
    TxCheckState state;
    EXPECT_FALSE(AcceptToMemoryPool(
        m_pool, state, Spend({testlib::FakeOutPoint(70)}, FUNDING, 1000), nullptr, false, false));
    // A code of its own matters because the id does not cover the witness: the complete
    // transaction has the same id and must not be taken for refused.
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_WITNESS_MISSING) << state.ToString();
    EXPECT_NE(state.GetRejectReason().find("script-verify-flag"), std::string::npos)
        << state.ToString();
}

TEST_F(PoolAccept, OneMoreSmallChildOfAParentAtItsLimit) {
    CTransactionRef first;
    const CTransactionRef parent = ParentAtItsLimit(first);
    // Over the descendant limit, but a direct child passes the relaxed test.
    MustAccept(Spend({COutPoint(parent->GetHash(), 1)}, FUNDING / 4, 1000));
    // A grandchild has two ancestors: the relaxed test refuses it.
    TxCheckState state;
    // It would count itself, `first` and the parent, three in all, while the relaxed test allows
    // one ancestor besides the transaction.
    EXPECT_FALSE(
        Accept(Spend({COutPoint(first->GetHash(), 0)}, first->vout[0].nValue, 1000), state));
    EXPECT_EQ(state.GetRejectReason(), "too-long-mempool-chain");
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
}

// Only a child of at most 10,000 virtual bytes gets the relaxed second
// ancestor test: a larger one is refused with the first test's message.
TEST_F(PoolAccept, LargeChildOfAParentAtItsLimitIsRefused) {
    CTransactionRef first;
    const CTransactionRef parent = ParentAtItsLimit(first);
    TxBuilder large;
    large.Spend(parent->GetHash(), 1);
    // 250 outputs of 80,000 satoshis pay out 20,000,000 of the 25,000,000 in the parent's output
    // 1. The fee is ample, so only the size sets this child apart from the small one accepted in
    // the test before.
    for (int i = 0; i < 250; ++i) large.Pay(FUNDING / 1250, testlib::PaddedTrueScript());
    const CTransactionRef child = large.Build();
    ASSERT_GT(TxVirtualSize(*child, 0, DEFAULT_BYTES_PER_SIGOP), 10000);
    TxCheckState state;
    EXPECT_FALSE(Accept(child, state));
    EXPECT_EQ(state.GetRejectReason(), "too-long-mempool-chain");
    EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
    // The reason alone could also mean too many ancestors; the debug message shows which limit was
    // hit.
    EXPECT_NE(state.GetDebugMessage().find("too many descendants"), std::string::npos)
        << state.ToString();
    EXPECT_FALSE(m_pool.HasTx(child->GetHash()));
}

// The two fee refusals of a replacement that pays a higher fee rate: less
// in total than what it replaces, or more by less than the incremental
// relay fee for its size; each names the replacement and both amounts.
TEST_F(PoolAccept, ReplacementShortOfFees) {
    gArgs.ForceOption("-mempoolreplacement", "1");
    struct Case {
        const char* name;
        CTransactionRef old_tx;
        CTransactionRef new_tx;
        std::string amounts;  // empty: the relay fee for the new size
        const char* text;
    };
    TxBuilder wide;
    wide.Spend(Funding(0).hash, Funding(0).n, SIGNALS);
    // Five outputs of 19,996,000 satoshis leave a fee of 20,000. The extra outputs make this
    // transaction so much larger that the 15,000 paid by its one-output replacement is a higher
    // rate but a lower total.
    for (int i = 0; i < 5; ++i) wide.Pay((FUNDING - 20000) / 5, testlib::PaddedTrueScript());
    // A remainder would be added to the fee, and the expected "0.0002" would no longer match.
    ASSERT_EQ((FUNDING - 20000) % 5, 0);
    const Case cases[] = {
        {"less in total", wide.Build(), Spend({Funding(0)}, FUNDING, 15000), "0.00015 < 0.0002",
         "less fees than conflicting txs"},
        {"too little more", Spend({Funding(0)}, FUNDING, 1000, SIGNALS),
         Spend({Funding(0)}, FUNDING, 1001, 0xFFFFFFFE), "", "not enough additional fees to relay"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        MustAccept(c.old_tx);
        std::string amounts = c.amounts;
        if (amounts.empty()) {
            const int64_t vsize = TxVirtualSize(*c.new_tx, 0, DEFAULT_BYTES_PER_SIGOP);
            // The replacement pays 1001 against 1000, one satoshi more, which must cover the
            // incremental fee for its whole size. That rate is per 1000 virtual bytes, and the
            // division rounds down.
            amounts = "0.00000001 < " + FormatAmount(DEFAULT_INCREMENTAL_RELAY_FEE * vsize / 1000);
        }
        TxCheckState state;
        EXPECT_FALSE(Accept(c.new_tx, state));
        EXPECT_EQ(state.GetRejectReason(), "insufficient fee");
        EXPECT_EQ(state.GetResult(), TxValidationResult::TX_POOL_POLICY);
        EXPECT_EQ(state.GetDebugMessage(), "rejecting replacement " + c.new_tx->GetHash().ToHex() +
                                               ", " + c.text + "; " + amounts);
        // A refused replacement must leave the pool as it was.
        EXPECT_TRUE(m_pool.HasTx(c.old_tx->GetHash()));
    }
}

TEST_F(PoolAccept, ReplacementAndItsMessages) {
    gArgs.ForceOption("-mempoolreplacement", "1");
    const CTransactionRef old_tx = Spend({Funding(0)}, FUNDING, 1000, SIGNALS);
    MustAccept(old_tx);
    TxCheckState equal;
    // Equal in size and fee, so the rates tie, and the message must show both of them.
    EXPECT_FALSE(Accept(Spend({Funding(0)}, FUNDING, 1000, 0xFFFFFFFE), equal));
    EXPECT_NE(equal.GetDebugMessage().find("; new feerate "), std::string::npos);
    EXPECT_NE(equal.GetDebugMessage().find(" <= old feerate "), std::string::npos);

    const CTransactionRef new_tx = Spend({Funding(0)}, FUNDING, 5000);
    std::vector<CTransactionRef> replaced;
    TxCheckState state;
    {
        LOCK(cs_main);
        // Called directly because Accept() passes no list for the replaced transactions.
        ASSERT_TRUE(AcceptToMemoryPool(m_pool, state, new_tx, &replaced, false, false))
            << state.ToString();
    }
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0]->GetHash(), old_tx->GetHash());
    EXPECT_FALSE(m_pool.HasTx(old_tx->GetHash()));
    EXPECT_TRUE(m_pool.HasTx(new_tx->GetHash()));
}

TEST_F(PoolAccept, TestAcceptanceAndTheLimitsBypass) {
    // An odd amount, so that the fee handed back cannot match by chance.
    const CTransactionRef tx = Spend({Funding(0)}, FUNDING, 1234);
    TxCheckState state;
    CAmount fee = 0;
    EXPECT_TRUE(Accept(tx, state, /*test=*/true, false, &fee)) << state.ToString();
    EXPECT_EQ(fee, 1234);
    // A test run goes through the checks but must leave no trace: nothing in the pool, and no
    // callback queued for listeners.
    EXPECT_EQ(m_pool.size(), 0u);
    EXPECT_EQ(GlobalMainSignals().PendingCallbackCount(), 0u);

    // No fee and a pool of no room: refused, unless the limits are
    // bypassed.
    gArgs.ForceOption("-maxmempool", "0");
    const CTransactionRef free_tx = Spend({Funding(1)}, FUNDING, 0);
    TxCheckState refused;
    EXPECT_FALSE(Accept(free_tx, refused));
    TxCheckState bypassed;
    // The bypass has to lift both the fee minimum and the trimming to size. If only the first were
    // lifted, the transaction would enter and be evicted at once.
    EXPECT_TRUE(Accept(free_tx, bypassed, false, /*bypass=*/true)) << bypassed.ToString();
    EXPECT_TRUE(m_pool.HasTx(free_tx->GetHash()));
}

TEST_F(PoolAccept, CoinsPulledInForARefusalAreEvicted) {
    const auto cached = [&](const COutPoint& outpoint) {
        LOCK(cs_main);
        return State().CoinsTip().IsOutPointCached(OutputRef(outpoint));
    };
    // Holds because SetUp wrote the coins through to the database. Without it the later check
    // would prove nothing.
    ASSERT_FALSE(cached(Funding(2)));
    TxCheckState state;
    // The fee can be worked out only once the input's value is known, so the coin has been read
    // into the cache by the time of this refusal. Were it left there, refused transactions could
    // grow the cache at no cost.
    EXPECT_FALSE(Accept(Spend({Funding(2)}, FUNDING, 0), state));
    EXPECT_EQ(state.GetRejectReason(), "min relay fee not met");
    EXPECT_FALSE(cached(Funding(2)));
    // An accepted one keeps them.
    MustAccept(Spend({Funding(2)}, FUNDING, 1000));
    EXPECT_TRUE(cached(Funding(2)));
}

TEST_F(PoolAccept, RelativeHeightLockOnAPoolCoin) {
    const CTransactionRef parent = Spend({Funding(0)}, FUNDING, 1000);
    MustAccept(parent);
    struct Case {
        uint32_t sequence;
        bool met;
    };
    // A pool coin counts as if mined in the next block, 151. A relative lock of n gives 151 + n -
    // 1 as the last height at which the spend is barred: 150 for n = 0, which block 151 passes,
    // and 151 for n = 1, which it does not.
    for (const Case& c : {Case{0, true}, Case{1, false}}) {
        SCOPED_TRACE(c.sequence);
        const CTransactionRef child =
            Spend({COutPoint(parent->GetHash(), 0)}, parent->vout[0].nValue, 1000, c.sequence);
        // cs_main is taken before the pool's lock, the same order as everywhere else in these
        // tests.
        LOCK(cs_main);
        LOCK(m_pool.m_pool_lock);
        LockPoints lp;
        EXPECT_EQ(CheckSequenceLocks(m_pool, *child, POOL_LOCKTIME_FLAGS, &lp, false), c.met);
        EXPECT_EQ(lp.height, TIP_HEIGHT + static_cast<int>(c.sequence));
        TxCheckState state;
        // A test run, so the child does not stay in the pool, where it would conflict with the
        // next case over the same coin.
        EXPECT_EQ(AcceptToMemoryPool(m_pool, state, child, nullptr, false, true), c.met);
        if (!c.met) { EXPECT_EQ(state.GetRejectReason(), "non-BIP68-final"); }
    }
}

TEST_F(PoolAccept, LockPointsGoStaleWhenTheirBlockLeaves) {
    LOCK(cs_main);
    // With a lock of 5 on a coin of height 140, the last barred height is 140 + 5 - 1 = 144, well
    // below 151. The lock is met, and the block it rests on is the one at height 140.
    State().CoinsTip().PutCoin(
        testlib::FakeOutPoint(60),
        Coin(CTxOut(FUNDING, testlib::PaddedTrueScript()), 140, false, false), false);
    const CTransactionRef tx = Spend({testlib::FakeOutPoint(60)}, FUNDING, 1000, 5);
    LockPoints lp;
    {
        LOCK(m_pool.m_pool_lock);
        ASSERT_TRUE(CheckSequenceLocks(m_pool, *tx, POOL_LOCKTIME_FLAGS, &lp, false));
    }
    EXPECT_EQ(lp.max_input_block, m_chain[140]);
    EXPECT_TRUE(LockPointsStillValid(&lp));
    // The tip falls back below block 140, and a fork of 12 blocks grows.
    State().m_chain.SetTip(m_chain[139]);
    // The fork covers heights 140 to 151, so fork[0] takes the place of m_chain[140] in the active
    // chain.
    const std::vector<CBlockIndex*> fork =
        chaintest::AddHeaders(g_chainman.m_blockman, m_chain[139], 12, 7);
    State().m_chain.SetTip(fork.back());
    // The lock would still be met by height, but the block it was worked out from is no longer in
    // the active chain, so the stored result may not be reused.
    EXPECT_FALSE(LockPointsStillValid(&lp));
    LockPoints fresh;
    LOCK(m_pool.m_pool_lock);
    EXPECT_TRUE(CheckSequenceLocks(m_pool, *tx, POOL_LOCKTIME_FLAGS, &fresh, false));
    // The coin still says height 140, and that height now belongs to the fork's first block.
    EXPECT_EQ(fresh.max_input_block, fork[0]);
    EXPECT_TRUE(LockPointsStillValid(&fresh));
}

TEST_F(PoolAccept, FinalityAtTheTipByFlags) {
    LOCK(cs_main);
    const int64_t mtp = m_chain.back()->MedianPastTime();
    // Sequence 0 again, since with a final sequence the lock time would be ignored and all three
    // checks would pass.
    CMutableTransaction tx = CMutableTransaction(*Spend({Funding(0)}, FUNDING, 1000, 0));
    // Locked until a time between the median past time and the clock.
    tx.nLockTime = static_cast<uint32_t>(mtp + 100);
    // The lock has to lie between the two times, or both ways of measuring would give the same
    // answer.
    ASSERT_LT(mtp + 100, MockableTimeSeconds());
    const CTransaction locked(tx);
    // With no flags the lock is compared with the clock, which is past it. Flag 2 compares it with
    // the tip's median past time, which is not, and adding flag 1 changes nothing.
    EXPECT_TRUE(IsTxFinalAtTip(locked, 0));
    EXPECT_FALSE(IsTxFinalAtTip(locked, 2));
    EXPECT_FALSE(IsTxFinalAtTip(locked, 3));
}

TEST_F(PoolAccept, RefreshAfterAReorganisation) {
    // Never submitted to the pool: it reaches it only through the disconnected transactions, as
    // one from a block that left the chain would.
    const CTransactionRef back = Spend({Funding(0)}, FUNDING, 1000);
    CMutableTransaction hogex_tx;
    hogex_tx.vin.emplace_back(Funding(1));
    hogex_tx.vout.emplace_back(FUNDING, testlib::PaddedTrueScript());
    // Marks the transaction as one that belongs to its block. It spends a funded coin and pays a
    // fee of nothing, but it is the refresh that has to drop it rather than put it back.
    hogex_tx.m_isHogEx = true;
    const CTransactionRef hogex = MakeTransactionRef(std::move(hogex_tx));
    DisconnectedTxPool disconnected;
    disconnected.Enqueue(back);
    disconnected.Enqueue(hogex);
    {
        LOCK(cs_main);
        LOCK(m_pool.m_pool_lock);
        // The last argument asks for the parked transactions to be tried on the pool again. Either
        // way the queue must come out empty.
        RefreshPoolAfterReorg(m_pool, disconnected, true);
    }
    EXPECT_TRUE(disconnected.empty());
    EXPECT_TRUE(m_pool.HasTx(back->GetHash()));
    EXPECT_FALSE(m_pool.HasTx(hogex->GetHash()));

    // Not put back: everything parked leaves.
    disconnected.Enqueue(back);
    {
        LOCK(cs_main);
        LOCK(m_pool.m_pool_lock);
        // `back` is still in the pool from the first half, so this shows that a refresh without
        // putting back also removes a parked transaction the pool already has.
        RefreshPoolAfterReorg(m_pool, disconnected, false);
    }
    EXPECT_FALSE(m_pool.HasTx(back->GetHash()));
}

}  // namespace
