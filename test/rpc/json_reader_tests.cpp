#include <gtest/gtest.h>
#include <lockedpool.h>
#include <rpc/json_reader.h>
#include <univalue.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The reader's answer for `text`: its tree written compactly, or "refused".
std::string ReadOrRefused(const std::string& text,
                          SurrogatePairJoin join = SurrogatePairJoin::ADD) {
    UniValue value(UniValue::VSTR, "left over");
    if (!ReadJsonWithoutCopies(text, value, join)) {
        EXPECT_TRUE(value.isNull()) << text;
        return "refused";
    }
    return value.write();
}

std::string LibraryReadOrRefused(const std::string& text) {
    UniValue value;
    return value.read(text) ? value.write() : "refused";
}

std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each text as UniValue::read takes it, quirks included: the reader stands
// in for it on the RPC doors, so a request is accepted, refused and
// understood as before, but for the surrogate pairs of the next test.
TEST(JsonReader, ReadsAndRefusesAsTheLibraryReaderDoes) {
    struct Case {
        std::string text;
        std::string read;  // written compactly, or "refused"
    };
    const std::vector<Case> cases = {
        {R"({"method":"m","params":[1,"a"],"id":7})", R"({"method":"m","params":[1,"a"],"id":7})"},
        {" \t\r\n[ 1 , {\"a\" : null } ]\n ", R"([1,{"a":null}])"},
        {"[]", "[]"},
        {"{}", "{}"},
        {R"([true,false,null])", "[true,false,null]"},
        // Top-level scalars are values too.
        {"12", "12"},
        {R"("s")", R"("s")"},
        {"null", "null"},
        // Numbers keep their text.
        {"[-0,0.50,1E+3,2e-7,-12.5e9]", "[-0,0.50,1E+3,2e-7,-12.5e9]"},
        // A lone minus as the very last byte is a number.
        {"-", "-"},
        {" -", "-"},
        {"- ", "refused"},
        {"[-]", "refused"},
        // Duplicate names are all kept, in order.
        {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},
        // Escapes; \u pairs make one code point (pairs on which the two
        // readers differ are in the table below).
        {R"("a\"\\\/\b\f\n\r\t")", R"("a\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\uD83D\uDE00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        // A surrogate half may wait across plain characters for its pair.
        {R"("\uD800a\uDC00")", "\"a\xf0\x90\x80\x80\""},
        // Raw UTF-8 is decoded and written again: an overlong form comes
        // out short, raw surrogate halves pair up.
        {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
        {"\"\xc0\xaf\"", R"("/")"},
        {"\"\xed\xa0\x80\xed\xb0\x80\"", "\"\xf0\x90\x80\x80\""},
        // A raw four-byte character is itself, whatever its code point.
        {"\"\xf0\xa0\x80\x80\xf4\x8f\xbf\xbf\"", "\"\xf0\xa0\x80\x80\xf4\x8f\xbf\xbf\""},
        {Nested(512), Nested(512)},
        // Refused.
        {"", "refused"},
        {"   ", "refused"},
        {Nested(513), "refused"},
        {"[1,]", "refused"},
        {"[,1]", "refused"},
        {R"({"a":1,})", "refused"},
        {R"({"a" 1})", "refused"},
        {R"({"a":})", "refused"},
        {R"({1:2})", "refused"},
        {"[1 2]", "refused"},
        {"[1:2]", "refused"},
        {"[}", "refused"},
        {R"({"a":1])", "refused"},
        {"[1]]", "refused"},
        {"[1] [2]", "refused"},
        {"01", "refused"},
        {"-01", "refused"},
        {"1.", "refused"},
        {".5", "refused"},
        {"1e", "refused"},
        {"+1", "refused"},
        {"nul", "refused"},
        {"nulll", "refused"},
        {"True", "refused"},
        {R"("unterminated)", "refused"},
        {"\"tab\there\"", "refused"},
        {std::string("\"nul\0\"", 6), "refused"},
        {std::string("[1]\0", 4), "refused"},
        {R"("\x")", "refused"},
        {R"("\u12g4")", "refused"},
        {R"("\uD800")", "refused"},
        {R"("\uDC00")", "refused"},
        {R"("\uD800\uD800\uDC00")", "refused"},
        {"\"\xc3\"", "refused"},
        {"\"\x80\"", "refused"},
        {"\"\xf8\x80\x80\x80\x80\"", "refused"},
        {"\"\xc3\\n\"", "refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadOrRefused(c.text), c.read) << c.text;
        EXPECT_EQ(LibraryReadOrRefused(c.text), c.read) << c.text;
    }
}

// A surrogate pair is the code point JSON makes of it, 0x10000 + ((high -
// 0xD800) << 10) + (low - 0xDC00), escaped or as raw halves; lone or
// misordered halves stay refused. Joined by OR, as the library reader still
// joins them, a pair gives the character 0x10000 lower where bit 6 of high -
// 0xD800 is set.
TEST(JsonReader, JoinsSurrogatePairsByAddition) {
    struct Case {
        std::string text;
        std::string added;  // written compactly, or "refused"
        std::string ored;   // the same, read by the library
    };
    const std::string u10000 = "\xf0\x90\x80\x80", u20000 = "\xf0\xa0\x80\x80";
    const std::string ufffff = "\xf3\xbf\xbf\xbf", u10ffff = "\xf4\x8f\xbf\xbf";
    const std::vector<Case> cases = {
        {R"("\ud800\udc00")", '"' + u10000 + '"', '"' + u10000 + '"'},
        {R"("\ud840\udc00")", '"' + u20000 + '"', '"' + u10000 + '"'},
        {R"("\uD83D\uDE00")", "\"\xf0\x9f\x98\x80\"", "\"\xf0\x9f\x98\x80\""},  // U+1F600
        {R"("\ud87e\udc04")", "\"\xf0\xaf\xa0\x84\"", "\"\xf0\x9f\xa0\x84\""},  // U+2F804
        {R"("\ud8c0\udc00")", "\"\xf1\x80\x80\x80\"", "\"\xf0\xb0\x80\x80\""},  // U+40000
        {R"("\udbbf\udfff")", '"' + ufffff + '"', '"' + ufffff + '"'},
        {R"("\udbff\udfff")", '"' + u10ffff + '"', '"' + ufffff + '"'},
        {R"("a\ud840b\udc00c")", "\"ab" + u20000 + "c\"", "\"ab" + u10000 + "c\""},
        {"\"\xed\xa1\x80\xed\xb0\x80\"", '"' + u20000 + '"', '"' + u10000 + '"'},
        {R"({"\ud840\udc00":"\udbff\udfff"})", "{\"" + u20000 + "\":\"" + u10ffff + "\"}",
         "{\"" + u10000 + "\":\"" + ufffff + "\"}"},
        {R"("\ud840")", "refused", "refused"},
        {R"("\udc00")", "refused", "refused"},
        {R"("\udc00\ud840")", "refused", "refused"},
        {R"("\ud840\ud840\udc00")", "refused", "refused"},
        {R"("\ud840\u0041")", "refused", "refused"},
        {"\"\xed\xa1\x80\"", "refused", "refused"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ReadOrRefused(c.text), c.added) << c.text;
        EXPECT_EQ(ReadOrRefused(c.text, SurrogatePairJoin::OR_AS_BEFORE), c.ored) << c.text;
        EXPECT_EQ(LibraryReadOrRefused(c.text), c.ored) << c.text;
    }
}

// The old joining's text of each string value that reads as the given text
// and that it read otherwise; nothing where no string was written so.
TEST(JsonReader, FindsTheOldJoiningsTextsOfAString) {
    const std::string u10000 = "\xf0\x90\x80\x80", u20000 = "\xf0\xa0\x80\x80";
    const std::string ufffff = "\xf3\xbf\xbf\xbf", u10ffff = "\xf4\x8f\xbf\xbf";
    struct Case {
        std::string text;
        std::string decoded;
        std::vector<std::string> readings;
    };
    const std::vector<Case> cases = {
        {R"({"params":["p\ud840\udc00",60]})", "p" + u20000, {"p" + u10000}},
        // One per string, in text order; other strings are not looked at.
        {R"([["\ud840\udc00"],"x",{"k":"\ud840\udc00"}])", u20000, {u10000, u10000}},
        // Raw characters were read as they are, escaped or not beside them.
        {"[\"" + u20000 + R"(\udbff\udfff"])", u20000 + u10ffff, {u20000 + ufffff}},
        {"[\"" + u20000 + "\"]", u20000, {}},
        // Pairs both joinings read alike.
        {R"(["\ud800\udc00\udbbf\udfff"])", u10000 + ufffff, {}},
        // A member name is no passphrase; another string's text does not count.
        {R"({"\ud840\udc00":1})", u20000, {}},
        {R"(["\ud840\udc00"])", u20000 + "x", {}},
        {R"(["\ud840\udc00")", u20000, {}},
        // What follows a NUL is kept: the caller cuts where it reads.
        {R"(["\ud840\udc00\u0000\ud840\udc00"])",
         u20000 + std::string(1, '\0') + u20000,
         {u10000 + std::string(1, '\0') + u10000}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const SecureText& reading : OldJoiningReadings(c.text, c.decoded)) {
            got.emplace_back(reading.begin(), reading.end());
        }
        EXPECT_EQ(got, c.readings) << c.text;
    }
    // The texts lie in the secure pool (that nothing is left in freed heap
    // blocks is the freed-block tests' part).
    const uint64_t before = GetSecureMemoryPool().GetStats().used;
    const std::vector<SecureText> readings = OldJoiningReadings(R"(["\ud840\udc00"])", u20000);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_GE(GetSecureMemoryPool().GetStats().used, before + 4);
}

// The reader's members are the library reader's: their kinds as well as
// their texts, and a name's value is found by name.
TEST(JsonReader, GivesTheTreeOfTheLibraryReader) {
    const std::string text =
        R"({"method":"walletpassphrase","params":{"passphrase":"pass","timeout":600},)"
        R"("id":["1",1,true,null,{}]})";
    UniValue read;
    ASSERT_TRUE(ReadJsonWithoutCopies(text, read));
    EXPECT_EQ(find_value(read, "method").get_str(), "walletpassphrase");
    EXPECT_EQ(find_value(read["params"], "passphrase").get_str(), "pass");
    EXPECT_EQ(find_value(read["params"], "timeout").get_int(), 600);
    const UniValue& id = read["id"];
    ASSERT_EQ(id.size(), 5u);
    EXPECT_TRUE(id[0].isStr());
    EXPECT_TRUE(id[1].isNum());
    EXPECT_TRUE(id[2].isTrue());
    EXPECT_TRUE(id[3].isNull());
    EXPECT_TRUE(id[4].isObject());
    EXPECT_EQ(read.getKeys(), (std::vector<std::string>{"method", "params", "id"}));
}

// Where a member is written: the exact text of its value, escapes, quotes
// and nesting kept, white space around it left out.
TEST(JsonReader, GivesTheTextOfAMemberAsWritten) {
    const std::string u20000 = "\xf0\xa0\x80\x80";
    const std::string array = R"( [ 1 , "a\u0041" ,[2, [3]],{"k" : "v"} ,"\ud840\udc00"] )";
    const std::vector<std::optional<std::string>> elements = {
        "1", R"("a\u0041")", "[2, [3]]", R"({"k" : "v"})", R"("\ud840\udc00")", std::nullopt};
    for (size_t i = 0; i < elements.size(); ++i) {
        const std::optional<std::string_view> text = JsonElementText(array, i);
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, elements[i]) << i;
    }
    struct Case {
        std::string text;
        std::string name;
        DuplicateName which;
        std::optional<std::string> written;
    };
    const std::string object =
        R"({"a":1, "b" : {"a":[1]}, "p\u0061ram" :"x", "\ud840\udc00":true, "a" : "two" })";
    const std::vector<Case> cases = {
        {object, "a", DuplicateName::FIRST, "1"},
        {object, "a", DuplicateName::LAST, R"("two")"},
        {object, "b", DuplicateName::LAST, R"({"a":[1]})"},
        // Names as they read, not as written.
        {object, "param", DuplicateName::FIRST, R"("x")"},
        {object, "p\\u0061ram", DuplicateName::FIRST, std::nullopt},
        {object, u20000, DuplicateName::FIRST, "true"},
        // Only the object's own members: not those of a member's value.
        {R"({"b":{"c":1}})", "c", DuplicateName::FIRST, std::nullopt},
        {R"({})", "a", DuplicateName::FIRST, std::nullopt},
        // Not an object, or not one JSON text.
        {R"([{"a":1}])", "a", DuplicateName::FIRST, std::nullopt},
        {R"({"a":1} {"a":2})", "a", DuplicateName::FIRST, std::nullopt},
        {R"({"a":1)", "a", DuplicateName::FIRST, std::nullopt},
        {R"({"a":"\ud840"})", "a", DuplicateName::FIRST, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::optional<std::string_view> text = JsonMemberText(c.text, c.name, c.which);
        EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.written)
            << c.text << " " << c.name;
    }
    for (const char* not_an_array : {R"({"0":1})", R"("[1]")", "[1,", "[1]]", ""}) {
        EXPECT_FALSE(JsonElementText(not_an_array, 0)) << not_an_array;
    }
    // A view into the text itself.
    const std::optional<std::string_view> text = JsonElementText(array, 1);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->data(), array.data() + array.find('"'));
}

}  // namespace
