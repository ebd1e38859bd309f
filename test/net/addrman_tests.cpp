// The address manager's rules: positions, references, penalties, usability,
// selection, collisions, and its invariants under random use.
#include <gtest/gtest.h>
#include <lib/asmap_program.h>
#include <lib/hex.h>
#include <net/addrman_test_util.h>
#include <random.h>
#include <tinyformat.h>
#include <util/log_capture.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

// Drives an address manager through its public calls and checks where entries land, how they gain
// and lose references, and how contested tried slots are settled. AddrManTest holds one manager on
// the settable clock m_now, and CollisionTest extends it with pairs of addresses that compete for
// the same tried slot. CollidingPairs finds such pairs by computing positions from the manager's
// key before anything is stored. Because the manager's random draws form a fixed sequence, an
// added or removed call that draws can shift the results of later calls in the same test.
// CheckConsistency returning 0 is the shared test of the internal tables.
constexpr int64_t NOW = 1700000000;

// Copies bytes in the order of the text, the first digit pair into key byte 0. The text must not
// exceed 64 digits, since the copy runs for the length of the input.
uint256 KeyFromHex(const std::string& hex) {
    const std::vector<uint8_t> bytes = testlib::FromHex(hex);
    uint256 key;
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// i-th routable IPv4 address of a spread of /16 groups.
std::string SpreadIPv4(int i) {
    return StringFormat("%d.%d.%d.%d", 11 + (i / 65536) % 80, (i / 256) % 256, i % 256,
                        1 + i % 250);
}

// The manager's generator has a fixed key and its clock is m_now: each test
// draws the same values in every run and order, so the counts of random
// draws below are the same every time.
class AddrManTest : public ::testing::Test {
protected:
    // Tests move time by assigning to this; the manager looks at it whenever it asks for the time.
    int64_t m_now{NOW};
    TestAddrMan m_addrman{&m_now};

    // Adds until the entry has `refs` references, announcing from fresh
    // source groups with ever newer times. Returns the announcements made.
    int GrowReferences(const CService& svc, int refs, int* next_source) {
        // The limit of 20000 ends the loop when the target cannot be reached, as in the tests for
        // the cap and for tried entries. Reaching it is no failure here, so callers check
        // nRefCount themselves.
        int attempts = 0;
        uint32_t seen = static_cast<uint32_t>(m_now - 100);
        // The address must already be stored, because the result of Find is dereferenced at once.
        while (m_addrman.Find(svc)->nRefCount < refs && attempts < 20000) {
            const CNetAddress source = Addr(
                StringFormat("%d.%d.7.7", 20 + (*next_source / 256) % 150, *next_source % 256));
            // The counter belongs to the caller and carries on across calls, so a later call does
            // not reuse recent source groups. Index 300, for instance, gives 21.44.7.7.
            ++*next_source;
            // Raised before use, so the first announcement carries m_now - 99 and is already newer
            // than an entry stored with m_now - 100.
            ++seen;
            m_addrman.AddAddresses({PeerAddressRecord(svc, SERVICE_NETWORK, seen)}, source);
            ++attempts;
        }
        return attempts;
    }
};

TEST_F(AddrManTest, PositionsMatchTheIndependentScript) {
    std::ifstream in(std::string(TARNVALE_TEST_DATA_DIR) + "/addrman_positions.txt");
    ASSERT_TRUE(in.good());
    std::string line, word;
    std::getline(in, line);
    std::istringstream head(line);
    // Reads twice into the same variable: the first word is a label, and the second, which stays,
    // is the key.
    head >> word >> word;
    const uint256 key = KeyFromHex(word);
    std::vector<bool> asmap;
    int rows = 0;
    std::unique_ptr<TestAddrMan> manager;
    std::set<std::pair<int, int>> new_used, tried_used;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string host, source;
        row >> host;
        // Starts a new section of the data. A fresh manager is needed because stored entries have
        // positions computed under the previous map; a hyphen stands for no map.
        if (host == "asmap") {
            std::string name, hex;
            row >> name >> hex;
            asmap = hex == "-" ? std::vector<bool>{} : testlib::BitsOfBytes(testlib::FromHex(hex));
            manager = std::make_unique<TestAddrMan>(&m_now);
            // The map goes in before the key: UseKey loads an empty payload stamped with the
            // version of the manager's current map. The tables are still empty, as UseKey
            // requires.
            manager->SetAsmap(asmap);
            manager->UseKey(key);
            ASSERT_EQ(manager->BucketKey(), key);
            // Both sets describe the tables of the manager just replaced.
            new_used.clear();
            tried_used.clear();
            continue;
        }
        int port, nb, ns, tb, ts;
        row >> port >> source >> nb >> ns >> tb >> ts;
        SCOPED_TRACE(line);
        // This entry exists outside the manager, so the position functions are first checked
        // against the file alone, and only then is the manager's placement compared with the same
        // numbers.
        const CAddrEntry entry(Rec(host, static_cast<uint16_t>(port), NOW), Addr(source));
        EXPECT_EQ(entry.NewBucketOf(key, Addr(source), asmap), nb);
        EXPECT_EQ(entry.SlotInBucket(key, true, nb), ns);
        EXPECT_EQ(entry.TriedBucketOf(key, asmap), tb);
        EXPECT_EQ(entry.SlotInBucket(key, false, tb), ts);
        // The manager puts a new address there, and a good one there.
        if (manager->Find(entry)) continue;  // the same address on another port
        ASSERT_TRUE(manager->AddAddresses({entry}, Addr(source)));
        // The insert succeeds only for the first row of a section that names this slot. A later
        // row could find the slot occupied and be dropped, so its position is not checked.
        if (new_used.insert({nb, ns}).second) {
            EXPECT_EQ(manager->PositionOf(entry)->slots,
                      (std::vector<std::pair<int, int>>{{nb, ns}}));
        }
        // With false a tried occupant is evicted immediately, so the address moves at once even if
        // its tried slot is taken.
        manager->MarkGood(entry, false, NOW);
        if (tried_used.insert({tb, ts}).second) {
            const auto pos = manager->PositionOf(entry);
            EXPECT_TRUE(pos->tried);
            EXPECT_EQ(pos->slots, (std::vector<std::pair<int, int>>{{tb, ts}}));
        }
        EXPECT_EQ(manager->CheckConsistency(), 0);
        ++rows;
    }
    // Guards against passing without testing anything, for example when the data file has no rows
    // or its rows are no longer parsed.
    EXPECT_GE(rows, 20);
}

TEST_F(AddrManTest, OneSourceGroupReachesAtMost64NewBuckets) {
    std::set<int> buckets, buckets_of_neighbours;
    const uint256& key = m_addrman.BucketKey();
    for (int i = 0; i < 4000; ++i) {
        // Steps of 37 reach index 147963 and so touch 578 different /16 groups (0 to 577). The
        // addresses vary widely while the source stays the same, so any narrow limit on the
        // buckets comes from the source.
        const PeerAddressRecord rec = Rec(SpreadIPv4(i * 37), 25035, NOW);
        buckets.insert(CAddrEntry(rec, Addr("1.2.3.4")).NewBucketOf(key, Addr("1.2.3.4"), {}));
        // Sources in one /16 are one group.
        const CNetAddress neighbour = Addr(StringFormat("1.2.%d.%d", i % 256, 1 + i % 200));
        buckets_of_neighbours.insert(CAddrEntry(rec, neighbour).NewBucketOf(key, neighbour, {}));
    }
    EXPECT_LE(buckets.size(), 64u);
    // The lower bound catches a bucket function that collapses to a few values, which the upper
    // bound alone would accept.
    EXPECT_GE(buckets.size(), 50u);
    EXPECT_LE(buckets_of_neighbours.size(), 64u);

    // Through the manager: whatever one source announces stays in its buckets.
    std::vector<PeerAddressRecord> records;
    for (int i = 0; i < 4000; ++i) records.push_back(Rec(SpreadIPv4(i * 37), 25035, NOW));
    m_addrman.AddAddresses(records, Addr("1.2.3.4"));
    // Counts come from the saved payload, so this looks at what the manager really stored and not
    // at what NewBucketOf predicts.
    const std::vector<int> fill = NewBucketFill(m_addrman);
    EXPECT_LE(std::count_if(fill.begin(), fill.end(), [](int n) { return n > 0; }), 64);
    EXPECT_LE(m_addrman.EntryCount(), 64u * 64u);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, OneGroupReachesAtMost8TriedBuckets) {
    std::set<int> buckets;
    for (int i = 0; i < 3000; ++i) {
        const CAddrEntry e(Rec(StringFormat("8.8.%d.%d", i % 256, 1 + i % 250),
                               static_cast<uint16_t>(1000 + i), NOW),
                           Addr("1.2.3.4"));
        buckets.insert(e.TriedBucketOf(m_addrman.BucketKey(), {}));
    }
    EXPECT_LE(buckets.size(), 8u);
    EXPECT_GE(buckets.size(), 6u);
}

TEST_F(AddrManTest, OneEntryPerAddressWhateverThePort) {
    // The first announcement fixes the port. The second names another port and adds only its
    // service flag, although it is newer.
    m_addrman.AddAddresses({Rec("1.2.3.4", 25035, NOW - 7200, SERVICE_NETWORK)}, Addr("5.5.5.5"));
    m_addrman.AddAddresses({Rec("1.2.3.4", 9999, NOW - 10, SERVICE_WITNESS)}, Addr("5.5.5.5"));
    EXPECT_EQ(m_addrman.EntryCount(), 1u);
    CAddrEntry entry = *m_addrman.Find(Addr("1.2.3.4"));
    EXPECT_EQ(entry.Port(), 25035);
    EXPECT_EQ(entry.nServiceFlags, SERVICE_NETWORK | SERVICE_WITNESS);
    // A success on the other port changes only the manager's last-good time.
    m_addrman.MarkGood(Svc("1.2.3.4", 9999), true, NOW);
    // Fetched again because entry is a copy and would not show what MarkGood did to the stored
    // record.
    entry = *m_addrman.Find(Addr("1.2.3.4"));
    EXPECT_FALSE(entry.fInTried);
    EXPECT_EQ(entry.nLastSuccessTime, 0);
    m_addrman.MarkGood(Svc("1.2.3.4", 25035), true, NOW);
    EXPECT_TRUE(m_addrman.Find(Addr("1.2.3.4"))->fInTried);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, TimePenalties) {
    // stored is seen minus penalty: NOW becomes NOW - 7200. For a time of 1000 the subtraction
    // would pass below zero, and in a uint32_t that would wrap to a date far in the future, so it
    // has to stop at 0.
    struct Case {
        const char* host;
        const char* source;
        uint32_t seen;
        int64_t penalty;
        uint32_t stored;
    } cases[] = {
        {"1.2.3.4", "5.5.5.5", NOW, 7200, NOW - 7200},
        {"1.2.3.5", "1.2.3.5", NOW, 7200, NOW},  // its own source
        {"1.2.3.6", "5.5.5.5", 1000, 7200, 0},   // never below 0
        {"1.2.3.7", "5.5.5.5", NOW, 0, NOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.host);
        m_addrman.AddAddresses({Rec(c.host, 1, c.seen)}, Addr(c.source), c.penalty);
        EXPECT_EQ(m_addrman.Find(Addr(c.host))->nLastSeen, c.stored);
    }
    // A newer announcement moves the time only past the update window.
    m_addrman.AddAddresses({Rec("1.2.3.7", 1, NOW + 3000)}, Addr("6.6.6.6"));
    EXPECT_EQ(m_addrman.Find(Addr("1.2.3.7"))->nLastSeen, NOW);
    // 3000 seconds beyond the stored time changed nothing and 3601 does, so small differences
    // between announcements do not keep rewriting an entry.
    m_addrman.AddAddresses({Rec("1.2.3.7", 1, NOW + 3601)}, Addr("6.6.6.6"));
    EXPECT_EQ(m_addrman.Find(Addr("1.2.3.7"))->nLastSeen, NOW + 3601);
    // Unroutable addresses are never stored.
    EXPECT_FALSE(m_addrman.AddAddresses({Rec("10.0.0.1", 1, NOW)}, Addr("6.6.6.6")));
    EXPECT_FALSE(m_addrman.Find(Addr("10.0.0.1")));
}

TEST_F(AddrManTest, ReferencesAreCappedAndGrowHarder) {
    int next_source = 0;
    m_addrman.AddAddresses({Rec("9.8.7.6", 1, static_cast<uint32_t>(NOW - 100))}, Addr("1.1.1.1"));
    ASSERT_EQ(m_addrman.Find(Addr("9.8.7.6"))->nRefCount, 1);
    // Older or equal announcements add nothing.
    for (int i = 0; i < 50; ++i) {
        m_addrman.AddAddresses({Rec("9.8.7.6", 1, static_cast<uint32_t>(NOW - 100 - i))},
                               Addr(StringFormat("%d.1.1.1", 30 + i)));
    }
    EXPECT_EQ(m_addrman.Find(Addr("9.8.7.6"))->nRefCount, 1);
    // Seven references are added to the first. The average cost is 254 announcements, about half
    // of them for the last step alone.
    const int attempts = GrowReferences(Svc("9.8.7.6", 1), 8, &next_source);
    ASSERT_EQ(m_addrman.Find(Addr("9.8.7.6"))->nRefCount, 8);
    // 2 + 4 + ... + 128 announcements on average. Fixed by the manager's
    // generator; with a random one 60 or fewer would come in 1.7% of runs.
    EXPECT_GT(attempts, 60);
    // Asks for a ninth reference, which never comes, so the loop uses up its whole allowance and
    // shows that the cap holds under sustained announcements.
    GrowReferences(Svc("9.8.7.6", 1), 9, &next_source);
    EXPECT_EQ(m_addrman.Find(Addr("9.8.7.6"))->nRefCount, 8);
    EXPECT_EQ(m_addrman.PositionOf(Addr("9.8.7.6"))->slots.size(), 8u);
    // A tried entry takes no references.
    m_addrman.MarkGood(Svc("9.8.7.6", 1), false, NOW);
    // The count is 0 after the move, so asking for a single reference is enough to send newer
    // announcements until the allowance runs out.
    GrowReferences(Svc("9.8.7.6", 1), 1, &next_source);
    EXPECT_EQ(m_addrman.Find(Addr("9.8.7.6"))->nRefCount, 0);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, FurtherReferenceOddsHalveEachTime) {
    // From n references one newer announcement adds one with odds 1 / 2^n.
    int next_source = 0;
    // refs is the count an entry has before the one announcement that matters; successes counts
    // how often that announcement added another.
    struct Odds {
        int refs;
        int successes{0};
    } odds[] = {{1}, {3}};
    constexpr int TRIALS = 600;
    for (Odds& o : odds) {
        for (int t = 0; t < TRIALS; ++t) {
            // The refs term keeps the two series apart: one reference uses first octets 40 to 42,
            // three references 60 to 62.
            const std::string host =
                StringFormat("%d.%d.9.9", 30 + (t / 256) + 10 * o.refs, t % 256);
            m_addrman.AddAddresses({Rec(host, 1, static_cast<uint32_t>(NOW - 1000))},
                                   Addr("1.1.1.1"));
            // A host whose only slot is held by another entry is not stored. Its trial is skipped,
            // which lowers the count slightly, and the tolerances below leave room for that.
            if (!m_addrman.Find(Addr(host))) continue;
            GrowReferences(Svc(host, 1), o.refs, &next_source);
            const CNetAddress source =
                Addr(StringFormat("%d.%d.8.8", 30 + (next_source / 256) % 150, next_source % 256));
            ++next_source;
            // NOW - 10 is newer than the stored NOW - 1000. An older or equal time would be
            // ignored whatever the draw, and nothing would be measured.
            m_addrman.AddAddresses({Rec(host, 1, static_cast<uint32_t>(NOW - 10))}, source);
            o.successes += m_addrman.Find(Addr(host))->nRefCount > o.refs;
        }
    }
    // Fixed by the manager's generator; with a random one these binomial
    // counts would miss their bounds in 7e-7 and 2e-4 of runs.
    EXPECT_NEAR(odds[0].successes, TRIALS / 2, TRIALS / 10);
    // 600 / 8 = 75 successes expected, give or take 30; for one reference it is 300, give or take
    // 60.
    EXPECT_NEAR(odds[1].successes, TRIALS / 8, TRIALS / 20);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

// Two addresses of `count` whose new (is_new) or tried positions coincide.
std::vector<std::pair<PeerAddressRecord, PeerAddressRecord>> CollidingPairs(
    const uint256& key, const CNetAddress& source, bool is_new, size_t count) {
    // Remembers the first address found for each bucket and slot until a partner turns up.
    std::map<std::pair<int, int>, PeerAddressRecord> seen;
    std::vector<std::pair<PeerAddressRecord, PeerAddressRecord>> pairs;
    // The search is bounded and may return fewer pairs than asked, so callers assert the size.
    // Even the largest product, about 1.58e9, fits a 32-bit int.
    for (int i = 0; pairs.size() < count && i < 200000; ++i) {
        const PeerAddressRecord rec = Rec(SpreadIPv4(i * 7919), 25035, NOW);
        const CAddrEntry e(rec, source);
        // A new bucket depends on the source too, so the pair collides only if it is later
        // announced from this same source. A tried bucket does not involve the source.
        const int b = is_new ? e.NewBucketOf(key, source, {}) : e.TriedBucketOf(key, {});
        const int s = e.SlotInBucket(key, is_new, b);
        const auto [it, fresh] = seen.emplace(std::make_pair(b, s), rec);
        if (!fresh) {
            pairs.emplace_back(it->second, rec);
            // The position is forgotten once it is paired, so a third address landing there starts
            // over and no address appears in two pairs.
            seen.erase(it);
        }
    }
    return pairs;
}

TEST_F(AddrManTest, NewSlotOccupantsKeepOrLoseTheirPlace) {
    const CNetAddress source = Addr("4.4.4.4");
    const auto pairs = CollidingPairs(m_addrman.BucketKey(), source, true, 3);
    ASSERT_EQ(pairs.size(), 3u);
    // A usable occupant with one reference keeps the slot; the newcomer is
    // dropped again, though it counts as new.
    const auto& [a, b] = pairs[0];
    m_addrman.AddAddresses({a}, source);
    EXPECT_TRUE(m_addrman.AddAddresses({b}, source));
    EXPECT_TRUE(m_addrman.Find(a));
    EXPECT_FALSE(m_addrman.Find(b));
    // An occupant with two references gives one up to the newcomer.
    const auto& [c, d] = pairs[1];
    m_addrman.AddAddresses({c}, source);
    int next_source = 0;
    // c was stored with the time NOW, so the first 100 announcements are not newer and add
    // nothing; references can only come after that.
    GrowReferences(c, 2, &next_source);
    ASSERT_EQ(m_addrman.Find(c)->nRefCount, 2);
    EXPECT_TRUE(m_addrman.AddAddresses({d}, source));
    // The reference c has left is the one gained from another source group, so it survives in a
    // different bucket while d takes the contested slot.
    EXPECT_EQ(m_addrman.Find(c)->nRefCount, 1);
    EXPECT_EQ(m_addrman.Find(d)->nRefCount, 1);
    // An unusable occupant (not seen for 31 days) loses its only slot and
    // with it its entry.
    auto [e, f] = pairs[2];
    // The pair is taken by value, so its time can be changed. The collision still stands, because
    // a position comes from key, address and source and not from the time seen.
    e.nLastSeen = static_cast<uint32_t>(NOW - 31 * 86400);
    m_addrman.AddAddresses({e}, source);
    ASSERT_TRUE(m_addrman.Find(e));
    EXPECT_TRUE(m_addrman.AddAddresses({f}, source));
    EXPECT_FALSE(m_addrman.Find(e));
    EXPECT_TRUE(m_addrman.Find(f));
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST(AddrEntryRules, Usability) {
    // The cases sit on both sides of each limit: 9 and 11 minutes ahead, 29 and 31 days old, 2 and
    // 3 attempts without success, 9 and 10 failures, 6 and 8 days since a success. Moving a limit
    // past either neighbour makes a case fail.
    struct Case {
        const char* what;
        int64_t last_seen;
        // A recent attempt keeps an entry usable even with time 0. The failure cases therefore
        // place theirs an hour back, where that exception no longer covers them.
        int64_t last_attempt;
        int64_t last_success;
        int failures;
        bool unusable;
    } cases[] = {
        {"fresh", NOW - 3600, 0, 0, 0, false},
        {"time 0 but tried 30 s ago", 0, NOW - 30, 0, 0, false},
        {"time 0", 0, 0, 0, 0, true},
        {"11 minutes in the future", NOW + 660, 0, 0, 0, true},
        {"9 minutes in the future", NOW + 540, 0, 0, 0, false},
        {"31 days old", NOW - 31 * 86400, 0, 0, 0, true},
        {"29 days old", NOW - 29 * 86400, 0, 0, 0, false},
        {"3 attempts, never a success", NOW, NOW - 3600, 0, 3, true},
        {"2 attempts, never a success", NOW, NOW - 3600, 0, 2, false},
        {"10 failures since a success 8 days ago", NOW, NOW - 3600, NOW - 8 * 86400, 10, true},
        {"10 failures since a success 6 days ago", NOW, NOW - 3600, NOW - 6 * 86400, 10, false},
        {"9 failures since a success 8 days ago", NOW, NOW - 3600, NOW - 8 * 86400, 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CAddrEntry e(Rec("1.2.3.4", 1, static_cast<uint32_t>(c.last_seen)), Addr("1.1.1.1"));
        e.nLastAttemptTime = c.last_attempt;
        e.nLastSuccessTime = c.last_success;
        e.nFailedAttempts = c.failures;
        EXPECT_EQ(e.IsUnusable(NOW), c.unusable);
    }
}

TEST(AddrEntryRules, SelectionChance) {
    struct Case {
        int failures;
        int64_t last_attempt;
        // The chance is 0.66 for each failure, counting at most 8, and a hundredth of that if the
        // last attempt is under 600 seconds old. 0.66^8 is about 0.036, so 20 failures give the
        // same as 8, and a recent attempt brings it to 0.00036. An attempt time in the future
        // counts as recent.
        double chance;
    } cases[] = {
        {0, 0, 1.0},
        {0, NOW, 0.01},
        {0, NOW - 599, 0.01},
        {0, NOW - 600, 1.0},
        {0, NOW + 100, 0.01},  // an attempt time in the future
        {1, 0, 0.66},
        {8, 0, 0.036004060627},
        {20, 0, 0.036004060627},
        {8, NOW, 0.00036004060627},
    };
    for (const Case& c : cases) {
        CAddrEntry e(Rec("1.2.3.4", 1, NOW), Addr("1.1.1.1"));
        e.nFailedAttempts = c.failures;
        e.nLastAttemptTime = c.last_attempt;
        EXPECT_NEAR(e.SelectionChance(NOW), c.chance, 1e-9) << c.failures << " " << c.last_attempt;
    }
}

TEST_F(AddrManTest, EmptyManagerAnswersNothing) {
    EXPECT_FALSE(m_addrman.SelectAddress().IsValidAddress());
    EXPECT_FALSE(m_addrman.SelectAddress(true).IsValidAddress());
    EXPECT_TRUE(m_addrman.CollectAddresses(0, 0).empty());
    EXPECT_FALSE(m_addrman.PickCollisionToTest().IsValidAddress());
    m_addrman.SettleTriedCollisions();
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, SelectionFromBothTables) {
    m_addrman.AddAddresses({Rec("1.2.3.4", 1, NOW), Rec("5.6.7.8", 1, NOW)}, Addr("9.9.9.9"));
    m_addrman.MarkGood(Svc("5.6.7.8", 1), true, NOW - 3600);
    std::map<std::string, int> picks, new_picks;
    for (int i = 0; i < 400; ++i) {
        ++picks[m_addrman.SelectAddress().ToText()];
        ++new_picks[m_addrman.SelectAddress(true).ToText()];
    }
    // Each table half the time: even with a random generator 120 or fewer
    // of 400 would come in 8e-16 of runs.
    EXPECT_GT(picks["1.2.3.4:1"], 120);
    EXPECT_GT(picks["5.6.7.8:1"], 120);
    EXPECT_EQ(new_picks["1.2.3.4:1"], 400);
    // With only tried entries, new_only finds nothing.
    m_addrman.MarkGood(Svc("1.2.3.4", 1), true, NOW - 3600);
    EXPECT_FALSE(m_addrman.SelectAddress(true).IsValidAddress());
    EXPECT_TRUE(m_addrman.SelectAddress().IsValidAddress());
}

TEST_F(AddrManTest, CollectingRespectsCountsAndUsability) {
    std::vector<PeerAddressRecord> records;
    for (int i = 0; i < 100; ++i) records.push_back(Rec(SpreadIPv4(i * 65536 + 5), 1, NOW));
    for (int i = 0; i < 100; ++i)
        m_addrman.AddAddresses({records[i]}, Addr(SpreadIPv4(i * 65536 + 9)));
    ASSERT_EQ(m_addrman.EntryCount(), 100u);
    // The arguments are a maximum count and a percentage of the entries, and 0 switches either
    // limit off. 23% of 100 is 23, well under 1000, so the percentage decides here and the count
    // in the next line.
    EXPECT_EQ(m_addrman.CollectAddresses(1000, 23).size(), 23u);
    EXPECT_EQ(m_addrman.CollectAddresses(10, 0).size(), 10u);
    EXPECT_EQ(m_addrman.CollectAddresses(0, 0).size(), 100u);
    // Unusable entries are left out: a time of 0.
    m_addrman.AddAddresses({Rec("99.1.1.1", 1, 0)}, Addr("99.2.2.2"));
    ASSERT_EQ(m_addrman.EntryCount(), 101u);
    EXPECT_EQ(m_addrman.CollectAddresses(0, 0).size(), 100u);
    for (int i = 0; i < 9900; ++i) {
        // The sources cover 80 groups. A single group could reach only 64 buckets of 64 slots,
        // 4096 entries, which is too few for the size needed below.
        m_addrman.AddAddresses({Rec(SpreadIPv4(i * 131 + 100 * 65536), 1, NOW)},
                               Addr(SpreadIPv4(i * 65536 + 77)));
    }
    // 23% of 4600 is 1058, so from this size on the maximum of 1000 decides and not the
    // percentage.
    ASSERT_GT(m_addrman.EntryCount(), 4600u);
    EXPECT_EQ(m_addrman.CollectAddresses(1000, 23).size(), 1000u);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, FailuresCountOnceBetweenSuccesses) {
    m_addrman.AddAddresses({Rec("1.2.3.4", 1, NOW)}, Addr("9.9.9.9"));
    const CService svc = Svc("1.2.3.4", 1);
    m_addrman.RecordAttempt(svc, true, NOW);
    // Updates the attempt time but not the failure count, because no success lies between this
    // attempt and the one already counted.
    m_addrman.RecordAttempt(svc, true, NOW + 1);
    EXPECT_EQ(m_addrman.Find(svc)->nFailedAttempts, 1);
    EXPECT_EQ(m_addrman.Find(svc)->nLastAttemptTime, NOW + 1);
    // Any success (even of an unknown address) opens a new count.
    m_addrman.MarkGood(Svc("7.7.7.7", 1), true, NOW + 2);
    // Counts again, since the success at NOW + 2 is later than the last counted failure. The
    // attempt at NOW + 4 passes false and moves only the time, so the total is 2 and not 3.
    m_addrman.RecordAttempt(svc, true, NOW + 3);
    m_addrman.RecordAttempt(svc, false, NOW + 4);
    EXPECT_EQ(m_addrman.Find(svc)->nFailedAttempts, 2);
    // Another port: nothing.
    m_addrman.RecordAttempt(Svc("1.2.3.4", 2), true, NOW + 5);
    EXPECT_EQ(m_addrman.Find(svc)->nLastAttemptTime, NOW + 4);
    // A success clears the count.
    m_addrman.MarkGood(svc, true, NOW + 6);
    EXPECT_EQ(m_addrman.Find(svc)->nFailedAttempts, 0);
}

TEST_F(AddrManTest, ConnectionEndsAndServices) {
    m_addrman.AddAddresses({Rec("1.2.3.4", 1, NOW - 1000)}, Addr("9.9.9.9"));
    const CService svc = Svc("1.2.3.4", 1);
    // A connection ending 1000 seconds after the stored time leaves it alone, while 1201 seconds
    // moves it, so frequent connections do not keep refreshing the time that is passed on to
    // others.
    m_addrman.RecordConnected(svc, NOW);
    EXPECT_EQ(m_addrman.Find(svc)->nLastSeen, NOW - 1000);
    m_addrman.RecordConnected(svc, NOW + 201);
    EXPECT_EQ(m_addrman.Find(svc)->nLastSeen, NOW + 201);
    m_addrman.SetEntryServices(svc, SERVICE_WITNESS);
    EXPECT_EQ(m_addrman.Find(svc)->nServiceFlags, SERVICE_WITNESS);
    m_addrman.SetEntryServices(Svc("1.2.3.4", 2), SERVICE_BLOOM);
    EXPECT_EQ(m_addrman.Find(svc)->nServiceFlags, SERVICE_WITNESS);
}

// Starts each test with both members of every pair stored as new entries. Nothing is tried yet, so
// the order of the MarkGood calls in a test decides who holds the slot and who has to wait.
class CollisionTest : public AddrManTest {
protected:
    void SetUp() override {
        // Eleven pairs, one more than the number of collisions that may be pending.
        m_pairs = CollidingPairs(m_addrman.BucketKey(), Addr("3.3.3.3"), false, 11);
        ASSERT_EQ(m_pairs.size(), 11u);
        for (const auto& [occupant, newcomer] : m_pairs) {
            m_addrman.AddAddresses({occupant}, Addr("3.3.3.3"));
            // Each newcomer has a source group of its own, which scatters the newcomers over the
            // new table. An address that meets an occupied new slot could be dropped, and the
            // assertion below would then stop the test.
            m_addrman.AddAddresses({newcomer}, Addr(SpreadIPv4(m_sources++ * 65536 + 3)));
            ASSERT_TRUE(m_addrman.Find(occupant) && m_addrman.Find(newcomer));
        }
    }
    std::vector<std::pair<PeerAddressRecord, PeerAddressRecord>> m_pairs;
    int m_sources{0};
};

TEST_F(CollisionTest, TenPendingAtMost) {
    // All occupants go in first, so that each newcomer marked good afterwards finds its tried slot
    // taken.
    for (const auto& [occupant, newcomer] : m_pairs) m_addrman.MarkGood(occupant, true, NOW);
    LogCapture log;
    GetDebugLogger().EnableCategory(LogCategory::ADDRMAN);
    for (size_t i = 0; i < m_pairs.size(); ++i) {
        m_addrman.MarkGood(m_pairs[i].second, true, NOW);
        // The count follows i + 1 up to 10 and stays there: the eleventh newcomer remains an
        // ordinary new entry and is not queued.
        EXPECT_EQ(m_addrman.PendingCollisions(), std::min<size_t>(i + 1, 10));
        EXPECT_FALSE(m_addrman.Find(m_pairs[i].second)->fInTried);
    }
    GetDebugLogger().DisableCategory(LogCategory::ADDRMAN);
    const std::string text = log.Text();
    EXPECT_NE(text.find("moving " + m_pairs[10].second.ToText() + " to m_tried_collisions=10"),
              std::string::npos);
    EXPECT_NE(text.find("Collision inserting element into tried table (" +
                        m_pairs[0].first.ToText() + ")"),
              std::string::npos);
    // The one to test is the occupant of a pending collision's slot.
    const CAddrEntry test = m_addrman.PickCollisionToTest();
    bool is_occupant = false;
    // Which pending collision is picked is left to the generator, so any of the occupants is
    // accepted.
    for (const auto& [occupant, newcomer] : m_pairs) is_occupant |= test == occupant;
    EXPECT_TRUE(is_occupant);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(CollisionTest, ResolutionByTheOccupantsHistory) {
    // A pending newcomer loses if the occupant succeeded recently (3 hours ago, but not 5).
    // Otherwise it wins once an attempt on the occupant has gone unanswered for long enough: 2
    // minutes will do, 30 seconds leave it waiting. Without any attempt it wins after 40 minutes,
    // with 2399 and 2401 seconds on either side of 2400.
    struct Case {
        const char* what;
        int64_t occupant_success;  // seconds before now
        int64_t occupant_attempt;  // seconds before now; -1: none after its success
        int64_t settle_after;      // seconds after the newcomer's success
        bool replaced;
        bool pending;
    } cases[] = {
        {"occupant succeeded 3 hours ago", 3 * 3600, -1, 0, false, false},
        {"tried 2 minutes ago, last success 5 hours ago", 5 * 3600, 120, 0, true, false},
        {"tried 30 seconds ago", 5 * 3600, 30, 0, false, true},
        {"not tried, 39 minutes after the newcomer's success", 5 * 3600, -1, 2399, false, true},
        {"not tried, 41 minutes after the newcomer's success", 5 * 3600, -1, 2401, true, false},
    };
    size_t i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case takes a fresh pair, since earlier pairs have already changed tables.
        const auto& [occupant, newcomer] = m_pairs[i++];
        const int64_t start = m_now;
        // The occupant must be marked first and with a time in the past. The slot is then taken
        // when the newcomer succeeds, and the age of the occupant's success is what the case asks
        // for.
        m_addrman.MarkGood(occupant, true, start - c.occupant_success);
        if (c.occupant_attempt >= 0) {
            m_addrman.RecordAttempt(occupant, false, start - c.occupant_attempt);
        }
        m_addrman.MarkGood(newcomer, true, start);
        ASSERT_EQ(m_addrman.PendingCollisions(), 1u);
        // The clock moves only after the newcomer's success, so settle_after is exactly the time
        // the collision has been pending.
        m_now = start + c.settle_after;
        m_addrman.SettleTriedCollisions();
        EXPECT_EQ(m_addrman.Find(newcomer)->fInTried, c.replaced);
        EXPECT_EQ(m_addrman.Find(occupant)->fInTried, !c.replaced);
        EXPECT_EQ(m_addrman.PendingCollisions(), c.pending ? 1u : 0u);
        EXPECT_EQ(m_addrman.CheckConsistency(), 0);
        // Clear what is still pending before the next case.
        m_now += 3 * 3600;
        // Three hours are enough to resolve the waiting cases, by the old attempt or by the 40
        // minutes. A leftover would break the next case, which expects exactly one pending
        // collision.
        m_addrman.SettleTriedCollisions();
        m_now = start + 10 * 86400;
    }
}

TEST_F(CollisionTest, EmptiedSlotIsTakenAtOnce) {
    // A collision whose slot is free again (its occupant was evicted) is
    // settled by moving the newcomer in.
    const auto& [occupant, newcomer] = m_pairs[0];
    m_addrman.MarkGood(occupant, true, NOW);
    m_addrman.MarkGood(newcomer, true, NOW);
    ASSERT_EQ(m_addrman.PendingCollisions(), 1u);
    m_addrman.MarkGood(newcomer, false, NOW);  // evicts the occupant directly
    EXPECT_TRUE(m_addrman.Find(newcomer)->fInTried);
    EXPECT_FALSE(m_addrman.Find(occupant)->fInTried);
    // Eviction does not discard an address: it returns to the new table with a single reference.
    EXPECT_EQ(m_addrman.Find(occupant)->nRefCount, 1);
    // The newcomer reached the slot without the queue's help. Settling must still finish with
    // nothing pending and leave the tables consistent.
    m_addrman.SettleTriedCollisions();
    EXPECT_EQ(m_addrman.PendingCollisions(), 0u);
    EXPECT_EQ(m_addrman.CheckConsistency(), 0);
}

TEST_F(AddrManTest, RandomOperationsKeepEveryInvariant) {
    // Seeded the same way in each run, so a failing step number can be reproduced.
    FastRng rng(true);
    std::vector<CService> known;
    auto random_host = [&] {
        // A few groups and ports, so that slots collide and entries repeat.
        return StringFormat("%d.%d.%d.%d", 11 + rng.NextBelow(6), rng.NextBelow(4),
                            rng.NextBelow(8), 1 + rng.NextBelow(40));
    };
    for (int step = 0; step < SoakSteps(500); ++step) {
        // Time advances by 0 to 599 seconds per step, so attempts grow old and pending collisions
        // run out in the course of the test.
        m_now += static_cast<int64_t>(rng.NextBelow(600));
        switch (rng.NextBelow(10)) {
            case 0:
            case 1:
            case 2: {
                std::vector<PeerAddressRecord> records;
                const int n = 1 + static_cast<int>(rng.NextBelow(20));
                for (int i = 0; i < n; ++i) {
                    // Times reach back 40 days, beyond the age at which entries become unusable,
                    // so that entries get displaced. The three ports make the same host return
                    // under a port other than the stored one.
                    records.push_back(Rec(random_host(),
                                          static_cast<uint16_t>(1 + rng.NextBelow(3)),
                                          static_cast<uint32_t>(m_now - rng.NextBelow(40 * 86400)),
                                          rng.NextBelow(16)));
                    // Also remembers addresses the manager dropped or holds under another port, so
                    // the operations below are tried on entries that are not there as well.
                    known.push_back(records.back());
                }
                m_addrman.AddAddresses(records, Addr(random_host()),
                                       static_cast<int64_t>(rng.NextBelow(7200)));
                break;
            }
            case 3:
                if (!known.empty()) {
                    m_addrman.MarkGood(known[rng.NextBelow(known.size())], rng.NextBelow(2) == 0,
                                       m_now);
                }
                break;
            case 4:
                if (!known.empty()) {
                    m_addrman.RecordAttempt(known[rng.NextBelow(known.size())],
                                            rng.NextBelow(2) == 0, m_now);
                }
                break;
            case 5:
                if (!known.empty())
                    m_addrman.RecordConnected(known[rng.NextBelow(known.size())], m_now);
                break;
            case 6:
                m_addrman.SelectAddress(rng.NextBelow(2) == 0);
                m_addrman.CollectAddresses(rng.NextBelow(50), rng.NextBelow(30));
                break;
            case 7:
                m_addrman.SettleTriedCollisions();
                m_addrman.PickCollisionToTest();
                break;
            case 8:
                if (!known.empty()) {
                    m_addrman.SetEntryServices(known[rng.NextBelow(known.size())],
                                               rng.NextBelow(16));
                }
                break;
            case 9:
                // Reached about once in 200 steps, so a normal run of 500 steps reloads only a few
                // times and a soak run about 50 times.
                if (rng.NextBelow(20) == 0) {
                    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
                    m_addrman.WriteToStream(s);
                    const size_t before_new = m_addrman.NewCount(),
                                 before_tried = m_addrman.TriedCount();
                    // Loads into the same manager, replacing what it holds. Only the table counts
                    // are compared, because an entry with several references comes back with one.
                    m_addrman.ReadFromStream(s);
                    EXPECT_EQ(m_addrman.NewCount(), before_new);
                    EXPECT_EQ(m_addrman.TriedCount(), before_tried);
                }
                break;
        }
        // Checked after each step, and fatal, so the reported step is the first one that broke an
        // invariant.
        ASSERT_EQ(m_addrman.CheckConsistency(), 0) << "step " << step;
    }
    // Both tables must have filled up by the end; otherwise the checks above would have run on an
    // almost empty manager.
    EXPECT_GT(m_addrman.TriedCount(), 20u);
    EXPECT_GT(m_addrman.NewCount(), 100u);
}

}  // namespace
