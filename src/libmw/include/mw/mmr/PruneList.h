// PruneList: the positions of an MMR hash file that a compaction removed,
// so the remaining hashes can still be found: position p lies at entry
// p - GetShift(p) of the file. The node never compacts, so normally there
// is no file and the list is empty; a file present is read.
//
// File "prun{:0>6}.dat": no header; byte k holds positions 8k..8k+7, 8k
// under 0x80. A file of n bytes gives exactly 8n bits.
//
// Errors: FileException when a present file cannot be read. The shift of
// a position that is itself compacted is a programming error (assert
// "!m_compacted.test(index.GetPosition())").
// Ownership: shared by the coins database view and the output MMR.
// Thread safety: none; used under the node's main lock.

#ifndef TARNVALE_MW_MMR_PRUNELIST_H
#define TARNVALE_MW_MMR_PRUNELIST_H

#include <mw/file/FilePath.h>
#include <mw/mmr/BitSet.h>
#include <mw/mmr/Index.h>
#include <mw/mmr/LeafIndex.h>

#include <cstdint>
#include <memory>

class PruneList {
public:
    using Ptr = std::shared_ptr<PruneList>;

    static Ptr Open(const FilePath& dir, uint32_t file_index);
    static FilePath GetPath(const FilePath& dir, uint32_t file_index);

    PruneList(FilePath dir, BitSet compacted);

    // Compacted positions below the node's position.
    uint64_t GetShift(const mmr::Index& index) const;
    uint64_t GetShift(const mmr::LeafIndex& index) const { return GetShift(index.GetIndex()); }
    uint64_t GetTotalShift() const { return m_totalShift; }
    // Bit p set: the hash of position p is gone from the hash file.
    const BitSet& GetCompacted() const { return m_compacted; }

    // Appends `bits` to file `file_index` (creating it) and adopts them.
    // The node has no caller.
    void Save(uint32_t file_index, const BitSet& bits);

private:
    FilePath m_dir;
    BitSet m_compacted;
    uint64_t m_totalShift;
};

#endif  // TARNVALE_MW_MMR_PRUNELIST_H
