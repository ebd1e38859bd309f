// What the key arithmetic leaves in the memory it gives back (this binary
// watches every freed block, test/lib/freed_block_watch.h): the product of
// a public key and a secret (the stealth shared point, among others) must
// not be found in any of them.
#include <gtest/gtest.h>
#include <lib/freed_block_watch.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/SecretKey.h>

#include <cstdint>
#include <vector>

namespace {

// Counts the freed blocks that still held `bytes` while `body` ran.
template <typename Body>
int FreedBlocksHolding(const PublicKey& bytes, Body body) {
    return testlib::FreedBlocksHolding(bytes.data(), PublicKey::SIZE, body);
}

SecretKey Scalar(uint8_t fill) { return SecretKey(BigInt<32>(std::vector<uint8_t>(32, fill))); }

}  // namespace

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
