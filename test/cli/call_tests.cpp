// The call the client's arguments make, its body and endpoint, and the
// bounded reading of standard input's lines.

#include <cli/call.h>
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each row's params are compared as written JSON, so quotes tell a converted value from a text:
// 0.1 becomes a number, while the label "123" keeps its quotes. A row sets either params or error
// and leaves the other nullptr; the loop picks its branch by params.
TEST(ClientCall, ArgumentsConvertAsTheConsoleTableSays) {
    const struct {
        std::vector<std::string> args;
        bool named;
        const char* params;  // the JSON text, or nullptr for an error
        const char* error;
    } cases[] = {
        // A number where the table lists the parameter, else a string.
        {{"sendtoaddress", "addr", "0.1"}, false, R"(["addr",0.1])", nullptr},
        {{"getblock", "00ab", "2"}, false, R"(["00ab",2])", nullptr},
        {{"setlabel", "addr", "123"}, false, R"(["addr","123"])", nullptr},
        {{"getblockcount"}, false, "[]", nullptr},
        {{"echojson", R"([1,{"a":true}])", "null", "false"},
         false,
         R"([[1,{"a":true}],null,false])",
         nullptr},
        // Beyond the table's positions, texts stay texts.
        {{"echo", "1", "true", "[]"}, false, R"(["1","true","[]"])", nullptr},
        {{"sendtoaddress", "address=x", "amount=1", "comment=42"},
         true,
         R"({"address":"x","amount":1,"comment":"42"})",
         nullptr},
        {{"getblock", "blockhash=h", "verbosity=2"},
         true,
         R"({"blockhash":"h","verbosity":2})",
         nullptr},
        {{"help", "command="}, true, R"({"command":""})", nullptr},
        {{"getblock", "h", "two"}, false, nullptr, "Error parsing JSON: two"},
        {{"sendtoaddress", "amount=0.1.2"}, true, nullptr, "Error parsing JSON: 0.1.2"},
        {{"getblock", "blockhash"},
         true,
         nullptr,
         "No '=' in named argument 'blockhash', this needs to be present for every argument "
         "(even if it is empty)"},
        {{}, false, nullptr, "too few parameters (need at least command)"},
        {{}, true, nullptr, "too few parameters (need at least command)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        if (c.params) {
            const ClientCall call = MakeClientCall(c.args, c.named);
            // Reading args[0] needs a row with at least one argument. The two empty rows expect an
            // error, so they take the other branch.
            EXPECT_EQ(call.method, c.args[0]);
            EXPECT_EQ(call.params.write(), c.params);
        } else {
            try {
                (void)MakeClientCall(c.args, c.named);
                // Reached when MakeClientCall returns instead of throwing; without it such a row
                // would pass unnoticed.
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

TEST(ClientCall, BodyAndEndpoint) {
    EXPECT_EQ(CallBody(MakeClientCall({"getblock", "h", "1"}, false)),
              R"({"method":"getblock","params":["h",1],"id":1})");
    // No wallet and a wallet with an empty name are different requests: the first posts to the
    // root, the second to "/wallet/".
    EXPECT_EQ(EndpointPath(std::nullopt), "/");
    EXPECT_EQ(EndpointPath(std::string()), "/wallet/");
    EXPECT_EQ(EndpointPath(std::string("w1")), "/wallet/w1");
    // The slash is escaped so that the name stays one path segment, and ? and # so that they start
    // no query or fragment. The ü gives two escapes because it is two bytes in UTF-8.
    EXPECT_EQ(EndpointPath(std::string("my wallet/ü?#")), "/wallet/my%20wallet%2F%C3%BC%3F%23");
}

TEST(ClientCall, StandardInputLines) {
    std::istringstream in("one\n\ntwo words\r\nlast");
    std::vector<std::string> lines;
    std::string line;
    while (ReadBoundedLine(in, line)) lines.push_back(line);
    // A carriage return is the argument's; the last line needs no end.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two words\r", "last"}));
    // A read at the end of input also empties the line, so a caller can't take "last" for a new
    // argument.
    EXPECT_FALSE(ReadBoundedLine(in, line));
    EXPECT_EQ(line, "");

    // The newline ends "x" and starts no further, empty line.
    std::istringstream ended("x\n");
    EXPECT_TRUE(ReadBoundedLine(ended, line));
    EXPECT_FALSE(ReadBoundedLine(ended, line));

    std::istringstream empty("");
    EXPECT_FALSE(ReadBoundedLine(empty, line));
}

TEST(ClientCall, AnOverLongLineIsRefusedAtItsLimit) {
    // The limit of 5 counts the text without its newline: "12345" passes and "123456" is refused.
    std::istringstream fits("12345\n123456\nrest\n");
    std::string line;
    ASSERT_TRUE(ReadBoundedLine(fits, line, 5));
    EXPECT_EQ(line, "12345");
    try {
        (void)ReadBoundedLine(fits, line, 5);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "a line on standard input is longer than 5 bytes");
    }
    // The refusal reads no further than the byte past the limit.
    std::string rest;
    // The throw comes once the "6" is read, so the newline is still in the stream and getline
    // gives an empty text. Had the newline been consumed too, this would read "rest".
    std::getline(fits, rest);
    EXPECT_EQ(rest, "");

    // The length alone triggers the refusal; no newline has to follow.
    std::istringstream at_end("123456");
    EXPECT_THROW((void)ReadBoundedLine(at_end, line, 5), std::runtime_error);
}

}  // namespace
