/*
 * Stores an MMR on disk, with node hashes in an append-only file and leaves in a database table.
 * Compacted nodes have no entry in the hash file, so the prune list's shift converts between node
 * positions and file entries. BatchWrite is the path by which a cache's leaves arrive: it rewinds,
 * appends, commits the hash file under a new index and then writes the leaves. Until that write,
 * added leaves are found through m_leaves and m_leafMap.
 */
#include <fmt/format.h>
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/db/LeafDB.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/mmr/PMMR.h>

namespace {

constexpr uint64_t HASH_SIZE = 32;

}  // namespace

FilePath PMMR::GetPath(const FilePath& dir, char prefix, uint32_t file_index) {
    return dir.GetChild(fmt::format("{}{:0>6}.dat", prefix, file_index));
}

PMMR::Ptr PMMR::Open(char prefix, const FilePath& dir, uint32_t file_index,
                     std::shared_ptr<mw::DBWrapper> db, PruneList::Ptr prune_list, bool committed) {
    const FilePath path = GetPath(dir, prefix, file_index);
    if (committed) {
        const File file(path);
        if (!file.Exists()) {
            throw FileException(FormatPrintable("Hash file {} is missing", file), "Open");
        }
        // A whole MMR ends just before a leaf position.
        const uint64_t size = file.GetSize();
        // Entries in the file plus compacted nodes give the full node count. A count of 4 is
        // whole, as position 4 is a leaf; 5 is not, as position 5 is a parent still to be added.
        const uint64_t nodes = size / HASH_SIZE + prune_list->GetTotalShift();
        if (size % HASH_SIZE != 0 || mmr::Index::HeightOf(nodes) != 0) {
            throw FileException(FormatPrintable("Hash file {} does not hold a whole MMR", file),
                                "Open");
        }
    }
    return std::make_shared<PMMR>(prefix, dir, AppendOnlyFile::Load(path), std::move(db),
                                  std::move(prune_list));
}

uint64_t PMMR::GetNumLeaves() const {
    const uint64_t nodes = m_pHashFile->GetSize() / HASH_SIZE + m_pPruneList->GetTotalShift();
    // For example, 11 nodes split into trees of 7, 3 and 1, which hold 4 + 2 + 1 = 7 leaves.
    return mmr::Index::LeafNumberOf(nodes);
}

mw::Hash PMMR::GetHash(const mmr::Index& index) const {
    // With positions 0 and 1 compacted, position 5 is entry 3 and starts at byte 96. The index
    // itself must not be compacted.
    const uint64_t entry = index.GetPosition() - m_pPruneList->GetShift(index);
    return mw::Hash(m_pHashFile->Read(entry * HASH_SIZE, HASH_SIZE));
}

mmr::LeafIndex PMMR::AddLeaf(const mmr::Leaf& leaf) {
    m_leafMap[leaf.GetLeafIndex()] = m_leaves.size();
    m_leaves.push_back(leaf);
    m_pHashFile->Append(leaf.GetHash().ToVector());
    mw::Hash hash = leaf.GetHash();
    for (mmr::Index next = mmr::Index::AtPosition(leaf.GetLeafIndex().GetPosition() + 1);
         next.GetHeight() > 0; next = mmr::Index::AtPosition(next.GetPosition() + 1)) {
        // Appends each parent this leaf completes. The left child may be an old node in the file,
        // so it must not have been compacted; the right child is the hash from the previous step.
        const mw::Hash left = GetHash(next.LeftChild());
        hash = mmr::HashParent(next, left, hash);
        m_pHashFile->Append(hash.ToVector());
    }
    return leaf.GetLeafIndex();
}

mmr::Leaf PMMR::GetLeaf(const mmr::LeafIndex& index) const {
    auto it = m_leafMap.find(index);
    // Leaves not yet written to the table are looked up first.
    if (it != m_leafMap.end()) return m_leaves[it->second];
    std::optional<mmr::Leaf> stored = LeafTable(m_prefix, m_pDatabase.get()).Read(index);
    if (stored) return *stored;
    throw NotFoundException(FormatPrintable("Can't get leaf at position {}", index.GetPosition()),
                            "GetLeaf");
}

void PMMR::Rewind(uint64_t num_leaves) {
    MwebLog::FormatLine(1, "Rewind", __LINE__, FormatPrintable("Rewinding to {}", num_leaves));
    const mmr::LeafIndex next = mmr::LeafIndex::ForLeaf(num_leaves);
    // Counts only entries kept in the file: 3 leaves mean 4 nodes, and with 2 of them compacted
    // the file keeps 2 entries, 64 bytes.
    const uint64_t nodes = next.GetPosition() - m_pPruneList->GetShift(next);
    m_pHashFile->Rewind(nodes * HASH_SIZE);
}

void PMMR::BatchWrite(uint32_t file_index, const mmr::LeafIndex& first_leaf,
                      const std::vector<mmr::Leaf>& leaves, mw::DBBatch* batch) {
    MwebLog::FormatLine(
        1, "BatchWrite", __LINE__,
        FormatPrintable("Writing batch {} with first leaf {}", file_index, first_leaf.Get()));
    try {
        // The batch may start below the current end, so later hashes are cut before the new leaves
        // are appended.
        Rewind(first_leaf.Get());
        for (const mmr::Leaf& leaf : leaves) AddLeaf(leaf);
        m_pHashFile->Commit(GetPath(m_dir, m_prefix, file_index));
        // Goes through the caller's batch and writes the leaves that AddLeaf gathered in m_leaves.
        LeafTable(m_prefix, m_pDatabase.get(), batch).Write(m_leaves);
    } catch (...) {
        // Back to what the last commit wrote, so the next batch can rewind.
        m_pHashFile->Discard();
        m_leaves.clear();
        m_leafMap.clear();
        throw;
    }
    m_leaves.clear();
    m_leafMap.clear();
}

void PMMR::Cleanup(uint32_t file_index) const {
    for (uint32_t i = file_index; i > 0; --i) {
        const FilePath path = GetPath(m_dir, m_prefix, i - 1);
        // Files are expected in an unbroken run below file_index, so the first missing one ends
        // the search.
        if (!path.Exists()) break;
        path.Remove();
    }
}
