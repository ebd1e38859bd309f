#include <immintrin.h>
#include <libmw/src/crypto/ec/msm.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <vector>

namespace mw::ec {

namespace {

std::atomic<uint64_t> g_msm_calls{0};

// Width of the NAF of the G scalar; the table holds 2^(W_G-2) odd multiples.
constexpr int W_G = 14;
// Width of the NAF of the other scalars; 8 odd multiples per point.
constexpr int W_P = 5;
constexpr int TABLE_P = 1 << (W_P - 2);
// Above this many points Pippenger beats Strauss.
constexpr size_t PIPPENGER_THRESHOLD = 48;

// Odd multiples 1, 3, 5, ... of a point, in Jacobian form.
void OddMultiples(Gej* out, const Ge& p, int count) {
    Gej p1 = GejFromGe(p);
    Gej twice;
    GejDouble(twice, p1);
    out[0] = p1;
    for (int i = 1; i < count; ++i) GejAdd(out[i], out[i - 1], twice);
}

const std::vector<Ge>& TableG() {
    static const std::vector<Ge> table = [] {
        constexpr int count = 1 << (W_G - 2);
        std::vector<Gej> jac(count);
        OddMultiples(jac.data(), GeneratorG(), count);
        std::vector<Ge> aff(count);
        GeFromGejBatch(aff.data(), jac.data(), count);
        return aff;
    }();
    return table;
}

// lambda * p, by the endomorphism: (beta * x, y).
inline Ge Lambda(const Ge& p) {
    Ge r = p;
    FeMul(r.x, p.x, FeBeta());
    return r;
}

const std::vector<Ge>& TableGLambda() {
    static const std::vector<Ge> table = [] {
        const std::vector<Ge>& g = TableG();
        std::vector<Ge> out(g.size());
        for (size_t i = 0; i < g.size(); ++i) out[i] = Lambda(g[i]);
        return out;
    }();
    return table;
}

inline void AddDigit(Gej& r, const Ge* table, int digit) {
    if (digit > 0) {
        GejAddGe(r, r, table[(digit - 1) / 2]);
    } else if (digit < 0) {
        Ge neg;
        GeNeg(neg, table[(-digit - 1) / 2]);
        GejAddGe(r, r, neg);
    }
}

// A scalar split into two halves of about 128 bits, each with its sign
// moved to a flag: s = (neg1 ? -k1 : k1) + (neg2 ? -k2 : k2) * lambda.
struct Split {
    Sc k1, k2;
    bool neg1, neg2;
};

Split SplitScalar(const Sc& s) {
    Split r;
    ScSplitLambda(r.k1, r.k2, s);
    r.neg1 = ScIsHigh(r.k1);
    if (r.neg1) ScNeg(r.k1, r.k1);
    r.neg2 = ScIsHigh(r.k2);
    if (r.neg2) ScNeg(r.k2, r.k2);
    return r;
}

// Writes the NAF of k, negated when neg, and returns its length.
int SignedWnaf(int* digits, const Sc& k, bool neg, int w) {
    int len = ScWnaf(digits, k, w);
    if (neg) {
        for (int i = 0; i < len; ++i) digits[i] = -digits[i];
    }
    return len;
}

constexpr int NAF_STRIDE = 258;

}  // namespace

uint64_t MsmCallCount() { return g_msm_calls.load(std::memory_order_relaxed); }

Gej MsmStrauss(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points) {
    assert(scalars.size() == points.size());
    g_msm_calls.fetch_add(1, std::memory_order_relaxed);

    std::vector<size_t> live;
    live.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].infinity && !ScIsZero(scalars[i])) live.push_back(i);
    }
    const size_t n = live.size();
    // Per point two recodings (the halves of the split) over two tables: the
    // odd multiples of P and their images under the endomorphism.
    std::vector<int> naf(2 * n * NAF_STRIDE);
    std::vector<int> naf_len(2 * n);
    std::vector<Gej> jac(n * TABLE_P);
    int max_len = 0;
    for (size_t k = 0; k < n; ++k) {
        Split sp = SplitScalar(scalars[live[k]]);
        naf_len[2 * k] = SignedWnaf(&naf[2 * k * NAF_STRIDE], sp.k1, sp.neg1, W_P);
        naf_len[2 * k + 1] = SignedWnaf(&naf[(2 * k + 1) * NAF_STRIDE], sp.k2, sp.neg2, W_P);
        max_len = std::max({max_len, naf_len[2 * k], naf_len[2 * k + 1]});
        OddMultiples(&jac[k * TABLE_P], points[live[k]], TABLE_P);
    }
    std::vector<Ge> table(n * TABLE_P), table_lam(n * TABLE_P);
    GeFromGejBatch(table.data(), jac.data(), jac.size());
    for (size_t i = 0; i < table.size(); ++i) table_lam[i] = Lambda(table[i]);

    int g_naf[2][NAF_STRIDE];
    int g_len[2] = {0, 0};
    if (g != nullptr && !ScIsZero(*g)) {
        Split sp = SplitScalar(*g);
        g_len[0] = SignedWnaf(g_naf[0], sp.k1, sp.neg1, W_G);
        g_len[1] = SignedWnaf(g_naf[1], sp.k2, sp.neg2, W_G);
        max_len = std::max({max_len, g_len[0], g_len[1]});
    }
    const Ge* g_table = TableG().data();
    const Ge* g_table_lam = TableGLambda().data();

    Gej r = GejInfinity();
    for (int bit = max_len - 1; bit >= 0; --bit) {
        GejDouble(r, r);
        for (size_t k = 0; k < n; ++k) {
            if (bit < naf_len[2 * k]) {
                AddDigit(r, &table[k * TABLE_P], naf[2 * k * NAF_STRIDE + bit]);
            }
            if (bit < naf_len[2 * k + 1]) {
                AddDigit(r, &table_lam[k * TABLE_P], naf[(2 * k + 1) * NAF_STRIDE + bit]);
            }
        }
        if (bit < g_len[0]) AddDigit(r, g_table, g_naf[0][bit]);
        if (bit < g_len[1]) AddDigit(r, g_table_lam, g_naf[1][bit]);
    }
    return r;
}

Gej MsmPippenger(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points) {
    assert(scalars.size() == points.size());
    g_msm_calls.fetch_add(1, std::memory_order_relaxed);

    // Every term splits into two of about 128 bits, the sign going into the
    // point.
    std::vector<Sc> sc;
    std::vector<Ge> pt;
    sc.reserve(2 * points.size() + 2);
    pt.reserve(2 * points.size() + 2);
    auto add_term = [&](const Sc& s, const Ge& p) {
        Split sp = SplitScalar(s);
        Ge q = p;
        if (sp.neg1) GeNeg(q, p);
        sc.push_back(sp.k1);
        pt.push_back(q);
        q = Lambda(p);
        if (sp.neg2) GeNeg(q, q);
        sc.push_back(sp.k2);
        pt.push_back(q);
    };
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].infinity && !ScIsZero(scalars[i])) add_term(scalars[i], points[i]);
    }
    if (g != nullptr && !ScIsZero(*g)) add_term(*g, GeneratorG());
    const size_t n = sc.size();
    if (n == 0) return GejInfinity();
    int bits = 0;
    for (const Sc& s : sc) bits = std::max(bits, ScBitLength(s));

    // Window c: minimise windows * (point additions + bucket additions).
    int c = 1;
    double best = 1e300;
    for (int w = 1; w <= 20; ++w) {
        double windows = bits / w + 2;
        double cost = windows * ((double)n + 2.0 * (double)(1u << (w - 1)));
        if (cost < best) {
            best = cost;
            c = w;
        }
    }
    const int windows = bits / c + 2;
    const int half = 1 << (c - 1);

    // Signed digits in [-2^(c-1), 2^(c-1)): the top window takes the carry.
    std::vector<int> digits(n * windows);
    for (size_t k = 0; k < n; ++k) {
        int carry = 0;
        for (int j = 0; j < windows; ++j) {
            int v = (int)ScBits(sc[k], j * c, c) + carry;
            if (v >= half) {
                digits[k * windows + j] = v - (1 << c);
                carry = 1;
            } else {
                digits[k * windows + j] = v;
                carry = 0;
            }
        }
        assert(carry == 0);
    }

    std::vector<Gej> buckets(half);
    Gej r = GejInfinity();
    for (int j = windows - 1; j >= 0; --j) {
        for (int d = 0; d < c; ++d) GejDouble(r, r);
        std::fill(buckets.begin(), buckets.end(), GejInfinity());
        for (size_t k = 0; k < n; ++k) {
            int d = digits[k * windows + j];
            if (d > 0) {
                GejAddGe(buckets[d - 1], buckets[d - 1], pt[k]);
            } else if (d < 0) {
                Ge neg;
                GeNeg(neg, pt[k]);
                GejAddGe(buckets[-d - 1], buckets[-d - 1], neg);
            }
        }
        // sum_b (b+1) * bucket[b] by running sums from the top bucket down.
        Gej running = GejInfinity();
        Gej acc = GejInfinity();
        for (int b = half - 1; b >= 0; --b) {
            GejAdd(running, running, buckets[b]);
            GejAdd(acc, acc, running);
        }
        GejAdd(r, r, acc);
    }
    return r;
}

namespace {

constexpr int CONST_W = 4;
constexpr int CONST_TABLE = 1 << (CONST_W - 1);  // odd multiples 1..15
constexpr int CONST_DIGITS = 256 / CONST_W + 1;

// Regular recoding of an odd 256-bit k: CONST_DIGITS odd digits in
// [-15, 15], k = sum d[i] * 16^i, by d = (k mod 32) - 16, k = (k - d) / 16.
void RegularRecode(int* digits, const uint64_t in[4]) {
    uint64_t k[5] = {in[0], in[1], in[2], in[3], 0};
    for (int i = 0; i < CONST_DIGITS - 1; ++i) {
        int d = (int)(k[0] & 31) - 16;
        digits[i] = d;
        // k -= d as a two's-complement addition of -d, then k >>= 4.
        uint64_t add = (uint64_t)(int64_t)(-d);
        uint64_t ext = (uint64_t)((int64_t)(-d) >> 63);
        unsigned char c = 0;
        unsigned long long t;
        c = _addcarry_u64(c, k[0], add, &t);
        k[0] = t;
        for (int j = 1; j < 5; ++j) {
            c = _addcarry_u64(c, k[j], ext, &t);
            k[j] = t;
        }
        for (int j = 0; j < 4; ++j) k[j] = (k[j] >> CONST_W) | (k[j + 1] << (64 - CONST_W));
        k[4] = (uint64_t)((int64_t)k[4] >> CONST_W);
    }
    digits[CONST_DIGITS - 1] = (int)k[0];
}

inline void FeCmov(Fe& r, const Fe& a, uint64_t mask) {
    for (int i = 0; i < 4; ++i) r.n[i] = (r.n[i] & ~mask) | (a.n[i] & mask);
}

// table[(|d| - 1) / 2], negated when d < 0, reading every entry.
Ge ConstLookup(const Ge* table, int d) {
    int sign = d >> 31;
    int abs = (d ^ sign) - sign;
    int idx = (abs - 1) / 2;
    Ge r = table[0];
    for (int i = 1; i < CONST_TABLE; ++i) {
        uint64_t mask = 0 - (uint64_t)(i == idx);
        FeCmov(r.x, table[i].x, mask);
        FeCmov(r.y, table[i].y, mask);
    }
    Fe neg;
    FeNeg(neg, r.y);
    FeCmov(r.y, neg, 0 - (uint64_t)(sign & 1));
    return r;
}

}  // namespace

Gej MsmConst(std::span<const Sc> scalars, std::span<const Ge> points) {
    assert(scalars.size() == points.size());
    g_msm_calls.fetch_add(1, std::memory_order_relaxed);
    const size_t n = points.size();
    if (n == 0) return GejInfinity();

    // Public tables of odd multiples.
    std::vector<Gej> jac(n * CONST_TABLE);
    for (size_t k = 0; k < n; ++k) {
        assert(!points[k].infinity);
        OddMultiples(&jac[k * CONST_TABLE], points[k], CONST_TABLE);
    }
    std::vector<Ge> table(n * CONST_TABLE);
    GeFromGejBatch(table.data(), jac.data(), jac.size());

    // Each scalar plus one when even (as an integer: n - 1 + 1 = n is fine).
    std::vector<int> digits(n * CONST_DIGITS);
    std::vector<uint64_t> skew(n);
    for (size_t k = 0; k < n; ++k) {
        uint64_t even = (scalars[k].d[0] & 1) ^ 1;
        skew[k] = even;
        uint64_t v[4];
        unsigned long long t;
        unsigned char c = _addcarry_u64(0, scalars[k].d[0], even, &t);
        v[0] = t;
        for (int j = 1; j < 4; ++j) {
            c = _addcarry_u64(c, scalars[k].d[j], 0, &t);
            v[j] = t;
        }
        RegularRecode(&digits[k * CONST_DIGITS], v);
    }

    Gej r = GejFromGe(ConstLookup(&table[0], digits[CONST_DIGITS - 1]));
    for (size_t k = 1; k < n; ++k) {
        GejAddGe(r, r,
                 ConstLookup(&table[k * CONST_TABLE], digits[k * CONST_DIGITS + CONST_DIGITS - 1]));
    }
    for (int i = CONST_DIGITS - 2; i >= 0; --i) {
        for (int d = 0; d < CONST_W; ++d) GejDouble(r, r);
        for (size_t k = 0; k < n; ++k) {
            GejAddGe(r, r, ConstLookup(&table[k * CONST_TABLE], digits[k * CONST_DIGITS + i]));
        }
    }
    // Take back the added one of every even scalar.
    for (size_t k = 0; k < n; ++k) {
        Ge neg;
        GeNeg(neg, points[k]);
        Gej corrected;
        GejAddGe(corrected, r, neg);
        uint64_t mask = 0 - skew[k];
        FeCmov(r.x, corrected.x, mask);
        FeCmov(r.y, corrected.y, mask);
        FeCmov(r.z, corrected.z, mask);
        r.infinity = ((r.infinity & ~skew[k]) | (corrected.infinity & skew[k])) & 1;
    }
    return r;
}

Gej Msm(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points) {
    if (points.size() > PIPPENGER_THRESHOLD) return MsmPippenger(g, scalars, points);
    return MsmStrauss(g, scalars, points);
}

Gej EcMultGP(const Sc& a, const Sc& b, const Ge& p) {
    return MsmStrauss(&a, std::span<const Sc>(&b, 1), std::span<const Ge>(&p, 1));
}

}  // namespace mw::ec
