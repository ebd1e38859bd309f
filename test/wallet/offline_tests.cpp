// Wallet files read while no process has them open, in each format: a
// writer killed between commits is read through its log (Berkeley DB) or
// its journal (SQLite) while its files stay byte for byte as it left them;
// a writer still running is refused as in use. And the Berkeley DB
// library's salvage: every pair of a sound file, only original pairs of a
// damaged one, and the text it writes, as a table.
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <lib/file_bytes.h>
#include <sys/wait.h>
#include <util/scratch_dir.h>
#include <util/signals.h>
#include <util/staging.h>
#include <wallet/crash_records.h>
#include <wallet/offline.h>
#include <wallet/wallet_test_util.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using walletcrash::Bytes;
using walletcrash::Key;
using walletcrash::Records;

Records AsRecords(const WalletRecordList& list) {
    Records records;
    for (const WalletFileRecord& r : list) {
        records[Bytes(r.key.begin(), r.key.end())] = Bytes(r.value.begin(), r.value.end());
    }
    return records;
}

// Every file under `dir` with its bytes.
std::map<std::string, std::vector<uint8_t>> Files(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            files[fs::PathToString(fs::relative(entry.path(), dir))] =
                testlib::ReadFileBytes(entry.path());
        }
    }
    return files;
}

// Reads the child's lines until it reports that it begins commit `n`;
// returns the commits it reported done.
int ReadUntilCommitting(testlib::ChildProcess& child, int n) {
    std::string line;
    int committed = 0;
    int committing = 0;
    while (committing < n && child.ReadLine(line)) {
        std::sscanf(line.c_str(), "committed %d", &committed);
        std::sscanf(line.c_str(), "committing %d", &committing);
    }
    return committed;
}

class OfflineRead : public testing::TestWithParam<DatabaseFormatKind> {};

// The child is killed as it commits its 13th transaction: the file may
// lack committed pages (Berkeley DB keeps them in its log until a
// checkpoint) or hold half a transaction (SQLite's journal undoes it; the
// kill nearly always lands before the commit has removed the journal).
TEST_P(OfflineRead, AKilledWritersWalletReadsWholeAndItsFilesStayAsTheyWere) {
    const DatabaseFormatKind format = GetParam();
    ScratchDir root;
    const fs::path dir = root.Path() / "wallet";
    const uint64_t seed = 20240817;
    int committed = 0;
    {
        testlib::ChildProcess child({TARNVALE_WALLET_DB_CHILD, "commits",
                                     wallettest::FormatText(format), fs::PathToString(dir),
                                     std::to_string(seed), "100000"});
        committed = ReadUntilCommitting(child, 13);
        ASSERT_EQ(committed, 12);

        // While it writes, the wallet is its own.
        WalletRecordList records;
        std::string error;
        EXPECT_EQ(ReadWalletRecords(dir, format, records, error), OfflineStatus::IN_USE);
        EXPECT_NE(error.find("is in use"), std::string::npos) << error;
        EXPECT_TRUE(records.empty());

        child.Kill();
        const int status = child.Wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        std::string line;
        while (child.ReadLine(line)) std::sscanf(line.c_str(), "committed %d", &committed);
    }
    const auto before = Files(dir);
    WalletRecordList list;
    std::string error;
    ASSERT_EQ(ReadWalletRecords(dir, format, list, error), OfflineStatus::OK) << error;
    Records records = AsRecords(list);
    records.erase(walletcrash::VersionKey());
    const int tip = walletcrash::TipOf(records);
    EXPECT_TRUE(tip == committed || tip == committed + 1) << tip << " of " << committed;
    EXPECT_EQ(records, walletcrash::Expected(seed, tip));
    EXPECT_EQ(Files(dir), before);
}

TEST_P(OfflineRead, NothingThereAndNoWalletAreNotFoundOrNoFormat) {
    const DatabaseFormatKind format = GetParam();
    ScratchDir root;
    std::optional<DatabaseFormatKind> found;
    std::string error;
    ASSERT_TRUE(DetectWalletFormat(root.Path() / "missing", found, error)) << error;
    EXPECT_FALSE(found);
    fs::create_directories(root.Path() / "empty");
    ASSERT_TRUE(DetectWalletFormat(root.Path() / "empty", found, error)) << error;
    EXPECT_FALSE(found);
    wallettest::MakeWallet(root.Path() / "w", format, {{Key(std::string("name")), Bytes{1}}});
    ASSERT_TRUE(DetectWalletFormat(root.Path() / "w", found, error)) << error;
    EXPECT_EQ(found, format);
    WalletRecordList records;
    if (format == DatabaseFormatKind::FORMAT_BDB) {
        EXPECT_EQ(ReadWalletRecords(root.Path() / "empty", format, records, error),
                  OfflineStatus::NOT_FOUND);
    }
}

TEST_P(OfflineRead, ADamagedFileIsDamaged) {
    const DatabaseFormatKind format = GetParam();
    ScratchDir root;
    Records written;
    for (int i = 0; i < 400; ++i) written[Key(std::string("rec"), int32_t{i})] = Bytes(100, 7);
    const fs::path file = wallettest::MakeWallet(root.Path() / "w", format, written);
    std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
    const size_t pages = bytes.size() / 4096;
    ASSERT_GT(pages, 8u);
    std::mt19937 rng(5);
    for (size_t i = pages / 2 * 4096 + 32; i < (pages / 2 + 1) * 4096; ++i) {
        bytes[i] = static_cast<uint8_t>(rng());
    }
    testlib::WriteFileBytes(file, bytes);
    WalletRecordList records;
    std::string error;
    EXPECT_EQ(ReadWalletRecords(root.Path() / "w", format, records, error), OfflineStatus::DAMAGED);
    EXPECT_NE(error.find("is damaged"), std::string::npos) << error;
    EXPECT_EQ(testlib::ReadFileBytes(file), bytes);
}

INSTANTIATE_TEST_SUITE_P(BothFormats, OfflineRead, testing::ValuesIn(wallettest::FORMATS),
                         wallettest::FormatParamName);

// ---------------------------------------------------------------------------
// Salvage

Records SomeRecords(int n) {
    Records records;
    for (int i = 0; i < n; ++i) {
        records[Key(std::string("rec"), int32_t{i})] =
            Bytes(30 + i % 50, static_cast<unsigned char>(i));
    }
    return records;
}

TEST(BerkeleySalvage, ASoundFileGivesEveryPairInEitherMode) {
    ScratchDir root;
    Records written = SomeRecords(500);
    const fs::path file =
        wallettest::MakeWallet(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB, written);
    written[walletcrash::VersionKey()] = Bytes{0x7c, 0x35, 0x03, 0x00};
    const std::vector<uint8_t> before = testlib::ReadFileBytes(file);
    for (const bool aggressive : {false, true}) {
        WalletRecordList pairs;
        std::string error;
        ASSERT_EQ(SalvageBerkeleyFile(file, aggressive, pairs, error, std::chrono::seconds(60)),
                  OfflineStatus::OK)
            << error;
        const Records salvaged = AsRecords(pairs);
        if (aggressive) {
            // Every page is read, also those a split freed: at least every
            // record, and no pair the file never held.
            for (const auto& [key, value] : written) EXPECT_EQ(salvaged.at(key), value);
        } else {
            EXPECT_EQ(pairs.size(), written.size());
            EXPECT_EQ(salvaged, written);
        }
    }
    EXPECT_EQ(testlib::ReadFileBytes(file), before);
}

// Pages overwritten and the file cut off: what the plain pass gives is
// original pairs only, none half read, and most of them.
TEST(BerkeleySalvage, ADamagedFileGivesOriginalPairsOnly) {
    ScratchDir root;
    const Records written = SomeRecords(2000);
    const fs::path file =
        wallettest::MakeWallet(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB, written);
    std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
    const size_t pages = bytes.size() / 4096;
    ASSERT_GT(pages, 40u);
    std::mt19937 rng(11);
    for (const size_t page : {pages / 5, pages / 2, pages * 3 / 4}) {
        for (size_t i = page * 4096 + 32; i < (page + 1) * 4096; ++i) {
            bytes[i] = static_cast<uint8_t>(rng());
        }
    }
    bytes.resize((pages - 5) * 4096);
    testlib::WriteFileBytes(file, bytes);

    WalletRecordList pairs;
    std::string error;
    ASSERT_EQ(SalvageBerkeleyFile(file, false, pairs, error, std::chrono::seconds(60)),
              OfflineStatus::OK)
        << error;
    size_t original = 0;
    for (const WalletFileRecord& pair : pairs) {
        const auto it = written.find(Bytes(pair.key.begin(), pair.key.end()));
        if (it == written.end()) {
            EXPECT_EQ(Bytes(pair.key.begin(), pair.key.end()), walletcrash::VersionKey());
            continue;
        }
        EXPECT_EQ(Bytes(pair.value.begin(), pair.value.end()), it->second);
        ++original;
    }
    EXPECT_LT(original, written.size());
    EXPECT_GT(original, written.size() / 2);
}

TEST(BerkeleySalvage, AFileTheLibraryCannotReadIsRefused) {
    ScratchDir root;
    const fs::path file = root.Path() / "garbage.dat";
    testlib::WriteFileBytes(file, std::vector<uint8_t>(8192, 0x55));
    WalletRecordList pairs;
    std::string error;
    for (const bool aggressive : {false, true}) {
        if (SalvageBerkeleyFile(file, aggressive, pairs, error, std::chrono::seconds(60)) ==
            OfflineStatus::OK) {
            EXPECT_TRUE(pairs.empty());
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
    EXPECT_EQ(SalvageBerkeleyFile(root.Path() / "missing.dat", false, pairs, error,
                                  std::chrono::seconds(60)),
              OfflineStatus::FAILED);
}

// The library loops for ever over this file (a page size of 512 in its
// header over pages of 4096 bytes): the salvage is stopped at its limit.
TEST(BerkeleySalvage, ASalvageThatDoesNotEndIsStopped) {
    ScratchDir root;
    Records written;
    for (int32_t i = 0; i < 6000; ++i) {
        Bytes value(30 + i % 50);
        for (size_t j = 0; j < value.size(); ++j) {
            value[j] = static_cast<unsigned char>((i * 7 + static_cast<int32_t>(j)) % 256);
        }
        written[Key(std::string("rec"), i)] = value;
    }
    const fs::path file =
        wallettest::MakeWallet(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB, written);
    std::vector<uint8_t> bytes = testlib::ReadFileBytes(file);
    const uint32_t page_size = 512;
    std::memcpy(bytes.data() + 20, &page_size, sizeof(page_size));
    testlib::WriteFileBytes(file, bytes);

    WalletRecordList pairs;
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SalvageBerkeleyFile(file, false, pairs, error, std::chrono::seconds(2)),
              OfflineStatus::FAILED);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(error.find("did not end within 2 seconds"), std::string::npos) << error;
    EXPECT_TRUE(pairs.empty());
    EXPECT_LT(took, std::chrono::seconds(30));
}

// A stop signal ends the salvage at once, the looping one too, and a read
// between records: nothing read is handed back, nothing is left beside the
// wallet.
TEST(BerkeleySalvage, AStopSignalEndsSalvageAndRead) {
    ScratchDir root;
    const fs::path file =
        wallettest::MakeWallet(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB, SomeRecords(500));
    RequestStop(SIGTERM);
    WalletRecordList pairs;
    std::string error;
    EXPECT_EQ(SalvageBerkeleyFile(file, false, pairs, error, std::chrono::seconds(60)),
              OfflineStatus::STOPPED);
    EXPECT_NE(error.find("stopped by SIGTERM"), std::string::npos) << error;
    EXPECT_TRUE(pairs.empty());
    WalletRecordList records;
    EXPECT_EQ(ReadWalletRecords(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB, records, error),
              OfflineStatus::STOPPED);
    EXPECT_TRUE(records.empty());
    ClearStopSignal();
    for (const auto& entry : fs::directory_iterator(root.Path() / "w")) {
        EXPECT_FALSE(IsStagingName(entry.path())) << fs::PathToString(entry.path());
    }
}

// What is left of a data file, page by page: all of a sound one, the pages
// cut off and overwritten of a damaged one, nothing of one whose first page
// is gone.
TEST(BerkeleySalvage, PageCountTable) {
    ScratchDir root;
    const fs::path file = wallettest::MakeWallet(root.Path() / "w", DatabaseFormatKind::FORMAT_BDB,
                                                 SomeRecords(2000));
    const std::vector<uint8_t> sound = testlib::ReadFileBytes(file);
    const BerkeleyPageCount whole = CountBerkeleyPages(file);
    ASSERT_TRUE(whole.known);
    EXPECT_EQ(whole.page_size, 4096u);
    EXPECT_EQ(whole.expected, sound.size() / 4096);
    EXPECT_EQ(whole.present, whole.expected);
    EXPECT_EQ(whole.sound, whole.expected);
    // The records and the "version" record: the entry of the file's own
    // tree that names the wallet's is none of the wallet's, and the salvage
    // of the sound file reads exactly these.
    EXPECT_EQ(whole.leaf_records, 2000u + 1);
    WalletRecordList pairs;
    std::string error;
    ASSERT_EQ(SalvageBerkeleyFile(file, false, pairs, error, std::chrono::seconds(60)),
              OfflineStatus::OK)
        << error;
    EXPECT_EQ(pairs.size(), whole.leaf_records);

    std::vector<uint8_t> damaged = sound;
    std::mt19937 rng(5);
    for (const size_t page : {whole.expected / 4, whole.expected / 3}) {
        for (size_t i = page * 4096; i < (page + 1) * 4096; ++i) {
            damaged[i] = static_cast<uint8_t>(rng());
        }
    }
    damaged.resize((whole.expected - 7) * 4096 + 100);
    testlib::WriteFileBytes(file, damaged);
    const BerkeleyPageCount cut = CountBerkeleyPages(file);
    ASSERT_TRUE(cut.known);
    EXPECT_EQ(cut.expected, whole.expected);
    EXPECT_EQ(cut.present, whole.expected - 7);
    EXPECT_EQ(cut.sound, cut.present - 2);
    EXPECT_LT(cut.leaf_records, whole.leaf_records);

    std::fill(damaged.begin(), damaged.begin() + 4096, 0);
    testlib::WriteFileBytes(file, damaged);
    EXPECT_FALSE(CountBerkeleyPages(file).known);
    EXPECT_FALSE(CountBerkeleyPages(root.Path() / "missing.dat").known);
}

TEST(BerkeleySalvage, TextTable) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    const auto parse = [](const std::string& text) {
        Pairs out;
        for (const WalletFileRecord& r : ParseSalvageText(text)) {
            out.emplace_back(std::string(r.key.begin(), r.key.end()),
                             std::string(r.value.begin(), r.value.end()));
        }
        return out;
    };
    const std::string header =
        "VERSION=3\nformat=bytevalue\ndatabase=main\ntype=btree\nHEADER=END\n";
    const struct {
        const char* label;
        std::string text;
        Pairs expected;
    } cases[] = {
        {"a section",
         header + " 6b31\n 7631\n 6b32\n 7632\nDATA=END\n",
         {{"k1", "v1"}, {"k2", "v2"}}},
        {"upper-case digits", header + " 6B31\n 7631\nDATA=END\n", {{"k1", "v1"}}},
        {"an empty value", header + " 6b31\n \nDATA=END\n", {{"k1", ""}}},
        {"a key without its value at the end",
         header + " 6b31\n 7631\n 6b32\nDATA=END\n",
         {{"k1", "v1"}}},
        {"the key is dropped by a header", " 6b30\n" + header + " 6b31\n 7631\n", {{"k1", "v1"}}},
        {"an item that is no hex starts over",
         header + " 6b31\n zz\n 6b32\n 7632\n",
         {{"k2", "v2"}}},
        {"odd digits", header + " 6b3\n 6b32\n 7632\n", {{"k2", "v2"}}},
        {"the master's entry of the subdatabase",
         " 6d61696e\n 00000002\n 6b31\n 7631\n",
         {{"k1", "v1"}}},
        {"\"main\" with another value is a record", " 6d61696e\n 0102\n", {{"main", "\x01\x02"}}},
        {"no line end at the end", " 6b31\n 7631", {{"k1", "v1"}}},
        {"sections one after the other",
         header + " 6b31\n 7631\nDATA=END\n" + header + " 6b32\n 7632\nDATA=END\n",
         {{"k1", "v1"}, {"k2", "v2"}}},
        {"nothing", "", {}},
        {"lines without the blank are headers", "6b31\n7631\n", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.label;
}

}  // namespace
