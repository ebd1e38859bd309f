// Range proofs: edge values prove and verify, the proof is bound to its
// commitment and extra data, every byte of it matters, batches fail as a
// whole and cache nothing then, cached proofs cost no curve work (counted by
// the multi-scalar multiplication counter), and only the rewind nonce's
// holder gets value, blinding factor and message back. Pinned proof hashes
// fix the transcript, layout and nonce derivation.

#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <libmw/src/crypto/curve/bulletproof.h>
#include <libmw/src/crypto/ec/msm.h>
#include <libmw/src/crypto/ec/scalar.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/tx/Output.h>

#include <cstdint>
#include <string>
#include <vector>

#include "mw/crypto_test_util.h"

namespace {

// Exercises the range-proof code from key material that is a pure function of small seeds, so a
// failing case can be repeated exactly. Prove builds one output's secrets, commitment and proof,
// and the tests then alter a copy of one ingredient and check that the result is refused.
// Acceptance is checked by two routes: VerifyUncached calls the curve verifier directly, while
// BulletproofOps::BatchVerify goes through the shared proof cache. Tests that count
// multiplications or look into that cache start with an EmptyVerificationCaches object. The scalar
// helpers further down recompute the challenges from public data and solve a small linear system
// with them.
template <size_t N>
BigInt<N> Bytes(uint8_t seed) {
    std::vector<uint8_t> b(N);
    // The cast keeps the low eight bits. Seed 1 gives 38, 49, 60 and so on, one step of 11 per
    // byte. Two different seeds give different byte strings, as 37 is odd.
    for (size_t i = 0; i < N; ++i) b[i] = (uint8_t)(seed * 37 + i * 11 + 1);
    b[0] &= 0x7f;  // below the group order
    return BigInt<N>(b);
}

// One output's secrets and its proof.
struct Proven {
    uint64_t value;
    secret_key_t<32> blind, private_nonce, rewind_nonce;
    BigInt<20> message;
    std::vector<uint8_t> extra;
    Commitment commitment;
    RangeProof::CPtr proof;

    // The returned data holds the same proof pointer as this struct, so tests can build variants
    // without making a proof again.
    ProofData Data() const { return ProofData{commitment, proof, extra}; }
};

// Seed sums are cut back to eight bits when passed to Bytes: seed 130 gives the rewind nonce
// pattern 330 - 256 = 74. The offsets differ modulo 256, so the blinding factor and the two nonces
// of one output are distinct. The value and seed together fix the commitment.
Proven Prove(uint64_t value, uint8_t seed, std::vector<uint8_t> extra = {}) {
    Proven p{value,
             secret_key_t<32>(Bytes<32>(seed)),
             secret_key_t<32>(Bytes<32>(seed + 100)),
             secret_key_t<32>(Bytes<32>(seed + 200)),
             Bytes<20>(seed + 50),
             std::move(extra),
             {},
             {}};
    p.commitment = PedersenOps::Commit(value, BlindingFactor(p.blind.GetBigInt()));
    // The parameter extra was moved into p above, so the proof must be made from p.extra.
    p.proof = BulletproofOps::Generate(value, p.blind, p.private_nonce, p.rewind_nonce, p.message,
                                       p.extra);
    return p;
}

// Changes a copy, so the proof passed in stays valid for later cases. The mask must be nonzero to
// change anything, and offset must lie inside the proof since the index is not checked.
RangeProof::CPtr WithByte(const RangeProof& proof, size_t offset, uint8_t xor_mask) {
    std::vector<uint8_t> bytes = proof.GetProofBytes();
    bytes[offset] ^= xor_mask;
    return std::make_shared<const RangeProof>(bytes);
}

// Verification through the curve call alone: no cache in the way.
bool VerifyUncached(const Commitment& commitment, const RangeProof& proof,
                    const std::vector<uint8_t>& extra) {
    mw::curve::PedersenCommitment commit;
    // A commitment that does not parse counts as a failed verification here, whereas BatchVerify
    // throws for it.
    if (!mw::curve::PedersenCommitmentParse(nullptr, &commit, commitment.data())) return false;
    const mw::curve::PedersenCommitment* commits[1] = {&commit};
    const uint8_t* proofs[1] = {proof.data()};
    // Empty extra data is passed as a null pointer with length 0.
    const uint8_t* extras[1] = {extra.empty() ? nullptr : extra.data()};
    const size_t lens[1] = {extra.size()};
    Reader ctx(RangeProofContext());
    mw::curve::ScratchSpace scratch(1 << 20);
    // A batch of one proof for a 64-bit range. Only the return value 1 counts as verified.
    return mw::curve::BulletproofRangeproofVerifyMulti(
               ctx->Get(), &scratch, ctx->GetGenerators(), proofs, 1, proof.size(), commits, 64,
               &mw::curve::GeneratorConstH(), extras, lens) == 1;
}

}  // namespace

TEST(BulletproofOps, EdgeValuesProveAndVerify) {
    const struct {
        uint64_t value;
        std::vector<uint8_t> extra;
    } cases[] = {
        {0, {}},
        {1, {}},
        {UINT64_MAX, {}},
        {UINT64_MAX - 1, {0x01, 0x02, 0x03}},
        {(uint64_t)1 << 63, std::vector<uint8_t>(300, 0xee)},
        {123456789, {0x00}},
    };
    // A new seed for each case gives each output its own blinding factor and nonces, with seeds 1
    // to 6 used in turn.
    uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Proven p = Prove(c.value, seed++, c.extra);
        ASSERT_EQ(p.proof->size(), RangeProof::SIZE);
        EXPECT_EQ(p.proof->GetProofBytes()[674], 0);  // unused parity bits
        EXPECT_TRUE(VerifyUncached(p.commitment, *p.proof, p.extra));
        EXPECT_TRUE(BulletproofOps::BatchVerify({p.Data()}));
    }
}

// The proof of 2^64 - 1 with seed 8 and extra data dead, as an independent
// model of the documented conventions (generators, transcript, nonces,
// layout; Python integers, no code shared: rangeproof_model.py beside this
// file) computes it.
const char* const KNOWN_PROOF =
    "15b8490e12295b031e1d09f6f2919047049e473af13fd9b8d02ed8823ec86b7d0466782e2df1e8df8eb6b3a7"
    "e61d07e74415bb6bfcc4e407cf093a6f2a6d27c6667461b4be0f43479f8ff590c0d1b9d02fc9637a0d8f6b58"
    "adcf0f67ad40251d243300f81552bf614ca040413166d1306a8ff1fbe6bf0cf1020b298604a08bc64c453464"
    "1ec0732c6ec2c6fb49dbaeb91d20d7b7c21b5aac71956229e15e8d7638abad508568ff5ff209560e4f164a63"
    "398a7eb27c1ce2549b2b7093063d182be70b71065e3f87646c60ce92409205531af624817b51f5d703edd337"
    "5abe836b445b2bab5d8f3ec642338932887ec449531d5b1a659640f0e1e95d90c967852d73e842bfa15f74d2"
    "5a28712a3039a459c906921365a1e9c6a4368bf8f07f7800638a3fb9a7267be7ba1079c6e85518da5d2a53ba"
    "0ef1b8d13462bea6ed610fdbca41f2fbb6c02e4785c6a76611af560fbebff6e8087dafa839d2e7f8ec775f11"
    "f6df4adaab2976ad9073af4e174464226f7b95bc84ce3e0f12891a9da3e135e7cd9d2dd4b48e6075ecc36da6"
    "55cd5ddc57e53b0d4f92756fda750e589dfb08646ba749df05d1127fd14d4ab58ef350bd00d7712d8f423e16"
    "fd8ff3cc740249a717673cde64ece3bb60115177c390ad49a89769cdfc8a15562d57588721dd2b866d5b9335"
    "079028d6cbe7ce12c89a4a98a0659e289ddefd049f3124c787b3a58651c6ba77f0111c108b4beb3f36986a53"
    "a583b3cf14d4e13cf54a62b2622fa41cc53114fc4221efce66a80431f8c3f901d9efbe1d70237f9eca408a37"
    "4697f80ed743ec8894d0f7f591e98316adadf173d7cfb240b55f46aabaf6d4833ac0c40406092a8d424c29a8"
    "48af1e5d9cc2be079bd72467d3c0a201c8f055b314c8eaaa51a4cd53b9c24d11410602d06257c2d163f7d9b5"
    "80438ab836131719e2824769da4900";

TEST(BulletproofOps, KnownProofs) {
    // The hash pins every convention at once; any change to the transcript,
    // layout, generators or nonce derivation shows here.
    const struct {
        uint64_t value;
        uint8_t seed;
        std::vector<uint8_t> extra;
        const char* blake3;
    } cases[] = {
        {0, 7, {}, "b044a6350869aea48d322c46f4391b324e746773aa7facb8ed1e8ec95db89391"},
        {UINT64_MAX,
         8,
         {0xde, 0xad},
         "da65da3a14f975bc95bd6c2e4ffc578db22a57d47f9e96f525217403a9166b7b"},
    };
    for (const auto& c : cases) {
        Proven p = Prove(c.value, c.seed, c.extra);
        // A mismatch here says that some convention moved, but not which one. For seed 8 the
        // commitment and full proof bytes are compared as well, which narrows down where the first
        // difference lies.
        EXPECT_EQ(p.proof->GetHash().Format(), c.blake3);
        if (c.seed == 8) {
            EXPECT_EQ(p.commitment.Format(),
                      "084c5fb2debd8ad24245350977b415fea0154a2b7064758c2d927e081493855ac7");
            EXPECT_EQ(testlib::ToHex(p.proof->GetProofBytes()), KNOWN_PROOF);
        }
        // Deterministic in its arguments, whatever the context's randomisation.
        Proven again = Prove(c.value, c.seed, c.extra);
        EXPECT_EQ(again.proof->GetProofBytes(), p.proof->GetProofBytes());
    }
}

TEST(BulletproofOps, ProofIsBoundToCommitmentAndExtraData) {
    Proven p = Prove(5000, 20, {0x01, 0x02, 0x03});
    // Same value as p but another seed, so its commitment differs from p's through the blinding
    // factor alone. value_plus_one is the reverse: the same blinding factor with the value one
    // higher.
    Proven other = Prove(5000, 21);
    const Commitment value_plus_one =
        PedersenOps::Commit(5001, BlindingFactor(p.blind.GetBigInt()));
    const struct {
        const char* what;
        Commitment commitment;
        std::vector<uint8_t> extra;
    } cases[] = {
        {"no extra data", p.commitment, {}},
        {"one byte changed", p.commitment, {0x01, 0x02, 0x04}},
        {"one byte more", p.commitment, {0x01, 0x02, 0x03, 0x00}},
        {"one byte less", p.commitment, {0x01, 0x02}},
        {"other value", value_plus_one, p.extra},
        {"other blinding factor", other.commitment, p.extra},
    };
    // Establishes that the unchanged triple verifies; without this, the refusals below could come
    // from a proof that was bad to begin with.
    ASSERT_TRUE(VerifyUncached(p.commitment, *p.proof, p.extra));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(VerifyUncached(c.commitment, *p.proof, c.extra));
        EXPECT_FALSE(BulletproofOps::BatchVerify({ProofData{c.commitment, p.proof, c.extra}}));
    }
}

TEST(BulletproofOps, EveryPartOfTheProofMatters) {
    Proven p = Prove(77, 30);
    // Offsets follow the layout: five 32-byte scalars fill 0 to 159, sixteen x coordinates fill
    // 160 to 671, and sixteen parity bits fill bytes 672 and 673. The points are A, S, T1, T2 and
    // then the L and R pairs, so T2.x starts at 160 + 3 * 32 = 256. R_6 is point 15, hence bit 7
    // of byte 673, mask 0x80. Several offsets sit on the first or last byte of a field, so a
    // shifted boundary is noticed too.
    const struct {
        const char* what;
        size_t offset;
        uint8_t mask;
    } cases[] = {
        {"t", 31, 0x01},
        {"tau_x", 40, 0x10},
        {"mu", 64, 0x01},
        {"a", 127, 0x80},
        {"b", 159, 0x01},
        {"A.x", 191, 0x01},
        {"S.x", 200, 0x04},
        {"T1.x", 255, 0x01},
        {"T2.x", 256, 0x01},
        {"L_1.x", 300, 0x01},
        {"R_6.x", 671, 0x01},
        {"parity of A", 672, 0x01},
        {"parity of R_6", 673, 0x80},
        {"unused parity bit", 674, 0x01},
        {"scalar above the order", 0, 0xff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The proof was made without extra data, so the empty list is right and the flipped bits
        // are the sole difference.
        EXPECT_FALSE(VerifyUncached(p.commitment, *WithByte(*p.proof, c.offset, c.mask), {}));
    }
}

TEST(BulletproofOps, BatchFailsAsAWholeAndCachesNothing) {
    const mwtest::EmptyVerificationCaches empty_caches;
    std::vector<Proven> good;
    // The values and seeds all differ, which gives five different commitments. That matters
    // because the cache is looked up by commitment.
    for (uint8_t i = 0; i < 5; ++i) good.push_back(Prove(1000 + i, 40 + i));
    Proven bad = Prove(2000, 50);
    std::vector<ProofData> batch;
    for (const Proven& p : good) batch.push_back(p.Data());
    // Byte 100 lies in the scalar a (96 to 127). The damaged proof goes last, behind five valid
    // ones, so one that was cached as soon as it passed would show up below.
    batch.push_back(ProofData{bad.commitment, WithByte(*bad.proof, 100, 0x01), {}});

    EXPECT_FALSE(BulletproofOps::BatchVerify(batch));
    // Drops the damaged proof and leaves the five valid ones for the rest of the test.
    batch.pop_back();
    {
        // The inner scope ends the Writer before BatchVerify is called again, so the test does not
        // hold the cache while the code under test uses it.
        Writer cache(BulletproofCache());
        for (const ProofData& d : batch) EXPECT_FALSE(cache->Contains(d.commitment));
    }
    // Nothing was remembered: the valid ones are verified again.
    uint64_t before = mw::ec::MsmCallCount();
    EXPECT_TRUE(BulletproofOps::BatchVerify(batch));
    // The counter is compared with a value read just before the call, since earlier proving and
    // verifying may already have raised it.
    EXPECT_GT(mw::ec::MsmCallCount(), before);

    // Now all are cached: no curve work at all, not even parsing.
    before = mw::ec::MsmCallCount();
    EXPECT_TRUE(BulletproofOps::BatchVerify(batch));
    EXPECT_EQ(mw::ec::MsmCallCount(), before);
    // The empty list likewise.
    EXPECT_TRUE(BulletproofOps::BatchVerify({}));
    EXPECT_EQ(mw::ec::MsmCallCount(), before);
}

TEST(BulletproofOps, CachedCommitmentWithOtherDataIsVerifiedAgain) {
    const mwtest::EmptyVerificationCaches empty_caches;
    Proven first = Prove(9, 60);
    ASSERT_TRUE(BulletproofOps::BatchVerify({first.Data()}));

    // A different valid proof (other nonces, other extra data) of the same
    // commitment replaces the cached entry.
    secret_key_t<32> other_nonce(Bytes<32>(61));
    const std::vector<uint8_t> extra = {0x42};
    // Generate gets the same value and blinding factor as for the first proof, so the result
    // belongs to first.commitment. One nonce serves as both private and rewind nonce, as nothing
    // is rewound here.
    ProofData second{
        first.commitment,
        BulletproofOps::Generate(9, first.blind, other_nonce, other_nonce, first.message, extra),
        extra};
    uint64_t before = mw::ec::MsmCallCount();
    EXPECT_TRUE(BulletproofOps::BatchVerify({second}));
    EXPECT_GT(mw::ec::MsmCallCount(), before);
    {
        Writer cache(BulletproofCache());
        // A lookup by commitment must now return the second proof with its extra data, not the
        // entry stored for the first.
        EXPECT_TRUE(cache->Get(first.commitment) == second);
    }
    // The first proof with wrong extra data is not let through by the cache.
    EXPECT_FALSE(BulletproofOps::BatchVerify({ProofData{first.commitment, first.proof, extra}}));
}

TEST(BulletproofOps, UnparsableCommitmentThrows) {
    // The proof itself is sound, so the exception can be put down to the commitment.
    Proven p = Prove(3, 70);
    const Commitment zero(std::vector<uint8_t>(33, 0));
    try {
        BulletproofOps::BatchVerify({ProofData{zero, p.proof, {}}});
        FAIL() << "no exception";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetFunction(), "ToSecp256k1");
        // The message carries the commitment in hex: 33 zero bytes give 66 digits.
        EXPECT_EQ(e.GetMessage(), "Failed to parse commitment: " + std::string(66, '0'));
    }
}

TEST(BulletproofOps, RewindRecoversOnlyForTheNonceHolder) {
    const struct {
        uint64_t value;
        std::vector<uint8_t> extra;
    } cases[] = {{0, {}}, {1, {0x07}}, {UINT64_MAX, std::vector<uint8_t>(40, 0x33)}};
    uint8_t seed = 80;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Proven p = Prove(c.value, seed++, c.extra);
        auto rewound = BulletproofOps::Rewind(p.commitment, *p.proof, p.extra, p.rewind_nonce);
        // Must be an ASSERT, because the lines below dereference the pointer.
        ASSERT_NE(rewound, nullptr);
        EXPECT_EQ(rewound->amount, c.value);
        EXPECT_TRUE(rewound->blind == p.blind);
        EXPECT_EQ(rewound->message, p.message);

        // seed has already been advanced, so the first case uses 80 for p and 101 for other. The
        // value is the same in both, which leaves the blinding factor and nonces as the
        // differences.
        Proven other = Prove(c.value, seed + 20);
        std::vector<uint8_t> other_extra = p.extra;
        other_extra.push_back(0);
        // The prover's private nonce does not open the proof either; it is not interchangeable
        // with the rewind nonce.
        EXPECT_EQ(BulletproofOps::Rewind(p.commitment, *p.proof, p.extra, p.private_nonce),
                  nullptr);
        EXPECT_EQ(BulletproofOps::Rewind(p.commitment, *p.proof, p.extra, other.rewind_nonce),
                  nullptr);
        EXPECT_EQ(BulletproofOps::Rewind(other.commitment, *p.proof, p.extra, p.rewind_nonce),
                  nullptr);
        EXPECT_EQ(BulletproofOps::Rewind(p.commitment, *p.proof, other_extra, p.rewind_nonce),
                  nullptr);
        // A changed tau_x gives another blinding factor, a changed T1 other
        // challenges: neither opens the commitment.
        for (size_t offset : {40, 230}) {
            EXPECT_EQ(BulletproofOps::Rewind(p.commitment, *WithByte(*p.proof, offset, 0x01),
                                             p.extra, p.rewind_nonce),
                      nullptr);
        }
    }
}

namespace {

using mw::ec::Sc;

Sc ScOf(const uint8_t bytes[32]) {
    Sc r;
    (void)mw::ec::ScSetBytes(r, bytes);
    return r;
}
Sc Mul(const Sc& a, const Sc& b) {
    Sc r;
    mw::ec::ScMul(r, a, b);
    return r;
}
// Computes a + (-b). The negation goes into the local r, so neither argument is changed even when
// both refer to the same scalar.
Sc Sub(const Sc& a, const Sc& b) {
    Sc r;
    mw::ec::ScNeg(r, b);
    mw::ec::ScAdd(r, a, r);
    return r;
}

// What anyone reads off a proof: z, x (from the transcript, as the header
// of the proof code documents it) and tau_x.
struct PublicView {
    Sc z, x, taux;
};

// Replays the transcript as a chain of SHA-256 states. The first state covers tag, commitment,
// length and extra data; the second adds A and S; hashing that once more gives z; adding T1 and T2
// gives x. Each state feeds the next, so the order of the steps and of the points within them must
// match the prover.
PublicView ViewOf(const Commitment& commitment, const RangeProof& proof,
                  const std::vector<uint8_t>& extra) {
    const std::vector<uint8_t> bytes = proof.GetProofBytes();
    auto point = [&](size_t k) {
        std::vector<uint8_t> p(33);
        // Rebuilds the 33-byte compressed form from the split layout. For k = 3 (T2) the parity is
        // bit 3 of byte 672 and the x coordinate starts at byte 256.
        p[0] = 0x02 | ((bytes[672 + k / 8] >> (k % 8)) & 1);
        std::copy_n(bytes.begin() + 160 + 32 * k, 32, p.begin() + 1);
        return p;
    };
    static const std::string tag = "Tarnvale/rangeproof/64";
    // The length takes eight bytes with the low byte first. Only that byte is filled in, so this
    // helper holds for extra data shorter than 256 bytes; its callers pass one or two.
    uint8_t len[8] = {(uint8_t)extra.size()}, state[32];
    Sha256Hasher()
        .Update(reinterpret_cast<const uint8_t*>(tag.data()), tag.size())
        .Update(commitment.data(), 33)
        .Update(len, 8)
        .Update(extra.data(), extra.size())
        .Finish(state);
    // The vectors returned by point() live until the end of the whole statement, long enough for
    // Update to read them. The old state is read before Finish overwrites it.
    Sha256Hasher()
        .Update(state, 32)
        .Update(point(0).data(), 33)
        .Update(point(1).data(), 33)
        .Finish(state);
    // The state before this step is a challenge too, but the equation for tau_x does not need it,
    // so it is not kept.
    Sha256Hasher().Update(state, 32).Finish(state);
    PublicView v;
    v.z = ScOf(state);
    Sha256Hasher()
        .Update(state, 32)
        .Update(point(2).data(), 33)
        .Update(point(3).data(), 33)
        .Finish(state);
    v.x = ScOf(state);
    v.taux = ScOf(bytes.data() + 32);
    return v;
}

// Expands along the first row. Taking the other two columns cyclically builds the alternating sign
// into the products: for c = 1 they are columns 2 and 0, giving m[0][1] * (m[1][2] * m[2][0] -
// m[1][0] * m[2][2]).
Sc Det3(const Sc m[3][3]) {
    Sc d = mw::ec::ScZero();
    for (int c = 0; c < 3; ++c) {
        const Sc plus = Mul(m[0][c], Mul(m[1][(c + 1) % 3], m[2][(c + 2) % 3]));
        const Sc minus = Mul(m[0][c], Mul(m[1][(c + 2) % 3], m[2][(c + 1) % 3]));
        mw::ec::ScAdd(d, d, Sub(plus, minus));
    }
    return d;
}

}  // namespace

TEST(BulletproofOps, OneRewindNonceForManyExtraDataKeepsTheBlindingFactor) {
    // A wallet that derives its rewind nonce from the output proves one
    // commitment again with other extra data. Were tau_1 and tau_2 the same
    // in every proof, tau_x = tau_2 x^2 + tau_1 x + z^2 gamma would give
    // gamma from three proofs: the attack, run here, must fail.
    const Proven base = Prove(4242, 130);
    const std::vector<std::vector<uint8_t>> extras = {{0x01}, {0x02}, {0x03, 0x04}};
    Sc m[3][3], rhs[3];
    for (size_t i = 0; i < extras.size(); ++i) {
        // Only the extra data changes between the rounds. Value, blinding factor and both nonces
        // stay the same, which is the situation the equations below depend on.
        RangeProof::CPtr proof = BulletproofOps::Generate(
            base.value, base.blind, base.private_nonce, base.rewind_nonce, base.message, extras[i]);
        ASSERT_TRUE(VerifyUncached(base.commitment, *proof, extras[i]));
        // The shared rewind nonce still opens every one of them.
        auto rewound =
            BulletproofOps::Rewind(base.commitment, *proof, extras[i], base.rewind_nonce);
        ASSERT_NE(rewound, nullptr);
        EXPECT_EQ(rewound->amount, base.value);
        EXPECT_TRUE(rewound->blind == base.blind);
        EXPECT_EQ(rewound->message, base.message);

        const PublicView v = ViewOf(base.commitment, *proof, extras[i]);
        // Row i holds the known factors of tau_2, tau_1 and gamma, in that order, with tau_x on
        // the right-hand side. Three proofs give three equations for the three unknowns.
        m[i][0] = Mul(v.x, v.x);
        m[i][1] = v.x;
        m[i][2] = Mul(v.z, v.z);
        rhs[i] = v.taux;
    }
    // Cramer's rule for the third unknown: column 2 is replaced by the right-hand sides, and gamma
    // is the determinant of this matrix divided by that of m.
    Sc with_rhs[3][3];
    for (int i = 0; i < 3; ++i) {
        with_rhs[i][0] = m[i][0];
        with_rhs[i][1] = m[i][1];
        with_rhs[i][2] = rhs[i];
    }
    Sc gamma;
    mw::ec::ScInv(gamma, Det3(m));
    gamma = Mul(Det3(with_rhs), gamma);
    uint8_t solved[32];
    mw::ec::ScGetBytes(solved, gamma);
    // Equality would mean that tau_1 and tau_2 were the same in all three proofs. They must depend
    // on the extra data for the solved value to miss the blinding factor.
    EXPECT_NE(BigInt<32>(solved), base.blind.GetBigInt());
}

TEST(ProofData, EqualityAndOutputs) {
    Proven p = Prove(11, 90, {0x01});
    ProofData base = p.Data();
    // A separate proof object with the same bytes must compare equal, so equality goes by content
    // and not by pointer. The three checks after it change the proof, the extra data and the
    // commitment one at a time.
    ProofData same{
        p.commitment, std::make_shared<const RangeProof>(p.proof->GetProofBytes()), {0x01}};
    EXPECT_TRUE(base == same);
    EXPECT_FALSE(base == (ProofData{p.commitment, WithByte(*p.proof, 0, 1), {0x01}}));
    EXPECT_FALSE(base == (ProofData{p.commitment, p.proof, {}}));
    EXPECT_FALSE(base == (ProofData{Prove(11, 91).commitment, p.proof, {0x01}}));

    OutputMessage message(MessageFeature::StandardFields, PublicKey(Bytes<33>(1)), 0x7a, 42,
                          Bytes<16>(2), {});
    // Keys and signature are just patterned bytes (the first key starts with 0x26, which is no
    // compressed point prefix). That is enough because the output is only taken apart here, not
    // verified.
    Output output(p.commitment, PublicKey(Bytes<33>(3)), PublicKey(Bytes<33>(4)), message, p.proof,
                  Signature(Bytes<64>(5)));
    ProofData of_output = ProofDataOf(output);
    EXPECT_EQ(of_output.commitment, p.commitment);
    EXPECT_EQ(of_output.pRangeProof, p.proof);  // shared, not copied
    // An output's proof is bound to its serialized message, so that is what must arrive as extra
    // data.
    EXPECT_EQ(of_output.extraData, message.Serialized());
}

TEST(BulletproofOps, RefusedBlindingFactors) {
    // The group order itself, and zero with value zero (the point at
    // infinity, which no commitment names).
    const struct {
        uint64_t value;
        std::string blind_hex;
    } cases[] = {
        {5, "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"},
        {0, std::string(64, '0')},
    };
    const secret_key_t<32> nonce(Bytes<32>(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blind_hex);
        try {
            // The nonces are ordinary ones, leaving the blinding factor, or its pairing with value
            // zero, as the reason for the refusal.
            BulletproofOps::Generate(c.value, secret_key_t<32>(testlib::FromHex(c.blind_hex)),
                                     nonce, nonce, BigInt<20>(), {});
            FAIL() << "no exception";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.GetFunction(), "Generate");
            EXPECT_EQ(e.GetMessage(),
                      "secp256k1_bulletproof_rangeproof_prove failed with error: 0");
        }
    }
    // A zero blinding factor with a value is a commitment like any other.
    Proven p = Prove(7, 110);
    secret_key_t<32> zero(std::vector<uint8_t>(32, 0));
    RangeProof::CPtr proof =
        BulletproofOps::Generate(7, zero, p.private_nonce, p.rewind_nonce, p.message, {});
    EXPECT_TRUE(
        VerifyUncached(PedersenOps::Commit(7, BlindingFactor(zero.GetBigInt())), *proof, {}));
}

TEST(BulletproofOps, BatchesSplitByScratchSpace) {
    std::vector<Proven> proofs;
    // Each proof gets one byte of extra data, its own index, so the byte 0xff used below is wrong
    // for all five while the length of 1 stays right.
    for (uint8_t i = 0; i < 5; ++i) proofs.push_back(Prove(300 + i, 120 + i, {i}));
    // Sized up front because pointers to the elements are collected in the loop. Growing the
    // vector there could move them and leave those pointers dangling.
    std::vector<mw::curve::PedersenCommitment> commits(proofs.size());
    std::vector<const mw::curve::PedersenCommitment*> commit_ptrs;
    std::vector<const uint8_t*> proof_ptrs;
    std::vector<size_t> lens;
    for (size_t i = 0; i < proofs.size(); ++i) {
        ASSERT_TRUE(
            mw::curve::PedersenCommitmentParse(nullptr, &commits[i], proofs[i].commitment.data()));
        commit_ptrs.push_back(&commits[i]);
        proof_ptrs.push_back(proofs[i].proof->data());
        lens.push_back(1);
    }
    std::vector<mw::curve::Generator> gens(proofs.size(), mw::curve::GeneratorConstH());
    const uint8_t wrong = 0xff;
    // One proof per multiplication, two, and all at once.
    for (size_t scratch_size : {size_t{1}, size_t{2 * 16384}, size_t{1} << 24}) {
        SCOPED_TRACE(scratch_size);
        mw::curve::ScratchSpace scratch(scratch_size);
        // Which proof gets extra data it was not made with (none: 5).
        for (size_t bad : {5, 0, 3, 4}) {
            std::vector<const uint8_t*> extras;
            for (size_t i = 0; i < proofs.size(); ++i) {
                extras.push_back(i == bad ? &wrong : proofs[i].extra.data());
            }
            Reader ctx(RangeProofContext());
            // The answer must not depend on how the scratch size splits the work: one bad proof in
            // any part makes the whole call return 0.
            EXPECT_EQ(mw::curve::BulletproofRangeproofVerifyMulti(
                          ctx->Get(), &scratch, ctx->GetGenerators(), proof_ptrs.data(),
                          proofs.size(), RangeProof::SIZE, commit_ptrs.data(), 64, gens.data(),
                          extras.data(), lens.data()),
                      bad == 5 ? 1 : 0)
                << "bad proof " << bad;
        }
    }
}
