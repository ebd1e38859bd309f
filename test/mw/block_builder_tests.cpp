/*
 * Checks how a block builder takes extension-block transactions one at a time, refuses those that
 * do not fit, and turns the accepted ones into a block. The fixture puts two coins on chain at
 * height 100 and layers a cache over that state, and the tests build for height 101 on it.
 * AddTransaction reports a refusal as false plus a log line, so the tests read the captured log to
 * learn which rule refused. Conflicts between staged transactions surface later, as an exception
 * from BuildMwebBlockOnCache.
 */
#include <gtest/gtest.h>
#include <lib/mem_db.h>
#include <mw/common/Logger.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mw_chain_util.h>
#include <mw/mw_test_util.h>
#include <mw/mw_tx_builder.h>
#include <mw/node/BlockBuilder.h>
#include <mw/wallet/Creation.h>
#include <util/scratch_dir.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using mwtest::BuiltMwebTx;
using mwtest::OwnedCoin;

namespace {

// A chain state with two coins of the test wallet on chain, the miner's
// cache over it, and the extension-block log captured.
class Builder : public ::testing::Test {
protected:
    // The pegged-in transaction is applied to a lower cache, and `view` is a second cache on top
    // of it. To a builder given `view`, the coins of 1000 and 2000 are therefore existing chain
    // state.
    Builder() {
        auto db = std::make_shared<testlib::MemDB>();
        auto tip = std::make_shared<mw::CoinsViewCache>(
            mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db));
        on_chain = factory.PegIn({1000, 2000});
        tip->ApplyBlock(mwtest::NextBlock(tip, 100, {on_chain.tx}));
        view = std::make_shared<mw::CoinsViewCache>(tip);
        // The sink captures `this` and appends to `log`, so it must not outlive the fixture.
        MwebLog::SetSink([this](const std::string& line) { log.push_back(line); });
    }
    // Replaces the sink before the members are destroyed; otherwise a later log line would be
    // pushed into a dead vector.
    ~Builder() override { MwebLog::SetSink({}); }

    // The message of the last line logged, after "<function>(<line>) - ".
    std::string LastMessage() const {
        // An empty log gives "", which the table-driven test uses as the sign of an accepted
        // transaction.
        if (log.empty()) return "";
        const std::string& line = log.back();
        // Fails the test if the line was logged by another function, so a matching text from
        // elsewhere cannot pass for a refusal by AddTransaction.
        EXPECT_EQ(line.rfind("AddTransaction(", 0), 0u) << line;
        return line.substr(line.find(") - ") + 4);
    }

    // Declared before `view`, so it is destroyed after it and the directory outlasts the cache
    // opened on its path.
    ScratchDir dir;
    mwtest::MwebTxFactory factory;
    // Its coins keep the order of the amounts: coins[0] is worth 1000 and coins[1] 2000.
    BuiltMwebTx on_chain;
    std::shared_ptr<mw::CoinsViewCache> view;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(Builder, WeightUpToTheLimitIsAccepted) {
    // No outputs, one kernel with a stealth excess (3 units) and a peg-out
    // whose script costs one unit per 42 bytes.
    auto pegout_tx = [&](const OwnedCoin& coin, size_t script_units) {
        // A script of exactly script_units * 42 bytes costs script_units with no rounding, so the
        // whole transaction weighs script_units + 3. The peg-out takes the coin's value less the
        // fee of 10: 990 for the coin of 1000.
        const std::vector<uint8_t> script(script_units * 42, 0x51);
        return factory.Spend({coin}, {}, 10,
                             {PegOutCoin(static_cast<int64_t>(coin.value) - 10, script)});
    };
    // 199997 + 3 = 200000, exactly the limit; one more script unit below gives 200001.
    const BuiltMwebTx heavy = pegout_tx(on_chain.coins[0], 199997);
    ASSERT_EQ(heavy.tx->GetBody().CalcWeight(), 200000u);
    const BuiltMwebTx heavier = pegout_tx(on_chain.coins[0], 199998);
    ASSERT_EQ(heavier.tx->GetBody().CalcWeight(), 200001u);

    mw::BlockBuilder builder(101, view);
    // The heavier one goes first. Its refusal must leave the weight at 0, or the transaction of
    // exactly 200000 would no longer fit in the same builder.
    EXPECT_FALSE(builder.AddTransaction(heavier.tx, {}));
    EXPECT_EQ(LastMessage(), "Exceeds max block weight\n");
    EXPECT_EQ(builder.GetWeight(), 0u);
    EXPECT_TRUE(builder.AddTransaction(heavy.tx, {})) << (log.empty() ? "" : log.back());
    EXPECT_EQ(builder.GetWeight(), 200000u);
    // The total counts: nothing more fits.
    const BuiltMwebTx small = factory.Spend({on_chain.coins[1]}, {1990}, 10);
    // This one is far below the limit by itself and spends the other coin; it is refused because
    // the builder already stands at 200000.
    EXPECT_FALSE(builder.AddTransaction(small.tx, {}));
    EXPECT_EQ(LastMessage(), "Exceeds max block weight\n");
    EXPECT_EQ(builder.GetTransactions().size(), 1u);
}

TEST_F(Builder, PegInsMustMatchTheKernels) {
    const BuiltMwebTx pegin = factory.PegIn({500});
    // A listed peg-in names the kernel it pays for by kernel ID, so the cases need the real ID and
    // one that belongs to no kernel here.
    const mw::Hash kernel = pegin.tx->GetKernels()[0].GetKernelID();
    const BuiltMwebTx plain = factory.Spend({on_chain.coins[0]}, {990}, 10);
    const mw::Hash other = mwtest::Id(0x33);
    struct Case {
        const char* name;
        const BuiltMwebTx* tx;
        std::vector<PegInCoin> listed;
        std::string message;  // "" = accepted
    };
    // The rows show which check answers first. The amounts are compared before the rest: 400
    // against 500 stops there. 250 + 250 = 500 passes that check, so the repeated kernel is
    // reported as a duplicate, although its count is wrong too, and two distinct kernels fail on
    // the count of 2 against 1. A wrong ID is reported once amount and count both agree. The zero
    // peg-in shows why the count is needed: 0 equals the missing amount, but 1 entry is not 0.
    const Case cases[] = {
        {"none listed", &pegin, {}, "Mismatched pegin amount\n"},
        {"wrong total", &pegin, {PegInCoin(400, kernel)}, "Mismatched pegin amount\n"},
        {"one kernel twice",
         &pegin,
         {PegInCoin(250, kernel), PegInCoin(250, kernel)},
         "Duplicate pegin kernels\n"},
        {"one too many",
         &pegin,
         {PegInCoin(250, kernel), PegInCoin(250, other)},
         "Mismatched pegin count\n"},
        {"another kernel",
         &pegin,
         {PegInCoin(500, other)},
         "Pegin kernel " + kernel.Format() + " not found\n"},
        {"a zero peg-in for none", &plain, {PegInCoin(0, other)}, "Mismatched pegin count\n"},
        {"matching", &pegin, {PegInCoin(500, kernel)}, ""},
        {"none for none", &plain, {}, ""},
    };
    for (const Case& c : cases) {
        // A new builder for each row, since the same transaction is offered repeatedly and an
        // accepted one would make the next attempt fail as already staged.
        mw::BlockBuilder builder(101, view);
        // Without this, an accepted row would read the message of the row before it instead of "".
        log.clear();
        EXPECT_EQ(builder.AddTransaction(c.tx->tx, c.listed), c.message.empty()) << c.name;
        EXPECT_EQ(LastMessage(), c.message) << c.name;
        EXPECT_EQ(builder.GetTransactions().size(), c.message.empty() ? 1u : 0u) << c.name;
    }
}

TEST_F(Builder, InvalidMissingAndExistingCoinsAreRefused) {
    const BuiltMwebTx good = factory.Spend({on_chain.coins[0]}, {990}, 10);
    const Kernel& k = good.tx->GetKernels()[0];
    // Copies the kernel field by field and swaps in another signature, so the signature is what
    // validation has to object to.
    const Kernel forged(k.GetFeatures(), k.GetFee(), k.GetPegIn(), k.GetPegOuts(),
                        k.GetLockHeight(), k.GetStealthExcess(), k.GetExtraData(), k.GetExcess(),
                        mwtest::Sig(0x11));
    const auto invalid =
        MakeMwebTransaction(good.tx->GetKernelOffset(), good.tx->GetStealthOffset(),
                            good.tx->GetInputs(), good.tx->GetOutputs(), {forged});
    // A coin of the wallet that never reached the chain.
    const BuiltMwebTx elsewhere = factory.PegIn({50});
    const BuiltMwebTx unknown_input = factory.Spend({elsewhere.coins[0]}, {40}, 10);

    mw::BlockBuilder builder(101, view);
    EXPECT_FALSE(builder.AddTransaction(invalid, {}));
    ASSERT_FALSE(log.empty());
    // The text after the prefix is cut out directly here, without LastMessage's check of the
    // logging function. The message embeds the validation error that AddTransaction turned into a
    // refusal.
    EXPECT_EQ(log.back().substr(log.back().find(") - ") + 4),
              "Failed to add transaction " + invalid->Format() +
                  ". Error: Validate: Consensus Error: INVALID_SIG\n");
    EXPECT_FALSE(builder.AddTransaction(unknown_input.tx, {}));
    EXPECT_EQ(LastMessage(), "Input " + elsewhere.coins[0].output.GetOutputID().Format() +
                                 " not found on chain\n");
    // A valid transaction with one more input that names a coin on chain
    // with a zero commitment and keys of its own: it passes validation (the
    // sums skip it) and must fail the match with the coin.
    const SecretKey own = mwtest::Secret(0x79);
    const Input stolen =
        CreateSignedInput(on_chain.coins[1].output.GetOutputID(), Commitment(), own, own);
    std::vector<Input> inputs = good.tx->GetInputs();
    inputs.push_back(stolen);
    std::sort(inputs.begin(), inputs.end(),
              [](const Input& a, const Input& b) { return a.GetOutputID() < b.GetOutputID(); });
    const auto theft = MakeMwebTransaction(good.tx->GetKernelOffset(), good.tx->GetStealthOffset(),
                                           inputs, good.tx->GetOutputs(), good.tx->GetKernels());
    // Proves that validation alone lets this transaction through, so the refusal below must come
    // from comparing the input with the coin it names.
    ASSERT_NO_THROW(ValidateMwebTransaction(*theft));
    EXPECT_FALSE(builder.AddTransaction(theft, {}));
    EXPECT_EQ(LastMessage(), "Input " + on_chain.coins[1].output.GetOutputID().Format() +
                                 " does not match its coin\n");
    // The peg-ins are listed correctly so that the transaction gets past the peg-in checks and is
    // refused for its outputs.
    const std::vector<PegInCoin> pegins = on_chain.tx->GetBody().CollectPegIns();
    EXPECT_FALSE(builder.AddTransaction(on_chain.tx, pegins));
    EXPECT_EQ(LastMessage(), "Output " + on_chain.tx->GetOutputs()[0].GetOutputID().Format() +
                                 " already on chain\n");
    // Four refusals in a row must leave no transaction and no weight behind in the builder.
    EXPECT_TRUE(builder.GetTransactions().empty());
    EXPECT_EQ(builder.GetWeight(), 0u);
}

TEST_F(Builder, ChildrenOfStagedTransactionsAndBuildingTwice) {
    // The coin of 1000 splits into 600 and 390 with a fee of 10; the child then spends the 600 as
    // 590 plus 10.
    const BuiltMwebTx parent = factory.Spend({on_chain.coins[0]}, {600, 390}, 10);
    const BuiltMwebTx child = factory.Spend({parent.coins[0]}, {590}, 10);
    mw::BlockBuilder builder(101, view);
    ASSERT_TRUE(builder.AddTransaction(parent.tx, {}));
    // The child's input is not in `view`; it is found among the outputs staged by the parent, so a
    // parent has to be added before its child.
    EXPECT_TRUE(builder.AddTransaction(child.tx, {}));
    // The parent's own input is still unspent in `view`, because staging does not change it, so
    // the repeat is noticed at the outputs.
    EXPECT_FALSE(builder.AddTransaction(parent.tx, {}));
    // Outputs are checked in body order; the first one is already staged.
    EXPECT_EQ(LastMessage(),
              "Output " + parent.tx->GetOutputs()[0].GetOutputID().Format() + " already staged\n");
    EXPECT_EQ(builder.GetTransactions().size(), 2u);

    // Taken before building, to show afterwards that neither the output range nor the leaf set of
    // `view` was touched.
    const mw::Hash view_root = mmr::RootFromPeaks(*view->GetOutputPMMR());
    const mw::Hash leaf_root = view->GetLeafSet()->Root();
    const mw::Block::CPtr first = BuildMwebBlockOnCache(builder);
    const mw::Block::CPtr second = BuildMwebBlockOnCache(builder);
    // Building leaves the builder reusable: the same staged transactions give the same bytes
    // again.
    EXPECT_EQ(first->Serialized(), second->Serialized());
    EXPECT_EQ(first->GetHeight(), 101);
    EXPECT_EQ(mmr::RootFromPeaks(*view->GetOutputPMMR()), view_root);
    EXPECT_EQ(view->GetLeafSet()->Root(), leaf_root);
    // The spent coin is still present in `view`, the child's output is still absent, and the tip
    // is still at 100.
    EXPECT_NE(view->FindUTXOs(on_chain.coins[0].output.GetOutputID()), nullptr);
    EXPECT_EQ(view->FindUTXOs(child.coins[0].output.GetOutputID()), nullptr);
    EXPECT_EQ(view->GetBestHeader()->GetHeight(), 100);

    // The block is one the chain accepts.
    first->Validate();
    // Applied to a further cache, where the effects become visible. The 590 and the 390 exist
    // afterwards, while the 600 was created and spent within the block and is not found.
    auto next = std::make_shared<mw::CoinsViewCache>(view);
    next->ApplyBlock(first);
    EXPECT_NE(next->FindUTXOs(child.coins[0].output.GetOutputID()), nullptr);
    EXPECT_NE(next->FindUTXOs(parent.coins[1].output.GetOutputID()), nullptr);
    EXPECT_EQ(next->FindUTXOs(parent.coins[0].output.GetOutputID()), nullptr);
}

TEST_F(Builder, TwoSpendsOfOneCoinFailOnlyWhenBuilding) {
    // Both spends balance against the coin of 2000, as 1990 + 10 and 1980 + 20, and have different
    // outputs, so no staged-output clash hides the conflict.
    const BuiltMwebTx one = factory.Spend({on_chain.coins[1]}, {1990}, 10);
    const BuiltMwebTx two = factory.Spend({on_chain.coins[1]}, {1980}, 20);
    mw::BlockBuilder builder(101, view);
    ASSERT_TRUE(builder.AddTransaction(one.tx, {}));
    // AddTransaction looks for the coin in `view`, where the first spend has not removed it, so a
    // caller must not read two acceptances as proof that the pair is compatible.
    ASSERT_TRUE(builder.AddTransaction(two.tx, {}));
    EXPECT_EQ(mwtest::FailureOf([&] { BuildMwebBlockOnCache(builder); }),
              mwtest::Failure("SpendUTXO", "UTXO_MISSING"));
}
