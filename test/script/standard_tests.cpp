// Recognition of the standard output forms, the destinations they pay, and
// the scripts built for destinations.
#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <mw/models/crypto/BigInteger.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/standard.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using T = OutputScriptType;

Bytes H(const std::string& hex) { return testlib::FromHex(hex); }
// Takes the bytes as they are, with no check that they parse, which is how the tables can hold
// truncated and malformed scripts.
CScript S(const std::string& hex) { return CScript::FromBytes(H(hex)); }
std::string Hex(const Bytes& bytes) { return testlib::ToHex(bytes); }

// Syntactic keys: recognition looks at the header byte and the length only.
const std::string KEY_C = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
const std::string KEY_C2 = "03c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
const std::string KEY_C3 = "02f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
const std::string KEY_U =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";
// The bytes count up from 00 to 13, so a swapped or reversed copy would not compare equal.
const std::string H20 = "000102030405060708090a0b0c0d0e0f10111213";
const std::string H32 = "1863143c14c5166804bd19203356da136c985678cd4d27a1b8c6329604903262";

// One script in hex with its expected type and the data pieces that recognition hands back, also
// in hex.
struct ClassifyCase {
    const char* name;
    std::string script;
    T type;
    std::vector<std::string> solutions;
};

// In the hex, 21 and 41 push 33 and 65 bytes, 51 to 60 are the numbers 1 to 16, ac is OP_CHECKSIG
// and ae is OP_CHECKMULTISIG. Multisig returns m, the keys and n, with the numbers as single
// bytes. Taproot and unknown witness programs return the version before the program: 6002751e
// gives 10 (16 in hex) and 751e. The table is built from the strings above, so they must stay
// defined before it.
const std::vector<ClassifyCase> CLASSIFY_CASES = {
    {"empty", "", T::NONSTANDARD, {}},
    {"raw compressed key", "21" + KEY_C + "ac", T::PUBKEY, {KEY_C}},
    {"raw uncompressed key", "41" + KEY_U + "ac", T::PUBKEY, {KEY_U}},
    {"raw hybrid key", "41" + ("06" + KEY_U.substr(2)) + "ac", T::PUBKEY, {"06" + KEY_U.substr(2)}},
    // A 33-byte push whose header calls for 65 bytes is no key.
    {"raw key with 04 header in 35 bytes",
     "21" + ("04" + KEY_C.substr(2)) + "ac",
     T::NONSTANDARD,
     {}},
    {"raw key without checksig", "21" + KEY_C + "ad", T::NONSTANDARD, {}},
    {"key hash", "76a914" + H20 + "88ac", T::PUBKEYHASH, {H20}},
    {"key hash with wrong tail", "76a914" + H20 + "88ad", T::NONSTANDARD, {}},
    {"script hash", "a914" + H20 + "87", T::SCRIPTHASH, {H20}},
    {"script hash with 21-byte push", "a915" + H20 + "0087", T::NONSTANDARD, {}},
    {"1-of-1 multisig", "51" + ("21" + KEY_C) + "51ae", T::MULTISIG, {"01", KEY_C, "01"}},
    {"2-of-3 multisig with an uncompressed key",
     "52" + ("21" + KEY_C) + ("41" + KEY_U) + ("21" + KEY_C2) + "53ae",
     T::MULTISIG,
     {"02", KEY_C, KEY_U, KEY_C2, "03"}},
    {"multisig with n below m",
     "52" + ("21" + KEY_C) + ("21" + KEY_C2) + "51ae",
     T::NONSTANDARD,
     {}},
    {"multisig with m of zero", "00" + ("21" + KEY_C) + "51ae", T::NONSTANDARD, {}},
    {"multisig with n not matching the keys", "51" + ("21" + KEY_C) + "52ae", T::NONSTANDARD, {}},
    {"multisig with no n", "51" + ("21" + KEY_C) + "ae", T::NONSTANDARD, {}},
    {"multisig with a non-key push", "51" + ("21" + KEY_C) + "0100" + "52ae", T::NONSTANDARD, {}},
    {"multisig with a byte after n", "51" + ("21" + KEY_C) + "5100ae", T::NONSTANDARD, {}},
    {"multisig with a truncated push", "51" + std::string("23") + KEY_C + "ae", T::NONSTANDARD, {}},
    {"data carrier alone", "6a", T::NULL_DATA, {}},
    {"data carrier with pushes", "6a04deadbeef4c0201025f", T::NULL_DATA, {}},
    {"data carrier with a truncated push", "6a4c", T::NONSTANDARD, {}},
    {"data carrier with a non-push opcode", "6a0101ac", T::NONSTANDARD, {}},
    {"witness v0 key hash", "0014" + H20, T::WITNESS_V0_KEYHASH, {H20}},
    {"witness v0 script hash", "0020" + H32, T::WITNESS_V0_SCRIPTHASH, {H32}},
    // Version 0 with another length is a witness program nobody can spend.
    {"witness v0 with 21 bytes", "0015" + H20 + "14", T::NONSTANDARD, {}},
    {"taproot", "5120" + H32, T::WITNESS_V1_TAPROOT, {"01", H32}},
    {"witness v1 with 20 bytes", "5114" + H20, T::WITNESS_UNKNOWN, {"01", H20}},
    {"witness v16 with 2 bytes", "6002751e", T::WITNESS_UNKNOWN, {"10", "751e"}},
    {"witness v2 with 40 bytes", "5228" + H20 + H20, T::WITNESS_UNKNOWN, {"02", H20 + H20}},
    {"witness program of 41 bytes", "5129" + H20 + H20 + "00", T::NONSTANDARD, {}},
    {"peg-in", "5920" + H32, T::WITNESS_MWEB_PEGIN, {H32}},
    {"peg-in version with 20 bytes", "5914" + H20, T::WITNESS_UNKNOWN, {"09", H20}},
    {"HogEx address", "5820" + H32, T::WITNESS_MWEB_HOGADDR, {H32}},
    {"HogEx version with 20 bytes", "5814" + H20, T::WITNESS_UNKNOWN, {"08", H20}},
    {"lone opcode", "ac", T::NONSTANDARD, {}},
};

TEST(StandardScripts, ClassifiesEveryForm) {
    for (const auto& c : CLASSIFY_CASES) {
        SCOPED_TRACE(c.name);
        std::vector<Bytes> solutions{{0xff}};  // must be emptied first
        EXPECT_EQ(ClassifyOutputScript(S(c.script), solutions), c.type);
        std::vector<std::string> got;
        for (const auto& s : solutions) got.push_back(Hex(s));
        // Compares the whole list, so a missing, extra or reordered piece fails too. Nonstandard
        // scripts must return none.
        EXPECT_EQ(got, c.solutions);
    }
}

// Ties the names and the numeric values together: the table is in enum order, and its index must
// equal the value. Inserting a type in the middle shifts the later values and fails here.
TEST(StandardScripts, TypeNames) {
    const std::vector<std::pair<T, std::string>> names = {
        {T::NONSTANDARD, "nonstandard"},
        {T::PUBKEY, "pubkey"},
        {T::PUBKEYHASH, "pubkeyhash"},
        {T::SCRIPTHASH, "scripthash"},
        {T::MULTISIG, "multisig"},
        {T::NULL_DATA, "nulldata"},
        {T::WITNESS_V0_SCRIPTHASH, "witness_v0_scripthash"},
        {T::WITNESS_V0_KEYHASH, "witness_v0_keyhash"},
        {T::WITNESS_V1_TAPROOT, "witness_v1_taproot"},
        {T::WITNESS_MWEB_PEGIN, "witness_mweb_pegin"},
        {T::WITNESS_MWEB_HOGADDR, "witness_mweb_hogaddr"},
        {T::WITNESS_UNKNOWN, "witness_unknown"},
    };
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(static_cast<size_t>(names[i].first), i);
        EXPECT_EQ(OutputScriptTypeName(names[i].first), names[i].second);
    }
    // Twelve types use the values 0 to 11, so 12 is the first one without a name and must end in a
    // failed assertion instead of a made-up string.
    EXPECT_DEATH(OutputScriptTypeName(static_cast<T>(12)), "false");
}

// HASH160 and SHA-256 through OpenSSL, independent of the node's hashers.
Bytes OpenSslSha256(const Bytes& data) {
    Bytes out(32);
    SHA256(data.data(), data.size(), out.data());
    return out;
}

// RIPEMD-160 over the SHA-256 of the data. The chained conditions stop at the first failing step,
// as can happen where OpenSSL is set up without RIPEMD-160. The function then throws, so a missing
// algorithm is not mistaken for a wrong hash.
Bytes OpenSslHash160(const Bytes& data) {
    const Bytes sha = OpenSslSha256(data);
    Bytes out(20);
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestInit_ex(ctx, EVP_ripemd160(), nullptr) == 1 &&
                    EVP_DigestUpdate(ctx, sha.data(), sha.size()) == 1 &&
                    EVP_DigestFinal_ex(ctx, out.data(), &len) == 1;
    // Released before the result is checked, so the throw below does not leak the context.
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("OpenSSL RIPEMD-160 unavailable");
    return out;
}

// Accepts any hash or id type with begin and end, and prints the bytes in stored order, which
// makes it comparable with the OpenSSL results.
template <typename Hash>
std::string HashHex(const Hash& h) {
    return Hex(Bytes(h.begin(), h.end()));
}

// The key types and the script types are separate classes over the same hashes. Key ids and
// 20-byte script ids are HASH160, while the witness script hash is a single SHA-256 with 32 bytes.
TEST(StandardScripts, IdsOfKeysAndScripts) {
    const CPubKey key(H(KEY_C));
    const CScript script = S("51" + ("21" + KEY_C) + "51ae");

    // HASH160 of the 33 key bytes; a published value for the generator.
    EXPECT_EQ(HashHex(KeyId(key)), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(HashHex(PKHash(key)), "751e76e8199196d454941c45d1b3a323f1433bd6");
    EXPECT_EQ(HashHex(WitnessV0KeyHash(key)), "751e76e8199196d454941c45d1b3a323f1433bd6");
    // The same point in its 65-byte form hashes to another id, so the two encodings of one key
    // count as different destinations.
    EXPECT_EQ(HashHex(PKHash(CPubKey(H(KEY_U)))), "91b24bf9f5288532960ac687abb035127b1d28a5");

    const Bytes script_bytes(script.begin(), script.end());
    const Bytes h160 = OpenSslHash160(script_bytes);
    EXPECT_EQ(HashHex(ScriptHash(script)), Hex(h160));
    EXPECT_EQ(HashHex(ScriptHash160Of(script)), Hex(h160));
    EXPECT_EQ(HashHex(ScriptId(script)), Hex(h160));
    EXPECT_EQ(HashHex(WitnessV0ScriptHash(script)), Hex(OpenSslSha256(script_bytes)));

    // Conversions keep the 20 bytes.
    const PKHash pkh(key);
    EXPECT_EQ(KeyId(pkh), KeyId(key));
    EXPECT_EQ(KeyId(WitnessV0KeyHash(pkh)), KeyId(key));
    EXPECT_EQ(PKHash(KeyId(key)), pkh);
    EXPECT_EQ(ScriptId(ScriptHash(script)), ScriptHash160Of(script));
}

// Checks the step from a script to one destination. Taproot has no kind of its own here and comes
// back as WitnessUnknown with version 1. Multisig, data carrier, peg-in and HogEx scripts are
// recognised forms but still give no destination.
TEST(StandardScripts, DestinationOfScript) {
    struct Case {
        const char* name;
        std::string script;
        CTxDestination dest;  // CNoDestination: none
    };
    const uint160 h20 = uint160::FromBytes(H(H20));
    const uint256 h32 = uint256::FromBytes(H(H32));
    const std::vector<Case> cases = {
        {"raw key pays its key hash", "21" + KEY_C + "ac", PKHash(CPubKey(H(KEY_C)))},
        {"key hash", "76a914" + H20 + "88ac", PKHash(h20)},
        {"script hash", "a914" + H20 + "87", ScriptHash(h20)},
        {"witness v0 key hash", "0014" + H20, WitnessV0KeyHash(h20)},
        {"witness v0 script hash", "0020" + H32, WitnessV0ScriptHash(h32)},
        {"taproot", "5120" + H32, WitnessUnknown(1, H(H32))},
        {"witness v1 with 20 bytes", "5114" + H20, WitnessUnknown(1, H(H20))},
        {"witness v16", "6002751e", WitnessUnknown(16, H("751e"))},
        {"multisig", "51" + ("21" + KEY_C) + "51ae", CNoDestination()},
        {"data carrier", "6a", CNoDestination()},
        {"peg-in", "5920" + H32, CNoDestination()},
        {"HogEx address", "5820" + H32, CNoDestination()},
        {"nonstandard", "ac", CNoDestination()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with a value that no case expects, so a failed call that writes to its
        // out-parameter is noticed.
        CTxDestination dest =
            PKHash(uint160::FromBytes(H("ffffffffffffffffffffffffffffffffffffffff")));
        const CTxDestination before = dest;
        const bool found = OutputScriptToDestination(S(c.script), dest);
        // The expected return value follows from the table: a case with CNoDestination must fail,
        // and the others must succeed.
        EXPECT_EQ(found, IsValidDestination(c.dest));
        EXPECT_EQ(dest, found ? c.dest : before);
    }
    const CTxDestination v1 = WitnessUnknown(1, H(H20));
    EXPECT_EQ(std::get<WitnessUnknown>(v1).version, 1u);
    EXPECT_EQ(std::get<WitnessUnknown>(v1).length, 20u);
}

// The variant that returns a list gives one key hash per multisig key, in script order, and the
// number of signatures required. For single-destination forms that number is 1.
TEST(StandardScripts, AllDestinationsOfScript) {
    const std::string multisig = "52" + ("21" + KEY_C) + ("41" + KEY_U) + ("21" + KEY_C2) + "53ae";
    OutputScriptType type;
    // The list starts with one entry that has to be gone afterwards; if results were appended, the
    // comparison with the three keys would fail.
    std::vector<CTxDestination> dests{CNoDestination()};
    int required = -1;
    ASSERT_TRUE(OutputScriptToDestinations(S(multisig), type, dests, required));
    EXPECT_EQ(type, T::MULTISIG);
    // This is m of the 2-of-3 script, not the number of keys.
    EXPECT_EQ(required, 2);
    const std::vector<CTxDestination> keys = {PKHash(CPubKey(H(KEY_C))), PKHash(CPubKey(H(KEY_U))),
                                              PKHash(CPubKey(H(KEY_C2)))};
    EXPECT_EQ(dests, keys);

    ASSERT_TRUE(OutputScriptToDestinations(S("76a914" + H20 + "88ac"), type, dests, required));
    EXPECT_EQ(type, T::PUBKEYHASH);
    EXPECT_EQ(required, 1);
    EXPECT_EQ(dests, std::vector<CTxDestination>{PKHash(uint160::FromBytes(H(H20)))});

    // On failure the list is emptied but the required count is left alone, which the marker -7
    // shows. A caller must check the return value before reading the count.
    for (const std::string& hex : {std::string("6a"), std::string("ac")}) {
        required = -7;
        EXPECT_FALSE(OutputScriptToDestinations(S(hex), type, dests, required));
        EXPECT_TRUE(dests.empty());
        EXPECT_EQ(required, -7);
    }
    EXPECT_FALSE(OutputScriptToDestinations(S("5920" + H32), type, dests, required));
    // The type is reported even though the call fails, so a caller can still tell a peg-in from an
    // unknown script.
    EXPECT_EQ(type, T::WITNESS_MWEB_PEGIN);
    EXPECT_TRUE(dests.empty());
}

// Destinations without an output script, the empty one and the stealth address, give an empty
// script. The others give exact bytes, and most are then turned back into a destination.
TEST(StandardScripts, ScriptOfDestination) {
    const uint160 h20 = uint160::FromBytes(H(H20));
    const uint256 h32 = uint256::FromBytes(H(H32));
    const StealthAddress stealth(PublicKey(H(KEY_C)), PublicKey(H(KEY_C2)));
    const std::vector<std::pair<CTxDestination, std::string>> cases = {
        {CNoDestination(), ""},
        {PKHash(h20), "76a914" + H20 + "88ac"},
        {ScriptHash(h20), "a914" + H20 + "87"},
        {WitnessV0ScriptHash(h32), "0020" + H32},
        {WitnessV0KeyHash(h20), "0014" + H20},
        {WitnessUnknown(1, H(H32)), "5120" + H32},
        {WitnessUnknown(16, H("751e")), "6002751e"},
        {WitnessUnknown(0, H(H20)), "0014" + H20},
        {stealth, ""},
    };
    for (const auto& [dest, hex] : cases) {
        SCOPED_TRACE(hex);
        const CScript script = DestinationToOutputScript(dest);
        EXPECT_EQ(Hex(Bytes(script.begin(), script.end())), hex);
        // Every hash destination comes back from its own script.
        if (std::holds_alternative<PKHash>(dest) || std::holds_alternative<ScriptHash>(dest) ||
            std::holds_alternative<WitnessV0ScriptHash>(dest) ||
            std::holds_alternative<WitnessV0KeyHash>(dest) ||
            (std::holds_alternative<WitnessUnknown>(dest) &&
             std::get<WitnessUnknown>(dest).version != 0)) {
            // Version 0 in a WitnessUnknown is kept out of this round trip: with 20 bytes it
            // produces 0014 and the hash, which is read back as a WitnessV0KeyHash and so would
            // not compare equal.
            CTxDestination back;
            ASSERT_TRUE(OutputScriptToDestination(script, back));
            EXPECT_EQ(back, dest);
        }
    }

    // Version 9 with 32 bytes is the peg-in script, which pays no destination.
    const CScript pegin = DestinationToOutputScript(WitnessUnknown(9, H(H32)));
    EXPECT_EQ(pegin, PegInOutputScript(mw::Hash(H(H32))));
    CTxDestination none;
    EXPECT_FALSE(OutputScriptToDestination(pegin, none));

    WitnessUnknown v17(1, H(H20));
    // The version is changed after construction to reach the check in the script builder. Only 0
    // to 16 have a number opcode, so 17 must stop at the assertion.
    v17.version = 17;
    EXPECT_DEATH(DestinationToOutputScript(v17), "n >= 0 && n <= 16");
}

// The builders encode what they are given without judging it. An invalid key becomes an empty
// push, which gives 00ac, and a 0-of-0 multisig gives 0000ae. The sole limit tested is the one for
// small numbers, 0 to 16.
TEST(StandardScripts, Builders) {
    const auto hex = [](const CScript& s) { return Hex(Bytes(s.begin(), s.end())); };
    EXPECT_EQ(hex(PubKeyOutputScript(CPubKey(H(KEY_C)))), "21" + KEY_C + "ac");
    EXPECT_EQ(hex(PubKeyOutputScript(CPubKey(H(KEY_U)))), "41" + KEY_U + "ac");
    EXPECT_EQ(hex(PubKeyOutputScript(CPubKey())), "00ac");

    const std::vector<CPubKey> keys = {CPubKey(H(KEY_C)), CPubKey(H(KEY_U)), CPubKey(H(KEY_C2))};
    const CScript two_of_three = MultisigOutputScript(2, keys);
    EXPECT_EQ(hex(two_of_three), "52" + ("21" + KEY_C) + ("41" + KEY_U) + ("21" + KEY_C2) + "53ae");
    std::vector<Bytes> solutions;
    EXPECT_EQ(ClassifyOutputScript(two_of_three, solutions), T::MULTISIG);
    EXPECT_EQ(hex(MultisigOutputScript(0, {})), "0000ae");
    // Here m is out of range; in the next check m is fine and the 17 keys push n out of range.
    EXPECT_DEATH(MultisigOutputScript(17, keys), "n >= 0 && n <= 16");
    EXPECT_DEATH(MultisigOutputScript(1, std::vector<CPubKey>(17, CPubKey(H(KEY_C3)))),
                 "n >= 0 && n <= 16");

    const CScript pegin = PegInOutputScript(mw::Hash(H(H32)));
    EXPECT_EQ(hex(pegin), "5920" + H32);
    // The solutions vector still holds the multisig pieces from above, so the next line also shows
    // that they were replaced.
    EXPECT_EQ(ClassifyOutputScript(pegin, solutions), T::WITNESS_MWEB_PEGIN);
    EXPECT_EQ(solutions, std::vector<Bytes>{H(H32)});
}

// A peg-in needs both version 9 and a 32-byte program: version 8 and a 20-byte program each fail.
// An output known only by its MWEB hash has no script to look at and answers false.
TEST(StandardScripts, PaysToPegIn) {
    const auto output = [](const std::string& hex) {
        return TxOutputRef(COutPoint(), CTxOut(1000, S(hex)));
    };
    EXPECT_TRUE(PaysToPegInScript(output("5920" + H32)));
    EXPECT_FALSE(PaysToPegInScript(output("5820" + H32)));
    EXPECT_FALSE(PaysToPegInScript(output("5914" + H20)));
    EXPECT_FALSE(PaysToPegInScript(TxOutputRef(mw::Hash(H(H32)))));

    TxOutputRef without_output = output("5920" + H32);
    // Leaves a reference that is not an MWEB output yet carries no output data. The function must
    // abort on this broken state instead of answering false. The parentheses in the pattern are
    // escaped because EXPECT_DEATH matches a regular expression.
    without_output.m_txout.reset();
    EXPECT_DEATH(PaysToPegInScript(without_output), "!IsMWEB\\(\\) && !!m_txout");
}

// The kind takes part in the comparison, so equal bytes under PKHash and ScriptHash are not the
// same destination.
TEST(StandardScripts, DestinationsCompareByKindAndValue) {
    const uint160 h20 = uint160::FromBytes(H(H20));
    // Same bytes, different kinds.
    EXPECT_NE(CTxDestination(PKHash(h20)), CTxDestination(ScriptHash(h20)));
    EXPECT_NE(CTxDestination(PKHash(h20)), CTxDestination(WitnessV0KeyHash(h20)));
    EXPECT_EQ(CTxDestination(CNoDestination()), CTxDestination());
    EXPECT_FALSE(IsValidDestination(CNoDestination()));
    // Validity depends on the kind alone: a default-built stealth address counts as valid, and
    // CNoDestination does not.
    EXPECT_TRUE(IsValidDestination(StealthAddress()));
    // A default-built variant holds its first alternative, so CNoDestination has to stay first for
    // CTxDestination() to mean "none". The next check pins the stealth address at index 6.
    EXPECT_EQ(CTxDestination().index(), 0u);
    EXPECT_EQ(CTxDestination(StealthAddress()).index(), 6u);

    // Bytes past `length` take no part.
    WitnessUnknown a(2, H("0102"));
    WitnessUnknown b(2, H("0102"));
    // Index 5 lies beyond the length of 2, so a comparison of the whole array would wrongly tell a
    // and b apart.
    b.program[5] = 9;
    EXPECT_EQ(a, b);
    EXPECT_LT(WitnessUnknown(2, H("0102")), WitnessUnknown(2, H("010203")));
    // The version decides before the bytes do: version 1 with ffff sorts below version 2 with
    // 0000. With equal version and length, as in the next check, the bytes decide from the first
    // one on.
    EXPECT_LT(WitnessUnknown(1, H("ffff")), WitnessUnknown(2, H("0000")));
    EXPECT_LT(WitnessUnknown(2, H("0001")), WitnessUnknown(2, H("0100")));
}

}  // namespace
