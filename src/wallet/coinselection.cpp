#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/coinselection.h>

#include <algorithm>
#include <optional>

std::vector<EligibilityFilter> EligibilityPasses(uint64_t max_ancestors, uint64_t max_descendants,
                                                 bool spend_unconfirmed_change,
                                                 bool reject_long_chains) {
    const uint64_t a = std::max<uint64_t>(max_ancestors, 1);
    const uint64_t d = std::max<uint64_t>(max_descendants, 1);
    std::vector<EligibilityFilter> passes = {{1, 6, 0, 0}, {1, 1, 0, 0}};
    if (!spend_unconfirmed_change) return passes;
    passes.push_back({0, 1, 2, 2});
    passes.push_back({0, 1, std::min<uint64_t>(4, a / 3), std::min<uint64_t>(4, d / 3)});
    passes.push_back({0, 1, a / 2, d / 2});
    passes.push_back({0, 1, a - 1, d - 1});
    if (!reject_long_chains) {
        passes.push_back(
            {0, 1, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max()});
    }
    return passes;
}

void SelectionGroup::Insert(SelectionCoin coin, int coin_depth, bool coin_from_me,
                            uint64_t coin_ancestors, uint64_t coin_descendants) {
    from_me = from_me && coin_from_me;
    value += coin.Value();
    depth = std::min(depth, coin_depth);
    ancestors += coin_ancestors;
    descendants = std::max(descendants, coin_descendants);
    effective_value += coin.effective_value;
    fee += coin.fee;
    long_term_fee += coin.long_term_fee;
    coins.push_back(std::move(coin));
}

std::vector<SelectionCoin>::iterator SelectionGroup::Remove(const SelectionCoin& coin) {
    auto it = std::find_if(coins.begin(), coins.end(),
                           [&](const SelectionCoin& c) { return c.ref == coin.ref; });
    if (it == coins.end()) return it;
    value -= it->Value();
    effective_value -= it->effective_value;
    fee -= it->fee;
    long_term_fee -= it->long_term_fee;
    return coins.erase(it);
}

void SelectionGroup::SetFees(const FeeRate& effective_rate, const FeeRate& long_term_rate) {
    effective_value = 0;
    fee = 0;
    long_term_fee = 0;
    for (SelectionCoin& coin : coins) {
        const bool no_size_fee = coin.IsMWEB() || coin.input_bytes < 0;
        coin.fee = no_size_fee ? 0 : effective_rate.FeeForSize(coin.input_bytes);
        coin.long_term_fee = no_size_fee ? 0 : long_term_rate.FeeForSize(coin.input_bytes);
        coin.effective_value = coin.Value() - coin.fee;
        effective_value += coin.effective_value;
        fee += coin.fee;
        long_term_fee += coin.long_term_fee;
    }
}

void SelectionGroup::KeepPositiveOnly() {
    std::erase_if(coins, [this](const SelectionCoin& coin) {
        if (coin.effective_value > 0) return false;
        value -= coin.Value();
        effective_value -= coin.effective_value;
        fee -= coin.fee;
        long_term_fee -= coin.long_term_fee;
        return true;
    });
}

SelectionGroup SelectionGroup::PositiveOnly() const {
    SelectionGroup copy = *this;
    copy.KeepPositiveOnly();
    return copy;
}

bool SelectionGroup::IsEligible(const EligibilityFilter& filter, InputPreference preference) const {
    if (preference == InputPreference::CANONICAL_ONLY && !coins.empty() && coins[0].IsMWEB()) {
        return false;
    }
    if (preference == InputPreference::MWEB_ONLY && (coins.empty() || !coins[0].IsMWEB())) {
        return false;
    }
    return depth >= (from_me ? filter.min_conf_own : filter.min_conf_foreign) &&
           ancestors <= filter.max_ancestors && descendants <= filter.max_descendants;
}

namespace {

void InsertCoins(const SelectionGroup& group, SelectionCoinSet& selected) {
    selected.insert(group.coins.begin(), group.coins.end());
}

}  // namespace

namespace {

// The search over groups given by pointer; `order` receives the groups'
// sorted order (indexes into `groups`), which the selection refers to.
bool BranchAndBoundOver(const std::vector<const SelectionGroup*>& groups, CAmount target,
                        CAmount cost_of_change, SelectionCoinSet& selected,
                        CAmount& selected_value, CAmount not_input_fees,
                        std::vector<size_t>& order) {
    selected.clear();
    selected_value = 0;
    order.clear();
    const CAmount actual_target = target + not_input_fees;

    CAmount available = 0;
    for (const SelectionGroup* group : groups) {
        const SelectionGroup& utxo = *group;
        InternalCheck(utxo.effective_value > 0);
        available += utxo.effective_value;
    }
    if (available < actual_target) return false;

    // The walk reads three sums of each group: side by side in sorted order
    // they stay in the cache however many groups there are (the groups
    // themselves are large and far apart). Sorting these in place of the
    // groups, with the same comparison, gives the same order.
    struct Step {
        CAmount effective_value;
        CAmount fee;
        CAmount waste;  // fee less long-term fee
        size_t group;
    };
    std::vector<Step> steps;
    steps.reserve(groups.size());
    for (size_t i = 0; i < groups.size(); ++i) {
        const SelectionGroup& g = *groups[i];
        steps.push_back({g.effective_value, g.fee, g.fee - g.long_term_fee, i});
    }
    std::sort(steps.begin(), steps.end(),
              [](const Step& a, const Step& b) { return a.effective_value > b.effective_value; });
    order.reserve(steps.size());
    for (const Step& step : steps) order.push_back(step.group);

    // One include/exclude decision per group, in sorted order; the best
    // selection keeps the decisions made when it was found (the groups past
    // them are left out).
    std::vector<bool> decisions;
    std::vector<bool> best_selection;
    bool found = false;
    CAmount current_value = 0;
    CAmount current_waste = 0;
    CAmount best_waste = WALLET_MONEY_LIMIT;
    // When spending now costs more than later, a branch already more
    // wasteful than the best cannot improve by adding inputs.
    const bool fees_above_long_term = !steps.empty() && steps[0].waste > 0;

    for (int tries = 0; tries < BNB_TOTAL_TRIES; ++tries) {
        bool backtrack = false;
        if (current_value + available < actual_target ||
            current_value > actual_target + cost_of_change ||
            (current_waste > best_waste && fees_above_long_term)) {
            backtrack = true;
        } else if (current_value >= actual_target) {
            const CAmount waste = current_waste + (current_value - actual_target);
            if (waste <= best_waste) {
                best_selection = decisions;
                found = true;
                best_waste = waste;
                if (best_waste == 0) break;
            }
            backtrack = true;
        } else {
            const Step& next = steps[decisions.size()];
            available -= next.effective_value;
            // Excluding a group and then including an equal one is the same
            // branch as the one already walked.
            if (!decisions.empty() && !decisions.back() &&
                next.effective_value == steps[decisions.size() - 1].effective_value &&
                next.fee == steps[decisions.size() - 1].fee) {
                decisions.push_back(false);
            } else {
                decisions.push_back(true);
                current_value += next.effective_value;
                current_waste += next.waste;
            }
        }

        if (backtrack) {
            while (!decisions.empty() && !decisions.back()) {
                decisions.pop_back();
                available += steps[decisions.size()].effective_value;
            }
            if (decisions.empty()) break;
            decisions.back() = false;
            const Step& last = steps[decisions.size() - 1];
            current_value -= last.effective_value;
            current_waste -= last.waste;
        }
    }

    // Without groups nothing is selected, even for a target of 0 or less.
    if (!found || groups.empty()) return false;
    for (size_t i = 0; i < best_selection.size(); ++i) {
        if (!best_selection[i]) continue;
        const SelectionGroup& group = *groups[order[i]];
        InsertCoins(group, selected);
        selected_value += group.value;
    }
    return true;
}

}  // namespace

bool SelectCoinsBranchAndBound(std::vector<SelectionGroup>& groups, CAmount target,
                               CAmount cost_of_change, SelectionCoinSet& selected,
                               CAmount& selected_value, CAmount not_input_fees) {
    std::vector<const SelectionGroup*> pointers;
    pointers.reserve(groups.size());
    for (const SelectionGroup& group : groups) pointers.push_back(&group);
    std::vector<size_t> order;
    const bool found = BranchAndBoundOver(pointers, target, cost_of_change, selected,
                                          selected_value, not_input_fees, order);
    if (order.size() == groups.size()) {
        std::vector<SelectionGroup> sorted;
        sorted.reserve(groups.size());
        for (const size_t i : order) sorted.push_back(std::move(groups[i]));
        groups.swap(sorted);
    }
    return found;
}

namespace {

// The rounds walk plain values kept side by side, so that they stay in the
// cache however many groups there are.
void SearchRandomSubsetsOfValues(const std::vector<CAmount>& values, CAmount total_lower,
                                 CAmount target, std::vector<char>& best_flags, CAmount& best_value,
                                 int iterations) {
    best_flags.assign(values.size(), true);
    best_value = total_lower;
    FastRng rng;
    std::vector<char> flags;
    for (int round = 0; round < iterations && best_value != target; ++round) {
        flags.assign(values.size(), false);
        CAmount total = 0;
        bool reached = false;
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < values.size(); ++i) {
                // First pass: a random half; second: everything left out.
                if (pass == 0 ? rng.NextBits(1) == 0 : flags[i]) continue;
                total += values[i];
                flags[i] = true;
                if (total >= target) {
                    reached = true;
                    if (total < best_value) {
                        best_value = total;
                        best_flags = flags;
                    }
                    total -= values[i];
                    flags[i] = false;
                }
            }
        }
    }
}

}  // namespace

void SearchRandomSubsets(const std::vector<SelectionGroup>& groups, CAmount total_lower,
                         CAmount target, std::vector<char>& best_flags, CAmount& best_value,
                         int iterations) {
    std::vector<CAmount> values;
    values.reserve(groups.size());
    for (const SelectionGroup& group : groups) values.push_back(group.value);
    SearchRandomSubsetsOfValues(values, total_lower, target, best_flags, best_value, iterations);
}

bool SelectCoinsKnapsack(CAmount target, std::vector<SelectionGroup>& groups,
                         SelectionCoinSet& selected, CAmount& selected_value) {
    selected.clear();
    selected_value = 0;
    FastRng rng;
    ShuffleWithRng(groups.begin(), groups.end(), rng);

    // Groups are looked at through pointers: copies of large group lists
    // cost more than the search.
    std::vector<const SelectionGroup*> applicable;
    CAmount total_lower = 0;
    const SelectionGroup* lowest_larger = nullptr;
    for (const SelectionGroup& group : groups) {
        if (group.value == target) {
            InsertCoins(group, selected);
            selected_value = group.value;
            return true;
        } else if (group.value < target + MIN_CHANGE) {
            applicable.push_back(&group);
            total_lower += group.value;
        } else if (!lowest_larger || group.value < lowest_larger->value) {
            lowest_larger = &group;
        }
    }

    if (total_lower == target) {
        for (const SelectionGroup* group : applicable) {
            InsertCoins(*group, selected);
            selected_value += group->value;
        }
        return true;
    }
    if (total_lower < target) {
        if (!lowest_larger) return false;
        InsertCoins(*lowest_larger, selected);
        selected_value = lowest_larger->value;
        return true;
    }

    std::sort(applicable.begin(), applicable.end(),
              [](const SelectionGroup* a, const SelectionGroup* b) {
                  return a->effective_value > b->effective_value;
              });
    std::vector<CAmount> values;
    values.reserve(applicable.size());
    for (const SelectionGroup* group : applicable) values.push_back(group->value);
    std::vector<char> best_flags;
    CAmount best_value = 0;
    SearchRandomSubsetsOfValues(values, total_lower, target, best_flags, best_value,
                                KNAPSACK_SUBSET_TRIES);
    if (best_value != target && total_lower >= target + MIN_CHANGE) {
        SearchRandomSubsetsOfValues(values, total_lower, target + MIN_CHANGE, best_flags,
                                    best_value, KNAPSACK_SUBSET_TRIES);
    }

    if (lowest_larger && ((best_value != target && best_value < target + MIN_CHANGE) ||
                          lowest_larger->value <= best_value)) {
        InsertCoins(*lowest_larger, selected);
        selected_value = lowest_larger->value;
        return true;
    }

    std::string subset;
    for (size_t i = 0; i < applicable.size(); ++i) {
        if (!best_flags[i]) continue;
        InsertCoins(*applicable[i], selected);
        selected_value += applicable[i]->value;
        subset += FormatAmount(applicable[i]->value) + " ";
    }
    LogPrint(LogCategory::SELECTCOINS, "SelectCoins() best subset: %stotal %s\n", subset,
             FormatAmount(best_value));
    return true;
}

std::vector<SelectionGroup> PositiveGroupsAtRates(const std::vector<SelectionGroup>& groups,
                                                  const SelectionParams& params) {
    const FeeRate spend_rate = params.fee_from_outputs ? FeeRate(0) : params.effective_rate;
    std::vector<SelectionGroup> positive;
    positive.reserve(groups.size());
    for (const SelectionGroup& group : groups) {
        positive.push_back(group);
        positive.back().SetFees(spend_rate, params.long_term_rate);
        positive.back().KeepPositiveOnly();
    }
    return positive;
}

bool SelectCoinsWithFilter(CAmount target, const EligibilityFilter& filter,
                           const std::vector<SelectionGroup>& groups, SelectionCoinSet& selected,
                           CAmount& selected_value, const SelectionParams& params, bool& bnb_used,
                           const std::vector<SelectionGroup>* positive_groups) {
    selected.clear();
    selected_value = 0;
    if (params.try_branch_and_bound) {
        // The groups at these rates once, not once per pass: a pass over a
        // large wallet costs its copies more than its search.
        std::vector<SelectionGroup> prepared;
        if (positive_groups == nullptr) {
            prepared = PositiveGroupsAtRates(groups, params);
            positive_groups = &prepared;
        }
        std::vector<const SelectionGroup*> kept;
        kept.reserve(groups.size());
        for (size_t i = 0; i < groups.size(); ++i) {
            if (!groups[i].IsEligible(filter, params.input_preference)) continue;
            const SelectionGroup& positive = (*positive_groups)[i];
            if (positive.effective_value > 0) kept.push_back(&positive);
        }
        const CAmount cost_of_change =
            params.discard_rate.FeeForSizeAndMwebWeight(params.change_input_bytes, 0) +
            params.effective_rate.FeeForSizeAndMwebWeight(params.change_output_bytes,
                                                          params.change_output_mweb_weight);
        const CAmount not_input_fees = params.effective_rate.FeeForSizeAndMwebWeight(
            params.base_bytes, params.base_mweb_weight);
        bnb_used = true;
        std::vector<size_t> order;
        return BranchAndBoundOver(kept, target, cost_of_change, selected, selected_value,
                                  not_input_fees, order);
    }
    // Only the eligible groups are copied, each once.
    std::vector<SelectionGroup> kept;
    kept.reserve(groups.size());
    for (const SelectionGroup& group : groups) {
        if (group.IsEligible(filter, params.input_preference)) kept.push_back(group);
    }
    bnb_used = false;
    return SelectCoinsKnapsack(target, kept, selected, selected_value);
}
