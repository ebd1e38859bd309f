// The key manager of a descriptor wallet: one output descriptor, expanded at
// consecutive indexes into the wallet's own scripts (or stealth addresses),
// handed out one index at a time, with a cache of extended public keys so
// that indexes are produced again without private keys.
//
// Map of this header:
//   DescriptorScriptPubKeyMan   the manager
//     set-up and records        SetupDescriptorGeneration, WriteDescriptor,
//                               LoadCachedScripts, HoldsDescriptor,
//                               CopyWalletDescriptor, ListScriptPubKeys
//     the cache's check         CacheMatchesKeys, CheckLoadedCache,
//                               CheckCacheWithKeys, CacheRefusal
//     range and hand-out        TopUp, GetNewDestination, Reserve/Return,
//                               MarkUnusedAddresses, IsMine
//     private keys              AddDescriptorKey(WithBatch), Load(Encrypted)
//                               DescriptorKey, DecryptedKeyMap, EncryptKeys,
//                               CheckMasterKey
//     providers and signing     SigningProviderAt/ForScript/ForPubKey,
//                               SignTransactionInputs, SignMessageWithKey,
//                               FillPsbt, MetadataFor
//
// Records (wallet/walletdb.h), all keyed by ManagerId, the SHA-256 of the
// descriptor's text with its checksum: "walletdescriptor" (text, creation
// time, next index, range start, range end), one "walletdescriptorcache"
// per cached extended key, "walletdescriptorkey" / "walletdescriptorckey"
// per private key, plain or encrypted under the wallet's master key, and in
// an encrypted wallet "walletdescriptorcachedigest", the digest of the cache
// as last checked against the private keys.
//
// The cache is what addresses come from, so it must be what the keys
// derive. An unencrypted wallet checks it against them at every load. An
// encrypted one checks what its public keys reach at load, the rest by the
// digest, and all of it at every unlock; the digest is written only over a
// cache so checked (or grown from the keys since), and erased before the
// cache grows, so that a crash leaves a cache to check, never one that
// disagrees with its digest. A file written before digests were kept loads
// unchecked (PENDING) until its first unlock; a cache an unlock finds
// damaged (FAILED) stays so. Neither tops up or hands out an address.
//
// What is stored is never behind what was handed out: an address is given
// only after the record holding its index was written, so a wallet reloaded
// after a crash continues past every address it gave. Each index is expanded
// once per object; expansion with private keys (hardened derivation) only
// for indexes the cache cannot produce.
//
// Ownership: the manager copies the WalletDescriptor it is built from and
// shares its Descriptor with other copies (CopyWalletDescriptor). Providers
// it returns belong to the caller.
//
// Thread safety: cs_Descriptor, a recursive mutex, guards every member;
// public operations take it themselves, except those that REQUIRE it. Lock
// order: the wallet's cs_wallet (WalletStorage), then cs_Descriptor; an
// operation that reaches the wallet's key material takes cs_wallet first or
// REQUIRES it; one that takes cs_wallet itself states EXCLUDES(cs_Descriptor),
// so that a caller holding the descriptor's lock alone is refused.
// Database writes and AddressAvailabilityChanged happen with cs_Descriptor
// held.
//
// Errors: refusals are results (false, null, a code); the hand-out's texts
// are "No addresses available", KeypoolRanOutText(), CacheRefusal()'s and,
// for MWEB, MwebRefusalText(DESCRIPTOR_WALLET).
// A failed write of a private key, a cache entry (or the erasure of the
// digest before it), the set-up record or WriteDescriptor throws
// std::runtime_error (operation name, ": ", reason); so do type mismatches
// in GetNewDestination, a stored cache that disagrees with the descriptor,
// and an inconsistent cache in LoadCachedScripts. An "mweb(" descriptor,
// which carries no scan secret, cannot be expanded: it is never thrown
// through, it leaves the manager without addresses.
#ifndef TARNVALE_WALLET_DESCRIPTOR_SPKM_H
#define TARNVALE_WALLET_DESCRIPTOR_SPKM_H

#include <key.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <sync.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class DescriptorScriptPubKeyMan final : public ScriptPubKeyMan {
public:
    using KeyMap = std::map<KeyId, CKey>;
    using CryptedKeyMap = std::map<KeyId, std::pair<CPubKey, std::vector<unsigned char>>>;

    // A loaded or imported descriptor, copied in; not internal until
    // activation says so.
    DescriptorScriptPubKeyMan(WalletStorage& storage, const WalletDescriptor& descriptor);
    // A manager of a new wallet, without descriptor until
    // SetupDescriptorGeneration.
    DescriptorScriptPubKeyMan(WalletStorage& storage, bool internal);

    // Hands out the address at next_index. False with the DESCRIPTOR_WALLET
    // MwebRefusalText for the MWEB type, with "No addresses available" when
    // CanHandOutAddresses says no, with KeypoolRanOutText() when the index
    // cannot be produced or its record cannot be stored (next_index then
    // stays). Throws: std::runtime_error "GetNewDestination: Types are
    // inconsistent" when `type` is not the descriptor's type.
    bool GetNewDestination(OutputType type, CTxDestination& dest, std::string& error) override
        EXCLUDES(cs_Descriptor);
    // GetNewDestination under the caller's locks.
    bool GetNewDestinationUnderMutex(OutputType type, CTxDestination& dest, std::string& error)
        REQUIRES(m_storage.cs_wallet, cs_Descriptor);
    // SPENDABLE for every recorded script, also without private keys.
    Ownership IsMine(const ScriptOrStealth& target) const override;

    // False while plain keys are held. Throws: std::runtime_error
    // (PARTIAL_DECRYPTION_ERROR) when some encrypted keys decrypt and others
    // do not.
    bool CheckMasterKey(const SecureBytes& master_key, bool accept_no_keys = false) override;
    // Moves every plain key to the encrypted map, writing each
    // "walletdescriptorckey" through `batch`. All or nothing: false, both
    // maps as they were, when a manager already has encrypted keys, a key
    // cannot be encrypted, `batch` is null with plain keys held, or a write
    // is refused (the caller then aborts its transaction).
    bool EncryptKeys(const SecureBytes& master_key, WalletRecordBatch* batch) override;

    // GetNewDestination; `index` becomes next_index - 1 either way. `internal`
    // and `entry` are not used.
    bool ReservePoolDestination(OutputType type, bool internal, CTxDestination& dest,
                                int64_t& index, KeyPoolEntry& entry) override
        EXCLUDES(cs_Descriptor);
    // Only the most recent address (next_index - 1) can be given back; the
    // record is rewritten in every case.
    void ReturnPoolDestination(int64_t index, KeyPurpose purpose,
                               const CTxDestination& dest) override;
    // Extends the range to at least next_index + `size` (0: -keypool, at
    // least 1); a non-ranged descriptor to exactly index 0. False when an
    // index cannot be expanded (a private key is missing, an "mweb("
    // descriptor, or a range at the last position a record holds) or the
    // descriptor record cannot be written; indexes already expanded stay,
    // and range_end always covers them. Throws: std::runtime_error "TopUp:
    // writing cache item failed", or the mismatch texts when the stored
    // cache disagrees with the descriptor (the index's scripts not
    // recorded).
    bool TopUp(unsigned int size = 0) override EXCLUDES(cs_Descriptor);
    // A paid script at or above next_index moves next_index past it; then a
    // top-up.
    void MarkUnusedAddresses(const ScriptOrStealth& target) override EXCLUDES(cs_Descriptor);

    bool UsesHdKeys() const override;
    // Whether the descriptor may be the active one of `type`, as an import
    // or a new wallet makes it: ranged, of one type, and that type.
    bool CanBeActiveFor(OutputType type) const EXCLUDES(cs_Descriptor);
    // Single type, ranged, and private keys held or an index left in range.
    bool CanHandOutAddresses(KeyPurpose purpose) const override;
    bool HoldsPrivateKeys() const override;

    int64_t OldestPoolKeyTime() const override { return 0; }
    uint64_t ExternalPoolKeyCount() const override;
    // range_end - next_index.
    unsigned int PoolKeyCount() const override;
    // The descriptor's creation time.
    int64_t FirstKeyTime() const override;

    // Origin and creation time of the key behind `dest`, or null.
    std::unique_ptr<KeyMetadataRecord> MetadataFor(const CTxDestination& dest) const override;
    // The public solving data of a recorded script; null for a stealth
    // address and for scripts not recorded.
    std::unique_ptr<SigningProvider> SolvingProviderFor(
        const ScriptOrStealth& target) const override;
    // IsMine is not NO; `data` is not used.
    bool CanSolve(const ScriptOrStealth& target, SignatureWorkData& data) const override;
    bool SignTransactionInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                               int sighash_type, std::map<int, std::string>& errors) const override;
    MessageSignResult SignMessageWithKey(const std::string& message, const PKHash& pkhash,
                                         std::string& signature) const override;
    // Ok, InputsMissing for a previous output index beyond its transaction,
    // SighashMismatch when signing under another type than an input asks,
    // PsbtMalformed without an unsigned transaction. Throws
    // std::out_of_range when the records do not match the transaction.
    TxErrorCode FillPsbt(PartiallySignedTx& psbt, int sighash_type = 1, bool sign = true,
                         bool bip32derivs = false, int* n_signed = nullptr) const override;

    // SHA-256 of the descriptor's text with its checksum; all zero while
    // there is no descriptor.
    uint256 ManagerId() const override;
    void SetInternalFlag(bool internal) override;

    // Builds the default descriptor of `type` for this side from the
    // wallet's master key: "pkh(", "sh(wpkh(", "wpkh(" or "mweb(" XPUB with
    // /44', /49', /84' or /100', the coin step (/1' on test chains, else
    // /2'), /0', /0 or /1 (internal), /*. Stores the master key under this
    // manager's id, writes the record and tops up. False when a descriptor
    // is already set. The wallet must be a descriptor wallet (assertion).
    // Throws: std::runtime_error "SetupDescriptorGeneration: writing
    // descriptor master private key failed" / ": writing descriptor failed",
    // the manager left without descriptor or key as before.
    bool SetupDescriptorGeneration(const ExtPrivateKey& master_key, OutputType type)
        EXCLUDES(cs_Descriptor);
    // Takes `cache` as the manager's cache, as it is, and records the scripts
    // of every index of the range from it alone; CheckLoadedCache or
    // CheckCacheWithKeys judge it. Throws: std::runtime_error "Error: Unable
    // to expand wallet descriptor from cache" or "Error: Already loaded
    // script at index %d as being at index %d".
    void LoadCachedScripts(const DescriptorXpubCache& cache);
    // Whether every cached key that the descriptor's keys derive (with the
    // private keys at hand, or along unhardened steps from its public keys)
    // is that derivation; what they cannot derive is not judged. False with
    // the descriptor and the entry named in `error`: "descriptor <text>:
    // the cached parent key of key 0 is not derived from its keys".
    bool CacheMatchesKeys(std::string& error) const EXCLUDES(cs_Descriptor);

    // How far the cache is known to be what the keys derive. CHECKED:
    // against the private keys (or all its public keys reach, or there are
    // none to check with), or found unchanged since by its digest. PENDING:
    // read while the keys were locked from a file without a digest, to be
    // checked at the next unlock. FAILED: an unlock found an entry the keys
    // derive otherwise. Only a CHECKED manager tops up and hands out.
    enum class CacheCheck { CHECKED, PENDING, FAILED };
    CacheCheck CacheCheckState() const;
    // The loader's step once the cache, the keys and the stored digest (when
    // the file holds one) are in: CacheMatchesKeys, then, in a locked
    // wallet, the digest. False, with `error`, for an entry the keys derive
    // otherwise, or a cache that is not the one its digest was written for
    // ("descriptor <text>: the cache differs from the one last checked
    // against its keys"); without a digest the manager is PENDING.
    bool CheckLoadedCache(const std::optional<uint256>& stored_digest, std::string& error)
        EXCLUDES(cs_Descriptor);
    // With the private keys at hand (an unlock, an import): the whole cache
    // against them. CHECKED, and the digest written when the wallet keeps
    // one and the file's differs; or FAILED, false with CacheMatchesKeys's
    // `error`, and the stored digest erased, so that no later locked load
    // takes the cache as checked.
    bool CheckCacheWithKeys(std::string& error) EXCLUDES(cs_Descriptor);
    // Why the cache stops the hand-out; none while CHECKED. PENDING: "Error:
    // Please enter the wallet passphrase with walletpassphrase first: the
    // cache of descriptor <text> is checked against its private keys before
    // it hands out addresses"; FAILED: "Error: <CacheMatchesKeys's error>;
    // it hands out no addresses".
    std::optional<std::string> CacheRefusal() const;
    // CacheMatchesKeys's error while FAILED, else empty.
    std::string DamagedCacheError() const;
    // Throws: std::runtime_error "WriteDescriptor: writing descriptor
    // failed".
    void WriteDescriptor();
    // Both descriptors set and of equal text.
    bool HoldsDescriptor(const WalletDescriptor& descriptor) const;
    // Takes cs_Descriptor.
    WalletDescriptor CopyWalletDescriptor() const;
    // Every recorded script, in map order.
    std::vector<ScriptOrStealth> ListScriptPubKeys() const;

    // Stores a private key of the descriptor: encrypted when the wallet has
    // master keys (false while it is locked), else plain. The in-memory map
    // takes the key once its record is written. False while the wallet's
    // flags disable private keys.
    bool AddDescriptorKeyWithBatch(WalletRecordBatch& batch, const CKey& key, const CPubKey& pubkey)
        REQUIRES(m_storage.cs_wallet, cs_Descriptor);
    // Throws: std::runtime_error "AddDescriptorKey: writing descriptor
    // private key failed".
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey) EXCLUDES(cs_Descriptor);
    // Loader steps for "walletdescriptorkey" and "walletdescriptorckey"; an
    // encrypted key is refused while plain keys are held, and so is a plain
    // key that is not valid or not the key of `id` (the providers would
    // hand it to the signer, which needs a valid key).
    bool LoadDescriptorKey(const KeyId& id, const CKey& key);
    bool LoadEncryptedDescriptorKey(const KeyId& id, const CPubKey& pubkey,
                                    const std::vector<unsigned char>& secret);
    // After a load: plain keys only without master keys, encrypted keys only
    // with them.
    bool KeysMatchEncryption() const;
    // The keys to sign and derive with: in an unlocked encrypted wallet
    // those encrypted keys that decrypt and belong to their public key,
    // else the plain keys.
    KeyMap DecryptedKeyMap() const REQUIRES(m_storage.cs_wallet, cs_Descriptor);

    // The descriptor's scripts, public keys and origins at `index` from the
    // cache, with its private keys when `include_private`; null when the
    // cache cannot produce the index.
    std::unique_ptr<FlatSigningProvider> SigningProviderAt(int32_t index,
                                                           bool include_private) const
        REQUIRES(m_storage.cs_wallet, cs_Descriptor);
    // The provider of the index that recorded `script`, or null.
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script,
                                                                  bool include_private) const
        EXCLUDES(cs_Descriptor);
    // The provider, private keys included, of the index where `pubkey` was
    // first met, or null.
    std::unique_ptr<FlatSigningProvider> SigningProviderForPubKey(const CPubKey& pubkey) const
        EXCLUDES(cs_Descriptor);

    // Records are written and AddressAvailabilityChanged raised under it.
    mutable RecursiveMutex cs_Descriptor ACQUIRED_AFTER(WalletStorage::cs_wallet)
        ACQUIRED_BEFORE(GetDebugLogger().LogLock());

private:
    enum class Expansion { OK, NOT_CACHED, UNEXPANDABLE };
    enum class TopUpResult { FILLED, NOT_EXPANDED, NOT_STORED };

    TopUpResult TopUpRange(unsigned int size) EXCLUDES(cs_Descriptor);
    TopUpResult TopUpRangeUnderMutex(unsigned int size)
        REQUIRES(m_storage.cs_wallet, cs_Descriptor);
    // OK or NOT_CACHED by what `expand` answers; UNEXPANDABLE, logged with
    // `caller`, when the descriptor cannot yield targets at all.
    Expansion GuardedExpansion(const char* caller, int32_t index,
                               const std::function<bool()>& expand) const REQUIRES(cs_Descriptor);
    // The descriptor at `index` from `cache` alone; NOT_CACHED when the
    // cache lacks an entry.
    Expansion ExpandFromCache(const char* caller, int32_t index, const DescriptorXpubCache& cache,
                              std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out) const
        REQUIRES(cs_Descriptor);
    // The same with private keys from `keys`; the extended keys used go into
    // `used`.
    Expansion ExpandWithKeys(const char* caller, int32_t index, const SigningProvider& keys,
                             std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
                             DescriptorXpubCache& used) const REQUIRES(cs_Descriptor);
    // Records the targets and public keys of `index`.
    void RecordIndex(int32_t index, const std::vector<ScriptOrStealth>& targets,
                     const FlatSigningProvider& out) REQUIRES(cs_Descriptor);
    // Writes and adopts the entries of `used` the cache lacks; the stored
    // digest is erased before the first.
    void StoreNewCacheEntries(WalletRecordBatch& batch, const uint256& id,
                              const DescriptorXpubCache& used) REQUIRES(cs_Descriptor);
    // CacheMatchesKeys with `keys`.
    bool CacheMatches(const KeyMap& keys, std::string& error) const REQUIRES(cs_Descriptor);
    // In an encrypted wallet, for a manager with private keys.
    bool KeepsCacheDigest() const REQUIRES(cs_Descriptor);
    // The sum modulo 2^256 of the SHA-256 of each entry (with the manager
    // id and the entry's place), so that a top-up adds what it writes.
    const uint256& CacheDigest() REQUIRES(cs_Descriptor);
    // Writes CacheDigest when a CHECKED manager that keeps one has none
    // stored; a refused write leaves the cache to check at the next unlock.
    void StoreCacheDigestIfMissing(WalletRecordBatch& batch) REQUIRES(cs_Descriptor);
    bool WriteDescriptorRecord(WalletRecordBatch& batch) const REQUIRES(cs_Descriptor);

    WalletDescriptor m_wallet_descriptor GUARDED_BY(cs_Descriptor);
    std::map<ScriptOrStealth, int32_t> m_script_index GUARDED_BY(cs_Descriptor);
    std::map<CPubKey, int32_t> m_pubkey_index GUARDED_BY(cs_Descriptor);
    int32_t m_max_cached_index GUARDED_BY(cs_Descriptor){-1};
    bool m_is_internal GUARDED_BY(cs_Descriptor){false};
    KeyMap m_descriptor_keys GUARDED_BY(cs_Descriptor);
    CryptedKeyMap m_descriptor_crypted_keys GUARDED_BY(cs_Descriptor);
    bool m_decryption_checked GUARDED_BY(cs_Descriptor){false};
    CacheCheck m_cache_check GUARDED_BY(cs_Descriptor){CacheCheck::CHECKED};
    // CacheMatchesKeys's error while FAILED.
    std::string m_cache_error GUARDED_BY(cs_Descriptor);
    // The digest the file holds, as far as this manager knows.
    std::optional<uint256> m_stored_digest GUARDED_BY(cs_Descriptor);
    // CacheDigest once computed, kept up with the entries added.
    std::optional<uint256> m_cache_digest GUARDED_BY(cs_Descriptor);
};

#endif  // TARNVALE_WALLET_DESCRIPTOR_SPKM_H
