/*
 * Drives the functions that hash processor, clock and environment data into a Sha512Hasher, and
 * judges them from outside by the hasher's size and digest. A table of canned answers stands for
 * the processor, a mock clock sets the time, and the environment tests swap the process's own
 * environ pointer. These inputs are process-wide, so a test that changes one puts it back before
 * it ends, and the tests cannot overlap within one process.
 */
#include <randomenv.h>

#include <crypto/sha512.h>
#include <util/time.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <sched.h>
#include <map>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

// Takes the hasher by value, so Finish() works on a copy and the caller can still use Size() or
// Reset() on its own object.
std::array<unsigned char, 64> Digest(Sha512Hasher hasher)
{
    std::array<unsigned char, 64> out;
    hasher.Finish(out.data());
    return out;
}

// A processor described by its answers; unlisted queries answer all zero.
struct FakeCpu {
    // Keyed by leaf and subleaf; the four words are eax, ebx, ecx and edx in that order.
    std::map<std::pair<uint32_t, uint32_t>, std::array<uint32_t, 4>> answers;
    // Every query in the order made, including those that have no entry in the answers.
    std::vector<std::pair<uint32_t, uint32_t>> queries;
};
// FakeCpuid has no context parameter, so its data come through this pointer. It must point to a
// live FakeCpu before FakeCpuid runs, as it is dereferenced unchecked.
FakeCpu* g_fake_cpu = nullptr;

void FakeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t& eax, uint32_t& ebx, uint32_t& ecx,
               uint32_t& edx)
{
    g_fake_cpu->queries.emplace_back(leaf, subleaf);
    std::array<uint32_t, 4> r{};
    auto it = g_fake_cpu->answers.find({leaf, subleaf});
    if (it != g_fake_cpu->answers.end()) r = it->second;
    eax = r[0];
    ebx = r[1];
    ecx = r[2];
    edx = r[3];
}

using Query = std::pair<uint32_t, uint32_t>;

} // namespace

TEST(RandomEnvTest, CpuIdentificationWalksEachLeafsSubleafs)
{
    struct Case {
        const char* name;
        std::map<Query, std::array<uint32_t, 4>> answers;
        std::vector<Query> expected;
    };
    // The highest standard leaf comes from eax of leaf 0, the highest extended one from eax of
    // 0x80000000. In the last case leaf 7 reports 2 in eax of subleaf 0, so subleafs 0 to 2 are
    // read, whatever subleaf 1 answers. Subleafs 1 to 3 of leaf 13 each have a different single
    // register set, so an end test that ignored ebx, ecx or edx would stop early.
    const std::vector<Case> cases = {
        {"no standard or extended leaves", {}, {{0, 0}, {0x80000000, 0}}},
        {"highest leaf 0, three extended leaves",
         {{{0x80000000, 0}, {0x80000003, 0, 0, 0}}},
         {{0, 0}, {0x80000000, 0}, {0x80000001, 0}, {0x80000002, 0}, {0x80000003, 0}}},
        {"leaf 7 with no further subleaf",
         {{{0, 0}, {7, 1, 2, 3}}, {{7, 0}, {0, 0xffffffff, 0, 0}}},
         {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {0x80000000, 0}}},
        {"subleaf rules of leaves 4, 7, 11 and 13",
         {{{0, 0}, {13, 0, 0, 0}},
          {{4, 0}, {0x21, 0, 0, 0}},
          {{4, 1}, {0x22, 0, 0, 0}},
          {{4, 2}, {0x40, 0, 0, 0}}, // low five bits 0: last
          {{7, 0}, {2, 0, 0, 0}},
          {{7, 1}, {5, 5, 5, 5}},
          {{11, 0}, {1, 2, 0x100, 0}},
          {{11, 1}, {4, 8, 0x201, 0}},
          {{11, 2}, {0, 0, 0x2, 0}}, // bits 8..15 of ecx 0: last
          {{13, 0}, {7, 0, 0, 0}},
          {{13, 1}, {0, 1, 0, 0}},
          {{13, 2}, {0, 0, 1, 0}},
          {{13, 3}, {0, 0, 0, 1}}}, // subleaf 4 is all zero: last
         {{0, 0},  {1, 0},  {2, 0},  {3, 0},  {4, 0},  {4, 1},  {4, 2},  {5, 0},  {6, 0},
          {7, 0},  {7, 1},  {7, 2},  {8, 0},  {9, 0},  {10, 0}, {11, 0}, {11, 1}, {11, 2},
          {12, 0}, {13, 0}, {13, 1}, {13, 2}, {13, 3}, {13, 4}, {0x80000000, 0}}},
    };
    for (const Case& c : cases) {
        FakeCpu cpu{c.answers, {}};
        g_fake_cpu = &cpu;
        Sha512Hasher hasher;
        AddCpuIdentification(hasher, FakeCpuid);
        // Compares order as well as content: a repeated, missing or swapped query fails.
        EXPECT_EQ(cpu.queries, c.expected) << c.name;

        // Each query becomes one record of six little-endian words.
        Sha512Hasher expected;
        for (const Query& q : c.expected) {
            std::array<uint32_t, 4> r{};
            auto it = c.answers.find(q);
            if (it != c.answers.end()) r = it->second;
            // Two query words and four answer words make 24 bytes without padding, so the array
            // can be hashed as it lies in memory.
            const uint32_t record[6] = {q.first, q.second, r[0], r[1], r[2], r[3]};
            expected.Update(reinterpret_cast<const unsigned char*>(record), sizeof(record));
        }
        EXPECT_EQ(Digest(hasher), Digest(expected)) << c.name;
    }
    // The last FakeCpu was local to the loop body and is gone by now.
    g_fake_cpu = nullptr;
}

TEST(RandomEnvTest, CpuIdentificationIsBounded)
{
    // A processor that claims every leaf and never ends a subleaf list.
    std::map<Query, std::array<uint32_t, 4>> answers;
    answers[{0, 0}] = {0xffffffff, 0, 0, 0};
    answers[{0x80000000, 0}] = {0xffffffff, 0, 0, 0};
    // Answers go up to subleaf 299, past the 256 that are expected, so each list has to end at the
    // limit and not because the answers run out.
    for (uint32_t s = 0; s < 300; ++s) {
        answers[{4, s}] = {1, 0, 0, 0};
        answers[{7, s}] = {0xffffffff, 0, 0, 0};
        answers[{11, s}] = {0, 0, 0x100, 0};
        answers[{13, s}] = {1, 0, 0, 0};
    }
    FakeCpu cpu{answers, {}};
    g_fake_cpu = &cpu;
    Sha512Hasher hasher;
    AddCpuIdentification(hasher, FakeCpuid);
    g_fake_cpu = nullptr;
    // Leaf 0, leaves 1..255 (four of them with 256 subleafs), leaf 0x80000000
    // and 255 extended leaves.
    EXPECT_EQ(cpu.queries.size(), 1u + 251 + 4 * 256 + 1 + 255);
    // Extended leaves come last and stop 255 above 0x80000000. In total 1 + 251 + 1024 + 1 + 255 =
    // 1532 queries are made, which gives 36768 hashed bytes.
    EXPECT_EQ(cpu.queries.back(), Query(0x800000FF, 0));
    EXPECT_EQ(hasher.Size(), 24u * cpu.queries.size());
}

TEST(RandomEnvTest, RealCpuIdentificationStartsWithLeafZero)
{
    Sha512Hasher hasher;
    AddCpuIdentification(hasher);
    // At least the leaf-0 and extended-leaf records, nothing but whole records.
    EXPECT_GE(hasher.Size(), 48u);
    EXPECT_EQ(hasher.Size() % 24, 0u);
}

TEST(RandomEnvTest, PerformanceDataFollowsMockTime)
{
    const int64_t saved_last = g_last_perfdata_time.load();
    // A million seconds ahead of the present, so a collection made earlier at real time is far
    // more than 600 seconds old and the first call below must collect again.
    const int64_t base = SystemTimeMicros() / 1000000 + 1000000;

    // A new hasher for each call makes Size() the byte count of that call alone.
    auto bytes_added = [](int64_t mock_time) {
        SetMockTimeSeconds(mock_time);
        Sha512Hasher hasher;
        AddDynamicEnvironment(hasher);
        return hasher.Size();
    };
    // File time, three clocks, and a fresh allocation's two addresses.
    const uint64_t without_counters = 8 + 3 * 8 + 2 * 8;
    // The fixed part is 8 + 24 + 16 = 48 bytes; anything above that is performance data.
    EXPECT_GT(bytes_added(base), without_counters);
    EXPECT_EQ(g_last_perfdata_time.load(), base);
    EXPECT_EQ(bytes_added(base), without_counters);
    // The interval is 600 seconds with the limit included: 599 is too early, 600 collects.
    EXPECT_EQ(bytes_added(base + 599), without_counters);
    EXPECT_GT(bytes_added(base + 600), without_counters);
    // Only 400 seconds after the collection at base + 600. A call that collects nothing must leave
    // the stored time alone, or frequent calls would postpone the next collection for ever.
    EXPECT_EQ(bytes_added(base + 1000), without_counters);
    EXPECT_EQ(g_last_perfdata_time.load(), base + 600);

    SetMockTimeSeconds(0);
    g_last_perfdata_time.store(saved_last);
}

TEST(RandomEnvTest, StaticEnvironmentIncludesTheEnvironmentBlock)
{
    // Within one thread and for one hasher object the static data repeat,
    // as long as the thread stays on one processor: the identification
    // records carry the APIC id of the processor that answers.
    cpu_set_t saved_affinity;
    ASSERT_EQ(sched_getaffinity(0, sizeof(saved_affinity), &saved_affinity), 0);
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    // The thread may move between the query and the pinning; that does no harm, because setting
    // the affinity brings it to the chosen processor.
    CPU_SET(sched_getcpu(), &one_cpu);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one_cpu), &one_cpu), 0);
    Sha512Hasher hasher;
    AddStaticEnvironment(hasher);
    const uint64_t normal_size = hasher.Size();
    const auto normal_digest = Digest(hasher);
    // The same object is reset and used again, since the data are only expected to repeat for one
    // hasher object.
    hasher.Reset();
    AddStaticEnvironment(hasher);
    EXPECT_EQ(Digest(hasher), normal_digest);
    ASSERT_EQ(sched_setaffinity(0, sizeof(saved_affinity), &saved_affinity), 0);

    uint64_t env_bytes = 0;
    // Counts characters without the terminating zeros, which is how the sizes are compared below.
    // A null environ counts as no entries.
    for (char** e = environ; e && *e; ++e) env_bytes += std::strlen(*e);

    char** const saved = environ;
    char* empty_block[] = {nullptr};
    char entry_a[] = "A=1";
    char entry_b[] = "TARNVALE_TEST=22";
    char* small_block[] = {entry_a, entry_b, nullptr};

    environ = empty_block;
    hasher.Reset();
    AddStaticEnvironment(hasher);
    const uint64_t empty_size = hasher.Size();
    const auto empty_digest = Digest(hasher);

    // A null pointer, unlike a block holding only the end marker, must not be dereferenced.
    environ = nullptr;
    hasher.Reset();
    AddStaticEnvironment(hasher);
    const uint64_t absent_size = hasher.Size();

    environ = small_block;
    hasher.Reset();
    AddStaticEnvironment(hasher);
    const uint64_t small_size = hasher.Size();
    const auto small_digest = Digest(hasher);
    // The replacement blocks live on this stack frame, so the real pointer has to be back before
    // the test returns.
    environ = saved;

    EXPECT_EQ(normal_size - empty_size, env_bytes);
    EXPECT_EQ(absent_size, empty_size);
    // "A=1" has 3 characters and the second entry 16: neither terminators nor separators add to
    // the size.
    EXPECT_EQ(small_size - empty_size, 3u + 16u);
    EXPECT_NE(small_digest, empty_digest);
}
