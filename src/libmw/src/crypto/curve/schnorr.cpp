#include <crypto/hmac_sha256.h>
#include <crypto/sha256.h>
#include <libmw/src/crypto/curve/curve.h>
#include <libmw/src/crypto/ec/msm.h>
#include <lockedpool.h>

#include <algorithm>
#include <cstring>

namespace mw::curve {

namespace {

constexpr char NONCE_TAG[] = "Tarnvale/schnorr/nonce";
// Working memory of one signature in a batch: two points with their
// recodings, tables and scalars.
constexpr size_t BATCH_BYTES_PER_SIG = 6144;

// RFC 6979 section 3.2 over (key, message, tag), SHA-256 as the hash. The
// message enters as its 32 raw bytes, exactly as the challenge hashes it:
// reduced modulo n, m and m + n would share a nonce under different
// challenges, and two such signatures give the key away. The output is a
// valid secret key. Every HMAC state is wiped as it goes (crypto/hmac.h).
void DeriveNonce(uint8_t k[32], const uint8_t seckey[32], const uint8_t msg32[32]) {
    const uint8_t* const h1 = msg32;
    uint8_t v[32], key[32];
    std::memset(v, 0x01, sizeof(v));
    std::memset(key, 0x00, sizeof(key));
    for (uint8_t round = 0; round < 2; ++round) {
        HmacSha256(key, 32)
            .Update(v, 32)
            .Update(&round, 1)
            .Update(seckey, 32)
            .Update(h1, 32)
            .Update(reinterpret_cast<const uint8_t*>(NONCE_TAG), sizeof(NONCE_TAG) - 1)
            .Finish(key);
        HmacSha256(key, 32).Update(v, 32).Finish(v);
    }
    while (true) {
        HmacSha256(key, 32).Update(v, 32).Finish(v);
        ec::Sc t;
        bool overflow = ec::ScSetBytes(t, v);
        bool zero = ec::ScIsZero(t);
        CleanseMemory(&t, sizeof(t));
        if (!overflow && !zero) break;
        const uint8_t zero_byte = 0;
        HmacSha256(key, 32).Update(v, 32).Update(&zero_byte, 1).Finish(key);
        HmacSha256(key, 32).Update(v, 32).Finish(v);
    }
    std::memcpy(k, v, 32);
    CleanseMemory(v, sizeof(v));
    CleanseMemory(key, sizeof(key));
}

// e = SHA-256(R.x || P || m) mod n.
ec::Sc Challenge(const uint8_t rx[32], const uint8_t pub33[33], const uint8_t msg32[32]) {
    uint8_t digest[32];
    Sha256Hasher().Update(rx, 32).Update(pub33, 33).Update(msg32, 32).Finish(digest);
    ec::Sc e;
    (void)ec::ScSetBytes(e, digest);
    return e;
}

bool SerializeCompressed(const secp256k1_context* ctx, uint8_t out[33],
                         const secp256k1_pubkey& key) {
    size_t len = 33;
    return secp256k1_ec_pubkey_serialize(ctx, out, &len, &key, SECP256K1_EC_COMPRESSED) == 1;
}

// Parses R.x and s; false when either is out of range.
bool SplitSignature(const uint8_t sig64[64], ec::Fe& rx, ec::Sc& s) {
    if (!ec::FeSetBytes(rx, sig64)) return false;
    return !ec::ScSetBytes(s, sig64 + 32);
}

}  // namespace

int SchnorrSign(const secp256k1_context* ctx, SchnorrSignature* sig, int* nonce_is_negated,
                const uint8_t msg32[32], const uint8_t seckey[32], const void* noncefp,
                const void*) {
    if (noncefp != nullptr) return 0;
    if (!secp256k1_ec_seckey_verify(ctx, seckey)) return 0;
    secp256k1_pubkey pub;
    uint8_t pub33[33];
    if (!secp256k1_ec_pubkey_create(ctx, &pub, seckey) || !SerializeCompressed(ctx, pub33, pub)) {
        return 0;
    }

    uint8_t k[32];
    DeriveNonce(k, seckey, msg32);
    int ok = 0;
    secp256k1_pubkey rpub;
    ec::Ge r;
    // R itself is public (its x is in the signature), so choosing the sign of
    // the nonce by R's y may use variable-time arithmetic.
    if (secp256k1_ec_pubkey_create(ctx, &rpub, k) && PubkeyToGe(ctx, r, rpub)) {
        bool negate = !ec::FeIsSquare(r.y);
        if (!negate || secp256k1_ec_seckey_negate(ctx, k)) {
            uint8_t rx[32];
            ec::FeGetBytes(rx, r.x);
            ec::Sc e = Challenge(rx, pub33, msg32);
            uint8_t e32[32], s32[32];
            ec::ScGetBytes(e32, e);
            std::memcpy(s32, seckey, 32);
            // s = k + e*x, on libsecp256k1's constant-time key arithmetic.
            if (secp256k1_ec_seckey_tweak_mul(ctx, s32, e32) &&
                secp256k1_ec_seckey_tweak_add(ctx, s32, k)) {
                std::memcpy(sig->data, rx, 32);
                std::memcpy(sig->data + 32, s32, 32);
                if (nonce_is_negated != nullptr) *nonce_is_negated = negate ? 1 : 0;
                ok = 1;
            }
            CleanseMemory(s32, sizeof(s32));
        }
    }
    CleanseMemory(k, sizeof(k));
    return ok;
}

int SchnorrParse(const secp256k1_context*, SchnorrSignature* sig, const uint8_t input64[64]) {
    ec::Fe rx;
    ec::Sc s;
    if (!SplitSignature(input64, rx, s)) return 0;
    std::memcpy(sig->data, input64, 64);
    return 1;
}

int SchnorrSerialize(const secp256k1_context*, uint8_t output64[64], const SchnorrSignature* sig) {
    std::memcpy(output64, sig->data, 64);
    return 1;
}

int SchnorrVerifySingle(const secp256k1_context* ctx, const uint8_t sig64[64],
                        const uint8_t msg32[32], const secp256k1_pubkey* pubnonce,
                        const secp256k1_pubkey* pubkey, const secp256k1_pubkey* pubkey_total,
                        const secp256k1_pubkey* extra_pubkey, int is_partial) {
    if (pubnonce != nullptr || extra_pubkey != nullptr || is_partial != 0) return 0;
    if (pubkey == nullptr || pubkey_total == nullptr) return 0;
    ec::Fe rx;
    ec::Sc s;
    if (!SplitSignature(sig64, rx, s)) return 0;
    ec::Ge p;
    uint8_t total33[33];
    if (!PubkeyToGe(ctx, p, *pubkey) || !SerializeCompressed(ctx, total33, *pubkey_total)) {
        return 0;
    }
    ec::Sc e = Challenge(sig64, total33, msg32);
    ec::ScNeg(e, e);
    ec::Gej rr = ec::EcMultGP(s, e, p);
    if (rr.infinity || !ec::GejHasQuadY(rr)) return 0;
    // R.x == X / Z^2 without an inversion.
    ec::Fe z2, x;
    ec::FeSqr(z2, rr.z);
    ec::FeMul(x, rx, z2);
    return ec::FeEqual(x, rr.x) ? 1 : 0;
}

int SchnorrVerifyBatch(const secp256k1_context* ctx, ScratchSpace* scratch,
                       const SchnorrSignature* const* sigs, const uint8_t* const* msgs32,
                       const secp256k1_pubkey* const* pubkeys, size_t n) {
    if (n == 0) return 1;
    if (scratch == nullptr) return 0;

    // Parse everything first and derive the coefficients from the whole
    // batch, so that no signature can be chosen after its coefficient.
    std::vector<ec::Ge> keys(n), nonces(n);
    std::vector<ec::Sc> s(n), e(n);
    Sha256Hasher seed_hasher;
    for (size_t i = 0; i < n; ++i) {
        ec::Fe rx;
        if (!SplitSignature(sigs[i]->data, rx, s[i])) return 0;
        if (!ec::GeSetXQuad(nonces[i], rx, true)) return 0;
        uint8_t pub33[33];
        if (!PubkeyToGe(ctx, keys[i], *pubkeys[i]) ||
            !SerializeCompressed(ctx, pub33, *pubkeys[i])) {
            return 0;
        }
        e[i] = Challenge(sigs[i]->data, pub33, msgs32[i]);
        seed_hasher.Update(sigs[i]->data, 64).Update(msgs32[i], 32).Update(pub33, 33);
    }
    uint8_t seed[32];
    seed_hasher.Finish(seed);

    const size_t chunk = std::max<size_t>(1, scratch->MaxSize() / BATCH_BYTES_PER_SIG);
    std::vector<ec::Sc> scalars;
    std::vector<ec::Ge> points;
    for (size_t begin = 0; begin < n; begin += chunk) {
        const size_t end = std::min(n, begin + chunk);
        scalars.clear();
        points.clear();
        ec::Sc g = ec::ScZero();
        for (size_t i = begin; i < end; ++i) {
            ec::Sc a;
            if (i == begin) {
                a = ec::ScFromInt(1);
            } else {
                uint8_t idx[8], digest[32], a32[32] = {0};
                for (int b = 0; b < 8; ++b) idx[b] = (uint8_t)(i >> (8 * b));
                Sha256Hasher().Update(seed, 32).Update(idx, 8).Finish(digest);
                std::memcpy(a32 + 16, digest, 16);
                (void)ec::ScSetBytes(a, a32);
            }
            ec::Sc t;
            ec::ScMul(t, a, s[i]);
            ec::ScAdd(g, g, t);
            ec::ScMul(t, a, e[i]);
            ec::ScNeg(t, t);
            scalars.push_back(t);
            points.push_back(keys[i]);
            ec::ScNeg(t, a);
            scalars.push_back(t);
            points.push_back(nonces[i]);
        }
        if (!ec::Msm(&g, scalars, points).infinity) return 0;
    }
    return 1;
}

}  // namespace mw::curve
