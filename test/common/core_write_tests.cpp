/*
 * Checks the encoders of core_io.h, which turn amounts, sighash bytes, scripts and transactions
 * into text, JSON or hex. Small hex pieces (a signature, two keys, a 20-byte hash) are joined into
 * scripts and those into whole transactions, so the expected JSON can be put together from the
 * same pieces. JSON is mostly compared as written text, which fixes the order of keys as well as
 * their values. Tests that derive from MainNetworkTest select the main network first, because the
 * expected addresses belong to it. The last part adds extension-block data and checks weights, ids
 * and kernels.
 */
#include <chainparams.h>
#include <core_io.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <mw/models/tx/Features.h>
#include <mw/models/tx/Transaction.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>
#include <univalue.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "primitives/tx_test_util.h"

namespace {

using testlib::FromHex;
using testlib::ToHex;

// Copies the bytes without checking them as opcodes, so tests can also build truncated or
// undefined scripts.
CScript ScriptFromHex(const std::string& hex) {
    const std::vector<unsigned char> bytes = FromHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A strict DER signature (r = 3a..3a, s = 2b..2b) without its hash-type byte,
// and a compressed public key.
const std::string DER =
    "304402203a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a"
    "02202b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b2b";
// A key of 33 bytes, so scripts push it with opcode 21. The other key begins with 03, the second
// form of a compressed key.
const std::string PUB1 = "025c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c5c";
const std::string PUB2 = "035d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d5d";
// Used as a key hash, a script hash and a witness program alike, so the three addresses made from
// it differ only by their type.
const std::string H20 = "000102030405060708090a0b0c0d0e0f10111213";
// 25 bytes: two opcodes, the push byte 14, the 20-byte hash and two more opcodes. This is the 19
// that stands before it in the transactions below.
const std::string P2PKH = "76a914" + H20 + "88ac";
// Addresses of the main network, computed independently (Base58Check and
// the reference Bech32 algorithm).
const std::string P2PKH_ADDR = "GHqwd9uaKCemQSMqzdNY2BzK1rXMtY7UoH";
// Addresses of the hashed public keys, as expected in the address list of a multisig script.
const std::string PUB1_ADDR = "GSPviKvhMsQFNJWn7D8oFqxJpCjqKTu9qS";
const std::string PUB2_ADDR = "GgaZTMms9U7xYssbKbKQRQ4ESmA5RNdhPV";
const std::string P2SH_ADDR = "M7uBSTV2qNDHDe2tHfNMqhFkZucgRMpJQk";
const std::string P2WPKH_ADDR = "tarnv1qqqqsyqcyq5rqwzqfpg9scrgwpugpzysnhhxmh2";

class MainNetworkTest : public ::testing::Test {
protected:
    // Runs before each test of the fixture. The choice is global, and address encoding depends on
    // it.
    void SetUp() override { SelectNetwork("main"); }
};

// The JSON number must keep its decimal text. Passing through a double would drop trailing zeros
// and could not hold the 19 digits of the largest amount. For -1 the whole part is 0 and has no
// sign of its own, so the minus must be written separately.
TEST(AmountJson, EightDecimalsFromTheLiteral) {
    const struct {
        CAmount amount;
        const char* text;
    } cases[] = {
        {0, "0.00000000"},
        {1, "0.00000001"},
        {-1, "-0.00000001"},
        {COIN, "1.00000000"},
        {-150000000, "-1.50000000"},
        {MAX_MONEY, "84000000.00000000"},
        {std::numeric_limits<int64_t>::max(), "92233720368.54775807"},
        // The magnitude of INT64_MIN does not fit a signed value.
        {std::numeric_limits<int64_t>::min(), "-92233720368.54775808"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const UniValue value = AmountToJsonNumber(c.amount);
        EXPECT_TRUE(value.isNum());
        // The first check reads the stored literal and the second the written JSON, where the
        // number must appear without quotes or reformatting.
        EXPECT_EQ(value.getValStr(), c.text);
        EXPECT_EQ(value.write(), c.text);
    }
}

// A byte is looked up as a whole: 0x80 has the ANYONECANPAY bit but no base type, and 0x41 ends in
// a known type but has an extra bit, so both give an empty name.
TEST(SigHashNames, TableAndUnnamedBytes) {
    const struct {
        unsigned char byte;
        const char* name;
    } cases[] = {
        {0x01, "ALL"},
        {0x02, "NONE"},
        {0x03, "SINGLE"},
        {0x81, "ALL|ANYONECANPAY"},
        {0x82, "NONE|ANYONECANPAY"},
        {0x83, "SINGLE|ANYONECANPAY"},
        {0x00, ""},
        {0x04, ""},
        {0x80, ""},
        {0x84, ""},
        {0x41, ""},
        {0xff, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        EXPECT_EQ(SigHashTypeToText(c.byte), c.name);
    }
    // Guards against a name being added to the table without a case here.
    EXPECT_EQ(SigHashNameTable.size(), 6u);
}

// Pushes of up to four bytes print as signed numbers and longer ones as hex. In 04ffffffff the top
// bit is the sign and the other 31 bits the magnitude, which gives -2147483647, and 0180 is a
// negative zero that prints as 0. In 764c05010203 the push announces five bytes but three follow,
// so the text ends with [error] after OP_DUP.
TEST(ScriptAsm, Table) {
    // The signature takes 70 bytes and its hash type one, so the push opcode is 47 (71). The case
    // that starts with 46 leaves the type out.
    const std::string sig_all = "47" + DER + "01";
    const struct {
        std::string hex;
        bool decode;
        // Not called asm, which is a reserved word in C++.
        std::string asm_text;
    } cases[] = {
        {"", true, ""},
        {"00", false, "0"},
        {"0100", false, "0"},
        {"0180", false, "0"},
        {"0181", false, "-1"},
        {"4f", false, "-1"},
        {"51", false, "1"},
        {"60", false, "16"},
        {"50", false, "OP_RESERVED"},
        {"0111", false, "17"},
        {"02ff00", false, "255"},
        // Non-minimal encodings are read all the same.
        {"4c0111", false, "17"},
        {"04ffffffff", false, "-2147483647"},
        {"0501020304ff", false, "01020304ff"},
        {P2PKH, false, "OP_DUP OP_HASH160 " + H20 + " OP_EQUALVERIFY OP_CHECKSIG"},
        {"ba", false, "OP_CHECKSIGADD"},
        {"bb", false, "OP_UNKNOWN"},
        {"ff", false, "OP_INVALIDOPCODE"},
        // Truncated pushes stop the text.
        {"4c", false, "[error]"},
        {"764c05010203", false, "OP_DUP [error]"},
        {"7602ff", false, "OP_DUP [error]"},
        {"764d0100", false, "OP_DUP [error]"},
        // Signatures: the hash type is named only with decoding on.
        {sig_all + "21" + PUB1, true, DER + "[ALL] " + PUB1},
        {sig_all + "21" + PUB1, false, DER + "01 " + PUB1},
        {"47" + DER + "81", true, DER + "[ALL|ANYONECANPAY]"},
        {"47" + DER + "83", true, DER + "[SINGLE|ANYONECANPAY]"},
        {"47" + DER + "02", true, DER + "[NONE]"},
        // Strictly encoded hash types without a name, and no hash type at all.
        {"47" + DER + "04", true, DER + "04"},
        {"47" + DER + "41", true, DER + "41"},
        {"46" + DER, true, DER},
        // Not DER: a public key, or a signature with a bad length byte.
        {"21" + PUB1, true, PUB1},
        {"4730450220" + DER.substr(8) + "01", true, "30450220" + DER.substr(8) + "01"},
        // Null data is never decorated.
        {"6a" + sig_all, true, "OP_RETURN " + DER + "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        EXPECT_EQ(ScriptToAsmText(ScriptFromHex(c.hex), c.decode), c.asm_text);
    }
}

TEST(ScriptAsm, OversizedScriptIsNotDecorated) {
    // Just above the executable size, then the signature push.
    CScript script = ScriptFromHex("47" + DER + "01");
    // Pads the front with just enough NOPs to bring the total to one byte over the limit. The
    // signature push stays last, where the checks on the end of the text can find it.
    script.insert(script.begin(), MAX_SCRIPT_BYTES + 1 - script.size(),
                  static_cast<unsigned char>(OP_NOP));
    ASSERT_EQ(script.size(), MAX_SCRIPT_BYTES + 1);
    const std::string text = ScriptToAsmText(script, true);
    // On failure only the last 160 characters are printed, since the full text is thousands of NOP
    // names long.
    EXPECT_TRUE(text.ends_with(" " + DER + "01")) << text.substr(text.size() - 160);

    // Dropping one NOP brings the script to exactly the limit, and the hash type is named again,
    // so the limit itself still counts as executable.
    script.erase(script.begin());
    EXPECT_TRUE(ScriptToAsmText(script, true).ends_with(" " + DER + "[ALL]"));
}

// This text form must lead back to the same bytes. A push is therefore written as two raw words,
// opcode with length bytes and then data, which keeps longer encodings such as 4c0111 apart from
// 0111. For the same reason 0100 shows as "0x01 0x00": a plain 0 would read back as 00. Opcodes
// outside the NOP to NOP10 range, apart from the small numbers, appear as raw hex.
TEST(ScriptShortText, TableAndReadBack) {
    const struct {
        std::string hex;
        std::string text;
    } cases[] = {
        {"", ""},
        {"00", "0"},
        {"4f", "-1"},
        {"51", "1"},
        {"60", "16"},
        {"50", "0x50"},
        {"61", "NOP"},
        {"b0", "NOP1"},
        {"b1", "CHECKLOCKTIMEVERIFY"},
        {"b9", "NOP10"},
        {"ba", "0xba"},
        {"ff", "0xff"},
        {"03010203", "0x03 0x010203"},
        {"4c00", "0x4c00"},
        {"4c0111", "0x4c01 0x11"},
        {"4d0200abcd", "0x4d0200 0xabcd"},
        {"0100", "0x01 0x00"},
        {P2PKH, "DUP HASH160 0x14 0x" + H20 + " EQUALVERIFY CHECKSIG"},
        {"51" + std::string("21") + PUB1 + "21" + PUB2 + "52ae",
         "1 0x21 0x" + PUB1 + " 0x21 0x" + PUB2 + " 2 CHECKMULTISIG"},
        // The undecodable tail is kept as raw bytes, without a trailing space.
        {"4c", "0x4c"},
        {"76"
         "4c05010203",
         "DUP 0x4c05010203"},
        {"76"
         "4e0000",
         "DUP 0x4e0000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        const CScript script = ScriptFromHex(c.hex);
        EXPECT_EQ(ScriptToText(script), c.text);
        // Ties the writer to the parser, so a change to either one's format has to be matched in
        // the other.
        EXPECT_EQ(ToHex(ScriptFromText(c.text)), c.hex);
    }
}

TEST(ScriptShortText, EveryOpcodeAndArbitraryBytesReadBack) {
    for (unsigned int op = 0; op <= 0xff; ++op) {
        // The four bytes after the opcode make different first bytes take different paths: 04
        // pushes all four, 05 is one byte short, 4c reads 02 as its length and pushes aabb, and 4d
        // reads a length of 0xaa02, far more than is left.
        const CScript script = ScriptFromHex(ToHex(
            std::vector<unsigned char>{static_cast<unsigned char>(op), 0x02, 0xaa, 0xbb, 0x76}));
        SCOPED_TRACE(op);
        EXPECT_EQ(ScriptFromText(ScriptToText(script)), script);
    }
    // A fixed linear congruential sequence of bytes, as scripts of growing length.
    uint32_t state = 12345;
    std::vector<unsigned char> bytes;
    for (int length = 0; length < 300; ++length) {
        state = state * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a sequence repeat after a short period. One
        // byte is added in each round, so the scripts run from 1 to 300 bytes.
        bytes.push_back(static_cast<unsigned char>(state >> 16));
        const CScript script(bytes.begin(), bytes.end());
        // Stops at the first mismatch and prints the script, because later rounds contain the same
        // bytes as a prefix.
        ASSERT_EQ(ScriptFromText(ScriptToText(script)), script) << ToHex(bytes);
    }
}

// The fields reqSigs and addresses appear only for types with an address form here: a bare key,
// null data, a peg-in and nonstandard scripts have neither. Null data deadbeef is a four-byte push
// and so prints as a number: 0xefbeadde little-endian, sign bit set, magnitude 0x6fbeadde, hence
// -1874767326.
TEST_F(MainNetworkTest, OutputScriptJson) {
    const std::string multisig = "5121" + PUB1 + "21" + PUB2 + "52ae";
    const std::string pegin = "5920" + Repeat("ab", 32);
    const struct {
        std::string hex;
        bool include_hex;
        std::string json;
    } cases[] = {
        {P2PKH, true,
         R"({"asm":"OP_DUP OP_HASH160 )" + H20 + R"( OP_EQUALVERIFY OP_CHECKSIG","hex":")" + P2PKH +
             R"(","reqSigs":1,"type":"pubkeyhash","addresses":[")" + P2PKH_ADDR + R"("]})"},
        {P2PKH, false,
         R"({"asm":"OP_DUP OP_HASH160 )" + H20 +
             R"( OP_EQUALVERIFY OP_CHECKSIG","reqSigs":1,"type":"pubkeyhash","addresses":[")" +
             P2PKH_ADDR + R"("]})"},
        {"21" + PUB1 + "ac", true,
         R"({"asm":")" + PUB1 + R"( OP_CHECKSIG","hex":"21)" + PUB1 + R"(ac","type":"pubkey"})"},
        {multisig, true,
         R"({"asm":"1 )" + PUB1 + " " + PUB2 + R"( 2 OP_CHECKMULTISIG","hex":")" + multisig +
             R"(","reqSigs":1,"type":"multisig","addresses":[")" + PUB1_ADDR + R"(",")" +
             PUB2_ADDR + R"("]})"},
        {"a914" + H20 + "87", false,
         R"({"asm":"OP_HASH160 )" + H20 +
             R"( OP_EQUAL","reqSigs":1,"type":"scripthash","addresses":[")" + P2SH_ADDR + R"("]})"},
        {"0014" + H20, false,
         R"({"asm":"0 )" + H20 + R"(","reqSigs":1,"type":"witness_v0_keyhash","addresses":[")" +
             P2WPKH_ADDR + R"("]})"},
        {"6a04deadbeef", true,
         R"({"asm":"OP_RETURN -1874767326","hex":"6a04deadbeef","type":"nulldata"})"},
        {"51", true, R"({"asm":"1","hex":"51","type":"nonstandard"})"},
        {"", true, R"({"asm":"","hex":"","type":"nonstandard"})"},
        {pegin, false, R"({"asm":"9 )" + Repeat("ab", 32) + R"(","type":"witness_mweb_pegin"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        // Has to be an object from the start, since the function adds its keys to what it is
        // given.
        UniValue out(UniValue::VOBJ);
        DescribeOutputScriptJson(ScriptFromHex(c.hex), out, c.include_hex);
        EXPECT_EQ(out.write(), c.json);
    }
}

// Differs from the output form in that the hex is always written and at most one "address"
// appears, without reqSigs. A multisig script has several keys and no single address, so it shows
// none even when one is asked for.
TEST_F(MainNetworkTest, PlainScriptJson) {
    const std::string multisig = "5121" + PUB1 + "21" + PUB2 + "52ae";
    const struct {
        std::string hex;
        bool include_address;
        std::string json;
    } cases[] = {
        {P2PKH, true,
         R"({"asm":"OP_DUP OP_HASH160 )" + H20 + R"( OP_EQUALVERIFY OP_CHECKSIG","hex":")" + P2PKH +
             R"(","type":"pubkeyhash","address":")" + P2PKH_ADDR + R"("})"},
        {P2PKH, false,
         R"({"asm":"OP_DUP OP_HASH160 )" + H20 + R"( OP_EQUALVERIFY OP_CHECKSIG","hex":")" + P2PKH +
             R"(","type":"pubkeyhash"})"},
        // A bare key has a destination, but it is not shown.
        {"21" + PUB1 + "ac", true,
         R"({"asm":")" + PUB1 + R"( OP_CHECKSIG","hex":"21)" + PUB1 + R"(ac","type":"pubkey"})"},
        {multisig, true,
         R"({"asm":"1 )" + PUB1 + " " + PUB2 + R"( 2 OP_CHECKMULTISIG","hex":")" + multisig +
             R"(","type":"multisig"})"},
        {"0014" + H20, true,
         R"({"asm":"0 )" + H20 + R"(","hex":"0014)" + H20 +
             R"(","type":"witness_v0_keyhash","address":")" + P2WPKH_ADDR + R"("})"},
        {"4c", true, R"({"asm":"[error]","hex":"4c","type":"nonstandard"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        UniValue out(UniValue::VOBJ);
        DescribeScriptJson(ScriptFromHex(c.hex), out, c.include_address);
        EXPECT_EQ(out.write(), c.json);
    }
}

// ---------------------------------------------------------------------------
// Transactions

const std::string PREV = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// 106 bytes: a push of 71 for the signature with its type and a push of 33 for the key. The 6a in
// front of it in TX_BODY is this length and not an opcode.
const std::string SCRIPT_SIG = "47" + DER + "01" + "21" + PUB1;
// The part shared by both forms, from the input count to the last output. The first output pays
// 0x08f0d180, or 150000000 units, shown as 1.50000000, and the second pays nothing to a null-data
// script.
const std::string TX_BODY = "01" + PREV + "01000000" + "6a" + SCRIPT_SIG + "feffffff" +
                            "02"
                            "80d1f00800000000"
                            "19" +
                            P2PKH +
                            "0000000000000000"
                            "06"
                            "6a04deadbeef";
// Two stack items with the same signature and key. Here 47 and 21 are plain length prefixes and
// not push opcodes.
const std::string TX_WITNESS =
    "02"
    "47" +
    DER +
    "01"
    "21" +
    PUB1;
const std::string TX_LEGACY_HEX = "02000000" + TX_BODY + "20a10700";
// The legacy form has 206 bytes. Marker and flag add 2 and the witness 107, which makes 315.
const std::string TX_FULL_HEX =
    "02000000"
    "0001" +
    TX_BODY + TX_WITNESS + "20a10700";

// The flags are combined with the protocol version, which is how the stream carries serialization
// options.
CTransaction TxFromHex(const std::string& hex, int flags = 0) {
    CDataStream stream(FromHex(hex), SERIALIZE_TYPE_NETWORK, 70017 | flags);
    CMutableTransaction tx;
    stream >> tx;
    // Bytes left over would mean a wrong constant. An EXPECT is used because ASSERT macros return
    // without a value and so do not compile in a function that returns one.
    EXPECT_TRUE(stream.empty());
    return CTransaction(std::move(tx));
}

TEST_F(MainNetworkTest, TransactionJsonKnownAnswer) {
    const CTransaction tx = TxFromHex(TX_FULL_HEX);
    uint256 block_hash;
    // Set as the first byte in memory, it comes out last in the displayed hash.
    block_hash.data()[0] = 0xab;

    // Ids, sizes and weight computed independently of this code.
    const std::string expected =
        R"({"txid":"0e60a84a1f72af3d3e80dac0cca2ae1ee10d33d06e815f15ea89e03d064c3d30",)"
        R"("hash":"dde9b3dda4db31c05eb6e735cbc42e5433d0c1d4dcde3cdf64fbd9b611b46f05",)"
        R"("version":2,"size":315,"vsize":234,"weight":933,"locktime":500000,)"
        R"("vin":[{"ismweb":false,)"
        R"("txid":"1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100","vout":1,)"
        R"("scriptSig":{"asm":")" +
        DER + "[ALL] " + PUB1 + R"(","hex":")" + SCRIPT_SIG +
        R"("},)"
        R"("txinwitness":[")" +
        DER + "01" + R"(",")" + PUB1 +
        R"("],"sequence":4294967294}],)"
        R"("vout":[{"ismweb":false,"value":1.50000000,"n":0,"scriptPubKey":)"
        R"({"asm":"OP_DUP OP_HASH160 )" +
        H20 + R"( OP_EQUALVERIFY OP_CHECKSIG","hex":")" + P2PKH +
        R"(","reqSigs":1,"type":"pubkeyhash","addresses":[")" + P2PKH_ADDR +
        R"("]}},)"
        R"({"ismweb":false,"value":0.00000000,"n":1,"scriptPubKey":)"
        R"({"asm":"OP_RETURN -1874767326","hex":"6a04deadbeef","type":"nulldata"}}],)"
        R"("blockhash":"00000000000000000000000000000000000000000000000000000000000000ab",)"
        R"("hex":")" +
        TX_FULL_HEX + R"("})";

    UniValue out(UniValue::VOBJ);
    TransactionToJson(tx, block_hash, out, true, 0);
    EXPECT_EQ(out.write(), expected);

    // Without the block hash and the hex; the witness-free hex on request.
    UniValue bare(UniValue::VOBJ);
    // A null block hash means that there is no block to name, so the key is left out and not
    // written as zeros. With vout as the last key, there is also no kernel list for a transaction
    // without extension data.
    TransactionToJson(tx, uint256(), bare, false, 0);
    EXPECT_TRUE(bare["blockhash"].isNull());
    EXPECT_TRUE(bare["hex"].isNull());
    EXPECT_EQ(bare.getKeys().back(), "vout");

    UniValue stripped(UniValue::VOBJ);
    // The flag takes effect in the hex, which becomes the legacy form.
    TransactionToJson(tx, uint256(), stripped, true, SERIALIZE_NO_WITNESS);
    EXPECT_EQ(stripped["hex"].get_str(), TX_LEGACY_HEX);
}

TEST_F(MainNetworkTest, CoinbaseJson) {
    // Version -1 shows as its unsigned value.
    const std::string hex =
        "ffffffff"
        "01" +
        Repeat("00", 32) +
        "ffffffff"
        "04"
        "03a08601"
        "ffffffff"
        "01"
        "00f2052a01000000"
        "23"
        "21" +
        PUB1 +
        "ac"
        "00000000";
    // Without a witness both ids are equal and the weight is four times the size, 4 * 99 = 396.
    // The input shows its raw script under "coinbase" in place of txid, vout and scriptSig.
    const CTransaction tx = TxFromHex(hex);
    UniValue out(UniValue::VOBJ);
    TransactionToJson(tx, uint256(), out, false, 0);
    EXPECT_EQ(out.write(),
              R"({"txid":"072ab364b2b30372950b428757bd80f6fcee435a8781c389338dc1cc2acfa9a6",)"
              R"("hash":"072ab364b2b30372950b428757bd80f6fcee435a8781c389338dc1cc2acfa9a6",)"
              R"("version":4294967295,"size":99,"vsize":99,"weight":396,"locktime":0,)"
              R"("vin":[{"ismweb":false,"coinbase":"03a08601","sequence":4294967295}],)"
              R"("vout":[{"ismweb":false,"value":50.00000000,"n":0,"scriptPubKey":{"asm":")" +
                  PUB1 + R"( OP_CHECKSIG","hex":"21)" + PUB1 + R"(ac","type":"pubkey"}}]})");
}

TEST(TransactionHex, SerializeFlags) {
    const CTransaction tx = TxFromHex(TX_FULL_HEX);
    EXPECT_EQ(TransactionToHex(tx), TX_FULL_HEX);
    EXPECT_EQ(TransactionToHex(tx, SERIALIZE_NO_WITNESS), TX_LEGACY_HEX);
    // Leaving out extension data changes nothing here, as this transaction has none.
    EXPECT_EQ(TransactionToHex(tx, SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB), TX_LEGACY_HEX);
}

// ---------------------------------------------------------------------------
// Extension-block parts

using txtest::Filled;
using txtest::MwInput;
using txtest::MwOutput;
using txtest::MwTx;

// Builds a kernel whose feature bits match the parts it is given. The seed fills the commitment
// and the signature, so kernels with different seeds differ even when their amounts are equal.
Kernel MwKernel(uint8_t seed, std::optional<int64_t> fee, std::optional<int64_t> pegin,
                std::vector<PegOutCoin> pegouts) {
    uint8_t features = 0;
    if (fee) features |= KernelFeature::Fee;
    if (pegin) features |= KernelFeature::PegIn;
    // Has to be tested before pegouts is moved into the kernel below, after which the vector can
    // no longer be relied on to hold its entries.
    if (!pegouts.empty()) features |= KernelFeature::PegOut;
    return Kernel(features, fee, pegin, std::move(pegouts), std::nullopt, std::nullopt, {},
                  Commitment(Filled<33>(seed)), Signature(Filled<64>(seed)));
}

std::vector<uint8_t> Bytes(const std::string& hex) {
    const std::vector<unsigned char> b = FromHex(hex);
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Keeps the bytes in stored order, as the JSON does for output and kernel ids. Transaction ids, by
// contrast, are shown reversed.
std::string IdHex(const mw::Hash& id) {
    return ToHex(std::vector<unsigned char>(id.data(), id.data() + 32));
}

// Canonical bytes weigh as usual, and each peg-out adds four times its serialized size. Each
// kernel with a peg-in adds 164, but only beside canonical data: alone, the 2-coin peg-in counts
// nothing.
TEST(TransactionWeight, BothLayers) {
    const CTransaction legacy = TxFromHex(TX_LEGACY_HEX);
    const int64_t legacy_size = static_cast<int64_t>(TX_LEGACY_HEX.size() / 2);
    const PegOutCoin pegout_p2pkh(50000000, Bytes(P2PKH));      // 8 + 1 + 25 bytes
    // A script of 253 bytes is the shortest whose length prefix takes three bytes, so this checks
    // that the prefix is counted at its real size.
    const PegOutCoin pegout_long(7, Bytes(Repeat("51", 253)));  // 8 + 3 + 253 bytes

    // Copies the base before attaching the extension part, so the shared legacy transaction stays
    // as it was for the other cases.
    auto with_mweb = [](const CTransaction& base, mw::Transaction::CPtr mweb) {
        CMutableTransaction tx(base);
        tx.m_mwebTx = std::move(mweb);
        return CTransaction(std::move(tx));
    };
    auto mweb_only = [](mw::Transaction::CPtr mweb) {
        CMutableTransaction tx;
        tx.m_mwebTx = std::move(mweb);
        return CTransaction(std::move(tx));
    };

    // In the last case the sum is 4 * 206 + 3 * 164 + 4 * 34 = 1452, which gives a vsize of 363.
    // Fees, extension inputs and extension outputs add nothing.
    const struct {
        const char* name;
        CTransaction tx;
        int64_t weight;
    } cases[] = {
        {"legacy", CTransaction(CMutableTransaction(legacy)), 4 * legacy_size},
        {"witness", TxFromHex(TX_FULL_HEX), 933},
        {"mweb only, no peg-outs",
         mweb_only(MwTx({MwInput(5)}, {MwOutput(0x30)}, {MwKernel(0x70, 1000, 2 * COIN, {})})), 0},
        {"mweb only, peg-outs",
         mweb_only(MwTx({}, {}, {MwKernel(0x70, 1000, std::nullopt, {pegout_p2pkh, pegout_long})})),
         4 * (34 + 264)},
        {"peg-in and peg-out beside canonical data",
         with_mweb(legacy, MwTx({}, {MwOutput(0x30)},
                                {MwKernel(0x70, std::nullopt, COIN, {}),
                                 MwKernel(0x71, 5, COIN, {pegout_p2pkh}),
                                 MwKernel(0x72, std::nullopt, COIN, {})})),
         4 * legacy_size + 3 * 164 + 4 * 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TxWeight(c.tx), c.weight);
        UniValue out(UniValue::VOBJ);
        TransactionToJson(c.tx, uint256(), out, false, 0);
        EXPECT_EQ(out["weight"].getValStr(), std::to_string(c.weight));
        // Adding 3 before the division rounds up, so a weight of 933 gives 234 and a weight of 0
        // stays 0.
        EXPECT_EQ(out["vsize"].getValStr(), std::to_string((c.weight + 3) / 4));
    }
}

TEST_F(MainNetworkTest, ExtensionBlockJson) {
    const Output out_a = MwOutput(0x30);
    const Output out_b = MwOutput(0x40);
    const Kernel pegout_kernel =
        MwKernel(0x70, 1000, std::nullopt, {PegOutCoin(50000000, Bytes(P2PKH))});
    const Kernel pegin_kernel = MwKernel(0x71, std::nullopt, 3 * COIN, {});

    CMutableTransaction mtx(TxFromHex(TX_LEGACY_HEX));
    mtx.m_mwebTx = MwTx({MwInput(0x05)}, {out_a, out_b}, {pegout_kernel, pegin_kernel});
    const CTransaction tx(std::move(mtx));

    UniValue json(UniValue::VOBJ);
    TransactionToJson(tx, uint256(), json, true, 0);

    const std::vector<std::string> keys = {"txid",  "hash",   "version",  "size",
                                           "vsize", "weight", "locktime", "vin",
                                           "vout",  "vkern",  "hex"};
    // Compares the whole list, so order counts too: vkern comes between vout and hex, and
    // blockhash is absent because the hash passed in is null.
    EXPECT_EQ(json.getKeys(), keys);

    const UniValue& vin = json["vin"];
    ASSERT_EQ(vin.size(), 2u);
    EXPECT_FALSE(vin[0]["ismweb"].get_bool());
    EXPECT_EQ(vin[1].write(), R"({"ismweb":true,"output_id":")" + Repeat("05", 32) + R"("})");

    // Extension-block outputs follow the canonical ones in ascending id order,
    // and "n" counts canonical outputs only.
    const UniValue& vout = json["vout"];
    ASSERT_EQ(vout.size(), 4u);
    EXPECT_EQ(vout[0]["n"].getValStr(), "0");
    EXPECT_EQ(vout[1]["n"].getValStr(), "1");
    // The ids are not evident from the seeds 0x30 and 0x40, so the expected order is worked out
    // here with the same comparison.
    const bool a_first = out_a.GetOutputID() < out_b.GetOutputID();
    const std::string first = IdHex((a_first ? out_a : out_b).GetOutputID());
    const std::string second = IdHex((a_first ? out_b : out_a).GetOutputID());
    EXPECT_EQ(vout[2].write(), R"({"ismweb":true,"output_id":")" + first + R"("})");
    EXPECT_EQ(vout[3].write(), R"({"ismweb":true,"output_id":")" + second + R"("})");

    const UniValue& vkern = json["vkern"];
    ASSERT_EQ(vkern.size(), 2u);
    // Amounts print in coins: a fee of 1000 units is 0.00001000. A peg-in or fee that the kernel
    // does not have is written as zero and not left out, and without peg-outs the list is empty.
    EXPECT_EQ(vkern[0].write(),
              R"({"kernel_id":")" + IdHex(pegout_kernel.GetKernelID()) +
                  R"(","fee":0.00001000,"pegin":0.00000000,"pegout":[{"value":0.50000000,)"
                  R"("scriptPubKey":{"asm":"OP_DUP OP_HASH160 )" +
                  H20 + R"( OP_EQUALVERIFY OP_CHECKSIG","hex":")" + P2PKH +
                  R"(","reqSigs":1,"type":"pubkeyhash","addresses":[")" + P2PKH_ADDR + R"("]}}]})");
    EXPECT_EQ(vkern[1].write(), R"({"kernel_id":")" + IdHex(pegin_kernel.GetKernelID()) +
                                    R"(","fee":0.00000000,"pegin":3.00000000,"pegout":[]})");

    EXPECT_EQ(json["size"].getValStr(), std::to_string(tx.TotalSerializedSize()));
    EXPECT_EQ(json["hex"].get_str(), TransactionToHex(tx, 0));
    // With the extension part left out, exactly the legacy bytes remain, so attaching it did not
    // alter the canonical data.
    EXPECT_EQ(TransactionToHex(tx, SERIALIZE_NO_MWEB), TX_LEGACY_HEX);
}

}  // namespace
