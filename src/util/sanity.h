// Self-tests of the runtime libraries, run once at start-up before any chain
// data is touched. Both are side-effect free, never throw, and may be called
// again.

#ifndef TARNVALE_UTIL_SANITY_H
#define TARNVALE_UTIL_SANITY_H

// Whether the C library's memcpy copies an odd-sized array correctly.
bool CheckCRuntimeSanity();

// Whether locale widening/narrowing, std::list and std::out_of_range from a
// bounds-checked access behave as expected.
bool CheckCxxRuntimeSanity();

#endif  // TARNVALE_UTIL_SANITY_H
