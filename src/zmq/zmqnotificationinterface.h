// The validation listener that publishes block, transaction and pool events
// over ZeroMQ, built from the "-zmqpub*" options.
//
// Notifier order is fixed at creation: by key (hash block, hash
// transaction, raw block, raw transaction, sequence) and, within a key, by
// the order of the option's values. It decides which notifier creates a
// shared socket, the order of initialisation and the order of messages.
// Within one block event every transaction's messages (each over all
// notifiers, in block order: coinbase first, HogEx last) come before the
// block's own. The first failure of any operation drops that notifier (and
// every notifier that lost its socket with it) for the rest of the run.
//
// Ownership: the interface owns the ZeroMQ context and its notifiers.
// Start-up stores the one interface in g_zmq_interface and registers it;
// shutdown unregisters it, deletes it and clears the pointer.
//
// Thread safety: CreateFromArgs runs before registration and the
// destructor after removal. The callbacks run only on the validation-signal
// thread, one at a time. The notifier list is guarded by a mutex for
// readers on other threads (the RPC command): DescribeNotifiers copies what
// they need under it, while the signal thread unlinks a dropped notifier
// under it before deleting it.
//
// Errors: CreateFromArgs returns null when no address is given or when the
// context or any notifier cannot be set up; the node then runs without
// ZeroMQ.

#ifndef TARNVALE_ZMQ_ZMQNOTIFICATIONINTERFACE_H
#define TARNVALE_ZMQ_ZMQNOTIFICATIONINTERFACE_H

#include <sync.h>
#include <validationinterface.h>
#include <zmq/zmqabstractnotifier.h>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class ArgsManager;
class CBlockIndex;

// What the RPC reports of one notifier.
struct ZmqNotifierInfo {
    std::string type;
    std::string address;
    int hwm;

    friend bool operator==(const ZmqNotifierInfo&, const ZmqNotifierInfo&) = default;
};

class CZMQNotificationInterface final : public CValidationInterface {
public:
    ~CZMQNotificationInterface();
    CZMQNotificationInterface(const CZMQNotificationInterface&) = delete;
    CZMQNotificationInterface& operator=(const CZMQNotificationInterface&) = delete;

    // Returns: a new initialised interface owned by the caller, or null.
    static std::unique_ptr<CZMQNotificationInterface> CreateFromArgs(const ArgsManager& args);

    // The notifiers in list order. The pointers stay valid only while no
    // callback can drop one: on the validation-signal thread, or while the
    // interface is not registered.
    std::vector<const CZMQAbstractNotifier*> ListNotifiers() const REQUIRES(!m_notifiers_mutex);
    // A copy of each notifier's type, address and mark, taken under the
    // list's lock; safe on any thread while the interface lives.
    std::vector<ZmqNotifierInfo> DescribeNotifiers() const REQUIRES(!m_notifiers_mutex);

    void UpdatedBlockTip(const CBlockIndex* new_tip, const CBlockIndex* fork_point,
                         bool initial_download) override REQUIRES(!m_notifiers_mutex);
    void TransactionAddedToMempool(const CTransactionRef& tx, uint64_t mempool_sequence) override
        REQUIRES(!m_notifiers_mutex);
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t mempool_sequence) override
        REQUIRES(!m_notifiers_mutex);
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions& positions) override REQUIRES(!m_notifiers_mutex);
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                           const CBlockIndex* index) override REQUIRES(!m_notifiers_mutex);

private:
    CZMQNotificationInterface() = default;

    bool Initialize();
    void Shutdown();
    // Calls `fn` on every notifier in order; one that returns false is shut
    // down, unlinked and deleted, with any that lost its socket meanwhile.
    void TryForEachAndRemoveFailed(const std::function<bool(CZMQAbstractNotifier&)>& fn)
        REQUIRES(!m_notifiers_mutex);
    // The transaction messages of `block`, then `block_fn` over the list.
    void PublishBlockEvent(const CBlock& block,
                           const std::function<bool(CZMQAbstractNotifier&)>& block_fn)
        REQUIRES(!m_notifiers_mutex);

    using NotifierList = std::list<std::unique_ptr<CZMQAbstractNotifier>>;
    // The list as the thread that changes it reads it: the signal thread,
    // or the one that creates or destroys the interface while it is not
    // registered. Only that thread changes the list (unlinking under the
    // lock), so it reads without the lock; clang cannot tell that thread
    // from the others, which read under the lock.
    NotifierList& OwnNotifiers() NO_THREAD_SAFETY_ANALYSIS { return notifiers; }

    void* pcontext{nullptr};
    mutable Mutex m_notifiers_mutex;
    NotifierList notifiers GUARDED_BY(m_notifiers_mutex);
};

// The one interface; null when ZeroMQ is off.
extern CZMQNotificationInterface* g_zmq_interface;

#endif  // TARNVALE_ZMQ_ZMQNOTIFICATIONINTERFACE_H
