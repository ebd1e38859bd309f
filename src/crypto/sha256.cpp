// SHA-256: the hasher, the portable routines, the slots, the choice of
// routines and its self-test.
#include <cpuid.h>
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <crypto/sha256_lanes.h>
#include <crypto/sha256_routines.h>

#include <array>
#include <cassert>
#include <cstring>

namespace sha256 {
namespace {

// Double hash of one 64-byte input by three one-block compressions.
template <TransformFn TRANSFORM>
void Sha256dTransform64OverTransform(unsigned char* out, const unsigned char* in) {
    // The second block of every 64-byte message: 0x80, zeros, bit length 512.
    static constexpr auto PADDING_64 = [] {
        // The braces zero the whole array, so only the nonzero bytes need setting. The block is
        // built at compile time and shared by all calls.
        std::array<unsigned char, 64> block{};
        block[0] = 0x80;
        // The length is a 64-bit big-endian number in bytes 56 to 63. 512 is 0x0200, so byte 62
        // holds 2 and byte 63 stays 0.
        block[62] = 0x02;
        return block;
    }();
    uint32_t state[8];
    std::memcpy(state, INITIAL_STATE, sizeof(state));
    TRANSFORM(state, in, 1);
    // A 64-byte message fills its block completely, so the padding needs a compression of its own.
    TRANSFORM(state, PADDING_64.data(), 1);

    // The 32-byte digest, 0x80 and the bit length 256.
    unsigned char block[64] = {};
    // The second hash takes the first digest as bytes, hence the big-endian conversion of the
    // state words.
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, state[i]);
    block[32] = 0x80;
    // 256 is 0x0100, which puts 1 in byte 62. Digest and padding fit in one block here.
    block[62] = 0x01;
    // The outer hash is a new message and starts from the initial value, not from the inner
    // result.
    std::memcpy(state, INITIAL_STATE, sizeof(state));
    TRANSFORM(state, block, 1);
    // The output is written only after the last read of in, so out may equal in.
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, state[i]);
}

}  // namespace

// Portable compression of count consecutive blocks. With count 0 the state comes back unchanged,
// which row 0 of SelfTest checks for whichever routine is installed.
void Sha256Transform(uint32_t* state, const unsigned char* blocks, size_t count) {
    // Through a copy: the state need not be aligned.
    uint32_t s[8];
    std::memcpy(s, state, sizeof(s));
    for (; count > 0; --count, blocks += 64) {
        uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
        uint32_t w0 = ReadBE32(blocks), w1 = ReadBE32(blocks + 4), w2 = ReadBE32(blocks + 8),
                 w3 = ReadBE32(blocks + 12), w4 = ReadBE32(blocks + 16), w5 = ReadBE32(blocks + 20),
                 w6 = ReadBE32(blocks + 24), w7 = ReadBE32(blocks + 28), w8 = ReadBE32(blocks + 32),
                 w9 = ReadBE32(blocks + 36), w10 = ReadBE32(blocks + 40),
                 w11 = ReadBE32(blocks + 44), w12 = ReadBE32(blocks + 48),
                 w13 = ReadBE32(blocks + 52), w14 = ReadBE32(blocks + 56),
                 w15 = ReadBE32(blocks + 60);

        // Step 0 stands alone, with its round constant already added to w0. Together with the 15
        // steps of the next call it uses up the 16 message words.
        Round(a, b, c, d, e, f, g, h, w0 + 0x428a2f98u);
        MessageSteps1To15(a, b, c, d, e, f, g, h, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11, w12,
                          w13, w14, w15);
        // Three runs of 16 steps complete the 64, the template argument being the first step of
        // each run. Every run builds on the schedule words of the one before, so their order is
        // fixed.
        ScheduledSteps<16>(a, b, c, d, e, f, g, h, w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11,
                           w12, w13, w14, w15);
        ScheduledSteps<32>(a, b, c, d, e, f, g, h, w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11,
                           w12, w13, w14, w15);
        ScheduledSteps<48>(a, b, c, d, e, f, g, h, w0, w1, w2, w3, w4, w5, w6, w7, w8, w9, w10, w11,
                           w12, w13, w14, w15);

        // The block's result is added to the state it started from, modulo 2^32; the next block
        // starts from these sums.
        s[0] += a;
        s[1] += b;
        s[2] += c;
        s[3] += d;
        s[4] += e;
        s[5] += f;
        s[6] += g;
        s[7] += h;
    }
    std::memcpy(state, s, sizeof(s));
}

// Runs the shared lane code with plain 32-bit words, that is, with a single lane. All 64 input
// bytes are in words before out is touched.
void Sha256dTransform64(unsigned char* out, const unsigned char* in) {
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) words[i] = ReadBE32(in + 4 * i);
    uint32_t digest[8];
    DoubleSha256Lanes(digest, words);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, digest[i]);
}

// Gives the SSE4 compression the signature of a double-hash slot. The routine is fixed as a
// template argument, so the call does not go through g_sha256_transform.
void Sha256dTransform64ViaSse4(unsigned char* out, const unsigned char* in) {
    Sha256dTransform64OverTransform<Sha256TransformSse4>(out, in);
}

void Sha256dTransform64ViaShaNi(unsigned char* out, const unsigned char* in) {
    Sha256dTransform64OverTransform<Sha256TransformShaNi>(out, in);
}

// Constant-initialised, so valid before any dynamic initialiser runs.
constinit TransformFn g_sha256_transform = Sha256Transform;
// Must never be null: Sha256dOf64ByteBlocks calls it unchecked for whatever the wider routines
// leave over.
constinit DoubleHash64Fn g_sha256d64 = Sha256dTransform64;
// In the multi-way slots null means that no routine of that width is installed; callers test for
// it.
constinit DoubleHash64Fn g_sha256d64_2way = nullptr;
constinit DoubleHash64Fn g_sha256d64_4way = nullptr;
constinit DoubleHash64Fn g_sha256d64_8way = nullptr;

// Collects the raw CPUID and XCR0 values and leaves their judgement to ChooseRoutines. Fields that
// cannot be read keep their defaults.
ProcessorFeatures ReadProcessorFeatures() {
    ProcessorFeatures features;
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid_count(0, 0, &eax, &ebx, &ecx, &edx)) return features;
    // Leaf 0 reports the highest basic leaf in eax. It has to be known first, since higher leaves
    // may be requested only up to that number.
    features.max_basic_leaf = eax;
    if (features.max_basic_leaf < 1) return features;
    __get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx);
    features.leaf1_ecx = ecx;
    constexpr uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
    // ChooseRoutines looks at leaf 7 only when SSE4.1 is present, so skipping the read otherwise
    // loses nothing.
    if ((features.leaf1_ecx & SSE41) && features.max_basic_leaf >= 7) {
        __get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx);
        features.leaf7_ebx = ebx;
    }
    // xgetbv raises an invalid-opcode fault unless the system has enabled XSAVE, which the OSXSAVE
    // bit reports. The test must therefore come before the instruction.
    if ((features.leaf1_ecx & OSXSAVE) && (features.leaf1_ecx & AVX)) {
        uint32_t lo, hi;
        // Spelled out so that this unit needs no -mxsave.
        __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        // The register arrives in two halves, edx above eax. Widening hi before the shift keeps
        // its bits.
        features.xcr0 = (uint64_t{hi} << 32) | lo;
    }
    return features;
}

// Depends on its argument alone and installs nothing, so a choice can be examined for any made-up
// processor.
RoutineSet ChooseRoutines(const ProcessorFeatures& features) {
    constexpr uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
    constexpr uint32_t AVX2 = 1u << 5, SHA = 1u << 29;
    // Bits 1 and 2 of XCR0: the system saves the XMM and the YMM registers. Both are needed, so
    // 0x7 passes, while 0x3 leaves only 0x2 after the mask and fails.
    constexpr uint64_t XMM_YMM_STATE = 0x6;

    RoutineSet set;
    const uint32_t ecx = features.leaf1_ecx;
    // SSE4.1 is the minimum for every faster routine, the SHA one included. Without it the default
    // set is returned.
    if (!(ecx & SSE41)) return set;
    // A leaf 7 value counts only if the processor reports that leaf; otherwise its bits are taken
    // as 0.
    const uint32_t leaf7_ebx = features.max_basic_leaf >= 7 ? features.leaf7_ebx : 0;
    const bool avx_enabled =
        (ecx & OSXSAVE) && (ecx & AVX) && (features.xcr0 & XMM_YMM_STATE) == XMM_YMM_STATE;

    // The SHA instructions win even where AVX2 is available too. The early return leaves the 4-way
    // and 8-way entries at their defaults.
    if (leaf7_ebx & SHA) {
        set.transform = Sha256TransformShaNi;
        set.d64 = Sha256dTransform64ViaShaNi;
        set.d64_2way = Sha256dTransform64x2ShaNi;
        set.description = "shani(1way,2way)";
        return set;
    }
    set.transform = Sha256TransformSse4;
    set.d64 = Sha256dTransform64ViaSse4;
    set.description = "sse4(1way)";
    set.d64_4way = Sha256dTransform64x4;
    set.description += ",sse41(4way)";
    // The processor's AVX2 bit is not enough: if the system has not enabled YMM state, the
    // instructions fault.
    if ((leaf7_ebx & AVX2) && avx_enabled) {
        set.d64_8way = Sha256dTransform64x8;
        set.description += ",avx2(8way)";
    }
    return set;
}

// Five separate plain stores without a lock, so no other thread may be hashing meanwhile. Entries
// that are null in the set also clear their slots.
void InstallRoutines(const RoutineSet& set) {
    g_sha256_transform = set.transform;
    g_sha256d64 = set.d64;
    g_sha256d64_2way = set.d64_2way;
    g_sha256d64_4way = set.d64_4way;
    g_sha256d64_8way = set.d64_8way;
}

// The slots carry no text, so description keeps its default here.
RoutineSet InstalledRoutines() {
    RoutineSet set;
    set.transform = g_sha256_transform;
    set.d64 = g_sha256d64;
    set.d64_2way = g_sha256d64_2way;
    set.d64_4way = g_sha256d64_4way;
    set.d64_8way = g_sha256d64_8way;
    return set;
}

// Tests what is in the slots at the time of the call, not a set passed in, so installation has to
// come first.
bool SelfTest() {
    // The leading "-" puts the text handed to the routines off the array's
    // own (aligned) start.
    static const char TEXT[] =
        "-"
        "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
        "incididunt ut labore et dolore magna aliqua. Et molestie ac feugiat sed lectus "
        "vestibulum mattis ullamcorper. Morbi blandit cursus risus at ultrices mi tempus "
        "imperdiet nulla. Nunc congue nisi vita suscipit tellus mauris. Imperdiet proin "
        "fermentum leo vel orci. Massa tempor nec feugiat nisl pretium fusce id velit. Telus "
        "in metus vulputate eu scelerisque felis. Mi tempus imperdiet nulla malesuada "
        "pellentesque. Tristique magna sit.";
    // The dash, eight 64-byte blocks and the terminating zero: 514 bytes.
    static_assert(sizeof(TEXT) == 1 + 512 + 1);

    // Row i: the state after i bare compressions of the text from the initial
    // hash value.
    // clang-format off
    static constexpr uint32_t STATES[9][8] = {
        {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
         0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u},
        {0x91f8ec6bu, 0x4da10fe3u, 0x1c9c292cu, 0x45e18185u,
         0x435cc111u, 0x3ca26f09u, 0xeb954caeu, 0x402a7069u},
        {0xcabea5acu, 0x374fb97cu, 0x182ad996u, 0x7bd69cbfu,
         0x450ff900u, 0xc1d2be8au, 0x6a41d505u, 0xe6212dc3u},
        {0xbcff09d6u, 0x3e76f36eu, 0x3ecb2501u, 0x78866e97u,
         0xe1c1e2fdu, 0x32f4eaffu, 0x8aa6c4e5u, 0xdfc024bcu},
        {0xa08c5d94u, 0x0a862f93u, 0x6b7f2f40u, 0x8f9fae76u,
         0x6d40439fu, 0x79dcee0cu, 0x3e39ff3au, 0xdc3bdbb1u},
        {0x216a0895u, 0x9f1a3662u, 0xe99946f9u, 0x87ba4364u,
         0x0fb5db2cu, 0x12bed3d3u, 0x6689c0c7u, 0x292f1b04u},
        {0xca3067f8u, 0xbc8c2656u, 0x37cb7e0du, 0x9b6b8b0fu,
         0x46dc380bu, 0xf1287f57u, 0xc42e4b23u, 0x3fefe94du},
        {0x3e4c4039u, 0xbb6fca8cu, 0x6f27d2f7u, 0x301e44a4u,
         0x8352ba14u, 0x5769ce37u, 0x48a1155fu, 0xc0e1c4c6u},
        {0xfe2fa9ddu, 0x69d0862bu, 0x1ae0db23u, 0x471f9244u,
         0xf55c0145u, 0xc30f9c3bu, 0x40a84ea0u, 0x5b8a266cu},
    };

    // Digest j: the double SHA-256 of text bytes 64j to 64j+63.
    static constexpr char DIGESTS[] =
        "\x09\x3a\xc4\xd0\x0f\xf7\x57\xe1\x72\x85\x79\x42\xfe\xe7\xe0\xa0"
        "\xfc\x52\xd7\xdb\x07\x63\x45\xfb\x53\x14\x7d\x17\x22\x86\xf0\x52"
        "\x48\xb6\x11\x9e\x6e\x48\x81\x6d\xcc\x57\x1f\xb2\x97\xa8\xd5\x25"
        "\x9b\x82\xaa\x89\xe2\xfd\x2d\x56\xe8\x28\x83\x0b\xe2\xfa\x53\xb7"
        "\xd6\x6b\x07\x85\x83\xb0\x10\xa2\xf5\x51\x3c\xf9\x60\x03\xab\x45"
        "\x6c\x15\x6e\xef\xb5\xac\x3e\x6c\xdf\xb4\x92\x22\x2d\xce\xbf\x3e"
        "\xe9\xe5\xf6\x29\x0e\x01\x4f\xd2\xd4\x45\x65\xb3\xbb\xf2\x4c\x16"
        "\x37\x50\x3c\x6e\x49\x8c\x5a\x89\x2b\x1b\xab\xc4\x37\xd1\x46\xe9"
        "\x3d\x0e\x85\xa2\x50\x73\xa1\x5e\x54\x37\xd7\x94\x17\x56\xc2\xd8"
        "\xe5\x9f\xed\x4e\xae\x15\x42\x06\x0d\x74\x74\x5e\x24\x30\xce\xd1"
        "\x9e\x50\xa3\x9a\xb8\xf0\x4a\x57\x69\x78\x67\x12\x84\x58\xbe\xc7"
        "\x36\xaa\xee\x7c\x64\xa3\x76\xec\xff\x55\x41\x00\x2a\x44\x68\x4d"
        "\xb6\x53\x9e\x1c\x95\xb7\xca\xdc\x7f\x7d\x74\x27\x5c\x8e\xa6\x84"
        "\xb5\xac\x87\xa9\xf3\xff\x75\xf2\x34\xcd\x1a\x3b\x82\x2c\x2b\x4e"
        "\x6a\x46\x30\xa6\x89\x86\x23\xac\xf8\xa5\x15\xe9\x0a\xaa\x1e\x9a"
        "\xd7\x93\x6b\x28\xe4\x3b\xfd\x59\xc6\xed\x7c\x5f\xa5\x41\xcb\x51";
    // Eight digests of 32 bytes, enough for the widest routine, plus the terminator.
    static_assert(sizeof(DIGESTS) == 256 + 1);
    // clang-format on

    const unsigned char* data = reinterpret_cast<const unsigned char*>(TEXT) + 1;

    // Each pass starts afresh and hands over i blocks in one call. Counts from 2 up also show
    // whether the state is carried correctly between blocks.
    for (size_t i = 0; i <= 8; ++i) {
        uint32_t state[8];
        std::memcpy(state, INITIAL_STATE, sizeof(state));
        g_sha256_transform(state, data, i);
        if (std::memcmp(state, STATES[i], sizeof(state)) != 0) return false;
    }

    unsigned char out[256];
    g_sha256d64(out, data);
    if (std::memcmp(out, DIGESTS, 32) != 0) return false;
    const struct {
        DoubleHash64Fn fn;
        size_t ways;
    } multi[] = {{g_sha256d64_2way, 2}, {g_sha256d64_4way, 4}, {g_sha256d64_8way, 8}};
    for (const auto& [fn, ways] : multi) {
        // An empty slot is a valid choice, not a failure.
        if (!fn) continue;
        fn(out, data);
        // An n-way routine must match the first n digests: 64 bytes for two ways, all 256 for
        // eight.
        if (std::memcmp(out, DIGESTS, 32 * ways) != 0) return false;
    }
    return true;
}

}  // namespace sha256

using namespace sha256;

namespace {

// Through the slot on every call: the routine may be replaced at start-up.
void InstalledTransform(uint32_t* state, const unsigned char* blocks, size_t count) {
    // The buffer takes its block function as a template argument, fixed at compile time. This
    // wrapper supplies a constant function for a slot whose content is known only at run time.
    g_sha256_transform(state, blocks, count);
}

}  // namespace

Sha256Hasher::Sha256Hasher() { std::memcpy(m_state, INITIAL_STATE, sizeof(m_state)); }

Sha256Hasher& Sha256Hasher::Update(const unsigned char* data, size_t len) {
    m_input.Write<InstalledTransform>(m_state, data, len);
    return *this;
}

void Sha256Hasher::Finish(unsigned char hash[OUTPUT_SIZE]) {
    // The state is the digest only once the padding has been compressed.
    m_input.Pad<InstalledTransform>(m_state);
    for (int i = 0; i < 8; ++i) WriteBE32(hash + 4 * i, m_state[i]);
}

Sha256Hasher& Sha256Hasher::Reset() {
    std::memcpy(m_state, INITIAL_STATE, sizeof(m_state));
    // Without this, bytes of the previous message would carry over into the next one.
    m_input.Clear();
    return *this;
}

void Sha256Hasher::Cleanse() {
    // Unlike a plain memset, explicit_bzero is not optimised away when the memory is not read
    // again. It leaves zeros, not the initial hash value, hence the Reset before further use.
    explicit_bzero(m_state, sizeof(m_state));
    m_input.Cleanse();
}

std::string Sha256SelectImplementation() {
    const RoutineSet set = ChooseRoutines(ReadProcessorFeatures());
    // The order matters: SelfTest reads the slots and so checks the routines just installed.
    InstallRoutines(set);
    assert(SelfTest());
    return set.description;
}

void Sha256dOf64ByteBlocks(unsigned char* out, const unsigned char* in, size_t blocks) {
    // Widest first; each routine reads its whole batch before writing, and
    // out never overtakes in, so in-place use is sound.
    if (g_sha256d64_8way) {
        // Eight inputs take 512 bytes and give 256. With 8-way and 4-way installed, 15 blocks go
        // as 8, then 4, then 3 single ones.
        for (; blocks >= 8; blocks -= 8, out += 256, in += 512) g_sha256d64_8way(out, in);
    }
    if (g_sha256d64_4way) {
        for (; blocks >= 4; blocks -= 4, out += 128, in += 256) g_sha256d64_4way(out, in);
    }
    if (g_sha256d64_2way) {
        // With the SHA routines this is the only multi-way loop that runs: 15 blocks make seven
        // pairs and one single.
        for (; blocks >= 2; blocks -= 2, out += 64, in += 128) g_sha256d64_2way(out, in);
    }
    // Handles the remainder, or the whole input when no wider routine is installed. Zero blocks
    // write nothing.
    for (; blocks > 0; --blocks, out += 32, in += 64) g_sha256d64(out, in);
}
