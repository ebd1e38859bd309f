// Legacy imports: redeem scripts, private keys, watch-only public keys with
// their origins, and output scripts; what each skips, logs and records as
// key times.
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <util/strencodings.h>
#include <wallet/spkm_test_util.h>

#include <string>

namespace {

using spkmtest::NewKey;

// Gives the key's serialized bytes as hex, the form in which the skip messages print it. The
// length comes from the key itself, so a 33-byte compressed and a 65-byte uncompressed key both
// come out whole.
std::string HexOf(const CPubKey& key) {
    return BytesToHex(std::span<const unsigned char>(key.data(), key.size()));
}

// The declaration order matters: the storage is built on the database and the manager on the
// storage, and C++ destroys them in reverse, so neither is left referring to a dead object.
// GoogleTest builds a new fixture for each test, so no keys, scripts or records carry over.
class LegacyImports : public ::testing::Test {
protected:
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    LegacyScriptPubKeyMan manager{storage};
};

TEST_F(LegacyImports, RedeemScripts) {
    const CScript known = CScript() << OP_1;
    const CScript fresh = CScript() << OP_2;
    ASSERT_TRUE(manager.AddCScript(known));
    // Capturing starts after the set-up, so the text searched below comes from the import alone.
    LogCapture log;
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    ASSERT_TRUE(manager.ImportScriptSet({known, fresh}, 0));
    const std::string text = log.NewText();
    const std::string line =
        "[test] Already have script " +
        BytesToHex(std::span<const unsigned char>(known.data(), known.size())) + ", skipping\n";
    EXPECT_NE(text.find(line), std::string::npos);
    // First and last match at the same place mean the line was logged once. The check above is
    // needed as well, since two failed searches would also compare equal.
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_TRUE(manager.HasScript(ScriptId(fresh)));
    // Timestamp 0: neither script metadata nor the first key time.
    EXPECT_FALSE(manager.MetadataFor(ScriptHash(fresh)));
    EXPECT_EQ(manager.FirstKeyTime(), 0);

    const CScript timed = CScript() << OP_3;
    // The first key time was 0, which stands for none, so 4000 is taken although it is the larger
    // number. Treating 0 as a real time would keep it as the minimum for good.
    ASSERT_TRUE(manager.ImportScriptSet({timed}, 4000));
    EXPECT_EQ(manager.FirstKeyTime(), 4000);
}

TEST_F(LegacyImports, PrivateKeyTimes) {
    // A known first key time only moves down: 2000 with an import at 1000 becomes 1000, while 2000
    // with 3000 stays 2000. An import at 0 into a new manager gives 1, yet the key's own
    // create_time stays 0, so the two values must not be assumed equal.
    const struct {
        int64_t first_before;  // 0: none
        int64_t timestamp;
        int64_t first_after;
    } cases[] = {{0, 0, 1}, {2000, 1000, 1000}, {2000, 3000, 2000}, {2000, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        // Each case has its own database and manager rather than the fixture's, because a low
        // first key time left by one row would decide the result of the next.
        spkmtest::CountingDatabase fresh_db;
        spkmtest::TestStorage fresh{fresh_db};
        LegacyScriptPubKeyMan m(fresh);
        LOCK2(m.WalletLock(), m.cs_KeyStore);
        if (c.first_before) m.UpdateFirstKeyTime(c.first_before);
        const CKey key = NewKey();
        ASSERT_TRUE(m.ImportSecretKeys({{KeyId(key.DerivePubKey()), key}}, c.timestamp));
        EXPECT_EQ(m.FirstKeyTime(), c.first_after);
        EXPECT_EQ(m.MetadataFor(PKHash(key.DerivePubKey()))->create_time, c.timestamp);
        // The same time is checked in the stored record, since memory and file are separate copies
        // that have to agree.
        EXPECT_EQ(spkmtest::ReadKeyMeta(fresh_db, key.DerivePubKey()).create_time, c.timestamp);
    }
}

TEST_F(LegacyImports, AKeyAlreadyHeldIsSkipped) {
    const CKey key = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    // The time 77 differs from the import's 5000, so metadata overwritten for a skipped key would
    // show in the last check.
    manager.LoadKeyMetadataRecord(KeyId(key.DerivePubKey()), KeyMetadataRecord(77));
    LogCapture log;
    ASSERT_TRUE(manager.ImportSecretKeys({{KeyId(key.DerivePubKey()), key}}, 5000));
    EXPECT_NE(log.NewText().find("[test] Already have key with pubkey " +
                                 HexOf(key.DerivePubKey()) + ", skipping\n"),
              std::string::npos);
    EXPECT_EQ(manager.MetadataFor(PKHash(key.DerivePubKey()))->create_time, 77);
}

// The first argument decides which keys are imported and the map only supplies their public keys.
// A listed id without a map entry is passed over without failing the import, and a map entry that
// is not listed is ignored.
TEST_F(LegacyImports, WatchOnlyPublicKeys) {
    const CKey held = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(held, held.DerivePubKey()));
    const CPubKey watched_before = NewKey().DerivePubKey();
    ASSERT_TRUE(manager.AddWatchOnlyScript(PubKeyOutputScript(watched_before)));
    const CPubKey fresh = NewKey().DerivePubKey();
    const CPubKey unlisted = NewKey().DerivePubKey();
    const KeyId missing_from_map(NewKey().DerivePubKey());

    KeyOrigin origin;
    origin.fingerprint[0] = 0xDE;
    // The high bit marks a hardened step, so 0x80000000 | 44 is printed as 44' while 1 and 2 stay
    // plain, which gives the path text m/44'/1/2 checked at the end.
    origin.path = {0x80000000 | 44, 1, 2};
    LogCapture log;
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    ASSERT_TRUE(manager.ImportWatchPubKeys(
        {KeyId(held.DerivePubKey()), KeyId(watched_before), missing_from_map, KeyId(fresh)},
        {{KeyId(held.DerivePubKey()), held.DerivePubKey()},
         {KeyId(watched_before), watched_before},
         {KeyId(fresh), fresh},
         {KeyId(unlisted), unlisted}},
        {{KeyId(held.DerivePubKey()), {held.DerivePubKey(), origin}}}, true, true, 900));
    const std::string text = log.NewText();
    EXPECT_NE(
        text.find("[test] Already have pubkey " + HexOf(held.DerivePubKey()) + ", skipping\n"),
        std::string::npos);
    EXPECT_NE(text.find("[test] Already have pubkey " + HexOf(watched_before) + ", skipping\n"),
              std::string::npos);
    // Only the new listed key enters the (internal) pool, as a watched raw key.
    EXPECT_EQ(manager.InternalPoolIndexes().size(), 1u);
    // The new key is last of the four listed ids and still gets index 1: the two skipped keys and
    // the id without a public key use up no pool index.
    EXPECT_EQ(manager.PoolIndexOfKey(KeyId(fresh)), 1);
    EXPECT_TRUE(spkmtest::ReadPool(db, 1).internal);
    EXPECT_TRUE(manager.IsWatchOnlyScript(PubKeyOutputScript(fresh)));
    EXPECT_FALSE(manager.IsWatchOnlyScript(PubKeyOutputScript(unlisted)));
    EXPECT_EQ(manager.MetadataFor(PKHash(fresh))->create_time, 900);
    // The origin is recorded, with its path text, although the key was
    // skipped.
    const KeyMetadataRecord meta = spkmtest::ReadKeyMeta(db, held.DerivePubKey());
    EXPECT_TRUE(meta.origin_known);
    EXPECT_EQ(meta.hdKeypath, "m/44'/1/2");
    EXPECT_EQ(meta.key_origin, origin);
}

// The private key of a public key imported before with its origin: the
// import succeeds, keeps the origin and replaces the watch-only script.
TEST_F(LegacyImports, APrivateKeyAfterItsPublicKeyWithOriginKeepsTheOrigin) {
    // Both kinds of wallet are run because the private key ends up under a different record type
    // in each, as the record count below distinguishes.
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        spkmtest::CountingDatabase file;
        spkmtest::TestStorage wallet{file};
        if (encrypted) {
            // Encryption is set before the manager is built and before any private key arrives, so
            // the import has to write the encrypted form of the key.
            wallet.encrypted = true;
            wallet.master_key = SecureBytes(32, 0x42);
        }
        LegacyScriptPubKeyMan m(wallet);
        const CKey key = NewKey();
        const CPubKey pubkey = key.DerivePubKey();
        KeyOrigin origin;
        origin.fingerprint[0] = 0xAB;
        origin.path = {0x80000000 | 84, 0x80000001, 7};
        LOCK2(m.WalletLock(), m.cs_KeyStore);
        ASSERT_TRUE(m.ImportWatchPubKeys({KeyId(pubkey)}, {{KeyId(pubkey), pubkey}},
                                         {{KeyId(pubkey), {pubkey, origin}}}, false, false, 900));
        ASSERT_TRUE(m.IsWatchOnlyScript(PubKeyOutputScript(pubkey)));
        ASSERT_TRUE(m.ImportSecretKeys({{KeyId(pubkey), key}}, 1));
        EXPECT_TRUE(m.HasKey(KeyId(pubkey)));
        EXPECT_FALSE(m.IsWatchOnlyScript(PubKeyOutputScript(pubkey)));
        // The watch-only record has to leave the file as well as memory, or the two would disagree
        // about the script.
        EXPECT_EQ(file.CountRecords(DBKeys::WATCHS), 0u);
        EXPECT_EQ(file.CountRecords(encrypted ? DBKeys::CRYPTED_KEY : DBKeys::KEY), 1u);
        const KeyMetadataRecord meta = spkmtest::ReadKeyMeta(file, pubkey);
        // The time is the second import's 1, not the 900 of the first, while the origin is still
        // the first import's. The private key import carries no origin, so writing a blank
        // metadata record would lose it.
        EXPECT_EQ(meta.create_time, 1);
        EXPECT_TRUE(meta.origin_known);
        EXPECT_EQ(meta.key_origin, origin);
        EXPECT_EQ(m.MetadataFor(PKHash(pubkey))->key_origin, origin);
    }
}

// Any write of an import of two keys refused: neither key is held, in
// memory or in the file, and the watch-only script of one stays.
TEST_F(LegacyImports, ARefusedImportLeavesTheWalletAsItWas) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        int refusals = 0;
        // Each pass refuses one change, the first, then the second and so on, in a new wallet. The
        // loop has no upper bound: it ends at the pass whose number lies beyond the import's last
        // change, so that nothing is refused. An import of six changes would end at pass seven.
        for (int refuse_at = 1;; ++refuse_at) {
            SCOPED_TRACE(refuse_at);
            spkmtest::CountingDatabase file;
            spkmtest::TestStorage wallet{file};
            if (encrypted) {
                wallet.encrypted = true;
                wallet.master_key = SecureBytes(32, 0x42);
            }
            LegacyScriptPubKeyMan m(wallet);
            const CKey watched = NewKey();
            const CKey other = NewKey();
            const CScript script = PubKeyOutputScript(watched.DerivePubKey());
            ASSERT_TRUE(m.AddWatchOnlyScript(script));
            LOCK2(m.WalletLock(), m.cs_KeyStore);
            // The snapshot is taken after the watch-only script is added, so that script's records
            // belong to the state a failed import must leave behind.
            const auto before = file.Records();
            const int64_t first_key_time = m.FirstKeyTime();
            // Setting the count back to zero makes refuse_at count from the import's own first
            // change instead of from the set-up's writes.
            file.changes = 0;
            file.refuse_at = refuse_at;
            const bool imported = m.ImportSecretKeys(
                {{KeyId(watched.DerivePubKey()), watched}, {KeyId(other.DerivePubKey()), other}},
                5000);
            if (imported) {
                EXPECT_TRUE(m.HasKey(KeyId(watched.DerivePubKey())));
                EXPECT_TRUE(m.HasKey(KeyId(other.DerivePubKey())));
                // The watch-only script goes once its records are erased: a
                // refused erasure keeps it in memory as in the file.
                EXPECT_EQ(m.IsWatchOnlyScript(script), file.CountRecords(DBKeys::WATCHS) == 1);
                // Success alone does not end the loop, because a refused erasure of the watch-only
                // records is tolerated. Only a pass without any refusal shows that every change
                // has had its turn.
                if (file.refused == 0) {
                    EXPECT_FALSE(m.IsWatchOnlyScript(script));
                    break;
                }
                continue;
            }
            // Only refusals that failed the import are counted; tolerated ones have already moved
            // on to the next pass.
            ++refusals;
            EXPECT_FALSE(m.HasKey(KeyId(watched.DerivePubKey())));
            EXPECT_FALSE(m.HasKey(KeyId(other.DerivePubKey())));
            EXPECT_TRUE(m.IsWatchOnlyScript(script));
            EXPECT_FALSE(m.MetadataFor(PKHash(other.DerivePubKey())));
            EXPECT_EQ(m.FirstKeyTime(), first_key_time);
            // When the refused write belongs to the second key, records already written for the
            // first must be gone too. Comparing the whole file catches such leftovers, which a
            // check of single keys could miss.
            EXPECT_TRUE(file.Records() == before);
        }
        // Each record of both keys was refused once.
        EXPECT_GE(refusals, 4);
    }
}

// An origin whose record is refused is not taken in memory either, and the
// import reports the refusal.
TEST_F(LegacyImports, ARefusedOriginIsNotTaken) {
    const CPubKey pubkey = NewKey().DerivePubKey();
    KeyOrigin origin;
    origin.fingerprint[0] = 0xAB;
    origin.path = {0x80000000 | 84, 0x80000001, 7};
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    db.changes = 0;
    db.refuse_at = 1;
    EXPECT_FALSE(manager.ImportWatchPubKeys({KeyId(pubkey)}, {{KeyId(pubkey), pubkey}},
                                            {{KeyId(pubkey), {pubkey, origin}}}, false, false,
                                            900));
    db.refuse_at = 0;
    const auto meta = manager.MetadataFor(PKHash(pubkey));
    // Either outcome is accepted: no metadata at all, or metadata that does not claim to know an
    // origin.
    EXPECT_TRUE(!meta || !meta->origin_known);
    // The refused origin also keeps the script out, so no key is watched with its origin silently
    // missing.
    EXPECT_FALSE(manager.IsWatchOnlyScript(PubKeyOutputScript(pubkey)));
}

TEST_F(LegacyImports, OutputScripts) {
    const CKey held = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(held, held.DerivePubKey()));
    const CScript own = DestinationToOutputScript(PKHash(held.DerivePubKey()));
    const CPubKey foreign_key = NewKey().DerivePubKey();
    const CScript foreign = DestinationToOutputScript(PKHash(foreign_key));
    // A stealth address is not an output script. It may stand in the same set, but the record
    // counts of 1 and then 2 show that nothing is stored for it.
    const StealthAddress stealth;
    LOCK2(manager.WalletLock(), manager.cs_KeyStore);
    // With the flag true, a script the wallet can already spend is left out, so only the foreign
    // one is watched. With false, as in the second call, the wallet's own script is watched too.
    ASSERT_TRUE(manager.ImportOutputScripts({own, foreign, stealth}, true, 10));
    EXPECT_FALSE(manager.IsWatchOnlyScript(own));
    EXPECT_TRUE(manager.IsWatchOnlyScript(foreign));
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 1u);
    ASSERT_TRUE(manager.ImportOutputScripts({own, foreign, stealth}, false, 20));
    EXPECT_TRUE(manager.IsWatchOnlyScript(own));
    // The count rises from 1 to 2 for the wallet's own script alone; the foreign script's record
    // is replaced, not doubled.
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 2u);
    // Watched again: rewritten with the new time.
    EXPECT_EQ(manager.MetadataFor(PKHash(foreign_key))->create_time, 20);
    KeyMetadataRecord stored;
    ASSERT_TRUE(db.NewBatch()->ReadValue(std::make_pair(DBKeys::WATCHMETA, foreign), stored));
    EXPECT_EQ(stored.create_time, 20);
}

}  // namespace
