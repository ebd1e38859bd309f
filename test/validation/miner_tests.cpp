// Block templates on a regtest chain mined by the template builder itself:
// the weight option's clamping and the fee option, package selection by
// ancestor fee rate (children of included parents compete with their own
// rate), the minimum package fee, the weight, sigop and extension-block
// weight limits at their edges, the misfit cut-off, finality and the
// extension-block gate; then the extension block with its HogEx from the
// first block after activation on; and the extra nonce, the block time and
// the commitment refresh.
#include <chainparams.h>
#include <consensus/merkle.h>
#include <deploymentstatus.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/hex.h>
#include <lib/index_tree.h>
#include <lib/network_params.h>
#include <lib/regtest_fixture.h>
#include <miner.h>
#include <mw/mw_chain_util.h>
#include <policy/policy.h>
#include <scheduler.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validation/pool_test_util.h>
#include <validationinterface.h>

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

// Sets the builder's running totals, so that the limits can be probed at
// their edges.
class BlockTemplateBuilderTestAccess {
public:
    static bool Fits(BlockTemplateBuilder& builder, uint64_t block_weight, int64_t block_sigops,
                     uint64_t block_mweb_weight, uint64_t size, int64_t sigops,
                     uint64_t mweb_weight) {
        builder.blockWeight = block_weight;
        builder.blockSigOpCost = block_sigops;
        builder.blockMwebWeight = block_mweb_weight;
        return builder.PackageFitsLimits(size, sigops, mweb_weight);
    }
};

namespace {

using mwtest::BuiltMwebTx;
using policytest::TxBuilder;

constexpr int MWEB_ACTIVATION_HEIGHT = 432;

// A transaction spending the fake outpoints `seeds` into `outputs` outputs
// of 10000 each.
CTransactionRef Fresh(std::vector<uint32_t> seeds, int outputs = 1) {
    TxBuilder b;
    for (uint32_t seed : seeds) b.Spend(testlib::FakeOutPoint(seed, 0x33));
    for (int i = 0; i < outputs; ++i) b.Pay(10000, testlib::PaddedTrueScript());
    return b.Build();
}

CTransactionRef Child(const std::vector<COutPoint>& parents, int outputs = 1) {
    TxBuilder b;
    for (const COutPoint& p : parents) b.Spend(p);
    for (int i = 0; i < outputs; ++i) b.Pay(1000, testlib::PaddedTrueScript());
    return b.Build();
}

int64_t VSize(const CTransactionRef& tx) {
    return MemPoolEntry(tx, 0, 0, 1, false, 0, LockPoints()).GetTxSize();
}

template <typename Bytes>
std::string HexOf(const Bytes& bytes) {
    const std::vector<unsigned char> v(bytes.begin(), bytes.end());
    return testlib::ToHex(v.data(), v.size());
}

std::vector<uint256> Txids(const CBlock& block) {
    std::vector<uint256> ids;
    for (const CTransactionRef& tx : block.vtx) ids.push_back(tx->GetHash());
    return ids;
}

// The node under test is a regtest fixture whose blocks really connect, so
// that every template passes the trial connection CreateNewBlock runs. Pool
// entries made up by a test spend coins the chain does not have: AddTx puts
// them into the coins cache first, each worth what its spender pays out
// plus the fee the test gives it, so the coinbase claims exactly the fees
// the inputs leave.
class Miner : public ::testing::Test {
protected:
    Miner() : m_node(std::make_unique<testlib::RegtestFixture>()), m_pool(m_node->Pool()) {}

    static const CChainParams& Chain() { return ActiveChainParams(); }
    static const Consensus::Params& Consensus() { return Chain().GetConsensus(); }
    void SetUp() override { m_time = Tip()->nTime; }

    static void SetTip(CBlockIndex* entry) {
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.GetActiveChainstate();
        chainstate.m_chain.SetTip(entry);
        chainstate.CoinsTip().SetBestBlock(entry->GetBlockHash());
    }
    CBlockIndex* Tip() { return m_node->Tip(); }

    std::unique_ptr<BlockTemplate> Template(
        const BlockTemplateBuilder::Options& options = BlockTemplateBuilder::Options()) {
        m_time += 150;
        SetMockTimeSeconds(m_time);
        BlockTemplateBuilder builder(m_pool, Chain(), options);
        return builder.CreateNewBlock(testlib::TrueScript());
    }

    // Mines the template: extra nonce, proof of work, then processed as a
    // new block, which must become the tip (its transactions leave the
    // pool, its extension block joins the chain state).
    CBlock MineOne() {
        std::unique_ptr<BlockTemplate> tmpl = Template();
        CBlock block = tmpl->block;
        unsigned int extra_nonce = 0;
        {
            LOCK(cs_main);
            BumpExtraNonce(block, Tip(), extra_nonce);
        }
        testlib::SolveBlock(block, Consensus());
        const auto shared = std::make_shared<const CBlock>(block);
        if (!m_node->Process(shared) || Tip()->GetBlockHash() != block.GetHash()) {
            throw std::runtime_error("the mined template did not become the tip");
        }
        return block;
    }
    void MineTo(int height) {
        while (Tip()->nHeight < height) MineOne();
    }
    bool MwebActiveNext() {
        LOCK(cs_main);
        return IsMwebDeploymentActive(Tip(), Consensus());
    }

    CTxMemPool::txiter AddTx(const CTransactionRef& tx, CAmount fee, int64_t sigops = 0) {
        ProvideInputs(*tx, fee);
        return pooltest::Add(m_pool, tx, fee, 0, 1, sigops);
    }

    // Puts the inputs of `tx` that neither the chain nor the pool holds
    // into the coins cache: the first carries what the known inputs lack.
    // A transaction spending only pool parents cannot be made to leave its
    // declared fee, so its shortfall goes onto the coin provided for its
    // first parent: a package then leaves at least what it declares.
    void ProvideInputs(const CTransaction& tx, CAmount fee) {
        if (tx.vin.empty()) return;
        LOCK(cs_main);
        CCoinsViewCache& coins = g_chainman.GetActiveChainstate().CoinsTip();
        CAmount owed = tx.GetValueOut() + fee;
        std::vector<COutPoint> missing;
        std::optional<COutPoint> parent_coin;
        for (const CTxIn& in : tx.vin) {
            if (const CTransactionRef parent = m_pool.GetTx(in.prevout.hash)) {
                owed -= parent->vout.at(in.prevout.n).nValue;
                const auto provided = m_provided.find(parent->GetHash());
                if (!parent_coin && provided != m_provided.end()) parent_coin = provided->second;
                continue;
            }
            Coin coin;
            if (coins.LookupCoin(in.prevout, coin)) {
                owed -= coin.out.nValue;
            } else {
                missing.push_back(in.prevout);
            }
        }
        if (missing.empty() && owed > 0 && parent_coin) {
            Coin coin;
            ASSERT_TRUE(coins.LookupCoin(*parent_coin, coin));
            coin.out.nValue += owed;
            coins.PutCoin(*parent_coin, std::move(coin), true);
            m_provided[tx.GetHash()] = *parent_coin;
            return;
        }
        for (const COutPoint& prevout : missing) {
            coins.PutCoin(prevout,
                          Coin(CTxOut(std::max<CAmount>(owed, 0), testlib::PaddedTrueScript()), 1,
                               false, false),
                          true);
            owed = 0;
        }
        if (!missing.empty())
            m_provided[tx.GetHash()] = missing.front();
        else if (parent_coin)
            m_provided[tx.GetHash()] = *parent_coin;
    }

    std::unique_ptr<testlib::RegtestFixture> m_node;
    CTxMemPool& m_pool;
    // The coin provided for each transaction's package, by txid.
    std::map<uint256, COutPoint> m_provided;
    uint32_t m_time{0};
};

TEST(MinerOptions, WeightIsClampedAndTheFeeRateParsed) {
    SelectNetwork("regtest");
    CTxMemPool pool;
    struct Case {
        std::optional<std::string> weight;
        std::optional<std::string> min_fee;
        uint64_t want_weight;
        CAmount want_rate;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 3996000, 1000},
        {"1000", std::nullopt, 4000, 1000},
        {"4000", std::nullopt, 4000, 1000},
        {"4001", std::nullopt, 4001, 1000},
        {"3995999", std::nullopt, 3995999, 1000},
        {"3996000", std::nullopt, 3996000, 1000},
        {"5000000", std::nullopt, 3996000, 1000},
        // Taken as unsigned: the largest value, clamped to the limit.
        {"-1", std::nullopt, 3996000, 1000},
        {"-3000000", std::nullopt, 3996000, 1000},
        {std::nullopt, "0.00002", 3996000, 2000},
        {std::nullopt, "0", 3996000, 0},
        {std::nullopt, "abc", 3996000, 1000},
        {std::nullopt, "-0.0001", 3996000, 1000},
    };
    for (const Case& c : cases) {
        ArgsManager args;
        if (c.weight) args.ForceOption("-blockmaxweight", *c.weight);
        if (c.min_fee) args.ForceOption("-blockmintxfee", *c.min_fee);
        BlockTemplateBuilder builder(pool, ActiveChainParams(),
                                     BlockTemplateBuilder::OptionsFromArgs(args));
        EXPECT_EQ(builder.MaxBlockWeight(), c.want_weight) << c.weight.value_or("(unset)");
        EXPECT_EQ(builder.MinPackageFeeRate().PerKvB(), c.want_rate)
            << c.min_fee.value_or("(unset)");
    }
}

TEST(MinerLimits, PackagesReachingALimitAreRefused) {
    SelectNetwork("regtest");
    CTxMemPool pool;
    BlockTemplateBuilder::Options options;
    options.maxBlockWeight = 100000;
    BlockTemplateBuilder builder(pool, ActiveChainParams(), options);
    struct Case {
        uint64_t block_weight;
        int64_t block_sigops;
        uint64_t block_mweb;
        uint64_t size;
        int64_t sigops;
        uint64_t mweb;
        bool fits;
    };
    const std::vector<Case> cases = {
        // Weight: 4 units per virtual byte, strictly below the limit.
        {4000, 400, 0, 23999, 0, 0, true},
        {4000, 400, 0, 24000, 0, 0, false},
        {99996, 400, 0, 0, 0, 0, true},
        {96000, 400, 0, 1000, 0, 0, false},
        // Sigops: at most 79999.
        {4000, 400, 0, 100, 79599, 0, true},
        {4000, 400, 0, 100, 79600, 0, false},
        {4000, 79999, 0, 100, 0, 0, true},
        // Extension-block weight: at most 19999.
        {4000, 400, 0, 100, 0, 19999, true},
        {4000, 400, 0, 100, 0, 20000, false},
        {4000, 400, 19000, 100, 0, 999, true},
        {4000, 400, 19000, 100, 0, 1000, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BlockTemplateBuilderTestAccess::Fits(builder, c.block_weight, c.block_sigops,
                                                       c.block_mweb, c.size, c.sigops, c.mweb),
                  c.fits)
            << c.block_weight << " " << c.block_sigops << " " << c.block_mweb << " + " << c.size
            << " " << c.sigops << " " << c.mweb;
    }
}

TEST_F(Miner, EmptyPoolGivesCoinbaseWithCommitment) {
    MineTo(10);
    g_lastTemplateTxCount.reset();
    std::unique_ptr<BlockTemplate> tmpl = Template();
    const CBlock& block = tmpl->block;
    ASSERT_EQ(block.vtx.size(), 1u);
    const CTransaction& coinbase = *block.vtx[0];
    EXPECT_TRUE(coinbase.IsCoinBase());
    // Height push, then OP_0.
    EXPECT_EQ(HexOf(coinbase.vin[0].scriptSig), "5b00");
    ASSERT_EQ(coinbase.vout.size(), 2u);
    EXPECT_EQ(coinbase.vout[0].nValue, BlockSubsidyAtHeight(11, Consensus()));
    EXPECT_EQ(coinbase.vout[0].scriptPubKey, testlib::TrueScript());
    ASSERT_EQ(tmpl->coinbaseCommitment.size(), 38u);
    EXPECT_EQ(std::vector<unsigned char>(coinbase.vout[1].scriptPubKey.begin(),
                                         coinbase.vout[1].scriptPubKey.end()),
              tmpl->coinbaseCommitment);
    EXPECT_EQ(tmpl->txFees, std::vector<CAmount>{0});
    EXPECT_EQ(tmpl->txSigOpCosts, std::vector<int64_t>{0});
    EXPECT_EQ(block.hashPrevBlock, Tip()->GetBlockHash());
    EXPECT_EQ(block.nNonce, 0u);
    EXPECT_EQ(block.nTime, m_time);
    EXPECT_EQ(block.nBits, chaintest::EASY_BITS);
    EXPECT_FALSE(block.mweb_block);
    EXPECT_EQ(g_lastTemplateTxCount, 0u);
    EXPECT_EQ(g_lastTemplateWeight, 4000u);
    EXPECT_EQ(g_lastTemplateMwebWeight, 0u);
}

TEST_F(Miner, PackagesGoInByAncestorScoreAndChildrenOfIncludedParentsCompeteAlone) {
    MineTo(5);
    // A pays little, but its child C2 pays so much that their package goes
    // first. C1 then stands alone at 100/vB, ahead of B at 70/vB, although
    // its package with A (still in the pool's totals) rates only ~52/vB.
    const CTransactionRef a = Fresh({1}, 2);
    const CTransactionRef c1 = Child({pooltest::Out(a, 0)});
    const CTransactionRef c2 = Child({pooltest::Out(a, 1)});
    const CTransactionRef b = Fresh({2});
    AddTx(a, 5 * VSize(a), 3);
    AddTx(c1, 100 * VSize(c1), 5);
    AddTx(c2, 1000 * VSize(c2));
    AddTx(b, 70 * VSize(b), 2);

    std::unique_ptr<BlockTemplate> tmpl = Template();
    const std::vector<uint256> want = {tmpl->block.vtx[0]->GetHash(), a->GetHash(), c2->GetHash(),
                                       c1->GetHash(), b->GetHash()};
    EXPECT_EQ(Txids(tmpl->block), want);
    const CAmount fees = 5 * VSize(a) + 100 * VSize(c1) + 1000 * VSize(c2) + 70 * VSize(b);
    EXPECT_EQ(tmpl->txFees, (std::vector<CAmount>{-fees, 5 * VSize(a), 1000 * VSize(c2),
                                                  100 * VSize(c1), 70 * VSize(b)}));
    EXPECT_EQ(tmpl->txSigOpCosts, (std::vector<int64_t>{0, 3, 0, 5, 2}));
    EXPECT_EQ(tmpl->block.vtx[0]->vout[0].nValue, BlockSubsidyAtHeight(6, Consensus()) + fees);
    EXPECT_EQ(g_lastTemplateTxCount, 4u);
}

TEST_F(Miner, LogsTheTemplateAndWithPrintPriorityEachRate) {
    MineTo(5);
    const CTransactionRef tx = Fresh({15});
    AddTx(tx, 10 * VSize(tx));
    gArgs.ForceOption("-printpriority", "1");
    LogCapture log;
    Template();
    const std::string text = log.NewText();
    gArgs.ForceOption("-printpriority", "0");
    EXPECT_NE(text.find("fee 0.00010000 TARNV/kvB txid " + tx->GetHash().ToHex() + "\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" txs: 1 fees: " + std::to_string(10 * VSize(tx)) +
                        " sigops: 400 MWEB weight: 0\n"),
              std::string::npos)
        << text;
}

TEST_F(Miner, MinimumPackageFeeEndsSelection) {
    MineTo(5);
    // At 1000 drimlets per 1000 virtual bytes a package owes its size.
    struct Case {
        CAmount below_owed;
        bool selected;
    };
    for (const Case c : {Case{0, true}, Case{1, false}}) {
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        const CTransactionRef rich = Fresh({10});
        const CTransactionRef edge = Fresh({11});
        AddTx(rich, 50 * VSize(rich));
        AddTx(edge, VSize(edge) - c.below_owed);
        std::unique_ptr<BlockTemplate> tmpl = Template();
        ASSERT_EQ(tmpl->block.vtx.size(), c.selected ? 3u : 2u) << c.below_owed;
        EXPECT_EQ(tmpl->block.vtx[1]->GetHash(), rich->GetHash());
    }
}

TEST_F(Miner, WeightLimitIsStrictAndTheCoinbaseShareReserved) {
    MineTo(5);
    const CTransactionRef tx = Fresh({20});
    AddTx(tx, 10 * VSize(tx));
    const uint64_t exact = 4000 + 4 * static_cast<uint64_t>(VSize(tx));
    struct Case {
        uint64_t limit;
        bool selected;
    };
    for (const Case c :
         {Case{exact, false}, Case{exact + 1, true}, Case{4000, false}, Case{1000, false}}) {
        BlockTemplateBuilder::Options options;
        options.maxBlockWeight = c.limit;
        std::unique_ptr<BlockTemplate> tmpl = Template(options);
        EXPECT_EQ(tmpl->block.vtx.size(), c.selected ? 2u : 1u) << c.limit;
    }
}

TEST_F(Miner, SigOpLimitCountsTheCoinbaseReservation) {
    MineTo(5);
    struct Case {
        int64_t sigops;
        bool selected;
    };
    // Sigops priced at nothing, so that only the sigop limit binds.
    const unsigned int bytes_per_sigop = g_bytes_per_sigop;
    g_bytes_per_sigop = 0;
    for (const Case c : {Case{79600, false}, Case{79599, true}}) {
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        const CTransactionRef tx = Fresh({30});
        AddTx(tx, 10 * VSize(tx), c.sigops);
        std::unique_ptr<BlockTemplate> tmpl = Template();
        EXPECT_EQ(tmpl->block.vtx.size(), c.selected ? 2u : 1u) << c.sigops;
    }
    g_bytes_per_sigop = bytes_per_sigop;
}

TEST_F(Miner, MisfitsInARowEndSelectionOnlyWhenTheBlockIsNearlyFull) {
    MineTo(5);
    const CTransactionRef small = Fresh({40});
    const uint64_t s = static_cast<uint64_t>(VSize(small));
    struct Case {
        int misfits;
        uint64_t limit;
        bool small_selected;
    };
    const std::vector<Case> cases = {
        // Within 4000 units of the limit from the start: 1000 misfits are
        // tolerated, the 1001st ends the selection.
        {1000, 4000 + 4 * s + 4, true},
        {1001, 4000 + 4 * s + 4, false},
        // Far from full: misfits never end it.
        {1001, 8000, true},
    };
    for (const Case& c : cases) {
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        AddTx(small, 2 * s);
        for (int i = 0; i < c.misfits; ++i) {
            // Too large for either limit, and ranked above the small one.
            const CTransactionRef big = Fresh({1000 + static_cast<uint32_t>(i)}, 40);
            AddTx(big, 10 * VSize(big));
        }
        BlockTemplateBuilder::Options options;
        options.maxBlockWeight = c.limit;
        std::unique_ptr<BlockTemplate> tmpl = Template(options);
        ASSERT_EQ(tmpl->block.vtx.size(), c.small_selected ? 2u : 1u)
            << c.misfits << " misfits, limit " << c.limit;
        if (c.small_selected) {
            EXPECT_EQ(tmpl->block.vtx[1]->GetHash(), small->GetHash());
        }
    }
}

TEST(MinerPegIns, CanonicalPegInOutputsMustMatchTheDeclaredPegIns) {
    const mw::Hash k1 = policytest::MwHashOf(1);
    const mw::Hash k2 = policytest::MwHashOf(2);
    auto tx_paying = [](std::vector<std::pair<CAmount, mw::Hash>> pegins) {
        TxBuilder b;
        b.Spend(testlib::FakeOutPoint(1));
        b.Pay(5000, testlib::PaddedTrueScript());
        for (const auto& [amount, kernel] : pegins) b.Pay(amount, testlib::PegInScript(kernel));
        return b.Build();
    };
    struct Case {
        std::vector<std::pair<CAmount, mw::Hash>> outputs;
        std::vector<PegInCoin> declared;
        bool match;
    };
    const std::vector<Case> cases = {
        {{}, {}, true},
        {{{100, k1}}, {PegInCoin(100, k1)}, true},
        {{{100, k1}, {200, k2}}, {PegInCoin(200, k2), PegInCoin(100, k1)}, true},
        // The amount differs from the kernel's.
        {{{101, k1}}, {PegInCoin(100, k1)}, false},
        // A declared peg-in that no output carries.
        {{}, {PegInCoin(100, k1)}, false},
        {{{100, k1}}, {PegInCoin(100, k1), PegInCoin(100, k2)}, false},
        // An output for a kernel that declares nothing.
        {{{100, k1}}, {}, false},
        // Equal pairs count once, so a second equal output has no partner.
        {{{100, k1}, {100, k1}}, {PegInCoin(100, k1), PegInCoin(100, k1)}, false},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(MwebBlockMiner::PegInsMatch(*tx_paying(cases[i].outputs), cases[i].declared),
                  cases[i].match)
            << "case " << i;
    }
}

// ---------------------------------------------------------------------------
// The extension block

const mw::Hash& KernelId(const BuiltMwebTx& built) {
    return built.tx->GetKernels().at(0).GetKernelID();
}
CAmount PegInAmount(const BuiltMwebTx& built) { return *built.tx->GetKernels().at(0).GetPegIn(); }
CAmount MwebFee(const BuiltMwebTx& built) {
    CAmount fee = 0;
    for (const Kernel& k : built.tx->GetKernels()) fee += k.GetFee().value_or(0);
    return fee;
}

// A canonical transaction paying the peg-in of `built` from a fake input,
// carrying the extension-block part.
CTransactionRef PegInTx(const BuiltMwebTx& built, uint32_t seed) {
    TxBuilder b;
    b.Spend(testlib::FakeOutPoint(seed, 0x44));
    b.Pay(PegInAmount(built), testlib::PegInScript(KernelId(built)));
    b.Mweb(built.tx);
    return b.Build();
}

CTransactionRef MwebOnlyTx(const BuiltMwebTx& built) {
    TxBuilder b;
    b.Mweb(built.tx);
    return b.Build();
}

std::string HogExScriptHex(const mw::Block::CPtr& mweb) {
    return "5820" +
           HexOf(std::vector<unsigned char>(mweb->GetHash().data(), mweb->GetHash().data() + 32));
}

TEST_F(Miner, UnselectableParentsKeepTheirDescendantsOut) {
    MineTo(20);
    ASSERT_FALSE(MwebActiveNext());
    mwtest::MwebTxFactory factory;
    struct Case {
        std::string name;
        std::function<TxBuilder()> parent;
    };
    const std::vector<Case> cases = {
        {"lock time far above the chain",
         [] {
             TxBuilder b;
             b.Spend(testlib::FakeOutPoint(50, 0x33).hash, 0, 0);
             b.Pay(10000, testlib::PaddedTrueScript());
             b.tx.nLockTime = 1000;
             return b;
         }},
        {"extension part before activation",
         [&] {
             const BuiltMwebTx pegin = factory.PegIn({5000}, 100);
             TxBuilder b;
             b.Spend(testlib::FakeOutPoint(60, 0x44));
             b.Pay(10000, testlib::PaddedTrueScript());
             b.Pay(PegInAmount(pegin), testlib::PegInScript(KernelId(pegin)));
             b.Mweb(pegin.tx);
             return b;
         }},
    };
    for (const Case& c : cases) {
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        const CTransactionRef parent = c.parent().Build();
        const CTransactionRef child = Child({pooltest::Out(parent, 0)});
        const CTransactionRef plain = Fresh({61});
        AddTx(parent, 1000 * VSize(parent));
        AddTx(child, 1000 * VSize(child));
        AddTx(plain, 10 * VSize(plain));
        std::unique_ptr<BlockTemplate> tmpl = Template();
        ASSERT_EQ(tmpl->block.vtx.size(), 2u) << c.name;
        EXPECT_EQ(tmpl->block.vtx[1]->GetHash(), plain->GetHash()) << c.name;
        EXPECT_FALSE(tmpl->block.mweb_block) << c.name;
    }
}

TEST_F(Miner, TemplatesAfterActivationEndWithTheHogEx) {
    MineTo(MWEB_ACTIVATION_HEIGHT - 2);
    EXPECT_FALSE(MwebActiveNext());
    MineOne();
    ASSERT_TRUE(MwebActiveNext());

    // With nothing to peg in, the first HogEx has no inputs at all and
    // carries nothing: output 0 holds zero.
    {
        std::unique_ptr<BlockTemplate> tmpl = Template();
        const CTransactionRef& hogex = tmpl->block.vtx.back();
        ASSERT_TRUE(hogex->m_isHogEx);
        EXPECT_TRUE(hogex->vin.empty());
        ASSERT_FALSE(hogex->vout.empty());
        EXPECT_EQ(hogex->vout[0].nValue, 0);
    }

    // The first extension block: the HogEx spends only the block's peg-in
    // outputs and holds their amounts less the extension-block fees.
    mwtest::MwebTxFactory factory;
    const BuiltMwebTx pegin = factory.PegIn({400000, 300000}, 50000);
    const CTransactionRef pegin_tx = PegInTx(pegin, 70);
    AddTx(pegin_tx, 200000, 4);
    const CBlock first = MineOne();
    ASSERT_EQ(first.vtx.size(), 3u);
    EXPECT_EQ(first.vtx[1]->GetHash(), pegin_tx->GetHash());
    EXPECT_FALSE(first.vtx[1]->m_mwebTx);
    const CTransaction& hogex = *first.vtx.back();
    EXPECT_TRUE(hogex.m_isHogEx);
    ASSERT_EQ(hogex.vin.size(), 1u);
    EXPECT_EQ(hogex.vin[0].prevout, COutPoint(pegin_tx->GetHash(), 0));
    ASSERT_EQ(hogex.vout.size(), 1u);
    EXPECT_EQ(hogex.vout[0].nValue, PegInAmount(pegin) - MwebFee(pegin));
    ASSERT_TRUE(first.mweb_block);
    EXPECT_EQ(HexOf(hogex.vout[0].scriptPubKey), HogExScriptHex(first.mweb_block));
    EXPECT_EQ(first.mweb_block->GetHeight(), MWEB_ACTIVATION_HEIGHT);

    // Nothing in the pool: the HogEx re-creates the previous amount under
    // the new header.
    std::unique_ptr<BlockTemplate> empty = Template();
    ASSERT_EQ(empty->block.vtx.size(), 2u);
    const CTransaction& carry = *empty->block.vtx.back();
    ASSERT_EQ(carry.vin.size(), 1u);
    EXPECT_EQ(carry.vin[0].prevout, COutPoint(hogex.GetHash(), 0));
    ASSERT_EQ(carry.vout.size(), 1u);
    EXPECT_EQ(carry.vout[0].nValue, hogex.vout[0].nValue);
    EXPECT_EQ(HexOf(carry.vout[0].scriptPubKey), HogExScriptHex(empty->block.mweb_block));
    EXPECT_EQ(empty->txFees, (std::vector<CAmount>{0, 0}));
    EXPECT_EQ(empty->txSigOpCosts, (std::vector<int64_t>{0, 0}));

    // Extension-only spends: one paying on inside, one pegging out. They
    // have no list slot; their fees and sigops show in the HogEx's slots and
    // their fees in the coinbase.
    const BuiltMwebTx inside = factory.Spend({pegin.coins[0]}, {300000}, 100000);
    const CScript pegout_script = testlib::PaddedTrueScript();
    const std::vector<uint8_t> pegout_bytes(pegout_script.begin(), pegout_script.end());
    const BuiltMwebTx pegout =
        factory.Spend({pegin.coins[1]}, {}, 70000, {PegOutCoin(230000, pegout_bytes)});
    AddTx(MwebOnlyTx(inside), MwebFee(inside), 6);
    AddTx(MwebOnlyTx(pegout), MwebFee(pegout), 1);
    std::unique_ptr<BlockTemplate> spends = Template();
    const CBlock& block = spends->block;
    ASSERT_EQ(block.vtx.size(), 2u);
    const CTransaction& hog = *block.vtx.back();
    ASSERT_EQ(hog.vin.size(), 1u);
    EXPECT_EQ(hog.vin[0].prevout, COutPoint(hogex.GetHash(), 0));
    ASSERT_EQ(hog.vout.size(), 2u);
    EXPECT_EQ(hog.vout[0].nValue, hogex.vout[0].nValue - 100000 - 70000 - 230000);
    EXPECT_EQ(HexOf(hog.vout[0].scriptPubKey), HogExScriptHex(block.mweb_block));
    EXPECT_EQ(hog.vout[1].nValue, 230000);
    EXPECT_EQ(hog.vout[1].scriptPubKey, pegout_script);
    EXPECT_EQ(spends->txFees, (std::vector<CAmount>{-170000, 170000}));
    EXPECT_EQ(spends->txSigOpCosts, (std::vector<int64_t>{0, 7}));
    EXPECT_EQ(block.vtx[0]->vout[0].nValue,
              BlockSubsidyAtHeight(MWEB_ACTIVATION_HEIGHT + 1, Consensus()) + 170000);
    EXPECT_EQ(g_lastTemplateTxCount, 0u);
    EXPECT_GT(*g_lastTemplateMwebWeight, 0u);
}

// A pool holding more extension weight than a template takes: the large
// peg-ins (the best fee rate) go in until the next would reach 20,000, the
// small ones fill the rest, and the whole template stays below 20,000 and
// connects (CreateNewBlock checks it).
TEST_F(Miner, ExtensionWeightOfAWholeTemplateStaysBelowTheLimit) {
    MineTo(MWEB_ACTIVATION_HEIGHT - 1);
    ASSERT_TRUE(MwebActiveNext());
    mwtest::MwebTxFactory factory;
    const std::vector<uint64_t> hundred(100, 10000);
    std::vector<CTransactionRef> large;
    uint64_t large_weight = 0;
    for (uint32_t i = 0; i < 12; ++i) {
        const BuiltMwebTx pegin = factory.PegIn(hundred, 100000);
        large_weight = pegin.tx->GetBody().CalcWeight();
        large.push_back(PegInTx(pegin, 200 + i));
        AddTx(large.back(), 10000000 + 100000 * i);
    }
    // Eleven fit, twelve do not.
    ASSERT_LT(11 * large_weight, TEMPLATE_MAX_MWEB_WEIGHT);
    ASSERT_GE(12 * large_weight, TEMPLATE_MAX_MWEB_WEIGHT);
    std::vector<CTransactionRef> small;
    for (uint32_t i = 0; i < 3; ++i) {
        small.push_back(PegInTx(factory.PegIn({10000}, 1000), 300 + i));
        AddTx(small.back(), 100000);
    }

    std::unique_ptr<BlockTemplate> tmpl = Template();
    const CBlock& block = tmpl->block;
    ASSERT_TRUE(block.mweb_block);
    const uint64_t weight = block.mweb_block->GetTxBody().CalcWeight();
    EXPECT_EQ(*g_lastTemplateMwebWeight, weight);
    EXPECT_LT(weight, TEMPLATE_MAX_MWEB_WEIGHT);
    EXPECT_GE(weight + large_weight, TEMPLATE_MAX_MWEB_WEIGHT);
    std::set<uint256> in_block;
    for (const CTransactionRef& tx : block.vtx) in_block.insert(tx->GetHash());
    // The best-paying large ones: all but the first added.
    for (size_t i = 0; i < large.size(); ++i) {
        EXPECT_EQ(in_block.count(large[i]->GetHash()), i == 0 ? 0u : 1u) << i;
    }
    for (const CTransactionRef& tx : small) EXPECT_EQ(in_block.count(tx->GetHash()), 1u);
    // The template connected: CreateNewBlock throws on one that does not.
}

TEST_F(Miner, RefusedExtensionPartsLeaveTheirPackageOut) {
    MineTo(MWEB_ACTIVATION_HEIGHT - 1);
    ASSERT_TRUE(MwebActiveNext());
    mwtest::MwebTxFactory factory;
    const BuiltMwebTx good = factory.PegIn({400000}, 10000);
    const BuiltMwebTx bad = factory.PegIn({600000}, 10000);
    // The canonical output pays one drimlet more than the kernel declares.
    TxBuilder mismatched;
    mismatched.Spend(testlib::FakeOutPoint(80, 0x44));
    mismatched.Pay(PegInAmount(bad) + 1, testlib::PegInScript(KernelId(bad)));
    mismatched.Pay(20000, testlib::PaddedTrueScript());
    mismatched.Mweb(bad.tx);
    const CTransactionRef bad_tx = mismatched.Build();
    const CTransactionRef bad_child = Child({pooltest::Out(bad_tx, 1)});
    const CTransactionRef good_tx = PegInTx(good, 81);
    AddTx(bad_tx, 5000 * VSize(bad_tx));
    AddTx(bad_child, 5000 * VSize(bad_child));
    AddTx(good_tx, 100000);
    std::unique_ptr<BlockTemplate> tmpl = Template();
    ASSERT_EQ(tmpl->block.vtx.size(), 3u);
    EXPECT_EQ(tmpl->block.vtx[1]->GetHash(), good_tx->GetHash());
    EXPECT_EQ(tmpl->block.vtx[2]->vout[0].nValue, PegInAmount(good) - MwebFee(good));
}

TEST_F(Miner, RefusedExtensionPartsLogWhyAndChangeNothing) {
    MineTo(3);
    using policytest::FeeOnlyKernel;
    using policytest::MwebPart;
    using policytest::PegInKernel;
    using policytest::PegOutKernel;
    const CScript script = testlib::PaddedTrueScript();
    struct Case {
        std::string log;
        std::vector<Kernel> kernels;
        // Canonical peg-in outputs: (amount, index of the kernel paid).
        std::vector<std::pair<CAmount, size_t>> pegin_outputs;
    };
    const std::vector<Case> cases = {
        {"Peg-in Mismatch", {PegInKernel(1, 101)}, {{100, 0}}},
        {"Invalid total peg-in amount",
         {PegInKernel(2, MAX_MONEY), PegInKernel(3, MAX_MONEY)},
         {{MAX_MONEY, 0}, {MAX_MONEY, 1}}},
        {"Invalid total peg-out amount",
         {PegOutKernel(4, MAX_MONEY, script), PegOutKernel(5, 1, script)},
         {}},
        {"Invalid MWEB fee amount", {FeeOnlyKernel(6, MAX_MONEY + 1)}, {}},
        // Well within the totals, but its signatures are made up.
        {"Failed to add MWEB transaction", {FeeOnlyKernel(7, 1000)}, {}},
    };
    mwtest::MwebTxFactory factory;
    const BuiltMwebTx accepted = factory.PegIn({400000}, 10000);
    const CTransactionRef accepted_tx = PegInTx(accepted, 95);
    for (const Case& c : cases) {
        MwebBlockMiner miner;
        LOCK(cs_main);
        miner.NewBlock(4);
        ASSERT_TRUE(miner.AddMwebTransaction(pooltest::Entry(accepted_tx, 100000)));
        const CAmount change = miner.AmountChange();
        EXPECT_EQ(change, PegInAmount(accepted) - MwebFee(accepted));

        TxBuilder b;
        b.Spend(testlib::FakeOutPoint(96, 0x44));
        for (const auto& [amount, kernel] : c.pegin_outputs) {
            b.Pay(amount, testlib::PegInScript(c.kernels[kernel].GetKernelID()));
        }
        b.Mweb(MwebPart({}, {}, c.kernels));
        LogCapture log;
        EXPECT_FALSE(miner.AddMwebTransaction(pooltest::Entry(b.Build(), 1000))) << c.log;
        EXPECT_NE(log.NewText().find(c.log + "\n"), std::string::npos) << c.log;
        EXPECT_EQ(miner.AmountChange(), change) << c.log;
        EXPECT_EQ(miner.HogExInputs().size(), 1u) << c.log;
        EXPECT_TRUE(miner.PegOutOutputs().empty()) << c.log;
        EXPECT_EQ(miner.MwebOnlyFees(), 0) << c.log;
    }
}

TEST_F(Miner, UnreadablePreviousBlockFailsTheRequestInsteadOfTheNode) {
    MineTo(MWEB_ACTIVATION_HEIGHT - 1);
    ASSERT_TRUE(MwebActiveNext());
    // A tip whose block data never arrived.
    CBlockIndex* missing;
    {
        LOCK(cs_main);
        missing = g_chainman.m_blockman.AddHeaderToIndex(
            chaintest::HeaderOn(Tip()->GetBlockHash(), Tip()->nTime + 150));
    }
    SetTip(missing);
    try {
        Template();
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "AddHogEx: failed to read block " +
                                             missing->GetBlockHash().ToHex() + " from disk");
    }
    // The locks were released: the next request on a readable tip works.
    SetTip(missing->pprev);
    mwtest::MwebTxFactory factory;
    AddTx(PegInTx(factory.PegIn({400000}, 10000), 90), 100000);
    EXPECT_EQ(Template()->block.vtx.size(), 3u);
}

// A previous block whose stored bytes changed since it was connected (same
// header, its HogEx damaged) fails the template request, not the node: the
// read refuses it, naming the damage. Each case rewrites the tip's stored
// block with one change to its HogEx.
TEST_F(Miner, DamagedHogExOfThePreviousBlockFailsTheRequestInsteadOfTheNode) {
    MineTo(MWEB_ACTIVATION_HEIGHT - 1);
    ASSERT_TRUE(MwebActiveNext());
    const CBlock stored = MineOne();
    ASSERT_TRUE(stored.vtx.back()->m_isHogEx);
    const CBlockIndex* tip = Tip();
    const FlatFilePos pos = WITH_LOCK(cs_main, FilePositionsOf(*tip).data);
    const auto rewrite = [&](const CBlock& block) {
        CDataStream bytes(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        bytes << block;
        FILE* file = OpenBlockFile(pos);
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        ASSERT_EQ(std::fclose(file), 0);
    };
    struct Case {
        const char* name;
        std::function<void(CMutableTransaction&)> damage;
        std::string damage_named;
    };
    const std::string hash = tip->GetBlockHash().ToHex();
    const Case cases[] = {
        {"no outputs",
         [](CMutableTransaction& hogex) {
             hogex.vin.emplace_back(testlib::FakeOutPoint(97), CScript(), CTxIn::SEQUENCE_FINAL);
             hogex.vout.clear();
         },
         "it does not decode ("},
        {"a negative amount", [](CMutableTransaction& hogex) { hogex.vout[0].nValue = -1; },
         "its transactions do not match its merkle root"},
        {"an amount past the money range",
         [](CMutableTransaction& hogex) { hogex.vout[0].nValue = MAX_MONEY + 1; },
         "its transactions do not match its merkle root"},
        {"the whole money range",
         [](CMutableTransaction& hogex) { hogex.vout[0].nValue = MAX_MONEY; },
         "its transactions do not match its merkle root"},
    };
    mwtest::MwebTxFactory factory;
    AddTx(PegInTx(factory.PegIn({400000}, 10000), 90), 100000);
    for (const Case& c : cases) {
        CBlock damaged = stored;
        CMutableTransaction hogex(*damaged.vtx.back());
        c.damage(hogex);
        damaged.vtx.back() = MakeTransactionRef(std::move(hogex));
        ASSERT_EQ(damaged.GetHash(), stored.GetHash());
        rewrite(damaged);
        try {
            Template();
            ADD_FAILURE() << c.name << ": no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(
                std::string(e.what()).rfind(
                    "AddHogEx: failed to read block " + hash + " from disk (" + c.damage_named, 0),
                0u)
                << c.name << ": " << e.what();
        }
    }
    // The sound bytes again: the request works.
    rewrite(stored);
    EXPECT_EQ(Template()->block.vtx.size(), 3u);
}

// Needs the trial connection on a throw-away view: every template spends
// coins of the chain state and connects on top of the tip.
TEST_F(Miner, TemplatesConnectOnRealCoins) {
    MineTo(120);
    {
        LOCK(cs_main);
        CCoinsViewCache& coins = g_chainman.GetActiveChainstate().CoinsTip();
        for (uint32_t i = 0; i < 4; ++i) {
            coins.PutCoin(testlib::FakeOutPoint(i, 0x33),
                          Coin(CTxOut(100000, testlib::PaddedTrueScript()), 1, false, false),
                          false);
        }
    }
    const CTransactionRef a = Fresh({0}, 2);
    AddTx(a, 100000 - 20000);
    AddTx(Child({pooltest::Out(a, 0), pooltest::Out(a, 1)}), 20000 - 1000);
    AddTx(Fresh({1, 2}), 200000 - 10000);
    std::unique_ptr<BlockTemplate> tmpl = Template();
    EXPECT_EQ(tmpl->block.vtx.size(), 4u);
    BlockCheckState state;
    LOCK(cs_main);
    EXPECT_TRUE(TestBlockValidity(state, Chain(), tmpl->block, Tip(), false, false))
        << state.ToString();
}

// "-blockversion" sets the template's version on a chain without
// retargeting (regtest); unset, the version signals the deployments due. A
// version the chain's rules refuse fails the template request.
TEST_F(Miner, BlockVersionOptionOverridesTheVersionOnRegtest) {
    ASSERT_TRUE(Consensus().fNoRetargeting);
    MineTo(10);
    int32_t signalling = 0;
    {
        LOCK(cs_main);
        signalling = ComputeNextBlockVersion(Tip(), Consensus());
    }
    struct Unset {
        static void Now() {
            gArgs.WithSettingsLocked(
                [](util::SettingsStore& s) { s.forced_values.erase("blockversion"); });
        }
        ~Unset() { Now(); }
    } unset;
    struct Case {
        const char* value;  // null: unset
        int32_t version;    // 0: the request fails
    };
    const Case cases[] = {
        {nullptr, signalling}, {"536870912", 0x20000000}, {"805306368", 0x30000000}, {"4", 0},
        {nullptr, signalling},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value) {
            gArgs.ForceOption("-blockversion", c.value);
        } else {
            Unset::Now();
        }
        if (c.version == 0) {
            try {
                Template();
                ADD_FAILURE() << "the template was made";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("bad-version(0x00000004)"), std::string::npos)
                    << e.what();
            }
        } else {
            EXPECT_EQ(Template()->block.nVersion, c.version);
        }
    }
}

// ---------------------------------------------------------------------------
// Extra nonce, block time, commitments

CBlock CoinbaseOnlyBlock(const uint256& prev_hash) {
    CBlock block = testlib::BlockOf(prev_hash, 0, {testlib::CoinbaseTx(100)});
    return block;
}

TEST(MinerExtraNonce, CountsPerParentAndPushesMinimalNumbers) {
    testlib::IndexTree tree;
    CBlockIndex* prev = tree.AddRoot(99, 1700000000);
    CBlockIndex* other = tree.Add(prev, 1700000150);
    other->nHeight = 99;
    LOCK(cs_main);
    CBlock block = CoinbaseOnlyBlock(prev->GetBlockHash());
    unsigned int extra_nonce = 77;
    BumpExtraNonce(block, prev, extra_nonce);
    EXPECT_EQ(extra_nonce, 1u);
    EXPECT_EQ(HexOf(block.vtx[0]->vin[0].scriptSig), "01640101");
    EXPECT_EQ(block.hashMerkleRoot, MerkleRootOfBlockTxs(block));
    BumpExtraNonce(block, prev, extra_nonce);
    EXPECT_EQ(HexOf(block.vtx[0]->vin[0].scriptSig), "01640102");
    EXPECT_EQ(block.hashMerkleRoot, MerkleRootOfBlockTxs(block));

    // Whatever the caller passes, the count goes on for the same parent.
    unsigned int ignored = 5000;
    BumpExtraNonce(block, prev, ignored);
    EXPECT_EQ(ignored, 5001u);

    // A new parent starts over; 128 needs a second byte for the sign.
    CBlock next = CoinbaseOnlyBlock(other->GetBlockHash());
    unsigned int n = 0;
    BumpExtraNonce(next, other, n);
    EXPECT_EQ(n, 1u);
    while (n < 128) BumpExtraNonce(next, other, n);
    EXPECT_EQ(HexOf(next.vtx[0]->vin[0].scriptSig), "0164028000");
    while (n < 256) BumpExtraNonce(next, other, n);
    EXPECT_EQ(HexOf(next.vtx[0]->vin[0].scriptSig), "0164020001");
}

TEST(MinerBlockTime, MovesForwardOnlyAndRetargetsWhereAllowed) {
    testlib::IndexTree tree;
    CBlockIndex* prev = tree.Extend(tree.Add(nullptr, 1700000000), 20, 1700000150);
    const int64_t mtp = prev->MedianPastTime();
    struct Case {
        std::string network;
        int64_t now;
        uint32_t header_time;
        uint32_t want_time;
        int64_t want_result;
        bool bits_recomputed;
    };
    const std::vector<Case> cases = {
        {"regtest", mtp + 1000, static_cast<uint32_t>(mtp), static_cast<uint32_t>(mtp + 1000), 1000,
         true},
        // The clock behind the median time past: one second after it.
        {"regtest", mtp - 50, 0, static_cast<uint32_t>(mtp + 1), mtp + 1, true},
        // Already ahead: kept, and the result is negative.
        {"regtest", mtp + 1000, static_cast<uint32_t>(mtp + 1600),
         static_cast<uint32_t>(mtp + 1600), -600, true},
        {"main", mtp + 1000, static_cast<uint32_t>(mtp), static_cast<uint32_t>(mtp + 1000), 1000,
         false},
    };
    for (const Case& c : cases) {
        const std::unique_ptr<const CChainParams> params = testlib::NetworkParams(c.network);
        SetMockTimeSeconds(c.now);
        BlockHeader header = chaintest::HeaderOn(prev->GetBlockHash(), c.header_time);
        header.nBits = 0x1d00ffff;
        const int64_t moved = RefreshBlockTime(header, params->GetConsensus(), prev);
        EXPECT_EQ(moved, c.want_result) << c.network;
        EXPECT_EQ(header.nTime, c.want_time) << c.network;
        if (c.bits_recomputed) {
            EXPECT_EQ(header.nBits, NextWorkRequired(prev, header, params->GetConsensus()));
            EXPECT_NE(header.nBits, 0x1d00ffffu);
        } else {
            EXPECT_EQ(header.nBits, 0x1d00ffffu);
        }
    }
    SetMockTimeSeconds(0);
}

TEST_F(Miner, CommitmentRefreshReplacesOnlyTheLastCommitment) {
    MineTo(3);
    std::unique_ptr<BlockTemplate> tmpl = Template();
    CBlock block = tmpl->block;
    ASSERT_EQ(WitnessCommitmentIndex(block), 1);

    // A transaction added after the template: the commitment follows it.
    block.vtx.push_back(Fresh({90}));
    RebuildCoinbaseCommitments(block);
    ASSERT_EQ(block.vtx[0]->vout.size(), 2u);
    EXPECT_EQ(block.hashMerkleRoot, MerkleRootOfBlockTxs(block));
    BlockCheckState state;
    {
        LOCK(cs_main);
        EXPECT_TRUE(ContextualCheckBlock(block, state, Consensus(), Tip())) << state.ToString();
    }

    // Two commitment-shaped outputs: only the later goes, the earlier then
    // counts (although it commits to nothing) and nothing new is added.
    CMutableTransaction coinbase(*block.vtx[0]);
    coinbase.vout.push_back(coinbase.vout[1]);
    std::vector<unsigned char> shaped(std::begin(WITNESS_COMMITMENT_HEADER),
                                      std::end(WITNESS_COMMITMENT_HEADER));
    shaped.resize(MINIMUM_WITNESS_COMMITMENT, 0x11);
    const CScript earlier = CScript::FromBytes(shaped);
    coinbase.vout[1].scriptPubKey = earlier;
    block.vtx[0] = MakeTransactionRef(std::move(coinbase));
    RebuildCoinbaseCommitments(block);
    ASSERT_EQ(block.vtx[0]->vout.size(), 2u);
    EXPECT_EQ(block.vtx[0]->vout[1].scriptPubKey, earlier);

    CBlock none;
    EXPECT_THROW(RebuildCoinbaseCommitments(none), std::out_of_range);
}

}  // namespace
