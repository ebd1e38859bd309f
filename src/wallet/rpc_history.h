// The JSON form of wallet transactions shared by the history commands.
#ifndef TARNVALE_WALLET_RPC_HISTORY_H
#define TARNVALE_WALLET_RPC_HISTORY_H

#include <rpc/util.h>
#include <univalue.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The result descriptions of the fields WalletTxToJSON writes.
std::vector<RPCResult> WalletTxDescriptionResults();
// Appends the fields describing `wtx` as a whole: confirmation state and
// block, id, conflicts, times, the MWEB part, replaceability, its values.
// A confirmed transaction whose block the chain lacks: NonFatalCheckError.
void WalletTxToJSON(const CWallet& wallet, const CWalletTx& wtx, UniValue& entry)
    REQUIRES(wallet.cs_wallet);
// Appends one entry per sent output (without a label filter) and, when
// `wtx` is at least `min_depth` deep, one per received output whose label
// matches. The long form adds WalletTxToJSON's fields.
void AppendWalletTxEntries(const CWallet& wallet, const CWalletTx& wtx, int min_depth,
                           bool long_form, UniValue& entries, Ownership filter,
                           const std::optional<std::string>& label_filter)
    REQUIRES(wallet.cs_wallet);
// The `count` entries after the newest `skip`, oldest first; the walk stops
// once count + skip entries are found.
UniValue ListRecentTransactions(const CWallet& wallet, int64_t count, int64_t skip,
                                Ownership filter, const std::optional<std::string>& label_filter)
    REQUIRES(wallet.cs_wallet);
// The GUI records of `only` (or of every transaction), newest first, each
// with its transaction's fields.
UniValue ListWalletTxRecords(const CWallet& wallet, const CWalletTx* only)
    REQUIRES(wallet.cs_wallet);
// The body of "rescanblockchain".
UniValue RescanBlockchainHandler(const RPCHelpMan& self, const JSONRPCRequest& request);

#endif  // TARNVALE_WALLET_RPC_HISTORY_H
