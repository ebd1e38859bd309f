// Commitments and blinding sums: the algebra, the conventions pinned by
// vectors computed independently (Python, textbook affine arithmetic), and
// the failures.

#include <gtest/gtest.h>
#include <lib/hex.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/exceptions/TARNVException.h>

#include <random>
#include <string>

#include "mw/crypto_test_util.h"

namespace {

using mwtest::ExpectCrypto;
using mwtest::N_HEX;

BlindingFactor Blind(const std::string& hex) { return BlindingFactor(testlib::FromHex(hex)); }
BlindingFactor Small(uint8_t v) { return BlindingFactor(mwtest::SmallScalar(v)); }
BlindingFactor RandomBlind(std::mt19937_64& rng) {
    std::vector<uint8_t> b(32);
    for (auto& x : b) x = (uint8_t)rng();
    b[0] &= 0x7f;  // below the group order
    return BlindingFactor(b);
}

}  // namespace

TEST(PedersenOps, KnownCommitments) {
    struct Case {
        uint64_t value;
        uint8_t blind;
        const char* commitment;
    };
    // r*G + v*H in the 08/09 encoding.
    const Case cases[] = {
        {1, 1, "09337b7285fc31a330c3e05d10c1cbbc009bf37c9c5dcf192adfd221bc8450d79a"},
        {5, 0, "099e431be0851721f9ce35cc0f718fce7d6d970e3ddd796643d71294d7a09b554e"},
        {0, 7, "095cbdf0646e5db4eaa398f365f2ea7a0e3d419b7e0330e39ce92bddedcac4f9bc"},
        {0, 1, "0879be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"},
        {1, 0, "0950929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PedersenOps::Commit(c.value, Small(c.blind)).Format(), c.commitment);
    }
    EXPECT_EQ(PedersenOps::CommitTransparent(5), PedersenOps::Commit(5, BlindingFactor()));
}

TEST(PedersenOps, CommitmentsAreTheSumOfTheirTerms) {
    // Each commitment against r*G + v*H formed with the variable-time
    // product: the constant-time value term (v + 1)*H - H must land on the
    // same point, carry into the ninth byte and zero value included.
    const PublicKey h =
        PublicKey::FromHex("0250929b74c1a04954b78b4b6035e97a5e078a5a0f28ec96d547bfee9ace803ac0");
    std::mt19937_64 rng(31);
    const uint64_t values[] = {0, 1, 2, 0xff, UINT64_MAX - 1, UINT64_MAX, rng()};
    const BlindingFactor blinds[] = {BlindingFactor(), Small(1), RandomBlind(rng)};
    for (uint64_t v : values) {
        for (const BlindingFactor& r : blinds) {
            if (v == 0 && r.IsZero()) continue;
            SCOPED_TRACE(v);
            std::vector<PublicKey> terms;
            if (!r.IsZero()) terms.push_back(PublicKeyOps::Calculate(r.GetBigInt()));
            if (v != 0) {
                BigInt<32> scalar;
                for (int i = 0; i < 8; ++i) scalar.data()[31 - i] = (uint8_t)(v >> (8 * i));
                terms.push_back(PublicKeyOps::MultiplyKey(h, scalar));
            }
            EXPECT_EQ(ConvertOps::ToPublicKey(PedersenOps::Commit(v, r)), PublicKeyOps::Add(terms));
        }
    }
}

TEST(PedersenOps, SwitchBlindingIsPinned) {
    EXPECT_EQ(PedersenOps::BlindSwitch(Small(1), 1).GetBigInt().Format(),
              "5946a4d8867284b297456574a667e8cc8ffeb2c73d867aca11d7664629baa48b");
    // Depends on the value as well as the factor.
    EXPECT_NE(PedersenOps::BlindSwitch(Small(1), 2), PedersenOps::BlindSwitch(Small(1), 1));
    ExpectCrypto([] { PedersenOps::BlindSwitch(BlindingFactor(), 1); }, "BlindSwitch",
                 "secp256k1_blind_switch failed");
    ExpectCrypto([] { PedersenOps::BlindSwitch(Blind(N_HEX), 1); }, "BlindSwitch",
                 "secp256k1_blind_switch failed");
}

TEST(PedersenOps, CommitmentsAddUp) {
    std::mt19937_64 rng(11);
    for (int i = 0; i < 10; ++i) {
        uint64_t a = rng() >> 2, b = rng() >> 2;
        BlindingFactor r1 = RandomBlind(rng), r2 = RandomBlind(rng);
        Commitment c1 = PedersenOps::Commit(a, r1), c2 = PedersenOps::Commit(b, r2);
        BlindingFactor r12 = BlindingFactorSum({r1, r2});
        EXPECT_EQ(PedersenOps::AddCommitments({c1, c2}), PedersenOps::Commit(a + b, r12));
        // (a + b) - b = a, with the blinding factors subtracted alike.
        Commitment sum = PedersenOps::Commit(a + b, r12);
        EXPECT_EQ(PedersenOps::AddCommitments({sum}, {c2}), c1);
        EXPECT_EQ(BlindingFactorSum({r12}, {r2}), r1);
        // Swapping positives and negatives negates a blinding sum.
        BlindingFactor d = PedersenOps::PedersenBlindSum({r1}, {r2});
        BlindingFactor nd = PedersenOps::PedersenBlindSum({r2}, {r1});
        EXPECT_EQ(BlindingFactorSum({d, nd}), BlindingFactor());
    }
}

TEST(PedersenOps, ZerosStandForNothing) {
    Commitment c1 = PedersenOps::Commit(3, Small(9)), c2 = PedersenOps::Commit(4, Small(2));
    EXPECT_EQ(PedersenOps::AddCommitments({}, {}), Commitment());
    EXPECT_EQ(PedersenOps::AddCommitments({Commitment()}, {Commitment()}), Commitment());
    EXPECT_EQ(PedersenOps::AddCommitments({c1, Commitment(), c2}),
              PedersenOps::AddCommitments({c1, c2}));
    EXPECT_EQ(BlindingFactorSum({}, {}), BlindingFactor());
    EXPECT_EQ(BlindingFactorSum({BlindingFactor()}, {BlindingFactor()}), BlindingFactor());
    // A balanced blinding sum is zero, which is a result, not an error.
    EXPECT_EQ(PedersenOps::PedersenBlindSum({Small(5)}, {Small(5)}), BlindingFactor());
}

TEST(PedersenOps, Failures) {
    Commitment c = PedersenOps::Commit(3, Small(9));
    ExpectCrypto([] { PedersenOps::Commit(0, BlindingFactor()); }, "Commit",
                 "Failed to create commitment.");
    ExpectCrypto([] { PedersenOps::Commit(1, Blind(N_HEX)); }, "Commit",
                 "Failed to create commitment.");
    // A commitment minus itself is the point at infinity.
    ExpectCrypto([&] { PedersenOps::AddCommitments({c}, {c}); }, "PedersenCommitSum",
                 "secp256k1_pedersen_commit_sum error");
    ExpectCrypto([] { PedersenOps::PedersenBlindSum({Blind(N_HEX)}, {}); }, "PedersenBlindSum",
                 "secp256k1_pedersen_blind_sum error");
    // Unparsable commitments: wrong tag, x not on the curve. The hex of the
    // offending value is in the message.
    const std::string bad[] = {
        "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        "080000000000000000000000000000000000000000000000000000000000000005",
    };
    for (const std::string& hex : bad) {
        Commitment b = Commitment::FromHex(hex);
        ExpectCrypto(
            [&] {
                PedersenOps::AddCommitments({c, b});
            },
            "ToSecp256k1", "Failed to parse commitment: " + hex);
        ExpectCrypto([&] { PedersenOps::AddCommitments({c}, {b}); }, "ToSecp256k1",
                     "Failed to parse commitment: " + hex);
    }
}

TEST(ConvertOps, ParseErrorsNameTheValue) {
    const std::string zeros(66, '0');
    ExpectCrypto([&] { ConvertOps::ToSecp256k1(Commitment::FromHex(zeros)); }, "ToSecp256k1",
                 "Failed to parse commitment: " + zeros);
    const std::string key = "05" + std::string(64, '1');
    ExpectCrypto([&] { ConvertOps::ToSecp256k1(PublicKey::FromHex(key)); }, "ToSecp256k1",
                 "Failed to parse pubkey: " + key);
    // A signature whose s is not below the group order.
    const std::string sig =
        "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798" + std::string(N_HEX);
    ExpectCrypto([&] { ConvertOps::ToSecp256k1(Signature::FromHex(sig)); }, "ToSecp256k1",
                 "Failed to parse signature: " + sig);

    // Lists: empty in, empty out; the third element fails for itself.
    EXPECT_TRUE(ConvertOps::ToSecp256k1(std::vector<Commitment>{}).empty());
    Commitment good = PedersenOps::Commit(1, Small(1));
    std::vector<Commitment> list = {good, good, Commitment::FromHex(zeros), good};
    ExpectCrypto([&] { ConvertOps::ToSecp256k1(list); }, "ToSecp256k1",
                 "Failed to parse commitment: " + zeros);
    EXPECT_EQ(ConvertOps::ToSecp256k1(std::vector<Commitment>{good, good}).size(), 2u);

    // A commitment's point as a key: 1*G + 0*H is G.
    EXPECT_EQ(ConvertOps::ToPublicKey(PedersenOps::Commit(0, Small(1))).Format(),
              "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    ExpectCrypto([&] { ConvertOps::ToPublicKey(Commitment::FromHex(zeros)); }, "ToSecp256k1",
                 "Failed to parse commitment: " + zeros);
}
