// Data about the process and the machine, hashed into the random-number
// generator's pool beside its other sources. None of it needs to be secret or
// unpredictable on its own; it only has to differ between machines, processes
// and moments.
//
// The gatherers only write into the caller's hasher and never fail. They may
// run in two threads at once (a start-up and a periodic seeding).

#ifndef TARNVALE_RANDOMENV_H
#define TARNVALE_RANDOMENV_H

#include <crypto/sha512.h>

#include <atomic>
#include <cstdint>

// Mockable time, in seconds, of the last read of the system's performance
// counters; they are read again only once 600 seconds have passed.
extern std::atomic<int64_t> g_last_perfdata_time;

// What stays the same for the life of the process: build properties, the
// processor identification, a few addresses, the host name, the environment
// block, process and thread ids. Runs once, in the start-up seeding.
void AddStaticEnvironment(Sha512Hasher& hasher);

// What changes: the performance counters (at most every 600 seconds), the
// clocks and the address of a fresh allocation. After the first call of the
// process, a call within 600 seconds of the last counter read writes exactly
// 48 bytes.
void AddDynamicEnvironment(Sha512Hasher& hasher);

// One processor-identification query: fills eax..edx for (leaf, subleaf).
using CpuidQuery = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx,
                            uint32_t& ecx, uint32_t& edx);

// Writes the processor identification as records of six 32-bit values (leaf,
// subleaf, eax, ebx, ecx, edx): every standard leaf up to the highest one
// (at most 0xFF) with the subleafs that leaf defines, then every extended leaf
// up to the highest one (at most 0x800000FF). `query` defaults to the CPUID
// instruction.
void AddCpuIdentification(Sha512Hasher& hasher, CpuidQuery query = nullptr);

#endif // TARNVALE_RANDOMENV_H
