#include <util/sanity.h>

#include <gtest/gtest.h>

TEST(SanityTest, RuntimeChecksPassAndRepeat)
{
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(CheckCRuntimeSanity());
        EXPECT_TRUE(CheckCxxRuntimeSanity());
    }
}
