// The key dump's label escape: every byte that is not plain text as "%xx",
// undone exactly; a '%' that two hex digits do not follow stands for itself.
#include <gtest/gtest.h>
#include <wallet/dumpfile.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(DumpFileText, EscapeTable) {
    const struct {
        std::string text;
        std::string escaped;
    } cases[] = {
        {"", ""},         {"plain", "plain"},           {"a b", "a%20b"},
        {"50%", "50%25"}, {"\x00\xff\n"s, "%00%ff%0a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeDumpText(c.text), c.escaped) << c.text;
        EXPECT_EQ(UnescapeDumpText(c.escaped), c.text) << c.escaped;
    }
    const struct {
        std::string escaped;
        std::string text;
    } lenient[] = {
        {"%4", "%4"}, {"%zz", "%zz"}, {"%4g1", "%4g1"}, {"a%", "a%"}, {"%41%", "A%"}, {"%4A", "J"},
    };
    for (const auto& c : lenient) EXPECT_EQ(UnescapeDumpText(c.escaped), c.text) << c.escaped;
}

}  // namespace
