// Wallet records: the 31 record types, the byte layout of their keys and
// values, and WalletRecordBatch, the typed record layer through which the
// wallet and its key managers write, read and erase them.
//
// Layout rules (the stored form every existing wallet file relies on):
// - keys and values are record streams (disk type, WALLET_DB_VERSION);
// - integers little-endian, a bool one byte (any nonzero byte reads true);
// - texts, byte vectors, CPubKey, CScript and DER private keys: CompactSize
//   length, then the bytes; uint256 and uint160 raw;
// - every key starts with its record-type string (DBKeys below); a key that
//   is the type string alone is a singleton record.
// Check hashes: "key" and "walletdescriptorkey" carry double SHA-256 of the
// public key's bytes followed by the DER private key's; "ckey" carries
// double SHA-256 of the encrypted secret.
//
// Ownership: a WalletRecordBatch owns its DatabaseBatch (made with the
// constructor's flush-on-close flag) and refers to its WalletDatabase, which
// must outlive it. Destroying it closes the batch (a transaction still open
// is aborted).
//
// Thread safety: no lock of its own; one thread at a time. The only shared
// state it touches is the database's update counter (atomic).
//
// Errors: a refused write, erase or read is a false result; nothing is
// logged or thrown here. Multi-record operations stop at the first refused
// step, leaving earlier steps in place. Serialization faults of the value
// types (an invalid public key) pass to the caller. The chunked readers
// throw the stream failure "CDataStream::read(): end of data".
#ifndef TARNVALE_WALLET_WALLETDB_H
#define TARNVALE_WALLET_WALLETDB_H

#include <key.h>
#include <outputtype.h>
#include <primitives/block.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <uint256.h>
#include <wallet/database_interface.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class CMasterKey;
class CWallet;
class CWalletTx;
struct WalletDescriptor;
namespace mw {
class Coin;
}

namespace DBKeys {
extern const std::string ACENTRY;
extern const std::string ACTIVEEXTERNALSPK;
extern const std::string ACTIVEINTERNALSPK;
extern const std::string BESTBLOCK_NOMERKLE;
extern const std::string BESTBLOCK;
extern const std::string MWEB_COIN;
extern const std::string CRYPTED_KEY;
extern const std::string CSCRIPT;
extern const std::string DEFAULTKEY;
extern const std::string DESTDATA;
extern const std::string FLAGS;
extern const std::string HDCHAIN;
extern const std::string KEYMETA;
extern const std::string KEY;
extern const std::string MASTER_KEY;
extern const std::string MINVERSION;
extern const std::string NAME;
extern const std::string OLD_KEY;
extern const std::string ORDERPOSNEXT;
extern const std::string POOL;
extern const std::string PURPOSE;
extern const std::string SETTINGS;
extern const std::string TX;
extern const std::string VERSION;
extern const std::string WALLETDESCRIPTOR;
extern const std::string WALLETDESCRIPTORCACHE;
extern const std::string WALLETDESCRIPTORCACHEDIGEST;
extern const std::string WALLETDESCRIPTORCKEY;
extern const std::string WALLETDESCRIPTORKEY;
extern const std::string WATCHMETA;
extern const std::string WATCHS;
}  // namespace DBKeys

// Wallet flag words ("flags"); bits 0..31 the program does not know are
// kept, any bit from 35 up makes the record unloadable.
constexpr uint64_t WALLET_FLAG_AVOID_REUSE = 1ULL << 0;
constexpr uint64_t WALLET_FLAG_KEY_ORIGIN_METADATA = 1ULL << 1;
constexpr uint64_t WALLET_FLAG_DISABLE_PRIVATE_KEYS = 1ULL << 32;
constexpr uint64_t WALLET_FLAG_BLANK_WALLET = 1ULL << 33;
constexpr uint64_t WALLET_FLAG_DESCRIPTORS = 1ULL << 34;
struct WalletFlagName {
    const char* name;
    uint64_t flag;
};
extern const WalletFlagName WalletFlagNames[5];

// A DER private key: locked memory.
using CPrivKey = SecureBytes;

// Chunked readers: a CompactSize length (at most 0x02000000), then the
// data, which replaces the target's. The target grows by at most 5000000
// bytes (156250 hashes) beyond what the stream holds, so a forged length
// costs one step of memory; locked memory (SecureBytes) not at all, and a
// secret larger than the locked pool serves is a stream failure too. Throw
// the stream failure on too few bytes.
void UnserializeByteVectorChunked(CDataStream& s, std::vector<unsigned char>& out);
void UnserializeScriptChunked(CDataStream& s, CScript& out);
void UnserializeSecureBytesChunked(CDataStream& s, SecureBytes& out);
void UnserializeHashVector(CDataStream& s, std::vector<uint256>& out);

// Per-key and per-script metadata ("keymeta", "watchmeta"). Fields are
// stored as far as `version` says: >= 10 path and seed id, >= 12 origin,
// >= 14 the extension-block index (a presence byte, 1 = present).
struct KeyMetadataRecord {
    static constexpr int32_t VERSION_BASIC = 1;
    static constexpr int32_t VERSION_WITH_HDDATA = 10;
    static constexpr int32_t VERSION_WITH_KEY_ORIGIN = 12;
    static constexpr int32_t VERSION_WITH_MWEB_INDEX = 14;
    static constexpr int32_t CURRENT_VERSION = VERSION_WITH_MWEB_INDEX;

    int32_t version{CURRENT_VERSION};
    int64_t create_time{0};  // seconds; 0 unknown
    std::string hdKeypath;   // "s" for a seed, "m/0'/k'/i'", "x/<index>" for extension-block keys
    uint160 seed_key_id;
    KeyOrigin key_origin;
    bool origin_known{false};
    std::optional<uint32_t> mweb_index;

    KeyMetadataRecord() = default;
    explicit KeyMetadataRecord(int64_t time) : create_time(time) {}

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutLE(s, version);
        PutLE(s, create_time);
        if (version >= VERSION_WITH_HDDATA) WriteFields(s, hdKeypath, seed_key_id);
        if (version >= VERSION_WITH_KEY_ORIGIN) {
            key_origin.WriteToStream(s);
            PutU8(s, origin_known ? 1 : 0);
        }
        if (version >= VERSION_WITH_MWEB_INDEX) {
            PutU8(s, mweb_index ? 1 : 0);
            if (mweb_index) PutLE(s, *mweb_index);
        }
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        *this = KeyMetadataRecord();
        version = ReadLE<int32_t>(s);
        create_time = ReadLE<int64_t>(s);
        if (version >= VERSION_WITH_HDDATA) ReadFields(s, hdKeypath, seed_key_id);
        if (version >= VERSION_WITH_KEY_ORIGIN) {
            key_origin.ReadFromStream(s);
            origin_known = ReadU8(s) != 0;
        }
        if (version >= VERSION_WITH_MWEB_INDEX && ReadU8(s) == 1) mweb_index = ReadLE<uint32_t>(s);
    }
};

// The legacy HD chain ("hdchain"): version 1 base, 2 adds the internal
// counter, 3 the extension-block counter, 4 the extension-block scan secret.
struct HDChain {
    static constexpr int32_t VERSION_HD_BASE = 1;
    static constexpr int32_t VERSION_HD_CHAIN_SPLIT = 2;
    static constexpr int32_t VERSION_MWEB = 3;
    static constexpr int32_t VERSION_MWEB_SCAN_KEY = 4;
    static constexpr int32_t CURRENT_VERSION = VERSION_MWEB_SCAN_KEY;

    int32_t version{CURRENT_VERSION};
    uint32_t external_counter{0};
    uint32_t internal_counter{0};
    uint32_t mweb_counter{0};
    uint160 seed_id;  // zero: no HD chain
    // The 32-byte scan secret, in locked memory.
    std::optional<SecureBytes> mweb_scan_key;

    void Reset() { *this = HDChain(); }

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutLE(s, version);
        PutLE(s, external_counter);
        seed_id.WriteToStream(s);
        if (version >= VERSION_HD_CHAIN_SPLIT) PutLE(s, internal_counter);
        if (version >= VERSION_MWEB) PutLE(s, mweb_counter);
        if (version >= VERSION_MWEB_SCAN_KEY) {
            const bool present = mweb_scan_key && mweb_scan_key->size() == 32;
            PutU8(s, present ? 1 : 0);
            if (present) s.write(mweb_scan_key->data(), 32);
        }
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        version = ReadLE<int32_t>(s);
        external_counter = ReadLE<uint32_t>(s);
        seed_id.ReadFromStream(s);
        internal_counter = version >= VERSION_HD_CHAIN_SPLIT ? ReadLE<uint32_t>(s) : 0;
        mweb_counter = version >= VERSION_MWEB ? ReadLE<uint32_t>(s) : 0;
        mweb_scan_key.reset();
        if (version >= VERSION_MWEB_SCAN_KEY && ReadU8(s) == 1) {
            SecureBytes key(32);
            s.read(key.data(), 32);
            mweb_scan_key = std::move(key);
        }
    }
};

// A key waiting in a key pool ("pool").
struct KeyPoolEntry {
    int64_t time;
    CPubKey vchPubKey;
    bool internal{false};
    bool pre_split{false};
    bool mweb{false};

    // Now, an invalid key, all flags false: the target of a read.
    KeyPoolEntry();
    KeyPoolEntry(const CPubKey& key, bool internal_in, bool mweb_in);

    template <typename Stream>
    void WriteToStream(Stream& s) const {
        if (!(s.GetType() & SERIALIZE_TYPE_HASHING)) PutLE(s, int32_t{s.GetVersion()});
        PutLE(s, time);
        vchPubKey.WriteToStream(s);
        PutU8(s, internal ? 1 : 0);
        PutU8(s, pre_split ? 1 : 0);
        PutU8(s, mweb ? 1 : 0);
    }
    // Entries of older versions end after the key or a flag: a flag the
    // value no longer holds reads false.
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        if (!(s.GetType() & SERIALIZE_TYPE_HASHING)) (void)ReadLE<int32_t>(s);
        time = ReadLE<int64_t>(s);
        vchPubKey.ReadFromStream(s);
        internal = pre_split = mweb = false;
        try {
            for (bool* flag : {&internal, &pre_split, &mweb}) *flag = ReadU8(s) != 0;
        } catch (const std::ios_base::failure&) {
        }
    }
};

// The pool an entry's flags put it in: the MWEB flag first, then the
// pre-split flag, then the internal (change) flag; none is a receiving key.
enum class KeyPoolKind : uint8_t { RECEIVING, CHANGE, MWEB, PRE_SPLIT };

inline KeyPoolKind PoolKindOf(const KeyPoolEntry& entry) {
    if (entry.mweb) return KeyPoolKind::MWEB;
    if (entry.pre_split) return KeyPoolKind::PRE_SPLIT;
    if (entry.internal) return KeyPoolKind::CHANGE;
    return KeyPoolKind::RECEIVING;
}

// A loaded "pool" entry: its index, its key's id and its pool.
struct LoadedPoolKey {
    int64_t index;
    KeyId id;
    KeyPoolKind pool;
};

// CBlockLocator ("bestblock", "bestblock_nomerkle"): the stream version
// (not in hashing streams), then the hashes.
struct LocatorRecord {
    CBlockLocator& locator;
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        if (!(s.GetType() & SERIALIZE_TYPE_HASHING)) PutLE(s, int32_t{s.GetVersion()});
        WriteFields(s, locator.vHave);
    }
    void ReadFromStream(CDataStream& s) const {
        (void)ReadLE<int32_t>(s);
        UnserializeHashVector(s, locator.vHave);
    }
};

// ---------------------------------------------------------------------------
// Loading a wallet file (wallet/walletdb_load.cpp)
//
// LoadAllRecords walks every record under a cursor and applies each through
// ReadKeyValue: to the wallet, its legacy key manager or its MWEB coin map at
// once, or, for what needs every record first, to the CWalletScanState of
// the load, which is applied after the last record. A failed record never
// stops the walk; its type decides the result, except for records that
// describe a state the wallet cannot hold (a pool entry in two pools, one key
// in two pool entries, a pool entry of another kind of key than its pool, an
// HD chain counting fewer keys than its seed's keys hold): those refuse the
// wallet whatever their type, as damaged key records do. The caller of
// ReadKeyValue holds the wallet's cs_wallet; LoadAllRecords takes it itself.

// How a load or a transaction scan ended; the values are reported to users
// by number in logs.
enum class WalletLoadResult : int {
    Loaded = 0,
    Corrupted = 1,          // a key record, the cursor, an exception, a
                            // descriptor manager's records
    PartiallyLoaded = 2,    // only records other than keys failed
    NeedsNewerVersion = 3,  // "minversion" above 210000, or "flags"
    Failed = 4,             // renumbering the order positions failed
    RewriteRequired = 5,    // encrypted, last written by 40000 or 50000
};

// What one load collects while it reads and applies after the last record.
struct CWalletScanState {
    uint32_t m_key_count{0};
    uint32_t m_crypted_key_count{0};
    uint32_t m_watch_script_count{0};
    uint32_t m_key_metadata_count{0};
    uint32_t m_unknown_record_count{0};
    bool m_is_encrypted{false};
    bool m_has_unordered_txs{false};
    std::vector<uint256> m_txs_to_rewrite;
    std::vector<uint256> m_tx_records_to_erase;
    std::map<OutputType, uint256> m_active_external_managers;
    std::map<OutputType, uint256> m_active_internal_managers;
    std::map<uint256, DescriptorXpubCache> m_xpub_caches;
    std::map<uint256, uint256> m_cache_digests;
    std::map<std::pair<uint256, KeyId>, CKey> m_descriptor_plain_keys;
    std::map<std::pair<uint256, KeyId>, std::pair<CPubKey, std::vector<unsigned char>>>
        m_descriptor_encrypted_keys;
    // For each seed the key metadata names: the chain its keys imply (the
    // counters a retired chain is given) and the highest position of its
    // receiving, change and MWEB keys (none met: nullopt).
    struct SeedKeys {
        HDChain chain;
        std::optional<uint32_t> highest_receiving, highest_change, highest_mweb;
    };
    std::map<uint160, SeedKeys> m_chains_by_seed;
    // The key of each loaded pool entry, by index: checked against the keys
    // once all are read.
    std::vector<LoadedPoolKey> m_pool_keys;
    // A whole-file load: plain keys and their metadata are queued in the
    // legacy manager and entered once the walk ends.
    bool m_queue_plain_keys{false};
    // A record failed that describes a state the wallet cannot hold: the
    // load is refused whatever the record's type.
    bool m_refused_state{false};
    // The private key of the record being read, in locked memory taken once
    // per walk rather than once per key.
    SecureBytes m_private_key_scratch;
};

// Why a load refused records that each read alone but not together: the
// type of the record named and the reason, as "keypool entry 5 of the change
// pool holds a receiving key (m/0'/0'/3')".
struct LoadRefusal {
    std::string type;
    std::string reason;
};

// Skips a record type when it answers false; may be empty.
using RecordTypeFilter = std::function<bool(const std::string& type)>;

// Decodes and applies one record. True: applied, filtered out, ignored or
// counted as unknown; false: failed, with the reason in `error` when one is
// known. `type` receives the record type; `error` may also carry a note on
// success. The caller holds wallet.cs_wallet.
bool ReadKeyValue(CWallet& wallet, CDataStream& key, CDataStream& value, CWalletScanState& state,
                  std::string& type, std::string& error, const RecordTypeFilter& filter = nullptr);
// The fill step ReadKeyValue gives CWallet::LoadTxIntoMap for a "tx"
// record: reads `value` into `wtx` and checks it against `key_id`, queueing
// repairs and re-keying in `state`.
bool FillLoadedTx(CWalletTx& wtx, bool new_tx, CDataStream& value, const uint256& key_id,
                  CWalletScanState& state, std::string& error);
// "key", "mkey" and "ckey".
bool IsKeyRecordType(const std::string& type);
// ReadKeyValue under the wallet's cs_wallet with a scan state of its own,
// which is discarded. `known_type`, when given, says whether the loader
// reads records of this type (one it does not know reads as true and is
// only counted): the loader's own list, so that no other can drift from it.
bool ReadKeyValueStandalone(CWallet* wallet, CDataStream& key, CDataStream& value,
                            std::string& type, std::string& error, const RecordTypeFilter& filter,
                            bool* known_type = nullptr);

class WalletRecordBatch {
public:
    explicit WalletRecordBatch(WalletDatabase& database, bool flush_on_close = true)
        : m_batch(database.NewBatch(flush_on_close)), m_database(database) {}
    WalletRecordBatch(const WalletRecordBatch&) = delete;
    WalletRecordBatch& operator=(const WalletRecordBatch&) = delete;

    bool WriteNameRecord(const std::string& address, const std::string& label);
    bool EraseNameRecord(const std::string& address);
    bool WritePurposeRecord(const std::string& address, const std::string& purpose);
    bool ErasePurposeRecord(const std::string& address);

    // Any wallet transaction: Tx::GetHash() names the record and
    // Tx::SerializeRecord(stream) writes its value.
    template <typename Tx>
    bool WriteTxRecord(const Tx& wtx) {
        CDataStream value = MakeValueStream();
        wtx.SerializeRecord(value);
        return WriteRecord(MakeKey(DBKeys::TX, wtx.GetHash()), value, true);
    }
    // A "tx" record whose value was serialized before (Tx::SerializeRecord
    // into MakeValueStream()), as a block's held writes are.
    bool WriteTxRecordValue(const uint256& hash, CDataStream& value) {
        return WriteRecord(MakeKey(DBKeys::TX, hash), value, true);
    }
    bool EraseTxRecord(const uint256& hash);

    bool WriteKeyMetadata(const KeyMetadataRecord& meta, const CPubKey& pubkey, bool overwrite);
    // "keymeta" (overwrite), then "key" (no overwrite).
    bool WriteKeyRecord(const CPubKey& pubkey, const CPrivKey& privkey,
                        const KeyMetadataRecord& meta);
    // "keymeta" (overwrite), "ckey" with its checksum (an existing one is
    // replaced by this secret and its checksum), then erases "key"; a
    // refused erasure is a false result too.
    bool WriteCryptedKeyRecord(const CPubKey& pubkey, const std::vector<unsigned char>& secret,
                               const KeyMetadataRecord& meta);
    bool WriteMasterKey(uint32_t id, const CMasterKey& key);
    bool WriteScriptRecord(const uint160& script_id, const CScript& script);
    bool WriteWatchOnlyRecord(const CScript& script, const KeyMetadataRecord& meta);
    bool EraseWatchOnlyRecord(const CScript& script);
    // An empty "bestblock", then "bestblock_nomerkle".
    bool WriteBestBlock(const CBlockLocator& locator);
    // "bestblock" when it holds a hash, else "bestblock_nomerkle".
    bool ReadBestBlock(CBlockLocator& locator);
    bool WriteOrderPosNext(int64_t position);
    bool ReadPoolEntry(int64_t index, KeyPoolEntry& entry);
    bool WritePoolEntry(int64_t index, const KeyPoolEntry& entry);
    bool ErasePoolEntry(int64_t index);
    bool WriteMinVersion(int32_t version);
    bool WriteWalletFlags(uint64_t flags);
    bool WriteHDChainRecord(const HDChain& chain);
    bool WriteActiveKeyManager(uint8_t output_type, const uint256& id, bool internal);
    bool WriteDescriptorRecord(const uint256& id, const WalletDescriptor& descriptor);
    bool WriteDescriptorParentCache(const ExtPublicKey& xpub, const uint256& id,
                                    uint32_t key_index);
    bool WriteDescriptorDerivedCache(const ExtPublicKey& xpub, const uint256& id,
                                     uint32_t key_index, uint32_t derivation_index);
    // "walletdescriptorcachedigest": the digest of a descriptor's cache as
    // last checked against its private keys (wallet/descriptor_spkm.h), so
    // that a locked load tells a damaged cache. Older versions count it as
    // an unknown record and load on.
    bool WriteDescriptorCacheDigest(const uint256& id, const uint256& digest);
    bool EraseDescriptorCacheDigest(const uint256& id);
    // The two key records are written once: a descriptor imported again
    // writes its keys again, and a stored record of the same value is kept
    // and counts as written; one of another value is never replaced (false).
    bool WriteDescriptorKey(const uint256& id, const CPubKey& pubkey, const CPrivKey& privkey);
    // "walletdescriptorckey", then erases "walletdescriptorkey" of the same
    // key; false when either is refused.
    bool WriteDescriptorCryptedKey(const uint256& id, const CPubKey& pubkey,
                                   const std::vector<unsigned char>& secret);
    bool WriteDestDataRecord(const std::string& address, const std::string& key,
                             const std::string& value);
    bool EraseDestDataRecord(const std::string& address, const std::string& key);
    bool WriteMWEBCoin(const mw::Coin& coin);

    // --- loading (wallet/walletdb_load.cpp) ---
    // `refusal`, when given, receives the first refusal of records that read
    // alone but not together (empty when there is none).
    WalletLoadResult LoadAllRecords(CWallet& wallet, LoadRefusal* refusal = nullptr);
    // The "tx" records in file order: the n-th id is the key of the n-th
    // record (read without wallet). Takes no wallet lock.
    WalletLoadResult CollectTxRecords(std::vector<uint256>& ids, std::list<CWalletTx>& txs);
    // Sorts `requested` and erases the "tx" records it names; `erased`
    // receives every id erased or tried. Corrupted when an erase failed.
    WalletLoadResult EraseSelectedTxs(std::vector<uint256>& requested,
                                      std::vector<uint256>& erased);

    bool BeginDbTxn() { return m_batch->BeginTransaction(); }
    bool CommitDbTxn() { return m_batch->CommitTransaction(); }
    bool AbortDbTxn() { return m_batch->AbortTransaction(); }
    // The library's text of the batch's last refused operation
    // (DatabaseBatch::LastRefusal).
    const std::string& LastRefusal() const { return m_batch->LastRefusal(); }

    DatabaseBatch& Batch() { return *m_batch; }

    // A key stream holding the parts in order.
    template <typename... Parts>
    static CDataStream MakeKey(const Parts&... parts) {
        CDataStream s = MakeRecordStream();
        s.reserve(1000);
        (s << ... << parts);
        return s;
    }
    static CDataStream MakeValueStream() {
        CDataStream s = MakeRecordStream();
        s.reserve(10000);
        return s;
    }

private:
    template <typename... Parts>
    static CDataStream MakeValue(const Parts&... parts) {
        CDataStream s = MakeValueStream();
        (s << ... << parts);
        return s;
    }
    bool WriteRecord(CDataStream key, CDataStream& value, bool overwrite);
    bool WriteRecord(CDataStream key, CDataStream&& value, bool overwrite) {
        return WriteRecord(std::move(key), value, overwrite);
    }
    bool EraseRecord(CDataStream key);
    // Writes the pair unless the key is stored: then true when the stored
    // value equals `value` (the record is kept as it is), else false.
    bool WriteRecordOnce(CDataStream key, CDataStream&& value);
    // After every successful write or erase: count it, flush every 1000th.
    bool NoteUpdate();

    std::unique_ptr<DatabaseBatch> m_batch;
    WalletDatabase& m_database;
};

#endif  // TARNVALE_WALLET_WALLETDB_H
