/*
 * Answers copy_file_range and fallocate from process-wide atomic settings, and otherwise hands the
 * call to the kernel by syscall number, since calling either by name would re-enter the definition
 * here.
 */
#include <faults/kernel_copy.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<int> g_error{0};
std::atomic<uint64_t> g_allowed{0};
std::atomic<int> g_refusals{0};
std::atomic<int> g_reservation_error{0};

}  // namespace

namespace kernel_copy {

void Refuse(int error, uint64_t allowed_bytes) {
    g_allowed = allowed_bytes;
    g_refusals = 0;
    // Stored last, so a call that sees the new error also finds its budget set.
    g_error = error;
}

void Allow() { g_error = 0; }

int Refusals() { return g_refusals; }

void RefuseReservation(int error) { g_reservation_error = error; }

}  // namespace kernel_copy

// Defined here, it takes the place of the C library's for the code linked
// into this binary.
extern "C" ssize_t copy_file_range(int fd_in, loff_t* off_in, int fd_out, loff_t* off_out,
                                   size_t len, unsigned int flags) {
    const int error = g_error;
    if (error != 0) {
        const uint64_t allowed = g_allowed;
        if (allowed == 0) {
            ++g_refusals;
            errno = error;
            return -1;
        }
        // With 100 bytes allowed, a request for 4096 is cut to 100; once those are copied, the
        // next call refuses.
        len = static_cast<size_t>(std::min<uint64_t>(len, allowed));
    }
    const long n = ::syscall(SYS_copy_file_range, fd_in, off_in, fd_out, off_out, len, flags);
    // Only bytes really copied are charged: a short copy keeps the rest, a failure costs nothing.
    if (error != 0 && n > 0) g_allowed -= static_cast<uint64_t>(n);
    return static_cast<ssize_t>(n);
}

extern "C" int fallocate(int fd, int mode, off_t offset, off_t len) {
    const int error = g_reservation_error;
    // No budget here, and Refusals does not count these.
    if (error != 0) {
        errno = error;
        return -1;
    }
    const long result = ::syscall(SYS_fallocate, fd, mode, offset, len);
    return static_cast<int>(result);
}
