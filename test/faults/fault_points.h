// Arming libfiu's POSIX failure points from a test running under
// `fiu-run -x`: the Nth call of a point on the arming thread fails with EIO.
#ifndef TARNVALE_TEST_FAULTS_FAULT_POINTS_H
#define TARNVALE_TEST_FAULTS_FAULT_POINTS_H

#include <fiu-control.h>
#include <fiu.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace faults {

// `fiu-run` sets the library up before main; a binary started without it
// must still not crash on its first arming (the points then never fail,
// and the tests say so).
inline const int g_fiu_ready = fiu_init(0);

// Calls of the armed points so far, and the one that fails (0: none).
inline std::atomic<int> g_calls{0};
inline std::atomic<int> g_fail_at{0};
inline std::thread::id g_thread;
// When set, also true on a thread whose calls are made for the arming
// thread (such as a helper committing its files ahead): they count too.
inline bool (*g_acting_for_thread)() = nullptr;

// Sets g_acting_for_thread for a scope, so that it cannot reach later tests.
class ActingForThread {
public:
    explicit ActingForThread(bool (*acting)()) { g_acting_for_thread = acting; }
    ~ActingForThread() { g_acting_for_thread = nullptr; }
    ActingForThread(const ActingForThread&) = delete;
    ActingForThread& operator=(const ActingForThread&) = delete;
};

inline int FailNth(const char*, int*, void**, unsigned int*) {
    if (std::this_thread::get_id() != g_thread &&
        (g_acting_for_thread == nullptr || !g_acting_for_thread())) {
        return 0;
    }
    return ++g_calls == g_fail_at ? 1 : 0;
}

// Arms `point` to fail at its nth call; n = 0 only counts the calls.
inline void Arm(const char* point, int n) {
    g_thread = std::this_thread::get_id();
    g_calls = 0;
    g_fail_at = n;
    ASSERT_EQ(fiu_enable_external(point, 1, reinterpret_cast<void*>(EIO), 0, FailNth), 0);
}

inline void Disarm(const char* point) { fiu_disable(point); }

}  // namespace faults

#endif  // TARNVALE_TEST_FAULTS_FAULT_POINTS_H
