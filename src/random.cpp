/*
 * Produces random numbers in two tiers. GatherRandomness hashes fresh inputs together with a
 * shared 32-byte pool and replaces that pool on each call; until the start-up seeding has been
 * mixed in, it runs that first and overwrites the early output. FastRng sits on top: it keys its
 * own cipher from a given seed, or from the pool at first use, and then serves keystream without
 * touching shared state. GetRngState creates the pool on first access and also sets the hardware
 * flags, so code that reads the flags must run after it.
 */
#include <cpuid.h>
#include <crypto/sha256.h>
#include <crypto/sha512.h>
#include <crypto/siphash.h>
#include <errno.h>
#include <immintrin.h>
#include <lockedpool.h>
#include <logging.h>
#include <random.h>
#include <random_sequence.h>
#include <randomenv.h>
#include <sys/random.h>
#include <time.h>
#include <util/time.h>
#include <x86intrin.h>

#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace {

// Written once inside the creation of the generator's state, read only after.
bool g_has_rdrand = false;
bool g_has_rdseed = false;

// A flag whose leaf the CPU does not offer stays false, and seeding then goes on without that
// source.
void DetectHardwareRandomness() {
    unsigned int eax, ebx, ecx, edx;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        g_has_rdrand = (ecx & (1u << 30)) != 0;
    }
    // Leaf 7 beyond the highest standard leaf would answer with another
    // leaf's data, so its bits mean nothing there.
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, eax, ebx, ecx, edx);
        g_has_rdseed = (ebx & (1u << 18)) != 0;
    }
}

uint64_t ReadTimestampCounter() { return __rdtsc(); }

// Call this just when g_has_rdrand is set: the target attribute lets the compiler emit the
// instruction whatever the build flags, and a CPU without it would fault. After ten failed tries
// the value is returned anyway and the caller is not told.
__attribute__((target("rdrnd"))) uint64_t ReadRdRandWord() {
    unsigned long long value = 0;
    for (int i = 0; i < 10; ++i) {
        if (_rdrand64_step(&value)) break;
    }
    return value;
}

// Needs g_has_rdseed. Unlike ReadRdRandWord it retries without limit, pausing between tries, so it
// returns once the CPU has delivered a word.
__attribute__((target("rdseed"))) uint64_t ReadRdSeedWord() {
    unsigned long long value = 0;
    while (!_rdseed64_step(&value)) _mm_pause();
    return value;
}

template <typename T>
void WriteValue(Sha512Hasher& hasher, const T& value) {
    // Hashes the object's bytes as they lie in memory. A pointer therefore contributes its
    // address, not what it points to, and T should be a plain value.
    hasher.Update(reinterpret_cast<const unsigned char*>(&value), sizeof(value));
}

// The pool and the event hash have separate mutexes, and no method holds both, so recording an
// event does not wait for a pool update and there is no lock order to keep.
class RngState {
public:
    // Absorbs `hasher` and the pool into a new pool and writes `num` bytes of
    // output. Returns whether the start-up seeding has been mixed in (now or
    // before).
    bool UpdatePool(unsigned char* out, int num, Sha512Hasher& hasher, bool strong)
        REQUIRES(!m_pool_mutex) {
        assert(num >= 0);
        assert(num <= 32);
        unsigned char digest[64];
        bool ret;
        {
            // Reading the pool, hashing it and replacing it happen under one lock. Otherwise two
            // threads with equal inputs could hash the same pool and counter and receive the same
            // output.
            LOCK(m_pool_mutex);
            ret = (m_strongly_seeded |= strong);
            hasher.Update(m_pool.data(), m_pool.size());
            WriteValue(hasher, m_counter);
            ++m_counter;
            hasher.Finish(digest);
            // The digest is split: the last 32 bytes become the new pool and output comes from the
            // first 32, hence the limit on num. With num = 8 the caller gets bytes 0 to 7, the
            // pool takes 32 to 63, and 8 to 31 are wiped unused.
            std::memcpy(m_pool.data(), digest + 32, m_pool.size());
        }
        if (num > 0) {
            assert(out != nullptr);
            std::memcpy(out, digest, num);
        }
        // The caller gets its hasher back empty; one that still needs the contents must pass a
        // copy, as StrengthenSeed does.
        hasher.Reset();
        CleanseMemory(digest, sizeof(digest));
        return ret;
    }

    // Moves the event hash into `hasher`, keeping it chained for the next fold.
    void FoldEventHash(Sha512Hasher& hasher) REQUIRES(!m_events_mutex) {
        unsigned char digest[32];
        LOCK(m_events_mutex);
        m_events.Finish(digest);
        hasher.Update(digest, sizeof(digest));
        // Finish ends the running hash, so it is restarted with its own digest as first input.
        // Earlier events thus keep influencing later folds.
        m_events.Reset();
        m_events.Update(digest, sizeof(digest));
        CleanseMemory(digest, sizeof(digest));
    }

    void AddEvent(uint32_t event) REQUIRES(!m_events_mutex) {
        LOCK(m_events_mutex);
        // Only the low 32 bits of the counter are kept, since they change fastest; each event adds
        // eight bytes to the hash, four for its value and four for its time.
        const uint32_t counter_low = static_cast<uint32_t>(ReadTimestampCounter());
        m_events.Update(reinterpret_cast<const unsigned char*>(&event), sizeof(event));
        m_events.Update(reinterpret_cast<const unsigned char*>(&counter_low), sizeof(counter_low));
    }

    uint64_t Counter() REQUIRES(!m_pool_mutex) {
        LOCK(m_pool_mutex);
        return m_counter;
    }

    bool StronglySeeded() REQUIRES(!m_pool_mutex) {
        LOCK(m_pool_mutex);
        return m_strongly_seeded;
    }

private:
    Mutex m_pool_mutex;
    std::array<unsigned char, 32> m_pool GUARDED_BY(m_pool_mutex){};
    uint64_t m_counter GUARDED_BY(m_pool_mutex) = 0;
    bool m_strongly_seeded GUARDED_BY(m_pool_mutex) = false;
    Mutex m_events_mutex;
    Sha256Hasher m_events GUARDED_BY(m_events_mutex);
};

RngState* g_rng_state = nullptr;

void DestroyRngState() {
    RngState* state = g_rng_state;
    // The object was built by placement new in pool memory, so its destructor is called by hand.
    // The wipe comes after it, because the destructor still uses the members, and before Release,
    // which gives the memory back.
    state->~RngState();
    CleanseMemory(state, sizeof(RngState));
    GetSecureMemoryPool().Release(state);
}

RngState& GetRngState() {
    // The pool is created first, so its own exit-time teardown runs after
    // ours.
    static RngState* const state = [] {
        LockedPool& pool = GetSecureMemoryPool();
        // Initialisation of a local static runs once even when threads race here. If the
        // allocation throws, the static stays uninitialised and the next call tries again.
        void* memory = pool.Allocate(sizeof(RngState));
        if (!memory) throw std::bad_alloc();
        g_rng_state = new (memory) RngState();
        DetectHardwareRandomness();
        std::atexit(DestroyRngState);
        return g_rng_state;
    }();
    return *state;
}

// Both branches add four 64-bit words, 32 bytes. RdSeed gives them directly; RdRand is read 4 *
// 1024 = 4096 times to make them. With neither flag set nothing is added.
void SeedHardwareEntropy(Sha512Hasher& hasher) {
    if (g_has_rdseed) {
        for (int i = 0; i < 4; ++i) WriteValue(hasher, ReadRdSeedWord());
    } else if (g_has_rdrand) {
        // RdRand is a generator reseeded only now and then; folding many of its
        // words together gathers more of its underlying entropy per word.
        for (int i = 0; i < 4; ++i) {
            uint64_t word = 0;
            for (int j = 0; j < 1024; ++j) word ^= ReadRdRandWord();
            WriteValue(hasher, word);
        }
    }
}

// Cheap enough for each request: no system call and no lock. The stack address tends to differ
// between threads and runs, the counter between calls.
void SeedFastEntropy(Sha512Hasher& hasher) {
    unsigned char stack_marker;
    const void* stack_address = &stack_marker;
    WriteValue(hasher, stack_address);
    if (g_has_rdrand) WriteValue(hasher, ReadRdRandWord());
    WriteValue(hasher, ReadTimestampCounter());
}

void SeedSlowEntropy(Sha512Hasher& hasher, RngState& state) {
    SeedFastEntropy(hasher);
    unsigned char os_bytes[32];
    ReadOsRandomness(os_bytes);
    hasher.Update(os_bytes, sizeof(os_bytes));
    CleanseMemory(os_bytes, sizeof(os_bytes));
    state.FoldEventHash(hasher);
    // A second reading after the one in SeedFastEntropy, so the time taken by the system call and
    // the fold enters the hash too.
    WriteValue(hasher, ReadTimestampCounter());
}

// Spends `microseconds` of time hashing, so that an attacker who guesses the
// other inputs must repeat that work for every guess.
void StrengthenSeed(Sha512Hasher& hasher, RngState& state, int microseconds) {
    // UpdatePool finishes and resets the hasher it is given, so a copy is spent and the caller's
    // inputs stay intact. The seed then depends on those inputs and on the pool.
    Sha512Hasher copy = hasher;
    unsigned char seed[32];
    state.UpdatePool(seed, 32, copy, false);

    Sha512Hasher inner;
    inner.Update(seed, sizeof(seed));
    CleanseMemory(seed, sizeof(seed));

    unsigned char buffer[64];
    const int64_t deadline = SystemTimeMicros() + microseconds;
    // At least one batch of 1000 rounds runs, even with a deadline already past. The clock is
    // checked once per batch, and each batch also adds its counter reading to the caller's hasher.
    do {
        for (int i = 0; i < 1000; ++i) {
            inner.Finish(buffer);
            inner.Reset();
            inner.Update(buffer, sizeof(buffer));
        }
        WriteValue(hasher, ReadTimestampCounter());
    } while (SystemTimeMicros() < deadline);

    // Each round hashes the previous digest, so this last one depends on the whole chain; adding
    // it ties the work to the caller's result.
    inner.Finish(buffer);
    hasher.Update(buffer, sizeof(buffer));
    inner.Reset();
    CleanseMemory(buffer, sizeof(buffer));
}

void SeedPeriodicEntropy(Sha512Hasher& hasher, RngState& state) {
    SeedFastEntropy(hasher);
    WriteValue(hasher, ReadTimestampCounter());
    state.FoldEventHash(hasher);

    const uint64_t before = hasher.Size();
    AddDynamicEnvironment(hasher);
    LogPrint(LogCategory::RAND, "Feeding %i bytes of dynamic environment data into RNG\n",
             hasher.Size() - before);

    // 10000 microseconds keeps the calling thread busy for about 10 ms; the start-up variant
    // spends ten times as long.
    StrengthenSeed(hasher, state, 10000);
}

// The costliest seeding, and the one place that adds the static environment data. GatherRandomness
// runs it while the pool does not yet count as strongly seeded.
void SeedStartupEntropy(Sha512Hasher& hasher, RngState& state) {
    SeedHardwareEntropy(hasher);
    SeedSlowEntropy(hasher, state);

    const uint64_t before = hasher.Size();
    AddDynamicEnvironment(hasher);
    AddStaticEnvironment(hasher);
    LogPrint(LogCategory::RAND, "Feeding %i bytes of environment data into RNG\n",
             hasher.Size() - before);

    StrengthenSeed(hasher, state, 100000);
}

void SleepOneMillisecond() {
    struct timespec remaining = {0, 1000000};
    // An interrupted nanosleep stores the time still to go in remaining, so the loop sleeps just
    // the rest.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

}  // namespace

// Passing num = 0 with a null out stirs the pool without producing output, as FeedPeriodicEntropy
// does.
void GatherRandomness(unsigned char* out, int num, SeedLevel level) {
    RngState& state = GetRngState();
    assert(num <= 32);

    Sha512Hasher hasher;
    switch (level) {
        case SeedLevel::Fast:
            SeedFastEntropy(hasher);
            break;
        case SeedLevel::Slow:
            SeedSlowEntropy(hasher, state);
            break;
        case SeedLevel::Periodic:
            SeedPeriodicEntropy(hasher, state);
            break;
    }

    // False means the start-up seeding has not happened yet. The bytes just written to out are
    // then replaced by a second extraction, whose hasher is new because the first was reset; the
    // first inputs still count through the pool.
    if (!state.UpdatePool(out, num, hasher, false)) {
        Sha512Hasher startup;
        SeedStartupEntropy(startup, state);
        state.UpdatePool(out, num, startup, true);
    }
}

void GetRandomBytes(unsigned char* out, int num) { GatherRandomness(out, num, SeedLevel::Fast); }

void GetStrongRandomBytes(unsigned char* out, int num) {
    GatherRandomness(out, num, SeedLevel::Slow);
}

uint256 RandomHash256() {
    uint256 value;
    GatherRandomness(value.data(), 32, SeedLevel::Fast);
    return value;
}

void FeedPeriodicEntropy() { GatherRandomness(nullptr, 0, SeedLevel::Periodic); }

void FeedEventEntropy(uint32_t event) { GetRngState().AddEvent(event); }

void InitHardwareRandomness() {
    // This has to come before the flags are read: it creates the state, which detects the
    // hardware, and completes the start-up seeding.
    GatherRandomness(nullptr, 0, SeedLevel::Fast);
    if (g_has_rdseed) LogPrintf("Using RdSeed as additional entropy source\n");
    if (g_has_rdrand) LogPrintf("Using RdRand as an additional entropy source\n");
}

void ReadOsRandomness(unsigned char* out) {
    size_t filled = 0;
    while (filled < 32) {
        // getrandom may return fewer bytes than asked: after 20, the next call requests the
        // remaining 12. An interrupted call is repeated; any other failure aborts the process, so
        // a caller never continues with a partly filled buffer.
        ssize_t n = getrandom(out + filled, 32 - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            LogPrintf("Failed to read randomness, aborting\n");
            std::abort();
        }
        filled += static_cast<size_t>(n);
    }
}

bool random_detail::CheckRandomnessSanityWith(void (*read_os)(unsigned char* out32),
                                              uint64_t (*read_counter)()) {
    const uint64_t start = read_counter();

    bool seen_nonzero[32] = {};
    int marks = 0;
    // A single zero byte proves nothing, since one random byte in 256 is zero. Each of the 32
    // positions must therefore be non-zero at least once within 1024 reads, which fails if the
    // source leaves a position unwritten.
    for (int tries = 0; marks < 32 && tries < 1024; ++tries) {
        unsigned char data[32] = {};
        read_os(data);
        for (int i = 0; i < 32; ++i) {
            if (data[i] != 0 && !seen_nonzero[i]) {
                seen_nonzero[i] = true;
                ++marks;
            }
        }
        CleanseMemory(data, sizeof(data));
    }
    if (marks < 32) return false;

    // The counter must have moved across a real pause; one that stands still would add nothing as
    // a seeding input.
    SleepOneMillisecond();
    const uint64_t stop = read_counter();
    if (stop == start) return false;

    Sha512Hasher hasher;
    WriteValue(hasher, start);
    WriteValue(hasher, stop);
    GetRngState().UpdatePool(nullptr, 0, hasher, false);
    return true;
}

bool CheckRandomnessSanity() {
    return random_detail::CheckRandomnessSanityWith(ReadOsRandomness, ReadTimestampCounter);
}

uint64_t random_detail::PoolCounter() { return GetRngState().Counter(); }
bool random_detail::IsStronglySeeded() { return GetRngState().StronglySeeded(); }
bool random_detail::HasRdRand() {
    // Called for its effect: creating the state is what sets the flag.
    GetRngState();
    return g_has_rdrand;
}
bool random_detail::HasRdSeed() {
    GetRngState();
    return g_has_rdseed;
}

// Without deterministic, no key is set here; the first draw does it through Reseed, so an unused
// generator costs no entropy request.
FastRng::FastRng(bool deterministic) noexcept
    : m_requires_seed(!deterministic),
      m_cipher(),
      m_bytebuf(),
      m_bytebuf_size(0),
      m_bitbuf(0),
      m_bitbuf_size(0) {
    if (deterministic) {
        static const unsigned char ZERO_KEY[32] = {};
        m_cipher.SetKey(ZERO_KEY, sizeof(ZERO_KEY));
    }
}

// With m_requires_seed false this generator does not reseed itself, so equal seeds and equal calls
// give equal output.
FastRng::FastRng(std::span<const unsigned char, 32> seed) noexcept
    : m_requires_seed(false),
      m_cipher(),
      m_bytebuf(),
      m_bytebuf_size(0),
      m_bitbuf(0),
      m_bitbuf_size(0) {
    m_cipher.SetKey(seed.data(), seed.size());
}

FastRng::FastRng(FastRng&& other) noexcept
    : m_requires_seed(other.m_requires_seed),
      m_cipher(other.m_cipher),
      m_bytebuf_size(other.m_bytebuf_size),
      m_bitbuf(other.m_bitbuf),
      m_bitbuf_size(other.m_bitbuf_size) {
    std::memcpy(m_bytebuf, other.m_bytebuf, sizeof(m_bytebuf));
    // The source must not repeat the stream it handed over. Its buffers count as empty and its
    // next draw seeds it anew, even if it was deterministic before.
    other.m_requires_seed = true;
    other.m_bytebuf_size = 0;
    other.m_bitbuf_size = 0;
}

FastRng& FastRng::operator=(FastRng&& other) noexcept {
    // Without this check a self-move would reach the lines that empty the source and so discard
    // its own stream.
    if (this == &other) return *this;
    m_requires_seed = other.m_requires_seed;
    m_cipher = other.m_cipher;
    std::memcpy(m_bytebuf, other.m_bytebuf, sizeof(m_bytebuf));
    m_bytebuf_size = other.m_bytebuf_size;
    m_bitbuf = other.m_bitbuf;
    m_bitbuf_size = other.m_bitbuf_size;
    other.m_requires_seed = true;
    other.m_bytebuf_size = 0;
    other.m_bitbuf_size = 0;
    return *this;
}

namespace {

// The tests' sequence of reseeds: each FastRng that seeds itself while it is
// set takes the next 32 bytes of one generator seeded with a fixed value.
class ReseedSequence {
public:
    void Set(std::optional<uint64_t> seed) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_sequence.reset();
        if (seed) {
            unsigned char key[32] = {};
            WriteLE64(key, *seed);
            m_sequence.emplace(std::span<const unsigned char, 32>(key));
        }
        m_set.store(seed.has_value());
    }

    // Fills `seed` from the sequence; false (seed untouched) when none is set.
    bool Draw(unsigned char (&seed)[32]) REQUIRES(!m_mutex) {
        if (!m_set.load(std::memory_order_relaxed)) return false;
        LOCK(m_mutex);
        // Checked again under the lock, because Set may have cleared the sequence after the quick
        // test. Rand256 cannot come back here and lock twice: the sequence has an explicit seed
        // and so does not call Reseed.
        if (!m_sequence) return false;
        const uint256 drawn = m_sequence->Rand256();
        std::memcpy(seed, drawn.begin(), sizeof(seed));
        return true;
    }

private:
    // Lets the usual reseed skip the lock.
    std::atomic<bool> m_set{false};
    Mutex m_mutex;
    std::optional<FastRng> m_sequence GUARDED_BY(m_mutex);
};

ReseedSequence g_reseed_sequence;

}  // namespace

void random_detail::SetReseedSequenceForTests(std::optional<uint64_t> seed) {
    g_reseed_sequence.Set(seed);
}

void FastRng::Reseed() {
    unsigned char seed[32];
    if (!g_reseed_sequence.Draw(seed)) GetRandomBytes(seed, sizeof(seed));
    m_cipher.SetKey(seed, sizeof(seed));
    CleanseMemory(seed, sizeof(seed));
    m_requires_seed = false;
}

void FastRng::RefillKeystream() {
    // Seeding waits until bytes are needed. The key must be set before Keystream runs.
    if (m_requires_seed) Reseed();
    m_cipher.Keystream(m_bytebuf, sizeof(m_bytebuf));
    m_bytebuf_size = sizeof(m_bytebuf);
}

uint64_t FastRng::NextBelow(uint64_t range) {
    assert(range);
    const uint64_t max = range - 1;
    // Takes just enough bits for max and redraws values above it, which keeps the result uniform
    // where a modulo would not. For range 10, max is 9 and bits is 4: 0 to 9 are returned, 10 to
    // 15 drawn again. More than half of the candidates fit, so retries stay few.
    const int bits = std::bit_width(max);
    while (true) {
        const uint64_t value = NextBits(bits);
        if (value <= max) return value;
    }
}

uint256 FastRng::Rand256() {
    // Unused bytes sit at the end of the 64-byte buffer. After a refill the first call copies from
    // offset 0 and the second from offset 32; a remainder below 32 is dropped by the refill.
    if (m_bytebuf_size < 32) RefillKeystream();
    uint256 value;
    std::memcpy(value.data(), m_bytebuf + 64 - m_bytebuf_size, 32);
    m_bytebuf_size -= 32;
    return value;
}

std::vector<unsigned char> FastRng::NextBytes(size_t len) {
    if (m_requires_seed) Reseed();
    std::vector<unsigned char> bytes(len);
    // Takes keystream straight from the cipher and leaves m_bytebuf alone, so bytes buffered
    // earlier are still served by later draws.
    if (len > 0) m_cipher.Keystream(bytes.data(), len);
    return bytes;
}

uint64_t RandomBelow(uint64_t range) { return FastRng().NextBelow(range); }

int RandomIntBelow(int n) {
    // n must be positive; zero trips the assertion in NextBelow. The result is below n, so it fits
    // back into int.
    return static_cast<int>(RandomBelow(static_cast<uint64_t>(static_cast<int64_t>(n))));
}

SaltedUint256Hasher::SaltedUint256Hasher()
    : m_k0(RandomBelow(std::numeric_limits<uint64_t>::max())),
      m_k1(RandomBelow(std::numeric_limits<uint64_t>::max())) {}

size_t SaltedUint256Hasher::operator()(const uint256& id) const {
    return static_cast<size_t>(SipHashOfUint256(m_k0, m_k1, id.data()));
}

size_t SaltedUint256Hasher::operator()(const uint256& id, uint32_t extra) const {
    return static_cast<size_t>(SipHashOfUint256WithExtra(m_k0, m_k1, id.data(), extra));
}

ByteVectorHasher::ByteVectorHasher() {
    GetRandomBytes(reinterpret_cast<unsigned char*>(&m_k0), sizeof(m_k0));
    GetRandomBytes(reinterpret_cast<unsigned char*>(&m_k1), sizeof(m_k1));
}

size_t ByteVectorHasher::operator()(const std::vector<unsigned char>& input) const {
    return SipHasher24(m_k0, m_k1).AddBytes(input.data(), input.size()).Finish();
}
