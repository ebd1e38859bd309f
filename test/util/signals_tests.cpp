// Stop signals: one the program was started with ignored (as under nohup)
// stays ignored, another is noted; while a StopsDeferred lives the noted
// signal asks for no stop, and afterwards it does again.
#include <gtest/gtest.h>
#include <signal.h>
#include <util/signals.h>

namespace {

TEST(StopSignals, AnIgnoredSignalStaysIgnoredAndADeferralHoldsAStop) {
    // The dispositions go back as they were for the other tests.
    constexpr int COUNT = 5;
    const int signals[COUNT] = {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ};
    struct sigaction saved[COUNT];
    for (int i = 0; i < COUNT; ++i) sigaction(signals[i], nullptr, &saved[i]);
    signal(SIGHUP, SIG_IGN);
    signal(SIGTERM, SIG_DFL);
    ClearStopSignal();
    InstallStopHandlers();
    raise(SIGHUP);
    EXPECT_EQ(StopSignal(), 0);
    EXPECT_FALSE(StopRequested());
    raise(SIGTERM);
    EXPECT_EQ(StopSignal(), SIGTERM);
    EXPECT_TRUE(StopRequested());
    {
        const StopsDeferred outer;
        {
            const StopsDeferred inner;
            EXPECT_FALSE(StopRequested());
        }
        EXPECT_FALSE(StopRequested());
        EXPECT_EQ(StopSignal(), SIGTERM);
    }
    EXPECT_TRUE(StopRequested());
    ClearStopSignal();
    for (int i = 0; i < COUNT; ++i) sigaction(signals[i], &saved[i], nullptr);
}

}  // namespace
