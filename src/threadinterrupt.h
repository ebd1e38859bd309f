// InterruptFlag: lets one thread ask others to stop, and lets them sleep in
// a way that the request cuts short. Also the handler objects that end a
// notification subscription when disconnected or destroyed.
//
// Thread safety: every InterruptFlag operation may be called from any
// thread; any number of threads may sleep on one flag and a raise wakes them
// all. A Handler may be destroyed on a thread other than its creator's.

#ifndef TARNVALE_THREADINTERRUPT_H
#define TARNVALE_THREADINTERRUPT_H

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class InterruptFlag
{
public:
    InterruptFlag() = default;
    InterruptFlag(const InterruptFlag&) = delete;
    InterruptFlag& operator=(const InterruptFlag&) = delete;

    // Sets the flag and wakes every sleeper.
    void Raise();
    // Clears the flag so the owner can run again; does not wake anyone.
    void Reset() { m_flag.store(false); }
    bool IsSet() const { return m_flag.load(); }

    // Sleeps for `ms` milliseconds of wall-clock time.
    // Returns: true when the whole time passed with the flag clear; false when
    // the flag was set at the start or was raised during the sleep (then the
    // sleep ends promptly).
    [[nodiscard]] bool SleepForMillis(int64_t ms);
    [[nodiscard]] bool SleepForSeconds(int64_t seconds) { return SleepForMillis(seconds * 1000); }
    [[nodiscard]] bool SleepForMinutes(int64_t minutes) { return SleepForMillis(minutes * 60000); }

private:
    std::condition_variable m_cond;
    std::mutex m_mutex;
    std::atomic<bool> m_flag{false};
};

namespace interfaces {

// A subscription: disconnecting or destroying the handler ends it.
class Handler
{
public:
    virtual ~Handler() = default;
    // Ends the subscription; calling it again does nothing.
    virtual void Disconnect() = 0;
};

// A handler that owns the given signal connection.
std::unique_ptr<Handler> NewConnectionHandler(boost::signals2::connection connection);

// A handler that runs `cleanup` once, on Disconnect or at destruction,
// whichever comes first. An empty function is never run.
std::unique_ptr<Handler> NewCleanupHandler(std::function<void()> cleanup);

} // namespace interfaces

#endif // TARNVALE_THREADINTERRUPT_H
