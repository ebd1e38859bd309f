#include <blockencodings.h>
#include <chainparams.h>
#include <consensus/validation.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <logging.h>
#include <random.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <validation.h>

#include <cassert>
#include <limits>
#include <unordered_map>

namespace {

// The network stream version under which the key derivation and the logged
// size are taken.
constexpr int COMPACT_STREAM_VERSION = 70017;

// Short ids are already keyed hashes: they index the map as they are.
struct ShortIdIdentity {
    size_t operator()(uint64_t id) const { return static_cast<size_t>(id); }
};

}  // namespace

CBlockHeaderAndShortTxIDs::CBlockHeaderAndShortTxIDs(const CBlock& block, bool use_wtxid)
    : header(block.GetBlockHeader()),
      nonce(RandomBelow(std::numeric_limits<uint64_t>::max())),
      mweb_block(block.mweb_block) {
    DeriveShortIdKeys();
    if (block.vtx.empty()) return;
    prefilledtxn.push_back(PrefilledTx{0, block.vtx[0]});
    // The integrating transaction is always sent in full: a receiver can
    // never have it in its pool.
    if (block.mweb_block && block.vtx.size() >= 2) {
        prefilledtxn.push_back(
            PrefilledTx{static_cast<uint16_t>(block.vtx.size() - 2), block.vtx.back()});
    }
    shorttxids.reserve(block.vtx.size() - 1);
    for (size_t i = 1; i < block.vtx.size(); ++i) {
        const CTransaction& tx = *block.vtx[i];
        if (tx.m_isHogEx) continue;
        shorttxids.push_back(ShortIdOf(use_wtxid ? tx.GetWitnessHash() : tx.GetHash()));
    }
}

void CBlockHeaderAndShortTxIDs::DeriveShortIdKeys() {
    unsigned char header_bytes[BlockHeader::SERIALIZED_SIZE];
    header.SerializeTo(header_bytes);
    unsigned char nonce_bytes[8];
    WriteLE64(nonce_bytes, nonce);
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher()
        .Update(header_bytes, sizeof(header_bytes))
        .Update(nonce_bytes, sizeof(nonce_bytes))
        .Finish(digest);
    m_k0 = ReadLE64(digest);
    m_k1 = ReadLE64(digest + 8);
}

uint64_t CBlockHeaderAndShortTxIDs::ShortIdOf(const uint256& tx_hash) const {
    return SipHashOfUint256(m_k0, m_k1, tx_hash) & SHORT_ID_MASK;
}

PartiallyDownloadedBlock::PartiallyDownloadedBlock(CTxMemPool* pool_in,
                                                   mw::Block::CPtr mweb_block_in)
    : mweb_block(std::move(mweb_block_in)), pool(pool_in) {}

ReconstructStatus PartiallyDownloadedBlock::InitFromCompactBlock(
    const CBlockHeaderAndShortTxIDs& cmpctblock,
    const std::vector<std::pair<uint256, CTransactionRef>>& extra_txn) {
    if (cmpctblock.header.IsNull() ||
        (cmpctblock.shorttxids.empty() && cmpctblock.prefilledtxn.empty())) {
        return STATUS_INVALID;
    }
    if (cmpctblock.BlockTxCount() > MAX_COMPACT_BLOCK_TXS) return STATUS_INVALID;

    assert(header.IsNull() && txn_available.empty());
    header = cmpctblock.header;
    mweb_block = cmpctblock.mweb_block;
    txn_available.assign(cmpctblock.BlockTxCount(), nullptr);

    int32_t last_position = -1;
    for (size_t i = 0; i < cmpctblock.prefilledtxn.size(); ++i) {
        const PrefilledTx& prefilled = cmpctblock.prefilledtxn[i];
        if (!prefilled.tx || (prefilled.tx->vin.empty() && prefilled.tx->vout.empty())) {
            return STATUS_INVALID;
        }
        last_position += prefilled.index + 1;
        // A position past what the short ids and the earlier prefilled
        // transactions can fill would leave a slot that nothing fills.
        if (last_position > 0xffff ||
            static_cast<uint64_t>(last_position) > cmpctblock.shorttxids.size() + i) {
            return STATUS_INVALID;
        }
        txn_available[last_position] = prefilled.tx;
    }
    prefilled_count = cmpctblock.prefilledtxn.size();

    // The i-th short id belongs to the i-th slot that no prefilled
    // transaction took.
    std::unordered_map<uint64_t, uint16_t, ShortIdIdentity> shorttxids;
    shorttxids.reserve(cmpctblock.shorttxids.size());
    uint16_t index_offset = 0;
    for (size_t i = 0; i < cmpctblock.shorttxids.size(); ++i) {
        while (txn_available[i + index_offset]) ++index_offset;
        const uint64_t id = cmpctblock.shorttxids[i];
        shorttxids.emplace(id, static_cast<uint16_t>(i + index_offset));
        // A crafted set of ids could turn every lookup into a long walk;
        // honest ids are spread evenly.
        if (shorttxids.bucket_size(shorttxids.bucket(id)) > MAX_SHORT_ID_BUCKET) {
            return STATUS_FAILED;
        }
    }
    if (shorttxids.size() != cmpctblock.shorttxids.size()) return STATUS_FAILED;

    std::vector<bool> have_txn(txn_available.size());
    if (pool && !shorttxids.empty()) {
        LOCK(pool->m_pool_lock);
        for (const auto& [wtxid, entry] : pool->WtxidList()) {
            const auto found = shorttxids.find(cmpctblock.ShortIdOf(wtxid));
            if (found == shorttxids.end()) continue;
            if (!have_txn[found->second]) {
                txn_available[found->second] = entry->GetSharedTx();
                have_txn[found->second] = true;
                ++mempool_count;
            } else if (txn_available[found->second]) {
                // Two candidates for one slot: ask the peer for it.
                txn_available[found->second].reset();
                --mempool_count;
            }
            if (mempool_count == shorttxids.size()) break;
        }
    }
    for (const auto& [wtxid, tx] : extra_txn) {
        if (mempool_count == shorttxids.size()) break;
        if (!tx) continue;
        const auto found = shorttxids.find(cmpctblock.ShortIdOf(wtxid));
        if (found == shorttxids.end()) continue;
        if (!have_txn[found->second]) {
            txn_available[found->second] = tx;
            have_txn[found->second] = true;
            ++mempool_count;
            ++extra_count;
        } else if (txn_available[found->second] &&
                   txn_available[found->second]->GetWitnessHash() != wtxid) {
            // The same transaction in the pool and the extra ring is no
            // collision.
            txn_available[found->second].reset();
            --mempool_count;
            --extra_count;
        }
    }

    if (GetDebugLogger().IsCategoryEnabled(LogCategory::CMPCTBLOCK)) {
        SizeCounter size(COMPACT_STREAM_VERSION);
        size << cmpctblock;
        LogPrintf(
            "Initialized PartiallyDownloadedBlock for block %s using a cmpctblock of size %lu\n",
            cmpctblock.header.GetHash().ToHex(), size.GetSize());
    }
    return STATUS_OK;
}

bool PartiallyDownloadedBlock::HasTransaction(size_t index) const {
    assert(!header.IsNull());
    assert(index < txn_available.size());
    return txn_available[index] != nullptr;
}

ReconstructStatus PartiallyDownloadedBlock::Reconstruct(
    CBlock& block, const std::vector<CTransactionRef>& vtx_missing) {
    assert(!header.IsNull());
    const uint256 hash = header.GetHash();
    block = CBlock(header);
    block.mweb_block = mweb_block;
    block.vtx.resize(txn_available.size());

    size_t missing_used = 0;
    bool ran_out = false;
    for (size_t i = 0; i < txn_available.size(); ++i) {
        if (txn_available[i]) {
            block.vtx[i] = std::move(txn_available[i]);
        } else if (missing_used < vtx_missing.size()) {
            block.vtx[i] = vtx_missing[missing_used++];
        } else {
            ran_out = true;
            break;
        }
    }
    // Consumed whatever the outcome.
    header.SetNull();
    txn_available.clear();
    txn_available.shrink_to_fit();
    if (ran_out || missing_used != vtx_missing.size()) return STATUS_INVALID;

    BlockCheckState state;
    if (!CheckBlock(block, state, ActiveChainParams().GetConsensus())) {
        // A mutation may come from a short-id collision that put a wrong
        // transaction in: not the peer's fault.
        if (state.GetResult() == BlockCheckResult::BLOCK_DATA_MISMATCH) return STATUS_FAILED;
        return STATUS_CHECK_FAILED;
    }

    LogPrint(LogCategory::CMPCTBLOCK,
             "Successfully reconstructed block %s with %lu txn prefilled, %lu txn from mempool "
             "(incl at least %lu from extra pool) and %lu txn requested\n",
             hash.ToHex(), prefilled_count, mempool_count, extra_count, vtx_missing.size());
    if (vtx_missing.size() < 5) {
        for (const CTransactionRef& tx : vtx_missing) {
            LogPrint(LogCategory::CMPCTBLOCK, "Reconstructed block %s required tx %s\n",
                     hash.ToHex(), tx->GetHash().ToHex());
        }
    }
    return STATUS_OK;
}
