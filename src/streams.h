// Byte streams: the sources and sinks every serializer (serialize.h) writes
// into and reads from.
//
//   CDataStream             read/write  owns a byte vector and a read position
//   VectorReader            read        borrows a caller's byte vector
//   PositionedVectorWriter  write       borrows a caller's byte vector
//   SpanWriter              write       fills a caller's fixed-size buffer
//   HashingWriter           write       a SHA-256 state (double hash)
//   HashingReader<Source>   read        hashes what it reads from a borrowed source
//   SizeCounter             write       counts bytes, produces none
//   VersionOverrideStream   read/write  another type/version over a borrowed stream
//   CAutoFile               read/write  owns a C file handle
//   CBufferedFile           read        owns a C file handle and a ring buffer
//
// Every stream but SizeCounter carries a serialization type (a bit set:
// SERIALIZE_TYPE_NETWORK, _DISK, _HASHING) and a version, which it reports to
// the serializers and never changes by itself; SizeCounter has a version only.
//
// Errors: every failure throws StreamFailure (a std::ios_base::failure) with
// the fixed text documented at each operation. A failed memory-stream or
// vector-reader read leaves the stream as it was; a failed file read has
// consumed what arrived. Streams never log.
//
// Ownership: streams that borrow (VectorReader, PositionedVectorWriter,
// SpanWriter, HashingReader, VersionOverrideStream) must not outlive what
// they refer to.
// Thread safety: no stream takes a lock; use each from one thread at a time.
#ifndef TARNVALE_STREAMS_H
#define TARNVALE_STREAMS_H

#include <crypto/sha256.h>
#include <lockedpool.h>
#include <serialize.h>
#include <uint256.h>

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

// Allocator whose storage is overwritten with zeros over its whole capacity
// whenever it is released (destruction, or a move to larger storage).
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept {
        if (p) CleanseMemory(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using WipedByteVector = std::vector<unsigned char, WipingAllocator<unsigned char>>;

// Copies `n` bytes from `in` to `out` (the same place, or not overlapping),
// XORed with the 8 bytes of `mask` repeated: every 8-byte step of the data
// meets the mask's bytes in memory order. A zero mask is a plain copy.
inline void XorCopy(unsigned char* out, const unsigned char* in, size_t n, uint64_t mask) {
    if (mask == 0) {
        if (out != in && n > 0) std::memcpy(out, in, n);
        return;
    }
    size_t i = 0;
    for (; i + sizeof(mask) <= n; i += sizeof(mask)) {
        uint64_t word;
        std::memcpy(&word, in + i, sizeof(word));
        word ^= mask;
        std::memcpy(out + i, &word, sizeof(word));
    }
    for (; i < n; ++i, mask >>= 8) out[i] = in[i] ^ static_cast<unsigned char>(mask);
}

// The 8-byte key `key` as a mask for XorCopy over data that starts at key
// byte `key_offset % 8`.
inline uint64_t KeyMask(const unsigned char* key, size_t key_offset) {
    uint64_t mask;
    std::memcpy(&mask, key, sizeof(mask));
    return std::rotr(mask, static_cast<int>(8 * (key_offset % sizeof(mask))));
}

// XORs `data` with `key` repeated, key byte `key_offset % key.size()` meeting
// data[0]. An empty key changes nothing.
void XorWithKey(std::span<unsigned char> data, std::span<const unsigned char> key,
                size_t key_offset = 0);

// ---------------------------------------------------------------------------

// `stream << obj` and `stream >> obj` for the stream class S that derives
// from these: obj is serialized into, or deserialized from, S itself, and
// the stream is returned for chaining.
template <typename S>
class ObjectWriter {
public:
    template <typename T>
    S& operator<<(const T& obj) {
        S& stream = static_cast<S&>(*this);
        Serialize(stream, obj);
        return stream;
    }
};

template <typename S>
class ObjectReader {
public:
    template <typename T>
    S& operator>>(T&& obj) {
        S& stream = static_cast<S&>(*this);
        Deserialize(stream, obj);
        return stream;
    }
};

// In-memory stream of messages, database keys and values, wallet records.
// size(), data(), empty(), begin(), end() and [] refer to the unread data
// only. Consumed bytes stay at the front until a read or ignore ends exactly
// at the last byte; then the stream empties itself (read position 0, storage
// kept). Holds less than 4 GiB. Its storage is wiped whenever released.
class CDataStream : public ObjectWriter<CDataStream>, public ObjectReader<CDataStream> {
public:
    using value_type = unsigned char;
    using size_type = size_t;

    CDataStream(int type, int version) : m_type(type), m_version(version) {}
    CDataStream(std::span<const unsigned char> bytes, int type, int version)
        : m_data(bytes.begin(), bytes.end()), m_type(type), m_version(version) {}

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }
    // For the owner, between reads: what follows is read with this version.
    void SetVersion(int version) { m_version = version; }

    size_t size() const { return m_data.size() - m_read_pos; }
    bool empty() const { return size() == 0; }
    unsigned char* data() { return m_data.data() + m_read_pos; }
    const unsigned char* data() const { return m_data.data() + m_read_pos; }
    unsigned char* begin() { return data(); }
    unsigned char* end() { return m_data.data() + m_data.size(); }
    const unsigned char* begin() const { return data(); }
    const unsigned char* end() const { return m_data.data() + m_data.size(); }
    unsigned char& operator[](size_t i) { return m_data[m_read_pos + i]; }
    const unsigned char& operator[](size_t i) const { return m_data[m_read_pos + i]; }
    // Offset of the unread data in the underlying vector.
    uint32_t ReadPosition() const { return m_read_pos; }

    void reserve(size_t n) { m_data.reserve(m_read_pos + n); }
    // Makes the unread data n bytes long: cut, or extended with zero bytes.
    void resize(size_t n) { m_data.resize(m_read_pos + n); }
    // Drops all data, keeping the storage.
    void clear() {
        m_data.clear();
        m_read_pos = 0;
    }

    // Appends n bytes. Never fails.
    void write(const void* bytes, size_t n) {
        if (n == 0) return;
        // Grow, then copy in one block: a range insert through the wiping
        // allocator constructs byte by byte.
        const size_t old = m_data.size();
        m_data.resize(old + n);
        std::memcpy(m_data.data() + old, bytes, n);
    }

    // Copies the next n unread bytes. Throws "CDataStream::read(): end of
    // data" (nothing copied, position unchanged) when fewer remain.
    void read(void* destination, size_t n);

    // Skips n unread bytes. Throws "CDataStream::ignore(): nSize negative" for
    // n < 0 and "CDataStream::ignore(): end of data" past the end.
    void ignore(int n);

    // XORs the data with key repeated from its first byte. Used right after
    // a stream is filled from stored bytes (read position 0); an empty key
    // changes nothing.
    void DataStreamXor(std::span<const unsigned char> key);

private:
    WipedByteVector m_data;
    uint32_t m_read_pos{0};
    int m_type;
    int m_version;
};

// Reads a caller's byte vector in place. The vector must stay alive and
// unchanged while the reader exists.
class VectorReader : public ObjectReader<VectorReader> {
public:
    VectorReader(int type, int version, const std::vector<unsigned char>& data, size_t pos = 0)
        : m_type(type), m_version(version), m_data(data), m_pos(pos) {
        assert(m_pos <= m_data.size());
    }

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }
    size_t size() const { return m_data.size() - m_pos; }
    bool empty() const { return size() == 0; }

    // Throws "VectorReader::read(): end of data" (position unchanged) when
    // fewer than n bytes remain.
    void read(void* destination, size_t n);

private:
    int m_type;
    int m_version;
    const std::vector<unsigned char>& m_data;
    uint64_t m_pos;
};

// Writes into a caller's byte vector from a position: overwrites the bytes
// up to the vector's end, appends the rest. The vector must outlive the
// writer and nobody else may shrink it meanwhile.
class PositionedVectorWriter : public ObjectWriter<PositionedVectorWriter> {
public:
    PositionedVectorWriter(int type, int version, std::vector<unsigned char>& data, size_t pos)
        : m_type(type), m_version(version), m_data(data), m_pos(pos) {}

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }

    void write(const void* bytes, size_t n);

private:
    int m_type;
    int m_version;
    std::vector<unsigned char>& m_data;
    uint64_t m_pos;
};

// Writes into a caller's buffer of fixed size, sized beforehand (with
// SizeCounter): each write is a bounds check and a copy, for records of
// thousands of small fields. The buffer must outlive the writer.
class SpanWriter : public ObjectWriter<SpanWriter> {
public:
    SpanWriter(int type, int version, std::span<unsigned char> buffer)
        : m_type(type),
          m_version(version),
          m_next(buffer.data()),
          m_end(buffer.data() + buffer.size()) {}

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }
    // The bytes not yet written.
    size_t Room() const { return static_cast<size_t>(m_end - m_next); }

    // Throws "SpanWriter::write(): end of buffer" (nothing written) when
    // fewer than n bytes are left.
    void write(const void* bytes, size_t n) {
        if (n > Room()) throw StreamFailure("SpanWriter::write(): end of buffer");
        if (n != 0) std::memcpy(m_next, bytes, n);
        m_next += n;
    }

private:
    int m_type;
    int m_version;
    unsigned char* m_next;
    unsigned char* const m_end;
};

// Double-SHA-256 of everything serialized into it. A plain value: a copy
// continues from the same point (tagged-hash writers are copied this way).
// Take the hash once, after the last write: GetHash and GetSingleHash spend
// the writer.
class HashingWriter : public ObjectWriter<HashingWriter> {
public:
    HashingWriter(int type, int version) : m_type(type), m_version(version) {}

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }

    void write(const void* bytes, size_t n) {
        m_hasher.Update(static_cast<const unsigned char*>(bytes), n);
    }

    // SHA-256 of the bytes, then SHA-256 of that digest.
    uint256 GetHash();
    // SHA-256 of the bytes, once (the result of tagged hashes).
    uint256 GetSingleHash();

    // A text as its CompactSize length and bytes.
    void WriteString(const std::string& text) { PutSizedBytes(*this, std::string_view(text)); }
    // An outpoint: 32-byte transaction id, 4-byte little-endian index.
    void WriteOutPoint(const uint256& txid, uint32_t index) {
        write(txid.data(), txid.size());
        PutLE(*this, index);
    }
    // A script (CScript, or any contiguous bytes) as its CompactSize length
    // and bytes; an empty one is the single byte 0x00. A template because
    // the script type lives in a layer above the streams.
    template <typename Script>
    void WriteScript(const Script& script) {
        PutSizedBytes(*this, std::span<const unsigned char>(script.data(), script.size()));
    }

private:
    Sha256Hasher m_hasher;
    int m_type;
    int m_version;
};

// Reads from a source stream (not owned) and hashes every byte read or
// skipped. Copies the source's type and version at creation.
template <typename Source>
class HashingReader : public ObjectReader<HashingReader<Source>> {
public:
    explicit HashingReader(Source& source)
        : m_writer(source.GetType(), source.GetVersion()), m_source(&source) {}

    int GetType() const { return m_writer.GetType(); }
    int GetVersion() const { return m_writer.GetVersion(); }

    // Reads through the source (with its failures), then hashes the bytes.
    void read(void* destination, size_t n) {
        m_source->read(destination, n);
        m_writer.write(destination, n);
    }

    // Reads and hashes n bytes in pieces of at most 1024 bytes. A failure of
    // the source stops it; what was hashed before stays hashed.
    void ignore(size_t n) {
        unsigned char buf[1024];
        while (n > 0) {
            const size_t k = std::min<size_t>(n, sizeof(buf));
            read(buf, k);
            n -= k;
        }
    }

    uint256 GetHash() { return m_writer.GetHash(); }

private:
    HashingWriter m_writer;
    Source* m_source;
};

// Counts the bytes a serialization would produce, without producing them.
class SizeCounter : public ObjectWriter<SizeCounter> {
public:
    explicit SizeCounter(int version) : m_version(version) {}

    int GetVersion() const { return m_version; }

    void write(const void*, size_t n) { m_size += n; }
    // Adds n bytes for a field sized arithmetically.
    void AddBytes(uint64_t n) { m_size += n; }
    uint64_t GetSize() const { return m_size; }

private:
    uint64_t m_size{0};
    int m_version;
};

// Gives a nested part of a record another type or version. Reads, writes
// and skips go to the inner stream (not owned).
template <typename Inner>
class VersionOverrideStream : public ObjectWriter<VersionOverrideStream<Inner>>,
                              public ObjectReader<VersionOverrideStream<Inner>> {
public:
    VersionOverrideStream(Inner& inner, int type, int version)
        : m_inner(&inner), m_type(type), m_version(version) {}

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }

    void write(const void* bytes, size_t n) { m_inner->write(bytes, n); }
    void read(void* destination, size_t n) { m_inner->read(destination, n); }
    template <typename N>
    void ignore(N n) {
        m_inner->ignore(n);
    }

private:
    Inner* m_inner;
    int m_type;
    int m_version;
};

// A C file handle, owned: closed by Close() or at destruction. A null handle
// (an open that failed) makes every operation throw its null-handle text.
// Not copyable.
class CAutoFile {
public:
    CAutoFile(std::FILE* file, int type, int version)
        : m_type(type), m_version(version), m_file(file) {}
    ~CAutoFile() { Close(); }
    CAutoFile(const CAutoFile&) = delete;
    CAutoFile& operator=(const CAutoFile&) = delete;

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }

    std::FILE* Get() const { return m_file; }
    bool IsNull() const { return m_file == nullptr; }
    // Closes the file now; later operations fail with the null-handle texts.
    void Close() {
        if (m_file) {
            std::fclose(m_file);
            m_file = nullptr;
        }
    }

    // Throws "CAutoFile::read: file handle is nullptr", "CAutoFile::read: end
    // of file" or "CAutoFile::read: fread failed"; bytes that did arrive are
    // consumed from the file.
    void read(void* destination, size_t n);
    // Throws "CAutoFile::write: file handle is nullptr" or "CAutoFile::write:
    // write failed".
    void write(const void* bytes, size_t n);

    template <typename T>
    CAutoFile& operator<<(const T& obj) {
        if (!m_file) throw StreamFailure("CAutoFile::operator<<: file handle is nullptr");
        Serialize(*this, obj);
        return *this;
    }
    template <typename T>
    CAutoFile& operator>>(T&& obj) {
        if (!m_file) throw StreamFailure("CAutoFile::operator>>: file handle is nullptr");
        Deserialize(*this, obj);
        return *this;
    }

private:
    int m_type;
    int m_version;
    std::FILE* m_file;
};

// Reads a C file (owned, closed at destruction) through a ring buffer that
// keeps at least `rewind` bytes before the read position, so a reader can
// step back with MoveTo. Positions count bytes from the file's position when
// the reader took it. Not copyable.
class CBufferedFile : public ObjectReader<CBufferedFile> {
public:
    static constexpr uint64_t NO_LIMIT = std::numeric_limits<uint64_t>::max();

    // rewind must be below buffer_size, and buffer_size below 2^32 (else
    // std::invalid_argument, and the file is closed).
    CBufferedFile(std::FILE* file, uint64_t buffer_size, uint64_t rewind, int type, int version);
    ~CBufferedFile();
    CBufferedFile(const CBufferedFile&) = delete;
    CBufferedFile& operator=(const CBufferedFile&) = delete;

    int GetType() const { return m_type; }
    int GetVersion() const { return m_version; }

    // Throws "Read attempted past buffer limit" before reading anything when
    // the read would pass the limit, and the refill's "CBufferedFile::Fill:
    // end of file" / "CBufferedFile::Fill: fread failed".
    void read(void* destination, size_t n);

    uint64_t ReadPosition() const { return m_read_pos; }

    // Moves the read position to pos, clamped to the bytes still held.
    // Returns false when it clamped.
    bool MoveTo(uint64_t pos);

    // Refuses reads beyond limit; a limit below the read position is refused
    // (returns false, old limit kept). No argument removes the limit.
    bool LimitReadsTo(uint64_t limit = NO_LIMIT);

    // Advances to the next byte equal to b (the limit is not consulted).
    // Throws the refill's failures when the file ends first.
    void SeekByte(uint8_t b);

    // Every byte read from the file consumed and the file at its end.
    bool AtEnd() const;

private:
    int m_type;
    int m_version;
    std::FILE* m_file;
    uint64_t m_src_pos{0};
    uint64_t m_read_pos{0};
    uint64_t m_read_limit{NO_LIMIT};
    uint64_t m_rewind;
    std::vector<unsigned char> m_buf;

    void Fill();
};

// ---------------------------------------------------------------------------

// The byte length of value's serialization under version.
template <typename T>
uint64_t SerializedSize(const T& value, int version) {
    SizeCounter counter(version);
    Serialize(counter, value);
    return counter.GetSize();
}

// The double SHA-256 of value's serialization under type and version
// (identity hashes use SERIALIZE_TYPE_HASHING and version 70017).
template <typename T>
uint256 HashOfSerialized(const T& value, int type, int version) {
    HashingWriter writer(type, version);
    Serialize(writer, value);
    return writer.GetHash();
}

#endif  // TARNVALE_STREAMS_H
