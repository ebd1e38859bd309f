// The wallet's encryption, locking and passphrase change over a database
// double that refuses chosen records, the iteration calibration, and the
// address book's refusals.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <key_io.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/legacy_spkm.h>
#include <wallet/memory_db.h>
#include <wallet/spkm_test_util.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <csignal>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using wallettest::MemoryDatabase;

using Bytes = std::vector<unsigned char>;

// Stored records whose key starts with the record type `type`.
size_t CountRecordsOfType(const std::map<Bytes, Bytes>& records, const std::string& type) {
    size_t n = 0;
    for (const auto& [key, value] : records) {
        if (key.size() > type.size() && key[0] == type.size() &&
            std::string(key.begin() + 1, key.begin() + 1 + type.size()) == type) {
            ++n;
        }
    }
    return n;
}

// Whether `wallet` gives out the secret of each of `keys`.
bool HoldsEveryKey(const CWallet& wallet, const std::vector<CKey>& keys) {
    LOCK(wallet.cs_wallet);
    const LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager();
    if (manager == nullptr) return false;
    for (const CKey& key : keys) {
        CKey found;
        if (!manager->LookupKey(KeyId(key.DerivePubKey()), found)) return false;
        if (found.DerivePubKey() != key.DerivePubKey()) return false;
    }
    return true;
}

// A legacy HD wallet with three imported keys, over a memory database
// unless given another.
struct KeyedWallet {
    MemoryDatabase* db;
    std::unique_ptr<CWallet> wallet;
    std::vector<CKey> keys;

    explicit KeyedWallet(
        std::unique_ptr<WalletDatabase> database = std::make_unique<MemoryDatabase>()) {
        db = dynamic_cast<MemoryDatabase*>(database.get());
        wallet = std::make_unique<CWallet>(nullptr, "w", std::move(database));
        LOCK(wallet->cs_wallet);
        wallet->SetWalletVersion(FEATURE_LATEST);
        wallet->SetupLegacyKeyManager();
        LegacyScriptPubKeyMan* manager = wallet->GetLegacyKeyManager();
        EXPECT_TRUE(manager->SetupKeyGeneration());
        for (int i = 0; i < 3; ++i) {
            CKey key;
            key.GenerateRandom(true);
            EXPECT_TRUE(manager->AddKeyPubKey(key, key.DerivePubKey()));
            keys.push_back(key);
        }
    }
    LegacyScriptPubKeyMan& Manager() const {
        return *WITH_LOCK(wallet->cs_wallet, wallet->GetLegacyKeyManager());
    }
    size_t CountRecords(const std::string& type) const {
        return CountRecordsOfType(db->store, type);
    }
    bool SignsWithEveryKey() const { return HoldsEveryKey(*wallet, keys); }
    bool SpendSecretPresent() const {
        LOCK(wallet->cs_wallet);
        ScriptPubKeyMan* mweb = wallet->GetKeyManagerForOutputType(OutputType::MWEB, false);
        return mweb && mweb->MwebKeychain() && mweb->MwebKeychain()->HasSpendSecret();
    }
};

// A wallet loaded from `records` over a database of its own.
std::unique_ptr<CWallet> LoadedFrom(const walletcrash::Records& records) {
    std::unique_ptr<WalletDatabase> db = dspkmtest::MemoryWalletDatabase();
    wallettest::WriteAll(*db, records);
    auto wallet = std::make_unique<CWallet>(nullptr, "w", std::move(db));
    bool first_run = false;
    EXPECT_EQ(wallet->LoadFromDatabase(first_run), WalletLoadResult::Loaded);
    return wallet;
}

// What a salvage leaves of `w` when the page of its HD seed's key is lost:
// the key gone, and with it the chain record (the salvage drops a chain
// whose seed it lost).
std::unique_ptr<CWallet> WithoutItsSeed(const KeyedWallet& w) {
    walletcrash::Records records = w.db->store;
    CPubKey seed;
    EXPECT_TRUE(w.Manager().LookupPubKey(KeyId(w.Manager().ActiveHDChain().seed_id), seed));
    const CDataStream key = WalletRecordBatch::MakeKey(DBKeys::KEY, seed);
    EXPECT_EQ(records.erase(Bytes(key.begin(), key.end())), 1u);
    const CDataStream chain = WalletRecordBatch::MakeKey(DBKeys::HDCHAIN);
    EXPECT_EQ(records.erase(Bytes(chain.begin(), chain.end())), 1u);
    // The version a node's wallet stores (this one's is in memory only).
    auto versioned = std::make_unique<MemoryDatabase>();
    EXPECT_TRUE(WalletRecordBatch(*versioned).WriteMinVersion(FEATURE_LATEST));
    records.insert(versioned->store.begin(), versioned->store.end());
    return LoadedFrom(records);
}

// A legacy wallet of `version` and `flags` with its manager set up (and its
// key generation unless blank or without private keys).
std::unique_ptr<CWallet> LegacyWallet(int version, uint64_t flags) {
    auto wallet = std::make_unique<CWallet>(nullptr, "l", std::make_unique<MemoryDatabase>());
    wallet->m_flag_word.store(flags);
    LOCK(wallet->cs_wallet);
    wallet->SetWalletVersion(version);
    wallet->SetupLegacyKeyManager();
    if ((flags & (WALLET_FLAG_BLANK_WALLET | WALLET_FLAG_DISABLE_PRIVATE_KEYS)) == 0) {
        EXPECT_TRUE(wallet->GetLegacyKeyManager()->SetupKeyGeneration());
    }
    return wallet;
}

const SecurePassphrase PASS_A{"correct horse"};
const SecurePassphrase PASS_B{"battery staple"};

}  // namespace

TEST(WalletEncryption, EncryptedWalletHoldsOneMasterKeyAndOnlyEncryptedKeys) {
    KeyedWallet w;
    ASSERT_TRUE(w.SpendSecretPresent());
    ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
    EXPECT_FALSE(w.wallet->EncryptWithPassphrase(PASS_B));

    {
        LOCK(w.wallet->cs_wallet);
        ASSERT_EQ(w.wallet->m_master_keys.size(), 1u);
        EXPECT_EQ(w.wallet->m_master_keys.begin()->first, 1u);
        EXPECT_GE(w.wallet->m_master_keys.begin()->second.nDeriveIterations, 25000u);
    }
    EXPECT_EQ(w.CountRecords("mkey"), 1u);
    EXPECT_EQ(w.CountRecords("key"), 0u);
    EXPECT_GE(w.CountRecords("ckey"), 3u);
    EXPECT_GE(w.wallet->GetVersion(), FEATURE_WALLET_ENCRYPTION);
    // No secret's bytes are stored.
    for (const CKey& key : w.keys) {
        const std::string secret(reinterpret_cast<const char*>(key.begin()), 32);
        for (const auto& [k, v] : w.db->store) {
            EXPECT_EQ(std::string(v.begin(), v.end()).find(secret), std::string::npos);
        }
    }

    // Locked: no key and no MWEB spend secret.
    EXPECT_TRUE(w.wallet->IsKeyMaterialLocked());
    EXPECT_FALSE(w.SignsWithEveryKey());
    EXPECT_FALSE(w.SpendSecretPresent());
    EXPECT_FALSE(w.wallet->UnlockWithPassphrase(PASS_B));
    EXPECT_TRUE(w.wallet->IsKeyMaterialLocked());
    ASSERT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
    EXPECT_TRUE(w.SignsWithEveryKey());
    EXPECT_TRUE(w.SpendSecretPresent());
    ASSERT_TRUE(w.wallet->LockWallet());
    EXPECT_FALSE(w.SpendSecretPresent());
}

TEST(WalletEncryption, ARefusedMasterKeyWriteLeavesTheWalletPlain) {
    KeyedWallet w;
    w.db->refuse_marker = "mkey";
    EXPECT_FALSE(w.wallet->EncryptWithPassphrase(PASS_A));
    EXPECT_FALSE(w.wallet->HasMasterKeys());
    EXPECT_EQ(WITH_LOCK(w.wallet->cs_wallet, w.wallet->m_master_key_max_id), 0u);
    EXPECT_FALSE(w.wallet->IsKeyMaterialLocked());
    EXPECT_TRUE(w.SignsWithEveryKey());
    EXPECT_EQ(w.CountRecords("mkey"), 0u);
    EXPECT_EQ(w.CountRecords("ckey"), 0u);
    EXPECT_GE(w.CountRecords("key"), 3u);
    // Once the write goes through the wallet encrypts as usual.
    w.db->refuse_marker.clear();
    EXPECT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
}

TEST(WalletEncryptionDeathTest, ARefusedKeyWriteStopsBeforeAnythingIsCommitted) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Memory would hold keys the file does not: the process must not go on.
    for (const char* refused : {"ckey", "minversion"}) {
        SCOPED_TRACE(refused);
        KeyedWallet w;
        w.db->refuse_marker = refused;
        if (std::string(refused) == "minversion") {
            // The version write is not checked: encryption completes.
            EXPECT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
            continue;
        }
        EXPECT_DEATH((void)w.wallet->EncryptWithPassphrase(PASS_A), "");
    }
}

TEST(WalletEncryption, CalibrationAimsAtOneHundredMilliseconds) {
    struct Case {
        std::vector<int64_t> ms;
        uint32_t count;
    };
    const Case cases[] = {
        {{10, 125}, 225000},  // estimates 250000 and 200000
        {{10, 100}, 250000},
        {{0, 0}, 25000},        // a clock that does not move
        {{1000, 1000}, 25000},  // a slow machine keeps the floor
    };
    for (const Case& c : cases) {
        size_t call = 0;
        std::vector<uint32_t> asked;
        const uint32_t count = CalibrateDeriveIterations(25000, [&](uint32_t n) {
            asked.push_back(n);
            return c.ms[call++];
        });
        EXPECT_EQ(count, c.count);
        ASSERT_EQ(asked.size(), 2u);
        EXPECT_EQ(asked[0], 25000u);
    }
}

TEST(WalletEncryption, ChangingThePassphraseReencryptsEveryRecordItOpens) {
    KeyedWallet w;
    ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
    {
        // A second record of the same master key under the same passphrase.
        LOCK(w.wallet->cs_wallet);
        w.wallet->AddMasterKey(2, w.wallet->m_master_keys.at(1));
        w.wallet->m_master_key_max_id = 2;
    }
    ASSERT_TRUE(w.wallet->ChangePassphrase(PASS_A, PASS_B));
    EXPECT_TRUE(w.wallet->IsKeyMaterialLocked());
    EXPECT_FALSE(w.wallet->UnlockWithPassphrase(PASS_A));
    EXPECT_TRUE(w.wallet->UnlockWithPassphrase(PASS_B));
    EXPECT_EQ(w.CountRecords("mkey"), 2u);
    // An unlocked wallet stays unlocked, its spend secret back.
    ASSERT_TRUE(w.wallet->ChangePassphrase(PASS_B, PASS_A));
    EXPECT_FALSE(w.wallet->IsKeyMaterialLocked());
    EXPECT_TRUE(w.SpendSecretPresent());
}

TEST(WalletEncryption, ARefusedPassphraseChangeKeepsTheOldPassphrase) {
    KeyedWallet w;
    ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
    const auto stored = w.db->store;
    w.db->refuse_marker = "mkey";
    EXPECT_FALSE(w.wallet->ChangePassphrase(PASS_A, PASS_B));
    w.db->refuse_marker.clear();
    EXPECT_EQ(w.db->store, stored);
    EXPECT_FALSE(w.wallet->UnlockWithPassphrase(PASS_B));
    EXPECT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
}

// A refused change (a wrong old passphrase, a master key record the file
// refuses) leaves the lock state as it found it: an unlocked wallet stays
// unlocked, its MWEB spend secret in place, a locked one locked.
TEST(WalletEncryption, ARefusedPassphraseChangeKeepsTheLockState) {
    for (const bool unlocked : {false, true}) {
        for (const bool wrong_passphrase : {true, false}) {
            SCOPED_TRACE(std::string(unlocked ? "unlocked" : "locked") + ", " +
                         (wrong_passphrase ? "a wrong passphrase" : "the record refused"));
            KeyedWallet w;
            ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
            if (unlocked) {
                ASSERT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
            }
            const SecureBytes material =
                WITH_LOCK(w.wallet->cs_wallet, w.wallet->m_master_key_material);
            if (!wrong_passphrase) w.db->refuse_marker = "mkey";
            EXPECT_FALSE(w.wallet->ChangePassphrase(wrong_passphrase ? PASS_B : PASS_A, PASS_B));
            w.db->refuse_marker.clear();
            EXPECT_EQ(w.wallet->IsKeyMaterialLocked(), !unlocked);
            EXPECT_EQ(WITH_LOCK(w.wallet->cs_wallet, w.wallet->m_master_key_material), material);
            EXPECT_EQ(w.SpendSecretPresent(), unlocked);
            if (unlocked) {
                EXPECT_TRUE(w.SignsWithEveryKey());
            }
            EXPECT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
        }
    }
}

// An unlock that marks the key origins it derived, and whose flag write the
// file refuses, still unlocks: the origins are derived again at the next one.
TEST(WalletEncryption, AnUnlockWhoseFlagWriteIsRefusedStillUnlocks) {
    KeyedWallet w;
    ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
    w.wallet->m_flag_word.fetch_and(~WALLET_FLAG_KEY_ORIGIN_METADATA);
    w.db->refuse_marker = "flags";
    bool unlocked = false;
    EXPECT_NO_THROW(unlocked = w.wallet->UnlockWithPassphrase(PASS_A));
    EXPECT_TRUE(unlocked);
    EXPECT_FALSE(w.wallet->IsKeyMaterialLocked());
    EXPECT_FALSE(w.wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
    EXPECT_TRUE(w.wallet->LockWallet());
    w.db->refuse_marker.clear();
    EXPECT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
    EXPECT_TRUE(w.wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
}

TEST(WalletAddresses, RefusalsAndDestinationData) {
    KeyedWallet w;
    std::string error;
    CTxDestination dest;
    // A wallet without managers hands out nothing, naming the type.
    auto empty = std::make_unique<CWallet>(nullptr, "e", std::make_unique<MemoryDatabase>());
    EXPECT_FALSE(empty->NewReceivingDestination(OutputType::MWEB, "", dest, error));
    EXPECT_EQ(error, "Error: No mweb addresses available.");
    EXPECT_FALSE(empty->NewReceivingDestination(OutputType::BECH32, "", dest, error));
    EXPECT_EQ(error, "Error: No bech32 addresses available.");

    // Each type from the legacy wallet; its own address cannot be deleted.
    for (const OutputType type :
         {OutputType::LEGACY, OutputType::P2SH_SEGWIT, OutputType::BECH32, OutputType::MWEB}) {
        SCOPED_TRACE(OutputTypeName(type));
        CTxDestination own;
        ASSERT_TRUE(w.wallet->NewReceivingDestination(type, "mine", own, error)) << error;
        LOCK(w.wallet->cs_wallet);
        const AddressBookEntry* entry = w.wallet->LookupAddressBookEntry(own);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->purpose, "receive");
        EXPECT_FALSE(w.wallet->DelAddressBook(own));
        EXPECT_NE(w.wallet->LookupAddressBookEntry(own), nullptr);
    }

    // Receive requests and the used mark, on a foreign address.
    CKey foreign_key;
    foreign_key.GenerateRandom(true);
    const CTxDestination foreign = PKHash(foreign_key.DerivePubKey());
    LOCK(w.wallet->cs_wallet);
    WalletRecordBatch batch(w.wallet->Database());
    ASSERT_TRUE(w.wallet->StoreDestData(batch, foreign, "rr1", "request one"));
    ASSERT_TRUE(w.wallet->StoreDestData(batch, foreign, "used", "p"));
    EXPECT_EQ(w.wallet->ListDestDataValues("rr"), std::vector<std::string>{"request one"});
    EXPECT_TRUE(w.wallet->FindDestData(foreign, "used", nullptr));
    // Destination data alone makes a change entry.
    EXPECT_EQ(w.wallet->LookupAddressBookEntry(foreign), nullptr);
    EXPECT_NE(w.wallet->LookupAddressBookEntry(foreign, true), nullptr);
    EXPECT_FALSE(w.wallet->StoreDestData(batch, CNoDestination(), "used", "p"));
    EXPECT_FALSE(w.wallet->RemoveDestData(batch, foreign, "absent"));
    EXPECT_TRUE(w.wallet->DelAddressBook(foreign));
    EXPECT_EQ(w.wallet->LookupAddressBookEntry(foreign, true), nullptr);
}

TEST(WalletEncryption, AFailedRewriteOfTheFileAnswersFalse) {
    // A statement still reading the database keeps SQLite from rewriting it.
    KeyedWallet w(dspkmtest::MemoryWalletDatabase());
    std::unique_ptr<DatabaseBatch> reader;
    g_encryption_step_hook = [&](CWallet&, int step) {
        if (step != 4) return;
        reader = w.wallet->Database().NewBatch();
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        bool complete = false;
        ASSERT_TRUE(reader->OpenCursor());
        ASSERT_TRUE(reader->ReadAtCursor(key, value, complete));
    };
    const bool encrypted = w.wallet->EncryptWithPassphrase(PASS_A);
    g_encryption_step_hook = nullptr;
    ASSERT_TRUE(reader);
    reader->CloseCursor();
    reader.reset();
    EXPECT_FALSE(encrypted);
    // The keys were committed encrypted all the same.
    EXPECT_TRUE(w.wallet->HasMasterKeys());
    EXPECT_TRUE(w.wallet->IsKeyMaterialLocked());
    EXPECT_TRUE(w.wallet->UnlockWithPassphrase(PASS_A));
    EXPECT_TRUE(w.SignsWithEveryKey());
}

namespace {

// Opens the wallet file at `path` and loads it; null when it does not load.
std::unique_ptr<CWallet> LoadFileWallet(const fs::path& path, DatabaseFormatKind format,
                                        bool refusing = false) {
    DatabaseOpenStatus status;
    bilingual_str error;
    std::unique_ptr<WalletDatabase> db = wallettest::OpenWalletAt(
        path, format, /*verify=*/false, /*must_exist=*/true, status, error);
    if (!db) return nullptr;
    if (refusing) db = std::make_unique<dspkmtest::RefusingDatabase>(std::move(db));
    auto wallet = std::make_unique<CWallet>(nullptr, "w", std::move(db));
    WalletRecordBatch batch(wallet->Database());
    if (batch.LoadAllRecords(*wallet) != WalletLoadResult::Loaded) return nullptr;
    return wallet;
}

// What a child that encrypts with write `refuse_at` refused reports by its
// exit code.
enum ChildOutcome { ENCRYPTED = 0, LEFT_PLAIN = 1, MEMORY_MIXED = 2, NOT_LOADED = 3 };

int EncryptRefusingWrite(const fs::path& path, DatabaseFormatKind format, int refuse_at,
                         const std::vector<CKey>& keys) {
    std::unique_ptr<CWallet> wallet = LoadFileWallet(path, format, /*refusing=*/true);
    if (!wallet) return NOT_LOADED;
    static_cast<dspkmtest::RefusingDatabase&>(wallet->Database()).RefuseWrite(refuse_at);
    if (wallet->EncryptWithPassphrase(PASS_A)) {
        const bool whole = wallet->IsKeyMaterialLocked() && !HoldsEveryKey(*wallet, keys) &&
                           wallet->UnlockWithPassphrase(PASS_A) && HoldsEveryKey(*wallet, keys);
        return whole ? ENCRYPTED : MEMORY_MIXED;
    }
    const bool plain =
        !wallet->HasMasterKeys() && !wallet->IsKeyMaterialLocked() && HoldsEveryKey(*wallet, keys);
    return plain ? LEFT_PLAIN : MEMORY_MIXED;
}

class WalletEncryptionFile : public testing::TestWithParam<DatabaseFormatKind> {};

}  // namespace

TEST_P(WalletEncryptionFile, ARefusedWriteAtEachStepLeavesTheWalletWhollyPlainOrEncrypted) {
    ScratchDir dir;
    // A small pool keeps each wallet quick to make and to encrypt.
    spkmtest::KeypoolOption pool(3);
    const DatabaseFormatKind format = GetParam();
    std::vector<CKey> keys;
    // A plain wallet file at `path`, its keys in `keys`.
    const auto make_wallet = [&](const fs::path& path) {
        DatabaseOpenStatus status;
        bilingual_str error;
        KeyedWallet w(wallettest::OpenWalletAt(path, format, /*verify=*/false,
                                               /*must_exist=*/false, status, error));
        keys = w.keys;
    };
    // How many records encryption writes.
    make_wallet(dir.Path() / "count");
    int total = 0;
    {
        std::unique_ptr<CWallet> wallet = LoadFileWallet(dir.Path() / "count", format, true);
        ASSERT_TRUE(wallet);
        auto& db = static_cast<dspkmtest::RefusingDatabase&>(wallet->Database());
        db.RefuseWrite(0);
        ASSERT_TRUE(wallet->EncryptWithPassphrase(PASS_A));
        total = db.writes;
    }
    ASSERT_GT(total, 10);

    // The "mkey" record, the first key, one in the middle, the last two.
    for (const int refuse_at : {1, 2, total / 2, total - 1, total}) {
        SCOPED_TRACE(refuse_at);
        const fs::path path = dir.Path() / ("refuse_" + std::to_string(refuse_at));
        make_wallet(path);
        // Going on after a refused key write would be worse than stopping:
        // the child may abort, and every database is closed before it starts.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) _exit(EncryptRefusingWrite(path, format, refuse_at, keys));
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const bool aborted = WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
        ASSERT_TRUE(aborted || WIFEXITED(status)) << status;
        if (!aborted) {
            ASSERT_NE(WEXITSTATUS(status), MEMORY_MIXED);
            ASSERT_NE(WEXITSTATUS(status), NOT_LOADED);
        }
        const bool encrypted = !aborted && WEXITSTATUS(status) == ENCRYPTED;
        if (refuse_at == 1) {
            EXPECT_FALSE(encrypted || aborted);
        }

        std::unique_ptr<CWallet> wallet = LoadFileWallet(path, format);
        ASSERT_TRUE(wallet);
        const wallettest::Records records = wallettest::Contents(wallet->Database());
        if (encrypted) {
            EXPECT_EQ(CountRecordsOfType(records, "mkey"), 1u);
            EXPECT_EQ(CountRecordsOfType(records, "key"), 0u);
            EXPECT_TRUE(wallet->HasMasterKeys());
            EXPECT_FALSE(HoldsEveryKey(*wallet, keys));
            ASSERT_TRUE(wallet->UnlockWithPassphrase(PASS_A));
        } else {
            EXPECT_EQ(CountRecordsOfType(records, "mkey"), 0u);
            EXPECT_EQ(CountRecordsOfType(records, "ckey"), 0u);
            EXPECT_FALSE(wallet->HasMasterKeys());
        }
        EXPECT_TRUE(HoldsEveryKey(*wallet, keys));
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, WalletEncryptionFile, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

namespace {

// A descriptor wallet, its managers set up, over a database that refuses
// the write it is told to.
struct RefusingDescriptorWallet {
    dspkmtest::RefusingDatabase* db;
    std::unique_ptr<CWallet> wallet;

    RefusingDescriptorWallet() {
        auto refusing =
            std::make_unique<dspkmtest::RefusingDatabase>(dspkmtest::MemoryWalletDatabase());
        db = refusing.get();
        wallet = std::make_unique<CWallet>(nullptr, "w", std::move(refusing));
        wallet->m_flag_word.store(WALLET_FLAG_DESCRIPTORS);
        LOCK(wallet->cs_wallet);
        wallet->SetupDescriptorScriptPubKeyMans();
    }
};

}  // namespace

TEST(WalletKeyManagers, AFailedTopUpLeavesTheOldDescriptorInPlace) {
    RefusingDescriptorWallet w;
    dspkmtest::RefusingDatabase* db = w.db;
    CWallet& wallet = *w.wallet;
    LOCK(wallet.cs_wallet);
    auto* old_manager = dynamic_cast<DescriptorScriptPubKeyMan*>(
        wallet.GetKeyManagerForOutputType(OutputType::BECH32, false));
    ASSERT_NE(old_manager, nullptr);
    const uint256 old_id = old_manager->ManagerId();
    WalletDescriptor descriptor = old_manager->CopyWalletDescriptor();
    descriptor.range_end += 5;
    const size_t managers = wallet.m_all_spk_managers.size();

    // The new manager's first write is its descriptor record, in the top-up.
    db->RefuseWrite(1);
    EXPECT_EQ(wallet.AddOrUpdateWalletDescriptor(descriptor, {}, "", false), nullptr);
    EXPECT_EQ(wallet.GetKeyManagerForOutputType(OutputType::BECH32, false), old_manager);
    EXPECT_EQ(wallet.FindDescriptorKeyManager(old_id), old_manager);
    EXPECT_EQ(wallet.m_all_spk_managers.size(), managers);

    db->RefuseWrite(0);
    DescriptorScriptPubKeyMan* updated =
        wallet.AddOrUpdateWalletDescriptor(descriptor, {}, "", false);
    ASSERT_NE(updated, nullptr);
    EXPECT_EQ(wallet.FindKeyManagerForDescriptor(descriptor), updated);
    EXPECT_EQ(wallet.m_all_spk_managers.size(), managers);
}

// An update refused at any of its writes (the top-up's, the descriptor
// record's) leaves the old manager active for its type and in the wallet:
// the wallet hands out its addresses as before.
TEST(WalletKeyManagers, AnUpdateRefusedAtAnyWriteLeavesTheOldManagerActive) {
    const dspkmtest::KeypoolOption keypool("2");
    for (int refused = 1;; ++refused) {
        SCOPED_TRACE(refused);
        RefusingDescriptorWallet w;
        dspkmtest::RefusingDatabase* db = w.db;
        CWallet& wallet = *w.wallet;
        LOCK(wallet.cs_wallet);
        ScriptPubKeyMan* old_manager = wallet.GetKeyManagerForOutputType(OutputType::BECH32, false);
        ASSERT_NE(old_manager, nullptr);
        const uint256 old_id = old_manager->ManagerId();
        WalletDescriptor descriptor =
            dynamic_cast<DescriptorScriptPubKeyMan&>(*old_manager).CopyWalletDescriptor();
        descriptor.range_end += 3;
        const size_t managers = wallet.m_all_spk_managers.size();

        db->RefuseWrite(refused);
        DescriptorScriptPubKeyMan* updated = nullptr;
        try {
            updated = wallet.AddOrUpdateWalletDescriptor(descriptor, {}, "", false);
        } catch (const std::runtime_error&) {
        }
        if (db->writes < refused) {
            // Every write of the update made: it went through.
            ASSERT_NE(updated, nullptr);
            EXPECT_EQ(wallet.FindKeyManagerForDescriptor(descriptor), updated);
            EXPECT_EQ(wallet.m_all_spk_managers.size(), managers);
            EXPECT_GT(refused, 1);
            break;
        }
        EXPECT_EQ(updated, nullptr);
        EXPECT_EQ(wallet.GetKeyManagerForOutputType(OutputType::BECH32, false), old_manager);
        EXPECT_EQ(wallet.FindDescriptorKeyManager(old_id), old_manager);
        EXPECT_EQ(wallet.m_all_spk_managers.size(), managers);
        db->RefuseWrite(0);
        CTxDestination dest;
        std::string error;
        EXPECT_TRUE(wallet.NewReceivingDestination(OutputType::BECH32, "", dest, error)) << error;
    }
}

TEST(WalletAddresses, EachTypesTextOnRegtest) {
    SelectNetwork("regtest");
    struct Case {
        OutputType type;
        const char* prefix;
    };
    const Case cases[] = {
        {OutputType::LEGACY, "g"},
        {OutputType::P2SH_SEGWIT, "Q"},
        {OutputType::BECH32, "rtarnv1"},
        {OutputType::MWEB, "tmweb1"},
    };
    KeyedWallet w;
    for (const Case& c : cases) {
        SCOPED_TRACE(OutputTypeName(c.type));
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(w.wallet->NewReceivingDestination(c.type, "", dest, error)) << error;
        const std::string text = DestinationToAddressText(dest);
        EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
        EXPECT_EQ(AddressTextToDestination(text), dest);
    }
    SelectNetwork("main");
}

// Each kind of wallet that cannot make MWEB addresses says why, not that
// its key pool ran out, and says it again after a refill (keypoolrefill).
TEST(WalletAddresses, AWalletThatMakesNoMwebAddressSaysWhy) {
    spkmtest::KeypoolOption keypool(3);
    struct Case {
        const char* kind;
        std::function<std::unique_ptr<CWallet>()> make;
        std::optional<MwebRefusal> refusal;  // none: it makes them
        bool makes_bech32;
    };
    const Case cases[] = {
        {"legacy HD", [] { return std::move(KeyedWallet().wallet); }, std::nullopt, true},
        {"descriptor",
         [] {
             auto wallet =
                 std::make_unique<CWallet>(nullptr, "d", dspkmtest::MemoryWalletDatabase());
             wallet->m_flag_word.store(WALLET_FLAG_DESCRIPTORS);
             LOCK(wallet->cs_wallet);
             wallet->SetWalletVersion(FEATURE_LATEST);
             wallet->SetupDescriptorScriptPubKeyMans();
             return wallet;
         },
         MwebRefusal::DESCRIPTOR_WALLET, true},
        {"blank legacy", [] { return LegacyWallet(FEATURE_LATEST, WALLET_FLAG_BLANK_WALLET); },
         MwebRefusal::NO_HD_SEED, false},
        {"watch-only legacy, public keys imported into its pool",
         [] {
             auto wallet = LegacyWallet(FEATURE_LATEST, WALLET_FLAG_DISABLE_PRIVATE_KEYS);
             const CPubKey pubkey = spkmtest::NewKey().DerivePubKey();
             EXPECT_TRUE(wallet->ImportPublicKeyList({KeyId(pubkey)}, {{KeyId(pubkey), pubkey}}, {},
                                                     true, false, 1));
             return wallet;
         },
         MwebRefusal::NO_HD_SEED, true},
        {"salvaged, its seed lost", [] { return WithoutItsSeed(KeyedWallet()); },
         MwebRefusal::NO_HD_SEED, true},
        {"HD without chain split", [] { return LegacyWallet(FEATURE_HD_KEYS, 0); },
         MwebRefusal::OLD_VERSION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        std::unique_ptr<CWallet> wallet = c.make();
        ASSERT_TRUE(wallet);
        for (const char* when : {"at first", "after a refill"}) {
            SCOPED_TRACE(when);
            CTxDestination dest;
            std::string error;
            const bool made = wallet->NewReceivingDestination(OutputType::MWEB, "", dest, error);
            if (c.refusal) {
                EXPECT_FALSE(made);
                EXPECT_EQ(error, MwebRefusalText(*c.refusal));
            } else {
                ASSERT_TRUE(made) << error;
                EXPECT_TRUE(std::holds_alternative<StealthAddress>(dest));
                EXPECT_EQ(WITH_LOCK(wallet->cs_wallet, wallet->IsMineForDestination(dest)),
                          Ownership::SPENDABLE);
            }
            (void)wallet->RefillKeyPools(0);
        }
        // The other kinds are not refused for it.
        CTxDestination dest;
        std::string error;
        EXPECT_EQ(wallet->NewReceivingDestination(OutputType::BECH32, "", dest, error),
                  c.makes_bech32)
            << error;
    }
}

// The advice of the old version's text holds: upgraded, the wallet makes
// its keychain when it loads again, and MWEB addresses from it.
TEST(WalletAddresses, AnOldWalletMakesMwebAddressesUpgradedAndLoadedAgain) {
    spkmtest::KeypoolOption keypool(3);
    auto old = std::make_unique<CWallet>(nullptr, "o", dspkmtest::MemoryWalletDatabase());
    {
        LOCK(old->cs_wallet);
        old->SetWalletVersion(FEATURE_HD_KEYS);
        old->SetupLegacyKeyManager();
        ASSERT_TRUE(old->GetLegacyKeyManager()->SetupKeyGeneration());
    }
    CTxDestination dest;
    std::string error;
    EXPECT_FALSE(old->NewReceivingDestination(OutputType::MWEB, "", dest, error));
    EXPECT_EQ(error, MwebRefusalText(MwebRefusal::OLD_VERSION));
    bilingual_str upgrade_error;
    ASSERT_TRUE(old->UpgradeToVersion(0, upgrade_error)) << upgrade_error.m_original;
    EXPECT_FALSE(old->NewReceivingDestination(OutputType::MWEB, "", dest, error));
    EXPECT_EQ(error, MwebRefusalText(MwebRefusal::KEYCHAIN_NOT_MADE));

    std::unique_ptr<CWallet> again = LoadedFrom(wallettest::Contents(old->Database()));
    ASSERT_TRUE(again->NewReceivingDestination(OutputType::MWEB, "", dest, error)) << error;
    EXPECT_EQ(WITH_LOCK(again->cs_wallet, again->IsMineForDestination(dest)), Ownership::SPENDABLE);
}
