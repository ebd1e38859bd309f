// The Berkeley DB back end on real files in scratch directories: file
// recognition, the shared environment and its lock, the batch, idle
// flushes, backups, rewrites, verification and the files' modes.
#include <db_cxx.h>
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <lib/file_bytes.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <wallet/bdb_test_util.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using bdbtest::OpenWallet;
using walletcrash::Bytes;
using walletcrash::Key;
using walletcrash::Records;
using wallettest::Contents;
using wallettest::FileMode;
using wallettest::WriteAll;

// 210300 as its four little-endian bytes.
const Bytes VERSION_210300{0x7c, 0x35, 0x03, 0x00};

Records SomeRecords(int n, unsigned char fill = 0x11) {
    Records records;
    for (int i = 0; i < n; ++i) records[Key(std::string("key"), int32_t{i})] = Bytes(40, fill + i);
    return records;
}

// A closed wallet file holding `records`, made in its own directory.
fs::path MakeWalletFile(const fs::path& dir, const Records& records) {
    return wallettest::MakeWallet(dir, DatabaseFormatKind::FORMAT_BDB, records);
}

// A path as messages show it: quoted, '"' and '&' escaped with '&'.
// The directory root/"shared" holding two data files, "a.dat" and
// "b.dat", each made alone and moved there (closed files are detached from
// their logs, so they can move).
fs::path SharedDirectory(const fs::path& root, const Records& a, const Records& b) {
    const fs::path shared = root / "shared";
    fs::create_directories(shared);
    fs::rename(MakeWalletFile(root / "a", a), shared / "a.dat");
    fs::rename(MakeWalletFile(root / "b", b), shared / "b.dat");
    return shared;
}

std::string QuotedPath(const fs::path& p) {
    std::string out = "\"";
    for (const char c : fs::PathToString(p)) {
        if (c == '"' || c == '&') out += '&';
        out += c;
    }
    return out + "\"";
}

bool LockIsFree(const fs::path& lock_file) {
    fsbridge::FileLock lock(lock_file);
    return lock.TryLock();
}

// ---------------------------------------------------------------------------
// Files

TEST(BdbFiles, NewWalletHasTheBtreeMagicAtOffset12) {
    ScratchDir dir;
    const fs::path file = MakeWalletFile(dir.Path() / "w", SomeRecords(3));
    const std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 4096u);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 12, bytes.begin() + 16),
              (std::vector<uint8_t>{0x62, 0x31, 0x05, 0x00}));
    EXPECT_TRUE(IsBDBFile(file));
    EXPECT_TRUE(IsBerkeleyWalletPath(dir.Path() / "w"));
    EXPECT_TRUE(IsBerkeleyWalletPath(file));
}

TEST(BdbFiles, IsBDBFileTable) {
    ScratchDir dir;
    const auto page = [](size_t size, std::vector<uint8_t> magic) {
        std::vector<uint8_t> bytes(size, 0x5a);
        std::copy(magic.begin(), magic.end(), bytes.begin() + 12);
        return bytes;
    };
    std::vector<uint8_t> sqlite_like(4096, 0);
    const char header[] = "SQLite format 3";
    std::copy(header, header + sizeof(header), sqlite_like.begin());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        bool expected;
    } cases[] = {
        {"little_endian", page(4096, {0x62, 0x31, 0x05, 0x00}), true},
        {"big_endian", page(4096, {0x00, 0x05, 0x31, 0x62}), true},
        {"large", page(65536, {0x62, 0x31, 0x05, 0x00}), true},
        {"one_byte_short", page(4095, {0x62, 0x31, 0x05, 0x00}), false},
        {"hash_magic", page(4096, {0x61, 0x15, 0x06, 0x00}), false},
        {"sqlite", sqlite_like, false},
        {"empty", {}, false},
    };
    for (const auto& c : cases) {
        testlib::WriteFileBytes(dir.Path() / c.name, c.bytes);
        EXPECT_EQ(IsBDBFile(dir.Path() / c.name), c.expected) << c.name;
    }
    EXPECT_FALSE(IsBDBFile(dir.Path() / "missing"));
    // A directory's size cannot be read: logged, and no file.
    fs::create_directory(dir.Path() / "sub");
    {
        LogCapture log;
        EXPECT_FALSE(IsBDBFile(dir.Path() / "sub"));
        EXPECT_NE(log.NewText().find("IsBDBFile: "), std::string::npos);
    }
    // A pipe is never opened (it would block).
    ASSERT_EQ(mkfifo((dir.Path() / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(IsBDBFile(dir.Path() / "pipe"));
}

TEST(BdbFiles, WalletPathsSplitIntoDirectoryAndDataFile) {
    ScratchDir dir;
    const fs::path file = MakeWalletFile(dir.Path() / "w", SomeRecords(1));
    EXPECT_EQ(SplitWalletFilePath(file),
              std::make_pair(dir.Path() / "w", std::string("wallet.dat")));
    EXPECT_EQ(SplitWalletFilePath(dir.Path() / "w"),
              std::make_pair(dir.Path() / "w", std::string("wallet.dat")));
    EXPECT_EQ(SplitWalletFilePath(dir.Path() / "new"),
              std::make_pair(dir.Path() / "new", std::string("wallet.dat")));
    // A directory without "wallet.dat", or with an SQLite one, is none.
    fs::create_directories(dir.Path() / "empty");
    EXPECT_FALSE(IsBerkeleyWalletPath(dir.Path() / "empty"));
    fs::create_directories(dir.Path() / "sqlite");
    std::vector<uint8_t> sqlite_like(8192, 0);
    const char header[] = "SQLite format 3";
    std::copy(header, header + sizeof(header), sqlite_like.begin());
    testlib::WriteFileBytes(dir.Path() / "sqlite" / "wallet.dat", sqlite_like);
    EXPECT_FALSE(IsBerkeleyWalletPath(dir.Path() / "sqlite"));
}

// A file written by the library's own loader reads back through the batch:
// the layout is the library's, not ours.
TEST(BdbFiles, FileFromTheLibraryLoaderReadsBack) {
    ScratchDir dir;
    fs::create_directories(dir.Path() / "w");
    {
        std::ofstream dump(dir.Path() / "dump.txt");
        dump << "VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n"
             << " 036b657901\n 0102\n 046e616d6502\n 616263\nDATA=END\n";
    }
    const std::string command = std::string(TARNVALE_DB_LOAD) + " -f " +
                                (dir.Path() / "dump.txt").string() + " " +
                                (dir.Path() / "w" / "wallet.dat").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    ASSERT_TRUE(IsBerkeleyWalletPath(dir.Path() / "w"));
    auto db = OpenWallet(dir.Path() / "w", /*verify=*/true);
    ASSERT_TRUE(db);
    // A read-only batch adds the missing "version" too.
    {
        BerkeleyBatch batch(*db, /*read_only=*/true);
        Records records;
        ASSERT_TRUE(walletcrash::ReadAll(batch, records));
        EXPECT_EQ(records, (Records{{{3, 'k', 'e', 'y', 1}, {1, 2}},
                                    {{4, 'n', 'a', 'm', 'e', 2}, {'a', 'b', 'c'}},
                                    {walletcrash::VersionKey(), VERSION_210300}}));
    }
}

// ---------------------------------------------------------------------------
// Environment

TEST(BdbEnvironment, TwoFilesInOneDirectoryShareOneEnvironment) {
    ScratchDir dir;
    const fs::path shared = SharedDirectory(dir.Path(), SomeRecords(2, 0x20), SomeRecords(3, 0x30));
    {
        auto a = OpenWallet(shared / "a.dat");
        auto b = OpenWallet(shared / "b.dat");
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->m_environment.get(), b->m_environment.get());
        EXPECT_EQ(a->m_file_name, "a.dat");
        EXPECT_EQ(a->DataFileName(), fs::PathToString(shared / "a.dat"));
        // A directory path has its own environment.
        auto c = OpenWallet(dir.Path() / "c");
        EXPECT_NE(c->m_environment.get(), a->m_environment.get());
        EXPECT_EQ(Contents(*a), SomeRecords(2, 0x20));
        EXPECT_EQ(Contents(*b), SomeRecords(3, 0x30));
        EXPECT_TRUE(fs::is_directory(shared / "database"));
        EXPECT_FALSE(LockIsFree(shared / ".walletlock"));
        {
            // While b is in use the environment stays.
            auto in_use = b->NewBatch();
            a->Close();
            EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, a->m_environment->m_is_open));
            EXPECT_TRUE(fs::is_directory(shared / "database"));
        }
        b->Close();
        EXPECT_FALSE(fs::exists(shared / "database"));
        EXPECT_TRUE(LockIsFree(shared / ".walletlock"));
    }
    // No region files are left either.
    for (const auto& entry : fs::directory_iterator(shared)) {
        EXPECT_NE(entry.path().filename().string().rfind("__db.", 0), 0u) << entry.path();
    }
}

TEST(BdbEnvironment, SecondProcessIsRefusedAndTheFirstKeepsWorking) {
    ScratchDir dir;
    // '"' and '&' in the directory are escaped with '&' in the message.
    const fs::path wallet = dir.Path() / "my \"w\" & co";
    auto db = OpenWallet(wallet);
    ASSERT_TRUE(db);
    WriteAll(*db, SomeRecords(2));
    {
        testlib::ChildProcess child(
            {TARNVALE_WALLET_DB_CHILD, "open", "bdb", fs::PathToString(wallet)});
        std::string line;
        ASSERT_TRUE(child.ReadLine(line));
        EXPECT_EQ(line,
                  "8 Error initializing wallet database environment " + QuotedPath(wallet) + "!");
        const int status = child.Wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3);
    }
    WriteAll(*db, SomeRecords(4));
    EXPECT_EQ(Contents(*db), SomeRecords(4));
}

TEST(BdbEnvironment, PrivdbOptionDecidesThePrivateRegion) {
    for (const bool privdb : {true, false}) {
        SCOPED_TRACE(privdb);
        ScratchDir dir;
        if (!privdb) gArgs.ForceOption("-privdb", "0");
        auto db = OpenWallet(dir.Path());
        auto batch = db->NewBatch();
        u_int32_t flags = 0;
        ASSERT_EQ(WITH_LOCK(cs_berkeley_db, db->m_environment->m_env->get_open_flags(&flags)), 0);
        const u_int32_t base = DB_CREATE | DB_RECOVER | DB_THREAD | DB_INIT_LOCK | DB_INIT_LOG |
                               DB_INIT_MPOOL | DB_INIT_TXN;
        EXPECT_EQ(flags, privdb ? (base | DB_PRIVATE) : base);
        EXPECT_EQ(fs::exists(dir.Path() / "__db.001"), !privdb);
        batch.reset();
        db->Close();
        EXPECT_FALSE(fs::exists(dir.Path() / "__db.001"));
        gArgs.ClearForcedOption("-privdb");
    }
}

TEST(BdbEnvironment, FlushLeavesFilesInUseOpen) {
    ScratchDir dir;
    const fs::path shared = SharedDirectory(dir.Path(), SomeRecords(2), SomeRecords(2));
    auto a = OpenWallet(shared / "a.dat");
    auto b = OpenWallet(shared / "b.dat");
    BerkeleyEnvironment& env = *a->m_environment;
    {
        LogCapture log;
        GetDebugLogger().EnableCategory(LogCategory::WALLETDB);
        BerkeleyEnvironment never_opened(dir.Path() / "other");
        never_opened.Flush(false);
        const std::string text = log.NewText();
        EXPECT_NE(text.find("Flush(false) database not started"), std::string::npos) << text;
        EXPECT_EQ(text.find("took"), std::string::npos) << text;
    }
    (void)Contents(*a);
    auto held = b->NewBatch();
    ASSERT_TRUE(WITH_LOCK(cs_berkeley_db, b->m_db && a->m_db));
    bilingual_str error;
    EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, env.Open(error)));
    env.Flush(false);
    EXPECT_FALSE(WITH_LOCK(cs_berkeley_db, a->m_db != nullptr));
    EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, b->m_db != nullptr));
    env.Flush(true);
    EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, env.m_is_open));
    EXPECT_TRUE(fs::is_directory(shared / "database"));
    held.reset();
    env.Flush(true);
    EXPECT_FALSE(WITH_LOCK(cs_berkeley_db, env.m_is_open));
    // A closed environment opens again for the next batch.
    EXPECT_EQ(Contents(*a), SomeRecords(2));
    GetDebugLogger().DisableCategory(LogCategory::WALLETDB);
}

TEST(BdbEnvironment, ReloadWaitsForTheBatchesToEnd) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    WriteAll(*db, SomeRecords(3));
    auto batch = db->NewBatch();
    std::atomic<bool> reloaded{false};
    std::thread reloader([&] {
        db->ReloadEnvironment();
        reloaded = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(reloaded);
    batch.reset();
    reloader.join();
    EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, db->m_environment->m_is_open));
    EXPECT_EQ(Contents(*db), SomeRecords(3));
}

// One file's flushes while batches of the other file of the directory open
// the environment and its close ends it, again and again: the flush reads
// whether the environment is open under the layer's lock (ThreadSanitizer
// reports the read otherwise).
TEST(BdbEnvironment, FlushBesideAnotherFileOpeningAndClosingTheEnvironment) {
    ScratchDir dir;
    const fs::path shared = SharedDirectory(dir.Path(), SomeRecords(2), SomeRecords(3, 0x30));
    auto a = OpenWallet(shared / "a.dat");
    auto b = OpenWallet(shared / "b.dat");
    std::atomic<bool> done{false};
    std::thread flusher([&] {
        while (!done) {
            a->Flush();
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(Contents(*b), SomeRecords(3, 0x30));
        b->Close();
    }
    done = true;
    flusher.join();
    EXPECT_EQ(Contents(*a), SomeRecords(2));
}

// ---------------------------------------------------------------------------
// Database and batch

TEST(BdbDatabase, CopyInTheSameDirectoryDuplicatesTheFileId) {
    ScratchDir dir;
    const fs::path file = MakeWalletFile(dir.Path(), SomeRecords(2));
    fs::copy_file(file, dir.Path() / "copy.dat");
    auto original = OpenWallet(file);
    auto copy = OpenWallet(dir.Path() / "copy.dat");
    ASSERT_TRUE(original && copy);
    (void)Contents(*original);
    const std::string id = BytesToHex(
        WITH_LOCK(cs_berkeley_db, original->m_environment->m_file_ids.at("wallet.dat").value));
    try {
        copy->NewBatch();
        FAIL() << "the copy opened";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "BerkeleyDatabase: Can't open database copy.dat (duplicates fileid " + id +
                      " from wallet.dat)");
    }
    // The failed batch holds no user.
    EXPECT_EQ(copy->m_refcount, 0);
    // The refused copy does not stop the original from opening again.
    ASSERT_TRUE(original->FlushWhenIdle());
    EXPECT_EQ(Contents(*original), SomeRecords(2));
}

TEST(BdbDatabase, LoadedDataFileIsRefused) {
    ScratchDir dir;
    const fs::path file = MakeWalletFile(dir.Path() / "w", SomeRecords(1));
    auto db = OpenWallet(dir.Path() / "w");
    ASSERT_TRUE(db);
    fs::create_directories(dir.Path() / "elsewhere");
    fs::create_hard_link(file, dir.Path() / "elsewhere" / "wallet.dat");
    // By its directory, by its file, and by a hard link in another
    // directory (another environment would write the same file).
    const struct {
        fs::path path;
        fs::path reported;
    } cases[] = {{dir.Path() / "w", file},
                 {file, file},
                 {dir.Path() / "elsewhere", dir.Path() / "elsewhere" / "wallet.dat"}};
    for (const auto& c : cases) {
        DatabaseOpenStatus status;
        bilingual_str error;
        EXPECT_FALSE(bdbtest::OpenWallet(c.path, false, status, error));
        EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_ALREADY_LOADED);
        const std::string text = "Refusing to load database. Data file '" +
                                 fs::PathToString(c.reported) + "' is already loaded.";
        EXPECT_EQ(error, (bilingual_str{text, text}));
    }
    db.reset();
    EXPECT_TRUE(OpenWallet(dir.Path() / "w"));
}

TEST(BdbDatabase, VerificationCatchesACorruptFile) {
    ScratchDir dir;
    const fs::path file = MakeWalletFile(dir.Path() / "w", SomeRecords(200));
    std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
    ASSERT_GT(bytes.size(), 3 * 4096u);
    // Scribble over the second and third pages, keeping the meta page.
    for (size_t i = 4096; i < 3 * 4096; ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    testlib::WriteFileBytes(file, bytes);
    DatabaseOpenStatus status;
    bilingual_str error;
    EXPECT_FALSE(bdbtest::OpenWallet(dir.Path() / "w", true, status, error));
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_VERIFY_FAILED);
    EXPECT_EQ(error.m_original,
              StringFormat("%s corrupt. Try using the wallet tool tarnvale-wallet to salvage or "
                           "restoring a backup.",
                           file));
    // A sound file verifies.
    MakeWalletFile(dir.Path() / "ok", SomeRecords(200));
    EXPECT_TRUE(bdbtest::OpenWallet(dir.Path() / "ok", true, status, error));
    EXPECT_EQ(status, DatabaseOpenStatus::DB_OPEN_OK);
}

TEST(BdbDatabase, FailedOpenGivesTheUserBack) {
    ScratchDir dir;
    fs::create_directories(dir.Path() / "w");
    // Large enough and with the magic, but no database.
    std::vector<uint8_t> bytes(8192, 0x33);
    bytes[12] = 0x62;
    bytes[13] = 0x31;
    bytes[14] = 0x05;
    bytes[15] = 0x00;
    testlib::WriteFileBytes(dir.Path() / "w" / "wallet.dat", bytes);
    auto db = OpenWallet(dir.Path() / "w");
    ASSERT_TRUE(db);
    EXPECT_THROW(db->NewBatch(), std::runtime_error);
    EXPECT_EQ(db->m_refcount, 0);
    // So a backup does not wait for a batch that never was (it fails on
    // the file itself).
    LogCapture log;
    ScratchDir out;
    EXPECT_FALSE(db->Backup(fs::PathToString(out.Path())));
    EXPECT_EQ(log.NewText().find("still in use"), std::string::npos);
}

TEST(BdbBatch, FirstBatchAddsVersion) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    auto batch = db->NewBatch();
    int32_t version = 0;
    EXPECT_TRUE(batch->ReadValue(std::string("version"), version));
    EXPECT_EQ(version, 210300);
    CDataStream key(walletcrash::VersionKey(), SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
    CDataStream value = MakeRecordStream();
    ASSERT_TRUE(batch->ReadKey(key, value));
    EXPECT_EQ(Bytes(value.begin(), value.end()), VERSION_210300);
    // An existing version is left alone.
    ASSERT_TRUE(batch->WriteValue(std::string("version"), int32_t{169900}));
    batch.reset();
    batch = db->NewBatch();
    EXPECT_TRUE(batch->ReadValue(std::string("version"), version));
    EXPECT_EQ(version, 169900);
}

TEST(BdbBatch, ReadWriteEraseAndExists) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    auto batch = db->NewBatch();
    const std::string name = "name";
    EXPECT_FALSE(batch->HasValue(name));
    EXPECT_TRUE(batch->EraseValue(name));  // absent: still true
    EXPECT_TRUE(batch->WriteValue(name, std::string("first")));
    EXPECT_FALSE(batch->WriteValue(name, std::string("second"), /*overwrite=*/false));
    std::string value;
    EXPECT_TRUE(batch->ReadValue(name, value));
    EXPECT_EQ(value, "first");
    EXPECT_TRUE(batch->WriteValue(name, std::string("third")));
    EXPECT_TRUE(batch->ReadValue(name, value));
    EXPECT_EQ(value, "third");
    EXPECT_TRUE(batch->HasValue(name));
    EXPECT_TRUE(batch->EraseValue(name));
    EXPECT_FALSE(batch->HasValue(name));
    EXPECT_FALSE(batch->ReadValue(name, value));
    // A value too short for its type does not read.
    EXPECT_TRUE(batch->WriteValue(name, uint8_t{7}));
    int64_t wide = 0;
    EXPECT_FALSE(batch->ReadValue(name, wide));
    // The streams handed to the library are wiped where they were unread.
    CDataStream key = MakeRecordStream();
    key << std::string("secret");
    CDataStream secret = MakeRecordStream();
    secret << std::string("private key bytes");
    const size_t key_size = key.size();
    const size_t secret_size = secret.size();
    ASSERT_TRUE(batch->WriteKey(key, secret, true));
    EXPECT_EQ(Bytes(key.begin(), key.end()), Bytes(key_size, 0));
    EXPECT_EQ(Bytes(secret.begin(), secret.end()), Bytes(secret_size, 0));
    EXPECT_TRUE(batch->ReadValue(std::string("secret"), value));
    EXPECT_EQ(value, "private key bytes");
}

TEST(BdbBatch, CursorWalksEveryPairInKeyOrder) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    Records records = SomeRecords(30);
    // Pairs larger than the scan's first buffers, among small ones.
    records[Key(std::string("key"), int32_t{7}, std::string(300, 'k'))] = Bytes(5000, 0x42);
    records[Key(std::string("key"), int32_t{8}, std::string(2000, 'k'))] = Bytes(3, 0x43);
    WriteAll(*db, records);
    auto batch = db->NewBatch();
    ASSERT_TRUE(batch->OpenCursor());
    Records seen;
    Bytes last;
    while (true) {
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        key << uint8_t{0xff};  // replaced, not appended to
        bool complete = false;
        ASSERT_TRUE(batch->ReadAtCursor(key, value, complete));
        if (complete) break;
        Bytes k(key.begin(), key.end());
        EXPECT_LT(last, k);
        last = k;
        seen[k] = Bytes(value.begin(), value.end());
    }
    batch->CloseCursor();
    seen.erase(walletcrash::VersionKey());
    EXPECT_EQ(seen, records);
    // Without an open scan there is nothing to read.
    CDataStream key = MakeRecordStream();
    CDataStream value = MakeRecordStream();
    bool complete = true;
    EXPECT_FALSE(batch->ReadAtCursor(key, value, complete));
    EXPECT_FALSE(complete);
    // A new scan starts at the beginning.
    ASSERT_TRUE(batch->OpenCursor());
    ASSERT_TRUE(batch->ReadAtCursor(key, value, complete));
    EXPECT_EQ(Bytes(key.begin(), key.end()), records.begin()->first);
}

TEST(BdbBatch, Transactions) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    auto batch = db->NewBatch();
    EXPECT_FALSE(batch->CommitTransaction());
    EXPECT_FALSE(batch->AbortTransaction());
    ASSERT_TRUE(batch->BeginTransaction());
    EXPECT_FALSE(batch->BeginTransaction());
    EXPECT_TRUE(batch->WriteValue(std::string("a"), int32_t{1}));
    EXPECT_TRUE(batch->AbortTransaction());
    EXPECT_FALSE(batch->HasValue(std::string("a")));
    ASSERT_TRUE(batch->BeginTransaction());
    EXPECT_TRUE(batch->WriteValue(std::string("b"), int32_t{2}));
    EXPECT_TRUE(batch->HasValue(std::string("b")));
    EXPECT_TRUE(batch->CommitTransaction());
    // A batch that ends with its transaction open aborts it.
    ASSERT_TRUE(batch->BeginTransaction());
    EXPECT_TRUE(batch->WriteValue(std::string("c"), int32_t{3}));
    batch.reset();
    batch = db->NewBatch();
    EXPECT_TRUE(batch->HasValue(std::string("b")));
    EXPECT_FALSE(batch->HasValue(std::string("c")));
}

TEST(BdbDatabase, FlushWhenIdleWaitsForEveryBatchOfTheEnvironment) {
    ScratchDir dir;
    const fs::path shared = SharedDirectory(dir.Path(), SomeRecords(2), SomeRecords(2));
    auto a = OpenWallet(shared / "a.dat");
    auto b = OpenWallet(shared / "b.dat");
    WriteAll(*a, SomeRecords(3));
    {
        auto held = b->NewBatch();
        EXPECT_FALSE(a->FlushWhenIdle());
    }
    EXPECT_TRUE(a->FlushWhenIdle());
    EXPECT_EQ(a->m_refcount, -1);
    EXPECT_FALSE(WITH_LOCK(cs_berkeley_db, a->m_db != nullptr));
    EXPECT_FALSE(a->FlushWhenIdle());
    EXPECT_EQ(Contents(*a), SomeRecords(3));
    EXPECT_EQ(a->m_refcount, 0);
    EXPECT_TRUE(a->FlushWhenIdle());
}

// Batches coming and going on one thread while another flushes idle
// files: a flush never closes a file under a live batch.
TEST(BdbDatabase, IdleFlushesBetweenBatchesOfAnotherThread) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    std::atomic<bool> done{false};
    std::atomic<int> flushes{0};
    std::thread flusher([&] {
        while (!done) {
            if (db->FlushWhenIdle()) ++flushes;
            std::this_thread::yield();
        }
    });
    Records written;
    // Rounds go on until the flusher got in between (on a loaded machine
    // it may not run at all during the first 200).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 200 || (flushes == 0 && std::chrono::steady_clock::now() < until);
         ++round) {
        auto batch = db->NewBatch(/*flush_on_close=*/false);
        const Bytes key = Key(std::string("round"), int32_t{round});
        const Bytes value(30, static_cast<unsigned char>(round));
        ASSERT_TRUE(walletcrash::WriteRaw(*batch, key, value));
        written[key] = value;
        CDataStream k(key, SERIALIZE_TYPE_DISK, WALLET_DB_VERSION);
        CDataStream v = MakeRecordStream();
        ASSERT_TRUE(batch->ReadKey(k, v));
    }
    done = true;
    flusher.join();
    EXPECT_GT(flushes, 0);
    EXPECT_EQ(Contents(*db), written);
}

// The mock database: a Berkeley DB database of its own in-memory
// environment, which no file backs, and which keeps its records for its
// whole life, idle flushes and environment flushes included.
TEST(BdbDatabase, MockDatabaseLivesInMemory) {
    // Nothing may appear in the working directory (or anywhere).
    ScratchDir cwd;
    const fs::path old_cwd = fs::current_path();
    fs::current_path(cwd.Path());
    {
        std::unique_ptr<WalletDatabase> db = CreateMockDatabase();
        std::unique_ptr<WalletDatabase> other = CreateMockDatabase();
        EXPECT_EQ(db->FormatName(), "bdb");
        EXPECT_EQ(db->DataFileName(), "");
        const auto& bdb = dynamic_cast<BerkeleyDatabase&>(*db);
        EXPECT_TRUE(WITH_LOCK(cs_berkeley_db, bdb.m_environment->IsMockEnvironment()));
        EXPECT_EQ(bdb.m_file_name, "");
        // Each has its own environment.
        EXPECT_NE(bdb.m_environment, dynamic_cast<BerkeleyDatabase&>(*other).m_environment);
        WriteAll(*db, SomeRecords(5));
        WriteAll(*other, SomeRecords(2, 0x40));
        EXPECT_EQ(Contents(*db), SomeRecords(5));
        EXPECT_EQ(Contents(*other), SomeRecords(2, 0x40));
        {
            // An aborted transaction leaves nothing.
            auto batch = db->NewBatch();
            ASSERT_TRUE(batch->BeginTransaction());
            ASSERT_TRUE(batch->WriteValue(std::string("aborted"), int32_t{1}));
            ASSERT_TRUE(batch->AbortTransaction());
            int32_t version = 0;
            EXPECT_TRUE(batch->ReadValue(std::string("version"), version));
            EXPECT_EQ(version, 210300);
        }
        // The idle flush closes the handle; the records stay.
        EXPECT_TRUE(db->FlushWhenIdle());
        EXPECT_EQ(Contents(*db), SomeRecords(5));
        db->Flush();
        EXPECT_EQ(Contents(*db), SomeRecords(5));
        // No file to copy or rewrite.
        EXPECT_FALSE(db->Backup(fs::PathToString(cwd.Path() / "backup.dat")));
        EXPECT_FALSE(db->RewriteCompacted());
        EXPECT_EQ(Contents(*db), SomeRecords(5));
    }
    EXPECT_TRUE(fs::is_empty(cwd.Path()));
    fs::current_path(old_cwd);
}

// ---------------------------------------------------------------------------
// Backup

TEST(BdbBackup, CopiesBesideTheDestinationAndReplacesIt) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path() / "w");
    WriteAll(*db, SomeRecords(10));
    ScratchDir out;
    testlib::WriteFileBytes(out.Path() / "wallet.dat", {1, 2, 3});
    // A directory receives a file of the data file's name.
    ASSERT_TRUE(db->Backup(fs::PathToString(out.Path())));
    ASSERT_TRUE(db->Backup(fs::PathToString(out.Path() / "named.bak")));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(out.Path())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"named.bak", "wallet.dat"}));
    EXPECT_EQ(FileMode(out.Path() / "wallet.dat"), 0600u);
    // Each copy is a wallet of its own, whole without the log.
    db.reset();
    for (const char* name : {"wallet.dat", "named.bak"}) {
        ScratchDir alone;
        fs::copy_file(out.Path() / name, alone.Path() / "wallet.dat");
        auto copy = OpenWallet(alone.Path(), /*verify=*/true);
        ASSERT_TRUE(copy);
        EXPECT_EQ(Contents(*copy), SomeRecords(10));
    }
}

TEST(BdbBackup, RefusesTheSourceAndLoadedWallets) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path() / "w");
    WriteAll(*db, SomeRecords(4));
    auto other = OpenWallet(dir.Path() / "other");
    WriteAll(*other, SomeRecords(6));
    ScratchDir links;
    fs::create_hard_link(dir.Path() / "other" / "wallet.dat", links.Path() / "link.dat");
    const struct {
        fs::path destination;
        const char* logged;
    } cases[] = {
        {dir.Path() / "w", "cannot backup to wallet source file"},
        {dir.Path() / "w" / "wallet.dat", "cannot backup to wallet source file"},
        {dir.Path() / "other" / "wallet.dat",
         "cannot backup over the data file of a loaded wallet"},
        {links.Path() / "link.dat", "cannot backup over the data file of a loaded wallet"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        EXPECT_FALSE(db->Backup(fs::PathToString(c.destination))) << c.destination;
        EXPECT_NE(log.NewText().find(c.logged), std::string::npos) << c.destination;
    }
    EXPECT_EQ(Contents(*db), SomeRecords(4));
    EXPECT_EQ(Contents(*other), SomeRecords(6));
}

TEST(BdbBackup, WaitForABusyFileIsBounded) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    WriteAll(*db, SomeRecords(2));
    db->m_max_wait_for_users = std::chrono::milliseconds(200);
    ScratchDir out;
    auto batch = db->NewBatch();
    {
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(db->Backup(fs::PathToString(out.Path())));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        EXPECT_NE(log.NewText().find("Backup: wallet.dat is still in use after 200 ms"),
                  std::string::npos);
        EXPECT_FALSE(db->RewriteCompacted());
    }
    EXPECT_TRUE(fs::is_empty(out.Path()));
    // A batch that ends during the wait lets the backup through.
    db->m_max_wait_for_users = std::chrono::seconds(30);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        batch.reset();
    });
    EXPECT_TRUE(db->Backup(fs::PathToString(out.Path())));
    release.join();
    EXPECT_TRUE(fs::exists(out.Path() / "wallet.dat"));
}

// ---------------------------------------------------------------------------
// Rewrite

TEST(BdbRewrite, DropsThePoolAndSetsTheVersion) {
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    const Records records = bdbtest::PoolWallet();
    WriteAll(*db, records);
    {
        auto batch = db->NewBatch();
        ASSERT_TRUE(batch->WriteValue(std::string("version"), int32_t{169900}));
    }
    ASSERT_TRUE(db->RewriteCompacted(walletcrash::POOL_PREFIX));
    EXPECT_EQ(db->m_refcount, 0);
    EXPECT_FALSE(fs::exists(dir.Path() / "wallet.dat.rewrite"));
    EXPECT_EQ(FileMode(dir.Path() / "wallet.dat"), 0600u);
    EXPECT_EQ(Contents(*db), bdbtest::WithoutPool(records));
    EXPECT_NE(bdbtest::WithoutPool(records), records);
    auto batch = db->NewBatch();
    int32_t version = 0;
    EXPECT_TRUE(batch->ReadValue(std::string("version"), version));
    EXPECT_EQ(version, 210300);
    batch.reset();
    // Without a prefix every record stays; the file verifies after a
    // clean close.
    ASSERT_TRUE(db->RewriteCompacted());
    EXPECT_EQ(Contents(*db), bdbtest::WithoutPool(records));
    db->Close();
    db.reset();
    EXPECT_TRUE(OpenWallet(dir.Path(), /*verify=*/true));
}

// A copy left behind by an interrupted rewrite must not leak into the
// next one: neither its stale records nor its stale values.
TEST(BdbRewrite, LeftoverCopyOfAnEarlierRewriteIsDiscarded) {
    ScratchDir dir;
    const Records stale = {{Key(std::string("key"), int32_t{0}), Bytes(5, 0xee)},
                           {Key(std::string("erased"), int32_t{9}), Bytes(5, 0xdd)}};
    fs::copy_file(MakeWalletFile(dir.Path() / "old", stale), dir.Path() / "wallet.dat.rewrite");
    fs::remove_all(dir.Path() / "old");
    auto db = OpenWallet(dir.Path());
    WriteAll(*db, SomeRecords(5));
    ASSERT_TRUE(db->RewriteCompacted());
    EXPECT_EQ(Contents(*db), SomeRecords(5));
}

// The library fills only the records of a new page: the rest is what its
// memory held before. Memory freed by the process (here a marker; in a
// wallet being encrypted, pages with its plain keys) must not reach the
// file through the rewritten copy or through later writes.
TEST(BdbRewrite, FreedMemoryNeverReachesTheFile) {
    const Bytes marker = {0x5e, 0xed, 0xfa, 0xce, 0x0b, 0xad, 0xca, 0xfe,
                          0x5e, 0xed, 0xfa, 0xce, 0x0b, 0xad, 0xca, 0xfe};
    const auto spill = [&marker] {
        std::vector<unsigned char*> blocks;
        for (const size_t size : {600, 1500, 4200, 8300, 17000, 33000, 66000}) {
            for (int i = 0; i < 64; ++i) {
                auto* block = static_cast<unsigned char*>(std::malloc(size));
                ASSERT_NE(block, nullptr);
                for (size_t at = 0; at + marker.size() <= size; at += marker.size()) {
                    std::memcpy(block + at, marker.data(), marker.size());
                }
                blocks.push_back(block);
            }
        }
        for (unsigned char* block : blocks) std::free(block);
    };
    const auto holds_marker = [&marker](const fs::path& file) {
        const std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
        return std::search(bytes.begin(), bytes.end(), marker.begin(), marker.end()) != bytes.end();
    };
    ScratchDir dir;
    auto db = OpenWallet(dir.Path());
    WriteAll(*db, SomeRecords(50));
    spill();
    ASSERT_TRUE(db->RewriteCompacted());
    EXPECT_FALSE(holds_marker(dir.Path() / "wallet.dat")) << "the rewritten copy";
    db->ReloadEnvironment();
    spill();
    WriteAll(*db, SomeRecords(400, 0x40));
    db->Close();
    db.reset();
    EXPECT_FALSE(holds_marker(dir.Path() / "wallet.dat")) << "after more writes";
}

// ---------------------------------------------------------------------------
// Modes

TEST(BdbFiles, EveryFileIsCreatedPrivate) {
    ScratchDir dir;
    const mode_t old_mask = umask(0);
    {
        auto db = OpenWallet(dir.Path() / "w");
        WriteAll(*db, SomeRecords(3));
        EXPECT_EQ(FileMode(dir.Path() / "w" / "wallet.dat"), 0600u);
        // The rewritten file too.
        ASSERT_TRUE(db->RewriteCompacted());
        ScratchDir out;
        ASSERT_TRUE(db->Backup(fs::PathToString(out.Path() / "copy.dat")));
        EXPECT_EQ(FileMode(out.Path() / "copy.dat"), 0600u);
        auto batch = db->NewBatch();
        for (const char* name : {"wallet.dat", ".walletlock", "db.log"}) {
            EXPECT_EQ(FileMode(dir.Path() / "w" / name), 0600u) << name;
        }
        int logs = 0;
        for (const auto& entry : fs::directory_iterator(dir.Path() / "w" / "database")) {
            EXPECT_EQ(FileMode(entry.path()), 0600u) << entry.path();
            ++logs;
        }
        EXPECT_GT(logs, 0);
    }
    umask(old_mask);
}

}  // namespace
