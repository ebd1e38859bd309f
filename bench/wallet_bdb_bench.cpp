// The Berkeley DB wallet batch against the library used directly, on the
// same file in the same environment: a cursor walk over 100,000 records
// (33-byte keys, 200-byte values) through DatabaseBatch beside a raw
// Dbc::get loop, and 100,000 writes in one transaction through
// DatabaseBatch::WriteValue beside raw Db::put. Each raw side does the
// least a careful caller must (a reused buffer per item, the same bytes).
// On a shared machine compare within one run of repetitions with
// --benchmark_enable_random_interleaving=true and take the medians.
#include <benchmark/benchmark.h>
#include <db_cxx.h>
#include <wallet/bdb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t NUM_RECORDS = 100'000;
using Key = std::array<unsigned char, 33>;
using Value = std::array<unsigned char, 200>;

// Keys in no particular order, as hashed wallet keys come.
Key KeyOf(uint64_t i) {
    Key key{};
    uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    for (unsigned char& b : key) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        b = static_cast<unsigned char>(x >> 56);
    }
    return key;
}

Value ValueOf(uint64_t i) {
    Value value{};
    for (size_t b = 0; b < value.size(); ++b) value[b] = static_cast<unsigned char>(i + b);
    return value;
}

std::filesystem::path ScratchPath(const std::string& name) {
    std::string model =
        (std::filesystem::temp_directory_path() / ("tarnvale_bench_" + name + "_XXXXXX")).string();
    if (!mkdtemp(model.data())) std::abort();
    return model;
}

std::unique_ptr<BerkeleyDatabase> OpenAt(const std::filesystem::path& dir) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenBerkeleyDatabase(dir, {}, status, error);
    if (!db) std::abort();
    return std::unique_ptr<BerkeleyDatabase>(static_cast<BerkeleyDatabase*>(db.release()));
}

// The walked file: written once, kept open (a batch holds it) for the
// whole run.
struct WalkedWallet {
    WalkedWallet() : dir(ScratchPath("bdb_walk")), db(OpenAt(dir)) {
        holder = db->NewBatch(false);
        if (!holder->BeginTransaction()) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            if (!holder->WriteValue(KeyOf(i), ValueOf(i))) std::abort();
        }
        if (!holder->CommitTransaction()) std::abort();
    }
    ~WalkedWallet() {
        holder.reset();
        db->Close();
        db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<BerkeleyDatabase> db;
    std::unique_ptr<DatabaseBatch> holder;
};

WalkedWallet& Walked() {
    static WalkedWallet wallet;
    return wallet;
}

void BM_BdbCursorWalkBatch(benchmark::State& state) {
    WalkedWallet& wallet = Walked();
    for (auto _ : state) {
        std::unique_ptr<DatabaseBatch> batch = wallet.db->NewBatch(false);
        if (!batch->OpenCursor()) std::abort();
        size_t n = 0;
        uint64_t sum = 0;
        while (true) {
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            bool complete = false;
            if (!batch->ReadAtCursor(key, value, complete)) std::abort();
            if (complete) break;
            sum += value[0];
            ++n;
        }
        batch->CloseCursor();
        if (n != NUM_RECORDS + 1) std::abort();  // and "version"
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_BdbCursorWalkBatch)->Unit(benchmark::kMillisecond);

void BM_BdbCursorWalkRaw(benchmark::State& state) {
    WalkedWallet& wallet = Walked();
    Db* handle = wallet.db->m_db.get();
    std::vector<unsigned char> key_buffer(64);
    std::vector<unsigned char> value_buffer(256);
    for (auto _ : state) {
        Dbc* cursor = nullptr;
        if (handle->cursor(nullptr, &cursor, 0) != 0) std::abort();
        size_t n = 0;
        uint64_t sum = 0;
        while (true) {
            Dbt key;
            key.set_data(key_buffer.data());
            key.set_ulen(static_cast<u_int32_t>(key_buffer.size()));
            key.set_flags(DB_DBT_USERMEM);
            Dbt value;
            value.set_data(value_buffer.data());
            value.set_ulen(static_cast<u_int32_t>(value_buffer.size()));
            value.set_flags(DB_DBT_USERMEM);
            const int ret = cursor->get(&key, &value, DB_NEXT);
            if (ret == DB_NOTFOUND) break;
            if (ret != 0) std::abort();
            sum += value_buffer[0];
            ++n;
        }
        cursor->close();
        if (n != NUM_RECORDS + 1) std::abort();
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}
BENCHMARK(BM_BdbCursorWalkRaw)->Unit(benchmark::kMillisecond);

// Runs `write` (one transaction of NUM_RECORDS writes) on a fresh wallet
// directory per iteration; making and removing the wallet is outside the
// timing. A batch keeps the file open throughout, as the batch side needs.
template <typename Write>
void TimeFreshTransaction(benchmark::State& state, const char* name, Write write) {
    for (auto _ : state) {
        state.PauseTiming();
        const std::filesystem::path dir = ScratchPath(name);
        std::unique_ptr<BerkeleyDatabase> db = OpenAt(dir);
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(false);
        state.ResumeTiming();
        write(*db, *batch);
        state.PauseTiming();
        batch.reset();
        db.reset();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void BM_BdbWriteTxnBatch(benchmark::State& state) {
    TimeFreshTransaction(state, "bdb_write", [](BerkeleyDatabase&, DatabaseBatch& batch) {
        if (!batch.BeginTransaction()) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            if (!batch.WriteValue(KeyOf(i), ValueOf(i))) std::abort();
        }
        if (!batch.CommitTransaction()) std::abort();
    });
}
BENCHMARK(BM_BdbWriteTxnBatch)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BdbWriteTxnRaw(benchmark::State& state) {
    TimeFreshTransaction(state, "bdb_write_raw", [](BerkeleyDatabase& db, DatabaseBatch&) {
        // The environment and handle the batch uses.
        DbEnv* env = db.m_environment->m_env.get();
        Db* handle = db.m_db.get();
        DbTxn* txn = nullptr;
        if (env->txn_begin(nullptr, &txn, 0) != 0) std::abort();
        for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
            Key key = KeyOf(i);
            Value value = ValueOf(i);
            Dbt k(key.data(), key.size());
            Dbt v(value.data(), value.size());
            if (handle->put(txn, &k, &v, 0) != 0) std::abort();
        }
        if (txn->commit(0) != 0) std::abort();
    });
}
BENCHMARK(BM_BdbWriteTxnRaw)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
