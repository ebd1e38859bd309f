// Scoped locks behind the lock statements: NamedLock holds a mutex for a
// scope (blocking, or as a single try), ReverseLock gives a held NamedLock's
// mutex up for a scope and takes it back at the end.
//
// The lock name, file and line are for diagnostics only; no lock-order
// bookkeeping or contention logging exists.
//
// Thread safety: a lock object belongs to the thread that created it. A
// ReverseLock is used only inside the scope of the NamedLock it reverses,
// on that lock's thread; while it lives other threads may take the mutex,
// so state the mutex guards may change under it.
//
// Errors: a failed platform lock call throws std::system_error with its
// code. Reversing a NamedLock that does not own its mutex throws
// std::system_error (operation not permitted).
//
// Usage:
//   LOCK(m_mutex);                  // blocking, to the end of the scope
//   TRY_LOCK(m_mutex, locked);      // if (locked) { ... }
//   WAIT_LOCK(m_mutex, lock);       // a named NamedLock, e.g. for waits
//   REVERSE_LOCK(lock);             // lock released to the end of the scope

#ifndef TARNVALE_SYNC_H
#define TARNVALE_SYNC_H

#include <mutex>
#include <string>
#include <type_traits>

using Mutex = std::mutex;
using RecursiveMutex = std::recursive_mutex;

template <typename MutexType>
class NamedLock : public std::unique_lock<MutexType>
{
public:
    NamedLock(MutexType& mutex, const char* name, const char* file, int line, bool try_lock = false)
        : std::unique_lock<MutexType>(mutex, std::defer_lock)
    {
        if (try_lock) {
            this->try_lock();
        } else {
            this->lock();
        }
    }

    // True when the lock owns its mutex (meaningful after a try).
    explicit operator bool() const { return this->owns_lock(); }
};

template <typename LockType>
class ReverseLock
{
public:
    ReverseLock(LockType& lock, const char* name, const char* file, int line)
        : m_lock(lock), m_name(name), m_file(file), m_line(line)
    {
        m_lock.unlock();
        m_lock.swap(m_saved);
    }

    ~ReverseLock()
    {
        m_saved.swap(m_lock);
        m_lock.lock();
    }

    ReverseLock(const ReverseLock&) = delete;
    ReverseLock& operator=(const ReverseLock&) = delete;

private:
    LockType& m_lock;
    std::unique_lock<typename LockType::mutex_type> m_saved;
    std::string m_name;
    std::string m_file;
    int m_line;
};

#define SYNC_PASTE2(a, b) a##b
#define SYNC_PASTE(a, b) SYNC_PASTE2(a, b)
#define SYNC_UNIQUE_NAME(prefix) SYNC_PASTE(prefix, __LINE__)

#define LOCK(cs)                                                                         \
    NamedLock<std::remove_reference_t<decltype(cs)>> SYNC_UNIQUE_NAME(scoped_lock_)(     \
        cs, #cs, __FILE__, __LINE__)
#define TRY_LOCK(cs, name)                                                               \
    NamedLock<std::remove_reference_t<decltype(cs)>> name(cs, #cs, __FILE__, __LINE__, true)
#define WAIT_LOCK(cs, name)                                                              \
    NamedLock<std::remove_reference_t<decltype(cs)>> name(cs, #cs, __FILE__, __LINE__)
#define REVERSE_LOCK(g)                                                                  \
    ReverseLock<std::remove_reference_t<decltype(g)>> SYNC_UNIQUE_NAME(reverse_lock_)(   \
        g, #g, __FILE__, __LINE__)

#endif // TARNVALE_SYNC_H
