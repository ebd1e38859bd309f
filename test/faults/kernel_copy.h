// This binary's copy_file_range: the kernel's, unless a test makes it refuse
// with an errno of its choosing (after letting some bytes through), as
// another file system, an old kernel or a failing disk would. libfiu does
// not wrap copy_file_range, so the copy's other road is reached this way.
// Thread safety: set from the test's thread while no copy runs.

#ifndef TARNVALE_TEST_FAULTS_KERNEL_COPY_H
#define TARNVALE_TEST_FAULTS_KERNEL_COPY_H

#include <cstdint>

namespace kernel_copy {

// From now on copy_file_range copies at most `allowed_bytes` more bytes
// (in calls of at most `allowed_bytes`), then fails with `error`; an error
// of 0 leaves the kernel's copy alone. Counts refusals from 0.
void Refuse(int error, uint64_t allowed_bytes = 0);
// Back to the kernel's copy_file_range.
void Allow();
// Calls that failed with the chosen errno since the last Refuse.
int Refusals();

}  // namespace kernel_copy

#endif  // TARNVALE_TEST_FAULTS_KERNEL_COPY_H
