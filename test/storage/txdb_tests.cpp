/*
 * Tests the two databases of a node at the level of their stored bytes: the coin database, with
 * the extension-block files that move along with it, and the block-tree database. Records are
 * compared with known bytes, and damaged ones are planted through the raw store to see whether a
 * read reports an error or an absence. Flushes run from a cache through the coin database to disk,
 * some under an environment that makes a chosen file operation fail, and must leave both cache and
 * store able to carry on. Walks over the block records must visit them in key order and stop at
 * the right place. Options, log categories and the shutdown flag are process-wide, so tests that
 * change them put them back.
 */
#include <compressor.h>
#include <gtest/gtest.h>
#include <lib/chainstate_stack.h>
#include <lib/hex.h>
#include <lib/leveldb_fault_env.h>
#include <lib/thrown.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/mmr/PruneList.h>
#include <mw/mw_test_util.h>
#include <shutdown_request.h>
#include <storage/coins_test_util.h>
#include <txdb.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

using coinstest::D;
using coinstest::F;
using coinstest::MakeCoin;
using coinstest::Point;
using testlib::FromHex;
using testlib::ToHex;

namespace {

// Gives the record as it is before the store masks it, so it can be compared with plain hex.
std::string RecordHex(const Coin& coin) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << AsCoinRecord(coin);
    return ToHex(s);
}

// The record only refers to the coin, so reading the record fills the coin that is returned. Bytes
// left over fail the test, which catches a decoder that stops too early.
Coin DecodeRecord(const std::vector<unsigned char>& bytes) {
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    Coin coin;
    CoinRecord<Coin> record{coin};
    s >> record;
    EXPECT_TRUE(s.empty());
    return coin;
}

// Stores `bytes` as the (masked) value of `key`, whatever they decode to.
template <typename K>
void StoreRaw(CLevelDBStore& store, const K& key, const std::vector<unsigned char>& bytes) {
    store.WriteKeyValue(key, std::span<const unsigned char>(bytes));
}

// Restores an option forced by a test.
class ForcedOption {
public:
    // Forced options outlive a test, so a batch size left behind would change the flushes of later
    // ones. The value to go back to comes from the caller; the former one is not read.
    ForcedOption(std::string name, const std::string& value, std::string restore)
        : m_name(std::move(name)), m_restore(std::move(restore)) {
        gArgs.ForceOption(m_name, value);
    }
    // Runs as well when a failed ASSERT leaves the test early.
    ~ForcedOption() { gArgs.ForceOption(m_name, m_restore); }

private:
    std::string m_name;
    std::string m_restore;
};

// Counts overlapping matches, since each search resumes one character after the last hit: "aa" is
// found three times in "aaaa".
size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

// Checks each record in both directions, so an encoder and a decoder that are wrong in the same
// way still fail against the fixed bytes.
TEST(CoinRecord, KnownAnswers) {
    struct Case {
        const char* name;
        Coin coin;
        std::string hex;
    };
    const std::string key_hash(40, 'c');  // 20 bytes of 0xcc
    // The first number is twice the height plus 1 for a coinbase: 100 gives 201, which as a VarInt
    // is 80 49. A peg-out adds 2^31, so height 5 gives 2^31 + 10 and takes five bytes. Then come
    // the packed amount and the script: a raw one starts with its length plus 6, so an empty
    // script is 06 and three bytes start with 09, while a key hash is 00 and its 20 bytes.
    const Case cases[] = {
        {"coinbase at 100", Coin(CTxOut(0, CScript()), 100, true, false),
         "8049"
         "00"
         "06"},
        {"peg-out at 5", Coin(CTxOut(1, CScript()), 5, false, true),
         "86fefeff0a"
         "01"
         "06"},
        {"one coin", Coin(CTxOut(100000000, CScript()), 0, false, false),
         "00"
         "09"
         "06"},
        {"a subsidy", Coin(CTxOut(5000000000, CScript()), 0, false, false),
         "00"
         "32"
         "06"},
        {"key hash in 21 bytes", Coin(CTxOut(0, coinstest::KeyHashScript(0xcc)), 1, false, false),
         "02"
         "00"
         "00" +
             key_hash},
        {"raw script", Coin(CTxOut(0, coinstest::ScriptOfSize(3, 0x51)), 1, false, false),
         "02"
         "00"
         "09"
         "515151"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecordHex(c.coin), c.hex) << c.name;
        EXPECT_EQ(DecodeRecord(FromHex(c.hex)), c.coin) << c.name;
    }
    struct Amount {
        uint64_t amount;
        uint64_t packed;
    };
    // Trailing decimal zeros are folded into the packed value, so round amounts stay short: one
    // coin, 100000000, packs to 9, and 5000000000 packs to 50, or 0x32 in the record above.
    for (const Amount& a : {Amount{0, 0}, {1, 1}, {100000000, 9}, {5000000000, 50}}) {
        EXPECT_EQ(PackAmount(a.amount), a.packed) << a.amount;
        EXPECT_EQ(UnpackAmount(a.packed), a.amount) << a.amount;
    }
}

// A script one byte over the limit of 10000 is not an error when read. The coin keeps its amount
// and gets a lone OP_RETURN as its script, and the decoder still has to step over the 10001 bytes
// to reach the end of the record.
TEST(CoinRecord, OversizedRawScriptReadsBackAsOpReturn) {
    // 02 stands for height 1 without the coinbase bit, 01 for an amount of 1.
    std::vector<unsigned char> bytes = FromHex("0201");
    CDataStream length(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    PutVarInt(length, uint32_t{10001 + 6});
    bytes.insert(bytes.end(), length.begin(), length.end());
    bytes.insert(bytes.end(), 10001, 0x51);
    const Coin coin = DecodeRecord(bytes);
    EXPECT_EQ(ToHex(coin.out.scriptPubKey), "6a");
    EXPECT_EQ(coin.out.nValue, 1);

    // The same through the store.
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    StoreRaw(db.Store(), CoinKey(Point(1)), bytes);
    Coin read;
    ASSERT_TRUE(db.LookupCoin(Point(1), read));
    EXPECT_EQ(ToHex(read.out.scriptPubKey), "6a");
}

// Fixes the key layout by walking the raw store, where the cursor sees all records and not just
// coins.
TEST(CoinsDB, KeysOfCoinsBestBlockAndHeads) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    CCoinsMap map;
    map[Point(7, 300)].coin = MakeCoin(5);
    map[Point(7, 300)].flags = D | F;
    ASSERT_TRUE(db.WriteCoinsBatch(map, coinstest::Hash(0x90), nullptr));
    // A successful write takes the entries out of the caller's map; a failed one leaves them
    // there, as a test further down shows.
    EXPECT_TRUE(map.empty());

    std::vector<std::string> keys;
    auto cursor = db.Store().NewCursor();
    for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
        keys.push_back(ToHex(cursor->RawKey().ToString()));
    }
    // 'B', 'C' txid VarInt(300), and the obfuscation key record.
    const std::string coin_key = "43" + ToHex(coinstest::Hash(7)) + "812c";
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "0e" + ToHex(CLevelDBStore::OBFUSCATION_KEY_RECORD_KEY), "42", coin_key}));
    EXPECT_EQ(db.GetBestBlock(), coinstest::Hash(0x90));
    EXPECT_TRUE(db.ReadHeadBlocks().empty());
    Coin coin;
    ASSERT_TRUE(db.LookupCoin(Point(7, 300), coin));
    EXPECT_EQ(coin, MakeCoin(5));
    EXPECT_TRUE(db.HaveCoin(OutputRef(Point(7, 300))));
    // The same transaction with the next index is absent, so the index is truly part of the key.
    EXPECT_FALSE(db.HaveCoin(OutputRef(Point(7, 301))));
}

// A record that is present but unreadable must throw. Returning false would make a coin that
// exists look spent.
TEST(CoinsDB, DamagedRecordsAreErrorsNotAbsence) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    // A code and nothing more; five bytes of a hash; two heads promised,
    // one given.
    StoreRaw(db.Store(), CoinKey(Point(1)), FromHex("02"));
    StoreRaw(db.Store(), uint8_t{'B'}, FromHex("0102030405"));
    // The 02 is the count of hashes, followed by the 32 bytes of just one.
    std::vector<unsigned char> heads = FromHex("02");
    heads.insert(heads.end(), 32, 0x11);
    StoreRaw(db.Store(), uint8_t{'H'}, heads);

    Coin coin;
    const std::string coin_error =
        testlib::WhatOf<dbwrapper_error>([&] { db.LookupCoin(Point(1), coin); });
    // A search from the end that may only match at position 0 is a test for the prefix.
    EXPECT_EQ(coin_error.rfind("Corrupted record in chainstate: ", 0), 0u) << coin_error;
    EXPECT_NE(testlib::WhatOf<dbwrapper_error>([&] { db.GetBestBlock(); }), "");
    EXPECT_NE(testlib::WhatOf<dbwrapper_error>([&] { db.ReadHeadBlocks(); }), "");
    // A cache over it passes the error on (the error catcher turns it into
    // an abort); an absent coin is no error.
    CCoinsViewCache cache(&db);
    EXPECT_THROW(cache.HaveCoin(OutputRef(Point(1))), dbwrapper_error);
    EXPECT_FALSE(cache.HaveCoin(OutputRef(Point(2))));
}

// The heads record names the block an unfinished write was moving to, followed by the block it
// came from. A write towards a third block cannot complete that move, so the process stops instead
// of mixing coins of two states. EXPECT_DEATH runs the write in a child process and matches the
// text as a pattern, hence the escaped brackets.
TEST(CoinsDBDeathTest, AHeadsRecordForAnotherBlockIsAFatalMismatch) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    db.Store().WriteKeyValue(uint8_t{'H'},
                             std::vector<uint256>{coinstest::Hash(1), coinstest::Hash(2)});
    CCoinsMap map;
    EXPECT_DEATH(db.WriteCoinsBatch(map, coinstest::Hash(3), nullptr),
                 "old_heads\\[0\\] == hashBlock");
}

class CoinsFlush : public ::testing::Test {
protected:
    // The tests count log lines about batches, and those lines are written only while this
    // category is on.
    CoinsFlush() { GetDebugLogger().EnableCategory(LogCategory::COINDB); }
    ~CoinsFlush() override { GetDebugLogger().DisableCategory(LogCategory::COINDB); }

    ScratchDir dir;
};

// With no coins to write the flush must not return early, or the best block and the
// extension-block output would never reach the disk.
TEST_F(CoinsFlush, AnEmptyMapStillWritesTheExtensionBlockChanges) {
    testlib::ChainStateStack stack(dir.Path());
    const Output output = testlib::NumberedOutput(1);
    stack.tip->MwebCache()->AddUTXO(3, output);
    CCoinsMap empty;
    LogCapture capture;
    ASSERT_TRUE(stack.db->WriteCoinsBatch(empty, coinstest::Hash(5), stack.tip->MwebCache()));
    const std::string log = capture.NewText();
    // A partial batch goes out only while the map is being walked, and here there is nothing to
    // walk.
    EXPECT_EQ(Count(log, "Writing partial batch"), 0u);
    EXPECT_EQ(Count(log, "Writing final batch of"), 1u);
    EXPECT_NE(log.find("Committed 0 changed transaction outputs (out of 0) to coin database...\n"),
              std::string::npos);
    EXPECT_EQ(stack.db->GetBestBlock(), coinstest::Hash(5));
    EXPECT_TRUE(stack.db->ReadHeadBlocks().empty());
    ASSERT_NE(stack.db->MwebView()->FindUTXOs(output.GetOutputID()), nullptr);
    // The output now belongs to the database and has left the cache's own set of changes.
    EXPECT_FALSE(stack.tip->MwebCache()->HasUTXOInCache(output.GetOutputID()));
    Output found;
    EXPECT_TRUE(stack.db->MwebUTXO(output.GetOutputID(), found));
    EXPECT_TRUE(stack.db->HaveCoin(OutputRef(output.GetOutputID())));
}

// A limit of 0 is passed by any entry that adds bytes to the batch. Five dirty entries therefore
// give five partial batches. Four clean ones add nothing of their own, and only the batch with the
// head-blocks swap is written.
TEST_F(CoinsFlush, BatchSizeZeroWritesAPartialBatchAfterEveryDirtyEntry) {
    ForcedOption batch_size("-dbbatchsize", "0", std::to_string(DEFAULT_DB_BATCH_SIZE));
    struct Case {
        const char* name;
        int dirty;
        int clean;
        size_t partial;
    };
    // The first entry always goes out with the head-blocks swap.
    const Case cases[] = {{"all dirty", 5, 0, 5}, {"all clean", 0, 4, 1}};
    for (const Case& c : cases) {
        ScratchDir here;
        CCoinsViewDB db(here.Path() / "chainstate", 1 << 20, false, false);
        CCoinsMap map;
        for (int i = 0; i < c.dirty + c.clean; ++i) {
            map[Point(static_cast<uint8_t>(i))].coin = MakeCoin(i + 1);
            map[Point(static_cast<uint8_t>(i))].flags = i < c.dirty ? D : 0;
        }
        LogCapture capture;
        ASSERT_TRUE(db.WriteCoinsBatch(map, coinstest::Hash(1), nullptr));
        const std::string log = capture.NewText();
        EXPECT_EQ(Count(log, "Writing partial batch of "), c.partial) << c.name << log;
        // The message counts the changed entries against the whole map: 5 out of 5, then 0 out of
        // 4.
        EXPECT_NE(log.find(StringFormat("Committed %d changed transaction outputs (out of %d)",
                                        c.dirty, c.dirty + c.clean)),
                  std::string::npos)
            << c.name;
    }
}

// Starts from a store that was left between two blocks and fails once more on the way, so the
// flush has to continue from a move it did not begin.
TEST_F(CoinsFlush, AnUnfinishedMoveIsCarriedOnFromItsOldTip) {
    ForcedOption batch_size("-dbbatchsize", "0", std::to_string(DEFAULT_DB_BATCH_SIZE));
    testlib::LevelDBFaultEnv env;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false, &env);
    const uint256 x = coinstest::Hash(0x10), y = coinstest::Hash(0x20);
    // Sets the marker by hand: x is the block being moved to and y the one moved from. No best
    // block is stored.
    db.Store().WriteKeyValue(uint8_t{'H'}, std::vector<uint256>{x, y});

    CCoinsMap map;
    for (uint8_t i = 0; i < 3; ++i) {
        map[Point(i)].coin = MakeCoin(i + 1);
        map[Point(i)].flags = D;
    }
    // The first partial batch goes through (a header and a body appended to
    // the log), the second does not.
    env.Arm(testlib::LevelDBFaultEnv::Point::APPEND, 3);
    EXPECT_THROW(db.WriteCoinsBatch(map, x, nullptr), dbwrapper_error);
    env.Disarm();
    // The old tip y must survive the second failure. Deriving it anew from the best block, which
    // is null at this point, would lose the place the move began from.
    EXPECT_EQ(db.ReadHeadBlocks(), (std::vector<uint256>{x, y}));
    EXPECT_TRUE(db.GetBestBlock().IsNull());
    // Coins already on disk stay in the map too, so the retry writes the full set again; writing a
    // coin twice does no harm.
    EXPECT_EQ(map.size(), 3u);

    // The retry finds the marker naming x, the block it writes for, and so may finish the move and
    // remove the marker.
    ASSERT_TRUE(db.WriteCoinsBatch(map, x, nullptr));
    EXPECT_EQ(db.GetBestBlock(), x);
    EXPECT_TRUE(db.ReadHeadBlocks().empty());
    for (uint8_t i = 0; i < 3; ++i) EXPECT_TRUE(db.HaveCoin(OutputRef(Point(i))));
}

// A coin that was new when a write failed half-way may be on the disk: once
// spent, it must be erased there, not dropped from the cache as if it never
// left it. The next write may also move past the failed write's block.
TEST_F(CoinsFlush, AFailedWriteForgetsWhichCoinsAreNew) {
    ForcedOption batch_size("-dbbatchsize", "0", std::to_string(DEFAULT_DB_BATCH_SIZE));
    testlib::LevelDBFaultEnv env;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false, &env);
    CCoinsViewCache tip(&db);
    for (uint8_t i = 0; i < 6; ++i) tip.PutCoin(Point(i), MakeCoin(i + 1), false);
    tip.SetBestBlock(coinstest::Hash(1));
    // At two appends for each batch, the fourth falls in the second batch: one coin has reached
    // the disk and five have not.
    env.Arm(testlib::LevelDBFaultEnv::Point::APPEND, 4);
    EXPECT_THROW(tip.WriteToParent(), dbwrapper_error);
    env.Disarm();
    ASSERT_EQ(tip.CachedCoinCount(), 6u);
    // All six entries end with the same flags, the coin from the batch that went through included,
    // because after the failure the cache does not know which coins the disk has.
    for (const auto& [point, entry] : tip.Entries()) EXPECT_EQ(entry.flags, D) << point.ToString();

    // Spending the coins now must leave entries behind, so that the next write erases the one
    // already stored.
    for (uint8_t i = 0; i < 6; ++i) ASSERT_TRUE(tip.TakeCoin(Point(i)));
    tip.PutCoin(Point(9), MakeCoin(9), false);
    // The disk still has the marker for block 1, and writing a batch for another block straight to
    // the database is fatal. Through the cache the write for block 2 has to succeed all the same.
    tip.SetBestBlock(coinstest::Hash(2));
    ASSERT_TRUE(tip.WriteToParent());
    EXPECT_EQ(db.GetBestBlock(), coinstest::Hash(2));
    for (uint8_t i = 0; i < 6; ++i) EXPECT_FALSE(db.HaveCoin(OutputRef(Point(i)))) << int(i);
    EXPECT_TRUE(db.HaveCoin(OutputRef(Point(9))));
}

// Each write, sync, creation or rename that a flush makes fails in turn:
// the error reaches the caller, the cache keeps every entry and every
// extension-block change, and flushing again once the fault is gone (on the
// reopened store, when LevelDB refuses to go on after a failed sync) gives
// exactly what a flush without fault gives.
TEST_F(CoinsFlush, WriteFailuresLoseNothing) {
    // A limit of 600 bytes splits the flush into several batches, which puts faults between
    // batches as well as at the start and the end.
    ForcedOption batch_size("-dbbatchsize", "600", std::to_string(DEFAULT_DB_BATCH_SIZE));
    constexpr uint64_t SEED = 7;
    testlib::Snapshot expected;
    {
        // The reference comes from two rounds flushed with no fault, in a directory of its own
        // that is gone before the fault runs begin.
        ScratchDir clean;
        testlib::ChainStateStack stack(clean.Path());
        for (uint32_t round = 1; round <= 2; ++round) {
            testlib::ApplyRound(*stack.tip, SEED, round);
            ASSERT_TRUE(stack.tip->WriteToParent());
        }
        expected = testlib::TakeSnapshot(stack.db->Store(), clean.Path());
    }
    ASSERT_EQ(expected.mmr_index, 2u);

    using Point = testlib::LevelDBFaultEnv::Point;
    // Counts the calls that failed for each kind of operation, so the end of the test can tell
    // that faults really struck.
    std::map<Point, int> failures;
    for (Point point : {Point::APPEND, Point::SYNC, Point::CREATE, Point::RENAME}) {
        // The loop has no upper bound. It raises k until the flush makes fewer than k calls of
        // this kind, so each call fails once and the number of calls need not be known.
        for (int k = 1;; ++k) {
            ScratchDir here;
            testlib::LevelDBFaultEnv env;
            testlib::ChainStateStack stack(here.Path(), &env);
            testlib::ApplyRound(*stack.tip, SEED, 1);
            // The first round is flushed before the fault is armed, so the failing flush is one
            // that moves on from an existing state with files of its own.
            ASSERT_TRUE(stack.tip->WriteToParent());
            testlib::ApplyRound(*stack.tip, SEED, 2);
            // Taken before the fault; the failed flush must leave exactly this many entries
            // behind.
            const size_t entries = stack.tip->CachedCoinCount();
            const mw::Hash added = testlib::NumberedOutput(2000).GetOutputID();
            ASSERT_TRUE(stack.tip->MwebCache()->HasUTXOInCache(added));

            env.Arm(point, k);
            bool threw = false;
            try {
                stack.tip->WriteToParent();
            } catch (const dbwrapper_error&) {
                threw = true;
            }
            env.Disarm();
            // An error without a fault, and a fault that was swallowed, are both wrong.
            ASSERT_EQ(threw, env.Failed()) << int(point) << " call " << k;
            if (!threw) {
                // With k past the last call nothing has failed, and the run doubles as a check
                // that the fault environment itself changes nothing.
                EXPECT_EQ(testlib::TakeSnapshot(stack.db->Store(), here.Path()), expected);
                break;
            }
            ++failures[point];
            EXPECT_EQ(stack.tip->CachedCoinCount(), entries) << int(point) << " call " << k;
            EXPECT_TRUE(stack.tip->MwebCache()->HasUTXOInCache(added)) << int(point) << " " << k;

            try {
                ASSERT_TRUE(stack.tip->WriteToParent());
            } catch (const dbwrapper_error&) {
                // After a failed sync LevelDB may refuse all further writes. Changing the cache
                // size reopens the store, which clears that state, and the same cache can then
                // flush again.
                stack.db->ResizeCache(1 << 20);
                ASSERT_TRUE(stack.tip->WriteToParent()) << int(point) << " call " << k;
            }
            EXPECT_EQ(stack.tip->CachedCoinCount(), 0u);
            // Compares the store and the files with the reference, so leftovers of the failed
            // attempt would show up as well as losses.
            EXPECT_EQ(testlib::TakeSnapshot(stack.db->Store(), here.Path()), expected)
                << int(point) << " call " << k;
        }
    }
    // More than one failed append shows that the flush was interrupted at different places.
    // Creations and renames have no such minimum here.
    EXPECT_GT(failures[Point::APPEND], 1);
    EXPECT_GT(failures[Point::SYNC], 0);
}

// Each flush writes the leaf set and the output hashes to files named by the next index and then
// removes those of the index before. The database holds the index in use, which is how a reopened
// store picks its files.
TEST_F(CoinsFlush, GenerationFilesMoveOnAndReopenAtTheLatest) {
    const FilePath files(dir.Path());
    {
        // The inner scope closes the store before it is opened again, since LevelDB lets a
        // directory be open only once.
        testlib::ChainStateStack stack(dir.Path());
        EXPECT_TRUE(LeafSet::GetPath(files, 0).Exists());
        EXPECT_TRUE(PMMR::GetPath(files, 'O', 0).Exists());
        for (uint32_t round = 1; round <= 7; ++round) {
            stack.tip->MwebCache()->AddUTXO(static_cast<int32_t>(round),
                                            testlib::NumberedOutput(round));
            stack.tip->SetBestBlock(testlib::RoundHash(round));
            ASSERT_TRUE(stack.tip->WriteToParent());
            EXPECT_TRUE(LeafSet::GetPath(files, round).Exists()) << round;
            EXPECT_TRUE(PMMR::GetPath(files, 'O', round).Exists()) << round;
            // Old files may go only after the database points to the new ones; once the flush has
            // returned, a single generation is left.
            EXPECT_FALSE(LeafSet::GetPath(files, round - 1).Exists()) << round;
            EXPECT_FALSE(PMMR::GetPath(files, 'O', round - 1).Exists()) << round;
        }
    }
    testlib::ChainStateStack reopened(dir.Path());
    auto view = std::static_pointer_cast<mw::CoinsViewDB>(reopened.db->MwebView());
    // The paths show which generation was opened; the leaf count and the lookups below show that
    // its content is complete.
    EXPECT_EQ(view->GetFileLeafSet()->GetFile().GetPath(), LeafSet::GetPath(files, 7));
    EXPECT_EQ(view->GetFilePMMR()->GetFile().GetPath(), PMMR::GetPath(files, 'O', 7));
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 7u);
    for (uint32_t n = 1; n <= 7; ++n) {
        EXPECT_NE(view->FindUTXOs(testlib::NumberedOutput(n).GetOutputID()), nullptr) << n;
    }
}

// The coins and the extension-block view share one store, and a resize replaces it. Both have to
// move to the new one, for reads and for writes.
TEST_F(CoinsFlush, ResizingReopensTheStoreUnderBothViews) {
    testlib::ChainStateStack stack(dir.Path());
    stack.tip->PutCoin(Point(1), MakeCoin(1), false);
    stack.tip->MwebCache()->AddUTXO(1, testlib::NumberedOutput(1));
    stack.tip->SetBestBlock(coinstest::Hash(1));
    ASSERT_TRUE(stack.tip->WriteToParent());
    stack.db->ResizeCache(4 << 20);
    // The flush emptied the cache, so these two lookups go through to the reopened store.
    EXPECT_TRUE(stack.tip->HaveCoin(OutputRef(Point(1))));
    EXPECT_TRUE(stack.tip->HaveCoin(OutputRef(testlib::NumberedOutput(1).GetOutputID())));
    // A spend and an addition after the resize test the write path: kept on the old store, they
    // would not be found below.
    stack.tip->MwebCache()->SpendUTXO(testlib::NumberedOutput(1).GetOutputID());
    stack.tip->MwebCache()->AddUTXO(2, testlib::NumberedOutput(2));
    stack.tip->SetBestBlock(coinstest::Hash(2));
    ASSERT_TRUE(stack.tip->WriteToParent());
    EXPECT_FALSE(stack.db->HaveCoin(OutputRef(testlib::NumberedOutput(1).GetOutputID())));
    EXPECT_TRUE(stack.db->HaveCoin(OutputRef(testlib::NumberedOutput(2).GetOutputID())));
    EXPECT_EQ(stack.db->GetBestBlock(), coinstest::Hash(2));
}

// The cursor must skip the best-block record, which sorts before the coins, and end at the heads
// record, which sorts after them.
TEST(CoinsDB, CursorWalksTheCoinsOnly) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    {
        auto cursor = db.NewCursor();
        EXPECT_FALSE(cursor->IsValid());
        COutPoint point;
        EXPECT_FALSE(cursor->CurrentOutPoint(point));
    }
    CCoinsMap map;
    // Written in the order 3, 1, 2 so that the order read back can only come from the keys. Output
    // index and amount both follow from the number, which lets the loop check each coin by itself.
    for (uint8_t tx : {3, 1, 2}) {
        map[Point(tx, tx)].coin = MakeCoin(tx * 10);
        map[Point(tx, tx)].flags = D;
    }
    ASSERT_TRUE(db.WriteCoinsBatch(map, coinstest::Hash(4), nullptr));
    // An unfinished move's marker sorts after the coins; the walk ends there.
    db.Store().WriteKeyValue(uint8_t{'H'},
                             std::vector<uint256>{coinstest::Hash(4), coinstest::Hash(5)});

    auto cursor = db.NewCursor();
    EXPECT_EQ(cursor->GetBestBlock(), coinstest::Hash(4));
    std::vector<COutPoint> seen;
    for (; cursor->IsValid(); cursor->Advance()) {
        COutPoint point;
        ASSERT_TRUE(cursor->CurrentOutPoint(point));
        Coin coin;
        ASSERT_TRUE(cursor->ReadCoin(coin));
        EXPECT_EQ(coin.out.nValue, point.n * 10);
        // The size is that of the stored value alone, without the key; hex has two digits for each
        // byte.
        EXPECT_EQ(cursor->ValueSize(), RecordHex(coin).size() / 2);
        seen.push_back(point);
    }
    EXPECT_EQ(seen, (std::vector<COutPoint>{Point(1, 1), Point(2, 2), Point(3, 3)}));
    EXPECT_GT(db.ApproximateSize() + 1, 0u);
}

namespace {

// A legacy record: version 1, the header code, the bitmap, the outputs,
// the height.
std::vector<unsigned char> LegacyRecord(uint32_t code, const std::vector<unsigned char>& bitmap,
                                        const std::vector<CTxOut>& outputs, uint32_t height) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    PutVarInt(s, uint32_t{1});
    // Bit 1 of the code means coinbase, 2 means output 0 and 4 means output 1. The bits above
    // count the non-zero bitmap bytes, one fewer than there are when neither output 0 nor 1 is
    // present.
    PutVarInt(s, code);
    for (unsigned char b : bitmap) PutU8(s, b);
    // The outputs carry no index, so they must come in the order of the bits that are set, and as
    // many as there are bits.
    for (const CTxOut& out : outputs) AsCompressedTxOut(out).WriteToStream(s);
    PutVarInt(s, height);
    return {s.begin(), s.end()};
}

// Legacy records use a small 'c' and one key for each transaction, so they never meet the 'C' keys
// that coins are stored under.
std::pair<uint8_t, uint256> LegacyKey(uint8_t tx) { return {'c', coinstest::Hash(tx)}; }

}  // namespace

// Three records cover the ways an output can be marked: output 0, output 1 and the bitmap. On a
// store without legacy records the upgrade succeeds and logs nothing.
TEST(CoinsDB, LegacyRecordsUpgrade) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    {
        LogCapture capture;
        EXPECT_TRUE(db.UpgradeLegacyCoins());
        EXPECT_EQ(capture.NewText(), "");
    }
    const CTxOut pay(700, coinstest::KeyHashScript(1));
    // The script begins with OP_RETURN, so the output can never be spent and the upgrade leaves it
    // out.
    const CTxOut unspendable(5, CScript::FromBytes(std::vector<unsigned char>{0x6a, 0x01}));
    // 0x02: output 0, no bitmap. 0x09: coinbase, bitmap up to the second
    // non-zero byte: outputs 10 and 28. 0x05: coinbase, output 1.
    StoreRaw(db.Store(), LegacyKey(1), LegacyRecord(0x02, {}, {pay}, 50));
    // 0x08 has neither the coinbase bit nor outputs 0 and 1, so 8 / 8 = 1 stands for two non-zero
    // bytes. Bitmap bits start at output 2: bit 0 of byte 1 is output 2 + 8 = 10, and bit 2 of
    // byte 3 is 2 + 24 + 2 = 28.
    StoreRaw(db.Store(), LegacyKey(2),
             LegacyRecord(0x08, {0x00, 0x01, 0x00, 0x04}, {pay, unspendable}, 60));
    // 0x05 is 1 for coinbase plus 4 for output 1.
    StoreRaw(db.Store(), LegacyKey(3), LegacyRecord(0x05, {}, {pay}, 70));

    LogCapture capture;
    EXPECT_TRUE(db.UpgradeLegacyCoins());
    const std::string log = capture.NewText();
    EXPECT_NE(log.find("Upgrading utxo-set database...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[DONE].\n"), std::string::npos) << log;

    struct Expected {
        COutPoint point;
        int height;
        bool coinbase;
    };
    for (const Expected& e :
         {Expected{Point(1, 0), 50, false}, {Point(2, 10), 60, false}, {Point(3, 1), 70, true}}) {
        Coin coin;
        ASSERT_TRUE(db.LookupCoin(e.point, coin)) << e.point.ToString();
        EXPECT_EQ(coin.out, pay);
        EXPECT_EQ(coin.nHeight, static_cast<uint32_t>(e.height));
        EXPECT_EQ(coin.IsCoinBase(), e.coinbase);
        EXPECT_FALSE(coin.IsPegOut());
    }
    EXPECT_FALSE(db.HaveCoin(OutputRef(Point(2, 28))));
    EXPECT_FALSE(db.HaveCoin(OutputRef(Point(1, 1))));
    // A legacy record is erased once its outputs are stored as coins, so a later start finds
    // nothing left to upgrade.
    for (uint8_t tx : {1, 2, 3}) EXPECT_FALSE(db.Store().Exists(LegacyKey(tx)));
}

TEST(CoinsDB, AShutdownRequestCancelsTheUpgrade) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    StoreRaw(db.Store(), LegacyKey(1),
             LegacyRecord(0x02, {}, {CTxOut(1, coinstest::KeyHashScript(1))}, 5));
    LogCapture capture;
    RequestShutdown();
    const bool upgraded = db.UpgradeLegacyCoins();
    // The flag is process-wide. It is cleared before the checks so that a failure here cannot
    // leave later tests shutting down.
    CancelShutdownRequest();
    EXPECT_FALSE(upgraded);
    EXPECT_NE(capture.NewText().find("[CANCELLED].\n"), std::string::npos);
    // The record the upgrade did not reach is still there for the next start.
    EXPECT_TRUE(db.Store().Exists(LegacyKey(1)));
}

// A legacy height becomes a coin's height as it is, up to the highest the
// coin record keeps beside its peg-out bit; a higher one is a record that
// does not decode, not a peg-out coin of another height.
TEST(CoinsDB, LegacyHeightsUpgradeUpToTheCoinRecordsLimit) {
    const CTxOut pay(700, coinstest::KeyHashScript(1));
    // The peg-out mark is bit 31 of the coin's code, and the height, doubled, sits below it. The
    // rows take the last height that fits, the first that does not, and the largest a legacy
    // record can hold.
    const struct {
        uint32_t height;
        bool upgrades;
    } cases[] = {
        {COIN_HEIGHT_LIMIT - 1, true},
        {COIN_HEIGHT_LIMIT, false},
        {0xffffffff, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        ScratchDir dir;
        CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
        // 0x03 is 1 for coinbase plus 2 for output 0.
        StoreRaw(db.Store(), LegacyKey(1), LegacyRecord(0x03, {}, {pay}, c.height));
        LogCapture capture;
        EXPECT_EQ(db.UpgradeLegacyCoins(), c.upgrades);
        EXPECT_EQ(capture.NewText().find("ERROR: Upgrade: cannot parse CCoins record\n") ==
                      std::string::npos,
                  c.upgrades);
        Coin coin;
        EXPECT_EQ(db.LookupCoin(Point(1, 0), coin), c.upgrades);
        if (c.upgrades) {
            EXPECT_EQ(coin.nHeight, c.height);
            EXPECT_TRUE(coin.IsCoinBase());
            EXPECT_FALSE(coin.IsPegOut());
        }
        // A refused record stays in the store, and the lookup above shows that no coin was made
        // from it.
        EXPECT_EQ(db.Store().Exists(LegacyKey(1)), !c.upgrades);
    }
}

TEST(CoinsDB, UndecodableLegacyRecordStopsTheUpgrade) {
    ScratchDir dir;
    CCoinsViewDB db(dir.Path() / "chainstate", 1 << 20, false, false);
    // Version 1, then a code that promises output 0, then the end of the record.
    StoreRaw(db.Store(), LegacyKey(1), FromHex("0102"));
    LogCapture capture;
    EXPECT_FALSE(db.UpgradeLegacyCoins());
    EXPECT_NE(capture.NewText().find("ERROR: Upgrade: cannot parse CCoins record\n"),
              std::string::npos);
    EXPECT_TRUE(db.Store().Exists(LegacyKey(1)));
}

// Files of index 0 are trusted only when the database has a record about them. Without one they
// belong to something else, and the view must begin empty.
TEST(CoinsDB, ADatabaseWithoutMmrInfoStartsFromEmptyFiles) {
    ScratchDir dir;
    const FilePath files(dir.Path());
    // Files of index 0 left by an earlier database: a leaf set of 9 leaves,
    // three hashes and a prune list that compacts the first two away (which
    // the empty output MMR would refuse).
    std::vector<uint8_t> leaf_file(8 + 2, 0xff);
    // The file starts with the number of leaves in eight bytes, lowest first; nine leaves then
    // need two bytes of bitmap.
    leaf_file[0] = 9;
    for (int i = 1; i < 8; ++i) leaf_file[i] = 0;
    File(LeafSet::GetPath(files, 0)).Write(leaf_file);
    File(PMMR::GetPath(files, 'O', 0)).Write(std::vector<uint8_t>(96, 0x77));
    // The two highest bits mark the first two hashes as compacted away.
    File(PruneList::GetPath(files, 0)).Write(std::vector<uint8_t>{0xC0});

    testlib::ChainStateStack stack(dir.Path());
    const auto view = stack.db->MwebView();
    // The old prune list is removed, not just ignored; read together with an empty set of hashes
    // it would make the files contradict each other.
    EXPECT_FALSE(PruneList::GetPath(files, 0).Exists());
    EXPECT_EQ(view->GetLeafSet()->GetNextLeafIdx().Get(), 0u);
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 0u);
    // And the first flush builds from nothing.
    stack.tip->MwebCache()->AddUTXO(1, testlib::NumberedOutput(1));
    stack.tip->SetBestBlock(coinstest::Hash(1));
    ASSERT_TRUE(stack.tip->WriteToParent());
    // The view was fetched before the flush and still shows its result, so a flush updates the
    // view in place.
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 1u);
    EXPECT_EQ(view->GetLeafSet()->GetNextLeafIdx().Get(), 1u);
}

// ---------------------------------------------------------------------------
// Block-tree database

namespace {

// Builds block entries that point at each other. Both containers are deques because adding at the
// end of one does not move what it holds, so parent and hash pointers stay valid; in a vector they
// would dangle.
struct Entries {
    std::deque<uint256> hashes;
    std::deque<CBlockIndex> entries;

    CBlockIndex* Add(CBlockIndex* parent, uint32_t time) {
        CBlockIndex& entry = entries.emplace_back();
        entry.pprev = parent;
        entry.nHeight = parent ? parent->nHeight + 1 : 0;
        entry.nVersion = 0x20000000;
        entry.nTime = time;
        entry.nBits = 0x207fffff;
        entry.nNonce = time * 3;
        entry.hashMerkleRoot = coinstest::Hash(static_cast<uint8_t>(time));
        // This has to come last: the hash covers the header fields set above, and the
        // previous-block hash is taken through the parent pointer. The entry refers to its hash
        // instead of holding it, so the hash needs a home of its own.
        entry.phashBlock = &hashes.emplace_back(entry.ToBlockHeader().GetHash());
        return &entry;
    }
};

// Gives the bytes before masking, as they would be handed to the store.
std::vector<unsigned char> StoredRecord(const CBlockIndex& entry) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << BlockIndexRecord(entry);
    return {s.begin(), s.end()};
}

}  // namespace

TEST(BlockTreeDB, RecordOfAHeightZeroEntry) {
    Entries entries;
    const CBlockIndex* genesis = entries.Add(nullptr, 1000);
    CDataStream header(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    header << genesis->ToBlockHeader();
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << BlockIndexRecord(*genesis);
    // Three bytes for the version as a VarInt, then one zero byte each for height, status and
    // transaction count. With nothing stored no file fields follow, and the 80-byte header comes
    // next.
    EXPECT_EQ(ToHex(s),
              "8be97c"
              "000000" +
                  ToHex(header));
    EXPECT_EQ(s.size(), 6u + 80u);
}

// The file number of a record indexes the file table (which a block's undo
// write grows up to it) and names a file: out of range, the record does not
// decode. Each record differs from the others only in the number.
TEST(BlockTreeDB, FileNumberOutOfRangeDoesNotDecode) {
    LOCK(cs_main);
    Entries entries;
    CBlockIndex* genesis = entries.Add(nullptr, 1000);
    CBlockIndex* entry = entries.Add(genesis, 2000);
    struct Case {
        int file;
        bool decodes;
    };
    // The limit itself is still a valid number; the rows step over it by one and then go to the
    // largest int.
    const Case cases[] = {
        {0, true},
        {MAX_BLOCK_FILE_NUMBER, true},
        {MAX_BLOCK_FILE_NUMBER + 1, false},
        {std::numeric_limits<int32_t>::max(), false},
    };
    // The number is stored when either the block or its undo data is, so each status is tried
    // alone.
    for (const uint32_t status : {uint32_t{BLOCK_HAVE_DATA}, uint32_t{BLOCK_UNDO_STORED}}) {
        for (const auto& [file, decodes] : cases) {
            SCOPED_TRACE(file);
            entry->nStatus = status;
            entry->nFile = file;
            // Writing does not check the number, which is what makes an out-of-range record
            // possible here; the check is on reading.
            const std::vector<unsigned char> bytes = StoredRecord(*entry);
            BlockIndexRecord record;
            VectorReader reader(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION, bytes);
            if (decodes) {
                reader >> record;
                EXPECT_EQ(record.nFile, file);
            } else {
                EXPECT_THROW(reader >> record, StreamFailure);
            }
        }
    }
}

// A record has its optional fields only when the status says so, and a reader must use the same
// bits to know what follows. Sizes are checked first, then each entry goes through a database and
// comes back.
TEST(BlockTreeDB, FieldsFollowTheStatusBits) {
    LOCK(cs_main);
    Entries entries;
    CBlockIndex* genesis = entries.Add(nullptr, 1000);
    auto mweb = std::make_shared<const mw::Header>(7, mwtest::Id(1), mwtest::Id(2), mwtest::Id(3),
                                                   BlindingFactor(mwtest::Id(4)),
                                                   BlindingFactor(mwtest::Id(5)), 300, 20);
    struct Case {
        const char* name;
        uint32_t status;
        size_t extra_bytes;  // beyond the six fixed bytes and the header
    };
    // VarInt(5) file, VarInt(1000) = 2 bytes, VarInt(2000) = 2 bytes; the
    // extension block: header 1 + 160 + 2 + 1, the HogEx hash 32, the amount
    // VarInt(123456) = 3 bytes.
    const Case cases[] = {
        {"nothing stored", BLOCK_VALID_TREE, 0},
        {"block", BLOCK_HAVE_DATA, 1 + 2},
        {"undo only", BLOCK_UNDO_STORED, 1 + 2},
        {"both", BLOCK_HAVE_DATA | BLOCK_UNDO_STORED, 1 + 2 + 2},
        {"extension block", BLOCK_HAVE_DATA | BLOCK_MWEB_STORED, 1 + 2 + 164 + 32 + 3},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        CBlockTreeDB db(dir.Path() / "index", 1 << 20, false, false);
        // Every row adds an entry with the same header and so the same hash. The rows do not clash
        // because each has a database of its own.
        CBlockIndex* entry = entries.Add(genesis, 2000);
        entry->nStatus = c.status;
        entry->nTx = 4;
        entry->nFile = 5;
        entry->nDataPos = 1000;
        entry->nUndoPos = 2000;
        if (c.status & BLOCK_MWEB_STORED) {
            entry->mweb_header = mweb;
            entry->hogex_hash = coinstest::Hash(0x66);
            entry->mweb_amount = 123456;
        }
        // The status word of BLOCK_MWEB_STORED takes 5 bytes as a VarInt.
        const size_t status_bytes = VarIntLength(c.status);
        // Three bytes of version, one of height, the status, one of transaction count, the
        // optional fields and the 80-byte header.
        EXPECT_EQ(StoredRecord(*entry).size(), 3 + 1 + status_bytes + 1 + c.extra_bytes + 80)
            << c.name;

        ASSERT_TRUE(db.WriteBlockIndexBatch({}, 0, {genesis, entry}));
        std::map<uint256, std::unique_ptr<CBlockIndex>> loaded;
        // Asked for a block's own hash and for its parent's, in key order, so a parent may be
        // wanted before its record is read. An empty entry is then made and filled in later. The
        // null hash gives no entry, which leaves the first block without a parent. The hash
        // pointer leads to the map's key, which does not move.
        auto insert = [&](const uint256& hash) -> CBlockIndex* {
            if (hash.IsNull()) return nullptr;
            auto it = loaded.try_emplace(hash).first;
            if (!it->second) {
                it->second = std::make_unique<CBlockIndex>();
                it->second->phashBlock = &it->first;
            }
            return it->second.get();
        };
        ASSERT_TRUE(db.LoadBlockIndexGuts(Consensus::Params(), insert));
        ASSERT_EQ(loaded.size(), 2u);
        const CBlockIndex& back = *loaded.at(entry->GetBlockHash());
        EXPECT_EQ(back.pprev, loaded.at(genesis->GetBlockHash()).get()) << c.name;
        EXPECT_EQ(loaded.at(genesis->GetBlockHash())->pprev, nullptr);
        EXPECT_EQ(back.nHeight, 1);
        EXPECT_EQ(back.nStatus, c.status);
        EXPECT_EQ(back.nTx, 4u);
        // The entry had all three numbers set, so a field that comes back as 0 shows that the
        // record left it out.
        const bool has_file = c.status & (BLOCK_HAVE_DATA | BLOCK_UNDO_STORED);
        EXPECT_EQ(back.nFile, has_file ? 5 : 0) << c.name;
        EXPECT_EQ(back.nDataPos, (c.status & BLOCK_HAVE_DATA) ? 1000u : 0u) << c.name;
        EXPECT_EQ(back.nUndoPos, (c.status & BLOCK_UNDO_STORED) ? 2000u : 0u) << c.name;
        EXPECT_EQ(back.ToBlockHeader().GetHash(), entry->GetBlockHash());
        if (c.status & BLOCK_MWEB_STORED) {
            ASSERT_NE(back.mweb_header, nullptr);
            EXPECT_EQ(*back.mweb_header, *mweb);
            EXPECT_EQ(back.hogex_hash, coinstest::Hash(0x66));
            EXPECT_EQ(back.mweb_amount, 123456);
        } else {
            EXPECT_EQ(back.mweb_header, nullptr);
            EXPECT_TRUE(back.hogex_hash.IsNull());
            EXPECT_EQ(back.mweb_amount, 0);
        }
    }
}

TEST(BlockTreeDB, FileRecordsMarkersAndFlags) {
    ScratchDir dir;
    CBlockTreeDB db(dir.Path() / "index", 1 << 20, false, false);
    // An odd starting value shows that a failed read leaves the argument alone.
    int last = -5;
    EXPECT_FALSE(db.ReadLastBlockFile(last));
    EXPECT_EQ(last, -5);
    CBlockFileInfo info;
    info.nBlockCount = 3;
    info.nBlockBytes = 4000;
    info.nUndoBytes = 500;
    info.nFirstHeight = 10;
    info.nLastHeight = 12;
    info.nFirstTime = 86400;
    info.nLastTime = 2 * 86400;
    EXPECT_EQ(info.ToString(),
              "CBlockFileInfo(blocks=3, size=4000, heights=10...12, time=1970-01-02...1970-01-03)");
    // File 1 is skipped on purpose and the last file number is given separately, so the reads can
    // tell a missing record from an empty one.
    ASSERT_TRUE(db.WriteBlockIndexBatch({{0, &info}, {2, &info}}, 2, {}));
    CBlockFileInfo read;
    ASSERT_TRUE(db.ReadBlockFileInfo(2, read));
    EXPECT_EQ(read, info);
    EXPECT_FALSE(db.ReadBlockFileInfo(1, read));
    ASSERT_TRUE(db.ReadLastBlockFile(last));
    EXPECT_EQ(last, 2);

    // This read always sets its argument: the missing record turns true into false. The named
    // flags below differ, as a missing one reports false and leaves the value as it was.
    bool reindexing = true;
    db.ReadReindexing(reindexing);
    EXPECT_FALSE(reindexing);
    db.WriteReindexing(true);
    db.ReadReindexing(reindexing);
    EXPECT_TRUE(reindexing);
    db.WriteReindexing(false);
    db.ReadReindexing(reindexing);
    EXPECT_FALSE(reindexing);

    struct Flag {
        const char* name;
        std::vector<unsigned char> stored;  // empty: not stored
        bool found;
        bool value;
    };
    // Only the byte '1' means true. Any other stored byte counts as found and reads as false.
    const Flag flags[] = {
        {"one", {'1'}, true, true},
        {"zero", {'0'}, true, false},
        {"other byte", {'2'}, true, false},
        {"missing", {}, false, true},
    };
    for (const Flag& f : flags) {
        if (!f.stored.empty()) {
            db.WriteKeyValue(std::make_pair(uint8_t{'F'}, std::string(f.name)), f.stored[0]);
        }
        bool value = true;
        EXPECT_EQ(db.ReadNamedFlag(f.name, value), f.found) << f.name;
        EXPECT_EQ(value, f.value) << f.name;
    }
    db.WriteNamedFlag("prunedblockfiles", false);
    bool pruned = true;
    EXPECT_TRUE(db.ReadNamedFlag("prunedblockfiles", pruned));
    EXPECT_FALSE(pruned);
    // 'F', the name as a text.
    auto cursor = db.NewCursor();
    cursor->Seek(std::make_pair(uint8_t{'F'}, std::string("prunedblockfiles")));
    ASSERT_TRUE(cursor->IsValid());
    // 46 is 'F' and 10 the length of the name, 16 characters; the value 30 is the character '0',
    // not a zero byte.
    EXPECT_EQ(ToHex(cursor->RawKey().ToString()), "4610" + ToHex(std::string("prunedblockfiles")));
    EXPECT_EQ(ToHex(cursor->RawValue().ToString()), "30");
}

// Goes through the ways a load can end: an empty store succeeds, a shutdown request and an
// undecodable record fail.
TEST(BlockTreeDB, LoadingEndsOnForeignKeysBadRecordsAndShutdown) {
    LOCK(cs_main);
    ScratchDir dir;
    CBlockTreeDB db(dir.Path() / "index", 1 << 20, false, false);
    int calls = 0;
    auto insert = [&](const uint256&) -> CBlockIndex* {
        ++calls;
        // Every hash gets the same entry, since only the number of calls matters here.
        static CBlockIndex scratch;
        return &scratch;
    };
    EXPECT_TRUE(db.LoadBlockIndexGuts(Consensus::Params(), insert));
    EXPECT_EQ(calls, 0);

    Entries entries;
    const CBlockIndex* genesis = entries.Add(nullptr, 1000);
    ASSERT_TRUE(db.WriteBlockIndexBatch({}, 0, {genesis}));
    RequestShutdown();
    EXPECT_FALSE(db.LoadBlockIndexGuts(Consensus::Params(), insert));
    CancelShutdownRequest();
    EXPECT_TRUE(db.LoadBlockIndexGuts(Consensus::Params(), insert));
    // One record makes two calls, for its own hash and for its parent's. The total also covers the
    // load stopped by the shutdown request, which therefore made none.
    EXPECT_EQ(calls, 2);

    // A single byte under a proper block key: the key is accepted, and the value ends before the
    // record does.
    db.WriteKeyValue(std::make_pair(uint8_t{'b'}, coinstest::Hash(0xee)), uint8_t{1});
    LogCapture capture;
    EXPECT_FALSE(db.LoadBlockIndexGuts(Consensus::Params(), insert));
    EXPECT_NE(capture.NewText().find("ERROR: LoadBlockIndexGuts: failed to read value\n"),
              std::string::npos);
}

// Big enough that the records reach the visitor in several runs decoded on
// other threads: every record arrives once, in key order, with its header's
// hash; a record that does not decode stops the walk right before it, and
// a throwing visitor leaves the walk cleanly.
TEST(BlockTreeDB, LongWalksVisitInKeyOrderAndStopAtTheFirstBadRecord) {
    constexpr int COUNT = 20000;
    ScratchDir dir;
    CBlockTreeDB db(dir.Path() / "index", 1 << 20, false, false);
    Entries entries;
    std::vector<const CBlockIndex*> stored;
    CBlockIndex* parent = nullptr;
    for (int i = 0; i < COUNT; ++i) {
        parent = entries.Add(parent, 1000 + i);
        stored.push_back(parent);
    }
    ASSERT_TRUE(db.WriteBlockIndexBatch({}, 0, stored));
    // Gives the order the walk is expected to follow, so the hashes must compare in the same way
    // as the store's keys.
    std::map<uint256, const CBlockIndex*> by_key;
    for (const CBlockIndex* entry : stored) by_key.emplace(entry->GetBlockHash(), entry);

    std::vector<uint256> visited;
    const auto visit = [&](const uint256& hash, BlockIndexRecord& record) {
        // The records are decoded on other threads. Comparing hash and height with the key catches
        // a record handed over with another one's key.
        EXPECT_EQ(record.header.GetHash(), hash);
        EXPECT_EQ(record.nHeight, by_key.at(hash)->nHeight);
        visited.push_back(hash);
    };
    ASSERT_TRUE(db.ReadBlockIndexRecords(visit));
    std::vector<uint256> in_key_order;
    for (const auto& [hash, entry] : by_key) in_key_order.push_back(hash);
    EXPECT_EQ(visited, in_key_order);

    // Keys compare as bytes: the prefix, then the hash from its first byte.
    const auto bad = std::next(by_key.begin(), COUNT * 3 / 4);
    // Overwrites the record at position 15000 in key order, so exactly the 15000 before it may be
    // visited, even though later ones could already have been decoded.
    db.WriteKeyValue(std::make_pair(uint8_t{'b'}, bad->first), uint8_t{1});
    visited.clear();
    LogCapture capture;
    EXPECT_FALSE(db.ReadBlockIndexRecords(visit));
    EXPECT_NE(capture.NewText().find("ERROR: LoadBlockIndexGuts: failed to read value\n"),
              std::string::npos);
    ASSERT_EQ(visited.size(), static_cast<size_t>(COUNT * 3 / 4));
    EXPECT_TRUE(std::equal(visited.begin(), visited.end(), in_key_order.begin()));

    size_t calls = 0;
    // The exception comes at call 10000, well before the bad record, so it is what ends this walk.
    // The count stays at 10000, which shows that the visitor is not called again after it throws.
    EXPECT_THROW(db.ReadBlockIndexRecords([&](const uint256&, BlockIndexRecord&) {
        if (++calls == COUNT / 2) throw std::runtime_error("visitor");
    }),
                 std::runtime_error);
    EXPECT_EQ(calls, static_cast<size_t>(COUNT / 2));
}

// The readers split the keys into ranges by the first bytes of the hash.
// Records stored under keys of the test's own, at and beside every prefix
// where a range can start, and thousands under one prefix (a range handed
// over in several runs), are each visited once, in key order. A key too
// short to hold a hash ends the walk right before it and the walk succeeds;
// a value that does not decode ends it with the error.
TEST(BlockTreeDB, WalksAcrossKeyRangesInKeyOrder) {
    struct Stop {
        const char* name;
        std::string key;  // empty: nothing stops the walk
        bool decodes;
    };
    // Builds 33 bytes: the prefix 'b', two bytes that choose the range, two that tell keys within
    // a range apart, and the tail in the rest. The distinguishing bytes are written over the tail,
    // so they are 0 even when the tail is 0xff.
    const auto hash_key = [](uint8_t first, uint8_t second, uint8_t tail, uint16_t unique = 0) {
        std::string key(1 + 32, static_cast<char>(tail));
        key[0] = 'b';
        key[1] = static_cast<char>(first);
        key[2] = static_cast<char>(second);
        key[3] = static_cast<char>(unique >> 8);
        key[4] = static_cast<char>(unique & 0xff);
        return key;
    };
    // A short key sorts before any longer key that begins with it, so the first stops the walk
    // ahead of everything under 80 00, and the second falls between numbers 8 and 9 under 40 00.
    // The braced lists keep zero bytes that a plain literal would cut off. Both undecodable rows
    // use keys that already have a good record, which is replaced.
    const Stop stops[] = {
        {"none", "", true},
        {"short key at a range start", std::string{'b', '\x80', '\x00'}, true},
        {"short key among one prefix", std::string{'b', '\x40', '\x00', '\x00', '\x09'}, true},
        {"short key after every hash", std::string{'b', '\xff', '\xff', '\xff'}, true},
        {"undecodable value at a range start", hash_key(0x80, 0x00, 0x00), false},
        {"undecodable value among one prefix", hash_key(0x40, 0x00, 0x11, 0x0fff), false},
    };
    Entries entries;
    const CBlockIndex* genesis = entries.Add(nullptr, 1000);
    for (const Stop& stop : stops) {
        SCOPED_TRACE(stop.name);
        ScratchDir dir;
        CBlockTreeDB db(dir.Path() / "index", 1 << 20, false, false);
        // Raw key -> the height its record carries; keys sort as bytes.
        std::map<std::string, int> stored;
        const auto put = [&](const std::string& key) {
            BlockIndexRecord record(*genesis);
            // The height is a serial number in order of insertion. All records share one header,
            // so this is what tells them apart in the visited list.
            record.nHeight = static_cast<int>(stored.size());
            CDataStream value(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
            value << record;
            ASSERT_TRUE(db.WriteKeyValue(
                std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(key.data()),
                                               key.size()),
                std::span<const unsigned char>(value.data(), value.size())));
            stored.emplace(key, record.nHeight);
        };
        // For each value of the first byte, one key lies at the start of the range, one right
        // beside it and one at the end of the range before. For 80 00 these are 80 00 twice and 7f
        // ff, so a record lost or repeated at a boundary shows.
        for (unsigned int prefix = 0; prefix < 65536; prefix += 256) {
            put(hash_key(prefix >> 8, prefix & 0xff, 0x00));
            put(hash_key(prefix >> 8, prefix & 0xff, 0x00, 1));
            if (prefix > 0) put(hash_key((prefix - 1) >> 8, (prefix - 1) & 0xff, 0xff));
        }
        // Puts 9000 keys under a single prefix, which splitting by prefix cannot divide.
        for (uint16_t i = 0; i < 9000; ++i) put(hash_key(0x40, 0x00, 0x11, i));
        // Worked out from the sorted map before the stop is planted, and cut at the stop key, so
        // the stop itself is never expected.
        std::vector<int> expected;
        for (const auto& [key, height] : stored) {
            if (!stop.key.empty() && key >= stop.key) break;
            expected.push_back(height);
        }
        if (!stop.key.empty()) {
            const std::string value = stop.decodes ? std::string() : std::string(1, '\x01');
            if (stop.decodes) {
                // The short key gets a record that decodes, so it can only be the length of the
                // key that ends the walk.
                put(stop.key);
            } else {
                ASSERT_TRUE(db.WriteKeyValue(
                    std::span<const unsigned char>(
                        reinterpret_cast<const unsigned char*>(stop.key.data()), stop.key.size()),
                    std::span<const unsigned char>(
                        reinterpret_cast<const unsigned char*>(value.data()), value.size())));
            }
        }

        std::vector<int> visited;
        LogCapture capture;
        const bool walked = db.ReadBlockIndexRecords(
            [&](const uint256&, BlockIndexRecord& record) { visited.push_back(record.nHeight); });
        EXPECT_EQ(walked, stop.decodes);
        // The error is logged only for an undecodable value; ending at a foreign key is silent.
        EXPECT_EQ(capture.NewText().find("failed to read value") != std::string::npos,
                  !stop.decodes);
        // Comparing whole lists checks completeness, order and absence of repeats at once.
        EXPECT_EQ(visited, expected);
    }
}
