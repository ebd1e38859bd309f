/*
 * Exercises the stream classes that carry serialized bytes: in-memory buffers, writers into
 * existing storage, hashing and counting sinks, and file readers. Most tests fill a source with
 * Iota, whose byte values equal their offsets, so a wrong position shows up as a wrong byte. They
 * then check the bytes, the position left behind and the text of the failure. Failed reads and
 * writes are checked as closely as successful ones, because callers depend on which position and
 * bytes remain after a throw.
 */
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <streams.h>

#include <cstdio>
#include <cstring>
#include <numeric>
#include <span>
#include <string>
#include <vector>

using testlib::FailureOf;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Bytes counting up from start. A byte wraps after 255, so values are distinct, and identify their
// offset, only for lengths up to 256.
std::vector<unsigned char> Iota(size_t n, unsigned char start = 0) {
    std::vector<unsigned char> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Computes the double SHA-256 directly from the hasher, as an independent reference for the
// hashing streams. The second pass reads digest fully before Finish writes over it.
std::string Sha256d(const std::vector<unsigned char>& bytes) {
    unsigned char digest[32];
    Sha256Hasher().Update(bytes.data(), bytes.size()).Finish(digest);
    Sha256Hasher().Update(digest, 32).Finish(digest);
    return ToHex(digest, 32);
}

TEST(DataStream, ReadingToTheEndEmptiesItAndReusesTheStorage) {
    CDataStream s(Iota(10), SERIALIZE_TYPE_DISK, 210300);
    unsigned char buf[10];
    s.read(buf, 4);
    EXPECT_EQ(s.size(), 6u);
    EXPECT_EQ(s.ReadPosition(), 4u);
    // Indexing is relative to the read position: after four bytes are read, s[0] is the fifth
    // byte.
    EXPECT_EQ(s[0], 4);
    s.read(buf, 6);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.ReadPosition(), 0u);
    // Taken after the stream has emptied itself. The same pointer after the next write shows that
    // the buffer was rewound to its start and not freed or grown.
    const unsigned char* storage = s.data();
    const unsigned char x = 0x77;
    s.write(&x, 1);
    EXPECT_EQ(s.data(), storage);  // the next write lands at index 0
    EXPECT_EQ(s[0], 0x77);
}

// A write in the middle of reading must not touch unread data: 04 to 09 remain and aabbcc follows
// them.
TEST(DataStream, WritesAppendAfterTheUnreadData) {
    CDataStream s(Iota(10), SERIALIZE_TYPE_DISK, 210300);
    unsigned char buf[4];
    s.read(buf, 4);
    const auto more = FromHex("aabbcc");
    s.write(more.data(), more.size());
    EXPECT_EQ(ToHex(s), "040506070809aabbcc");
}

TEST(DataStream, FailedReadsAndSkipsLeaveTheStreamAsItWas) {
    CDataStream s(Iota(5), SERIALIZE_TYPE_NETWORK, 70017);
    unsigned char buf[8];
    s.read(buf, 0);
    s.ignore(0);
    // Length is checked up front, so asking for 6 of 5 bytes moves nothing and all 5 are still
    // readable. The negative skip has its own message, since it is a bad argument and not a short
    // stream.
    EXPECT_EQ(FailureOf([&] { s.read(buf, 6); }), "CDataStream::read(): end of data");
    EXPECT_EQ(FailureOf([&] { s.ignore(6); }), "CDataStream::ignore(): end of data");
    EXPECT_EQ(FailureOf([&] { s.ignore(-1); }), "CDataStream::ignore(): nSize negative");
    EXPECT_EQ(s.size(), 5u);
    EXPECT_EQ(s.ReadPosition(), 0u);
    // Skipping follows the same rule as reading: consuming the last byte resets the position to 0.
    s.ignore(2);
    EXPECT_EQ(s[0], 2);
    s.ignore(3);
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(s.ReadPosition(), 0u);

    CDataStream empty(SERIALIZE_TYPE_NETWORK, 70017);
    empty.read(buf, 0);
    empty.ignore(0);
    EXPECT_EQ(FailureOf([&] { empty.read(buf, 1); }), "CDataStream::read(): end of data");
}

// The key repeats across the data: with 0102, the bytes 00 ff 0f f0 become 01 fd 0e f2. The
// seven-byte key is longer than the six data bytes, so its last byte goes unused.
TEST(DataStream, XorWithARepeatedKey) {
    const auto data = FromHex("00ff0f f0 1234");
    const struct {
        const char* key;
        const char* expected;
    } cases[] = {
        {"", "00ff0ff01234"},
        {"ff", "ff00f00fedcb"},
        {"0102", "01fd0ef21336"},
        {"01020304050607", "01fd0cf41732"},
    };
    for (const auto& c : cases) {
        CDataStream s(data, SERIALIZE_TYPE_DISK, 210300);
        const auto key = FromHex(c.key);
        s.DataStreamXor(key);
        EXPECT_EQ(ToHex(s), c.expected) << c.key;
        // XOR with the same key undoes itself, provided both passes start at the same key phase.
        s.DataStreamXor(key);
        EXPECT_EQ(ToHex(s), ToHex(data)) << c.key;
    }
}

// Masking from any key phase, over lengths around the word size, agrees
// byte for byte with the repeated key; copying while masking leaves the
// source alone.
TEST(XorWithKey, AgreesWithTheRepeatedKeyAtEveryPhase) {
    for (const char* key_hex : {"a5", "0102fe", "0123456789abcdef", "0000000000000000",
                                "00000000000000ff", "112233445566778899"}) {
        const auto key = FromHex(key_hex);
        // Offsets run through two whole turns of the key and into a third, so an offset beyond the
        // key's length must wrap. With the nine-byte key, offset 8 uses 99 for the first byte and
        // 11 for the next.
        for (size_t offset = 0; offset < 2 * key.size() + 1; ++offset) {
            // Lengths from 0 to 21 cover no data, less than one eight-byte word, and two whole
            // words with a tail of up to five bytes.
            for (size_t n = 0; n <= 21; ++n) {
                const auto data = Iota(n, 0x30);
                std::vector<unsigned char> expected = data;
                for (size_t i = 0; i < n; ++i) expected[i] ^= key[(offset + i) % key.size()];
                std::vector<unsigned char> masked = data;
                XorWithKey(masked, key, offset);
                EXPECT_EQ(ToHex(masked), ToHex(expected)) << key_hex << " " << offset << " " << n;
                // KeyMask receives a pointer and an offset but no key length, so the copying
                // variant is exercised only with eight-byte keys.
                if (key.size() != 8) continue;
                // Filled with a marker value, so bytes that XorCopy failed to write are not
                // mistaken for output.
                std::vector<unsigned char> copy(n, 0xEE);
                XorCopy(copy.data(), data.data(), n, KeyMask(key.data(), offset));
                EXPECT_EQ(ToHex(copy), ToHex(expected)) << key_hex << " " << offset << " " << n;
                EXPECT_EQ(data, Iota(n, 0x30));
            }
        }
    }
}

// Flags are combined into the version number, and the stream must hand back the whole value, since
// serializers read their options from it.
TEST(DataStream, CarriesTypeAndVersion) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300 | SERIALIZE_NO_WITNESS);
    EXPECT_EQ(s.GetType(), SERIALIZE_TYPE_DISK);
    EXPECT_EQ(s.GetVersion(), 210300 | SERIALIZE_NO_WITNESS);
}

TEST(VectorReader, ReadsInPlaceUpToTheEnd) {
    const std::vector<unsigned char> v = Iota(6);
    // The last argument is the starting offset. Two bytes 00 01 give 0x0100, and the next four, 02
    // to 05, give 0x05040302.
    VectorReader r(SERIALIZE_TYPE_NETWORK, 70017, v, 0);
    uint16_t a = 0;
    uint32_t b = 0;
    r >> a;
    EXPECT_EQ(a, 0x0100);
    EXPECT_EQ(r.size(), 4u);
    r >> b;
    EXPECT_EQ(b, 0x05040302u);
    EXPECT_TRUE(r.empty());
    unsigned char x;
    EXPECT_EQ(FailureOf([&] { r.read(&x, 1); }), "VectorReader::read(): end of data");

    // Starting at offset 2 leaves four bytes, so a read of five is refused and consumes none of
    // them.
    VectorReader from_two(SERIALIZE_TYPE_NETWORK, 70017, v, 2);
    unsigned char five[5];
    EXPECT_EQ(FailureOf([&] { from_two.read(five, 5); }), "VectorReader::read(): end of data");
    EXPECT_EQ(from_two.size(), 4u);
}

TEST(PositionedVectorWriter, OverwritesThenAppends) {
    std::vector<unsigned char> v = Iota(10);
    // Starts two bytes before the end of ten. Of the fourteen bytes written, two overwrite and
    // twelve append, which makes 22. The writer works on the caller's vector, so the result is
    // visible in v at once.
    PositionedVectorWriter w(SERIALIZE_TYPE_NETWORK, 70017, v, 8);
    const std::vector<unsigned char> bytes = Iota(14, 0xA0);
    w.write(bytes.data(), bytes.size());
    ASSERT_EQ(v.size(), 22u);
    EXPECT_EQ(v[7], 7);
    EXPECT_EQ(v[8], 0xA0);
    EXPECT_EQ(v[21], 0xAD);
    // The position is now 22: another write appends.
    w << uint8_t{0xEE};
    EXPECT_EQ(v.size(), 23u);
    EXPECT_EQ(v[22], 0xEE);

    std::vector<unsigned char> u = Iota(10);
    PositionedVectorWriter front(SERIALIZE_TYPE_NETWORK, 70017, u, 0);
    // A write that ends inside the vector changes only the bytes it covers and does not cut off
    // the rest.
    front << uint32_t{0xFFFFFFFF};
    EXPECT_EQ(ToHex(u), "ffffffff040506070809");
}

TEST(SpanWriter, FillsItsBufferAndRefusesToPassTheEnd) {
    std::vector<unsigned char> v = Iota(10);
    // The writer sees only offsets 2 to 7 of the vector. Bytes outside that window must keep their
    // values, which the full dumps below confirm.
    SpanWriter w(SERIALIZE_TYPE_DISK, 70017, std::span<unsigned char>(v).subspan(2, 6));
    EXPECT_EQ(w.GetType(), SERIALIZE_TYPE_DISK);
    EXPECT_EQ(w.GetVersion(), 70017);
    w << uint32_t{0xA3A2A1A0};
    EXPECT_EQ(w.Room(), 2u);
    // Three bytes do not fit: nothing of them is written.
    const std::vector<unsigned char> three = Iota(3, 0xB0);
    EXPECT_EQ(FailureOf([&] { w.write(three.data(), three.size()); }),
              "SpanWriter::write(): end of buffer");
    EXPECT_EQ(w.Room(), 2u);
    EXPECT_EQ(ToHex(v), "0001a0a1a2a306070809");
    w.write(three.data(), 2);
    // An empty write is accepted even with no room left; only a write of at least one byte can
    // pass the end.
    w.write(three.data(), 0);
    EXPECT_EQ(w.Room(), 0u);
    EXPECT_EQ(FailureOf([&] { w << uint8_t{0}; }), "SpanWriter::write(): end of buffer");
    EXPECT_EQ(ToHex(v), "0001a0a1a2a3b0b10809");

    // What SizeCounter counts fills it exactly, with the same bytes as a
    // growing vector gets.
    const std::vector<std::string> texts{"", "a", std::string(300, 'x')};
    std::vector<unsigned char> sized(SerializedSize(texts, 70017));
    SpanWriter exact(SERIALIZE_TYPE_DISK, 70017, sized);
    exact << texts;
    EXPECT_EQ(exact.Room(), 0u);
    std::vector<unsigned char> grown;
    // The temporary writer is gone after this statement, but the bytes remain because they were
    // written into grown itself.
    PositionedVectorWriter(SERIALIZE_TYPE_DISK, 70017, grown, 0) << texts;
    EXPECT_EQ(sized, grown);
}

TEST(HashingWriter, IsTheDoubleSha256OfWhatWasWritten) {
    HashingWriter empty(SERIALIZE_TYPE_HASHING, 70017);
    EXPECT_EQ(ToHex(empty.GetHash()),
              "5df6e0e2761359d30a8275058e299fcc0381534545f55cf43e41983f5d4c9456");

    const std::vector<unsigned char> bytes = Iota(200);
    HashingWriter w(SERIALIZE_TYPE_HASHING, 70017);
    // The split into 1 and 199 bytes must not affect the result: the hash depends on the byte
    // sequence and not on how it was cut into writes.
    w.write(bytes.data(), 1);
    w.write(bytes.data() + 1, 199);
    EXPECT_EQ(ToHex(w.GetHash()), Sha256d(bytes));

    // WriteString, WriteOutPoint and WriteScript are their serializations.
    HashingWriter msg(SERIALIZE_TYPE_HASHING, 0);
    msg.WriteString("");
    msg.WriteString("ab");
    msg.WriteOutPoint(uint256S("01"), 2);
    msg.WriteScript(std::vector<unsigned char>{});
    msg.WriteScript(std::vector<unsigned char>{0x51, 0x87});
    msg.WriteScript(Iota(253));
    // Strings and scripts carry a CompactSize length, so the 253-byte script needs the prefix
    // fdfd00. The outpoint has no prefix: 32 hash bytes, low byte first, then the index 2 as four
    // little-endian bytes.
    EXPECT_EQ(ToHex(msg.GetHash()), Sha256d(FromHex("00026162"
                                                    "01" +
                                                    std::string(62, '0') + "02000000" + "00" +
                                                    "025187" + "fdfd00" + ToHex(Iota(253)))));
}

TEST(HashingReader, HashesWhatItReadsAndSkips) {
    const std::vector<unsigned char> bytes = Iota(255);
    std::vector<unsigned char> big;
    for (int i = 0; i < 11; ++i) big.insert(big.end(), bytes.begin(), bytes.end());
    // 2510 bytes are consumed below as 4 + 2500 + 6. The skip is longer than the 1024-byte pieces
    // it is made in, so it takes several reads.
    big.resize(2510);

    CDataStream source(big, SERIALIZE_TYPE_DISK, 210300);
    HashingReader<CDataStream> r(source);
    EXPECT_EQ(r.GetType(), SERIALIZE_TYPE_DISK);
    EXPECT_EQ(r.GetVersion(), 210300);
    uint32_t first = 0;
    r >> first;
    r.ignore(2500);
    unsigned char tail[6];
    r.read(tail, sizeof(tail));
    EXPECT_TRUE(source.empty());
    // Matches the hash of the entire source, which shows that skipped bytes are hashed like those
    // handed to the caller.
    EXPECT_EQ(ToHex(r.GetHash()), Sha256d(big));

    CDataStream short_source(Iota(3), SERIALIZE_TYPE_DISK, 210300);
    HashingReader<CDataStream> short_reader(short_source);
    // The message comes from the source's read and not its ignore, because a skip has to fetch the
    // bytes in order to hash them.
    EXPECT_EQ(FailureOf([&] { short_reader.ignore(4); }), "CDataStream::read(): end of data");
}

// A source that records the size of every read it serves.
struct RecordingSource {
    std::vector<size_t> reads;
    int GetType() const { return SERIALIZE_TYPE_DISK; }
    int GetVersion() const { return 210300; }
    void read(void* destination, size_t n) {
        reads.push_back(n);
        std::memset(destination, 0xAB, n);
    }
};

TEST(HashingReader, SkipsInPiecesOfAtMost1024Bytes) {
    RecordingSource source;
    HashingReader<RecordingSource> r(source);
    r.ignore(2500);
    // 1024 + 1024 + 452 is 2500: the last piece is cut to what remains, so nothing beyond the skip
    // is taken from the source.
    EXPECT_EQ(source.reads, (std::vector<size_t>{1024, 1024, 452}));
    EXPECT_EQ(ToHex(r.GetHash()), Sha256d(std::vector<unsigned char>(2500, 0xAB)));
}

TEST(PositionedVectorWriterDeathTest, PositionBeyondTheVectorStops) {
    std::vector<unsigned char> v(3);
    // Position 4 lies past a vector of 3 and would leave a gap. Construction succeeds, and the
    // write is what stops the process; a position equal to the size would simply append.
    PositionedVectorWriter w(SERIALIZE_TYPE_NETWORK, 70017, v, 4);
    const unsigned char b = 1;
    EXPECT_DEATH(w.write(&b, 1), "nPos <= vchData.size\\(\\)");
}

TEST(SizeCounter, CountsWithoutProducingBytes) {
    SizeCounter c(70017);
    c << uint32_t{1} << std::string(300, 'x') << std::vector<uint16_t>(2);
    c.AddBytes(10);
    // In order: the integer, a three-byte prefix with 300 characters, a one-byte count with two
    // 2-byte elements, and the 10 bytes added by hand, which makes 322.
    EXPECT_EQ(c.GetSize(), 4u + 3 + 300 + 1 + 4 + 10);
    EXPECT_EQ(c.GetVersion(), 70017);
}

// The wrapper changes only the type and version that serializers see; bytes go straight through to
// the inner stream. After the first two bytes are skipped through the wrapper, the string is next,
// and the inner stream's own version is still 70017.
TEST(VersionOverrideStream, ReportsItsOwnVersionOverTheInnerStream) {
    CDataStream inner(SERIALIZE_TYPE_NETWORK, 70017);
    VersionOverrideStream<CDataStream> over(inner, SERIALIZE_TYPE_DISK, 70017 | SERIALIZE_ADDRV2);
    EXPECT_EQ(over.GetType(), SERIALIZE_TYPE_DISK);
    EXPECT_EQ(over.GetVersion(), 70017 | SERIALIZE_ADDRV2);
    over << uint16_t{0x0102} << std::string("z");
    EXPECT_EQ(ToHex(inner), "0201017a");
    over.ignore(2);
    std::string z;
    over >> z;
    EXPECT_EQ(z, "z");
    EXPECT_TRUE(inner.empty());
    EXPECT_EQ(inner.GetVersion(), 70017);
}

TEST(AutoFile, ReadsAndWritesThroughItsHandle) {
    CAutoFile f(std::tmpfile(), SERIALIZE_TYPE_DISK, 210300);
    ASSERT_FALSE(f.IsNull());
    f << uint32_t{0xDEADBEEF} << std::string("abc");
    // Reading and writing share one file position, so without going back to the start the read
    // would begin after the last byte written. The C library also requires a repositioning or
    // flush between writing and reading on the same handle.
    std::rewind(f.Get());
    uint32_t word = 0;
    std::string text;
    f >> word >> text;
    EXPECT_EQ(word, 0xDEADBEEF);
    EXPECT_EQ(text, "abc");
    unsigned char buf[4];
    // Nothing is left in the file, yet a read of zero bytes succeeds; asking for one byte is what
    // reports the end.
    f.read(buf, 0);
    EXPECT_EQ(FailureOf([&] { f.read(buf, 1); }), "CAutoFile::read: end of file");

    // Once closed, the handle is null and each access fails with a message that names the
    // operation. The shift operators check it themselves, so their text differs from that of read
    // and write.
    f.Close();
    EXPECT_TRUE(f.IsNull());
    EXPECT_EQ(FailureOf([&] { f.read(buf, 1); }), "CAutoFile::read: file handle is nullptr");
    EXPECT_EQ(FailureOf([&] { f.write(buf, 1); }), "CAutoFile::write: file handle is nullptr");
    EXPECT_EQ(FailureOf([&] { f << word; }), "CAutoFile::operator<<: file handle is nullptr");
    EXPECT_EQ(FailureOf([&] { f >> word; }), "CAutoFile::operator>>: file handle is nullptr");
}

TEST(AutoFile, ReportsReadAndWriteErrorsOfTheFile) {
    // A write-only handle cannot be read, a read-only one cannot be written.
    CAutoFile wo(std::fopen("/dev/null", "w"), SERIALIZE_TYPE_DISK, 210300);
    ASSERT_FALSE(wo.IsNull());
    unsigned char buf[1] = {0};
    // A refused read is told apart from reaching the end of the file, which has its own message,
    // so a caller can distinguish an I/O error from a short file.
    EXPECT_EQ(FailureOf([&] { wo.read(buf, 1); }), "CAutoFile::read: fread failed");
    CAutoFile ro(std::fopen("/dev/null", "r"), SERIALIZE_TYPE_DISK, 210300);
    ASSERT_FALSE(ro.IsNull());
    ro.write(buf, 0);
    EXPECT_EQ(FailureOf([&] {
                  ro.write(buf, 1);
                  std::fflush(ro.Get());
              }),
              "CAutoFile::write: write failed");
}

// Returns a temporary file holding the bytes, rewound so that the reader starts at offset 0.
std::FILE* FileOf(const std::vector<unsigned char>& bytes) {
    std::FILE* f = std::tmpfile();
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
    return f;
}

TEST(BufferedFile, ReadsAcrossRefillsAndHonoursTheLimit) {
    const std::vector<unsigned char> bytes = Iota(200);
    // A 64-byte buffer that keeps at least 16 bytes for moving back. The 100-byte read below is
    // larger than the buffer and so has to be served over several refills.
    CBufferedFile f(FileOf(bytes), 64, 16, SERIALIZE_TYPE_DISK, 210300);
    EXPECT_EQ(f.GetType(), SERIALIZE_TYPE_DISK);
    std::vector<unsigned char> got(100);
    f.read(got.data(), got.size());
    EXPECT_EQ(got, std::vector<unsigned char>(bytes.begin(), bytes.begin() + 100));
    EXPECT_EQ(f.ReadPosition(), 100u);

    // The limit is an absolute file offset, not a byte count: from position 100, a limit of 104
    // leaves four bytes.
    EXPECT_TRUE(f.LimitReadsTo(104));
    unsigned char four[5];
    f.read(four, 4);
    EXPECT_EQ(four[0], 100);
    EXPECT_EQ(FailureOf([&] { f.read(four, 1); }), "Read attempted past buffer limit");
    EXPECT_EQ(f.ReadPosition(), 104u);
    EXPECT_FALSE(f.LimitReadsTo(50));  // below the position: refused, 104 kept
    EXPECT_EQ(FailureOf([&] { f.read(four, 1); }), "Read attempted past buffer limit");
    // Called without an argument, it lifts the limit, so the remaining 96 bytes can be read.
    EXPECT_TRUE(f.LimitReadsTo());

    std::vector<unsigned char> rest(96);
    f.read(rest.data(), rest.size());
    EXPECT_EQ(rest.back(), 199);
    // After 192 bytes, a refill asks for 48 and finds 8. It is this short read that marks the end,
    // in addition to the buffered bytes being used up.
    EXPECT_TRUE(f.AtEnd());  // the last refill came up short at the file's end
    EXPECT_EQ(FailureOf([&] { f.read(four, 1); }), "CBufferedFile::Fill: end of file");
    EXPECT_TRUE(f.AtEnd());
}

TEST(BufferedFile, LimitIsCheckedBeforeAnythingIsRead) {
    const std::vector<unsigned char> bytes = Iota(200);
    CBufferedFile f(FileOf(bytes), 64, 16, SERIALIZE_TYPE_DISK, 210300);
    std::vector<unsigned char> got(100);
    f.read(got.data(), got.size());
    EXPECT_TRUE(f.LimitReadsTo(104));
    unsigned char five[5];
    // Five bytes from 100 would end at 105. The whole request is refused, including the four bytes
    // that would fit, so the position does not move.
    EXPECT_EQ(FailureOf([&] { f.read(five, 5); }), "Read attempted past buffer limit");
    EXPECT_EQ(f.ReadPosition(), 100u);
}

TEST(BufferedFile, MovesBackWithinTheBytesStillHeld) {
    const std::vector<unsigned char> bytes = Iota(250);
    CBufferedFile f(FileOf(bytes), 64, 16, SERIALIZE_TYPE_DISK, 210300);
    std::vector<unsigned char> got(120);
    f.read(got.data(), got.size());
    // Refills read at most 48 bytes (buffer size minus rewind guarantee) and
    // never wrap: 48, 16, 48, 16.
    const uint64_t src = 128;

    // A target outside the held range moves to the nearest offset available and returns false.
    // With 128 bytes fetched and 64 held, 1000 lands on 128 and 0 lands on 64, so callers must
    // check the result and not assume the position is unchanged.
    EXPECT_FALSE(f.MoveTo(1000));
    EXPECT_EQ(f.ReadPosition(), src);
    EXPECT_FALSE(f.MoveTo(0));
    EXPECT_EQ(f.ReadPosition(), src - 64);
    EXPECT_TRUE(f.MoveTo(104));
    unsigned char b = 0;
    f >> b;
    EXPECT_EQ(b, 104);

    // SeekByte stays on a byte that already matches, else moves to the next one.
    f.SeekByte(105);
    EXPECT_EQ(f.ReadPosition(), 105u);
    // Byte 200 had not been fetched yet, so the search has to refill as it goes. The found byte is
    // left unread, as the read that follows shows.
    f.SeekByte(200);
    EXPECT_EQ(f.ReadPosition(), 200u);
    f >> b;
    EXPECT_EQ(b, 200);
    // Bytes 201 to 249 remain and none is 7, so the search uses up the file and fails at its end.
    EXPECT_EQ(FailureOf([&] { f.SeekByte(7); }), "CBufferedFile::Fill: end of file");
    EXPECT_TRUE(f.AtEnd());
}

// A refill may fetch at most the buffer size minus the rewind guarantee. With 64 and 64 that is
// zero, so the reader could make no progress, and the constructor refuses the pair.
TEST(BufferedFile, RefusesARewindGuaranteeAsLargeAsTheBuffer) {
    EXPECT_THROW(CBufferedFile(std::tmpfile(), 64, 64, SERIALIZE_TYPE_DISK, 210300),
                 std::invalid_argument);
}

}  // namespace
