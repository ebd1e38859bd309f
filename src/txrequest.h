// The transaction request tracker: which peers announced which
// transactions, from which peer and when each is requested, which requests
// are outstanding, and when a transaction can be forgotten.
//
// One announcement per (peer, hash); each is in one state:
//   CANDIDATE_DELAYED  may not be requested before its time
//   CANDIDATE_READY    may be requested, but another one of the hash is
//                      preferred or already requested
//   CANDIDATE_BEST     the one of its hash the next request names
//   REQUESTED          requested; waiting until its time (the expiry)
//   COMPLETED          answered, not found, expired or superseded; kept only
//                      while other announcements of the hash are open
// Per hash at most one announcement is BEST or REQUESTED; the best is the
// ready candidate of highest priority: preferred peers first, then a salted
// hash of (txhash, peer), so the choice cannot be steered by a peer and is
// stable. When the last open announcement of a hash completes, the hash and
// every announcement of it are forgotten.
//
// The tracker is a plain data structure: no thread, no lock, no clock (every
// caller passes the time, in microseconds), no input or output. Each
// operation costs logarithmic time per announcement it touches.
//
// Errors: none are reported; unknown peers and hashes are ignored and count
// 0. CheckConsistency and CheckTimes, and the internal preconditions, stop
// the program (assertion) on a broken invariant.
//
// Thread safety: each call holds the tracker's own lock, so a single call is
// safe from any thread. A sequence of calls that must see one state (a count
// and then an add) is the owner's to serialise: the peer manager makes those
// under the main lock, and drops the hashes of a connected block without it.
#ifndef TARNVALE_TXREQUEST_H
#define TARNVALE_TXREQUEST_H

#include <protocol.h>
#include <sync.h>
#include <uint256.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class TxAnnouncementTracker {
public:
    // With deterministic set, both priority keys are 0 (reproducible
    // choices, for tests); the node uses random keys.
    explicit TxAnnouncementTracker(bool deterministic = false);
    ~TxAnnouncementTracker();
    TxAnnouncementTracker(const TxAnnouncementTracker&) = delete;
    TxAnnouncementTracker& operator=(const TxAnnouncementTracker&) = delete;

    // A new announcement, delayed until reqtime; ignored when the peer
    // already announced the hash (by either kind of id).
    void AddAnnouncement(int64_t peer, const GenericTxId& gtxid, bool preferred, int64_t reqtime)
        REQUIRES(!m_mutex);
    // The hash was requested from the peer, to be answered before expiry.
    // Ignored unless the peer's announcement of it is a candidate.
    void MarkRequested(int64_t peer, const uint256& txhash, int64_t expiry) REQUIRES(!m_mutex);
    // The peer answered for the hash (a transaction or "notfound").
    void MarkResponded(int64_t peer, const uint256& txhash) REQUIRES(!m_mutex);
    // Removes the peer's announcements, handing their hashes to other peers.
    void DropPeer(int64_t peer) REQUIRES(!m_mutex);
    // Removes every announcement of the hash.
    void DropTxHash(const uint256& txhash) REQUIRES(!m_mutex);
    // DropTxHash of each, under one lock.
    void DropTxHashes(std::span<const uint256> txhashes) REQUIRES(!m_mutex);
    // Advances to now: due candidates become requestable, expired requests
    // complete (and are listed in expired, when given, as (peer, id)), and
    // candidates whose time lies after now wait again. Returns what to
    // request from the peer now, in the order the peer announced them.
    std::vector<GenericTxId> CollectRequestable(
        int64_t peer, int64_t now, std::vector<std::pair<int64_t, GenericTxId>>* expired = nullptr)
        REQUIRES(!m_mutex);

    // The peer's announcements: all, requested, and open candidates.
    uint64_t Count(int64_t peer) const REQUIRES(!m_mutex);
    uint64_t CountRequested(int64_t peer) const REQUIRES(!m_mutex);
    uint64_t CountCandidates(int64_t peer) const REQUIRES(!m_mutex);
    uint64_t Size() const REQUIRES(!m_mutex);

    // Diagnosis: every invariant, and (right after CollectRequestable with
    // the same now) the time invariants.
    void CheckConsistency() const REQUIRES(!m_mutex);
    void CheckTimes(int64_t now) const REQUIRES(!m_mutex);

private:
    class Impl;
    mutable Mutex m_mutex;
    // The pointer is set once at construction; the tables behind it are the
    // lock's.
    std::unique_ptr<Impl> m_impl PT_GUARDED_BY(m_mutex);
};

#endif  // TARNVALE_TXREQUEST_H
