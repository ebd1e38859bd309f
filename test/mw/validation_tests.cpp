// End to end: a transaction built with the creation functions validates;
// changing any part of it fails with the rule that part belongs to; blocks
// check their kernel count, stealth sum and kernel root; transactions
// aggregate into one that still validates.
#include <gtest/gtest.h>
#include <mw/consensus/SignedMessages.h>
#include <mw/consensus/Sums.h>
#include <mw/crypto/Schnorr.h>
#include <mw/mmr/MemMMR.h>
#include <mw/models/block/Block.h>

#include "mw/mw_test_util.h"
#include "mw/mw_tx_builder.h"

using mwtest::BuiltTx;
using mwtest::Failure;
using mwtest::FailureOf;

namespace {

// Built once: every output carries a range proof, which takes a while.
const BuiltTx& Built() {
    // A function-local static is constructed on the first call and lives until the program ends.
    // The tests share it as a const object, so they build changed copies from its parts and leave
    // it as it is.
    static const BuiltTx built;
    return built;
}

template <typename T>
T Flipped(const T& value, size_t byte = 7) {
    // Flipping the lowest bit keeps the length, so the result still constructs as a T. The index
    // is not checked and must lie within the value. Byte 31 of a blinding factor is its least
    // significant one, so flipping it moves the scalar by one and practically never past the group
    // order.
    std::vector<uint8_t> bytes = value.ToVector();
    bytes[byte] ^= 0x01;
    return T(bytes);
}

Kernel WithSignature(const Kernel& k, Signature signature) {
    // Every other field is copied, so the kernel's excess and amounts still fit the transaction
    // and only the signature is wrong.
    return Kernel(k.GetFeatures(), k.GetFee(), k.GetPegIn(), k.GetPegOuts(), k.GetLockHeight(),
                  k.GetStealthExcess(), k.GetExtraData(), k.GetExcess(), std::move(signature));
}

Kernel WithFee(const Kernel& k, int64_t fee) {
    // The old signature is kept although it was made for the old fee; that mismatch is what the
    // check has to find.
    return Kernel(k.GetFeatures(), fee, k.GetPegIn(), k.GetPegOuts(), k.GetLockHeight(),
                  k.GetStealthExcess(), k.GetExtraData(), k.GetExcess(), k.GetSignature());
}

Kernel WithStealthExcess(const Kernel& k, PublicKey key) {
    // As with the fee, the signature is carried over and no longer matches the key beside it.
    return Kernel(k.GetFeatures(), k.GetFee(), k.GetPegIn(), k.GetPegOuts(), k.GetLockHeight(),
                  std::move(key), k.GetExtraData(), k.GetExcess(), k.GetSignature());
}

Input WithParts(const Input& in, Commitment commit, PublicKey output_pubkey, Signature sig) {
    // The output id, input key, features and extra data stay. Of the replaceable parts the input's
    // signature does not cover the commitment, so changing that alone gets past the signature
    // check and fails later, in the sums.
    return Input(in.GetFeatures(), in.GetOutputID(), std::move(commit), in.GetInputPubKey(),
                 std::move(output_pubkey), in.GetExtraData(), std::move(sig));
}

// An output with the given parts, signed as its sender would sign it.
Output Resigned(const SecretKey& sender_key, Commitment commit, PublicKey receiver,
                OutputMessage message, RangeProof::CPtr proof) {
    // The sender key is derived from the secret and not passed in, so the signature always belongs
    // to the key in the output. A different secret therefore gives a validly signed output with a
    // different sender key.
    PublicKey sender = PublicKeyOps::Calculate(sender_key);
    // The hash must be computed before the return statement below moves the parts away. It takes
    // the message and proof through their hashes.
    const mw::Hash signed_hash =
        OutputMessageHash(commit, sender, receiver, message.GetHash(), proof->GetHash());
    Signature signature = SchnorrOps::Sign(sender_key, signed_hash);
    return Output(std::move(commit), std::move(sender), std::move(receiver), std::move(message),
                  std::move(proof), std::move(signature));
}

RangeProof::CPtr FlippedProof(const RangeProof& proof, size_t byte) {
    std::vector<uint8_t> bytes = proof.GetProofBytes();
    bytes[byte] ^= 0x01;
    // A new proof object is made because the original is shared by the copies of its output and
    // must not change under them.
    return std::make_shared<const RangeProof>(bytes);
}

OutputMessage WithViewTag(const OutputMessage& m, uint8_t view_tag) {
    // The view tag can change without affecting the layout, so the output still parses and only
    // what commits to the message can notice.
    return OutputMessage(m.GetFeatures(), m.GetKeyExchangePubKey(), view_tag, m.GetMaskedValue(),
                         m.GetMaskedNonce(), m.GetExtraData());
}

}  // namespace

TEST(MwValidation, CreatedTransactionIsValid) {
    const BuiltTx& b = Built();
    // An empty string means that nothing was thrown. Elsewhere the text names the function and
    // rule that failed.
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*b.tx); }), "");
    // Again, now from the verification caches.
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*b.tx); }), "");
    EXPECT_TRUE(MwebBodyIsStandard(*b.tx));
    // The fee leaves the body and nothing else changes its supply, so the total is exactly minus
    // the fee.
    EXPECT_EQ(b.tx->GetBody().SupplyChange(), -BuiltTx::FEE);

    // Bob can open his output and spend it.
    const mwtest::Opened opened = mwtest::Open(b.bob, b.outputs[0]);
    // Opening with Bob's keys must recover what the sender put in. The checks below then tie the
    // recovered secrets to the public parts of the output.
    EXPECT_EQ(opened.value, BuiltTx::VALUES[0]);
    EXPECT_EQ(opened.view_tag, b.outputs[0].GetOutputMessage().GetViewTag());
    // The spend key is the secret behind the receiver key; without this match an input signed with
    // it could not spend the output.
    EXPECT_EQ(PublicKeyOps::Calculate(opened.spend_key), b.outputs[0].GetReceiverPubKey());
    // The opened blind is the one before the switch. CommitBlindSwitched applies the switch before
    // committing, so committing with the blind as it stands would not give the output's
    // commitment.
    EXPECT_EQ(PedersenOps::CommitBlindSwitched(opened.blind, opened.value),
              b.outputs[0].GetCommitment());
}

// One changed part at a time, with the failure it must cause.
TEST(MwValidation, EachChangedPartFailsItsRule) {
    const BuiltTx& b = Built();
    const Output& out0 = b.outputs[0];
    const Output& out1 = b.outputs[1];
    const SecretKey& sender0 = b.sender_keys[0];
    // The second output and both offsets stay the original ones, so a case differs from the valid
    // transaction only in the parts it passes.
    const auto make = [&](const Input& input, const Output& first, const Kernel& kernel) {
        return BuiltTx::Make(input, first, out1, kernel, b.kernel_offset, b.stealth_offset);
    };

    struct Case {
        std::string part;
        mw::Transaction::CPtr tx;
        std::string failure;
    };
    // The failures also fix the order of the rules. A wrong fee would upset the balance too, but
    // the signature is reported first. A changed output that is signed again gets past the
    // signatures; its proof covers the commitment and the message, so BULLETPROOF comes next. A
    // new sender key leaves the proof intact and shows only in the stealth sum. The input
    // commitment is covered by neither and is left to ValidateSums.
    const Case cases[] = {
        {"kernel signature",
         make(b.input, out0, WithSignature(b.kernel, Flipped(b.kernel.GetSignature()))),
         Failure("Validate", "INVALID_SIG")},
        {"kernel fee", make(b.input, out0, WithFee(b.kernel, BuiltTx::FEE + 1)),
         Failure("Validate", "INVALID_SIG")},
        {"stealth excess",
         make(b.input, out0,
              WithStealthExcess(b.kernel, PublicKeyOps::Calculate(mwtest::Secret(0x77)))),
         Failure("Validate", "INVALID_SIG")},
        {"input signature",
         make(WithParts(b.input, b.input.GetCommitment(), b.input.GetOutputPubKey(),
                        Flipped(b.input.GetSignature(), 40)),
              out0, b.kernel),
         Failure("Validate", "INVALID_SIG")},
        {"spent output key",
         make(WithParts(b.input, b.input.GetCommitment(), Flipped(b.input.GetOutputPubKey(), 20),
                        b.input.GetSignature()),
              out0, b.kernel),
         Failure("Validate", "INVALID_SIG")},
        {"output signature",
         make(
             b.input,
             Output(out0.GetCommitment(), out0.GetSenderPubKey(), out0.GetReceiverPubKey(),
                    out0.GetOutputMessage(), out0.GetRangeProof(), Flipped(out0.GetSignature(), 3)),
             b.kernel),
         Failure("Validate", "INVALID_SIG")},
        {"range proof, re-signed",
         make(b.input,
              Resigned(sender0, out0.GetCommitment(), out0.GetReceiverPubKey(),
                       out0.GetOutputMessage(), FlippedProof(*out0.GetRangeProof(), 100)),
              b.kernel),
         Failure("Validate", "BULLETPROOF")},
        {"output message, re-signed",
         make(b.input,
              Resigned(
                  sender0, out0.GetCommitment(), out0.GetReceiverPubKey(),
                  WithViewTag(out0.GetOutputMessage(), out0.GetOutputMessage().GetViewTag() ^ 1),
                  out0.GetRangeProof()),
              b.kernel),
         Failure("Validate", "BULLETPROOF")},
        {"output commitment, re-signed",
         make(b.input,
              Resigned(sender0, Flipped(out0.GetCommitment(), 30), out0.GetReceiverPubKey(),
                       out0.GetOutputMessage(), out0.GetRangeProof()),
              b.kernel),
         Failure("Validate", "BULLETPROOF")},
        {"input commitment",
         make(WithParts(b.input, Flipped(b.input.GetCommitment(), 12), b.input.GetOutputPubKey(),
                        b.input.GetSignature()),
              out0, b.kernel),
         Failure("ValidateSums", "BLOCK_SUMS")},
        {"kernel offset",
         BuiltTx::Make(b.input, out0, out1, b.kernel, Flipped(b.kernel_offset, 31),
                       b.stealth_offset),
         Failure("ValidateSums", "BLOCK_SUMS")},
        {"stealth offset",
         BuiltTx::Make(b.input, out0, out1, b.kernel, b.kernel_offset,
                       Flipped(b.stealth_offset, 31)),
         Failure("Validate", "STEALTH_SUMS")},
        {"sender key, re-signed by its new owner",
         make(b.input,
              Resigned(mwtest::Secret(0x78), out0.GetCommitment(), out0.GetReceiverPubKey(),
                       out0.GetOutputMessage(), out0.GetRangeProof()),
              b.kernel),
         Failure("Validate", "STEALTH_SUMS")},
        // Signatures are checked before sums: both are wrong here.
        {"kernel signature and offset",
         BuiltTx::Make(b.input, out0, out1,
                       WithSignature(b.kernel, Flipped(b.kernel.GetSignature())),
                       Flipped(b.kernel_offset, 31), b.stealth_offset),
         Failure("Validate", "INVALID_SIG")},
        {"input spent twice",
         MakeMwebTransaction(b.kernel_offset, b.stealth_offset, {b.input, b.input}, {out0, out1},
                             {b.kernel}),
         Failure("Validate", "DUPLICATES")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*c.tx); }), c.failure) << c.part;
    }

    // Out of canonical order: built without MakeMwebTransaction's sort.
    std::vector<Output> reversed = b.tx->GetOutputs();
    // The built outputs are in canonical order, so swapping the two of them is certain to break
    // it.
    std::swap(reversed[0], reversed[1]);
    // TxBody takes the lists in the order given, and the transaction constructor does not sort
    // either.
    const mw::Transaction unsorted(b.kernel_offset, b.stealth_offset,
                                   TxBody(b.tx->GetInputs(), reversed, b.tx->GetKernels()));
    // The contents are unchanged and would pass the signature, proof and sum rules, so the order
    // is the only reason for this failure.
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(unsorted); }),
              Failure("Validate", "NOT_SORTED"));

    // The original still validates: nothing above disturbed the caches.
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*b.tx); }), "");
}

// Bytes that name no point are an invalid transaction, never an escaped
// curve error.
TEST(MwValidation, ZeroCommitmentInputIsLeftToTheCoinMatch) {
    // An input whose commitment is 33 zero bytes parses, and the sums skip
    // it as they skip every zero commitment. Its signature covers neither
    // the commitment nor anything of the coin but its id, so a second input
    // naming some coin, with input key = output key (which cancel in the
    // stealth sum), makes a transaction that validates here in full: only
    // the match of block and pool validation against the coin set, which
    // requires an input's commitment and output key to equal the spent
    // output's, can refuse it. That match must keep comparing commitments.
    const BuiltTx& b = Built();
    // The same secret serves as input key and output key. The stealth sum takes the two with
    // opposite signs, so they cancel and the original stealth offset still fits.
    const SecretKey key = mwtest::Secret(0x79);
    // A default-constructed commitment is the 33 zero bytes. The id 0x99 differs from the one
    // spent by the first input, so the two are not duplicates.
    const Input zero_input = CreateSignedInput(mwtest::Id(0x99), Commitment(), key, key);
    ASSERT_TRUE(zero_input.GetCommitment().IsZero());
    const mw::Transaction::CPtr tx =
        MakeMwebTransaction(b.kernel_offset, b.stealth_offset, {b.input, zero_input},
                            {b.outputs[0], b.outputs[1]}, {b.kernel});
    // The body rules are run alone first, to show that the signatures, order and stealth sum hold
    // before the commitment sums come in.
    EXPECT_EQ(FailureOf([&] { tx->GetBody().Validate(); }), "");
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*tx); }), "");

    // The same input with any real commitment enters the sums and breaks
    // them.
    const Input committed = CreateSignedInput(mwtest::Id(0x99), b.input.GetCommitment(), key, key);
    EXPECT_EQ(FailureOf([&] {
                  ValidateMwebTransaction(
                      *MakeMwebTransaction(b.kernel_offset, b.stealth_offset, {b.input, committed},
                                           {b.outputs[0], b.outputs[1]}, {b.kernel}));
              }),
              Failure("ValidateSums", "BLOCK_SUMS"));
}

// Points and scalars that cannot be parsed must end as a named validation failure. An exception of
// another kind from the curve code would not give the expected text.
TEST(MwValidation, UnparsableBytesAreInvalid) {
    const BuiltTx& b = Built();
    // Neither 0x07 nor 0x05 is a valid first byte of a compressed point, so the curve code cannot
    // parse these. The classes themselves only hold bytes and accept them.
    const Commitment not_a_point(std::vector<uint8_t>(33, 0x07));
    const PublicKey not_a_key(std::vector<uint8_t>(33, 0x05));
    // Both 32-byte halves are above the curve's field size and group order, so the signature is
    // out of range before any equation is checked.
    const Signature bad_signature(std::vector<uint8_t>(64, 0xff));
    const Output& out0 = b.outputs[0];
    const Output& out1 = b.outputs[1];
    const auto make = [&](const Input& input, const Output& first, const Kernel& kernel,
                          const BlindingFactor& stealth_offset) {
        return BuiltTx::Make(input, first, out1, kernel, b.kernel_offset, stealth_offset);
    };
    // The excess is the key that a kernel signature is verified against, so a bad one must come
    // out as INVALID_SIG.
    const Kernel bad_excess(b.kernel.GetFeatures(), b.kernel.GetFee(), std::nullopt, {},
                            std::nullopt, b.kernel.GetStealthExcess(), {}, not_a_point,
                            b.kernel.GetSignature());

    struct Case {
        std::string part;
        mw::Transaction::CPtr tx;
        std::string failure;
    };
    // The rule reported is the one that first needs the bytes as a point or scalar. The output's
    // signature hash takes the commitment as plain bytes and passes, so the range proof is the
    // first to parse it. The input commitment is first parsed in the kernel sums.
    const Case cases[] = {
        {"kernel excess", make(b.input, out0, bad_excess, b.stealth_offset),
         Failure("Validate", "INVALID_SIG")},
        {"kernel signature",
         make(b.input, out0, WithSignature(b.kernel, bad_signature), b.stealth_offset),
         Failure("Validate", "INVALID_SIG")},
        {"spent output key",
         make(WithParts(b.input, b.input.GetCommitment(), not_a_key, b.input.GetSignature()), out0,
              b.kernel, b.stealth_offset),
         Failure("Validate", "INVALID_SIG")},
        {"output commitment, re-signed",
         make(b.input,
              Resigned(b.sender_keys[0], not_a_point, out0.GetReceiverPubKey(),
                       out0.GetOutputMessage(), out0.GetRangeProof()),
              b.kernel, b.stealth_offset),
         Failure("Validate", "BULLETPROOF")},
        {"input commitment",
         make(WithParts(b.input, not_a_point, b.input.GetOutputPubKey(), b.input.GetSignature()),
              out0, b.kernel, b.stealth_offset),
         Failure("ValidateSums", "BLOCK_SUMS")},
        {"stealth offset above the group order",
         make(b.input, out0, b.kernel, BlindingFactor(std::vector<uint8_t>(32, 0xff))),
         Failure("Validate", "STEALTH_SUMS")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*c.tx); }), c.failure) << c.part;
    }
}

TEST(MwValidation, BlockChecks) {
    const BuiltTx& b = Built();
    const TxBody& body = b.tx->GetBody();
    MemMMR kernels;
    // Leaves are added in the body's own order; another order would give another root once there
    // is more than one kernel.
    for (const Kernel& kernel : body.GetKernels()) kernels.Add(kernel);
    const mw::Hash kernel_root = mmr::RootFromPeaks(kernels);
    // With a single kernel the only peak is leaf 0, so the root is that leaf's hash.
    EXPECT_EQ(kernel_root, mmr::HashLeaf(mmr::LeafIndex::ForLeaf(0), b.kernel.Serialized()));

    // Kernel count, kernel root, stealth offset and body are what the cases vary. The kernel
    // offset is always the built one, even for the empty block, which still passes:
    // Block::Validate leaves that offset to ValidateBlockSums.
    const auto block = [&](uint64_t num_kernels, const mw::Hash& root,
                           const BlindingFactor& stealth_offset, TxBody block_body) {
        auto header =
            std::make_shared<const mw::Header>(7, mwtest::Id(0x01), root, mwtest::Id(0x02),
                                               b.kernel_offset, stealth_offset, 3, num_kernels);
        return mw::Block(header, std::move(block_body));
    };
    struct Case {
        std::string name;
        mw::Block block;
        std::string failure;
    };
    // An empty block needs a count of zero, a zero root and a zero stealth offset. For the kernel
    // count case the root is the right one, so the count 3 against one kernel is what fails.
    const Case cases[] = {
        {"valid", block(1, kernel_root, b.stealth_offset, body), ""},
        {"empty", block(0, mw::Hash(), BlindingFactor(), TxBody()), ""},
        {"kernel count", block(3, kernel_root, b.stealth_offset, body),
         Failure("Validate", "MMR_MISMATCH")},
        {"kernel root", block(1, Flipped(kernel_root), b.stealth_offset, body),
         Failure("Validate", "MMR_MISMATCH")},
        {"stealth offset", block(1, kernel_root, Flipped(b.stealth_offset, 31), body),
         Failure("Validate", "STEALTH_SUMS")},
        {"kernel signature",
         block(1, kernel_root, b.stealth_offset,
               TxBody(body.GetInputs(), body.GetOutputs(),
                      {WithSignature(b.kernel, Flipped(b.kernel.GetSignature()))})),
         Failure("Validate", "INVALID_SIG")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { c.block.Validate(); }), c.failure) << c.name;
    }

    // The count is checked before any signature: these kernels are fake.
    std::vector<Kernel> fake = {mwtest::FeeKernel(5, 0x70), mwtest::FeeKernel(5, 0x72)};
    // Sorting rules out NOT_SORTED, so the failures below can only come from the count or the
    // signatures.
    std::sort(fake.begin(), fake.end());
    EXPECT_EQ(
        FailureOf([&] { block(3, mw::Hash(), BlindingFactor(), TxBody({}, {}, fake)).Validate(); }),
        Failure("Validate", "MMR_MISMATCH"));
    // With the count right the fake signatures are reached. The zero root is wrong here too, yet
    // INVALID_SIG is reported, so the root is compared only after the signatures.
    EXPECT_EQ(
        FailureOf([&] { block(2, mw::Hash(), BlindingFactor(), TxBody({}, {}, fake)).Validate(); }),
        Failure("Validate", "INVALID_SIG"));

    // The header offsets are running totals: the block's own offset is the
    // difference from the previous header's.
    const BlindingFactor previous = mwtest::Blind(0x50);
    // If the previous total is p and the block's own offset is k, the header carries p + k, and
    // the check has to recover k as (p + k) - p.
    const BlindingFactor total = BlindingFactorSum({previous, b.kernel_offset});
    EXPECT_EQ(FailureOf([&] { ValidateBlockSums(body, total, previous); }), "");
    // A zero previous total stands for a chain without earlier offsets; the header's total is then
    // the block's own offset.
    EXPECT_EQ(FailureOf([&] { ValidateBlockSums(body, b.kernel_offset, BlindingFactor()); }), "");
    // Leaving out the previous total makes the block's offset too large by 0x50's blind, and the
    // sums no longer balance.
    EXPECT_EQ(FailureOf([&] { ValidateBlockSums(body, total, BlindingFactor()); }),
              Failure("ValidateSums", "BLOCK_SUMS"));
}

TEST(MwValidation, AggregateTransactions) {
    const BuiltTx& b = Built();
    // Comparing shared pointers compares addresses: a single transaction is handed back as the
    // same object, not rebuilt.
    EXPECT_EQ(AggregateTransactions({b.tx}), b.tx);
    const mw::Transaction::CPtr empty = AggregateTransactions({});
    // No transactions give a usable empty one and not a null pointer. Its hash is the zero hash.
    EXPECT_EQ(empty->GetHash(), mw::Hash());
    EXPECT_TRUE(empty->GetKernels().empty());

    // A second transaction: Bob spends his output back to Alice, all fee.
    const mwtest::Opened opened = mwtest::Open(b.bob, b.outputs[0]);
    // The sums need the blind that is really in the commitment, so the switch is applied to the
    // opened blind first.
    const BlindingFactor coin_blind = PedersenOps::BlindSwitch(opened.blind, opened.value);
    const SecretKey input_key = mwtest::Secret(0x61);
    const Input input = CreateSignedInput(b.outputs[0].GetOutputID(), b.outputs[0].GetCommitment(),
                                          input_key, opened.spend_key);
    const BlindingFactor offset = mwtest::Blind(0x62);
    // There are no outputs, so the kernel excess must balance the spent coin alone. With the coin
    // blind c and the offset o it is -c - o, which leaves -c once the offset is added back. The
    // fee equals the whole value, so no amount is left over.
    const Kernel kernel =
        CreateSignedKernel(BlindingFactorSum({}, {coin_blind, offset}), std::nullopt,
                           static_cast<int64_t>(opened.value), std::nullopt, {}, std::nullopt);
    // With neither outputs nor a stealth excess on the kernel, the offset has to carry the whole
    // stealth sum: input key minus spend key.
    const BlindingFactor stealth_offset = BlindingFactorSum(
        {BlindingFactor(input_key.GetBigInt())}, {BlindingFactor(opened.spend_key.GetBigInt())});
    const mw::Transaction::CPtr second =
        MakeMwebTransaction(offset, stealth_offset, {input}, {}, {kernel});
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*second); }), "");

    const mw::Transaction::CPtr both = AggregateTransactions({b.tx, second});
    EXPECT_EQ(both->GetInputs().size(), 2u);
    // The output that the second transaction spends is still listed, next to the input spending
    // it. Aggregation joins the lists and does not cancel such pairs.
    EXPECT_EQ(both->GetOutputs().size(), 2u);
    EXPECT_EQ(both->GetKernels().size(), 2u);
    // Each kernel was signed for its own split of excess and offset, so the kernels stay as they
    // are and only the offsets are added.
    EXPECT_EQ(both->GetKernelOffset(), BlindingFactorSum({b.kernel_offset, offset}));
    EXPECT_EQ(FailureOf([&] { ValidateMwebTransaction(*both); }), "");

    // Zero offsets sum to zero.
    const auto zero_offsets = [](const mw::Transaction::CPtr& tx) {
        // The bodies still need their real offsets, so these transactions would not validate. They
        // are only aggregated, which adds offsets without checking the sums.
        return std::make_shared<const mw::Transaction>(BlindingFactor(), BlindingFactor(),
                                                       tx->GetBody());
    };
    const mw::Transaction::CPtr zeros =
        AggregateTransactions({zero_offsets(b.tx), zero_offsets(second)});
    EXPECT_TRUE(zeros->GetKernelOffset().IsZero());
    EXPECT_TRUE(zeros->GetStealthOffset().IsZero());
}
