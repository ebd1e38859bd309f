// uint160 and uint256: opaque fixed-width values (20 and 32 bytes) that are
// compared, copied, hashed, serialized and printed, never computed with (the
// arithmetic view of a 256-bit value is arith_uint256).
//
// The bytes are held in internal order: the order in which a hash function
// produces them, the serialization writes them and further hashes consume
// them. The display ("hex") form is the reverse: byte W-1 first. Ordering is
// bytewise from byte 0 (memcmp), so ordered containers iterate in internal
// order, not in the order of the display texts.
//
// Plain values with no heap storage; no locking is needed beyond the usual
// rule for values shared between threads. Hex parsing never fails.
#ifndef TARNVALE_UINT256_H
#define TARNVALE_UINT256_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

template <unsigned int WIDTH>
class FixedBlob {
public:
    static constexpr unsigned int WIDTH_BYTES = WIDTH;

    // The null value: all bytes zero.
    constexpr FixedBlob() : m_data{} {}

    bool IsNull() const {
        for (unsigned char b : m_data) {
            if (b != 0) return false;
        }
        return true;
    }
    void Clear() { std::memset(m_data, 0, sizeof(m_data)); }

    // memcmp of the bytes from byte 0: negative, zero or positive.
    int Compare(const FixedBlob& other) const {
        return std::memcmp(m_data, other.m_data, sizeof(m_data));
    }
    friend bool operator==(const FixedBlob& a, const FixedBlob& b) { return a.Compare(b) == 0; }
    friend bool operator!=(const FixedBlob& a, const FixedBlob& b) { return a.Compare(b) != 0; }
    friend bool operator<(const FixedBlob& a, const FixedBlob& b) { return a.Compare(b) < 0; }

    unsigned char* data() { return m_data; }
    const unsigned char* data() const { return m_data; }
    unsigned char* begin() { return m_data; }
    unsigned char* end() { return m_data + WIDTH; }
    const unsigned char* begin() const { return m_data; }
    const unsigned char* end() const { return m_data + WIDTH; }
    static constexpr unsigned int size() { return WIDTH; }

    // The display form: 2 * WIDTH lower-case hex digits, byte WIDTH-1 first.
    std::string ToHex() const;

    // Sets the value from a display-form text: leading whitespace and an
    // optional "0x"/"0X" are skipped, then the run of hex digits up to the
    // first other character is read as a big-endian number (its last
    // 2 * WIDTH digits; missing high bytes are zero). No digits gives null.
    // text must be NUL-terminated.
    void AssignHex(const char* text);
    void AssignHexString(const std::string& text) { AssignHex(text.c_str()); }

    // Serialized as the WIDTH bytes in internal order, no length.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        s.write(m_data, sizeof(m_data));
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        s.read(m_data, sizeof(m_data));
    }

protected:
    unsigned char m_data[WIDTH];

    // vch must hold exactly WIDTH bytes (assertion "vch.size() == sizeof(m_data)").
    void CopyFrom(const std::vector<unsigned char>& vch);
};

// 20-byte key and script ids.
class uint160 : public FixedBlob<20> {
public:
    constexpr uint160() = default;
    // Copies the bytes in order; vch must hold exactly 20 bytes (else the
    // program stops on an assertion).
    static uint160 FromBytes(const std::vector<unsigned char>& vch) {
        uint160 r;
        r.CopyFrom(vch);
        return r;
    }
};

// 32-byte hashes: transaction ids, block hashes, Merkle roots, digests.
class uint256 : public FixedBlob<32> {
public:
    constexpr uint256() = default;
    // Copies the bytes in order; vch must hold exactly 32 bytes (else the
    // program stops on an assertion).
    static uint256 FromBytes(const std::vector<unsigned char>& vch) {
        uint256 r;
        r.CopyFrom(vch);
        return r;
    }
};

// A uint256 set from a display-form text by AssignHex.
uint256 uint256S(const char* text);
inline uint256 uint256S(const std::string& text) { return uint256S(text.c_str()); }

extern template class FixedBlob<20>;
extern template class FixedBlob<32>;

#endif  // TARNVALE_UINT256_H
