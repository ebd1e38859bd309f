// Raw block files: the scan finds every record among garbage, sizes out of
// range, another network's records and blocks that do not decode; the
// import remembers children read before their parent (with a position
// record only) and, with block acceptance, accepts them after it.
#include <block_import.h>
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <logging.h>
#include <scheduler.h>
#include <streams.h>
#include <txdb.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Builds raw block files in memory and hands them to the scan or the import: Record makes the
// bytes of one record, FileOf turns bytes into an open file, and Scan reads such a file back to
// offsets and hashes. The children awaiting a parent are state shared by the whole process, so
// they are forgotten before and after a test; otherwise one test's leftovers would show in the
// checks of the next.
class RawBlockFiles : public blockstoragetest::BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        ForgetBlocksAwaitingParent();
    }
    void TearDown() override {
        ForgetBlocksAwaitingParent();
        BlockStorage::TearDown();
    }

    static Bytes Serialized(const CBlock& block) {
        CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
        s << block;
        return Bytes(s.begin(), s.end());
    }
    // A record: message start, size, block bytes.
    static Bytes Record(const Bytes& block, const CChainParams::MessageStartBytes& start,
                        uint32_t size) {
        // `size` is written as given and not compared with the length of `block`, so a test can
        // make a record whose header does not match its bytes.
        Bytes out(start.begin(), start.end());
        // The size goes out as four bytes, lowest first: 100 becomes 64 00 00 00 and 25800196
        // becomes 04 ae 89 01 in hex.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(size >> (8 * i)));
        out.insert(out.end(), block.begin(), block.end());
        return out;
    }
    static Bytes Record(const CBlock& block) {
        const Bytes bytes = Serialized(block);
        return Record(bytes, Chain().MessageStart(), static_cast<uint32_t>(bytes.size()));
    }
    static std::FILE* FileOf(const Bytes& bytes) {
        // The temporary file has no name to clean up and vanishes once closed; the caller takes
        // over the open handle.
        std::FILE* file = std::tmpfile();
        // The bytes of an empty vector may be null, which fwrite must not get.
        if (!bytes.empty()) {
            // EXPECT rather than ASSERT, because a fatal assertion returns without a value and
            // this function has to return the file.
            EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
        }
        // Reading has to start at the first byte, and a stream that was just written must be
        // repositioned before it is read.
        std::rewind(file);
        return file;
    }
    // (offset, hash) of every block the scan found.
    static std::vector<std::pair<uint64_t, uint256>> Scan(const Bytes& bytes) {
        std::vector<std::pair<uint64_t, uint256>> found;
        std::unique_ptr<CBufferedFile> reader = RawBlockFileReader(FileOf(bytes));
        // The callback returns true to let the scan go on to the next block. The expected end is
        // Finished even for files full of damaged records, so damage must not stop the scan.
        EXPECT_EQ(ScanRawBlockFile(*reader, Chain().MessageStart(),
                                   [&](const std::shared_ptr<const CBlock>& block, uint64_t at) {
                                       // `at` is where the block's own bytes begin, not where its
                                       // record does: 8 bytes after the first byte of the message
                                       // start.
                                       found.emplace_back(at, block->GetHash());
                                       return true;
                                   }),
                  RawScanEnd::Finished);
        return found;
    }

    // A block at `height` on `prev`.
    CBlock Chained(const uint256& prev, uint32_t salt, int height = 1) {
        // The salt is the amount of an extra output, so blocks alike in parent and height still
        // get different hashes. The height stays 1 unless given, even for a block on another of
        // these blocks; the tests using it only scan or look for parents and do not connect the
        // blocks.
        return Solved(
            prev, {testlib::CoinbaseTx(height, 50 * COIN, {CTxOut(salt, testlib::TrueScript())})},
            blockstoragetest::TIME + 150 * static_cast<uint32_t>(height));
    }
};

// Accepting and activating what a file holds: the coins of the chainstate,
// the block-tree database and signals delivered on a scheduler thread.
class RawBlockAcceptance : public RawBlockFiles {
protected:
    void SetUp() override {
        RawBlockFiles::SetUp();
        blockstoragetest::SizeScriptCaches();
        // The loop must be running before any signal is queued, as the teardown waits for the
        // queue to empty.
        m_scheduler_thread = std::thread([this] { m_scheduler.RunTaskLoop(); });
        GlobalMainSignals().AttachScheduler(m_scheduler);
        OpenChainDatabases();
        // The blocks' times are accepted as not from the future.
        SetMockTimeSeconds(Chain().GenesisBlock().nTime + 3600);
    }
    void TearDown() override {
        // The order matters from here on. Waiting for the queue needs the scheduler thread alive,
        // so it comes before Stop and join; what is still queued after that is drained on this
        // thread. Only then are the chain globals reset, so that no callback runs against a
        // chainstate that is gone.
        SyncWithValidationInterfaceQueue();
        m_scheduler.Stop();
        m_scheduler_thread.join();
        GlobalMainSignals().DrainCallbackQueue();
        {
            LOCK(cs_main);
            chaintest::GlobalChainGuard::Reset();
        }
        GlobalMainSignals().DetachScheduler();
        g_block_tree_db.reset();
        // Zero ends the mocked time, which would otherwise carry over into later tests.
        SetMockTimeSeconds(0);
        RawBlockFiles::TearDown();
    }

    // A valid block at `height` on `prev`, timed after the genesis block.
    static CBlock OnGenesis(const uint256& prev, uint32_t salt, int height) {
        // The two amounts add up to 50 * COIN whatever the salt (salt 2 gives 50 * COIN - 2 and
        // 2), so the salt changes the hash without raising what the coinbase pays out.
        return Solved(
            prev,
            {testlib::CoinbaseTx(height, 50 * COIN - salt, {CTxOut(salt, testlib::TrueScript())})},
            Chain().GenesisBlock().nTime + 150 * static_cast<uint32_t>(height));
    }

    CScheduler m_scheduler;
    // Runs the loop of m_scheduler and must be joined before the fixture is destroyed, since
    // destroying a joinable std::thread ends the process.
    std::thread m_scheduler_thread;
};

TEST_F(RawBlockFiles, TheScanSkipsWhatIsNotARecord) {
    const CBlock a = Chained(uint256(), 1);
    const CBlock b = Chained(a.GetHash(), 2);
    const Bytes a_bytes = Serialized(a);
    CChainParams::MessageStartBytes other = Chain().MessageStart();
    // Only the last byte differs, so a scan comparing fewer than all four bytes would take the
    // record for one of ours. XOR with a nonzero value is sure to change the byte.
    other[3] ^= 0x5a;
    const CChainParams::MessageStartBytes ours = Chain().MessageStart();

    struct Case {
        const char* name;
        Bytes before;
    };
    // Each of these lies before a's record; only a and then b are found.
    Bytes garbage = {0x00, ours[0], ours[1], 0x13, 0xff, ours[0], 0x77};
    // The header of this record is in order, with our message start and a true size, so it is the
    // decoding of the block that has to fail.
    Bytes bad_block = Record(Bytes(100, 0xee), ours, 100);
    const Case cases[] = {
        {"nothing", {}},
        {"garbage and partial message starts", garbage},
        {"size 79", Record(Bytes(79, 0), ours, 79)},
        {"size one above the largest block", Record({}, ours, 25800196)},
        {"another network's record", Record(a_bytes, other, static_cast<uint32_t>(a_bytes.size()))},
        {"a block that does not decode", bad_block},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file = c.before;
        // A record has 4 bytes of message start and 4 of size before the block. After the 7 bytes
        // of garbage a lies at 15; after the record of size 79, which takes 87 bytes, it lies at
        // 95.
        const uint64_t a_at = file.size() + 8;
        const Bytes a_record = Record(a);
        file.insert(file.end(), a_record.begin(), a_record.end());
        const uint64_t b_at = file.size() + 8;
        const Bytes b_record = Record(b);
        file.insert(file.end(), b_record.begin(), b_record.end());
        file.push_back(ours[0]);  // a message start cut off at the end
        // Comparing whole vectors also rules out extra finds. The other network's record holds a's
        // very bytes, so accepting it would add an entry at offset 8.
        EXPECT_EQ(Scan(file), (std::vector<std::pair<uint64_t, uint256>>{{a_at, a.GetHash()},
                                                                         {b_at, b.GetHash()}}));
    }
    EXPECT_TRUE(Scan({}).empty());
}

TEST_F(RawBlockFiles, ABlockInsideADamagedRecordIsStillFound) {
    const CBlock a = Chained(uint256(), 1);
    // A record whose size takes in a's whole record; its own bytes do not
    // decode, so the scan resumes one byte after its message start.
    const Bytes a_record = Record(a);
    // The outer record has 85 bytes of its own but claims a's record as well. Skipping ahead by
    // the claimed size would jump over a, which lies at 8 + 85 + 8 = 101.
    Bytes file = Record(Bytes(85, 0xff), Chain().MessageStart(),
                        static_cast<uint32_t>(85 + a_record.size()));
    const uint64_t a_at = file.size() + 8;
    file.insert(file.end(), a_record.begin(), a_record.end());
    LogCapture log;
    EXPECT_EQ(Scan(file), (std::vector<std::pair<uint64_t, uint256>>{{a_at, a.GetHash()}}));
    EXPECT_NE(log.NewText().find("LoadExternalBlockFile: Deserialize or I/O error - "),
              std::string::npos);
}

TEST_F(RawBlockFiles, ChildrenBeforeTheirParentAreRememberedWithAPositionOnly) {
    // The out-of-order message belongs to this category. The logger is global, so the category is
    // switched off again below.
    GetDebugLogger().EnableCategory(LogCategory::REINDEX);
    const CBlock parent = Chained(uint256(), 1);
    const CBlock child = Chained(parent.GetHash(), 2);
    Bytes file = Record(child);
    const Bytes parent_record = Record(parent);
    file.insert(file.end(), parent_record.begin(), parent_record.end());

    LogCapture log;
    // Without a position there is nowhere to read the child from later, so nothing may be
    // remembered.
    LoadExternalBlockFile(Chain(), FileOf(file));
    EXPECT_TRUE(BlocksAwaitingParent(parent.GetHash()).empty());

    // The 3 is only a label for the temporary file; it shows that the remembered position takes
    // its file number from `pos`.
    FlatFilePos pos(3, 0);
    LoadExternalBlockFile(Chain(), FileOf(file), &pos);
    const std::string text = log.NewText();
    GetDebugLogger().DisableCategory(LogCategory::REINDEX);
    const std::vector<FlatFilePos> waiting = BlocksAwaitingParent(parent.GetHash());
    // The child is still waiting although its parent follows in the file: the parent itself builds
    // on the null hash, which is not in the index, so it is not accepted either.
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0], FlatFilePos(3, 8));
    EXPECT_NE(text.find("LoadExternalBlockFile: Out of order block " + child.GetHash().ToHex() +
                        ", parent " + parent.GetHash().ToHex() + " not known"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("Loaded 0 blocks from external file in "), std::string::npos) << text;
}

TEST_F(RawBlockFiles, BlocksStoredAlreadyAreNotAcceptedAgain) {
    GetDebugLogger().EnableCategory(LogCategory::REINDEX);
    std::vector<CBlockIndex*> entries;
    {
        LOCK(cs_main);
        // 1002 headers give heights 0 to 1001, so an entry's place in the vector is its height.
        entries = chaintest::AddHeaders(g_chainman.m_blockman, nullptr, 1002);
        for (CBlockIndex* entry : entries) entry->nStatus |= BLOCK_HAVE_DATA;
    }
    // The stored blocks of heights 1000 and 1001 (only the header counts).
    Bytes file;
    for (const CBlockIndex* entry : {entries[1000], entries[1001]}) {
        CBlock block;
        // The block hash covers the header alone, so copying it makes the block match its index
        // entry whatever transactions follow.
        static_cast<BlockHeader&>(block) = entry->ToBlockHeader();
        block.vtx.push_back(testlib::CoinbaseTx(entry->nHeight));
        const Bytes record = Record(block);
        file.insert(file.end(), record.begin(), record.end());
    }
    LogCapture log;
    LoadExternalBlockFile(Chain(), FileOf(file));
    const std::string text = log.NewText();
    GetDebugLogger().DisableCategory(LogCategory::REINDEX);
    // Only heights that are multiples of 1000 are mentioned.
    EXPECT_NE(text.find("Block Import: already had block " + entries[1000]->GetBlockHash().ToHex() +
                        " at height 1000"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("at height 1001"), std::string::npos) << text;
    EXPECT_NE(text.find("Loaded 0 blocks from external file in "), std::string::npos) << text;
}

// What tells a lost block index from a new node: the first block file
// holds more than the genesis block.
TEST_F(RawBlockFiles, TheBlockFilesHoldBlocksWhenTheFirstHoldsMoreThanGenesis) {
    const CBlock& genesis = Chain().GenesisBlock();
    const Bytes genesis_record = Record(genesis);
    Bytes two = genesis_record;
    const Bytes child = Record(Chained(genesis.GetHash(), 1));
    two.insert(two.end(), child.begin(), child.end());
    Bytes zeros_after = genesis_record;
    // Zeros after the last record, like space allocated but not yet written, must not count as a
    // further block.
    zeros_after.resize(zeros_after.size() + 4096, 0);
    const struct {
        const char* name;
        std::optional<Bytes> file;
        bool holds;
    } cases[] = {
        {"no file", std::nullopt, false},
        {"an empty file", Bytes{}, false},
        {"the genesis block and zeros", zeros_after, false},
        {"the genesis block twice",
         [&] {
             Bytes twice = genesis_record;
             twice.insert(twice.end(), genesis_record.begin(), genesis_record.end());
             return twice;
         }(),
         false},
        {"the genesis block and a child", two, true},
        {"a child alone", child, true},
    };
    // What counts is a block other than genesis, not the number of records: genesis twice gives
    // false, a child without genesis gives true.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the case before, so that "no file" really finds none; removing a
        // missing file is no error.
        fs::remove(BlockFile(0));
        if (c.file) {
            std::FILE* out = std::fopen(fs::PathToString(BlockFile(0)).c_str(), "wb");
            ASSERT_NE(out, nullptr);
            if (!c.file->empty()) {
                ASSERT_EQ(std::fwrite(c.file->data(), 1, c.file->size(), out), c.file->size());
            }
            std::fclose(out);
        }
        EXPECT_EQ(BlockFilesHoldBlocks(Chain()), c.holds);
    }
}

TEST_F(RawBlockAcceptance, AShuffledFileImportsWhatHasAKnownParent) {
    const CBlock& genesis = Chain().GenesisBlock();
    const CBlock one = OnGenesis(genesis.GetHash(), 1, 1);
    const CBlock two = OnGenesis(one.GetHash(), 2, 2);
    Bytes file = Record(genesis);
    for (const CBlock* block : {&two, &one}) {
        const Bytes record = Record(*block);
        file.insert(file.end(), record.begin(), record.end());
    }
    LogCapture log;
    LoadExternalBlockFile(Chain(), FileOf(file));
    // Without a position record the child read first is not remembered.
    const std::string text = log.NewText();
    // The two are genesis, which this test did not load beforehand, and `one`. Block `two` came
    // before its parent and was passed over.
    EXPECT_NE(text.find("Loaded 2 blocks from external file in "), std::string::npos) << text;
    // As the import thread does after each file.
    BlockCheckState state;
    ASSERT_TRUE(ActivateBestChain(state, Chain(), nullptr)) << state.ToString();
    LOCK(cs_main);
    EXPECT_EQ(g_chainman.m_blockman.LookupBlockIndex(two.GetHash()), nullptr);
    EXPECT_EQ(g_chainman.ActiveChain().Height(), 1);
}

TEST_F(RawBlockAcceptance, AReindexIndexesBlocksWhereTheyLieInAnyOrder) {
    // With genesis in the index beforehand, `one` has a known parent, and the import below counts
    // 3 blocks rather than 4.
    ASSERT_TRUE(LoadGenesisBlock(Chain()));
    const CBlock& genesis = Chain().GenesisBlock();
    const CBlock one = OnGenesis(genesis.GetHash(), 1, 1);
    const CBlock two = OnGenesis(one.GetHash(), 2, 2);
    const CBlock three = OnGenesis(two.GetHash(), 3, 3);
    // Stored grandchild first, as blocks arrive from peers.
    std::map<uint256, FlatFilePos> stored;
    {
        LOCK(cs_main);
        for (const CBlock* block : {&three, &one, &two}) {
            const int height = block == &one ? 1 : block == &two ? 2 : 3;
            // The position returned by the save is kept as the expected value for the index entry
            // after the import.
            stored[block->GetHash()] = SaveBlockToDisk(*block, height, Chain(), nullptr);
        }
        ASSERT_TRUE(CommitLastBlockFile());
    }
    LogCapture log;
    FlatFilePos pos(0, 0);
    // `three` is read first and waits under the hash of `two`; `one` is accepted on genesis, then
    // `two` on `one`, which releases `three`. One pass thus loads all 3.
    LoadExternalBlockFile(Chain(), OpenBlockFile(pos, true), &pos);
    EXPECT_NE(log.NewText().find("Loaded 3 blocks from external file in "), std::string::npos);
    EXPECT_TRUE(BlocksAwaitingParent(two.GetHash()).empty());
    LOCK(cs_main);
    for (const auto& [hash, at] : stored) {
        const CBlockIndex* entry = g_chainman.m_blockman.LookupBlockIndex(hash);
        ASSERT_NE(entry, nullptr);
        EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);
        // The entry must point at the bytes already on disk, not at a new copy. This matters most
        // for `three`, which is accepted only after the scan has moved past it.
        EXPECT_EQ(entry->nDataPos, at.nPos);
    }
}

}  // namespace
