// The SQLite wallet database on real files: header values, the opening
// steps and their refusals, verification, batches and transactions, backup.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <lockedpool.h>
#include <sqlite3.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/wallet_test_util.h>
#include <wallet/walletdb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// The exit status is dropped, so a command that fails is known only by what it printed. An empty
// answer means that the command printed nothing or that the pipe could not be opened. Trailing
// line ends are cut so that answers compare equal to plain literals.
std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The sqlite3 tool's answer for one statement on a closed file.
std::string Sqlite3Cli(const fs::path& file, const std::string& sql) {
    // The path and the statement each stand in single quotes for the shell, so neither may contain
    // one; SQL passed here quotes its names and strings with double quotes. Error output is folded
    // into the answer, so a failed comparison shows the tool's complaint.
    return Shell("sqlite3 '" + fs::PathToString(file) + "' '" + sql + "' 2>&1");
}

// Runs SQL on a closed wallet file through the library directly.
void RawExec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    // An ASSERT in this helper leaves only the helper, and the calling test goes on. A file that
    // does not exist is created by the open, which the allocator test uses for its "other.db".
    ASSERT_EQ(sqlite3_open(fs::PathToString(file).c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int ret = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    // The message is copied before it is freed, and the connection is closed before the result is
    // asserted, so a failing statement leaves no handle open on the file.
    std::string text = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(ret, SQLITE_OK) << text;
}

// The bytes go in raw, without the length prefix that streaming a string with << would add. The
// stored key is therefore exactly the given text, and the backup test can find it with plain SQL.
CDataStream Stream(const std::string& bytes) {
    CDataStream s = MakeRecordStream();
    s.write(bytes.data(), bytes.size());
    return s;
}

std::string Text(const CDataStream& s) { return std::string(s.begin(), s.end()); }

bool Put(DatabaseBatch& batch, const std::string& k, const std::string& v, bool overwrite = true) {
    CDataStream key = Stream(k), value = Stream(v);
    return batch.WriteKey(key, value, overwrite);
}

// An absent key gives nullopt and a stored empty value gives "", so tests can tell the two apart.
std::optional<std::string> Get(DatabaseBatch& batch, const std::string& k) {
    CDataStream key = Stream(k), value = MakeRecordStream();
    if (!batch.ReadKey(key, value)) return std::nullopt;
    return Text(value);
}

// The selected network is state of the whole process. The destructor goes back to "main", not to
// the network selected before, so guards must not be nested; tests without a guard count on
// "main".
class NetworkGuard {
public:
    explicit NetworkGuard(const std::string& network) { SelectNetwork(network); }
    ~NetworkGuard() { SelectNetwork("main"); }
};

// A null result is a refusal, with its reason in `status` and `error`. Passing false for `verify`
// leaves out verification, so that a refusal can come only from the opening steps.
std::unique_ptr<WalletDatabase> Open(const fs::path& dir, DatabaseOpenStatus& status,
                                     bilingual_str& error, bool verify = true) {
    DatabaseOpenOptions options;
    options.verify_on_open = verify;
    return OpenSQLiteDatabase(dir, options, status, error);
}

// A closed wallet file in dir/"wallet.dat" holding one record.
void MakeWallet(const fs::path& dir) {
    wallettest::MakeWallet(dir, DatabaseFormatKind::FORMAT_SQLITE, {{{'k'}, {'v'}}});
}

}  // namespace

TEST(SQLiteDatabase, NewFileHeaderPerNetworkAndUntouchedOnReopen) {
    const struct {
        const char* network;
        // Text, because it is compared with the tool's output as printed. SQLite prints this
        // header field as a signed 32-bit number, hence the minus signs.
        const char* application_id;
    } cases[] = {{"main", "-20335910"}, {"test", "-70138379"}, {"regtest", "-54872365"}};
    for (const auto& c : cases) {
        // The guard comes before the wallet is made, since the network active at creation decides
        // the id in the header. It also has to outlive the IsSQLiteFile check, which accepts only
        // files of the active network.
        NetworkGuard network(c.network);
        ScratchDir dir;
        const fs::path file = dir.Path() / "wallet.dat";
        MakeWallet(dir.Path());
        EXPECT_EQ(Sqlite3Cli(file, "PRAGMA application_id"), c.application_id) << c.network;
        EXPECT_EQ(Sqlite3Cli(file, "PRAGMA user_version"), "0");
        // SQLite finds no column called "main" in sqlite_master and so reads the double-quoted
        // word as a string. The stored statement is compared letter for letter, so a change of
        // spacing in the table's definition fails here too.
        EXPECT_EQ(Sqlite3Cli(file, "SELECT sql FROM sqlite_master WHERE name=\"main\""),
                  "CREATE TABLE main(key BLOB PRIMARY KEY NOT NULL, value BLOB NOT NULL)");
        EXPECT_EQ(wallettest::FileMode(file), 0600u);
        EXPECT_TRUE(IsSQLiteFile(file));
        EXPECT_TRUE(IsSQLiteWalletPath(dir.Path()));

        // Reopening writes no header value: a changed one stays.
        RawExec(file, "PRAGMA user_version = 7");
        { SQLiteDatabase again(dir.Path(), file); }
        // The braces above have closed the connection by now; its exclusive lock would have kept
        // the tool out. Constructing the database directly accepts version 7, while opening with
        // verification takes only version 0, as the next test shows.
        EXPECT_EQ(Sqlite3Cli(file, "PRAGMA user_version"), "7");
    }
}

TEST(SQLiteDatabase, BadFilesAreRefusedWithTheirTexts) {
    ScratchDir dir;
    // Gives each case a good wallet in a directory of its own, made for whichever network is
    // active at the call. The damage is then done to a closed file.
    const auto fresh = [&](const std::string& name) {
        const fs::path d = dir.Path() / name;
        MakeWallet(d);
        return d;
    };
    DatabaseOpenStatus status;
    bilingual_str error;

    // Another network's file: not recognized, and refused by verification.
    fs::path other;
    {
        NetworkGuard network("test");
        other = fresh("other");
    }
    // The guard's scope has ended, so "main" is active again and the file made under "test" is now
    // a foreign one.
    EXPECT_FALSE(IsSQLiteFile(other / "wallet.dat"));
    EXPECT_EQ(Open(other, status, error), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED);
    // The message gives the ids unsigned, while the header test sees them signed: 4294967296 -
    // 20335910 = 4274631386 for "main" and 4294967296 - 70138379 = 4224828917 for "test".
    EXPECT_EQ(error.m_original,
              "SQLiteDatabase: Unexpected application id. Expected 4274631386, got 4224828917");

    const fs::path schema = fresh("schema");
    RawExec(schema / "wallet.dat", "PRAGMA user_version = 1");
    EXPECT_EQ(Open(schema, status, error), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED);
    EXPECT_EQ(
        error.m_original,
        "SQLiteDatabase: Unknown sqlite wallet schema version 1. Only version 0 is supported");

    // Two index b-trees swapped: the integrity check reports two lines.
    const fs::path broken = fresh("broken");
    // The root pages are first copied to a temporary table because the UPDATE changes one row at a
    // time. With roots 3 and 5 and no copy, the first row would become 5 and the second could then
    // read that 5 and keep its own, leaving both the same. After a true swap each index holds the
    // entries of the other table.
    RawExec(
        broken / "wallet.dat",
        "CREATE TABLE other(x BLOB PRIMARY KEY NOT NULL); INSERT INTO other VALUES(x'05');"
        "PRAGMA writable_schema=ON;"
        "CREATE TEMP TABLE roots AS SELECT name, rootpage FROM sqlite_master WHERE type='index';"
        "UPDATE sqlite_master SET rootpage = (SELECT rootpage FROM roots WHERE roots.name = "
        "CASE sqlite_master.name WHEN 'sqlite_autoindex_main_1' THEN 'sqlite_autoindex_other_1' "
        "ELSE 'sqlite_autoindex_main_1' END) "
        "WHERE name IN ('sqlite_autoindex_main_1', 'sqlite_autoindex_other_1');");
    const std::string cli = Sqlite3Cli(broken / "wallet.dat", "PRAGMA integrity_check");
    // Shell cuts the last line end, so two reported lines have one '\n' between them.
    ASSERT_EQ(std::count(cli.begin(), cli.end(), '\n'), 1) << cli;  // two lines
    EXPECT_EQ(Open(broken, status, error), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED);
    // The refusal ends every line of the check with '\n', so the one Shell removed from the tool's
    // answer is put back before comparing.
    EXPECT_EQ(error.m_original, "Failed to verify database\n" + cli + "\n");

    // Right header, under 512 bytes.
    const fs::path small = dir.Path() / "small.dat";
    std::vector<uint8_t> bytes(511, 0);
    // Sixteen bytes, because the header's magic is the 15 characters of the text and its
    // terminating zero.
    std::copy_n("SQLite format 3", 16, bytes.begin());
    // Offset 68 is where SQLite keeps the application id, and a wallet file holds the network's
    // message start there.
    std::copy_n(ActiveChainParams().MessageStart().begin(), 4, bytes.begin() + 68);
    testlib::WriteFileBytes(small, bytes);
    EXPECT_FALSE(IsSQLiteFile(small));
    // The 512th byte alone turns the answer. Everything else in the file is zero, so recognition
    // rests on the length, the magic and the id, and not on a readable database.
    bytes.push_back(0);
    testlib::WriteFileBytes(small, bytes);
    EXPECT_TRUE(IsSQLiteFile(small));

    // A "wallet.dat" that is a link to a wallet file is no SQLite wallet.
    const fs::path linked = dir.Path() / "linked";
    fs::create_directories(linked);
    fs::create_symlink(schema / "wallet.dat", linked / "wallet.dat");
    // The link is followed here, and its target is the wallet set to schema version 1 above:
    // recognition does not look at the version. The check of the wallet path refuses the link
    // whatever it points to.
    EXPECT_TRUE(IsSQLiteFile(linked / "wallet.dat"));
    EXPECT_FALSE(IsSQLiteWalletPath(linked));
    DatabaseOpenOptions must_exist;
    must_exist.must_exist = true;
    EXPECT_EQ(OpenDatabaseAtPath(linked, must_exist, status, error), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_BAD_FORMAT);
    EXPECT_EQ(error.m_original, "Failed to load database path '" + fs::PathToString(linked) +
                                    "'. Data is not in recognized format.");

    // A good one opens and verifies.
    const fs::path good = fresh("good");
    // `status` still holds the last refusal at this point, so the DB_OPEN_OK expected below also
    // shows that a success writes it.
    const auto db = Open(good, status, error);
    ASSERT_NE(db, nullptr) << error.m_original;
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_OK);
    EXPECT_EQ(db->FormatName(), "sqlite");
    EXPECT_EQ(db->DataFileName(), fs::PathToString(good / "wallet.dat"));
}

TEST(SQLiteDatabase, SecondConnectionGetsTheExclusiveLockText) {
    ScratchDir dir;
    SQLiteDatabase first(dir.Path(), dir.Path() / "wallet.dat");
    DatabaseOpenStatus status;
    bilingual_str error;
    // Without verification the lock itself must be what refuses, and the status is accordingly
    // DB_OPEN_LOAD_FAILED and not DB_OPEN_VERIFY_FAILED.
    EXPECT_EQ(Open(dir.Path(), status, error, false), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_LOAD_FAILED);
    EXPECT_EQ(error.m_original,
              "SQLiteDatabase: Unable to obtain an exclusive lock on the database, is it being "
              "used by another "
              "tarnvaled?\n");
    // The first connection keeps working.
    const auto batch = first.NewBatch();
    EXPECT_TRUE(Put(*batch, "a", "b"));
}

// A damaged file is reported as not a readable wallet, never as locked by
// another program: a header claiming 2^31 pages of 65536 bytes, and one
// byte flipped at each of the first 200 offsets (each flip that the open
// refuses before verification).
TEST(SQLiteDatabase, ADamagedFileIsNotReportedAsLocked) {
    ScratchDir dir;
    const fs::path good = dir.Path() / "good";
    MakeWallet(good);
    const std::vector<uint8_t> original = testlib::ReadFileBytes(good / "wallet.dat");
    ASSERT_GE(original.size(), 200u);
    const std::string LOCKED = "Unable to obtain an exclusive lock";
    const std::string UNREADABLE = "SQLiteDatabase: The file is not a readable wallet: ";

    std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged;
    std::vector<uint8_t> header = original;
    header[16] = 0x00;  // page size 1 stands for 65536
    header[17] = 0x01;
    header[28] = 0x80;  // in-header page count 2^31
    header[29] = header[30] = header[31] = 0x00;
    damaged.emplace_back("huge header", header);
    for (size_t offset = 0; offset < 200; ++offset) {
        std::vector<uint8_t> flipped = original;
        // Inverting all eight bits changes the byte whatever its value was, so no row is an
        // undamaged copy.
        flipped[offset] ^= 0xff;
        damaged.emplace_back("flip at " + std::to_string(offset), flipped);
    }
    int refused_at_open = 0;
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        const fs::path d = dir.Path() / "damaged";
        // The whole directory goes, not just the wallet file, so that nothing an earlier open left
        // beside it, such as a journal, can affect this row.
        fs::remove_all(d);
        fs::create_directories(d);
        testlib::WriteFileBytes(d / "wallet.dat", bytes);
        DatabaseOpenStatus status;
        bilingual_str error;
        const auto db = Open(d, status, error);
        // Checked for every row, also for flips that the open or the verification lets through.
        // The full text is compared only for the huge header, since what a flip provokes depends
        // on the byte it hits.
        EXPECT_EQ(error.m_original.find(LOCKED), std::string::npos) << error.m_original;
        if (name == "huge header") {
            EXPECT_EQ(error.m_original, UNREADABLE + "database disk image is malformed\n");
        }
        // Searching backwards from position 0 is a test for a prefix. Refusals by verification
        // have another text and are not counted. The huge header gives one, so a count above 1
        // needs at least one flip refused at the open.
        if (db == nullptr && error.m_original.rfind(UNREADABLE, 0) == 0) ++refused_at_open;
    }
    // The header row and about one flip in eight with the library of this
    // writing: the lock text would have been given for each.
    EXPECT_GT(refused_at_open, 1);
}

TEST(SQLiteDatabase, BatchOperations) {
    ScratchDir dir;
    SQLiteDatabase db(dir.Path(), dir.Path() / "wallet.dat");
    auto batch = db.NewBatch();
    {
        LogCapture log;
        EXPECT_TRUE(Put(*batch, "key", "one"));
        // The key column is the primary key, so a plain insert of a key already there breaks the
        // constraint. The write gives false and the old value stays.
        EXPECT_FALSE(Put(*batch, "key", "two", /*overwrite=*/false));
        // An answer, not a refusal of the library.
        EXPECT_EQ(batch->LastRefusal(), "");
        EXPECT_EQ(Get(*batch, "key"), "one");
        EXPECT_NE(log.NewText().find("WriteKey: Unable to execute statement: constraint failed\n"),
                  std::string::npos);
    }
    EXPECT_TRUE(Put(*batch, "key", "two"));
    EXPECT_EQ(Get(*batch, "key"), "two");
    EXPECT_TRUE(Put(*batch, "empty", ""));
    // The value column is NOT NULL, and SQLite stores NULL for a blob bound through a null
    // pointer. An empty value must therefore reach it as a blob of length zero, or this write
    // would be refused.
    EXPECT_EQ(Get(*batch, "empty"), "");
    {
        LogCapture log;
        EXPECT_EQ(Get(*batch, "absent"), std::nullopt);
        CDataStream absent = Stream("absent");
        // A delete that matches no row is no error in SQLite, so erasing an absent key succeeds
        // and logs nothing.
        EXPECT_TRUE(batch->EraseKey(absent));
        EXPECT_EQ(log.NewText(), "");
    }
    CDataStream key = Stream("key");
    EXPECT_TRUE(batch->KeyExists(key));
    EXPECT_TRUE(batch->EraseKey(key));
    EXPECT_FALSE(batch->KeyExists(key));

    // Cursor: refused before it is opened; reports the end after the rows.
    CDataStream k = MakeRecordStream(), v = MakeRecordStream();
    // Starts as true so that the check after the refused read proves that the read itself set it
    // to false.
    bool complete = true;
    EXPECT_FALSE(batch->ReadAtCursor(k, v, complete));
    EXPECT_FALSE(complete);
    ASSERT_TRUE(Put(*batch, "second", "2"));
    ASSERT_TRUE(batch->OpenCursor());
    std::vector<std::string> seen;
    while (true) {
        k.clear();
        v.clear();
        ASSERT_TRUE(batch->ReadAtCursor(k, v, complete));
        // The end of the rows is a successful read with the flag set, not a false return, so the
        // flag has to be looked at before `k` and `v` are used.
        if (complete) break;
        seen.push_back(Text(k) + "=" + Text(v));
    }
    batch->CloseCursor();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"empty=", "second=2"}));

    // Transactions.
    EXPECT_FALSE(batch->CommitTransaction());
    EXPECT_FALSE(batch->AbortTransaction());
    ASSERT_TRUE(batch->BeginTransaction());
    // Transactions do not nest. The refused second begin leaves the first one open, as the write
    // and the abort after it show.
    EXPECT_FALSE(batch->BeginTransaction());
    EXPECT_TRUE(Put(*batch, "in-txn", "x"));
    EXPECT_TRUE(batch->AbortTransaction());
    EXPECT_EQ(Get(*batch, "in-txn"), std::nullopt);
    ASSERT_TRUE(batch->BeginTransaction());
    EXPECT_TRUE(Put(*batch, "in-txn", "y"));
    EXPECT_TRUE(batch->CommitTransaction());
    EXPECT_EQ(Get(*batch, "in-txn"), "y");

    // A batch destroyed inside its transaction rolls it back and says so.
    ASSERT_TRUE(batch->BeginTransaction());
    EXPECT_TRUE(Put(*batch, "lost", "z"));
    {
        LogCapture log;
        batch.reset();
        EXPECT_NE(log.NewText().find(
                      "SQLiteBatch: Batch closed unexpectedly without the transaction being "
                      "explicitly committed or aborted\n"),
                  std::string::npos);
    }
    batch = db.NewBatch();
    EXPECT_EQ(Get(*batch, "lost"), std::nullopt);
}

// A write the library refuses keeps the library's text, and the key
// managers' errors of a refused write end with it.
TEST(SQLiteDatabase, ARefusedWriteKeepsTheLibrarysText) {
    ScratchDir dir;
    // The file has to exist first, because a read-only open cannot create it.
    MakeWallet(dir.Path());
    SQLiteDatabase db(dir.Path(), dir.Path() / "wallet.dat", false, /*read_only=*/true);
    auto batch = db.NewBatch();
    EXPECT_EQ(batch->LastRefusal(), "");
    EXPECT_FALSE(Put(*batch, "k", "v"));
    EXPECT_EQ(batch->LastRefusal(), "attempt to write a readonly database");
    batch.reset();
    WalletRecordBatch records(db);
    ASSERT_FALSE(records.WriteOrderPosNext(1));
    try {
        // The library's text is taken from the batch handed over, so the refused write above goes
        // through `records` and not through the earlier `batch`. The message is the name, the
        // given text, ": " and the library's text.
        ThrowRefusedWrite("TopUp", ": writing the counter failed", records);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "TopUp: writing the counter failed: attempt to write a readonly database");
    }
}

// A batch may end only a transaction it began: another batch of the same
// database can neither commit nor abort it, nor roll it back when it closes.
TEST(SQLiteDatabase, OnlyTheOwningBatchEndsItsTransaction) {
    ScratchDir dir;
    SQLiteDatabase db(dir.Path(), dir.Path() / "wallet.dat");
    const auto owner = db.NewBatch();
    auto other = db.NewBatch();
    ASSERT_TRUE(owner->BeginTransaction());
    EXPECT_TRUE(Put(*owner, "a", "1"));
    // Both batches work on the one connection of `db`, and for SQLite a transaction belongs to the
    // connection: it would accept a COMMIT from either. Refusing the batch that did not begin it
    // is the wrapper's own rule.
    EXPECT_FALSE(other->BeginTransaction());
    EXPECT_FALSE(other->CommitTransaction());
    EXPECT_FALSE(other->AbortTransaction());
    other.reset();  // must not roll the owner's work back
    EXPECT_TRUE(owner->CommitTransaction());
    EXPECT_EQ(Get(*owner, "a"), "1");
}

TEST(SQLiteDatabase, CloseRefusedWithALiveBatchAndReleaseNeverThrows) {
    ScratchDir dir;
    SQLiteDatabase keeper(dir.Path() / "keeper", dir.Path() / "keeper" / "wallet.dat");
    SQLiteDatabase db(dir.Path() / "w", dir.Path() / "w" / "wallet.dat");
    auto batch = db.NewBatch();
    try {
        // SQLite refuses to close a connection that still has prepared statements, and the living
        // batch holds some.
        db.Close();
        ADD_FAILURE() << "Close succeeded with statements alive";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("SQLiteDatabase: Failed to close database: ", 0), 0u)
            << e.what();
    }
    // Unlike Close, this gives up the handle even while a batch lives. That batch must then fail
    // its writes with false and still be destroyed without harm, which the lines below try in that
    // order.
    EXPECT_NO_THROW(db.CloseAndRelease());
    EXPECT_EQ(db.Handle(), nullptr);
    CDataStream key = Stream("k"), value = Stream("v");
    EXPECT_FALSE(batch->WriteKey(key, value, true));
    batch.reset();
}

// Erased records leave no copy of their bytes in the file's free pages.
TEST(SQLiteDatabase, ErasedValuesLeaveNoTrace) {
    ScratchDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    const std::string secret(64, '\xA5');
    {
        SQLiteDatabase db(dir.Path(), file);
        const auto batch = db.NewBatch();
        // The fillers stay after the erase, so the secret is removed from among living records and
        // not together with the whole table.
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(Put(*batch, "filler" + std::to_string(i), std::string(100, 'f')));
        ASSERT_TRUE(Put(*batch, "plainkey", secret));
    }
    // Reads the raw file, so it is called only after the braces have closed the connection.
    const auto contains = [&] {
        const std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
        const std::vector<uint8_t> needle(secret.begin(), secret.end());
        return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
    };
    // Shows that the search finds the secret while it is stored; without this, the last check
    // could pass because the search never matches.
    ASSERT_TRUE(contains());
    {
        SQLiteDatabase db(dir.Path(), file);
        const auto batch = db.NewBatch();
        CDataStream key = Stream("plainkey");
        ASSERT_TRUE(batch->EraseKey(key));
    }
    EXPECT_FALSE(contains());
}

// The library frees through the allocator that wipes (lockedpool.h) from
// its very start, whoever starts it: a database of ours, or a plain open
// elsewhere in the process; and again after a shutdown. Set up with another
// allocator first, a database still opens, and the log says so. (That no
// block it frees holds a key is the secret-memory functional test's part.)
TEST(SQLiteDatabase, TheLibraryRunsWithTheWipingAllocator) {
    // No connection is open between tests.
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // SQLite takes or gives its allocator settings only while it is not running, hence the
    // shutdown before each sqlite3_config. The settings outlive a shutdown, so the wiping methods
    // are found here before anything starts the library again.
    sqlite3_mem_methods installed{};
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_GETMALLOC, &installed), SQLITE_OK);
    EXPECT_EQ(installed.xFree, &FreeWiped);
    EXPECT_FALSE(SQLiteFreesWiped());

    ScratchDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    // A plain sqlite3_open starts the library here, with none of the wallet's database classes
    // involved.
    RawExec(dir.Path() / "other.db", "CREATE TABLE t(x)");
    EXPECT_TRUE(SQLiteFreesWiped());
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    EXPECT_FALSE(SQLiteFreesWiped());
    {
        SQLiteDatabase db(dir.Path(), file);
        EXPECT_TRUE(SQLiteFreesWiped());
    }

    // Puts the wiping methods back even when an ASSERT leaves the test early; otherwise later
    // tests in this process would run with the plain allocator. It shuts the library down first,
    // and by then the databases opened below are closed.
    struct Restore {
        const sqlite3_mem_methods& methods;
        ~Restore() {
            sqlite3_shutdown();
            sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
        }
    } restore{installed};
    ASSERT_EQ(sqlite3_shutdown(), SQLITE_OK);
    // Allocation, resizing and size queries stay those of the installed set. Only the freeing is
    // replaced, and the start and shutdown hooks, so that starting the library runs none of the
    // installed set's own start code.
    sqlite3_mem_methods plain = installed;
    plain.xFree = [](void* block) { std::free(block); };
    plain.xInit = [](void*) { return SQLITE_OK; };
    plain.xShutdown = [](void*) {};
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MALLOC, &plain), SQLITE_OK);
    LogCapture log;
    {
        SQLiteDatabase db(dir.Path(), file);
        EXPECT_FALSE(SQLiteFreesWiped());
    }
    EXPECT_NE(log.Text().find("runs without the allocator that wipes the memory it frees"),
              std::string::npos);
}

TEST(SQLiteDatabase, BackupCopiesThroughATemporaryFileAndRefusesLoadedFiles) {
    ScratchDir dir;
    SQLiteDatabase db(dir.Path() / "w", dir.Path() / "w" / "wallet.dat");
    {
        const auto batch = db.NewBatch();
        ASSERT_TRUE(Put(*batch, "name", "label"));
    }
    const fs::path dest = dir.Path() / "backup.dat";
    testlib::WriteFileBytes(dest, {1, 2, 3});  // replaced
    ASSERT_TRUE(db.Backup(fs::PathToString(dest)));
    // Keys are stored as blobs, and SQLite never finds a text equal to a blob, hence the cast. The
    // expected hex is the bytes of "label": 6C 61 62 65 6C.
    EXPECT_EQ(Sqlite3Cli(dest, "SELECT hex(value) FROM main WHERE key = CAST(\"name\" AS BLOB)"),
              "6C6162656C");
    EXPECT_EQ(wallettest::FileMode(dest), 0600u);
    std::vector<std::string> names;
    // Lists the directory before the second wallet and the hard link are added to it. Just the
    // backup and the wallet's directory may be there, so a temporary file left behind would show.
    for (const auto& entry : fs::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"backup.dat", "w"}));

    // Its own file, a hard link to it, and another loaded wallet's file.
    SQLiteDatabase other(dir.Path() / "o", dir.Path() / "o" / "wallet.dat");
    fs::create_hard_link(dir.Path() / "w" / "wallet.dat", dir.Path() / "hardlink.dat");
    // The hard link has a different path but is the same file, so comparing paths would not be
    // enough to refuse it.
    for (const fs::path& refused : {dir.Path() / "w" / "wallet.dat", dir.Path() / "hardlink.dat",
                                    dir.Path() / "o" / "wallet.dat"}) {
        LogCapture log;
        EXPECT_FALSE(db.Backup(fs::PathToString(refused))) << refused;
        EXPECT_NE(log.NewText().find("refusing to overwrite the data file of a loaded wallet"),
                  std::string::npos);
    }

    // A destination that cannot be opened.
    EXPECT_FALSE(db.Backup(fs::PathToString(dir.Path() / "missing" / "x.dat")));

    // Not while a transaction is open.
    const auto batch = db.NewBatch();
    ASSERT_TRUE(batch->BeginTransaction());
    // The same destination is accepted again right after the commit, so the open transaction alone
    // is what refuses this one.
    EXPECT_FALSE(db.Backup(fs::PathToString(dest)));
    ASSERT_TRUE(batch->CommitTransaction());
    EXPECT_TRUE(db.Backup(fs::PathToString(dest)));
}

TEST(SQLiteDatabase, RewriteCompactedVacuums) {
    ScratchDir dir;
    const fs::path file = dir.Path() / "wallet.dat";
    SQLiteDatabase db(dir.Path(), file);
    {
        const auto batch = db.NewBatch();
        // About 250000 bytes of values are written and then erased. SQLite keeps the freed pages
        // in the file, so the file stays large until the rewrite and the size comparison has
        // something to show.
        for (int i = 0; i < 500; ++i)
            ASSERT_TRUE(Put(*batch, "k" + std::to_string(i), std::string(500, 'x')));
        for (int i = 0; i < 500; ++i) {
            CDataStream key = Stream("k" + std::to_string(i));
            ASSERT_TRUE(batch->EraseKey(key));
        }
        ASSERT_TRUE(Put(*batch, "kept", "1"));
    }
    const auto before = fs::file_size(file);
    // The hex escape ends at the 'p', which is no hex digit: the argument is the byte 4 followed
    // by "pool", the form a serialized string of four characters has.
    EXPECT_TRUE(db.RewriteCompacted("\x04pool"));
    EXPECT_LT(fs::file_size(file), before);
    const auto batch = db.NewBatch();
    EXPECT_EQ(Get(*batch, "kept"), "1");
}

TEST(SQLiteDatabaseFiles, ReadOnlyAndFullFileSystems) {
    wallettest::RunInsideSmallTmpfs("SQLiteDatabaseFiles.DISABLED_Inside", "2m");
}

// The prefix makes gtest pass over this test in an ordinary run, because it mounts a file system
// and fills the one it is given. The test above starts it by name in a suitable place.
TEST(SQLiteDatabaseFiles, DISABLED_Inside) {
    const fs::path root = wallettest::TmpfsDir();
    // With an empty root the paths below would be relative to the working directory, so the test
    // stops before it mounts or fills anything.
    ASSERT_FALSE(root.empty());

    // A read-only file system: the library opens the file read-only.
    const fs::path ro = root / "ro";
    fs::create_directories(ro);
    // A mount of its own, so that turning it read-only leaves the rest of the root writable for
    // the second half.
    ASSERT_EQ(
        std::system(("mount -t tmpfs -o size=1m tmpfs '" + fs::PathToString(ro) + "'").c_str()), 0);
    MakeWallet(ro);
    // The wallet is made while the mount is still writable and must be closed by now: Linux
    // refuses a read-only remount while a file on it is open for writing.
    ASSERT_EQ(std::system(("mount -o remount,ro '" + fs::PathToString(ro) + "'").c_str()), 0);
    DatabaseOpenStatus status;
    bilingual_str error;
    EXPECT_EQ(Open(ro, status, error), nullptr);
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_LOAD_FAILED);
    EXPECT_EQ(
        error.m_original,
        "SQLiteDatabase: Database opened in readonly mode but read-write permissions are needed");

    // A full file system: writes and commits fail cleanly; what was committed
    // before stays whole, and so does a compaction that runs out of room.
    const fs::path full = root / "full";
    std::map<std::string, std::string> committed;
    {
        SQLiteDatabase db(full, full / "wallet.dat");
        const auto batch = db.NewBatch();
        bool failed = false;
        // A round writes about 20000 bytes, so 2 MiB are full within roughly a hundred rounds. The
        // limit of 1000 ends the loop if the space never runs out, and the assertion after it
        // reports that.
        for (int round = 0; round < 1000 && !failed; ++round) {
            ASSERT_TRUE(batch->BeginTransaction());
            std::map<std::string, std::string> pending;
            for (int i = 0; i < 20 && !failed; ++i) {
                const std::string k = "r" + std::to_string(round) + "-" + std::to_string(i);
                const std::string v(1000, static_cast<char>('a' + round % 26));
                failed = !Put(*batch, k, v);
                pending[k] = v;
            }
            // The commit can be the step that runs out of room even when every write of the round
            // succeeded. A round counts as committed only once this returns true.
            if (!failed) failed = !batch->CommitTransaction();
            if (failed) {
                // The library's own cause, for the messages that give it.
                EXPECT_EQ(batch->LastRefusal(), "database or disk is full");
                // The result is ignored because SQLite may already have rolled the transaction
                // back by itself when the disk filled, leaving nothing to abort.
                batch->AbortTransaction();
            } else {
                committed.insert(pending.begin(), pending.end());
            }
        }
        ASSERT_TRUE(failed) << "the file system never filled";
        ASSERT_FALSE(committed.empty());
        EXPECT_FALSE(db.Backup(fs::PathToString(root / "backup.dat")));
    }
    // The refused backup was to go into this directory, so a temporary file it failed to remove
    // would be found here.
    for (const auto& entry : fs::directory_iterator(root)) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    }
    {
        // Opened with verification, so the file must also pass the integrity check after the
        // failed round.
        const auto db = Open(full, status, error);
        ASSERT_NE(db, nullptr) << error.m_original;
        const auto batch = db->NewBatch();
        for (const auto& [k, v] : committed) ASSERT_EQ(Get(*batch, k), v) << k;
        // Each committed round added 20 records, so the quotient is the number of the round that
        // failed: 1960 records give 98 and the key "r98-0". Nothing of that round may have stayed.
        CDataStream absent = Stream("r" + std::to_string(committed.size() / 20) + "-0");
        EXPECT_FALSE(batch->KeyExists(absent));
    }
}
