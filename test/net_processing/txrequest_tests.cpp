// The transaction request tracker: its states as scenarios, and a long
// random run against a small reference model.
#include <crypto/siphash.h>
#include <gtest/gtest.h>
#include <random.h>
#include <txrequest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

namespace {

// The low 16 bits of `n` fill the first two bytes, so values from 0 to 65535 give distinct hashes:
// 258 gives bytes 2 and 1. The fixed last byte keeps `Hash(0)` from being all zero.
uint256 Hash(int n) {
    uint256 h;
    h.data()[0] = static_cast<uint8_t>(n);
    h.data()[1] = static_cast<uint8_t>(n >> 8);
    h.data()[31] = 0x5a;
    return h;
}

// `Txid(n)` and `Wtxid(n)` carry the same hash and differ only in the flag, which lets a test
// announce one hash under both kinds.
GenericTxId Txid(int n) { return {false, Hash(n)}; }
GenericTxId Wtxid(int n) { return {true, Hash(n)}; }

// The priority of the deterministic tracker (keys 0, 0), computed here.
uint64_t Priority(const uint256& hash, int64_t peer, bool preferred) {
    // The shift clears bit 63 and leaves it free for the preferred flag.
    const uint64_t low =
        SipHasher24(0, 0).AddBytes(hash.data(), 32).AddWord(static_cast<uint64_t>(peer)).Finish() >>
        1;
    // With the flag in the top bit, the weakest preferred peer (2^63) still beats the strongest
    // other one (2^63 - 1). This must stay equal to the tracker's own formula, or `WhoIsBest` and
    // the model pick other winners.
    return low | uint64_t{preferred} << 63;
}

// Keeps the order and drops the kind of id, so a test that cares about `is_wtxid` has to check it
// separately.
std::vector<uint256> Hashes(const std::vector<GenericTxId>& ids) {
    std::vector<uint256> out;
    for (const auto& id : ids) out.push_back(id.hash);
    return out;
}

class TrackerTest : public ::testing::Test {
protected:
    // Deterministic, so that `Priority` can predict which of several peers wins.
    TxAnnouncementTracker m_tracker{true};
    // Collecting is not a pure read: it also expires requests and moves announcements between
    // states as of `now`. The checks therefore run after it, and `CheckTimes` gets the same `now`.
    std::vector<uint256> Collect(int64_t peer, int64_t now) {
        auto out = Hashes(m_tracker.CollectRequestable(peer, now, &m_expired));
        m_tracker.CheckConsistency();
        m_tracker.CheckTimes(now);
        return out;
    }
    // Holds what the latest `Collect` reported, not a running total; a direct call to
    // `CollectRequestable` without the third argument leaves it as it was.
    std::vector<std::pair<int64_t, GenericTxId>> m_expired;
    using H = std::vector<uint256>;
};

TEST_F(TrackerTest, OneAnnouncementPerPeerAndHash) {
    m_tracker.AddAnnouncement(1, Txid(1), false, 0);
    // Ignored although it is preferred, so a repeat can't raise a peer's priority either.
    m_tracker.AddAnnouncement(1, Wtxid(1), true, 0);  // the other kind of id: still ignored
    m_tracker.AddAnnouncement(1, Txid(2), false, 0);
    EXPECT_EQ(m_tracker.Count(1), 2u);
    EXPECT_EQ(m_tracker.Size(), 2u);
    const auto ids = m_tracker.CollectRequestable(1, 10);
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_FALSE(ids[0].is_wtxid);  // the first announcement's kind
    // Also a best candidate, and a requested one, refuse a second.
    m_tracker.AddAnnouncement(1, Txid(1), false, 0);
    // From here hash 1 is a best candidate and hash 2 a requested one, so the repeats before and
    // after this line cover both states.
    m_tracker.MarkRequested(1, Hash(2), 100);
    m_tracker.AddAnnouncement(1, Txid(2), false, 0);
    EXPECT_EQ(m_tracker.Count(1), 2u);
    EXPECT_EQ(m_tracker.CountRequested(1), 1u);
    EXPECT_EQ(m_tracker.CountCandidates(1), 1u);
}

TEST_F(TrackerTest, RequestableFromTheNextCollectAtItsTime) {
    m_tracker.AddAnnouncement(1, Txid(1), false, 100);
    m_tracker.AddAnnouncement(1, Txid(2), false, 0);  // already due
    // The time is inclusive: an announcement for 100 is withheld at 99 and offered at 100.
    EXPECT_EQ(Collect(1, 99), H{Hash(2)});
    // Hash 1 comes first because it was announced first, although hash 2 was ready earlier. The
    // extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(Collect(1, 100), (H{Hash(1), Hash(2)}));
    // In the peer's order, not in hash order.
    m_tracker.AddAnnouncement(2, Txid(9), false, 0);
    m_tracker.AddAnnouncement(2, Txid(3), false, 0);
    m_tracker.AddAnnouncement(2, Txid(5), false, 0);
    EXPECT_EQ(Collect(2, 100), (H{Hash(9), Hash(3), Hash(5)}));
}

TEST_F(TrackerTest, WhoIsBest) {
    // Preferred beats everything; between equals the salted hash decides.
    const uint256 h = Hash(7);
    // The winner is computed rather than written down, as it depends on the hash; the two peers
    // add up to 7, which gives the loser.
    const int64_t winner = Priority(h, 3, false) > Priority(h, 4, false) ? 3 : 4;
    const int64_t loser = 7 - winner;
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, bool>> peers;  // (peer, preferred), in announcement order
        int64_t best;
    } cases[] = {
        {"preferred second", {{1, false}, {2, true}}, 2},
        {"preferred first", {{2, true}, {1, false}}, 2},
        {"salted hash", {{loser, false}, {winner, false}}, winner},
        {"salted hash, other order", {{winner, false}, {loser, false}}, winner},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TxAnnouncementTracker tracker(true);
        for (const auto& [peer, preferred] : c.peers) {
            tracker.AddAnnouncement(peer, {false, h}, preferred, 50);
        }
        // Each peer is asked in turn and only the best may get the hash. Nothing is marked
        // requested in between, so an earlier question doesn't change a later answer.
        for (const auto& [peer, preferred] : c.peers) {
            EXPECT_EQ(tracker.CollectRequestable(peer, 50).size(), peer == c.best ? 1u : 0u);
        }
        tracker.CheckConsistency();
    }
}

TEST_F(TrackerTest, LaterBetterCandidateDisplacesOnlyAnUnrequestedBest) {
    m_tracker.AddAnnouncement(1, Txid(1), false, 0);
    m_tracker.AddAnnouncement(2, Txid(1), true, 20);
    // At 10 the preferred announcement is still delayed until 20, so the other peer is best for
    // now.
    EXPECT_EQ(Collect(1, 10), H{Hash(1)});
    EXPECT_EQ(Collect(1, 20), H{});  // the preferred one became best
    EXPECT_EQ(Collect(2, 20), H{Hash(1)});
    // Once requested, nothing displaces it until it completes or expires.
    TxAnnouncementTracker t(true);
    t.AddAnnouncement(1, Txid(1), false, 0);
    t.AddAnnouncement(2, Txid(1), true, 20);
    ASSERT_EQ(t.CollectRequestable(1, 10).size(), 1u);
    t.MarkRequested(1, Hash(1), 1000);
    // Peer 2 is preferred and its time has passed, yet the request open until 1000 holds the hash
    // back from everyone, the requested peer included.
    EXPECT_TRUE(t.CollectRequestable(2, 30).empty());
    EXPECT_TRUE(t.CollectRequestable(1, 30).empty());
    // The answer completes peer 1's announcement only; the hash lives on because peer 2's is still
    // open.
    t.MarkResponded(1, Hash(1));
    EXPECT_EQ(t.CollectRequestable(2, 30).size(), 1u);
    t.CheckConsistency();
}

TEST_F(TrackerTest, ExpiryIsReportedOnceAndHandsOver) {
    m_tracker.AddAnnouncement(1, Wtxid(1), true, 0);
    m_tracker.AddAnnouncement(2, Wtxid(1), false, 0);
    ASSERT_EQ(Collect(1, 0), H{Hash(1)});
    m_tracker.MarkRequested(1, Hash(1), 50);
    EXPECT_EQ(Collect(2, 49), H{});
    EXPECT_TRUE(m_expired.empty());
    // Expiry is inclusive too, and a collect for one peer expires the requests of the others: peer
    // 1's ends at 50 while peer 2 is being asked.
    EXPECT_EQ(Collect(2, 50), H{Hash(1)});  // the other peer's, in the same pass
    ASSERT_EQ(m_expired.size(), 1u);
    EXPECT_EQ(m_expired[0].first, 1);
    EXPECT_TRUE(m_expired[0].second.is_wtxid);
    EXPECT_EQ(m_expired[0].second.hash, Hash(1));
    // Being offered a hash changes nothing by itself; it is offered again until it is marked
    // requested.
    EXPECT_EQ(Collect(2, 60), H{Hash(1)});
    EXPECT_TRUE(m_expired.empty());  // reported once
    // The last open request expiring forgets the hash: a new one starts afresh.
    m_tracker.MarkRequested(2, Hash(1), 70);
    // Called for its effect: peer 1's announcement is already completed and peer 2's expires now,
    // which leaves nothing open for the hash.
    Collect(2, 70);
    EXPECT_EQ(m_tracker.Size(), 0u);
    // Had the completed announcement of peer 1 been kept, this one would be ignored as a repeat.
    m_tracker.AddAnnouncement(1, Wtxid(1), true, 80);
    EXPECT_EQ(Collect(1, 80), H{Hash(1)});
}

TEST_F(TrackerTest, AnswersCompleteAndTheLastForgetsTheHash) {
    m_tracker.AddAnnouncement(1, Txid(1), false, 0);
    m_tracker.AddAnnouncement(2, Txid(1), false, 0);
    m_tracker.AddAnnouncement(3, Txid(1), false, 0);
    Collect(1, 0);
    // The announcement is completed but still stored, which is why the size stays at 3 while the
    // peer's candidates fall to 0.
    m_tracker.MarkResponded(2, Hash(1));  // a "notfound" from a non-requested peer
    EXPECT_EQ(m_tracker.Size(), 3u);
    EXPECT_EQ(m_tracker.CountCandidates(2), 0u);
    m_tracker.MarkResponded(1, Hash(1));
    m_tracker.CheckConsistency();
    EXPECT_EQ(m_tracker.Size(), 3u);
    // Peer 3 held the last open announcement, so all three go at once.
    m_tracker.MarkResponded(3, Hash(1));
    EXPECT_EQ(m_tracker.Size(), 0u);  // completed ones go with the last open one
    EXPECT_EQ(m_tracker.Count(1), 0u);
    m_tracker.MarkResponded(3, Hash(1));  // unknown now: nothing
    m_tracker.CheckConsistency();
}

TEST_F(TrackerTest, DroppingAPeerHandsItsHashesOn) {
    m_tracker.AddAnnouncement(1, Txid(1), true, 0);
    m_tracker.AddAnnouncement(2, Txid(1), false, 0);
    m_tracker.AddAnnouncement(1, Txid(2), false, 0);  // only peer 1 has this one
    ASSERT_EQ(Collect(1, 0), (H{Hash(1), Hash(2)}));
    m_tracker.MarkRequested(1, Hash(1), 100);
    // Peer 1 leaves with a request in flight. Hash 1 passes to peer 2 without waiting for the
    // expiry at 100, and hash 2 disappears with its only announcer.
    m_tracker.DropPeer(1);
    m_tracker.CheckConsistency();
    EXPECT_EQ(m_tracker.Count(1), 0u);
    EXPECT_EQ(m_tracker.Size(), 1u);
    EXPECT_EQ(Collect(2, 1), H{Hash(1)});
    m_tracker.DropPeer(2);
    EXPECT_EQ(m_tracker.Size(), 0u);
    m_tracker.AddAnnouncement(3, Txid(5), false, 0);
    m_tracker.AddAnnouncement(4, Txid(5), false, 0);
    // Unlike an answer, this removes the hash for all its peers, whatever is still open.
    m_tracker.DropTxHash(Hash(5));
    EXPECT_EQ(m_tracker.Size(), 0u);
    m_tracker.CheckConsistency();
}

TEST_F(TrackerTest, ClockSteppingBack) {
    m_tracker.AddAnnouncement(1, Txid(1), true, 100);
    m_tracker.AddAnnouncement(2, Txid(1), false, 10);
    EXPECT_EQ(Collect(1, 100), H{Hash(1)});
    // Peer 1's time of 100 lies ahead again, so it loses its place as best although it was offered
    // the hash before.
    EXPECT_EQ(Collect(1, 50), H{});         // back to delayed
    EXPECT_EQ(Collect(2, 50), H{Hash(1)});  // the ready one became best
    // At 5 both announcements are delayed; at 100 both are ready and the preferred one wins again.
    EXPECT_EQ(Collect(2, 5), H{});
    EXPECT_EQ(Collect(1, 100), H{Hash(1)});
}

TEST_F(TrackerTest, MarkRequestedOnlyOnCandidates) {
    m_tracker.AddAnnouncement(1, Txid(1), false, 0);
    m_tracker.AddAnnouncement(2, Txid(1), false, 1000);  // still delayed
    Collect(1, 0);
    m_tracker.MarkRequested(3, Hash(1), 50);  // never announced by 3
    m_tracker.MarkRequested(1, Hash(9), 50);  // never announced at all
    EXPECT_EQ(m_tracker.CountRequested(1) + m_tracker.CountRequested(3), 0u);
    m_tracker.MarkRequested(1, Hash(1), 50);
    // If this replaced the expiry, the collect at 50 below would report nothing.
    m_tracker.MarkRequested(1, Hash(1), 500);  // already requested: its expiry stays
    Collect(1, 50);
    EXPECT_EQ(m_expired.size(), 1u);
    // A delayed candidate may be requested; it takes over another's request.
    TxAnnouncementTracker t(true);
    t.AddAnnouncement(1, Txid(1), false, 0);
    t.AddAnnouncement(2, Txid(1), false, 1000);
    t.CollectRequestable(1, 0);
    t.MarkRequested(1, Hash(1), 100);
    // Peer 1's request is completed, not returned to candidate, so a hash has one open request at
    // most and peer 1 can't be requested again.
    t.MarkRequested(2, Hash(1), 200);
    EXPECT_EQ(t.CountRequested(1), 0u);
    EXPECT_EQ(t.CountRequested(2), 1u);
    t.MarkRequested(1, Hash(1), 300);  // completed: nothing
    EXPECT_EQ(t.CountRequested(1), 0u);
    t.CheckConsistency();
}

// The reference: the same rules over plain lists, with no indexes and no
// stored states beyond candidate, requested and done.
class ModelTracker {
public:
    // The peer alone decides what is a repeat, whichever kind of id it used. The sequence number
    // runs across all hashes, which later gives the order of a peer's announcements.
    void Add(int64_t peer, const GenericTxId& id, bool preferred, int64_t time) {
        auto& anns = m_hashes[id.hash];
        for (const Ann& a : anns) {
            if (a.peer == peer) return;
        }
        anns.push_back({peer, id, preferred, time, CANDIDATE, m_sequence++});
    }
    void Requested(int64_t peer, const uint256& hash, int64_t expiry) {
        Ann* mine = Find(peer, hash);
        // This has to come before the loop: a request that is refused must not complete another
        // peer's.
        if (!mine || mine->state != CANDIDATE) return;
        for (Ann& a : m_hashes[hash]) {
            if (a.state == REQUESTED) a.state = DONE;
        }
        mine->state = REQUESTED;
        // The field changes its meaning here, from the earliest time to request to the time of
        // expiry.
        mine->time = expiry;
    }
    void Responded(int64_t peer, const uint256& hash) {
        if (Ann* a = Find(peer, hash)) a->state = DONE;
        Purge();
    }
    // May leave a hash with an empty list; `Purge` removes those as well, since an empty list has
    // nothing open.
    void DropPeer(int64_t peer) {
        for (auto& [hash, anns] : m_hashes) {
            anns.erase(std::remove_if(anns.begin(), anns.end(),
                                      [&](const Ann& a) { return a.peer == peer; }),
                       anns.end());
        }
        Purge();
    }
    void DropHash(const uint256& hash) { m_hashes.erase(hash); }
    // Expires requests for all peers first, then forgets finished hashes, then picks for `peer`.
    // In this order a request that expires now frees its hash for another peer in the same call.
    std::vector<GenericTxId> Collect(int64_t peer, int64_t now,
                                     std::vector<std::pair<int64_t, GenericTxId>>& expired) {
        expired.clear();
        for (auto& [hash, anns] : m_hashes) {
            for (Ann& a : anns) {
                if (a.state == REQUESTED && a.time <= now) {
                    a.state = DONE;
                    expired.emplace_back(a.peer, a.id);
                }
            }
        }
        Purge();
        // These point into the lists in `m_hashes`, so nothing may add or remove announcements
        // until the result is copied out.
        std::vector<const Ann*> picked;
        for (const auto& [hash, anns] : m_hashes) {
            const Ann* best = nullptr;
            bool requested = false;
            for (const Ann& a : anns) {
                requested |= a.state == REQUESTED;
                // Readiness is worked out from `now` on each call and never stored, so a clock
                // that steps back needs no special handling.
                if (a.state == CANDIDATE && a.time <= now &&
                    (!best || Priority(hash, a.peer, a.preferred) >
                                  Priority(hash, best->peer, best->preferred))) {
                    best = &a;
                }
            }
            // The best is chosen among all peers before comparing with `peer`; a peer with a lower
            // priority gets nothing, even if it is the only one asking.
            if (!requested && best && best->peer == peer) picked.push_back(best);
        }
        // The map yields hashes in hash order, while the tracker promises the order of
        // announcement.
        std::sort(picked.begin(), picked.end(),
                  [](const Ann* a, const Ann* b) { return a->sequence < b->sequence; });
        std::vector<GenericTxId> out;
        for (const Ann* a : picked) out.push_back(a->id);
        return out;
    }
    // (total, requested, candidates) of a peer, and the number stored.
    std::tuple<uint64_t, uint64_t, uint64_t> Counts(int64_t peer) const {
        // Completed announcements count in the total only: one requested, one candidate and one
        // done give 3, 1 and 1.
        uint64_t total = 0, requested = 0, candidates = 0;
        for (const auto& [hash, anns] : m_hashes) {
            for (const Ann& a : anns) {
                if (a.peer != peer) continue;
                ++total;
                requested += a.state == REQUESTED;
                candidates += a.state == CANDIDATE;
            }
        }
        return {total, requested, candidates};
    }
    size_t Size() const {
        size_t n = 0;
        for (const auto& [hash, anns] : m_hashes) n += anns.size();
        return n;
    }

private:
    // Delayed, ready and best are not states here; `Collect` derives them from the time and the
    // priority.
    enum State { CANDIDATE, REQUESTED, DONE };
    struct Ann {
        int64_t peer;
        GenericTxId id;
        bool preferred;
        // For a candidate the earliest time to request it, for a requested one its expiry; not
        // read once done.
        int64_t time;
        State state;
        uint64_t sequence;
    };
    // `Add` allows one announcement per peer and hash, so the first match is the only one. The
    // pointer holds until the list changes.
    Ann* Find(int64_t peer, const uint256& hash) {
        auto it = m_hashes.find(hash);
        if (it == m_hashes.end()) return nullptr;
        for (Ann& a : it->second) {
            if (a.peer == peer) return &a;
        }
        return nullptr;
    }
    // A hash with nothing open is forgotten.
    void Purge() {
        for (auto it = m_hashes.begin(); it != m_hashes.end();) {
            const bool open = std::any_of(it->second.begin(), it->second.end(),
                                          [](const Ann& a) { return a.state != DONE; });
            // `erase` returns the next element, so the loop must not advance on its own.
            it = open ? std::next(it) : m_hashes.erase(it);
        }
    }
    std::map<uint256, std::vector<Ann>> m_hashes;
    uint64_t m_sequence{0};
};

// Makes two expiry reports comparable whatever order each side found them in; only the contents
// have to agree.
std::vector<std::tuple<int64_t, bool, uint256>> Sorted(
    const std::vector<std::pair<int64_t, GenericTxId>>& list) {
    std::vector<std::tuple<int64_t, bool, uint256>> out;
    for (const auto& [peer, id] : list) out.emplace_back(peer, id.is_wtxid, id.hash);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(TrackerRandom, SameRequestsAtTheSameTimesAsTheModel) {
    // The variable only has to be set, its value is not read. The short run makes 100 times 400
    // steps.
    const int runs = std::getenv("TARNVALE_TEST_SOAK") ? 2000 : 100;
    FastRng rng(true);
    for (int run = 0; run < runs; ++run) {
        TxAnnouncementTracker tracker(true);
        ModelTracker model;
        int64_t now = 1000;
        std::vector<std::pair<int64_t, GenericTxId>> expired, model_expired;
        // Refilled by each collect and not updated by other steps, so an entry may be answered,
        // dropped or requested by the time it is used. Both sides must treat such a request alike.
        std::vector<std::pair<int64_t, uint256>> offered;  // what Collect returned
        for (int step = 0; step < 400; ++step) {
            SCOPED_TRACE(testing::Message() << "run " << run << " step " << step);
            // Six peers and twelve hashes give only 72 pairs, so repeats and competing peers come
            // up often.
            const int64_t peer = static_cast<int64_t>(rng.NextBelow(6));
            const uint256 hash = Hash(static_cast<int>(rng.NextBelow(12)));
            switch (rng.NextBelow(12)) {
                case 0:
                case 1:
                case 2:
                case 3: {
                    const GenericTxId id{rng.NextBelow(2) == 0, hash};
                    const bool preferred = rng.NextBelow(3) == 0;
                    // From 20 before `now` to 59 after it, so that some announcements are due at
                    // once and others delayed.
                    const int64_t time = now + static_cast<int64_t>(rng.NextBelow(80)) - 20;
                    tracker.AddAnnouncement(peer, id, preferred, time);
                    model.Add(peer, id, preferred, time);
                    break;
                }
                case 4:
                case 5:
                    // Three times in four an offered pair is requested, if there is one; otherwise
                    // a random pair, which may be unknown, delayed or completed.
                    if (!offered.empty() && rng.NextBelow(4) != 0) {
                        const auto& [p, h] = offered[rng.NextBelow(offered.size())];
                        const int64_t expiry = now + 1 + static_cast<int64_t>(rng.NextBelow(80));
                        tracker.MarkRequested(p, h, expiry);
                        model.Requested(p, h, expiry);
                    } else {
                        tracker.MarkRequested(peer, hash, now + 40);
                        model.Requested(peer, hash, now + 40);
                    }
                    break;
                case 6:
                    tracker.MarkResponded(peer, hash);
                    model.Responded(peer, hash);
                    break;
                case 7:
                    // Drops are kept rare, as they would empty the tracker: one in eight here
                    // drops a peer, 7 in 64 a hash, and the rest do nothing.
                    if (rng.NextBelow(8) == 0) {
                        tracker.DropPeer(peer);
                        model.DropPeer(peer);
                    } else if (rng.NextBelow(8) == 0) {
                        tracker.DropTxHash(hash);
                        model.DropHash(hash);
                    }
                    break;
                default: {
                    // Time moves on, now and then a little back.
                    now += static_cast<int64_t>(rng.NextBelow(40));
                    // Taken off after the advance, so a step changes the time by anything from -29
                    // to +39.
                    if (rng.NextBelow(10) == 0) now -= static_cast<int64_t>(rng.NextBelow(30));
                    const auto got = tracker.CollectRequestable(peer, now, &expired);
                    const auto want = model.Collect(peer, now, model_expired);
                    // Order counts here. An assertion stops the run at the first difference, as
                    // both sides would drift further apart after it.
                    ASSERT_EQ(Hashes(got), Hashes(want));
                    for (size_t i = 0; i < got.size(); ++i) {
                        ASSERT_EQ(got[i].is_wtxid, want[i].is_wtxid);
                    }
                    ASSERT_EQ(Sorted(expired), Sorted(model_expired));
                    tracker.CheckTimes(now);
                    offered.clear();
                    for (const auto& id : got) offered.emplace_back(peer, id.hash);
                    break;
                }
            }
            tracker.CheckConsistency();
            ASSERT_EQ(tracker.Size(), model.Size());
            // Covers the whole range that `peer` is drawn from; widen both together.
            for (int64_t p = 0; p < 6; ++p) {
                const auto [total, requested, candidates] = model.Counts(p);
                ASSERT_EQ(tracker.Count(p), total);
                ASSERT_EQ(tracker.CountRequested(p), requested);
                ASSERT_EQ(tracker.CountCandidates(p), candidates);
            }
        }
    }
}

}  // namespace
