// The fee-filter quantizer: its grid and how it rounds onto it.
#include <gtest/gtest.h>
#include <policy/fees.h>

#include <iterator>
#include <map>
#include <set>
#include <vector>

namespace {

TEST(FeeFilterQuantizer, GridFromTheIncrementalRate) {
    const FeeFilterQuantizer from_1000(FeeRate(1000));
    const std::set<double>& grid = from_1000.Boundaries();
    // Zero, then 500 * 1.1^n for n from 0 to 103: 104 steps stay within 1e7.
    ASSERT_EQ(grid.size(), 105u);
    const std::vector<double> first(grid.begin(), std::next(grid.begin(), 6));
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[0], 0);
    EXPECT_EQ(first[1], 500);
    EXPECT_DOUBLE_EQ(first[2], 550);
    EXPECT_DOUBLE_EQ(first[3], 605);
    EXPECT_DOUBLE_EQ(first[4], 665.5);
    EXPECT_DOUBLE_EQ(first[5], 732.05);
    EXPECT_LE(*grid.rbegin(), 1e7);
    EXPECT_GT(*grid.rbegin() * 1.1, 1e7);

    // Half of 1 is 0, raised to 1.
    const FeeFilterQuantizer from_1(FeeRate(1));
    // Zero is always the first point, so the second one is where the geometric steps begin.
    EXPECT_EQ(*std::next(from_1.Boundaries().begin()), 1);
    EXPECT_DOUBLE_EQ(*std::next(from_1.Boundaries().begin(), 2), 1.1);
    const FeeFilterQuantizer from_0(FeeRate(0));
    EXPECT_EQ(*std::next(from_0.Boundaries().begin()), 1);
}

TEST(FeeFilterQuantizer, Rounding) {
    FeeFilterQuantizer quantizer(FeeRate(1000));
    // The grid holds fractions but results are whole, so points are truncated: 665.5 comes back as
    // 665. The real top lies below top + 1, which is therefore past the grid's end.
    const CAmount top = static_cast<CAmount>(*quantizer.Boundaries().rbegin());
    const struct {
        // A fee lies between two neighbouring points. One that sits on a point, such as 550, can
        // still drop to the point below, 500.
        CAmount fee;
        CAmount lower;
        CAmount upper;
    } cases[] = {
        {0, 0, 0},       {-5, 0, 0},  {600, 550, 605},     {550, 500, 550},        {665, 605, 665},
        {501, 500, 550}, {1, 0, 500}, {top + 1, top, top}, {1000000000, top, top},
    };
    // With 3000 draws the share's standard deviation is about 0.009, so the tolerance of 0.05
    // leaves chance failures very unlikely.
    constexpr int DRAWS = 3000;
    for (const auto& c : cases) {
        std::map<CAmount, int> seen;
        for (int i = 0; i < DRAWS; ++i) seen[quantizer.Round(c.fee)]++;
        if (c.lower == c.upper) {
            EXPECT_EQ(seen, (std::map<CAmount, int>{{c.lower, DRAWS}})) << c.fee;
            continue;
        }
        // Stops here unless both points were drawn; the map is ordered, so its ends are then the
        // lower and the upper one.
        ASSERT_EQ(seen.size(), 2u) << c.fee;
        EXPECT_EQ(seen.begin()->first, c.lower) << c.fee;
        EXPECT_EQ(seen.rbegin()->first, c.upper) << c.fee;
        // The lower point two times in three.
        EXPECT_NEAR(static_cast<double>(seen[c.lower]) / DRAWS, 2.0 / 3, 0.05) << c.fee;
    }
}

}  // namespace
