/*
 * Tests key and script providers: a flat set of maps, a view that hides secrets or origins, the
 * merge of two flat sets, and a store that is filled key by key. FullFlat builds one consistent
 * key, script and origin, and the flat, view and merge tests start from it. The store tests check
 * which id a key lands under, what is stored along with it, and how subclass overrides are
 * reached. Keys come from small numbers through SmallKey, so expected ids can be derived again or
 * compared with KEY1_ID. LogCapture redirects the process-wide logger, so it has to be alive
 * before the call whose message is read.
 */
#include <fs.h>
#include <gtest/gtest.h>
#include <logging.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <streams.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "sign_test_util.h"

using namespace signtest;

namespace {

// HASH160 of the compressed generator point.
const std::string KEY1_ID = "751e76e8199196d454941c45d1b3a323f1433bd6";

// Turns 40 hex digits into a 20-byte id, keeping the bytes in written order.
KeyId IdOf(const std::string& hex) { return KeyId(uint160::FromBytes(H(hex))); }

// Builds the version 0 key hash program: the opcode 00, the length 14 and the 20 id bytes, 22
// bytes in all. The hex form "0014" + KEY1_ID used further down is this same script for key 1.
CScript P2wpkhScript(const KeyId& id) {
    CScript script;
    script << OP_0;
    script.PushBytes(std::span<const unsigned char>(id.begin(), id.end()));
    return script;
}

// Sets just the first fingerprint byte; the other three keep the value KeyOrigin starts with. That
// is enough for the tests, which tell origins apart by 0xaa and 0xbb.
KeyOrigin Origin(uint8_t first, std::vector<uint32_t> path) {
    KeyOrigin origin;
    origin.fingerprint[0] = first;
    origin.path = std::move(path);
    return origin;
}

// Fills all four maps from key 1 so that they agree: key, public key and origin share the key's
// id, while the script sits under its own ScriptId. The origin map holds the public key together
// with the origin, so a lookup of the origin has to pick the second half.
FlatSigningProvider FullFlat() {
    FlatSigningProvider flat;
    const CKey key = SmallKey(1);
    const CPubKey pub = key.DerivePubKey();
    const KeyId id(pub);
    const CScript script = P2wpkhScript(id);
    flat.script_map[ScriptId(script)] = script;
    flat.pubkey_map[id] = pub;
    flat.key_map[id] = key;
    flat.origin_map[id] = {pub, Origin(0xaa, {0x80000000, 7})};
    return flat;
}

// The fingerprint goes out as four raw bytes, then the path length as one count byte, then each
// step as a little-endian 32-bit number. So 0x80000000 is written as 00 00 00 80 and 1 as 01 00 00
// 00, 13 bytes in total. Reading the stream back must give an equal origin.
TEST(KeyOrigin, SerializesFingerprintThenCountedPath) {
    KeyOrigin origin;
    const Bytes fp = H("deadbeef");
    std::copy(fp.begin(), fp.end(), origin.fingerprint);
    origin.path = {0x80000000, 1};
    CDataStream stream(0, 0);
    stream << origin;
    const Bytes written(stream.begin(), stream.end());
    EXPECT_EQ(written, H("deadbeef 02 00000080 01000000"));
    KeyOrigin back;
    stream >> back;
    EXPECT_EQ(back, origin);
}

// Runs the same checks on the flat provider and on a view that hides nothing. HasScript and HasKey
// say false even for ids that the lookups find, so with these two providers a caller has to use a
// lookup to learn whether an entry exists.
TEST(FlatSigningProvider, LookupsAnswerButHasKeepsBaseAnswer) {
    const FlatSigningProvider flat = FullFlat();
    // The view is handed the address of flat, so flat is declared first and outlives it.
    const HidingSigningProvider view(&flat, false, false);
    const KeyId id = IdOf(KEY1_ID);
    const CScript expected_script = P2wpkhScript(id);
    const ScriptId script_id(expected_script);

    for (const SigningProvider* provider :
         {static_cast<const SigningProvider*>(&flat), static_cast<const SigningProvider*>(&view)}) {
        CScript script;
        CPubKey pub;
        CKey key;
        KeyOrigin origin;
        EXPECT_TRUE(provider->LookupScript(script_id, script));
        EXPECT_EQ(script, expected_script);
        EXPECT_TRUE(provider->LookupPubKey(id, pub));
        EXPECT_EQ(KeyId(pub), id);
        EXPECT_TRUE(provider->LookupKey(id, key));
        EXPECT_EQ(key, SmallKey(1));
        EXPECT_TRUE(provider->LookupKeyOrigin(id, origin));
        EXPECT_EQ(origin, Origin(0xaa, {0x80000000, 7}));
        EXPECT_FALSE(provider->HasScript(script_id));
        EXPECT_FALSE(provider->HasKey(id));

        // Absent ids answer false and leave the out-parameters as they were.
        const KeyId other(uint160::FromBytes(Bytes(20, 0x55)));
        EXPECT_FALSE(provider->LookupPubKey(other, pub));
        EXPECT_EQ(KeyId(pub), id);
        EXPECT_FALSE(provider->LookupKeyOrigin(other, origin));
        EXPECT_EQ(origin.fingerprint[0], 0xaa);
        EXPECT_FALSE(provider->LookupScript(ScriptId(uint160()), script));
        EXPECT_EQ(script, expected_script);
    }
    CScript script;
    // The shared empty provider must refuse the very ids that the flat provider has just answered.
    EXPECT_FALSE(g_empty_signing_provider.LookupScript(script_id, script));
    CKey key;
    EXPECT_FALSE(g_empty_signing_provider.LookupKey(id, key));
}

// The two flags work independently: hide_secret blocks LookupKey and hide_origin blocks
// LookupKeyOrigin. Public keys and scripts pass through in all three combinations. The case with
// both flags off is covered by the test before this one.
TEST(HidingSigningProvider, WithholdsSecretsOrOrigins) {
    const FlatSigningProvider flat = FullFlat();
    const KeyId id = IdOf(KEY1_ID);
    struct Case {
        bool hide_secret, hide_origin;
    };
    for (const Case c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
        SCOPED_TRACE(testing::Message() << c.hide_secret << c.hide_origin);
        const HidingSigningProvider view(&flat, c.hide_secret, c.hide_origin);
        CPubKey pub;
        CKey key;
        KeyOrigin origin;
        CScript script;
        EXPECT_TRUE(view.LookupPubKey(id, pub));
        EXPECT_TRUE(view.LookupScript(ScriptId(P2wpkhScript(id)), script));
        // The expected answer is the negated flag, so a case also fails if hiding one kind of data
        // hides the other.
        EXPECT_EQ(view.LookupKey(id, key), !c.hide_secret);
        EXPECT_EQ(view.LookupKeyOrigin(id, origin), !c.hide_origin);
    }
}

// Merging a set with itself must change nothing, since ids present on both sides collapse into one
// entry. The second half gives b conflicting entries under key 1's id and new ones under key 3's:
// the conflicts must resolve to a, and the new entries must be added.
TEST(MergeSigningProviders, FirstProviderWinsOnSharedIds) {
    const FlatSigningProvider a = FullFlat();
    const FlatSigningProvider self = MergeSigningProviders(a, a);
    EXPECT_EQ(self.script_map, a.script_map);
    EXPECT_EQ(self.pubkey_map, a.pubkey_map);
    EXPECT_EQ(self.key_map, a.key_map);
    EXPECT_EQ(self.origin_map, a.origin_map);

    const KeyId id = IdOf(KEY1_ID);
    FlatSigningProvider b;
    b.key_map[id] = SmallKey(2);  // a different key under the same id
    // An empty public key and an empty path differ from a's entry in every part, so a merge that
    // let b win would show up in the origin check.
    b.origin_map[id] = {CPubKey(), Origin(0xbb, {})};
    const CKey key3 = SmallKey(3);
    const KeyId id3(key3.DerivePubKey());
    b.key_map[id3] = key3;
    b.pubkey_map[id3] = key3.DerivePubKey();

    const FlatSigningProvider merged = MergeSigningProviders(a, b);
    EXPECT_EQ(merged.key_map.at(id), SmallKey(1));
    EXPECT_EQ(merged.origin_map.at(id).second, Origin(0xaa, {0x80000000, 7}));
    EXPECT_EQ(merged.key_map.at(id3), key3);
    // Two entries: key 1's from a and key 3's from b. The key that b files under the shared id
    // comes without a public key and adds none.
    EXPECT_EQ(merged.pubkey_map.size(), 2u);
    EXPECT_EQ(merged.script_map, a.script_map);
}

// Sends the log to a file for the duration of a test.
class LogCapture {
public:
    // The process id in the name keeps test processes that run side by side from sharing a file. A
    // leftover file is removed first, because Text returns the whole content and old lines would
    // break an exact comparison. The logger's outputs are disconnected before its settings change,
    // and the file is opened once the new path is in place.
    LogCapture() : m_path(fs::temp_directory_path() / ("sign_log_" + std::to_string(getpid()))) {
        std::remove(m_path.c_str());
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.file_path = m_path;
        log_settings.to_file = true;
        // Without timestamps a message has fixed text and can be compared as a whole.
        log_settings.timestamps = false;
        logger.ChangeSettings(log_settings);
        m_open = logger.OpenLogFile();
    }
    // Turns file output off again before the file is removed, so later tests do not log to this
    // path.
    ~LogCapture() {
        DebugLogger& logger = GetDebugLogger();
        logger.DisconnectOutputs();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.to_file = false;
        logger.ChangeSettings(log_settings);
        std::remove(m_path.c_str());
    }
    // A constructor cannot make an ASSERT end the test, so the result of opening is kept for the
    // test to check.
    bool IsOpen() const { return m_open; }
    // Reads the file afresh on each call, so it shows what has reached the file by then. If the
    // file cannot be opened, the result is an empty string.
    std::string Text() const {
        std::ifstream in(m_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    fs::path m_path;
    bool m_open = false;
};

// The limit is inclusive: 520 bytes are stored and 521 are refused. A refusal must leave no trace
// in the store and must write one exact error line.
TEST(FillableSigningProvider, RefusesRedeemScriptsOver520Bytes) {
    const LogCapture log;
    ASSERT_TRUE(log.IsOpen());
    FillableSigningProvider store;
    const CScript too_long = ScriptOf(Bytes(521, 0x51));
    const CScript longest = ScriptOf(Bytes(520, 0x51));

    EXPECT_FALSE(store.AddCScript(too_long));
    EXPECT_FALSE(store.HasScript(ScriptId(too_long)));
    EXPECT_TRUE(store.ListScriptIds().empty());
    // The log file starts with blank lines that separate runs.
    std::string text = log.Text();
    // If the log held nothing but newlines, the search gives npos and the erase clears the whole
    // string, so the comparison below fails rather than passing by accident.
    text.erase(0, text.find_first_not_of('\n'));
    EXPECT_EQ(text,
              "ERROR: FillableSigningProvider::AddCScript(): redeemScripts > 520 bytes are "
              "invalid\n");

    EXPECT_TRUE(store.AddCScript(longest));
    CScript found;
    EXPECT_TRUE(store.HasScript(ScriptId(longest)));
    EXPECT_TRUE(store.LookupScript(ScriptId(longest), found));
    EXPECT_EQ(found, longest);
}

// Adding a compressed key also stores its version 0 key hash script, which lets the store answer
// for outputs that wrap that script in a script hash. An uncompressed key must add no script, so
// the expected set stays empty in that case.
TEST(FillableSigningProvider, CompressedKeysAlsoStoreTheirWitnessKeyHashScript) {
    struct Case {
        bool compressed;
        bool learns_script;
    };
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.compressed);
        FillableSigningProvider store;
        const CKey key = SmallKey(1, c.compressed);
        const CPubKey pub = key.DerivePubKey();
        EXPECT_TRUE(store.AddKeyPubKey(key, pub));
        EXPECT_EQ(store.ListKeyIds(), std::set<KeyId>{KeyId(pub)});
        EXPECT_TRUE(store.HasKey(KeyId(pub)));

        std::set<ScriptId> expected;
        if (c.learns_script) {
            // 00 14 followed by the key's id.
            const CScript script = ScriptOf(H("0014" + KEY1_ID));
            expected.insert(ScriptId(script));
        }
        EXPECT_EQ(store.ListScriptIds(), expected);
    }
}

// The store files a secret under the id of the public key it is given, even when the two do not
// belong together. LookupPubKey then derives its answer from the secret: asking for key 2's id
// returns key 1's public key.
TEST(FillableSigningProvider, PublicKeyComesFromTheStoredSecret) {
    FillableSigningProvider store;
    const CKey key = SmallKey(1);
    const CPubKey unrelated = SmallKey(2).DerivePubKey();
    EXPECT_TRUE(store.AddKeyPubKey(key, unrelated));
    CPubKey pub;
    EXPECT_TRUE(store.LookupPubKey(KeyId(unrelated), pub));
    EXPECT_EQ(pub, key.DerivePubKey());
    // Key 1's own id was never used for filing, so it is unknown here.
    EXPECT_FALSE(store.LookupPubKey(KeyId(key.DerivePubKey()), pub));

    FillableSigningProvider by_key;
    // AddKey takes the secret alone and derives the public key. The secret remembers that it is
    // uncompressed, hence the 65-byte result.
    EXPECT_TRUE(by_key.AddKey(SmallKey(1, false)));
    EXPECT_TRUE(by_key.LookupPubKey(KeyId(SmallKey(1, false).DerivePubKey()), pub));
    EXPECT_EQ(pub.size(), 65u);
}

// The public key a key was added with, as a subclass reads it: kept with
// the key, replaced with it, from either way of adding; nothing for an
// absent id.
class AddedPubKeyStore : public FillableSigningProvider {
public:
    using FillableSigningProvider::AddKeyPubKeys;
    using FillableSigningProvider::LookupAddedPubKey;
};

// One key goes in through AddKeyPubKey and the other through AddKey, and both must leave their
// public key readable.
TEST(FillableSigningProvider, KeepsThePublicKeyEachKeyWasAddedWith) {
    AddedPubKeyStore store;
    const CKey compressed = SmallKey(1), uncompressed = SmallKey(2, false);
    const CPubKey compressed_pub = compressed.DerivePubKey();
    const CPubKey uncompressed_pub = uncompressed.DerivePubKey();
    ASSERT_TRUE(store.AddKeyPubKey(compressed, compressed_pub));
    ASSERT_TRUE(store.AddKey(uncompressed));
    CPubKey found;
    ASSERT_TRUE(store.LookupAddedPubKey(KeyId(compressed_pub), found));
    EXPECT_EQ(found, compressed_pub);
    ASSERT_TRUE(store.LookupAddedPubKey(KeyId(uncompressed_pub), found));
    EXPECT_EQ(found, uncompressed_pub);
    EXPECT_EQ(found.size(), 65u);
    EXPECT_FALSE(store.LookupAddedPubKey(KeyId(SmallKey(3).DerivePubKey()), found));

    // A key added again under an id replaces the whole entry.
    const CKey other = SmallKey(4);
    // Files key 4 under key 1's id. From then on the secret is key 4, while the added public key
    // is still the one passed in, key 1's.
    ASSERT_TRUE(store.AddKeyPubKey(other, compressed_pub));
    CKey key;
    ASSERT_TRUE(store.LookupKey(KeyId(compressed_pub), key));
    EXPECT_EQ(key, other);
    ASSERT_TRUE(store.LookupAddedPubKey(KeyId(compressed_pub), found));
    EXPECT_EQ(found, compressed_pub);

    // The batch: a later pair of an id wins, its public key with its key.
    AddedPubKeyStore batch;
    const CPubKey third_pub = SmallKey(3).DerivePubKey();
    const CKey third = SmallKey(3);
    // Three pairs for two ids: the last pair repeats the first id with another secret. The pairs
    // hold pointers, so the keys they point to have to stay alive during the call.
    batch.AddKeyPubKeys({{&compressed_pub, &compressed}, {&third_pub, &third},
                         {&compressed_pub, &other}});
    ASSERT_TRUE(batch.LookupKey(KeyId(compressed_pub), key));
    EXPECT_EQ(key, other);
    ASSERT_TRUE(batch.LookupAddedPubKey(KeyId(third_pub), found));
    EXPECT_EQ(found, third_pub);
    // The base answer stays the secret's own public key.
    ASSERT_TRUE(batch.LookupPubKey(KeyId(compressed_pub), found));
    EXPECT_EQ(found, other.DerivePubKey());
}

// The two documented override paths: AddKey reaches an overridden
// AddKeyPubKey, and LookupPubKey goes through an overridden LookupKey.
class RecordingStore : public FillableSigningProvider {
public:
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override {
        ++added;
        return FillableSigningProvider::AddKeyPubKey(key, pubkey);
    }
    // Answers for m_alias with key 5 although nothing is stored under that id; other ids go to the
    // base store.
    bool LookupKey(const KeyId& id, CKey& key) const override {
        if (id != m_alias) return FillableSigningProvider::LookupKey(id, key);
        key = SmallKey(5);
        return true;
    }
    int added = 0;
    KeyId m_alias{uint160::FromBytes(Bytes(20, 0x77))};
};

// The counter reaches 1 only if AddKey calls the virtual AddKeyPubKey. The alias lookup succeeds
// only if LookupPubKey asks the overridden LookupKey, because the store itself holds no entry for
// it.
TEST(FillableSigningProvider, SubclassOverridesAreHonoured) {
    RecordingStore store;
    EXPECT_TRUE(store.AddKey(SmallKey(1)));
    EXPECT_EQ(store.added, 1);
    CPubKey pub;
    EXPECT_TRUE(store.LookupPubKey(store.m_alias, pub));
    EXPECT_EQ(pub, SmallKey(5).DerivePubKey());
}

// A destination that does not lead to a single key gives the default KeyId, which serves as "no
// key". A script hash needs the provider: its script must be known and must itself be a witness
// key hash program. A witness script hash gives no key even when the script behind it is one the
// provider holds.
TEST(KeyIdForDestination, OnlySingleKeyDestinationsYieldAKey) {
    const KeyId id = IdOf(KEY1_ID);
    FlatSigningProvider provider;
    const CScript wpkh_script = ScriptOf(H("0014" + KEY1_ID));
    // The provider knows this script, so that case tests the script's form; the script 52 is left
    // out of the map and tests a failed lookup.
    const CScript other_script = ScriptOf(H("51"));
    provider.script_map[ScriptId(wpkh_script)] = wpkh_script;
    provider.script_map[ScriptId(other_script)] = other_script;
    // A stealth address is expected to yield the id of its spend key.
    const CKey spend = SmallKey(4);

    struct Case {
        const char* name;
        CTxDestination dest;
        KeyId expected;
    };
    const std::vector<Case> cases = {
        {"key hash", PKHash(id), id},
        {"witness key hash", WitnessV0KeyHash(id), id},
        {"script hash of a known witness key hash", ScriptHash(wpkh_script), id},
        {"script hash of another script", ScriptHash(other_script), KeyId()},
        {"script hash of an unknown script", ScriptHash(ScriptOf(H("52"))), KeyId()},
        {"stealth address", StealthFor(spend), KeyId(spend.DerivePubKey())},
        {"witness script hash", WitnessV0ScriptHash(wpkh_script), KeyId()},
        {"unknown witness", WitnessUnknown(1, Bytes(32, 1)), KeyId()},
        {"none", CNoDestination(), KeyId()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeyIdForDestination(provider, c.dest), c.expected);
    }
}

}  // namespace
