// CoinControlSettings: a sender's wishes for one transaction: where change
// goes, which outputs may or must be spent, the fee rate or confirmation
// target aimed for, and the spending policies. The GUI's send and fee-bump
// pages, the send, funding and fee-bump commands and the transaction
// assembler make or reset one per request; it is a plain value. It sits
// with the wallet's interface, which takes it, so the GUI makes one without
// the wallet layer.
//
// Reset reads "-avoidpartialspends" from the option registry (gArgs) each
// time, so a settings object made before the options are parsed sees the
// default (false). Thread safety: none of its own; one request's thread
// owns it.

#ifndef TARNVALE_INTERFACES_COIN_CONTROL_H
#define TARNVALE_INTERFACES_COIN_CONTROL_H

#include <outputtype.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>
#include <script/standard.h>
#include <util/fees.h>

#include <cstdint>
#include <optional>
#include <set>

// The deepest an offered output may be by default.
constexpr int DEFAULT_MAX_DEPTH = 9999999;

struct CoinControlSettings {
    CTxDestination change_dest;  // none: the builder makes a change address
    std::optional<OutputType> change_type;
    bool add_inputs{true};           // false: only selected outputs are offered
    bool allow_other_inputs{false};  // false with a selection: only the selection
    bool allow_watch_only{false};    // solvable watch-only outputs may be spent
    bool override_fee_rate{false};   // fee_rate is used without the required floor
    std::optional<FeeRate> fee_rate;
    std::optional<unsigned int> confirm_target;
    std::optional<bool> signal_rbf;  // overrides the wallet's default
    bool avoid_partial_spends{false};
    bool avoid_address_reuse{false};
    FeeMode fee_mode{FeeMode::Unset};
    int min_depth{0};
    int max_depth{DEFAULT_MAX_DEPTH};
    bool exclude_mweb{false};
    bool exclude_canonical{false};
    std::set<OutputRef> selected;

    CoinControlSettings() { Reset(); }

    void Reset();

    bool HasSelected() const { return !selected.empty(); }
    bool IsSelected(const OutputRef& ref) const { return selected.count(ref) != 0; }
    void Select(const OutputRef& ref) { selected.insert(ref); }
    void UnSelect(const OutputRef& ref) { selected.erase(ref); }
};

#endif  // TARNVALE_INTERFACES_COIN_CONTROL_H
