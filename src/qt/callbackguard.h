// CallbackGuard: lets the callbacks that node or wallet threads run reach a
// GUI object only while it lives. Disconnecting a subscription does not wait
// for a call already running on another thread, so a callback that kept a
// raw pointer could post to, or read, an object its destructor is tearing
// down. The callbacks a guard wraps share an open flag and a lock with it;
// release() closes the flag under the lock, so it waits for a call in
// progress, and every later call finds the guard closed and does nothing.
//
// Ownership: the guarded object owns its guard, as a member; the wrapped
// callbacks and the handles share the guard's state, which lives until the
// last of them goes (a subscription may drop its callback late).
//
// Thread safety: the wrapped callbacks may run on any threads at once, each
// under the guard's lock; release() may be called from any thread, and again
// does nothing. A wrapped callback must not wait for the thread that may
// release the guard (post a queued call, and wait for its answer after
// Handle::with returns). The lock is recursive: a callback that ends up
// releasing its own guard on its own thread does not deadlock.
//
// Errors: none. A call after release() returns at once: a wrapped callback
// gives a value-initialised result, Handle::with gives false.
#ifndef TARNVALE_QT_CALLBACKGUARD_H
#define TARNVALE_QT_CALLBACKGUARD_H

#include <sync.h>

#include <memory>
#include <utility>

class CallbackGuard {
    struct State {
        RecursiveMutex mutex;
        bool open GUARDED_BY(mutex){true};
    };

public:
    // A copyable reference to the guard, for a callback that must do part
    // of its work outside the guard's lock.
    class Handle {
    public:
        // Runs f() under the guard's lock while the guard is open; false,
        // without running f, after release().
        template <typename F>
        bool with(F&& f) const {
            LOCK(m_state->mutex);
            if (!m_state->open) return false;
            std::forward<F>(f)();
            return true;
        }

    private:
        friend class CallbackGuard;
        explicit Handle(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    CallbackGuard() : m_state(std::make_shared<State>()) {}
    ~CallbackGuard() { release(); }
    CallbackGuard(const CallbackGuard&) = delete;
    CallbackGuard& operator=(const CallbackGuard&) = delete;

    // `f` as a subscription callback: each call runs f(args...) while the
    // guard is open.
    template <typename F>
    auto bind(F f) const {
        return [state = m_state, f = std::move(f)](auto&&... args) {
            using Result = decltype(f(std::forward<decltype(args)>(args)...));
            LOCK(state->mutex);
            if (!state->open) return Result();
            return f(std::forward<decltype(args)>(args)...);
        };
    }

    Handle handle() const { return Handle(m_state); }

    // Waits for a wrapped callback that is running, then keeps every later
    // one out. The owner calls it first thing in its destructor, before any
    // member a callback reads goes.
    void release() {
        LOCK(m_state->mutex);
        m_state->open = false;
    }

private:
    std::shared_ptr<State> m_state;
};

#endif  // TARNVALE_QT_CALLBACKGUARD_H
