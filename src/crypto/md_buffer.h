// The input side shared by the block hashers (SHA-1, SHA-256, SHA-512,
// RIPEMD-160): bytes wait here until a whole block is there, and the closing
// padding (0x80, zeros, the message length in bits) is appended here.
//
// MdBuffer<BLOCK, LENGTH_BYTES, ORDER>: BLOCK-byte blocks, a LENGTH_BYTES-byte
// length field (8 or 16) written in byte order ORDER. The field holds the
// bit count modulo 2^64 (the byte count itself wraps modulo 2^64); the high
// eight bytes of a 16-byte field are zero.
//
// The compression is a template argument, called as COMPRESS(state, blocks,
// count) for count >= 1 consecutive blocks at any alignment. All whole blocks
// of one Write go to it in one call, straight from the caller's memory.
//
// A plain value with no lock and no heap memory, like the hashers that hold
// it. Nothing here fails. Cleanse wipes what waits in the buffer, for
// hashers that absorbed a secret.
#ifndef TARNVALE_CRYPTO_MD_BUFFER_H
#define TARNVALE_CRYPTO_MD_BUFFER_H

#include <crypto/common.h>
#include <string.h>  // explicit_bzero

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

template <size_t BLOCK, size_t LENGTH_BYTES, std::endian ORDER>
class MdBuffer {
    // The padding arithmetic works modulo BLOCK inside a 64-bit count.
    static_assert(std::has_single_bit(BLOCK) && LENGTH_BYTES >= 8 && LENGTH_BYTES < BLOCK);
    static_assert(ORDER == std::endian::big || ORDER == std::endian::little);

public:
    // Bytes written since the last Clear, padding included once Pad has run.
    uint64_t Size() const { return m_bytes; }

    void Clear() { m_bytes = 0; }

    // Zeros the buffer and the count; the fill is kept even when the object
    // is dead afterwards.
    void Cleanse() {
        explicit_bzero(m_buffer, sizeof(m_buffer));
        explicit_bzero(&m_bytes, sizeof(m_bytes));
    }

    // Appends len bytes at data (len 0 allowed, data then unused).
    template <auto COMPRESS, typename Word>
    void Write(Word* state, const unsigned char* data, size_t len) {
        size_t waiting = m_bytes % BLOCK;
        if (waiting != 0 && waiting + len >= BLOCK) {
            const size_t fill = BLOCK - waiting;
            std::memcpy(m_buffer + waiting, data, fill);
            m_bytes += fill;
            COMPRESS(state, static_cast<const unsigned char*>(m_buffer), size_t{1});
            data += fill;
            len -= fill;
            waiting = 0;
        }
        if (len >= BLOCK) {
            const size_t blocks = len / BLOCK;
            COMPRESS(state, data, blocks);
            data += BLOCK * blocks;
            len -= BLOCK * blocks;
            m_bytes += BLOCK * blocks;
        }
        if (len > 0) {
            std::memcpy(m_buffer + waiting, data, len);
            m_bytes += len;
        }
    }

    // Appends the padding and the length field, compressing the last one or
    // two blocks; the caller then reads its digest from the state. Size()
    // counts the padding as written bytes, and no byte waits afterwards.
    template <auto COMPRESS, typename Word>
    void Pad(Word* state) {
        const uint64_t bits = m_bytes << 3;
        size_t waiting = m_bytes % BLOCK;
        m_bytes += BLOCK - waiting + (waiting < BLOCK - LENGTH_BYTES ? 0 : BLOCK);
        m_buffer[waiting++] = 0x80;
        if (waiting > BLOCK - LENGTH_BYTES) {
            std::memset(m_buffer + waiting, 0, BLOCK - waiting);
            COMPRESS(state, static_cast<const unsigned char*>(m_buffer), size_t{1});
            waiting = 0;
        }
        std::memset(m_buffer + waiting, 0, BLOCK - waiting);
        if constexpr (ORDER == std::endian::big) {
            WriteBE64(m_buffer + BLOCK - 8, bits);
        } else {
            WriteLE64(m_buffer + BLOCK - LENGTH_BYTES, bits);
        }
        COMPRESS(state, static_cast<const unsigned char*>(m_buffer), size_t{1});
    }

private:
    unsigned char m_buffer[BLOCK];
    uint64_t m_bytes = 0;  // m_bytes % BLOCK of them wait in m_buffer
};

#endif  // TARNVALE_CRYPTO_MD_BUFFER_H
