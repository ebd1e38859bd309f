/*
 * Maintains a coin view backed by a coin table in the database and by files holding the output
 * MMR, its leaf set and its prune list. Opening reads the latest committed MMR record, picks the
 * files by its indices, and checks them against one another before a view is built. Coin table
 * changes go through the caller's batch, while a new output also extends the MMR and the leaf set,
 * which must grow in step.
 */
#include <mw/common/Format.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mmr/MMRUtil.h>
#include <mw/mmr/PruneList.h>
#include <mw/node/CoinsView.h>

#include <cassert>

namespace mw {

namespace {

// Names the output MMR both when a stale file is removed and when the current one is opened; the
// two uses must agree.
constexpr char OUTPUT_PMMR_PREFIX = 'O';

// A leaf set or prune list that disagrees with the output MMR is damaged:
// the leaf set's count sizes what a peer's request makes us allocate, and a
// position compacted away that the MMR still needs would stop the node at
// its first lookup.
void CheckAgainstOutputMMR(const LeafSet& leaf_set, const PruneList& prune_list,
                           const FilePath& prune_path, const PMMR& output_pmmr) {
    const uint64_t leaves = output_pmmr.GetNumLeaves();
    const uint64_t counted = leaf_set.GetNextLeafIdx().Get();
    if (counted != leaves) {
        throw FileException(FormatPrintable("Leaf set file {} counts {} leaves, the output MMR {}",
                                            leaf_set.GetFile(), counted, leaves),
                            "Open");
    }
    if (prune_list.GetTotalShift() == 0) return;
    // Only nodes below a fully spent subtree's root may be gone.
    const BitSet removable = MMRUtil::RemovablePositions(leaves, leaf_set.SnapshotBits());
    const BitSet& compacted = prune_list.GetCompacted();
    for (uint64_t p = 0; p < compacted.size(); ++p) {
        // A position past the end of removable counts as not removable, which also keeps test() in
        // range. If only leaves 0 and 1 are spent, positions 0 and 1 may be compacted, but their
        // parent at position 2 may not.
        if (compacted.test(p) && (p >= removable.size() || !removable.test(p))) {
            throw FileException(
                FormatPrintable("Prune list file {} removes hashes the output MMR needs",
                                prune_path),
                "Open");
        }
    }
}

}  // namespace

CoinsViewDB::Ptr CoinsViewDB::Open(const FilePath& directory, Header::CPtr header,
                                   DBWrapper::Ptr database) {
    // Both indices come from one record, so the files opened belong to the same commit. The prune
    // list is numbered apart from the leaf set and the MMR.
    const std::shared_ptr<const MMRInfo> info = MMRInfoTable(database.get()).ReadLatest();
    const uint32_t index = info ? info->index : 0;
    const uint32_t compact_index = info ? info->compact_index : 0;
    if (!info) {
        // No committed generation: files of index 0 can only be left over
        // from an earlier database, and must not seed this one.
        for (const FilePath& stale :
             {LeafSet::GetPath(directory, 0), PMMR::GetPath(directory, OUTPUT_PMMR_PREFIX, 0),
              PruneList::GetPath(directory, 0)}) {
            if (stale.Exists()) stale.Remove();
        }
    }
    LeafSet::Ptr leaf_set = LeafSet::Open(directory, index, info != nullptr);
    PruneList::Ptr prune_list = PruneList::Open(directory, compact_index);
    PMMR::Ptr output_pmmr =
        PMMR::Open(OUTPUT_PMMR_PREFIX, directory, index, database, prune_list, info != nullptr);
    CheckAgainstOutputMMR(*leaf_set, *prune_list, PruneList::GetPath(directory, compact_index),
                          *output_pmmr);
    return std::make_shared<CoinsViewDB>(std::move(header), std::move(database),
                                         std::move(leaf_set), std::move(output_pmmr));
}

UTXO::CPtr CoinsViewDB::FindUTXOs(const mw::Hash& output_id) const {
    const std::map<mw::Hash, UTXO::CPtr> found =
        CoinTable(m_pDatabase.get()).ReadUTXOs({output_id});
    auto it = found.find(output_id);
    return it == found.end() ? nullptr : it->second;
}

// A non-null action writes that coin and a null one spends the output id. Actions for one id are
// applied in their stored order, through a single CoinTable bound to the batch.
void CoinsViewDB::WriteBatch(mw::DBBatch* batch, const CoinsViewUpdates& updates,
                             const Header::CPtr& header) {
    assert(batch != nullptr);
    m_pHeader = header;
    CoinTable coins(m_pDatabase.get(), batch);
    for (const auto& [output_id, actions] : updates.GetActions()) {
        for (const UTXO::CPtr& action : actions) {
            if (action) {
                coins.WriteUTXOs({action});
            } else {
                SpendUTXO(coins, output_id);
            }
        }
    }
}

void CoinsViewDB::SpendUTXO(CoinTable& coins, const mw::Hash& output_id) {
    // The lookup comes first so that spending an unknown output fails validation before its
    // removal is requested.
    if (coins.ReadUTXOs({output_id}).empty()) {
        throw ValidationException(EConsensusError::UTXO_MISSING, "SpendUTXO");
    }
    coins.RemoveUTXOs({output_id});
}

void CoinsViewDB::CleanupFiles() {
    // Read from the database rather than from a pending batch, so files are judged by the last
    // committed index. Without a record nothing is removed.
    const std::shared_ptr<const MMRInfo> info = MMRInfoTable(m_pDatabase.get()).ReadLatest();
    if (!info) return;
    m_pLeafSet->RemoveOldFiles(info->index);
    m_pOutputPMMR->Cleanup(info->index);
}

void CoinsViewDB::AddUTXOs(mw::DBBatch* batch, const Output& output) {
    // Taken before AddLeaf, which moves the next index on. The MMR, the leaf set and the stored
    // coin all get this same index; leaving out the leaf set would make the counts differ in
    // CheckAgainstOutputMMR.
    const mmr::LeafIndex leaf = m_pOutputPMMR->NextLeafIndex();
    m_pOutputPMMR->AddLeaf(mmr::Leaf::Create(leaf, output.GetOutputID().ToVector()));
    m_pLeafSet->Add(leaf);
    const int32_t height = m_pHeader ? m_pHeader->GetHeight() : 0;
    CoinTable(m_pDatabase.get(), batch)
        .WriteUTXOs({std::make_shared<const UTXO>(height, leaf, output)});
}

}  // namespace mw
