#include <gtest/gtest.h>
#include <rpc/json_reader.h>
#include <univalue.h>

#include <string>
#include <vector>

namespace {

// The reader's answer for `text`: its tree written compactly, or "refused".
std::string ReadOrRefused(const std::string& text) {
    UniValue value(UniValue::VSTR, "left over");
    if (!ReadJsonWithoutCopies(text, value)) {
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
// understood as before.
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
        // Escapes; \u pairs make one code point.
        {R"("a\"\\\/\b\f\n\r\t")", R"("a\"\\/\b\f\n\r\t")"},
        {R"("\u00e9\uD83D\uDE00")", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
        // A surrogate half may wait across plain characters for its pair.
        {R"("\uD800a\uDC00")", "\"a\xf0\x90\x80\x80\""},
        // Raw UTF-8 is decoded and written again: an overlong form comes
        // out short, raw surrogate halves pair up.
        {"\"\xc3\xa9\"", "\"\xc3\xa9\""},
        {"\"\xc0\xaf\"", R"("/")"},
        {"\"\xed\xa0\x80\xed\xb0\x80\"", "\"\xf0\x90\x80\x80\""},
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

}  // namespace
