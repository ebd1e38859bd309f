// What the wallet kill children share: the run of a child's work between the
// signing set-up and its release, the wallet database that counts every
// changing call as a step (and so ends the child before its kill step), and
// the walk over the record types of a file.
#ifndef TARNVALE_TEST_CHILD_CWALLET_CHILD_H
#define TARNVALE_TEST_CHILD_CWALLET_CHILD_H

#include <chainparams.h>
#include <cwallet/chain_wallet.h>
#include <key.h>
#include <pubkey.h>
#include <wallet/crash_records.h>
#include <wallet/forwarding_database.h>
#include <wallet/kill_child.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace cwalletchild {

// Runs `work` on the regtest network with signing started and returns its
// status: 3 (the text on stderr) when it throws; 2 also writes "bad
// arguments" to stderr.
template <typename Work>
int RunChild(Work work) {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    int status = 2;
    try {
        status = work();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 3;
    }
    if (status == 2) std::fprintf(stderr, "bad arguments\n");
    VerifyContextRef::Release();
    StopEccSigning();
    return status;
}

// `db` behind a database every changing call of which is a step of
// `counter` (which must outlive it); its hooks are free for the caller.
inline std::unique_ptr<walletdbtest::ForwardingDatabase> Counted(std::unique_ptr<WalletDatabase> db,
                                                                 killchild::StepCounter& counter) {
    return std::make_unique<walletdbtest::ForwardingDatabase>(std::move(db),
                                                              [&counter] { counter.Step(); });
}

// A wallet's database counted as Counted counts it.
inline cwallettest::ChainWallet::DatabaseWrapper CountedBy(killchild::StepCounter& counter) {
    return [&counter](std::unique_ptr<WalletDatabase> db) -> std::unique_ptr<WalletDatabase> {
        return Counted(std::move(db), counter);
    };
}

// Reads the record type off the front of a record's key, leaving the rest;
// nothing when the key holds no type.
inline std::optional<std::string> TakeRecordType(CDataStream& key) {
    std::string type;
    try {
        key >> type;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return type;
}

// Calls `each` with the record type of every record of the batch's file and
// the rest of its key; records whose key holds no type are skipped. False
// on a scan error.
template <typename Each>
bool ForEachRecordKey(DatabaseBatch& batch, Each each) {
    walletcrash::Records records;
    if (!walletcrash::ReadAll(batch, records)) return false;
    for (const auto& [key_bytes, value] : records) {
        CDataStream key(key_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        if (const std::optional<std::string> type = TakeRecordType(key)) each(*type, key);
    }
    return true;
}

}  // namespace cwalletchild

#endif  // TARNVALE_TEST_CHILD_CWALLET_CHILD_H
