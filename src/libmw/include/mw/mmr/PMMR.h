// PMMR: the file-backed Merkle mountain range (the output MMR, prefix 'O').
// Node hashes live in the hash file "{prefix}{:0>6}.dat" of the current file
// index: 32 bytes per node in position order, position p at offset
// 32 * (p - shift(p)) of the prune list; leaf data bytes live in the leaf
// table of the chain-state database.
//
// Changed only through BatchWrite, which rewinds to its first leaf, appends
// the leaves, commits the hashes durably as the file of a new index (the old
// file stays untouched) and adds the leaf records to the caller's batch.
// Leaves added with AddLeaf stay pending until the next BatchWrite.
//
// Errors: FileException from the file layer ("Tried to read past end of
// {}" beyond the hashes, "Tried to rewind past end of {}"), and at Open of a
// committed generation "Hash file {} is missing" / "Hash file {} does not
// hold a whole MMR" ("Open"); NotFoundException "Can't get leaf at position
// {}" ("GetLeaf"). A BatchWrite that fails leaves the PMMR at its last
// committed file with nothing pending, so a later BatchWrite starts again
// from there.
// Thread safety: none; one thread at a time under the callers' lock.

#ifndef TARNVALE_MW_MMR_PMMR_H
#define TARNVALE_MW_MMR_PMMR_H

#include <mw/db/DBWrapper.h>
#include <mw/file/AppendOnlyFile.h>
#include <mw/file/FilePath.h>
#include <mw/mmr/MMR.h>
#include <mw/mmr/PruneList.h>

#include <map>
#include <memory>
#include <vector>

class PMMR : public IMMR {
public:
    using Ptr = std::shared_ptr<PMMR>;

    // `committed`: a stored MMR info record names `file_index`, so its hash
    // file must exist and hold a whole MMR; otherwise a missing file is
    // created empty.
    static Ptr Open(char prefix, const FilePath& dir, uint32_t file_index,
                    std::shared_ptr<mw::DBWrapper> db, PruneList::Ptr prune_list, bool committed);
    static FilePath GetPath(const FilePath& dir, char prefix, uint32_t file_index);

    PMMR(char prefix, FilePath dir, AppendOnlyFile::Ptr hash_file,
         std::shared_ptr<mw::DBWrapper> db, PruneList::Ptr prune_list)
        : m_prefix(prefix),
          m_dir(std::move(dir)),
          m_pHashFile(std::move(hash_file)),
          m_pDatabase(std::move(db)),
          m_pPruneList(std::move(prune_list)) {}

    mmr::LeafIndex AddLeaf(const mmr::Leaf& leaf) override;
    mmr::Leaf GetLeaf(const mmr::LeafIndex& index) const override;
    mw::Hash GetHash(const mmr::Index& index) const override;
    mmr::LeafIndex NextLeafIndex() const override {
        return mmr::LeafIndex::ForLeaf(GetNumLeaves());
    }
    uint64_t GetNumLeaves() const override;
    void Rewind(uint64_t num_leaves) override;
    void BatchWrite(uint32_t file_index, const mmr::LeafIndex& first_leaf,
                    const std::vector<mmr::Leaf>& leaves, mw::DBBatch* batch) override;

    // Removes the hash files below `file_index`, down to the first missing.
    void Cleanup(uint32_t file_index) const;

    const File& GetFile() const { return m_pHashFile->GetFile(); }

private:
    char m_prefix;
    FilePath m_dir;
    AppendOnlyFile::Ptr m_pHashFile;
    std::vector<mmr::Leaf> m_leaves;
    std::map<mmr::LeafIndex, size_t> m_leafMap;
    std::shared_ptr<mw::DBWrapper> m_pDatabase;
    PruneList::Ptr m_pPruneList;
};

#endif  // TARNVALE_MW_MMR_PMMR_H
