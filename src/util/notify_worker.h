// NotifyCommandWorker: runs the user's notification commands ("-alertnotify",
// "-blocknotify", "-startupnotify") one after the other, in the order they
// were queued, on one thread of its own, so a slow command delays only the
// commands after it and never the thread that raised the event.
//
// Lifecycle and thread safety: those of the SerialWorker that runs them
// (the thread starts with the first command; Stop, also at destruction,
// runs what is queued and joins it).
//
// Errors: each command goes through RunNotifyCommand (util/datadir.h): its
// placeholders become shell parameters, a failure is only logged.

#ifndef TARNVALE_UTIL_NOTIFY_WORKER_H
#define TARNVALE_UTIL_NOTIFY_WORKER_H

#include <util/serial_worker.h>

#include <string>
#include <utility>
#include <vector>

class NotifyCommandWorker {
public:
    using Placeholders = std::vector<std::pair<std::string, std::string>>;

    // `thread_name` names the worker thread in the log.
    explicit NotifyCommandWorker(std::string thread_name) : m_worker(std::move(thread_name)) {}

    // Queues the command built from `command_template` with `placeholders`.
    void Queue(std::string command_template, Placeholders placeholders);
    // Runs what is queued, then joins the thread.
    void Stop() { m_worker.Stop(); }

private:
    SerialWorker m_worker;
};

#endif  // TARNVALE_UTIL_NOTIFY_WORKER_H
