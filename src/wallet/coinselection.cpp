#include <logging.h>
#include <random.h>
#include <util/check.h>
#include <util/moneystr.h>
#include <wallet/coinselection.h>

#include <algorithm>
#include <bit>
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

namespace {

struct CoinFees {
    CAmount fee;
    CAmount long_term_fee;
    CAmount effective_value;
};

// A coin's fees at two rates. MWEB coins and coins of unknown size pay 0:
// their fee is paid through MWEB weight, or not known. A wallet's coins come
// in a few input sizes, so the fees of the last size asked are kept.
class CoinFeesAt {
public:
    CoinFeesAt(const FeeRate& effective_rate, const FeeRate& long_term_rate)
        : m_effective_rate(effective_rate), m_long_term_rate(long_term_rate) {}

    CoinFees operator()(const SelectionCoin& coin) {
        if (coin.IsMWEB() || coin.input_bytes < 0) return {0, 0, coin.Value()};
        if (coin.input_bytes != m_bytes) {
            m_bytes = coin.input_bytes;
            m_fee = m_effective_rate.FeeForSize(static_cast<uint64_t>(m_bytes));
            m_long_term_fee = m_long_term_rate.FeeForSize(static_cast<uint64_t>(m_bytes));
        }
        return {m_fee, m_long_term_fee, coin.Value() - m_fee};
    }

private:
    const FeeRate m_effective_rate;
    const FeeRate m_long_term_rate;
    int m_bytes{-1};
    CAmount m_fee{0};
    CAmount m_long_term_fee{0};
};

}  // namespace

void SelectionGroup::SetFees(const FeeRate& effective_rate, const FeeRate& long_term_rate) {
    effective_value = 0;
    fee = 0;
    long_term_fee = 0;
    CoinFeesAt fees_of(effective_rate, long_term_rate);
    for (SelectionCoin& coin : coins) {
        const CoinFees fees = fees_of(coin);
        coin.fee = fees.fee;
        coin.long_term_fee = fees.long_term_fee;
        coin.effective_value = fees.effective_value;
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

namespace {

bool PreferenceAdmits(const SelectionGroup& group, InputPreference preference) {
    const std::vector<SelectionCoin>& coins = group.coins;
    if (preference == InputPreference::CANONICAL_ONLY && !coins.empty() && coins[0].IsMWEB()) {
        return false;
    }
    return preference != InputPreference::MWEB_ONLY || (!coins.empty() && coins[0].IsMWEB());
}

bool FilterAdmits(const EligibilityFilter& filter, int depth, bool from_me, uint64_t ancestors,
                  uint64_t descendants) {
    return depth >= (from_me ? filter.min_conf_own : filter.min_conf_foreign) &&
           ancestors <= filter.max_ancestors && descendants <= filter.max_descendants;
}

}  // namespace

bool SelectionGroup::IsEligible(const EligibilityFilter& filter, InputPreference preference) const {
    return PreferenceAdmits(*this, preference) &&
           FilterAdmits(filter, depth, from_me, ancestors, descendants);
}

namespace {

void InsertCoins(const SelectionGroup& group, SelectionCoinSet& selected) {
    selected.insert(group.coins.begin(), group.coins.end());
}

// What the walk reads of one group, in sorted order.
struct Step {
    CAmount effective_value;
    CAmount fee;
    CAmount waste;  // fee less long-term fee
};

struct SortKey {
    CAmount effective_value;
    uint32_t group;
};

// The order the search walks over `ids` and its steps, `sums_of(id)` giving
// a group's effective value, fee and long-term fee: sorted by effective
// value, largest first, with the same unstable sort as always (its order of
// equal values depends only on the comparisons, not on what else the keys
// carry).
template <typename SumsOf>
void SortIntoSteps(const std::vector<uint32_t>& ids, const SumsOf& sums_of,
                   std::vector<uint32_t>& order, std::vector<Step>& steps) {
    std::vector<SortKey> keys;
    keys.reserve(ids.size());
    for (const uint32_t id : ids) keys.push_back({sums_of(id).effective_value, id});
    std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
        return a.effective_value > b.effective_value;
    });
    order.clear();
    order.reserve(keys.size());
    steps.clear();
    steps.reserve(keys.size());
    for (const SortKey& key : keys) {
        const auto& g = sums_of(key.group);
        order.push_back(key.group);
        steps.push_back({g.effective_value, g.fee, g.fee - g.long_term_fee});
    }
}

// The depth-first search over `steps` (sorted, each effective value
// positive, summing to at least actual_target). `best` receives the sorted
// positions of the groups chosen.
//
// The walk is the plain one, step for step, and counts its steps as the
// plain one does; it only does less work per step:
// - the decision list is kept as its length and the positions included, so
//   that dropping trailing exclusions is one assignment, and keeping the
//   best selection copies only the inclusions;
// - the available value is the sum past the list's end, read from prefix
//   sums;
// - a run of groups each of which is excluded at once (it overshoots the
//   target plus the cost of change, or repeats an excluded sibling) is
//   stepped over whole: the run ends at the first group that fits, or where
//   the groups left can no longer reach the target, and it costs the steps
//   the plain walk would spend on it (two per group included and undone,
//   one per sibling skipped). No selection is found inside such a run, so
//   a step bound reached inside it ends the search as it would have.
bool SearchSorted(const std::vector<Step>& steps, CAmount actual_target, CAmount cost_of_change,
                  std::vector<uint32_t>& best) {
    best.clear();
    const size_t n = steps.size();
    const auto same_as_previous = [&](size_t i) {
        return steps[i].effective_value == steps[i - 1].effective_value &&
               steps[i].fee == steps[i - 1].fee;
    };
    std::vector<CAmount> sums(n + 1, 0);    // effective values before each position
    std::vector<uint64_t> costs(n + 1, 0);  // steps of a run of exclusions up to it
    for (size_t i = 0; i < n; ++i) {
        sums[i + 1] = sums[i] + steps[i].effective_value;
        costs[i + 1] = costs[i] + (i > 0 && same_as_previous(i) ? 1 : 2);
    }
    const CAmount total = sums[n];

    std::vector<uint32_t> included;
    size_t length = 0;
    bool found = false;
    CAmount current_value = 0;
    CAmount current_waste = 0;
    CAmount best_waste = WALLET_MONEY_LIMIT;
    // When spending now costs more than later, a branch already more
    // wasteful than the best cannot improve by adding inputs.
    const bool fees_above_long_term = n > 0 && steps[0].waste > 0;

    uint64_t tries = 0;
    while (tries < static_cast<uint64_t>(BNB_TOTAL_TRIES)) {
        const CAmount available = total - sums[length];
        bool backtrack = false;
        if (current_value + available < actual_target ||
            current_value > actual_target + cost_of_change ||
            (current_waste > best_waste && fees_above_long_term)) {
            backtrack = true;
        } else if (current_value >= actual_target) {
            const CAmount waste = current_waste + (current_value - actual_target);
            if (waste <= best_waste) {
                best = included;
                found = true;
                best_waste = waste;
                if (best_waste == 0) break;
            }
            backtrack = true;
        } else {
            const Step& next = steps[length];
            const bool last_included = !included.empty() && included.back() + 1 == length;
            const bool skip_sibling = length > 0 && !last_included && same_as_previous(length);
            const CAmount room = actual_target + cost_of_change - current_value;
            if (skip_sibling || next.effective_value > room) {
                size_t end = length + 1;
                if (next.effective_value > room) {
                    end = static_cast<size_t>(
                        std::partition_point(
                            steps.begin() + static_cast<ptrdiff_t>(end), steps.end(),
                            [room](const Step& s) { return s.effective_value > room; }) -
                        steps.begin());
                } else {
                    while (end < n && same_as_previous(end)) ++end;
                }
                // Past the first position whose sum exceeds this, the groups
                // left cannot reach the target (there is one: the current
                // value is below the target).
                const CAmount reach = current_value + total - actual_target;
                const auto cut = std::upper_bound(sums.begin() + static_cast<ptrdiff_t>(length) + 1,
                                                  sums.end(), reach);
                end = std::min(end, static_cast<size_t>(cut - sums.begin()));
                uint64_t cost = costs[end] - costs[length];
                // The run's first group is counted as a skipped sibling
                // when it equals the one before, which was included here.
                if (length > 0 && !skip_sibling && same_as_previous(length)) ++cost;
                if (tries + cost >= static_cast<uint64_t>(BNB_TOTAL_TRIES)) break;
                tries += cost;
                length = end;
                continue;
            }
            included.push_back(static_cast<uint32_t>(length));
            ++length;
            current_value += next.effective_value;
            current_waste += next.waste;
        }

        if (backtrack) {
            // Drop the trailing exclusions, then undo the last inclusion.
            if (included.empty()) break;
            length = included.back() + 1;
            included.pop_back();
            const Step& last = steps[length - 1];
            current_value -= last.effective_value;
            current_waste -= last.waste;
        }
        ++tries;
    }
    return found;
}

}  // namespace

bool SelectCoinsBranchAndBound(std::vector<SelectionGroup>& groups, CAmount target,
                               CAmount cost_of_change, SelectionCoinSet& selected,
                               CAmount& selected_value, CAmount not_input_fees) {
    selected.clear();
    selected_value = 0;
    const CAmount actual_target = target + not_input_fees;
    CAmount available = 0;
    for (const SelectionGroup& utxo : groups) {
        InternalCheck(utxo.effective_value > 0);
        available += utxo.effective_value;
    }
    if (available < actual_target) return false;

    std::vector<uint32_t> ids(groups.size());
    for (uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
    std::vector<uint32_t> order;
    std::vector<Step> steps;
    SortIntoSteps(
        ids, [&](uint32_t i) -> const SelectionGroup& { return groups[i]; }, order, steps);
    std::vector<uint32_t> best;
    const bool found = SearchSorted(steps, actual_target, cost_of_change, best);

    std::vector<SelectionGroup> sorted;
    sorted.reserve(groups.size());
    for (const uint32_t i : order) sorted.push_back(std::move(groups[i]));
    groups.swap(sorted);
    // Without groups nothing is selected, even for a target of 0 or less.
    if (!found || groups.empty()) return false;
    for (const uint32_t position : best) {
        InsertCoins(groups[position], selected);
        selected_value += groups[position].value;
    }
    return true;
}

namespace {

// The coin flips of the rounds, `count` at a time (at most 64), the first
// in the lowest bit: the same bits in the same order as one NextBits(1)
// each from a generator whose bit buffer starts empty, which draws them
// from its 64-bit words lowest bit first.
class CoinFlips {
public:
    explicit CoinFlips(FastRng& rng) : m_rng(rng) {}

    uint64_t Next(int count) {
        if (count <= m_left) {
            const uint64_t flips = m_word & Mask(count);
            m_word = count == 64 ? 0 : m_word >> count;
            m_left -= count;
            return flips;
        }
        uint64_t flips = m_word;
        const int from_next = count - m_left;
        const uint64_t next = m_rng.NextU64();
        flips |= (next & Mask(from_next)) << m_left;
        m_word = from_next == 64 ? 0 : next >> from_next;
        m_left = 64 - from_next;
        return flips;
    }

private:
    static uint64_t Mask(int count) { return count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1; }

    FastRng& m_rng;
    uint64_t m_word{0};
    int m_left{0};
};

// The rounds walk plain values kept side by side, so that they stay in the
// cache however many groups there are. A round's first pass flips a coin
// for every value; they are drawn 64 at a time and only the values a flip
// takes are visited, in order.
void SearchRandomSubsetsOfValues(const std::vector<CAmount>& values, CAmount total_lower,
                                 CAmount target, std::vector<char>& best_flags, CAmount& best_value,
                                 int iterations, FastRng& rng) {
    best_flags.assign(values.size(), true);
    best_value = total_lower;
    CoinFlips coin_flips(rng);
    std::vector<char> flags;
    const size_t n = values.size();
    for (int round = 0; round < iterations && best_value != target; ++round) {
        flags.assign(n, false);
        CAmount total = 0;
        bool reached = false;
        // Takes value i unless it reaches the target, which is kept when it
        // is the best yet.
        const auto take = [&](size_t i) {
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
        };
        // First pass: a random half.
        for (size_t base = 0; base < n; base += 64) {
            const int count = static_cast<int>(std::min<size_t>(64, n - base));
            for (uint64_t flips = coin_flips.Next(count); flips != 0; flips &= flips - 1) {
                take(base + static_cast<size_t>(std::countr_zero(flips)));
            }
        }
        // Second, when the first did not reach the target: everything left
        // out.
        if (!reached) {
            for (size_t i = 0; i < n; ++i) {
                if (!flags[i]) take(i);
            }
        }
    }
}

}  // namespace

void SearchRandomSubsets(const std::vector<SelectionGroup>& groups, CAmount total_lower,
                         CAmount target, std::vector<char>& best_flags, CAmount& best_value,
                         int iterations, FastRng* rng) {
    std::vector<CAmount> values;
    values.reserve(groups.size());
    for (const SelectionGroup& group : groups) values.push_back(group.value);
    FastRng own;
    SearchRandomSubsetsOfValues(values, total_lower, target, best_flags, best_value, iterations,
                                rng != nullptr ? *rng : own);
}

namespace {

// Knapsack after its shuffle, over groups looked at through pointers:
// copies of large group lists cost more than the search.
bool KnapsackOfShuffled(CAmount target, const std::vector<const SelectionGroup*>& groups,
                        SelectionCoinSet& selected, CAmount& selected_value) {
    std::vector<const SelectionGroup*> applicable;
    CAmount total_lower = 0;
    const SelectionGroup* lowest_larger = nullptr;
    for (const SelectionGroup* shuffled : groups) {
        const SelectionGroup& group = *shuffled;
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
    FastRng first_rng;
    SearchRandomSubsetsOfValues(values, total_lower, target, best_flags, best_value,
                                KNAPSACK_SUBSET_TRIES, first_rng);
    if (best_value != target && total_lower >= target + MIN_CHANGE) {
        FastRng second_rng;
        SearchRandomSubsetsOfValues(values, total_lower, target + MIN_CHANGE, best_flags,
                                    best_value, KNAPSACK_SUBSET_TRIES, second_rng);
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

}  // namespace

bool SelectCoinsKnapsack(CAmount target, std::vector<SelectionGroup>& groups,
                         SelectionCoinSet& selected, CAmount& selected_value) {
    selected.clear();
    selected_value = 0;
    FastRng rng;
    ShuffleWithRng(groups.begin(), groups.end(), rng);
    std::vector<const SelectionGroup*> shuffled;
    shuffled.reserve(groups.size());
    for (const SelectionGroup& group : groups) shuffled.push_back(&group);
    return KnapsackOfShuffled(target, shuffled, selected, selected_value);
}

BranchAndBoundPasses::BranchAndBoundPasses(const std::vector<SelectionGroup>& groups,
                                           const SelectionParams& params)
    : m_groups(groups),
      m_params(params),
      m_spend_rate(params.fee_from_outputs ? FeeRate(0) : params.effective_rate),
      m_cost_of_change(
          params.discard_rate.FeeForSizeAndMwebWeight(params.change_input_bytes, 0) +
          params.effective_rate.FeeForSizeAndMwebWeight(params.change_output_bytes,
                                                        params.change_output_mweb_weight)),
      m_not_input_fees(
          params.effective_rate.FeeForSizeAndMwebWeight(params.base_bytes, params.base_mweb_weight)) {
    // Only branch-and-bound attempts read the rated groups: a selection by
    // knapsack alone pays nothing for them.
    if (!params.try_branch_and_bound) return;
    m_rated.reserve(m_groups.size());
    m_standing.reserve(m_groups.size());
    CoinFeesAt fees_of(m_spend_rate, m_params.long_term_rate);
    for (const SelectionGroup& group : m_groups) {
        Rated rated;
        for (const SelectionCoin& coin : group.coins) {
            const CoinFees fees = fees_of(coin);
            if (fees.effective_value <= 0) continue;
            rated.effective_value += fees.effective_value;
            rated.fee += fees.fee;
            rated.long_term_fee += fees.long_term_fee;
            rated.value += coin.Value();
        }
        m_rated.push_back(rated);
        // What the filters read, side by side: a pass over a large wallet
        // then stays in the cache.
        m_standing.push_back(
            {group.ancestors, group.descendants, group.depth, group.from_me,
             rated.effective_value > 0 && PreferenceAdmits(group, m_params.input_preference)});
    }
}

bool BranchAndBoundPasses::Select(CAmount target, const EligibilityFilter& filter,
                                  SelectionCoinSet& selected, CAmount& selected_value) {
    selected.clear();
    selected_value = 0;
    m_kept.clear();
    m_kept.reserve(m_groups.size());
    for (size_t i = 0; i < m_standing.size(); ++i) {
        const Standing& g = m_standing[i];
        if (g.candidate && FilterAdmits(filter, g.depth, g.from_me, g.ancestors, g.descendants)) {
            m_kept.push_back(static_cast<uint32_t>(i));
        }
    }
    // The same groups as the attempt before, which found nothing: the same
    // search would find nothing again.
    if (m_last_failed && target == m_last_target && m_kept == m_last_kept) return false;
    // Swapped, not copied: the list of the attempt before is only compared.
    m_last_kept.swap(m_kept);
    const std::vector<uint32_t>& kept = m_last_kept;
    m_last_target = target;
    m_last_failed = true;

    const CAmount actual_target = target + m_not_input_fees;
    CAmount available = 0;
    for (const uint32_t i : kept) available += m_rated[i].effective_value;
    if (available < actual_target) return false;

    // Sorted afresh each attempt: a later attempt over the same groups is
    // answered above, and one over more groups needs its own order.
    std::vector<uint32_t> order;
    std::vector<Step> steps;
    SortIntoSteps(
        kept, [&](uint32_t i) -> const Rated& { return m_rated[i]; }, order, steps);
    ++m_searches;
    std::vector<uint32_t> best;
    if (!SearchSorted(steps, actual_target, m_cost_of_change, best) || order.empty()) return false;
    // The chosen groups' coins of positive effective value, with their fees
    // at the rates.
    CoinFeesAt fees_of(m_spend_rate, m_params.long_term_rate);
    for (const uint32_t position : best) {
        const uint32_t i = order[position];
        for (const SelectionCoin& coin : m_groups[i].coins) {
            const CoinFees fees = fees_of(coin);
            if (fees.effective_value <= 0) continue;
            SelectionCoin chosen = coin;
            chosen.fee = fees.fee;
            chosen.long_term_fee = fees.long_term_fee;
            chosen.effective_value = fees.effective_value;
            selected.insert(std::move(chosen));
        }
        selected_value += m_rated[i].value;
    }
    m_last_failed = false;
    return true;
}

bool BranchAndBoundPasses::Serves(const std::vector<SelectionGroup>& groups,
                                  const SelectionParams& params) const {
    return &groups == &m_groups && params == m_params;
}

bool SelectCoinsWithFilter(CAmount target, const EligibilityFilter& filter,
                           const std::vector<SelectionGroup>& groups, SelectionCoinSet& selected,
                           CAmount& selected_value, const SelectionParams& params, bool& bnb_used,
                           BranchAndBoundPasses* passes) {
    selected.clear();
    selected_value = 0;
    if (params.try_branch_and_bound) {
        bnb_used = true;
        // Passes made over other groups or params would answer for those.
        if (passes != nullptr && passes->Serves(groups, params)) {
            return passes->Select(target, filter, selected, selected_value);
        }
        BranchAndBoundPasses once(groups, params);
        return once.Select(target, filter, selected, selected_value);
    }
    std::vector<const SelectionGroup*> kept;
    kept.reserve(groups.size());
    for (const SelectionGroup& group : groups) {
        if (group.IsEligible(filter, params.input_preference)) kept.push_back(&group);
    }
    bnb_used = false;
    // The shuffle of pointers draws as a shuffle of the groups would.
    FastRng rng;
    ShuffleWithRng(kept.begin(), kept.end(), rng);
    return KnapsackOfShuffled(target, kept, selected, selected_value);
}
