// Lock contracts as attributes of clang's thread-safety analysis. Under any
// other compiler every macro expands to nothing; the contracts are then
// only read, and the gate (scripts/lock-check) checks them with clang.
//
// How contracts are written, which lock types carry them and the rule for
// NO_THREAD_SAFETY_ANALYSIS: the head of sync.h.

#ifndef TARNVALE_THREADSAFETY_H
#define TARNVALE_THREADSAFETY_H

#if defined(__clang__)
#define TARNVALE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TARNVALE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks ("mutex", "shared_mutex" ...: the word in
// the compiler's messages).
#define CAPABILITY(x) TARNVALE_THREAD_ANNOTATION(capability(x))
// A type whose objects hold locks for their lifetime (scoped locks).
#define SCOPED_CAPABILITY TARNVALE_THREAD_ANNOTATION(scoped_lockable)

// Data: read with the lock held (shared or exclusive), written with it held
// exclusively. PT_ is for the object behind a pointer (the pointer itself
// is not guarded).
#define GUARDED_BY(x) TARNVALE_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) TARNVALE_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) TARNVALE_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TARNVALE_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller holds the lock (exclusively, or at least shared).
// REQUIRES(!m) states a negative capability: the caller must not hold m,
// and clang checks it transitively (see sync.h).
#define REQUIRES(...) TARNVALE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) TARNVALE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// Functions that take or give up a lock and return with it so changed.
// Without an argument on a lock type's member they name the object itself.
#define ACQUIRE(...) TARNVALE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) TARNVALE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) TARNVALE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) TARNVALE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) TARNVALE_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The first argument is the return value that means "taken".
#define TRY_ACQUIRE(...) TARNVALE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
    TARNVALE_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// The caller must not hold the lock where clang can see it held (checked at
// each call, not passed on to the caller's callers; REQUIRES(!m) is).
#define EXCLUDES(...) TARNVALE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The lock is held when this returns (checked at run time, or known from
// the context); from here on clang takes it as held.
#define ASSERT_CAPABILITY(x) TARNVALE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) TARNVALE_THREAD_ANNOTATION(assert_shared_capability(x))

// An accessor that returns (a reference to) the lock named: a call to it in
// an annotation stands for that lock.
#define RETURN_CAPABILITY(x) TARNVALE_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function. The last resort: see sync.h.
#define NO_THREAD_SAFETY_ANALYSIS TARNVALE_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // TARNVALE_THREADSAFETY_H
