// The lock types and lock statements, with their contracts checked by
// clang's thread-safety analysis (macros in threadsafety.h; the gate is
// scripts/lock-check, see the README).
//
// Types: Mutex and RecursiveMutex are std::mutex and std::recursive_mutex
// made capabilities; NamedLock holds one for a scope (blocking, or as a
// single try), ReverseLock gives a held NamedLock's mutex up for a scope and
// takes it back at the end. The standard types stay their public bases: a
// NamedLock is a std::unique_lock of the standard mutex, so a
// std::condition_variable waits on it as before, at the same cost. The one
// reader-writer capability is the extension-block library's Locked<T>
// (mw/crypto/Locked.h), taken through its scoped Reader and Writer.
//
// Statements (every lock the code takes goes through one of them, so clang
// sees it):
//   LOCK(m_mutex);                  // blocking, to the end of the scope
//   LOCK2(cs_a, cs_b);              // two, in that order
//   TRY_LOCK(m_mutex, locked);      // if (locked) { ... }: a const bool
//   WAIT_LOCK(m_mutex, lock);       // a named NamedLock, e.g. for waits
//   REVERSE_LOCK(lock, m_mutex);    // lock's m_mutex released to the end of the scope
//   x = WITH_LOCK(m_mutex, m_x);    // an expression under the lock, by value
//   AssertLockHeld(m_mutex);        // checked at run time in the test builds
//   AssertLockNotHeld(m_mutex);
//   HOLD_FOR_HELPERS(m_mutex, held); // held here for threads this one waits for
//   AssertLockHeldByParent(held, m_mutex);
//
// Writing a contract. The annotation is the contract; the comment beside
// it says only why (why this order, why this lock).
// - Data: every member or global a mutex guards is GUARDED_BY(mutex), or
//   PT_GUARDED_BY(mutex) for the object behind a pointer member.
// - A function that needs a lock held: REQUIRES(m) on its declaration
//   (REQUIRES_SHARED where a shared lock is enough). A caller that clang
//   does not see holding m is refused.
// - A function that takes a non-recursive mutex itself: REQUIRES(!m), the
//   negative capability, when m is a member of its class (or a global of
//   its file: then on the definition). Clang checks it transitively: every
//   method of the class that calls one states it too, and a caller from
//   outside seen holding m is refused. Where scripts/lock-check-negative
//   lists the file, -Wthread-safety-negative makes it mandatory for every
//   function that takes such a mutex. For another object's or layer's
//   lock that a function takes or must not be called under, write
//   EXCLUDES(m): it refuses a caller seen holding m without passing the
//   duty on to that caller's callers.
// - Recursive mutexes never take the negative form (taking one again is
//   their purpose); LOCK tells clang so. Clang cannot follow one recursive
//   mutex taken twice in one function: take it once there.
// - A lock of another layer is named as that layer declares it, through
//   the object at hand: the main lock is `cs_main` (declared in
//   validation.h and deploymentstatus.h), a pool's lock
//   `m_mempool.m_pool_lock`, a wallet's `wallet.cs_wallet`, a key
//   manager's `spk_man->cs_KeyStore`. Expressions through pointers,
//   references and calls are fine (`node->m_send_mutex`,
//   `PedersenContext()`). A private lock is named through an accessor
//   marked RETURN_CAPABILITY, returning a const reference so that it cannot
//   be locked through it (GetDebugLogger().LogLock(), gArgs.RegistryLock()).
// - Order: where a lock is taken while another is held, declare it on one
//   of them: `RecursiveMutex cs_a ACQUIRED_BEFORE(cs_b);` (or
//   ACQUIRED_AFTER). Clang checks it wherever it sees both held in one
//   function, a lock held through REQUIRES included (-Wthread-safety-beta).
//   The logger's lock is the last one taken: every lock held while logging
//   is ACQUIRED_BEFORE(GetDebugLogger().LogLock()).
// - A lock clang cannot see held (a callback run under its caller's lock,
//   handed over as a std::function): AssertLockHeld(m) inside. REQUIRES(m)
//   on a lambda is for one that clang sees called (a condition variable's
//   predicate, a lambda called in the same body); through a std::function
//   clang checks no call, so such a lambda asserts instead. Prefer REQUIRES
//   on a function, which is checked at every call.
//   AssertLockNotHeld(m) is EXCLUDES(m) inside a body.
// - Work that helper threads do while the thread that made them holds a
//   lock for them and waits: the parent states the hold where it holds the
//   lock (HOLD_FOR_HELPERS(m, held), checked there), the work states
//   AssertLockHeldByParent(held, m). Neither thread's assertion would be
//   true of the other.
// - WITH_LOCK takes its lock in the caller's own body (a statement
//   expression), so clang checks it there: taken again where it is held,
//   or against a declared order, is refused like a LOCK.
// - Constructors and destructors are not analysed: one that touches guarded
//   members before or after the object is shared needs no annotation.
// - NO_THREAD_SAFETY_ANALYSIS is the last resort, for a function whose
//   locking clang cannot follow and no narrower annotation states. Each one
//   carries a comment saying why; scripts/lock-check lists them all (the
//   goal for the tree is fewer than 20).
//
// Run-time ownership (TARNVALE_CHECK_LOCKS, on in the builds that test: see
// CMakeLists.txt): each thread keeps the list of the mutexes it holds,
// innermost last, which the lock statements and the mutexes' own lock()
// and unlock() maintain; AssertLockHeld and AssertLockNotHeld look this
// thread up in it and abort with the mutex's name, file and line when the
// assertion is untrue. The list is the thread's, not the mutex's, because a
// condition variable's wait gives the mutex up and takes it back beneath
// the lock object: a waiting thread owns nothing until the wait returns,
// and then owns it again, which is what its list says whenever it runs.
// Without the option the assertions are compile time only.
//
// Thread safety: a lock object belongs to the thread that created it. A
// ReverseLock is used only inside the scope of the NamedLock it reverses,
// on that lock's thread; while it lives other threads may take the mutex,
// so state the mutex guards may change under it (clang refuses guarded
// reads in its scope).
//
// Errors: a failed platform lock call throws std::system_error with its
// code. Reversing a NamedLock that does not own its mutex throws
// std::system_error (operation not permitted).

#ifndef TARNVALE_SYNC_H
#define TARNVALE_SYNC_H

#include <threadsafety.h>

#include <cassert>
#include <cstddef>
#include <mutex>
#include <type_traits>

namespace sync_detail {
// Prints which assertion failed, on which lock and where, and aborts.
[[noreturn]] void LockAssertionFailed(const char* name, const char* file, int line,
                                      bool wanted_held);

#ifdef TARNVALE_CHECK_LOCKS
// The mutexes (their standard bases) this thread holds, innermost last; a
// recursive one once per take. Trivial, so that no guard runs at access.
struct HeldLocks {
    static constexpr size_t CAPACITY = 128;
    const void* mutexes[CAPACITY];
    size_t count;
};
inline constinit thread_local HeldLocks t_held_locks
    __attribute__((tls_model("initial-exec"))) = {};

[[noreturn]] void TooManyLocksHeld();

inline void NoteTaken(const void* mutex) {
    HeldLocks& held = t_held_locks;
    if (held.count == HeldLocks::CAPACITY) TooManyLocksHeld();
    held.mutexes[held.count++] = mutex;
}
inline void NoteReleased(const void* mutex) {
    HeldLocks& held = t_held_locks;
    for (size_t at = held.count; at-- > 0;) {
        if (held.mutexes[at] != mutex) continue;
        for (size_t next = at + 1; next < held.count; ++next) {
            held.mutexes[next - 1] = held.mutexes[next];
        }
        --held.count;
        return;
    }
}
inline bool HeldByThisThread(const void* mutex) {
    const HeldLocks& held = t_held_locks;
    for (size_t at = held.count; at-- > 0;) {
        if (held.mutexes[at] == mutex) return true;
    }
    return false;
}
#else
inline void NoteTaken(const void*) {}
inline void NoteReleased(const void*) {}
#endif
}  // namespace sync_detail

// A standard mutex type as a capability. lock() and the rest hide the
// base's (non-virtual) members, so the code calls the same functions.
template <typename Base>
class CAPABILITY("mutex") AnnotatedMutex : public Base {
public:
    using base_type = Base;

    void lock() ACQUIRE() {
        Base::lock();
        sync_detail::NoteTaken(Own());
    }
    void unlock() RELEASE() {
        sync_detail::NoteReleased(Own());
        Base::unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!Base::try_lock()) return false;
        sync_detail::NoteTaken(Own());
        return true;
    }

    // What the ownership records name: the standard mutex, as a lock
    // object's mutex() returns it.
    const void* Own() const { return static_cast<const Base*>(this); }

    // For negative capabilities: REQUIRES(!m).
    const AnnotatedMutex& operator!() const { return *this; }
};

using Mutex = AnnotatedMutex<std::mutex>;
using RecursiveMutex = AnnotatedMutex<std::recursive_mutex>;

namespace sync_detail {
// What a lock statement locks, as clang sees it: the mutex itself. For a
// recursive mutex it also grants the negative capability, which clang 14
// would otherwise demand of every function that takes one (it has no notion
// of a recursive capability).
template <typename MutexType>
inline MutexType& LockTarget(MutexType& mutex) RETURN_CAPABILITY(mutex) {
    return mutex;
}
inline RecursiveMutex& LockTarget(RecursiveMutex& mutex) ASSERT_CAPABILITY(!mutex)
    RETURN_CAPABILITY(mutex) {
    return mutex;
}
}  // namespace sync_detail

template <typename MutexType>
class SCOPED_CAPABILITY NamedLock : public std::unique_lock<typename MutexType::base_type> {
public:
    using base_lock = std::unique_lock<typename MutexType::base_type>;

    // The name, file and line are for diagnostics only; no lock-order
    // bookkeeping or contention logging exists.
    NamedLock(MutexType& mutex, const char* name, const char* file, int line) ACQUIRE(mutex)
        : base_lock(mutex) {
        sync_detail::NoteTaken(this->mutex());
    }
    // Not yet locked: try_lock() follows (TRY_LOCK).
    NamedLock(MutexType& mutex, const char* name, const char* file, int line, std::defer_lock_t)
        EXCLUDES(mutex)
        : base_lock(mutex, std::defer_lock) {}
    ~NamedLock() RELEASE() {
        if (this->owns_lock()) sync_detail::NoteReleased(this->mutex());
    }

    NamedLock(const NamedLock&) = delete;
    NamedLock& operator=(const NamedLock&) = delete;

    void lock() ACQUIRE() {
        base_lock::lock();
        sync_detail::NoteTaken(this->mutex());
    }
    void unlock() RELEASE() {
        sync_detail::NoteReleased(this->mutex());
        base_lock::unlock();
    }
    bool try_lock() TRY_ACQUIRE(true) {
        if (!base_lock::try_lock()) return false;
        sync_detail::NoteTaken(this->mutex());
        return true;
    }

    // True when the lock owns its mutex.
    explicit operator bool() const { return this->owns_lock(); }
};

template <typename LockType>
class SCOPED_CAPABILITY ReverseLock {
public:
    template <typename MutexType>
    ReverseLock(LockType& lock, MutexType& mutex, const char* name, const char* file, int line)
        RELEASE(mutex)
        : m_lock(lock) {
        // The mutex named to clang must be the one the lock holds.
        assert(m_lock.mutex() == &mutex);
        sync_detail::NoteReleased(m_lock.mutex());
        m_lock.unlock();
        m_lock.swap(m_saved);
    }

    ~ReverseLock() RELEASE() {
        m_saved.swap(m_lock);
        m_lock.lock();
        sync_detail::NoteTaken(m_lock.mutex());
    }

    ReverseLock(const ReverseLock&) = delete;
    ReverseLock& operator=(const ReverseLock&) = delete;

private:
    // The standard lock underneath, whose calls clang does not follow: the
    // annotations of this class say what they do.
    typename LockType::base_lock& m_lock;
    typename LockType::base_lock m_saved;
};

// Clang takes `cs` as held (exclusively) from here on, or refuses the call
// where it sees `cs` held. With TARNVALE_CHECK_LOCKS an untrue assertion
// aborts; without it nothing happens at run time.
template <typename MutexType>
inline void AssertLockHeldInternal(const char* name, const char* file, int line, MutexType& cs)
    ASSERT_CAPABILITY(cs) {
#ifdef TARNVALE_CHECK_LOCKS
    if (!sync_detail::HeldByThisThread(cs.Own())) {
        sync_detail::LockAssertionFailed(name, file, line, true);
    }
#endif
}
template <typename MutexType>
inline void AssertLockNotHeldInternal(const char* name, const char* file, int line, MutexType& cs)
    EXCLUDES(cs) {
#ifdef TARNVALE_CHECK_LOCKS
    if (sync_detail::HeldByThisThread(cs.Own())) {
        sync_detail::LockAssertionFailed(name, file, line, false);
    }
#endif
}
#define AssertLockHeld(cs) AssertLockHeldInternal(#cs, __FILE__, __LINE__, cs)
#define AssertLockNotHeld(cs) AssertLockNotHeldInternal(#cs, __FILE__, __LINE__, cs)

// A lock that the thread which made it holds for the helper threads it
// runs and waits for: they work under it without taking it. Made where the
// lock is held (REQUIRES, and at run time the same check as
// AssertLockHeld), it must live until the helpers are joined and the lock
// must stay held meanwhile (checked again when it ends).
template <typename MutexType>
class HeldForHelpers {
public:
    HeldForHelpers(MutexType& mutex, const char* name, const char* file, int line) REQUIRES(mutex)
        : m_mutex(mutex), m_name(name), m_file(file), m_line(line) {
        AssertLockHeldInternal(m_name, m_file, m_line, mutex);
    }
    ~HeldForHelpers() {
#ifdef TARNVALE_CHECK_LOCKS
        if (!sync_detail::HeldByThisThread(m_mutex.Own())) {
            sync_detail::LockAssertionFailed(m_name, m_file, m_line, true);
        }
#endif
    }
    HeldForHelpers(const HeldForHelpers&) = delete;
    HeldForHelpers& operator=(const HeldForHelpers&) = delete;

    bool Covers(const MutexType& mutex) const { return &mutex == &m_mutex; }

private:
    MutexType& m_mutex;
    const char* const m_name;
    const char* const m_file;
    const int m_line;
};

// Clang takes `cs` as held from here on: on the parent's thread because it
// holds it, on a helper's because `held` says the parent does.
template <typename MutexType>
inline void AssertLockHeldByParentInternal(const HeldForHelpers<MutexType>& held, const char* name,
                                           const char* file, int line, MutexType& cs)
    ASSERT_CAPABILITY(cs) {
    if (!held.Covers(cs)) sync_detail::LockAssertionFailed(name, file, line, true);
}
#define HOLD_FOR_HELPERS(cs, name) \
    const HeldForHelpers<std::remove_reference_t<decltype(cs)>> name(cs, #cs, __FILE__, __LINE__)
#define AssertLockHeldByParent(held, cs) \
    AssertLockHeldByParentInternal(held, #cs, __FILE__, __LINE__, cs)

#define SYNC_PASTE2(a, b) a##b
#define SYNC_PASTE(a, b) SYNC_PASTE2(a, b)
#define SYNC_UNIQUE_NAME(prefix) SYNC_PASTE(prefix, __COUNTER__)
#define SYNC_LOCK_TYPE(cs) NamedLock<std::remove_reference_t<decltype(cs)>>

#define LOCK(cs)       \
    SYNC_LOCK_TYPE(cs) \
    SYNC_UNIQUE_NAME(scoped_lock_)(sync_detail::LockTarget(cs), #cs, __FILE__, __LINE__)
#define LOCK2(cs1, cs2)                                                                      \
    SYNC_LOCK_TYPE(cs1)                                                                      \
    SYNC_UNIQUE_NAME(scoped_lock1_)(sync_detail::LockTarget(cs1), #cs1, __FILE__, __LINE__); \
    SYNC_LOCK_TYPE(cs2)                                                                      \
    SYNC_UNIQUE_NAME(scoped_lock2_)(sync_detail::LockTarget(cs2), #cs2, __FILE__, __LINE__)
// Declares `name` (a const bool, true when taken) and the lock behind it.
#define TRY_LOCK(cs, name)                                                   \
    SYNC_LOCK_TYPE(cs)                                                       \
    SYNC_PASTE(name, _try_lock)                                              \
    (sync_detail::LockTarget(cs), #cs, __FILE__, __LINE__, std::defer_lock); \
    const bool name = SYNC_PASTE(name, _try_lock).try_lock()
#define WAIT_LOCK(cs, name) \
    SYNC_LOCK_TYPE(cs) name(sync_detail::LockTarget(cs), #cs, __FILE__, __LINE__)
#define REVERSE_LOCK(g, cs)                                                            \
    ReverseLock<std::remove_reference_t<decltype(g)>> SYNC_UNIQUE_NAME(reverse_lock_)( \
        g, cs, #g, __FILE__, __LINE__)
// The value of the expression (copied, never a reference into guarded
// state) with `cs` held for its evaluation only. Variadic, so that the
// expression may hold commas. A statement expression (GCC and clang), not
// a lambda: the lock is taken in the caller's body, where clang checks it
// against what the caller holds; the value is copied out before the lock
// is released.
#define WITH_LOCK(cs, ...) \
    ({                     \
        LOCK(cs);          \
        __VA_ARGS__;       \
    })

#endif  // TARNVALE_SYNC_H
