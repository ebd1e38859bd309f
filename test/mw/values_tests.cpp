// Fixed-size values, their text forms, order and wipe-on-release, and the
// "{}" formatter.
#include <gtest/gtest.h>
#include <mw/common/Format.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/crypto/BlindingFactor.h>
#include <mw/models/crypto/Commitment.h>
#include <mw/models/crypto/PublicKey.h>
#include <mw/models/crypto/RangeProof.h>
#include <mw/models/crypto/SecretKey.h>
#include <mw/models/crypto/SerializableVec.h>
#include <mw/models/crypto/Signature.h>
#include <mw/models/crypto/SignedMessage.h>
#include <mw/models/wallet/StealthAddress.h>

#include <system_error>

#include "lib/hex.h"
#include "mw/mw_test_util.h"

using mwtest::Filled;
using testlib::FromHex;

// Holds the fixed-size value types to exact bytes: each test builds values from simple byte
// patterns and compares their serialized form, hex text, order or hash with an expectation
// assembled independently. Buffer ownership is checked too, first by looking into a moved-from
// address, then through RecordingAllocator, which copies a buffer's content into g_released at the
// moment it is given back. That global is the only state kept outside a test body, so the wipe
// test clears it before creating the buffers it judges.
TEST(MwValues, BigIntDefaultHexAndZero) {
    const BigInt<32> zero;
    EXPECT_EQ(zero.Format(), std::string(64, '0'));
    EXPECT_TRUE(zero.IsZero());
    EXPECT_EQ(zero.Serialized(), std::vector<uint8_t>(32, 0));

    // Only the last of 33 bytes is set. A zero test that stopped after 32 bytes, or after four
    // whole 8-byte words, would still answer true here.
    std::vector<uint8_t> last_set(33, 0);
    last_set.back() = 1;
    EXPECT_FALSE(BigInt<33>(last_set).IsZero());

    // 8 + 56 digits make 64, or 32 bytes. The leading 00 must survive printing, and index 0 is the
    // leftmost digit pair, not the least significant one.
    const std::string hex = "00ff10a0" + std::string(56, 'e');
    const BigInt<32> parsed = BigInt<32>::FromHex(hex);
    EXPECT_EQ(parsed.Format(), hex);
    EXPECT_EQ(parsed[0], 0x00);
    EXPECT_EQ(parsed[1], 0xff);
    // Hex parsing accepts either case; printing is lower case.
    EXPECT_EQ(BigInt<16>::FromHex("ABCDEF" + std::string(26, '0')).Format(),
              "abcdef" + std::string(26, '0'));
}

TEST(MwValues, ZeroAndEqualityLookAtEveryByte) {
    // Both run over all bytes without an early exit (secrets are held in
    // these types), so a slip in the loop would miss a byte somewhere.
    for (size_t pos : {size_t{0}, size_t{15}, size_t{31}}) {
        SCOPED_TRACE(pos);
        // A single bit deviates in each comparison: one has only bit 7 set at pos, and differs
        // turns 0x5a into 0x5b there. Positions 0, 15 and 31 cover the first byte, the middle and
        // the last byte.
        std::vector<uint8_t> one(32, 0), other(32, 0x5a);
        one[pos] = 0x80;
        std::vector<uint8_t> differs = other;
        differs[pos] ^= 0x01;
        EXPECT_FALSE(BigInt<32>(one).IsZero());
        EXPECT_FALSE(SecretKey(one).IsZero());
        EXPECT_FALSE(BlindingFactor(one).IsZero());
        EXPECT_NE(BigInt<32>(other), BigInt<32>(differs));
        EXPECT_FALSE(SecretKey(other) == SecretKey(differs));
        EXPECT_TRUE(BlindingFactor(other) != BlindingFactor(differs));
        // Two separate objects, so equality has to come from the content and not from a shared
        // buffer.
        EXPECT_TRUE(SecretKey(other) == SecretKey(other));
    }
    EXPECT_TRUE(SecretKey().IsZero());
    EXPECT_TRUE(BlindingFactor() == BlindingFactor(std::vector<uint8_t>(32, 0)));
}

TEST(MwValues, BigIntOrderIsUnsignedFromFirstByte) {
    // Nothing may be less than an equal value, whether it is the same object or another one.
    // Sorted containers such as std::map need this to recognise equal keys.
    const BigInt<32> a = Filled<32>(0x42);
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(a < Filled<32>(0x42));

    // 00 ff ff ... stands against 01 00 00 ..., so the first byte alone decides. A comparison
    // starting at the last byte would see ff against 00 and give the opposite answer.
    std::vector<uint8_t> low(32, 0xff), high(32, 0x00);
    low[0] = 0x00;
    high[0] = 0x01;
    EXPECT_TRUE(BigInt<32>(low) < BigInt<32>(high));
    EXPECT_FALSE(BigInt<32>(high) < BigInt<32>(low));
    // 0x80 is above 0x7f: bytes compare unsigned.
    EXPECT_TRUE(Filled<33>(0x7f) < Filled<33>(0x80));
    EXPECT_NE(Filled<33>(0x7f), Filled<33>(0x80));
}

TEST(MwValues, FixedValuesSerializeRawWithoutLength) {
    EXPECT_EQ(Commitment(Filled<33>(1)).Serialized(), mwtest::Repeat(1, 33));
    EXPECT_EQ(PublicKey(Filled<33>(2)).Serialized(), mwtest::Repeat(2, 33));
    EXPECT_EQ(Signature(Filled<64>(3)).Serialized(), mwtest::Repeat(3, 64));
    EXPECT_EQ(CompactSignature(Filled<64>(4)).Format(), BytesToHex(mwtest::Repeat(4, 64)));
    EXPECT_EQ(BlindingFactor(Filled<32>(5)).Serialized(), mwtest::Repeat(5, 32));
    EXPECT_TRUE(SecretKey().IsNull());
    EXPECT_FALSE(SecretKey(Filled<32>(6)).IsNull());

    // Unlike the fixed sizes above, a variable-length vector is preceded by its length: three
    // elements take four bytes, and an empty vector still takes one.
    EXPECT_EQ(SerializableVec({1, 2, 3}).Serialized(), (std::vector<uint8_t>{3, 1, 2, 3}));
    EXPECT_EQ(SerializableVec().Serialized(), (std::vector<uint8_t>{0}));
}

TEST(MwValues, RangeProofAndSignedMessage) {
    const RangeProof proof(mwtest::Repeat(0xab, RangeProof::SIZE));
    EXPECT_EQ(proof.Serialized().size(), 675u);
    // Built from the literal 675 rather than RangeProof::SIZE, so a change of the constant shows
    // up as a failure.
    std::string hex;
    for (int i = 0; i < 675; ++i) hex += "ab";
    EXPECT_EQ(proof.Format(), hex);
    EXPECT_EQ(proof.GetHash(), Blake3OfBytes(mwtest::Repeat(0xab, 675)));

    const SignedMessage msg(Filled<32>(1), PublicKey(Filled<33>(2)), Signature(Filled<64>(3)));
    // 32 + 33 + 64 = 129 bytes in constructor order, with nothing between the parts. The hash
    // below is taken over exactly these bytes.
    const std::vector<uint8_t> expected =
        mwtest::Concat({mwtest::Repeat(1, 32), mwtest::Repeat(2, 33), mwtest::Repeat(3, 64)});
    EXPECT_EQ(msg.Serialized(), expected);
    EXPECT_EQ(msg.GetHash(), Blake3OfBytes(expected));
}

TEST(MwValues, StealthAddressLayoutAndMoves) {
    EXPECT_EQ(StealthAddress().Serialized(), mwtest::Repeat(0, 66));

    StealthAddress addr(PublicKey(Filled<33>(0x11)), PublicKey(Filled<33>(0x22)));
    // Taken while addr still holds its keys; the move further down empties it, which is also why
    // the copy is made first.
    const std::vector<uint8_t> bytes = addr.Serialized();
    EXPECT_EQ(bytes, mwtest::Concat({mwtest::Repeat(0x11, 33), mwtest::Repeat(0x22, 33)}));
    EXPECT_EQ(mwtest::ReadExactly<StealthAddress>(bytes), addr);

    const StealthAddress copy(addr);
    const StealthAddress moved(std::move(addr));
    EXPECT_EQ(copy, moved);
    EXPECT_EQ(moved.GetScanPubKey(), PublicKey(Filled<33>(0x11)));
    // The source keeps an empty vector, not 33 zero bytes: the buffer itself changed hands.
    EXPECT_TRUE(addr.GetScanPubKey().GetBigInt().vec().empty());  // NOLINT(bugprone-use-after-move)
}

// Wraps the system allocator and records the bytes each buffer holds when it
// comes back, before it is freed.
std::vector<std::vector<uint8_t>> g_released;

// Has no state of its own. Containers copy and rebind their allocators, and a global record
// collects the releases of all those instances in one place.
template <typename T>
struct RecordingAllocator {
    using value_type = T;
    RecordingAllocator() = default;
    template <typename U>
    RecordingAllocator(const RecordingAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    // The bytes must be copied out before the block goes back, since reading it afterwards is
    // undefined. n counts elements, hence the multiplication by sizeof(T).
    void deallocate(T* p, size_t n) noexcept {
        const auto* bytes = reinterpret_cast<const uint8_t*>(p);
        g_released.emplace_back(bytes, bytes + n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    // Equality means one instance may free what another allocated, which lets a vector take over a
    // buffer on move assignment.
    template <typename U>
    bool operator==(const RecordingAllocator<U>&) const noexcept {
        return true;
    }
};

TEST(MwValues, BuffersAreWipedBeforeRelease) {
    using Wiped = BigInt<32, mw::ZeroingAllocator<uint8_t, RecordingAllocator<uint8_t>>>;
    g_released.clear();
    {
        // The inner scope destroys both values before the record is examined. Distinct non-zero
        // patterns, 77 and 99, make a buffer that was not wiped visible.
        Wiped secret = Wiped::FromHex(std::string(64, '7'));
        Wiped other = Wiped::FromHex(std::string(64, '9'));
        secret = std::move(other);  // releases the first buffer
    }
    // At least two: one buffer for each value. The bound is open upwards because parsing may
    // release buffers of its own, and these must be zero as well.
    ASSERT_GE(g_released.size(), 2u);
    for (const auto& buffer : g_released) {
        EXPECT_EQ(buffer, std::vector<uint8_t>(buffer.size(), 0));
    }
}

TEST(MwValues, FormatPrintableArguments) {
    const Output first = mwtest::MakeOutput(1);
    const Output second = mwtest::MakeOutput(2);
    EXPECT_EQ(FormatPrintable("{}", std::vector<Output>{first, second}),
              "[" + first.Format() + "," + second.Format() + "]");
    EXPECT_EQ(FormatPrintable("{}", std::vector<Output>{}), "[]");

    std::shared_ptr<const Output> none;
    auto some = std::make_shared<const Output>(first);
    EXPECT_EQ(FormatPrintable("{} {}", none, some), "NULL " + first.Format());

    // The expected text is taken from the code object, since the message wording depends on the
    // platform.
    const std::error_code ec = std::make_error_code(std::errc::no_such_file_or_directory);
    EXPECT_EQ(FormatPrintable("Error ({}) while trying to remove {}", ec, std::string("x")),
              "Error (" + std::to_string(ec.value()) + " - " + ec.message() +
                  ") while trying to remove x");
    EXPECT_EQ(FormatPrintable("{}: {}", std::runtime_error("boom"), 42), "boom: 42");
    EXPECT_EQ(FormatPrintable("Failed to parse pubkey: {}", PublicKey(Filled<33>(0xa5))),
              "Failed to parse pubkey: "
              "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
}
