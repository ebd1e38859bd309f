/*
 * Tracks which peers announced which transaction and picks one peer at a time to fetch each from.
 * An announcement is one row in a container with three orderings: by peer, by hash and by time.
 * CollectRequestable first applies the clock, which readies delayed rows and expires requests, and
 * then lists the peer's best candidates; the caller reports back through MarkRequested and
 * MarkResponded. When a selected row completes, the best ready row of the same hash takes its
 * place, and a hash with only completed rows left is forgotten. The public class takes m_mutex and
 * forwards to Impl, which does no locking.
 */
#include <crypto/siphash.h>
#include <random.h>
#include <txrequest.h>

#include <algorithm>
#include <boost/multi_index/indexed_by.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index/tag.hpp>
#include <boost/multi_index_container.hpp>
#include <boost/tuple/tuple.hpp>
#include <cassert>
#include <limits>
#include <map>
#include <tuple>
#include <unordered_map>

namespace {

// The numeric codes fix the order of the states within a hash.
enum class State : uint8_t {
    // Waits for its request time.
    CANDIDATE_DELAYED = 0,
    // Its time has come, but another announcement of the hash is selected.
    CANDIDATE_READY = 1,
    // The candidate to request next for its hash; CollectRequestable returns these.
    CANDIDATE_BEST = 2,
    // Asked for, and waiting for a response or the expiry.
    REQUESTED = 3,
    // Done with, but kept while the hash has open rows, so that the same peer announcing it again
    // is ignored.
    COMPLETED = 4,
};

using SequenceNumber = uint64_t;
using Priority = uint64_t;

struct Announcement {
    uint256 m_txhash;
    // DELAYED, READY, BEST: the earliest request time; REQUESTED: the
    // expiry; COMPLETED: meaningless.
    int64_t m_time;
    int64_t m_peer;
    // The four bit-fields take 59 + 1 + 1 + 3 = 64 bits; three bits hold state codes up to 7, so
    // the five states fit.
    SequenceNumber m_sequence : 59;
    bool m_preferred : 1;
    bool m_is_wtxid : 1;
    uint8_t m_state : 3;

    Announcement(const GenericTxId& gtxid, int64_t peer, bool preferred, int64_t reqtime,
                 SequenceNumber sequence)
        : m_txhash(gtxid.hash),
          m_time(reqtime),
          m_peer(peer),
          m_sequence(sequence),
          m_preferred(preferred),
          m_is_wtxid(gtxid.is_wtxid),
          m_state(static_cast<uint8_t>(State::CANDIDATE_DELAYED)) {}

    State GetState() const { return static_cast<State>(m_state); }
    // The state feeds the keys of all three orderings, so a stored announcement may be changed
    // only through Impl::Modify, which re-sorts it.
    void SetState(State state) { m_state = static_cast<uint8_t>(state); }
    // At most one announcement per hash is in one of these two states.
    bool IsSelected() const {
        return GetState() == State::CANDIDATE_BEST || GetState() == State::REQUESTED;
    }
    // For these states m_time is a moment still to come, at which SetTimePoint acts.
    bool IsWaiting() const {
        return GetState() == State::REQUESTED || GetState() == State::CANDIDATE_DELAYED;
    }
    bool IsSelectable() const {
        return GetState() == State::CANDIDATE_READY || GetState() == State::CANDIDATE_BEST;
    }
    GenericTxId ToGenTxId() const { return {m_is_wtxid, m_txhash}; }
};

// Preferred peers first; among equals a SipHash of (txhash, peer) under the
// tracker's keys.
class PriorityComputer {
public:
    // Deterministic trackers share fixed keys, so ties break the same way in every run; others
    // draw their own.
    explicit PriorityComputer(bool deterministic)
        : m_k0(deterministic ? 0 : RandomBelow(std::numeric_limits<uint64_t>::max())),
          m_k1(deterministic ? 0 : RandomBelow(std::numeric_limits<uint64_t>::max())) {}

    Priority operator()(const uint256& txhash, int64_t peer, bool preferred) const {
        const uint64_t low = SipHasher24(m_k0, m_k1)
                                 .AddBytes(txhash.data(), txhash.size())
                                 .AddWord(static_cast<uint64_t>(peer))
                                 .Finish() >>
                             1;
        // The shift above cleared bit 63 for the preferred flag. A preferred peer with low part 5
        // gets 2^63 + 5 and beats a non-preferred one, which reaches 2^63 - 1 at most.
        return low | static_cast<Priority>(preferred) << 63;
    }
    Priority operator()(const Announcement& ann) const {
        return operator()(ann.m_txhash, ann.m_peer, ann.m_preferred);
    }

private:
    uint64_t m_k0, m_k1;
};

// ByPeer: (peer, is best, txhash); unique.
struct ByPeer {};
using ByPeerView = std::tuple<int64_t, bool, const uint256&>;
// The flag gathers a peer's best candidates in one run behind its other rows. As it is part of the
// key, uniqueness alone would admit the same peer and hash once with each flag value;
// AddAnnouncement rules that out. The view refers to the row's hash, so it must not outlive the
// row.
struct ByPeerViewExtractor {
    using result_type = ByPeerView;
    result_type operator()(const Announcement& ann) const {
        return {ann.m_peer, ann.GetState() == State::CANDIDATE_BEST, ann.m_txhash};
    }
};

// ByTxHash: (txhash, state, priority of ready candidates, else 0).
struct ByTxHash {};
using ByTxHashView = std::tuple<const uint256&, State, Priority>;
class ByTxHashViewExtractor {
public:
    using result_type = ByTxHashView;
    explicit ByTxHashViewExtractor(const PriorityComputer& computer) : m_computer(computer) {}
    result_type operator()(const Announcement& ann) const {
        // Ready rows sort by ascending priority, which puts the strongest one directly before the
        // hash's selected row. ChangeAndReselect relies on that to find a successor with one step
        // back. Other states need no rank among themselves, so the hash computation is skipped.
        const Priority priority =
            ann.GetState() == State::CANDIDATE_READY ? m_computer(ann) : Priority{0};
        return ByTxHashView{ann.m_txhash, ann.GetState(), priority};
    }

private:
    const PriorityComputer& m_computer;
};

// ByTime: (time class, time): events to wait for first, then completed ones,
// then selectable candidates (whose time lies in the past).
struct ByTime {};
enum class WaitState : uint8_t { FUTURE_EVENT = 0, NO_EVENT = 1, PAST_EVENT = 2 };
WaitState GetWaitState(const Announcement& ann) {
    if (ann.IsWaiting()) return WaitState::FUTURE_EVENT;
    if (ann.IsSelectable()) return WaitState::PAST_EVENT;
    return WaitState::NO_EVENT;
}
using ByTimeView = std::pair<WaitState, int64_t>;
struct ByTimeViewExtractor {
    using result_type = ByTimeView;
    // The first row is thus the next event due, if there is one, and the last row is the
    // selectable candidate with the latest time, if there is one. SetTimePoint works on these two
    // ends only.
    result_type operator()(const Announcement& ann) const {
        return ByTimeView{GetWaitState(ann), ann.m_time};
    }
};

using Index = boost::multi_index_container<
    Announcement,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_unique<boost::multi_index::tag<ByPeer>, ByPeerViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTxHash>,
                                               ByTxHashViewExtractor>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTime>,
                                               ByTimeViewExtractor>>>;

template <typename Tag>
using Iter = typename Index::index<Tag>::type::iterator;

// Running counts of a peer's rows; candidates are what remains of the total after requested and
// completed ones.
struct PeerInfo {
    uint64_t m_total = 0;
    uint64_t m_completed = 0;
    uint64_t m_requested = 0;

    friend bool operator==(const PeerInfo& a, const PeerInfo& b) {
        return a.m_total == b.m_total && a.m_completed == b.m_completed &&
               a.m_requested == b.m_requested;
    }
};

// Rebuilds the counts from the rows for CheckConsistency. A peer without rows gets no entry, just
// as Erase drops the entry with a peer's last row.
std::unordered_map<int64_t, PeerInfo> RecomputePeerInfo(const Index& index) {
    std::unordered_map<int64_t, PeerInfo> ret;
    for (const Announcement& ann : index) {
        PeerInfo& info = ret[ann.m_peer];
        ++info.m_total;
        info.m_requested += ann.GetState() == State::REQUESTED;
        info.m_completed += ann.GetState() == State::COMPLETED;
    }
    return ret;
}

// Per hash, what the consistency check counts.
struct TxHashCounts {
    size_t m_candidate_delayed = 0;
    size_t m_candidate_ready = 0;
    size_t m_candidate_best = 0;
    size_t m_requested = 0;
    // The two starting values are the extremes, so that a missing best or ready candidate cannot
    // fail a comparison.
    Priority m_priority_candidate_best = std::numeric_limits<Priority>::max();
    Priority m_priority_best_candidate_ready = std::numeric_limits<Priority>::min();
    std::vector<int64_t> m_peers;
};

}  // namespace

class TxAnnouncementTracker::Impl {
public:
    explicit Impl(bool deterministic)
        : m_computer(deterministic),
          m_index(boost::make_tuple(
              boost::make_tuple(ByPeerViewExtractor(), std::less<ByPeerView>()),
              boost::make_tuple(ByTxHashViewExtractor(m_computer), std::less<ByTxHashView>()),
              boost::make_tuple(ByTimeViewExtractor(), std::less<ByTimeView>()))) {}

    void AddAnnouncement(int64_t peer, const GenericTxId& gtxid, bool preferred, int64_t reqtime) {
        // The unique key separates best from other rows, so the best form is looked up here; the
        // emplace below catches a duplicate in another state.
        if (m_index.get<ByPeer>().count(ByPeerView{peer, true, gtxid.hash})) return;
        // A new row starts delayed even if its request time has passed; the next SetTimePoint
        // promotes it.
        const auto ret =
            m_index.get<ByPeer>().emplace(gtxid, peer, preferred, reqtime, m_next_sequence);
        // Only the hash counts, so one peer's txid and wtxid announcements with equal hash values
        // would be one row.
        if (!ret.second) return;
        ++m_peerinfo[peer].m_total;
        // Advances for stored rows only; CollectRequestable sorts by it to return announcements in
        // order of arrival.
        ++m_next_sequence;
    }

    void MarkRequested(int64_t peer, const uint256& txhash, int64_t expiry) {
        // The expected case: the row is the best candidate, so no other row of the hash is
        // selected and it can become requested directly.
        auto it = m_index.get<ByPeer>().find(ByPeerView{peer, true, txhash});
        if (it == m_index.get<ByPeer>().end()) {
            it = m_index.get<ByPeer>().find(ByPeerView{peer, false, txhash});
            if (it == m_index.get<ByPeer>().end() || (it->GetState() != State::CANDIDATE_DELAYED &&
                                                      it->GetState() != State::CANDIDATE_READY)) {
                // Unknown, already requested or completed: nothing changes, so a repeated call
                // does not extend the expiry.
                return;
            }
            // Another peer's best or request gives way.
            auto it_old =
                m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_BEST, 0});
            // The bound skips delayed and ready rows and lands on the selected row, if the hash
            // has one. It may also land on a completed row, which neither branch touches, or on
            // another hash.
            if (it_old != m_index.get<ByTxHash>().end() && it_old->m_txhash == txhash) {
                if (it_old->GetState() == State::CANDIDATE_BEST) {
                    Modify<ByTxHash>(it_old,
                                     [](Announcement& a) { a.SetState(State::CANDIDATE_READY); });
                } else if (it_old->GetState() == State::REQUESTED) {
                    // Set directly rather than through MakeCompleted, which would promote a ready
                    // row although this announcement is about to take the place. With peer 1
                    // requested and peer 2 ready, marking peer 2 leaves 1 completed and 2
                    // requested.
                    Modify<ByTxHash>(it_old, [](Announcement& a) { a.SetState(State::COMPLETED); });
                }
            }
        }
        // State and time change in one step, since m_time turns from request time into expiry and
        // both decide the row's place by time.
        Modify<ByPeer>(it, [expiry](Announcement& a) {
            a.SetState(State::REQUESTED);
            a.m_time = expiry;
        });
    }

    void MarkResponded(int64_t peer, const uint256& txhash) {
        // The caller does not know whether the row is the best one, so both forms of the key are
        // tried. A row in any open state is completed, even one that was not requested.
        auto it = m_index.get<ByPeer>().find(ByPeerView{peer, false, txhash});
        if (it == m_index.get<ByPeer>().end()) {
            it = m_index.get<ByPeer>().find(ByPeerView{peer, true, txhash});
        }
        if (it != m_index.get<ByPeer>().end()) MakeCompleted(m_index.project<ByTxHash>(it));
    }

    void DropPeer(int64_t peer) {
        auto& index = m_index.get<ByPeer>();
        auto it = index.lower_bound(ByPeerView{peer, false, uint256()});
        while (it != index.end() && it->m_peer == peer) {
            // Completing may erase other peers' announcements of the hash,
            // never another one of this peer.
            auto it_next = std::next(it);
            // A row of another peer may vanish while this one completes, so an iterator to it
            // cannot be kept; the end serves as the stop mark.
            if (it_next != index.end() && it_next->m_peer != peer) it_next = index.end();
            // Completing first hands the hash over to another peer's ready candidate. True means
            // the row still exists and is removed here; false means it went with its whole hash.
            if (MakeCompleted(m_index.project<ByTxHash>(it))) Erase<ByPeer>(it);
            it = it_next;
        }
    }

    void DropTxHash(const uint256& txhash) {
        auto it =
            m_index.get<ByTxHash>().lower_bound(ByTxHashView{txhash, State::CANDIDATE_DELAYED, 0});
        // Rows of one hash are adjacent and delayed is the lowest state, so this covers the hash
        // in every state. No successor is chosen, because none remains.
        while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash) {
            it = Erase<ByTxHash>(it);
        }
    }

    std::vector<GenericTxId> CollectRequestable(
        int64_t peer, int64_t now, std::vector<std::pair<int64_t, GenericTxId>>* expired) {
        // Must run before the scan, as it decides which rows are best at `now`. It covers all
        // peers, so `expired` can name peers other than `peer`.
        SetTimePoint(now, expired);
        std::vector<const Announcement*> selected;
        // Starting at the flag value true skips the peer's other rows.
        auto it = m_index.get<ByPeer>().lower_bound(ByPeerView{peer, true, uint256()});
        while (it != m_index.get<ByPeer>().end() && it->m_peer == peer &&
               it->GetState() == State::CANDIDATE_BEST) {
            // The pointers stay valid because nothing below changes the index. The rows stay best,
            // so a second call returns them again until MarkRequested or another change.
            selected.push_back(&*it);
            ++it;
        }
        // The scan yields hash order; this restores the order of arrival.
        std::sort(selected.begin(), selected.end(),
                  [](const Announcement* a, const Announcement* b) {
                      return a->m_sequence < b->m_sequence;
                  });
        std::vector<GenericTxId> out;
        out.reserve(selected.size());
        for (const Announcement* ann : selected) out.push_back(ann->ToGenTxId());
        return out;
    }

    uint64_t Count(int64_t peer) const {
        const auto it = m_peerinfo.find(peer);
        return it == m_peerinfo.end() ? 0 : it->second.m_total;
    }
    uint64_t CountRequested(int64_t peer) const {
        const auto it = m_peerinfo.find(peer);
        return it == m_peerinfo.end() ? 0 : it->second.m_requested;
    }
    uint64_t CountCandidates(int64_t peer) const {
        const auto it = m_peerinfo.find(peer);
        if (it == m_peerinfo.end()) return 0;
        // Cannot wrap below zero: requested and completed are disjoint parts of the total.
        return it->second.m_total - it->second.m_requested - it->second.m_completed;
    }
    uint64_t Size() const { return m_index.size(); }

    void CheckConsistency() const {
        // Checks the running counts that Erase and Modify maintain against a full recount.
        assert(m_peerinfo == RecomputePeerInfo(m_index));
        std::map<uint256, TxHashCounts> table;
        for (const Announcement& ann : m_index) {
            TxHashCounts& info = table[ann.m_txhash];
            info.m_candidate_delayed += ann.GetState() == State::CANDIDATE_DELAYED;
            info.m_candidate_ready += ann.GetState() == State::CANDIDATE_READY;
            info.m_candidate_best += ann.GetState() == State::CANDIDATE_BEST;
            info.m_requested += ann.GetState() == State::REQUESTED;
            if (ann.GetState() == State::CANDIDATE_BEST) {
                info.m_priority_candidate_best = m_computer(ann);
            }
            if (ann.GetState() == State::CANDIDATE_READY) {
                info.m_priority_best_candidate_ready =
                    std::max(info.m_priority_best_candidate_ready, m_computer(ann));
            }
            info.m_peers.push_back(ann.m_peer);
        }
        for (auto& [hash, info] : table) {
            // A hash with nothing but completed rows must already have been forgotten by
            // MakeCompleted.
            assert(info.m_candidate_delayed + info.m_candidate_ready + info.m_candidate_best +
                       info.m_requested >
                   0);
            assert(info.m_candidate_best + info.m_requested <= 1);
            if (info.m_candidate_ready > 0) {
                // Ready rows may wait only behind a selected one; otherwise nobody would be asked
                // for the hash.
                assert(info.m_candidate_best + info.m_requested == 1);
            }
            if (info.m_candidate_ready && info.m_candidate_best) {
                // The best candidate must rank at least as high as the strongest ready one.
                assert(info.m_priority_candidate_best >= info.m_priority_best_candidate_ready);
            }
            std::sort(info.m_peers.begin(), info.m_peers.end());
            // After the sort, equal neighbours would mean that one peer holds two rows for this
            // hash.
            assert(std::adjacent_find(info.m_peers.begin(), info.m_peers.end()) ==
                   info.m_peers.end());
        }
    }

    // Holds right after SetTimePoint with the same `now`. A row added since then with a request
    // time already past would fail it, because it is still delayed. Completed rows are not
    // checked, as their time has no meaning.
    void CheckTimes(int64_t now) const {
        for (const Announcement& ann : m_index) {
            if (ann.IsWaiting()) {
                assert(ann.m_time > now);
            } else if (ann.IsSelectable()) {
                assert(ann.m_time <= now);
            }
        }
    }

private:
    template <typename Tag>
    Iter<Tag> Erase(Iter<Tag> it) {
        auto peerit = m_peerinfo.find(it->m_peer);
        // The counts are taken down while the row can still be read.
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        // Removing the entry at zero keeps the map from growing with peers that have left.
        if (--peerit->second.m_total == 0) m_peerinfo.erase(peerit);
        return m_index.get<Tag>().erase(it);
    }

    // Every change of state or time: the counts follow, and the record is
    // re-positioned in all three orders.
    template <typename Tag, typename Modifier>
    void Modify(Iter<Tag> it, Modifier modifier) {
        auto peerit = m_peerinfo.find(it->m_peer);
        peerit->second.m_completed -= it->GetState() == State::COMPLETED;
        peerit->second.m_requested -= it->GetState() == State::REQUESTED;
        // The iterator still refers to the same row afterwards, so the lines below see its new
        // state, though its neighbours may differ. Boost would erase a row whose new key collided
        // in the unique order; one row per peer and hash prevents that.
        m_index.get<Tag>().modify(it, std::move(modifier));
        peerit->second.m_completed += it->GetState() == State::COMPLETED;
        peerit->second.m_requested += it->GetState() == State::REQUESTED;
    }

    void PromoteCandidateReady(Iter<ByTxHash> it) {
        assert(it != m_index.get<ByTxHash>().end());
        assert(it->GetState() == State::CANDIDATE_DELAYED);
        // Made ready first so that it sorts among the ready rows by priority; the row after it
        // then tells what to do.
        Modify<ByTxHash>(it, [](Announcement& a) { a.SetState(State::CANDIDATE_READY); });
        auto it_next = std::next(it);
        // No ready row ranks higher and none is selected, so this one becomes best. If the next
        // row is a stronger ready one or a requested one, it stays ready.
        if (it_next == m_index.get<ByTxHash>().end() || it_next->m_txhash != it->m_txhash ||
            it_next->GetState() == State::COMPLETED) {
            Modify<ByTxHash>(it, [](Announcement& a) { a.SetState(State::CANDIDATE_BEST); });
        } else if (it_next->GetState() == State::CANDIDATE_BEST) {
            // If the best has priority 7 and the new row 9, they swap. The old best is demoted
            // first, so that the hash does not have two best rows even for a moment.
            if (m_computer(*it) > m_computer(*it_next)) {
                Modify<ByTxHash>(it_next,
                                 [](Announcement& a) { a.SetState(State::CANDIDATE_READY); });
                Modify<ByTxHash>(it, [](Announcement& a) { a.SetState(State::CANDIDATE_BEST); });
            }
        }
    }

    void ChangeAndReselect(Iter<ByTxHash> it, State new_state) {
        assert(new_state == State::COMPLETED || new_state == State::CANDIDATE_DELAYED);
        assert(it != m_index.get<ByTxHash>().end());
        // Only a selected row leaves a gap to fill. The successor is looked up before the row
        // moves, since its position is what identifies the neighbour: with rows ready 3, ready 8,
        // requested, the row with priority 8 becomes best.
        if (it->IsSelected() && it != m_index.get<ByTxHash>().begin()) {
            auto it_prev = std::prev(it);
            if (it_prev->m_txhash == it->m_txhash &&
                it_prev->GetState() == State::CANDIDATE_READY) {
                Modify<ByTxHash>(it_prev,
                                 [](Announcement& a) { a.SetState(State::CANDIDATE_BEST); });
            }
        }
        Modify<ByTxHash>(it, [new_state](Announcement& a) { a.SetState(new_state); });
    }

    bool IsOnlyNonCompleted(Iter<ByTxHash> it) {
        assert(it != m_index.get<ByTxHash>().end());
        assert(it->GetState() != State::COMPLETED);
        // Completed rows sort last, so any earlier row of the same hash is open; together with the
        // next row, the two neighbours decide the question without a scan.
        if (it != m_index.get<ByTxHash>().begin() && std::prev(it)->m_txhash == it->m_txhash) {
            return false;
        }
        if (std::next(it) != m_index.get<ByTxHash>().end() &&
            std::next(it)->m_txhash == it->m_txhash &&
            std::next(it)->GetState() != State::COMPLETED) {
            return false;
        }
        return true;
    }

    // Returns: whether the announcement still exists.
    bool MakeCompleted(Iter<ByTxHash> it) {
        assert(it != m_index.get<ByTxHash>().end());
        // Nothing to change, and the row still exists, which DropPeer relies on to erase it.
        if (it->GetState() == State::COMPLETED) return true;
        if (IsOnlyNonCompleted(it)) {
            // Nothing else of the hash is open: forget all of it.
            const uint256 txhash = it->m_txhash;
            // The row is the first of its hash here, so going forward takes it and the completed
            // rows behind it. With peer 1 completed and peer 2 requested, completing peer 2
            // removes both, and a later announcement of the hash starts afresh.
            do {
                it = Erase<ByTxHash>(it);
            } while (it != m_index.get<ByTxHash>().end() && it->m_txhash == txhash);
            return false;
        }
        // Other open rows remain, so this one is kept as completed and a ready row takes over if
        // this one was selected.
        ChangeAndReselect(it, State::COMPLETED);
        return true;
    }

    void SetTimePoint(int64_t now, std::vector<std::pair<int64_t, GenericTxId>>* expired) {
        if (expired) expired->clear();
        while (!m_index.empty()) {
            // Read anew each round, because the step below moves or erases the first row; that
            // also brings the loop to an end.
            auto it = m_index.get<ByTime>().begin();
            if (it->GetState() == State::CANDIDATE_DELAYED && it->m_time <= now) {
                PromoteCandidateReady(m_index.project<ByTxHash>(it));
            } else if (it->GetState() == State::REQUESTED && it->m_time <= now) {
                // Recorded before completing, which may erase the row.
                if (expired) expired->emplace_back(it->m_peer, it->ToGenTxId());
                MakeCompleted(m_index.project<ByTxHash>(it));
            } else {
                break;
            }
        }
        while (!m_index.empty()) {
            // A clock that stepped back: candidates wait again.
            auto it = std::prev(m_index.get<ByTime>().end());
            // A candidate with time 100 made ready at 120 is delayed again when `now` is 90. Going
            // back to delayed moves it away from the end, and a successor promoted in its place is
            // tested in a later round if its time also lies ahead.
            if (it->IsSelectable() && it->m_time > now) {
                ChangeAndReselect(m_index.project<ByTxHash>(it), State::CANDIDATE_DELAYED);
            } else {
                break;
            }
        }
    }

    SequenceNumber m_next_sequence{0};
    // Declared before the index, whose hash-order extractor keeps a reference to it; members are
    // built in declaration order and destroyed in reverse.
    const PriorityComputer m_computer;
    Index m_index;
    // Has an entry for a peer only while that peer has rows, so Erase and Modify can use the
    // lookup without testing it.
    std::unordered_map<int64_t, PeerInfo> m_peerinfo;
};

TxAnnouncementTracker::TxAnnouncementTracker(bool deterministic)
    : m_impl(std::make_unique<Impl>(deterministic)) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs for deleting it.
TxAnnouncementTracker::~TxAnnouncementTracker() = default;

void TxAnnouncementTracker::AddAnnouncement(int64_t peer, const GenericTxId& gtxid, bool preferred,
                                            int64_t reqtime) {
    LOCK(m_mutex);
    m_impl->AddAnnouncement(peer, gtxid, preferred, reqtime);
}
void TxAnnouncementTracker::MarkRequested(int64_t peer, const uint256& txhash, int64_t expiry) {
    LOCK(m_mutex);
    m_impl->MarkRequested(peer, txhash, expiry);
}
void TxAnnouncementTracker::MarkResponded(int64_t peer, const uint256& txhash) {
    LOCK(m_mutex);
    m_impl->MarkResponded(peer, txhash);
}
void TxAnnouncementTracker::DropPeer(int64_t peer) {
    LOCK(m_mutex);
    m_impl->DropPeer(peer);
}
void TxAnnouncementTracker::DropTxHash(const uint256& txhash) {
    LOCK(m_mutex);
    m_impl->DropTxHash(txhash);
}
void TxAnnouncementTracker::DropTxHashes(std::span<const uint256> txhashes) {
    LOCK(m_mutex);
    // In a block download nothing is announced: one test instead of a
    // search per hash.
    if (m_impl->Size() == 0) return;
    // The lock is held across the whole batch, so other callers see all of these hashes dropped or
    // none.
    for (const uint256& txhash : txhashes) m_impl->DropTxHash(txhash);
}
std::vector<GenericTxId> TxAnnouncementTracker::CollectRequestable(
    int64_t peer, int64_t now, std::vector<std::pair<int64_t, GenericTxId>>* expired) {
    LOCK(m_mutex);
    return m_impl->CollectRequestable(peer, now, expired);
}
uint64_t TxAnnouncementTracker::Count(int64_t peer) const {
    LOCK(m_mutex);
    return m_impl->Count(peer);
}
uint64_t TxAnnouncementTracker::CountRequested(int64_t peer) const {
    LOCK(m_mutex);
    return m_impl->CountRequested(peer);
}
uint64_t TxAnnouncementTracker::CountCandidates(int64_t peer) const {
    LOCK(m_mutex);
    return m_impl->CountCandidates(peer);
}
// Counts the rows of all peers, completed ones included.
uint64_t TxAnnouncementTracker::Size() const {
    LOCK(m_mutex);
    return m_impl->Size();
}
void TxAnnouncementTracker::CheckConsistency() const {
    LOCK(m_mutex);
    m_impl->CheckConsistency();
}
void TxAnnouncementTracker::CheckTimes(int64_t now) const {
    LOCK(m_mutex);
    m_impl->CheckTimes(now);
}
