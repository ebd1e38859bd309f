// The wallet client: the one chain client through which the node starts,
// runs and stops the wallets, and through which the GUI creates, loads and
// lists them; with the start-up check and load of the "-wallet" values and
// the periodic wallet tasks.
//
// Thread safety: the start-up operations run on the node's start-up thread,
// the periodic tasks on the scheduler thread; each works on a copy of the
// loaded list, so no registry lock is held while a wallet is flushed,
// closed, resent or unloaded.
//
// Errors: the start-up check and load report their first problem as an
// init error and answer false.
#ifndef TARNVALE_WALLET_CLIENT_H
#define TARNVALE_WALLET_CLIENT_H

#include <interfaces/wallet.h>

#include <memory>

class ArgsManager;
class CScheduler;

// Handed to every wallet RPC command; set once with the client.
struct WalletContext {
    interfaces::Chain* chain{nullptr};
    ArgsManager* args{nullptr};
};

// Checks -walletdir and each "-wallet" value; before any wallet is looked
// at, removes what a killed wallet tool left below the wallet directory
// (util/staging.h: only what proves itself its own and abandoned).
bool VerifyWalletSettings(interfaces::Chain& chain);
bool LoadWalletsFromSettings(interfaces::Chain& chain);
void StartWalletTasks(CScheduler& scheduler, ArgsManager& args);
void FlushAllWallets();
void CloseAllWallets();
// Last registered first, each completely before the next.
void UnloadAllWallets();
void ResendAllWalletTransactions();
// The periodic flush of the loaded wallets' databases that have been idle
// (the database layer's FlushIdleWallets over them).
void FlushIdleWalletDatabases();

std::unique_ptr<interfaces::WalletClient> NewWalletClient(interfaces::Chain& chain,
                                                          ArgsManager& args);

#endif  // TARNVALE_WALLET_CLIENT_H
