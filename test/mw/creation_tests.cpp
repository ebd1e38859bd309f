// Creation of signed inputs, kernels and stealth outputs: each verifies
// with the key its validation uses, and a stealth output opens for its
// receiver and for nobody else.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/models/tx/PegInCoin.h>

#include <climits>
#include <cstdint>
#include <stdexcept>

#include "mw/mw_test_util.h"
#include "mw/mw_tx_builder.h"

using mwtest::Secret;

namespace {

// Takes key, hash and signature from the one message, so a wrongly combined key fails here just as
// a bad signature does.
bool Verifies(const SignedMessage& m) {
    return SchnorrOps::Verify(m.GetSignature(), m.GetPublicKey(), m.GetMsgHash());
}

}  // namespace

TEST(MwCreation, SignedInput) {
    const SecretKey input_key = Secret(1), spend_key = Secret(2);
    const mw::Hash output_id = mwtest::Id(0x21);
    const Commitment commit = PedersenOps::Commit(5, mwtest::Blind(3));
    const Input input = CreateSignedInput(output_id, commit, input_key, spend_key);

    EXPECT_EQ(input.GetFeatures(), InputFeature::InputPubKey);
    EXPECT_EQ(input.GetOutputID(), output_id);
    EXPECT_EQ(input.GetCommitment(), commit);
    EXPECT_EQ(input.GetInputPubKey(), PublicKeyOps::Calculate(input_key));
    EXPECT_EQ(input.GetOutputPubKey(), PublicKeyOps::Calculate(spend_key));
    EXPECT_TRUE(input.GetExtraData().empty());
    EXPECT_EQ(input.GetHash(), HashSerialized(input));

    // The message is rebuilt from the finished input without either secret key, so everything
    // needed to verify has to be in the input itself.
    const SignedMessage message = InputSignedMessage(input);
    EXPECT_TRUE(Verifies(message));
    // The spend key's public half alone must not verify the signature, which shows that the input
    // key takes part in signing.
    EXPECT_FALSE(
        SchnorrOps::Verify(input.GetSignature(), input.GetOutputPubKey(), message.GetMsgHash()));
    // With bit 0x01, a signature by the spend key alone does not verify.
    const Signature spend_only = SchnorrOps::Sign(spend_key, message.GetMsgHash());
    EXPECT_FALSE(SchnorrOps::Verify(spend_only, message.GetPublicKey(), message.GetMsgHash()));
}

TEST(MwCreation, SignedKernels) {
    const BlindingFactor blind = mwtest::Blind(4);
    const std::vector<PegOutCoin> pegouts = {PegOutCoin(300, std::vector<uint8_t>(22, 0xaa)),
                                             PegOutCoin(200, {0x51})};
    struct Case {
        std::string name;
        std::optional<SecretKey> stealth_blind;
        std::optional<int64_t> fee, pegin;
        std::vector<PegOutCoin> pegouts;
        std::optional<int32_t> lock_height;
        // Each kind of field present adds its bits. 0x17 and 0x19 share 0x11, which is 0x01 for
        // the fee and 0x10 for the stealth excess; what remains is 0x08 for the lock height and
        // 0x06 for peg-in and peg-outs together.
        uint8_t features;
    };
    const Case cases[] = {
        {"fee only", std::nullopt, 10, std::nullopt, {}, std::nullopt, 0x01},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt, 0x00},
        {"fee, peg-in, peg-outs, stealth", Secret(5), 10, 1000, pegouts, std::nullopt, 0x17},
        {"lock height and stealth", Secret(6), 1, std::nullopt, {}, 500, 0x19},
    };
    for (const Case& c : cases) {
        const Kernel kernel =
            CreateSignedKernel(blind, c.stealth_blind, c.fee, c.pegin, c.pegouts, c.lock_height);
        EXPECT_EQ(kernel.GetFeatures(), c.features) << c.name;
        // Whole optionals are compared, so an absent fee must come back as nullopt and not as 0.
        EXPECT_EQ(kernel.GetFee(), c.fee) << c.name;
        EXPECT_EQ(kernel.GetPegIn(), c.pegin) << c.name;
        EXPECT_EQ(kernel.GetPegOuts().size(), c.pegouts.size()) << c.name;
        EXPECT_EQ(kernel.GetLockHeight(), c.lock_height) << c.name;
        EXPECT_TRUE(kernel.GetExtraData().empty()) << c.name;
        // A commitment to value 0 has no value term left, just the blind times a generator. That
        // is why the excess can serve as a public key below, with the blind as its secret.
        EXPECT_EQ(kernel.GetExcess(), PedersenOps::CommitValue(blind, 0)) << c.name;
        EXPECT_EQ(kernel.GetKernelID(), HashSerialized(kernel)) << c.name;

        const SignedMessage message = KernelSignedMessage(kernel);
        EXPECT_TRUE(Verifies(message)) << c.name;
        const PublicKey excess_key = ConvertOps::ToPublicKey(kernel.GetExcess());
        // A stealth excess changes the key the kernel verifies with; without one that key is the
        // excess itself.
        if (c.stealth_blind) {
            EXPECT_EQ(kernel.GetStealthExcess(), PublicKeyOps::Calculate(*c.stealth_blind));
            EXPECT_NE(message.GetPublicKey(), excess_key) << c.name;
        } else {
            EXPECT_FALSE(kernel.GetStealthExcess().has_value()) << c.name;
            EXPECT_EQ(message.GetPublicKey(), excess_key) << c.name;
        }
    }
}

// Amounts and heights come from wallet and RPC input; what the VarInt
// layout cannot hold is refused with an exception, and 0 is accepted.
TEST(MwCreation, NegativeAmountsAreRefused) {
    const BlindingFactor blind = mwtest::Blind(8);
    const std::vector<PegOutCoin> pegout = {PegOutCoin(0, {0x51})};
    // INT64_MIN is listed beside -1 because it has no positive counterpart in int64_t: a check
    // that negates the amount first would overflow on it.
    const struct {
        const char* name;
        std::optional<int64_t> fee, pegin;
        std::optional<int32_t> lock_height;
        std::string error;  // "" when accepted
    } cases[] = {
        {"zero everywhere", 0, 0, 0, ""},
        {"negative fee", -1, std::nullopt, std::nullopt, "Kernel fee must not be negative: -1"},
        {"lowest fee", INT64_MIN, std::nullopt, std::nullopt,
         "Kernel fee must not be negative: -9223372036854775808"},
        {"negative peg-in", 10, -5, std::nullopt, "Kernel peg-in amount must not be negative: -5"},
        {"negative lock height", 10, std::nullopt, -1,
         "Kernel lock height must not be negative: -1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The optionals are tested for presence, not for value: a fee of 0 still sets its bit, so
        // "zero everywhere" carries three bits. The bits have to agree with the fields handed to
        // the constructor below.
        const uint8_t features = (c.fee ? KernelFeature::Fee : 0) |
                                 (c.pegin ? KernelFeature::PegIn : 0) |
                                 (c.lock_height ? KernelFeature::HeightLock : 0);
        EXPECT_EQ(testlib::WhatOf<std::invalid_argument>([&] {
                      CreateSignedKernel(blind, Secret(9), c.fee, c.pegin, {}, c.lock_height);
                  }),
                  c.error);
        // The constructor must refuse with the same text as the signing path. It takes an empty
        // commitment and signature in the zero case, so constructing a kernel does not verify it.
        EXPECT_EQ(testlib::WhatOf<std::invalid_argument>([&] {
                      Kernel(features, c.fee, c.pegin, {}, c.lock_height, std::nullopt, {},
                             Commitment(), Signature());
                  }),
                  c.error);
    }
    EXPECT_EQ(
        testlib::WhatOf<std::invalid_argument>([] { PegOutCoin(-1, std::vector<uint8_t>{0x51}); }),
        "Peg-out amount must not be negative: -1");
    EXPECT_EQ(testlib::WhatOf<std::invalid_argument>([] { PegInCoin(-2, mwtest::Id(1)); }),
              "Peg-in amount must not be negative: -2");
    // Completes the zero cases: a peg-out of 0 passes through signing and comes back unchanged.
    EXPECT_EQ(
        CreateSignedKernel(blind, std::nullopt, 0, std::nullopt, pegout, std::nullopt).GetPegOuts(),
        pegout);
}

TEST(MwCreation, StealthOutputOpensForItsReceiver) {
    const mwtest::Wallet alice = mwtest::Wallet::FromSeed(0x40);
    const mwtest::Wallet eve = mwtest::Wallet::FromSeed(0x50);
    const SecretKey sender_key = Secret(7);

    // Both ends of the unsigned 64-bit range, 0 and 18446744073709551615, must survive masking.
    // Unlike kernel amounts, no value here counts as negative.
    for (uint64_t value : {uint64_t{0}, uint64_t{12345}, ~uint64_t{0}}) {
        BlindingFactor blind;
        const Output output = CreateStealthOutput(&blind, sender_key, alice.address, value);
        const OutputMessage& message = output.GetOutputMessage();
        EXPECT_EQ(message.GetFeatures(), MessageFeature::StandardFields);
        EXPECT_TRUE(message.GetExtraData().empty());
        // The length is the same for 0 and for the largest value, so the size of the message does
        // not reveal the amount.
        EXPECT_EQ(message.Serialized().size(), 59u);
        EXPECT_EQ(output.GetSenderPubKey(), PublicKeyOps::Calculate(sender_key));

        const mwtest::Opened opened = mwtest::Open(alice, output);
        EXPECT_EQ(opened.value, value);
        EXPECT_EQ(opened.blind, blind);
        EXPECT_EQ(opened.view_tag, message.GetViewTag());
        // The recovered spend key must be the secret of the output's receiver key; reading the
        // value alone would not let the receiver spend.
        EXPECT_EQ(PublicKeyOps::Calculate(opened.spend_key), output.GetReceiverPubKey());
        // The raw factor comes back: switched it makes the commitment.
        EXPECT_EQ(PedersenOps::CommitBlindSwitched(blind, value), output.GetCommitment());
        EXPECT_NE(PedersenOps::CommitValue(blind, value), output.GetCommitment());

        // Opening with the wrong wallet does not throw, it yields a key that does not fit. A
        // caller therefore has to compare the receiver key before trusting the other opened
        // fields.
        const mwtest::Opened snooped = mwtest::Open(eve, output);
        EXPECT_NE(PublicKeyOps::Calculate(snooped.spend_key), output.GetReceiverPubKey());

        EXPECT_TRUE(Verifies(OutputSignedMessage(output)));
        EXPECT_TRUE(BulletproofOps::BatchVerify({ProofDataOf(output)}));
    }
    // Value 0: the masked value is the mask itself, which Open removed.
    const Output zero = CreateStealthOutput(nullptr, sender_key, alice.address, 0);
    EXPECT_EQ(mwtest::Open(alice, zero).value, 0u);
}

TEST(MwCreation, OnlyTheRangeProofIsFresh) {
    const mwtest::Wallet alice = mwtest::Wallet::FromSeed(0x40);
    const Output a = CreateStealthOutput(nullptr, Secret(8), alice.address, 77);
    const Output b = CreateStealthOutput(nullptr, Secret(8), alice.address, 77);
    // Equal sender key, address and value give equal commitments, keys and messages. Two outputs
    // can thus share a commitment and still be distinct, which the differing output IDs below
    // show.
    EXPECT_EQ(a.GetCommitment(), b.GetCommitment());
    EXPECT_EQ(a.GetSenderPubKey(), b.GetSenderPubKey());
    EXPECT_EQ(a.GetReceiverPubKey(), b.GetReceiverPubKey());
    EXPECT_EQ(a.GetOutputMessage().Serialized(), b.GetOutputMessage().Serialized());
    EXPECT_NE(a.GetRangeProof()->GetProofBytes(), b.GetRangeProof()->GetProofBytes());
    EXPECT_NE(a.GetSignature(), b.GetSignature());
    EXPECT_NE(a.GetOutputID(), b.GetOutputID());

    // The value enters the derivation of the receiver key: 78 instead of 77, with the same sender
    // key and address, gives another key.
    const Output other_value = CreateStealthOutput(nullptr, Secret(8), alice.address, 78);
    EXPECT_NE(other_value.GetReceiverPubKey(), a.GetReceiverPubKey());
}

TEST(MwCreation, FailuresLeaveTheBlindUnwritten) {
    // A scan key that is no point: the shared point cannot be formed.
    const StealthAddress broken(PublicKey(std::vector<uint8_t>(33, 0x05)),
                                PublicKeyOps::Calculate(Secret(9)));
    // Preset to a recognizable factor, so that a write before the failure would show. The bad scan
    // key gets through the PublicKey constructor, though 0x05 is no prefix of a compressed point,
    // and fails at its first use in curve arithmetic.
    BlindingFactor blind = mwtest::Blind(0x99);
    EXPECT_THROW(CreateStealthOutput(&blind, Secret(10), broken, 5), CryptoException);
    EXPECT_EQ(blind, mwtest::Blind(0x99));
    // A zero spend key has no public key.
    EXPECT_THROW(CreateSignedInput(mwtest::Id(1), mwtest::Commit(2), Secret(1), SecretKey()),
                 CryptoException);
}

TEST(MwCreation, ValueHelpers) {
    const Commitment a = Commitment::Random(), b = Commitment::Random();
    EXPECT_NE(a, b);
    // The conversion needs a real curve point, so a random commitment has to be one and not merely
    // random bytes.
    EXPECT_NO_THROW(ConvertOps::ToPublicKey(a));

    const PublicKey P = PublicKeyOps::Calculate(Secret(11));
    const SecretKey k = Secret(12);
    EXPECT_EQ(P.MulScalar(k), PublicKeyOps::MultiplyKey(P, k));
    // Multiplying the point or the secret first must agree: for a secret a, k times (a times G)
    // equals (a times k) times G. Key derivation by sender and receiver depends on this.
    EXPECT_EQ(PublicKeyOps::Calculate(Secret(11)).MulScalar(k),
              PublicKeyOps::Calculate(SecretKeyOps::From(Secret(11)).Mul(k).Total()));
    // Zero times a point is the point at infinity, which has no public key encoding, so the call
    // throws instead of returning a key.
    EXPECT_THROW(P.MulScalar(SecretKey()), CryptoException);
}
