#include <util/chunk_memory.h>
#include <util/node_pool.h>

NodePool::~NodePool() {
    ReleaseReserve();
    // The container gave every slot back before its allocator went: only
    // the chunk being filled is left.
    while (m_partial != nullptr) {
        Chunk& chunk = *m_partial;
        Unlink(chunk);
        Release(chunk);
    }
    if (m_filling != nullptr) Release(*m_filling);
}

void NodePool::Reset(Chunk& chunk) noexcept {
    chunk.next_unused = reinterpret_cast<unsigned char*>(&chunk) + sizeof(Chunk);
    chunk.free = nullptr;
}

void* NodePool::AllocateSlow() {
    if (m_partial != nullptr) {
        Chunk& chunk = *m_partial;
        Unlink(chunk);
        m_filling = &chunk;
        return Take(chunk);
    }
    Chunk* chunk;
    if (!m_reserved.empty()) {
        chunk = m_reserved.back();
        m_reserved.pop_back();
    } else {
        chunk = &MapChunk();
    }
    chunk->in_use = 1;
    m_filling = chunk;
    void* slot = chunk->next_unused;
    chunk->next_unused += m_slot;
    return slot;
}

NodePool::Chunk& NodePool::MapChunk() {
    // Zeroed by the system: the header's other fields start out null.
    auto* memory = static_cast<unsigned char*>(AllocateChunk(CHUNK_BYTES));
    ++m_chunks;
    Chunk& chunk = *reinterpret_cast<Chunk*>(memory);
    chunk.end = memory + CHUNK_BYTES;
    Reset(chunk);
    return chunk;
}

std::vector<std::pair<void*, size_t>> NodePool::Reserve(size_t slots) {
    const size_t per_chunk = (CHUNK_BYTES - sizeof(Chunk)) / m_slot;
    // Freed slots of other chunks are not counted: a load reserves for a
    // pool that holds next to nothing.
    size_t room = m_reserved.size() * per_chunk;
    if (m_filling != nullptr) {
        room += static_cast<size_t>(m_filling->end - m_filling->next_unused) / m_slot;
    }
    const size_t needed = slots > room ? (slots - room + per_chunk - 1) / per_chunk : 0;
    std::vector<std::pair<void*, size_t>> mapped;
    mapped.reserve(needed);
    m_reserved.reserve(m_reserved.size() + needed);
    for (size_t i = 0; i < needed; ++i) {
        Chunk& chunk = MapChunk();
        // Taken from the back: the first mapped is filled first.
        m_reserved.insert(m_reserved.begin(), &chunk);
        mapped.emplace_back(&chunk, CHUNK_BYTES);
    }
    return mapped;
}

void NodePool::ReleaseReserve() noexcept {
    for (Chunk* chunk : m_reserved) Release(*chunk);
    m_reserved.clear();
}

void NodePool::Link(Chunk& chunk) noexcept {
    chunk.prev_partial = nullptr;
    chunk.next_partial = m_partial;
    if (m_partial != nullptr) m_partial->prev_partial = &chunk;
    m_partial = &chunk;
}

void NodePool::Unlink(Chunk& chunk) noexcept {
    if (chunk.prev_partial != nullptr) {
        chunk.prev_partial->next_partial = chunk.next_partial;
    } else {
        m_partial = chunk.next_partial;
    }
    if (chunk.next_partial != nullptr) chunk.next_partial->prev_partial = chunk.prev_partial;
    chunk.prev_partial = nullptr;
    chunk.next_partial = nullptr;
}

void NodePool::Release(Chunk& chunk) noexcept {
    if (&chunk == m_filling) m_filling = nullptr;
    --m_chunks;
    FreeChunk(&chunk, CHUNK_BYTES);
}
