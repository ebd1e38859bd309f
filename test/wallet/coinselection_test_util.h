// Selection coins and groups for the coin-selection tests and benchmarks:
// each coin has an outpoint (or MWEB output id) of its own, named by a
// seed, so that sets of them never merge two coins.
#ifndef TARNVALE_TEST_WALLET_COINSELECTION_TEST_UTIL_H
#define TARNVALE_TEST_WALLET_COINSELECTION_TEST_UTIL_H

#include <primitives/transaction.h>
#include <wallet/coinselection.h>

#include <cstdint>
#include <vector>

namespace selectiontest {

// A canonical coin of `value` whose signed input is `input_bytes` large.
inline SelectionCoin Canonical(CAmount value, uint32_t seed, int input_bytes = -1) {
    CMutableTransaction mtx;
    mtx.nLockTime = seed;
    mtx.vout.emplace_back(value, CScript() << OP_TRUE);
    SelectionCoin coin(MakeTransactionRef(std::move(mtx)), 0);
    coin.input_bytes = input_bytes;
    return coin;
}

inline SelectionCoin Mweb(CAmount value, uint32_t seed) {
    mw::Coin coin;
    coin.amount = static_cast<uint64_t>(value);
    std::vector<uint8_t> id(32, 0);
    for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(seed >> (8 * i));
    id[31] = 0x3c;
    coin.output_id = mw::Hash(id);
    return SelectionCoin(coin);
}

// A group of one canonical coin, six confirmations, not from this wallet.
inline SelectionGroup GroupOf(const SelectionCoin& coin, int depth = 6, bool from_me = false,
                              uint64_t ancestors = 0, uint64_t descendants = 0) {
    SelectionGroup group;
    group.Insert(coin, depth, from_me, ancestors, descendants);
    return group;
}

// Groups of one canonical coin each, of the given plain values.
inline std::vector<SelectionGroup> Groups(const std::vector<CAmount>& values,
                                          uint32_t first_seed = 1) {
    std::vector<SelectionGroup> groups;
    for (size_t i = 0; i < values.size(); ++i) {
        groups.push_back(GroupOf(Canonical(values[i], first_seed + static_cast<uint32_t>(i))));
    }
    return groups;
}

// A group prepared for branch-and-bound by hand: effective value, fee and
// long-term fee as given, value their sum with the fee.
inline SelectionGroup Prepared(CAmount effective_value, CAmount fee, CAmount long_term_fee,
                               uint32_t seed) {
    SelectionGroup group = GroupOf(Canonical(effective_value + fee, seed));
    group.coins[0].effective_value = effective_value;
    group.coins[0].fee = fee;
    group.coins[0].long_term_fee = long_term_fee;
    group.effective_value = effective_value;
    group.fee = fee;
    group.long_term_fee = long_term_fee;
    return group;
}

inline std::vector<CAmount> ValuesOf(const SelectionCoinSet& coins) {
    std::vector<CAmount> values;
    for (const SelectionCoin& coin : coins) values.push_back(coin.Value());
    std::sort(values.begin(), values.end());
    return values;
}

// The parameters the selection benchmarks run with: 10 dlm/vB for every
// rate, a 31-byte change output spent by a 68-byte input, a one-output
// transaction.
inline SelectionParams BenchmarkParams(bool branch_and_bound) {
    SelectionParams params;
    params.try_branch_and_bound = branch_and_bound;
    params.effective_rate = FeeRate(10000);
    params.long_term_rate = FeeRate(10000);
    params.discard_rate = FeeRate(10000);
    params.change_output_bytes = 31;
    params.change_input_bytes = 68;
    params.base_bytes = 11 + 31;
    return params;
}

}  // namespace selectiontest

#endif  // TARNVALE_TEST_WALLET_COINSELECTION_TEST_UTIL_H
