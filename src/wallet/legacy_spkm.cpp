/*
 * Keeps a wallet's private keys, watch-only scripts, HD chains and key pools in memory, in step
 * with their records in the wallet's database. Keys come in through the loader, an import or
 * derivation from the HD seed; top-ups put derived keys into numbered pools, from which addresses
 * are reserved and then kept or returned. A script or stealth address seen in use is matched to
 * its keys, which retires pool entries and triggers more derivation, for replaced seeds too. Most
 * state is guarded by cs_KeyStore, and where the wallet's own lock is needed as well it is taken
 * first. Changes generally write the record before they touch memory, and multi-step operations
 * take a snapshot from which memory can be put back when the file refuses.
 */
#include <coins.h>
#include <crypto/common.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <key_io.h>
#include <mw/exceptions/TARNVException.h>
#include <tinyformat.h>
#include <util/bip32.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/legacy_spkm.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace {

// The top bit of a BIP 32 path step marks it as hardened, so the step written 1' is HARDENED | 1 =
// 0x80000001, and masking with ~HARDENED gives back the plain number.
constexpr uint32_t HARDENED = 0x80000000;
// The largest element a script may push: longer redeem scripts can never be
// spent.
constexpr size_t MAX_REDEEM_SCRIPT_SIZE = 520;

CScript KeyHashScript(const CPubKey& pubkey) { return DestinationToOutputScript(PKHash(pubkey)); }

// Turns the spend key into the ordinary public key type, so that a stealth address is found in the
// same maps, by the same KeyId, as other keys. The scan key plays no part in the id.
CPubKey PubKeyOfSpendKey(const StealthAddress& address) {
    const PublicKey& spend = address.GetSpendPubKey();
    return CPubKey(std::span<const unsigned char>(spend.data(), spend.size()));
}

// Copies 32 bytes without a check, so the key passed in must be a valid one: an empty CKey has no
// such bytes to read.
SecretKey SecretKeyOf(const CKey& key) {
    BigInt<32> bytes;
    std::copy_n(key.data(), 32, bytes.data());
    return SecretKey(std::move(bytes));
}

std::string PurposeName(KeyPurpose purpose) {
    switch (purpose) {
        case KeyPurpose::INTERNAL:
            return "internal";
        case KeyPurpose::EXTERNAL:
            return "external";
        case KeyPurpose::MWEB:
            return "mweb";
    }
    // Reached only by a value outside the enumeration. The abort after the assert ends the program
    // even where asserts are compiled away, so control does not run off the end of a function that
    // must return a value.
    assert(false);
    std::abort();
}

// Hands back a reference into the chain, not a number: DeriveNewChildKey counts up through it, and
// the chain it was given then holds the advanced counter. The chain has to outlive the reference.
uint32_t& CounterOf(HDChain& chain, KeyPurpose purpose) {
    switch (purpose) {
        case KeyPurpose::EXTERNAL:
            return chain.external_counter;
        case KeyPurpose::INTERNAL:
            return chain.internal_counter;
        case KeyPurpose::MWEB:
            return chain.mweb_counter;
    }
    assert(false);
    std::abort();
}

// Points the pending batch at `batch` for one scope, then back.
class PendingBatchScope {
public:
    // Takes the manager's pointer by reference, since it has to change the member itself. The
    // former value is remembered instead of assuming null, so one scope inside another restores
    // the outer batch.
    PendingBatchScope(WalletRecordBatch*& pending, WalletRecordBatch* batch)
        : m_pending(pending), m_before(pending) {
        m_pending = batch;
    }
    ~PendingBatchScope() { m_pending = m_before; }
    PendingBatchScope(const PendingBatchScope&) = delete;
    PendingBatchScope& operator=(const PendingBatchScope&) = delete;

private:
    WalletRecordBatch*& m_pending;
    WalletRecordBatch* const m_before;
};

// Compares by the order in which the enumerators of ScriptOwnership are declared. Reordering them
// would change which answer wins when a script and the script inside it are combined.
ScriptOwnership Larger(ScriptOwnership a, ScriptOwnership b) { return std::max(a, b); }

// Returns a copy, or nullopt when there is no entry. The copy is what makes it fit for snapshots:
// later changes to the map do not reach it, and PutBackEntry turns nullopt back into a missing
// entry.
template <typename Map, typename Key>
std::optional<typename Map::mapped_type> Find(const Map& map, const Key& key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// What a pool hands out and a key's metadata names, for the loader's check
// of the one against the other.
enum class KeyKind { RECEIVING, CHANGE, MWEB, SEED, OTHER };

// Sets `position` as a second result. It may be empty even for an MWEB key, because
// ChainPositionOf also asks for a metadata version and a seed while the kind here rests on
// mweb_index alone. For RECEIVING and CHANGE it is filled in.
KeyKind KindOf(const KeyMetadataRecord& meta, std::optional<KeyChainPosition>& position) {
    position = ChainPositionOf(meta);
    if (meta.mweb_index) return KeyKind::MWEB;
    if (position) {
        return position->chain == KeyPurpose::INTERNAL ? KeyKind::CHANGE : KeyKind::RECEIVING;
    }
    if (!meta.seed_key_id.IsNull() && meta.hdKeypath == "s") return KeyKind::SEED;
    return KeyKind::OTHER;
}

// Dereferences `position` for receiving and change keys and meta.mweb_index for MWEB keys, so the
// arguments must come from one call of KindOf, which guarantees the matching value. A change key
// at position 7 reads "a change key (m/0'/1'/7')".
std::string KeyText(KeyKind kind, const std::optional<KeyChainPosition>& position,
                    const KeyMetadataRecord& meta) {
    switch (kind) {
        case KeyKind::RECEIVING:
            return StringFormat("a receiving key (m/0'/0'/%u')", position->position);
        case KeyKind::CHANGE:
            return StringFormat("a change key (m/0'/1'/%u')", position->position);
        case KeyKind::MWEB:
            return StringFormat("an MWEB key (x/%u)", *meta.mweb_index);
        case KeyKind::SEED:
            return "the HD seed";
        case KeyKind::OTHER:
            break;
    }
    return "a key of no HD chain";
}

// Puts `map[key]` back as it stood: the value it held, or no entry.
template <typename Map, typename Key, typename Value>
void PutBackEntry(Map& map, const Key& key, const std::optional<Value>& before) {
    // A value is assigned over whatever is there now; an empty `before` erases. Putting back an
    // entry that was not changed has no effect, so callers may record more keys than an operation
    // ends up touching.
    if (before) {
        map[key] = *before;
    } else {
        map.erase(key);
    }
}

}  // namespace

// Says which chain and which index a key was derived at, or nullopt when its metadata names no
// such place. With the path m/0'/1'/7' the steps are 0x80000000, 0x80000001 and 0x80000007, which
// gives INTERNAL and 7. A key without a seed id gives nullopt, whatever its path.
std::optional<KeyChainPosition> ChainPositionOf(const KeyMetadataRecord& meta) {
    if (meta.version < KeyMetadataRecord::VERSION_WITH_HDDATA || meta.seed_key_id.IsNull() ||
        meta.hdKeypath.empty()) {
        return std::nullopt;
    }
    // Must come before the path is parsed: DeriveNewChildKey writes "x/<index>" for an MWEB key,
    // which is not a BIP 32 path.
    if (meta.mweb_index) return KeyChainPosition{KeyPurpose::MWEB, *meta.mweb_index};
    if (meta.hdKeypath == "s" || meta.hdKeypath == "m") return std::nullopt;
    std::vector<uint32_t> parsed;
    // The stored origin path is preferred, and the text is parsed only where there is none. Text
    // that does not parse yields nullopt instead of an error.
    if (!meta.origin_known && !ParseKeyPath(meta.hdKeypath, parsed)) return std::nullopt;
    const std::vector<uint32_t>& path = meta.origin_known ? meta.key_origin.path : parsed;
    // Exactly three steps, the first 0' and the last hardened. An imported key with another
    // layout, such as one of five steps, therefore does not count as a child of the wallet's own
    // chains.
    if (path.size() != 3 || path[0] != HARDENED || (path[2] & HARDENED) == 0) return std::nullopt;
    // Only the two chains the wallet derives name a position to top up from.
    if (path[1] != HARDENED && path[1] != (HARDENED | 1)) return std::nullopt;
    return KeyChainPosition{path[1] == HARDENED ? KeyPurpose::EXTERNAL : KeyPurpose::INTERNAL,
                            path[2] & ~HARDENED};
}

// The BIP 32 keys of one seed that every child of it passes through.
struct LegacyScriptPubKeyMan::ChainKeyCache {
    // False until SeedKeysFor has filled the cache. Before that, `account` is an empty key from
    // which ChainKey could derive nothing useful.
    bool filled{false};
    uint160 seed_id;
    unsigned char fingerprint[4]{};
    ExtPrivateKey account;                         // m/0'
    std::map<uint32_t, ExtPrivateKey> chain_keys;  // m/0'/purpose'
    // Purposes whose keys a test signature has proven in this top-up.
    std::set<KeyPurpose> proven;

    const ExtPrivateKey& ChainKey(KeyPurpose purpose);
};

// Keeps chain keys for the life of one top-up; nested scopes share the
// outermost one's cache.
class LegacyScriptPubKeyMan::ChainKeyCacheScope {
public:
    // The first scope lends its own cache to the manager through a pointer. A scope opened while
    // that pointer is set changes nothing, and m_owner stays false so that its end does not take
    // the cache away from the outer one.
    explicit ChainKeyCacheScope(LegacyScriptPubKeyMan& manager) : m_manager(manager) {
        if (!m_manager.m_chain_key_cache) {
            m_manager.m_chain_key_cache = &m_cache;
            m_owner = true;
        }
    }
    ~ChainKeyCacheScope() {
        if (m_owner) m_manager.m_chain_key_cache = nullptr;
    }
    ChainKeyCacheScope(const ChainKeyCacheScope&) = delete;
    ChainKeyCacheScope& operator=(const ChainKeyCacheScope&) = delete;

private:
    LegacyScriptPubKeyMan& m_manager;
    // Holds private extended keys, and lives no longer than the scope. The manager's pointer to it
    // is cleared in the destructor body, before this member is destroyed.
    ChainKeyCache m_cache;
    bool m_owner{false};
};

uint256 LegacyScriptPubKeyMan::LegacyManagerId() {
    uint256 id;
    // A fixed value: the first byte is 1 and the rest stay as a new uint256 has them, so the id is
    // the same in every run and is not the null id.
    id.data()[0] = 1;
    return id;
}

LegacyScriptPubKeyMan::LegacyScriptPubKeyMan(WalletStorage& storage) : ScriptPubKeyMan(storage) {}

LegacyScriptPubKeyMan::~LegacyScriptPubKeyMan() {
    // Holders of the keychain may outlive the manager: none of them keeps
    // the spend secret.
    if (m_mweb_keychain) m_mweb_keychain->WipeSpendSecret();
}

// Gives out the key store's lock only to a caller that already holds the wallet's, which keeps to
// the order used here: cs_wallet first, then cs_KeyStore. Taking them the other way round in one
// thread could deadlock with another.
RecursiveMutex& LegacyScriptPubKeyMan::KeyStoreLockUnder(const WalletStorage& wallet) const {
    AssertWalletLockHeld(wallet);
    return cs_KeyStore;
}

// ---------------------------------------------------------------------------
// Loading

bool LegacyScriptPubKeyMan::LoadKey(const CKey& key, const CPubKey& pubkey) {
    // The wallet's lock is taken here because StoreKey chooses between its plain and its encrypted
    // path by the encryption state, which that lock guards.
    LOCK(m_storage.cs_wallet);
    return StoreKey(key, pubkey);
}

bool LegacyScriptPubKeyMan::LoadCryptedKey(const CPubKey& pubkey,
                                           const std::vector<unsigned char>& secret,
                                           bool checksum_valid) {
    LOCK(cs_KeyStore);
    // A file holding plain and encrypted keys at once is not one the
    // program writes: refused, so that loading stops with its error.
    if (!key_map.empty() || !m_queued_keys.empty()) return false;
    // One key without a valid checksum is enough to clear the flag. CheckMasterKey then decrypts
    // all the encrypted keys at the next unlock instead of stopping after the first that works.
    if (!checksum_valid) m_all_keys_checked = false;
    return StoreCryptedKey(pubkey, secret);
}

bool LegacyScriptPubKeyMan::LoadCScript(const CScript& script) {
    // Outer lock: holds the script (AddCScript takes cs_KeyStore itself) and
    // its version bump (atomic) together.
    LOCK(cs_KeyStore);
    // Returns true although the script is not stored, so that one such record does not fail the
    // load. The limit itself is allowed: a script of 520 bytes is added, one of 521 is only
    // reported. AddScriptWithBatch refuses the same script with false.
    if (script.size() > MAX_REDEEM_SCRIPT_SIZE) {
        const std::string address = DestinationToAddressText(ScriptHash(script));
        LogWithWalletName(
            "%s: Warning: This wallet contains a redeemScript of size %i which exceeds maximum "
            "size %i thus can never be redeemed. Do not use address %s.\n",
            "LoadCScript", script.size(), MAX_REDEEM_SCRIPT_SIZE, address);
        return true;
    }
    const bool added = FillableSigningProvider::AddCScript(script);
    NoteScriptsAdded();
    return added;
}

bool LegacyScriptPubKeyMan::LoadWatchOnlyScript(const CScript& script) {
    return AddWatchOnlyScriptInMemory(script);
}

void LegacyScriptPubKeyMan::LoadKeyMetadataRecord(const KeyId& id, const KeyMetadataRecord& meta) {
    LOCK(cs_KeyStore);
    UpdateFirstKeyTime(meta.create_time);
    m_key_metadata[id] = meta;
}

// Returns an empty slot at the end of the queue for the caller to fill, or nullptr in an encrypted
// wallet, where plain keys have no place. The slot has to be filled before EnterQueuedKeys runs,
// or taken back with DropNewestQueuedKey. EnterQueuedKeys empties the queue, which ends the life
// of the pointer.
std::pair<CPubKey, CKey>* LegacyScriptPubKeyMan::NewQueuedKey() {
    LOCK(cs_KeyStore);
    if (IsEncrypted()) return nullptr;
    return &m_queued_keys.emplace_back();
}

void LegacyScriptPubKeyMan::DropNewestQueuedKey() {
    LOCK(cs_KeyStore);
    if (!m_queued_keys.empty()) m_queued_keys.pop_back();
}

// The first-key time is lowered at once, while the record itself waits in the queue. Until
// EnterQueuedKeys has run, a look-up in m_key_metadata does not find it.
void LegacyScriptPubKeyMan::QueueKeyMetadataRecord(const KeyId& id, KeyMetadataRecord meta) {
    LOCK(cs_KeyStore);
    UpdateFirstKeyTime(meta.create_time);
    m_queued_key_metadata.emplace_back(id, std::move(meta));
}

void LegacyScriptPubKeyMan::EnterQueuedKeys() {
    LOCK(cs_KeyStore);
    if (!m_queued_keys.empty()) {
        // Stored plain as LoadKey would have when each was queued, even if
        // master keys were loaded since.
        std::vector<std::pair<const CPubKey*, const CKey*>> pairs;
        pairs.reserve(m_queued_keys.size());
        // The pairs point into the queue instead of copying secrets, so the queue may be cleared
        // only after AddKeyPubKeys has returned.
        for (const auto& [pubkey, key] : m_queued_keys) pairs.emplace_back(&pubkey, &key);
        FillableSigningProvider::AddKeyPubKeys(pairs);
        m_queued_keys.clear();
        NoteScriptsAdded();
    }
    if (!m_queued_key_metadata.empty()) {
        // Sized first, then in bucket order, as the keys.
        m_key_metadata.reserve(m_key_metadata.size() + m_queued_key_metadata.size());
        for (const uint32_t i : BucketOrder(m_key_metadata, m_queued_key_metadata.size(),
                                            [&](size_t j) -> const KeyId& {
                                                // Run by BucketOrder on this thread, under the
                                                // lock.
                                                AssertLockHeld(cs_KeyStore);
                                                return m_queued_key_metadata[j].first;
                                            })) {
            auto& [id, meta] = m_queued_key_metadata[i];
            // Assigning, not just inserting, matters: LoadPoolEntry may already have made an entry
            // for the same key from the pool record's time alone, and the fuller record has to
            // replace it.
            m_key_metadata.insert_or_assign(id, std::move(meta));
        }
        // Swapping with an empty vector gives the memory back, which clear() would keep allocated.
        std::vector<std::pair<KeyId, KeyMetadataRecord>>().swap(m_queued_key_metadata);
    }
}

void LegacyScriptPubKeyMan::LoadScriptMetadataRecord(const ScriptId& id,
                                                     const KeyMetadataRecord& meta) {
    LOCK(cs_KeyStore);
    UpdateFirstKeyTime(meta.create_time);
    m_watch_metadata[id] = meta;
}

void LegacyScriptPubKeyMan::LoadHDChainRecord(const HDChain& chain) {
    LOCK(cs_KeyStore);
    m_active_hd_chain = chain;
}

// Enters one pool record into three places that must agree: the key-to-index map, the pool its
// kind selects, and the highest index seen. Returns false, with nothing changed, when the key is
// already mapped to a different index; the same index read twice is accepted.
bool LegacyScriptPubKeyMan::LoadPoolEntry(int64_t index, const KeyPoolEntry& entry) {
    LOCK(cs_KeyStore);
    const KeyId id(entry.vchPubKey);
    const auto [known, inserted] = m_pool_index_by_key.try_emplace(id, index);
    if (!inserted && known->second != index) return false;
    PoolForEntry(entry).insert(index);
    // New entries are numbered from the highest index over all pools. After loading 3, 9 and 5 it
    // is 9, and the next key pooled gets 10, whichever pool it goes to.
    m_max_keypool_index = std::max(m_max_keypool_index, index);
    // A metadata record read later replaces this one.
    if (!m_key_metadata.count(id)) m_key_metadata[id] = KeyMetadataRecord(entry.time);
    return true;
}

// Returns true, and changes nothing, when the store holds or watches the entry's key. Otherwise
// the index leaves whichever pool has it, so that ReserveKeyFromKeyPool does not later throw on an
// unknown key. The highest index is not lowered, so the number is not given out again.
bool LegacyScriptPubKeyMan::KeepPoolEntryOfKnownKey(int64_t index, const KeyId& id) {
    LOCK(cs_KeyStore);
    CPubKey known;
    if (LookupPubKey(id, known)) return true;
    for (std::set<int64_t>* pool :
         {&set_internal_keypool, &setExternalKeyPool, &set_pre_split_keypool, &set_mweb_keypool}) {
        pool->erase(index);
    }
    const auto it = m_pool_index_by_key.find(id);
    // The mapping goes only if it names this very index: the key may have been entered under
    // another one, which then still stands.
    if (it != m_pool_index_by_key.end() && it->second == index) m_pool_index_by_key.erase(it);
    return false;
}

bool LegacyScriptPubKeyMan::KeysMatchEncryption() const {
    LOCK(cs_KeyStore);
    const bool plain = !key_map.empty() || !m_queued_keys.empty();
    // An encrypted wallet may hold no plain keys, queued ones included, and a plain wallet no
    // encrypted ones. A store without keys passes in both cases.
    return IsEncrypted() ? !plain : m_crypted_keys.empty();
}

std::optional<std::string> LegacyScriptPubKeyMan::PoolEntryOfAnotherKind(
    const std::vector<LoadedPoolKey>& entries) const {
    LOCK(cs_KeyStore);
    const LoadedPoolKey* first = nullptr;
    std::string text;
    for (const LoadedPoolKey& entry : entries) {
        // Keeps the mismatch with the lowest index, so the report does not depend on the order of
        // the entries. With mismatches at 12, 4 and 9, the one at 4 is named.
        if (first && entry.index > first->index) continue;
        const auto meta = m_key_metadata.find(entry.id);
        if (meta == m_key_metadata.end()) continue;
        std::optional<KeyChainPosition> position;
        const KeyKind kind = KindOf(meta->second, position);
        const auto [held, name] = [&]() -> std::pair<KeyKind, const char*> {
            switch (entry.pool) {
                case KeyPoolKind::CHANGE:
                    return {KeyKind::CHANGE, "change"};
                case KeyPoolKind::MWEB:
                    return {KeyKind::MWEB, "MWEB"};
                // Pre-split keys were made on the receiving chain, since MarkPreSplitKeys moves
                // them out of the receiving pool; a change key among them counts as a mismatch.
                case KeyPoolKind::PRE_SPLIT:
                    return {KeyKind::RECEIVING, "pre-split"};
                case KeyPoolKind::RECEIVING:
                    break;
            }
            return {KeyKind::RECEIVING, "receiving"};
        }();
        // A key without HD metadata names no kind: an imported one, or one
        // whose "keymeta" record did not load (which the load reports).
        if (kind == held || kind == KeyKind::OTHER) continue;
        first = &entry;
        text = StringFormat("keypool entry %d of the %s pool holds %s", entry.index, name,
                            KeyText(kind, position, meta->second));
    }
    if (!first) return std::nullopt;
    return text;
}

// ---------------------------------------------------------------------------
// Key store

void LegacyScriptPubKeyMan::UpdateFirstKeyTime(int64_t time) {
    // Times 0 and 1 stand for an unknown age. They lower the first-key time to 1, the earliest
    // value used, instead of 0, which LowerFirstKeyTime reads as "no key yet".
    if (time < 2) {
        m_first_key_time = 1;
    } else {
        LowerFirstKeyTime(time);
    }
}

void LegacyScriptPubKeyMan::LowerFirstKeyTime(int64_t time) {
    // Zero means that no time has been noted, so the first one is taken as it is. After that the
    // value only falls: 1700 then 1500 gives 1500, and 1800 after that changes nothing.
    if (m_first_key_time == 0 || time < m_first_key_time) m_first_key_time = time;
}

int64_t LegacyScriptPubKeyMan::FirstKeyTime() const {
    LOCK(cs_KeyStore);
    return m_first_key_time;
}

// The two branches differ in more than encryption. In a plain wallet only memory changes, while in
// an encrypted one the key is encrypted and a record is written as well. Returns false while the
// key material is locked, since there is no master key to encrypt with.
bool LegacyScriptPubKeyMan::StoreKey(const CKey& key, const CPubKey& pubkey) {
    // Outer lock: holds the key (AddKeyPubKey or AddCryptedKeyWithRecord,
    // each taking cs_KeyStore itself) and its version bump together; the
    // encryption state that picks between them is cs_wallet's, which the
    // caller holds.
    LOCK(cs_KeyStore);
    if (!IsEncrypted()) {
        FillableSigningProvider::AddKeyPubKey(key, pubkey);
        NoteScriptsAdded();
        return true;
    }
    if (m_storage.IsKeyMaterialLocked()) return false;
    std::vector<unsigned char> secret;
    if (!EncryptKeySecret(m_storage.MasterKeyMaterial(), key, pubkey, secret)) return false;
    return AddCryptedKeyWithRecord(pubkey, secret);
}

bool LegacyScriptPubKeyMan::StoreCryptedKey(const CPubKey& pubkey,
                                            const std::vector<unsigned char>& secret) {
    LOCK(cs_KeyStore);
    // Plain and encrypted keys are not held together. EncryptKeys therefore empties key_map before
    // it stores the first encrypted key here.
    assert(key_map.empty());
    m_crypted_keys[KeyId(pubkey)] = {pubkey, secret};
    LearnRelatedScripts(pubkey);
    NoteScriptsAdded();
    return true;
}

// Writes the record only and leaves memory alone. While EncryptKeys runs, m_pending_batch is set
// and the record joins that batch, so that it is committed or abandoned with the others. Otherwise
// a batch of its own is used. A key without metadata is written with a default record.
bool LegacyScriptPubKeyMan::WriteCryptedKeyRecord(const CPubKey& pubkey,
                                                  const std::vector<unsigned char>& secret) {
    const auto known = m_key_metadata.find(KeyId(pubkey));
    const KeyMetadataRecord meta =
        known != m_key_metadata.end() ? known->second : KeyMetadataRecord();
    if (m_pending_batch) return m_pending_batch->WriteCryptedKeyRecord(pubkey, secret, meta);
    WalletRecordBatch batch(m_storage.Database());
    return batch.WriteCryptedKeyRecord(pubkey, secret, meta);
}

bool LegacyScriptPubKeyMan::AddCryptedKeyWithRecord(const CPubKey& pubkey,
                                                    const std::vector<unsigned char>& secret) {
    LOCK(cs_KeyStore);
    // The record goes first: when it is refused, memory does not hold a key that a reload would
    // not bring back.
    if (!WriteCryptedKeyRecord(pubkey, secret)) return false;
    return StoreCryptedKey(pubkey, secret);
}

// The file half of adding a key, with EnterNewKey as the memory half. For an encrypted wallet the
// ciphertext is left in `secret`, so that EnterNewKey stores the same bytes without encrypting
// again; for a plain wallet `secret` stays empty. False means that the wallet is locked,
// encryption failed or the write was refused.
bool LegacyScriptPubKeyMan::WriteNewKeyRecords(WalletRecordBatch& batch, const CKey& key,
                                               const CPubKey& pubkey, const KeyMetadataRecord& meta,
                                               std::vector<unsigned char>& secret) {
    if (!IsEncrypted()) return batch.WriteKeyRecord(pubkey, key.ExportDer(), meta);
    if (m_storage.IsKeyMaterialLocked()) return false;
    if (!EncryptKeySecret(m_storage.MasterKeyMaterial(), key, pubkey, secret)) return false;
    // An encryption in progress writes every "ckey" record through its batch.
    WalletRecordBatch& target = m_pending_batch ? *m_pending_batch : batch;
    if (!target.WriteCryptedKeyRecord(pubkey, secret, meta)) return false;
    m_storage.ClearBlankFlag(batch);
    return true;
}

// To be called only after WriteNewKeyRecords has succeeded for the same key, with the `secret` it
// filled in. It reports no failure, so whatever can be refused has to have happened before.
void LegacyScriptPubKeyMan::EnterNewKey(const CKey& key, const CPubKey& pubkey,
                                        const std::vector<unsigned char>& secret) {
    if (IsEncrypted()) {
        StoreCryptedKey(pubkey, secret);
    } else {
        FillableSigningProvider::AddKeyPubKey(key, pubkey);
        NoteScriptsAdded();
    }
    // A key that was watched so far becomes one the wallet can spend with. Its two direct scripts,
    // pay-to-key-hash and pay-to-key, therefore stop being watched, and their records are erased.
    for (const CScript& script : {KeyHashScript(pubkey), PubKeyOutputScript(pubkey)}) {
        if (IsWatchOnlyScript(script)) RemoveWatchOnlyScript(script);
    }
}

bool LegacyScriptPubKeyMan::AddKeyWithBatch(WalletRecordBatch& batch, const CKey& key,
                                            const CPubKey& pubkey) {
    // A file may set the flag beside a seed or an old version: no key is
    // stored then.
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    // The records first: a refused write leaves memory as it was.
    std::vector<unsigned char> secret;
    // The metadata written is whatever m_key_metadata holds for the key at this moment.
    // GenerateNewKey and DeriveNewSeed therefore fill in that entry before they call, and put the
    // old one back when this returns false.
    if (!WriteNewKeyRecords(batch, key, pubkey, m_key_metadata[KeyId(pubkey)], secret)) {
        return false;
    }
    EnterNewKey(key, pubkey, secret);
    return true;
}

bool LegacyScriptPubKeyMan::AddKeyPubKey(const CKey& key, const CPubKey& pubkey) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    WalletRecordBatch batch(m_storage.Database());
    return AddKeyWithBatch(batch, key, pubkey);
}

// Writes the record, then enters the script in memory. Unlike LoadCScript it returns false for a
// script above the size limit, so that a new one is turned away rather than silently left out.
bool LegacyScriptPubKeyMan::AddScriptWithBatch(WalletRecordBatch& batch, const CScript& script) {
    if (script.size() > MAX_REDEEM_SCRIPT_SIZE) return false;
    if (!batch.WriteScriptRecord(ScriptId(script), script)) return false;
    if (!FillableSigningProvider::AddCScript(script)) return false;
    NoteScriptsAdded();
    m_storage.ClearBlankFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::AddCScript(const CScript& redeem_script) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    WalletRecordBatch batch(m_storage.Database());
    return AddScriptWithBatch(batch, redeem_script);
}

void LegacyScriptPubKeyMan::AddWitnessScriptForKey(const CPubKey& pubkey, OutputType type) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    AddWitnessScriptForKeyUnderMutex(pubkey, type);
}

void LegacyScriptPubKeyMan::AddWitnessScriptForKeyUnderMutex(const CPubKey& pubkey,
                                                             OutputType type) {
    // Version 0 witness programs need compressed keys, so an uncompressed key gets no script.
    // Neither do the address types other than P2SH_SEGWIT and BECH32.
    if (!pubkey.IsCompressed()) return;
    if (type != OutputType::P2SH_SEGWIT && type != OutputType::BECH32) return;
    // Both segwit address types rely on this one script: a P2SH address looks it up as its redeem
    // script, and for a native address ScriptOwnershipOf demands that it is stored. Adding it for
    // one type makes the other recognised too.
    const CScript witprog = DestinationToOutputScript(WitnessV0KeyHash(pubkey));
    // Every caller's key is one the store holds or watches: a key it does
    // not know gets no script it could not solve.
    if (!IsSolvable(*this, witprog)) {
        LogWithWalletName("%s: the key %s is not the wallet's\n", "AddWitnessScriptForKey",
                          BytesToHex(std::span<const unsigned char>(pubkey.data(), pubkey.size())));
        return;
    }
    WalletRecordBatch batch(m_storage.Database());
    (void)AddScriptWithBatch(batch, witprog);
}

void LegacyScriptPubKeyMan::AddWitnessScriptsForKey(const CPubKey& pubkey) {
    // One type is enough here, because the script stored for it also serves the BECH32 address of
    // the key.
    AddWitnessScriptForKey(pubkey, OutputType::P2SH_SEGWIT);
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScriptInMemory(const CScript& script) {
    LOCK(cs_KeyStore);
    m_watch_only_scripts.insert(script);
    std::vector<std::vector<unsigned char>> solutions;
    // A pay-to-key script reveals the public key, which is kept so that LookupPubKey can answer
    // for a key the wallet only watches. When the bytes are no valid point the script is still
    // watched, but no key is recorded.
    if (ClassifyOutputScript(script, solutions) == OutputScriptType::PUBKEY) {
        const CPubKey pubkey(solutions[0]);
        if (pubkey.IsValid() && pubkey.ParsesOnCurve()) {
            m_watch_pubkeys[KeyId(pubkey)] = pubkey;
            LearnRelatedScripts(pubkey);
        }
    }
    NoteScriptsAdded();
    return true;
}

// Writes the record with its metadata first, then updates metadata, scripts and first-key time in
// memory. Without `create_time` the time already known for the script is kept; a given one
// replaces it.
bool LegacyScriptPubKeyMan::AddWatchOnlyScriptWithBatch(WalletRecordBatch& batch,
                                                        const CScript& script,
                                                        std::optional<int64_t> create_time) {
    const ScriptId id(script);
    const auto known = m_watch_metadata.find(id);
    KeyMetadataRecord meta = known != m_watch_metadata.end() ? known->second : KeyMetadataRecord();
    if (create_time) meta.create_time = *create_time;
    if (!batch.WriteWatchOnlyRecord(script, meta)) return false;
    m_watch_metadata[id] = meta;
    AddWatchOnlyScriptInMemory(script);
    // A creation time below 2 in this metadata sets the wallet's first-key time to 1, as
    // UpdateFirstKeyTime treats it as unknown.
    UpdateFirstKeyTime(meta.create_time);
    WatchOnlyChanged(true);
    m_storage.ClearBlankFlag(batch);
    return true;
}

bool LegacyScriptPubKeyMan::AddWatchOnlyScript(const CScript& script,
                                               std::optional<int64_t> create_time) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    WalletRecordBatch batch(m_storage.Database());
    return AddWatchOnlyScriptWithBatch(batch, script, create_time);
}

// Erases the record before the script leaves memory, so a refused erase returns false and the
// script stays watched. For a pay-to-key script the public key learned from it goes as well. The
// script's entry in m_watch_metadata is left in place.
bool LegacyScriptPubKeyMan::RemoveWatchOnlyScript(const CScript& script) {
    {
        LOCK(cs_KeyStore);
        WalletRecordBatch batch(m_storage.Database());
        if (!batch.EraseWatchOnlyRecord(script)) return false;
        m_watch_only_scripts.erase(script);
        std::vector<std::vector<unsigned char>> solutions;
        if (ClassifyOutputScript(script, solutions) == OutputScriptType::PUBKEY) {
            const CPubKey pubkey(solutions[0]);
            if (pubkey.IsValid() && pubkey.ParsesOnCurve()) m_watch_pubkeys.erase(KeyId(pubkey));
        }
        NoteScriptsChanged();
    }
    // Reported only once the last watched script is gone; removing one of several does not change
    // what the wallet as a whole shows.
    if (!HasWatchOnlyScripts()) WatchOnlyChanged(false);
    return true;
}

bool LegacyScriptPubKeyMan::IsWatchOnlyScript(const CScript& script) const {
    LOCK(cs_KeyStore);
    return m_watch_only_scripts.count(script) > 0;
}

bool LegacyScriptPubKeyMan::HasWatchOnlyScripts() const {
    LOCK(cs_KeyStore);
    return !m_watch_only_scripts.empty();
}

bool LegacyScriptPubKeyMan::LookupWatchPubKey(const KeyId& id, CPubKey& pubkey) const {
    LOCK(cs_KeyStore);
    const auto it = m_watch_pubkeys.find(id);
    if (it == m_watch_pubkeys.end()) return false;
    pubkey = it->second;
    return true;
}

// Tells whether the private key is held, not whether it can be used now: in an encrypted wallet
// the id alone decides, so the answer is the same while locked. Keys that are only watched give
// false.
bool LegacyScriptPubKeyMan::HasKey(const KeyId& id) const {
    LOCK(cs_KeyStore);
    if (IsEncrypted()) return m_crypted_keys.count(id) > 0;
    return FillableSigningProvider::HasKey(id);
}

bool LegacyScriptPubKeyMan::LookupKey(const KeyId& id, CKey& key) const {
    // The wallet's lock first, never under the key store's.
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    return LookupKeyUnderMutex(id, key);
}

// Needs both the wallet's lock and cs_KeyStore held by the caller. In an encrypted wallet the
// entry's public key is passed along, so that the decrypted secret is checked against it; a failed
// check gives false just as a missing key does.
bool LegacyScriptPubKeyMan::LookupKeyUnderMutex(const KeyId& id, CKey& key) const {
    if (!IsEncrypted()) return FillableSigningProvider::LookupKey(id, key);
    const auto it = m_crypted_keys.find(id);
    if (it == m_crypted_keys.end()) return false;
    return DecryptKeyAndVerify(m_storage.MasterKeyMaterial(), it->second.second, it->second.first,
                               key);
}

// Looks among the keys held and then among those watched. Public keys are stored beside the
// ciphertext, so no decryption is needed and the look-up works in a locked wallet.
bool LegacyScriptPubKeyMan::LookupPubKey(const KeyId& id, CPubKey& pubkey) const {
    LOCK(cs_KeyStore);
    if (IsEncrypted()) {
        const auto it = m_crypted_keys.find(id);
        if (it != m_crypted_keys.end()) {
            pubkey = it->second.first;
            return true;
        }
    } else if (LookupAddedPubKey(id, pubkey)) {
        return true;
    }
    return LookupWatchPubKey(id, pubkey);
}

std::set<KeyId> LegacyScriptPubKeyMan::ListKeyIds() const {
    LOCK(cs_KeyStore);
    if (!IsEncrypted()) return FillableSigningProvider::ListKeyIds();
    std::set<KeyId> ids;
    for (const auto& [id, entry] : m_crypted_keys) ids.insert(id);
    return ids;
}

bool LegacyScriptPubKeyMan::LookupKeyOrigin(const KeyId& id, KeyOrigin& origin) const {
    LOCK(cs_KeyStore);
    const auto it = m_key_metadata.find(id);
    if (it != m_key_metadata.end() && it->second.origin_known) {
        std::memcpy(origin.fingerprint, it->second.key_origin.fingerprint, 4);
        origin.path = it->second.key_origin.path;
    } else {
        // Without a known origin the key counts as its own master: the fingerprint is the first
        // four bytes of its own id, and the path stays as the caller passed it. The method returns
        // true in both cases.
        std::memcpy(origin.fingerprint, id.data(), 4);
    }
    return true;
}

bool LegacyScriptPubKeyMan::HoldsPrivateKeys() const {
    LOCK(cs_KeyStore);
    // Keys still waiting in the load queue are not counted, so the answer is complete only after
    // EnterQueuedKeys.
    return !key_map.empty() || !m_crypted_keys.empty();
}

std::unique_ptr<KeyMetadataRecord> LegacyScriptPubKeyMan::MetadataFor(
    const CTxDestination& dest) const {
    LOCK(cs_KeyStore);
    // The key behind the destination is asked first, and the watched script only when that key has
    // no metadata. The result is a copy, or nullptr when neither is known.
    const KeyId id = KeyIdForDestination(*this, dest);
    if (!id.IsNull()) {
        const auto it = m_key_metadata.find(id);
        if (it != m_key_metadata.end()) return std::make_unique<KeyMetadataRecord>(it->second);
    }
    const auto it = m_watch_metadata.find(ScriptId(DestinationToOutputScript(dest)));
    if (it != m_watch_metadata.end()) return std::make_unique<KeyMetadataRecord>(it->second);
    return nullptr;
}

std::unique_ptr<SigningProvider> LegacyScriptPubKeyMan::SolvingProviderFor(
    const ScriptOrStealth&) const {
    return std::make_unique<LegacySigningProvider>(*this);
}

// ---------------------------------------------------------------------------
// Encryption

bool LegacyScriptPubKeyMan::CheckMasterKey(const SecureBytes& master_key, bool) {
    LOCK(cs_KeyStore);
    assert(key_map.empty());
    // With no encrypted key there is nothing to test the master key against, so it is accepted.
    bool key_pass = m_crypted_keys.empty();
    bool key_fail = false;
    bool rewrite_refused = false;
    WalletRecordBatch batch(m_storage.Database());
    for (const auto& [id, entry] : m_crypted_keys) {
        const auto& [pubkey, secret] = entry;
        CKey key;
        // A failure on the very first key means a wrong master key and gives false. A failure
        // after another key has passed cannot be explained that way: the keys do not belong
        // together, and ThrowPartialDecryption is called below.
        if (!DecryptKeyAndVerify(master_key, secret, pubkey, key)) {
            key_fail = true;
            break;
        }
        key_pass = true;
        // Once all keys have been checked, one successful decryption proves the master key, which
        // keeps unlocking a large wallet quick. While the flag is false, the loop goes through
        // every key.
        if (m_all_keys_checked) break;
        // Written again with their checksums; a refused write leaves the
        // check (and the rewrite) to the next unlock.
        const auto meta = m_key_metadata.find(id);
        if (!batch.WriteCryptedKeyRecord(
                pubkey, secret,
                meta != m_key_metadata.end() ? meta->second : KeyMetadataRecord())) {
            rewrite_refused = true;
        }
    }
    if (key_pass && key_fail) ThrowPartialDecryption();
    if (key_fail) return false;
    if (!rewrite_refused) m_all_keys_checked = true;
    return true;
}

// Works in two passes under one lock: every plain key is encrypted and its record written, and
// only then are the plain keys swapped for the encrypted ones. Returns false without touching
// anything when encrypted keys already exist.
bool LegacyScriptPubKeyMan::EncryptKeys(const SecureBytes& master_key, WalletRecordBatch* batch) {
    LOCK(cs_KeyStore);
    if (!m_crypted_keys.empty()) return false;
    // From here to the end of the method WriteCryptedKeyRecord writes into the caller's batch,
    // including on the early return, where the destructor resets the pointer.
    const PendingBatchScope pending(m_pending_batch, batch);
    // Every record first: a refused one leaves the plain keys in memory, and
    // the caller abandons the encryption (its transaction).
    std::vector<std::pair<CPubKey, std::vector<unsigned char>>> encrypted;
    encrypted.reserve(key_map.size());
    for (const auto& [id, entry] : key_map) {
        const CPubKey pubkey = entry.key.DerivePubKey();
        std::vector<unsigned char> secret;
        if (!EncryptKeySecret(master_key, entry.key, pubkey, secret) ||
            !WriteCryptedKeyRecord(pubkey, secret)) {
            return false;
        }
        encrypted.emplace_back(pubkey, std::move(secret));
    }
    // The plain keys have to be gone before the loop, because StoreCryptedKey asserts that there
    // are none. The lock is held throughout, so other threads do not see the moment in which the
    // store has no keys.
    key_map.clear();
    NoteScriptsChanged();
    for (const auto& [pubkey, secret] : encrypted) StoreCryptedKey(pubkey, secret);
    return true;
}

// Adds the master fingerprint and the parsed path to metadata that holds only the path as text.
// For example "m/0'/0'/3'" becomes the steps 0x80000000, 0x80000000 and 0x80000003. It needs the
// seed's private key, so it does nothing while the wallet is locked.
void LegacyScriptPubKeyMan::LoadKeyMetadataFromPath() {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    if (m_storage.IsKeyMaterialLocked() ||
        m_storage.IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA)) {
        return;
    }
    WalletRecordBatch batch(m_storage.Database());
    std::map<uint160, std::array<unsigned char, 4>> fingerprints;
    for (auto& [id, meta] : m_key_metadata) {
        // An MWEB key's origin is its address index ("x/<index>" is no path).
        if (meta.seed_key_id.IsNull() || meta.origin_known || meta.hdKeypath == "s" ||
            meta.mweb_index) {
            continue;
        }
        // Each seed is looked up and its master key derived once; all further keys of that seed
        // take the fingerprint from this map. A seed that is not held is not remembered, so it is
        // tried again for each of its keys.
        auto found = fingerprints.find(meta.seed_key_id);
        if (found == fingerprints.end()) {
            CKey seed;
            // Without its seed the key keeps the metadata it has.
            if (!LookupKeyUnderMutex(KeyId(meta.seed_key_id), seed)) continue;
            ExtPrivateKey master;
            master.SetFromSeed(std::span<const unsigned char>(seed.begin(), seed.end()));
            // A BIP 32 fingerprint is the first four bytes of the hash of the master public key.
            // The seed's own KeyId is not the same thing, as the seed is hashed into the master
            // key first.
            const uint160 master_id = master.key.DerivePubKey().Hash160Id();
            std::array<unsigned char, 4> fingerprint;
            std::memcpy(fingerprint.data(), master_id.data(), 4);
            found = fingerprints.emplace(meta.seed_key_id, fingerprint).first;
        }
        std::vector<uint32_t> path;
        if (!ParseKeyPath(meta.hdKeypath, path)) {
            throw std::runtime_error("Invalid stored hdKeypath");
        }
        std::memcpy(meta.key_origin.fingerprint, found->second.data(), 4);
        meta.key_origin.path = std::move(path);
        meta.origin_known = true;
        meta.version = std::max(meta.version, KeyMetadataRecord::VERSION_WITH_KEY_ORIGIN);
        CPubKey pubkey;
        // A key whose public key cannot be found keeps the new origin in memory only. A refused
        // write is logged and the loop goes on, since the old record still holds the path from
        // which this can be worked out again.
        if (LookupPubKey(id, pubkey) && !batch.WriteKeyMetadata(meta, pubkey, true)) {
            LogWithWalletName("%s: writing key metadata failed\n", "LoadKeyMetadataFromPath");
        }
    }
}

// ---------------------------------------------------------------------------
// HD chain

bool LegacyScriptPubKeyMan::UsesHdKeys() const {
    LOCK(cs_KeyStore);
    return !m_active_hd_chain.seed_id.IsNull();
}

// True with an HD seed, and also in a wallet too old for HD keys, where keys are random. A wallet
// that supports HD but has no seed can make none. The flags that forbid making keys are a separate
// question, put to KeysMayBeMade.
bool LegacyScriptPubKeyMan::CanMakeKeys() const {
    return UsesHdKeys() || !m_storage.CanSupportFeature(FEATURE_HD_KEYS);
}

bool LegacyScriptPubKeyMan::KeysMayBeMade() const {
    // A file may set these flags beside a seed, a retired chain or an old
    // version (which CanMakeKeys counts): no key is made then.
    return !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET);
}

HDChain LegacyScriptPubKeyMan::ActiveHDChain() const {
    LOCK(cs_KeyStore);
    return m_active_hd_chain;
}

std::optional<HDChain> LegacyScriptPubKeyMan::RetiredHDChain(const uint160& seed_id) const {
    LOCK(cs_KeyStore);
    return Find(m_retired_hd_chains, seed_id);
}

CPubKey LegacyScriptPubKeyMan::CreateRandomSeed() {
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        ThrowKeyManagerError("CreateRandomSeed", ": private keys are disabled");
    }
    CKey key;
    key.GenerateRandom(true);
    return DeriveNewSeed(key);
}

// Stores the key and marks it as a seed: its path is "s" and its seed id is its own KeyId. The
// wallet does not derive from it until ActivateHDSeed is called.
CPubKey LegacyScriptPubKeyMan::DeriveNewSeed(const CKey& key) {
    KeyMetadataRecord meta(CurrentTimeSeconds());
    const CPubKey seed = key.DerivePubKey();
    assert(key.VerifyPubKey(seed));
    const KeyId id(seed);
    meta.hdKeypath = "s";
    meta.seed_key_id = id;
    // The metadata goes into the map before the key is added, because AddKeyWithBatch reads it
    // from there for the record. The earlier entry and first-key time are kept so that a refused
    // write can undo both.
    const auto before = Find(m_key_metadata, id);
    const int64_t first_key_time = m_first_key_time;
    m_key_metadata[id] = meta;
    UpdateFirstKeyTime(meta.create_time);
    WalletRecordBatch batch(m_storage.Database());
    if (!AddKeyWithBatch(batch, key, seed)) {
        RestoreMetadata(id, before);
        m_first_key_time = first_key_time;
        ThrowKeyManagerError("DeriveNewSeed", ": AddKeyPubKey failed");
    }
    return seed;
}

// The seed's private key must already be stored. The order inside matters: AddHDChain makes the
// chain the active one, and LoadMWEBKeychainUnderMutex then finds the seed through it. The pools
// are not refilled here; the callers do that.
void LegacyScriptPubKeyMan::ActivateHDSeed(const CPubKey& seed) {
    HDChain chain;
    chain.version = m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? HDChain::VERSION_MWEB
                                                                  : HDChain::VERSION_HD_BASE;
    chain.seed_id = KeyId(seed);
    AddHDChain(chain);
    LoadMWEBKeychainUnderMutex();
    AddressAvailabilityChanged();
    WalletRecordBatch batch(m_storage.Database());
    m_storage.ClearBlankFlag(batch);
}

// Replaces the active chain, writing the new one to the file first. The former chain is recorded
// as retired instead of being dropped, so that payments to its addresses can still cause further
// keys to be derived from it.
void LegacyScriptPubKeyMan::AddHDChain(const HDChain& chain) {
    LOCK(cs_KeyStore);
    WalletRecordBatch batch(m_storage.Database());
    if (!batch.WriteHDChainRecord(chain)) {
        ThrowKeyManagerError("AddHDChain", ": writing chain failed");
    }
    if (!m_active_hd_chain.seed_id.IsNull()) RecordHDChain(m_active_hd_chain);
    m_active_hd_chain = chain;
}

void LegacyScriptPubKeyMan::RecordHDChain(const HDChain& chain) {
    LOCK(cs_KeyStore);
    assert(!chain.seed_id.IsNull());
    m_retired_hd_chains[chain.seed_id] = chain;
}

// Returns the derived keys of one seed, from the top-up's shared cache where there is one and
// otherwise from the caller's `scratch`. The caller has to keep `scratch` alive as long as it uses
// the reference. Throws when the seed's private key cannot be looked up, as in a locked wallet.
LegacyScriptPubKeyMan::ChainKeyCache& LegacyScriptPubKeyMan::SeedKeysFor(const uint160& seed_id,
                                                                         ChainKeyCache& scratch) {
    ChainKeyCache& cache = m_chain_key_cache ? *m_chain_key_cache : scratch;
    if (cache.filled && cache.seed_id == seed_id) return cache;
    CKey seed;
    if (!LookupKeyUnderMutex(KeyId(seed_id), seed)) {
        ThrowKeyManagerError("DeriveNewChildKey", ": seed not found");
    }
    ExtPrivateKey master;
    master.SetFromSeed(std::span<const unsigned char>(seed.begin(), seed.end()));
    // The account key's parent fingerprint is the master fingerprint.
    master.DeriveChild(cache.account, HARDENED);
    std::memcpy(cache.fingerprint, cache.account.parent_fingerprint, 4);
    // ChainKey finds its entries by purpose alone, without regard to the seed. Entries left from a
    // former seed would be taken for this one's and yield keys of the wrong chain.
    cache.chain_keys.clear();
    cache.seed_id = seed_id;
    cache.filled = true;
    return cache;
}

// Derives the key of a purpose at its first use. The numeric value of the purpose is the path
// step, so INTERNAL, which is 1, gives the step 0x80000001. The reference stays valid while other
// purposes are added, since a std::map does not move its nodes; only clearing the map ends it.
const ExtPrivateKey& LegacyScriptPubKeyMan::ChainKeyCache::ChainKey(KeyPurpose purpose) {
    const uint32_t step = static_cast<uint32_t>(purpose) | HARDENED;
    auto it = chain_keys.find(step);
    if (it == chain_keys.end()) {
        it = chain_keys.emplace(step, ExtPrivateKey()).first;
        account.DeriveChild(it->second, step);
    }
    return it->second;
}

// Finds the next child that the store does not hold yet and fills in `key` and the origin fields
// of `meta`. The chain's counter is left at the index after the one used. The key is not stored
// here: GenerateNewKey does that, and throwing before then leaves no key behind.
CPubKey LegacyScriptPubKeyMan::DeriveNewChildKey(WalletRecordBatch& batch, KeyMetadataRecord& meta,
                                                 CKey& key, HDChain& chain, KeyPurpose purpose) {
    // Used only when no top-up is running; a single key then pays for the full derivation from the
    // seed.
    ChainKeyCache scratch;
    // Needed for MWEB keys too, although their secret comes from the keychain: the master
    // fingerprint recorded in the metadata is taken from here.
    ChainKeyCache& seed_keys = SeedKeysFor(chain.seed_id, scratch);
    if (purpose == KeyPurpose::MWEB && (!m_mweb_keychain || !m_mweb_keychain->HasSpendSecret())) {
        ThrowKeyManagerError("DeriveNewChildKey", ": MWEB keychain not found");
    }
    assert(purpose == KeyPurpose::INTERNAL ? m_storage.CanSupportFeature(FEATURE_HD_SPLIT) : true);
    assert(purpose == KeyPurpose::MWEB ? m_storage.CanSupportFeature(FEATURE_HD_SPLIT) : true);
    uint32_t& counter = CounterOf(chain, purpose);
    const uint32_t counter_before = counter;
    const ExtPrivateKey* chain_key =
        purpose == KeyPurpose::MWEB ? nullptr : &seed_keys.ChainKey(purpose);

    CPubKey pubkey;
    // Goes on until a usable key turns up that is new to the store. With the counter at 5 and
    // child 5 already held, the second pass derives child 6, the metadata names index 6 and the
    // counter ends at 7.
    do {
        if (purpose == KeyPurpose::MWEB) {
            const SecretKey spend = m_mweb_keychain->DeriveSpendKey(counter);
            key.Set(std::span<const unsigned char>(spend.data(), spend.size()), true);
            meta.mweb_index = counter;
            meta.hdKeypath = "x/" + std::to_string(counter);
            // An MWEB key's path is its bare address index without the hardened bit, unlike the
            // three hardened steps of the other chains.
            meta.key_origin.path = {counter};
        } else {
            ChainCode child_chaincode;
            if (!chain_key->key.DeriveChild(key, child_chaincode, counter | HARDENED,
                                            chain_key->chaincode)) {
                // The key is emptied so that the loop condition sees an invalid one. Otherwise the
                // key of the preceding pass could still be in it and be tested under the new
                // index.
                key = CKey();
            }
            meta.hdKeypath = "m/0'/" + std::to_string(static_cast<uint32_t>(purpose)) + "'/" +
                             std::to_string(counter) + "'";
            meta.key_origin.path = {HARDENED, static_cast<uint32_t>(purpose) | HARDENED,
                                    counter | HARDENED};
        }
        ++counter;
        // An unusable child (a tweak out of range, about 2^-127) is skipped
        // like a child the store already holds.
        if (key.IsValid()) pubkey = key.DerivePubKey();
    } while (!key.IsValid() || HasKey(KeyId(pubkey)));

    meta.seed_key_id = chain.seed_id;
    std::memcpy(meta.key_origin.fingerprint, seed_keys.fingerprint, 4);
    meta.origin_known = true;
    // Only the active chain has its counter written; a retired chain counts on in memory alone.
    // When the write is refused the counter returns to where it was before the loop, so that the
    // indexes tried are not lost.
    if (chain.seed_id == m_active_hd_chain.seed_id && !batch.WriteHDChainRecord(chain)) {
        counter = counter_before;
        ThrowRefusedWrite("DeriveNewChildKey", ": writing HD chain model failed", batch);
    }
    return pubkey;
}

// Makes one key, stores it with its metadata and returns its public half; it does not enter a
// pool. Callers must have made sure that keys may be made, because the asserts on the wallet flags
// end the program. A refused write throws.
CPubKey LegacyScriptPubKeyMan::GenerateNewKey(WalletRecordBatch& batch, HDChain& chain,
                                              KeyPurpose purpose) {
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
    assert(!m_storage.IsWalletFlagSet(WALLET_FLAG_BLANK_WALLET));
    const bool compressed = m_storage.CanSupportFeature(FEATURE_COMPRESSED_KEYS);
    KeyMetadataRecord meta(CurrentTimeSeconds());
    CKey secret;
    CPubKey pubkey;
    if (UsesHdKeys()) {
        // Before the HD chain split there is a single chain, so change keys are derived on the
        // receiving chain as well.
        const KeyPurpose derived =
            m_storage.CanSupportFeature(FEATURE_HD_SPLIT) ? purpose : KeyPurpose::EXTERNAL;
        pubkey = DeriveNewChildKey(batch, meta, secret, chain, derived);
    } else {
        secret.GenerateRandom(compressed);
        pubkey = secret.DerivePubKey();
    }
    if (compressed) m_storage.RaiseMinVersion(FEATURE_COMPRESSED_KEYS, &batch);
    // A test signature proves the pair. Within one top-up the first key of
    // each purpose proves the arithmetic that makes all of them (a signature
    // and its check cost three times the key's derivation).
    if (!m_chain_key_cache || m_chain_key_cache->proven.insert(purpose).second) {
        assert(secret.VerifyPubKey(pubkey));
    }

    const KeyId id(pubkey);
    // Snapshot for the case that AddKeyWithBatch refuses. The new entry has to stand in the map by
    // then, as it supplies the metadata for the key's record.
    const auto before = Find(m_key_metadata, id);
    const int64_t first_key_time = m_first_key_time;
    m_key_metadata[id] = meta;
    UpdateFirstKeyTime(meta.create_time);
    if (!AddKeyWithBatch(batch, secret, pubkey)) {
        RestoreMetadata(id, before);
        m_first_key_time = first_key_time;
        ThrowRefusedWrite("GenerateNewKey", ": AddKey failed", batch);
    }
    // Set only while TopUpUnderMutex runs a transaction of its own. The list tells UndoTopUp which
    // keys to take out again should the transaction fail.
    if (m_keys_made) m_keys_made->push_back(id);
    return pubkey;
}

// Other objects may share the keychain, so with an unchanged scan secret the same object is kept
// and only its spend secret is set or wiped. With a different scan secret a new object is made,
// and the old one loses its spend secret first because its holders may keep it. A null `spend`
// gives a keychain that can recognise outputs but not derive spend keys.
void LegacyScriptPubKeyMan::InstallKeychain(const SecretKey& scan, const SecretKey& spend) {
    if (m_mweb_keychain && m_mweb_keychain->GetScanSecret() == scan) {
        if (spend.IsNull()) {
            m_mweb_keychain->WipeSpendSecret();
        } else {
            m_mweb_keychain->SetSpendSecret(spend);
        }
        return;
    }
    if (m_mweb_keychain) m_mweb_keychain->WipeSpendSecret();
    m_mweb_keychain = std::make_shared<mw::Keychain>(*this, scan, spend);
}

void LegacyScriptPubKeyMan::LoadMWEBKeychain() {
    // The wallet's lock first, never under the key store's.
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    LoadMWEBKeychainUnderMutex();
}

void LegacyScriptPubKeyMan::LoadMWEBKeychainUnderMutex() {
    // Before the chain split there is no MWEB chain, so the method leaves everything as it is.
    if (!m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) return;
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS | WALLET_FLAG_BLANK_WALLET)) {
        return;
    }
    m_storage.RaiseMinVersion(FEATURE_MWEB_KEYS, nullptr);

    CKey seed;
    // With the seed at hand the complete keychain is derived. While the wallet is locked the
    // look-up fails, and the scan key stored in the chain serves below for a keychain without a
    // spend secret.
    if (UsesHdKeys() && LookupKeyUnderMutex(KeyId(m_active_hd_chain.seed_id), seed)) {
        ExtPrivateKey master, account, mweb, scan_key, spend_key;
        master.SetFromSeed(std::span<const unsigned char>(seed.begin(), seed.end()));
        master.DeriveChild(account, HARDENED);
        account.DeriveChild(mweb, static_cast<uint32_t>(KeyPurpose::MWEB) | HARDENED);
        // The scan secret is child 0' and the spend secret child 1' of the seed's MWEB chain key,
        // so both can be derived again from the seed alone.
        mweb.DeriveChild(scan_key, HARDENED);
        mweb.DeriveChild(spend_key, HARDENED | 1);
        const SecretKey scan = SecretKeyOf(scan_key.key);
        if (!m_active_hd_chain.mweb_scan_key) {
            // Stored first: memory takes the scan key once the file holds it.
            HDChain with_scan_key = m_active_hd_chain;
            with_scan_key.version = std::max(with_scan_key.version, HDChain::VERSION_MWEB_SCAN_KEY);
            with_scan_key.mweb_scan_key = SecureBytes(scan.data(), scan.data() + scan.size());
            WalletRecordBatch batch(m_storage.Database());
            if (!batch.WriteHDChainRecord(with_scan_key)) {
                ThrowKeyManagerError("LoadMWEBKeychain", ": writing chain failed");
            }
            m_active_hd_chain = std::move(with_scan_key);
        }
        m_active_hd_chain.version =
            std::max(m_active_hd_chain.version, HDChain::VERSION_MWEB_SCAN_KEY);
        // Has to come before the first MWEB keys are made, because DeriveNewChildKey takes their
        // secrets from the keychain and throws without a spend secret.
        InstallKeychain(scan, SecretKeyOf(spend_key.key));
        // A counter of 0 means that this chain has made no MWEB key yet. The two calls leave it at
        // 2 or more, so the step is not repeated at the next load.
        if (m_active_hd_chain.mweb_counter == 0) {
            // Index 0 is the MWEB change address, 1 the address the wallet
            // shows: stored keys, not pool keys.
            ChainKeyCacheScope cache(*this);
            WalletRecordBatch batch(m_storage.Database());
            GenerateNewKey(batch, m_active_hd_chain, KeyPurpose::MWEB);
            GenerateNewKey(batch, m_active_hd_chain, KeyPurpose::MWEB);
        }
    } else if (m_active_hd_chain.mweb_scan_key) {
        BigInt<32> bytes;
        std::copy_n(m_active_hd_chain.mweb_scan_key->data(), 32, bytes.data());
        InstallKeychain(SecretKey(std::move(bytes)), SecretKey());
    }
}

// Keeps a replaced chain derived far enough beyond an index seen in use. The keys are only stored,
// not pooled, so that payments to them are recognised while new addresses come from the active
// chain. Returns true when nothing was missing, and false when no key can be made or the seed is
// not held.
bool LegacyScriptPubKeyMan::TopUpRetiredChain(const uint160& seed_id, int64_t index,
                                              KeyPurpose purpose) {
    LOCK(cs_KeyStore);
    if (m_storage.IsKeyMaterialLocked() || !KeysMayBeMade()) return false;
    const auto it = m_retired_hd_chains.find(seed_id);
    // Key metadata may name a seed the store does not hold: no child of it
    // can be derived.
    if (it == m_retired_hd_chains.end() || !HasKey(KeyId(seed_id))) return false;
    HDChain& chain = it->second;
    const int64_t target = KeyPoolTargetSize(0);
    const int64_t counter = CounterOf(chain, purpose);
    // The difference is the number of keys already derived beyond the used one. With a target of
    // 1000, a counter of 40 and index 35, there are 40 - 36 = 4 such keys, so 996 are made. Signed
    // 64-bit numbers keep the result right when the index lies beyond the counter.
    const int64_t missing = target - (counter - (index + 1));
    if (missing > 0) {
        ChainKeyCacheScope cache(*this);
        WalletRecordBatch batch(m_storage.Database());
        for (int64_t i = 0; i < missing; ++i) GenerateNewKey(batch, chain, purpose);
        LogWithWalletName("inactive seed with id %s added %d %s keys\n",
                          BytesToHex(std::span<const unsigned char>(seed_id.data(), 20)), missing,
                          PurposeName(purpose));
    }
    return true;
}

// With `force` a new seed is made even though the wallet can already make keys. The former chain
// is then retired and its pool entries are dropped by NewKeyPool, so the next addresses come from
// the new seed. Returns false in a locked wallet.
bool LegacyScriptPubKeyMan::SetupKeyGeneration(bool force) {
    // The wallet's lock first, never under the key store's.
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    if ((CanMakeKeys() && !force) || m_storage.IsKeyMaterialLocked()) return false;
    ActivateHDSeed(CreateRandomSeed());
    return NewKeyPool();
}

// Takes two independent steps: a wallet without an HD seed gets one, and a wallet that crosses the
// chain split gets separate change and receiving pools. A version change that spans both runs
// both. Refused chain writes throw, while a failed top-up is reported through `error`.
bool LegacyScriptPubKeyMan::Upgrade(int prev_version, int new_version, bilingual_str& error) {
    // The wallet's lock first, never under the key store's.
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    bool hd_upgrade = false;
    // Without private keys there is no seed to make: such a wallet is HD as
    // one created with them disabled is, without a chain.
    if (WalletVersionAtLeast(new_version, FEATURE_HD_KEYS) && !UsesHdKeys() &&
        !m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) {
        LogWithWalletName("Upgrading wallet to HD\n");
        m_storage.RaiseMinVersion(FEATURE_HD_KEYS, nullptr);
        ActivateHDSeed(CreateRandomSeed());
        hd_upgrade = true;
    }
    if (prev_version < FEATURE_HD_SPLIT && new_version >= FEATURE_HD_SPLIT) {
        LogWithWalletName("Upgrading wallet to use HD chain split\n");
        m_storage.RaiseMinVersion(FEATURE_PRESPLIT_POOL, nullptr);
        if (m_active_hd_chain.version < HDChain::VERSION_MWEB) {
            HDChain split = m_active_hd_chain;
            split.version = HDChain::VERSION_MWEB;
            WalletRecordBatch batch(m_storage.Database());
            if (!batch.WriteHDChainRecord(split)) {
                ThrowKeyManagerError("Upgrade", ": writing chain failed");
            }
            m_active_hd_chain = std::move(split);
        }
        // Must precede the top-up below. At this point the receiving pool holds only keys made
        // before the split; keys added earlier by the top-up would be marked along with them.
        MarkPreSplitKeys();
    }
    if (hd_upgrade) {
        if (!TopUpUnderMutex(0)) {
            error = _("Unable to generate keys");
            return false;
        }
        AddressAvailabilityChanged();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Key pool

std::set<int64_t>& LegacyScriptPubKeyMan::PoolForEntry(const KeyPoolEntry& entry) {
    switch (PoolKindOf(entry)) {
        case KeyPoolKind::MWEB:
            return set_mweb_keypool;
        case KeyPoolKind::PRE_SPLIT:
            return set_pre_split_keypool;
        case KeyPoolKind::CHANGE:
            return set_internal_keypool;
        case KeyPoolKind::RECEIVING:
            break;
    }
    return setExternalKeyPool;
}

// Looks for the index in the four pools and returns nullptr when none has it. Indexes are numbered
// across all pools together, so the first match is the one wanted.
std::set<int64_t>* LegacyScriptPubKeyMan::PoolHolding(int64_t index) {
    for (std::set<int64_t>* pool :
         {&set_mweb_keypool, &set_internal_keypool, &setExternalKeyPool, &set_pre_split_keypool}) {
        if (pool->count(index)) return pool;
    }
    return nullptr;
}

// The map is ordered by key, so finding entries by index takes a walk through all of it. Callers
// therefore collect the indexes and call once, not once for each index.
void LegacyScriptPubKeyMan::ForgetPoolKeysAt(const std::set<int64_t>& indexes) {
    if (indexes.empty()) return;
    for (auto it = m_pool_index_by_key.begin(); it != m_pool_index_by_key.end();) {
        it = indexes.count(it->second) ? m_pool_index_by_key.erase(it) : std::next(it);
    }
}

void LegacyScriptPubKeyMan::RestoreMetadata(const KeyId& id,
                                            const std::optional<KeyMetadataRecord>& before) {
    PutBackEntry(m_key_metadata, id, before);
}

// Gives the key the index after the highest one used, for example 42 after 41, so that within a
// pool a lower index means an earlier entry. The record is written first; if it is refused the
// highest index is not raised, and the number remains free.
void LegacyScriptPubKeyMan::AddKeypoolPubkeyWithDB(const CPubKey& pubkey, KeyPurpose purpose,
                                                   WalletRecordBatch& batch) {
    LOCK(cs_KeyStore);
    // A file's largest index may be the last one there is.
    if (m_max_keypool_index == std::numeric_limits<int64_t>::max()) {
        ThrowKeyManagerError("AddKeypoolPubkeyWithDB", ": no key pool index left");
    }
    const int64_t index = m_max_keypool_index + 1;
    const KeyPoolEntry entry(pubkey, purpose == KeyPurpose::INTERNAL, purpose == KeyPurpose::MWEB);
    if (!batch.WritePoolEntry(index, entry)) {
        ThrowRefusedWrite("AddKeypoolPubkeyWithDB", ": writing imported pubkey failed", batch);
    }
    m_max_keypool_index = index;
    PoolForEntry(entry).insert(index);
    m_pool_index_by_key[KeyId(pubkey)] = index;
}

// Wraps TopUpUnderMutex for callers that hold no lock. The announcement follows the inner block,
// so that the key store's lock taken here has been released by then.
bool LegacyScriptPubKeyMan::TopUp(unsigned int size) {
    // The wallet's lock first, never under the key store's.
    LOCK(m_storage.cs_wallet);
    {
        LOCK(cs_KeyStore);
        if (!TopUpUnderMutex(size)) return false;
    }
    AddressAvailabilityChanged();
    return true;
}

// Fills each pool up to its target and needs both locks held. Returns false, with nothing changed,
// when keys may not be made or the wallet is locked; a refused write or commit throws instead.
bool LegacyScriptPubKeyMan::TopUpUnderMutex(unsigned int size) {
    if (!CanMakeKeys() || !KeysMayBeMade()) return false;
    {
        if (m_storage.IsKeyMaterialLocked()) return false;
        const int64_t target = KeyPoolTargetSize(size);
        const auto missing_in = [target](const std::set<int64_t>& pool) {
            // Kept from going below zero: a pool of 1200 keys with a target of 1000 counts as
            // missing none, and would otherwise reduce the total of the others.
            return std::max<int64_t>(target - static_cast<int64_t>(pool.size()), 0);
        };
        // Pre-split keys are not counted, so the receiving pool is filled to its target while they
        // are still being used up.
        const int64_t missing_external = missing_in(setExternalKeyPool);
        const int64_t missing_internal =
            UsesHdKeys() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)
                ? missing_in(set_internal_keypool)
                : 0;
        // Without a keychain there is nothing to derive MWEB keys with, and trying to would throw
        // in DeriveNewChildKey.
        const int64_t missing_mweb = m_mweb_keychain ? missing_in(set_mweb_keypool) : 0;
        const int64_t total = missing_external + missing_internal + missing_mweb;

        ChainKeyCacheScope cache(*this);
        WalletRecordBatch batch(m_storage.Database());
        // The new keys are committed in transactions of up to
        // TOP_UP_KEYS_PER_TXN keys: committing each of a pool's thousands of
        // records on its own cost a disk sync apiece, and one transaction
        // for any pool size could outgrow the database's lock table. Where a
        // transaction is already open on the file, the records join it.
        constexpr int64_t TOP_UP_KEYS_PER_TXN = 1000;
        bool own_txn = false;
        int64_t in_txn = 0;
        // A transaction of its own that fails is rolled back in the file;
        // memory follows it, else the pool would hold keys a reload does not
        // have and then derives again, handing out an address twice.
        TopUpMark mark;
        const auto begin = [&]() REQUIRES(cs_KeyStore) {
            // False when the batch does not open a transaction, as when one is already open on the
            // file. The keys then belong to that transaction, no list is kept, and nothing is
            // undone here on failure.
            own_txn = batch.BeginDbTxn();
            if (!own_txn) return;
            // The mark is taken anew for each transaction, not once for the whole top-up. When the
            // third one fails, the keys of the first two are committed and must stay in memory.
            mark.chain = m_active_hd_chain;
            mark.max_keypool_index = m_max_keypool_index;
            mark.first_key_time = m_first_key_time;
            mark.keys.clear();
            m_keys_made = &mark.keys;
        };
        const auto commit = [&]() REQUIRES(cs_KeyStore) {
            m_keys_made = nullptr;
            if (own_txn && !batch.CommitDbTxn()) {
                // Cleared before the throw. A commit inside the loop throws into the handler
                // below, which would otherwise abort and undo the same transaction a second time.
                own_txn = false;
                // Read before the abort, which makes a further database call on the same batch.
                const std::string cause = batch.LastRefusal();
                (void)batch.AbortDbTxn();
                UndoTopUp(mark);
                ThrowKeyManagerError("TopUp", (": committing the new keys failed" +
                                               (cause.empty() ? std::string() : ": " + cause))
                                                  .c_str());
            }
            own_txn = false;
            in_txn = 0;
        };
        try {
            // Counts down, so receiving keys come first, then MWEB keys, then change keys. With 3
            // receiving, 2 change and 1 MWEB key missing, i = 5, 4 and 3 give receiving keys, i =
            // 2 the MWEB key, and i = 1 and 0 change keys.
            for (int64_t i = total - 1; i >= 0; --i) {
                if (in_txn == 0) begin();
                const KeyPurpose purpose = i < missing_internal ? KeyPurpose::INTERNAL
                                           : i < missing_internal + missing_mweb
                                               ? KeyPurpose::MWEB
                                               : KeyPurpose::EXTERNAL;
                const CPubKey pubkey = GenerateNewKey(batch, m_active_hd_chain, purpose);
                AddKeypoolPubkeyWithDB(pubkey, purpose, batch);
                if (++in_txn == TOP_UP_KEYS_PER_TXN) commit();
            }
        } catch (...) {
            m_keys_made = nullptr;
            if (own_txn) {
                (void)batch.AbortDbTxn();
                UndoTopUp(mark);
            }
            throw;
        }
        // Commits the last, partly filled transaction. For 2500 keys that is the 500 left after
        // two of 1000; for 2000 keys the loop has committed all of them, and this call only resets
        // the state.
        commit();
        if (total > 0) {
            const size_t pool_size = setExternalKeyPool.size() + set_internal_keypool.size() +
                                     set_mweb_keypool.size() + set_pre_split_keypool.size();
            LogWithWalletName(
                "keypool added %d keys (%d internal, %d MWEB), size=%u (%u internal, %u MWEB)\n",
                total, missing_internal, missing_mweb, pool_size, set_internal_keypool.size(),
                set_mweb_keypool.size());
        }
    }
    return true;
}

// Takes memory back to the start of a transaction that the file has dropped. The listed keys were
// all new to the store when they were made, so erasing them loses none that was there before.
void LegacyScriptPubKeyMan::UndoTopUp(const TopUpMark& mark) {
    LOCK(cs_KeyStore);
    for (const KeyId& id : mark.keys) {
        key_map.erase(id);
        m_crypted_keys.erase(id);
        m_key_metadata.erase(id);
        const auto it = m_pool_index_by_key.find(id);
        // A key that was made but had not reached its pool when the failure came has no index to
        // remove.
        if (it == m_pool_index_by_key.end()) continue;
        // The index is erased from all four pools because the list of keys does not say which kind
        // each one is; erasing a number a set does not hold does nothing.
        for (std::set<int64_t>* pool : {&set_internal_keypool, &setExternalKeyPool,
                                        &set_pre_split_keypool, &set_mweb_keypool}) {
            pool->erase(it->second);
        }
        m_pool_index_by_key.erase(it);
    }
    // Restoring the chain sets its counters back too, so the next top-up derives the same indexes
    // again instead of leaving a gap.
    m_active_hd_chain = mark.chain;
    m_max_keypool_index = mark.max_keypool_index;
    m_first_key_time = mark.first_key_time;
    NoteScriptsChanged();
}

// Empties all the pools, in the file and in memory, and fills them anew. The keys themselves stay
// in the store, so payments to them are still recognised. The highest index is not reset, so new
// entries get numbers not used before. If the final top-up returns false the pools are left empty.
bool LegacyScriptPubKeyMan::NewKeyPool() {
    if (m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS)) return false;
    {
        WalletRecordBatch batch(m_storage.Database());
        // A record left behind would bring its key back at the next load; the
        // entries erased before a refusal leave memory too, so that a key
        // still mapped to its index is one still in a pool.
        std::set<int64_t> erased;
        for (std::set<int64_t>* pool : {&set_internal_keypool, &setExternalKeyPool,
                                        &set_pre_split_keypool, &set_mweb_keypool}) {
            for (auto it = pool->begin(); it != pool->end();) {
                // One by one, the record goes before the index does. On a refusal the indexes not
                // yet reached are still in their pools, and only the mappings of the erased ones
                // are dropped.
                if (!batch.ErasePoolEntry(*it)) {
                    ForgetPoolKeysAt(erased);
                    return false;
                }
                erased.insert(*it);
                it = pool->erase(it);
            }
        }
        m_pool_index_by_key.clear();
    }
    if (!TopUpUnderMutex(0)) return false;
    AddressAvailabilityChanged();
    LogWithWalletName("LegacyScriptPubKeyMan::NewKeyPool rewrote keypool\n");
    return true;
}

// Moves the whole receiving pool to the pre-split pool and marks the records, so that a reload
// sorts them the same way. An index changes pool only after its record has been rewritten, so when
// an entry throws, memory and file agree on those before it.
void LegacyScriptPubKeyMan::MarkPreSplitKeys() {
    WalletRecordBatch batch(m_storage.Database());
    for (auto it = setExternalKeyPool.begin(); it != setExternalKeyPool.end();) {
        const int64_t index = *it;
        KeyPoolEntry entry;
        if (!batch.ReadPoolEntry(index, entry)) {
            ThrowKeyManagerError("MarkPreSplitKeys", ": read keypool entry failed");
        }
        entry.pre_split = true;
        if (!batch.WritePoolEntry(index, entry)) {
            ThrowKeyManagerError("MarkPreSplitKeys", ": writing modified keypool entry failed");
        }
        set_pre_split_keypool.insert(index);
        it = setExternalKeyPool.erase(it);
    }
}

// Takes the oldest entry out of the fitting pool and notes it as reserved. False, with nIndex at
// -1, means that the pool is empty; a damaged entry throws. The record stays in the file until
// KeepPoolDestination erases it, so a reservation that is neither kept nor returned is back in its
// pool after a reload.
bool LegacyScriptPubKeyMan::ReserveKeyFromKeyPool(int64_t& nIndex, KeyPoolEntry& keypool,
                                                  KeyPurpose purpose) {
    nIndex = -1;
    keypool.vchPubKey = CPubKey();
    {
        LOCK(cs_KeyStore);
        const bool split = UsesHdKeys() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT);
        // Change keys have a pool of their own once the chains are split. In a wallet without
        // private keys they have one in any case, since imported keys may be marked as change.
        const bool returning_internal =
            purpose == KeyPurpose::INTERNAL &&
            (split || m_storage.IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS));
        bool expect_mweb = false;
        bool pre_split = false;
        std::set<int64_t>* pool;
        if (purpose == KeyPurpose::MWEB && split) {
            pool = &set_mweb_keypool;
            expect_mweb = true;
        } else if (!set_pre_split_keypool.empty()) {
            // Used up before the receiving and change pools, and for either purpose, because
            // before the split both were served from one pool. MWEB keys are not among them and
            // are chosen above.
            pool = &set_pre_split_keypool;
            pre_split = true;
        } else if (returning_internal) {
            pool = &set_internal_keypool;
        } else {
            pool = &setExternalKeyPool;
        }
        if (pool->empty()) return false;

        // Read and checked before it leaves its pool: a refused entry stays
        // where it was, and so does its key in m_pool_index_by_key.
        WalletRecordBatch batch(m_storage.Database());
        // The smallest index in the set belongs to the entry added first, so keys are handed out
        // in the order in which they were made.
        const int64_t index = *pool->begin();
        KeyPoolEntry entry;
        if (!batch.ReadPoolEntry(index, entry)) {
            ThrowKeyManagerError("ReserveKeyFromKeyPool", ": read failed");
        }
        CPubKey known;
        if (!LookupPubKey(KeyId(entry.vchPubKey), known)) {
            ThrowKeyManagerError("ReserveKeyFromKeyPool", ": unknown key in key pool");
        }
        // The entry's own record must agree with the pool it was found in. A pre-split entry is
        // excused from the change test, as it may be given out for change and receiving alike.
        if (entry.mweb != expect_mweb || (!pre_split && entry.internal != returning_internal)) {
            ThrowKeyManagerError("ReserveKeyFromKeyPool", ": keypool entry misclassified");
        }
        if (!entry.vchPubKey.IsValid()) {
            ThrowKeyManagerError("ReserveKeyFromKeyPool", ": keypool entry invalid");
        }
        assert(m_index_to_reserved_key.count(index) == 0);
        pool->erase(pool->begin());
        nIndex = index;
        keypool = entry;
        const KeyId id(keypool.vchPubKey);
        m_index_to_reserved_key[nIndex] = id;
        // While reserved, the key no longer counts as pooled, so MarkUnusedAddresses does not
        // retire entries on its account. ReturnPoolDestination puts the mapping back.
        m_pool_index_by_key.erase(id);
        LogWithWalletName("keypool reserve %d\n", nIndex);
    }
    AddressAvailabilityChanged();
    return true;
}

void LegacyScriptPubKeyMan::KeepPoolDestination(int64_t nIndex, OutputType type) {
    // The witness script's record is written under the wallet's lock, which
    // comes first.
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    KeepPoolDestinationUnderMutex(nIndex, type);
}

// Makes a reservation final: the record is erased, the witness script for the address type is
// added and the reservation is dropped. It expects both locks held. An index that is not reserved
// is logged and otherwise ignored.
void LegacyScriptPubKeyMan::KeepPoolDestinationUnderMutex(int64_t nIndex, OutputType type) {
    const auto it = m_index_to_reserved_key.find(nIndex);
    if (it == m_index_to_reserved_key.end()) {
        LogWithWalletName("%s: keypool index %d is not reserved\n", "KeepPoolDestination", nIndex);
        return;
    }
    WalletRecordBatch batch(m_storage.Database());
    if (!batch.ErasePoolEntry(nIndex)) {
        // The key is in use all the same; a reload puts it back in its pool.
        LogWithWalletName("%s: erasing keypool entry %d failed\n", "KeepPoolDestination", nIndex);
    }
    CPubKey pubkey;
    if (LookupPubKey(it->second, pubkey)) {
        AddWitnessScriptForKeyUnderMutex(pubkey, type);
    } else {
        // The reservation checked the key: only a store changed since lacks
        // it, and a script of a key it does not know is none of its own.
        LogWithWalletName("%s: keypool index %d holds a key the wallet does not know\n",
                          "KeepPoolDestination", nIndex);
    }
    // Comes last, because the key id read above lives in this entry.
    m_index_to_reserved_key.erase(it);
    LogWithWalletName("keypool keep %d\n", nIndex);
}

// Undoes a reservation in memory only, since the record was not erased when the key was reserved.
// The caller's `purpose` selects the pool the index goes into. An index that is not reserved is
// logged and ignored.
void LegacyScriptPubKeyMan::ReturnPoolDestination(int64_t nIndex, KeyPurpose purpose,
                                                  const CTxDestination&) {
    {
        LOCK(cs_KeyStore);
        const auto it = m_index_to_reserved_key.find(nIndex);
        if (it == m_index_to_reserved_key.end()) {
            LogWithWalletName("%s: keypool index %d is not reserved\n", "ReturnPoolDestination",
                              nIndex);
            return;
        }
        if (purpose == KeyPurpose::INTERNAL) {
            set_internal_keypool.insert(nIndex);
        } else if (purpose == KeyPurpose::MWEB) {
            set_mweb_keypool.insert(nIndex);
        } else if (!set_pre_split_keypool.empty()) {
            set_pre_split_keypool.insert(nIndex);
        } else {
            setExternalKeyPool.insert(nIndex);
        }
        m_pool_index_by_key[it->second] = nIndex;
        m_index_to_reserved_key.erase(it);
        AddressAvailabilityChanged();
    }
    LogWithWalletName("keypool return %d\n", nIndex);
}

// Takes a pooled key and keeps it in one go, which leaves no reservation open. When the pool is
// empty and the wallet is unlocked, a key is made directly and does not pass through a pool.
// `pubkey` is set only on success.
bool LegacyScriptPubKeyMan::TakeKeyFromPool(CPubKey& pubkey, OutputType type, bool internal) {
    const KeyPurpose purpose = KeyPurposeFor(type, internal);
    if (!CanHandOutAddresses(purpose)) return false;
    LOCK(cs_KeyStore);
    int64_t index;
    KeyPoolEntry entry;
    if (ReserveKeyFromKeyPool(index, entry, purpose)) {
        KeepPoolDestinationUnderMutex(index, type);
        pubkey = entry.vchPubKey;
        return true;
    }
    if (m_storage.IsKeyMaterialLocked()) return false;
    // Without private keys (or in a blank wallet) there is nothing to
    // generate: the caller reports that the pool ran out.
    if (!KeysMayBeMade()) return false;
    WalletRecordBatch batch(m_storage.Database());
    pubkey = GenerateNewKey(batch, m_active_hd_chain, purpose);
    return true;
}

bool LegacyScriptPubKeyMan::GetNewDestination(OutputType type, CTxDestination& dest,
                                              std::string& error) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    error.clear();
    // Asked before the pool, so that the caller learns why there are no MWEB addresses instead of
    // being told that the pool ran out.
    if (type == OutputType::MWEB) {
        if (const std::optional<MwebRefusal> refusal = WhyNoMwebKeys()) {
            error = MwebRefusalText(*refusal);
            return false;
        }
    }
    CPubKey pubkey;
    if (!TakeKeyFromPool(pubkey, type, false)) {
        error = KeypoolRanOutText();
        return false;
    }
    // Needed for a key that TakeKeyFromPool made directly, which has no witness script yet. For a
    // pooled key the script was added when the reservation was kept, and this stores the same one
    // again.
    AddWitnessScriptForKeyUnderMutex(pubkey, type);
    dest = GetDestinationForKeyAndType(pubkey, type, MwebScanSecret());
    return true;
}

// Returns nullopt when there is no lasting reason for a refusal, not as a promise that a key is
// available. The reasons are tried from the most basic on: version, then seed, then keychain.
std::optional<MwebRefusal> LegacyScriptPubKeyMan::WhyNoMwebKeys() const {
    // Unlocking may make the keychain (an old chain keeps no scan key).
    if (m_mweb_keychain || m_storage.IsKeyMaterialLocked()) return std::nullopt;
    if (!m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) return MwebRefusal::OLD_VERSION;
    CKey seed;
    if (!KeysMayBeMade() || !UsesHdKeys() ||
        !LookupKeyUnderMutex(KeyId(m_active_hd_chain.seed_id), seed)) {
        return MwebRefusal::NO_HD_SEED;
    }
    // A seed the keychain was not made from: the wallet was upgraded since
    // it loaded.
    return MwebRefusal::KEYCHAIN_NOT_MADE;
}

// Unlike TakeKeyFromPool it makes no key when the pool is empty and leaves the reservation open.
// The caller has to finish with KeepPoolDestination or ReturnPoolDestination, passing the `index`
// set here.
bool LegacyScriptPubKeyMan::ReservePoolDestination(OutputType type, bool internal,
                                                   CTxDestination& dest, int64_t& index,
                                                   KeyPoolEntry& entry) {
    const KeyPurpose purpose = KeyPurposeFor(type, internal);
    if (!CanHandOutAddresses(purpose)) return false;
    if (!ReserveKeyFromKeyPool(index, entry, purpose)) return false;
    dest = GetDestinationForKeyAndType(entry.vchPubKey, type, MwebScanSecret());
    return true;
}

// Answers whether it is worth trying, not whether it will succeed: an empty pool still gives true
// when the wallet can make keys, although a locked wallet may then fail. For MWEB the lack of a
// keychain settles the matter.
bool LegacyScriptPubKeyMan::CanHandOutAddresses(KeyPurpose purpose) const {
    LOCK(cs_KeyStore);
    bool available = false;
    switch (purpose) {
        case KeyPurpose::INTERNAL:
            // Before the split, change is paid to receiving keys, so the receiving and pre-split
            // pools decide.
            available = m_storage.CanSupportFeature(FEATURE_HD_SPLIT)
                            ? !set_internal_keypool.empty()
                            : ExternalPoolKeyCount() > 0;
            break;
        case KeyPurpose::MWEB:
            if (!m_mweb_keychain) return false;
            available = !set_mweb_keypool.empty();
            break;
        case KeyPurpose::EXTERNAL:
            available = ExternalPoolKeyCount() > 0;
            break;
    }
    return available || CanMakeKeys();
}

// Reacts to a script seen in use. If one of its keys is still pooled, that entry and the older
// ones of the pool are retired and the pools are topped up. If a key descends from a replaced
// seed, that seed's chain is extended instead, so for m/0'/0'/35' at least the target number of
// keys beyond 35 is kept derived.
void LegacyScriptPubKeyMan::MarkUnusedAddresses(const ScriptOrStealth& target) {
    LOCK2(m_storage.cs_wallet, cs_KeyStore);
    for (const KeyId& id : CollectKeyIdsOfScript(target, *this)) {
        const auto pooled = m_pool_index_by_key.find(id);
        if (pooled != m_pool_index_by_key.end()) {
            LogWithWalletName(
                "%s: Detected a used keypool key, mark all keypool keys up to this key as used\n",
                "MarkUnusedAddresses");
            RetirePoolKeysUpTo(pooled->second);
            if (TopUpUnderMutex(0)) {
                AddressAvailabilityChanged();
            } else {
                LogWithWalletName("%s: Topping up keypool failed (locked wallet)\n",
                                  "MarkUnusedAddresses");
            }
        }

        const auto found = m_key_metadata.find(id);
        if (found == m_key_metadata.end()) continue;
        const KeyMetadataRecord& meta = found->second;
        // Keys of the active seed were dealt with through the pools above, and a key without a
        // seed belongs to no chain that could be extended.
        if (meta.seed_key_id.IsNull() || meta.seed_key_id == m_active_hd_chain.seed_id) continue;
        // Read as the loader read it to count the retired chain, so that the
        // position lies within what the chain counted. A retired seed's own
        // key (and any key without a chain path) names no position.
        const std::optional<KeyChainPosition> position = ChainPositionOf(meta);
        if (!position) continue;
        if (!TopUpRetiredChain(meta.seed_key_id, position->position, position->chain)) {
            LogWithWalletName("%s: Adding inactive seed keys failed\n", "MarkUnusedAddresses");
        }
    }
}

void LegacyScriptPubKeyMan::RetirePoolKeysUpTo(int64_t keypool_id) {
    std::set<int64_t>* pool = PoolHolding(keypool_id);
    if (pool == nullptr) {
        // A key mapped to an index that no pool holds: the map is what is
        // damaged. The key is no longer taken as a pool key; nothing else
        // changes.
        LogWithWalletName("%s: keypool index %d of a used key is in no key pool\n",
                          "RetirePoolKeysUpTo", keypool_id);
        ForgetPoolKeysAt({keypool_id});
        return;
    }
    if (pool == &setExternalKeyPool && !set_pre_split_keypool.empty()) {
        pool = &set_pre_split_keypool;
    }
    const bool mweb_pool = pool == &set_mweb_keypool;
    WalletRecordBatch batch(m_storage.Database());
    std::set<int64_t> unread;
    // The set is sorted, so the loop can stop at the first index above the used one. In a pool of
    // 3, 5, 8 and 9 with key 8 seen in use, 3, 5 and 8 go and 9 stays. The older entries go too,
    // because keys are handed out in this order and may have been given to someone.
    for (auto it = pool->begin(); it != pool->end() && *it <= keypool_id;) {
        const int64_t index = *it;
        KeyPoolEntry entry;
        if (batch.ReadPoolEntry(index, entry)) {
            m_pool_index_by_key.erase(KeyId(entry.vchPubKey));
            // The retired keys may have been given out under a segwit address, so their witness
            // scripts are stored to recognise payments to them. MWEB keys have no such script.
            if (!mweb_pool)
                AddWitnessScriptForKeyUnderMutex(entry.vchPubKey, OutputType::P2SH_SEGWIT);
        } else {
            unread.insert(index);
        }
        // A failed erase is only logged and the index leaves memory all the same; the record left
        // in the file would bring the entry back at a reload.
        if (!batch.ErasePoolEntry(index)) {
            LogWithWalletName("%s: erasing keypool entry %d failed\n", "RetirePoolKeysUpTo", index);
        }
        LogWithWalletName("keypool index %d removed\n", index);
        it = pool->erase(it);
    }
    // An entry that could not be read leaves no key behind that still
    // points at its index.
    ForgetPoolKeysAt(unread);
}

// Reads only the entry with the lowest index, which was added first. An empty pool gives the
// current time, as it holds no old key.
int64_t LegacyScriptPubKeyMan::OldestTimeInPool(const std::set<int64_t>& pool,
                                                WalletRecordBatch& batch) const {
    if (pool.empty()) return CurrentTimeSeconds();
    KeyPoolEntry keypool;
    if (!batch.ReadPoolEntry(*pool.begin(), keypool)) {
        ThrowKeyManagerError("GetOldestKeyTimeInPool", ": read oldest key in keypool failed");
    }
    if (!keypool.vchPubKey.IsValid()) {
        ThrowKeyManagerError("GetOldestKeyTimeInPool", ": keypool entry invalid");
    }
    return keypool.time;
}

int64_t LegacyScriptPubKeyMan::OldestPoolKeyTime() const {
    LOCK(cs_KeyStore);
    WalletRecordBatch batch(m_storage.Database());
    int64_t oldest = OldestTimeInPool(setExternalKeyPool, batch);
    if (UsesHdKeys() && m_storage.CanSupportFeature(FEATURE_HD_SPLIT)) {
        // The result is the latest of the pools' oldest times: 100 for receiving and 150 for
        // change give 150. With the chains split, an empty change pool counts as the current time
        // and so decides the result.
        oldest = std::max(oldest, OldestTimeInPool(set_internal_keypool, batch));
        if (!set_pre_split_keypool.empty()) {
            oldest = std::max(oldest, OldestTimeInPool(set_pre_split_keypool, batch));
        }
        // The pre-split and MWEB pools are consulted only when they hold keys. Many wallets have
        // none, and the current time returned for an empty pool would hide the age of the others.
        if (!set_mweb_keypool.empty()) {
            oldest = std::max(oldest, OldestTimeInPool(set_mweb_keypool, batch));
        }
    }
    return oldest;
}

uint64_t LegacyScriptPubKeyMan::ExternalPoolKeyCount() const {
    LOCK(cs_KeyStore);
    // Pre-split keys count as receiving keys, since ReserveKeyFromKeyPool hands them out for that
    // purpose.
    return setExternalKeyPool.size() + set_pre_split_keypool.size();
}

unsigned int LegacyScriptPubKeyMan::PoolKeyCount() const {
    LOCK(cs_KeyStore);
    // Counts the receiving, change and pre-split keys; the MWEB pool is left out of this number.
    return static_cast<unsigned int>(setExternalKeyPool.size() + set_internal_keypool.size() +
                                     set_pre_split_keypool.size());
}

// The highest index and the open reservations are not touched, so entries made after the rewrite
// continue the old numbering.
void LegacyScriptPubKeyMan::ResetPoolAfterRewrite() {
    LOCK(cs_KeyStore);
    // The rewrite dropped every "pool" record, the pre-split ones too: an
    // index kept in memory would be one no record backs.
    set_internal_keypool.clear();
    setExternalKeyPool.clear();
    set_mweb_keypool.clear();
    set_pre_split_keypool.clear();
    m_pool_index_by_key.clear();
}

int64_t LegacyScriptPubKeyMan::MaxKeypoolIndex() const {
    LOCK(cs_KeyStore);
    return m_max_keypool_index;
}

std::optional<int64_t> LegacyScriptPubKeyMan::PoolIndexOfKey(const KeyId& id) const {
    LOCK(cs_KeyStore);
    return Find(m_pool_index_by_key, id);
}

std::set<int64_t> LegacyScriptPubKeyMan::ExternalPoolIndexes() const {
    LOCK(cs_KeyStore);
    return setExternalKeyPool;
}
std::set<int64_t> LegacyScriptPubKeyMan::InternalPoolIndexes() const {
    LOCK(cs_KeyStore);
    return set_internal_keypool;
}
std::set<int64_t> LegacyScriptPubKeyMan::MwebPoolIndexes() const {
    LOCK(cs_KeyStore);
    return set_mweb_keypool;
}
std::set<int64_t> LegacyScriptPubKeyMan::PreSplitPoolIndexes() const {
    LOCK(cs_KeyStore);
    return set_pre_split_keypool;
}

// ---------------------------------------------------------------------------
// Ownership

SecretKey LegacyScriptPubKeyMan::MwebScanSecret() const {
    LOCK(cs_KeyStore);
    // The keychain is asked first; without one the scan key stored in the active chain serves,
    // which needs no unlocking. When neither exists the result is a null key, which IsMine tests
    // for.
    if (m_mweb_keychain) return m_mweb_keychain->GetScanSecret();
    if (UsesHdKeys() && m_active_hd_chain.mweb_scan_key) {
        BigInt<32> bytes;
        std::copy_n(m_active_hd_chain.mweb_scan_key->data(), 32, bytes.data());
        return SecretKey(std::move(bytes));
    }
    return SecretKey();
}

// A stealth address is either spendable or not the wallet's, while a script may also be watched
// only. In both cases the test uses public data and key ids, so a locked wallet gives the same
// answer.
Ownership LegacyScriptPubKeyMan::IsMine(const ScriptOrStealth& target) const {
    // Outer lock: holds the scan secret, the key look-up and the script's
    // ownership (MwebScanSecret, HasKey and ScriptOwnershipOf each take
    // cs_KeyStore) together: one answer, one state.
    LOCK(cs_KeyStore);
    if (target.IsStealthAddress()) {
        const StealthAddress& address = target.AsStealthAddress();
        const SecretKey scan = MwebScanSecret();
        if (scan.IsNull()) return Ownership::NO;
        try {
            // In the wallet's own addresses the scan public key is the spend public key multiplied
            // by the scan secret. This shows that the address was made with this scan secret; the
            // look-up of the spend key below shows that its private half is held.
            if (address.GetSpendPubKey().MulScalar(scan) != address.GetScanPubKey()) {
                return Ownership::NO;
            }
        } catch (const CryptoException&) {
            // A spend key that is no point pays no one.
            return Ownership::NO;
        }
        return HasKey(KeyId(PubKeyOfSpendKey(address))) ? Ownership::SPENDABLE : Ownership::NO;
    }
    switch (ScriptOwnershipOf(target.AsScript(), ScriptContext::TOP, true)) {
        case ScriptOwnership::NO:
        case ScriptOwnership::INVALID:
            return Ownership::NO;
        case ScriptOwnership::WATCH_ONLY:
            return Ownership::WATCH_ONLY;
        case ScriptOwnership::SPENDABLE:
            return Ownership::SPENDABLE;
    }
    assert(false);
    std::abort();
}

// Classifies the script and descends through wrapped ones, with `context` saying what it is
// wrapped in. With `follow` false it is enough to hold the script that a hash names, which is what
// CanSolve asks; with true the inner script must be owned itself. INVALID marks a nesting or key
// form that could not be spent and is returned at once, past the watch-only test at the end.
ScriptOwnership LegacyScriptPubKeyMan::ScriptOwnershipOf(const CScript& script,
                                                         ScriptContext context, bool follow) const {
    LOCK(cs_KeyStore);
    std::vector<std::vector<unsigned char>> solutions;
    const OutputScriptType type = ClassifyOutputScript(script, solutions);
    ScriptOwnership result = ScriptOwnership::NO;
    const auto holds_key_bytes = [this](const std::vector<unsigned char>& bytes) {
        return HasKey(KeyId(Hash160OfBytes(bytes)));
    };

    switch (type) {
        case OutputScriptType::PUBKEY:
            // A version 0 witness takes only compressed keys, which are 33 bytes long. An
            // uncompressed key of 65 bytes makes the script unspendable even if the private key is
            // held.
            if (context == ScriptContext::WITNESS_V0 && solutions[0].size() != 33) {
                return ScriptOwnership::INVALID;
            }
            if (holds_key_bytes(solutions[0])) result = ScriptOwnership::SPENDABLE;
            break;
        case OutputScriptType::PUBKEYHASH: {
            const KeyId id(uint160::FromBytes(solutions[0]));
            if (context == ScriptContext::WITNESS_V0) {
                CPubKey pubkey;
                // The script gives only the hash, so the key's form can be judged only when the
                // store knows the key. An unknown key needs no test, as HasKey below rejects it.
                if (LookupPubKey(id, pubkey) && !pubkey.IsCompressed())
                    return ScriptOwnership::INVALID;
            }
            if (HasKey(id)) result = ScriptOwnership::SPENDABLE;
            break;
        }
        case OutputScriptType::SCRIPTHASH: {
            // Script hashes count only at the top level, and witness programs not inside a witness
            // script. Together these rules bound the recursion, the deepest case being a script
            // hash around a witness script hash around a plain script.
            if (context != ScriptContext::TOP) return ScriptOwnership::INVALID;
            CScript redeem;
            if (LookupScript(ScriptId(uint160::FromBytes(solutions[0])), redeem)) {
                result =
                    follow ? Larger(result, ScriptOwnershipOf(redeem, ScriptContext::P2SH, follow))
                           : ScriptOwnership::SPENDABLE;
            }
            break;
        }
        case OutputScriptType::MULTISIG: {
            // Bare multisig outputs are never spendable-owned.
            if (context == ScriptContext::TOP) break;
            // The first and last elements are the two counts, and the keys lie between them: a
            // 2-of-3 script gives five elements, of which 1 to 3 are keys.
            const std::vector<std::vector<unsigned char>> keys(solutions.begin() + 1,
                                                               solutions.end() - 1);
            if (context == ScriptContext::WITNESS_V0) {
                for (const auto& key : keys) {
                    if (key.size() != 33) return ScriptOwnership::INVALID;
                }
            }
            // Every key must be held, not just the number needed to sign. A 2-of-3 script with two
            // keys held is not owned, because others could spend it as well.
            if (std::all_of(keys.begin(), keys.end(), holds_key_bytes)) {
                result = ScriptOwnership::SPENDABLE;
            }
            break;
        }
        case OutputScriptType::WITNESS_V0_SCRIPTHASH: {
            if (context == ScriptContext::WITNESS_V0) return ScriptOwnership::INVALID;
            // A native witness output counts only if its program was stored before. Inside a
            // script hash the test is left out, since the program was found in the store on the
            // way here.
            if (context == ScriptContext::TOP && !HasScript(ScriptId(script))) break;
            // The witness program is the SHA256 of the script, and a ScriptId is the RIPEMD160 of
            // that hash. Hashing the program once more therefore gives the id under which the
            // script is stored.
            unsigned char witness_script_id[Ripemd160Hasher::OUTPUT_SIZE];
            Ripemd160Hasher()
                .Update(solutions[0].data(), solutions[0].size())
                .Finish(witness_script_id);
            CScript witness_script;
            const ScriptId witness_id(uint160::FromBytes(std::vector<unsigned char>(
                witness_script_id, witness_script_id + sizeof(witness_script_id))));
            if (LookupScript(witness_id, witness_script)) {
                result = follow
                             ? Larger(result, ScriptOwnershipOf(witness_script,
                                                                ScriptContext::WITNESS_V0, follow))
                             : ScriptOwnership::SPENDABLE;
            }
            break;
        }
        case OutputScriptType::WITNESS_V0_KEYHASH: {
            if (context == ScriptContext::WITNESS_V0) return ScriptOwnership::INVALID;
            if (context == ScriptContext::TOP && !HasScript(ScriptId(script))) break;
            // Always followed: the key-hash script is implied, never stored.
            const CScript key_script =
                DestinationToOutputScript(PKHash(uint160::FromBytes(solutions[0])));
            result =
                Larger(result, ScriptOwnershipOf(key_script, ScriptContext::WITNESS_V0, follow));
            break;
        }
        default:
            break;
    }

    // Watching is the weakest form of ownership and is considered only when nothing better was
    // found. The test runs at each level, so a watched inner script makes the script around it
    // count as watched too.
    if (result == ScriptOwnership::NO && m_watch_only_scripts.count(script)) {
        result = ScriptOwnership::WATCH_ONLY;
    }
    return result;
}

// ---------------------------------------------------------------------------
// Keychain key source

bool LegacyScriptPubKeyMan::GetKeyMetadataFor(const StealthAddress& address,
                                              std::optional<uint32_t>& mweb_index) const {
    LOCK(cs_KeyStore);
    // Found by the spend key alone. `mweb_index` is set to empty when the key is known but is no
    // MWEB key, and left as it was when the key is unknown.
    const auto it = m_key_metadata.find(KeyId(PubKeyOfSpendKey(address)));
    if (it == m_key_metadata.end()) return false;
    mweb_index = it->second.mweb_index;
    return true;
}

// Fails in a locked wallet and for keys that are only watched. LookupKey takes the wallet's lock
// and then the key store's, so the caller must not hold cs_KeyStore alone.
bool LegacyScriptPubKeyMan::GetPrivateKey(const uint160& key_id, LockedSecretKey& key) const {
    CKey found;
    if (!LookupKey(KeyId(key_id), found)) return false;
    key.Set(SecretKeyOf(found));
    return true;
}

// ---------------------------------------------------------------------------
// Signing

bool LegacyScriptPubKeyMan::CanSolve(const ScriptOrStealth& target, SignatureWorkData& data) const {
    if (target.IsStealthAddress()) {
        return OwnershipMatches(IsMine(target), Ownership::SPENDABLE);
    }
    const ScriptOwnership ownership =
        ScriptOwnershipOf(target.AsScript(), ScriptContext::TOP, false);
    if (ownership == ScriptOwnership::WATCH_ONLY || ownership == ScriptOwnership::SPENDABLE) {
        return true;
    }
    // The last resort for scripts the wallet does not own as a whole, such as a multisig with some
    // keys held. After a trial run with placeholder signatures, a single signature under a key
    // held here is enough for the answer true.
    BuildInputSignature(*this, DummyCreator72, target.AsScript(), data);
    for (const auto& [id, signature] : data.signatures) {
        if (HasKey(id)) return true;
    }
    return false;
}

bool LegacyScriptPubKeyMan::SignTransactionInputs(CMutableTransaction& tx,
                                                  const std::map<COutPoint, Coin>& coins,
                                                  int sighash_type,
                                                  std::map<int, std::string>& errors) const {
    return SignAllInputs(tx, *this, coins, sighash_type, errors);
}

MessageSignResult LegacyScriptPubKeyMan::SignMessageWithKey(const std::string& message,
                                                            const PKHash& pkhash,
                                                            std::string& signature) const {
    CKey key;
    if (!LookupKey(KeyId(pkhash), key)) return MessageSignResult::PrivateKeyNotAvailable;
    return SignMessageText(key, message, signature) ? MessageSignResult::Ok
                                                    : MessageSignResult::SigningFailed;
}

// Works through the inputs, then the outputs, and changes `psbt` as it goes, so inputs handled
// before an error return keep what was added. Without `sign` the private keys are hidden from the
// signing code, which then adds only public data; without `bip32derivs` the key origins are hidden
// too.
TxErrorCode LegacyScriptPubKeyMan::FillPsbt(PartiallySignedTx& psbt, int sighash_type, bool sign,
                                            bool bip32derivs, int* n_signed) const {
    if (n_signed) *n_signed = 0;
    if (!psbt.tx) return TxErrorCode::PsbtMalformed;
    const HidingSigningProvider provider(this, !sign, !bip32derivs);
    for (size_t i = 0; i < psbt.tx->vin.size(); ++i) {
        // The record is fetched with a checked access: a transaction with more inputs than records
        // throws instead of reading past the end.
        const PsbtInputRecord& input = psbt.inputs.at(i);
        if (input.HasFinalScripts()) continue;
        if (sign && input.sighash_type > 0 && input.sighash_type != sighash_type) {
            return TxErrorCode::SighashMismatch;
        }
        // The full previous transaction must contain the output that the input names. An input
        // with neither a previous transaction nor a witness output is skipped, as there is nothing
        // to sign against.
        if (input.non_witness_utxo) {
            if (psbt.tx->vin[i].prevout.n >= input.non_witness_utxo->vout.size()) {
                return TxErrorCode::InputsMissing;
            }
        } else if (input.witness_utxo.IsNull()) {
            continue;
        }
        SignatureWorkData missing;
        SignOnePsbtInput(provider, psbt, i, sighash_type, &missing, false);
        if (!n_signed) continue;
        // Without signing, an input counts when it ends complete or when a
        // signature it lacks is one this store holds the key for: an input
        // of someone else's keys is not one the wallet could sign.
        const bool counts =
            psbt.inputs.at(i).HasFinalScripts() ||
            (!sign && std::any_of(missing.unsigned_keys.begin(), missing.unsigned_keys.end(),
                                  [&](const KeyId& id) { return HasKey(id); }));
        if (counts) ++*n_signed;
    }
    // For outputs the private keys are hidden in any case, because only scripts, public keys and
    // origins are filled in there.
    const HidingSigningProvider public_provider(this, true, !bip32derivs);
    for (size_t i = 0; i < psbt.tx->vout.size(); ++i) {
        UpdatePsbtOutputRecord(public_provider, psbt, i);
    }
    return TxErrorCode::Ok;
}

// ---------------------------------------------------------------------------
// Imports

bool LegacyScriptPubKeyMan::ImportScriptSet(const std::set<CScript>& scripts, int64_t timestamp) {
    // Stops at the first refused script, with the earlier ones stored; taking those out of memory
    // is the work of MarkForImport and PutBackImport. Scripts that are already held keep the time
    // they have.
    WalletRecordBatch batch(m_storage.Database());
    for (const CScript& script : scripts) {
        const ScriptId id(script);
        if (HasScript(id)) {
            LogWithWalletName(
                "Already have script %s, skipping\n",
                BytesToHex(std::span<const unsigned char>(script.data(), script.size())));
            continue;
        }
        if (!AddScriptWithBatch(batch, script)) return false;
        // The time is entered under the script's id in memory. A timestamp of 0 or less leaves
        // both this and the first-key time alone.
        if (timestamp > 0) m_watch_metadata[id].create_time = timestamp;
    }
    if (timestamp > 0) UpdateFirstKeyTime(timestamp);
    return true;
}

bool LegacyScriptPubKeyMan::ImportSecretKeys(const std::map<KeyId, CKey>& privkey_map,
                                             int64_t timestamp) {
    struct NewKey {
        // Refers to the key in the caller's map instead of copying the secret, so these entries
        // must not outlive `privkey_map`.
        const CKey& key;
        CPubKey pubkey;
        KeyMetadataRecord meta;
        std::vector<unsigned char> secret;
    };
    WalletRecordBatch batch(m_storage.Database());
    // The records of every key or of none, and memory changed only once they
    // are stored: a refused import leaves the wallet as it was. Inside a
    // transaction someone else opened, each key enters memory with its
    // records, so that memory and file still agree.
    const bool own_txn = batch.BeginDbTxn();
    std::vector<NewKey> stored;
    for (const auto& [id, key] : privkey_map) {
        const CPubKey pubkey = key.DerivePubKey();
        assert(key.VerifyPubKey(pubkey));
        // A key already held is skipped together with its metadata, so a later timestamp does not
        // replace the time it was first known by.
        if (HasKey(id)) {
            LogWithWalletName(
                "Already have key with pubkey %s, skipping\n",
                BytesToHex(std::span<const unsigned char>(pubkey.data(), pubkey.size())));
            continue;
        }
        // Metadata imported before (an origin with the public key) is kept.
        const auto known = m_key_metadata.find(id);
        NewKey entry{
            key, pubkey, known != m_key_metadata.end() ? known->second : KeyMetadataRecord(), {}};
        entry.meta.create_time = timestamp;
        if (!WriteNewKeyRecords(batch, key, pubkey, entry.meta, entry.secret)) {
            if (own_txn) (void)batch.AbortDbTxn();
            return false;
        }
        stored.push_back(std::move(entry));
        if (!own_txn) {
            m_key_metadata[id] = stored.back().meta;
            EnterNewKey(key, pubkey, stored.back().secret);
            UpdateFirstKeyTime(timestamp);
        }
    }
    if (!own_txn) return true;
    // A failed commit returns before the loop below, so none of the keys has entered memory.
    if (!batch.CommitDbTxn()) return false;
    for (const NewKey& entry : stored) {
        m_key_metadata[KeyId(entry.pubkey)] = entry.meta;
        EnterNewKey(entry.key, entry.pubkey, entry.secret);
        UpdateFirstKeyTime(timestamp);
    }
    return true;
}

// Stores the origins first and then watches the keys in the order of `ordered_ids`, which also
// decides the order of their pool indexes. An id without a public key in `pubkey_map` is passed
// over, and a key already known is neither watched again nor pooled. A refused pool record throws,
// while other refusals give false.
bool LegacyScriptPubKeyMan::ImportWatchPubKeys(
    const std::vector<KeyId>& ordered_ids, const std::map<KeyId, CPubKey>& pubkey_map,
    const std::map<KeyId, std::pair<CPubKey, KeyOrigin>>& key_origins, bool add_keypool,
    bool internal, int64_t timestamp) {
    WalletRecordBatch batch(m_storage.Database());
    for (const auto& [id, entry] : key_origins) {
        if (!AddKeyOriginWithBatch(batch, entry.first, entry.second)) return false;
    }
    for (const KeyId& id : ordered_ids) {
        const auto found = pubkey_map.find(id);
        if (found == pubkey_map.end()) continue;
        const CPubKey& pubkey = found->second;
        CPubKey known;
        if (LookupPubKey(id, known)) {
            LogWithWalletName(
                "Already have pubkey %s, skipping\n",
                BytesToHex(std::span<const unsigned char>(known.data(), known.size())));
            continue;
        }
        // Watching the pay-to-key script also records the public key, so LookupPubKey finds it.
        // This has to precede the pool entry, because ReserveKeyFromKeyPool throws for a key the
        // store does not know.
        if (!AddWatchOnlyScriptWithBatch(batch, PubKeyOutputScript(pubkey), timestamp)) {
            return false;
        }
        // Only the time is set, so an origin entered by the first loop stays.
        m_key_metadata[id].create_time = timestamp;
        if (add_keypool) {
            AddKeypoolPubkeyWithDB(pubkey, internal ? KeyPurpose::INTERNAL : KeyPurpose::EXTERNAL,
                                   batch);
            AddressAvailabilityChanged();
        }
    }
    return true;
}

bool LegacyScriptPubKeyMan::ImportOutputScripts(const std::set<ScriptOrStealth>& scripts,
                                                bool have_solving_data, int64_t timestamp) {
    WalletRecordBatch batch(m_storage.Database());
    for (const ScriptOrStealth& entry : scripts) {
        if (entry.IsStealthAddress()) continue;
        // With solving data present, a script that the wallet already owns or watches needs no
        // watching. That is why this belongs after the import of the keys and scripts: run
        // earlier, it would watch scripts that turn out to be spendable.
        if (!have_solving_data || IsMine(entry) == Ownership::NO) {
            if (!AddWatchOnlyScriptWithBatch(batch, entry.AsScript(), timestamp)) return false;
        }
    }
    return true;
}

// Starts from the metadata already known, so a creation time or seed id is kept, and replaces the
// origin and the path text derived from it. Memory changes only after the record is written.
bool LegacyScriptPubKeyMan::AddKeyOriginWithBatch(WalletRecordBatch& batch, const CPubKey& pubkey,
                                                  const KeyOrigin& origin) {
    LOCK(cs_KeyStore);
    const KeyId id(pubkey);
    KeyMetadataRecord meta = Find(m_key_metadata, id).value_or(KeyMetadataRecord());
    std::memcpy(meta.key_origin.fingerprint, origin.fingerprint, 4);
    meta.key_origin.path = origin.path;
    meta.origin_known = true;
    meta.hdKeypath = WriteKeyPath(origin.path);
    if (!batch.WriteKeyMetadata(meta, pubkey, true)) return false;
    m_key_metadata[id] = std::move(meta);
    return true;
}

// Notes how things stand for whatever an import of these keys and scripts can change, including
// what each key implies. It has to be called before the import begins; PutBackImport then restores
// from it. Invalid public keys are left out.
LegacyScriptPubKeyMan::ImportMark LegacyScriptPubKeyMan::MarkForImport(
    const std::vector<CPubKey>& pubkeys, const std::vector<CScript>& scripts) const {
    ImportMark mark;
    std::vector<CPubKey> keys = pubkeys;
    std::set<CScript> touched(scripts.begin(), scripts.end());
    for (const CScript& script : scripts) {
        std::vector<std::vector<unsigned char>> solutions;
        if (ClassifyOutputScript(script, solutions) == OutputScriptType::PUBKEY) {
            // A pay-to-key script brings its public key along when it is watched, so that key's
            // entries have to be noted as well.
            keys.emplace_back(solutions[0]);
        }
    }
    for (const CPubKey& pubkey : keys) {
        if (!pubkey.IsValid()) continue;
        const KeyId id(pubkey);
        if (!key_map.count(id) && !m_crypted_keys.count(id)) mark.new_keys.push_back(id);
        mark.key_metadata.emplace(id, Find(m_key_metadata, id));
        mark.watch_pubkeys.emplace(id, Find(m_watch_pubkeys, id));
        mark.pool_index.emplace(id, Find(m_pool_index_by_key, id));
        // The three scripts that adding a key can store, watch or stop watching: pay-to-key-hash,
        // pay-to-key and the witness key hash.
        touched.insert(KeyHashScript(pubkey));
        touched.insert(PubKeyOutputScript(pubkey));
        touched.insert(DestinationToOutputScript(WitnessV0KeyHash(id)));
    }
    for (const CScript& script : touched) {
        const ScriptId id(script);
        if (!script_map.count(id)) mark.new_scripts.push_back(id);
        mark.watch_metadata.emplace(id, Find(m_watch_metadata, id));
        mark.watch_only.emplace(script, m_watch_only_scripts.count(script) > 0);
    }
    mark.max_keypool_index = m_max_keypool_index;
    mark.first_key_time = m_first_key_time;
    mark.had_watch_only = !m_watch_only_scripts.empty();
    return mark;
}

// Restores memory only; the records have to be taken back through the caller's database
// transaction. Keys and scripts held before the import are not in the lists of new ones and so
// remain.
void LegacyScriptPubKeyMan::PutBackImport(const ImportMark& mark) {
    for (const KeyId& id : mark.new_keys) {
        key_map.erase(id);
        m_crypted_keys.erase(id);
    }
    for (const auto& [id, before] : mark.key_metadata) RestoreMetadata(id, before);
    for (const auto& [id, before] : mark.watch_pubkeys) {
        PutBackEntry(m_watch_pubkeys, id, before);
    }
    for (const auto& [id, before] : mark.pool_index) {
        PutBackEntry(m_pool_index_by_key, id, before);
    }
    for (std::set<int64_t>* pool :
         {&set_internal_keypool, &setExternalKeyPool, &set_pre_split_keypool, &set_mweb_keypool}) {
        // New pool entries are numbered above the old maximum, so cutting each pool there removes
        // just those. With 41 as the mark, an import that added 42 and 43 loses both and 41 stays.
        pool->erase(pool->upper_bound(mark.max_keypool_index), pool->end());
    }
    m_max_keypool_index = mark.max_keypool_index;
    for (const ScriptId& id : mark.new_scripts) script_map.erase(id);
    for (const auto& [id, before] : mark.watch_metadata) {
        PutBackEntry(m_watch_metadata, id, before);
    }
    for (const auto& [script, watched] : mark.watch_only) {
        if (watched) {
            m_watch_only_scripts.insert(script);
        } else {
            m_watch_only_scripts.erase(script);
        }
    }
    m_first_key_time = mark.first_key_time;
    NoteScriptsChanged();
    // Announced only when the wallet changes between having watched scripts and having none, not
    // for each script put back.
    if (mark.had_watch_only != !m_watch_only_scripts.empty()) WatchOnlyChanged(mark.had_watch_only);
}
