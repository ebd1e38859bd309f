// A power cut during initial download can leave the block index and file
// records (written to the kernel after every block) ahead of a block or
// undo file's tail (not yet synced). The data directory a cut leaves must
// start without a fatal error: the blocks whose bytes are gone are fetched
// again and go where their bytes were, undo data that is gone is written
// again, and a file cut only past its records changes nothing.
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <validation.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testlib::RegtestFixture;
using testlib::RegtestFixtureOptions;

constexpr int HEIGHT = 20;

struct Stored {
    unsigned int data_pos = 0;
    unsigned int undo_pos = 0;
};

// A chain fed to a node in initial download and a copy of its data
// directory taken while it runs, with where each block's records went.
class ShortBlockFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new ScratchDir();
        {
            RegtestFixture miner;
            s_blocks = miner.MineBlocks(HEIGHT);
            s_clean = miner.Snapshot();
        }
        RegtestFixtureOptions options;
        options.initial_download = true;
        RegtestFixture node(options);
        for (const auto& block : s_blocks) ASSERT_TRUE(node.Process(block));
        node.SyncSignals();
        LOCK(cs_main);
        ASSERT_TRUE(node.State().InInitialBlockDownload());
        // The cuts below stay above the coins' best block (none yet, or a
        // low one).
        const CBlockIndex* coins_tip = node.Lookup(node.State().CoinsDB().GetBestBlock());
        ASSERT_LT(coins_tip ? coins_tip->nHeight : -1, HEIGHT - 5);
        for (int height = 1; height <= HEIGHT; ++height) {
            const CBlockIndex* entry = node.State().m_chain.AtHeight(height);
            ASSERT_EQ(entry->nFile, 0);
            ASSERT_TRUE(entry->nStatus & BLOCK_UNDO_STORED);
            s_stored[height] = {entry->nDataPos, entry->nUndoPos};
        }
        {
            LOCK(g_last_block_file_mutex);
            s_record = g_block_file_infos[0];
        }
        s_blocks_dir = std::filesystem::relative(GetBlocksDirectory(), node.DataDir());
        std::filesystem::copy(node.DataDir(), Image(), std::filesystem::copy_options::recursive);
        // The coins written at the tip.
        ASSERT_EQ(node.Snapshot().tip, s_clean.tip);
        std::filesystem::copy(node.DataDir(), FlushedImage(),
                              std::filesystem::copy_options::recursive);
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    static fs::path Image() { return s_dir->Path() / "image"; }
    static fs::path FlushedImage() { return s_dir->Path() / "flushed"; }

    // A copy of an image with the block and undo files cut to the lengths
    // given (kept whole when 0).
    // With `zeroed`, the files keep their length and read back as zeros
    // from there on, as a lost tail of a pre-allocated file does.
    static fs::path CutCopy(const std::string& name, uint64_t block_bytes, uint64_t undo_bytes,
                            const fs::path& image = Image(), bool zeroed = false) {
        const fs::path copy = s_dir->Path() / name;
        std::filesystem::copy(image, copy, std::filesystem::copy_options::recursive);
        const auto cut = [&](const fs::path& path, uint64_t bytes) {
            if (!bytes) return;
            const uint64_t size = std::filesystem::file_size(path);
            std::filesystem::resize_file(path, bytes);
            if (zeroed) std::filesystem::resize_file(path, size);
        };
        cut(copy / s_blocks_dir / "blk00000.dat", block_bytes);
        cut(copy / s_blocks_dir / "rev00000.dat", undo_bytes);
        return copy;
    }

    static inline ScratchDir* s_dir = nullptr;
    static inline std::vector<std::shared_ptr<const CBlock>> s_blocks;
    static inline testlib::ChainStateSnapshot s_clean;
    static inline std::map<int, Stored> s_stored;
    static inline CBlockFileInfo s_record;
    static inline fs::path s_blocks_dir;
};

TEST_F(ShortBlockFile, CutRecordsAreFetchedAgainInTheirPlace) {
    struct Case {
        const char* name;
        // Lengths as the cut leaves them.
        uint64_t block_bytes;
        uint64_t undo_bytes;
        // The first height whose block (then undo) record is not whole.
        int first_block_lost;
        int first_undo_lost;
        bool zeroed = false;
    };
    const Case cases[] = {
        // Inside the header of a block record, inside an undo record.
        {"block-and-undo", s_stored[HEIGHT - 2].data_pos - 3, s_stored[HEIGHT - 3].undo_pos + 5,
         HEIGHT - 2, HEIGHT - 3},
        // One byte short of the last block and of the last undo record.
        {"last-byte", s_record.nBlockBytes - 1, s_record.nUndoBytes - 1, HEIGHT, HEIGHT},
        // Whole blocks, the undo records cut inside the payload of the
        // last but one.
        {"undo-only", 0, s_stored[HEIGHT - 1].undo_pos + 1, HEIGHT + 1, HEIGHT - 1},
        // Exactly what the records name: nothing is lost.
        {"at-records", s_record.nBlockBytes, s_record.nUndoBytes, HEIGHT + 1, HEIGHT + 1},
        // Lengths kept, zeros from a block record and from an undo record on.
        {"zeroed", s_stored[HEIGHT - 2].data_pos - BLOCK_RECORD_HEADER_SIZE,
         s_stored[HEIGHT - 3].undo_pos - BLOCK_RECORD_HEADER_SIZE, HEIGHT - 2, HEIGHT - 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool blocks_cut = c.first_block_lost <= HEIGHT;
        const bool undo_cut = c.first_undo_lost <= HEIGHT;
        RegtestFixtureOptions options;
        options.reopen = CutCopy(c.name, c.block_bytes, c.undo_bytes, Image(), c.zeroed);
        LogCapture log;
        RegtestFixture node(options);
        const std::string text = log.Text();
        const std::string block_line =
            " of its records' " + std::to_string(s_record.nBlockBytes) +
            " bytes: " + std::to_string(HEIGHT + 1 - c.first_block_lost) +
            " blocks will be downloaded again";
        // The bytes held: the file's length, or where a record that is not
        // whole starts.
        EXPECT_EQ(text.find("blk00000.dat holds only ") != std::string::npos &&
                      text.find(block_line) != std::string::npos,
                  blocks_cut)
            << text;
        EXPECT_EQ(text.find("rev00000.dat holds only ") != std::string::npos,
                  undo_cut)
            << text;
        ASSERT_EQ(node.Height(), c.first_block_lost - 1);
        {
            LOCK(cs_main);
            for (int height = 1; height <= HEIGHT; ++height) {
                const CBlockIndex* entry = node.Lookup(s_blocks[height - 1]->GetHash());
                ASSERT_NE(entry, nullptr);
                EXPECT_EQ((entry->nStatus & BLOCK_HAVE_DATA) != 0, height < c.first_block_lost)
                    << height;
            }
            // The shrunk record reaches the disk with the next write.
            BlockCheckState state;
            ASSERT_TRUE(
                node.State().FlushStateToDisk(RegtestFixture::Params(), state, FlushMode::Always));
            CBlockFileInfo written;
            ASSERT_TRUE(g_block_tree_db->ReadBlockFileInfo(0, written));
            const uint32_t block_end =
                blocks_cut ? s_stored[c.first_block_lost].data_pos - BLOCK_RECORD_HEADER_SIZE
                           : s_record.nBlockBytes;
            EXPECT_EQ(written.nBlockBytes, block_end);
            // Genesis and every block still there.
            EXPECT_EQ(written.nBlockCount, static_cast<uint32_t>(c.first_block_lost));
            LOCK(g_last_block_file_mutex);
            EXPECT_EQ(written, g_block_file_infos[0]);
        }

        for (int height = c.first_block_lost; height <= HEIGHT; ++height) {
            ASSERT_TRUE(node.Process(s_blocks[height - 1])) << height;
        }
        ASSERT_EQ(node.Height(), HEIGHT);
        {
            LOCK(cs_main);
            // Written over the cut tail, not after a hole.
            for (int height = 1; height <= HEIGHT; ++height) {
                const CBlockIndex* entry = node.State().m_chain.AtHeight(height);
                EXPECT_EQ(entry->nDataPos, s_stored[height].data_pos) << height;
                EXPECT_EQ(entry->nUndoPos, s_stored[height].undo_pos) << height;
                EXPECT_TRUE(entry->nStatus & BLOCK_UNDO_STORED) << height;
            }
        }
        EXPECT_EQ(node.Snapshot(), s_clean);
    }
}

// A block the coins already include cannot be connected again: the start
// stops with a clear error instead of a tip without its transactions.
TEST_F(ShortBlockFile, BlocksTheCoinsIncludeCannotBeLostQuietly) {
    RegtestFixtureOptions options;
    options.reopen = CutCopy("below-coins", s_stored[HEIGHT].data_pos + 1, 0, FlushedImage());
    LogCapture log;
    EXPECT_THROW(RegtestFixture node(options), std::runtime_error);
    const std::string text = log.Text();
    EXPECT_NE(text.find("1 blocks will be downloaded again"), std::string::npos) << text;
    EXPECT_NE(text.find("of the chain state's best chain are missing from the block files "
                        "(blk00000.dat)"),
              std::string::npos)
        << text;
}

}  // namespace
