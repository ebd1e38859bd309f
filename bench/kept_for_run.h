// Fixtures that benchmarks share through the whole run, and wallets that a
// benchmark puts in the process's list of loaded wallets for its own runs.
// A kept fixture is destroyed by the runner before main returns, the last
// kept first: a static of its own would be destroyed at exit in no useful
// order, after process-wide objects it still uses (a wallet's keys live in
// the secure memory pool). A wallet is listed, and a command row added to
// the process's table, only while the benchmark that needs it runs, so that
// every other benchmark finds the list and the table as a process starts
// with them (listwallets counts the wallets; a node started in process
// adds its own rows).
#ifndef TARNVALE_BENCH_KEPT_FOR_RUN_H
#define TARNVALE_BENCH_KEPT_FOR_RUN_H

#include <rpc/server.h>
#include <wallet/load.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace benchutil {

inline std::vector<std::shared_ptr<void>>& KeptFixtures() {
    static std::vector<std::shared_ptr<void>> kept;
    return kept;
}

// Keeps `fixture` until ReleaseKeptFixtures, as its only owner; returns a
// weak pointer to it (hold no shared one past the run).
template <typename T>
std::weak_ptr<T> KeepForRun(std::shared_ptr<T> fixture) {
    std::weak_ptr<T> kept = fixture;
    KeptFixtures().push_back(std::move(fixture));
    return kept;
}

// Called by the runner once every benchmark has run.
inline void ReleaseKeptFixtures() {
    std::vector<std::shared_ptr<void>>& kept = KeptFixtures();
    while (!kept.empty()) kept.pop_back();
}

// `wallet` in the list of loaded wallets while this object lives.
class ListedWallet {
public:
    explicit ListedWallet(std::shared_ptr<CWallet> wallet) : m_wallet(std::move(wallet)) {
        if (!RegisterLoadedWallet(m_wallet)) std::abort();
    }
    ~ListedWallet() {
        if (!DetachLoadedWallet(m_wallet, std::nullopt)) std::abort();
    }
    ListedWallet(const ListedWallet&) = delete;
    ListedWallet& operator=(const ListedWallet&) = delete;

    const std::shared_ptr<CWallet>& Wallet() const { return m_wallet; }

private:
    const std::shared_ptr<CWallet> m_wallet;
};

// `row` in the process's command table while this object lives.
class AddedCommandRow {
public:
    explicit AddedCommandRow(const CRPCCommand& row) : m_row(row) {
        g_rpcCommandTable.appendCommand(m_row.name, &m_row);
    }
    ~AddedCommandRow() { (void)g_rpcCommandTable.DropCommand(m_row.name, &m_row); }
    AddedCommandRow(const AddedCommandRow&) = delete;
    AddedCommandRow& operator=(const AddedCommandRow&) = delete;

    const CRPCCommand& Row() const { return m_row; }

private:
    const CRPCCommand& m_row;
};

struct BenchmarkHolds {
    std::vector<std::unique_ptr<ListedWallet>> wallets;
    std::vector<std::unique_ptr<AddedCommandRow>> rows;
    std::vector<std::shared_ptr<void>> objects;
};

inline BenchmarkHolds& HeldForBenchmark() {
    static BenchmarkHolds held;
    return held;
}

// Lists `wallet` until the benchmark running now has run (every run the
// library makes of it); a second call in the same benchmark does nothing.
inline void ListWhileBenchmarkRuns(const std::shared_ptr<CWallet>& wallet) {
    std::vector<std::unique_ptr<ListedWallet>>& wallets = HeldForBenchmark().wallets;
    if (std::any_of(wallets.begin(), wallets.end(),
                    [&](const auto& listed) { return listed->Wallet() == wallet; })) {
        return;
    }
    wallets.push_back(std::make_unique<ListedWallet>(wallet));
}

// Adds `row` to the command table until the benchmark running now has run;
// a second call in the same benchmark does nothing.
inline void AddRowWhileBenchmarkRuns(const CRPCCommand& row) {
    std::vector<std::unique_ptr<AddedCommandRow>>& rows = HeldForBenchmark().rows;
    if (std::any_of(rows.begin(), rows.end(),
                    [&](const auto& added) { return &added->Row() == &row; })) {
        return;
    }
    rows.push_back(std::make_unique<AddedCommandRow>(row));
}

// Keeps `object` until the benchmark running now has run, as its only
// owner; returns a weak pointer to it.
template <typename T>
std::weak_ptr<T> HoldWhileBenchmarkRuns(std::shared_ptr<T> object) {
    std::weak_ptr<T> held = object;
    HeldForBenchmark().objects.push_back(std::move(object));
    return held;
}

// Called by the runner after each benchmark's runs: the last added goes
// first.
inline void EndBenchmarkHolds() {
    BenchmarkHolds& held = HeldForBenchmark();
    while (!held.objects.empty()) held.objects.pop_back();
    while (!held.rows.empty()) held.rows.pop_back();
    while (!held.wallets.empty()) held.wallets.pop_back();
}

}  // namespace benchutil

#endif  // TARNVALE_BENCH_KEPT_FOR_RUN_H
