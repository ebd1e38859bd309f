// The chain state's start-up steps: the genesis block, the replay of an
// unfinished coins write, and the rewind of blocks stored without the
// witness data their height requires.
#include <chain.h>
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <logging.h>
#include <node/ui_interface.h>
#include <primitives/block.h>
#include <shutdown_request.h>
#include <txdb.h>
#include <txmempool.h>
#include <util/translation.h>
#include <validation.h>

#include <cassert>
#include <exception>
#include <stdexcept>
#include <vector>

bool Chainstate::LoadGenesisBlock(const CChainParams& chainparams) {
    LOCK(cs_main);
    // Only the block index is loaded at this point, not the chain.
    const CBlock& genesis = chainparams.GenesisBlock();
    // An entry whose block is gone from its file (dropped at load) is
    // stored again: without it no chain could ever start.
    const CBlockIndex* known = m_blockman.LookupBlockIndex(genesis.GetHash());
    if (known != nullptr && (known->nStatus & BLOCK_HAVE_DATA)) return true;
    try {
        const FlatFilePos pos = SaveBlockToDisk(genesis, 0, chainparams, nullptr);
        if (pos.IsNull()) {
            return LogErrorReturnFalse("%s: writing genesis block to disk failed",
                                       "LoadGenesisBlock");
        }
        CBlockIndex* entry = m_blockman.AddHeaderToIndex(genesis);
        RecordBlockData(genesis, entry, pos, chainparams.GetConsensus());
    } catch (const std::runtime_error& e) {
        return LogErrorReturnFalse("%s: failed to write genesis block: %s", "LoadGenesisBlock",
                                   e.what());
    }
    return true;
}

bool LoadGenesisBlock(const CChainParams& chainparams) {
    return GetActiveChainstate().LoadGenesisBlock(chainparams);
}

bool ReplayBlock(Chainstate& chainstate, const CBlockIndex* entry, CCoinsViewCache& view,
                 const CChainParams& chainparams) {
    (void)chainstate;
    CBlock block;
    if (!ReadBlockFromDisk(block, entry, chainparams.GetConsensus())) {
        return LogErrorReturnFalse("ReplayBlock(): ReadBlockFromDisk failed at %d, hash=%s",
                                   entry->nHeight, entry->GetBlockHash().ToHex());
    }
    // Any of these changes may repeat one that the cut-off write already
    // made: a spent coin may be gone, an output may be there.
    for (const CTransactionRef& tx : block.vtx) {
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) view.TakeCoin(in.prevout);
        }
        AddTxOutputsToCache(view, *tx, entry->nHeight, true);
    }
    // The extension-block tables are written with the last batch only, so
    // they stand at the old tip and take every block of the replay.
    if (block.mweb_block) {
        try {
            view.MwebCache()->ApplyBlock(block.mweb_block);
        } catch (const std::exception& e) {
            return LogErrorReturnFalse(
                "ReplayBlock(): failed to apply the extension block at %d, hash=%s: %s",
                entry->nHeight, entry->GetBlockHash().ToHex(), e.what());
        }
    }
    return true;
}

namespace {

void ShowReplayProgress(int percent) {
    g_node_ui_signals.EmitShowProgress(_("Replaying blocks...").m_translated, percent, false);
}

}  // namespace

bool Chainstate::ReplayBlocks(const CChainParams& chainparams) {
    LOCK(cs_main);
    CCoinsViewDB& db = CoinsDB();
    CCoinsViewCache cache(&db);

    const std::vector<uint256> heads = db.ReadHeadBlocks();
    if (heads.empty()) return true;
    if (heads.size() != 2) return LogErrorReturnFalse("ReplayBlocks(): unknown inconsistent state");

    ShowReplayProgress(0);
    LogPrintf("Replaying blocks\n");

    const CBlockIndex* new_tip = m_blockman.LookupBlockIndex(heads[0]);
    if (new_tip == nullptr) {
        return LogErrorReturnFalse("ReplayBlocks(): reorganization to unknown block requested");
    }
    const CBlockIndex* old_tip = nullptr;
    const CBlockIndex* fork = nullptr;
    if (!heads[1].IsNull()) {
        old_tip = m_blockman.LookupBlockIndex(heads[1]);
        if (old_tip == nullptr) {
            return LogErrorReturnFalse(
                "ReplayBlocks(): reorganization from unknown block requested");
        }
        fork = LastSharedAncestor(old_tip, new_tip);
        // Two roots in a damaged block index.
        if (fork == nullptr) {
            return LogErrorReturnFalse("ReplayBlocks(): the two head blocks share no ancestor");
        }
    }

    const Consensus::Params& params = chainparams.GetConsensus();
    for (const CBlockIndex* entry = old_tip; entry != fork; entry = entry->pprev) {
        // The genesis block's outputs were never added; nothing to undo.
        if (entry->nHeight <= 0) continue;
        CBlock block;
        if (!ReadBlockFromDisk(block, entry, params)) {
            return LogErrorReturnFalse("RollbackBlock(): ReadBlockFromDisk() failed at %d, hash=%s",
                                       entry->nHeight, entry->GetBlockHash().ToHex());
        }
        LogPrintf("Rolling back %s (%i)\n", entry->GetBlockHash().ToHex(), entry->nHeight);
        // Unclean is expected here: the cut-off write may have reached some
        // of these coins.
        if (DisconnectBlock(block, entry, cache) == DisconnectOutcome::Failed) {
            return LogErrorReturnFalse("RollbackBlock(): DisconnectBlock failed at %d, hash=%s",
                                       entry->nHeight, entry->GetBlockHash().ToHex());
        }
    }

    const int fork_height = fork ? fork->nHeight : 0;
    for (int height = fork_height + 1; height <= new_tip->nHeight; ++height) {
        const CBlockIndex* entry = new_tip->GetAncestor(height);
        LogPrintf("Rolling forward %s (%i)\n", entry->GetBlockHash().ToHex(), height);
        ShowReplayProgress(
            static_cast<int>((height - fork_height) * 100.0 / (new_tip->nHeight - fork_height)));
        if (!ReplayBlock(*this, entry, cache, chainparams)) return false;
    }

    cache.SetBestBlock(new_tip->GetBlockHash());
    if (!cache.WriteToParent()) {
        return LogErrorReturnFalse("ReplayBlocks(): failed to write the replayed coins");
    }
    g_node_ui_signals.EmitShowProgress("", 100, false);
    return true;
}

bool Chainstate::RewindBlockIndex(const CChainParams& chainparams) {
    const Consensus::Params& params = chainparams.GetConsensus();
    auto lacks_witness = [](const CBlockIndex& entry) REQUIRES(cs_main) {
        return (entry.nStatus & BLOCK_WITNESS_DATA) == 0;
    };

    const CBlockIndex* tip = nullptr;
    int first_bad_height = 0;
    {
        LOCK(cs_main);
        for (auto& [hash, entry] : m_blockman.m_block_index) {
            if (WitnessRulesApply(entry.pprev, params) && lacks_witness(entry) &&
                !m_chain.Contains(&entry)) {
                ForgetBlockData(&entry);
            }
        }
        first_bad_height = m_chain.Height() + 1;
        for (int height = 1; height <= m_chain.Height(); ++height) {
            if (WitnessRulesApply(m_chain.AtHeight(height - 1), params) &&
                lacks_witness(*m_chain.AtHeight(height))) {
                first_bad_height = height;
                break;
            }
        }
        tip = m_chain.Tip();
    }

    BlockCheckState state;
    while (!IsShutdownPending()) {
        {
            LOCK(cs_main);
            LOCK(m_pool.m_pool_lock);
            assert(tip == m_chain.Tip() && "tip == m_chain.Tip()");
            if (tip == nullptr || tip->nHeight < first_bad_height) break;
            // A pruned node has nothing left to undo the block with.
            if (fPruneMode && !(tip->nStatus & BLOCK_HAVE_DATA)) break;
            if (!DisconnectTip(state, chainparams, nullptr)) {
                return LogErrorReturnFalse(
                    "RewindBlockIndex: unable to disconnect block at height %i (%s)", tip->nHeight,
                    state.ToString());
            }
            // Only now, off the chain, may its data be forgotten.
            CBlockIndex* disconnected = m_blockman.LookupBlockIndex(tip->GetBlockHash());
            ForgetBlockData(disconnected);
            tip = tip->pprev;
        }
        ThrottleSignalQueue();
        if (!FlushStateToDisk(chainparams, state, FlushMode::Periodic)) {
            LogPrintf("RewindBlockIndex: unable to flush state to disk (%s)\n", state.ToString());
            return false;
        }
    }

    LOCK(cs_main);
    // Empty during a chain-state reindex: nothing to trim or flush.
    if (m_chain.Tip() != nullptr) {
        TrimCandidatesBelowTip();
        CheckBlockIndexConsistency(params);
        if (!FlushStateToDisk(chainparams, state, FlushMode::Always)) {
            LogPrintf("RewindBlockIndex: unable to flush state to disk (%s)\n", state.ToString());
            return false;
        }
    }
    return true;
}
