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
// per private key, plain or encrypted under the wallet's master key.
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
// public operations take it themselves, except those said to need it held.
// Lock order: the wallet's cs_wallet, then cs_Descriptor. Database writes and
// AddressAvailabilityChanged happen with cs_Descriptor held.
//
// Errors: refusals are results (false, null, a code); the hand-out's texts
// are "No addresses available" and KeypoolRanOutText(). A failed write of a
// private key, a cache entry, the set-up record or WriteDescriptor throws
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

    // Hands out the address at next_index. False with "No addresses
    // available" when CanHandOutAddresses says no, with KeypoolRanOutText()
    // when the index cannot be produced or its record cannot be stored
    // (next_index then stays). Throws: std::runtime_error "GetNewDestination:
    // Types are inconsistent" when `type` is not the descriptor's type.
    bool GetNewDestination(OutputType type, CTxDestination& dest, std::string& error) override;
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
                                int64_t& index, KeyPoolEntry& entry) override;
    // Only the most recent address (next_index - 1) can be given back; the
    // record is rewritten in every case.
    void ReturnPoolDestination(int64_t index, KeyPurpose purpose,
                               const CTxDestination& dest) override;
    // Extends the range to at least next_index + `size` (0: -keypool, at
    // least 1); a non-ranged descriptor to exactly index 0. False when an
    // index cannot be expanded (a private key is missing, or an "mweb("
    // descriptor) or the descriptor record cannot be written; indexes
    // already expanded stay, and range_end always covers them. Throws:
    // std::runtime_error "TopUp: writing cache item failed", or the
    // mismatch texts when the stored cache disagrees with the descriptor.
    bool TopUp(unsigned int size = 0) override;
    // A paid script at or above next_index moves next_index past it; then a
    // top-up.
    void MarkUnusedAddresses(const ScriptOrStealth& target) override;

    bool UsesHdKeys() const override;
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
    // descriptor master private key failed" / ": writing descriptor failed".
    bool SetupDescriptorGeneration(const ExtPrivateKey& master_key, OutputType type);
    // Takes `cache` as the manager's cache and records the scripts of every
    // index of the range from it alone. Throws: std::runtime_error "Error:
    // Unable to expand wallet descriptor from cache" or "Error: Already
    // loaded script at index %d as being at index %d".
    void LoadCachedScripts(const DescriptorXpubCache& cache);
    // Whether every cached key that the descriptor's keys derive (with the
    // private keys at hand, or along unhardened steps from its public keys)
    // is that derivation; what they cannot derive is not judged. False with
    // the descriptor and the entry named in `error`. The loader asks once
    // the cache and the keys are in: a cache that fails would hand out
    // addresses whose keys nobody holds.
    bool CacheMatchesKeys(std::string& error) const;
    // Throws: std::runtime_error "WriteDescriptor: writing descriptor
    // failed".
    void WriteDescriptor();
    // Both descriptors set and of equal text.
    bool HoldsDescriptor(const WalletDescriptor& descriptor) const;
    // Takes no lock: the caller holds cs_Descriptor or excludes writers.
    WalletDescriptor CopyWalletDescriptor() const { return m_wallet_descriptor; }
    // Every recorded script, in map order.
    std::vector<ScriptOrStealth> ListScriptPubKeys() const;

    // Stores a private key of the descriptor: encrypted when the wallet has
    // master keys (false while it is locked), else plain. The in-memory map
    // is changed before the write. The caller holds cs_Descriptor; the
    // wallet must allow private keys (assertion).
    bool AddDescriptorKeyWithBatch(WalletRecordBatch& batch, const CKey& key,
                                   const CPubKey& pubkey);
    // Throws: std::runtime_error "AddDescriptorKey: writing descriptor
    // private key failed".
    void AddDescriptorKey(const CKey& key, const CPubKey& pubkey);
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
    // else the plain keys. The caller holds cs_Descriptor.
    KeyMap DecryptedKeyMap() const;

    // The descriptor's scripts, public keys and origins at `index` from the
    // cache, with its private keys when `include_private`; null when the
    // cache cannot produce the index. The caller holds cs_Descriptor.
    std::unique_ptr<FlatSigningProvider> SigningProviderAt(int32_t index,
                                                           bool include_private) const;
    // The provider of the index that recorded `script`, or null.
    std::unique_ptr<FlatSigningProvider> SigningProviderForScript(const CScript& script,
                                                                  bool include_private) const;
    // The provider, private keys included, of the index where `pubkey` was
    // first met, or null.
    std::unique_ptr<FlatSigningProvider> SigningProviderForPubKey(const CPubKey& pubkey) const;

    mutable RecursiveMutex cs_Descriptor;

private:
    enum class Expansion { OK, NOT_CACHED, UNEXPANDABLE };
    enum class TopUpResult { FILLED, NOT_EXPANDED, NOT_STORED };

    TopUpResult TopUpRange(unsigned int size);
    // OK or NOT_CACHED by what `expand` answers; UNEXPANDABLE, logged with
    // `caller`, when the descriptor cannot yield targets at all.
    Expansion GuardedExpansion(const char* caller, int32_t index,
                               const std::function<bool()>& expand) const;
    // The descriptor at `index` from `cache` alone; NOT_CACHED when the
    // cache lacks an entry.
    Expansion ExpandFromCache(const char* caller, int32_t index, const DescriptorXpubCache& cache,
                              std::vector<ScriptOrStealth>& targets,
                              FlatSigningProvider& out) const;
    // The same with private keys from `keys`; the extended keys used go into
    // `used`.
    Expansion ExpandWithKeys(const char* caller, int32_t index, const SigningProvider& keys,
                             std::vector<ScriptOrStealth>& targets, FlatSigningProvider& out,
                             DescriptorXpubCache& used) const;
    // Records the targets and public keys of `index`.
    void RecordIndex(int32_t index, const std::vector<ScriptOrStealth>& targets,
                     const FlatSigningProvider& out);
    // Writes and adopts the entries of `used` the cache lacks.
    void StoreNewCacheEntries(WalletRecordBatch& batch, const uint256& id,
                              const DescriptorXpubCache& used);
    bool WriteDescriptorRecord(WalletRecordBatch& batch) const;

    WalletDescriptor m_wallet_descriptor;
    std::map<ScriptOrStealth, int32_t> m_script_index;
    std::map<CPubKey, int32_t> m_pubkey_index;
    int32_t m_max_cached_index{-1};
    bool m_is_internal{false};
    KeyMap m_descriptor_keys;
    CryptedKeyMap m_descriptor_crypted_keys;
    bool m_decryption_checked{false};
};

#endif  // TARNVALE_WALLET_DESCRIPTOR_SPKM_H
