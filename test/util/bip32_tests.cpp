/*
 * Checks the text form of key derivation paths in both directions. Paths are vectors of 32-bit
 * indexes, in which the top bit stands for the apostrophe in the text. One table is written out
 * and parsed back, a second lists what the parser takes or refuses, and the last test fixes what
 * the output vector holds after repeated and failed calls.
 */
#include <gtest/gtest.h>
#include <util/bip32.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// The hardened bit, 2^31: H | 2 is written 2', and 0xffffffff is 2147483647'.
constexpr uint32_t H = 0x80000000;

TEST(KeyPathTest, Write) {
    const std::pair<std::vector<uint32_t>, std::string> cases[] = {
        {{}, "m"},
        {{H, 1, H | 2}, "m/0'/1/2'"},
        // Chains of the published derivation test vectors.
        {{H, 1, H | 2, 2, 1000000000}, "m/0'/1/2'/2/1000000000"},
        {{0, H | 2147483647, 1, H | 2147483646, 2}, "m/0/2147483647'/1/2147483646'/2"},
        {{0xffffffff}, "m/2147483647'"},
    };
    for (const auto& [path, text] : cases) {
        EXPECT_EQ(WriteKeyPath(path), text);
        // FormatKeyPath leaves out the "m" but keeps the slash after it, so the empty path gives
        // an empty text.
        EXPECT_EQ(FormatKeyPath(path), text.substr(1));
        // Declared inside the loop because the parser appends; a shared vector would still hold
        // the previous path.
        std::vector<uint32_t> parsed;
        EXPECT_TRUE(ParseKeyPath(text, parsed)) << text;
        EXPECT_EQ(parsed, path);
    }
}

TEST(KeyPathTest, Parse) {
    const struct {
        std::string text;
        // An empty optional, written {}, means refused. A text that parses to no elements needs
        // the explicit empty vector, as "m" does.
        std::optional<std::vector<uint32_t>> path;
    } cases[] = {
        {"", std::vector<uint32_t>{}},
        {"m", std::vector<uint32_t>{}},
        {"m/0'/1", std::vector<uint32_t>{H, 1}},
        {"0/1", std::vector<uint32_t>{0, 1}},
        {"m/1/", std::vector<uint32_t>{1}},
        {"m/2147483647", std::vector<uint32_t>{2147483647}},
        {"m/2147483647'", std::vector<uint32_t>{0xffffffff}},
        {"m/007", std::vector<uint32_t>{7}},
        // Indexes from 2^31 up would read as hardened: refused.
        {"m/2147483648", {}},
        {"m/4294967295", {}},
        {"m/2147483648'", {}},
        {"m/4294967296", {}},
        {"0/m", {}},
        {"m/m", {}},
        {"m/0''", {}},
        {"m/0'1", {}},
        {"m/'", {}},
        {"m/0h", {}},
        {"m/+1", {}},
        {"m/-1", {}},
        {"m/ 1", {}},
        {"m//1", {}},
        {"/1", {}},
        {"m/", std::vector<uint32_t>{}},
        {"M/1", {}},
        {"m/0x1", {}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> path;
        EXPECT_EQ(ParseKeyPath(c.text, path), c.path.has_value()) << c.text;
        // For refused texts only the return value is compared, since elements read before the
        // fault stay in the vector.
        if (c.path) {
            EXPECT_EQ(path, *c.path) << c.text;
        }
    }
}

TEST(KeyPathTest, ParseAppendsAndKeepsElementsBeforeAFault) {
    std::vector<uint32_t> path{5};
    EXPECT_TRUE(ParseKeyPath("m/1'", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{5, H | 1}));
    // The 2 is appended before "x" fails, and the 3 after it is never reached. Callers that need
    // all or nothing must discard the vector on failure.
    EXPECT_FALSE(ParseKeyPath("m/2/x/3", path));
    EXPECT_EQ(path, (std::vector<uint32_t>{5, H | 1, 2}));
}

}  // namespace
