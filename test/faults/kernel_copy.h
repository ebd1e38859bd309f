// This binary's copy_file_range and fallocate: the kernel's, unless a test
// makes them refuse with an errno of its choosing (copy_file_range after
// letting some bytes through), as another file system, an old kernel, a
// full or failing disk would. libfiu wraps neither, so the copy's other
// roads are reached this way.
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

// From now on fallocate fails with `error` (0: the kernel's again), as a
// full disk or a file system that can't reserve blocks would.
void RefuseReservation(int error);

}  // namespace kernel_copy

#endif  // TARNVALE_TEST_FAULTS_KERNEL_COPY_H
