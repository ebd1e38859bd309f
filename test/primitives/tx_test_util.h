// Builders of transactions, extension-block parts and blocks with
// recognisable bytes, byte helpers over the streams, and an independent
// double SHA-256 (OpenSSL) for known-answer comparisons.
#ifndef TARNVALE_TEST_PRIMITIVES_TX_TEST_UTIL_H
#define TARNVALE_TEST_PRIMITIVES_TX_TEST_UTIL_H

#include <gtest/gtest.h>
#include <lib/hex.h>
#include <mw/models/tx/Features.h>
#include <mw/models/tx/Transaction.h>
#include <openssl/sha.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <vector>

namespace txtest {

using Bytes = std::vector<unsigned char>;

// Base protocol version for the helpers. Tests OR the exclusion bits into it, so it must not
// contain them itself.
constexpr int VERSION = 70017;

// An N-byte value with the same byte throughout, which is easy to spot in a dump and reads the
// same from either end.
template <size_t N>
BigInt<N> Filled(uint8_t byte) {
    return BigInt<N>(std::vector<uint8_t>(N, byte));
}

inline mw::Hash Id(uint8_t byte) { return Filled<32>(byte); }

// Commitment and signature are filler, good for layout and hashes but not for verification. The
// signature uses seed + 1, so neighbouring seeds share byte values; 0x70 and 0x90 do not.
inline Kernel FeeKernel(uint8_t seed, int64_t fee = 1000) {
    return Kernel(KernelFeature::Fee, fee, std::nullopt, {}, std::nullopt, std::nullopt, {},
                  Commitment(Filled<33>(seed)), Signature(Filled<64>(seed + 1)));
}

// Only the spent id varies, so two calls with the same id give identical inputs, which the
// duplicate test uses.
inline Input MwInput(uint8_t spent_id) {
    return Input(0, Id(spent_id), Commitment(Filled<33>(0x62)), std::nullopt,
                 PublicKey(Filled<33>(0x63)), {}, Signature(Filled<64>(0x64)));
}

// Uses the byte values seed to seed + 3, so seeds at least four apart, such as 0x30 and 0x40,
// share none.
inline Output MwOutput(uint8_t seed) {
    OutputMessage message(MessageFeature::StandardFields, PublicKey(Filled<33>(0x51)), 0x7a,
                          0x0102030405060708ULL, Filled<16>(0x52), {});
    // The proof is filled to its full fixed size and is not a real one.
    auto proof = std::make_shared<const RangeProof>(std::vector<uint8_t>(RangeProof::SIZE, seed));
    return Output(Commitment(Filled<33>(seed)), PublicKey(Filled<33>(seed + 1)),
                  PublicKey(Filled<33>(seed + 2)), std::move(message), proof,
                  Signature(Filled<64>(seed + 3)));
}

// The lists are kept in the given order (the readers never sort).
inline mw::Transaction::CPtr MwTx(std::vector<Input> inputs, std::vector<Output> outputs,
                                  std::vector<Kernel> kernels) {
    // The blinding factors are fixed, so equal lists give equal bytes. Nothing is checked here: an
    // empty kernel list is accepted, and the tests use that.
    return std::make_shared<const mw::Transaction>(
        BlindingFactor(Filled<32>(0x11)), BlindingFactor(Filled<32>(0x22)),
        TxBody(std::move(inputs), std::move(outputs), std::move(kernels)));
}

// Builds a new object with the same content each time; compare two results by hash or bytes, not
// by pointer.
inline mw::Transaction::CPtr SimpleMwTx() {
    return MwTx({MwInput(0x05)}, {MwOutput(0x30)}, {FeeKernel(0x70)});
}

inline mw::Block::CPtr MwBlock() {
    // The header hashes are filler and are not derived from the body below.
    auto header = std::make_shared<const mw::Header>(300, Id(0xa1), Id(0xa2), Id(0xa3),
                                                     BlindingFactor(Filled<32>(0xa4)),
                                                     BlindingFactor(Filled<32>(0xa5)), 12, 1);
    return std::make_shared<const mw::Block>(
        header, TxBody({MwInput(0x06)}, {MwOutput(0x40)}, {FeeKernel(0x71)}));
}

// With one repeated byte, stored order and display order look alike, so tests about byte order set
// single bytes instead.
inline uint256 HashFromByte(uint8_t byte) {
    uint256 h;
    std::memset(h.data(), byte, h.size());
    return h;
}

// Takes the bytes as the script itself and adds no push opcodes or length.
inline CScript ScriptOf(const Bytes& bytes) { return CScript(bytes.begin(), bytes.end()); }

// One input spending (HashFromByte(seed), index) and one output paying value.
inline CMutableTransaction PlainTx(uint8_t seed = 0x01) {
    // With the default seed these values are spelled out byte by byte in the PLAIN_ constants of
    // the transaction tests; change both together.
    CMutableTransaction tx;
    tx.nVersion = 2;
    tx.nLockTime = 0x11223344;
    tx.vin.emplace_back(HashFromByte(seed), 3, ScriptOf({0x51}), 0xfffffffe);
    tx.vout.emplace_back(5000, ScriptOf({0x76, 0xa9, 0x14, 0x00}));
    return tx;
}

// A HogEx transaction: one input, one output, the mark.
inline CMutableTransaction HogExTx() {
    CMutableTransaction tx = PlainTx(0x09);
    tx.vout[0].scriptPubKey = ScriptOf(Bytes{0x58, 0x20});
    // The mark alone makes it a HogEx here; no extension part is attached.
    tx.m_isHogEx = true;
    return tx;
}

inline CMutableTransaction CoinbaseTx() {
    CMutableTransaction tx;
    // The default outpoint is null, which together with being the only input makes this a
    // coinbase.
    tx.vin.emplace_back(COutPoint(), ScriptOf({0x03, 0x01, 0x02, 0x03}));
    tx.vout.emplace_back(50 * COIN, ScriptOf({0x51}));
    return tx;
}

template <typename T>
Bytes ToBytes(const T& value, int version = VERSION) {
    // The exclusion bits in the version take effect here, since the stream hands its version to
    // the writer.
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << value;
    return Bytes(s.begin(), s.end());
}

inline CDataStream StreamOf(const Bytes& bytes, int version = VERSION) {
    return CDataStream(bytes, SERIALIZE_TYPE_NETWORK, version);
}

// `value` written under `version` and read back under the same version; a
// read that fails or leaves bytes over fails the calling test (nullopt for
// a failed read).
template <typename T>
std::optional<T> WrittenAndReadBack(const T& value, int version) {
    // One version serves both directions, so a part the writer leaves out is one the reader does
    // not expect.
    CDataStream s = StreamOf(ToBytes(value, version), version);
    T back;
    try {
        s >> back;
    } catch (const std::ios_base::failure& e) {
        // Other exception types are not caught and reach the test.
        ADD_FAILURE() << e.what();
        return std::nullopt;
    }
    // Left-over bytes are reported, but the value is still returned so that the caller can compare
    // it.
    EXPECT_TRUE(s.empty()) << s.size() << " bytes left over";
    return back;
}

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Lowest byte first whatever the host's byte order, as the casts keep the low eight bits: LE32(7)
// is 07 00 00 00.
inline Bytes LE32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

// Independent double SHA-256.
inline uint256 Sha256d(const Bytes& bytes) {
    unsigned char first[32];
    SHA256(bytes.data(), bytes.size(), first);
    uint256 out;
    // The second pass hashes the 32 raw digest bytes, not their hex, and writes them in stored
    // order, the reverse of the display.
    SHA256(first, sizeof(first), out.data());
    return out;
}

// Copies the bytes in stored order without reversing them, so a kernel id can be compared with a
// transaction id.
inline uint256 FromMwHash(const mw::Hash& h) {
    uint256 out;
    std::memcpy(out.data(), h.data(), 32);
    return out;
}

}  // namespace txtest

#endif  // TARNVALE_TEST_PRIMITIVES_TX_TEST_UTIL_H
