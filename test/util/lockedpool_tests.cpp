/*
 * Tests memory wiping, the Arena that divides one region into chunks, the LockedPool that adds
 * arenas on demand, and the process-wide pool behind SecureAllocator. Arena tests work on plain
 * heap memory through HeapArena. Pool tests pass in a FakePageAllocator, which decides whether
 * pages count as locked and writes each request to a Log that the test reads afterwards. The last
 * tests use the real page allocator and the shared pool, so they compare statistics with earlier
 * values or move to a child process.
 */
#include <fs.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <lockedpool.h>
#include <logging.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "scratch_dir.h"

namespace {

constexpr size_t ARENA = LockedPool::ARENA_SIZE;

// Heap-backed page allocator that records what the pool asks of it.
class FakePageAllocator : public LockedPageAllocator {
public:
    // Kept outside the allocator because the pool owns and destroys that; a test can still read
    // the releases made while the pool was being destroyed. It must therefore outlive the pool.
    struct Log {
        std::vector<size_t> allocated;
        std::vector<size_t> released;
    };

    FakePageAllocator(Log& log, bool lock_ok, size_t limit)
        : m_log(log), m_lock_ok(lock_ok), m_limit(limit) {}
    void* AllocatePages(size_t len, bool& locked) override {
        // Rounds up to whole 4096-byte units, as aligned_alloc needs: 100000 becomes 25 * 4096 =
        // 102400. The log gets the length as requested, so tests compare against what the pool
        // asked for.
        void* p = std::aligned_alloc(4096, (len + 4095) / 4096 * 4096);
        if (!p) return nullptr;
        locked = m_lock_ok;
        m_log.allocated.push_back(len);
        return p;
    }
    void ReleasePages(void* addr, size_t len) override {
        m_log.released.push_back(len);
        std::free(addr);
    }
    size_t LockableLimit() override { return m_limit; }

private:
    Log& m_log;
    bool m_lock_ok;
    size_t m_limit;
};

// With the defaults, pages count as locked, no limit shrinks the first arena and no callback is
// asked. The pool takes ownership of the allocator, while the log stays with the caller.
LockedPool MakePool(FakePageAllocator::Log& log, bool lock_ok = true, size_t limit = SIZE_MAX,
                    LockedPool::LockingFailedFn cb = nullptr) {
    return LockedPool(std::make_unique<FakePageAllocator>(log, lock_ok, limit), cb);
}

// An arena over its own heap region. aligned_alloc wants a whole number of
// alignment units, so the region may be larger than the arena.
struct HeapArena {
    explicit HeapArena(size_t size, size_t align = 16)
        : region(static_cast<char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096))),
          arena(region, size, align) {}
    ~HeapArena() { std::free(region); }
    // Must stay declared before the arena: members are initialised in declaration order, and the
    // arena is built over this pointer.
    char* region;
    Arena arena;
};

// Total is not passed in but checked as used plus free, so each call also verifies that no byte of
// the region is lost or counted twice.
void ExpectStats(const Arena::Stats& s, uint64_t used, uint64_t free, uint64_t chunks_used,
                 uint64_t chunks_free) {
    EXPECT_EQ(s.used, used);
    EXPECT_EQ(s.free, free);
    EXPECT_EQ(s.total, used + free);
    EXPECT_EQ(s.chunks_used, chunks_used);
    EXPECT_EQ(s.chunks_free, chunks_free);
}

}  // namespace

TEST(CleanseMemoryTest, ZeroesExactlyTheRange) {
    std::vector<unsigned char> buf(64, 0xAA);
    CleanseMemory(buf.data() + 8, 40);
    for (size_t i = 0; i < buf.size(); ++i) {
        // Bytes 8 to 47 are cleared; the 8 before and the 16 after must keep 0xAA, which catches a
        // wipe that runs over at either end.
        EXPECT_EQ(buf[i], (i >= 8 && i < 48) ? 0 : 0xAA) << "byte " << i;
    }
    CleanseMemory(nullptr, 0);
    // A null pointer is accepted even with a length that is not zero.
    CleanseAndFree(nullptr, 16);
    void* p = std::malloc(32);
    std::memset(p, 0x55, 32);
    CleanseAndFree(p, 32);
}

// What a library given these as its allocator sees: realloc's contract, and
// grown room that holds zeros rather than freed bytes of others.
TEST(WipingAllocatorFunctionsTest, ReallocKeepsTheBytesAndZeroesTheGrownRoom) {
    FreeWiped(nullptr);
    // Size 0 with no old block still yields a real block, which has to be freed.
    auto* block = static_cast<unsigned char*>(ReallocWiped(nullptr, 0));
    ASSERT_NE(block, nullptr);
    FreeWiped(block);
    block = static_cast<unsigned char*>(ReallocWiped(nullptr, 300));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(std::count(block, block + 300, 0), 300);
    FreeWiped(block);

    block = static_cast<unsigned char*>(std::malloc(40));
    ASSERT_NE(block, nullptr);
    std::memset(block, 0xAA, 40);
    // Room enough already: the same block, its bytes untouched.
    EXPECT_EQ(ReallocWiped(block, 16), block);
    EXPECT_EQ(ReallocWiped(block, 40), block);
    EXPECT_EQ(block[39], 0xAA);

    // The allocator may hand out more than the 40 bytes asked for, and the whole usable size
    // counts as old content. Filling all of it marks where the copy must end: with a usable size
    // of 40, bytes 0 to 39 stay 0xAA and 40 to 4095 are zero.
    const size_t old_size = malloc_usable_size(block);
    std::memset(block, 0xAA, old_size);
    auto* grown = static_cast<unsigned char*>(ReallocWiped(block, 4096));
    ASSERT_NE(grown, nullptr);
    for (size_t i = 0; i < 4096; ++i) {
        ASSERT_EQ(grown[i], i < old_size ? 0xAA : 0) << "byte " << i;
    }
    FreeWiped(grown);
}

TEST(ArenaTest, CutsChunksFromTheEndOfTheRegion) {
    HeapArena h(ARENA);
    char* a = static_cast<char*>(h.arena.Allocate(1));
    char* b = static_cast<char*>(h.arena.Allocate(1));
    // One byte rounds up to a 16-byte chunk taken from the top: 262144 - 16 = 262128, and the next
    // one starts 16 lower at 262112.
    EXPECT_EQ(a, h.region + 262128);
    EXPECT_EQ(b, h.region + 262112);
    ExpectStats(h.arena.GetStats(), 32, ARENA - 32, 2, 1);
    EXPECT_TRUE(h.arena.AddressInArena(h.region));
    EXPECT_TRUE(h.arena.AddressInArena(h.region + ARENA - 1));
    EXPECT_FALSE(h.arena.AddressInArena(h.region + ARENA));
    EXPECT_EQ(h.arena.Allocate(0), nullptr);
    // Only ARENA - 32 bytes are left, so a whole-region request fails with null and not with an
    // exception.
    EXPECT_EQ(h.arena.Allocate(ARENA), nullptr);
}

TEST(ArenaTest, BestFitTakesTheSmallestAndOldestFreeChunk) {
    // Layout, cut from the end: a(48) b(16) c(48) d(16) and the rest free.
    HeapArena h(1024);
    void* a = h.arena.Allocate(48);
    void* b = h.arena.Allocate(16);
    void* c = h.arena.Allocate(48);
    void* d = h.arena.Allocate(16);
    ASSERT_TRUE(a && b && c && d);
    // b and d stay in use and keep the two holes apart from each other and from the rest. That
    // leaves three free chunks of 48, 48 and 896 bytes, 992 in total.
    h.arena.Release(a);
    h.arena.Release(c);
    ExpectStats(h.arena.GetStats(), 32, 1024 - 32, 2, 3);
    // 40 rounds to 48: both 48-byte chunks fit exactly; a's entered first.
    EXPECT_EQ(h.arena.Allocate(40), a);
    EXPECT_EQ(h.arena.Allocate(40), c);
    // Both holes were filled exactly, so no remainder was split off and the 896-byte chunk is
    // whole: 4 * 16 + 64 = 128 bytes are in use.
    ExpectStats(h.arena.GetStats(), 128, 1024 - 128, 4, 1);
}

TEST(ArenaTest, ReleasingEverythingInAnyOrderMergesIntoOneChunk) {
    // Sizes on and around multiples of 16 exercise the rounding; together the chunks take 5520
    // bytes, so all ten fit.
    const std::vector<size_t> sizes{1, 17, 100, 16, 4000, 33, 256, 8, 1000, 15};
    std::mt19937 rng(7);
    for (int round = 0; round < 6; ++round) {
        HeapArena h(ARENA);
        std::vector<void*> blocks;
        for (size_t s : sizes) blocks.push_back(h.arena.Allocate(s));
        ASSERT_EQ(std::count(blocks.begin(), blocks.end(), nullptr), 0);
        // Round 0 releases in allocation order, round 1 in reverse, and the other four in shuffled
        // orders. The generator lives outside the loop, so it goes on from round to round, and its
        // fixed seed makes a failure repeatable.
        if (round == 1) std::reverse(blocks.begin(), blocks.end());
        if (round > 1) std::shuffle(blocks.begin(), blocks.end(), rng);
        for (size_t i = 0; i < blocks.size(); ++i) {
            h.arena.Release(blocks[i]);
            // No two free chunks are adjacent, so there are never more free
            // chunks than used ones plus one.
            const Arena::Stats s = h.arena.GetStats();
            EXPECT_LE(s.chunks_free, s.chunks_used + 1);
            EXPECT_EQ(s.total, ARENA);
        }
        ExpectStats(h.arena.GetStats(), 0, ARENA, 0, 1);
        // The merged chunk serves a whole-region request again.
        EXPECT_EQ(h.arena.Allocate(ARENA), h.region);
    }
}

TEST(ArenaTest, InvalidOrDoubleReleaseThrowsAndChangesNothing) {
    HeapArena h(ARENA);
    char* a = static_cast<char*>(h.arena.Allocate(32));
    void* b = h.arena.Allocate(32);
    ASSERT_TRUE(a && b);
    h.arena.Release(a);
    const Arena::Stats before = h.arena.GetStats();
    // Three kinds of bad address: a chunk already released, a point inside that free chunk, and
    // the start of the free remainder, which was never handed out.
    for (void* bad :
         {static_cast<void*>(a), static_cast<void*>(a + 16), static_cast<void*>(h.region)}) {
        try {
            h.arena.Release(bad);
            ADD_FAILURE() << "no throw";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Arena: invalid or double free");
        }
        const Arena::Stats after = h.arena.GetStats();
        ExpectStats(after, before.used, before.free, before.chunks_used, before.chunks_free);
    }
    // Null is ignored. Releasing b then joins the free chunks on both sides of it, leaving one.
    h.arena.Release(nullptr);
    h.arena.Release(b);
    ExpectStats(h.arena.GetStats(), 0, ARENA, 0, 1);
}

TEST(LockedPoolTest, RefusesEmptyAndOversizedRequestsWithoutAddingAnArena) {
    FakePageAllocator::Log log;
    LockedPool pool = MakePool(log);
    const LockedPool::Stats empty = pool.GetStats();
    // Summing the fields is enough to show that each is zero, as they are unsigned and small.
    // Before the first request the pool owns no memory.
    EXPECT_EQ(empty.used + empty.free + empty.total + empty.locked + empty.chunks_used +
                  empty.chunks_free,
              0u);
    EXPECT_EQ(pool.Allocate(0), nullptr);
    // No arena could hold this request, so it must be refused before any pages are asked for;
    // otherwise the pool would grow by one region on each such call.
    EXPECT_EQ(pool.Allocate(ARENA + 1), nullptr);
    EXPECT_TRUE(log.allocated.empty());
    EXPECT_EQ(pool.GetStats().total, 0u);
}

TEST(LockedPoolTest, AddsArenasWhenFullAndReleasesThemAtDestruction) {
    FakePageAllocator::Log log;
    {
        LockedPool pool = MakePool(log);
        void* whole = pool.Allocate(ARENA);
        ASSERT_NE(whole, nullptr);
        LockedPool::Stats s = pool.GetStats();
        EXPECT_EQ(s.used, ARENA);
        EXPECT_EQ(s.chunks_free, 0u);
        EXPECT_EQ(s.locked, ARENA);

        // The first arena has no free byte, so even this one-byte request brings a second region,
        // of which it uses 16 bytes.
        void* small = pool.Allocate(1);
        ASSERT_NE(small, nullptr);
        s = pool.GetStats();
        EXPECT_EQ(s.total, 2 * ARENA);
        EXPECT_EQ(s.locked, 2 * ARENA);
        EXPECT_EQ(s.used, ARENA + 16);
        EXPECT_EQ(log.allocated, (std::vector<size_t>{ARENA, ARENA}));

        // Freed arenas stay; the space is reused without a new region.
        pool.Release(whole);
        pool.Release(small);
        // This block is still held when the pool is destroyed, yet both regions must go back to
        // the page allocator.
        EXPECT_NE(pool.Allocate(ARENA), nullptr);
        EXPECT_EQ(log.allocated.size(), 2u);
        EXPECT_TRUE(log.released.empty());
    }
    EXPECT_EQ(log.released, (std::vector<size_t>{ARENA, ARENA}));
}

TEST(LockedPoolTest, ReleaseOfForeignOrStaleAddressThrows) {
    FakePageAllocator::Log log;
    LockedPool pool = MakePool(log);
    void* p = pool.Allocate(64);
    ASSERT_NE(p, nullptr);
    int outside = 0;
    try {
        // A stack address lies in no arena, so the pool itself refuses it. The stale address
        // further down does lie in one.
        pool.Release(&outside);
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "LockedPool: invalid address not pointing to any arena");
    }
    pool.Release(p);
    const LockedPool::Stats after_first = pool.GetStats();
    EXPECT_THROW(pool.Release(p), std::runtime_error);
    const LockedPool::Stats after_second = pool.GetStats();
    EXPECT_EQ(after_second.used, after_first.used);
    EXPECT_EQ(after_second.chunks_free, after_first.chunks_free);
    pool.Release(nullptr);
}

TEST(LockedPoolTest, LockableLimitCapsOnlyTheFirstArena) {
    FakePageAllocator::Log log;
    LockedPool pool = MakePool(log, true, 100000);
    // The first arena is cut to the limit of 100000 bytes, so the request fails although that
    // arena has now been added. The same request then succeeds, because the second arena has full
    // size and 200000 bytes fit in it.
    EXPECT_EQ(pool.Allocate(200000), nullptr);
    EXPECT_EQ(pool.GetStats().total, 100000u);
    EXPECT_NE(pool.Allocate(200000), nullptr);
    const LockedPool::Stats s = pool.GetStats();
    EXPECT_EQ(s.total, 100000u + ARENA);
    EXPECT_EQ(s.locked, 100000u + ARENA);
    EXPECT_EQ(log.allocated, (std::vector<size_t>{100000, ARENA}));
}

namespace {
// The callbacks are plain functions that take no arguments, so their calls are counted here; the
// count is reset before each case.
int g_locking_failed_calls = 0;
bool AcceptUnlocked() {
    ++g_locking_failed_calls;
    return true;
}
bool RefuseUnlocked() {
    ++g_locking_failed_calls;
    return false;
}
}  // namespace

TEST(LockedPoolTest, UnlockablePagesFollowTheCallback) {
    struct Case {
        LockedPool::LockingFailedFn cb;
        bool served;
        size_t released;
    };
    // Without a callback, unlocked pages are used as they are. A callback returning true accepts
    // them, and one returning false makes the pool give the region back and answer null, so it
    // stays empty.
    for (const Case& c :
         {Case{nullptr, true, 0}, Case{AcceptUnlocked, true, 0}, Case{RefuseUnlocked, false, 1}}) {
        FakePageAllocator::Log log;
        g_locking_failed_calls = 0;
        LockedPool pool = MakePool(log, false, SIZE_MAX, c.cb);
        void* p = pool.Allocate(100);
        EXPECT_EQ(p != nullptr, c.served);
        EXPECT_EQ(g_locking_failed_calls, c.cb ? 1 : 0);
        EXPECT_EQ(log.released.size(), c.released);
        const LockedPool::Stats s = pool.GetStats();
        EXPECT_EQ(s.locked, 0u);
        EXPECT_EQ(s.total, c.served ? ARENA : 0u);
    }
}

TEST(PosixLockedPageAllocatorTest, GivesPageAlignedWritableMemory) {
    PosixLockedPageAllocator alloc;
    bool locked = false;
    // A length that is no multiple of the page size. Whether the pages get locked depends on the
    // limits of the machine, so the flag is not checked.
    auto* p = static_cast<unsigned char*>(alloc.AllocatePages(5000, locked));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % static_cast<uintptr_t>(sysconf(_SC_PAGESIZE)), 0u);
    std::memset(p, 0xA5, 5000);
    EXPECT_EQ(p[4999], 0xA5);
    alloc.ReleasePages(p, 5000);
    EXPECT_GT(alloc.LockableLimit(), 0u);
}

TEST(SecureMemoryPoolTest, IsOneProcessWidePoolBehindTheAllocator) {
    LockedPool& pool = GetSecureMemoryPool();
    EXPECT_EQ(&pool, &GetSecureMemoryPool());
    // The pool is shared by the whole process and other tests may hold memory in it, so use is
    // measured as a difference.
    const uint64_t used_before = pool.GetStats().used;
    {
        std::vector<unsigned char, SecureAllocator<unsigned char>> secret(100, 0x42);
        // The vector asks for 100 bytes at once, which rounds up to 7 * 16 = 112.
        EXPECT_EQ(pool.GetStats().used, used_before + 112);
        EXPECT_EQ(secret[99], 0x42);
    }
    EXPECT_EQ(pool.GetStats().used, used_before);
    SecureAllocator<unsigned char> alloc;
    // The pool answers null for more than one arena; the allocator has to turn that into the
    // exception containers expect.
    EXPECT_THROW(alloc.allocate(ARENA + 1), std::bad_alloc);
}

namespace {
// Drops the capability that lets a process lock memory beyond its limit.
bool DropIpcLockCapability() {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &hdr, data) != 0) return false;
    for (auto& d : data) d.effective &= ~(1u << (CAP_IPC_LOCK % 32));
    return syscall(SYS_capset, &hdr, data) == 0;
}

// Tries one real page. A failed mapping also answers false, the same as a refused lock.
bool MlockStillSucceeds() {
    const long page = sysconf(_SC_PAGESIZE);
    void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    const bool locked = mlock(p, page) == 0;
    munmap(p, page);
    return locked;
}
}  // namespace

TEST(SecureMemoryPoolTest, WarnsOnceWhenMemoryCannotBeLocked) {
    ScratchDir dir;
    const fs::path log_path = dir.Path() / "debug.log";
    // A child process, so that the pool and the logger it touches are fresh.
    const pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        const rlimit none{0, 0};
        // The exit status tells the parent what happened: 2 means locking cannot be restricted
        // here and the test is skipped, 3 that the log did not open, 4 that memory was refused,
        // and 5 that the totals are wrong.
        if (!DropIpcLockCapability() || setrlimit(RLIMIT_MEMLOCK, &none) != 0) _exit(2);
        // Some runtimes (AddressSanitizer among them) make mlock succeed
        // without locking anything; then no failure can be provoked.
        if (MlockStillSucceeds()) _exit(2);
        DebugLogger& logger = GetDebugLogger();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.to_file = true;
        log_settings.file_path = log_path;
        logger.ChangeSettings(log_settings);
        if (!logger.OpenLogFile()) _exit(3);
        // The pool may exist already (inherited); grow it by two regions,
        // both unlocked: memory is still served, and one warning is logged.
        LockedPool& pool = GetSecureMemoryPool();
        const LockedPool::Stats before = pool.GetStats();
        // The blocks are kept, so free space runs out and new regions must come. Inherited arenas
        // may serve the first requests, which is why the loop counts growth and not calls; 64
        // bounds it.
        for (int i = 0; i < 64 && pool.GetStats().total < before.total + 2 * ARENA; ++i) {
            if (!pool.Allocate(ARENA)) _exit(4);
        }
        const LockedPool::Stats after = pool.GetStats();
        _exit(after.total == before.total + 2 * ARENA && after.locked == before.locked ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot restrict memory locking here";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    const std::string warning = "secure memory could not be locked";
    const size_t first = log.find(warning);
    EXPECT_NE(first, std::string::npos) << log;
    // If the warning was not found at all, first + 1 wraps round to 0 and this search finds
    // nothing either, so only the check above fails.
    EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
}
