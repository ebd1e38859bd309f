// The coin locks of send's lock_unspents: a send whose commit the file
// refuses leaves none, the coin free for the next one; a send that goes
// through spends it, which ends its lock.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/stub_chain.h>
#include <wallet/rpc_test_wallet.h>

#include <string>
#include <vector>

namespace {

class FinalChain : public testlib::StubChain {
public:
    bool IsFinalTransaction(const CTransaction&) override { return true; }
};

std::vector<OutputRef> LockedOutputs(const CWallet& wallet) {
    LOCK(wallet.cs_wallet);
    std::vector<OutputRef> refs;
    wallet.ListLockedOutputs(refs);
    return refs;
}

UniValue Json(const std::string& text) {
    UniValue value;
    EXPECT_TRUE(value.read(text)) << text;
    return value;
}

}  // namespace

TEST(WalletSendLocks, ASendWhoseCommitIsRefusedLeavesNoCoinLocked) {
    FinalChain chain;
    rpcwallettest::RpcTestWallet w(chain, "locks");
    const uint256 coin = w.Receive(DestinationToOutputScript(w.NewDestination()), COIN, 10);
    const std::string foreign = DestinationToAddressText(ScriptHash(CScript() << OP_TRUE));
    const UniValue outputs = Json("[{\"" + foreign + "\": 0.1}]");
    const UniValue options = Json("{\"lock_unspents\": true}");

    // The file refuses the transaction's record: nothing is sent or kept,
    // and the coin the funding locked is free again.
    w.db->refuse_marker = "\x02tx";
    EXPECT_EQ(rpcwallettest::ErrorCode([&] {
                  w.Call("send", {outputs, NullUniValue, NullUniValue, NullUniValue, options});
              }),
              RPC_WALLET_ERROR);
    EXPECT_TRUE(LockedOutputs(*w.wallet).empty());
    EXPECT_FALSE(
        WITH_LOCK(w.wallet->cs_wallet, w.wallet->IsOutputSpent(OutputRef(COutPoint(coin, 0)))));
    EXPECT_EQ(WITH_LOCK(w.wallet->cs_wallet, w.wallet->mapWallet.size()), 1u);

    // Taken: the coin is spent.
    w.db->refuse_marker.clear();
    const UniValue sent =
        w.Call("send", {outputs, NullUniValue, NullUniValue, NullUniValue, options});
    EXPECT_TRUE(sent["complete"].get_bool()) << sent.write();
    LOCK(w.wallet->cs_wallet);
    EXPECT_TRUE(w.wallet->IsOutputSpent(OutputRef(COutPoint(coin, 0))));
    EXPECT_TRUE(LockedOutputs(*w.wallet).empty());
}
