// Hash helpers: HASH256 (double SHA-256) and HASH160 (RIPEMD-160 of
// SHA-256) hashers, single SHA-256 of a 32-byte value, BIP 340 tagged hashes
// with their four precomputed writers, MurmurHash3 (x86, 32-bit) for Bloom
// filters, the BIP 32 child-derivation hash and the SipHash forms of uint256.
//
// HASH256 of a serialized object: HashOfSerialized or a HashingWriter
// (streams.h, included here).
//
// Thread safety: every function is pure. The tagged-hash writers are built
// during static initialisation and never change afterwards; any thread may
// copy them. Hasher objects have no lock: one thread at a time.
#ifndef TARNVALE_HASH_H
#define TARNVALE_HASH_H

#include <crypto/ripemd160.h>
#include <crypto/sha256.h>
#include <streams.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// Incremental HASH256: SHA-256, then SHA-256 of that digest.
class Hash256Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = Sha256Hasher::OUTPUT_SIZE;

    Hash256Hasher& Write(std::span<const unsigned char> data) {
        m_sha.Update(data.data(), data.size());
        return *this;
    }
    // output must be exactly OUTPUT_SIZE bytes (assertion
    // "output.size() == OUTPUT_SIZE"). Spends the hasher until Reset.
    void Finish(std::span<unsigned char> output);
    Hash256Hasher& Reset() {
        m_sha.Reset();
        return *this;
    }

private:
    Sha256Hasher m_sha;
};

// Incremental HASH160: SHA-256, then RIPEMD-160 of that digest.
class Hash160Hasher {
public:
    static constexpr size_t OUTPUT_SIZE = Ripemd160Hasher::OUTPUT_SIZE;

    Hash160Hasher& Write(std::span<const unsigned char> data) {
        m_sha.Update(data.data(), data.size());
        return *this;
    }
    // output must be exactly OUTPUT_SIZE bytes (assertion
    // "output.size() == OUTPUT_SIZE"). Spends the hasher until Reset.
    void Finish(std::span<unsigned char> output);
    Hash160Hasher& Reset() {
        m_sha.Reset();
        return *this;
    }

private:
    Sha256Hasher m_sha;
};

// HASH160 of bytes, as a key or script id.
uint160 Hash160OfBytes(std::span<const unsigned char> data);

// A single SHA-256 over the 32 stored bytes of h.
uint256 Sha256Of32(const uint256& h);

// A HashingWriter (type SERIALIZE_TYPE_HASHING, version 0) already fed with
// SHA-256(tag) twice. Serialize the data into a copy and take GetSingleHash.
HashingWriter TaggedHashWriter(std::string_view tag);
// The same, under the name the hash helpers were first given.
inline HashingWriter MakeTaggedHashWriter(std::string_view tag) { return TaggedHashWriter(tag); }

// Precomputed writers for the taproot tags "TapSighash", "TapLeaf",
// "TapBranch" and "TapTweak". Copy, never write into them.
extern const HashingWriter TapSighashWriter;
extern const HashingWriter TapLeafWriter;
extern const HashingWriter TapBranchWriter;
extern const HashingWriter TapTweakWriter;

// MurmurHash3, x86 32-bit variant.
uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data);

// HMAC-SHA512 keyed with chain_code over header || data || index
// (big-endian): the BIP 32 child-derivation hash.
void Bip32ChildHash(const unsigned char chain_code[32], uint32_t index, unsigned char header,
                    const unsigned char data[32], unsigned char output[64]);

// SipHash-2-4 of a uint256's 32 stored bytes (and of 4 extra bytes).
uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const uint256& value);
uint64_t SipHashOfUint256WithExtra(uint64_t k0, uint64_t k1, const uint256& value, uint32_t extra);

#endif  // TARNVALE_HASH_H
