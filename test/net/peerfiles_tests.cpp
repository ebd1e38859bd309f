// The peer files' frame, the safe write under injected failures and
// concurrent writers, "peers.dat" and "anchors.dat".
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <net/addrman_test_util.h>
#include <net/peer_file_util.h>
#include <peerfiles.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <atomic>
#include <fstream>
#include <thread>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// Compares what the peer file code writes and reads with files framed here by hand: a message
// start, a payload and a double SHA-256 over both. DumpAnchors and ReadAnchorsFile handle the
// anchors, PeersFile handles the address manager, and SerializeFileDB and DeserializeFileDB are
// also tested directly. A write goes to a temporary file that is renamed into place, and
// PeerFileOps lets a test replace single steps to inject a failure or a name clash. Each test has
// its own scratch directory, so a listing shows exactly what a call left behind.
constexpr int64_t NOW = 1700000000;

using testlib::ReadFileBytes;
using testlib::WriteFileBytes;

std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, const char* magic = "fec9b2da") {
    return FramedPeerFile(payload, magic);
}

// Names of the files in a directory.
std::vector<std::string> Listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

const PeerAddressRecord ANCHOR = Rec("1.2.3.4", 25035, 0x11223344, 0x1000009);
// ANCHOR as a record of 34 bytes. The version 0x0003357c, then the third and fourth arguments of
// Rec are stored low byte first, so 0x1000009 becomes 09000001 and four zero bytes. The IPv4
// address follows, mapped into 16 bytes, and then the port, high byte first: 0x61cb is 25035.
constexpr char ANCHOR_BYTES[] =
    "7c350300"
    "44332211"
    "0900000100000000"
    "00000000000000000000ffff01020304"
    "61cb";

TEST(PeerFileFrame, AnchorsFileByteForByte) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "anchors.dat";
    DumpAnchors(path, {ANCHOR});
    const std::vector<uint8_t> bytes = ReadFileBytes(path);
    EXPECT_EQ(bytes, Frame(FromHex(std::string("01") + ANCHOR_BYTES)));
    EXPECT_EQ(bytes.size(), 4u + 1 + 34 + 32);
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"anchors.dat"});
}

TEST(PeerFileFrame, TemporaryNameAndItsPlace) {
    ScratchDir dir;
    PeerFileOps ops = RealPeerFileOps();
    ops.draw_suffix = [] { return uint16_t{0x00a5}; };
    fs::path created;
    ops.create_exclusive = [&](const fs::path& p) {
        created = p;
        return RealPeerFileOps().create_exclusive(p);
    };
    DumpAnchors(dir.Path() / "anchors.dat", {ANCHOR}, ops);
    // The suffix is padded to four hex digits, 0x00a5 giving "00a5", and takes the place of "dat".
    // The temporary lies in the target's own directory, which keeps the rename within one file
    // system.
    EXPECT_EQ(created, dir.Path() / "anchors.00a5");
    EXPECT_EQ(Listing(dir.Path()), std::vector<std::string>{"anchors.dat"});
}

// Starts each test with m_old in anchors.dat, so reading the file back tells whether a write of
// m_new replaced it. m_dir has to stay declared before m_path, whose initializer uses it.
class SafeWriteTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    const fs::path m_path = m_dir.Path() / "anchors.dat";
    const std::vector<PeerAddressRecord> m_old{ANCHOR};
    const std::vector<PeerAddressRecord> m_new{Rec("5.6.7.8", 1, 7, 1)};

    void SetUp() override { ASSERT_TRUE(SerializeFileDB("anchors", m_path, m_old)); }

    // The old content is still there, readable, and nothing else is.
    void ExpectOldFileIntact() {
        std::vector<PeerAddressRecord> read;
        EXPECT_TRUE(DeserializeFileDB(m_path, read));
        EXPECT_EQ(read, m_old);
        EXPECT_EQ(Listing(m_dir.Path()), std::vector<std::string>{"anchors.dat"});
    }
};

// A payload whose serializer fails half-way.
struct BrokenPayload {
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        // The bytes written before the throw leave a partial temporary, which must neither reach
        // anchors.dat nor stay behind in the directory.
        s.write("abc", 3);
        throw std::runtime_error("payload broke");
    }
};

TEST_F(SafeWriteTest, FailuresLeaveTheOldFile) {
    struct Case {
        const char* what;
        std::function<void(PeerFileOps&)> inject;
        const char* error;
    } cases[] = {
        {"no temporary file",
         [](PeerFileOps& ops) {
             ops.create_exclusive = [](const fs::path&) -> std::FILE* {
                 // EACCES is a denied permission. A name already taken is a different matter: it
                 // leads to a new draw, as AClashingTemporaryNameIsDrawnAgain shows.
                 errno = EACCES;
                 return nullptr;
             };
         },
         "ERROR: SerializeFileDB: Failed to open file"},
        {"a write that fails",
         [](PeerFileOps& ops) {
             // The temporary exists but takes no bytes.
             ops.create_exclusive = [](const fs::path& p) {
                 // The file is created for real, closed and reopened for reading only. The writer
                 // gets a valid handle this way, and the failure comes when bytes are written
                 // through it.
                 std::fclose(RealPeerFileOps().create_exclusive(p));
                 return std::fopen(p.c_str(), "rb");
             };
         },
         "ERROR: SerializeDB: Serialize or I/O error - CAutoFile::write: write failed"},
        {"a commit that fails",
         [](PeerFileOps& ops) { ops.commit = [](std::FILE*) { return false; }; },
         "ERROR: SerializeFileDB: Failed to flush file"},
        {"a rename that fails",
         [](PeerFileOps& ops) {
             ops.rename = [](const fs::path&, const fs::path&) { return false; };
         },
         "ERROR: SerializeFileDB: Rename-into-place failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeerFileOps ops = RealPeerFileOps();
        c.inject(ops);
        LogCapture log;
        EXPECT_FALSE(SerializeFileDB("anchors", m_path, m_new, ops));
        EXPECT_NE(log.Text().find(c.error), std::string::npos);
        ExpectOldFileIntact();
    }
    LogCapture log;
    EXPECT_FALSE(SerializeFileDB("anchors", m_path, BrokenPayload{}));
    EXPECT_NE(log.Text().find("ERROR: SerializeDB: Serialize or I/O error - payload broke"),
              std::string::npos);
    ExpectOldFileIntact();
}

TEST_F(SafeWriteTest, AFailedDirectorySyncIsReported) {
    // The rename has happened, but may not survive a crash: reported.
    PeerFileOps ops = RealPeerFileOps();
    fs::path synced;
    ops.sync_directory = [&](const fs::path& dir) {
        synced = dir;
        return false;
    };
    LogCapture log;
    // False doesn't mean here that the old file is kept, as it does for the failures above: m_new
    // is already in place and readable. The result alone doesn't tell which content is on disk.
    EXPECT_FALSE(SerializeFileDB("anchors", m_path, m_new, ops));
    EXPECT_EQ(synced, m_dir.Path());
    EXPECT_NE(log.Text().find("ERROR: SerializeFileDB: Failed to sync directory"),
              std::string::npos);
    std::vector<PeerAddressRecord> read;
    ASSERT_TRUE(DeserializeFileDB(m_path, read));
    EXPECT_EQ(read, m_new);
}

TEST_F(SafeWriteTest, AClashingTemporaryNameIsDrawnAgain) {
    // Another writer holds peers.1234 at the moment we draw it.
    std::ofstream(m_dir.Path() / "anchors.1234") << "someone else's";
    PeerFileOps ops = RealPeerFileOps();
    int draws = 0;
    // The first draw hits the existing file and the second is free, so two draws mean one retry.
    // The other writer's file has to come through with its content, neither overwritten nor
    // cleaned up.
    ops.draw_suffix = [&] { return uint16_t(draws++ == 0 ? 0x1234 : 0x5678); };
    ASSERT_TRUE(SerializeFileDB("anchors", m_path, m_new, ops));
    EXPECT_EQ(draws, 2);
    std::ifstream other(m_dir.Path() / "anchors.1234");
    std::string text;
    std::getline(other, text);
    EXPECT_EQ(text, "someone else's");
    std::vector<PeerAddressRecord> read;
    ASSERT_TRUE(DeserializeFileDB(m_path, read));
    EXPECT_EQ(read, m_new);
}

TEST_F(SafeWriteTest, TwoWritersAtOnceNeverCorruptTheFile) {
    // Both writers draw the same suffix on every other attempt.
    std::atomic<int> draws{0};
    PeerFileOps ops = RealPeerFileOps();
    ops.draw_suffix = [&] {
        return uint16_t(draws++ % 2 == 0 ? 0x4242 : RealPeerFileOps().draw_suffix());
    };
    std::atomic<bool> failed{false}, done{false};
    auto writer = [&](const std::vector<PeerAddressRecord>& content) {
        for (int i = 0; i < 150; ++i) {
            if (!SerializeFileDB("anchors", m_path, content, ops)) failed = true;
        }
    };
    int reads = 0;
    std::thread reader([&] {
        while (!done) {
            std::vector<PeerAddressRecord> read;
            // Either content is right at any moment, as long as it is whole. A missing file, a
            // failed checksum or a mix of the two would mean that the file isn't replaced in one
            // step.
            if (!DeserializeFileDB(m_path, read) || (read != m_old && read != m_new)) failed = true;
            ++reads;
        }
    });
    std::thread a(writer, m_old), b(writer, m_new);
    a.join();
    b.join();
    // Set after both writers are joined, so the reader covers their whole run, and before the
    // reader's own join, which would otherwise never return.
    done = true;
    reader.join();
    EXPECT_FALSE(failed);
    EXPECT_GT(reads, 0);
    EXPECT_EQ(Listing(m_dir.Path()), std::vector<std::string>{"anchors.dat"});
}

TEST(PeerFileFrame, ReadingFailures) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "anchors.dat";
    const std::vector<uint8_t> good = Frame(FromHex(std::string("01") + ANCHOR_BYTES));
    std::vector<uint8_t> flipped = good;
    // The message start takes bytes 0 to 3, the count byte 4 and the version bytes 5 to 8, so byte
    // 10 lies in the field stored as 44332211. The record still parses, and only the checksum can
    // reveal the change.
    flipped[10] ^= 1;
    // The record runs from byte 5 to byte 38, so 20 bytes end inside it. Dropping the last 5 bytes
    // instead leaves 27 of the checksum's 32.
    std::vector<uint8_t> in_payload(good.begin(), good.begin() + 20);
    std::vector<uint8_t> in_checksum(good.begin(), good.end() - 5);
    std::vector<uint8_t> extra = good;
    extra.push_back(0x55);
    // Frame hashes the magic it is given, so the file with another network's magic has a matching
    // checksum and must be refused for the magic alone. Bytes after the checksum don't make a file
    // invalid.
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;  // "" when read
    } cases[] = {
        {"good", good, ""},
        {"extra bytes after the checksum", extra, ""},
        {"another network's magic", Frame(FromHex(std::string("01") + ANCHOR_BYTES), "fcbab6d3"),
         "ERROR: DeserializeDB: Invalid network magic number"},
        {"a changed payload byte", flipped,
         "ERROR: DeserializeDB: Checksum mismatch, data corrupted"},
        {"cut in the payload", in_payload,
         "ERROR: DeserializeDB: Deserialize or I/O error - CAutoFile::read: end of file"},
        {"cut in the checksum", in_checksum,
         "ERROR: DeserializeDB: Deserialize or I/O error - CAutoFile::read: end of file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(path, c.bytes);
        LogCapture log;
        std::vector<PeerAddressRecord> read;
        EXPECT_EQ(DeserializeFileDB(path, read), !*c.error);
        if (*c.error) {
            EXPECT_NE(log.Text().find(c.error), std::string::npos);
        } else {
            EXPECT_EQ(read, std::vector<PeerAddressRecord>{ANCHOR});
        }
        EXPECT_TRUE(fs::exists(path));  // reading never removes
    }
    LogCapture log;
    std::vector<PeerAddressRecord> read;
    EXPECT_FALSE(DeserializeFileDB(dir.Path() / "missing.dat", read));
    EXPECT_NE(log.Text().find("ERROR: DeserializeFileDB: Failed to open file"), std::string::npos);
}

TEST(AnchorsFile, ReadOnceAndRemoved) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "anchors.dat";
    // In "cut short" the count says 2 but one record is present, so the second has to come out of
    // the 32 checksum bytes. The case doesn't pin down which error that gives and looks only for
    // the prefix "DeserializeDB: ".
    struct Case {
        const char* what;
        std::vector<uint8_t> file;  // empty: no file
        // The log counts the records read, before any are dropped: in "more than two" it says 3,
        // while the onion record is skipped and two anchors are returned.
        std::vector<std::string> anchors;
        const char* line;
        // A line then names the damaged file.
        bool damaged = false;
    } cases[] = {
        {"none", {}, {}, "ERROR: DeserializeFileDB: Failed to open file"},
        {"cut short",
         Frame(FromHex(std::string("02") + ANCHOR_BYTES)),
         {},
         "DeserializeDB: ",
         true},
        {"a count of 0", Frame(FromHex("00")), {}, "Loaded 0 addresses from anchors.dat\n"},
        {"one",
         Frame(FromHex(std::string("01") + ANCHOR_BYTES)),
         {"1.2.3.4:25035"},
         "Loaded 1 addresses from anchors.dat\n"},
        {"another network's",
         Frame(FromHex(std::string("01") + ANCHOR_BYTES), "fbd1c5f5"),
         {},
         "Invalid network magic number",
         true},
        // The record version's BIP 155 bit makes the flags a CompactSize;
        // the address stays in the legacy form.
        {"flags as a CompactSize",
         Frame(FromHex("01"
                       "7c350320"
                       "44332211"
                       "09"
                       "00000000000000000000ffff01020304"
                       "61cb")),
         {"1.2.3.4:25035"},
         "Loaded 1 addresses"},
        // Three records: two kept; a non-IP (onion) one skipped.
        {"more than two",
         Frame(FromHex(std::string("03") +
                       "7c350300"
                       "44332211"
                       "0900000100000000"
                       "fd87d87eeb43f1f2f3f4f5f6f7f8f9fa"
                       "61cb" +
                       ANCHOR_BYTES +
                       "7c350300"
                       "44332211"
                       "0900000100000000"
                       "00000000000000000000ffff05060708"
                       "0001")),
         {"1.2.3.4:25035", "5.6.7.8:1"},
         "Loaded 3 addresses"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The case without a file needs the path to be free. Each pass ends with the file removed,
        // so this holds wherever that case stands in the table.
        if (!c.file.empty()) WriteFileBytes(path, c.file);
        LogCapture log;
        std::vector<std::string> texts;
        for (const auto& a : ReadAnchorsFile(path)) texts.push_back(a.ToText());
        EXPECT_EQ(texts, c.anchors);
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
        EXPECT_EQ(log.Text().find("Ignoring damaged " + fs::PathToString(path) +
                                  ": no anchors are tried\n") != std::string::npos,
                  c.damaged)
            << log.Text();
        // The file goes even when reading it failed, so a damaged one is met once and not again by
        // the next read.
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(AnchorsFile, OnlyIpAnchorsAreWrittenAndAtMostTwo) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "anchors.dat";
    LogCapture log;
    DumpAnchors(path,
                {PeerAddressRecord(
                     Svc("pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion", 1), 1),
                 Rec("1.1.1.1", 1, 1), Rec("2.2.2.2", 2, 2), Rec("3.3.3.3", 3, 3)});
    const std::string text = log.Text();
    EXPECT_NE(text.find("DumpAnchors: Flush 2 outbound block-relay-only peer addresses to "
                        "anchors.dat started"),
              std::string::npos);
    EXPECT_NE(text.find("anchors.dat completed ("), std::string::npos);
    std::vector<std::string> texts;
    for (const auto& a : ReadAnchorsFile(path)) texts.push_back(a.ToText());
    EXPECT_EQ(texts, (std::vector<std::string>{"1.1.1.1:1", "2.2.2.2:2"}));
    // An empty list is written too.
    DumpAnchors(path, {});
    // The read above removed the file, so this one is newly created. It holds the message start, a
    // count of 0 and the checksum, 4 + 1 + 32 = 37 bytes.
    EXPECT_EQ(ReadFileBytes(path), Frame(FromHex("00")));
}

class PeersFileTest : public ::testing::Test {
protected:
    int64_t m_now{NOW};
    ScratchDir m_dir;
    PeersFile m_file{m_dir.Path()};

    // A manager with some new and some tried entries.
    void Fill(CAddrMan& addrman) {
        for (int i = 0; i < 50; ++i) {
            addrman.AddAddresses({Rec(StringFormat("%d.%d.1.1", 11 + i, i), 25035, NOW - 60)},
                                 Addr("9.9.9.9"));
        }
        int good = 0;
        for (const auto& r : addrman.CollectAddresses(0, 0)) {
            if (good++ < 10) addrman.MarkGood(r, false, NOW);
        }
    }
    // Has to give the same bytes on every call for an unchanged manager, since a test compares a
    // written file with a payload serialized afterwards.
    std::vector<uint8_t> PayloadOf(const CAddrMan& addrman) {
        CDataStream s(SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
        addrman.WriteToStream(s);
        return {s.begin(), s.end()};
    }
};

TEST_F(PeersFileTest, WrittenAndReadBack) {
    TestAddrMan addrman(&m_now);
    Fill(addrman);
    ASSERT_TRUE(m_file.Write(addrman));
    EXPECT_EQ(ReadFileBytes(m_file.Path()), Frame(PayloadOf(addrman)));
    TestAddrMan back(&m_now);
    ASSERT_TRUE(m_file.Read(back));
    EXPECT_EQ(back.NewCount(), addrman.NewCount());
    EXPECT_EQ(back.TriedCount(), 10u);
    EXPECT_EQ(PayloadOf(back), PayloadOf(addrman));
}

TEST_F(PeersFileTest, DamagedFilesGiveTheirErrorAndAnEmptyManager) {
    TestAddrMan source(&m_now);
    Fill(source);
    const std::vector<uint8_t> payload = PayloadOf(source);
    std::vector<uint8_t> negative = payload;
    negative[34] = negative[35] = negative[36] = negative[37] = 0xff;  // the new count: -1
    // The second new entry becomes a copy of the first.
    std::vector<uint8_t> duplicate = payload;
    {
        // The entries start at byte 46. The first is parsed to learn its length from how far the
        // stream shrank, and its bytes are then copied over the second. This needs both entries to
        // have the same length, which Fill's uniform IPv4 records provide.
        CDataStream s(SERIALIZE_TYPE_DISK, PEER_FILE_VERSION | SERIALIZE_ADDRV2);
        s.write(payload.data() + 46, payload.size() - 46);
        const size_t before = s.size();
        CAddrEntry first;
        s >> first;
        const size_t record = before - s.size();
        std::copy(payload.begin() + 46, payload.begin() + 46 + record,
                  duplicate.begin() + 46 + record);
    }
    std::vector<uint8_t> flipped = Frame(payload);
    // Changed after framing, so the checksum no longer fits. The negative and duplicate payloads
    // are changed before Frame and get a matching checksum, so their errors come from the
    // manager's own checks.
    flipped[100] ^= 0x10;
    std::vector<uint8_t> truncated = Frame(payload);
    truncated.resize(truncated.size() / 2);
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        const char* error;
    } cases[] = {
        {"wrong magic", Frame(payload, "fbd1c5f5"), "Invalid network magic number"},
        {"bad checksum", flipped, "Checksum mismatch, data corrupted"},
        {"truncated", truncated, "Deserialize or I/O error - CAutoFile::read: end of file"},
        {"negative count", Frame(negative),
         "Deserialize or I/O error - Corrupt CAddrMan serialization, nNew negative."},
        {"duplicate address", Frame(duplicate),
         "Deserialize or I/O error - Corrupt CAddrMan serialization, duplicate address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(m_file.Path(), c.file);
        TestAddrMan addrman(&m_now);
        // Filled first, so the zero counts below show that a failed read empties the manager, not
        // that it was empty all along.
        Fill(addrman);
        LogCapture log;
        EXPECT_FALSE(m_file.Read(addrman));
        EXPECT_NE(log.Text().find(c.error), std::string::npos) << log.Text();
        EXPECT_EQ(addrman.EntryCount(), 0u);
        EXPECT_EQ(addrman.NewCount(), 0u);
        EXPECT_EQ(addrman.TriedCount(), 0u);
        EXPECT_EQ(addrman.CheckConsistency(), 0);
    }
}

TEST_F(PeersFileTest, FrameFromMemoryChecksNoChecksum) {
    TestAddrMan source(&m_now);
    Fill(source);
    std::vector<uint8_t> bytes = FromHex("fec9b2da");
    const std::vector<uint8_t> payload = PayloadOf(source);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.insert(bytes.end(), 32, 0x77);  // garbage where the checksum would be
    CDataStream good(bytes, SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
    TestAddrMan addrman(&m_now);
    EXPECT_TRUE(PeersFile::ReadFromStream(addrman, good));
    EXPECT_EQ(addrman.EntryCount(), source.EntryCount());

    // 0xfb in place of 0xfe spoils the message start. addrman still holds the entries of the good
    // read, and the refusal has to clear them.
    bytes[0] = 0xfb;
    CDataStream bad(bytes, SERIALIZE_TYPE_DISK, PEER_FILE_VERSION);
    LogCapture log;
    EXPECT_FALSE(PeersFile::ReadFromStream(addrman, bad));
    EXPECT_NE(log.Text().find("Invalid network magic number"), std::string::npos);
    EXPECT_EQ(addrman.EntryCount(), 0u);
}

}  // namespace
