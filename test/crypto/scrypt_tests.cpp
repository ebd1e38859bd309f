// The low-level SHA-256 calls are the documented way to feed a
// ScryptHmacContext.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <crypto/scrypt.h>
// The generic 256- and 512-bit vectors below are emulated in this unit's
// baseline instruction set and never cross a unit boundary, so GCC's note
// on their calling convention does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#include <crypto/scrypt_lanes.h>
#include <crypto/scrypt_routines.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "this_cpu.h"

using testlib::Bytes;
using testlib::FromHex;
using testlib::ThisCpu;
using testlib::ToHex;

namespace {

std::vector<unsigned char> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<unsigned char> v(n);
    for (auto& b : v) b = static_cast<unsigned char>(rng());
    return v;
}

// ScryptHmacInit takes in the key, after which the message goes straight into the inner SHA-256
// state. ScryptHmacFinish then closes that state and runs the outer hash, so the three steps must
// stay in this order.
std::string OurHmac(const std::vector<unsigned char>& key, const std::vector<unsigned char>& msg) {
    ScryptHmacContext ctx;
    ScryptHmacInit(&ctx, key.data(), key.size());
    SHA256_Update(&ctx.inner, msg.data(), msg.size());
    unsigned char out[32];
    ScryptHmacFinish(out, &ctx);
    return ToHex(out, 32);
}

std::string OpensslHmac(const std::vector<unsigned char>& key,
                        const std::vector<unsigned char>& msg) {
    unsigned char out[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out, &len);
    return ToHex(out, len);
}

// The 80-byte header serves as both password and salt, with N = 1024, r = 1 and p = 1. Those
// parameters need 128 * 1 * 1024 = 131072 bytes of working memory, and the 0 leaves OpenSSL at its
// default memory limit. The header is passed with its length, so zero bytes in it do not end the
// password.
std::string OpensslScrypt(const unsigned char* header) {
    unsigned char out[32];
    EXPECT_EQ(EVP_PBE_scrypt(reinterpret_cast<const char*>(header), 80, header, 80, 1024, 1, 1, 0,
                             out, 32),
              1);
    return ToHex(out, 32);
}

}  // namespace

TEST(ScryptHmacTest, KeyLengths) {
    std::mt19937 rng(2104);
    const auto msg = RandomBytes(rng, 100);
    // 63, 64 and 65 surround the SHA-256 block size, where the treatment of the key changes; 80 is
    // the length of a header, which the hash uses as its key.
    for (size_t keylen : {0, 1, 32, 63, 64, 65, 80, 131, 200}) {
        SCOPED_TRACE(keylen);
        const auto key = RandomBytes(rng, keylen);
        EXPECT_EQ(OurHmac(key, msg), OpensslHmac(key, msg));
    }

    // RFC 4231 test case 6: a 131-byte key is hashed first.
    EXPECT_EQ(OurHmac(std::vector<unsigned char>(131, 0xaa),
                      Bytes("Test Using Larger Than Block-Size Key - Hash Key First")),
              "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");

    // A 65-byte key becomes its digest; a 64-byte key is used as it is; an
    // empty key leaves the pads alone, as 64 zero bytes would.
    const auto key65 = RandomBytes(rng, 65);
    std::vector<unsigned char> digest(32);
    SHA256(key65.data(), key65.size(), digest.data());
    EXPECT_EQ(OurHmac(key65, msg), OurHmac(digest, msg));
    const auto key64 = RandomBytes(rng, 64);
    SHA256(key64.data(), key64.size(), digest.data());
    // Together with the 65-byte check this fixes the border: a key is hashed when it is longer
    // than 64 bytes, not when it is exactly 64.
    EXPECT_NE(OurHmac(key64, msg), OurHmac(digest, msg));
    EXPECT_EQ(OurHmac({}, msg), OurHmac(std::vector<unsigned char>(64, 0), msg));
}

// RFC 7914 section 11.
TEST(Pbkdf2Test, Rfc7914Vectors) {
    struct Case {
        std::string password, salt;
        uint64_t iterations;
        std::string derived;
    };
    // Each result is 64 bytes, two SHA-256 outputs, so the block number in the salt has to go from
    // 1 to 2. The second case adds many iterations to that.
    const Case cases[] = {
        {"passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.password);
        std::vector<unsigned char> out(64);
        const auto pass = Bytes(c.password), salt = Bytes(c.salt);
        Pbkdf2HmacSha256(pass.data(), pass.size(), salt.data(), salt.size(), c.iterations,
                         out.data(), out.size());
        EXPECT_EQ(ToHex(out), c.derived);
    }
}

TEST(Pbkdf2Test, OutputLengthsMatchOpenssl) {
    std::mt19937 rng(2898);
    struct Case {
        size_t passwordlen, saltlen;
        uint64_t iterations;
        size_t outlen;
    };
    // The first two rows have the shapes that scrypt uses with r = 1: 80 bytes of salt stretched
    // to 128 bytes, then 128 bytes of salt reduced to 32. The others end inside an output block,
    // as 33 = 32 + 1 and 65 = 2 * 32 + 1 do, use empty inputs, or put the password at 64 and 65
    // bytes.
    const Case cases[] = {
        {80, 80, 1, 128}, {80, 128, 1, 32}, {80, 80, 1, 33}, {0, 0, 1, 32},     {64, 16, 3, 1},
        {65, 16, 2, 31},  {10, 0, 5, 65},   {100, 7, 1, 96}, {20, 300, 4, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.passwordlen << "/" << c.saltlen << "/" << c.iterations
                                        << "/" << c.outlen);
        const auto pass = RandomBytes(rng, c.passwordlen), salt = RandomBytes(rng, c.saltlen);
        // A guard byte after the output must stay untouched.
        std::vector<unsigned char> ours(c.outlen + 1, 0xee), theirs(c.outlen);
        Pbkdf2HmacSha256(pass.data(), pass.size(), salt.data(), salt.size(), c.iterations,
                         ours.data(), c.outlen);
        ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(pass.data()),
                                    static_cast<int>(pass.size()), salt.data(),
                                    static_cast<int>(salt.size()), static_cast<int>(c.iterations),
                                    EVP_sha256(), static_cast<int>(c.outlen), theirs.data()),
                  1);
        // The guard is checked and then removed, since the comparison below needs two vectors of
        // equal length.
        EXPECT_EQ(ours.back(), 0xee);
        ours.pop_back();
        EXPECT_EQ(ours, theirs);
    }
}

TEST(ScryptTest, KnownHeaders) {
    std::array<unsigned char, 80> zero{}, seq{};
    // Distinct byte values 0 to 79 make a mistake in the order of the header bytes visible, which
    // the all-zero header cannot show.
    for (int i = 0; i < 80; ++i) seq[i] = static_cast<unsigned char>(i);
    unsigned char out[32];
    ScryptPowHash(zero.data(), out);
    EXPECT_EQ(ToHex(out, 32), "161d0876f3b93b1048cda1bdeaa7332ee210f7131b42013cb43913a6553a4b69");
    ScryptPowHash(seq.data(), out);
    EXPECT_EQ(ToHex(out, 32), "bc540a1a801df96e493005c71e010e2d387607fbf0fec416fd3c2645aa1ba9d2");
}

TEST(ScryptTest, MatchesOpensslOnRandomHeaders) {
    std::mt19937 rng(7914);
    for (int i = 0; i < 200; ++i) {
        const auto header = RandomBytes(rng, 80);
        unsigned char out[32];
        ScryptPowHash(header.data(), out);
        // Prints the header on failure, so that the one case can be repeated without running
        // through the random sequence.
        ASSERT_EQ(ToHex(out, 32), OpensslScrypt(header.data())) << ToHex(header);
    }
}

// Any alignment of the caller's buffer gives the same hash, and nothing is
// written outside it.
TEST(ScryptTest, ScratchpadAlignmentAndBounds) {
    std::mt19937 rng(64);
    const auto header = RandomBytes(rng, 80);
    const std::string expected = OpensslScrypt(header.data());
    // The extra 64 bytes make room for the largest offset, and the 32 after them guarantee a tail
    // to check even then. With offset 64 exactly those 32 bytes lie behind the scratchpad.
    std::vector<unsigned char> buffer(SCRYPT_SCRATCHPAD_SIZE + 64 + 32);
    for (size_t offset : {0, 1, 7, 31, 32, 63, 64}) {
        SCOPED_TRACE(offset);
        // Each pass starts at another offset and writes over the area, so the fill has to be
        // renewed or the bounds check would see bytes left by the pass before.
        std::fill(buffer.begin(), buffer.end(), 0xc5);
        unsigned char out[32];
        ScryptWithScratchpad(header.data(), out, buffer.data() + offset);
        EXPECT_EQ(ToHex(out, 32), expected);
        for (size_t i = 0; i < offset; ++i) ASSERT_EQ(buffer[i], 0xc5) << i;
        for (size_t i = offset + SCRYPT_SCRATCHPAD_SIZE; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xc5) << i;
        }
    }
}

// Heap allocations made through operator new on this thread; the hashes
// must make none.
namespace {
// One counter per thread, so allocations made by another thread do not disturb a measurement.
thread_local size_t g_allocations = 0;
}  // namespace

// GCC cannot see that these replacements pair malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    // Counts the request before it is tried, so a failed allocation is counted too.
    ++g_allocations;
    // malloc(0) may return null, which would look like exhausted memory, whereas operator new has
    // to return a usable pointer for size 0. Asking for one byte avoids that.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// Goes through the single-object form, so an array counts as one allocation and gets its memory
// from malloc as well.
void* operator new[](size_t size) { return operator new(size); }
// Since operator new takes its memory from malloc, all four forms of delete have to hand it back
// to free. These operators replace the standard ones in the whole program, not just in the tests
// below.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using scrypt::Backend;

// Every back end this processor can run, widest first.
std::vector<const Backend*> RunnableBackends() {
    // The order matters, as the selection test compares this list element by element with the one
    // from the library. The last two entries are added without a condition, so the list is never
    // empty.
    std::vector<const Backend*> backends;
    if (ThisCpu().avx512_usable) backends.push_back(&scrypt::AVX512);
    if (ThisCpu().avx2_usable) backends.push_back(&scrypt::AVX2);
    backends.push_back(&scrypt::SSE2);
    backends.push_back(&scrypt::PORTABLE);
    return backends;
}

// Random headers with their hashes from OpenSSL, which the single form
// must reproduce as well.
struct Corpus {
    // 40 headers are two full batches of 16 with 8 left over, five batches of 8, or ten of 4.
    static constexpr size_t SIZE = 40;
    std::vector<unsigned char> headers;
    std::vector<std::string> hashes;
};

const Corpus& RandomCorpus() {
    // Built on the first call and shared by the tests after that, as each hash is costly. The
    // comparison with the single form runs during that first call, so a mismatch is reported in
    // whichever test gets there first.
    static const Corpus corpus = [] {
        std::mt19937 rng(1024);
        Corpus c;
        // Headers lie back to back, header i at byte 80 * i, which is the layout that the batch
        // functions read.
        c.headers = RandomBytes(rng, 80 * Corpus::SIZE);
        for (size_t i = 0; i < Corpus::SIZE; ++i) {
            c.hashes.push_back(OpensslScrypt(&c.headers[80 * i]));
            unsigned char single[32];
            ScryptPowHash(&c.headers[80 * i], single);
            EXPECT_EQ(ToHex(single, 32), c.hashes.back()) << i;
        }
        return c;
    }();
    return corpus;
}

}  // namespace

// Full batches, partial batches and the few headers left over after whole
// batches, on every back end: each hash equals the single form's and
// nothing past the last output is written.
TEST(ScryptBatchTest, EveryBackendMatchesTheSingleHashForEveryCount) {
    const Corpus& corpus = RandomCorpus();
    // Sized for 16 lanes, the widest back end, and reused without clearing by the narrower ones
    // and for every count.
    const scrypt::Scratchpad scratchpad(16);
    for (const Backend* backend : RunnableBackends()) {
        for (size_t count = 0; count <= Corpus::SIZE; ++count) {
            SCOPED_TRACE(testing::Message() << backend->name << " count " << count);
            // The 32 guard bytes at the end also keep the buffer from being empty when the count
            // is 0.
            std::vector<unsigned char> out(32 * count + 32, 0xa5);
            scrypt::HashHeaders(*backend, corpus.headers.data(), count, out.data(),
                                scratchpad.get());
            for (size_t i = 0; i < count; ++i) {
                ASSERT_EQ(ToHex(&out[32 * i], 32), corpus.hashes[i]) << "header " << i;
            }
            for (size_t i = 32 * count; i < out.size(); ++i) ASSERT_EQ(out[i], 0xa5) << i;
        }
    }
}

TEST(ScryptBatchTest, HasherMatchesTheSingleHashAndAllocatesNothingPerCall) {
    const Corpus& corpus = RandomCorpus();
    // Made before any count is read, so memory that the constructor may take is not charged to the
    // calls of Hash.
    ScryptBatchHasher hasher;
    EXPECT_STREQ(hasher.Implementation(), scrypt::SelectedBackend().name);
    for (size_t count : {0, 1, 2, 3, 4, 7, 15, 16, 17, 33, 40}) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> out(32 * count);
        // The output is allocated before the counter is read. In the other order this vector would
        // be counted and the check would fail for every count but 0.
        const size_t before = g_allocations;
        hasher.Hash(corpus.headers.data(), count, out.data());
        EXPECT_EQ(g_allocations, before);
        for (size_t i = 0; i < count; ++i) EXPECT_EQ(ToHex(&out[32 * i], 32), corpus.hashes[i]);
    }
}

TEST(ScryptTest, SingleHashAllocatesNothing) {
    // The corpus is fetched first because building it allocates; the counter must be read after
    // that.
    const Corpus& corpus = RandomCorpus();
    unsigned char out[32];
    const size_t before = g_allocations;
    ScryptPowHash(corpus.headers.data(), out);
    EXPECT_EQ(g_allocations, before);
    EXPECT_EQ(ToHex(out, 32), corpus.hashes[0]);
}

TEST(ScryptBackendSelection, UsableBackendsFollowTheProcessorFeatures) {
    using sha256::ProcessorFeatures;
    constexpr uint32_t SSE41 = 1u << 19, OSXSAVE = 1u << 27, AVX = 1u << 28;
    constexpr uint32_t AVX2 = 1u << 5, AVX512F = 1u << 16;
    constexpr uint32_t BASE = SSE41 | OSXSAVE | AVX;
    // Two of these masks are ZMM with one bit taken away: 0xe7 without 0x80 is 0x67, and 0xe7
    // without 0x20 is 0xc7. They test that the whole mask is required and not just some part of
    // it.
    constexpr uint64_t YMM = 0x7, ZMM = 0xe7, ZMM_NO_HI16 = 0x67, ZMM_NO_OPMASK = 0xc7;
    // Most rows take away one condition from a processor that has the rest, so a check that is
    // dropped from the selection makes a row fail. Two results are easy to miss: AVX-512 without
    // the AVX2 bit falls back to SSE2, and in the last row a first value of 6 makes the feature
    // bits of leaf 7 count for nothing although they are set.
    const struct {
        const char* what;
        ProcessorFeatures features;
        std::vector<std::string> names;
    } cases[] = {
        {"nothing", {13, 0, 0, 0}, {"sse2(4way)", "portable(1way)"}},
        {"AVX2 and AVX-512 bits, no AVX",
         {13, SSE41 | OSXSAVE, AVX2 | AVX512F, ZMM},
         {"sse2(4way)", "portable(1way)"}},
        {"AVX2, no OSXSAVE", {13, SSE41 | AVX, AVX2, YMM}, {"sse2(4way)", "portable(1way)"}},
        {"AVX2, YMM state off", {13, BASE, AVX2, 0x3}, {"sse2(4way)", "portable(1way)"}},
        {"AVX2", {13, BASE, AVX2, YMM}, {"avx2(8way)", "sse2(4way)", "portable(1way)"}},
        {"AVX2, AVX-512 bit, ZMM state off",
         {13, BASE, AVX2 | AVX512F, YMM},
         {"avx2(8way)", "sse2(4way)", "portable(1way)"}},
        {"AVX-512, upper ZMM registers off",
         {13, BASE, AVX2 | AVX512F, ZMM_NO_HI16},
         {"avx2(8way)", "sse2(4way)", "portable(1way)"}},
        {"AVX-512, opmask state off",
         {13, BASE, AVX2 | AVX512F, ZMM_NO_OPMASK},
         {"avx2(8way)", "sse2(4way)", "portable(1way)"}},
        {"AVX-512 without AVX2", {13, BASE, AVX512F, ZMM}, {"sse2(4way)", "portable(1way)"}},
        {"AVX-512",
         {13, BASE, AVX2 | AVX512F, ZMM},
         {"avx512(16way)", "avx2(8way)", "sse2(4way)", "portable(1way)"}},
        {"leaf 7 absent", {6, BASE, AVX2 | AVX512F, ZMM}, {"sse2(4way)", "portable(1way)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        // Names are gathered in the order returned, so the comparison also checks that wider back
        // ends come first.
        for (const Backend* backend : scrypt::UsableBackends(c.features)) {
            names.push_back(backend->name);
        }
        EXPECT_EQ(names, c.names) << c.what;
    }
}

TEST(ScryptBackendSelection, ThisProcessorGetsItsWidestBackend) {
    const auto usable = scrypt::UsableBackends(sha256::ReadProcessorFeatures());
    // Compares pointers, so both lists must hold the very same objects in the same order. The
    // library's list and the test's own view of the processor thus check each other.
    EXPECT_EQ(usable, RunnableBackends());
    for (const Backend* backend : usable) EXPECT_TRUE(scrypt::SelfTest(*backend)) << backend->name;
    // The widest usable back end is the one selected, given that it passes its self-test, which
    // the loop above has just checked.
    EXPECT_EQ(&scrypt::SelectedBackend(), usable.front());
}

namespace {

// Back ends with the faults a self-test must catch.
void MixFlipsABitOfTheLastLane(uint32_t* blocks, uint32_t* scratchpad) {
    scrypt::MixSse2(blocks, scratchpad);
    // Word 3 * 32 + 31 = 127 is the last of the 128 words of four lanes, and one bit of it is
    // wrong. A self-test that looked at the first lanes alone, or at part of a lane, would miss
    // this.
    blocks[3 * 32 + 31] ^= 0x80000000u;
}
// Every lane is mixed correctly but lanes 0 and 1 end up in each other's place. That can be
// noticed only if the lanes are given different inputs.
void MixSwapsTwoLanes(uint32_t* blocks, uint32_t* scratchpad) {
    scrypt::MixSse2(blocks, scratchpad);
    for (int k = 0; k < 32; ++k) std::swap(blocks[k], blocks[32 + k]);
}
void MixNothing(uint32_t*, uint32_t*) {}
// Mixes the first block of 32 words and leaves the other three lanes as they came in.
void MixOneLaneOnly(uint32_t* blocks, uint32_t* scratchpad) {
    scrypt::MixPortable(blocks, scratchpad);
}

// The number at the end is the lane count. All four faulty back ends claim 4 lanes, even the one
// that mixes a single lane.
const Backend FLIPS_A_BIT{"flips a bit", MixFlipsABitOfTheLastLane, 4};
const Backend SWAPS_LANES{"swaps lanes", MixSwapsTwoLanes, 4};
const Backend MIXES_NOTHING{"mixes nothing", MixNothing, 4};
const Backend ONE_LANE_OF_FOUR{"one lane of four", MixOneLaneOnly, 4};

// Takes the place of the self-test and turns down whatever it is given, to drive the choice to the
// end of its list.
bool RejectAll(const Backend&) { return false; }

}  // namespace

TEST(ScryptBackendSelection, SelfTestCatchesFaultyBackendsAndTheChoiceFallsBack) {
    // Each faulty back end stands first, where it would win if it were not tested. The first list
    // shows that the next good one is taken, the second that the portable one is reached when
    // nothing lies between.
    for (const Backend* faulty : {&FLIPS_A_BIT, &SWAPS_LANES, &MIXES_NOTHING, &ONE_LANE_OF_FOUR}) {
        EXPECT_FALSE(scrypt::SelfTest(*faulty)) << faulty->name;
        EXPECT_EQ(
            &scrypt::ChooseBackend({faulty, &scrypt::SSE2, &scrypt::PORTABLE}, scrypt::SelfTest),
            &scrypt::SSE2)
            << faulty->name;
        EXPECT_EQ(&scrypt::ChooseBackend({faulty, &scrypt::PORTABLE}, scrypt::SelfTest),
                  &scrypt::PORTABLE)
            << faulty->name;
    }
    EXPECT_TRUE(scrypt::SelfTest(scrypt::PORTABLE));
    // The portable routine is the last resort, taken without a test.
    EXPECT_EQ(&scrypt::ChooseBackend(RunnableBackends(), RejectAll), &scrypt::PORTABLE);
}

namespace {

// The mixing template on plain generic vectors of every width, with a
// transpose written element by element: the lane logic on its own, apart
// from each back end's shuffles.
template <typename V>
void ElementTranspose(V* rows) {
    // The number of lanes, 4 bytes each: a vector of 16 bytes has 4, one of 64 bytes has 16, and a
    // plain uint32_t has 1.
    constexpr int W = sizeof(V) / sizeof(uint32_t);
    // With one lane there is nothing to transpose, and a plain uint32_t has no elements to index,
    // so the body must be left out at compile time and not just skipped at run time.
    if constexpr (W > 1) {
        V t[W];
        for (int i = 0; i < W; ++i) {
            // Reads from the untouched rows into a copy. Writing in place would overwrite
            // rows[i][j] before it had been read for its mirrored position.
            for (int j = 0; j < W; ++j) t[i][j] = rows[j][i];
        }
        for (int i = 0; i < W; ++i) rows[i] = t[i];
    }
}

// Ties the transpose to the vector type, so the tests name the width alone. BlockMix and Mix are
// then the same template code at every width.
template <typename V>
using Mixer = scrypt::LaneMixer<V, ElementTranspose<V>>;

using Lanes4 = uint32_t __attribute__((vector_size(16)));
using Lanes8 = uint32_t __attribute__((vector_size(32)));
using Lanes16 = uint32_t __attribute__((vector_size(64)));

// A lane of a vector by value: clang gives no reference to a vector element.
void SetWord(uint32_t& v, int, uint32_t word) { v = word; }
// For a plain uint32_t this overload is chosen over the template, and the lane number, which can
// only be 0, is ignored.
uint32_t GetWord(uint32_t v, int) { return v; }
template <typename V>
void SetWord(V& v, int lane, uint32_t word) {
    v[lane] = word;
}
template <typename V>
uint32_t GetWord(const V& v, int lane) {
    return v[lane];
}

// Reads the text as little-endian words: "f7ce0b65" gives 0x650bcef7. Bytes beyond the last
// multiple of four would be dropped, and the texts used here have none.
std::vector<uint32_t> Words(const std::string& hex) {
    const auto bytes = FromHex(hex);
    std::vector<uint32_t> words(bytes.size() / 4);
    for (size_t k = 0; k < words.size(); ++k) {
        // The top byte is widened to uint32_t before the shift, because a value of 0x80 or more
        // shifted by 24 does not fit in an int.
        words[k] = bytes[4 * k] | bytes[4 * k + 1] << 8 | bytes[4 * k + 2] << 16 |
                   uint32_t{bytes[4 * k + 3]} << 24;
    }
    return words;
}

// RFC 7914 section 9: BlockMix with r = 1. Its first output half is the
// Salsa20/8 core vector of section 8, whose input is B[0] ^ B[1].
const std::string BLOCKMIX_IN =
    "f7ce0b653d2d72a4108cf5abe912ffdd777616dbbb27a70e8204f3ae2d0f6fad"
    "89f68f4811d1e87bcc3bd7400a9ffd29094f0184639574f39ae5a1315217bcd7"
    "894991447213bb226c25b54da86370fbcd984380374666bb8ffcb5bf40c254b0"
    "67d27c51ce4ad5fed829c90b505a571b7f4d1cad6a523cda770e67bceaaf7e89";
const std::string BLOCKMIX_OUT =
    "a41f859c6608cc993b81cacb020cef05044b2181a2fd337dfd7b1c6396682f29"
    "b4393168e3c9e6bcfe6bc5b7a06d96bae424cc102c91745c24ad673dc7618f81"
    "20edc975323881a80540f64c162dcd3c21077cfe5f8d5fe2b1a4168f953678b7"
    "7d3b3d803b60e4ab920996e59b4d53b65d2a225877d5edf5842cb9f14eefe425";

// The vector in one lane, random words in the others: that lane gives the
// published answer whatever its neighbours hold.
template <typename V>
void CheckBlockMixInEveryLane() {
    constexpr int W = sizeof(V) / sizeof(uint32_t);
    const auto in = Words(BLOCKMIX_IN), out = Words(BLOCKMIX_OUT);
    std::mt19937 rng(9);
    for (int lane = 0; lane < W; ++lane) {
        // X[k] holds word k of every lane side by side. The words are placed in that form
        // directly, so no transpose takes part in this check.
        V X[32];
        for (int k = 0; k < 32; ++k) {
            // The neighbours get new random words for every k, so a value that leaks across from
            // another lane changes the result.
            for (int l = 0; l < W; ++l) SetWord(X[k], l, l == lane ? in[k] : rng());
        }
        Mixer<V>::BlockMix(X);
        for (int k = 0; k < 32; ++k) {
            ASSERT_EQ(GetWord(X[k], lane), out[k])
                << W << " lanes, lane " << lane << ", word " << k;
        }
    }
}

}  // namespace

TEST(ScryptLanesTest, Rfc7914BlockMixInEveryLaneOfEveryWidth) {
    // A width of one runs the same template without any vector type, which separates a mistake in
    // the algorithm from one in the handling of lanes.
    CheckBlockMixInEveryLane<uint32_t>();
    CheckBlockMixInEveryLane<Lanes4>();
    CheckBlockMixInEveryLane<Lanes8>();
    CheckBlockMixInEveryLane<Lanes16>();
}

// The full mixing of a generic width against the single hash's routine, on
// distinct blocks in every lane.
TEST(ScryptLanesTest, GenericMixOfEveryWidthMatchesThePortableMix) {
    std::mt19937 rng(16);
    // 16 lanes of 32 words each, the blocks of one lane lying together: lane l starts at word 32 *
    // l.
    std::vector<uint32_t> blocks(16 * 32);
    for (auto& w : blocks) w = rng();
    std::vector<uint32_t> expected = blocks;
    const scrypt::Scratchpad scratchpad(16);
    // MixPortable works in place on one block, so it is applied to a copy and the original blocks
    // remain as input for the vector widths. All of them use the same scratchpad in turn.
    for (size_t l = 0; l < 16; ++l) scrypt::MixPortable(&expected[32 * l], scratchpad.get());

    const struct {
        size_t lanes;
        void (*mix)(uint32_t*, uint32_t*);
    } widths[] = {{4, Mixer<Lanes4>::Mix}, {8, Mixer<Lanes8>::Mix}, {16, Mixer<Lanes16>::Mix}};
    for (const auto& w : widths) {
        // A narrower width takes the first blocks only, 4 * 32 = 128 words for four lanes. It gets
        // its own copy, as the mix overwrites its input.
        std::vector<uint32_t> mixed(blocks.begin(), blocks.begin() + 32 * w.lanes);
        w.mix(mixed.data(), scratchpad.get());
        // Compares as many words as were mixed with the start of the expected ones. This works for
        // every width because lane l must come back in block l.
        EXPECT_TRUE(std::equal(mixed.begin(), mixed.end(), expected.begin())) << w.lanes;
    }
}
