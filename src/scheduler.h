// CScheduler runs tasks at given wall-clock times on the threads that call
// its RunTaskLoop. SingleThreadedSchedulerClient runs a queue of callbacks on
// a scheduler strictly one at a time, in the order they were added.
//
// Thread safety: every operation may be called from any thread; tasks and
// callbacks run with no lock of these classes held, so they may schedule
// tasks or add callbacks themselves.
//
// Ownership: the scheduler owns queued tasks and destroys those left unrun
// at its destruction. A client does not own its scheduler, which must
// outlive it. Destroy a scheduler only after every servicing thread has left
// RunTaskLoop (an assertion).
//
// Errors: an exception thrown by a task leaves RunTaskLoop on that thread.

#ifndef TARNVALE_SCHEDULER_H
#define TARNVALE_SCHEDULER_H

#include <sync.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>

class CScheduler
{
public:
    using Function = std::function<void()>;
    using TimePoint = std::chrono::system_clock::time_point;

    CScheduler() = default;
    ~CScheduler();
    CScheduler(const CScheduler&) = delete;
    CScheduler& operator=(const CScheduler&) = delete;

    // Queues `task` for `time`, after tasks already queued for the same time.
    // A time in the past makes it due at once.
    void ScheduleAt(Function task, TimePoint time) REQUIRES(!taskMutex);
    void ScheduleAfter(Function task, int64_t delay_ms) REQUIRES(!taskMutex);
    // Runs `task` every `delay_ms`, measured from the end of each run; the
    // first run is one delay from now.
    void scheduleEvery(Function task, int64_t delay_ms) REQUIRES(!taskMutex);

    // Services the queue until Stop(); several threads may call it at once.
    void RunTaskLoop() REQUIRES(!taskMutex);
    // Each servicing thread finishes its running task and leaves the loop;
    // queued tasks are not run. The caller then joins those threads.
    void Stop() REQUIRES(!taskMutex);
    bool AreThreadsServicingQueue() const REQUIRES(!taskMutex);

    // Moves every queued task `delta_seconds` earlier (1 to 3600; anything
    // else is an assertion). The clock itself does not change.
    void AdvanceMockTime(int64_t delta_seconds) REQUIRES(!taskMutex);

private:
    mutable Mutex taskMutex;
    std::condition_variable newTaskCondition;
    std::multimap<TimePoint, Function> taskQueue GUARDED_BY(taskMutex);
    int nThreadsServicingQueue GUARDED_BY(taskMutex){0};
    bool fStopRequested GUARDED_BY(taskMutex){false};
};

// Runs `task`, then schedules itself again `delay_ms` after it returns.
// Throws: std::bad_function_call for an empty task.
void Repeat(CScheduler& scheduler, CScheduler::Function task, int64_t delay_ms);

class SingleThreadedSchedulerClient
{
public:
    explicit SingleThreadedSchedulerClient(CScheduler* scheduler) : m_pscheduler(scheduler) {}
    SingleThreadedSchedulerClient(const SingleThreadedSchedulerClient&) = delete;
    SingleThreadedSchedulerClient& operator=(const SingleThreadedSchedulerClient&) = delete;

    // Queues `callback` after all earlier ones; it runs on a servicing thread
    // once every earlier callback has returned.
    void AddCallback(std::function<void()> callback) REQUIRES(!m_pending_mutex);
    // Runs every pending callback on the calling thread. Only while no thread
    // services the scheduler (an assertion).
    void RunAllPending() REQUIRES(!m_pending_mutex);
    // Callbacks waiting to run; the running one is not counted.
    size_t PendingCount() REQUIRES(!m_pending_mutex);

private:
    void ScheduleIfIdle() REQUIRES(!m_pending_mutex);
    void RunNextCallback() REQUIRES(!m_pending_mutex);
    // After a callback, returned or thrown: lets the next one be scheduled.
    void FinishCallback() REQUIRES(!m_pending_mutex);

    CScheduler* m_pscheduler;
    Mutex m_pending_mutex;
    std::list<std::function<void()>> m_pending_callbacks GUARDED_BY(m_pending_mutex);
    bool m_callback_running GUARDED_BY(m_pending_mutex){false};
};

#endif // TARNVALE_SCHEDULER_H
