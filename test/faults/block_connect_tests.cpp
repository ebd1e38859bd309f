// Storing and connecting a new block, then flushing the chain state, with
// a system call failing at its Nth call, for every N until the block goes
// through. Run under `fiu-run -x`.
//
// A failed write, sync or rename must never pass for a success: the block
// is refused or the flush fails, and either way the node reports a fatal
// error and asks to shut down. Restarted on its data directory, the node
// reaches the last committed state: the parent's tip or the block's, with
// the coins and extension-block state of a clean node fed the same blocks
// up to that tip. The node restarts after a clean stop; and after a child
// process that failed the call is killed right away, which flushes
// nothing, for a sample of N past the extension block's activation (every
// N under the "crash" label).
#include <faults/fault_points.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/child_process.h>
#include <lib/crash_evidence.h>
#include <lib/peg_in_block.h>
#include <lib/raw_block_file.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <shutdown_request.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using BlockRef = std::shared_ptr<const CBlock>;

// The state of a clean node fed `blocks`, by tip: the same blocks give the
// same state, so each tip is built once.
const testlib::ChainStateSnapshot& CleanState(std::map<uint256, testlib::ChainStateSnapshot>& known,
                                              const std::vector<BlockRef>& blocks) {
    const uint256 tip = blocks.back()->GetHash();
    const auto it = known.find(tip);
    if (it != known.end()) return it->second;
    testlib::RegtestFixture clean;
    for (const BlockRef& block : blocks) EXPECT_TRUE(clean.Process(block));
    return known.emplace(tip, clean.Snapshot()).first->second;
}

TEST(BlockConnectFaults, EveryFailedCallIsFatal) {
    // A tip outside initial download has its files committed on a helper.
    const faults::ActingForThread acting(FlatFileSyncAhead::InSync);
    struct Point {
        const char* name;
        // Storing, connecting or flushing the block reaches it.
        bool reached;
    };
    const Point points[] = {
        {"posix/io/rw/write", true},
        {"posix/io/sync/fsync", true},
        {"posix/io/sync/fdatasync", true},
        {"posix/io/dir/rename", false},
    };
    for (const auto& [point, reached] : points) {
        bool ran_through = false;
        int failures = 0;
        std::map<uint256, testlib::ChainStateSnapshot> clean_states;
        // A block and a flush make far fewer calls than this bound.
        for (int n = 1; n < 500 && !ran_through; ++n) {
            const std::string what = std::string(point) + " #" + std::to_string(n);
            SCOPED_TRACE(what);
            ScratchDir dir;
            testlib::RegtestFixtureOptions reopen;
            reopen.reopen = dir.Path();
            auto node = std::make_unique<testlib::RegtestFixture>(reopen);
            std::vector<BlockRef> fed = node->MineBlocks(3);
            const BlockRef block = node->MakeBlock();
            fed.push_back(block);

            bool processed = false;
            bool flushed = false;
            bool failed_a_call = false;
            std::string log_text;
            {
                LogCapture log;
                faults::Arm(point, n);
                processed = node->Process(block);
                BlockCheckState state;
                flushed = node->State().FlushStateToDisk(testlib::RegtestFixture::Params(), state,
                                                         FlushMode::Always);
                failed_a_call = faults::g_calls >= n;
                faults::Disarm(point);
                log_text = log.NewText();
            }
            if (!failed_a_call) {
                ran_through = true;
                EXPECT_TRUE(processed && flushed);
                EXPECT_EQ(node->Tip()->GetBlockHash(), block->GetHash());
                EXPECT_FALSE(IsShutdownPending());
            } else {
                ++failures;
                EXPECT_FALSE(processed && flushed) << "a failed call passed for a success";
                EXPECT_TRUE(IsShutdownPending());
                EXPECT_NE(log_text.find("*** "), std::string::npos) << log_text;
            }
            CancelShutdownRequest();

            // The node stops as after a fatal error, and starts again.
            node.reset();
            testlib::ChainStateSnapshot restarted;
            int height = -1;
            try {
                testlib::RegtestFixture again(reopen);
                height = again.Height();
                restarted = again.Snapshot();
            } catch (const std::exception& e) {
                ADD_FAILURE() << "the restart failed: " << e.what();
                continue;
            }
            CancelShutdownRequest();
            ASSERT_GE(height, 3);
            ASSERT_LE(height, 4);
            if (!failed_a_call) {
                EXPECT_EQ(height, 4);
            }
            fed.resize(height);
            EXPECT_EQ(restarted, CleanState(clean_states, fed)) << "restarted at height " << height;
        }
        EXPECT_TRUE(ran_through) << point;
        EXPECT_EQ(failures > 0, reached) << point << ": " << failures << " failing calls";
    }
}

// The node the killed children start from, prepared once per process: a
// data directory at the height below the extension block's activation,
// left by a clean stop, and a raw file of the next two blocks: a peg-in,
// then an extension-only transaction that spends it and pegs out. The
// child connects the first and fails a call in the second; `clean` is the
// miner's state at both tips.
constexpr int BASE_HEIGHT = 431;

struct PreparedNode {
    ScratchDir dir;
    fs::path base;
    fs::path blocks;
    std::vector<BlockRef> fed;
    std::map<int, testlib::ChainStateSnapshot> clean;
};

const PreparedNode& Prepared() {
    static const std::unique_ptr<PreparedNode> prepared = [] {
        auto out = std::make_unique<PreparedNode>();
        out->base = out->dir.Path() / "base";
        out->blocks = out->dir.Path() / "blocks.dat";
        fs::create_directories(out->base);
        testlib::RegtestFixtureOptions options;
        options.reopen = out->base;
        { testlib::RegtestFixture(options).MineBlocks(BASE_HEIGHT); }

        options.reopen = out->dir.Path() / "miner";
        std::filesystem::copy(out->base, options.reopen, std::filesystem::copy_options::recursive);
        testlib::RegtestFixture miner(options);
        mwtest::MwebTxFactory factory;
        mwtest::BuiltMwebTx pegin;
        out->fed.push_back(
            miner.MineBlock(testlib::PegInContents(miner, factory, 1, 40 * COIN, pegin)));
        out->clean[BASE_HEIGHT + 1] = miner.Snapshot();
        const mwtest::BuiltMwebTx spend =
            factory.Spend(pegin.coins, {15 * COIN}, 1000,
                          {PegOutCoin(25 * COIN - 1000, testlib::TrueWitnessProgram())});
        testlib::BlockContents second;
        second.mweb_txs = {spend.tx};
        second.coinbase_bonus = 1000;
        out->fed.push_back(miner.MineBlock(second));
        if (!out->fed.back()->mweb_block) throw std::runtime_error("no extension block");
        out->clean[BASE_HEIGHT + 2] = miner.Snapshot();
        testlib::WriteRawBlockFile(out->blocks, out->fed);
        return out;
    }();
    return *prepared;
}

struct ChildReport {
    int calls = -1;
    int processed = 0;
    int flushed = 0;
    int shutdown = 0;
    int fatal = 0;
    int height = -1;
};

// A point failing in the child, outside or during initial download, when
// the block's index entries reach the disk without a sync.
struct KillCase {
    const char* point;
    bool initial_download;
};

std::string Describe(const KillCase& c, int n) {
    return std::string(c.point) + (c.initial_download ? " in initial download" : "") + " #" +
           std::to_string(n) + ", killed";
}

// The child on a copy of the prepared node at `data`, with the point
// failing at call n (0: none). It runs in the directory above `data`, where
// its standard error and any core dump go.
class FaultChild {
public:
    FaultChild(const fs::path& data, const KillCase& c, int n)
        : m_dir(fs::absolute(data).parent_path()), m_stderr(m_dir / "child.stderr") {
        const PreparedNode& prepared = Prepared();
        std::filesystem::copy(prepared.base, data, std::filesystem::copy_options::recursive);
        m_process = std::make_unique<testlib::ChildProcess>(
            std::vector<std::string>{TARNVALE_FIU_RUN, "-x", "-f", "", TARNVALE_BLOCK_FAULT_CHILD,
                                     fs::PathToString(fs::absolute(data)),
                                     fs::PathToString(fs::absolute(prepared.blocks)), c.point,
                                     std::to_string(n), c.initial_download ? "1" : "0"},
            testlib::ChildSetup{fs::PathToString(m_stderr), fs::PathToString(m_dir),
                                /*core_dumps=*/true});
    }

    testlib::ChildProcess& Process() { return *m_process; }

    // Its report; calls stays -1 when it ended without one, or gave none
    // within a limit far above its time (a second or two, ten under load or
    // a sanitizer): it is then ended by SIGABRT, which reports where it
    // stood and dumps its core, so that a child that hangs fails the test
    // with what it left rather than stopping the run.
    ChildReport ReadReport() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        ChildReport r;
        std::string line;
        while (m_process->ReadLineBefore(line, deadline)) {
            if (std::sscanf(
                    line.c_str(), "calls %d processed %d flushed %d shutdown %d fatal %d height %d",
                    &r.calls, &r.processed, &r.flushed, &r.shutdown, &r.fatal, &r.height) == 6) {
                break;
            }
        }
        if (m_process->TimedOut()) {
            m_hung = true;
            kill(m_process->Pid(), SIGABRT);
            m_process->WaitWithin(std::chrono::seconds(30));
        }
        return r;
    }

    // Whether ReadReport gave up on it.
    bool Hung() const { return m_hung; }

    // What it left of an unexpected end: its standard error with the frames
    // resolved, and where its core went.
    std::string Evidence() const {
        return testlib::CrashEvidence(TARNVALE_BLOCK_FAULT_CHILD, m_process->Pid(), m_stderr,
                                      m_dir);
    }

private:
    const fs::path m_dir;
    const fs::path m_stderr;
    std::unique_ptr<testlib::ChildProcess> m_process;
    bool m_hung{false};
};

// The child killed once it reported.
ChildReport RunKilledChild(const fs::path& data, const KillCase& c, int n) {
    FaultChild child(data, c, n);
    const ChildReport r = child.ReadReport();
    child.Process().Kill();
    const int status = child.Process().Wait();
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        ADD_FAILURE() << (child.Hung() ? "the child gave no report in 2 minutes, then SIGABRT: "
                                       : "the child ended before it was killed: ")
                      << testlib::DescribeWaitStatus(status) << "\n"
                      << child.Evidence();
    }
    return r;
}

// One run: the child fails call n of the point (0: none) and is killed; a
// restart over what it left is at a committed tip, at least the one it
// reported, with the miner's state there, and takes the rest of the
// blocks. Returns the child's count of calls, -1 when it did not report.
int FailKillRestart(const KillCase& c, int n) {
    SCOPED_TRACE(Describe(c, n));
    const PreparedNode& prepared = Prepared();
    const int top = BASE_HEIGHT + 2;
    ScratchDir dir;
    const fs::path data = dir.Path() / "node";
    const ChildReport report = RunKilledChild(data, c, n);
    EXPECT_GE(report.calls, 0) << "the child did not report";
    if (report.calls < 0) return -1;
    const bool failed_a_call = n > 0 && report.calls >= n;
    if (failed_a_call) {
        EXPECT_FALSE(report.processed && report.flushed) << "a failed call passed for a success";
        EXPECT_TRUE(report.shutdown);
        EXPECT_TRUE(report.fatal);
    } else {
        EXPECT_TRUE(report.processed && report.flushed);
        EXPECT_FALSE(report.shutdown);
    }
    // A block that was processed whole became a tip clients saw, so it
    // must be back.
    const int committed = report.processed && report.height == top ? top : top - 1;

    testlib::RegtestFixtureOptions reopen;
    reopen.reopen = data;
    try {
        testlib::RegtestFixture again(reopen);
        const int height = again.Height();
        EXPECT_GE(height, committed);
        EXPECT_LE(height, top);
        const auto clean = prepared.clean.find(height);
        if (clean != prepared.clean.end()) {
            EXPECT_EQ(again.Snapshot(), clean->second) << "restarted at height " << height;
        }
        if (height == top - 1) {
            EXPECT_TRUE(again.Process(prepared.fed.back()));
            EXPECT_EQ(again.Snapshot(), prepared.clean.at(top)) << "after the next block";
        }
    } catch (const std::exception& e) {
        ADD_FAILURE() << "the restart failed: " << e.what();
    }
    CancelShutdownRequest();
    return report.calls;
}

// Every one is reached by the block and the flush. The block and undo
// records are written with pwrite into files opened through stdio, the
// databases and extension-block files with the other POSIX calls.
const KillCase KILL_CASES[] = {
    {"posix/io/rw/write", false},       {"posix/io/rw/write", true},
    {"posix/io/sync/fsync", false},     {"posix/io/sync/fsync", true},
    {"posix/io/sync/fdatasync", false}, {"posix/io/dir/rename", false},
    {"posix/io/rw/pwrite", false},      {"posix/io/oc/open", false},
    {"posix/io/rw/pwrite", true},       {"posix/stdio/fflush", false},
    {"posix/stdio/fflush", true},       {"posix/stdio/oc/fopen", false},
};

// The calls failed in the default run: the first ones, the last ones and a
// few between, where the block, its undo data, the index and the coins
// are written.
std::set<int> SampleOfCalls(int calls) {
    std::set<int> sample;
    for (const int n : {1, 2, calls / 4, calls / 2, 3 * calls / 4, calls - 1, calls}) {
        if (n >= 1 && n <= calls) sample.insert(n);
    }
    return sample;
}

TEST(BlockConnectFaults, KilledAfterAFailedCallRestartsAtACommittedState) {
    for (const KillCase& c : KILL_CASES) {
        const int calls = FailKillRestart(c, 0);
        ASSERT_GT(calls, 0) << Describe(c, 0);
        for (const int n : SampleOfCalls(calls)) FailKillRestart(c, n);
    }
}

// Whether a crash here leaves a core file in the crashing process's working
// directory: a relative core pattern and room under the hard limit.
bool CoresLandInTheWorkingDirectory() {
#ifdef __SANITIZE_ADDRESS__
    // Its runtime turns core dumps off at start, for the size of its shadow.
    return false;
#else
    std::ifstream file("/proc/sys/kernel/core_pattern");
    std::string pattern;
    rlimit core{};
    return std::getline(file, pattern) && !pattern.empty() && pattern[0] != '|' &&
           pattern.find('/') == std::string::npos && getrlimit(RLIMIT_CORE, &core) == 0 &&
           core.rlim_max != 0;
#endif
}

// A crash of the child reaches the test's output, whatever the test's own
// standard error is: the report's frames, resolved in the child's source
// when addr2line is there, and the core, kept out of the scratch directory
// that goes with the run. A SIGSEGV sent while it waits after its report
// stands in for a crash.
TEST(BlockConnectFaults, AChildsCrashIsReportedWithItsFramesAndCore) {
    ScratchDir dir;
    FaultChild child(dir.Path() / "node", KILL_CASES[0], 0);
    ASSERT_GE(child.ReadReport().calls, 0) << child.Evidence();
    // To the main thread (its id is the process's), where the frames end in
    // main.
    const pid_t pid = child.Process().Pid();
    ASSERT_EQ(syscall(SYS_tgkill, pid, pid, SIGSEGV), 0);
    const int status = child.Process().Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
        << testlib::DescribeWaitStatus(status);

    const std::string evidence = child.Evidence();
    EXPECT_NE(evidence.find("block_fault_child: crashed by signal 11; frames:\n"),
              std::string::npos)
        << evidence;
    if (access("/usr/bin/addr2line", X_OK) == 0) {
        EXPECT_NE(evidence.find("main at "), std::string::npos) << evidence;
        EXPECT_NE(evidence.find("block_fault_child.cpp:"), std::string::npos) << evidence;
    }
    const std::string kept = "core kept: ";
    const size_t at = evidence.find(kept);
    if (CoresLandInTheWorkingDirectory()) {
        ASSERT_NE(at, std::string::npos) << evidence;
    }
    if (at != std::string::npos) {
        const size_t from = at + kept.size();
        const fs::path core = evidence.substr(from, evidence.find(' ', from) - from);
        EXPECT_TRUE(fs::is_regular_file(core)) << evidence;
        fs::remove(core);
    }
}

// Every call, under the "crash" label.
TEST(BlockConnectFaults, DISABLED_KilledAfterEachFailedCallRestartsAtACommittedState) {
    for (const KillCase& c : KILL_CASES) {
        const int calls = FailKillRestart(c, 0);
        ASSERT_GT(calls, 0) << Describe(c, 0);
        for (int n = 1; n <= calls; ++n) FailKillRestart(c, n);
    }
}

}  // namespace
