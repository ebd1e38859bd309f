/*
 * Pins the exact bytes that the coin, MMR info and leaf tables leave in the chainstate store, and
 * how those tables behave over a batch and on unreadable records. The table tests write through a
 * table built on the shared wrapper, then look at the same LevelDB store directly or overwrite a
 * record there, so both sides must refer to one store. A table given a batch reads its own pending
 * writes, while a table without one sees them after the commit. The last tests build a committed
 * coin state on top of the store and check that a damaged record raises a database error and is
 * not taken for an absent one.
 */
#include <dbwrapper.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <lib/thrown.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/LeafDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mw_chain_util.h>
#include <mw/mw_test_util.h>
#include <mw/node/CoinsView.h>
#include <mweb/mweb_db.h>
#include <util/scratch_dir.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using mwtest::Filled;
using mwtest::MakeOutput;

namespace {

// An unmasked store, so that stored bytes can be compared as they are.
class MwebDB : public ::testing::Test {
protected:
    // The store lives in a subdirectory, which leaves the scratch directory itself free for the
    // state files that a derived fixture puts beside it.
    MwebDB()
        : store(dir.Path() / "chainstate", 1 << 20), db(std::make_shared<MWEB::DBWrapper>(store)) {}

    // Collects every record, sorted by raw key. A raw key still starts with its serialized length
    // byte, whereas GetValue decodes the byte vector, so the collected values come without their
    // length prefix. RawStored gives a value with the prefix.
    std::map<std::string, std::string> Raw() const {
        std::map<std::string, std::string> records;
        auto cursor = store.NewCursor();
        for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
            std::vector<uint8_t> value;
            EXPECT_TRUE(cursor->GetValue(value));
            records[cursor->RawKey().ToString()] = std::string(value.begin(), value.end());
        }
        return records;
    }
    // Takes a key as Raw returns it, length byte included. The first byte is dropped because Read
    // serializes the string again and adds the length itself; this holds for keys shorter than 253
    // characters, whose length takes one byte.
    std::string RawStored(const std::string& key) const {
        // The value as LevelDB holds it: the byte vector's length, then the
        // record (the store is unmasked).
        std::vector<uint8_t> value;
        EXPECT_TRUE(store.Read(key.substr(1), value)) << testlib::ToHex(key);
        CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
        s << value;
        return std::string(reinterpret_cast<const char*>(s.data()), s.size());
    }

    // Members are destroyed in reverse order, so the wrapper lets go first, then the store closes,
    // and the directory goes last. Moving dir below store would also break the constructor, which
    // needs the path to open the store.
    ScratchDir dir;
    CLevelDBStore store;
    std::shared_ptr<MWEB::DBWrapper> db;
};

// The seed fixes both the leaf index and the output's content, so different seeds give coins that
// do not collide. The height is 100 for each coin, which the round trip below relies on.
UTXO::CPtr Coin(uint8_t seed, uint8_t features = MessageFeature::StandardFields,
                std::vector<uint8_t> extra = {}) {
    return std::make_shared<const UTXO>(100, mmr::LeafIndex::ForLeaf(seed),
                                        MakeOutput(seed, features, std::move(extra)));
}

}  // namespace

// The first byte is the string length: one character for U plus 64 hex digits is 65, or 0x41. With
// that byte the whole key takes 66 bytes.
TEST_F(MwebDB, CoinKeyIsThePrefixAndTheIdInHex) {
    const mw::Hash id = Filled<32>(0xAB);
    std::string expected = "\x41U";
    for (int i = 0; i < 32; ++i) expected += "ab";
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << ('U' + CoinTable::KeyText(id));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.data()), s.size()), expected);
    EXPECT_EQ(expected.size(), 66u);
}

TEST_F(MwebDB, CoinRecordsByteForByte) {
    struct Case {
        uint8_t features;
        size_t extra;
        size_t record_size;
        std::string length_prefix;
    };
    // The prefixes are the record sizes in compact form: from 253 to 65535 a size is written as fd
    // and two little-endian bytes. For example 851 is 0x0353, hence fd5303, and 1010 is 0x03f2,
    // hence fdf203.
    const Case cases[] = {
        {0x00, 0, 851, "fd5303"}, {0x01, 0, 909, "fd8d03"}, {0x03, 100, 1010, "fdf203"}};
    for (const Case& c : cases) {
        const UTXO::CPtr coin = Coin(0x10, c.features, std::vector<uint8_t>(c.extra, 0xEE));
        CoinTable(db.get()).WriteUTXOs({coin});
        const std::string key =
            std::string(1, char(65)) + "U" + CoinTable::KeyText(coin->GetOutputID());
        const auto records = Raw();
        ASSERT_EQ(records.count(key), 1u);
        const std::string& record = records.at(key);
        EXPECT_EQ(record.size(), c.record_size);
        const std::vector<uint8_t> serialized = coin->Serialized();
        EXPECT_EQ(record, std::string(serialized.begin(), serialized.end()));
        // Raw has already stripped the length, so the prefix has to be checked on the
        // re-serialized value. Three bytes are enough because all the sizes here lie in the fd
        // range.
        EXPECT_EQ(testlib::ToHex(RawStored(key).substr(0, 3)), c.length_prefix);

        auto found = CoinTable(db.get()).ReadUTXOs({coin->GetOutputID()});
        ASSERT_EQ(found.size(), 1u);
        const UTXO& back = *found.at(coin->GetOutputID());
        EXPECT_EQ(back.GetBlockHeight(), 100);
        EXPECT_EQ(back.GetLeafIndex(), coin->GetLeafIndex());
        EXPECT_EQ(back.Serialized(), coin->Serialized());
        // Removing the coin leaves the store empty for the next case, which uses the same seed.
        CoinTable(db.get()).RemoveUTXOs({coin->GetOutputID()});
        EXPECT_TRUE(CoinTable(db.get()).ReadUTXOs({coin->GetOutputID()}).empty());
    }
}

TEST_F(MwebDB, CoinReadsOfRepeatedAndMissingIds) {
    const UTXO::CPtr coin = Coin(0x20);
    CoinTable(db.get()).WriteUTXOs({coin});
    // The result is keyed by output id, so a repeated id collapses into one entry, and an id that
    // is not stored is left out without an error.
    const auto twice = CoinTable(db.get()).ReadUTXOs({coin->GetOutputID(), coin->GetOutputID()});
    EXPECT_EQ(twice.size(), 1u);
    EXPECT_TRUE(CoinTable(db.get()).ReadUTXOs({Filled<32>(0x99)}).empty());
}

TEST_F(MwebDB, CoinTableOverABatchSeesItsOwnWrites) {
    const UTXO::CPtr committed = Coin(0x30);
    CoinTable(db.get()).WriteUTXOs({committed});
    const UTXO::CPtr pending = Coin(0x40);

    auto batch = db->CreateBatch();
    CoinTable table(db.get(), batch.get());
    table.WriteUTXOs({pending});
    // This compares pointers, not contents: the table hands back the very object that was written
    // and does not decode a copy. The table without the batch, on the next line, still finds
    // nothing.
    EXPECT_EQ(table.ReadUTXOs({pending->GetOutputID()}).at(pending->GetOutputID()), pending);
    EXPECT_TRUE(CoinTable(db.get()).ReadUTXOs({pending->GetOutputID()}).empty());

    // Written then erased: gone for this table. Committed then erased in
    // the batch: still read from the database until the commit.
    table.RemoveUTXOs({pending->GetOutputID()});
    EXPECT_TRUE(table.ReadUTXOs({pending->GetOutputID()}).empty());
    table.RemoveUTXOs({committed->GetOutputID()});
    EXPECT_EQ(table.ReadUTXOs({committed->GetOutputID()}).size(), 1u);
    // The batch holds the write of the pending coin followed by its erase, and the erase of the
    // committed one. Applied in that order, they leave neither coin behind.
    batch->Commit();
    EXPECT_TRUE(
        CoinTable(db.get()).ReadUTXOs({committed->GetOutputID(), pending->GetOutputID()}).empty());
}

TEST_F(MwebDB, CorruptCoinRecordIsADatabaseError) {
    const UTXO::CPtr coin = Coin(0x50);
    std::vector<uint8_t> truncated = coin->Serialized();
    // The shortened bytes are stored as a well-formed byte vector of 500 bytes, so the store reads
    // them without complaint and the failure arises only when the table decodes the coin. That is
    // why the message names the table's key.
    truncated.resize(500);
    store.WriteKeyValue('U' + CoinTable::KeyText(coin->GetOutputID()), truncated);
    const std::string what = testlib::WhatOf<dbwrapper_error>(
        [&] { CoinTable(db.get()).ReadUTXOs({coin->GetOutputID()}); });
    EXPECT_NE(
        what.find("Corrupt extension-block record U" + CoinTable::KeyText(coin->GetOutputID())),
        std::string::npos)
        << what;
}

// Each write stores the record twice, under its own index and under 4294967295, the largest 32-bit
// value, which serves as the slot for the latest. The indexes are written as 7, 0, 1 to show that
// the latest is the last one written, not the highest.
TEST_F(MwebDB, MMRInfoKeysAndRecords) {
    MMRInfo info;
    info.index = 7;
    MMRInfoTable(db.get()).Write(info);
    info.index = 0;
    MMRInfoTable(db.get()).Write(info);
    info.index = 1;
    info.compacted_hash = Filled<32>(0xCC);
    MMRInfoTable(db.get()).Write(info);

    const auto records = Raw();
    std::vector<std::string> keys;
    for (const auto& [key, value] : records) keys.push_back(testlib::ToHex(key));
    // Keys are M and the decimal index behind a length byte: 02 for M0, M1 and M7, and 0b for the
    // eleven characters of the latest slot. The map's order puts that slot last.
    EXPECT_EQ(keys, (std::vector<std::string>{"024d30", "024d31", "024d37",
                                              "0b4d" + testlib::ToHex(std::string("4294967295"))}));
    // A record without a compacted hash takes 42 bytes; the hash adds 32 and makes it 74.
    EXPECT_EQ(records.at("\x02M0").size(), 42u);
    EXPECT_EQ(records.at("\x02M1").size(), 74u);
    EXPECT_EQ(records.at("\x0bM4294967295"), records.at("\x02M1"));

    const auto latest = MMRInfoTable(db.get()).ReadLatest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->index, 1u);
    EXPECT_EQ(latest->compacted_hash, Filled<32>(0xCC));
    EXPECT_FALSE(MMRInfoTable(db.get()).Read(2));
}

TEST_F(MwebDB, MMRInfoDecoding) {
    MMRInfo info;
    info.index = 3;
    info.compacted_hash = Filled<32>(0x11);
    std::vector<uint8_t> bytes = info.Serialized();
    ASSERT_EQ(bytes.size(), 74u);
    // Offset 41 is the last byte of the 42-byte form and tells whether a hash follows. With the
    // value 2 the 32 hash bytes are still there but are ignored, and the record reads as one
    // without a hash.
    bytes[41] = 2;  // only 1 announces the hash
    store.WriteKeyValue(std::string("M3"), bytes);
    auto read = MMRInfoTable(db.get()).Read(3);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->compacted_hash);
    EXPECT_EQ(read->index, 3u);

    // Cutting to 41 bytes removes the flag itself, so decoding runs off the end of the record
    // instead of assuming that no hash follows.
    bytes.resize(41);
    store.WriteKeyValue(std::string("M3"), bytes);
    EXPECT_EQ(testlib::WhatOf<dbwrapper_error>([&] { MMRInfoTable(db.get()).Read(3); }),
              "Corrupt extension-block record M3: CDataStream::read(): end of data");
}

TEST_F(MwebDB, MMRInfoTableOverABatchReadsWhatItWrote) {
    auto batch = db->CreateBatch();
    MMRInfoTable table(db.get(), batch.get());
    MMRInfo info;
    info.index = 9;
    table.Write(info);
    ASSERT_TRUE(table.ReadLatest());
    EXPECT_EQ(table.ReadLatest()->index, 9u);
    // A table without the batch must not see the pending record; otherwise a state could be opened
    // on a generation that was never committed.
    EXPECT_FALSE(MMRInfoTable(db.get()).ReadLatest());
    batch->Commit();
    EXPECT_EQ(MMRInfoTable(db.get()).ReadLatest()->index, 9u);
}

TEST_F(MwebDB, LeafRecords) {
    const std::vector<uint8_t> data(32, 0x77);
    LeafTable('O', db.get()).Write({mmr::Leaf(mmr::LeafIndex::ForLeaf(10), Filled<32>(0), data)});
    const auto records = Raw();
    ASSERT_EQ(records.count("\x03O10"), 1u);
    // The record (33 bytes: length and data) as a byte vector.
    EXPECT_EQ(testlib::ToHex(RawStored("\x03O10").substr(0, 2)), "2120");

    const auto leaf = LeafTable('O', db.get()).Read(mmr::LeafIndex::ForLeaf(10));
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->GetData(), data);
    // The writer's hash is not stored; the reader computes it.
    EXPECT_EQ(leaf->GetHash(), mmr::HashLeaf(mmr::LeafIndex::ForLeaf(10), data));
    EXPECT_FALSE(LeafTable('O', db.get()).Read(mmr::LeafIndex::ForLeaf(11)));

    LeafTable('O', db.get()).Remove({mmr::LeafIndex::ForLeaf(10)});
    EXPECT_FALSE(LeafTable('O', db.get()).Read(mmr::LeafIndex::ForLeaf(10)));
}

// A string key starts with its length, so Ukey is stored behind the byte 04. The lone character B
// is stored as the single byte 0x42, which read as a string announces 66 characters that are not
// there. GetKey then returns false, and the loop has to step on rather than stop.
TEST_F(MwebDB, IteratorReadsTextKeysOnly) {
    store.WriteKeyValue('B', uint8_t{1});
    store.WriteKeyValue(std::string("Ukey"), std::vector<uint8_t>{1});
    auto it = db->NewIterator();
    it->Seek("");
    std::vector<std::string> keys;
    int undecodable = 0;
    for (; it->Valid(); it->Next()) {
        std::string key;
        if (it->GetKey(key)) {
            keys.push_back(key);
        } else {
            ++undecodable;
        }
    }
    EXPECT_EQ(keys, std::vector<std::string>{"Ukey"});
    EXPECT_EQ(undecodable, 1);
}

TEST_F(MwebDB, BatchOverTheStoresOwnBatch) {
    auto own = std::make_shared<CDBBatch>(store);
    own->Write('B', uint8_t{1});
    MWEB::DBBatch wrapped(store, own);
    wrapped.Write("Ux", {1, 2});
    wrapped.Erase("Uy");
    // The estimate shows that the wrapper adds to the given batch and keeps none of its own. B
    // counts 3 + 1 + 1 = 5. Ux counts 3 + 3 + 3 = 9, as key and value each carry a length byte.
    // The erase counts 2 + 3 = 5, which makes 19 in all.
    EXPECT_EQ(own->SizeEstimate(), (3u + 1 + 1) + (3u + 3 + 3) + (2u + 3));
    EXPECT_FALSE(store.Exists(std::string("Ux")));
    store.WriteBatch(*own);
    std::vector<uint8_t> value;
    EXPECT_TRUE(db->Read("Ux", value));
    EXPECT_EQ(value, (std::vector<uint8_t>{1, 2}));
    EXPECT_TRUE(store.Exists('B'));
}

namespace {

const std::string LATEST_MMR_INFO_KEY = "M4294967295";

// One byte where a record should be: a length with nothing after it, or the
// empty byte vector, which is no record of any table.
constexpr uint8_t SHORT_VALUES[] = {0x05, 0x00};

// The value 0x05 announces five bytes that are missing, so the store's own read fails with its
// general message. The value 0x00 is a valid empty vector, so the store read succeeds and the
// table fails on it, naming the key.
std::string CorruptionPrefix(uint8_t value, const std::string& key) {
    return value == 0 ? "Corrupt extension-block record " + key + ": "
                      : "Corrupted record in chainstate: ";
}

}  // namespace

TEST_F(MwebDB, RecordsThatAreThereButUnreadableAreDatabaseErrors) {
    const mw::Hash id = Filled<32>(0x61);
    struct Case {
        std::string key;
        std::function<void()> read;
    };
    // The expectations inside the readers matter only when the key is absent. On a damaged record
    // the read throws before they are evaluated.
    const Case cases[] = {
        {LATEST_MMR_INFO_KEY, [&] { EXPECT_FALSE(MMRInfoTable(db.get()).ReadLatest()); }},
        {'U' + CoinTable::KeyText(id),
         [&] { EXPECT_TRUE(CoinTable(db.get()).ReadUTXOs({id}).empty()); }},
        {"O3", [&] { EXPECT_FALSE(LeafTable('O', db.get()).Read(mmr::LeafIndex::ForLeaf(3))); }},
    };
    for (const Case& c : cases) {
        for (const uint8_t value : SHORT_VALUES) {
            // The value is a uint8_t, so exactly one raw byte is stored, with no vector length in
            // front of it.
            store.WriteKeyValue(c.key, value);
            const std::string what = testlib::WhatOf<dbwrapper_error>(c.read);
            EXPECT_EQ(what.rfind(CorruptionPrefix(value, c.key), 0), 0u) << what;
        }
        // Absent, the same reads find nothing and throw nothing.
        store.Erase(c.key);
        EXPECT_EQ(testlib::WhatOf<dbwrapper_error>(c.read), "") << c.key;
    }
}

namespace {

// The state the node keeps beside this store: one committed generation
// (index 1) of three coins, whose index-0 files are still there (no clean-up
// ran since the commit).
class MwebStoredState : public MwebDB {
protected:
    // The order matters: Flush puts the database records into the batch, the commit makes them
    // durable, and only then is the cache told through Committed.
    MwebStoredState() : files(dir.Path()) {
        pegin = factory.PegIn({100, 200, 300});
        auto view = mw::CoinsViewDB::Open(files, nullptr, db);
        auto cache = std::make_shared<mw::CoinsViewCache>(view);
        cache->ApplyBlock(mwtest::NextBlock(cache, 10, {pegin.tx}));
        auto batch = db->CreateBatch();
        EXPECT_TRUE(cache->Flush(batch.get()));
        batch->Commit();
        cache->Committed();
    }

    mw::CoinsViewDB::Ptr Open() { return mw::CoinsViewDB::Open(files, nullptr, db); }

    // Lists the leaf set and the output PMMR of both generations, the superseded index 0 and the
    // current index 1.
    std::vector<FilePath> GenerationFiles() const {
        return {LeafSet::GetPath(files, 0), PMMR::GetPath(files, 'O', 0),
                LeafSet::GetPath(files, 1), PMMR::GetPath(files, 'O', 1)};
    }

    const FilePath files;
    mwtest::MwebTxFactory factory;
    mwtest::BuiltMwebTx pegin;
};

}  // namespace

TEST_F(MwebStoredState, AnUnreadableLatestMMRInfoStopsTheOpenAndRemovesNoFile) {
    // Proves that the state opens with its three coins while the record is intact, so the failures
    // below come from the overwritten record alone.
    EXPECT_EQ(Open()->GetOutputPMMR()->GetNumLeaves(), 3u);
    for (const uint8_t value : SHORT_VALUES) {
        SCOPED_TRACE(int{value});
        store.WriteKeyValue(LATEST_MMR_INFO_KEY, value);
        const std::string what = testlib::WhatOf<dbwrapper_error>([&] { Open(); });
        EXPECT_EQ(what.rfind(CorruptionPrefix(value, LATEST_MMR_INFO_KEY), 0), 0u) << what;
        for (const FilePath& path : GenerationFiles()) EXPECT_TRUE(path.Exists()) << path.Format();
    }
}

TEST_F(MwebStoredState, AnUnreadableCoinIsADatabaseErrorNotAMissingCoin) {
    const mwtest::OwnedCoin& coin = pegin.coins[1];
    const std::string key = 'U' + CoinTable::KeyText(coin.output.GetOutputID());
    const mw::CoinsViewDB::Ptr view = Open();
    ASSERT_NE(view->FindUTXOs(coin.output.GetOutputID()), nullptr);
    // The block spending the coin is valid: its application must not fail
    // as a spend of a missing coin.
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    // The block is built while the coin's record is still readable. Its amounts balance: the coin
    // of 200 pays an output of 190 and a fee of 10.
    const mw::Block::CPtr spending =
        mwtest::NextBlock(cache, 11, {factory.Spend({coin}, {190}, 10).tx});
    for (const uint8_t value : SHORT_VALUES) {
        SCOPED_TRACE(int{value});
        store.WriteKeyValue(key, value);
        std::string what = testlib::WhatOf<dbwrapper_error>(
            [&] { EXPECT_EQ(view->FindUTXOs(coin.output.GetOutputID()), nullptr); });
        EXPECT_EQ(what.rfind(CorruptionPrefix(value, key), 0), 0u) << what;
        // Each round applies the block to a fresh cache, so nothing from the application that
        // threw before carries over.
        auto applying = std::make_shared<mw::CoinsViewCache>(view);
        what = testlib::WhatOf<dbwrapper_error>([&] { applying->ApplyBlock(spending); });
        EXPECT_EQ(what.rfind(CorruptionPrefix(value, key), 0), 0u) << what;
    }
}
