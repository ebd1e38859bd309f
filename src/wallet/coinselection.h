// Coin selection: from groups of spendable coins (canonical outputs and MWEB
// coins alike), pick inputs whose value covers a target.
//
// Coins are taken in groups (SelectionGroup), so that coins paid to one
// destination are spent together. Two solvers:
// - SelectCoinsBranchAndBound: a depth-first search over the groups'
//   effective values (value less the fee to spend them) for an input set
//   that needs no change output, least waste first. At most
//   BNB_TOTAL_TRIES steps.
// - SelectCoinsKnapsack: a randomised subset search over plain values that
//   aims for the target exactly, else for change of at least MIN_CHANGE.
//   At most 1000 random rounds (SearchRandomSubsets).
// SelectCoinsWithFilter is one selection attempt: it keeps the groups that
// pass an EligibilityFilter and the InputPreference, prepares them for the
// solver the SelectionParams ask for and runs it. EligibilityPasses lists
// the attempts the wallet makes, laxest last.
//
// Results: the solvers report success as a bool; the chosen coins go to an
// ordered set (by OutputRef: every outpoint before every MWEB output id) and
// their value, the sum of plain values, to an out-parameter. A failed
// selection leaves the set empty and the value 0.
//
// Errors: a group whose effective value is not positive reaching
// branch-and-bound is an internal fault (NonFatalCheckError
// "utxo.effective_value > 0"); SelectCoinsWithFilter never passes one.
//
// Thread safety: no state between calls, no locks; each call draws from its
// own FastRng. The wallet calls them holding cs_wallet.

#ifndef TARNVALE_WALLET_COINSELECTION_H
#define TARNVALE_WALLET_COINSELECTION_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <wallet/wallet.h>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

class FastRng;

// Knapsack aims for change of at least this much when it cannot hit the
// target exactly.
constexpr CAmount MIN_CHANGE = 1000000;
// The bound on branch-and-bound's search steps.
constexpr int BNB_TOTAL_TRIES = 100000;
// The bound on the random subset search's rounds.
constexpr int KNAPSACK_SUBSET_TRIES = 1000;

// Which kinds of coin a selection may take; any other value imposes nothing.
enum class InputPreference : int32_t {
    ANY = 0,
    MWEB_ONLY = 1,
    CANONICAL_ONLY = 2,
};

struct EligibilityFilter {
    int min_conf_own{0};      // for coins of transactions this wallet funded
    int min_conf_foreign{0};  // for every other coin
    uint64_t max_ancestors{0};
    uint64_t max_descendants{0};
};

// The eligibility attempts in order, for the node's ancestor and descendant
// count limits A and D (each at least 1): (1,6,0,0), (1,1,0,0), then, only
// when unconfirmed change may be spent, (0,1,2,2), (0,1,min(4,A/3),min(4,D/3)),
// (0,1,A/2,D/2), (0,1,A-1,D-1) and, unless long chains are rejected,
// (0,1,unlimited,unlimited).
std::vector<EligibilityFilter> EligibilityPasses(uint64_t max_ancestors, uint64_t max_descendants,
                                                 bool spend_unconfirmed_change,
                                                 bool reject_long_chains);

// What the transaction assembler tells selection about the transaction.
struct SelectionParams {
    bool try_branch_and_bound{true};
    uint64_t change_output_bytes{0};
    uint64_t change_output_mweb_weight{0};
    uint64_t change_input_bytes{0};  // the input that will later spend the change
    FeeRate effective_rate;
    FeeRate long_term_rate;
    FeeRate discard_rate;
    uint64_t base_bytes{0};  // the transaction without its inputs
    uint64_t base_mweb_weight{0};
    bool fee_from_outputs{false};  // the recipients pay the fee
    InputPreference input_preference{InputPreference::ANY};

    bool operator==(const SelectionParams&) const = default;
};

// Coins taken or left together, with their sums.
struct SelectionGroup {
    std::vector<SelectionCoin> coins;
    bool from_me{true};  // every coin's transaction debits this wallet
    CAmount value{0};
    int depth{999};           // smallest confirmation count
    uint64_t ancestors{0};    // summed over the coins
    uint64_t descendants{0};  // largest over the coins
    CAmount effective_value{0};
    CAmount fee{0};
    CAmount long_term_fee{0};

    // Appends `coin`; its depth, origin and chain counts update the
    // group's.
    void Insert(SelectionCoin coin, int coin_depth, bool coin_from_me, uint64_t coin_ancestors,
                uint64_t coin_descendants);
    // Takes the first coin equal to `coin` (by reference) out of the sums
    // and the group and returns the position after it; without one, returns
    // coins.end() and changes nothing. Depth, origin and chain counts stay.
    std::vector<SelectionCoin>::iterator Remove(const SelectionCoin& coin);
    // Recomputes each coin's fee, long-term fee and effective value at these
    // rates (MWEB coins and coins of unknown size pay 0: their fee is paid
    // through MWEB weight or not known) and the group's sums.
    void SetFees(const FeeRate& effective_rate, const FeeRate& long_term_rate);
    // Takes the coins whose effective value is 0 or less out of the group
    // and its sums (as Remove does).
    void KeepPositiveOnly();
    // A copy without the coins whose effective value is 0 or less.
    SelectionGroup PositiveOnly() const;
    // The preference first (MWEB_ONLY refuses an empty group), then the
    // filter's depth for the group's origin and its chain limits.
    bool IsEligible(const EligibilityFilter& filter, InputPreference preference) const;
};

// Needs every group to carry fee rates and a positive effective value.
// Meets target + not_input_fees without exceeding it by more than
// cost_of_change, with the least waste (fee minus long-term fee of the
// chosen coins plus the excess); among equal waste the last found wins, and
// a waste of 0 ends the search. Reorders `groups`.
bool SelectCoinsBranchAndBound(std::vector<SelectionGroup>& groups, CAmount target,
                               CAmount cost_of_change, SelectionCoinSet& selected,
                               CAmount& selected_value, CAmount not_input_fees);

// Over plain values: an exact group, else every group below target +
// MIN_CHANGE when they sum to the target, else the best random subset of
// those or the smallest larger group. Shuffles `groups`.
bool SelectCoinsKnapsack(CAmount target, std::vector<SelectionGroup>& groups,
                         SelectionCoinSet& selected, CAmount& selected_value);

// The random subset search of knapsack over `groups` (sorted largest first,
// summing to `total_lower`): up to `iterations` rounds, until a subset hits
// `target` exactly, keeping the smallest total at or above it. Starts from
// every group flagged and a best value of `total_lower`. Flips one coin per
// group and round from `rng` (a fresh one when null), as NextBits(1) would
// from an empty bit buffer, but takes them in whole NextU64 words.
void SearchRandomSubsets(const std::vector<SelectionGroup>& groups, CAmount total_lower,
                         CAmount target, std::vector<char>& best_flags, CAmount& best_value,
                         int iterations = KNAPSACK_SUBSET_TRIES, FastRng* rng = nullptr);

class BranchAndBoundPasses;

// One selection attempt over the eligible `groups` (which it leaves as they
// are). With try_branch_and_bound:
// eligible groups get fees (a zero effective rate when the recipients pay
// the fee), keep only their coins of positive effective value and, when
// still positive, go to branch-and-bound with the cost of change (discard
// rate over change_input_bytes plus effective rate over the change output
// and its MWEB weight) and the fee of the non-input part (effective rate
// over base_bytes and base_mweb_weight); the chosen coins carry their fees
// at those rates. Otherwise the eligible groups go to knapsack as they are.
// `bnb_used` says which ran.
// `passes`, when given, is made once over the same groups and params for
// all the attempts of one selection; made over other groups (another
// vector) or other params, it is not used.
bool SelectCoinsWithFilter(CAmount target, const EligibilityFilter& filter,
                           const std::vector<SelectionGroup>& groups, SelectionCoinSet& selected,
                           CAmount& selected_value, const SelectionParams& params, bool& bnb_used,
                           BranchAndBoundPasses* passes = nullptr);

// What the branch-and-bound attempts of one selection share, so that an
// attempt costs in proportion to what is new in it: each group's sums over
// its coins of positive effective value at the params' rates, worked out
// once and without copying a coin; and the failure of the last attempt,
// which an attempt over the same eligible groups repeats without a search.
// `groups` must outlive it unchanged.
class BranchAndBoundPasses {
public:
    BranchAndBoundPasses(const std::vector<SelectionGroup>& groups, const SelectionParams& params);

    // One attempt; see SelectCoinsWithFilter. Made with params that do not
    // ask for branch-and-bound, it rated no group and finds nothing.
    bool Select(CAmount target, const EligibilityFilter& filter, SelectionCoinSet& selected,
                CAmount& selected_value);

    // Whether it was made over these very groups (the same vector) and
    // equal params.
    bool Serves(const std::vector<SelectionGroup>& groups, const SelectionParams& params) const;

    // Searches run so far (attempts answered from the last one not counted).
    int Searches() const { return m_searches; }

private:
    // A group at the rates: the sums over its coins of positive effective
    // value.
    struct Rated {
        CAmount effective_value{0};
        CAmount fee{0};
        CAmount long_term_fee{0};
        CAmount value{0};
    };
    // A group's chain counts, depth and origin, and whether it may be taken
    // at all (positive at the rates, of a kind the preference admits).
    struct Standing {
        uint64_t ancestors;
        uint64_t descendants;
        int depth;
        bool from_me;
        bool candidate;
    };

    const std::vector<SelectionGroup>& m_groups;
    const SelectionParams m_params;
    const FeeRate m_spend_rate;
    const CAmount m_cost_of_change;
    const CAmount m_not_input_fees;  // the fee of the transaction without inputs
    std::vector<Rated> m_rated;
    std::vector<Standing> m_standing;
    std::vector<uint32_t> m_kept;  // the attempt's eligible groups, while made
    std::vector<uint32_t> m_last_kept;
    CAmount m_last_target{0};
    bool m_last_failed{false};
    int m_searches{0};
};

#endif  // TARNVALE_WALLET_COINSELECTION_H
