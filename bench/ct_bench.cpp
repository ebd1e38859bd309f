// Timing leaks of the extension block's secret-taking operations. Each
// benchmark times one operation on two classes of secret input (a particular
// class such as value 0 or a scalar with 31 zero bytes, and uniformly random
// input), interleaved run by run in a random order so that the load of a
// shared machine falls on both classes alike, and reports:
//   med_a_us, med_b_us  the median time of each class;
//   diff_pct            (med_b - med_a) / med_a in percent;
//   t                   Welch's t of the two classes, computed over the runs
//                       below the 95th percentile of both together, so that
//                       preempted runs do not swamp the statistic.
// An operation passes when |diff_pct| < 2 and |t| < 4.5. The tweak_mul row
// is libsecp256k1's variable-time product, which must fail: it shows that
// the harness sees a leak of that size.
//
// The argument is the number of runs per class. Run by hand, pinned to one
// core: taskset -c 3 bench_tarnvale --benchmark_filter=Ct

#include <benchmark/benchmark.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/wallet/StealthAddress.h>
#include <mw/wallet/Creation.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "bench_stats.h"
#include "brief_counts.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Classes {
    std::vector<double> a, b;  // microseconds
};

double WelchT(const Classes& c) {
    std::vector<double> all = c.a;
    all.insert(all.end(), c.b.begin(), c.b.end());
    std::sort(all.begin(), all.end());
    const double crop = all[all.size() * 95 / 100];
    auto moments = [crop](const std::vector<double>& v, double& mean, double& var, double& n) {
        double sum = 0, sq = 0;
        n = 0;
        for (double x : v) {
            if (x > crop) continue;
            sum += x;
            sq += x * x;
            n += 1;
        }
        mean = sum / n;
        var = (sq - n * mean * mean) / (n - 1);
    };
    double ma, va, na, mb, vb, nb;
    moments(c.a, ma, va, na);
    moments(c.b, mb, vb, nb);
    return (ma - mb) / std::sqrt(va / na + vb / nb);
}

// Runs op(class, i) for i < runs on both classes, interleaved in a random
// order; inputs are prepared by the caller, so only the operation is timed.
Classes Measure(size_t runs, const std::function<void(int, size_t)>& op) {
    Classes c;
    c.a.reserve(runs);
    c.b.reserve(runs);
    std::mt19937_64 order(runs);
    // A few untimed runs of each class warm caches and branch predictors.
    for (size_t i = 0; i < std::min<size_t>(runs, 16); ++i) {
        op(0, i);
        op(1, i);
    }
    for (size_t i = 0; i < runs; ++i) {
        const int first = static_cast<int>(order() & 1);
        for (int k = 0; k < 2; ++k) {
            const int cls = k == 0 ? first : 1 - first;
            const auto start = Clock::now();
            op(cls, i);
            const auto stop = Clock::now();
            (cls == 0 ? c.a : c.b)
                .push_back(std::chrono::duration<double, std::micro>(stop - start).count());
        }
    }
    return c;
}

void Report(benchmark::State& state, const Classes& c) {
    const double ma = Median(c.a), mb = Median(c.b);
    state.counters["med_a_us"] = ma;
    state.counters["med_b_us"] = mb;
    state.counters["diff_pct"] = 100.0 * (mb - ma) / ma;
    state.counters["t"] = WelchT(c);
}

std::mt19937_64& Rng() {
    static std::mt19937_64 rng(0x7a11);
    return rng;
}

// A uniformly random scalar below the group order (the top bit clear keeps
// it below n without a check).
BigInt<32> RandomScalar() {
    BigInt<32> s;
    for (size_t i = 0; i < 32; ++i) s.data()[i] = static_cast<uint8_t>(Rng()());
    s.data()[0] &= 0x7f;
    s.data()[31] |= 0x01;  // never zero
    return s;
}

// 31 zero bytes and one small last byte, cycling through 1, 2 and 255.
BigInt<32> SparseScalar(size_t i) {
    static const uint8_t LAST[] = {1, 2, 255};
    BigInt<32> s;
    s.data()[31] = LAST[i % 3];
    return s;
}

// 0, 1 and 2^64 - 1 in turn.
uint64_t EdgeValue(size_t i) {
    static const uint64_t EDGE[] = {0, 1, UINT64_MAX};
    return EDGE[i % 3];
}

uint64_t RandomValue() { return Rng()(); }

const PublicKey& SomeKey() {
    static const PublicKey key = PublicKeyOps::Calculate(RandomScalar());
    return key;
}

template <typename T>
std::vector<T> Prepare(size_t runs, const std::function<T(size_t)>& make) {
    std::vector<T> out;
    out.reserve(runs);
    for (size_t i = 0; i < runs; ++i) out.push_back(make(i));
    return out;
}

// Both classes of scalars for `runs` runs: sparse, random.
struct ScalarClasses {
    std::vector<BigInt<32>> a, b;
    explicit ScalarClasses(size_t runs)
        : a(Prepare<BigInt<32>>(runs, SparseScalar)),
          b(Prepare<BigInt<32>>(runs, [](size_t) { return RandomScalar(); })) {}
    const BigInt<32>& Of(int cls, size_t i) const { return cls == 0 ? a[i] : b[i]; }
};

struct ValueClasses {
    std::vector<uint64_t> a, b;
    explicit ValueClasses(size_t runs)
        : a(Prepare<uint64_t>(runs, EdgeValue)),
          b(Prepare<uint64_t>(runs, [](size_t) { return RandomValue(); })) {}
    uint64_t Of(int cls, size_t i) const { return cls == 0 ? a[i] : b[i]; }
};

// Times op(input) over both classes of C's inputs.
template <typename C, typename Op>
void TimeClasses(benchmark::State& state, const Op& op) {
    const size_t runs = static_cast<size_t>(state.range(0));
    const C inputs(runs);
    for (auto _ : state) {
        Report(state, Measure(runs, [&](int cls, size_t i) { op(inputs.Of(cls, i)); }));
    }
}

#define CT_BENCHMARK(name) \
    BENCHMARK(name)->Arg(benchutil::Count(2000, 20))->Iterations(1)->Unit(benchmark::kSecond)

void CtSecretMultiply(benchmark::State& state) {
    const PublicKey& key = SomeKey();
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(PublicKeyOps::MultiplySecret(key, secret_key_t<32>(s)));
    });
}
CT_BENCHMARK(CtSecretMultiply);

// libsecp256k1's tweak_mul, the variable-time product for public scalars.
void CtTweakMul(benchmark::State& state) {
    const PublicKey& key = SomeKey();
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(PublicKeyOps::MultiplyKey(key, s));
    });
}
CT_BENCHMARK(CtTweakMul);

void CtCommitValue(benchmark::State& state) {
    const BlindingFactor blind(RandomScalar());
    TimeClasses<ValueClasses>(
        state, [&](uint64_t v) { benchmark::DoNotOptimize(PedersenOps::Commit(v, blind)); });
}
CT_BENCHMARK(CtCommitValue);

void CtCommitBlind(benchmark::State& state) {
    const uint64_t value = RandomValue();
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(PedersenOps::Commit(value, BlindingFactor(s)));
    });
}
CT_BENCHMARK(CtCommitBlind);

void CtBlindSwitchValue(benchmark::State& state) {
    const BlindingFactor blind(RandomScalar());
    TimeClasses<ValueClasses>(
        state, [&](uint64_t v) { benchmark::DoNotOptimize(PedersenOps::BlindSwitch(blind, v)); });
}
CT_BENCHMARK(CtBlindSwitchValue);

void CtBlindSwitchBlind(benchmark::State& state) {
    const uint64_t value = RandomValue();
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(PedersenOps::BlindSwitch(BlindingFactor(s), value));
    });
}
CT_BENCHMARK(CtBlindSwitchBlind);

// The message's serialization is 59 bytes for standard fields.
const std::vector<uint8_t>& ExtraData() {
    static const std::vector<uint8_t> extra(59, 0x5a);
    return extra;
}

void CtRangeProofValue(benchmark::State& state) {
    const secret_key_t<32> blind(RandomScalar()), nonce(RandomScalar()), rewind(RandomScalar());
    TimeClasses<ValueClasses>(state, [&](uint64_t v) {
        benchmark::DoNotOptimize(
            BulletproofOps::Generate(v, blind, nonce, rewind, BigInt<20>(), ExtraData()));
    });
}
CT_BENCHMARK(CtRangeProofValue);

void CtRangeProofBlind(benchmark::State& state) {
    const secret_key_t<32> nonce(RandomScalar()), rewind(RandomScalar());
    const uint64_t value = RandomValue();
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(BulletproofOps::Generate(value, secret_key_t<32>(s), nonce, rewind,
                                                          BigInt<20>(), ExtraData()));
    });
}
CT_BENCHMARK(CtRangeProofBlind);

void CtStealthOutputValue(benchmark::State& state) {
    const SecretKey sender(RandomScalar());
    const StealthAddress address(PublicKeyOps::Calculate(RandomScalar()),
                                 PublicKeyOps::Calculate(RandomScalar()));
    TimeClasses<ValueClasses>(state, [&](uint64_t v) {
        benchmark::DoNotOptimize(CreateStealthOutput(nullptr, sender, address, v));
    });
}
CT_BENCHMARK(CtStealthOutputValue);

void CtSchnorrSign(benchmark::State& state) {
    const mw::Hash message(RandomScalar());
    TimeClasses<ScalarClasses>(state, [&](const BigInt<32>& s) {
        benchmark::DoNotOptimize(SchnorrOps::Sign(secret_key_t<32>(s), message));
    });
}
CT_BENCHMARK(CtSchnorrSign);

}  // namespace
