/*
 * Runs queued tasks in order of due time on whichever threads are inside RunTaskLoop, and on top
 * of that runs a client's callbacks one after another. taskMutex guards the queue, the thread
 * count and the stop flag, and a change that waiting threads must see is followed by a
 * notification on newTaskCondition. A SingleThreadedSchedulerClient keeps its own list under its
 * own mutex and, while idle, asks the scheduler for a run of RunNextCallback; each finished
 * callback asks for the next one.
 */
#include <scheduler.h>

#include <cassert>
#include <utility>

CScheduler::~CScheduler()
{
    assert(nThreadsServicingQueue == 0);
}

void CScheduler::ScheduleAt(Function task, TimePoint time)
{
    {
        LOCK(taskMutex);
        // Equal keys go after existing ones, so same-time tasks keep their order.
        taskQueue.emplace(time, std::move(task));
    }
    newTaskCondition.notify_one();
}

void CScheduler::ScheduleAfter(Function task, int64_t delay_ms)
{
    ScheduleAt(std::move(task),
               std::chrono::system_clock::now() + std::chrono::milliseconds(delay_ms));
}

void Repeat(CScheduler& scheduler, CScheduler::Function task, int64_t delay_ms)
{
    // The next run is queued only once this one has returned, so runs of one repeated task never
    // overlap. A task that throws is not queued again.
    task();
    scheduler.ScheduleAfter([&scheduler, task, delay_ms] { Repeat(scheduler, task, delay_ms); },
                            delay_ms);
}

void CScheduler::scheduleEvery(Function task, int64_t delay_ms)
{
    ScheduleAfter([this, task, delay_ms] { Repeat(*this, task, delay_ms); }, delay_ms);
}

void CScheduler::RunTaskLoop()
{
    WAIT_LOCK(taskMutex, lock);
    ++nThreadsServicingQueue;
    try {
        while (!fStopRequested) {
            while (!fStopRequested && taskQueue.empty()) {
                newTaskCondition.wait(lock);
            }
            // Re-reads the earliest time after every wake-up, so a newly added
            // earlier task is noticed.
            while (!fStopRequested && !taskQueue.empty()) {
                // Copied, since the wait releases taskMutex and another thread may erase this
                // entry meanwhile.
                const TimePoint due = taskQueue.begin()->first;
                newTaskCondition.wait_until(lock, due);
                if (std::chrono::system_clock::now() >= due) break;
            }
            // Another servicing thread may have taken the task meanwhile.
            if (fStopRequested || taskQueue.empty()) continue;

            // Taken out before the lock is released, so that no other servicing thread can run the
            // same task.
            Function task = std::move(taskQueue.begin()->second);
            taskQueue.erase(taskQueue.begin());
            {
                REVERSE_LOCK(lock, taskMutex);
                task();
            }
        }
    } catch (...) {
        --nThreadsServicingQueue;
        throw;
    }
    --nThreadsServicingQueue;
    newTaskCondition.notify_one();
}

void CScheduler::Stop()
{
    {
        LOCK(taskMutex);
        fStopRequested = true;
    }
    newTaskCondition.notify_all();
}

bool CScheduler::AreThreadsServicingQueue() const
{
    LOCK(taskMutex);
    return nThreadsServicingQueue != 0;
}

void CScheduler::AdvanceMockTime(int64_t delta_seconds)
{
    assert(delta_seconds >= 1 && delta_seconds <= 3600);
    {
        LOCK(taskMutex);
        const auto delta = std::chrono::seconds(delta_seconds);
        std::multimap<TimePoint, Function> shifted;
        // Inserting at the end in the old order keeps same-time tasks in order.
        for (auto& [time, task] : taskQueue) {
            shifted.emplace_hint(shifted.end(), time - delta, std::move(task));
        }
        taskQueue = std::move(shifted);
    }
    newTaskCondition.notify_one();
}

void SingleThreadedSchedulerClient::AddCallback(std::function<void()> callback)
{
    assert(m_pscheduler);
    {
        LOCK(m_pending_mutex);
        m_pending_callbacks.push_back(std::move(callback));
    }
    ScheduleIfIdle();
}

void SingleThreadedSchedulerClient::ScheduleIfIdle()
{
    {
        LOCK(m_pending_mutex);
        if (m_callback_running || m_pending_callbacks.empty()) return;
    }
    m_pscheduler->ScheduleAt([this] { RunNextCallback(); }, std::chrono::system_clock::now());
}

void SingleThreadedSchedulerClient::RunNextCallback()
{
    std::function<void()> callback;
    {
        LOCK(m_pending_mutex);
        // Several runs can be queued for one callback, as two AddCallback calls may both find the
        // client idle. The extra run ends here and leaves the order intact.
        if (m_callback_running || m_pending_callbacks.empty()) return;
        m_callback_running = true;
        callback = std::move(m_pending_callbacks.front());
        m_pending_callbacks.pop_front();
    }
    // Also when the callback throws.
    struct Finish {
        SingleThreadedSchedulerClient& client;
        ~Finish() { client.FinishCallback(); }
    } finish{*this};
    callback();
}

void SingleThreadedSchedulerClient::FinishCallback()
{
    {
        LOCK(m_pending_mutex);
        m_callback_running = false;
    }
    // Must come after the flag is cleared: ScheduleIfIdle does nothing while m_callback_running is
    // set, and the remaining callbacks would then wait for the next AddCallback.
    ScheduleIfIdle();
}

void SingleThreadedSchedulerClient::RunAllPending()
{
    assert(!m_pscheduler->AreThreadsServicingQueue());
    bool should_continue = true;
    while (should_continue) {
        RunNextCallback();
        LOCK(m_pending_mutex);
        should_continue = !m_pending_callbacks.empty();
    }
}

size_t SingleThreadedSchedulerClient::PendingCount()
{
    LOCK(m_pending_mutex);
    return m_pending_callbacks.size();
}
