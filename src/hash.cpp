/*
 * Implements the hash helpers on top of the crypto primitives. The two incremental hashers gather
 * input in a SHA-256 state and apply their second hash only in Finish. Tagged writers are ordinary
 * hashing writers with the tag's digest already absorbed, built once per taproot tag and then
 * copied by users. MurmurHash3 is computed here in full, while the BIP 32 and SipHash functions
 * arrange their input and pass it on.
 */
#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <crypto/siphash.h>
#include <hash.h>

#include <bit>
#include <cassert>

void Hash256Hasher::Finish(std::span<unsigned char> output) {
    assert(output.size() == OUTPUT_SIZE);
    // The inner digest needs its own 32-byte buffer because it is the input of the second pass.
    // m_sha is finalized here and not reset, so more input needs Reset first.
    unsigned char first[Sha256Hasher::OUTPUT_SIZE];
    m_sha.Finish(first);
    Sha256Hasher().Update(first, sizeof(first)).Finish(output.data());
}

void Hash160Hasher::Finish(std::span<unsigned char> output) {
    assert(output.size() == OUTPUT_SIZE);
    unsigned char first[Sha256Hasher::OUTPUT_SIZE];
    m_sha.Finish(first);
    Ripemd160Hasher().Update(first, sizeof(first)).Finish(output.data());
}

uint160 Hash160OfBytes(std::span<const unsigned char> data) {
    uint160 result;
    Hash160Hasher().Write(data).Finish(std::span<unsigned char>(result.data(), result.size()));
    return result;
}

uint256 Sha256Of32(const uint256& h) {
    uint256 result;
    Sha256Hasher().Update(h.data(), h.size()).Finish(result.data());
    return result;
}

HashingWriter TaggedHashWriter(std::string_view tag) {
    HashingWriter writer(SERIALIZE_TYPE_HASHING, 0);
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher()
        .Update(reinterpret_cast<const unsigned char*>(tag.data()), tag.size())
        .Finish(digest);
    // Two 32-byte digests fill exactly one 64-byte SHA-256 block, so a copied writer starts from a
    // finished compression and the tag costs nothing per hash.
    writer.write(digest, sizeof(digest));
    writer.write(digest, sizeof(digest));
    return writer;
}

// SHA-256 runs on its portable routines during static initialisation, so
// these are valid before main.
const HashingWriter TapSighashWriter = TaggedHashWriter("TapSighash");
const HashingWriter TapLeafWriter = TaggedHashWriter("TapLeaf");
const HashingWriter TapBranchWriter = TaggedHashWriter("TapBranch");
const HashingWriter TapTweakWriter = TaggedHashWriter("TapTweak");

uint32_t MurmurHash3(uint32_t seed, std::span<const unsigned char> data) {
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    uint32_t h = seed;
    // Whole 4-byte blocks come first, then 0 to 3 tail bytes. With 7 bytes, blocks is 1 and the
    // tail is bytes 4 to 6, folded little-endian into k.
    const size_t blocks = data.size() / 4;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k = ReadLE32(data.data() + 4 * i);
        k *= c1;
        k = std::rotl(k, 15);
        k *= c2;
        h ^= k;
        h = std::rotl(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const unsigned char* tail = data.data() + 4 * blocks;
    uint32_t k = 0;
    switch (data.size() & 3) {
        case 3:
            k ^= uint32_t{tail[2]} << 16;
            [[fallthrough]];
        case 2:
            k ^= uint32_t{tail[1]} << 8;
            [[fallthrough]];
        case 1:
            k ^= tail[0];
            k *= c1;
            k = std::rotl(k, 15);
            k *= c2;
            h ^= k;
    }
    // Mixing in the length separates inputs that differ only in trailing zero bytes, whose tail k
    // would otherwise be equal.
    h ^= static_cast<uint32_t>(data.size());
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

void Bip32ChildHash(const unsigned char chain_code[32], uint32_t index, unsigned char header,
                    const unsigned char data[32], unsigned char output[64]) {
    // The MAC covers 1 + 32 + 4 = 37 bytes. BIP 32 fixes the index as big-endian, so host byte
    // order must not leak in.
    unsigned char index_be[4];
    WriteBE32(index_be, index);
    HmacSha512(chain_code, 32)
        .Update(&header, 1)
        .Update(data, 32)
        .Update(index_be, 4)
        .Finish(output);
}

uint64_t SipHashOfUint256(uint64_t k0, uint64_t k1, const uint256& value) {
    return SipHashOfUint256(k0, k1, value.data());
}

uint64_t SipHashOfUint256WithExtra(uint64_t k0, uint64_t k1, const uint256& value, uint32_t extra) {
    return SipHashOfUint256WithExtra(k0, k1, value.data(), extra);
}
