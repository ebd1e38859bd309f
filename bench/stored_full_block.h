// A regtest data directory of the benchmarks' own with an active chainstate
// (BlockStorageNode, kept through the runs of one benchmark by
// testlib::HeldChainState and removed with the block files it leaves), and
// the block a node serves most: a full block by weight of P2WPKH-shaped
// spends (two inputs, each with a 72-byte signature and a 33-byte key as its
// witness, and two outputs), with its witness commitment, stored in the block
// files with an index entry of its own whose header counts as checked, as a
// connected block's does.
#ifndef TARNVALE_BENCH_STORED_FULL_BLOCK_H
#define TARNVALE_BENCH_STORED_FULL_BLOCK_H

#include <chain.h>
#include <chainparams.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <validation.h>
#include <validation/chain_test_util.h>

#include <cstdlib>
#include <memory>
#include <vector>

class BlockStorageNode final : public testlib::ChainStateOwner {
public:
    BlockStorageNode() {
        Sha256SelectImplementation();
        SelectNetwork("regtest");
        chaintest::GlobalChainGuard::Reset();
        gArgs.ForceOption("-datadir", m_datadir.Path().string());
        ClearDataDirectoryCache();
        ResetBlockStorageState();
        LOCK(cs_main);
        g_chainman.CreateChainstate(m_pool);
    }
    ~BlockStorageNode() override {
        chaintest::GlobalChainGuard::Reset();
        ResetBlockStorageState();
        gArgs.ClearForcedOption("-datadir");
        ClearDataDirectoryCache();
    }

private:
    const ScratchDir m_datadir;
    CTxMemPool m_pool;
};

inline const CChainParams& BenchRegtest() {
    testlib::HeldChainState<BlockStorageNode>();
    return ActiveChainParams();
}

// Made once per process.
inline const CBlock& FullSpendBlock() {
    static const CBlock block = [] {
        const CChainParams& params = BenchRegtest();
        std::vector<CTransactionRef> txs{testlib::CoinbaseTx(1)};
        const auto p2wpkh = [](uint32_t n) {
            CScript script;
            script << OP_0;
            script.PushBytes(std::vector<unsigned char>(20, static_cast<unsigned char>(n)));
            return script;
        };
        // 154 bytes without the witness and 218 with it: 834 weight units.
        constexpr uint64_t TX_WEIGHT = 834;
        const uint64_t count = (MAX_BLOCK_WEIGHT - 4000) / TX_WEIGHT;
        for (uint32_t t = 0; t < count; ++t) {
            CMutableTransaction tx;
            tx.nVersion = 2;
            for (uint32_t i = 0; i < 2; ++i) {
                CTxIn in(testlib::FakeOutPoint(t * 2 + i));
                in.witness.stack = {std::vector<unsigned char>(72, static_cast<unsigned char>(t)),
                                    std::vector<unsigned char>(33, 0x02)};
                tx.vin.push_back(std::move(in));
            }
            tx.vout.emplace_back(50000 + t, p2wpkh(t));
            tx.vout.emplace_back(60000 + t, p2wpkh(t + 1));
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        CBlock b = testlib::BlockOf(params.GenesisBlock().GetHash(), 1700000000, std::move(txs));
        AddWitnessCommitment(b, nullptr, params.GetConsensus());
        testlib::UpdateMerkleRoot(b);
        testlib::SolveBlock(b, params.GetConsensus());
        return b;
    }();
    return block;
}

// The block stored (again: other benchmarks of the process clear the block
// files) and the entry that names it.
struct StoredFullBlock {
    uint256 parent_hash;
    CBlockIndex parent;
    uint256 hash;
    CBlockIndex entry;
    FlatFilePos pos;

    StoredFullBlock() {
        const CChainParams& params = BenchRegtest();
        const CBlock& block = FullSpendBlock();
        parent_hash = params.GenesisBlock().GetHash();
        parent = CBlockIndex(params.GenesisBlock().GetBlockHeader());
        parent.phashBlock = &parent_hash;
        hash = block.GetHash();
        entry = CBlockIndex(block.GetBlockHeader());
        entry.phashBlock = &hash;
        entry.pprev = &parent;
        entry.nHeight = 1;
        entry.nTx = static_cast<unsigned int>(block.vtx.size());
        entry.m_pow_checked = true;
        LOCK(cs_main);
        pos = SaveBlockToDisk(block, 1, params, nullptr);
        if (pos.IsNull() || !CommitLastBlockFile()) std::abort();
        entry.nFile = pos.nFile;
        entry.nDataPos = pos.nPos;
        entry.nStatus |= BLOCK_HAVE_DATA;
    }
    StoredFullBlock(const StoredFullBlock&) = delete;
    StoredFullBlock& operator=(const StoredFullBlock&) = delete;
};

#endif  // TARNVALE_BENCH_STORED_FULL_BLOCK_H
