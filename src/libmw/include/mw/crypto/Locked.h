// Locked<T>: a shared object behind a reader-writer lock, and the lock's
// capability. A Reader (shared lock) or a Writer (exclusive lock) made from
// it is the only way to the object, and holds the lock for its scope:
//
//   Reader ctx(PedersenContext());       // ctx->Get(), shared
//   Writer writer(PedersenContext());    // exclusive
//
// Ownership: a Locked owns its object and lock and is not copied (the
// process-wide ones are function-local statics); a Reader or Writer borrows
// them and must not outlive the Locked.
// Thread safety: that is the point. Never make a Reader or Writer of an
// object whose lock this thread holds already: the lock is not recursive
// (clang refuses it where it sees both in one function).

#ifndef TARNVALE_MW_CRYPTO_LOCKED_H
#define TARNVALE_MW_CRYPTO_LOCKED_H

#include <threadsafety.h>

#include <cassert>
#include <memory>
#include <mutex>
#include <shared_mutex>

template <typename T>
class Reader;
template <typename T>
class Writer;

template <typename T>
class CAPABILITY("shared_mutex") Locked {
public:
    explicit Locked(std::shared_ptr<T> object) : m_object(std::move(object)) {
        assert(m_object != nullptr);
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    friend class Reader<T>;
    friend class Writer<T>;

    const std::shared_ptr<T> m_object;
    mutable std::shared_mutex m_mutex;
};

template <typename T>
class SCOPED_CAPABILITY Reader {
public:
    // Takes the shared lock (blocking) and holds it for this reader's life.
    explicit Reader(const Locked<T>& locked) ACQUIRE_SHARED(locked)
        : m_lock(locked.m_mutex), m_object(locked.m_object.get()) {}
    ~Reader() RELEASE() {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const T& operator*() const { return *m_object; }
    const T* operator->() const { return m_object; }

private:
    std::shared_lock<std::shared_mutex> m_lock;
    const T* const m_object;
};

template <typename T>
class SCOPED_CAPABILITY Writer {
public:
    // Takes the exclusive lock (blocking) and holds it for this writer's life.
    explicit Writer(const Locked<T>& locked) ACQUIRE(locked)
        : m_lock(locked.m_mutex), m_object(locked.m_object.get()) {}
    ~Writer() RELEASE() {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    T& operator*() const { return *m_object; }
    T* operator->() const { return m_object; }

private:
    std::unique_lock<std::shared_mutex> m_lock;
    T* const m_object;
};

#endif  // TARNVALE_MW_CRYPTO_LOCKED_H
