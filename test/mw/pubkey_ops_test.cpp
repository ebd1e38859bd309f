/*
 * Checks that the arithmetic of public keys with secrets and other keys is consistent and
 * reversible, that a commitment converts to the same key by two routes, and that input or results
 * without a valid key throw CryptoException.
 */
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/mw_tx_builder.h>

using mwtest::Secret;

TEST(MwPublicKey, PointOperations) {
    const PublicKey P = PublicKey::FromSecretKey(Secret(3));
    const SecretKey k = Secret(9);
    EXPECT_EQ(P, PublicKeyOps::Calculate(Secret(3)));

    EXPECT_EQ(P.MulScalar(k).DivScalar(k), P);
    EXPECT_EQ(P.DivScalar(k).MulScalar(k), P);
    EXPECT_EQ(P.AddSecret(k), P.AddKey(PublicKey::FromSecretKey(k)));
    EXPECT_EQ(P.AddSecret(k).SubSecret(k), P);
    EXPECT_EQ(P.AddKey(PublicKey::FromSecretKey(k)).SubKey(PublicKey::FromSecretKey(k)), P);
    EXPECT_NE(PublicKey::Random(), PublicKey::Random());

    // P - P is the point at infinity, which has no public key encoding. The text names Add because
    // the subtraction fails in its addition step.
    const std::string what = testlib::WhatOf<CryptoException>([&] { P.SubKey(P); });
    EXPECT_EQ(what, "Add: Failed to combine public keys.");
    EXPECT_THROW(P.AddSecret(SecretKey()), CryptoException);
    EXPECT_THROW(P.DivScalar(SecretKey()), CryptoException);
}

TEST(MwPublicKey, FromCommitment) {
    const Commitment commitment = PedersenOps::Commit(5, mwtest::Blind(7));
    const PublicKey P = PublicKey::FromCommitment(commitment);
    EXPECT_EQ(P, ToPublicKeyWrapper(commitment));
    // A leading 0x07 is neither 08 nor 09, the tags of a commitment.
    EXPECT_THROW(PublicKey::FromCommitment(Commitment(BigInt<33>(std::vector<uint8_t>(33, 0x07)))),
                 CryptoException);
}
