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

std::string HexOf(const CPubKey& key) {
    return BytesToHex(std::span<const unsigned char>(key.data(), key.size()));
}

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
    LogCapture log;
    LOCK(manager.cs_KeyStore);
    ASSERT_TRUE(manager.ImportScriptSet({known, fresh}, 0));
    const std::string text = log.NewText();
    const std::string line =
        "[test] Already have script " +
        BytesToHex(std::span<const unsigned char>(known.data(), known.size())) + ", skipping\n";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_TRUE(manager.HasScript(ScriptId(fresh)));
    // Timestamp 0: neither script metadata nor the first key time.
    EXPECT_FALSE(manager.MetadataFor(ScriptHash(fresh)));
    EXPECT_EQ(manager.FirstKeyTime(), 0);

    const CScript timed = CScript() << OP_3;
    ASSERT_TRUE(manager.ImportScriptSet({timed}, 4000));
    EXPECT_EQ(manager.FirstKeyTime(), 4000);
}

TEST_F(LegacyImports, PrivateKeyTimes) {
    const struct {
        int64_t first_before;  // 0: none
        int64_t timestamp;
        int64_t first_after;
    } cases[] = {{0, 0, 1}, {2000, 1000, 1000}, {2000, 3000, 2000}, {2000, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timestamp);
        spkmtest::CountingDatabase fresh_db;
        spkmtest::TestStorage fresh{fresh_db};
        LegacyScriptPubKeyMan m(fresh);
        LOCK(m.cs_KeyStore);
        if (c.first_before) m.UpdateFirstKeyTime(c.first_before);
        const CKey key = NewKey();
        ASSERT_TRUE(m.ImportSecretKeys({{KeyId(key.DerivePubKey()), key}}, c.timestamp));
        EXPECT_EQ(m.FirstKeyTime(), c.first_after);
        EXPECT_EQ(m.MetadataFor(PKHash(key.DerivePubKey()))->create_time, c.timestamp);
        EXPECT_EQ(spkmtest::ReadKeyMeta(fresh_db, key.DerivePubKey()).create_time, c.timestamp);
    }
}

TEST_F(LegacyImports, AKeyAlreadyHeldIsSkipped) {
    const CKey key = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(key, key.DerivePubKey()));
    LOCK(manager.cs_KeyStore);
    manager.LoadKeyMetadataRecord(KeyId(key.DerivePubKey()), KeyMetadataRecord(77));
    LogCapture log;
    ASSERT_TRUE(manager.ImportSecretKeys({{KeyId(key.DerivePubKey()), key}}, 5000));
    EXPECT_NE(log.NewText().find("[test] Already have key with pubkey " +
                                 HexOf(key.DerivePubKey()) + ", skipping\n"),
              std::string::npos);
    EXPECT_EQ(manager.MetadataFor(PKHash(key.DerivePubKey()))->create_time, 77);
}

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
    origin.path = {0x80000000 | 44, 1, 2};
    LogCapture log;
    LOCK(manager.cs_KeyStore);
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

TEST_F(LegacyImports, OutputScripts) {
    const CKey held = NewKey();
    ASSERT_TRUE(manager.AddKeyPubKey(held, held.DerivePubKey()));
    const CScript own = DestinationToOutputScript(PKHash(held.DerivePubKey()));
    const CPubKey foreign_key = NewKey().DerivePubKey();
    const CScript foreign = DestinationToOutputScript(PKHash(foreign_key));
    const StealthAddress stealth;
    LOCK(manager.cs_KeyStore);
    ASSERT_TRUE(manager.ImportOutputScripts({own, foreign, stealth}, true, 10));
    EXPECT_FALSE(manager.IsWatchOnlyScript(own));
    EXPECT_TRUE(manager.IsWatchOnlyScript(foreign));
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 1u);
    ASSERT_TRUE(manager.ImportOutputScripts({own, foreign, stealth}, false, 20));
    EXPECT_TRUE(manager.IsWatchOnlyScript(own));
    EXPECT_EQ(db.CountRecords(DBKeys::WATCHS), 2u);
    // Watched again: rewritten with the new time.
    EXPECT_EQ(manager.MetadataFor(PKHash(foreign_key))->create_time, 20);
    KeyMetadataRecord stored;
    ASSERT_TRUE(db.NewBatch()->ReadValue(std::make_pair(DBKeys::WATCHMETA, foreign), stored));
    EXPECT_EQ(stored.create_time, 20);
}

}  // namespace
