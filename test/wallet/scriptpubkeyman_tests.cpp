// The key-manager interface: what a manager that overrides nothing answers,
// the ownership bits, the log prefix, and the key ids a target involves.
#include <coins.h>
#include <gtest/gtest.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <wallet/spkm_test_util.h>

#include <string>

namespace {

// Asks a manager with no behaviour of its own for its answers, then checks which key ids are
// listed for output targets. Bare inherits the base constructor and forwards Log to the base's
// wallet-name logging, so a test can write log lines directly. The tests that need a manager build
// a database, a storage from it and a manager from that, in this order. The last test needs none
// of these: it fills a provider's maps by hand and runs a table of scripts through two routes that
// must agree.
class Bare : public ScriptPubKeyMan {
public:
    using ScriptPubKeyMan::ScriptPubKeyMan;
    template <typename... Args>
    void Log(const std::string& format, const Args&... args) const {
        // The format is an ordinary runtime string, so a mismatch between placeholders and
        // arguments shows up only when the line is formatted. The log test below relies on this.
        LogWithWalletName(format, args...);
    }
};

TEST(ScriptPubKeyMan, DefaultsOfAManagerThatOverridesNothing) {
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    Bare m(storage);
    CTxDestination dest;
    std::string error;
    EXPECT_FALSE(m.GetNewDestination(OutputType::BECH32, dest, error));
    EXPECT_EQ(m.IsMine(CScript() << OP_TRUE), Ownership::NO);
    EXPECT_FALSE(m.CheckMasterKey(SecureBytes(32, 1), true));
    EXPECT_FALSE(m.EncryptKeys(SecureBytes(32, 1), nullptr));
    int64_t index = 7;
    KeyPoolEntry entry;
    EXPECT_FALSE(m.ReservePoolDestination(OutputType::LEGACY, false, dest, index, entry));
    // These two calls return nothing to compare. What can be checked is that they come back and
    // that the database's change count is still zero at the end of the test.
    m.KeepPoolDestination(1, OutputType::LEGACY);
    m.ReturnPoolDestination(1, KeyPurpose::EXTERNAL, dest);
    EXPECT_FALSE(m.TopUp());
    m.MarkUnusedAddresses(CScript());
    EXPECT_FALSE(m.SetupKeyGeneration(true));
    EXPECT_FALSE(m.UsesHdKeys());
    EXPECT_FALSE(m.CanHandOutAddresses(KeyPurpose::EXTERNAL));
    bilingual_str upgrade_error;
    EXPECT_FALSE(m.Upgrade(FEATURE_BASE_VERSION, FEATURE_LATEST, upgrade_error));
    EXPECT_FALSE(m.HoldsPrivateKeys());
    m.ResetPoolAfterRewrite();
    // The answer expected is the current time, so the clock is pinned to make it a fixed number.
    SetMockTimeSeconds(123456);
    EXPECT_EQ(m.OldestPoolKeyTime(), 123456);
    // Takes back the pinned time, so that 123456 does not stay set for whatever runs next.
    SetMockTimeSeconds(0);
    EXPECT_EQ(m.ExternalPoolKeyCount(), 0u);
    EXPECT_EQ(m.PoolKeyCount(), 0u);
    EXPECT_EQ(m.FirstKeyTime(), 0);
    EXPECT_FALSE(m.MetadataFor(dest));
    EXPECT_FALSE(m.SolvingProviderFor(CScript()));
    SignatureWorkData data;
    EXPECT_FALSE(m.CanSolve(CScript(), data));
    CMutableTransaction tx;
    std::map<int, std::string> errors;
    EXPECT_FALSE(m.SignTransactionInputs(tx, {}, 1, errors));
    std::string signature;
    // Signing answers with an error code instead of false. The default must be a failure value, or
    // a caller would take an untouched signature or transaction for a finished one.
    EXPECT_EQ(m.SignMessageWithKey("m", PKHash(), signature), MessageSignResult::SigningFailed);
    PartiallySignedTx psbt;
    EXPECT_EQ(m.FillPsbt(psbt), TxErrorCode::PsbtMalformed);
    // The default id is all zero, so managers that do not override it cannot be told apart by id.
    EXPECT_EQ(m.ManagerId(), uint256());
    m.SetInternalFlag(true);
    m.LoadMWEBKeychain();
    EXPECT_FALSE(m.MwebKeychain());
    // Kept last so that it covers every call above, including those with no result.
    EXPECT_EQ(db.changes, 0);
}

TEST(ScriptPubKeyMan, OwnershipBitsAndKeyPurposes) {
    EXPECT_EQ(Ownership::WATCH_ONLY | Ownership::SPENDABLE, Ownership::ALL);
    EXPECT_EQ(Ownership::ALL | Ownership::USED, Ownership::ALL_USED);
    // A match needs a shared bit: SPENDABLE is part of ALL, while WATCH_ONLY and SPENDABLE have
    // none in common. NO has no bits, so it fails even against ALL_USED.
    EXPECT_TRUE(OwnershipMatches(Ownership::SPENDABLE, Ownership::ALL));
    EXPECT_FALSE(OwnershipMatches(Ownership::WATCH_ONLY, Ownership::SPENDABLE));
    EXPECT_FALSE(OwnershipMatches(Ownership::NO, Ownership::ALL_USED));
    // Pins the number itself, so that adding or reordering enumerators cannot shift it unnoticed.
    EXPECT_EQ(static_cast<int>(KeyPurpose::MWEB), 100);
    // The output type wins over the internal flag here: true gives MWEB, while the same flag with
    // BECH32 gives INTERNAL.
    EXPECT_EQ(KeyPurposeFor(OutputType::MWEB, true), KeyPurpose::MWEB);
    EXPECT_EQ(KeyPurposeFor(OutputType::BECH32, true), KeyPurpose::INTERNAL);
    EXPECT_EQ(KeyPurposeFor(OutputType::LEGACY, false), KeyPurpose::EXTERNAL);
}

TEST(ScriptPubKeyMan, LogLinesBeginWithTheWalletName) {
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    const Bare m(storage);
    LogCapture log;
    m.Log("plain\n");
    m.Log("%s: text\n", "Operation");
    m.Log("number %d\n", int64_t{-5});
    // Two placeholders but one argument. The error line expected below quotes three, because the
    // wallet name is put in front as a "%s" of its own.
    m.Log("%s %s\n", "one");
    const std::string text = log.NewText();
    EXPECT_NE(text.find("[test] plain\n"), std::string::npos);
    EXPECT_NE(text.find("[test] Operation: text\n"), std::string::npos);
    EXPECT_NE(text.find("[test] number -5\n"), std::string::npos);
    // Arguments that do not fit: the formatter's error line.
    EXPECT_NE(text.find("while formatting log message: %s %s %s\n"), std::string::npos);
}

TEST(ScriptPubKeyMan, KeyIdsATargetInvolves) {
    spkmtest::CountingDatabase db;
    spkmtest::TestStorage storage{db};
    LegacyScriptPubKeyMan provider(storage);
    CKey key, other;
    key.GenerateRandom(true);
    other.GenerateRandom(true);
    ASSERT_TRUE(provider.AddKeyPubKey(key, key.DerivePubKey()));
    const KeyId id(key.DerivePubKey());

    const CPubKey other_pub = other.DerivePubKey();
    const PublicKey spend(std::vector<uint8_t>(other_pub.begin(), other_pub.end()));
    const StealthAddress stealth(
        spend.MulScalar(SecretKey(BigInt<32>(std::vector<uint8_t>(32, 5)))), spend);
    // The provider is empty, so the id comes from the address alone. It is that of the second key
    // given to the address; the first, a multiple of it, is not listed.
    EXPECT_EQ(CollectKeyIdsOfScript(stealth, g_empty_signing_provider),
              std::vector<KeyId>{KeyId(other.DerivePubKey())});
    // A key-hash script is looked up in the provider, which holds this key. The witness form below
    // carries the same hash and so gives the same id.
    EXPECT_EQ(
        CollectKeyIdsOfScript(DestinationToOutputScript(PKHash(key.DerivePubKey())), provider),
        std::vector<KeyId>{id});
    EXPECT_EQ(CollectKeyIdsOfScript(DestinationToOutputScript(WitnessV0KeyHash(key.DerivePubKey())),
                                    provider),
              std::vector<KeyId>{id});
    // A key the provider does not know is not listed.
    EXPECT_TRUE(
        CollectKeyIdsOfScript(DestinationToOutputScript(PKHash(other.DerivePubKey())), provider)
            .empty());
}

// The single-key forms are answered from the script's key hash; every other
// form through its inferred descriptor. Each case must list the same ids as
// expanding the descriptor inferred with the same provider.
TEST(ScriptPubKeyMan, KeyIdsOfEachFormAreThoseOfItsInferredDescriptor) {
    // The first two keys are stored under their own ids and the third not at all. The fourth lends
    // only its id, under which the compressed key is stored.
    CKey compressed, uncompressed, unknown, swapped;
    compressed.GenerateRandom(true);
    uncompressed.GenerateRandom(false);
    unknown.GenerateRandom(true);
    swapped.GenerateRandom(true);
    const CPubKey c = compressed.DerivePubKey();
    const CPubKey u = uncompressed.DerivePubKey();
    const CPubKey x = unknown.DerivePubKey();
    FlatSigningProvider provider;
    provider.pubkey_map.emplace(KeyId(c), c);
    provider.pubkey_map.emplace(KeyId(u), u);
    // A store whose entry does not hash to its id lists the key it holds.
    provider.pubkey_map.emplace(KeyId(swapped.DerivePubKey()), c);
    // Gives the compressed key a derivation path, so the cases also show that a known origin does
    // not change the ids listed.
    KeyOrigin origin;
    origin.path = {1, 2, 3};
    provider.origin_map.emplace(KeyId(c), std::make_pair(c, origin));
    // Stored under its script id, so that a P2SH output holding only the hash can be resolved to
    // the witness script inside.
    const CScript wrapped = DestinationToOutputScript(WitnessV0KeyHash(c));
    provider.script_map.emplace(ScriptId(wrapped), wrapped);
    // One of the two keys is known to the provider, yet the multisig cases expect no ids.
    const CScript multisig = MultisigOutputScript(1, {c, x});
    const CScript multisig_hash = DestinationToOutputScript(ScriptHash(multisig));
    provider.script_map.emplace(ScriptId(multisig), multisig);

    const struct {
        const char* name;
        CScript script;
        // A count fixed by hand, so that two routes that are wrong in the same way, such as both
        // listing nothing, still fail. For "entry under another id", the lookup by the swapped id
        // finds the compressed key, and that one key gives 1.
        size_t ids;
    } cases[] = {
        {"p2pkh, compressed key known", DestinationToOutputScript(PKHash(c)), 1},
        {"p2pkh, uncompressed key known", DestinationToOutputScript(PKHash(u)), 1},
        {"p2pkh, key unknown", DestinationToOutputScript(PKHash(x)), 0},
        {"p2pkh, entry under another id", DestinationToOutputScript(PKHash(swapped.DerivePubKey())), 1},
        {"p2wpkh, compressed key known", DestinationToOutputScript(WitnessV0KeyHash(c)), 1},
        {"p2wpkh, uncompressed key known", DestinationToOutputScript(WitnessV0KeyHash(u)), 1},
        {"p2wpkh, key unknown", DestinationToOutputScript(WitnessV0KeyHash(x)), 0},
        {"p2sh-p2wpkh, script known", DestinationToOutputScript(ScriptHash(wrapped)), 1},
        {"p2sh, script unknown", DestinationToOutputScript(ScriptHash(CScript() << OP_TRUE)), 0},
        // Forms whose expansion names their keys only in the script.
        {"p2pk", PubKeyOutputScript(c), 0},
        {"bare multisig", multisig, 0},
        {"p2sh multisig", multisig_hash, 0},
        {"null data", (CScript() << OP_RETURN).PushBytes(std::vector<unsigned char>(4, 7)), 0},
        {"empty", CScript(), 0},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const ScriptOrStealth target(test.script);
        std::vector<ScriptOrStealth> targets;
        // Expansion gets an empty provider, so it can draw only on what the inferred descriptor
        // already carries. The keys it writes here are the reference answer.
        FlatSigningProvider expanded;
        DescriptorFromOutputTarget(target, provider)
            ->ExpandAt(0, g_empty_signing_provider, targets, expanded);
        std::vector<KeyId> want;
        for (const auto& [id, pubkey] : expanded.pubkey_map) want.push_back(id);
        const std::vector<KeyId> got = CollectKeyIdsOfScript(target, provider);
        // Compared as vectors, order included. No case lists more than one id, so order never
        // decides the result.
        EXPECT_EQ(got, want);
        EXPECT_EQ(got.size(), test.ids);
    }
}

}  // namespace
