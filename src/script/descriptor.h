// Output descriptors: texts such as "wsh(sortedmulti(2,K1,K2))#checksum"
// that name a family of output targets (scripts, or stealth addresses),
// their key expressions, the cache of extended keys that lets a wallet
// expand ranged descriptors without private keys, the BIP 380 checksum,
// the parser and inference of a descriptor from an output target.
//
// Ownership: parsing and inference hand back a descriptor owned by the
// caller; a descriptor owns its key expressions and inner descriptor.
// Private keys written in a text never stay in the descriptor: the parser
// puts them into the caller's FlatSigningProvider.
//
// Thread safety: no locks. Text, type and private-expansion queries only
// read. ExpandAt and ExpandFromXpubCache may memoise the parent of a ranged
// extended key inside the descriptor, so two threads expanding the same
// descriptor must be serialised by the caller. DescriptorXpubCache is a
// plain value.
//
// Errors: failures are a false or empty result, with an error text where a
// caller shows one; nothing throws on bad text or unknown keys. The one
// exception: expanding an "mweb" descriptor whose scan secret is zero (every
// parsed or inferred one) throws CryptoException
// "secp256k1_ec_pubkey_tweak_mul failed". Positions passed to the expansion
// functions must lie in 0 .. 2^31 - 1; larger ones stop the program.
#ifndef TARNVALE_SCRIPT_DESCRIPTOR_H
#define TARNVALE_SCRIPT_DESCRIPTOR_H

#include <key.h>
#include <mw/models/crypto/SecretKey.h>
#include <outputtype.h>
#include <pubkey.h>
#include <script/address.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <util/spanparsing.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// The most positions one request expands: a range [begin, end] asked for
// holds end - begin + 1 <= MAX_DESCRIPTOR_RANGE of them. A wallet's look-ahead
// past the next address it hands out is bounded by it too.
constexpr int64_t MAX_DESCRIPTOR_RANGE = 1000000;

// Extended public keys by key-expression index: the parent of the ranged
// step of an unhardened ranged expression, and each derived key of a
// hardened-ranged one (which cannot be derived again without the secret).
// Map iteration order carries no meaning.
class DescriptorXpubCache {
public:
    using ParentMap = std::unordered_map<uint32_t, ExtPublicKey>;
    using DerivedMap = std::unordered_map<uint32_t, std::unordered_map<uint32_t, ExtPublicKey>>;

    // Both overwrite an earlier entry.
    void StoreParentXpub(uint32_t key_index, const ExtPublicKey& xpub);
    void StoreDerivedXpub(uint32_t key_index, uint32_t position, const ExtPublicKey& xpub);

    // True and a copy in `xpub` when present; `xpub` is untouched otherwise.
    bool FindParentXpub(uint32_t key_index, ExtPublicKey& xpub) const;
    bool FindDerivedXpub(uint32_t key_index, uint32_t position, ExtPublicKey& xpub) const;

    ParentMap AllParentXpubs() const { return m_parent_xpubs; }
    DerivedMap AllDerivedXpubs() const { return m_derived_xpubs; }
    // The derived keys of one expression, without a copy; null when it has
    // none. Valid until the cache changes.
    const std::unordered_map<uint32_t, ExtPublicKey>* DerivedXpubsOf(uint32_t key_index) const;

private:
    ParentMap m_parent_xpubs;
    DerivedMap m_derived_xpubs;
};

// A key expression: a fixed key, an extended key with a path and an
// optional ranged final step, or either of those inside a "[fingerprint/
// path]" origin. Owned by its descriptor; not copyable.
class PubkeyProvider {
public:
    explicit PubkeyProvider(uint32_t key_index) : m_key_index(key_index) {}
    virtual ~PubkeyProvider() = default;
    PubkeyProvider(const PubkeyProvider&) = delete;
    PubkeyProvider& operator=(const PubkeyProvider&) = delete;

    // The key at `position` and its origin. `read_cache`, when given, is the
    // only source of extended keys (a missing entry fails); `write_cache`,
    // when given, receives what a later expansion from cache needs. False
    // when a hardened step needs a private key the provider lacks, or a
    // cache entry is missing; `key` and `origin` are then untouched.
    virtual bool DerivePubKey(int position, const SigningProvider& provider, CPubKey& key,
                              KeyOrigin& origin, const DescriptorXpubCache* read_cache = nullptr,
                              DescriptorXpubCache* write_cache = nullptr) = 0;
    // Whether the key changes with the position.
    virtual bool IsRanged() const = 0;
    // Length of the key as it stands in a script (33 for extended keys; 0
    // for an invalid fixed key).
    virtual size_t KeySize() const = 0;
    // The public text; hardened steps are written with "'".
    virtual std::string ToText() const = 0;
    // The text with the secret (WIF or extended private key) in place of
    // the public key; false, `out` untouched, when the provider lacks it.
    virtual bool ToPrivateText(const SigningProvider& provider, std::string& out) const = 0;
    // The private key at `position`; false when the provider lacks the
    // (root) secret.
    virtual bool DerivePrivKey(int position, const SigningProvider& provider, CKey& key) const = 0;
    // Whether every entry of `cache` under this expression's index (its
    // parent entry, and each derived entry an expansion can read) equals
    // what the expression derives there: from the root secret in
    // `provider`, or without it from the root along unhardened steps. An
    // entry that neither reaches (a hardened step without the secret) is not
    // judged. False at the first mismatch, with the entry named in
    // `mismatch` ("the cached parent key of key 0", "the cached key at
    // position 3 of key 0"). The path to the parent is derived once; each
    // derived entry costs one step from it.
    virtual bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                                  std::string& mismatch) const = 0;

protected:
    // Index of the expression within its descriptor: the cache key.
    const uint32_t m_key_index;
};

class Descriptor {
public:
    virtual ~Descriptor() = default;

    // Whether any key expression (also of the inner descriptor) is ranged.
    virtual bool IsRanged() const = 0;
    // False for "addr" and "raw": a signer cannot know how to solve them.
    virtual bool HasSolvableForm() const = 0;
    // The public text followed by "#" and its checksum.
    virtual std::string ToText() const = 0;
    // False for "combo", whose targets have several output types.
    virtual bool IsSingleType() const = 0;
    // The text with every secret in place, then "#" and the checksum. False
    // when a key's secret is missing; `out` is then not meaningful.
    virtual bool ToPrivateText(const SigningProvider& provider, std::string& out) const = 0;

    // The targets at `position`, and in `out` the public keys, origins and
    // inner scripts needed to recognise and sign for them. Without an inner
    // descriptor `targets` is replaced; "sh" and "wsh" append to it. False
    // when a key cannot be derived; `targets` and `out` are then untouched
    // (entries already in `write_cache` stay).
    virtual bool ExpandAt(int position, const SigningProvider& provider,
                          std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
                          DescriptorXpubCache* write_cache = nullptr) = 0;
    // As ExpandAt, with extended keys taken from `cache` alone.
    virtual bool ExpandFromXpubCache(int position, const DescriptorXpubCache& cache,
                                     std::vector<ScriptOrStealth>& targets,
                                     FlatSigningProvider& out) = 0;
    // Adds to `out` every private key at `position` that `provider` can
    // give; missing ones are skipped.
    virtual void ExpandPrivateAt(int position, const SigningProvider& provider,
                                 FlatSigningProvider& out) const = 0;
    // The single output type of the targets, when there is one that a user
    // could ask for.
    virtual std::optional<OutputType> OutputTypeOf() const = 0;
    // PubkeyProvider::CacheMatchesKeys of every key expression, also of the
    // inner descriptor: whether `cache` holds nothing that `provider`'s keys
    // derive otherwise. A cache read from a file is checked with it before
    // it gives out targets.
    virtual bool CacheMatchesKeys(const SigningProvider& provider, const DescriptorXpubCache& cache,
                                  std::string& mismatch) const = 0;
};

// One step of the checksum's BCH code over a 40-bit state.
uint64_t ChecksumPolymodStep(uint64_t c, uint64_t value);
// The 8 checksum characters of a descriptor text given without its "#"
// part; empty when a character is outside the descriptor character set.
std::string ComputeDescriptorChecksum(CharSpan text);
// text + "#" + its checksum.
std::string AppendDescriptorChecksum(const std::string& text);
// Checks the "#checksum" at the end of `span`, insisting on one when
// `require_checksum` is set. On success narrows `span` to the part before
// "#" and, when given, stores the computed checksum in `checksum`; on
// failure sets `error` and changes nothing else.
[[nodiscard]] bool VerifyDescriptorChecksum(CharSpan& span, bool require_checksum,
                                            std::string& error, std::string* checksum = nullptr);
// The checksum the descriptor part of `text` (with or without its "#" part)
// should carry; empty when the text fails VerifyDescriptorChecksum with the
// checksum optional.
std::string DescriptorChecksumText(const std::string& text);

// Parses a descriptor text. Private keys in it go into `out`'s key map
// (also those decoded before a later failure). On failure returns null
// with the reason in `error`; text left over after a complete expression
// (also inside sh() or wsh()) fails without touching `error`.
std::unique_ptr<Descriptor> ParseDescriptorText(const std::string& text, FlatSigningProvider& out,
                                                std::string& error, bool require_checksum = false);

// Parses one key expression as the descriptor parser does; for tests and
// callers that handle key texts alone. `key_index` becomes the
// expression's cache key.
std::unique_ptr<PubkeyProvider> ParseKeyExpression(uint32_t key_index, CharSpan text,
                                                   bool permit_uncompressed,
                                                   FlatSigningProvider& out, std::string& error);

// Appends the steps of the pieces after the first ("1", "2h", "3'") to
// `path`. False at the first bad piece, with `error` set; the steps before
// it stay appended.
[[nodiscard]] bool ParseKeyPathSteps(const std::vector<CharSpan>& pieces,
                                     std::vector<uint32_t>& path, std::string& error);

// The most specific descriptor of a target that `provider`'s public keys,
// scripts and key origins allow (its private keys are not consulted):
// key-based when the keys are known, "sh"/"wsh" when the inner scripts
// are, else "addr", else "raw". Never null.
std::unique_ptr<Descriptor> DescriptorFromOutputTarget(const ScriptOrStealth& target,
                                                       const SigningProvider& provider);

// A fixed key expression of index 0, inside its origin when `provider`
// knows one.
std::unique_ptr<PubkeyProvider> InferKeyExpression(const CPubKey& key,
                                                   const SigningProvider& provider);

// An "mweb" descriptor with a real scan secret: the text form has no place
// for one, so a wallet that holds the secret builds the descriptor here.
// `key` must not be null (assertion).
std::unique_ptr<Descriptor> MakeMwebDescriptor(std::unique_ptr<PubkeyProvider> key,
                                               const SecretKey& scan_secret);

#endif  // TARNVALE_SCRIPT_DESCRIPTOR_H
