// Coin selection: branch-and-bound (exact matches, waste order, its step
// bound, skipping of equivalent branches), knapsack (exact group, all small
// groups, lowest larger group, the minimum change), group sums and fees,
// eligibility with the input-type preference, and one selection attempt.
#include <gtest/gtest.h>
#include <random.h>
#include <util/check.h>
#include <wallet/coinselection.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "wallet/coinselection_test_util.h"

using selectiontest::Canonical;
using selectiontest::GroupOf;
using selectiontest::Groups;
using selectiontest::Mweb;
using selectiontest::Prepared;
using selectiontest::ValuesOf;

namespace {

// Groups whose effective value is their value, with an input fee of 100
// and a long-term fee of `long_term_fee` at 100 bytes.
std::vector<SelectionGroup> Spendable(const std::vector<CAmount>& effective_values,
                                      CAmount long_term_fee) {
    std::vector<SelectionGroup> groups;
    uint32_t seed = 100;
    for (CAmount value : effective_values) {
        groups.push_back(Prepared(value, 100, long_term_fee, seed++));
    }
    return groups;
}

}  // namespace

TEST(BranchAndBound, Selections) {
    struct Case {
        std::string name;
        std::vector<SelectionGroup> groups;
        CAmount target;
        CAmount cost_of_change;
        CAmount not_input_fees;
        bool found;
        std::vector<CAmount> values;  // plain values chosen, ascending
    };
    const std::vector<Case> cases = {
        {"exact_sum_of_three", Groups({1, 2, 4, 8, 16}), 13, 0, 0, true, {1, 4, 8}},
        {"exact_with_fees_not_for_inputs", Groups({1, 2, 4, 8, 16}), 10, 0, 3, true, {1, 4, 8}},
        {"single_group_equal_to_target", Groups({7}), 7, 0, 0, true, {7}},
        {"excess_within_cost_of_change", Groups({5, 9}), 8, 1, 0, true, {9}},
        {"excess_beyond_cost_of_change", Groups({5, 9}), 8, 0, 0, false, {}},
        {"not_enough", Groups({1, 2, 4}), 8, 100, 0, false, {}},
        {"empty_list", {}, 0, 0, 0, false, {}},
        {"zero_target_takes_nothing", Groups({3}), 0, 0, 0, true, {}},
        // Spending costs more now than later: one input with 30 over the
        // target (waste 50 + 30) beats two inputs hitting it (waste 100).
        {"fewer_inputs_when_fees_are_high",
         Spendable({10030, 6000, 4000}, 50),
         10000,
         100,
         0,
         true,
         {10130}},
        // Later costs more: the two inputs waste -100, the one -50 + 30.
        {"more_inputs_when_fees_are_low",
         Spendable({10030, 6000, 4000}, 150),
         10000,
         100,
         0,
         true,
         {4100, 6100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SelectionGroup> groups = c.groups;
        SelectionCoinSet selected{Canonical(1, 999)};
        CAmount value = -1;
        EXPECT_EQ(SelectCoinsBranchAndBound(groups, c.target, c.cost_of_change, selected, value,
                                            c.not_input_fees),
                  c.found);
        EXPECT_EQ(ValuesOf(selected), c.values);
        CAmount sum = 0;
        for (CAmount v : c.values) sum += v;
        EXPECT_EQ(value, sum);
    }
}

// One group of 3, then twos. With 3 taken the target (even) is never hit, so
// the walk goes through every set of twos under it before it leaves the 3
// out. With distinct fees no branch is equivalent to another: for 17 twos
// and a target of 20 the first solution comes at step 97251, for 18 twos
// and 16 at step 100785, past the bound. With equal fees the equivalent
// branches are skipped and both are found within about a hundred steps.
TEST(BranchAndBound, StepBoundAndEquivalentBranches) {
    struct Case {
        int twos;
        CAmount target;
        bool equal_fees;
        bool found;
    };
    const std::vector<Case> cases = {
        {17, 20, false, true},
        {18, 16, false, false},
        {17, 20, true, true},
        {18, 16, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.twos) + " twos, target " + std::to_string(c.target) +
                     (c.equal_fees ? ", equal fees" : ""));
        std::vector<SelectionGroup> groups = {Prepared(3, 0, 0, 1000)};
        for (int i = 0; i < c.twos; ++i) {
            const CAmount fee = c.equal_fees ? 1 : i + 1;
            groups.push_back(Prepared(2, fee, fee, static_cast<uint32_t>(i + 1)));
        }
        SelectionCoinSet selected;
        CAmount value = 0;
        EXPECT_EQ(SelectCoinsBranchAndBound(groups, c.target, 0, selected, value, 0), c.found);
        EXPECT_EQ(selected.size(), c.found ? static_cast<size_t>(c.target / 2) : 0u);
    }
}

namespace {

// The branch-and-bound walk in its plainest form, over the groups
// themselves: the solver must choose exactly as it does, in the same order,
// however it lays out what it walks.
// `steps_taken`, when given, receives the number of steps walked.
bool PlainBranchAndBound(std::vector<SelectionGroup>& groups, CAmount target,
                         CAmount cost_of_change, SelectionCoinSet& selected,
                         CAmount& selected_value, int* steps_taken = nullptr) {
    selected.clear();
    selected_value = 0;
    CAmount available = 0;
    for (const SelectionGroup& group : groups) available += group.effective_value;
    if (available < target) return false;
    std::sort(groups.begin(), groups.end(), [](const SelectionGroup& a, const SelectionGroup& b) {
        return a.effective_value > b.effective_value;
    });
    std::vector<bool> decisions;
    std::vector<bool> best;
    CAmount value = 0;
    CAmount waste = 0;
    CAmount best_waste = WALLET_MONEY_LIMIT;
    const bool costly_now = !groups.empty() && groups[0].fee - groups[0].long_term_fee > 0;
    int tries = 0;
    for (; tries < BNB_TOTAL_TRIES; ++tries) {
        bool back = false;
        if (value + available < target || value > target + cost_of_change ||
            (waste > best_waste && costly_now)) {
            back = true;
        } else if (value >= target) {
            if (waste + (value - target) <= best_waste) {
                best = decisions;
                best.resize(groups.size(), false);
                best_waste = waste + (value - target);
                if (best_waste == 0) break;
            }
            back = true;
        } else {
            const SelectionGroup& next = groups[decisions.size()];
            available -= next.effective_value;
            if (!decisions.empty() && !decisions.back() &&
                next.effective_value == groups[decisions.size() - 1].effective_value &&
                next.fee == groups[decisions.size() - 1].fee) {
                decisions.push_back(false);
            } else {
                decisions.push_back(true);
                value += next.effective_value;
                waste += next.fee - next.long_term_fee;
            }
        }
        if (back) {
            while (!decisions.empty() && !decisions.back()) {
                decisions.pop_back();
                available += groups[decisions.size()].effective_value;
            }
            if (decisions.empty()) break;
            decisions.back() = false;
            const SelectionGroup& last = groups[decisions.size() - 1];
            value -= last.effective_value;
            waste -= last.fee - last.long_term_fee;
        }
    }
    if (steps_taken != nullptr) *steps_taken = tries;
    if (best.empty()) return false;
    for (size_t i = 0; i < best.size(); ++i) {
        if (!best[i]) continue;
        selected.insert(groups[i].coins.begin(), groups[i].coins.end());
        selected_value += groups[i].value;
    }
    return true;
}

std::vector<OutputRef> RefsOf(const std::vector<SelectionGroup>& groups) {
    std::vector<OutputRef> refs;
    for (const SelectionGroup& group : groups) refs.push_back(group.coins.at(0).ref);
    return refs;
}

// Both sides sort their own copy of the same groups: the solver's answer,
// value, chosen coins and group order must be the plain walk's. Returns the
// plain walk's answer; `steps`, when given, receives its step count.
bool ExpectAsThePlainWalk(const std::vector<SelectionGroup>& made, CAmount target,
                          CAmount cost_of_change, int* steps = nullptr) {
    std::vector<SelectionGroup> plain_groups = made;
    SelectionCoinSet plain;
    CAmount plain_value = -1;
    const bool plain_found =
        PlainBranchAndBound(plain_groups, target, cost_of_change, plain, plain_value, steps);
    std::vector<SelectionGroup> groups = made;
    SelectionCoinSet chosen;
    CAmount value = -1;
    EXPECT_EQ(SelectCoinsBranchAndBound(groups, target, cost_of_change, chosen, value, 0),
              plain_found);
    EXPECT_EQ(value, plain_value);
    EXPECT_TRUE(std::equal(
        chosen.begin(), chosen.end(), plain.begin(), plain.end(),
        [](const SelectionCoin& a, const SelectionCoin& b) { return a.ref == b.ref; }));
    EXPECT_EQ(RefsOf(groups), RefsOf(plain_groups));
    return plain_found;
}

}  // namespace

// Random sets of few distinct values and fees (many equal groups, so the
// equivalent-branch skip and the sort's handling of ties matter), fees
// above and below the long-term fee, targets met exactly, with change, not
// at all, or only past the step bound: the solver's answer, chosen coins,
// value and order of the groups are the plain walk's.
TEST(BranchAndBound, ChoosesAsThePlainWalk) {
    struct Case {
        int groups;
        CAmount max_value;
        CAmount max_fee;
        CAmount cost_of_change;
        int rounds;
    };
    const std::vector<Case> cases = {
        {0, 10, 3, 0, 3},
        {1, 10, 3, 0, 20},
        {6, 10, 3, 2, 200},
        {12, 40, 5, 5, 200},
        {25, 8, 2, 0, 100},
        {40, 1000, 50, 30, 50},
        {200, 100000, 300, 500, 10},
    };
    FastRng rng(true);
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(std::to_string(c.groups) + " groups, round " + std::to_string(round));
            std::vector<SelectionGroup> groups;
            CAmount total = 0;
            for (int i = 0; i < c.groups; ++i) {
                const CAmount effective = 1 + static_cast<CAmount>(rng.NextBelow(c.max_value));
                const CAmount fee = static_cast<CAmount>(rng.NextBelow(c.max_fee + 1));
                const CAmount long_term = static_cast<CAmount>(rng.NextBelow(c.max_fee + 1));
                groups.push_back(Prepared(effective, fee, long_term, static_cast<uint32_t>(i + 1)));
                total += effective;
            }
            // From nothing to a little more than everything.
            ExpectAsThePlainWalk(groups, static_cast<CAmount>(rng.NextBelow(static_cast<uint64_t>(total + 3))),
                  c.cost_of_change);
        }
    }
    // A 3, then twos of distinct fees: the answer just inside the step
    // bound, and none before it.
    for (const auto& [twos, target] : std::vector<std::pair<int, CAmount>>{{17, 20}, {18, 16}}) {
        SCOPED_TRACE(std::to_string(twos) + " twos");
        std::vector<SelectionGroup> groups = {Prepared(3, 0, 0, 1000)};
        for (int i = 0; i < twos; ++i) {
            groups.push_back(Prepared(2, i + 1, i + 1, static_cast<uint32_t>(i + 1)));
        }
        ExpectAsThePlainWalk(groups, target, 0);
    }
}

// Large random sets, where most searches spend the whole step bound walking
// long runs of groups that overshoot, and sets of a few repeated values,
// where they walk runs of equal siblings: the solver steps over such runs
// whole, and must still choose as the plain walk does, to the step.
TEST(BranchAndBound, StepsOverRunsAsThePlainWalk) {
    struct Case {
        std::string name;
        int groups;
        CAmount min_value;
        CAmount max_value;
        CAmount max_fee;
        CAmount cost_of_change;
        int rounds;
    };
    const std::vector<Case> cases = {
        {"wide_values_tight_change", 3000, 1000, 100000000, 200, 300, 6},
        {"wide_values_no_change", 1500, 1, 1000000, 20, 0, 6},
        {"close_values_some_change", 800, 50000, 60000, 100, 2000, 6},
        {"few_values_many_siblings", 400, 1, 6, 1, 0, 8},
        {"few_values_distinct_fees", 150, 10, 14, 30, 1, 8},
    };
    FastRng rng(true);
    int exhausted = 0;
    int found = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < c.rounds; ++round) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round));
            std::vector<SelectionGroup> made;
            CAmount total = 0;
            for (int i = 0; i < c.groups; ++i) {
                const CAmount effective =
                    c.min_value +
                    static_cast<CAmount>(rng.NextBelow(static_cast<uint64_t>(c.max_value - c.min_value + 1)));
                const CAmount fee = static_cast<CAmount>(rng.NextBelow(c.max_fee + 1));
                const CAmount long_term = static_cast<CAmount>(rng.NextBelow(c.max_fee + 1));
                made.push_back(Prepared(effective, fee, long_term, static_cast<uint32_t>(i + 1)));
                total += effective;
            }
            // Odd targets from a tenth to nine tenths of everything.
            const CAmount target =
                (total / 10 + static_cast<CAmount>(rng.NextBelow(static_cast<uint64_t>(total * 8 / 10 + 1)))) | 1;
            int steps = 0;
            found += ExpectAsThePlainWalk(made, target, c.cost_of_change, &steps);
            exhausted += steps == BNB_TOTAL_TRIES;
        }
    }
    // A 3, then twos whose fees repeat in pairs or threes (siblings skipped
    // right after an included equal one, and after an excluded one): over
    // these sizes and targets the first answer falls on both sides of the
    // step bound, so a miscounted step changes some answer.
    for (const int repeat : {2, 3}) {
        for (int twos = 16; twos <= 24; ++twos) {
            for (CAmount target = 12; target <= 30; target += 2) {
                SCOPED_TRACE(std::to_string(twos) + " twos in runs of " + std::to_string(repeat) +
                             ", target " + std::to_string(target));
                std::vector<SelectionGroup> made = {Prepared(3, 0, 0, 1000)};
                for (int i = 0; i < twos; ++i) {
                    const CAmount fee = 1 + i / repeat;
                    made.push_back(Prepared(2, fee, fee, static_cast<uint32_t>(i + 1)));
                }
                int steps = 0;
                found += ExpectAsThePlainWalk(made, target, 0, &steps);
                exhausted += steps == BNB_TOTAL_TRIES;
            }
        }
    }
    // The table must reach both ends: searches cut off by the bound, and
    // answers.
    EXPECT_GE(exhausted, 5);
    EXPECT_GE(found, 5);
}

namespace {

// One attempt as the selection has always made it: copies of the eligible
// groups with fees at the rates, their positive-only copies, then the
// solver over those.
bool PlainAttempt(CAmount target, const EligibilityFilter& filter,
                  const std::vector<SelectionGroup>& groups, const SelectionParams& params,
                  SelectionCoinSet& selected, CAmount& value) {
    const FeeRate spend_rate = params.fee_from_outputs ? FeeRate(0) : params.effective_rate;
    std::vector<SelectionGroup> kept;
    for (const SelectionGroup& group : groups) {
        if (!group.IsEligible(filter, params.input_preference)) continue;
        SelectionGroup copy = group;
        copy.SetFees(spend_rate, params.long_term_rate);
        copy = copy.PositiveOnly();
        if (copy.effective_value > 0) kept.push_back(copy);
    }
    const CAmount cost_of_change =
        params.discard_rate.FeeForSizeAndMwebWeight(params.change_input_bytes, 0) +
        params.effective_rate.FeeForSizeAndMwebWeight(params.change_output_bytes,
                                                      params.change_output_mweb_weight);
    const CAmount not_input_fees =
        params.effective_rate.FeeForSizeAndMwebWeight(params.base_bytes, params.base_mweb_weight);
    return SelectCoinsBranchAndBound(kept, target, cost_of_change, selected, value,
                                     not_input_fees);
}

}  // namespace

// Random wallets of groups of one to three coins (some worth less than
// their fee, some MWEB, some of unknown size), of several depths, origins
// and chain counts, often of equal values: every eligibility pass through
// one BranchAndBoundPasses chooses the same coins, with the same fees, as
// a plain attempt of its own; a pass over the same groups as a failed one
// does not search again.
TEST(BranchAndBoundPasses, EachPassChoosesAsAPlainAttempt) {
    SelectionParams params = selectiontest::BenchmarkParams(true);
    params.long_term_rate = FeeRate(5000);
    params.discard_rate = FeeRate(3000);
    struct Case {
        std::string name;
        int groups;
        CAmount max_value;
        bool fee_from_outputs;
        InputPreference preference;
        bool all_deep;
        int min_depth{0};  // from 1, the laxest pass takes every group
        bool unsized{false};  // coins of unknown size: no fees, many ties
        CAmount target_share{2};  // targets up to the total over this
        CAmount unit{1};          // values are multiples of it
    };
    const std::vector<Case> cases = {
        {"mixed_depths", 60, 20000, false, InputPreference::ANY, false},
        {"mixed_depths_ties", 300, 3000, false, InputPreference::ANY, false},
        {"confirmed_ties", 300, 3000, false, InputPreference::ANY, false, 1},
        // The first exact answer ends the search: which of the equal
        // groups it takes is the sort's order of ties.
        {"unsized_ties", 60, 4, false, InputPreference::ANY, false, 1, true, 2, 1000},
        {"unsized_ties_small_targets", 120, 4, false, InputPreference::ANY, false, 1, true, 30,
         1000},
        {"fee_from_outputs", 80, 8000, true, InputPreference::ANY, false},
        {"canonical_only", 80, 8000, false, InputPreference::CANONICAL_ONLY, false},
        {"mweb_only", 80, 8000, false, InputPreference::MWEB_ONLY, false},
        {"all_deep", 40, 1000000000, false, InputPreference::ANY, true},
    };
    const std::vector<EligibilityFilter> passes = EligibilityPasses(25, 25, true, false);
    FastRng rng(true);
    uint32_t seed = 1;
    int attempts = 0;
    int answered = 0;
    int deep_failures = 0;
    for (const Case& c : cases) {
        for (int round = 0; round < 12; ++round) {
            SCOPED_TRACE(c.name + ", round " + std::to_string(round));
            std::vector<SelectionGroup> groups;
            CAmount total = 0;
            for (int i = 0; i < c.groups; ++i) {
                SelectionGroup group;
                const int coins = 1 + static_cast<int>(rng.NextBelow(3));
                const int depth =
                    c.all_deep ? 10 : c.min_depth + static_cast<int>(rng.NextBelow(8));
                const bool from_me = rng.NextBelow(2) == 0;
                for (int k = 0; k < coins; ++k) {
                    const CAmount value =
                        c.unit * (1 + static_cast<CAmount>(rng.NextBelow(c.max_value)));
                    const uint64_t kind = rng.NextBelow(10);
                    SelectionCoin coin = kind == 0 && !c.unsized ? Mweb(value, seed++)
                                         : kind == 1 || c.unsized ? Canonical(value, seed++)
                                                                  : Canonical(value, seed++, 68);
                    group.Insert(coin, depth, from_me, c.all_deep ? 0 : rng.NextBelow(30),
                                 c.all_deep ? 0 : rng.NextBelow(30));
                    total += value;
                }
                groups.push_back(group);
            }
            SelectionParams p = params;
            p.fee_from_outputs = c.fee_from_outputs;
            p.input_preference = c.preference;
            const CAmount target = 1 + static_cast<CAmount>(rng.NextBelow(
                                           static_cast<uint64_t>(total / c.target_share + 1)));
            // The passes again, laxest first, through one more
            // BranchAndBoundPasses: the later ones reuse the first's sort
            // (or, on a tie, sort afresh).
            BranchAndBoundPasses reversed(groups, p);
            for (auto filter = passes.rbegin(); filter != passes.rend(); ++filter) {
                SelectionCoinSet plain;
                CAmount plain_value = -1;
                const bool plain_found = PlainAttempt(target, *filter, groups, p, plain, plain_value);
                SelectionCoinSet chosen;
                CAmount value = -1;
                EXPECT_EQ(reversed.Select(target, *filter, chosen, value), plain_found);
                EXPECT_TRUE(std::equal(
                    chosen.begin(), chosen.end(), plain.begin(), plain.end(),
                    [](const SelectionCoin& a, const SelectionCoin& b) { return a.ref == b.ref; }));
            }
            BranchAndBoundPasses shared(groups, p);
            bool first_found = false;
            size_t pass = 0;
            for (const EligibilityFilter& filter : passes) {
                SelectionCoinSet plain;
                CAmount plain_value = -1;
                const bool plain_found = PlainAttempt(target, filter, groups, p, plain, plain_value);
                SelectionCoinSet chosen{Canonical(1, 999999)};
                CAmount value = -1;
                bool bnb_used = false;
                EXPECT_EQ(SelectCoinsWithFilter(target, filter, groups, chosen, value, p, bnb_used,
                                                &shared),
                          plain_found);
                EXPECT_TRUE(bnb_used);
                EXPECT_EQ(value, plain_found ? plain_value : 0);
                EXPECT_TRUE(std::equal(chosen.begin(), chosen.end(), plain.begin(), plain.end(),
                                       [](const SelectionCoin& a, const SelectionCoin& b) {
                                           return a.ref == b.ref && a.fee == b.fee &&
                                                  a.long_term_fee == b.long_term_fee &&
                                                  a.effective_value == b.effective_value;
                                       }));
                if (pass++ == 0) first_found = plain_found;
                ++attempts;
                answered += plain_found;
            }
            // Every coin deep and unchained: each pass has the first pass's
            // groups, and when that one fails, only it searches.
            if (c.all_deep && !first_found) {
                EXPECT_EQ(shared.Searches(), 1);
                ++deep_failures;
            }
        }
    }
    EXPECT_GE(answered, 20);
    EXPECT_GE(attempts - answered, 20);
    EXPECT_GE(deep_failures, 3);
}

TEST(BranchAndBound, NonPositiveEffectiveValueIsAnInternalFault) {
    std::vector<SelectionGroup> groups = {Prepared(5, 0, 0, 1), Prepared(0, 10, 10, 2)};
    SelectionCoinSet selected;
    CAmount value = 0;
    try {
        SelectCoinsBranchAndBound(groups, 5, 0, selected, value, 0);
        FAIL() << "no internal fault";
    } catch (const NonFatalCheckError& e) {
        EXPECT_NE(std::string(e.what()).find("utxo.effective_value > 0"), std::string::npos);
    }
}

TEST(Knapsack, Selections) {
    const CAmount T = 10 * COIN;
    struct Case {
        std::string name;
        std::vector<CAmount> groups;
        CAmount target;
        bool found;
        std::vector<CAmount> values;
    };
    const std::vector<Case> cases = {
        {"exact_group_alone", {1 * COIN, 3 * COIN, 5 * COIN, 2 * COIN}, 3 * COIN, true, {3 * COIN}},
        {"small_groups_summing_to_target",
         {4 * COIN, 3 * COIN, 2 * COIN, COIN},
         T,
         true,
         {COIN, 2 * COIN, 3 * COIN, 4 * COIN}},
        {"small_groups_short_take_lowest_larger",
         {COIN, 2 * COIN, 12 * COIN, 11 * COIN, 20 * COIN},
         T,
         true,
         {11 * COIN}},
        {"small_groups_short_no_larger", {COIN, 2 * COIN}, T, false, {}},
        {"lowest_larger_not_above_best_subset",
         {6 * COIN, 5 * COIN, T + COIN / 2},
         T,
         true,
         {T + COIN / 2}},
        {"best_subset_below_lowest_larger",
         {6 * COIN, 5 * COIN, 12 * COIN},
         T,
         true,
         {5 * COIN, 6 * COIN}},
        // 5 + 5.005 leaves change below the minimum: the second search for
        // target + MIN_CHANGE takes all three.
        {"subset_change_at_least_min_change",
         {5 * COIN, 5 * COIN + COIN / 200, 2 * MIN_CHANGE},
         T,
         true,
         {2 * MIN_CHANGE, 5 * COIN, 5 * COIN + COIN / 200}},
        // Target + 999999 is a small group: its subset leaves change below
        // the minimum, so the larger group wins. Target + 1000000 is the
        // lowest larger group itself.
        {"target_plus_999999_is_small",
         {T + MIN_CHANGE - 1, T + 2 * MIN_CHANGE},
         T,
         true,
         {T + 2 * MIN_CHANGE}},
        {"target_plus_1000000_is_larger",
         {T + MIN_CHANGE, T + 2 * MIN_CHANGE},
         T,
         true,
         {T + MIN_CHANGE}},
        {"empty_zero_target", {}, 0, true, {}},
        {"empty_positive_target", {}, 1, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The shuffle is random: the answers above do not depend on it.
        for (int round = 0; round < 20; ++round) {
            std::vector<SelectionGroup> groups = Groups(c.groups);
            SelectionCoinSet selected{Canonical(1, 999)};
            CAmount value = -1;
            EXPECT_EQ(SelectCoinsKnapsack(c.target, groups, selected, value), c.found);
            EXPECT_EQ(ValuesOf(selected), c.values);
            CAmount sum = 0;
            for (CAmount v : c.values) sum += v;
            EXPECT_EQ(value, sum);
        }
    }
}

TEST(Knapsack, RandomSubsetsFindTheExactSubset) {
    // 2 + 3 + 5 = 10 among values that reach 10 no other way; the search
    // starts from all of them (total 1111) and keeps the smallest sum.
    std::vector<SelectionGroup> groups = Groups({1000, 100, 5, 3, 2, 1});
    std::vector<char> flags;
    CAmount best = 0;
    SearchRandomSubsets(groups, 1111, 10, flags, best);
    EXPECT_EQ(best, 10);
    EXPECT_EQ(flags, (std::vector<char>{0, 0, 1, 1, 1, 0}));
    // No rounds: the starting point.
    SearchRandomSubsets(groups, 1111, 10, flags, best, 0);
    EXPECT_EQ(best, 1111);
    EXPECT_EQ(flags, std::vector<char>(6, 1));
}

namespace {

// The search as it was written first, one NextBits(1) per value in the
// first pass of a round.
void PlainRandomSubsets(const std::vector<CAmount>& values, CAmount total_lower, CAmount target,
                        std::vector<char>& best_flags, CAmount& best_value, int iterations,
                        FastRng& rng) {
    best_flags.assign(values.size(), true);
    best_value = total_lower;
    std::vector<char> flags;
    for (int round = 0; round < iterations && best_value != target; ++round) {
        flags.assign(values.size(), false);
        CAmount total = 0;
        bool reached = false;
        for (int pass = 0; pass < 2 && !reached; ++pass) {
            for (size_t i = 0; i < values.size(); ++i) {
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

// Flips taken 64 at a time choose what one flip per value chose, with the
// same generator: counts on either side of a word, targets met in the first
// pass, only in the second, or only by nearly every value.
TEST(Knapsack, RandomSubsetsChooseAsOneFlipPerValue) {
    FastRng values_rng(true);
    int exact = 0;
    for (const size_t count : {1, 2, 63, 64, 65, 127, 130, 1000}) {
        std::vector<CAmount> values;
        for (size_t i = 0; i < count; ++i) {
            values.push_back(1 + static_cast<CAmount>(values_rng.NextBelow(100000)));
        }
        std::sort(values.rbegin(), values.rend());
        std::vector<SelectionGroup> groups = Groups(values);
        CAmount total = 0;
        for (const CAmount value : values) total += value;
        for (const CAmount target : {total / 3, total / 2 + 1, total - values.back() / 2, total,
                                     values.front(), total - 1}) {
            if (target < 1) continue;
            SCOPED_TRACE(std::to_string(count) + " values, target " + std::to_string(target));
            for (const int iterations : {1, 3, 200}) {
                FastRng plain_rng(true);
                FastRng rng(true);
                std::vector<char> plain_flags, flags;
                CAmount plain_best = 0, best = 0;
                PlainRandomSubsets(values, total, target, plain_flags, plain_best, iterations,
                                   plain_rng);
                SearchRandomSubsets(groups, total, target, flags, best, iterations, &rng);
                EXPECT_EQ(best, plain_best) << iterations;
                EXPECT_EQ(flags, plain_flags) << iterations;
                exact += best == target;
            }
        }
    }
    // Some searches end early at an exact subset.
    EXPECT_GE(exact, 10);
}

TEST(SelectionGroup, SumsAndRemove) {
    SelectionGroup group;
    EXPECT_TRUE(group.from_me);
    EXPECT_EQ(group.depth, 999);
    const SelectionCoin a = Canonical(5000, 1, 68), b = Canonical(7000, 2, 91), m = Mweb(3000, 3);
    group.Insert(a, 4, true, 2, 3);
    group.Insert(b, 9, false, 1, 7);
    group.Insert(m, 12, true, 0, 1);
    EXPECT_FALSE(group.from_me);
    EXPECT_EQ(group.value, 15000);
    EXPECT_EQ(group.effective_value, 15000);
    EXPECT_EQ(group.depth, 4);
    EXPECT_EQ(group.ancestors, 3u);
    EXPECT_EQ(group.descendants, 7u);

    // 1000 dlm/kvB now, 3000 later: 68 and 91 bytes cost 68 and 91 now,
    // 204 and 273 later; the MWEB coin pays through weight, and a coin of
    // unknown size is not charged.
    const SelectionCoin unknown = Canonical(2000, 4);
    group.Insert(unknown, 5, true, 0, 0);
    group.SetFees(FeeRate(1000), FeeRate(3000));
    EXPECT_EQ(group.fee, 68 + 91);
    EXPECT_EQ(group.long_term_fee, 204 + 273);
    EXPECT_EQ(group.effective_value, 17000 - 68 - 91);
    EXPECT_EQ(group.coins[2].fee, 0);
    EXPECT_EQ(group.coins[2].long_term_fee, 0);
    EXPECT_EQ(group.coins[2].effective_value, 3000);
    EXPECT_EQ(group.coins[3].effective_value, 2000);

    // Removing a coin that is not there changes nothing.
    EXPECT_EQ(group.Remove(Canonical(5000, 77)), group.coins.end());
    EXPECT_EQ(group.coins.size(), 4u);
    EXPECT_EQ(group.value, 17000);
    auto next = group.Remove(b);
    ASSERT_NE(next, group.coins.end());
    EXPECT_EQ(next->ref, m.ref);
    EXPECT_EQ(group.value, 10000);
    EXPECT_EQ(group.fee, 68);
    EXPECT_EQ(group.long_term_fee, 204);
    EXPECT_EQ(group.effective_value, 10000 - 68);
    EXPECT_EQ(group.depth, 4);  // stays
    EXPECT_EQ(group.descendants, 7u);
}

TEST(SelectionGroup, PositiveOnly) {
    SelectionGroup group;
    group.Insert(Canonical(50, 1, 100), 6, false, 0, 0);    // costs 100 at 1000/kvB
    group.Insert(Canonical(100, 2, 100), 6, false, 0, 0);   // exactly 0 after fees
    group.Insert(Canonical(5000, 3, 100), 6, false, 0, 0);  // keeps 4900
    group.SetFees(FeeRate(1000), FeeRate(0));
    EXPECT_EQ(group.effective_value, 50 + 100 + 5000 - 300);
    const SelectionGroup positive = group.PositiveOnly();
    ASSERT_EQ(positive.coins.size(), 1u);
    EXPECT_EQ(positive.value, 5000);
    EXPECT_EQ(positive.effective_value, 4900);
    EXPECT_EQ(positive.fee, 100);
    EXPECT_EQ(group.coins.size(), 3u);  // the original stays whole
}

TEST(SelectionGroup, Eligibility) {
    const EligibilityFilter any{0, 0, 100, 100};
    SelectionGroup canonical = GroupOf(Canonical(1000, 1));
    SelectionGroup mweb;
    mweb.Insert(Mweb(1000, 2), 6, false, 0, 0);
    SelectionGroup empty;
    struct Case {
        std::string name;
        const SelectionGroup* group;
        InputPreference preference;
        bool eligible;
    };
    const std::vector<Case> preferences = {
        {"canonical_any", &canonical, InputPreference::ANY, true},
        {"canonical_mweb_only", &canonical, InputPreference::MWEB_ONLY, false},
        {"canonical_canonical_only", &canonical, InputPreference::CANONICAL_ONLY, true},
        {"mweb_any", &mweb, InputPreference::ANY, true},
        {"mweb_mweb_only", &mweb, InputPreference::MWEB_ONLY, true},
        {"mweb_canonical_only", &mweb, InputPreference::CANONICAL_ONLY, false},
        {"empty_mweb_only", &empty, InputPreference::MWEB_ONLY, false},
        // Judged by its depth 999 and zero counts alone.
        {"empty_canonical_only", &empty, InputPreference::CANONICAL_ONLY, true},
        {"mweb_unknown_code", &mweb, static_cast<InputPreference>(7), true},
        {"canonical_unknown_code", &canonical, static_cast<InputPreference>(-1), true},
    };
    for (const Case& c : preferences) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.group->IsEligible(any, c.preference), c.eligible);
    }

    struct FilterCase {
        std::string name;
        SelectionGroup group;
        EligibilityFilter filter;
        bool eligible;
    };
    const std::vector<FilterCase> filters = {
        {"own_confirmed_once", GroupOf(Canonical(1, 1), 1, true), {1, 6, 0, 0}, true},
        {"foreign_confirmed_once", GroupOf(Canonical(1, 1), 1, false), {1, 6, 0, 0}, false},
        {"foreign_six", GroupOf(Canonical(1, 1), 6, false), {1, 6, 0, 0}, true},
        {"own_unconfirmed", GroupOf(Canonical(1, 1), 0, true), {0, 1, 2, 2}, true},
        {"ancestors_at_limit", GroupOf(Canonical(1, 1), 0, true, 2, 0), {0, 1, 2, 2}, true},
        {"ancestors_over_limit", GroupOf(Canonical(1, 1), 0, true, 3, 0), {0, 1, 2, 2}, false},
        {"descendants_over_limit", GroupOf(Canonical(1, 1), 0, true, 0, 3), {0, 1, 2, 2}, false},
    };
    for (const FilterCase& c : filters) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.group.IsEligible(c.filter, InputPreference::ANY), c.eligible);
    }
}

TEST(EligibilityPasses, Table) {
    constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
    struct Case {
        std::string name;
        uint64_t a, d;
        bool spend_unconfirmed, reject_long_chains;
        std::vector<std::vector<uint64_t>> passes;  // own, foreign, ancestors, descendants
    };
    const std::vector<Case> cases = {
        {"default_limits",
         25,
         25,
         true,
         false,
         {{1, 6, 0, 0},
          {1, 1, 0, 0},
          {0, 1, 2, 2},
          {0, 1, 4, 4},
          {0, 1, 12, 12},
          {0, 1, 24, 24},
          {0, 1, MAX, MAX}}},
        {"small_limits",
         6,
         9,
         true,
         false,
         {{1, 6, 0, 0},
          {1, 1, 0, 0},
          {0, 1, 2, 2},
          {0, 1, 2, 3},
          {0, 1, 3, 4},
          {0, 1, 5, 8},
          {0, 1, MAX, MAX}}},
        {"zero_limits_count_as_one",
         0,
         0,
         true,
         true,
         {{1, 6, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 2}, {0, 1, 0, 0}, {0, 1, 0, 0}, {0, 1, 0, 0}}},
        {"reject_long_chains",
         25,
         25,
         true,
         true,
         {{1, 6, 0, 0}, {1, 1, 0, 0}, {0, 1, 2, 2}, {0, 1, 4, 4}, {0, 1, 12, 12}, {0, 1, 24, 24}}},
        {"confirmed_only", 25, 25, false, false, {{1, 6, 0, 0}, {1, 1, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint64_t>> got;
        for (const EligibilityFilter& f :
             EligibilityPasses(c.a, c.d, c.spend_unconfirmed, c.reject_long_chains)) {
            got.push_back({static_cast<uint64_t>(f.min_conf_own),
                           static_cast<uint64_t>(f.min_conf_foreign), f.max_ancestors,
                           f.max_descendants});
        }
        EXPECT_EQ(got, c.passes);
    }
}

TEST(SelectCoinsWithFilter, PreparesGroupsForTheSolverAsked) {
    const EligibilityFilter filter{1, 1, 0, 0};
    // 68-byte inputs: 680 at 10000 dlm/kvB. An unconfirmed group and an
    // MWEB group beside two canonical ones.
    std::vector<SelectionGroup> groups = {GroupOf(Canonical(50680, 1, 68)),
                                          GroupOf(Canonical(30680, 2, 68)),
                                          GroupOf(Canonical(20000, 3, 68), 0)};
    SelectionGroup mweb;
    mweb.Insert(Mweb(40000, 4), 3, false, 0, 0);
    groups.push_back(mweb);

    SelectionParams params;
    params.effective_rate = FeeRate(10000);
    params.long_term_rate = FeeRate(10000);
    params.discard_rate = FeeRate(10000);
    params.change_input_bytes = 68;   // 680
    params.change_output_bytes = 31;  // 310
    params.change_output_mweb_weight = 0;
    params.base_bytes = 100;  // 1000 for the non-input part
    struct Case {
        std::string name;
        bool bnb;
        bool fee_from_outputs;
        InputPreference preference;
        CAmount target;
        bool found;
        std::vector<CAmount> values;
    };
    const std::vector<Case> cases = {
        // 50000 + 30000 effective = 79000 + 1000.
        {"bnb_charges_inputs_and_base",
         true,
         false,
         InputPreference::ANY,
         79000,
         true,
         {30680, 50680}},
        // Recipients pay: inputs count whole, only the base is charged.
        {"bnb_fee_from_outputs", true, true, InputPreference::ANY, 80360, true, {30680, 50680}},
        {"bnb_mweb_only", true, false, InputPreference::MWEB_ONLY, 39000, true, {40000}},
        {"bnb_canonical_only_skips_mweb",
         true,
         false,
         InputPreference::CANONICAL_ONLY,
         39000,
         false,
         {}},
        // The unconfirmed group is not eligible under this filter.
        {"knapsack_plain_values",
         false,
         false,
         InputPreference::CANONICAL_ONLY,
         20000,
         true,
         {30680}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionParams p = params;
        p.try_branch_and_bound = c.bnb;
        p.fee_from_outputs = c.fee_from_outputs;
        p.input_preference = c.preference;
        SelectionCoinSet selected;
        CAmount value = -1;
        bool bnb_used = !c.bnb;
        EXPECT_EQ(SelectCoinsWithFilter(c.target, filter, groups, selected, value, p, bnb_used),
                  c.found);
        EXPECT_EQ(bnb_used, c.bnb);
        EXPECT_EQ(ValuesOf(selected), c.values);
    }
    // The caller's groups are untouched.
    EXPECT_EQ(groups[0].fee, 0);
    EXPECT_EQ(groups[0].effective_value, 50680);
}

TEST(SelectionCoinSet, OutpointsBeforeMwebIds) {
    SelectionCoinSet set{Mweb(1, 0x01), Canonical(2, 9), Mweb(3, 0x00), Canonical(4, 8)};
    ASSERT_EQ(set.size(), 4u);
    auto it = set.begin();
    EXPECT_FALSE(it->IsMWEB());
    EXPECT_FALSE((++it)->IsMWEB());
    EXPECT_EQ((++it)->Value(), 3);
    EXPECT_EQ((++it)->Value(), 1);
    // Equal references are one coin.
    set.insert(Mweb(99, 0x01));
    EXPECT_EQ(set.size(), 4u);
}
