// TxBuilder: turns a wallet's decision about an extension-block transaction
// (coins to spend, stealth addresses to pay, peg-outs to list, an optional
// peg-in and the fee) into a complete, signed mw::Transaction whose
// commitment and stealth sums balance, together with a wallet coin record
// for every output it creates.
//
// Balance: input total + peg-in == fee + peg-out total + recipient total,
// in signed 64-bit sums. The kernel offset and the stealth excess are fresh
// strong random bytes per call, so two calls with the same arguments give
// different transactions; the kernel offset and the stealth offset are
// chosen so that
//   outputs' switched blinds - inputs' switched blinds
//       = kernel blind + kernel offset
//   sender keys + input keys = stealth excess + spend keys + stealth offset.
//
// Log: the line "Creating Tx: Inputs(..), pegins(..), pegouts(..),
// recipient_total(..), fee(..)" names confidential amounts, so it is written
// (library level 3, function "BuildTx") only while the node's "selectcoins"
// log category is enabled.
//
// Errors:
// - Amounts that do not balance: InsufficientFundsException "BuildTx: Total
//   amount mismatch", thrown after the log line and before any key is drawn.
// - A coin without `blind` or without `spend_key` (a locked wallet's coin):
//   std::invalid_argument "MakeInputs: input coin has no blinding factor" or
//   "MakeInputs: input coin has no spend key". Callers that can ask for an
//   unlock test CanSpend first.
// - A negative peg-out amount: std::ios_base::failure of PegOutCoin; a
//   negative fee or peg-in: std::invalid_argument of CreateSignedKernel.
// - Invalid keys or points inside the curve operations: their
//   CryptoException, unchanged.
//
// Ownership: the records own their contents; their secrets are wiped when
// destroyed. Thread safety: stateless; any thread.

#ifndef TARNVALE_MW_WALLET_TXBUILDER_H
#define TARNVALE_MW_WALLET_TXBUILDER_H

#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Output.h>
#include <mw/models/tx/PegOutCoin.h>
#include <mw/models/tx/Transaction.h>
#include <mw/models/wallet/Coin.h>
#include <mw/models/wallet/StealthAddress.h>

#include <cstdint>
#include <optional>
#include <vector>

// One extension-block payment: the amount in drimlets and the address paid.
struct MwebRecipient {
    int64_t amount{0};
    StealthAddress address;
};

struct TxBuilderInputs {
    BlindingFactor total_blind;  // sum of the switched blinding factors
    SecretKey total_key;         // input keys minus the coins' spend keys
    std::vector<Input> inputs;
};

struct TxBuilderOutputs {
    BlindingFactor total_blind;  // sum of the switched blinding factors
    SecretKey total_key;         // sum of the sender keys
    std::vector<Output> outputs;
    std::vector<mw::Coin> coins;  // one per output, same order
};

class TxBuilder {
public:
    // Spends `input_coins`, pays `recipients` in order (the caller puts its
    // change last), lists `pegouts` in the one kernel, which also carries
    // `pegin_amount` when given and always `fee` (0 included). `output_coins`
    // is replaced by the records of the new outputs: address index
    // AddressIndex::Unknown, no spend key, the raw blinding factor, the
    // amount, the output id, the sender key and the address paid.
    static mw::Transaction::CPtr BuildTx(const std::vector<mw::Coin>& input_coins,
                                         const std::vector<MwebRecipient>& recipients,
                                         const std::vector<PegOutCoin>& pegouts,
                                         const std::optional<int64_t>& pegin_amount, int64_t fee,
                                         std::vector<mw::Coin>& output_coins);

    // Signed inputs with fresh input keys; both totals are zero without coins.
    static TxBuilderInputs MakeInputs(const std::vector<mw::Coin>& input_coins);
    // Stealth outputs with fresh sender keys.
    static TxBuilderOutputs MakeOutputs(const std::vector<MwebRecipient>& recipients);

    // Whether `coin` carries what spending it needs: its blinding factor and
    // its spend key.
    static bool CanSpend(const mw::Coin& coin) { return coin.blind && coin.spend_key; }
};

#endif  // TARNVALE_MW_WALLET_TXBUILDER_H
