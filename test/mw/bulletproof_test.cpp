// Range proofs: edge values prove and verify, the proof is bound to its
// commitment and extra data, every byte of it matters, batches fail as a
// whole and cache nothing then, cached proofs cost no curve work (counted by
// the multi-scalar multiplication counter), and only the rewind nonce's
// holder gets value, blinding factor and message back. Pinned proof hashes
// fix the transcript, layout and nonce derivation.

#include <gtest/gtest.h>
#include <lib/hex.h>
#include <libmw/src/crypto/curve/bulletproof.h>
#include <libmw/src/crypto/ec/msm.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/models/tx/Output.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

template <size_t N>
BigInt<N> Bytes(uint8_t seed) {
    std::vector<uint8_t> b(N);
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

    ProofData Data() const { return ProofData{commitment, proof, extra}; }
};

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
    p.proof = BulletproofOps::Generate(value, p.blind, p.private_nonce, p.rewind_nonce, p.message,
                                       p.extra);
    return p;
}

RangeProof::CPtr WithByte(const RangeProof& proof, size_t offset, uint8_t xor_mask) {
    std::vector<uint8_t> bytes = proof.GetProofBytes();
    bytes[offset] ^= xor_mask;
    return std::make_shared<const RangeProof>(bytes);
}

// Verification through the curve call alone: no cache in the way.
bool VerifyUncached(const Commitment& commitment, const RangeProof& proof,
                    const std::vector<uint8_t>& extra) {
    mw::curve::PedersenCommitment commit;
    if (!mw::curve::PedersenCommitmentParse(nullptr, &commit, commitment.data())) return false;
    const mw::curve::PedersenCommitment* commits[1] = {&commit};
    const uint8_t* proofs[1] = {proof.data()};
    const uint8_t* extras[1] = {extra.empty() ? nullptr : extra.data()};
    const size_t lens[1] = {extra.size()};
    auto ctx = RangeProofContext().Read();
    mw::curve::ScratchSpace scratch(1 << 20);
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
// layout; Python integers, no code shared) computes it.
const char* const KNOWN_PROOF =
    "1647e1990f0bcd3cd92910d7acdbe6fc41337b59cd6866fe26479e63a10806fe70683d5a70067d58cb0b0ef3"
    "497cfe56cf08cb16fde2281cede083948212c499f5c80f5f48007c8a6b2a45f137e1649f72db3dbf962b8f7e"
    "d3e2c6cbfc2da7200d54b9c8d94e990c4175bbad0d063138d7d2c6802df1804c6377e0310c29c077ef9ad2ec"
    "9d8746566b7d7569cdb3109f830282f987ebd52e568995de362be56e64f004b18f3f4bbacd0aa33ccddc70e5"
    "78b21a53bd69ad5b1803e702f1e605d97dc959207bd7ac85dbdeecb755fd5b65cdd9e109135e65bb88774369"
    "d4ecbc5c0a482ef5e8a9590c986dfd0c6e802fa3c7496a2a6382f9ffecc97cee4201b107e1d5cf338038739c"
    "4eb1bf1754d447a77eecf3a1d43945f2cce54cfa0b18e98634fd7094b99e24585b2b9515fa5a871cd428a39d"
    "5004f6b0faf75cc2975075d704414dd7194f6d29a0189e1f73526f19716e95b2cf7645d8609b651eef175610"
    "86e5f71dc7a3836605dea71264ebfa2675778f14691a892191aeb2a9383122ff9d8e4d7e7b8f431089851583"
    "09a5b08b56427a1538bd3a02d821c92b64b83db2153fff47cef94eaea0378898ea3aa34c097c5b9659808395"
    "60568577f4e1897c08607667570b939eb14de1212a1dcfb07b2842814591d71c3c7eafb348e165dde502e7cd"
    "ff35f57bc419296832d38a1420e516da025a812266ddd7650b11da7f659029804f3fe43b61511c5e5018b148"
    "38253209d8b45adda80b06311722a3384d511fb1bdaf12d7212ae8cdaec6c452dd0fdbe153e82c3fe3494a98"
    "8ac0a59e062b8c2db23f3116415fd79b7fd729b14c5f1847214c0077e2d0bf7a26cc73f73c91704c970c81dc"
    "bb83eba7aad635f0de9c69d45a009e134129f5d9eb0d41e90d7f4ccadb609b9acd79c9bd816db7fa0c271c92"
    "94b589701ab4313035c266b4af9f00";

TEST(BulletproofOps, KnownProofs) {
    // The hash pins every convention at once; any change to the transcript,
    // layout, generators or nonce derivation shows here.
    const struct {
        uint64_t value;
        uint8_t seed;
        std::vector<uint8_t> extra;
        const char* blake3;
    } cases[] = {
        {0, 7, {}, "8af42c1f8c9f2d7851bf1fedf9c9dce0f2141870068f3778da25f3f14ca67a80"},
        {UINT64_MAX,
         8,
         {0xde, 0xad},
         "0c514d6996e39d42ec43f1f957ba6cdaa8848696d9a5e316931cced867331167"},
    };
    for (const auto& c : cases) {
        Proven p = Prove(c.value, c.seed, c.extra);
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
    ASSERT_TRUE(VerifyUncached(p.commitment, *p.proof, p.extra));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(VerifyUncached(c.commitment, *p.proof, c.extra));
        EXPECT_FALSE(BulletproofOps::BatchVerify({ProofData{c.commitment, p.proof, c.extra}}));
    }
}

TEST(BulletproofOps, EveryPartOfTheProofMatters) {
    Proven p = Prove(77, 30);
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
        EXPECT_FALSE(VerifyUncached(p.commitment, *WithByte(*p.proof, c.offset, c.mask), {}));
    }
}

TEST(BulletproofOps, BatchFailsAsAWholeAndCachesNothing) {
    std::vector<Proven> good;
    for (uint8_t i = 0; i < 5; ++i) good.push_back(Prove(1000 + i, 40 + i));
    Proven bad = Prove(2000, 50);
    std::vector<ProofData> batch;
    for (const Proven& p : good) batch.push_back(p.Data());
    batch.push_back(ProofData{bad.commitment, WithByte(*bad.proof, 100, 0x01), {}});

    EXPECT_FALSE(BulletproofOps::BatchVerify(batch));
    batch.pop_back();
    {
        auto cache = BulletproofCache().Write();
        for (const ProofData& d : batch) EXPECT_FALSE(cache->Contains(d.commitment));
    }
    // Nothing was remembered: the valid ones are verified again.
    uint64_t before = mw::ec::MsmCallCount();
    EXPECT_TRUE(BulletproofOps::BatchVerify(batch));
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
    Proven first = Prove(9, 60);
    ASSERT_TRUE(BulletproofOps::BatchVerify({first.Data()}));

    // A different valid proof (other nonces, other extra data) of the same
    // commitment replaces the cached entry.
    secret_key_t<32> other_nonce(Bytes<32>(61));
    const std::vector<uint8_t> extra = {0x42};
    ProofData second{
        first.commitment,
        BulletproofOps::Generate(9, first.blind, other_nonce, other_nonce, first.message, extra),
        extra};
    uint64_t before = mw::ec::MsmCallCount();
    EXPECT_TRUE(BulletproofOps::BatchVerify({second}));
    EXPECT_GT(mw::ec::MsmCallCount(), before);
    {
        auto cache = BulletproofCache().Write();
        EXPECT_TRUE(cache->Get(first.commitment) == second);
    }
    // The first proof with wrong extra data is not let through by the cache.
    EXPECT_FALSE(BulletproofOps::BatchVerify({ProofData{first.commitment, first.proof, extra}}));
}

TEST(BulletproofOps, UnparsableCommitmentThrows) {
    Proven p = Prove(3, 70);
    const Commitment zero(std::vector<uint8_t>(33, 0));
    try {
        BulletproofOps::BatchVerify({ProofData{zero, p.proof, {}}});
        FAIL() << "no exception";
    } catch (const CryptoException& e) {
        EXPECT_EQ(e.GetFunction(), "ToSecp256k1");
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
        ASSERT_NE(rewound, nullptr);
        EXPECT_EQ(rewound->amount, c.value);
        EXPECT_TRUE(rewound->blind == p.blind);
        EXPECT_EQ(rewound->message, p.message);

        Proven other = Prove(c.value, seed + 20);
        std::vector<uint8_t> other_extra = p.extra;
        other_extra.push_back(0);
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

TEST(ProofData, EqualityAndOutputs) {
    Proven p = Prove(11, 90, {0x01});
    ProofData base = p.Data();
    ProofData same{
        p.commitment, std::make_shared<const RangeProof>(p.proof->GetProofBytes()), {0x01}};
    EXPECT_TRUE(base == same);
    EXPECT_FALSE(base == (ProofData{p.commitment, WithByte(*p.proof, 0, 1), {0x01}}));
    EXPECT_FALSE(base == (ProofData{p.commitment, p.proof, {}}));
    EXPECT_FALSE(base == (ProofData{Prove(11, 91).commitment, p.proof, {0x01}}));

    OutputMessage message(MessageFeature::StandardFields, PublicKey(Bytes<33>(1)), 0x7a, 42,
                          Bytes<16>(2), {});
    Output output(p.commitment, PublicKey(Bytes<33>(3)), PublicKey(Bytes<33>(4)), message, p.proof,
                  Signature(Bytes<64>(5)));
    ProofData of_output = ProofDataOf(output);
    EXPECT_EQ(of_output.commitment, p.commitment);
    EXPECT_EQ(of_output.pRangeProof, p.proof);  // shared, not copied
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
    for (uint8_t i = 0; i < 5; ++i) proofs.push_back(Prove(300 + i, 120 + i, {i}));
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
            auto ctx = RangeProofContext().Read();
            EXPECT_EQ(mw::curve::BulletproofRangeproofVerifyMulti(
                          ctx->Get(), &scratch, ctx->GetGenerators(), proof_ptrs.data(),
                          proofs.size(), RangeProof::SIZE, commit_ptrs.data(), 64, gens.data(),
                          extras.data(), lens.data()),
                      bad == 5 ? 1 : 0)
                << "bad proof " << bad;
        }
    }
}
