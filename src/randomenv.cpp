#include <randomenv.h>

#include <lockedpool.h>
#include <util/time.h>

#include <cpuid.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

std::atomic<int64_t> g_last_perfdata_time{0};

namespace {

// The program's client version (as in its disk records), part of the build's
// fingerprint.
constexpr int32_t ENTROPY_CLIENT_VERSION = 210300;

// The performance counters are read at most this often (mockable seconds).
constexpr int64_t PERFDATA_INTERVAL_SECONDS = 600;
// Counter files larger than this are not used at all.
constexpr size_t PERFDATA_MAX_BYTES = 10000000;
constexpr size_t PERFDATA_INITIAL_BYTES = 250000;

template <typename T>
void WriteValue(Sha512Hasher& hasher, const T& value)
{
    hasher.Update(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

void WriteAddress(Sha512Hasher& hasher, const void* addr)
{
    static_assert(sizeof(addr) == 8);
    WriteValue(hasher, addr);
}

void QueryCpuid(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx,
                uint32_t& edx)
{
    __cpuid_count(leaf, subleaf, eax, ebx, ecx, edx);
}

void WriteCpuidRecord(Sha512Hasher& hasher, CpuidQuery query, uint32_t leaf, uint32_t subleaf,
                      uint32_t& eax, uint32_t& ebx, uint32_t& ecx, uint32_t& edx)
{
    query(leaf, subleaf, eax, ebx, ecx, edx);
    const uint32_t record[6] = {leaf, subleaf, eax, ebx, ecx, edx};
    hasher.Update(reinterpret_cast<const unsigned char*>(record), sizeof(record));
}

// Reads a whole file into `buf`, growing it by half at a time up to the cap.
// Returns false (and leaves nothing of use in `buf`) when the file cannot be
// read or does not fit.
bool ReadWholeFile(const char* path, std::vector<unsigned char>& buf, size_t& size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size = 0;
    bool ok = true;
    while (true) {
        if (size == buf.size()) {
            if (buf.size() >= PERFDATA_MAX_BYTES) {
                ok = false;
                break;
            }
            // The old storage is wiped like the final buffer: what went into
            // the pool should not linger on the heap.
            std::vector<unsigned char> bigger(std::min(buf.size() * 3 / 2, PERFDATA_MAX_BYTES));
            std::memcpy(bigger.data(), buf.data(), size);
            CleanseMemory(buf.data(), buf.size());
            buf.swap(bigger);
        }
        ssize_t n = read(fd, buf.data() + size, buf.size() - size);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
    }
    close(fd);
    return ok;
}

// Linux has no single performance-data block: the nearest equivalents are the
// kernel's counter files, the resource usage and the CPU-time clocks.
void AddPerformanceData(Sha512Hasher& hasher)
{
    const int64_t now = MockableTimeSeconds();
    if (now < g_last_perfdata_time.load() + PERFDATA_INTERVAL_SECONDS) return;
    g_last_perfdata_time.store(now);

    static const char* const COUNTER_FILES[] = {
        "/proc/self/stat", "/proc/self/status", "/proc/self/io",  "/proc/stat",
        "/proc/meminfo",   "/proc/vmstat",      "/proc/loadavg",  "/proc/diskstats",
        "/proc/net/dev",   "/proc/interrupts",  "/proc/softirqs", "/proc/uptime",
    };
    std::vector<unsigned char> buf(PERFDATA_INITIAL_BYTES);
    for (const char* path : COUNTER_FILES) {
        size_t size = 0;
        if (ReadWholeFile(path, buf, size)) hasher.Update(buf.data(), size);
        CleanseMemory(buf.data(), size);
    }

    struct rusage usage;
    std::memset(&usage, 0, sizeof(usage));
    if (getrusage(RUSAGE_SELF, &usage) == 0) WriteValue(hasher, usage);
    std::memset(&usage, 0, sizeof(usage));
    if (getrusage(RUSAGE_CHILDREN, &usage) == 0) WriteValue(hasher, usage);

    struct sysinfo info;
    std::memset(&info, 0, sizeof(info));
    if (sysinfo(&info) == 0) WriteValue(hasher, info);

    static const clockid_t CLOCKS[] = {CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
                                       CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    for (clockid_t clock : CLOCKS) {
        struct timespec ts;
        std::memset(&ts, 0, sizeof(ts));
        if (clock_gettime(clock, &ts) == 0) WriteValue(hasher, ts);
    }
}

} // namespace

void AddCpuIdentification(Sha512Hasher& hasher, CpuidQuery query)
{
    if (!query) query = QueryCpuid;
    uint32_t eax, ebx, ecx, edx;

    WriteCpuidRecord(hasher, query, 0, 0, eax, ebx, ecx, edx);
    const uint32_t max_leaf = eax;
    for (uint32_t leaf = 1; leaf <= max_leaf && leaf <= 0xFF; ++leaf) {
        uint32_t max_subleaf = 0;
        for (uint32_t subleaf = 0; subleaf <= 0xFF; ++subleaf) {
            WriteCpuidRecord(hasher, query, leaf, subleaf, eax, ebx, ecx, edx);
            bool last;
            switch (leaf) {
            case 4:
                last = (eax & 0x1f) == 0;
                break;
            case 7:
                if (subleaf == 0) max_subleaf = eax;
                last = subleaf == max_subleaf;
                break;
            case 11:
                last = (ecx & 0xff00) == 0;
                break;
            case 13:
                last = eax == 0 && ebx == 0 && ecx == 0 && edx == 0;
                break;
            default:
                last = true;
            }
            if (last) break;
        }
    }

    WriteCpuidRecord(hasher, query, 0x80000000, 0, eax, ebx, ecx, edx);
    const uint32_t max_ext = eax;
    if (max_ext > 0x80000000) {
        for (uint32_t leaf = 0x80000001; leaf <= max_ext && leaf <= 0x800000FF; ++leaf) {
            WriteCpuidRecord(hasher, query, leaf, 0, eax, ebx, ecx, edx);
        }
    }
}

void AddStaticEnvironment(Sha512Hasher& hasher)
{
    // Build properties.
    const unsigned char char_signed = static_cast<char>(-1) < 0 ? 1 : 0;
    WriteValue(hasher, char_signed);
    WriteValue(hasher, uint64_t{sizeof(void*)});
    WriteValue(hasher, uint64_t{sizeof(long)});
    WriteValue(hasher, uint64_t{sizeof(int)});
    WriteValue(hasher, int32_t{__GNUC__});
    WriteValue(hasher, int32_t{__GNUC_MINOR__});
    WriteValue(hasher, int32_t{__GNUC_PATCHLEVEL__});
    WriteValue(hasher, int32_t{__cplusplus});
    static const char COMPILER_VERSION[] = __VERSION__;
    hasher.Update(reinterpret_cast<const unsigned char*>(COMPILER_VERSION),
                  sizeof(COMPILER_VERSION));
    WriteValue(hasher, ENTROPY_CLIENT_VERSION);

    AddCpuIdentification(hasher);

    WriteAddress(hasher, &hasher);
    WriteAddress(hasher, reinterpret_cast<const void*>(&AddStaticEnvironment));
    WriteAddress(hasher, reinterpret_cast<const void*>(&malloc));
    WriteAddress(hasher, &errno);
    WriteAddress(hasher, &environ);

    char hostname[256];
    if (gethostname(hostname, sizeof(hostname)) == 0) {
        hasher.Update(reinterpret_cast<const unsigned char*>(hostname),
                      strnlen(hostname, sizeof(hostname)));
    }

    if (environ) {
        for (char** entry = environ; *entry; ++entry) {
            hasher.Update(reinterpret_cast<const unsigned char*>(*entry), std::strlen(*entry));
        }
    }

    WriteValue(hasher, static_cast<uint32_t>(getpid()));
    WriteValue(hasher, static_cast<uint32_t>(syscall(SYS_gettid)));

    static_assert(sizeof(pthread_t) == 8);
    WriteValue(hasher, pthread_self());
}

void AddDynamicEnvironment(Sha512Hasher& hasher)
{
    AddPerformanceData(hasher);

    // The wall clock in 100-nanosecond ticks since 1601-01-01, the unit of
    // the system time the other platforms' file times use.
    struct timespec ts;
    std::memset(&ts, 0, sizeof(ts));
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint64_t ticks = (static_cast<uint64_t>(ts.tv_sec) + 11644473600ULL) * 10000000ULL +
                           static_cast<uint64_t>(ts.tv_nsec) / 100;
    WriteValue(hasher, ticks);

    using std::chrono::duration_cast;
    using std::chrono::nanoseconds;
    WriteValue(hasher, int64_t{duration_cast<nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()});
    WriteValue(hasher, int64_t{duration_cast<nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()});
    WriteValue(hasher, int64_t{duration_cast<nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count()});

    void* block = std::malloc(4097);
    WriteAddress(hasher, &block);
    WriteAddress(hasher, block);
    std::free(block);
}
