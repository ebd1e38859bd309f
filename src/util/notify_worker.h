// NotifyCommandWorker: runs the user's notification commands ("-alertnotify",
// "-blocknotify", "-startupnotify") one after the other, in the order they
// were queued, on one thread of its own, so a slow command delays only the
// commands after it and never the thread that raised the event.
//
// Lifecycle: the thread starts with the first queued command and ends when
// Stop runs what is still queued and joins it; a later Queue starts a new
// thread. The destructor stops.
//
// Thread safety: Queue and Stop may be called from any thread.
//
// Errors: each command goes through RunNotifyCommand (util/datadir.h): its
// placeholders become shell parameters, a failure is only logged.

#ifndef TARNVALE_UTIL_NOTIFY_WORKER_H
#define TARNVALE_UTIL_NOTIFY_WORKER_H

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class NotifyCommandWorker {
public:
    using Placeholders = std::vector<std::pair<std::string, std::string>>;

    // `thread_name` names the worker thread in the log.
    explicit NotifyCommandWorker(std::string thread_name);
    ~NotifyCommandWorker();
    NotifyCommandWorker(const NotifyCommandWorker&) = delete;
    NotifyCommandWorker& operator=(const NotifyCommandWorker&) = delete;

    // Queues the command built from `command_template` with `placeholders`.
    void Queue(std::string command_template, Placeholders placeholders);
    // Runs what is queued, then joins the thread.
    void Stop();

private:
    void Run();

    const std::string m_thread_name;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::pair<std::string, Placeholders>> m_queue;
    bool m_stopping{false};
    std::thread m_thread;
};

#endif  // TARNVALE_UTIL_NOTIFY_WORKER_H
