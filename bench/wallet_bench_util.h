// What the wallet benchmarks share: opening a wallet file, and bare library
// walks over every pair of an open wallet file, each pair copied out into a
// buffer reused for the whole walk (the least a careful caller of Berkeley
// DB or SQLite alone does). The walks answer the number of pairs and add
// the bytes copied to `bytes`. Failures abort.
#ifndef TARNVALE_BENCH_WALLET_BENCH_UTIL_H
#define TARNVALE_BENCH_WALLET_BENCH_UTIL_H

#include <db_cxx.h>
#include <sqlite3.h>
#include <wallet/database_interface.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <vector>

namespace benchutil {

// The wallet file in `dir`, new when there is none.
inline std::unique_ptr<WalletDatabase> OpenWalletFile(const fs::path& dir,
                                                      DatabaseFormatKind format) {
    DatabaseOpenOptions options;
    options.required_format = format;
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = OpenDatabaseAtPath(dir, options, status, error);
    if (!db) std::abort();
    return db;
}

// `Dbc::get` with DB_NEXT into user memory of 1 KiB keys and 4 KiB values.
inline size_t RawScanBdb(Db* handle, size_t& bytes) {
    std::vector<unsigned char> key_buffer(1024);
    std::vector<unsigned char> value_buffer(4096);
    Dbc* cursor = nullptr;
    if (handle->cursor(nullptr, &cursor, 0) != 0) std::abort();
    size_t n = 0;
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
        bytes += key.get_size() + value.get_size();
        ++n;
    }
    cursor->close();
    return n;
}

// A prepared "SELECT key, value FROM main" stepped to its end.
inline size_t RawScanSQLite(sqlite3* handle, size_t& bytes) {
    std::vector<unsigned char> key;
    std::vector<unsigned char> value;
    key.reserve(64);
    value.reserve(256);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT key, value FROM main", -1, &stmt, nullptr) !=
        SQLITE_OK) {
        std::abort();
    }
    size_t n = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto* k = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
        key.assign(k, k + sqlite3_column_bytes(stmt, 0));
        const auto* v = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
        value.assign(v, v + sqlite3_column_bytes(stmt, 1));
        bytes += key.size() + value.size();
        ++n;
    }
    sqlite3_finalize(stmt);
    return n;
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_WALLET_BENCH_UTIL_H
