// secp256k1 public keys and every signature check the node makes: ECDSA over
// DER signatures (lax parsing, either S form), public-key recovery from
// compact signatures, the low-S and strict-DER tests, BIP 340 Schnorr
// verification and the BIP 341 tweak check; and BIP 32 extended public keys.
//
// All checks run against one process-wide libsecp256k1 verification context,
// counted by VerifyContextRef. Start-up acquires it before any thread uses
// keys and shutdown releases it after they stop; in between it is only read,
// so every check here is safe from any number of threads without a lock.
// CPubKey, XOnlyKey and ExtPublicKey are plain values with no lock.
//
// Errors: bad keys and bad signatures are reported as false (or an invalid
// key), never by exception. Calling a CPubKey check without the context,
// or passing wrong sizes where the size is fixed, is a programming error
// that stops the process on an assertion.
#ifndef TARNVALE_PUBKEY_H
#define TARNVALE_PUBKEY_H

#include <secp256k1.h>
#include <serialize.h>
#include <uint256.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

using ChainCode = uint256;

// Size of the BIP 32 extended-key payload (without version and checksum).
constexpr unsigned int BIP32_EXTKEY_SIZE = 74;

// A public key in its 33-byte compressed or 65-byte uncompressed (or hybrid)
// serialisation. The first byte decides the length; an invalid key has 0xFF
// there and size 0. Only the first size() bytes are meaningful.
class CPubKey {
public:
    static constexpr unsigned int SIZE = 65;
    static constexpr unsigned int COMPRESSED_SIZE = 33;
    static constexpr unsigned int SIGNATURE_SIZE = 72;
    static constexpr unsigned int COMPACT_SIGNATURE_SIZE = 65;

    // The length a header byte calls for: 33 for 02/03, 65 for 04/06/07,
    // else 0 (invalid).
    static constexpr unsigned int LengthForHeader(unsigned char header) {
        if (header == 2 || header == 3) return COMPRESSED_SIZE;
        if (header == 4 || header == 6 || header == 7) return SIZE;
        return 0;
    }

    CPubKey() { Invalidate(); }
    explicit CPubKey(std::span<const unsigned char> bytes) { AssignBytes(bytes); }

    // Copies the bytes when their length is the one their first byte calls
    // for; otherwise (an empty range included) the key becomes invalid.
    void AssignBytes(std::span<const unsigned char> bytes);
    void AssignBytes(const unsigned char* begin, const unsigned char* end) {
        AssignBytes(std::span<const unsigned char>(begin, end));
    }

    unsigned int size() const { return LengthForHeader(m_bytes[0]); }
    const unsigned char* data() const { return m_bytes; }
    const unsigned char* begin() const { return m_bytes; }
    const unsigned char* end() const { return m_bytes + size(); }
    const unsigned char& operator[](unsigned int pos) const { return m_bytes[pos]; }

    // Syntactic validity only (a length its header allows); see ParsesOnCurve.
    bool IsValid() const { return size() > 0; }
    bool IsCompressed() const { return size() == COMPRESSED_SIZE; }

    // HASH160 of the size() bytes: what key-hash destinations carry.
    uint160 Hash160Id() const;
    // Double SHA-256 of the size() bytes.
    uint256 Hash256Of() const;

    // The ordering of ordered sets and maps: header byte first (unsigned),
    // then the first size() bytes. Keys with equal invalid headers are equal.
    bool LessThan(const CPubKey& other) const;
    friend bool operator<(const CPubKey& a, const CPubKey& b) { return a.LessThan(b); }
    friend bool operator==(const CPubKey& a, const CPubKey& b) {
        return a.m_bytes[0] == b.m_bytes[0] && std::memcmp(a.m_bytes, b.m_bytes, a.size()) == 0;
    }
    friend bool operator!=(const CPubKey& a, const CPubKey& b) { return !(a == b); }

    // CompactSize of size(), then the size() bytes.
    template <typename Stream>
    void WriteTo(Stream& s) const {
        const unsigned int len = size();
        PutCompactSize(s, len);
        s.write(m_bytes, len);
    }
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteTo(s);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s);

    // ECDSA check of a DER signature (parsed laxly; a high S is accepted) on
    // a 32-byte hash. False for an invalid key or an unparsable signature.
    bool VerifyEcdsa(const uint256& hash, std::span<const unsigned char> signature) const;

    // Sets this key to the one that made the 65-byte compact signature of
    // hash. The header byte must be 27..34 (27 + recovery id, plus 4 for a
    // compressed key); any other byte, a wrong length or a failed recovery
    // gives false and leaves the key unchanged.
    bool RecoverFromCompactSig(const uint256& hash, std::span<const unsigned char> signature);

    // Valid and a point on the curve.
    bool ParsesOnCurve() const;

    // Rewrites the key in its 65-byte form; false (key unchanged) when it
    // does not parse.
    bool ToUncompressed();

    // BIP 32 public child derivation. Requires a valid compressed key and a
    // non-hardened index (assertions). False when the child is unusable.
    bool DeriveChild(CPubKey& child, ChainCode& child_chaincode, unsigned int nChild,
                     const ChainCode& chaincode) const;

private:
    template <typename Stream>
    friend CPubKey ReadPubKeyFromStream(Stream& s);

    void Invalidate() { m_bytes[0] = 0xFF; }

    unsigned char m_bytes[SIZE]{};
};

// Reads a CompactSize length and then the key. A length other than the one
// the header byte calls for, or above 65 (those bytes are read and dropped),
// gives an invalid key; only the stream's own errors are thrown.
template <typename Stream>
CPubKey ReadPubKeyFromStream(Stream& s) {
    const uint32_t len = static_cast<uint32_t>(ReadCompactSize(s));
    CPubKey key;
    if (len <= CPubKey::SIZE) {
        s.read(key.m_bytes, len);
        if (len != key.size()) key.Invalidate();
    } else {
        unsigned char dropped;
        for (uint32_t i = 0; i < len; ++i) s.read(&dropped, 1);
        key.Invalidate();
    }
    return key;
}

template <typename Stream>
void CPubKey::ReadFromStream(Stream& s) {
    *this = ReadPubKeyFromStream(s);
}

// A BIP 340 public key: the x coordinate of a point with even y.
class XOnlyKey {
public:
    static constexpr unsigned int SIZE = 32;

    XOnlyKey() = default;
    // bytes must be exactly 32 (assertion "bytes.size() == 32").
    explicit XOnlyKey(std::span<const unsigned char> bytes);

    // BIP 340 verification of a 64-byte signature (assertion
    // "sigbytes.size() == 64") over a 32-byte message. False when the key
    // is not on the curve.
    bool VerifySchnorr(std::span<const unsigned char> sigbytes, const uint256& msg) const;

    // True when this key is `internal` tweaked by `tweak` with y parity
    // `parity`, as a BIP 341 output key commits to its script tree.
    bool CheckTapTweak(const XOnlyKey& internal, const uint256& tweak, bool parity) const;

    const unsigned char* data() const { return m_keydata.data(); }
    const unsigned char* begin() const { return m_keydata.begin(); }
    const unsigned char* end() const { return m_keydata.end(); }
    static constexpr unsigned int size() { return SIZE; }
    friend bool operator==(const XOnlyKey& a, const XOnlyKey& b) {
        return a.m_keydata == b.m_keydata;
    }

private:
    uint256 m_keydata;
};

// The process-wide verification context, alive while at least one
// reference is held. Acquire and Release run only on the start-up and
// shutdown paths (and in tests), never concurrently with checks.
class VerifyContextRef {
public:
    static void Acquire();
    static void Release();
};

// Lax DER parsing of ECDSA signatures as they occur in old transactions:
// only the framing must be sound; an R or S that does not fit in 32 bytes or
// is not below the group order yields the zero signature, which verifies
// against nothing, and still returns true. False only for broken framing;
// `sig` then holds the zero signature. Bytes after S are ignored.
bool DecodeDerSignatureLax(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sig,
                           const unsigned char* input, size_t inputlen);

// The point sum of `keys`, compressed, in `sum`. False (`sum` untouched) for
// no keys, a key that does not parse, or a sum at infinity. One addition per
// key: a set of keys is checked against the key of its secrets' sum with a
// single multiplication.
bool SumOfPubKeys(std::span<const CPubKey> keys, CPubKey& sum);

// A factor of WeightedSumOfPubKeys: a 128-bit number, big-endian.
using KeyWeight = std::array<unsigned char, 16>;

// The sum of weights[i] times keys[i], compressed, in `sum`. False (`sum`
// untouched) when the spans are empty or of different lengths, a key does
// not parse, or a partial sum is at infinity (never for random weights
// unless by a chance of about 2^-128 per key). The bucket method over
// windows of the weights' bits: a few point additions per key, not a
// multiplication each, so that random weights make a check of many keys
// against their secrets cost little more than their plain sum.
bool WeightedSumOfPubKeys(std::span<const CPubKey> keys, std::span<const KeyWeight> weights,
                          CPubKey& sum);

// True when the DER signature parses laxly and its S is at most n/2.
bool IsLowSSignature(std::span<const unsigned char> signature);

// The strict DER form 30 len 02 lenR R 02 lenS S plus one sighash byte
// (not examined): minimal, non-negative integers and consistent lengths.
bool IsValidDerSignatureEncoding(std::span<const unsigned char> signature);

// The depth rule shared by both kinds of extended-key payload: a master
// key (depth 0) has no parent and no index.
bool ExtKeyPayloadDepthIsConsistent(const unsigned char code[BIP32_EXTKEY_SIZE]);

// A BIP 32 extended public key.
struct ExtPublicKey {
    uint8_t depth{0};
    unsigned char parent_fingerprint[4]{};
    uint32_t nChild{0};
    ChainCode chaincode;
    CPubKey pubkey;

    // The 74-byte payload; pubkey must be compressed (assertion).
    void Encode74(unsigned char code[BIP32_EXTKEY_SIZE]) const;
    // Never fails: a byte 41 other than 02/03 leaves pubkey invalid.
    void Decode74(const unsigned char code[BIP32_EXTKEY_SIZE]);
    // Whether a payload meets every rule of BIP 32 for an extended public
    // key: a depth of 0 has a zero parent fingerprint and index, and the key
    // is a compressed point on the curve. Texts from users are checked with
    // this before Decode74, which alone accepts more.
    static bool IsValidPayload(const unsigned char code[BIP32_EXTKEY_SIZE]);
    // Non-hardened child (out may be this key; a hardened index stops the
    // program); false when the child is unusable, and (out unchanged) for a
    // key that is not a compressed key, as one decoded from a damaged file
    // may be.
    bool DeriveChild(ExtPublicKey& out, unsigned int index) const;

    friend bool operator==(const ExtPublicKey& a, const ExtPublicKey& b) {
        return a.depth == b.depth &&
               std::memcmp(a.parent_fingerprint, b.parent_fingerprint, 4) == 0 &&
               a.nChild == b.nChild && a.chaincode == b.chaincode && a.pubkey == b.pubkey;
    }
};

#endif  // TARNVALE_PUBKEY_H
