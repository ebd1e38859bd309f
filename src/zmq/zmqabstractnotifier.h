// A ZeroMQ notifier: turns validation events into messages of one topic on
// one endpoint. The notification interface (zmqnotificationinterface.h)
// makes notifiers through their factories, sets type, address and
// high-water mark, initialises them, calls the six notification operations
// and drops a notifier for good the first time one of them returns false.
//
// Ownership: the interface owns its notifiers (made by a NotifierFactory,
// owned by the caller) and the ZeroMQ context they are initialised with.
//
// Lifecycle: made → configured (setters) → Initialize → operations →
// Shutdown → destroyed. Shutdown may come alone for a notifier that was
// never initialised; the destructor requires that no socket is held
// (assertion "!psocket").
//
// Thread safety: none of its own. Initialize and Shutdown run on the
// start-up or shutdown thread, or on the validation-signal thread when a
// failed notifier is dropped; the operations run only on that one thread.
//
// Errors: the operations return false when the notifier is broken and must
// be dropped; the defaults do nothing and return true.

#ifndef TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H
#define TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H

#include <primitives/transaction.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class CBlockIndex;
class CZMQAbstractNotifier;

// "-zmqpub<topic>hwm": the outbound message high-water mark of a publisher.
static constexpr int DEFAULT_ZMQ_SNDHWM = 1000;

// Makes a new notifier, owned by the caller.
using NotifierFactory = std::function<std::unique_ptr<CZMQAbstractNotifier>()>;

class CZMQAbstractNotifier {
public:
    CZMQAbstractNotifier() = default;
    virtual ~CZMQAbstractNotifier();
    CZMQAbstractNotifier(const CZMQAbstractNotifier&) = delete;
    CZMQAbstractNotifier& operator=(const CZMQAbstractNotifier&) = delete;

    // Called at most once. Returns: false when no socket could be set up;
    // the notifier then holds no open socket.
    virtual bool Initialize(void* pcontext) = 0;
    // Releases the socket (closed by the last notifier of its address);
    // nothing when none is held.
    virtual void Shutdown() = 0;

    virtual bool OnNewTip(const CBlockIndex* pindex);
    virtual bool OnBlockConnected(const CBlockIndex* pindex);
    virtual bool OnBlockDisconnected(const CBlockIndex* pindex);
    virtual bool OnTxAccepted(const CTransaction& tx, uint64_t mempool_sequence);
    virtual bool OnTxRemoved(const CTransaction& tx, uint64_t mempool_sequence);
    virtual bool OnTransaction(const CTransaction& tx);

    // False once the notifier lost its socket through a fault on another
    // notifier of the same address: the interface drops it with that one.
    virtual bool IsUsable() const { return true; }

    const std::string& GetType() const { return type; }
    void SetType(const std::string& t) { type = t; }
    const std::string& GetAddress() const { return address; }
    void SetAddress(const std::string& a) { address = a; }
    int GetOutboundMessageHighWaterMark() const { return hwm; }
    // A negative value leaves the mark unchanged.
    void SetOutboundMessageHighWaterMark(int sndhwm) {
        if (sndhwm >= 0) hwm = sndhwm;
    }

protected:
    void* psocket{nullptr};
    // The factory key that made it ("pubhashblock", ...), not the topic.
    std::string type;
    // The endpoint exactly as given, passed unchanged to the bind.
    std::string address;
    int hwm{DEFAULT_ZMQ_SNDHWM};
};

#endif  // TARNVALE_ZMQ_ZMQABSTRACTNOTIFIER_H
