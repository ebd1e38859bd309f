/*
 * Checks a SHA-256 hasher, its interchangeable transform and double-hash routines, and the code
 * that picks among them for the processor. Expected digests come from fixed published values, from
 * OpenSSL or from the portable routines. The hasher and the multi-block double hash go through
 * process-wide routine slots, so a test first installs a set, then hashes, and the fixture
 * restores the earlier set afterwards. Recording, counting and deliberately wrong routines are put
 * into the same slots to see which calls arrive there and whether the self-test notices an error.
 */
#include <crypto/sha256.h>
#include <crypto/sha256_routines.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "this_cpu.h"

namespace {

using namespace sha256;
using testlib::ThisCpu;
using testlib::ToHex;

// The generator is taken by reference, so successive calls continue one sequence instead of
// repeating bytes. Each test seeds it with a constant, and std::mt19937 is fully specified by the
// standard, so a failing input comes back on the next run.
std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

std::array<unsigned char, 32> OpensslSha256(const unsigned char* data, size_t len) {
    std::array<unsigned char, 32> out;
    SHA256(data, len, out.data());
    return out;
}

// The second pass hashes the 32 raw digest bytes, not their hex form. This is the
// one-block-at-a-time reference for the double-hash routines, which take 64 input bytes and give
// 32 output bytes per block.
std::array<unsigned char, 32> OpensslSha256d(const unsigned char* data, size_t len) {
    const auto first = OpensslSha256(data, len);
    return OpensslSha256(first.data(), first.size());
}

// Finishes the caller's own hasher, not a copy, so a test that wants to go on with the same object
// has to call Reset first.
std::array<unsigned char, 32> Digest(Sha256Hasher& hasher) {
    std::array<unsigned char, 32> out;
    hasher.Finish(out.data());
    return out;
}

// Every routine set this processor can run, standard first.
struct NamedSet {
    std::string name;
    RoutineSet set;
};

// Builds the sets from what ThisCpu reports, because running an instruction the processor lacks
// would end the whole test program. Slots that are not assigned here keep the defaults of
// RoutineSet; a null double-hash slot means that width is not available.
std::vector<NamedSet> RunnableSets() {
    std::vector<NamedSet> sets{{"standard", RoutineSet{}}};
    if (ThisCpu().sse41) {
        RoutineSet sse;
        sse.transform = Sha256TransformSse4;
        sse.d64 = Sha256dTransform64ViaSse4;
        sse.d64_4way = Sha256dTransform64x4;
        // push_back stores a copy, so filling the 8-way slot below changes only the later
        // "sse4+avx2" entry and leaves this one at 1 and 4 ways.
        sets.push_back({"sse4", sse});
        if (ThisCpu().avx2_usable) {
            sse.d64_8way = Sha256dTransform64x8;
            sets.push_back({"sse4+avx2", sse});
        }
    }
    if (ThisCpu().sha) {
        RoutineSet shani;
        shani.transform = Sha256TransformShaNi;
        shani.d64 = Sha256dTransform64ViaShaNi;
        shani.d64_2way = Sha256dTransform64x2ShaNi;
        sets.push_back({"shani", shani});
    }
    return sets;
}

// Tests that change the process-wide slots put them back afterwards.
class Sha256Test : public ::testing::Test {
protected:
    // The whole set is saved by value before the test body runs, so a test may install as many
    // sets as it likes and still needs only one restore.
    void SetUp() override { m_saved = InstalledRoutines(); }
    // GoogleTest runs this even when an ASSERT has ended the test body early, so a recording or
    // broken routine cannot stay installed for the next test.
    void TearDown() override { InstallRoutines(m_saved); }

private:
    RoutineSet m_saved;
};

TEST_F(Sha256Test, PublishedDigestsWithEveryTransform) {
    const struct {
        std::string message;
        size_t repeat;
        const char* digest;
    } cases[] = {
        {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrl"
         "m"
         "nopqrsmnopqrstnopqrstu",
         1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        // One million "a", fed as one run of 1000 and 999 more runs.
        {std::string(1000, 'a'), 1000,
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& [name, set] : RunnableSets()) {
        InstallRoutines(set);
        for (const auto& c : cases) {
            Sha256Hasher hasher;
            const auto* bytes = reinterpret_cast<const unsigned char*>(c.message.data());
            // The message is fed repeat times into one hasher, so the last case hashes 1000 * 1000
            // = 1,000,000 bytes without holding them all in memory.
            for (size_t i = 0; i < c.repeat; ++i) hasher.Update(bytes, c.message.size());
            EXPECT_EQ(ToHex(Digest(hasher)), c.digest) << name << " length " << c.message.size();
        }
    }
}

// Feeds one 1000-byte message in different chunk patterns, so the hasher's buffer is left empty,
// partly filled or just filled at different points. For example {1, 64, 0, 127} reaches 1, 65, 65
// and 192 bytes, the last being exactly three blocks.
TEST_F(Sha256Test, AnySplitOfUpdatesGivesTheSameDigest) {
    std::mt19937 rng(1);
    const auto message = RandomBytes(rng, 1000);
    const auto expected = OpensslSha256(message.data(), message.size());
    // Chunk sizes, cycled through until the message is used up; 0 is an empty Update.
    const std::vector<std::vector<size_t>> splits = {{1},  {0, 3},          {63},         {64},
                                                     {65}, {1, 64, 0, 127}, {55, 9, 200}, {1000}};
    for (const auto& split : splits) {
        Sha256Hasher hasher;
        // A chunk of 0 leaves pos where it is while i still moves on to the next chunk size. A
        // split therefore needs at least one nonzero entry, or this loop would not end.
        for (size_t pos = 0, i = 0; pos < message.size(); ++i) {
            // The last chunk is cut to what is left: with chunks of 63, fifteen of them reach 945
            // and the sixteenth is 55 bytes, not 63.
            const size_t n = std::min(split[i % split.size()], message.size() - pos);
            hasher.Update(message.data() + pos, n);
            pos += n;
        }
        EXPECT_EQ(Digest(hasher), expected) << "first chunk " << split[0];
    }
}

TEST_F(Sha256Test, CopiesContinueIndependentlyAndResetStartsOver) {
    std::mt19937 rng(2);
    const auto message = RandomBytes(rng, 300);
    Sha256Hasher hasher;
    hasher.Update(message.data(), 100);
    // At 100 bytes the hasher has taken in one whole block and 36 bytes of the next, so a correct
    // copy needs the chaining state, the pending bytes and the total length. The two objects then
    // go on to 300 and 150 bytes, and finishing the first must not disturb the second.
    Sha256Hasher copy = hasher;
    hasher.Update(message.data() + 100, 200);
    EXPECT_EQ(Digest(hasher), OpensslSha256(message.data(), 300));
    copy.Update(message.data() + 100, 50);
    EXPECT_EQ(Digest(copy), OpensslSha256(message.data(), 150));

    // Reset is called on a hasher that was already finished, and nothing of the 300 earlier bytes
    // may remain. The 7 + 60 = 67 bytes cross the 64-byte block border within the second Update.
    hasher.Reset().Update(message.data(), 7).Update(message.data() + 7, 60);
    EXPECT_EQ(Digest(hasher), OpensslSha256(message.data(), 67));
}

// Records what the hasher hands to the transform slot.
struct TransformCall {
    const unsigned char* blocks;
    size_t count;
};
// Shared by the tests that install RecordingTransform, and not cleared between tests, so each of
// them clears it before the calls it wants to look at. The stored pointers are only compared, not
// read through, since the buffers may be gone by then.
std::vector<TransformCall> g_calls;
// Passes the work on to the portable transform, so the digest stays correct and a test can check
// both the calls and the result.
void RecordingTransform(uint32_t* state, const unsigned char* blocks, size_t count) {
    g_calls.push_back({blocks, count});
    Sha256Transform(state, blocks, count);
}

TEST_F(Sha256Test, PaddingAddsOneOrTwoFinalBlocks) {
    RoutineSet recording;
    recording.transform = RecordingTransform;
    InstallRoutines(recording);
    // 55 bytes leave room for 0x80 and the length; 56 do not; a whole block
    // gets a full block of padding.
    const struct {
        size_t length;
        // Expected count is (length + 1 + 8) / 64 rounded up, for the 0x80 byte and the 8-byte
        // length. So 119 gives 128 / 64 = 2 blocks, while 120 gives 129 bytes and needs 3.
        size_t blocks;
    } cases[] = {{0, 1}, {55, 1}, {56, 2}, {63, 2}, {64, 2}, {119, 2}, {120, 3}, {128, 3}};
    std::mt19937 rng(3);
    for (const auto& c : cases) {
        const auto message = RandomBytes(rng, c.length);
        g_calls.clear();
        Sha256Hasher hasher;
        hasher.Update(message.data(), message.size());
        const auto digest = Digest(hasher);
        size_t blocks = 0;
        // Block counts are added up, not calls, because one call may carry several blocks.
        for (const auto& call : g_calls) blocks += call.count;
        EXPECT_EQ(blocks, c.blocks) << c.length;
        EXPECT_EQ(digest, OpensslSha256(message.data(), message.size())) << c.length;
    }
}

TEST_F(Sha256Test, WholeBlocksAreHashedInOneCallFromTheCallersMemory) {
    RoutineSet recording;
    recording.transform = RecordingTransform;
    InstallRoutines(recording);
    std::mt19937 rng(4);
    const auto data = RandomBytes(rng, 10 + 64 * 6 + 5);

    Sha256Hasher hasher;
    g_calls.clear();
    hasher.Update(data.data(), 10);  // buffered only
    EXPECT_TRUE(g_calls.empty());
    // Of these 389 bytes, 54 fill up the buffered block, 320 form five whole blocks and 15 stay
    // buffered until Finish.
    hasher.Update(data.data() + 10, 64 * 6 + 5);
    // The buffered block is completed and compressed first; then the five
    // whole blocks that remain go over in one call, straight from the data.
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].count, 1u);
    // Comparing addresses shows that the blocks were not copied first: 10 + 54 = 64 is where the
    // second block starts in the caller's data.
    EXPECT_EQ(g_calls[1].blocks, data.data() + 64);
    EXPECT_EQ(g_calls[1].count, 5u);
    EXPECT_EQ(Digest(hasher), OpensslSha256(data.data(), data.size()));
}

// Runs each transform from a random state instead of the SHA-256 starting value, first against the
// portable routine and then against itself block by block.
TEST_F(Sha256Test, EveryTransformMatchesThePortableOne) {
    std::mt19937 rng(5);
    for (const auto& [name, set] : RunnableSets()) {
        for (size_t count = 0; count <= 9; ++count) {
            // One byte in, so that neither state nor blocks are aligned.
            auto blocks = RandomBytes(rng, 1 + 64 * count);
            auto state_bytes = RandomBytes(rng, 1 + 32);
            uint32_t expected[8];
            std::memcpy(expected, state_bytes.data() + 1, 32);
            Sha256Transform(expected, blocks.data() + 1, count);

            set.transform(reinterpret_cast<uint32_t*>(state_bytes.data() + 1), blocks.data() + 1,
                          count);
            EXPECT_EQ(std::memcmp(state_bytes.data() + 1, expected, 32), 0)
                << name << " count " << count;

            // n blocks in one call equal n calls of one block.
            uint32_t stepwise[8];
            std::memcpy(stepwise, state_bytes.data() + 1, 32);
            std::memcpy(expected, stepwise, 32);
            set.transform(expected, blocks.data() + 1, count);
            // With count 0 this loop does nothing, so the comparison below also requires that a
            // call with no blocks leaves the state as it was.
            for (size_t i = 0; i < count; ++i)
                set.transform(stepwise, blocks.data() + 1 + 64 * i, 1);
            EXPECT_EQ(std::memcmp(stepwise, expected, 32), 0) << name << " count " << count;
        }
    }
}

// Calls the double-hash routines directly, without installing them. Each one takes ways * 64 bytes
// and must give the digests in input order, as if each block had been hashed alone.
TEST_F(Sha256Test, EveryDoubleHashMatchesOneAtATimeHashing) {
    struct Routine {
        std::string name;
        DoubleHash64Fn fn;
        size_t ways;
    };
    std::vector<Routine> routines{{"portable", Sha256dTransform64, 1}};
    for (const auto& [name, set] : RunnableSets()) {
        for (const auto& r :
             {Routine{name + " 1way", set.d64, 1}, Routine{name + " 2way", set.d64_2way, 2},
              Routine{name + " 4way", set.d64_4way, 4}, Routine{name + " 8way", set.d64_8way, 8}}) {
            // A null slot means the set has no routine of that width, so it is left out.
            if (r.fn) routines.push_back(r);
        }
    }

    std::mt19937 rng(6);
    for (const auto& r : routines) {
        for (int trial = 0; trial < 4; ++trial) {
            auto input = RandomBytes(rng, 1 + 64 * r.ways);
            if (trial == 1) {  // identical inputs give identical digests
                for (size_t i = 1; i < r.ways; ++i) {
                    std::memcpy(&input[1 + 64 * i], &input[1], 64);
                }
            }
            std::vector<unsigned char> expected;
            for (size_t i = 0; i < r.ways; ++i) {
                const auto d = OpensslSha256d(&input[1 + 64 * i], 64);
                expected.insert(expected.end(), d.begin(), d.end());
            }

            // The output starts 3 bytes in and the input 1 byte in, so a routine may not rely on
            // aligned buffers.
            std::vector<unsigned char> out(3 + 32 * r.ways);
            r.fn(out.data() + 3, input.data() + 1);
            EXPECT_EQ(ToHex(out.data() + 3, 32 * r.ways), ToHex(expected)) << r.name;

            // The digests overwrite the first half of the input, so this call has to come last,
            // after expected was computed and the separate-buffer call has read the same input.
            r.fn(input.data() + 1, input.data() + 1);  // in place
            EXPECT_EQ(ToHex(input.data() + 1, 32 * r.ways), ToHex(expected))
                << r.name << " in place";
        }
    }
}

TEST_F(Sha256Test, DoubleHashOfManyBlocksWithEverySet) {
    std::mt19937 rng(7);
    std::vector<size_t> counts;
    // Counts 0 to 40 give each remainder modulo 8 at least five times, so every mix of wide calls
    // and leftover blocks occurs.
    for (size_t n = 0; n <= 40; ++n) counts.push_back(n);
    for (size_t n : {63, 64, 65, 127, 255, 1000}) counts.push_back(n);

    for (const auto& [name, set] : RunnableSets()) {
        InstallRoutines(set);
        for (size_t count : counts) {
            const auto input = RandomBytes(rng, 64 * count);
            std::vector<unsigned char> expected;
            for (size_t i = 0; i < count; ++i) {
                const auto d = OpensslSha256d(&input[64 * i], 64);
                expected.insert(expected.end(), d.begin(), d.end());
            }

            // Separate buffers, with a guard beyond the digests that must stay.
            std::vector<unsigned char> out(32 * count + 32, 0xa5);
            Sha256dOf64ByteBlocks(out.data(), input.data(), count);
            EXPECT_EQ(ToHex(out.data(), 32 * count), ToHex(expected)) << name << " " << count;
            EXPECT_EQ(std::vector<unsigned char>(out.begin() + 32 * count, out.end()),
                      std::vector<unsigned char>(32, 0xa5))
                << name << " " << count;

            // In place, as the Merkle computation does it.
            auto level = input;
            Sha256dOf64ByteBlocks(level.data(), level.data(), count);
            EXPECT_EQ(ToHex(level.data(), 32 * count), ToHex(expected)) << name << " " << count;
        }
    }
}

// Counts the calls of each width; each delegates to the portable routine.
std::array<size_t, 9> g_calls_by_width;
// WAYS is also the index into g_calls_by_width, which is why that array has 9 entries for widths
// up to 8. The digests are gathered locally and copied out once all input has been read, so out
// may overlap in.
template <size_t WAYS>
void CountingDoubleHash(unsigned char* out, const unsigned char* in) {
    ++g_calls_by_width[WAYS];
    unsigned char digests[32 * WAYS];
    for (size_t i = 0; i < WAYS; ++i) Sha256dTransform64(digests + 32 * i, in + 64 * i);
    std::memcpy(out, digests, sizeof(digests));
}

// With 15 blocks, a set of 8, 4 and 1 way takes 8 + 4 + 1 + 1 + 1, while a set of 2 and 1 way
// takes seven pairs and one single. Comparing the whole array also catches a call of a width that
// was not expected.
TEST_F(Sha256Test, ManyBlocksUseTheWidestRoutinesFirst) {
    const struct {
        const char* what;
        RoutineSet set;
        size_t count;
        std::array<size_t, 9> calls;  // by width
    } cases[] = {
        {"8, 4 and 1 way",
         {Sha256Transform, CountingDoubleHash<1>, nullptr, CountingDoubleHash<4>,
          CountingDoubleHash<8>, ""},
         15,
         {0, 3, 0, 0, 1, 0, 0, 0, 1}},
        {"2 and 1 way",
         {Sha256Transform, CountingDoubleHash<1>, CountingDoubleHash<2>, nullptr, nullptr, ""},
         15,
         {0, 1, 7, 0, 0, 0, 0, 0, 0}},
        {"none",
         {Sha256Transform, CountingDoubleHash<1>, CountingDoubleHash<2>, CountingDoubleHash<4>,
          CountingDoubleHash<8>, ""},
         0,
         {}},
    };
    std::mt19937 rng(8);
    for (const auto& c : cases) {
        InstallRoutines(c.set);
        g_calls_by_width = {};
        const auto input = RandomBytes(rng, 64 * c.count);
        std::vector<unsigned char> out(32 * c.count);
        Sha256dOf64ByteBlocks(out.data(), input.data(), c.count);
        EXPECT_EQ(g_calls_by_width, c.calls) << c.what;
        for (size_t i = 0; i < c.count; ++i) {
            EXPECT_EQ(ToHex(out.data() + 32 * i, 32), ToHex(OpensslSha256d(&input[64 * i], 64)))
                << c.what << " " << i;
        }
    }
}

// Feeds made-up feature values to ChooseRoutines, so each choice can be checked on any processor
// whatever it supports. The chosen set is compared but not installed, so no fixture is needed.
TEST(Sha256Selection, ChoiceFollowsTheProcessorFeatures) {
    // These are the CPUID feature bits of leaf 1 in ECX, and on the next line those of leaf 7 in
    // EBX.
    constexpr uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
    constexpr uint32_t AVX2 = 1u << 5, SHA = 1u << 29;
    // The operating system reports in these bits which register state it saves. Bit 2 stands for
    // the upper YMM halves, so 0x3 means AVX2 must not be used even if the processor has it.
    constexpr uint64_t YMM_ON = 0x7, YMM_OFF = 0x3;
    enum Kind { STANDARD, SSE4, SSE4_AVX2, SHANI };
    const struct {
        const char* what;
        ProcessorFeatures features;
        Kind kind;
    } cases[] = {
        {"nothing", {13, 0, 0, 0}, STANDARD},
        {"no SSE4.1, other bits set", {13, OSXSAVE | AVX, AVX2 | SHA, YMM_ON}, STANDARD},
        {"SSE4.1 only", {13, SSE41, 0, 0}, SSE4},
        {"AVX2, YMM state off", {13, SSE41 | OSXSAVE | AVX, AVX2, YMM_OFF}, SSE4},
        {"AVX2, no OSXSAVE", {13, SSE41 | AVX, AVX2, YMM_ON}, SSE4},
        {"AVX2 without AVX", {13, SSE41 | OSXSAVE, AVX2, YMM_ON}, SSE4},
        {"AVX, no AVX2", {13, SSE41 | OSXSAVE | AVX, 0, YMM_ON}, SSE4},
        {"AVX2 enabled", {13, SSE41 | OSXSAVE | AVX, AVX2, YMM_ON}, SSE4_AVX2},
        {"SHA", {7, SSE41, SHA, 0}, SHANI},
        {"SHA and AVX2", {13, SSE41 | OSXSAVE | AVX, SHA | AVX2, YMM_ON}, SHANI},
        {"leaf 7 absent", {6, SSE41 | OSXSAVE | AVX, SHA | AVX2, YMM_ON}, SSE4},
    };
    // The table fixes the order of preference: SHA wins over AVX2, and neither is used without
    // SSE4.1. With a highest leaf of 6, the leaf 7 bits must be ignored even though they are set,
    // which leaves plain SSE4.
    for (const auto& c : cases) {
        const RoutineSet set = ChooseRoutines(c.features);
        switch (c.kind) {
            case STANDARD:
                EXPECT_EQ(set.description, "standard") << c.what;
                EXPECT_EQ(set.transform, Sha256Transform) << c.what;
                EXPECT_EQ(set.d64, Sha256dTransform64) << c.what;
                EXPECT_EQ(set.d64_4way, nullptr) << c.what;
                break;
            case SSE4:
            case SSE4_AVX2:
                EXPECT_EQ(set.description, c.kind == SSE4 ? "sse4(1way),sse41(4way)"
                                                          : "sse4(1way),sse41(4way),avx2(8way)")
                    << c.what;
                EXPECT_EQ(set.transform, Sha256TransformSse4) << c.what;
                EXPECT_EQ(set.d64, Sha256dTransform64ViaSse4) << c.what;
                EXPECT_EQ(set.d64_4way, Sha256dTransform64x4) << c.what;
                break;
            case SHANI:
                EXPECT_EQ(set.description, "shani(1way,2way)") << c.what;
                EXPECT_EQ(set.transform, Sha256TransformShaNi) << c.what;
                EXPECT_EQ(set.d64, Sha256dTransform64ViaShaNi) << c.what;
                EXPECT_EQ(set.d64_4way, nullptr) << c.what;
                break;
        }
        // Each of these two slots is filled for exactly one kind, so one check after the switch
        // covers all four kinds.
        EXPECT_EQ(set.d64_2way, c.kind == SHANI ? Sha256dTransform64x2ShaNi : nullptr) << c.what;
        EXPECT_EQ(set.d64_8way, c.kind == SSE4_AVX2 ? Sha256dTransform64x8 : nullptr) << c.what;
    }
}

TEST_F(Sha256Test, SelectionOnThisProcessorPassesItsSelfTest) {
    const ProcessorFeatures features = ReadProcessorFeatures();
    unsigned int eax, ebx, ecx, edx;
    // CPUID leaf 0 returns the highest basic leaf in EAX, which gives a direct check on the value
    // ReadProcessorFeatures reports.
    __cpuid(0, eax, ebx, ecx, edx);
    EXPECT_EQ(features.max_basic_leaf, eax);

    const std::string description = Sha256SelectImplementation();
    EXPECT_EQ(description, ChooseRoutines(features).description);
    // SHA is asked about first because it takes precedence over the SSE4 and AVX2 set when a
    // processor has both.
    if (ThisCpu().sha) {
        EXPECT_EQ(description, "shani(1way,2way)");
    } else if (ThisCpu().sse41) {
        EXPECT_EQ(description, ThisCpu().avx2_usable ? "sse4(1way),sse41(4way),avx2(8way)"
                                                     : "sse4(1way),sse41(4way)");
    } else {
        EXPECT_EQ(description, "standard");
    }
    EXPECT_TRUE(SelfTest());
}

// A wrong result in any filled slot must fail the self-test.
void BrokenTransform(uint32_t* state, const unsigned char* blocks, size_t count) {
    Sha256Transform(state, blocks, count);
    if (count == 8) state[7] ^= 1;
}
// For 8 ways the changed byte is out[255], so a self-test that compared only the earlier digests
// would pass. The wrappers below fix the width, because a slot's function type has no parameter
// for it.
void BrokenDoubleHash(unsigned char* out, const unsigned char* in, size_t ways) {
    for (size_t i = 0; i < ways; ++i) Sha256dTransform64(out + 32 * i, in + 64 * i);
    out[32 * ways - 1] ^= 1;  // only the last digest is wrong
}
void Broken1(unsigned char* out, const unsigned char* in) { BrokenDoubleHash(out, in, 1); }
void Broken2(unsigned char* out, const unsigned char* in) { BrokenDoubleHash(out, in, 2); }
void Broken4(unsigned char* out, const unsigned char* in) { BrokenDoubleHash(out, in, 4); }
void Broken8(unsigned char* out, const unsigned char* in) { BrokenDoubleHash(out, in, 8); }

TEST_F(Sha256Test, SelfTestCatchesAWrongRoutineInAnySlot) {
    for (const auto& [name, set] : RunnableSets()) {
        // The real sets must pass first; otherwise a self-test that fails on everything would
        // satisfy the checks below.
        InstallRoutines(set);
        EXPECT_TRUE(SelfTest()) << name;
    }
    // Each case has one wrong routine, with the other slots portable or null, so a failure can
    // come only from the named slot.
    const struct {
        const char* slot;
        RoutineSet set;
    } cases[] = {
        {"transform", {BrokenTransform, Sha256dTransform64, nullptr, nullptr, nullptr, ""}},
        {"1way", {Sha256Transform, Broken1, nullptr, nullptr, nullptr, ""}},
        {"2way", {Sha256Transform, Sha256dTransform64, Broken2, nullptr, nullptr, ""}},
        {"4way", {Sha256Transform, Sha256dTransform64, nullptr, Broken4, nullptr, ""}},
        {"8way", {Sha256Transform, Sha256dTransform64, nullptr, nullptr, Broken8, ""}},
    };
    for (const auto& c : cases) {
        InstallRoutines(c.set);
        EXPECT_FALSE(SelfTest()) << c.slot;
    }
}

}  // namespace
