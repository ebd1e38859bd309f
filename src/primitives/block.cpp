/*
 * Lays a header out as its 80 wire bytes and hashes those bytes twice over, with double SHA-256
 * for the block's id and with scrypt for proof of work. A block can also keep one scrypt result
 * next to the header bytes it came from: RememberPowHash stores the pair, PowHash reuses it while
 * the bytes match, and SetNull forgets it.
 */
#include <crypto/scrypt.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <tinyformat.h>

#include <cassert>
#include <cstring>

void BlockHeader::SerializeTo(unsigned char (&out)[SERIALIZED_SIZE]) const {
    unsigned char* p = out;
    auto put32 = [&p](uint32_t v) {
        // Low byte first whatever the host's byte order: 0x1e0ffff0 is written as f0 ff 0f 1e.
        for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(v >> (8 * i));
    };
    put32(static_cast<uint32_t>(nVersion));
    std::memcpy(p, hashPrevBlock.data(), 32);
    p += 32;
    std::memcpy(p, hashMerkleRoot.data(), 32);
    p += 32;
    put32(nTime);
    put32(nBits);
    put32(nNonce);
    assert(p == out + SERIALIZED_SIZE);
}

uint256 BlockHeader::GetHash() const {
    unsigned char bytes[SERIALIZED_SIZE];
    SerializeTo(bytes);
    unsigned char first[32];
    Sha256Hasher().Update(bytes, sizeof(bytes)).Finish(first);
    uint256 hash;
    Sha256Hasher().Update(first, sizeof(first)).Finish(hash.data());
    return hash;
}

uint256 BlockHeader::ComputePowHash() const {
    unsigned char bytes[SERIALIZED_SIZE];
    SerializeTo(bytes);
    uint256 hash;
    ScryptPowHash(bytes, hash.data());
    return hash;
}

void CBlock::SetNull() {
    BlockHeader::SetNull();
    vtx.clear();
    fChecksPassed = false;
    mweb_block.reset();
    // Clearing the flag is enough, since PowHash looks at the stored bytes and hash only when it
    // is set.
    m_pow_known = false;
}

uint256 CBlock::RememberPowHash() {
    SerializeTo(m_pow_header);
    ScryptPowHash(m_pow_header, m_pow_hash.data());
    m_pow_known = true;
    return m_pow_hash;
}

uint256 CBlock::PowHash() const {
    unsigned char bytes[SERIALIZED_SIZE];
    SerializeTo(bytes);
    // The header fields are public and may change after the hash was remembered, so the flag alone
    // proves nothing; a new nNonce, for instance, fails the comparison and scrypt runs again.
    if (m_pow_known && std::memcmp(bytes, m_pow_header, sizeof(bytes)) == 0) return m_pow_hash;
    uint256 hash;
    ScryptPowHash(bytes, hash.data());
    return hash;
}

CTransactionRef CBlock::FindIntegratingTx() const {
    if (vtx.size() >= 2 && vtx.back()->m_isHogEx) {
        // ReadTransactionWire refuses a HogEx transaction without outputs, so this can only fail
        // for one put together in memory.
        assert(!vtx.back()->vout.empty());
        return vtx.back();
    }
    return nullptr;
}

std::string CBlock::ToString() const {
    std::string str = StringFormat(
        "CBlock(hash=%s, ver=0x%08x, hashPrevBlock=%s, hashMerkleRoot=%s, nTime=%u, nBits=%08x, "
        "nNonce=%u, vtx=%u)\n",
        GetHash().ToHex(), static_cast<uint32_t>(nVersion), hashPrevBlock.ToHex(),
        hashMerkleRoot.ToHex(), nTime, nBits, nNonce, vtx.size());
    for (const CTransactionRef& tx : vtx) str += "  " + tx->ToString() + "\n";
    return str;
}
