/*
 * Runs CScheduler and SingleThreadedSchedulerClient on real threads and checks which tasks ran, in
 * what order and on which thread. Tasks leave their names in a Trace, while promises hold a task
 * at a known point or report that it was reached. A servicing thread stays in RunTaskLoop() until
 * Stop() is called, so Stop() has to come before the join, either from the test or from a task.
 * Waits for an expected result mostly have a 10 second limit, so that a lost wake-up fails the
 * test and does not hang it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <scheduler.h>
#include <sync.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Records task names in the order they ran, from any thread.
class Trace {
public:
    // The annotation tells Clang's thread-safety analysis that the caller must not already hold
    // the mutex, which this method locks itself.
    void Add(const std::string& name) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_names.push_back(name);
    }
    // Returns a copy made under the lock, so the caller can inspect it while tasks still add
    // names.
    std::vector<std::string> Names() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_names;
    }

private:
    Mutex m_mutex;
    std::vector<std::string> m_names GUARDED_BY(m_mutex);
};

TEST(CScheduler, EarlierFirstSameTimeInOrder) {
    CScheduler scheduler;
    Trace trace;
    // Far enough back that even base + 4s is already past: no task has to wait for its time, and
    // only the queue's ordering decides the result.
    const Clock::time_point base = Clock::now() - 10s;
    scheduler.ScheduleAt([&] { trace.Add("c"); }, base + 2s);
    scheduler.ScheduleAt([&] { trace.Add("a1"); }, base + 1s);
    scheduler.ScheduleAt([&] { trace.Add("a2"); }, base + 1s);
    scheduler.ScheduleAt([&] { trace.Add("first"); }, base);
    scheduler.ScheduleAt([&] { trace.Add("a3"); }, base + 1s);
    // Stops the loop from inside a task. The task after it is overdue too, yet it must not run.
    scheduler.ScheduleAt([&] { scheduler.Stop(); }, base + 3s);
    scheduler.ScheduleAt([&] { trace.Add("after stop"); }, base + 4s);

    // Started only when everything is queued; otherwise the loop could take "c" before the earlier
    // tasks were added.
    std::thread service([&] { scheduler.RunTaskLoop(); });
    service.join();
    EXPECT_THAT(trace.Names(), testing::ElementsAre("first", "a1", "a2", "a3", "c"));
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
}

TEST(CScheduler, NewEarlierTaskWakesTheLoop) {
    CScheduler scheduler;
    Trace trace;
    std::thread service([&] { scheduler.RunTaskLoop(); });
    // One minute away, much longer than the 10 second wait below. A loop that slept until this
    // task without noticing newer ones would fail the test.
    scheduler.ScheduleAfter([&] { trace.Add("late"); }, 60000);
    std::promise<void> ran;
    // Schedules further work from inside a task: no deadlock on the queue lock.
    scheduler.ScheduleAfter(
        [&] {
            trace.Add("soon");
            scheduler.ScheduleAt([&] { ran.set_value(); }, Clock::now());
        },
        10);
    // Waits for the nested task, so both the early wake-up and the scheduling from within a task
    // have worked before Stop().
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    scheduler.Stop();
    service.join();
    EXPECT_THAT(trace.Names(), testing::ElementsAre("soon"));
}

TEST(CScheduler, StopFinishesRunningTaskAndDropsQueued) {
    CScheduler scheduler;
    Trace trace;
    // The two promises pin the task in the middle of its run: "started" tells the test that it is
    // executing, "release" lets it finish.
    std::promise<void> started;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    scheduler.ScheduleAt(
        [&] {
            started.set_value();
            released.wait();
            trace.Add("running");
        },
        Clock::now());
    std::thread service([&] { scheduler.RunTaskLoop(); });
    started.get_future().wait();
    EXPECT_TRUE(scheduler.AreThreadsServicingQueue());
    // The only servicing thread is held inside the first task, so this one is certain to be still
    // queued when Stop() is called.
    scheduler.ScheduleAt([&] { trace.Add("queued"); }, Clock::now());
    // Must return while the task is still running: the release comes only afterwards, so a Stop()
    // that waited for the task would deadlock here.
    scheduler.Stop();
    release.set_value();
    service.join();
    EXPECT_THAT(trace.Names(), testing::ElementsAre("running"));
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
}

TEST(CScheduler, ThrowingTaskLeavesTheLoop) {
    CScheduler scheduler;
    scheduler.ScheduleAt([] { throw std::runtime_error("task failed"); }, Clock::now());
    // The loop runs on the test's own thread so that the exception can be caught; escaping from a
    // std::thread it would end the process.
    EXPECT_THROW(scheduler.RunTaskLoop(), std::runtime_error);
    // The count of servicing threads must also go down when the loop is left by an exception.
    EXPECT_FALSE(scheduler.AreThreadsServicingQueue());
}

TEST(CScheduler, EveryDelayCountsFromTheEndOfARun) {
    constexpr auto DELAY = 20ms;
    constexpr auto RUN = 15ms;
    CScheduler scheduler;
    // Needs no lock: only the service thread touches it until the join.
    std::vector<std::chrono::steady_clock::time_point> starts;
    // Taken before scheduling, so that the first interval cannot be measured too short.
    const auto scheduled = std::chrono::steady_clock::now();
    scheduler.scheduleEvery(
        [&] {
            starts.push_back(std::chrono::steady_clock::now());
            if (starts.size() == 3) {
                scheduler.Stop();
                return;
            }
            std::this_thread::sleep_for(RUN);
        },
        DELAY.count());
    std::thread service([&] { scheduler.RunTaskLoop(); });
    service.join();
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_GE(starts[0] - scheduled, DELAY);
    // Start to start takes at least 15 + 20 = 35 ms; a delay counted from the start of a run would
    // allow 20 ms. There is no upper bound, because a busy machine may run the task late.
    EXPECT_GE(starts[1] - starts[0], DELAY + RUN);
    EXPECT_GE(starts[2] - starts[1], DELAY + RUN);
}

TEST(CScheduler, EveryWithEmptyTaskThrows) {
    CScheduler scheduler;
    // No loop is running, so the exception can only come from Repeat() calling the empty function
    // on this thread.
    EXPECT_THROW(Repeat(scheduler, CScheduler::Function(), 1000), std::bad_function_call);
}

TEST(CScheduler, AdvanceMockTimeShiftsQueuedTasks) {
    CScheduler scheduler;
    std::promise<void> soon_ran;
    std::atomic<bool> late_ran{false};
    std::promise<void> late_done;
    scheduler.ScheduleAfter([&] { soon_ran.set_value(); }, 10000);
    scheduler.ScheduleAfter(
        [&] {
            late_ran = true;
            late_done.set_value();
        },
        90000);
    std::thread service([&] { scheduler.RunTaskLoop(); });

    // Moves the 10 second task into the past, so the waiting loop has to wake and run it at once.
    scheduler.AdvanceMockTime(60);
    EXPECT_EQ(soon_ran.get_future().wait_for(10s), std::future_status::ready);
    // The late task is now about 30 seconds away: 29 more leave it pending.
    scheduler.AdvanceMockTime(29);
    // Roughly one second is still left. The pause gives the service thread time to run the late
    // task if the shift went too far.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(late_ran);
    // 60 + 29 + 1 uses up the full 90 seconds, so the late task is due now.
    scheduler.AdvanceMockTime(1);
    EXPECT_EQ(late_done.get_future().wait_for(10s), std::future_status::ready);

    scheduler.Stop();
    service.join();
}

TEST(CSchedulerDeathTest, AdvanceMockTimeBounds) {
    CScheduler scheduler;
    // Both ends of the accepted range, 1 and 3600 seconds, pass; the values just outside it, 0 and
    // 3601, are fatal.
    scheduler.AdvanceMockTime(1);
    scheduler.AdvanceMockTime(3600);
    EXPECT_DEATH(scheduler.AdvanceMockTime(0), "delta_seconds");
    EXPECT_DEATH(scheduler.AdvanceMockTime(3601), "delta_seconds");
}

TEST(SingleThreadedSchedulerClient, OneAtATimeInOrderOverSeveralThreads) {
    CScheduler scheduler;
    SingleThreadedSchedulerClient client(&scheduler);
    std::vector<int> order;
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::promise<void> all_done;
    constexpr int COUNT = 200;

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { scheduler.RunTaskLoop(); });
    for (int i = 0; i < COUNT; ++i) {
        // The index is captured by value, as the loop variable changes before the callback runs.
        client.AddCallback([&, i] {
            const int now = ++running;
            int seen = max_running;
            // Raises the maximum to "now" without a lock. A failed exchange reloads "seen", so the
            // loop ends as soon as a larger value is stored. Two overlapping callbacks would leave
            // 2 here.
            while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
            }
            order.push_back(i);  // unsynchronised on purpose: one runner at a time
            // Invites the other threads to run in the middle of a callback, which makes an overlap
            // more likely to show.
            std::this_thread::yield();
            --running;
            // Callbacks run in the order added, so the last index means that all the others are
            // done.
            if (i == COUNT - 1) all_done.set_value();
        });
    }
    EXPECT_EQ(all_done.get_future().wait_for(10s), std::future_status::ready);
    scheduler.Stop();
    for (std::thread& t : threads) t.join();

    EXPECT_EQ(max_running, 1);
    // Safe to read without a lock, since all the servicing threads have been joined.
    ASSERT_EQ(order.size(), static_cast<size_t>(COUNT));
    for (int i = 0; i < COUNT; ++i) EXPECT_EQ(order[i], i);
}

TEST(SingleThreadedSchedulerClient, RunningCallbackIsNotPending) {
    CScheduler scheduler;
    SingleThreadedSchedulerClient client(&scheduler);
    Trace trace;
    std::promise<void> started;
    std::promise<void> release;
    std::promise<void> second_done;
    std::shared_future<void> released = release.get_future().share();
    std::thread service([&] { scheduler.RunTaskLoop(); });
    std::thread helper([&] { scheduler.RunTaskLoop(); });

    client.AddCallback([&] {
        started.set_value();
        released.wait();
        trace.Add("first");
    });
    started.get_future().wait();
    // A callback leaves the pending list before it runs, so the count covers only those that have
    // not started.
    EXPECT_EQ(client.PendingCount(), 0u);
    client.AddCallback([&] {
        trace.Add("second");
        second_done.set_value();
    });
    EXPECT_EQ(client.PendingCount(), 1u);
    // A second servicing thread is free, yet the second callback must wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(trace.Names().empty());
    // Only when the first callback returns may the second one start, on whichever thread is free.
    release.set_value();
    EXPECT_EQ(second_done.get_future().wait_for(10s), std::future_status::ready);
    scheduler.Stop();
    service.join();
    helper.join();
    EXPECT_THAT(trace.Names(), testing::ElementsAre("first", "second"));
}

TEST(SingleThreadedSchedulerClient, RunAllPendingDrainsOnTheCaller) {
    CScheduler scheduler;
    SingleThreadedSchedulerClient client(&scheduler);
    Trace trace;
    // No thread services this scheduler, so the callbacks can run only inside RunAllPending(), on
    // this thread.
    const std::thread::id caller = std::this_thread::get_id();
    for (const char* name : {"one", "two", "three"}) {
        client.AddCallback([&, name] {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            trace.Add(name);
            // Added while draining: still run, after the others.
            if (std::string(name) == "one") client.AddCallback([&] { trace.Add("added"); });
        });
    }
    EXPECT_EQ(client.PendingCount(), 3u);
    // Goes on until the list is empty, so a callback added by another callback is run before it
    // returns.
    client.RunAllPending();
    EXPECT_EQ(client.PendingCount(), 0u);
    EXPECT_THAT(trace.Names(), testing::ElementsAre("one", "two", "three", "added"));
}

TEST(SingleThreadedSchedulerClient, ThrowingCallbackDoesNotBlockTheNext) {
    CScheduler scheduler;
    SingleThreadedSchedulerClient client(&scheduler);
    Trace trace;
    client.AddCallback([] { throw std::runtime_error("callback failed"); });
    client.AddCallback([&] { trace.Add("next"); });
    // The exception reaches the caller and ends this drain, with "next" still pending.
    EXPECT_THROW(client.RunAllPending(), std::runtime_error);
    // Runs "next" only if the failed callback was removed and the client no longer counts as busy;
    // a busy mark left behind would keep later callbacks from running.
    client.RunAllPending();
    EXPECT_THAT(trace.Names(), testing::ElementsAre("next"));
}

TEST(SingleThreadedSchedulerClientDeathTest, RunAllPendingWhileServiced) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The whole block runs in the child process, which dies before any join is needed. It first
    // waits until the service thread is counted, because the check would otherwise pass and the
    // expected death would not happen.
    EXPECT_DEATH(
        {
            CScheduler scheduler;
            SingleThreadedSchedulerClient client(&scheduler);
            std::thread service([&] { scheduler.RunTaskLoop(); });
            while (!scheduler.AreThreadsServicingQueue()) std::this_thread::yield();
            client.RunAllPending();
        },
        "AreThreadsServicingQueue");
}

}  // namespace
