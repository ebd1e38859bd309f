// The legacy key pool: the four pools and their indexes, top-up, reserve,
// keep and return, hand-out, keys seen paid on the chain, the pre-split pool
// and the statistics.
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <wallet/model_seed.h>

#include <set>
#include <string>

namespace {

using spkmtest::Hex;
using spkmtest::KeypoolOption;

constexpr uint32_t H = 0x80000000;

std::set<int64_t> Range(int64_t from, int64_t to) {
    std::set<int64_t> out;
    for (int64_t i = from; i <= to; ++i) out.insert(i);
    return out;
}

class LegacyPool : public spkmtest::ModelWalletTest {
protected:
};

TEST_F(LegacyPool, ANewSplitWalletWithAKeychainGetsThreeThousandKeys) {
    KeypoolOption keypool(1000);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    LogCapture log;
    // In transactions of a thousand keys, not a commit per record.
    int commits = 0;
    db.hooks.on_commit = [&] { ++commits; };
    ASSERT_TRUE(manager->TopUp());
    db.hooks.on_commit = nullptr;
    EXPECT_EQ(commits, 3);
    EXPECT_EQ(manager->ExternalPoolIndexes(), Range(1, 1000));
    EXPECT_EQ(manager->MwebPoolIndexes(), Range(1001, 2000));
    EXPECT_EQ(manager->InternalPoolIndexes(), Range(2001, 3000));
    EXPECT_NE(log.NewText().find("[test] keypool added 3000 keys (1000 internal, 1000 MWEB), "
                                 "size=3000 (1000 internal, 1000 MWEB)\n"),
              std::string::npos);
    // The first pooled MWEB key is address index 2: 0 and 1 are the
    // keychain's own.
    EXPECT_EQ(Hex(spkmtest::ReadPool(db, 1001).vchPubKey), table.mweb[2].spend_pubkey);
    EXPECT_EQ(manager->MetadataFor(PKHash(spkmtest::ReadPool(db, 1001).vchPubKey))->hdKeypath,
              "x/2");
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 3000u);
    EXPECT_EQ(manager->PoolKeyCount(), 2000u);  // MWEB keys not counted
    EXPECT_EQ(manager->ExternalPoolKeyCount(), 1000u);
    EXPECT_EQ(manager->MaxKeypoolIndex(), 3000);
}

TEST_F(LegacyPool, TopUpMakesOnlyWhatIsMissing) {
    KeypoolOption keypool(7);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    ASSERT_EQ(manager->MaxKeypoolIndex(), 21);
    LogCapture log;
    ASSERT_TRUE(manager->TopUp(5));
    EXPECT_EQ(manager->MaxKeypoolIndex(), 21);
    EXPECT_EQ(log.NewText().find("keypool added"), std::string::npos);
    ASSERT_TRUE(manager->TopUp(8));
    EXPECT_EQ(manager->ExternalPoolIndexes().size(), 8u);
    EXPECT_EQ(manager->MaxKeypoolIndex(), 24);
}

TEST_F(LegacyPool, TheTargetSize) {
    const struct {
        const char* option;  // nullptr: unset
        unsigned int size;
        int64_t target;
    } cases[] = {{nullptr, 0, 1000}, {"0", 0, 1}, {"-5", 0, 1}, {"3", 0, 3}, {"3", 9, 9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        if (c.option) gArgs.ForceOption("-keypool", c.option);
        EXPECT_EQ(KeyPoolTargetSize(c.size), c.target);
        gArgs.ClearForcedOption("-keypool");
    }
}

TEST_F(LegacyPool, ReserveThenReturnGivesTheSameIndexAndTwoSignals) {
    KeypoolOption keypool(2);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    int signals = 0;
    const boost::signals2::scoped_connection counting =
        manager->AddressAvailabilityChanged.connect([&] { ++signals; });

    CTxDestination dest;
    int64_t index;
    KeyPoolEntry entry;
    ASSERT_TRUE(manager->ReservePoolDestination(OutputType::BECH32, false, dest, index, entry));
    EXPECT_EQ(index, 1);
    EXPECT_EQ(dest, CTxDestination(WitnessV0KeyHash(entry.vchPubKey)));
    EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(entry.vchPubKey)));
    manager->ReturnPoolDestination(index, KeyPurpose::EXTERNAL, dest);
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(manager->PoolIndexOfKey(KeyId(entry.vchPubKey)), 1);

    int64_t again;
    ASSERT_TRUE(manager->ReservePoolDestination(OutputType::BECH32, false, dest, again, entry));
    EXPECT_EQ(again, 1);
    // Change and MWEB come from their own pools.
    ASSERT_TRUE(manager->ReservePoolDestination(OutputType::LEGACY, true, dest, index, entry));
    EXPECT_TRUE(entry.internal);
    EXPECT_EQ(index, 5);
    ASSERT_TRUE(manager->ReservePoolDestination(OutputType::MWEB, false, dest, index, entry));
    EXPECT_TRUE(entry.mweb);
    EXPECT_EQ(index, 3);
    ASSERT_TRUE(std::holds_alternative<StealthAddress>(dest));
    EXPECT_EQ(manager->IsMine(ScriptOrStealth(std::get<StealthAddress>(dest))),
              Ownership::SPENDABLE);
}

TEST_F(LegacyPool, KeepingOrReturningAnIndexThatIsNotReservedChangesNothing) {
    KeypoolOption keypool(2);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    const auto records = db.Records();
    LogCapture log;
    // Index 1 is in its pool, 99 does not exist.
    EXPECT_NO_THROW(manager->KeepPoolDestination(1, OutputType::LEGACY));
    EXPECT_NO_THROW(manager->ReturnPoolDestination(99, KeyPurpose::EXTERNAL, CNoDestination()));
    EXPECT_NO_THROW(manager->ReturnPoolDestination(2, KeyPurpose::INTERNAL, CNoDestination()));
    EXPECT_EQ(db.Records(), records);
    EXPECT_EQ(manager->ExternalPoolIndexes(), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(manager->InternalPoolIndexes(), (std::set<int64_t>{5, 6}));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("[test] KeepPoolDestination: keypool index 1 is not reserved\n"),
              std::string::npos);
    EXPECT_NE(text.find("[test] ReturnPoolDestination: keypool index 99 is not reserved\n"),
              std::string::npos);
}

TEST_F(LegacyPool, KeepingErasesThePoolRecordAndAddsTheWitnessScript) {
    KeypoolOption keypool(1);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    CTxDestination dest;
    int64_t index;
    KeyPoolEntry entry;
    ASSERT_TRUE(
        manager->ReservePoolDestination(OutputType::P2SH_SEGWIT, false, dest, index, entry));
    manager->KeepPoolDestination(index, OutputType::P2SH_SEGWIT);
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 2u);
    const CScript witness = DestinationToOutputScript(WitnessV0KeyHash(entry.vchPubKey));
    EXPECT_TRUE(manager->HasScript(ScriptId(witness)));
    EXPECT_EQ(manager->IsMine(DestinationToOutputScript(dest)), Ownership::SPENDABLE);
    // Kept for good: it never comes back.
    manager->ReturnPoolDestination(index, KeyPurpose::EXTERNAL, dest);
    EXPECT_TRUE(manager->ExternalPoolIndexes().empty());
}

// A refused erase of a kept entry is logged: the key is the caller's all
// the same, and its entry comes back only with a reload.
TEST_F(LegacyPool, ARefusedEraseOfAKeptEntryIsLogged) {
    KeypoolOption keypool(1);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    int64_t index;
    KeyPoolEntry entry;
    ASSERT_TRUE(manager->ReserveKeyFromKeyPool(index, entry, KeyPurpose::EXTERNAL));
    LogCapture log;
    db.changes = 0;
    db.refuse_at = 1;
    manager->KeepPoolDestination(index, OutputType::BECH32);
    db.refuse_at = 0;
    EXPECT_NE(log.NewText().find("[test] KeepPoolDestination: erasing keypool entry 1 failed\n"),
              std::string::npos);
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 3u);
    EXPECT_TRUE(manager->ExternalPoolIndexes().empty());
    EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(entry.vchPubKey)));
}

TEST_F(LegacyPool, NewDestinationsComeFromThePoolAndThenDirectly) {
    KeypoolOption keypool(1);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    std::string error = "stale";
    CTxDestination dest;
    ASSERT_TRUE(manager->GetNewDestination(OutputType::LEGACY, dest, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(dest,
              CTxDestination(PKHash(CPubKey(testlib::FromHex(table.At("m/0'/0'/0'").pubkey)))));
    EXPECT_TRUE(manager->ExternalPoolIndexes().empty());
    // The pool is empty: the next key is made at once.
    ASSERT_TRUE(manager->GetNewDestination(OutputType::BECH32, dest, error));
    EXPECT_EQ(
        dest,
        CTxDestination(WitnessV0KeyHash(CPubKey(testlib::FromHex(table.At("m/0'/0'/1'").pubkey)))));
    EXPECT_EQ(manager->IsMine(DestinationToOutputScript(dest)), Ownership::SPENDABLE);
}

TEST_F(LegacyPool, TheKeypoolRunsOut) {
    const std::string ran_out = "Error: Keypool ran out, please call keypoolrefill first";
    // Encrypted and locked, with an empty pool.
    {
        storage.encrypted = true;
        storage.master_key = SecureBytes(32, 1);
        auto manager = spkmtest::ManagerWithModelSeed(storage);
        storage.locked = true;
        EXPECT_FALSE(manager->TopUp());
        CTxDestination dest;
        std::string error;
        EXPECT_FALSE(manager->GetNewDestination(OutputType::LEGACY, dest, error));
        EXPECT_EQ(error, ran_out);
    }
    // An HD-version wallet without a seed cannot make keys.
    {
        spkmtest::CountingDatabase other_db;
        spkmtest::TestStorage other{other_db};
        LegacyScriptPubKeyMan manager(other);
        EXPECT_FALSE(manager.TopUp());
        EXPECT_FALSE(manager.CanHandOutAddresses(KeyPurpose::EXTERNAL));
        CTxDestination dest;
        std::string error;
        EXPECT_FALSE(manager.GetNewDestination(OutputType::BECH32, dest, error));
        EXPECT_EQ(error, ran_out);
    }
}

TEST_F(LegacyPool, WithoutPrivateKeysAnEmptyPoolRunsOutInsteadOfGenerating) {
    // Old enough to make random keys, but private keys are disabled.
    spkmtest::TestStorage watch_only{db, FEATURE_BASE_VERSION, WALLET_FLAG_DISABLE_PRIVATE_KEYS};
    LegacyScriptPubKeyMan manager(watch_only);
    ASSERT_TRUE(manager.CanHandOutAddresses(KeyPurpose::EXTERNAL));
    CPubKey key;
    EXPECT_FALSE(
        WITH_LOCK(manager.WalletLock(), manager.TakeKeyFromPool(key, OutputType::LEGACY, false)));
    CTxDestination dest;
    std::string error;
    EXPECT_FALSE(manager.GetNewDestination(OutputType::LEGACY, dest, error));
    EXPECT_EQ(error, "Error: Keypool ran out, please call keypoolrefill first");
    EXPECT_FALSE(manager.HoldsPrivateKeys());
    EXPECT_EQ(db.changes, 0);
}

TEST_F(LegacyPool, PayingAPoolKeyRetiresTheKeysUpToItAndRefills) {
    KeypoolOption keypool(100);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    const CPubKey paid = spkmtest::ReadPool(db, 40).vchPubKey;
    LogCapture log;
    manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(paid)));
    const std::string text = log.NewText();
    EXPECT_NE(text.find("[test] MarkUnusedAddresses: Detected a used keypool key, mark all keypool "
                        "keys up to this key as used\n"),
              std::string::npos);
    for (int i : {1, 17, 40}) {
        EXPECT_NE(text.find("[test] keypool index " + std::to_string(i) + " removed\n"),
                  std::string::npos);
    }
    EXPECT_EQ(text.find("[test] keypool index 41 removed\n"), std::string::npos);
    std::set<int64_t> expected = Range(41, 100);
    for (int64_t i : Range(301, 340)) expected.insert(i);
    EXPECT_EQ(manager->ExternalPoolIndexes(), expected);
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 300u);
    // The retired keys stay the wallet's, with their witness scripts.
    const CPubKey first = CPubKey(testlib::FromHex(table.At("m/0'/0'/0'").pubkey));
    EXPECT_TRUE(manager->HasScript(ScriptId(DestinationToOutputScript(WitnessV0KeyHash(first)))));
    EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(first)));

    // An MWEB payment to its stealth address retires MWEB pool keys.
    const CPubKey mweb_key = spkmtest::ReadPool(db, 105).vchPubKey;
    const CTxDestination stealth =
        GetDestinationForKeyAndType(mweb_key, OutputType::MWEB, manager->MwebScanSecret());
    manager->MarkUnusedAddresses(ScriptOrStealth::FromDestination(stealth));
    EXPECT_EQ(*manager->MwebPoolIndexes().begin(), 106);
    EXPECT_EQ(manager->MwebPoolIndexes().size(), 100u);
}

TEST_F(LegacyPool, KeysOfARetiredSeedTopUpItsChain) {
    KeypoolOption keypool(5);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    const HDChain old_chain = manager->ActiveHDChain();
    const CPubKey old_seed = spkmtest::ModelSeed().DerivePubKey();
    const CPubKey old_receiving = spkmtest::ReadPool(db, 3).vchPubKey;  // m/0'/0'/2'
    const CPubKey old_change = spkmtest::ReadPool(db, 11).vchPubKey;    // m/0'/1'/0'
    ASSERT_TRUE(manager->SetupKeyGeneration(true));

    const struct {
        const char* what;
        CPubKey key;
        uint32_t external_after, internal_after;
    } cases[] = {
        // The seed's own key has no chain position: nothing to top up.
        {"seed", old_seed, 5, 5},
        {"receiving", old_receiving, 8, 5},
        {"change", old_change, 8, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NO_THROW(manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(c.key))));
        const auto chain = manager->RetiredHDChain(old_chain.seed_id);
        ASSERT_TRUE(chain);
        EXPECT_EQ(chain->external_counter, c.external_after);
        EXPECT_EQ(chain->internal_counter, c.internal_after);
    }
}

// A key of a retired seed is topped up from the position the loader counted
// its chain by: the stored path text while the origin is unknown (whatever
// origin steps the record carries), and none for a path of another chain
// than the two the wallet derives. Nothing derives from a number the chain
// never counted.
TEST_F(LegacyPool, ARetiredKeyIsToppedUpFromThePositionItsChainWasCountedBy) {
    KeypoolOption keypool(5);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    const HDChain old_chain = manager->ActiveHDChain();
    const CPubKey receiving = spkmtest::ReadPool(db, 3).vchPubKey;  // m/0'/0'/2'
    const CPubKey change = spkmtest::ReadPool(db, 11).vchPubKey;    // m/0'/1'/0'
    ASSERT_TRUE(manager->SetupKeyGeneration(true));
    KeyMetadataRecord unknown_origin = *manager->MetadataFor(PKHash(receiving));
    unknown_origin.origin_known = false;
    unknown_origin.key_origin.path = {H, H | 1, 0x7ffffff0 | H};
    manager->LoadKeyMetadataRecord(KeyId(receiving), unknown_origin);
    KeyMetadataRecord other_chain = *manager->MetadataFor(PKHash(change));
    other_chain.key_origin.path = {H, H | 100, 0x7ffffff0 | H};
    manager->LoadKeyMetadataRecord(KeyId(change), other_chain);

    EXPECT_NO_THROW(manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(receiving))));
    EXPECT_NO_THROW(manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(change))));
    const auto chain = manager->RetiredHDChain(old_chain.seed_id);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->external_counter, 8u);  // 5 beyond position 2
    EXPECT_EQ(chain->internal_counter, old_chain.internal_counter);

    // A retired chain whose seed the store does not hold derives nothing.
    HDChain strange = old_chain;
    strange.seed_id = KeyId(spkmtest::NewKey().DerivePubKey());
    manager->RecordHDChain(strange);
    LOCK(manager->WalletLock());
    EXPECT_FALSE(manager->TopUpRetiredChain(strange.seed_id, 1, KeyPurpose::EXTERNAL));
}

TEST_F(LegacyPool, PreSplitPoolCases) {
    KeypoolOption keypool(2);
    // A pre-split HD wallet: receiving keys only, then split.
    storage.version = FEATURE_HD_KEYS;
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    ASSERT_EQ(manager->ExternalPoolIndexes(), (std::set<int64_t>{1, 2}));
    bilingual_str error;
    ASSERT_TRUE(manager->Upgrade(FEATURE_HD_KEYS, FEATURE_LATEST, error));
    ASSERT_EQ(manager->PreSplitPoolIndexes(), (std::set<int64_t>{1, 2}));
    manager->LoadMWEBKeychain();
    ASSERT_TRUE(manager->TopUp());
    EXPECT_EQ(manager->ExternalPoolKeyCount(), 4u);  // pre-split included
    EXPECT_EQ(manager->PoolKeyCount(), 6u);          // MWEB not included

    const struct {
        KeyPurpose purpose;
        int64_t index;
        bool pre_split;
    } requests[] = {
        {KeyPurpose::INTERNAL, 1, true},  // change from the pre-split pool
        {KeyPurpose::EXTERNAL, 2, true},
        {KeyPurpose::EXTERNAL, 3, false},  // pre-split pool used up
        {KeyPurpose::MWEB, 5, false},      // MWEB keys come before change keys
        {KeyPurpose::INTERNAL, 7, false},
    };
    for (const auto& r : requests) {
        SCOPED_TRACE(r.index);
        int64_t index;
        KeyPoolEntry entry;
        ASSERT_TRUE(manager->ReserveKeyFromKeyPool(index, entry, r.purpose));
        EXPECT_EQ(index, r.index);
        EXPECT_EQ(entry.pre_split, r.pre_split);
    }
    // While the pre-split pool is not empty a receiving key returns into it.
    {
        spkmtest::CountingDatabase db2;
        spkmtest::TestStorage s2{db2, FEATURE_HD_KEYS};
        auto m2 = spkmtest::ManagerWithModelSeed(s2);
        ASSERT_TRUE(m2->TopUp());
        ASSERT_TRUE(m2->Upgrade(FEATURE_HD_KEYS, FEATURE_LATEST, error));
        int64_t index;
        KeyPoolEntry entry;
        ASSERT_TRUE(m2->ReserveKeyFromKeyPool(index, entry, KeyPurpose::EXTERNAL));
        m2->ReturnPoolDestination(index, KeyPurpose::EXTERNAL, CNoDestination());
        EXPECT_EQ(m2->PreSplitPoolIndexes(), (std::set<int64_t>{1, 2}));
    }
    // Below the split an MWEB request takes a receiving key.
    {
        spkmtest::CountingDatabase db3;
        spkmtest::TestStorage s3{db3, FEATURE_HD_KEYS};
        auto m3 = spkmtest::ManagerWithModelSeed(s3);
        ASSERT_TRUE(m3->TopUp());
        int64_t index;
        KeyPoolEntry entry;
        ASSERT_TRUE(m3->ReserveKeyFromKeyPool(index, entry, KeyPurpose::MWEB));
        EXPECT_EQ(index, 1);
        EXPECT_FALSE(entry.mweb);
    }
}

// A reservation reads and checks the entry before it takes it: an entry
// that cannot be handed out stays in its pool, its key mapped to it, so that
// a payment to the key later retires it as any pool key.
TEST_F(LegacyPool, UnreadableOrMisclassifiedEntriesThrowAndStayInTheirPool) {
    KeypoolOption keypool(1);
    const CPubKey held = CPubKey(testlib::FromHex(table.mweb[0].spend_pubkey));
    CKey stranger;
    stranger.GenerateRandom(true);
    const struct {
        const char* what;
        KeyPoolEntry loaded;  // what the loader saw
        bool write;           // the record holds `stored`
        KeyPoolEntry stored;
        KeyPurpose purpose;
        const char* error;
    } cases[] = {
        {"no record", KeyPoolEntry(held, false, false), false, KeyPoolEntry(), KeyPurpose::EXTERNAL,
         ": read failed"},
        {"unknown key", KeyPoolEntry(stranger.DerivePubKey(), false, false), true,
         KeyPoolEntry(stranger.DerivePubKey(), false, false), KeyPurpose::EXTERNAL,
         ": unknown key in key pool"},
        {"an MWEB key", KeyPoolEntry(held, false, false), true, KeyPoolEntry(held, false, true),
         KeyPurpose::EXTERNAL, ": keypool entry misclassified"},
        {"a change key", KeyPoolEntry(held, false, false), true, KeyPoolEntry(held, true, false),
         KeyPurpose::EXTERNAL, ": keypool entry misclassified"},
        // The finding's entry: in the MWEB pool by its MWEB flag, with its
        // internal flag set too.
        {"MWEB and internal", KeyPoolEntry(held, true, true), true, KeyPoolEntry(held, true, true),
         KeyPurpose::MWEB, ": keypool entry misclassified"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        spkmtest::CountingDatabase file;
        spkmtest::TestStorage wallet{file};
        auto manager = spkmtest::ManagerWithModelSeed(wallet);
        constexpr int64_t index = 100;
        ASSERT_TRUE(manager->LoadPoolEntry(index, c.loaded));
        if (c.write) {
            ASSERT_TRUE(WalletRecordBatch(file).WritePoolEntry(index, c.stored));
        }
        const std::set<int64_t> external = manager->ExternalPoolIndexes();
        const std::set<int64_t> mweb = manager->MwebPoolIndexes();
        const auto records = file.Records();
        int64_t reserved = 7;
        KeyPoolEntry entry;
        try {
            manager->ReserveKeyFromKeyPool(reserved, entry, c.purpose);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("ReserveKeyFromKeyPool") + c.error);
        }
        EXPECT_EQ(reserved, -1);
        EXPECT_EQ(manager->ExternalPoolIndexes(), external);
        EXPECT_EQ(manager->MwebPoolIndexes(), mweb);
        EXPECT_EQ(manager->PoolIndexOfKey(KeyId(c.loaded.vchPubKey)), index);
        EXPECT_TRUE(file.Records() == records);
        // A payment to the key retires its entry; the node runs on. (A
        // payment to a key the wallet does not know is none of its own.)
        if (c.loaded.vchPubKey == stranger.DerivePubKey()) continue;
        LogCapture log;
        EXPECT_NO_THROW(
            manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(c.loaded.vchPubKey))));
        EXPECT_FALSE(manager->ExternalPoolIndexes().count(index));
        EXPECT_FALSE(manager->MwebPoolIndexes().count(index));
        EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(c.loaded.vchPubKey)));
        EXPECT_NE(log.NewText().find("keypool index 100 removed"), std::string::npos);
    }
}

// A key mapped to an index no pool holds (a map out of step with the
// pools) is refused with a log line when it is paid: the key leaves the map,
// and the pool's other entries stay.
TEST_F(LegacyPool, RetiringAnIndexNoPoolHoldsIsRefused) {
    KeypoolOption keypool(2);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    const CPubKey key = spkmtest::ReadPool(db, 1).vchPubKey;
    CKey stranger;
    stranger.GenerateRandom(true);
    // The loader's drop of an entry of an unknown key, given the index of
    // another key's entry: index 1 leaves its pool, its key stays mapped.
    ASSERT_FALSE(manager->KeepPoolEntryOfKnownKey(1, KeyId(stranger.DerivePubKey())));
    ASSERT_EQ(manager->ExternalPoolIndexes(), (std::set<int64_t>{2}));
    ASSERT_EQ(manager->PoolIndexOfKey(KeyId(key)), 1);
    LogCapture log;
    EXPECT_NO_THROW(manager->MarkUnusedAddresses(DestinationToOutputScript(PKHash(key))));
    EXPECT_NE(log.NewText().find("[test] RetirePoolKeysUpTo: keypool index 1 of a used key is in "
                                 "no key pool\n"),
              std::string::npos);
    EXPECT_FALSE(manager->PoolIndexOfKey(KeyId(key)));
    EXPECT_TRUE(manager->ExternalPoolIndexes().count(2));
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 6u + 1u);  // one topped up behind index 1's
}

TEST_F(LegacyPool, LoadedEntriesGoToThePoolTheirFlagsName) {
    LegacyScriptPubKeyMan manager(storage);
    CKey key;
    const auto load = [&](int64_t index, bool internal, bool pre_split, bool mweb) {
        key.GenerateRandom(true);
        KeyPoolEntry entry(key.DerivePubKey(), internal, mweb);
        entry.pre_split = pre_split;
        entry.time = 1000 + index;
        manager.LoadPoolEntry(index, entry);
        return entry.vchPubKey;
    };
    load(4, false, false, false);
    load(9, true, false, false);
    load(2, true, true, false);                      // pre-split wins over internal
    const CPubKey mweb = load(7, true, true, true);  // MWEB wins over everything
    EXPECT_EQ(manager.ExternalPoolIndexes(), (std::set<int64_t>{4}));
    EXPECT_EQ(manager.InternalPoolIndexes(), (std::set<int64_t>{9}));
    EXPECT_EQ(manager.PreSplitPoolIndexes(), (std::set<int64_t>{2}));
    EXPECT_EQ(manager.MwebPoolIndexes(), (std::set<int64_t>{7}));
    EXPECT_EQ(manager.MaxKeypoolIndex(), 9);
    EXPECT_EQ(manager.PoolIndexOfKey(KeyId(mweb)), 7);
    EXPECT_EQ(manager.MetadataFor(PKHash(mweb))->create_time, 1007);
    // A metadata record read later replaces the entry's time.
    manager.LoadKeyMetadataRecord(KeyId(mweb), KeyMetadataRecord(50));
    EXPECT_EQ(manager.MetadataFor(PKHash(mweb))->create_time, 50);

    // The rewrite drops every "pool" record, the pre-split ones too.
    manager.ResetPoolAfterRewrite();
    EXPECT_TRUE(manager.ExternalPoolIndexes().empty());
    EXPECT_TRUE(manager.InternalPoolIndexes().empty());
    EXPECT_TRUE(manager.MwebPoolIndexes().empty());
    EXPECT_TRUE(manager.PreSplitPoolIndexes().empty());
    EXPECT_EQ(manager.MaxKeypoolIndex(), 9);
    EXPECT_FALSE(manager.PoolIndexOfKey(KeyId(mweb)));
}

TEST_F(LegacyPool, NewKeyPoolErasesAndRefillsWithFreshIndexes) {
    KeypoolOption keypool(2);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    ASSERT_TRUE(manager->TopUp());
    LogCapture log;
    ASSERT_TRUE(spkmtest::RewriteKeyPool(*manager));
    EXPECT_EQ(manager->ExternalPoolIndexes(), (std::set<int64_t>{7, 8}));
    EXPECT_EQ(db.CountRecords(DBKeys::POOL), 6u);
    EXPECT_NE(log.NewText().find("[test] LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n"),
              std::string::npos);
    storage.flags |= WALLET_FLAG_DISABLE_PRIVATE_KEYS;
    EXPECT_FALSE(spkmtest::RewriteKeyPool(*manager));
}

TEST_F(LegacyPool, OldestPoolKeyTime) {
    KeypoolOption keypool(1);
    SetMockTimeSeconds(5000);
    auto manager = spkmtest::ManagerWithModelSeed(storage);
    EXPECT_EQ(manager->OldestPoolKeyTime(), 5000);  // empty: now
    ASSERT_TRUE(manager->TopUp());
    SetMockTimeSeconds(6000);
    // Every pool is filled: the latest of their oldest keys.
    EXPECT_EQ(manager->OldestPoolKeyTime(), 5000);
    int64_t index;
    KeyPoolEntry entry;
    ASSERT_TRUE(manager->ReserveKeyFromKeyPool(index, entry, KeyPurpose::INTERNAL));
    manager->KeepPoolDestination(index, OutputType::LEGACY);
    // An empty internal pool makes the answer the current time.
    EXPECT_EQ(manager->OldestPoolKeyTime(), 6000);
    SetMockTimeSeconds(0);
}

}  // namespace
