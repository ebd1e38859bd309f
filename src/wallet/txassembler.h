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
#include <interfaces/wallet_types.h>
#include <mw/models/wallet/Coin.h>
#include <outputtype.h>
#include <policy/fees.h>
#include <primitives/transaction.h>
#include <script/address.h>
#include <uint256.h>
#include <util/check.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/coinselection.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace interfaces {
class Chain;
}  // namespace interfaces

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
    // Built to be signed under TransactionAssembler::DeferSigning, and not
    // signed yet: the inputs have no signatures until SignBuilt gives them.
    bool awaiting_signatures{false};
    // The wallet's records of the new MWEB outputs: stored only when the
    // transaction is committed, so that a build that is discarded, refused
    // or never signed leaves no coin behind.
    std::vector<mw::Coin> mweb_coins;
};

// A build's available coins and what the selections over them share.
struct TxListing {
    std::vector<SpendableOutput> coins;
    SelectionScratch scratch;
    // CWallet::SpendAnswersGeneration when the coins were listed.
    uint64_t answers_generation{0};
};

// The in-progress record of one build, carried through every step.
struct TxAssemblyState {
    CMutableTransaction tx;
    std::vector<TxRecipient> recipients;
    CAmount recipient_amount{0};
    // The change key; given back to the pool on destruction unless kept.
    std::unique_ptr<ReserveDestination> reserve_dest;
    ScriptOrStealth change_addr{CScript()};
    OutputType change_type{OutputType::BECH32};  // of a generated change key
    int change_position{-1};
    int bytes{0};
    CoinControlSettings coin_control;
    SelectionParams selection_params;
    // The coins the build may select from; shared with another build of
    // the same send when nothing they depend on changed in between.
    std::shared_ptr<TxListing> listing;
    SelectionCoinSet selected_coins;
    CAmount value_selected{0};
    bool bnb_used{false};
    FeeEstimateInfo fee_calc;
    CAmount fee_needed{0};
    CAmount fee{0};
    uint32_t subtract_fee_from_amount{0};
    uint64_t mweb_weight{0};
    MwebTxType mweb_type{MwebTxType::Canonical};
    bool change_on_mweb{false};
    CAmount mweb_fee{0};
    std::vector<mw::Coin> mweb_coins;  // made by the MWEB part, not yet stored
};

// The heaviest transaction a build hands out.
constexpr int64_t MAX_ASSEMBLED_TX_WEIGHT = 400000;
// A shortfall the change output covers by this much more ends the fee loop
// at once.
constexpr CAmount CHANGE_COVERS_FEE_MARGIN = 500000;

// Turns recipients and coin-control settings into a funded and, on
// request, signed transaction: inputs, fee, change, lock time and the MWEB
// part. One object per build; it holds cs_wallet while it lists coins,
// selects and computes fee and change (the steps REQUIRE it).
class TransactionAssembler {
public:
    explicit TransactionAssembler(CWallet& wallet) : m_wallet(wallet) {}

    // BuildTransaction with its refusal turned into no value, the text in
    // `error` and one line of the wallet's log.
    std::optional<AssembledTx> AssembleTransaction(const std::vector<TxRecipient>& recipients,
                                                   const CoinControlSettings& coin_control,
                                                   int change_position, bool sign,
                                                   bilingual_str& error);
    // Throws CreateTxError.
    AssembledTx BuildTransaction(const std::vector<TxRecipient>& recipients,
                                 const CoinControlSettings& coin_control, int change_position,
                                 bool sign);
    // At least one recipient; a stealth address only alone; no negative
    // amount, and a sum within the money range.
    static void VerifyRecipients(const std::vector<TxRecipient>& recipients);
    // Later builds take the first build's coins and selection scratch
    // while the wallet's spend answers stay the same (a top-up's new keys
    // that change no answer leave them). The caller holds cs_wallet from
    // before the first build to after the last, so no record, spend or
    // coin lock changes in between, and the builds' coin controls differ at
    // most in avoid_partial_spends, which listing does not read. They also
    // pay generated change to the change key the first successful build
    // kept: only one of them is committed, and a send then takes one key
    // from the pool, not one per build. `held` is this assembler's wallet,
    // named so that the analysis sees whose cs_wallet the caller holds.
    void ShareListingBetweenBuilds(const CWallet& held) REQUIRES(held.cs_wallet) {
        InternalCheck(&held == &m_wallet);
        m_share_listing = true;
    }
    // From here on a build asked to sign does not sign: it is checked as it
    // will be once signed (its inputs given dummy signatures, no shorter
    // than real ones) and handed out awaiting its signatures, so that of
    // alternative builds only the one kept is signed, by SignBuilt. A build
    // that fails a check with dummy signatures is signed and checked at
    // once, so that it is refused (or not) exactly as a build that signs.
    void DeferSigning() { m_defer_signing = true; }
    // Signs `built` when it awaits its signatures and checks it as
    // BuildTransaction checks a signed build. False, `built` unchanged, with
    // the refusal ("Signing transaction failed" or a check's) in `error` and
    // one line of the wallet's log; true at once for a build not awaiting.
    bool SignBuilt(AssembledTx& built, bilingual_str& error);

private:
    // The refusal of `tx`, handed out with `fee`, when it is too heavy, is
    // malformed, pays more than the wallet's maximum or (with
    // -walletrejectlongchains) would make too long a mempool chain.
    std::optional<bilingual_str> RefusalOfBuilt(const CTransactionRef& tx, CAmount fee) const;
    // Signs `tx` with the wallet's keys; throws CreateTxError when an input
    // stays unsigned.
    void SignOrRefuse(CMutableTransaction& tx) const REQUIRES(m_wallet.cs_wallet);
    // Logs `refusal` and gives its text.
    bilingual_str Refused(const CreateTxError& refusal) const;
    void CalculateFeeAndChange(TxAssemblyState& new_tx, int change_position)
        REQUIRES(m_wallet.cs_wallet);
    void AddChangeOutput(TxAssemblyState& new_tx, CAmount change) REQUIRES(m_wallet.cs_wallet);
    int EstimateSignedSize(const TxAssemblyState& new_tx) const REQUIRES(m_wallet.cs_wallet);
    void ReduceFeeToNeeded(TxAssemblyState& new_tx) REQUIRES(m_wallet.cs_wallet);
    void FillInputs(TxAssemblyState& new_tx) const REQUIRES(m_wallet.cs_wallet);
    bool SelectInputs(TxAssemblyState& new_tx, CAmount value_to_select)
        REQUIRES(m_wallet.cs_wallet);
    bool TrySelectCoins(TxAssemblyState& new_tx, CAmount value_to_select, SelectionParams& params)
        REQUIRES(m_wallet.cs_wallet);
    void UpdateChangeAddress(TxAssemblyState& new_tx) REQUIRES(m_wallet.cs_wallet);
    void SetFeeRates(TxAssemblyState& new_tx) REQUIRES(m_wallet.cs_wallet);
    void AddRecipientOutputs(TxAssemblyState& new_tx) REQUIRES(m_wallet.cs_wallet);

    CWallet& m_wallet;
    bool m_share_listing{false};
    bool m_defer_signing{false};
    std::shared_ptr<TxListing> m_shared_listing;
    struct SharedChange {
        OutputType type;
        CScript script;
    };
    std::optional<SharedChange> m_shared_change;
};

// Adds one recipient's amount to the running sum of a build's recipients;
// false, `sum` unchanged, when the amount is negative or the sum would
// leave the range of CAmount. The addition is checked: no pair of amounts,
// however large, makes it overflow.
constexpr bool AddRecipientAmount(CAmount& sum, CAmount amount) {
    CAmount total = 0;
    if (amount < 0 || __builtin_add_overflow(sum, amount, &total)) return false;
    sum = total;
    return true;
}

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
uint32_t AntiFeeSnipingLockTime(const CWallet& wallet) REQUIRES(wallet.cs_wallet);

// The output type of a generated change address: the coin control's, else
// the wallet's "-changetype", else legacy when "-addresstype" is legacy,
// else bech32 when a script recipient pays a witness program, else
// "-addresstype". Canonical change never has the MWEB type (a stealth
// address has no output script): that becomes bech32.
OutputType ChangeOutputType(const CWallet& wallet, const CoinControlSettings& coin_control,
                            const std::vector<TxRecipient>& recipients);

#endif  // TARNVALE_WALLET_TXASSEMBLER_H
