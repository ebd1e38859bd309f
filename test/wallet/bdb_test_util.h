// Shared pieces of the Berkeley DB wallet tests: opening a wallet path as
// a BerkeleyDatabase, and a small wallet with "pool" records for the
// rewrite tests. (What both formats share: wallet_test_util.h.)
#ifndef TARNVALE_TEST_WALLET_BDB_TEST_UTIL_H
#define TARNVALE_TEST_WALLET_BDB_TEST_UTIL_H

#include <gtest/gtest.h>
#include <wallet/bdb.h>
#include <wallet/crash_records.h>
#include <wallet/wallet_test_util.h>

#include <memory>
#include <string>

namespace bdbtest {

using walletcrash::Bytes;
using walletcrash::Records;

// The wallet at `path` (a directory or a data file), or null with the
// status and error given back.
inline std::unique_ptr<BerkeleyDatabase> OpenWallet(const fs::path& path, bool verify,
                                                    DatabaseOpenStatus& status,
                                                    bilingual_str& error) {
    DatabaseOpenOptions options;
    options.verify_on_open = verify;
    std::unique_ptr<WalletDatabase> db = OpenBerkeleyDatabase(path, options, status, error);
    return std::unique_ptr<BerkeleyDatabase>(static_cast<BerkeleyDatabase*>(db.release()));
}

inline std::unique_ptr<BerkeleyDatabase> OpenWallet(const fs::path& path, bool verify = false) {
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = OpenWallet(path, verify, status, error);
    EXPECT_TRUE(db) << error.m_original;
    return db;
}

// A wallet's worth of records: "pool" entries among others, one key that
// only looks similar, so that a rewrite without the pool has something to
// drop and something to keep.
inline Records PoolWallet() {
    using walletcrash::Key;
    Records records;
    for (int64_t i = 0; i < 20; ++i) {
        records[Key(std::string("pool"), i)] = Bytes(60, static_cast<unsigned char>(i));
        records[Key(std::string("key"), i)] = Bytes(120, static_cast<unsigned char>(0x80 + i));
    }
    records[Key(std::string("pools"), int64_t{1})] = Bytes{1, 2, 3};
    records[Key(std::string("name"), std::string("addr"))] = Key(std::string("label"));
    return records;
}

inline Records WithoutPool(Records records) {
    std::erase_if(records, [](const auto& entry) {
        return entry.first.size() >= 5 &&
               std::equal(entry.first.begin(), entry.first.begin() + 5, walletcrash::POOL_PREFIX);
    });
    return records;
}

}  // namespace bdbtest

#endif  // TARNVALE_TEST_WALLET_BDB_TEST_UTIL_H
