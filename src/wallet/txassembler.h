// The records every step of a wallet transaction build shares: the
// recipients handed in, how the transaction involves MWEB, the result of a
// successful build and the refusal.
//
// Errors: every refusal of a build is a CreateTxError carrying the
// user-facing text in both forms; what() is the untranslated one. Internal
// consistency checks throw NonFatalCheckError instead, which builds do not
// catch.

#ifndef TARNVALE_WALLET_TXASSEMBLER_H
#define TARNVALE_WALLET_TXASSEMBLER_H

#include <consensus/amount.h>
#include <mw/models/wallet/Coin.h>
#include <outputtype.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <script/address.h>
#include <uint256.h>
#include <util/translation.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

class CWallet;
struct CoinControlSettings;
namespace interfaces {
class Chain;
}  // namespace interfaces

struct TxRecipient {
    ScriptOrStealth receiver;
    CAmount amount{0};
    bool subtract_fee{false};  // pays a share of the fee out of its amount
};

enum class MwebTxType : int32_t {
    Canonical = 0,   // canonical recipient, no MWEB input
    MwebToMweb = 1,  // MWEB recipient, only MWEB inputs (or none)
    PegIn = 2,       // MWEB recipient, at least one canonical input
    PegOut = 3,      // canonical recipient, at least one MWEB input
};

class CreateTxError : public std::runtime_error {
public:
    explicit CreateTxError(bilingual_str text)
        : std::runtime_error(text.m_original), m_text(std::move(text)) {}
    const bilingual_str& Text() const { return m_text; }

private:
    bilingual_str m_text;
};

struct AssembledTx {
    CTransactionRef transaction;
    CAmount fee{0};
    FeeEstimateInfo fee_calc;
    int change_position{-1};  // -1: no canonical change output
    // The wallet's records of the new MWEB outputs: stored only when the
    // transaction is committed, so that a build that is discarded, refused
    // or never signed leaves no coin behind.
    std::vector<mw::Coin> mweb_coins;
};

// What one of `payers` recipients that share `fee` gives up: fee / payers,
// truncated toward zero, the first of them in list order also paying the
// remainder. `payers` 0 is an internal fault.
CAmount SubtractedFeeShare(CAmount fee, uint32_t payers, bool first_payer);

// Whether the wallet's last processed block is recent enough to lock a new
// transaction to it: not in initial block download, and the block's time at
// most 28800 seconds (8 hours) before now (the mock time when set). A block
// the chain does not know is an internal fault (NonFatalCheckError).
bool IsCurrentForAntiFeeSniping(interfaces::Chain& chain, const uint256& block_hash);

// The lock time of a new transaction: 0 unless the last processed block is
// current; else its height, one time in ten less a random 0 to 99 (never
// below 0), so that transactions made soon after a block do not all point
// at it. The wallet must have a chain and a processed block (assertions).
uint32_t AntiFeeSnipingLockTime(const CWallet& wallet);

// The output type of a generated change address: the coin control's, else
// the wallet's "-changetype", else legacy when "-addresstype" is legacy,
// else bech32 when a script recipient pays a witness program, else
// "-addresstype". Canonical change never has the MWEB type (a stealth
// address has no output script): that becomes bech32.
OutputType ChangeOutputType(const CWallet& wallet, const CoinControlSettings& coin_control,
                            const std::vector<TxRecipient>& recipients);

#endif  // TARNVALE_WALLET_TXASSEMBLER_H
