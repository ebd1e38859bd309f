#include <gtest/gtest.h>
#include <lib/hex.h>
#include <logging.h>
#include <random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

// The ChaCha20 keystream of the all-zero key and nonce, blocks 0 to 3. Blocks
// 0 and 1 are the published test vector of the original (64-bit nonce) form;
// blocks 2 and 3 were produced with OpenSSL's ChaCha20 (identical for a zero
// nonce at these block numbers).
const std::vector<unsigned char>& ZeroKeyKeystream() {
    static const std::vector<unsigned char> stream = testlib::FromHex(
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"
        "9f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed"
        "29b721769ce64e43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"
        "2d09a0e663266ce1ae7ed1081968a0758e718e997bd362c6b0c34634a9a0b35d"
        "012737681f7b5d0f281e3afde458bc1e73d2d313c9cf94c05ff3716240a248f2"
        "1320a058d7b3566bd520daaa3ed2bf0ac5b8b120fb852773c3639734b45c91a4"
        "2dd4cb83f8840d2eedb158131062ac3f1f2cf8ff6dcd1856e86a1e6c3167167e");
    return stream;
}

// Little-endian 64-bit word `index` of the zero-key keystream.
uint64_t ZeroKeyWord(size_t index) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | ZeroKeyKeystream()[index * 8 + i];
    return word;
}

std::vector<unsigned char> ZeroKeyBytes(size_t offset, size_t len) {
    const auto& s = ZeroKeyKeystream();
    return {s.begin() + offset, s.begin() + offset + len};
}

std::vector<unsigned char> ToVector(const uint256& v) { return {v.begin(), v.end()}; }

FastRng SeededRng(unsigned char tag) {
    std::array<unsigned char, 32> seed{};
    seed[0] = tag;
    return FastRng(std::span<const unsigned char, 32>(seed));
}

// Pearson's statistic of observed counts against a uniform expectation.
double ChiSquare(const std::vector<int>& counts, int total) {
    const double expected = static_cast<double>(total) / counts.size();
    double stat = 0;
    for (int c : counts) stat += (c - expected) * (c - expected) / expected;
    return stat;
}

}  // namespace

TEST(RandomTest, StartupChecksPassAndSeedTheGenerator) {
    InitHardwareRandomness();
    EXPECT_TRUE(random_detail::IsStronglySeeded());
    EXPECT_TRUE(CheckRandomnessSanity());
    // Both hardware sources need RdRand's leaf-1 bit or RdSeed's leaf-7 bit;
    // a processor with RdSeed but no RdRand exists nowhere in practice.
    if (random_detail::HasRdSeed()) {
        EXPECT_TRUE(random_detail::HasRdRand());
    }
}

namespace sanity_fakes {
// Byte position `g_zero_until_position` reads zero for the first
// `g_zero_until_draw` draws; every other byte is non-zero.
int g_zero_position = 0;
int g_zero_until_draw = 0;
int g_draws = 0;
uint64_t g_counter = 0;
bool g_counter_moves = true;

void ReadOs(unsigned char* out) {
    for (int i = 0; i < 32; ++i) out[i] = static_cast<unsigned char>(i + 1);
    if (g_draws < g_zero_until_draw) out[g_zero_position] = 0;
    ++g_draws;
}

uint64_t ReadCounter() {
    if (g_counter_moves) ++g_counter;
    return g_counter;
}
}  // namespace sanity_fakes

TEST(RandomTest, SanityCheckRefusesStuckBytesAndAFrozenCounter) {
    struct Case {
        const char* name;
        int zero_position;
        int zero_until_draw;  // draws for which that position stays zero
        bool counter_moves;
        bool expected;
        int expected_draws;
    };
    const Case cases[] = {
        {"all positions at once", 0, 0, true, true, 1},
        {"last position late but in time", 31, 1023, true, true, 1024},
        {"one position stuck for 1024 draws", 7, 1024, true, false, 1024},
        {"one position never set", 15, 1 << 30, true, false, 1024},
        {"frozen time-stamp counter", 0, 0, false, false, 1},
    };
    for (const Case& c : cases) {
        sanity_fakes::g_zero_position = c.zero_position;
        sanity_fakes::g_zero_until_draw = c.zero_until_draw;
        sanity_fakes::g_draws = 0;
        sanity_fakes::g_counter_moves = c.counter_moves;
        const bool ok = random_detail::CheckRandomnessSanityWith(sanity_fakes::ReadOs,
                                                                 sanity_fakes::ReadCounter);
        EXPECT_EQ(ok, c.expected) << c.name;
        EXPECT_EQ(sanity_fakes::g_draws, c.expected_draws) << c.name;
    }
}

TEST(RandomTest, OsRandomnessFillsAllBytes) {
    std::array<unsigned char, 32> a{}, b{};
    ReadOsRandomness(a.data());
    ReadOsRandomness(b.data());
    EXPECT_NE(a, b);
}

TEST(RandomTest, EveryRequestReplacesThePoolOnce) {
    InitHardwareRandomness();
    unsigned char buf[32];
    struct Case {
        const char* name;
        void (*request)(unsigned char*);
        uint64_t pool_updates;
    };
    const Case cases[] = {
        {"fast, nothing out", [](unsigned char*) { GetRandomBytes(nullptr, 0); }, 1},
        {"fast", [](unsigned char* b) { GetRandomBytes(b, 32); }, 1},
        {"slow", [](unsigned char* b) { GetStrongRandomBytes(b, 32); }, 1},
        {"hash", [](unsigned char*) { RandomHash256(); }, 1},
        // The strengthening absorbs what was gathered before it spends its time.
        {"periodic", [](unsigned char*) { FeedPeriodicEntropy(); }, 2},
        {"event", [](unsigned char*) { FeedEventEntropy(42); }, 0},
    };
    for (const Case& c : cases) {
        const uint64_t before = random_detail::PoolCounter();
        c.request(buf);
        EXPECT_EQ(random_detail::PoolCounter() - before, c.pool_updates) << c.name;
    }
}

TEST(RandomTest, RequestsWriteExactlyTheBytesAskedFor) {
    for (int num : {0, 1, 7, 8, 31, 32}) {
        for (auto request : {GetRandomBytes, GetStrongRandomBytes}) {
            std::array<unsigned char, 40> buf;
            buf.fill(0xAA);
            request(buf.data(), num);
            for (int i = num; i < 40; ++i) ASSERT_EQ(buf[i], 0xAA) << "num " << num;
            if (num >= 8) {
                EXPECT_FALSE(std::all_of(buf.begin(), buf.begin() + num,
                                         [](unsigned char x) { return x == 0xAA; }));
            }
        }
    }
}

TEST(RandomTest, RandomValuesDiffer) {
    std::set<uint256> seen;
    for (int i = 0; i < 64; ++i) {
        const uint256 v = RandomHash256();
        EXPECT_TRUE(seen.insert(v).second);
    }
    unsigned char a[32], b[32];
    GetStrongRandomBytes(a, 32);
    GetStrongRandomBytes(b, 32);
    EXPECT_NE(std::memcmp(a, b, 32), 0);
}

TEST(RandomTest, ConcurrentRequestsGetDistinctOutputs) {
    InitHardwareRandomness();
    constexpr int THREADS = 4, CALLS = 200;
    std::vector<std::vector<uint256>> outputs(THREADS);
    const uint64_t before = random_detail::PoolCounter();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&outputs, t] {
            for (int i = 0; i < CALLS; ++i) {
                outputs[t].push_back(RandomHash256());
                FeedEventEntropy(static_cast<uint32_t>(i));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(random_detail::PoolCounter() - before, uint64_t{THREADS * CALLS});
    std::set<uint256> all;
    for (const auto& list : outputs) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t{THREADS * CALLS});
}

TEST(RandomDeathTest, BrokenPreconditionsAreFatal) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unsigned char buf[64];
    EXPECT_DEATH(GetRandomBytes(buf, 33), "num <= 32");
    EXPECT_DEATH(GetStrongRandomBytes(buf, 64), "num <= 32");
    EXPECT_DEATH(GetRandomBytes(nullptr, 1), "out != nullptr");
    EXPECT_DEATH(RandomBelow(0), "range");
    EXPECT_DEATH(FastRng(true).NextBelow(0), "range");
}

TEST(FastRngTest, DeterministicOutputIsTheZeroKeyKeystream) {
    {
        FastRng rng(true);
        for (size_t i = 0; i < 32; ++i) EXPECT_EQ(rng.NextU64(), ZeroKeyWord(i)) << "word " << i;
    }
    {
        std::array<unsigned char, 32> zero{};
        FastRng seeded{std::span<const unsigned char, 32>(zero)};
        EXPECT_EQ(seeded.NextU64(), ZeroKeyWord(0));
    }
    {
        // 32-byte values share the byte buffer with words; a value that does
        // not fit into what is left starts a new block.
        FastRng rng(true);
        EXPECT_EQ(rng.NextU64(), ZeroKeyWord(0));
        EXPECT_EQ(ToVector(rng.Rand256()), ZeroKeyBytes(8, 32));
        EXPECT_EQ(rng.NextU64(), ZeroKeyWord(5));
        EXPECT_EQ(ToVector(rng.Rand256()), ZeroKeyBytes(64, 32));
        EXPECT_EQ(ToVector(rng.Rand256()), ZeroKeyBytes(96, 32));
        EXPECT_EQ(rng.NextU64(), ZeroKeyWord(16));
    }
    {
        // Byte vectors come straight from the cipher: the buffered rest of
        // block 0 is still served afterwards, and a partial block is skipped.
        FastRng rng(true);
        EXPECT_EQ(rng.NextU64(), ZeroKeyWord(0));
        EXPECT_EQ(rng.NextBytes(65), ZeroKeyBytes(64, 65));
        EXPECT_EQ(rng.NextU64(), ZeroKeyWord(1));
        EXPECT_EQ(rng.NextBytes(0), std::vector<unsigned char>());
        EXPECT_EQ(rng.NextBytes(64), ZeroKeyBytes(192, 64));
    }
    EXPECT_EQ(FastRng(true).NextBytes(256), ZeroKeyKeystream());
}

TEST(FastRngTest, BitDrawsShareWords) {
    const uint64_t w0 = ZeroKeyWord(0), w1 = ZeroKeyWord(1), w2 = ZeroKeyWord(2);
    FastRng rng(true);
    EXPECT_EQ(rng.NextBits(0), 0u);                    // draws nothing
    EXPECT_EQ(rng.NextBits(3), w0 & 7);                // bit buffer = w0
    EXPECT_EQ(rng.NextBits(40), w1 >> 24);             // top bits of a fresh word
    EXPECT_EQ(rng.NextBits(5), (w0 >> 3) & 31);        // bit buffer untouched by it
    EXPECT_EQ(rng.NextU32(), (w0 >> 8) & 0xffffffff);  // 56 bits left: enough
    EXPECT_EQ(rng.NextBits(32), w2 & 0xffffffff);      // 24 left: dropped, refilled
    EXPECT_EQ(rng.NextBits(64), ZeroKeyWord(3));
    EXPECT_EQ(rng.NextBits(32), w2 >> 32);
}

TEST(FastRngTest, ValuesStayInRange) {
    FastRng rng = SeededRng(1);
    for (int bits = 1; bits <= 64; ++bits) {
        uint64_t seen_or = 0;
        for (int i = 0; i < 64; ++i) {
            const uint64_t v = rng.NextBits(bits);
            if (bits < 64) {
                ASSERT_LT(v, uint64_t{1} << bits) << bits;
            }
            seen_or |= v;
        }
        EXPECT_NE(seen_or >> (bits - 1), 0u) << "top bit never set for " << bits;
    }
    const uint64_t ranges[] = {1,
                               2,
                               3,
                               7,
                               10,
                               255,
                               256,
                               257,
                               1000000007,
                               uint64_t{1} << 32,
                               (uint64_t{1} << 32) + 1,
                               (uint64_t{1} << 63) + 1,
                               ~uint64_t{0}};
    for (uint64_t range : ranges) {
        for (int i = 0; i < 200; ++i) ASSERT_LT(rng.NextBelow(range), range) << range;
        ASSERT_LT(RandomBelow(range), range) << range;
    }
    for (int n : {1, 2, 10, 1000}) {
        for (int i = 0; i < 100; ++i) {
            const int v = RandomIntBelow(n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
}

TEST(FastRngTest, DrawsBelowABoundAreUniform) {
    // Bounds just above a power of two reject almost half of their bit draws;
    // a biased rejection would show there first.
    FastRng rng = SeededRng(2);
    for (uint64_t range : {2, 3, 6, 17, 100}) {
        std::vector<int> counts(range);
        const int total = 2000 * static_cast<int>(range);
        for (int i = 0; i < total; ++i) ++counts[rng.NextBelow(range)];
        // Far beyond the 99.99% quantile of chi-square with up to 99 degrees of
        // freedom; the seed is fixed, so this never flickers.
        EXPECT_LT(ChiSquare(counts, total), 3.0 * range + 30) << range;
    }
    std::vector<int> bit_counts(64);
    for (int i = 0; i < 4000; ++i) {
        const uint64_t v = rng.NextU64();
        for (int b = 0; b < 64; ++b) bit_counts[b] += (v >> b) & 1;
    }
    for (int b = 0; b < 64; ++b) {
        EXPECT_GT(bit_counts[b], 1800) << b;
        EXPECT_LT(bit_counts[b], 2200) << b;
    }
}

TEST(FastRngTest, KeyIsDrawnOnceAtFirstUse) {
    InitHardwareRandomness();
    uint64_t before = random_detail::PoolCounter();
    FastRng rng;
    EXPECT_EQ(random_detail::PoolCounter(), before) << "construction draws nothing";
    EXPECT_EQ(RandomBelow(1), 0u);
    EXPECT_EQ(rng.NextBelow(1), 0u);
    EXPECT_EQ(random_detail::PoolCounter(), before) << "a range of 1 draws nothing";
    const uint64_t first = rng.NextU64();
    EXPECT_EQ(random_detail::PoolCounter(), before + 1);
    for (int i = 0; i < 100; ++i) rng.NextU64();
    rng.NextBytes(1000);
    EXPECT_EQ(random_detail::PoolCounter(), before + 1);

    FastRng other;
    EXPECT_NE(other.NextU64(), first);

    // A moved-to generator continues the stream; the source takes a new key.
    FastRng source(true);
    EXPECT_EQ(source.NextU64(), ZeroKeyWord(0));
    EXPECT_EQ(source.NextBits(4), ZeroKeyWord(1) & 15);
    FastRng target(std::move(source));
    EXPECT_EQ(target.NextBits(4), (ZeroKeyWord(1) >> 4) & 15);
    EXPECT_EQ(target.NextU64(), ZeroKeyWord(2));
    before = random_detail::PoolCounter();
    EXPECT_NE(source.NextU64(), ZeroKeyWord(1));
    EXPECT_EQ(random_detail::PoolCounter(), before + 1);

    FastRng assigned;
    assigned = std::move(target);
    EXPECT_EQ(assigned.NextU64(), ZeroKeyWord(3));
}

TEST(ByteVectorHasherTest, KeyedPerObject) {
    const ByteVectorHasher h1, h2;
    const std::vector<unsigned char> empty, a{1, 2, 3}, a_copy{1, 2, 3}, b{1, 2, 4};
    EXPECT_EQ(h1(a), h1(a_copy));
    EXPECT_NE(h1(a), h1(b));
    EXPECT_NE(h1(a), h2(a));
    EXPECT_NE(h1(empty), h2(empty));

    std::unordered_set<std::vector<unsigned char>, ByteVectorHasher> set;
    EXPECT_TRUE(set.insert(a).second);
    EXPECT_FALSE(set.insert(a_copy).second);
    EXPECT_TRUE(set.insert(b).second);
    EXPECT_TRUE(set.insert(empty).second);
}

TEST(SaltedUint256HasherTest, KeyedPerObjectOverTheStoredBytes) {
    const SaltedUint256Hasher h1, h2;
    uint256 a, b;
    a.data()[0] = 1;
    b.data()[31] = 1;
    EXPECT_EQ(h1(a), h1(uint256(a)));
    EXPECT_NE(h1(a), h1(b));
    EXPECT_NE(h1(a), h2(a));
    // The extra value is hashed after the 32 bytes.
    EXPECT_NE(h1(a, 0), h1(a));
    EXPECT_NE(h1(a, 0), h1(a, 1));
    EXPECT_EQ(h1(a, 7), h1(a, 7));
    std::unordered_set<uint256, SaltedUint256Hasher> set;
    EXPECT_TRUE(set.insert(a).second);
    EXPECT_FALSE(set.insert(a).second);
    EXPECT_TRUE(set.insert(b).second);
}

namespace {
// An element that records every exchange it takes part in.
struct Tracked {
    int value;
    static int s_swaps;
    static int s_self_swaps;
};
int Tracked::s_swaps = 0;
int Tracked::s_self_swaps = 0;
void swap(Tracked& a, Tracked& b) {
    ++Tracked::s_swaps;
    if (&a == &b) ++Tracked::s_self_swaps;
    std::swap(a.value, b.value);
}
}  // namespace

TEST(ShuffleTest, ShortSequencesDrawNothing) {
    FastRng rng(true);
    std::vector<int> empty;
    ShuffleWithRng(empty.begin(), empty.end(), rng);
    std::vector<int> one{7};
    ShuffleWithRng(one.begin(), one.end(), rng);
    EXPECT_EQ(one, std::vector<int>{7});
    EXPECT_EQ(rng.NextU64(), ZeroKeyWord(0));
}

TEST(ShuffleTest, ThreeElementsKnownAnswer) {
    // The low byte of the first keystream word is 0x76: two bits give 2
    // (swap positions 0 and 2), the next bit gives 1 (swap 1 and 2).
    FastRng rng(true);
    std::vector<char> v{'A', 'B', 'C'};
    ShuffleWithRng(v.begin(), v.end(), rng);
    EXPECT_EQ(v, (std::vector<char>{'C', 'A', 'B'}));
    // Three bits of the first word are used; the rest of it is still there.
    EXPECT_EQ(rng.NextBits(32), (ZeroKeyWord(0) >> 3) & 0xffffffff);
}

TEST(ShuffleTest, SameStateSamePermutation) {
    std::vector<int> a(100), b(100), c(100);
    std::iota(a.begin(), a.end(), 0);
    b = c = a;
    FastRng r1 = SeededRng(3), r2 = SeededRng(3), r3 = SeededRng(4);
    ShuffleWithRng(a.begin(), a.end(), r1);
    ShuffleWithRng(b.begin(), b.end(), r2);
    ShuffleWithRng(c.begin(), c.end(), r3);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::sort(c.begin(), c.end());
    std::vector<int> sorted(100);
    std::iota(sorted.begin(), sorted.end(), 0);
    EXPECT_EQ(c, sorted);
}

TEST(ShuffleTest, MovesElementsNeverSwapsWithSelf) {
    std::vector<std::unique_ptr<int>> owned;
    for (int i = 0; i < 20; ++i) owned.push_back(std::make_unique<int>(i));
    FastRng rng = SeededRng(5);
    ShuffleWithRng(owned.begin(), owned.end(), rng);
    std::vector<int> values;
    for (const auto& p : owned) values.push_back(*p);
    std::sort(values.begin(), values.end());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(values[i], i);

    Tracked::s_swaps = Tracked::s_self_swaps = 0;
    std::vector<Tracked> tracked;
    for (int i = 0; i < 1000; ++i) tracked.push_back({i});
    ShuffleWithRng(tracked.begin(), tracked.end(), rng);
    EXPECT_EQ(Tracked::s_self_swaps, 0);
    EXPECT_GT(Tracked::s_swaps, 900);  // about 1000 - ln(1000) draws are non-zero
    EXPECT_LT(Tracked::s_swaps, 1000);
}

TEST(ShuffleTest, EveryPermutationEquallyLikely) {
    FastRng rng = SeededRng(6);
    std::map<std::array<int, 4>, int> counts;
    const int total = 24000;
    for (int i = 0; i < total; ++i) {
        std::array<int, 4> a{0, 1, 2, 3};
        ShuffleWithRng(a.begin(), a.end(), rng);
        ++counts[a];
    }
    ASSERT_EQ(counts.size(), 24u);
    std::vector<int> observed;
    for (const auto& [perm, n] : counts) observed.push_back(n);
    // 99.99% quantile of chi-square with 23 degrees of freedom is about 55.
    EXPECT_LT(ChiSquare(observed, total), 55.0);
}

namespace {
// Runs in a death-test child, whose generator is still unseeded: logs the
// start-up and one periodic seeding with the "rand" category on, and prints
// the log to stderr for the parent to match.
void LogSeedingAndExit() {
    char path[] = "/tmp/tarnvale_random_log_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) std::exit(2);
    close(fd);
    DebugLogger& logger = GetDebugLogger();
    DebugLogger::Settings log_settings = logger.CurrentSettings();
    log_settings.to_file = true;
    log_settings.file_path = path;
    logger.ChangeSettings(log_settings);
    if (!logger.OpenLogFile()) std::exit(3);
    logger.EnableCategory(LogCategory::RAND);
    InitHardwareRandomness();
    FeedPeriodicEntropy();
    logger.DisconnectOutputs();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(path);
    std::fprintf(stderr, "%s", text.str().c_str());
    std::exit(0);
}
}  // namespace

TEST(RandomDeathTest, SeedingIsLogged) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string expected = "Feeding [0-9]+ bytes of environment data into RNG\n";
    if (random_detail::HasRdSeed()) expected += ".*Using RdSeed as additional entropy source\n";
    if (random_detail::HasRdRand()) expected += ".*Using RdRand as an additional entropy source\n";
    // The counters were read by the start-up seeding moments ago.
    expected += ".*Feeding 48 bytes of dynamic environment data into RNG\n";
    EXPECT_EXIT(LogSeedingAndExit(), testing::ExitedWithCode(0), expected);
}
