// The utility and control commands through the command table, as the HTTP
// door and the console run them.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <interfaces/chain.h>
#include <key.h>
#include <key_io.h>
#include <lib/node_rpc_tables.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <logging.h>
#include <node/node_context.h>
#include <pubkey.h>
#include <rpc/client.h>
#include <rpc/misc.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <scheduler.h>
#include <script/descriptor.h>
#include <script/standard.h>
#include <util/message.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;

// The library keeps object keys in insertion order, so comparing this list with an expected vector
// checks the order of an answer's fields as well as their presence.
std::vector<std::string> Keys(const UniValue& object) { return object.getKeys(); }

// Runs each command through the shared RPC table with a context that holds a fresh NodeContext per
// test. The node starts without scheduler or chain clients, and tests that need them put them into
// m_node themselves.
class MiscRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    // Base classes are constructed before members, so m_context is not built yet at this point.
    // The base constructor may bind to it but must not read it.
    MiscRpcTest() : RpcTableCalls(m_context) {}
    // Key generation, signing and verification need the elliptic curve contexts, so they are set
    // up once before the first test and released in reverse order after the last. The command
    // table is global too, hence one registration for the whole suite.
    static void SetUpTestSuite() {
        StartEccSigning();
        VerifyContextRef::Acquire();
        testlib::RegisterNodeRpcTablesOnce();
    }
    static void TearDownTestSuite() {
        VerifyContextRef::Release();
        StopEccSigning();
    }
    // Regtest is needed by the mock time commands, which refuse the other networks tried below. It
    // also fixes the prefixes of the addresses and keys that the tests encode.
    void SetUp() override { SelectNetwork("regtest"); }
    // The mock clock and the selected network are process-wide, so both are put back here.
    // Otherwise a test that sets the time or changes network would affect whichever test runs
    // next.
    void TearDown() override {
        SetMockTimeSeconds(0);
        SelectNetwork("main");
    }

    // Must stay declared before m_context, which refers to it: members are built in declaration
    // order and destroyed in reverse.
    NodeContext m_node;
    util::Ref m_context{m_node};
};

const std::vector<std::string> ALL_COMMANDS{
    "getmemoryinfo",   "logging",           "validateaddress", "createmultisig",
    "deriveaddresses", "getdescriptorinfo", "verifymessage",   "signmessagewithprivkey",
    "getindexinfo",    "setmocktime",       "mockscheduler",   "echo",
    "echojson"};
// A subset of ALL_COMMANDS. These four can be called and have help of their own, but the general
// help listing leaves them out.
const std::vector<std::string> HIDDEN{"setmocktime", "mockscheduler", "echo", "echojson"};

TEST_F(MiscRpcTest, TheTableListsTheVisibleCommandsAndStillHelpsWithHiddenOnes) {
    // The name list includes hidden commands, unlike the help text, so the loop below looks for
    // the full set.
    const std::vector<std::string> names = g_rpcCommandTable.ListCommandNames();
    for (const std::string& name : ALL_COMMANDS) {
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
    const std::string listing = Call("help").get_str();
    EXPECT_NE(listing.find("== Control =="), std::string::npos) << listing;
    EXPECT_NE(listing.find("== Util =="), std::string::npos) << listing;
    EXPECT_EQ(listing.find("== Hidden =="), std::string::npos) << listing;
    for (const std::string& name : ALL_COMMANDS) {
        // The search below must miss for hidden names and hit for the rest. Requiring a space or a
        // line break after the name covers commands with and without arguments, and keeps "echo"
        // from matching "echojson".
        const bool hidden = std::find(HIDDEN.begin(), HIDDEN.end(), name) != HIDDEN.end();
        // Every listed command starts a line with its name.
        EXPECT_EQ(listing.find("\n" + name + " ") == std::string::npos &&
                      listing.find("\n" + name + "\n") == std::string::npos,
                  hidden)
            << name;
        // rfind with start position 0 can match only at the beginning, so this tests that the help
        // text starts with the command's name. It holds for hidden commands as well.
        EXPECT_EQ(HelpOf(name).rfind(name, 0), 0u) << name;
    }
    EXPECT_NE(HelpOf("echo").find("Simply echo back the input arguments."), std::string::npos);
    // Registering again while the server runs is refused.
    StartRpcServer();
    // A separate, empty table rules out a clash of names as the cause: the refusal comes from the
    // running server.
    RPCCommandTable other;
    EXPECT_THROW(RegisterMiscRpcTable(other), NonFatalCheckError);
    InterruptRPC();
}

TEST_F(MiscRpcTest, NamedParametersTakeTheirPositionsInAnyOrder) {
    CKey key;
    key.GenerateRandom(true);
    const std::string address = DestinationToAddressText(PKHash(key.DerivePubKey()));
    std::string signature;
    ASSERT_TRUE(SignMessageText(key, "named", signature));
    // The positional order is address, signature, message. The three objects below are built from
    // these fragments in other orders or the same one, and verification succeeds only if each
    // value lands in its own position.
    const std::string a = "\"address\":\"" + address + "\"";
    const std::string s = "\"signature\":\"" + signature + "\"";
    const std::string m = "\"message\":\"named\"";
    for (const std::string& order :
         {"{" + m + "," + s + "," + a + "}", "{" + s + "," + a + "," + m + "}",
          "{" + a + "," + s + "," + m + "}"}) {
        EXPECT_TRUE(Call("verifymessage", order).get_bool()) << order;
    }
    // A misspelt name is refused by name, rather than being ignored and reported as a missing
    // message.
    EXPECT_EQ(FailureOf("verifymessage", "{" + a + "," + s + ",\"msg\":\"x\"}"),
              (Failure{-8, "Unknown named parameter msg"}));
    // Named echo arguments leave nulls before the last one given.
    EXPECT_EQ(Call("echo", "{\"arg2\":\"c\",\"arg0\":1}").write(), "[1,null,\"c\"]");
}

TEST_F(MiscRpcTest, EchoKeepsTypesAndReportsTheAgreedInternalBug) {
    EXPECT_EQ(Call("echo").write(), "[]");
    // Covers each JSON kind, with an array nested in an object, to show that nothing is turned
    // into text on the way through.
    EXPECT_EQ(Call("echo", "[\"a\",1,true,null,{\"k\":[2]}]").write(),
              "[\"a\",1,true,null,{\"k\":[2]}]");
    // The console converts echojson's arguments only.
    EXPECT_EQ(CallWith("echo", ConvertRpcParameters("echo", {"1"})).write(), "[\"1\"]");
    EXPECT_EQ(CallWith("echojson", ConvertRpcParameters("echojson", {"1"})).write(), "[1]");

    // Nine leading arguments put the next one at index 9, the tenth place, which is the position
    // the internal check looks at.
    const std::string nine = "0,1,2,3,4,5,6,7,8,";
    const Failure bug = FailureOf("echo", "[" + nine + "\"trigger_internal_bug\"]");
    EXPECT_EQ(bug.code, -1);
    // The source file and the rest of the message are searched for separately, so whatever stands
    // between them, such as a line number, may change without breaking the test.
    EXPECT_NE(bug.message.find("rpc/misc.cpp:"), std::string::npos) << bug.message;
    EXPECT_NE(bug.message.find("(operator())\nInternal bug detected: "
                               "'request.params[9].get_str() != \"trigger_internal_bug\"'\n"
                               "You may report this issue here: "),
              std::string::npos)
        << bug.message;
    EXPECT_EQ(FailureOf("echojson", "[" + nine + "\"trigger_internal_bug\"]").code, -1);
    // The word elsewhere, or another tenth argument, is echoed.
    for (const std::string& params : std::vector<std::string>{
             "[\"trigger_internal_bug\"]", "[" + nine + "1]", "[" + nine + "\"other\"]"}) {
        // The numeric tenth argument matters here: reading it as a string without checking its
        // type first would fail instead of echoing. Json(params).write() normalises the expected
        // text the same way as the answer.
        EXPECT_EQ(Call("echo", params).write(), Json(params).write()) << params;
    }
    // Eleven arguments, 0 to 10, are one more than echo takes. The call then fails with code -1
    // and the command's help text as its message.
    EXPECT_EQ(FailureOf("echo", "[" + nine + "9,10]"), (Failure{-1, HelpOf("echo")}));
}

// --- validateaddress ---

TEST_F(MiscRpcTest, ValidateAddressDescribesEveryKind) {
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pubkey = key.DerivePubKey();
    const CScript inner = PubKeyOutputScript(pubkey);
    // A 32-byte program under version 1 gives a valid address whose meaning this code does not
    // know, so it is carried as WitnessUnknown.
    const std::vector<unsigned char> program(32, 0x42);
    const StealthAddress stealth(PublicKey::Random(), PublicKey::Random());
    // Each row gives a destination and the exact fields of its answer, in order. WitnessUnknown
    // has no "isscript" field, while the witness rows add version and program. An empty
    // witness_program means there is no program to compare.
    const struct {
        CTxDestination dest;
        std::vector<std::string> keys;
        std::string witness_program;
    } cases[] = {
        {PKHash(pubkey),
         {"isvalid", "address", "scriptPubKey", "isscript", "iswitness", "ismweb"},
         ""},
        {ScriptHash(inner),
         {"isvalid", "address", "scriptPubKey", "isscript", "iswitness", "ismweb"},
         ""},
        {WitnessV0KeyHash(pubkey),
         {"isvalid", "address", "scriptPubKey", "isscript", "iswitness", "witness_version",
          "witness_program", "ismweb"},
         BytesToHex(std::get<WitnessV0KeyHash>(CTxDestination(WitnessV0KeyHash(pubkey))))},
        {WitnessV0ScriptHash(inner),
         {"isvalid", "address", "scriptPubKey", "isscript", "iswitness", "witness_version",
          "witness_program", "ismweb"},
         BytesToHex(WitnessV0ScriptHash(inner))},
        {WitnessUnknown(1, program),
         {"isvalid", "address", "scriptPubKey", "iswitness", "witness_version", "witness_program",
          "ismweb"},
         BytesToHex(program)},
        {stealth, {"isvalid", "address", "scriptPubKey", "isscript", "iswitness", "ismweb"}, ""},
    };
    for (const auto& c : cases) {
        const std::string address = DestinationToAddressText(c.dest);
        SCOPED_TRACE(address);
        const UniValue result = Call("validateaddress", "[\"" + address + "\"]");
        EXPECT_EQ(Keys(result), c.keys);
        EXPECT_TRUE(result["isvalid"].get_bool());
        EXPECT_EQ(result["address"].get_str(), address);
        // The expected script is derived from the destination itself, not from the address text,
        // so a wrong decode of the address shows up here.
        EXPECT_EQ(result["scriptPubKey"].get_str(), BytesToHex(DestinationToOutputScript(c.dest)));
        EXPECT_EQ(result["ismweb"].get_bool(), std::holds_alternative<StealthAddress>(c.dest));
        if (!c.witness_program.empty()) {
            EXPECT_EQ(result["witness_program"].get_str(), c.witness_program);
        }
    }
    // A stealth address has no output script.
    EXPECT_EQ(
        Call("validateaddress", "[\"" + DestinationToAddressText(stealth) + "\"]")["scriptPubKey"]
            .get_str(),
        "");

    const std::string bech32 = DestinationToAddressText(WitnessV0KeyHash(pubkey));
    // Bech32 accepts text that is wholly upper case. The answer must still give the usual
    // lower-case form, not the input as typed.
    std::string upper = bech32;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(Call("validateaddress", "[\"" + upper + "\"]")["address"].get_str(), bech32);
    // Mixing cases is invalid in Bech32 even when the characters and checksum would otherwise
    // match.
    std::string mixed = bech32;
    mixed.back() = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed.back())));
    // The last character may be a digit, which toupper leaves as it is. In that case the first
    // character is raised instead, which relies on the network prefix starting with a letter.
    if (mixed == bech32) mixed[0] = static_cast<char>(std::toupper(mixed[0]));
    std::string bad_checksum = bech32;
    // Both 'q' and 'p' belong to the Bech32 alphabet, so the text stays well formed and fails on
    // the checksum alone. A single replaced character is always detected.
    bad_checksum.back() = bad_checksum.back() == 'q' ? 'p' : 'q';
    // The same key hash encoded for another network: well formed, but not an address on regtest.
    const std::string main_address =
        DestinationToAddressTextFor(PKHash(pubkey), *CreateChainParams(ArgsManager(), "main"));
    // Text that is no address is a normal answer with just "isvalid", not an error. A non-string
    // argument, checked after the loop, is an error.
    for (const std::string& text : {std::string(), mixed, bad_checksum, main_address}) {
        EXPECT_EQ(Call("validateaddress", "[\"" + text + "\"]").write(), "{\"isvalid\":false}")
            << text;
    }
    EXPECT_EQ(FailureOf("validateaddress", "[5]"),
              (Failure{-1, "JSON value is not a string as expected"}));
}

// --- createmultisig ---

std::string KeyHex(bool compressed) {
    // A new random key on each call, so keys in one array differ. The hex text has 66 digits for a
    // compressed key (33 bytes) and 130 for an uncompressed one (65 bytes).
    CKey key;
    key.GenerateRandom(compressed);
    const CPubKey pubkey = key.DerivePubKey();
    return BytesToHex(std::span<const unsigned char>(pubkey.data(), pubkey.size()));
}

// Returns JSON array text with the compressed keys first: KeyArray(1, 1) holds one 33-byte key
// followed by one 65-byte key.
std::string KeyArray(int compressed, int uncompressed = 0) {
    std::string text = "[";
    for (int i = 0; i < compressed + uncompressed; ++i) {
        if (i > 0) text += ",";
        text += "\"" + KeyHex(i < compressed) + "\"";
    }
    return text + "]";
}

TEST_F(MiscRpcTest, CreateMultisigBuildsEachTypeAndFallsBackToLegacy) {
    const std::string keys = KeyArray(2);
    // The keys are random, so the array is parsed back to build the expected descriptor with the
    // same keys in the same order.
    const UniValue key_list = Json(keys);
    const std::string multi =
        "multi(2," + key_list[0].get_str() + "," + key_list[1].get_str() + ")";
    // The witness flag describes the outer address. For p2sh-segwit it is false, because the
    // witness script is wrapped and the address itself is a plain script hash.
    const struct {
        std::string type;  // "" when not given
        std::string descriptor_form;
        bool witness;
    } cases[] = {
        {"", "sh(" + multi + ")", false},
        {"legacy", "sh(" + multi + ")", false},
        {"p2sh-segwit", "sh(wsh(" + multi + "))", false},
        {"bech32", "wsh(" + multi + ")", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string params =
            "[2," + keys + (c.type.empty() ? "" : ",\"" + c.type + "\"") + "]";
        const UniValue result = Call("createmultisig", params);
        EXPECT_EQ(Keys(result),
                  (std::vector<std::string>{"address", "redeemScript", "descriptor"}));
        const std::string descriptor = result["descriptor"].get_str();
        // A descriptor ends in '#' and eight checksum characters. Cutting off nine leaves the bare
        // form, and the next check finds the '#' at that cut.
        EXPECT_EQ(descriptor.substr(0, descriptor.size() - 9), c.descriptor_form);
        EXPECT_EQ(descriptor[descriptor.size() - 9], '#');
        const std::string redeem = result["redeemScript"].get_str();
        // The redeem script is the bare multisig for each type: 52 is OP_2 and 21 pushes the first
        // 33-byte key. It ends with 52 for two keys and ae for OP_CHECKMULTISIG.
        EXPECT_EQ(redeem.substr(0, 4), "5221");
        EXPECT_EQ(redeem.substr(redeem.size() - 4), "52ae");
        const CTxDestination dest = AddressTextToDestination(result["address"].get_str());
        EXPECT_EQ(std::holds_alternative<WitnessV0ScriptHash>(dest), c.witness);
        EXPECT_EQ(std::holds_alternative<ScriptHash>(dest), !c.witness);
    }
    // An uncompressed key turns bech32 into legacy.
    const UniValue legacy = Call("createmultisig", "[2," + KeyArray(1, 1) + ",\"bech32\"]");
    EXPECT_TRUE(
        std::holds_alternative<ScriptHash>(AddressTextToDestination(legacy["address"].get_str())));
    // Witness scripts require compressed keys, so the descriptor must wrap the multisig directly
    // in sh(), without the wsh() layer.
    EXPECT_EQ(legacy["descriptor"].get_str().substr(0, 9), "sh(multi(");
}

TEST_F(MiscRpcTest, CreateMultisigRefusalsComeInTheirOrder) {
    const std::string one = KeyArray(1);
    const std::string key = Json(one)[0].get_str();
    // Still 66 hex digits, so it gets past the check of the text. The 04 prefix, however,
    // announces a 65-byte key, so reading the key fails, and that message lacks the closing "\n."
    // of the other rows.
    const std::string uncompressed_as_short = "04" + key.substr(2);
    // An empty Failure stands for success. The size rows follow from the script layout: three
    // opcodes plus 34 bytes per compressed or 66 per uncompressed key. Sixteen compressed keys
    // make 16 * 34 + 3 = 547 and eight uncompressed 8 * 66 + 3 = 531, both over 520. Fifteen
    // compressed make 513 and seven uncompressed 465, which fit. Seventeen keys fail on the count
    // before any size is worked out.
    ExpectFailures(
        "createmultisig",
        {
            {"[\"2\"," + one + "]", {-1, "JSON value is not an integer as expected"}},
            {"[1,\"" + key + "\"]", {-1, "JSON value is not an array as expected"}},
            {"[1,[5]]", {-1, "JSON value is not a string as expected"}},
            {"[1,[\"" + key.substr(0, 64) + "\"]]",
             {-5, "Invalid public key: " + key.substr(0, 64) + "\n."}},
            {"[1,[\"" + key + "00\"]]", {-5, "Invalid public key: " + key + "00\n."}},
            {"[1,[\"" + uncompressed_as_short + "\"]]",
             {-5, "Invalid public key: " + uncompressed_as_short}},
            {"[1," + one + ",\"Legacy\"]", {-5, "Unknown address type 'Legacy'"}},
            // The extension-block type fails before any count check, yet only
            // after every key parsed.
            {"[0," + one + ",\"mweb\"]", {-5, "MWEB address type not supported for multi-sig"}},
            {"[0,[\"" + key + "\",\"zz\"],\"mweb\"]", {-5, "Invalid public key: zz\n."}},
            {"[0," + one + "]",
             {-8, "a multisignature address must require at least one key to redeem"}},
            {"[3," + KeyArray(2) + "]",
             {-8, "not enough keys supplied (got 2 keys, but need at least 3 to redeem)"}},
            {"[1," + KeyArray(17) + "]",
             {-8,
              "Number of keys involved in the multisignature address creation > 16\nReduce the "
              "number"}},
            {"[1," + KeyArray(16) + "]", {-8, "redeemScript exceeds size limit: 547 > 520"}},
            {"[1," + KeyArray(0, 8) + "]", {-8, "redeemScript exceeds size limit: 531 > 520"}},
            {"[1," + KeyArray(15) + "]", {}},
            {"[1," + KeyArray(0, 7) + "]", {}},
        });
    // 15 compressed keys make a 513-byte script.
    EXPECT_EQ(Call("createmultisig", "[1," + KeyArray(15) + "]")["redeemScript"].get_str().size(),
              2u * 513);
}

// --- descriptors ---

TEST_F(MiscRpcTest, GetDescriptorInfoReportsTheInputsChecksumAndThePublicForm) {
    CKey key;
    key.GenerateRandom(true);
    const std::string wif = EncodePrivateKeyText(key);
    const CPubKey pubkey = key.DerivePubKey();
    const std::string pub =
        BytesToHex(std::span<const unsigned char>(pubkey.data(), pubkey.size()));

    const UniValue with_secret = Call("getdescriptorinfo", "[\"wpkh(" + wif + ")\"]");
    EXPECT_EQ(Keys(with_secret), (std::vector<std::string>{"descriptor", "checksum", "isrange",
                                                           "issolvable", "hasprivatekeys"}));
    // The returned descriptor has the private key replaced by its public key and carries a
    // checksum over that public text. The separate "checksum" field covers the input as given, so
    // the two differ when the input holds a secret.
    EXPECT_EQ(with_secret["descriptor"].get_str(), AppendDescriptorChecksum("wpkh(" + pub + ")"));
    EXPECT_EQ(with_secret["checksum"].get_str(), DescriptorChecksumText("wpkh(" + wif + ")"));
    EXPECT_NE(
        with_secret["checksum"].get_str(),
        with_secret["descriptor"].get_str().substr(with_secret["descriptor"].get_str().size() - 8));
    EXPECT_FALSE(with_secret["isrange"].get_bool());
    EXPECT_TRUE(with_secret["issolvable"].get_bool());
    EXPECT_TRUE(with_secret["hasprivatekeys"].get_bool());

    // raw(51) is a bare script in hex. It says nothing about keys or how to satisfy the script, so
    // it counts as not solvable.
    const UniValue raw = Call("getdescriptorinfo", "[\"raw(51)\"]");
    EXPECT_FALSE(raw["issolvable"].get_bool());
    EXPECT_FALSE(raw["hasprivatekeys"].get_bool());

    const std::string checked = AppendDescriptorChecksum("pkh(" + pub + ")");
    std::string wrong = checked;
    // Swapping within the checksum alphabet keeps the length and form valid, so the failure is a
    // mismatch that quotes both the given and the computed checksum.
    wrong.back() = wrong.back() == 'q' ? 'p' : 'q';
    EXPECT_EQ(FailureOf("getdescriptorinfo", "[\"" + wrong + "\"]"),
              (Failure{-5, "Provided checksum '" + wrong.substr(wrong.size() - 8) +
                               "' does not match computed checksum '" +
                               checked.substr(checked.size() - 8) + "'"}));
    // The type is checked up front here, giving code -3, while validateaddress answers the same
    // wrong argument with -1.
    EXPECT_EQ(FailureOf("getdescriptorinfo", "[5]"),
              (Failure{-3, "Expected type string, got number"}));
}

TEST_F(MiscRpcTest, DeriveAddressesRangeRows) {
    // A ranged descriptor over a fresh extended public key.
    CKey seed_key;
    seed_key.GenerateRandom(true);
    ExtPrivateKey master;
    // Any 32 random bytes will do as a seed. The private key is used just as a source of them.
    master.SetFromSeed(std::span<const unsigned char>(seed_key.begin(), seed_key.end()));
    const std::string xpub = EncodeExtPublicKeyText(master.ToPublic());
    const std::string ranged = AppendDescriptorChecksum("wpkh(" + xpub + "/0/*)");
    // A hardened step cannot be derived from an extended public key. The descriptor still parses
    // and gets a checksum, so the failure appears only when addresses are derived.
    const std::string hardened = AppendDescriptorChecksum("wpkh(" + xpub + "/0h/*)");
    const std::string fixed = AppendDescriptorChecksum("wpkh(" + xpub + "/0/7)");
    const std::string nonstandard = AppendDescriptorChecksum("raw(51)");

    const auto derive = [&](const std::string& params) { return Call("deriveaddresses", params); };
    // A single number is the inclusive end of a range from 0, so 2 gives the indexes 0, 1 and 2.
    const UniValue three = derive("[\"" + ranged + "\",2]");
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(derive("[\"" + ranged + "\",[1,1]]")[0].get_str(), three[1].get_str());
    // An explicit null counts as a range that was given and yields index 0 alone. Leaving the
    // argument out is refused for this descriptor, as a row below shows.
    EXPECT_EQ(derive("[\"" + ranged + "\",null]").write(), "[\"" + three[0].get_str() + "\"]");
    EXPECT_EQ(derive("[\"" + fixed + "\"]").size(), 1u);
    // [5,5] gives index 5 alone, while a plain 5 gives six addresses, 0 to 5, whose last must be
    // the same.
    EXPECT_EQ(derive("[\"" + ranged + "\",[5,5]]")[0].get_str(),
              derive("[\"" + ranged + "\",5]")[5].get_str());

    const std::string r = "[\"" + ranged + "\",";
    // Both ends are inclusive and a range may hold at most 1000000 indexes. An end of 1000000
    // means 0 to 1000000, one too many, as is [1,1000001]. The bound on the end comes before the
    // size: 2147483648 is 2^31 and is called too high, not too large. A lone -1 is read as the
    // end, so it gets the same message, while -1 as a beginning has its own.
    ExpectFailures(
        "deriveaddresses",
        {
            {"[\"wpkh(" + xpub + "/0/*)\",1]", {-5, "Missing checksum"}},
            {"[5]", {-3, "Expected type string, got number"}},
            {"[\"" + fixed + "\",1]",
             {-8, "Range should not be specified for an un-ranged descriptor"}},
            {"[\"" + fixed + "\",null]",
             {-8, "Range should not be specified for an un-ranged descriptor"}},
            {"[\"" + ranged + "\"]", {-8, "Range must be specified for a ranged descriptor"}},
            {r + "[3,2]]", {-8, "Range specified as [begin,end] must not have begin after end"}},
            {r + "[-1,2]]", {-8, "Range should be greater or equal than 0"}},
            {r + "-1]", {-8, "End of range is too high"}},
            {r + "2147483648]", {-8, "End of range is too high"}},
            {r + "1000000]", {-8, "Range is too large"}},
            {r + "[1,1000001]]", {-8, "Range is too large"}},
            {r + "[0]]", {-8, "Range must be specified as end or as [begin,end]"}},
            {r + "\"2\"]", {-8, "Range must be specified as end or as [begin,end]"}},
            {r + "1.5]", {-1, "JSON integer out of range"}},
            {"[\"" + hardened + "\",0]", {-5, "Cannot derive script without private keys"}},
            {"[\"" + nonstandard + "\"]", {-5, "Descriptor does not have a corresponding address"}},
        });
}

// A million derivations: with the long runs only (TARNVALE_SOAK_TESTS).
TEST_F(MiscRpcTest, DISABLED_DeriveAddressesTakesTheLargestRange) {
    CKey seed_key;
    seed_key.GenerateRandom(true);
    ExtPrivateKey master;
    master.SetFromSeed(std::span<const unsigned char>(seed_key.begin(), seed_key.end()));
    const std::string ranged =
        AppendDescriptorChecksum("wpkh(" + EncodeExtPublicKeyText(master.ToPublic()) + "/*)");
    // From 1000 to 1000999 inclusive is exactly 1000000 addresses, the largest size accepted.
    // Starting above 0 also shows that the limit applies to the width of the range, not to its
    // end.
    const UniValue all = Call("deriveaddresses", "[\"" + ranged + "\",[1000,1000999]]");
    ASSERT_EQ(all.size(), 1000000u);
    EXPECT_EQ(all[0].get_str(),
              Call("deriveaddresses", "[\"" + ranged + "\",[1000,1000]]")[0].get_str());
}

// --- messages ---

TEST_F(MiscRpcTest, MessageSignaturesVerifyOnlyForTheirKeyAndMessage) {
    CKey key;
    key.GenerateRandom(true);
    CKey uncompressed;
    // The same secret with an uncompressed public key. The hash covers the serialised public key,
    // so this form has a different address.
    uncompressed.Set(std::span<const unsigned char>(key.begin(), key.end()), false);
    const std::string wif = EncodePrivateKeyText(key);
    const std::string address = DestinationToAddressText(PKHash(key.DerivePubKey()));
    const std::string other_form = DestinationToAddressText(PKHash(uncompressed.DerivePubKey()));

    const std::string signature =
        Call("signmessagewithprivkey", "[\"" + wif + "\",\"hello\"]").get_str();
    const std::string empty_signature =
        Call("signmessagewithprivkey", "[\"" + wif + "\",\"\"]").get_str();
    // A well-formed 64-byte signature: valid Base64, wrong length.
    const std::string sixty_four = ToBase64(std::vector<unsigned char>(64, 1));
    // Builds the parameter text only. The caller decides whether to run it as an answer or as a
    // refusal.
    const auto verify = [&](const std::string& addr, const std::string& sig,
                            const std::string& message) {
        return "[\"" + addr + "\",\"" + sig + "\",\"" + message + "\"]";
    };
    // Each row is well formed, so a mismatch is answered with false, not an error. A compact
    // signature records whether the key was compressed, so the other form's address does not
    // match. Sixty-four bytes are one short of the 65 such a signature has.
    const struct {
        std::string params;
        bool verified;
    } answers[] = {
        {verify(address, signature, "hello"), true},
        {verify(address, empty_signature, ""), true},
        {verify(other_form, signature, "hello"), false},
        {verify(address, signature, "hello!"), false},
        {verify(address, sixty_four, "hello"), false},
        {verify(address, "", "hello"), false},
    };
    for (const auto& c : answers) {
        EXPECT_EQ(Call("verifymessage", c.params).get_bool(), c.verified) << c.params;
    }

    const CPubKey pubkey = key.DerivePubKey();
    const std::string main_wif =
        EncodePrivateKeyTextFor(key, *CreateChainParams(ArgsManager(), "main"));
    std::string bad_wif = wif;
    // Both digits are in the Base58 alphabet, so the key text still decodes and is refused by its
    // checksum.
    bad_wif.back() = bad_wif.back() == '1' ? '2' : '1';
    // Refusals concern the form of the input. Only a plain key hash address is accepted: a witness
    // key hash is refused although it too is made from a key. "abc" uses legal characters but is
    // not a full Base64 group of four.
    const struct {
        std::string method;
        std::string params;
        Failure failure;
    } refusals[] = {
        {"verifymessage", verify("nonsense", signature, "hello"), {-3, "Invalid address"}},
        {"verifymessage",
         verify(DestinationToAddressText(ScriptHash(PubKeyOutputScript(pubkey))), signature,
                "hello"),
         {-3, "Address does not refer to key"}},
        {"verifymessage",
         verify(DestinationToAddressText(WitnessV0KeyHash(pubkey)), signature, "hello"),
         {-3, "Address does not refer to key"}},
        {"verifymessage",
         verify(DestinationToAddressText(StealthAddress(PublicKey::Random(), PublicKey::Random())),
                signature, "hello"),
         {-3, "Address does not refer to key"}},
        {"verifymessage",
         verify(address, "not*base64", "hello"),
         {-5, "Malformed base64 encoding"}},
        {"verifymessage", verify(address, "abc", "hello"), {-5, "Malformed base64 encoding"}},
        {"signmessagewithprivkey", "[\"" + main_wif + "\",\"m\"]", {-5, "Invalid private key"}},
        {"signmessagewithprivkey", "[\"" + bad_wif + "\",\"m\"]", {-5, "Invalid private key"}},
        {"signmessagewithprivkey", "[1,\"m\"]", {-1, "JSON value is not a string as expected"}},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(FailureOf(c.method, c.params), c.failure) << c.params;
    }
}

// --- memory and logging ---

TEST_F(MiscRpcTest, GetMemoryInfoAnswersTheSixCountsOfTheLockedPool) {
    // Leaving the mode out, passing null and passing "stats" must give the same answer.
    for (const char* params : {"[]", "[null]", "[\"stats\"]"}) {
        const UniValue result = Call("getmemoryinfo", params);
        ASSERT_EQ(Keys(result), std::vector<std::string>{"locked"}) << params;
        EXPECT_EQ(Keys(result["locked"]),
                  (std::vector<std::string>{"used", "free", "total", "locked", "chunks_used",
                                            "chunks_free"}));
        // Used and free are read from one answer, so they must add up to its total whatever the
        // pool holds at that moment.
        EXPECT_EQ(result["locked"]["used"].get_int64() + result["locked"]["free"].get_int64(),
                  result["locked"]["total"].get_int64());
    }
    // This is the text given by a build without glibc's malloc_info. Mode names are also
    // case-sensitive, as the next check shows.
    EXPECT_EQ(FailureOf("getmemoryinfo", "[\"mallocinfo\"]"),
              (Failure{-8, "mallocinfo is only available when compiled with glibc 2.10+"}));
    EXPECT_EQ(FailureOf("getmemoryinfo", "[\"STATS\"]"), (Failure{-8, "unknown mode STATS"}));
    EXPECT_EQ(FailureOf("getmemoryinfo", "[1]"),
              (Failure{-1, "JSON value is not a string as expected"}));
}

// The category names in the order the logging answer lists them. Words such as "all", "none", "1"
// and "0" are accepted as input but never appear in the answer, so they are missing here.
const std::vector<std::string> CATEGORIES{
    "net",        "tor",  "mempool",     "http",      "bench",       "zmq",
    "walletdb",   "rpc",  "estimatefee", "addrman",   "selectcoins", "reindex",
    "cmpctblock", "rand", "prune",       "proxy",     "mempoolrej",  "libevent",
    "coindb",     "qt",   "leveldb",     "validation"};

// The enabled categories of a logging answer.
std::vector<std::string> Enabled(const UniValue& answer) {
    // Names keep the order of the answer, not the order in which they were switched on.
    std::vector<std::string> names;
    for (const std::string& key : answer.getKeys()) {
        if (answer[key].get_bool()) names.push_back(key);
    }
    return names;
}

TEST_F(MiscRpcTest, LoggingIncludesThenExcludesAndKeepsEarlierChanges) {
    DebugLogger& logger = GetDebugLogger();
    // The logger is global, so its mask is kept here and put back at the end. Starting with
    // everything off makes the expected lists below independent of earlier settings.
    const uint32_t saved = logger.CategoryMask();
    logger.DisableCategory(LogCategory::ALL);
    EXPECT_EQ(Keys(Call("logging")), CATEGORIES);
    // The steps build on each other, each starting from the state the previous one left. Includes
    // are applied before excludes, so "net" in both ends up off. A bare string instead of an array
    // changes nothing. With ["net","bogus"], "net" is already on when "bogus" fails, and the
    // exclude list is not reached, so "rpc" stays on.
    const struct {
        std::string params;
        std::vector<std::string> enabled;  // afterwards
        Failure failure;
    } steps[] = {
        {"[]", {}, {}},
        {"[[\"all\"]]", CATEGORIES, {}},
        {"[[],[\"all\"]]", {}, {}},
        {"[[\"1\"]]", CATEGORIES, {}},
        {"[[],[\"1\"]]", {}, {}},
        {"[[\"none\"],[\"0\"]]", {}, {}},
        {"[[\"net\",\"rpc\"]]", {"net", "rpc"}, {}},
        {"[[\"net\"],[\"net\"]]", {"rpc"}, {}},
        {"[\"net\"]", {"rpc"}, {}},
        {"[[\"net\",\"bogus\"],[\"rpc\"]]", {"net", "rpc"}, {-8, "unknown logging category bogus"}},
        {"[[\"NET\"]]", {"net", "rpc"}, {-8, "unknown logging category NET"}},
        {"[[5]]", {"net", "rpc"}, {-1, "JSON value is not a string as expected"}},
        {"[[],[\"all\"]]", {}, {}},
        {"[[\"\"]]", CATEGORIES, {}},
        {"[[],[\"\"]]", {}, {}},
        {"{\"exclude\":[\"rpc\"],\"include\":[\"rpc\",\"qt\"]}", {"qt"}, {}},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(FailureOf("logging", step.params), step.failure) << step.params;
        // Calling without arguments reads the state and changes nothing, so it is a neutral way to
        // see what the step did, even after a failure.
        const UniValue now = Call("logging");
        EXPECT_EQ(Keys(now), CATEGORIES);
        EXPECT_EQ(Enabled(now), step.enabled) << step.params;
    }
    // The HTTP library's own switch follows "libevent"; the switch is there,
    // so the category stays set.
    EXPECT_EQ(Enabled(Call("logging", "[[\"libevent\"]]")),
              (std::vector<std::string>{"libevent", "qt"}));
    EXPECT_TRUE(logger.IsCategoryEnabled(LogCategory::LIBEVENT));
    // "qt" is still on from the last step of the table, so it must survive both changes to
    // "libevent".
    EXPECT_EQ(Enabled(Call("logging", "[[],[\"libevent\"]]")), std::vector<std::string>{"qt"});
    // Enabling adds to the mask, so it is cleared first. Without this, categories left on by the
    // test would stay on next to the saved ones.
    logger.DisableCategory(LogCategory::ALL);
    logger.EnableCategory(saved);
}

// --- indexes ---

TEST_F(MiscRpcTest, GetIndexInfoListsRunningIndexesInOrderAndFiltersByExactName) {
    EXPECT_EQ(Call("getindexinfo").write(), "{}");
    // A known name whose index is not running gives an empty object, not an error.
    EXPECT_EQ(Call("getindexinfo", "[\"txindex\"]").write(), "{}");
    EXPECT_EQ(FailureOf("getindexinfo", "[1]"),
              (Failure{-1, "JSON value is not a string as expected"}));

    // Hand-made summaries let the formatting and the filter be tested without running an index.
    // The output keeps the order of this vector.
    const std::vector<IndexSummary> both{{"txindex", true, 120},
                                         {"basic block filter index", false, 7}};
    // An empty filter lists everything. Otherwise the whole name must match, including case, so
    // neither "TXINDEX" nor the prefix "basic" finds anything.
    const struct {
        std::string filter;
        std::string json;
    } cases[] = {
        {"",
         "{\"txindex\":{\"synced\":true,\"best_block_height\":120},"
         "\"basic block filter index\":{\"synced\":false,\"best_block_height\":7}}"},
        {"txindex", "{\"txindex\":{\"synced\":true,\"best_block_height\":120}}"},
        {"basic block filter index",
         "{\"basic block filter index\":{\"synced\":false,\"best_block_height\":7}}"},
        {"TXINDEX", "{}"},
        {"basic", "{}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IndexInfoJson(both, c.filter).write(), c.json) << c.filter;
    }
}

// --- mock time ---

class RecordingClient : public interfaces::ChainClient {
public:
    // Keeps a reference to the caller's vector, so the test can read the recorded times after
    // handing ownership of the client to the node.
    explicit RecordingClient(std::vector<int64_t>& times) : m_times(times) {}
    void registerRpcs() override {}
    bool checkWalletSettings() override { return true; }
    bool loadConfiguredWallets() override { return true; }
    void startScheduledTasks(CScheduler&) override {}
    void flushWallets() override {}
    void closeWallets() override {}
    void setTestTime(int64_t seconds) override { m_times.push_back(seconds); }

private:
    std::vector<int64_t>& m_times;
};

// The node has no scheduler here, yet mockscheduler reports the network, so that check comes
// before the scheduler is looked up. The clock staying at 0 shows that setmocktime refuses before
// it changes anything.
TEST_F(MiscRpcTest, MockTimeCommandsRefuseNetworksWithARealClock) {
    for (const std::string network : {"main", "test", "signet"}) {
        SelectNetwork(network);
        SetMockTimeSeconds(0);
        EXPECT_EQ(FailureOf("setmocktime", "[1600000000]"),
                  (Failure{-1, "setmocktime is for regression testing (-regtest mode) only"}))
            << network;
        EXPECT_EQ(FailureOf("mockscheduler", "[1]"),
                  (Failure{-1, "mockscheduler is for regression testing (-regtest mode) only"}))
            << network;
        EXPECT_EQ(GetMockTimeSeconds(), 0);
    }
}

TEST_F(MiscRpcTest, SetMockTimeSetsTheClockAndTellsEveryChainClient) {
    std::vector<int64_t> first;
    std::vector<int64_t> second;
    m_node.chain_client_list.push_back(std::make_unique<RecordingClient>(first));
    m_node.chain_client_list.push_back(std::make_unique<RecordingClient>(second));

    EXPECT_TRUE(Call("setmocktime", "[1600000000]").isNull());
    EXPECT_EQ(GetMockTimeSeconds(), 1600000000);
    EXPECT_EQ(CurrentTimeSeconds(), 1600000000);
    // The type is checked first, with code -3. 1.5 and 1e30 are numbers and pass that, then fail
    // on conversion to an integer with -1. A negative whole number gets as far as the command's
    // own check.
    ExpectFailures("setmocktime", {
                                      {"[-1]", {-8, "Mocktime can not be negative: -1."}},
                                      {"[\"5\"]", {-3, "Expected type number, got string"}},
                                      {"[null]", {-3, "Expected type number, got null"}},
                                      {"[true]", {-3, "Expected type number, got bool"}},
                                      {"[1.5]", {-1, "JSON integer out of range"}},
                                      {"[1e30]", {-1, "JSON integer out of range"}},
                                  });
    EXPECT_EQ(GetMockTimeSeconds(), 1600000000);
    EXPECT_EQ(FailureOf("setmocktime", "[]").code, -1);
    // Zero is not a point in time but switches the mock clock off, so the current time comes from
    // the real clock again and lies after the mocked one.
    EXPECT_TRUE(Call("setmocktime", "[0]").isNull());
    EXPECT_EQ(GetMockTimeSeconds(), 0);
    EXPECT_GT(CurrentTimeSeconds(), 1600000000);
    // Only the two accepted calls reached the clients, the closing 0 included. The refused ones in
    // between left no entry.
    EXPECT_EQ(first, (std::vector<int64_t>{1600000000, 0}));
    EXPECT_EQ(second, first);
}

TEST_F(MiscRpcTest, MockSchedulerRunsDueTasksAtOnceAndLeavesTheClock) {
    // The accepted range is 1 to 3600, both included. No scheduler exists yet, so these rows also
    // show that the argument is checked before the scheduler is needed.
    ExpectFailures("mockscheduler",
                   {
                       {"[0]", {-1, "delta_time must be between 1 and 3600 seconds (1 hr)"}},
                       {"[-5]", {-1, "delta_time must be between 1 and 3600 seconds (1 hr)"}},
                       {"[3601]", {-1, "delta_time must be between 1 and 3600 seconds (1 hr)"}},
                       {"[\"60\"]", {-3, "Expected type number, got string"}},
                   });
    // Neither a scheduler nor a context: internal bugs naming the check.
    EXPECT_NE(
        FailureOf("mockscheduler", "[1]").message.find("Internal bug detected: 'node.scheduler'"),
        std::string::npos);
    {
        // The request is built by hand because the fixture's calls carry its own context, while
        // this one needs an empty reference. A valid delta of 1 lets it get as far as the context
        // check.
        const util::Ref none;
        JSONRPCRequest request(none);
        request.strMethodName = "mockscheduler";
        request.params = Json("[1]");
        try {
            g_rpcCommandTable.Execute(request);
            ADD_FAILURE() << "no error";
        } catch (const UniValue& error) {
            EXPECT_EQ(find_value(error, "code").get_int(), -1);
            EXPECT_NE(find_value(error, "message")
                          .get_str()
                          .find("(operator())\nInternal bug detected: "
                                "'request.context.Has<NodeContext>()'"),
                      std::string::npos);
        }
    }

    m_node.scheduler = std::make_unique<CScheduler>();
    // The task loop blocks while it waits for work, so it needs a thread of its own.
    std::thread service([&] { m_node.scheduler->RunTaskLoop(); });
    // Raised on the scheduler's thread and read on this one, hence atomic.
    std::atomic<int> hour_runs{0};
    std::atomic<int> late_runs{0};
    // A fifteen-minute periodic task, like the address book's rewrite.
    m_node.scheduler->scheduleEvery([&] { ++hour_runs; }, 15 * 60 * 1000);
    // Delays are in milliseconds. Moving the queue ahead by 3600 seconds makes the fifteen-minute
    // task due, while this three-hour task still has about two hours to wait and must not run.
    m_node.scheduler->ScheduleAfter([&] { ++late_runs; }, 3 * 3600 * 1000);
    // A fixed mock time makes it visible that mockscheduler moves the queued tasks and leaves the
    // node's clock alone.
    SetMockTimeSeconds(1700000000);
    EXPECT_TRUE(Call("mockscheduler", "[3600]").isNull());
    // The task runs on the other thread soon after the call returns, so the test polls for it. The
    // steady clock is not affected by the mock time, and the ten-second limit turns a missing run
    // into a failed check instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hour_runs.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // At least one run is required, not exactly one, since the task repeats.
    EXPECT_GE(hour_runs.load(), 1);
    EXPECT_EQ(late_runs.load(), 0);
    EXPECT_EQ(GetMockTimeSeconds(), 1700000000);
    // The loop must be told to stop before the join, or the join would wait forever. Both must
    // happen before the counters captured by the tasks go out of scope, and destroying a thread
    // that was not joined would end the process.
    m_node.scheduler->Stop();
    service.join();
}

}  // namespace
