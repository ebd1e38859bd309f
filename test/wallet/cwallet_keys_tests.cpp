// The wallet's encryption, locking and passphrase change over a database
// double that refuses chosen records, the iteration calibration, and the
// address book's refusals.
#include <gtest/gtest.h>
#include <wallet/legacy_spkm.h>
#include <wallet/memory_db.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using wallettest::MemoryDatabase;

// A legacy HD wallet with three imported keys over a memory database.
struct KeyedWallet {
    MemoryDatabase* db;
    std::unique_ptr<CWallet> wallet;
    std::vector<CKey> keys;

    KeyedWallet() {
        auto database = std::make_unique<MemoryDatabase>();
        db = database.get();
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
    LegacyScriptPubKeyMan& Manager() const { return *wallet->GetLegacyKeyManager(); }
    // Stored records whose key starts with the record type `type`.
    size_t CountRecords(const std::string& type) const {
        size_t n = 0;
        for (const auto& [key, value] : db->store) {
            if (key.size() > type.size() && key[0] == type.size() &&
                std::string(key.begin() + 1, key.begin() + 1 + type.size()) == type) {
                ++n;
            }
        }
        return n;
    }
    bool SignsWithEveryKey() const {
        for (const CKey& key : keys) {
            CKey found;
            if (!Manager().LookupKey(KeyId(key.DerivePubKey()), found)) return false;
            if (found.DerivePubKey() != key.DerivePubKey()) return false;
        }
        return true;
    }
    bool SpendSecretPresent() const {
        ScriptPubKeyMan* mweb = wallet->GetKeyManagerForOutputType(OutputType::MWEB, false);
        return mweb && mweb->MwebKeychain() && mweb->MwebKeychain()->HasSpendSecret();
    }
};

const SecurePassphrase PASS_A{"correct horse"};
const SecurePassphrase PASS_B{"battery staple"};

}  // namespace

TEST(WalletEncryption, EncryptedWalletHoldsOneMasterKeyAndOnlyEncryptedKeys) {
    KeyedWallet w;
    ASSERT_TRUE(w.SpendSecretPresent());
    ASSERT_TRUE(w.wallet->EncryptWithPassphrase(PASS_A));
    EXPECT_FALSE(w.wallet->EncryptWithPassphrase(PASS_B));

    ASSERT_EQ(w.wallet->m_master_keys.size(), 1u);
    EXPECT_EQ(w.wallet->m_master_keys.begin()->first, 1u);
    EXPECT_GE(w.wallet->m_master_keys.begin()->second.nDeriveIterations, 25000u);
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
    EXPECT_EQ(w.wallet->m_master_key_max_id, 0u);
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
        w.wallet->m_master_keys[2] = w.wallet->m_master_keys[1];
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
