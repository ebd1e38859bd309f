// AppendOnlyFile: a file that grows at its end, is read through a memory
// mapping, can be rewound, and is committed to a new path as one batch.
//
// Logical content: the committed file's first m_bufferIndex bytes, then the
// bytes appended since the last commit. After loading and after each commit
// the buffer is empty and m_bufferIndex is the committed size; a rewind may
// lower m_bufferIndex, and only one rewind below the committed size is
// allowed before the next commit (assert "m_fileSize == m_bufferIndex").
//
// Commit(new_path) writes the logical content durably under new_path (the
// committed bytes kept by any rewind copied, the appended bytes written
// after them, synced, renamed, directory synced; see File) and leaves the
// file at the old path unchanged. A failed commit leaves the object on its
// old file with its buffer, ready for Discard or another commit.
//
// Errors: FileException from File and MemMap, and "Tried to read past end
// of {}" ("Read"), "Tried to rewind past end of {}" ("Rewind"), "Buffer
// index is past the end of {}" ("Commit").
// Ownership: shared by its users through a shared pointer. Thread safety:
// one thread at a time.

#ifndef TARNVALE_MW_FILE_APPENDONLYFILE_H
#define TARNVALE_MW_FILE_APPENDONLYFILE_H

#include <mw/file/File.h>
#include <mw/file/FilePath.h>
#include <mw/file/MemMap.h>

#include <cstdint>
#include <memory>
#include <vector>

class AppendOnlyFile {
public:
    using Ptr = std::shared_ptr<AppendOnlyFile>;

    // Opens the file at `path`, creating it (and its directories) when
    // missing, and maps it.
    static Ptr Load(const FilePath& path);

    AppendOnlyFile(File file, uint64_t file_size)
        : m_file(file), m_mmap(file), m_fileSize(file_size), m_bufferIndex(file_size) {}
    virtual ~AppendOnlyFile() = default;

    void Append(const std::vector<uint8_t>& bytes);
    uint64_t GetSize() const { return m_bufferIndex + m_buffer.size(); }
    std::vector<uint8_t> Read(uint64_t position, uint64_t count);
    void Rewind(uint64_t size);
    void Commit(const FilePath& new_path);
    // Drops the appended bytes and any rewind: back to the committed file.
    void Discard();

    const File& GetFile() const { return m_file; }

private:
    File m_file;
    MemMap m_mmap;
    uint64_t m_fileSize;
    uint64_t m_bufferIndex;
    std::vector<uint8_t> m_buffer;
};

#endif  // TARNVALE_MW_FILE_APPENDONLYFILE_H
