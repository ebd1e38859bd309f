/*
 * Layers changes to the unspent outputs over a parent view, so that blocks can be applied, undone
 * or built without touching the parent until Flush. The state has three parts that must agree: the
 * action list per output id, the leaf set and the output MMR. AddUTXO and SpendUTXO keep them in
 * step for ApplyBlock, AddTx and BuildNextBlock, while UndoBlock rewinds them itself. Flush hands
 * the changes to a parent cache directly, or to the database through a batch. In the second case
 * Committed, called after the batch is written, drops what was flushed.
 */
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/consensus/Sums.h>
#include <mw/crypto/Pedersen.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mmr/MemMMR.h>
#include <mw/node/CoinsView.h>

#include <algorithm>
#include <cassert>
#include <unordered_set>

namespace mw {

size_t OutputIdHasher::operator()(const mw::Hash& id) const noexcept {
    size_t seed = 0;
    for (uint8_t b : id) seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2);
    return seed;
}

void CoinsViewUpdates::DropOldest(const mw::Hash& output_id, size_t count) {
    auto it = m_actions.find(output_id);
    if (it == m_actions.end()) return;
    Actions& actions = it->second;
    // The oldest actions are at the front. With add, spend, add and a count of 2, the last add
    // remains.
    actions.erase(actions.begin(), actions.begin() + std::min(count, actions.size()));
    if (actions.empty()) m_actions.erase(it);
}

// The base class reads parent before it is moved into m_pBase, and the two layer caches read
// m_pBase, so m_pBase must be declared before them.
CoinsViewCache::CoinsViewCache(ICoinsView::Ptr parent)
    : ICoinsView(parent->GetBestHeader(), parent->GetDatabase()),
      m_pBase(std::move(parent)),
      m_pLeafSet(std::make_shared<LeafSetCache>(m_pBase->GetLeafSet())),
      m_pOutputPMMR(std::make_shared<PMMRCache>(m_pBase->GetOutputPMMR())),
      m_pUpdates(std::make_shared<CoinsViewUpdates>()) {}

UTXO::CPtr CoinsViewCache::FindUTXOs(const mw::Hash& output_id) const {
    // Starts from the parent's answer and replays this layer's actions in order, where a null
    // means spent. Adds and spends must alternate: if the parent has the coin and the list is
    // spend, add, the result is the added coin.
    UTXO::CPtr result = m_pBase->FindUTXOs(output_id);
    if (const CoinsViewUpdates::Actions* actions = m_pUpdates->Find(output_id)) {
        for (const UTXO::CPtr& action : *actions) {
            if (action) {
                assert(!result);
                result = action;
            } else {
                assert(result);
                result.reset();
            }
        }
    }
    return result;
}

void CoinsViewCache::WriteBatch(mw::DBBatch*, const CoinsViewUpdates& updates,
                                const Header::CPtr& header) {
    // A child cache flushes into this one without a batch. Its actions go behind the ones already
    // held, which keeps the replay order of FindUTXOs.
    m_pHeader = header;
    for (const auto& [output_id, actions] : updates.GetActions()) {
        for (const UTXO::CPtr& action : actions) m_pUpdates->Append(output_id, action);
    }
}

// Looks at the last action of this layer alone: false can also mean that the coin is known to the
// parent but untouched here.
bool CoinsViewCache::HasUTXOInCache(const mw::Hash& output_id) const {
    const CoinsViewUpdates::Actions* actions = m_pUpdates->Find(output_id);
    return actions && !actions->empty() && actions->back() != nullptr;
}

bool CoinsViewCache::IsSpentInCache(const mw::Hash& output_id) const {
    const CoinsViewUpdates::Actions* actions = m_pUpdates->Find(output_id);
    return actions && !actions->empty() && actions->back() == nullptr;
}

void CoinsViewCache::AddUTXO(int32_t height, const Output& output) {
    // Checked before anything changes, so a duplicate leaves the MMR and the leaf set as they
    // were.
    if (FindUTXOs(output.GetOutputID())) {
        throw ValidationException(EConsensusError::DUPLICATES, "AddUTXO");
    }
    const mmr::LeafIndex leaf = m_pOutputPMMR->Add(output.GetOutputID());
    m_pLeafSet->Add(leaf);
    m_pUpdates->RecordAdd(std::make_shared<const UTXO>(height, leaf, output));
}

UTXO CoinsViewCache::SpendUTXO(const mw::Hash& output_id) {
    const UTXO::CPtr coin = FindUTXOs(output_id);
    if (!coin || !m_pLeafSet->Contains(coin->GetLeafIndex())) {
        throw ValidationException(EConsensusError::UTXO_MISSING, "SpendUTXO");
    }
    // The spent leaf stays in the MMR and just its bit in the leaf set is cleared, so other leaf
    // indices don't shift.
    m_pLeafSet->Remove(coin->GetLeafIndex());
    m_pUpdates->Append(output_id, nullptr);
    return *coin;
}

UTXO CoinsViewCache::SpendInput(const Input& input) {
    const UTXO::CPtr coin = FindUTXOs(input.GetOutputID());
    // A missing coin falls through to SpendUTXO, which throws UTXO_MISSING for it.
    if (coin && !InputMatchesCoin(input, *coin)) {
        throw ValidationException(EConsensusError::UTXO_MISMATCH, "SpendUTXO");
    }
    return SpendUTXO(input.GetOutputID());
}

void CoinsViewCache::AddTx(const Transaction::CPtr& tx) {
    // Outputs go in first so that an input can spend an output of the same transaction.
    for (const Output& output : tx->GetOutputs()) AddUTXO(UTXO::MEMPOOL_HEIGHT, output);
    for (const Input& input : tx->GetInputs()) SpendInput(input);
}

void CoinsViewCache::CheckRoots(const Header& header, const char* function) const {
    if (mmr::RootFromPeaks(*m_pOutputPMMR) != header.GetOutputRoot() ||
        m_pOutputPMMR->GetNumLeaves() != header.GetNumTXOs() ||
        m_pLeafSet->Root() != header.GetLeafsetRoot()) {
        throw ValidationException(EConsensusError::MMR_MISMATCH, function);
    }
}

BlockUndo::CPtr CoinsViewCache::ApplyBlock(const Block::CPtr& block) {
    assert(block);
    Header::CPtr previous = m_pHeader;
    m_pHeader = block->GetHeader();

    // Header offsets add up from block to block, so the sums need the previous one too. With no
    // previous header a default-built offset is used.
    const BlindingFactor previous_offset =
        previous ? previous->GetKernelOffset() : BlindingFactor();
    ValidateBlockSums(block->GetTxBody(), m_pHeader->GetKernelOffset(), previous_offset);

    // Outputs come before inputs, as an input may spend an output of this block. The ids and the
    // spent coins become the undo data.
    std::vector<mw::Hash> added;
    added.reserve(block->GetOutputs().size());
    for (const Output& output : block->GetOutputs()) {
        AddUTXO(m_pHeader->GetHeight(), output);
        added.push_back(output.GetOutputID());
    }
    std::vector<UTXO> spent;
    spent.reserve(block->GetInputs().size());
    for (const Input& input : block->GetInputs()) spent.push_back(SpendInput(input));

    CheckRoots(*m_pHeader, "ApplyBlock");
    return std::make_shared<const BlockUndo>(std::move(previous), std::move(spent),
                                             std::move(added));
}

void CoinsViewCache::CheckUndo(const BlockUndo& undo) const {
    // The undo data comes from a file: what it restores must be spent and
    // what it removes unspent here, each once, or the overlay's invariants
    // break at the next look-up. A restored leaf beyond the MMR would make
    // the rewind walk the leaf set up to it.
    const Header::CPtr& previous = undo.GetPreviousHeader();
    const uint64_t leaves = m_pOutputPMMR->GetNumLeaves();
    const uint64_t leaves_before = previous ? previous->GetNumTXOs() : 0;
    if (leaves_before > leaves) throw ValidationException(EConsensusError::BAD_STATE, "UndoBlock");
    std::unordered_set<mw::Hash, OutputIdHasher> restored;
    for (const UTXO& coin : undo.GetSpentUTXOs()) {
        if (!restored.insert(coin.GetOutputID()).second) {
            throw ValidationException(EConsensusError::BAD_STATE, "UndoBlock");
        }
    }
    std::unordered_set<mw::Hash, OutputIdHasher> removed;
    for (const mw::Hash& output_id : undo.GetNewOutputIDs()) {
        // An output spent in its own block is restored first.
        if (!removed.insert(output_id).second ||
            (!restored.count(output_id) && !FindUTXOs(output_id))) {
            throw ValidationException(EConsensusError::BAD_STATE, "UndoBlock");
        }
    }
    // With 10 leaves now and 8 before the block, a spent coin at leaf 7 is accepted, one at leaf 8
    // only if the block made that output, and one at leaf 10 not at all.
    for (const UTXO& coin : undo.GetSpentUTXOs()) {
        const uint64_t leaf = coin.GetLeafIndex().Get();
        // Only an output of the block itself stands at or past the count
        // rewound to.
        if (leaf >= leaves || (leaf >= leaves_before && !removed.count(coin.GetOutputID())) ||
            FindUTXOs(coin.GetOutputID())) {
            throw ValidationException(EConsensusError::BAD_STATE, "UndoBlock");
        }
    }
}

void CoinsViewCache::UndoBlock(const BlockUndo::CPtr& undo) {
    assert(undo);
    // Runs before the first change, so undo data it rejects leaves the cache as it was.
    CheckUndo(*undo);
    std::vector<mmr::LeafIndex> restored;
    restored.reserve(undo->GetSpentUTXOs().size());
    // Restores come before removals: an output made and spent by the same block is then added and
    // spent again, which keeps the actions alternating for FindUTXOs.
    for (const UTXO& coin : undo->GetSpentUTXOs()) {
        restored.push_back(coin.GetLeafIndex());
        m_pUpdates->RecordAdd(std::make_shared<const UTXO>(coin));
    }
    for (const mw::Hash& output_id : undo->GetNewOutputIDs())
        m_pUpdates->Append(output_id, nullptr);

    if (const Header::CPtr& previous = undo->GetPreviousHeader()) {
        m_pLeafSet->Rewind(previous->GetNumTXOs(), restored);
        m_pOutputPMMR->Rewind(previous->GetNumTXOs());
        m_pHeader = previous;
        CheckRoots(*previous, "UndoBlock");
    } else {
        // With no previous header the count rewound to is 0, so CheckUndo lets through only coins
        // the block made itself, and no leaf is left to restore.
        m_pLeafSet->Rewind(0, {});
        m_pOutputPMMR->Rewind(0);
        m_pHeader.reset();
    }
}

Block::CPtr CoinsViewCache::BuildNextBlock(int32_t height,
                                           const std::vector<Transaction::CPtr>& transactions) {
    MwebLog::FormatLine(
        1, "BuildNextBlock", __LINE__,
        FormatPrintable("Building block with {} transactions", transactions.size()));
    const Transaction::CPtr aggregated = AggregateTransactions(transactions);

    // Kernels get a new MMR for each block, while the output MMR carries on from the parent view.
    // The header's kernel count therefore covers this block alone, unlike its output count.
    MemMMR kernel_mmr;
    for (const Kernel& kernel : aggregated->GetKernels()) kernel_mmr.Add(kernel);
    for (const Output& output : aggregated->GetOutputs()) AddUTXO(height, output);
    for (const Input& input : aggregated->GetInputs()) SpendInput(input);

    // Adds this block's offset to the running one: 10 in the previous header and 3 from the
    // transactions give 13.
    const BlindingFactor kernel_offset =
        m_pHeader
            ? BlindingFactorSum({m_pHeader->GetKernelOffset(), aggregated->GetKernelOffset()}, {})
            : aggregated->GetKernelOffset();
    auto header = std::make_shared<const Header>(
        height, mmr::RootFromPeaks(*m_pOutputPMMR), mmr::RootFromPeaks(kernel_mmr),
        m_pLeafSet->Root(), kernel_offset, aggregated->GetStealthOffset(),
        m_pOutputPMMR->GetNumLeaves(), kernel_mmr.GetNumLeaves());
    return std::make_shared<const Block>(std::move(header), aggregated->GetBody());
}

bool CoinsViewCache::Flush(mw::DBBatch* batch) {
    // An earlier batch may have been written without Committed being called. If the latest stored
    // index is the staged one, that is the case, and its changes are dropped here before they
    // could be flushed twice.
    if (m_staged && !m_pBase->IsCache()) {
        const std::shared_ptr<const MMRInfo> latest = MMRInfoTable(m_pDatabase.get()).ReadLatest();
        if (latest && latest->index == m_staged->index) Committed();
    }
    const Header::CPtr& parent_header = m_pBase->GetBestHeader();
    // Two null headers are equal as pointers and count as unmoved; a single null counts as moved.
    const bool header_moved = parent_header != m_pHeader &&
                              (!parent_header || !m_pHeader || *parent_header != *m_pHeader);
    if (m_pUpdates->IsEmpty() && !header_moved) return false;

    if (m_pBase->IsCache()) {
        // A parent cache takes the changes in memory, with no batch to wait for, so the updates
        // are cleared right away.
        m_pBase->WriteBatch(nullptr, *m_pUpdates, m_pHeader);
        m_pLeafSet->Flush(0);
        m_pOutputPMMR->Flush(0, nullptr);
        m_pUpdates->Clear();
        return true;
    }

    assert(batch != nullptr);
    m_pBase->WriteBatch(batch, *m_pUpdates, m_pHeader);

    MMRInfo info;
    // The new index follows the stored one, 7 to 8 for instance, and starts at 1 when none is
    // stored.
    if (std::shared_ptr<const MMRInfo> latest =
            MMRInfoTable(m_pDatabase.get(), batch).ReadLatest()) {
        info = *latest;
        ++info.index;
    } else {
        info.index = 1;
    }
    // The layers are flushed as copies: should the batch never be committed,
    // this cache still holds every change for the next attempt.
    Staged staged{*m_pLeafSet, *m_pOutputPMMR, info.index, m_pUpdates->AppendedCount(), {}};
    staged.leaf_set.Flush(info.index);
    staged.output_pmmr.Flush(info.index, batch);
    MMRInfoTable(m_pDatabase.get(), batch).Write(info);
    // Remembers how many actions of each id are in this batch. If an id has 2 now and gets a third
    // before Committed runs, the first 2 are dropped and the third stays.
    for (const auto& [output_id, actions] : m_pUpdates->GetActions()) {
        staged.flushed.emplace(output_id, actions.size());
    }
    m_staged.emplace(std::move(staged));
    return true;
}

void CoinsViewCache::Committed() {
    if (!m_staged) return;
    // An unchanged count means no action was appended since the flush, so the flushed copies can
    // replace the live layers. Otherwise the live layers hold newer changes and must stay.
    if (m_pUpdates->AppendedCount() == m_staged->appended) {
        *m_pLeafSet = m_staged->leaf_set;
        *m_pOutputPMMR = m_staged->output_pmmr;
        m_pUpdates->Clear();
    } else {
        for (const auto& [output_id, count] : m_staged->flushed) {
            m_pUpdates->DropOldest(output_id, count);
        }
    }
    m_staged.reset();
}

}  // namespace mw
