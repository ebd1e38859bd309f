// The loaded wallets of the process: the list and its listeners, opening a
// wallet's database from its name, loading and creating wallets by name,
// the load-on-startup setting ("wallet" in settings.json), and unloading
// a wallet by detaching it and waiting for its last holder.
//
// Names: a name is resolved against the wallet directory. Names from RPC
// callers and the GUI (WalletNameOrigin::Caller) must stay inside it: an
// absolute name, a ".." component or a path that leaves the directory once
// links are resolved is refused with DB_OPEN_BAD_PATH before anything is
// opened or created. The operator's "-wallet" values may name any path.
// No name may hold a NUL character, nor a part that begins with the
// wallet tool's staging prefix (util/staging.h), from anyone: it is
// refused with DB_OPEN_BAD_PATH before anything is opened or created.
//
// Thread safety: the list and the listeners are guarded by
// LoadedWalletsLock, which may be taken while a wallet's cs_wallet is held,
// never the other way round (CWallet::cs_wallet declares the order). The
// wallet-loaded listeners run under it and may take the cs_wallet of the
// wallet announced, which is not listed yet: RegisterLoadedWallet holds
// neither lock inside the other. The loading set allows one load of a name
// at a time. Every shared owner of a wallet made by
// CWallet::CreateFromDatabase ends in DestroyReleasedWallet, on the thread
// that lets go last.
//
// Errors: refusals come back as null with a status and an error text;
// runtime errors of a load are caught and reported as DB_OPEN_LOAD_FAILED.
#ifndef TARNVALE_WALLET_LOAD_H
#define TARNVALE_WALLET_LOAD_H

#include <interfaces/handler.h>
#include <logging.h>
#include <sync.h>
#include <util/translation.h>
#include <wallet/database_interface.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CWallet;
namespace interfaces {
class Chain;
class Wallet;
}  // namespace interfaces

// Listeners and wallets linked under it log.
extern RecursiveMutex LoadedWalletsLock ACQUIRED_BEFORE(GetDebugLogger().LogLock());

// How the wallet core opens a wallet's database and what came of it: the
// database layer's options and status (wallet/database_interface.h) under
// the names the loading and creating of wallets use.
using WalletOpenOptions = DatabaseOpenOptions;
using WalletOpenStatus = DatabaseOpenStatus;

using WalletLoadedListener = std::function<void(std::unique_ptr<interfaces::Wallet> wallet)>;

enum class WalletNameOrigin {
    Operator,  // "-wallet": any path
    Caller,    // RPC and GUI: inside the wallet directory
};

std::vector<std::shared_ptr<CWallet>> ListLoadedWallets();
std::shared_ptr<CWallet> FindLoadedWallet(const std::string& name);
// False when the wallet is already in the list.
bool RegisterLoadedWallet(const std::shared_ptr<CWallet>& wallet);
// Drops the wallet's chain subscription, then takes it out of the list.
// Returns: false when it was not in the list.
bool DetachLoadedWallet(const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start,
                        std::vector<bilingual_str>& warnings);
bool DetachLoadedWallet(const std::shared_ptr<CWallet>& wallet, std::optional<bool> load_on_start);
// Returns once the wallet has been destroyed.
void UnloadWalletAndWait(std::shared_ptr<CWallet>&& wallet);
// The deleter of every wallet's shared owner.
void DestroyReleasedWallet(CWallet* wallet);

// The text of a refused name.
bilingual_str InvalidWalletPathText(const std::string& name);
// The text of a name refused for a NUL character, which it shows as "\0".
bilingual_str NulInWalletNameText(const std::string& name);
// The text of a name refused for a part with the staging prefix.
bilingual_str StagingWalletNameText(const std::string& name);

std::unique_ptr<WalletDatabase> OpenWalletDatabaseForName(const std::string& name,
                                                          const WalletOpenOptions& options,
                                                          WalletOpenStatus& status,
                                                          bilingual_str& error,
                                                          WalletNameOrigin origin);

std::shared_ptr<CWallet> LoadWalletByName(interfaces::Chain& chain, const std::string& name,
                                          std::optional<bool> load_on_start,
                                          const WalletOpenOptions& options,
                                          WalletOpenStatus& status, bilingual_str& error,
                                          std::vector<bilingual_str>& warnings,
                                          WalletNameOrigin origin = WalletNameOrigin::Caller);
// A creation that fails after its database was made removes what it made.
std::shared_ptr<CWallet> CreateWalletWithOptions(
    interfaces::Chain& chain, const std::string& name, std::optional<bool> load_on_start,
    WalletOpenOptions options, WalletOpenStatus& status, bilingual_str& error,
    std::vector<bilingual_str>& warnings, WalletNameOrigin origin = WalletNameOrigin::Caller);

void UpdateLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name,
                                std::optional<bool> load_on_start,
                                std::vector<bilingual_str>& warnings);
bool AddToLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name);
bool RemoveFromLoadOnStartupSetting(interfaces::Chain& chain, const std::string& name);

std::unique_ptr<interfaces::Handler> RegisterWalletLoadedListener(WalletLoadedListener listener);
// The listeners in registration order, each given a new interface object.
void NotifyWalletLoaded(const std::shared_ptr<CWallet>& wallet);
// Null for a null wallet.
std::unique_ptr<interfaces::Wallet> WrapWalletForInterface(const std::shared_ptr<CWallet>& wallet);
std::unique_ptr<interfaces::Wallet> MakeWalletInterface(const std::shared_ptr<CWallet>& wallet);

#endif  // TARNVALE_WALLET_LOAD_H
