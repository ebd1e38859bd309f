// The process's randomness: one strongly seeded generator for secrets and
// nonces, a fast stream generator for everything else, a randomly keyed
// hasher for byte vectors, and a uniform shuffle.
//
// The process-wide generator keeps a 32-byte pool in locked memory. Every
// request hashes the pool, a counter and fresh entropy with SHA-512; half of
// the digest replaces the pool and the other half is the output, so earlier
// outputs cannot be recovered from a later pool. The first request of the
// process, at any level, also pays for a heavy start-up seeding (operating
// system, processor, environment, ~100 ms of hash strengthening).
//
// Thread safety: every free function may be called from any thread. A FastRng
// or ByteVectorHasher belongs to one user at a time and has no lock.
//
// Errors: nothing here returns an error. An operating-system generator that
// fails is logged and the process aborts; broken preconditions (more than 32
// bytes per call, a null buffer, a bound of 0) are assertions.

#ifndef TARNVALE_RANDOM_H
#define TARNVALE_RANDOM_H

#include <crypto/chacha20.h>
#include <crypto/common.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

// How much fresh entropy a request gathers before it touches the pool.
enum class SeedLevel {
    Fast = 0,      // stack address, RdRand word, time-stamp counter; no system call
    Slow = 1,      // Fast, plus 32 bytes of operating-system randomness and the event hash
    Periodic = 2,  // Fast, plus the event hash, the changing environment, 10 ms strengthening
};

// Mixes entropy of `level` into the pool and writes `num` (0 to 32) output
// bytes to `out` (which may be null only when `num` is 0).
void GatherRandomness(unsigned char* out, int num, SeedLevel level);

// `num` (at most 32) bytes at the fast level.
void GetRandomBytes(unsigned char* out, int num);
// `num` (at most 32) bytes at the slow level: for private keys, master keys
// and other long-lived secrets.
void GetStrongRandomBytes(unsigned char* out, int num);
// 32 bytes at the fast level, byte for byte as drawn.
uint256 RandomHash256();

// Adds entropy without producing output; the node runs it every minute.
void FeedPeriodicEntropy();
// Adds a cheap event (a peer id, part of a message hash) to the event hash,
// which reaches the pool at the next slow or periodic request.
void FeedEventEntropy(uint32_t event);

// Runs the start-up seeding (unless some request already did) and logs which
// hardware generators are in use.
void InitHardwareRandomness();

// Whether the operating system's generator and the time-stamp counter work:
// every output byte position must turn up non-zero within 1024 draws of 32
// bytes, and the counter must move across a 1 ms sleep.
bool CheckRandomnessSanity();

// Fills 32 bytes from the operating system (getrandom). On failure logs
// "Failed to read randomness, aborting" and aborts the process.
void ReadOsRandomness(unsigned char* out);

// A ChaCha20 keystream generator. Non-deterministic instances take their key
// from the process-wide generator on first use and keep it; the deterministic
// instance is keyed with 32 zero bytes and always gives the same sequence.
class FastRng {
public:
    explicit FastRng(bool deterministic = false) noexcept;
    explicit FastRng(std::span<const unsigned char, 32> seed) noexcept;

    FastRng(const FastRng&) = delete;
    FastRng& operator=(const FastRng&) = delete;
    // Takes over the whole state; the source draws a new key when next used.
    FastRng(FastRng&& other) noexcept;
    FastRng& operator=(FastRng&& other) noexcept;

    // Keys the cipher with 32 fresh bytes from the process-wide generator.
    void Reseed();

    uint64_t NextU64() {
        if (m_bytebuf_size < 8) RefillKeystream();
        uint64_t ret = ReadLE64(m_bytebuf + 64 - m_bytebuf_size);
        m_bytebuf_size -= 8;
        return ret;
    }

    // A value below 2^bits, `bits` from 0 to 64. Draws of 32 bits or fewer
    // share 64-bit words through the bit buffer.
    uint64_t NextBits(int bits) {
        if (bits == 0) return 0;
        if (bits > 32) return NextU64() >> (64 - bits);
        if (m_bitbuf_size < bits) RefillBits();
        uint64_t ret = m_bitbuf & (~uint64_t{0} >> (64 - bits));
        m_bitbuf >>= bits;
        m_bitbuf_size -= bits;
        return ret;
    }

    uint32_t NextU32() { return static_cast<uint32_t>(NextBits(32)); }

    // A uniform value in [0, range); `range` must be at least 1. A range of 1
    // draws nothing.
    uint64_t NextBelow(uint64_t range);

    // 32 keystream bytes, in keystream order.
    uint256 Rand256();

    // `len` keystream bytes straight from the cipher; the word and bit
    // buffers are left alone.
    std::vector<unsigned char> NextBytes(size_t len);

    // The same draws under the names the shuffle's callers use.
    uint64_t Draw64() { return NextU64(); }
    uint64_t DrawBits(int bits) { return NextBits(bits); }
    uint64_t DrawBelow(uint64_t range) { return NextBelow(range); }

private:
    void RefillKeystream();
    void RefillBits() {
        m_bitbuf = NextU64();
        m_bitbuf_size = 64;
    }

    bool m_requires_seed;
    ChaCha20Cipher m_cipher;
    unsigned char m_bytebuf[64];
    int32_t m_bytebuf_size;  // unread bytes are the last m_bytebuf_size of m_bytebuf
    uint64_t m_bitbuf;
    int32_t m_bitbuf_size;  // unread bits are the low m_bitbuf_size of m_bitbuf
};

// A uniform value in [0, range) from a fresh FastRng; `range` must be at
// least 1 (a range of 1 returns 0 without touching the generator).
uint64_t RandomBelow(uint64_t range);
// RandomBelow for an int bound of at least 1.
int RandomIntBelow(int n);

// Hash functor for 256-bit ids (txids, output ids) in hash containers:
// SipHash-2-4 of the 32 bytes under two keys drawn at construction
// (RandomBelow(2^64 - 1) each), so ids cannot be chosen to collide.
class SaltedUint256Hasher {
public:
    SaltedUint256Hasher();
    size_t operator()(const uint256& id) const;
    // The same keys over the 32 bytes followed by a 4-byte extra value.
    size_t operator()(const uint256& id, uint32_t extra) const;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

// Hash functor for byte vectors in hash containers: SipHash-2-4 under two
// keys drawn at construction, so inputs cannot be chosen to collide.
class ByteVectorHasher {
public:
    ByteVectorHasher();
    size_t operator()(const std::vector<unsigned char>& input) const;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

// Puts [first, last) into a uniformly random order in place (Fisher-Yates
// from the front), drawing from `rng`. Elements are exchanged with their own
// swap, never with themselves; the last element costs no draw.
template <typename RandomIt>
void ShuffleWithRng(RandomIt first, RandomIt last, FastRng& rng) {
    while (first != last) {
        uint64_t j = rng.NextBelow(static_cast<uint64_t>(last - first));
        if (j != 0) {
            using std::swap;
            swap(*first, *(first + j));
        }
        ++first;
    }
}

// Inspection hooks for tests; not for use by the node.
namespace random_detail {
// The pool's update counter and its strongly-seeded flag.
uint64_t PoolCounter();
bool IsStronglySeeded();
// Whether the processor offers RdRand / RdSeed (detected on first use).
bool HasRdRand();
bool HasRdSeed();
// CheckRandomnessSanity over given sources of 32-byte draws and counter
// readings.
bool CheckRandomnessSanityWith(void (*read_os)(unsigned char* out32), uint64_t (*read_counter)());
}  // namespace random_detail

#endif  // TARNVALE_RANDOM_H
