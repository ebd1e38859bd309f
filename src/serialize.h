// The serialization framework: how every value becomes bytes and is read
// back. Serializers are templates over the stream type (streams.h); a stream
// is any object with
//   write(const unsigned char* data, size_t n)    (sinks), or
//   read(unsigned char* data, size_t n)           (sources),
// plus GetVersion() and, except for SizeCounter, GetType(). There is no
// virtual dispatch: each rule is instantiated for every stream it meets.
//
// Records define two member templates that list their fields in order:
//   template <typename Stream> void WriteToStream(Stream& s) const { WriteFields(s, a, b); }
//   template <typename Stream> void ReadFromStream(Stream& s) { ReadFields(s, a, b); }
// and the streams' operator<< and operator>> reach them through Serialize and
// Deserialize below. A type that can only be built from bytes (an immutable
// value held as std::shared_ptr<const T>) may instead offer a constructor
// T(FromStreamTag, Stream&).
//
// Encodings: integers little-endian in their width; bool one byte (any
// non-zero byte reads as true); counts and lengths as CompactSize; byte
// strings, texts and byte prevectors as CompactSize length plus bytes; other
// vectors, maps and sets as CompactSize count plus elements; std::vector<bool>
// as count plus one byte (1 or 0) per element; std::optional as a presence
// byte (only 1 announces a value); std::pair as first then second;
// std::shared_ptr<const T> as the value pointed to; std::array of bytes, C
// arrays of unsigned char (not char: a string literal does not compile) and
// std::span of bytes raw, without length.
//
// Errors: every decoding failure throws StreamFailure (a
// std::ios_base::failure) whose what() is exactly the fixed text given with
// each reader; the stream's own read failures pass through unchanged. A
// failed read leaves a container partly filled. Writers fail only through
// their stream. Reading is defensive: canonical CompactSize forms are
// enforced, counts and lengths are capped at MAX_SERIALIZED_SIZE, and
// containers grow in steps of at most MAX_ALLOCATION_STEP bytes' worth before
// the bytes that fill them have been read.
//
// Thread safety: there is no state here; each call works on the caller's
// stream and value.
#ifndef TARNVALE_SERIALIZE_H
#define TARNVALE_SERIALIZE_H

#include <prevector.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

static_assert(std::endian::native == std::endian::little, "only little-endian hosts are supported");

// The largest CompactSize a read with the range check accepts.
static constexpr uint64_t MAX_SERIALIZED_SIZE = 0x02000000;
// The most bytes (or bytes' worth of elements) by which a reader grows a
// container before it has read the data that fills it.
static constexpr uint32_t MAX_ALLOCATION_STEP = 5000000;

// Serialization type bits: what the stream is for.
static constexpr int SERIALIZE_TYPE_NETWORK = 1;
static constexpr int SERIALIZE_TYPE_DISK = 2;
static constexpr int SERIALIZE_TYPE_HASHING = 4;

// Version flag bits ORed into a stream's version by the record layers.
// The same bit 0x20000000 leaves out extension-block data of transactions
// and selects the BIP 155 form of network addresses.
static constexpr int SERIALIZE_NO_WITNESS = 0x40000000;
static constexpr int SERIALIZE_NO_MWEB = 0x20000000;
static constexpr int SERIALIZE_ADDRV2 = 0x20000000;

// The failure every decoder throws. what() is exactly the given text (a plain
// std::ios_base::failure would append the category's description).
class StreamFailure : public std::ios_base::failure {
public:
    explicit StreamFailure(const std::string& text) : std::ios_base::failure(text), m_text(text) {}
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// Tag for constructors that read a value from a stream: T(FROM_STREAM, s).
struct FromStreamTag {};
inline constexpr FromStreamTag FROM_STREAM{};

// ---------------------------------------------------------------------------
// Traits

template <typename T>
inline constexpr bool IS_BYTE_LIKE = std::is_same_v<T, unsigned char> || std::is_same_v<T, char> ||
                                     std::is_same_v<T, signed char> || std::is_same_v<T, std::byte>;

template <typename T, typename Stream>
concept HasWriteToStream = requires(const T& t, Stream& s) {
    t.WriteToStream(s);
};
template <typename T, typename Stream>
concept HasReadFromStream = requires(T& t, Stream& s) {
    t.ReadFromStream(s);
};

// ---------------------------------------------------------------------------
// Fixed-width little-endian integers

template <typename Stream>
inline void PutU8(Stream& s, uint8_t v) {
    s.write(&v, 1);
}
template <typename Stream>
inline uint8_t ReadU8(Stream& s) {
    uint8_t v;
    s.read(&v, 1);
    return v;
}
template <typename Stream, typename T>
requires std::is_integral_v<T>
inline void PutLE(Stream& s, T v) {
    unsigned char buf[sizeof(T)];
    std::memcpy(buf, &v, sizeof(T));
    s.write(buf, sizeof(T));
}
template <typename T, typename Stream>
requires std::is_integral_v<T>
inline T ReadLE(Stream& s) {
    unsigned char buf[sizeof(T)];
    s.read(buf, sizeof(T));
    T v;
    std::memcpy(&v, buf, sizeof(T));
    return v;
}
template <typename Stream, typename T>
requires std::is_unsigned_v<T>
inline void PutBE(Stream& s, T v) {
    unsigned char buf[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i) {
        buf[sizeof(T) - 1 - i] = static_cast<unsigned char>(v >> (8 * i));
    }
    s.write(buf, sizeof(T));
}
template <typename T, typename Stream>
requires std::is_unsigned_v<T>
inline T ReadBE(Stream& s) {
    unsigned char buf[sizeof(T)];
    s.read(buf, sizeof(T));
    T v = 0;
    for (size_t i = 0; i < sizeof(T); ++i) v = static_cast<T>((v << 8) | buf[i]);
    return v;
}

// ---------------------------------------------------------------------------
// CompactSize: 1, 3, 5 or 9 bytes

constexpr unsigned int CompactSizeLength(uint64_t n) {
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

template <typename Stream>
void PutCompactSize(Stream& s, uint64_t n) {
    unsigned char buf[9];
    unsigned int len;
    if (n < 253) {
        buf[0] = static_cast<unsigned char>(n);
        len = 1;
    } else if (n <= 0xFFFF) {
        buf[0] = 253;
        const uint16_t v = static_cast<uint16_t>(n);
        std::memcpy(buf + 1, &v, 2);
        len = 3;
    } else if (n <= 0xFFFFFFFF) {
        buf[0] = 254;
        const uint32_t v = static_cast<uint32_t>(n);
        std::memcpy(buf + 1, &v, 4);
        len = 5;
    } else {
        buf[0] = 255;
        std::memcpy(buf + 1, &n, 8);
        len = 9;
    }
    s.write(buf, len);
}

// Reads a CompactSize. Throws "non-canonical ReadCompactSize()" for a longer
// form than the value needs and, with range_check, "ReadCompactSize(): size
// too large" above MAX_SERIALIZED_SIZE. range_check is off only where the
// value is not a count or length.
template <typename Stream>
uint64_t ReadCompactSize(Stream& s, bool range_check = true) {
    const uint8_t b = ReadU8(s);
    uint64_t n;
    if (b < 253) {
        n = b;
    } else if (b == 253) {
        n = ReadLE<uint16_t>(s);
        if (n < 253) throw StreamFailure("non-canonical ReadCompactSize()");
    } else if (b == 254) {
        n = ReadLE<uint32_t>(s);
        if (n < 0x10000) throw StreamFailure("non-canonical ReadCompactSize()");
    } else {
        n = ReadLE<uint64_t>(s);
        if (n < 0x100000000ULL) throw StreamFailure("non-canonical ReadCompactSize()");
    }
    if (range_check && n > MAX_SERIALIZED_SIZE) {
        throw StreamFailure("ReadCompactSize(): size too large");
    }
    return n;
}

// ---------------------------------------------------------------------------
// VarInt: base-128 digits, most significant first, bit 7 on all but the last
// byte, one subtracted per continuation step so every value has exactly one
// encoding. For uint32_t, uint64_t and non-negative int32_t and int64_t.

template <typename T>
concept VarIntInteger = std::is_same_v<T, uint32_t> || std::is_same_v<T, uint64_t> ||
    std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>;

template <VarIntInteger T>
constexpr unsigned int VarIntLength(T value) {
    using U = std::make_unsigned_t<T>;
    U n = static_cast<U>(value);
    unsigned int len = 1;
    while (n > 0x7F) {
        n = (n >> 7) - 1;
        ++len;
    }
    return len;
}

// Signed values must be non-negative (asserted: no caller passes one).
template <typename Stream, VarIntInteger T>
void PutVarInt(Stream& s, T value) {
    if constexpr (std::is_signed_v<T>) assert(value >= 0);
    using U = std::make_unsigned_t<T>;
    U n = static_cast<U>(value);
    unsigned char tmp[(sizeof(U) * 8 + 6) / 7];
    unsigned int k = 0;
    tmp[0] = static_cast<unsigned char>(n & 0x7F);
    while (n > 0x7F) {
        n = (n >> 7) - 1;
        ++k;
        tmp[k] = static_cast<unsigned char>((n & 0x7F) | 0x80);
    }
    unsigned char out[sizeof(tmp)];
    for (unsigned int i = 0; i <= k; ++i) out[i] = tmp[k - i];
    s.write(out, k + 1);
}

// Throws "ReadVarInt(): size too large" when the value would exceed T.
template <VarIntInteger T, typename Stream>
T ReadVarInt(Stream& s) {
    using U = std::make_unsigned_t<T>;
    constexpr U max = static_cast<U>(std::numeric_limits<T>::max());
    U n = 0;
    while (true) {
        const uint8_t b = ReadU8(s);
        if (n > (max >> 7)) throw StreamFailure("ReadVarInt(): size too large");
        n = static_cast<U>((n << 7) | (b & 0x7F));
        if ((b & 0x80) == 0) return static_cast<T>(n);
        if (n == max) throw StreamFailure("ReadVarInt(): size too large");
        ++n;
    }
}

// ---------------------------------------------------------------------------
// Byte strings

// CompactSize length, then the bytes (byte strings, texts, scripts).
template <typename Stream>
void PutSizedBytes(Stream& s, std::span<const unsigned char> bytes) {
    PutCompactSize(s, bytes.size());
    if (!bytes.empty()) s.write(bytes.data(), bytes.size());
}
template <typename Stream>
void PutSizedBytes(Stream& s, std::string_view text) {
    PutSizedBytes(s, std::span<const unsigned char>(
                         reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

// A one-byte value followed by raw bytes without a length.
template <typename Stream>
void WriteByteThenRawBytes(Stream& s, uint8_t first, std::span<const unsigned char> bytes) {
    PutU8(s, first);
    if (!bytes.empty()) s.write(bytes.data(), bytes.size());
}

// A single byte framed as a byte string: length 1, then the byte.
template <typename Stream>
void PutSizedByte(Stream& s, uint8_t value) {
    const unsigned char buf[2] = {1, value};
    s.write(buf, 2);
}

// Called before each element appended while reading `count` of them:
// reserves room for at most `step` more when the vector is full, so that a
// forged count costs no more than one step beyond the elements that arrive
// and the vector is reallocated once per step, never once per element.
template <typename Vector>
void ReserveNextStep(Vector& v, uint64_t count, uint64_t step) {
    if (v.size() == v.capacity()) {
        v.reserve(static_cast<size_t>(std::min(count, static_cast<uint64_t>(v.size()) + step)));
    }
}

// Reads a CompactSize length and then the bytes into c (emptied first), in
// chunks of at most MAX_ALLOCATION_STEP, so a forged length costs at most one
// step of memory beyond the bytes present.
template <typename Stream, typename Container>
void ReadSizedBytesInto(Stream& s, Container& c) {
    static_assert(sizeof(typename Container::value_type) == 1);
    c.clear();
    const uint32_t len = static_cast<uint32_t>(ReadCompactSize(s));
    uint32_t offset = 0;
    while (offset < len) {
        const uint32_t chunk = std::min<uint32_t>(len - offset, MAX_ALLOCATION_STEP);
        c.resize(offset + chunk);
        s.read(reinterpret_cast<unsigned char*>(c.data()) + offset, chunk);
        offset += chunk;
    }
}

// ---------------------------------------------------------------------------
// Field wrappers: give a field an encoding other than its type's default.
// Use them inside WriteFields/ReadFields or with a stream's << and >>:
//   WriteFields(s, AsVarInt(m_height), AsCompactSize(m_index));

template <typename T>
struct VarIntField {
    T& value;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutVarInt(s, value);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        value = ReadVarInt<std::remove_const_t<T>>(s);
    }
};
template <typename T>
VarIntField<T> AsVarInt(T& value) {
    return {value};
}

// A count or index held in an unsigned integer of any width. Reading into a
// type narrower than the value fails with "CompactSize exceeds limit of type".
template <typename T>
struct CompactSizeField {
    T& value;
    bool range_check;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutCompactSize(s, static_cast<uint64_t>(value));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        using U = std::remove_const_t<T>;
        const uint64_t n = ReadCompactSize(s, range_check);
        if (n > static_cast<uint64_t>(std::numeric_limits<U>::max())) {
            throw StreamFailure("CompactSize exceeds limit of type");
        }
        value = static_cast<U>(n);
    }
};
template <typename T>
requires std::is_unsigned_v<std::remove_const_t<T>> CompactSizeField<T> AsCompactSize(
    T& value, bool range_check = true) {
    return {value, range_check};
}

// A text whose reader refuses lengths above limit ("String length limit
// exceeded") before reading any of its bytes.
template <typename T>
struct LimitedStringField {
    T& value;
    size_t limit;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutSizedBytes(s, std::string_view(value));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        const uint64_t len = ReadCompactSize(s);
        if (len > limit) throw StreamFailure("String length limit exceeded");
        value.resize(len);
        if (len) s.read(reinterpret_cast<unsigned char*>(value.data()), len);
    }
};
template <typename T>
LimitedStringField<T> AsLimitedString(T& value, size_t limit) {
    return {value, limit};
}

// A fixed-width unsigned integer written most significant byte first.
template <typename T>
struct BigEndianField {
    T& value;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutBE(s, value);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) const {
        value = ReadBE<std::remove_const_t<T>>(s);
    }
};
template <typename T>
requires std::is_unsigned_v<std::remove_const_t<T>> BigEndianField<T> AsBigEndian(T& value) {
    return {value};
}

// ---------------------------------------------------------------------------
// Serialize / Deserialize: declarations first, so that nested containers
// find each other whatever the order of the definitions.

template <typename Stream, typename T>
requires std::is_integral_v<T>
void Serialize(Stream& s, T v);
template <typename Stream, typename T>
requires std::is_integral_v<T>
void Deserialize(Stream& s, T& v);

template <typename Stream>
void Serialize(Stream& s, std::span<const unsigned char> bytes);
template <typename Stream>
void Serialize(Stream& s, std::span<unsigned char> bytes);
template <typename Stream>
void Deserialize(Stream& s, std::span<unsigned char> bytes);

template <typename Stream, typename C, size_t N>
requires(IS_BYTE_LIKE<C> && !std::is_same_v<C, char>) void Serialize(Stream& s, const C (&a)[N]);
template <typename Stream, typename C, size_t N>
requires(IS_BYTE_LIKE<C> && !std::is_same_v<C, char>) void Deserialize(Stream& s, C (&a)[N]);
template <typename Stream, typename C, size_t N>
requires IS_BYTE_LIKE<C>
void Serialize(Stream& s, const std::array<C, N>& a);
template <typename Stream, typename C, size_t N>
requires IS_BYTE_LIKE<C>
void Deserialize(Stream& s, std::array<C, N>& a);

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str);
template <typename Stream, typename C, typename Tr, typename A>
void Deserialize(Stream& s, std::basic_string<C, Tr, A>& str);

template <typename Stream, unsigned int N, typename T, typename Sz, typename D>
void Serialize(Stream& s, const prevector<N, T, Sz, D>& v);
template <typename Stream, unsigned int N, typename T, typename Sz, typename D>
void Deserialize(Stream& s, prevector<N, T, Sz, D>& v);

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v);
template <typename Stream, typename T, typename A>
void Deserialize(Stream& s, std::vector<T, A>& v);

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p);
template <typename Stream, typename K, typename V>
void Deserialize(Stream& s, std::pair<K, V>& p);

template <typename Stream, typename K, typename V, typename Cmp, typename A>
void Serialize(Stream& s, const std::map<K, V, Cmp, A>& m);
template <typename Stream, typename K, typename V, typename Cmp, typename A>
void Deserialize(Stream& s, std::map<K, V, Cmp, A>& m);

template <typename Stream, typename K, typename Cmp, typename A>
void Serialize(Stream& s, const std::set<K, Cmp, A>& m);
template <typename Stream, typename K, typename Cmp, typename A>
void Deserialize(Stream& s, std::set<K, Cmp, A>& m);

template <typename Stream, typename T>
void Serialize(Stream& s, const std::optional<T>& o);
template <typename Stream, typename T>
void Deserialize(Stream& s, std::optional<T>& o);

template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p);
template <typename Stream, typename T>
void Deserialize(Stream& s, std::shared_ptr<const T>& p);

// Records and field wrappers.
template <typename Stream, typename T>
requires HasWriteToStream<T, Stream>
void Serialize(Stream& s, const T& t) { t.WriteToStream(s); }
template <typename Stream, typename T>
requires HasReadFromStream<T, Stream>
void Deserialize(Stream& s, T& t) { t.ReadFromStream(s); }
template <typename Stream, typename T>
requires HasReadFromStream<const T, Stream>
void Deserialize(Stream& s, const T& wrapper) { wrapper.ReadFromStream(s); }

// ---------------------------------------------------------------------------
// Definitions

template <typename Stream, typename T>
requires std::is_integral_v<T>
void Serialize(Stream& s, T v) {
    if constexpr (std::is_same_v<T, bool>) {
        PutU8(s, v ? 1 : 0);
    } else {
        PutLE(s, v);
    }
}
template <typename Stream, typename T>
requires std::is_integral_v<T>
void Deserialize(Stream& s, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        v = ReadU8(s) != 0;
    } else {
        v = ReadLE<T>(s);
    }
}

template <typename Stream>
void Serialize(Stream& s, std::span<const unsigned char> bytes) {
    if (!bytes.empty()) s.write(bytes.data(), bytes.size());
}
template <typename Stream>
void Serialize(Stream& s, std::span<unsigned char> bytes) {
    Serialize(s, std::span<const unsigned char>(bytes));
}
template <typename Stream>
void Deserialize(Stream& s, std::span<unsigned char> bytes) {
    if (!bytes.empty()) s.read(bytes.data(), bytes.size());
}

template <typename Stream, typename C, size_t N>
requires(IS_BYTE_LIKE<C> && !std::is_same_v<C, char>) void Serialize(Stream& s, const C (&a)[N]) {
    s.write(reinterpret_cast<const unsigned char*>(a), N);
}
template <typename Stream, typename C, size_t N>
requires(IS_BYTE_LIKE<C> && !std::is_same_v<C, char>) void Deserialize(Stream& s, C (&a)[N]) {
    s.read(reinterpret_cast<unsigned char*>(a), N);
}
template <typename Stream, typename C, size_t N>
requires IS_BYTE_LIKE<C>
void Serialize(Stream& s, const std::array<C, N>& a) {
    if constexpr (N > 0) s.write(reinterpret_cast<const unsigned char*>(a.data()), N);
}
template <typename Stream, typename C, size_t N>
requires IS_BYTE_LIKE<C>
void Deserialize(Stream& s, std::array<C, N>& a) {
    if constexpr (N > 0) s.read(reinterpret_cast<unsigned char*>(a.data()), N);
}

template <typename Stream, typename C, typename Tr, typename A>
void Serialize(Stream& s, const std::basic_string<C, Tr, A>& str) {
    static_assert(IS_BYTE_LIKE<C>);
    PutCompactSize(s, str.size());
    if (!str.empty()) s.write(reinterpret_cast<const unsigned char*>(str.data()), str.size());
}
// Read in steps like byte strings: a 5-byte prefix claiming 32 MiB must not
// cost 32 MiB.
template <typename Stream, typename C, typename Tr, typename A>
void Deserialize(Stream& s, std::basic_string<C, Tr, A>& str) {
    static_assert(IS_BYTE_LIKE<C>);
    ReadSizedBytesInto(s, str);
}

template <typename Stream, unsigned int N, typename T, typename Sz, typename D>
void Serialize(Stream& s, const prevector<N, T, Sz, D>& v) {
    static_assert(IS_BYTE_LIKE<T>, "only byte prevectors are serialized");
    PutCompactSize(s, v.size());
    if (!v.empty()) s.write(reinterpret_cast<const unsigned char*>(v.data()), v.size());
}
template <typename Stream, unsigned int N, typename T, typename Sz, typename D>
void Deserialize(Stream& s, prevector<N, T, Sz, D>& v) {
    static_assert(IS_BYTE_LIKE<T>, "only byte prevectors are serialized");
    ReadSizedBytesInto(s, v);
}

template <typename Stream, typename T, typename A>
void Serialize(Stream& s, const std::vector<T, A>& v) {
    if constexpr (IS_BYTE_LIKE<T>) {
        PutCompactSize(s, v.size());
        if (!v.empty()) s.write(reinterpret_cast<const unsigned char*>(v.data()), v.size());
    } else if constexpr (std::is_same_v<T, bool>) {
        PutCompactSize(s, v.size());
        for (bool b : v) PutU8(s, b ? 1 : 0);
    } else {
        PutCompactSize(s, v.size());
        for (const T& e : v) Serialize(s, e);
    }
}
template <typename Stream, typename T, typename A>
void Deserialize(Stream& s, std::vector<T, A>& v) {
    if constexpr (IS_BYTE_LIKE<T>) {
        ReadSizedBytesInto(s, v);
    } else if constexpr (std::is_same_v<T, bool>) {
        // One byte per element: the bytes present bound the growth.
        v.clear();
        const uint64_t count = ReadCompactSize(s);
        for (uint64_t i = 0; i < count; ++i) v.push_back(ReadU8(s) != 0);
    } else {
        v.clear();
        const uint64_t count = ReadCompactSize(s);
        constexpr uint64_t step = std::max<uint64_t>(1, MAX_ALLOCATION_STEP / sizeof(T));
        uint64_t allocated = 0;
        while (allocated < count) {
            allocated = std::min(count, allocated + step);
            v.reserve(allocated);
            while (v.size() < allocated) {
                v.emplace_back();
                Deserialize(s, v.back());
            }
        }
    }
}

template <typename Stream, typename K, typename V>
void Serialize(Stream& s, const std::pair<K, V>& p) {
    Serialize(s, p.first);
    Serialize(s, p.second);
}
template <typename Stream, typename K, typename V>
void Deserialize(Stream& s, std::pair<K, V>& p) {
    Deserialize(s, p.first);
    Deserialize(s, p.second);
}

template <typename Stream, typename K, typename V, typename Cmp, typename A>
void Serialize(Stream& s, const std::map<K, V, Cmp, A>& m) {
    PutCompactSize(s, m.size());
    for (const auto& [k, v] : m) {
        Serialize(s, k);
        Serialize(s, v);
    }
}
// A repeated key keeps the first entry read.
template <typename Stream, typename K, typename V, typename Cmp, typename A>
void Deserialize(Stream& s, std::map<K, V, Cmp, A>& m) {
    m.clear();
    const uint64_t count = ReadCompactSize(s);
    for (uint64_t i = 0; i < count; ++i) {
        std::pair<K, V> entry;
        Deserialize(s, entry);
        m.insert(std::move(entry));
    }
}

template <typename Stream, typename K, typename Cmp, typename A>
void Serialize(Stream& s, const std::set<K, Cmp, A>& m) {
    PutCompactSize(s, m.size());
    for (const K& k : m) Serialize(s, k);
}
template <typename Stream, typename K, typename Cmp, typename A>
void Deserialize(Stream& s, std::set<K, Cmp, A>& m) {
    m.clear();
    const uint64_t count = ReadCompactSize(s);
    for (uint64_t i = 0; i < count; ++i) {
        K k;
        Deserialize(s, k);
        m.insert(std::move(k));
    }
}

template <typename Stream, typename T>
void Serialize(Stream& s, const std::optional<T>& o) {
    if (o) {
        PutU8(s, 1);
        Serialize(s, *o);
    } else {
        PutU8(s, 0);
    }
}
// Only a presence byte of 1 is followed by a value; any other means absent.
template <typename Stream, typename T>
void Deserialize(Stream& s, std::optional<T>& o) {
    if (ReadU8(s) == 1) {
        T value;
        Deserialize(s, value);
        o = std::move(value);
    } else {
        o.reset();
    }
}

// p must not be null.
template <typename Stream, typename T>
void Serialize(Stream& s, const std::shared_ptr<const T>& p) {
    assert(p);
    Serialize(s, *p);
}
template <typename Stream, typename T>
void Deserialize(Stream& s, std::shared_ptr<const T>& p) {
    if constexpr (std::is_constructible_v<T, FromStreamTag, Stream&>) {
        p = std::make_shared<const T>(FROM_STREAM, s);
    } else {
        T value;
        Deserialize(s, value);
        p = std::make_shared<const T>(std::move(value));
    }
}

// ---------------------------------------------------------------------------
// Field lists

template <typename Stream, typename... Args>
void WriteFields(Stream& s, const Args&... args) {
    (Serialize(s, args), ...);
}
template <typename Stream, typename... Args>
void ReadFields(Stream& s, Args&&... args) {
    (Deserialize(s, args), ...);
}

#endif  // TARNVALE_SERIALIZE_H
