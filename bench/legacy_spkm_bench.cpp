// The legacy key manager's top-up of a new split HD wallet with its MWEB
// keychain (-keypool 1000: 1,000 receiving, 1,000 MWEB and 1,000 change
// keys, each stored with its metadata, its "pool" record and the rewritten
// "hdchain" record, through one batch on an in-memory SQLite database) beside
// the derivation floor: 3,000 hardened ExtPrivateKey::DeriveChild steps, each
// followed by the child's public key. Both run in each iteration, so the
// "ratio" counter (top-up keys per second over floor keys per second, target
// at least 0.4) compares them under the same load.
#include <benchmark/benchmark.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/spkm_test_util.h>

#include <chrono>
#include <cstdlib>

#include "bench_contexts.h"

namespace {

constexpr int KEYPOOL = 1000;
constexpr int KEYS = 3 * KEYPOOL;

void LegacyTopUpBesideRawDerivation(benchmark::State& state) {
    StartBenchKeyContexts();
    StartBenchNetwork();
    gArgs.ForceOption("-keypool", std::to_string(KEYPOOL));
    CKey seed;
    seed.GenerateRandom(true);
    ExtPrivateKey chain_key;
    chain_key.SetFromSeed(std::span<const unsigned char>(seed.begin(), seed.end()));

    using Clock = std::chrono::steady_clock;
    double topup_seconds = 0, floor_seconds = 0;
    for (auto _ : state) {
        SQLiteDatabase db("", ":memory:", true);
        spkmtest::TestStorage storage(db);
        LegacyScriptPubKeyMan manager(storage);
        spkmtest::ActivateSeed(manager, seed);

        const Clock::time_point start = Clock::now();
        if (!manager.TopUp()) std::abort();
        const Clock::time_point middle = Clock::now();
        for (int i = 0; i < KEYS; ++i) {
            ExtPrivateKey child;
            if (!chain_key.DeriveChild(child, 0x80000000u | static_cast<uint32_t>(i))) std::abort();
            benchmark::DoNotOptimize(child.key.DerivePubKey());
        }
        const Clock::time_point end = Clock::now();
        if (manager.MaxKeypoolIndex() != KEYS) std::abort();

        const double topup = std::chrono::duration<double>(middle - start).count();
        topup_seconds += topup;
        floor_seconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(topup);
    }
    gArgs.ClearForcedOption("-keypool");
    const double count = double(state.iterations()) * KEYS;
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.counters["topup_keys_per_second"] = count / topup_seconds;
    state.counters["floor_keys_per_second"] = count / floor_seconds;
    state.counters["ratio"] = floor_seconds / topup_seconds;
}

}  // namespace

BENCHMARK(LegacyTopUpBesideRawDerivation)->UseManualTime()->Unit(benchmark::kMillisecond);
