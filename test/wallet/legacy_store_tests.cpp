// The legacy key store: storing keys plain and encrypted, loading records,
// the first key time, look-ups, watch-only scripts, encryption and the
// check of a master key.
#include <gtest/gtest.h>
#include <key_io.h>
#include <util/log_capture.h>
#include <wallet/crypter.h>
#include <wallet/spkm_test_util.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using spkmtest::NewKey;

using spkmtest::Hex;

std::vector<unsigned char> EncryptedUnder(const SecureBytes& master, const CKey& key) {
    std::vector<unsigned char> secret;
    if (!EncryptKeySecret(master, key, key.DerivePubKey(), secret)) {
        throw std::runtime_error("encryption failed");
    }
    return secret;
}

class LegacyStore : public ::testing::Test {
protected:
    const SecureBytes master = SecureBytes(32, 0x11);
    const SecureBytes other_master = SecureBytes(32, 0x22);
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db, FEATURE_COMPRESSED_KEYS};
};

TEST_F(LegacyStore, ALockedEncryptedStoreRefusesKeys) {
    storage.encrypted = true;
    storage.locked = true;
    LegacyScriptPubKeyMan manager(storage);
    const CKey key = NewKey();
    EXPECT_FALSE(WITH_LOCK(manager.WalletLock(), manager.StoreKey(key, key.DerivePubKey())));
    EXPECT_FALSE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    EXPECT_FALSE(manager.HasKey(KeyId(key.DerivePubKey())));
    EXPECT_FALSE(manager.HoldsPrivateKeys());
    EXPECT_EQ(db.changes, 0);

    // Unlocked, the key is stored encrypted, "ckey" only.
    storage.master_key = master;
    storage.locked = false;
    ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    EXPECT_EQ(db.CountRecords(DBKeys::CRYPTED_KEY), 1u);
    EXPECT_EQ(db.CountRecords(DBKeys::KEY), 0u);
    CKey found;
    ASSERT_TRUE(manager.LookupKey(KeyId(key.DerivePubKey()), found));
    EXPECT_EQ(found, key);
    storage.locked = true;
    EXPECT_FALSE(manager.LookupKey(KeyId(key.DerivePubKey()), found));
    EXPECT_TRUE(manager.HasKey(KeyId(key.DerivePubKey())));
    CPubKey pubkey;
    EXPECT_TRUE(manager.LookupPubKey(KeyId(key.DerivePubKey()), pubkey));
}

TEST_F(LegacyStore, RedeemScriptsOverTheLimitAreLoadedAsAWarning) {
    LegacyScriptPubKeyMan manager(storage);
    const std::vector<unsigned char> ops(521, OP_TRUE);
    const CScript at_limit(ops.begin(), ops.end() - 1);
    const CScript over(ops.begin(), ops.end());
    LogCapture log;
    EXPECT_TRUE(manager.LoadCScript(at_limit));
    EXPECT_TRUE(manager.LoadCScript(over));
    EXPECT_TRUE(manager.HasScript(ScriptId(at_limit)));
    EXPECT_FALSE(manager.HasScript(ScriptId(over)));
    EXPECT_NE(log.NewText().find("[test] LoadCScript: Warning: This wallet contains a redeemScript "
                                 "of size 521 which exceeds maximum size 520 thus can never be "
                                 "redeemed. Do not use address " +
                                 DestinationToAddressText(ScriptHash(over)) + ".\n"),
              std::string::npos);
    EXPECT_EQ(db.changes, 0);
}

TEST_F(LegacyStore, FirstKeyTime) {
    const struct {
        std::vector<int64_t> times;
        int64_t first;
    } cases[] = {
        {{}, 0},           {{0}, 1},          {{1}, 1},           {{1, 500}, 1},
        {{500, 300}, 300}, {{300, 500}, 300}, {{500, 0, 200}, 1},
    };
    for (const auto& c : cases) {
        LegacyScriptPubKeyMan manager(storage);
        for (int64_t time : c.times) {
            LOCK(manager.cs_KeyStore);
            manager.UpdateFirstKeyTime(time);
        }
        EXPECT_EQ(manager.FirstKeyTime(), c.first);
    }
    // Metadata records carry theirs.
    LegacyScriptPubKeyMan manager(storage);
    manager.LoadKeyMetadataRecord(KeyId(NewKey().DerivePubKey()), KeyMetadataRecord(700));
    manager.LoadScriptMetadataRecord(ScriptId(CScript() << OP_TRUE), KeyMetadataRecord(600));
    EXPECT_EQ(manager.FirstKeyTime(), 600);
}

TEST_F(LegacyStore, KeyOriginsWithAndWithoutMetadata) {
    LegacyScriptPubKeyMan manager(storage);
    const KeyId id(NewKey().DerivePubKey());
    KeyOrigin origin;
    origin.path = {7, 8};
    ASSERT_TRUE(manager.LookupKeyOrigin(id, origin));
    EXPECT_EQ(std::vector<unsigned char>(origin.fingerprint, origin.fingerprint + 4),
              std::vector<unsigned char>(id.data(), id.data() + 4));
    EXPECT_EQ(origin.path, (std::vector<uint32_t>{7, 8}));

    KeyMetadataRecord meta;
    meta.origin_known = true;
    meta.key_origin.path = {0x80000000, 3};
    std::fill(meta.key_origin.fingerprint, meta.key_origin.fingerprint + 4, 0xAB);
    manager.LoadKeyMetadataRecord(id, meta);
    ASSERT_TRUE(manager.LookupKeyOrigin(id, origin));
    EXPECT_EQ(origin, meta.key_origin);
}

TEST_F(LegacyStore, WatchOnlyScripts) {
    LegacyScriptPubKeyMan manager(storage);
    std::vector<bool> signals;
    const boost::signals2::scoped_connection watching =
        manager.WatchOnlyChanged.connect([&](bool have) { signals.push_back(have); });
    const CKey key = NewKey();
    const CPubKey pubkey = key.DerivePubKey();
    const CScript pkh = DestinationToOutputScript(PKHash(pubkey));
    const CScript pk = PubKeyOutputScript(pubkey);

    ASSERT_TRUE(manager.AddWatchOnlyScript(pkh, 1234));
    ASSERT_TRUE(manager.AddWatchOnlyScript(pk));
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 2u);
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHMETA), 2u);
    // A watched raw key makes its key known and its witness script learnt.
    CPubKey watched;
    ASSERT_TRUE(manager.LookupWatchPubKey(KeyId(pubkey), watched));
    EXPECT_EQ(watched, pubkey);
    EXPECT_TRUE(manager.HasScript(ScriptId(DestinationToOutputScript(WitnessV0KeyHash(pubkey)))));
    EXPECT_EQ(manager.IsMine(pkh), Ownership::WATCH_ONLY);
    // The metadata of a watched script that names no held key.
    const auto meta = manager.MetadataFor(PKHash(pubkey));
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->create_time, 1234);
    EXPECT_EQ(manager.FirstKeyTime(), 1);  // the raw key's script came without a time

    // The private key ends both watch-only scripts; the last removal says so.
    ASSERT_TRUE(manager.AddKeyPubKey(key, pubkey));
    EXPECT_FALSE(manager.HasWatchOnlyScripts());
    EXPECT_EQ(signals, (std::vector<bool>{true, true, false}));
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 0u);
    EXPECT_EQ(manager.IsMine(pkh), Ownership::SPENDABLE);
    EXPECT_FALSE(manager.LookupWatchPubKey(KeyId(pubkey), watched));
}

TEST_F(LegacyStore, EncryptionAndTheMasterKeyCheck) {
    LegacyScriptPubKeyMan manager(storage);
    std::vector<CKey> keys;
    for (int i = 0; i < 3; ++i) {
        keys.push_back(NewKey(i != 1));
        ASSERT_TRUE(manager.AddKeyPubKey(keys.back(), keys.back().DerivePubKey()));
    }
    ASSERT_EQ(db.CountRecords(DBKeys::KEY), 3u);
    {
        WalletRecordBatch batch(db);
        ASSERT_TRUE(manager.EncryptKeys(master, &batch));
    }
    storage.encrypted = true;
    storage.master_key = master;
    EXPECT_EQ(db.CountRecords(DBKeys::KEY), 0u);
    EXPECT_EQ(db.CountRecords(DBKeys::CRYPTED_KEY), 3u);
    for (const CKey& key : keys) {
        CKey found;
        ASSERT_TRUE(manager.LookupKey(KeyId(key.DerivePubKey()), found));
        EXPECT_EQ(found, key);
    }
    EXPECT_EQ(manager.ListKeyIds().size(), 3u);
    EXPECT_TRUE(manager.CheckMasterKey(master));
    EXPECT_FALSE(manager.CheckMasterKey(other_master));
    // A second encryption is refused and changes nothing.
    const auto records = db.Records();
    WalletRecordBatch batch(db);
    EXPECT_FALSE(manager.EncryptKeys(other_master, &batch));
    EXPECT_EQ(db.Records(), records);
    EXPECT_TRUE(manager.CheckMasterKey(master));
}

TEST_F(LegacyStore, UncheckedRecordsAreRewrittenOnceByTheRightKey) {
    storage.encrypted = true;
    storage.master_key = master;
    LegacyScriptPubKeyMan manager(storage);
    for (int i = 0; i < 4; ++i) {
        const CKey key = NewKey();
        ASSERT_TRUE(
            manager.LoadCryptedKey(key.DerivePubKey(), EncryptedUnder(master, key), i != 2));
    }
    // A wrong key fails at the first key and writes nothing.
    EXPECT_FALSE(manager.CheckMasterKey(other_master));
    EXPECT_EQ(db.changes, 0);
    // The right key checks and rewrites every record (metadata and "ckey").
    EXPECT_TRUE(manager.CheckMasterKey(master));
    EXPECT_EQ(db.CountRecords(DBKeys::CRYPTED_KEY), 4u);
    const int after_first = db.changes;
    EXPECT_GE(after_first, 8);
    // Now one good key suffices.
    EXPECT_TRUE(manager.CheckMasterKey(master));
    EXPECT_EQ(db.changes, after_first);

    // A refused rewrite leaves the records unchecked: the next unlock walks
    // them all again.
    LegacyScriptPubKeyMan refused(storage);
    for (int i = 0; i < 2; ++i) {
        const CKey key = NewKey();
        ASSERT_TRUE(refused.LoadCryptedKey(key.DerivePubKey(), EncryptedUnder(master, key), false));
    }
    db.changes = 0;
    db.refuse_at = 1;
    EXPECT_TRUE(refused.CheckMasterKey(master));
    db.refuse_at = 0;
    const int walked = db.changes;
    EXPECT_TRUE(refused.CheckMasterKey(master));
    EXPECT_GE(db.changes - walked, 4);
}

TEST_F(LegacyStore, SomeKeysDecryptingButNotAll) {
    storage.encrypted = true;
    storage.master_key = master;
    std::vector<CKey> keys = {NewKey(), NewKey(), NewKey()};
    std::sort(keys.begin(), keys.end(), [](const CKey& a, const CKey& b) {
        return KeyId(a.DerivePubKey()) < KeyId(b.DerivePubKey());
    });
    // The last key in id order is encrypted under another master key.
    LegacyScriptPubKeyMan manager(storage);
    for (size_t i = 0; i < keys.size(); ++i) {
        const SecureBytes& under = i + 1 == keys.size() ? other_master : master;
        ASSERT_TRUE(
            manager.LoadCryptedKey(keys[i].DerivePubKey(), EncryptedUnder(under, keys[i]), true));
    }
    // With the other key the first key fails: a wrong key.
    EXPECT_FALSE(manager.CheckMasterKey(other_master));
    // One good key is enough while every record was checked before...
    EXPECT_TRUE(manager.CheckMasterKey(master));
    // ...but an unchecked store walks them all.
    LegacyScriptPubKeyMan unchecked(storage);
    for (size_t i = 0; i < keys.size(); ++i) {
        const SecureBytes& under = i + 1 == keys.size() ? other_master : master;
        ASSERT_TRUE(unchecked.LoadCryptedKey(keys[i].DerivePubKey(), EncryptedUnder(under, keys[i]),
                                             false));
    }
    LogCapture log;
    try {
        unchecked.CheckMasterKey(master);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Error unlocking wallet: some keys decrypt but not all. Your wallet file may "
                     "be corrupt.");
    }
    EXPECT_NE(
        log.NewText().find("The wallet is probably corrupted: Some keys decrypt but not all.\n"),
        std::string::npos);
}

TEST_F(LegacyStore, AFileWithPlainAndEncryptedKeysIsRefused) {
    // Plain key records sort before encrypted ones, and before the master
    // key: the store holds a plain key when the encrypted one arrives.
    LegacyScriptPubKeyMan manager(storage);
    const CKey plain = NewKey(), encrypted = NewKey();
    ASSERT_TRUE(manager.LoadKey(plain, plain.DerivePubKey()));
    EXPECT_FALSE(
        manager.LoadCryptedKey(encrypted.DerivePubKey(), EncryptedUnder(master, encrypted), true));
    EXPECT_TRUE(manager.HasKey(KeyId(plain.DerivePubKey())));
    EXPECT_FALSE(manager.HasKey(KeyId(encrypted.DerivePubKey())));
}

// A whole-file load queues the plain keys and their metadata and enters
// them after the walk: the store ends as loading them one by one leaves it,
// a later record of an id winning, whatever was loaded in between.
TEST_F(LegacyStore, QueuedKeysEnterAsKeysLoadedOneByOne) {
    std::vector<std::pair<CPubKey, CKey>> records;
    for (int i = 0; i < 300; ++i) {
        const CKey key = NewKey(i % 7 != 0);
        records.emplace_back(key.DerivePubKey(), key);
    }
    // The first key's id again, with another secret: its public key is the
    // stored secret's.
    const CKey replacement = NewKey();
    records.emplace_back(records.front().first, replacement);

    LegacyScriptPubKeyMan one_by_one(storage);
    LegacyScriptPubKeyMan queued(storage);
    for (size_t i = 0; i < records.size(); ++i) {
        const auto& [pubkey, key] = records[i];
        const KeyMetadataRecord meta(1700000000 + static_cast<int64_t>(i));
        ASSERT_TRUE(one_by_one.LoadKey(key, pubkey));
        one_by_one.LoadKeyMetadataRecord(KeyId(pubkey), meta);
        std::pair<CPubKey, CKey>* slot = queued.NewQueuedKey();
        ASSERT_NE(slot, nullptr);
        *slot = records[i];
        queued.QueueKeyMetadataRecord(KeyId(pubkey), meta);
    }
    // A slot whose record failed to read is taken back.
    ASSERT_NE(queued.NewQueuedKey(), nullptr);
    queued.DropNewestQueuedKey();
    // Queued keys are held plain keys: an encrypted one is refused.
    const CKey encrypted = NewKey();
    EXPECT_FALSE(
        queued.LoadCryptedKey(encrypted.DerivePubKey(), EncryptedUnder(master, encrypted), true));
    EXPECT_TRUE(queued.ListKeyIds().empty());
    // The master key record sorts after the plain keys: once it is loaded,
    // no key is queued, but the queued ones still go in plain.
    storage.encrypted = true;
    EXPECT_EQ(queued.NewQueuedKey(), nullptr);
    queued.EnterQueuedKeys();
    // Compared as plain stores (an encrypted one lists only its encrypted
    // keys).
    storage.encrypted = false;

    EXPECT_EQ(queued.ListKeyIds(), one_by_one.ListKeyIds());
    EXPECT_EQ(queued.ListKeyIds().size(), 300u);
    EXPECT_EQ(queued.ListScriptIds(), one_by_one.ListScriptIds());
    EXPECT_FALSE(queued.ListScriptIds().empty());
    EXPECT_EQ(queued.FirstKeyTime(), one_by_one.FirstKeyTime());
    {
        LOCK(queued.cs_KeyStore);
        LOCK(one_by_one.cs_KeyStore);
        ASSERT_EQ(queued.KeyMetadata().size(), one_by_one.KeyMetadata().size());
        for (const auto& [id, meta] : one_by_one.KeyMetadata()) {
            const auto it = queued.KeyMetadata().find(id);
            ASSERT_NE(it, queued.KeyMetadata().end());
            EXPECT_EQ(it->second.create_time, meta.create_time);
        }
    }
    // A key is looked up under the wallet's lock, which comes before the
    // key store's.
    for (const KeyId& id : one_by_one.ListKeyIds()) {
        CKey expected, got;
        ASSERT_TRUE(one_by_one.LookupKey(id, expected));
        ASSERT_TRUE(queued.LookupKey(id, got));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end()));
        EXPECT_EQ(got.IsCompressed(), expected.IsCompressed());
    }
    CKey first;
    ASSERT_TRUE(queued.LookupKey(KeyId(records.front().first), first));
    EXPECT_TRUE(std::equal(first.begin(), first.end(), replacement.begin(), replacement.end()));
    // The last metadata record of the repeated id won.
    LOCK(queued.cs_KeyStore);
    EXPECT_EQ(queued.KeyMetadata().at(KeyId(records.front().first)).create_time,
              1700000000 + static_cast<int64_t>(records.size() - 1));
}

// A private key's public key is answered from the store, however the key
// came in (added, loaded one by one, loaded queued), in the key's own
// compression; after encryption from the encrypted entries, also while
// locked, when the secret cannot be had; and the plain side forgets the
// keys that encryption took away.
TEST_F(LegacyStore, PublicKeysOfPrivateKeysNeedNoSecret) {
    enum class Entry { ADDED, LOADED, QUEUED };
    for (const Entry entry : {Entry::ADDED, Entry::LOADED, Entry::QUEUED}) {
        SCOPED_TRACE(static_cast<int>(entry));
        spkmtest::CountingDatabase entry_db;
        spkmtest::TestStorage entry_storage{entry_db, FEATURE_COMPRESSED_KEYS};
        LegacyScriptPubKeyMan manager(entry_storage);
        const std::vector<CKey> keys = {NewKey(true), NewKey(false), NewKey(true)};
        for (const CKey& key : keys) {
            switch (entry) {
                case Entry::ADDED:
                    ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
                    break;
                case Entry::LOADED:
                    ASSERT_TRUE(manager.LoadKey(key, key.DerivePubKey()));
                    break;
                case Entry::QUEUED:
                    *manager.NewQueuedKey() = {key.DerivePubKey(), key};
                    break;
            }
        }
        if (entry == Entry::QUEUED) manager.EnterQueuedKeys();

        const auto expect_public_keys = [&](const char* when) {
            SCOPED_TRACE(when);
            for (const CKey& key : keys) {
                const CPubKey derived = key.DerivePubKey();
                CPubKey found;
                ASSERT_TRUE(manager.LookupPubKey(KeyId(derived), found));
                EXPECT_EQ(found, derived);
                EXPECT_EQ(found.size(), key.IsCompressed() ? 33u : 65u);
            }
            CPubKey found;
            EXPECT_FALSE(manager.LookupPubKey(KeyId(NewKey().DerivePubKey()), found));
        };
        expect_public_keys("plain");

        {
            WalletRecordBatch batch(entry_db);
            ASSERT_TRUE(manager.EncryptKeys(master, &batch));
        }
        entry_storage.encrypted = true;
        entry_storage.master_key = master;
        entry_storage.locked = true;
        CKey secret;
        EXPECT_FALSE(manager.LookupKey(KeyId(keys[0].DerivePubKey()), secret));
        expect_public_keys("encrypted and locked");
        entry_storage.locked = false;
        ASSERT_TRUE(manager.LookupKey(KeyId(keys[0].DerivePubKey()), secret));
        EXPECT_EQ(secret, keys[0]);
        expect_public_keys("unlocked");

        // Read as a plain store, nothing is left: the encryption moved every
        // key, public key included.
        entry_storage.encrypted = false;
        for (const CKey& key : keys) {
            CPubKey found;
            EXPECT_FALSE(manager.LookupPubKey(KeyId(key.DerivePubKey()), found));
            EXPECT_FALSE(manager.HasKey(KeyId(key.DerivePubKey())));
        }
    }
}

TEST_F(LegacyStore, ProvidersAndIdentity) {
    LegacyScriptPubKeyMan manager(storage);
    const CKey key = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    const CScript script = DestinationToOutputScript(PKHash(key.DerivePubKey()));
    const auto provider = manager.SolvingProviderFor(script);
    ASSERT_TRUE(provider);
    CKey secret;
    EXPECT_FALSE(provider->LookupKey(KeyId(key.DerivePubKey()), secret));
    EXPECT_FALSE(provider->HasKey(KeyId(key.DerivePubKey())));
    CPubKey pubkey;
    EXPECT_TRUE(provider->LookupPubKey(KeyId(key.DerivePubKey()), pubkey));
    CScript witness;
    EXPECT_TRUE(provider->LookupScript(
        ScriptId(DestinationToOutputScript(WitnessV0KeyHash(key.DerivePubKey()))), witness));
    EXPECT_TRUE(manager.HoldsPrivateKeys());
    EXPECT_EQ(manager.ManagerId(), uint256S("01"));
    EXPECT_FALSE(manager.UsesHdKeys());
}

}  // namespace
