// Block filters. Matching: ContainsAny of 100 elements on a filter of
// 10,000, beside 100 Contains calls of the same elements (the target is at
// most a twentieth of their time). Encoding: a set of 10,000 elements,
// beside 10,000 SipHash-2-4 calls over the same bytes and a sort of 10,000
// values (the target is at most twice that).
//
// Compare the pairs within one run (--benchmark_filter=Filter), as the
// machine is shared.
#include <benchmark/benchmark.h>
#include <blockfilter.h>
#include <crypto/siphash.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr uint64_t K0 = 0x0706050403020100ULL;
constexpr uint64_t K1 = 0x0f0e0d0c0b0a0908ULL;

const GolombFilterParams BASIC_PARAMS(K0, K1, 19, 784931);

// Pay-to-key-hash scripts whose hash bytes carry the index and the tag.
std::vector<GolombFilter::Element> Scripts(uint32_t count, unsigned char tag) {
    std::vector<GolombFilter::Element> out;
    out.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        GolombFilter::Element script{0x76, 0xa9, 0x14};
        for (int b = 0; b < 20; ++b) {
            script.push_back(static_cast<unsigned char>((i >> (8 * (b % 4))) + b * tag));
        }
        script.push_back(tag);
        script.push_back(0x88);
        script.push_back(0xac);
        out.push_back(std::move(script));
    }
    return out;
}

GolombFilter::ElementSet SetOf(const std::vector<GolombFilter::Element>& elements) {
    return GolombFilter::ElementSet(elements.begin(), elements.end());
}

void FilterContainsAny100(benchmark::State& state) {
    const GolombFilter filter(BASIC_PARAMS, SetOf(Scripts(10000, 1)));
    const GolombFilter::ElementSet queries = SetOf(Scripts(100, 2));
    for (auto _ : state) {
        bool hit = filter.ContainsAny(queries);
        benchmark::DoNotOptimize(hit);
    }
}

void FilterContains100Calls(benchmark::State& state) {
    const GolombFilter filter(BASIC_PARAMS, SetOf(Scripts(10000, 1)));
    const std::vector<GolombFilter::Element> queries = Scripts(100, 2);
    for (auto _ : state) {
        bool hit = false;
        for (const auto& q : queries) hit = filter.Contains(q) || hit;
        benchmark::DoNotOptimize(hit);
    }
}

void FilterEncode10000(benchmark::State& state) {
    const GolombFilter::ElementSet elements = SetOf(Scripts(10000, 1));
    for (auto _ : state) {
        const GolombFilter filter(BASIC_PARAMS, elements);
        benchmark::DoNotOptimize(filter.Encoded().data());
    }
}

// What encoding cannot do without: one SipHash per element and one sort.
void FilterSipHashAndSort10000(benchmark::State& state) {
    const std::vector<GolombFilter::Element> elements = Scripts(10000, 1);
    std::vector<uint64_t> values;
    for (auto _ : state) {
        values.clear();
        values.reserve(elements.size());
        for (const auto& e : elements) {
            values.push_back(SipHasher24(K0, K1).AddBytes(e.data(), e.size()).Finish());
        }
        std::sort(values.begin(), values.end());
        benchmark::DoNotOptimize(values.data());
    }
}

}  // namespace

BENCHMARK(FilterContainsAny100)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilterContains100Calls)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilterEncode10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilterSipHashAndSort10000)->Unit(benchmark::kMicrosecond);
