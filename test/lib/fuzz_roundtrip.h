// The round-trip check of the fuzz targets that read wire records: any bytes
// must either be refused with a stream failure or parse into a value whose
// serialization reads back to a value written the same way.
#ifndef TARNVALE_TEST_LIB_FUZZ_ROUNDTRIP_H
#define TARNVALE_TEST_LIB_FUZZ_ROUNDTRIP_H

#include <serialize.h>
#include <streams.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <optional>
#include <vector>

namespace testlib {

template <typename T>
std::vector<unsigned char> WireBytes(const T& value, int version) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << value;
    return {s.begin(), s.end()};
}

// A value read from the input and the value read back from its written form.
template <typename T>
struct RoundTrip {
    T value;
    T back;
};

// Reads a T from data[1..size); data[0] chooses the stream's exclusion bits
// (1: no witness, 2: no extension-block data). Returns nullopt for an empty
// input or bytes the stream refuses. Otherwise asserts that the written form
// reads back completely and writes again to the same bytes, and, when
// `canonical(value)` holds, that it is exactly the bytes consumed.
template <typename T, typename Canonical>
std::optional<RoundTrip<T>> CheckRoundTrip(const uint8_t* data, size_t size, Canonical canonical) {
    if (size == 0) return std::nullopt;
    int version = 70017;
    if (data[0] & 1) version |= SERIALIZE_NO_WITNESS;
    if (data[0] & 2) version |= SERIALIZE_NO_MWEB;
    const std::vector<unsigned char> bytes(data + 1, data + size);

    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, version);
    RoundTrip<T> rt{};
    try {
        s >> rt.value;
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    }
    const size_t consumed = bytes.size() - s.size();
    const std::vector<unsigned char> written = WireBytes(rt.value, version);
    if (canonical(rt.value)) {
        assert(written == std::vector<unsigned char>(bytes.begin(), bytes.begin() + consumed));
    }

    CDataStream again(written, SERIALIZE_TYPE_NETWORK, version);
    again >> rt.back;
    assert(again.empty());
    assert(WireBytes(rt.back, version) == written);
    return rt;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FUZZ_ROUNDTRIP_H
