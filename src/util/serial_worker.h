// SerialWorker: runs queued jobs one after the other, in the order they
// were queued, on one thread of its own, so that the thread queueing them
// never waits for them.
//
// Lifecycle: the thread starts with the first queued job and ends when Stop
// runs what is still queued and joins it; a later Queue starts a new
// thread. The destructor stops.
//
// Thread safety: every member may be called from any thread; a job must not
// call Wait or Stop on its own worker, and nothing may be queued while a
// Stop is under way.
//
// Errors: a job reports its own; one that throws ends the process, as any
// thread's uncaught exception does.

#ifndef TARNVALE_UTIL_SERIAL_WORKER_H
#define TARNVALE_UTIL_SERIAL_WORKER_H

#include <sync.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <thread>

class SerialWorker {
public:
    // `thread_name` names the worker thread in the log.
    explicit SerialWorker(std::string thread_name);
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void Queue(std::function<void()> job) REQUIRES(!m_mutex);
    // Blocks until every job queued before it has run.
    void Wait() REQUIRES(!m_mutex);
    // Runs what is queued, then joins the thread.
    void Stop() REQUIRES(!m_mutex);

private:
    void Run() REQUIRES(!m_mutex);

    const std::string m_thread_name;
    Mutex m_mutex;
    std::condition_variable m_work_cv;
    std::condition_variable m_done_cv;
    std::deque<std::function<void()>> m_queue GUARDED_BY(m_mutex);
    // Queued or running.
    size_t m_unfinished GUARDED_BY(m_mutex){0};
    bool m_stopping GUARDED_BY(m_mutex){false};
    std::thread m_thread GUARDED_BY(m_mutex);
};

#endif  // TARNVALE_UTIL_SERIAL_WORKER_H
