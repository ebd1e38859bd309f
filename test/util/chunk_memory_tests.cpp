// Blocks of memory from the system: aligned to huge pages, zeroed, and
// backed ahead without a change to what they hold.
#include <gtest/gtest.h>
#include <util/chunk_memory.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

TEST(ChunkMemory, HugeAlignedChunks) {
    // A chunk of a huge page or more starts on a huge-page boundary, so
    // that the kernel can back it with one mapping.
    constexpr size_t HUGE = size_t{2} << 20;
    for (const size_t bytes : {HUGE, 3 * HUGE + 5}) {
        SCOPED_TRACE(bytes);
        auto* chunk = static_cast<unsigned char*>(AllocateChunk(bytes));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % HUGE, 0u);
        // Zeroed and writable to the last byte.
        EXPECT_EQ(chunk[0], 0);
        EXPECT_EQ(chunk[bytes - 1], 0);
        std::memset(chunk, 0xab, bytes);
        FreeChunk(chunk, bytes);
    }
}

// Backing memory ahead never changes what it holds, also for a range that
// starts and ends inside pages.
TEST(ChunkMemory, PopulatingKeepsContents) {
    constexpr size_t BYTES = size_t{4} << 20;
    auto* chunk = static_cast<unsigned char*>(AllocateChunk(BYTES));
    for (size_t at = 0; at < BYTES / 2; ++at) chunk[at] = static_cast<unsigned char>(at * 7);
    PopulateMemory(chunk + 100, BYTES - 200);
    PopulateMemory(chunk, BYTES);
    for (size_t at = 0; at < BYTES / 2; ++at) {
        ASSERT_EQ(chunk[at], static_cast<unsigned char>(at * 7));
    }
    for (size_t at = BYTES / 2; at < BYTES; ++at) ASSERT_EQ(chunk[at], 0);
    FreeChunk(chunk, BYTES);
}

// Blocks backed on helper threads while the caller fills them keep every
// byte written, and the rest stays zero; stopping early (destroyed at once,
// or with more blocks than threads, or held and never started) leaves the
// memory usable.
TEST(ChunkMemory, PopulatingThreadsKeepContentsWhileBlocksAreWritten) {
    constexpr size_t BLOCK = size_t{2} << 20;
    constexpr size_t BLOCKS = 6;
    using Begin = PopulatingThreads::Begin;
    struct Case {
        unsigned int threads;
        bool write_while_backing;
        Begin begin;
        bool start;
    };
    for (const Case c : {Case{0, true, Begin::NOW, false}, Case{1, true, Begin::NOW, false},
                         Case{3, true, Begin::NOW, false}, Case{8, false, Begin::NOW, false},
                         Case{3, true, Begin::HELD, true}, Case{2, true, Begin::HELD, false},
                         Case{4, false, Begin::HELD, false}}) {
        SCOPED_TRACE(c.threads);
        SCOPED_TRACE(c.begin == Begin::HELD ? (c.start ? "held, started" : "held") : "now");
        auto* memory = static_cast<unsigned char*>(AllocateChunk(BLOCKS * BLOCK));
        std::vector<std::pair<void*, size_t>> blocks;
        // Ranges that start and end inside pages, as a caller's may.
        for (size_t i = 0; i < BLOCKS; ++i)
            blocks.emplace_back(memory + i * BLOCK + 10, BLOCK - 20);
        {
            PopulatingThreads backing(blocks, c.threads, c.begin);
            if (c.start) backing.Start();
            if (c.write_while_backing) {
                for (size_t at = 0; at < BLOCKS * BLOCK; at += 3) {
                    memory[at] = static_cast<unsigned char>(at * 7 + 1);
                }
            }
        }
        for (size_t at = 0; at < BLOCKS * BLOCK; ++at) {
            const unsigned char expected =
                c.write_while_backing && at % 3 == 0 ? static_cast<unsigned char>(at * 7 + 1) : 0;
            ASSERT_EQ(memory[at], expected) << at;
        }
        FreeChunk(memory, BLOCKS * BLOCK);
    }
}

}  // namespace
