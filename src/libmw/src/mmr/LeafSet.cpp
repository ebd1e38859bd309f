/*
 * Keeps one bit per MMR leaf, set while the leaf is in the set, together with the index of the
 * next leaf. ILeafSet holds the bit logic and reaches storage through GetByte and SetByte. LeafSet
 * answers from pending changes first and then from the mapped file, while LeafSetCache looks in
 * its own changes and then asks its backend. Flushing a cache passes its bytes and next leaf to
 * the backend's ApplyUpdates, which in a LeafSet ends in a newly written numbered file.
 */
#include <fmt/format.h>
#include <mw/common/Format.h>
#include <mw/crypto/Hasher.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/mmr/LeafSet.h>

#include <cassert>

void ILeafSet::Add(const mmr::LeafIndex& idx) {
    const uint64_t byte_num = idx.Get() / 8;
    SetByte(byte_num, GetByte(byte_num) | BitMaskFor(idx));
    if (idx.Get() >= m_nextLeafIdx.Get()) m_nextLeafIdx = mmr::LeafIndex::ForLeaf(idx.Get() + 1);
}

void ILeafSet::Remove(const mmr::LeafIndex& idx) {
    const uint64_t byte_num = idx.Get() / 8;
    SetByte(byte_num, GetByte(byte_num) & static_cast<uint8_t>(~BitMaskFor(idx)));
}

bool ILeafSet::Contains(const mmr::LeafIndex& idx) const {
    return (GetByte(idx.Get() / 8) & BitMaskFor(idx)) != 0;
}

mw::Hash ILeafSet::Root() const {
    // Rounds up to whole bytes: 10 leaves give 2 bytes. Bits past the next leaf in the last byte
    // are hashed as well, so they must be zero for equal sets to have equal roots.
    const uint64_t num_bytes = (m_nextLeafIdx.Get() + 7) / 8;
    std::vector<uint8_t> bytes(num_bytes);
    for (uint64_t i = 0; i < num_bytes; ++i) bytes[i] = GetByte(i);
    Blake3Hasher hasher;
    hasher.write(bytes.data(), bytes.size());
    return hasher.Hash();
}

void ILeafSet::Rewind(uint64_t num_leaves, const std::vector<mmr::LeafIndex>& leaves_to_add) {
    // Adding comes first because Add can push m_nextLeafIdx up; the loop below then also clears
    // any added leaf at or past num_leaves.
    for (const mmr::LeafIndex& idx : leaves_to_add) Add(idx);
    for (uint64_t i = num_leaves; i < m_nextLeafIdx.Get(); ++i) Remove(mmr::LeafIndex::ForLeaf(i));
    m_nextLeafIdx = mmr::LeafIndex::ForLeaf(num_leaves);
}

BitSet ILeafSet::SnapshotBits() const {
    const uint64_t num_leaves = m_nextLeafIdx.Get();
    BitSet bits(num_leaves);
    for (uint64_t byte_num = 0; byte_num * 8 < num_leaves; ++byte_num) {
        const uint8_t byte = GetByte(byte_num);
        if (byte == 0) continue;
        for (uint64_t bit = 0; bit < 8 && byte_num * 8 + bit < num_leaves; ++bit) {
            // The highest bit of a byte is its lowest leaf: leaf 10 is byte 1, mask 0x20.
            if (byte & (0x80 >> bit)) bits.set(byte_num * 8 + bit);
        }
    }
    return bits;
}

FilePath LeafSet::GetPath(const FilePath& dir, uint32_t file_index) {
    return dir.GetChild(fmt::format("leaf{:0>6}.dat", file_index));
}

LeafSet::Ptr LeafSet::Open(const FilePath& dir, uint32_t file_index, bool committed) {
    const File file(GetPath(dir, file_index));
    if (committed && !file.Exists()) {
        throw FileException(FormatPrintable("Leaf set file {} is missing", file), "Open");
    }
    file.Create();
    uint64_t next_leaf = 0;
    if (file.GetSize() >= HEADER) {
        const std::vector<uint8_t> header = file.ReadBytes(0, HEADER);
        // The header holds the next leaf index, least significant byte first, as Flush writes it.
        for (uint64_t i = 0; i < HEADER; ++i) next_leaf |= uint64_t{header[i]} << (8 * i);
    } else if (committed) {
        throw FileException(FormatPrintable("Leaf set file {} is too short", file), "Open");
    } else {
        file.Write(0, std::vector<uint8_t>(HEADER, 0), true);
    }
    auto leaf_set = std::make_shared<LeafSet>(dir, file, mmr::LeafIndex::ForLeaf(next_leaf));
    leaf_set->m_mmap.Map();
    return leaf_set;
}

uint8_t LeafSet::GetByte(uint64_t byte_num) const {
    const uint64_t offset = byte_num + HEADER;
    // m_changes is keyed by file offset, header included, so header and leaf bytes share one map
    // without clashing.
    auto it = m_changes.find(offset);
    if (it != m_changes.end()) return it->second;
    // A failed flush may have left the file unmapped.
    if (!m_mmap.IsMapped()) m_mmap.Map();
    if (offset < m_mmap.GetLength()) return m_mmap.ReadByte(offset);
    return 0;
}

void LeafSet::ApplyUpdates(uint32_t file_index, const mmr::LeafIndex& next_leaf_idx,
                           const ByteMap& bytes) {
    for (const auto& [byte_num, value] : bytes) m_changes[byte_num + HEADER] = value;
    // Clears leaves cut off by a shorter set. Going from 10 leaves to 7 removes 7, 8 and 9, on top
    // of the bytes just merged.
    for (uint64_t i = next_leaf_idx.Get(); i < m_nextLeafIdx.Get(); ++i) {
        Remove(mmr::LeafIndex::ForLeaf(i));
    }
    m_nextLeafIdx = next_leaf_idx;
    Flush(file_index);
}

void LeafSet::Flush(uint32_t file_index) {
    m_mmap.Unmap();
    const uint64_t next_leaf = m_nextLeafIdx.Get();
    for (uint64_t i = 0; i < HEADER; ++i) {
        m_changes[i] = static_cast<uint8_t>(next_leaf >> (8 * i));
    }
    const FilePath target = GetPath(m_dir, file_index);
    const File staged(File::StagingPath(target));
    try {
        // The changes go to a copy under a staging path, and m_file moves on only once CommitAs
        // succeeds. If a step throws, m_changes is kept and GetByte still sees the pending values.
        m_file.CopyTo(staged.GetPath());
        staged.WriteBytes(m_changes);
        m_file = staged.CommitAs(target);
    } catch (const FileException&) {
        staged.RemoveQuietly();
        throw;
    }
    m_changes.clear();
    m_mmap.Retarget(m_file);
    m_mmap.Map();
}

void LeafSet::RemoveOldFiles(uint32_t file_index) const {
    for (uint32_t i = file_index; i > 0; --i) {
        const FilePath path = GetPath(m_dir, i - 1);
        // Stops at the first gap: with file_index 5 and file 2 missing, files 4 and 3 go and lower
        // ones are not looked at.
        if (!path.Exists()) break;
        path.Remove();
    }
}

uint8_t LeafSetCache::GetByte(uint64_t byte_num) const {
    auto it = m_changes.find(byte_num);
    if (it != m_changes.end()) return it->second;
    return m_backend->GetByte(byte_num);
}

void LeafSetCache::ApplyUpdates(uint32_t, const mmr::LeafIndex& next_leaf_idx,
                                const ByteMap& bytes) {
    m_nextLeafIdx = next_leaf_idx;
    for (const auto& [byte_num, value] : bytes) m_changes[byte_num] = value;
}

void LeafSetCache::Flush(uint32_t file_index) {
    // Changes are dropped only after the backend took them, so a throw leaves the cache as it was.
    m_backend->ApplyUpdates(file_index, m_nextLeafIdx, m_changes);
    m_changes.clear();
}
