// Commitment and stealth sums, and amount totals that do not fit 64 bits.
#include <gtest/gtest.h>
#include <mw/common/Logger.h>
#include <mw/consensus/Sums.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>

#include <limits>

#include "mw/mw_test_util.h"
#include "mw/mw_tx_builder.h"

using mwtest::Blind;
using mwtest::Failure;
using mwtest::FailureOf;

namespace {

// The lowest int64_t is -MAX - 1. A change of -MAX therefore still fits, and there is room for
// exactly one more below it.
constexpr int64_t MAX = std::numeric_limits<int64_t>::max();

// Computes a - b as scalars: the first list is added, the second subtracted.
BlindingFactor Difference(const BlindingFactor& a, const BlindingFactor& b) {
    return BlindingFactorSum({a}, {b});
}

// Makes a kernel whose feature bits match the amounts given. Commitment and signature are filler
// derived from the seed and the seed plus one, so a second kernel in the same body passes 0x72 to
// keep clear of 0x70 and 0x71.
Kernel AmountKernel(std::optional<int64_t> fee, std::optional<int64_t> pegin,
                    std::vector<int64_t> pegout_amounts = {}, uint8_t seed = 0x70) {
    uint8_t features = 0;
    // Tests whether the optional holds a value, not whether it is nonzero: a fee of 0 would still
    // set the bit.
    if (fee) features |= KernelFeature::Fee;
    if (pegin) features |= KernelFeature::PegIn;
    std::vector<PegOutCoin> pegouts;
    for (int64_t amount : pegout_amounts) pegouts.emplace_back(amount, std::vector<uint8_t>{0x51});
    if (!pegouts.empty()) features |= KernelFeature::PegOut;
    return Kernel(features, fee, pegin, pegouts, std::nullopt, std::nullopt, {},
                  mwtest::Commit(seed), mwtest::Sig(seed + 1));
}

}  // namespace

// Input 10 blinded by r1, output 15 blinded by r2, excess r2 - r1 - offset.
TEST(MwSums, CommitmentSums) {
    const BlindingFactor r1 = Blind(1), r2 = Blind(2), offset = Blind(3);
    const Commitment in = PedersenOps::Commit(10, r1);
    const Commitment out = PedersenOps::Commit(15, r2);
    // Matches a supply change of 5: the values leave 15 - 10 - 5 = 0 and the blinding factors
    // leave r2 - r1, which is this commitment to zero.
    const Commitment excess = PedersenOps::Commit(0, Difference(r2, r1));
    const Commitment excess_less_offset =
        PedersenOps::Commit(0, BlindingFactorSum({r2}, {r1, offset}));
    BigInt<32> one_bytes;
    one_bytes.data()[31] = 1;
    const BlindingFactor one(one_bytes);
    // Holds r2 - r1 - 1, so the smallest nonzero offset has to be added back for the sums to
    // agree.
    const Commitment excess_less_one = PedersenOps::Commit(0, BlindingFactorSum({r2}, {r1, one}));
    // Commitments are serialized with a first byte of 0x08 or 0x09, so 0x07 cannot be parsed.
    // Building the object does not check this; the sum does.
    const Commitment not_a_point(std::vector<uint8_t>(33, 0x07));

    struct Case {
        std::string name;
        std::vector<Commitment> inputs, outputs, excesses;
        BlindingFactor offset;
        int64_t supply_change;
        bool valid;
    };
    // In the swapped row 15 goes in and 10 comes out, so the change is -5 and the excess turns
    // into r1 - r2. An all-zero Commitment() is skipped on either side, unlike the unparsable one,
    // which makes the check fail.
    const Case cases[] = {
        {"nothing at all", {}, {}, {}, BlindingFactor(), 0, true},
        {"peg-in of 5", {in}, {out}, {excess}, BlindingFactor(), 5, true},
        {"peg-in of 4", {in}, {out}, {excess}, BlindingFactor(), 4, false},
        {"no supply change", {in}, {out}, {excess}, BlindingFactor(), 0, false},
        {"fee of 5, outputs and inputs swapped",
         {out},
         {in},
         {PedersenOps::Commit(0, Difference(r1, r2))},
         BlindingFactor(),
         -5,
         true},
        {"fee of 5 the wrong way", {in}, {out}, {excess}, BlindingFactor(), -5, false},
        {"offset", {in}, {out}, {excess_less_offset}, offset, 5, true},
        {"offset missing", {in}, {out}, {excess_less_offset}, BlindingFactor(), 5, false},
        {"offset of one", {in}, {out}, {excess_less_one}, one, 5, true},
        {"zero commitments count for nothing",
         {in, Commitment()},
         {out},
         {excess, Commitment()},
         BlindingFactor(),
         5,
         true},
        {"commitment that is no point",
         {in},
         {out, not_a_point},
         {excess},
         BlindingFactor(),
         5,
         false},
        {"offset above the group order",
         {in},
         {out},
         {excess},
         BlindingFactor(std::vector<uint8_t>(32, 0xff)),
         5,
         false},
    };
    for (const Case& c : cases) {
        const std::string failure = FailureOf(
            [&] { ValidateSums(c.inputs, c.outputs, c.excesses, c.offset, c.supply_change); });
        // Bad points and out-of-range offsets must give the same BLOCK_SUMS failure as a plain
        // mismatch, not a curve exception. An empty string means that nothing was thrown.
        EXPECT_EQ(failure, c.valid ? "" : Failure("ValidateSums", "BLOCK_SUMS")) << c.name;
    }
}

// The extreme supply changes are computed without overflow.
TEST(MwSums, ExtremeSupplyChanges) {
    const BlindingFactor r = Blind(4);
    // The magnitude of the lowest int64_t. It does not fit the signed type, so negating that
    // supply change as an int64_t would overflow; it has to be handled as unsigned.
    const uint64_t two_to_63 = uint64_t{1} << 63;
    const Commitment in = PedersenOps::Commit(two_to_63, r);
    // With no output, the blinding side is 0 - r. The value side is 0 - 2^63 + 2^63 = 0, so the
    // sums agree.
    const Commitment burn_excess = PedersenOps::Commit(0, BlindingFactorSum({}, {r}));
    EXPECT_EQ(FailureOf([&] {
                  ValidateSums({in}, {}, {burn_excess}, BlindingFactor(),
                               std::numeric_limits<int64_t>::min());
              }),
              "");
    // The opposite end: MAX enters as new supply and lands in one output, so the excess is r
    // itself.
    const Commitment out = PedersenOps::Commit(uint64_t(MAX), r);
    EXPECT_EQ(FailureOf([&] {
                  ValidateSums({}, {out}, {PedersenOps::Commit(0, r)}, BlindingFactor(), MAX);
              }),
              "");
}

TEST(MwSums, MismatchIsLogged) {
    std::vector<std::string> lines;
    // The sink writes to a local vector by reference, so it must be removed before the test
    // returns.
    MwebLog::SetSink([&](const std::string& line) { lines.push_back(line); });
    // With no inputs, a single output, a single excess and no offset, the two sums are these
    // commitments themselves. That lets the expected log line be put together from their own text.
    const Commitment out = PedersenOps::Commit(3, Blind(5));
    const Commitment excess = PedersenOps::Commit(0, Blind(6));
    EXPECT_EQ(FailureOf([&] { ValidateSums({}, {out}, {excess}, BlindingFactor(), 0); }),
              Failure("ValidateSums", "BLOCK_SUMS"));
    // Reset ahead of the ASSERT below, which would leave the test at once and keep the sink
    // pointing at a dead vector.
    MwebLog::SetSink({});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ValidateSums(107) - UTXO sum " + out.Format() +
                            " does not match kernel excess sum " + excess.Format() + ".\n");
}

TEST(MwSums, StealthSums) {
    const SecretKey spent = mwtest::Secret(1), input = mwtest::Secret(2),
                    sender = mwtest::Secret(3), stealth = mwtest::Secret(4);
    const auto pub = [](const SecretKey& k) { return PublicKeyOps::Calculate(k); };
    // Carries a secret over as a blinding factor, so that BlindingFactorSum can do the key
    // arithmetic for the offsets.
    const auto as_blind = [](const SecretKey& k) { return BlindingFactor(k.GetBigInt()); };
    // The input key comes before the output key in the constructor. The first counts on the
    // sender's side of the equation, the second on the spent side.
    const Input with_key(InputFeature::InputPubKey, mwtest::Id(1), mwtest::Commit(2), pub(input),
                         pub(spent), {}, mwtest::Sig(3));
    const Input without_key(0, mwtest::Id(1), mwtest::Commit(2), std::nullopt, pub(spent), {},
                            mwtest::Sig(3));
    const Output output(mwtest::Commit(4), pub(sender), mwtest::Key(5),
                        mwtest::Message(MessageFeature::StandardFields), mwtest::Proof(6),
                        mwtest::Sig(7));
    const Kernel kernel(KernelFeature::StealthExcess, std::nullopt, std::nullopt, {}, std::nullopt,
                        pub(stealth), {}, mwtest::Commit(8), mwtest::Sig(9));
    // Has no stealth excess, so it adds nothing to the sum and balances with a zero offset.
    const Kernel plain = mwtest::FeeKernel(1);

    // sender + input = stealth + spent + offset
    const BlindingFactor offset = BlindingFactorSum({as_blind(sender), as_blind(input)},
                                                    {as_blind(stealth), as_blind(spent)});
    // Without an input key the left side is the sender key alone, so the offset shrinks by exactly
    // that key.
    const BlindingFactor offset_without_input =
        BlindingFactorSum({as_blind(sender)}, {as_blind(stealth), as_blind(spent)});

    struct Case {
        std::string name;
        TxBody body;
        BlindingFactor offset;
        bool valid;
    };
    // The two rows with without_key differ only in the offset. Together they show that an input
    // key is counted when the input carries one and not assumed otherwise.
    const Case cases[] = {
        {"empty", TxBody(), BlindingFactor(), true},
        {"kernel without stealth excess", TxBody({}, {}, {plain}), BlindingFactor(), true},
        {"balanced", TxBody({with_key}, {output}, {kernel}), offset, true},
        {"offset missing", TxBody({with_key}, {output}, {kernel}), BlindingFactor(), false},
        {"input without its own key", TxBody({without_key}, {output}, {kernel}),
         offset_without_input, true},
        {"input key not counted", TxBody({without_key}, {output}, {kernel}), offset, false},
        {"offset above the group order", TxBody({with_key}, {output}, {kernel}),
         BlindingFactor(std::vector<uint8_t>(32, 0xff)), false},
        {"sender key that is no point",
         TxBody({},
                {Output(mwtest::Commit(4), PublicKey(std::vector<uint8_t>(33, 0x05)),
                        mwtest::Key(5), mwtest::Message(1), mwtest::Proof(6), mwtest::Sig(7))},
                {}),
         BlindingFactor(), false},
    };
    for (const Case& c : cases) {
        // The failure is reported under the name Validate, not under that of the function called
        // here.
        EXPECT_EQ(FailureOf([&] { ValidateStealthSums(c.offset, c.body); }),
                  c.valid ? "" : Failure("Validate", "STEALTH_SUMS"))
            << c.name;
    }
}

TEST(MwSums, AmountTotalsThatOverflow) {
    struct Case {
        std::string name;
        std::vector<Kernel> kernels;
        std::optional<int64_t> supply_change;
        bool totals_fit;
    };
    // The change is peg-ins less fees less peg-outs: 1000 - 10 - (300 + 200) = 490. A change that
    // fits is not enough: MAX + 1 pegged in and MAX + 1 in fees give 0, yet the totals overflow.
    // The reverse also occurs: a fee of MAX with a peg-out of 2 has two totals that fit, but -MAX
    // - 2 is one below the lowest int64_t, so that row must be refused too.
    const Case cases[] = {
        {"ordinary", {AmountKernel(10, 1000, {300, 200})}, 490, true},
        {"largest peg-in", {AmountKernel(std::nullopt, MAX)}, MAX, true},
        {"two largest peg-ins",
         {AmountKernel(std::nullopt, MAX), AmountKernel(std::nullopt, MAX, {}, 0x72)},
         std::nullopt,
         false},
        {"peg-outs of one kernel",
         {AmountKernel(std::nullopt, std::nullopt, {MAX, 1})},
         std::nullopt,
         false},
        {"largest fee", {AmountKernel(MAX, std::nullopt)}, -MAX, true},
        {"largest fee and a peg-out", {AmountKernel(MAX, std::nullopt, {2})}, std::nullopt, false},
        {"largest fees of two kernels",
         {AmountKernel(MAX, std::nullopt), AmountKernel(MAX, std::nullopt, {}, 0x72)},
         std::nullopt,
         false},
        {"fees overflow though the change does not",
         {AmountKernel(MAX, MAX), AmountKernel(1, 1, {}, 0x72)},
         0,
         false},
        {"peg-outs overflow across kernels",
         {AmountKernel(std::nullopt, MAX, {MAX}), AmountKernel(std::nullopt, 1, {1}, 0x72)},
         0,
         false},
    };
    for (const Case& c : cases) {
        const TxBody body({}, {}, c.kernels);
        EXPECT_EQ(CheckedSupplyChange(body), c.supply_change) << c.name;
        EXPECT_EQ(AmountTotalsFit(body), c.totals_fit) << c.name;
        if (!c.totals_fit) {
            // Refused before any signature is looked at (these are fake).
            std::vector<Kernel> sorted = c.kernels;
            // Sorted so that the order of the kernels cannot be the reason for the refusal.
            std::sort(sorted.begin(), sorted.end());
            const TxBody sorted_body({}, {}, sorted);
            EXPECT_EQ(FailureOf([&] { sorted_body.Validate(); }), Failure("Validate", "BLOCK_SUMS"))
                << c.name;
            // Rows whose change is 0 are left out, since this failure concerns a net change that
            // cannot be represented.
            if (!c.supply_change) {
                EXPECT_EQ(FailureOf([&] {
                              ValidateBlockSums(sorted_body, BlindingFactor(), BlindingFactor());
                          }),
                          Failure("ValidateSums", "BLOCK_SUMS"))
                    << c.name;
            }
        }
    }
}
