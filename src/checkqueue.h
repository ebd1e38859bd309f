// The parallel script-check queue: a block connection turns every input of
// its transactions into a deferred check, hands them to the queue, and at
// the end joins the worker threads until every check of the block has run,
// learning whether all passed.
//
// A cycle is the set of checks of one block connection, from its first Add
// to the master's return. Threads take batches from the back of the pending
// checks; batches shrink as the queue empties so the threads finish at
// about the same time. Once a check fails the others skip what is left of
// their work, but every check is still counted as finished before the
// master returns false; the next cycle starts clean.
//
// Waking a sleeping thread takes tens of microseconds, about a signature
// check: a master whose last checks run on other threads spins (without
// the lock, for a bounded while) for their end before it sleeps, unless the
// workers and the master together fill every core (the spin would then
// take a core from a worker).
//
// Checks are moved by swapping, never copied, so no script is copied under
// the queue mutex. A check type offers `bool Run()` and `swap`.
//
// Side work: any thread may lend the workers other work (LendSideWork,
// such as checking ahead the signatures of the block that connects next),
// which a worker does only when no check is queued, one piece at a time,
// looking for checks between pieces. Lent works are done in the order lent
// (at most MAX_SIDE_WORKS; lending another drops the oldest); a work that
// has no piece left is dropped. A piece in hand keeps its work alive. The
// master never does side work. A work may be lent to a few workers at most:
// the others then sleep, leaving their cores to the threads the work was
// lent for (which a worker holding a core keeps waiting to run).
//
// Threads: StartWorkerThreads starts the "scriptch.%i" threads, each running
// the worker role until StopWorkerThreads (or the destructor) raises the
// quit flag: that wakes every worker, lets each finish the batch in hand and
// joins them, also while checks are still queued (a master drains those
// itself). The validating thread takes the master role through a
// ScriptCheckControl, which holds the control mutex for its lifetime so only
// one block connection feeds the queue at a time.
//
// Lock order: the main lock, then the control mutex (for a control's
// lifetime), then the queue mutex (per Add and per loop pass; never while a
// check runs).
#ifndef TARNVALE_CHECKQUEUE_H
#define TARNVALE_CHECKQUEUE_H

#include <deploymentstatus.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <sync.h>
#include <tinyformat.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

template <typename T>
class ScriptCheckControl;

// Work lent to idle workers, in pieces.
class QueueSideWork {
public:
    virtual ~QueueSideWork() = default;
    // Does one piece. Returns: false once no piece is left to start. Called
    // by several threads at once.
    virtual bool RunOne() = 0;

private:
    template <typename T>
    friend class ScriptCheckQueue;
    // The workers it is lent to at most, and those running it; under the
    // queue's mutex.
    unsigned int m_max_workers{std::numeric_limits<unsigned int>::max()};
    unsigned int m_workers{0};
};

template <typename T>
class ScriptCheckQueue {
    struct Bell;

public:
    explicit ScriptCheckQueue(unsigned int batch_size) : m_batch_size(batch_size) {}
    ~ScriptCheckQueue() { StopWorkerThreads(); }
    ScriptCheckQueue(const ScriptCheckQueue&) = delete;
    ScriptCheckQueue& operator=(const ScriptCheckQueue&) = delete;

    // How many checks a thread takes when `pending` are queued, `total`
    // threads work on the queue and `waking` of them wait but were woken
    // (they take checks next): a waiting thread nobody woke takes none of
    // these, so it makes no one's share smaller.
    static unsigned int TakeCount(unsigned int batch_size, size_t pending, unsigned int total,
                                  unsigned int waking) {
        const size_t share = pending / (size_t{total} + waking + 1);
        return static_cast<unsigned int>(std::max<size_t>(1, std::min<size_t>(batch_size, share)));
    }

    // Starts `count` worker threads; none may be running.
    void StartWorkerThreads(int count) REQUIRES(!m_mutex) {
        {
            LOCK(m_mutex);
            assert(m_workers.empty());
            m_request_stop = false;
            m_worker_count = static_cast<unsigned int>(count);
            m_master_spins =
                static_cast<unsigned int>(count) + 1 < std::thread::hardware_concurrency();
        }
        while (m_bells.size() < static_cast<size_t>(count)) {
            m_bells.push_back(std::make_unique<Bell>());
        }
        for (int n = 0; n < count; ++n) {
            m_workers.emplace_back([this, n, bell = m_bells[n].get()] {
                const std::string name = StringFormat("scriptch.%i", n);
                RunNamedThread(name.c_str(), [this, bell] { ProcessChecks(false, bell); });
            });
        }
    }

    // Wakes and joins every worker; checks still queued stay queued.
    void StopWorkerThreads() REQUIRES(!m_mutex) {
        std::vector<Bell*> woken;
        {
            LOCK(m_mutex);
            m_request_stop = true;
            m_worker_count = 0;
            m_side_works.clear();
            m_side_front.store(nullptr, std::memory_order_relaxed);
            woken.swap(m_asleep);
        }
        Ring(woken);
        for (std::thread& worker : m_workers) worker.join();
        m_workers.clear();
    }

    // Side works kept at most.
    static constexpr size_t MAX_SIDE_WORKS = 12;

    // Lends `work` to at most `max_workers` workers at a time (see the top);
    // without workers it is dropped at once.
    void LendSideWork(std::shared_ptr<QueueSideWork> work,
                      unsigned int max_workers = std::numeric_limits<unsigned int>::max())
        REQUIRES(!m_mutex) {
        std::vector<Bell*> woken;
        {
            LOCK(m_mutex);
            if (m_worker_count == 0) return;
            if (m_side_works.size() >= MAX_SIDE_WORKS) m_side_works.pop_front();
            work->m_max_workers = std::max(1u, max_workers);
            m_side_works.push_back(std::move(work));
            m_side_front.store(m_side_works.front().get(), std::memory_order_relaxed);
            // Those that would only find the oldest work full sleep on.
            TakeAsleepLocked(FrontRoomLocked(), woken);
        }
        Ring(woken);
    }

    // Drops `work` if it is still lent, so that it holds no place among
    // the MAX_SIDE_WORKS kept: for a lender that finished the work itself.
    // A piece in hand on a worker still ends (it keeps the work alive).
    void WithdrawSideWork(const QueueSideWork* work) REQUIRES(!m_mutex) {
        std::vector<Bell*> woken;
        {
            LOCK(m_mutex);
            for (auto it = m_side_works.begin(); it != m_side_works.end(); ++it) {
                if (it->get() != work) continue;
                const bool front = it == m_side_works.begin();
                m_side_works.erase(it);
                m_side_front.store(m_side_works.empty() ? nullptr : m_side_works.front().get(),
                                   std::memory_order_relaxed);
                // Workers left asleep by a full work get the next one.
                if (front) TakeAsleepLocked(FrontRoomLocked(), woken);
                break;
            }
        }
        Ring(woken);
    }

    // Side works lent and kept.
    size_t SideWorkCount() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_side_works.size();
    }

    size_t WorkerCount() const { return m_workers.size(); }

    // Moves the checks into the queue; `checks` is left holding default
    // checks. Wakes a sleeping worker per check, as far as workers sleep: a
    // worker that is awake takes what is queued before it sleeps again. A
    // block connection adds its checks a few at a time, and waking every
    // worker at each addition cost it more than the checks: the wake-ups
    // preempted it, and a condition variable's broadcast or signal waits in
    // the C library until the workers woken before have left their wait.
    // One thread adds at a time (the holder of the control).
    void Add(std::vector<T>& checks) REQUIRES(!m_mutex) {
        if (checks.empty()) return;
        std::vector<Bell*>& woken = m_add_woken;
        {
            LOCK(m_mutex);
            for (T& check : checks) {
                m_queue.emplace_back();
                m_queue.back().swap(check);
            }
            m_todo += static_cast<unsigned int>(checks.size());
            m_queued.store(m_queue.size(), std::memory_order_relaxed);
            TakeAsleepLocked(checks.size(), woken);
        }
        Ring(woken);
    }

    // The loop. As master: returns whether every check of the cycle passed,
    // once all are finished. As worker: returns only when asked to stop
    // (the result then means nothing).
    bool ProcessChecks(bool master, Bell* bell = nullptr) REQUIRES(!m_mutex) {
        std::vector<T> batch;
        batch.reserve(m_batch_size);
        unsigned int taken = 0;
        bool ok = true;
        // Set as the master first finds nothing left to take.
        int64_t spin_until = 0;
        for (;;) {
            {
                WAIT_LOCK(m_mutex, lock);
                if (taken != 0) {
                    m_all_ok = m_all_ok && ok;
                    m_todo -= taken;
                    if (m_todo == 0 && !master) m_master_cv.notify_one();
                } else {
                    ++m_total;
                }
                for (;;) {
                    if (!master && m_request_stop) {
                        --m_total;
                        return false;
                    }
                    if (!m_queue.empty()) break;
                    if (master && m_todo == 0) {
                        --m_total;
                        const bool result = m_all_ok;
                        m_all_ok = true;
                        return result;
                    }
                    if (!master && FrontRoomLocked() > 0) {
                        RunSideWork(lock);
                        continue;
                    }
                    if (master && m_master_spins && SpinForTheEnd(lock, spin_until)) continue;
                    ++m_idle;
                    if (master) {
                        m_master_cv.wait(lock);
                    } else {
                        // Off m_asleep again once rung; the ring comes with
                        // the mutex released.
                        bell->rung.store(0, std::memory_order_relaxed);
                        m_asleep.push_back(bell);
                        lock.unlock();
                        bell->rung.wait(0, std::memory_order_acquire);
                        lock.lock();
                    }
                    --m_idle;
                }
                taken = TakeCount(m_batch_size, m_queue.size(), m_total, WakingLocked());
                batch.resize(taken);
                for (unsigned int i = 0; i < taken; ++i) {
                    batch[i].swap(m_queue.back());
                    m_queue.pop_back();
                }
                m_queued.store(m_queue.size(), std::memory_order_relaxed);
                // A failure seen by any thread makes the others skip.
                ok = m_all_ok;
            }
            for (T& check : batch) {
                if (ok) ok = check.Run();
            }
            batch.clear();
        }
    }

private:
    friend class ScriptCheckControl<T>;

    // A sleeping worker's bell: the worker waits, with the mutex released,
    // until it rings. Whoever takes the worker off m_asleep (under the
    // mutex) rings it after releasing the mutex; ringing an atomic never
    // waits for anyone. Bells live as long as the queue, so one rung just
    // after its worker stopped is still there.
    struct Bell {
        std::atomic<uint32_t> rung{0};
    };

    // The store is sequentially consistent: the notification looks for a
    // waiter after it, and must not see none while the worker, about to
    // wait, still reads the bell unrung.
    static void Ring(const std::vector<Bell*>& bells) {
        for (Bell* bell : bells) {
            bell->rung.store(1, std::memory_order_seq_cst);
            bell->rung.notify_one();
        }
    }

    // A worker with no check to take: runs pieces of the oldest side work
    // with the lock released until checks are queued, the work is dropped
    // (also when the workers are to stop) or it has no piece left (it is
    // then dropped).
    template <typename Lock>
    void RunSideWork(Lock& lock) REQUIRES(m_mutex) {
        const std::shared_ptr<QueueSideWork> work = m_side_works.front();
        ++work->m_workers;
        bool more = true;
        {
            REVERSE_LOCK(lock, m_mutex);
            while (m_queued.load(std::memory_order_relaxed) == 0 &&
                   m_side_front.load(std::memory_order_relaxed) == work.get() &&
                   (more = work->RunOne())) {
            }
        }
        --work->m_workers;
        if (!more && !m_side_works.empty() && m_side_works.front() == work) {
            m_side_works.pop_front();
            m_side_front.store(m_side_works.empty() ? nullptr : m_side_works.front().get(),
                               std::memory_order_relaxed);
            // Workers left asleep by a full work get the next one, this
            // thread included.
            const size_t room = FrontRoomLocked();
            std::vector<Bell*> woken;
            if (room > 1) TakeAsleepLocked(room - 1, woken);
            if (!woken.empty()) {
                REVERSE_LOCK(lock, m_mutex);
                Ring(woken);
            }
        }
    }

    // Moves up to `count` sleeping workers' bells into `woken`, for the
    // caller to ring once it released the mutex.
    void TakeAsleepLocked(size_t count, std::vector<Bell*>& woken) REQUIRES(m_mutex) {
        const size_t wake = std::min(m_asleep.size(), count);
        woken.assign(m_asleep.end() - static_cast<std::ptrdiff_t>(wake), m_asleep.end());
        m_asleep.resize(m_asleep.size() - wake);
    }

    // How many more workers the oldest side work takes (0: none lent).
    size_t FrontRoomLocked() const REQUIRES(m_mutex) {
        if (m_side_works.empty()) return 0;
        const QueueSideWork& front = *m_side_works.front();
        return front.m_workers >= front.m_max_workers ? 0 : front.m_max_workers - front.m_workers;
    }

    // Waiting threads that were woken and have not taken the mutex since,
    // while checks are queued: the workers rung off m_asleep. (A master
    // waits only while none is queued, and only it adds checks.)
    unsigned int WakingLocked() const REQUIRES(m_mutex) {
        return m_idle - static_cast<unsigned int>(m_asleep.size());
    }

    static int64_t Now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

    // The master, with nothing left to take but checks still running:
    // spins with the lock released until they finish, checks are queued
    // or `until` passes (set on the first call, a bounded while from then,
    // in steady clock ticks). Returns: whether it spun.
    template <typename Lock>
    bool SpinForTheEnd(Lock& lock, int64_t& until) REQUIRES(m_mutex) {
        constexpr int64_t SPIN =
            std::chrono::steady_clock::duration(std::chrono::microseconds(500)).count();
        const int64_t now = Now();
        if (until == 0) until = now + SPIN;
        if (now >= until) return false;
        REVERSE_LOCK(lock, m_mutex);
        while (m_todo.load() != 0 && m_queued.load(std::memory_order_relaxed) == 0 &&
               Now() < until) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#else
            std::this_thread::yield();
#endif
        }
        return true;
    }

    Mutex m_mutex ACQUIRED_AFTER(m_control_mutex);
    std::condition_variable m_master_cv;
    // The workers' bells, by worker number.
    std::vector<std::unique_ptr<Bell>> m_bells;
    // The bells of the workers asleep and not yet rung.
    std::vector<Bell*> m_asleep GUARDED_BY(m_mutex);
    // Add's list of bells to ring, kept for its capacity (one control adds
    // at a time).
    std::vector<Bell*> m_add_woken;
    std::vector<T> m_queue GUARDED_BY(m_mutex);
    // Threads waiting (workers and a master), rung or not.
    unsigned int m_idle GUARDED_BY(m_mutex){0};
    unsigned int m_total GUARDED_BY(m_mutex){0};
    // Added and not yet finished; changed under the mutex, read by a
    // spinning master without it.
    std::atomic<unsigned int> m_todo{0};
    // m_queue.size(), for the spinning master.
    std::atomic<size_t> m_queued{0};
    bool m_all_ok GUARDED_BY(m_mutex){true};
    bool m_request_stop GUARDED_BY(m_mutex){false};
    // Whether a master spins for the end of a cycle (see the top).
    bool m_master_spins GUARDED_BY(m_mutex){false};
    // Workers started and not asked to stop.
    unsigned int m_worker_count GUARDED_BY(m_mutex){0};
    // Lent, oldest first.
    std::deque<std::shared_ptr<QueueSideWork>> m_side_works GUARDED_BY(m_mutex);
    // The oldest lent work (null: none), read between pieces without the
    // mutex.
    std::atomic<QueueSideWork*> m_side_front{nullptr};
    const unsigned int m_batch_size;
    std::vector<std::thread> m_workers;

    // Held by a block connection for as long as it uses the queue.
    Mutex m_control_mutex ACQUIRED_AFTER(::cs_main);
};

// One block connection's use of the queue; without a queue it does nothing
// (the checks were run inline).
template <typename T>
class ScriptCheckControl {
public:
    explicit ScriptCheckControl(ScriptCheckQueue<T>* queue) : m_queue(queue) {
        if (m_queue) m_queue->m_control_mutex.lock();
    }
    ScriptCheckControl(const ScriptCheckControl&) = delete;
    ScriptCheckControl& operator=(const ScriptCheckControl&) = delete;

    // Not yet waited for: drains the queued checks (their outcome is
    // dropped) before giving up the control mutex.
    ~ScriptCheckControl() {
        if (!m_done) (void)Wait();
        if (m_queue) m_queue->m_control_mutex.unlock();
    }

    void Add(std::vector<T>& checks) {
        if (m_queue) m_queue->Add(checks);
    }

    // Runs checks on this thread too until all are finished. Returns: true
    // when all passed (always without a queue).
    bool Wait() {
        const bool result = m_queue ? m_queue->ProcessChecks(true) : true;
        m_done = true;
        return result;
    }

private:
    ScriptCheckQueue<T>* const m_queue;
    bool m_done{false};
};

// One deferred check of one input: its unlocking script and witness against
// the spent output, with the signature cache in front of the signature
// checks. The transaction and its TxSighashCache must outlive the check.
class ScriptCheck {
public:
    // The empty check: amount -1, empty script.
    ScriptCheck() = default;
    ScriptCheck(const CTxOut& spent, const CTransaction& tx, uint32_t input, uint32_t flags,
                bool cache_store, const TxSighashCache* txdata)
        : m_spent(spent),
          m_tx(&tx),
          m_input(input),
          m_flags(flags),
          m_cache_store(cache_store),
          m_txdata(txdata) {}

    ScriptCheck(const ScriptCheck&) = delete;
    ScriptCheck& operator=(const ScriptCheck&) = delete;
    ScriptCheck(ScriptCheck&& other) noexcept { swap(other); }
    ScriptCheck& operator=(ScriptCheck&& other) noexcept {
        swap(other);
        return *this;
    }

    void swap(ScriptCheck& other) noexcept {
        std::swap(m_spent, other.m_spent);
        std::swap(m_tx, other.m_tx);
        std::swap(m_input, other.m_input);
        std::swap(m_flags, other.m_flags);
        std::swap(m_cache_store, other.m_cache_store);
        std::swap(m_error, other.m_error);
        std::swap(m_txdata, other.m_txdata);
    }

    // Returns: whether the script succeeds; the script error is kept.
    bool Run();

    ScriptErrorCode GetScriptError() const { return m_error; }

private:
    CTxOut m_spent;
    const CTransaction* m_tx{nullptr};
    uint32_t m_input{0};
    uint32_t m_flags{0};
    bool m_cache_store{false};
    ScriptErrorCode m_error{ScriptErrorCode::UNKNOWN};
    const TxSighashCache* m_txdata{nullptr};
};

// Checks one thread takes at most from the one global queue.
constexpr unsigned int SCRIPT_CHECK_BATCH_SIZE = 128;
// The most worker threads start-up may ask for.
constexpr int MAX_SCRIPT_CHECK_THREADS = 15;

// The node's queue; start-up starts its workers.
extern ScriptCheckQueue<ScriptCheck> g_script_check_queue;
// Set when worker threads were started: block connections then use the queue.
extern bool g_use_script_check_queue;

#endif  // TARNVALE_CHECKQUEUE_H
