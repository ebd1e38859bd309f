/*
 * Pins the serialized byte forms of integers, containers and records by comparing them with
 * literal hex, then reads the bytes back or checks the exact failure text. HexOf and StreamOf are
 * the two directions: value to hex, and hex to a readable stream. The later tests feed in counts
 * far larger than the data behind them and measure memory use through CountingAllocator, which
 * reports into two globals. Those globals are shared by the tests, so a block resets the one it
 * checks before it starts reading.
 */
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

using testlib::FailureOf;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Turns hex text into a stream positioned at its first byte. The version matters little to the
// plain integers and containers read here, but the constructor needs one.
CDataStream StreamOf(const std::string& hex) {
    return CDataStream(FromHex(hex), SERIALIZE_TYPE_NETWORK, 70017);
}

// Serializes one value into a fresh stream, so the returned hex holds that value's bytes and
// nothing else.
template <typename T>
std::string HexOf(const T& value) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << value;
    return ToHex(s);
}

// Values up to 252 are their own single byte; above that a marker fd, fe or ff announces a 2, 4 or
// 8 byte little-endian number. So 253 becomes fd followed by fd00, and 0x10000 becomes fe followed
// by 00000100. The table sits on both sides of each switch between forms.
TEST(CompactSize, WritesTheShortestFormAndReadsItBack) {
    const struct {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {252, "fc"},
        {253, "fdfd00"},
        {0xFFFF, "fdffff"},
        {0x10000, "fe00000100"},
        {0xFFFFFFFF, "feffffffff"},
        {0x100000000ULL, "ff0000000001000000"},
        {0xFFFFFFFFFFFFFFFFULL, "ffffffffffffffffff"},
    };
    for (const auto& c : cases) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
        PutCompactSize(s, c.value);
        EXPECT_EQ(ToHex(s), c.hex) << c.value;
        // The length has to be compared before the read below, because size() counts unread bytes
        // and drops to zero once the value is consumed.
        EXPECT_EQ(CompactSizeLength(c.value), s.size()) << c.value;
        // The false turns off the size limit, which the larger values in the table would otherwise
        // exceed.
        EXPECT_EQ(ReadCompactSize(s, false), c.value) << c.value;
        EXPECT_TRUE(s.empty());
    }
}

// A value must use its shortest form: fdfc00 carries 252, which fits one byte, and feffff0000
// carries 65535, which fits the fd form. With the range check on, fe01000002 is 0x02000001, one
// more than the limit. A marker with too few bytes behind it surfaces the stream's own end-of-data
// failure.
TEST(CompactSize, RefusesNonCanonicalAndOversizedValues) {
    const struct {
        const char* hex;
        bool range_check;
        const char* error;
    } cases[] = {
        {"fdfc00", false, "non-canonical ReadCompactSize()"},
        {"feffff0000", false, "non-canonical ReadCompactSize()"},
        {"ffffffffff00000000", false, "non-canonical ReadCompactSize()"},
        {"fe01000002", true, "ReadCompactSize(): size too large"},
        {"ff0000000001000000", true, "ReadCompactSize(): size too large"},
        {"fd00", true, "CDataStream::read(): end of data"},
        {"", true, "CDataStream::read(): end of data"},
    };
    for (const auto& c : cases) {
        CDataStream s = StreamOf(c.hex);
        EXPECT_EQ(FailureOf([&] { ReadCompactSize(s, c.range_check); }), c.error) << c.hex;
    }
    // The limit itself, 0x02000000, is accepted, so the bound is inclusive. One more is readable
    // only with the check switched off.
    CDataStream at_limit = StreamOf("fe00000002");
    EXPECT_EQ(ReadCompactSize(at_limit), MAX_SERIALIZED_SIZE);
    CDataStream above = StreamOf("fe01000002");
    EXPECT_EQ(ReadCompactSize(above, false), 0x02000001u);
}

// AsCompactSize checks the decoded number against the variable it fills: 0xFFFF just fits a
// uint16_t, while 0x10000 is refused instead of being cut down to 0.
TEST(CompactSize, NarrowTargetsRefuseValuesAboveTheirRange) {
    uint16_t idx = 0;
    CDataStream fits = StreamOf("fdffff");
    fits >> AsCompactSize(idx);
    EXPECT_EQ(idx, 0xFFFF);
    CDataStream too_big = StreamOf("fe00000100");
    EXPECT_EQ(FailureOf([&] { too_big >> AsCompactSize(idx); }),
              "CompactSize exceeds limit of type");

    // Flag words are not sizes, so bit 32 may be set. The false lifts the size limit, which would
    // refuse this same encoding.
    uint64_t flags = 0;
    CDataStream service = StreamOf("ff0000000001000000");
    service >> AsCompactSize(flags, false);
    EXPECT_EQ(flags, 0x100000000ULL);
}

// Checks one value in both directions for one integer type. T is spelled out by the callers
// because the reader takes its range limit from the target type.
template <typename T>
void ExpectVarInt(T value, const std::string& hex) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
    PutVarInt(s, value);
    EXPECT_EQ(ToHex(s), hex) << value;
    EXPECT_EQ(VarIntLength(value), s.size()) << value;
    EXPECT_EQ(ReadVarInt<T>(s), value) << hex;
    EXPECT_TRUE(s.empty());
}

// Each byte holds seven bits, with the high bit set on all but the last, and every step to a
// higher digit subtracts one. For 300 the last byte is 300 & 0x7f = 2c, and (300 >> 7) - 1 = 1
// gives 81 before it. The subtraction leaves no second spelling: two bytes cover 128 to 16511, and
// 16512 starts the three-byte range at 808000.
TEST(VarInt, EncodesEveryValueOnceMostSignificantDigitFirst) {
    const struct {
        uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},       {127, "7f"},     {128, "8000"},   {255, "807f"},     {256, "8100"},
        {16383, "fe7f"}, {16384, "ff00"}, {16511, "ff7f"}, {16512, "808000"}, {65535, "82fe7f"},
    };
    // The largest value in the table is 65535, so the casts lose nothing and the four types must
    // agree on the bytes.
    for (const auto& c : cases) {
        ExpectVarInt<uint64_t>(c.value, c.hex);
        ExpectVarInt<uint32_t>(static_cast<uint32_t>(c.value), c.hex);
        ExpectVarInt<int32_t>(static_cast<int32_t>(c.value), c.hex);
        ExpectVarInt<int64_t>(static_cast<int64_t>(c.value), c.hex);
    }
    // The largest value of each type, where an off-by-one in the reader's overflow check would
    // wrongly refuse a legal number.
    ExpectVarInt<int32_t>(0x7FFFFFFF, "86fefefe7f");
    ExpectVarInt<uint32_t>(0xFFFFFFFF, "8efefefe7f");
    ExpectVarInt<int64_t>(0x7FFFFFFFFFFFFFFFLL, "fefefefefefefefe7f");
    ExpectVarInt<uint64_t>(0xFFFFFFFFFFFFFFFFULL, "80fefefefefefefefe7f");
}

TEST(VarInt, RefusesValuesAboveTheTargetKind) {
    const std::string too_large = "ReadVarInt(): size too large";
    // The encodings of each maximum plus one.
    CDataStream s32 = StreamOf("86fefeff00");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<int32_t>(s32); }), too_large);
    CDataStream u32 = StreamOf("8efefeff00");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<uint32_t>(u32); }), too_large);
    CDataStream s64 = StreamOf("fefefefefefefeff00");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<int64_t>(s64); }), too_large);
    CDataStream u64 = StreamOf("80fefefefefefefeff00");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<uint64_t>(u64); }), too_large);
    // A value that fits 64 bits is still too large for 32.
    CDataStream narrow = StreamOf("8efefefe7f");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<int32_t>(narrow); }), too_large);
    // An endless run of continuation bytes ends in the range check, not in a wrap.
    CDataStream endless = StreamOf("ffffffffffffffffffffffff");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<uint64_t>(endless); }), too_large);
    // A lone continuation byte promises another digit, so the failure is the stream running out
    // and not the range check.
    CDataStream cut = StreamOf("80");
    EXPECT_EQ(FailureOf([&] { ReadVarInt<uint64_t>(cut); }), "CDataStream::read(): end of data");
}

// The format has no sign, so a negative value is a caller's mistake that stops the process; it is
// not reported as a catchable failure. Hence a death test and not FailureOf.
TEST(VarIntDeathTest, NegativeSignedValuesAreRefusedByTheWriter) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
    EXPECT_DEATH(PutVarInt(s, int64_t{-1}), "value >= 0");
}

// Negative numbers are written as two's complement, low byte first: -2 is 0xFFFFFFFE and comes out
// as feffffff.
TEST(Primitives, FixedWidthValuesAreLittleEndian) {
    EXPECT_EQ(HexOf(uint8_t{0xAB}), "ab");
    EXPECT_EQ(HexOf(int8_t{-1}), "ff");
    EXPECT_EQ(HexOf(uint16_t{0x1234}), "3412");
    EXPECT_EQ(HexOf(int32_t{-2}), "feffffff");
    EXPECT_EQ(HexOf(uint32_t{0x01020304}), "04030201");
    EXPECT_EQ(HexOf(int64_t{-1}), "ffffffffffffffff");
    EXPECT_EQ(HexOf(uint64_t{0x0102030405060708ULL}), "0807060504030201");
    EXPECT_EQ(HexOf(true), "01");
    EXPECT_EQ(HexOf(false), "00");

    // Ports are the exception to little-endian order: 8333 is 0x208d and is written high byte
    // first as 208d. The wrapper must be used on both sides, or the bytes come back swapped.
    uint16_t port = 8333;
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << AsBigEndian(port);
    EXPECT_EQ(ToHex(s), "208d");
    uint16_t back = 0;
    s >> AsBigEndian(back);
    EXPECT_EQ(back, 8333);

    // Any nonzero byte tested here as a bool reads as true, unlike the presence byte of an
    // optional, where 02 means absent.
    bool flag = false;
    CDataStream two = StreamOf("02");
    two >> flag;
    EXPECT_TRUE(flag);
}

// Variable-length containers start with a CompactSize count of elements, not bytes: two uint16_t
// values give 02 and then four bytes. Pairs, fixed arrays and shared pointers add no prefix, as
// their shape is known to the reader. Maps and sets come out in key order whatever the insertion
// order, which keeps their bytes deterministic.
TEST(Primitives, ContainersUseTheirPrefixedForms) {
    EXPECT_EQ(HexOf(std::string()), "00");
    EXPECT_EQ(HexOf(std::vector<unsigned char>()), "00");
    EXPECT_EQ(HexOf(std::vector<uint32_t>()), "00");
    EXPECT_EQ(HexOf(std::string("abc")), "03616263");
    EXPECT_EQ(HexOf(std::vector<uint16_t>{1, 2}), "0201000200");
    EXPECT_EQ(HexOf(std::vector<bool>{true, false, true}), "03010001");
    EXPECT_EQ(HexOf(std::make_pair(uint8_t{1}, std::string("x"))), "010178");
    EXPECT_EQ(HexOf(std::map<uint8_t, uint8_t>{{2, 20}, {1, 10}}), "02010a0214");
    EXPECT_EQ(HexOf(std::set<uint8_t>{3, 1}), "020103");
    EXPECT_EQ(HexOf(std::optional<uint32_t>()), "00");
    EXPECT_EQ(HexOf(std::optional<uint32_t>(5)), "0105000000");
    EXPECT_EQ(HexOf(std::array<unsigned char, 3>{1, 2, 3}), "010203");
    EXPECT_EQ(HexOf(std::vector<std::vector<unsigned char>>{{0xAA}, {}}), "0201aa00");
    EXPECT_EQ(HexOf(std::make_shared<const uint32_t>(7)), "07000000");

    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    // PutSizedBytes prefixes a length, giving 02 6869; WriteByteThenRawBytes adds none, giving 05
    // aabb; PutSizedByte writes its byte as a string of length one, giving 01 07.
    PutSizedBytes(s, std::string_view("hi"));
    WriteByteThenRawBytes(s, 0x05, FromHex("aabb"));
    PutSizedByte(s, 0x07);
    EXPECT_EQ(ToHex(s), "02686905aabb0107");
}

TEST(Primitives, ContainersReadBackWhatWasWritten) {
    std::map<std::string, std::vector<uint64_t>> m{{"a", {1, 2}}, {"b", {}}};
    std::vector<std::optional<std::string>> opts{std::nullopt, std::string("z")};
    std::shared_ptr<const std::string> shared = std::make_shared<const std::string>("shared");
    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
    s << m << opts << shared;

    // The target starts with an entry that is not in the stream, so equality below also shows that
    // reading replaces the old contents and does not merge into them.
    std::map<std::string, std::vector<uint64_t>> m2{{"old", {}}};
    std::vector<std::optional<std::string>> opts2;
    std::shared_ptr<const std::string> shared2;
    s >> m2 >> opts2 >> shared2;
    EXPECT_EQ(m2, m);
    EXPECT_EQ(opts2, opts);
    ASSERT_TRUE(shared2);
    EXPECT_EQ(*shared2, "shared");
    EXPECT_TRUE(s.empty());
}

TEST(Primitives, MapsAndSetsKeepTheFirstOfRepeatedKeys) {
    std::map<uint8_t, uint8_t> m;
    // Three entries are announced, but key 1 occurs twice: 1 maps to 1, then to 2. The second is
    // read past and dropped, so two entries remain and the stream stays aligned for key 2.
    CDataStream ms = StreamOf(
        "03"
        "0101"
        "0102"
        "0203");
    ms >> m;
    EXPECT_EQ(m, (std::map<uint8_t, uint8_t>{{1, 1}, {2, 3}}));

    std::set<uint8_t> set{9};
    CDataStream ss = StreamOf("03050505");
    ss >> set;
    EXPECT_EQ(set, std::set<uint8_t>{5});
}

TEST(Primitives, PresenceByteOtherThanOneMeansAbsent) {
    std::optional<uint32_t> o = 3;
    // A presence byte of 02 clears the old value, and ff is left for whatever is read next.
    CDataStream s = StreamOf("02ff");
    s >> o;
    EXPECT_FALSE(o.has_value());
    EXPECT_EQ(s.size(), 1u);  // only the presence byte was consumed
}

TEST(Primitives, LimitedTextIsRefusedBeforeItsBytes) {
    std::string text;
    CDataStream ok = StreamOf("03616263");
    ok >> AsLimitedString(text, 3);
    EXPECT_EQ(text, "abc");
    // The announced length 4 is already over the limit of 3, so the read stops after the prefix
    // and the three text bytes stay in the stream.
    CDataStream long_text = StreamOf("04616263");
    EXPECT_EQ(FailureOf([&] { long_text >> AsLimitedString(text, 3); }),
              "String length limit exceeded");
    EXPECT_EQ(long_text.size(), 3u);
}

TEST(Primitives, TruncatedInputReportsTheStreamsOwnFailure) {
    const std::string eod = "CDataStream::read(): end of data";
    std::string text;
    std::vector<unsigned char> bytes;
    std::vector<uint32_t> words;
    uint32_t word = 0;
    CDataStream a = StreamOf("0361");
    EXPECT_EQ(FailureOf([&] { a >> text; }), eod);
    CDataStream b = StreamOf("0361");
    EXPECT_EQ(FailureOf([&] { b >> bytes; }), eod);
    // Two words are announced; the first is complete and the second has one byte of four. The
    // failure does not roll the vector back, so a caller must not use the target after a throw.
    CDataStream c = StreamOf("020100000002");
    EXPECT_EQ(FailureOf([&] { c >> words; }), eod);
    ASSERT_FALSE(words.empty());  // partly filled
    EXPECT_EQ(words[0], 1u);
    CDataStream d = StreamOf("010203");
    EXPECT_EQ(FailureOf([&] { d >> word; }), eod);
    // The claimed length is exactly the size limit, so it passes the range check and the read
    // fails on the absent bytes instead.
    CDataStream e = StreamOf("fe00000002");
    EXPECT_EQ(FailureOf([&] { e >> text; }), eod);
}

// Records how much a container asked for at most, and how often it asked.
size_t g_peak_request = 0;
size_t g_allocations = 0;
// Forwards to std::allocator after noting the request in bytes. It holds no state, so any two
// instances compare equal, and the converting constructor lets containers rebind it to their
// internal types.
template <typename T>
struct CountingAllocator {
    using value_type = T;
    CountingAllocator() = default;
    template <typename U>
    CountingAllocator(const CountingAllocator<U>&) {}
    T* allocate(size_t n) {
        g_peak_request = std::max(g_peak_request, n * sizeof(T));
        ++g_allocations;
        return std::allocator<T>{}.allocate(n);
    }
    void deallocate(T* p, size_t n) { std::allocator<T>{}.deallocate(p, n); }
    template <typename U>
    bool operator==(const CountingAllocator<U>&) const {
        return true;
    }
};

// The announced count is 0x02000000, but memory may be reserved for only one step before data has
// to arrive. Each block uses a different element type, since bytes, text, integers and hashes are
// checked separately against the bound.
TEST(HostileInput, ForgedCountsCostAtMostOneAllocationStep) {
    // Five bytes claiming the largest count the range check lets through.
    const std::string claim = "fe00000002";
    {
        g_peak_request = 0;
        std::vector<unsigned char, CountingAllocator<unsigned char>> bytes;
        CDataStream s = StreamOf(claim);
        EXPECT_EQ(FailureOf([&] { s >> bytes; }), "CDataStream::read(): end of data");
        EXPECT_LE(g_peak_request, MAX_ALLOCATION_STEP);
    }
    {
        g_peak_request = 0;
        std::basic_string<char, std::char_traits<char>, CountingAllocator<char>> text;
        CDataStream s = StreamOf(claim);
        EXPECT_EQ(FailureOf([&] { s >> text; }), "CDataStream::read(): end of data");
        // One more than the vector bound, because a string also allocates its terminating null.
        EXPECT_LE(g_peak_request, MAX_ALLOCATION_STEP + 1);
    }
    {
        g_peak_request = 0;
        std::vector<uint32_t, CountingAllocator<uint32_t>> words;
        CDataStream s = StreamOf(claim);
        EXPECT_EQ(FailureOf([&] { s >> words; }), "CDataStream::read(): end of data");
        EXPECT_LE(g_peak_request, MAX_ALLOCATION_STEP);
        EXPECT_GT(g_peak_request, 0u);
    }
    {
        g_peak_request = 0;
        std::vector<uint256, CountingAllocator<uint256>> hashes;
        CDataStream s = StreamOf(claim);
        EXPECT_EQ(FailureOf([&] { s >> hashes; }), "CDataStream::read(): end of data");
        // One step counted in whole elements: 156250 hashes of 32 bytes are 5,000,000 bytes.
        EXPECT_EQ(g_peak_request, 156250u * sizeof(uint256));
    }
}

// Growing one step at a time must not become one reallocation per element:
// a long vector read that way copies itself once per element read, which a
// file or a peer can make quadratic.
TEST(HostileInput, ReserveNextStepReallocatesOncePerStep) {
    struct Case {
        uint64_t count;
        uint64_t step;
        size_t most_allocations;
    };
    // Five elements in steps of 4 reserve room for 4 and then for 5, hence two allocations. The
    // last step is cut to the count, so no spare capacity remains; a step of 1 is the worst case,
    // with one allocation per element.
    for (const Case& c : {Case{0, 4, 0}, Case{1, 4, 1}, Case{4, 4, 1}, Case{5, 4, 2},
                          Case{10000, 1000, 10}, Case{10001, 1000, 11}, Case{300, 1, 300}}) {
        SCOPED_TRACE(c.count);
        std::vector<uint32_t, CountingAllocator<uint32_t>> v;
        g_allocations = 0;
        while (v.size() < c.count) {
            // Must run before each push_back. Without room reserved here, the vector would grow by
            // its own policy and the counts and final capacity would differ.
            ReserveNextStep(v, c.count, c.step);
            v.push_back(static_cast<uint32_t>(v.size()));
        }
        EXPECT_LE(g_allocations, c.most_allocations);
        EXPECT_EQ(v.capacity(), c.count);
    }
    // A read that stops midway holds the elements read and one step more.
    std::vector<uint32_t, CountingAllocator<uint32_t>> v;
    g_peak_request = 0;
    // Reaching 250 elements in steps of 100 reserves 100, 200 and then 300, far below the million
    // announced.
    while (v.size() < 250) {
        ReserveNextStep(v, 1000000, 100);
        v.push_back(1);
    }
    EXPECT_EQ(g_peak_request, 300 * sizeof(uint32_t));
}

TEST(HostileInput, HashVectorReservesOneStepBeforeFailing) {
    // 1,000,000 hashes announced, 10 present.
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    PutCompactSize(s, 1000000);
    for (int i = 0; i < 10; ++i) s << uint256S(std::to_string(i));
    std::vector<uint256> hashes;
    EXPECT_EQ(FailureOf([&] { s >> hashes; }), "CDataStream::read(): end of data");
    EXPECT_LE(hashes.capacity(), 156250u);
    EXPECT_EQ(hashes.size(), 11u);  // the 11th was appended, then its read failed
    EXPECT_EQ(hashes[9], uint256S("9"));
}

TEST(HostileInput, ByteStringGrowsInStepsOfTheBytesPresent) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    // Announces one byte more than a full step and supplies just that step, so the first piece is
    // read whole and the second, of one byte, fails.
    PutCompactSize(s, MAX_ALLOCATION_STEP + 1);
    std::vector<unsigned char> body(MAX_ALLOCATION_STEP, 0x5A);
    s.write(body.data(), body.size());
    std::vector<unsigned char> read;
    EXPECT_EQ(FailureOf([&] { s >> read; }), "CDataStream::read(): end of data");
    // The buffer is extended before each piece is read, so its size already includes the byte that
    // never came.
    ASSERT_EQ(read.size(), MAX_ALLOCATION_STEP + 1);
    EXPECT_EQ(read[MAX_ALLOCATION_STEP - 1], 0x5A);
}

// A small record that shows the pattern for user types. The two member templates must name the
// same fields in the same order with the same wrappers, because the bytes carry no field names.
// Being templates, they serve data streams, size counting and hashing alike.
struct Sample {
    int32_t height{0};
    uint64_t count{0};
    std::vector<unsigned char> payload;
    uint256 id;

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, AsVarInt(height), count, payload, id);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, AsVarInt(height), count, payload, id);
    }
    bool operator==(const Sample&) const = default;
};

// The height 300 becomes the two bytes 812c, the count takes 8, the payload 1 + 3 and the id 32,
// for 46 bytes in all. The id prints with ff first because the hash is stored low byte first.
TEST(Records, FieldsInDeclaredOrderWithSizeAndHash) {
    Sample sample{300, 7, {1, 2, 3}, uint256S("ff")};
    const std::string hex = HexOf(sample);
    EXPECT_EQ(hex,
              "812c"
              "0700000000000000"
              "03010203"
              "ff" +
                  std::string(62, '0'));
    EXPECT_EQ(SerializedSize(sample, 0), hex.size() / 2);

    CDataStream s = StreamOf(hex);
    Sample back;
    s >> back;
    EXPECT_EQ(back, sample);

    unsigned char digest[32];
    const std::vector<unsigned char> bytes = FromHex(hex);
    // The expected hash is SHA-256 applied twice. Reusing digest as input and output works because
    // Update takes in the 32 bytes before Finish overwrites them.
    Sha256Hasher().Update(bytes.data(), bytes.size()).Finish(digest);
    Sha256Hasher().Update(digest, 32).Finish(digest);
    EXPECT_EQ(ToHex(HashOfSerialized(sample, SERIALIZE_TYPE_HASHING, 70017)), ToHex(digest, 32));
}

// A vector<bool> packs its bits in memory, so hashing its storage would give something else. The
// hash must cover the serialized form: count 03, then 01, 00, 01.
TEST(Records, HashOfBitVectorHashesCountAndOneBytePerBit) {
    const std::vector<unsigned char> bytes = FromHex("03010001");
    unsigned char digest[32];
    Sha256Hasher().Update(bytes.data(), bytes.size()).Finish(digest);
    Sha256Hasher().Update(digest, 32).Finish(digest);
    const uint256 h =
        HashOfSerialized(std::vector<bool>{true, false, true}, SERIALIZE_TYPE_HASHING, 70017);
    EXPECT_EQ(ToHex(h), ToHex(digest, 32));
}

}  // namespace
