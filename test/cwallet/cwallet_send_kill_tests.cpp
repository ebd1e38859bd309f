// A wallet killed (SIGKILL) while it sends, in each file format: the child
// (test/child/cwallet_send_child.cpp) makes four payments, each of which
// takes a change key from the pool, tops the pool up and writes its record
// in one database transaction, and is killed before one of its database
// steps. Whatever the step, every payment the node's pool held at the kill
// and every payment the child reported sent is in the file, and the change
// key of every payment in the file is the wallet's and out of its pool, so
// that it is never handed out again.
#include <cwallet/chain_wallet.h>
#include <lib/child_process.h>
#include <util/scratch_dir.h>
#include <cwallet/kill_fixture.h>
#include <wallet/kill_child.h>

#include <sys/wait.h>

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

// What the send mode printed.
struct Sends {
    std::set<std::string> sent;
    std::set<std::string> pooled_at_kill;
    long steps{-1};
};

// What the check mode saw: the records and key-pool entries in the file,
// then each record's outputs not paying the payee, with whether the
// restarted wallet can spend them.
struct Restart {
    std::set<std::string> in_file;
    std::set<std::string> pool_keys;
    std::map<std::string, std::vector<std::pair<std::string, bool>>> change_of;
};

class SendKills : public NodeWalletKills {
protected:
    SendKills() : NodeWalletKills(TARNVALE_CWALLET_SEND_CHILD) {}

    void SetUp() override {
        const ChildRun made = RunChild({"make", Format(), PathText(Pristine("node")),
                                        PathText(Pristine("wallet"))});
        ASSERT_TRUE(ExitedWith(made.status, 0));
    }


    // A fresh copy of the node and the wallet, sent from by the child
    // killed before `kill_at` (-1: never).
    Sends Send(long kill_at, int& status) {
        CopyPristineToWork();
        const ChildRun run = RunChild({"send", Format(), PathText(Work("node")),
                                       PathText(Work("wallet")), std::to_string(kill_at)});
        status = run.status;
        Sends sends;
        for (const std::string& line : run.lines) {
            char text[65] = {};
            if (std::sscanf(line.c_str(), "sent steps %ld", &sends.steps) == 1) continue;
            if (std::sscanf(line.c_str(), "sent %64s", text) == 1) sends.sent.insert(text);
            if (std::sscanf(line.c_str(), "pool %64s", text) == 1) {
                sends.pooled_at_kill.insert(text);
            }
        }
        return sends;
    }

    Restart Check() {
        const ChildRun run =
            RunChild({"check", Format(), PathText(Work("node")), PathText(Work("wallet"))});
        EXPECT_TRUE(ExitedWith(run.status, 0));
        Restart restart;
        bool done = false;
        for (const std::string& line : run.lines) {
            char text[65] = {};
            char key[65] = {};
            int mine = 0;
            if (std::sscanf(line.c_str(), "file %64s", text) == 1) restart.in_file.insert(text);
            if (std::sscanf(line.c_str(), "pooled %64s", text) == 1) {
                restart.pool_keys.insert(text);
            }
            if (std::sscanf(line.c_str(), "change %64s %64s %d", text, key, &mine) == 3) {
                restart.change_of[text].emplace_back(key, mine == 1);
            }
            if (line == "done") done = true;
        }
        EXPECT_TRUE(done);
        return restart;
    }

    // The invariants after a kill (or none).
    void ExpectNothingLost(const Sends& sends, const Restart& restart, const std::string& when) {
        SCOPED_TRACE(when);
        for (const std::string& txid : sends.sent) {
            EXPECT_EQ(restart.in_file.count(txid), 1u) << "sent " << txid;
        }
        for (const std::string& txid : sends.pooled_at_kill) {
            EXPECT_EQ(restart.in_file.count(txid), 1u) << "broadcast " << txid;
        }
        for (const std::string& txid : restart.in_file) {
            const auto change = restart.change_of.find(txid);
            if (change == restart.change_of.end()) continue;  // not a payment
            for (const auto& [key, mine] : change->second) {
                EXPECT_TRUE(mine) << "the change of " << txid;
                EXPECT_EQ(restart.pool_keys.count(key), 0u)
                    << "the change key of " << txid << " is in the pool again";
            }
        }
    }
};

TEST_P(SendKills, KilledBeforeAnyStepNoBroadcastPaymentOrItsChangeKeyIsLost) {
    int status = 0;
    const Sends whole = Send(-1, status);
    ASSERT_TRUE(ExitedWith(status, 0));
    ASSERT_EQ(whole.sent.size(), 4u);
    ASSERT_GT(whole.steps, 0);
    const Restart uninterrupted = Check();
    ExpectNothingLost(whole, uninterrupted, "not killed");
    size_t payments_with_change = 0;
    for (const std::string& txid : whole.sent) {
        payments_with_change += uninterrupted.change_of.count(txid);
    }
    EXPECT_EQ(payments_with_change, 4u);

    // Every step in the long runs; else a spread over the sends, the first
    // and the last step among them.
    std::set<long> kill_steps;
    if (std::getenv("TARNVALE_TEST_SOAK")) {
        for (long step = 0; step < whole.steps; ++step) kill_steps.insert(step);
    } else {
        for (long i = 0; i < 6; ++i) kill_steps.insert(i * (whole.steps - 1) / 5);
    }
    size_t broadcast_at_kill = 0;
    for (const long step : kill_steps) {
        const Sends killed = Send(step, status);
        const std::string when =
            "killed before step " + std::to_string(step) + " of " + std::to_string(whole.steps);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << when;
        broadcast_at_kill += killed.pooled_at_kill.size();
        ExpectNothingLost(killed, Check(), when);
    }
    // Some kill fell after a broadcast, so the check above had one to look
    // for.
    EXPECT_GT(broadcast_at_kill, 0u);
    RecordProperty("steps", static_cast<int>(whole.steps));
}

INSTANTIATE_TEST_SUITE_P(Formats, SendKills, testing::ValuesIn(FORMATS), FormatParamName);

}  // namespace
