// Builders of extension-block records with recognisable bytes, and a reader
// that decodes a record from bytes and insists that all bytes were used.
#ifndef TARNVALE_TEST_MW_MW_TEST_UTIL_H
#define TARNVALE_TEST_MW_MW_TEST_UTIL_H

#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/models/tx/Input.h>
#include <mw/models/tx/Kernel.h>
#include <mw/models/tx/Output.h>
#include <serialize.h>
#include <streams.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace mwtest {

// Repeats one byte N times with no check that the result means anything on the curve. Key(0x51),
// for example, starts with 0x51 rather than 02 or 03, so it is no valid compressed point: these
// records suit byte-level tests, not signature or sum checks.
template <size_t N>
BigInt<N> Filled(uint8_t byte) {
    return BigInt<N>(std::vector<uint8_t>(N, byte));
}

inline mw::Hash Id(uint8_t byte) { return Filled<32>(byte); }
inline PublicKey Key(uint8_t byte) { return PublicKey(Filled<33>(byte)); }
inline Commitment Commit(uint8_t byte) { return Commitment(Filled<33>(byte)); }
inline Signature Sig(uint8_t byte) { return Signature(Filled<64>(byte)); }
inline RangeProof::CPtr Proof(uint8_t byte) {
    return std::make_shared<const RangeProof>(std::vector<uint8_t>(RangeProof::SIZE, byte));
}

// The features and the extra bytes are passed on independently, so a caller giving extra must also
// set the ExtraData bit. The masked value has eight different bytes, which makes a byte-order
// mistake visible where the filled fields would hide it.
inline OutputMessage Message(uint8_t features, std::vector<uint8_t> extra = {}) {
    return OutputMessage(features, Key(0x51), 0x7a, 0x0102030405060708ULL, Filled<16>(0x52),
                         std::move(extra));
}

// Consecutive bytes tell the fields apart: seed 0x10 gives commitment 0x10, keys 0x11 and 0x12,
// proof 0x13 and signature 0x14. Keep seeds at least five apart if no two outputs may share a
// filling; the message does not depend on the seed.
inline Output MakeOutput(uint8_t seed, uint8_t message_features = MessageFeature::StandardFields,
                         std::vector<uint8_t> extra = {}) {
    return Output(Commit(seed), Key(seed + 1), Key(seed + 2),
                  Message(message_features, std::move(extra)), Proof(seed + 3), Sig(seed + 4));
}

inline Input MakeInput(uint8_t output_id, uint8_t features = 0, std::vector<uint8_t> extra = {}) {
    std::optional<PublicKey> input_key;
    // The key follows its feature bit, so the two agree; the extra bytes have no such link and are
    // up to the caller.
    if (features & InputFeature::InputPubKey) input_key = Key(0x61);
    return Input(features, Id(output_id), Commit(0x62), input_key, Key(0x63), std::move(extra),
                 Sig(0x64));
}

inline Kernel FeeKernel(int64_t fee, uint8_t seed = 0x70) {
    return Kernel(KernelFeature::Fee, fee, std::nullopt, {}, std::nullopt, std::nullopt, {},
                  Commit(seed), Sig(seed + 1));
}

// The default seed differs from that of FeeKernel, so default kernels of the two kinds share
// neither commitment nor signature.
inline Kernel PegInKernel(int64_t amount, uint8_t seed = 0x80) {
    return Kernel(KernelFeature::PegIn, std::nullopt, amount, {}, std::nullopt, std::nullopt, {},
                  Commit(seed), Sig(seed + 1));
}

inline CDataStream StreamOf(const std::vector<uint8_t>& bytes) {
    return CDataStream(bytes, SERIALIZE_TYPE_NETWORK, 70017);
}

// Reads a T (default-constructed, then ReadFromStream) from exactly `bytes`.
template <typename T>
T ReadExactly(const std::vector<uint8_t>& bytes) {
    CDataStream s = StreamOf(bytes);
    T value;
    value.ReadFromStream(s);
    // EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value; the
    // value is returned even after a failure here.
    EXPECT_TRUE(s.empty()) << s.size() << " bytes left over";
    return value;
}

// The stream failure text of reading a T from `bytes`, or "" when it reads.
template <typename Reader>
std::string ReadError(const std::vector<uint8_t>& bytes, Reader read) {
    CDataStream s = StreamOf(bytes);
    // Bytes left in the stream are not reported, unlike in ReadExactly.
    return testlib::FailureOf([&] { read(s); });
}

inline std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::vector<uint8_t> Repeat(uint8_t byte, size_t n) { return std::vector<uint8_t>(n, byte); }

// A kernel holding exactly the fields its feature bits name.
inline Kernel KernelWithFeatures(uint8_t features) {
    std::optional<int64_t> fee, pegin;
    std::optional<int32_t> lock_height;
    std::optional<PublicKey> stealth_excess;
    std::vector<PegOutCoin> pegouts;
    std::vector<uint8_t> extra;
    if (features & KernelFeature::Fee) fee = 100;
    if (features & KernelFeature::PegIn) pegin = 1000;
    if (features & KernelFeature::PegOut) {
        // The two entries differ in length, 22 and 3 bytes, so a reader that mixes up their
        // boundaries shows.
        pegouts = {PegOutCoin(300, Repeat(0xaa, 22)), PegOutCoin(5, {1, 2, 3})};
    }
    if (features & KernelFeature::HeightLock) lock_height = 300;
    if (features & KernelFeature::StealthExcess) stealth_excess = Key(0x91);
    if (features & KernelFeature::ExtraData) extra = {9, 9, 9};
    return Kernel(features, fee, pegin, pegouts, lock_height, stealth_excess, extra, Commit(0x92),
                  Sig(0x93));
}

}  // namespace mwtest

#endif  // TARNVALE_TEST_MW_MW_TEST_UTIL_H
