// CheckedBlockRecords: which stored block records this process found to
// match what their headers commit to (StoredBlockDamage), remembered by a
// fingerprint of their bytes, so that a later read of the same bytes needs
// the fingerprint only: checking a block's contents costs about as much as
// reading it (it hashes every transaction), the fingerprint a few percent.
// Damage changes the bytes and with them the fingerprint, and the read that
// meets it checks the block in full again.
//
// The fingerprint is a 64-bit hash built for speed, not against an
// adversary: the bytes of a record this process checked change only by
// damage, which no one chooses to match a fingerprint, and a change goes
// unseen with a chance of about 2^-64.
//
// The table has a fixed number of slots, chosen by block hash, and a slot
// keeps the record noted last: a record whose slot another took is checked
// in full again, which costs time only. Nothing is stored on disk: after a
// restart every record is checked in full at its first read.
//
// Thread safety: the members take the table's own lock, held while one slot
// is compared or written; it is taken after every other lock (no call is
// made under it).
#ifndef TARNVALE_CHECKED_BLOCK_RECORDS_H
#define TARNVALE_CHECKED_BLOCK_RECORDS_H

#include <flatfile.h>
#include <sync.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

class CheckedBlockRecords {
public:
    static constexpr size_t SLOTS = 4096;

    CheckedBlockRecords();
    CheckedBlockRecords(const CheckedBlockRecords&) = delete;
    CheckedBlockRecords& operator=(const CheckedBlockRecords&) = delete;

    // The fingerprint of a record's bytes.
    static uint64_t Fingerprint(std::span<const unsigned char> bytes);

    // Whether the record of block `hash` at `pos` was noted with this
    // fingerprint (and has not been displaced since).
    bool Holds(const uint256& hash, const FlatFilePos& pos, uint64_t fingerprint) const
        REQUIRES(!m_mutex);
    // Notes a record whose contents were found to match its header.
    void Note(const uint256& hash, const FlatFilePos& pos, uint64_t fingerprint) REQUIRES(!m_mutex);
    // Forgets every record (block files removed, a test's fresh start).
    void Clear() REQUIRES(!m_mutex);

private:
    struct Slot {
        uint256 hash;
        FlatFilePos pos;
        uint64_t fingerprint{0};
        bool used{false};
    };

    static size_t SlotOf(const uint256& hash);

    mutable Mutex m_mutex;
    std::vector<Slot> m_slots GUARDED_BY(m_mutex);
};

// The process's table, for the reads of block storage.
CheckedBlockRecords& CheckedStoredBlocks();

#endif  // TARNVALE_CHECKED_BLOCK_RECORDS_H
