// The SQLite wallet database against raw SQLite on the same file: a cursor
// walk of 100,000 records (33-byte keys, 200-byte values) through
// DatabaseBatch beside a bare sqlite3_step loop that copies the same column
// bytes out, and 100,000 key-pool writes in one transaction through
// WalletRecordBatch beside bare prepared inserts of the same bytes. On a
// shared machine compare within one run with
// --benchmark_enable_random_interleaving=true and take the medians.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <sqlite3.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int NUM_RECORDS = 100'000;

std::string ScratchDirectory() {
    std::string model = (fs::temp_directory_path() / "tarnvale_bench_XXXXXX").string();
    if (!mkdtemp(model.data())) std::abort();
    return model;
}

// One wallet file of NUM_RECORDS pairs, open for the whole run.
SQLiteDatabase& WalkDatabase() {
    static SQLiteDatabase* db = [] {
        SelectNetwork("main");
        const fs::path dir = ScratchDirectory();
        auto* d = new SQLiteDatabase(dir, dir / "wallet.dat");
        const auto batch = d->NewBatch();
        if (!batch->BeginTransaction()) std::abort();
        for (int i = 0; i < NUM_RECORDS; ++i) {
            CDataStream key = MakeRecordStream(), value = MakeRecordStream();
            unsigned char k[33] = {0x02};
            std::memcpy(k + 1, &i, sizeof(i));
            key.write(k, sizeof(k));
            const std::string v(200, static_cast<char>(i));
            value.write(v.data(), v.size());
            if (!batch->WriteKey(key, value, true)) std::abort();
        }
        if (!batch->CommitTransaction()) std::abort();
        return d;
    }();
    return *db;
}

void CursorWalkThroughBatch(benchmark::State& state) {
    SQLiteDatabase& db = WalkDatabase();
    for (auto _ : state) {
        const auto batch = db.NewBatch();
        if (!batch->OpenCursor()) std::abort();
        CDataStream key = MakeRecordStream(), value = MakeRecordStream();
        size_t bytes = 0;
        int rows = 0;
        while (true) {
            key.clear();
            value.clear();
            bool complete = false;
            if (!batch->ReadAtCursor(key, value, complete)) std::abort();
            if (complete) break;
            bytes += key.size() + value.size();
            ++rows;
        }
        batch->CloseCursor();
        if (rows != NUM_RECORDS) std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void CursorWalkRawSqlite(benchmark::State& state) {
    SQLiteDatabase& db = WalkDatabase();
    std::vector<unsigned char> key, value;
    key.reserve(64);
    value.reserve(256);
    for (auto _ : state) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.Handle(), "SELECT key, value FROM main", -1, &stmt, nullptr) !=
            SQLITE_OK) {
            std::abort();
        }
        size_t bytes = 0;
        int rows = 0;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const auto* k = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
            key.assign(k, k + sqlite3_column_bytes(stmt, 0));
            const auto* v = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
            value.assign(v, v + sqlite3_column_bytes(stmt, 1));
            bytes += key.size() + value.size();
            ++rows;
        }
        sqlite3_finalize(stmt);
        if (rows != NUM_RECORDS) std::abort();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

// A fresh wallet file per iteration, made outside the timing.
struct FreshDatabase {
    FreshDatabase()
        : dir(ScratchDirectory()), db(std::make_unique<SQLiteDatabase>(dir, dir / "wallet.dat")) {}
    ~FreshDatabase() {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::unique_ptr<SQLiteDatabase> db;
};

CPubKey PoolKey(int i) {
    unsigned char k[33] = {0x02};
    std::memcpy(k + 1, &i, sizeof(i));
    return CPubKey(k);
}

void WritesThroughRecordBatch(benchmark::State& state) {
    SelectNetwork("main");
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<FreshDatabase>();
        state.ResumeTiming();
        {
            WalletRecordBatch batch(*fresh->db);
            if (!batch.BeginDbTxn()) std::abort();
            for (int i = 0; i < NUM_RECORDS; ++i) {
                KeyPoolEntry entry(PoolKey(i), false, false);
                if (!batch.WritePoolEntry(i, entry)) std::abort();
            }
            if (!batch.CommitDbTxn()) std::abort();
        }
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void WritesRawPreparedInserts(benchmark::State& state) {
    SelectNetwork("main");
    for (auto _ : state) {
        state.PauseTiming();
        auto fresh = std::make_unique<FreshDatabase>();
        state.ResumeTiming();
        sqlite3* h = fresh->db->Handle();
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(h, "INSERT or REPLACE into main values(?, ?)", -1, &stmt, nullptr) !=
            SQLITE_OK) {
            std::abort();
        }
        if (sqlite3_exec(h, "BEGIN TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        const int64_t now = 1600000000;
        for (int i = 0; i < NUM_RECORDS; ++i) {
            // The same bytes: "pool" and the index; version, time, key, flags.
            unsigned char key[13] = {4, 'p', 'o', 'o', 'l'};
            const int64_t index = i;
            std::memcpy(key + 5, &index, 8);
            unsigned char value[4 + 8 + 34 + 3] = {0x7c, 0x35, 0x03, 0x00};
            std::memcpy(value + 4, &now, 8);
            const CPubKey pub = PoolKey(i);
            value[12] = 33;
            std::memcpy(value + 13, pub.data(), 33);
            sqlite3_bind_blob(stmt, 1, key, sizeof(key), SQLITE_STATIC);
            sqlite3_bind_blob(stmt, 2, value, sizeof(value), SQLITE_STATIC);
            if (sqlite3_step(stmt) != SQLITE_DONE) std::abort();
            sqlite3_clear_bindings(stmt);
            sqlite3_reset(stmt);
        }
        if (sqlite3_exec(h, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) != SQLITE_OK)
            std::abort();
        sqlite3_finalize(stmt);
        state.PauseTiming();
        fresh.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

}  // namespace

BENCHMARK(CursorWalkThroughBatch)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(CursorWalkRawSqlite)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(WritesThroughRecordBatch)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(WritesRawPreparedInserts)->Unit(benchmark::kMillisecond)->Iterations(5);
