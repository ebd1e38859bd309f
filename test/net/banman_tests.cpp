// Bans with their expiry and file, discouragement, and the load of damaged
// or foreign ban files.
#include <banman.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <net/addrman_test_util.h>
#include <net/peer_file_util.h>
#include <peerfiles.h>
#include <tinyformat.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/time.h>

#include <algorithm>

using testlib::FromHex;
using testlib::ToHex;

namespace {

// Drives BanMan against a ban file in a scratch directory while the clock is mocked at NOW.
// Results are checked from several sides: the manager's own queries, the copied list, the bytes on
// disk and the number of change notifications. The fixture sets the clock before a test body runs,
// and Make builds a manager on the shared path, so a second Make after the first manager is gone
// acts as a restart. Expected entries are assembled by hand in EntryHex, so a mistake shared by
// the reader and the writer would still show.
constexpr int64_t NOW = 1700000000;
constexpr char TORV3[] = "pg6mmjiyjmcrsslvykfwnntlaru7p5svn6y2ymmju6nubxndf4pscryd.onion";

// Records notifications so that a test can compare the count before and after a call and tell a
// real change from a call that did nothing.
class RecordingNotifications : public BanManNotifications {
public:
    void BannedListChanged() override { ++changes; }
    void InitMessage(const std::string& message) override { messages.push_back(message); }
    int changes{0};
    std::vector<std::string> messages;
};

CNetSubnet Subnet(const std::string& text) {
    CNetSubnet out;
    if (!ParseSubnet(text, out)) throw std::invalid_argument(text);
    return out;
}

using testlib::ReadFileBytes;
using testlib::WriteFileBytes;

// The payload starts with the number of entries, so "00" is an empty ban list and "01" is followed
// by one entry.
std::vector<uint8_t> Framed(const std::string& payload_hex) {
    return FramedPeerFile(FromHex(payload_hex));
}

// One stored entry, built independently of the writer.
std::string EntryHex(const std::string& network, const std::string& mask, int64_t created,
                     int64_t until, const char* valid = "01") {
    // The integers are little-endian and follow the network, the mask and the flag. The sizes add
    // up to 16 + 16 + 1 + 4 + 8 + 8 + 1 = 54 bytes.
    CDataStream s(SERIALIZE_TYPE_DISK, 0);
    PutLE(s, int32_t{1});
    PutLE(s, created);
    PutLE(s, until);
    PutU8(s, 2);
    return network + mask + valid + ToHex(s);
}

class BanManTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    // Has to stay below m_dir, because members are initialised in declaration order and this one
    // reads the directory's path.
    const fs::path m_path = m_dir.Path() / "banlist.dat";
    RecordingNotifications m_ui;

    // A fixed clock lets the tests compare creation and end times for equality, with no tolerance.
    void SetUp() override { SetMockTimeSeconds(NOW); }
    void TearDown() override { SetMockTimeSeconds(0); }

    // The last argument is the default ban length in seconds, one day. The manager gets a plain
    // pointer to m_ui, which is a fixture member and so outlives managers local to a test body.
    std::unique_ptr<BanMan> Make() { return std::make_unique<BanMan>(m_path, &m_ui, 86400); }
    // Reads the file through a separate BanListFile, so the result is what was saved and not what
    // a manager holds in memory. EXPECT_TRUE is used because the ASSERT macros cannot be used in a
    // function that returns a value.
    banmap_t Stored() {
        banmap_t bans;
        EXPECT_TRUE(BanListFile(m_path).Read(bans));
        return bans;
    }
};

TEST_F(BanManTest, MissingFileIsRecreated) {
    // The capture has to start first, since the manager loads its file while it is being
    // constructed.
    LogCapture log;
    auto banman = Make();
    EXPECT_NE(log.Text().find("Invalid or missing banlist.dat; recreating\n"), std::string::npos);
    EXPECT_EQ(m_ui.messages, std::vector<std::string>{"Loading banlist..."});
    EXPECT_EQ(ReadFileBytes(m_path), Framed("00"));
}

TEST_F(BanManTest, DurationsAndEndTimes) {
    auto banman = Make();
    // A duration of zero or less selects the default length, even with the absolute flag set.
    // Otherwise the flag decides: 600 is added to NOW, while NOW + 7 is taken as the end time
    // itself.
    struct Case {
        const char* subnet;
        int64_t duration;
        bool absolute;
        int64_t until;
    } cases[] = {
        {"1.1.1.1", 0, true, NOW + 86400},  // the default from now, not 1970
        {"2.2.2.2", -5, false, NOW + 86400},
        {"3.3.3.3", 600, false, NOW + 600},
        {"4.4.4.0/24", NOW + 7, true, NOW + 7},
    };
    for (const Case& c : cases) {
        banman->BanSubnet(Subnet(c.subnet), c.duration, c.absolute);
        banmap_t bans;
        banman->CopyBanList(bans);
        EXPECT_EQ(bans.at(Subnet(c.subnet)).m_banned_until, c.until) << c.subnet;
        EXPECT_EQ(bans.at(Subnet(c.subnet)).m_created, NOW);
        // Reading the file inside the loop shows that each ban is saved by the call that makes it,
        // not when the manager is destroyed.
        EXPECT_EQ(Stored().at(Subnet(c.subnet)).m_banned_until, c.until) << c.subnet;
    }
    EXPECT_EQ(m_ui.changes, 4);
}

TEST_F(BanManTest, PastEndTimeIsSweptAtOnce) {
    auto banman = Make();
    LogCapture log;
    // The sweep's line is expected under the NET category, so that is switched on just around the
    // call. The logger is shared, hence the switch back afterwards.
    GetDebugLogger().EnableCategory(LogCategory::NET);
    // The end time is in the past but still positive, so it is not replaced by the default. The
    // entry is added and then removed within this one call.
    banman->BanSubnet(Subnet("1.2.3.4"), NOW - 100, true);
    GetDebugLogger().DisableCategory(LogCategory::NET);
    EXPECT_NE(log.Text().find("SweepBanned: Removed banned node ip/subnet from banlist.dat: "
                              "1.2.3.4/32"),
              std::string::npos);
    EXPECT_EQ(m_ui.changes, 2);  // the ban, then the sweep
    EXPECT_FALSE(banman->IsAddressBanned(Addr("1.2.3.4")));
    EXPECT_TRUE(Stored().empty());
}

TEST_F(BanManTest, BansAreOnlyExtended) {
    auto banman = Make();
    banman->BanSubnet(Subnet("1.2.3.4"), 1000);
    // The bytes and the count are kept so that the shorter ban can be shown to cause neither a
    // write nor a notification.
    const std::vector<uint8_t> file = ReadFileBytes(m_path);
    const int changes = m_ui.changes;
    SetMockTimeSeconds(NOW + 10);
    // This would end at NOW + 10 + 500 = NOW + 510, before the existing end at NOW + 1000.
    banman->BanSubnet(Subnet("1.2.3.4"), 500);  // ends earlier: nothing happens
    EXPECT_EQ(m_ui.changes, changes);
    EXPECT_EQ(ReadFileBytes(m_path), file);
    // This ends at NOW + 5010, later than the existing ban, so the whole entry is replaced and the
    // creation time moves to NOW + 10 as well.
    banman->BanSubnet(Subnet("1.2.3.4"), 5000);
    EXPECT_EQ(m_ui.changes, changes + 1);
    const BanEntry entry = Stored().at(Subnet("1.2.3.4"));
    EXPECT_EQ(entry.m_created, NOW + 10);
    EXPECT_EQ(entry.m_banned_until, NOW + 5010);
}

TEST_F(BanManTest, SubnetsAddressesAndLifting) {
    auto banman = Make();
    banman->BanSubnet(Subnet("10.0.0.0/24"), 1000);
    EXPECT_TRUE(banman->IsAddressBanned(Addr("10.0.0.77")));
    EXPECT_FALSE(banman->IsAddressBanned(Addr("10.0.1.1")));
    EXPECT_TRUE(banman->IsSubnetBanned(Subnet("10.0.0.0/24")));
    EXPECT_FALSE(banman->IsSubnetBanned(Subnet("10.0.0.77")));
    const std::vector<uint8_t> file = ReadFileBytes(m_path);
    const int changes = m_ui.changes;
    // Lifting needs an exact match too. Neither a host inside the ban nor a wider /16 around it
    // removes anything, and a failed lift leaves the file and the count as they were.
    EXPECT_FALSE(banman->LiftAddressBan(Addr("10.0.0.77")));
    EXPECT_FALSE(banman->LiftSubnetBan(Subnet("10.0.0.0/16")));
    EXPECT_EQ(ReadFileBytes(m_path), file);
    EXPECT_EQ(m_ui.changes, changes);
    EXPECT_TRUE(banman->IsAddressBanned(Addr("10.0.0.77")));
    EXPECT_TRUE(banman->LiftSubnetBan(Subnet("10.0.0.0/24")));
    EXPECT_FALSE(banman->IsAddressBanned(Addr("10.0.0.77")));
    EXPECT_TRUE(Stored().empty());
    EXPECT_EQ(m_ui.changes, changes + 1);
}

TEST_F(BanManTest, ExpiryTheSecondAfter) {
    auto banman = Make();
    banman->BanAddress(Addr("1.2.3.4"), 100);
    // At exactly NOW + 100 the ban has stopped applying but is still listed; the entry goes one
    // second later. The queries must therefore compare the time themselves and not rely on the
    // entry being gone.
    struct Step {
        int64_t at;
        bool banned;
        bool listed;
    } steps[] = {{NOW + 99, true, true}, {NOW + 100, false, true}, {NOW + 101, false, false}};
    for (const Step& s : steps) {
        SetMockTimeSeconds(s.at);
        EXPECT_EQ(banman->IsAddressBanned(Addr("1.2.3.4")), s.banned) << s.at;
        EXPECT_EQ(banman->IsSubnetBanned(Subnet("1.2.3.4")), s.banned) << s.at;
        banmap_t bans;
        banman->CopyBanList(bans);
        EXPECT_EQ(bans.count(Subnet("1.2.3.4")), s.listed ? 1u : 0u) << s.at;
    }
}

TEST_F(BanManTest, RemovingAllWritesAndNotifiesEvenWhenEmpty) {
    auto banman = Make();
    // Construction has already written an empty list, so the file is deleted to make its return
    // proof that RemoveAllBans wrote it. The count of 1 also shows that construction sends no
    // change notification.
    fs::remove(m_path);
    banman->RemoveAllBans();
    EXPECT_EQ(m_ui.changes, 1);
    EXPECT_EQ(ReadFileBytes(m_path), Framed("00"));
}

TEST_F(BanManTest, FileEntriesAre54Bytes) {
    {
        auto banman = Make();
        banman->BanSubnet(Subnet("1.2.0.0/16"), 1000);
    }
    // IPv4 is stored in 16 bytes as an IPv6-mapped address: ten zero bytes, ffff, then 01020000
    // for 1.2.0.0. The mask fills the last four bytes alone, ffff0000 for /16, with zeros before
    // it.
    const std::string expected = EntryHex("00000000000000000000ffff01020000",
                                          "000000000000000000000000ffff0000", NOW, NOW + 1000);
    // Two hex digits stand for one byte.
    EXPECT_EQ(expected.size(), 2u * 54);
    EXPECT_EQ(ReadFileBytes(m_path), Framed("01" + expected));
    auto again = Make();
    EXPECT_TRUE(again->IsSubnetBanned(Subnet("1.2.0.0/16")));
    EXPECT_TRUE(again->IsAddressBanned(Addr("1.2.200.1")));
}

TEST_F(BanManTest, LoadingDamagedAndUnusualFiles) {
    const std::string net16 = "00000000000000000000ffff01020000";
    const std::string mask16 = "000000000000000000000000ffff0000";
    std::vector<uint8_t> flipped = Framed("01" + EntryHex(net16, mask16, NOW, NOW + 1000));
    // The bit is changed after framing, so the file keeps its length and can be refused only for
    // its content.
    flipped[20] ^= 1;
    // The recreated flag separates two outcomes. A file that cannot be accepted as a whole is
    // replaced by an empty list, while in a readable file just the unusable or repeated entries
    // are left out and the rest of the load goes on.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool recreated;
        std::vector<std::string> bans;
        // A line the load logs (always, whatever the categories), with the
        // file's path for %s.
        const char* logged = nullptr;
    } cases[] = {
        {"a flipped byte", flipped, true, {}},
        {"another network's", std::vector<uint8_t>(FromHex("fbd1c5f500")), true, {}},
        {"cut short", std::vector<uint8_t>(FromHex("fec9b2da01")), true, {}},
        {"the same subnet twice: the first wins",
         Framed("02" + EntryHex(net16, mask16, NOW, NOW + 1000) +
                EntryHex(net16, mask16, NOW, NOW + 9000)),
         false,
         {"1.2.0.0/16 " + std::to_string(NOW + 1000)}},
        {"a network with bits outside its mask is dropped",
         Framed("01" + EntryHex("00000000000000000000ffff0a000001",
                                "000000000000000000000000ff000000", NOW, NOW + 1000)),
         false,
         {},
         "Dropped the ban of 10.0.0.1/8 from %s: its network has bits outside its mask\n"},
        {"an entry marked not valid is dropped",
         Framed("01" + EntryHex(net16, mask16, NOW, NOW + 1000, "00")),
         false,
         {},
         "Dropped the ban of 1.2.0.0/16 from %s: the entry is marked as not a valid subnet\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        WriteFileBytes(m_path, c.file);
        LogCapture log;
        // The file must be in place and the capture running before this line, as loading and its
        // messages happen in the constructor.
        auto banman = Make();
        EXPECT_EQ(
            log.Text().find("Invalid or missing banlist.dat; recreating") != std::string::npos,
            c.recreated);
        if (c.logged) {
            EXPECT_NE(log.Text().find(StringFormat(c.logged, fs::PathToString(m_path))),
                      std::string::npos)
                << log.Text();
        }
        banmap_t bans;
        banman->CopyBanList(bans);
        std::vector<std::string> texts;
        for (const auto& [subnet, entry] : bans) {
            texts.push_back(subnet.ToText() + " " + std::to_string(entry.m_banned_until));
        }
        EXPECT_EQ(texts, c.bans);
        // An unrelated IPv6 address checks that a refused or dropped entry has not turned into a
        // ban that matches far too much.
        EXPECT_FALSE(banman->IsAddressBanned(Addr("2a01::1")));
        // The manager is still alive here, so the empty list was written during the load and not
        // by a later save.
        if (c.recreated) {
            EXPECT_EQ(ReadFileBytes(m_path), Framed("00"));
        }
        // The file no longer holds what was dropped once the manager saved.
        banman.reset();
        EXPECT_EQ(Stored().size(), c.bans.size());
    }
}

// Every subnet "setban" takes comes back after a restart, those whose
// network is no valid peer address (documentation, all zeros, all ones)
// too. "::/0" is also what a zero network with a zero mask reads as.
TEST_F(BanManTest, EverySubnetSetbanTakesSurvivesARestart) {
    const char* subnets[] = {"2001:db8::/32", "2001:db8::1/128",       "::/0",       "0.0.0.0/0",
                             "0.0.0.0/8",     "255.255.255.255/32",    "10.0.0.0/8", "1.2.3.4",
                             "2a01::/16",     "6hzph5hv6337r6p2.onion"};
    std::vector<std::string> expected;
    {
        auto banman = Make();
        for (const char* text : subnets) {
            const CNetSubnet subnet = Subnet(text);
            banman->BanSubnet(subnet, 1000);
            expected.push_back(subnet.ToText());
        }
    }
    // The map has its own order, so both lists are sorted before they are compared.
    std::sort(expected.begin(), expected.end());
    LogCapture log;
    auto restarted = Make();
    banmap_t bans;
    restarted->CopyBanList(bans);
    std::vector<std::string> texts;
    for (const auto& [subnet, entry] : bans) texts.push_back(subnet.ToText());
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(log.Text().find("Dropped the ban"), std::string::npos) << log.Text();
}

TEST_F(BanManTest, NonLegacyBansStayInMemory) {
    const CNetAddress v3 = Addr(TORV3);
    const CNetAddress v2 = Addr("6hzph5hv6337r6p2.onion");
    {
        auto banman = Make();
        banman->BanAddress(v3, 1000);
        banman->BanAddress(v2, 1000);
        banman->BanAddress(Addr("1.2.3.4"), 1000);
        EXPECT_TRUE(banman->IsAddressBanned(v3));
        EXPECT_FALSE(banman->IsAddressBanned(Addr("2a01::1")));
        banmap_t bans;
        banman->CopyBanList(bans);
        EXPECT_EQ(bans.size(), 3u);
        // Memory holds three bans but the file just two: the 56-character onion address is left
        // out, while the short onion address and the IPv4 address are kept.
        EXPECT_EQ(Stored().size(), 2u);
    }
    auto restarted = Make();
    EXPECT_FALSE(restarted->IsAddressBanned(v3));
    EXPECT_TRUE(restarted->IsAddressBanned(v2));
    EXPECT_TRUE(restarted->IsAddressBanned(Addr("1.2.3.4")));
    // Had the long onion ban been saved in some shortened form, it could come back as a ban on
    // unrelated IPv6 addresses. These samples, among them loopback and link-local, check for that.
    for (const char* v6 : {"2a01::1", "::1", "fe80::1", "2001:470::5"}) {
        EXPECT_FALSE(restarted->IsAddressBanned(Addr(v6))) << v6;
    }
}

TEST_F(BanManTest, FailedWriteIsRetriedAtTheNextSave) {
    const fs::path nested = m_dir.Path() / "later" / "banlist.dat";
    LogCapture log;
    // The parent directory does not exist yet, so the write after the ban fails. The manager is
    // also given no notification object here.
    BanMan banman(nested, nullptr, 86400);
    banman.BanAddress(Addr("1.2.3.4"), 1000);
    EXPECT_NE(log.Text().find("SerializeFileDB: Failed to open file"), std::string::npos);
    fs::create_directories(nested.parent_path());
    // No ban is added in between, so this save writes something only if the failed attempt left
    // the list marked as unsaved.
    banman.SaveBanList();
    banmap_t bans;
    ASSERT_TRUE(BanListFile(nested).Read(bans));
    EXPECT_EQ(bans.count(Subnet("1.2.3.4")), 1u);
}

TEST_F(BanManTest, DiscouragementIsARollingMemory) {
    auto banman = Make();
    banman->DiscourageAddress(Addr("1.2.3.4"));
    // The query uses a service with a port although only the address was discouraged, so the port
    // plays no part. The check for a ban below shows that the two kinds of record are separate.
    EXPECT_TRUE(banman->IsAddressDiscouraged(Svc("1.2.3.4", 9)));
    EXPECT_FALSE(banman->IsAddressDiscouraged(Addr("1.2.3.5")));
    EXPECT_FALSE(banman->IsAddressBanned(Addr("1.2.3.4")));
    const CNetAddress v3 = Addr(TORV3);
    banman->DiscourageAddress(v3);
    EXPECT_TRUE(banman->IsAddressDiscouraged(v3));
    // The last 50,000 are all remembered; far older ones fade.
    for (int i = 0; i < 150000; ++i) {
        banman->DiscourageAddress(
            Addr(StringFormat("%d.%d.%d.1", 20 + i / 65536, (i / 256) % 256, i % 256)));
    }
    EXPECT_FALSE(banman->IsAddressDiscouraged(Addr("1.2.3.4")));
    // Steps of 997 sample 51 addresses from the last 50,000, starting with the oldest that must
    // still be known.
    for (int i = 100000; i < 150000; i += 997) {
        EXPECT_TRUE(banman->IsAddressDiscouraged(
            Addr(StringFormat("%d.%d.%d.1", 20 + i / 65536, (i / 256) % 256, i % 256))));
    }
    // Destroying the manager gives it a last chance to save. The file stays empty and the
    // restarted manager has forgotten the address, so discouragement lives in memory alone.
    banman.reset();
    EXPECT_TRUE(Stored().empty());
    auto restarted = Make();
    EXPECT_FALSE(restarted->IsAddressDiscouraged(v3));
}

}  // namespace
