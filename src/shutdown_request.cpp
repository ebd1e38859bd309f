#include <shutdown_request.h>

#include <atomic>

namespace {

std::atomic<bool> g_shutdown_request_flag{false};

}  // namespace

void RequestShutdown() { g_shutdown_request_flag.store(true, std::memory_order_seq_cst); }

void CancelShutdownRequest() { g_shutdown_request_flag.store(false, std::memory_order_seq_cst); }

bool IsShutdownPending() { return g_shutdown_request_flag.load(std::memory_order_seq_cst); }
