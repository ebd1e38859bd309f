// The wallet's spending road, each comparison timed inside one run:
// - listing, grouping and selection (CollectAvailableOutputs, then
//   SelectCoinsForTx, which groups and runs the passes) over a wallet of
//   10,000 and one of 100,000 outputs; "ratio" is the larger over the
//   smaller (target at most 12); with branch-and-bound, "list_ratio" and
//   "group_select_ratio" split it into the listing and the rest;
// - listing and grouping alone (CollectAvailableOutputs, then
//   BuildOutputGroups both one group per output and grouped by address)
//   over a wallet of 1,000 and one of 10,000 outputs; "ratio" is the larger
//   over the smaller (target at most 12);
// - one payment as sendtoaddress builds it (CreateTransactionBothWays,
//   signed, change to a pool key, the fee from the node's estimate) from a
//   wallet of 20 and one of 2,000 confirmed P2WPKH coins, each coin to an
//   address of its own; "ratio" is the larger over the smaller (target at
//   most 5). The "DerivedAfresh" run keeps none of the wallet's answers
//   between sends (every coin's ownership, solvability and signed size and
//   the fee estimate derived at each send, as before they were kept);
// - an MWEB-to-MWEB AssembleTransaction (one input, two outputs) and the
//   default send (CreateTransactionBothWays, two builds) against two range
//   proofs made by BulletproofOps::Generate; "assemble_ratio" (target at
//   most 1.2) and "both_ways_ratio" (at most 2.5).
#include <benchmark/benchmark.h>
#include <mw/crypto/Bulletproofs.h>
#include <random.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "wallet/assembly_fixture.h"
#include "wallet/coinselection_test_util.h"

namespace {

using assemblytest::AssemblyWallet;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// An even value drawn from about 100,000 of them: a wallet's coins seldom
// share one.
CAmount DistinctValue(FastRng& rng) {
    return 2 * (5000 + static_cast<CAmount>(rng.NextBelow(COIN / 2)));
}

// `count` confirmed outputs of distinct values, 100 to a transaction, paid
// to 50 addresses in turn.
std::unique_ptr<AssemblyWallet> WalletWithOutputs(size_t count) {
    StartBenchKeyContexts();
    auto w = std::make_unique<AssemblyWallet>();
    std::vector<CScript> scripts;
    for (int i = 0; i < 50; ++i) scripts.push_back(w->NewScript(OutputType::BECH32));
    FastRng rng(true);
    w->FundMany(
        count, [&](size_t) { return DistinctValue(rng); },
        [&](size_t i) { return scripts[i % scripts.size()]; });
    return w;
}

// `list_seconds`, when given, gains the time the listing took.
bool ListAndSelect(const AssemblyWallet& w, bool branch_and_bound,
                   double* list_seconds = nullptr) {
    const SelectionParams params = selectiontest::BenchmarkParams(branch_and_bound);
    const CoinControlSettings coin_control;
    LOCK(w.wallet->cs_wallet);
    const Clock::time_point start = Clock::now();
    std::vector<SpendableOutput> outputs;
    w.wallet->CollectAvailableOutputs(outputs, true, &coin_control, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    if (list_seconds != nullptr) *list_seconds += Seconds(start, Clock::now());
    SelectionCoinSet selected;
    CAmount value = 0;
    bool bnb_used = false;
    // Odd, so that neither solver finds an exact answer early.
    const bool found = w.wallet->SelectCoinsForTx(outputs, 50 * COIN + 12345, selected, value,
                                                  coin_control, params, bnb_used);
    benchmark::DoNotOptimize(value);
    return found;
}

// Runs `step` over `small`, then over `large`, in each iteration, telling
// it which (0 or 1); reports both times, their ratio and whether every step
// answered true (as `check_name`). Returns each wallet's total seconds.
template <typename Step>
std::array<double, 2> RunOnTwoWallets(benchmark::State& state, AssemblyWallet& small,
                                      AssemblyWallet& large, size_t small_count,
                                      size_t large_count, const char* check_name, Step step) {
    std::array<double, 2> seconds = {0, 0};
    bool ok = true;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        ok &= step(small, 0);
        const Clock::time_point middle = Clock::now();
        ok &= step(large, 1);
        const Clock::time_point end = Clock::now();
        seconds[0] += Seconds(start, middle);
        seconds[1] += Seconds(middle, end);
        state.SetIterationTime(Seconds(start, end));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_" + std::to_string(small_count)] = 1000 * seconds[0] / iterations;
    state.counters["ms_" + std::to_string(large_count)] = 1000 * seconds[1] / iterations;
    state.counters["ratio"] = seconds[1] / seconds[0];
    state.counters[check_name] = ok;
    return seconds;
}

// RunOnTwoWallets over wallets of `small_count` and `large_count` outputs.
template <typename Step>
std::array<double, 2> RunTwoSizes(benchmark::State& state, size_t small_count,
                                  size_t large_count, const char* check_name, Step step) {
    const std::unique_ptr<AssemblyWallet> small = WalletWithOutputs(small_count);
    const std::unique_ptr<AssemblyWallet> large = WalletWithOutputs(large_count);
    return RunOnTwoWallets(state, *small, *large, small_count, large_count, check_name, step);
}

// Lists the outputs and groups them both ways: one group per output, and by
// address. True when every output landed in a group of each kind.
bool ListAndGroup(const AssemblyWallet& w) {
    const CoinControlSettings coin_control;
    LOCK(w.wallet->cs_wallet);
    std::vector<SpendableOutput> outputs;
    w.wallet->CollectAvailableOutputs(outputs, true, &coin_control, 1, WALLET_MONEY_LIMIT,
                                      WALLET_MONEY_LIMIT, 0);
    bool whole = true;
    for (const bool separate : {true, false}) {
        const std::vector<SelectionGroup> groups =
            w.wallet->BuildOutputGroups(outputs, separate, 25);
        size_t coins = 0;
        for (const SelectionGroup& group : groups) coins += group.coins.size();
        whole &= coins == outputs.size() && !outputs.empty();
        benchmark::DoNotOptimize(groups.data());
    }
    return whole;
}

void ListAndGroup1kVs10k(benchmark::State& state) {
    RunTwoSizes(state, 1000, 10000, "grouped",
                [](const AssemblyWallet& w, int) { return ListAndGroup(w); });
}
void ListGroupSelectKnapsack10kVs100k(benchmark::State& state) {
    RunTwoSizes(state, 10000, 100000, "found",
                [](const AssemblyWallet& w, int) { return ListAndSelect(w, false); });
}
// Also splits each size's time into the listing and the rest (grouping and
// the selection passes): "list_ratio" and "group_select_ratio" are each
// part's 100,000 over its 10,000.
void ListGroupSelectBranchAndBound10kVs100k(benchmark::State& state) {
    std::array<double, 2> list_seconds = {0, 0};
    const std::array<double, 2> all_seconds =
        RunTwoSizes(state, 10000, 100000, "found", [&](const AssemblyWallet& w, int size) {
            return ListAndSelect(w, true, &list_seconds[size]);
        });
    if (list_seconds[0] <= 0 || all_seconds[0] <= list_seconds[0]) return;
    state.counters["list_ratio"] = list_seconds[1] / list_seconds[0];
    state.counters["group_select_ratio"] =
        (all_seconds[1] - list_seconds[1]) / (all_seconds[0] - list_seconds[0]);
}

// `count` confirmed P2WPKH coins of distinct values, 100 to a transaction,
// each paid to an address of its own; full key pools.
std::unique_ptr<AssemblyWallet> WalletWithOwnAddressCoins(size_t count, bool keep_answers) {
    StartBenchKeyContexts();
    auto w = std::make_unique<AssemblyWallet>();
    w->wallet->m_keep_spend_answers = keep_answers;
    FastRng rng(true);
    w->FundMany(
        count, [&](size_t) { return DistinctValue(rng); },
        [&](size_t) { return w->NewScript(OutputType::BECH32); });
    if (!w->Legacy().TopUp()) return nullptr;
    return w;
}

// One signed payment of 0.01 to a foreign address, as sendtoaddress asks.
bool BuildPayment(AssemblyWallet& w) {
    static const CScript payee = AssemblyWallet::ForeignScript();
    const std::vector<TxRecipient> recipients = {
        assemblytest::PayTo(ScriptOrStealth(payee), COIN / 100)};
    const AssemblyWallet::BothWaysBuild build =
        w.BuildBothWays(recipients, CoinControlSettings(), true);
    benchmark::DoNotOptimize(build.tx);
    return build.built && build.tx->vin.size() >= 1;
}

void BuildOnePayment(benchmark::State& state, bool keep_answers) {
    const std::unique_ptr<AssemblyWallet> small = WalletWithOwnAddressCoins(20, keep_answers);
    const std::unique_ptr<AssemblyWallet> large = WalletWithOwnAddressCoins(2000, keep_answers);
    if (!small || !large) {
        state.SkipWithError("the key pools could not be filled");
        return;
    }
    RunOnTwoWallets(state, *small, *large, 20, 2000, "built",
                    [](AssemblyWallet& w, int) { return BuildPayment(w); });
}

void BuildOnePayment20Vs2000Coins(benchmark::State& state) { BuildOnePayment(state, true); }
void BuildOnePayment20Vs2000CoinsDerivedAfresh(benchmark::State& state) {
    BuildOnePayment(state, false);
}

void MwebToMwebAssemblyVsTwoRangeProofs(benchmark::State& state) {
    StartBenchKeyContexts();
    AssemblyWallet w;
    w.FundMweb({3 * COIN});
    const StealthAddress to = w.Address(2);
    const std::vector<TxRecipient> recipients = {assemblytest::PayTo(to, COIN)};
    const CoinControlSettings coin_control = AssemblyWallet::AtRate();
    w.wallet->m_max_partial_spend_fee = 0;
    const secret_key_t<32> blind(mwtest::Secret(0x61).GetBigInt());
    const secret_key_t<32> nonce(mwtest::Secret(0x62).GetBigInt());
    const secret_key_t<32> rewind(mwtest::Secret(0x63).GetBigInt());
    const std::vector<uint8_t> extra(59, 0x5a);
    // A wallet made by the loader has full key pools; this one starts with
    // empty ones, and its first build would fill them (some thousand keys),
    // a cost of making the wallet rather than of building.
    if (!w.Legacy().TopUp()) {
        state.SkipWithError("the key pools could not be filled");
        return;
    }

    double proofs = 0, assemble = 0, both = 0;
    bool built = true;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < 2; ++i) {
            benchmark::DoNotOptimize(
                BulletproofOps::Generate(COIN, blind, nonce, rewind, BigInt<20>(), extra));
        }
        const Clock::time_point proved = Clock::now();
        bilingual_str error;
        built &= w.Build(recipients, coin_control, error).has_value();
        const Clock::time_point assembled = Clock::now();
        built &= w.BuildBothWays(recipients, coin_control, true).built;
        const Clock::time_point end = Clock::now();
        proofs += Seconds(start, proved);
        assemble += Seconds(proved, assembled);
        both += Seconds(assembled, end);
        state.SetIterationTime(Seconds(start, end));
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["ms_two_proofs"] = 1000 * proofs / iterations;
    state.counters["ms_assemble"] = 1000 * assemble / iterations;
    state.counters["ms_both_ways"] = 1000 * both / iterations;
    state.counters["assemble_ratio"] = assemble / proofs;
    state.counters["both_ways_ratio"] = both / proofs;
    state.counters["built"] = built;
}

}  // namespace

BENCHMARK(ListGroupSelectKnapsack10kVs100k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ListGroupSelectBranchAndBound10kVs100k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(ListAndGroup1kVs10k)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BuildOnePayment20Vs2000Coins)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BuildOnePayment20Vs2000CoinsDerivedAfresh)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(MwebToMwebAssemblyVsTwoRangeProofs)->UseManualTime()->Unit(benchmark::kMillisecond);
