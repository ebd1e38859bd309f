/*
 * Checks the two handler factories: a cleanup handler runs its function at most once, on
 * Disconnect or destruction, and a connection handler ends delivery from a Boost signal in either
 * of those ways.
 */
#include <gtest/gtest.h>
#include <interfaces/handler.h>

#include <boost/signals2/signal.hpp>
#include <memory>

namespace {

TEST(Handler, CleanupRunsOnce) {
    int runs = 0;
    {
        auto handler = interfaces::NewCleanupHandler([&runs] { ++runs; });
        handler->Disconnect();
        handler->Disconnect();
        EXPECT_EQ(runs, 1);
    }
    // Destruction after an explicit Disconnect must not run the function again.
    EXPECT_EQ(runs, 1);
    {
        auto handler = interfaces::NewCleanupHandler([&runs] { ++runs; });
    }
    EXPECT_EQ(runs, 2);
    // An empty function is never called.
    { interfaces::NewCleanupHandler(nullptr)->Disconnect(); }
}

TEST(Handler, ConnectionEndsWithTheHandler) {
    boost::signals2::signal<void()> signal;
    int calls = 0;
    auto first = interfaces::NewConnectionHandler(signal.connect([&calls] { ++calls; }));
    auto second = interfaces::NewConnectionHandler(signal.connect([&calls] { calls += 10; }));
    signal();
    EXPECT_EQ(calls, 11);
    first->Disconnect();
    first->Disconnect();
    signal();
    // Both slots gave 1 + 10 = 11; with the first gone the next signal adds only 10, so 21.
    EXPECT_EQ(calls, 21);
    second.reset();
    signal();
    EXPECT_EQ(calls, 21);

    // The signal may go first.
    auto outliving = std::make_unique<boost::signals2::signal<void()>>();
    auto handler = interfaces::NewConnectionHandler(outliving->connect([] {}));
    outliving.reset();
    handler->Disconnect();
    handler.reset();
}

}  // namespace
