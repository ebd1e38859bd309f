// The records the wallet crash child writes and the tests expect, in
// either format: a pure function of a seed and a transaction number, so
// that the parent knows the exact contents of every committed state.
//
// Transaction t writes the 49 records ("rec", t, i) for i < 49 with values
// of 20 to 199 bytes, sets ("tip") to t (a stored best block) and erases
// ("rec", t - 1, 0). After transactions 1..m the wallet holds exactly
// Expected(seed, m) besides its "version" record.
#ifndef TARNVALE_TEST_WALLET_CRASH_RECORDS_H
#define TARNVALE_TEST_WALLET_CRASH_RECORDS_H

#include <wallet/database_interface.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace walletcrash {

using Bytes = std::vector<unsigned char>;
using Records = std::map<Bytes, Bytes>;

constexpr int RECORDS_PER_TRANSACTION = 50;
// The key prefix of "pool" records: the length byte and the name.
inline constexpr char POOL_PREFIX[] = "\x04pool";

template <typename... T>
Bytes Key(const T&... parts) {
    CDataStream stream = MakeRecordStream();
    (stream << ... << parts);
    return {stream.begin(), stream.end()};
}

inline Bytes RecordKey(int t, int i) { return Key(std::string("rec"), int32_t{t}, int32_t{i}); }
inline Bytes TipKey() { return Key(std::string("tip")); }
inline Bytes TipValue(int t) { return Key(int32_t{t}); }

inline Bytes RecordValue(uint64_t seed, int t, int i) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ULL + static_cast<uint64_t>(t) * 1000003 + i + 1;
    const auto next = [&x] {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ULL;
        x ^= x >> 27;
        return x;
    };
    Bytes value(20 + next() % 180);
    for (unsigned char& b : value) b = static_cast<unsigned char>(next());
    return value;
}

inline bool WriteRaw(DatabaseBatch& batch, const Bytes& key, const Bytes& value) {
    CDataStream k(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    CDataStream v(value, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    return batch.WriteKey(k, v, true);
}

inline bool EraseRaw(DatabaseBatch& batch, const Bytes& key) {
    CDataStream k(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    return batch.EraseKey(k);
}

// The writes of transaction t (inside the caller's transaction).
inline bool WriteTransaction(DatabaseBatch& batch, uint64_t seed, int t) {
    for (int i = 0; i < RECORDS_PER_TRANSACTION - 1; ++i) {
        if (!WriteRaw(batch, RecordKey(t, i), RecordValue(seed, t, i))) return false;
    }
    if (!WriteRaw(batch, TipKey(), TipValue(t))) return false;
    return t == 1 || EraseRaw(batch, RecordKey(t - 1, 0));
}

inline Records Expected(uint64_t seed, int transactions) {
    Records records;
    for (int t = 1; t <= transactions; ++t) {
        for (int i = 0; i < RECORDS_PER_TRANSACTION - 1; ++i) {
            records[RecordKey(t, i)] = RecordValue(seed, t, i);
        }
        records.erase(RecordKey(t - 1, 0));
        records[TipKey()] = TipValue(t);
    }
    return records;
}

// Every pair of the batch's database, by a cursor walk; false on a scan
// error.
inline bool ReadAll(DatabaseBatch& batch, Records& records) {
    records.clear();
    if (!batch.OpenCursor()) return false;
    while (true) {
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        bool complete = false;
        if (!batch.ReadAtCursor(key, value, complete)) {
            batch.CloseCursor();
            return false;
        }
        if (complete) break;
        records[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
    }
    batch.CloseCursor();
    return true;
}

inline Bytes VersionKey() { return Key(std::string("version")); }

// The last transaction a wallet's records hold (0 for none).
inline int TipOf(const Records& records) {
    const auto it = records.find(TipKey());
    if (it == records.end()) return 0;
    CDataStream stream(it->second, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    int32_t tip = 0;
    stream >> tip;
    return tip;
}

}  // namespace walletcrash

#endif  // TARNVALE_TEST_WALLET_CRASH_RECORDS_H
