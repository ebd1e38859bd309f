// The back ends behind ScryptBatchHasher: routines that run scrypt's
// memory-hard mixing (ROMix, N = 1024, r = 1) over several blocks at once,
// one block per vector lane, and the run-time choice among them.
//
// This header is for the scrypt units and their tests; the rest of the
// program uses crypto/scrypt.h. A processor-specific routine may only run on
// a processor that has its instruction-set extension and whose operating
// system saves the registers it uses: reach them through SelectedBackend(),
// which checks both and the routine's known answers.
//
// The mixing routines are pure functions of their arguments (safe to call
// from any number of threads at once, each with its own scratchpad), cannot
// fail and allocate nothing.
#ifndef TARNVALE_CRYPTO_SCRYPT_ROUTINES_H
#define TARNVALE_CRYPTO_SCRYPT_ROUTINES_H

#include <crypto/sha256_routines.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace scrypt {

// One 128-byte scrypt block as 32 host-order words (the PBKDF2 output read
// little-endian), and the scratchpad one lane needs: 1024 such blocks.
constexpr size_t BLOCK_WORDS = 32;
constexpr size_t SCRATCHPAD_WORDS_PER_LANE = 1024 * BLOCK_WORDS;

// Mixes `lanes` blocks in place, block l at blocks + 32 l (any alignment).
// scratchpad: lanes * SCRATCHPAD_WORDS_PER_LANE words, 64-byte aligned; its
// contents are overwritten.
using MixFn = void (*)(uint32_t* blocks, uint32_t* scratchpad);

// Portable, one lane: the routine of the single hash. Usable everywhere.
void MixPortable(uint32_t* blocks, uint32_t* scratchpad);
// SSE2, 4 lanes (scrypt_sse2.cpp); SSE2 is part of x86-64.
void MixSse2(uint32_t* blocks, uint32_t* scratchpad);
// AVX2, 8 lanes (scrypt_avx2.cpp).
void MixAvx2(uint32_t* blocks, uint32_t* scratchpad);
// AVX-512F, 16 lanes (scrypt_avx512.cpp).
void MixAvx512(uint32_t* blocks, uint32_t* scratchpad);

// A scratchpad for `lanes` lanes on the heap, 64-byte aligned, owned by
// this object. The constructor throws std::bad_alloc when memory is short.
class Scratchpad {
public:
    explicit Scratchpad(size_t lanes);
    uint32_t* get() const { return m_words.get(); }

private:
    struct AlignedDelete {
        void operator()(uint32_t* words) const;
    };
    std::unique_ptr<uint32_t[], AlignedDelete> m_words;
};

struct Backend {
    const char* name;  // e.g. "avx512(16way)"
    MixFn mix;
    size_t lanes;
};

extern const Backend PORTABLE;  // "portable(1way)"
extern const Backend SSE2;      // "sse2(4way)"
extern const Backend AVX2;      // "avx2(8way)"
extern const Backend AVX512;    // "avx512(16way)"

// The back ends a processor with these features can run, widest first and
// always ending with PORTABLE. AVX2 needs leaf 7 EBX bit 5 with AVX present
// and enabled (leaf 1 ECX bits 27 and 28, XCR0 bits 1 and 2); AVX-512 needs
// that and leaf 7 EBX bit 16 with XCR0 bits 5 to 7 (opmask and ZMM state).
// Leaf 7 is disregarded when the highest basic leaf is below 7. Pure, so
// that any processor can be described to it.
std::vector<const Backend*> UsableBackends(const sha256::ProcessorFeatures& features);

// True when the back end, driven as ScryptBatchHasher drives it, gives the
// stored hashes of a full batch of distinct known headers. PORTABLE's
// answers are the reference and are not tested.
bool SelfTest(const Backend& backend);

// The first of `usable` (a list as UsableBackends gives it) for which
// `self_test` returns true; PORTABLE, the reference, is taken untested.
const Backend& ChooseBackend(const std::vector<const Backend*>& usable,
                             bool (*self_test)(const Backend&));

// ChooseBackend over this processor's usable back ends and SelfTest, on the
// first call; the same back end for the life of the process. Thread-safe.
const Backend& SelectedBackend();

// For each i < count: outputs[32i..] := the proof-of-work hash of
// inputs[80i..], with the given back end for batches and PORTABLE for what
// is not worth a batch. scratchpad: backend.lanes lanes, 64-byte aligned.
void HashHeaders(const Backend& backend, const unsigned char* inputs, size_t count,
                 unsigned char* outputs, uint32_t* scratchpad);

}  // namespace scrypt

#endif  // TARNVALE_CRYPTO_SCRYPT_ROUTINES_H
