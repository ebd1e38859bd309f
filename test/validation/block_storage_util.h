// The fixture of the block-storage, flush and loading tests: a regtest
// data directory in a scratch directory, an active chainstate of the
// global manager, empty block-storage state, and helpers that store solved
// blocks under index entries.
#ifndef TARNVALE_TEST_VALIDATION_BLOCK_STORAGE_UTIL_H
#define TARNVALE_TEST_VALIDATION_BLOCK_STORAGE_UTIL_H

#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <script/sigcache.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <validation/chain_test_util.h>

#include <memory>
#include <vector>

namespace blockstoragetest {

inline constexpr uint32_t TIME = 1700000000;

// Room in the signature and script-execution caches, for suites whose
// tests check scripts.
inline void SizeScriptCaches() {
    GetSignatureCache().Resize(1 << 12);
    GetScriptExecutionCache().Resize(1 << 12);
}

// A regtest data directory in a scratch directory, an active chainstate
// and empty block-storage state.
class BlockStorage : public ::testing::Test {
protected:
    void SetUp() override {
        SelectNetwork("regtest");
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        ResetBlockStorageState();
        LOCK(cs_main);
        g_chainman.CreateChainstate(m_pool);
    }
    void TearDown() override {
        ResetBlockStorageState();
        gArgs.ForceOption("-datadir", "");
        ClearDataDirectoryCache();
    }

    static const CChainParams& Chain() { return ActiveChainParams(); }
    static const Consensus::Params& Consensus() { return Chain().GetConsensus(); }
    static fs::path BlocksDir() { return GetBlocksDirectory(); }
    static fs::path BlockFile(int n) { return BlockFilePathForPos(FlatFilePos(n, 0)); }
    static fs::path UndoFile(int n) {
        return UndoFileSequence(GetBlocksDirectory()).FileName(FlatFilePos(n, 0));
    }

    static CBlock Solved(const uint256& prev, std::vector<CTransactionRef> txs,
                         uint32_t time = TIME) {
        CBlock block = testlib::BlockOf(prev, time, std::move(txs));
        testlib::SolveBlock(block, Consensus());
        return block;
    }

    // The block-tree database and the active chainstate's coins database
    // and cache, 1 MiB each, in the scratch directory.
    void OpenChainDatabases() {
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, false);
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.GetActiveChainstate();
        chainstate.OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_dir.Path());
        chainstate.CreateCoinsCache(1 << 20);
    }

    // Saves the block and records it under a new index entry on `parent`.
    CBlockIndex* Store(const CBlock& block, int height) {
        LOCK(cs_main);
        const FlatFilePos pos = SaveBlockToDisk(block, height, Chain(), nullptr);
        EXPECT_FALSE(pos.IsNull());
        CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(block);
        g_chainman.GetActiveChainstate().RecordBlockData(block, entry, pos, Consensus());
        return entry;
    }

    // Declared first: it outlives the chainstates the guard removes.
    CTxMemPool m_pool;
    chaintest::GlobalChainGuard m_guard;
    ScratchDir m_dir;
};

}  // namespace blockstoragetest

#endif  // TARNVALE_TEST_VALIDATION_BLOCK_STORAGE_UTIL_H
