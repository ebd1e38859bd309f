// A wallet killed (SIGKILL) while it connects blocks that pay it, in each
// file format, a legacy wallet and a descriptor wallet: the child
// (test/child/cwallet_block_child.cpp) connects the blocks of 36 paying transactions, some paying
// keys still in its pool (so that the pool retires them and tops up while the block is connected),
// and two peg-ins to its stealth address (each a coin record and the
// coin's own "tx" record), and is killed before one of its database steps. It connects them either
// as the start-up catch-up does, storing each block as the best block after
// it, or as the node's notification queue delivers them, all queued at
// once, so that each block's records wait to be written with the next
// block's and the best block is stored twice; or through the queue with a
// reorganisation: two blocks connected and disconnected again, their
// records waiting, before the branch that replaced them; or through the
// queue with the wallet encrypted while the first blocks' records wait.
// Whatever the step,
// the file holds every record of each block up to its stored best block,
// the records of a block are there all together or not at all, and the
// restart's catch-up brings back every paying transaction in its active
// block, the balance the chain pays and no key handed out before or paid
// by the chain.
#include <cwallet/chain_wallet.h>
#include <cwallet/kill_fixture.h>
#include <lib/child_process.h>
#include <sys/wait.h>
#include <util/strencodings.h>
#include <wallet/kill_child.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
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
    // The ids of the "tx" and the "mweb_coin" records.
    std::set<std::string> in_file;
    std::set<std::string> coins_in_file;
    std::map<std::string, int> in_wallet;
    CAmount trusted{-1}, pending{-1}, immature{-1};
    std::vector<std::string> new_addresses;
    std::optional<bool> descriptors;
    bool encrypted{false};
};

// What a connecting child printed: its steps and, in the queued mode, each
// commit that wrote "tx" records.
struct TxCommit {
    long first_write_step{-1};
    long commit_step{-1};
    long records{0};
};
struct Connection {
    long steps{-1};
    std::vector<TxCommit> tx_commits;
    // The encrypt mode: whether records waited when it encrypted, and the
    // spend keys of the wallet's coins then.
    int carried{-1};
    std::vector<std::string> spend_keys;
    bool encryption_failed{false};
};

Connection ConnectionOf(const ChildRun& run) {
    Connection connection;
    for (const std::string& line : run.lines) {
        (void)std::sscanf(line.c_str(), "connected steps %ld", &connection.steps);
        (void)std::sscanf(line.c_str(), "carried %d", &connection.carried);
        char key[129] = {};
        if (std::sscanf(line.c_str(), "spendkey %128s", key) == 1) {
            connection.spend_keys.push_back(key);
        }
        if (line == "encryption failed") connection.encryption_failed = true;
        TxCommit commit;
        if (std::sscanf(line.c_str(), "tx commit %ld %ld %ld", &commit.first_write_step,
                        &commit.commit_step, &commit.records) == 3) {
            connection.tx_commits.push_back(commit);
        }
    }
    return connection;
}

class BlockConnectionKills : public NodeWalletKills {
protected:
    BlockConnectionKills() : NodeWalletKills(TARNVALE_CWALLET_BLOCK_CHILD) {}

    // Makes the pristine node and wallet, a descriptor wallet or a legacy
    // one, for the runs that follow.
    void Make(bool descriptors) {
        m_wallet_format = Format() + (descriptors ? "-descriptors" : "");
        m_descriptors = descriptors;
        fs::remove_all(Pristine("node"));
        fs::remove_all(Pristine("wallet"));
        m_height_of.clear();
        m_pays.clear();
        m_coins.clear();
        m_handed_out.clear();
        m_stale.clear();
        m_paid = 0;
        fs::create_directories(Pristine("node"));
        const ChildRun made = RunChild(
            {"make", m_wallet_format, PathText(Pristine("node")), PathText(Pristine("wallet"))});
        ASSERT_TRUE(ExitedWith(made.status, 0));
        for (const std::string& line : made.lines) {
            char text[65] = {};
            int height = 0;
            if (std::sscanf(line.c_str(), "block %d %64s", &height, text) == 2) {
                m_height_of[text] = height;
            } else if (std::sscanf(line.c_str(), "pays %d %64s", &height, text) == 2) {
                m_pays[height].insert(text);
            } else if (std::sscanf(line.c_str(), "coin %d %64s", &height, text) == 2) {
                m_coins[height].insert(text);
            } else if (std::sscanf(line.c_str(), "stale %d %64s", &height, text) == 2) {
                m_stale.push_back(text);
            } else if (std::sscanf(line.c_str(), "address %64s", text) == 1 ||
                       std::sscanf(line.c_str(), "pooled %64s", text) == 1) {
                m_handed_out.insert(text);
            } else {
                long long paid = 0;
                if (std::sscanf(line.c_str(), "paid %lld", &paid) == 1) m_paid = paid;
            }
        }
        ASSERT_EQ(m_pays.size(), 5u);
        // A descriptor wallet has no stealth address, so no peg-ins.
        ASSERT_EQ(m_handed_out.size(), descriptors ? 6u : 7u);
        ASSERT_EQ(m_coins.size(), descriptors ? 0u : 2u);
        ASSERT_EQ(m_stale.size(), 2u);
        ASSERT_GT(m_paid, 0);
    }

    // A fresh copy of the node and the wallet, connected by the child in
    // `mode` ("connect", "queued" or "reorg") killed before `kill_at` (-1:
    // never).
    ChildRun Connect(const std::string& mode, long kill_at) {
        CopyPristineToWork();
        std::vector<std::string> args{mode, m_wallet_format, PathText(Work("node")),
                                      PathText(Work("wallet")), std::to_string(kill_at)};
        if (mode == "reorg") args.insert(args.end(), m_stale.begin(), m_stale.end());
        return RunChild(args);
    }

    // The records the active chain pays at `from` through `to`.
    size_t PaysBetween(int from, int to) const {
        size_t count = 0;
        for (const auto& [height, txids] : m_pays) {
            if (height >= from && height <= to) count += txids.size();
        }
        return count;
    }
    int Tip() const {
        int tip = 0;
        for (const auto& [hash, height] : m_height_of) tip = std::max(tip, height);
        return tip;
    }

    Restart Check() {
        const ChildRun run =
            RunChild({"check", m_wallet_format, PathText(Work("node")), PathText(Work("wallet"))});
        EXPECT_TRUE(ExitedWith(run.status, 0));
        Restart restart;
        bool done = false;
        for (const std::string& line : run.lines) {
            char text[65] = {};
            int height = 0;
            if (std::sscanf(line.c_str(), "best %64s", text) == 1) restart.best = text;
            int descriptors = -1;
            if (std::sscanf(line.c_str(), "descriptors %d", &descriptors) == 1) {
                restart.descriptors = descriptors == 1;
            }
            if (std::sscanf(line.c_str(), "file %64s", text) == 1) restart.in_file.insert(text);
            if (std::sscanf(line.c_str(), "coin %64s", text) == 1) {
                restart.coins_in_file.insert(text);
            }
            if (std::sscanf(line.c_str(), "wallet %64s %d", text, &height) == 2) {
                restart.in_wallet[text] = height;
            }
            if (std::sscanf(line.c_str(), "new %64s", text) == 1) {
                restart.new_addresses.push_back(text);
            }
            long long trusted = 0, pending = 0, immature = 0;
            if (std::sscanf(line.c_str(), "balance %lld %lld %lld", &trusted, &pending,
                            &immature) == 3) {
                restart.trusted = trusted;
                restart.pending = pending;
                restart.immature = immature;
            }
            if (line == "encrypted") restart.encrypted = true;
            if (line == "done") done = true;
        }
        EXPECT_TRUE(done);
        return restart;
    }

    // The invariants after a kill; true when the file lacked some paying
    // record that the catch-up brought back.
    bool ExpectNothingLost(const Restart& restart, const std::string& when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(restart.descriptors, m_descriptors);
        const auto best = m_height_of.find(restart.best);
        EXPECT_NE(best, m_height_of.end()) << "stored best block " << restart.best;
        const int best_height = best == m_height_of.end() ? 0 : best->second;
        bool brought_back = false;
        for (const auto& [height, txids] : m_pays) {
            size_t in_file = 0;
            static const std::set<std::string> none;
            const auto with_coins = m_coins.find(height);
            const std::set<std::string>& coins =
                with_coins == m_coins.end() ? none : with_coins->second;
            for (const std::string& id : coins) in_file += restart.coins_in_file.count(id);
            const size_t records = txids.size() + coins.size();
            for (const std::string& txid : txids) {
                in_file += restart.in_file.count(txid);
                const auto found = restart.in_wallet.find(txid);
                EXPECT_NE(found, restart.in_wallet.end()) << txid << " of block " << height;
                if (found != restart.in_wallet.end()) {
                    EXPECT_EQ(found->second, height) << txid;
                }
            }
            EXPECT_TRUE(in_file == 0 || in_file == records)
                << in_file << " of the " << records << " records of block " << height;
            if (height <= best_height) {
                EXPECT_EQ(in_file, records) << "block " << height << " is below the best block";
            }
            brought_back |= in_file < records;
        }
        EXPECT_EQ(restart.trusted, m_paid);
        EXPECT_EQ(restart.pending, 0);
        EXPECT_EQ(restart.immature, 0);
        EXPECT_FALSE(restart.new_addresses.empty());
        std::set<std::string> seen;
        for (const std::string& address : restart.new_addresses) {
            EXPECT_EQ(m_handed_out.count(address), 0u)
                << address << " was handed out before or paid by the chain";
            EXPECT_TRUE(seen.insert(address).second) << address << " handed out twice";
        }
        return brought_back;
    }

    // Runs `run` over a legacy wallet, then over a descriptor wallet (whose
    // top-ups write descriptor caches instead of pool entries), each made
    // afresh; stops at the first failure.
    template <typename Run>
    void ForEachWalletKind(Run run) {
        for (const bool descriptors : {false, true}) {
            SCOPED_TRACE(descriptors ? "descriptor wallet" : "legacy wallet");
            Make(descriptors);
            if (HasFailure()) return;
            run();
            if (HasFailure()) return;
        }
    }

    // Kills the child in `mode` before each of a sample of its steps (every
    // step in the long runs: their first and last among them) and checks
    // each restart; the uninterrupted run is returned.
    // `after_whole` looks at the uninterrupted run's work copy and restart.
    Connection KillAtSampledSteps(
        const std::string& mode,
        const std::function<void(const Connection&, const Restart&)>& after_whole = nullptr) {
        const ChildRun whole_run = Connect(mode, -1);
        EXPECT_TRUE(ExitedWith(whole_run.status, 0));
        const Connection whole = ConnectionOf(whole_run);
        EXPECT_GT(whole.steps, 0);
        if (whole.steps <= 0) return whole;
        const Restart restart = Check();
        EXPECT_FALSE(ExpectNothingLost(restart, "not killed"));
        if (after_whole) after_whole(whole, restart);

        // Also, around each commit of records that waited: before its
        // first record, amid them, before the commit and the step after it.
        std::set<long> kill_steps;
        if (std::getenv("TARNVALE_TEST_SOAK")) {
            for (long step = 0; step < whole.steps; ++step) kill_steps.insert(step);
        } else {
            for (long i = 0; i < 10; ++i) kill_steps.insert(i * (whole.steps - 1) / 9);
            for (const TxCommit& commit : whole.tx_commits) {
                for (const long step :
                     {commit.first_write_step, (commit.first_write_step + commit.commit_step) / 2,
                      commit.commit_step, commit.commit_step + 1}) {
                    if (step >= 0 && step < whole.steps) kill_steps.insert(step);
                }
            }
        }
        int brought_back = 0;
        for (const long step : kill_steps) {
            const std::string when =
                "killed before step " + std::to_string(step) + " of " + std::to_string(whole.steps);
            const ChildRun killed = Connect(mode, step);
            EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << when;
            brought_back += ExpectNothingLost(Check(), when) ? 1 : 0;
            if (testing::Test::HasFailure()) break;
        }
        // Killed early, the file lacks blocks that the restart connects again.
        EXPECT_GT(brought_back, 0);
        const std::string kind = m_descriptors ? "descriptors_" : "legacy_";
        RecordProperty(kind + "steps", static_cast<int>(whole.steps));
        RecordProperty(kind + "kills_brought_back", brought_back);
        return whole;
    }

    // The child's format argument: the file format, and the wallet's kind.
    std::string m_wallet_format;
    bool m_descriptors{false};
    std::map<std::string, int> m_height_of;
    std::map<int, std::set<std::string>> m_pays;
    std::map<int, std::set<std::string>> m_coins;
    // Handed out by the wallet, or by its copy from the wallet's pool.
    std::set<std::string> m_handed_out;
    std::vector<std::string> m_stale;
    CAmount m_paid{0};
};

TEST_P(BlockConnectionKills, KilledBeforeAnyStepARestartHasEveryPayment) {
    ForEachWalletKind([&] { (void)KillAtSampledSteps("connect"); });
}

// Killed while the records of blocks already delivered wait in memory for
// a later block's commit, or between that commit and the best block.
TEST_P(BlockConnectionKills, KilledWhileBlocksWaitInTheQueueARestartHasEveryPayment) {
    ForEachWalletKind([&] {
        const Connection whole = KillAtSampledSteps("queued");
        // The blocks up to the first stored best block were written in one
        // commit; the rest in another, at the last block.
        ASSERT_EQ(whole.tx_commits.size(), 2u);
        EXPECT_EQ(whole.tx_commits[0].records, static_cast<long>(PaysBetween(0, Tip() - 2)));
        EXPECT_EQ(whole.tx_commits[1].records, static_cast<long>(PaysBetween(Tip() - 1, Tip())));
    });
}

// Killed while the records of a reorganisation wait: of blocks connected
// and disconnected again, and of the branch connected after them.
TEST_P(BlockConnectionKills, KilledWhileAReorganisationWaitsInTheQueueARestartHasEveryPayment) {
    ForEachWalletKind([&] {
        const Connection whole = KillAtSampledSteps("reorg");
        // Up to the branch point; the replaced blocks' records, written once
        // as the disconnection left them; the branch.
        const int fork = Tip() - 3;
        ASSERT_EQ(whole.tx_commits.size(), 3u);
        EXPECT_EQ(whole.tx_commits[0].records, static_cast<long>(PaysBetween(0, fork)));
        EXPECT_EQ(whole.tx_commits[1].records, static_cast<long>(PaysBetween(fork + 1, fork + 1)));
        EXPECT_EQ(whole.tx_commits[2].records, static_cast<long>(PaysBetween(fork + 1, Tip())));
    });
}

// Killed while the wallet is encrypted from the queue with the records of
// the blocks before it still in memory (among them an extension-block coin
// with its spend key): those records are written first, in a commit of
// their own, so nothing is lost, and none of them carries a spend key into
// the encrypted file.
TEST_P(BlockConnectionKills, KilledWhileEncryptingWithBlockRecordsWaitingARestartHasEveryPayment) {
    Make(false);
    ASSERT_FALSE(HasFailure());
    const Connection whole = KillAtSampledSteps("encrypt", [&](const Connection& run,
                                                               const Restart& restart) {
        EXPECT_EQ(run.carried, 1) << "no records waited when the wallet was encrypted";
        EXPECT_FALSE(run.encryption_failed);
        EXPECT_TRUE(restart.encrypted);
        ASSERT_FALSE(run.spend_keys.empty());
        for (const std::string& hex : run.spend_keys) {
            const std::vector<unsigned char> key = HexToBytesFromString(hex);
            for (const auto& entry : fs::recursive_directory_iterator(Work("wallet"))) {
                if (!entry.is_regular_file()) continue;
                std::ifstream in(entry.path(), std::ios::binary);
                const std::string data((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                EXPECT_EQ(std::search(data.begin(), data.end(), key.begin(), key.end()), data.end())
                    << "spend key " << hex << " in " << fs::PathToString(entry.path());
            }
        }
    });
    // The records that waited went out in a commit before the encryption's.
    ASSERT_FALSE(whole.tx_commits.empty());
    EXPECT_EQ(whole.tx_commits[0].records, static_cast<long>(PaysBetween(0, Tip() - 4)));
}

INSTANTIATE_TEST_SUITE_P(Formats, BlockConnectionKills, testing::ValuesIn(FORMATS),
                         FormatParamName);

}  // namespace
