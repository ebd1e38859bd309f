// The wallet command fuzz targets' set-up: one loaded legacy wallet with its
// keys over a database in memory, on a stub chain whose transactions are all
// final and whose tip the wallet has seen, and the rows of the wallet command
// table named in `commands` in the process-wide table. Call once, from the
// target's set-up; any failure aborts (the target could test nothing).
#ifndef TARNVALE_TEST_LIB_FUZZ_RPC_WALLET_H
#define TARNVALE_TEST_LIB_FUZZ_RPC_WALLET_H

#include <chainparams.h>
#include <key.h>
#include <lib/stub_chain.h>
#include <pubkey.h>
#include <rpc/server.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/memory_db.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace testlib {

// Returns: the wallet, which lives until the process ends.
inline CWallet& SetUpFuzzWallet(const std::set<std::string>& commands) {
    class FinalChain final : public StubChain {
    public:
        bool IsFinalTransaction(const CTransaction&) override { return true; }
    };
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    // Each new address tops the pool up by one key, not a thousand.
    (void)gArgs.SetDefaultIfUnset("-keypool", "1");
    static FinalChain chain;
    // Never destroyed: at exit the secure allocator its keys live in may be
    // gone already. It leaves the loaded list before the list is destroyed.
    static std::shared_ptr<CWallet>* const wallet = new std::shared_ptr<CWallet>(
        new CWallet(&chain, "fuzz", std::make_unique<wallettest::MemoryDatabase>()));
    {
        LOCK((*wallet)->cs_wallet);
        (*wallet)->SetWalletVersion(FEATURE_LATEST);
        (*wallet)->SetupLegacyKeyManager();
        if (!(*wallet)->GetLegacyKeyManager()->SetupKeyGeneration()) std::abort();
    }
    // A loaded wallet has always seen its chain's tip; funding dates its lock
    // time from it.
    (*wallet)->SetLastBlockProcessed(0, ActiveChainParams().GenesisBlock().GetHash());
    if (!RegisterLoadedWallet(*wallet)) std::abort();
    std::atexit([] { (void)DetachLoadedWallet(*wallet, std::nullopt); });
    for (const CRPCCommand& row : WalletRpcCommandTable()) {
        if (commands.count(row.name)) g_rpcCommandTable.appendCommand(row.name, &row);
    }
    EndRpcWarmup();
    return **wallet;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_RPC_WALLET_H
