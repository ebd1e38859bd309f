/*
 * Checks the interruptible sleep flag and the lock macros with real threads and real clocks. Each
 * test owns its flag or mutex, and std::async with std::launch::async supplies the second thread
 * where one must sleep or probe a lock. A probe tries the mutex without blocking and hands its
 * answer back through the future, so a mutex that is taken shows as false and not as a hang.
 */
#include <sync.h>
#include <threadinterrupt.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <system_error>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(InterruptFlag, SleepsAndRaises)
{
    InterruptFlag flag;
    EXPECT_FALSE(flag.IsSet());
    EXPECT_TRUE(flag.SleepForMillis(0));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(flag.SleepForMillis(20));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

    flag.Raise();
    EXPECT_TRUE(flag.IsSet());
    EXPECT_FALSE(flag.SleepForMillis(0));
    // The flag stays raised until Reset, so even an hour's sleep has to return at once.
    EXPECT_FALSE(flag.SleepForMinutes(60));

    flag.Reset();
    EXPECT_FALSE(flag.IsSet());
    EXPECT_TRUE(flag.SleepForMillis(5));
}

TEST(InterruptFlag, RaiseCutsLongSleepsShort)
{
    InterruptFlag flag;
    // Declared before the futures, so destroyed after them: a future from std::async waits for its
    // task on destruction, and the tasks still use these promises and the flag.
    std::promise<void> ready[2];
    std::future<bool> sleepers[2];
    for (int i = 0; i < 2; ++i) {
        sleepers[i] = std::async(std::launch::async, [&flag, &ready, i] {
            ready[i].set_value();
            return flag.SleepForSeconds(3600);
        });
        ready[i].get_future().wait();
    }
    // Raising before a sleeper waits is caught as well: it tests the flag under the lock.
    flag.Raise();
    for (auto& sleeper : sleepers) {
        ASSERT_EQ(sleeper.wait_for(10s), std::future_status::ready);
        EXPECT_FALSE(sleeper.get());
    }
}

TEST(NamedLock, BlockingAndTry)
{
    Mutex mutex;
    {
        LOCK(mutex);
        // Tried from another thread, since the owner of a plain mutex may not try it again. get()
        // ends the attempt while the outer lock is still held.
        std::async(std::launch::async, [&mutex] {
            TRY_LOCK(mutex, locked);
            EXPECT_FALSE(locked);
        }).get();
    }
    TRY_LOCK(mutex, locked);
    EXPECT_TRUE(locked);
}

// Clang follows one lock per function; the nesting is across calls, as in
// the code.
bool LockAndTryAgain(RecursiveMutex& mutex) {
    LOCK(mutex);
    const auto try_again = [&mutex] {
        TRY_LOCK(mutex, again);
        return again;
    };
    return try_again();
}

TEST(NamedLock, RecursiveMutexNests)
{
    RecursiveMutex mutex;
    LOCK(mutex);
    EXPECT_TRUE(LockAndTryAgain(mutex));
}

TEST(ReverseLock, ReleasesForTheScope)
{
    Mutex mutex;
    WAIT_LOCK(mutex, lock);
    // The probe's lock is dropped when its task returns, so a successful probe leaves the mutex
    // free for the reverse lock to take back.
    const auto other_thread_can_lock = [&mutex] {
        return std::async(std::launch::async, [&mutex] {
                   TRY_LOCK(mutex, locked);
                   return static_cast<bool>(locked);
               }).get();
    };
    EXPECT_FALSE(other_thread_can_lock());
    {
        REVERSE_LOCK(lock, mutex);
        EXPECT_FALSE(lock.owns_lock());
        EXPECT_EQ(lock.mutex(), nullptr);
        EXPECT_TRUE(other_thread_can_lock());
    }
    EXPECT_TRUE(lock.owns_lock());
    EXPECT_EQ(lock.mutex(), &mutex);
    EXPECT_FALSE(other_thread_can_lock());
}

TEST(ReverseLock, OfUnownedLockThrows)
{
    Mutex mutex;
    WAIT_LOCK(mutex, lock);
    // Unlocked through the standard base, which clang does not follow: to
    // clang the lock is still held, so this misuse compiles.
    static_cast<NamedLock<Mutex>::base_lock&>(lock).unlock();
    // Unlocking a std::unique_lock that owns nothing throws operation_not_permitted, the code
    // expected below.
    try {
        REVERSE_LOCK(lock, mutex);
        FAIL() << "no throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
}

} // namespace
