/*
 * Maps a whole file read-only into memory and serves byte reads from it. Map and Unmap move the
 * object between two states, and m_data, m_length and m_mapped change together. Reads need the
 * mapped state.
 */
#include <fcntl.h>
#include <mw/common/Format.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/MemMap.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

[[noreturn]] void ThrowMapFailed(int error) {
    throw FileException(FormatPrintable("Failed to mmap file: {}",
                                        std::to_string(error) + " - " + std::strerror(error)),
                        "Map");
}

}  // namespace

void MemMap::Map() {
    assert(!m_mapped);
    // mmap rejects a length of zero, so an empty file stays unmapped without an error; callers
    // have to check for that before reading.
    if (m_file.GetSize() == 0) return;
    const std::string path = m_file.GetPath().GetFSPath().string();
    if (path.empty()) throw std::invalid_argument("MemMap: empty path");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ThrowMapFailed(errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the value is saved first.
        const int error = errno;
        ::close(fd);
        ThrowMapFailed(error);
    }
    // Taken from the open descriptor, because the size may have changed since GetSize() was asked.
    const size_t length = static_cast<size_t>(st.st_size);
    if (length == 0) {
        ::close(fd);
        return;
    }
    void* data = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    const int error = errno;
    // The mapping keeps the file open by itself.
    ::close(fd);
    if (data == MAP_FAILED) ThrowMapFailed(error);
    m_data = static_cast<const uint8_t*>(data);
    m_length = length;
    m_mapped = true;
}

void MemMap::Unmap() {
    if (!m_mapped) return;
    ::munmap(const_cast<uint8_t*>(m_data), m_length);
    m_data = nullptr;
    m_length = 0;
    m_mapped = false;
}

// The caller must keep position + count within m_length. The result is a copy, so it outlives
// Unmap.
std::vector<uint8_t> MemMap::Read(size_t position, size_t count) const {
    assert(m_mapped);
    return std::vector<uint8_t>(m_data + position, m_data + position + count);
}

uint8_t MemMap::ReadByte(size_t index) const {
    assert(m_mapped);
    return m_data[index];
}
