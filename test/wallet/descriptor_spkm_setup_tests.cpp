// The descriptor key manager's range: set-up of the eight default
// descriptors against the Python model, top-up, hand-out, the stored record,
// loading from the records, marking used and the failure cases.
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <wallet/descriptor_spkm_fixture.h>

#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace dspkmtest;

namespace {

std::string Address(const CTxDestination& dest) { return DestinationToAddressText(dest); }

std::string Hex(const CPubKey& key) {
    return BytesToHex(std::span<const unsigned char>(key.begin(), key.end()));
}

// Every default descriptor, on main and on regtest, is the model's text,
// with the model's id, a range of 1000 and the model's addresses; the mweb
// managers are set up too, without addresses.
TEST(DescriptorSpkmSetup, DefaultDescriptorsMatchModel) {
    const ExtPrivateKey master = SeedMasterKey();
    const std::vector<ModelRow> rows = ModelTable();
    ASSERT_EQ(rows.size(), 16u);
    for (const std::string network : {"main", "regtest"}) {
        const NetworkScope scope(network);
        const auto db = MemoryWalletDatabase();
        TestStorage storage(*db, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_BLANK_WALLET);
        size_t checked = 0;
        for (const ModelRow& row : rows) {
            if (row.network != network) continue;
            SCOPED_TRACE(network + " " + row.type + (row.internal ? " internal" : " external"));
            OutputType type;
            ASSERT_TRUE(OutputTypeFromName(row.type, type));
            DescriptorScriptPubKeyMan manager(storage, row.internal);
            ASSERT_TRUE(manager.SetupDescriptorGeneration(master, type));
            ++checked;

            const WalletDescriptor desc = manager.CopyWalletDescriptor();
            EXPECT_EQ(desc.descriptor->ToText(), row.text);
            const uint256 id = manager.ManagerId();
            EXPECT_EQ(BytesToHex(std::span<const unsigned char>(id.begin(), id.end())), row.id_hex);
            EXPECT_EQ(storage.flags & WALLET_FLAG_BLANK_WALLET, 0u);
            EXPECT_TRUE(manager.HoldsPrivateKeys());
            EXPECT_TRUE(
                HasKeyRecord(*db, DBKeys::WALLETDESCRIPTORKEY, id, master.key.DerivePubKey()));
            // A second set-up changes nothing.
            EXPECT_FALSE(manager.SetupDescriptorGeneration(master, type));
            EXPECT_EQ(manager.CopyWalletDescriptor().descriptor->ToText(), row.text);

            CTxDestination dest;
            std::string error;
            if (type == OutputType::MWEB) {
                EXPECT_EQ(desc.range_end, 0);
                EXPECT_EQ(manager.PoolKeyCount(), 0u);
                EXPECT_FALSE(manager.TopUp());
                EXPECT_FALSE(manager.GetNewDestination(type, dest, error));
                EXPECT_EQ(error, MwebRefusalText(MwebRefusal::DESCRIPTOR_WALLET));
                continue;
            }
            EXPECT_EQ(desc.range_start, 0);
            EXPECT_EQ(desc.range_end, 1000);
            EXPECT_EQ(StoredRecord(*db, id).range_end, 1000);
            EXPECT_EQ(manager.PoolKeyCount(), 1000u);
            EXPECT_EQ(manager.ExternalPoolKeyCount(), row.internal ? 0u : 1000u);
            EXPECT_EQ(manager.IsMine(Target(row.addresses[2])), Ownership::SPENDABLE);
            EXPECT_EQ(manager.IsMine(Target(row.addresses[3])), Ownership::NO);

            ASSERT_TRUE(manager.GetNewDestination(type, dest, error)) << error;
            EXPECT_EQ(Address(dest), row.addresses[0]);
            EXPECT_EQ(manager.PoolKeyCount(), 999u);
            ASSERT_TRUE(manager.TopUp());
            EXPECT_EQ(manager.PoolKeyCount(), 1000u);
            EXPECT_EQ(manager.IsMine(Target(row.addresses[3])), Ownership::SPENDABLE);
            ASSERT_TRUE(manager.GetNewDestination(type, dest, error)) << error;
            EXPECT_EQ(Address(dest), row.addresses[1]);
            EXPECT_EQ(StoredRecord(*db, id).next_index, 2);
            EXPECT_EQ(StoredRecord(*db, id).range_end, 1001);
        }
        EXPECT_EQ(checked, 8u);

        // The wallet's records load again, its mweb managers included.
        ManagerMap loaded;
        ASSERT_NO_THROW(loaded = LoadManagers(*db, storage));
        EXPECT_EQ(loaded.size(), 8u);
    }
}

// A manager rebuilt from its records after a crash continues where the
// first stopped, from the cache alone: no expansion with keys, no key
// looked up, although its keys are loaded.
TEST(DescriptorSpkmSetup, RebuiltManagerHandsOutTheSameAddressesFromTheCache) {
    const ExtPrivateKey master = SeedMasterKey();
    const std::vector<ModelRow> rows = ModelTable();
    const ModelRow& model = rows[2];  // main, receiving, bech32
    ASSERT_EQ(model.type, "bech32");

    // The same wallet kept in memory throughout, for the addresses expected.
    const auto reference_db = MemoryWalletDatabase();
    TestStorage reference_storage(*reference_db);
    DescriptorScriptPubKeyMan reference(reference_storage, false);
    ASSERT_TRUE(reference.SetupDescriptorGeneration(master, OutputType::BECH32));
    std::vector<std::string> expected;
    for (int i = 0; i < 1003; ++i) {
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(reference.GetNewDestination(OutputType::BECH32, dest, error));
        expected.push_back(Address(dest));
    }
    EXPECT_EQ(expected[999], model.addresses[2]);
    EXPECT_EQ(expected[1000], model.addresses[3]);

    // The first manager ends (a crash) with its records in the database.
    const auto db = MemoryWalletDatabase();
    uint256 id;
    {
        TestStorage storage(*db);
        DescriptorScriptPubKeyMan first(storage, false);
        ASSERT_TRUE(first.SetupDescriptorGeneration(master, OutputType::BECH32));
        for (int i = 0; i < 3; ++i) {
            CTxDestination dest;
            std::string error;
            ASSERT_TRUE(first.GetNewDestination(OutputType::BECH32, dest, error));
            EXPECT_EQ(Address(dest), expected[i]);
        }
        id = first.ManagerId();
    }

    TestStorage storage(*db);
    std::shared_ptr<CountingDescriptor> counting;
    ManagerMap loaded = LoadManagers(*db, storage, [&](WalletDescriptor& record) {
        counting = std::make_shared<CountingDescriptor>(record.descriptor);
        record.descriptor = counting;
    });
    ASSERT_EQ(loaded.size(), 1u);
    DescriptorScriptPubKeyMan& rebuilt = *loaded.at(id);
    EXPECT_EQ(rebuilt.ManagerId(), id);
    EXPECT_TRUE(rebuilt.HoldsPrivateKeys());
    EXPECT_EQ(rebuilt.PoolKeyCount(), 999u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rebuilt.IsMine(Target(expected[i])), Ownership::SPENDABLE);
    }
    for (size_t i = 3; i < expected.size(); ++i) {
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(rebuilt.GetNewDestination(OutputType::BECH32, dest, error)) << error;
        ASSERT_EQ(Address(dest), expected[i]) << "index " << i;
    }
    EXPECT_EQ(rebuilt.CopyWalletDescriptor().range_end, 2002);
    EXPECT_GE(counting->expansions_from_cache, 3000);
    EXPECT_EQ(counting->expansions_with_keys, 0);
    EXPECT_EQ(counting->key_lookups, 0);
}

TEST(DescriptorSpkmSetup, HandOutOfAnotherTypeThrows) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    DescriptorScriptPubKeyMan manager(storage, false);
    ASSERT_TRUE(manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::P2SH_SEGWIT));
    CTxDestination dest;
    std::string error;
    EXPECT_EQ(testlib::WhatOf<std::runtime_error>(
                  [&] { manager.GetNewDestination(OutputType::BECH32, dest, error); }),
              "GetNewDestination: Types are inconsistent");
    EXPECT_EQ(manager.PoolKeyCount(), 1000u);
}

// Loading refuses a cache that cannot produce an index of the range, and a
// script met at two indexes.
TEST(DescriptorSpkmSetup, InconsistentCacheRefusesToLoad) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    const std::string pubkey_hex = Hex(master.key.DerivePubKey());
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"pkh(" + pubkey_hex + ")", "Error: Already loaded script at index 1 as being at index 0"},
        {"wpkh(" + xpub + "/0'/*)", "Error: Unable to expand wallet descriptor from cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        FlatSigningProvider keys;
        std::string error;
        std::shared_ptr<Descriptor> desc = ParseDescriptorText(c.text, keys, error, false);
        ASSERT_TRUE(desc) << error;
        DescriptorScriptPubKeyMan manager(storage, WalletDescriptor(desc, 1, 0, 2, 0));
        EXPECT_EQ(testlib::WhatOf<std::runtime_error>([&] { manager.LoadCachedScripts({}); }),
                  c.error);
    }
}

// One byte changed anywhere in a cached extended key (parent or derived):
// a key that is no longer a point fails the expansion, so the load stops
// with its text; one that still is loads other scripts. Never an assertion.
TEST(DescriptorSpkmSetup, ADamagedCachedXpubFailsTheExpansion) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const KeypoolOption keypool("3");
    const std::string xprv = EncodeExtPrivateKeyText(SeedMasterKey());
    struct Case {
        std::string text;
        bool derived;       // the cache holds derived keys, not a parent
        size_t first_used;  // the first byte the scripts depend on
    };
    // Bytes 9..40 are the chain code, which only a derivation from the
    // cached key reads; 41..73 the key.
    for (const Case& c :
         {Case{"wpkh(" + xprv + "/84'/1'/0'/0/*)", false, 9},
          Case{"pkh(" + xprv + "/44'/*')", true, 41}, Case{"wpkh(" + xprv + "/7'/1)", false, 41}}) {
        SCOPED_TRACE(c.text);
        auto original = ManagerOfText(storage, c.text);
        ASSERT_TRUE(original->TopUp(3));
        const WalletDescriptor stored = original->CopyWalletDescriptor();
        const std::vector<ScriptOrStealth> scripts = original->ListScriptPubKeys();
        // The one cached key the expansions read first.
        ExtPublicKey xpub;
        const bool found = c.derived ? stored.cache.FindDerivedXpub(0, 0, xpub)
                                     : stored.cache.FindParentXpub(0, xpub);
        ASSERT_TRUE(found);
        unsigned char code[BIP32_EXTKEY_SIZE];
        xpub.Encode74(code);
        int refused = 0;
        for (size_t at = 0; at < BIP32_EXTKEY_SIZE; ++at) {
            for (const unsigned char flip : {0x01, 0x80}) {
                unsigned char damaged[BIP32_EXTKEY_SIZE];
                std::memcpy(damaged, code, sizeof(code));
                damaged[at] ^= flip;
                ExtPublicKey changed;
                changed.Decode74(damaged);
                DescriptorXpubCache cache;
                if (c.derived) {
                    cache = stored.cache;
                    cache.StoreDerivedXpub(0, 0, changed);
                } else {
                    cache.StoreParentXpub(0, changed);
                }
                DescriptorScriptPubKeyMan loaded(storage, stored);
                const std::string thrown =
                    testlib::WhatOf<std::runtime_error>([&] { loaded.LoadCachedScripts(cache); });
                if (!changed.pubkey.ParsesOnCurve()) {
                    EXPECT_EQ(thrown, "Error: Unable to expand wallet descriptor from cache")
                        << "byte " << at << " ^ " << int{flip};
                    ++refused;
                } else if (at >= c.first_used) {
                    EXPECT_EQ(thrown, "") << "byte " << at;
                    EXPECT_TRUE(loaded.ListScriptPubKeys() != scripts) << "byte " << at;
                }
            }
        }
        // The prefix byte at least, and x coordinates off the curve.
        EXPECT_GE(refused, 3);
    }
}

// A range that starts far from 0 (an import of [2000000000, 2000000004]):
// a top-up expands only its positions and those after it, fresh and after
// a load of its cache; never the two thousand million before it.
TEST(DescriptorSpkmSetup, ARangeFarFromZeroExpandsOnlyItsPositions) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const KeypoolOption keypool("3");
    const std::string xpub = EncodeExtPublicKeyText(SeedMasterKey().ToPublic());
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> parsed =
        ParseDescriptorText("pkh(" + xpub + "/1/*)", keys, error, false);
    ASSERT_TRUE(parsed) << error;
    constexpr int32_t START = 2000000000;
    const auto scripts_at = [&](int32_t first, int32_t end) {
        std::set<ScriptOrStealth> scripts;
        for (int32_t i = first; i < end; ++i) {
            std::vector<ScriptOrStealth> targets;
            FlatSigningProvider out;
            EXPECT_TRUE(parsed->ExpandAt(i, keys, targets, out, nullptr));
            scripts.insert(targets.begin(), targets.end());
        }
        return scripts;
    };
    const auto listed = [](const DescriptorScriptPubKeyMan& manager) {
        const std::vector<ScriptOrStealth> scripts = manager.ListScriptPubKeys();
        return std::set<ScriptOrStealth>(scripts.begin(), scripts.end());
    };

    auto counting = std::make_shared<CountingDescriptor>(parsed);
    DescriptorScriptPubKeyMan imported(storage,
                                       WalletDescriptor(counting, 1, START, START + 5, START));
    ASSERT_TRUE(imported.TopUp(0));
    EXPECT_EQ(listed(imported), scripts_at(START, START + 5));
    // Each position at most twice (from the cache, then with keys).
    EXPECT_LE(counting->expansions_from_cache + counting->expansions_with_keys, 10);

    // Loaded again from its record and cache, then handed out past the end.
    const WalletDescriptor stored = imported.CopyWalletDescriptor();
    auto reloaded_counting = std::make_shared<CountingDescriptor>(parsed);
    WalletDescriptor record = stored;
    record.descriptor = reloaded_counting;
    DescriptorScriptPubKeyMan loaded(storage, record);
    loaded.LoadCachedScripts(stored.cache);
    EXPECT_EQ(listed(loaded), scripts_at(START, START + 5));
    ASSERT_TRUE(loaded.TopUp(0));
    EXPECT_EQ(reloaded_counting->expansions_from_cache, 5);
    for (int i = 0; i < 4; ++i) {
        CTxDestination dest;
        ASSERT_TRUE(loaded.GetNewDestination(OutputType::LEGACY, dest, error)) << error;
    }
    // The last hand-out's top-up: next index START + 3 and 3 more.
    EXPECT_EQ(loaded.CopyWalletDescriptor().range_end, START + 6);
    EXPECT_EQ(listed(loaded), scripts_at(START, START + 6));
}

// -keypool below 1 counts as 1; a non-ranged descriptor always ends with
// the range 0 to 1, whatever is asked.
TEST(DescriptorSpkmSetup, TargetSizes) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const ExtPrivateKey master = SeedMasterKey();
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    // The range after a top-up of `size`, and after one hand-out and
    // another top-up of `size`.
    struct Case {
        std::string keypool;
        unsigned int size;
        int32_t range_end;
        int32_t after_hand_out;
    };
    for (const Case& c :
         {Case{"0", 0, 1, 2}, Case{"-7", 0, 1, 2}, Case{"12", 0, 12, 13}, Case{"0", 5, 5, 6}}) {
        SCOPED_TRACE("-keypool=" + c.keypool + " size " + std::to_string(c.size));
        const KeypoolOption option(c.keypool);
        auto manager = ManagerOfText(storage, "pkh(" + xpub + "/7/*)");
        ASSERT_TRUE(manager->TopUp(c.size));
        EXPECT_EQ(manager->CopyWalletDescriptor().range_end, c.range_end);
        EXPECT_EQ(manager->ListScriptPubKeys().size(), static_cast<size_t>(c.range_end));
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(manager->GetNewDestination(OutputType::LEGACY, dest, error)) << error;
        EXPECT_EQ(manager->IsMine(ScriptOrStealth::FromDestination(dest)), Ownership::SPENDABLE);
        ASSERT_TRUE(manager->TopUp(c.size));
        EXPECT_EQ(manager->CopyWalletDescriptor().range_end, c.after_hand_out);
    }

    auto fixed = ManagerOfText(storage, "wpkh(" + Hex(master.key.DerivePubKey()) + ")");
    for (unsigned int size : {0u, 1u, 50u}) {
        ASSERT_TRUE(fixed->TopUp(size));
        const WalletDescriptor desc = fixed->CopyWalletDescriptor();
        EXPECT_EQ(desc.range_start, 0);
        EXPECT_EQ(desc.range_end, 1);
        EXPECT_EQ(fixed->ListScriptPubKeys().size(), 1u);
        EXPECT_FALSE(fixed->CanHandOutAddresses(KeyPurpose::EXTERNAL));
    }
}

// Paying index 5 while 2 is next moves next to 6; paying below next changes
// nothing; only the last address can be given back; each rewrites the
// record.
TEST(DescriptorSpkmSetup, MarkUsedAndReturn) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    DescriptorScriptPubKeyMan manager(storage, false);
    ASSERT_TRUE(manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::LEGACY));
    const uint256 id = manager.ManagerId();
    std::vector<CTxDestination> handed;
    for (int i = 0; i < 7; ++i) {
        CTxDestination dest;
        std::string error;
        ASSERT_TRUE(manager.GetNewDestination(OutputType::LEGACY, dest, error));
        handed.push_back(dest);
    }
    // Give the last five back, one by one, so next_index is 2.
    for (int64_t index = 6; index >= 2; --index) {
        manager.ReturnPoolDestination(index, KeyPurpose::EXTERNAL, handed[index]);
    }
    ASSERT_EQ(StoredRecord(*db, id).next_index, 2);
    manager.ReturnPoolDestination(0, KeyPurpose::EXTERNAL, handed[0]);
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 2);

    manager.MarkUnusedAddresses(ScriptOrStealth::FromDestination(handed[5]));
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 6);
    EXPECT_EQ(StoredRecord(*db, id).next_index, 6);
    EXPECT_EQ(StoredRecord(*db, id).range_end, 1006);
    manager.MarkUnusedAddresses(ScriptOrStealth::FromDestination(handed[1]));
    EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 6);

    CTxDestination dest;
    std::string error;
    int64_t index = -1;
    KeyPoolEntry entry;
    ASSERT_TRUE(manager.ReservePoolDestination(OutputType::LEGACY, false, dest, index, entry));
    EXPECT_EQ(index, 6);
    EXPECT_EQ(dest, handed[6]);
    int signals = 0;
    manager.AddressAvailabilityChanged.connect([&] { ++signals; });
    manager.ReturnPoolDestination(index, KeyPurpose::EXTERNAL, dest);
    EXPECT_EQ(signals, 1);
    EXPECT_EQ(StoredRecord(*db, id).next_index, 6);
}

// The hand-out gives no address whose index is not stored: for every
// refused write the hand-out fails, next_index stays, and the stored record
// never lags behind what was handed out.
TEST(DescriptorSpkmSetup, HandOutFailsWhenItsRecordIsNotStored) {
    const std::vector<ModelRow> rows = ModelTable();
    int writes_of_one_hand_out = -1;
    for (int refused = 1;; ++refused) {
        SCOPED_TRACE("refused write " + std::to_string(refused));
        RefusingDatabase db(MemoryWalletDatabase());
        TestStorage storage(db);
        DescriptorScriptPubKeyMan manager(storage, false);
        ASSERT_TRUE(manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::LEGACY));
        ASSERT_TRUE(manager.TopUp());
        db.RefuseWrite(refused);
        CTxDestination dest;
        std::string error;
        const bool ok = manager.GetNewDestination(OutputType::LEGACY, dest, error);
        db.RefuseWrite(0);
        const int32_t stored = StoredRecord(db, manager.ManagerId()).next_index;
        if (ok) {
            EXPECT_EQ(Address(dest), rows[0].addresses[0]);
            EXPECT_EQ(stored, 1);
            writes_of_one_hand_out = refused - 1;
            break;
        }
        EXPECT_EQ(error, KeypoolRanOutText());
        EXPECT_EQ(dest, CTxDestination(CNoDestination()));
        EXPECT_EQ(manager.CopyWalletDescriptor().next_index, 0);
        EXPECT_EQ(stored, 0);
        // Once the disk takes writes again the same address comes out.
        ASSERT_TRUE(manager.GetNewDestination(OutputType::LEGACY, dest, error));
        EXPECT_EQ(Address(dest), rows[0].addresses[0]);
        ASSERT_LT(refused, 10);
    }
    // The top-up's record and the hand-out's own.
    EXPECT_EQ(writes_of_one_hand_out, 2);
}

// A top-up over a hardened range writes one cache entry per index and the
// record: for every refused write it reports the failure, by its runtime
// error or false, and succeeds only when all were stored.
TEST(DescriptorSpkmSetup, TopUpReportsEveryRefusedWrite) {
    const std::string xprv = EncodeExtPrivateKeyText(SeedMasterKey());
    for (int refused = 1; refused <= 6; ++refused) {
        SCOPED_TRACE("refused write " + std::to_string(refused));
        RefusingDatabase db(MemoryWalletDatabase());
        TestStorage storage(db);
        auto manager = ManagerOfText(storage, "wpkh(" + xprv + "/84'/*')");
        db.RefuseWrite(refused);
        bool ok = false;
        const std::string thrown =
            testlib::WhatOf<std::runtime_error>([&] { ok = manager->TopUp(4); });
        db.RefuseWrite(0);
        if (refused <= 4) {
            EXPECT_EQ(thrown, "TopUp: writing cache item failed");
        } else {
            EXPECT_EQ(thrown, "");
            EXPECT_EQ(ok, refused == 6);
        }
        if (ok) {
            ManagerMap loaded = LoadManagers(db, storage);
            ASSERT_EQ(loaded.size(), 1u);
            EXPECT_EQ(loaded.begin()->second->ListScriptPubKeys(), manager->ListScriptPubKeys());
        }
    }
}

// A refused key or descriptor record leaves the manager as it was: no key
// in memory that the file lacks, no descriptor without its record; and a
// top-up whose cache entry is refused records no script of that index,
// while its range still covers every index it recorded.
TEST(DescriptorSpkmSetup, RefusedRecordsLeaveTheManagerAsItWas) {
    const std::string xprv = EncodeExtPrivateKeyText(SeedMasterKey());
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        RefusingDatabase db(MemoryWalletDatabase());
        TestStorage storage(db);
        if (encrypted) storage.Encrypt(MasterKeyOf(3));
        DescriptorScriptPubKeyMan manager(storage, false);
        db.RefuseWrite(1);
        EXPECT_EQ(testlib::WhatOf<std::runtime_error>([&] {
                      manager.AddDescriptorKey(SeedMasterKey().key,
                                               SeedMasterKey().key.DerivePubKey());
                  }),
                  "AddDescriptorKey: writing descriptor private key failed");
        EXPECT_FALSE(manager.HoldsPrivateKeys());
        for (const int refused : {1, 2}) {
            db.RefuseWrite(refused);
            EXPECT_NE(testlib::WhatOf<std::runtime_error>([&] {
                          manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::BECH32);
                      }),
                      "");
            EXPECT_FALSE(manager.CopyWalletDescriptor().descriptor);
            EXPECT_FALSE(manager.HoldsPrivateKeys());
            EXPECT_EQ(manager.ManagerId(), uint256());
        }
        db.RefuseWrite(0);
        EXPECT_TRUE(manager.SetupDescriptorGeneration(SeedMasterKey(), OutputType::BECH32));
    }
    // The third index's cache entry refused: indexes 0 and 1 are recorded
    // and covered by the range, 2 is not recorded.
    RefusingDatabase db(MemoryWalletDatabase());
    TestStorage storage(db);
    auto manager = ManagerOfText(storage, "wpkh(" + xprv + "/84'/*')");
    db.RefuseWrite(3);
    EXPECT_EQ(testlib::WhatOf<std::runtime_error>([&] { (void)manager->TopUp(4); }),
              "TopUp: writing cache item failed");
    db.RefuseWrite(0);
    EXPECT_EQ(manager->ListScriptPubKeys().size(), 2u);
    EXPECT_EQ(manager->CopyWalletDescriptor().range_end, 2);
    ASSERT_TRUE(manager->TopUp(4));
    EXPECT_EQ(manager->ListScriptPubKeys().size(), 4u);
    const ManagerMap loaded = LoadManagers(db, storage);
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.begin()->second->ListScriptPubKeys(), manager->ListScriptPubKeys());
}

// With private keys disabled (a file may set the flag in a wallet whose
// descriptors carry keys) no key is stored, in memory or the file.
TEST(DescriptorSpkmSetup, WithPrivateKeysDisabledNoKeyIsStored) {
    RefusingDatabase db(MemoryWalletDatabase());
    TestStorage storage(db, WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    DescriptorScriptPubKeyMan manager(storage, false);
    EXPECT_NE(testlib::WhatOf<std::runtime_error>([&] {
                  manager.AddDescriptorKey(SeedMasterKey().key, SeedMasterKey().key.DerivePubKey());
              }),
              "");
    EXPECT_FALSE(manager.HoldsPrivateKeys());
    EXPECT_EQ(db.writes, 0);
}

// A range empty at the last position a record holds has no address to
// give: its top-up and hand-out refuse, and nothing stops.
TEST(DescriptorSpkmSetup, AnEmptyRangeAtTheLastPositionRefuses) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const std::string xprv = EncodeExtPrivateKeyText(SeedMasterKey());
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> desc =
        ParseDescriptorText("wpkh(" + xprv + "/0/*)", keys, error, false);
    ASSERT_TRUE(desc) << error;
    constexpr int32_t last = std::numeric_limits<int32_t>::max();
    DescriptorScriptPubKeyMan manager(storage, WalletDescriptor(desc, 1, last, last, last));
    manager.LoadCachedScripts(DescriptorXpubCache());
    for (const auto& [id, key] : keys.key_map) manager.AddDescriptorKey(key, key.DerivePubKey());
    EXPECT_FALSE(manager.TopUp());
    CTxDestination dest;
    EXPECT_FALSE(manager.GetNewDestination(OutputType::BECH32, dest, error));
    EXPECT_EQ(error, KeypoolRanOutText());
}

// A top-up that stops part-way (here: a locked cache without keys) keeps
// range_end - 1 == the highest recorded index, so a later smaller top-up
// finds the range consistent.
TEST(DescriptorSpkmSetup, PartWayTopUpKeepsTheRangeConsistent) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const std::string xprv = EncodeExtPrivateKeyText(SeedMasterKey());
    auto full = ManagerOfText(storage, "wpkh(" + xprv + "/84'/*')");
    ASSERT_TRUE(full->TopUp(5));
    const WalletDescriptor with_cache = full->CopyWalletDescriptor();

    const auto keyless_db = MemoryWalletDatabase();
    TestStorage keyless_storage(*keyless_db);
    DescriptorScriptPubKeyMan keyless(
        keyless_storage,
        WalletDescriptor(with_cache.descriptor, with_cache.creation_time, 0, 0, 0));
    keyless.LoadCachedScripts(with_cache.cache);
    EXPECT_FALSE(keyless.TopUp(10));
    EXPECT_EQ(keyless.ListScriptPubKeys().size(), 5u);
    ASSERT_EQ(keyless.CopyWalletDescriptor().range_end, 5);
    EXPECT_EQ(StoredRecord(*keyless_db, keyless.ManagerId()).range_end, 5);
    EXPECT_TRUE(keyless.TopUp(3));
    EXPECT_EQ(keyless.PoolKeyCount(), 5u);
}

// An "mweb(" record with a range loads without addresses; its top-up and
// hand-out fail with the hand-out's text.
TEST(DescriptorSpkmSetup, MwebRecordLoadsWithoutAddresses) {
    const auto db = MemoryWalletDatabase();
    TestStorage storage(*db);
    const std::string xpub = EncodeExtPublicKeyText(SeedMasterKey().ToPublic());
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> desc =
        ParseDescriptorText("mweb(" + xpub + "/100'/2'/0'/0/*)", keys, error, false);
    ASSERT_TRUE(desc) << error;
    DescriptorXpubCache cache;
    cache.StoreParentXpub(0, SeedMasterKey().ToPublic());
    DescriptorScriptPubKeyMan manager(storage, WalletDescriptor(desc, 1, 0, 3, 0));
    EXPECT_NO_THROW(manager.LoadCachedScripts(cache));
    EXPECT_TRUE(manager.ListScriptPubKeys().empty());
    EXPECT_FALSE(manager.TopUp());
    EXPECT_EQ(manager.CopyWalletDescriptor().range_end, 3);
    CTxDestination dest;
    EXPECT_FALSE(manager.GetNewDestination(OutputType::MWEB, dest, error));
    EXPECT_EQ(error, MwebRefusalText(MwebRefusal::DESCRIPTOR_WALLET));
}

}  // namespace
