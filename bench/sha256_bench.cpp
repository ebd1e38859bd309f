// SHA-256 throughput beside OpenSSL's, and the double hash of a Merkle level
// with the multi-way routines beside one hash at a time.
#include <benchmark/benchmark.h>
#include <cpuid.h>
#include <crypto/sha256.h>
#include <crypto/sha256_routines.h>
#include <openssl/evp.h>

#include <vector>

namespace {

// The selection runs once per process, as at node start-up.
const std::string& SelectedSha256() {
    static const std::string description = Sha256SelectImplementation();
    return description;
}

// Deterministic input, the same in every run: the bytes start 7, 138, 13 and repeat after 256.
std::vector<unsigned char> Pattern(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

constexpr size_t ONE_MIB = 1 << 20;
constexpr size_t LEVEL = 4096;  // 64-byte inputs in the Merkle level

void Sha256OneMiB(benchmark::State& state) {
    state.SetLabel(SelectedSha256());
    const auto data = Pattern(ONE_MIB);
    unsigned char digest[32];
    for (auto _ : state) {
        // A new hasher for each pass, so every digest starts from the initial state and includes
        // the padding.
        Sha256Hasher().Update(data.data(), data.size()).Finish(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ONE_MIB);
}
BENCHMARK(Sha256OneMiB);

void Sha256OneMiBOpenssl(benchmark::State& state) {
    const auto data = Pattern(ONE_MIB);
    unsigned char digest[32];
    unsigned int len = 0;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ONE_MIB);
}
BENCHMARK(Sha256OneMiBOpenssl);

void MerkleLevelMultiWay(benchmark::State& state) {
    state.SetLabel(SelectedSha256());
    const auto in = Pattern(64 * LEVEL);
    std::vector<unsigned char> out(32 * LEVEL);
    for (auto _ : state) {
        // The last argument counts 64-byte blocks, not bytes: 4,096 blocks in, 4,096 digests of 32
        // bytes out.
        Sha256dOf64ByteBlocks(out.data(), in.data(), LEVEL);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LEVEL);
}
BENCHMARK(MerkleLevelMultiWay);

void MerkleLevelOneAtATime(benchmark::State& state) {
    state.SetLabel(SelectedSha256());
    const auto in = Pattern(64 * LEVEL);
    std::vector<unsigned char> out(32 * LEVEL);
    for (auto _ : state) {
        Sha256Hasher hasher;
        for (size_t i = 0; i < LEVEL; ++i) {
            unsigned char first[32];
            // Reset lets one hasher serve both passes. Block 1, for example, is read from bytes 64
            // to 127 and its double hash goes to bytes 32 to 63.
            hasher.Reset().Update(&in[64 * i], 64).Finish(first);
            hasher.Reset().Update(first, 32).Finish(&out[32 * i]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LEVEL);
}
BENCHMARK(MerkleLevelOneAtATime);

// The routines that processors without the SHA extensions get, where this
// one can run them.
bool HasSse41AndAvx2() {
    unsigned int eax, ebx, ecx, edx;
    // AVX2 is bit 5 of EBX in leaf 7. The call returns 0 where the processor lacks that leaf, and
    // the registers are then not looked at.
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) || !(ebx & (1u << 5))) return false;
    __get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx);
    // ECX bits for SSE4.1 (19), OSXSAVE (27) and AVX (28). OSXSAVE must be known before the next
    // step, as xgetbv is an illegal instruction without it.
    if (!(ecx & (1u << 19)) || !(ecx & (1u << 27)) || !(ecx & (1u << 28))) return false;
    uint32_t lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    // Bits 1 and 2 say that the system saves the XMM and YMM registers on a context switch; the
    // AVX2 routine needs both.
    return (lo & 6) == 6;
}

void MerkleLevelWithout(benchmark::State& state, bool eight_way) {
    if (!HasSse41AndAvx2()) {
        state.SkipWithError("needs SSE4.1 and AVX2");
        return;
    }
    // Must come before the routines are saved, so that what is put back at the end is the
    // process's own selection.
    SelectedSha256();
    const sha256::RoutineSet saved = sha256::InstalledRoutines();
    sha256::RoutineSet set;
    set.transform = sha256::Sha256TransformSse4;
    set.d64 = sha256::Sha256dTransform64ViaSse4;
    set.d64_4way = sha256::Sha256dTransform64x4;
    // Set for the eight-way variant only; otherwise the field keeps its default. 4,096 divides by
    // 4 and by 8, so neither width leaves a remainder.
    if (eight_way) set.d64_8way = sha256::Sha256dTransform64x8;
    sha256::InstallRoutines(set);

    const auto in = Pattern(64 * LEVEL);
    std::vector<unsigned char> out(32 * LEVEL);
    for (auto _ : state) {
        Sha256dOf64ByteBlocks(out.data(), in.data(), LEVEL);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * LEVEL);
    // The installed routines are shared by the whole process, and the benchmarks that run later
    // must find the selected ones again.
    sha256::InstallRoutines(saved);
}
BENCHMARK_CAPTURE(MerkleLevelWithout, Sse41FourWay, false);
BENCHMARK_CAPTURE(MerkleLevelWithout, Avx2EightWay, true);

// Calls a compression function directly, without padding or a final block, so it shows the bare
// cost of a routine whichever one is installed.
void Sha256TransformOneMiB(benchmark::State& state, sha256::TransformFn transform, bool sse4) {
    if (sse4 && !HasSse41AndAvx2()) {
        state.SkipWithError("needs SSE4.1");
        return;
    }
    const auto data = Pattern(ONE_MIB);
    // Zeros instead of SHA-256's initial values, carried on from pass to pass: the result is no
    // real digest, but the work per block is the same.
    uint32_t words[8] = {};
    for (auto _ : state) {
        // The count is in 64-byte blocks, here 16,384.
        transform(words, data.data(), ONE_MIB / 64);
        benchmark::DoNotOptimize(words);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * ONE_MIB);
}
BENCHMARK_CAPTURE(Sha256TransformOneMiB, Portable, sha256::Sha256Transform, false);
BENCHMARK_CAPTURE(Sha256TransformOneMiB, Sse4, sha256::Sha256TransformSse4, true);

}  // namespace
