// Block and undo files on disk: the record layouts, where a record goes, the
// growth of the files, known positions, which blocks get undo data, the
// readers' refusals (proof of work, hash, magic, size, checksum), and
// disconnecting a block from a coins cache with its undo data.
#include <chainparams.h>
#include <checked_block_records.h>
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <lib/block_factory.h>
#include <lib/file_bytes.h>
#include <lib/hex.h>
#include <lib/network_params.h>
#include <shutdown_request.h>
#include <streams.h>
#include <sys/wait.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testlib::ReadFileBytes;
using testlib::WriteFileBytes;

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;

// A script of `n` bytes `b` (not meant to run).
CScript Filler(size_t n, unsigned char b) {
    const std::vector<unsigned char> bytes(n, b);
    return CScript(bytes.begin(), bytes.end());
}

TEST_F(BlockStorage, BlockRecordLayoutAndGrowth) {
    LOCK(cs_main);
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* entry = Store(block, 0);
    EXPECT_EQ(entry->nFile, 0);
    EXPECT_EQ(entry->nDataPos, BLOCK_RECORD_HEADER_SIZE);

    const std::vector<uint8_t> bytes = ReadFileBytes(BlockFile(0));
    ASSERT_EQ(bytes.size(), 16u * 1024 * 1024);  // one pre-allocated chunk
    CDataStream serialized(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    serialized << block;
    const auto& magic = Chain().MessageStart();
    EXPECT_TRUE(std::equal(magic.begin(), magic.end(), bytes.begin()));
    const uint32_t size = bytes[4] | bytes[5] << 8 | bytes[6] << 16 | bytes[7] << 24;
    EXPECT_EQ(size, serialized.size());
    EXPECT_TRUE(std::equal(serialized.begin(), serialized.end(), bytes.begin() + 8));
    {
        LOCK(g_last_block_file_mutex);
        EXPECT_EQ(g_block_file_infos[0].nBlockBytes, serialized.size() + 8);
        EXPECT_EQ(g_block_file_infos[0].nBlockCount, 1u);
        EXPECT_EQ(g_dirty_file_infos.count(0), 1u);
    }

    CBlock read;
    ASSERT_TRUE(ReadBlockFromDisk(read, entry, Consensus()));
    EXPECT_EQ(read.GetHash(), block.GetHash());
    ASSERT_EQ(read.vtx.size(), 1u);
    EXPECT_EQ(read.vtx[0]->GetHash(), block.vtx[0]->GetHash());
}

// Each record is the magic, the length and the serialized block, byte for
// byte, whatever the records before it left in the writer's buffer: one
// over the kept buffer's size (1 MiB), then smaller ones, with and without
// witnesses, and a block whose coinbase has an extended layout.
TEST_F(BlockStorage, BlockRecordsAreTheSerializedBlocksWhateverCameBefore) {
    LOCK(cs_main);
    const auto with_outputs = [](int height, size_t outputs, size_t script_bytes) {
        std::vector<CTxOut> extra(outputs, CTxOut(1, Filler(script_bytes, 0x51)));
        return testlib::CoinbaseTx(height, 50 * COIN, std::move(extra));
    };
    const auto with_witness = [](CTransactionRef tx, size_t items) {
        CMutableTransaction mutable_tx(*tx);
        for (CTxIn& in : mutable_tx.vin) {
            in.witness.stack.assign(items, std::vector<unsigned char>(70, 0xab));
        }
        return MakeTransactionRef(std::move(mutable_tx));
    };
    const struct {
        const char* name;
        std::vector<CTransactionRef> txs;
    } cases[] = {
        {"over the kept buffer", {with_outputs(0, 40000, 30)}},
        {"coinbase only", {testlib::CoinbaseTx(1)}},
        {"spends with witnesses",
         {testlib::CoinbaseTx(2),
          with_witness(testlib::SpendTx({testlib::FakeOutPoint(1), testlib::FakeOutPoint(2)},
                                        {CTxOut(5, Filler(22, 0x00))}),
                       2),
          testlib::SpendTx({testlib::FakeOutPoint(3)}, {CTxOut(7, Filler(25, 0x76))})}},
        {"a witness coinbase, many outputs", {with_witness(with_outputs(3, 3000, 40), 1)}},
        {"coinbase only again", {testlib::CoinbaseTx(4)}},
    };
    uint32_t expected_pos = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlock block = Solved(uint256(), c.txs);
        CBlockIndex* entry = Store(block, 0);
        ASSERT_EQ(entry->nFile, 0);
        EXPECT_EQ(entry->nDataPos, expected_pos + BLOCK_RECORD_HEADER_SIZE);

        CDataStream expected(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        expected << Chain().MessageStart();
        PutLE(expected, static_cast<uint32_t>(SerializedSize(block, BLOCK_RECORD_VERSION)));
        expected << block;
        const std::vector<uint8_t> bytes = ReadFileBytes(BlockFile(0));
        ASSERT_GE(bytes.size(), expected_pos + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + expected_pos));
        expected_pos += static_cast<uint32_t>(expected.size());
        LOCK(g_last_block_file_mutex);
        EXPECT_EQ(g_block_file_infos[0].nBlockBytes, expected_pos);
    }
}

// A record stays in the current file while the file ends below 128 MiB.
TEST_F(BlockStorage, RecordThatWouldFillTheFileMovesOn) {
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    const uint32_t reserved =
        static_cast<uint32_t>(BlockSerializedSize(block, BLOCK_RECORD_VERSION)) + 8;
    struct Case {
        uint32_t end_of_record;
        int file;
    };
    for (const Case& c : {Case{134217727, 0}, Case{134217728, 1}}) {
        SCOPED_TRACE(c.end_of_record);
        ResetBlockStorageState();
        {
            LOCK(g_last_block_file_mutex);
            g_block_file_infos.assign(1, CBlockFileInfo());
            g_block_file_infos[0].nBlockBytes = c.end_of_record - reserved;
            g_block_file_infos[0].nBlockCount = 1;
        }
        LogCapture log;
        FlatFilePos pos;
        {
            LOCK(cs_main);
            pos = SaveBlockToDisk(block, 5, Chain(), nullptr);
        }
        EXPECT_EQ(pos.nFile, c.file);
        EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_last_block_file), c.file);
        EXPECT_EQ(log.NewText().find("Leaving block file 0: ") != std::string::npos, c.file == 1);
        if (c.file == 1) {
            EXPECT_EQ(pos.nPos, 8u);
        }
        CBlock read;
        EXPECT_TRUE(ReadBlockFromDiskAtPos(read, pos, Consensus()));
        fs::remove(BlockFile(0));
        fs::remove(BlockFile(1));
    }
}

// The one-read record reader gives the usual read's block, and false (not
// a throw, not a partial block) for a damaged record or position.
TEST_F(BlockStorage, OneReadRecordReaderAgreesAndRefusesDamage) {
    LOCK(cs_main);
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* entry = Store(block, 0);
    const FlatFilePos pos(entry->nFile, entry->nDataPos);
    const std::vector<uint8_t> good = ReadFileBytes(BlockFile(0));
    const uint32_t size = static_cast<uint32_t>(BlockSerializedSize(block, BLOCK_RECORD_VERSION));

    struct Case {
        const char* name;
        uint32_t size_field;
        uint32_t keep_bytes;  // the file cut to this length (0: whole)
        uint32_t at;
        bool read;
    };
    const std::vector<Case> cases = {
        {"the record", size, 0, 8, true},
        {"size zero", 0, 0, 8, false},
        {"size above the most a block may take", MAX_SERIALIZED_SIZE + 1, 0, 8, false},
        {"the file ends inside the block", size, 8 + size - 1, 8, false},
        {"a size too short for the block", size - 1, 0, 8, false},
        {"no room for the record's header", size, 0, 7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = good;
        for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<uint8_t>(c.size_field >> (8 * i));
        if (c.keep_bytes != 0) bytes.resize(c.keep_bytes);
        WriteFileBytes(BlockFile(0), bytes);
        std::FILE* file = OpenBlockFile(FlatFilePos(0, 0), true);
        ASSERT_NE(file, nullptr);
        std::fseek(file, 3, SEEK_SET);
        CBlock read;
        EXPECT_EQ(ReadBlockRecordFromFile(file, FlatFilePos(0, c.at), read, Consensus()), c.read);
        EXPECT_EQ(std::ftell(file), 3) << "the file's position stays";
        std::fclose(file);
        if (c.read) {
            EXPECT_EQ(read.GetHash(), block.GetHash());
            EXPECT_EQ(read.PowHash(), block.ComputePowHash());
            ASSERT_EQ(read.vtx.size(), 1u);
            EXPECT_EQ(read.vtx[0]->GetWitnessHash(), block.vtx[0]->GetWitnessHash());
        } else {
            EXPECT_TRUE(read.vtx.empty());
        }
    }
    EXPECT_FALSE(ReadBlockRecordFromFile(nullptr, pos, *std::make_unique<CBlock>(), Consensus()));

    // A block whose work does not meet its target is refused as by the
    // usual read.
    CBlock unsolved = block;
    unsolved.nBits = 0x1d00ffff;
    CDataStream serialized(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    serialized << unsolved;
    std::vector<uint8_t> bytes = good;
    std::copy(serialized.begin(), serialized.end(), bytes.begin() + 8);
    WriteFileBytes(BlockFile(0), bytes);
    std::FILE* file = OpenBlockFile(FlatFilePos(0, 0), true);
    ASSERT_NE(file, nullptr);
    CBlock read;
    EXPECT_FALSE(ReadBlockRecordFromFile(file, pos, read, Consensus()));
    EXPECT_FALSE(ReadBlockFromDiskAtPos(read, pos, Consensus()));
    std::fclose(file);
}

TEST_F(BlockStorage, KnownPositionWritesNothingButCounts) {
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    const uint32_t reserved =
        static_cast<uint32_t>(BlockSerializedSize(block, BLOCK_RECORD_VERSION)) + 8;
    const FlatFilePos known(2, 5000);
    LogCapture log;
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(block, 7, Chain(), &known);
    }
    EXPECT_EQ(pos, known);
    EXPECT_FALSE(fs::exists(BlockFile(2)));
    EXPECT_EQ(log.NewText().find("Leaving block file"), std::string::npos);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_last_block_file), 2);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[2].nBlockCount), 1u);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[2].nBlockBytes),
              5000 + reserved);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[2].nFirstHeight), 7u);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[2].nLastTime), TIME);
}

// The files named for a height range: those whose records say they hold a
// block in it; an empty record (a pruned or new file) holds none.
TEST(BlockFileRecords, TheFilesHoldingHeights) {
    const auto record = [](uint32_t first, uint32_t last) {
        CBlockFileInfo info;
        info.nBlockCount = last - first + 1;
        info.nBlockBytes = 1000;
        info.nFirstHeight = first;
        info.nLastHeight = last;
        return info;
    };
    // Blocks arrive out of order across files 1 and 2.
    const std::vector<CBlockFileInfo> records = {record(0, 99), CBlockFileInfo(), record(100, 250),
                                                 record(240, 300)};
    const struct {
        int low;
        int high;
        const char* names;
    } cases[] = {
        {0, 0, "blk00000.dat"},     {1, 300, "blk00000.dat, blk00002.dat, blk00003.dat"},
        {100, 239, "blk00002.dat"}, {245, 245, "blk00002.dat, blk00003.dat"},
        {251, 300, "blk00003.dat"}, {301, 400, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.low);
        EXPECT_EQ(BlockFilesHoldingHeights(records, c.low, c.high), c.names);
    }
    EXPECT_EQ(BlockFilesHoldingHeights({}, 0, 10), "");
}

TEST_F(BlockStorage, UndoRecordOfACoinbaseOnlyBlock) {
    const CBlock genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* genesis_entry = Store(genesis, 0);
    const CBlock child = Solved(genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
    CBlockIndex* entry = Store(child, 1);

    BlockCheckState state;
    LOCK(cs_main);
    // Genesis never gets undo data.
    ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, genesis_entry, Chain()));
    EXPECT_FALSE(genesis_entry->nStatus & BLOCK_UNDO_STORED);
    EXPECT_FALSE(fs::exists(UndoFile(0)));

    ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain()));
    EXPECT_TRUE(entry->nStatus & BLOCK_UNDO_STORED);
    EXPECT_EQ(entry->nUndoPos, 8u);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nUndoBytes), 41u);
    const std::vector<uint8_t> bytes = ReadFileBytes(UndoFile(0));
    ASSERT_EQ(bytes.size(), 1024u * 1024);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 4, bytes.begin() + 9),
              (std::vector<uint8_t>{1, 0, 0, 0, 0}));
    HashingWriter checksum(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION);
    checksum << genesis.GetHash();
    PutU8(checksum, 0);
    const uint256 expected = checksum.GetHash();
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + 9));

    // Connected again: the stored record stays the only one.
    ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain()));
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nUndoBytes), 41u);

    BlockUndoRecord read;
    ASSERT_TRUE(UndoReadFromDisk(read, entry));
    EXPECT_TRUE(read.m_tx_undos.empty());
    EXPECT_EQ(read.m_ext_undo, nullptr);
}

// An index reads undo records on its own thread while validation changes
// the entries' status under the main lock (invalidateblock and
// reconsiderblock set and clear the failure flags): UndoReadFromDisk takes
// the position under that lock, a kept file reads at a position read under
// it before, so every read succeeds and, under ThreadSanitizer, no race is
// reported.
TEST_F(BlockStorage, UndoReadersMeetStatusChangesUnderTheMainLock) {
    const CBlock genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
    Store(genesis, 0);
    const CBlock child = Solved(genesis.GetHash(), {testlib::CoinbaseTx(1)}, TIME + 150);
    CBlockIndex* entry = Store(child, 1);
    {
        BlockCheckState state;
        LOCK(cs_main);
        ASSERT_TRUE(WriteUndoDataForBlock(BlockUndoRecord(), state, entry, Chain()));
    }

    std::atomic<bool> done{false};
    std::thread flagger([&] {
        while (!done) {
            LOCK(cs_main);
            entry->nStatus ^= BLOCK_FAILED_VALID;
        }
    });
    BlockFilePositions positions;
    {
        LOCK(cs_main);
        positions = FilePositionsOf(*entry);
    }
    KeptUndoFile kept;
    int failed = 0;
    for (int i = 0; i < 200; ++i) {
        BlockUndoRecord read;
        if (!kept.Read(read, entry, child, positions.undo)) ++failed;
        if (!UndoReadFromDisk(read, entry)) ++failed;
    }
    done = true;
    flagger.join();
    EXPECT_EQ(failed, 0);
}

// Each undo record is the magic, the length, the serialized record and the
// checksum of the parent hash and those bytes, whatever the record before
// left in the writer's buffer; the next one follows it.
TEST_F(BlockStorage, UndoRecordsAreTheSerializedRecordsWhateverCameBefore) {
    const auto undo_of = [](size_t txs, size_t coins, size_t script_bytes) {
        BlockUndoRecord undo;
        for (size_t t = 0; t < txs; ++t) {
            TxUndoRecord& tx = undo.m_tx_undos.emplace_back();
            for (size_t i = 0; i < coins; ++i) {
                tx.m_spent_coins.emplace_back(
                    CTxOut(static_cast<CAmount>(1000 + i), Filler(script_bytes, 0x51)),
                    static_cast<int>(t + 1), i % 2 == 0, false);
            }
        }
        return undo;
    };
    const struct {
        const char* name;
        BlockUndoRecord undo;
    } cases[] = {
        {"over the kept buffer", undo_of(200, 300, 25)},
        {"nothing spent", undo_of(0, 0, 0)},
        {"a few spends", undo_of(3, 2, 22)},
        {"one large script", undo_of(1, 1, 9000)},
        {"a few spends again", undo_of(2, 1, 34)},
    };
    const CBlock genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* parent = Store(genesis, 0);
    uint32_t expected_pos = 0;
    int height = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CBlock block =
            Solved(parent->GetBlockHash(), {testlib::CoinbaseTx(height)}, TIME + height);
        CBlockIndex* entry = Store(block, height);
        BlockCheckState state;
        LOCK(cs_main);
        ASSERT_TRUE(WriteUndoDataForBlock(c.undo, state, entry, Chain()));
        EXPECT_EQ(entry->nUndoPos, expected_pos + BLOCK_RECORD_HEADER_SIZE);

        CDataStream expected(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        expected << Chain().MessageStart();
        PutLE(expected, static_cast<uint32_t>(SerializedSize(c.undo, BLOCK_RECORD_VERSION)));
        expected << c.undo;
        HashingWriter checksum(SERIALIZE_TYPE_HASHING, UNDO_CHECKSUM_VERSION);
        checksum << parent->GetBlockHash();
        checksum.write(expected.data() + BLOCK_RECORD_HEADER_SIZE,
                       expected.size() - BLOCK_RECORD_HEADER_SIZE);
        expected << checksum.GetHash();
        const std::vector<uint8_t> bytes = ReadFileBytes(UndoFile(0));
        ASSERT_GE(bytes.size(), expected_pos + expected.size());
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + expected_pos));
        expected_pos += static_cast<uint32_t>(expected.size());
        EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nUndoBytes),
                  expected_pos);

        BlockUndoRecord read;
        ASSERT_TRUE(UndoReadFromDisk(read, entry));
        EXPECT_EQ(read.m_tx_undos.size(), c.undo.m_tx_undos.size());
        parent = entry;
        ++height;
    }
}

// An undo coin keeps height * 2 + coinbase. Every height the coin's field
// holds writes without overflow; one the coin record could not keep beside
// its peg-out bit (2^30 and more) does not read back, alone or inside a
// block's stored undo record.
TEST_F(BlockStorage, UndoCoinHeightsReadUpToTheCoinRecordsLimit) {
    const struct {
        uint32_t height;
        bool coinbase;
        std::string code;  // VarInt(height * 2 + coinbase)
        bool reads;
    } cases[] = {
        {1, false, "02", true},
        {COIN_HEIGHT_LIMIT - 1, true, "86fefefe7f", true},
        {COIN_HEIGHT_LIMIT, false, "86fefeff00", false},
        {(uint32_t{1} << 31) - 1, true, "8efefefe7f", false},
    };
    const CBlock genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* parent = Store(genesis, 0);
    int block_height = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        const Coin coin(CTxOut(0, CScript()), static_cast<int>(c.height), c.coinbase, false);
        CDataStream s(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        AsUndoCoin(coin).WriteToStream(s);
        // The peg-out flag 0, amount 0, the empty script.
        EXPECT_EQ(testlib::ToHex(s), c.code + "00" + "00" + "06");
        Coin read;
        if (c.reads) {
            AsUndoCoin(read).ReadFromStream(s);
            EXPECT_EQ(read, coin);
        } else {
            EXPECT_THROW(AsUndoCoin(read).ReadFromStream(s), StreamFailure);
        }

        BlockUndoRecord undo;
        undo.m_tx_undos.emplace_back().m_spent_coins.push_back(coin);
        const CBlock block = Solved(parent->GetBlockHash(), {testlib::CoinbaseTx(block_height)},
                                    TIME + block_height);
        CBlockIndex* entry = Store(block, block_height);
        BlockCheckState state;
        LOCK(cs_main);
        ASSERT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain()));
        LogCapture log;
        BlockUndoRecord stored;
        EXPECT_EQ(UndoReadFromDisk(stored, entry), c.reads);
        EXPECT_EQ(log.NewText().find("Deserialize or I/O error - undo coin height out of range") ==
                      std::string::npos,
                  c.reads);
        parent = entry;
        ++block_height;
    }
}

TEST_F(BlockStorage, StoredBlockThatNoLongerMatchesIsUnreadable) {
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* entry = Store(block, 0);

    // Another entry at the same position: the hash differs.
    CBlock other = Solved(uint256(), {testlib::CoinbaseTx(0)}, TIME + 1);
    CBlockIndex* other_entry;
    {
        LOCK(cs_main);
        other_entry = g_chainman.m_blockman.AddHeaderToIndex(other);
        other_entry->nStatus |= BLOCK_HAVE_DATA;
        other_entry->nFile = entry->nFile;
        other_entry->nDataPos = entry->nDataPos;
    }
    CBlock read;
    {
        LogCapture log;
        EXPECT_FALSE(ReadBlockFromDisk(read, other_entry, Consensus()));
        EXPECT_NE(log.NewText().find("GetHash() doesn't match index for CBlockIndex("),
                  std::string::npos);
    }

    // A nonce that no longer meets the target.
    std::vector<uint8_t> bytes = ReadFileBytes(BlockFile(0));
    uint32_t nonce = block.nNonce;
    CBlock broken = block;
    do {
        broken.nNonce = ++nonce;
    } while (ProofOfWorkSatisfied(broken.ComputePowHash(), broken.nBits, Consensus()));
    for (int i = 0; i < 4; ++i) bytes[8 + 76 + i] = static_cast<uint8_t>(nonce >> (8 * i));
    WriteFileBytes(BlockFile(0), bytes);
    LogCapture log;
    EXPECT_FALSE(ReadBlockFromDisk(read, entry, Consensus()));
    EXPECT_NE(
        log.NewText().find("ReadBlockFromDisk: Errors in block header at FlatFilePos(nFile=0"),
        std::string::npos);
    // Also when the entry's own header passed its check at acceptance: the
    // damaged bytes are not that header, so they are hashed.
    {
        LOCK(cs_main);
        entry->m_pow_checked = true;
    }
    EXPECT_FALSE(ReadBlockFromDisk(read, entry, Consensus()));
    EXPECT_NE(
        log.NewText().find("ReadBlockFromDisk: Errors in block header at FlatFilePos(nFile=0"),
        std::string::npos);
}

// A stored block whose bytes changed is refused by every read of an entry's
// block, with the damage named, whatever part of the record changed; the
// same bytes written back read again. The table of records found sound does
// not hide a change made after a sound read.
TEST_F(BlockStorage, DamagedStoredBlockIsRefusedWithTheDamageNamed) {
    const CBlock genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
    Store(genesis, 0);
    const CBlock block = Solved(
        genesis.GetHash(),
        {testlib::CoinbaseTx(1),
         testlib::SpendTx({testlib::FakeOutPoint(3)}, {CTxOut(5000, testlib::TrueScript())})},
        TIME + 150);
    CBlockIndex* entry = Store(block, 1);
    const size_t at = WITH_LOCK(cs_main, entry->nDataPos);
    CDataStream serialized(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    serialized << block;
    const size_t size = serialized.size();
    const std::vector<uint8_t> sound = ReadFileBytes(BlockFile(0));

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        const char* damage;
    };
    const Case cases[] = {
        // The spend's output value (before its one-byte script and the lock
        // time), then the coinbase's input index: the first transaction is
        // no coinbase any more.
        {"an output's value", [&](std::vector<uint8_t>& b) { b[at + size - 14] ^= 0x01; },
         "its transactions do not match its merkle root"},
        {"the coinbase's input index",
         [&](std::vector<uint8_t>& b) { b[at + 80 + 1 + 4 + 1 + 32] ^= 0x01; },
         "its transactions do not match its merkle root"},
        // Its work or its hash (regtest's target passes half of all hashes).
        {"a header byte", [&](std::vector<uint8_t>& b) { b[at + 40] ^= 0x01; }, "its header "},
        {"the record's magic", [&](std::vector<uint8_t>& b) { b[at - 8] ^= 0x01; },
         "its record does not start with the network's magic"},
        {"the record's size", [&](std::vector<uint8_t>& b) { b[at - 1] = 0xff; },
         "its record's size is out of range"},
        {"the transaction count", [&](std::vector<uint8_t>& b) { b[at + 80] = 0xfd; },
         "it does not decode ("},
    };
    CBlock read;
    ASSERT_TRUE(ReadBlockFromDisk(read, entry, Consensus()));  // noted as sound
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = sound;
        c.change(bytes);
        WriteFileBytes(BlockFile(0), bytes);
        LogCapture log;
        std::string damage;
        EXPECT_FALSE(ReadBlockFromDisk(read, entry, Consensus(), &damage));
        EXPECT_EQ(damage.rfind(c.damage, 0), 0u) << damage;
        EXPECT_TRUE(read.IsNull());
        std::vector<uint8_t> raw;
        std::string raw_damage;
        EXPECT_FALSE(ReadCheckedBlockBytes(raw, entry, Chain(), &raw_damage));
        EXPECT_EQ(raw_damage, damage);
        EXPECT_TRUE(raw.empty());
        if (std::string(c.damage).rfind("its transactions", 0) == 0) {
            EXPECT_NE(log.NewText().find("ReadBlockFromDisk: block " + block.GetHash().ToHex() +
                                         " (height 1) at FlatFilePos(nFile=0, nPos=" +
                                         std::to_string(at) + ") is damaged: " + c.damage),
                      std::string::npos)
                << log.NewText();
        }
        WriteFileBytes(BlockFile(0), sound);
        ASSERT_TRUE(ReadBlockFromDisk(read, entry, Consensus()));
        EXPECT_EQ(read.GetHash(), block.GetHash());
        ASSERT_TRUE(ReadCheckedBlockBytes(raw, entry, Chain()));
        EXPECT_EQ(raw, std::vector<uint8_t>(serialized.begin(), serialized.end()));
    }
    // Also when nothing was read before the change (an empty table).
    CheckedStoredBlocks().Clear();
    std::vector<uint8_t> bytes = sound;
    bytes[at + size - 14] ^= 0x01;
    WriteFileBytes(BlockFile(0), bytes);
    std::vector<uint8_t> raw;
    EXPECT_FALSE(ReadCheckedBlockBytes(raw, entry, Chain()));
    EXPECT_FALSE(ReadBlockFromDisk(read, entry, Consensus()));
}

// The undo record's shape against its block, which the walks over both
// index by: one record per transaction but the first, a coin per input.
TEST_F(BlockStorage, UndoRecordsMustFitTheirBlock) {
    const CBlock block =
        Solved(uint256(),
               {testlib::CoinbaseTx(1),
                testlib::SpendTx({testlib::FakeOutPoint(1), testlib::FakeOutPoint(2)},
                                 {CTxOut(1, testlib::TrueScript())}),
                testlib::SpendTx({testlib::FakeOutPoint(3)}, {CTxOut(1, testlib::TrueScript())})});
    const Coin coin(CTxOut(7, testlib::TrueScript()), 1, false, false);
    const auto undo_of = [&](std::vector<size_t> coins) {
        BlockUndoRecord undo;
        for (size_t n : coins) undo.m_tx_undos.emplace_back().m_spent_coins.assign(n, coin);
        return undo;
    };
    const struct {
        std::vector<size_t> coins;
        const char* damage;  // empty: fits
    } cases[] = {
        {{2, 1}, ""},
        {{}, "it has 0 transaction records for 3 transactions"},
        {{2}, "it has 1 transaction records for 3 transactions"},
        {{2, 1, 1}, "it has 3 transaction records for 3 transactions"},
        {{1, 1}, "its record of transaction 1 has 1 coins for 2 inputs"},
        {{2, 0}, "its record of transaction 2 has 0 coins for 1 inputs"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        EXPECT_EQ(UndoDamage(undo_of(c.coins), block), c.damage);
    }
    // No transactions at all: no number of records fits.
    EXPECT_EQ(UndoDamage(BlockUndoRecord(), CBlock()),
              "it has 0 transaction records for 0 transactions");
}

// A block whose header acceptance checked is read without hashing it again:
// solved for regtest's target only, it reads under main's parameters only
// through its checked entry (and its positioned read likewise).
TEST_F(BlockStorage, ACheckedHeaderIsNotHashedAgainWhenRead) {
    LOCK(cs_main);
    const auto main_params = testlib::NetworkParams("main");
    const Consensus::Params& main = main_params->GetConsensus();
    const CBlock block = Solved(uint256(), {testlib::CoinbaseTx(0)});
    CBlockIndex* entry = Store(block, 0);
    const FlatFilePos pos(entry->nFile, entry->nDataPos);
    CBlock read;
    EXPECT_FALSE(ReadBlockFromDisk(read, entry, main));
    EXPECT_FALSE(ReadBlockFromDiskAtPos(read, pos, main, entry));
    { entry->m_pow_checked = true; }
    ASSERT_TRUE(ReadBlockFromDisk(read, entry, main));
    EXPECT_EQ(read.GetHash(), block.GetHash());
    EXPECT_TRUE(ReadBlockFromDiskAtPos(read, pos, main, entry));
    EXPECT_FALSE(ReadBlockFromDiskAtPos(read, pos, main));
    std::FILE* file = OpenBlockFile(FlatFilePos(0, 0), true);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(ReadBlockRecordFromFile(file, pos, read, main, entry));
    EXPECT_FALSE(ReadBlockRecordFromFile(file, pos, read, main));
    std::fclose(file);
    // The connection's checks of the block read see the same entry.
    BlockCheckState state;
    EXPECT_TRUE(CheckBlock(read, state, main, true, true, entry)) << state.ToString();
}

// Raw reads check the record header: the network's magic and the largest
// size the serialization framework accepts.
TEST_F(BlockStorage, RawReadRefusesOtherMagicAndOversizedRecords) {
    fs::create_directories(BlocksDir());
    const auto& magic = Chain().MessageStart();
    struct Case {
        std::vector<uint8_t> magic;
        uint32_t size;
        const char* refusal;  // null: read
    };
    const std::vector<uint8_t> ours(magic.begin(), magic.end());
    const std::vector<uint8_t> other{0xfb, 0xc0, 0xb6, 0xdb};
    const std::string expected_other =
        "Block magic mismatch for FlatFilePos(nFile=0, nPos=8): fbc0b6db versus expected " +
        BytesToHex(magic);
    const Case cases[] = {
        {other, 10, expected_other.c_str()},
        {ours, 33554433,
         "Block data is larger than maximum deserialization size for FlatFilePos(nFile=0, "
         "nPos=8): 33554433 versus 33554432"},
        {ours, 33554432, nullptr},
        {ours, 64, "Read from block file failed: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> bytes = c.magic;
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(c.size >> (8 * i)));
        // A sparse file holds the data of the largest record; the short one
        // ends early.
        WriteFileBytes(BlockFile(0), bytes);
        if (c.size != 64) fs::resize_file(BlockFile(0), 8 + c.size);
        std::vector<uint8_t> out;
        LogCapture log;
        const bool read = ReadRawBlockFromDisk(out, FlatFilePos(0, 8), magic);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(read);
            EXPECT_EQ(out.size(), c.size);
        } else {
            EXPECT_FALSE(read);
            EXPECT_NE(log.NewText().find(std::string("ERROR: ReadRawBlockFromDisk: ") + c.refusal),
                      std::string::npos)
                << log.NewText();
        }
    }

    // An entry without data names the null position.
    CBlockIndex entry;
    uint256 hash;
    entry.phashBlock = &hash;
    std::vector<uint8_t> out;
    LogCapture log;
    EXPECT_FALSE(ReadRawBlockByIndex(out, &entry, magic));
    EXPECT_NE(log.NewText().find("OpenBlockFile failed for FlatFilePos(nFile=-1, nPos=0)"),
              std::string::npos);
}

// Builds a chain state in a cache: a funding coin per case, a block that
// spends them, its undo record on disk.
class Disconnect : public BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        genesis = Solved(uint256(), {testlib::CoinbaseTx(0)});
        genesis_entry = Store(genesis, 0);
    }

    // Connects `block` at height 1 to `view` and stores its undo data.
    CBlockIndex* Connect(const CBlock& block, CCoinsViewCache& view) {
        CBlockIndex* entry = Store(block, 1);
        BlockUndoRecord undo;
        for (size_t i = 0; i < block.vtx.size(); ++i) {
            if (i > 0) undo.m_tx_undos.emplace_back();
            std::vector<Coin> scratch;
            ApplyTxToCoinsWithUndo(*block.vtx[i], view,
                                   i > 0 ? undo.m_tx_undos.back().m_spent_coins : scratch, 1);
        }
        view.SetBestBlock(block.GetHash());
        BlockCheckState state;
        LOCK(cs_main);
        EXPECT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain()));
        return entry;
    }

    // A block at height 1 spending one coin (of `view`, at height 50) to a
    // new output, connected to `view`.
    CBlockIndex* ConnectSpendOfOneCoin(uint32_t n, CCoinsViewCache& view) {
        const COutPoint funding = testlib::FakeOutPoint(n);
        view.PutCoin(funding, Coin(CTxOut(3 * COIN, testlib::TrueScript()), 50, false, false),
                     false);
        const CBlock block =
            Solved(genesis.GetHash(),
                   {testlib::CoinbaseTx(1),
                    testlib::SpendTx({funding}, {CTxOut(COIN, testlib::TrueScript())})},
                   TIME + 150);
        return Connect(block, view);
    }

    CBlock genesis;
    CBlockIndex* genesis_entry{nullptr};
    CCoinsView empty;
};

TEST_F(Disconnect, RestoresSpentCoinsWithTheirPegOutFlag) {
    CCoinsViewCache view(&empty);
    const COutPoint pegout = testlib::FakeOutPoint(1);
    const COutPoint plain = testlib::FakeOutPoint(2);
    const Coin pegout_coin(CTxOut(5 * COIN, testlib::TrueScript()), 100, false, true);
    const Coin plain_coin(CTxOut(3 * COIN, testlib::TrueScript()), 90, true, false);
    view.PutCoin(pegout, Coin(pegout_coin), false);
    view.PutCoin(plain, Coin(plain_coin), false);

    const CTransactionRef spend =
        testlib::SpendTx({pegout, plain}, {CTxOut(7 * COIN, testlib::TrueScript())});
    const CBlock block = Solved(genesis.GetHash(), {testlib::CoinbaseTx(1), spend}, TIME + 150);
    CBlockIndex* entry = Connect(block, view);
    EXPECT_TRUE(view.CoinOrEmpty(pegout).IsSpent());

    LOCK(cs_main);
    EXPECT_EQ(DisconnectBlock(block, entry, view), DisconnectOutcome::Clean);
    EXPECT_EQ(view.CoinOrEmpty(pegout), pegout_coin);
    EXPECT_EQ(view.CoinOrEmpty(plain), plain_coin);
    EXPECT_TRUE(view.CoinOrEmpty(COutPoint(spend->GetHash(), 0)).IsSpent());
    EXPECT_TRUE(view.CoinOrEmpty(COutPoint(block.vtx[0]->GetHash(), 0)).IsSpent());
    EXPECT_EQ(view.GetBestBlock(), genesis.GetHash());

    // The restored peg-out coin is still immature five blocks deep.
    const CTransactionRef again =
        testlib::SpendTx({pegout}, {CTxOut(4 * COIN, testlib::TrueScript())});
    TxCheckState state;
    CAmount fee = 0;
    EXPECT_FALSE(CheckTxInputs(*again, state, view, 105, fee));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-premature-spend-of-pegout");
    TxCheckState later;
    EXPECT_TRUE(CheckTxInputs(*again, later, view, 106, fee));
}

TEST_F(Disconnect, OutcomesOfInconsistentCaches) {
    const COutPoint funding = testlib::FakeOutPoint(3);
    const CTransactionRef spend = testlib::SpendTx(
        {funding}, {CTxOut(2 * COIN, testlib::TrueScript()), CTxOut(0, CScript() << OP_RETURN)});
    const CBlock block = Solved(genesis.GetHash(), {testlib::CoinbaseTx(1), spend}, TIME + 150);

    // Outputs spent already: undone, but unclean.
    {
        CCoinsViewCache view(&empty);
        view.PutCoin(funding, Coin(CTxOut(3 * COIN, testlib::TrueScript()), 50, false, false),
                     false);
        CBlockIndex* entry = Connect(block, view);
        view.TakeCoin(COutPoint(spend->GetHash(), 0));
        LOCK(cs_main);
        EXPECT_EQ(DisconnectBlock(block, entry, view), DisconnectOutcome::Unclean);
        EXPECT_FALSE(view.CoinOrEmpty(funding).IsSpent());
    }
    // An undo coin without height, and no other output of its transaction.
    {
        ResetBlockStorageState();
        CCoinsViewCache view(&empty);
        CBlockIndex* entry = Store(block, 1);
        BlockUndoRecord undo;
        undo.m_tx_undos.emplace_back();
        undo.m_tx_undos[0].m_spent_coins.emplace_back(CTxOut(3 * COIN, testlib::TrueScript()), 0,
                                                      false, false);
        BlockCheckState state;
        LOCK(cs_main);
        entry->nStatus &= ~static_cast<uint32_t>(BLOCK_UNDO_STORED);
        ASSERT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain()));
        AddTxOutputsToCache(view, *block.vtx[0], 1, false);
        AddTxOutputsToCache(view, *spend, 1, false);
        EXPECT_EQ(DisconnectBlock(block, entry, view), DisconnectOutcome::Failed);
    }
}

// The undo record is checked against the bytes written and the parent.
TEST_F(Disconnect, AlteredUndoOrOtherParentFailsItsChecksum) {
    CCoinsViewCache view(&empty);
    CBlockIndex* entry = ConnectSpendOfOneCoin(4, view);
    BlockUndoRecord undo;
    ASSERT_TRUE(UndoReadFromDisk(undo, entry));
    ASSERT_EQ(undo.m_tx_undos.size(), 1u);
    EXPECT_EQ(undo.m_tx_undos[0].m_spent_coins[0].nHeight, 50u);

    {
        CBlockIndex other_parent;
        uint256 other_hash = testlib::FakeOutPoint(9).hash;
        other_parent.phashBlock = &other_hash;
        CBlockIndex moved = *entry;
        moved.pprev = &other_parent;
        LogCapture log;
        EXPECT_FALSE(UndoReadFromDisk(undo, &moved));
        EXPECT_NE(log.NewText().find("ERROR: UndoReadFromDisk: Checksum mismatch"),
                  std::string::npos);
    }
    // The amount's byte of the one undo coin: still decodes.
    std::vector<uint8_t> bytes = ReadFileBytes(UndoFile(0));
    const size_t amount_at = WITH_LOCK(cs_main, entry->nUndoPos) + 2 + 2;
    bytes[amount_at] ^= 0x01;
    WriteFileBytes(UndoFile(0), bytes);
    LogCapture log;
    EXPECT_FALSE(UndoReadFromDisk(undo, entry));
    EXPECT_NE(log.NewText().find("ERROR: UndoReadFromDisk: Checksum mismatch"), std::string::npos);
}

// A block connected again (a chain-state rebuild connects every block
// again) keeps its stored undo record while the record is intact; a damaged
// one is written again after the file's records, and the entry points
// there.
TEST_F(Disconnect, ADamagedUndoRecordIsWrittenAgainWhenItsBlockConnectsAgain) {
    CCoinsViewCache view(&empty);
    CBlockIndex* entry = ConnectSpendOfOneCoin(5, view);
    const uint256 hash = entry->GetBlockHash();
    BlockUndoRecord undo;
    ASSERT_TRUE(UndoReadFromDisk(undo, entry));
    const uint32_t record_bytes =
        WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nUndoBytes);
    const auto connect_again = [&] {
        BlockCheckState state;
        LogCapture log;
        LOCK(cs_main);
        EXPECT_TRUE(WriteUndoDataForBlock(undo, state, entry, Chain())) << state.ToString();
        return log.NewText();
    };
    const auto undo_bytes = [] {
        return WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nUndoBytes);
    };

    EXPECT_EQ(connect_again(), "");
    EXPECT_EQ(undo_bytes(), record_bytes);
    EXPECT_EQ(WITH_LOCK(cs_main, entry->nUndoPos), 8u);

    // One byte of the record's checksum, then of its size.
    for (const size_t from_end : {size_t{1}, record_bytes - size_t{5}}) {
        SCOPED_TRACE(from_end);
        const uint32_t end = undo_bytes();
        std::vector<uint8_t> bytes = ReadFileBytes(UndoFile(0));
        bytes[end - from_end] ^= 0x20;
        WriteFileBytes(UndoFile(0), bytes);
        EXPECT_NE(connect_again().find("The undo data of block " + hash.ToHex() +
                                       " (height 1) in rev00000.dat is damaged: written again"),
                  std::string::npos);
        EXPECT_EQ(undo_bytes(), end + record_bytes);
        EXPECT_EQ(WITH_LOCK(cs_main, entry->nUndoPos), end + 8);
        BlockUndoRecord read;
        ASSERT_TRUE(UndoReadFromDisk(read, entry));
        EXPECT_EQ(read.m_tx_undos.size(), 1u);
        EXPECT_EQ(connect_again(), "");
        EXPECT_EQ(undo_bytes(), end + record_bytes);
    }
}

}  // namespace

namespace {

// A full disk, for real: the test runs itself again inside a private mount
// namespace over an 8 MiB tmpfs (below the 50 MiB the store keeps free),
// where the inner test stores a block. Skipped where such namespaces are
// not allowed.
TEST(BlockStorageFullDisk, DiskSpaceTooLowIsFatal) {
    ScratchDir dir;
    const std::string script =
        "mount -t tmpfs -o size=8m tmpfs \"$0\" || exit 77; "
        "TARNVALE_FULL_DISK_DIR=\"$0\" exec \"$1\" --gtest_also_run_disabled_tests "
        "--gtest_filter=BlockStorageFullDisk.DISABLED_InsideSmallTmpfs";
    const std::string command = "unshare -rm sh -c '" + script + "' " +
                                fs::PathToString(dir.Path()) + " " +
                                fs::PathToString(fs::read_symlink("/proc/self/exe")) + " > " +
                                fs::PathToString(dir.Path()) + ".out 2>&1";
    const int status = std::system(command.c_str());
    const std::string out = [&] {
        const std::vector<uint8_t> bytes = ReadFileBytes(fs::PathToString(dir.Path()) + ".out");
        return std::string(bytes.begin(), bytes.end());
    }();
    fs::remove(fs::PathToString(dir.Path()) + ".out");
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 77 ||
        out.find("unshare: ") != std::string::npos) {
        GTEST_SKIP() << "no private mount namespace here: " << out;
    }
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(BlockStorageFullDisk, DISABLED_InsideSmallTmpfs) {
    const char* dir = std::getenv("TARNVALE_FULL_DISK_DIR");
    ASSERT_NE(dir, nullptr);
    chaintest::GlobalChainGuard guard;
    CTxMemPool pool;
    SelectNetwork("regtest");
    gArgs.ForceOption("-datadir", dir);
    ClearDataDirectoryCache();
    ResetBlockStorageState();
    {
        LOCK(cs_main);
        g_chainman.CreateChainstate(pool);
    }
    CBlock block = testlib::BlockOf(uint256(), TIME, {testlib::CoinbaseTx(0)});
    testlib::SolveBlock(block, ActiveChainParams().GetConsensus());
    LogCapture log;
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(block, 0, ActiveChainParams(), nullptr);
    }
    EXPECT_TRUE(pos.IsNull());
    const std::string text = log.NewText();
    EXPECT_NE(text.find("*** Disk space is too low!"), std::string::npos) << text;
    EXPECT_NE(text.find("SaveBlockToDisk: FindBlockPos failed"), std::string::npos);
    EXPECT_TRUE(IsShutdownPending());
    // Nothing was marked for the next flush.
    EXPECT_TRUE(WITH_LOCK(g_last_block_file_mutex, g_dirty_file_infos.empty()));
    ResetBlockStorageState();
    gArgs.ForceOption("-datadir", "");
    ClearDataDirectoryCache();
}

}  // namespace
