#include <checked_block_records.h>
#include <crypto/common.h>

#include <bit>

namespace {

constexpr uint64_t MULTIPLIER = 0xa0761d6478bd642f;
constexpr uint64_t LANE_SEEDS[4] = {0x243f6a8885a308d3, 0x13198a2e03707344, 0xa4093822299f31d0,
                                    0x082efa98ec4e6c89};

// One step of a lane: the two halves of the full product folded, so that
// every bit of the word reaches every bit of the lane (a plain 64-bit
// product carries a bit only upwards, and two changes could cancel).
inline uint64_t Step(uint64_t lane, uint64_t word) {
    const unsigned __int128 product =
        static_cast<unsigned __int128>(lane ^ word) * static_cast<unsigned __int128>(MULTIPLIER);
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// A bijection that spreads each bit over the whole word.
inline uint64_t Finish(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccd;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53;
    h ^= h >> 33;
    return h;
}

}  // namespace

CheckedBlockRecords::CheckedBlockRecords() : m_slots(SLOTS) {}

uint64_t CheckedBlockRecords::Fingerprint(std::span<const unsigned char> bytes) {
    // Eight independent lanes over 64-byte strides keep the multiplier busy
    // (one lane's steps wait on each other); written out, so that they stay
    // in registers.
    uint64_t l0 = LANE_SEEDS[0], l1 = LANE_SEEDS[1], l2 = LANE_SEEDS[2], l3 = LANE_SEEDS[3];
    uint64_t l4 = ~l0, l5 = ~l1, l6 = ~l2, l7 = ~l3;
    const unsigned char* p = bytes.data();
    size_t left = bytes.size();
    for (; left >= 64; p += 64, left -= 64) {
        l0 = Step(l0, ReadLE64(p));
        l1 = Step(l1, ReadLE64(p + 8));
        l2 = Step(l2, ReadLE64(p + 16));
        l3 = Step(l3, ReadLE64(p + 24));
        l4 = Step(l4, ReadLE64(p + 32));
        l5 = Step(l5, ReadLE64(p + 40));
        l6 = Step(l6, ReadLE64(p + 48));
        l7 = Step(l7, ReadLE64(p + 56));
    }
    for (; left >= 8; p += 8, left -= 8) l0 = Step(l0, ReadLE64(p));
    if (left > 0) {
        unsigned char last[8] = {};
        for (size_t i = 0; i < left; ++i) last[i] = p[i];
        l0 = Step(l0, ReadLE64(last));
    }
    // The length tells a record from its zero-padded prefix.
    const uint64_t joined = l0 ^ std::rotl(l1, 8) ^ std::rotl(l2, 16) ^ std::rotl(l3, 24) ^
                            std::rotl(l4, 32) ^ std::rotl(l5, 40) ^ std::rotl(l6, 48) ^
                            std::rotl(l7, 56) ^ static_cast<uint64_t>(bytes.size());
    return Finish(joined);
}

size_t CheckedBlockRecords::SlotOf(const uint256& hash) {
    // The low bytes of a block hash are as good as random (its leading
    // zeros are at the other end).
    return static_cast<size_t>(ReadLE64(hash.data()) % SLOTS);
}

bool CheckedBlockRecords::Holds(const uint256& hash, const FlatFilePos& pos,
                                uint64_t fingerprint) const {
    LOCK(m_mutex);
    const Slot& slot = m_slots[SlotOf(hash)];
    return slot.used && slot.hash == hash && slot.pos == pos && slot.fingerprint == fingerprint;
}

void CheckedBlockRecords::Note(const uint256& hash, const FlatFilePos& pos, uint64_t fingerprint) {
    LOCK(m_mutex);
    m_slots[SlotOf(hash)] = Slot{hash, pos, fingerprint, true};
}

void CheckedBlockRecords::Clear() {
    LOCK(m_mutex);
    for (Slot& slot : m_slots) slot = Slot();
}

CheckedBlockRecords& CheckedStoredBlocks() {
    static CheckedBlockRecords records;
    return records;
}
