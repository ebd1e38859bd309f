// Block storage against the plain work on the same bytes, and loading the
// block index against a raw scan of its records.
//
// BlockFilesWriteRead stores 1 MB blocks (record header, chunk growth, file
// records) and reads each back (decoding, proof of work); the node syncs a
// left block file on a helper thread, and what is still syncing at the end
// finishes untimed. BlockFilesWriteReadDurable ends the timed part with the
// commit an index write waits for (every file synced).
// PlainWriteReadScrypt writes and reads the same bytes with stdio and
// computes one scrypt hash per block; PlainSyncedWriteReadScrypt does the
// same and syncs each 128 MiB file as it is left and the last one at the
// end, the durable peer of the node's durable run. BlockIndexLoad loads a block-tree
// database of 1,000,000 entries (derived fields, candidates, best markers);
// RawBlockIndexScan walks the same records with LevelDB alone.
// ReadFullBlockFromDisk reads a full block of spends back, without and with
// the checks of a stored block (the first read of a block checks it in
// full, later reads of the same bytes cost their fingerprint,
// FingerprintFullBlock); the target keeps the checked read within 5 % of
// the read without them. Compare within one run; the ratios are the point.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <checked_block_records.h>
#include <client_version.h>
#include <crypto/sha256.h>
#include <leveldb/db.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <script/script.h>
#include <streams.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <validation/chain_test_util.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "brief_counts.h"
#include "stored_full_block.h"

namespace {

constexpr int BLOCKS = 1000;
constexpr size_t BLOCK_BYTES = 1000 * 1000;
constexpr int INDEX_ENTRIES = 1'000'000;

const CChainParams& Regtest() { return BenchRegtest(); }

const CBlock& MegabyteBlock() {
    static const CBlock block = [] {
        CMutableTransaction tx;
        tx.vin.emplace_back(COutPoint());
        tx.vin[0].scriptSig = CScript() << OP_0 << OP_0;
        const std::vector<unsigned char> bytes(BLOCK_BYTES - 200, 0x51);
        const CScript filler(bytes.begin(), bytes.end());
        tx.vout.emplace_back(0, filler);
        CBlock b = testlib::BlockOf(uint256(), 1700000000, {MakeTransactionRef(std::move(tx))});
        testlib::SolveBlock(b, Regtest().GetConsensus());
        return b;
    }();
    return block;
}

void RemoveBlockFiles() {
    ResetBlockStorageState();
    for (const auto& item : std::filesystem::directory_iterator(GetBlocksDirectory())) {
        std::filesystem::remove(item.path());
    }
}

void BlockFilesWriteRead(benchmark::State& state, bool durable) {
    const CChainParams& params = Regtest();
    const CBlock& block = MegabyteBlock();
    std::vector<FlatFilePos> positions(BLOCKS);
    for (auto _ : state) {
        {
            LOCK(cs_main);
            for (int i = 0; i < BLOCKS; ++i) {
                positions[i] = SaveBlockToDisk(block, i, params, nullptr);
            }
        }
        CBlock read;
        for (const FlatFilePos& pos : positions) {
            if (!ReadBlockFromDiskAtPos(read, pos, params.GetConsensus())) std::abort();
        }
        if (durable && !CommitLastBlockFile()) std::abort();
        state.PauseTiming();
        RemoveBlockFiles();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}

// The plain side: the same bytes written with stdio into files of at most
// the block-file size and read back, one scrypt hash per block. With `sync`
// each file is flushed to the disk once written, before the next one is
// started; without it nothing is synced.
void PlainWriteRead(benchmark::State& state, bool sync) {
    Regtest();
    const CBlock& block = MegabyteBlock();
    CDataStream bytes(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    bytes << block;
    const size_t per_file = MAX_BLOCKFILE_SIZE / bytes.size();
    const auto path = [](size_t file) {
        return GetBlocksDirectory() / ("plain" + std::to_string(file) + ".dat");
    };
    const size_t files = (BLOCKS + per_file - 1) / per_file;
    std::vector<unsigned char> back(bytes.size());
    for (auto _ : state) {
        FILE* out = nullptr;
        for (int i = 0; i < BLOCKS; ++i) {
            if (i % per_file == 0) {
                if (out != nullptr) {
                    if (sync && !FileCommit(out)) std::abort();
                    std::fclose(out);
                }
                out = std::fopen(path(i / per_file).c_str(), "wb");
            }
            std::fwrite(bytes.data(), 1, bytes.size(), out);
        }
        if (sync && !FileCommit(out)) std::abort();
        std::fclose(out);
        for (size_t file = 0; file < files; ++file) {
            FILE* in = std::fopen(path(file).c_str(), "rb");
            for (size_t i = 0; i < per_file && file * per_file + i < BLOCKS; ++i) {
                if (std::fread(back.data(), 1, back.size(), in) != back.size()) std::abort();
                benchmark::DoNotOptimize(block.ComputePowHash());
            }
            std::fclose(in);
        }
        state.PauseTiming();
        for (size_t file = 0; file < files; ++file) std::filesystem::remove(path(file));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
}

void BlockFilesWriteReadFast(benchmark::State& state) { BlockFilesWriteRead(state, false); }
void BlockFilesWriteReadDurable(benchmark::State& state) { BlockFilesWriteRead(state, true); }
void PlainWriteReadScrypt(benchmark::State& state) { PlainWriteRead(state, false); }
void PlainSyncedWriteReadScrypt(benchmark::State& state) { PlainWriteRead(state, true); }

// A block-tree database of INDEX_ENTRIES headers in one chain, all with
// data in file 0.
const std::filesystem::path& IndexDir() {
    static const std::filesystem::path dir = [] {
        Regtest();
        // Removed at exit: a database of this size must not pile up in the
        // temporary directory run after run.
        static const ScratchDir scratch;
        const std::filesystem::path path = scratch.Path();
        CBlockTreeDB db(path, 64 << 20, false, false);
        BlockManager blockman;
        std::vector<const CBlockIndex*> entries;
        entries.reserve(INDEX_ENTRIES);
        LOCK(cs_main);
        uint256 prev;
        for (int i = 0; i < INDEX_ENTRIES; ++i) {
            BlockHeader header;
            header.nVersion = 0x20000000;
            header.hashPrevBlock = prev;
            header.nTime = 1700000000 + 150 * i;
            header.nBits = 0x207fffff;
            CBlockIndex* entry = blockman.AddHeaderToIndex(header);
            entry->nStatus |= BLOCK_HAVE_DATA | BLOCK_VALID_TRANSACTIONS;
            entry->nTx = 1;
            entry->nFile = 0;
            entry->nDataPos = 8;
            entries.push_back(entry);
            prev = entry->GetBlockHash();
        }
        for (size_t at = 0; at < entries.size(); at += 100000) {
            std::vector<const CBlockIndex*> part(
                entries.begin() + at, entries.begin() + std::min(entries.size(), at + 100000));
            db.WriteBlockIndexBatch({}, 0, part);
        }
        // Settled, as an index is between start-ups: the load and the raw
        // scan then read the same files, with no compaction running beside
        // either (which made both vary by a factor of two from run to run).
        db.CompactRange(uint8_t{0}, uint8_t{0xff});
        g_best_header = nullptr;
        g_dirty_block_index.clear();
        return path;
    }();
    return dir;
}

void BlockIndexLoad(benchmark::State& state) {
    const std::filesystem::path& dir = IndexDir();
    // The loader opens block file 0 once: let it be there.
    std::filesystem::create_directories(GetBlocksDirectory());
    std::fclose(std::fopen((GetBlocksDirectory() / "blk00000.dat").c_str(), "ab"));
    g_block_tree_db = std::make_unique<CBlockTreeDB>(dir, 64 << 20, false, false);
    for (auto _ : state) {
        LOCK(cs_main);
        if (!LoadBlockIndexDB(g_chainman, Regtest())) std::abort();
        if (g_chainman.m_blockman.m_block_index.size() != INDEX_ENTRIES) std::abort();
        state.PauseTiming();
        DiscardLoadedBlockIndex(nullptr, g_chainman);
        state.ResumeTiming();
    }
    g_block_tree_db.reset();
    state.SetItemsProcessed(state.iterations() * INDEX_ENTRIES);
}

void RawBlockIndexScan(benchmark::State& state) {
    const std::filesystem::path& dir = IndexDir();
    leveldb::Options options;
    leveldb::DB* raw = nullptr;
    if (!leveldb::DB::Open(options, dir.string(), &raw).ok()) std::abort();
    const std::unique_ptr<leveldb::DB> db(raw);
    for (auto _ : state) {
        std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
        size_t records = 0;
        size_t bytes = 0;
        for (it->Seek(leveldb::Slice("b", 1)); it->Valid() && it->key()[0] == 'b'; it->Next()) {
            ++records;
            bytes += it->value().size();
        }
        benchmark::DoNotOptimize(bytes);
        if (records != INDEX_ENTRIES) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * INDEX_ENTRIES);
}

// Reading the stored full block back (FullSpendBlock: 4,791 spends, 1.8
// MB). range(0) = 0: read and decoded at its position, the header's work
// known, as the import and the connection's reader read
// (ReadBlockFromDiskAtPos); 1: read for its entry (ReadBlockFromDisk), with
// the checks every user of a stored block relies on, the table of checked
// records holding it (a block read before); 2: the same, the table emptied
// before each read (the first read of the block since start-up: its
// contents are checked in full).
void ReadFullBlockFromDisk(benchmark::State& state) {
    const CChainParams& params = Regtest();
    const StoredFullBlock stored;
    const int64_t form = state.range(0);
    CBlock read;
    for (auto _ : state) {
        if (form == 2) {
            state.PauseTiming();
            CheckedStoredBlocks().Clear();
            state.ResumeTiming();
        }
        const bool ok =
            form == 0
                ? ReadBlockFromDiskAtPos(read, stored.pos, params.GetConsensus(), &stored.entry)
                : ReadBlockFromDisk(read, &stored.entry, stored.pos, params.GetConsensus());
        if (!ok || read.vtx.size() != FullSpendBlock().vtx.size()) std::abort();
    }
    state.SetItemsProcessed(state.iterations());
}

// The fingerprint of the full block's record, what a read of a checked
// record costs beyond the read.
void FingerprintFullBlock(benchmark::State& state) {
    CDataStream bytes(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
    bytes << FullSpendBlock();
    for (auto _ : state) {
        benchmark::DoNotOptimize(CheckedBlockRecords::Fingerprint(
            std::span<const unsigned char>(bytes.data(), bytes.size())));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The undo record of one transaction spending state.range(0) coins, read
// back from its bytes: what a disconnect, the filter index and block
// statistics read for every transaction.
void ReadTxUndoRecord(benchmark::State& state) {
    const size_t inputs = static_cast<size_t>(state.range(0));
    TxUndoRecord record;
    for (size_t i = 0; i < inputs; ++i) {
        CScript script;
        script << OP_DUP << OP_HASH160;
        script.PushBytes(std::vector<unsigned char>(20, static_cast<unsigned char>(i)));
        script << OP_EQUALVERIFY << OP_CHECKSIG;
        record.m_spent_coins.emplace_back(CTxOut(1000 + i, script), 100 + i, false, false);
    }
    CDataStream bytes(SERIALIZE_TYPE_DISK, CLIENT_VERSION);
    record.WriteToStream(bytes);
    for (auto _ : state) {
        CDataStream s(std::span<const unsigned char>(bytes.data(), bytes.size()),
                      SERIALIZE_TYPE_DISK, CLIENT_VERSION);
        TxUndoRecord read;
        read.ReadFromStream(s);
        if (read.m_spent_coins.size() != inputs) std::abort();
        benchmark::DoNotOptimize(read.m_spent_coins.data());
    }
    state.SetItemsProcessed(state.iterations() * inputs);
}

}  // namespace

BENCHMARK(BlockFilesWriteReadFast)
    ->Name("BlockFilesWriteRead")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(BlockFilesWriteReadDurable)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(PlainWriteReadScrypt)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(PlainSyncedWriteReadScrypt)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(BlockIndexLoad)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
BENCHMARK(ReadTxUndoRecord)->Arg(2)->Arg(100)->Arg(2000);
BENCHMARK(ReadFullBlockFromDisk)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(FingerprintFullBlock)->Unit(benchmark::kMicrosecond);
BENCHMARK(RawBlockIndexScan)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3))
    ->UseRealTime();
