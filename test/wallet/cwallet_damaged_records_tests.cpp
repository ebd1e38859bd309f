// Wallet files the program made, each with one record damaged as a failing
// disk, a copy cut short or another program would leave it: the value or
// the key cut short, the value empty, a length field at 0, at the largest
// length a stream takes and beyond it, the value of a record of another
// type. Each file is loaded as loadwallet loads it and, when it loads, used
// as a user would right after: nothing a record holds stops the program,
// and a record whose damage it reads fails the load with the result its
// type calls for.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/data_file.h>
#include <lib/fuzz_wallet_load.h>
#include <lib/stub_chain.h>
#include <mw/models/wallet/Coin.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/time.h>
#include <wallet/crypter.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/legacy_spkm.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using wallettest::Records;

constexpr DatabaseFormatKind SQLITE = DatabaseFormatKind::FORMAT_SQLITE;
const SecurePassphrase PASS{"damaged records"};

// Where the first length field of a record's key (after its type) and of
// its value is; none for a layout that starts with fixed-width fields.
struct Layout {
    std::optional<size_t> key_length_at;
    std::optional<size_t> value_length_at;
};

// Built on first use: the type names are another unit's statics.
const std::map<std::string, Layout>& Layouts() {
    static const std::map<std::string, Layout> layouts = {
        {DBKeys::NAME, {0, 0}},                   // address text; label text
        {DBKeys::PURPOSE, {0, 0}},                // address text; purpose text
        {DBKeys::TX, {std::nullopt, 4}},          // id; version, then the inputs
        {DBKeys::MWEB_COIN, {}},                  // output id; version byte, varints
        {DBKeys::WATCHS, {0, std::nullopt}},      // script; one byte
        {DBKeys::WATCHMETA, {0, 12}},             // script; version, time, key path
        {DBKeys::KEY, {0, 0}},                    // public key; DER private key
        {DBKeys::CRYPTED_KEY, {0, 0}},            // public key; encrypted secret
        {DBKeys::MASTER_KEY, {std::nullopt, 0}},  // id; encrypted key
        {DBKeys::KEYMETA, {0, 12}},               // public key; version, time, key path
        {DBKeys::HDCHAIN, {}},                    // fixed fields
        {DBKeys::DEFAULTKEY, {std::nullopt, 0}},  // public key
        {DBKeys::POOL, {std::nullopt, 12}},       // index; version, time, public key
        {DBKeys::CSCRIPT, {std::nullopt, 0}},     // script id; script
        {DBKeys::ORDERPOSNEXT, {}},               // int64
        {DBKeys::DESTDATA, {0, 0}},               // address text, key text; value text
        {DBKeys::FLAGS, {}},                      // uint64
        {DBKeys::MINVERSION, {}},                 // int32
        {DBKeys::VERSION, {}},                    // int32
        {DBKeys::BESTBLOCK, {std::nullopt, 4}},   // version, then the hashes
        {DBKeys::BESTBLOCK_NOMERKLE, {std::nullopt, 4}},
        {DBKeys::ACTIVEEXTERNALSPK, {}},                     // type byte; id
        {DBKeys::ACTIVEINTERNALSPK, {}},                     // type byte; id
        {DBKeys::WALLETDESCRIPTOR, {std::nullopt, 0}},       // id; descriptor text
        {DBKeys::WALLETDESCRIPTORCACHE, {std::nullopt, 0}},  // id, indexes; 74 bytes
        {DBKeys::WALLETDESCRIPTORCACHEDIGEST, {}},           // id; digest
        {DBKeys::WALLETDESCRIPTORKEY, {32, 0}},              // id, public key; DER private key
        {DBKeys::WALLETDESCRIPTORCKEY, {32, 0}},             // id, public key; encrypted secret
    };
    return layouts;
}

std::string TypeOf(const Bytes& key) {
    CDataStream stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    std::string type;
    stream >> type;
    return type;
}

// The bytes of the CompactSize `n`.
Bytes CompactSizeBytes(uint64_t n) {
    CDataStream stream = MakeRecordStream();
    PutCompactSize(stream, n);
    return {stream.begin(), stream.end()};
}

// `bytes` with the CompactSize at `at` replaced by `n` (written raw for
// sizes beyond what PutCompactSize takes); false when no length is there.
bool SetLength(Bytes& bytes, size_t at, uint64_t n) {
    if (at >= bytes.size()) return false;
    const unsigned char first = bytes[at];
    const size_t width = first < 253 ? 1 : first == 253 ? 3 : first == 254 ? 5 : 9;
    if (bytes.size() - at < width) return false;
    Bytes replacement;
    if (n <= 0xffffffff) {
        replacement = CompactSizeBytes(n);
    } else {
        replacement = {0xff};
        for (int i = 0; i < 8; ++i) replacement.push_back(static_cast<unsigned char>(n >> (8 * i)));
    }
    bytes.erase(bytes.begin() + at, bytes.begin() + at + width);
    bytes.insert(bytes.begin() + at, replacement.begin(), replacement.end());
    return true;
}

// What a damaged file gives at loadwallet.
enum class Outcome { LOADED, PARTIAL, CORRUPT, NEWER };

std::string OutcomeText(Outcome outcome) {
    switch (outcome) {
        case Outcome::LOADED:
            return "loaded";
        case Outcome::PARTIAL:
            return "loaded with a warning";
        case Outcome::CORRUPT:
            return "refused as corrupt";
        case Outcome::NEWER:
            return "refused as newer";
    }
    return "?";
}

struct Damage {
    std::string name;
    // False when the record has nothing to damage so.
    std::function<bool(const Records& all, Bytes& key, Bytes& value)> apply;
};

std::vector<Damage> Damages() {
    const auto length_damage = [](bool in_key, uint64_t n) {
        return [=](const Records&, Bytes& key, Bytes& value) {
            const Layout& layout = Layouts().at(TypeOf(key));
            const std::optional<size_t> at = in_key ? layout.key_length_at : layout.value_length_at;
            if (!at) return false;
            if (!in_key) return SetLength(value, *at, n);
            const size_t type_end = 1 + TypeOf(key).size();
            return SetLength(key, type_end + *at, n);
        };
    };
    return {
        {"value cut short by a byte",
         [](const Records&, Bytes&, Bytes& value) {
             if (value.empty()) return false;
             value.pop_back();
             return true;
         }},
        {"value cut to half",
         [](const Records&, Bytes&, Bytes& value) {
             if (value.size() < 2) return false;
             value.resize(value.size() / 2);
             return true;
         }},
        {"value empty",
         [](const Records&, Bytes&, Bytes& value) {
             if (value.empty()) return false;
             value.clear();
             return true;
         }},
        {"key cut short by a byte",
         [](const Records&, Bytes& key, Bytes&) {
             if (key.size() <= 1 + TypeOf(key).size()) return false;
             key.pop_back();
             return true;
         }},
        {"value's first length at 0", length_damage(false, 0)},
        {"value's first length at its maximum", length_damage(false, 0x02000000)},
        {"value's first length past its maximum", length_damage(false, 0x02000001)},
        {"value's first length at 2^64-1", length_damage(false, ~uint64_t{0})},
        {"key's first length at 0", length_damage(true, 0)},
        {"key's first length at its maximum", length_damage(true, 0x02000000)},
        // The value of the wallet's "flags" (of "orderposnext" for "flags"
        // itself): eight bytes whose first is small.
        {"the value of another type's record",
         [](const Records& all, Bytes& key, Bytes& value) {
             const std::string donor =
                 TypeOf(key) == DBKeys::FLAGS ? DBKeys::ORDERPOSNEXT : DBKeys::FLAGS;
             const CDataStream donor_key = WalletRecordBatch::MakeKey(donor);
             const auto it = all.find(Bytes(donor_key.begin(), donor_key.end()));
             if (it == all.end()) return false;
             value = it->second;
             return true;
         }},
    };
}

// A secret of 32 bytes `byte`.
CKey FixedKey(unsigned char byte) {
    CKey key;
    key.Set(std::vector<unsigned char>(32, byte), true);
    return key;
}

uint256 FixedHash(unsigned char byte) {
    return uint256::FromBytes(std::vector<unsigned char>(32, byte));
}

// A wallet as createwallet and sethdseed or importdescriptors make it,
// used a little so that it holds a record of every type its kind writes: a
// labelled address and a transaction paying it; for a legacy wallet also a
// watched script, a redeem script, address data, an MWEB coin and the
// records of older versions. Encrypted with PASS when asked. Its keys and
// times are fixed, so that every damage meets the same bytes in every run
// (the encryption's secrets alone are random).
struct MadeWallet {
    std::string name;
    Records records;
    SecureBytes master_key;  // empty: not encrypted
};

void AddFixedDescriptors(CWallet& wallet) {
    const std::string xprv = EncodeExtPrivateKeyText(dspkmtest::SeedMasterKey());
    const struct {
        const char* text;
        OutputType type;
    } made[] = {{"pkh(%s/44h/1h/0h/%d/*)", OutputType::LEGACY},
                {"sh(wpkh(%s/49h/1h/0h/%d/*))", OutputType::P2SH_SEGWIT},
                {"wpkh(%s/84h/1h/0h/%d/*)", OutputType::BECH32}};
    for (const bool internal : {false, true}) {
        for (const auto& m : made) {
            FlatSigningProvider keys;
            std::string parse_error;
            std::shared_ptr<Descriptor> descriptor = ParseDescriptorText(
                StringFormat(m.text, xprv, internal ? 1 : 0), keys, parse_error);
            ASSERT_TRUE(descriptor) << parse_error;
            LOCK(wallet.cs_wallet);
            DescriptorScriptPubKeyMan* manager = wallet.AddOrUpdateWalletDescriptor(
                WalletDescriptor(descriptor, 1700000000, 0, 0, 0), keys, "", internal);
            ASSERT_NE(manager, nullptr);
            ASSERT_TRUE(manager->TopUp());
            wallet.AddActiveScriptPubKeyMan(manager->ManagerId(), m.type, internal);
        }
    }
}

void AddLegacyRecords(CWallet& wallet, const CTxDestination& paid) {
    LOCK(wallet.cs_wallet);
    WalletRecordBatch batch(wallet.Database());
    EXPECT_TRUE(wallet.StoreDestData(batch, paid, "used", "p"));
    EXPECT_TRUE(wallet.ImportScriptList({CScript() << OP_1 << OP_DROP << OP_TRUE}, 1700000000));
    const CPubKey watched = FixedKey(0x21).DerivePubKey();
    EXPECT_TRUE(wallet.ImportScriptPubKeyList(
        "watched", {ScriptOrStealth(DestinationToOutputScript(PKHash(watched)))}, false, true,
        1700000000));
    // Older versions wrote it; this one reads it still.
    CDataStream default_key = WalletRecordBatch::MakeKey(DBKeys::DEFAULTKEY);
    CDataStream default_value = MakeRecordStream();
    default_value << watched;
    EXPECT_TRUE(batch.Batch().WriteKey(default_key, default_value, true));
    CTxDestination hidden;
    std::string address_error;
    ASSERT_TRUE(wallet.NewReceivingDestination(OutputType::MWEB, "", hidden, address_error))
        << address_error;
    mw::Coin coin;
    coin.address_index = 1;
    coin.amount = 500000000;
    coin.output_id = Uint256ToMwebHash(FixedHash(0x31));
    coin.address = std::get<StealthAddress>(hidden);
    EXPECT_TRUE(batch.WriteMWEBCoin(coin));
}

MadeWallet MakeWallet(const fs::path& dir, const std::string& name, bool descriptors,
                      bool encrypted) {
    MadeWallet made{name, {}, {}};
    SetMockTimeSeconds(1700000000);
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir, SQLITE, false, false, status, error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return made;
    testlib::StubChain chain;
    std::vector<bilingual_str> warnings;
    const std::shared_ptr<CWallet> wallet = CWallet::CreateFromDatabase(
        chain, name, std::move(db),
        WALLET_FLAG_BLANK_WALLET | (descriptors ? WALLET_FLAG_DESCRIPTORS : 0), error, warnings);
    EXPECT_TRUE(wallet) << error.m_original;
    if (!wallet) return made;
    if (descriptors) {
        AddFixedDescriptors(*wallet);
    } else {
        LOCK(wallet->cs_wallet);
        LegacyScriptPubKeyMan& manager = *wallet->GetLegacyKeyManager();
        {
            LOCK2(manager.WalletLock(), manager.cs_KeyStore);
            manager.ActivateHDSeed(manager.DeriveNewSeed(FixedKey(0x11)));
        }
        // Made while the wallet was still blank, which keeps it from making
        // the MWEB keychain; a load makes it, as here.
        manager.LoadMWEBKeychain();
        LOCK2(manager.WalletLock(), manager.cs_KeyStore);
        EXPECT_TRUE(manager.NewKeyPool());
    }
    CTxDestination paid;
    std::string address_error;
    EXPECT_TRUE(wallet->NewReceivingDestination(OutputType::BECH32, "paid", paid, address_error))
        << address_error;
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(FixedHash(0x41), 0));
    mtx.vout.emplace_back(100000000, DestinationToOutputScript(paid));
    EXPECT_NE(wallet->AddToWallet(MakeTransactionRef(std::move(mtx)), std::nullopt,
                                  ChainPosition::Unconfirmed()),
              nullptr);
    if (!descriptors) AddLegacyRecords(*wallet, paid);
    if (encrypted) {
        EXPECT_TRUE(wallet->EncryptWithPassphrase(PASS));
        EXPECT_TRUE(wallet->UnlockWithPassphrase(PASS));
        made.master_key = WITH_LOCK(wallet->cs_wallet, wallet->m_master_key_material);
        EXPECT_TRUE(wallet->LockWallet());
    }
    made.records = wallettest::Contents(wallet->Database());
    if (!descriptors) {
        // Older versions wrote the version they were; this one reads it.
        const CDataStream key = WalletRecordBatch::MakeKey(DBKeys::VERSION);
        CDataStream value = MakeRecordStream();
        value << int32_t{210000};
        made.records[Bytes(key.begin(), key.end())] = Bytes(value.begin(), value.end());
    }
    SetMockTimeSeconds(0);
    return made;
}

struct Loaded {
    Outcome outcome;
    std::string error;
};

// A wallet of `records` loaded as loadwallet loads it and, when it loads,
// used: the key pool topped up, addresses of every type, a payment to every
// script, the unlock with the master key, more addresses, the lock.
Loaded LoadAndUse(const Records& records, const MadeWallet& made) {
    // In memory: the table's hundreds of files would cost a disk sync each.
    auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    wallettest::WriteAll(*db, records);
    bilingual_str error;
    const std::string file = db->DataFileName();
    testlib::StubChain chain;
    std::vector<bilingual_str> warnings;
    std::shared_ptr<CWallet> wallet;
    try {
        wallet = CWallet::CreateFromDatabase(chain, made.name, std::move(db), 0, error, warnings);
    } catch (const std::runtime_error& e) {
        // A key manager's own error after the records (its top-up): the
        // load fails with it.
        return {Outcome::CORRUPT, e.what()};
    }
    if (!wallet) {
        if (error.m_original == "Error loading " + file + ": Wallet corrupted") {
            return {Outcome::CORRUPT, error.m_original};
        }
        if (error.m_original.find("Wallet requires newer version") != std::string::npos) {
            return {Outcome::NEWER, error.m_original};
        }
        ADD_FAILURE() << "refused without the file or the reason: " << error.m_original;
        return {Outcome::CORRUPT, error.m_original};
    }
    const bool warned = !warnings.empty();
    if (warned) {
        EXPECT_EQ(warnings[0].m_original.rfind("Error reading " + file + "! All keys read", 0), 0u)
            << warnings[0].m_original;
    }
    testlib::UseLoadedWallet(*wallet, false);
    if (!made.master_key.empty() && wallet->UnlockWithMasterKey(made.master_key)) {
        testlib::UseLoadedWallet(*wallet, false);
        EXPECT_TRUE(wallet->LockWallet());
    }
    return {warned ? Outcome::PARTIAL : Outcome::LOADED, ""};
}

// The damages that leave a record the reader takes as it is: any bytes
// after a length are a text or a script, an empty address or script is one,
// a key or a part of a key the reader does not look at, a small number where
// a number is.
const std::set<std::pair<std::string, std::string>>& StillReadable() {
    static const std::set<std::pair<std::string, std::string>> readable = [] {
        std::set<std::pair<std::string, std::string>> pairs;
        const std::string key_0 = "key's first length at 0";
        const std::string value_0 = "value's first length at 0";
        const std::string other = "the value of another type's record";
        for (const std::string& type : {DBKeys::NAME, DBKeys::PURPOSE, DBKeys::DESTDATA}) {
            pairs.insert({{type, value_0}, {type, other}});
        }
        // An empty address; for "destdata" the address text's bytes would
        // be read as its data key, which they do not make.
        pairs.insert({{DBKeys::NAME, key_0},
                      {DBKeys::PURPOSE, key_0},
                      {DBKeys::CSCRIPT, value_0},
                      {DBKeys::CSCRIPT, other},
                      // A byte other than "1" watches nothing.
                      {DBKeys::WATCHS, key_0},
                      {DBKeys::WATCHS, other},
                      // The key path of an imported script is empty.
                      {DBKeys::WATCHMETA, key_0},
                      {DBKeys::WATCHMETA, value_0},
                      // The public key of a metadata record, the output id
                      // of a coin's key are not read.
                      {DBKeys::KEYMETA, key_0},
                      {DBKeys::MWEB_COIN, "key cut short by a byte"},
                      // Older entries end before a flag.
                      {DBKeys::POOL, "value cut short by a byte"},
                      {DBKeys::ORDERPOSNEXT, other},
                      {DBKeys::FLAGS, other}});
        return pairs;
    }();
    return readable;
}

// What a file with `damage` of its first record of `type` gives.
Outcome Expected(const std::string& type, const std::string& damage, bool descriptors) {
    // Read on their own, as absent when they do not decode: the best block
    // (the wallet rescans), the version records.
    if (type == DBKeys::BESTBLOCK || type == DBKeys::BESTBLOCK_NOMERKLE ||
        type == DBKeys::MINVERSION || type == DBKeys::VERSION) {
        return Outcome::LOADED;
    }
    if (type == DBKeys::FLAGS && descriptors) {
        // Without its descriptor bit (a small number has none), the word
        // disagrees with the wallet's managers.
        return Outcome::CORRUPT;
    }
    if (StillReadable().count({type, damage})) return Outcome::LOADED;
    if (IsKeyRecordType(type) || type == DBKeys::DEFAULTKEY || type == DBKeys::HDCHAIN ||
        type.rfind("active", 0) == 0 || type.rfind(DBKeys::WALLETDESCRIPTOR, 0) == 0) {
        return Outcome::CORRUPT;
    }
    if (type == DBKeys::FLAGS) return Outcome::NEWER;
    return Outcome::PARTIAL;
}

}  // namespace

// Every record type a legacy and a descriptor wallet write, plain and
// encrypted, with each damage its layout allows: refused as corrupt where a
// key, a key manager or its records are damaged, loaded with the warning
// that names the file where a transaction, an address book entry or other
// data is, never a stop; the log names the record's type. A wallet that
// loads is used (a top-up, addresses, the unlock) without a stop either.
TEST(WalletDamagedRecords, EachDamageOfEachRecordTypeGivesItsResult) {
    const dspkmtest::KeypoolOption keypool("2");
    ScratchDir dir;
    const MadeWallet made[] = {
        MakeWallet(dir.Path() / "legacy", "legacy", false, false),
        MakeWallet(dir.Path() / "legacy_encrypted", "legacy encrypted", false, true),
        MakeWallet(dir.Path() / "descriptors", "descriptors", true, false),
        MakeWallet(dir.Path() / "descriptors_encrypted", "descriptors encrypted", true, true),
    };
    std::set<std::string> types_damaged;
    for (const MadeWallet& wallet : made) {
        SCOPED_TRACE(wallet.name);
        ASSERT_FALSE(wallet.records.empty());
        EXPECT_EQ(LoadAndUse(wallet.records, wallet).outcome, Outcome::LOADED);
        const bool descriptors = wallet.name.rfind("descriptors", 0) == 0;
        std::set<std::string> seen;
        for (const auto& [key, value] : wallet.records) {
            const std::string type = TypeOf(key);
            ASSERT_TRUE(Layouts().count(type)) << "a layout for " << type;
            if (!seen.insert(type).second) continue;
            for (const Damage& damage : Damages()) {
                Bytes damaged_key = key;
                Bytes damaged_value = value;
                if (!damage.apply(wallet.records, damaged_key, damaged_value)) continue;
                SCOPED_TRACE(type + ", " + damage.name);
                Records records = wallet.records;
                records.erase(key);
                records[damaged_key] = damaged_value;
                LogCapture capture;
                const Loaded loaded = LoadAndUse(records, wallet);
                const Outcome expected = Expected(type, damage.name, descriptors);
                EXPECT_EQ(OutcomeText(loaded.outcome), OutcomeText(expected)) << loaded.error;
                const bool read_alone = Expected(type, damage.name, false) == Outcome::LOADED &&
                                        expected != Outcome::LOADED;
                if (expected != Outcome::LOADED && !read_alone) {
                    const std::string log = capture.NewText();
                    EXPECT_NE(log.find("a record of type \"" + type + "\" does not load"),
                              std::string::npos)
                        << log;
                }
                types_damaged.insert(type);
            }
        }
    }
    // Every type a wallet of this version writes, and two of older ones.
    EXPECT_EQ(types_damaged.size(), Layouts().size());
}

namespace {

template <typename... Parts>
Bytes KeyOf(const Parts&... parts) {
    const CDataStream key = WalletRecordBatch::MakeKey(parts...);
    return {key.begin(), key.end()};
}

template <typename T>
Bytes ValueOf(const T& value) {
    CDataStream stream = MakeRecordStream();
    stream << value;
    return {stream.begin(), stream.end()};
}

template <typename T>
T Decoded(const Bytes& value) {
    CDataStream stream(value, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    T decoded;
    stream >> decoded;
    return decoded;
}

// The record of `type` that comes first in key order.
Records::iterator FirstOf(Records& records, const std::string& type) {
    for (auto it = records.begin(); it != records.end(); ++it) {
        if (TypeOf(it->first) == type) return it;
    }
    throw std::runtime_error("no " + type + " record");
}

// The pool entries, by index.
std::map<int64_t, KeyPoolEntry> StoredPoolEntries(const Records& records) {
    std::map<int64_t, KeyPoolEntry> entries;
    for (const auto& [key, value] : records) {
        if (TypeOf(key) != DBKeys::POOL) continue;
        CDataStream stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type;
        int64_t index = 0;
        stream >> type >> index;
        entries[index] = Decoded<KeyPoolEntry>(value);
    }
    return entries;
}

// The lowest index of an entry that `pick` takes.
int64_t FirstEntry(const Records& records, const std::function<bool(const KeyPoolEntry&)>& pick) {
    for (const auto& [index, entry] : StoredPoolEntries(records)) {
        if (pick(entry)) return index;
    }
    throw std::runtime_error("no such pool entry");
}

// The public key whose metadata's path text is `path`.
CPubKey KeyOfPath(const Records& records, const std::string& path) {
    for (const auto& [key, value] : records) {
        if (TypeOf(key) != DBKeys::KEYMETA) continue;
        if (Decoded<KeyMetadataRecord>(value).hdKeypath != path) continue;
        CDataStream stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type;
        CPubKey pubkey;
        stream >> type >> pubkey;
        return pubkey;
    }
    throw std::runtime_error("no key of path " + path);
}

// The damage that changes pool entry `which` picks with `change`.
std::function<void(Records&)> PoolEntryChange(
    const std::function<bool(const KeyPoolEntry&)>& which,
    const std::function<void(const Records&, KeyPoolEntry&)>& change) {
    return [=](Records& records) {
        const int64_t index = FirstEntry(records, which);
        Bytes& value = records.at(KeyOf(DBKeys::POOL, index));
        KeyPoolEntry entry = Decoded<KeyPoolEntry>(value);
        change(records, entry);
        value = ValueOf(entry);
    };
}

bool Receiving(const KeyPoolEntry& e) { return !e.internal && !e.mweb && !e.pre_split; }
bool Change(const KeyPoolEntry& e) { return e.internal && !e.mweb; }
bool Mweb(const KeyPoolEntry& e) { return e.mweb; }

}  // namespace

// Records that decode but hold what no wallet writes and the code after the
// load relies on not meeting: each is refused as it is read (or, for what
// needs every record, after the walk), with the reason in the log.
TEST(WalletDamagedRecords, RecordsThatDecodeButBreakAnInvariantAreRefused) {
    const dspkmtest::KeypoolOption keypool("2");
    ScratchDir dir;
    const MadeWallet legacy = MakeWallet(dir.Path() / "legacy", "legacy", false, false);
    const MadeWallet descriptors =
        MakeWallet(dir.Path() / "descriptors", "descriptors", true, true);
    const auto hdchain = [](const std::function<void(HDChain&)>& change) {
        return [=](Records& records) {
            Bytes& value = records.at(KeyOf(DBKeys::HDCHAIN));
            HDChain chain = Decoded<HDChain>(value);
            change(chain);
            value = ValueOf(chain);
        };
    };
    const auto order_position = [](int64_t position) {
        return [=](Records& records) {
            Bytes& value = FirstOf(records, DBKeys::TX)->second;
            CDataStream stream(value, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            CWalletTx wtx(nullptr, nullptr);
            wtx.UnserializeRecord(stream);
            wtx.m_order_pos = position;
            CDataStream out = MakeRecordStream();
            wtx.SerializeRecord(out);
            value.assign(out.begin(), out.end());
        };
    };
    const auto active_id = [](uint8_t type) { return KeyOf(DBKeys::ACTIVEEXTERNALSPK, type); };
    struct Case {
        const char* name;
        const MadeWallet* made;
        std::function<void(Records&)> damage;
        Outcome outcome;
        std::string log_line;
        const char* record = nullptr;  // the type the standard line names, when it is logged
    };
    const auto with_key_of_path = [](const char* path) {
        return [=](const Records& records, KeyPoolEntry& entry) {
            entry.vchPubKey = KeyOfPath(records, path);
        };
    };
    const auto counter = [&](uint32_t HDChain::*field, uint32_t value) {
        return hdchain([=](HDChain& chain) { chain.*field = value; });
    };
    const Case cases[] = {
        {"hdchain: an MWEB scan secret of zeros", &legacy,
         hdchain([](HDChain& chain) { chain.mweb_scan_key = SecureBytes(32, 0); }),
         Outcome::CORRUPT, "hdchain record with an MWEB scan secret that is no secret key"},
        {"hdchain: an MWEB scan secret past the group order", &legacy,
         hdchain([](HDChain& chain) { chain.mweb_scan_key = SecureBytes(32, 0xff); }),
         Outcome::CORRUPT, "hdchain record with an MWEB scan secret that is no secret key"},
        {"hdchain: another seed", &legacy,
         hdchain([](HDChain& chain) { chain.seed_id = KeyId(FixedKey(0x12).DerivePubKey()); }),
         Outcome::CORRUPT, "the hdchain record names a seed the wallet does not hold"},
        // Before every other entry: the first payment to a pool key retires
        // it with them, and takes each one's key as the wallet's.
        {"pool: an entry of a key the wallet does not hold", &legacy,
         [](Records& records) {
             records[KeyOf(DBKeys::POOL, int64_t{0})] =
                 ValueOf(KeyPoolEntry(FixedKey(0x14).DerivePubKey(), false, false));
         },
         Outcome::PARTIAL, "keypool entry 0 of a key the wallet does not hold"},
        {"orderposnext: -1", &legacy,
         [](Records& records) { records.at(KeyOf(DBKeys::ORDERPOSNEXT)) = ValueOf(int64_t{-1}); },
         Outcome::PARTIAL, "orderposnext record of a position the wallet never writes (-1)"},
        {"orderposnext: 2^63-1", &legacy,
         [](Records& records) {
             records.at(KeyOf(DBKeys::ORDERPOSNEXT)) = ValueOf(std::numeric_limits<int64_t>::max());
         },
         Outcome::PARTIAL, "orderposnext record of a position the wallet never writes"},
        {"tx: order position 2^63-1", &legacy, order_position(std::numeric_limits<int64_t>::max()),
         Outcome::PARTIAL, "of an order position the wallet never writes (9223372036854775807)"},
        {"tx: order position -2", &legacy, order_position(-2), Outcome::PARTIAL,
         "of an order position the wallet never writes (-2)"},
        {"mkey: a salt of 7 bytes", &descriptors,
         [](Records& records) {
             Bytes& value = FirstOf(records, DBKeys::MASTER_KEY)->second;
             CMasterKey key = Decoded<CMasterKey>(value);
             key.vchDeriveSalt.pop_back();
             value = ValueOf(key);
         },
         Outcome::CORRUPT, "with an encrypted key of 48 bytes and a salt of 7"},
        {"walletdescriptor: a creation time of 2^63", &descriptors,
         [](Records& records) {
             Bytes& value = FirstOf(records, DBKeys::WALLETDESCRIPTOR)->second;
             WalletDescriptor descriptor = Decoded<WalletDescriptor>(value);
             descriptor.creation_time = uint64_t{1} << 63;
             value = ValueOf(descriptor);
         },
         Outcome::CORRUPT, "with a creation time the wallet never writes (9223372036854775808)"},
        // Loaded, a payment to its address tops it up to its one position,
        // 0, while it holds position 3.
        {"walletdescriptor: a descriptor without a range at position 3", &descriptors,
         [](Records& records) {
             const CPubKey pubkey = FixedKey(0x13).DerivePubKey();
             FlatSigningProvider keys;
             std::string parse_error;
             const std::shared_ptr<Descriptor> single =
                 ParseDescriptorText("wpkh(" + BytesToHex({pubkey.begin(), pubkey.end()}) + ")",
                                     keys, parse_error, false);
             ASSERT_TRUE(single) << parse_error;
             records[KeyOf(DBKeys::WALLETDESCRIPTOR, FixedHash(0x51))] =
                 ValueOf(WalletDescriptor(single, 1700000000, 3, 4, 3));
         },
         Outcome::CORRUPT, "has a range the wallet never writes (positions 3 to 4, next 3)"},
        {"activeexternalspk: output type 4", &descriptors,
         [&](Records& records) { records[active_id(4)] = records.at(active_id(0)); },
         Outcome::CORRUPT, "activeexternalspk record of an unknown output type 4"},
        {"activeexternalspk: legacy addresses from the bech32 descriptor", &descriptors,
         [&](Records& records) { records.at(active_id(0)) = records.at(active_id(2)); },
         Outcome::CORRUPT, "for output type legacy, which it does not give"},
        // The records the key managers take together: each is refused, with
        // the record named, wherever it sorts.
        {"pool: an MWEB entry with its internal flag too", &legacy,
         PoolEntryChange(Mweb, [](const Records&, KeyPoolEntry& e) { e.internal = true; }),
         Outcome::CORRUPT, "claims two pools (internal and MWEB)", "pool"},
        {"pool: a pre-split entry with its internal flag", &legacy,
         PoolEntryChange(Receiving,
                         [](const Records&, KeyPoolEntry& e) { e.pre_split = e.internal = true; }),
         Outcome::CORRUPT, "claims two pools (pre-split and internal)", "pool"},
        {"pool: a pre-split MWEB entry", &legacy,
         PoolEntryChange(Mweb, [](const Records&, KeyPoolEntry& e) { e.pre_split = true; }),
         Outcome::CORRUPT, "claims two pools (pre-split and MWEB)", "pool"},
        {"pool: one key in two entries", &legacy,
         [](Records& records) {
             const auto entries = StoredPoolEntries(records);
             records[KeyOf(DBKeys::POOL, entries.rbegin()->first + 1)] =
                 ValueOf(entries.begin()->second);
         },
         Outcome::CORRUPT, "holds the key of keypool entry", "pool"},
        // The keys handed out (the paid receiving address, the MWEB
        // keychain's own two) are in no pool: each can move into one.
        {"pool: an MWEB entry holding a receiving key", &legacy,
         PoolEntryChange(Mweb, with_key_of_path("m/0'/0'/0'")), Outcome::CORRUPT,
         "of the MWEB pool holds a receiving key (m/0'/0'/0')", "pool"},
        {"pool: a change entry holding an MWEB key", &legacy,
         PoolEntryChange(Change, with_key_of_path("x/0")), Outcome::CORRUPT,
         "of the change pool holds an MWEB key (x/0)", "pool"},
        {"pool: a receiving entry holding the HD seed", &legacy,
         PoolEntryChange(Receiving, with_key_of_path("s")), Outcome::CORRUPT,
         "of the receiving pool holds the HD seed", "pool"},
        {"pool: a receiving and a change entry with their keys swapped", &legacy,
         [](Records& records) {
             Bytes& receiving = records.at(KeyOf(DBKeys::POOL, FirstEntry(records, Receiving)));
             Bytes& change = records.at(KeyOf(DBKeys::POOL, FirstEntry(records, Change)));
             KeyPoolEntry r = Decoded<KeyPoolEntry>(receiving);
             KeyPoolEntry c = Decoded<KeyPoolEntry>(change);
             std::swap(r.vchPubKey, c.vchPubKey);
             receiving = ValueOf(r);
             change = ValueOf(c);
         },
         Outcome::CORRUPT, "of the receiving pool holds a change key", "pool"},
        // The chain's counters behind the keys of its seed: a new seed
        // would retire it so, and its top-up derive from there.
        {"hdchain: a receiving counter behind its keys", &legacy,
         counter(&HDChain::external_counter, 1), Outcome::CORRUPT,
         "counts 1 keys of its receiving chain, but the wallet holds the one at position",
         "hdchain"},
        {"hdchain: a change counter behind its keys", &legacy,
         counter(&HDChain::internal_counter, 0), Outcome::CORRUPT,
         "counts 0 keys of its change chain, but the wallet holds the one at position", "hdchain"},
        {"hdchain: an MWEB counter behind its keys", &legacy, counter(&HDChain::mweb_counter, 2),
         Outcome::CORRUPT,
         "counts 2 keys of its MWEB chain, but the wallet holds the one at position", "hdchain"},
        {"walletdescriptor: a range empty at 2^31-1", &descriptors,
         [](Records& records) {
             Bytes& value = FirstOf(records, DBKeys::WALLETDESCRIPTOR)->second;
             WalletDescriptor descriptor = Decoded<WalletDescriptor>(value);
             constexpr int32_t last = std::numeric_limits<int32_t>::max();
             descriptor.range_start = descriptor.range_end = descriptor.next_index = last;
             value = ValueOf(descriptor);
         },
         Outcome::CORRUPT, "has a range the wallet never writes (positions 2147483647",
         "walletdescriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records records = c.made->records;
        c.damage(records);
        LogCapture capture;
        const Loaded loaded = LoadAndUse(records, *c.made);
        EXPECT_EQ(OutcomeText(loaded.outcome), OutcomeText(c.outcome)) << loaded.error;
        const std::string log = capture.NewText();
        EXPECT_NE(log.find("Error reading wallet database: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
        if (c.record) {
            EXPECT_NE(log.find(StringFormat("a record of type \"%s\" does not load", c.record)),
                      std::string::npos)
                << log;
        }
    }
}

// A "keymeta" record that does not load (a path no chain produces) leaves
// no metadata behind: the key-origin upgrade of the first unlock, which a
// partial load leaves to it, meets none it cannot read, and the unlock
// answers.
TEST(WalletDamagedRecords, AKeyMetadataRecordThatDoesNotLoadLeavesNothingForTheUnlock) {
    const dspkmtest::KeypoolOption keypool("2");
    ScratchDir dir;
    const MadeWallet made = MakeWallet(dir.Path() / "legacy", "legacy", false, true);
    Records records = made.records;
    bool damaged = false;
    for (auto& [key, value] : records) {
        if (TypeOf(key) != DBKeys::KEYMETA) continue;
        KeyMetadataRecord meta = Decoded<KeyMetadataRecord>(value);
        if (!meta.origin_known || meta.mweb_index) continue;
        meta.origin_known = false;
        meta.hdKeypath = "m/0'/x'";
        value = ValueOf(meta);
        damaged = true;
        break;
    }
    ASSERT_TRUE(damaged);
    // The upgrade not done yet, as in a file of an older version.
    Bytes& flags = records.at(KeyOf(DBKeys::FLAGS));
    flags = ValueOf(Decoded<uint64_t>(flags) & ~WALLET_FLAG_KEY_ORIGIN_METADATA);
    auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    wallettest::WriteAll(*db, records);
    testlib::StubChain chain;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    LogCapture capture;
    const std::shared_ptr<CWallet> wallet =
        CWallet::CreateFromDatabase(chain, "w", std::move(db), 0, error, warnings);
    ASSERT_TRUE(wallet) << error.m_original;
    EXPECT_EQ(warnings.size(), 1u);
    EXPECT_NE(capture.NewText().find("keymeta with invalid HD keypath"), std::string::npos);
    bool unlocked = false;
    EXPECT_NO_THROW(unlocked = wallet->UnlockWithPassphrase(PASS));
    EXPECT_TRUE(unlocked);
    EXPECT_TRUE(wallet->IsWalletFlagSet(WALLET_FLAG_KEY_ORIGIN_METADATA));
}

// A master key record whose encrypted key opens with the passphrase to
// another length than a key's (a damaged record of the right length) opens
// nothing, also in a wallet without keys to check it against; one of 32
// bytes opens that wallet.
TEST(WalletDamagedRecords, AMasterKeyOpeningToAnotherLengthOpensNothing) {
    for (const size_t length : {size_t{32}, size_t{40}, size_t{16}}) {
        SCOPED_TRACE(length);
        CMasterKey master_key;
        master_key.vchDeriveSalt.assign(WALLET_CRYPTO_SALT_SIZE, 0x5a);
        master_key.nDeriveIterations = 1000;
        WalletCrypter crypter;
        ASSERT_TRUE(crypter.KeyFromPassphrase(PASS, master_key.vchDeriveSalt,
                                              master_key.nDeriveIterations, 0));
        ASSERT_TRUE(crypter.Encrypt(SecureBytes(length, 0x77), master_key.vchKeyCiphertext));
        const Records records = {
            {KeyOf(DBKeys::FLAGS), ValueOf(uint64_t{WALLET_FLAG_BLANK_WALLET})},
            {KeyOf(DBKeys::MASTER_KEY, uint32_t{1}), ValueOf(master_key)},
        };
        auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
        wallettest::WriteAll(*db, records);
        testlib::StubChain chain;
        bilingual_str error;
        std::vector<bilingual_str> warnings;
        const std::shared_ptr<CWallet> wallet =
            CWallet::CreateFromDatabase(chain, "w", std::move(db), 0, error, warnings);
        if (length == 16) {
            // Its encrypted key is of another length than a key's: no
            // passphrase opens it, and the load says so.
            EXPECT_EQ(wallet, nullptr);
            continue;
        }
        ASSERT_TRUE(wallet) << error.m_original;
        EXPECT_EQ(wallet->UnlockWithPassphrase(PASS), length == 32);
        EXPECT_EQ(wallet->IsKeyMaterialLocked(), length != 32);
    }
}

// A key cut short inside its type names no type: the log says so rather
// than print the bytes read, and the record counts as one of no key
// (its type unknown): the wallet loads with the warning.
TEST(WalletDamagedRecords, ARecordCutInItsTypeIsLoggedAsUnreadable) {
    const dspkmtest::KeypoolOption keypool("2");
    ScratchDir dir;
    const MadeWallet legacy = MakeWallet(dir.Path() / "legacy", "legacy", false, false);
    Records records = legacy.records;
    Bytes key = FirstOf(records, DBKeys::NAME)->first;
    key.resize(4);  // the length byte and "nam"
    records[key] = {0x01, 'x'};
    LogCapture capture;
    const Loaded loaded = LoadAndUse(records, legacy);
    EXPECT_EQ(OutcomeText(loaded.outcome), OutcomeText(Outcome::PARTIAL)) << loaded.error;
    const std::string log = capture.NewText();
    EXPECT_NE(log.find("a record of type (unreadable) does not load"), std::string::npos) << log;
}

// The record list the loader's fuzzer found (test/data/
// wallet_load_records_pool_retire.bin): its pool entry 16 claims the change
// and the MWEB pool, and a payment to its keys once aborted the program in
// RetirePoolKeysUpTo. It is refused at load, the record named.
TEST(WalletDamagedRecords, TheFuzzedRecordListIsRefusedNamingItsPoolRecord) {
    const std::string input = testlib::ReadDataFile("wallet_load_records_pool_retire.bin");
    auto db = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    {
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(false);
        for (const auto& [key_bytes, value_bytes] :
             testlib::FuzzRecords(reinterpret_cast<const uint8_t*>(input.data()), input.size())) {
            CDataStream key(key_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            CDataStream value(value_bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            (void)batch->WriteKey(key, value, false);
        }
    }
    LogCapture capture;
    EXPECT_FALSE(testlib::FuzzLoadWallet(std::move(db)));
    const std::string log = capture.NewText();
    EXPECT_NE(log.find("Error reading wallet database: "), std::string::npos) << log;
    EXPECT_NE(log.find("keypool entry 16 claims two pools (internal and MWEB)"), std::string::npos)
        << log;
    EXPECT_NE(log.find("a record of type \"pool\" does not load"), std::string::npos) << log;
}
