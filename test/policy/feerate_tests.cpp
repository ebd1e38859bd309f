// Fee rates: rates from paid fees with the extension-block term, fees for
// sizes and weights, and the two text forms.
#include <gtest/gtest.h>
#include <policy/feerate.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct RateCase {
    CAmount fee;
    uint64_t size;
    uint64_t weight;
    CAmount rate;
};

TEST(FeeRate, FromPaidFee) {
    const RateCase cases[] = {
        {1000, 250, 0, 4000},
        {1200, 100, 2, 10000},
        // The extension-block term not covered, or exactly covered.
        {150, 100, 2, 0},
        {200, 100, 2, 0},
        // Covered, but no canonical size to spread the rest over.
        {300, 0, 2, 0},
        {1000, 0, 0, 0},
        // Truncated.
        {1000, 3, 0, 333333},
        // Without extension-block weight a negative fee gives a negative rate.
        {-1000, 250, 0, -4000},
        {-7, 2, 0, -3500},
        // Beyond the 64-bit range the rate is clamped, never wrapped: the
        // fees of prioritised packages reach this.
        {std::numeric_limits<CAmount>::max(), 1, 0, std::numeric_limits<CAmount>::max()},
        {10 * MAX_MONEY, 1000, 0, 10 * MAX_MONEY},
        {10 * MAX_MONEY, 1, 0, std::numeric_limits<CAmount>::max()},
        {-10 * MAX_MONEY, 1, 0, std::numeric_limits<CAmount>::min()},
        // A weight term beyond the range is not covered by any fee.
        {std::numeric_limits<CAmount>::max(), 1, uint64_t{1} << 62, 0},
    };
    for (const RateCase& c : cases) {
        EXPECT_EQ(FeeRate(c.fee, c.size, c.weight).PerKvB(), c.rate)
            << c.fee << " for " << c.size << " vB, weight " << c.weight;
    }
}

struct FeeCase {
    CAmount rate;
    uint64_t size;
    uint64_t weight;
    CAmount fee_for_size;
    CAmount fee_with_weight;
};

TEST(FeeRate, FeesForSizesAndWeights) {
    const FeeCase cases[] = {
        {1000, 250, 3, 250, 550},
        {0, 250, 3, 0, 300},
        // Never rounded down to nothing for a non-zero size.
        {1, 1, 0, 1, 1},
        {-1, 1, 0, -1, -1},
        {0, 1, 0, 0, 0},
        {4000, 0, 0, 0, 0},
        // The weight term is added at size 0 too.
        {4000, 0, 5, 0, 500},
        {1234, 1000, 0, 1234, 1234},
        {1999, 999, 1, 1997, 2097},
        {std::numeric_limits<CAmount>::max(), 2000, 0, std::numeric_limits<CAmount>::max(),
         std::numeric_limits<CAmount>::max()},
        {std::numeric_limits<CAmount>::min(), 2000, 0, std::numeric_limits<CAmount>::min(),
         std::numeric_limits<CAmount>::min()},
        {1000, 1000, uint64_t{1} << 62, 1000, std::numeric_limits<CAmount>::max()},
    };
    for (const FeeCase& c : cases) {
        const FeeRate rate(c.rate);
        EXPECT_EQ(rate.FeeForSize(c.size), c.fee_for_size) << c.rate << " at " << c.size;
        EXPECT_EQ(rate.FeeForSizeAndMwebWeight(c.size, c.weight), c.fee_with_weight)
            << c.rate << " at " << c.size << ", weight " << c.weight;
    }
}

TEST(FeeRate, TextForms) {
    struct TextCase {
        CAmount rate;
        std::string per_kvb;
        std::string per_vb;
    };
    const TextCase cases[] = {
        {1000, "0.00001000 TARNV/kvB", "1.000 dlm/vB"},
        {123456, "0.00123456 TARNV/kvB", "123.456 dlm/vB"},
        {0, "0.00000000 TARNV/kvB", "0.000 dlm/vB"},
        {250000000, "2.50000000 TARNV/kvB", "250000.000 dlm/vB"},
        {-1500, "-0.00001500 TARNV/kvB", "-1.500 dlm/vB"},
        {std::numeric_limits<CAmount>::min(), "-92233720368.54775808 TARNV/kvB",
         "-9223372036854775.808 dlm/vB"},
    };
    for (const TextCase& c : cases) {
        EXPECT_EQ(FeeRate(c.rate).ToString(), c.per_kvb);
        EXPECT_EQ(FeeRate(c.rate).ToString(FeeMode::Economical), c.per_kvb);
        EXPECT_EQ(FeeRate(c.rate).ToString(FeeMode::DlmPerVByte), c.per_vb);
    }
}

TEST(FeeRate, RoundedFromFloatingPoint) {
    constexpr CAmount max = std::numeric_limits<CAmount>::max();
    constexpr CAmount min = std::numeric_limits<CAmount>::min();
    const struct {
        double value;
        CAmount rate;
    } cases[] = {
        {0, 0},
        {0.5, 1},
        {-0.5, -1},
        {2.4999, 2},
        {1999.5, 2000},
        {-1999.5, -2000},
        // Beyond the range: its nearest end, never a wrapped value.
        {9223372036854775808.0, max},
        {1e300, max},
        {std::numeric_limits<double>::infinity(), max},
        {-9223372036854775808.0, min},
        {-1e300, min},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(RoundedFeeRate(c.value), FeeRate(c.rate)) << c.value;
}

TEST(FeeRate, ComparesByRate) {
    EXPECT_EQ(FeeRate(1000), FeeRate(4000, 4000));
    EXPECT_LT(FeeRate(999), FeeRate(1000));
    EXPECT_GT(FeeRate(1), FeeRate());
    EXPECT_EQ(FeeRate(), FeeRate(0));
}

TEST(FeeRateDeath, SizesBeyondSigned64BitBreakThePrecondition) {
    const uint64_t too_big = uint64_t(std::numeric_limits<int64_t>::max()) + 1;
    EXPECT_DEATH(FeeRate(1, too_big, 0), "nBytes_ <= uint64_t");
    EXPECT_DEATH(FeeRate(1, 1, too_big), "mweb_weight <= uint64_t");
    EXPECT_DEATH(FeeRate(1).FeeForSize(too_big), "nBytes_ <= uint64_t");
}

}  // namespace
