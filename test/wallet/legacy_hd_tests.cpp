// The legacy manager's HD chain against the independent model's table
// (test/wallet/model/hd_keys_model.py, test/data/hd_keys_model.txt): the
// receiving and change children, the MWEB secrets and spend keys, their
// metadata, the skipping of held children, retired chains, the split
// upgrade and the keychain object's life.
#include <gtest/gtest.h>
#include <util/bip32.h>
#include <util/log_capture.h>
#include <wallet/model_seed.h>

#include <string>

namespace {

using spkmtest::Hex;
using spkmtest::KeypoolOption;

// Drives the legacy key manager through seeding, pool filling, derivation, seed replacement and
// upgrade, and compares the keys, metadata and counters with the rows of `table`. The tests work
// on the fixture's `storage` and `db`: a test sets the version, flags or lock state in `storage`,
// calls the manager, then looks at the manager's answers and often at the records in `db` too.
// Many start from ManagerWithModelSeed, since a known seed is what makes the children predictable;
// ActivateRandomSeed later turns that seed's chain into a retired one. A KeypoolOption has to be
// in place before the pool is filled, because pool indexes and counters follow from its size.
constexpr uint32_t H = 0x80000000;

// Adds lookups that turn the table's hex text into the types the manager hands out, or the
// manager's bytes into the table's text.
class LegacyHd : public spkmtest::ModelWalletTest {
protected:
    CPubKey TablePubKey(const std::string& path) const {
        return CPubKey(testlib::FromHex(table.At(path).pubkey));
    }
    // Searches by the row's own index, not its position. A missing row throws, so the test fails
    // there instead of comparing against an empty key.
    CPubKey TableMwebSpendKey(uint32_t index) const {
        for (const auto& row : table.mweb) {
            if (row.index == index) return CPubKey(testlib::FromHex(row.spend_pubkey));
        }
        throw std::runtime_error("no MWEB row");
    }
    std::string Fingerprint(const KeyMetadataRecord& meta) const {
        return testlib::ToHex(meta.key_origin.fingerprint, 4);
    }
};

TEST_F(LegacyHd, PoolKeysAreTheModelsChildrenWithTheirMetadata) {
    // Three keys for each of three purposes: pool indexes 1 to 3 are receiving, 4 to 6 MWEB and 7
    // to 9 change.
    KeypoolOption keypool(3);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    // Receiving keys first, then MWEB, then change.
    const struct {
        int64_t index;
        std::string path;
    } children[] = {{1, "m/0'/0'/0'"}, {2, "m/0'/0'/1'"}, {3, "m/0'/0'/2'"},
                    {7, "m/0'/1'/0'"}, {8, "m/0'/1'/1'"}, {9, "m/0'/1'/2'"}};
    // A seed is named by the hash of its public key; the same id must appear in the metadata and
    // in the chain record.
    const uint160 seed_id = KeyId(spkmtest::ModelSeed().DerivePubKey());
    for (const auto& child : children) {
        SCOPED_TRACE(child.path);
        // The pool index leads to the public key, and the key to its metadata, so a wrong order of
        // filling shows up as a wrong path.
        const KeyPoolEntry entry = spkmtest::ReadPool(db, child.index);
        EXPECT_EQ(Hex(entry.vchPubKey), table.At(child.path).pubkey);
        const auto meta = manager->MetadataFor(PKHash(entry.vchPubKey));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->hdKeypath, child.path);
        EXPECT_TRUE(meta->origin_known);
        EXPECT_EQ(Fingerprint(*meta), table.master_fingerprint);
        std::vector<uint32_t> path;
        ASSERT_TRUE(ParseKeyPath(child.path, path));
        EXPECT_EQ(meta->key_origin.path, path);
        EXPECT_EQ(meta->seed_key_id, seed_id);
        // An ordinary child carries no MWEB index; its absence is what tells the two kinds of
        // metadata apart.
        EXPECT_FALSE(meta->mweb_index);
        // The stored metadata is the same.
        const KeyMetadataRecord stored = spkmtest::ReadKeyMeta(db, entry.vchPubKey);
        EXPECT_EQ(stored.hdKeypath, child.path);
        EXPECT_EQ(stored.key_origin.path, path);
        KeyOrigin origin;
        ASSERT_TRUE(manager->LookupKeyOrigin(KeyId(entry.vchPubKey), origin));
        EXPECT_EQ(origin.path, path);
        EXPECT_EQ(testlib::ToHex(origin.fingerprint, 4), table.master_fingerprint);
    }
    // The MWEB pool starts after the two keys the keychain made at once.
    for (int64_t index = 4; index <= 6; ++index) {
        // Pool index 4 holds MWEB key 2, index 5 key 3 and index 6 key 4, because keys 0 and 1
        // took no place in the pool.
        const uint32_t mweb_index = static_cast<uint32_t>(index - 2);
        const KeyPoolEntry entry = spkmtest::ReadPool(db, index);
        EXPECT_TRUE(entry.mweb);
        // The comparison with the table stops at index 3; key 4 is checked through its metadata
        // alone.
        if (mweb_index <= 3) {
            EXPECT_EQ(entry.vchPubKey, TableMwebSpendKey(mweb_index));
        }
        const auto meta = manager->MetadataFor(PKHash(entry.vchPubKey));
        ASSERT_TRUE(meta);
        EXPECT_EQ(meta->hdKeypath, "x/" + std::to_string(mweb_index));
        EXPECT_EQ(meta->mweb_index, mweb_index);
        // The origin path of an MWEB key is the bare index as its one element, without the
        // hardened bit that the other children's elements carry.
        EXPECT_EQ(meta->key_origin.path, std::vector<uint32_t>{mweb_index});
        EXPECT_EQ(Fingerprint(*meta), table.master_fingerprint);
    }
    const HDChain chain = spkmtest::ReadChain(db);
    EXPECT_EQ(chain.external_counter, 3u);
    EXPECT_EQ(chain.internal_counter, 3u);
    // Two keys from the keychain plus three for the pool, indexes 0 to 4, so 5 is the next one
    // free.
    EXPECT_EQ(chain.mweb_counter, 5u);
    EXPECT_EQ(chain.seed_id, seed_id);
}

TEST_F(LegacyHd, TheKeychainHoldsTheModelsSecretsAndItsFirstTwoKeys) {
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    const mw::Keychain::Ptr keychain = manager->MwebKeychain();
    ASSERT_TRUE(keychain);
    EXPECT_EQ(testlib::ToHex(keychain->GetScanSecret()), table.At("m/0'/100'/0'").secret);
    // The manager's own copy of the scan secret must agree with the one inside the keychain.
    EXPECT_EQ(testlib::ToHex(manager->MwebScanSecret()), table.At("m/0'/100'/0'").secret);
    for (const auto& row : table.mweb) {
        if (row.index > 3) continue;
        EXPECT_EQ(testlib::ToHex(keychain->DeriveSpendKey(row.index)), row.spend_key);
    }
    // Indexes 0 and 1 are stored keys, not pool keys.
    for (uint32_t index : {0u, 1u}) {
        const CPubKey key = TableMwebSpendKey(index);
        EXPECT_TRUE(manager->HasKey(KeyId(key)));
        // Being held and being in the pool are separate: these keys can be found by id but are
        // never handed out from the pool.
        EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(key)));
        EXPECT_EQ(spkmtest::ReadKeyMeta(db, key).hdKeypath, "x/" + std::to_string(index));
    }
    const HDChain chain = spkmtest::ReadChain(db);
    EXPECT_EQ(chain.version, HDChain::VERSION_MWEB_SCAN_KEY);
    // No top-up has run in this test, so the counter stands just past indexes 0 and 1.
    EXPECT_EQ(chain.mweb_counter, 2u);
    ASSERT_TRUE(chain.mweb_scan_key);
    EXPECT_EQ(testlib::ToHex(*chain.mweb_scan_key), table.At("m/0'/100'/0'").secret);

    // Run again: neither the chain nor new keys are written.
    const int changes = db.changes;
    manager->LoadMWEBKeychain();
    EXPECT_EQ(db.changes, changes);
    EXPECT_EQ(manager->ActiveHDChain().mweb_counter, 2u);
    // Compares pointers: a second load must keep the same object, or earlier holders would be left
    // with a stale one.
    EXPECT_EQ(manager->MwebKeychain(), keychain);
}

TEST_F(LegacyHd, AHeldChildIsSkipped) {
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    HDChain chain = manager->ActiveHDChain();
    // Moves the next child to derive to 5, the very one that is put into the store below.
    chain.external_counter = 5;
    manager->LoadHDChainRecord(chain);
    // Child 5 is already in the store (imported, say).
    // The key pool is taken from under the wallet's lock, as the wallet does.
    LOCK(manager->WalletLock());
    ASSERT_TRUE(manager->AddKeyPubKey(spkmtest::KeyFromHex(table.At("m/0'/0'/5'").secret),
                                      TablePubKey("m/0'/0'/5'")));
    for (const char* path : {"m/0'/0'/6'", "m/0'/0'/7'"}) {
        CPubKey key;
        ASSERT_TRUE(manager->TakeKeyFromPool(key, OutputType::LEGACY, false));
        EXPECT_EQ(Hex(key), table.At(path).pubkey);
        EXPECT_EQ(manager->MetadataFor(PKHash(key))->hdKeypath, path);
    }
    const auto meta = manager->MetadataFor(PKHash(TablePubKey("m/0'/0'/6'")));
    // `H` is the hardened bit, so this is m/0'/0'/6' as numbers: 0 | H, 0 | H, 6 | H.
    EXPECT_EQ(meta->key_origin.path, (std::vector<uint32_t>{H, H, 6 | H}));
    // The counter names the next child to try. From 5 it passes the held child, then makes 6 and
    // 7, and so ends at 8, in memory as on disk.
    EXPECT_EQ(manager->ActiveHDChain().external_counter, 8u);
    EXPECT_EQ(spkmtest::ReadChain(db).external_counter, 8u);
}

TEST_F(LegacyHd, BelowTheSplitEveryPurposeDerivesReceivingKeys) {
    // Set before the manager is made, because activating the seed already fixes the chain's
    // version and whether a keychain is built.
    storage.version = FEATURE_HD_KEYS;
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    EXPECT_FALSE(manager->MwebKeychain());
    EXPECT_EQ(manager->ActiveHDChain().version, HDChain::VERSION_HD_BASE);
    CPubKey change;
    LOCK(manager->WalletLock());
    // The last argument asks for a change key, yet the result is child 0 of the receiving branch.
    // The receiving request after it gets child 1, so both draw on one counter.
    ASSERT_TRUE(manager->TakeKeyFromPool(change, OutputType::LEGACY, true));
    EXPECT_EQ(Hex(change), table.At("m/0'/0'/0'").pubkey);
    CPubKey receiving;
    ASSERT_TRUE(manager->TakeKeyFromPool(receiving, OutputType::LEGACY, false));
    EXPECT_EQ(Hex(receiving), table.At("m/0'/0'/1'").pubkey);
    // An MWEB request has no keychain to go to; GenerateNewKey itself makes
    // a receiving key.
    CPubKey mweb;
    EXPECT_FALSE(manager->TakeKeyFromPool(mweb, OutputType::MWEB, false));
    HDChain chain = manager->ActiveHDChain();
    // GenerateNewKey is called directly here, under the key store's lock as well as the wallet's;
    // the pool calls above are made with the wallet's lock alone.
    LOCK(manager->cs_KeyStore);
    WalletRecordBatch batch(db);
    EXPECT_EQ(Hex(manager->GenerateNewKey(batch, chain, KeyPurpose::MWEB)),
              table.At("m/0'/0'/2'").pubkey);
    // A version-1 chain keeps only the receiving counter on disk.
    EXPECT_EQ(spkmtest::ReadChain(db).external_counter, 3u);
    EXPECT_EQ(spkmtest::ReadChain(db).version, HDChain::VERSION_HD_BASE);
}

TEST_F(LegacyHd, ARetiredChainDerivesWithoutWritingTheChainRecord) {
    KeypoolOption keypool(1000);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    // Kept because a retired chain is looked up by its seed id, which the active chain no longer
    // shows once the new seed is in.
    const uint160 old_seed = manager->ActiveHDChain().seed_id;
    spkmtest::ActivateRandomSeed(*manager);
    const HDChain active = spkmtest::ReadChain(db);
    ASSERT_NE(active.seed_id, old_seed);
    const auto retired = manager->RetiredHDChain(old_seed);
    ASSERT_TRUE(retired);
    // No receiving key was derived before the seed was replaced, so the top-up below starts from
    // child 0.
    EXPECT_EQ(retired->external_counter, 0u);

    // Key 1 of the old chain was used: 1000 keys must lie beyond it.
    LogCapture log;
    LOCK(manager->WalletLock());
    ASSERT_TRUE(manager->TopUpRetiredChain(old_seed, 1, KeyPurpose::EXTERNAL));
    // Key 1 used, 1000 beyond it: children 0 to 1001, which makes 1002. The log line below must
    // report the same number.
    EXPECT_EQ(manager->RetiredHDChain(old_seed)->external_counter, 1002u);
    for (const char* path : {"m/0'/0'/0'", "m/0'/0'/999'", "m/0'/0'/1000'"}) {
        EXPECT_TRUE(manager->HasKey(KeyId(TablePubKey(path)))) << path;
    }
    // The stored record must still describe the active seed. If the top-up wrote the retired chain
    // there, a reload would bring back the wrong seed.
    const HDChain after = spkmtest::ReadChain(db);
    EXPECT_EQ(after.seed_id, active.seed_id);
    EXPECT_EQ(after.external_counter, active.external_counter);
    EXPECT_NE(
        log.NewText().find("[test] inactive seed with id " + testlib::ToHex(old_seed.data(), 20) +
                           " added 1002 external keys\n"),
        std::string::npos);
}

TEST_F(LegacyHd, RetiredChainTopUpCounts) {
    KeypoolOption keypool(1000);
    const struct {
        KeyPurpose purpose;
        uint32_t counter;
        int64_t used_index;
        uint32_t counter_after;
    } cases[] = {
        {KeyPurpose::EXTERNAL, 500, 10, 1011},   // 511 keys
        {KeyPurpose::EXTERNAL, 1011, 10, 1011},  // none, still true
        {KeyPurpose::EXTERNAL, 1500, 10, 1500},
        {KeyPurpose::INTERNAL, 990, 995, 1996},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counter);
        // A new database and storage for each row, so that seeds and counters of earlier rows
        // can't affect the result.
        spkmtest::CountingDatabase fresh_db;
        spkmtest::TestStorage fresh{fresh_db};
        auto manager = spkmtest::ManagerWithModelSeed(fresh);
        HDChain old_chain = manager->ActiveHDChain();
        (c.purpose == KeyPurpose::INTERNAL ? old_chain.internal_counter
                                           : old_chain.external_counter) = c.counter;
        spkmtest::ActivateRandomSeed(*manager);
        // Recorded once the random seed is active, so the changed counter lands in the retired
        // chain that the top-up reads, not in the active one.
        manager->RecordHDChain(old_chain);
        LOCK(manager->WalletLock());
        // True is expected even where no key is needed: having enough keys counts as success.
        EXPECT_TRUE(manager->TopUpRetiredChain(old_chain.seed_id, c.used_index, c.purpose));
        const HDChain after = *manager->RetiredHDChain(old_chain.seed_id);
        EXPECT_EQ(
            c.purpose == KeyPurpose::INTERNAL ? after.internal_counter : after.external_counter,
            c.counter_after);
    }
}

TEST_F(LegacyHd, RetiredChainTopUpRefusals) {
    storage.encrypted = true;
    storage.master_key = SecureBytes(32, 7);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    const HDChain old_chain = manager->ActiveHDChain();
    spkmtest::ActivateRandomSeed(*manager);
    LOCK(manager->WalletLock());
    // An all-zero id names no chain this manager has retired, so the call is refused although the
    // wallet is unlocked.
    EXPECT_FALSE(manager->TopUpRetiredChain(uint160(), 0, KeyPurpose::EXTERNAL));
    storage.locked = true;
    // The seed is known this time, but hardened children can be derived only from a private key,
    // which a locked wallet can't give.
    EXPECT_FALSE(manager->TopUpRetiredChain(old_chain.seed_id, 0, KeyPurpose::EXTERNAL));
}

TEST_F(LegacyHd, ChildKeyFailures) {
    // No seed key in the store.
    {
        LegacyScriptPubKeyMan manager(storage);
        HDChain chain;
        // The chain names the seed by its id, but the seed key itself is never added, so the
        // derivation finds the name and no secret.
        chain.seed_id = KeyId(spkmtest::ModelSeed().DerivePubKey());
        manager.LoadHDChainRecord(chain);
        LOCK2(manager.WalletLock(), manager.cs_KeyStore);
        WalletRecordBatch batch(db);
        try {
            manager.GenerateNewKey(batch, chain, KeyPurpose::EXTERNAL);
            // Reached only if nothing was thrown; without it a call that succeeds would let the
            // test pass.
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DeriveNewChildKey: seed not found");
        }
    }
    // An MWEB key without a keychain (private keys came back after the
    // keychain was wiped away, say).
    {
        spkmtest::CountingDatabase other_db;
        // The blank flag has to be there before the seed is activated, since activation is the
        // point at which the keychain would be built.
        spkmtest::TestStorage blank{other_db, FEATURE_LATEST, WALLET_FLAG_BLANK_WALLET};
        LegacyScriptPubKeyMan manager(blank);
        spkmtest::ActivateSeed(manager, spkmtest::ModelSeed());
        EXPECT_FALSE(manager.MwebKeychain());  // blank while the seed was activated
        HDChain chain = manager.ActiveHDChain();
        LOCK2(manager.WalletLock(), manager.cs_KeyStore);
        WalletRecordBatch batch(other_db);
        KeyMetadataRecord meta;
        CKey key;
        try {
            // Called below GenerateNewKey, so that the MWEB purpose reaches the derivation itself.
            manager.DeriveNewChildKey(batch, meta, key, chain, KeyPurpose::MWEB);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "DeriveNewChildKey: MWEB keychain not found");
        }
    }
}

TEST_F(LegacyHd, OneKeychainObjectWhoseSpendSecretIsSetAndWipedInPlace) {
    storage.encrypted = true;
    storage.master_key = SecureBytes(32, 9);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    const mw::Keychain::Ptr keychain = manager->MwebKeychain();
    ASSERT_TRUE(keychain && keychain->HasSpendSecret());

    // The lock state changes first, then LoadMWEBKeychain brings the existing keychain into line:
    // the spend secret goes, the scan secret stays, and the pointer held here remains the
    // manager's own.
    storage.locked = true;
    manager->LoadMWEBKeychain();
    EXPECT_EQ(manager->MwebKeychain(), keychain);
    EXPECT_FALSE(keychain->HasSpendSecret());
    EXPECT_EQ(testlib::ToHex(keychain->GetScanSecret()), table.At("m/0'/100'/0'").secret);

    storage.locked = false;
    manager->LoadMWEBKeychain();
    EXPECT_EQ(manager->MwebKeychain(), keychain);
    ASSERT_TRUE(keychain->HasSpendSecret());
    // Takes the row by position, so the table has to list its MWEB rows in order from index 0,
    // with index 3 in the fourth place.
    EXPECT_EQ(testlib::ToHex(keychain->DeriveSpendKey(3)), table.mweb[3].spend_key);

    // A new seed builds a new keychain; the old one keeps no spend secret.
    spkmtest::ActivateRandomSeed(*manager);
    EXPECT_NE(manager->MwebKeychain(), keychain);
    EXPECT_FALSE(keychain->HasSpendSecret());
    EXPECT_TRUE(manager->MwebKeychain()->HasSpendSecret());

    // The manager's end leaves holders of the keychain without the secret.
    const mw::Keychain::Ptr last = manager->MwebKeychain();
    manager.reset();
    EXPECT_FALSE(last->HasSpendSecret());
}

TEST_F(LegacyHd, ALockedWalletGetsAScanOnlyKeychainOrNone) {
    storage.encrypted = true;
    storage.master_key = SecureBytes(32, 3);
    // A chain loaded without a scan key, locked: the pointer stays null.
    {
        LegacyScriptPubKeyMan manager(storage);
        HDChain chain;
        chain.seed_id = KeyId(spkmtest::ModelSeed().DerivePubKey());
        // Locked before the chain is loaded, so there is neither a stored scan key nor a seed from
        // which to derive one. The lock stays on for the next block too.
        storage.locked = true;
        manager.LoadHDChainRecord(chain);
        manager.LoadMWEBKeychain();
        EXPECT_FALSE(manager.MwebKeychain());
        EXPECT_TRUE(manager.MwebScanSecret().IsNull());
    }
    // With the stored scan key: a keychain that recognises but cannot derive.
    {
        LegacyScriptPubKeyMan manager(storage);
        HDChain chain;
        chain.seed_id = KeyId(spkmtest::ModelSeed().DerivePubKey());
        const std::vector<unsigned char> scan = testlib::FromHex(table.At("m/0'/100'/0'").secret);
        chain.mweb_scan_key = SecureBytes(scan.begin(), scan.end());
        manager.LoadHDChainRecord(chain);
        // The scan secret comes from the loaded chain record alone, before any keychain exists.
        EXPECT_EQ(testlib::ToHex(manager.MwebScanSecret()), table.At("m/0'/100'/0'").secret);
        manager.LoadMWEBKeychain();
        ASSERT_TRUE(manager.MwebKeychain());
        EXPECT_FALSE(manager.MwebKeychain()->HasSpendSecret());
        EXPECT_EQ(testlib::ToHex(manager.MwebKeychain()->GetScanSecret()),
                  table.At("m/0'/100'/0'").secret);
    }
}

TEST_F(LegacyHd, UpgradeFromPreHdToSplit) {
    KeypoolOption keypool(2);
    // A version from before HD keys, set first so that the manager starts without a seed and fills
    // its pool with unrelated keys at indexes 1 and 2.
    storage.version = FEATURE_COMPRESSED_KEYS;
    LegacyScriptPubKeyMan manager(storage);
    // A pre-HD wallet makes random keys.
    ASSERT_TRUE(manager.CanMakeKeys());
    ASSERT_TRUE(manager.TopUp());
    ASSERT_EQ(manager.ExternalPoolIndexes(), (std::set<int64_t>{1, 2}));
    ASSERT_FALSE(manager.UsesHdKeys());

    LogCapture log;
    bilingual_str error;
    ASSERT_TRUE(manager.Upgrade(FEATURE_COMPRESSED_KEYS, FEATURE_LATEST, error));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("[test] Upgrading wallet to HD\n"), std::string::npos);
    EXPECT_NE(text.find("[test] Upgrading wallet to use HD chain split\n"), std::string::npos);
    EXPECT_TRUE(manager.UsesHdKeys());
    // The old entries keep their indexes but leave the receiving pool for a pool of their own. The
    // next line checks that the mark is stored too, so the division survives a reload.
    EXPECT_EQ(manager.PreSplitPoolIndexes(), (std::set<int64_t>{1, 2}));
    for (int64_t index : {1, 2}) EXPECT_TRUE(spkmtest::ReadPool(db, index).pre_split);
    // The pool was filled, including the new chains.
    EXPECT_EQ(manager.ExternalPoolIndexes().size(), 2u);
    EXPECT_EQ(manager.InternalPoolIndexes().size(), 2u);
    EXPECT_GE(spkmtest::ReadChain(db).version, HDChain::VERSION_MWEB);
}

TEST_F(LegacyHd, UpgradeReportsKeysItCannotMake) {
    storage.version = FEATURE_COMPRESSED_KEYS;
    storage.encrypted = true;
    storage.master_key = SecureBytes(32, 5);
    LegacyScriptPubKeyMan manager(storage);
    // Unlocked for the seed; the wallet locks as soon as the seed is active,
    // so the top-up meets a locked wallet.
    const boost::signals2::scoped_connection lock_after =
        manager.AddressAvailabilityChanged.connect([this] { storage.locked = true; });
    bilingual_str error;
    EXPECT_FALSE(manager.Upgrade(FEATURE_COMPRESSED_KEYS, FEATURE_LATEST, error));
    EXPECT_EQ(error.m_original, "Unable to generate keys");
}

TEST_F(LegacyHd, SetupKeyGeneration) {
    KeypoolOption keypool(1);
    LegacyScriptPubKeyMan manager(storage);
    // With a current wallet version and no seed there is nothing to derive from, unlike the pre-HD
    // wallet above, which makes random keys.
    EXPECT_FALSE(manager.CanMakeKeys());
    ASSERT_TRUE(manager.SetupKeyGeneration());
    EXPECT_TRUE(manager.UsesHdKeys());
    EXPECT_EQ(manager.ExternalPoolIndexes().size(), 1u);
    // A manager that can make keys keeps its seed unless forced.
    const uint160 seed = manager.ActiveHDChain().seed_id;
    // False here means that nothing was done, and the unchanged seed id on the next line confirms
    // it.
    EXPECT_FALSE(manager.SetupKeyGeneration());
    EXPECT_EQ(manager.ActiveHDChain().seed_id, seed);
    ASSERT_TRUE(manager.SetupKeyGeneration(true));
    EXPECT_NE(manager.ActiveHDChain().seed_id, seed);
    // Forcing a new seed doesn't drop the old one; its chain is kept as retired, so its keys can
    // still be topped up.
    EXPECT_TRUE(manager.RetiredHDChain(seed));
    // Locked: refused.
    storage.encrypted = true;
    storage.locked = true;
    // Force overrides the check for an existing seed, but not the lock.
    EXPECT_FALSE(manager.SetupKeyGeneration(true));
}

TEST_F(LegacyHd, SeedMetadataAndKeyOriginUpgrade) {
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    const CPubKey seed = spkmtest::ModelSeed().DerivePubKey();
    const auto seed_meta = manager->MetadataFor(PKHash(seed));
    ASSERT_TRUE(seed_meta);
    // The seed is not a child of anything, so its path is the mark "s"; it names itself as its
    // seed and has no known origin.
    EXPECT_EQ(seed_meta->hdKeypath, "s");
    EXPECT_EQ(seed_meta->seed_key_id, KeyId(seed));
    EXPECT_FALSE(seed_meta->origin_known);

    // An old child key whose metadata has a path but no origin.
    const CPubKey child = TablePubKey("m/0'/0'/999'");
    // The creation time 1234 serves as a marker: the upgrade may fill in the origin and raise the
    // version from 10 to 12, but must leave this value alone.
    KeyMetadataRecord old(1234);
    old.version = 10;
    old.hdKeypath = "m/0'/0'/999'";
    old.seed_key_id = KeyId(seed);
    manager->LoadKeyMetadataRecord(KeyId(child), old);
    ASSERT_TRUE(
        manager->AddKeyPubKey(spkmtest::KeyFromHex(table.At("m/0'/0'/999'").secret), child));
    // Works out the origin from the path text and the seed, then writes the record back, which is
    // why the result is read from the database.
    manager->LoadKeyMetadataFromPath();
    const KeyMetadataRecord upgraded = spkmtest::ReadKeyMeta(db, child);
    EXPECT_TRUE(upgraded.origin_known);
    EXPECT_EQ(upgraded.version, 12);
    EXPECT_EQ(testlib::ToHex(upgraded.key_origin.fingerprint, 4), table.master_fingerprint);
    EXPECT_EQ(upgraded.key_origin.path, (std::vector<uint32_t>{H, H, 999 | H}));
    EXPECT_EQ(upgraded.create_time, 1234);

    // An MWEB key's origin is its index, whatever its record says of the
    // origin: "x/5" is no path to read it from.
    KeyMetadataRecord mweb(1234);
    mweb.hdKeypath = "x/5";
    mweb.seed_key_id = KeyId(seed);
    mweb.mweb_index = 5;
    // A random key will do, since the case turns on the record's path and MWEB index, not on how
    // the key was derived.
    manager->LoadKeyMetadataRecord(KeyId(spkmtest::NewKey().DerivePubKey()), mweb);
    EXPECT_NO_THROW(manager->LoadKeyMetadataFromPath());

    // A path that does not parse.
    const CPubKey other = TablePubKey("m/0'/0'/1000'");
    // Reuses the earlier record with a broken path and is loaded after the good ones, because from
    // here on the upgrade throws while the flag is unset.
    old.hdKeypath = "m/0'/x";
    manager->LoadKeyMetadataRecord(KeyId(other), old);
    try {
        manager->LoadKeyMetadataFromPath();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid stored hdKeypath");
    }
    // Nothing happens once the flag is set.
    storage.flags |= WALLET_FLAG_KEY_ORIGIN_METADATA;
    // The broken record is still loaded, so the lack of an error shows that the flag ends the call
    // before any path is parsed.
    EXPECT_NO_THROW(manager->LoadKeyMetadataFromPath());
}

}  // namespace
