// The lock statements' run-time ownership record (TARNVALE_CHECK_LOCKS),
// AssertLockHeld and AssertLockNotHeld on it, the hold a parent thread
// keeps for its helpers, and WITH_LOCK's forms.
#include <gtest/gtest.h>
#include <sync.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// Runs `inside` with `mutex` taken in another function, where clang does
// not follow it (so that an assertion clang would refuse can be made).
template <typename MutexType, typename Inside>
void UnderLock(MutexType& mutex, const Inside& inside) {
    LOCK(mutex);
    inside();
}

struct Guarded {
    Mutex mutex;
    std::string text GUARDED_BY(mutex) = "kept";
    int count GUARDED_BY(mutex) = 1;
    bool flag GUARDED_BY(mutex) = false;
    bool other_flag GUARDED_BY(mutex) = false;
};

TEST(WithLock, ValueAndVoidForms) {
    Guarded g;
    // A copy: later changes do not reach it.
    const std::string copy = WITH_LOCK(g.mutex, g.text);
    WITH_LOCK(g.mutex, g.text += " and changed");
    EXPECT_EQ(copy, "kept");
    EXPECT_EQ(WITH_LOCK(g.mutex, g.text), "kept and changed");
    // Commas inside the expression, and a void expression.
    EXPECT_EQ(WITH_LOCK(g.mutex, std::max(g.count, 7)), 7);
    WITH_LOCK(g.mutex, (void)++g.count);
    EXPECT_EQ(WITH_LOCK(g.mutex, g.count), 2);
    // The lock is released once the value is out.
    TRY_LOCK(g.mutex, locked);
    EXPECT_TRUE(locked);
}

#ifdef TARNVALE_CHECK_LOCKS

bool Held(const Mutex& mutex) { return sync_detail::HeldByThisThread(mutex.Own()); }
bool Held(const RecursiveMutex& mutex) { return sync_detail::HeldByThisThread(mutex.Own()); }

// What another thread sees.
bool HeldElsewhere(const Mutex& mutex) {
    return std::async(std::launch::async, [&mutex] { return Held(mutex); }).get();
}

TEST(LockOwnership, EachStatementRecordsAndForgetsItsMutex) {
    struct Case {
        const char* name;
        // Takes `a` (and maybe `b`) its way; returns whether this thread was
        // seen holding what it took, and not what it gave up.
        std::function<bool(Mutex& a, Mutex& b)> take;
    };
    const std::vector<Case> cases{
        {"LOCK",
         [](Mutex& a, Mutex&) {
             LOCK(a);
             return Held(a) && !HeldElsewhere(a);
         }},
        {"LOCK2",
         [](Mutex& a, Mutex& b) {
             LOCK2(a, b);
             return Held(a) && Held(b);
         }},
        {"TRY_LOCK taken",
         [](Mutex& a, Mutex&) {
             TRY_LOCK(a, locked);
             return locked && Held(a);
         }},
        {"TRY_LOCK refused",
         [](Mutex& a, Mutex&) {
             bool held_after_refusal = true;
             UnderLock(a, [&] {
                 std::async(std::launch::async, [&] {
                     TRY_LOCK(a, locked);
                     held_after_refusal = locked || Held(a);
                 }).get();
             });
             return !held_after_refusal;
         }},
        {"WAIT_LOCK, REVERSE_LOCK",
         [](Mutex& a, Mutex&) {
             WAIT_LOCK(a, lock);
             bool seen = Held(a);
             {
                 REVERSE_LOCK(lock, a);
                 seen = seen && !Held(a);
             }
             return seen && Held(a);
         }},
        {"the lock object's unlock and lock",
         [](Mutex& a, Mutex&) {
             WAIT_LOCK(a, lock);
             lock.unlock();
             const bool released = !Held(a);
             lock.lock();
             return released && Held(a);
         }},
        {"the mutex's own lock and unlock",
         [](Mutex& a, Mutex&) {
             a.lock();
             const bool held = Held(a);
             a.unlock();
             return held;
         }},
        {"WITH_LOCK", [](Mutex& a, Mutex&) { return WITH_LOCK(a, Held(a)); }},
    };
    for (const Case& c : cases) {
        Mutex a;
        Mutex b;
        EXPECT_TRUE(c.take(a, b)) << c.name;
        EXPECT_FALSE(Held(a)) << c.name;
        EXPECT_FALSE(Held(b)) << c.name;
    }
}

TEST(LockOwnership, RecursiveTakesCountEach) {
    RecursiveMutex mutex;
    {
        LOCK(mutex);
        UnderLock(mutex, [&] { EXPECT_TRUE(Held(mutex)); });
        // One take given back: still held.
        EXPECT_TRUE(Held(mutex));
    }
    EXPECT_FALSE(Held(mutex));
}

// A condition variable gives the mutex up and takes it back beneath the
// lock object: the waiter does not own it while another thread does, and
// owns it again when the wait returns.
TEST(LockOwnership, SurvivesConditionVariableWaits) {
    Guarded g;
    std::condition_variable cv;
    std::promise<bool> waiter_held_after;
    std::thread waiter([&] {
        WAIT_LOCK(g.mutex, lock);
        g.flag = true;
        cv.notify_all();
        cv.wait(lock, [&]() REQUIRES(g.mutex) { return g.other_flag; });
        waiter_held_after.set_value(Held(g.mutex));
    });
    {
        WAIT_LOCK(g.mutex, lock);
        cv.wait(lock, [&]() REQUIRES(g.mutex) { return g.flag; });
        // The waiter is in its wait: this thread holds the mutex now.
        AssertLockHeld(g.mutex);
        g.other_flag = true;
    }
    cv.notify_all();
    EXPECT_TRUE(waiter_held_after.get_future().get());
    waiter.join();
    EXPECT_FALSE(Held(g.mutex));
}

class LockAssertionDeath : public ::testing::Test {
protected:
    // The cases start threads: the child runs the test afresh.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

std::string Where(int line) { return std::string("sync_tests\\.cpp:") + std::to_string(line); }

// Each assertion stands on a line of its own, in a lambda (which clang
// analyses apart, so that the untrue ones compile), and the message must
// name that line.
TEST_F(LockAssertionDeath, NamesTheMutexFileAndLine) {
    Mutex m_guard;
    const int held_line = __LINE__ + 1;
    const auto assert_held = [&] { AssertLockHeld(m_guard); };
    const int not_held_line = __LINE__ + 1;
    const auto assert_not_held = [&] { AssertLockNotHeld(m_guard); };

    EXPECT_DEATH(assert_held(), "m_guard is not held by this thread at .*" + Where(held_line));

    // Held, but by another thread.
    std::promise<void> taken;
    std::promise<void> done;
    std::thread holder([&] {
        LOCK(m_guard);
        taken.set_value();
        done.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_DEATH(assert_held(), "m_guard is not held by this thread at .*" + Where(held_line));
    done.set_value();
    holder.join();

    UnderLock(m_guard, [&] {
        EXPECT_DEATH(assert_not_held(),
                     "m_guard is held by this thread at .*" + Where(not_held_line));
    });
    // True assertions pass.
    assert_not_held();
    UnderLock(m_guard, assert_held);
}

struct ParentState {
    Mutex m_parent;
    int shared GUARDED_BY(m_parent) = 0;
};

TEST_F(LockAssertionDeath, HelpersWorkUnderTheParentsHold) {
    ParentState p;
    {
        LOCK(p.m_parent);
        HOLD_FOR_HELPERS(p.m_parent, held);
        std::thread helper([&] {
            AssertLockHeldByParent(held, p.m_parent);
            ++p.shared;
        });
        helper.join();
        // On the parent's own thread as well.
        AssertLockHeldByParent(held, p.m_parent);
        EXPECT_EQ(p.shared, 1);
        // A helper's own assertion is untrue: it holds nothing.
        const auto helper_asserts = [&] {
            std::thread([&] { AssertLockHeld(p.m_parent); }).join();
        };
        EXPECT_DEATH(helper_asserts(), "p.m_parent is not held by this thread");
    }
    // The hold must end while the parent still holds the lock.
    const auto ends_unheld = [&] {
        WAIT_LOCK(p.m_parent, lock);
        std::optional<HeldForHelpers<Mutex>> hold;
        hold.emplace(p.m_parent, "m_parent", "made_here.cpp", 7);
        REVERSE_LOCK(lock, p.m_parent);
        hold.reset();
    };
    EXPECT_DEATH(ends_unheld(), "m_parent is not held by this thread at made_here\\.cpp:7");
}

#else

TEST(LockOwnership, NotBuilt) {
    GTEST_SKIP() << "built without TARNVALE_CHECK_LOCKS: assertions are compile time only";
}

#endif

}  // namespace
