/*
 * Keeps two process-wide atomic flags, one for the stop request and one for its error cause, which
 * start out false.
 */
#include <shutdown_request.h>

#include <atomic>

namespace {

std::atomic<bool> g_shutdown_request_flag{false};
std::atomic<bool> g_shutdown_for_error_flag{false};

}  // namespace

void RequestShutdown() { g_shutdown_request_flag.store(true, std::memory_order_seq_cst); }

void RequestShutdownAfterError() {
    // The cause is stored before the request, so a poller that sees this request also finds the
    // error recorded.
    g_shutdown_for_error_flag.store(true, std::memory_order_seq_cst);
    RequestShutdown();
}

void CancelShutdownRequest() {
    g_shutdown_for_error_flag.store(false, std::memory_order_seq_cst);
    g_shutdown_request_flag.store(false, std::memory_order_seq_cst);
}

bool IsShutdownPending() { return g_shutdown_request_flag.load(std::memory_order_seq_cst); }

bool ShutdownWasForError() { return g_shutdown_for_error_flag.load(std::memory_order_seq_cst); }
