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
constexpr size_t PIPPENGER_THRESHOLD = 160;

// Odd multiples 1, 3, 5, ... of a point, in Jacobian form.
void OddMultiples(Gej* out, const Ge& p, int count)
{
    Gej p1 = GejFromGe(p);
    Gej twice;
    GejDouble(twice, p1);
    out[0] = p1;
    for (int i = 1; i < count; ++i) GejAdd(out[i], out[i - 1], twice);
}

const std::vector<Ge>& TableG()
{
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

inline void AddDigit(Gej& r, const Ge* table, int digit)
{
    if (digit > 0) {
        GejAddGe(r, r, table[(digit - 1) / 2]);
    } else if (digit < 0) {
        Ge neg;
        GeNeg(neg, table[(-digit - 1) / 2]);
        GejAddGe(r, r, neg);
    }
}

} // namespace

uint64_t MsmCallCount() { return g_msm_calls.load(std::memory_order_relaxed); }

Gej MsmStrauss(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points)
{
    assert(scalars.size() == points.size());
    g_msm_calls.fetch_add(1, std::memory_order_relaxed);

    std::vector<size_t> live;
    live.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].infinity && !ScIsZero(scalars[i])) live.push_back(i);
    }
    const size_t n = live.size();
    std::vector<int> naf(n * 257);
    std::vector<int> naf_len(n);
    std::vector<Gej> jac(n * TABLE_P);
    int max_len = 0;
    for (size_t k = 0; k < n; ++k) {
        naf_len[k] = ScWnaf(&naf[k * 257], scalars[live[k]], W_P);
        max_len = std::max(max_len, naf_len[k]);
        OddMultiples(&jac[k * TABLE_P], points[live[k]], TABLE_P);
    }
    std::vector<Ge> table(n * TABLE_P);
    GeFromGejBatch(table.data(), jac.data(), jac.size());

    int g_naf[257];
    int g_len = 0;
    const Ge* g_table = nullptr;
    if (g != nullptr && !ScIsZero(*g)) {
        g_len = ScWnaf(g_naf, *g, W_G);
        g_table = TableG().data();
        max_len = std::max(max_len, g_len);
    }

    Gej r = GejInfinity();
    for (int bit = max_len - 1; bit >= 0; --bit) {
        GejDouble(r, r);
        for (size_t k = 0; k < n; ++k) {
            if (bit < naf_len[k]) AddDigit(r, &table[k * TABLE_P], naf[k * 257 + bit]);
        }
        if (bit < g_len) AddDigit(r, g_table, g_naf[bit]);
    }
    return r;
}

Gej MsmPippenger(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points)
{
    assert(scalars.size() == points.size());
    g_msm_calls.fetch_add(1, std::memory_order_relaxed);

    std::vector<const Sc*> sc;
    std::vector<const Ge*> pt;
    sc.reserve(points.size() + 1);
    pt.reserve(points.size() + 1);
    for (size_t i = 0; i < points.size(); ++i) {
        if (!points[i].infinity && !ScIsZero(scalars[i])) {
            sc.push_back(&scalars[i]);
            pt.push_back(&points[i]);
        }
    }
    if (g != nullptr && !ScIsZero(*g)) {
        sc.push_back(g);
        pt.push_back(&GeneratorG());
    }
    const size_t n = sc.size();
    if (n == 0) return GejInfinity();

    // Window c: minimise windows * (point additions + bucket additions).
    int c = 1;
    double best = 1e300;
    for (int w = 1; w <= 20; ++w) {
        double windows = 256 / w + 2;
        double cost = windows * ((double)n + 2.0 * (double)(1u << (w - 1)));
        if (cost < best) {
            best = cost;
            c = w;
        }
    }
    const int windows = 256 / c + 2;
    const int half = 1 << (c - 1);

    // Signed digits in [-2^(c-1), 2^(c-1)): the top window takes the carry.
    std::vector<int> digits(n * windows);
    for (size_t k = 0; k < n; ++k) {
        int carry = 0;
        for (int j = 0; j < windows; ++j) {
            int v = (int)ScBits(*sc[k], j * c, c) + carry;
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
                GejAddGe(buckets[d - 1], buckets[d - 1], *pt[k]);
            } else if (d < 0) {
                Ge neg;
                GeNeg(neg, *pt[k]);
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

Gej Msm(const Sc* g, std::span<const Sc> scalars, std::span<const Ge> points)
{
    if (points.size() > PIPPENGER_THRESHOLD) return MsmPippenger(g, scalars, points);
    return MsmStrauss(g, scalars, points);
}

Gej EcMultGP(const Sc& a, const Sc& b, const Ge& p)
{
    return MsmStrauss(&a, std::span<const Sc>(&b, 1), std::span<const Ge>(&p, 1));
}

} // namespace mw::ec
