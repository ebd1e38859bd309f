/*
 * Raises a stop flag and wakes the sleepers, which test it again after each wait.
 */
#include <threadinterrupt.h>

#include <chrono>
#include <utility>

void InterruptFlag::Raise()
{
    {
        LOCK(m_mutex);
        SetFlag();
    }
    m_cond.notify_all();
}

bool InterruptFlag::SleepForMillis(int64_t ms)
{
    WAIT_LOCK(m_mutex, lock);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        if (FlagUnderLock()) return false;
        // A spurious wake before the deadline loops back to wait out the rest.
        m_cond.wait_until(lock, deadline);
        if (std::chrono::system_clock::now() >= deadline) return !FlagUnderLock();
    }
}

