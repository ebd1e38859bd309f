// A node interface with no node behind it, for the GUI functions that ask the
// node one question: the two answers the send page's checks read are set by
// the test; everything else answers as a node without components does.
#ifndef TARNVALE_TEST_QT_STUB_NODE_H
#define TARNVALE_TEST_QT_STUB_NODE_H

#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <policy/feerate.h>
#include <policy/policy.h>

// A wallet client with no wallets: it loads and creates nothing.
class StubWalletClient : public interfaces::WalletClient {
public:
    // berkeleyDbVersion reads this on each call, so a test can change the text after the client is
    // made.
    std::string bdb_version{"Berkeley DB (stub)"};

    void registerRpcs() override {}
    // This answer and the one from loadConfiguredWallets are true, so having no wallets does not
    // read as a failed start; asking for a particular wallet does fail.
    bool checkWalletSettings() override { return true; }
    bool loadConfiguredWallets() override { return true; }
    void startScheduledTasks(CScheduler&) override {}
    void flushWallets() override {}
    void closeWallets() override {}
    void setTestTime(int64_t) override {}
    std::unique_ptr<interfaces::Wallet> createNewWallet(const std::string&, const SecurePassphrase&,
                                                        uint64_t, bilingual_str& error,
                                                        std::vector<bilingual_str>&) override {
        // The reason is set before the null return, so a caller that finds no wallet has a text to
        // show. Both halves of the pair are the same, so it makes no difference which one is
        // displayed. The warnings list is left as it was passed in.
        error = bilingual_str{"no wallets here", "no wallets here"};
        return nullptr;
    }
    std::unique_ptr<interfaces::Wallet> loadNamedWallet(const std::string&, bilingual_str& error,
                                                        std::vector<bilingual_str>&) override {
        error = bilingual_str{"no wallets here", "no wallets here"};
        return nullptr;
    }
    std::string walletDirectory() override { return {}; }
    std::vector<std::string> walletDirEntries() override { return {}; }
    std::vector<std::unique_ptr<interfaces::Wallet>> loadedWallets() override { return {}; }
    // The callback is dropped, so a subscriber is never told of a wallet. A test that wants to
    // announce one overrides this and keeps the function, as LoadingWalletClient does for the
    // splash screen.
    std::unique_ptr<interfaces::Handler> handleWalletLoaded(WalletLoadedFn) override {
        return interfaces::NewCleanupHandler({});
    }
    std::string berkeleyDbVersion() override { return bdb_version; }
};

// Meant as a base class: TipNode and SplashNode replace the few answers they need and inherit the
// rest. The fields are plain members without a lock, so a test that uses the node from a second
// thread must do its own synchronising, as SplashNode does with an atomic counter.
class StubNode : public interfaces::Node {
public:
    // Both fields are read at call time, so a test may change them between two checks on the same
    // node.
    FeeRate dust_relay_fee{DEFAULT_DUST_RELAY_TX_FEE};
    bool mweb_active{false};

    FeeRate DustRelayFeeRate() override { return dust_relay_fee; }
    bool IsMwebActive() override { return mweb_active; }

    void SetUpLogging() override {}
    void ApplyParameterInteraction() override {}
    bilingual_str WarningsText() override { return {}; }
    uint32_t LogCategoryMask() override { return 0; }
    bool RunBaseInitialisation() override { return false; }
    // Returns false without writing the tip info, so a caller must not read that struct after this
    // answer.
    bool RunMainInitialisation(interfaces::BlockAndHeaderTipInfo*) override { return false; }
    void InterruptAndShutDown() override {}
    void RequestNodeShutdown() override {}
    bool IsShutdownPending() override { return false; }
    void SetPortMapping(bool) override {}
    // As with the other lookups here that return false, the out parameter keeps what the caller
    // put in it.
    bool ProxyForNetwork(NetworkId, ProxySetting&) override { return false; }
    size_t PeerCount(int) override { return 0; }
    bool CollectPeerStatistics(interfaces::PeerStatsList&) override { return false; }
    bool BannedList(interfaces::BanList&) override { return false; }
    bool BanAddress(const CNetAddress&, int64_t) override { return false; }
    bool LiftBan(const CNetSubnet&) override { return false; }
    bool DisconnectPeersAtAddress(const CNetAddress&) override { return false; }
    bool DisconnectPeerById(int64_t) override { return false; }
    int64_t BytesReceivedTotal() override { return 0; }
    int64_t BytesSentTotal() override { return 0; }
    size_t MempoolTransactionCount() override { return 0; }
    size_t MempoolMemoryUsage() override { return 0; }
    bool BestHeaderTip(int&, int64_t&) override { return false; }
    // The genesis block has height 0, so -1 means a chain with no block at all; 0 would claim that
    // genesis is connected.
    int ActiveChainHeight() override { return -1; }
    uint256 ActiveTipHash() override { return {}; }
    int64_t ActiveTipTime() override { return 0; }
    double VerificationProgressEstimate() override { return 0; }
    // True fits the height of -1 and the progress of 0: this node never counts as synced. A test
    // of synced behaviour has to override it.
    bool InInitialBlockDownload() override { return true; }
    bool IsReindexing() override { return false; }
    bool IsImporting() override { return false; }
    void SwitchNetworkActivity(bool) override {}
    bool IsNetworkActive() override { return false; }
    // A zero rate for whatever target is asked; the int pointer is not dereferenced, so it may be
    // null, and a caller's variable behind it stays unset.
    FeeRate EstimateFeeRate(int, bool, int*) override { return FeeRate(0); }
    UniValue ExecuteRpcCommand(const std::string&, const UniValue&, const std::string&) override {
        return {};
    }
    std::vector<std::string> RpcCommandNames() override { return {}; }
    void InstallRpcTimerIfNone(RPCTimerInterface*) override {}
    void RemoveRpcTimer(RPCTimerInterface*) override {}
    bool LookUpUnspentOutput(const OutputRef&, TxOutputRef&) override { return false; }
    // What BroadcastTransaction answers; the transactions it was given.
    TxErrorCode broadcast_result{TxErrorCode::PeerToPeerDisabled};
    std::vector<CTransactionRef> broadcast_txs;
    // Runs parallel to broadcast_txs: entry i is the fee limit that came with transaction i. Clear
    // both together or the pairs no longer match.
    std::vector<CAmount> broadcast_fee_limits;
    // Records the call before answering, so a refused transaction is logged too. Two calls with
    // limits 100 and 200 leave two transactions and the limits {100, 200}, whatever
    // broadcast_result says. The initial answer is an error, so a test of a successful send must
    // set broadcast_result first. The error string is not written.
    TxErrorCode BroadcastTransaction(const CTransactionRef& tx, CAmount max_tx_fee,
                                     std::string&) override {
        broadcast_txs.push_back(tx);
        broadcast_fee_limits.push_back(max_tx_fee);
        return broadcast_result;
    }
    StubWalletClient wallet_client;
    // The reference points into this node, so it must not be used after the node is gone.
    // Overriding this is how SplashNode puts in a client of its own.
    interfaces::WalletClient& WalletClientRef() override { return wallet_client; }
    std::unique_ptr<interfaces::Handler> SubscribeInitMessage(InitMessageFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeMessageBox(MessageBoxFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeQuestion(QuestionFn) override { return Idle(); }
    // Progress sent by a test would have nowhere to go here; SplashNode overrides this to keep the
    // function and call it from another thread.
    std::unique_ptr<interfaces::Handler> SubscribeShowProgress(ShowProgressFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeConnectionCount(ConnectionCountFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeNetworkActive(NetworkActiveFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeAlertChanged(NotifyFn) override { return Idle(); }
    std::unique_ptr<interfaces::Handler> SubscribeBannedListChanged(NotifyFn) override {
        return Idle();
    }
    // TipNode overrides this to keep the callback and clears it in the handler's cleanup, so a tip
    // is not delivered to a subscriber that has let go of its handler.
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn) override { return Idle(); }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(TipFn) override { return Idle(); }
    // Stays null even after AttachContext, which ignores its argument.
    NodeContext* NodeContextRef() override { return nullptr; }
    void AttachContext(NodeContext*) override {}

private:
    // Makes a new handler per call, so subscribers do not share one. The cleanup function is empty
    // because no callback was stored and there is nothing to undo.
    static std::unique_ptr<interfaces::Handler> Idle() { return interfaces::NewCleanupHandler({}); }
};

#endif  // TARNVALE_TEST_QT_STUB_NODE_H
