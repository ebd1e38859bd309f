// Temporary stand-ins until the owning change lands; removed at merge.
//
// Just enough for a node to start on an empty data directory at height 0
// and stop: the genesis block is stored and made the tip, everything else
// reports success without doing anything.

#include <chainparams.h>
#include <fs.h>
#include <node/ui_interface.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <streams.h>
#include <util/datadir.h>
#include <validation.h>

#include <cstdio>
#include <memory>

bool Chainstate::LoadGenesisBlock(const CChainParams& chainparams) {
    LOCK(cs_main);
    const CBlock& genesis = chainparams.GenesisBlock();
    if (m_blockman.LookupBlockIndex(genesis.GetHash()) != nullptr) return true;
    const FlatFilePos pos = SaveBlockToDisk(genesis, 0, chainparams, nullptr);
    if (pos.IsNull()) return false;
    CBlockIndex* entry = m_blockman.AddHeaderToIndex(genesis);
    RecordBlockData(genesis, entry, pos, chainparams.GetConsensus());
    return true;
}

bool LoadGenesisBlock(const CChainParams& chainparams) {
    return GetActiveChainstate().LoadGenesisBlock(chainparams);
}

bool Chainstate::ReplayBlocks(const CChainParams&) { return true; }

bool Chainstate::RewindBlockIndex(const CChainParams&) { return true; }

void Chainstate::LoadMempoolIfEnabled(const ArgsManager&) {
    if (!IsShutdownPending()) m_pool.SetLoaded(true);
}

bool Chainstate::ActivateBestChain(BlockCheckState&, const CChainParams& chainparams,
                                   std::shared_ptr<const CBlock>) {
    const CBlockIndex* tip = nullptr;
    {
        LOCK(cs_main);
        if (m_chain.Tip() == nullptr) {
            CBlockIndex* genesis =
                m_blockman.LookupBlockIndex(chainparams.GenesisBlock().GetHash());
            if (genesis == nullptr) return true;
            m_chain.SetTip(genesis);
            if (CanFlushToDisk()) CoinsTip().SetBestBlock(genesis->GetBlockHash());
            UpdateTip(genesis);
            tip = genesis;
        }
    }
    if (tip != nullptr) {
        g_node_ui_signals.EmitBlockTip(SynchronizationState::POST_INIT, tip);
    }
    return true;
}

bool ActivateBestChain(BlockCheckState& state, const CChainParams& chainparams,
                       std::shared_ptr<const CBlock> block) {
    return GetActiveChainstate().ActivateBestChain(state, chainparams, std::move(block));
}

void LoadExternalBlockFile(const CChainParams&, FILE* file, FlatFilePos*) {
    if (file != nullptr) std::fclose(file);
}

BlockVerifier::BlockVerifier() = default;
BlockVerifier::~BlockVerifier() = default;
bool BlockVerifier::VerifyDB(const CChainParams&, CCoinsView&, int, int) { return true; }

bool SaveMempoolToFile(CTxMemPool&) {
    // An empty pool in the file's layout: version, no records, no deltas,
    // no unbroadcast ids.
    CAutoFile file(fsbridge::OpenCFile(GetDataDirectory() / "mempool.dat", "wb"),
                   SERIALIZE_TYPE_DISK, 210300);
    if (file.IsNull()) return false;
    file << uint64_t{1} << uint64_t{0};
    PutCompactSize(file, 0);
    PutCompactSize(file, 0);
    return true;
}

bool LoadMempoolFromFile(CTxMemPool&) { return false; }
