/*
 * Builds Pedersen commitments, blinding sums, switch blinding factors and the range-proof
 * generator table, and converts between libsecp256k1 keys and the ec/ points. Secret-bearing work
 * goes through CommitPoint and PubkeyMulSecret, which stay in libsecp256k1's key form;
 * PedersenCommit converts the finished sum to an ec::Ge, while BlindSwitch serialises and hashes
 * it directly. Sums of existing commitments use Jacobian arithmetic on public points instead.
 * Temporaries that hold secrets are wiped before the functions return their result. The two
 * generators are the sole shared state and do not change once built.
 */
#include <crypto/sha256.h>
#include <libmw/src/crypto/curve/curve.h>
#include <lockedpool.h>
#include <secp256k1_ecdh.h>

#include <cstring>

namespace mw::curve {

namespace {

// value + 1 as a 32-byte big-endian scalar: never zero, always below n.
void ValuePlusOneBytes(uint8_t out[32], uint64_t value) {
    const unsigned __int128 v = (unsigned __int128)value + 1;
    std::memset(out, 0, 32);
    // Nine bytes, not eight, because the sum can carry out of 64 bits: value 2^64 - 1 gives v =
    // 2^64, which sets out[23] to 1 and leaves the rest zero.
    for (int i = 0; i < 9; ++i) out[31 - i] = (uint8_t)(v >> (8 * i));
}

// ORs all 32 bytes together with no early exit, so the time does not tell where the first non-zero
// byte sits.
bool IsZero32(const uint8_t b[32]) {
    uint8_t acc = 0;
    for (int i = 0; i < 32; ++i) acc |= b[i];
    return acc == 0;
}

// The product's coordinates as an uncompressed key, for ECDH's callback.
int WholePoint(unsigned char* out, const unsigned char* x32, const unsigned char* y32, void*) {
    out[0] = 0x04;
    std::memcpy(out + 1, x32, 32);
    std::memcpy(out + 33, y32, 32);
    // secp256k1_ecdh hands this value back as its own result, so 1 is what PubkeyMulSecret tests
    // for.
    return 1;
}

// blind * blind_gen + value * value_gen as a libsecp256k1 key, with nothing
// but constant-time products of the secrets: blind*G by key creation, and
// value*H as (value + 1)*H - H through the ladder, so that a zero value
// takes the path of every other.
bool CommitPoint(const secp256k1_context* ctx, secp256k1_pubkey& out, const uint8_t blind[32],
                 uint64_t value, const Generator* value_gen, const Generator* blind_gen) {
    // Key creation multiplies by G alone, so any other blinding generator would silently yield a
    // different commitment.
    if (!ec::GeEqual(blind_gen->point, ec::GeneratorG())) return false;
    ec::Sc check;
    const bool overflow = ec::ScSetBytes(check, blind);
    // Wiped before the branch, since check holds the blind itself whether or not it was in range.
    CleanseMemory(&check, sizeof(check));
    if (overflow) return false;
    secp256k1_pubkey terms[3];
    size_t count = 0;
    bool ok = true;
    // A zero blind is the transparent commitment, which hides nothing.
    if (!IsZero32(blind)) ok = secp256k1_ec_pubkey_create(ctx, &terms[count++], blind) == 1;
    uint8_t v1[32];
    ValuePlusOneBytes(v1, value);
    if (ok && GeToPubkey(ctx, terms[count], value_gen->point)) {
        // Keeps a copy of H before the next call overwrites terms[count] with the product. For
        // value 5 the two slots end as 6H and -H, which add up to 5H.
        terms[count + 1] = terms[count];
        ok = PubkeyMulSecret(ctx, &terms[count], v1) == 1 &&
             secp256k1_ec_pubkey_negate(ctx, &terms[count + 1]) == 1;
        // count is now 3, or 2 when a zero blind left out its term; combine reads just that many
        // of the pointers below.
        count += 2;
    } else {
        ok = false;
    }
    CleanseMemory(v1, sizeof(v1));
    if (ok) {
        const secp256k1_pubkey* ptrs[3] = {&terms[0], &terms[1], &terms[2]};
        // Infinity (blind and value both zero) is refused here.
        ok = secp256k1_ec_pubkey_combine(ctx, &out, ptrs, count) == 1;
    }
    CleanseMemory(terms, sizeof(terms));
    return ok;
}

}  // namespace

const Generator& GeneratorConstG() {
    // Built on the first call, which C++ makes thread-safe for a local static; the reference stays
    // valid afterwards, so callers may keep its address.
    static const Generator g{ec::GeneratorG()};
    return g;
}

const Generator& GeneratorConstH() {
    static const Generator h{ec::GeneratorH()};
    return h;
}

// Goes through the 65-byte encoding because the bytes inside secp256k1_pubkey are opaque and not a
// portable layout.
bool PubkeyToGe(const secp256k1_context* ctx, ec::Ge& out, const secp256k1_pubkey& pubkey) {
    uint8_t ser[65];
    size_t len = sizeof(ser);
    if (!secp256k1_ec_pubkey_serialize(ctx, ser, &len, &pubkey, SECP256K1_EC_UNCOMPRESSED)) {
        return false;
    }
    return ec::GeParseUncompressed(out, std::span<const uint8_t>(ser, len));
}

bool GeToPubkey(const secp256k1_context* ctx, secp256k1_pubkey& out, const ec::Ge& point) {
    // Infinity has no uncompressed key encoding, and a secp256k1_pubkey cannot represent it.
    if (point.infinity) return false;
    uint8_t ser[65];
    ec::GeSerializeUncompressed(ser, point);
    return secp256k1_ec_pubkey_parse(ctx, &out, ser, sizeof(ser)) == 1;
}

// Allocates no working buffer: the object merely records the limit that SchnorrVerifyBatch divides
// into chunks. The caller owns it and frees it with ScratchSpaceDestroy.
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
    // The - 1 drops the string's terminating NUL, which would otherwise change every generator.
    std::vector<uint8_t> seed(TAG, TAG + sizeof(TAG) - 1);
    uint8_t blind33[33];
    ec::GeSerializeCompressed(blind33, blinding_gen->point);
    seed.insert(seed.end(), blind33, blind33 + 33);
    // Reserves the last four bytes for the counter, rewritten on each pass while the tag and
    // blinding generator stay put. Index 258 is stored as 02 01 00 00. As n is not hashed, a
    // shorter table is a prefix of a longer one with the same blinding generator.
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

int PubkeyMulSecret(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                    const uint8_t scalar[32]) {
    uint8_t product[65];
    secp256k1_pubkey parsed;
    // The product is parsed into a separate key and copied over *pubkey once both steps succeed,
    // which is what leaves the input intact on failure.
    const int ok = secp256k1_ecdh(ctx, product, pubkey, scalar, WholePoint, nullptr) == 1 &&
                   secp256k1_ec_pubkey_parse(ctx, &parsed, product, sizeof(product)) == 1;
    if (ok) *pubkey = parsed;
    CleanseMemory(product, sizeof(product));
    CleanseMemory(&parsed, sizeof(parsed));
    return ok;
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
    // A default or failed point may be infinity, which the 33-byte commitment encoding cannot
    // express.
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
    // Adding in Jacobian form postpones the costly field inversion to the single GeFromGej at the
    // end.
    ec::Gej acc = ec::GejInfinity();
    for (size_t i = 0; i < pcnt; ++i) ec::GejAddGe(acc, acc, commits[i]->point);
    for (size_t i = 0; i < ncnt; ++i) {
        ec::Ge neg;
        ec::GeNeg(neg, ncommits[i]->point);
        ec::GejAddGe(acc, acc, neg);
    }
    // Reached when the two sides cancel, for example A + B against the same A and B; out is then
    // left untouched.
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
        // Out-of-range inputs are noted and the loop goes on, so the work done does not depend on
        // which blind failed. blind_out is written even then, and must be ignored when the result
        // is 0.
        overflow |= ec::ScSetBytes(x, blinds[i]);
        // With n = 3 and npositive = 2 the sum is b0 + b1 - b2.
        if (i >= npositive) ec::ScNeg(x, x);
        ec::ScAdd(acc, acc, x);
        CleanseMemory(&x, sizeof(x));
    }
    ec::ScGetBytes(blind_out, acc);
    CleanseMemory(&acc, sizeof(acc));
    return overflow ? 0 : 1;
}

int BlindSwitch(const secp256k1_context* ctx, uint8_t blind_switch[32], const uint8_t blind[32],
                uint64_t value, const Generator* value_gen, const Generator* blind_gen,
                const secp256k1_pubkey* switch_pubkey) {
    // Both points come from constant-time products and are serialised by
    // libsecp256k1, so nothing derived from the unpublished r*G + v*H or
    // from r*J passes through variable-time code.
    if (IsZero32(blind)) return 0;
    // rj is a working copy, because PubkeyMulSecret replaces its argument and the caller's switch
    // key must survive.
    secp256k1_pubkey commit, rj = *switch_pubkey;
    uint8_t buf[66];
    size_t len = 33, len2 = 33;
    // The order in buf is part of the result: commitment in bytes 0 to 32, r*J in 33 to 65.
    // CommitPoint also rejects a blind not below n, so the unchecked ScSetBytes of it further down
    // cannot reduce it.
    int ok = CommitPoint(ctx, commit, blind, value, value_gen, blind_gen) &&
             PubkeyMulSecret(ctx, &rj, blind) &&
             secp256k1_ec_pubkey_serialize(ctx, buf, &len, &commit, SECP256K1_EC_COMPRESSED) &&
             secp256k1_ec_pubkey_serialize(ctx, buf + 33, &len2, &rj, SECP256K1_EC_COMPRESSED);
    if (ok) {
        uint8_t digest[32];
        Sha256Hasher hasher;
        hasher.Update(buf, sizeof(buf)).Finish(digest);
        hasher.Cleanse();
        ec::Sc r, h;
        (void)ec::ScSetBytes(r, blind);
        (void)ec::ScSetBytes(h, digest);
        ec::ScAdd(r, r, h);
        // Written after the last read of blind, so both arguments may name the same buffer.
        ec::ScGetBytes(blind_switch, r);
        CleanseMemory(&r, sizeof(r));
        CleanseMemory(&h, sizeof(h));
        CleanseMemory(digest, sizeof(digest));
    }
    CleanseMemory(&commit, sizeof(commit));
    CleanseMemory(&rj, sizeof(rj));
    CleanseMemory(buf, sizeof(buf));
    return ok;
}

int PedersenCommitmentToPubkey(const secp256k1_context* ctx, secp256k1_pubkey* pubkey,
                               const PedersenCommitment* commit) {
    // Same point, different encoding rule: the key form records the parity of y, whereas the
    // commitment form records whether y is a quadratic residue.
    return GeToPubkey(ctx, *pubkey, commit->point) ? 1 : 0;
}

int SeckeyTweakInv(const secp256k1_context*, uint8_t seckey[32]) {
    ec::Sc x;
    // Returns before anything is written back, so a rejected seckey keeps its bytes.
    if (ec::ScSetBytes(x, seckey)) return 0;
    ec::ScInv(x, x);
    ec::ScGetBytes(seckey, x);
    CleanseMemory(&x, sizeof(x));
    return 1;
}

}  // namespace mw::curve
