// What the tool writes and prints: a large restore into Berkeley DB in
// bounded transactions, the library's own cause of a refusal, the first
// whole copy of a salvaged record, and the printed lines, escaped, with a
// failed write of them told by the exit status.
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <wallet/database_interface.h>
#include <wallet/offline.h>
#include <wallettool/commands.h>
#include <wallettool/outcome.h>
#include <wallettool/salvage.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

WipedByteVector Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// `n` records of the size of a key record (a 40-byte key, a 250-byte
// value), in key order, as a dump of a Berkeley DB wallet holds them.
WalletRecordList KeySizedRecords(size_t n) {
    WalletRecordList records(n);
    for (size_t i = 0; i < n; ++i) {
        std::string key = "\x03key";
        for (int shift = 56; shift >= 0; shift -= 8) key += static_cast<char>(i >> shift);
        key.resize(40, 'k');
        records[i].key = Bytes(key);
        records[i].value = WipedByteVector(250, static_cast<unsigned char>(i * 7));
    }
    return records;
}

// A wallet of a large key pool, restored: one transaction for all of its
// records runs out of the library's lock table (and the library says so),
// bounded ones write them all.
TEST(ToolWriteRecords, ALargeRestoreIsWrittenInBoundedTransactions) {
    ScratchDir root;
    const WalletRecordList records = KeySizedRecords(600000);
    std::string error;
    {
        std::unique_ptr<WalletDatabase> database =
            OpenNewDatabase(root.Path() / "one", DatabaseFormatKind::FORMAT_BDB, error);
        ASSERT_TRUE(database) << error;
        std::unique_ptr<DatabaseBatch> batch = database->NewBatch();
        ASSERT_TRUE(batch->BeginTransaction());
        size_t written = 0;
        for (const WalletFileRecord& record : records) {
            CDataStream key = MakeRecordStream();
            CDataStream value = MakeRecordStream();
            key.write(record.key.data(), record.key.size());
            value.write(record.value.data(), record.value.size());
            if (!batch->WriteKey(key, value, true)) break;
            ++written;
        }
        EXPECT_LT(written, records.size());
        EXPECT_EQ(batch->LastRefusal(), "Cannot allocate memory");
        (void)batch->AbortTransaction();
    }
    std::unique_ptr<WalletDatabase> database =
        OpenNewDatabase(root.Path() / "bounded", DatabaseFormatKind::FORMAT_BDB, error);
    ASSERT_TRUE(database) << error;
    ASSERT_TRUE(WriteRecords(*database, records, error)) << error;
    database->Close();
    database.reset();
    WalletRecordList read;
    ASSERT_EQ(
        ReadWalletRecords(root.Path() / "bounded", DatabaseFormatKind::FORMAT_BDB, read, error),
        OfflineStatus::OK)
        << error;
    // And the "version" record of every new file.
    ASSERT_EQ(read.size(), records.size() + 1);
    EXPECT_EQ(read[0].key, records[0].key);
    EXPECT_EQ(read[records.size() - 1].value, records.back().value);
}

// The cause of a refused write: the library's text, else what the file
// system tells, else that the library refused.
TEST(ToolWriteRecords, RefusalCauseTable) {
    ScratchDir root;
    const struct {
        int saved_errno;
        std::string library;
        std::string cause;
    } cases[] = {
        {0, "Cannot allocate memory", "Cannot allocate memory"},
        {0, "", "the database library refused it"},
        {ENOSPC, "No space left on device", "No space left on device"},
        {EIO, "database or disk is full", "database or disk is full; Input/output error"},
        {EROFS, "", "Read-only file system"},
    };
    for (const auto& c : cases) {
        errno = c.saved_errno;
        EXPECT_EQ(RefusalCause(c.library, root.Path()), c.cause) << c.library;
    }
}

WalletFileRecord Pair(const std::string& key, const std::string& value) {
    return {Bytes(key), Bytes(value)};
}

// Of the copies of a record an aggressive salvage reads, the first whole one
// is kept, and when it is not the first the verdicts tell so.
TEST(ToolSalvage, TheFirstWholeCopyOfARecordIsKeptAndToldOf) {
    const std::string alice = std::string("\x04name") + "\x05" + "alice";
    const std::string bob = std::string("\x04name") + "\x03" + "bob";
    WalletRecordList pairs;
    pairs.push_back(Pair(alice, ""));  // cut short: no label
    pairs.push_back(Pair(alice, "\x06older1"));
    pairs.push_back(Pair(alice, "\x06older2"));
    pairs.push_back(Pair(bob, "\x03new"));
    pairs.push_back(Pair(bob, "\x03old"));
    SalvageVerdicts verdicts;
    ASSERT_TRUE(ClassifySalvagedPairs(pairs, verdicts));
    ASSERT_EQ(verdicts.kept.size(), 2u);
    EXPECT_EQ(verdicts.kept[0].value, Bytes("\x06older1"));
    EXPECT_EQ(verdicts.kept[1].value, Bytes("\x03new"));
    EXPECT_EQ(verdicts.later_copies_by_type, (std::map<std::string, size_t>{{"name", 1}}));
    EXPECT_EQ(verdicts.dropped_count, 3u);
    EXPECT_EQ(verdicts.dropped.at("name").second, "its bytes end before its fields do");
}

std::string ReadBack(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (const size_t n = std::fread(buffer, 1, sizeof(buffer), file)) text.append(buffer, n);
    return text;
}

// Every printed line is escaped, so no name forges a line or reaches the
// terminal as a control sequence; an output that cannot be written is a
// failure the exit status tells (a failure keeps its own status).
TEST(ToolOutcome, PrintedLinesAreEscapedAndAFailedWriteIsAFailure) {
    const ToolOutcome info{
        ToolStatus::OK, {"Wallet: a\x1b[31m\nError: forged line", "Keys: 3"}, {}};
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    EXPECT_EQ(PrintOutcome(info, out, err), ToolStatus::OK);
    EXPECT_EQ(ReadBack(out), "Wallet: a\\x1b[31m\\x0aError: forged line\nKeys: 3\n");
    EXPECT_EQ(ReadBack(err), "");
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(TextLines("Usage:\n\n  info\n"), (std::vector<std::string>{"Usage:", "", "  info"}));
    EXPECT_EQ(TextLines("no end"), (std::vector<std::string>{"no end"}));

    // (outcome, which stream is /dev/full, the status, whether the other
    // stream tells of the failed write)
    const ToolOutcome warned{ToolStatus::OK, {}, {"Warning: The specified config file x"}};
    const struct {
        ToolOutcome outcome;
        bool out_full;
        ToolStatus status;
        bool told;
    } cases[] = {
        {info, true, ToolStatus::USAGE, true},
        {warned, false, ToolStatus::USAGE, false},
        {ToolOutcome::Failure(ToolStatus::DAMAGED, "damaged"), false, ToolStatus::DAMAGED, false},
    };
    for (const auto& c : cases) {
        std::FILE* full = std::fopen("/dev/full", "w");
        std::FILE* other = std::tmpfile();
        ASSERT_TRUE(full && other);
        EXPECT_EQ(c.out_full ? PrintOutcome(c.outcome, full, other)
                             : PrintOutcome(c.outcome, other, full),
                  c.status);
        EXPECT_EQ(ReadBack(other),
                  c.told ? "Error: the output cannot be written: No space left on device\n" : "");
        std::fclose(full);
        std::fclose(other);
    }
}

}  // namespace
