// A wallet killed (SIGKILL) while it connects blocks that pay it, in each
// file format: the child (test/child/cwallet_block_child.cpp) connects five
// blocks of six paying transactions, storing each block as the best block
// after it, and is killed before one of its database steps. Whatever the
// step, the file holds every record of each block up to its stored best
// block, the records of a block are there all together or not at all, and
// the restart's catch-up brings back every paying transaction in its block.
#include <cwallet/chain_wallet.h>
#include <lib/child_process.h>
#include <util/scratch_dir.h>
#include <cwallet/kill_fixture.h>
#include <wallet/kill_child.h>

#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace cwallettest;

using killchild::ChildRun;
using killchild::ExitedWith;

// What the check mode saw: the stored best block and the records in the
// file before the restart's catch-up, then the records after it with the
// height of their block.
struct Restart {
    std::string best;
    std::set<std::string> in_file;
    std::map<std::string, int> in_wallet;
};

class BlockConnectionKills : public NodeWalletKills {
protected:
    BlockConnectionKills() : NodeWalletKills(TARNVALE_CWALLET_BLOCK_CHILD) {}

    void SetUp() override {
        fs::create_directories(Pristine("node"));
        const ChildRun made = RunChild({"make", Format(), PathText(Pristine("node")),
                                        PathText(Pristine("wallet"))});
        ASSERT_TRUE(ExitedWith(made.status, 0));
        for (const std::string& line : made.lines) {
            char text[65] = {};
            int height = 0;
            if (std::sscanf(line.c_str(), "block %d %64s", &height, text) == 2) {
                m_height_of[text] = height;
            } else if (std::sscanf(line.c_str(), "pays %d %64s", &height, text) == 2) {
                m_pays[height].insert(text);
            }
        }
        ASSERT_EQ(m_pays.size(), 5u);
    }


    // A fresh copy of the node and the wallet, connected by the child
    // killed before `kill_at` (-1: never); the child's status.
    ChildRun Connect(long kill_at) {
        CopyPristineToWork();
        return RunChild({"connect", Format(), PathText(Work("node")), PathText(Work("wallet")),
                         std::to_string(kill_at)});
    }

    Restart Check() {
        const ChildRun run =
            RunChild({"check", Format(), PathText(Work("node")), PathText(Work("wallet"))});
        EXPECT_TRUE(ExitedWith(run.status, 0));
        Restart restart;
        bool done = false;
        for (const std::string& line : run.lines) {
            char text[65] = {};
            int height = 0;
            if (std::sscanf(line.c_str(), "best %64s", text) == 1) restart.best = text;
            if (std::sscanf(line.c_str(), "file %64s", text) == 1) restart.in_file.insert(text);
            if (std::sscanf(line.c_str(), "wallet %64s %d", text, &height) == 2) {
                restart.in_wallet[text] = height;
            }
            if (line == "done") done = true;
        }
        EXPECT_TRUE(done);
        return restart;
    }

    // The invariants after a kill; true when the file lacked some paying
    // record that the catch-up brought back.
    bool ExpectNothingLost(const Restart& restart, const std::string& when) {
        SCOPED_TRACE(when);
        const auto best = m_height_of.find(restart.best);
        EXPECT_NE(best, m_height_of.end()) << "stored best block " << restart.best;
        const int best_height = best == m_height_of.end() ? 0 : best->second;
        bool brought_back = false;
        for (const auto& [height, txids] : m_pays) {
            size_t in_file = 0;
            for (const std::string& txid : txids) {
                in_file += restart.in_file.count(txid);
                const auto found = restart.in_wallet.find(txid);
                EXPECT_NE(found, restart.in_wallet.end()) << txid << " of block " << height;
                if (found != restart.in_wallet.end()) EXPECT_EQ(found->second, height) << txid;
            }
            EXPECT_TRUE(in_file == 0 || in_file == txids.size())
                << in_file << " of the " << txids.size() << " records of block " << height;
            if (height <= best_height) {
                EXPECT_EQ(in_file, txids.size()) << "block " << height << " is below the best block";
            }
            brought_back |= in_file < txids.size();
        }
        return brought_back;
    }

    std::map<std::string, int> m_height_of;
    std::map<int, std::set<std::string>> m_pays;
};

TEST_P(BlockConnectionKills, KilledBeforeAnyStepARestartHasEveryPayment) {
    const ChildRun whole = Connect(-1);
    ASSERT_TRUE(ExitedWith(whole.status, 0));
    long steps = -1;
    for (const std::string& line : whole.lines) {
        (void)std::sscanf(line.c_str(), "connected steps %ld", &steps);
    }
    ASSERT_GT(steps, 0);
    const Restart uninterrupted = Check();
    EXPECT_FALSE(ExpectNothingLost(uninterrupted, "not killed"));

    // Every step in the long runs; else a spread over the whole connection,
    // its first and its last step among them.
    std::set<long> kill_steps;
    if (std::getenv("TARNVALE_TEST_SOAK")) {
        for (long step = 0; step < steps; ++step) kill_steps.insert(step);
    } else {
        for (long i = 0; i < 10; ++i) kill_steps.insert(i * (steps - 1) / 9);
    }
    int brought_back = 0;
    for (const long step : kill_steps) {
        const ChildRun killed = Connect(step);
        ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL)
            << "step " << step << " of " << steps;
        brought_back += ExpectNothingLost(
            Check(), "killed before step " + std::to_string(step) + " of " + std::to_string(steps))
                            ? 1
                            : 0;
    }
    // Killed early, the file lacks blocks that the restart connects again.
    EXPECT_GT(brought_back, 0);
    RecordProperty("steps", static_cast<int>(steps));
    RecordProperty("kills_brought_back", brought_back);
}

INSTANTIATE_TEST_SUITE_P(Formats, BlockConnectionKills, testing::ValuesIn(FORMATS),
                         FormatParamName);

}  // namespace
