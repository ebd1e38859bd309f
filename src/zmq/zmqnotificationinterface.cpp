/*
 * Builds one notifier for each configured address, opens them all on one ZeroMQ context and fans
 * validation events out to them. CreateFromArgs fills the list and hands over to Initialize; after
 * that, callbacks with something to announce go through TryForEachAndRemoveFailed, where a false
 * result costs the notifier its place. Sockets have to be closed before the context ends and
 * before their notifiers are destroyed, so Shutdown works in that order and the destructor calls
 * it first.
 */
#include <chain.h>
#include <logging.h>
#include <primitives/block.h>
#include <util/system.h>
#include <zmq.h>
#include <zmq/zmqnotificationinterface.h>
#include <zmq/zmqpublishnotifier.h>
#include <zmq/zmqutil.h>

#include <cassert>
#include <cstdint>
#include <iterator>
#include <map>

CZMQNotificationInterface* g_zmq_interface = nullptr;

CZMQNotificationInterface::~CZMQNotificationInterface() {
    // Has to come before the list is emptied, since a notifier's destructor asserts that it holds
    // no socket. After a failed Initialize it also closes the sockets that were already open.
    Shutdown();
    // Deleted in list order.
    while (!OwnNotifiers().empty()) OwnNotifiers().pop_front();
}

std::unique_ptr<CZMQNotificationInterface> CZMQNotificationInterface::CreateFromArgs(
    const ArgsManager& args) {
    // Walked in byte order of the keys.
    const std::map<std::string, NotifierFactory> factories = {
        {"pubhashblock", MakeHashBlockNotifier}, {"pubhashtx", MakeHashTransactionNotifier},
        {"pubrawblock", MakeRawBlockNotifier},   {"pubrawtx", MakeRawTransactionNotifier},
        {"pubsequence", MakeSequenceNotifier},
    };
    std::list<std::unique_ptr<CZMQAbstractNotifier>> made;
    for (const auto& [key, factory] : factories) {
        // The key "pubhashtx" gives "-zmqpubhashtx" for the addresses and "-zmqpubhashtxhwm" for
        // the mark, which all addresses of that option share.
        const std::string option = "-zmq" + key;
        for (const std::string& address : args.GetStringList(option)) {
            std::unique_ptr<CZMQAbstractNotifier> notifier = factory();
            notifier->SetType(key);
            notifier->SetAddress(address);
            // Keeps the low 32 bits, read as signed: 4294967295 becomes -1, which the setter
            // ignores, so the default of 1000 stays.
            notifier->SetOutboundMessageHighWaterMark(static_cast<int32_t>(
                static_cast<uint32_t>(args.GetIntegerArg(option + "hwm", DEFAULT_ZMQ_SNDHWM))));
            made.push_back(std::move(notifier));
        }
    }
    if (made.empty()) return nullptr;

    std::unique_ptr<CZMQNotificationInterface> interface(new CZMQNotificationInterface());
    interface->OwnNotifiers() = std::move(made);
    // On failure the unique pointer destroys the interface here, and its destructor shuts down
    // whatever had been set up.
    if (!interface->Initialize()) return nullptr;
    return interface;
}

bool CZMQNotificationInterface::Initialize() {
    int major = 0, minor = 0, patch = 0;
    zmq_version(&major, &minor, &patch);
    LogPrint(LogCategory::ZMQ, "zmq: version %d.%d.%d\n", major, minor, patch);
    LogPrint(LogCategory::ZMQ, "zmq: Initialize notification interface\n");
    assert(!pcontext);
    pcontext = zmq_ctx_new();
    if (!pcontext) {
        LogZmqError("Unable to initialize context");
        return false;
    }
    for (const auto& notifier : OwnNotifiers()) {
        if (notifier->Initialize(pcontext)) {
            LogPrint(LogCategory::ZMQ, "zmq: Notifier %s ready (address = %s)\n",
                     notifier->GetType(), notifier->GetAddress());
        } else {
            LogPrint(LogCategory::ZMQ, "zmq: Notifier %s failed (address = %s)\n",
                     notifier->GetType(), notifier->GetAddress());
            // One failure gives up the whole interface. The notifiers after this one were never
            // initialised and hold no socket, and shutting them down is allowed.
            return false;
        }
    }
    return true;
}

void CZMQNotificationInterface::Shutdown() {
    LogPrint(LogCategory::ZMQ, "zmq: Shutdown notification interface\n");
    // Without a context no notifier was initialised, so there is nothing to close.
    if (!pcontext) return;
    for (const auto& notifier : OwnNotifiers()) {
        LogPrint(LogCategory::ZMQ, "zmq: Shutdown notifier %s at %s\n", notifier->GetType(),
                 notifier->GetAddress());
        notifier->Shutdown();
    }
    // zmq_ctx_term blocks until every socket of the context is closed, so it has to follow the
    // loop.
    zmq_ctx_term(pcontext);
    pcontext = nullptr;
}

std::vector<const CZMQAbstractNotifier*> CZMQNotificationInterface::ListNotifiers() const {
    LOCK(m_notifiers_mutex);
    std::vector<const CZMQAbstractNotifier*> result;
    for (const auto& notifier : notifiers) result.push_back(notifier.get());
    return result;
}

std::vector<ZmqNotifierInfo> CZMQNotificationInterface::DescribeNotifiers() const {
    LOCK(m_notifiers_mutex);
    std::vector<ZmqNotifierInfo> result;
    for (const auto& notifier : notifiers) {
        result.push_back({notifier->GetType(), notifier->GetAddress(),
                          notifier->GetOutboundMessageHighWaterMark()});
    }
    return result;
}

void CZMQNotificationInterface::TryForEachAndRemoveFailed(
    const std::function<bool(CZMQAbstractNotifier&)>& fn) {
    // Only this thread changes the list, so walking it needs no lock; the
    // lock is for unlinking, against readers elsewhere.
    using Iterator = NotifierList::iterator;
    // Gives back the iterator after the erased one, so a walk can go on without touching the
    // removed element.
    const auto drop = [this](Iterator it) REQUIRES(!m_notifiers_mutex) {
        (*it)->Shutdown();
        // Declared before the lock, so destroyed after the lock is released: readers wait for the
        // unlinking only, not for the notifier's destructor.
        std::unique_ptr<CZMQAbstractNotifier> dropped;
        LOCK(m_notifiers_mutex);
        dropped = std::move(*it);
        return notifiers.erase(it);
    };
    NotifierList& list = OwnNotifiers();
    bool any_failed = false;
    for (auto it = list.begin(); it != list.end();) {
        // IsUsable is asked first, so `fn` never runs on a notifier that lost its socket earlier
        // in this walk.
        if ((*it)->IsUsable() && fn(**it)) {
            ++it;
        } else {
            any_failed = true;
            it = drop(it);
        }
    }
    // Example for the second walk: A and B share a socket, A sends its message, then B fails
    // halfway and closes the socket. The first walk has already passed A, so only another one
    // finds it unusable.
    if (!any_failed) return;
    // A partial message closes a socket that earlier notifiers share too.
    for (auto it = list.begin(); it != list.end();) {
        it = (*it)->IsUsable() ? std::next(it) : drop(it);
    }
}

// Blocks between the fork point and the new tip get no call of their own here; OnNewTip is told of
// the final tip only.
void CZMQNotificationInterface::UpdatedBlockTip(const CBlockIndex* new_tip,
                                                const CBlockIndex* fork_point,
                                                bool initial_download) {
    // Only the tip moving back, or still catching up: nothing to announce.
    if (new_tip == fork_point || initial_download) return;
    TryForEachAndRemoveFailed(
        [new_tip](CZMQAbstractNotifier& notifier) { return notifier.OnNewTip(new_tip); });
}

void CZMQNotificationInterface::TransactionAddedToMempool(const CTransactionRef& tx,
                                                          uint64_t mempool_sequence) {
    const CTransaction& transaction = *tx;
    TryForEachAndRemoveFailed([&transaction, mempool_sequence](CZMQAbstractNotifier& notifier) {
        // Both calls are made on one notifier before the next has its turn, and a failed
        // OnTransaction skips OnTxAccepted.
        return notifier.OnTransaction(transaction) &&
               notifier.OnTxAccepted(transaction, mempool_sequence);
    });
}

void CZMQNotificationInterface::TransactionRemovedFromMempool(const CTransactionRef& tx,
                                                              MemPoolRemovalReason,
                                                              uint64_t mempool_sequence) {
    const CTransaction& transaction = *tx;
    TryForEachAndRemoveFailed([&transaction, mempool_sequence](CZMQAbstractNotifier& notifier) {
        return notifier.OnTxRemoved(transaction, mempool_sequence);
    });
}

// With three transactions and two working notifiers this makes six OnTransaction calls, then two
// of `block_fn`. A notifier dropped at the first transaction sees neither the other two nor the
// block.
void CZMQNotificationInterface::PublishBlockEvent(
    const CBlock& block, const std::function<bool(CZMQAbstractNotifier&)>& block_fn) {
    // Every transaction over all notifiers, in block order, before the
    // block's own message.
    for (const CTransactionRef& ptx : block.vtx) {
        const CTransaction& tx = *ptx;
        TryForEachAndRemoveFailed(
            [&tx](CZMQAbstractNotifier& notifier) { return notifier.OnTransaction(tx); });
    }
    TryForEachAndRemoveFailed(block_fn);
}

void CZMQNotificationInterface::BlockConnected(const std::shared_ptr<const CBlock>& block,
                                               const CBlockIndex* index,
                                               const BlockFilePositions&) {
    PublishBlockEvent(*block, [index](CZMQAbstractNotifier& notifier) {
        return notifier.OnBlockConnected(index);
    });
}

void CZMQNotificationInterface::BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                                                  const CBlockIndex* index) {
    // Transactions go out in block order on a disconnect too, not in reverse.
    PublishBlockEvent(*block, [index](CZMQAbstractNotifier& notifier) {
        return notifier.OnBlockDisconnected(index);
    });
}
