// Leaf sets: which leaves of the output MMR are unspent. One bit per leaf
// number (set = unspent) and the next leaf index, the number of leaves ever
// appended. Byte k of the bitmap holds leaves 8k..8k+7, leaf 8k under 0x80
// and 8k+7 under 0x01; a byte never written reads as 0. The root committed
// in extension-block headers is BLAKE3 of bytes 0..ceil(n/8)-1.
//
//   ILeafSet      the bit operations over a byte-addressed bitmap
//   LeafSet       the file-backed set of the coins database view
//   LeafSetCache  an in-memory layer over another set, flushed down
//
// Leaf-set file "leaf{:0>6}.dat" (six-digit file index): the next leaf
// number as 8 bytes little-endian, then the bitmap; only as long as the
// highest offset written. Each flush writes a new file index; the file of a
// flush is complete and synced under its final name before the flush
// returns (see File::CommitAs), and older files stay until RemoveOldFiles.
//
// Errors: FileException from the file layer, and at Open of a committed
// generation "Leaf set file {} is missing" / "Leaf set file {} is too
// short" ("Open"). A failed flush keeps its changes in memory and leaves
// the set on its previous file.
// Thread safety: none; every user works under the node's main lock.

#ifndef TARNVALE_MW_MMR_LEAFSET_H
#define TARNVALE_MW_MMR_LEAFSET_H

#include <mw/file/File.h>
#include <mw/file/FilePath.h>
#include <mw/file/MemMap.h>
#include <mw/mmr/BitSet.h>
#include <mw/mmr/LeafIndex.h>
#include <mw/models/crypto/BigInteger.h>

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class ILeafSet {
public:
    using Ptr = std::shared_ptr<ILeafSet>;
    using ByteMap = std::unordered_map<uint64_t, uint8_t>;

    virtual ~ILeafSet() = default;

    // Bitmap byte `byte_num`; 0 when never written.
    virtual uint8_t GetByte(uint64_t byte_num) const = 0;
    virtual void SetByte(uint64_t byte_num, uint8_t value) = 0;
    // Takes a flushed layer's next leaf index and changed bytes (byte
    // number -> value); the file-backed set also writes file `file_index`.
    virtual void ApplyUpdates(uint32_t file_index, const mmr::LeafIndex& next_leaf_idx,
                              const ByteMap& bytes) = 0;

    static uint8_t BitMaskFor(const mmr::LeafIndex& idx) {
        return static_cast<uint8_t>(1 << (7 - idx.Get() % 8));
    }

    // Sets the leaf's bit and, for a leaf at or past the end, moves the end
    // just past it.
    void Add(const mmr::LeafIndex& idx);
    // Clears the leaf's bit; the end stays.
    void Remove(const mmr::LeafIndex& idx);
    bool Contains(const mmr::LeafIndex& idx) const;
    mw::Hash Root() const;
    // Restores the listed leaves, clears every leaf from num_leaves to the
    // end, and makes num_leaves the end.
    void Rewind(uint64_t num_leaves, const std::vector<mmr::LeafIndex>& leaves_to_add);
    // One bit per leaf up to the end.
    BitSet SnapshotBits() const;

    const mmr::LeafIndex& GetNextLeafIdx() const { return m_nextLeafIdx; }

protected:
    explicit ILeafSet(mmr::LeafIndex next_leaf_idx) : m_nextLeafIdx(next_leaf_idx) {}

    mmr::LeafIndex m_nextLeafIdx;
};

class LeafSet : public ILeafSet {
public:
    using Ptr = std::shared_ptr<LeafSet>;

    // Opens file `file_index` in `dir`. `committed` says a stored MMR info
    // record names this index: its file must then exist and hold at least
    // the 8-byte header. Otherwise a missing file is created, and one too
    // short to hold the header starts as the empty set.
    static Ptr Open(const FilePath& dir, uint32_t file_index, bool committed);
    static FilePath GetPath(const FilePath& dir, uint32_t file_index);

    LeafSet(FilePath dir, File file, mmr::LeafIndex next_leaf_idx)
        : ILeafSet(next_leaf_idx), m_dir(std::move(dir)), m_file(file), m_mmap(file) {}

    uint8_t GetByte(uint64_t byte_num) const override;
    void SetByte(uint64_t byte_num, uint8_t value) override {
        m_changes[byte_num + HEADER] = value;
    }
    void ApplyUpdates(uint32_t file_index, const mmr::LeafIndex& next_leaf_idx,
                      const ByteMap& bytes) override;

    // Writes the set with its changes as file `file_index` and moves to it.
    void Flush(uint32_t file_index);
    // Removes the files below `file_index`, down to the first one missing.
    void RemoveOldFiles(uint32_t file_index) const;

    const File& GetFile() const { return m_file; }

private:
    static constexpr uint64_t HEADER = 8;

    FilePath m_dir;
    File m_file;
    mutable MemMap m_mmap;
    // File offset (byte number + 8) -> value, since the last flush.
    ByteMap m_changes;
};

class LeafSetCache : public ILeafSet {
public:
    explicit LeafSetCache(ILeafSet::Ptr backend)
        : ILeafSet(backend->GetNextLeafIdx()), m_backend(std::move(backend)) {}

    uint8_t GetByte(uint64_t byte_num) const override;
    void SetByte(uint64_t byte_num, uint8_t value) override { m_changes[byte_num] = value; }
    // A child cache's flush: `file_index` is not used.
    void ApplyUpdates(uint32_t file_index, const mmr::LeafIndex& next_leaf_idx,
                      const ByteMap& bytes) override;

    // Hands the changes and the end down to the backing set, then forgets
    // them. On failure the changes stay here.
    void Flush(uint32_t file_index);

private:
    ILeafSet::Ptr m_backend;
    ByteMap m_changes;
};

#endif  // TARNVALE_MW_MMR_LEAFSET_H
