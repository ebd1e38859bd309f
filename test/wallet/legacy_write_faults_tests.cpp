// A database that refuses one change (record write or erasure) in each of
// the legacy manager's operations that write, for every position the
// operation makes a change at: the manager answers false or throws the
// operation's runtime error, never reports success over a change that did
// not happen, and leaves memory as a load of the file then gives it: nothing
// half changed that a later call would trip over.
#include <gtest/gtest.h>
#include <wallet/crypter.h>
#include <wallet/spkm_test_util.h>
#include <wallet/wallet.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace {

using spkmtest::NewKey;

using spkmtest::CountingDatabase;
using spkmtest::KeypoolOption;
using spkmtest::TestStorage;

enum class Outcome { SUCCESS, REFUSED, THREW };

struct RunResult {
    Outcome outcome;
    std::string error;
    std::string refused_type;  // the type of the record whose change was refused
};

// What a load of the file would show of a manager: its keys with their
// metadata, the four pools, the pool key of each key, the active chain.
struct ManagerView {
    std::map<KeyId, std::tuple<int64_t, std::string, std::optional<uint32_t>, bool>> keys;
    std::set<int64_t> external, internal, mweb, pre_split;
    std::map<KeyId, int64_t> pool_keys;
    std::tuple<uint160, uint32_t, uint32_t, uint32_t, bool> chain;
    bool watches{false};

    bool operator==(const ManagerView&) const = default;
};

std::string Describe(const ManagerView& v) {
    std::string out;
    for (const auto& [id, k] : v.keys) {
        out += StringFormat("key %s t=%d %s mweb=%d known=%d\n", id.ToHex().substr(0, 8),
                            std::get<0>(k), std::get<1>(k),
                            std::get<2>(k) ? static_cast<int>(*std::get<2>(k)) : -1,
                            std::get<3>(k) ? 1 : 0);
    }
    const auto set = [](const std::set<int64_t>& s) {
        std::string t;
        for (int64_t i : s) t += std::to_string(i) + " ";
        return t;
    };
    out += "external " + set(v.external) + "\ninternal " + set(v.internal) + "\nmweb " +
           set(v.mweb) + "\npre-split " + set(v.pre_split) + "\n";
    for (const auto& [id, i] : v.pool_keys) {
        out += StringFormat("pool key %s %d\n", id.ToHex().substr(0, 8), i);
    }
    out +=
        StringFormat("chain %s %u %u %u %d watches %d\n", std::get<0>(v.chain).ToHex().substr(0, 8),
                     std::get<1>(v.chain), std::get<2>(v.chain), std::get<3>(v.chain),
                     std::get<4>(v.chain) ? 1 : 0, v.watches ? 1 : 0);
    return out;
}

// `of_no_key`: metadata of a key the store does not hold counts. A file may
// keep such a record (a key's metadata is written before the key, and stays
// when the key's write is refused); memory never does.
ManagerView ViewOf(const LegacyScriptPubKeyMan& manager, bool of_no_key = true) {
    ManagerView view;
    LOCK(manager.cs_KeyStore);
    for (const KeyId& id : manager.ListKeyIds()) {
        const auto meta = manager.KeyMetadata().find(id);
        if (meta == manager.KeyMetadata().end()) continue;
        view.keys[id] = {meta->second.create_time, meta->second.hdKeypath, meta->second.mweb_index,
                         meta->second.origin_known};
        if (const auto index = manager.PoolIndexOfKey(id)) view.pool_keys[id] = *index;
    }
    // Metadata of a key the store does not hold would be one no load makes.
    for (const auto& [id, meta] : manager.KeyMetadata()) {
        if (of_no_key && !view.keys.count(id)) {
            view.keys[id] = {-1, "metadata of no key", std::nullopt, false};
        }
    }
    view.external = manager.ExternalPoolIndexes();
    view.internal = manager.InternalPoolIndexes();
    view.mweb = manager.MwebPoolIndexes();
    view.pre_split = manager.PreSplitPoolIndexes();
    const HDChain chain = manager.ActiveHDChain();
    view.chain = {chain.seed_id, chain.external_counter, chain.internal_counter, chain.mweb_counter,
                  chain.mweb_scan_key.has_value()};
    view.watches = manager.HasWatchOnlyScripts();
    return view;
}

// The manager a load of `file` builds, record by record as the loader reads
// them, in a wallet with master keys when the manager's was encrypted.
ManagerView ViewOfReload(CountingDatabase& file, bool encrypted) {
    const auto wallet = std::make_shared<CWallet>(nullptr, "reload", CreateDummyDatabase());
    std::map<spkmtest::Bytes, spkmtest::Bytes> records = file.Records();
    if (encrypted) {
        CMasterKey master_key;
        master_key.vchKeyCiphertext.assign(WALLET_CRYPTO_KEY_SIZE + 16, 1);
        master_key.vchDeriveSalt.assign(WALLET_CRYPTO_SALT_SIZE, 2);
        CDataStream key = WalletRecordBatch::MakeKey(DBKeys::MASTER_KEY, uint32_t{1});
        CDataStream value = MakeRecordStream();
        value << master_key;
        records[spkmtest::Bytes(key.begin(), key.end())] =
            spkmtest::Bytes(value.begin(), value.end());
    }
    // The master key first: encrypted keys are read as such once it is in.
    std::vector<std::pair<spkmtest::Bytes, spkmtest::Bytes>> ordered(records.begin(),
                                                                     records.end());
    std::stable_partition(ordered.begin(), ordered.end(), [](const auto& record) {
        CDataStream key(record.first, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type;
        key >> type;
        return type == DBKeys::MASTER_KEY;
    });
    for (const auto& [k, v] : ordered) {
        CDataStream key(k, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        CDataStream value(v, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type, error;
        EXPECT_TRUE(ReadKeyValueStandalone(wallet.get(), key, value, type, error, nullptr))
            << type << ": " << error;
    }
    LOCK(wallet->cs_wallet);
    const LegacyScriptPubKeyMan* manager = wallet->GetLegacyKeyManager();
    if (manager == nullptr) {
        CountingDatabase empty;
        TestStorage storage(empty);
        return ViewOf(LegacyScriptPubKeyMan(storage));
    }
    return ViewOf(*manager, false);
}

// Builds a fresh wallet with `prepare` (no refusals), then runs `operation`
// with the change numbered k (from 1, counted from the operation's start)
// refused; k = 0 refuses nothing.
struct FaultCase {
    const char* name;
    std::function<void(TestStorage&, LegacyScriptPubKeyMan&)> prepare;
    std::function<bool(TestStorage&, LegacyScriptPubKeyMan&)> operation;
    std::set<std::string> errors;  // the runtime errors the operation may throw
};

RunResult RunWithRefusal(const FaultCase& c, int k, int& changes, int& refused) {
    CountingDatabase db;
    TestStorage storage(db);
    LegacyScriptPubKeyMan manager(storage);
    c.prepare(storage, manager);
    const int before = db.changes;
    db.refuse_at = k > 0 ? before + k : 0;
    RunResult run{Outcome::SUCCESS, "", ""};
    const auto admit = db.hooks.admit;
    db.hooks.admit = [&](walletdbtest::Change change, const CDataStream& key) {
        if (admit(change, key)) return true;
        CDataStream copy = key;
        copy >> run.refused_type;
        return false;
    };
    try {
        run.outcome = c.operation(storage, manager) ? Outcome::SUCCESS : Outcome::REFUSED;
    } catch (const std::runtime_error& e) {
        run.outcome = Outcome::THREW;
        run.error = e.what();
    }
    db.hooks.admit = admit;
    changes = db.changes - before;
    refused = db.refused;
    db.refuse_at = 0;
    if (run.outcome != Outcome::SUCCESS) {
        const ManagerView memory = ViewOf(manager);
        const ManagerView file = ViewOfReload(db, storage.encrypted);
        EXPECT_TRUE(memory == file)
            << "memory and file differ after: " << run.error << "\nmemory:\n"
            << Describe(memory) << "file:\n"
            << Describe(file);
    }
    return run;
}

const std::set<std::string> KEY_GENERATION_ERRORS = {
    "GenerateNewKey: AddKey failed",
    "DeriveNewChildKey: writing HD chain model failed",
    "AddKeypoolPubkeyWithDB: writing imported pubkey failed",
    "TopUp: committing the new keys failed",
};

std::vector<FaultCase> Cases() {
    std::set<std::string> activation = KEY_GENERATION_ERRORS;
    activation.insert("AddHDChain: writing chain failed");
    activation.insert("LoadMWEBKeychain: writing chain failed");
    activation.insert("DeriveNewSeed: AddKeyPubKey failed");
    std::set<std::string> upgrade = activation;
    upgrade.insert("Upgrade: writing chain failed");
    upgrade.insert("MarkPreSplitKeys: writing modified keypool entry failed");
    const auto address = [](OutputType type) {
        return [type](TestStorage&, LegacyScriptPubKeyMan& m) {
            CTxDestination dest;
            std::string error;
            return m.GetNewDestination(type, dest, error);
        };
    };
    const auto with_seed = [](TestStorage&, LegacyScriptPubKeyMan& m) {
        spkmtest::ActivateSeed(m, NewKey());
    };
    return {
        {"encryption of three keys, in the wallet's transaction",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             for (int i = 0; i < 3; ++i) {
                 const CKey key = NewKey();
                 ASSERT_TRUE(m.AddKeyPubKey(key, key.DerivePubKey()));
             }
         },
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             WalletRecordBatch batch(storage.Database());
             if (!batch.BeginDbTxn()) return false;
             if (!m.EncryptKeys(SecureBytes(32, 4), &batch) || !batch.CommitDbTxn()) {
                 (void)batch.AbortDbTxn();
                 return false;
             }
             return true;
         },
         {}},
        {"top-up of a split HD wallet with a keychain", with_seed,
         [](TestStorage&, LegacyScriptPubKeyMan& m) { return m.TopUp(2); }, KEY_GENERATION_ERRORS},
        {"top-up of an encrypted HD wallet",
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             storage.encrypted = true;
             storage.master_key = SecureBytes(32, 6);
             spkmtest::ActivateSeed(m, NewKey());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) { return m.TopUp(1); }, KEY_GENERATION_ERRORS},
        {"a new key pool over a filled one",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             ASSERT_TRUE(m.SetupKeyGeneration());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return spkmtest::RewriteKeyPool(m);
         },
         KEY_GENERATION_ERRORS},
        {"seed activation with its first pool", [](TestStorage&, LegacyScriptPubKeyMan&) {},
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return m.SetupKeyGeneration();
         },
         activation},
        {"a new seed over an old one",
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             ASSERT_TRUE(m.SetupKeyGeneration());
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             return m.SetupKeyGeneration(true);
         },
         activation},
        // The pool is empty: each address is a key generated directly.
        {"a receiving address from an empty pool", with_seed, address(OutputType::BECH32),
         KEY_GENERATION_ERRORS},
        {"an MWEB address from an empty pool", with_seed, address(OutputType::MWEB),
         KEY_GENERATION_ERRORS},
        {"the upgrade of a wallet of random keys to HD with split chains",
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             storage.version = FEATURE_BASE_VERSION;
             KeypoolOption keypool(1);
             ASSERT_TRUE(m.TopUp());
         },
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             KeypoolOption keypool(1);
             bilingual_str error;
             storage.version = FEATURE_LATEST;
             return m.Upgrade(FEATURE_BASE_VERSION, FEATURE_LATEST, error);
         },
         upgrade},
        // The chain of a version before the split keeps no scan key: the
        // keychain writes it.
        {"the MWEB keychain of a chain without scan key",
         [](TestStorage& storage, LegacyScriptPubKeyMan& m) {
             storage.version = FEATURE_HD_KEYS;
             spkmtest::ActivateSeed(m, NewKey());
             storage.version = FEATURE_LATEST;
         },
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             m.LoadMWEBKeychain();
             return true;
         },
         activation},
        {"a redeem script",
         [](TestStorage&, LegacyScriptPubKeyMan&) {},
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             return m.AddCScript(CScript() << OP_1 << OP_DROP << OP_1);
         },
         {}},
        {"a watch-only script",
         [](TestStorage&, LegacyScriptPubKeyMan&) {},
         [](TestStorage&, LegacyScriptPubKeyMan& m) {
             return m.AddWatchOnlyScript(PubKeyOutputScript(NewKey().DerivePubKey()), 77);
         },
         {}},
    };
}

TEST(LegacyWriteFaults, EveryRefusedChangeIsReportedAndLeavesMemoryAsTheFile) {
    for (const FaultCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        int total = 0, refused = 0;
        const RunResult clean = RunWithRefusal(c, 0, total, refused);
        ASSERT_EQ(clean.outcome, Outcome::SUCCESS) << clean.error;
        ASSERT_GT(total, 0);
        for (int k = 1; k <= total; ++k) {
            SCOPED_TRACE(k);
            int changes = 0;
            const RunResult run = RunWithRefusal(c, k, changes, refused);
            ASSERT_EQ(refused, 1);
            // The one write an address may go without: the witness script
            // of a compressed key, which a load learns from the key itself.
            if (run.refused_type != DBKeys::CSCRIPT) {
                EXPECT_NE(run.outcome, Outcome::SUCCESS);
            }
            if (run.outcome == Outcome::THREW) {
                EXPECT_TRUE(c.errors.count(run.error)) << run.error;
            }
        }
    }
}

// A wallet whose flags disable private keys (a file may set them beside an
// old version) makes no seed: its upgrade to HD keeps it without one, a seed
// and a key are refused, and nothing is written.
TEST(LegacyWriteFaults, WithPrivateKeysDisabledNoKeyIsMade) {
    CountingDatabase db;
    TestStorage storage(db, FEATURE_BASE_VERSION, WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    LegacyScriptPubKeyMan manager(storage);
    bilingual_str error;
    storage.version = FEATURE_LATEST;
    EXPECT_TRUE(manager.Upgrade(FEATURE_BASE_VERSION, FEATURE_LATEST, error));
    EXPECT_FALSE(manager.UsesHdKeys());
    {
        LOCK2(manager.WalletLock(), manager.cs_KeyStore);
        EXPECT_THROW(manager.CreateRandomSeed(), std::runtime_error);
    }
    const CKey key = NewKey();
    EXPECT_FALSE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    EXPECT_FALSE(manager.HoldsPrivateKeys());
    EXPECT_EQ(db.changes, 0);
}

}  // namespace
