/*
 * Turns descriptor text into a tree of DescriptorImpl objects, writes such a tree back as text,
 * expands it at a position into output targets, and infers a descriptor from a given target.
 * Parsing strips the checksum, picks the descriptor kind by function name, recurses for sh and
 * wsh, and hands key texts to ParseKeyExpression; secrets met on the way go to the caller's
 * signing provider, while the tree keeps public keys. Expansion runs the other way: the key
 * expressions derive their public keys, an inner descriptor is expanded, and BuildTargets makes
 * the scripts. DescriptorXpubCache links expansions with and without secrets: one expansion fills
 * it, and a later one reads it by key index and position.
 */
#include <crypto/common.h>
#include <crypto/ripemd160.h>
#include <key_io.h>
#include <lockedpool.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/crypto/PublicKey.h>
#include <random.h>
#include <script/descriptor.h>
#include <script/standard.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>

// ---------------------------------------------------------------------------
// Extended-key cache

void DescriptorXpubCache::StoreParentXpub(uint32_t key_index, const ExtPublicKey& xpub) {
    // A second store for the same key index replaces the first.
    m_parent_xpubs[key_index] = xpub;
}

void DescriptorXpubCache::StoreDerivedXpub(uint32_t key_index, uint32_t position,
                                           const ExtPublicKey& xpub) {
    // The inner map is made on the first store for a key, so a key for which nothing was stored
    // has no map at all and DerivedXpubsOf gives null for it.
    m_derived_xpubs[key_index][position] = xpub;
}

// On a miss `xpub` keeps its old value, as it does in FindDerivedXpub, so a caller may try one
// lookup after the other with the same variables.
bool DescriptorXpubCache::FindParentXpub(uint32_t key_index, ExtPublicKey& xpub) const {
    const auto it = m_parent_xpubs.find(key_index);
    if (it == m_parent_xpubs.end()) return false;
    xpub = it->second;
    return true;
}

bool DescriptorXpubCache::FindDerivedXpub(uint32_t key_index, uint32_t position,
                                          ExtPublicKey& xpub) const {
    const auto outer = m_derived_xpubs.find(key_index);
    if (outer == m_derived_xpubs.end()) return false;
    const auto inner = outer->second.find(position);
    if (inner == outer->second.end()) return false;
    xpub = inner->second;
    return true;
}

// ---------------------------------------------------------------------------
// Checksum

namespace {

// A character's position is its value. The groups of 32 are ordered so
// that the likeliest typing errors change only the low 5 bits, which enter
// the code one symbol per character; the group numbers are packed three to
// a symbol.
const std::string& InputCharset() {
    // The value splits into a group (value / 32) and a symbol (value % 32). 'a' is at 18 and 'A'
    // at 82 = 2 * 32 + 18, so the two differ in the group alone. Moving a character changes the
    // checksum of every text that contains it.
    static const std::string charset =
        "0123456789()[],'/*abcdefgh@:$%{}"
        "IJKLMNOPQRSTUVWXYZ&+-.;<=>?!^_|~"
        "ijklmnopqrstuvwxyzABCDEFGH`#\"\\ ";
    return charset;
}

const std::string& ChecksumCharset() {
    static const std::string charset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
    return charset;
}

// Value of each byte in the input character set, -1 outside it.
const std::array<int8_t, 256>& InputValues() {
    // Built once, on first use. The set has 95 characters, so the highest value is 94 and fits
    // int8_t beside the -1 mark. The index is cast to unsigned char because a plain char above 127
    // may be negative.
    static const std::array<int8_t, 256> values = [] {
        std::array<int8_t, 256> table;
        table.fill(-1);
        const std::string& charset = InputCharset();
        for (size_t i = 0; i < charset.size(); ++i) {
            table[static_cast<unsigned char>(charset[i])] = static_cast<int8_t>(i);
        }
        return table;
    }();
    return values;
}

}  // namespace

// One step of the checksum's polynomial remainder. The state is 40 bits, eight symbols of 5 bits;
// `value` is the next symbol and must be below 32, or it would spill into the symbol before it.
uint64_t ChecksumPolymodStep(uint64_t c, uint64_t value) {
    // The highest symbol is about to be shifted out. Masking to 35 bits before the shift keeps the
    // state at 40 bits, and each set bit of the removed symbol folds one constant back in. From c
    // = 1 and value 0 the top is 0 and the result is 32.
    const uint64_t top = c >> 35;
    c = ((c & 0x7ffffffffULL) << 5) ^ value;
    if (top & 1) c ^= 0xf5dee51989ULL;
    if (top & 2) c ^= 0xa9fdca3312ULL;
    if (top & 4) c ^= 0x1bab10e32dULL;
    if (top & 8) c ^= 0x3706b1677aULL;
    if (top & 16) c ^= 0x644d626ffdULL;
    return c;
}

// Feeds the low 5 bits of each character at once and one more symbol for every three characters,
// made from their group numbers. The result has 8 characters, or none when the text holds a
// character outside the input set; VerifyDescriptorChecksum relies on that difference.
std::string ComputeDescriptorChecksum(CharSpan text) {
    const std::array<int8_t, 256>& values = InputValues();
    uint64_t c = 1;
    uint64_t cls = 0;
    int cls_count = 0;
    for (const char ch : text) {
        const int value = values[static_cast<unsigned char>(ch)];
        if (value < 0) return {};
        const uint64_t pos = static_cast<uint64_t>(value);
        c = ChecksumPolymodStep(c, pos & 31);
        // Group numbers are 0 to 2 and are read as base-3 digits: the characters "aIi" have groups
        // 0, 1 and 2 and give 0 * 9 + 1 * 3 + 2 = 5. The largest value, 26, still fits a 5-bit
        // symbol.
        cls = cls * 3 + (pos >> 5);
        if (++cls_count == 3) {
            c = ChecksumPolymodStep(c, cls);
            cls = 0;
            cls_count = 0;
        }
    }
    // One or two group numbers may be left when the length is no multiple of three. They go in
    // without padding, so the last characters' groups count as well.
    if (cls_count > 0) c = ChecksumPolymodStep(c, cls);
    // Eight zero symbols make room for the eight checksum symbols, which the loop below reads from
    // the state, highest first: j = 0 takes bits 35 to 39 and j = 7 bits 0 to 4.
    for (int j = 0; j < 8; ++j) c = ChecksumPolymodStep(c, 0);
    c ^= 1;

    const std::string& out_chars = ChecksumCharset();
    std::string ret(8, ' ');
    for (int j = 0; j < 8; ++j) ret[j] = out_chars[(c >> (5 * (7 - j))) & 31];
    return ret;
}

std::string AppendDescriptorChecksum(const std::string& text) {
    return text + "#" + ComputeDescriptorChecksum(CharSpan(text.data(), text.size()));
}

// Accepts a payload alone or a payload, '#' and 8 characters. Only on success is `span` narrowed
// to the payload and `checksum` filled; on failure both stay as they were and `error` says why.
bool VerifyDescriptorChecksum(CharSpan& span, bool require_checksum, std::string& error,
                              std::string* checksum) {
    const std::vector<CharSpan> pieces = TextSpan::SplitOn(span, '#');
    if (pieces.size() > 2) {
        error = "Multiple '#' symbols";
        return false;
    }
    if (pieces.size() == 1 && require_checksum) {
        error = "Missing checksum";
        return false;
    }
    if (pieces.size() == 2 && pieces[1].size() != 8) {
        error = StringFormat("Expected 8 character checksum, not %u characters", pieces[1].size());
        return false;
    }
    // Computed over the payload without the '#'. An empty payload still gives 8 characters, so an
    // empty result can only mean a character outside the input set.
    const std::string computed = ComputeDescriptorChecksum(pieces[0]);
    if (computed.empty()) {
        error = "Invalid characters in payload";
        return false;
    }
    if (pieces.size() == 2) {
        const std::string provided(pieces[1].begin(), pieces[1].end());
        if (provided != computed) {
            error = StringFormat("Provided checksum '%s' does not match computed checksum '%s'",
                                 provided, computed);
            return false;
        }
    }
    if (checksum) *checksum = computed;
    span = pieces[0];
    return true;
}

// Takes a text with or without its checksum. A wrong checksum, like an invalid character, gives an
// empty string, so callers cannot tell the two apart here.
std::string DescriptorChecksumText(const std::string& text) {
    CharSpan span(text.data(), text.size());
    std::string error;
    std::string checksum;
    if (!VerifyDescriptorChecksum(span, false, error, &checksum)) return {};
    return checksum;
}

// The pointer leads into the cache itself: it must not be used after the cache is gone, and null
// means that no derived key is stored for this index.
const std::unordered_map<uint32_t, ExtPublicKey>* DescriptorXpubCache::DerivedXpubsOf(
    uint32_t key_index) const {
    const auto it = m_derived_xpubs.find(key_index);
    return it == m_derived_xpubs.end() ? nullptr : &it->second;
}

// ---------------------------------------------------------------------------
// Key expressions

namespace {

// BIP32 marks a hardened step by the highest bit of the child number, so step 5 hardened is
// 0x80000005 and plain child numbers end at 0x7FFFFFFF.
constexpr uint32_t HARDENED_BIT = 0x80000000U;

// Wipes a text that held a secret when it goes out of scope. Appending to
// the text after the guard is set up may move it and leave a copy behind:
// guarded texts are written once.
class WipeOnExit {
public:
    // Declare the guard after the text it watches. Locals are destroyed in reverse order, so the
    // wipe then runs while the string still owns its buffer.
    explicit WipeOnExit(std::string& text) : m_text(text) {}
    // The whole capacity is wiped, not just the size, since a string that was made shorter keeps
    // its old bytes behind the new end.
    ~WipeOnExit() { CleanseMemory(m_text.data(), m_text.capacity()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& m_text;
};

// Joins pieces into `out` with a single allocation, so that no partial copy
// of a secret is left in freed memory.
void JoinInto(std::string& out, std::initializer_list<const std::string*> pieces) {
    // The size is summed first so that the appends below never reallocate. The pieces are only
    // read, and wiping them stays the caller's task.
    size_t total = 0;
    for (const std::string* p : pieces) total += p->size();
    std::string joined;
    joined.reserve(total);
    for (const std::string* p : pieces) joined += *p;
    // `out` may hold an earlier secret, so its buffer is wiped before the swap hands it to
    // `joined`, which frees it on return.
    CleanseMemory(out.data(), out.capacity());
    out.swap(joined);
    CleanseMemory(joined.data(), joined.capacity());
}

std::string FingerprintHex(const unsigned char fingerprint[4]) {
    return BytesToHex(std::span<const unsigned char>(fingerprint, 4));
}

// The fingerprint is the first 4 bytes of the key's HASH160 id, as BIP32 defines it. Key origins
// and the parent field of child keys are both built with it.
void CopyIdFingerprint(const CPubKey& key, unsigned char fingerprint[4]) {
    const uint160 id = key.Hash160Id();
    std::memcpy(fingerprint, id.begin(), 4);
}

std::string KeyHex(const CPubKey& key) {
    return BytesToHex(std::span<const unsigned char>(key.begin(), key.end()));
}

// A single public key written out in full. It gives the same key at every position and takes no
// part in the cache; a secret key written in the descriptor is not kept here but looked up in the
// signing provider by the public key's id.
class ConstPubkeyProvider final : public PubkeyProvider {
public:
    ConstPubkeyProvider(uint32_t key_index, const CPubKey& key)
        : PubkeyProvider(key_index), m_fixed_key(key) {}

    bool DerivePubKey(int, const SigningProvider&, CPubKey& key, KeyOrigin& origin,
                      const DescriptorXpubCache*, DescriptorXpubCache*) override {
        key = m_fixed_key;
        // Without a written origin the key is its own origin: its own fingerprint and an empty
        // path. OriginPubkeyProvider overwrites the fingerprint and puts its path in front.
        CopyIdFingerprint(m_fixed_key, origin.fingerprint);
        origin.path.clear();
        return true;
    }
    bool IsRanged() const override { return false; }
    size_t KeySize() const override { return m_fixed_key.size(); }
    std::string ToText() const override { return KeyHex(m_fixed_key); }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override {
        CKey key;
        // `out` is written only once the secret is found, so a false result leaves it unchanged.
        if (!provider.LookupKey(KeyId(m_fixed_key), key)) return false;
        std::string text = EncodePrivateKeyText(key);
        WipeOnExit wipe(text);
        JoinInto(out, {&text});
        return true;
    }
    bool DerivePrivKey(int, const SigningProvider& provider, CKey& key) const override {
        return provider.LookupKey(KeyId(m_fixed_key), key);
    }
    // A fixed key never reads the cache.
    bool CacheMatchesKeys(const SigningProvider&, const DescriptorXpubCache&,
                          std::string&) const override {
        return true;
    }

private:
    const CPubKey m_fixed_key;
};

enum class DeriveType {
    NONE = 0,
    NORMAL = 1,
    HARDENED = 2,
};

// An extended key with a fixed path and perhaps a ranged last step. Only the public root is held;
// whenever a hardened step or a private result is needed, the root secret comes from the signing
// provider. DerivePubKey writes m_parent_memo without a lock, so one object must not be expanded
// by two threads at once.
class BIP32PubkeyProvider final : public PubkeyProvider {
public:
    BIP32PubkeyProvider(uint32_t key_index, const ExtPublicKey& root, std::vector<uint32_t> path,
                        DeriveType derive)
        : PubkeyProvider(key_index),
          m_root_xpub(root),
          m_key_path(std::move(path)),
          m_derive(derive) {}

    bool DerivePubKey(int position, const SigningProvider& provider, CPubKey& key_out,
                      KeyOrigin& origin_out, const DescriptorXpubCache* read_cache,
                      DescriptorXpubCache* write_cache) override;
    bool IsRanged() const override { return m_derive != DeriveType::NONE; }
    size_t KeySize() const override { return CPubKey::COMPRESSED_SIZE; }
    std::string ToText() const override {
        return EncodeExtPublicKeyText(m_root_xpub) + FormatKeyPath(m_key_path) + RangeSuffix();
    }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override {
        ExtPrivateKey root;
        if (!RootPrivateKey(provider, root)) return false;
        std::string text = EncodeExtPrivateKeyText(root);
        WipeOnExit wipe(text);
        const std::string path = FormatKeyPath(m_key_path);
        const std::string suffix = RangeSuffix();
        JoinInto(out, {&text, &path, &suffix});
        return true;
    }
    // Walks from the root secret through the fixed path and then the ranged step, each step
    // overwriting `xprv` in place. After a failed step `derived` stays false and the later steps
    // are skipped; `key` is written only on success.
    bool DerivePrivKey(int position, const SigningProvider& provider, CKey& key) const override {
        ExtPrivateKey xprv;
        if (!RootPrivateKey(provider, xprv)) return false;
        bool derived = true;
        for (const uint32_t step : m_key_path) derived = derived && xprv.DeriveChild(xprv, step);
        const uint32_t pos = static_cast<uint32_t>(position);
        if (m_derive == DeriveType::NORMAL) derived = derived && xprv.DeriveChild(xprv, pos);
        if (m_derive == DeriveType::HARDENED) {
            derived = derived && xprv.DeriveChild(xprv, pos | HARDENED_BIT);
        }
        if (!derived) return false;
        key = xprv.key;
        return true;
    }
    bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                          std::string& mismatch) const override;

private:
    // The derived entries of a hardened range against the children of
    // `parent` (whose public key is `parent_key`).
    bool HardenedEntriesMatch(const ExtPrivateKey& parent, const CPubKey& parent_key,
                              const std::unordered_map<uint32_t, ExtPublicKey>& derived,
                              std::string& mismatch) const;

    std::string RangeSuffix() const {
        switch (m_derive) {
            case DeriveType::NONE:
                return "";
            case DeriveType::NORMAL:
                return "/*";
            case DeriveType::HARDENED:
                return "/*'";
        }
        assert(false);
        return "";
    }

    // True when the way to the final key contains a hardened step, in the fixed path or as the
    // range. BIP32 cannot take such a step from a public key, so DerivePubKey then needs the root
    // secret.
    bool NeedsHardenedStep() const {
        if (m_derive == DeriveType::HARDENED) return true;
        return std::any_of(m_key_path.begin(), m_key_path.end(),
                           [](uint32_t step) { return (step & HARDENED_BIT) != 0; });
    }

    // Rebuilds the extended private root. The signing provider stores plain keys by id, while
    // depth, parent fingerprint, child number and chain code are the same in the public and the
    // private form and are copied from m_root_xpub.
    bool RootPrivateKey(const SigningProvider& provider, ExtPrivateKey& out) const {
        CKey key;
        if (!provider.LookupKey(KeyId(m_root_xpub.pubkey), key)) return false;
        out.depth = m_root_xpub.depth;
        std::memcpy(out.parent_fingerprint, m_root_xpub.parent_fingerprint, 4);
        out.nChild = m_root_xpub.nChild;
        out.chaincode = m_root_xpub.chaincode;
        out.key = key;
        return true;
    }

    // These three never change after construction. The memo below depends on that: it is set once
    // and would be wrong for another root or path.
    const ExtPublicKey m_root_xpub;
    const std::vector<uint32_t> m_key_path;
    const DeriveType m_derive;
    // Parent of the ranged step once derived; invalid (key byte 0xFF, zero
    // chain code) until then.
    ExtPublicKey m_parent_memo;
};

// Takes the key from the first source that applies: the read cache if one is given, the remembered
// parent, the root secret when a hardened step is needed, or else plain public derivation. With a
// read cache there is no fallback to the other sources, so a missing entry fails the expansion.
// `key_out` and `origin_out` are written only after every step has succeeded.
bool BIP32PubkeyProvider::DerivePubKey(int position, const SigningProvider& provider,
                                       CPubKey& key_out, KeyOrigin& origin_out,
                                       const DescriptorXpubCache* read_cache,
                                       DescriptorXpubCache* write_cache) {
    const uint32_t pos = static_cast<uint32_t>(position);

    // The origin depends on the root, the path and the position alone, so it is the same for every
    // source of the key. For path 0 and position 5 it is 0/5 with a plain range and 0/0x80000005
    // with a hardened one.
    KeyOrigin final_origin;
    CopyIdFingerprint(m_root_xpub.pubkey, final_origin.fingerprint);
    final_origin.path = m_key_path;
    if (m_derive == DeriveType::NORMAL) final_origin.path.push_back(pos);
    if (m_derive == DeriveType::HARDENED) final_origin.path.push_back(pos | HARDENED_BIT);

    ExtPublicKey final_xpub = m_root_xpub;
    ExtPublicKey parent_xpub = m_root_xpub;
    bool der = true;
    // A derived key read from the cache says nothing about the parent, so
    // the memo must not take the root in its place.
    bool parent_known = true;

    if (read_cache) {
        if (read_cache->FindDerivedXpub(m_key_index, pos, final_xpub)) {
            parent_known = false;
        } else {
            // A hardened child cannot be computed from the parent's public key, so for such a
            // range the position itself must have been stored.
            if (m_derive == DeriveType::HARDENED) return false;
            if (!read_cache->FindParentXpub(m_key_index, parent_xpub)) return false;
            // Without a range the key at the end of the path is the result; with a plain range it
            // is the parent, and one public step gives the child.
            final_xpub = parent_xpub;
            if (m_derive == DeriveType::NORMAL) der = parent_xpub.DeriveChild(final_xpub, pos);
        }
        // A cached key comes from a file: one taken as it is must be a point
        // (a derived one is, by construction).
        if (der && (!parent_known || m_derive == DeriveType::NONE) &&
            !final_xpub.pubkey.ParsesOnCurve()) {
            return false;
        }
    } else if (m_parent_memo.pubkey.IsValid() && m_derive != DeriveType::HARDENED) {
        // The fixed path was already walked by an earlier call, so at most one step remains. A
        // hardened range cannot use this short cut, because its last step needs the secret.
        parent_xpub = final_xpub = m_parent_memo;
        if (m_derive == DeriveType::NORMAL) der = parent_xpub.DeriveChild(final_xpub, pos);
    } else if (NeedsHardenedStep()) {
        ExtPrivateKey xprv;
        if (!RootPrivateKey(provider, xprv)) return false;
        for (const uint32_t step : m_key_path) {
            if (!xprv.DeriveChild(xprv, step)) return false;
        }
        // Must be read before the ranged step: the next lines overwrite `xprv` with the child, and
        // the memo and the cache need the parent.
        parent_xpub = xprv.ToPublic();
        if (m_derive == DeriveType::NORMAL) der = xprv.DeriveChild(xprv, pos);
        if (m_derive == DeriveType::HARDENED) der = xprv.DeriveChild(xprv, pos | HARDENED_BIT);
        final_xpub = xprv.ToPublic();
    } else {
        // Every step is plain here, so public derivation is enough and the signing provider is not
        // asked. With an empty path the parent is the root itself.
        for (const uint32_t step : m_key_path) {
            if (!parent_xpub.DeriveChild(parent_xpub, step)) return false;
        }
        final_xpub = parent_xpub;
        if (m_derive == DeriveType::NORMAL) der = parent_xpub.DeriveChild(final_xpub, pos);
    }
    // A failed step (a cached key that is no point, or the negligible chance
    // of an invalid child) is a failed expansion.
    if (!der) return false;

    origin_out = std::move(final_origin);
    key_out = final_xpub.pubkey;

    // Set once and kept, as the parent does not depend on the position.
    if (parent_known && !m_parent_memo.pubkey.IsValid()) m_parent_memo = parent_xpub;

    // For a plain range or none, one parent entry serves all positions. A hardened range stores
    // each position's own key, so only positions expanded with a write cache can later be expanded
    // from the cache alone.
    if (write_cache) {
        if (m_derive != DeriveType::HARDENED) {
            write_cache->StoreParentXpub(m_key_index, parent_xpub);
        } else if (!origin_out.path.empty()) {
            write_cache->StoreDerivedXpub(m_key_index, pos, final_xpub);
        }
    }
    return true;
}

// The hardened child `index` of `parent` in public form, but for its key:
// what a cached derived key must hold besides it. `fingerprint` is that of
// the parent's key, computed once by the caller. The child's secret goes to
// `key`.
std::optional<ExtPublicKey> HardenedChildFields(const ExtPrivateKey& parent,
                                                const unsigned char fingerprint[4], uint32_t index,
                                                CKey& key) {
    ExtPublicKey child;
    // The plain index is passed in and the hardened bit is added here and in nChild below, so a
    // caller must not add it as well. A failed derivation gives no value and the caller skips that
    // entry.
    if (!parent.key.DeriveChild(key, child.chaincode, index | HARDENED_BIT, parent.chaincode)) {
        return std::nullopt;
    }
    child.depth = static_cast<uint8_t>(parent.depth + 1);
    std::memcpy(child.parent_fingerprint, fingerprint, 4);
    child.nChild = index | HARDENED_BIT;
    return child;
}

bool SameFieldsButKey(const ExtPublicKey& a, const ExtPublicKey& b) {
    return a.depth == b.depth && std::memcmp(a.parent_fingerprint, b.parent_fingerprint, 4) == 0 &&
           a.nChild == b.nChild && a.chaincode == b.chaincode;
}

std::string DerivedEntryText(uint32_t position, uint32_t key_index) {
    return StringFormat("the cached key at position %u of key %u", position, key_index);
}

// Derives again what the cache claims and compares. False means a proven difference, with the
// entry named in `mismatch`; entries that cannot be derived here, such as those behind a hardened
// path without its secret, count as matching. True therefore does not say that everything was
// checked.
bool BIP32PubkeyProvider::CacheMatchesKeys(const SigningProvider& provider,
                                           const DescriptorXpubCache& cache,
                                           std::string& mismatch) const {
    ExtPublicKey cached_parent;
    const bool parent_cached = cache.FindParentXpub(m_key_index, cached_parent);
    const auto* derived = cache.DerivedXpubsOf(m_key_index);
    if (!parent_cached && !derived) return true;

    // The key at the end of the path, the parent of the ranged step: along
    // public steps when all are, else from the root secret. A step that fails
    // (negligible for valid keys) leaves the entries unjudged, as expansion
    // from the cache never walks the path.
    std::optional<ExtPublicKey> parent;
    const bool hardened_path = std::any_of(m_key_path.begin(), m_key_path.end(), [](uint32_t step) {
        return (step & HARDENED_BIT) != 0;
    });
    // Public steps are tried first, since they work without any secret. A single hardened step in
    // the path rules them out and leaves `parent` empty for now.
    if (!hardened_path) {
        ExtPublicKey xpub = m_root_xpub;
        bool ok = true;
        for (const uint32_t step : m_key_path) ok = ok && xpub.DeriveChild(xpub, step);
        if (ok) parent = xpub;
    }
    std::optional<ExtPrivateKey> parent_secret;
    // The secret is needed in two cases: the public walk gave no parent, or the range is hardened
    // and has cached keys to compare. In all other cases the signing provider is not asked.
    if (!parent || (m_derive == DeriveType::HARDENED && derived)) {
        ExtPrivateKey xprv;
        if (RootPrivateKey(provider, xprv)) {
            bool ok = true;
            for (const uint32_t step : m_key_path) ok = ok && xprv.DeriveChild(xprv, step);
            if (ok) {
                // A parent found by public steps is kept, and the secret one is stored beside it
                // for the hardened children.
                if (!parent) parent = xprv.ToPublic();
                parent_secret = xprv;
            }
        }
    }

    if (parent_cached && parent && !(cached_parent == *parent)) {
        mismatch = StringFormat("the cached parent key of key %u", m_key_index);
        return false;
    }
    // Without a parent nothing below can be judged. This comes after the check of the parent
    // entry, which may exist without any derived entries.
    if (!derived || !parent) return true;
    if (m_derive == DeriveType::HARDENED) {
        // Without the root secret the children of a hardened range cannot be computed, so their
        // entries pass unjudged.
        return !parent_secret ||
               HardenedEntriesMatch(*parent_secret, parent->pubkey, *derived, mismatch);
    }
    for (const auto& [position, cached] : *derived) {
        // Expansion asks for positions below 2^31 only: others are never read.
        if ((position & HARDENED_BIT) != 0) continue;
        // Without a range the key at every position is the parent itself; with a plain range the
        // next line replaces it by the child. A position whose child cannot be derived is skipped.
        ExtPublicKey expected = *parent;
        if (m_derive == DeriveType::NORMAL && !parent->DeriveChild(expected, position)) continue;
        if (!(cached == expected)) {
            mismatch = DerivedEntryText(position, m_key_index);
            return false;
        }
    }
    return true;
}

// Checks the cached children of a hardened range with one sum instead of one public key
// computation per entry. The first loop compares the cheap fields and collects both sides of the
// sum; the second loop runs only if the sums differ or could not be formed.
bool BIP32PubkeyProvider::HardenedEntriesMatch(
    const ExtPrivateKey& parent, const CPubKey& parent_key,
    const std::unordered_map<uint32_t, ExtPublicKey>& derived, std::string& mismatch) const {
    unsigned char fingerprint[4];
    CopyIdFingerprint(parent_key, fingerprint);
    // Every field but the key is compared entry by entry; the keys together:
    // the sum of r_i times each cached key against the key of the sum of r_i
    // times its secret, with r_i random 128-bit weights drawn for this check.
    // A plain sum would pass two keys changed by amounts that cancel (one of
    // them someone else's); with weights the file cannot know, a change
    // passes only by a chance of about 2^-128. Only on a mismatch is each
    // key computed, to name the entry.
    FastRng rng;
    std::vector<CPubKey> cached_keys;
    std::vector<KeyWeight> weights;
    cached_keys.reserve(derived.size());
    weights.reserve(derived.size());
    CKey secrets;
    bool summed = true;
    for (const auto& [position, cached] : derived) {
        // Skipped in both loops for the same reason as in CacheMatchesKeys: expansion never reads
        // such positions.
        if ((position & HARDENED_BIT) != 0) continue;
        CKey key;
        const std::optional<ExtPublicKey> expected =
            HardenedChildFields(parent, fingerprint, position, key);
        if (!expected) continue;
        if (!SameFieldsButKey(cached, *expected)) {
            mismatch = DerivedEntryText(position, m_key_index);
            return false;
        }
        KeyWeight weight{};
        // An all-zero weight would drop its key from the sum and leave that entry unchecked, so
        // such a draw is repeated.
        while (std::all_of(weight.begin(), weight.end(), [](unsigned char b) { return b == 0; })) {
            WriteBE64(weight.data(), rng.NextU64());
            WriteBE64(weight.data() + 8, rng.NextU64());
        }
        // The 16-byte weight becomes a 32-byte big-endian number: bytes 0 to 15 stay zero and the
        // weight fills bytes 16 to 31. The secret is multiplied by the same number that weighs the
        // public key.
        std::array<unsigned char, 32> factor{};
        std::copy(weight.begin(), weight.end(), factor.begin() + 16);
        // Once a step has failed, `summed` stays false and no later product or sum is formed. The
        // loop still goes on, so the fields of the remaining entries are compared before the
        // slower check begins.
        summed = summed && key.MultiplySecret(factor);
        cached_keys.push_back(cached.pubkey);
        weights.push_back(weight);
        // A fresh CKey holds no valid number to add to, so the first product starts the sum.
        if (secrets.IsValid()) {
            summed = summed && secrets.AddSecret(key);
        } else {
            secrets = key;
        }
    }
    CPubKey sum;
    // With no entry left to compare there is nothing to contradict the cache. Otherwise both sides
    // must agree: the weighted sum of the cached public keys and the public key of the summed
    // secrets.
    if (cached_keys.empty() || (summed && WeightedSumOfPubKeys(cached_keys, weights, sum) &&
                                sum == secrets.DerivePubKey())) {
        return true;
    }
    // Some key differs (or, negligibly, a partial sum of the secrets was
    // zero): each key is computed.
    for (const auto& [position, cached] : derived) {
        if ((position & HARDENED_BIT) != 0) continue;
        CKey key;
        const std::optional<ExtPublicKey> expected =
            HardenedChildFields(parent, fingerprint, position, key);
        if (expected && cached.pubkey != key.DerivePubKey()) {
            mismatch = DerivedEntryText(position, m_key_index);
            return false;
        }
    }
    // Reached when the sum could not be formed although every single key is right.
    return true;
}

// Adds a written origin, "[fingerprint/path]", to another key expression. Deriving keys, finding
// secrets and checking the cache are left to the wrapped expression; only the reported origin and
// the text change.
class OriginPubkeyProvider final : public PubkeyProvider {
public:
    OriginPubkeyProvider(uint32_t key_index, KeyOrigin origin,
                         std::unique_ptr<PubkeyProvider> wrapped)
        : PubkeyProvider(key_index),
          m_origin_info(std::move(origin)),
          m_wrapped(std::move(wrapped)) {}

    bool DerivePubKey(int position, const SigningProvider& provider, CPubKey& key,
                      KeyOrigin& origin, const DescriptorXpubCache* read_cache,
                      DescriptorXpubCache* write_cache) override {
        if (!m_wrapped->DerivePubKey(position, provider, key, origin, read_cache, write_cache)) {
            return false;
        }
        // The written fingerprint replaces that of the wrapped key, and the written path goes in
        // front of the derived one: origin path 44'/0' around a key at 1/5 reports 44'/0'/1/5.
        std::memcpy(origin.fingerprint, m_origin_info.fingerprint, 4);
        origin.path.insert(origin.path.begin(), m_origin_info.path.begin(),
                           m_origin_info.path.end());
        return true;
    }
    bool IsRanged() const override { return m_wrapped->IsRanged(); }
    size_t KeySize() const override { return m_wrapped->KeySize(); }
    std::string ToText() const override { return OriginText() + m_wrapped->ToText(); }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override {
        // Declared before its guard and filled by one JoinInto at the end of the wrapped call, so
        // the guard wipes the only buffer that held the inner text.
        std::string inner;
        WipeOnExit wipe(inner);
        if (!m_wrapped->ToPrivateText(provider, inner)) return false;
        const std::string origin = OriginText();
        JoinInto(out, {&origin, &inner});
        return true;
    }
    bool DerivePrivKey(int position, const SigningProvider& provider, CKey& key) const override {
        return m_wrapped->DerivePrivKey(position, provider, key);
    }
    bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                          std::string& mismatch) const override {
        return m_wrapped->CacheMatchesKeys(provider, cache, mismatch);
    }

private:
    std::string OriginText() const {
        return "[" + FingerprintHex(m_origin_info.fingerprint) + FormatKeyPath(m_origin_info.path) +
               "]";
    }

    const KeyOrigin m_origin_info;
    const std::unique_ptr<PubkeyProvider> m_wrapped;
};

// ---------------------------------------------------------------------------
// Descriptor kinds

class DescriptorImpl : public Descriptor {
public:
    // Base of all descriptor kinds, with the general form name(argument,keys,inner). A kind
    // supplies BuildTargets, which turns derived keys or an inner script into targets, and
    // ArgumentText if something other than keys comes first. The base does the text, the
    // derivation, the recursion into the inner descriptor and the bookkeeping in the signing
    // provider.
    DescriptorImpl(std::vector<std::unique_ptr<PubkeyProvider>> keys, std::string name,
                   std::unique_ptr<DescriptorImpl> inner = nullptr)
        : m_key_args(std::move(keys)),
          m_function_name(std::move(name)),
          m_subdescriptor_arg(std::move(inner)) {}

    bool IsRanged() const override {
        for (const auto& key : m_key_args) {
            if (key->IsRanged()) return true;
        }
        return m_subdescriptor_arg && m_subdescriptor_arg->IsRanged();
    }
    // A wrapper is as solvable as what it wraps. A descriptor without an inner one is solvable
    // unless its kind overrides this, as addr and raw do.
    bool HasSolvableForm() const override {
        return m_subdescriptor_arg ? m_subdescriptor_arg->HasSolvableForm() : true;
    }
    std::string ToText() const override {
        std::string text;
        // Only a missing secret can make WriteText fail, and the public form asks for none; hence
        // the null provider and the assertion.
        const bool ok = WriteText(nullptr, text, false);
        assert(ok);
        return AppendDescriptorChecksum(text);
    }
    bool IsSingleType() const override { return true; }
    bool ToPrivateText(const SigningProvider& provider, std::string& out) const override {
        std::string text;
        WipeOnExit wipe(text);
        const bool ok = WriteText(&provider, text, true);
        const std::string hash = "#";
        // Taken over the private text, so it differs from the checksum that ToText appends. Use
        // `out` only when the result is true.
        const std::string checksum = ComputeDescriptorChecksum(CharSpan(text.data(), text.size()));
        JoinInto(out, {&text, &hash, &checksum});
        return ok;
    }
    bool ExpandAt(int position, const SigningProvider& provider,
                  std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
                  DescriptorXpubCache* write_cache) override {
        return ExpandWith(position, provider, nullptr, targets, out, write_cache);
    }
    bool ExpandFromXpubCache(int position, const DescriptorXpubCache& cache,
                             std::vector<ScriptOrStealth>& targets,
                             FlatSigningProvider& out) override {
        // Runs with an empty provider, so a key that the cache does not cover and that needs a
        // secret makes the expansion fail.
        return ExpandWith(position, g_empty_signing_provider, &cache, targets, out, nullptr);
    }
    void ExpandPrivateAt(int position, const SigningProvider& provider,
                         FlatSigningProvider& out) const override {
        for (const auto& key_arg : m_key_args) {
            CKey key;
            // A key without a known secret is left out and the others still count: for a multisig
            // with one known secret out of three, `out` gains that one key. The function reports
            // no failure, so the caller has to look at what arrived.
            if (!key_arg->DerivePrivKey(position, provider, key)) continue;
            out.key_map.emplace(KeyId(key.DerivePubKey()), key);
        }
        if (m_subdescriptor_arg) {
            FlatSigningProvider inner;
            m_subdescriptor_arg->ExpandPrivateAt(position, provider, inner);
            out = MergeSigningProviders(out, inner);
        }
    }
    std::optional<OutputType> OutputTypeOf() const override { return std::nullopt; }
    bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                          std::string& mismatch) const override {
        // Stops at the first difference, so `mismatch` names one entry even if several are wrong.
        for (const auto& key : m_key_args) {
            if (!key->CacheMatchesKeys(provider, cache, mismatch)) return false;
        }
        return !m_subdescriptor_arg ||
               m_subdescriptor_arg->CacheMatchesKeys(provider, cache, mismatch);
    }

    // The text without checksum, public or (with `provider`) private. False,
    // `out` unchanged, when a secret is missing.
    bool WriteText(const SigningProvider* provider, std::string& out, bool priv) const {
        std::string text;
        WipeOnExit wipe(text);
        // Pieces are collected and joined once, so that a private text is
        // never left behind in memory freed by a growing string.
        std::vector<std::string> pieces;
        // With an argument the first key needs a comma before it, without one it does not:
        // "multi(2" is followed by ",K1", but "pkh(" by "K1". That is why `first` starts out as
        // the test for an empty argument.
        pieces.push_back(m_function_name + "(" + ArgumentText());
        bool first = ArgumentText().empty();
        bool ok = true;
        for (const auto& key : m_key_args) {
            if (!first) pieces.emplace_back(",");
            first = false;
            if (priv) {
                std::string key_text;
                if (!key->ToPrivateText(*provider, key_text)) {
                    // Leaves the loop instead of the function, because the pieces collected so far
                    // may hold secrets and are wiped further down.
                    ok = false;
                    break;
                }
                pieces.push_back(std::move(key_text));
            } else {
                pieces.push_back(key->ToText());
            }
        }
        if (ok && m_subdescriptor_arg) {
            if (!first) pieces.emplace_back(",");
            std::string inner;
            if (m_subdescriptor_arg->WriteText(provider, inner, priv)) {
                pieces.push_back(std::move(inner));
            } else {
                ok = false;
            }
        }
        if (ok) {
            pieces.emplace_back(")");
            // Reserving the full length keeps the appends from moving the text, which would leave
            // a partial copy behind and outside the reach of the guard.
            size_t total = 0;
            for (const auto& p : pieces) total += p.size();
            text.reserve(total);
            for (const auto& p : pieces) text += p;
        }
        // Runs on success and on failure alike, so it has to stay before the early return.
        for (auto& p : pieces) CleanseMemory(p.data(), p.capacity());
        if (!ok) return false;
        JoinInto(out, {&text});
        return true;
    }

    // Common path of both expansions. All keys are derived and the inner descriptor is expanded
    // before `out` or `targets` is touched, so a failure leaves these two unchanged. The write
    // cache may by then hold entries of the keys that did succeed.
    bool ExpandWith(int position, const SigningProvider& provider,
                    const DescriptorXpubCache* read_cache, std::vector<ScriptOrStealth>& targets,
                    FlatSigningProvider& out, DescriptorXpubCache* write_cache) {
        std::vector<std::pair<CPubKey, KeyOrigin>> entries(m_key_args.size());
        for (size_t i = 0; i < m_key_args.size(); ++i) {
            if (!m_key_args[i]->DerivePubKey(position, provider, entries[i].first,
                                             entries[i].second, read_cache, write_cache)) {
                return false;
            }
        }
        std::vector<ScriptOrStealth> inner_targets;
        if (m_subdescriptor_arg) {
            // The inner expansion fills a provider of its own, which is merged only after it has
            // succeeded.
            FlatSigningProvider inner_out;
            if (!m_subdescriptor_arg->ExpandWith(position, provider, read_cache, inner_targets,
                                                 inner_out, write_cache)) {
                return false;
            }
            out = MergeSigningProviders(out, inner_out);
        }
        std::vector<CPubKey> keys;
        keys.reserve(entries.size());
        for (auto& entry : entries) {
            keys.push_back(entry.first);
            // Records for each key where it comes from, found by the key's id. An entry already
            // present under that id is kept, as emplace does not replace it.
            out.origin_map.emplace(KeyId(entry.first), entry);
        }
        if (m_subdescriptor_arg) {
            for (const ScriptOrStealth& inner : inner_targets) {
                const CScript& script = inner.AsScript();
                // A script-hash output shows only a hash, so the script behind it is stored by its
                // id for whoever has to spend the output. InferDescriptorFromScript uses the same
                // ids to look inside sh and wsh.
                out.script_map.emplace(ScriptId(script), script);
                std::vector<ScriptOrStealth> built = BuildTargets(keys, &script, out);
                targets.insert(targets.end(), built.begin(), built.end());
            }
        } else {
            targets = BuildTargets(keys, nullptr, out);
        }
        return true;
    }

protected:
    virtual std::string ArgumentText() const { return ""; }
    virtual std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys,
                                                      const CScript* inner,
                                                      FlatSigningProvider& out) const = 0;

    const std::vector<std::unique_ptr<PubkeyProvider>> m_key_args;
    const std::string m_function_name;
    const std::unique_ptr<DescriptorImpl> m_subdescriptor_arg;
};

// A braced list cannot do this: an initializer list copies its elements, and a unique_ptr cannot
// be copied.
std::vector<std::unique_ptr<PubkeyProvider>> OneKey(std::unique_ptr<PubkeyProvider> key) {
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    keys.push_back(std::move(key));
    return keys;
}

// Maps each kind of destination to its address type; a new kind needs an overload here too. A
// script hash counts as LEGACY because the hash does not show what is inside, while SHDescriptor
// knows its inner descriptor and can answer P2SH_SEGWIT.
std::optional<OutputType> OutputTypeOfDestination(const CTxDestination& dest) {
    struct Visitor {
        std::optional<OutputType> operator()(const CNoDestination&) const { return {}; }
        std::optional<OutputType> operator()(const PKHash&) const { return OutputType::LEGACY; }
        std::optional<OutputType> operator()(const ScriptHash&) const { return OutputType::LEGACY; }
        std::optional<OutputType> operator()(const WitnessV0ScriptHash&) const {
            return OutputType::BECH32;
        }
        std::optional<OutputType> operator()(const WitnessV0KeyHash&) const {
            return OutputType::BECH32;
        }
        std::optional<OutputType> operator()(const WitnessUnknown&) const {
            return OutputType::BECH32;
        }
        std::optional<OutputType> operator()(const StealthAddress&) const {
            return OutputType::MWEB;
        }
    };
    return std::visit(Visitor{}, dest);
}

// addr(...): a fixed destination without keys. It expands to the same target at every position and
// adds nothing to the signing provider, which is why it has no solvable form.
class AddressDescriptor final : public DescriptorImpl {
public:
    explicit AddressDescriptor(CTxDestination dest)
        : DescriptorImpl({}, "addr"), m_dest(std::move(dest)) {}
    bool HasSolvableForm() const override { return false; }
    std::optional<OutputType> OutputTypeOf() const override {
        return OutputTypeOfDestination(m_dest);
    }

protected:
    std::string ArgumentText() const override { return DestinationToAddressText(m_dest); }
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>&, const CScript*,
                                              FlatSigningProvider&) const override {
        return {ScriptOrStealth::FromDestination(m_dest)};
    }

private:
    const CTxDestination m_dest;
};

// raw(...): a script given as bytes. It can hold any script, so inference ends here when nothing
// better fits.
class RawDescriptor final : public DescriptorImpl {
public:
    explicit RawDescriptor(CScript script)
        : DescriptorImpl({}, "raw"), m_raw_script(std::move(script)) {}
    bool HasSolvableForm() const override { return false; }
    std::optional<OutputType> OutputTypeOf() const override {
        CTxDestination dest;
        // A script without a destination has no address type either.
        if (!OutputScriptToDestination(m_raw_script, dest)) return std::nullopt;
        return OutputTypeOfDestination(dest);
    }

protected:
    std::string ArgumentText() const override {
        return BytesToHex(std::span<const unsigned char>(m_raw_script.data(), m_raw_script.size()));
    }
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>&, const CScript*,
                                              FlatSigningProvider&) const override {
        return {ScriptOrStealth(m_raw_script)};
    }

private:
    const CScript m_raw_script;
};

// pk(...): pays to the key itself. The script contains the whole key, so unlike pkh and wpkh this
// kind adds nothing to pubkey_map.
class PKDescriptor final : public DescriptorImpl {
public:
    explicit PKDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(OneKey(std::move(key)), "pk") {}

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider&) const override {
        return {ScriptOrStealth(PubKeyOutputScript(keys[0]))};
    }
};

// pkh(...): pays to the hash of the key.
class PKHDescriptor final : public DescriptorImpl {
public:
    explicit PKHDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(OneKey(std::move(key)), "pkh") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::LEGACY; }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider& out) const override {
        const KeyId id(keys[0]);
        // The script holds only the hash, so the full key is kept under its id for signing.
        // InferDescriptorFromScript reads a key back by the same id.
        out.pubkey_map.emplace(id, keys[0]);
        return {ScriptOrStealth(DestinationToOutputScript(PKHash(id)))};
    }
};

// wpkh(...): the witness form of pkh. The parser refuses uncompressed keys for it.
class WPKHDescriptor final : public DescriptorImpl {
public:
    explicit WPKHDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(OneKey(std::move(key)), "wpkh") {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32; }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider& out) const override {
        const KeyId id(keys[0]);
        out.pubkey_map.emplace(id, keys[0]);
        return {ScriptOrStealth(DestinationToOutputScript(WitnessV0KeyHash(id)))};
    }
};

// mweb(...): a stealth address made of two public keys, the derived key as the spend key and a
// scan key computed from it.
class MWEBDescriptor final : public DescriptorImpl {
public:
    MWEBDescriptor(std::unique_ptr<PubkeyProvider> key, const SecretKey& scan_secret)
        : DescriptorImpl(OneKey(std::move(key)), "mweb"), m_scan_key_secret(scan_secret) {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::MWEB; }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider&) const override {
        // Copies PublicKey::SIZE bytes from the start of the key, which assumes the compressed
        // form; the parser refuses uncompressed keys for this kind.
        const PublicKey spend(
            std::vector<uint8_t>(keys[0].data(), keys[0].data() + PublicKey::SIZE));
        // The scan key is the spend key multiplied by the scan secret, so with one scan secret
        // each derived spend key gets a scan key of its own.
        const PublicKey scan = PublicKeyOps::MultiplySecret(spend, m_scan_key_secret);
        return {ScriptOrStealth(StealthAddress(scan, spend))};
    }

private:
    const SecretKey m_scan_key_secret;
};

// combo(...): one key with every common single-key output. It has no single address type, so
// OutputTypeOf keeps the base's empty answer and IsSingleType is false.
class ComboDescriptor final : public DescriptorImpl {
public:
    explicit ComboDescriptor(std::unique_ptr<PubkeyProvider> key)
        : DescriptorImpl(OneKey(std::move(key)), "combo") {}
    bool IsSingleType() const override { return false; }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider& out) const override {
        const CPubKey& key = keys[0];
        const KeyId id(key);
        out.pubkey_map.emplace(id, key);
        std::vector<ScriptOrStealth> targets;
        // The order is fixed: pk, pkh, wpkh, then sh around wpkh. A compressed key gives four
        // targets, an uncompressed one only the first two, so callers must not count on four.
        targets.emplace_back(PubKeyOutputScript(key));
        targets.emplace_back(DestinationToOutputScript(PKHash(id)));
        if (key.IsCompressed()) {
            const CScript witness = DestinationToOutputScript(WitnessV0KeyHash(id));
            // The witness script is the redeem script of the last target, so it is stored here:
            // combo has no inner descriptor for which ExpandWith would do it.
            out.script_map.emplace(ScriptId(witness), witness);
            targets.emplace_back(witness);
            targets.emplace_back(DestinationToOutputScript(ScriptHash(witness)));
        }
        return targets;
    }
};

// multi(...) and sortedmulti(...): `m_required` signatures out of the listed keys. The two differ
// only in the order of the keys in the script.
class MultisigDescriptor final : public DescriptorImpl {
public:
    MultisigDescriptor(int required, std::vector<std::unique_ptr<PubkeyProvider>> keys, bool sorted)
        : DescriptorImpl(std::move(keys), sorted ? "sortedmulti" : "multi"),
          m_required(required),
          m_sort_keys(sorted) {}

protected:
    std::string ArgumentText() const override { return StringFormat("%i", m_required); }
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>& keys, const CScript*,
                                              FlatSigningProvider&) const override {
        if (!m_sort_keys) return {ScriptOrStealth(MultisigOutputScript(m_required, keys))};
        // Sorting has to happen at every expansion, after the keys are derived, because the order
        // of ranged keys can change from one position to the next. The copy leaves the caller's
        // keys in written order.
        std::vector<CPubKey> sorted = keys;
        std::sort(sorted.begin(), sorted.end());
        return {ScriptOrStealth(MultisigOutputScript(m_required, sorted))};
    }

private:
    const int m_required;
    const bool m_sort_keys;
};

// sh(...): pays to the hash of the inner script, which ExpandWith passes as `inner`; that pointer
// is set whenever there is an inner descriptor.
class SHDescriptor final : public DescriptorImpl {
public:
    explicit SHDescriptor(std::unique_ptr<DescriptorImpl> inner)
        : DescriptorImpl({}, "sh", std::move(inner)) {}
    std::optional<OutputType> OutputTypeOf() const override {
        assert(m_subdescriptor_arg);
        // Witness content makes the output P2SH_SEGWIT, as in sh(wpkh(K)) or sh(wsh(...)). An
        // inner kind without a type, such as multi or pk, does not compare equal and gives LEGACY.
        if (m_subdescriptor_arg->OutputTypeOf() == OutputType::BECH32) {
            return OutputType::P2SH_SEGWIT;
        }
        return OutputType::LEGACY;
    }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>&, const CScript* inner,
                                              FlatSigningProvider&) const override {
        return {ScriptOrStealth(DestinationToOutputScript(ScriptHash(*inner)))};
    }
};

// wsh(...): pays to the witness hash of the inner script. Inside sh it becomes the redeem script
// and its type is raised to P2SH_SEGWIT there.
class WSHDescriptor final : public DescriptorImpl {
public:
    explicit WSHDescriptor(std::unique_ptr<DescriptorImpl> inner)
        : DescriptorImpl({}, "wsh", std::move(inner)) {}
    std::optional<OutputType> OutputTypeOf() const override { return OutputType::BECH32; }

protected:
    std::vector<ScriptOrStealth> BuildTargets(const std::vector<CPubKey>&, const CScript* inner,
                                              FlatSigningProvider&) const override {
        return {ScriptOrStealth(DestinationToOutputScript(WitnessV0ScriptHash(*inner)))};
    }
};

// ---------------------------------------------------------------------------
// Parsing

enum class ParseContext {
    // Where an expression stands decides what it may be: addr, raw, combo and sh are accepted at
    // top level only, wsh and wpkh not within wsh, and uncompressed keys nowhere within wsh.
    TOP_LEVEL = 0,
    IN_SH = 1,
    IN_WSH = 2,
};

// Largest script push, which bounds a redeem script.
constexpr unsigned int MAX_REDEEM_SCRIPT_SIZE = 520;

std::string Text(CharSpan span) { return std::string(span.begin(), span.end()); }

// Reads a key without its origin: a public key in hex, a plain private key, or an extended key
// with path and range. A private key goes to `out.key_map` under the id of its public key, and the
// returned object keeps only the public part.
std::unique_ptr<PubkeyProvider> ParseKeyBody(uint32_t key_index, CharSpan span,
                                             bool permit_uncompressed, FlatSigningProvider& out,
                                             std::string& error) {
    std::vector<CharSpan> pieces = TextSpan::SplitOn(span, '/');
    // May be a WIF or extended private key.
    std::string key_text = Text(pieces[0]);
    WipeOnExit wipe(key_text);
    if (key_text.empty()) {
        error = "No key provided";
        return nullptr;
    }
    // Only an extended key can have steps after it, so hex and plain private keys are tried just
    // when there is no '/'. Text of hex digits is settled here and never tried in the other forms.
    if (pieces.size() == 1) {
        if (IsHexDigits(key_text)) {
            const CPubKey pubkey(HexToBytesFromString(key_text));
            if (pubkey.ParsesOnCurve()) {
                if (permit_uncompressed || pubkey.IsCompressed()) {
                    return std::make_unique<ConstPubkeyProvider>(key_index, pubkey);
                }
                error = "Uncompressed keys are not allowed";
                return nullptr;
            }
            error = StringFormat("Pubkey '%s' is invalid", key_text);
            return nullptr;
        }
        const CKey key = DecodePrivateKeyText(key_text);
        if (key.IsValid()) {
            if (permit_uncompressed || key.IsCompressed()) {
                const CPubKey pubkey = key.DerivePubKey();
                out.key_map.emplace(KeyId(pubkey), key);
                return std::make_unique<ConstPubkeyProvider>(key_index, pubkey);
            }
            error = "Uncompressed keys are not allowed";
            return nullptr;
        }
    }
    // The text may be either form, so both are decoded and it is an error only if neither is
    // valid.
    const ExtPrivateKey xprv = DecodeExtPrivateKeyText(key_text);
    ExtPublicKey xpub = DecodeExtPublicKeyText(key_text);
    if (!xprv.key.IsValid() && !xpub.pubkey.IsValid()) {
        error = StringFormat("key '%s' is not valid", key_text);
        return nullptr;
    }
    DeriveType derive = DeriveType::NONE;
    // Compared in place: a last piece that is the key itself is a secret.
    const std::string_view last(pieces.back().data(), pieces.back().size());
    if (last == "*") {
        derive = DeriveType::NORMAL;
        pieces.pop_back();
    } else if (last == "*'" || last == "*h") {
        derive = DeriveType::HARDENED;
        pieces.pop_back();
    }
    std::vector<uint32_t> path;
    if (!ParseKeyPathSteps(pieces, path, error)) return nullptr;
    if (xprv.key.IsValid()) {
        // Both forms now continue as a public root. The secret is stored under the root key's id,
        // where RootPrivateKey looks for it; the secrets of child keys are derived when asked for.
        xpub = xprv.ToPublic();
        out.key_map.emplace(KeyId(xpub.pubkey), xprv.key);
    }
    return std::make_unique<BIP32PubkeyProvider>(key_index, xpub, std::move(path), derive);
}

std::unique_ptr<DescriptorImpl> ParseDescriptorExpression(CharSpan& span, ParseContext ctx,
                                                          FlatSigningProvider& out,
                                                          std::string& error);

// Reads the threshold and then the keys up to the end of `expr`. The number of keys is known only
// after the loop, so the limits on keys, threshold and script size are checked there.
std::unique_ptr<DescriptorImpl> ParseMultisig(CharSpan expr, ParseContext ctx, bool sorted,
                                              FlatSigningProvider& out, std::string& error) {
    const CharSpan threshold_text = TextSpan::TakeExpression(expr);
    uint32_t threshold;
    if (!ParseUInt32Strict(Text(threshold_text), &threshold)) {
        error = StringFormat("Multi threshold '%s' is not valid", Text(threshold_text));
        return nullptr;
    }
    std::vector<std::unique_ptr<PubkeyProvider>> keys;
    size_t script_size = 0;
    uint32_t key_index = 0;
    // Each turn takes one comma and one key. For "2,K1,K2" the threshold leaves ",K1,K2"; the
    // first turn leaves ",K2" and the second nothing, which ends the loop.
    while (!expr.empty()) {
        if (!TextSpan::ConsumePrefix(",", expr)) {
            error = StringFormat("Multi: expected ',', got '%c'", expr[0]);
            return nullptr;
        }
        const CharSpan key_text = TextSpan::TakeExpression(expr);
        // The index counts the keys of this multisig from 0 and is the cache's name for each key.
        // Changing the numbering would make an existing cache point to the wrong keys.
        auto key = ParseKeyExpression(key_index, key_text, ctx != ParseContext::IN_WSH, out, error);
        if (!key) return nullptr;
        // One byte more than the key, for the push in front of it, so a compressed key counts 34.
        // Within sh fifteen of them give 15 * 34 + 3 = 513 bytes and fit the limit of 520; sixteen
        // give 547 and do not.
        script_size += key->KeySize() + 1;
        keys.push_back(std::move(key));
        ++key_index;
    }
    if (keys.empty() || keys.size() > 16) {
        error = StringFormat(
            "Cannot have %u keys in multisig; must have between 1 and 16 keys, inclusive",
            keys.size());
        return nullptr;
    }
    if (threshold < 1) {
        error = StringFormat("Multisig threshold cannot be %d, must be at least 1", threshold);
        return nullptr;
    }
    // More required signatures than keys could never be met. The comparison comes after the check
    // for zero, so from here on the threshold lies between 1 and 16.
    if (threshold > keys.size()) {
        error = StringFormat(
            "Multisig threshold cannot be larger than the number of keys; threshold is %d but "
            "only %u keys specified",
            threshold, keys.size());
        return nullptr;
    }
    if (ctx == ParseContext::TOP_LEVEL && keys.size() > 3) {
        error = StringFormat("Cannot have %u pubkeys in bare multisig; only at most 3 pubkeys",
                             keys.size());
        return nullptr;
    }
    // The threshold, each key's push and OP_CHECKMULTISIG must fit one push.
    if (ctx == ParseContext::IN_SH && script_size + 3 > MAX_REDEEM_SCRIPT_SIZE) {
        error = StringFormat("P2SH script is too large, %d bytes is larger than %d bytes",
                             script_size + 3, MAX_REDEEM_SCRIPT_SIZE);
        return nullptr;
    }
    return std::make_unique<MultisigDescriptor>(static_cast<int>(threshold), std::move(keys),
                                                sorted);
}

// Takes one expression off the front of `span` and tries the function names in turn. sh and wsh
// call this function again with their own context; the other kinds end the recursion. The caller
// has to check that `span` is empty afterwards.
std::unique_ptr<DescriptorImpl> ParseDescriptorExpression(CharSpan& span, ParseContext ctx,
                                                          FlatSigningProvider& out,
                                                          std::string& error) {
    CharSpan expr = TextSpan::TakeExpression(span);
    const bool top = ctx == ParseContext::TOP_LEVEL;
    const bool in_wsh = ctx == ParseContext::IN_WSH;

    if (TextSpan::ConsumeCall("pk", expr)) {
        // Kinds with one key use index 0. The wrappers sh and wsh have no keys of their own, so
        // the indices within one descriptor do not collide.
        auto key = ParseKeyExpression(0, expr, !in_wsh, out, error);
        if (!key) return nullptr;
        return std::make_unique<PKDescriptor>(std::move(key));
    }
    if (TextSpan::ConsumeCall("pkh", expr)) {
        auto key = ParseKeyExpression(0, expr, !in_wsh, out, error);
        if (!key) return nullptr;
        return std::make_unique<PKHDescriptor>(std::move(key));
    }
    if (TextSpan::ConsumeCall("mweb", expr)) {
        auto key = ParseKeyExpression(0, expr, false, out, error);
        if (!key) return nullptr;
        return std::make_unique<MWEBDescriptor>(std::move(key), SecretKey());
    }
    if (TextSpan::ConsumeCall("combo", expr)) {
        // combo expands to several targets and one of them is already a script hash, so it cannot
        // stand as the single script inside sh or wsh.
        if (!top) {
            error = "Cannot have combo in non-top level";
            return nullptr;
        }
        auto key = ParseKeyExpression(0, expr, true, out, error);
        if (!key) return nullptr;
        return std::make_unique<ComboDescriptor>(std::move(key));
    }
    // The name that matched is remembered, because both forms share one parser. After a match the
    // second ConsumeCall is not reached, so `expr` is unwrapped only once.
    const bool sorted = TextSpan::ConsumeCall("sortedmulti", expr);
    if (sorted || TextSpan::ConsumeCall("multi", expr)) {
        return ParseMultisig(expr, ctx, sorted, out, error);
    }
    if (TextSpan::ConsumeCall("wpkh", expr)) {
        if (in_wsh) {
            error = "Cannot have wpkh within wsh";
            return nullptr;
        }
        auto key = ParseKeyExpression(0, expr, false, out, error);
        if (!key) return nullptr;
        return std::make_unique<WPKHDescriptor>(std::move(key));
    }
    if (TextSpan::ConsumeCall("sh", expr)) {
        if (!top) {
            error = "Cannot have sh in non-top level";
            return nullptr;
        }
        auto inner = ParseDescriptorExpression(expr, ParseContext::IN_SH, out, error);
        // The inner expression must use up everything between the parentheses; with
        // "sh(pk(K1),pk(K2))" text is left over and the whole is refused.
        if (!inner || !expr.empty()) return nullptr;
        return std::make_unique<SHDescriptor>(std::move(inner));
    }
    if (TextSpan::ConsumeCall("wsh", expr)) {
        if (in_wsh) {
            error = "Cannot have wsh within wsh";
            return nullptr;
        }
        auto inner = ParseDescriptorExpression(expr, ParseContext::IN_WSH, out, error);
        if (!inner || !expr.empty()) return nullptr;
        return std::make_unique<WSHDescriptor>(std::move(inner));
    }
    // The test for top level comes first, so within sh or wsh these two names are not consumed and
    // end in the errors below.
    if (top && TextSpan::ConsumeCall("addr", expr)) {
        CTxDestination dest = AddressTextToDestination(Text(expr));
        if (!IsValidDestination(dest)) {
            error = "Address is not valid";
            return nullptr;
        }
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    if (top && TextSpan::ConsumeCall("raw", expr)) {
        const std::string hex = Text(expr);
        if (!IsHexDigits(hex)) {
            error = "Raw script is not hex";
            return nullptr;
        }
        const std::vector<unsigned char> bytes = HexToBytesFromString(hex);
        return std::make_unique<RawDescriptor>(CScript(bytes.begin(), bytes.end()));
    }
    // No name matched. Inside a wrapper a bare key or an unknown word gets the message that a
    // function is needed there; at top level the text itself is quoted.
    if (ctx == ParseContext::IN_SH) {
        error = "A function is needed within P2SH";
    } else if (in_wsh) {
        error = "A function is needed within P2WSH";
    } else {
        error = StringFormat("%s is not a valid descriptor function", Text(expr));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Inference

std::unique_ptr<DescriptorImpl> InferDescriptorFromScript(const CScript& script, ParseContext ctx,
                                                          const SigningProvider& provider) {
    // Looks for the most telling form the provider allows and falls back step by step, so there is
    // always a result: a kind with known keys, sh or wsh around a known script, then addr, and at
    // last raw. The recursion for sh and wsh uses the same contexts as the parser, which bounds
    // its depth.
    std::vector<std::vector<unsigned char>> data;
    const OutputScriptType type = ClassifyOutputScript(script, data);

    if (type == OutputScriptType::PUBKEY) {
        const CPubKey key(data[0]);
        // Bytes that are no valid key fall through to the fallbacks at the end.
        if (key.IsValid()) return std::make_unique<PKDescriptor>(InferKeyExpression(key, provider));
    }
    // Both kinds carry the hash of a key, and the provider finds the key by the same id for both.
    // Within wsh the wpkh form is left out, as the parser would refuse it there.
    if (type == OutputScriptType::PUBKEYHASH ||
        (type == OutputScriptType::WITNESS_V0_KEYHASH && ctx != ParseContext::IN_WSH)) {
        const KeyId id(uint160::FromBytes(data[0]));
        CPubKey key;
        // Without the full key no key expression can be written, so the script goes on to the addr
        // fallback.
        if (provider.LookupPubKey(id, key)) {
            auto expr = InferKeyExpression(key, provider);
            if (type == OutputScriptType::PUBKEYHASH) {
                return std::make_unique<PKHDescriptor>(std::move(expr));
            }
            return std::make_unique<WPKHDescriptor>(std::move(expr));
        }
    }
    if (type == OutputScriptType::MULTISIG) {
        std::vector<std::unique_ptr<PubkeyProvider>> keys;
        // The first element is the threshold and the last one is no key, so both are left out: for
        // 2 of 3 keys `data` has five elements and the loop takes 1 to 3.
        for (size_t i = 1; i + 1 < data.size(); ++i) {
            keys.push_back(InferKeyExpression(CPubKey(data[i]), provider));
        }
        // Always the unsorted form: the keys stand in the order of the script, and writing them in
        // that order gives the same script again.
        return std::make_unique<MultisigDescriptor>(static_cast<int>(data[0][0]), std::move(keys),
                                                    false);
    }
    if (type == OutputScriptType::SCRIPTHASH && ctx == ParseContext::TOP_LEVEL) {
        const ScriptId id(uint160::FromBytes(data[0]));
        CScript inner;
        if (provider.LookupScript(id, inner)) {
            return std::make_unique<SHDescriptor>(
                InferDescriptorFromScript(inner, ParseContext::IN_SH, provider));
        }
    }
    if (type == OutputScriptType::WITNESS_V0_SCRIPTHASH && ctx != ParseContext::IN_WSH) {
        // HASH160 of the witness script: the id expansion stores it under.
        uint160 hash;
        // The output already holds the SHA256 of the script, so one RIPEMD160 over it completes
        // the id. The script itself is not needed for that, only for the lookup.
        Ripemd160Hasher().Update(data[0].data(), data[0].size()).Finish(hash.begin());
        CScript inner;
        if (provider.LookupScript(ScriptId(hash), inner)) {
            return std::make_unique<WSHDescriptor>(
                InferDescriptorFromScript(inner, ParseContext::IN_WSH, provider));
        }
    }
    CTxDestination dest;
    // A destination may be extracted from a script that is not the one it pays to, and addr would
    // then describe a different output. Converting back and comparing lets only exact matches
    // through; the rest become raw.
    if (OutputScriptToDestination(script, dest) && DestinationToOutputScript(dest) == script) {
        return std::make_unique<AddressDescriptor>(std::move(dest));
    }
    return std::make_unique<RawDescriptor>(script);
}

}  // namespace

// Reads the steps after the first piece, which is the key or the fingerprint and is skipped here.
// Steps are appended to `path`, so on failure it may hold those read so far.
bool ParseKeyPathSteps(const std::vector<CharSpan>& pieces, std::vector<uint32_t>& path,
                       std::string& error) {
    for (size_t i = 1; i < pieces.size(); ++i) {
        CharSpan piece = pieces[i];
        // Both marks mean the same: "44'" and "44h" give 44 | 0x80000000 = 0x8000002C. The mark is
        // cut off before the number is parsed.
        const bool hardened = !piece.empty() && (piece.back() == '\'' || piece.back() == 'h');
        if (hardened) piece = piece.first(piece.size() - 1);
        uint32_t value;
        if (!ParseUInt32Strict(Text(piece), &value)) {
            error = StringFormat("Key path value '%s' is not a valid uint32", Text(piece));
            return false;
        }
        // The highest bit may be set only by a hardened mark. Otherwise 2147483648 would be read
        // as step 0 hardened.
        if (value > 0x7FFFFFFFU) {
            error = StringFormat("Key path value %u is out of range", value);
            return false;
        }
        path.push_back(value | (hardened ? HARDENED_BIT : 0));
    }
    return true;
}

// Splits an optional origin from the key. Without ']' the whole text is the key; with one, the
// left piece must be "[", a fingerprint and perhaps a path, and the right piece goes to
// ParseKeyBody. Both parts get the same key index.
std::unique_ptr<PubkeyProvider> ParseKeyExpression(uint32_t key_index, CharSpan text,
                                                   bool permit_uncompressed,
                                                   FlatSigningProvider& out, std::string& error) {
    const std::vector<CharSpan> pieces = TextSpan::SplitOn(text, ']');
    if (pieces.size() > 2) {
        error = "Multiple ']' characters found for a single pubkey";
        return nullptr;
    }
    if (pieces.size() == 1) {
        return ParseKeyBody(key_index, pieces[0], permit_uncompressed, out, error);
    }
    const CharSpan origin_text = pieces[0];
    // The left piece may be empty, when the text starts with ']'; the size is tested before the
    // first character is read, and the message then names ']'.
    if (origin_text.empty() || origin_text[0] != '[') {
        error =
            StringFormat("Key origin start '[ character expected but not found, got '%c' instead",
                         origin_text.empty() ? ']' : origin_text[0]);
        return nullptr;
    }
    const std::vector<CharSpan> origin_pieces = TextSpan::SplitOn(origin_text.subspan(1), '/');
    if (origin_pieces[0].size() != 8) {
        error = StringFormat("Fingerprint is not 4 bytes (%u characters instead of 8 characters)",
                             origin_pieces[0].size());
        return nullptr;
    }
    const std::string fingerprint_hex = Text(origin_pieces[0]);
    if (!IsHexDigits(fingerprint_hex)) {
        error = StringFormat("Fingerprint '%s' is not hex", fingerprint_hex);
        return nullptr;
    }
    const std::vector<unsigned char> fpr_bytes = HexToBytesFromString(fingerprint_hex);
    // Holds because the text was just checked to be 8 hex digits, two for each byte.
    assert(fpr_bytes.size() == 4);
    KeyOrigin origin;
    std::memcpy(origin.fingerprint, fpr_bytes.data(), 4);
    // The origin path follows the same rules as a key path, but a '*' in it is an error, since
    // nothing removes a range mark here.
    if (!ParseKeyPathSteps(origin_pieces, origin.path, error)) return nullptr;
    auto inner = ParseKeyBody(key_index, pieces[1], permit_uncompressed, out, error);
    if (!inner) return nullptr;
    return std::make_unique<OriginPubkeyProvider>(key_index, std::move(origin), std::move(inner));
}

// The checksum is verified first and cut off, then the payload is parsed as a top-level
// expression. `out` may already have received secrets when a later part fails, for example the
// second key of a multisig, so use it only if a descriptor is returned.
std::unique_ptr<Descriptor> ParseDescriptorText(const std::string& text, FlatSigningProvider& out,
                                                std::string& error, bool require_checksum) {
    CharSpan span(text.data(), text.size());
    if (!VerifyDescriptorChecksum(span, require_checksum, error)) return nullptr;
    auto desc = ParseDescriptorExpression(span, ParseContext::TOP_LEVEL, out, error);
    // Refuses text after the first complete expression, as in "pk(K1),pk(K2)".
    if (!span.empty()) return nullptr;
    return desc;
}

// Gives a key as a fixed public key, with its origin in front if the provider knows it. The index
// is 0 even for several keys of one multisig, which is harmless because a fixed key never touches
// the cache.
std::unique_ptr<PubkeyProvider> InferKeyExpression(const CPubKey& key,
                                                   const SigningProvider& provider) {
    std::unique_ptr<PubkeyProvider> expr = std::make_unique<ConstPubkeyProvider>(0, key);
    KeyOrigin origin;
    if (provider.LookupKeyOrigin(KeyId(key), origin)) {
        return std::make_unique<OriginPubkeyProvider>(0, std::move(origin), std::move(expr));
    }
    return expr;
}

// A stealth address becomes mweb(...) around its spend key; every other target is a script and is
// inferred at top level. The provider only adds what it knows, such as origins, full keys and
// inner scripts.
std::unique_ptr<Descriptor> DescriptorFromOutputTarget(const ScriptOrStealth& target,
                                                       const SigningProvider& provider) {
    if (target.IsStealthAddress()) {
        const PublicKey& spend = target.AsStealthAddress().GetSpendPubKey();
        const CPubKey key(std::span<const unsigned char>(spend.data(), PublicKey::SIZE));
        return std::make_unique<MWEBDescriptor>(InferKeyExpression(key, provider), SecretKey());
    }
    return InferDescriptorFromScript(target.AsScript(), ParseContext::TOP_LEVEL, provider);
}

std::unique_ptr<Descriptor> MakeMwebDescriptor(std::unique_ptr<PubkeyProvider> key,
                                               const SecretKey& scan_secret) {
    // The base class calls each key expression without a null check, so a missing one is stopped
    // here.
    assert(key);
    return std::make_unique<MWEBDescriptor>(std::move(key), scan_secret);
}
