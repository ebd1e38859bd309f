// LegacyScriptPubKeyMan: the one key manager of a wallet that is not a
// descriptor wallet, registered for every output type, receiving and change
// alike. It is a ScriptPubKeyMan, a FillableSigningProvider (its key store)
// and the key source of the wallet's MWEB keychain.
//
// Map of this header:
//   key store      plain and encrypted private keys, redeem scripts,
//                  watch-only scripts, key and script metadata, the first key
//                  time; the loader's Load* steps; encryption
//   HD chain       the active seed's chain and the retired chains of earlier
//                  seeds; child keys m/0'/0'/i' (receiving), m/0'/1'/i'
//                  (change) and the MWEB spend keys "x/i"; the keychain
//   key pool       four pools of unused keys (receiving, change, MWEB,
//                  pre-split), reservations, top-up
//   ownership      ScriptOwnershipOf and MwebScanSecret behind IsMine
//   imports        keys, scripts, watch-only public keys and output scripts
//   LegacySigningProvider  the store without its private keys
//
// Stored form: every change is written as it is made, through the batch the
// operation was given or a new WalletRecordBatch on WalletStorage::Database();
// the "hdchain" record always holds only the active chain. A pool key is an
// ordinary stored key plus a "pool" record; only pool indexes and key ids
// are kept in memory.
//
// Thread safety: cs_KeyStore (the key store's recursive mutex) guards every
// member; public operations take it unless they REQUIRE it. Lock order: the
// wallet's cs_wallet (WalletStorage, which declares it), then cs_KeyStore,
// then the keychain's own leaf lock. An operation that reaches the wallet's
// key material, flag word or version takes cs_wallet first or REQUIRES it,
// so that none takes it under cs_KeyStore: one that takes cs_wallet itself
// states EXCLUDES(cs_KeyStore), so that a caller holding the key store's
// lock alone is refused (a caller holding both calls the REQUIRES form).
// Signals are raised on the calling thread.
//
// Errors: refusals are false results. A failed write inside key generation,
// the pool or the chain throws std::runtime_error "<operation>: <reason>"
// (ThrowKeyManagerError). Unreadable or misclassified pool records throw
// the same way. No operation leaves memory half changed when it refuses or
// throws: it checks before it changes, or puts back what it took; a change
// the file already holds (a chain counter written before a key write was
// refused) stays in memory too, so that memory and file agree. Internal
// invariants are assertions; a state a wallet file can hold never reaches
// one: the loader refuses what the code cannot hold (LoadPoolEntry,
// PoolEntryOfAnotherKind), and what a damaged pool still holds is refused
// with a log line (RetirePoolKeysUpTo, KeepPoolDestination).
//
// Secrets: private keys and chain keys live in locked memory; during one
// top-up the chain keys of the seed in use are kept so that each child costs
// one derivation step, and they are wiped when the top-up ends.
#ifndef TARNVALE_WALLET_LEGACY_SPKM_H
#define TARNVALE_WALLET_LEGACY_SPKM_H

#include <util/id_hasher.h>
#include <wallet/scriptpubkeyman.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Where a script was reached in the ownership rules.
enum class ScriptContext {
    TOP = 0,         // the output script itself
    P2SH = 1,        // a redeem script under a script-hash output
    WITNESS_V0 = 2,  // a script under a witness v0 program
};

// One step of the ownership rules; results combine by the larger value, so
// INVALID (a form that can never count as the wallet's) wins.
enum class ScriptOwnership {
    NO = 0,
    WATCH_ONLY = 1,
    SPENDABLE = 2,
    INVALID = 3,
};

// The place in an HD chain that a key's metadata names, read as the loader
// reads it to count a retired chain: the MWEB index; else, for a key of a
// seed, the origin path when known and the stored path text otherwise, of
// the form m/0'/c'/i' with c 0 (receiving, EXTERNAL) or 1 (change,
// INTERNAL). None for the seed itself, a key without seed or any other form.
struct KeyChainPosition {
    KeyPurpose chain;
    uint32_t position;
};
std::optional<KeyChainPosition> ChainPositionOf(const KeyMetadataRecord& meta);

class LegacyScriptPubKeyMan : public ScriptPubKeyMan,
                              public FillableSigningProvider,
                              public mw::KeychainKeySource {
public:
    // The id the wallet files the legacy manager under: the number 1.
    static uint256 LegacyManagerId();

    explicit LegacyScriptPubKeyMan(WalletStorage& storage);
    ~LegacyScriptPubKeyMan() override;

    // The key store's mutex, which the wallet takes too.
    using FillableSigningProvider::cs_KeyStore;
    // The same, for a caller that holds `wallet`'s lock as wallet.cs_wallet
    // and takes this one next, each once:
    //   LOCK2(wallet.cs_wallet, manager.KeyStoreLockUnder(wallet));
    // Clang then holds the wallet's lock under the manager's name too, as
    // AssertWalletLockHeld says.
    RecursiveMutex& KeyStoreLockUnder(const WalletStorage& wallet) const REQUIRES(wallet.cs_wallet)
        ASSERT_CAPABILITY(m_storage.cs_wallet) RETURN_CAPABILITY(cs_KeyStore);

    // --- ScriptPubKeyMan ---------------------------------------------------
    bool GetNewDestination(OutputType type, CTxDestination& dest, std::string& error) override
        EXCLUDES(cs_KeyStore);
    Ownership IsMine(const ScriptOrStealth& target) const override;
    bool CheckMasterKey(const SecureBytes& master_key, bool accept_no_keys = false) override;
    bool EncryptKeys(const SecureBytes& master_key, WalletRecordBatch* batch) override;
    bool ReservePoolDestination(OutputType type, bool internal, CTxDestination& dest,
                                int64_t& index, KeyPoolEntry& entry) override;
    // An index that is not reserved is logged and changes nothing.
    void KeepPoolDestination(int64_t index, OutputType type) override EXCLUDES(cs_KeyStore);
    void KeepPoolDestinationUnderMutex(int64_t index, OutputType type)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // An index that is not reserved is logged and changes nothing.
    void ReturnPoolDestination(int64_t index, KeyPurpose purpose,
                               const CTxDestination& dest) override;
    bool TopUp(unsigned int size = 0) override EXCLUDES(cs_KeyStore);
    void MarkUnusedAddresses(const ScriptOrStealth& target) override EXCLUDES(cs_KeyStore);
    bool SetupKeyGeneration(bool force = false) override EXCLUDES(cs_KeyStore);
    bool UsesHdKeys() const override;
    bool CanHandOutAddresses(KeyPurpose purpose) const override;
    bool Upgrade(int prev_version, int new_version, bilingual_str& error) override
        EXCLUDES(cs_KeyStore);
    bool HoldsPrivateKeys() const override;
    void ResetPoolAfterRewrite() override;
    // Throws "GetOldestKeyTimeInPool: read oldest key in keypool failed".
    int64_t OldestPoolKeyTime() const override;
    uint64_t ExternalPoolKeyCount() const override;
    unsigned int PoolKeyCount() const override;
    int64_t FirstKeyTime() const override;
    std::unique_ptr<KeyMetadataRecord> MetadataFor(const CTxDestination& dest) const override;
    // A LegacySigningProvider over this manager, for any target.
    std::unique_ptr<SigningProvider> SolvingProviderFor(
        const ScriptOrStealth& target) const override;
    bool CanSolve(const ScriptOrStealth& target, SignatureWorkData& data) const override;
    bool SignTransactionInputs(CMutableTransaction& tx, const std::map<COutPoint, Coin>& coins,
                               int sighash_type, std::map<int, std::string>& errors) const override
        EXCLUDES(cs_KeyStore);
    MessageSignResult SignMessageWithKey(const std::string& message, const PKHash& pkhash,
                                         std::string& signature) const override
        EXCLUDES(cs_KeyStore);
    // Throws std::out_of_range when the PSBT has fewer input records than
    // its transaction has inputs.
    TxErrorCode FillPsbt(PartiallySignedTx& psbt, int sighash_type = 1, bool sign = true,
                         bool bip32derivs = false, int* n_signed = nullptr) const override
        EXCLUDES(cs_KeyStore);
    uint256 ManagerId() const override { return LegacyManagerId(); }
    // Builds the keychain from the active seed (full), or from the stored
    // scan key (scan only) while the seed is locked away. The keychain
    // object stays the same while the scan secret does: only its spend
    // secret is set or wiped. Throws "LoadMWEBKeychain: writing chain failed"
    // and the errors of key generation.
    void LoadMWEBKeychain() override EXCLUDES(cs_KeyStore);
    void LoadMWEBKeychainUnderMutex() REQUIRES(m_storage.cs_wallet, cs_KeyStore);

    // --- signing provider (the key store) ----------------------------------
    bool HasKey(const KeyId& id) const override;
    // Decrypts when the wallet is encrypted (false while it is locked).
    bool LookupKey(const KeyId& id, CKey& key) const override EXCLUDES(cs_KeyStore);
    // LookupKey under the caller's locks.
    bool LookupKeyUnderMutex(const KeyId& id, CKey& key) const
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Encrypted or plain keys, then watch-only public keys. A private key's
    // public key is the one stored with it (kept in memory with a plain key
    // as with an encrypted one), so no lookup derives it from the secret or
    // needs the secret at all.
    bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override;
    // Always true: without known origin the fingerprint is the first 4
    // bytes of the key id and the path is left as passed.
    bool LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const override;
    std::set<KeyId> ListKeyIds() const override;
    // AddKeyWithBatch through a new batch.
    bool AddKeyPubKey(const CKey& key, const CPubKey& pubkey) override EXCLUDES(cs_KeyStore);
    // AddScriptWithBatch through a new batch.
    bool AddCScript(const CScript& redeem_script) override EXCLUDES(cs_KeyStore);

    // --- keychain key source -----------------------------------------------
    bool GetKeyMetadataFor(const StealthAddress& address,
                           std::optional<uint32_t>& mweb_index) const override;
    bool GetPrivateKey(const uint160& key_id, LockedSecretKey& key) const override
        EXCLUDES(cs_KeyStore);

    // --- loading (the database reader, under cs_wallet) ---------------------
    bool LoadKey(const CKey& key, const CPubKey& pubkey) EXCLUDES(cs_KeyStore);
    // False while plain keys are held (a file with both kinds); otherwise
    // true, and a record whose checksum was not valid makes the next
    // CheckMasterKey check (and rewrite) every key.
    bool LoadCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                        bool checksum_valid);
    // A script over 520 bytes is not stored: a warning is logged and the
    // answer is true.
    bool LoadCScript(const CScript& script);
    bool LoadWatchOnlyScript(const CScript& script);
    void LoadKeyMetadataRecord(const KeyId& id, const KeyMetadataRecord& meta);
    // A whole-file load queues its plain keys and their metadata and enters
    // them with EnterQueuedKeys once the walk ends, into maps sized for all
    // of them at once instead of regrown step by step: the same maps as
    // LoadKey and LoadKeyMetadataRecord one record at a time. NewQueuedKey
    // is the slot the next key is read into (DropNewestQueuedKey takes back
    // one that failed to read), or null when LoadKey would not store the key
    // plain (master keys loaded): then LoadKey answers. Queued keys count as
    // held plain keys for LoadCryptedKey.
    std::pair<CPubKey, CKey>* NewQueuedKey();
    void DropNewestQueuedKey();
    void QueueKeyMetadataRecord(const KeyId& id, KeyMetadataRecord meta);
    void EnterQueuedKeys();
    void LoadScriptMetadataRecord(const ScriptId& id, const KeyMetadataRecord& meta);
    // The chain becomes active as stored; nothing is written or retired.
    void LoadHDChainRecord(const HDChain& chain);
    // False, with nothing loaded, when the entry's key is in another entry
    // already: a reservation of either takes the key out of the pool map
    // that the other still needs.
    bool LoadPoolEntry(int64_t index, const KeyPoolEntry& entry);
    // After a load: the pool entry at `index` of the key `id` taken out of
    // the pool when the manager does not know the key (neither held nor
    // watched; the records may come in any order, so only once all are
    // read). False when it was taken out: the pool's users take its key as
    // one of the manager's.
    bool KeepPoolEntryOfKnownKey(int64_t index, const KeyId& id);
    // After a load: whether the keys are all in the form the wallet's
    // encryption calls for (plain without master keys, encrypted with them).
    // A file holding both, in any record order, is not one the wallet writes.
    bool KeysMatchEncryption() const;
    // After a load, of the loaded `entries`: the one of the lowest index
    // whose key's metadata names another kind of key than its pool hands
    // out, as "keypool entry 5 of the change pool holds a receiving key
    // (m/0'/0'/3')": an MWEB pool entry of a key whose metadata names a
    // chain or the seed, a receiving, change or pre-split one of an MWEB key
    // or of the other chain, any of the HD seed. A key without HD metadata
    // (imported, random, or its "keymeta" record damaged) names no kind and
    // fits every pool. Nothing when every entry fits.
    std::optional<std::string> PoolEntryOfAnotherKind(
        const std::vector<LoadedPoolKey>& entries) const;

    // --- key store ---------------------------------------------------------
    // A time below 2 marks the first key time unknown (1, for good);
    // otherwise it lowers it.
    void UpdateFirstKeyTime(int64_t time) REQUIRES(cs_KeyStore);
    // Plain, or encrypted under the master key (false while locked).
    // `pubkey` must be the key's own public key: every caller derived it
    // from the key or read it from the key's record, where the loader
    // checked the pair (by the record's check hash or against the key).
    bool StoreKey(const CKey& key, const CPubKey& pubkey) REQUIRES(m_storage.cs_wallet);
    // Asserts that no plain key is held. Always true.
    bool StoreCryptedKey(const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    // The "ckey" record (through the pending batch when one is set), then,
    // once it is written, StoreCryptedKey; the write's result.
    bool AddCryptedKeyWithRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret);
    // Writes the key's records through `batch` with its metadata in
    // m_key_metadata, then stores it (EnterNewKey); a refused write (or a
    // locked wallet, or private keys disabled) is false with memory
    // unchanged.
    bool AddKeyWithBatch(WalletRecordBatch& batch, const CKey& key, const CPubKey& pubkey)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // The records of a key the store does not hold yet: "keymeta" and
    // "key", or encrypted "keymeta" and "ckey" (`secret` receives the
    // encrypted secret; the pending batch takes them when one is set).
    // Memory is not changed. False when a write is refused or the wallet is
    // locked.
    bool WriteNewKeyRecords(WalletRecordBatch& batch, const CKey& key, const CPubKey& pubkey,
                            const KeyMetadataRecord& meta, std::vector<unsigned char>& secret)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // A key whose records are stored enters the store (plain, or as
    // `secret`); its pay-to-key-hash and pay-to-key scripts stop being
    // watch-only.
    void EnterNewKey(const CKey& key, const CPubKey& pubkey,
                     const std::vector<unsigned char>& secret) REQUIRES(cs_KeyStore);
    // False for a script over 520 bytes or a refused "cscript" write;
    // memory takes the script only once it is written.
    bool AddScriptWithBatch(WalletRecordBatch& batch, const CScript& script)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // The witness key-hash script of a compressed key, for p2sh-segwit and
    // bech32; nothing otherwise.
    void AddWitnessScriptForKey(const CPubKey& pubkey, OutputType type) EXCLUDES(cs_KeyStore);
    void AddWitnessScriptForKeyUnderMutex(const CPubKey& pubkey, OutputType type)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    void AddWitnessScriptsForKey(const CPubKey& pubkey) EXCLUDES(cs_KeyStore);

    bool AddWatchOnlyScriptInMemory(const CScript& script);
    // `create_time`, when given, becomes the script's metadata time. Raises
    // WatchOnlyChanged(true). Memory takes the script only once its records
    // are written.
    bool AddWatchOnlyScriptWithBatch(WalletRecordBatch& batch, const CScript& script,
                                     std::optional<int64_t> create_time = std::nullopt)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    bool AddWatchOnlyScript(const CScript& script,
                            std::optional<int64_t> create_time = std::nullopt)
        EXCLUDES(cs_KeyStore);
    // The records first; memory forgets the script only once they are
    // erased. Raises WatchOnlyChanged(false) when it was the last one.
    bool RemoveWatchOnlyScript(const CScript& script);
    bool IsWatchOnlyScript(const CScript& script) const;
    bool HasWatchOnlyScripts() const;
    bool LookupWatchPubKey(const KeyId& id, CPubKey& pubkey) const;

    // Gives old HD keys their key origins, rewriting their metadata. Throws
    // "Invalid stored hdKeypath" (before changing the key's metadata); a key
    // whose seed is not held is skipped, and so is an MWEB key, whose origin
    // is its address index, not a path.
    void LoadKeyMetadataFromPath() EXCLUDES(cs_KeyStore);

    // The metadata of every key, by key id.
    const std::unordered_map<KeyId, KeyMetadataRecord, IdBytesHasher>& KeyMetadata() const
        REQUIRES(cs_KeyStore) {
        return m_key_metadata;
    }

    // --- HD chain ----------------------------------------------------------
    // A new seed is made, checked against the store, activated and given a
    // pool under one hold of both locks (sethdseed), so these state them.
    // A new random seed key, stored; its public key. Throws
    // "CreateRandomSeed: private keys are disabled" while the flags say so.
    CPubKey CreateRandomSeed() REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Stores `key` as a seed ("s"). Throws "DeriveNewSeed: AddKeyPubKey
    // failed" (the seed's metadata taken back).
    CPubKey DeriveNewSeed(const CKey& key) REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Makes `seed` the active chain (the previous one retired), builds the
    // keychain, clears the blank flag. Throws the errors of AddHDChain and
    // LoadMWEBKeychain.
    void ActivateHDSeed(const CPubKey& seed) REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Throws "AddHDChain: writing chain failed" (nothing changed).
    void AddHDChain(const HDChain& chain);
    // Asserts a non-zero seed id.
    void RecordHDChain(const HDChain& chain);
    HDChain ActiveHDChain() const;
    std::optional<HDChain> RetiredHDChain(const uint160& seed_id) const;
    // An HD seed, or a wallet old enough for random keys.
    bool CanMakeKeys() const;
    // False while the wallet's flags disable private keys or mark it blank:
    // every caller of GenerateNewKey asks first.
    bool KeysMayBeMade() const;
    // Derives the next unused child of `chain` for `purpose` into `key` and
    // fills `meta`; returns its public key.
    // Throws ": seed not found", ": MWEB keychain not found" (also for a
    // keychain without spend secret) and ": writing HD chain model failed"
    // (the counter put back).
    CPubKey DeriveNewChildKey(WalletRecordBatch& batch, KeyMetadataRecord& meta, CKey& key,
                              HDChain& chain, KeyPurpose purpose)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // A new key (HD child or random) stored with its metadata. Throws
    // "GenerateNewKey: AddKey failed" (the key's metadata and the first key
    // time put back; the chain's counter stays past the child, as the chain
    // record written for it says) and the errors of DeriveNewChildKey.
    CPubKey GenerateNewKey(WalletRecordBatch& batch, HDChain& chain, KeyPurpose purpose)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Derives keys of a retired chain so that the -keypool target lies
    // beyond `index`. False while locked, for an unknown chain or one whose
    // seed the store does not hold.
    bool TopUpRetiredChain(const uint160& seed_id, int64_t index, KeyPurpose purpose)
        REQUIRES(m_storage.cs_wallet);

    // --- key pool ----------------------------------------------------------
    // Throws "AddKeypoolPubkeyWithDB: writing imported pubkey failed" (the
    // index taken back).
    void AddKeypoolPubkeyWithDB(const CPubKey& pubkey, KeyPurpose purpose,
                                WalletRecordBatch& batch);
    // Erases every pool and refills it. False without private keys, when
    // an erase is refused (the entries erased before it leave memory too,
    // the others stay) or the top-up fails.
    bool NewKeyPool() REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Moves every receiving pool key to the pre-split pool.
    void MarkPreSplitKeys() REQUIRES(cs_KeyStore);
    // Takes the lowest index of the pool `purpose` draws from. Throws
    // "ReserveKeyFromKeyPool: ..." for an unreadable or misclassified entry,
    // which then stays in its pool (it is read and checked first).
    bool ReserveKeyFromKeyPool(int64_t& nIndex, KeyPoolEntry& keypool, KeyPurpose purpose);
    // A pool key kept for good, or (unless the wallet is locked or has no
    // private keys) a key generated directly.
    bool TakeKeyFromPool(CPubKey& pubkey, OutputType type, bool internal)
        REQUIRES(m_storage.cs_wallet);
    // Why no MWEB key can be had when neither a refill nor an unlock would
    // give one: the manager has no keychain and the wallet is not locked.
    // Nothing otherwise.
    std::optional<MwebRefusal> WhyNoMwebKeys() const REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Every index of keypool_id's pool up to it leaves the pool. An index in
    // no pool is a damaged pool map: logged, its key taken out of the map,
    // and nothing else changes.
    void RetirePoolKeysUpTo(int64_t keypool_id) REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // The highest pool index ever used, and a key's pool index.
    int64_t MaxKeypoolIndex() const;
    std::optional<int64_t> PoolIndexOfKey(const KeyId& id) const;
    // The indexes of each pool, in ascending order.
    std::set<int64_t> ExternalPoolIndexes() const;
    std::set<int64_t> InternalPoolIndexes() const;
    std::set<int64_t> MwebPoolIndexes() const;
    std::set<int64_t> PreSplitPoolIndexes() const;

    // --- ownership ---------------------------------------------------------
    ScriptOwnership ScriptOwnershipOf(const CScript& script, ScriptContext context,
                                      bool follow) const;
    // The keychain's scan secret, else the active chain's stored scan key,
    // else zero (no MWEB keys to recognise).
    SecretKey MwebScanSecret() const;

    // --- imports (one batch per call) ---------------------------------------
    bool ImportScriptSet(const std::set<CScript>& scripts, int64_t timestamp)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Keys already held are skipped; metadata stored before (an imported
    // origin) is kept with the new time. All or nothing: a refused write
    // leaves memory and file as they were (within a transaction another
    // batch opened, the keys stored before it stay, in both).
    bool ImportSecretKeys(const std::map<KeyId, CKey>& privkey_map, int64_t timestamp)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    bool ImportWatchPubKeys(const std::vector<KeyId>& ordered_ids,
                            const std::map<KeyId, CPubKey>& pubkey_map,
                            const std::map<KeyId, std::pair<CPubKey, KeyOrigin>>& key_origins,
                            bool add_keypool, bool internal, int64_t timestamp)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    bool ImportOutputScripts(const std::set<ScriptOrStealth>& scripts, bool have_solving_data,
                             int64_t timestamp) REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // The origin (and its path text) into the key's metadata, written with
    // overwrite; the write's result (memory changed only when it is
    // written).
    bool AddKeyOriginWithBatch(WalletRecordBatch& batch, const CPubKey& pubkey,
                               const KeyOrigin& origin);

    // What one imported item may change of the store's memory, as it was
    // before the item: the entries of the keys and scripts it names, of the
    // scripts each key brings (its key-hash, pay-to-key and witness key-hash
    // scripts, the key of a pay-to-key script), the pools' end and the first
    // key time. An item's records are written in one transaction; when it is
    // aborted, PutBackImport makes memory what the file holds again.
    struct ImportMark {
        std::vector<KeyId> new_keys;
        std::map<KeyId, std::optional<KeyMetadataRecord>> key_metadata;
        std::map<KeyId, std::optional<CPubKey>> watch_pubkeys;
        std::map<KeyId, std::optional<int64_t>> pool_index;
        std::vector<ScriptId> new_scripts;
        std::map<ScriptId, std::optional<KeyMetadataRecord>> watch_metadata;
        std::map<CScript, bool> watch_only;
        int64_t max_keypool_index{0};
        int64_t first_key_time{0};
        bool had_watch_only{false};
    };
    ImportMark MarkForImport(const std::vector<CPubKey>& pubkeys,
                             const std::vector<CScript>& scripts) const REQUIRES(cs_KeyStore);
    // Every entry of `mark` as it was, pool entries past its end taken out;
    // raises WatchOnlyChanged when the store's having watch-only scripts
    // changed back.
    void PutBackImport(const ImportMark& mark) REQUIRES(cs_KeyStore);

private:
    struct ChainKeyCache;
    class ChainKeyCacheScope;

    bool IsEncrypted() const { return m_storage.HasMasterKeys(); }
    // TopUp's work without its signal.
    bool TopUpUnderMutex(unsigned int size) REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    void LowerFirstKeyTime(int64_t time) REQUIRES(cs_KeyStore);
    // The pool an entry's flags put it in (PoolKindOf).
    std::set<int64_t>& PoolForEntry(const KeyPoolEntry& entry) REQUIRES(cs_KeyStore);
    // The pool holding `index`, or null.
    std::set<int64_t>* PoolHolding(int64_t index) REQUIRES(cs_KeyStore);
    // Takes every entry of m_pool_index_by_key naming one of `indexes` out.
    void ForgetPoolKeysAt(const std::set<int64_t>& indexes) REQUIRES(cs_KeyStore);
    // The "ckey" record through the pending batch or a new one.
    bool WriteCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret)
        REQUIRES(cs_KeyStore);
    // The key's metadata as it was before a refused change: `before`, or
    // none.
    void RestoreMetadata(const KeyId& id, const std::optional<KeyMetadataRecord>& before)
        REQUIRES(cs_KeyStore);
    // The entry of the lowest index of `pool`, or the current time.
    int64_t OldestTimeInPool(const std::set<int64_t>& pool, WalletRecordBatch& batch) const
        REQUIRES(cs_KeyStore);
    // The seed's master fingerprint and account key, from the top-up's
    // cache or derived afresh into `scratch`. Throws
    // "DeriveNewChildKey: seed not found".
    ChainKeyCache& SeedKeysFor(const uint160& seed_id, ChainKeyCache& scratch)
        REQUIRES(m_storage.cs_wallet, cs_KeyStore);
    // Keychain update for a scan secret: the same keychain keeps its object.
    void InstallKeychain(const SecretKey& scan, const SecretKey& spend) REQUIRES(cs_KeyStore);
    // What a top-up's transaction changes in memory, as it was when the
    // transaction began, and the keys it made since.
    struct TopUpMark {
        HDChain chain;
        int64_t max_keypool_index;
        int64_t first_key_time;
        std::vector<KeyId> keys;
    };
    // Takes the keys and pool entries made since `mark` out of memory and
    // puts the chain's counters back: the file lost them with the aborted
    // transaction, and a reload would derive the same keys again.
    void UndoTopUp(const TopUpMark& mark);

    bool m_all_keys_checked GUARDED_BY(cs_KeyStore){true};
    WalletRecordBatch* m_pending_batch GUARDED_BY(cs_KeyStore){nullptr};
    std::map<KeyId, std::pair<CPubKey, std::vector<unsigned char>>> m_crypted_keys
        GUARDED_BY(cs_KeyStore);
    std::set<CScript> m_watch_only_scripts GUARDED_BY(cs_KeyStore);
    std::map<KeyId, CPubKey> m_watch_pubkeys GUARDED_BY(cs_KeyStore);
    int64_t m_first_key_time GUARDED_BY(cs_KeyStore){0};
    std::unordered_map<KeyId, KeyMetadataRecord, IdBytesHasher> m_key_metadata
        GUARDED_BY(cs_KeyStore);
    // In load order, until EnterQueuedKeys. A deque: growing it copies no
    // key (each copy would take locked memory).
    std::deque<std::pair<CPubKey, CKey>> m_queued_keys GUARDED_BY(cs_KeyStore);
    std::vector<std::pair<KeyId, KeyMetadataRecord>> m_queued_key_metadata GUARDED_BY(cs_KeyStore);
    std::map<ScriptId, KeyMetadataRecord> m_watch_metadata GUARDED_BY(cs_KeyStore);

    HDChain m_active_hd_chain GUARDED_BY(cs_KeyStore);
    std::unordered_map<uint160, HDChain, IdBytesHasher> m_retired_hd_chains GUARDED_BY(cs_KeyStore);
    // Set only during a top-up (ChainKeyCacheScope).
    ChainKeyCache* m_chain_key_cache GUARDED_BY(cs_KeyStore){nullptr};
    // Set only while a top-up's own transaction is open: the ids of the keys
    // GenerateNewKey entered in memory, so an aborted transaction can take
    // them out again.
    std::vector<KeyId>* m_keys_made GUARDED_BY(cs_KeyStore){nullptr};

    std::set<int64_t> setExternalKeyPool GUARDED_BY(cs_KeyStore);
    std::set<int64_t> set_internal_keypool GUARDED_BY(cs_KeyStore);
    std::set<int64_t> set_mweb_keypool GUARDED_BY(cs_KeyStore);
    std::set<int64_t> set_pre_split_keypool GUARDED_BY(cs_KeyStore);
    int64_t m_max_keypool_index GUARDED_BY(cs_KeyStore){0};
    std::map<KeyId, int64_t> m_pool_index_by_key GUARDED_BY(cs_KeyStore);
    std::map<int64_t, KeyId> m_index_to_reserved_key GUARDED_BY(cs_KeyStore);
};

// The legacy store as a provider without private keys: scripts, public
// keys and key origins are the manager's; LookupKey and HasKey answer false.
// Refers to the manager, which must outlive it.
class LegacySigningProvider : public SigningProvider {
public:
    explicit LegacySigningProvider(const LegacyScriptPubKeyMan& manager) : m_manager(manager) {}

    bool LookupScript(const ScriptId& id, CScript& script) const override {
        return m_manager.LookupScript(id, script);
    }
    bool HasScript(const ScriptId& id) const override { return m_manager.HasScript(id); }
    bool LookupPubKey(const KeyId& id, CPubKey& pubkey) const override {
        return m_manager.LookupPubKey(id, pubkey);
    }
    bool LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const override {
        return m_manager.LookupKeyOrigin(id, origin);
    }
    bool LookupKey(const KeyId&, CKey&) const override { return false; }
    bool HasKey(const KeyId&) const override { return false; }

private:
    const LegacyScriptPubKeyMan& m_manager;
};

#endif  // TARNVALE_WALLET_LEGACY_SPKM_H
