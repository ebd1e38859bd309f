/*
 * Checks the mapping between filter type names and enum values: a name must match exactly, and an
 * unset type has no name and appears in no list.
 */
#include <blockfilter.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(BlockFilterTypes, NamesMatchExactly) {
    const struct {
        std::string name;
        bool known;
    } cases[] = {{"basic", true}, {"Basic", false}, {"", false},        {"basic ", false},
                 {"1", false},    {"0", false},     {"extended", false}};
    for (const auto& c : cases) {
        // Starting from Unset lets the second check show that a refused name such as "Basic" puts
        // no usable type into the output.
        BlockFilterType type = BlockFilterType::Unset;
        EXPECT_EQ(BlockFilterTypeFromName(c.name, type), c.known) << c.name;
        EXPECT_EQ(type, c.known ? BlockFilterType::Basic : BlockFilterType::Unset) << c.name;
    }
}

TEST(BlockFilterTypes, TableLookups) {
    EXPECT_EQ(NameOfBlockFilterType(BlockFilterType::Basic), "basic");
    EXPECT_EQ(NameOfBlockFilterType(BlockFilterType::Unset), "");
    EXPECT_EQ(ListBlockFilterTypes(), "basic");
    EXPECT_EQ(AllBlockFilterTypes(), std::set<BlockFilterType>{BlockFilterType::Basic});
}
