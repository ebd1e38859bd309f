// The raw-transaction and PSBT commands through the command table, as the
// HTTP door and the console run them: the stateless ones on their own, the
// ones that read coins, the pool and blocks over a regtest chain.
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <index/txindex.h>
#include <key.h>
#include <key_io.h>
#include <lib/block_factory.h>
#include <lib/data_file.h>
#include <lib/node_rpc_tables.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <lib/rpc_failure.h>
#include <lib/rpc_table_calls.h>
#include <mw/mw_test_util.h>
#include <net.h>
#include <node/node_context.h>
#include <node/transaction.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <protocol.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/client.h>
#include <rpc/raw_tx_commands.h>
#include <rpc/raw_tx_support.h>
#include <rpc/server.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <streams.h>
#include <util/moneystr.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::Failure;
using testlib::FailureOfCall;
using testlib::Json;


// Serves containers that keep their unsigned chars contiguously behind data() and size(), so the
// tests can hand in byte vectors as well as a ScriptHash or the result of Hash160OfBytes. A
// CScript takes the plain overload below instead, because a non-template function wins over a
// template on an equal match.
template <typename Bytes>
std::string HexStr(const Bytes& bytes) {
    return BytesToHex(std::span<const unsigned char>(bytes.data(), bytes.size()));
}
std::string HexStr(const CScript& script) {
    return BytesToHex(std::span<const unsigned char>(script.data(), script.size()));
}
// 64 hex digits in display order.
uint256 IdFromHex(const std::string& hex) {
    uint256 id;
    // A mistyped id stops the test here with an exception. Without the check the test would go on
    // with whatever the failed parse left in the id and would examine some other outpoint than the
    // one written in it.
    if (!ParseHexHash(hex, id)) throw std::runtime_error("bad test id " + hex);
    return id;
}
// Copies exactly the bytes in use: 33 for a compressed key and 65 for an uncompressed one, so the
// length of the resulting push tells the two kinds apart.
std::vector<unsigned char> ToByteVector(const CPubKey& key) {
    return std::vector<unsigned char>(key.begin(), key.end());
}
// Changes the caller's script in place and hands the same object back. TwoOfTwo relies on that: it
// calls this between its << steps and does not use the return value.
CScript& PushKey(CScript& script, const CPubKey& key) {
    script.PushBytes(ToByteVector(key));
    return script;
}

// Runs commands through the global table with a node context that starts out empty, which is
// enough for the stateless commands; RawTxChainTest derives from it and fills the context. Base
// classes are built before members, so RpcTableCalls receives m_context before that member exists:
// its constructor may bind the reference but must not read through it.
class RawTxRpcTest : public ::testing::Test, protected testlib::RpcTableCalls {
protected:
    RawTxRpcTest() : RpcTableCalls(m_context) {}
    // GoogleTest calls this once before the first test of each suite, and RawTxChainTest inherits
    // it, so signing is started and stopped once for either suite. Signing has to be up before a
    // test derives or uses a key, and the command tables go into the process-wide
    // g_rpcCommandTable, which outlives the suite; hence a registration that must not repeat.
    static void SetUpTestSuite() {
        StartEccSigning();
        VerifyContextRef::Acquire();
        testlib::RegisterNodeRpcTablesOnce();
    }
    // Undoes SetUpTestSuite in reverse order. The registered commands stay in the global table.
    static void TearDownTestSuite() {
        VerifyContextRef::Release();
        StopEccSigning();
    }
    // The selected network is global state that decides how addresses and private keys are written
    // and read. Each test therefore starts on regtest, and TearDown goes back to main so that
    // tests running later in the same process do not inherit regtest. A test that switches
    // networks in between has to return to regtest itself.
    void SetUp() override { SelectNetwork("regtest"); }
    void TearDown() override { SelectNetwork("main"); }

    static std::vector<std::string> KeysOf(const UniValue& object) { return object.getKeys(); }

    // Left empty by this class, without a pool or a connection manager. A test that needs either
    // belongs in RawTxChainTest, whose SetUp attaches them.
    NodeContext m_node;
    // Must stay declared after m_node: members are initialised in declaration order, and this
    // reference is bound to that object.
    util::Ref m_context{m_node};
};

// Compared as a complete set with the "Rawtransactions" section of the help listing. A command
// added to or taken out of that section must be changed here too, or the table test fails; the
// order of the names does not matter.
const std::vector<std::string> RAW_TX_COMMANDS{"getrawtransaction",
                                               "createrawtransaction",
                                               "decoderawtransaction",
                                               "decodescript",
                                               "sendrawtransaction",
                                               "combinerawtransaction",
                                               "signrawtransactionwithkey",
                                               "testmempoolaccept",
                                               "decodepsbt",
                                               "combinepsbt",
                                               "finalizepsbt",
                                               "createpsbt",
                                               "converttopsbt",
                                               "utxoupdatepsbt",
                                               "joinpsbts",
                                               "analyzepsbt"};
// Kept apart from the list above because the help files these two under "Blockchain". There they
// are only looked up, since that section holds other commands as well.
const std::vector<std::string> PROOF_COMMANDS{"gettxoutproof", "verifytxoutproof"};

// The command names listed under "== <Category> ==" in the help listing.
std::map<std::string, std::set<std::string>> HelpSections(const std::string& listing) {
    // Reads the listing line by line and remembers the last heading seen, so each command line is
    // filed under the heading above it. Lines that stand before the first heading would land under
    // an empty section name.
    std::map<std::string, std::set<std::string>> sections;
    std::istringstream lines(listing);
    std::string line, current;
    while (std::getline(lines, line)) {
        if (line.rfind("== ", 0) == 0) {
            // Cuts off "== " in front and " ==" behind, six characters together. "==
            // Rawtransactions ==" has 21 characters, so 15 are taken from position 3, which is
            // exactly the name.
            current = line.substr(3, line.size() - 6);
        } else if (!line.empty()) {
            // A command line carries its arguments after the first space. A command without
            // arguments has no space: find then returns npos, and substr takes the whole line.
            sections[current].insert(line.substr(0, line.find(' ')));
        }
    }
    return sections;
}

TEST_F(RawTxRpcTest, TheTableListsSixteenRawCommandsAndTheTwoProofsUnderBlockchain) {
    const std::vector<std::string> names = g_rpcCommandTable.ListCommandNames();
    const auto sections = HelpSections(Call("help").get_str());
    // Has to stop the test if the section is absent, because at() in the next check would throw.
    ASSERT_TRUE(sections.count("Rawtransactions"));
    EXPECT_EQ(sections.at("Rawtransactions"),
              std::set<std::string>(RAW_TX_COMMANDS.begin(), RAW_TX_COMMANDS.end()));
    for (const std::string& name : PROOF_COMMANDS) {
        EXPECT_TRUE(sections.at("Blockchain").count(name)) << name;
    }
    std::vector<std::string> all = RAW_TX_COMMANDS;
    all.insert(all.end(), PROOF_COMMANDS.begin(), PROOF_COMMANDS.end());
    for (const std::string& name : all) {
        // Counts the name in the global table, where a value of 2 would mean that the tables were
        // registered twice in this process.
        EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        // With a start position of 0, rfind can match only at the beginning, so this is a prefix
        // test: the help of a command has to open with its own name.
        EXPECT_EQ(HelpOf(name).rfind(name, 0), 0u) << name;
    }
    // Too few or too many positional arguments are answered with the help.
    const std::string help = HelpOf("createrawtransaction");
    // One argument is too few and five are too many. Both fail with code -1 and the entire help
    // text as the message, while the call with four arguments further down is accepted.
    EXPECT_EQ(FailureOf("createrawtransaction", "[[]]"), (Failure{-1, help}));
    EXPECT_EQ(FailureOf("createrawtransaction", "[[], {}, 0, false, 1]"), (Failure{-1, help}));
    // Ten bytes in hex: four for version 2 in little-endian order, one zero byte each for the
    // input and the output count, and four for lock time 0. Other tests reuse this text as the
    // smallest transaction.
    EXPECT_EQ(Call("createrawtransaction", "[[], {}, 0, false]").get_str(), "02000000000000000000");

    // A second registration appends every row again under its name (a
    // table refuses rows while a server runs, as an earlier test in this
    // process may have left one).
    if (IsRPCRunning()) return;
    // A table of its own keeps the second registration out of g_rpcCommandTable, where the count
    // of exactly one per name above must go on holding for tests that run later.
    RPCCommandTable local;
    RegisterRawTransactionRpcTable(local);
    RegisterRawTransactionRpcTable(local);
    const std::vector<std::string> local_names = local.ListCommandNames();
    for (const std::string& name : all) {
        EXPECT_TRUE(std::count(local_names.begin(), local_names.end(), name)) << name;
    }
}

TEST_F(RawTxRpcTest, HelpTextsOfTheLookupAndOfTheReplaceableFlag) {
    // getrawtransaction describes the transaction it found in its own words
    // and order; decoderawtransaction keeps its own.
    const std::string lookup = HelpOf("getrawtransaction");
    // The texts include column spacing and the closing line break, so a change of alignment in the
    // help fails here just as a change of wording does.
    for (const char* line :
         {"  \"txid\" : \"hex\",                    (string) The transaction id (same as "
          "provided)\n",
          "  \"size\" : n,                        (numeric) The serialized transaction size\n",
          "(numeric) The transaction's weight (between vsize*4-3 and vsize*4)\n",
          "  \"blockhash\" : \"hex\",               (string) the block hash\n"}) {
        EXPECT_NE(lookup.find(line), std::string::npos) << line << lookup;
    }
    // Compares positions in the text. If the left-hand piece does not occur, find gives npos, the
    // largest value, and the comparison fails as well. The check on decoderawtransaction below
    // expects these two fields the other way round.
    EXPECT_LT(lookup.find("\"sequence\" : n,"), lookup.find("\"txinwitness\" : ["));
    EXPECT_LT(lookup.find("getrawtransaction \"mytxid\" true \"myblockhash\""),
              lookup.find("> curl"));
    const std::string decode = HelpOf("decoderawtransaction");
    EXPECT_NE(decode.find("(numeric) The transaction size\n"), std::string::npos) << decode;
    EXPECT_LT(decode.find("\"txinwitness\" : ["), decode.find("\"sequence\" : n,"));

    // createpsbt takes the same arguments as createrawtransaction and has to describe the flag in
    // the same words.
    for (const char* name : {"createrawtransaction", "createpsbt"}) {
        const std::string help = HelpOf(name);
        EXPECT_NE(help.find("(boolean, optional, default=false) Marks this transaction as BIP125 "
                            "replaceable.\n"),
                  std::string::npos)
            << help;
    }
}

TEST_F(RawTxRpcTest, KnownAnswersOfTheEmptyTransactionAndPsbt) {
    EXPECT_EQ(Call("createrawtransaction", "[[], {}]").get_str(), "02000000000000000000");
    const std::string txid(64, 'a');
    const std::string replaceable =
        Call("createrawtransaction",
             "[[{\"txid\":\"" + txid + "\",\"vout\":0}], {\"data\":\"00010203\"}, 0, true]")
            .get_str();
    // Replaceable turns the default sequence into 0xfffffffd, which is stored with the lowest byte
    // first and so shows up as fdffffff.
    EXPECT_NE(replaceable.find("fdffffff"), std::string::npos) << replaceable;
    // The output script with its length in front: 6 bytes, made of OP_RETURN (6a), a push of four
    // bytes (04) and the four bytes given under "data".
    EXPECT_NE(replaceable.find("066a0400010203"), std::string::npos) << replaceable;

    const std::string psbt = Call("createpsbt", "[[], []]").get_str();
    EXPECT_EQ(psbt, "cHNidP8BAAoCAAAAAAAAAAAAAA==");
    const UniValue decoded = Call("decodepsbt", "[\"" + psbt + "\"]");
    // "fee" appears although the transaction moves no money: it is left out only when an input
    // lacks its UTXO or an amount is out of range, and here there is no input at all. The expected
    // list also fixes the order of the keys.
    EXPECT_EQ(KeysOf(decoded),
              (std::vector<std::string>{"tx", "unknown", "inputs", "outputs", "fee"}));
    EXPECT_EQ(find_value(decoded["tx"], "txid").get_str(),
              "4ebd325a4b394cff8c57e8317ccf5a8d0e2bdf1b8526f8aad6c8e43d8240621a");
    // Without witness data every byte weighs four units, so the ten bytes of the empty transaction
    // weigh 40. The estimated virtual size of 10 in the analysis below is the same figure divided
    // by four.
    EXPECT_EQ(find_value(decoded["tx"], "weight").get_int(), 40);
    EXPECT_EQ(decoded["fee"].getValStr(), "0.00000000");
    const UniValue analysis = Call("analyzepsbt", "[\"" + psbt + "\"]");
    EXPECT_EQ(
        analysis.write(),
        R"({"estimated_vsize":10,"estimated_feerate":0.00000000,"fee":0.00000000,"next":"extractor"})");
    // With no inputs nothing is left to sign, so the answer is complete at once. By default a
    // complete PSBT comes back as the extracted transaction; with false as the second argument it
    // comes back as a PSBT, here unchanged.
    EXPECT_EQ(Call("finalizepsbt", "[\"" + psbt + "\"]").write(),
              R"({"hex":"02000000000000000000","complete":true})");
    EXPECT_EQ(Call("finalizepsbt", "[\"" + psbt + "\", false]").write(),
              R"({"psbt":"cHNidP8BAAoCAAAAAAAAAAAAAA==","complete":true})");

    const UniValue script = Call("decodescript", "[\"\"]");
    // A nonstandard script names no destination, so "reqSigs" and "addresses" are absent, yet it
    // can still be wrapped both as a script hash and as a witness script hash.
    EXPECT_EQ(KeysOf(script), (std::vector<std::string>{"asm", "type", "p2sh", "segwit"}));
    EXPECT_EQ(script["type"].get_str(), "nonstandard");
    const CTxDestination p2sh = AddressTextToDestination(script["p2sh"].get_str());
    ASSERT_TRUE(std::holds_alternative<ScriptHash>(p2sh));
    EXPECT_EQ(HexStr(std::get<ScriptHash>(p2sh)), "b472a266d0bd89c13706a4132ccfb16f7c3b9fcb");
    EXPECT_EQ(find_value(script["segwit"], "type").get_str(), "witness_v0_scripthash");
}

// A stealth address of this network from two fixed keys.
std::string StealthAddressText() {
    // The two private keys are the numbers 5 and 6, written into the last byte of a 32-byte
    // big-endian secret. Both are set as compressed, because the address takes public keys of
    // exactly 33 bytes; an uncompressed key has 65 and would not fit BigInt<33>.
    CKey scan, spend;
    unsigned char secret[32] = {};
    secret[31] = 5;
    scan.Set(secret, secret + 32, true);
    secret[31] = 6;
    spend.Set(secret, secret + 32, true);
    const CPubKey a = scan.DerivePubKey(), b = spend.DerivePubKey();
    return DestinationToAddressText(
        StealthAddress(PublicKey(BigInt<33>(std::vector<uint8_t>(a.begin(), a.end()))),
                       PublicKey(BigInt<33>(std::vector<uint8_t>(b.begin(), b.end())))));
}

// The text depends on the network selected at the moment of the call. The same byte therefore
// gives a different address under "main" than under "regtest", which the builder's refusal test
// uses.
std::string KeyHashAddress(unsigned char secret_byte) {
    const testlib::P2wpkhKey key(secret_byte);
    return DestinationToAddressText(WitnessV0KeyHash(key.key.DerivePubKey()));
}

TEST_F(RawTxRpcTest, TheBuilderRefusesEachFaultWithItsCodeAndText) {
    // The builder does not look its inputs up, so any 64 hex digits do as a transaction id in
    // these rows.
    const std::string txid(64, 'a');
    const std::string in = "[{\"txid\":\"" + txid + "\",\"vout\":0}]";
    const std::string addr = KeyHashAddress(7);
    // The same key written as an address of the other network. The lambda goes back to regtest
    // before it returns; otherwise the rows below would run under the wrong network and the
    // regtest address would be the one refused.
    const std::string main_addr = [] {
        SelectNetwork("main");
        const std::string text = KeyHashAddress(7);
        SelectNetwork("regtest");
        return text;
    }();
    const std::string stealth = StealthAddressText();
    // Each row pairs the parameter text with the code and message it must produce. Several sit one
    // step outside a limit: 4294967296 is 2^32, one more than a 32-bit lock time or sequence can
    // hold, and 84000000.00000001 is one smallest unit above the largest amount. Sequence
    // 4294967294 is 0xfffffffe, one too high to signal replacement, so it contradicts the flag.
    const std::vector<FailureCase> cases{
        {"[[], null]", {-8, "Invalid parameter, output argument must be non-null"}},
        {"[[], \"x\"]", {-1, "JSON value is not an array as expected"}},
        {"[[], 5]", {-1, "JSON value is not an array as expected"}},
        {"[[], {}, \"1\"]", {-3, "Expected type number, got string"}},
        {"[[], {}, -1]", {-8, "Invalid parameter, locktime out of range"}},
        {"[[], {}, 4294967296]", {-8, "Invalid parameter, locktime out of range"}},
        {"[[], {}, 1.5]", {-1, "JSON integer out of range"}},
        {"[[5], {}]", {-1, "JSON value is not an object as expected"}},
        {"[[{\"vout\":0}], {}]", {-1, "JSON value is not a string as expected"}},
        {"[[{\"txid\":\"ab\",\"vout\":0}], {}]",
         {-8, "txid must be of length 64 (not 2, for 'ab')"}},
        {"[[{\"txid\":\"" + std::string(64, 'z') + "\",\"vout\":0}], {}]",
         {-8, "txid must be hexadecimal string (not '" + std::string(64, 'z') + "')"}},
        {"[[{\"txid\":\"" + txid + "\"}], {}]", {-8, "Invalid parameter, missing vout key"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":\"0\"}], {}]",
         {-8, "Invalid parameter, missing vout key"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":-1}], {}]",
         {-8, "Invalid parameter, vout cannot be negative"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":1.5}], {}]", {-1, "JSON integer out of range"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":0,\"sequence\":-1}], {}]",
         {-8, "Invalid parameter, sequence number is out of range"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":0,\"sequence\":4294967296}], {}]",
         {-8, "Invalid parameter, sequence number is out of range"}},
        {"[[], [5]]", {-8, "Invalid parameter, key-value pair not an object as expected"}},
        {"[[], [{}]]", {-8, "Invalid parameter, key-value pair must contain exactly one key"}},
        {"[[], [{\"data\":\"00\",\"x\":1}]]",
         {-8, "Invalid parameter, key-value pair must contain exactly one key"}},
        {"[[], [{\"data\":\"00\"},{\"data\":\"01\"}]]",
         {-8, "Invalid parameter, duplicate key: data"}},
        {"[[], {\"data\":\"\"}]", {-8, "Data must be hexadecimal string (not '')"}},
        {"[[], {\"data\":\"0\"}]", {-8, "Data must be hexadecimal string (not '0')"}},
        {"[[], {\"nonsense\":1}]", {-5, "Invalid Tarnvale address: nonsense"}},
        {"[[], {\"" + main_addr + "\":1}]", {-5, "Invalid Tarnvale address: " + main_addr}},
        {"[[], [{\"" + addr + "\":1},{\"" + addr + "\":2}]]",
         {-8, "Invalid parameter, duplicated address: " + addr}},
        {"[[], {\"" + addr + "\":-0.00000001}]", {-3, "Amount out of range"}},
        {"[[], {\"" + addr + "\":84000000.00000001}]", {-3, "Amount out of range"}},
        {"[[], {\"" + addr + "\":\"x\"}]", {-3, "Invalid amount"}},
        {"[[], {\"" + addr + "\":true}]", {-3, "Amount is not a number or string"}},
        // An input error comes before an output error.
        {"[[{\"txid\":\"" + txid + "\",\"vout\":-1}], {\"nonsense\":1}]",
         {-8, "Invalid parameter, vout cannot be negative"}},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":0,\"sequence\":4294967294}], {}, 0, true]",
         {-8, "Invalid parameter combination: Sequence number(s) contradict replaceable option"}},
        {"[[], {}, 0, \"true\"]", {-3, "Expected type bool, got string"}},
        // A stealth address has no output script: never an empty script.
        {"[[], {\"" + stealth + "\":1}]",
         {-5, "MWEB address not supported for raw transactions: " + stealth}},
    };
    ExpectFailures("createrawtransaction", cases);
    // createpsbt runs the same builder.
    ExpectFailures("createpsbt", {cases.front(), cases.back()});
}

CMutableTransaction DecodedHex(const std::string& hex) {
    CMutableTransaction tx;
    // EXPECT is used because GoogleTest's ASSERT macros work only in functions returning void.
    // After a failed decode the test is marked as failed but continues with whatever tx holds, so
    // callers assert the number of inputs or outputs before they index into them.
    EXPECT_TRUE(DecodeTransactionHex(tx, hex, true, true));
    return tx;
}

TEST_F(RawTxRpcTest, TheBuilderPicksSequencesAndEncodesOutputs) {
    const std::string txid(64, 'b');
    const std::string one_input = "[{\"txid\":\"" + txid + "\",\"vout\":3}]";
    struct Case {
        std::string params;
        uint32_t sequence;
        uint32_t locktime;
    };
    // Without a sequence of its own an input gets 0xffffffff. A nonzero lock time lowers that to
    // 0xfffffffe, since a lock time has no effect when every input is final, and the replaceable
    // flag lowers it to 0xfffffffd. A given number is kept: 7 already signals replacement and
    // agrees with the flag. A sequence given as text, like "5", is not taken and the default
    // applies.
    const std::vector<Case> sequences{
        {"[" + one_input + ", {}]", 0xffffffff, 0},
        {"[" + one_input + ", {}, 1]", 0xfffffffe, 1},
        {"[" + one_input + ", {}, 1, true]", 0xfffffffd, 1},
        {"[" + one_input + ", {}, 0, true]", 0xfffffffd, 0},
        {"[" + one_input + ", {}, null, null]", 0xffffffff, 0},
        {"[" + one_input + ", {}, 4294967295]", 0xfffffffe, 4294967295},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":3,\"sequence\":7}], {}, 0, true]", 7, 0},
        {"[[{\"txid\":\"" + txid + "\",\"vout\":3,\"sequence\":\"5\"}], {}]", 0xffffffff, 0},
    };
    for (const Case& c : sequences) {
        // Reads the answer back with the decoder instead of comparing hex, so each row has to
        // state just the two fields that vary.
        const CMutableTransaction tx = DecodedHex(Call("createrawtransaction", c.params).get_str());
        ASSERT_EQ(tx.vin.size(), 1u) << c.params;
        EXPECT_EQ(tx.vin[0].nSequence, c.sequence) << c.params;
        EXPECT_EQ(tx.vin[0].prevout.n, 3u) << c.params;
        EXPECT_EQ(tx.nLockTime, c.locktime) << c.params;
        EXPECT_EQ(tx.nVersion, 2) << c.params;
    }
    // One input signalling replacement is enough.
    EXPECT_NO_THROW(Call("createrawtransaction",
                         "[[{\"txid\":\"" + txid +
                             "\",\"vout\":0,\"sequence\":4294967294},"
                             "{\"txid\":\"" +
                             txid + "\",\"vout\":1,\"sequence\":4294967293}], {}, 0, true]"));

    struct OutputCase {
        std::string outputs;
        std::string script_hex;
        CAmount value;
    };
    const std::string addr = KeyHashAddress(9);
    // The expected script comes from the address conversion functions rather than from the
    // builder, so the rows compare two separate routes to the same script.
    const std::string addr_script =
        HexStr(DestinationToOutputScript(AddressTextToDestination(addr)));
    // Two hex digits make one byte, so these are payloads of 80 and 300 bytes. Up to 75 bytes a
    // push needs only a length byte; 80 needs the prefix 4c with length 50 (hex), and 300, which
    // is 0x012c, needs 4d with the length as 2c01, lowest byte first.
    const std::string eighty(160, 'e');
    const std::string three_hundred(600, 'c');
    // Data given as a JSON number is taken by its digits, so 1234 becomes the two bytes 12 34. An
    // amount may be a number or a text, with "1.5" giving 150000000 units. Zero and the largest
    // amount are both accepted, which makes them the inclusive ends of the range whose outside the
    // refusal test covers.
    const std::vector<OutputCase> outputs{
        {"{\"data\":1234}", "6a021234", 0},
        {"{\"data\":\"" + eighty + "\"}", "6a4c50" + eighty, 0},
        {"{\"data\":\"" + three_hundred + "\"}", "6a4d2c01" + three_hundred, 0},
        {"{\"" + addr + "\":0}", addr_script, 0},
        {"[{\"" + addr + "\":\"1.5\"}]", addr_script, 150000000},
        {"{\"" + addr + "\":84000000}", addr_script, MAX_MONEY},
    };
    for (const OutputCase& c : outputs) {
        const CMutableTransaction tx =
            DecodedHex(Call("createrawtransaction", "[[], " + c.outputs + "]").get_str());
        ASSERT_EQ(tx.vout.size(), 1u) << c.outputs;
        EXPECT_EQ(HexStr(tx.vout[0].scriptPubKey), c.script_hex) << c.outputs;
        EXPECT_EQ(tx.vout[0].nValue, c.value) << c.outputs;
    }
    // Keys keep their order in both forms.
    const CMutableTransaction ordered = DecodedHex(
        Call("createrawtransaction", "[[], [{\"data\":\"01\"},{\"" + addr + "\":1}]]").get_str());
    // Both outputs must exist before the order can be checked by index.
    ASSERT_EQ(ordered.vout.size(), 2u);
    EXPECT_EQ(HexStr(ordered.vout[0].scriptPubKey), "6a0101");
    EXPECT_EQ(HexStr(ordered.vout[1].scriptPubKey), addr_script);
}

// A transaction with one input carrying a witness and one output.
CMutableTransaction WitnessTransaction() {
    // The id it spends belongs to no real coin and the witness items are arbitrary bytes. That is
    // enough for decoding, size and conversion checks, which do not verify signatures or look up
    // coins; the pool would not take this transaction.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(IdFromHex(std::string(64, 'c')), 1));
    tx.vin[0].witness.stack = {{1, 2, 3}, {4}};
    tx.vout.emplace_back(5000, testlib::PaddedTrueScript());
    return tx;
}

// A transaction whose extension-block part spends one output, creates one
// and carries one fee kernel (recognisable bytes, not valid cryptography).
CMutableTransaction ExtensionTransaction() {
    // Leaves the ordinary inputs and outputs empty. Tests that need a mixture add their own: the
    // decoding test adds one of each, the conversion test only an output, and the fee test uses
    // the bare form.
    CMutableTransaction tx;
    tx.m_mwebTx = MakeMwebTransaction(BlindingFactor(), BlindingFactor(), {mwtest::MakeInput(0x21)},
                                      {mwtest::MakeOutput(0x30)}, {mwtest::FeeKernel(2500)});
    return tx;
}

TEST_F(RawTxRpcTest, DecodingChoosesTheSerializationByIsWitness) {
    const CTransaction witness_tx(WitnessTransaction());
    // The same transaction written twice, with and without its witness. The expected answers below
    // differ only because of which of the two texts is given and what the second argument says.
    const std::string full = TransactionToHex(witness_tx, 0);
    const std::string stripped = TransactionToHex(witness_tx, SERIALIZE_NO_WITNESS);

    const UniValue decoded = Call("decoderawtransaction", "[\"" + full + "\"]");
    EXPECT_EQ(KeysOf(decoded), (std::vector<std::string>{"txid", "hash", "version", "size", "vsize",
                                                         "weight", "locktime", "vin", "vout"}));
    // "hash" covers the witness and "txid" does not, so the two differ as soon as a witness is
    // present. For the stripped text below they coincide, and both equal the txid of the full
    // transaction.
    EXPECT_NE(decoded["hash"].get_str(), decoded["txid"].get_str());
    EXPECT_EQ(Call("decoderawtransaction", "[\"" + full + "\", true]").write(), decoded.write());
    // With false the witness form is not tried, and the full text cannot be read as the plain
    // form.
    EXPECT_EQ(FailureOf("decoderawtransaction", "[\"" + full + "\", false]"),
              (Failure{-22, "TX decode failed"}));
    for (const std::string& params : {"[\"" + stripped + "\"]", "[\"" + stripped + "\", false]"}) {
        const UniValue plain = Call("decoderawtransaction", params);
        EXPECT_EQ(plain["hash"].get_str(), plain["txid"].get_str()) << params;
        EXPECT_EQ(plain["txid"].get_str(), witness_tx.GetHash().ToHex()) << params;
    }
    // A trailing byte is enough to refuse a text that is otherwise well formed. An explicit null
    // as the second argument is refused by its type, although leaving the argument out is allowed.
    ExpectFailures("decoderawtransaction",
                   {{"[\"\"]", {-22, "TX decode failed"}},
                    {"[\"0\"]", {-22, "TX decode failed"}},
                    {"[\"" + full + "00\"]", {-22, "TX decode failed"}},
                    {"[\"" + full + "\", null]", {-3, "Expected type bool, got null"}},
                    {"[5]", {-3, "Expected type string, got number"}}});

    // The extension-block part: its inputs and outputs after the canonical
    // ones, each with its id, and the kernels.
    CMutableTransaction ext = ExtensionTransaction();
    // One ordinary input, and below it one ordinary output, give the listing something to put in
    // front of the extension entries. Without them the order could not be told: index 0 must be
    // the ordinary entry and index 1 the extension one.
    ext.vin.emplace_back(COutPoint(IdFromHex(std::string(64, 'd')), 0));
    ext.vout.emplace_back(1000, testlib::PaddedTrueScript());
    const CTransaction ext_tx(ext);
    const std::string ext_hex = TransactionToHex(ext_tx, 0);
    for (const std::string& params : {"[\"" + ext_hex + "\"]", "[\"" + ext_hex + "\", true]"}) {
        const UniValue described = Call("decoderawtransaction", params);
        EXPECT_EQ(KeysOf(described).back(), "vkern") << params;
        const UniValue& vin = described["vin"];
        ASSERT_EQ(vin.size(), 2u) << params;
        EXPECT_FALSE(find_value(vin[0], "ismweb").get_bool());
        EXPECT_TRUE(find_value(vin[1], "ismweb").get_bool());
        EXPECT_EQ(find_value(vin[1], "output_id").get_str(),
                  ext.m_mwebTx->GetBody().GetInputs()[0].GetOutputID().Format());
        const UniValue& vout = described["vout"];
        ASSERT_EQ(vout.size(), 2u);
        EXPECT_EQ(find_value(vout[1], "output_id").get_str(),
                  ext.m_mwebTx->GetBody().GetOutputs()[0].GetOutputID().Format());
        ASSERT_EQ(described["vkern"].size(), 1u);
        EXPECT_EQ(find_value(described["vkern"][0], "kernel_id").get_str(),
                  ext.m_mwebTx->GetBody().GetKernels()[0].GetKernelID().Format());
        // These keys belong to getrawtransaction, which shares most of the description: "hex"
        // would only repeat what the caller has just sent, and a decoded text has no block.
        EXPECT_FALSE(described.exists("hex"));
        EXPECT_FALSE(described.exists("blockhash"));
    }
    EXPECT_EQ(FailureOf("decoderawtransaction", "[\"" + ext_hex + "\", false]"),
              (Failure{-22, "TX decode failed"}));
}

TEST_F(RawTxRpcTest, DecodeScriptWrapsWhatAWitnessProgramMayCarry) {
    const testlib::P2wpkhKey key(11);
    const CPubKey compressed = key.key.DerivePubKey();
    // The false in Set makes this key uncompressed, so its public key takes 65 bytes. It is used
    // in the rows where a script must not be offered in a witness form.
    CKey loose;
    unsigned char secret[32] = {};
    secret[31] = 12;
    loose.Set(secret, secret + 32, false);
    const CPubKey uncompressed = loose.DerivePubKey();
    const std::string id =
        HexStr(Hash160OfBytes(std::vector<unsigned char>(compressed.begin(), compressed.end())));
    const std::string c = HexStr(std::vector<unsigned char>(compressed.begin(), compressed.end()));
    const std::string u =
        HexStr(std::vector<unsigned char>(uncompressed.begin(), uncompressed.end()));
    // The key list is compared including its order, so it also states which keys must be absent.
    struct Case {
        std::string hex;
        std::vector<std::string> keys;
        std::string type;
        std::string segwit_type;  // empty: no "segwit"
    };
    // Witness programs accept compressed keys only. One uncompressed key, alone or inside a
    // multisig, therefore removes "segwit". Scripts that pay to a single compressed key or its
    // hash become a key-hash program, others a script-hash program. A script hash is wrapped no
    // further, a witness program only as "p2sh", and a data output gets no "segwit". The pushes 21
    // and 41 are hex for 33 and 65, the two key lengths.
    const std::vector<Case> cases{
        {"a914" + std::string(40, '1') + "87",
         {"asm", "reqSigs", "type", "addresses"},
         "scripthash",
         ""},
        {"76a914" + id + "88ac",
         {"asm", "reqSigs", "type", "addresses", "p2sh", "segwit"},
         "pubkeyhash",
         "witness_v0_keyhash"},
        {"21" + c + "ac", {"asm", "type", "p2sh", "segwit"}, "pubkey", "witness_v0_keyhash"},
        {"41" + u + "ac", {"asm", "type", "p2sh"}, "pubkey", ""},
        {"5121" + c + "41" + u + "52ae",
         {"asm", "reqSigs", "type", "addresses", "p2sh"},
         "multisig",
         ""},
        {"5121" + c + "21" + c + "52ae",
         {"asm", "reqSigs", "type", "addresses", "p2sh", "segwit"},
         "multisig",
         "witness_v0_scripthash"},
        {"0014" + id, {"asm", "reqSigs", "type", "addresses", "p2sh"}, "witness_v0_keyhash", ""},
        {"6a0100", {"asm", "type", "p2sh"}, "nulldata", ""},
        {"ff", {"asm", "type", "p2sh", "segwit"}, "nonstandard", "witness_v0_scripthash"},
    };
    for (const Case& t : cases) {
        const UniValue r = Call("decodescript", "[\"" + t.hex + "\"]");
        EXPECT_EQ(KeysOf(r), t.keys) << t.hex;
        EXPECT_EQ(r["type"].get_str(), t.type) << t.hex;
        // Nothing more to check for these rows: the key list compared above already shows that
        // "segwit" is absent.
        if (t.segwit_type.empty()) continue;
        const UniValue& segwit = find_value(r, "segwit");
        EXPECT_EQ(KeysOf(segwit), (std::vector<std::string>{"asm", "hex", "reqSigs", "type",
                                                            "addresses", "p2sh-segwit"}))
            << t.hex;
        EXPECT_EQ(segwit["type"].get_str(), t.segwit_type) << t.hex;
        // The wrapped form has a single address, so 1 is expected even where the script inside is
        // a multisig.
        EXPECT_EQ(segwit["reqSigs"].get_int(), 1);
    }
    // The key-hash forms carry the key's HASH160.
    EXPECT_EQ(find_value(Call("decodescript", "[\"21" + c + "ac\"]")["segwit"], "hex").get_str(),
              "0014" + id);
    EXPECT_EQ(
        find_value(Call("decodescript", "[\"76a914" + id + "88ac\"]")["segwit"], "hex").get_str(),
        "0014" + id);
    ExpectFailures("decodescript",
                   {{"[\"0\"]", {-8, "argument must be hexadecimal string (not '0')"}},
                    {"[\"zz\"]", {-8, "argument must be hexadecimal string (not 'zz')"}},
                    {"[null]", {-3, "Expected type string, got null"}}});
}

TEST_F(RawTxRpcTest, MaxFeeSaturatesAndRateZeroLiftsTheLimitForEveryKind) {
    const CTransaction plain(WitnessTransaction());
    // Zero stands for "no limit" with the callers of this function; it is not a ceiling that every
    // fee would exceed. The tests over the chain pass a rate of 0 for that purpose.
    EXPECT_EQ(MaxRawTransactionFee(plain, FeeRate(0)), 0);
    const int64_t vsize = TxVirtualSize(plain, 0, 0);
    // A rate is a price per 1000 virtual bytes, so 10000000 comes to 10000 units for each virtual
    // byte.
    EXPECT_EQ(MaxRawTransactionFee(plain, FeeRate(CAmount{10000000})), 10000000 * vsize / 1000);
    // A rate near the largest amount over more than 1000 virtual bytes
    // would wrap in 64 bits; the ceiling stays at the largest amount.
    CMutableTransaction large = WitnessTransaction();
    const std::vector<unsigned char> long_script(3000, 0x51);
    // 3000 one-byte opcodes in the output script push the virtual size above 3000, so that
    // multiplying by the size and dividing by 1000 gives more than the rate itself.
    large.vout[0].scriptPubKey = CScript(long_script.begin(), long_script.end());
    const CTransaction heavy(large);
    ASSERT_GT(TxVirtualSize(heavy, 0, 0), 3000);
    EXPECT_EQ(MaxRawTransactionFee(heavy, FeeRate(std::numeric_limits<CAmount>::max())),
              std::numeric_limits<CAmount>::max());
    // The largest rate a caller can give, over this size, still fits.
    EXPECT_EQ(MaxRawTransactionFee(heavy, FeeRate(MAX_MONEY)),
              static_cast<CAmount>(__int128{MAX_MONEY} * TxVirtualSize(heavy, 0, 0) / 1000));

    const CTransaction ext(ExtensionTransaction());
    const uint64_t weight = ext.m_mwebTx->GetBody().CalcWeight();
    // Guards the comparisons that follow: with a weight of zero the surcharge would vanish and
    // they would hold without testing it.
    ASSERT_GT(weight, 0u);
    // "Set to 0 to accept any fee rate": the extension weight is not charged
    // either; any other rate charges it on top of the size's fee.
    EXPECT_EQ(MaxRawTransactionFee(ext, FeeRate(0)), 0);
    // At 1000 units per 1000 virtual bytes the first part equals the virtual size in units. The
    // extension part then adds 100 units for each unit of its weight.
    EXPECT_EQ(
        MaxRawTransactionFee(ext, FeeRate(1000)),
        FeeRate(1000).FeeForSize(TxVirtualSize(ext, 0, 0)) + 100 * static_cast<CAmount>(weight));
    // The size part can already sit at the largest 64-bit value here. Adding the extension
    // surcharge on top must not wrap round to a negative ceiling, which would refuse every fee.
    EXPECT_GT(MaxRawTransactionFee(ext, FeeRate(std::numeric_limits<CAmount>::max())), 0);
}

// --- PSBTs ---

// The Base64 texts of the BIP 174 vector file, in order, each with the
// heading it stands under.
struct Bip174Vector {
    // Filled with "steps" for the walk through the roles, and empty for texts that precede any
    // recognised section line.
    std::string section;  // "invalid", "valid", "signer", or the step text
    std::string heading;
    // Of this field and the next, exactly one is filled per entry. Readers test for an empty text
    // to skip the form they do not want.
    std::string base64;
    std::string hex;
};

// Walks the file with a small memory: the current section and heading stay in force until a line
// changes them, and each text found between <pre> tags is stored with both. The tags must open and
// close on one line, since the pattern is applied line by line.
std::vector<Bip174Vector> ReadBip174Vectors() {
    std::istringstream lines(testlib::ReadDataFile("vectors/bip174-test-vectors.txt"));
    std::vector<Bip174Vector> vectors;
    std::string line, section, heading;
    const std::regex pre("<pre>([^<]*)</pre>");
    while (std::getline(lines, line)) {
        if (line.find("The following are invalid PSBTs") != std::string::npos) section = "invalid";
        if (line.find("The following are valid PSBTs") != std::string::npos) section = "valid";
        if (line.find("Fails Signer checks") != std::string::npos) section = "signer";
        // These prefixes open the walk through the roles and end the list of signer cases. Without
        // this, the texts of the steps would be counted and checked as signer vectors.
        if (line.rfind("Given", 0) == 0 || line.rfind("A creator", 0) == 0 ||
            line.rfind("A combiner", 0) == 0) {
            section = "steps";
        }
        if (line.rfind("* Case:", 0) == 0 || line.rfind("Given", 0) == 0 ||
            line.rfind("A ", 0) == 0) {
            heading = line;
        }
        std::smatch m;
        // Comes after the updates above, so that a line without a text can still move the section
        // or the heading on.
        if (!std::regex_search(line, m, pre)) continue;
        // The label on the same line tells the two encodings apart. A text under neither label is
        // dropped.
        if (line.find("Base64") != std::string::npos) {
            vectors.push_back({section, heading, m[1].str(), ""});
        } else if (line.find("Bytes in Hex") != std::string::npos) {
            vectors.push_back({section, heading, "", m[1].str()});
        }
    }
    return vectors;
}

// Matches any part of the heading and keeps the order of the file. One heading may have several
// texts below it, as with the two PSBTs carrying unknown records, so callers assert the number
// they expect before they index.
std::vector<std::string> Base64Under(const std::vector<Bip174Vector>& vectors,
                                     const std::string& heading_part) {
    std::vector<std::string> found;
    for (const Bip174Vector& v : vectors) {
        if (!v.base64.empty() && v.heading.find(heading_part) != std::string::npos) {
            found.push_back(v.base64);
        }
    }
    return found;
}

TEST_F(RawTxRpcTest, Bip174VectorsDecodeRefuseAndStepThroughTheRoles) {
    const std::vector<Bip174Vector> vectors = ReadBip174Vectors();
    int invalid = 0, valid = 0;
    for (const Bip174Vector& v : vectors) {
        if (v.base64.empty()) continue;
        PartiallySignedTx psbt;
        std::string reader_error;
        // Runs the reader directly to learn its own error text. The command has to pass on exactly
        // that text after "TX decode failed ", so the test needs no list of messages.
        const bool decodes = DecodePsbtBase64(psbt, v.base64, reader_error);
        const Failure failure = FailureOf("decodepsbt", "[\"" + v.base64 + "\"]");
        if (v.section == "invalid") {
            ++invalid;
            EXPECT_FALSE(decodes) << v.heading;
            EXPECT_EQ(failure, (Failure{-22, "TX decode failed " + reader_error})) << v.heading;
        } else if (v.section == "valid" || v.section == "signer") {
            ++valid;
            EXPECT_EQ(failure, Failure{}) << v.heading;
            EXPECT_EQ(FailureOf("analyzepsbt", "[\"" + v.base64 + "\"]"), Failure{}) << v.heading;
        }
    }
    // Protects against a loop that checks nothing: if the file's headings changed and the parser
    // found no vectors, everything above would pass silently.
    EXPECT_GT(invalid, 10);
    EXPECT_GT(valid, 8);

    const std::vector<std::string> signed_a =
        Base64Under(vectors, "supports SIGHASH_ALL for P2PKH");
    const std::vector<std::string> signed_b =
        Base64Under(vectors, "a signer with the following keys");
    const std::vector<std::string> combined = Base64Under(vectors, "a combiner must create");
    const std::vector<std::string> finalized =
        Base64Under(vectors, "an input finalizer must create");
    // Each heading part must select exactly one text. The entries are used by index from here on,
    // and two matches would leave it open which one was meant.
    ASSERT_EQ(signed_a.size(), 1u);
    ASSERT_EQ(signed_b.size(), 1u);
    ASSERT_EQ(combined.size(), 1u);
    ASSERT_EQ(finalized.size(), 1u);
    std::string extracted_hex;
    for (const Bip174Vector& v : vectors) {
        if (!v.hex.empty() && v.heading.find("transaction extractor") != std::string::npos) {
            extracted_hex = v.hex;
        }
    }
    ASSERT_FALSE(extracted_hex.empty());

    // Builds the parameters as [[a, b]]: the outer array is the argument list and the inner one
    // the command's single argument.
    UniValue pair(UniValue::VARR);
    pair.push_back(signed_a[0]);
    pair.push_back(signed_b[0]);
    UniValue params(UniValue::VARR);
    params.push_back(pair);
    EXPECT_EQ(CallWith("combinepsbt", params).get_str(), combined[0]);
    // The same combined PSBT is finalised twice, once kept as a PSBT and once extracted, and each
    // answer is compared with the vector for that step. The command does not alter its input, so
    // the order of the two calls is free.
    EXPECT_EQ(Call("finalizepsbt", "[\"" + combined[0] + "\", false]").write(),
              "{\"psbt\":\"" + finalized[0] + "\",\"complete\":true}");
    EXPECT_EQ(Call("finalizepsbt", "[\"" + combined[0] + "\"]").write(),
              "{\"hex\":\"" + extracted_hex + "\",\"complete\":true}");

    // The unknown records of two PSBTs, merged by key.
    const std::vector<std::string> unknown_in = Base64Under(vectors, "two PSBTs with unknown");
    const std::vector<std::string> unknown_out =
        Base64Under(vectors, "orders keys lexicographically");
    ASSERT_EQ(unknown_in.size(), 2u);
    ASSERT_EQ(unknown_out.size(), 1u);
    EXPECT_EQ(
        Call("combinepsbt", "[[\"" + unknown_in[0] + "\",\"" + unknown_in[1] + "\"]]").get_str(),
        unknown_out[0]);
}

TEST_F(RawTxRpcTest, PsbtCommandsRefuseEachFault) {
    // Two valid PSBTs over different transactions, one without outputs and one with a data output.
    // They decode without trouble, so combining them can fail only on the comparison of the
    // transactions.
    const std::string empty = Call("createpsbt", "[[], []]").get_str();
    const std::string other = Call("createpsbt", "[[], {\"data\":\"00\"}]").get_str();
    // Writes a valid PSBT and appends one zero byte. The reader gets through the whole PSBT and
    // must then object to what is left over, instead of ignoring it.
    CDataStream bytes(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    WritePsbt(bytes, PsbtFromRpc(empty));
    bytes << uint8_t{0};
    const std::string with_extra_byte =
        ToBase64(std::span<const unsigned char>(bytes.data(), bytes.size()));
    // The incompatible PSBT stands third, after two equal ones, so the comparison has to go past
    // the second entry to notice it. A null argument and a text argument are both refused, but
    // with different codes: -1 for null and -3 for the text.
    ExpectFailures("combinepsbt", {{"[[]]", {-8, "Parameter 'txs' cannot be empty"}},
                                   {"[null]", {-1, "JSON value is not an array as expected"}},
                                   {"[[5]]", {-1, "JSON value is not a string as expected"}},
                                   {"[\"x\"]", {-3, "Expected type array, got string"}},
                                   {"[[\"%%%\"]]", {-22, "TX decode failed invalid base64"}},
                                   {"[[\"" + empty + "\",\"" + empty + "\",\"" + other + "\"]]",
                                    {-8, "PSBTs not compatible (different transactions)"}}});
    ExpectFailures("decodepsbt", {{"[5]", {-3, "Expected type string, got number"}},
                                  {"[\"%%%\"]", {-22, "TX decode failed invalid base64"}},
                                  {"[\"" + with_extra_byte + "\"]",
                                   {-22, "TX decode failed extra data after PSBT"}}});
    ExpectFailures("finalizepsbt",
                   {{"[\"" + empty + "\", \"yes\"]", {-3, "Expected type bool, got string"}}});
    ExpectFailures("analyzepsbt", {{"[\"%%%\"]", {-22, "TX decode failed invalid base64"}}});
    ExpectFailures(
        "joinpsbts",
        {{"[[\"" + empty + "\"]]", {-8, "At least two PSBTs are required to join PSBTs."}},
         {"[null]", {-1, "JSON value is not an array as expected"}},
         {"[[\"" + empty + "\", 5]]", {-1, "JSON value is not a string as expected"}}});
    ExpectFailures("converttopsbt", {{"[\"zz\"]", {-22, "TX decode failed"}},
                                     {"[\"00\", 1]", {-3, "Expected type bool, got number"}}});
    // A single PSBT is enough for combining and comes back unchanged, whereas joining asks for at
    // least two.
    EXPECT_EQ(Call("combinepsbt", "[[\"" + empty + "\"]]").get_str(), empty);
}

// A PSBT spending `outpoints` (sequence given) into one data output.
std::string PsbtSpending(const std::vector<std::pair<COutPoint, uint32_t>>& inputs,
                         uint32_t version, uint32_t locktime) {
    CMutableTransaction tx;
    // The version is stored as a signed number. Passing 0xffffffff stores -1, which the joining
    // test uses to tell a signed comparison from an unsigned one.
    tx.nVersion = static_cast<int32_t>(version);
    tx.nLockTime = locktime;
    for (const auto& [outpoint, sequence] : inputs)
        tx.vin.emplace_back(outpoint, CScript(), sequence);
    // Every PSBT built here has the same worthless output. Joining two of them must keep both
    // copies, which the output count of 2 in the test shows.
    tx.vout.emplace_back(0, CScript() << OP_RETURN);
    return PsbtToBase64(PartiallySignedTx::FromTransaction(tx));
}

TEST_F(RawTxRpcTest, JoinPsbtsRefusesOneOutpointTwiceWhateverTheSequence) {
    const COutPoint a(IdFromHex(std::string(64, '1')), 0);
    const COutPoint b(IdFromHex(std::string(64, '2')), 5);
    const std::string first = PsbtSpending({{a, 1}}, 1, 500);
    const std::string same = PsbtSpending({{a, 1}}, 2, 0);
    // Spends the shared outpoint with a different sequence and in second place behind another
    // input. A duplicate check that compared whole inputs, or only the first ones, would let this
    // pass.
    const std::string resequenced = PsbtSpending({{b, 3}, {a, 2}}, 2, 0);
    for (const std::string& second : {same, resequenced}) {
        EXPECT_EQ(FailureOf("joinpsbts", "[[\"" + first + "\",\"" + second + "\"]]"),
                  (Failure{-8, "Input " + a.hash.ToHex() + ":0 exists in multiple PSBTs"}));
    }
    // Versions and lock times: the largest version, the smallest lock time.
    const std::string lone = PsbtSpending({{b, 9}}, 0xffffffff, 0xffffffff);
    const PartiallySignedTx joined =
        PsbtFromRpc(Call("joinpsbts", "[[\"" + first + "\",\"" + lone + "\"]]").get_str());
    // Versions are compared as unsigned numbers, so 0xffffffff beats 1 and comes back as -1 in the
    // signed field. A signed comparison would have chosen 1.
    EXPECT_EQ(joined.tx->nVersion, -1);
    // Of 500 and 0xffffffff the smaller is kept. When every PSBT carries 0xffffffff, as further
    // down, the result stays at that value.
    EXPECT_EQ(joined.tx->nLockTime, 500u);
    EXPECT_EQ(joined.tx->vin.size(), 2u);
    EXPECT_EQ(joined.inputs.size(), 2u);
    EXPECT_EQ(joined.tx->vout.size(), 2u);
    const PartiallySignedTx all_max = PsbtFromRpc(
        Call("joinpsbts", "[[\"" + lone + "\",\"" + PsbtSpending({{a, 1}}, 1, 0xffffffff) + "\"]]")
            .get_str());
    EXPECT_EQ(all_max.tx->nLockTime, 0xffffffffu);
}

TEST_F(RawTxRpcTest, ConvertToPsbtStripsSignaturesOnlyWhenAllowedAndRefusesExtensionParts) {
    const CMutableTransaction signed_tx = WitnessTransaction();
    const std::string hex = TransactionToHex(CTransaction(signed_tx), 0);
    // Leaving the permission out and giving false have the same effect. In the last row signatures
    // may be dropped, but the third argument rules out the witness form, so the text fails already
    // when it is decoded.
    ExpectFailures(
        "converttopsbt",
        {{"[\"" + hex + "\"]", {-22, "Inputs must not have scriptSigs and scriptWitnesses"}},
         {"[\"" + hex + "\", false]", {-22, "Inputs must not have scriptSigs and scriptWitnesses"}},
         {"[\"" + hex + "\", true, false]", {-22, "TX decode failed"}}});
    const PartiallySignedTx psbt =
        PsbtFromRpc(Call("converttopsbt", "[\"" + hex + "\", true]").get_str());
    ASSERT_EQ(psbt.tx->vin.size(), 1u);
    // Dropping the signatures must reach both places: the transaction inside the PSBT and the
    // per-input record next to it. The outpoint being spent has to survive.
    EXPECT_TRUE(psbt.tx->vin[0].witness.IsNull());
    EXPECT_TRUE(psbt.inputs[0].IsNull());
    EXPECT_EQ(psbt.tx->vin[0].prevout, signed_tx.vin[0].prevout);

    CMutableTransaction ext = ExtensionTransaction();
    ext.vout.emplace_back(1000, testlib::PaddedTrueScript());
    const std::string ext_hex = TransactionToHex(CTransaction(ext), 0);
    // Permission to drop signatures makes no difference for extension parts; a PSBT has no place
    // for them, and the refusal is the same either way.
    for (const std::string& params : {"[\"" + ext_hex + "\"]", "[\"" + ext_hex + "\", true]"}) {
        EXPECT_EQ(FailureOf("converttopsbt", params),
                  (Failure{-22, "MWEB transactions cannot be converted to PSBT"}))
            << params;
    }
}

TEST_F(RawTxRpcTest, DecodePsbtShowsRecordsAndTheFee) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(IdFromHex(std::string(64, '3')), 0));
    tx.vin.emplace_back(COutPoint(IdFromHex(std::string(64, '4')), 1));
    tx.vout.emplace_back(70000, testlib::PaddedTrueScript());
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    psbt.inputs[0].witness_utxo = CTxOut(50000, testlib::PaddedTrueScript());
    // Only the low bits name the signature type. 0x101 has the low byte 1 and is therefore shown
    // as "ALL", whatever the higher bit says.
    psbt.inputs[0].sighash_type = 0x101;
    KeyOrigin origin;
    const unsigned char fingerprint[4] = {0xd9, 0x0c, 0x6a, 0x4f};
    std::copy(fingerprint, fingerprint + 4, origin.fingerprint);
    // The top bit marks a hardened step and is shown as an apostrophe: 0x80000054 is 84 with that
    // bit set, as 0x54 is 84. The five numbers read m/84'/1'/0'/0/7.
    origin.path = {0x80000054, 0x80000001, 0x80000000, 0, 7};
    psbt.inputs[0].hd_keypaths.emplace(testlib::P2wpkhKey(3).key.DerivePubKey(), origin);
    // An empty witness item is meaningful and must not be skipped in the listing: it appears as an
    // empty text in front of "ab".
    psbt.inputs[1].final_script_witness.stack = {{}, {0xab}};

    // Input 1 without a UTXO: no fee.
    const UniValue partial = Call("decodepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    EXPECT_FALSE(partial.exists("fee"));
    const UniValue& in0 = partial["inputs"][0];
    // Only the records that are set are listed, so unset ones such as the final scripts do not
    // show up as empty keys.
    EXPECT_EQ(KeysOf(in0), (std::vector<std::string>{"witness_utxo", "sighash", "bip32_derivs"}));
    EXPECT_EQ(in0["sighash"].get_str(), "ALL");
    EXPECT_EQ(find_value(in0["bip32_derivs"][0], "master_fingerprint").get_str(), "d90c6a4f");
    EXPECT_EQ(find_value(in0["bip32_derivs"][0], "path").get_str(), "m/84'/1'/0'/0/7");
    EXPECT_EQ(partial["inputs"][1]["final_scriptwitness"].write(), R"(["","ab"])");
    EXPECT_EQ(partial["unknown"].write(), "{}");

    // Outputs worth more than the inputs: a negative fee.
    psbt.inputs[1].witness_utxo = CTxOut(10000, testlib::PaddedTrueScript());
    const UniValue full = Call("decodepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    // The inputs bring 50000 + 10000 units and the output takes 70000, which leaves -10000, or
    // -0.00010000 in coins. Decoding only describes a PSBT, so it reports the shortfall instead of
    // failing.
    EXPECT_EQ(full["fee"].getValStr(), "-0.00010000");
    // An amount beyond the money range is shown but removes the fee.
    psbt.inputs[1].witness_utxo.nValue = MAX_MONEY + 1;
    const UniValue beyond = Call("decodepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    EXPECT_FALSE(beyond.exists("fee"));
    EXPECT_EQ(find_value(beyond["inputs"][1]["witness_utxo"], "amount").getValStr(),
              "84000000.00000001");
}

TEST_F(RawTxRpcTest, AnalyzePsbtGivesTheExactRateOfTheLargestFee) {
    // Nearly all money paid as fee over a tiny transaction: fee x 1000 is
    // close to the 64-bit limit and must not wrap.
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(IdFromHex(std::string(64, '5')), 0));
    tx.vout.emplace_back(0, CScript() << OP_RETURN);
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    // One input of 8.4e15 units and an output of 0 make the whole amount the fee. Multiplied by
    // 1000 that is 8.4e18, just below the 9.2e18 limit of a signed 64-bit number.
    psbt.inputs[0].witness_utxo = CTxOut(MAX_MONEY, CScript() << OP_TRUE);
    // A final script makes the input count as finished, which is why "next" is "extractor"
    // although nothing was signed.
    psbt.inputs[0].final_script_sig = CScript() << OP_TRUE;
    const UniValue analysis = Call("analyzepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    EXPECT_EQ(KeysOf(analysis), (std::vector<std::string>{"inputs", "estimated_vsize",
                                                          "estimated_feerate", "fee", "next"}));
    EXPECT_EQ(analysis["fee"].getValStr(), "84000000.00000000");
    const int64_t vsize = analysis["estimated_vsize"].get_int64();
    // Divides first and then adds the share of the remainder. With MAX_MONEY = q * vsize + r, the
    // value q * 1000 + r * 1000 / vsize equals MAX_MONEY * 1000 / vsize rounded down, and no
    // intermediate result gets large.
    EXPECT_EQ(
        analysis["estimated_feerate"].write(),
        AmountToJsonNumber(MAX_MONEY / vsize * 1000 + MAX_MONEY % vsize * 1000 / vsize).write());
    EXPECT_EQ(analysis["next"].get_str(), "extractor");

    // A small fee has to follow the same formula: 2000 units times 1000, divided by the virtual
    // size that the same answer reports.
    psbt.inputs[0].witness_utxo.nValue = 2000;
    const UniValue modest = Call("analyzepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    EXPECT_EQ(modest["estimated_feerate"].write(),
              AmountToJsonNumber(2000 * 1000 / modest["estimated_vsize"].get_int64()).write());
    // An input without a UTXO: no fee, no estimates, "updater" first.
    psbt.inputs[0].witness_utxo = CTxOut();
    // The final script has to go as well, or the input would still count as final and would not be
    // handed back to the updater.
    psbt.inputs[0].final_script_sig.clear();
    const UniValue lacking = Call("analyzepsbt", "[\"" + PsbtToBase64(psbt) + "\"]");
    EXPECT_EQ(
        lacking.write(),
        R"({"inputs":[{"has_utxo":false,"is_final":false,"next":"updater"}],"next":"updater"})");
    // An amount beyond the money range: only "next" and "error".
    psbt.inputs[0].witness_utxo = CTxOut(MAX_MONEY + 1, CScript() << OP_TRUE);
    // Compared as a whole text, which also shows that no fee, size or input list is given beside
    // the error.
    EXPECT_EQ(Call("analyzepsbt", "[\"" + PsbtToBase64(psbt) + "\"]").write(),
              R"({"next":"creator","error":"PSBT is not valid. Input 0 has invalid value"})");
}

TEST_F(RawTxRpcTest, ConversionRowsTurnTypedTextsIntoTheJsonTheCommandsTake) {
    struct Row {
        std::string method;
        std::vector<std::string> args;
        // An empty text means that the call only has to succeed; its answer is not compared.
        std::string expected_result;  // compact JSON of the answer
    };
    const std::string psbt = "cHNidP8BAAoCAAAAAAAAAAAAAA==";
    // The arguments are written as someone would type them at the console. Were "0" not converted,
    // createrawtransaction would refuse it with "Expected type number, got string", so a
    // successful call proves the conversion of that position.
    const std::vector<Row> rows{
        {"createrawtransaction", {"[]", "{}", "0", "false"}, "\"02000000000000000000\""},
        {"createpsbt", {"[]", "[]", "0", "true"}, "\"" + psbt + "\""},
        {"decoderawtransaction", {"02000000000000000000", "false"}, ""},
        {"decodescript", {""}, ""},
        {"combinepsbt", {"[\"" + psbt + "\"]"}, "\"" + psbt + "\""},
        {"finalizepsbt", {psbt, "false"}, "{\"psbt\":\"" + psbt + "\",\"complete\":true}"},
        {"converttopsbt", {"02000000000000000000", "false", "false"}, "\"" + psbt + "\""},
        {"decodepsbt", {psbt}, ""},
        {"analyzepsbt", {psbt}, ""},
    };
    for (const Row& row : rows) {
        const UniValue params = ConvertRpcParameters(row.method, row.args);
        // Starts as null and stays so if the call throws, so a throw also fails the comparison
        // below whenever a result is expected.
        UniValue answer;
        EXPECT_NO_THROW(answer = CallWith(row.method, params)) << row.method;
        if (!row.expected_result.empty()) {
            EXPECT_EQ(answer.write(), row.expected_result) << row.method;
        }
    }
    // Every listed position reads JSON; the others stay text.
    const UniValue typed = ConvertRpcParameters("getrawtransaction", {"ab", "true", "cd"});
    EXPECT_TRUE(typed[0].isStr());
    EXPECT_TRUE(typed[1].isBool());
    EXPECT_TRUE(typed[2].isStr());
    EXPECT_TRUE(ConvertRpcParameters("sendrawtransaction", {"ab", "0.1"})[1].isNum());
    EXPECT_TRUE(ConvertRpcParameters("testmempoolaccept", {"[\"ab\"]", "0.1"})[0].isArray());
    EXPECT_TRUE(
        ConvertRpcParameters("signrawtransactionwithkey", {"ab", "[]", "[]", "ALL"})[2].isArray());
    EXPECT_TRUE(ConvertRpcParameters("gettxoutproof", {"[]", "ab"})[0].isArray());
    EXPECT_TRUE(ConvertRpcParameters("utxoupdatepsbt", {psbt, "[]"})[1].isArray());
    EXPECT_TRUE(ConvertRpcParameters("joinpsbts", {"[]"})[0].isArray());
    EXPECT_TRUE(ConvertRpcParameters("combinerawtransaction", {"[]"})[0].isArray());
    EXPECT_TRUE(ConvertRpcParameters("verifytxoutproof", {"00"})[0].isStr());
    EXPECT_TRUE(ConvertRpcParameters("decodescript", {"51"})[0].isStr());
}

// --- Over a regtest chain ---

class RawTxChainTest : public RawTxRpcTest {
protected:
    // The base class selects regtest first, because the chain fixture is built for the network in
    // force. 110 blocks bury the coinbase of height 1, the first one Fund spends, deeply enough to
    // be spendable.
    void SetUp() override {
        RawTxRpcTest::SetUp();
        m_chain = std::make_unique<testlib::RegtestFixture>();
        // The node's pool is the chain's: blocks the fixture mines take
        // transactions out of it.
        m_node.mempool.reset(&m_chain->Pool());
        m_node.connman = std::make_unique<CConnman>(1, 2);
        // The hook stands in for announcing to peers and records the id instead. It captures this,
        // so it must not outlive the test object.
        SetRelayTransactionHook(
            [this](const uint256& txid, const uint256&) { m_relayed.push_back(txid); });
        m_chain->MineBlocks(110);
    }
    // The order matters. The hook goes first because it points at this object; the borrowed pool
    // is released before the chain that owns it is destroyed; and the base class comes last, so
    // that the network does not change while the chain still exists.
    void TearDown() override {
        SetRelayTransactionHook(nullptr);
        m_chain->SyncSignals();
        (void)m_node.mempool.release();
        m_node.connman.reset();
        m_chain.reset();
        RawTxRpcTest::TearDown();
    }

    // Pays `value` of the coinbase at the next unused height to `script`
    // (the rest to the fixture's script) and mines it.
    COutPoint Fund(const CScript& script, CAmount value) {
        // Each call uses up one coinbase, so two coins funded in one test never compete for the
        // same input.
        const int height = m_next_coinbase++;
        // The wanted amount comes first and the change second, with 10000 units left over as the
        // fee. The amount must stay below the coinbase value minus 10000, or the change would turn
        // negative.
        std::vector<CTxOut> outputs{
            CTxOut(value, script),
            CTxOut(m_chain->CoinbaseValue(height) - value - 10000, testlib::PaddedTrueScript())};
        CMutableTransaction tx = testlib::SpendMutable({m_chain->CoinbaseOutput(height)}, outputs);
        tx.nVersion = 2;
        const CTransactionRef ref = MakeTransactionRef(std::move(tx));
        // Puts the transaction straight into a block without passing through the pool, so the coin
        // is confirmed as soon as Fund returns.
        m_chain->MineBlock(std::vector<CTransactionRef>{ref});
        // Index 0 is the output with the requested script; the change at index 1 stays unused.
        return COutPoint(ref->GetHash(), 0);
    }
    std::string Wif(const testlib::P2wpkhKey& key) { return EncodePrivateKeyText(key.key); }
    std::string AddressOf(const testlib::P2wpkhKey& key) {
        return DestinationToAddressText(WitnessV0KeyHash(key.key.DerivePubKey()));
    }
    // createrawtransaction of one input to one address.
    std::string Unsigned(const COutPoint& in, const std::string& address,
                         const std::string& amount) {
        // The amount is inserted as it stands and without quotes, so callers pass it as the text
        // of a JSON number. No sequence or lock time is given, so the builder's defaults apply.
        return Call("createrawtransaction", "[[{\"txid\":\"" + in.hash.ToHex() +
                                                "\",\"vout\":" + std::to_string(in.n) + "}], {\"" +
                                                address + "\":" + amount + "}]")
            .get_str();
    }
    // Returns the entire answer, since a signing run that is incomplete still succeeds and reports
    // its trouble under "errors". The default "null" for prevtxs counts as not given.
    UniValue Sign(const std::string& hex, const std::vector<std::string>& wifs,
                  const std::string& prevtxs = "null") {
        std::string keys = "[";
        // Puts a comma in front of every key but the first, so two keys give ["a","b" and an empty
        // list gives a bare bracket. The closing bracket is added in the call below.
        for (size_t i = 0; i < wifs.size(); ++i) keys += (i ? ",\"" : "\"") + wifs[i] + "\"";
        return Call("signrawtransactionwithkey",
                    "[\"" + hex + "\", " + keys + "], " + prevtxs + "]");
    }

    std::unique_ptr<testlib::RegtestFixture> m_chain;
    // Ids in the order they were handed to the relay hook. The same id appears twice when a
    // transaction is sent twice.
    std::vector<uint256> m_relayed;
    // Height of the coinbase that Fund spends next; it starts at 1 and only grows.
    int m_next_coinbase = 1;
};

// Follows one payment through its life, and each stage depends on the one before: the signed text
// is tested, sent, looked up in the pool, mined, looked up in its block and finally proved. The
// same lookups are repeated after mining because their answers must change.
TEST_F(RawTxChainTest, CreateSignTestSendMineLookUpAndProve) {
    const testlib::P2wpkhKey key(21);
    const COutPoint coin = Fund(key.script_pubkey, 10 * COIN);
    // Spending 10 coins into 9.999 leaves 0.001 as the fee, which testmempoolaccept reports as
    // 0.00100000 below.
    const std::string hex = Unsigned(coin, KeyHashAddress(22), "9.999");
    const UniValue signed_tx = Sign(hex, {Wif(key)});
    // "errors" is absent when every input is signed; the signing test covers the answer that has
    // it.
    EXPECT_EQ(KeysOf(signed_tx), (std::vector<std::string>{"hex", "complete"}));
    ASSERT_TRUE(signed_tx["complete"].get_bool());
    const std::string signed_hex = signed_tx["hex"].get_str();

    const UniValue tested = Call("testmempoolaccept", "[[\"" + signed_hex + "\"]]");
    ASSERT_EQ(tested.size(), 1u);
    EXPECT_EQ(KeysOf(tested[0]), (std::vector<std::string>{"txid", "allowed", "vsize", "fees"}));
    // Testing does not add the transaction to the pool, or the first sendrawtransaction below
    // would find it there already.
    EXPECT_TRUE(tested[0]["allowed"].get_bool());
    EXPECT_EQ(tested[0]["fees"]["base"].getValStr(), "0.00100000");
    const std::string txid = tested[0]["txid"].get_str();

    EXPECT_EQ(Call("sendrawtransaction", "[\"" + signed_hex + "\"]").get_str(), txid);
    ASSERT_EQ(m_relayed.size(), 1u);
    EXPECT_EQ(m_relayed[0].ToHex(), txid);
    // Sending again announces again without a new acceptance.
    EXPECT_EQ(Call("sendrawtransaction", "[\"" + signed_hex + "\"]").get_str(), txid);
    EXPECT_EQ(m_relayed.size(), 2u);
    const UniValue twice = Call("testmempoolaccept", "[[\"" + signed_hex + "\"]]");
    // The transaction is in the pool by now, so a further test run has to reject it. A rejected
    // entry carries its reason in place of the size and the fees.
    EXPECT_FALSE(twice[0]["allowed"].get_bool());
    EXPECT_EQ(KeysOf(twice[0]), (std::vector<std::string>{"txid", "allowed", "reject-reason"}));

    // In the pool: found without a block, no block keys.
    EXPECT_EQ(Call("getrawtransaction", "[\"" + txid + "\"]").get_str(), signed_hex);
    const UniValue pooled = Call("getrawtransaction", "[\"" + txid + "\", 1]");
    EXPECT_EQ(KeysOf(pooled),
              (std::vector<std::string>{"txid", "hash", "version", "size", "vsize", "weight",
                                        "locktime", "vin", "vout", "hex"}));

    const std::shared_ptr<const CBlock> block = m_chain->MineBlock();
    // The coinbase and the payment: the fixture took the transaction out of the shared pool, which
    // shows that m_node and the chain really use the same one.
    ASSERT_EQ(block->vtx.size(), 2u);
    const std::string block_hash = block->GetHash().ToHex();
    const UniValue mined =
        Call("getrawtransaction", "[\"" + txid + "\", true, \"" + block_hash + "\"]");
    // "in_active_chain" is present because the caller named a block; the pool lookup above has no
    // such key.
    EXPECT_EQ(KeysOf(mined).front(), "in_active_chain");
    EXPECT_TRUE(mined["in_active_chain"].get_bool());
    EXPECT_EQ(mined["blockhash"].get_str(), block_hash);
    EXPECT_EQ(mined["confirmations"].get_int(), 1);
    EXPECT_EQ(mined["time"].get_int64(), mined["blocktime"].get_int64());
    EXPECT_EQ(mined["hex"].get_str(), signed_hex);
    // Mining removed it from the pool, and no transaction index runs in this test. Without a block
    // hash there is nowhere left to look, so the very call that worked a moment ago fails.
    EXPECT_EQ(FailureOf("getrawtransaction", "[\"" + txid + "\"]"),
              (Failure{-5,
                       "No such mempool transaction. Use -txindex or provide a block hash to "
                       "enable blockchain transaction queries. Use gettransaction for wallet "
                       "transactions."}));
    EXPECT_EQ(FailureOf("sendrawtransaction", "[\"" + signed_hex + "\"]"),
              (Failure{-27, "Transaction already in block chain"}));

    // Its output is unspent, so the proof needs no block hash.
    const std::string proof = Call("gettxoutproof", "[[\"" + txid + "\"]]").get_str();
    // Naming the block explicitly has to give the identical proof, so finding the block through
    // the unspent output changes nothing in the result.
    EXPECT_EQ(Call("gettxoutproof", "[[\"" + txid + "\"], \"" + block_hash + "\"]").get_str(),
              proof);
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + proof + "\"]").write(), "[\"" + txid + "\"]");
    // Both ids come back in block order, whatever order they were asked in.
    const std::string coinbase = block->vtx[0]->GetHash().ToHex();
    const std::string both =
        Call("gettxoutproof", "[[\"" + txid + "\",\"" + coinbase + "\"], \"" + block_hash + "\"]")
            .get_str();
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + both + "\"]").write(),
              "[\"" + coinbase + "\",\"" + txid + "\"]");
    // A changed hash byte breaks the tree; a truncated proof the stream.
    std::string changed = proof;
    // The proof starts with the 80-byte header, four bytes for the number of transactions and one
    // for the number of hashes. That makes 85 bytes or 170 hex digits, and ten digits further on
    // lies inside the first hash.
    const size_t hash_at = 2 * (80 + 4 + 1) + 10;
    changed[hash_at] = changed[hash_at] == '0' ? '1' : '0';
    // A tree that does not lead to the header's root is answered with an empty list, not with an
    // error, so callers have to look at the list.
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + changed + "\"]").write(), "[]");
    EXPECT_EQ(FailureOf("verifytxoutproof", "[\"" + proof.substr(0, proof.size() - 2) + "\"]").code,
              -1);
    // Bytes after a complete proof do not disturb it, unlike the trailing byte after a PSBT or a
    // transaction.
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + proof + "00\"]").write(), "[\"" + txid + "\"]");
}

TEST_F(RawTxChainTest, ProofsOfOneTransactionBlocksSideBranchesAndMissingIds) {
    const std::shared_ptr<const CBlock> block = m_chain->MineBlock();
    ASSERT_EQ(block->vtx.size(), 1u);
    const std::string coinbase = block->vtx[0]->GetHash().ToHex();
    const std::string proof = Call("gettxoutproof", "[[\"" + coinbase + "\"]]").get_str();
    // 119 bytes in hex: 80 for the header, 4 for the number of transactions, 1 for the number of
    // hashes, 32 for the one hash, 1 for the length of the flags and 1 for the flags themselves.
    EXPECT_EQ(proof.size(), 238u);
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + proof + "\"]").write(), "[\"" + coinbase + "\"]");

    // An empty id list with a block: a proof of nothing.
    const std::string block_hash = block->GetHash().ToHex();
    // Possible only because the block is named. With an empty list and no block there is no id to
    // find one by, and the table below expects "Transaction not yet in block".
    const std::string nothing = Call("gettxoutproof", "[[], \"" + block_hash + "\"]").get_str();
    EXPECT_EQ(Call("verifytxoutproof", "[\"" + nothing + "\"]").write(), "[]");

    // A block off the active chain.
    const CBlockIndex* parent = m_chain->Tip()->pprev;
    testlib::BlockContents contents;
    // The tag makes this coinbase differ from that of the current tip. Both blocks have the same
    // parent, and with equal contents they could turn out to be the same block.
    contents.coinbase_tag = 99;
    const std::shared_ptr<const CBlock> side = m_chain->MakeBlock(contents, parent);
    ASSERT_TRUE(m_chain->Process(side));
    // Both branches have the same length, so the block that was there first stays the tip and the
    // new one is stored as a side branch.
    ASSERT_EQ(m_chain->Tip()->GetBlockHash(), block->GetHash());
    const std::string side_coinbase = side->vtx[0]->GetHash().ToHex();
    const std::string side_proof =
        Call("gettxoutproof", "[[\"" + side_coinbase + "\"], \"" + side->GetHash().ToHex() + "\"]")
            .get_str();
    // A proof can be built for any stored block, but checking it demands a block on the active
    // chain. Otherwise a proof from an abandoned branch would count as a confirmation.
    EXPECT_EQ(FailureOf("verifytxoutproof", "[\"" + side_proof + "\"]"),
              (Failure{-5, "Block not found in chain"}));

    const std::string unknown(64, '7');
    // The row with the side coinbase names a real transaction and a real block that do not belong
    // together, which has its own message. Repeated ids are refused as well, so each id asked for
    // stands for one transaction.
    ExpectFailures("gettxoutproof",
                   {{"[[\"" + coinbase + "\",\"" + coinbase + "\"]]",
                     {-8, "Invalid parameter, duplicated txid: " + coinbase}},
                    {"[[\"" + coinbase + "\"], \"" + unknown + "\"]", {-5, "Block not found"}},
                    {"[[\"" + unknown + "\"]]", {-5, "Transaction not yet in block"}},
                    {"[[]]", {-5, "Transaction not yet in block"}},
                    {"[[\"" + side_coinbase + "\"], \"" + block_hash + "\"]",
                     {-5, "Not all transactions found in specified or retrieved block"}},
                    {"[\"x\"]", {-1, "JSON value is not an array as expected"}},
                    {"[[5]]", {-1, "JSON value is not a string as expected"}},
                    {"[[\"ab\"]]", {-8, "txid must be of length 64 (not 2, for 'ab')"}}});
    ExpectFailures("verifytxoutproof",
                   {{"[\"\"]", {-8, "proof must be hexadecimal string (not '')"}},
                    {"[5]", {-8, "proof must be hexadecimal string (not '')"}}});
}

// Two transactions spend the same coin and differ by one unit of fee. The rate is chosen so that
// its ceiling equals the smaller fee exactly, which tests the border from both sides.
TEST_F(RawTxChainTest, FeeExactlyAtTheCeilingPassesOneDrimletMoreFails) {
    const testlib::P2wpkhKey key(31);
    const COutPoint coin = Fund(key.script_pubkey, COIN);
    const CAmount fee = 123456;
    // Signs a payment of everything but the given fee. The results compete for one coin, so only
    // one of them can ever enter the pool.
    auto signed_paying = [&](CAmount paid) {
        const std::string amount = FormatAmount(COIN - paid);
        return Sign(Unsigned(coin, KeyHashAddress(32), amount), {Wif(key)})["hex"].get_str();
    };
    const std::string at = signed_paying(fee);
    const std::string over = signed_paying(fee + 1);
    const int64_t vsize =
        Call("testmempoolaccept", "[[\"" + at + "\"], 0]")[0]["vsize"].get_int64();
    // Signatures can differ in length from one transaction to another. The comparison is
    // meaningful only if both have the same size and therefore the same ceiling.
    ASSERT_EQ(Call("testmempoolaccept", "[[\"" + over + "\"], 0]")[0]["vsize"].get_int64(), vsize);
    // The smallest rate whose ceiling reaches the fee.
    const CAmount rate = (fee * 1000 + vsize - 1) / vsize;
    // The division above rounds up. At a virtual size of 110, for example, 123456000 / 110 rounds
    // up to 1122328, and 1122328 * 110 / 1000 is 123456 again; a rate one lower would give 123455.
    // The assertion confirms this for the real size.
    ASSERT_EQ(FeeRate(rate).FeeForSize(vsize), fee);
    const std::string rate_text = FormatAmount(rate);
    const UniValue over_test = Call("testmempoolaccept", "[[\"" + over + "\"], " + rate_text + "]");
    EXPECT_EQ(over_test.write(),
              "[{\"txid\":\"" + CTransaction(DecodedHex(over)).GetHash().ToHex() +
                  "\",\"allowed\":false,\"reject-reason\":\"max-fee-exceeded\"}]");
    // The same excess is an error with code -25 when sending, while the test command reports it as
    // an ordinary answer with a reject reason.
    EXPECT_EQ(
        FailureOf("sendrawtransaction", "[\"" + over + "\", " + rate_text + "]"),
        (Failure{-25, "Fee exceeds maximum configured by user (e.g. -maxtxfee, maxfeerate)"}));
    // The rate is passed as a text here and as a number elsewhere; both are accepted. A fee equal
    // to the ceiling passes, so the limit is inclusive.
    EXPECT_TRUE(Call("testmempoolaccept", "[[\"" + at + "\"], \"" + rate_text + "\"]")[0]["allowed"]
                    .get_bool());
    EXPECT_NO_THROW(Call("sendrawtransaction", "[\"" + at + "\", " + rate_text + "]"));

    ExpectFailures(
        "testmempoolaccept",
        {{"[[]]", {-8, "Array must contain exactly one raw transaction for now"}},
         {"[[\"" + at + "\",\"" + at + "\"]]",
          {-8, "Array must contain exactly one raw transaction for now"}},
         {"[\"" + at + "\"]", {-3, "Expected type array, got string"}},
         {"[[5]]", {-1, "JSON value is not a string as expected"}},
         {"[[\"zz\"]]", {-22, "TX decode failed. Make sure the tx has at least one input."}},
         {"[[\"" + at + "\"], -0.1]", {-3, "Amount out of range"}}});
    ExpectFailures(
        "sendrawtransaction",
        {{"[5]", {-3, "Expected type string, got number"}},
         {"[\"zz\"]", {-22, "TX decode failed. Make sure the tx has at least one input."}},
         {"[\"" + over + "\", \"x\"]", {-3, "Invalid amount"}}});
    // Inputs nobody has: "missing-inputs".
    const std::string orphan =
        Sign(Unsigned(COutPoint(IdFromHex(std::string(64, '9')), 0), KeyHashAddress(33), "1"),
             {Wif(key)},
             "[{\"txid\":\"" + std::string(64, '9') + "\",\"vout\":0,\"scriptPubKey\":\"" +
                 HexStr(key.script_pubkey) + "\",\"amount\":2}]")["hex"]
            .get_str();
    // The signer was told about the coin through prevtxs, so it could sign. The pool looks only at
    // coins it knows and therefore reports the input instead of a signature fault.
    EXPECT_EQ(Call("testmempoolaccept", "[[\"" + orphan + "\"]]")[0]["reject-reason"].get_str(),
              "missing-inputs");
}

TEST_F(RawTxChainTest, SigningReportsPerInputErrorsAndRefusesBadPrevouts) {
    const testlib::P2wpkhKey key(41);
    const COutPoint coin = Fund(key.script_pubkey, 2 * COIN);
    const std::string hex = Unsigned(coin, KeyHashAddress(42), "1.9");
    const std::string spk = HexStr(key.script_pubkey);
    const std::string txid = coin.hash.ToHex();

    // No keys: the input is listed, the answer not complete.
    const UniValue unsigned_answer = Sign(hex, {});
    // Missing signatures are not a failure of the call: it returns the transaction with complete
    // set to false and one error entry for the unsigned input.
    EXPECT_FALSE(unsigned_answer["complete"].get_bool());
    ASSERT_EQ(unsigned_answer["errors"].size(), 1u);
    EXPECT_EQ(
        KeysOf(unsigned_answer["errors"][0]),
        (std::vector<std::string>{"txid", "vout", "witness", "scriptSig", "sequence", "error"}));
    EXPECT_EQ(unsigned_answer["errors"][0]["txid"].get_str(), txid);

    // An unknown coin.
    const std::string lost =
        Unsigned(COutPoint(IdFromHex(std::string(64, '8')), 0), KeyHashAddress(42), "1");
    EXPECT_EQ(Sign(lost, {Wif(key)})["errors"][0]["error"].get_str(),
              "Input not found or already spent");

    // The closing brace is left off on purpose of use: each case below adds its own amount, or
    // none, and closes the object itself.
    const std::string entry =
        "{\"txid\":\"" + txid + "\",\"vout\":0,\"scriptPubKey\":\"" + spk + "\"";
    // The known coin repeated without an amount: the amount counts as missing.
    EXPECT_EQ(FailureOf("signrawtransactionwithkey",
                        "[\"" + hex + "\", [\"" + Wif(key) + "\"], [" + entry + "}]]"),
              (Failure{-3, "Missing amount for CTxOut(nValue=84000000.00000000, scriptPubKey=" +
                               spk.substr(0, 30) + ")"}));
    // The known coin with its own amount signs; with another amount it is
    // refused instead of signed into a witness that can never verify.
    EXPECT_TRUE(Sign(hex, {Wif(key)}, "[" + entry + ",\"amount\":2}]")["complete"].get_bool());
    EXPECT_EQ(FailureOf("signrawtransactionwithkey",
                        "[\"" + hex + "\", [\"" + Wif(key) + "\"], [" + entry + ",\"amount\":3}]]"),
              (Failure{-22, "Previous output amount mismatch for " + txid +
                                ":0: 2.00 known vs 3.00 given"}));

    // The script hash wraps the key's own output script, so that script is the only matching
    // redeem script. The rows below offer others, and the two calls after the table offer the
    // right one.
    const std::string p2sh = HexStr(DestinationToOutputScript(ScriptHash(key.script_pubkey)));
    const std::string p2sh_entry =
        "{\"txid\":\"" + std::string(64, '6') + "\",\"vout\":0,\"scriptPubKey\":\"" + p2sh + "\"";
    // Opens the parameter list without closing it, so every row that uses it has to supply the
    // third argument and the final bracket.
    const std::string sign_prefix = "[\"" + hex + "\", [\"" + Wif(key) + "\"], ";
    // The rows for previous outputs drop or spoil one field at a time. In the script mismatch row
    // the known script is printed as "0" followed by its 20-byte program, which is why the
    // expected text skips the first two bytes, the version and the push length. The given script
    // 51 is printed as "1".
    ExpectFailures(
        "signrawtransactionwithkey",
        {{"[5, []]", {-3, "Expected type string, got number"}},
         {"[\"zz\", []]", {-22, "TX decode failed. Make sure the tx has at least one input."}},
         {"[\"" + hex + "\", [\"nokey\"]]", {-5, "Invalid private key"}},
         {"[\"" + hex + "\", [5]]", {-1, "JSON value is not a string as expected"}},
         {"[\"" + hex + "\", null]", {-1, "JSON value is not an array as expected"}},
         {sign_prefix + "[5]]",
          {-22, "expected object with {\"txid'\",\"vout\",\"scriptPubKey\"}"}},
         {sign_prefix + "[{}]]", {-3, "Missing scriptPubKey"}},
         {sign_prefix + "[{\"scriptPubKey\":\"00\"}]]", {-3, "Missing txid"}},
         {sign_prefix + "[{\"scriptPubKey\":\"00\",\"txid\":\"" + txid + "\",\"vout\":\"0\"}]]",
          {-3, "Expected type number for vout, got string"}},
         {sign_prefix + "[{\"scriptPubKey\":\"00\",\"txid\":\"" + txid + "\",\"vout\":-1}]]",
          {-22, "vout cannot be negative"}},
         {sign_prefix + "[{\"scriptPubKey\":\"00\",\"txid\":\"" + txid + "\",\"vout\":1.5}]]",
          {-1, "JSON integer out of range"}},
         {sign_prefix + "[{\"scriptPubKey\":\"\",\"txid\":\"" + txid + "\",\"vout\":1}]]",
          {-8, "scriptPubKey must be hexadecimal string (not '')"}},
         {sign_prefix + "[{\"scriptPubKey\":\"51\",\"txid\":\"" + txid + "\",\"vout\":0}]]",
          {-22, "Previous output scriptPubKey mismatch:\n0 " +
                    HexStr(std::vector<unsigned char>(key.script_pubkey.begin() + 2,
                                                      key.script_pubkey.end())) +
                    "\nvs:\n1"}},
         {sign_prefix + "[" + entry + ",\"amount\":null}]]",
          {-3, "Amount is not a number or string"}},
         {sign_prefix + "[" + p2sh_entry + "}]]", {-8, "Missing redeemScript/witnessScript"}},
         {sign_prefix + "[" + p2sh_entry + ",\"redeemScript\":5}]]",
          {-3, "Expected type string for redeemScript, got number"}},
         {sign_prefix + "[" + p2sh_entry + ",\"redeemScript\":\"zz\"}]]",
          {-8, "redeemScript must be hexadecimal string (not 'zz')"}},
         {sign_prefix + "[" + p2sh_entry + ",\"redeemScript\":\"51\"}]]",
          {-8, "redeemScript/witnessScript does not match scriptPubKey"}},
         {sign_prefix + "[" + p2sh_entry + ",\"redeemScript\":\"51\",\"witnessScript\":\"52\"}]]",
          {-8, "redeemScript does not correspond to witnessScript"}},
         {sign_prefix + "null, \"all\"]", {-1, "all is not a valid sighash parameter."}}});
    // The plain script hash of a script given as its redeem script passes.
    EXPECT_NO_THROW(Call("signrawtransactionwithkey",
                         sign_prefix + "[" + p2sh_entry + ",\"redeemScript\":\"" + spk + "\"}]]"));
    // The script may also be given under the other name: a witnessScript alone is accepted when
    // its hash matches the script hash.
    EXPECT_NO_THROW(Call("signrawtransactionwithkey",
                         sign_prefix + "[" + p2sh_entry + ",\"witnessScript\":\"" + spk + "\"}]]"));
}

TEST_F(RawTxRpcTest, PrevtxsEntriesReplaceEachOtherButNotTheKnownAmount) {
    const std::string txid(64, 'e');
    const COutPoint outpoint(IdFromHex(txid), 1);
    // An empty amount leaves the key out altogether, which is not the same as an amount of null:
    // the signing test shows that null is refused.
    auto entry = [&](const std::string& script, const std::string& amount) {
        return "{\"txid\":\"" + txid + "\",\"vout\":1,\"scriptPubKey\":\"" + script + "\"" +
               (amount.empty() ? "" : ",\"amount\":" + amount) + "}";
    };
    // Unknown to the node: the later entry wins, amount included.
    CoinsByOutpoint coins;
    // Calls the parser directly with a map the test can inspect. The map is then passed on to the
    // next call, so that one starts from the coin stored here.
    ParsePrevoutsForSigning(Json("[" + entry("51", "") + "," + entry("51", "2") + "]"), nullptr,
                            coins);
    EXPECT_EQ(coins.at(outpoint).out.nValue, 2 * COIN);
    ParsePrevoutsForSigning(Json("[" + entry("51", "2") + "," + entry("51", "") + "]"), nullptr,
                            coins);
    // An entry without an amount stores the largest amount as a mark for "not given". This also
    // replaces the 2 coins of the entry before it.
    EXPECT_EQ(coins.at(outpoint).out.nValue, MAX_MONEY);
    // Coins made from such entries are given height 1, since the caller states no height.
    EXPECT_EQ(coins.at(outpoint).nHeight, 1u);
    // The map's coin has an amount never given, which is no known amount:
    // the entries pass that check and fail on their differing scripts.
    EXPECT_EQ(FailureOfCall([&] {
                  // The first entry replaces the marked amount with 1 coin. The second repeats
                  // that amount but carries script 52 instead of 51, so the scripts are the only
                  // thing left to disagree on.
                  ParsePrevoutsForSigning(
                      Json("[" + entry("51", "1") + "," + entry("52", "1") + "]"), nullptr, coins);
              }),
              (Failure{-22, "Previous output scriptPubKey mismatch:\n1\nvs:\n2"}));

    // Known to the node: its amount must be repeated or left out.
    CoinsByOutpoint known;
    // Looks like a coin found by the node: a real amount and height 7. The calls below work on
    // copies, because the parser writes into the map it is given and each case needs the untouched
    // coin.
    known[outpoint] = Coin(CTxOut(3 * COIN, CScript() << OP_TRUE), 7, false, false);
    CoinsByOutpoint same = known;
    ParsePrevoutsForSigning(Json("[" + entry("51", "3") + "]"), nullptr, same);
    EXPECT_EQ(same.at(outpoint).out.nValue, 3 * COIN);
    // One smallest unit too many is already refused. The message prints both amounts in coins, the
    // given one with all eight decimals.
    EXPECT_EQ(FailureOfCall([&] {
                  CoinsByOutpoint copy = known;
                  ParsePrevoutsForSigning(Json("[" + entry("51", "3.00000001") + "]"), nullptr,
                                          copy);
              }),
              (Failure{-22, "Previous output amount mismatch for " + txid +
                                ":1: 3.00 known vs 3.00000001 given"}));
    // Without a provider a script hash needs no redeem script.
    CoinsByOutpoint plain;
    // The provider is where a redeem script would be stored. With a null provider the parser has
    // no use for one and takes the bare script hash as it is.
    EXPECT_NO_THROW(ParsePrevoutsForSigning(
        Json("[" + entry("a914" + std::string(40, '1') + "87", "1") + "]"), nullptr, plain));
}

// A 2-of-2 witness script of two keys.
CScript TwoOfTwo(const testlib::P2wpkhKey& a, const testlib::P2wpkhKey& b) {
    // The order of the keys is part of the script and so of its hash. The descriptor in the test
    // below lists the same two keys in the same order; swapped, it would describe a different
    // output.
    CScript script;
    script << OP_2;
    PushKey(script, a.key.DerivePubKey());
    PushKey(script, b.key.DerivePubKey());
    script << OP_2 << OP_CHECKMULTISIG;
    return script;
}

TEST_F(RawTxChainTest, TwoOfTwoSignedApartIsCombinedRawAndThroughPsbts) {
    const testlib::P2wpkhKey alice(51), bob(52);
    const CScript witness_script = TwoOfTwo(alice, bob);
    const CScript p2wsh = DestinationToOutputScript(WitnessV0ScriptHash(witness_script));
    const COutPoint coin = Fund(p2wsh, 3 * COIN);
    const std::string hex = Unsigned(coin, KeyHashAddress(53), "2.99");
    // The chain holds only the hash of the witness script, so the signer has to be given the
    // script itself. The amount matches the funded 3 coins, since a different one would be
    // refused.
    const std::string prevtxs =
        "[{\"txid\":\"" + coin.hash.ToHex() + "\",\"vout\":0,\"scriptPubKey\":\"" + HexStr(p2wsh) +
        "\",\"witnessScript\":\"" + HexStr(witness_script) + "\",\"amount\":3}]";
    // Each half starts from the same unsigned text and holds one of the two signatures, so neither
    // is complete by itself. Only the combination satisfies the 2-of-2 script.
    const UniValue half_a = Sign(hex, {Wif(alice)}, prevtxs);
    const UniValue half_b = Sign(hex, {Wif(bob)}, prevtxs);
    EXPECT_FALSE(half_a["complete"].get_bool());
    EXPECT_FALSE(half_b["complete"].get_bool());
    const std::string combined =
        Call("combinerawtransaction",
             "[[\"" + half_a["hex"].get_str() + "\",\"" + half_b["hex"].get_str() + "\"]]")
            .get_str();
    // The combined transaction is only tested, not sent, which leaves the coin unspent for the
    // PSBT half of this test.
    EXPECT_TRUE(Call("testmempoolaccept", "[[\"" + combined + "\"]]")[0]["allowed"].get_bool());
    // The position in the decoding error counts from zero: the broken text is the third and is
    // reported as tx 2. The last row decodes well but spends a coin nobody has, and signatures
    // cannot be merged without knowing the output they satisfy.
    ExpectFailures(
        "combinerawtransaction",
        {{"[[]]", {-22, "Missing transactions"}},
         {"[\"x\"]", {-1, "JSON value is not an array as expected"}},
         {"[[\"" + combined + "\",\"" + combined + "\",\"zz\"]]",
          {-22, "TX decode failed for tx 2. Make sure the tx has at least one input."}},
         {"[[\"" +
              Unsigned(COutPoint(IdFromHex(std::string(64, '4')), 0), KeyHashAddress(53), "1") +
              "\"]]",
          {-25, "Input not found or already spent"}}});

    // The PSBT road: create, update from the pool and the descriptor, one
    // signature each, combine, analyse, finalise, send.
    const std::string psbt =
        Call("createpsbt", "[[{\"txid\":\"" + coin.hash.ToHex() + "\",\"vout\":0}], {\"" +
                               KeyHashAddress(53) + "\":2.99}]")
            .get_str();
    // Written with the keys in the order TwoOfTwo uses, so that the witness script derived from it
    // is identical to the funded one.
    const std::string descriptor = "wsh(multi(2," + HexStr(ToByteVector(alice.key.DerivePubKey())) +
                                   "," + HexStr(ToByteVector(bob.key.DerivePubKey())) + "))";
    const std::string updated =
        Call("utxoupdatepsbt", "[\"" + psbt + "\", [\"" + descriptor + "\"]]").get_str();
    const PartiallySignedTx filled = PsbtFromRpc(updated);
    // The two pieces have different sources: the amount and output script come from the coin
    // itself, the witness script from the descriptor. Both must be there before the analysis can
    // ask for a signer.
    EXPECT_EQ(filled.inputs[0].witness_utxo, CTxOut(3 * COIN, p2wsh));
    EXPECT_EQ(filled.inputs[0].witness_script, witness_script);
    EXPECT_EQ(Call("analyzepsbt", "[\"" + updated + "\"]")["next"].get_str(), "signer");

    // Signs a fresh copy each time, so each result holds just one signature, as if two people had
    // worked apart from the same updated PSBT.
    auto signed_by = [&](const testlib::P2wpkhKey& signer) {
        PartiallySignedTx copy = filled;
        FillableSigningProvider provider;
        provider.AddKey(signer.key);
        SignOnePsbtInput(provider, copy, 0, 1);
        return PsbtToBase64(copy);
    };
    const std::string merged =
        Call("combinepsbt", "[[\"" + signed_by(alice) + "\",\"" + signed_by(bob) + "\"]]")
            .get_str();
    const UniValue analysis = Call("analyzepsbt", "[\"" + merged + "\"]");
    // Both signatures are present now but not yet assembled into a final witness. The fee of 0.01
    // is the funded 3 coins less the 2.99 paid.
    EXPECT_EQ(analysis["next"].get_str(), "finalizer");
    EXPECT_EQ(analysis["fee"].getValStr(), "0.01000000");
    const UniValue final_answer = Call("finalizepsbt", "[\"" + merged + "\"]");
    ASSERT_TRUE(final_answer["complete"].get_bool());
    const std::string txid =
        Call("sendrawtransaction", "[\"" + final_answer["hex"].get_str() + "\"]").get_str();
    const std::shared_ptr<const CBlock> block = m_chain->MineBlock();
    ASSERT_EQ(block->vtx.size(), 2u);
    EXPECT_EQ(block->vtx[1]->GetHash().ToHex(), txid);
}

TEST_F(RawTxChainTest, GetRawTransactionRefusesEachLookupWithItsText) {
    // The genesis block has a single transaction, and the merkle root of a single transaction is
    // its id, so the root can serve as the coinbase id.
    const std::string genesis_coinbase = ActiveChainParams().GenesisBlock().hashMerkleRoot.ToHex();
    const std::string tip = m_chain->Tip()->GetBlockHash().ToHex();
    const std::string unknown(64, '5');
    const std::string suffix = ". Use gettransaction for wallet transactions.";
    // The genesis row carries "x" as its second argument, which would be a type error elsewhere,
    // and still gets the genesis message: that check comes first. The others separate a malformed
    // hash, an unknown block, and a known block without the transaction, each with its own text.
    ExpectFailures(
        "getrawtransaction",
        {{"[\"" + genesis_coinbase + "\", \"x\", \"" + tip + "\"]",
          {-5,
           "The genesis block coinbase is not considered an ordinary transaction and cannot be "
           "retrieved"}},
         {"[\"ab\"]", {-8, "parameter 1 must be of length 64 (not 2, for 'ab')"}},
         {"[\"" + std::string(64, 'x') + "\"]",
          {-8, "parameter 1 must be hexadecimal string (not '" + std::string(64, 'x') + "')"}},
         {"[\"" + unknown + "\", false, \"ab\"]",
          {-8, "parameter 3 must be of length 64 (not 2, for 'ab')"}},
         {"[\"" + unknown + "\", false, \"" + unknown + "\"]", {-5, "Block hash not found"}},
         {"[\"" + unknown + "\", false, \"" + tip + "\"]",
          {-5, "No such transaction found in the provided block" + suffix}},
         {"[\"" + unknown + "\", \"true\"]", {-1, "JSON value is not a boolean as expected"}},
         {"[5]", {-1, "JSON value is not a string as expected"}}});
    // "verbose" as a number.
    const COutPoint coinbase = m_chain->CoinbaseOutput(m_chain->Height());
    const std::string block = m_chain->Tip()->GetBlockHash().ToHex();
    // Any number other than zero asks for the detailed object, negative ones included, while 0,
    // null and false give plain hex. The block is named each time because a coinbase is not in the
    // pool and no index is running.
    for (const std::string verbose : {"1", "2", "-1", "true"}) {
        EXPECT_TRUE(Call("getrawtransaction",
                         "[\"" + coinbase.hash.ToHex() + "\", " + verbose + ", \"" + block + "\"]")
                        .isObject())
            << verbose;
    }
    for (const std::string verbose : {"0", "null", "false"}) {
        EXPECT_TRUE(Call("getrawtransaction",
                         "[\"" + coinbase.hash.ToHex() + "\", " + verbose + ", \"" + block + "\"]")
                        .isStr())
            << verbose;
    }
    // A block of a side branch: not in the active chain, no times.
    testlib::BlockContents contents;
    // Distinguishes this block from the tip that shares its parent. The tip was mined first and
    // keeps its place, which makes this one a side branch.
    contents.coinbase_tag = 7;
    const std::shared_ptr<const CBlock> side = m_chain->MakeBlock(contents, m_chain->Tip()->pprev);
    ASSERT_TRUE(m_chain->Process(side));
    const UniValue off =
        Call("getrawtransaction", "[\"" + side->vtx[0]->GetHash().ToHex() + "\", true, \"" +
                                      side->GetHash().ToHex() + "\"]");
    EXPECT_FALSE(off["in_active_chain"].get_bool());
    EXPECT_EQ(off["confirmations"].get_int(), 0);
    EXPECT_FALSE(off.exists("time"));
    EXPECT_FALSE(off.exists("blocktime"));

    // A header whose block was never stored.
    contents.coinbase_tag = 8;
    // A new tag gives a block that has not been handed to the chain before.
    const std::shared_ptr<const CBlock> header_only = m_chain->MakeBlock(contents);
    {
        // The block index is guarded by cs_main, so the lock is held for the direct call and given
        // up before the lookup below runs.
        LOCK(cs_main);
        BlockCheckState state;
        CBlockIndex* entry = nullptr;
        // Registers only the header. The hash is then known while the transactions are not, so the
        // lookup must answer "Block not available" and not "Block hash not found".
        ASSERT_TRUE(g_chainman.m_blockman.AcceptBlockHeader(*header_only, state,
                                                            ActiveChainParams(), &entry));
    }
    EXPECT_EQ(FailureOf("getrawtransaction", "[\"" + header_only->vtx[0]->GetHash().ToHex() +
                                                 "\", false, \"" + header_only->GetHash().ToHex() +
                                                 "\"]"),
              (Failure{-1, "Block not available"}));

    // Without a node context.
    util::Ref empty;
    // Call and FailureOf would attach m_context, so this request is built by hand around an empty
    // reference.
    JSONRPCRequest request(empty);
    request.strMethodName = "getrawtransaction";
    request.params = Json("[\"" + unknown + "\"]");
    EXPECT_EQ(FailureOfCall([&] { g_rpcCommandTable.Execute(request); }),
              (Failure{-32603, "Node context not found"}));
}

// With "-txindex", a transaction that is not found is told apart by the
// index's state: still catching up (a real index not yet synced), or
// synced and the transaction is nowhere; once synced, a mined transaction
// is found without its block.
TEST_F(RawTxChainTest, GetRawTransactionTellsAnIndexStillCatchingUp) {
    // Mined before the index is created, so the index can learn of this transaction only by
    // catching up with blocks that already exist.
    const CTransactionRef spend = m_chain->SpendCoinbase(1);
    m_chain->MineBlock(std::vector<CTransactionRef>{spend});
    const std::string unknown = "[\"" + std::string(64, '5') + "\"]";
    const std::string mined = "[\"" + spend->GetHash().ToHex() + "\"]";
    const std::string suffix = ". Use gettransaction for wallet transactions.";

    g_transaction_index = std::make_unique<TxIndex>(1 << 20, true);
    // Also when the test fails half-way: later tests run without an index.
    struct DropIndex {
        // A failed ASSERT leaves the test by returning, and this destructor still runs then. It
        // also runs before TearDown, so the index is gone before the chain it reads from is
        // destroyed.
        ~DropIndex() { g_transaction_index.reset(); }
    } drop;
    // Not started: the index has not caught up with the chain.
    for (const std::string& params : {unknown, mined}) {
        // Both lookups get the same answer, although one of the transactions really is in a block:
        // until the index has caught up, a miss says nothing about whether the transaction exists.
        EXPECT_EQ(FailureOf("getrawtransaction", params),
                  (Failure{-5,
                           "No such mempool transaction. Blockchain transactions are still in the "
                           "process of being indexed" +
                               suffix}))
            << params;
    }
    g_transaction_index->Start();
    // The index catches up in the background. The loop polls every 5 milliseconds and gives up
    // after 2000 rounds, about ten seconds, so a stuck index fails the assertion below and does
    // not hang the test.
    for (int i = 0; i < 2000 && !g_transaction_index->IsSynced(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(g_transaction_index->IsSynced());
    EXPECT_EQ(FailureOf("getrawtransaction", unknown),
              (Failure{-5, "No such mempool or blockchain transaction" + suffix}));
    // Neither a block hash nor the pool is involved here; the block in the answer comes from the
    // index.
    const UniValue found =
        Call("getrawtransaction", "[\"" + spend->GetHash().ToHex() + "\", true]");
    EXPECT_EQ(found["blockhash"].get_str(), m_chain->Tip()->GetBlockHash().ToHex());
    EXPECT_EQ(found["confirmations"].get_int(), 1);
}

TEST_F(RawTxChainTest, UtxoUpdateTakesPoolOutputsAndLeavesFilledInputsAlone) {
    const testlib::P2wpkhKey key(61);
    const COutPoint coin = Fund(key.script_pubkey, COIN);
    // A pool transaction paying the key again: its output is known too.
    const std::string parent =
        Sign(Unsigned(coin, AddressOf(key), "0.99"), {Wif(key)})["hex"].get_str();
    // Sent but not mined, so the output that the PSBT spends exists only in the pool.
    const uint256 parent_id =
        IdFromHex(Call("sendrawtransaction", "[\"" + parent + "\"]").get_str());
    // The second input refers to a transaction nobody has. The update must fill the first input,
    // leave this one empty and still succeed.
    const std::string psbt =
        Call("createpsbt", "[[{\"txid\":\"" + parent_id.ToHex() + "\",\"vout\":0},{\"txid\":\"" +
                               std::string(64, '3') + "\",\"vout\":0}], {\"data\":\"00\"}]")
            .get_str();
    const PartiallySignedTx updated =
        PsbtFromRpc(Call("utxoupdatepsbt", "[\"" + psbt + "\"]").get_str());
    EXPECT_EQ(updated.inputs[0].witness_utxo, CTxOut(99000000, key.script_pubkey));
    EXPECT_TRUE(updated.inputs[1].witness_utxo.IsNull());
    // An input that has its UTXO already is left as it was.
    PartiallySignedTx preset = PsbtFromRpc(psbt);
    // Deliberately unlike the real output of 99000000 units. If the update overwrote filled
    // inputs, the true value would appear and the comparison below would fail.
    preset.inputs[0].witness_utxo = CTxOut(5, CScript() << OP_TRUE);
    const PartiallySignedTx kept =
        PsbtFromRpc(Call("utxoupdatepsbt", "[\"" + PsbtToBase64(preset) + "\"]").get_str());
    EXPECT_EQ(kept.inputs[0].witness_utxo, CTxOut(5, CScript() << OP_TRUE));
    ExpectFailures(
        "utxoupdatepsbt",
        {{"[\"" + psbt + "\", [5]]", {-8, "Scan object needs to be either a string or an object"}},
         {"[\"" + psbt + "\", [{}]]", {-8, "Descriptor needs to be provided in scan object"}},
         {"[\"%%\"]", {-22, "TX decode failed invalid base64"}},
         {"[\"" + psbt + "\", 5]", {-3, "Expected type array, got number"}}});
    (void)m_node.mempool.release();
    // The pool was detached with release(), not reset(), because the chain still owns it and goes
    // on using it. From here to the end of the test the node context has no pool.
    EXPECT_EQ(FailureOf("utxoupdatepsbt", "[\"" + psbt + "\"]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    // Signing looks coins up in the pool too: without one, -33 rather than
    // an assertion.
    EXPECT_EQ(FailureOf("signrawtransactionwithkey", "[\"" + parent + "\", []]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    EXPECT_EQ(FailureOf("combinerawtransaction", "[[\"" + parent + "\"]]"),
              (Failure{-33, "Mempool disabled or instance not found"}));
    // Lends the pool to the node context again, as SetUp did, so TearDown meets the state it
    // expects.
    m_node.mempool.reset(&m_chain->Pool());
}

}  // namespace
