// secp256k1 private keys: generation, public-key derivation, ECDSA signing
// (DER with low-R grinding, 65-byte recoverable compact signatures), the
// wallet's DER private-key form, and BIP 32 extended private keys.
//
// Every operation runs on one process-wide libsecp256k1 signing context that
// StartEccSigning creates and randomises during start-up, before any other
// thread runs, and StopEccSigning destroys after they stop. In between it is
// only read, so signing needs no lock. CKey and ExtPrivateKey carry no lock;
// their owners guard them.
//
// Secrets: key bytes, DER exports and derivation buffers live in locked
// memory (SecureAllocator) and are wiped before release. Running out of
// locked memory throws std::bad_alloc.
//
// Errors: signing and checks report failure as false. Operations that have
// no false result (DerivePubKey, ExportDer, Negate, child derivation) require
// a valid key and stop the process on an assertion otherwise; so do
// unexpected library failures.
#ifndef TARNVALE_KEY_H
#define TARNVALE_KEY_H

#include <lockedpool.h>
#include <pubkey.h>
#include <secp256k1.h>
#include <uint256.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

class CKey {
public:
    // The DER private key: at most SIZE bytes (uncompressed form), exactly
    // COMPRESSED_SIZE bytes in the compressed form.
    static constexpr unsigned int SIZE = 279;
    static constexpr unsigned int COMPRESSED_SIZE = 214;

    // Invalid and not compressed, already owning 32 zero bytes of locked
    // memory.
    CKey() : m_keydata(32, 0) {}
    // Copies only: a moved-from key would be left without its 32 bytes.
    CKey(const CKey&) = default;
    CKey& operator=(const CKey&) = default;

    // Takes the 32 bytes as the secret when they are one (the key becomes
    // valid with the given compression); any other length or an invalid
    // secret makes the key invalid and leaves its bytes unchanged.
    void Set(std::span<const unsigned char> bytes, bool compressed);
    void Set(const unsigned char* begin, const unsigned char* end, bool compressed) {
        Set(std::span<const unsigned char>(begin, end), compressed);
    }

    // 32 when valid, else 0 (the byte range of an invalid key is empty).
    unsigned int size() const { return fValid ? 32 : 0; }
    const unsigned char* data() const { return m_keydata.data(); }
    const unsigned char* begin() const { return m_keydata.data(); }
    const unsigned char* end() const { return m_keydata.data() + size(); }
    bool IsValid() const { return fValid; }
    bool IsCompressed() const { return m_compressed; }

    // Non-zero and below the group order.
    static bool IsValidSecret(const unsigned char bytes[32]);

    // A new secret from the strong generator; the key becomes valid.
    void GenerateRandom(bool compressed);

    // Replaces the secret by its negation. Requires a valid key.
    bool Negate();
    // Adds `other`'s secret to this key's, modulo the group order. False, the
    // key unchanged, when either key is invalid or the sum is zero.
    bool AddSecret(const CKey& other);
    // Multiplies the secret by `factor` (big-endian), modulo the group order.
    // False, the key unchanged, when the key is invalid or the factor is zero
    // or not below the order.
    bool MultiplySecret(std::span<const unsigned char, 32> factor);

    // The public key, compressed or not by the key's flag. Requires a
    // valid key.
    CPubKey DerivePubKey() const;

    // The DER private key (214 or 279 bytes). Requires a valid key.
    SecureBytes ExportDer() const;

    // Reads a DER private key into this key. Only the framing, the version
    // and the secret are read; the curve parameters and public key in it
    // are ignored. The compression comes from `pubkey`. False (key invalid,
    // bytes zero) on a bad DER key; otherwise true when skip_check is set,
    // else whether `pubkey` belongs to the key.
    bool LoadDer(std::span<const unsigned char> der, const CPubKey& pubkey,
                 bool skip_check = false);

    // ECDSA over a 32-byte hash, RFC 6979 nonces, DER output. With `grind`
    // the nonce is varied until R's first byte is below 0x80 (so R takes at
    // most 32 DER bytes). `test_case` adds extra entropy only without
    // grinding. False only for an invalid key.
    bool SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind = true,
                   uint32_t test_case = 0) const;

    // The 65-byte recoverable signature: header 27 + recovery id (+4 when
    // compressed), then R and S. False only for an invalid key.
    bool SignCompactRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const;

    // Proves by a test signature that `pubkey` (in the key's compression)
    // belongs to this key.
    bool VerifyPubKey(const CPubKey& pubkey) const;

    // BIP 32 private child derivation. Requires a valid compressed key. The
    // child is valid (and the result true) unless the tweak is out of range.
    bool DeriveChild(CKey& child, ChainCode& child_chaincode, unsigned int nChild,
                     const ChainCode& chaincode) const;

    friend bool operator==(const CKey& a, const CKey& b) {
        return a.fValid == b.fValid && a.m_compressed == b.m_compressed && a.size() == b.size() &&
               std::memcmp(a.m_keydata.data(), b.m_keydata.data(), a.size()) == 0;
    }

private:
    bool fValid{false};
    bool m_compressed{false};
    SecureBytes m_keydata;
};

// True when the first byte of R in the 64-byte compact form is below 0x80.
bool HasLowR(const secp256k1_ecdsa_signature& sig);

// The signing context's life cycle. StartEccSigning must not be called
// twice without StopEccSigning between (assertion); StopEccSigning without a
// context does nothing.
void StartEccSigning();
void StopEccSigning();
// Start-up check: a fresh key signs and verifies against its public key.
// Needs both contexts.
bool EccSelfCheck();

// Writes the DER private key of the 32 key bytes into `seckey`, whose
// length *seckeylen must be at least CKey::SIZE (assertion), and sets
// *seckeylen to the written length. False (length 0) when the public key
// cannot be computed.
bool ExportDerPrivateKey(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen,
                         const unsigned char key32[32], bool compressed);
// Reads the secret of a DER private key into out32 (leading zeros restored
// for a shorter octet string). False, with out32 zero, on bad framing, a
// version other than 1, an octet string over 32 bytes or an invalid secret.
bool ImportDerPrivateKey(const secp256k1_context* ctx, unsigned char out32[32],
                         const unsigned char* der, size_t derlen);

// A BIP 32 extended private key; the key is compressed once derived or
// decoded.
struct ExtPrivateKey {
    uint8_t depth{0};
    unsigned char parent_fingerprint[4]{};
    uint32_t nChild{0};
    ChainCode chaincode;
    CKey key;

    // The 74-byte payload; the key must be valid (assertion). The caller
    // wipes the buffer.
    void Encode74(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    // Never fails: bytes 42..73 that are no valid secret leave the key
    // invalid. Byte 41 is not examined.
    void Decode74(const unsigned char code[BIP32_EXTKEY_SIZE]);
    // Whether a payload meets every rule of BIP 32 for an extended private
    // key: the depth rule, byte 41 zero and a secret in 1..n-1. Texts from
    // users are checked with this before Decode74.
    static bool IsValidPayload(const unsigned char code[BIP32_EXTKEY_SIZE]);
    // The master key of a seed. A seed whose hash is no valid secret leaves
    // the key invalid; the caller checks it.
    void SetFromSeed(std::span<const unsigned char> seed);
    // Child `index` (hardened from 0x80000000); out may be this key. False
    // when the child is unusable.
    bool DeriveChild(ExtPrivateKey& out, unsigned int index) const;
    ExtPublicKey ToPublic() const;

    friend bool operator==(const ExtPrivateKey& a, const ExtPrivateKey& b) {
        return a.depth == b.depth &&
               std::memcmp(a.parent_fingerprint, b.parent_fingerprint, 4) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.key == b.key;
    }
};

#endif  // TARNVALE_KEY_H
