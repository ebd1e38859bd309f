/*
 * Covers the script layer from single bytes upwards: reading and building operations, number
 * encoding, truth values of stack elements, recognition of output shapes, opcode tables, witness
 * text, inline storage and hashing. Most tests run a table of hex inputs through one function,
 * with SCOPED_TRACE or a streamed value naming the failing row. Output arguments are often preset
 * to odd values, so that a function which forgets to write them, or writes them when it should
 * not, is caught.
 */
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <script/script.h>
#include <streams.h>

#include <optional>
#include <string>
#include <vector>

using testlib::FromHex;
using testlib::ToHex;
using Bytes = std::vector<unsigned char>;

namespace {

CScript ScriptHex(const std::string& hex) {
    const Bytes b = FromHex(hex);
    return CScript(b.begin(), b.end());
}

}  // namespace

TEST(ScriptRead, OperationsAndTruncations) {
    struct Case {
        const char* script;
        bool ok;
        opcodetype opcode;
        const char* data;
    };
    // Bytes 01 to 4b push that many bytes themselves; 4c, 4d and 4e are followed by a length of 1,
    // 2 or 4 bytes, low byte first, so 4d0200 announces two bytes. Any cut, in the length or in
    // the data, is a failure. The last row reads successfully although its opcode is
    // OP_INVALIDOPCODE, so callers must go by the return value and not by the opcode.
    const Case cases[] = {
        {"", false, OP_INVALIDOPCODE, ""},
        {"00", true, OP_0, ""},
        {"0201ff", true, static_cast<opcodetype>(2), "01ff"},
        {"4c", false, OP_INVALIDOPCODE, ""},
        {"4c02aabb", true, OP_PUSHDATA1, "aabb"},
        {"4d01", false, OP_INVALIDOPCODE, ""},
        {"4d0200aabb", true, OP_PUSHDATA2, "aabb"},
        {"4e010000", false, OP_INVALIDOPCODE, ""},
        {"4e01000000cc", true, OP_PUSHDATA4, "cc"},
        {"0501020304", false, OP_INVALIDOPCODE, ""},
        // The 4-byte length is an unsigned count: no wrap-around.
        {"4effffffff010203", false, OP_INVALIDOPCODE, ""},
        {"ac", true, OP_CHECKSIG, ""},
        {"ff", true, OP_INVALIDOPCODE, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const CScript script = ScriptHex(c.script);
        CScript::const_iterator pc = script.begin();
        opcodetype opcode = OP_NOP;
        // Old content must be gone after the call, whether it fails or reads an opcode without
        // data such as ac.
        Bytes data = {0x99};
        EXPECT_EQ(ReadScriptOp(pc, script.end(), opcode, &data), c.ok);
        EXPECT_EQ(opcode, c.opcode);
        if (c.ok) {
            EXPECT_EQ(ToHex(data), c.data);
            // Each successful row holds exactly one operation, so the position must land on the
            // end.
            EXPECT_EQ(pc, script.end());
            // Without a data out the push is skipped the same way.
            CScript::const_iterator pc2 = script.begin();
            EXPECT_TRUE(ReadScriptOp(pc2, script.end(), opcode, nullptr));
            EXPECT_EQ(pc2, script.end());
        } else {
            EXPECT_TRUE(data.empty());
        }
    }
}

TEST(ScriptBuild, PushesUseTheShortestPrefix) {
    struct Case {
        size_t length;
        const char* prefix;
    };
    // Lengths sit on both sides of each switch: 75 still fits the one-byte form, 76 needs 4c plus
    // a length byte, 256 needs 4d with 0001 (low byte first), and 65536 needs 4e with four length
    // bytes.
    const Case cases[] = {
        {0, "00"},     {1, "01"},       {75, "4b"},        {76, "4c4c"},
        {255, "4cff"}, {256, "4d0001"}, {65535, "4dffff"}, {65536, "4e00000100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Bytes data(c.length, 0x42);
        CScript script;
        script.PushBytes(data);
        const std::string prefix = c.prefix;
        // The prefix is hex, two characters a byte: for 65536 that is 10 / 2 = 5 bytes, 65541 in
        // all.
        ASSERT_EQ(script.size(), prefix.size() / 2 + c.length);
        EXPECT_EQ(ToHex(Bytes(script.begin(), script.begin() + prefix.size() / 2)), prefix);
        // Reading it back returns the data.
        CScript::const_iterator pc = script.begin();
        opcodetype op;
        Bytes back;
        EXPECT_TRUE(ReadScriptOp(pc, script.end(), op, &back));
        EXPECT_EQ(back, data);
    }
}

TEST(ScriptBuild, NumbersAndOpcodes) {
    struct Case {
        int64_t value;
        const char* hex;
    };
    // -1 and 1 to 16 have opcodes of their own and 0 is an empty push; other values become a
    // length byte and a script number. 17 is 0111. 128 takes two bytes, 8000, because the top bit
    // of the last byte is the sign, and -128 sets that bit: 8080.
    const Case cases[] = {
        {0, "00"},
        {-1, "4f"},
        {1, "51"},
        {16, "60"},
        {17, "0111"},
        {-2, "0182"},
        {127, "017f"},
        {128, "028000"},
        {-128, "028080"},
        {255, "02ff00"},
        {0x7fffffff, "04ffffff7f"},
        {-0x80000000LL, "050000008080"},
    };
    for (const Case& c : cases) {
        CScript script;
        script.PushInt64(c.value);
        EXPECT_EQ(ToHex(script), c.hex) << c.value;
    }
    CScript script;
    script << OP_DUP << OP_HASH160;
    script.AppendOpcode(OP_CHECKSIG);
    EXPECT_EQ(ToHex(script), "76a9ac");
    try {
        // 256 does not fit the single byte an opcode takes. The check after the catch shows that
        // nothing was appended before the throw.
        script << static_cast<opcodetype>(256);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "CScript::operator<<(): invalid opcode");
    }
    EXPECT_EQ(ToHex(script), "76a9ac");
}

TEST(ScriptNumberTest, DecodesElements) {
    struct Case {
        const char* element;
        bool minimal;
        size_t max_size;
        std::optional<int64_t> value;  // nullopt: the error below
        const char* error;
    };
    // Elements are low byte first with the sign in the top bit of the last byte. A last byte of 00
    // or 80 is minimal only if the byte before it needs its own top bit: ff80 is a proper -255,
    // while 0080 is a padded negative zero. The size limit counts bytes, not value, so five zero
    // bytes overflow a limit of 4 although they mean 0.
    const Case cases[] = {
        {"", true, 4, 0, ""},
        {"01", true, 4, 1, ""},
        {"81", true, 4, -1, ""},
        {"7f", true, 4, 127, ""},
        {"8000", true, 4, 128, ""},
        {"ff80", true, 4, -255, ""},
        {"ffffffff", true, 4, -2147483647, ""},
        {"0000008000", true, 5, 2147483648LL, ""},
        {"0000008000", false, 5, 2147483648LL, ""},
        {"0000008000", true, 4, std::nullopt, "script number overflow"},
        {"0000000000", false, 4, std::nullopt, "script number overflow"},
        {"00", true, 4, std::nullopt, "non-minimally encoded script number"},
        {"80", true, 4, std::nullopt, "non-minimally encoded script number"},
        {"0100", true, 4, std::nullopt, "non-minimally encoded script number"},
        {"0080", true, 4, std::nullopt, "non-minimally encoded script number"},
        // Without the minimal rule the same bytes read as their value.
        {"00", false, 4, 0, ""},
        {"80", false, 4, 0, ""},
        {"0100", false, 4, 1, ""},
        {"0080", false, 4, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.element) + (c.minimal ? " minimal" : ""));
        const Bytes element = FromHex(c.element);
        if (c.value) {
            EXPECT_EQ(ScriptNumber(element, c.minimal, c.max_size).GetInt64(), *c.value);
        } else {
            try {
                // The checks run in the constructor, so the object itself is not needed.
                ScriptNumber(element, c.minimal, c.max_size);
                ADD_FAILURE() << "no throw";
            } catch (const scriptnum_error& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
        }
    }
}

TEST(ScriptNumberTest, EncodesAndComputes) {
    struct Case {
        int64_t value;
        const char* hex;
    };
    // 0 encodes as no bytes at all. 255 gains a 00 byte, ff00, since ff alone would read as -127.
    const Case cases[] = {
        {0, ""},
        {1, "01"},
        {-1, "81"},
        {127, "7f"},
        {128, "8000"},
        {-128, "8080"},
        {255, "ff00"},
        {-255, "ff80"},
        {256, "0001"},
        {0x7fffffff, "ffffff7f"},
        {-0x7fffffff, "ffffffff"},
        {2147483648LL, "0000008000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ToHex(ScriptNumber::Serialize(c.value)), c.hex) << c.value;
        // Encoding then decoding (minimally, wide enough) gives the value back.
        EXPECT_EQ(ScriptNumber(ScriptNumber::Serialize(c.value), true, 8).GetInt64(), c.value);
    }
    const ScriptNumber a(5), b(7);
    EXPECT_EQ((a + b).GetInt64(), 12);
    EXPECT_EQ((a - b).GetInt64(), -2);
    EXPECT_EQ((-a).GetInt64(), -5);
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(a == 5);
    EXPECT_TRUE(a != b);
    // GetInt32 clamps to the int range instead of cutting off high bits; truncating 2^40 would
    // have given 0.
    EXPECT_EQ(ScriptNumber(int64_t{1} << 40).GetInt32(), 2147483647);
    // Written as a subtraction because 2147483648 does not fit an int, so negating it would not
    // give an int constant.
    EXPECT_EQ(ScriptNumber(-(int64_t{1} << 40)).GetInt32(), -2147483647 - 1);
    EXPECT_EQ(ScriptNumber(-3).GetInt32(), -3);
    // Both operands lie above the signed 32-bit range, so the mask has to work on the full 64-bit
    // value.
    EXPECT_EQ((ScriptNumber(0x80000001LL) & ScriptNumber(0x80000000LL)).GetInt64(), 0x80000000LL);
}

// Overflow here ends the process rather than throwing, so each statement runs in a child process
// and its error output is matched. The DeathTest suffix makes GoogleTest run this suite ahead of
// the ordinary ones.
TEST(ScriptNumberDeathTest, ArithmeticMustNotOverflow) {
    EXPECT_DEATH(ScriptNumber(INT64_MAX) + 1, "overflow");
    // INT64_MIN has no positive counterpart in 64 bits.
    EXPECT_DEATH(-ScriptNumber(INT64_MIN), "min");
}

TEST(ScriptElements, TruthValue) {
    struct Case {
        const char* element;
        bool value;
    };
    // An element is false if all its bytes are zero, where a lone sign bit in the last byte still
    // counts as zero. So 0080 is false, but 8000 is true because its 80 is not the last byte.
    const Case cases[] = {
        {"", false},       {"00", false},  {"0000", false}, {"80", false},  {"0080", false},
        {"000080", false}, {"8000", true}, {"01", true},    {"0001", true}, {"8080", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StackItemToBool(FromHex(c.element)), c.value) << c.element;
    }
}

TEST(ScriptForms, WitnessProgramsAndOutputShapes) {
    const std::string h20(40, '1');
    const std::string h32(64, '2');
    struct Case {
        std::string script;
        std::optional<int> version;  // nullopt: not a witness program
        size_t program_size;
    };
    // A witness program is one version opcode (00, or 51 to 60 for 1 to 16) and one direct push of
    // 2 to 40 bytes that fills the rest of the script. 0015 announces 21 bytes where 20 follow, 61
    // is no version, 6029 pushes 41 bytes and 5901 just one.
    const Case cases[] = {
        {"0014" + h20, 0, 20},
        {"0015" + h20, std::nullopt, 0},
        {"61020000", std::nullopt, 0},
        {"5102" + std::string(4, '0'), 1, 2},
        {"0020" + h32, 0, 32},
        {"6028" + std::string(80, 'a'), 16, 40},
        {"6029" + std::string(82, 'a'), std::nullopt, 0},
        {"5901aa", std::nullopt, 0},
        {"", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Both outputs are preset to values no row expects, since a script that does not match
        // must leave them untouched.
        int version = -7;
        Bytes program = {0x01};
        const bool ok = ScriptHex(c.script).GetWitnessProgram(version, program);
        EXPECT_EQ(ok, c.version.has_value());
        if (c.version) {
            EXPECT_EQ(version, *c.version);
            EXPECT_EQ(program.size(), c.program_size);
        } else {
            EXPECT_EQ(version, -7);
            EXPECT_EQ(program, Bytes{0x01});
        }
    }

    EXPECT_TRUE(ScriptHex("a914" + h20 + "87").IsScriptHashForm());
    EXPECT_FALSE(ScriptHex("a914" + h20 + "88").IsScriptHashForm());
    EXPECT_TRUE(ScriptHex("0020" + h32).IsWitnessScriptHashForm());
    EXPECT_FALSE(ScriptHex("0014" + h20).IsWitnessScriptHashForm());

    BigInt<32> id;
    // Peg-in and HogEx scripts differ in the version alone, 59 against 58, and both need a 32-byte
    // push. The id argument may be left out.
    EXPECT_TRUE(ScriptHex("5920" + h32).IsPegInScript(&id));
    EXPECT_EQ(id.Format(), h32);
    EXPECT_FALSE(ScriptHex("5914" + h20).IsPegInScript());
    EXPECT_FALSE(ScriptHex("5820" + h32).IsPegInScript());
    EXPECT_TRUE(ScriptHex("5820" + h32).IsHogExAddressScript(&id));
    EXPECT_FALSE(ScriptHex("5920" + h32).IsHogExAddressScript());
}

TEST(ScriptForms, PushOnlyAndValidOps) {
    struct Case {
        const char* script;
        bool push_only;
        bool valid_ops;
    };
    // Push-only goes by opcode value up to 60, which lets 50 and 4f through. The valid-ops check
    // accepts opcodes up to b9 and refuses ba. A truncated push such as 4c fails both.
    const Case cases[] = {
        {"", true, true},    {"5051", true, true}, {"4f0100", true, true}, {"61", false, true},
        {"b9", false, true}, {"ba", false, false}, {"4c", false, false},   {"51ff", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const CScript script = ScriptHex(c.script);
        EXPECT_EQ(script.IsPushOnlyForm(), c.push_only);
        EXPECT_EQ(script.HasOnlyValidOps(), c.valid_ops);
    }
    CScript big;
    big.PushBytes(Bytes(520, 1));
    EXPECT_TRUE(big.HasOnlyValidOps());
    CScript too_big;
    // 520 bytes is the largest element the valid-ops check accepts; push-only looks at the form
    // and ignores the size.
    too_big.PushBytes(Bytes(521, 1));
    EXPECT_FALSE(too_big.HasOnlyValidOps());
    EXPECT_TRUE(too_big.IsPushOnlyForm());
    // From a position: only what follows counts.
    const CScript tail = ScriptHex("6151");
    // Offset 1 steps over the 61, which is no push. The start has to be the beginning of an
    // operation, or data bytes would be read as opcodes.
    EXPECT_TRUE(tail.IsPushOnlyFrom(tail.begin() + 1));
}

TEST(ScriptOpcodes, NamesAndSuccessSet) {
    struct Case {
        unsigned int opcode;
        const char* name;
    };
    // Small numbers are named by their value, so 4f is -1 and 60 is 16. Direct pushes such as 05
    // have no name of their own and share OP_UNKNOWN with the gaps above ba.
    const Case cases[] = {
        {0x00, "0"},
        {0x05, "OP_UNKNOWN"},
        {0x4c, "OP_PUSHDATA1"},
        {0x4e, "OP_PUSHDATA4"},
        {0x4f, "-1"},
        {0x50, "OP_RESERVED"},
        {0x51, "1"},
        {0x60, "16"},
        {0x61, "OP_NOP"},
        {0x76, "OP_DUP"},
        {0x87, "OP_EQUAL"},
        {0xa9, "OP_HASH160"},
        {0xac, "OP_CHECKSIG"},
        {0xb1, "OP_CHECKLOCKTIMEVERIFY"},
        {0xb9, "OP_NOP10"},
        {0xba, "OP_CHECKSIGADD"},
        {0xbb, "OP_UNKNOWN"},
        {0xfe, "OP_UNKNOWN"},
        {0xff, "OP_INVALIDOPCODE"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(OpcodeName(static_cast<opcodetype>(c.opcode)), c.name) << c.opcode;
    }

    std::string success;
    // The counter is wider than a byte; an 8-bit one would wrap at 0xff and never end the loop.
    for (unsigned int op = 0; op <= 0xff; ++op) {
        success += IsSuccessOpcode(static_cast<opcodetype>(op)) ? '1' : '0';
    }
    std::string expected(256, '0');
    // Both ends are included. Comparing whole strings checks the opcodes outside the marked ranges
    // as well.
    auto mark = [&](unsigned int lo, unsigned int hi) {
        for (unsigned int op = lo; op <= hi; ++op) expected[op] = '1';
    };
    mark(0x50, 0x50);
    mark(0x62, 0x62);
    mark(0x7e, 0x81);
    mark(0x83, 0x86);
    mark(0x89, 0x8a);
    mark(0x8d, 0x8e);
    mark(0x95, 0x99);
    // Starts after ba, which is OP_CHECKSIGADD, and stops before ff, which is not a success
    // opcode.
    mark(0xbb, 0xfe);
    EXPECT_EQ(success, expected);
}

TEST(ScriptWitness, TextForm) {
    CScriptWitness witness;
    EXPECT_EQ(witness.ToString(), "CScriptWitness()");
    witness.stack = {{0xab, 0x01}, {}, {0xff}};
    // An empty element prints as nothing between its separators, so the element count stays
    // readable.
    EXPECT_EQ(witness.ToString(), "CScriptWitness(ab01, , ff)");
}

TEST(ScriptStorage, ShortScriptsStayInline) {
    CScript script;
    // 1 + 26 bytes, and the first OP_CHECKSIG makes 28, the most that stays inline; the 29th byte
    // moves the script to the heap.
    script.PushBytes(Bytes(26, 0x11));  // 27 bytes with the prefix
    script << OP_CHECKSIG;
    EXPECT_EQ(script.size(), 28u);
    EXPECT_FALSE(script.IsOnHeap());
    script << OP_CHECKSIG;
    EXPECT_TRUE(script.IsOnHeap());
    const CScript copy = script;
    EXPECT_TRUE(copy.Equals(script));
    EXPECT_TRUE(CScript().LessThan(script));
    // The inline limit and the object size belong together: 28 bytes of script leave 4 of the 32.
    EXPECT_EQ(sizeof(CScript), 32u);
}

// Hashing a script writes its CompactSize length, then its bytes, for an
// inline script as for one on the heap.
TEST(ScriptHashing, WriteScriptIsLengthThenBytes) {
    // The last script has 40 bytes (0x28), above the inline limit of 28, so it lies on the heap;
    // the first two stay inline.
    const struct {
        CScript script;
        std::string written;
    } cases[] = {
        {CScript(), "00"},
        {ScriptHex("5187"), "025187"},
        {ScriptHex(std::string(2 * 40, 'a')), "28" + std::string(2 * 40, 'a')},
    };
    for (const auto& c : cases) {
        // The writer gives back just a hash, so the expected bytes go through a second writer with
        // the same settings and the two hashes are compared.
        HashingWriter via_script(SERIALIZE_TYPE_HASHING, 0);
        via_script.WriteScript(c.script);
        HashingWriter via_bytes(SERIALIZE_TYPE_HASHING, 0);
        const Bytes expected = FromHex(c.written);
        via_bytes.write(expected.data(), expected.size());
        EXPECT_EQ(via_script.GetHash(), via_bytes.GetHash()) << c.written;
    }
}
