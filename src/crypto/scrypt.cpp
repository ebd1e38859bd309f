// OpenSSL 3 deprecates its low-level SHA-256 calls, but their context lives on
// the stack, which keeps the hash free of heap allocation.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypto/common.h>
#include <crypto/scrypt.h>
#include <crypto/scrypt_lanes.h>
#include <crypto/scrypt_routines.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace {

// A batch of fewer headers than this costs more than hashing them one by
// one: a full batch on every back end takes about as long as three single
// hashes.
constexpr size_t MIN_BATCH = 3;
// Bounds the per-batch stack arrays in HashHeaders and SelfTest and the rows of KNOWN_HASHES, so a
// wider back end needs this raised and the table extended with it.
constexpr size_t MAX_LANES = 16;

// Rounds the address up to a multiple of 64: one ending in 0x41 becomes 0x80, one ending in 0x40
// stays. The start moves by at most 63 bytes, which is the slack SCRYPT_SCRATCHPAD_SIZE includes.
uint32_t* AlignScratchpad(unsigned char* buffer) {
    return reinterpret_cast<uint32_t*>((reinterpret_cast<uintptr_t>(buffer) + 63) &
                                       ~static_cast<uintptr_t>(63));
}

// PBKDF2 under a password whose HMAC keying is already done.
void Pbkdf2FromKeyed(const ScryptHmacContext& keyed, const unsigned char* salt, size_t saltlen,
                     uint64_t iterations, unsigned char* out, size_t outlen) {
    // base absorbs the salt once and is then copied for each output block, so a long salt is not
    // hashed again per block. keyed stays untouched for the later iterations and for the caller.
    ScryptHmacContext base = keyed, ctx;
    SHA256_Update(&base.inner, salt, saltlen);

    unsigned char counter[4], U[32], T[32];
    // An outlen of 128 gives four passes, 32 gives one, and 0 writes nothing.
    for (size_t i = 0; i * 32 < outlen; ++i) {
        // PBKDF2 numbers its blocks from 1 and appends the number to the salt in big-endian order,
        // whatever the host's byte order.
        WriteBE32(counter, static_cast<uint32_t>(i + 1));
        ctx = base;
        SHA256_Update(&ctx.inner, counter, 4);
        ScryptHmacFinish(U, &ctx);
        std::memcpy(T, U, 32);
        for (uint64_t j = 1; j < iterations; ++j) {
            // A copy of the keyed context is the same as keying again.
            ctx = keyed;
            // U is absorbed here before ScryptHmacFinish overwrites it, so one buffer serves as
            // both the previous and the next link of the chain.
            SHA256_Update(&ctx.inner, U, 32);
            ScryptHmacFinish(U, &ctx);
            for (int k = 0; k < 32; ++k) T[k] ^= U[k];
        }
        // The last block may be cut short: with outlen 40 the second pass copies only 8 bytes.
        const size_t clen = std::min<size_t>(outlen - i * 32, 32);
        std::memcpy(out + i * 32, T, clen);
    }
}

// The first PBKDF2 step: the header's block as host-order words. keyed gets
// the HMAC keyed by the header, which the last step uses again.
void HeaderToBlock(const unsigned char* input, ScryptHmacContext& keyed, uint32_t* block) {
    unsigned char bytes[128];
    // At 80 bytes the header exceeds SHA-256's 64-byte block, so ScryptHmacInit keys with its
    // digest. Keeping the keyed state spares BlockToHash that work.
    ScryptHmacInit(&keyed, input, 80);
    Pbkdf2FromKeyed(keyed, input, 80, 1, bytes, sizeof(bytes));
    for (size_t k = 0; k < scrypt::BLOCK_WORDS; ++k) block[k] = ReadLE32(bytes + 4 * k);
}

// The last PBKDF2 step, salted with the mixed block.
void BlockToHash(const ScryptHmacContext& keyed, const uint32_t* block, unsigned char* output) {
    unsigned char bytes[128];
    for (size_t k = 0; k < scrypt::BLOCK_WORDS; ++k) WriteLE32(bytes + 4 * k, block[k]);
    // 32 bytes are exactly one PBKDF2 block, so with one iteration this is a single HMAC over the
    // 128 bytes and the counter.
    Pbkdf2FromKeyed(keyed, bytes, sizeof(bytes), 1, output, 32);
}

// Hashes one header in three steps. The scratchpad must be 64-byte aligned and hold one lane,
// SCRATCHPAD_WORDS_PER_LANE words. keyed must live until the last step, since the header itself is
// not read again.
void HashOne(const unsigned char* input, unsigned char* output, uint32_t* scratchpad) {
    ScryptHmacContext keyed;
    uint32_t block[scrypt::BLOCK_WORDS];
    HeaderToBlock(input, keyed, block);
    scrypt::MixPortable(block, scratchpad);
    BlockToHash(keyed, block, output);
}

// One lane: its 1 x 1 transpose leaves the word where it is.
[[gnu::always_inline]] inline void OneLaneTranspose(uint32_t*) {}

// The self-test's headers: byte b of header l is 80 l + b (mod 256), so
// every lane of a batch gets a different header.
// clang-format off
constexpr unsigned char KNOWN_HASHES[MAX_LANES][32] = {
    {0xbc, 0x54, 0x0a, 0x1a, 0x80, 0x1d, 0xf9, 0x6e, 0x49, 0x30, 0x05, 0xc7, 0x1e, 0x01, 0x0e, 0x2d,
     0x38, 0x76, 0x07, 0xfb, 0xf0, 0xfe, 0xc4, 0x16, 0xfd, 0x3c, 0x26, 0x45, 0xaa, 0x1b, 0xa9, 0xd2},
    {0x2e, 0x17, 0xda, 0x13, 0x65, 0x56, 0x4f, 0x9c, 0x6f, 0x19, 0xe5, 0xcb, 0x16, 0x8c, 0xff, 0x06,
     0x27, 0xa2, 0x84, 0xb3, 0x2b, 0xa5, 0x1a, 0xa8, 0x09, 0x8e, 0x60, 0xd2, 0x87, 0xa7, 0x82, 0xd6},
    {0x91, 0x20, 0xb9, 0x6e, 0x0c, 0x54, 0x56, 0xd5, 0xc2, 0xb6, 0x61, 0x66, 0x2f, 0xd8, 0x23, 0x0b,
     0x31, 0x7a, 0x79, 0x65, 0x7f, 0xa3, 0x56, 0xad, 0xa4, 0x07, 0xb9, 0xd7, 0xe0, 0xe6, 0xd6, 0xca},
    {0x66, 0x55, 0xc9, 0x10, 0x5c, 0x64, 0x93, 0x2b, 0x64, 0x10, 0x9d, 0x48, 0xd3, 0x58, 0xea, 0x31,
     0x0e, 0xe1, 0xe3, 0xca, 0xd0, 0x18, 0x2d, 0x5a, 0x0d, 0xb5, 0x4c, 0x23, 0xfc, 0x86, 0x15, 0x85},
    {0x06, 0x10, 0x31, 0x55, 0x09, 0x7f, 0x36, 0xcb, 0x26, 0x99, 0xad, 0xb0, 0x06, 0x02, 0x2a, 0x14,
     0x86, 0xc0, 0xc2, 0x92, 0x7f, 0x8d, 0x48, 0x0e, 0x98, 0x77, 0xfe, 0xd7, 0x51, 0xd8, 0xf0, 0xb0},
    {0x76, 0x77, 0xce, 0x10, 0x37, 0x69, 0x98, 0x4a, 0x5a, 0x32, 0x0f, 0xba, 0x75, 0x63, 0xa8, 0xdf,
     0x1c, 0xab, 0xbd, 0xef, 0x80, 0x44, 0x30, 0x00, 0x90, 0xbf, 0x09, 0xad, 0xfc, 0x6b, 0x8b, 0x68},
    {0x50, 0x59, 0x6e, 0xc1, 0xd4, 0xa8, 0xac, 0xba, 0x78, 0x2f, 0xa5, 0xc4, 0x3a, 0xc3, 0xc2, 0x80,
     0x76, 0x29, 0xbd, 0x64, 0x49, 0x78, 0x9d, 0xa0, 0x83, 0xf8, 0x91, 0x66, 0x16, 0x28, 0x58, 0x3f},
    {0x28, 0x07, 0x6d, 0xac, 0x45, 0x9a, 0x17, 0x73, 0x52, 0x0e, 0x28, 0x46, 0xe3, 0x26, 0xa2, 0x6a,
     0x05, 0xce, 0xdf, 0xa6, 0x52, 0x66, 0xe4, 0x09, 0xa8, 0xc7, 0xc9, 0xb1, 0x93, 0x56, 0x0e, 0x0f},
    {0x65, 0xf4, 0x6e, 0x7f, 0x97, 0x70, 0x4e, 0x60, 0xc5, 0x11, 0x1b, 0x8e, 0xa7, 0xa9, 0xb0, 0x36,
     0xc9, 0x31, 0xa5, 0x70, 0x67, 0xe2, 0x1f, 0x66, 0x7f, 0x85, 0x07, 0xb8, 0xe1, 0xe7, 0x27, 0x42},
    {0x73, 0xed, 0x70, 0x9c, 0x16, 0xed, 0xc9, 0xad, 0x8b, 0x4f, 0x4c, 0xe8, 0x5f, 0xe7, 0x33, 0xfe,
     0x18, 0x54, 0xcf, 0x80, 0x49, 0x97, 0x80, 0x3b, 0x84, 0x95, 0x40, 0xc3, 0x79, 0x2d, 0x51, 0x19},
    {0x0a, 0x37, 0xd8, 0x4a, 0x5c, 0xb4, 0x7e, 0xb4, 0x19, 0xa5, 0xa6, 0x69, 0xf2, 0xf3, 0x2c, 0x5d,
     0x12, 0x67, 0xad, 0x25, 0x60, 0x8e, 0x7d, 0x0f, 0xed, 0x51, 0x81, 0x5f, 0xec, 0xa8, 0xf2, 0x51},
    {0xf1, 0xf5, 0xc9, 0x71, 0x95, 0x99, 0xcd, 0xa0, 0xf4, 0xfb, 0x2d, 0xbd, 0xf9, 0xbb, 0x08, 0xe7,
     0x55, 0x3e, 0xaa, 0x4e, 0x69, 0x0a, 0x68, 0xe7, 0x6e, 0xf8, 0xd9, 0x49, 0x3a, 0x1b, 0x28, 0x33},
    {0xe7, 0xcc, 0x89, 0x71, 0x80, 0xaa, 0x94, 0x66, 0x42, 0x00, 0x62, 0x4f, 0xc9, 0x4c, 0xfb, 0x69,
     0xcb, 0x23, 0xba, 0x77, 0x6f, 0x25, 0x7b, 0xc9, 0x2a, 0x7c, 0xf6, 0x42, 0xe5, 0xa8, 0xc2, 0x05},
    {0xd4, 0x61, 0xb4, 0xf1, 0x87, 0xd9, 0x3f, 0x41, 0x73, 0x89, 0xe8, 0xac, 0x7c, 0x48, 0x8d, 0x8c,
     0x65, 0x22, 0xc3, 0x06, 0xb3, 0xd4, 0x3f, 0xcc, 0x9a, 0xe8, 0x24, 0xa8, 0x14, 0x31, 0x26, 0x5e},
    {0xb2, 0x5e, 0xaf, 0x8e, 0xbd, 0x0f, 0x63, 0xc2, 0xb8, 0x8f, 0xc1, 0x83, 0xd0, 0xc7, 0x96, 0x81,
     0x75, 0xdd, 0x30, 0x3d, 0x16, 0xd7, 0x30, 0x7b, 0xe1, 0xc4, 0x5a, 0x01, 0x38, 0xbb, 0x9e, 0x43},
    {0x5a, 0x7a, 0x6e, 0x73, 0xfa, 0xf1, 0x0c, 0x9a, 0xa8, 0xe7, 0x95, 0x31, 0x61, 0xa4, 0x97, 0x3c,
     0xcc, 0x80, 0xb5, 0x80, 0xcd, 0xe2, 0x8c, 0x2f, 0xe7, 0xbe, 0x76, 0x8b, 0xb4, 0x3c, 0x19, 0x61},
};
// clang-format on

}  // namespace

// Leaves both SHA-256 states one padded key block in: inner ready for the message, outer waiting
// for the inner digest. Copying such a context therefore reuses the keying, which Pbkdf2FromKeyed
// relies on.
void ScryptHmacInit(ScryptHmacContext* context, const unsigned char* key, size_t keylen) {
    unsigned char keyhash[32];
    unsigned char pad[64];

    SHA256_Init(&context->inner);
    // A key of exactly 64 bytes is used as it is; only longer ones are hashed. The inner context
    // is borrowed for that and must be initialised again, because SHA256_Final ends its use.
    if (keylen > 64) {
        SHA256_Update(&context->inner, key, keylen);
        SHA256_Final(keyhash, &context->inner);
        SHA256_Init(&context->inner);
        key = keyhash;
        keylen = 32;
    }

    // Bytes past keylen keep the plain pad value, which equals XOR with a zero-padded key. With
    // keylen 0 the key is never read.
    std::memset(pad, 0x36, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Update(&context->inner, pad, 64);

    SHA256_Init(&context->outer);
    // pad still holds the key mixed with 0x36, so it is refilled before the key goes in again.
    std::memset(pad, 0x5c, 64);
    for (size_t i = 0; i < keylen; ++i) pad[i] ^= key[i];
    SHA256_Update(&context->outer, pad, 64);
}

void ScryptHmacFinish(unsigned char out[32], ScryptHmacContext* context) {
    unsigned char inner[32];
    SHA256_Final(inner, &context->inner);
    SHA256_Update(&context->outer, inner, 32);
    SHA256_Final(out, &context->outer);
}

void Pbkdf2HmacSha256(const unsigned char* password, size_t passwordlen, const unsigned char* salt,
                      size_t saltlen, uint64_t iterations, unsigned char* out, size_t outlen) {
    // The password is processed once here, however many iterations or output blocks follow.
    ScryptHmacContext keyed;
    ScryptHmacInit(&keyed, password, passwordlen);
    Pbkdf2FromKeyed(keyed, salt, saltlen, iterations, out, outlen);
}

void ScryptWithScratchpad(const unsigned char* input, unsigned char* output,
                          unsigned char* scratchpad) {
    HashOne(input, output, AlignScratchpad(scratchpad));
}

void ScryptPowHash(const unsigned char* input, unsigned char* output) {
    // Left uninitialised on purpose: the first loop of LaneMixer::Mix writes all 1024 blocks
    // before the second loop reads any.
    unsigned char scratchpad[SCRYPT_SCRATCHPAD_SIZE];
    ScryptWithScratchpad(input, output, scratchpad);
}

namespace scrypt {

// The single hash mixes scalar words. Its steps form one dependent chain, so
// latency decides: a scalar add, rotate and xor take a cycle each, while
// some processors need two per vector operation (and SSE2 has no rotate),
// which made the 4-lane form of one block slower than plain scalar code.
// Salsa20's four independent quarter-rounds keep the scalar units busy.
void MixPortable(uint32_t* blocks, uint32_t* scratchpad) {
    LaneMixer<uint32_t, OneLaneTranspose>::Mix(blocks, scratchpad);
}

// lanes must equal the W of the mixer behind the routine, because HashHeaders lays out batches and
// callers size scratchpads by it. ChooseBackend recognises PORTABLE by address, so these objects
// are to be referred to, not copied.
const Backend PORTABLE{"portable(1way)", MixPortable, 1};
const Backend SSE2{"sse2(4way)", MixSse2, 4};
const Backend AVX2{"avx2(8way)", MixAvx2, 8};
const Backend AVX512{"avx512(16way)", MixAvx512, 16};

std::vector<const Backend*> UsableBackends(const sha256::ProcessorFeatures& features) {
    constexpr uint32_t OSXSAVE = 1u << 27, AVX = 1u << 28;
    constexpr uint32_t LEAF7_AVX2 = 1u << 5, LEAF7_AVX512F = 1u << 16;
    constexpr uint64_t XMM_YMM_STATE = 0x6, ZMM_STATE = 0xe0;

    const uint32_t ecx = features.leaf1_ecx;
    const uint32_t leaf7_ebx = features.max_basic_leaf >= 7 ? features.leaf7_ebx : 0;
    // Both state bits must be set, hence the comparison with the whole mask: an XCR0 of 0x2 has
    // only the XMM bit and fails, while 0x7 passes.
    const bool ymm_enabled =
        (ecx & OSXSAVE) && (ecx & AVX) && (features.xcr0 & XMM_YMM_STATE) == XMM_YMM_STATE;
    const bool avx2 = ymm_enabled && (leaf7_ebx & LEAF7_AVX2);
    const bool avx512 =
        avx2 && (leaf7_ebx & LEAF7_AVX512F) && (features.xcr0 & ZMM_STATE) == ZMM_STATE;

    // The order of insertion is the order of preference, as ChooseBackend takes the first that
    // passes. Since avx512 implies avx2, a narrower fallback always follows a wider entry.
    std::vector<const Backend*> backends;
    if (avx512) backends.push_back(&AVX512);
    if (avx2) backends.push_back(&AVX2);
    backends.push_back(&SSE2);
    backends.push_back(&PORTABLE);
    return backends;
}

// Takes batches while at least MIN_BATCH headers remain, then hashes the rest singly. With 16
// lanes, 20 headers make a batch of 16 and a part-filled batch of 4, whereas 18 make a batch of 16
// and two single hashes. A one-lane back end skips the batch loop entirely.
void HashHeaders(const Backend& backend, const unsigned char* inputs, size_t count,
                 unsigned char* outputs, uint32_t* scratchpad) {
    const size_t lanes = backend.lanes;
    assert(lanes <= MAX_LANES);
    while (count >= MIN_BATCH && lanes > 1) {
        const size_t n = std::min(count, lanes);
        ScryptHmacContext keyed[MAX_LANES];
        // Lanes without a header mix zeros; their results are dropped.
        uint32_t blocks[MAX_LANES * BLOCK_WORDS] = {};
        for (size_t l = 0; l < n; ++l) HeaderToBlock(inputs + 80 * l, keyed[l], blocks + 32 * l);
        // The routine mixes all its lanes even when n is smaller, so blocks and the scratchpad
        // must cover backend.lanes, not n.
        backend.mix(blocks, scratchpad);
        for (size_t l = 0; l < n; ++l) BlockToHash(keyed[l], blocks + 32 * l, outputs + 32 * l);
        inputs += 80 * n;
        outputs += 32 * n;
        count -= n;
    }
    // The single hash needs one lane's worth of memory, so it reuses the start of the batch
    // scratchpad.
    for (; count > 0; --count, inputs += 80, outputs += 32) HashOne(inputs, outputs, scratchpad);
}

// The words are left uninitialised, as mixing fills them before reading. The size is 32768 words,
// or 128 KiB, per lane.
Scratchpad::Scratchpad(size_t lanes)
    : m_words(new (std::align_val_t(64)) uint32_t[lanes * SCRATCHPAD_WORDS_PER_LANE]) {}

// Memory from the aligned new[] must go back through the delete[] with the same alignment, which
// unique_ptr's default deleter would not guarantee.
void Scratchpad::AlignedDelete::operator()(uint32_t* words) const {
    ::operator delete[](words, std::align_val_t(64));
}

bool SelfTest(const Backend& backend) {
    unsigned char inputs[MAX_LANES * 80];
    // The conversion wraps at 256, so header 4, starting at byte 320, begins with 64.
    for (size_t i = 0; i < sizeof(inputs); ++i) inputs[i] = static_cast<unsigned char>(i);
    unsigned char outputs[MAX_LANES * 32];
    const Scratchpad scratchpad(backend.lanes);
    // A count equal to the lane count fills one batch exactly, so a vector back end's answers come
    // from its own routine and not from the single-hash tail. A 4-lane back end is compared with
    // the first four stored hashes.
    HashHeaders(backend, inputs, backend.lanes, outputs, scratchpad.get());
    return std::memcmp(outputs, KNOWN_HASHES, 32 * backend.lanes) == 0;
}

// The result refers to the back end itself and not to the list, so the list may be a temporary, as
// it is in SelectedBackend.
const Backend& ChooseBackend(const std::vector<const Backend*>& usable,
                             bool (*self_test)(const Backend&)) {
    for (const Backend* backend : usable) {
        if (backend == &PORTABLE || self_test(*backend)) return *backend;
    }
    // Reached when the list is empty, or when it lacks PORTABLE and each entry fails.
    return PORTABLE;
}

const Backend& SelectedBackend() {
    // A local static is initialised once, with concurrent first callers waiting for it. If the
    // self-test's scratchpad cannot be allocated, the exception leaves it uninitialised and the
    // next call tries again.
    static const Backend& selected =
        ChooseBackend(UsableBackends(sha256::ReadProcessorFeatures()), SelfTest);
    return selected;
}

}  // namespace scrypt

// m_backend is declared before m_scratchpad and so is initialised first; the scratchpad's size
// depends on that order.
ScryptBatchHasher::ScryptBatchHasher()
    : m_backend(scrypt::SelectedBackend()),
      m_scratchpad(std::make_unique<scrypt::Scratchpad>(m_backend.lanes)) {}

// Defined here because scrypt.h only forward-declares Scratchpad, and unique_ptr needs the
// complete type to delete it.
ScryptBatchHasher::~ScryptBatchHasher() = default;

void ScryptBatchHasher::Hash(const unsigned char* inputs, size_t count, unsigned char* outputs) {
    scrypt::HashHeaders(m_backend, inputs, count, outputs, m_scratchpad->get());
}

const char* ScryptBatchHasher::Implementation() const { return m_backend.name; }
