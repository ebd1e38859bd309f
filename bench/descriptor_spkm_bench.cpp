// The descriptor key manager's top-up of 1,000 indexes of a default bech32
// descriptor from a full cache of extended keys (a loaded wallet growing
// its range: expansion, the script and key records of each index, one
// descriptor record through the in-memory SQLite database) beside its floor,
// 1,000 bare Descriptor::ExpandFromXpubCache calls over the same cache. Both
// run interleaved in each iteration, so the "ratio" counter (top-up indexes
// per second over bare expansions per second, target at least 0.8) compares
// them under the same load.
#include <benchmark/benchmark.h>
#include <key_io.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/sqlite.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"

namespace {

constexpr int INDEXES = 1000;

class BenchStorage final : public WalletStorage {
public:
    explicit BenchStorage(WalletDatabase& db) : m_db(db) {}
    std::string DisplayName() const override { return "[bench]"; }
    WalletDatabase& Database() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t mask) const override {
        return (mask & WALLET_FLAG_DESCRIPTORS) != 0;
    }
    void ClearBlankFlag(WalletRecordBatch&) override {}
    bool CanSupportFeature(WalletFeature) const override { return true; }
    void RaiseMinVersion(WalletFeature, WalletRecordBatch*) override {}
    const SecureBytes& MasterKeyMaterial() const override { return m_none; }
    bool HasMasterKeys() const override { return false; }
    bool IsKeyMaterialLocked() const override { return false; }

private:
    WalletDatabase& m_db;
    const SecureBytes m_none;
};

void DescriptorTopUpFromCache(benchmark::State& state) {
    StartBenchKeyContexts();
    SelectNetwork("main");
    SQLiteDatabase db(fs::path(), fs::path(":memory:"), true);
    BenchStorage storage(db);

    ExtPrivateKey master;
    master.SetFromSeed(std::vector<unsigned char>(32, 0x5e));
    DescriptorScriptPubKeyMan setup(storage, false);
    if (!setup.SetupDescriptorGeneration(master, OutputType::BECH32)) std::abort();
    const WalletDescriptor full = setup.CopyWalletDescriptor();

    using Clock = std::chrono::steady_clock;
    double topup_seconds = 0, raw_seconds = 0;
    for (auto _ : state) {
        auto manager = std::make_unique<DescriptorScriptPubKeyMan>(
            storage, WalletDescriptor(full.descriptor, full.creation_time, 0, 0, 0));
        manager->LoadCachedScripts(full.cache);

        const Clock::time_point start = Clock::now();
        if (!manager->TopUp(INDEXES)) std::abort();
        const Clock::time_point middle = Clock::now();
        for (int i = 0; i < INDEXES; ++i) {
            std::vector<ScriptOrStealth> targets;
            FlatSigningProvider out;
            if (!full.descriptor->ExpandFromXpubCache(i, full.cache, targets, out)) std::abort();
            benchmark::DoNotOptimize(targets);
        }
        const Clock::time_point end = Clock::now();

        const double topup = std::chrono::duration<double>(middle - start).count();
        topup_seconds += topup;
        raw_seconds += std::chrono::duration<double>(end - middle).count();
        state.SetIterationTime(topup);
        if (manager->ListScriptPubKeys().size() != INDEXES) std::abort();
    }
    const double count = double(state.iterations()) * INDEXES;
    state.SetItemsProcessed(static_cast<int64_t>(count));
    state.counters["topup_per_second"] = count / topup_seconds;
    state.counters["raw_per_second"] = count / raw_seconds;
    state.counters["ratio"] = raw_seconds / topup_seconds;
}

}  // namespace

BENCHMARK(DescriptorTopUpFromCache)->UseManualTime()->Unit(benchmark::kMillisecond);
