// What the key arithmetic leaves in the memory it gives back. This binary
// replaces the global operator new and delete, so that every block freed
// while a test watches is searched for the watched bytes before it goes:
// the product of a public key and a secret (the stealth shared point,
// among others) must not be found in any of them.
#include <gtest/gtest.h>
#include <malloc.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

std::atomic<bool> g_watching{false};
uint8_t g_watched[PublicKey::SIZE];
std::atomic<int> g_found{0};

void Inspect(const void* block, size_t size) {
    if (block == nullptr || !g_watching.load()) return;
    const auto* begin = static_cast<const uint8_t*>(block);
    if (std::search(begin, begin + size, std::begin(g_watched), std::end(g_watched)) !=
        begin + size) {
        ++g_found;
    }
}

// Counts the freed blocks that still held `bytes` while `body` ran.
template <typename Body>
int FreedBlocksHolding(const PublicKey& bytes, Body body) {
    std::copy(bytes.data(), bytes.data() + PublicKey::SIZE, g_watched);
    g_found = 0;
    g_watching = true;
    body();
    g_watching = false;
    return g_found.load();
}

SecretKey Scalar(uint8_t fill) { return SecretKey(BigInt<32>(std::vector<uint8_t>(32, fill))); }

}  // namespace

void* operator new(size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}
void operator delete(void* block) noexcept {
    Inspect(block, block == nullptr ? 0 : malloc_usable_size(block));
    std::free(block);
}
void operator delete(void* block, size_t size) noexcept {
    Inspect(block, size);
    std::free(block);
}

TEST(MwFreedMemory, TheSharedPointIsWipedBeforeItsBuffersAreFreed) {
    const PublicKey scan_pubkey = PublicKeyOps::Calculate(Scalar(0x21));
    const SecretKey send_key = Scalar(0x35);
    const PublicKey shared_point = PublicKeyOps::MultiplySecret(scan_pubkey, send_key);

    // The watch itself sees what it should: a plain copy of the point.
    EXPECT_EQ(FreedBlocksHolding(shared_point,
                                 [&] {
                                     std::vector<uint8_t> copy = shared_point.ToVector();
                                     EXPECT_EQ(copy.size(), PublicKey::SIZE);
                                 }),
              1);

    EXPECT_EQ(FreedBlocksHolding(shared_point,
                                 [&] {
                                     const PublicKey again =
                                         PublicKeyOps::MultiplySecret(scan_pubkey, send_key);
                                     EXPECT_EQ(again, shared_point);
                                 }),
              0);
    EXPECT_EQ(FreedBlocksHolding(shared_point,
                                 [&] {
                                     const PublicKey again = scan_pubkey.MulScalar(send_key);
                                     EXPECT_EQ(again, shared_point);
                                 }),
              0);
}
