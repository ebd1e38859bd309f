// Crash recovery of a whole node: a child process imports a prepared chain
// through the extension block's activation (a peg-in, an extension-only
// transaction and a peg-out, then a reorganisation onto a heavier branch
// that forks below the activation, so that it disconnects those three
// blocks, and carries another peg-in) with a small coins cache and frequent
// flushes, and is ended at a random moment: by "-dbcrashratio" inside a
// coins write, by SIGKILL after a random number of blocks, or by SIGKILL
// while it waits inside a coins write, stopped there by its database's
// file layer. A restart over the same directory replays an unfinished
// write ("Replaying blocks", asserted whenever the child ended inside one),
// finishes the import and must hold what a node fed the same blocks without
// a crash holds: every coin, the extension-block header, leaf-set and
// output roots, and after a clean stop one leaf-set file and one output
// hash file of the right sizes; the next extension block connects.

#include <block_import.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/child_process.h>
#include <lib/file_bytes.h>
#include <lib/peg_in_block.h>
#include <lib/raw_block_file.h>
#include <lib/regtest_fixture.h>
#include <mw/mw_chain_util.h>
#include <streams.h>
#include <txdb.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <bit>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::BlockContents;
using testlib::PegInContents;
using testlib::RegtestFixture;
using BlockRef = std::shared_ptr<const CBlock>;

constexpr int ACTIVATION_HEIGHT = 432;
constexpr int MAIN_HEIGHT = 445;
// The branch's first block is the first extension block on its side.
constexpr int FORK_HEIGHT = ACTIVATION_HEIGHT - 1;
constexpr int BRANCH_LENGTH = MAIN_HEIGHT - FORK_HEIGHT + 1;
constexpr int BATCH_SIZE = 1 << 20;
// The partial batches of the runs that end inside a coins write.
constexpr int SMALL_BATCH_SIZE = 100;

struct PreparedChain {
    ScratchDir dir;
    fs::path file;
    int blocks = 0;
    testlib::ChainStateSnapshot clean;
};

// The chain, prepared once per process: one node mines the main chain,
// a second one fed its first blocks mines the heavier branch, and a third,
// clean one is fed both and holds the state every restart must reach. The
// blocks are written as a raw block file in that order.
const PreparedChain& Chain() {
    static const std::unique_ptr<PreparedChain> prepared = [] {
        auto out = std::make_unique<PreparedChain>();
        std::vector<BlockRef> blocks;
        {
            RegtestFixture node;
            mwtest::MwebTxFactory factory;
            blocks = node.MineBlocks(ACTIVATION_HEIGHT - 1);
            for (const BlockRef& b : testlib::MineMwebTransfers(node, factory).blocks) {
                blocks.push_back(b);
            }
            for (const BlockRef& b : node.MineBlocks(MAIN_HEIGHT - node.Height())) {
                blocks.push_back(b);
            }
        }
        {
            // The branch starts with another peg-in.
            RegtestFixture node;
            for (int h = 0; h < FORK_HEIGHT; ++h) {
                if (!node.Process(blocks[h])) throw std::runtime_error("a main block was refused");
            }
            mwtest::MwebTxFactory factory;
            mwtest::BuiltMwebTx pegin;
            BlockContents first = PegInContents(node, factory, 2, 10 * COIN, pegin);
            first.coinbase_tag = 1;
            blocks.push_back(node.MineBlock(first));
            BlockContents plain;
            plain.coinbase_tag = 1;
            for (int i = 1; i < BRANCH_LENGTH; ++i) blocks.push_back(node.MineBlock(plain));
        }

        RegtestFixture clean;
        for (const BlockRef& b : blocks) {
            if (!clean.Process(b)) throw std::runtime_error("the clean node refused a block");
        }
        if (clean.Height() != FORK_HEIGHT + BRANCH_LENGTH ||
            clean.Tip()->GetAncestor(ACTIVATION_HEIGHT)->GetBlockHash() !=
                blocks[MAIN_HEIGHT]->GetHash()) {
            throw std::runtime_error("the branch did not become the chain");
        }
        out->file = out->dir.Path() / "chain.dat";
        testlib::WriteRawBlockFile(out->file, blocks);
        out->blocks = static_cast<int>(blocks.size());
        out->clean = clean.Snapshot();
        return out;
    }();
    return *prepared;
}

void Import(RegtestFixture& node, const fs::path& file) {
    std::FILE* f = std::fopen(fs::PathToString(file).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(f);
    ScanRawBlockFile(*reader, RegtestFixture::Params().MessageStart(),
                     [&](const BlockRef& block, uint64_t) {
                         node.Process(block);
                         return true;
                     });
}

std::vector<fs::path> FilesStartingWith(const fs::path& dir, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = fs::PathToString(entry.path().filename());
        if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 10 &&
            name.ends_with(".dat")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

testlib::RegtestFixtureOptions ReopenOptions(const fs::path& dir) {
    testlib::RegtestFixtureOptions options;
    options.reopen = dir;
    options.coins_cache_bytes = 1 << 16;
    options.args = {{"-dbbatchsize", std::to_string(BATCH_SIZE)}};
    return options;
}

// Whether the chain-state database in `dir` holds an unfinished coins
// write (its head-blocks record), read before any node opens it again.
bool UnfinishedWriteLeft(const fs::path& dir) {
    const CCoinsViewDB db(dir / "chainstate", 1 << 20, false, false);
    return db.ReadHeadBlocks().size() == 2;
}

// One crash and recovery; `seed` picks how the child ends.
void CrashAndRecover(uint64_t seed) {
    const PreparedChain& chain = Chain();
    std::mt19937_64 rng(seed);
    const std::string context = "seed " + std::to_string(seed);
    ScratchDir dir;

    // A third of the runs end inside a coins write by "-dbcrashratio", a
    // third by SIGKILL after a random number of blocks, and a third by
    // SIGKILL while the child waits at the start of a later log write of a
    // coins write (the second to fourth), after a partial batch: both kinds
    // that end inside a write use batches small enough to be split.
    enum class End { RATIO, KILL, KILL_IN_WRITE };
    const End end = seed % 3 == 0 ? End::RATIO : seed % 3 == 1 ? End::KILL : End::KILL_IN_WRITE;
    const std::string batch = std::to_string(end == End::KILL ? BATCH_SIZE : SMALL_BATCH_SIZE);
    const std::string ratio = std::to_string(end == End::RATIO ? 2 + rng() % 4 : 0);
    const std::string pause_at = std::to_string(end == End::KILL_IN_WRITE ? 2 + rng() % 3 : 0);
    const std::string flush_every = std::to_string(1 + rng() % 8);
    // Every other such run starts crashing only near the activation.
    const int calm = seed % 2 == 0 ? ACTIVATION_HEIGHT - 10 : 0;
    // A stop inside a write needs writes after the crash point.
    const int last = end == End::KILL_IN_WRITE ? chain.blocks - 20 : chain.blocks;
    const std::string crash_after = std::to_string(calm + rng() % (last - calm));
    int seen = 0;
    bool killed_in_write = false;
    {
        testlib::ChildProcess child({TARNVALE_REGTEST_CRASH_CHILD, fs::PathToString(dir.Path()),
                                     fs::PathToString(chain.file), batch, ratio, flush_every,
                                     crash_after, pause_at});
        const int kill_after = 1 + static_cast<int>(rng() % chain.blocks);
        std::string line;
        while (child.ReadLine(line)) {
            if (line.rfind("paused in a coins write", 0) == 0) {
                child.Kill();
                killed_in_write = true;
                break;
            }
            ++seen;
            if (end == End::KILL && seen >= kill_after) {
                // A little later, so that some kills land inside a flush.
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
                child.Kill();
                break;
            }
        }
        const int status = child.Wait();
        ASSERT_TRUE(WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL))
            << context;
        if (WIFEXITED(status)) {
            ASSERT_EQ(WEXITSTATUS(status), 0) << context;
        }
        // The child flushes every few blocks and at its end: some write
        // after the crash point has a later log write to stop at.
        if (end == End::KILL_IN_WRITE) {
            ASSERT_TRUE(killed_in_write) << context;
        }
    }
    // A child that ended inside a write before the last block left one
    // unfinished; a kill at a random moment may have.
    const bool unfinished = UnfinishedWriteLeft(dir.Path());
    if (killed_in_write || (end == End::RATIO && seen < chain.blocks)) {
        EXPECT_TRUE(unfinished) << context;
    }

    // The restart replays what was cut off and finishes the chain.
    LogCapture log;
    {
        RegtestFixture node(ReopenOptions(dir.Path()));
        Import(node, chain.file);
        EXPECT_EQ(node.Snapshot(), chain.clean) << context;
    }
    const bool replayed = log.NewText().find("Replaying blocks") != std::string::npos;
    EXPECT_EQ(replayed, unfinished) << context;

    // After the clean stop: one leaf-set file holding num_txos first, one
    // output hash file of 32 x (2n - popcount n) bytes.
    const std::vector<fs::path> leaf_files = FilesStartingWith(dir.Path(), "leaf");
    const std::vector<fs::path> hash_files = FilesStartingWith(dir.Path(), "O");
    ASSERT_EQ(leaf_files.size(), 1u) << context;
    ASSERT_EQ(hash_files.size(), 1u) << context;
    const uint64_t n = chain.clean.outputs;
    const std::vector<uint8_t> leaf = testlib::ReadFileBytes(leaf_files[0]);
    ASSERT_GE(leaf.size(), 8u) << context;
    uint64_t num_txos = 0;
    for (int i = 0; i < 8; ++i) num_txos |= uint64_t{leaf[i]} << (8 * i);
    EXPECT_EQ(num_txos, n) << context;
    EXPECT_EQ(fs::file_size(hash_files[0]), 32 * (2 * n - std::popcount(n))) << context;

    // The node opens again without a replay and takes the next extension
    // block.
    LogCapture again;
    RegtestFixture node(ReopenOptions(dir.Path()));
    EXPECT_EQ(node.Tip()->GetBlockHash(), chain.clean.tip) << context;
    EXPECT_TRUE(node.MineBlock()->mweb_block) << context;
    EXPECT_EQ(again.NewText().find("Replaying blocks"), std::string::npos) << context;
}

TEST(RegtestCrash, RecoversFromKillsDuringImport) {
    for (uint64_t seed = 1; seed <= 10; ++seed) {
        CrashAndRecover(seed);
        if (HasFatalFailure()) return;
    }
}

// The long loop, under the "crash" label.
TEST(RegtestCrash, DISABLED_RecoversFromKillsDuringImportLong) {
    for (uint64_t seed = 11; seed <= 110; ++seed) {
        CrashAndRecover(seed);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
