// The wire encodings of the extension-block records, as short names over
// the serialization framework (serialize.h): every record writes its fields
// with these, so the framework's rules (canonical CompactSize, bounded
// growth while reading, VarInt limits) apply unchanged.

#ifndef TARNVALE_MW_COMMON_SERIALIZE_H
#define TARNVALE_MW_COMMON_SERIALIZE_H

#include <serialize.h>
#include <streams.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace mw::ser {

// Every Serialized() writes with these; no layout depends on them.
inline constexpr int SER_TYPE = SERIALIZE_TYPE_NETWORK;
inline constexpr int SER_VERSION = 70017;

template <typename Stream>
void WriteRaw(Stream& s, const uint8_t* data, size_t len) {
    if (len > 0) s.write(data, len);
}
template <typename Stream>
void ReadRaw(Stream& s, uint8_t* data, size_t len) {
    if (len > 0) s.read(data, len);
}

template <typename Stream>
void WriteU8(Stream& s, uint8_t v) {
    ::PutU8(s, v);
}
template <typename Stream>
uint8_t ReadU8(Stream& s) {
    return ::ReadU8(s);
}

template <typename Stream>
void WriteLE32(Stream& s, uint32_t v) {
    ::PutLE(s, v);
}
template <typename Stream>
uint32_t ReadLE32(Stream& s) {
    return ::ReadLE<uint32_t>(s);
}
template <typename Stream>
void WriteLE64(Stream& s, uint64_t v) {
    ::PutLE(s, v);
}
template <typename Stream>
uint64_t ReadLE64(Stream& s) {
    return ::ReadLE<uint64_t>(s);
}

template <VarIntInteger T, typename Stream>
void WriteVarInt(Stream& s, T v) {
    ::PutVarInt(s, v);
}
template <VarIntInteger T, typename Stream>
T ReadVarInt(Stream& s) {
    return ::ReadVarInt<T>(s);
}

// A signed value that a record will write as a VarInt, which has no sign:
// records check it when they are built from outside values (wallet and RPC
// input), so that a negative one is refused rather than reaching the
// writer's assertion. Throws std::invalid_argument
// "<what> must not be negative: <value>".
template <VarIntInteger T>
requires std::is_signed_v<T> T RequireNotNegative(T value, const char* what) {
    if (value < 0) {
        throw std::invalid_argument(std::string(what) +
                                    " must not be negative: " + std::to_string(value));
    }
    return value;
}
template <VarIntInteger T>
requires std::is_signed_v<T>
const std::optional<T>& RequireNotNegative(const std::optional<T>& value, const char* what) {
    if (value) RequireNotNegative(*value, what);
    return value;
}

// CompactSize length, then the bytes.
template <typename Stream>
void WriteBytes(Stream& s, const std::vector<uint8_t>& bytes) {
    ::PutSizedBytes(s, std::span<const unsigned char>(bytes.data(), bytes.size()));
}
template <typename Stream>
std::vector<uint8_t> ReadBytes(Stream& s) {
    std::vector<uint8_t> bytes;
    ::ReadSizedBytesInto(s, bytes);
    return bytes;
}

// CompactSize count, then each element.
template <typename Stream, typename T>
void WriteList(Stream& s, const std::vector<T>& list) {
    ::Serialize(s, list);
}
template <typename Stream, typename T>
void ReadList(Stream& s, std::vector<T>& list) {
    ::Deserialize(s, list);
}

// Flag byte 1 and the value, or 0. On reading only 1 announces a value.
template <typename Stream, typename T>
void WriteOptional(Stream& s, const std::optional<T>& value) {
    ::Serialize(s, value);
}
template <typename Stream, typename T>
void ReadOptional(Stream& s, std::optional<T>& value) {
    ::Deserialize(s, value);
}

template <typename Stream, typename T>
void Write(Stream& s, const T& value) {
    ::Serialize(s, value);
}

// The object's bytes as Serialized() returns them.
template <typename T>
std::vector<uint8_t> ToBytes(const T& object) {
    std::vector<uint8_t> bytes;
    PositionedVectorWriter writer(SER_TYPE, SER_VERSION, bytes, 0);
    object.WriteToStream(writer);
    return bytes;
}

}  // namespace mw::ser

#endif  // TARNVALE_MW_COMMON_SERIALIZE_H
