// The wallet database in both formats against its library used directly,
// on the same file in the same run:
//   - a cursor walk over 100,000 records (33-byte keys, 200-byte values)
//     through DatabaseBatch beside a bare sqlite3_step loop and a bare
//     Dbc::get loop that copy the same bytes out;
//   - 100,000 key-pool writes in one transaction through WalletRecordBatch
//     beside bare prepared inserts and bare Db::put calls of the same bytes.
// Each raw side does the least a careful caller must (a reused buffer per
// item, the same bytes). On a shared machine compare within one run with
// --benchmark_enable_random_interleaving=true and take the medians.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <db_cxx.h>
#include <sqlite3.h>
#include <util/scratch_dir.h>
#include <wallet/bdb.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "brief_counts.h"
#include "wallet_bench_util.h"

namespace {

constexpr size_t NUM_RECORDS = 100'000;

// Keys in no particular order, as hashed wallet keys come.
std::array<unsigned char, 33> KeyOf(uint64_t i) {
    std::array<unsigned char, 33> key{};
    uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    for (unsigned char& b : key) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        b = static_cast<unsigned char>(x >> 56);
    }
    return key;
}

std::array<unsigned char, 200> ValueOf(uint64_t i) {
    std::array<unsigned char, 200> value{};
    for (size_t b = 0; b < value.size(); ++b) value[b] = static_cast<unsigned char>(i + b);
    return value;
}

std::unique_ptr<WalletDatabase> OpenAt(const fs::path& dir, DatabaseFormatKind format) {
    SelectNetwork("main");
    return benchutil::OpenWalletFile(dir, format);
}

// The walked file of a format: written once and kept open (a batch holds
// it) for the whole run. Berkeley DB's adds its "version" record.
struct WalkedWallet {
    explicit WalkedWallet(DatabaseFormatKind format)
        : db(OpenAt(dir.Path(), format)), holder(db->NewBatch(false)) {
        if (!holder->BeginTransaction()) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            const auto key_bytes = KeyOf(i);
            const auto value_bytes = ValueOf(i);
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            key.write(key_bytes.data(), key_bytes.size());
            value.write(value_bytes.data(), value_bytes.size());
            if (!holder->WriteKey(key, value, true)) std::abort();
        }
        if (!holder->CommitTransaction()) std::abort();
        stored = format == DatabaseFormatKind::FORMAT_BDB ? NUM_RECORDS + 1 : NUM_RECORDS;
    }
    ~WalkedWallet() {
        holder.reset();
        db->Close();
        db.reset();
    }
    ScratchDir dir;
    std::unique_ptr<WalletDatabase> db;
    std::unique_ptr<DatabaseBatch> holder;
    size_t stored{0};
};

WalkedWallet& Walked(DatabaseFormatKind format) {
    static WalkedWallet bdb(DatabaseFormatKind::FORMAT_BDB);
    static WalkedWallet sqlite(DatabaseFormatKind::FORMAT_SQLITE);
    return format == DatabaseFormatKind::FORMAT_BDB ? bdb : sqlite;
}

void CursorWalkThroughBatch(benchmark::State& state, DatabaseFormatKind format) {
    WalkedWallet& wallet = Walked(format);
    for (auto _ : state) {
        std::unique_ptr<DatabaseBatch> batch = wallet.db->NewBatch(false);
        if (!batch->OpenCursor()) std::abort();
        size_t n = 0;
        size_t bytes = 0;
        // Two streams for the whole walk, as the raw loops keep one buffer
        // per item (SQLite's batch appends to them, so they are emptied).
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        while (true) {
            key.clear();
            value.clear();
            bool complete = false;
            if (!batch->ReadAtCursor(key, value, complete)) std::abort();
            if (complete) break;
            bytes += key.size() + value.size();
            ++n;
        }
        batch->CloseCursor();
        if (n != wallet.stored) std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_WalletCursorWalkBdbBatch(benchmark::State& state) {
    CursorWalkThroughBatch(state, DatabaseFormatKind::FORMAT_BDB);
}
BENCHMARK(BM_WalletCursorWalkBdbBatch)->Unit(benchmark::kMillisecond);

void BM_WalletCursorWalkBdbRaw(benchmark::State& state) {
    WalkedWallet& wallet = Walked(DatabaseFormatKind::FORMAT_BDB);
    Db* handle = WITH_LOCK(cs_berkeley_db, static_cast<BerkeleyDatabase&>(*wallet.db).m_db.get());
    for (auto _ : state) {
        size_t bytes = 0;
        if (benchutil::RawScanBdb(handle, bytes) != wallet.stored) std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_WalletCursorWalkBdbRaw)->Unit(benchmark::kMillisecond);

void BM_WalletCursorWalkSQLiteBatch(benchmark::State& state) {
    CursorWalkThroughBatch(state, DatabaseFormatKind::FORMAT_SQLITE);
}
BENCHMARK(BM_WalletCursorWalkSQLiteBatch)->Unit(benchmark::kMillisecond);

void BM_WalletCursorWalkSQLiteRaw(benchmark::State& state) {
    WalkedWallet& wallet = Walked(DatabaseFormatKind::FORMAT_SQLITE);
    sqlite3* handle = static_cast<SQLiteDatabase&>(*wallet.db).Handle();
    for (auto _ : state) {
        size_t bytes = 0;
        if (benchutil::RawScanSQLite(handle, bytes) != wallet.stored) std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_WalletCursorWalkSQLiteRaw)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Writes: key-pool entry i, through the record layer or as its stored bytes
// ("pool" and the index; version, time, key, three flags).

constexpr int64_t POOL_TIME = 1600000000;

CPubKey PoolKey(uint64_t i) {
    unsigned char k[33] = {0x02};
    std::memcpy(k + 1, &i, sizeof(i));
    return CPubKey(k);
}

std::array<unsigned char, 13> PoolRecordKey(uint64_t i) {
    std::array<unsigned char, 13> key{4, 'p', 'o', 'o', 'l'};
    const int64_t index = static_cast<int64_t>(i);
    std::memcpy(key.data() + 5, &index, 8);
    return key;
}

std::array<unsigned char, 49> PoolRecordValue(uint64_t i) {
    std::array<unsigned char, 49> value{0x7c, 0x35, 0x03, 0x00};
    std::memcpy(value.data() + 4, &POOL_TIME, 8);
    value[12] = 33;
    const CPubKey pub = PoolKey(i);
    std::memcpy(value.data() + 13, pub.data(), 33);
    return value;
}

// Runs `write` (one transaction of NUM_RECORDS writes) on a fresh wallet of
// `format` per iteration; making the wallet, with a batch that opens its
// file, and removing it are outside the timing.
template <typename Write>
void TimeFreshTransaction(benchmark::State& state, DatabaseFormatKind format, Write write) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<ScratchDir>();
        std::unique_ptr<WalletDatabase> db = OpenAt(dir->Path(), format);
        std::unique_ptr<DatabaseBatch> holder = db->NewBatch(false);
        state.ResumeTiming();
        write(*db);
        state.PauseTiming();
        holder.reset();
        db.reset();
        dir.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void WritesThroughRecordBatch(benchmark::State& state, DatabaseFormatKind format) {
    std::unique_ptr<WalletRecordBatch> batch;
    TimeFreshTransaction(state, format, [&](WalletDatabase& db) {
        batch = std::make_unique<WalletRecordBatch>(db, /*flush_on_close=*/false);
        if (!batch->BeginDbTxn()) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            KeyPoolEntry entry(PoolKey(i), false, false);
            entry.time = POOL_TIME;
            if (!batch->WritePoolEntry(static_cast<int64_t>(i), entry)) std::abort();
        }
        if (!batch->CommitDbTxn()) std::abort();
        // Its end is outside the timing, as the raw side has none.
        state.PauseTiming();
        batch.reset();
        state.ResumeTiming();
    });
}

void BM_WalletWritesBdbRecordBatch(benchmark::State& state) {
    WritesThroughRecordBatch(state, DatabaseFormatKind::FORMAT_BDB);
}
BENCHMARK(BM_WalletWritesBdbRecordBatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3));

void BM_WalletWritesBdbRawPut(benchmark::State& state) {
    TimeFreshTransaction(state, DatabaseFormatKind::FORMAT_BDB, [](WalletDatabase& wallet) {
        // The environment and handle the batch uses.
        auto& db = static_cast<BerkeleyDatabase&>(wallet);
        DbEnv* env = WITH_LOCK(cs_berkeley_db, db.m_environment->m_env.get());
        Db* handle = WITH_LOCK(cs_berkeley_db, db.m_db.get());
        DbTxn* txn = nullptr;
        if (env->txn_begin(nullptr, &txn, 0) != 0) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            auto key = PoolRecordKey(i);
            auto value = PoolRecordValue(i);
            Dbt k(key.data(), key.size());
            Dbt v(value.data(), value.size());
            if (handle->put(txn, &k, &v, 0) != 0) std::abort();
        }
        if (txn->commit(0) != 0) std::abort();
    });
}
BENCHMARK(BM_WalletWritesBdbRawPut)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));

void BM_WalletWritesSQLiteRecordBatch(benchmark::State& state) {
    WritesThroughRecordBatch(state, DatabaseFormatKind::FORMAT_SQLITE);
}
BENCHMARK(BM_WalletWritesSQLiteRecordBatch)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(5));

void BM_WalletWritesSQLiteRawInserts(benchmark::State& state) {
    TimeFreshTransaction(state, DatabaseFormatKind::FORMAT_SQLITE, [](WalletDatabase& wallet) {
        sqlite3* h = static_cast<SQLiteDatabase&>(wallet).Handle();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(h, "INSERT or REPLACE into main values(?, ?)", -1, &stmt, nullptr) !=
            SQLITE_OK) {
            std::abort();
        }
        if (sqlite3_exec(h, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::abort();
        }
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            const auto key = PoolRecordKey(i);
            const auto value = PoolRecordValue(i);
            sqlite3_bind_blob(stmt, 1, key.data(), key.size(), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, value.data(), value.size(), SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
            sqlite3_clear_bindings(stmt);
            sqlite3_reset(stmt);
        }
        if (sqlite3_exec(h, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK) {
            std::abort();
        }
        sqlite3_finalize(stmt);
    });
}
BENCHMARK(BM_WalletWritesSQLiteRawInserts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(5));

}  // namespace
