#include <block_map.h>
#include <crypto/common.h>
#include <random.h>
#include <util/chunk_memory.h>

#include <cstring>
#include <limits>
#include <stdexcept>

// Straight from the operating system: this runs in static start-up, where
// the random pool's first use would spend its 100 ms strengthening in every
// start of every program, even one that only hands a payment link over.
BlockHashHasher::BlockHashHasher() {
    unsigned char bytes[32];
    ReadOsRandomness(bytes);
    m_salt = ReadLE64(bytes);
}

size_t BlockHashHasher::operator()(const uint256& hash) const noexcept {
    return static_cast<size_t>(ReadLE64(hash.data()) ^ m_salt);
}

BlockMap::~BlockMap() { clear(); }

BlockMap::value_type* BlockMap::NewNode() {
    if ((m_size & (PER_CHUNK - 1)) == 0 && (m_size >> CHUNK_SHIFT) == m_chunks.size()) {
        m_chunks.reserve(m_chunks.size() + 1);
        m_chunks.push_back(static_cast<value_type*>(AllocateChunk(CHUNK_BYTES)));
    }
    return Node(m_size);
}

void BlockMap::Rehash(size_t count) {
    // Entry numbers and the placing bits live in 32 bits of a slot.
    constexpr size_t MOST_SLOTS = size_t{1} << 32;
    if (count > MOST_SLOTS / 4 * 3 - 1) throw std::length_error("block map too large");
    size_t slots = 16;
    while (count * 4 > slots * 3) slots *= 2;
    if (slots <= m_slot_count) return;
    uint64_t* table = static_cast<uint64_t*>(AllocateChunk(slots * sizeof(uint64_t)));
    std::memset(table, 0xff, slots * sizeof(uint64_t));
    const size_t mask = slots - 1;
    for (size_t i = 0; i < m_slot_count; ++i) {
        const uint64_t held = m_slots[i];
        if (held == EMPTY) continue;
        size_t slot = CodeOf(held) & mask;
        while (table[slot] != EMPTY) slot = (slot + 1) & mask;
        table[slot] = held;
    }
    FreeChunk(m_slots, m_slot_count * sizeof(uint64_t));
    m_slots = table;
    m_slot_count = slots;
    m_mask = mask;
}

void BlockMap::reserve(size_t count) {
    if (NeedsGrowth(count)) Rehash(count);
    const size_t chunks = (count + PER_CHUNK - 1) / PER_CHUNK;
    m_chunks.reserve(chunks);
    while (m_chunks.size() < chunks) {
        m_chunks.push_back(static_cast<value_type*>(AllocateChunk(CHUNK_BYTES)));
    }
}

std::vector<void*> BlockMap::Storage() const {
    return std::vector<void*>(m_chunks.begin(), m_chunks.end());
}

void BlockMap::clear() {
    for (size_t at = 0; at < m_size; ++at) Node(at)->~value_type();
    for (value_type* chunk : m_chunks) FreeChunk(chunk, CHUNK_BYTES);
    m_chunks.clear();
    FreeChunk(m_slots, m_slot_count * sizeof(uint64_t));
    m_slots = nullptr;
    m_slot_count = 0;
    m_mask = 0;
    m_size = 0;
    ++m_clears;
}
