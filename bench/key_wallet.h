// What the signing benchmarks share: a wallet over a mock database whose
// legacy key manager makes keys, and one wallet command added to the
// process's command table beside the node's while a benchmark runs.
// Failures abort.
#ifndef TARNVALE_BENCH_KEY_WALLET_H
#define TARNVALE_BENCH_KEY_WALLET_H

#include <lib/node_rpc_tables.h>
#include <rpc/server.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "kept_for_run.h"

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

// The node's command sets, then the wallet command `method` until the
// benchmark running now has run.
inline void AddWalletCommandWhileBenchmarkRuns(const std::string& method) {
    testlib::RegisterNodeRpcTablesOnce();
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        if (command.name == method) AddRowWhileBenchmarkRuns(command);
    }
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_KEY_WALLET_H
