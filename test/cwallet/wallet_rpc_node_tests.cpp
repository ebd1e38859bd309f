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
    OnWalletClient(dir, [&](ClientOnNode& on) {
        ASSERT_TRUE(on.client.createNewWallet("w", PassphraseOf("pass"), 0, on.error, on.warnings))
            << on.error.m_original;
        const std::shared_ptr<CWallet> wallet = FindLoadedWallet("w");
        ASSERT_TRUE(wallet);
        ASSERT_TRUE(wallet->IsKeyMaterialLocked());

        EXPECT_EQ(on.WalletRpc("listwallets", "[]").write(), "[\"w\"]");
        EXPECT_EQ(FailureOfCall([&] { on.WalletRpc("walletpassphrase", "[\"pass\", 60]"); }),
                  (Failure{-32603, "No timer handler registered for RPC"}));
        EXPECT_TRUE(wallet->IsKeyMaterialLocked());
        EXPECT_EQ(on.WalletRpc("getwalletinfo", "[]")["unlocked_until"].get_int64(), 0);
        EXPECT_EQ(FailureOfCall([&] { on.WalletRpc("walletpassphrase", "[\"wrong\", 60]"); }),
                  (Failure{-32603, "No timer handler registered for RPC"}));
    });
}

}  // namespace
