// Crash safety of the coins flush: a child process runs rounds of coin and
// extension-block changes, writing each round through small partial
// batches, and is ended at random, by "-dbcrashratio" or by SIGKILL. What it
// leaves must be one round's state exactly, or a write between two rounds
// whose every coin record holds its old or its new value, with the files
// the committed MMR info names intact.

#include <gtest/gtest.h>
#include <lib/chainstate_stack.h>
#include <lib/child_process.h>
#include <util/scratch_dir.h>

#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using testlib::Snapshot;

namespace {

constexpr uint32_t ROUNDS = 12;
constexpr uint64_t SEED = 20240611;

// With `draws_seed` the child's crash draws come from a fixed sequence.
std::vector<std::string> ChildArgs(const fs::path& dir, uint32_t rounds, int batch_size,
                                   int crash_ratio,
                                   std::optional<uint64_t> draws_seed = std::nullopt) {
    std::vector<std::string> args{TARNVALE_COINS_FLUSH_CHILD, dir.string(),
                                  std::to_string(SEED),       std::to_string(rounds),
                                  std::to_string(batch_size), std::to_string(crash_ratio)};
    if (draws_seed) args.push_back(std::to_string(*draws_seed));
    return args;
}

// The state after each round of a run without crash; [0] is the empty store.
const std::vector<Snapshot>& CleanRun() {
    static const std::vector<Snapshot> snapshots = [] {
        std::vector<Snapshot> out;
        ScratchDir dir;
        testlib::ChainStateStack stack(dir.Path());
        out.push_back(testlib::TakeSnapshot(stack.db->Store(), dir.Path()));
        for (uint32_t round = 1; round <= ROUNDS; ++round) {
            testlib::ApplyRound(*stack.tip, SEED, round);
            EXPECT_TRUE(stack.tip->WriteToParent());
            out.push_back(testlib::TakeSnapshot(stack.db->Store(), dir.Path()));
        }
        return out;
    }();
    return snapshots;
}

uint256 HashOf(const std::string& bytes) {
    uint256 h;
    std::copy(bytes.begin(), bytes.end(), h.data());
    return h;
}

// What a store left by a child holds, checked against the clean run.
// Returns the round it stands at (or moves from).
uint32_t CheckInvariants(const fs::path& dir, const std::string& context) {
    CLevelDBStore store(dir / "chainstate", 1 << 20, false, false, true);
    const Snapshot now = testlib::TakeSnapshot(store, dir);
    const std::vector<Snapshot>& clean = CleanRun();
    const auto best = now.records.find("B");
    const auto heads = now.records.find("H");

    if (heads == now.records.end()) {
        uint32_t round = 0;
        if (best != now.records.end()) {
            const std::optional<uint32_t> named = testlib::RoundOf(HashOf(best->second));
            EXPECT_TRUE(named && *named <= ROUNDS) << context;
            if (!named || *named > ROUNDS) return 0;
            round = *named;
        }
        EXPECT_EQ(now.records, clean[round].records) << context << " at round " << round;
        EXPECT_EQ(now.mmr_index, clean[round].mmr_index) << context;
        EXPECT_EQ(now.leaf_file, clean[round].leaf_file) << context;
        EXPECT_EQ(now.hash_file, clean[round].hash_file) << context;
        return round;
    }

    EXPECT_EQ(best, now.records.end()) << context << ": 'B' beside 'H'";
    // CompactSize 2, then the new and the old block.
    EXPECT_EQ(heads->second.size(), 65u) << context;
    if (heads->second.size() != 65) return 0;
    const std::optional<uint32_t> target = testlib::RoundOf(HashOf(heads->second.substr(1, 32)));
    EXPECT_TRUE(target && *target >= 1 && *target <= ROUNDS) << context;
    if (!target || *target < 1 || *target > ROUNDS) return 0;
    const uint32_t from = *target - 1;
    const uint256 old_tip = HashOf(heads->second.substr(33, 32));
    EXPECT_EQ(old_tip, from == 0 ? uint256() : testlib::RoundHash(from)) << context;

    const Snapshot& old_state = clean[from];
    const Snapshot& new_state = clean[*target];
    const auto old_coins = old_state.With('C');
    const auto new_coins = new_state.With('C');
    const auto coins = now.With('C');
    std::set<std::string> keys;
    for (const auto* m : {&old_coins, &new_coins, &coins}) {
        for (const auto& [k, v] : *m) keys.insert(k);
    }
    auto value_in = [](const std::map<std::string, std::string>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? std::optional<std::string>()
                             : std::optional<std::string>(it->second);
    };
    for (const std::string& k : keys) {
        const auto v = value_in(coins, k);
        EXPECT_TRUE(v == value_in(old_coins, k) || v == value_in(new_coins, k))
            << context << ": a coin record holds neither its old nor its new value";
    }
    // Everything else (extension-block records, MMR info) is the old state.
    EXPECT_EQ(now.Without("CH"), old_state.Without("CB")) << context;
    EXPECT_EQ(now.mmr_index, old_state.mmr_index) << context;
    EXPECT_EQ(now.leaf_file, old_state.leaf_file) << context;
    EXPECT_EQ(now.hash_file, old_state.hash_file) << context;
    return from;
}

}  // namespace

TEST(CoinsCrash, CrashRatioOneEndsTheProcessAfterTheFirstPartialBatch) {
    ScratchDir dir;
    testlib::ChildProcess child(ChildArgs(dir.Path(), 3, 0, 1));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string output = child.Output();
    EXPECT_NE(output.find("Simulating a crash. Goodbye.\n"), std::string::npos) << output;
    EXPECT_EQ(output.find("flushed"), std::string::npos) << output;

    {
        CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
        EXPECT_TRUE(db.GetBestBlock().IsNull());
        EXPECT_EQ(db.ReadHeadBlocks(), (std::vector<uint256>{testlib::RoundHash(1), uint256()}));
    }
    CheckInvariants(dir.Path(), "crash ratio 1");
}

TEST(CoinsCrash, AChildRunThroughGivesTheCleanState) {
    ScratchDir dir;
    testlib::ChildProcess child(ChildArgs(dir.Path(), ROUNDS, 1000, 0));
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << child.Output();
    EXPECT_EQ(CheckInvariants(dir.Path(), "run through"), ROUNDS);
}

namespace {

// `runs` children, every other one ended by "-dbcrashratio", the rest by
// SIGKILL at a random moment of a run. The crash draws of a ratio run come
// from a sequence fixed by its number, so the ratio runs end the same way
// every time: of the first five, three crash inside a write and two run
// through. The kills add moments of their own.
void EndChildrenAtRandom(int runs) {
    // How long a whole run takes, to spread the kills over it.
    std::chrono::microseconds run_time;
    {
        ScratchDir dir;
        const auto start = std::chrono::steady_clock::now();
        testlib::ChildProcess child(ChildArgs(dir.Path(), ROUNDS, 1000, 0));
        ASSERT_EQ(child.Wait(), 0);
        run_time = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - start);
    }

    std::mt19937_64 rng(SEED);
    std::map<std::string, int> outcomes;
    for (int run = 0; run < runs; ++run) {
        ScratchDir dir;
        const bool by_ratio = run % 2 == 0;
        const int batch_size = 200 + static_cast<int>(rng() % 2000);
        const int ratio = by_ratio ? 2 + static_cast<int>(rng() % 40) : 0;
        testlib::ChildProcess child(
            ChildArgs(dir.Path(), ROUNDS, batch_size, ratio,
                      by_ratio ? std::optional<uint64_t>(run) : std::nullopt));
        if (!by_ratio) {
            std::this_thread::sleep_for(
                std::chrono::microseconds(rng() % static_cast<uint64_t>(run_time.count() + 1)));
            child.Kill();
        }
        const int status = child.Wait();
        const std::string context = "run " + std::to_string(run) +
                                    (by_ratio ? " (ratio " : " (kill") +
                                    (by_ratio ? std::to_string(ratio) + ")" : ")");
        if (by_ratio) {
            ASSERT_TRUE(WIFEXITED(status)) << context;
            ASSERT_EQ(WEXITSTATUS(status), 0) << context;
        }
        CheckInvariants(dir.Path(), context);
        CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
        ++outcomes[db.ReadHeadBlocks().empty() ? "at a round" : "between rounds"];
        if (::testing::Test::HasFailure()) break;
    }
    // Both shapes were met; otherwise the runs prove little. The ratio runs
    // alone meet both, whatever the kills hit.
    EXPECT_GT(outcomes["between rounds"], 0);
    EXPECT_GT(outcomes["at a round"], 0);
}

}  // namespace

TEST(CoinsCrash, StateIsConsistentWhereverTheChildIsEnded) { EndChildrenAtRandom(10); }

// The long form, under the "crash" label (not part of the default run).
TEST(CoinsCrash, DISABLED_StateIsConsistentOverFiftyEndedChildren) { EndChildrenAtRandom(50); }
