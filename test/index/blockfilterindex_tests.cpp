// The block filter index over stored blocks: its records and filter files,
// lookups after reorganisations, ranges, the header cache, damaged state
// and the registry.
#include <gtest/gtest.h>
#include <index/blockfilterindex.h>
#include <index/index_fixture.h>
#include <lib/child_process.h>
#include <lib/data_file.h>
#include <lib/thrown.h>
#include <shutdown_request.h>
#include <sys/wait.h>
#include <univalue.h>
#include <util/log_capture.h>
#include <util/strencodings.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using indextest::IndexChain;

// The database and filter files under IndexDir() outlast StopIndex(), so a test can stop the
// index, inspect or alter its state on disk, and create a new index over it.
class FilterIndexTest : public IndexChain {
protected:
    // Creates and starts the index, by default waiting until it is synced.
    BlockFilterIndex& StartIndex(bool wait = true) {
        // Creation is refused while an index of this type is registered, so StopIndex() must run
        // before a second StartIndex(). The checks here are EXPECT because ASSERT needs a function
        // returning void.
        EXPECT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
        BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
        index.Start();
        if (wait) {
            EXPECT_TRUE(WaitFor([&] { return index.IsSynced(); }));
        }
        return index;
    }

    // A chain whose blocks spend the coinbases of earlier ones, so that the
    // spent scripts reach the filters.
    CBlockIndex* SpendingChain(CBlockIndex* parent, int count, uint32_t salt) {
        // With a null parent the first block is the genesis block, which spends nothing but still
        // counts: a count of 4 gives heights 0 to 3.
        for (int i = 0; i < count; ++i) {
            std::vector<CTransactionRef> txs;
            if (parent != nullptr) {
                const CTransactionRef& coinbase = BlockOf(parent)->vtx[0];
                // AddBlock looks the spent output up in m_outputs to build the undo record. Under
                // BIP 158 a basic filter leaves out OP_RETURN outputs and empty scripts, so this
                // transaction adds just the script it spends, and a filter built without the undo
                // record would differ.
                txs.push_back(testlib::SpendTx(
                    {COutPoint(coinbase->GetHash(), 1)},
                    {CTxOut(1, CScript() << OP_RETURN << OP_1), CTxOut(2, CScript())}));
            }
            parent = AddBlock(parent, std::move(txs), salt);
        }
        return parent;
    }

    // Both range queries must return one result per block, from `start` up to and including
    // `stop`, in ascending height. The sizes are asserted first because the loop indexes three
    // vectors with one counter. A failed ASSERT leaves this helper but not the calling test.
    static void ExpectRange(BlockFilterIndex& index, int start, const CBlockIndex* stop,
                            const std::vector<const CBlockIndex*>& blocks) {
        std::vector<CompactBlockFilter> filters;
        ASSERT_TRUE(index.FiltersInRange(start, stop, filters));
        std::vector<uint256> hashes;
        ASSERT_TRUE(index.FilterHashesInRange(start, stop, hashes));
        ASSERT_EQ(filters.size(), blocks.size());
        ASSERT_EQ(hashes.size(), blocks.size());
        for (size_t i = 0; i < blocks.size(); ++i) {
            EXPECT_EQ(filters[i].BlockHash(), blocks[i]->GetBlockHash()) << i;
            EXPECT_EQ(hashes[i], filters[i].FilterHash()) << i;
        }
    }
};

// Genesis is the sole block, so its record starts at offset 0 and the next write position equals
// the record's size.
TEST_F(FilterIndexTest, FirstRecordAndCommittedPosition) {
    CBlockIndex* genesis = AddBlock(nullptr);
    SetTip(genesis);
    BlockFilterIndex& index = StartIndex();
    const CompactBlockFilter filter = Expected(genesis);
    // 32 bytes of block hash, one length byte, then the filter. One length byte is enough as long
    // as the encoded filter is shorter than 253 bytes, the point where a compact size grows to
    // three bytes.
    const unsigned size = 32 + 1 + filter.EncodedFilter().size();
    EXPECT_EQ(index.NextWritePosition(), FlatFilePos(0, size));
    EXPECT_EQ(index.Summary().name, "basic block filter index");
    // This also destroys the index, so the database opened below has no other user and shows what
    // was really left on disk.
    StopIndex();

    IndexDB db(IndexDir() / "db", 1 << 20);
    FilterHeightValue value;
    // "t" and four zero bytes.
    std::vector<unsigned char> key{'t', 0, 0, 0, 0};
    ASSERT_TRUE(db.Read(FilterHeightKey(0), value));
    EXPECT_EQ(value.block_hash, genesis->GetBlockHash());
    EXPECT_EQ(value.entry.hash, filter.FilterHash());
    // Genesis has no predecessor, so its header is chained to a default uint256.
    EXPECT_EQ(value.entry.header, filter.ChainHeader(uint256()));
    EXPECT_EQ(value.entry.pos, FlatFilePos(0, 0));
    std::vector<unsigned char> serialized;
    dbwrapper_private::BufferWriter(serialized) << FilterHeightKey(0);
    EXPECT_EQ(serialized, key);
    FlatFilePos pos;
    // The wrapper refers to `pos`, so reading into `record` fills `pos`.
    StoredFilePos record{pos};
    ASSERT_TRUE(db.Read('P', record));
    EXPECT_EQ(pos, FlatFilePos(0, size));

    // The record in the file: block hash, length, filter.
    std::ifstream in(IndexDir() / "fltr00000.dat", std::ios::binary);
    std::vector<unsigned char> bytes(size);
    in.read(reinterpret_cast<char*>(bytes.data()), size);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + 32, genesis->GetBlockHash().begin()));
    // The length byte sits at offset 32, right after the hash, so the filter itself begins at
    // offset 33.
    EXPECT_EQ(bytes[32], filter.EncodedFilter().size());
    EXPECT_TRUE(std::equal(bytes.begin() + 33, bytes.end(), filter.EncodedFilter().begin()));
}

TEST_F(FilterIndexTest, RecordsMoveToTheNextFileOnlyBeyondTheLimit) {
    CBlockIndex* genesis = AddBlock(nullptr);
    CBlockIndex* tip = Extend(genesis, 2);
    SetTip(tip);
    // Both sizes are computed from the expected filters, so that the cases below can place the
    // limit to the byte.
    const unsigned first = 32 + 1 + Expected(genesis).EncodedFilter().size();
    const unsigned second = 32 + 1 + Expected(tip->GetAncestor(1)).EncodedFilter().size();
    struct Case {
        unsigned gap;     // bytes left in file 0 after the genesis record
        int second_file;  // where the record of height 1 goes
    };
    // The gaps are a full file, one byte too few, and an exact fit. If the second record took 60
    // bytes, a gap of 59 would send it to file 1 and a gap of 60 would keep it in file 0.
    for (const Case c : {Case{0, 1}, Case{second - 1, 1}, Case{second, 0}}) {
        {
            // Each case must index genesis again at its own position, so what the previous case
            // left is cleared first. The scope closes the database before the index opens it.
            IndexDB db(IndexDir() / "db", 1 << 20, false, true);
            // Genesis then ends at MAX_FLTR_FILE_SIZE - gap, which leaves exactly `gap` bytes in
            // file 0.
            FlatFilePos start(0, MAX_FLTR_FILE_SIZE - first - c.gap);
            // The index reads this key when it starts and carries on writing from there, so no
            // large file has to be filled with real records.
            db.WriteKeyValue('P', StoredFilePos{start});
            fs::remove(IndexDir() / "fltr00000.dat");
            fs::remove(IndexDir() / "fltr00001.dat");
        }
        BlockFilterIndex& index = StartIndex();
        FilterIndexEntry entry;
        for (const CBlockIndex* block : {genesis, tip->GetAncestor(1), tip}) {
            ExpectFilterOf(index, block);
        }
        StopIndex();
        IndexDB db(IndexDir() / "db", 1 << 20);
        ASSERT_TRUE(LookupFilterRecord(db, genesis, entry));
        // The genesis record ends exactly at or before the limit: file 0.
        EXPECT_EQ(entry.pos, FlatFilePos(0, MAX_FLTR_FILE_SIZE - first - c.gap));
        ASSERT_TRUE(LookupFilterRecord(db, tip->GetAncestor(1), entry));
        if (c.second_file == 1) {
            EXPECT_EQ(entry.pos, FlatFilePos(1, 0)) << c.gap;
            // File 0 was cut to its used length.
            EXPECT_EQ(fs::file_size(IndexDir() / "fltr00000.dat"), MAX_FLTR_FILE_SIZE - c.gap);
        } else {
            // Here the gap equals `second`, so the record ends exactly on the limit.
            EXPECT_EQ(entry.pos, FlatFilePos(0, MAX_FLTR_FILE_SIZE - second)) << c.gap;
        }
    }
}

// Heights 4 to 6 exist on two branches, but a height record has room for one block. The abandoned
// blocks can be found only if the index kept their records under their hashes.
TEST_F(FilterIndexTest, LookupsAfterReorganisationsAndRanges) {
    CBlockIndex* fork = SpendingChain(nullptr, 4, 0);  // heights 0..3
    CBlockIndex* old_tip = SpendingChain(fork, 3, 1);  // 4..6
    SetTip(old_tip);
    BlockFilterIndex& index = StartIndex();

    CBlockIndex* new_tip = SpendingChain(fork, 4, 2);  // 4..7
    // The index stands at old_tip, height 6, when the first new block arrives with height 4 and
    // `fork` as its parent, so it must step back to height 3 before it can take the block.
    for (int h = 4; h <= 7; ++h) {
        SetTip(new_tip->GetAncestor(h));
        Connect(new_tip->GetAncestor(h));
    }
    ASSERT_EQ(index.BestBlock(), new_tip);
    // An error that the index treats as fatal while stepping back would show up as a shutdown
    // request.
    EXPECT_FALSE(IsShutdownPending());

    // Both branches, by height record and by hash record.
    for (int h = 0; h <= 6; ++h) ExpectFilterOf(index, old_tip->GetAncestor(h));
    for (int h = 0; h <= 7; ++h) ExpectFilterOf(index, new_tip->GetAncestor(h));

    std::vector<const CBlockIndex*> old_chain, new_chain;
    // Both ranges start below the fork: heights 2 and 3 are shared, and the later ones belong to
    // the branch of the stop block.
    for (int h = 2; h <= 6; ++h) old_chain.push_back(old_tip->GetAncestor(h));
    for (int h = 2; h <= 7; ++h) new_chain.push_back(new_tip->GetAncestor(h));
    ExpectRange(index, 2, old_tip, old_chain);  // stop block on the abandoned branch
    ExpectRange(index, 2, new_tip, new_chain);
    // Start and stop at the same height give a single result.
    ExpectRange(index, 5, old_tip->GetAncestor(5), {old_tip->GetAncestor(5)});

    struct Bad {
        int start;
        const char* message;
    };
    // The values lie just outside the valid range of 0 to 6. Height 7 exists on the new branch,
    // but the height of the stop block is what counts.
    for (const Bad& b : {Bad{-1, "ERROR: LookupRange: start height (-1) is negative\n"},
                         Bad{7,
                             "ERROR: LookupRange: start height (7) is greater than stop "
                             "height (6)\n"}}) {
        LogCapture log;
        std::vector<CompactBlockFilter> filters;
        EXPECT_FALSE(index.FiltersInRange(b.start, old_tip, filters));
        std::vector<uint256> hashes;
        EXPECT_FALSE(index.FilterHashesInRange(b.start, old_tip, hashes));
        EXPECT_NE(log.NewText().find(b.message), std::string::npos) << b.start;
    }
    // Heights beyond the index: not available, quietly.
    CBlockIndex* unindexed = AddBlock(new_tip, {}, 2);
    std::vector<uint256> hashes;
    // Heights 0 to 7 are indexed and only height 8 is missing, yet the whole range fails.
    EXPECT_FALSE(index.FilterHashesInRange(0, unindexed, hashes));
    CompactBlockFilter filter;
    EXPECT_FALSE(index.FilterFor(unindexed, filter));
}

// Blocks that arrive one at a time have their undo records written into the
// file after the index last read from it: each is read where it now stands,
// at once (a failed read, then read again through a fresh open, is logged).
TEST_F(FilterIndexTest, BlocksConnectedOneByOneReadTheUndoRecordsWrittenSince) {
    CBlockIndex* tip = AddBlock(nullptr);
    SetTip(tip);
    BlockFilterIndex& index = StartIndex();
    // The capture begins after the first sync, so it covers just the blocks connected below.
    LogCapture log;
    for (int i = 0; i < 12; ++i) {
        // Each block spends its parent's coinbase, so its filter cannot be built rightly without
        // its new undo record.
        tip = SpendingChain(tip, 1, static_cast<uint32_t>(i));
        SetTip(tip);
        Connect(tip);
        ExpectFilterOf(index, tip);
    }
    const std::string text = log.NewText();
    EXPECT_EQ(text.find("UndoReadFromDisk"), std::string::npos) << text;
}

TEST_F(FilterIndexTest, HeaderCacheHoldsCheckpointsUpToItsCap) {
    // Records of checkpoint heights written directly, for entries that
    // exist only here.
    constexpr int COUNT = CF_HEADERS_CACHE_MAX_SZ + 2;
    // Entry 0 is no checkpoint, so the other COUNT - 1 entries are one checkpoint more than the
    // cache may hold.
    std::vector<uint256> hashes(COUNT);
    std::vector<CBlockIndex> entries(COUNT);
    {
        IndexDB db(IndexDir() / "db", 1 << 20);
        CDBBatch batch(db);
        for (int i = 0; i < COUNT; ++i) {
            hashes[i] = testlib::FakeOutPoint(i, 0x11).hash;
            // The entry keeps a pointer into `hashes`, so that vector is given its full size
            // beforehand and must not grow afterwards.
            entries[i].phashBlock = &hashes[i];
            // Entry i stands at checkpoint i, so entry 3 has height 3000; 3001 collides with none
            // of them.
            entries[i].nHeight = i == 0 ? 3001 : i * CFCHECKPT_INTERVAL;
            FilterHeightValue value;
            // A height record names its block, which lets a lookup tell whether the record belongs
            // to the entry asked for.
            value.block_hash = hashes[i];
            value.entry.header = testlib::FakeOutPoint(i, 0x22).hash;
            value.entry.pos = FlatFilePos(0, 0);
            batch.Write(FilterHeightKey(entries[i].nHeight), value);
        }
        db.WriteBatch(batch);
    }
    // The index is created but not started: these entries have no blocks on disk to sync from, and
    // the lookups need just the database.
    ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
    BlockFilterIndex& index = *FindBlockFilterIndex(BlockFilterType::Basic);
    uint256 header;
    // 3001 is no checkpoint.
    ASSERT_TRUE(index.FilterHeaderFor(&entries[0], header));
    EXPECT_EQ(header, testlib::FakeOutPoint(0, 0x22).hash);
    EXPECT_EQ(index.CachedHeaderCount(), 0u);
    // 3000 is, and is answered again from the cache.
    ASSERT_TRUE(index.FilterHeaderFor(&entries[3], header));
    ASSERT_TRUE(index.FilterHeaderFor(&entries[3], header));
    EXPECT_EQ(header, testlib::FakeOutPoint(3, 0x22).hash);
    EXPECT_EQ(index.CachedHeaderCount(), 1u);
    // Every checkpoint is asked for once, including one more than fits, and each answer must be
    // right whether or not its header is cached.
    for (int i = 1; i < COUNT; ++i) {
        ASSERT_TRUE(index.FilterHeaderFor(&entries[i], header)) << i;
        EXPECT_EQ(header, testlib::FakeOutPoint(i, 0x22).hash) << i;
    }
    EXPECT_EQ(index.CachedHeaderCount(), CF_HEADERS_CACHE_MAX_SZ);
}

// Covers two kinds of damage: a bad filter spoils the lookup of its own block, while a bad write
// position stops the whole index.
TEST_F(FilterIndexTest, DamagedStateIsReported) {
    CBlockIndex* tip = Extend(nullptr, 2);
    SetTip(tip);
    StartIndex();
    StopIndex();

    // A damaged filter: its element count is not canonical.
    {
        std::FILE* file = std::fopen(fs::PathToString(IndexDir() / "fltr00000.dat").c_str(), "rb+");
        ASSERT_NE(file, nullptr);
        // In a compact size 0xfd announces a two-byte number. The number here is 0, which fits in
        // a single byte, so the longer form is refused.
        const unsigned char bad[3] = {0xfd, 0x00, 0x00};
        // Offset 33 passes over the block hash and the length byte, so the damage hits the
        // filter's own first bytes.
        ASSERT_EQ(std::fseek(file, 33, SEEK_SET), 0);
        ASSERT_EQ(std::fwrite(bad, 1, 3, file), 3u);
        std::fclose(file);
    }
    {
        ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
        LogCapture log;
        CompactBlockFilter filter;
        EXPECT_FALSE(
            FindBlockFilterIndex(BlockFilterType::Basic)->FilterFor(tip->GetAncestor(0), filter));
        // The tip's record lies further on in the same file and must still be readable.
        EXPECT_TRUE(FindBlockFilterIndex(BlockFilterType::Basic)->FilterFor(tip, filter));
        EXPECT_NE(log.NewText().find("ERROR: ReadFilterFromDisk: Failed to deserialize block "
                                     "filter from disk: non-canonical ReadCompactSize()\n"),
                  std::string::npos);
        // The index must be gone before the test opens its database and before another one of the
        // same type can be created.
        DropAllBlockFilterIndexes();
    }

    // A next write position that does not parse: the index refuses to start.
    {
        IndexDB db(IndexDir() / "db", 1 << 20);
        // A position consists of a file number and an offset, and a single byte cannot supply
        // both.
        db.WriteKeyValue('P', static_cast<unsigned char>(0xff));
    }
    ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
    LogCapture log;
    // Start() itself reports this failure, so the checks can follow at once without waiting.
    FindBlockFilterIndex(BlockFilterType::Basic)->Start();
    EXPECT_FALSE(FindBlockFilterIndex(BlockFilterType::Basic)->IsSynced());
    EXPECT_TRUE(IsShutdownPending());
    const std::string text = log.NewText();
    EXPECT_NE(text.find("ERROR: Init: Cannot read current basic block filter index state; index "
                        "may be corrupted\n"),
              std::string::npos);
    EXPECT_NE(text.find("*** Start: basic block filter index failed to initialize\n"),
              std::string::npos);
}

// The filter files as the functional tests' own decoder reads them: every
// record decodes, holds the block's elements, hashes and chains as the index
// says, and encodes again to the same bytes.
TEST_F(FilterIndexTest, FilterFilesDecodeIndependently) {
    CBlockIndex* tip = SpendingChain(nullptr, 6, 0);
    SetTip(tip);
    StartIndex();
    StopIndex();

    IndexDB db(IndexDir() / "db", 1 << 20);
    UniValue expected(UniValue::VARR);
    // Starts at the default value for genesis and then carries each record's header into the next
    // row.
    uint256 prev_header;
    for (int h = 0; h <= tip->nHeight; ++h) {
        const CBlockIndex* entry = tip->GetAncestor(h);
        FilterIndexEntry record;
        ASSERT_TRUE(LookupFilterRecord(db, entry, record));
        // The decoder is given just fltr00000.dat, so every record has to be in file 0.
        ASSERT_EQ(record.pos.nFile, 0);
        BlockUndoRecord undo;
        // The fixture writes no undo record for genesis, so `undo` stays empty there.
        if (h > 0) {
            ASSERT_TRUE(UndoReadFromDisk(undo, entry));
        }
        UniValue row(UniValue::VOBJ);
        row.pushKV("pos", static_cast<int64_t>(record.pos.nPos));
        row.pushKV("block", BytesToHex(entry->GetBlockHash()));
        row.pushKV("prev_header", BytesToHex(prev_header));
        row.pushKV("filter_hash", BytesToHex(record.hash));
        row.pushKV("header", BytesToHex(record.header));
        UniValue elements(UniValue::VARR);
        // A filter stores only hashes of its elements, so the raw elements are collected again
        // from the block and its undo record for the decoder to match.
        for (const auto& e : CollectBasicElements(*BlockOf(entry), SpentScriptsOf(undo))) {
            elements.push_back(BytesToHex(e));
        }
        row.pushKV("elements", elements);
        expected.push_back(row);
        prev_header = record.header;
    }
    const fs::path expect_path = m_dir.Path() / "expected.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the child process reads it.
    std::ofstream(expect_path) << expected.write();

    testlib::ChildProcess python(
        {"/usr/bin/python3", testlib::DataFilePath("../functional/test_framework/block_filters.py"),
         "--filter-file", fs::PathToString(IndexDir() / "fltr00000.dat"),
         fs::PathToString(expect_path)});
    const int status = python.Wait();
    const std::string output = python.Output();
    // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first. The
    // child's output is shown if the check fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_EQ(output, "ok 6 filters\n");
}

// A filter file whose writes the system refuses (a full device) fails the
// block and takes the fatal path: the record must not be reported written.
TEST_F(FilterIndexTest, RefusedFilterWriteIsFatal) {
    CBlockIndex* genesis = AddBlock(nullptr);
    SetTip(genesis);
    fs::create_directories(IndexDir());
    // /dev/full can be opened like a file, but writes to it fail with "no space left on device".
    // The link is in place before the index starts, so its first filter file leads there.
    fs::create_symlink("/dev/full", IndexDir() / "fltr00000.dat");
    LogCapture log;
    // The sync can never complete here, so waiting for it would use up the full minute and then
    // fail.
    BlockFilterIndex& index = StartIndex(false);
    // The write fails on the sync thread, so the index is stopped before the results are checked.
    index.Stop();
    EXPECT_TRUE(IsShutdownPending());
    EXPECT_FALSE(index.IsSynced());
    const std::string text = log.NewText();
    EXPECT_NE(text.find("WriteFilterToDisk: Failed to write filter file 0\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("*** ThreadSync: Failed to write block " + genesis->GetBlockHash().ToHex() +
                        " to index database\n"),
              std::string::npos);
}

// The registry holds at most one index per type; creating and removing report by their return
// value whether anything changed.
TEST_F(FilterIndexTest, Registry) {
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);
    ASSERT_TRUE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
    BlockFilterIndex* first = FindBlockFilterIndex(BlockFilterType::Basic);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetFilterType(), BlockFilterType::Basic);
    // A second one for the type: refused, the first stays.
    EXPECT_FALSE(CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), first);
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Unset), nullptr);
    int visited = 0;
    VisitBlockFilterIndexes([&](BlockFilterIndex& index) {
        EXPECT_EQ(&index, first);
        ++visited;
    });
    EXPECT_EQ(visited, 1);
    EXPECT_TRUE(RemoveBlockFilterIndex(BlockFilterType::Basic));
    // The type is no longer registered, so a second removal returns false.
    EXPECT_FALSE(RemoveBlockFilterIndex(BlockFilterType::Basic));
    EXPECT_EQ(FindBlockFilterIndex(BlockFilterType::Basic), nullptr);

    // Constructs the index directly, without the registry, to show that the constructor itself
    // rejects a type it does not know.
    EXPECT_EQ(testlib::WhatOf<std::invalid_argument>(
                  [] { BlockFilterIndex index(BlockFilterType::Unset, 1 << 20); }),
              "unknown filter_type");
}

}  // namespace
