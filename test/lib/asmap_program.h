// Assembles AS map programs bit by bit with the number codes of the map
// format, independently of the decoder under test.
#ifndef TARNVALE_TEST_LIB_ASMAP_PROGRAM_H
#define TARNVALE_TEST_LIB_ASMAP_PROGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace testlib {

class AsmapProgram {
public:
    AsmapProgram& Number(uint32_t value, uint32_t base, const std::vector<int>& widths) {
        uint64_t v = value - base;
        for (size_t i = 0; i < widths.size(); ++i) {
            const int w = widths[i];
            if (i + 1 == widths.size()) {
                Bits(v, w);
                return *this;
            }
            if (v < (uint64_t{1} << w)) {
                m_bits.push_back(false);
                Bits(v, w);
                return *this;
            }
            m_bits.push_back(true);
            v -= uint64_t{1} << w;
        }
        return *this;
    }
    AsmapProgram& Op(uint32_t op) { return Number(op, 0, {0, 0, 1}); }
    AsmapProgram& Asn(uint32_t asn) { return Number(asn, 1, Range(15, 24)); }
    AsmapProgram& Result(uint32_t asn) { return Op(0).Asn(asn); }
    AsmapProgram& Fallback(uint32_t asn) { return Op(3).Asn(asn); }
    AsmapProgram& Match(uint32_t m) { return Op(2).Number(m, 2, Range(1, 8)); }
    AsmapProgram& Jump(uint32_t d) { return Op(1).Number(d, 17, Range(5, 30)); }
    // Pads with zero bits to a whole number of bytes.
    AsmapProgram& Pad() {
        while (m_bits.size() % 8) m_bits.push_back(false);
        return *this;
    }
    size_t Size() const { return m_bits.size(); }
    const std::vector<bool>& Bits() const { return m_bits; }

private:
    static std::vector<int> Range(int lo, int hi) {
        std::vector<int> r;
        for (int i = lo; i <= hi; ++i) r.push_back(i);
        return r;
    }
    void Bits(uint64_t v, int w) {
        for (int b = w - 1; b >= 0; --b) m_bits.push_back(((v >> b) & 1) != 0);
    }
    std::vector<bool> m_bits;
};

// A file's bytes as a program: each byte's bits least significant first.
inline std::vector<bool> BitsOfBytes(const std::vector<uint8_t>& bytes) {
    std::vector<bool> bits;
    for (uint8_t b : bytes) {
        for (int i = 0; i < 8; ++i) bits.push_back(((b >> i) & 1) != 0);
    }
    return bits;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_ASMAP_PROGRAM_H
