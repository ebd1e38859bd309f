/*
 * Turns wallet data into key and value streams and hands them to a database batch for storage. A
 * write builds its key from a record-type string plus identifying parts, serializes the value and
 * passes both through the private record helpers; a success is then counted on the database, and
 * that count paces the flushes. Key and watch-only operations that touch several records run in a
 * fixed order and stop at a refused step, so a caller that needs all or nothing must open a
 * transaction around them. Stored plain private keys are not replaced, while labels, flags,
 * counters and similar state are overwritten in place.
 */
#include <mw/models/wallet/Coin.h>
#include <util/string.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <algorithm>
#include <new>

namespace DBKeys {
// These texts are part of every stored key, so changing one makes existing records of that type
// unreachable. The constant's name may differ from its text: CRYPTED_KEY is stored as "ckey",
// MASTER_KEY as "mkey".
const std::string ACENTRY{"acentry"};
const std::string ACTIVEEXTERNALSPK{"activeexternalspk"};
const std::string ACTIVEINTERNALSPK{"activeinternalspk"};
const std::string BESTBLOCK_NOMERKLE{"bestblock_nomerkle"};
const std::string BESTBLOCK{"bestblock"};
const std::string MWEB_COIN{"mweb_coin"};
const std::string CRYPTED_KEY{"ckey"};
const std::string CSCRIPT{"cscript"};
const std::string DEFAULTKEY{"defaultkey"};
const std::string DESTDATA{"destdata"};
const std::string FLAGS{"flags"};
const std::string HDCHAIN{"hdchain"};
const std::string KEYMETA{"keymeta"};
const std::string KEY{"key"};
const std::string MASTER_KEY{"mkey"};
const std::string MINVERSION{"minversion"};
const std::string NAME{"name"};
const std::string OLD_KEY{"wkey"};
const std::string ORDERPOSNEXT{"orderposnext"};
const std::string POOL{"pool"};
const std::string PURPOSE{"purpose"};
const std::string SETTINGS{"settings"};
const std::string TX{"tx"};
const std::string VERSION{"version"};
const std::string WALLETDESCRIPTOR{"walletdescriptor"};
const std::string WALLETDESCRIPTORCACHE{"walletdescriptorcache"};
const std::string WALLETDESCRIPTORCACHEDIGEST{"walletdescriptorcachedigest"};
const std::string WALLETDESCRIPTORCKEY{"walletdescriptorckey"};
const std::string WALLETDESCRIPTORKEY{"walletdescriptorkey"};
const std::string WATCHMETA{"watchmeta"};
const std::string WATCHS{"watchs"};
}  // namespace DBKeys

const WalletFlagName WalletFlagNames[5] = {
    {"avoid_reuse", WALLET_FLAG_AVOID_REUSE},
    {"key_origin_metadata", WALLET_FLAG_KEY_ORIGIN_METADATA},
    {"disable_private_keys", WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {"blank", WALLET_FLAG_BLANK_WALLET},
    {"descriptor_wallet", WALLET_FLAG_DESCRIPTORS},
};

void UnserializeByteVectorChunked(CDataStream& s, std::vector<unsigned char>& out) {
    ReadSizedBytesInto(s, out);
}

void UnserializeScriptChunked(CDataStream& s, CScript& out) { ReadSizedBytesInto(s, out); }

void UnserializeSecureBytesChunked(CDataStream& s, SecureBytes& out) {
    // Locked memory comes from a pool of small arenas, which a forged length
    // must neither exhaust nor overrun: a length the stream cannot back is a
    // short read before anything is allocated, and one the pool cannot serve
    // is an undecodable value (not an allocation failure).
    out.clear();
    const uint64_t length = ReadCompactSize(s);
    // Compared before the resize, so a length of 40 with 10 bytes left throws without taking
    // locked memory. `out` is already empty by then: a failed read does not leave the old secret
    // in place.
    if (length > s.size()) throw StreamFailure("CDataStream::read(): end of data");
    try {
        out.resize(length);
    } catch (const std::bad_alloc&) {
        throw StreamFailure("UnserializeSecureBytesChunked(): too large for locked memory");
    }
    if (length > 0) s.read(out.data(), length);
}

void UnserializeHashVector(CDataStream& s, std::vector<uint256>& out) { Deserialize(s, out); }

// The time is only a starting value; ReadFromStream replaces it with the stored one.
KeyPoolEntry::KeyPoolEntry() : time(CurrentTimeSeconds()) {}

KeyPoolEntry::KeyPoolEntry(const CPubKey& key, bool internal_in, bool mweb_in)
    : time(CurrentTimeSeconds()), vchPubKey(key), internal(internal_in), mweb(mweb_in) {}

namespace {

// Double SHA-256 over the public key's bytes, then the private key's.
uint256 KeyCheckHash(const CPubKey& pubkey, const CPrivKey& privkey) {
    // The joined buffer holds a copy of the private key, so it must be SecureBytes and not an
    // ordinary vector.
    SecureBytes bytes(pubkey.begin(), pubkey.end());
    bytes.insert(bytes.end(), privkey.begin(), privkey.end());
    return Sha256dOfBytes(bytes);
}

// The hash as raw bytes after a byte vector: the value of "key", "ckey" and
// "walletdescriptorkey".
template <typename Bytes>
CDataStream SecretAndHash(const Bytes& secret, const uint256& hash) {
    CDataStream s = WalletRecordBatch::MakeValueStream();
    // The secret gets a length prefix and the hash does not. A 214-byte key gives 1 + 214 + 32 =
    // 247 bytes.
    s << secret << hash;
    return s;
}

}  // namespace

// The counter belongs to the database, so writes through other batches count towards the same
// thousand. The constant true lets callers chain this after the operation with &&.
bool WalletRecordBatch::NoteUpdate() {
    m_database.MarkUpdated();
    if (m_database.m_update_count.load() % 1000 == 0) m_batch->Flush();
    return true;
}

// A refused write stops at the && and is not counted. `value` may be changed by the back end, so a
// caller that tries again must build a new stream.
bool WalletRecordBatch::WriteRecord(CDataStream key, CDataStream& value, bool overwrite) {
    return m_batch->WriteKey(key, value, overwrite) && NoteUpdate();
}

bool WalletRecordBatch::EraseRecord(CDataStream key) {
    return m_batch->EraseKey(key) && NoteUpdate();
}

bool WalletRecordBatch::WriteRecordOnce(CDataStream key, CDataStream&& value) {
    // A back end may overwrite the streams it is given: the read gets a copy.
    CDataStream probe = key;
    CDataStream stored = MakeRecordStream();
    if (m_batch->ReadKey(probe, stored)) {
        // The sizes are compared first because std::equal reads as many bytes from `value` as
        // `stored` holds; a shorter `value` would be read past its end.
        return stored.size() == value.size() &&
               std::equal(stored.begin(), stored.end(), value.begin());
    }
    return WriteRecord(std::move(key), value, false);
}

bool WalletRecordBatch::WriteNameRecord(const std::string& address, const std::string& label) {
    return WriteRecord(MakeKey(DBKeys::NAME, address), MakeValue(label), true);
}

bool WalletRecordBatch::EraseNameRecord(const std::string& address) {
    return EraseRecord(MakeKey(DBKeys::NAME, address));
}

bool WalletRecordBatch::WritePurposeRecord(const std::string& address, const std::string& purpose) {
    return WriteRecord(MakeKey(DBKeys::PURPOSE, address), MakeValue(purpose), true);
}

bool WalletRecordBatch::ErasePurposeRecord(const std::string& address) {
    return EraseRecord(MakeKey(DBKeys::PURPOSE, address));
}

bool WalletRecordBatch::EraseTxRecord(const uint256& hash) {
    return EraseRecord(MakeKey(DBKeys::TX, hash));
}

bool WalletRecordBatch::WriteKeyMetadata(const KeyMetadataRecord& meta, const CPubKey& pubkey,
                                         bool overwrite) {
    return WriteRecord(MakeKey(DBKeys::KEYMETA, pubkey), MakeValue(meta), overwrite);
}

bool WalletRecordBatch::WriteKeyRecord(const CPubKey& pubkey, const CPrivKey& privkey,
                                       const KeyMetadataRecord& meta) {
    // An origin imported with the public key may have stored its metadata.
    if (!WriteKeyMetadata(meta, pubkey, true)) return false;
    // Written without overwrite: a second call for the same public key returns false, even with
    // the same private key, and its metadata has been replaced by then.
    return WriteRecord(MakeKey(DBKeys::KEY, pubkey),
                       SecretAndHash(privkey, KeyCheckHash(pubkey, privkey)), false);
}

bool WalletRecordBatch::WriteCryptedKeyRecord(const CPubKey& pubkey,
                                              const std::vector<unsigned char>& secret,
                                              const KeyMetadataRecord& meta) {
    if (!WriteKeyMetadata(meta, pubkey, true)) return false;
    // The hash covers the encrypted bytes, so a record can be checked without decrypting it.
    const uint256 checksum = Sha256dOfBytes(secret);
    CDataStream value = SecretAndHash(secret, checksum);
    // A refusal here can mean that the record exists or that the write itself failed. The HasValue
    // test below tells them apart, and only an existing record is overwritten.
    if (!WriteRecord(MakeKey(DBKeys::CRYPTED_KEY, pubkey), value, false)) {
        // The record exists (re-encryption): it takes the new secret with its
        // own checksum, so the next load finds them matching.
        if (!m_batch->HasValue(std::make_pair(DBKeys::CRYPTED_KEY, pubkey))) return false;
        // Key and value are built afresh, since the first attempt may have altered the streams it
        // was given.
        if (!WriteRecord(MakeKey(DBKeys::CRYPTED_KEY, pubkey), SecretAndHash(secret, checksum),
                         true))
            return false;
    }
    // The plain key must not outlive its encrypted copy.
    return EraseRecord(MakeKey(DBKeys::KEY, pubkey));
}

// The id is part of the key, so master keys with different ids coexist and the same id replaces
// its record.
bool WalletRecordBatch::WriteMasterKey(uint32_t id, const CMasterKey& key) {
    return WriteRecord(MakeKey(DBKeys::MASTER_KEY, id), MakeValue(key), true);
}

// No overwrite: storing a script under an id already present returns false and keeps the stored
// one.
bool WalletRecordBatch::WriteScriptRecord(const uint160& script_id, const CScript& script) {
    return WriteRecord(MakeKey(DBKeys::CSCRIPT, script_id), MakeValue(script), false);
}

bool WalletRecordBatch::WriteWatchOnlyRecord(const CScript& script, const KeyMetadataRecord& meta) {
    if (!WriteRecord(MakeKey(DBKeys::WATCHMETA, script), MakeValue(meta), true)) return false;
    // The value is a marker, the character '1' (byte 0x31) and not the number 1; the script itself
    // sits in the key.
    return WriteRecord(MakeKey(DBKeys::WATCHS, script), MakeValue(uint8_t{'1'}), true);
}

bool WalletRecordBatch::EraseWatchOnlyRecord(const CScript& script) {
    // The metadata goes first, so if the second erase is refused the script is still recorded as
    // watched, without its metadata.
    if (!EraseRecord(MakeKey(DBKeys::WATCHMETA, script))) return false;
    return EraseRecord(MakeKey(DBKeys::WATCHS, script));
}

// Blanking "bestblock" makes ReadBestBlock fall through to the locator written second. The result
// reports that second write only.
bool WalletRecordBatch::WriteBestBlock(const CBlockLocator& locator) {
    CBlockLocator empty;
    WriteRecord(MakeKey(DBKeys::BESTBLOCK), MakeValue(LocatorRecord{empty}), true);
    // LocatorRecord holds a non-const reference because it also serves reads, so the const
    // argument has to be copied.
    CBlockLocator copy = locator;
    return WriteRecord(MakeKey(DBKeys::BESTBLOCK_NOMERKLE), MakeValue(LocatorRecord{copy}), true);
}

// Both reads fill the caller's locator, the second replacing what the first left. True from the
// second read means the record was read; the locator may still be empty.
bool WalletRecordBatch::ReadBestBlock(CBlockLocator& locator) {
    LocatorRecord record{locator};
    if (m_batch->ReadValue(DBKeys::BESTBLOCK, record) && !locator.vHave.empty()) return true;
    return m_batch->ReadValue(DBKeys::BESTBLOCK_NOMERKLE, record);
}

bool WalletRecordBatch::WriteOrderPosNext(int64_t position) {
    return WriteRecord(MakeKey(DBKeys::ORDERPOSNEXT), MakeValue(position), true);
}

bool WalletRecordBatch::ReadPoolEntry(int64_t index, KeyPoolEntry& entry) {
    return m_batch->ReadValue(std::make_pair(DBKeys::POOL, index), entry);
}

bool WalletRecordBatch::WritePoolEntry(int64_t index, const KeyPoolEntry& entry) {
    return WriteRecord(MakeKey(DBKeys::POOL, index), MakeValue(entry), true);
}

bool WalletRecordBatch::ErasePoolEntry(int64_t index) {
    return EraseRecord(MakeKey(DBKeys::POOL, index));
}

bool WalletRecordBatch::WriteMinVersion(int32_t version) {
    return WriteRecord(MakeKey(DBKeys::MINVERSION), MakeValue(version), true);
}

bool WalletRecordBatch::WriteWalletFlags(uint64_t flags) {
    return WriteRecord(MakeKey(DBKeys::FLAGS), MakeValue(flags), true);
}

bool WalletRecordBatch::WriteHDChainRecord(const HDChain& chain) {
    return WriteRecord(MakeKey(DBKeys::HDCHAIN), MakeValue(chain), true);
}

// One id is kept per output type and direction, and a new one replaces it. For output type 2 and
// internal, the key is a length byte, the 17 characters of "activeinternalspk" and the byte 2: 19
// bytes.
bool WalletRecordBatch::WriteActiveKeyManager(uint8_t output_type, const uint256& id,
                                              bool internal) {
    const std::string& name = internal ? DBKeys::ACTIVEINTERNALSPK : DBKeys::ACTIVEEXTERNALSPK;
    return WriteRecord(MakeKey(name, output_type), MakeValue(id), true);
}

bool WalletRecordBatch::WriteDescriptorRecord(const uint256& id,
                                              const WalletDescriptor& descriptor) {
    return WriteRecord(MakeKey(DBKeys::WALLETDESCRIPTOR, id), MakeValue(descriptor), true);
}

namespace {
std::vector<unsigned char> Encoded74(const ExtPublicKey& xpub) {
    // Encode74 writes through a raw pointer, so the vector must have its full size beforehand.
    std::vector<unsigned char> code(BIP32_EXTKEY_SIZE);
    xpub.Encode74(code.data());
    return code;
}
}  // namespace

// Shares its record type with the derived cache below; only the key's length separates them. This
// key takes 1 + 21 + 32 + 4 = 58 bytes, and the derived one adds a 4-byte derivation index for 62.
bool WalletRecordBatch::WriteDescriptorParentCache(const ExtPublicKey& xpub, const uint256& id,
                                                   uint32_t key_index) {
    return WriteRecord(MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, key_index),
                       MakeValue(Encoded74(xpub)), true);
}

bool WalletRecordBatch::WriteDescriptorDerivedCache(const ExtPublicKey& xpub, const uint256& id,
                                                    uint32_t key_index, uint32_t derivation_index) {
    return WriteRecord(MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, key_index, derivation_index),
                       MakeValue(Encoded74(xpub)), true);
}

bool WalletRecordBatch::WriteDescriptorCacheDigest(const uint256& id, const uint256& digest) {
    return WriteRecord(MakeKey(DBKeys::WALLETDESCRIPTORCACHEDIGEST, id), MakeValue(digest), true);
}

bool WalletRecordBatch::EraseDescriptorCacheDigest(const uint256& id) {
    return EraseRecord(MakeKey(DBKeys::WALLETDESCRIPTORCACHEDIGEST, id));
}

// The descriptor id comes before the public key, so one key used by two descriptors has a record
// under each.
bool WalletRecordBatch::WriteDescriptorKey(const uint256& id, const CPubKey& pubkey,
                                           const CPrivKey& privkey) {
    return WriteRecordOnce(MakeKey(DBKeys::WALLETDESCRIPTORKEY, id, pubkey),
                           SecretAndHash(privkey, KeyCheckHash(pubkey, privkey)));
}

bool WalletRecordBatch::WriteDescriptorCryptedKey(const uint256& id, const CPubKey& pubkey,
                                                  const std::vector<unsigned char>& secret) {
    // The value is the secret alone, with no checksum as in "ckey". If a different secret is
    // already stored, this returns false before the erase, so the plain key is kept.
    if (!WriteRecordOnce(MakeKey(DBKeys::WALLETDESCRIPTORCKEY, id, pubkey), MakeValue(secret))) {
        return false;
    }
    return EraseRecord(MakeKey(DBKeys::WALLETDESCRIPTORKEY, id, pubkey));
}

bool WalletRecordBatch::WriteDestDataRecord(const std::string& address, const std::string& key,
                                            const std::string& value) {
    return WriteRecord(MakeKey(DBKeys::DESTDATA, address, key), MakeValue(value), true);
}

// Erases just this address and key pair; other data stored for the address stays.
bool WalletRecordBatch::EraseDestDataRecord(const std::string& address, const std::string& key) {
    return EraseRecord(MakeKey(DBKeys::DESTDATA, address, key));
}

bool WalletRecordBatch::WriteMWEBCoin(const mw::Coin& coin) {
    CDataStream key = MakeKey(DBKeys::MWEB_COIN);
    // The output id is appended after the type string and identifies the record, so writing a coin
    // again under the same id replaces its earlier state.
    coin.output_id.WriteToStream(key);
    CDataStream value = MakeValueStream();
    coin.Serialize(value);
    return WriteRecord(std::move(key), value, true);
}
