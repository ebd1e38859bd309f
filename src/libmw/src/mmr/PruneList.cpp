/*
 * Tracks which node positions have been compacted out of the hash file, one bit per position, so
 * that PMMR can turn positions into file entries. A missing file means nothing is compacted.
 */
#include <fmt/format.h>
#include <mw/file/File.h>
#include <mw/mmr/PruneList.h>

#include <algorithm>
#include <cassert>

FilePath PruneList::GetPath(const FilePath& dir, uint32_t file_index) {
    return dir.GetChild(fmt::format("prun{:0>6}.dat", file_index));
}

PruneList::Ptr PruneList::Open(const FilePath& dir, uint32_t file_index) {
    const File file(GetPath(dir, file_index));
    BitSet compacted;
    if (file.Exists()) {
        for (uint8_t byte : file.ReadBytes()) {
            for (int i = 0; i < 8; ++i) compacted.push_back((byte & (0x80 >> i)) != 0);
        }
    }
    return std::make_shared<PruneList>(dir, std::move(compacted));
}

// m_totalShift is computed from m_compacted, so the class must declare m_compacted first.
PruneList::PruneList(FilePath dir, BitSet compacted)
    : m_dir(std::move(dir)), m_compacted(std::move(compacted)), m_totalShift(m_compacted.count()) {}

uint64_t PruneList::GetShift(const mmr::Index& index) const {
    const uint64_t position = index.GetPosition();
    if (position < m_compacted.size()) assert(!m_compacted.test(index.GetPosition()));
    // Positions past the bit set are not compacted. With bits 0 and 1 set, position 5 has a shift
    // of 2.
    const uint64_t end = std::min<uint64_t>(position, m_compacted.size());
    uint64_t shift = 0;
    for (uint64_t i = 0; i < end; ++i) shift += m_compacted.test(i) ? 1 : 0;
    return shift;
}

void PruneList::Save(uint32_t file_index, const BitSet& bits) {
    // Written before the members change, so a throwing write leaves them as they were.
    File(GetPath(m_dir, file_index)).Write(bits.Bytes());
    m_compacted = bits;
    m_totalShift = bits.count();
}
