/*
 * Parses, combines and derives secp256k1 public keys and checks signatures against them. Keys are
 * kept as serialized bytes, so a curve operation first parses them into a library point, works on
 * that, and stores a resulting key through AssignBytes. The operations share one process-wide
 * context, which the first VerifyContextRef::Acquire creates and the last Release destroys, so a
 * holder must exist before keys are used. ECDSA verification decodes signatures leniently; strict
 * encoding and low S are separate tests for callers that need them. Extended keys add a fixed byte
 * layout and child derivation on top.
 */
#include <crypto/common.h>
#include <hash.h>
#include <pubkey.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_recovery.h>
#include <secp256k1_schnorrsig.h>
#include <util/string.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// The verification context and its holders; both change only while no
// other thread uses keys.
secp256k1_context* g_verify_context = nullptr;
// Zero exactly while the context pointer is null; Acquire and Release change the two together,
// without locks.
int g_verify_context_refs = 0;

const secp256k1_context* VerifyContext() {
    assert(g_verify_context && "secp256k1_context_verify must be initialized to use CPubKey.");
    return g_verify_context;
}

// Skips a DER length byte (and the long-form length bytes behind it) and
// returns the length, for R and S: leading zero length bytes are ignored and
// at most three may remain. False for truncated or oversized framing.
bool ReadLaxIntegerLength(const unsigned char* input, size_t inputlen, size_t& pos, size_t& len) {
    // On success pos ends on the first content byte. Example: 82 00 21 announces two length bytes,
    // the zero is skipped, and len becomes 0x21 = 33.
    if (pos == inputlen) return false;
    size_t lenbyte = input[pos++];
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        // Reading input[pos] stays in bounds because lenbyte was checked against the bytes left
        // and shrinks with each step.
        while (lenbyte > 0 && input[pos] == 0) {
            ++pos;
            --lenbyte;
        }
        // Three bytes keep len below 2^24, so the shifts below cannot overflow size_t.
        if (lenbyte >= 4) return false;
        len = 0;
        while (lenbyte > 0) {
            len = (len << 8) + input[pos];
            ++pos;
            --lenbyte;
        }
    } else {
        len = lenbyte;
    }
    // Compared with the remaining bytes instead of adding to pos, so a huge length cannot wrap
    // around. Callers may then advance pos by len without another check.
    return len <= inputlen - pos;
}

// Copies an integer right-aligned into 32 bytes, leading zeros dropped;
// false when it does not fit.
bool CopyInteger32(const unsigned char* p, size_t len, unsigned char out[32]) {
    // DER puts a zero byte before an integer whose top bit is set, so a 33-byte R with a leading
    // zero still fits in 32 bytes.
    while (len > 0 && *p == 0) {
        ++p;
        --len;
    }
    if (len > 32) return false;
    // Bytes in front of the number are not written, so out must arrive zeroed: a 31-byte integer
    // lands at out + 1 and relies on out[0] being 0.
    std::memcpy(out + 32 - len, p, len);
    return true;
}

}  // namespace

// Returns false only when the framing cannot be followed. Numbers too large for the curve still
// return true, but leave the zero signature in sig, so the failure shows up at verification. Since
// sig is set to zero first, it is initialised on every return path.
bool DecodeDerSignatureLax(const secp256k1_context* ctx, secp256k1_ecdsa_signature* sig,
                           const unsigned char* input, size_t inputlen) {
    unsigned char compact[64] = {};
    // The zero signature: well formed, verifies against nothing.
    int ret = secp256k1_ecdsa_signature_parse_compact(ctx, sig, compact);
    assert(ret);

    size_t pos = 0;
    if (pos == inputlen || input[pos] != 0x30) return false;
    ++pos;
    if (pos == inputlen) return false;
    // The sequence length is only stepped over, its value never compared with the data; bytes left
    // after S are ignored as well.
    size_t lenbyte = input[pos++];
    if (lenbyte & 0x80) {
        lenbyte -= 0x80;
        if (lenbyte > inputlen - pos) return false;
        pos += lenbyte;
    }

    if (pos == inputlen || input[pos] != 0x02) return false;
    ++pos;
    size_t rlen = 0;
    if (!ReadLaxIntegerLength(input, inputlen, pos, rlen)) return false;
    const size_t rpos = pos;
    pos += rlen;

    if (pos == inputlen || input[pos] != 0x02) return false;
    ++pos;
    size_t slen = 0;
    if (!ReadLaxIntegerLength(input, inputlen, pos, slen)) return false;
    const size_t spos = pos;

    // R fills the first half of compact and S the second. Both halves are still zero here, as
    // CopyInteger32 requires.
    bool overflow = !CopyInteger32(input + rpos, rlen, compact) ||
                    !CopyInteger32(input + spos, slen, compact + 32);
    // This parse also fails when R or S is not below the group order, which the 32-byte limit
    // alone does not catch.
    if (!overflow) overflow = !secp256k1_ecdsa_signature_parse_compact(ctx, sig, compact);
    if (overflow) {
        // compact may hold one or both numbers by now, so it is cleared before the zero signature
        // is parsed again.
        std::memset(compact, 0, sizeof(compact));
        ret = secp256k1_ecdsa_signature_parse_compact(ctx, sig, compact);
        assert(ret);
    }
    return true;
}

void CPubKey::AssignBytes(std::span<const unsigned char> bytes) {
    const unsigned int len = bytes.empty() ? 0 : LengthForHeader(bytes[0]);
    // The first byte dictates the length, and the input must match it exactly. Anything else,
    // empty input included, makes the key invalid instead of leaving old bytes in place.
    if (len != 0 && len == bytes.size()) {
        std::memcpy(m_bytes, bytes.data(), len);
    } else {
        Invalidate();
    }
}

uint160 CPubKey::Hash160Id() const { return Hash160OfBytes({m_bytes, size()}); }

uint256 CPubKey::Hash256Of() const { return Sha256dOfBytes({m_bytes, size()}); }

bool CPubKey::LessThan(const CPubKey& other) const {
    // Equal header bytes imply equal lengths, so the comparison below can use this key's size for
    // both.
    if (m_bytes[0] != other.m_bytes[0]) return m_bytes[0] < other.m_bytes[0];
    return std::memcmp(m_bytes, other.m_bytes, size()) < 0;
}

bool CPubKey::VerifyEcdsa(const uint256& hash, std::span<const unsigned char> signature) const {
    if (!IsValid()) return false;
    const secp256k1_context* ctx = VerifyContext();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, m_bytes, size())) return false;
    secp256k1_ecdsa_signature sig;
    if (!DecodeDerSignatureLax(ctx, &sig, signature.data(), signature.size())) return false;
    // The library verifies only low S; the rules that demand it test it
    // separately with IsLowSSignature.
    secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
    // The library's verify rejects high S, so without the normalisation above a signature with a
    // high S would fail here.
    return secp256k1_ecdsa_verify(ctx, &sig, hash.data(), &pubkey) == 1;
}

bool CPubKey::RecoverFromCompactSig(const uint256& hash, std::span<const unsigned char> signature) {
    if (signature.size() != COMPACT_SIGNATURE_SIZE) return false;
    // Only 27..34 name a recovery id; anything else must never reach the
    // library, which treats an id outside 0..3 as a fatal misuse.
    const int header = signature[0];
    if (header < 27 || header > 34) return false;
    // Example: header 32 gives 32 - 27 = 5, so recovery id 1 and, as bit 2 is set, a compressed
    // key. That bit affects only how the recovered point is serialized.
    const int recid = (header - 27) & 3;
    const bool compressed = ((header - 27) & 4) != 0;

    const secp256k1_context* ctx = VerifyContext();
    secp256k1_ecdsa_recoverable_signature sig;
    if (!secp256k1_ecdsa_recoverable_signature_parse_compact(ctx, &sig, signature.data() + 1,
                                                             recid)) {
        return false;
    }
    secp256k1_pubkey pubkey;
    if (!secp256k1_ecdsa_recover(ctx, &pubkey, &sig, hash.data())) return false;
    unsigned char out[SIZE];
    size_t outlen = SIZE;
    secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &pubkey,
                                  compressed ? SECP256K1_EC_COMPRESSED : SECP256K1_EC_UNCOMPRESSED);
    AssignBytes({out, outlen});
    return true;
}

bool CPubKey::ParsesOnCurve() const {
    if (!IsValid()) return false;
    secp256k1_pubkey pubkey;
    return secp256k1_ec_pubkey_parse(VerifyContext(), &pubkey, m_bytes, size()) == 1;
}

// Leaves the key unchanged on failure; a key that is already uncompressed is rewritten with the
// same bytes.
bool CPubKey::ToUncompressed() {
    if (!IsValid()) return false;
    const secp256k1_context* ctx = VerifyContext();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, m_bytes, size())) return false;
    unsigned char out[SIZE];
    size_t outlen = SIZE;
    secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &pubkey, SECP256K1_EC_UNCOMPRESSED);
    AssignBytes({out, outlen});
    return true;
}

// Public BIP 32 derivation: the left half of the hash, times the generator, is added to this
// point, and the right half becomes the child's chain code.
bool CPubKey::DeriveChild(CPubKey& child, ChainCode& child_chaincode, unsigned int nChild,
                          const ChainCode& chaincode) const {
    assert(IsValid());
    // Indexes with the top bit set are hardened and need the private key, so they must be kept out
    // by the caller.
    assert((nChild >> 31) == 0);
    assert(size() == COMPRESSED_SIZE);
    unsigned char out[64];
    Bip32ChildHash(chaincode.data(), nChild, m_bytes[0], m_bytes + 1, out);
    // Written before the steps that can fail, so on false child_chaincode has changed while child
    // has not.
    std::memcpy(child_chaincode.data(), out + 32, 32);

    const secp256k1_context* ctx = VerifyContext();
    secp256k1_pubkey pubkey;
    if (!secp256k1_ec_pubkey_parse(ctx, &pubkey, m_bytes, size())) return false;
    // Fails if the hash half is not below the group order or the sum is the point at infinity;
    // either is vanishingly rare.
    if (!secp256k1_ec_pubkey_tweak_add(ctx, &pubkey, out)) return false;
    unsigned char pub[COMPRESSED_SIZE];
    size_t publen = COMPRESSED_SIZE;
    secp256k1_ec_pubkey_serialize(ctx, pub, &publen, &pubkey, SECP256K1_EC_COMPRESSED);
    child.AssignBytes({pub, publen});
    return true;
}

bool SumOfPubKeys(std::span<const CPubKey> keys, CPubKey& sum) {
    if (keys.empty()) return false;
    const secp256k1_context* ctx = VerifyContext();
    // Sized up front, so the addresses collected in refs stay valid.
    std::vector<secp256k1_pubkey> points(keys.size());
    std::vector<const secp256k1_pubkey*> refs(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].IsValid() ||
            !secp256k1_ec_pubkey_parse(ctx, &points[i], keys[i].data(), keys[i].size())) {
            return false;
        }
        refs[i] = &points[i];
    }
    secp256k1_pubkey total;
    // Fails when the keys cancel out, such as a key and its negation, because infinity has no
    // serialized form. sum is then untouched.
    if (!secp256k1_ec_pubkey_combine(ctx, &total, refs.data(), refs.size())) return false;
    unsigned char out[CPubKey::COMPRESSED_SIZE];
    size_t outlen = sizeof(out);
    secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &total, SECP256K1_EC_COMPRESSED);
    sum.AssignBytes({out, outlen});
    return true;
}

namespace {

// Bits [from, from + count) of `weight` (bit 0 the lowest) as a number; bits
// past 127 read 0.
uint32_t WeightBits(const KeyWeight& weight, int from, int count) {
    uint32_t bits = 0;
    for (int b = count - 1; b >= 0; --b) {
        const int at = from + b;
        bits <<= 1;
        // The weight is big-endian: bit 0 sits in weight[15], bit 127 in weight[0]. A 3-bit window
        // from 126 reads bits 126 and 127 and takes 0 for bit 128.
        if (at < 128) bits |= (weight[15 - at / 8] >> (at % 8)) & 1U;
    }
    return bits;
}

// The window width that costs least for `count` keys: each window adds every
// key once into its bucket, and each bucket costs a sum of its own (about
// seven additions, for the inversion that ends it).
int BucketWidth(size_t count) {
    // Example: for 100 keys, width 3 costs 43 * (700 + 400) = 47300, less than width 2 at 57600 or
    // width 4 at 48000, so 3 is chosen. On a tie the smaller width stays.
    int best = 1;
    uint64_t best_cost = UINT64_MAX;
    for (int width = 1; width <= 16; ++width) {
        const uint64_t windows = static_cast<uint64_t>((128 + width - 1) / width);
        const uint64_t cost = windows * (uint64_t{count} * 7 + (uint64_t{1} << width) * 50);
        if (cost < best_cost) {
            best_cost = cost;
            best = width;
        }
    }
    return best;
}

}  // namespace

bool WeightedSumOfPubKeys(std::span<const CPubKey> keys, std::span<const KeyWeight> weights,
                          CPubKey& sum) {
    if (keys.empty() || keys.size() != weights.size()) return false;
    const secp256k1_context* ctx = VerifyContext();
    std::vector<secp256k1_pubkey> points(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!keys[i].IsValid() ||
            !secp256k1_ec_pubkey_parse(ctx, &points[i], keys[i].data(), keys[i].size())) {
            return false;
        }
    }
    // Combining fails if the terms cancel to infinity; each use below turns that into false and
    // leaves sum untouched.
    const auto add = [ctx](const std::vector<const secp256k1_pubkey*>& terms,
                           secp256k1_pubkey& out) {
        return secp256k1_ec_pubkey_combine(ctx, &out, terms.data(), terms.size()) == 1;
    };

    // by_bit[p]: the sum of the keys whose weight has bit p set, gathered
    // per window from the window's bucket sums; the total is then the sum of
    // 2^p by_bit[p], by doubling from the top bit.
    const int width = BucketWidth(keys.size());
    const size_t bucket_count = size_t{1} << width;
    std::vector<std::vector<const secp256k1_pubkey*>> buckets(bucket_count);
    std::vector<secp256k1_pubkey> bucket_sums(bucket_count);
    std::vector<secp256k1_pubkey> by_bit(128);
    std::vector<bool> has_bit(128, false);
    std::vector<const secp256k1_pubkey*> terms;
    for (int from = 0; from < 128; from += width) {
        for (auto& bucket : buckets) bucket.clear();
        for (size_t i = 0; i < keys.size(); ++i) {
            const uint32_t digit = WeightBits(weights[i], from, width);
            // Digit 0 contributes nothing, so bucket 0 stays empty and the loops below start at 1.
            if (digit != 0) buckets[digit].push_back(&points[i]);
        }
        for (size_t digit = 1; digit < bucket_count; ++digit) {
            if (!buckets[digit].empty() && !add(buckets[digit], bucket_sums[digit])) return false;
        }
        for (int b = 0; b < width && from + b < 128; ++b) {
            terms.clear();
            for (size_t digit = 1; digit < bucket_count; ++digit) {
                // bucket_sums keeps values from earlier windows, so only a bucket filled in this
                // window may be read.
                if (((digit >> b) & 1) != 0 && !buckets[digit].empty()) {
                    terms.push_back(&bucket_sums[digit]);
                }
            }
            if (terms.empty()) continue;
            if (!add(terms, by_bit[from + b])) return false;
            has_bit[from + b] = true;
        }
    }
    secp256k1_pubkey total;
    bool started = false;
    for (int p = 127; p >= 0; --p) {
        // Doubling starts at the highest bit in use, because total cannot hold infinity as a
        // starting value.
        if (!started) {
            if (has_bit[p]) total = by_bit[p];
            started = has_bit[p];
            continue;
        }
        // Listing total twice doubles it, and the key sum for this bit joins the same call. The
        // result goes to next because total is an input.
        terms.assign({&total, &total});
        if (has_bit[p]) terms.push_back(&by_bit[p]);
        secp256k1_pubkey next;
        if (!add(terms, next)) return false;
        total = next;
    }
    // Reached when every weight is zero.
    if (!started) return false;
    unsigned char out[CPubKey::COMPRESSED_SIZE];
    size_t outlen = sizeof(out);
    secp256k1_ec_pubkey_serialize(ctx, out, &outlen, &total, SECP256K1_EC_COMPRESSED);
    sum.AssignBytes({out, outlen});
    return true;
}

bool IsLowSSignature(std::span<const unsigned char> signature) {
    const secp256k1_context* ctx = VerifyContext();
    secp256k1_ecdsa_signature sig;
    if (!DecodeDerSignatureLax(ctx, &sig, signature.data(), signature.size())) return false;
    // Normalising reports whether S was high; the null output asks for that answer alone. Numbers
    // that overflowed were decoded as zero and so count as low.
    return !secp256k1_ecdsa_signature_normalize(ctx, nullptr, &sig);
}

// Expects the signature with its one-byte hash type appended. Layout: 30, total, 02, length of R,
// R, 02, length of S, S, hash type.
bool IsValidDerSignatureEncoding(std::span<const unsigned char> sig) {
    const size_t len = sig.size();
    // Seven bytes surround the two integers, which take 1 to 33 bytes each: 7 + 2 = 9 and 7 + 66 =
    // 73.
    if (len < 9 || len > 73) return false;
    if (sig[0] != 0x30 || sig[1] != len - 3) return false;
    const size_t len_r = sig[3];
    // Guards the read of the S length that follows.
    if (5 + len_r >= len) return false;
    const size_t len_s = sig[5 + len_r];
    // Example: R of 33 and S of 32 bytes need a total of 72, with sig[1] = 69.
    if (len_r + len_s + 7 != len) return false;

    if (sig[2] != 0x02 || len_r == 0) return false;
    // A set top bit would make the integer negative; the next line refuses a leading zero that is
    // not needed to prevent that.
    if (sig[4] & 0x80) return false;
    if (len_r > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;

    // The same tests for S, whose type byte is at len_r + 4 and whose first content byte is at
    // len_r + 6.
    if (sig[len_r + 4] != 0x02 || len_s == 0) return false;
    if (sig[len_r + 6] & 0x80) return false;
    if (len_s > 1 && sig[len_r + 6] == 0x00 && !(sig[len_r + 7] & 0x80)) return false;
    return true;
}

XOnlyKey::XOnlyKey(std::span<const unsigned char> bytes) {
    assert(bytes.size() == 32);
    std::memcpy(m_keydata.data(), bytes.data(), 32);
}

// The signature must be exactly 64 bytes, so callers strip any appended byte first. A key that is
// no valid x coordinate gives false.
bool XOnlyKey::VerifySchnorr(std::span<const unsigned char> sigbytes, const uint256& msg) const {
    assert(sigbytes.size() == 64);
    secp256k1_xonly_pubkey pubkey;
    if (!secp256k1_xonly_pubkey_parse(g_verify_context, &pubkey, m_keydata.data())) return false;
    return secp256k1_schnorrsig_verify(g_verify_context, sigbytes.data(), msg.data(), 32,
                                       &pubkey) == 1;
}

// True when internal plus tweak times the generator has this key as its x coordinate and a y whose
// oddness equals parity.
bool XOnlyKey::CheckTapTweak(const XOnlyKey& internal, const uint256& tweak, bool parity) const {
    secp256k1_xonly_pubkey internal_key;
    if (!secp256k1_xonly_pubkey_parse(g_verify_context, &internal_key, internal.data())) {
        return false;
    }
    return secp256k1_xonly_pubkey_tweak_add_check(g_verify_context, m_keydata.data(), parity,
                                                  &internal_key, tweak.data()) == 1;
}

void VerifyContextRef::Acquire() {
    if (g_verify_context_refs == 0) {
        assert(g_verify_context == nullptr && "secp256k1_context_verify == nullptr");
        g_verify_context = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
        assert(g_verify_context != nullptr && "secp256k1_context_verify != nullptr");
    }
    ++g_verify_context_refs;
}

void VerifyContextRef::Release() {
    assert(g_verify_context_refs > 0);
    // Each Release must pair with one Acquire; only the last one frees the context.
    if (--g_verify_context_refs == 0) {
        assert(g_verify_context != nullptr && "secp256k1_context_verify != nullptr");
        secp256k1_context_destroy(g_verify_context);
        g_verify_context = nullptr;
    }
}

void ExtPublicKey::Encode74(unsigned char code[BIP32_EXTKEY_SIZE]) const {
    code[0] = depth;
    std::memcpy(code + 1, parent_fingerprint, 4);
    WriteBE32(code + 5, nChild);
    std::memcpy(code + 9, chaincode.data(), 32);
    // A compressed key fills bytes 41 to 73 exactly; an invalid or uncompressed one is a
    // programming error here.
    assert(pubkey.size() == CPubKey::COMPRESSED_SIZE);
    std::memcpy(code + 41, pubkey.data(), CPubKey::COMPRESSED_SIZE);
}

void ExtPublicKey::Decode74(const unsigned char code[BIP32_EXTKEY_SIZE]) {
    depth = code[0];
    std::memcpy(parent_fingerprint, code + 1, 4);
    nChild = ReadBE32(code + 5);
    std::memcpy(chaincode.data(), code + 9, 32);
    // Another header byte leaves the key invalid while the other fields are still filled. Curve
    // membership is not tested here; IsValidPayload does that.
    if (code[41] == 0x02 || code[41] == 0x03) {
        pubkey.AssignBytes(code + 41, code + BIP32_EXTKEY_SIZE);
    } else {
        pubkey = CPubKey();
    }
}

// Depth 0 means a root key, which has no parent, so its fingerprint and index must both be zero.
bool ExtKeyPayloadDepthIsConsistent(const unsigned char code[BIP32_EXTKEY_SIZE]) {
    if (code[0] != 0) return true;
    static const unsigned char zero[8] = {};
    // Bytes 1..4 are the parent fingerprint, 5..8 the index.
    return std::memcmp(code + 1, zero, 8) == 0;
}

bool ExtPublicKey::IsValidPayload(const unsigned char code[BIP32_EXTKEY_SIZE]) {
    if (!ExtKeyPayloadDepthIsConsistent(code)) return false;
    if (code[41] != 0x02 && code[41] != 0x03) return false;
    CPubKey key;
    key.AssignBytes(code + 41, code + BIP32_EXTKEY_SIZE);
    return key.ParsesOnCurve();
}

bool ExtPublicKey::DeriveChild(ExtPublicKey& out, unsigned int index) const {
    if (!pubkey.IsValid() || !pubkey.IsCompressed()) return false;
    // Built aside, so that out may be this key.
    ExtPublicKey child;
    child.depth = depth + 1;
    // The fingerprint is the first four bytes of the parent key's HASH160.
    const uint160 id = pubkey.Hash160Id();
    std::memcpy(child.parent_fingerprint, id.data(), 4);
    child.nChild = index;
    const bool ok = pubkey.DeriveChild(child.pubkey, child.chaincode, index, chaincode);
    // out is overwritten even when derivation fails, then with an invalid public key, so the
    // return value must be checked.
    out = child;
    return ok;
}
