/*
 * Drives CLevelDBStore, its batches, its cursors and the LevelDB logger through GoogleTest cases,
 * and checks what reaches the disk by opening the same database with plain LevelDB. Cases with
 * files work in a scratch directory and close one handle before opening the next, because LevelDB
 * locks a database to a single handle; one case keeps a handle open to provoke that refusal. Cases
 * that need no files use an in-memory store. Captured log text and exception messages are compared
 * as well, so rewording them in the store breaks tests here.
 */
#include <dbwrapper.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <lib/hex.h>
#include <lib/leveldb_fault_env.h>
#include <lib/thrown.h>
#include <logging.h>
#include <uint256.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr size_t CACHE = 1 << 20;
const uint256 ONE = uint256::FromBytes(std::vector<unsigned char>(32, 1));
// The key as serialized: a length byte of 14, then a NUL and 13 letters. The explicit size of 15
// is needed because the embedded NUL would otherwise end the string after one byte.
const std::string KEY_RECORD("\x0e\x00obfuscate_key", 15);

// Every raw record of the database at `path`, read past the store.
std::map<std::string, std::string> RawRecords(const fs::path& path) {
    leveldb::Options options;
    leveldb::DB* db = nullptr;
    // An ASSERT_ macro returns without a value, so it can't be used in a function that returns a
    // map. The store under test must already be closed, or its lock makes this open fail.
    EXPECT_TRUE(leveldb::DB::Open(options, path.string(), &db).ok());
    std::map<std::string, std::string> records;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        records[it->key().ToString()] = it->value().ToString();
    }
    // LevelDB requires iterators to be gone before their database is deleted, so the order of
    // these two lines matters.
    it.reset();
    delete db;
    return records;
}

// Plants a record byte for byte, with no serialization or masking, creating the database if
// needed. It closes the handle again so that a store can open the path next.
void PutRaw(const fs::path& path, const std::string& key, const std::string& value) {
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* db = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, path.string(), &db).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
    delete db;
}

// Gives the unmasked bytes expected on disk for a vector, length prefix included, for comparison
// with what RawRecords returns.
std::string Serialized(const std::vector<uint8_t>& value) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << value;
    return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// Returns the 16 hex digits, that is 8 key bytes, ending the first log line that matches the
// prefix, or an empty string if none does. The dot doesn't match a newline, so the prefix and the
// digits must be on the same line.
std::string KeyHexIn(const std::string& log, const std::string& prefix) {
    std::smatch m;
    const std::regex re(prefix + " .*: ([0-9a-f]{16})\n");
    return std::regex_search(log, m, re) ? m[1].str() : "";
}

}  // namespace

TEST(DBWrapper, NewObfuscatedStoreWritesAndLogsItsKey) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "chainstate";
    LogCapture capture;
    { CLevelDBStore store(path, CACHE, false, false, true); }
    const std::string log = capture.NewText();
    const std::string written = KeyHexIn(log, "Wrote new obfuscate key for");
    ASSERT_EQ(written.size(), 16u);
    EXPECT_EQ(KeyHexIn(log, "Using obfuscation key for"), written);
    EXPECT_LT(log.find("Wrote new obfuscate key"), log.find("Using obfuscation key"));

    // The inner block above has closed the store, which frees the lock for this raw open.
    const auto records = RawRecords(path);
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(records.count(KEY_RECORD), 1u);
    const std::string& value = records.at(KEY_RECORD);
    // One length byte of 8 followed by the 8 key bytes. They equal the logged hex digits directly,
    // so the key record itself is stored unmasked.
    ASSERT_EQ(value.size(), 9u);
    EXPECT_EQ(value[0], '\x08');
    EXPECT_EQ(testlib::ToHex(value.substr(1)), written);
}

TEST(DBWrapper, ExistingStoreWithoutKeyRecordStaysUnmasked) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "db";
    {
        CLevelDBStore store(path, CACHE, false, false, false);
        store.WriteKeyValue('B', ONE);
    }
    // Starting the capture after the first store has closed keeps that store's own log lines out
    // of the checks below.
    LogCapture capture;
    CLevelDBStore store(path, CACHE, false, false, true);
    const std::string log = capture.NewText();
    EXPECT_EQ(log.find("Wrote new obfuscate key"), std::string::npos);
    EXPECT_EQ(KeyHexIn(log, "Using obfuscation key for"), "0000000000000000");
    EXPECT_EQ(store.ObfuscationKey(), std::vector<unsigned char>(8, 0));
}

TEST(DBWrapper, ObfuscatedValuesSurviveReopeningAndDifferOnDisk) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "db";
    const std::vector<uint8_t> value(200, 0x5a);
    std::vector<unsigned char> key;
    {
        CLevelDBStore store(path, CACHE, false, false, true);
        key = store.ObfuscationKey();
        store.WriteKeyValue(std::string("k"), value);
    }
    {
        CLevelDBStore store(path, CACHE, false, false, true);
        EXPECT_EQ(store.ObfuscationKey(), key);
        std::vector<uint8_t> read;
        ASSERT_TRUE(store.Read(std::string("k"), read));
        EXPECT_EQ(read, value);
    }
    const std::string plain = Serialized(value);
    // The string key "k" is stored as a length byte of 1 and the letter. Its key is looked up in
    // plain form: masking applies to values, not to keys.
    const std::string stored = RawRecords(path).at(std::string("\x01k", 2));
    ASSERT_EQ(stored.size(), plain.size());
    for (size_t i = 0; i < plain.size(); ++i) {
        // A random key may contain a zero byte, and positions masked by it keep their plain value,
        // so a difference is expected only where the key byte is nonzero.
        EXPECT_EQ(stored[i] != plain[i], key[i % 8] != 0) << i;
        // The key repeats every 8 bytes from the start of the serialized value, so byte 0, the
        // length prefix, is masked too and byte 9 uses key[1]. The cast is needed because XOR of
        // two signed chars can give a negative int.
        EXPECT_EQ(static_cast<unsigned char>(stored[i] ^ plain[i]), key[i % 8]) << i;
    }
}

TEST(DBWrapper, UndecodableKeyRecordIsAnError) {
    // The first record announces five bytes but holds two. The second is a complete vector, but of
    // four bytes where the key has eight.
    const std::vector<std::string> damaged = {std::string("\x05\x01\x02", 3),
                                              std::string("\x04\x01\x02\x03\x04", 5), ""};
    for (const std::string& value : damaged) {
        ScratchDir dir;
        const fs::path path = dir.Path() / "db";
        PutRaw(path, KEY_RECORD, value);
        EXPECT_THROW(CLevelDBStore(path, CACHE, false, false, true), dbwrapper_error)
            << testlib::ToHex(value);
    }
}

TEST(DBWrapper, ReadsWritesErasesAndBatches) {
    // The third argument keeps the store in memory, so "mem" never becomes a directory.
    CLevelDBStore store("mem", CACHE, true, false, true);
    uint256 value;
    EXPECT_FALSE(store.Read('x', value));
    store.WriteKeyValue('x', ONE);
    ASSERT_TRUE(store.Read('x', value));
    EXPECT_EQ(value, ONE);
    EXPECT_TRUE(store.Exists('x'));

    // A value too short for the type read.
    store.WriteKeyValue('s', uint8_t{7});
    // Read gives false for a record that is present but doesn't decode, just as for a missing one.
    // Exists tells the two apart.
    EXPECT_FALSE(store.Read('s', value));
    EXPECT_TRUE(store.Exists('s'));

    CDBBatch batch(store);
    batch.Write('y', ONE);
    batch.Erase('x');
    // A batch only collects changes. Until WriteBatch runs, the store still shows the old state,
    // both for the write and for the erase.
    EXPECT_FALSE(store.Exists('y'));
    EXPECT_TRUE(store.Exists('x'));
    store.WriteBatch(batch, true);
    EXPECT_TRUE(store.Exists('y'));
    EXPECT_FALSE(store.Exists('x'));
    store.Erase('y');
    EXPECT_FALSE(store.Exists('y'));

    // Keys longer than the space kept for them on the stack.
    const std::string long_key(100, 'k');
    store.WriteKeyValue(long_key, ONE);
    ASSERT_TRUE(store.Read(long_key, value));
    EXPECT_EQ(value, ONE);
    std::unique_ptr<CLevelDBCursor> cursor = store.NewCursor();
    // Seek and GetKey take other paths than Read, so the long key is also checked through the
    // cursor, in both directions.
    cursor->Seek(long_key);
    std::string found;
    ASSERT_TRUE(cursor->IsValid() && cursor->GetKey(found));
    EXPECT_EQ(found, long_key);
    store.Erase(long_key);
    EXPECT_FALSE(store.Exists(long_key));
}

// A value that writes a byte and then fails, as a serializer with a broken
// invariant would.
struct FailingValue {
    // The byte goes out before the throw, so the caller's buffer is left half filled, which is the
    // state the next test needs.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        PutU8(s, 0xEE);
        throw std::runtime_error("cannot serialize");
    }
};

TEST(DBWrapper, FailedSerializationLeavesNothingForTheNextEntry) {
    CLevelDBStore store("mem", CACHE, true, false, true);
    CDBBatch batch(store);
    // Here the key is already serialized when the value fails; in the erase below the key itself
    // fails. Both leave partial bytes behind that must not end up in the entry for 'b'.
    EXPECT_THROW(batch.Write('a', FailingValue{}), std::runtime_error);
    EXPECT_THROW(batch.Erase(FailingValue{}), std::runtime_error);
    batch.Write('b', ONE);
    // Three bytes of overhead, the one-byte key and the 32-byte value of 'b' alone: the failed
    // entries add nothing.
    EXPECT_EQ(batch.SizeEstimate(), 3u + 1 + 32);
    store.WriteBatch(batch);
    uint256 value;
    ASSERT_TRUE(store.Read('b', value));
    EXPECT_EQ(value, ONE);
    EXPECT_FALSE(store.Exists('a'));
}

// The estimate follows LevelDB's batch record: a tag byte, then key and value, each preceded by a
// varint length that takes two bytes from 128 up. For 32 and 200 that is 1 + 1 + 32 + 2 + 200 =
// 236, and for 128 and 128 it is 1 + 2 + 128 + 2 + 128 = 261.
TEST(DBWrapper, BatchSizeEstimate) {
    CLevelDBStore store("mem", CACHE, true);
    struct Case {
        size_t key_size;
        size_t value_size;
        size_t estimate;
    };
    // Key and value sizes are serialized sizes: a vector adds its 1 or 3
    // length bytes.
    const Case cases[] = {{32, 200, 236}, {32, 127, 162}, {128, 128, 261}, {1, 1, 5}};
    for (const Case& c : cases) {
        CDBBatch batch(store);
        // Takes the length prefix off the wanted serialized size, so a size of 32 needs 31
        // elements and a size of 1 an empty vector.
        const std::vector<uint8_t> key(c.key_size - (c.key_size > 252 ? 3 : 1), 1);
        const std::vector<uint8_t> value(c.value_size - (c.value_size > 252 ? 3 : 1), 2);
        batch.Write(key, value);
        EXPECT_EQ(batch.SizeEstimate(), c.estimate) << c.key_size << "/" << c.value_size;
    }
    CDBBatch batch(store);
    // A uint256 has no length prefix and takes 32 bytes, while 199 elements take 200, so the first
    // case's 236 comes back. The erase then adds a tag, a length byte and a one-byte key, 3 in
    // all.
    batch.Write(ONE, std::vector<uint8_t>(199, 0));
    EXPECT_EQ(batch.SizeEstimate(), 236u);
    batch.Erase('x');
    EXPECT_EQ(batch.SizeEstimate(), 239u);
    batch.Clear();
    EXPECT_EQ(batch.SizeEstimate(), 0u);
}

TEST(DBWrapper, CursorWalksInKeyOrderAndReportsUndecodableRecords) {
    CLevelDBStore store("mem", CACHE, true);
    EXPECT_TRUE(store.IsEmpty());
    for (char k : {'c', 'a', 'b'}) store.WriteKeyValue(std::make_pair(k, uint32_t(k)), ONE);
    store.WriteKeyValue('z', uint8_t{1});
    std::unique_ptr<CLevelDBCursor> cursor = store.NewCursor();
    // The stored number is the character code, 98 for 'b', so no record matches this key exactly.
    // The cursor lands on the next one in order, ('b', 98), and skips 'a'.
    cursor->Seek(std::make_pair('b', uint32_t{0}));
    std::string seen;
    for (; cursor->IsValid(); cursor->Advance()) {
        std::pair<char, uint32_t> key;
        uint256 value;
        if (!cursor->GetKey(key) || !cursor->GetValue(value)) {
            seen += '?';
            // The loop header still advances the cursor, so an undecodable record is passed over
            // and doesn't end the walk.
            continue;
        }
        EXPECT_EQ(value, ONE);
        seen += key.first;
    }
    // 'z' has a one-byte key and value: neither decodes as asked.
    EXPECT_EQ(seen, "bc?");
}

// A walk that meets a damaged table stops with the store's error, naming
// the store, rather than ending as though the records past it were none
// (a block index loaded without them, statistics over part of the coins).
TEST(DBWrapper, CursorMeetingADamagedTableThrows) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "db";
    constexpr uint32_t RECORDS = 2000;  // a few hundred kB: many table blocks
    {
        CLevelDBStore store(path, CACHE);
        CDBBatch batch(store);
        for (uint32_t i = 0; i < RECORDS; ++i) {
            batch.Write(std::make_pair('r', i), std::vector<uint8_t>(100, static_cast<uint8_t>(i)));
        }
        store.WriteBatch(batch);
        // Moves the records into a table file. Otherwise they could still sit in LevelDB's log,
        // leaving no .ldb file to damage.
        store.CompactRange('r', 's');
    }
    fs::path table;
    for (const auto& file : fs::directory_iterator(path)) {
        if (file.path().extension() == ".ldb") table = file.path();
    }
    ASSERT_FALSE(table.empty());
    {
        // This mode overwrites in place without truncating, so the file keeps its size and only
        // four bytes change.
        std::FILE* f = std::fopen(fs::PathToString(table).c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        // The middle of a table lies among its data blocks. The index and footer are at the end
        // and stay intact, so the damage shows up when the walk reaches the block, not when the
        // table is opened.
        ASSERT_EQ(std::fseek(f, static_cast<long>(fs::file_size(table) / 2), SEEK_SET), 0);
        const unsigned char junk[4] = {0xde, 0xad, 0xbe, 0xef};
        ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), f), sizeof(junk));
        std::fclose(f);
    }
    CLevelDBStore store(path, CACHE);
    std::unique_ptr<CLevelDBCursor> cursor = store.NewCursor();
    // Counted by reference from inside the lambda, so the number reached survives the exception.
    uint32_t seen = 0;
    const std::string what = testlib::WhatOf<dbwrapper_error>([&] {
        for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) ++seen;
    });
    EXPECT_LT(seen, RECORDS);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // message begins with this text.
    EXPECT_EQ(what.rfind("Fatal LevelDB error: Corruption: ", 0), 0u) << what;
    EXPECT_NE(what.find("(database " + fs::PathToString(path) + ")"), std::string::npos) << what;
}

TEST(DBWrapper, MemoryOnlyStoreTouchesNoDisk) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "nothere";
    LogCapture capture;
    {
        // Wiping is requested together with memory-only mode, and the log checks below show that
        // no wipe of the path is attempted.
        CLevelDBStore store(path, CACHE, true, true, true);
        store.WriteKeyValue('a', ONE);
        EXPECT_TRUE(store.Exists('a'));
    }
    const std::string log = capture.NewText();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(log.find("Wiping LevelDB"), std::string::npos);
    EXPECT_EQ(log.find("Opening LevelDB"), std::string::npos);
    EXPECT_NE(log.find("Opened LevelDB successfully"), std::string::npos);
}

TEST(DBWrapper, WipeEmptiesTheStore) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "db";
    { CLevelDBStore(path, CACHE).WriteKeyValue('a', ONE); }
    LogCapture capture;
    // The fourth argument asks for the wipe. The temporary store above was destroyed at the end of
    // its statement, so its lock is already released.
    CLevelDBStore store(path, CACHE, false, true);
    EXPECT_FALSE(store.Exists('a'));
    EXPECT_NE(capture.NewText().find("Wiping LevelDB in " + path.string()), std::string::npos);
}

TEST(DBWrapper, LevelDBFailureIsLoggedAndThrown) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "db";
    CLevelDBStore holder(path, CACHE);
    // A second handle on the same database is refused by LevelDB's lock.
    LogCapture capture;
    const std::string what = testlib::WhatOf<dbwrapper_error>([&] { CLevelDBStore(path, CACHE); });
    EXPECT_EQ(what.rfind("Fatal LevelDB error: ", 0), 0u) << what;
    const std::string log = capture.NewText();
    // The log must carry the exception's exact text, followed by the hint on its own line.
    EXPECT_NE(
        log.find(what + "\nYou can use -debug=leveldb to get more complete diagnostic messages\n"),
        std::string::npos);
}

namespace {

// Logv takes a va_list, which only a variadic function can build from its arguments.
void LogThrough(leveldb::Logger* logger, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    logger->Logv(format, ap);
    va_end(ap);
}

}  // namespace

// At most 29999 characters are kept after the prefix. A line of 29998 has room for its newline and
// reaches exactly that size, while one of 40000 is cut there and ends in 'x'.
TEST(DBWrapper, LevelDBLogLinesAreKeptWholeUpToTheirLimit) {
    struct Case {
        size_t length;
        std::string expected_tail;
        size_t logged;
    };
    // Lines get a newline when there is room for one.
    const Case cases[] = {
        {10, "\n", 11}, {600, "\n", 601}, {40000, "x", 29999}, {29998, "\n", 29999}};
    // The category belongs to the global logger, so it has to be switched off again below. That
    // also sets up the last check, that a disabled category logs nothing.
    GetDebugLogger().EnableCategory(LogCategory::LEVELDB);
    CPelmintLevelDBLogger logger;
    for (const Case& c : cases) {
        LogCapture capture;
        LogThrough(&logger, "%s", std::string(c.length, 'x').c_str());
        const std::string log = capture.NewText();
        const std::string prefix = "leveldb: ";
        ASSERT_EQ(log.rfind(prefix, 0), 0u) << c.length;
        const std::string line = log.substr(prefix.size());
        EXPECT_EQ(line.size(), c.logged) << c.length;
        EXPECT_EQ(line.back(), c.expected_tail[0]) << c.length;
    }
    GetDebugLogger().DisableCategory(LogCategory::LEVELDB);
    LogCapture capture;
    LogThrough(&logger, "%s", "quiet");
    EXPECT_EQ(capture.NewText(), "");
}

// A batch write under injected faults: each failure is an error, and the
// store reopened holds its committed records and either all of the batch or
// none of it.
TEST(DBWrapper, BatchWriteUnderInjectedFaults) {
    using Point = testlib::LevelDBFaultEnv::Point;
    // With its 5-byte key and length fields each record takes about 210 bytes, so a batch of 1500
    // comes to roughly 315 kB.
    const std::vector<uint8_t> filler(200, 0x11);
    for (Point point : {Point::CREATE, Point::APPEND, Point::SYNC, Point::RENAME}) {
        int failures = 0;
        // Each round starts from a new database and moves the fault one call later. The loop has
        // no bound of its own: it ends at the first round whose write succeeds, when k has passed
        // the last such call.
        for (int k = 1;; ++k) {
            ScratchDir dir;
            const fs::path path = dir.Path() / "db";
            // Declared outside the block so that it outlives the store that uses it.
            testlib::LevelDBFaultEnv env;
            bool failed = false;
            {
                // A small write buffer, so the batch also starts a new log.
                CLevelDBStore store(path, 1 << 20, false, false, true, &env);
                CDBBatch base(store);
                for (uint32_t i = 0; i < 1500; ++i) base.Write(std::make_pair('a', i), filler);
                store.WriteBatch(base, true);

                CDBBatch batch(store);
                for (uint32_t i = 0; i < 1500; ++i) batch.Write(std::make_pair('b', i), filler);
                // Armed only after the base batch is committed, so the fault can hit nothing but
                // the second write. Disarming before the block ends keeps it away from the closing
                // of the store.
                env.Arm(point, k);
                try {
                    store.WriteBatch(batch, true);
                } catch (const dbwrapper_error&) {
                    failed = true;
                }
                env.Disarm();
                // An error must be thrown exactly when a fault was injected: neither swallowed nor
                // reported without cause.
                EXPECT_EQ(failed, env.Failed()) << int(point) << " call " << k;
            }
            // Reopened without the fault environment, so recovery runs on the files just as the
            // failed write left them.
            CLevelDBStore store(path, 1 << 20, false, false, true);
            size_t base_found = 0;
            size_t batch_found = 0;
            std::vector<uint8_t> value;
            for (uint32_t i = 0; i < 1500; ++i) {
                base_found += store.Read(std::make_pair('a', i), value) && value == filler;
                batch_found += store.Read(std::make_pair('b', i), value) && value == filler;
            }
            EXPECT_EQ(base_found, 1500u) << int(point) << " call " << k;
            // A failed write may still have reached the log whole, for instance when only the sync
            // failed, so both none and all are accepted. A part of the batch would break its
            // atomicity.
            EXPECT_TRUE(batch_found == 0 || batch_found == 1500) << int(point) << " call " << k;
            if (!failed) {
                EXPECT_EQ(batch_found, 1500u);
                break;
            }
            ++failures;
        }
        // Guards against a loop that passes without injecting anything. RENAME is left out because
        // a batch write may finish without renaming a file.
        if (point == Point::APPEND || point == Point::SYNC || point == Point::CREATE) {
            EXPECT_GT(failures, 0) << int(point);
        }
    }
}
