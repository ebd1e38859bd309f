/*
 * Presents a file as its first m_bufferIndex bytes on disk followed by m_buffer in memory. Append
 * and Rewind change only that view; Commit writes it to a staged copy that replaces the target,
 * and Discard returns to the file as last committed. m_fileSize differs from m_bufferIndex only
 * while a rewind into the file's own bytes is pending.
 */
#include <mw/common/Format.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/AppendOnlyFile.h>

#include <cassert>

AppendOnlyFile::Ptr AppendOnlyFile::Load(const FilePath& path) {
    File file(path);
    file.Create();
    auto loaded = std::make_shared<AppendOnlyFile>(file, file.GetSize());
    loaded->m_mmap.Map();
    return loaded;
}

void AppendOnlyFile::Append(const std::vector<uint8_t>& bytes) {
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> AppendOnlyFile::Read(uint64_t position, uint64_t count) {
    // The second test catches a wrapped sum: position 2^64 - 1 with count 2 adds up to 1 and would
    // pass the first.
    if (position + count > GetSize() || position + count < position) {
        throw FileException(FormatPrintable("Tried to read past end of {}", m_file), "Read");
    }
    if (position < m_bufferIndex) {
        // A failed commit may have left the file unmapped.
        if (!m_mmap.IsMapped()) m_mmap.Map();
        return m_mmap.Read(position, count);
    }
    const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(position - m_bufferIndex);
    return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(count));
}

void AppendOnlyFile::Rewind(uint64_t size) {
    assert(m_fileSize == m_bufferIndex);
    if (size > GetSize()) {
        throw FileException(FormatPrintable("Tried to rewind past end of {}", m_file), "Rewind");
    }
    // With 100 bytes on disk and 20 buffered, a rewind to 110 keeps 10 buffered bytes, while one
    // to 80 drops the buffer and sets the index to 80. The file itself is not cut until Commit.
    if (size <= m_bufferIndex) {
        m_buffer.clear();
        m_bufferIndex = size;
    } else {
        m_buffer.resize(size - m_bufferIndex);
    }
}

void AppendOnlyFile::Commit(const FilePath& new_path) {
    if (m_fileSize < m_bufferIndex) {
        throw FileException(FormatPrintable("Buffer index is past the end of {}", m_file),
                            "Commit");
    }
    m_mmap.Unmap();
    const File staged(File::StagingPath(new_path));
    File committed;
    try {
        // Only the bytes kept by a rewind are copied; the new ones follow.
        m_file.CopyTo(staged.GetPath(), m_bufferIndex);
        if (!m_buffer.empty()) staged.Write(m_bufferIndex, m_buffer, false);
        committed = staged.CommitAs(new_path);
    } catch (const FileException&) {
        staged.RemoveQuietly();
        throw;
    }
    // Members change only after CommitAs has succeeded, so a failed commit keeps the buffer and
    // both indexes. The new size must be taken before the buffer is cleared.
    m_file = committed;
    m_fileSize = m_bufferIndex + m_buffer.size();
    m_buffer.clear();
    m_bufferIndex = m_fileSize;
    m_mmap.Retarget(m_file);
    m_mmap.Map();
}

void AppendOnlyFile::Discard() {
    m_buffer.clear();
    // Enough to undo a pending rewind, because Rewind never touched the bytes on disk.
    m_bufferIndex = m_fileSize;
}
