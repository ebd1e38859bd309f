// Handler: what a subscription hands back. Disconnecting or destroying the
// handler ends the subscription; the node, the GUI and the wallets keep
// their subscriptions only through handlers.
//
// Ownership: the subscriber owns the handler (unique ownership); what the
// handler guards (a signal connection, a cleanup) lives as long as it.
//
// Thread safety: a handler may be destroyed on a thread other than its
// creator's; Disconnect and destruction of one handler must not race.

#ifndef TARNVALE_INTERFACES_HANDLER_H
#define TARNVALE_INTERFACES_HANDLER_H

#include <boost/signals2/connection.hpp>
#include <functional>
#include <memory>

namespace interfaces {

class Handler {
public:
    virtual ~Handler() = default;
    // Ends the subscription; calling it again does nothing.
    virtual void Disconnect() = 0;
};

// A handler that owns the given signal connection.
std::unique_ptr<Handler> NewConnectionHandler(boost::signals2::connection connection);

// A handler that runs `cleanup` once, on Disconnect or at destruction,
// whichever comes first. An empty function is never run.
std::unique_ptr<Handler> NewCleanupHandler(std::function<void()> cleanup);

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_HANDLER_H
