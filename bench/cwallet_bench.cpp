// Loading whole wallets and their balances, each beside what it is held
// against, in one run:
//   - a file of 100,000 plain keys with their check hashes (and their
//     metadata) loaded by LoadAllRecords into a fresh wallet, beside a bare
//     library scan of the same file (Dbc::get / sqlite3_step copying every
//     pair out); both formats;
//   - a file of 100,000 "tx" records loaded the same way beside its bare
//     scan, and the same load and scan of a file of 10,000;
//   - a legacy HD wallet (SQLite) whose three key pools hold 10,000 keys
//     each, with their metadata and pool entries, which the load checks
//     against each other and against the chain's counters;
//   - descriptor wallets (SQLite) loaded beside their bare scans: one of
//     the eight default descriptors, each with a range of 10,000 (their
//     parent keys cached), and one of a hardened-ranged descriptor with all
//     of its 10,000 derived keys cached (each checked at load by a private
//     derivation);
//   - ComputeBalances over those 100,000 records with every amount cache
//     cleared before each call (cold) and with the caches of the call
//     before (warm);
//   - getbalances over the 10,000 records through the wallet command table
//     beside ComputeBalances called directly;
//   - the ten newest list entries (listtransactions "*" 10) of wallets of
//     1,000 and of 100,000 records: the walk stops after them, so both cost
//     about the same;
//   - the GUI records of all 10,000 records (listwallettransactions) beside
//     the list entries of all of them (listtransactions "*" 10000).
// The files are made once and kept under the build tree (bench_fixtures/
// cwallet); each process works on copies in a scratch directory of its own,
// removed when it ends. Compare within one run, with
// --benchmark_enable_random_interleaving=true on a shared machine.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <core_io.h>
#include <crypto/sha256.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <pubkey.h>
#include <rpc/request.h>
#include <script/descriptor.h>
#include <univalue.h>
#include <util/ref.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/bdb.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/forwarding_database.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpc_history.h>
#include <wallet/rpcwallet.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "kept_for_run.h"
#include "wallet_bench_util.h"

namespace {

// Smaller in a brief run, whose fixtures a fresh build tree makes first.
const size_t MANY = static_cast<size_t>(benchutil::Count(100'000, 2'000));
const size_t FEW = static_cast<size_t>(benchutil::Count(10'000, 500));
const size_t THOUSAND = static_cast<size_t>(benchutil::Count(1'000, 100));
// Range of each descriptor of the descriptor wallet.
const int64_t DESCRIPTOR_RANGE = benchutil::Count(10'000, 200);
// Keys the "tx" records pay.
constexpr size_t TX_WALLET_KEYS = 1000;
// Keys in each pool (receiving, change, MWEB) of the HD wallet.
const int64_t POOL_SIZE = benchutil::Count(10'000, 200);
constexpr int TIP_HEIGHT = 200;
constexpr int BLOCK_HEIGHT = 100;

std::string FormatText(DatabaseFormatKind format) {
    return format == DatabaseFormatKind::FORMAT_BDB ? "bdb" : "sqlite";
}

void Started() {
    static const bool started = [] {
        // As start-up does: the check hashes and key ids use the fastest
        // SHA-256 here. The key contexts go through the shared start-up,
        // which the other signing benchmarks of the process use too.
        StartBenchKeyContexts();
        SelectNetwork("regtest");
        return true;
    }();
    (void)started;
}

// The block every "tx" record is confirmed in, known to the stub chain;
// parsed once, as the chain asks for it on every record loaded.
const uint256& RecordBlock() {
    static const uint256 hash =
        uint256S("00000000000000000000000000000000000000000000000000000000000000b1");
    return hash;
}

// The chain the loaded wallets see: the records' block at its height, every
// transaction final.
class BenchChain final : public testlib::StubChain {
public:
    std::optional<int> HeightOfBlock(const uint256& hash) override {
        if (hash == RecordBlock()) return BLOCK_HEIGHT;
        return std::nullopt;
    }
    bool IsFinalTransaction(const CTransaction&) override { return true; }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock&) override {
        return hash == RecordBlock();
    }
};

BenchChain& Chain() {
    static BenchChain chain;
    return chain;
}

// ---------------------------------------------------------------------------
// Fixture files, made once under the build tree.

// `maker` fills a new file in `dir` (a directory of its own per fixture and
// format); a marker file says it finished.
fs::path CachedFixture(const std::string& name, DatabaseFormatKind format,
                       const std::function<void(WalletDatabase&)>& maker) {
    const fs::path dir = fs::PathFromString(TARNVALE_BENCH_FIXTURE_DIR) / "cwallet" /
                         (name + "_" + FormatText(format));
    // Another bench process may be making or opening the same fixture.
    const BenchCacheLock lock("cwallet_" + name + "_" + FormatText(format));
    const fs::path marker = dir / "complete";
    if (fs::exists(marker)) return dir;
    fs::remove_all(dir);
    fs::create_directories(dir);
    {
        std::unique_ptr<WalletDatabase> db = benchutil::OpenWalletFile(dir, format);
        maker(*db);
        db->Close();
    }
    std::ofstream(marker) << "complete\n";
    return dir;
}

// Plain keys with metadata and check hashes, as a legacy wallet stores them.
std::vector<std::pair<CPubKey, CKey>> MakeKeys(size_t count) {
    std::vector<std::pair<CPubKey, CKey>> keys;
    keys.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        CKey key;
        key.GenerateRandom(true);
        keys.emplace_back(key.DerivePubKey(), key);
    }
    return keys;
}

void WriteKeys(WalletRecordBatch& batch, const std::vector<std::pair<CPubKey, CKey>>& keys) {
    for (const auto& [pubkey, key] : keys) {
        if (!batch.WriteKeyRecord(pubkey, key.ExportDer(), KeyMetadataRecord(1700000000))) {
            std::abort();
        }
    }
}

void MakeKeysFile(WalletDatabase& db) {
    WalletRecordBatch batch(db);
    if (!batch.BeginDbTxn()) std::abort();
    if (!batch.WriteMinVersion(FEATURE_LATEST)) std::abort();
    WriteKeys(batch, MakeKeys(MANY));
    if (!batch.CommitDbTxn()) std::abort();
}

// A new legacy HD wallet as createwallet makes it, its pools filled to
// POOL_SIZE each.
void MakeHdPoolFile(WalletDatabase& db) {
    gArgs.ForceOption("-keypool", std::to_string(POOL_SIZE));
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const std::shared_ptr<CWallet> wallet = CWallet::CreateFromDatabase(
        Chain(), "bench", std::make_unique<walletdbtest::ForwardingDatabase>(db), 0, error,
        warnings, false);
    gArgs.ClearForcedOption("-keypool");
    if (!wallet) std::abort();
}

// `count` confirmed records, each of a transaction spending an outside
// output and paying one of the file's keys, in order.
void MakeTxFile(WalletDatabase& db, size_t count) {
    const std::vector<std::pair<CPubKey, CKey>> keys = MakeKeys(TX_WALLET_KEYS);
    WalletRecordBatch batch(db);
    if (!batch.BeginDbTxn()) std::abort();
    if (!batch.WriteMinVersion(FEATURE_LATEST)) std::abort();
    WriteKeys(batch, keys);
    for (size_t i = 0; i < count; ++i) {
        CMutableTransaction tx;
        // Spent outputs of unrelated transactions: ids without a pattern.
        uint256 prev;
        uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
        for (size_t b = 0; b < 32; ++b) {
            x ^= x >> 29;
            x *= 0xBF58476D1CE4E5B9ULL;
            prev.data()[b] = static_cast<unsigned char>(x >> 56);
        }
        tx.vin.emplace_back(COutPoint(prev, 0));
        tx.vout.emplace_back(
            COIN + static_cast<CAmount>(i),
            DestinationToOutputScript(WitnessV0KeyHash(keys[i % keys.size()].first)));
        CWalletTx wtx(nullptr, MakeTransactionRef(std::move(tx)));
        wtx.m_confirm =
            ChainPosition::Confirmed(BLOCK_HEIGHT, RecordBlock(), static_cast<int>(i % 1000) + 1);
        wtx.m_order_pos = static_cast<int64_t>(i);
        wtx.m_time_received = 1700000000 + static_cast<uint32_t>(i);
        wtx.mapValue["comment"] = "bench";
        if (!batch.WriteTxRecord(wtx)) std::abort();
    }
    if (!batch.WriteOrderPosNext(static_cast<int64_t>(count))) std::abort();
    if (!batch.CommitDbTxn()) std::abort();
}

// A descriptor wallet of the eight default descriptors of a random master
// key, or (`hardened`) of one hardened-ranged descriptor of a fixed key, each
// topped up to DESCRIPTOR_RANGE indexes.
void MakeDescriptorFile(WalletDatabase& db, bool hardened_range) {
    gArgs.ForceOption("-keypool", std::to_string(DESCRIPTOR_RANGE));
    {
        CWallet wallet(&Chain(), "bench", std::make_unique<walletdbtest::ForwardingDatabase>(db));
        wallet.AddWalletFlags(WALLET_FLAG_DESCRIPTORS);
        LOCK(wallet.cs_wallet);
        if (!hardened_range) {
            wallet.SetupDescriptorScriptPubKeyMans();
            gArgs.ClearForcedOption("-keypool");
            return;
        }
        ExtPrivateKey master;
        master.SetFromSeed(std::vector<unsigned char>(32, 0x5e));
        FlatSigningProvider keys;
        std::string error;
        const std::shared_ptr<Descriptor> descriptor = ParseDescriptorText(
            "wpkh(" + EncodeExtPrivateKeyText(master) + "/84'/1'/0'/2/*')", keys, error);
        if (!descriptor) std::abort();
        DescriptorScriptPubKeyMan hardened(wallet,
                                           WalletDescriptor(descriptor, 1700000000, 0, 0, 0));
        for (const auto& [id, key] : keys.key_map) {
            hardened.AddDescriptorKey(key, key.DerivePubKey());
        }
        if (!hardened.TopUp()) std::abort();
    }
    gArgs.ClearForcedOption("-keypool");
}

// A per-process copy of a fixture, open for the whole run.
struct OpenFixture {
    OpenFixture(const fs::path& cached, DatabaseFormatKind format) {
        const fs::path dir = scratch.Path() / "wallet";
        fs::copy(cached, dir, fs::copy_options::recursive);
        fs::remove(dir / "complete");
        db = benchutil::OpenWalletFile(dir, format);
        holder = db->NewBatch(false);
    }
    ~OpenFixture() {
        holder.reset();
        db->Close();
    }
    ScratchDir scratch;
    std::unique_ptr<WalletDatabase> db;
    // Keeps the data file open between loads, as a loaded wallet would.
    std::unique_ptr<DatabaseBatch> holder;
};

enum class Fixture { Keys, ManyTxs, FewTxs, ThousandTxs, Descriptors, HardenedDescriptor, HdPool };

OpenFixture& Opened(Fixture which, DatabaseFormatKind format) {
    Started();
    static std::map<std::pair<Fixture, DatabaseFormatKind>, std::unique_ptr<OpenFixture>> open;
    std::unique_ptr<OpenFixture>& slot = open[{which, format}];
    if (!slot) {
        fs::path cached;
        switch (which) {
            case Fixture::Keys:
                cached = CachedFixture("keys_" + std::to_string(MANY), format, MakeKeysFile);
                break;
            case Fixture::ManyTxs:
                cached = CachedFixture("tx_" + std::to_string(MANY), format,
                                       [](WalletDatabase& db) { MakeTxFile(db, MANY); });
                break;
            case Fixture::FewTxs:
                cached = CachedFixture("tx_" + std::to_string(FEW), format,
                                       [](WalletDatabase& db) { MakeTxFile(db, FEW); });
                break;
            case Fixture::ThousandTxs:
                cached = CachedFixture("tx_" + std::to_string(THOUSAND), format,
                                       [](WalletDatabase& db) { MakeTxFile(db, THOUSAND); });
                break;
            case Fixture::Descriptors:
                cached = CachedFixture("descriptors_" + std::to_string(DESCRIPTOR_RANGE), format,
                                       [](WalletDatabase& db) { MakeDescriptorFile(db, false); });
                break;
            case Fixture::HardenedDescriptor:
                cached =
                    CachedFixture("hardened_descriptor_" + std::to_string(DESCRIPTOR_RANGE), format,
                                  [](WalletDatabase& db) { MakeDescriptorFile(db, true); });
                break;
            case Fixture::HdPool:
                cached =
                    CachedFixture("hd_pool_" + std::to_string(POOL_SIZE), format, MakeHdPoolFile);
                break;
        }
        slot = std::make_unique<OpenFixture>(cached, format);
    }
    return *slot;
}

// A fresh wallet loaded from the open fixture.
std::unique_ptr<CWallet> LoadWallet(OpenFixture& fixture) {
    auto wallet = std::make_unique<CWallet>(
        &Chain(), "bench", std::make_unique<walletdbtest::ForwardingDatabase>(*fixture.db));
    WalletRecordBatch batch(wallet->Database());
    if (batch.LoadAllRecords(*wallet) != WalletLoadResult::Loaded) std::abort();
    return wallet;
}

// Aborts unless `wallet` holds `keys` keys and `txs` records.
void CheckLoaded(CWallet* wallet, size_t keys, size_t txs) {
    LOCK(wallet->cs_wallet);
    LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager();
    if (legacy == nullptr || legacy->ListKeyIds().size() != keys) std::abort();
    if (wallet->mapWallet.size() != txs) std::abort();
}

// Aborts unless the HD wallet's three pools are all loaded.
void CheckPoolLoaded(CWallet* wallet) {
    LOCK(wallet->cs_wallet);
    LegacyScriptPubKeyMan* legacy = wallet->GetLegacyKeyManager();
    const auto full = [](const std::set<int64_t>& pool) {
        return static_cast<int64_t>(pool.size()) == POOL_SIZE;
    };
    if (legacy == nullptr || !full(legacy->ExternalPoolIndexes()) ||
        !full(legacy->InternalPoolIndexes()) || !full(legacy->MwebPoolIndexes())) {
        std::abort();
    }
}

// A descriptor wallet of `count` managers and the scripts of `expanded` of
// them over the whole range ("mweb(" descriptors cannot be expanded).
void CheckDescriptorsLoaded(CWallet* wallet, size_t count, size_t expanded) {
    LOCK(wallet->cs_wallet);
    const std::set<ScriptPubKeyMan*> managers = wallet->AllKeyManagers();
    size_t scripts = 0;
    for (ScriptPubKeyMan* manager : managers) {
        auto* descriptor = dynamic_cast<DescriptorScriptPubKeyMan*>(manager);
        if (descriptor == nullptr) std::abort();
        scripts += descriptor->ListScriptPubKeys().size();
    }
    if (managers.size() != count || scripts != expanded * static_cast<size_t>(DESCRIPTOR_RANGE)) {
        std::abort();
    }
}

void Load(benchmark::State& state, Fixture which, DatabaseFormatKind format, size_t keys,
          size_t txs) {
    OpenFixture& fixture = Opened(which, format);
    for (auto _ : state) {
        std::unique_ptr<CWallet> wallet = LoadWallet(fixture);
        // Checking and freeing the wallet is not loading it (listing the
        // keys alone copies all of their ids).
        state.PauseTiming();
        if (which == Fixture::Descriptors) {
            CheckDescriptorsLoaded(wallet.get(), 8, 6);
        } else if (which == Fixture::HardenedDescriptor) {
            CheckDescriptorsLoaded(wallet.get(), 1, 1);
        } else if (which == Fixture::HdPool) {
            CheckPoolLoaded(wallet.get());
        } else {
            CheckLoaded(wallet.get(), keys, txs);
        }
        wallet.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::max(keys, txs)));
}

// Every pair of the file copied out through the library alone.
size_t RawScan(OpenFixture& fixture, DatabaseFormatKind format) {
    size_t bytes = 0;
    const size_t n =
        format == DatabaseFormatKind::FORMAT_BDB
            ? benchutil::RawScanBdb(
                  WITH_LOCK(cs_berkeley_db, static_cast<BerkeleyDatabase&>(*fixture.db).m_db.get()),
                  bytes)
            : benchutil::RawScanSQLite(static_cast<SQLiteDatabase&>(*fixture.db).Handle(), bytes);
    benchmark::DoNotOptimize(bytes);
    return n;
}

void Scan(benchmark::State& state, Fixture which, DatabaseFormatKind format, size_t items) {
    OpenFixture& fixture = Opened(which, format);
    for (auto _ : state) {
        if (RawScan(fixture, format) < items) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(items));
}

constexpr DatabaseFormatKind BDB = DatabaseFormatKind::FORMAT_BDB;
constexpr DatabaseFormatKind SQLITE = DatabaseFormatKind::FORMAT_SQLITE;

void BM_CWalletLoadKeysBdb(benchmark::State& state) { Load(state, Fixture::Keys, BDB, MANY, 0); }
void BM_CWalletScanKeysBdbRaw(benchmark::State& state) { Scan(state, Fixture::Keys, BDB, MANY); }
void BM_CWalletLoadKeysSQLite(benchmark::State& state) {
    Load(state, Fixture::Keys, SQLITE, MANY, 0);
}
void BM_CWalletScanKeysSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::Keys, SQLITE, MANY);
}
void BM_CWalletLoadTxsBdb(benchmark::State& state) {
    Load(state, Fixture::ManyTxs, BDB, TX_WALLET_KEYS, MANY);
}
void BM_CWalletScanTxsBdbRaw(benchmark::State& state) { Scan(state, Fixture::ManyTxs, BDB, MANY); }
void BM_CWalletLoadTxsSQLite(benchmark::State& state) {
    Load(state, Fixture::ManyTxs, SQLITE, TX_WALLET_KEYS, MANY);
}
void BM_CWalletScanTxsSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::ManyTxs, SQLITE, MANY);
}
// Items: the pool keys loaded.
void BM_CWalletLoadHdPoolSQLite(benchmark::State& state) {
    Load(state, Fixture::HdPool, SQLITE, 0, static_cast<size_t>(POOL_SIZE) * 3);
}
void BM_CWalletScanHdPoolSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::HdPool, SQLITE, static_cast<size_t>(POOL_SIZE) * 3);
}
void BM_CWalletLoadFewTxsBdb(benchmark::State& state) {
    Load(state, Fixture::FewTxs, BDB, TX_WALLET_KEYS, FEW);
}
void BM_CWalletLoadFewTxsSQLite(benchmark::State& state) {
    Load(state, Fixture::FewTxs, SQLITE, TX_WALLET_KEYS, FEW);
}
void BM_CWalletScanFewTxsBdbRaw(benchmark::State& state) { Scan(state, Fixture::FewTxs, BDB, FEW); }
void BM_CWalletScanFewTxsSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::FewTxs, SQLITE, FEW);
}
// Items: the indexes loaded.
void BM_CWalletLoadDescriptorsSQLite(benchmark::State& state) {
    Load(state, Fixture::Descriptors, SQLITE, 0, static_cast<size_t>(DESCRIPTOR_RANGE) * 6);
}
void BM_CWalletScanDescriptorsSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::Descriptors, SQLITE, 8);
}
void BM_CWalletLoadHardenedDescriptorSQLite(benchmark::State& state) {
    Load(state, Fixture::HardenedDescriptor, SQLITE, 0, static_cast<size_t>(DESCRIPTOR_RANGE));
}
void BM_CWalletScanHardenedDescriptorSQLiteRaw(benchmark::State& state) {
    Scan(state, Fixture::HardenedDescriptor, SQLITE, static_cast<size_t>(DESCRIPTOR_RANGE));
}
BENCHMARK(BM_CWalletLoadKeysBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanKeysBdbRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadKeysSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanKeysSQLiteRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadTxsBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanTxsBdbRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadTxsSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadHdPoolSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanHdPoolSQLiteRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanTxsSQLiteRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadFewTxsBdb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadFewTxsSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanFewTxsBdbRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanFewTxsSQLiteRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadDescriptorsSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanDescriptorsSQLiteRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletLoadHardenedDescriptorSQLite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CWalletScanHardenedDescriptorSQLiteRaw)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Balances over the 100,000 records.

std::shared_ptr<CWallet> SharedBalanceWallet() {
    static const std::weak_ptr<CWallet> wallet = [] {
        std::shared_ptr<CWallet> loaded = LoadWallet(Opened(Fixture::ManyTxs, SQLITE));
        CheckLoaded(loaded.get(), TX_WALLET_KEYS, MANY);
        loaded->SetLastBlockProcessed(TIP_HEIGHT, uint256S("c1"));
        return benchutil::KeepForRun(std::move(loaded));
    }();
    return wallet.lock();
}
CWallet& BalanceWallet() { return *SharedBalanceWallet(); }

// Every record's credit counts: the balance of the fixture.
void CheckBalance(const WalletBalanceTotals& totals) {
    const CAmount expected = static_cast<CAmount>(MANY) * COIN +
                             static_cast<CAmount>(MANY) * static_cast<CAmount>(MANY - 1) / 2;
    if (totals.own_trusted != expected) std::abort();
}

void BM_CWalletBalancesCold(benchmark::State& state) {
    CWallet& wallet = BalanceWallet();
    for (auto _ : state) {
        state.PauseTiming();
        {
            LOCK(wallet.cs_wallet);
            wallet.InvalidateAllTxCaches();
        }
        state.ResumeTiming();
        CheckBalance(wallet.ComputeBalances());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MANY));
}
BENCHMARK(BM_CWalletBalancesCold)->Unit(benchmark::kMillisecond);

void BM_CWalletBalancesWarm(benchmark::State& state) {
    CWallet& wallet = BalanceWallet();
    CheckBalance(wallet.ComputeBalances());
    for (auto _ : state) CheckBalance(wallet.ComputeBalances());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MANY));
}
BENCHMARK(BM_CWalletBalancesWarm)->Unit(benchmark::kMillisecond);

// The same balances as the GUI asks for them, through the wallet interface:
// beside BM_CWalletBalancesCold and BM_CWalletBalancesWarm.
void CheckBalance(const interfaces::WalletBalances& balances) {
    WalletBalanceTotals totals;
    totals.own_trusted = balances.trusted;
    CheckBalance(totals);
}

void BM_CWalletBalanceSummaryCold(benchmark::State& state) {
    std::unique_ptr<interfaces::Wallet> wallet = MakeWalletInterface(SharedBalanceWallet());
    for (auto _ : state) {
        state.PauseTiming();
        {
            LOCK(BalanceWallet().cs_wallet);
            BalanceWallet().InvalidateAllTxCaches();
        }
        state.ResumeTiming();
        CheckBalance(wallet->balanceSummary());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MANY));
}
BENCHMARK(BM_CWalletBalanceSummaryCold)->Unit(benchmark::kMillisecond);

void BM_CWalletBalanceSummaryWarm(benchmark::State& state) {
    std::unique_ptr<interfaces::Wallet> wallet = MakeWalletInterface(SharedBalanceWallet());
    CheckBalance(wallet->balanceSummary());
    for (auto _ : state) CheckBalance(wallet->balanceSummary());
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(MANY));
}
BENCHMARK(BM_CWalletBalanceSummaryWarm)->Unit(benchmark::kMillisecond);

}  // namespace

// ---------------------------------------------------------------------------
// getbalances over the 10,000 records through its row of the wallet command
// table (the definition built anew per call), beside ComputeBalances called
// directly; both with the amount caches of the call before.

// Its amount caches filled; listed under its name while the benchmark that
// asks for it runs.
std::shared_ptr<CWallet> LoadedFewTxsWallet() {
    static const std::weak_ptr<CWallet> kept = [] {
        std::shared_ptr<CWallet> loaded = LoadWallet(Opened(Fixture::FewTxs, SQLITE));
        CheckLoaded(loaded.get(), TX_WALLET_KEYS, FEW);
        loaded->SetLastBlockProcessed(TIP_HEIGHT, uint256S("c1"));
        (void)loaded->ComputeBalances();
        return benchutil::KeepForRun(std::move(loaded));
    }();
    std::shared_ptr<CWallet> wallet = kept.lock();
    benchutil::ListWhileBenchmarkRuns(wallet);
    return wallet;
}

const CAmount FEW_BALANCE = static_cast<CAmount>(FEW) * COIN +
                            static_cast<CAmount>(FEW) * static_cast<CAmount>(FEW - 1) / 2;

void BM_CWalletGetBalancesCommand(benchmark::State& state) {
    const std::shared_ptr<CWallet> wallet = LoadedFewTxsWallet();
    const CRPCCommand* row = nullptr;
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        if (command.name == "getbalances") row = &command;
    }
    if (row == nullptr) std::abort();
    const util::Ref context;
    JSONRPCRequest request(context);
    request.strMethodName = "getbalances";
    request.strRequestUri = "/wallet/" + wallet->GetName();
    request.params = UniValue(UniValue::VARR);
    const std::string expected = AmountToJsonNumber(FEW_BALANCE).getValStr();
    for (auto _ : state) {
        UniValue reply;
        if (!row->actor(request, reply, true)) std::abort();
        if (reply["mine"]["trusted"].getValStr() != expected) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FEW));
}
BENCHMARK(BM_CWalletGetBalancesCommand)->Unit(benchmark::kMillisecond);

void BM_CWalletFewTxsBalancesDirect(benchmark::State& state) {
    const std::shared_ptr<CWallet> wallet = LoadedFewTxsWallet();
    for (auto _ : state) {
        if (wallet->ComputeBalances().own_trusted != FEW_BALANCE) std::abort();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FEW));
}
BENCHMARK(BM_CWalletFewTxsBalancesDirect)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Transaction listings.

namespace {

CWallet& ListingWallet(Fixture which, size_t txs) {
    static std::map<Fixture, CWallet*> wallets;
    CWallet*& slot = wallets[which];
    if (!slot) {
        std::shared_ptr<CWallet> loaded = LoadWallet(Opened(which, SQLITE));
        CheckLoaded(loaded.get(), TX_WALLET_KEYS, txs);
        loaded->SetLastBlockProcessed(TIP_HEIGHT, uint256S("c1"));
        slot = benchutil::KeepForRun(std::move(loaded)).lock().get();
    }
    return *slot;
}

void ListRecent(benchmark::State& state, Fixture which, size_t txs, int64_t count) {
    CWallet& wallet = ListingWallet(which, txs);
    for (auto _ : state) {
        LOCK(wallet.cs_wallet);
        const UniValue list =
            ListRecentTransactions(wallet, count, 0, Ownership::SPENDABLE, std::nullopt);
        if (list.size() != static_cast<size_t>(count)) std::abort();
        benchmark::DoNotOptimize(list);
    }
}

void BM_ListTransactionsNewest10Of1000(benchmark::State& state) {
    ListRecent(state, Fixture::ThousandTxs, THOUSAND, 10);
}
void BM_ListTransactionsNewest10Of100000(benchmark::State& state) {
    ListRecent(state, Fixture::ManyTxs, MANY, 10);
}
void BM_ListTransactionsAll10000(benchmark::State& state) {
    ListRecent(state, Fixture::FewTxs, FEW, static_cast<int64_t>(FEW));
}
void BM_ListWalletTransactionsAll10000(benchmark::State& state) {
    CWallet& wallet = ListingWallet(Fixture::FewTxs, FEW);
    for (auto _ : state) {
        LOCK(wallet.cs_wallet);
        const UniValue list = ListWalletTxRecords(wallet, nullptr);
        if (list.size() != FEW) std::abort();
        benchmark::DoNotOptimize(list);
    }
}

BENCHMARK(BM_ListTransactionsNewest10Of1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListTransactionsNewest10Of100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListTransactionsAll10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListWalletTransactionsAll10000)->Unit(benchmark::kMillisecond);

}  // namespace
