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

// Short id to block position, bucketed as a hash map sized for the ids with
// the id as its own hash (the bucket is the id modulo a prime bucket count),
// laid out flat: one allocation per table instead of one per id. A bit per
// low-bits value, 32 bits per id, answers most lookups (nearly every pool
// transaction misses) before the division.
class ShortIdTable {
public:
    // Returns: false for two equal ids or a bucket of more than
    // MAX_SHORT_ID_BUCKET ids.
    bool Build(const std::vector<uint64_t>& ids, const std::vector<uint16_t>& positions) {
        {
            // The bucket count the standard map takes for this many entries.
            std::unordered_map<uint64_t, uint16_t, ShortIdIdentity> sizing;
            sizing.reserve(ids.size());
            m_buckets = sizing.bucket_count();
        }
        m_start.assign(m_buckets + 1, 0);
        // A crafted set of ids could turn every lookup into a long walk;
        // honest ids are spread evenly.
        for (uint64_t id : ids) {
            if (++m_start[id % m_buckets + 1] > MAX_SHORT_ID_BUCKET) return false;
        }
        for (size_t b = 0; b < m_buckets; ++b) m_start[b + 1] += m_start[b];
        m_entries.resize(ids.size());
        std::vector<uint32_t> fill(m_start.begin(), m_start.end() - 1);
        for (size_t i = 0; i < ids.size(); ++i) {
            const size_t bucket = ids[i] % m_buckets;
            for (uint32_t e = m_start[bucket]; e < fill[bucket]; ++e) {
                if (m_entries[e].id == ids[i]) return false;
            }
            m_entries[fill[bucket]++] = Entry{ids[i], positions[i]};
        }

        size_t filter_bits = 1024;
        while (filter_bits < 32 * ids.size()) filter_bits <<= 1;
        m_filter_mask = filter_bits - 1;
        m_filter.assign(filter_bits / 64, 0);
        for (uint64_t id : ids) m_filter[(id & m_filter_mask) >> 6] |= uint64_t{1} << (id & 63);
        return true;
    }

    // The position of `id`, or null.
    const uint16_t* Find(uint64_t id) const {
        if (!(m_filter[(id & m_filter_mask) >> 6] & (uint64_t{1} << (id & 63)))) return nullptr;
        const size_t bucket = id % m_buckets;
        for (uint32_t e = m_start[bucket]; e < m_start[bucket + 1]; ++e) {
            if (m_entries[e].id == id) return &m_entries[e].position;
        }
        return nullptr;
    }

private:
    struct Entry {
        uint64_t id;
        uint16_t position;
    };
    size_t m_buckets{0};
    // Bucket b holds m_entries[m_start[b], m_start[b + 1]).
    std::vector<uint32_t> m_start;
    std::vector<Entry> m_entries;
    uint64_t m_filter_mask{0};
    std::vector<uint64_t> m_filter;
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
    const size_t id_count = cmpctblock.shorttxids.size();
    std::vector<uint16_t> positions(id_count);
    uint16_t index_offset = 0;
    for (size_t i = 0; i < id_count; ++i) {
        while (txn_available[i + index_offset]) ++index_offset;
        positions[i] = static_cast<uint16_t>(i + index_offset);
    }
    ShortIdTable table;
    if (!table.Build(cmpctblock.shorttxids, positions)) return STATUS_FAILED;

    std::vector<bool> have_txn(txn_available.size());
    if (pool && id_count > 0) {
        LOCK(pool->m_pool_lock);
        for (const auto& [wtxid, entry] : pool->WtxidList()) {
            const uint16_t* position = table.Find(cmpctblock.ShortIdOf(wtxid));
            if (!position) continue;
            if (!have_txn[*position]) {
                txn_available[*position] = entry->GetSharedTx();
                have_txn[*position] = true;
                ++mempool_count;
            } else if (txn_available[*position]) {
                // Two candidates for one slot: ask the peer for it.
                txn_available[*position].reset();
                --mempool_count;
            }
            if (mempool_count == id_count) break;
        }
    }
    for (const auto& [wtxid, tx] : extra_txn) {
        if (mempool_count == id_count) break;
        if (!tx) continue;
        const uint16_t* position = table.Find(cmpctblock.ShortIdOf(wtxid));
        if (!position) continue;
        if (!have_txn[*position]) {
            txn_available[*position] = tx;
            have_txn[*position] = true;
            ++mempool_count;
            ++extra_count;
        } else if (txn_available[*position] &&
                   txn_available[*position]->GetWitnessHash() != wtxid) {
            // The same transaction in the pool and the extra ring is no
            // collision.
            txn_available[*position].reset();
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
    CBlock& block, const std::vector<CTransactionRef>& vtx_missing, const CBlockIndex* entry) {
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
    if (!CheckBlock(block, state, ActiveChainParams().GetConsensus(), true, true, entry)) {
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
