// Output type names and the destinations of a key or a redeem script under
// each type.
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <mw/exceptions/TARNVException.h>
#include <outputtype.h>
#include <script/signingprovider.h>
#include <script/standard.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes H(const std::string& hex) { return testlib::FromHex(hex); }

// The generator G and 2G: with G as the spend key, the scan key of a stealth
// address is scan_secret times G.
const std::string G = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string G2 = "02c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
// The same point as G in 65 bytes: prefix 04, x, then y. The y coordinate ends in b8 and is even,
// which is why the compressed form starts with 02.
const std::string G_UNCOMPRESSED =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// A 32-byte big-endian number below 256, so Scalar(2) is the number two. Scalar(0) would be all
// zeros, which counts as no scan secret.
SecretKey Scalar(unsigned char last) {
    Bytes bytes(32, 0);
    bytes[31] = last;
    return SecretKey(bytes);
}

TEST(OutputType, Names) {
    const std::vector<std::pair<OutputType, std::string>> names = {
        {OutputType::LEGACY, "legacy"},
        {OutputType::P2SH_SEGWIT, "p2sh-segwit"},
        {OutputType::BECH32, "bech32"},
        {OutputType::MWEB, "mweb"},
    };
    for (const auto& [type, name] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(OutputTypeName(type), name);
        // Starts from a type other than the expected one, LEGACY for "mweb" and MWEB for the rest,
        // so a parser that returns true without writing its result is caught.
        OutputType parsed = OutputType::MWEB == type ? OutputType::LEGACY : OutputType::MWEB;
        ASSERT_TRUE(OutputTypeFromName(name, parsed));
        EXPECT_EQ(parsed, type);
    }
    // Must survive each refused name below. Matching is exact: other case, a leading space, an
    // underscore for the hyphen and the empty text all fail.
    OutputType parsed = OutputType::P2SH_SEGWIT;
    for (const char* bad : {"Legacy", "BECH32", "", " mweb", "p2sh_segwit"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(OutputTypeFromName(bad, parsed));
        EXPECT_EQ(parsed, OutputType::P2SH_SEGWIT);
    }
    EXPECT_DEATH(OutputTypeName(static_cast<OutputType>(4)), "false");
}

TEST(OutputType, DestinationOfKeyByType) {
    const CPubKey key(H(G));
    const CPubKey uncompressed(H(G_UNCOMPRESSED));
    // A null scan secret. It is enough for the three types that need none; for MWEB it trips an
    // assertion, as checked further down.
    const SecretKey none;
    const WitnessV0KeyHash wpkh(key);
    // Wrapping hashes the output script of the witness destination, not the public key.
    const CTxDestination wrapped = ScriptHash(DestinationToOutputScript(wpkh));

    struct Case {
        const char* name;
        CPubKey key;
        OutputType type;
        CTxDestination expected;
    };
    // With an uncompressed key both witness types fall back to the plain key hash, because version
    // 0 witness programs are meant for compressed keys alone. The caller gets a destination of
    // another type, not an error.
    const std::vector<Case> cases = {
        {"legacy", key, OutputType::LEGACY, PKHash(key)},
        {"wrapped witness", key, OutputType::P2SH_SEGWIT, wrapped},
        {"witness", key, OutputType::BECH32, wpkh},
        {"uncompressed legacy", uncompressed, OutputType::LEGACY, PKHash(uncompressed)},
        {"uncompressed wrapped witness", uncompressed, OutputType::P2SH_SEGWIT,
         PKHash(uncompressed)},
        {"uncompressed witness", uncompressed, OutputType::BECH32, PKHash(uncompressed)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GetDestinationForKeyAndType(c.key, c.type, none), c.expected);
    }
    // The wrapped form pays the 22-byte witness script.
    const CScript witness_script = DestinationToOutputScript(wpkh);
    // 00 is the witness version and 14 a push of 20 bytes; with the 20-byte key hash that makes
    // 22.
    EXPECT_EQ(testlib::ToHex(Bytes(witness_script.begin(), witness_script.end())),
              "0014751e76e8199196d454941c45d1b3a323f1433bd6");

    // 2 * G is a published point.
    const CTxDestination stealth = GetDestinationForKeyAndType(key, OutputType::MWEB, Scalar(2));
    // The scan key comes first: the secret 2 times the spend key G gives 2G. The spend key is the
    // key itself.
    EXPECT_EQ(stealth, CTxDestination(StealthAddress(PublicKey(H(G2)), PublicKey(H(G)))));

    // The text is a regular expression, so the bars and parentheses of the asserted condition are
    // escaped.
    EXPECT_DEATH(GetDestinationForKeyAndType(key, OutputType::MWEB, none),
                 "type != OutputType::MWEB \\|\\| !scan_secret.IsNull\\(\\)");
    // 7 is not MWEB, so the null scan secret passes the first assertion and the unknown type
    // itself causes the failure.
    EXPECT_DEATH(GetDestinationForKeyAndType(key, static_cast<OutputType>(7), none), "false");
}

// The stealth key comes from the extension-block key multiplication, so
// what it refuses is refused here with its CryptoException.
TEST(OutputType, StealthAddressNeedsACompressedPoint) {
    // x = p is no field element, so no point.
    const std::string off_curve =
        "02fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f";
    // The order of the curve's group. Usable scalars run from 1 to one less than this, so it is
    // the smallest value that is too large.
    const SecretKey order(H("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141"));
    // One argument is unusable in each row, and the message tells which step refused it. For the
    // uncompressed key it shows 66 hex digits, the first 33 of its 65 bytes, still starting with
    // 04.
    const struct {
        const char* name;
        CPubKey key;
        SecretKey scan;
        std::string message;
    } cases[] = {
        {"no point", CPubKey(H(off_curve)), Scalar(2), "Failed to parse pubkey: " + off_curve},
        {"uncompressed", CPubKey(H(G_UNCOMPRESSED)), Scalar(2),
         "Failed to parse pubkey: " + G_UNCOMPRESSED.substr(0, 66)},
        {"scalar not below the order", CPubKey(H(G)), order,
         "secp256k1_ec_pubkey_tweak_mul failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // IsValid does not test whether the bytes are a point on the curve, so these keys all pass
        // it and the refusal has to come from the multiplication.
        ASSERT_TRUE(c.key.IsValid());
        try {
            (void)GetDestinationForKeyAndType(c.key, OutputType::MWEB, c.scan);
            // Reached only when the call returns normally; without it a missing exception would
            // pass unnoticed.
            ADD_FAILURE() << "no exception";
        } catch (const CryptoException& e) {
            EXPECT_EQ(e.GetMessage(), c.message);
        }
    }
}

TEST(OutputType, AllDestinationsOfKey) {
    const CPubKey key(H(G));
    const WitnessV0KeyHash wpkh(key);
    // Vectors compare element by element, so the order is checked as well: key hash, wrapped
    // witness, witness.
    const std::vector<CTxDestination> three = {PKHash(key),
                                               ScriptHash(DestinationToOutputScript(wpkh)), wpkh};
    EXPECT_EQ(AllDestinationsForKey(key, SecretKey()), three);

    // A scan secret adds the stealth address at the end and leaves the first three in place.
    std::vector<CTxDestination> four = three;
    four.push_back(StealthAddress(PublicKey(H(G2)), PublicKey(H(G))));
    EXPECT_EQ(AllDestinationsForKey(key, Scalar(2)), four);

    // An uncompressed key has one destination, whatever the scan secret.
    const CPubKey uncompressed(H(G_UNCOMPRESSED));
    EXPECT_EQ(AllDestinationsForKey(uncompressed, Scalar(2)),
              std::vector<CTxDestination>{PKHash(uncompressed)});
}

}  // namespace

TEST(OutputType, DestinationOfRedeemScriptByType) {
    struct Row {
        const char* what;
        std::string key;
        OutputType type;
        // Also tells which destination to expect: where it is false, the plain script hash of the
        // redeem script is used, whatever type was asked for.
        bool witness_form;  // whether the provider solves the witness form
    };
    const Row rows[] = {
        {"legacy", G, OutputType::LEGACY, false},
        {"p2sh-segwit", G, OutputType::P2SH_SEGWIT, true},
        {"bech32", G, OutputType::BECH32, true},
        {"p2sh-segwit, uncompressed key", G_UNCOMPRESSED, OutputType::P2SH_SEGWIT, false},
        {"bech32, uncompressed key", G_UNCOMPRESSED, OutputType::BECH32, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bytes key = H(row.key);
        CScript redeem;
        // A bare public key followed by OP_CHECKSIG. The form of the key is all that separates the
        // last two rows from the two before them.
        redeem.PushBytes(key);
        redeem << OP_CHECKSIG;
        const WitnessV0ScriptHash witness(redeem);
        const CScript witness_script = DestinationToOutputScript(witness);
        // New for each row, so a script stored by an earlier row cannot satisfy the lookups below.
        FillableSigningProvider provider;
        const CTxDestination dest = DestinationForScriptAndType(provider, redeem, row.type);

        CScript stored;
        // The call has a side effect: it stores the redeem script in the provider in every row,
        // and the witness script only when the witness form is chosen.
        EXPECT_TRUE(provider.LookupScript(ScriptId(redeem), stored));
        EXPECT_EQ(provider.LookupScript(ScriptId(witness_script), stored), row.witness_form);
        if (!row.witness_form) {
            EXPECT_TRUE(dest == CTxDestination(ScriptHash(redeem)));
        } else if (row.type == OutputType::BECH32) {
            EXPECT_TRUE(dest == CTxDestination(witness));
        } else {
            // The script hash is taken over the witness script, not over the redeem script, so the
            // two script hash branches give different addresses.
            EXPECT_TRUE(dest == CTxDestination(ScriptHash(witness_script)));
        }
    }
    FillableSigningProvider provider;
    // There is no stealth address for a script, so MWEB ends in an assertion.
    EXPECT_DEATH(DestinationForScriptAndType(provider, CScript() << OP_1, OutputType::MWEB),
                 "false");
}
