// What input, kernel and output signatures cover and which key verifies
// them: message hashes against their byte strings written out here, keys
// against the secrets that sign for them.
#include <gtest/gtest.h>
#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/crypto/SecretKeys.h>

#include "lib/hex.h"
#include "mw/mw_test_util.h"
#include "mw/mw_tx_builder.h"

using mwtest::Concat;
using mwtest::Repeat;
using testlib::FromHex;

// The signed bytes are the features byte, the 32-byte id and, only when feature bit 0x02 is set,
// the extra data behind its length. So the 0x00 row passes {9, 9} and expects those bytes to be
// left out, while the 0x03 row has no extra data and still hashes a zero length.
TEST(MwSignedMessages, InputMessageBytes) {
    const mw::Hash id = mwtest::Id(0x3a);
    struct Case {
        uint8_t features;
        std::vector<uint8_t> extra;
        std::vector<uint8_t> hashed;
    };
    // Lengths up to 252 take one byte. 253 is the first that needs the three-byte form, a 0xfd
    // marker and then 253 in little-endian order as 0xfd 0x00, which is what the last row pins.
    const Case cases[] = {
        {0x01, {}, Concat({{0x01}, id.ToVector()})},
        {0x00, {9, 9}, Concat({{0x00}, id.ToVector()})},
        {0x03, {}, Concat({{0x03}, id.ToVector(), {0x00}})},
        {0x02, {1, 2}, Concat({{0x02}, id.ToVector(), {0x02, 1, 2}})},
        {0x82, Repeat(0xee, 253),
         Concat({{0x82}, id.ToVector(), {0xfd, 0xfd, 0x00}, Repeat(0xee, 253)})},
    };
    for (const Case& c : cases) {
        // The cast makes a failure print the features as a number; a uint8_t would be streamed as
        // a character.
        EXPECT_EQ(InputMessageHash(c.features, id, c.extra), Blake3OfBytes(c.hashed))
            << int(c.features);
    }
}

TEST(MwSignedMessages, KernelMessageBytes) {
    // Real points, so that the builder below can derive the kernel's key.
    const Commitment excess = PedersenOps::Commit(0, mwtest::Blind(0x44));
    const PublicKey stealth = PublicKeyOps::Calculate(mwtest::Secret(0x45));
    const std::vector<uint8_t> e = excess.ToVector();
    // Two peg-outs of different script lengths, so that both the leading count and the per-script
    // length show up in the expected bytes.
    const std::vector<PegOutCoin> pegouts = {PegOutCoin(300, {0xaa, 0xbb}), PegOutCoin(5, {0x01})};

    struct Case {
        std::string name;
        mw::Hash hash;
        std::vector<uint8_t> hashed;
    };
    // Numbers are written seven bits at a time, high group first, with 0x80 set on the bytes
    // before the last and one subtracted from each higher group. 300 is 2 * 128 + 44 and gives
    // 0x81 0x2c; 1000 is 7 * 128 + 104 and gives 0x86 0x68. A fee of zero adds a 0x00 byte while
    // an absent fee adds nothing, although the features byte is 0x01 in both rows: the optional
    // decides here, not the bit.
    const Case cases[] = {
        {"fee only",
         KernelMessageHash(0x01, excess, std::nullopt, 100, std::nullopt, {}, std::nullopt, {}),
         Concat({{0x01}, e, {0x64}})},
        {"fee of zero",
         KernelMessageHash(0x01, excess, std::nullopt, 0, std::nullopt, {}, std::nullopt, {}),
         Concat({{0x01}, e, {0x00}})},
        {"no fee",
         KernelMessageHash(0x01, excess, std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt,
                           {}),
         Concat({{0x01}, e})},
        // Serialization order, excess behind the features: fee, peg-in,
        // peg-outs, lock height, stealth excess, extra data.
        {"every field",
         KernelMessageHash(0x3f, excess, stealth, 100, 1000, pegouts, 300, {7, 8, 9}),
         Concat({{0x3f},
                 e,
                 {0x64},
                 {0x86, 0x68},
                 {0x02, 0x81, 0x2c, 0x02, 0xaa, 0xbb, 0x05, 0x01, 0x01},
                 {0x81, 0x2c},
                 stealth.ToVector(),
                 {0x03, 7, 8, 9}})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.hash, Blake3OfBytes(c.hashed)) << c.name;

    // The builder reads the same fields from a kernel.
    const Kernel kernel(0x3f, 100, 1000, pegouts, 300, stealth, {7, 8, 9}, excess, mwtest::Sig(1));
    // Refers to the "every field" row by position, so a row inserted before it would break this
    // check. The Kernel constructor takes the stealth key and excess in other places than
    // KernelMessageHash does, and the signature passed to it does not enter the hash.
    EXPECT_EQ(KernelSignedMessage(kernel).GetMsgHash(), cases[3].hash);
}

TEST(MwSignedMessages, OutputMessageIsTheIdPreimageWithoutSignature) {
    const Output output = mwtest::MakeOutput(0x20);
    const std::vector<uint8_t> preimage = Concat(
        {output.GetCommitment().ToVector(), output.GetSenderPubKey().ToVector(),
         output.GetReceiverPubKey().ToVector(), output.GetOutputMessage().GetHash().ToVector(),
         output.GetRangeProof()->GetHash().ToVector()});
    // Three 33-byte values and two 32-byte hashes: 99 + 64 = 163. The output message and the range
    // proof go in as hashes, so their own sizes do not matter here.
    ASSERT_EQ(preimage.size(), 163u);
    const SignedMessage signed_message = OutputSignedMessage(output);
    EXPECT_EQ(signed_message.GetMsgHash(), Blake3OfBytes(preimage));
    EXPECT_EQ(signed_message.GetPublicKey(), output.GetSenderPubKey());
    EXPECT_EQ(signed_message.GetSignature(), output.GetSignature());
    // The ID hashes the same bytes with the signature appended. Replacing only the signature
    // therefore changes the ID but leaves the signed message as it was.
    EXPECT_EQ(output.GetOutputID(),
              Blake3OfBytes(Concat({preimage, output.GetSignature().ToVector()})));
}

// Which key verifies: checked by signing with the secret that should match.
TEST(MwSignedMessages, VerifyingKeys) {
    const SecretKey o = mwtest::Secret(1), i = mwtest::Secret(2), r = mwtest::Secret(3),
                    s = mwtest::Secret(4);
    const PublicKey O = PublicKeyOps::Calculate(o), I = PublicKeyOps::Calculate(i);
    const mw::Hash h_input = Blake3OfBytes(Concat({I.ToVector(), O.ToVector()}));
    // The chain applies from left to right, giving o * h_input + i. Adding before multiplying
    // would give (o + i) * h_input, which belongs to another public key.
    const SecretKey combined = SecretKeyOps::From(o).Mul(h_input).Add(i).Total();

    const Input plain(0, mwtest::Id(5), mwtest::Commit(6), std::nullopt, O, {}, mwtest::Sig(7));
    // Without an input key the output key verifies alone, with no hash multiplied in.
    EXPECT_EQ(InputSignedMessage(plain).GetPublicKey(), O);
    const Input keyed(InputFeature::InputPubKey, mwtest::Id(5), mwtest::Commit(6), I, O, {},
                      mwtest::Sig(7));
    EXPECT_EQ(InputSignedMessage(keyed).GetPublicKey(), PublicKeyOps::Calculate(combined));

    // A commitment to zero has no value part, so it is the same point as the public key of its
    // blinding factor. That is why the kernel's excess can act as the verifying key E.
    const Commitment excess = PedersenOps::Commit(0, BlindingFactor(r.GetBigInt()));
    const PublicKey E = PublicKeyOps::Calculate(r);
    const Kernel bare(KernelFeature::Fee, 5, std::nullopt, {}, std::nullopt, std::nullopt, {},
                      excess, mwtest::Sig(8));
    EXPECT_EQ(KernelSignedMessage(bare).GetPublicKey(), E);
    const PublicKey S = PublicKeyOps::Calculate(s);
    // The excess comes first in the hash and is the key that gets multiplied; the stealth key is
    // only added. Swapping the two in either place would yield a different key.
    const mw::Hash h_kernel = Blake3OfBytes(Concat({E.ToVector(), S.ToVector()}));
    const Kernel stealthy(KernelFeature::Fee | KernelFeature::StealthExcess, 5, std::nullopt, {},
                          std::nullopt, S, {}, excess, mwtest::Sig(8));
    EXPECT_EQ(KernelSignedMessage(stealthy).GetPublicKey(),
              PublicKeyOps::Calculate(SecretKeyOps::From(r).Mul(h_kernel).Add(s).Total()));

    // A key that does not parse reaches the caller as the curve error.
    const Input broken(InputFeature::InputPubKey, mwtest::Id(5), mwtest::Commit(6),
                       PublicKey(Repeat(0x05, 33)), O, {}, mwtest::Sig(7));
    // Compressed points start with 0x02 or 0x03, so 33 bytes of 0x05 cannot be one. The input is
    // built outside the expectation, so constructing it must not throw; the error has to come from
    // combining the keys.
    EXPECT_THROW(InputSignedMessage(broken), CryptoException);
}
