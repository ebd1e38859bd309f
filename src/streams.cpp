/*
 * Moves bytes between callers and vectors, hash states and C files. The memory readers check
 * bounds before copying, so a refused read changes nothing, while file reads can fail partway. The
 * ring-buffer reader keeps two absolute positions, bytes loaded and bytes consumed, and the byte
 * at position p lives at p modulo the buffer size. Reading and seeking refill the ring when the
 * two positions meet.
 */
#include <streams.h>

#include <cstring>
#include <stdexcept>

void CDataStream::read(void* destination, size_t n) {
    if (n == 0) return;
    const uint64_t next = uint64_t{m_read_pos} + n;
    if (next > m_data.size()) throw StreamFailure("CDataStream::read(): end of data");
    std::memcpy(destination, m_data.data() + m_read_pos, n);
    // With 10 bytes stored and position 6, reading 3 moves the position to 9, while reading 4
    // reaches 10 and empties the stream.
    if (next == m_data.size()) {
        // Storage is kept for later writes; the unread bytes never move.
        m_read_pos = 0;
        m_data.clear();
        return;
    }
    m_read_pos = static_cast<uint32_t>(next);
}

void CDataStream::ignore(int n) {
    if (n < 0) throw StreamFailure("CDataStream::ignore(): nSize negative");
    // n is at most 2^31 - 1 here, so the 64-bit sum cannot wrap.
    const uint64_t next = uint64_t{m_read_pos} + static_cast<uint64_t>(n);
    if (next > m_data.size()) throw StreamFailure("CDataStream::ignore(): end of data");
    if (next == m_data.size()) {
        m_read_pos = 0;
        m_data.clear();
        return;
    }
    m_read_pos = static_cast<uint32_t>(next);
}

void XorWithKey(std::span<unsigned char> data, std::span<const unsigned char> key,
                size_t key_offset) {
    const size_t key_size = key.size();
    if (key_size == 0) return;
    unsigned char* p = data.data();
    if (key_size == sizeof(uint64_t)) {
        XorCopy(p, p, data.size(), KeyMask(key.data(), key_offset));
        return;
    }
    // With a 3-byte key and offset 7, j starts at 1: the data meets key[1], key[2], key[0] and so
    // on.
    size_t j = key_offset % key_size;
    for (size_t i = 0; i < data.size(); ++i) {
        p[i] ^= key[j];
        if (++j == key_size) j = 0;
    }
}

void CDataStream::DataStreamXor(std::span<const unsigned char> key) {
    XorWithKey(std::span<unsigned char>(data(), size()), key);
}

void VectorReader::read(void* destination, size_t n) {
    if (n == 0) return;
    // Comparing with the remainder avoids a sum that could wrap; m_pos never passes the size, so
    // the subtraction cannot go below zero.
    if (n > m_data.size() - m_pos) throw StreamFailure("VectorReader::read(): end of data");
    std::memcpy(destination, m_data.data() + m_pos, n);
    m_pos += n;
}

void PositionedVectorWriter::write(const void* bytes, size_t n) {
    const size_t nPos = m_pos;
    std::vector<unsigned char>& vchData = m_data;
    assert(nPos <= vchData.size());
    const auto* p = static_cast<const unsigned char*>(bytes);
    // With 10 bytes in the vector and position 8, writing 5 overwrites 2, appends 3 and leaves the
    // position at 13.
    const size_t overwrite = std::min(n, vchData.size() - nPos);
    if (overwrite) std::memcpy(vchData.data() + nPos, p, overwrite);
    if (overwrite < n) vchData.insert(vchData.end(), p + overwrite, p + n);
    m_pos += n;
}

uint256 HashingWriter::GetHash() {
    uint256 result;
    m_hasher.Finish(result.data());
    // Update absorbs the first digest before Finish overwrites it, so one buffer serves both
    // rounds.
    m_hasher.Reset().Update(result.data(), result.size()).Finish(result.data());
    return result;
}

uint256 HashingWriter::GetSingleHash() {
    uint256 result;
    m_hasher.Finish(result.data());
    return result;
}

void CAutoFile::read(void* destination, size_t n) {
    // Tested before the zero-length return, so even an empty read throws on a null handle.
    if (!m_file) throw StreamFailure("CAutoFile::read: file handle is nullptr");
    if (n == 0) return;
    if (std::fread(destination, 1, n, m_file) != n) {
        throw StreamFailure(std::feof(m_file) ? "CAutoFile::read: end of file"
                                              : "CAutoFile::read: fread failed");
    }
}

void CAutoFile::write(const void* bytes, size_t n) {
    if (!m_file) throw StreamFailure("CAutoFile::write: file handle is nullptr");
    if (n == 0) return;
    if (std::fwrite(bytes, 1, n, m_file) != n) {
        throw StreamFailure("CAutoFile::write: write failed");
    }
}

CBufferedFile::CBufferedFile(std::FILE* file, uint64_t buffer_size, uint64_t rewind, int type,
                             int version)
    : m_type(type), m_version(version), m_file(file), m_rewind(rewind) {
    // A throwing constructor skips the destructor, so the file is closed here. The test also
    // rejects a zero buffer size, which later serves as a divisor.
    if (rewind >= buffer_size || buffer_size > std::numeric_limits<uint32_t>::max()) {
        if (m_file) std::fclose(m_file);
        m_file = nullptr;
        throw std::invalid_argument("CBufferedFile: rewind limit must be less than buffer size");
    }
    m_buf.assign(buffer_size, 0);
}

CBufferedFile::~CBufferedFile() {
    if (m_file) std::fclose(m_file);
}

void CBufferedFile::Fill() {
    const uint32_t size = static_cast<uint32_t>(m_buf.size());
    const uint32_t pos = static_cast<uint32_t>(m_src_pos % size);
    const uint32_t held = static_cast<uint32_t>(m_src_pos - m_read_pos);
    // One fread must stay contiguous and spare the rewind bytes. With size 100, rewind 20 and
    // nothing unread, loading from 250 takes min(50, 80) = 50; the next, from 300, takes min(100,
    // 80) = 80 and keeps bytes 280 to 299.
    const uint32_t count =
        std::min<uint32_t>(size - pos, size - held - static_cast<uint32_t>(m_rewind));
    if (count == 0) return;
    const size_t got = m_file ? std::fread(m_buf.data() + pos, 1, count, m_file) : 0;
    if (got == 0) {
        throw StreamFailure(m_file && std::feof(m_file) ? "CBufferedFile::Fill: end of file"
                                                        : "CBufferedFile::Fill: fread failed");
    }
    m_src_pos += got;
}

void CBufferedFile::read(void* destination, size_t n) {
    if (n > m_read_limit || m_read_pos > m_read_limit - n) {
        throw StreamFailure("Read attempted past buffer limit");
    }
    auto* out = static_cast<unsigned char*>(destination);
    const uint64_t size = m_buf.size();
    while (n > 0) {
        if (m_read_pos == m_src_pos) Fill();
        const uint64_t i = m_read_pos % size;
        uint64_t k = n;
        // Each piece stops at the ring's end, then at the last loaded byte. If a later refill
        // throws, earlier pieces stay copied and consumed.
        if (i + k > size) k = size - i;
        if (m_read_pos + k > m_src_pos) k = m_src_pos - m_read_pos;
        std::memcpy(out, m_buf.data() + i, k);
        m_read_pos += k;
        out += k;
        n -= k;
    }
}

bool CBufferedFile::MoveTo(uint64_t pos) {
    // Written as a sum because m_src_pos may still be below the buffer size. With size 100 and 250
    // bytes loaded, a move to 120 lands on 150.
    if (pos + m_buf.size() < m_src_pos) {
        m_read_pos = m_src_pos - m_buf.size();
        return false;
    }
    if (pos > m_src_pos) {
        m_read_pos = m_src_pos;
        return false;
    }
    m_read_pos = pos;
    return true;
}

bool CBufferedFile::LimitReadsTo(uint64_t limit) {
    if (limit < m_read_pos) return false;
    m_read_limit = limit;
    return true;
}

void CBufferedFile::SeekByte(uint8_t b) {
    while (true) {
        if (m_read_pos == m_src_pos) Fill();
        // The match stays unread, so a repeated search for the same byte stops here again.
        if (m_buf[m_read_pos % m_buf.size()] == b) return;
        ++m_read_pos;
    }
}

// feof turns true only after an fread has hit the end, so consuming the last byte is not always
// enough.
bool CBufferedFile::AtEnd() const { return m_read_pos == m_src_pos && m_file && std::feof(m_file); }
