#include <bech32.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <span>
#include <utility>

namespace bech32 {

namespace {

constexpr const char* CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Value of each character code, upper and lower case alike; -1 elsewhere.
constexpr std::array<int8_t, 128> CHARSET_REV = [] {
    std::array<int8_t, 128> table{};
    table.fill(-1);
    for (int i = 0; CHARSET[i]; ++i) {
        const char c = CHARSET[i];
        table[static_cast<unsigned char>(c)] = static_cast<int8_t>(i);
        if (c >= 'a' && c <= 'z') table[static_cast<unsigned char>(c - 'a' + 'A')] = i;
    }
    return table;
}();

constexpr uint32_t CHECKSUM_SIZE = 6;

uint32_t EncodingConstant(Encoding encoding) {
    assert(encoding == Encoding::BECH32 || encoding == Encoding::BECH32M);
    return encoding == Encoding::BECH32 ? 1 : 0x2bc830a3;
}

char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The checksum state's polynomial step. The generators to add for the bits
// shifted out come from a table instead of five unpredictable branches per
// value.
constexpr uint32_t GENERATOR[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};

constexpr std::array<uint32_t, 32> FOLD = [] {
    std::array<uint32_t, 32> table{};
    for (uint32_t top = 0; top < 32; ++top) {
        for (int i = 0; i < 5; ++i) {
            if ((top >> i) & 1) table[top] ^= GENERATOR[i];
        }
    }
    return table;
}();

constexpr uint32_t PolyModStep(uint32_t c, uint8_t v) {
    return (((c & 0x1ffffff) << 5) ^ v) ^ FOLD[c >> 25];
}

// The steps are linear: a value followed by j more values adds to the
// final state what a step from it alone followed by j zero steps gives
// (AFTER[j][v]), and the start state 1 is a 1 before all values. So an
// encoder's checksum is the XOR of one look-up per value, none waiting for
// another, where the steps form one chain.
constexpr size_t AFTER_STEPS = 160;  // a stealth address takes 132
constexpr std::array<std::array<uint32_t, 32>, AFTER_STEPS> AFTER = [] {
    std::array<std::array<uint32_t, 32>, AFTER_STEPS> table{};
    for (uint32_t v = 0; v < 32; ++v) table[0][v] = v;
    for (size_t j = 1; j < AFTER_STEPS; ++j) {
        for (uint32_t v = 0; v < 32; ++v) table[j][v] = PolyModStep(table[j - 1][v], 0);
    }
    return table;
}();

// The checksum state over the expanded prefix, the values and six zeros,
// step by step: for data parts too long for the table.
uint32_t StepwisePolyMod(const std::string& hrp, std::span<const uint8_t> values) {
    uint32_t c = 1;
    for (const char ch : hrp) c = PolyModStep(c, static_cast<unsigned char>(ch) >> 5);
    c = PolyModStep(c, 0);
    for (const char ch : hrp) c = PolyModStep(c, static_cast<unsigned char>(ch) & 0x1f);
    for (const uint8_t v : values) c = PolyModStep(c, v);
    for (uint32_t i = 0; i < CHECKSUM_SIZE; ++i) c = PolyModStep(c, 0);
    return c;
}

}  // namespace

uint32_t Bech32PolyMod(const std::vector<uint8_t>& values) {
    uint32_t c = 1;
    for (uint8_t v : values) c = PolyModStep(c, v);
    return c;
}

std::vector<uint8_t> Bech32ExpandPrefix(const std::string& hrp) {
    std::vector<uint8_t> values;
    // Room for the data part as well, so the caller appends without copying.
    values.reserve(hrp.size() + 90);
    values.resize(hrp.size() * 2 + 1);
    for (size_t i = 0; i < hrp.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(hrp[i]);
        values[i] = c >> 5;
        values[i + hrp.size() + 1] = c & 0x1f;
    }
    return values;
}

std::string Bech32Encode(Encoding encoding, const std::string& hrp,
                         const std::vector<uint8_t>& values) {
    return Bech32Encode(encoding, hrp, values.data(), values.size());
}

std::string Bech32Encode(Encoding encoding, const std::string& hrp, const uint8_t* data,
                         size_t count) {
    std::string text;
    Bech32EncodeAppend(encoding, hrp, data, count, text);
    return text;
}

void Bech32EncodeAppend(Encoding encoding, const std::string& hrp, const uint8_t* data,
                        size_t count, std::string& out) {
    const std::span<const uint8_t> values(data, count);
    for (const char c : hrp) assert(c < 'A' || c > 'Z');
    const size_t steps = 2 * hrp.size() + 1 + values.size() + CHECKSUM_SIZE;
    const bool by_table = steps < AFTER_STEPS;

    const size_t start = out.size();
    out.resize(start + hrp.size() + 1 + values.size() + CHECKSUM_SIZE);
    char* text = out.data() + start;
    std::copy(hrp.begin(), hrp.end(), text);
    text += hrp.size();
    *text++ = '1';
    // The table's checksum and the characters in one pass over the values.
    uint32_t c = 0;
    if (by_table) {
        c = AFTER[steps][1];
        size_t after = steps - 1;
        for (const char ch : hrp) c ^= AFTER[after--][static_cast<unsigned char>(ch) >> 5];
        --after;  // the 0 between the two halves adds nothing
        for (const char ch : hrp) c ^= AFTER[after--][static_cast<unsigned char>(ch) & 0x1f];
        for (size_t i = 0; i < values.size(); ++i) {
            const uint8_t v = values[i];
            assert(v < 32);
            c ^= AFTER[after - i][v & 31];
            text[i] = CHARSET[v & 31];
        }
    } else {
        c = StepwisePolyMod(hrp, values);
        for (size_t i = 0; i < values.size(); ++i) {
            assert(values[i] < 32);
            text[i] = CHARSET[values[i] & 31];
        }
    }
    text += values.size();
    const uint32_t mod = c ^ EncodingConstant(encoding);
    for (uint32_t i = 0; i < CHECKSUM_SIZE; ++i) *text++ = CHARSET[(mod >> (5 * (5 - i))) & 31];
}

DecodeResult Bech32Decode(const std::string& text, bool allow_long) {
    bool lower = false;
    bool upper = false;
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z') {
            lower = true;
        } else if (c >= 'A' && c <= 'Z') {
            upper = true;
        } else if (c < 33 || c > 126) {
            return {};
        }
    }
    if (lower && upper) return {};

    const size_t pos = text.rfind('1');
    if ((text.size() > MAX_TEXT_LENGTH && !allow_long) || pos == std::string::npos || pos == 0 ||
        pos + CHECKSUM_SIZE + 1 > text.size()) {
        return {};
    }

    std::vector<uint8_t> values(text.size() - pos - 1);
    for (size_t i = 0; i < values.size(); ++i) {
        const int8_t v = CHARSET_REV[static_cast<unsigned char>(text[pos + 1 + i])];
        if (v == -1) return {};
        values[i] = static_cast<uint8_t>(v);
    }
    std::string hrp(pos, '\0');
    for (size_t i = 0; i < pos; ++i) hrp[i] = ToLowerAscii(text[i]);

    std::vector<uint8_t> check = Bech32ExpandPrefix(hrp);
    check.insert(check.end(), values.begin(), values.end());
    const uint32_t mod = Bech32PolyMod(check);
    Encoding encoding;
    if (mod == EncodingConstant(Encoding::BECH32)) {
        encoding = Encoding::BECH32;
    } else if (mod == EncodingConstant(Encoding::BECH32M)) {
        encoding = Encoding::BECH32M;
    } else {
        return {};
    }
    values.resize(values.size() - CHECKSUM_SIZE);
    return {encoding, std::move(hrp), std::move(values)};
}

}  // namespace bech32
