// Doubles and helpers of the descriptor key manager tests:
//   RefusingDatabase   a real wallet database whose batches count record
//                      writes and refuse the Nth, as a full disk would
//   TestStorage        the wallet as a manager sees it: flags, lock state
//                      and master key, over one database
//   LoadManagers       the database loader's descriptor part: managers
//                      rebuilt from "walletdescriptor", their cache entries,
//                      keys and cache digests, as a wallet's load does
//   CountingDescriptor a descriptor that counts expansions with private keys
//                      (the only way to hardened derivation) and key look-ups
//   ModelTable         test/data/descriptor_spkm_model.txt, the default
//                      descriptors of the fixed seed by the Python model
#ifndef TARNVALE_TEST_WALLET_DESCRIPTOR_SPKM_FIXTURE_H
#define TARNVALE_TEST_WALLET_DESCRIPTOR_SPKM_FIXTURE_H

#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <lib/data_file.h>
#include <script/descriptor.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/forwarding_database.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dspkmtest {

// A wallet database over an SQLite database whose batches forward every
// call, counting record writes across all batches and refusing the one
// numbered `refuse_at` (1-based; 0 refuses none).
class RefusingDatabase final : public walletdbtest::ForwardingDatabase {
public:
    explicit RefusingDatabase(std::unique_ptr<WalletDatabase> inner)
        : ForwardingDatabase(std::move(inner)) {
        hooks.admit = [this](walletdbtest::Change change, const CDataStream& key) {
            if (change == walletdbtest::Change::Write) return ++writes != refuse_at;
            return refuse_erase_of.empty() ||
                   std::string(key.begin(), key.end()).find(refuse_erase_of) == std::string::npos;
        };
    }

    // Counting starts again from 0 with write `refuse_at` refused.
    void RefuseWrite(int n) {
        writes = 0;
        refuse_at = n;
    }

    int writes{0};
    int refuse_at{0};
    // Erases of keys holding these bytes are refused.
    std::string refuse_erase_of;
};

inline std::unique_ptr<WalletDatabase> MemoryWalletDatabase() {
    return std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
}

class TestStorage final : public WalletStorage {
public:
    explicit TestStorage(WalletDatabase& db, uint64_t flags = WALLET_FLAG_DESCRIPTORS)
        : flags(flags), m_db(db) {}

    std::string DisplayName() const override { return "[dspkm]"; }
    WalletDatabase& Database() const override { return m_db; }
    bool IsWalletFlagSet(uint64_t mask) const override { return (flags & mask) != 0; }
    void ClearBlankFlag(WalletRecordBatch& batch) override {
        flags &= ~WALLET_FLAG_BLANK_WALLET;
        (void)batch.WriteWalletFlags(flags);
    }
    bool CanSupportFeature(WalletFeature) const override { return true; }
    void RaiseMinVersion(WalletFeature, WalletRecordBatch*) override {}
    const SecureBytes& MasterKeyMaterial() const override { return locked ? m_none : master_key; }
    bool HasMasterKeys() const override { return encrypted; }
    bool IsKeyMaterialLocked() const override { return encrypted && locked; }

    // Encrypted and unlocked with `key`.
    void Encrypt(const SecureBytes& key) {
        master_key = key;
        encrypted = true;
        locked = false;
    }

    uint64_t flags;
    bool encrypted{false};
    bool locked{false};
    SecureBytes master_key;

private:
    WalletDatabase& m_db;
    const SecureBytes m_none;
};

// A 32-byte master key whose bytes are all `fill`.
inline SecureBytes MasterKeyOf(unsigned char fill) { return SecureBytes(32, fill); }

// The master key of the models' fixed seed.
inline ExtPrivateKey SeedMasterKey() {
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += "5eed";
    ExtPrivateKey master;
    master.SetFromSeed(HexToBytesFromString(hex));
    return master;
}

// Forwards to a parsed descriptor, counting what a rebuilt manager must not
// need: expansions with private keys and the key look-ups they make.
class CountingDescriptor final : public Descriptor {
public:
    explicit CountingDescriptor(std::shared_ptr<Descriptor> inner) : m_inner(std::move(inner)) {}

    bool IsRanged() const override { return m_inner->IsRanged(); }
    bool HasSolvableForm() const override { return m_inner->HasSolvableForm(); }
    std::string ToText() const override { return m_inner->ToText(); }
    bool IsSingleType() const override { return m_inner->IsSingleType(); }
    bool ToPrivateText(const SigningProvider& p, std::string& out) const override {
        return m_inner->ToPrivateText(p, out);
    }
    bool ExpandAt(int position, const SigningProvider& provider,
                  std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
                  DescriptorXpubCache* write_cache) override {
        ++expansions_with_keys;
        const Counting counting(provider, key_lookups);
        return m_inner->ExpandAt(position, counting, targets, out, write_cache);
    }
    bool ExpandFromXpubCache(int position, const DescriptorXpubCache& cache,
                             std::vector<ScriptOrStealth>& targets,
                             FlatSigningProvider& out) override {
        ++expansions_from_cache;
        return m_inner->ExpandFromXpubCache(position, cache, targets, out);
    }
    void ExpandPrivateAt(int position, const SigningProvider& provider,
                         FlatSigningProvider& out) const override {
        m_inner->ExpandPrivateAt(position, provider, out);
    }
    std::optional<OutputType> OutputTypeOf() const override { return m_inner->OutputTypeOf(); }
    bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                          std::string& mismatch) const override {
        return m_inner->CacheMatchesKeys(provider, cache, mismatch);
    }

    int expansions_with_keys{0};
    int expansions_from_cache{0};
    int key_lookups{0};

private:
    class Counting final : public SigningProvider {
    public:
        Counting(const SigningProvider& inner, int& count) : m_inner(inner), m_count(count) {}
        bool LookupKey(const KeyId& id, CKey& key) const override {
            ++m_count;
            return m_inner.LookupKey(id, key);
        }
        bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override {
            return m_inner.LookupPubKey(id, pubkey);
        }

    private:
        const SigningProvider& m_inner;
        int& m_count;
    };

    std::shared_ptr<Descriptor> m_inner;
};

using ManagerMap = std::map<uint256, std::unique_ptr<DescriptorScriptPubKeyMan>>;

// Every descriptor manager stored in `db`, rebuilt as the wallet's loader
// does: from its record, then its cache, then its keys. `adjust` may change
// each record before its manager is made.
inline ManagerMap LoadManagers(WalletDatabase& db, WalletStorage& storage,
                               const std::function<void(WalletDescriptor&)>& adjust = {}) {
    std::map<uint256, WalletDescriptor> records;
    std::map<uint256, DescriptorXpubCache> caches;
    std::map<uint256, std::vector<std::pair<CPubKey, CKey>>> keys;
    std::map<uint256, std::vector<std::pair<CPubKey, std::vector<unsigned char>>>> crypted;
    std::map<uint256, uint256> digests;

    const std::unique_ptr<DatabaseBatch> batch = db.NewBatch();
    if (!batch->OpenCursor()) throw std::runtime_error("no cursor");
    while (true) {
        CDataStream key = MakeRecordStream(), value = MakeRecordStream();
        bool complete = false;
        if (!batch->ReadAtCursor(key, value, complete)) throw std::runtime_error("cursor");
        if (complete) break;
        std::string type;
        key >> type;
        if (type.rfind(DBKeys::WALLETDESCRIPTOR, 0) != 0) continue;
        uint256 id;
        key >> id;
        if (type == DBKeys::WALLETDESCRIPTOR) {
            value >> records[id];
        } else if (type == DBKeys::WALLETDESCRIPTORCACHE) {
            uint32_t key_index;
            key >> key_index;
            std::vector<unsigned char> code;
            value >> code;
            ExtPublicKey xpub;
            xpub.Decode74(code.data());
            if (key.empty()) {
                caches[id].StoreParentXpub(key_index, xpub);
            } else {
                uint32_t position;
                key >> position;
                caches[id].StoreDerivedXpub(key_index, position, xpub);
            }
        } else if (type == DBKeys::WALLETDESCRIPTORCACHEDIGEST) {
            value >> digests[id];
        } else if (type == DBKeys::WALLETDESCRIPTORKEY) {
            CPubKey pubkey;
            key >> pubkey;
            SecureBytes der;
            value >> der;
            CKey secret;
            if (!secret.LoadDer(der, pubkey)) throw std::runtime_error("bad key record");
            keys[id].emplace_back(pubkey, secret);
        } else if (type == DBKeys::WALLETDESCRIPTORCKEY) {
            CPubKey pubkey;
            key >> pubkey;
            std::vector<unsigned char> secret;
            value >> secret;
            crypted[id].emplace_back(pubkey, secret);
        }
    }
    batch->CloseCursor();

    ManagerMap managers;
    for (auto& [id, record] : records) {
        if (adjust) adjust(record);
        managers[id] = std::make_unique<DescriptorScriptPubKeyMan>(storage, record);
    }
    for (const auto& [id, cache] : caches) managers.at(id)->LoadCachedScripts(cache);
    for (const auto& [id, list] : keys) {
        for (const auto& [pubkey, secret] : list)
            managers.at(id)->LoadDescriptorKey(KeyId(pubkey), secret);
    }
    for (const auto& [id, list] : crypted) {
        for (const auto& [pubkey, secret] : list) {
            managers.at(id)->LoadEncryptedDescriptorKey(KeyId(pubkey), pubkey, secret);
        }
    }
    for (auto& [id, manager] : managers) {
        const auto digest = digests.find(id);
        std::string error;
        if (!manager->CheckLoadedCache(
                digest == digests.end() ? std::nullopt : std::optional<uint256>(digest->second),
                error)) {
            throw std::runtime_error(error);
        }
    }
    return managers;
}

// The stored "walletdescriptor" record of `id`.
inline WalletDescriptor StoredRecord(WalletDatabase& db, const uint256& id) {
    WalletDescriptor record;
    if (!db.NewBatch()->ReadValue(std::make_pair(DBKeys::WALLETDESCRIPTOR, id), record)) {
        throw std::runtime_error("no descriptor record");
    }
    return record;
}

// Whether a record of `type` keyed by `id` and `pubkey` is stored.
inline bool HasKeyRecord(WalletDatabase& db, const std::string& type, const uint256& id,
                         const CPubKey& pubkey) {
    return db.NewBatch()->HasValue(std::make_pair(std::make_pair(type, id), pubkey));
}

// Whether `db` holds the cache digest record of descriptor `id`.
inline bool HasCacheDigestRecord(WalletDatabase& db, const uint256& id) {
    return db.NewBatch()->HasValue(std::make_pair(DBKeys::WALLETDESCRIPTORCACHEDIGEST, id));
}

struct ModelRow {
    std::string network;
    bool internal;
    std::string type;
    std::string text;
    std::string id_hex;
    std::vector<std::string> addresses;  // at indexes 0, 1, 999, 1000
};

inline std::vector<ModelRow> ModelTable() {
    std::istringstream in(testlib::ReadDataFile("descriptor_spkm_model.txt"));
    std::vector<ModelRow> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind != "descriptor") continue;
        ModelRow row;
        int side;
        fields >> row.network >> side >> row.type >> row.text >> row.id_hex;
        row.internal = side == 1;
        std::string address;
        while (fields >> address) row.addresses.push_back(address);
        if (row.addresses.size() != 4) throw std::runtime_error("model line: " + line);
        rows.push_back(row);
    }
    return rows;
}

inline const OutputType ALL_TYPES[] = {OutputType::LEGACY, OutputType::P2SH_SEGWIT,
                                       OutputType::BECH32, OutputType::MWEB};

// The destination of an address text of the active network.
inline CTxDestination Dest(const std::string& text) { return AddressTextToDestination(text); }
inline ScriptOrStealth Target(const std::string& text) {
    return ScriptOrStealth::FromDestination(Dest(text));
}

// A manager of `text` (which may hold private keys) with those keys added;
// range, index and cache empty.
inline std::unique_ptr<DescriptorScriptPubKeyMan> ManagerOfText(WalletStorage& storage,
                                                                const std::string& text) {
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> desc = ParseDescriptorText(text, keys, error, false);
    if (!desc) throw std::runtime_error("descriptor " + text + ": " + error);
    auto manager = std::make_unique<DescriptorScriptPubKeyMan>(
        storage, WalletDescriptor(desc, 1700000000, 0, 0, 0));
    for (const auto& [id, key] : keys.key_map) manager->AddDescriptorKey(key, key.DerivePubKey());
    return manager;
}

// Restores -keypool at the end of a scope.
class KeypoolOption {
public:
    explicit KeypoolOption(const std::string& value) { gArgs.ForceOption("-keypool", value); }
    ~KeypoolOption() { gArgs.ClearForcedOption("-keypool"); }
    KeypoolOption(const KeypoolOption&) = delete;
    KeypoolOption& operator=(const KeypoolOption&) = delete;
};

// Selects `network` for a scope; main again afterwards.
class NetworkScope {
public:
    explicit NetworkScope(const std::string& network) { SelectNetwork(network); }
    ~NetworkScope() { SelectNetwork("main"); }
    NetworkScope(const NetworkScope&) = delete;
    NetworkScope& operator=(const NetworkScope&) = delete;
};

}  // namespace dspkmtest

#endif  // TARNVALE_TEST_WALLET_DESCRIPTOR_SPKM_FIXTURE_H
