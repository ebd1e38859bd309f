// Transaction bodies (weight, totals, the structural consensus rules) and
// extension-block transactions (layout, hash, canonical order, policy).
#include <gtest/gtest.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/Transaction.h>
#include <mw/models/tx/TxBody.h>

#include <algorithm>

#include "lib/hex.h"
#include "lib/thrown.h"
#include "mw/mw_test_util.h"

using mwtest::Concat;
using mwtest::Repeat;

namespace {

// Returns the message of the ValidationException thrown by CheckStructure, or "" when the body
// passes, so a table can compare accepted and refused bodies alike.
std::string StructureError(const TxBody& body) {
    return testlib::WhatOf<ValidationException>([&] { body.CheckStructure(); });
}

const std::string NOT_SORTED = "Validate: Consensus Error: NOT_SORTED";
const std::string DUPLICATES = "Validate: Consensus Error: DUPLICATES";
// The same error also stands for too many inputs, although inputs without extra data weigh
// nothing.
const std::string BLOCK_WEIGHT = "Validate: Consensus Error: BLOCK_WEIGHT";

// Sorts by the outputs' own less-than, the order the structural check asks for, so that a case
// aimed at another rule does not stop at NOT_SORTED.
std::vector<Output> SortedOutputs(std::vector<Output> outputs) {
    std::sort(outputs.begin(), outputs.end());
    return outputs;
}

// The signature and keys are mere fillers: this kernel serves for weighing and would not verify.
// Its weight is 3 for a kernel with a stealth excess plus one unit for each started 42 bytes of
// script.
Kernel StealthPegOutKernel(size_t script_len) {
    return Kernel(KernelFeature::PegOut | KernelFeature::StealthExcess, std::nullopt, std::nullopt,
                  {PegOutCoin(1, Repeat(0x51, script_len))}, std::nullopt, mwtest::Key(3), {},
                  mwtest::Commit(4), mwtest::Sig(5));
}

}  // namespace

TEST(MwTxBody, Weights) {
    struct Case {
        const char* what;
        TxBody body;
        uint64_t weight;
    };
    // Plain inputs weigh 0, a standard output 18 (17 without its standard fields), and a plain
    // kernel 2, so the second row is 18 + 18 + 2 = 38. Extra data and scripts cost one unit per
    // started 42 bytes: 42 bytes give 1, 43 give 2 and 85 give 3. The 22-byte peg-out is 3 + 1 =
    // 4, the 43-byte one 3 + 2 = 5.
    const Case cases[] = {
        {"empty", TxBody(), 0},
        {"input, two standard outputs, fee kernel",
         TxBody({mwtest::MakeInput(1)}, {mwtest::MakeOutput(1), mwtest::MakeOutput(2)},
                {mwtest::FeeKernel(1)}),
         38},
        {"input extra data 43 bytes", TxBody({mwtest::MakeInput(1, 0x02, Repeat(1, 43))}, {}, {}),
         2},
        {"input extra data 42 bytes", TxBody({mwtest::MakeInput(1, 0x02, Repeat(1, 42))}, {}, {}),
         1},
        // The stored length counts even when the feature bit leaves it out.
        {"unwritten input extra data", TxBody({mwtest::MakeInput(1, 0x00, Repeat(1, 1))}, {}, {}),
         1},
        {"output, message 0x03 with 43 bytes",
         TxBody({}, {mwtest::MakeOutput(1, 0x03, Repeat(1, 43))}, {}), 20},
        {"output without standard fields", TxBody({}, {mwtest::MakeOutput(1, 0x00)}, {}), 17},
        {"stealth kernel, 22-byte peg-out", TxBody({}, {}, {StealthPegOutKernel(22)}), 4},
        {"stealth kernel, 43-byte peg-out", TxBody({}, {}, {StealthPegOutKernel(43)}), 5},
        {"kernel extra data",
         TxBody({}, {},
                {Kernel(KernelFeature::ExtraData, std::nullopt, std::nullopt, {}, std::nullopt,
                        std::nullopt, Repeat(1, 85), mwtest::Commit(1), mwtest::Sig(2))}),
         2 + 3},
    };
    for (const Case& c : cases) EXPECT_EQ(c.body.CalcWeight(), c.weight) << c.what;
}

TEST(MwTxBody, TotalsAndPegCoins) {
    const Kernel pegouts(KernelFeature::PegOut | KernelFeature::Fee, 3, std::nullopt,
                         {PegOutCoin(10, {1}), PegOutCoin(20, {2})}, std::nullopt, std::nullopt, {},
                         mwtest::Commit(1), mwtest::Sig(1));
    // One kernel that pegs in and out at once and has a lock height but no fee, so the totals must
    // treat these fields independently.
    const Kernel locked(KernelFeature::HeightLock | KernelFeature::PegIn | KernelFeature::PegOut,
                        std::nullopt, 500, {PegOutCoin(30, {3})}, 300, std::nullopt, {},
                        mwtest::Commit(2), mwtest::Sig(2));
    const TxBody body({}, {}, {mwtest::PegInKernel(1000), pegouts, locked, mwtest::FeeKernel(7)});
    // Fees come from two kernels, 3 + 7; a kernel without a fee counts as 0.
    EXPECT_EQ(body.SumFees(), 10);
    EXPECT_EQ(body.SumPegIns(), 1500);
    // Peg-ins raise the supply, while peg-outs and fees lower it: 1500 - 60 - 10 = 1430.
    EXPECT_EQ(body.SupplyChange(), 1000 + (-3 - 30) + (500 - 30) - 7);
    EXPECT_EQ(body.MaxLockHeight(), 300);
    // A body without a height lock gives 0, which holds back no block.
    EXPECT_EQ(TxBody({}, {}, {mwtest::FeeKernel(1)}).MaxLockHeight(), 0);

    const std::vector<PegInCoin> pegins = body.CollectPegIns();
    // Two entries from four kernels: a kernel without a peg-in adds none, not a zero entry. The
    // entries follow kernel order and carry the kernel ID that a block builder matches against.
    ASSERT_EQ(pegins.size(), 2u);
    EXPECT_EQ(pegins[0], PegInCoin(1000, mwtest::PegInKernel(1000).GetKernelID()));
    EXPECT_EQ(pegins[1], PegInCoin(500, locked.GetKernelID()));
    // The peg-outs of all kernels are joined into one list, keeping the order of the kernels and
    // the order inside each.
    EXPECT_EQ(
        body.CollectPegOuts(),
        (std::vector<PegOutCoin>{PegOutCoin(10, {1}), PegOutCoin(20, {2}), PegOutCoin(30, {3})}));

    const Kernel high(KernelFeature::HeightLock, std::nullopt, std::nullopt, {}, 700, std::nullopt,
                      {}, mwtest::Commit(3), mwtest::Sig(3));
    // The larger height stands second here, so taking the first lock found would give 300 and
    // fail.
    EXPECT_EQ(TxBody({}, {}, {locked, high}).MaxLockHeight(), 700);
}

TEST(MwTxBody, LayoutAndRoundTrip) {
    // An empty body is three zero counts: inputs, outputs, kernels.
    EXPECT_EQ(TxBody().Serialized(), (std::vector<uint8_t>{0, 0, 0}));
    // The second input and the output made from 9 carry extra data, so items of unequal length
    // have to be delimited by their own feature bits; the body stores no item lengths.
    const TxBody body({mwtest::MakeInput(1), mwtest::MakeInput(2, 0x03, {4})},
                      SortedOutputs({mwtest::MakeOutput(1), mwtest::MakeOutput(9, 0x02, {5})}),
                      {mwtest::PegInKernel(5), mwtest::FeeKernel(1)});
    const std::vector<uint8_t> bytes = body.Serialized();
    EXPECT_EQ(bytes, Concat({{2},
                             body.GetInputs()[0].Serialized(),
                             body.GetInputs()[1].Serialized(),
                             {2},
                             body.GetOutputs()[0].Serialized(),
                             body.GetOutputs()[1].Serialized(),
                             {2},
                             body.GetKernels()[0].Serialized(),
                             body.GetKernels()[1].Serialized()}));
    EXPECT_EQ(mwtest::ReadExactly<TxBody>(bytes).Serialized(), bytes);
}

TEST(MwTxBody, StructuralRules) {
    const Kernel fee = mwtest::FeeKernel(10);
    const Kernel pegin = mwtest::PegInKernel(1000);
    // This output weighs 18 + 200000 = 200018, over the limit by itself.
    const Output heavy = mwtest::MakeOutput(1, 0x03, Repeat(0, 42 * 200000));
    struct Case {
        const char* what;
        TxBody body;
        std::string error;
    };
    // Each refused row names the first rule that stops it. Equal neighbours count as sorted, so
    // repeats reach the uniqueness test and report DUPLICATES. For inputs, uniqueness goes by the
    // output spent: the two that spend the same output differ in their features and are still
    // refused. The last row breaks two rules and must report the weight.
    const Case cases[] = {
        {"canonical body",
         TxBody({mwtest::MakeInput(1), mwtest::MakeInput(2)},
                SortedOutputs({mwtest::MakeOutput(1), mwtest::MakeOutput(2)}), {pegin, fee}),
         ""},
        {"inputs out of order", TxBody({mwtest::MakeInput(2), mwtest::MakeInput(1)}, {}, {}),
         NOT_SORTED},
        {"outputs out of order",
         TxBody({},
                [] {
                    // Sorting first and then swapping makes the pair out of order whichever of the
                    // two outputs comes first.
                    auto o = SortedOutputs({mwtest::MakeOutput(1), mwtest::MakeOutput(2)});
                    std::swap(o[0], o[1]);
                    return o;
                }(),
                {}),
         NOT_SORTED},
        {"fee kernel before peg-in kernel", TxBody({}, {}, {fee, pegin}), NOT_SORTED},
        {"spends one output twice",
         TxBody({mwtest::MakeInput(1), mwtest::MakeInput(1, 0x02)}, {}, {}), DUPLICATES},
        {"same output twice", TxBody({}, {mwtest::MakeOutput(1), mwtest::MakeOutput(1)}, {}),
         DUPLICATES},
        {"same kernel twice", TxBody({}, {}, {fee, fee}), DUPLICATES},
        // Weight comes before order.
        {"too heavy and out of order",
         TxBody({mwtest::MakeInput(2), mwtest::MakeInput(1)}, {heavy}, {}), BLOCK_WEIGHT},
    };
    for (const Case& c : cases) EXPECT_EQ(StructureError(c.body), c.error) << c.what;
}

TEST(MwTxBody, LimitsAtTheirEdges) {
    // The count rule comes before uniqueness: 50000 copies of one input get
    // as far as the duplicate test, 50001 stop at the count.
    std::vector<Input> inputs(TxBody::MAX_INPUTS, mwtest::MakeInput(1));
    const TxBody at_limit(inputs, {}, {});
    // The weight stays 0 even at the maximum number of inputs, so the weight limit alone would
    // never bound their number; that is why there is a separate count rule.
    EXPECT_EQ(at_limit.CalcWeight(), 0u);
    EXPECT_EQ(StructureError(at_limit), DUPLICATES);
    inputs.push_back(mwtest::MakeInput(1));
    // One input more changes the answer from DUPLICATES to BLOCK_WEIGHT, which proves that the
    // count is tested first.
    EXPECT_EQ(StructureError(TxBody(std::move(inputs), {}, {})), BLOCK_WEIGHT);

    // 200000 passes, 200001 does not: 17 + 1 + ceil(extra / 42) per output.
    const uint64_t extra_weight = 200000 - 18;
    const Output exact = mwtest::MakeOutput(1, 0x03, Repeat(0, extra_weight * 42));
    EXPECT_EQ(StructureError(TxBody({}, {exact}, {})), "");
    const Output over = mwtest::MakeOutput(1, 0x03, Repeat(0, extra_weight * 42 + 1));
    EXPECT_EQ(StructureError(TxBody({}, {over}, {})), BLOCK_WEIGHT);
}

TEST(MwTransaction, DefaultLayoutAndHash) {
    const mw::Transaction tx;
    // The two 32-byte offsets come first and then the empty body, 64 + 3 = 67 bytes.
    EXPECT_EQ(tx.Serialized(), Concat({Repeat(0, 64), {0, 0, 0}}));
    // A default transaction reports a zero hash instead of the hash of its bytes, so GetHash
    // identifies only transactions that were built or read.
    EXPECT_TRUE(tx.GetHash().IsZero());
    // BLAKE3 of those 67 bytes, computed independently.
    EXPECT_EQ(HashSerialized(tx).Format(),
              "2e01eb624869f5e0ad61195a9b488f4708879ae233843ceee8c4d86488dd3344");
}

TEST(MwTransaction, BuildReadAndText) {
    // Inputs and kernels are handed over in the wrong order on purpose; the builder has to sort
    // them, since the structural check refuses an unsorted body.
    const mw::Transaction::CPtr tx = MakeMwebTransaction(
        BlindingFactor(mwtest::Filled<32>(0xa1)), BlindingFactor(mwtest::Filled<32>(0xa2)),
        {mwtest::MakeInput(9), mwtest::MakeInput(3)},
        {mwtest::MakeOutput(0x40), mwtest::MakeOutput(0x10)},
        {mwtest::FeeKernel(10), mwtest::PegInKernel(1000)});

    // Canonical order: ids ascending, the peg-in kernel first.
    EXPECT_EQ(tx->GetInputs()[0].GetOutputID(), mwtest::Id(3));
    EXPECT_TRUE(tx->GetOutputs()[0].GetOutputID() < tx->GetOutputs()[1].GetOutputID());
    EXPECT_EQ(tx->GetKernels()[0].GetPegIn(), 1000);
    EXPECT_EQ(StructureError(tx->GetBody()), "");

    const std::vector<uint8_t> bytes = tx->Serialized();
    // The kernel offset precedes the stealth offset; the different fills would show a swap.
    EXPECT_EQ(bytes, Concat({Repeat(0xa1, 32), Repeat(0xa2, 32), tx->GetBody().Serialized()}));
    // The hash is taken over the sorted form, so it does not depend on the order in which the
    // caller passed the parts.
    EXPECT_EQ(tx->GetHash(), Blake3OfBytes(bytes));

    CDataStream s = mwtest::StreamOf(bytes);
    const mw::Transaction::CPtr read = mw::Transaction::Read(s);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(read->Serialized(), bytes);
    // The reader has to compute the hash as well, or a transaction would lose its identity on the
    // way through a stream.
    EXPECT_EQ(read->GetHash(), tx->GetHash());

    EXPECT_EQ(tx->Format(), "Tx(" + tx->GetHash().Format() + ")");
    // The debug text is matched exactly, separators included: kernels are joined by a comma and a
    // space, inputs and outputs by a comma alone. It shows the kernel offset but not the stealth
    // offset.
    EXPECT_EQ(tx->ToDebugText(),
              "tx(hash:" + tx->GetHash().Format() + ", offset:" + BytesToHex(Repeat(0xa1, 32)) +
                  ", kernels:[" + tx->GetKernels()[0].Format() + ", " +
                  tx->GetKernels()[1].Format() + "], inputs:[" + tx->GetInputs()[0].Format() + "," +
                  tx->GetInputs()[1].Format() + "], outputs:[" + tx->GetOutputs()[0].Format() +
                  "," + tx->GetOutputs()[1].Format() + "])");

    // Duplicates are kept by the builder and refused by validation.
    const mw::Transaction::CPtr twice = MakeMwebTransaction(
        BlindingFactor(), BlindingFactor(), {mwtest::MakeInput(1), mwtest::MakeInput(1, 0x02)}, {},
        {mwtest::FeeKernel(1)});
    // Dropping the repeated input silently would hide the caller's mistake and change what the
    // transaction says; keeping both lets CheckStructure report it.
    EXPECT_EQ(twice->GetInputs().size(), 2u);
    EXPECT_EQ(StructureError(twice->GetBody()), DUPLICATES);
}

TEST(MwTransaction, ReaderRefusals) {
    // A reader that drops its result, since these cases are about the error alone.
    auto read = [](CDataStream& in) { mw::Transaction::Read(in); };
    // The bytes are exactly those a default transaction writes, so that object can be serialized
    // but not read back. At least one kernel is required when reading.
    EXPECT_EQ(mwtest::ReadError(Concat({Repeat(0, 64), {0, 0, 0}}), read),
              "Transaction requires at least one kernel");
    // One byte less than the smallest layout: the kernel count is missing, so the stream ends
    // before the kernel rule is applied.
    EXPECT_EQ(mwtest::ReadError(Repeat(0, 66), read), "CDataStream::read(): end of data");
    // A forged input count fails on the missing bytes, not on memory.
    EXPECT_EQ(mwtest::ReadError(Concat({Repeat(0, 64), {0xfe, 0x00, 0x00, 0x00, 0x02}}), read),
              "CDataStream::read(): end of data");
    // The count is little-endian: 0x02000001 is one above the largest size the reader accepts,
    // 0x02000000. The count in the check before this one sits exactly on that maximum, so it
    // passes the size test and fails on the missing data.
    EXPECT_EQ(mwtest::ReadError(Concat({Repeat(0, 64), {0xfe, 0x01, 0x00, 0x00, 0x02}}), read),
              "ReadCompactSize(): size too large");
}

TEST(MwTransaction, RelayStandardness) {
    struct Case {
        uint8_t input_features;
        uint8_t kernel_features;
        uint8_t message_features;
        bool standard;
    };
    // The first row is the plain accepted transaction, and each refused row differs from it in a
    // single feature byte, so a failure points at one rule. Input bit 0x01 is fine and 0x02, which
    // brings extra data, is not. Kernels may set all five low bits (0x1f) but not 0x20. An output
    // message has to be exactly 0x01: 0x00, 0x02 and 0x03 are refused.
    const Case cases[] = {
        {0x00, 0x01, 0x01, true},  {0x01, 0x01, 0x01, true},  {0x02, 0x01, 0x01, false},
        {0x00, 0x1f, 0x01, true},  {0x00, 0x20, 0x01, false}, {0x00, 0x01, 0x00, false},
        {0x00, 0x01, 0x03, false}, {0x00, 0x01, 0x02, false},
    };
    for (const Case& c : cases) {
        const Kernel kernel = mwtest::KernelWithFeatures(c.kernel_features);
        const auto tx = MakeMwebTransaction(BlindingFactor(), BlindingFactor(),
                                            {mwtest::MakeInput(1, c.input_features)},
                                            {mwtest::MakeOutput(1, c.message_features)}, {kernel});
        // This is relay policy, separate from the consensus rules: the function answers true or
        // false and is not given a reason to report.
        EXPECT_EQ(MwebBodyIsStandard(*tx), c.standard)
            << int(c.input_features) << " " << int(c.kernel_features) << " "
            << int(c.message_features);
    }
}
