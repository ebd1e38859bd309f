#include <threadinterrupt.h>

#include <chrono>
#include <utility>

void InterruptFlag::Raise()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_flag.store(true);
    }
    m_cond.notify_all();
}

bool InterruptFlag::SleepForMillis(int64_t ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(ms);
    while (true) {
        if (m_flag.load()) return false;
        m_cond.wait_until(lock, deadline);
        if (std::chrono::system_clock::now() >= deadline) return !m_flag.load();
    }
}

