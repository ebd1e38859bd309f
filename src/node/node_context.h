// NodeContext: the one record that holds the node's long-lived components
// between start-up and shutdown. RPC requests, REST handlers and the node
// and chain interfaces reach the components only through it.
//
// Ownership: the context owns what its owning pointers hold; `chainman`,
// `args` and `wallet_client` only refer (to the process-wide chainstate
// manager, the process-wide option registry and an element of
// `chain_client_list`). A null pointer means the component does not exist,
// not yet or no longer: every reader outside start-up tests it first.
//
// Lifecycle: the application's main function creates the context before
// anything else of the node and keeps it until it returns. Option
// registration sets `args`; the base initialisation adds the chain
// interface and the chain clients; the main initialisation creates the
// scheduler and the other components; the shutdown sequence takes them down
// in its fixed order, and the destructor releases whatever is left. A
// context whose scheduler is still serviced by a thread has not been shut
// down: destroying it is a fatal internal error (assertion) instead of
// freeing the scheduler under its running thread.
//
// Thread safety: no lock guards the members. They are written only by the
// start-up thread and the shutdown sequence; other threads read them only
// in between.

#ifndef TARNVALE_NODE_NODE_CONTEXT_H
#define TARNVALE_NODE_NODE_CONTEXT_H

#include <functional>
#include <memory>
#include <vector>

class ArgsManager;
class BanMan;
class CConnman;
class CTxMemPool;
class CScheduler;
class PeerManager;
class ChainstateManager;
namespace interfaces {
class Chain;
class ChainClient;
class WalletClient;
}  // namespace interfaces

struct NodeContext {
    // The connection manager goes first: its threads use the peer and ban
    // managers.
    std::unique_ptr<CConnman> connman;
    std::unique_ptr<CTxMemPool> mempool;
    std::unique_ptr<PeerManager> peer_manager;
    ChainstateManager* chainman{nullptr};
    std::unique_ptr<BanMan> banman;
    ArgsManager* args{nullptr};
    std::unique_ptr<interfaces::Chain> chain_interface;
    std::vector<std::unique_ptr<interfaces::ChainClient>> chain_client_list;
    interfaces::WalletClient* wallet_client{nullptr};
    std::unique_ptr<CScheduler> scheduler;
    // Called by long RPC commands between steps; does nothing until the RPC
    // server installs its check (which throws once RPC stops).
    std::function<void()> rpc_interruption_point = [] {};

    NodeContext();
    // Releases, in this order: the connection manager (which stops its
    // threads), the peer manager, the mempool, the interruption function, the scheduler,
    // each chain client (first to last), the chain interface, the ban
    // manager.
    ~NodeContext();
    NodeContext(const NodeContext&) = delete;
    NodeContext& operator=(const NodeContext&) = delete;
};

#endif  // TARNVALE_NODE_NODE_CONTEXT_H
