// A node interface with no node behind it, for the GUI functions that ask the
// node one question: the two answers the send page's checks read are set by
// the test; everything else answers as a node without components does.
#ifndef TARNVALE_TEST_QT_STUB_NODE_H
#define TARNVALE_TEST_QT_STUB_NODE_H

#include <interfaces/node.h>
#include <policy/feerate.h>
#include <policy/policy.h>

#include <cstdlib>

class StubNode : public interfaces::Node {
public:
    FeeRate dust_relay_fee{DEFAULT_DUST_RELAY_TX_FEE};
    bool mweb_active{false};

    FeeRate DustRelayFeeRate() override { return dust_relay_fee; }
    bool IsMwebActive() override { return mweb_active; }

    void SetUpLogging() override {}
    void ApplyParameterInteraction() override {}
    bilingual_str WarningsText() override { return {}; }
    uint32_t LogCategoryMask() override { return 0; }
    bool RunBaseInitialisation() override { return false; }
    bool RunMainInitialisation(interfaces::BlockAndHeaderTipInfo*) override { return false; }
    void InterruptAndShutDown() override {}
    void RequestNodeShutdown() override {}
    bool IsShutdownPending() override { return false; }
    void SetPortMapping(bool) override {}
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
    int ActiveChainHeight() override { return -1; }
    uint256 ActiveTipHash() override { return {}; }
    int64_t ActiveTipTime() override { return 0; }
    double VerificationProgressEstimate() override { return 0; }
    bool InInitialBlockDownload() override { return true; }
    bool IsReindexing() override { return false; }
    bool IsImporting() override { return false; }
    void SwitchNetworkActivity(bool) override {}
    bool IsNetworkActive() override { return false; }
    FeeRate EstimateFeeRate(int, bool, int*) override { return FeeRate(0); }
    UniValue ExecuteRpcCommand(const std::string&, const UniValue&, const std::string&) override {
        return {};
    }
    std::vector<std::string> RpcCommandNames() override { return {}; }
    void InstallRpcTimerIfNone(RPCTimerInterface*) override {}
    void RemoveRpcTimer(RPCTimerInterface*) override {}
    bool LookUpUnspentOutput(const OutputRef&, TxOutputRef&) override { return false; }
    // No test reaches a wallet through this node.
    interfaces::WalletClient& WalletClientRef() override { std::abort(); }
    std::unique_ptr<interfaces::Handler> SubscribeInitMessage(InitMessageFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeMessageBox(MessageBoxFn) override {
        return Idle();
    }
    std::unique_ptr<interfaces::Handler> SubscribeQuestion(QuestionFn) override { return Idle(); }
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
    std::unique_ptr<interfaces::Handler> handleNotifyBlockTip(TipFn) override { return Idle(); }
    std::unique_ptr<interfaces::Handler> handleNotifyHeaderTip(TipFn) override { return Idle(); }
    NodeContext* NodeContextRef() override { return nullptr; }
    void AttachContext(NodeContext*) override {}

private:
    static std::unique_ptr<interfaces::Handler> Idle() { return interfaces::NewCleanupHandler({}); }
};

#endif  // TARNVALE_TEST_QT_STUB_NODE_H
