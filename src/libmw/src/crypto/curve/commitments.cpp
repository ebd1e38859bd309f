#include <crypto/sha256.h>
#include <libmw/src/crypto/curve/curve.h>
#include <lockedpool.h>

#include <cstring>

namespace mw::curve {

namespace {

void ValueBytes(uint8_t out[32], uint64_t value) {
    std::memset(out, 0, 32);
    for (int i = 0; i < 8; ++i) out[31 - i] = (uint8_t)(value >> (8 * i));
}

bool IsZero32(const uint8_t b[32]) {
    uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= b[i];
    return acc == 0;
}

// blind * blind_gen + value * value_gen as a libsecp256k1 key. The blinding
// generator is G: libsecp256k1's key creation is the constant-time blind*G.
bool CommitPoint(const secp256k1_context* ctx, secp256k1_pubkey& out, const uint8_t blind[32],
                 uint64_t value, const Generator* value_gen, const Generator* blind_gen) {
    if (!ec::GeEqual(blind_gen->point, ec::GeneratorG())) return false;
    ec::Sc check;
    if (ec::ScSetBytes(check, blind)) return false;
    secp256k1_pubkey terms[2];
    size_t count = 0;
    if (!IsZero32(blind)) {
        if (!secp256k1_ec_pubkey_create(ctx, &terms[count], blind)) return false;
        ++count;
    }
    if (value != 0) {
        uint8_t v[32];
        ValueBytes(v, value);
        if (!GeToPubkey(ctx, terms[count], value_gen->point)) return false;
        int ok = secp256k1_ec_pubkey_tweak_mul(ctx, &terms[count], v);
        CleanseMemory(v, sizeof(v));
        if (!ok) return false;
        ++count;
    }
    if (count == 0) return false;
    if (count == 1) {
        out = terms[0];
        return true;
    }
    const secp256k1_pubkey* ptrs[2] = {&terms[0], &terms[1]};
    return secp256k1_ec_pubkey_combine(ctx, &out, ptrs, 2) == 1;
}

}  // namespace

const Generator& GeneratorConstG() {
    static const Generator g{ec::GeneratorG()};
    return g;
}

const Generator& GeneratorConstH() {
    static const Generator h{ec::GeneratorH()};
    return h;
}

bool PubkeyToGe(const secp256k1_context* ctx, ec::Ge& out, const secp256k1_pubkey& pubkey) {
    uint8_t ser[65];
    size_t len = sizeof(ser);
    if (!secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED)) {
        return false;
    }
    return ec::GeParseUncompressed(out, std::span<const uint8_t>(ser, len));
}

bool GeToPubkey(const secp256k1_context* ctx, secp256k1_pubkey& out, const ec::Ge& point) {
    if (point.infinity) return false;
    uint8_t ser[65];
    ec::GeSerializeUncompressed(ser, point);
    return secp256k1_ec_pubkey_parse(ctx, &out, ser, sizeof(ser)) == 1;
}

ScratchSpace* ScratchSpaceCreate(const secp256k1_context*, size_t max_size) {
    // One signature needs two points' tables and recodings, a few KiB.
    if (max_size < 8192) return nullptr;
    return new ScratchSpace(max_size);
}

void ScratchSpaceDestroy(ScratchSpace* scratch) { delete scratch; }

BulletproofGenerators* BulletproofGeneratorsCreate(const secp256k1_context*,
                                                   const Generator* blinding_gen, size_t n) {
    if (n == 0 || blinding_gen == nullptr || blinding_gen->point.infinity) return nullptr;
    auto* table = new BulletproofGenerators{*blinding_gen, {}};
    table->gens.reserve(n);
    static const char TAG[] = "Tarnvale/bulletproof/generator";
    std::vector<uint8_t> seed(TAG, TAG + sizeof(TAG) - 1);
    uint8_t blind33[33];
    ec::GeSerializeCompressed(blind33, blinding_gen->point);
    seed.insert(seed.end(), blind33, blind33 + 33);
    seed.resize(seed.size() + 4);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* ctr = &seed[seed.size() - 4];
        ctr[0] = (uint8_t)i;
        ctr[1] = (uint8_t)(i >> 8);
        ctr[2] = (uint8_t)(i >> 16);
        ctr[3] = (uint8_t)(i >> 24);
        table->gens.push_back(ec::HashToCurve(seed));
    }
    return table;
}

void BulletproofGeneratorsDestroy(const secp256k1_context*, BulletproofGenerators* gens) {
    delete gens;
}

int PedersenCommitmentParse(const secp256k1_context*, PedersenCommitment* commit,
                            const uint8_t input[33]) {
    ec::Ge p;
    if (!ec::GeParseCommitment(p, std::span<const uint8_t>(input, 33))) return 0;
    commit->point = p;
    return 1;
}

int PedersenCommitmentSerialize(const secp256k1_context*, uint8_t output[33],
                                const PedersenCommitment* commit) {
    if (commit->point.infinity) return 0;
    ec::GeSerializeCommitment(output, commit->point);
    return 1;
}

int PedersenCommit(const secp256k1_context* ctx, PedersenCommitment* commit,
                   const uint8_t blind[32], uint64_t value, const Generator* value_gen,
                   const Generator* blind_gen) {
    secp256k1_pubkey sum;
    if (!CommitPoint(ctx, sum, blind, value, value_gen, blind_gen)) return 0;
    ec::Ge p;
    if (!PubkeyToGe(ctx, p, sum)) return 0;
    commit->point = p;
    return 1;
}

int PedersenCommitSum(const secp256k1_context*, PedersenCommitment* out,
                      const PedersenCommitment* const* commits, size_t pcnt,
                      const PedersenCommitment* const* ncommits, size_t ncnt) {
    if (pcnt + ncnt == 0) return 0;
    ec::Gej acc = ec::GejInfinity();
    for (size_t i = 0; i < pcnt; ++i) ec::GejAddGe(acc, acc, commits[i]->point);
    for (size_t i = 0; i < ncnt; ++i) {
        ec::Ge neg;
        ec::GeNeg(neg, ncommits[i]->point);
        ec::GejAddGe(acc, acc, neg);
    }
    if (acc.infinity) return 0;
    out->point = ec::GeFromGej(acc);
    return 1;
}

int PedersenBlindSum(const secp256k1_context*, uint8_t blind_out[32], const uint8_t* const* blinds,
                     size_t n, size_t npositive) {
    if (npositive > n) return 0;
    ec::Sc acc = ec::ScZero();
    bool overflow = false;
    for (size_t i = 0; i < n; ++i) {
        ec::Sc x;
        overflow |= ec::ScSetBytes(x, blinds[i]);
        if (i >= npositive) ec::ScNeg(x, x);
        ec::ScAdd(acc, acc, x);
        std::memset(&x, 0, sizeof(x));
    }
    ec::ScGetBytes(blind_out, acc);
    CleanseMemory(&acc, sizeof(acc));
    return overflow ? 0 : 1;
}

int BlindSwitch(const secp256k1_context* ctx, uint8_t blind_switch[32], const uint8_t blind[32],
                uint64_t value, const Generator* value_gen, const Generator* blind_gen,
                const secp256k1_pubkey* switch_pubkey) {
    // Both points are serialised by libsecp256k1, so nothing derived from the
    // unpublished r*G + v*H passes through variable-time code.
    secp256k1_pubkey commit;
    if (IsZero32(blind)) return 0;
    if (!CommitPoint(ctx, commit, blind, value, value_gen, blind_gen)) return 0;
    secp256k1_pubkey rj = *switch_pubkey;
    if (!secp256k1_ec_pubkey_tweak_mul(ctx, &rj, blind)) return 0;
    uint8_t buf[66];
    size_t len = 33;
    if (!secp256k1_ec_pubkey_serialize(ctx, buf, &len, &commit, SECP256K1_EC_COMPRESSED)) return 0;
    len = 33;
    if (!secp256k1_ec_pubkey_serialize(ctx, buf + 33, &len, &rj, SECP256K1_EC_COMPRESSED)) {
        return 0;
    }
    uint8_t digest[32];
    Sha256Hasher().Update(buf, sizeof(buf)).Finish(digest);
    ec::Sc r, h;
    (void)ec::ScSetBytes(r, blind);
    (void)ec::ScSetBytes(h, digest);
    ec::ScAdd(r, r, h);
    ec::ScGetBytes(blind_switch, r);
    CleanseMemory(&r, sizeof(r));
    CleanseMemory(&h, sizeof(h));
    CleanseMemory(buf, sizeof(buf));
    CleanseMemory(digest, sizeof(digest));
    return 1;
}

int PedersenCommitmentToPubkey(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                               const PedersenCommitment* commit) {
    return GeToPubkey(ctx, *pubkey, commit->point) ? 1 : 0;
}

int SeckeyTweakInv(const secp256k1_context*, uint8_t seckey[32]) {
    ec::Sc x;
    if (ec::ScSetBytes(x, seckey)) return 0;
    ec::ScInv(x, x);
    ec::ScGetBytes(seckey, x);
    CleanseMemory(&x, sizeof(x));
    return 1;
}

}  // namespace mw::curve
