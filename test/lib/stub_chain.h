// A chain interface that answers everything with nothing: empty results,
// false, zero fee rates, handlers that guard nothing. Tests derive from it
// to override the few slots they watch (a destructor that logs, one query).
#ifndef TARNVALE_TEST_LIB_STUB_CHAIN_H
#define TARNVALE_TEST_LIB_STUB_CHAIN_H

#include <chain.h>
#include <interfaces/chain.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <univalue.h>

namespace testlib {

// Holds no state, so calls may come in any order and no call changes what a later one returns.
// Queries mostly report failure or absence, but package limits pass, initial download is on and an
// RPC timer is said to exist, so code gated on those takes the positive branch. Objects passed in
// to be filled stay as the caller left them, except for the ancestry counts and package limits,
// which are set to zero. Callbacks and subscribers are dropped without being called.
class StubChain : public interfaces::Chain {
public:
    std::optional<int> TipHeight() override { return std::nullopt; }
    std::optional<int> HeightOfBlock(const uint256&) override { return std::nullopt; }
    std::optional<uint256> HashAtHeight(int) override { return std::nullopt; }
    bool HasBlockDataAtHeight(int) override { return false; }
    // The hash pointer is not written, so a caller must test the returned optional before reading
    // the hash.
    std::optional<int> FirstBlockHeightAtTimeAndHeight(int64_t, int, uint256*) override {
        return std::nullopt;
    }
    CBlockLocator TipLocator() override { return {}; }
    std::optional<int> LocatorForkHeight(const CBlockLocator&) override { return std::nullopt; }
    bool IsFinalTransaction(const CTransaction&) override { return false; }
    bool findBlock(const uint256&, const interfaces::FoundBlock&) override { return false; }
    bool FirstBlockAtTimeAndHeight(int64_t, int, const interfaces::FoundBlock&) override {
        return false;
    }
    // The trailing bool is left unwritten too; a caller that reads it after a false result sees
    // its own initial value.
    bool NextBlockAfter(const uint256&, int, const interfaces::FoundBlock&, bool*) override {
        return false;
    }
    bool findAncestorByHeight(const uint256&, int, const interfaces::FoundBlock&) override {
        return false;
    }
    bool IsAncestorOf(const uint256&, const uint256&, const interfaces::FoundBlock&) override {
        return false;
    }
    bool LastCommonBlock(const uint256&, const uint256&, const interfaces::FoundBlock&,
                         const interfaces::FoundBlock&, const interfaces::FoundBlock&) override {
        return false;
    }
    // Coins already in the map keep the values they came with; none is marked spent or cleared.
    void FillCoinsMap(std::map<COutPoint, Coin>&) override {}
    double VerificationProgressOf(const uint256&) override { return 0.0; }
    bool HasBlocksInRange(const uint256&, int, std::optional<int>) override { return false; }
    RbfState RbfStateOf(const CTransaction&) override { return RbfState::Undetermined; }
    bool HasMempoolDescendants(const uint256&) override { return false; }
    // The error string is not set, so a refusal here carries no reason text.
    bool SubmitTransaction(const CTransactionRef&, const CAmount&, bool, std::string&) override {
        return false;
    }
    // There is no return value to signal an unknown transaction, so both counts must be written or
    // the caller would read indeterminate values.
    void TransactionAncestry(const uint256&, size_t& ancestors, size_t& descendants) override {
        ancestors = descendants = 0;
    }
    void PackageLimits(unsigned int& ancestors, unsigned int& descendants) override {
        ancestors = descendants = 0;
    }
    // Passes without consulting PackageLimits(), whose zeros would otherwise leave no room for a
    // package.
    bool CheckPackageLimits(const CTransactionRef&) override { return true; }
    FeeRate EstimateFeeRate(int, bool, FeeEstimateInfo*) override { return FeeRate(0); }
    unsigned int MaxFeeTarget() override { return 0; }
    FeeRate MempoolMinFeeRate() override { return FeeRate(0); }
    FeeRate RelayMinFeeRate() override { return FeeRate(0); }
    FeeRate RelayIncrementalFeeRate() override { return FeeRate(0); }
    FeeRate RelayDustFeeRate() override { return FeeRate(0); }
    bool HasPrunedBlocks() override { return false; }
    bool CanBroadcastNow() override { return false; }
    bool IsLoadingBlocks() override { return false; }
    bool HasPendingBlockNotifications() override { return false; }
    bool InInitialBlockDownload() override { return true; }
    bool IsShutdownPending() override { return false; }
    int64_t AdjustedTime() override { return 0; }
    void SendInitMessage(const std::string&) override {}
    void SendInitWarning(const bilingual_str&) override {}
    void SendInitError(const bilingual_str&) override {}
    void SendShowProgress(const std::string&, int, bool) override {}
    // The shared pointer is taken by value and released when the call ends, so the stub never
    // keeps a subscriber alive.
    std::unique_ptr<interfaces::Handler> SubscribeNotifications(
        std::shared_ptr<Notifications>) override {
        return interfaces::NewCleanupHandler({});
    }
    void SyncNotificationsIfTipMoved(const uint256&) override {}
    void ReplayMempoolTransactions(Notifications&) override {}
    std::unique_ptr<interfaces::Handler> RegisterRpcCommand(const CRPCCommand&) override {
        return interfaces::NewCleanupHandler({});
    }
    bool IsDeprecatedRpcEnabled(const std::string&) override { return false; }
    // The function is destroyed unrun, whatever the delay; a test that waits for its effect has to
    // override this.
    void RunRpcLater(const std::string&, std::function<void()>, int64_t) override {}
    bool HasRpcTimer() override { return true; }
    int RpcStreamFlags() override { return 0; }
    UniValue ReadSetting(const std::string&) override { return UniValue(); }
    // Nothing is stored, so ReadSetting() still gives a null value after a write.
    bool WriteSetting(const std::string&, const UniValue&) override { return false; }
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_STUB_CHAIN_H
