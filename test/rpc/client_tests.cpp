/*
 * Checks how text arguments become JSON parameters, by position and by name. The first test walks
 * the conversion table and confirms that a listed position or name is parsed as JSON while others
 * stay strings. The two case tables then pin literal inputs, mostly for getblock, against either
 * the compact JSON or the text of the error thrown. No node is needed: the tests call the
 * conversion functions directly.
 */
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <rpc/client.h>

#include <set>
#include <string>
#include <vector>

namespace {

std::string WhatOf(const std::function<void()>& fn) {
    return testlib::WhatOf<std::runtime_error>(fn);
}

TEST(RpcConversion, EveryRowParsesItsParameterAndNoOther) {
    const std::vector<RpcConversionParam>& rows = RpcConversionParams();
    // The row and method counts are pinned, so adding or dropping a conversion has to be matched
    // here. A method with several converted parameters has one row for each, hence more rows than
    // methods.
    EXPECT_EQ(rows.size(), 161u);
    std::set<std::string> methods;
    for (const RpcConversionParam& row : rows) methods.insert(row.method);
    EXPECT_EQ(methods.size(), 84u);

    const RpcConversionTable table(rows);
    for (const RpcConversionParam& row : rows) {
        // Arguments up to the listed one: only listed positions turn into
        // JSON, the others stay strings.
        std::vector<std::string> args(row.position + 2, "7");
        const UniValue params = ConvertRpcParameters(row.method, args);
        ASSERT_EQ(params.size(), args.size());
        for (size_t i = 0; i < args.size(); ++i) {
            // The table is asked about each position because another row of the same method may
            // list it too. For echojson, the row for position 0 sends two arguments and both
            // become numbers.
            const bool listed = table.ConvertsPosition(row.method, static_cast<int>(i));
            EXPECT_EQ(params[i].isNum(), listed) << row.method << " " << i;
            EXPECT_EQ(params[i].isStr(), !listed) << row.method << " " << i;
        }
        // The name "zz" stands for an unlisted parameter, so its 7 must stay a string beside the
        // converted one.
        const UniValue named = ConvertNamedRpcParameters(row.method, {row.name + "=7", "zz=7"});
        EXPECT_TRUE(find_value(named, row.name).isNum()) << row.method << " " << row.name;
        EXPECT_TRUE(find_value(named, "zz").isStr()) << row.method;
    }
}

TEST(RpcConversion, PositionalCases) {
    struct Case {
        std::string method;
        std::vector<std::string> args;
        std::string json;  // or the error text
    };
    const Case cases[] = {
        {"getblock", {"00ab", "2"}, R"(["00ab",2])"},
        {"getblock", {"00ab", "true"}, R"(["00ab",true])"},
        {"help", {"getblock", "2"}, R"(["getblock","2"])"},
        {"nosuch", {"1", "[1]"}, R"(["1","[1]"])"},
        {"sendtoaddress",
         {"addr", "0.1", "a", "b", "false", "true", "6", "x"},
         R"(["addr",0.1,"a","b",false,true,6,"x"])"},
        {"echojson",
         {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         R"([0,1,2,3,4,5,6,7,8,9,"10"])"},
        {"stop", {" 1000 "}, "[1000]"},
        {"getblock", {"h", "\"abc\""}, R"(["h","abc"])"},
        {"getblock", {"h", "[1,2]"}, R"(["h",[1,2]])"},
        {"getblock", {"h", "null"}, R"(["h",null])"},
        {"getblock", {"h", "abc"}, "Error parsing JSON: abc"},
        {"getblock", {"h", "1,2"}, "Error parsing JSON: 1,2"},
        {"getblock", {"h", ""}, "Error parsing JSON: "},
        {"getblock", {"h", "{"}, "Error parsing JSON: {"},
    };
    for (const Case& c : cases) {
        UniValue params;
        const std::string error = WhatOf([&] { params = ConvertRpcParameters(c.method, c.args); });
        // An empty error means the conversion returned, so its JSON is compared; otherwise the
        // message is. One column thus serves both outcomes.
        EXPECT_EQ(error.empty() ? params.write() : error, c.json) << c.method;
    }
}

TEST(RpcConversion, NamedCases) {
    struct Case {
        std::vector<std::string> args;
        std::string json;  // or the error text
    };
    const Case cases[] = {
        {{"verbosity=2", "blockhash=00ab"}, R"({"verbosity":2,"blockhash":"00ab"})"},
        {{"verbose=true"}, R"({"verbose":true})"},
        {{"name="}, R"({"name":""})"},
        {{"a=1", "b=2", "a=3"}, R"({"a":"3","b":"2"})"},
        {{"x=a=b"}, R"({"x":"a=b"})"},
        {{"x"},
         "No '=' in named argument 'x', this needs to be present for every argument (even "
         "if it is empty)"},
        {{"verbosity=two"}, "Error parsing JSON: two"},
    };
    for (const Case& c : cases) {
        UniValue params;
        const std::string error =
            WhatOf([&] { params = ConvertNamedRpcParameters("getblock", c.args); });
        // The cases split at the first '=', so "x=a=b" gives x the value "a=b". A repeated name
        // keeps its first place but takes the last value: a=1, b=2, a=3 gives a as "3", then b.
        EXPECT_EQ(error.empty() ? params.write() : error, c.json);
    }
}

}  // namespace
