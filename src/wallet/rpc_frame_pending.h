// Stand-in for the wallet request frame until it lands; removed then.
#ifndef TARNVALE_WALLET_RPC_FRAME_PENDING_H
#define TARNVALE_WALLET_RPC_FRAME_PENDING_H

#include <rpc/request.h>
#include <univalue.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>

inline constexpr int RPC_WALLET_ERROR = -4;
inline constexpr int RPC_WALLET_INVALID_LABEL_NAME = -11;
inline constexpr int RPC_WALLET_KEYPOOL_RAN_OUT = -12;
inline constexpr int RPC_WALLET_UNLOCK_NEEDED = -13;
inline constexpr int RPC_METHOD_DEPRECATED = -32;

inline const std::string PASSPHRASE_NOTE =
    "\nRequires wallet passphrase to be set with walletpassphrase call if wallet is encrypted.\n";

inline std::shared_ptr<CWallet> GetWalletForJSONRPCRequest(const JSONRPCRequest& request) {
    const std::string prefix = "/wallet/";
    if (request.strRequestUri.compare(0, prefix.size(), prefix) == 0) {
        std::shared_ptr<CWallet> wallet =
            FindLoadedWallet(request.strRequestUri.substr(prefix.size()));
        if (!wallet) {
            throw MakeRpcErrorObject(-18, "Requested wallet does not exist or is not loaded");
        }
        return wallet;
    }
    std::vector<std::shared_ptr<CWallet>> wallets = ListLoadedWallets();
    if (wallets.size() == 1) return wallets[0];
    if (wallets.empty()) throw MakeRpcErrorObject(-18, "No wallet is loaded.");
    throw MakeRpcErrorObject(-19, "Wallet file not specified");
}

inline void RequireUnlockedWallet(const CWallet& wallet) {
    if (wallet.IsKeyMaterialLocked()) {
        throw MakeRpcErrorObject(
            RPC_WALLET_UNLOCK_NEEDED,
            "Error: Please enter the wallet passphrase with walletpassphrase first.");
    }
}

inline LegacyScriptPubKeyMan& GetLegacyKeyManagerOrThrow(CWallet& wallet, bool also_create) {
    LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager();
    if (manager == nullptr && also_create) manager = wallet.GetOrCreateLegacyKeyManager();
    if (manager == nullptr) {
        throw MakeRpcErrorObject(RPC_WALLET_ERROR,
                                 "This type of wallet does not support this command");
    }
    return *manager;
}

inline std::string ReadLabelArgument(const UniValue& value) {
    const std::string& label = value.get_str();
    if (label == "*") throw MakeRpcErrorObject(RPC_WALLET_INVALID_LABEL_NAME, "Invalid label name");
    return label;
}

inline bool IncludeWatchOnlyFromValue(const UniValue& value, const CWallet& wallet) {
    if (value.isNull()) return wallet.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    return value.get_bool();
}

#endif  // TARNVALE_WALLET_RPC_FRAME_PENDING_H
