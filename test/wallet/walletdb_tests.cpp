// Wallet records against an independent writer: every record type the
// record batch writes equals, byte for byte, what test/wallet/wallet_records.py
// lays out from the stored layouts (test/data/wallet_records.txt), and a file
// that script writes reads back through the record layer.
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <mw/models/wallet/Coin.h>
#include <script/signingprovider.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <wallet/crypter.h>
#include <wallet/memory_db.h>
#include <wallet/spkm_test_util.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Half-open range: `to` itself is left out, so Range(0xE0, 0x100) gives 32 bytes ending in 0xFF.
// The bounds are ints because an upper bound of 0x100 does not fit in a byte.
Bytes Range(int from, int to) {
    Bytes b;
    for (int i = from; i < to; ++i) b.push_back(static_cast<unsigned char>(i));
    return b;
}

// The copy is bounded by `b` and not by T, so the caller must pass no more bytes than T holds. The
// callers here pass exactly 20 for a uint160 and 32 for a uint256.
template <typename T>
T FromBytes(const Bytes& b) {
    T v;
    std::copy(b.begin(), b.end(), v.begin());
    return v;
}

// The inputs of wallet_records.py.
struct Inputs {
    // A 0x02 prefix and the bytes 1 to 32 make 33 bytes, the size of a compressed key. It has to
    // differ from pubkey2: one of the two gets a plain key record and the other an encrypted one,
    // and writing the encrypted record erases the plain record of the same key.
    CPubKey pubkey{[] {
        Bytes b{0x02};
        const Bytes r = Range(1, 33);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }()};
    CPubKey pubkey2{[] {
        Bytes b{0x03};
        const Bytes r = Range(101, 133);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }()};
    CPrivKey privkey{[] {
        CPrivKey k;
        // The mask makes the pattern wrap: i = 36 gives 252, i = 37 gives 259, stored as 3.
        for (int i = 0; i < 214; ++i) k.push_back(static_cast<unsigned char>((i * 7) & 0xFF));
        return k;
    }()};
    Bytes secret = Range(200, 248);
    CScript script{[] {
        Bytes b{0x76, 0xa9, 0x14};
        // The 0x14 before this range is 20, the number of bytes that follow it, so the two must
        // change together.
        const Bytes r = Range(0, 20);
        b.insert(b.end(), r.begin(), r.end());
        b.push_back(0x88);
        b.push_back(0xac);
        return CScript(b.begin(), b.end());
    }()};
    // The ids start at different byte values, so a record that stores one in place of another
    // cannot match the fixture.
    uint160 script_id = FromBytes<uint160>(Range(40, 60));
    uint160 seed_id = FromBytes<uint160>(Range(60, 80));
    uint256 id = FromBytes<uint256>(Range(0x20, 0x40));
    uint256 tx_hash = FromBytes<uint256>(Range(0x80, 0xA0));
    Bytes output_id = Range(0xC0, 0xE0);

    // Metadata with a known origin and no mweb_index. WatchMeta() is the counterpart that sets the
    // index and leaves origin_known alone, so between them both optional parts are written.
    KeyMetadataRecord Meta() const {
        KeyMetadataRecord m(1600000000);
        m.hdKeypath = "m/0'/0'/5'";
        m.seed_key_id = seed_id;
        const unsigned char fp[4] = {0xaa, 0xbb, 0xcc, 0xdd};
        std::copy(fp, fp + 4, m.key_origin.fingerprint);
        // The same path as the text in hdKeypath, in numeric form: a hardened step has the top bit
        // set, so 5' becomes 0x80000005. The two are set separately and must be kept in step by
        // hand.
        m.key_origin.path = {0x80000000, 0x80000000, 0x80000005};
        m.origin_known = true;
        return m;
    }
    KeyMetadataRecord WatchMeta() const {
        KeyMetadataRecord m(1600000001);
        m.hdKeypath = "x/7";
        m.seed_key_id = seed_id;
        const unsigned char fp[4] = {1, 2, 3, 4};
        std::copy(fp, fp + 4, m.key_origin.fingerprint);
        m.mweb_index = 7;
        return m;
    }
    ExtPublicKey Xpub() const {
        ExtPublicKey x;
        x.depth = 3;
        const unsigned char fp[4] = {0x11, 0x22, 0x33, 0x44};
        std::copy(fp, fp + 4, x.parent_fingerprint);
        x.nChild = 0x80000002;
        x.chaincode = FromBytes<uint256>(Range(0xE0, 0x100));
        x.pubkey = pubkey;
        return x;
    }
    // Fields not set here keep their defaults and are part of the stored bytes. The read-back test
    // expects 25000 derive iterations, which comes from the default, so changing it changes the
    // fixture.
    CMasterKey MasterKey() const {
        CMasterKey k;
        k.vchKeyCiphertext = secret;
        k.vchDeriveSalt = Range(0, 8);
        return k;
    }
    HDChain Chain() const {
        HDChain c;
        // Three different counters, so that swapping two of them in the record layout changes the
        // bytes.
        c.external_counter = 10;
        c.internal_counter = 11;
        c.mweb_counter = 12;
        c.seed_id = seed_id;
        const Bytes scan = Range(0x50, 0x70);
        c.mweb_scan_key = SecureBytes(scan.begin(), scan.end());
        return c;
    }
    std::vector<uint256> Hashes() const {
        std::vector<uint256> h;
        for (int i = 1; i <= 3; ++i)
            h.push_back(FromBytes<uint256>(Bytes(32, static_cast<unsigned char>(i))));
        return h;
    }
};

// Stands in for a wallet transaction: WriteTxRecord is handed an object with just a GetHash() and
// a SerializeRecord().
struct FakeTx {
    uint256 hash;
    uint256 GetHash() const { return hash; }
    void SerializeRecord(CDataStream& s) const {
        const std::string v = "stored wallet transaction";
        // Raw bytes with no length in front, unlike streaming the string with <<, which would add
        // one.
        s.write(v.data(), v.size());
    }
};

// Writes every record the fixture lists, in its order.
void WriteAll(WalletRecordBatch& batch, const Inputs& in) {
    // ASSERT in a helper returns from the helper and not from the test. After a failure here the
    // caller still goes on to compare, and then also reports the records that were not written.
    ASSERT_TRUE(batch.WriteNameRecord("taddr1", "Savings"));
    ASSERT_TRUE(batch.WritePurposeRecord("taddr1", "receive"));
    ASSERT_TRUE(batch.WriteTxRecord(FakeTx{in.tx_hash}));
    ASSERT_TRUE(batch.WriteKeyRecord(in.pubkey2, in.privkey, in.Meta()));
    // This uses `pubkey` because the call erases the plain record of the key it encrypts. With
    // pubkey2 it would remove the "key" record written just above.
    ASSERT_TRUE(batch.WriteCryptedKeyRecord(in.pubkey, in.secret, in.Meta()));
    ASSERT_TRUE(batch.WriteMasterKey(1, in.MasterKey()));
    ASSERT_TRUE(batch.WriteScriptRecord(in.script_id, in.script));
    ASSERT_TRUE(batch.WriteWatchOnlyRecord(in.script, in.WatchMeta()));
    // One call, two records: an empty "bestblock", and the hashes under "bestblock_nomerkle".
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator(in.Hashes())));
    ASSERT_TRUE(batch.WriteOrderPosNext(42));
    KeyPoolEntry pool(in.pubkey, /*internal=*/true, /*mweb=*/true);
    pool.time = 1600000002;
    ASSERT_TRUE(batch.WritePoolEntry(7, pool));
    ASSERT_TRUE(batch.WriteMinVersion(210000));
    // Bit 34 is set as well as bit 1, so flags cut to 32 bits would be stored as 2 and miss the
    // fixture.
    ASSERT_TRUE(batch.WriteWalletFlags(0x400000002));
    ASSERT_TRUE(batch.WriteHDChainRecord(in.Chain()));
    // The same id is written as an internal and as an external manager. The flag picks the
    // record's type string and the number becomes a byte of the key, so the two records do not
    // overwrite each other.
    ASSERT_TRUE(batch.WriteActiveKeyManager(2, in.id, true));
    ASSERT_TRUE(batch.WriteActiveKeyManager(3, in.id, false));
    FlatSigningProvider keys;
    std::string error;
    std::shared_ptr<Descriptor> desc = ParseDescriptorText(
        "pkh(0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798)", keys, error);
    ASSERT_TRUE(desc) << error;
    // The last two arguments are the range end and the next index; the read-back test expects them
    // as range_end 10 and next_index 5.
    ASSERT_TRUE(batch.WriteDescriptorRecord(in.id, WalletDescriptor(desc, 1600000003, 0, 10, 5)));
    ASSERT_TRUE(batch.WriteDescriptorParentCache(in.Xpub(), in.id, 0));
    ASSERT_TRUE(batch.WriteDescriptorDerivedCache(in.Xpub(), in.id, 0, 9));
    std::vector<unsigned char> digest(32);
    for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<unsigned char>(0x90 + i);
    ASSERT_TRUE(batch.WriteDescriptorCacheDigest(in.id, uint256::FromBytes(digest)));
    // As with the legacy keys above, the plain and the encrypted record use different public keys,
    // since the encrypted write erases the plain record for its own key.
    ASSERT_TRUE(batch.WriteDescriptorKey(in.id, in.pubkey2, in.privkey));
    ASSERT_TRUE(batch.WriteDescriptorCryptedKey(in.id, in.pubkey, in.secret));
    ASSERT_TRUE(batch.WriteDestDataRecord("taddr1", "used", "p"));
    mw::Coin coin;
    coin.address_index = 12345;
    coin.amount = 500000000;
    // The output id goes into the record's key, so a reader has to know it to find the coin. The
    // amount and address index are in the value.
    coin.output_id = mw::Hash(in.output_id);
    ASSERT_TRUE(batch.WriteMWEBCoin(coin));
}

struct FixtureLine {
    std::string name;
    std::string key_hex;
    std::string value_hex;
};

// Extraction splits on whitespace, so a name must be one word and neither hex field may be empty.
// A last line with fewer than three fields is dropped, which the count check in ExpectTheFixture
// would then catch.
std::vector<FixtureLine> Fixture() {
    std::vector<FixtureLine> lines;
    std::istringstream in(testlib::ReadDataFile("wallet_records.txt"));
    FixtureLine line;
    while (in >> line.name >> line.key_hex >> line.value_hex) lines.push_back(line);
    return lines;
}

// Every record of the batch's database as hex, without Berkeley DB's
// "version".
std::map<std::string, std::string> StoredRecords(DatabaseBatch& batch) {
    walletcrash::Records raw;
    EXPECT_TRUE(walletcrash::ReadAll(batch, raw));
    raw.erase(walletcrash::VersionKey());
    std::map<std::string, std::string> records;
    for (const auto& [key, value] : raw) records[BytesToHex(key)] = BytesToHex(value);
    return records;
}

// Every fixture line is a record of `records`, and nothing else is.
void ExpectTheFixture(const std::map<std::string, std::string>& records) {
    const std::vector<FixtureLine> fixture = Fixture();
    // WriteAll makes 24 calls, and four of them (key, encrypted key, watch-only script, best
    // block) store two records each, which gives 28. Adding a record type means changing the
    // writer, the data file and this number together.
    ASSERT_EQ(fixture.size(), 28u);
    // With distinct fixture keys, equal sizes plus a hit for every line below mean the two sets
    // are the same. This is an EXPECT so that, on a mismatch, the loop still runs and can name a
    // missing record.
    EXPECT_EQ(records.size(), fixture.size());
    for (const FixtureLine& line : fixture) {
        const auto it = records.find(line.key_hex);
        // Must stop here on a miss, because the next line dereferences the iterator.
        ASSERT_NE(it, records.end()) << line.name << " missing: " << line.key_hex;
        EXPECT_EQ(it->second, line.value_hex) << line.name;
    }
}

// The wallet the independent writer lays out in `format`: an SQLite file
// from Python's sqlite3, or a Berkeley DB file from its dump loaded by the
// library's own db5.3_load.
void WriteFixtureWallet(DatabaseFormatKind format, const fs::path& dir) {
    const std::string script = testlib::DataFilePath("../wallet/wallet_records.py");
    const std::string file = fs::PathToString(dir / "wallet.dat");
    // Has to come first: it makes the directory the SQLite file goes into, and also its parent,
    // where the dump is written.
    fs::create_directories(dir);
    if (format == DatabaseFormatKind::FORMAT_SQLITE) {
        const std::string command =
            "/usr/bin/python3 '" + script + "' --sqlite '" + file + "' main";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
        return;
    }
    // The dump is placed beside the wallet directory rather than in it, so the directory to be
    // opened holds nothing but wallet.dat.
    const std::string dump = fs::PathToString(dir.parent_path() / "wallet_records.dump");
    const std::string write = "/usr/bin/python3 '" + script + "' --bdb-dump '" + dump + "'";
    ASSERT_EQ(std::system(write.c_str()), 0) << write;
    const std::string load = std::string(TARNVALE_DB_LOAD) + " -f '" + dump + "' '" + file + "'";
    ASSERT_EQ(std::system(load.c_str()), 0) << load;
}

// Adds no state of its own; it carries the format, so that each TEST_P below runs once for every
// entry of wallettest::FORMATS.
class WalletRecordsFile : public testing::TestWithParam<DatabaseFormatKind> {};

}  // namespace

TEST_P(WalletRecordsFile, EveryTypeEqualsTheIndependentLayout) {
    ScratchDir dir;
    DatabaseOpenStatus status;
    bilingual_str error;
    auto db = wallettest::OpenWalletAt(dir.Path(), GetParam(), /*verify=*/false,
                                       /*must_exist=*/false, status, error);
    ASSERT_TRUE(db) << error.m_original;
    ASSERT_EQ(db->FormatName(), wallettest::FormatText(GetParam()));
    WalletRecordBatch batch(*db);
    // Inputs has fixed initializers, so the separate instances made in this test hold equal values
    // and can be used interchangeably.
    WriteAll(batch, Inputs());
    const auto records = StoredRecords(batch.Batch());
    ExpectTheFixture(records);
    // The empty "bestblock": version 210300 and no hash.
    EXPECT_EQ(records.at(BytesToHex(WalletRecordBatch::MakeKey(DBKeys::BESTBLOCK))), "7c35030000");
    // A derived cache key is the parent's plus the 4-byte derivation index.
    const std::string parent =
        BytesToHex(WalletRecordBatch::MakeKey(DBKeys::WALLETDESCRIPTORCACHE, Inputs().id, 0u));
    // The suffix is index 9 as four little-endian bytes. WriteAll passed 9 to
    // WriteDescriptorDerivedCache with the same id and the same first index, 0.
    EXPECT_EQ(records.count(parent + "09000000"), 1u);
}

TEST_P(WalletRecordsFile, TheIndependentWritersFileReadsBack) {
    ScratchDir dir;
    const fs::path wallet = dir.Path() / "w";
    WriteFixtureWallet(GetParam(), wallet);
    DatabaseOpenStatus status;
    bilingual_str error;
    DatabaseOpenOptions options;
    // Without this, a wallet file the script failed to produce could be replaced by a new empty
    // database, and the failure would show up as missing records instead of a failed open.
    options.must_exist = true;
    options.verify_on_open = true;
    auto db = OpenDatabaseAtPath(wallet, options, status, error);
    ASSERT_NE(db, nullptr) << error.m_original;
    EXPECT_EQ(db->FormatName(), wallettest::FormatText(GetParam()));
    WalletRecordBatch batch(*db);
    // Every record, byte for byte.
    ExpectTheFixture(StoredRecords(batch.Batch()));
    const Inputs in;

    CBlockLocator locator;
    // The fixture's "bestblock" holds no hashes, so the three expected here must come from
    // "bestblock_nomerkle".
    ASSERT_TRUE(batch.ReadBestBlock(locator));
    EXPECT_EQ(locator.vHave, in.Hashes());
    KeyPoolEntry pool;
    ASSERT_TRUE(batch.ReadPoolEntry(7, pool));
    EXPECT_EQ(pool.time, 1600000002);
    EXPECT_EQ(pool.vchPubKey, in.pubkey);
    EXPECT_TRUE(pool.internal);
    EXPECT_FALSE(pool.pre_split);
    EXPECT_TRUE(pool.mweb);

    KeyMetadataRecord meta;
    // A pair of type string and key serializes to the same bytes as MakeKey with those two parts,
    // so records without a reader of their own can be read through the underlying batch.
    ASSERT_TRUE(batch.Batch().ReadValue(std::make_pair(DBKeys::KEYMETA, in.pubkey), meta));
    EXPECT_EQ(meta.hdKeypath, "m/0'/0'/5'");
    EXPECT_EQ(meta.key_origin, in.Meta().key_origin);
    EXPECT_TRUE(meta.origin_known);
    EXPECT_FALSE(meta.mweb_index);
    // Reads into the object filled just before, so the index has to go from unset to 7.
    ASSERT_TRUE(batch.Batch().ReadValue(std::make_pair(DBKeys::WATCHMETA, in.script), meta));
    EXPECT_EQ(meta.mweb_index, 7u);

    HDChain chain;
    ASSERT_TRUE(batch.Batch().ReadValue(DBKeys::HDCHAIN, chain));
    EXPECT_EQ(chain.internal_counter, 11u);
    EXPECT_EQ(chain.mweb_counter, 12u);
    ASSERT_TRUE(chain.mweb_scan_key);
    EXPECT_EQ(Bytes(chain.mweb_scan_key->begin(), chain.mweb_scan_key->end()), Range(0x50, 0x70));

    CMasterKey mkey;
    // The integer's width is part of the key: a uint32_t adds four bytes, and a narrower type
    // would look for a different record.
    ASSERT_TRUE(batch.Batch().ReadValue(std::make_pair(DBKeys::MASTER_KEY, uint32_t{1}), mkey));
    EXPECT_EQ(mkey.vchKeyCiphertext, in.secret);
    EXPECT_EQ(mkey.nDeriveIterations, 25000u);

    WalletDescriptor desc;
    ASSERT_TRUE(batch.Batch().ReadValue(std::make_pair(DBKeys::WALLETDESCRIPTOR, in.id), desc));
    EXPECT_EQ(desc.next_index, 5);
    EXPECT_EQ(desc.range_end, 10);
    EXPECT_EQ(desc.descriptor->ToText().substr(0, 4), "pkh(");

    // The output id is written raw behind the type string, without a length. Streaming the vector
    // with << would add a length byte, and the key would not be found.
    CDataStream k = WalletRecordBatch::MakeKey(DBKeys::MWEB_COIN), v = MakeRecordStream();
    k.write(in.output_id.data(), in.output_id.size());
    ASSERT_TRUE(batch.Batch().ReadKey(k, v));
    mw::Coin coin;
    coin.Unserialize(v);
    EXPECT_EQ(coin.amount, 500000000u);
    EXPECT_EQ(coin.address_index, 12345u);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, WalletRecordsFile, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

TEST(WalletRecords, OlderShorterValuesRead) {
    // Each string is the version (7c350300 is 210300, little-endian), an eight-byte time of 1,
    // then 0x21 = 33 and a 33-byte public key: 66 hex digits of 'a' with the first two replaced by
    // 02. The second case adds one flag byte.
    const struct {
        const char* what;
        std::string hex;
    } pools[] = {
        {"ends after the key",
         "7c350300"
         "0100000000000000"
         "21" +
             std::string(66, 'a').replace(0, 2, "02")},
        {"ends after one flag",
         "7c350300"
         "0100000000000000"
         "21" +
             std::string(66, 'a').replace(0, 2, "02") + "01"},
    };
    for (const auto& c : pools) {
        const Bytes bytes = HexToBytesFromString(c.hex);
        CDataStream s(bytes, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        KeyPoolEntry entry;
        // Start from true, so that the checks below show the reader resets flags the record does
        // not contain, and does not just leave them as they were.
        entry.internal = entry.pre_split = entry.mweb = true;
        s >> entry;
        EXPECT_TRUE(entry.vchPubKey.IsValid()) << c.what;
        // The first string ends in 'a', so false is expected; the second ends in "01", so the one
        // flag present is `internal` and must read as true.
        EXPECT_EQ(entry.internal, c.hex.size() % 2 == 0 && c.hex.back() == '1') << c.what;
        EXPECT_FALSE(entry.pre_split) << c.what;
        EXPECT_FALSE(entry.mweb) << c.what;
    }

    // Key metadata of version 11: path and seed, no origin, no index.
    CDataStream meta_stream = MakeRecordStream();
    meta_stream << int32_t{11} << int64_t{5} << std::string("m/0'/0'/1'") << uint160();
    KeyMetadataRecord meta;
    // Preset to values the old record cannot supply; the read must clear them, or stale data would
    // pass for stored data.
    meta.origin_known = true;
    meta.mweb_index = 3;
    meta_stream >> meta;
    EXPECT_EQ(meta.hdKeypath, "m/0'/0'/1'");
    EXPECT_FALSE(meta.origin_known);
    EXPECT_FALSE(meta.mweb_index);

    // An HD chain of version 1: external counter and seed only.
    CDataStream chain_stream = MakeRecordStream();
    chain_stream << int32_t{1} << uint32_t{9} << uint160();
    HDChain chain;
    chain_stream >> chain;
    EXPECT_EQ(chain.external_counter, 9u);
    EXPECT_EQ(chain.internal_counter, 0u);
    EXPECT_FALSE(chain.mweb_scan_key);
    // The reader took exactly what version 1 holds: nothing is left over, and it did not run past
    // the end looking for later fields.
    EXPECT_TRUE(chain_stream.empty());
}

TEST(WalletRecords, ChunkedReadersBoundTheirGrowth) {
    CDataStream s = MakeRecordStream();
    // The length claims 5000001 bytes and three follow. The reader must find the end of the data
    // before it reserves the claimed size, which the capacity check below shows.
    PutCompactSize(s, 5000001);
    s.write("abc", 3);
    std::vector<unsigned char> out{1, 2, 3};
    try {
        UnserializeByteVectorChunked(s, out);
        ADD_FAILURE() << "read past the end";
    } catch (const std::ios_base::failure& e) {
        // The text is checked because other decoding errors throw the same exception type, and
        // this one has to be the short read.
        EXPECT_NE(std::string(e.what()).find("CDataStream::read(): end of data"), std::string::npos)
            << e.what();
    }
    EXPECT_LE(out.capacity(), 5000000u);

    // Locked memory, whose pool serves small secrets only: a forged length
    // is a short read that takes none of it, and a secret too large for the
    // pool an undecodable value, never an allocation failure.
    for (const uint32_t length : {5000001u, 300000u}) {
        CDataStream secret = MakeRecordStream();
        PutCompactSize(secret, length);
        // For 300000 all bytes are present, so running out of data cannot cause the exception and
        // the size itself must. For 5000001 just three bytes follow, so that read ends early.
        const std::string present = length == 300000u ? std::string(length, 's') : "abc";
        secret.write(present.data(), present.size());
        SecureBytes target(4, 1);
        EXPECT_THROW(UnserializeSecureBytesChunked(secret, target), std::ios_base::failure)
            << length;
    }

    CDataStream h = MakeRecordStream();
    // 0x02000000 claims about 33.5 million hashes and 64 bytes supply two. The limit of 156250
    // hashes is 5000000 bytes at 32 each, the same bound as for the byte vector above.
    PutCompactSize(h, 0x02000000);
    h.write(std::string(64, 'h').data(), 64);
    std::vector<uint256> hashes;
    EXPECT_THROW(UnserializeHashVector(h, hashes), std::ios_base::failure);
    EXPECT_LE(hashes.capacity(), 156250u);

    // A well-formed string of each kind replaces the target's content.
    CDataStream ok = MakeRecordStream();
    // The three strings share one stream, so the readers below must run in this order: each starts
    // where the one before it stopped. The targets are not empty beforehand, which shows that
    // content is replaced and not appended to.
    ok << std::vector<unsigned char>{9, 8} << std::vector<unsigned char>{7}
       << std::vector<unsigned char>{6, 5, 4};
    CScript script(out.begin(), out.end());
    SecureBytes secure(10, 1);
    UnserializeByteVectorChunked(ok, out);
    UnserializeScriptChunked(ok, script);
    UnserializeSecureBytesChunked(ok, secure);
    EXPECT_EQ(out, (Bytes{9, 8}));
    EXPECT_EQ(Bytes(script.begin(), script.end()), Bytes{7});
    EXPECT_EQ(Bytes(secure.begin(), secure.end()), (Bytes{6, 5, 4}));
}

using wallettest::MemoryDatabase;

TEST(WalletRecordBatch, EveryThousandthUpdateFlushes) {
    MemoryDatabase db;
    db.refuse_marker = "refuse";
    WalletRecordBatch batch(db);
    // 999 successful updates, one short of the flush. The refused write leaves the count at 999,
    // and the erasure below is the thousandth.
    for (int i = 0; i < 999; ++i) ASSERT_TRUE(batch.WriteOrderPosNext(i));
    EXPECT_EQ(db.batch_flushes, 0);
    EXPECT_FALSE(batch.WriteNameRecord("refuse", "x"));  // a failed write does not count
    EXPECT_EQ(db.m_update_count, 999u);
    EXPECT_EQ(db.batch_flushes, 0);
    // An erasure counts like a write, even though no pool entry 1 was ever stored here.
    ASSERT_TRUE(batch.ErasePoolEntry(1));
    EXPECT_EQ(db.batch_flushes, 1);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(batch.WriteMinVersion(i));
    EXPECT_EQ(db.batch_flushes, 2);
    // Reads and transactions do not count.
    KeyPoolEntry entry;
    EXPECT_FALSE(batch.ReadPoolEntry(1, entry));
    EXPECT_TRUE(batch.BeginDbTxn());
    // 999 writes, one erasure and 1000 more writes; the failed write, the read and the transaction
    // start added nothing.
    EXPECT_EQ(db.m_update_count, 2000u);
}

TEST(WalletRecordBatch, MultiRecordOperations) {
    MemoryDatabase db;
    WalletRecordBatch batch(db);
    const Inputs in;
    // Looks straight into the database's map, so the answer does not depend on the record layer's
    // own reading.
    const auto stored = [&](const CDataStream& key) {
        return db.store.count(Bytes(key.begin(), key.end())) > 0;
    };

    // A public key whose metadata was stored before (an origin imported
    // with it) gets its "key" record, and the metadata is replaced; a second
    // "key" record for it is refused.
    ASSERT_TRUE(batch.WriteKeyMetadata(KeyMetadataRecord(5), in.pubkey, false));
    EXPECT_TRUE(batch.WriteKeyRecord(in.pubkey, in.privkey, in.Meta()));
    EXPECT_TRUE(stored(WalletRecordBatch::MakeKey(DBKeys::KEY, in.pubkey)));
    KeyMetadataRecord meta;
    ASSERT_TRUE(batch.Batch().ReadValue(std::make_pair(DBKeys::KEYMETA, in.pubkey), meta));
    // The create time is now 1600000000 and no longer the 5 stored first.
    EXPECT_EQ(meta.create_time, in.Meta().create_time);
    EXPECT_FALSE(batch.WriteKeyRecord(in.pubkey, in.privkey, in.Meta()));

    // Encrypting a key erases its plain record. Encrypting it again (a new
    // secret for the same key) stores that secret with its own checksum.
    ASSERT_TRUE(batch.WriteKeyRecord(in.pubkey2, in.privkey, in.Meta()));
    ASSERT_TRUE(batch.WriteCryptedKeyRecord(in.pubkey2, in.secret, in.Meta()));
    EXPECT_FALSE(stored(WalletRecordBatch::MakeKey(DBKeys::KEY, in.pubkey2)));
    const Bytes second = Range(10, 58);
    ASSERT_TRUE(batch.WriteCryptedKeyRecord(in.pubkey2, second, in.Meta()));
    const CDataStream ckey = WalletRecordBatch::MakeKey(DBKeys::CRYPTED_KEY, in.pubkey2);
    CDataStream value(db.store.at(Bytes(ckey.begin(), ckey.end())), SERIALIZE_TYPE_DISK,
                      WALLET_DB_VERSION);
    Bytes secret;
    uint256 checksum;
    value >> secret >> checksum;
    EXPECT_EQ(secret, second);
    // Computed from the secret just read: a checksum left over from the first secret would not
    // match.
    EXPECT_EQ(checksum, Sha256dOfBytes(secret));

    // The watch-only pair goes and comes together.
    ASSERT_TRUE(batch.WriteWatchOnlyRecord(in.script, in.WatchMeta()));
    EXPECT_TRUE(stored(WalletRecordBatch::MakeKey(DBKeys::WATCHS, in.script)));
    ASSERT_TRUE(batch.EraseWatchOnlyRecord(in.script));
    EXPECT_FALSE(stored(WalletRecordBatch::MakeKey(DBKeys::WATCHMETA, in.script)));
    EXPECT_FALSE(stored(WalletRecordBatch::MakeKey(DBKeys::WATCHS, in.script)));

    // A "bestblock" that holds hashes wins over "bestblock_nomerkle".
    ASSERT_TRUE(batch.WriteBestBlock(CBlockLocator(in.Hashes())));
    CBlockLocator older({FromBytes<uint256>(Bytes(32, 9))});
    // Replaces the empty "bestblock" written by WriteBestBlock. "bestblock_nomerkle" still holds
    // three hashes, so getting this single one back shows which record is preferred.
    ASSERT_TRUE(batch.Batch().WriteValue(DBKeys::BESTBLOCK, LocatorRecord{older}));
    CBlockLocator read;
    ASSERT_TRUE(batch.ReadBestBlock(read));
    EXPECT_EQ(read.vHave, older.vHave);

    // The type byte follows the type string of the active manager records.
    ASSERT_TRUE(batch.WriteActiveKeyManager(1, in.id, true));
    EXPECT_TRUE(stored(WalletRecordBatch::MakeKey(DBKeys::ACTIVEINTERNALSPK, uint8_t{1})));
}

TEST(WalletRecordBatch, EncryptedKeyRecordsReportARefusedErasureOfThePlainKey) {
    CKey key;
    key.GenerateRandom(true);
    const CPubKey pubkey = key.DerivePubKey();
    const uint256 id = FromBytes<uint256>(Bytes(32, 3));
    const Bytes secret = Range(0, 48);
    // Changes: the plain record(s), then the encrypted record(s), then the
    // erasure, which is refused.
    {
        // A fresh database for each block, so that `refused` starts from zero and counts this
        // block's refusal alone.
        spkmtest::CountingDatabase db;
        WalletRecordBatch batch(db);
        ASSERT_TRUE(batch.WriteKeyRecord(pubkey, key.ExportDer(), KeyMetadataRecord()));
        // Counted from the changes already made by the plain write, so the number stays right if
        // that write makes more or fewer of them. Changing the order or number of steps in
        // WriteCryptedKeyRecord does require a new offset, or another step is refused.
        db.refuse_at = db.changes + 3;  // "keymeta", "ckey", erase "key"
        EXPECT_FALSE(batch.WriteCryptedKeyRecord(pubkey, secret, KeyMetadataRecord()));
        EXPECT_EQ(db.refused, 1);
    }
    {
        spkmtest::CountingDatabase db;
        WalletRecordBatch batch(db);
        ASSERT_TRUE(batch.WriteDescriptorKey(id, pubkey, key.ExportDer()));
        // Two and not three, because the descriptor variant writes no metadata record.
        db.refuse_at = db.changes + 2;  // "walletdescriptorckey", erase the plain one
        EXPECT_FALSE(batch.WriteDescriptorCryptedKey(id, pubkey, secret));
        EXPECT_EQ(db.refused, 1);
    }
}
