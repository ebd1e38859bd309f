// The two doors between the node and its chain clients (the wallets):
// Chain, through which a client reaches the chain, the mempool, the fee
// estimator, the RPC table and the settings; and ChainClient, the
// operations the node calls on each client during start-up and shutdown.
//
// Ownership: the node context owns its chain interface and every chain
// client (NodeContext::chain_interface, NodeContext::chain_client_list);
// a client keeps a reference to the chain interface and must be destroyed
// first. Handlers returned by the subscriptions are owned by the caller.
//
// Thread safety: every Chain operation may be called from any thread; each
// takes the locks it needs for its own duration only (the main lock, the
// mempool's lock, the option registry's lock), so two calls may see
// different tips. Callers must not hold the main lock when they call
// SyncNotificationsIfTipMoved (EXCLUDES below): the delivery it waits for
// may need it. The node calls the ChainClient operations from its start-up
// and shutdown thread only, except setTestTime, which an RPC worker calls.
//
// Errors: hashes the block index does not hold and heights outside the
// active chain give empty results or false; a node context without a
// mempool gives false, 0, an empty result or a zero fee rate. Nothing here
// stops the node on bad input.
//
// This header is the wallets' only view of the node: it names the node's
// types but links nothing of validation (library tarnvale_interfaces).

#ifndef TARNVALE_INTERFACES_CHAIN_H
#define TARNVALE_INTERFACES_CHAIN_H

#include <consensus/amount.h>
#include <interfaces/handler.h>
#include <primitives/transaction.h>
#include <sync.h>
#include <uint256.h>
#include <univalue.h>
#include <util/translation.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class CBlock;
struct CBlockLocator;
class CRPCCommand;
class CScheduler;
class Coin;
class FeeRate;
struct FeeEstimateInfo;
struct NodeContext;
enum class MemPoolRemovalReason : int;
enum class RbfState;

// The node's main lock (deploymentstatus.h), named here only in the
// contracts of the operations below; a client never takes it.
extern RecursiveMutex cs_main;

namespace interfaces {

// What a block lookup writes: each setter names one output, and only the
// outputs that were named are written. The setters return the record, so a
// request reads as one expression:
//   chain.findBlock(hash, FoundBlock().height(h).mtpTime(mtp));
class FoundBlock {
public:
    FoundBlock& hash(uint256& out) {
        m_hash = &out;
        return *this;
    }
    FoundBlock& height(int& out) {
        m_height = &out;
        return *this;
    }
    // The block time (the header's 32-bit time, widened).
    FoundBlock& time(int64_t& out) {
        m_time = &out;
        return *this;
    }
    // The greatest block time of the block and all its ancestors.
    FoundBlock& maxTime(int64_t& out) {
        m_max_time = &out;
        return *this;
    }
    // The median of the block times of the block and up to ten predecessors.
    FoundBlock& mtpTime(int64_t& out) {
        m_mtp_time = &out;
        return *this;
    }
    // The whole block, read from the block files with the main lock released;
    // a block that cannot be read (pruned) leaves the null block.
    FoundBlock& data(CBlock& out) {
        m_data = &out;
        return *this;
    }

    uint256* m_hash{nullptr};
    int* m_height{nullptr};
    int64_t* m_time{nullptr};
    int64_t* m_max_time{nullptr};
    int64_t* m_mtp_time{nullptr};
    CBlock* m_data{nullptr};
};

class Chain {
public:
    virtual ~Chain() = default;

    // --- Chain queries (each under the main lock) ---

    // Nothing when the active chain is empty.
    virtual std::optional<int> TipHeight() = 0;
    // The block's height when it is the active chain's entry there.
    virtual std::optional<int> HeightOfBlock(const uint256& hash) = 0;
    // The hash of the active chain's block at `height`; nothing when the
    // chain holds no block there (it may have shrunk since the caller read
    // the tip).
    virtual std::optional<uint256> HashAtHeight(int height) = 0;
    // Whether the active chain's block at `height` has its data stored.
    virtual bool HasBlockDataAtHeight(int height) = 0;
    // The first active block whose maximum time is at least `min_time` and
    // whose height is at least `min_height`; its hash to `hash` when not null.
    virtual std::optional<int> FirstBlockHeightAtTimeAndHeight(int64_t min_time, int min_height,
                                                               uint256* hash) = 0;
    virtual CBlockLocator TipLocator() = 0;
    // The height of the active block the locator leads to; nothing for none.
    virtual std::optional<int> LocatorForkHeight(const CBlockLocator& locator) = 0;
    // Final for the next block of the active chain.
    virtual bool IsFinalTransaction(const CTransaction& tx) = 0;
    // Any known block, in the active chain or not.
    virtual bool findBlock(const uint256& hash, const FoundBlock& block) = 0;
    virtual bool FirstBlockAtTimeAndHeight(int64_t min_time, int min_height,
                                           const FoundBlock& block) = 0;
    // The active block after (`hash`, `height`): false at the tip; false with
    // *reorg true when the active chain no longer holds `hash` at `height`.
    virtual bool NextBlockAfter(const uint256& hash, int height, const FoundBlock& next,
                                bool* reorg) = 0;
    virtual bool findAncestorByHeight(const uint256& hash, int ancestor_height,
                                      const FoundBlock& ancestor) = 0;
    // False only when both blocks are known and the second is not an
    // ancestor of the first, or when the second is unknown.
    virtual bool IsAncestorOf(const uint256& block_hash, const uint256& ancestor_hash,
                              const FoundBlock& ancestor) = 0;
    // Fills the common ancestor, then each block; true when all three were
    // filled.
    virtual bool LastCommonBlock(const uint256& hash1, const uint256& hash2,
                                 const FoundBlock& ancestor, const FoundBlock& block1,
                                 const FoundBlock& block2) = 0;
    // Fills the coin of every requested outpoint from the chain state seen
    // through the mempool; outpoints found nowhere keep their entry.
    virtual void FillCoinsMap(std::map<COutPoint, Coin>& coins) = 0;
    // 0 for an unknown hash.
    virtual double VerificationProgressOf(const uint256& hash) = 0;
    // Whether the data of every block from `hash` (or its ancestor at
    // `max_height`) down to `min_height` is stored.
    virtual bool HasBlocksInRange(const uint256& hash, int min_height,
                                  std::optional<int> max_height) = 0;

    // --- Mempool, fees, broadcast and node state ---

    virtual RbfState RbfStateOf(const CTransaction& tx) = 0;
    virtual bool HasMempoolDescendants(const uint256& txid) = 0;
    // Broadcasts `tx`: into the pool under `max_tx_fee` (0: no limit) and,
    // with `relay`, announced to peers. False with the reason in `error`.
    virtual bool SubmitTransaction(const CTransactionRef& tx, const CAmount& max_tx_fee, bool relay,
                                   std::string& error) = 0;
    // In-pool counts including the transaction itself; 0 and 0 when the
    // pool does not hold it.
    virtual void TransactionAncestry(const uint256& txid, size_t& ancestors,
                                     size_t& descendants) = 0;
    virtual void PackageLimits(unsigned int& ancestor_count_limit,
                               unsigned int& descendant_count_limit) = 0;
    // Whether `tx` would stay within the pool's ancestor and descendant
    // limits.
    virtual bool CheckPackageLimits(const CTransactionRef& tx) = 0;
    // `detail` may be null.
    virtual FeeRate EstimateFeeRate(int num_blocks, bool conservative, FeeEstimateInfo* detail) = 0;
    virtual unsigned int MaxFeeTarget() = 0;
    virtual FeeRate MempoolMinFeeRate() = 0;
    virtual FeeRate RelayMinFeeRate() = 0;
    virtual FeeRate RelayIncrementalFeeRate() = 0;
    virtual FeeRate RelayDustFeeRate() = 0;
    virtual bool HasPrunedBlocks() = 0;
    // Not importing, not reindexing and past the initial download.
    virtual bool CanBroadcastNow() = 0;
    // Whether the start-up's block loading (a reindex, "-loadblock" files,
    // connecting the blocks past the chain state's last flush) has yet to
    // connect the best chain: until then the pool refuses spends of coins
    // those blocks create.
    virtual bool IsLoadingBlocks() = 0;
    virtual bool InInitialBlockDownload() = 0;
    virtual bool IsShutdownPending() = 0;
    // Seconds: the clock plus the network time offset.
    virtual int64_t AdjustedTime() = 0;

    // --- Start-up messages (through the user-interface signal hub) ---

    virtual void SendInitMessage(const std::string& message) = 0;
    virtual void SendInitWarning(const bilingual_str& message) = 0;
    virtual void SendInitError(const bilingual_str& message) = 0;
    virtual void SendShowProgress(const std::string& title, int progress, bool resume_possible) = 0;

    // --- Notifications ---

    // The chain client's listener. Every event has an empty default. Events
    // arrive on the thread that services the validation-signal queue, one
    // at a time and in the order validation queued them; an event that
    // throws is logged and the others still arrive.
    class Notifications {
    public:
        virtual ~Notifications() = default;
        virtual void transactionAddedToMempool(const CTransactionRef& tx,
                                               uint64_t mempool_sequence) {}
        virtual void transactionRemovedFromMempool(const CTransactionRef& tx,
                                                   MemPoolRemovalReason reason,
                                                   uint64_t mempool_sequence) {}
        virtual void blockConnected(const CBlock& block, int height) {}
        virtual void blockDisconnected(const CBlock& block, int height) {}
        virtual void updatedBlockTip() {}
        virtual void chainStateFlushed(const CBlockLocator& locator) {}
    };

    // Throws: std::invalid_argument for a null listener.
    virtual std::unique_ptr<Handler> SubscribeNotifications(
        std::shared_ptr<Notifications> notifications) = 0;
    // Returns at once when `old_tip` is still the tip; otherwise (also for a
    // null hash) waits until every queued notification has been delivered.
    virtual void SyncNotificationsIfTipMoved(const uint256& old_tip) EXCLUDES(::cs_main) = 0;
    // Whether a block connected or disconnected event waits to be delivered
    // (inside the delivery of one, queued after it): a listener that sees
    // one coming can leave work for its end.
    virtual bool HasPendingBlockNotifications() = 0;
    // Calls transactionAddedToMempool(tx, 0) for each pool transaction, on
    // the caller's thread, with the main lock and then the mempool's lock
    // held.
    virtual void ReplayMempoolTransactions(Notifications& notifications) = 0;

    // --- RPC ---

    // Appends a copy of `command` to the node's RPC table until the handler
    // goes; `command` must outlive the handler. Of several commands of one
    // name, one that raises -18 (wallet not found) hands the request to the
    // next; the last one's error reaches the caller. Register before the RPC
    // server starts.
    virtual std::unique_ptr<Handler> RegisterRpcCommand(const CRPCCommand& command) = 0;
    virtual bool IsDeprecatedRpcEnabled(const std::string& method) = 0;
    // Throws: the RPC error "No timer handler registered for RPC" without a
    // timer interface.
    virtual void RunRpcLater(const std::string& name, std::function<void()> fn,
                             int64_t seconds) = 0;
    // Whether RunRpcLater has a timer interface to schedule on.
    virtual bool HasRpcTimer() = 0;
    virtual int RpcStreamFlags() = 0;

    // --- Settings ("settings.json") ---

    // A null value when the setting is absent.
    virtual UniValue ReadSetting(const std::string& name) = 0;
    // A null value removes the setting. Returns: whether the file was
    // written; on failure the file keeps its old content and the new value
    // stays in memory.
    virtual bool WriteSetting(const std::string& name, const UniValue& value) = 0;
};

// The node's chain interface over `node`, which must outlive it.
std::unique_ptr<Chain> CreateChainInterface(NodeContext& node);

class ChainClient {
public:
    virtual ~ChainClient() = default;
    // Appends the client's RPC commands to the process-wide table.
    virtual void registerRpcs() = 0;
    // Checks the client's settings. Returns: false after reporting why.
    virtual bool checkWalletSettings() = 0;
    // Loads what the settings name. Returns: false after reporting why.
    virtual bool loadConfiguredWallets() = 0;
    // Schedules the client's periodic tasks.
    virtual void startScheduledTasks(CScheduler& scheduler) = 0;
    // Writes what the client holds in memory.
    virtual void flushWallets() = 0;
    // Closes what loadConfiguredWallets opened.
    virtual void closeWallets() = 0;
    // Follows the node's mock time (seconds since the epoch; 0 ends it).
    virtual void setTestTime(int64_t seconds) = 0;
};

// The chain client that manages the wallets.
class WalletClient;

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_CHAIN_H
