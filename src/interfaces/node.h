// The node interface: the only handle through which the GUI starts, stops,
// queries and controls the node, runs RPC commands in process and
// subscribes to the node's notifications. CreateNodeInterface makes the
// node's own implementation over a NodeContext.
//
// Ownership: the caller owns the interface; the NodeContext it works on is
// owned elsewhere and must outlive every call. Handlers returned by the
// subscriptions are owned by the caller and do not depend on the interface
// that made them.
//
// Lifecycle: the logging and parameter-interaction set-up once the options
// are read; RunBaseInitialisation; after it succeeded,
// RunMainInitialisation; status, peer, RPC and subscription operations at
// any time in between and after; RequestNodeShutdown from any thread;
// InterruptAndShutDown once.
//
// Thread safety: every operation may be called from any thread; the
// interface holds no lock and no mutable state of its own. Chain queries
// take the main lock only for the read itself; CollectPeerStatistics only
// tries it. Subscribed callbacks run synchronously on the emitting thread,
// often a node thread that holds the main lock: they must not wait for the
// caller's thread.
//
// Errors: operations that need a component the context lacks (before the
// main initialisation made it, after the shutdown released it) return
// false, 0 or an empty result and change nothing. Subscribing an empty
// callback throws std::invalid_argument; a callback that throws is logged
// and never reaches the emitter. ExecuteRpcCommand raises what the command
// raises.

#ifndef TARNVALE_INTERFACES_NODE_H
#define TARNVALE_INTERFACES_NODE_H

#include <interfaces/handler.h>
#include <primitives/transaction.h>
#include <uint256.h>
#include <univalue.h>
#include <util/error.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

class BanEntry;
class CNetAddress;
class CNetSubnet;
class FeeRate;
class RPCTimerInterface;
struct NodeContext;
struct PeerStats;
struct PeerStateStats;
struct ProxySetting;
enum NetworkId : int32_t;
enum class SynchronizationState : int;

namespace interfaces {

class WalletClient;

// The active tip and the best header at the end of start-up. The caller
// creates it; the main initialisation writes it only when it succeeds, and
// leaves the header fields as they were when no header is known.
struct BlockAndHeaderTipInfo {
    int32_t tip_height{-1};
    int64_t tip_time{0};
    int32_t best_header_height{-1};
    int64_t best_header_time{0};
    double tip_verification_progress{0.0};
};

// A new block or header tip as the tip subscriptions hand it on.
struct BlockTip {
    int32_t block_height{0};
    int64_t block_time{0};
    uint256 block_hash;
};

// One entry per connected peer: its connection statistics, whether the
// protocol-state statistics were filled, and those statistics.
using PeerStatsList = std::vector<std::tuple<PeerStats, bool, PeerStateStats>>;
using BanList = std::map<CNetSubnet, BanEntry>;

class Node {
public:
    virtual ~Node() = default;

    // --- Start-up and shutdown ---

    // Apply the logging options and the parameter interaction of the
    // context's option registry (which must be set).
    virtual void SetUpLogging() = 0;
    virtual void ApplyParameterInteraction() = 0;
    // Every warning the node shows, for the status bar.
    virtual bilingual_str WarningsText() = 0;
    virtual uint32_t LogCategoryMask() = 0;
    // Basic set-up, parameter checks, sanity checks, the data-directory lock
    // and the chain interface; the first failure ends it (reported by the
    // failing step).
    virtual bool RunBaseInitialisation() = 0;
    // `tip_info` (may be null) receives the tip on success.
    virtual bool RunMainInitialisation(BlockAndHeaderTipInfo* tip_info) = 0;
    virtual void InterruptAndShutDown() = 0;
    // Sets the shutdown request; with "-server" also stops RPC.
    virtual void RequestNodeShutdown() = 0;
    virtual bool IsShutdownPending() = 0;

    // --- Network settings ---

    virtual void SetPortMapping(bool use_upnp) = 0;
    virtual bool ProxyForNetwork(NetworkId net, ProxySetting& proxy) = 0;

    // --- Peers and bans ---

    // flags: 1 inbound, 2 outbound, 3 all.
    virtual size_t PeerCount(int flags) = 0;
    // Clears `stats`, then one entry per peer; the state statistics only
    // when the main lock is free at that moment (it is never waited for).
    virtual bool CollectPeerStatistics(PeerStatsList& stats) = 0;
    virtual bool BannedList(BanList& bans) = 0;
    // `ban_time_offset` seconds from now; 0 or less: the default ban time.
    virtual bool BanAddress(const CNetAddress& address, int64_t ban_time_offset) = 0;
    virtual bool LiftBan(const CNetSubnet& subnet) = 0;
    virtual bool DisconnectPeersAtAddress(const CNetAddress& address) = 0;
    virtual bool DisconnectPeerById(int64_t node_id) = 0;

    // --- Status ---

    virtual int64_t BytesReceivedTotal() = 0;
    virtual int64_t BytesSentTotal() = 0;
    virtual size_t MempoolTransactionCount() = 0;
    virtual size_t MempoolMemoryUsage() = 0;
    // False, writing nothing, when no header is known.
    virtual bool BestHeaderTip(int& height, int64_t& block_time) = 0;
    // -1 with an empty chain.
    virtual int ActiveChainHeight() = 0;
    // The genesis block's hash or time with an empty chain.
    virtual uint256 ActiveTipHash() = 0;
    virtual int64_t ActiveTipTime() = 0;
    virtual double VerificationProgressEstimate() = 0;
    virtual bool InInitialBlockDownload() = 0;
    // Whether the extension block is active for the block after the tip.
    virtual bool IsMwebActive() = 0;
    virtual bool IsReindexing() = 0;
    virtual bool IsImporting() = 0;
    virtual void SwitchNetworkActivity(bool active) = 0;
    virtual bool IsNetworkActive() = 0;

    // --- Fees ---

    // `returned_target` (may be null) receives the target the estimate used.
    virtual FeeRate EstimateFeeRate(int num_blocks, bool conservative, int* returned_target) = 0;
    virtual FeeRate DustRelayFeeRate() = 0;

    // --- In-process RPC ---

    // Runs `command` on the caller's thread as if it came over HTTP at
    // `uri` ("/wallet/<name>" selects a wallet); raises what it raises.
    virtual UniValue ExecuteRpcCommand(const std::string& command, const UniValue& params,
                                       const std::string& uri) = 0;
    virtual std::vector<std::string> RpcCommandNames() = 0;
    virtual void InstallRpcTimerIfNone(RPCTimerInterface* timer_interface) = 0;
    virtual void RemoveRpcTimer(RPCTimerInterface* timer_interface) = 0;

    // --- Outputs ---

    // An unspent output, canonical (with its amount and script) or of the
    // extension block (its id only). False, `output` unchanged, otherwise.
    virtual bool LookUpUnspentOutput(const OutputRef& index, TxOutputRef& output) = 0;

    // --- Broadcast ---

    // Puts a finished transaction into the memory pool and announces it to
    // peers, refusing a fee above `max_tx_fee` (0: no ceiling); does not
    // wait for the wallets to see it. Without a memory pool MempoolFailed,
    // without a connection manager PeerToPeerDisabled, nothing done.
    // `err_text` gets the refusal's text.
    virtual TxErrorCode BroadcastTransaction(const CTransactionRef& tx, CAmount max_tx_fee,
                                             std::string& err_text) = 0;

    // The context's wallet client (it must hold one).
    virtual WalletClient& WalletClientRef() = 0;

    // --- Subscriptions (each lasts until its handler goes) ---

    using InitMessageFn = std::function<void(const std::string& message)>;
    using MessageBoxFn = std::function<bool(const bilingual_str& message,
                                            const std::string& caption, unsigned int style)>;
    using QuestionFn =
        std::function<bool(const bilingual_str& message, const std::string& non_interactive_message,
                           const std::string& caption, unsigned int style)>;
    using ShowProgressFn =
        std::function<void(const std::string& title, int percent, bool resume_possible)>;
    using ConnectionCountFn = std::function<void(int new_count)>;
    using NetworkActiveFn = std::function<void(bool network_active)>;
    using NotifyFn = std::function<void()>;
    // The header tip's progress is always 0.
    using TipFn =
        std::function<void(SynchronizationState state, BlockTip tip, double verification_progress)>;

    virtual std::unique_ptr<Handler> SubscribeInitMessage(InitMessageFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeMessageBox(MessageBoxFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeQuestion(QuestionFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeShowProgress(ShowProgressFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeConnectionCount(ConnectionCountFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeNetworkActive(NetworkActiveFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeAlertChanged(NotifyFn fn) = 0;
    virtual std::unique_ptr<Handler> SubscribeBannedListChanged(NotifyFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyBlockTip(TipFn fn) = 0;
    virtual std::unique_ptr<Handler> handleNotifyHeaderTip(TipFn fn) = 0;

    // --- Context ---

    // May be null.
    virtual NodeContext* NodeContextRef() = 0;
    virtual void AttachContext(NodeContext* context) = 0;
};

// A node interface with AttachContext(context) applied.
std::unique_ptr<Node> CreateNodeInterface(NodeContext* context = nullptr);

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_NODE_H
