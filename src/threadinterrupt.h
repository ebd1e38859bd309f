// InterruptFlag: lets one thread ask others to stop, and lets them sleep in
// a way that the request cuts short.
//
// Thread safety: every InterruptFlag operation may be called from any
// thread; any number of threads may sleep on one flag and a raise wakes them
// all.

#ifndef TARNVALE_THREADINTERRUPT_H
#define TARNVALE_THREADINTERRUPT_H

#include <sync.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>

class InterruptFlag
{
public:
    InterruptFlag() = default;
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    // Sets the flag and wakes every sleeper.
    void Raise() REQUIRES(!m_mutex);
    // Clears the flag so the owner can run again; does not wake anyone.
    void Reset() { m_flag.store(false); }
    bool IsSet() const { return m_flag.load(); }

    // Sleeps for `ms` milliseconds of wall-clock time.
    // Returns: true when the whole time passed with the flag clear; false when
    // the flag was set at the start or was raised during the sleep (then the
    // sleep ends promptly).
    [[nodiscard]] bool SleepForMillis(int64_t ms) REQUIRES(!m_mutex);
    [[nodiscard]] bool SleepForSeconds(int64_t seconds) REQUIRES(!m_mutex) {
        return SleepForMillis(seconds * 1000);
    }
    [[nodiscard]] bool SleepForMinutes(int64_t minutes) REQUIRES(!m_mutex) {
        return SleepForMillis(minutes * 60000);
    }

private:
    std::condition_variable m_cond;
    // Guards no data (the flag is atomic): a raise under it cannot fall
    // between a sleeper's test of the flag and its wait.
    Mutex m_mutex;
    std::atomic<bool> m_flag{false};
    // The raise and a sleeper's tests of the flag, each under m_mutex.
    void SetFlag() REQUIRES(m_mutex) { m_flag.store(true); }
    bool FlagUnderLock() const REQUIRES(m_mutex) { return m_flag.load(); }
};

#endif // TARNVALE_THREADINTERRUPT_H
