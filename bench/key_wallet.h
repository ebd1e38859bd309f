// What the signing benchmarks share: a wallet over a mock database whose
// legacy key manager makes keys, and one wallet command added to the
// process's command table beside the node's. Failures abort.
#ifndef TARNVALE_BENCH_KEY_WALLET_H
#define TARNVALE_BENCH_KEY_WALLET_H

#include <lib/node_rpc_tables.h>
#include <rpc/server.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

namespace benchutil {

// A new wallet `name` on `chain` (one key in the pool at a time); returns
// its key manager.
inline LegacyScriptPubKeyMan& NewKeyWallet(std::shared_ptr<CWallet>& wallet,
                                           interfaces::Chain* chain, const std::string& name) {
    (void)gArgs.SetDefaultIfUnset("-keypool", "1");
    wallet = std::make_shared<CWallet>(chain, name, CreateMockDatabase());
    LOCK(wallet->cs_wallet);
    wallet->SetWalletVersion(FEATURE_LATEST);
    wallet->SetupLegacyKeyManager();
    LegacyScriptPubKeyMan* keys = wallet->GetLegacyKeyManager();
    if (!keys->SetupKeyGeneration()) std::abort();
    return *keys;
}

// The node's command sets, then the wallet command `method` unless the
// table has it already.
inline void AddWalletCommandOnce(const std::string& method) {
    testlib::RegisterNodeRpcTablesOnce();
    const auto names = g_rpcCommandTable.ListCommandNames();
    if (std::find(names.begin(), names.end(), method) != names.end()) return;
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        if (command.name == method) g_rpcCommandTable.appendCommand(command.name, &command);
    }
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_KEY_WALLET_H
