// The wallet commands on an in-process regtest node without "-server", as
// the GUI's console meets them before it installs its timer: the wallet
// client registered them through the chain interface, and walletpassphrase
// finds no RPC timer, so it refuses and the wallet stays locked.
#include <cwallet/cwallet_node.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <lib/rpc_failure.h>
#include <wallet/client.h>
#include <wallet/load.h>

namespace {

using namespace cwallettest;
using testlib::Failure;
using testlib::FailureOfCall;

TEST(WalletRpcOnNode, WithoutAnRpcTimerTheWalletStaysLocked) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-keypool=5"});
        ASSERT_TRUE(node.Start());
        interfaces::WalletClient& client = *node.Context().wallet_client;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        ASSERT_TRUE(client.createNewWallet("w", PassphraseOf("pass"), 0, error, warnings))
            << error.m_original;
        const std::shared_ptr<CWallet> wallet = FindLoadedWallet("w");
        ASSERT_TRUE(wallet);
        ASSERT_TRUE(wallet->IsKeyMaterialLocked());

        const auto call = [&](const std::string& method, const std::string& params) {
            UniValue values;
            values.read(params);
            return node.Node().ExecuteRpcCommand(method, values, "/wallet/w");
        };
        EXPECT_EQ(call("listwallets", "[]").write(), "[\"w\"]");
        EXPECT_EQ(FailureOfCall([&] { call("walletpassphrase", "[\"pass\", 60]"); }),
                  (Failure{-32603, "No timer handler registered for RPC"}));
        EXPECT_TRUE(wallet->IsKeyMaterialLocked());
        EXPECT_EQ(call("getwalletinfo", "[]")["unlocked_until"].get_int64(), 0);
        EXPECT_EQ(FailureOfCall([&] { call("walletpassphrase", "[\"wrong\", 60]"); }),
                  (Failure{-32603, "No timer handler registered for RPC"}));
    });
}

}  // namespace
