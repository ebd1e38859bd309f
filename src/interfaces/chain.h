// The two doors between the node and its chain clients (the wallets):
// Chain, through which a client reaches the chain, the mempool, the fee
// estimator, the RPC table and the settings; and ChainClient, the
// operations the node calls on each client during start-up and shutdown.
//
// Ownership: the node context owns its chain interface and every chain
// client (NodeContext::chain_interface, NodeContext::chain_client_list);
// a client keeps a reference to the chain interface and must be destroyed
// first.
//
// Thread safety: as each implementation states; the node calls the
// ChainClient operations from its start-up and shutdown thread only, except
// setMockTime, which an RPC worker calls under the main lock.

#ifndef TARNVALE_INTERFACES_CHAIN_H
#define TARNVALE_INTERFACES_CHAIN_H

#include <cstdint>

class CScheduler;

namespace interfaces {

class Chain {
public:
    virtual ~Chain() = default;
};

class ChainClient {
public:
    virtual ~ChainClient() = default;
    // Appends the client's RPC commands to the process-wide table.
    virtual void registerRpcs() = 0;
    // Checks the client's settings. Returns: false after reporting why.
    virtual bool verify() = 0;
    // Loads what the settings name. Returns: false after reporting why.
    virtual bool load() = 0;
    // Schedules the client's periodic tasks.
    virtual void start(CScheduler& scheduler) = 0;
    // Writes what the client holds in memory.
    virtual void flush() = 0;
    // Closes what load opened.
    virtual void stop() = 0;
    // Follows the node's mock time (seconds since the epoch; 0 ends it).
    virtual void setMockTime(int64_t seconds) = 0;
};

// The chain client that manages the wallets.
class WalletClient;

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_CHAIN_H
