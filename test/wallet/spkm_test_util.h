// What the key-manager tests stand a manager on: a real SQLite database in
// memory whose batches count their changes (record writes and erasures) and
// can refuse the Nth, a WalletStorage over it with the flags, version and
// master key a test sets, the -keypool option for one scope, and readers of
// the records a manager wrote.
#ifndef TARNVALE_TEST_WALLET_SPKM_TEST_UTIL_H
#define TARNVALE_TEST_WALLET_SPKM_TEST_UTIL_H

#include <lib/hex.h>
#include <util/system.h>
#include <wallet/forwarding_database.h>
#include <wallet/legacy_spkm.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace spkmtest {

using Bytes = std::vector<unsigned char>;

// An in-memory SQLite wallet database. Every WriteKey and EraseKey of any of
// its batches is counted; the one numbered `refuse_at` (from 1) is refused
// without reaching SQLite, all others pass.
class CountingDatabase final : public walletdbtest::ForwardingDatabase {
public:
    CountingDatabase()
        : ForwardingDatabase(std::make_unique<SQLiteDatabase>("", ":memory:", true)) {
        hooks.admit = [this](walletdbtest::Change, const CDataStream&) {
            if (++changes != refuse_at) return true;
            ++refused;
            return false;
        };
    }

    // Every stored pair, by key bytes.
    std::map<Bytes, Bytes> Records() {
        std::map<Bytes, Bytes> out;
        const auto batch = Inner().NewBatch();
        if (!batch->OpenCursor()) return out;
        while (true) {
            CDataStream key = MakeRecordStream(), value = MakeRecordStream();
            bool complete = false;
            if (!batch->ReadAtCursor(key, value, complete) || complete) break;
            out[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
        }
        batch->CloseCursor();
        return out;
    }
    // How many records have the type `type` (the key's leading string).
    size_t CountRecords(const std::string& type) {
        CDataStream prefix = MakeRecordStream();
        prefix << type;
        const Bytes p(prefix.begin(), prefix.end());
        size_t n = 0;
        for (const auto& [key, value] : Records()) {
            if (key.size() >= p.size() && std::equal(p.begin(), p.end(), key.begin())) ++n;
        }
        return n;
    }

    int changes{0};
    int refuse_at{0};
    int refused{0};
};

// The wallet as the manager sees it. ClearBlankFlag and RaiseMinVersion
// change memory only, so every counted change is the manager's own.
class TestStorage final : public WalletStorage {
public:
    explicit TestStorage(WalletDatabase& db, int32_t version_in = FEATURE_LATEST,
                         uint64_t flags_in = 0)
        : version(version_in), flags(flags_in), m_db(db) {}

    std::string DisplayName() const override { return "[test]"; }
    WalletDatabase& Database() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t mask) const override { return (flags & mask) != 0; }
    void ClearBlankFlag(WalletRecordBatch&) override { flags &= ~WALLET_FLAG_BLANK_WALLET; }
    bool CanSupportFeature(WalletFeature feature) const override { return version >= feature; }
    void RaiseMinVersion(WalletFeature feature, WalletRecordBatch*) override {
        version = std::max<int32_t>(version, feature);
    }
    const SecureBytes& MasterKeyMaterial() const override { return locked ? m_no_key : master_key; }
    bool HasMasterKeys() const override { return encrypted; }
    bool IsKeyMaterialLocked() const override { return encrypted && locked; }

    int32_t version;
    uint64_t flags;
    bool encrypted{false};
    bool locked{false};
    SecureBytes master_key;

private:
    WalletDatabase& m_db;
    const SecureBytes m_no_key;
};

// -keypool for the life of the object.
class KeypoolOption {
public:
    explicit KeypoolOption(int64_t size) { gArgs.ForceOption("-keypool", std::to_string(size)); }
    ~KeypoolOption() { gArgs.ClearForcedOption("-keypool"); }
    KeypoolOption(const KeypoolOption&) = delete;
    KeypoolOption& operator=(const KeypoolOption&) = delete;
};

inline CKey NewKey(bool compressed = true) {
    CKey key;
    key.GenerateRandom(compressed);
    return key;
}

inline CKey KeyFromHex(const std::string& hex, bool compressed = true) {
    const Bytes bytes = testlib::FromHex(hex);
    CKey key;
    key.Set(bytes, compressed);
    return key;
}

inline std::string Hex(const CPubKey& pubkey) {
    return testlib::ToHex(std::vector<unsigned char>(pubkey.begin(), pubkey.end()));
}

// A manager over `storage` with `seed` as its active HD seed.
inline std::unique_ptr<LegacyScriptPubKeyMan> ManagerWithSeed(TestStorage& storage,
                                                              const CKey& seed) {
    auto manager = std::make_unique<LegacyScriptPubKeyMan>(storage);
    LOCK2(manager->WalletLock(), manager->cs_KeyStore);
    manager->ActivateHDSeed(manager->DeriveNewSeed(seed));
    return manager;
}

// Seeds are made and activated under both locks, the wallet's first.
inline void ActivateRandomSeed(LegacyScriptPubKeyMan& manager) {
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    manager.ActivateHDSeed(manager.CreateRandomSeed());
}

inline void ActivateSeed(LegacyScriptPubKeyMan& manager, const CKey& seed) {
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    manager.ActivateHDSeed(manager.DeriveNewSeed(seed));
}

inline bool RewriteKeyPool(LegacyScriptPubKeyMan& manager) {
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    return manager.NewKeyPool();
}

inline KeyPoolEntry ReadPool(WalletDatabase& db, int64_t index) {
    WalletRecordBatch batch(db);
    KeyPoolEntry entry;
    if (!batch.ReadPoolEntry(index, entry)) throw std::runtime_error("no pool record");
    return entry;
}

inline HDChain ReadChain(WalletDatabase& db) {
    HDChain chain;
    if (!db.NewBatch()->ReadValue(DBKeys::HDCHAIN, chain)) throw std::runtime_error("no hdchain");
    return chain;
}

inline KeyMetadataRecord ReadKeyMeta(WalletDatabase& db, const CPubKey& pubkey) {
    KeyMetadataRecord meta;
    if (!db.NewBatch()->ReadValue(std::make_pair(DBKeys::KEYMETA, pubkey), meta)) {
        throw std::runtime_error("no keymeta");
    }
    return meta;
}

}  // namespace spkmtest

#endif  // TARNVALE_TEST_WALLET_SPKM_TEST_UTIL_H
