#include <lib/freed_block_watch.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

std::atomic<bool> g_watching{false};
uint8_t g_watched[testlib::MAX_WATCHED_BYTES];
size_t g_watched_size = 0;
std::atomic<int> g_found{0};

// Runs inside operator delete: it must not allocate.
void Inspect(const void* block, size_t size) {
    if (block == nullptr || !g_watching.load()) return;
    const auto* begin = static_cast<const uint8_t*>(block);
    const uint8_t* end = begin + size;
    if (std::search(begin, end, g_watched, g_watched + g_watched_size) != end) ++g_found;
}

// Zeroed whole, so that a block found holding the bytes held them in its
// own life, not left over from the block's earlier use.
void* AllocateOrNull(size_t size) noexcept {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block != nullptr) std::memset(block, 0, malloc_usable_size(block));
    return block;
}

void* Allocate(size_t size) {
    void* block = AllocateOrNull(size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

void Free(void* block) noexcept {
    if (block == nullptr) return;
    Inspect(block, malloc_usable_size(block));
    std::free(block);
}

}  // namespace

namespace testlib {

void StartFreedBlockWatch(const void* bytes, size_t size) {
    if (size == 0 || size > MAX_WATCHED_BYTES) std::abort();
    std::memcpy(g_watched, bytes, size);
    g_watched_size = size;
    g_found = 0;
    g_watching = true;
}

int StopFreedBlockWatch() {
    g_watching = false;
    return g_found.load();
}

}  // namespace testlib

// Every form a sanitizer runtime may also provide, so that no block is
// allocated by one and freed by the other.
void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return AllocateOrNull(size); }
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, size_t) noexcept { Free(block); }
void operator delete[](void* block, size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
