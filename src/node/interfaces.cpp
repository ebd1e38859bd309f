// The node's implementations of the node interface (NodeImpl) and the
// chain interface (ChainImpl), with the handlers of their subscriptions.
// Both work on one NodeContext and tolerate a context without the
// component an operation needs.

#include <banman.h>
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <deploymentstatus.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <logging.h>
#include <mapport.h>
#include <net.h>
#include <net_processing.h>
#include <netbase.h>
#include <node/coin.h>
#include <node/node_context.h>
#include <node/transaction.h>
#include <node/ui_interface.h>
#include <node_warnings.h>
#include <policy/feerate.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <policy/rbf.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <shutdown_request.h>
#include <sync.h>
#include <timedata.h>
#include <txmempool.h>
#include <util/check.h>
#include <util/error.h>
#include <util/ref.h>
#include <util/system.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace interfaces {
namespace {

// The active chain, or null before the chain state exists: good while the
// main lock is held.
const CChain* ActiveChainOrNull() REQUIRES(cs_main) {
    // The chain is a member of the chainstate, so the address is good only as long as that
    // chainstate exists. Callers therefore use the pointer inside their lock scope and do not keep
    // it.
    if (g_chainman.m_active_chainstate == nullptr) return nullptr;
    return &g_chainman.m_active_chainstate->m_chain;
}

// Null both before the chain state exists and while its chain is empty. It takes the main lock
// itself; VerificationProgressEstimate calls it with that lock already held, which works because
// cs_main is recursive.
const CBlockIndex* ActiveTip() {
    LOCK(cs_main);
    const CChain* chain = ActiveChainOrNull();
    return chain != nullptr ? chain->Tip() : nullptr;
}

// Subscriptions refuse an empty callback when they are made, not when the
// node first emits (which may be under the main lock).
template <typename Fn>
void RequireCallable(const Fn& fn, const char* what) {
    // The test needs nothing but operator!, so it serves the tip callbacks and the shared pointer
    // given to SubscribeNotifications alike.
    if (!fn) throw std::invalid_argument(std::string(what) + ": empty callback");
}

// Adapts a listener that takes a BlockTip and a progress to a signal that carries a block index
// entry. block_tip chooses both the signal and whether progress is computed; header tips report
// 0.0. The check must come before the move, since a moved-from fn would no longer tell whether it
// was empty.
std::unique_ptr<Handler> ConnectTip(bool block_tip, Node::TipFn fn) {
    RequireCallable(fn, block_tip ? "block tip subscription" : "header tip subscription");
    NodeUiSignals::TipFn wrapper = [block_tip, fn = std::move(fn)](SynchronizationState state,
                                                                   const CBlockIndex* index) {
        BlockTip tip{index->nHeight, index->GetBlockTime(), index->GetBlockHash()};
        double progress = 0.0;
        if (block_tip) {
            // The estimate reads the chain count; some emissions (after an
            // invalidation) come with the main lock released.
            LOCK(cs_main);
            progress = EstimateVerificationProgress(ActiveChainParams().TxStats(), index);
        }
        // The lock scope above has ended, so the wrapper adds no main lock of its own around the
        // listener. The listener can still run under that lock when the emitting code holds it.
        fn(state, tip, progress);
    };
    return NewConnectionHandler(block_tip ? g_node_ui_signals.ConnectBlockTip(std::move(wrapper))
                                          : g_node_ui_signals.ConnectHeaderTip(std::move(wrapper)));
}

// Queries about peers, bans and the pool go through Connman, Banman and Mempool, which give null
// for an absent component, and then answer 0 or false. The start-up, shutdown and wallet client
// calls have no such answer and check their context with InternalCheck.
class NodeImpl final : public Node {
public:
    explicit NodeImpl(NodeContext* context) { AttachContext(context); }

    void SetUpLogging() override { InitLogging(RequiredArgs()); }
    void ApplyParameterInteraction() override { InitParameterInteraction(RequiredArgs()); }
    bilingual_str WarningsText() override { return CollectWarnings(true); }
    uint32_t LogCategoryMask() override { return GetDebugLogger().CategoryMask(); }

    bool RunBaseInitialisation() override {
        InternalCheck(m_context != nullptr);
        // The steps run left to right and stop at the first that fails: parameters are validated
        // before the data directory is locked, and the interfaces are set up only once that lock
        // is held. Steps already done are not undone here.
        return BasicSetup(gArgs) && ValidateStartupParameters(gArgs) && SanityChecks() &&
               TakeDataDirectoryLock() && SetUpNodeInterfaces(*m_context);
    }
    bool RunMainInitialisation(BlockAndHeaderTipInfo* tip_info) override {
        InternalCheck(m_context != nullptr);
        // The context goes in twice: as the reference that RPC requests carry (see
        // ExecuteRpcCommand) and directly.
        return AppInitMain(m_context_ref, *m_context, tip_info);
    }
    void InterruptAndShutDown() override {
        InternalCheck(m_context != nullptr);
        // Interrupt comes before Shutdown so that running work is told to stop before it is torn
        // down. RequestNodeShutdown calls neither of them.
        Interrupt(*m_context);
        Shutdown(*m_context);
    }
    void RequestNodeShutdown() override {
        RequestShutdown();
        // RPC is interrupted and then stopped at once, without waiting for InterruptAndShutDown,
        // but only when -server is set; an absent argument counts as false here.
        if (gArgs.GetFlagArg("-server", false)) {
            InterruptRPC();
            StopRPC();
        }
    }
    bool IsShutdownPending() override { return ::IsShutdownPending(); }

    void SetPortMapping(bool use_upnp) override {
        if (use_upnp) {
            StartPortMapping();
        } else {
            InterruptPortMapping();
            StopPortMapping();
        }
    }
    bool ProxyForNetwork(NetworkId net, ProxySetting& proxy) override {
        return GetProxyForNetwork(net, proxy);
    }

    size_t PeerCount(int flags) override {
        CConnman* connman = Connman();
        return connman != nullptr ? connman->CountPeers(static_cast<CConnman::PeerDirection>(flags))
                                  : 0;
    }
    // False means that there is no connection manager, and stats is then empty. Otherwise each
    // peer gets three parts: connection statistics, a flag, and state statistics that count only
    // if the flag is true. A true result therefore does not promise any state statistics.
    bool CollectPeerStatistics(PeerStatsList& stats) override {
        stats.clear();
        CConnman* connman = Connman();
        if (connman == nullptr) return false;
        std::vector<PeerStats> collected;
        // Connection statistics are collected before the main lock is tried, so they are present
        // even when that lock is busy.
        connman->CollectPeerStats(collected);
        stats.reserve(collected.size());
        for (PeerStats& record : collected) {
            stats.emplace_back(std::move(record), false, PeerStateStats{});
        }
        // Outer lock: the GUI polls from its own thread: it never waits for
        // the main lock (FillPeerStateStats takes it again), and a busy lock
        // only leaves the state statistics out.
        TRY_LOCK(cs_main, locked);
        // m_context needs no null test of its own: Connman() gave a manager, so a context is
        // attached. The peer manager is a separate component and can be absent.
        if (locked && m_context->peer_manager) {
            for (auto& [record, filled, state] : stats) {
                // The result is kept per peer, so one peer can lack state statistics while the
                // others have them.
                filled = m_context->peer_manager->FillPeerStateStats(record.m_id, state);
            }
        }
        return true;
    }
    // False means that no ban manager exists, and bans is then left untouched; it does not mean
    // that nothing is banned.
    bool BannedList(BanList& bans) override {
        BanMan* banman = Banman();
        if (banman == nullptr) return false;
        banman->CopyBanList(bans);
        return true;
    }
    bool BanAddress(const CNetAddress& address, int64_t ban_time_offset) override {
        BanMan* banman = Banman();
        if (banman == nullptr) return false;
        banman->BanAddress(address, ban_time_offset, false);
        return true;
    }
    bool LiftBan(const CNetSubnet& subnet) override {
        BanMan* banman = Banman();
        if (banman == nullptr) return false;
        banman->LiftSubnetBan(subnet);
        return true;
    }
    bool DisconnectPeersAtAddress(const CNetAddress& address) override {
        CConnman* connman = Connman();
        return connman != nullptr && connman->DisconnectPeersAtAddress(address);
    }
    bool DisconnectPeerById(int64_t node_id) override {
        CConnman* connman = Connman();
        return connman != nullptr && connman->DisconnectPeerById(node_id);
    }

    int64_t BytesReceivedTotal() override {
        CConnman* connman = Connman();
        return connman != nullptr ? static_cast<int64_t>(connman->TotalBytesReceived()) : 0;
    }
    int64_t BytesSentTotal() override {
        CConnman* connman = Connman();
        return connman != nullptr ? static_cast<int64_t>(connman->TotalBytesSent()) : 0;
    }
    size_t MempoolTransactionCount() override {
        CTxMemPool* pool = Mempool();
        return pool != nullptr ? pool->size() : 0;
    }
    size_t MempoolMemoryUsage() override {
        CTxMemPool* pool = Mempool();
        return pool != nullptr ? static_cast<size_t>(pool->EstimateMemoryUsage()) : 0;
    }
    // Reports the best header known, which can be ahead of the active tip while blocks are still
    // being fetched. Both outputs are written only when the result is true.
    bool BestHeaderTip(int& height, int64_t& block_time) override {
        LOCK(cs_main);
        if (g_best_header == nullptr) return false;
        height = g_best_header->nHeight;
        block_time = g_best_header->GetBlockTime();
        return true;
    }
    int ActiveChainHeight() override {
        LOCK(cs_main);
        const CChain* chain = ActiveChainOrNull();
        // -1 marks a missing chain state and keeps it apart from height 0, the genesis block.
        // ChainImpl::TipHeight gives an empty optional in the same case.
        return chain != nullptr ? chain->Height() : -1;
    }
    // Falls back to the genesis block of the selected network, so the caller gets the hash of a
    // real block even before the chain state is loaded. ActiveTipTime falls back in the same way,
    // and the two thus agree on the block they describe.
    uint256 ActiveTipHash() override {
        const CBlockIndex* tip = ActiveTip();
        return tip != nullptr ? tip->GetBlockHash() : ActiveChainParams().GenesisBlock().GetHash();
    }
    int64_t ActiveTipTime() override {
        const CBlockIndex* tip = ActiveTip();
        return tip != nullptr ? tip->GetBlockTime()
                              : static_cast<int64_t>(ActiveChainParams().GenesisBlock().nTime);
    }
    double VerificationProgressEstimate() override {
        // Held over the estimate as well as the tip lookup, because the estimate reads the chain
        // count, as in ConnectTip.
        LOCK(cs_main);
        return EstimateVerificationProgress(ActiveChainParams().TxStats(), ActiveTip());
    }
    bool InInitialBlockDownload() override {
        Chainstate* chainstate = g_chainman.m_active_chainstate;
        // A missing chain state counts as still downloading; ChainImpl gives the same answer, and
        // its CanBroadcastNow builds on it.
        return chainstate == nullptr || chainstate->InInitialBlockDownload();
    }
    bool IsMwebActive() override {
        LOCK(cs_main);
        Chainstate* chainstate = g_chainman.m_active_chainstate;
        return chainstate != nullptr && chainstate->IsMwebActiveAtTip();
    }
    bool IsReindexing() override { return g_reindexing; }
    bool IsImporting() override { return g_importing; }
    void SwitchNetworkActivity(bool active) override {
        if (CConnman* connman = Connman()) connman->SetNetworkActive(active);
    }
    bool IsNetworkActive() override {
        CConnman* connman = Connman();
        return connman != nullptr && connman->IsNetworkActive();
    }

    // returned_target receives the target that the estimator answered for, which can differ from
    // num_blocks; null means that the caller does not want it. ChainImpl's method of this name
    // hands out the whole FeeEstimateInfo instead.
    FeeRate EstimateFeeRate(int num_blocks, bool conservative, int* returned_target) override {
        FeeEstimateInfo detail;
        const FeeRate rate = NodeFeeEstimator().SmartFeeEstimate(num_blocks, &detail, conservative);
        if (returned_target != nullptr) *returned_target = detail.returnedTarget;
        return rate;
    }
    FeeRate DustRelayFeeRate() override { return g_dust_relay_fee; }

    UniValue ExecuteRpcCommand(const std::string& command, const UniValue& params,
                               const std::string& uri) override {
        // The request carries m_context_ref, through which command handlers reach the node
        // context. Nothing is caught here, so an error thrown by the command reaches the caller.
        JSONRPCRequest request(m_context_ref);
        request.strMethodName = command;
        request.params = params;
        request.strRequestUri = uri;
        return g_rpcCommandTable.Execute(request);
    }
    std::vector<std::string> RpcCommandNames() override {
        return g_rpcCommandTable.ListCommandNames();
    }
    void InstallRpcTimerIfNone(RPCTimerInterface* timer_interface) override {
        InstallRpcTimerInterfaceIfNone(timer_interface);
    }
    void RemoveRpcTimer(RPCTimerInterface* timer_interface) override {
        RemoveRpcTimerInterface(timer_interface);
    }

    // An OutputRef names an extension-block output by its mw::Hash or an ordinary one by its
    // COutPoint, and the two take different paths below. output is written only when the result is
    // true.
    bool LookUpUnspentOutput(const OutputRef& index, TxOutputRef& output) override {
        LOCK(cs_main);
        Chainstate* chainstate = g_chainman.m_active_chainstate;
        // Before the chain state is loaded, or after it was closed, there
        // is nothing to find.
        if (chainstate == nullptr || !chainstate->CanFlushToDisk()) return false;
        CCoinsViewCache& view = chainstate->CoinsTip();
        if (const mw::Hash* output_id = std::get_if<mw::Hash>(&index)) {
            // For a hash only existence is checked: the result carries the id back, without an
            // amount or script, whereas the outpoint path below returns the whole output.
            if (!view.HaveCoin(index)) return false;
            output = TxOutputRef{*output_id};
            return true;
        }
        // The hash case has returned above, so the outpoint is what remains. Another alternative
        // added to OutputRef would make std::get throw here.
        const COutPoint& outpoint = std::get<COutPoint>(index);
        Coin coin;
        if (!view.LookupCoin(outpoint, coin)) return false;
        output = TxOutputRef{outpoint, coin.out};
        return true;
    }

    TxErrorCode BroadcastTransaction(const CTransactionRef& tx, CAmount max_tx_fee,
                                     std::string& err_text) override {
        // Both components are checked before submission, each with its own code and text: the pool
        // has to accept the transaction, and relaying it needs the connection manager. A detached
        // context is reported as a missing pool.
        if (m_context == nullptr || m_context->mempool == nullptr) {
            err_text = "Mempool disabled or instance not found";
            return TxErrorCode::MempoolFailed;
        }
        if (m_context->connman == nullptr) {
            err_text = "Peer-to-peer functionality missing or disabled";
            return TxErrorCode::PeerToPeerDisabled;
        }
        return SubmitTransactionToNode(*m_context, tx, err_text, max_tx_fee, /*relay=*/true,
                                       /*wait_callback=*/false);
    }

    WalletClient& WalletClientRef() override {
        // The result is a reference and cannot express absence, so a missing wallet client is a
        // checked precondition and not a default answer.
        InternalCheck(m_context != nullptr && m_context->wallet_client != nullptr);
        return *m_context->wallet_client;
    }

    // This subscription and the ones after it hand their callback to the matching signal
    // unwrapped, except for the two tip subscriptions, which go through ConnectTip to have their
    // arguments converted.
    std::unique_ptr<Handler> SubscribeInitMessage(InitMessageFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectInitMessage(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeMessageBox(MessageBoxFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectMessageBox(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeQuestion(QuestionFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectQuestion(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeShowProgress(ShowProgressFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectShowProgress(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeConnectionCount(ConnectionCountFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectConnectionCountChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeNetworkActive(NetworkActiveFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectNetworkActiveChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeAlertChanged(NotifyFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectAlertChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> SubscribeBannedListChanged(NotifyFn fn) override {
        return NewConnectionHandler(g_node_ui_signals.ConnectBannedListChanged(std::move(fn)));
    }
    std::unique_ptr<Handler> handleNotifyBlockTip(TipFn fn) override {
        return ConnectTip(true, std::move(fn));
    }
    std::unique_ptr<Handler> handleNotifyHeaderTip(TipFn fn) override {
        return ConnectTip(false, std::move(fn));
    }

    NodeContext* NodeContextRef() override { return m_context; }
    // Keeps the pointer and the reference in step: the methods here work on m_context, while RPC
    // requests are given m_context_ref. Setting just one would let a command act on another
    // context than the rest of the interface. Null detaches both.
    void AttachContext(NodeContext* context) override {
        m_context = context;
        if (context != nullptr) {
            m_context_ref.Set(*context);
        } else {
            m_context_ref.Clear();
        }
    }

private:
    ArgsManager& RequiredArgs() {
        InternalCheck(m_context != nullptr && m_context->args != nullptr);
        return *m_context->args;
    }
    // These three look the component up at each call and do not cache it, so a component created
    // or dropped later, or a context exchanged by AttachContext, is seen by the next call.
    CConnman* Connman() { return m_context != nullptr ? m_context->connman.get() : nullptr; }
    BanMan* Banman() { return m_context != nullptr ? m_context->banman.get() : nullptr; }
    CTxMemPool* Mempool() { return m_context != nullptr ? m_context->mempool.get() : nullptr; }

    NodeContext* m_context{nullptr};
    util::Ref m_context_ref;
};

// Fills the outputs `block` names from `index`; the block data is read with
// the main lock (held by the caller through `lock`) released.
bool FillFoundBlock(const CBlockIndex* index, const FoundBlock& block,
                    NamedLock<RecursiveMutex>& lock) REQUIRES(cs_main) {
    // Null means not found: the result is false and no output is touched. Callers pass their
    // lookups straight in and rely on this instead of testing first.
    if (index == nullptr) return false;
    if (block.m_hash != nullptr) *block.m_hash = index->GetBlockHash();
    if (block.m_height != nullptr) *block.m_height = index->nHeight;
    if (block.m_time != nullptr) *block.m_time = index->GetBlockTime();
    if (block.m_max_time != nullptr) *block.m_max_time = static_cast<int64_t>(index->nMaxTime);
    if (block.m_mtp_time != nullptr) *block.m_mtp_time = index->MedianPastTime();
    if (block.m_data != nullptr) {
        // The read is slow and needs no main lock, so it is released here and taken again at the
        // end of this block. The active chain can change meanwhile: a caller must not rely
        // afterwards on chain state it read before. The fields above are filled first, while the
        // lock is still held.
        REVERSE_LOCK(lock, cs_main);
        // A failed read, for instance of a pruned block, does not make the result false. The data
        // becomes an empty CBlock, so a caller that needs the block has to test the block itself.
        if (!ReadBlockFromDisk(*block.m_data, index, ActiveChainParams().GetConsensus())) {
            *block.m_data = CBlock();
        }
    }
    return true;
}

// Hands the validation signals to a chain client's listener. A listener
// that throws is logged: the exception must not reach the queue's thread
// and stop the events of every other listener.
class NotificationsProxy final : public CValidationInterface {
public:
    explicit NotificationsProxy(std::shared_ptr<Chain::Notifications> notifications)
        : m_notifications(std::move(notifications)) {}
    virtual ~NotificationsProxy() = default;

    // The listener's event has no arguments, so the index entries and the flag are dropped here; a
    // listener that needs the tip has to ask for it.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override {
        Deliver("updatedBlockTip", [&] { m_notifications->updatedBlockTip(); });
    }
    void TransactionAddedToMempool(const CTransactionRef& tx, uint64_t sequence) override {
        Deliver("transactionAddedToMempool",
                [&] { m_notifications->transactionAddedToMempool(tx, sequence); });
    }
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason,
                                       uint64_t sequence) override {
        Deliver("transactionRemovedFromMempool",
                [&] { m_notifications->transactionRemovedFromMempool(tx, reason, sequence); });
    }
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions&) override {
        // The listener gets a plain reference to the block, and the height in place of the index
        // entry. It has to copy whatever it wants to keep beyond the call.
        Deliver("blockConnected", [&] { m_notifications->blockConnected(*block, index->nHeight); });
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                           const CBlockIndex* index) override {
        Deliver("blockDisconnected",
                [&] { m_notifications->blockDisconnected(*block, index->nHeight); });
    }
    void ChainStateFlushed(const CBlockLocator& locator) override {
        Deliver("chainStateFlushed", [&] { m_notifications->chainStateFlushed(locator); });
    }

private:
    // fn runs before Deliver returns, which keeps the callers' by-reference captures valid. An
    // exception of whatever type ends here with a log line naming the event, and the event is not
    // delivered a second time.
    template <typename Fn>
    static void Deliver(const char* event, Fn&& fn) {
        try {
            fn();
        } catch (const std::exception& e) {
            LogPrintf("Chain notification %s failed: %s\n", event, e.what());
        } catch (...) {
            LogPrintf("Chain notification %s failed: unknown exception\n", event);
        }
    }

    std::shared_ptr<Chain::Notifications> m_notifications;
};

// Ties a listener's registration to the life of this object: construction registers a proxy, and
// Disconnect or destruction removes it. The validation interface knows only the proxy, so removal
// must use that same pointer.
class NotificationsHandlerImpl final : public Handler {
public:
    explicit NotificationsHandlerImpl(std::shared_ptr<Chain::Notifications> notifications)
        : m_proxy(std::make_shared<NotificationsProxy>(std::move(notifications))) {
        AddSharedValidationInterface(m_proxy);
    }
    ~NotificationsHandlerImpl() override { Disconnect(); }
    void Disconnect() override {
        // The reset pointer makes a second call do nothing, as when the destructor runs after an
        // explicit Disconnect.
        if (m_proxy) {
            RemoveSharedValidationInterface(m_proxy);
            m_proxy.reset();
        }
    }

private:
    std::shared_ptr<NotificationsProxy> m_proxy;
};

// A row of the command table that runs the registered command until
// Disconnect. Request threads run the row while Disconnect may come (a
// wallet's unload): each request reads the wrapped command once, under the
// lock, and runs it without; one that read it before Disconnect still runs
// it, as the table's rows are run (the command's owner keeps it until no
// request can be running it).
class RpcHandlerImpl final : public Handler {
public:
    // m_command is a copy of the command with its actor replaced below, so the row keeps the
    // registered name. m_wrapped_command points at the caller's own object, which is not copied
    // for running.
    explicit RpcHandlerImpl(const CRPCCommand& command)
        : m_command(command), m_wrapped_command(&command) {
        // The actor captures this, and the table is given the address of m_command. The object
        // must therefore stay where it is while registered, and Disconnect removes the row by that
        // same address.
        m_command.actor = [this](const JSONRPCRequest& request, UniValue& result,
                                 bool last_handler) {
            const CRPCCommand* wrapped = WrappedCommand();
            // False tells the table that this row did not serve the request, just as for the
            // wallet error below, so another row of the same name can be tried.
            if (wrapped == nullptr) return false;
            try {
                return wrapped->actor(request, result, last_handler);
            } catch (const UniValue& error) {
                // -18, wallet not found: the next command of this name may
                // serve the wallet; only the last one answers with it.
                const UniValue& code = find_value(error, "code");
                if (!last_handler && code.isNum() && code.get_int() == -18) return false;
                // Reached by a last row's -18 and by other errors, even when more rows follow:
                // with two rows of one name, a -18 from the first leads on to the second, while a
                // -8 from the first goes straight to the client.
                throw;
            }
        };
        // Done last, with the actor already in place, because a request thread can run the row as
        // soon as the table holds it.
        g_rpcCommandTable.appendCommand(m_command.name, &m_command);
    }
    ~RpcHandlerImpl() override { Disconnect(); }
    void Disconnect() override REQUIRES(!m_wrapped_mutex) {
        {
            // The pointer is cleared before the row is dropped, so a request that still finds the
            // row in between gets false from it. Null also marks the work as done: a later call
            // returns early and the row is dropped once. The table is called only after this lock
            // is released.
            LOCK(m_wrapped_mutex);
            if (m_wrapped_command == nullptr) return;
            m_wrapped_command = nullptr;
        }
        g_rpcCommandTable.DropCommand(m_command.name, &m_command);
    }

private:
    const CRPCCommand* WrappedCommand() const REQUIRES(!m_wrapped_mutex) {
        return WITH_LOCK(m_wrapped_mutex, m_wrapped_command);
    }

    CRPCCommand m_command;
    mutable Mutex m_wrapped_mutex;
    // Null once disconnected.
    const CRPCCommand* m_wrapped_command GUARDED_BY(m_wrapped_mutex);
};

// The chain queries take the main lock for one call at a time, so the answers of two calls can
// belong to different tips. Facts that must fit together have to come from one method, as
// NextBlockAfter gives both the reorganisation flag and the next block. The context is held by
// reference and must outlive this object.
class ChainImpl final : public Chain {
public:
    explicit ChainImpl(NodeContext& node) : m_node(node) {}

    std::optional<int> TipHeight() override {
        LOCK(cs_main);
        const CChain* chain = ActiveChainOrNull();
        // An empty chain is reported like a missing one, so a height that is returned is never
        // negative.
        if (chain == nullptr || chain->Height() < 0) return std::nullopt;
        return chain->Height();
    }
    std::optional<int> HeightOfBlock(const uint256& hash) override {
        LOCK(cs_main);
        const CChain* chain = ActiveChainOrNull();
        const CBlockIndex* index = FindBlockIndexByHash(hash);
        // A block that is known but lies on a side branch gives no height, because only the active
        // chain counts here; findBlock does find such a block.
        if (chain == nullptr || !chain->Contains(index)) return std::nullopt;
        return index->nHeight;
    }
    std::optional<uint256> HashAtHeight(int height) override {
        LOCK(cs_main);
        const CBlockIndex* index = AtHeight(height);
        if (index == nullptr) return std::nullopt;
        return index->GetBlockHash();
    }
    bool HasBlockDataAtHeight(int height) override {
        LOCK(cs_main);
        const CBlockIndex* index = AtHeight(height);
        // An index entry can exist without its block, when only the header has arrived or pruning
        // has removed the data. Being in the chain is therefore not enough.
        return index != nullptr && (index->nStatus & BLOCK_HAVE_DATA) != 0 && index->nTx > 0;
    }
    std::optional<int> FirstBlockHeightAtTimeAndHeight(int64_t min_time, int min_height,
                                                       uint256* hash) override {
        LOCK(cs_main);
        const CBlockIndex* index = FirstAtTimeAndHeight(min_time, min_height);
        if (index == nullptr) return std::nullopt;
        if (hash != nullptr) *hash = index->GetBlockHash();
        return index->nHeight;
    }
    CBlockLocator TipLocator() override {
        LOCK(cs_main);
        const CChain* chain = ActiveChainOrNull();
        if (chain == nullptr || chain->Tip() == nullptr) return CBlockLocator();
        return chain->MakeLocator();
    }
    // Gives the height where a client's stored locator meets the active chain, from which it can
    // catch up. Say the locator was made at height 100 on a branch that left the chain after 97:
    // the result is 97 if the locator lists that block, and lower if its entries skip it.
    std::optional<int> LocatorForkHeight(const CBlockLocator& locator) override {
        LOCK(cs_main);
        const CChain* chain = ActiveChainOrNull();
        if (chain == nullptr) return std::nullopt;
        const CBlockIndex* fork = FindLocatorForkInChain(*chain, locator);
        if (fork == nullptr) return std::nullopt;
        return fork->nHeight;
    }
    bool IsFinalTransaction(const CTransaction& tx) override {
        // Final at every height and time: no need for the tip, nor for the
        // main lock (a window refreshing its history must not wait for a
        // block being connected). The wallets run only over a chain state.
        const bool extension_lock = tx.m_mwebTx && tx.m_mwebTx->GetBody().MaxLockHeight() > 0;
        // A zero nLockTime alone does not settle the matter: an extension-block body can carry a
        // lock height of its own, and the check against the tip is then still needed.
        if (!extension_lock && tx.nLockTime == 0) return true;
        LOCK(cs_main);
        if (ActiveChainOrNull() == nullptr) return false;
        return IsTxFinalAtTip(tx, -1);
    }
    bool findBlock(const uint256& hash, const FoundBlock& block) override {
        // The lock needs a name here because FillFoundBlock releases it through that name while it
        // reads block data. The search covers the whole block index, side branches included.
        WAIT_LOCK(cs_main, lock);
        return FillFoundBlock(FindBlockIndexByHash(hash), block, lock);
    }
    bool FirstBlockAtTimeAndHeight(int64_t min_time, int min_height,
                                   const FoundBlock& block) override {
        WAIT_LOCK(cs_main, lock);
        return FillFoundBlock(FirstAtTimeAndHeight(min_time, min_height), block, lock);
    }
    // reorg tells why there is no next block. With an active chain of height 100, asking for its
    // tip at 100 finds nothing at 101: the result is false and reorg is false, so the caller is
    // simply at the end. Asking with a stale block of height 100 gives false with reorg true.
    bool NextBlockAfter(const uint256& hash, int height, const FoundBlock& next,
                        bool* reorg) override {
        WAIT_LOCK(cs_main, lock);
        const CBlockIndex* at_height = AtHeight(height);
        if (at_height != nullptr && at_height->GetBlockHash() == hash) {
            if (reorg != nullptr) *reorg = false;
            return FillFoundBlock(AtHeight(height + 1), next, lock);
        }
        if (reorg != nullptr) *reorg = true;
        return false;
    }
    bool findAncestorByHeight(const uint256& hash, int ancestor_height,
                              const FoundBlock& ancestor) override {
        WAIT_LOCK(cs_main, lock);
        const CBlockIndex* index = FindBlockIndexByHash(hash);
        if (index == nullptr) return false;
        // Follows the block's own branch and not the active chain, so a block on a side branch
        // gets its real ancestor.
        return FillFoundBlock(index->GetAncestor(ancestor_height), ancestor, lock);
    }
    bool IsAncestorOf(const uint256& block_hash, const uint256& ancestor_hash,
                      const FoundBlock& ancestor) override {
        WAIT_LOCK(cs_main, lock);
        const CBlockIndex* block = FindBlockIndexByHash(block_hash);
        const CBlockIndex* candidate = FindBlockIndexByHash(ancestor_hash);
        // One lookup decides it: a candidate at height 90 is compared with the block's own
        // ancestor at height 90. By this test a block is also an ancestor of itself. When the two
        // differ, the outputs stay untouched.
        if (block != nullptr && candidate != nullptr &&
            block->GetAncestor(candidate->nHeight) != candidate) {
            return false;
        }
        return FillFoundBlock(candidate, ancestor, lock);
    }
    bool LastCommonBlock(const uint256& hash1, const uint256& hash2, const FoundBlock& ancestor,
                         const FoundBlock& block1, const FoundBlock& block2) override {
        WAIT_LOCK(cs_main, lock);
        // All the entries are looked up before the first fill, because a fill that reads block
        // data lets go of the main lock for a while.
        const CBlockIndex* index1 = FindBlockIndexByHash(hash1);
        const CBlockIndex* index2 = FindBlockIndexByHash(hash2);
        // With either hash unknown there is no common block. The result is then false, but the
        // outputs of the block that is known are still filled.
        const CBlockIndex* common =
            index1 != nullptr && index2 != nullptr ? LastSharedAncestor(index1, index2) : nullptr;
        // All three are attempted, whatever the first gave.
        const bool filled_common = FillFoundBlock(common, ancestor, lock);
        const bool filled1 = FillFoundBlock(index1, block1, lock);
        const bool filled2 = FillFoundBlock(index2, block2, lock);
        return filled_common && filled1 && filled2;
    }
    void FillCoinsMap(std::map<COutPoint, Coin>& coins) override {
        // Unlike the pool queries below, this one does not tolerate a missing mempool:
        // FindCoinsInViews asserts it. It takes the main lock and then the pool's, so a caller
        // holding only the pool's lock would reverse that order.
        FindCoinsInViews(m_node, coins);
    }
    double VerificationProgressOf(const uint256& hash) override {
        LOCK(cs_main);
        return EstimateVerificationProgress(ActiveChainParams().TxStats(),
                                            FindBlockIndexByHash(hash));
    }
    // Tells whether block data is present without a gap down to min_height on the branch of hash.
    // With hash at height 10, min_height 5 and max_height 8, the walk starts at 8 and goes through
    // 7, 6 and 5: true if all four have data, false as soon as one of them, say 6, was pruned.
    bool HasBlocksInRange(const uint256& hash, int min_height,
                          std::optional<int> max_height) override {
        LOCK(cs_main);
        const CBlockIndex* index = FindBlockIndexByHash(hash);
        if (index == nullptr) return false;
        if (max_height && index->nHeight >= *max_height) {
            // No ancestor below 0: a negative maximum names no block.
            index = index->GetAncestor(*max_height);
            if (index == nullptr) return false;
        }
        for (; index != nullptr && (index->nStatus & BLOCK_HAVE_DATA) != 0; index = index->pprev) {
            // The genesis block also ends the walk with success, so a min_height below 0 asks for
            // the whole branch. A start already at or below min_height needs only its own data.
            if (index->nHeight <= min_height || index->pprev == nullptr) return true;
        }
        return false;
    }

    RbfState RbfStateOf(const CTransaction& tx) override {
        CTxMemPool* pool = m_node.mempool.get();
        // Without a pool only the transaction itself can be judged. With one, its unconfirmed
        // ancestors matter too, so the pool's lock is held throughout.
        if (pool == nullptr) return RbfStateWithoutPool(tx);
        LOCK(pool->m_pool_lock);
        return RbfStateInPool(tx, *pool);
    }
    bool HasMempoolDescendants(const uint256& txid) override {
        CTxMemPool* pool = m_node.mempool.get();
        if (pool == nullptr) return false;
        LOCK(pool->m_pool_lock);
        const auto entry = pool->FindEntry(txid);
        // The count includes the transaction itself: 1 means no descendants, 2 means one.
        return entry && (*entry)->GetCountWithDescendants() > 1;
    }
    bool SubmitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                           std::string& error) override {
        // Without a pool (or, to relay, peers) there is nowhere to send it.
        if (!m_node.mempool || (relay && !m_node.connman)) {
            error = "the node is not running";
            return false;
        }
        const TransactionErrorCode result =
            SubmitTransactionToNode(m_node, tx, error, max_tx_fee, relay, false);
        if (result == TransactionErrorCode::Ok) return true;
        // Refusals before the pool's checks (a fee above the limit, outputs
        // already in the chain) carry only their code: the wallet gets its
        // text.
        if (error.empty()) error = TransactionErrorText(result).m_original;
        return false;
    }
    void TransactionAncestry(const uint256& txid, size_t& ancestors, size_t& descendants) override {
        // Set before the pool is looked for, so that the caller gets defined values when there is
        // none.
        ancestors = 0;
        descendants = 0;
        CTxMemPool* pool = m_node.mempool.get();
        if (pool == nullptr) return;
        const auto [a, d] = pool->AncestryCounts(txid);
        ancestors = static_cast<size_t>(a);
        descendants = static_cast<size_t>(d);
    }
    void PackageLimits(unsigned int& ancestor_count_limit,
                       unsigned int& descendant_count_limit) override {
        ancestor_count_limit = static_cast<unsigned int>(
            gArgs.GetIntegerArg("-limitancestorcount", DEFAULT_ANCESTOR_LIMIT));
        descendant_count_limit = static_cast<unsigned int>(
            gArgs.GetIntegerArg("-limitdescendantcount", DEFAULT_DESCENDANT_LIMIT));
    }
    // Asks whether the transaction would fit the ancestor and descendant limits, without adding it
    // to the pool. With no pool there is no limit to break, hence true.
    bool CheckPackageLimits(const CTransactionRef& tx) override {
        CTxMemPool* pool = m_node.mempool.get();
        if (pool == nullptr) return true;
        // A throwaway entry that brings the transaction into the search below; its other values
        // are left zero or empty, and it never enters the pool.
        const MemPoolEntry entry(tx, 0, 0, 0, false, 0, LockPoints());
        const auto count = [](const char* name, int64_t fallback) {
            return static_cast<uint64_t>(gArgs.GetIntegerArg(name, fallback));
        };
        const uint64_t ancestor_count = count("-limitancestorcount", DEFAULT_ANCESTOR_LIMIT);
        // The size settings are in thousands, so 101 becomes a limit of 101000; the count settings
        // are used as they are.
        const uint64_t ancestor_size =
            count("-limitancestorsize", DEFAULT_ANCESTOR_SIZE_LIMIT) * 1000;
        const uint64_t descendant_count = count("-limitdescendantcount", DEFAULT_DESCENDANT_LIMIT);
        const uint64_t descendant_size =
            count("-limitdescendantsize", DEFAULT_DESCENDANT_SIZE_LIMIT) * 1000;
        CTxMemPool::setEntries ancestors;
        std::string unused_error;
        LOCK(pool->m_pool_lock);
        return pool->CollectAncestors(entry, ancestors, ancestor_count, ancestor_size,
                                      descendant_count, descendant_size, unused_error, true);
    }
    FeeRate EstimateFeeRate(int num_blocks, bool conservative, FeeEstimateInfo* detail) override {
        return NodeFeeEstimator().SmartFeeEstimate(num_blocks, detail, conservative);
    }
    unsigned int MaxFeeTarget() override {
        return NodeFeeEstimator().HighestTargetTracked(FeeEstimateHorizon::Long);
    }
    FeeRate MempoolMinFeeRate() override {
        CTxMemPool* pool = m_node.mempool.get();
        if (pool == nullptr) return FeeRate(0);
        // The setting is in millions of bytes: 300 gives a limit of 300000000, which the pool
        // needs to work out its current minimum rate.
        const uint64_t limit =
            static_cast<uint64_t>(gArgs.GetIntegerArg("-maxmempool", DEFAULT_MAX_MEMPOOL_SIZE)) *
            1000000;
        return pool->RollingMinimumFeeRate(limit);
    }
    FeeRate RelayMinFeeRate() override { return g_min_relay_fee_rate; }
    FeeRate RelayIncrementalFeeRate() override { return g_incremental_relay_fee; }
    FeeRate RelayDustFeeRate() override { return g_dust_relay_fee; }
    bool HasPrunedBlocks() override {
        LOCK(cs_main);
        return fHavePruned;
    }
    bool CanBroadcastNow() override {
        // Either flag rules out broadcasting whatever the download state says. A missing chain
        // state rules it out as well, since InInitialBlockDownload then gives true.
        if (g_importing || g_reindexing) return false;
        return !InInitialBlockDownload();
    }
    bool IsLoadingBlocks() override { return g_importing || g_reindexing; }
    bool HasPendingBlockNotifications() override {
        return GlobalMainSignals().PendingBlockEventCount() > 0;
    }
    bool InInitialBlockDownload() override {
        Chainstate* chainstate = g_chainman.m_active_chainstate;
        return chainstate == nullptr || chainstate->InInitialBlockDownload();
    }
    bool IsShutdownPending() override { return ::IsShutdownPending(); }
    int64_t AdjustedTime() override { return AdjustedNetworkTime(); }

    void SendInitMessage(const std::string& message) override {
        g_node_ui_signals.EmitInitMessage(message);
    }
    void SendInitWarning(const bilingual_str& message) override {
        NodeUiSignals::EmitInitWarning(message);
    }
    void SendInitError(const bilingual_str& message) override {
        NodeUiSignals::EmitInitError(message);
    }
    void SendShowProgress(const std::string& title, int progress, bool resume_possible) override {
        g_node_ui_signals.EmitShowProgress(title, progress, resume_possible);
    }

    std::unique_ptr<Handler> SubscribeNotifications(
        std::shared_ptr<Notifications> notifications) override {
        // Refused before anything is registered: a null listener would otherwise be dereferenced
        // only at the first event, far from the caller that passed it.
        RequireCallable(notifications, "chain notifications");
        return std::make_unique<NotificationsHandlerImpl>(std::move(notifications));
    }
    void SyncNotificationsIfTipMoved(const uint256& old_tip) override {
        // A null old_tip skips the comparison and goes straight to waiting. Otherwise an unchanged
        // tip lets the caller return without waiting for the queue.
        if (!old_tip.IsNull()) {
            LOCK(cs_main);
            const CChain* chain = ActiveChainOrNull();
            // With no tip there is nothing to compare: the queue is waited for.
            if (chain != nullptr && chain->Tip() != nullptr &&
                chain->Tip()->GetBlockHash() == old_tip) {
                return;
            }
        }
        // The scope of the main lock has closed by now. Waiting for the queue with it held could
        // block forever, because a queued listener may need that same lock to finish.
        SyncWithValidationInterfaceQueue();
    }
    void ReplayMempoolTransactions(Notifications& notifications) override {
        CTxMemPool* pool = m_node.mempool.get();
        if (pool == nullptr) return;
        // The listener is called on this thread under both locks and not through the queue, so the
        // pool cannot change during the replay. Deliver is not involved either: an exception of
        // the listener ends the replay and reaches the caller.
        LOCK(cs_main);
        LOCK(pool->m_pool_lock);
        ReplayPoolLocked(*pool, notifications);
    }

    // The row lasts until the returned handler is disconnected or destroyed. The command is kept
    // by pointer, so the caller must keep the object alive for that time.
    std::unique_ptr<Handler> RegisterRpcCommand(const CRPCCommand& command) override {
        return std::make_unique<RpcHandlerImpl>(command);
    }
    bool IsDeprecatedRpcEnabled(const std::string& method) override {
        return IsDeprecatedRpcMethodEnabled(method);
    }
    void RunRpcLater(const std::string& name, std::function<void()> fn, int64_t seconds) override {
        ScheduleRpcTimer(name, std::move(fn), seconds);
    }
    bool HasRpcTimer() override { return HasRpcTimerInterface(); }
    int RpcStreamFlags() override { return SerializationFlagsForRpc(); }

    UniValue ReadSetting(const std::string& name) override {
        return gArgs.WithSettingsLocked([&](const util::SettingsStore& store) {
            const auto it = store.rw_settings.find(name);
            // A name that is not set gives a null value, which WriteSetting takes as a request to
            // erase. Writing back what was read thus keeps an absent setting absent.
            return it != store.rw_settings.end() ? it->second : UniValue();
        });
    }
    bool WriteSetting(const std::string& name, const UniValue& value) override {
        // Memory is changed first and the file written afterwards. A failed write leaves the
        // change in memory, so a false result speaks only about the file.
        gArgs.WithSettingsLocked([&](util::SettingsStore& store) {
            if (value.isNull()) {
                store.rw_settings.erase(name);
            } else {
                store.rw_settings[name] = value;
            }
        });
        std::vector<std::string> errors;
        // Failure arrives in two forms, a false result with texts in errors or a std::logic_error;
        // both end in the same log lines and a false result.
        try {
            if (gArgs.WriteSettingsToDisk(&errors)) return true;
        } catch (const std::logic_error& e) {
            // "-nosettings": there is no file to write.
            errors.emplace_back(e.what());
        }
        for (const std::string& error : errors) LogPrintf("WriteSetting %s: %s\n", name, error);
        return false;
    }

private:
    // The main lock as well: a listener may take it, and it comes before the
    // pool's.
    static void ReplayPoolLocked(const CTxMemPool& pool, Notifications& notifications)
        REQUIRES(cs_main, pool.m_pool_lock) {
        for (const MemPoolEntry& entry : pool.Entries()) {
            // Replayed transactions all carry sequence 0, so a listener cannot order them by that
            // number.
            notifications.transactionAddedToMempool(entry.GetSharedTx(), 0);
        }
    }
    // The active chain's entry at `height`; null outside the chain.
    static const CBlockIndex* AtHeight(int height) REQUIRES(cs_main) {
        const CChain* chain = ActiveChainOrNull();
        return chain != nullptr ? chain->AtHeight(height) : nullptr;
    }
    static const CBlockIndex* FirstAtTimeAndHeight(int64_t min_time, int min_height)
        REQUIRES(cs_main) {
        // Picks the first block of the active chain that meets both bounds; null when none does or
        // when there is no chain state.
        const CChain* chain = ActiveChainOrNull();
        return chain != nullptr ? chain->FirstBlockWithTimeAndHeight(min_time, min_height)
                                : nullptr;
    }

    // Not owned. Its components are read at each call, so one created after this object is still
    // seen.
    NodeContext& m_node;
};

}  // namespace

// A null context is accepted and can be supplied later through AttachContext; until then the calls
// that check the context must not be used.
std::unique_ptr<Node> CreateNodeInterface(NodeContext* context) {
    return std::make_unique<NodeImpl>(context);
}

// Takes a reference where CreateNodeInterface takes a pointer: a chain interface needs its context
// from the start and has no way to change to another.
std::unique_ptr<Chain> CreateChainInterface(NodeContext& node) {
    return std::make_unique<ChainImpl>(node);
}

}  // namespace interfaces
