/*
 * Converts between bytes and Base58 by schoolbook base conversion, with big-endian digits filled
 * in from the back of a zeroed scratch buffer. Leading zeros add nothing to a number's value, so
 * both directions count them apart and put them back at the end. The checksum variants wrap the
 * plain ones: encoding appends 4 bytes first, decoding allows 4 more, verifies them and cuts them
 * off. Templates on the output type let ordinary and secure containers share the same arithmetic.
 */
#include <base58.h>
#include <lockedpool.h>
#include <util/string.h>

#include <array>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {

// A character's position is its digit value: '1' is 0, 'R' is 24 and 'z' is 57.
constexpr const char* ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Digit value of every byte: the alphabet's index, -1 elsewhere.
constexpr std::array<signed char, 256> DIGIT_VALUE = [] {
    std::array<signed char, 256> table{};
    // 0 is a real digit value, so bytes outside the alphabet need a different mark.
    table.fill(-1);
    for (int i = 0; ALPHABET[i]; ++i) table[static_cast<unsigned char>(ALPHABET[i])] = i;
    return table;
}();

bool IsBase58Space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); }

// Scratch bytes that may hold a secret in either base: wiped on every exit.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t size) : m_bytes(size, 0) {}
    ~WipedBuffer() { CleanseMemory(m_bytes.data(), m_bytes.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    // Callers must not grow the vector: a reallocation would free the old storage without wiping
    // it.
    std::vector<unsigned char>& bytes() { return m_bytes; }

private:
    std::vector<unsigned char> m_bytes;
};

template <typename Bytes>
void WipeAndClear(Bytes& v) {
    // Clearing alone would leave the old bytes readable in the storage the container keeps.
    CleanseMemory(v.data(), v.size());
    v.clear();
}

void AppendChecksum(std::span<const unsigned char> payload, unsigned char out[4]) {
    std::memcpy(out, Sha256dOfBytes(payload).data(), 4);
}

// The decoder stops at the first NUL, so without this test any text after one would be silently
// ignored.
bool HasEmbeddedNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

namespace {

// The Base58 text of `input` in a string of type Text, built in place at
// its final size so that it never reallocates.
template <typename Text>
Text EncodeBase58As(std::span<const unsigned char> input) {
    size_t zeroes = 0;
    while (zeroes < input.size() && input[zeroes] == 0) ++zeroes;
    input = input.subspan(zeroes);

    // A byte needs log(256)/log(58), about 1.366, digits; 1.38 plus one leaves room. 32 bytes get
    // 44 + 1 = 45 digits.
    WipedBuffer scratch(input.size() * 138 / 100 + 1);
    std::vector<unsigned char>& b58 = scratch.bytes();
    size_t length = 0;
    for (unsigned char byte : input) {
        int carry = byte;
        size_t i = 0;
        // Multiplies the number so far by 256 and adds the byte, so it must pass over all digits
        // in use even when the carry is 0. For bytes 01 00 the digit 1 becomes 256 = 4 * 58 + 24,
        // giving digits 4 and 24, the text "5R".
        for (auto it = b58.rbegin(); (carry != 0 || i < length) && it != b58.rend(); ++it, ++i) {
            carry += 256 * (*it);
            *it = static_cast<unsigned char>(carry % 58);
            carry /= 58;
        }
        assert(carry == 0);
        length = i;
    }
    auto it = b58.begin() + (b58.size() - length);
    while (it != b58.end() && *it == 0) ++it;

    Text text;
    text.reserve(zeroes + (b58.end() - it));
    text.assign(zeroes, '1');
    for (; it != b58.end(); ++it) text += ALPHABET[*it];
    return text;
}

template <typename Text>
Text EncodeBase58CheckAs(std::span<const unsigned char> payload) {
    WipedBuffer scratch(payload.size() + 4);
    std::vector<unsigned char>& with_checksum = scratch.bytes();
    // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
    if (!payload.empty()) std::memcpy(with_checksum.data(), payload.data(), payload.size());
    AppendChecksum(payload, with_checksum.data() + payload.size());
    return EncodeBase58As<Text>(with_checksum);
}

}  // namespace

std::string EncodeBase58Text(std::span<const unsigned char> input) {
    return EncodeBase58As<std::string>(input);
}

namespace {

template <typename Bytes>
bool DecodeBase58Into(const char* text, Bytes& out, int max_ret_len) {
    while (*text && IsBase58Space(*text)) ++text;
    int zeroes = 0;
    while (*text == '1') {
        ++zeroes;
        if (zeroes > max_ret_len) return false;
        ++text;
    }

    // A digit needs about 0.7322 bytes, so 0.733 plus one is enough; trailing whitespace only
    // enlarges the buffer.
    WipedBuffer scratch(std::strlen(text) * 733 / 1000 + 1);
    std::vector<unsigned char>& b256 = scratch.bytes();
    int length = 0;
    while (*text && !IsBase58Space(*text)) {
        int carry = DIGIT_VALUE[static_cast<unsigned char>(*text)];
        if (carry == -1) return false;
        int i = 0;
        // The encoder's step reversed: for "5R" the 4 becomes 4 * 58 + 24 = 256, bytes 01 00.
        for (auto it = b256.rbegin(); (carry != 0 || i < length) && it != b256.rend(); ++it, ++i) {
            carry += 58 * (*it);
            *it = static_cast<unsigned char>(carry % 256);
            carry /= 256;
        }
        assert(carry == 0);
        length = i;
        // Checked per digit, so an overlong number stops the quadratic work early.
        if (length + zeroes > max_ret_len) return false;
        ++text;
    }
    while (IsBase58Space(*text)) ++text;
    if (*text != 0) return false;

    auto it = b256.begin() + (b256.size() - length);
    // Wiped before the reserve, which may free the old storage, and not before the whole text has
    // proved valid.
    WipeAndClear(out);
    out.reserve(zeroes + (b256.end() - it));
    out.assign(zeroes, 0x00);
    out.insert(out.end(), it, b256.end());
    return true;
}

template <typename Bytes>
bool DecodeBase58CheckInto(const std::string& text, Bytes& out, int max_ret_len) {
    if (HasEmbeddedNul(text)) return false;
    // Leaves room for the checksum, 21 becoming 25, without overflowing int near its maximum.
    const int limit = max_ret_len > std::numeric_limits<int>::max() - 4
                          ? std::numeric_limits<int>::max()
                          : max_ret_len + 4;
    // The size test also keeps the subtraction of 4 below from wrapping around.
    if (!DecodeBase58Into(text.c_str(), out, limit) || out.size() < 4) {
        WipeAndClear(out);
        return false;
    }
    unsigned char checksum[4];
    const std::span<const unsigned char> payload(out.data(), out.size() - 4);
    AppendChecksum(payload, checksum);
    if (std::memcmp(checksum, out.data() + payload.size(), 4) != 0) {
        WipeAndClear(out);
        return false;
    }
    // Shrinking does not erase the tail, so the checksum is wiped first.
    CleanseMemory(out.data() + payload.size(), 4);
    out.resize(payload.size());
    return true;
}

}  // namespace

bool DecodeBase58Text(const char* text, std::vector<unsigned char>& out, int max_ret_len) {
    return DecodeBase58Into(text, out, max_ret_len);
}

bool DecodeBase58Text(const std::string& text, std::vector<unsigned char>& out, int max_ret_len) {
    if (HasEmbeddedNul(text)) return false;
    return DecodeBase58Into(text.c_str(), out, max_ret_len);
}

std::string EncodeBase58CheckText(std::span<const unsigned char> payload) {
    return EncodeBase58CheckAs<std::string>(payload);
}

SecureText EncodeBase58CheckSecureText(std::span<const unsigned char> payload) {
    return EncodeBase58CheckAs<SecureText>(payload);
}

bool DecodeBase58CheckText(const std::string& text, std::vector<unsigned char>& out,
                           int max_ret_len) {
    return DecodeBase58CheckInto(text, out, max_ret_len);
}

bool DecodeBase58CheckText(const std::string& text, SecureBytes& out, int max_ret_len) {
    return DecodeBase58CheckInto(text, out, max_ret_len);
}
