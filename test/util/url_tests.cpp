/*
 * Checks percent decoding and encoding of URL components by table and by a round trip over byte
 * values. Decoding copies malformed escapes unchanged and leaves a plus sign as it is, while a
 * NUL, escaped or raw, gives no result at all. Encoding escapes in upper case, though decoding
 * takes both cases.
 */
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

TEST(UrlTest, EncodeUrlComponent) {
    const struct {
        std::string text;
        std::string encoded;
    } cases[] = {
        {"", ""},
        {"Az09-._~", "Az09-._~"},
        {"my wallet", "my%20wallet"},
        {"a/b?c#d&e=f+g%h", "a%2Fb%3Fc%23d%26e%3Df%2Bg%25h"},
        {"\xe2\x82\xac", "%E2%82%AC"},
        {"\x7f\x01", "%7F%01"},
    };
    for (const auto& c : cases) EXPECT_EQ(EncodeUrlComponent(c.text), c.encoded) << c.text;

    // Every byte but NUL comes back through the decoder.
    std::string all;
    // An int counter is needed, as an unsigned char could never reach 256 and the loop would not
    // end.
    for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
    EXPECT_EQ(DecodeUrlComponent(EncodeUrlComponent(all)), all);
}

}  // namespace
