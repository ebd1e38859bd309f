/*
 * Reports a broken lock rule on stderr and aborts, so the thread never runs on past it.
 */
#include <sync.h>

#include <cstdio>
#include <cstdlib>

namespace sync_detail {

#ifdef TARNVALE_CHECK_LOCKS
void TooManyLocksHeld() {
    std::fprintf(stderr, "Lock check: one thread holds more than %zu locks at once\n",
                 HeldLocks::CAPACITY);
    std::abort();
}
#endif

void LockAssertionFailed(const char* name, const char* file, int line, bool wanted_held) {
    // wanted_held is what the assertion expected, so the message names the opposite state.
    std::fprintf(stderr, "Lock assertion failed: %s is %s by this thread at %s:%d\n", name,
                 wanted_held ? "not held" : "held", file, line);
    std::abort();
}

}  // namespace sync_detail
