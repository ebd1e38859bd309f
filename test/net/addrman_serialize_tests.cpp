// Address records in their four stream forms, and the peers.dat payload.
#include <gtest/gtest.h>
#include <lib/addrman_payload.h>
#include <lib/asmap_program.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <net/addrman_test_util.h>
#include <netinet/in.h>
#include <tinyformat.h>
#include <util/log_capture.h>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// Checks byte for byte how address records and whole address managers travel through streams. The
// AddressRecords tests set literal hex beside the stream type and version that select each form.
// PayloadTest wraps saving and loading, so a test can go from one manager to bytes to a second
// manager and compare the two, while payloads built by hand supply older formats and corrupt
// input. Managers read their time from the fixture's m_now, which stays at NOW here, so the age of
// an entry does not depend on when the tests run.
constexpr int64_t NOW = 1700000000;
// 210300 is 0x03357c, which little-endian gives the 7c350300 that opens the disk records below.
// With SERIALIZE_ADDRV2 added the last of these bytes becomes 20.
constexpr int DISK_VERSION = 210300;

TEST(AddressRecords, FourStreamForms) {
    // The fields have recognisable bytes, so a wrong order or width shows: time 0x11223344 is
    // written as 44332211, flags 0x1000009 as 0900000100000000, and port 25035, which is 0x61cb,
    // in network order as 61cb.
    const PeerAddressRecord rec = Rec("1.2.3.4", 25035, 0x11223344, 0x1000009);
    // Type and version together pick the form. With SERIALIZE_ADDRV2 the flags become a
    // CompactSize (fe and four bytes, as the value exceeds 0xffff) and the address becomes network
    // id 01, length 04 and four bytes, in place of the 16-byte IPv4-mapped form. Disk records
    // begin with their own version.
    struct Case {
        const char* what;
        int type;
        int version;
        const char* bytes;
    } cases[] = {
        {"addr", SERIALIZE_TYPE_NETWORK, 70017,
         "44332211"
         "0900000100000000"
         "00000000000000000000ffff01020304"
         "61cb"},
        {"addrv2", SERIALIZE_TYPE_NETWORK, 70017 | SERIALIZE_ADDRV2,
         "44332211"
         "fe09000001"
         "010401020304"
         "61cb"},
        {"version", SERIALIZE_TYPE_NETWORK, 209,
         "0900000100000000"
         "00000000000000000000ffff01020304"
         "61cb"},
        {"disk", SERIALIZE_TYPE_DISK, DISK_VERSION,
         "7c350300"
         "44332211"
         "0900000100000000"
         "00000000000000000000ffff01020304"
         "61cb"},
        {"disk, BIP155", SERIALIZE_TYPE_DISK, DISK_VERSION | SERIALIZE_ADDRV2,
         "7c350320"
         "44332211"
         "fe09000001"
         "010401020304"
         "61cb"},
        {"hashing", SERIALIZE_TYPE_HASHING, 70017,
         "0900000100000000"
         "00000000000000000000ffff01020304"
         "61cb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CDataStream s(c.type, c.version);
        s << rec;
        EXPECT_EQ(ToHex(s), c.bytes);
        // Created anew for each case, so a time left over from the previous one cannot hide a form
        // that carries none.
        PeerAddressRecord back;
        s >> back;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(static_cast<const CService&>(back), static_cast<const CService&>(rec));
        EXPECT_EQ(back.nServiceFlags, rec.nServiceFlags);
        // Version 209 and hashing streams leave the time out, and the reader then has to end with
        // the default instead of a value from the stream.
        const bool timed = c.version != 209 && c.type != SERIALIZE_TYPE_HASHING;
        EXPECT_EQ(back.nLastSeen, timed ? rec.nLastSeen : DEFAULT_ADDRESS_TIME);
    }
}

TEST(AddressRecords, ServiceFlagForms) {
    // The top bit survives the CompactSize form, which has no size cap here.
    const PeerAddressRecord high = Rec("1.2.3.4", 1, 7, uint64_t{1} << 63);
    CDataStream v2(SERIALIZE_TYPE_NETWORK, 70017 | SERIALIZE_ADDRV2);
    v2 << high;
    // Skips the 8 hex digits of the time, then takes 18: the ff marker and eight little-endian
    // bytes, whose last one, 80, holds bit 63.
    EXPECT_EQ(ToHex(v2).substr(8, 18), "ff0000000000000080");
    PeerAddressRecord back;
    v2 >> back;
    EXPECT_EQ(back.nServiceFlags, uint64_t{1} << 63);
    // A CompactSize that is longer than needed is refused.
    CDataStream bad(FromHex("07000000"
                            "fd0100"
                            "010401020304"
                            "0001"),
                    SERIALIZE_TYPE_NETWORK, 70017 | SERIALIZE_ADDRV2);
    // fd0100 spends three bytes on the value 1, which fits in one. Refusing it leaves a single
    // valid encoding for each number.
    EXPECT_EQ(testlib::FailureOf([&] { bad >> back; }), "non-canonical ReadCompactSize()");
    // On disk the record's own version decides the flags' form, the stream's
    // version the address form.
    CDataStream mixed(FromHex("7c350320"
                              "07000000"
                              "09"
                              "00000000000000000000ffff01020304"
                              "0001"),
                      SERIALIZE_TYPE_DISK, DISK_VERSION);
    // The record's version has the SERIALIZE_ADDRV2 bit, so its flags are the single byte 09. The
    // stream's version lacks it, so the address takes 16 bytes. Using either version for both
    // fields would misread what follows.
    mixed >> back;
    EXPECT_TRUE(mixed.empty());
    EXPECT_EQ(back.nServiceFlags, 9u);
    EXPECT_EQ(back.ToText(), "1.2.3.4:1");
}

CAddrEntry Entry(const std::string& host, uint16_t port, const std::string& source) {
    return testlib::EntryOf(Svc(host, port), Addr(source), NOW);
}

class PayloadTest : public ::testing::Test {
protected:
    // Declared before m_addrman because the manager's clock reads through this address; members
    // are initialised in order of declaration.
    int64_t m_now{NOW};
    TestAddrMan m_addrman{&m_now};

    // Reads the payload; returns the stream failure's text ("" on success).
    std::string Load(const std::vector<uint8_t>& bytes, CAddrMan& into) {
        // No SERIALIZE_ADDRV2 is given, yet payloads with BIP155 addresses are read through here:
        // the address form follows from the payload, not from the caller's stream version.
        CDataStream s(bytes, SERIALIZE_TYPE_DISK, DISK_VERSION);
        return testlib::FailureOf([&] { into.ReadFromStream(s); });
    }
    std::vector<uint8_t> Save(const CAddrMan& from) {
        CDataStream s(SERIALIZE_TYPE_DISK, DISK_VERSION);
        from.WriteToStream(s);
        return {s.begin(), s.end()};
    }
    // Stores up to count distinct addresses, since i % 60 and i / 60 together identify i: 150
    // gives 41.2.3.9. The sources rotate through 50 groups. An address whose slot is taken may be
    // dropped, so tests compare with the manager's own counts instead of with count.
    void Fill(int count) {
        for (int i = 0; i < count; ++i) {
            m_addrman.AddAddresses(
                {Rec(StringFormat("%d.%d.%d.9", 11 + i % 60, i / 60 % 256, i % 7), 25035,
                     NOW - 60)},
                Addr(StringFormat("%d.3.3.3", 100 + i % 50)));
        }
    }
};

TEST_F(PayloadTest, HeaderBytes) {
    m_addrman.UseKey(uint256::FromBytes(FromHex(std::string(64, 'a'))));
    const std::vector<uint8_t> bytes = Save(m_addrman);
    // 46 bytes are format and compatibility (2), key (32), the two entry counts (4 each) and the
    // bucket count (4). 0x23 is 35, or 32 + 3, and 00040040 is 1024 ^ (1 << 30) in little-endian
    // order.
    EXPECT_EQ(ToHex(bytes).substr(0, 2 * 46), "0323" + std::string(64, 'a') +
                                                  "00000000"
                                                  "00000000"
                                                  "00040040");
    // 1024 empty bucket lists, then the zero AS map version.
    EXPECT_EQ(bytes.size(), 46u + 1024 * 4 + 32);
}

TEST_F(PayloadTest, RoundTripRestoresBucketsAndTried) {
    Fill(150);
    int good = 0;
    for (const PeerAddressRecord& r : m_addrman.CollectAddresses(0, 0)) {
        // Passing false evicts the occupant of a taken tried slot at once, so no move is left
        // pending. An evicted address returns to the new table, so 30 calls can leave fewer than
        // 30 tried entries.
        if (good++ < 30) m_addrman.MarkGood(r, false, NOW);
    }
    const std::vector<uint8_t> bytes = Save(m_addrman);
    TestAddrMan other(&m_now);
    ASSERT_EQ(Load(bytes, other), "");
    EXPECT_EQ(other.CheckConsistency(), 0);
    EXPECT_EQ(other.NewCount(), m_addrman.NewCount());
    EXPECT_EQ(other.TriedCount(), m_addrman.TriedCount());
    // Positions are derived from the key, so the loaded key must replace the one the second
    // manager started with.
    EXPECT_EQ(other.BucketKey(), m_addrman.BucketKey());
    // Identical bytes can be expected because Fill announces each address once. An entry listed in
    // several buckets would come back in just one and be written differently.
    EXPECT_EQ(Save(other), bytes);
    for (const PeerAddressRecord& r : m_addrman.CollectAddresses(0, 0)) {
        const auto before = *m_addrman.PositionOf(r);
        const auto after = *other.PositionOf(r);
        EXPECT_EQ(after.tried, before.tried);
        // One reference comes back: the last bucket that listed the entry.
        if (before.tried) {
            EXPECT_EQ(after.slots, before.slots);
        } else {
            ASSERT_EQ(after.slots.size(), 1u);
            EXPECT_EQ(after.slots[0], before.slots.back());
        }
        const CAddrEntry a = *m_addrman.Find(r), b = *other.Find(r);
        EXPECT_EQ(b.nLastSeen, a.nLastSeen);
        EXPECT_EQ(b.nServiceFlags, a.nServiceFlags);
        EXPECT_EQ(b.sourceAddr, a.sourceAddr);
        EXPECT_EQ(b.nLastSuccessTime, a.nLastSuccessTime);
        EXPECT_EQ(b.nFailedAttempts, a.nFailedAttempts);
    }
}

TEST_F(PayloadTest, FullTableIsRewrittenByteForByte) {
    // The counts are the largest a payload may have: 65536 is 1024 buckets of 64 slots, and 16384
    // is the tried limit. One more of either is refused in the corruption test.
    static const std::vector<uint8_t> bytes = testlib::FullTablePayload(
        uint256::FromBytes(
            FromHex("5e5d5c5b5a595857565554535251504f4e4d4c4b4a494847464544434241403f")),
        65536, 16384, NOW);
    ASSERT_EQ(Load(bytes, m_addrman), "");
    EXPECT_EQ(m_addrman.NewCount(), 65536u);
    EXPECT_EQ(m_addrman.TriedCount(), 16384u);
    EXPECT_EQ(m_addrman.EntryCount(), 81920u);
    // A full 64 in each bucket shows that no two loaded entries competed for one slot; a single
    // loss would leave a gap.
    EXPECT_EQ(NewBucketFill(m_addrman), std::vector<int>(1024, 64));
    EXPECT_EQ(Save(m_addrman), bytes);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(PayloadTest, ChangedAsmapRebuckets) {
    Fill(200);
    int good = 0;
    for (const PeerAddressRecord& r : m_addrman.CollectAddresses(0, 0)) {
        if (good++ < 60) m_addrman.MarkGood(r, false, NOW);
    }
    // Holds only if no two of the marked addresses share a tried slot, as an eviction would lower
    // the count.
    ASSERT_EQ(m_addrman.TriedCount(), 60u);
    const std::vector<uint8_t> bytes = Save(m_addrman);
    // Every IPv4 address in one AS: one group, at most 8 tried buckets.
    const std::vector<bool> as1 = testlib::BitsOfBytes({0, 0, 0});
    TestAddrMan mapped(&m_now);
    // The map must be set before loading, because the reader compares the stored map version with
    // that of the manager's current map.
    mapped.SetAsmap(as1);
    LogCapture log;
    // The message counted below is logged only while this category is enabled, so the load has to
    // happen between the two switches.
    GetDebugLogger().EnableCategory(LogCategory::ADDRMAN);
    ASSERT_EQ(Load(bytes, mapped), "");
    GetDebugLogger().DisableCategory(LogCategory::ADDRMAN);
    const std::string text = log.Text();
    // One message is expected per new entry, so occurrences are counted. Advancing pos by one
    // after each hit keeps find from returning the same match again.
    size_t lines = 0;
    for (size_t pos = 0; (pos = text.find("Bucketing method was updated, re-bucketing addrman "
                                          "entries from disk\n",
                                          pos)) != std::string::npos;
         ++pos) {
        ++lines;
    }
    EXPECT_EQ(lines, m_addrman.NewCount());
    EXPECT_EQ(mapped.CheckConsistency(), 0);
    std::set<int> tried_buckets;
    for (const PeerAddressRecord& r : mapped.CollectAddresses(0, 0)) {
        const auto pos = *mapped.PositionOf(r);
        if (pos.tried) tried_buckets.insert(pos.slots[0].first);
        if (!pos.tried) {
            // By its own source, under the new map.
            const CAddrEntry e = *mapped.Find(r);
            // The expected bucket is computed from the entry's stored source and the new map.
            // Keeping the bucket listed in the payload would leave entries where later lookups by
            // position do not expect them.
            EXPECT_EQ(pos.slots[0].first, e.NewBucketOf(mapped.BucketKey(), e.sourceAddr, as1));
        }
    }
    EXPECT_LE(tried_buckets.size(), 8u);
    // An upper bound only: squeezed into so few buckets, entries can meet in a slot and some are
    // dropped, which the loss message below confirms.
    EXPECT_LE(mapped.TriedCount(), 60u);
    EXPECT_NE(text.find("addrman lost "), std::string::npos);
    // Back without a map: the stored version no longer matches either.
    TestAddrMan plain(&m_now);
    LogCapture log2;
    GetDebugLogger().EnableCategory(LogCategory::ADDRMAN);
    ASSERT_EQ(Load(Save(mapped), plain), "");
    GetDebugLogger().DisableCategory(LogCategory::ADDRMAN);
    EXPECT_NE(log2.Text().find("Bucketing method was updated"), std::string::npos);
}

TEST_F(PayloadTest, OlderFormatsAndFutureOnes) {
    testlib::AddrManPayload p;
    p.key = uint256::FromBytes(FromHex(std::string(64, '1')));
    p.news = {Entry("8.8.8.8", 1, "1.1.1.1"), Entry("9.9.9.9", 1, "1.1.1.1")};
    p.trieds = {Entry("7.7.7.7", 1, "1.1.1.1")};
    // The numbers are indices into news, so bucket 5 lists both new addresses. It is an arbitrary
    // bucket, which lets the check below tell a bucket kept from the payload from one computed
    // anew.
    p.buckets[5] = {0, 1};
    // compat is 32 plus the oldest format a reader must understand. 35 therefore admits this
    // reader even for format 9, while 36 demands format 4 and is refused. 31 - 32 wraps around in
    // one byte and is reported as 255.
    struct Case {
        uint8_t format;
        uint8_t compat;
        const char* error;
    } cases[] = {
        {0, 32, ""},
        {1, 32, ""},
        {2, 34, ""},
        {3, 35, ""},
        {9, 35, ""},  // read as format 3
        {3, 31,
         "Unsupported format of addrman database: 3. It is compatible with formats >=255, but the "
         "maximum supported by this version of Tarnvale Core is 3."},
        {3, 36,
         "Unsupported format of addrman database: 3. It is compatible with formats >=4, but the "
         "maximum supported by this version of Tarnvale Core is 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.format));
        p.format = c.format;
        p.compat = c.compat;
        TestAddrMan m(&m_now);
        EXPECT_EQ(Load(p.Bytes(), m), c.error);
        // An empty error text marks the cases that load. A refused payload must leave nothing
        // behind, so the position checks are skipped for it.
        if (*c.error) {
            EXPECT_EQ(m.EntryCount(), 0u);
            continue;
        }
        EXPECT_EQ(m.EntryCount(), 3u);
        EXPECT_TRUE(m.Find(Addr("7.7.7.7"))->fInTried);
        const auto pos = *m.PositionOf(Addr("8.8.8.8"));
        // Formats before 2 are always re-placed by their source.
        const CAddrEntry e = *m.Find(Addr("8.8.8.8"));
        // From format 2 on the listed bucket 5 is kept. Formats 0 and 1 go to the bucket that key
        // and source give without an AS map.
        const int expected = c.format >= 2 ? 5 : e.NewBucketOf(p.key, e.sourceAddr, {});
        EXPECT_EQ(pos.slots[0].first, expected);
        EXPECT_EQ(m.CheckConsistency(), 0);
    }
}

TEST_F(PayloadTest, InternalSourcesTravelInTheirLegacyBytes) {
    CNetAddress seed;
    ASSERT_TRUE(seed.SetInternalName("fixedseeds"));
    m_addrman.AddAddresses({Rec("8.8.8.8", 1, NOW)}, seed);
    const std::vector<uint8_t> bytes = Save(m_addrman);
    const std::string hex = ToHex(bytes);
    // 02 is BIP155's id for IPv6 and 10 its length, 16 in hex: the internal name travels as an
    // IPv6 value. The reader has to recognise it and turn it back into the internal address, as
    // checked after the load.
    EXPECT_NE(hex.find("0210fd6ce9fe4549"
                       "1187ed9f5d51448d986b"),
              std::string::npos);
    TestAddrMan other(&m_now);
    ASSERT_EQ(Load(bytes, other), "");
    EXPECT_EQ(other.Find(Addr("8.8.8.8"))->sourceAddr, seed);
}

TEST_F(PayloadTest, CorruptPayloadsLeaveTheManagerEmpty) {
    testlib::AddrManPayload good;
    good.key = uint256::FromBytes(FromHex(std::string(64, '2')));
    good.news = {Entry("8.8.8.8", 1, "1.1.1.1"), Entry("9.9.9.9", 1, "1.1.1.1")};
    good.trieds = {Entry("7.7.7.7", 1, "1.1.1.1")};
    good.buckets[3] = {0, 1};
    // Changes a copy, so each case has exactly one defect and good stays intact for the others.
    auto with = [&](auto change) {
        testlib::AddrManPayload p = good;
        change(p);
        return p.Bytes();
    };
    std::vector<uint8_t> truncated = good.Bytes();
    // The missing bytes are at the very end, behind the counts and entries, so the failure comes
    // late and the manager must discard entries it has already read.
    truncated.resize(truncated.size() - 10);
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        const char* error;
    } cases[] = {
        {"new count over the limit",
         with([](testlib::AddrManPayload& p) { p.new_count_override = 65537; }),
         "Corrupt CAddrMan serialization, nNew exceeds limit."},
        {"tried count over the limit",
         with([](testlib::AddrManPayload& p) { p.tried_count_override = 16385; }),
         "Corrupt CAddrMan serialization, nTried exceeds limit."},
        {"negative new count", with([](testlib::AddrManPayload& p) { p.new_count_override = -1; }),
         "Corrupt CAddrMan serialization, nNew negative."},
        {"negative tried count",
         with([](testlib::AddrManPayload& p) { p.tried_count_override = -5; }),
         "Corrupt CAddrMan serialization, nTried negative."},
        {"one address twice among the new",
         with([](testlib::AddrManPayload& p) { p.news[1] = Entry("8.8.8.8", 2, "1.1.1.1"); }),
         "Corrupt CAddrMan serialization, duplicate address 8.8.8.8:2."},
        {"a tried address that is also new",
         with([](testlib::AddrManPayload& p) { p.trieds[0] = Entry("9.9.9.9", 1, "1.1.1.1"); }),
         "Corrupt CAddrMan serialization, duplicate address 9.9.9.9:1."},
        {"cut short", truncated, "CDataStream::read(): end of data"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A manager that held something before the failed read holds nothing after.
        TestAddrMan m(&m_now);
        m.AddAddresses({Rec("5.5.5.5", 1, NOW)}, Addr("6.6.6.6"));
        EXPECT_EQ(Load(c.bytes, m), c.error);
        EXPECT_EQ(m.EntryCount(), 0u);
        EXPECT_EQ(m.NewCount(), 0u);
        EXPECT_EQ(m.TriedCount(), 0u);
        EXPECT_FALSE(m.Find(Addr("8.8.8.8")));
        EXPECT_EQ(m.CheckConsistency(), 0);
        EXPECT_FALSE(m.SelectAddress().IsValidAddress());
    }
    // An address longer than 512 bytes is refused by the address reader.
    std::vector<uint8_t> bytes = good.Bytes();
    const size_t first_address = 46 + 4 + 4 + 1;  // header, version, time, flags
    // Confirms the computed offset before the bytes are patched, so a change of layout fails here
    // and not with a puzzling parse error.
    ASSERT_EQ(bytes[first_address], 1);           // BIP155 IPv4
    // Turns the one-byte length 04 into the CompactSize fd 01 02, which is 0x0201 = 513, one more
    // than the limit.
    bytes[first_address + 1] = 0xfd;
    bytes.insert(bytes.begin() + first_address + 2, {0x01, 0x02});
    TestAddrMan m(&m_now);
    EXPECT_EQ(Load(bytes, m), "Address too long: 513 > 512");
    EXPECT_EQ(m.EntryCount(), 0u);
}

}  // namespace
