/*
 * Creates, imports, exports and combines secp256k1 private keys, signs with them, and derives the
 * BIP 32 tree of extended keys from a seed. The operations here on secrets and signatures go
 * through one signing context, which StartEccSigning must have set up first; only the DER helpers
 * take a context from their caller. A CKey couples 32 secret bytes with a validity flag and the
 * form of its public key, and the signing, deriving and exporting methods rely on that flag.
 * Extended keys add depth, parent fingerprint, child number and chain code around a CKey and leave
 * the curve arithmetic to it.
 */
#include <crypto/common.h>
#include <crypto/hmac_sha512.h>
#include <hash.h>
#include <key.h>
#include <random.h>
#include <secp256k1_recovery.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace {

// The signing context; changes only while no other thread uses keys.
secp256k1_context* g_sign_context = nullptr;

// Aborts when called before StartEccSigning or after StopEccSigning, so a missing start shows at
// the first use of a key rather than as a null context inside the library.
const secp256k1_context* SignContext() {
    assert(g_sign_context != nullptr);
    return g_sign_context;
}

// The fixed parts of the DER private key (SEC 1 ECPrivateKey with the
// explicit SEC 2 domain parameters). The secret follows BEGIN, the public
// key follows MIDDLE. The two forms differ only in the encoded generator and
// the lengths that enclose it.
constexpr unsigned char DER_BEGIN_COMPRESSED[] = {0x30, 0x81, 0xD3, 0x02, 0x01, 0x01, 0x04, 0x20};
constexpr unsigned char DER_BEGIN_UNCOMPRESSED[] = {0x30, 0x82, 0x01, 0x13, 0x02,
                                                    0x01, 0x01, 0x04, 0x20};

// Joins the parts at compile time; the result's length is part of its type, which lets the
// static_asserts below check the templates. The comma fold runs left to right, so parts of 6, 57
// and 3 bytes land at offsets 0, 6 and 63.
template <size_t... N>
constexpr std::array<unsigned char, (N + ...)> ConcatBytes(
    const std::array<unsigned char, N>&... parts) {
    std::array<unsigned char, (N + ...)> out{};
    size_t at = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + at), at += N), ...);
    return out;
}

// Version 1, the prime field and the curve y^2 = x^3 + 7.
constexpr auto DER_FIELD_AND_CURVE = std::to_array<unsigned char>({
    0x02, 0x01, 0x01, 0x30, 0x2C, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x01, 0x01, 0x02,
    0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
    0xFF, 0xFF, 0xFC, 0x2F, 0x30, 0x06, 0x04, 0x01, 0x00, 0x04, 0x01, 0x07,
});
constexpr auto DER_GENERATOR_X = std::to_array<unsigned char>({
    0x79, 0xBE, 0x66, 0x7E, 0xF9, 0xDC, 0xBB, 0xAC, 0x55, 0xA0, 0x62, 0x95, 0xCE, 0x87, 0x0B, 0x07,
    0x02, 0x9B, 0xFC, 0xDB, 0x2D, 0xCE, 0x28, 0xD9, 0x59, 0xF2, 0x81, 0x5B, 0x16, 0xF8, 0x17, 0x98,
});
constexpr auto DER_GENERATOR_Y = std::to_array<unsigned char>({
    0x48, 0x3A, 0xDA, 0x77, 0x26, 0xA3, 0xC4, 0x65, 0x5D, 0xA4, 0xFB, 0xFC, 0x0E, 0x11, 0x08, 0xA8,
    0xFD, 0x17, 0xB4, 0x48, 0xA6, 0x85, 0x54, 0x19, 0x9C, 0x47, 0xD0, 0x8F, 0xFB, 0x10, 0xD4, 0xB8,
});
// The group order and the cofactor 1.
constexpr auto DER_ORDER_AND_COFACTOR = std::to_array<unsigned char>({
    0x02, 0x21, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xBA, 0xAE, 0xDC, 0xE6, 0xAF, 0x48, 0xA0,
    0x3B, 0xBF, 0xD2, 0x5E, 0x8C, 0xD0, 0x36, 0x41, 0x41, 0x02, 0x01, 0x01,
});

// The lengths written in these two templates cover the neighbouring parts as well, so no part can
// change size without them. The compressed form takes the generator's X alone, the other X and Y,
// which makes them 141 and 173 bytes long.
constexpr auto DER_MIDDLE_COMPRESSED = ConcatBytes(
    std::to_array<unsigned char>({0xA0, 0x81, 0x85, 0x30, 0x81, 0x82}), DER_FIELD_AND_CURVE,
    std::to_array<unsigned char>({0x04, 0x21, 0x02}), DER_GENERATOR_X, DER_ORDER_AND_COFACTOR,
    std::to_array<unsigned char>({0xA1, 0x24, 0x03, 0x22, 0x00}));
constexpr auto DER_MIDDLE_UNCOMPRESSED = ConcatBytes(
    std::to_array<unsigned char>({0xA0, 0x81, 0xA5, 0x30, 0x81, 0xA2}), DER_FIELD_AND_CURVE,
    std::to_array<unsigned char>({0x04, 0x41, 0x04}), DER_GENERATOR_X, DER_GENERATOR_Y,
    DER_ORDER_AND_COFACTOR, std::to_array<unsigned char>({0xA1, 0x44, 0x03, 0x42, 0x00}));

// Proves the sums that ExportDerPrivateKey relies on when it fills a caller's buffer: 8 + 32 + 141
// + 33 = 214 bytes here, and 9 + 32 + 173 + 65 = 279 for the uncompressed form.
static_assert(sizeof(DER_BEGIN_COMPRESSED) + 32 + DER_MIDDLE_COMPRESSED.size() +
                  CPubKey::COMPRESSED_SIZE ==
              CKey::COMPRESSED_SIZE);
static_assert(sizeof(DER_BEGIN_UNCOMPRESSED) + 32 + DER_MIDDLE_UNCOMPRESSED.size() +
                  CPubKey::SIZE ==
              CKey::SIZE);

// The HMAC key that BIP 32 fixes for master keys.
constexpr unsigned char BIP32_SEED_KEY[12] = {0x42, 0x69, 0x74, 0x63, 0x6f, 0x69,
                                              0x6e, 0x20, 0x73, 0x65, 0x65, 0x64};

}  // namespace

// Writes the fixed template around the secret and its freshly computed public key. `seckeylen` is
// the buffer's capacity on entry and the written length on return, or 0 when `key32` is not a
// valid secret.
bool ExportDerPrivateKey(const secp256k1_context* ctx, unsigned char* seckey, size_t* seckeylen,
                         const unsigned char key32[32], bool compressed) {
    // The larger form's size is demanded even for a compressed key, so callers can use one buffer
    // size for both.
    assert(*seckeylen >= CKey::SIZE);
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_create(ctx, &pubkey, key32)) {
        *seckeylen = 0;
        return false;
    }
    const unsigned char* begin = compressed ? DER_BEGIN_COMPRESSED : DER_BEGIN_UNCOMPRESSED;
    const size_t begin_len =
        compressed ? sizeof(DER_BEGIN_COMPRESSED) : sizeof(DER_BEGIN_UNCOMPRESSED);
    const unsigned char* middle =
        compressed ? DER_MIDDLE_COMPRESSED.data() : DER_MIDDLE_UNCOMPRESSED.data();
    const size_t middle_len =
        compressed ? DER_MIDDLE_COMPRESSED.size() : DER_MIDDLE_UNCOMPRESSED.size();

    unsigned char* p = seckey;
    std::memcpy(p, begin, begin_len);
    p += begin_len;
    std::memcpy(p, key32, 32);
    p += 32;
    std::memcpy(p, middle, middle_len);
    p += middle_len;
    // The library reads `publen` as the space available and replaces it with the bytes written, 33
    // or 65; `p` must advance by the new value.
    size_t publen = CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(ctx, p, &publen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    p += publen;
    *seckeylen = p - seckey;
    if (compressed) {
        assert(*seckeylen == CKey::COMPRESSED_SIZE);
    } else {
        assert(*seckeylen == CKey::SIZE);
    }
    return true;
}

// Reads just far enough to find the secret: sequence header, version 1, octet string. The curve
// parameters and public key after it are not looked at. `out32` is cleared first, so each refusal
// leaves it all zero.
bool ImportDerPrivateKey(const secp256k1_context* ctx, unsigned char out32[32],
                         const unsigned char* der, size_t derlen) {
    std::memset(out32, 0, 32);
    const unsigned char* const end = der + derlen;
    if (derlen < 2 || der[0] != 0x30) return false;
    const unsigned char* p = der + 1;
    // Only the long length form, with one or two length bytes.
    if (!(*p & 0x80)) return false;
    const size_t lenb = *p & 0x7F;
    ++p;
    if (lenb < 1 || lenb > 2 || static_cast<size_t>(end - p) < lenb) return false;
    // Length bytes are big-endian, so the last one is the low byte. After 0x82, the bytes 0x01
    // 0x13 give 0x13 | 0x01 << 8 = 275; after 0x81 a single byte is the whole length.
    size_t seqlen = p[lenb - 1];
    if (lenb == 2) seqlen |= size_t{p[0]} << 8;
    p += lenb;
    if (static_cast<size_t>(end - p) < 3 || static_cast<size_t>(end - p) < seqlen) return false;
    if (p[0] != 0x02 || p[1] != 0x01 || p[2] != 0x01) return false;
    p += 3;
    if (end - p < 2 || p[0] != 0x04) return false;
    const size_t oslen = p[1];
    p += 2;
    if (oslen > 32 || static_cast<size_t>(end - p) < oslen) return false;
    // A secret stored without its leading zeros is aligned to the right: 30 bytes go to out32 + 2,
    // and the two bytes before them stay zero. An empty string leaves zero, which the check below
    // refuses.
    std::memcpy(out32 + 32 - oslen, p, oslen);
    if (!secp256k1_ec_seckey_verify(ctx, out32)) {
        std::memset(out32, 0, 32);
        return false;
    }
    return true;
}

// The compact form starts with R in big-endian order, so its first byte holds R's top bit. With
// that bit clear, DER needs no extra zero byte in front of R, and the signature is a byte shorter.
bool HasLowR(const secp256k1_ecdsa_signature& sig) {
    unsigned char compact[64];
    secp256k1_ecdsa_signature_serialize_compact(SignContext(), compact, &sig);
    return compact[0] < 0x80;
}

// A valid secret is a number from 1 up to the group order minus 1.
bool CKey::IsValidSecret(const unsigned char bytes[32]) {
    return secp256k1_ec_seckey_verify(SignContext(), bytes) == 1;
}

// Refused input only clears fValid; the key bytes and the compression flag keep their earlier
// values and mean nothing until a later call succeeds.
void CKey::Set(std::span<const unsigned char> bytes, bool compressed) {
    if (bytes.size() != 32 || !IsValidSecret(bytes.data())) {
        fValid = false;
        return;
    }
    std::memcpy(m_keydata.data(), bytes.data(), 32);
    fValid = true;
    m_compressed = compressed;
}

// Draws again until the number is in range. Reducing a too large number instead would favour some
// secrets; a second draw is very rarely needed.
void CKey::GenerateRandom(bool compressed) {
    do {
        GetStrongRandomBytes(m_keydata.data(), 32);
    } while (!IsValidSecret(m_keydata.data()));
    fValid = true;
    m_compressed = compressed;
}

// Replaces the secret with the group order minus the secret, which is never zero for a valid key.
// Calling it twice restores the key.
bool CKey::Negate() {
    assert(fValid);
    return secp256k1_ec_seckey_negate(SignContext(), m_keydata.data()) == 1;
}

// Adds modulo the group order. False, with this key unchanged, when either key is invalid or the
// sum is zero, as for a key and its negation. The compression flag stays this key's own.
bool CKey::AddSecret(const CKey& other) {
    if (!fValid || !other.fValid) return false;
    // The library leaves an unspecified value behind when the sum is zero.
    SecureBytes sum = m_keydata;
    if (secp256k1_ec_seckey_tweak_add(SignContext(), sum.data(), other.m_keydata.data()) != 1) {
        return false;
    }
    m_keydata.swap(sum);
    return true;
}

// Multiplies modulo the group order, on a copy for the same reason as AddSecret. A factor that is
// zero or not below the order is refused and the key stays as it was.
bool CKey::MultiplySecret(std::span<const unsigned char, 32> factor) {
    if (!fValid) return false;
    SecureBytes product = m_keydata;
    if (secp256k1_ec_seckey_tweak_mul(SignContext(), product.data(), factor.data()) != 1) {
        return false;
    }
    m_keydata.swap(product);
    return true;
}

// The compression flag picks the encoding, 33 or 65 bytes, and with it the hash and addresses made
// from the public key. Aborts on an invalid key.
CPubKey CKey::DerivePubKey() const {
    assert(fValid);
    const secp256k1_context* ctx = SignContext();
    secp256k1_pubkey pubkey;
    int ret = secp256k1_ec_pubkey_create(ctx, &pubkey, m_keydata.data());
    assert(ret);
    unsigned char out[CPubKey::SIZE];
    size_t clen = CPubKey::SIZE;
    secp256k1_ec_pubkey_serialize(
        ctx, out, &clen, &pubkey,
        m_compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    CPubKey result({out, clen});
    assert(result.size() == clen);
    assert(result.IsValid());
    return result;
}

SecureBytes CKey::ExportDer() const {
    assert(fValid);
    // Sized for the larger form because ExportDerPrivateKey insists on it, then cut to the length
    // written.
    SecureBytes der(CKey::SIZE);
    size_t len = der.size();
    int ret = ExportDerPrivateKey(SignContext(), der.data(), &len, m_keydata.data(), m_compressed);
    assert(ret);
    der.resize(len);
    return der;
}

// The import writes straight into this key, so a failed one destroys the secret held before. The
// compression flag comes from `pubkey`, not from the DER data. With `skip_check` a mismatch
// between the two goes unnoticed; without it, callers must go by the result, since fValid is
// already set when the comparison fails.
bool CKey::LoadDer(std::span<const unsigned char> der, const CPubKey& pubkey, bool skip_check) {
    if (!ImportDerPrivateKey(SignContext(), m_keydata.data(), der.data(), der.size())) {
        fValid = false;
        return false;
    }
    m_compressed = pubkey.IsCompressed();
    fValid = true;
    return skip_check || VerifyPubKey(pubkey);
}

// Produces a DER signature with an RFC 6979 nonce, so the same key, hash and options give the same
// bytes. `test_case` varies the nonce only when `grind` is off and it is not 0; when grinding, the
// counter takes its place.
bool CKey::SignEcdsa(const uint256& hash, std::vector<unsigned char>& sig, bool grind,
                     uint32_t test_case) const {
    if (!fValid) return false;
    const secp256k1_context* ctx = SignContext();
    sig.resize(CPubKey::SIGNATURE_SIZE);
    size_t siglen = CPubKey::SIGNATURE_SIZE;
    unsigned char extra_entropy[32] = {};
    WriteLE32(extra_entropy, test_case);
    secp256k1_ecdsa_signature signature;
    int ret = secp256k1_ecdsa_sign(ctx, &signature, hash.data(), m_keydata.data(),
                                   secp256k1_nonce_function_rfc6979,
                                   (!grind && test_case) ? extra_entropy : nullptr);
    // About half of all nonces give a high R; the counter keeps the result
    // deterministic.
    uint32_t counter = 0;
    // The first attempt uses no extra entropy, the next ones 1, 2 and so on, until R is low.
    while (ret && grind && !HasLowR(signature)) {
        WriteLE32(extra_entropy, ++counter);
        ret = secp256k1_ecdsa_sign(ctx, &signature, hash.data(), m_keydata.data(),
                                   secp256k1_nonce_function_rfc6979, extra_entropy);
    }
    assert(ret);
    secp256k1_ecdsa_signature_serialize_der(ctx, sig.data(), &siglen, &signature);
    sig.resize(siglen);
    return true;
}

// Makes a signature from which the public key can be recovered: one header byte, then R and S of
// 32 bytes each.
bool CKey::SignCompactRecoverable(const uint256& hash, std::vector<unsigned char>& sig) const {
    if (!fValid) return false;
    const secp256k1_context* ctx = SignContext();
    sig.resize(CPubKey::COMPACT_SIGNATURE_SIZE);
    secp256k1_ecdsa_recoverable_signature rsig;
    int ret = secp256k1_ecdsa_sign_recoverable(ctx, &rsig, hash.data(), m_keydata.data(),
                                               secp256k1_nonce_function_rfc6979, nullptr);
    assert(ret);
    int rec = -1;
    ret = secp256k1_ecdsa_recoverable_signature_serialize_compact(ctx, sig.data() + 1, &rec, &rsig);
    assert(ret);
    assert(rec != -1);
    // The header carries the recovery id, 0 to 3, and the public key's form. Recovery id 1 gives
    // 28 for an uncompressed key and 32 for a compressed one; the whole range is 27 to 34.
    sig[0] = static_cast<unsigned char>(27 + rec + (m_compressed ? 4 : 0));
    return true;
}

// Tests the pair by signing a hash and verifying it with `pubkey`. The form is compared first,
// because both encodings of one point would verify the same signature. The random bytes make each
// run sign a different hash.
bool CKey::VerifyPubKey(const CPubKey& pubkey) const {
    if (pubkey.IsCompressed() != m_compressed) return false;
    static constexpr char TEXT[] = "Pelmint key verification\n";
    unsigned char rnd[8];
    GetRandomBytes(rnd, sizeof(rnd));
    uint256 hash;
    Hash256Hasher()
        .Write({reinterpret_cast<const unsigned char*>(TEXT), sizeof(TEXT) - 1})
        .Write(rnd)
        .Finish(hash);
    std::vector<unsigned char> sig;
    if (fValid) SignEcdsa(hash, sig);
    return pubkey.VerifyEcdsa(hash, sig);
}

// One BIP 32 step. The 64-byte hash splits into a left half, added to this secret modulo the group
// order, and a right half, the child's chain code. False, with `child` marked invalid but the
// chain code already written, when the left half is not below the order or the sum is zero.
bool CKey::DeriveChild(CKey& child, ChainCode& child_chaincode, unsigned int nChild,
                       const ChainCode& chaincode) const {
    assert(IsValid());
    assert(IsCompressed());
    SecureBytes out(64);
    // Indexes up to 0x7FFFFFFF hash the public key, so a holder of the extended public key can
    // derive the matching public children. From 0x80000000 the secret is hashed behind a zero
    // byte, and only the private side can follow. Both inputs are 33 bytes long.
    if ((nChild >> 31) == 0) {
        const CPubKey pubkey = DerivePubKey();
        assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
        Bip32ChildHash(chaincode.data(), nChild, pubkey[0], pubkey.data() + 1, out.data());
    } else {
        assert(size() == 32);
        Bip32ChildHash(chaincode.data(), nChild, 0, m_keydata.data(), out.data());
    }
    // The hash is finished before this write, so `child_chaincode` may be the same object as
    // `chaincode`.
    std::memcpy(child_chaincode.data(), out.data() + 32, 32);
    std::memcpy(child.m_keydata.data(), m_keydata.data(), 32);
    const bool ok =
        secp256k1_ec_seckey_tweak_add(SignContext(), child.m_keydata.data(), out.data()) == 1;
    child.m_compressed = true;
    child.fValid = ok;
    return ok;
}

// Call once before any key is used; a second call without StopEccSigning between aborts. The
// context is published only after it has been randomized.
void StartEccSigning() {
    assert(g_sign_context == nullptr && "secp256k1_context_sign == nullptr");
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_SIGN);
    assert(ctx != nullptr);
    {
        // Blinds the context's precomputed tables against side channels.
        SecureBytes seed(32);
        GetRandomBytes(seed.data(), 32);
        int ret = secp256k1_context_randomize(ctx, seed.data());
        assert(ret);
    }
    g_sign_context = ctx;
}

// Does nothing when signing was never started. Afterwards StartEccSigning may be called again.
void StopEccSigning() {
    secp256k1_context* ctx = g_sign_context;
    g_sign_context = nullptr;
    if (ctx) secp256k1_context_destroy(ctx);
}

// Runs key generation, public key derivation, signing and verification once with a throwaway key;
// needs StartEccSigning first.
bool EccSelfCheck() {
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pubkey = key.DerivePubKey();
    return key.VerifyPubKey(pubkey);
}

// Layout: depth at 0, fingerprint at 1, child number at 5, chain code at 9, a zero byte at 41 and
// the secret from 42 to 73. The zero pads the secret to the 33 bytes a compressed public key takes
// in the public form.
void ExtPrivateKey::Encode74(unsigned char code[BIP32_EXTKEY_SIZE]) const {
    code[0] = depth;
    std::memcpy(code + 1, parent_fingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.data(), 32);
    code[41] = 0;
    assert(key.size() == 32);
    std::memcpy(code + 42, key.data(), 32);
}

// Reads the same layout without refusing anything itself: the byte at 41 is not looked at here,
// and an unusable payload is for IsValidPayload to detect.
void ExtPrivateKey::Decode74(const unsigned char code[BIP32_EXTKEY_SIZE]) {
    depth = code[0];
    std::memcpy(parent_fingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.data(), code + 9, 32);
    key.Set(code + 42, code + BIP32_EXTKEY_SIZE, true);
}

bool ExtPrivateKey::IsValidPayload(const unsigned char code[BIP32_EXTKEY_SIZE]) {
    return ExtKeyPayloadDepthIsConsistent(code) && code[41] == 0x00 &&
           CKey::IsValidSecret(code + 42);
}

// Makes the master key: the left half of the HMAC is the secret, the right half the chain code.
// Depth, child number and fingerprint are zero because a master key has no parent.
void ExtPrivateKey::SetFromSeed(std::span<const unsigned char> seed) {
    SecureBytes out(64);
    HmacSha512 mac(BIP32_SEED_KEY, sizeof(BIP32_SEED_KEY));
    mac.Update(seed.data(), seed.size()).Finish(out.data());
    // The finished state still derives from the seed.
    CleanseMemory(&mac, sizeof(mac));
    key.Set(out.data(), out.data() + 32, true);
    std::memcpy(chaincode.data(), out.data() + 32, 32);
    depth = 0;
    nChild = 0;
    std::memset(parent_fingerprint, 0, sizeof(parent_fingerprint));
}

// Needs a valid key, since the fingerprint is the first 4 bytes of the hash of this key's public
// key. `out` is overwritten even on failure, so the result must be checked before using it.
bool ExtPrivateKey::DeriveChild(ExtPrivateKey& out, unsigned int index) const {
    // Built aside, so that out may be this key.
    ExtPrivateKey child;
    child.depth = depth + 1;
    const uint160 id = key.DerivePubKey().Hash160Id();
    std::memcpy(child.parent_fingerprint, id.data(), 4);
    child.nChild = index;
    const bool ok = key.DeriveChild(child.key, child.chaincode, index, chaincode);
    out = child;
    return ok;
}

// Keeps the position in the tree and the chain code, so the public key can derive the same
// non-hardened children as this one.
ExtPublicKey ExtPrivateKey::ToPublic() const {
    ExtPublicKey pub;
    pub.depth = depth;
    std::memcpy(pub.parent_fingerprint, parent_fingerprint, 4);
    pub.nChild = nChild;
    pub.chaincode = chaincode;
    pub.pubkey = key.DerivePubKey();
    return pub;
}
