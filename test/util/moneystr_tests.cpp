/*
 * Checks conversion between integer amounts and decimal text, where 100000000 units read as 1.00.
 * Tables test each direction alone, then a round trip feeds formatted text to the parser, without
 * negatives because the parser rejects signs.
 */
#include <gtest/gtest.h>
#include <util/moneystr.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

using namespace std::string_literals;

// Two decimals always remain and further trailing zeros go: 10 gives 0.0000001, 110000000 gives
// 1.10. The minimum matters because its magnitude does not fit in a signed 64-bit integer.
TEST(MoneyStrTest, Format) {
    const std::pair<CAmount, std::string> cases[] = {
        {0, "0.00"},
        {1, "0.00000001"},
        {10, "0.0000001"},
        {100000000, "1.00"},
        {110000000, "1.10"},
        {12345678, "0.12345678"},
        {1000000, "0.01"},
        {-150000000, "-1.50"},
        {-1, "-0.00000001"},
        {2100000000000000, "21000000.00"},
        {std::numeric_limits<CAmount>::max(), "92233720368.54775807"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808"},
    };
    for (const auto& [amount, text] : cases) {
        EXPECT_EQ(FormatAmount(amount), text) << amount;
    }
}

TEST(MoneyStrTest, Parse) {
    const struct {
        // A std::string, so the s-suffixed cases keep their embedded NUL; as a C string, "1\0"
        // would shrink to a valid "1". "\0" and "1" are separate literals because "\01" is one
        // octal escape.
        std::string text;
        std::optional<CAmount> amount;
    } cases[] = {
        {" 1.5 ", 150000000},
        {"\t\n1\r\f\v", 100000000},
        {"1.", 100000000},
        {".5", 50000000},
        {".", 0},
        {"0", 0},
        {"0.00000001", 1},
        {"12.34567890", 1234567890},
        {"9999999999.99999999", 999999999999999999},
        {"21000000", 2100000000000000},
        {"0.000000001", {}},
        {"1 000", {}},
        {"-1", {}},
        {"+1", {}},
        {"12345678901", {}},
        {"1.5x", {}},
        {"1..5", {}},
        {"1e8", {}},
        {"", {}},
        {"   ", {}},
        {"1\0"s, {}},
        {"\0"s
         "1",
         {}},
        {"0x10", {}},
    };
    for (const auto& c : cases) {
        // No accepted text yields a negative, so -42 surviving shows a failed parse left the
        // output untouched.
        CAmount amount = -42;
        EXPECT_EQ(ParseAmountText(c.text, amount), c.amount.has_value()) << c.text;
        EXPECT_EQ(amount, c.amount.value_or(-42)) << c.text;
    }
}

TEST(MoneyStrTest, RoundTrip) {
    for (const CAmount amount : {CAmount{0}, CAmount{1}, CAmount{123456789},
                                 CAmount{2100000000000000}, CAmount{999999999999999999}}) {
        CAmount parsed = -1;
        ASSERT_TRUE(ParseAmountText(FormatAmount(amount), parsed)) << amount;
        EXPECT_EQ(parsed, amount);
    }
}

}  // namespace
