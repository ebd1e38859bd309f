// Descriptor work a wallet repeats for every address: the checksum of a
// text, parsing, and expansion at successive positions, from the memoised
// parent of the ranged step and from the extended-key cache alone. Every
// position after the first should cost one public child derivation.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>

#include <cassert>
#include <memory>
#include <string>
#include <vector>

namespace {

// Public-key work only: the signing context belongs to other benchmarks.
void SetUpOnce() {
    static const bool done = [] {
        VerifyContextRef::Acquire();
        return true;
    }();
    (void)done;
    // Every call: a benchmark run before may have selected another.
    SelectNetwork("main");
}

// BIP 32 test vector 2, m/0/2147483647'/1/2147483646', under the main
// network's prefix.
const std::string XPUB =
    "jhPosFi3Xjeaacbtk4PZ4JxDqD7wLUpxagWPKau8UZUNdkz6j1PWJRvQR2MiteDDqKyqbh3MDy6FG6BYkSoZNh14hY6gD"
    "DnSC5M4t72ZtFWA24E";

const std::string MULTISIG = "wsh(sortedmulti(2,[deadbeef/48'/0'/0'/2']" + XPUB +
                             "/0/*,[01020304/48'/0'/0'/2']" + XPUB + "/1/*))";

std::unique_ptr<Descriptor> ParseOrDie(const std::string& text) {
    FlatSigningProvider keys;
    std::string error;
    auto desc = ParseDescriptorText(text, keys, error);
    assert(desc);
    return desc;
}

void DescriptorChecksum(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            ComputeDescriptorChecksum(CharSpan(MULTISIG.data(), MULTISIG.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MULTISIG.size()));
}
BENCHMARK(DescriptorChecksum);

void DescriptorParse(benchmark::State& state) {
    SetUpOnce();
    for (auto _ : state) {
        FlatSigningProvider keys;
        std::string error;
        benchmark::DoNotOptimize(ParseDescriptorText(MULTISIG, keys, error));
    }
}
BENCHMARK(DescriptorParse);

// Successive positions of a two-key ranged multisig, as address generation
// walks them.
void DescriptorExpandRanged(benchmark::State& state) {
    SetUpOnce();
    auto desc = ParseOrDie(MULTISIG);
    int position = 0;
    for (auto _ : state) {
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        bool ok = desc->ExpandAt(position++ & 0x7FFFFFFF, g_empty_signing_provider, targets, out);
        assert(ok);
        benchmark::DoNotOptimize(targets);
    }
}
BENCHMARK(DescriptorExpandRanged);

void DescriptorExpandFromCache(benchmark::State& state) {
    SetUpOnce();
    DescriptorXpubCache cache;
    {
        auto desc = ParseOrDie(MULTISIG);
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        bool ok = desc->ExpandAt(0, g_empty_signing_provider, targets, out, &cache);
        assert(ok);
    }
    auto desc = ParseOrDie(MULTISIG);
    int position = 0;
    for (auto _ : state) {
        std::vector<ScriptOrStealth> targets;
        FlatSigningProvider out;
        bool ok = desc->ExpandFromXpubCache(position++ & 0x7FFFFFFF, cache, targets, out);
        assert(ok);
        benchmark::DoNotOptimize(targets);
    }
}
BENCHMARK(DescriptorExpandFromCache);

}  // namespace
