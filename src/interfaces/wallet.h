// The GUI's doors to the wallets: Wallet, over one loaded wallet, and
// WalletClient, the chain client that creates, loads and lists wallets.
// Abstract classes only; the wallet layer implements them.
//
// Ownership: a Wallet object shares ownership of its wallet, so an unload
// waits until every such object is gone. The caller owns what it is given.
//
// Thread safety: every operation may be called from any thread.
#ifndef TARNVALE_INTERFACES_WALLET_H
#define TARNVALE_INTERFACES_WALLET_H

#include <interfaces/chain.h>
#include <interfaces/handler.h>
#include <lockedpool.h>
#include <util/translation.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CWallet;

// Passphrases in locked memory (the same alias as the wallet layer's).
using SecurePassphrase = std::basic_string<char, std::char_traits<char>, SecureAllocator<char>>;

namespace interfaces {

class Wallet {
public:
    virtual ~Wallet() = default;
    // The wallet's name (empty for the unnamed wallet).
    virtual std::string walletDisplayName() = 0;
    // A running rescan stops at its next block.
    virtual void requestRescanAbort() = 0;
    // Takes the wallet out of the loaded list and out of the load-on-startup
    // setting. Returns: false when it was not loaded.
    virtual bool unloadFromNode() = 0;
    virtual std::unique_ptr<Handler> handleUnloadRequest(std::function<void()> fn) = 0;
    virtual std::unique_ptr<Handler> handleProgressUpdate(
        std::function<void(const std::string& title, int percent)> fn) = 0;
    // Borrowed; valid while this object exists.
    virtual CWallet* walletObject() = 0;
};

class WalletClient : public ChainClient {
public:
    // A new wallet named `name`, encrypted with `passphrase` unless it is
    // empty, added to the load-on-startup setting. Null with `error` set.
    virtual std::unique_ptr<Wallet> createNewWallet(const std::string& name,
                                                    const SecurePassphrase& passphrase,
                                                    uint64_t wallet_flags, bilingual_str& error,
                                                    std::vector<bilingual_str>& warnings) = 0;
    // An existing wallet, added to the load-on-startup setting.
    virtual std::unique_ptr<Wallet> loadNamedWallet(const std::string& name, bilingual_str& error,
                                                    std::vector<bilingual_str>& warnings) = 0;
    virtual std::string walletDirectory() = 0;
    virtual std::vector<std::string> walletDirEntries() = 0;
    virtual std::vector<std::unique_ptr<Wallet>> loadedWallets() = 0;
    using WalletLoadedFn = std::function<void(std::unique_ptr<Wallet> wallet)>;
    virtual std::unique_ptr<Handler> handleWalletLoaded(WalletLoadedFn fn) = 0;
    // The Berkeley DB library's version text.
    virtual std::string berkeleyDbVersion() = 0;
};

}  // namespace interfaces

#endif  // TARNVALE_INTERFACES_WALLET_H
