/*
 * Runs both checks twice, so state left by the first round would show.
 */
#include <gtest/gtest.h>
#include <util/sanity.h>

TEST(SanityTest, RuntimeChecksPassAndRepeat) {
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(CheckCRuntimeSanity());
        EXPECT_TRUE(CheckCxxRuntimeSanity());
    }
}
