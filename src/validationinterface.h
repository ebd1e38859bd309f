// Validation signals: how validation tells the peer manager, the wallets,
// the indexes and the notifiers what happened without calling them.
//
// Listeners implement CValidationInterface (overriding only the slots they
// need) and register with the one dispatcher. Six signals are queued: the
// raiser records the event and returns, and the scheduler thread delivers
// events one at a time, in the order raised, so every listener gets event N
// before any listener gets event N+1. BlockChecked and NewPoWValidBlock are
// synchronous: every listener runs on the raising thread, inside its locks
// (validation holds the main lock), before the raise returns; their
// listeners must not wait for the queue.
//
// Ownership: listeners registered by raw pointer stay owned by the caller,
// who unregisters before destroying them; those registered by shared pointer
// are co-owned by the dispatcher until removed. A removal during a call on
// the listener takes effect when that call returns.
//
// Lifecycle: detached until start-up calls AttachScheduler (after the
// scheduler thread runs, before any registration or signal); shutdown drains
// the queue, unregisters and detaches. Registrations, queue access and
// raising are for the attached state only.
//
// Thread safety: any thread may register, unregister and raise. The
// dispatcher's mutex guards only the listener list and is never held during
// a listener call, so a listener may register or unregister listeners
// (itself included) from inside a call. SyncWithValidationInterfaceQueue must
// not run on the scheduler thread, nor with a lock that a queued listener
// takes: it would wait for itself.
//
// Errors: attaching twice, and raising a signal or queueing a callback while
// detached, are assertions; registering while detached throws
// std::system_error (operation not permitted) and records nothing; removing,
// draining and counting while detached do nothing.
#ifndef TARNVALE_VALIDATIONINTERFACE_H
#define TARNVALE_VALIDATIONINTERFACE_H

#include <chain.h>
#include <consensus/validation.h>
#include <flatfile.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <functional>
#include <memory>

class CScheduler;
struct MainSignalsInternals;

// Why an entry left the memory pool; its values are the pool's (txmempool.h).
enum class MemPoolRemovalReason : int;

// Where a connected block and its undo record are stored, as its entry said
// under the main lock when validation raised BlockConnected. A listener
// reads the files through these, not through the entry's nStatus, nFile,
// nDataPos and nUndoPos: validation goes on changing the entry's status
// under that lock (invalidateblock, reconsiderblock) while the listener
// runs, and a listener that took the lock to read them would wait for a
// whole pass of block connections, holding up every later notification.
struct BlockFilePositions {
    // Null when the block's data is not stored.
    FlatFilePos data;
    // Null when no undo record is stored (always for genesis).
    FlatFilePos undo;
};

class CValidationInterface {
protected:
    // Listeners are destroyed by whoever owns them, never through this class.
    ~CValidationInterface() = default;

public:
    // Queued. fork_point is null when there is none.
    virtual void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                                 bool initial_download) {}
    // Queued.
    virtual void TransactionAddedToMempool(const CTransactionRef& tx, uint64_t mempool_sequence) {}
    // Queued; never for MemPoolRemovalReason::Mined.
    virtual void TransactionRemovedFromMempool(const CTransactionRef& tx,
                                               MemPoolRemovalReason reason,
                                               uint64_t mempool_sequence) {}
    // Queued; `positions` as validation read them when it raised the signal.
    virtual void BlockConnected(const std::shared_ptr<const CBlock>& block,
                                const CBlockIndex* index, const BlockFilePositions& positions) {}
    // Queued.
    virtual void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                                   const CBlockIndex* index) {}
    // Queued: the chain state was written; the locator of its tip.
    virtual void ChainStateFlushed(const CBlockLocator& locator) {}
    // Synchronous.
    virtual void BlockChecked(const CBlock& block, const BlockCheckState& state) {}
    // Synchronous: a block with valid proof of work extends the best header
    // chain and is about to be checked.
    virtual void NewPoWValidBlock(const CBlockIndex* index,
                                  const std::shared_ptr<const CBlock>& block) {}
};

class CMainSignals {
public:
    CMainSignals();
    ~CMainSignals();
    CMainSignals(const CMainSignals&) = delete;
    CMainSignals& operator=(const CMainSignals&) = delete;

    // Binds the queue to `scheduler`, which must outlive the attachment.
    void AttachScheduler(CScheduler& scheduler);
    // Releases every listener; callbacks still queued are destroyed unrun.
    // Call only once no scheduler thread services the queue any more.
    void DetachScheduler();
    // Runs every queued callback on the calling thread, in order; only once
    // no scheduler thread services the queue.
    void DrainCallbackQueue();
    // Queued callbacks not yet started; 0 when detached.
    size_t PendingCallbackCount();
    // Of those, the block connected and disconnected events; inside one
    // such event, the ones queued after it. 0 when detached.
    size_t PendingBlockEventCount();

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                         bool initial_download);
    void TransactionAddedToMempool(const CTransactionRef& tx, uint64_t mempool_sequence);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence);
    // `positions`: the entry's, read under the main lock (FilePositionsOf).
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions& positions);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index);
    void ChainStateFlushed(const CBlockLocator& locator);
    void BlockChecked(const CBlock& block, const BlockCheckState& state);
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>& block);

private:
    friend void AddSharedValidationInterface(std::shared_ptr<CValidationInterface>);
    friend void RemoveValidationInterface(CValidationInterface*);
    friend void RemoveSharedValidationInterface(const std::shared_ptr<CValidationInterface>&);
    friend void UnregisterEveryValidationInterface();
    friend void QueueValidationCallback(std::function<void()> func);

    std::unique_ptr<MainSignalsInternals> m_internals;
};

// The one dispatcher.
CMainSignals& GlobalMainSignals();

// The caller keeps ownership and must unregister before destroying.
void RegisterValidationInterface(CValidationInterface* listener);
// A second registration of one address replaces its pointer and keeps its
// place and its calls in progress.
void AddSharedValidationInterface(std::shared_ptr<CValidationInterface> listener);
// An address that is not registered changes nothing.
void RemoveValidationInterface(CValidationInterface* listener);
void RemoveSharedValidationInterface(const std::shared_ptr<CValidationInterface>& listener);
void UnregisterEveryValidationInterface();

// Runs `func` on the scheduler thread after everything queued before it.
void QueueValidationCallback(std::function<void()> func);
// Returns once every callback queued before the call has finished.
void SyncWithValidationInterfaceQueue();

#endif  // TARNVALE_VALIDATIONINTERFACE_H
