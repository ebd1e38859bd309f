// The routines behind Sha256Hasher and Sha256dOf64ByteBlocks, the five
// process-wide slots that hold the chosen ones, and the choice itself.
//
// This header is for the SHA-256 units and their tests; the rest of the
// program uses crypto/sha256.h. The processor-specific routines may only be
// called on a processor that has their instruction-set extension: reach them
// through the slots, which Sha256SelectImplementation fills after checking.
//
// All routines are pure functions of their arguments (safe to call from any
// number of threads at once), need no alignment, cannot fail and allocate
// nothing. Every double-hash routine reads its whole input before it writes
// any output, so out may equal in.
#ifndef TARNVALE_CRYPTO_SHA256_ROUTINES_H
#define TARNVALE_CRYPTO_SHA256_ROUTINES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace sha256 {

// Compresses count consecutive 64-byte blocks (message words big-endian)
// into the eight host-order state words; count 0 leaves the state as it is.
using TransformFn = void (*)(uint32_t* state, const unsigned char* blocks, size_t count);
// Writes SHA-256(SHA-256(x)) for k consecutive 64-byte inputs x into k
// consecutive 32-byte digests (k = 1, 2, 4 or 8, fixed per routine).
using DoubleHash64Fn = void (*)(unsigned char* out, const unsigned char* in);

// The slots. They start out holding the portable routines (static data, so
// hashing works during static initialisation) and the multi-way slots empty.
// Sha256SelectImplementation writes them once at start-up, before any
// other thread runs; afterwards they are only read.
extern TransformFn g_sha256_transform;
extern DoubleHash64Fn g_sha256d64;
extern DoubleHash64Fn g_sha256d64_2way;
extern DoubleHash64Fn g_sha256d64_4way;
extern DoubleHash64Fn g_sha256d64_8way;

// Portable routines: usable on every processor.
void Sha256Transform(uint32_t* state, const unsigned char* blocks, size_t count);
void Sha256dTransform64(unsigned char* out, const unsigned char* in);

// SSE4.1 (sha256_sse4.cpp, sha256_sse41.cpp).
void Sha256TransformSse4(uint32_t* state, const unsigned char* blocks, size_t count);
void Sha256dTransform64ViaSse4(unsigned char* out, const unsigned char* in);
void Sha256dTransform64x4(unsigned char* out, const unsigned char* in);

// AVX2 with the operating system's YMM state enabled (sha256_avx2.cpp).
void Sha256dTransform64x8(unsigned char* out, const unsigned char* in);

// SSE4.1 and the SHA extensions (sha256_shani.cpp).
void Sha256TransformShaNi(uint32_t* state, const unsigned char* blocks, size_t count);
void Sha256dTransform64ViaShaNi(unsigned char* out, const unsigned char* in);
void Sha256dTransform64x2ShaNi(unsigned char* out, const unsigned char* in);

// The processor-identification words the choice depends on. Fields that were
// not queried are zero: leaf 7 is read only when leaf 0 reports it and leaf 1
// reports SSE4.1, the extended control register only when leaf 1 reports both
// OSXSAVE and AVX.
struct ProcessorFeatures {
    uint32_t max_basic_leaf = 0;  // leaf 0, EAX
    uint32_t leaf1_ecx = 0;
    uint32_t leaf7_ebx = 0;  // leaf 7, sub-leaf 0
    uint64_t xcr0 = 0;       // XGETBV index 0
};

// Queries this processor.
ProcessorFeatures ReadProcessorFeatures();

// A complete assignment of the five slots with the text that names it.
struct RoutineSet {
    TransformFn transform = Sha256Transform;
    DoubleHash64Fn d64 = Sha256dTransform64;
    DoubleHash64Fn d64_2way = nullptr;
    DoubleHash64Fn d64_4way = nullptr;
    DoubleHash64Fn d64_8way = nullptr;
    std::string description = "standard";
};

// The routines for a processor with these features; pure, so that any
// processor can be described to it. It disregards leaf 7 when the highest
// basic leaf is below 7, because such a processor answers a leaf-7 query with
// the data of another leaf.
RoutineSet ChooseRoutines(const ProcessorFeatures& features);

// Stores the set into the slots. Only for start-up (before other threads run)
// and for tests, which must restore the previous slots afterwards.
void InstallRoutines(const RoutineSet& set);

// The slots as they are now (description left at its default).
RoutineSet InstalledRoutines();

// True when every filled slot reproduces the stored known answers.
bool SelfTest();

}  // namespace sha256

#endif  // TARNVALE_CRYPTO_SHA256_ROUTINES_H
