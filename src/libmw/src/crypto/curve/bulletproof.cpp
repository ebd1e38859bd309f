#include <crypto/sha256.h>
#include <libmw/src/crypto/curve/bulletproof.h>
#include <libmw/src/crypto/ec/msm.h>
#include <lockedpool.h>
#include <mw/models/crypto/BigInteger.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace mw::curve {

namespace {

using ec::Ge;
using ec::Gej;
using ec::Sc;

constexpr size_t N = BULLETPROOF_BITS;
constexpr size_t ROUNDS = 6;  // log2(N)
constexpr size_t NUM_POINTS = 4 + 2 * ROUNDS;
constexpr size_t POINTS_OFFSET = 160;
constexpr size_t PARITY_OFFSET = POINTS_OFFSET + 32 * NUM_POINTS;
static_assert(PARITY_OFFSET + 3 == BULLETPROOF_SIZE);

constexpr char TRANSCRIPT_TAG[] = "Tarnvale/rangeproof/64";
constexpr char NONCE_TAG[] = "Tarnvale/rangeproof/nonce";
constexpr char PRIVATE_TAG[] = "Tarnvale/rangeproof/private";
constexpr char WEIGHT_TAG[] = "Tarnvale/rangeproof/batch";
// Working memory of one proof in a batch: its points, scalars and their
// share of the multiplication's tables.
constexpr size_t BATCH_BYTES_PER_PROOF = 16384;

struct Proof {
    Sc t, taux, mu, a, b;
    // A, S, T1, T2, L_1, R_1, ..., L_6, R_6.
    std::array<Ge, NUM_POINTS> points;
};

struct Challenges {
    uint8_t e0[32];
    Sc y, z, x, w;
    std::array<Sc, ROUNDS> u;
};

Sc ScOfHash(const uint8_t digest[32]) {
    Sc r;
    (void)ec::ScSetBytes(r, digest);
    return r;
}

void Compressed(uint8_t out[33], const uint8_t* proof, size_t k) {
    out[0] = 0x02 | ((proof[PARITY_OFFSET + k / 8] >> (k % 8)) & 1);
    std::memcpy(out + 1, proof + POINTS_OFFSET + 32 * k, 32);
}

void TranscriptStart(uint8_t e0[32], const uint8_t commit33[33], const uint8_t* extra,
                     size_t extra_len) {
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) len[i] = (uint8_t)((uint64_t)extra_len >> (8 * i));
    Sha256Hasher h;
    h.Update(reinterpret_cast<const uint8_t*>(TRANSCRIPT_TAG), sizeof(TRANSCRIPT_TAG) - 1)
        .Update(commit33, 33)
        .Update(len, 8);
    if (extra_len > 0) h.Update(extra, extra_len);
    h.Finish(e0);
}

// Next state from the previous one and the points k0 and k1 of the proof
// (either may be absent: pass NUM_POINTS).
void TranscriptPoints(uint8_t state[32], const uint8_t* proof, size_t k0, size_t k1) {
    Sha256Hasher h;
    h.Update(state, 32);
    uint8_t p[33];
    if (k0 < NUM_POINTS) {
        Compressed(p, proof, k0);
        h.Update(p, 33);
    }
    if (k1 < NUM_POINTS) {
        Compressed(p, proof, k1);
        h.Update(p, 33);
    }
    h.Finish(state);
}

// Next state from the previous one and the scalars tau_x, mu and t of the
// proof, in that order.
void TranscriptScalars(uint8_t state[32], const uint8_t* proof) {
    Sha256Hasher()
        .Update(state, 32)
        .Update(proof + 32, 32)
        .Update(proof + 64, 32)
        .Update(proof, 32)
        .Finish(state);
}

// The challenges of a proof's bytes: the scalars at 64, 32 and 0 (mu,
// tau_x, t) enter as they are written. False when one is zero.
bool ComputeChallenges(Challenges& c, const uint8_t* proof, const uint8_t commit33[33],
                       const uint8_t* extra, size_t extra_len) {
    TranscriptStart(c.e0, commit33, extra, extra_len);
    uint8_t state[32];
    std::memcpy(state, c.e0, 32);
    TranscriptPoints(state, proof, 0, 1);
    c.y = ScOfHash(state);
    Sha256Hasher().Update(state, 32).Finish(state);
    c.z = ScOfHash(state);
    TranscriptPoints(state, proof, 2, 3);
    c.x = ScOfHash(state);
    TranscriptScalars(state, proof);
    c.w = ScOfHash(state);
    bool ok = !ec::ScIsZero(c.y) && !ec::ScIsZero(c.z) && !ec::ScIsZero(c.x) && !ec::ScIsZero(c.w);
    for (size_t j = 0; j < ROUNDS; ++j) {
        TranscriptPoints(state, proof, 4 + 2 * j, 5 + 2 * j);
        c.u[j] = ScOfHash(state);
        ok = ok && !ec::ScIsZero(c.u[j]);
    }
    return ok;
}

// The scalars only, and the layout's unused parity bits; points stay as
// bytes. Enough for rewinding, which needs no curve point of the proof.
bool ParseScalars(Proof& p, const uint8_t* proof) {
    if (proof[PARITY_OFFSET + 2] != 0) return false;
    Sc* fields[5] = {&p.t, &p.taux, &p.mu, &p.a, &p.b};
    for (size_t i = 0; i < 5; ++i) {
        if (ec::ScSetBytes(*fields[i], proof + 32 * i)) return false;
    }
    return true;
}

bool ParseProof(Proof& p, const uint8_t* proof) {
    if (!ParseScalars(p, proof)) return false;
    for (size_t k = 0; k < NUM_POINTS; ++k) {
        ec::Fe x;
        if (!ec::FeSetBytes(x, proof + POINTS_OFFSET + 32 * k)) return false;
        bool odd = (proof[PARITY_OFFSET + k / 8] >> (k % 8)) & 1;
        if (!ec::GeSetXParity(p.points[k], x, odd)) return false;
    }
    return true;
}

// Writes point k of the layout; false for infinity, which has no encoding.
bool WritePoint(uint8_t* proof, size_t k, const Ge& point) {
    if (point.infinity) return false;
    ec::FeGetBytes(proof + POINTS_OFFSET + 32 * k, point.x);
    if (ec::FeIsOdd(point.y)) proof[PARITY_OFFSET + k / 8] |= (uint8_t)(1 << (k % 8));
    return true;
}

// SHA-256(NONCE_TAG || key || e0 || A (when given) || label || index) mod n,
// e0 being the transcript seed over commitment and extra data.
Sc DeriveScalar(const uint8_t key[32], const uint8_t e0[32], const uint8_t* a33, uint8_t label,
                uint32_t index) {
    const uint8_t idx[4] = {(uint8_t)index, (uint8_t)(index >> 8), (uint8_t)(index >> 16),
                            (uint8_t)(index >> 24)};
    uint8_t digest[32];
    Sha256Hasher h;
    h.Update(reinterpret_cast<const uint8_t*>(NONCE_TAG), sizeof(NONCE_TAG) - 1)
        .Update(key, 32)
        .Update(e0, 32);
    if (a33 != nullptr) h.Update(a33, 33);
    h.Update(&label, 1).Update(idx, 4).Finish(digest);
    h.Cleanse();
    Sc r = ScOfHash(digest);
    CleanseMemory(digest, sizeof(digest));
    return r;
}

// The key of s_L and s_R: every secret input of the proof, with the private
// nonce as one more.
void PrivateSeed(uint8_t seed[32], const uint8_t private_nonce[32], const uint8_t e0[32],
                 const uint8_t blind[32], uint64_t value, const uint8_t message[20],
                 const uint8_t rewind_nonce[32]) {
    uint8_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = (uint8_t)(value >> (56 - 8 * i));
    Sha256Hasher h;
    h.Update(reinterpret_cast<const uint8_t*>(PRIVATE_TAG), sizeof(PRIVATE_TAG) - 1)
        .Update(private_nonce, 32)
        .Update(e0, 32)
        .Update(blind, 32)
        .Update(v, 8)
        .Update(message, 20)
        .Update(rewind_nonce, 32)
        .Finish(seed);
    h.Cleanse();
    CleanseMemory(v, sizeof(v));
}

// The blinding values of A, S, T1 and T2 that the rewind nonce fixes:
// alpha' from the transcript seed alone (A needs it), rho, tau_1 and tau_2
// from the seed and A.
struct RewindSecrets {
    Sc alpha, rho, tau1, tau2;
};

Sc DeriveAlpha(const uint8_t nonce[32], const uint8_t e0[32]) {
    return DeriveScalar(nonce, e0, nullptr, 'a', 0);
}

void DeriveAfterA(RewindSecrets& rs, const uint8_t nonce[32], const uint8_t e0[32],
                  const uint8_t a33[33]) {
    rs.rho = DeriveScalar(nonce, e0, a33, 'r', 0);
    rs.tau1 = DeriveScalar(nonce, e0, a33, '1', 0);
    rs.tau2 = DeriveScalar(nonce, e0, a33, '2', 0);
}

Sc ScSub(const Sc& a, const Sc& b) {
    Sc r;
    ec::ScNeg(r, b);
    ec::ScAdd(r, a, r);
    return r;
}

Sc ScMulAdd(const Sc& a, const Sc& b, const Sc& c) {
    Sc r;
    ec::ScMul(r, a, b);
    ec::ScAdd(r, r, c);
    return r;
}

Sc ScProd(const Sc& a, const Sc& b) {
    Sc r;
    ec::ScMul(r, a, b);
    return r;
}

Sc ScInverse(const Sc& a) {
    Sc r;
    ec::ScInv(r, a);
    return r;
}

// G_i and H_i of the table (see the header).
bool VectorGenerators(const BulletproofGenerators* gens, const Ge*& gv, const Ge*& hv) {
    if (gens == nullptr || gens->gens.size() < 2 * N) return false;
    if (!ec::GeEqual(gens->blinding.point, ec::GeneratorG())) return false;
    gv = gens->gens.data();
    hv = gens->gens.data() + gens->gens.size() / 2;
    return true;
}

// blind*G + value*P with constant-time products only (key creation and the
// ladder of PubkeyMulSecret); false when either secret is zero. The terms
// are wiped: value*P with the public challenges would give the value away.
bool SecretCommit(const secp256k1_context* ctx, Ge& out, const Sc& blind, const Sc& value,
                  const Ge& value_point) {
    uint8_t b32[32], v32[32];
    ec::ScGetBytes(b32, blind);
    ec::ScGetBytes(v32, value);
    secp256k1_pubkey terms[2], sum;
    bool ok = secp256k1_ec_pubkey_create(ctx, &terms[0], b32) == 1 &&
              GeToPubkey(ctx, terms[1], value_point) && PubkeyMulSecret(ctx, &terms[1], v32) == 1;
    CleanseMemory(b32, sizeof(b32));
    CleanseMemory(v32, sizeof(v32));
    const secp256k1_pubkey* ptrs[2] = {&terms[0], &terms[1]};
    ok = ok && secp256k1_ec_pubkey_combine(ctx, &sum, ptrs, 2) == 1 && PubkeyToGe(ctx, out, sum);
    CleanseMemory(terms, sizeof(terms));
    CleanseMemory(&sum, sizeof(sum));
    return ok;
}

// Inverts every element (none may be zero) with one inversion: Montgomery's
// trick. For public values.
void ScInvBatch(std::vector<Sc>& v) {
    if (v.empty()) return;
    std::vector<Sc> prefix(v.size());
    prefix[0] = v[0];
    for (size_t i = 1; i < v.size(); ++i) prefix[i] = ScProd(prefix[i - 1], v[i]);
    Sc inv = ScInverse(prefix.back());
    for (size_t i = v.size() - 1; i > 0; --i) {
        const Sc vi = v[i];
        v[i] = ScProd(inv, prefix[i - 1]);
        inv = ScProd(inv, vi);
    }
    v[0] = inv;
}

// secret * factor + addend on libsecp256k1's constant-time key arithmetic,
// for the blinding values. False when the secret or the factor is zero or
// the result is (never for honest random values).
bool KeyMulAdd(const secp256k1_context* ctx, Sc& out, const Sc& secret, const Sc& factor,
               const Sc& addend) {
    uint8_t key[32], f32[32], a32[32];
    ec::ScGetBytes(key, secret);
    ec::ScGetBytes(f32, factor);
    ec::ScGetBytes(a32, addend);
    bool ok = secp256k1_ec_seckey_tweak_mul(ctx, key, f32) == 1 &&
              secp256k1_ec_seckey_tweak_add(ctx, key, a32) == 1;
    if (ok) (void)ec::ScSetBytes(out, key);
    CleanseMemory(key, sizeof(key));
    CleanseMemory(a32, sizeof(a32));
    return ok;
}

// Scalars of the prover live in storage that is wiped when it is freed,
// copies and reallocations included.
using SecretScalars = std::vector<Sc, mw::ZeroingAllocator<Sc>>;

// Every secret of one proof in the making, wiped on every exit: the blinding
// values, the bit and mask vectors, the polynomial coefficients (t_1 and
// t_2 with the public t, x, y and z give the value), the inner-product
// vectors and the products of the secret commitment terms.
struct ProverSecrets {
    Sc gamma, t1, t2, taux, mu, z2_gamma, cl, cr;
    RewindSecrets rs;
    uint8_t private_seed[32];
    uint8_t proof[BULLETPROOF_SIZE];
    SecretScalars aL, aR, sL, sR, l0, l1, r0, r1, l, r, a, b, scalars, ipa_scalars;

    ProverSecrets()
        : aL(N),
          aR(N),
          sL(N),
          sR(N),
          l0(N),
          l1(N),
          r0(N),
          r1(N),
          l(N),
          r(N),
          scalars(2 * N + 1),
          ipa_scalars(N + 1) {
        std::memset(proof, 0, sizeof(proof));
    }
    ~ProverSecrets() {
        Sc* fixed[] = {&gamma, &t1, &t2, &taux, &mu, &z2_gamma, &cl, &cr};
        for (Sc* x : fixed) CleanseMemory(x, sizeof(*x));
        CleanseMemory(&rs, sizeof(rs));
        CleanseMemory(private_seed, sizeof(private_seed));
        CleanseMemory(proof, sizeof(proof));
        // The vectors wipe themselves (SecretScalars).
    }
    ProverSecrets(const ProverSecrets&) = delete;
    ProverSecrets& operator=(const ProverSecrets&) = delete;
};

}  // namespace

int BulletproofRangeproofProve(const secp256k1_context* ctx, ScratchSpace* scratch,
                               const BulletproofGenerators* gens, uint8_t* proof, size_t* plen,
                               uint64_t value, const uint8_t blind[32], const Generator* value_gen,
                               size_t nbits, const uint8_t nonce[32],
                               const uint8_t private_nonce[32], const uint8_t* extra,
                               size_t extra_len, const uint8_t message[20]) {
    const Ge *gv, *hv;
    if (scratch == nullptr || !VectorGenerators(gens, gv, hv) || nbits != N || plen == nullptr ||
        *plen < BULLETPROOF_SIZE || value_gen == nullptr || value_gen->point.infinity ||
        (extra == nullptr && extra_len > 0)) {
        return 0;
    }
    PedersenCommitment commit;
    if (!PedersenCommit(ctx, &commit, blind, value, value_gen, &gens->blinding)) return 0;
    uint8_t commit33[33];
    ec::GeSerializeCommitment(commit33, commit.point);
    const Ge& hgen = value_gen->point;

    // Every derivation starts from e0, which covers commitment and extra data.
    uint8_t state[32];
    TranscriptStart(state, commit33, extra, extra_len);
    uint8_t e0[32];
    std::memcpy(e0, state, 32);

    ProverSecrets p;
    uint8_t* const out = p.proof;
    (void)ec::ScSetBytes(p.gamma, blind);
    {
        // alpha = alpha' + m, m = 0^4 || message || value: below 2^224, so it
        // survives as a scalar.
        uint8_t m32[32] = {0};
        std::memcpy(m32 + 4, message, 20);
        for (int i = 0; i < 8; ++i) m32[31 - i] = (uint8_t)(value >> (8 * i));
        uint8_t alpha32[32];
        ec::ScGetBytes(alpha32, DeriveAlpha(nonce, e0));
        bool ok_alpha = secp256k1_ec_seckey_tweak_add(ctx, alpha32, m32) == 1;
        (void)ec::ScSetBytes(p.rs.alpha, alpha32);
        CleanseMemory(m32, sizeof(m32));
        CleanseMemory(alpha32, sizeof(alpha32));
        if (!ok_alpha) return 0;
    }

    PrivateSeed(p.private_seed, private_nonce, e0, blind, value, message, nonce);
    std::vector<Ge> points(2 * N + 1);
    Sc minus_one;
    ec::ScNeg(minus_one, ec::ScFromInt(1));
    for (size_t i = 0; i < N; ++i) {
        p.aL[i] = ec::ScFromInt((value >> i) & 1);
        ec::ScAdd(p.aR[i], p.aL[i], minus_one);
        p.sL[i] = DeriveScalar(p.private_seed, e0, nullptr, 'L', (uint32_t)i);
        p.sR[i] = DeriveScalar(p.private_seed, e0, nullptr, 'R', (uint32_t)i);
    }
    points[0] = ec::GeneratorG();
    for (size_t i = 0; i < N; ++i) {
        points[1 + i] = gv[i];
        points[1 + N + i] = hv[i];
    }

    // A and S: commitments to the secret vectors. rho, tau_1 and tau_2 are
    // bound to A, which the rewinder reads back from the proof.
    p.scalars[0] = p.rs.alpha;
    std::copy(p.aL.begin(), p.aL.end(), p.scalars.begin() + 1);
    std::copy(p.aR.begin(), p.aR.end(), p.scalars.begin() + 1 + N);
    if (!WritePoint(out, 0, ec::GeFromGej(ec::MsmConst(p.scalars, points)))) return 0;
    {
        uint8_t a33[33];
        Compressed(a33, out, 0);
        DeriveAfterA(p.rs, nonce, e0, a33);
    }
    p.scalars[0] = p.rs.rho;
    std::copy(p.sL.begin(), p.sL.end(), p.scalars.begin() + 1);
    std::copy(p.sR.begin(), p.sR.end(), p.scalars.begin() + 1 + N);
    if (!WritePoint(out, 1, ec::GeFromGej(ec::MsmConst(p.scalars, points)))) return 0;

    TranscriptPoints(state, out, 0, 1);
    const Sc y = ScOfHash(state);
    Sha256Hasher().Update(state, 32).Finish(state);
    const Sc z = ScOfHash(state);
    if (ec::ScIsZero(y) || ec::ScIsZero(z)) return 0;
    const Sc z2 = ScProd(z, z);

    // l(X) = l0 + l1 X, r(X) = r0 + r1 X, t(X) = <l(X), r(X)>.
    Sc yi = ec::ScFromInt(1), two_i = ec::ScFromInt(1);
    for (size_t i = 0; i < N; ++i) {
        p.l0[i] = ScSub(p.aL[i], z);
        p.l1[i] = p.sL[i];
        Sc ar_z;
        ec::ScAdd(ar_z, p.aR[i], z);
        p.r0[i] = ScMulAdd(yi, ar_z, ScProd(z2, two_i));
        p.r1[i] = ScProd(yi, p.sR[i]);
        yi = ScProd(yi, y);
        ec::ScAdd(two_i, two_i, two_i);
    }
    ec::ScAdd(p.t1, ec::ScInnerProduct(p.l0, p.r1), ec::ScInnerProduct(p.l1, p.r0));
    p.t2 = ec::ScInnerProduct(p.l1, p.r1);
    Ge t1p, t2p;
    if (!SecretCommit(ctx, t1p, p.rs.tau1, p.t1, hgen) ||
        !SecretCommit(ctx, t2p, p.rs.tau2, p.t2, hgen)) {
        return 0;
    }
    if (!WritePoint(out, 2, t1p) || !WritePoint(out, 3, t2p)) return 0;
    TranscriptPoints(state, out, 2, 3);
    const Sc x = ScOfHash(state);
    if (ec::ScIsZero(x)) return 0;

    for (size_t i = 0; i < N; ++i) {
        p.l[i] = ScMulAdd(p.l1[i], x, p.l0[i]);
        p.r[i] = ScMulAdd(p.r1[i], x, p.r0[i]);
    }
    const Sc t = ec::ScInnerProduct(p.l, p.r);
    // tau_x = (tau_2 x + tau_1) x + z^2 gamma, mu = rho x + alpha. A zero
    // blinding factor is allowed and is no key, so it skips its product.
    p.z2_gamma = ec::ScZero();
    const bool blinded =
        (ec::ScIsZero(p.gamma) || KeyMulAdd(ctx, p.z2_gamma, p.gamma, z2, ec::ScZero())) &&
        KeyMulAdd(ctx, p.taux, p.rs.tau2, x, p.rs.tau1) &&
        KeyMulAdd(ctx, p.taux, p.taux, x, p.z2_gamma) &&
        KeyMulAdd(ctx, p.mu, p.rs.rho, x, p.rs.alpha);
    if (!blinded) return 0;
    ec::ScGetBytes(out, t);
    ec::ScGetBytes(out + 32, p.taux);
    ec::ScGetBytes(out + 64, p.mu);
    TranscriptScalars(state, out);
    const Sc w = ScOfHash(state);
    if (ec::ScIsZero(w)) return 0;

    // Inner-product argument. The folded generators stay combinations of
    // the original ones: gc[k] and hc[k] are the coefficients of G_k and
    // H_k (hc includes y^-k), and folded index i covers every k = i mod m.
    std::vector<Sc> gc(N, ec::ScFromInt(1)), hc(N);
    const Sc yinv = ScInverse(y);
    hc[0] = ec::ScFromInt(1);
    for (size_t k = 1; k < N; ++k) hc[k] = ScProd(hc[k - 1], yinv);
    p.a = p.l;
    p.b = p.r;
    std::vector<Ge> ipa_points(N + 1);
    for (size_t j = 0, m = N; j < ROUNDS; ++j, m /= 2) {
        const size_t half = m / 2;
        p.cl = ec::ScInnerProduct(std::span<const Sc>(p.a.data(), half),
                                  std::span<const Sc>(p.b.data() + half, half));
        p.cr = ec::ScInnerProduct(std::span<const Sc>(p.a.data() + half, half),
                                  std::span<const Sc>(p.b.data(), half));
        for (int side = 0; side < 2; ++side) {
            for (size_t k = 0; k < N; ++k) {
                const size_t i = k % m;
                // L: a_lo on G_hi, b_hi on H_lo; R: a_hi on G_lo, b_lo on H_hi.
                const bool on_g = side == 0 ? i >= half : i < half;
                if (on_g) {
                    p.ipa_scalars[k] = ScProd(p.a[side == 0 ? i - half : i + half], gc[k]);
                    ipa_points[k] = gv[k];
                } else {
                    p.ipa_scalars[k] = ScProd(p.b[side == 0 ? i + half : i - half], hc[k]);
                    ipa_points[k] = hv[k];
                }
            }
            p.ipa_scalars[N] = ScProd(side == 0 ? p.cl : p.cr, w);
            ipa_points[N] = hgen;
            if (!WritePoint(out, 4 + 2 * j + side,
                            ec::GeFromGej(ec::Msm(nullptr, p.ipa_scalars, ipa_points)))) {
                return 0;
            }
        }
        TranscriptPoints(state, out, 4 + 2 * j, 5 + 2 * j);
        const Sc u = ScOfHash(state);
        if (ec::ScIsZero(u)) return 0;
        const Sc uinv = ScInverse(u);
        for (size_t i = 0; i < half; ++i) {
            p.a[i] = ScMulAdd(p.a[i], u, ScProd(p.a[i + half], uinv));
            p.b[i] = ScMulAdd(p.b[i], uinv, ScProd(p.b[i + half], u));
        }
        for (size_t k = 0; k < N; ++k) {
            const bool lo = k % m < half;
            gc[k] = ScProd(gc[k], lo ? uinv : u);
            hc[k] = ScProd(hc[k], lo ? u : uinv);
        }
    }
    ec::ScGetBytes(out + 96, p.a[0]);
    ec::ScGetBytes(out + 128, p.b[0]);
    std::memcpy(proof, out, BULLETPROOF_SIZE);
    *plen = BULLETPROOF_SIZE;
    return 1;
}

int BulletproofRangeproofVerifyMulti(const secp256k1_context*, ScratchSpace* scratch,
                                     const BulletproofGenerators* gens,
                                     const uint8_t* const* proofs, size_t n_proofs, size_t plen,
                                     const PedersenCommitment* const* commits, size_t nbits,
                                     const Generator* value_gens, const uint8_t* const* extras,
                                     const size_t* extra_lens) {
    if (n_proofs == 0) return 1;
    const Ge *gv, *hv;
    if (scratch == nullptr || !VectorGenerators(gens, gv, hv) || plen != BULLETPROOF_SIZE ||
        nbits != N) {
        return 0;
    }

    // Parse everything and derive the weights from the whole batch first, so
    // that no proof can be chosen after its weight.
    std::vector<Proof> parsed(n_proofs);
    std::vector<Challenges> chal(n_proofs);
    Sha256Hasher seed_hasher;
    seed_hasher.Update(reinterpret_cast<const uint8_t*>(WEIGHT_TAG), sizeof(WEIGHT_TAG) - 1);
    for (size_t p = 0; p < n_proofs; ++p) {
        if (commits[p] == nullptr || commits[p]->point.infinity) return 0;
        if (value_gens[p].point.infinity) return 0;
        if (extras[p] == nullptr && extra_lens[p] > 0) return 0;
        if (!ParseProof(parsed[p], proofs[p])) return 0;
        uint8_t commit33[33];
        ec::GeSerializeCommitment(commit33, commits[p]->point);
        if (!ComputeChallenges(chal[p], proofs[p], commit33, extras[p], extra_lens[p])) return 0;
        seed_hasher.Update(chal[p].e0, 32).Update(proofs[p], BULLETPROOF_SIZE);
    }
    uint8_t seed[32];
    seed_hasher.Finish(seed);
    // y^-1 and u_j^-1 of every proof, ROUNDS + 1 per proof.
    std::vector<Sc> inverses;
    inverses.reserve(n_proofs * (ROUNDS + 1));
    for (const Challenges& c : chal) {
        inverses.push_back(c.y);
        inverses.insert(inverses.end(), c.u.begin(), c.u.end());
    }
    ScInvBatch(inverses);

    const size_t chunk = std::max<size_t>(1, scratch->MaxSize() / BATCH_BYTES_PER_PROOF);
    std::vector<Sc> scalars;
    std::vector<Ge> points;
    std::vector<Sc> cg(N), yinv_pow(N);
    for (size_t begin = 0; begin < n_proofs; begin += chunk) {
        const size_t end = std::min(n_proofs, begin + chunk);
        // G_k, H_k and the first proof's value generator are shared.
        scalars.assign(2 * N + 1, ec::ScZero());
        points.assign(gv, gv + N);
        points.insert(points.end(), hv, hv + N);
        points.push_back(value_gens[begin].point);
        Sc g_total = ec::ScZero();
        for (size_t p = begin; p < end; ++p) {
            const Proof& pr = parsed[p];
            const Challenges& c = chal[p];
            Sc weight, cw;
            {
                uint8_t idx[9], digest[32];
                for (int i = 0; i < 8; ++i) idx[i] = (uint8_t)((uint64_t)p >> (8 * i));
                idx[8] = 'r';
                Sha256Hasher().Update(seed, 32).Update(idx, 9).Finish(digest);
                weight = p == begin ? ec::ScFromInt(1) : ScOfHash(digest);
                idx[8] = 'c';
                Sha256Hasher().Update(seed, 32).Update(idx, 9).Finish(digest);
                cw = ScOfHash(digest);
            }
            const Sc z2 = ScProd(c.z, c.z);
            const Sc z3 = ScProd(z2, c.z);
            const Sc x2 = ScProd(c.x, c.x);
            const Sc* inv = &inverses[p * (ROUNDS + 1)];
            const Sc yinv = inv[0];
            std::array<Sc, ROUNDS> u2, uinv2, uinv;
            Sc all_uinv = ec::ScFromInt(1);
            for (size_t j = 0; j < ROUNDS; ++j) {
                uinv[j] = inv[1 + j];
                u2[j] = ScProd(c.u[j], c.u[j]);
                uinv2[j] = ScProd(uinv[j], uinv[j]);
                all_uinv = ScProd(all_uinv, uinv[j]);
            }
            // cg[k] = prod_j u_j^(+1 or -1 by bit 5-j of k): the coefficient of
            // G_k in the folded G; H's is y^-k cg[63 - k].
            cg[0] = all_uinv;
            for (size_t k = 1; k < N; ++k) {
                const int top = 63 - __builtin_clzll(k);
                cg[k] = ScProd(cg[k - ((size_t)1 << top)], u2[ROUNDS - 1 - top]);
            }
            Sc sum_y = ec::ScZero(), yk = ec::ScFromInt(1);
            yinv_pow[0] = ec::ScFromInt(1);
            for (size_t k = 0; k < N; ++k) {
                ec::ScAdd(sum_y, sum_y, yk);
                yk = ScProd(yk, c.y);
                if (k > 0) yinv_pow[k] = ScProd(yinv_pow[k - 1], yinv);
            }
            // delta(y, z) = (z - z^2) <1, y^n> - z^3 <1, 2^n>.
            const Sc delta =
                ScSub(ScProd(ScSub(c.z, z2), sum_y), ScProd(z3, ec::ScFromInt(UINT64_MAX)));

            // Shared generators.
            const Sc rc = ScProd(weight, cw);
            ec::ScAdd(g_total, g_total, ScProd(weight, ScSub(ScProd(cw, pr.taux), pr.mu)));
            Sc h_coef;
            ec::ScAdd(h_coef, ScProd(c.w, ScSub(pr.t, ScProd(pr.a, pr.b))),
                      ScProd(cw, ScSub(pr.t, delta)));
            h_coef = ScProd(weight, h_coef);
            const Sc rz = ScProd(weight, c.z);
            const Sc ra = ScProd(weight, pr.a);
            const Sc rb = ScProd(weight, pr.b);
            const Sc rz2 = ScProd(weight, z2);
            Sc rz2_two_k = rz2;
            for (size_t k = 0; k < N; ++k) {
                // G_k: -z - a cg[k]; H_k: z + y^-k (z^2 2^k - b cg[63 - k]).
                Sc gk;
                ec::ScAdd(gk, rz, ScProd(ra, cg[k]));
                ec::ScNeg(gk, gk);
                ec::ScAdd(scalars[k], scalars[k], gk);
                Sc hk = ScMulAdd(yinv_pow[k], ScSub(rz2_two_k, ScProd(rb, cg[N - 1 - k])), rz);
                ec::ScAdd(scalars[N + k], scalars[N + k], hk);
                ec::ScAdd(rz2_two_k, rz2_two_k, rz2_two_k);
            }
            if (ec::GeEqual(value_gens[p].point, value_gens[begin].point)) {
                ec::ScAdd(scalars[2 * N], scalars[2 * N], h_coef);
            } else {
                scalars.push_back(h_coef);
                points.push_back(value_gens[p].point);
            }

            // The proof's own points.
            Sc neg_rc;
            ec::ScNeg(neg_rc, rc);
            scalars.push_back(ScProd(neg_rc, z2));
            points.push_back(commits[p]->point);
            scalars.push_back(weight);
            points.push_back(pr.points[0]);
            scalars.push_back(ScProd(weight, c.x));
            points.push_back(pr.points[1]);
            scalars.push_back(ScProd(neg_rc, c.x));
            points.push_back(pr.points[2]);
            scalars.push_back(ScProd(neg_rc, x2));
            points.push_back(pr.points[3]);
            for (size_t j = 0; j < ROUNDS; ++j) {
                scalars.push_back(ScProd(weight, u2[j]));
                points.push_back(pr.points[4 + 2 * j]);
                scalars.push_back(ScProd(weight, uinv2[j]));
                points.push_back(pr.points[5 + 2 * j]);
            }
        }
        if (!ec::Msm(&g_total, scalars, points).infinity) return 0;
    }
    return 1;
}

int BulletproofRangeproofRewind(const secp256k1_context* ctx, uint64_t* value, uint8_t blind[32],
                                const uint8_t* proof, size_t plen, uint64_t min_value,
                                const PedersenCommitment* commit, const Generator* value_gen,
                                const uint8_t nonce[32], const uint8_t* extra, size_t extra_len,
                                uint8_t message[20]) {
    if (plen != BULLETPROOF_SIZE || min_value != 0 || commit == nullptr || commit->point.infinity ||
        value_gen == nullptr || (extra == nullptr && extra_len > 0)) {
        return 0;
    }
    Proof p;
    if (!ParseScalars(p, proof)) return 0;
    uint8_t commit33[33];
    ec::GeSerializeCommitment(commit33, commit->point);
    Challenges c;
    if (!ComputeChallenges(c, proof, commit33, extra, extra_len)) return 0;

    RewindSecrets rs;
    rs.alpha = DeriveAlpha(nonce, c.e0);
    uint8_t a33[33];
    Compressed(a33, proof, 0);
    DeriveAfterA(rs, nonce, c.e0, a33);
    // alpha = mu - rho x = alpha' + m.
    Sc m = ScSub(ScSub(p.mu, ScProd(rs.rho, c.x)), rs.alpha);
    uint8_t m32[32];
    ec::ScGetBytes(m32, m);
    // gamma = (tau_x - tau_1 x - tau_2 x^2) / z^2.
    Sc gamma = ScSub(p.taux, ScProd(ScMulAdd(rs.tau2, c.x, rs.tau1), c.x));
    gamma = ScProd(gamma, ScInverse(ScProd(c.z, c.z)));
    uint8_t gamma32[32];
    ec::ScGetBytes(gamma32, gamma);

    int ok = 0;
    if ((m32[0] | m32[1] | m32[2] | m32[3]) == 0) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | m32[24 + i];
        PedersenCommitment check;
        if (PedersenCommit(ctx, &check, gamma32, v, value_gen, &GeneratorConstG()) &&
            ec::GeEqual(check.point, commit->point)) {
            *value = v;
            std::memcpy(blind, gamma32, 32);
            std::memcpy(message, m32 + 4, 20);
            ok = 1;
        }
    }
    CleanseMemory(m32, sizeof(m32));
    CleanseMemory(gamma32, sizeof(gamma32));
    CleanseMemory(&m, sizeof(m));
    CleanseMemory(&gamma, sizeof(gamma));
    CleanseMemory(&rs, sizeof(rs));
    return ok;
}

}  // namespace mw::curve
