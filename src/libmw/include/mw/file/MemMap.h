// MemMap: a read-only memory mapping of a whole file, for reading the
// committed bytes of the MMR and leaf-set files without a system call per
// read.
//
// Lifecycle: made unmapped; Map() maps the file as it is now (nothing for an
// empty or missing file, and Map may then be called again later); Unmap()
// and destruction release the mapping. Not copyable.
// Errors: Map throws FileException "Failed to mmap file: {}" ("Map") with
// the error number and the system's text; an empty path throws
// std::invalid_argument. Map while mapped, and Read/ReadByte while unmapped,
// are programming errors (assert); reads are not bounds-checked, callers
// check against GetLength().
// Thread safety: one thread at a time; the mapped bytes are read-only.

#ifndef TARNVALE_MW_FILE_MEMMAP_H
#define TARNVALE_MW_FILE_MEMMAP_H

#include <mw/file/File.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class MemMap {
public:
    explicit MemMap(File file) : m_file(std::move(file)) {}
    ~MemMap() { Unmap(); }
    MemMap(const MemMap&) = delete;
    MemMap& operator=(const MemMap&) = delete;

    void Map();
    void Unmap();
    bool IsMapped() const { return m_mapped; }

    std::vector<uint8_t> Read(size_t position, size_t count) const;
    uint8_t ReadByte(size_t index) const;
    size_t GetLength() const { return m_mapped ? m_length : 0; }

    const File& GetFile() const { return m_file; }
    // Unmaps, then names another file.
    void Retarget(File file) {
        Unmap();
        m_file = std::move(file);
    }

private:
    File m_file;
    const uint8_t* m_data = nullptr;
    size_t m_length = 0;
    bool m_mapped = false;
};

#endif  // TARNVALE_MW_FILE_MEMMAP_H
