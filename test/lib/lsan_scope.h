// Brackets allocations that live as long as the process (a fuzz target's
// chain state) so that the leak checker, which cannot follow pointers inside
// byte-packed buffers, does not report them. Nothing without the sanitizer.
#ifndef TARNVALE_TEST_LIB_LSAN_SCOPE_H
#define TARNVALE_TEST_LIB_LSAN_SCOPE_H

#if defined(__has_include) && __has_include(<sanitizer/lsan_interface.h>)
#include <sanitizer/lsan_interface.h>
#define LSAN_SCOPE_BEGIN() __lsan_disable()
#define LSAN_SCOPE_END() __lsan_enable()
#else
#define LSAN_SCOPE_BEGIN()
#define LSAN_SCOPE_END()
#endif

#endif  // TARNVALE_TEST_LIB_LSAN_SCOPE_H
