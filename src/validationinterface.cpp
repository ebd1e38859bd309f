/*
 * Fans validation events out to registered listeners, some through a single-threaded scheduler
 * queue and some directly on the raising thread. A queued signal packs its arguments into a
 * closure that walks the listener list when the queue runs it; a synchronous one walks the same
 * list at once. The list, its index by address, the queue and the count of pending block events
 * live in one internals object, which exists only between attaching and detaching the scheduler.
 */
#include <deploymentstatus.h>
#include <logging.h>
#include <scheduler.h>
#include <sync.h>
#include <validationinterface.h>

#include <atomic>
#include <cassert>
#include <future>
#include <list>
#include <system_error>
#include <unordered_map>
#include <utility>

// The list gives the delivery order and the index finds an entry by address. A std::list is needed
// because the index stores iterators and Iterate keeps one while the mutex is free: both must
// survive insertions and the erasure of other entries. An entry in the list but not in the index
// was unregistered while a call on it was running.
struct MainSignalsInternals {
    // Calls can overlap, since synchronous signals run on their raisers' threads. A registered
    // listener inside two calls has use_count 3; unregistering makes it 2, and the later return
    // makes it 0 and erases the entry.
    struct ListenerEntry {
        std::shared_ptr<CValidationInterface> listener;
        // The registration plus one per call in progress.
        int32_t use_count{1};
    };

    explicit MainSignalsInternals(CScheduler* scheduler) : m_callback_queue(scheduler) {}

    // Never held while the main lock is taken.
    Mutex m_mutex ACQUIRED_AFTER(::cs_main);
    std::list<ListenerEntry> m_listeners GUARDED_BY(m_mutex);
    std::unordered_map<CValidationInterface*, std::list<ListenerEntry>::iterator> m_listener_index
        GUARDED_BY(m_mutex);
    SingleThreadedSchedulerClient m_callback_queue;
    // Block connected and disconnected events queued and not yet started.
    std::atomic<size_t> m_block_events_pending{0};

    void Register(std::shared_ptr<CValidationInterface> listener) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        auto found = m_listener_index.find(listener.get());
        if (found != m_listener_index.end()) {
            found->second->listener = std::move(listener);
            return;
        }
        // Read before the move below, which leaves `listener` empty.
        CValidationInterface* key = listener.get();
        m_listeners.push_back(ListenerEntry{std::move(listener)});
        m_listener_index.emplace(key, std::prev(m_listeners.end()));
    }

    // Drops the registration's hold on one indexed entry.
    void ReleaseLocked(std::list<ListenerEntry>::iterator it) REQUIRES(m_mutex) {
        if (--it->use_count == 0) m_listeners.erase(it);
    }

    void Unregister(CValidationInterface* listener) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        auto found = m_listener_index.find(listener);
        if (found == m_listener_index.end()) return;
        // The index entry goes at once even if a call keeps the list entry alive, so registering
        // the same address again from inside that call appends a new entry.
        ReleaseLocked(found->second);
        m_listener_index.erase(found);
    }

    void UnregisterAll() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        for (auto& [key, it] : m_listener_index) ReleaseLocked(it);
        m_listener_index.clear();
    }

    // Calls f on every listener in registration order, without the mutex
    // held. An entry unlinked before the walk reaches it is skipped; one
    // unregistered during its call goes when the call returns.
    template <typename F>
    void Iterate(F&& f) REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        // The end is compared anew at each step, so a listener appended during the walk is also
        // called by it.
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            // Taken before the mutex is released, so that an Unregister during the call cannot
            // bring the count to 0 and erase the entry `it` points to.
            ++it->use_count;
            {
                REVERSE_LOCK(lock, m_mutex);
                f(*it->listener);
            }
            // A count of 1 became 2 for the call; if the listener unregistered itself it is now 1,
            // and this step brings it to 0. erase then supplies the next iterator, as `it` itself
            // is gone.
            if (--it->use_count == 0) {
                it = m_listeners.erase(it);
            } else {
                ++it;
            }
        }
    }
};

// Defaulted here, where MainSignalsInternals is complete; the unique_ptr member cannot destroy the
// type from the header's forward declaration.
CMainSignals::CMainSignals() = default;
CMainSignals::~CMainSignals() = default;

CMainSignals& GlobalMainSignals() {
    static CMainSignals g_signals;
    return g_signals;
}

void CMainSignals::AttachScheduler(CScheduler& scheduler) {
    assert(!m_internals);
    m_internals = std::make_unique<MainSignalsInternals>(&scheduler);
}

void CMainSignals::DetachScheduler() { m_internals.reset(); }

void CMainSignals::DrainCallbackQueue() {
    if (m_internals) m_internals->m_callback_queue.RunAllPending();
}

size_t CMainSignals::PendingCallbackCount() {
    return m_internals ? m_internals->m_callback_queue.PendingCount() : 0;
}

size_t CMainSignals::PendingBlockEventCount() {
    return m_internals ? m_internals->m_block_events_pending.load(std::memory_order_acquire) : 0;
}

namespace {

MainSignalsInternals& AttachedInternals(std::unique_ptr<MainSignalsInternals>& internals) {
    if (!internals)
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
    return *internals;
}

const char* IbdText(bool initial_download) { return initial_download ? "1" : "0"; }

std::string HashOrNull(const CBlockIndex* index) {
    return index ? index->GetBlockHash().ToHex() : "null";
}

}  // namespace

void RegisterValidationInterface(CValidationInterface* listener) {
    // The deleter does nothing, so this pointer can sit in the same list as owning ones, yet
    // dropping it never destroys the caller's object.
    AddSharedValidationInterface(
        std::shared_ptr<CValidationInterface>(listener, [](CValidationInterface*) {}));
}

void AddSharedValidationInterface(std::shared_ptr<CValidationInterface> listener) {
    AttachedInternals(GlobalMainSignals().m_internals).Register(std::move(listener));
}

void RemoveValidationInterface(CValidationInterface* listener) {
    if (auto& internals = GlobalMainSignals().m_internals) internals->Unregister(listener);
}

void RemoveSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener) {
    RemoveValidationInterface(listener.get());
}

void UnregisterEveryValidationInterface() {
    if (auto& internals = GlobalMainSignals().m_internals) internals->UnregisterAll();
}

void QueueValidationCallback(std::function<void()> func) {
    auto& internals = GlobalMainSignals().m_internals;
    assert(internals);
    internals->m_callback_queue.AddCallback(std::move(func));
}

// Queues a marker behind everything already waiting and blocks until it runs. The lambda holds
// `done` by reference, so this frame has to last until then. A marker destroyed unrun by
// DetachScheduler would never set the promise, so detaching must not overtake a waiting call.
void SyncWithValidationInterfaceQueue() {
    std::promise<void> done;
    QueueValidationCallback([&done] { done.set_value(); });
    done.get_future().wait();
}

// Each queued signal logs when raised and when delivered; the texts are
// built only with the "validation" category on.
#define ENQUEUE_AND_LOG_EVENT(event, fmt, name, ...)                                 \
    do {                                                                             \
        assert(m_internals);                                                         \
        LogPrint(LogCategory::VALIDATION, "Enqueuing " fmt "\n", name, __VA_ARGS__); \
        m_internals->m_callback_queue.AddCallback([=] {                              \
            LogPrint(LogCategory::VALIDATION, fmt "\n", name, __VA_ARGS__);          \
            event();                                                                 \
        });                                                                          \
    } while (0)

#define LOG_EVENT(fmt, ...)                                       \
    do {                                                          \
        assert(m_internals);                                      \
        LogPrint(LogCategory::VALIDATION, fmt "\n", __VA_ARGS__); \
    } while (0)

void CMainSignals::UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                                   bool initial_download) {
    // Nothing about the listeners is captured: the list is walked at delivery, so one registered
    // after the raise but before delivery gets the event, and one removed in between does not. The
    // block entries are captured as raw pointers and must outlive delivery.
    auto event = [new_tip, fork_point, initial_download, this] {
        m_internals->Iterate([&](CValidationInterface& l) {
            l.UpdatedBlockTip(new_tip, fork_point, initial_download);
        });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: new block hash=%s fork block hash=%s (in IBD=%s)",
                          "UpdatedBlockTip", new_tip->GetBlockHash().ToHex(),
                          HashOrNull(fork_point), IbdText(initial_download));
}

void CMainSignals::TransactionAddedToMempool(const CTransactionRef& tx, uint64_t mempool_sequence) {
    // `tx` is a reference parameter, but the capture copies the shared pointer, keeping the
    // transaction alive until delivery even if the pool has dropped it.
    auto event = [tx, mempool_sequence, this] {
        m_internals->Iterate(
            [&](CValidationInterface& l) { l.TransactionAddedToMempool(tx, mempool_sequence); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: txid=%s wtxid=%s", "TransactionAddedToMempool",
                          tx->GetHash().ToHex(), tx->GetWitnessHash().ToHex());
}

void CMainSignals::TransactionRemovedFromMempool(const CTransactionRef& tx,
                                                 MemPoolRemovalReason reason,
                                                 uint64_t mempool_sequence) {
    auto event = [tx, reason, mempool_sequence, this] {
        m_internals->Iterate([&](CValidationInterface& l) {
            l.TransactionRemovedFromMempool(tx, reason, mempool_sequence);
        });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: txid=%s wtxid=%s", "TransactionRemovedFromMempool",
                          tx->GetHash().ToHex(), tx->GetWitnessHash().ToHex());
}

void CMainSignals::BlockConnected(const std::shared_ptr<const CBlock>& block,
                                  const CBlockIndex* index, const BlockFilePositions& positions) {
    auto event = [block, index, positions, this] {
        // Decremented before the listeners run, so with three block events queued a listener
        // handling the first reads 2 pending.
        m_internals->m_block_events_pending.fetch_sub(1, std::memory_order_acq_rel);
        m_internals->Iterate(
            [&](CValidationInterface& l) { l.BlockConnected(block, index, positions); });
    };
    assert(m_internals);
    // Counted before queueing: the scheduler thread could otherwise start the event and subtract
    // first, wrapping the unsigned counter below 0. The assert stands above because the macro's
    // own comes after this use of m_internals.
    m_internals->m_block_events_pending.fetch_add(1, std::memory_order_acq_rel);
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s block height=%d", "BlockConnected",
                          block->GetHash().ToHex(), index->nHeight);
}

void CMainSignals::BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                                     const CBlockIndex* index) {
    auto event = [block, index, this] {
        m_internals->m_block_events_pending.fetch_sub(1, std::memory_order_acq_rel);
        m_internals->Iterate([&](CValidationInterface& l) { l.BlockDisconnected(block, index); });
    };
    assert(m_internals);
    m_internals->m_block_events_pending.fetch_add(1, std::memory_order_acq_rel);
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s block height=%d", "BlockDisconnected",
                          block->GetHash().ToHex(), index->nHeight);
}

void CMainSignals::ChainStateFlushed(const CBlockLocator& locator) {
    auto event = [locator, this] {
        m_internals->Iterate([&](CValidationInterface& l) { l.ChainStateFlushed(locator); });
    };
    ENQUEUE_AND_LOG_EVENT(event, "%s: block hash=%s", "ChainStateFlushed",
                          locator.IsNull() ? std::string("null") : locator.vHave.front().ToHex());
}

void CMainSignals::BlockChecked(const CBlock& block, const BlockCheckState& state) {
    LOG_EVENT("%s: block hash=%s state=%s", "BlockChecked", block.GetHash().ToHex(),
              state.ToString());
    // Only references are passed on, without copies, so a listener must copy whatever it needs
    // after the call returns.
    m_internals->Iterate([&](CValidationInterface& l) { l.BlockChecked(block, state); });
}

void CMainSignals::NewPoWValidBlock(const CBlockIndex* index,
                                    const std::shared_ptr<const CBlock>& block) {
    LOG_EVENT("%s: block hash=%s", "NewPoWValidBlock", block->GetHash().ToHex());
    m_internals->Iterate([&](CValidationInterface& l) { l.NewPoWValidBlock(index, block); });
}
