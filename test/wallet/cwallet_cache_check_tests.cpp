// The descriptor caches of encrypted wallets: what a locked load can tell by
// the stored digest, what the unlock finds with the private keys, and what
// neither lets the wallet hand out. The wallet of the tests holds the
// default-like receive and change descriptors (a cached parent behind
// hardened steps) and hardened-ranged receive and change descriptors (every
// derived key cached), all active, with their private keys; it is loaded as
// made (unencrypted, encrypted) and as an encrypted file written before
// digests were kept, each whole and damaged.
#include <gtest/gtest.h>
#include <key_io.h>
#include <lib/data_file.h>
#include <lib/fuzz_wallet_load.h>
#include <lib/stub_chain.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <wallet/descriptor_spkm.h>
#include <wallet/descriptor_spkm_fixture.h>
#include <wallet/memory_db.h>
#include <wallet/wallet.h>
#include <wallet/wallet_test_util.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

const SecurePassphrase PASS{"cache check"};
constexpr DatabaseFormatKind SQLITE = DatabaseFormatKind::FORMAT_SQLITE;

// One descriptor of the wallet: how it is asked for an address, its id and
// public text, and every script its private keys give in the first 10
// positions.
struct Described {
    std::string label;
    OutputType type;
    bool internal;
    uint256 id;
    std::string text;
    std::set<CScript> true_scripts;
};

struct CacheWallet {
    wallettest::Records plain;      // before encryption
    wallettest::Records encrypted;  // after
    wallettest::Records old;        // encrypted, without the digests
    std::vector<Described> descriptors;
    // The wallet's master key: the cases unlock with it, without the
    // passphrase's rounds.
    SecureBytes master_key;

    const Described& Of(const std::string& label) const {
        for (const Described& d : descriptors) {
            if (d.label == label) return d;
        }
        throw std::runtime_error("no descriptor " + label);
    }
};

CacheWallet MakeCacheWallet(const fs::path& dir) {
    const dspkmtest::KeypoolOption keypool("5");
    CacheWallet out;
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir, SQLITE, false, false, status, error);
    EXPECT_TRUE(db) << error.m_original;
    if (!db) return out;
    CWallet wallet(nullptr, "w", std::move(db));
    wallet.AddWalletFlags(WALLET_FLAG_DESCRIPTORS);
    const std::string xprv = EncodeExtPrivateKeyText(dspkmtest::SeedMasterKey());
    const struct {
        const char* label;
        std::string text;
        OutputType type;
        bool internal;
    } made[] = {
        {"receive", "pkh(" + xprv + "/44h/1h/0h/0/*)", OutputType::LEGACY, false},
        {"change", "pkh(" + xprv + "/44h/1h/0h/1/*)", OutputType::LEGACY, true},
        {"hardened receive", "sh(wpkh(" + xprv + "/2h/*h))", OutputType::P2SH_SEGWIT, false},
        {"hardened change", "sh(wpkh(" + xprv + "/3h/*h))", OutputType::P2SH_SEGWIT, true},
    };
    for (const auto& m : made) {
        FlatSigningProvider keys;
        std::string parse_error;
        std::shared_ptr<Descriptor> descriptor = ParseDescriptorText(m.text, keys, parse_error);
        EXPECT_TRUE(descriptor) << parse_error;
        if (!descriptor) return out;
        Described d{m.label, m.type, m.internal, {}, descriptor->ToText(), {}};
        for (int i = 0; i < 10; ++i) {
            std::vector<ScriptOrStealth> targets;
            FlatSigningProvider expanded;
            EXPECT_TRUE(descriptor->ExpandAt(i, keys, targets, expanded));
            for (const ScriptOrStealth& target : targets) d.true_scripts.insert(target.AsScript());
        }
        LOCK(wallet.cs_wallet);
        DescriptorScriptPubKeyMan* manager = wallet.AddOrUpdateWalletDescriptor(
            WalletDescriptor(descriptor, 1700000000, 0, 0, 0), keys, "", m.internal);
        EXPECT_NE(manager, nullptr);
        if (manager == nullptr) return out;
        d.id = manager->ManagerId();
        wallet.AddActiveScriptPubKeyMan(d.id, m.type, m.internal);
        out.descriptors.push_back(d);
    }
    out.plain = wallettest::Contents(wallet.Database());
    EXPECT_TRUE(wallet.EncryptWithPassphrase(PASS));
    out.encrypted = wallettest::Contents(wallet.Database());
    EXPECT_TRUE(wallet.UnlockWithPassphrase(PASS));
    out.master_key = WITH_LOCK(wallet.cs_wallet, wallet.m_master_key_material);
    EXPECT_TRUE(wallet.LockWallet());
    for (const auto& [key, value] : out.encrypted) {
        CDataStream stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        std::string type;
        stream >> type;
        if (type != DBKeys::WALLETDESCRIPTORCACHEDIGEST) out.old.emplace(key, value);
    }
    return out;
}

wallettest::Bytes CacheKey(const uint256& id, std::optional<uint32_t> position) {
    const CDataStream key =
        position
            ? WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, uint32_t{0}, *position)
            : WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHE, id, uint32_t{0});
    return {key.begin(), key.end()};
}

// The 74-byte payload of a cache record follows its length byte.
ExtPublicKey ReadEntry(const wallettest::Records& records, const wallettest::Bytes& key) {
    const wallettest::Bytes& value = records.at(key);
    EXPECT_EQ(value.size(), 1 + BIP32_EXTKEY_SIZE);
    ExtPublicKey xpub;
    xpub.Decode74(value.data() + 1);
    return xpub;
}

void WriteEntry(wallettest::Records& records, const wallettest::Bytes& key,
                const ExtPublicKey& xpub) {
    wallettest::Bytes& value = records.at(key);
    xpub.Encode74(value.data() + 1);
}

// Offsets in the payload: depth (1), fingerprint (4), child number (4),
// chain code (32), key (33). The key's first byte 2 <-> 3 is the other
// point of the same x: still a key, not this one.
constexpr size_t CHAIN_CODE_BYTE = 9 + 17;
constexpr size_t KEY_PREFIX_BYTE = 41;

std::function<void(wallettest::Records&)> FlipByte(const uint256& id,
                                                   std::optional<uint32_t> position, size_t at) {
    return [=](wallettest::Records& records) { records.at(CacheKey(id, position))[1 + at] ^= 1; };
}

// Positions 1 and 2 of a hardened range: someone else's key at 1, at 2 what
// keeps the sum of the two.
std::function<void(wallettest::Records&)> CancellingPair(const uint256& id) {
    return [=](wallettest::Records& records) {
        ExtPublicKey one = ReadEntry(records, CacheKey(id, 1));
        ExtPublicKey two = ReadEntry(records, CacheKey(id, 2));
        CKey someone;
        someone.Set(std::vector<unsigned char>(32, 0x42), true);
        CKey minus_someone = someone;
        ASSERT_TRUE(minus_someone.Negate());
        CPubKey rest;
        ASSERT_TRUE(SumOfPubKeys(
            std::vector<CPubKey>{one.pubkey, two.pubkey, minus_someone.DerivePubKey()}, rest));
        one.pubkey = someone.DerivePubKey();
        two.pubkey = rest;
        WriteEntry(records, CacheKey(id, 1), one);
        WriteEntry(records, CacheKey(id, 2), two);
    };
}

// The key's x coordinate changed until it is on no point of the curve.
std::function<void(wallettest::Records&)> OffTheCurve(const uint256& id,
                                                      std::optional<uint32_t> position) {
    return [=](wallettest::Records& records) {
        wallettest::Bytes& value = records.at(CacheKey(id, position));
        for (unsigned char byte = 0;; ++byte) {
            value[1 + KEY_PREFIX_BYTE + 32] = byte;
            ExtPublicKey xpub;
            xpub.Decode74(value.data() + 1);
            if (!xpub.pubkey.ParsesOnCurve()) return;
            ASSERT_NE(byte, 255);
        }
    };
}

struct Loaded {
    WalletLoadResult result;
    std::string log;
    std::unique_ptr<CWallet> wallet;
};

Loaded LoadFile(const fs::path& dir) {
    LogCapture capture;
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir, SQLITE, false, true, status, error);
    EXPECT_TRUE(db) << error.m_original;
    Loaded loaded{WalletLoadResult::Failed, "", nullptr};
    if (!db) return loaded;
    loaded.wallet = std::make_unique<CWallet>(nullptr, "w", std::move(db));
    WalletRecordBatch batch(loaded.wallet->Database());
    loaded.result = batch.LoadAllRecords(*loaded.wallet);
    loaded.log = capture.NewText();
    return loaded;
}

// An address of `d` from `wallet`, or the refusal's text.
struct HandOut {
    std::optional<CTxDestination> dest;
    std::string error;
};

HandOut AddressOf(CWallet& wallet, const Described& d) {
    HandOut out;
    CTxDestination dest;
    const bool made = d.internal ? wallet.NewChangeDestination(d.type, dest, out.error)
                                 : wallet.NewReceivingDestination(d.type, "", dest, out.error);
    if (made) out.dest = dest;
    return out;
}

DescriptorScriptPubKeyMan& ManagerOf(CWallet& wallet, const Described& d) {
    auto* manager = dynamic_cast<DescriptorScriptPubKeyMan*>(
        WITH_LOCK(wallet.cs_wallet, wallet.GetKeyManagerForOutputType(d.type, d.internal)));
    if (manager == nullptr || manager->ManagerId() != d.id) throw std::runtime_error("no manager");
    return *manager;
}

enum class Base { PLAIN, ENCRYPTED, OLD };

// Hand-outs, the unlock and top-ups on a loaded wallet; false when it is
// unencrypted (nothing to unlock), else the wallet is locked again.
bool Exercise(const CacheWallet& made, Base base, const Described* damaged, CWallet& wallet) {
    LOCK(wallet.cs_wallet);
    // Locked: a file without digests hands out nothing, one with
    // them (or unencrypted) its own addresses.
    for (const Described& d : made.descriptors) {
        const HandOut got = AddressOf(wallet, d);
        if (base == Base::OLD) {
            EXPECT_FALSE(got.dest) << d.label;
            EXPECT_NE(got.error.find("Please enter the wallet passphrase with "
                                     "walletpassphrase first: the cache of descriptor " +
                                     d.text),
                      std::string::npos)
                << got.error;
            EXPECT_FALSE(ManagerOf(wallet, d).TopUp(20)) << d.label;
        } else if (!got.dest) {
            ADD_FAILURE() << d.label << ": " << got.error;
        } else {
            EXPECT_EQ(d.true_scripts.count(DestinationToOutputScript(*got.dest)), 1u) << d.label;
        }
    }
    if (base == Base::PLAIN) return false;

    // The unlock judges every cache.
    if (!wallet.UnlockWithMasterKey(made.master_key)) {
        ADD_FAILURE() << "unlock";
        return false;
    }
    const std::vector<std::string> found = wallet.DamagedDescriptorCaches();
    if (found.size() != (damaged ? 1u : 0u)) {
        ADD_FAILURE() << found.size() << " damaged caches found";
        return false;
    }
    if (damaged) {
        EXPECT_EQ(found[0].rfind("descriptor " + damaged->text + ": the cached ", 0), 0u)
            << found[0];
    }
    for (const Described& d : made.descriptors) {
        DescriptorScriptPubKeyMan& manager = ManagerOf(wallet, d);
        const unsigned int pool = manager.PoolKeyCount();
        const HandOut got = AddressOf(wallet, d);
        if (damaged && d.id == damaged->id) {
            EXPECT_FALSE(got.dest);
            EXPECT_EQ(got.error, "Error: " + found.at(0) + "; it hands out no addresses");
            EXPECT_FALSE(manager.TopUp(20));
            EXPECT_EQ(manager.PoolKeyCount(), pool);
            continue;
        }
        if (!got.dest) {
            ADD_FAILURE() << d.label << ": " << got.error;
            continue;
        }
        EXPECT_EQ(d.true_scripts.count(DestinationToOutputScript(*got.dest)), 1u) << d.label;
        EXPECT_TRUE(manager.TopUp(6)) << d.label;
        if (d.type == OutputType::LEGACY) {
            std::string signature;
            EXPECT_EQ(wallet.SignMessageWithKey("m", std::get<PKHash>(*got.dest), signature),
                      MessageSignResult::Ok)
                << d.label;
        }
    }
    EXPECT_EQ(wallet.RefillKeyPools(0), damaged == nullptr);
    EXPECT_TRUE(wallet.LockWallet());
    return true;
}

}  // namespace

// Each damage of a cached key the keys derive otherwise (a hardened parent's
// chain code or key, a hardened-range key that is still a point, two keys
// whose sum is kept) is refused at load where the load can see it: by the
// private keys of an unencrypted wallet, by the digest of an encrypted one.
// A file written before digests were kept loads and hands out nothing until
// its first unlock, which finds the damaged descriptor: the unlock goes
// through, names it, and that descriptor alone hands out and tops up
// nothing; the others hand out their own addresses, sign, and have their
// digest written, so that they hand out while locked after a restart. Sound
// files are unaffected, before and after a restart.
TEST(DescriptorCacheCheck, DamageIsRefusedAtLoadOrFoundAtUnlock) {
    ScratchDir dir;
    const CacheWallet made = MakeCacheWallet(dir.Path() / "made");
    ASSERT_EQ(made.descriptors.size(), 4u);
    const uint256 receive = made.Of("receive").id;
    const uint256 change = made.Of("change").id;
    const uint256 hardened_receive = made.Of("hardened receive").id;
    const uint256 hardened_change = made.Of("hardened change").id;

    struct Damage {
        const char* name;
        std::string label;  // the descriptor damaged; empty: none
        std::function<void(wallettest::Records&)> apply;
    };
    const Damage damages[] = {
        {"none", "", [](wallettest::Records&) {}},
        {"hardened parent's chain code", "receive",
         FlipByte(receive, std::nullopt, CHAIN_CODE_BYTE)},
        {"hardened parent's key", "change", FlipByte(change, std::nullopt, KEY_PREFIX_BYTE)},
        {"hardened-range key, still a point", "hardened receive",
         FlipByte(hardened_receive, 3, KEY_PREFIX_BYTE)},
        {"two hardened-range keys keeping their sum", "hardened change",
         CancellingPair(hardened_change)},
    };
    const std::string differs = "the cache differs from the one last checked against its keys";
    int n = 0;
    for (const Base base : {Base::PLAIN, Base::ENCRYPTED, Base::OLD}) {
        for (const Damage& damage : damages) {
            const std::string name = std::string(base == Base::PLAIN       ? "unencrypted"
                                                 : base == Base::ENCRYPTED ? "encrypted"
                                                                           : "old encrypted") +
                                     ", " + damage.name;
            SCOPED_TRACE(name);
            wallettest::Records records = base == Base::PLAIN       ? made.plain
                                          : base == Base::ENCRYPTED ? made.encrypted
                                                                    : made.old;
            damage.apply(records);
            const fs::path path = dir.Path() / ("case" + std::to_string(n++));
            wallettest::MakeWallet(path, SQLITE, records);
            Loaded loaded = LoadFile(path);
            const Described* damaged = damage.label.empty() ? nullptr : &made.Of(damage.label);

            // Refused at load where the load can see it.
            if (damaged != nullptr && base != Base::OLD) {
                EXPECT_EQ(loaded.result, WalletLoadResult::Corrupted);
                const std::string line =
                    "Error reading wallet database: descriptor " + damaged->text + ": " +
                    (base == Base::PLAIN ? std::string("the cached ") : differs);
                EXPECT_NE(loaded.log.find(line), std::string::npos) << loaded.log;
                continue;
            }
            ASSERT_EQ(loaded.result, WalletLoadResult::Loaded) << loaded.log;
            if (!Exercise(made, base, damaged, *loaded.wallet)) continue;
            loaded.wallet.reset();

            // After a restart: the sound descriptors hand out while locked
            // (their digests now stored, also over the ranges grown since),
            // the damaged one still nothing.
            Loaded again = LoadFile(path);
            ASSERT_EQ(again.result, WalletLoadResult::Loaded) << again.log;
            LOCK(again.wallet->cs_wallet);
            for (const Described& d : made.descriptors) {
                const HandOut got = AddressOf(*again.wallet, d);
                const bool refused = damaged && d.id == damaged->id;
                EXPECT_EQ(got.dest.has_value(), !refused) << d.label << ": " << got.error;
                if (got.dest) {
                    EXPECT_EQ(d.true_scripts.count(DestinationToOutputScript(*got.dest)), 1u)
                        << d.label;
                }
            }
        }
    }
}

// The digest record itself damaged, or belonging to another cache, fails
// the load too: a locked load cannot tell which of the two changed.
TEST(DescriptorCacheCheck, ADigestThatIsNotTheCachesFailsTheLoad) {
    ScratchDir dir;
    const CacheWallet made = MakeCacheWallet(dir.Path() / "made");
    ASSERT_EQ(made.descriptors.size(), 4u);
    const Described& receive = made.Of("receive");
    const Described& change = made.Of("change");
    const auto digest_key = [](const uint256& id) {
        const CDataStream key = WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHEDIGEST, id);
        return wallettest::Bytes(key.begin(), key.end());
    };
    ASSERT_EQ(made.encrypted.at(digest_key(receive.id)).size(), 32u);
    const struct {
        const char* name;
        std::function<void(wallettest::Records&)> apply;
    } cases[] = {
        {"one byte of the digest",
         [&](wallettest::Records& r) { r.at(digest_key(receive.id))[7] ^= 1; }},
        {"the change's digest",
         [&](wallettest::Records& r) {
             r.at(digest_key(receive.id)) = r.at(digest_key(change.id));
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallettest::Records records = made.encrypted;
        c.apply(records);
        const fs::path path = dir.Path() / ("case" + std::to_string(n++));
        wallettest::MakeWallet(path, SQLITE, records);
        const Loaded loaded = LoadFile(path);
        EXPECT_EQ(loaded.result, WalletLoadResult::Corrupted);
        EXPECT_NE(loaded.log.find("descriptor " + receive.text +
                                  ": the cache differs from the one last checked against its keys"),
                  std::string::npos)
            << loaded.log;
    }
}

// A descriptor imported again into an unlocked wallet whose cache of it the
// unlock found damaged is refused, and the wallet stays as it was: the kept
// cache never grows unjudged.
TEST(DescriptorCacheCheck, ImportOverADamagedCacheIsRefused) {
    ScratchDir dir;
    const CacheWallet made = MakeCacheWallet(dir.Path() / "made");
    ASSERT_EQ(made.descriptors.size(), 4u);
    const Described& receive = made.Of("receive");
    wallettest::Records records = made.old;
    FlipByte(receive.id, std::nullopt, CHAIN_CODE_BYTE)(records);
    const fs::path path = dir.Path() / "damaged";
    wallettest::MakeWallet(path, SQLITE, records);
    Loaded loaded = LoadFile(path);
    ASSERT_EQ(loaded.result, WalletLoadResult::Loaded) << loaded.log;
    CWallet& wallet = *loaded.wallet;
    LOCK(wallet.cs_wallet);
    ASSERT_TRUE(wallet.UnlockWithMasterKey(made.master_key));
    ASSERT_EQ(wallet.DamagedDescriptorCaches().size(), 1u);

    FlatSigningProvider keys;
    std::string error;
    const std::string xprv = EncodeExtPrivateKeyText(dspkmtest::SeedMasterKey());
    std::shared_ptr<Descriptor> descriptor =
        ParseDescriptorText("pkh(" + xprv + "/44h/1h/0h/0/*)", keys, error);
    ASSERT_TRUE(descriptor) << error;
    ASSERT_EQ(descriptor->ToText(), receive.text);
    EXPECT_EQ(wallet.AddOrUpdateWalletDescriptor(WalletDescriptor(descriptor, 1700000000, 0, 0, 0),
                                                 keys, "", false),
              nullptr);
    EXPECT_EQ(&ManagerOf(wallet, receive),
              wallet.GetKeyManagerForOutputType(OutputType::LEGACY, false));
    EXPECT_FALSE(AddressOf(wallet, receive).dest);
}

// A top-up that grows a checked cache in an encrypted wallet erases the
// stored digest before its first entry and writes the new one after the
// last: stopped between the two (an entry or the digest refused, as a crash
// would leave it), the file holds no digest, and a locked load leaves the
// cache to check at the next unlock, never refuses it or takes it as
// checked. Done, the locked load finds the digest of the grown cache.
TEST(DescriptorCacheCheck, AGrowingCacheNeverDisagreesWithItsDigest) {
    const std::string xprv = EncodeExtPrivateKeyText(dspkmtest::SeedMasterKey());
    // The top-up from 3 to 5 positions writes two entries, the descriptor
    // record and the digest.
    const struct {
        const char* name;
        int refused;  // 0: none
        bool grows;
        DescriptorScriptPubKeyMan::CacheCheck after;
    } cases[] = {
        {"entries and digest written", 0, true, DescriptorScriptPubKeyMan::CacheCheck::CHECKED},
        {"the first entry refused", 1, false, DescriptorScriptPubKeyMan::CacheCheck::PENDING},
        {"the digest refused", 4, true, DescriptorScriptPubKeyMan::CacheCheck::PENDING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dspkmtest::RefusingDatabase db(dspkmtest::MemoryWalletDatabase());
        dspkmtest::TestStorage storage(db);
        storage.Encrypt(dspkmtest::MasterKeyOf(0x11));
        auto manager = dspkmtest::ManagerOfText(storage, "wpkh(" + xprv + "/84'/*')");
        ASSERT_TRUE(manager->TopUp(3));
        const uint256 id = manager->ManagerId();
        ASSERT_TRUE(dspkmtest::HasCacheDigestRecord(db, id));

        db.RefuseWrite(c.refused);
        if (c.refused == 1) {
            EXPECT_THROW(manager->TopUp(5), std::runtime_error);
        } else {
            EXPECT_TRUE(manager->TopUp(5));
        }
        db.RefuseWrite(0);
        EXPECT_EQ(dspkmtest::HasCacheDigestRecord(db, id), c.refused == 0);

        dspkmtest::TestStorage locked(db);
        locked.encrypted = locked.locked = true;
        dspkmtest::ManagerMap loaded;
        ASSERT_NO_THROW(loaded = dspkmtest::LoadManagers(db, locked));
        DescriptorScriptPubKeyMan& reloaded = *loaded.at(id);
        EXPECT_EQ(reloaded.CacheCheckState(), c.after);
        EXPECT_EQ(reloaded.CopyWalletDescriptor().cache.DerivedXpubsOf(0)->size(),
                  c.grows ? 5u : 3u);
    }
}

namespace {

// The header byte of a compressed key replaced: 04 calls for the 65 bytes
// of an uncompressed key, which 74 bytes cannot hold; 05 and 82 call for
// none (82: one bit of 02 flipped).
std::function<void(wallettest::Records&)> SetKeyHeader(const uint256& id,
                                                       std::optional<uint32_t> position,
                                                       unsigned char header) {
    return [=](wallettest::Records& records) {
        records.at(CacheKey(id, position))[1 + KEY_PREFIX_BYTE] = header;
    };
}

}  // namespace

// A cached key that is no compressed key (a header of another key form or of
// none) is refused as the record is read, in every kind of wallet, for a
// parent and for a derived entry: neither the digest of an encrypted wallet
// nor a derivation ever sees it. One whose x has no point is refused where
// the cache is first expanded, before the wallet can hand it out.
TEST(DescriptorCacheCheck, ACachedKeyThatIsNoCompressedKeyIsRefused) {
    ScratchDir dir;
    const CacheWallet made = MakeCacheWallet(dir.Path() / "made");
    ASSERT_EQ(made.descriptors.size(), 4u);
    const Described& receive = made.Of("receive");
    const Described& hardened = made.Of("hardened change");
    struct Damage {
        std::string name;
        std::function<void(wallettest::Records&)> apply;
        std::vector<std::string> log_lines;
    };
    std::vector<Damage> damages;
    for (const auto& [entry, d, position] :
         {std::tuple<const char*, const Described*, std::optional<uint32_t>>{"parent", &receive,
                                                                             std::nullopt},
          {"derived", &hardened, 3}}) {
        for (const unsigned char header : {0x04, 0x05, 0x82, 0x00}) {
            damages.push_back(
                {StringFormat("%s, header %02x", entry, header),
                 SetKeyHeader(d->id, position, header),
                 {"Error reading wallet database: walletdescriptorcache record of descriptor " +
                      d->id.ToHex() + " without a compressed public key",
                  "a record of type \"walletdescriptorcache\" does not load"}});
        }
        damages.push_back({std::string(entry) + ", off the curve",
                           OffTheCurve(d->id, position),
                           {"Error: Unable to expand wallet descriptor from cache"}});
    }
    int n = 0;
    for (const Base base : {Base::PLAIN, Base::ENCRYPTED, Base::OLD}) {
        for (const Damage& damage : damages) {
            SCOPED_TRACE(StringFormat("base %d, %s", static_cast<int>(base), damage.name));
            wallettest::Records records = base == Base::PLAIN       ? made.plain
                                          : base == Base::ENCRYPTED ? made.encrypted
                                                                    : made.old;
            damage.apply(records);
            const fs::path path = dir.Path() / ("case" + std::to_string(n++));
            wallettest::MakeWallet(path, SQLITE, records);
            const Loaded loaded = LoadFile(path);
            EXPECT_EQ(loaded.result, WalletLoadResult::Corrupted);
            for (const std::string& line : damage.log_lines) {
                EXPECT_NE(loaded.log.find(line), std::string::npos) << loaded.log;
            }
        }
    }
}

// The input a long fuzzing run stopped on (the digest of an encrypted
// wallet's cache reached a cached key whose header byte is 82): the wallet
// is refused as loadwallet refuses it, with its file named, and nothing
// stops.
TEST(DescriptorCacheCheck, TheFuzzedWalletOfACachedKeyWithHeader82IsRefused) {
    const dspkmtest::NetworkScope regtest("regtest");
    ScratchDir dir;
    DatabaseOpenStatus status;
    bilingual_str open_error;
    auto db = wallettest::OpenWalletAt(dir.Path() / "w", SQLITE, false, false, status, open_error);
    ASSERT_TRUE(db) << open_error.m_original;
    const std::string file = db->DataFileName();
    const std::string input =
        testlib::ReadDataFile("encrypted_descriptors_cache_key_not_compressed.records");
    // Split as the target splits it.
    const auto records = testlib::FuzzRecords(reinterpret_cast<const uint8_t*>(input.data()),
                                              input.size());
    ASSERT_GT(records.size(), 30u);
    {
        std::unique_ptr<DatabaseBatch> batch = db->NewBatch(false);
        for (const auto& [key, value] : records) {
            CDataStream key_stream(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            CDataStream value_stream(value, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
            // As the target stores them: a repeated key keeps its first value.
            (void)batch->WriteKey(key_stream, value_stream, false);
        }
    }
    LogCapture capture;
    testlib::StubChain chain;
    bilingual_str error;
    std::vector<bilingual_str> warnings;
    const std::shared_ptr<CWallet> wallet =
        CWallet::CreateFromDatabase(chain, "w", std::move(db), 0, error, warnings);
    EXPECT_EQ(wallet, nullptr);
    EXPECT_EQ(error.m_original, "Error loading " + file + ": Wallet corrupted");
    const std::string log = capture.NewText();
    EXPECT_NE(log.find("walletdescriptorcache record of descriptor "
                       "85c671c3a5cd12a7c1cd4112ea897c50ae7bcb3be70d0357f95f3a5a591283a0 without a "
                       "compressed public key"),
              std::string::npos)
        << log;
}
