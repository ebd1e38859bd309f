// What this processor and its operating system offer, found with CPUID and
// XGETBV independently of the code under test, so that the tests of the
// processor-specific routines run every routine this machine can run.
#ifndef TARNVALE_TEST_CRYPTO_THIS_CPU_H
#define TARNVALE_TEST_CRYPTO_THIS_CPU_H

#include <cpuid.h>

#include <cstdint>

namespace testlib {

struct Cpu {
    bool sse41 = false, sha = false;
    // The instructions and the register state the operating system saves.
    bool avx2_usable = false, avx512_usable = false;
};

inline Cpu DetectCpu() {
    Cpu cpu;
    unsigned int eax, ebx, ecx, edx;
    __cpuid(0, eax, ebx, ecx, edx);
    const unsigned int max_leaf = eax;
    __cpuid_count(1, 0, eax, ebx, ecx, edx);
    cpu.sse41 = ecx & (1u << 19);
    uint32_t xcr0 = 0;
    if ((ecx & (1u << 27)) && (ecx & (1u << 28))) {
        uint32_t hi;
        __asm__("xgetbv" : "=a"(xcr0), "=d"(hi) : "c"(0));
    }
    if (max_leaf >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        cpu.sha = cpu.sse41 && (ebx & (1u << 29));
        cpu.avx2_usable = (xcr0 & 0x6) == 0x6 && (ebx & (1u << 5));
        cpu.avx512_usable = cpu.avx2_usable && (xcr0 & 0xe6) == 0xe6 && (ebx & (1u << 16));
    }
    return cpu;
}

inline const Cpu& ThisCpu() {
    static const Cpu cpu = DetectCpu();
    return cpu;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_CRYPTO_THIS_CPU_H
