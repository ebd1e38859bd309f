/*
 * Pins the name and version constants, the user agent built from them and the layout of the
 * licence text to exact strings, so a new release number or wording has to be entered here as
 * well.
 */
#include <client_version.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ClientVersion, NamesAndVersion) {
    EXPECT_EQ(std::string(PACKAGE_NAME_TEXT), "Tarnvale Core");
    EXPECT_EQ(CLIENT_NAME, "TarnvaleCore");
    EXPECT_EQ(ClientVersionString(), "v0.21.3.0-f906299");
    EXPECT_EQ(CLIENT_VERSION, 210300);
}

TEST(ClientVersion, UserAgents) {
    const struct {
        int version;
        std::vector<std::string> comments;
        std::string agent;
    } cases[] = {
        {CLIENT_VERSION, {}, "/TarnvaleCore:0.21.3/"},
        {CLIENT_VERSION, {"a", "b"}, "/TarnvaleCore:0.21.3(a; b)/"},
        {CLIENT_VERSION, {"only"}, "/TarnvaleCore:0.21.3(only)/"},
        {CLIENT_VERSION, {"", "x", ""}, "/TarnvaleCore:0.21.3(; x; )/"},
        {210301, {}, "/TarnvaleCore:0.21.3.1/"},
        {1020304, {}, "/TarnvaleCore:1.2.3.4/"},
        {0, {}, "/TarnvaleCore:0.0.0/"},
        // The builder neither checks nor escapes: start-up does that first.
        {CLIENT_VERSION, {"x/y(z)"}, "/TarnvaleCore:0.21.3(x/y(z))/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BuildUserAgent(CLIENT_NAME, c.version, c.comments), c.agent);
    }
}

TEST(ClientVersion, LicenseTextLayout) {
    const std::string text = LicenseText();
    // With start 0, rfind can match only at the very beginning, so this is a prefix test.
    EXPECT_EQ(text.rfind("Copyright (C) 2011-2024 The Tarnvale developers\n", 0), 0u) << text;
    // An empty line after the copyright part and after the source sentence,
    // and a line break at the end.
    const size_t contribute = text.find("\n\nPlease contribute if you find Tarnvale Core useful. ");
    ASSERT_NE(contribute, std::string::npos) << text;
    // Starting at the previous hit checks the order as well as the presence.
    const size_t source = text.find("\nThe source code is available from <", contribute);
    ASSERT_NE(source, std::string::npos) << text;
    const size_t experimental = text.find(".\n\nThis is experimental software.\n", source);
    EXPECT_NE(experimental, std::string::npos) << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
