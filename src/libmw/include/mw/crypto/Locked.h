// Locked<T>: a shared object behind a reader-writer lock. Read() returns a
// Reader (shared lock), Write() a Writer (exclusive lock); the object is
// reached only through them, and the lock is held until the last copy of the
// Reader or Writer goes.
//
// Ownership: copies of a Locked share the object and the mutex; copies of a
// Reader share one lock. A Writer reads through its Reader base without
// taking a second lock.
// Thread safety: that is the point. Never call Read() or Write() on an object
// whose lock this thread already holds: the mutex is not recursive.

#ifndef TARNVALE_MW_CRYPTO_LOCKED_H
#define TARNVALE_MW_CRYPTO_LOCKED_H

#include <cassert>
#include <memory>
#include <shared_mutex>

template <typename T>
class Reader {
public:
    template <typename U>
    class InnerReader {
    public:
        InnerReader(std::shared_ptr<U> object, std::shared_ptr<std::shared_mutex> mutex,
                    bool holds_lock)
            : m_object(std::move(object)), m_mutex(std::move(mutex)), m_holds_lock(holds_lock) {}
        InnerReader(const InnerReader&) = delete;
        InnerReader& operator=(const InnerReader&) = delete;
        ~InnerReader() {
            if (m_holds_lock) m_mutex->unlock_shared();
        }
        U* Get() const { return m_object.get(); }

    private:
        std::shared_ptr<U> m_object;
        std::shared_ptr<std::shared_mutex> m_mutex;
        bool m_holds_lock;
    };

    // Takes the shared lock (blocking) and holds it for this reader's life.
    Reader(std::shared_ptr<T> object, std::shared_ptr<std::shared_mutex> mutex) {
        mutex->lock_shared();
        m_inner = std::make_shared<InnerReader<T>>(std::move(object), std::move(mutex), true);
    }
    virtual ~Reader() = default;

    const T& operator*() const { return *m_inner->Get(); }
    const T* operator->() const { return m_inner->Get(); }

protected:
    // For Writer: a reader over an object whose exclusive lock is held already.
    struct AlreadyLocked {};
    Reader(std::shared_ptr<T> object, std::shared_ptr<std::shared_mutex> mutex, AlreadyLocked)
        : m_inner(std::make_shared<InnerReader<T>>(std::move(object), std::move(mutex), false)) {}

    std::shared_ptr<InnerReader<T>> m_inner;
};

template <typename T>
class Writer : public Reader<T> {
public:
    template <typename U>
    class InnerWriter {
    public:
        InnerWriter(std::shared_ptr<U> object, std::shared_ptr<std::shared_mutex> mutex)
            : m_object(std::move(object)), m_mutex(std::move(mutex)) {}
        InnerWriter(const InnerWriter&) = delete;
        InnerWriter& operator=(const InnerWriter&) = delete;
        virtual ~InnerWriter() { m_mutex->unlock(); }
        U* Get() const { return m_object.get(); }

    private:
        std::shared_ptr<U> m_object;
        std::shared_ptr<std::shared_mutex> m_mutex;
    };

    // Takes the exclusive lock (blocking) and holds it for this writer's life.
    Writer(std::shared_ptr<T> object, std::shared_ptr<std::shared_mutex> mutex)
        : Reader<T>(object, mutex, Lock(mutex)),
          m_writer(std::make_shared<InnerWriter<T>>(std::move(object), std::move(mutex))) {}
    ~Writer() override = default;

    T& operator*() const { return *m_writer->Get(); }
    T* operator->() const { return m_writer->Get(); }

private:
    static typename Reader<T>::AlreadyLocked Lock(const std::shared_ptr<std::shared_mutex>& mutex) {
        mutex->lock();
        return {};
    }

    std::shared_ptr<InnerWriter<T>> m_writer;
};

template <typename T>
class Locked {
public:
    explicit Locked(std::shared_ptr<T> object)
        : m_object(std::move(object)), m_mutex(std::make_shared<std::shared_mutex>()) {
        assert(m_object != nullptr);
    }
    virtual ~Locked() = default;

    Reader<T> Read() const { return Reader<T>(m_object, m_mutex); }
    Writer<T> Write() const { return Writer<T>(m_object, m_mutex); }

private:
    std::shared_ptr<T> m_object;
    std::shared_ptr<std::shared_mutex> m_mutex;
};

#endif  // TARNVALE_MW_CRYPTO_LOCKED_H
