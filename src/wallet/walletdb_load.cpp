// Loading a wallet file: the record reader and the whole-file walks.
#include <crypto/aes.h>
#include <hash.h>
#include <key_io.h>
#include <mw/models/wallet/Coin.h>
#include <outputtype.h>
#include <util/bip32.h>
#include <util/check.h>
#include <util/string.h>
#include <util/system.h>
#include <wallet/crypter.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string>

namespace {

constexpr int32_t NEWEST_WALLET_VERSION = 210000;
constexpr int32_t CLIENT_VERSION = 210300;
constexpr uint32_t HARDENED_BIT = 0x80000000;
// Order positions count a wallet's transactions from 0: one beyond this is
// damage, and the renumbering after a load and every new transaction add to
// the stored ones.
constexpr int64_t MAX_ORDER_POSITION = int64_t{1} << 62;

// An encrypted private key: its 32-byte secret padded to three cipher
// blocks.
constexpr size_t ENCRYPTED_SECRET_SIZE = WALLET_CRYPTO_KEY_SIZE + AES_BLOCKSIZE;

// A legacy record met by a descriptor wallet: nothing to apply it to.
class NoLegacyManager : public std::runtime_error {
public:
    NoLegacyManager()
        : std::runtime_error(
              "Error reading wallet database: legacy record in a descriptor wallet") {}
};

LegacyScriptPubKeyMan& LegacyManagerFor(CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    LegacyScriptPubKeyMan* manager = wallet.GetOrCreateLegacyKeyManager();
    if (manager == nullptr) throw NoLegacyManager();
    return *manager;
}

// Hashed as one run of bytes, without joining them in locked memory first.
uint256 CheckHashOf(const CPubKey& pubkey, const SecureBytes& privkey) {
    uint256 hash;
    Hash256Hasher()
        .Write(std::span<const unsigned char>(pubkey.begin(), pubkey.end()))
        .Write(privkey)
        .Finish(std::span<unsigned char>(hash.begin(), hash.end()));
    return hash;
}

// A plain key record's public key (next in `key`), private key and check
// hash (in `value`). A descriptor key's check hash is required; a legacy
// key's may be missing or null, and then LoadDer compares the pair instead.
bool ReadPlainKey(CDataStream& key, CDataStream& value, bool hash_required, CWalletScanState& state,
                  CPubKey& pubkey, CKey& secret, std::string& error) {
    key >> pubkey;
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: CPubKey corrupt";
        return false;
    }
    ++state.m_key_count;
    SecureBytes& privkey = state.m_private_key_scratch;
    UnserializeSecureBytesChunked(value, privkey);
    uint256 check_hash;
    if (hash_required || !value.empty()) value >> check_hash;
    const bool hash_checked = hash_required || !check_hash.IsNull();
    if (hash_checked && CheckHashOf(pubkey, privkey) != check_hash) {
        error = "Error reading wallet database: CPubKey/CPrivKey corrupt";
        return false;
    }
    if (!secret.LoadDer(privkey, pubkey, hash_checked)) {
        error = "Error reading wallet database: CPrivKey corrupt";
        return false;
    }
    return true;
}

// The chain counters a "keymeta" record implies, and the highest position
// of each chain of its seed. False with `error` on a path the HD chains
// never produce. ChainPositionOf reads a record the same way.
bool NoteChainOfMetadata(const KeyMetadataRecord& meta, CWalletScanState& state,
                         std::string& error) {
    if (meta.version < KeyMetadataRecord::VERSION_WITH_HDDATA || meta.seed_key_id.IsNull() ||
        meta.hdKeypath.empty()) {
        return true;
    }
    bool internal = false;
    bool receiving = false;
    uint32_t index = 0;
    if (meta.hdKeypath != "s" && meta.hdKeypath != "m" && !meta.mweb_index) {
        std::vector<uint32_t> path;
        if (meta.origin_known) {
            path = meta.key_origin.path;
        } else if (!ParseKeyPath(meta.hdKeypath, path)) {
            error = "Error reading wallet database: keymeta with invalid HD keypath";
            return false;
        }
        if (path.size() != 3) {
            error = "Error reading wallet database: keymeta found with unexpected path";
            return false;
        }
        if (path[0] != HARDENED_BIT) {
            error = StringFormat(
                "Unexpected path index of 0x%08x (expected 0x80000000) for the element at index 0",
                path[0]);
            return false;
        }
        if (path[1] != HARDENED_BIT && path[1] != (HARDENED_BIT | 1) &&
            path[1] != (HARDENED_BIT | 100)) {
            error = StringFormat(
                "Unexpected path index of 0x%08x (expected 0x80000000 or "
                "0x80000001) for the element at index 1",
                path[1]);
            return false;
        }
        if ((path[2] & HARDENED_BIT) == 0) {
            error = StringFormat(
                "Unexpected path index of 0x%08x (expected to be greater than or equal to "
                "0x80000000)",
                path[2]);
            return false;
        }
        internal = path[1] == (HARDENED_BIT | 1);
        receiving = path[1] == HARDENED_BIT;
        index = path[2] & ~HARDENED_BIT;
    }
    auto [it, inserted] = state.m_chains_by_seed.try_emplace(meta.seed_key_id);
    CWalletScanState::SeedKeys& keys = it->second;
    HDChain& chain = keys.chain;
    if (inserted) {
        chain.Reset();
        chain.version = HDChain::VERSION_HD_BASE;
        chain.seed_id = meta.seed_key_id;
    }
    const auto raise = [](std::optional<uint32_t>& highest, uint32_t position) {
        highest = std::max(highest.value_or(0), position);
    };
    if (meta.mweb_index) {
        chain.version = std::max(chain.version, HDChain::VERSION_MWEB_SCAN_KEY);
        chain.mweb_counter = std::max(chain.mweb_counter, *meta.mweb_index);
        raise(keys.highest_mweb, *meta.mweb_index);
    } else if (internal) {
        chain.version = std::max(chain.version, HDChain::VERSION_HD_CHAIN_SPLIT);
        chain.internal_counter = std::max(chain.internal_counter, index);
        raise(keys.highest_change, index);
    } else {
        chain.external_counter = std::max(chain.external_counter, index);
        if (receiving) raise(keys.highest_receiving, index);
    }
    return true;
}

// One reader per record type or family. Each decodes the record whose type
// was read off `key` and applies it to the wallet, or notes it in `state`
// for what needs every record first. False when the record fails, with the
// reason in `error` when one is known. The caller holds wallet.cs_wallet
// (clang sees no call through the table below, so each reader states it).
using RecordReader = bool (*)(CWallet& wallet, const std::string& type, CDataStream& key,
                              CDataStream& value, CWalletScanState& state, std::string& error);

bool ReadNameRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                    CWalletScanState&, std::string&) REQUIRES(wallet.cs_wallet) {
    std::string address, label;
    key >> address;
    value >> label;
    wallet.m_address_book[AddressTextToDestination(address)].SetLabel(label);
    return true;
}

bool ReadPurposeRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                       CWalletScanState&, std::string&) REQUIRES(wallet.cs_wallet) {
    std::string address, purpose;
    key >> address;
    value >> purpose;
    wallet.m_address_book[AddressTextToDestination(address)].purpose = purpose;
    return true;
}

bool ReadDestDataRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                        CWalletScanState&, std::string&) REQUIRES(wallet.cs_wallet) {
    std::string address, data_key, data_value;
    key >> address >> data_key;
    value >> data_value;
    wallet.LoadDestDataRecord(AddressTextToDestination(address), data_key, data_value);
    return true;
}

bool ReadTxRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                  CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    uint256 key_id;
    key >> key_id;
    // A crash between a re-keyed record's rewrite and the erase of its old
    // entry leaves the transaction stored twice. The record under its own
    // id wins; FillLoadedTx queued the other for erasing.
    bool stale_copy = false;
    // Run by LoadTxIntoMap under the lock this function holds (checked at
    // run time: clang sees no call through a std::function).
    const bool loaded = wallet.LoadTxIntoMap([&](CWalletTx& wtx, bool new_tx) {
        AssertLockHeld(wallet.cs_wallet);
        if (!FillLoadedTx(wtx, new_tx, value, key_id, state, error)) return false;
        // Only a record stored under another id (queued for erasing) can
        // meet a copy of itself.
        if (state.m_tx_records_to_erase.empty()) return true;
        const uint256 own_id = wtx.GetHash();
        wallet.EnterDeferredEntries();
        if (wallet.mapWallet.count(own_id) == 0) return true;
        wallet.LogWithWalletName(
            "Transaction %s is stored twice; the record under another id is dropped\n",
            own_id.ToHex());
        if (own_id != key_id) {
            stale_copy = true;
            return false;
        }
        wallet.ForgetRemovedTxs({own_id});
        return true;
    });
    return loaded || stale_copy;
}

bool ReadMwebCoinRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream& value,
                        CWalletScanState&, std::string&) REQUIRES(wallet.cs_wallet) {
    mw::Coin coin;
    coin.Unserialize(value);
    wallet.m_mweb_wallet->LoadCoinRecord(coin);
    return true;
}

bool ReadWatchScriptRecord(CWallet& wallet, const std::string&, CDataStream& key,
                           CDataStream& value, CWalletScanState& state, std::string&)
    REQUIRES(wallet.cs_wallet) {
    ++state.m_watch_script_count;
    CScript script;
    UnserializeScriptChunked(key, script);
    const uint8_t flag = ReadU8(value);
    if (flag == '1') LegacyManagerFor(wallet).LoadWatchOnlyScript(script);
    return true;
}

bool ReadKeyRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                   CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    if (state.m_queue_plain_keys) {
        LegacyScriptPubKeyMan& manager = LegacyManagerFor(wallet);
        if (std::pair<CPubKey, CKey>* slot = manager.NewQueuedKey()) {
            if (ReadPlainKey(key, value, false, state, slot->first, slot->second, error)) {
                return true;
            }
            manager.DropNewestQueuedKey();
            return false;
        }
    }
    CPubKey pubkey;
    CKey secret;
    if (!ReadPlainKey(key, value, false, state, pubkey, secret, error)) return false;
    if (!LegacyManagerFor(wallet).LoadKey(secret, pubkey)) {
        error = "Error reading wallet database: LegacyScriptPubKeyMan::LoadKey failed";
        return false;
    }
    return true;
}

bool ReadMasterKeyRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                         CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    uint32_t id = 0;
    key >> id;
    CMasterKey master_key;
    master_key.ReadFromStream(value);
    // What a passphrase's derivation opens: an encrypted 32-byte key under
    // an 8-byte salt. Another record no passphrase opens, and the wallet
    // would only ever say the passphrase was wrong.
    if (master_key.vchKeyCiphertext.size() != ENCRYPTED_SECRET_SIZE ||
        master_key.vchDeriveSalt.size() != WALLET_CRYPTO_SALT_SIZE) {
        error = StringFormat(
            "Error reading wallet database: mkey record %u with an encrypted key of %u bytes "
            "and a salt of %u",
            id, master_key.vchKeyCiphertext.size(), master_key.vchDeriveSalt.size());
        return false;
    }
    if (wallet.m_master_keys.count(id)) {
        error = StringFormat("Error reading wallet database: duplicate CMasterKey id %u", id);
        return false;
    }
    wallet.AddMasterKey(id, master_key);
    wallet.m_master_key_max_id = std::max(wallet.m_master_key_max_id, id);
    return true;
}

bool ReadCryptedKeyRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                          CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    CPubKey pubkey;
    key >> pubkey;
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: CPubKey corrupt";
        return false;
    }
    std::vector<unsigned char> secret;
    UnserializeByteVectorChunked(value, secret);
    if (!value.empty()) {
        uint256 checksum;
        value >> checksum;
        if (Sha256dOfBytes(secret) != checksum) {
            error = "Error reading wallet database: Crypted key corrupt";
            return false;
        }
    }
    if (secret.size() != ENCRYPTED_SECRET_SIZE) {
        error = StringFormat(
            "Error reading wallet database: ckey record with an encrypted key of %u bytes",
            secret.size());
        return false;
    }
    ++state.m_crypted_key_count;
    if (!LegacyManagerFor(wallet).LoadCryptedKey(pubkey, secret, false)) {
        error = "Error reading wallet database: LegacyScriptPubKeyMan::LoadCryptedKey failed";
        return false;
    }
    state.m_is_encrypted = true;
    return true;
}

bool ReadKeyMetadataRecord(CWallet& wallet, const std::string&, CDataStream& key,
                           CDataStream& value, CWalletScanState& state, std::string& error)
    REQUIRES(wallet.cs_wallet) {
    CPubKey pubkey;
    key >> pubkey;
    KeyMetadataRecord meta;
    meta.ReadFromStream(value);
    ++state.m_key_metadata_count;
    // A record that does not load leaves no metadata behind: a path no
    // chain produces would reach the key-origin upgrade at the next unlock.
    if (!NoteChainOfMetadata(meta, state, error)) return false;
    if (!state.m_queue_plain_keys) {
        LegacyManagerFor(wallet).LoadKeyMetadataRecord(KeyId(pubkey), meta);
    } else {
        LegacyManagerFor(wallet).QueueKeyMetadataRecord(KeyId(pubkey), std::move(meta));
    }
    return true;
}

bool ReadWatchMetadataRecord(CWallet& wallet, const std::string&, CDataStream& key,
                             CDataStream& value, CWalletScanState& state, std::string&)
    REQUIRES(wallet.cs_wallet) {
    CScript script;
    UnserializeScriptChunked(key, script);
    KeyMetadataRecord meta;
    meta.ReadFromStream(value);
    ++state.m_key_metadata_count;
    LegacyManagerFor(wallet).LoadScriptMetadataRecord(ScriptId(script), meta);
    return true;
}

bool ReadDefaultKeyRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream& value,
                          CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    CPubKey pubkey;
    value >> pubkey;
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: Default Key corrupt";
        return false;
    }
    return true;
}

// The flags of an entry that claims more than one pool, or null.
const char* TwoPoolsOf(const KeyPoolEntry& entry) {
    if (entry.pre_split && entry.internal && entry.mweb) return "pre-split, internal and MWEB";
    if (entry.internal && entry.mweb) return "internal and MWEB";
    if (entry.pre_split && entry.internal) return "pre-split and internal";
    if (entry.pre_split && entry.mweb) return "pre-split and MWEB";
    return nullptr;
}

bool ReadPoolRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                    CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    int64_t index = 0;
    key >> index;
    KeyPoolEntry entry;
    entry.ReadFromStream(value);
    // Neither is written by the wallet; an entry without a key would reach
    // the pool's readers, and -1 means "no index" to a reservation.
    if (!entry.vchPubKey.IsValid() || index < 0) {
        error = StringFormat(
            "Error reading wallet database: keypool entry %d without a valid public key or index",
            index);
        return false;
    }
    // The wallet writes an entry of one pool: a reservation from the pool
    // its flags put it in would refuse it for the other flag.
    if (const char* flags = TwoPoolsOf(entry)) {
        error = StringFormat(
            "Error reading wallet database: keypool entry %d claims two pools (%s)", index, flags);
        state.m_refused_state = true;
        return false;
    }
    LegacyScriptPubKeyMan& manager = LegacyManagerFor(wallet);
    if (!manager.LoadPoolEntry(index, entry)) {
        error = StringFormat(
            "Error reading wallet database: keypool entry %d holds the key of keypool entry %d",
            index, manager.PoolIndexOfKey(KeyId(entry.vchPubKey)).value_or(-1));
        state.m_refused_state = true;
        return false;
    }
    state.m_pool_keys.push_back({index, KeyId(entry.vchPubKey), PoolKindOf(entry)});
    return true;
}

bool ReadScriptRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                      CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    uint160 script_id;
    key >> script_id;
    CScript script;
    UnserializeScriptChunked(value, script);
    if (!LegacyManagerFor(wallet).LoadCScript(script)) {
        error = "Error reading wallet database: LegacyScriptPubKeyMan::LoadCScript failed";
        return false;
    }
    return true;
}

bool ReadOrderPosNextRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream& value,
                            CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    int64_t position = 0;
    value >> position;
    if (position < 0 || position > MAX_ORDER_POSITION) {
        error = StringFormat(
            "Error reading wallet database: orderposnext record of a position the wallet never "
            "writes (%d)",
            position);
        return false;
    }
    wallet.m_next_order_position = position;
    return true;
}

bool ReadHDChainRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream& value,
                       CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    HDChain chain;
    chain.ReadFromStream(value);
    // The secret every MWEB output is scanned with: a multiplier the
    // keychain trusts to be a key.
    if (chain.mweb_scan_key && !CKey::IsValidSecret(chain.mweb_scan_key->data())) {
        error =
            "Error reading wallet database: hdchain record with an MWEB scan secret that is no "
            "secret key";
        return false;
    }
    LegacyManagerFor(wallet).LoadHDChainRecord(chain);
    return true;
}

bool ReadFlagsRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream& value,
                     CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    uint64_t flags = 0;
    value >> flags;
    if (!wallet.LoadWalletFlagWord(flags)) {
        error = "Error reading wallet database: Unknown non-tolerable wallet flags found";
        return false;
    }
    return true;
}

bool ReadOldKeyRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream&,
                      CWalletScanState&, std::string& error) REQUIRES(wallet.cs_wallet) {
    error = "Found unsupported 'wkey' record, try loading with version 0.18";
    return false;
}

// "activeexternalspk" and "activeinternalspk".
bool ReadActiveManagerRecord(CWallet& wallet, const std::string& type, CDataStream& key,
                             CDataStream& value, CWalletScanState& state, std::string& error)
    REQUIRES(wallet.cs_wallet) {
    const uint8_t type_byte = ReadU8(key);
    uint256 id;
    value >> id;
    // The byte is an OutputType, which every use of it switches over.
    if (type_byte > static_cast<uint8_t>(OutputType::MWEB)) {
        error =
            StringFormat("Error reading wallet database: %s record of an unknown output type %u",
                         type, static_cast<unsigned>(type_byte));
        return false;
    }
    const OutputType output_type = static_cast<OutputType>(type_byte);
    auto& managers = type == DBKeys::ACTIVEINTERNALSPK ? state.m_active_internal_managers
                                                       : state.m_active_external_managers;
    if (!managers.emplace(output_type, id).second) {
        error = "Multiple ScriptPubKeyMans specified for a single type";
        return false;
    }
    return true;
}

bool ReadDescriptorRecord(CWallet& wallet, const std::string&, CDataStream& key, CDataStream& value,
                          CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    uint256 id;
    key >> id;
    WalletDescriptor descriptor;
    descriptor.ReadFromStream(value);
    // Legacy records came first (in an SQLite file they may): the two kinds
    // of manager never share a wallet, nor a manager's id.
    if (wallet.FindLegacyKeyManager()) {
        error = "Error reading wallet database: descriptor record in a wallet with legacy keys";
        return false;
    }
    // A range starting at the last position a record holds holds none.
    if (!descriptor.HasWrittenRange() ||
        descriptor.range_start == std::numeric_limits<int32_t>::max()) {
        error = StringFormat(
            "Error reading wallet database: descriptor %s has a range the wallet never writes "
            "(positions %d to %d, next %d)",
            descriptor.descriptor->ToText(), descriptor.range_start, descriptor.range_end,
            descriptor.next_index);
        return false;
    }
    // Written from a signed time; the first key time and the rescan window
    // are computed with it as one.
    if (descriptor.creation_time > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        error = StringFormat(
            "Error reading wallet database: walletdescriptor record of %s with a creation time "
            "the wallet never writes (%u)",
            descriptor.descriptor->ToText(), descriptor.creation_time);
        return false;
    }
    state.m_xpub_caches.try_emplace(id);
    wallet.LoadDescriptorKeyManager(id, descriptor);
    return true;
}

bool ReadDescriptorCacheRecord(CWallet& wallet, const std::string&, CDataStream& key,
                               CDataStream& value, CWalletScanState& state, std::string& error)
    REQUIRES(wallet.cs_wallet) {
    uint256 id;
    uint32_t key_index = 0;
    key >> id >> key_index;
    std::optional<uint32_t> derivation_index;
    if (key.size() >= 4) derivation_index = ReadLE<uint32_t>(key);
    std::vector<unsigned char> encoded;
    UnserializeByteVectorChunked(value, encoded);
    // Only the stored bytes are read: another length is no extended key.
    if (encoded.size() != BIP32_EXTKEY_SIZE) {
        error = "Error reading wallet database: descriptor cache entry of a wrong size";
        return false;
    }
    ExtPublicKey xpub;
    xpub.Decode74(encoded.data());
    // The wallet caches only keys it derived, compressed ones: the digest
    // and the derivations take the cache's keys as such. Whether the key is
    // a point is left to them (a derivation from a key off the curve fails,
    // the check against the private keys or the digest refuses it): a test
    // here would cost a square root per entry.
    if (!xpub.pubkey.IsCompressed()) {
        error = StringFormat(
            "Error reading wallet database: walletdescriptorcache record of descriptor %s "
            "without a compressed public key",
            id.ToHex());
        return false;
    }
    DescriptorXpubCache& cache = state.m_xpub_caches[id];
    if (derivation_index) {
        cache.StoreDerivedXpub(key_index, *derivation_index, xpub);
    } else {
        cache.StoreParentXpub(key_index, xpub);
    }
    return true;
}

bool ReadDescriptorCacheDigestRecord(CWallet& wallet, const std::string&, CDataStream& key,
                                     CDataStream& value, CWalletScanState& state, std::string&)
    REQUIRES(wallet.cs_wallet) {
    uint256 id, digest;
    key >> id;
    value >> digest;
    state.m_cache_digests[id] = digest;
    return true;
}

bool ReadDescriptorKeyRecord(CWallet& wallet, const std::string&, CDataStream& key,
                             CDataStream& value, CWalletScanState& state, std::string& error)
    REQUIRES(wallet.cs_wallet) {
    uint256 id;
    key >> id;
    CPubKey pubkey;
    CKey secret;
    if (!ReadPlainKey(key, value, true, state, pubkey, secret, error)) return false;
    state.m_descriptor_plain_keys.try_emplace({id, KeyId(pubkey)}, secret);
    return true;
}

bool ReadDescriptorCryptedKeyRecord(CWallet& wallet, const std::string&, CDataStream& key,
                                    CDataStream& value, CWalletScanState& state, std::string& error)
    REQUIRES(wallet.cs_wallet) {
    uint256 id;
    CPubKey pubkey;
    key >> id >> pubkey;
    if (!pubkey.IsValid()) {
        error = "Error reading wallet database: CPubKey corrupt";
        return false;
    }
    std::vector<unsigned char> secret;
    UnserializeByteVectorChunked(value, secret);
    // The record has no checksum: its length is all there is to check
    // before an unlock.
    if (secret.size() != ENCRYPTED_SECRET_SIZE) {
        error = StringFormat(
            "Error reading wallet database: walletdescriptorckey record with an encrypted key of "
            "%u bytes",
            secret.size());
        return false;
    }
    ++state.m_crypted_key_count;
    state.m_descriptor_encrypted_keys.try_emplace({id, KeyId(pubkey)}, pubkey, secret);
    state.m_is_encrypted = true;
    return true;
}

// Records read on their own elsewhere, or no longer used.
bool ReadPassedOverRecord(CWallet& wallet, const std::string&, CDataStream&, CDataStream&,
                          CWalletScanState&, std::string&) REQUIRES(wallet.cs_wallet) {
    return true;
}

// The reader of each type the loader knows. The most frequent types of a
// large wallet (transactions, keys, their metadata, pool entries) come
// early: the table is searched in order. Only the names' addresses are
// taken here, so the order in which the units set up their statics does not
// matter.
struct RecordReaderEntry {
    const std::string* type;
    RecordReader read;
};
const RecordReaderEntry RECORD_READERS[] = {
    {&DBKeys::NAME, ReadNameRecord},
    {&DBKeys::PURPOSE, ReadPurposeRecord},
    {&DBKeys::TX, ReadTxRecord},
    {&DBKeys::MWEB_COIN, ReadMwebCoinRecord},
    {&DBKeys::WATCHS, ReadWatchScriptRecord},
    {&DBKeys::KEY, ReadKeyRecord},
    {&DBKeys::MASTER_KEY, ReadMasterKeyRecord},
    {&DBKeys::CRYPTED_KEY, ReadCryptedKeyRecord},
    {&DBKeys::KEYMETA, ReadKeyMetadataRecord},
    {&DBKeys::WATCHMETA, ReadWatchMetadataRecord},
    {&DBKeys::DEFAULTKEY, ReadDefaultKeyRecord},
    {&DBKeys::POOL, ReadPoolRecord},
    {&DBKeys::CSCRIPT, ReadScriptRecord},
    {&DBKeys::ORDERPOSNEXT, ReadOrderPosNextRecord},
    {&DBKeys::DESTDATA, ReadDestDataRecord},
    {&DBKeys::HDCHAIN, ReadHDChainRecord},
    {&DBKeys::FLAGS, ReadFlagsRecord},
    {&DBKeys::OLD_KEY, ReadOldKeyRecord},
    {&DBKeys::ACTIVEEXTERNALSPK, ReadActiveManagerRecord},
    {&DBKeys::ACTIVEINTERNALSPK, ReadActiveManagerRecord},
    {&DBKeys::WALLETDESCRIPTOR, ReadDescriptorRecord},
    {&DBKeys::WALLETDESCRIPTORCACHE, ReadDescriptorCacheRecord},
    {&DBKeys::WALLETDESCRIPTORCACHEDIGEST, ReadDescriptorCacheDigestRecord},
    {&DBKeys::WALLETDESCRIPTORKEY, ReadDescriptorKeyRecord},
    {&DBKeys::WALLETDESCRIPTORCKEY, ReadDescriptorCryptedKeyRecord},
    {&DBKeys::BESTBLOCK, ReadPassedOverRecord},
    {&DBKeys::BESTBLOCK_NOMERKLE, ReadPassedOverRecord},
    {&DBKeys::MINVERSION, ReadPassedOverRecord},
    {&DBKeys::ACENTRY, ReadPassedOverRecord},
    {&DBKeys::VERSION, ReadPassedOverRecord},
    {&DBKeys::SETTINGS, ReadPassedOverRecord},
};

// The type's reader applied; a type without one is counted as unknown.
bool ReadRecordBody(CWallet& wallet, const std::string& type, CDataStream& key, CDataStream& value,
                    CWalletScanState& state, std::string& error) REQUIRES(wallet.cs_wallet) {
    for (const RecordReaderEntry& entry : RECORD_READERS) {
        if (*entry.type == type) return entry.read(wallet, type, key, value, state, error);
    }
    ++state.m_unknown_record_count;
    return true;
}

// The type of a record for a log line: a type the loader reads, quoted, or
// none for the bytes of a key cut short in its type (the only types a
// failed record can have).
std::string RecordTypeText(const std::string& type) {
    const bool known = !type.empty() && type.size() <= 32 &&
                       std::all_of(type.begin(), type.end(),
                                   [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    return known ? "\"" + type + "\"" : std::string("(unreadable)");
}

// Records whose failure leaves the wallet without keys or key managers.
bool IsCriticalRecordType(const std::string& type) {
    return IsKeyRecordType(type) || type == DBKeys::DEFAULTKEY || type == DBKeys::HDCHAIN ||
           type == DBKeys::ACTIVEEXTERNALSPK || type == DBKeys::ACTIVEINTERNALSPK ||
           type.rfind(DBKeys::WALLETDESCRIPTOR, 0) == 0;
}

DescriptorScriptPubKeyMan* LoadedDescriptorManager(CWallet& wallet, const uint256& id)
    REQUIRES(wallet.cs_wallet) {
    return dynamic_cast<DescriptorScriptPubKeyMan*>(wallet.FindDescriptorKeyManager(id));
}

// Applies what the walk collected; false when something names a descriptor
// manager the file does not hold, or a descriptor's cache disagrees with its
// keys.
bool ApplyScanState(CWallet& wallet, CWalletScanState& state) REQUIRES(wallet.cs_wallet) {
    bool applied = true;
    for (const bool internal : {false, true}) {
        const auto& managers =
            internal ? state.m_active_internal_managers : state.m_active_external_managers;
        for (const auto& [type, id] : managers) {
            const DescriptorScriptPubKeyMan* manager = LoadedDescriptorManager(wallet, id);
            if (manager == nullptr) {
                wallet.LogWithWalletName("Active %s manager %s for output type %d is not loaded\n",
                                         std::string(internal ? "internal" : "external"),
                                         id.ToHex(), static_cast<int>(type));
                applied = false;
                continue;
            }
            // Handing out an address takes the active descriptor's type as
            // the one asked for.
            if (!manager->CanBeActiveFor(type)) {
                wallet.LogWithWalletName(
                    "Error reading wallet database: %s record makes descriptor %s active for "
                    "output type %s, which it does not give\n",
                    internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK, id.ToHex(),
                    OutputTypeName(type));
                applied = false;
                continue;
            }
            wallet.ActivateKeyManager(id, type, internal);
        }
    }
    for (const auto& [id, cache] : state.m_xpub_caches) {
        DescriptorScriptPubKeyMan* manager = LoadedDescriptorManager(wallet, id);
        if (manager == nullptr) {
            wallet.LogWithWalletName("Descriptor cache of %s has no descriptor\n", id.ToHex());
            applied = false;
            continue;
        }
        manager->LoadCachedScripts(cache);
    }
    for (const auto& [ids, key] : state.m_descriptor_plain_keys) {
        DescriptorScriptPubKeyMan* manager = LoadedDescriptorManager(wallet, ids.first);
        if (manager == nullptr || !manager->LoadDescriptorKey(ids.second, key)) {
            wallet.LogWithWalletName("Descriptor key of %s could not be loaded\n",
                                     ids.first.ToHex());
            applied = false;
        }
    }
    for (const auto& [ids, entry] : state.m_descriptor_encrypted_keys) {
        DescriptorScriptPubKeyMan* manager = LoadedDescriptorManager(wallet, ids.first);
        if (manager == nullptr ||
            !manager->LoadEncryptedDescriptorKey(ids.second, entry.first, entry.second)) {
            wallet.LogWithWalletName("Encrypted descriptor key of %s could not be loaded\n",
                                     ids.first.ToHex());
            applied = false;
        }
    }
    // Only now are both the cache and the keys in: a cached key the keys
    // derive otherwise would give addresses nobody can spend from. A digest
    // without its descriptor (an import that failed after writing it) is
    // not read.
    for (const auto& [id, cache] : state.m_xpub_caches) {
        DescriptorScriptPubKeyMan* manager = LoadedDescriptorManager(wallet, id);
        if (manager == nullptr) continue;
        const auto digest = state.m_cache_digests.find(id);
        std::string error;
        if (!manager->CheckLoadedCache(digest == state.m_cache_digests.end()
                                           ? std::nullopt
                                           : std::optional<uint256>(digest->second),
                                       error)) {
            wallet.LogWithWalletName("Error reading wallet database: %s\n", error);
            applied = false;
        }
    }
    return applied;
}

// Whether the key managers are of the kind the wallet's flags name (a
// descriptor wallet holds no legacy manager, a legacy wallet no descriptor
// manager), whatever order the records came in.
bool ManagersMatchFlags(CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    const bool descriptors = wallet.IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
    for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
        if ((dynamic_cast<LegacyScriptPubKeyMan*>(manager) != nullptr) == descriptors) {
            return false;
        }
    }
    return true;
}

// Whether the legacy manager holds the seed of its active HD chain, from
// which its new keys are derived: the wallet stores the seed before the
// chain.
bool HoldsActiveSeed(CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    const LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager();
    if (manager == nullptr) return true;
    const uint160 seed_id = manager->ActiveHDChain().seed_id;
    return seed_id.IsNull() || manager->HasKey(KeyId(seed_id));
}

// Whether every key manager holds its keys in the form the wallet's master
// keys call for, whatever order the records came in.
bool KeysMatchEncryption(CWallet& wallet) REQUIRES(wallet.cs_wallet) {
    for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
        if (const auto* legacy = dynamic_cast<LegacyScriptPubKeyMan*>(manager)) {
            if (!legacy->KeysMatchEncryption()) return false;
        } else if (const auto* descriptor = dynamic_cast<DescriptorScriptPubKeyMan*>(manager)) {
            if (!descriptor->KeysMatchEncryption()) return false;
        }
    }
    return true;
}

// `reason` without the loader's "Error reading wallet database: " prefix.
std::string WithoutLoadPrefix(const std::string& reason) {
    static const std::string prefix = "Error reading wallet database: ";
    return reason.rfind(prefix, 0) == 0 ? reason.substr(prefix.size()) : reason;
}

// Whether the active chain counts every key of its seed that the metadata
// holds, on each chain its record has a counter for. The counter goes with
// the chain when a new seed retires it, and a retired chain's top-up derives
// from it up to the position of the key paid: one behind its keys would
// make that billions of keys.
std::optional<std::string> ActiveChainBehindItsKeys(const LegacyScriptPubKeyMan& manager,
                                                    const CWalletScanState& state) {
    const HDChain chain = manager.ActiveHDChain();
    if (chain.seed_id.IsNull()) return std::nullopt;
    const auto found = state.m_chains_by_seed.find(chain.seed_id);
    if (found == state.m_chains_by_seed.end()) return std::nullopt;
    const CWalletScanState::SeedKeys& keys = found->second;
    const struct {
        const char* name;
        bool counted;  // the record holds this chain's counter
        uint32_t counter;
        std::optional<uint32_t> highest;
    } chains[] = {
        {"receiving", true, chain.external_counter, keys.highest_receiving},
        {"change", chain.version >= HDChain::VERSION_HD_CHAIN_SPLIT, chain.internal_counter,
         keys.highest_change},
        {"MWEB", chain.version >= HDChain::VERSION_MWEB, chain.mweb_counter, keys.highest_mweb},
    };
    for (const auto& c : chains) {
        if (!c.counted || !c.highest || *c.highest < c.counter) continue;
        return StringFormat(
            "the hdchain record counts %u keys of its %s chain, but the wallet holds the one at "
            "position %u",
            c.counter, c.name, *c.highest);
    }
    return std::nullopt;
}

// The walk of every record under a cursor, after the "minversion" test.
// An answer means the walk stopped at once (a newer wallet, a cursor that
// cannot be opened or read); an exception of `apply` ends the walk with
// `result` Corrupted. The cursor is closed on every way out.
std::optional<WalletLoadResult> WalkRecords(
    DatabaseBatch& batch, const std::function<void(const std::string&)>& log,
    const std::function<void(int32_t)>& note_min_version,
    const std::function<void(CDataStream&, CDataStream&)>& apply, WalletLoadResult& result) {
    try {
        int32_t min_version = 0;
        if (batch.ReadValue(DBKeys::MINVERSION, min_version)) {
            if (min_version > NEWEST_WALLET_VERSION) return WalletLoadResult::NeedsNewerVersion;
            note_min_version(min_version);
        }
        if (!batch.OpenCursor()) {
            log("Error getting wallet database cursor\n");
            return WalletLoadResult::Corrupted;
        }
        // One pair of streams for the whole walk: no allocation per record.
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        while (true) {
            key.clear();
            value.clear();
            bool complete = false;
            if (!batch.ReadAtCursor(key, value, complete)) {
                if (complete) break;
                batch.CloseCursor();
                log("Error reading next record from wallet database\n");
                return WalletLoadResult::Corrupted;
            }
            if (complete) break;
            apply(key, value);
        }
    } catch (...) {
        result = WalletLoadResult::Corrupted;
    }
    batch.CloseCursor();
    return std::nullopt;
}

}  // namespace

bool ReadKeyValue(CWallet& wallet, CDataStream& key, CDataStream& value, CWalletScanState& state,
                  std::string& type, std::string& error, const RecordTypeFilter& filter)
    REQUIRES(wallet.cs_wallet) {
    try {
        key >> type;
        if (filter && !filter(type)) return true;
        return ReadRecordBody(wallet, type, key, value, state, error);
    } catch (const std::exception& e) {
        if (error.empty()) error = e.what();
        return false;
    } catch (...) {
        if (error.empty()) error = "Caught unknown exception in ReadKeyValue";
        return false;
    }
}

bool FillLoadedTx(CWalletTx& wtx, bool new_tx, CDataStream& value, const uint256& key_id,
                  CWalletScanState& state, std::string& error) {
    InternalCheck(new_tx);
    wtx.UnserializeRecord(value);
    if (wtx.m_order_pos < -1 || wtx.m_order_pos >= MAX_ORDER_POSITION) {
        error = StringFormat(
            "Error reading wallet database: tx record %s of an order position the wallet never "
            "writes (%d)",
            key_id.ToHex(), wtx.m_order_pos);
        return false;
    }
    const uint256 own_id = wtx.GetHash();
    if (own_id != key_id) {
        if (!wtx.m_mweb_info) return false;
        state.m_tx_records_to_erase.push_back(key_id);
        state.m_txs_to_rewrite.push_back(own_id);
    }
    const int32_t stored_version = static_cast<int32_t>(wtx.m_time_is_tx_time);
    if (stored_version >= 31404 && stored_version <= 31703) {
        if (value.empty()) {
            error =
                StringFormat("LoadWallet() repairing tx ver=%d %s", stored_version, key_id.ToHex());
            wtx.m_time_is_tx_time = 0;
        } else {
            const int8_t first = static_cast<int8_t>(ReadU8(value));
            (void)ReadU8(value);
            std::string unused;
            value >> unused;
            error = StringFormat("LoadWallet() upgrading tx ver=%d %d %s", stored_version,
                                 static_cast<int>(first), key_id.ToHex());
            wtx.m_time_is_tx_time = static_cast<uint32_t>(static_cast<int32_t>(first));
        }
        state.m_txs_to_rewrite.push_back(key_id);
    }
    if (wtx.m_order_pos == -1) state.m_has_unordered_txs = true;
    return true;
}

bool IsKeyRecordType(const std::string& type) {
    return type == DBKeys::KEY || type == DBKeys::MASTER_KEY || type == DBKeys::CRYPTED_KEY;
}

bool ReadKeyValueStandalone(CWallet* wallet, CDataStream& key, CDataStream& value,
                            std::string& type, std::string& error, const RecordTypeFilter& filter,
                            bool* known_type) {
    LOCK(wallet->cs_wallet);
    CWalletScanState state;
    const bool read = ReadKeyValue(*wallet, key, value, state, type, error, filter);
    if (known_type) *known_type = state.m_unknown_record_count == 0;
    return read;
}

WalletLoadResult WalletRecordBatch::LoadAllRecords(CWallet& wallet, LoadRefusal* refusal) {
    CWalletScanState state;
    state.m_queue_plain_keys = true;
    WalletLoadResult result = WalletLoadResult::Loaded;
    bool non_critical_failure = false;
    LOCK(wallet.cs_wallet);
    // The records and their spend entries, and the plain keys and their
    // metadata, go into the wallet's maps once the walk ends, on every way
    // out.
    // A key that cannot be entered (no locked memory left) fails the load
    // as it would have failed its record.
    bool keys_failed = false;
    struct DeferredEntries {
        DeferredEntries(CWallet& w, bool& failed) : wallet(w), keys_failed(failed) {
            wallet.DeferLoadedEntries();
        }
        ~DeferredEntries() {
            try {
                // Whatever flags were read since: the manager that queued them.
                for (ScriptPubKeyMan* manager : wallet.AllKeyManagers()) {
                    if (auto* legacy = dynamic_cast<LegacyScriptPubKeyMan*>(manager)) {
                        legacy->EnterQueuedKeys();
                    }
                }
            } catch (const std::exception&) {
                keys_failed = true;
            }
            wallet.FlushDeferredEntries();
        }
        CWallet& wallet;
        bool& keys_failed;
    };
    std::optional<DeferredEntries> deferred_entries(std::in_place, wallet, keys_failed);
    if (refusal) *refusal = LoadRefusal();
    const auto note_refusal = [&](const std::string& type, const std::string& reason) {
        if (refusal && refusal->type.empty()) *refusal = {type, WithoutLoadPrefix(reason)};
    };
    const std::optional<WalletLoadResult> ended = WalkRecords(
        *m_batch, [&](const std::string& line) { wallet.LogWithWalletName("%s", line); },
        [&](int32_t min_version) { wallet.SetWalletVersion(min_version); },
        // Run by the walk, under the lock taken above (checked at run time:
        // clang sees no call through a std::function).
        [&](CDataStream& key, CDataStream& value) {
            AssertLockHeld(wallet.cs_wallet);
            std::string type, error;
            state.m_refused_state = false;
            const bool read = ReadKeyValue(wallet, key, value, state, type, error);
            if (!read) {
                if (state.m_refused_state) {
                    result = WalletLoadResult::Corrupted;
                    note_refusal(type, error);
                } else if (IsCriticalRecordType(type)) {
                    result = WalletLoadResult::Corrupted;
                } else if (type == DBKeys::FLAGS) {
                    result = WalletLoadResult::NeedsNewerVersion;
                } else {
                    non_critical_failure = true;
                    if (type == DBKeys::TX) gArgs.SetBoolDefaultIfUnset("-rescan", true);
                }
            }
            if (!error.empty()) wallet.LogWithWalletName("%s\n", error);
            // The reasons do not all say which record they are about.
            if (!read) {
                wallet.LogWithWalletName(
                    "Error reading wallet database: a record of type %s does not load\n",
                    RecordTypeText(type));
            }
        },
        result);
    deferred_entries.reset();
    if (keys_failed) {
        wallet.LogWithWalletName("Entering the loaded keys failed\n");
        result = WalletLoadResult::Corrupted;
    }
    if (ended) return *ended;
    // A pool entry refers to a key stored elsewhere: without it the keys are
    // all there, and the entry is passed over as one without a key is.
    if (LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager()) {
        size_t kept = 0;
        for (const LoadedPoolKey& entry : state.m_pool_keys) {
            if (manager->KeepPoolEntryOfKnownKey(entry.index, entry.id)) {
                state.m_pool_keys[kept++] = entry;
                continue;
            }
            wallet.LogWithWalletName(
                "Error reading wallet database: keypool entry %d of a key the wallet does not "
                "hold\n",
                entry.index);
            non_critical_failure = true;
        }
        state.m_pool_keys.resize(kept);
    }
    // Records that each read, but together describe a state the key manager
    // cannot hold.
    const auto refuse = [&](const std::string& type, const std::string& reason) {
        wallet.LogWithWalletName("Error reading wallet database: %s\n", reason);
        wallet.LogWithWalletName(
            "Error reading wallet database: a record of type %s does not load\n",
            RecordTypeText(type));
        note_refusal(type, reason);
        result = WalletLoadResult::Corrupted;
    };
    if (const LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager()) {
        if (std::optional<std::string> behind = ActiveChainBehindItsKeys(*manager, state)) {
            refuse(DBKeys::HDCHAIN, *behind);
        }
        if (std::optional<std::string> entry = manager->PoolEntryOfAnotherKind(state.m_pool_keys)) {
            refuse(DBKeys::POOL, *entry);
        }
    }
    // Older records of an encrypted wallet may still carry MWEB spend keys:
    // they are written again without them, and a loaded wallet is locked and
    // holds none until it is unlocked.
    if (wallet.HasMasterKeys()) {
        bool keys_on_file = false;
        for (const auto& [id, coin] : wallet.m_mweb_wallet->Coins()) {
            keys_on_file = keys_on_file || coin.spend_key.has_value();
        }
        for (const auto& [id, wtx] : wallet.mapWallet) {
            keys_on_file = keys_on_file || (wtx.m_mweb_info && wtx.m_mweb_info->received_coin &&
                                            wtx.m_mweb_info->received_coin->spend_key);
        }
        if (keys_on_file && !wallet.m_mweb_wallet->RewriteCoinRecords(*this)) {
            wallet.LogWithWalletName("Writing the MWEB coin records without spend keys failed\n");
        }
        wallet.m_mweb_wallet->DropSpendKeys();
    }

    try {
        if (!ApplyScanState(wallet, state)) result = WalletLoadResult::Corrupted;
    } catch (const std::exception& e) {
        wallet.LogWithWalletName("Applying the wallet's descriptor records failed: %s\n",
                                 std::string(e.what()));
        result = WalletLoadResult::Corrupted;
    }
    if (!ManagersMatchFlags(wallet)) {
        wallet.LogWithWalletName(
            "Error reading wallet database: key managers of the other kind than the wallet's "
            "flags name\n");
        result = WalletLoadResult::Corrupted;
    }
    if (!KeysMatchEncryption(wallet)) {
        wallet.LogWithWalletName(
            "Error reading wallet database: plain and encrypted keys in one wallet\n");
        result = WalletLoadResult::Corrupted;
    }
    if (!HoldsActiveSeed(wallet)) {
        wallet.LogWithWalletName(
            "Error reading wallet database: the hdchain record names a seed the wallet does not "
            "hold\n");
        note_refusal(DBKeys::HDCHAIN, "the hdchain record names a seed the wallet does not hold");
        result = WalletLoadResult::Corrupted;
    }

    if (result == WalletLoadResult::Loaded && non_critical_failure) {
        return WalletLoadResult::PartiallyLoaded;
    }
    if (result != WalletLoadResult::Loaded) return result;

    int32_t last_client = CLIENT_VERSION;
    (void)m_batch->ReadValue(DBKeys::VERSION, last_client);
    const int version = wallet.GetVersion();
    wallet.LogWithWalletName("Wallet File Version = %d\n", version > 0 ? version : last_client);
    wallet.LogWithWalletName(
        "Keys: %u plaintext, %u encrypted, %u w/ metadata, %u total. Unknown wallet records: %u\n",
        state.m_key_count, state.m_crypted_key_count, state.m_key_metadata_count,
        state.m_key_count + state.m_crypted_key_count, state.m_unknown_record_count);

    if (wallet.FindLegacyKeyManager() &&
        state.m_key_count + state.m_crypted_key_count + state.m_watch_script_count !=
            state.m_key_metadata_count) {
        if (LegacyScriptPubKeyMan* manager = wallet.GetOrCreateLegacyKeyManager()) {
            LOCK(manager->cs_KeyStore);
            manager->UpdateFirstKeyTime(1);
        }
    }

    try {
        if (ScriptPubKeyMan* manager = wallet.GetKeyManagerForOutputType(OutputType::MWEB, false)) {
            manager->LoadMWEBKeychain();
        }
    } catch (const std::exception& e) {
        wallet.LogWithWalletName("Building the MWEB keychain failed: %s\n", std::string(e.what()));
        return WalletLoadResult::Corrupted;
    }

    // A record stored under another id is erased only once the record under
    // its own id is written: a refused write keeps the old one for the next
    // load to try again.
    std::set<uint256> rewritten;
    for (const uint256& id : state.m_txs_to_rewrite) {
        const auto it = wallet.mapWallet.find(id);
        // The key id of a re-keyed record: its own id is queued as well.
        if (it == wallet.mapWallet.end()) continue;
        if (wallet.WriteTxRecord(*this, it->second)) rewritten.insert(id);
    }
    for (const uint256& id : state.m_tx_records_to_erase) {
        CDataStream record_key = MakeKey(DBKeys::TX, id);
        CDataStream record_value = MakeRecordStream();
        if (!m_batch->ReadKey(record_key, record_value)) continue;
        CWalletTx stored(nullptr, nullptr);
        try {
            stored.UnserializeRecord(record_value);
        } catch (const std::exception&) {
            continue;
        }
        if (rewritten.count(stored.GetHash()) == 0) continue;
        (void)EraseTxRecord(id);
    }
    wallet.MergeMwebOnlyRecords(*this);

    if (state.m_is_encrypted && (last_client == 40000 || last_client == 50000)) {
        return WalletLoadResult::RewriteRequired;
    }
    if (last_client < CLIENT_VERSION)
        (void)m_batch->WriteValue(DBKeys::VERSION, CLIENT_VERSION, true);
    if (state.m_has_unordered_txs) result = wallet.RenumberOrderPositions();
    try {
        wallet.AddKeyOriginMetadata();
    } catch (const std::exception& e) {
        wallet.LogWithWalletName("Error reading wallet database: key origins: %s\n",
                                 std::string(e.what()));
        result = WalletLoadResult::Corrupted;
    } catch (...) {
        result = WalletLoadResult::Corrupted;
    }
    if (!state.m_chains_by_seed.empty()) {
        LegacyScriptPubKeyMan* manager = wallet.GetLegacyKeyManager();
        if (manager == nullptr) {
            wallet.LogWithWalletName("Inactive HD Chains found but no Legacy ScriptPubKeyMan\n");
            result = WalletLoadResult::Corrupted;
        } else {
            const uint160 active_seed = manager->ActiveHDChain().seed_id;
            for (const auto& [seed_id, keys] : state.m_chains_by_seed) {
                if (seed_id != active_seed) manager->RecordHDChain(keys.chain);
            }
        }
    }
    return result;
}

WalletLoadResult WalletRecordBatch::CollectTxRecords(std::vector<uint256>& ids,
                                                     std::list<CWalletTx>& txs) {
    WalletLoadResult result = WalletLoadResult::Loaded;
    const std::optional<WalletLoadResult> ended = WalkRecords(
        *m_batch, [](const std::string& line) { LogPrintf("%s", line); }, [](int32_t) {},
        [&](CDataStream& key, CDataStream& value) {
            std::string type;
            key >> type;
            if (type != DBKeys::TX) return;
            uint256 id;
            key >> id;
            ids.push_back(id);
            txs.emplace_back(nullptr, nullptr);
            txs.back().UnserializeRecord(value);
        },
        result);
    return ended ? *ended : result;
}

WalletLoadResult WalletRecordBatch::EraseSelectedTxs(std::vector<uint256>& requested,
                                                     std::vector<uint256>& erased) {
    std::vector<uint256> ids;
    std::list<CWalletTx> txs;
    const WalletLoadResult collected = CollectTxRecords(ids, txs);
    if (collected != WalletLoadResult::Loaded) return collected;
    const auto by_bytes = [](const uint256& a, const uint256& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
    };
    std::sort(ids.begin(), ids.end(), by_bytes);
    std::sort(requested.begin(), requested.end(), by_bytes);
    bool any_failed = false;
    auto wanted = requested.begin();
    for (const uint256& id : ids) {
        while (wanted != requested.end() && by_bytes(*wanted, id)) ++wanted;
        if (wanted == requested.end()) break;
        if (*wanted != id) continue;
        if (!EraseTxRecord(id)) {
            LogPrint(LogCategory::WALLETDB,
                     "Transaction was found for deletion but returned database error: %s\n",
                     id.ToHex());
            any_failed = true;
            // Still on file: forgetting it would bring it back at the next start.
            continue;
        }
        erased.push_back(id);
    }
    return any_failed ? WalletLoadResult::Corrupted : WalletLoadResult::Loaded;
}
