#include <gtest/gtest.h>
#include <util/url.h>

#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

TEST(UrlTest, DecodeUrlComponent) {
    const struct {
        std::string text;
        std::optional<std::string> decoded;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"my%20wallet", "my wallet"},
        {"a+b", "a+b"},
        {"%41%62%2f%2F", "Ab//"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"100%", "100%"},
        {"%zz", "%zz"},
        {"%4", "%4"},
        // A NUL would silently shorten the name: "a%00b" must not name "a".
        {"a%00b", std::nullopt},
        {"%00", std::nullopt},
        {"a\0b"s, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DecodeUrlComponent(c.text), c.decoded) << c.text;
    }
}

}  // namespace
