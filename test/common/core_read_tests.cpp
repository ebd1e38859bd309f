/*
 * Exercises the decoders of core_io.h: script text, transaction hex, block and header hex, hash
 * hex, hex inside JSON, and sighash names. Table-driven tests feed in one text at a time and
 * compare the result as re-encoded hex, as decoded fields or as an exact error message. Shared hex
 * constants for transactions and headers are joined, cut or extended to make both good and bad
 * inputs. Where a decoder reports failure through its return value, the target first gets a marker
 * such as version 77, so a failed call that still wrote to it is noticed.
 */
#include <core_io.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <univalue.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testlib::ToHex;

// Zero copies give an empty string. With a two-digit piece `times` counts bytes of the hex text:
// "ab" taken 20 times is 40 digits, or 20 bytes.
std::string Repeat(const std::string& piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Throws away the parsed script and hands back only the message of the std::runtime_error, so a
// table can compare error texts exactly.
std::string ErrorOf(const std::string& text) {
    return testlib::WhatOf<std::runtime_error>([&] { (void)ScriptFromText(text); });
}

// The limits are inclusive: 0xFFFFFFFF is 4294967295, which still parses in the Words table, while
// 4294967296 gives this message. It differs from the plain "script parse error", so the tests can
// tell a number out of range from a word that is not understood.
const char* const RANGE_ERROR =
    "script parse error: decimal numeric value only allowed in the "
    "range -0xFFFFFFFF...0xFFFFFFFF";

// Decimals -1 and 1 to 16 become one-byte opcodes (4f, 51 to 60) and zero becomes 00. Other
// numbers are pushed little-endian with the sign in the top bit of the last byte: 128 is 0x80,
// whose top bit would read as a minus, so a 00 follows and the push is 028000, while -128 is
// 028080. A 0x word is copied in as raw bytes with no push opcode, so the text must supply its own
// length, as in "0x14 0x..." for 20 bytes. Quoted text is pushed with its length.
TEST(ScriptFromText, Words) {
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"", ""},
        {" \t\n  \n", ""},
        {"0", "00"},
        {"-0", "00"},
        {"000", "00"},
        {"-1", "4f"},
        {"1", "51"},
        {"16", "60"},
        {"17", "0111"},
        {"-17", "0191"},
        {"127", "017f"},
        {"128", "028000"},
        {"-128", "028080"},
        {"255", "02ff00"},
        {"256", "020001"},
        {"-255", "02ff80"},
        {"32768", "03008000"},
        {"2147483647", "04ffffff7f"},
        {"4294967295", "05ffffffff00"},
        {"-4294967295", "05ffffffff80"},
        {"ADD", "93"},
        {"OP_ADD", "93"},
        {"RESERVED", "50"},
        {"OP_RESERVED", "50"},
        {"NOP", "61"},
        {"OP_NOP10", "b9"},
        {"CHECKLOCKTIMEVERIFY", "b1"},
        {"OP_CHECKSEQUENCEVERIFY", "b2"},
        {"0x00", "00"},
        {"0xAbCd", "abcd"},
        {"0x4c00", "4c00"},
        {"0x0102 0x03", "010203"},
        {"''", "00"},
        {"'ab'", "026162"},
        {"'0x12'", "0430783132"},
        {"'''", "0127"},
        {"DUP HASH160 0x14 0x" + Repeat("ab", 20) + " EQUALVERIFY CHECKSIG",
         "76a914" + Repeat("ab", 20) + "88ac"},
        {"\t1  2\n\nADD 3 EQUAL ", "5152935387"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Comparing hex pins the exact encoding. Two scripts that push the same number with
        // different opcodes would not match.
        EXPECT_EQ(ToHex(ScriptFromText(c.text)), c.hex);
    }
}

// One bad word fails the whole text, even after good ones, as "DUP nonsense" shows. Text is split
// at white space before quotes are looked at, so 'a b' arrives as two words with one quote each
// and neither is a valid string.
TEST(ScriptFromText, Errors) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"4294967296", RANGE_ERROR},
        {"-4294967296", RANGE_ERROR},
        // Saturates at the 64-bit bounds, still out of range.
        {"1234567890123456789012345", RANGE_ERROR},
        {"-1234567890123456789012345", RANGE_ERROR},
        {"ADD 4294967296", RANGE_ERROR},
        {"-", "script parse error"},
        {"+5", "script parse error"},
        {"1-", "script parse error"},
        {"--1", "script parse error"},
        {"0x", "script parse error"},
        {"0xabc", "script parse error"},
        {"0X12", "script parse error"},
        {"0x12g4", "script parse error"},
        {"'", "script parse error"},
        {"'a", "script parse error"},
        {"a'", "script parse error"},
        {"'a b'", "script parse error"},
        // Numbers are written as decimals; these are not names.
        {"OP_0", "script parse error"},
        {"OP_1", "script parse error"},
        {"OP_TRUE", "script parse error"},
        {"OP_1NEGATE", "script parse error"},
        {"1NEGATE", "script parse error"},
        {"OP_PUSHDATA1", "script parse error"},
        {"NOP2", "script parse error"},
        // Beyond OP_NOP10 and undefined values.
        {"OP_CHECKSIGADD", "script parse error"},
        {"CHECKSIGADD", "script parse error"},
        {"OP_UNKNOWN", "script parse error"},
        {"UNKNOWN", "script parse error"},
        {"OP_INVALIDOPCODE", "script parse error"},
        // Exact and case-sensitive.
        {"checksig", "script parse error"},
        {"Op_CHECKSIG", "script parse error"},
        {"OP_OP_CHECKSIG", "script parse error"},
        {"DUP nonsense", "script parse error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ErrorOf(c.text), c.error);
    }
}

TEST(ScriptFromText, EveryNamedOpcodeInBothForms) {
    // The range holds the opcodes from 0x61 to 0xb9. OP_RESERVED, 0x50, lies below it and is
    // covered in the Words table. The counter is an integer because an enum value cannot be
    // incremented.
    for (unsigned int value = OP_NOP; value <= OP_NOP10; ++value) {
        const auto opcode = static_cast<opcodetype>(value);
        const std::string name = OpcodeName(opcode);
        SCOPED_TRACE(name);
        // Must hold before substr(3) below strips the prefix, otherwise the short form would lose
        // three letters of the real name. The assertion ends the test instead of going on with a
        // wrong word.
        ASSERT_TRUE(name.starts_with("OP_"));
        const std::string expected =
            ToHex(std::vector<unsigned char>{static_cast<unsigned char>(value)});
        EXPECT_EQ(ToHex(ScriptFromText(name)), expected);
        EXPECT_EQ(ToHex(ScriptFromText(name.substr(3))), expected);
    }
}

// ---------------------------------------------------------------------------
// Transactions

const std::string PREV = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
// One input spending index 1 of PREV with an empty script and sequence 0xfffffffe, one output of
// 100000000 units (00e1f505 little-endian) with script 51, and lock time 0x0007a120, which is
// 500000.
const std::string LEGACY_TX =
    "02000000"
    "01" +
    PREV +
    "01000000"
    "00"
    "feffffff"
    "01"
    "00e1f50500000000"
    "01"
    "51"
    "20a10700";
// The same transaction in the extended form: marker 00 and flag 01 follow the version, and one
// witness item of two bytes, abcd, stands before the lock time.
const std::string WITNESS_TX =
    "02000000"
    "0001"
    "01" +
    PREV +
    "01000000"
    "00"
    "feffffff"
    "01"
    "00e1f50500000000"
    "01"
    "51"
    "01"
    "02"
    "abcd"
    "20a10700";
// No inputs: the byte after the empty input list is the output count.
const std::string NO_INPUT_TX =
    "02000000"
    "00"
    "01"
    "0000000000000000"
    "01"
    "51"
    "00000000";

// Bytes that read both ways: extended as one input with a witness and one
// output paying `output_script`; legacy as no inputs and one output whose
// script is everything between the seventh byte of the previous hash and
// the lock time. `legacy_push` starts that legacy script: 4c (a push that
// swallows the rest, so the script is sane) or ff (an invalid opcode).
std::string DualReadingTx(const std::string& output_script, const std::string& legacy_push) {
    // Everything after the previous hash up to the lock time. The extended reading takes it as
    // index, empty script, sequence, one output and one witness item, while the legacy reading
    // sees only script bytes.
    const std::string extended_rest =
        "01000000"
        "00"
        "ffffffff"
        "01"
        "00e1f50500000000" +
        ToHex(std::vector<unsigned char>{static_cast<unsigned char>(output_script.size() / 2)}) +
        output_script +
        "01"
        "01"
        "aa";
    // The 24 counts the script bytes that lie inside the hash: the starting opcode, its length
    // byte and 22 zeros. With a one-byte output script the rest is 23 bytes, so the legacy script
    // has 47.
    const size_t legacy_script_size = 24 + extended_rest.size() / 2;
    auto byte = [](size_t v) {
        return ToHex(std::vector<unsigned char>{static_cast<unsigned char>(v)});
    };
    // Must come to exactly 32 bytes: 7 + 1 + 1 + 1 + 22. The length after 4c is the script size
    // less the opcode and the length byte, 45 for a script of 47, so the push ends exactly at the
    // end of the script. Both sizes are written as single bytes, so the output script has to stay
    // short.
    const std::string hash = "11223344556677" + byte(legacy_script_size) + legacy_push +
                             byte(legacy_script_size - 2) + Repeat("00", 22);
    // Read as legacy, 00 is the input count, 01 the output count, and the next 01 is already the
    // lowest byte of the output value.
    return "02000000"
           "0001"
           "01" +
           hash + extended_rest + "00000000";
}

// The extended reading wins when both are sane and also when neither is. The legacy one wins only
// if it alone is sane, or if it is the only one that was tried and decodes. Sanity just settles
// the choice: a single reading is accepted even with an insane script, as "legacy sane, not tried"
// and "extended not tried" show.
TEST(DecodeTransactionHex, ReadingChoice) {
    // The two readings differ in their input count.
    enum Shape { NONE, ONE_INPUT, NO_INPUTS };
    const std::string sane = "51";
    const std::string insane = "ff";
    // WITNESS_TX has no legacy reading. After 00 inputs and 01 outputs the value takes the second
    // 01 and the first seven bytes of PREV, the next byte gives a script length of 7, and four
    // more bytes make the lock time. Much data is then left over, and a reading must use up all
    // the bytes.
    const struct {
        const char* name;
        std::string hex;
        bool try_no_witness;
        bool try_witness;
        Shape shape;
    } cases[] = {
        {"both sane, both tried", DualReadingTx(sane, "4c"), true, true, ONE_INPUT},
        {"extended sane only", DualReadingTx(sane, "ff"), true, true, ONE_INPUT},
        {"legacy sane only", DualReadingTx(insane, "4c"), true, true, NO_INPUTS},
        {"neither sane", DualReadingTx(insane, "ff"), true, true, ONE_INPUT},
        {"legacy sane, not tried", DualReadingTx(insane, "4c"), false, true, ONE_INPUT},
        {"extended not tried", DualReadingTx(sane, "ff"), true, false, NO_INPUTS},
        {"nothing tried", DualReadingTx(sane, "4c"), false, false, NONE},
        {"witness, both tried", WITNESS_TX, true, true, ONE_INPUT},
        {"witness, extended only", WITNESS_TX, false, true, ONE_INPUT},
        {"witness, legacy only", WITNESS_TX, true, false, NONE},
        {"legacy, both", LEGACY_TX, true, true, ONE_INPUT},
        {"legacy, legacy only", LEGACY_TX, true, false, ONE_INPUT},
        // The extended reading takes the output count for a marker and fails.
        {"no inputs, both", NO_INPUT_TX, true, true, NO_INPUTS},
        {"no inputs, extended only", NO_INPUT_TX, false, true, NONE},
        {"trailing byte", LEGACY_TX + "00", true, true, NONE},
        {"truncated", LEGACY_TX.substr(0, LEGACY_TX.size() - 2), true, true, NONE},
        {"upper case",
         "02000000"
         "01" +
             PREV +
             "01000000"
             "00"
             "FEFFFFFF"
             "01"
             "00E1F50500000000"
             "01"
             "51"
             "20A10700",
         true, true, ONE_INPUT},
        {"empty", "", true, true, NONE},
        {"odd length", LEGACY_TX + "0", true, true, NONE},
        {"not hex", "zz" + LEGACY_TX, true, true, NONE},
        {"prefix", "0x" + LEGACY_TX, true, true, NONE},
        {"space", "02000000 " + LEGACY_TX.substr(8), true, true, NONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMutableTransaction tx;
        // No case carries version 77, so finding it afterwards means that the target was not
        // written.
        tx.nVersion = 77;
        const bool ok = DecodeTransactionHex(tx, c.hex, c.try_no_witness, c.try_witness);
        switch (c.shape) {
            case NONE:
                EXPECT_FALSE(ok);
                EXPECT_EQ(tx.nVersion, 77);
                EXPECT_TRUE(tx.vin.empty() && tx.vout.empty());
                break;
            case ONE_INPUT:
                ASSERT_TRUE(ok);
                EXPECT_EQ(tx.nVersion, 2);
                ASSERT_EQ(tx.vin.size(), 1u);
                ASSERT_EQ(tx.vout.size(), 1u);
                break;
            case NO_INPUTS:
                ASSERT_TRUE(ok);
                EXPECT_EQ(tx.nVersion, 2);
                EXPECT_TRUE(tx.vin.empty());
                ASSERT_EQ(tx.vout.size(), 1u);
                break;
        }
    }
}

TEST(DecodeTransactionHex, FieldsOfBothReadings) {
    CMutableTransaction tx;
    ASSERT_TRUE(DecodeTransactionHex(tx, WITNESS_TX, true, true));
    ASSERT_EQ(tx.vin.size(), 1u);
    // The hash is compared in the order in which it is stored, which is that of the wire. Display
    // order would be the reverse.
    EXPECT_EQ(ToHex(std::vector<unsigned char>(tx.vin[0].prevout.hash.begin(),
                                               tx.vin[0].prevout.hash.end())),
              PREV);
    EXPECT_EQ(tx.vin[0].prevout.n, 1u);
    EXPECT_EQ(tx.vin[0].nSequence, 0xfffffffeu);
    ASSERT_EQ(tx.vin[0].witness.stack.size(), 1u);
    EXPECT_EQ(ToHex(tx.vin[0].witness.stack[0]), "abcd");
    EXPECT_EQ(tx.vout[0].nValue, COIN);
    EXPECT_EQ(tx.nLockTime, 500000u);

    const std::string dual = DualReadingTx("ff", "4c");
    // Decodes into the object that still holds the input and witness from above. The empty input
    // list that follows shows that a successful call replaces the old content instead of adding to
    // it.
    ASSERT_TRUE(DecodeTransactionHex(tx, dual, true, true));
    ASSERT_TRUE(tx.vin.empty());
    ASSERT_EQ(tx.vout.size(), 1u);
    // The lowest byte, 01, is the input count of the extended reading, and the other seven are the
    // start of the hash, 11 to 77, read little-endian.
    EXPECT_EQ(tx.vout[0].nValue, 0x7766554433221101);
    // True despite the huge value just checked, since the sanity test is about scripts and not
    // about amounts.
    EXPECT_TRUE(TxScriptsLookSane(tx));
}

TEST(TxScriptsLookSane, Rules) {
    auto with_scripts = [](const std::string& sig_hex, const std::string& spk_hex, bool coinbase) {
        CMutableTransaction tx;
        const std::vector<unsigned char> sig = testlib::FromHex(sig_hex);
        const std::vector<unsigned char> spk = testlib::FromHex(spk_hex);
        COutPoint prevout;
        // A default COutPoint is null, and a single input with a null previous output makes the
        // transaction a coinbase. Any non-zero hash avoids that.
        if (!coinbase) prevout = COutPoint(uint256S("01"), 0);
        tx.vin.emplace_back(prevout, CScript(sig.begin(), sig.end()));
        tx.vout.emplace_back(1, CScript(spk.begin(), spk.end()));
        return tx;
    };
    // Opcode 4d takes a two-byte little-endian length, so 0802 is 0x0208, or 520. With its three
    // leading bytes the push fills 523. The next constant goes one byte over the limit.
    const std::string push_520 = "4d0802" + Repeat("00", 520);
    const std::string push_521 = "4d0902" + Repeat("00", 521);
    // Nineteen pushes fill 9937 bytes and 64 NOPs bring the script to 10001, one above the limit.
    // Each piece is acceptable by itself, so only the total length can fail.
    const std::string long_script = Repeat(push_520, 19) + Repeat("61", 10000 - 19 * 523 + 1);
    const struct {
        const char* name;
        std::string sig;
        std::string spk;
        bool coinbase;
        bool sane;
    } cases[] = {
        {"plain", "0101", "51", false, true},
        {"empty scripts", "", "", false, true},
        {"up to NOP10", "b9", "b9", false, true},
        {"input opcode above NOP10", "ba", "51", false, false},
        {"output opcode above NOP10", "51", "ba", false, false},
        {"input truncated push", "4c", "51", false, false},
        {"largest push", push_520, push_520, false, true},
        {"input push too large", push_521, "51", false, false},
        {"output push too large", "51", push_521, false, false},
        {"output too long", "51", long_script, false, false},
        {"input too long", long_script, "51", false, false},
        {"coinbase input is not examined", "ff" + push_521, "51", true, true},
        {"coinbase outputs are", "00", "ff", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(TxScriptsLookSane(with_scripts(c.sig, c.spk, c.coinbase)), c.sane);
    }
}

// ---------------------------------------------------------------------------
// Blocks and headers

const std::string HEADER =
    "00000020" + Repeat("11", 32) + Repeat("22", 32) + "80f1e766" + "f0ff0f1e" + "04030201";
// The null hash with index ffffffff marks a coinbase. The whole transaction takes 63 bytes, which
// matters for the cut in the block failures below.
const std::string COINBASE =
    "01000000"
    "01" +
    Repeat("00", 32) +
    "ffffffff"
    "02"
    "5100"
    "ffffffff"
    "01"
    "00f2052a01000000"
    "01"
    "51"
    "00000000";
// Flag 08 instead of 01 means that no witness follows. The single 00 before the lock time stands
// where extension data would be, and the block test expects m_isHogEx to be set from this form.
const std::string HOGEX =
    "02000000"
    "0008"
    "01" +
    PREV +
    "00000000"
    "00"
    "ffffffff"
    "01"
    "0000000000000000"
    "22"
    "5820" +
    Repeat("33", 32) +
    "00"
    "00000000";

// Numbers are little-endian in HEADER, so 80f1e766 reads as 0x66e7f180. The two hashes repeat one
// byte, which makes them read the same in either byte order. A CBlock can be passed as well.
void ExpectHeaderFields(const BlockHeader& header) {
    EXPECT_EQ(header.nVersion, 0x20000000);
    EXPECT_EQ(header.hashPrevBlock, uint256S(Repeat("11", 32)));
    EXPECT_EQ(header.hashMerkleRoot, uint256S(Repeat("22", 32)));
    EXPECT_EQ(header.nTime, 0x66e7f180u);
    EXPECT_EQ(header.nBits, 0x1e0ffff0u);
    EXPECT_EQ(header.nNonce, 0x01020304u);
}

TEST(DecodeBlockHex, Blocks) {
    CBlock block;
    ASSERT_TRUE(DecodeBlockHex(block, HEADER + "01" + COINBASE));
    ExpectHeaderFields(block);
    ASSERT_EQ(block.vtx.size(), 1u);
    EXPECT_TRUE(block.vtx[0]->IsCoinBase());
    EXPECT_FALSE(block.mweb_block);

    // Bytes after the block are ignored.
    CBlock trailing;
    // Unlike DecodeTransactionHex, which refuses a trailing byte.
    ASSERT_TRUE(DecodeBlockHex(trailing, HEADER + "01" + COINBASE + "deadbeef"));
    EXPECT_EQ(trailing.vtx.size(), 1u);

    // With an integrating transaction last, the presence byte follows.
    CBlock with_hogex;
    // The final 00 says that no extension block follows, so mweb_block stays empty although the
    // marking transaction is there.
    ASSERT_TRUE(DecodeBlockHex(with_hogex, HEADER + "02" + COINBASE + HOGEX + "00"));
    ASSERT_EQ(with_hogex.vtx.size(), 2u);
    EXPECT_TRUE(with_hogex.vtx[1]->m_isHogEx);
    EXPECT_FALSE(with_hogex.mweb_block);

    // The cut text keeps the header, the count and 60 of the 63 coinbase bytes, so it ends inside
    // the lock time. A single extra digit fails although extra bytes are ignored, because the text
    // is then not valid hex. The byte fe announces a four-byte count that is not there.
    const std::string failures[] = {
        "",
        "zz",
        HEADER,
        HEADER + "02" + COINBASE,
        HEADER + "02" + COINBASE + HOGEX,  // presence byte missing
        (HEADER + "01" + COINBASE).substr(0, 2 * 80 + 2 + 2 * 60),
        HEADER + "01" + COINBASE + "0",
        HEADER + "fe",
    };
    for (const std::string& hex : failures) {
        SCOPED_TRACE(hex.size());
        CBlock target;
        target.nVersion = 77;
        EXPECT_FALSE(DecodeBlockHex(target, hex));
        // Holds even for a bare HEADER, whose 80 bytes do form a complete header: a block that
        // fails later must not leave its header fields behind.
        EXPECT_EQ(target.nVersion, 77);
        EXPECT_TRUE(target.vtx.empty());
    }
}

TEST(DecodeBlockHeaderHex, Headers) {
    BlockHeader header;
    ASSERT_TRUE(DecodeBlockHeaderHex(header, HEADER));
    ExpectHeaderFields(header);

    BlockHeader longer;
    ASSERT_TRUE(DecodeBlockHeaderHex(longer, HEADER + "01" + COINBASE));
    ExpectHeaderFields(longer);

    // Short data: the fields before the missing one are filled, the rest kept.
    BlockHeader short_header;
    short_header.nNonce = 99;
    // 79 bytes stop one short of the end, so nBits is complete and only three of the four nonce
    // bytes are present. The partial nonce is not stored, and 99 survives.
    EXPECT_FALSE(DecodeBlockHeaderHex(short_header, HEADER.substr(0, 2 * 79)));
    EXPECT_EQ(short_header.nBits, 0x1e0ffff0u);
    EXPECT_EQ(short_header.nNonce, 99u);

    // Bad hex is refused before any field is read, so here, unlike with short data, nothing in the
    // header changes.
    for (const std::string& hex : {std::string(), "zz" + HEADER, HEADER + "1", "0x" + HEADER}) {
        SCOPED_TRACE(hex);
        BlockHeader untouched;
        untouched.nVersion = 77;
        EXPECT_FALSE(DecodeBlockHeaderHex(untouched, hex));
        EXPECT_EQ(untouched.nVersion, 77);
    }
}

// ---------------------------------------------------------------------------
// Hashes, hex in JSON, sighash names

TEST(ParseHexHash, DisplayOrder) {
    // The text is in display order, so its first byte, 00, ends up last in memory. Upper and lower
    // case digits may be mixed.
    const std::string text =
        "00112233445566778899aabbccddeeff"
        "0123456789ABCDEFfedcba9876543210";
    uint256 hash;
    ASSERT_TRUE(ParseHexHash(text, hash));
    EXPECT_EQ(ToHex(std::vector<unsigned char>(hash.begin(), hash.end())),
              "1032547698badcfeefcdab8967452301"
              "ffeeddccbbaa99887766554433221100");

    // Several of these keep the full 64 characters, such as the ones with a space or 0x in place
    // of digits, so they fail for their content and not for their length.
    const std::string failures[] = {
        text.substr(1),
        text + "0",
        text.substr(0, 62) + " 0",
        " " + text.substr(1),
        "0x" + text.substr(2),
        text.substr(0, 63) + "g",
        "",
    };
    for (const std::string& bad : failures) {
        SCOPED_TRACE(bad);
        uint256 untouched = uint256S("01");
        EXPECT_FALSE(ParseHexHash(bad, untouched));
        EXPECT_EQ(untouched, uint256S("01"));
    }
}

TEST(HexBytesFromJson, StringsAndOtherValues) {
    EXPECT_EQ(ToHex(HexBytesFromJson(UniValue("00fFaB"), "data")), "00ffab");

    // Its digits would be valid hex, but a JSON number is not a string. Non-string values are
    // refused, and the message shows them as '' instead of their content.
    UniValue number;
    number.setNumStr("12");
    const struct {
        UniValue value;
        std::string error;
    } cases[] = {
        {UniValue(""), "hexstring must be hexadecimal string (not '')"},
        {UniValue("abc"), "hexstring must be hexadecimal string (not 'abc')"},
        {UniValue("0x00"), "hexstring must be hexadecimal string (not '0x00')"},
        {UniValue("00 11"), "hexstring must be hexadecimal string (not '00 11')"},
        {number, "hexstring must be hexadecimal string (not '')"},
        {UniValue(), "hexstring must be hexadecimal string (not '')"},
        {UniValue(true), "hexstring must be hexadecimal string (not '')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The second argument is the field name, and it opens the message.
        EXPECT_EQ(testlib::WhatOf<std::runtime_error>(
                      [&] { (void)HexBytesFromJson(c.value, "hexstring"); }),
                  c.error);
    }
}

TEST(SigHashTypeFromText, NamesAndErrors) {
    // A null value, as for an argument left out, gives the same result as "ALL".
    EXPECT_EQ(SigHashTypeFromText(UniValue()), 1);
    const struct {
        const char* name;
        int value;
    } names[] = {
        {"ALL", 1},
        {"NONE", 2},
        {"SINGLE", 3},
        {"ALL|ANYONECANPAY", 0x81},
        {"NONE|ANYONECANPAY", 0x82},
        {"SINGLE|ANYONECANPAY", 0x83},
    };
    // Both directions are checked, so the two functions must agree on the names. ANYONECANPAY adds
    // bit 0x80 to the base type: 0x80 | 0x03 is 0x83.
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(SigHashTypeFromText(UniValue(n.name)), n.value);
        EXPECT_EQ(SigHashTypeToText(static_cast<unsigned char>(n.value)), n.name);
    }

    UniValue number;
    number.setNumStr("1");
    // Names must match exactly, including case and spaces, and the message repeats the text as
    // given. A value that is not a string fails earlier, with a message of its own.
    const struct {
        UniValue value;
        std::string error;
    } errors[] = {
        {UniValue("all"), "all is not a valid sighash parameter."},
        {UniValue("ALL|anyonecanpay"), "ALL|anyonecanpay is not a valid sighash parameter."},
        {UniValue("ANYONECANPAY"), "ANYONECANPAY is not a valid sighash parameter."},
        {UniValue(" ALL"), " ALL is not a valid sighash parameter."},
        {UniValue(""), " is not a valid sighash parameter."},
        {UniValue("DEFAULT"), "DEFAULT is not a valid sighash parameter."},
        {number, "JSON value is not a string as expected"},
        {UniValue(true), "JSON value is not a string as expected"},
        {UniValue(UniValue::VOBJ), "JSON value is not a string as expected"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(testlib::WhatOf<std::runtime_error>([&] { (void)SigHashTypeFromText(c.value); }),
                  c.error);
    }
}

}  // namespace
