// Signing providers: what signing, solvability tests and descriptor
// expansion look up by id - the script behind a script id, the public key
// behind a key id, the secret key for a key id, and where a key was derived
// from.
//
// Kinds:
//   SigningProvider          knows nothing; the base of every provider.
//   FlatSigningProvider      four plain maps filled by their owner.
//   HidingSigningProvider    a view of another provider that can withhold
//                            secret keys or key origins.
//   FillableSigningProvider  a locked, growing store of keys and scripts.
//
// Lookups fill their out-parameter only when they answer true; an absent id
// answers false and leaves it untouched. Nothing throws, apart from running
// out of locked memory for secret keys (std::bad_alloc).
//
// Thread safety: FillableSigningProvider may be used from several threads;
// it guards its maps with one recursive mutex, so a subclass may call the
// base operations while holding it. FlatSigningProvider and
// HidingSigningProvider carry no lock and belong to one thread at a time.
#ifndef TARNVALE_SCRIPT_SIGNINGPROVIDER_H
#define TARNVALE_SCRIPT_SIGNINGPROVIDER_H

#include <key.h>
#include <logging.h>
#include <pubkey.h>
#include <script/script.h>
#include <script/standard.h>
#include <serialize.h>
#include <sync.h>
#include <util/id_hasher.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

// Where a key was derived from: the fingerprint of the master key and the
// derivation steps (bit 31 set for a hardened step).
struct KeyOrigin {
    unsigned char fingerprint[4]{};
    std::vector<uint32_t> path;

    void clear() {
        std::memset(fingerprint, 0, sizeof(fingerprint));
        path.clear();
    }

    friend bool operator==(const KeyOrigin& a, const KeyOrigin& b) {
        return std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)) == 0 &&
               a.path == b.path;
    }
    friend bool operator!=(const KeyOrigin& a, const KeyOrigin& b) { return !(a == b); }

    // The 4 fingerprint bytes as stored, then the path as a CompactSize count
    // and each step as 4 bytes little-endian.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, fingerprint, path);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, fingerprint, path);
    }
};

// A provider that knows nothing: every lookup answers false. One shared
// instance, g_empty_signing_provider, lives for the whole process.
class SigningProvider {
public:
    virtual ~SigningProvider() = default;

    virtual bool LookupScript(const ScriptId& id, CScript& script) const { return false; }
    virtual bool HasScript(const ScriptId& id) const { return false; }
    virtual bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const { return false; }
    virtual bool LookupKey(const KeyId& id, CKey& key) const { return false; }
    virtual bool HasKey(const KeyId& id) const { return false; }
    virtual bool LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const { return false; }
};

extern const SigningProvider g_empty_signing_provider;

// Plain maps, filled directly by their owner (the result of expanding a
// descriptor, among others). HasScript and HasKey keep the base answer
// false even when the maps hold the id; use the lookups.
class FlatSigningProvider : public SigningProvider {
public:
    std::map<ScriptId, CScript> script_map;
    std::map<KeyId, CPubKey> pubkey_map;
    std::map<KeyId, std::pair<CPubKey, KeyOrigin>> origin_map;
    std::map<KeyId, CKey> key_map;

    bool LookupScript(const ScriptId& id, CScript& script) const override;
    bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override;
    bool LookupKey(const KeyId& id, CKey& key) const override;
    // Only the origin half of the origin_map entry.
    bool LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const override;
};

// Every map of `a`, plus the entries of `b` whose id `a` does not hold: on
// an id in both, a's value wins.
FlatSigningProvider MergeSigningProviders(const FlatSigningProvider& a,
                                          const FlatSigningProvider& b);

// A view of `inner` (not owned; it must outlive the view) that withholds
// secret keys and/or key origins. Scripts and public keys are forwarded;
// HasScript and HasKey are not (they answer false).
class HidingSigningProvider : public SigningProvider {
public:
    HidingSigningProvider(const SigningProvider* provider, bool hide_secret, bool hide_origin)
        : hide_secret(hide_secret), hide_origin(hide_origin), inner(provider) {}

    bool LookupScript(const ScriptId& id, CScript& script) const override;
    bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override;
    bool LookupKey(const KeyId& id, CKey& key) const override;
    bool LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const override;

private:
    const bool hide_secret;
    const bool hide_origin;
    const SigningProvider* const inner;
};

// A locked store of secret keys and redeem scripts that only grows. Every
// operation holds cs_KeyStore for its duration; subclasses (the wallet's
// legacy key manager) take the same lock around their own state.
class FillableSigningProvider : public SigningProvider {
public:
    bool LookupScript(const ScriptId& id, CScript& script) const override;
    bool HasScript(const ScriptId& id) const override;
    // The public key of the stored secret key (33 or 65 bytes by the key's
    // compressed flag), found through LookupKey, so a subclass that
    // overrides LookupKey changes this answer too.
    bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override;
    bool LookupKey(const KeyId& id, CKey& key) const override;
    bool HasKey(const KeyId& id) const override;

    // Stores `key` under the id of `pubkey` (not compared with the key's own
    // public key), replacing what was there; `pubkey` is kept with it (see
    // LookupAddedPubKey). A compressed key also stores its witness key-hash
    // output script, so that the output and the same output nested in a
    // script hash can be signed. Always true.
    virtual bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey);
    // AddKeyPubKey with the key's own public key.
    virtual bool AddKey(const CKey& key);
    virtual std::set<KeyId> ListKeyIds() const;
    // Stores the script under its id. A script over 520 bytes is refused:
    // logged as an error, false, nothing stored.
    virtual bool AddCScript(const CScript& redeem_script);
    virtual std::set<ScriptId> ListScriptIds() const;

protected:
    // The wallet's lock, taken before this one, states that order naming
    // cs_KeyStore.
    friend class WalletStorage;
    // The pairs, as AddKeyPubKey one at a time in their order would add them
    // (a later pair of an id replaces an earlier one), into maps grown once.
    // Each map takes them in the order of its buckets, so an insertion finds
    // its bucket's entries among the ones just made instead of anywhere in
    // memory.
    void AddKeyPubKeys(const std::vector<std::pair<const CPubKey*, const CKey*>>& pairs);
    // The public key `id`'s key was added with, as passed, without
    // touching the secret: for a subclass whose every caller passes the
    // key's own public key (LookupPubKey derives it from the secret, a
    // point multiplication per call).
    bool LookupAddedPubKey(const KeyId& id, CPubKey& pubkey) const;
    void LearnRelatedScripts(const CPubKey& pubkey) REQUIRES(cs_KeyStore);
    // Files the pair under `id`, replacing an entry there; the key is copied
    // once (a CKey copy takes locked memory, and CKey has no move).
    void PutKeyEntry(const KeyId& id, const CKey& key, const CPubKey& pubkey) REQUIRES(cs_KeyStore);
    // The same with the key's id already known, so it is hashed once.
    void LearnRelatedScripts(const CPubKey& pubkey, const KeyId& id) REQUIRES(cs_KeyStore);

    // A stored key and the public key it was added with.
    struct KeyEntry {
        KeyEntry(const CKey& key_in, const CPubKey& pubkey_in) : key(key_in), pubkey(pubkey_in) {}
        CKey key;
        CPubKey pubkey;
    };
    // Hashed: a wallet loads many thousands of keys in no order of their
    // ids, and nothing walks these maps in id order.
    // Subclasses log while they hold it.
    mutable RecursiveMutex cs_KeyStore ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    std::unordered_map<KeyId, KeyEntry, IdBytesHasher> key_map GUARDED_BY(cs_KeyStore);
    std::unordered_map<ScriptId, CScript, IdBytesHasher> script_map GUARDED_BY(cs_KeyStore);
};

// The key behind a destination: a key hash or witness key hash gives its
// hash; a script hash gives the key hash of the witness key-hash script the
// provider holds for it; a stealth address gives the id of its spend key.
// Anything else, and an unknown or other script, gives the null id.
KeyId KeyIdForDestination(const SigningProvider& provider, const CTxDestination& dest);

#endif  // TARNVALE_SCRIPT_SIGNINGPROVIDER_H
