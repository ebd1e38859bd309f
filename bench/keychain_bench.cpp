// The MWEB keychain's rewinding of other wallets' outputs, the work a wallet
// does for every output it scans, beside the view-tag test's floor: one
// constant-time point multiplication (PublicKey::MulScalar) and one BLAKE3
// hash per output. Both run interleaved in each iteration over the same
// outputs, so the "ratio" counter (rewinds per second over floor operations
// per second, target at least 0.8) compares them under the same load.
#include <benchmark/benchmark.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/wallet/Keychain.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "mw/keychain_test_util.h"

namespace {

constexpr uint32_t OUTPUTS = 256;

SecretKey SecretOf(uint8_t byte) { return SecretKey(Blake3OfBytes(std::vector<uint8_t>{byte})); }

void KeychainRewindForeignOutputs(benchmark::State& state) {
    mwtest::KeySource source;
    const SecretKey scan = SecretOf(1);
    const mw::Keychain keychain(source, scan, SecretOf(2));
    // The wallet's own addresses have metadata; these outputs pay none.
    for (uint32_t i = 0; i < 4; ++i) source.AddMetadata(keychain.DeriveStealthAddress(i), i);
    const PublicKey receiver = PublicKeyOps::Calculate(SecretOf(3));
    std::vector<Output> outputs;
    for (uint32_t n = 0; n < OUTPUTS; ++n) outputs.push_back(mwtest::ForeignOutput(n, receiver));

    using Clock = std::chrono::steady_clock;
    double rewind_seconds = 0, floor_seconds = 0;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (const Output& output : outputs) {
            mw::Coin coin;
            benchmark::DoNotOptimize(keychain.TryRewindOutput(output, coin));
        }
        const Clock::time_point middle = Clock::now();
        for (const Output& output : outputs) {
            const PublicKey shared =
                output.GetOutputMessage().GetKeyExchangePubKey().MulScalar(scan);
            benchmark::DoNotOptimize(Blake3OfBytes(shared.data(), shared.size()));
        }
        const Clock::time_point end = Clock::now();
        const double rewind = std::chrono::duration<double>(middle - start).count();
        rewind_seconds += rewind;
        floor_seconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(rewind);
    }
    const double count = double(state.iterations()) * OUTPUTS;
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.counters["rewinds_per_second"] = count / rewind_seconds;
    state.counters["floor_per_second"] = count / floor_seconds;
    state.counters["ratio"] = floor_seconds / rewind_seconds;
    // About 1/256: the outputs that pass the view tag by chance.
    state.counters["past_view_tag"] = double(source.metadata_lookups.load()) / count;
}

}  // namespace

BENCHMARK(KeychainRewindForeignOutputs)->UseManualTime()->Unit(benchmark::kMillisecond);
