// A command that makes a wallet (create, createfromdump) removes only what
// it made: another run's wallets that appear during the run (a node
// creating "racer" and "bystander", a second restore to one new nested
// path) stay, and the loser is told the name exists already (status 1). It
// puts a wallet only where it lands whole: not beside a journal or another
// database's files, not in a directory others may write, and what does not
// read back where it landed is removed again, the wallet alone, not a file
// that took its name. A stop signal after the move changes nothing.
#include <gtest/gtest.h>
#include <lib/file_bytes.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/scratch_dir.h>
#include <util/signals.h>
#include <util/system.h>
#include <wallettool/commands.h>
#include <wallettool/outcome.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using testlib::DirectoryNames;
using testlib::ReadFileText;
using testlib::WriteFileText;

bool Has(const ToolOutcome& outcome, const std::string& text) {
    return PrintedLines(outcome.err).find(text) != std::string::npos;
}

class MakeWallet : public ::testing::Test {
protected:
    void SetUp() override {
        gArgs.ForceOption("-keypool", "2");
        fs::create_directory(m_wallets);
        chmod(m_wallets.c_str(), 0700);
    }
    void TearDown() override {
        SetMakeStepHook({});
        ClearStopSignal();
        gArgs.ClearForcedOption("-keypool");
    }
    ToolRequest Request(const std::string& name, bool descriptors = false) const {
        ToolRequest request;
        request.name = name;
        request.path = m_wallets / fs::PathFromString(name);
        request.descriptors = descriptors;
        return request;
    }

    ScratchDir m_root;
    const fs::path m_wallets = m_root.Path() / "wallets";
};

TEST_F(MakeWallet, WalletsThatAppearMeanwhileStayAndTheLoserIsTold) {
    // Where another run puts its wallet just before this one's move.
    const struct {
        std::string name;
        bool existing_directory;
        std::vector<fs::path> others;  // made by the other run, relative
    } cases[] = {
        {"racer", false, {"racer/wallet.dat", "bystander/wallet.dat"}},
        {"new/deep/a/b/r", false, {"new/deep/a/b/r/wallet.dat"}},
        {"into", true, {"into/wallet.dat", "into/other"}},
    };
    for (const auto& c : cases) {
        if (c.existing_directory) fs::create_directory(m_wallets / c.name);
        SetMakeStepHook([&](MakeStep step, const fs::path&) {
            if (step != MakeStep::BEFORE_MOVE) return;
            for (const fs::path& other : c.others) {
                fs::create_directories((m_wallets / other).parent_path());
                WriteFileText(m_wallets / other, "another run's " + fs::PathToString(other));
            }
        });
        const ToolOutcome outcome = RunCreate(Request(c.name));
        EXPECT_EQ(outcome.status, ToolStatus::USAGE) << c.name << ": " << PrintedLines(outcome.err);
        EXPECT_TRUE(Has(outcome,
                        "exists already (made meanwhile by another run); create makes "
                        "a new wallet only"))
            << PrintedLines(outcome.err);
        for (const fs::path& other : c.others) {
            EXPECT_EQ(ReadFileText(m_wallets / other), "another run's " + fs::PathToString(other))
                << c.name;
        }
    }
    EXPECT_EQ(DirectoryNames(m_wallets),
              (std::set<std::string>{"racer", "bystander", "new", "into"}));
}

TEST_F(MakeWallet, WhatDoesNotReadBackWhereItLandedIsRemovedAndNothingElse) {
    // What happens to the landed wallet.dat; whether the file is still
    // this run's then.
    const struct {
        const char* label;
        std::string name;
        bool existing_directory;
        bool descriptors;
        bool replaced;
    } cases[] = {
        {"a new directory, cut short", "sub/cut", false, false, false},
        {"an existing directory, cut short", "into", true, true, false},
        {"an existing directory, another file in its place", "swapped", true, false, true},
    };
    WriteFileText(m_wallets / "sibling", "stays");
    for (const auto& c : cases) {
        if (c.existing_directory) fs::create_directory(m_wallets / c.name);
        const fs::path file = m_wallets / c.name / "wallet.dat";
        SetMakeStepHook([&](MakeStep step, const fs::path& target) {
            if (step != MakeStep::MOVED) return;
            WriteFileText(target / "bystander", "not this run's");
            if (c.replaced) {
                fs::rename(file, m_wallets / (c.name + ".moved"));
                WriteFileText(file, "a file that took its name");
            } else {
                fs::resize_file(file, fs::file_size(file) / 2);
            }
        });
        const ToolOutcome outcome = RunCreate(Request(c.name, c.descriptors));
        EXPECT_EQ(outcome.status, ToolStatus::DAMAGED)
            << c.label << ": " << PrintedLines(outcome.err);
        EXPECT_TRUE(Has(outcome, "does not read back where it landed"))
            << PrintedLines(outcome.err);
        EXPECT_TRUE(Has(outcome, "it was removed again")) << PrintedLines(outcome.err);
        if (c.replaced) {
            EXPECT_EQ(ReadFileText(file), "a file that took its name") << c.label;
        } else if (c.existing_directory) {
            EXPECT_FALSE(fs::exists(file)) << c.label;
        }
        if (c.existing_directory) {
            EXPECT_EQ(ReadFileText(m_wallets / c.name / "bystander"), "not this run's") << c.label;
        }
    }
    // The new directory went with the one made above it; what another put
    // in it kept what holds it.
    EXPECT_EQ(ReadFileText(m_wallets / "sub" / "cut" / "bystander"), "not this run's");
    EXPECT_FALSE(fs::exists(m_wallets / "sub" / "cut" / "wallet.dat"));
    EXPECT_EQ(ReadFileText(m_wallets / "sibling"), "stays");
}

TEST_F(MakeWallet, AStopAfterTheMoveChangesNothingBeforeItLeavesNothing) {
    SetMakeStepHook([](MakeStep step, const fs::path&) {
        if (step == MakeStep::MOVED) RequestStop(SIGTERM);
    });
    const ToolOutcome made = RunCreate(Request("late"));
    EXPECT_EQ(made.status, ToolStatus::OK) << PrintedLines(made.err);
    EXPECT_EQ(StopSignal(), SIGTERM);
    EXPECT_TRUE(fs::exists(m_wallets / "late" / "wallet.dat"));
    ClearStopSignal();
    SetMakeStepHook([](MakeStep step, const fs::path&) {
        if (step == MakeStep::BEFORE_MOVE) RequestStop(SIGTERM);
    });
    const ToolOutcome stopped = RunCreate(Request("early/w"));
    EXPECT_EQ(stopped.status, ToolStatus::STOPPED) << PrintedLines(stopped.err);
    EXPECT_EQ(DirectoryNames(m_wallets), std::set<std::string>{"late"});
}

TEST_F(MakeWallet, ADirectoryWithAnotherDatabasesFilesIsRefusedByName) {
    // A data file of either format, as a wallet of each leaves one.
    ASSERT_EQ(RunCreate(Request("bdb")).status, ToolStatus::OK);
    ASSERT_EQ(RunCreate(Request("sqlite", true)).status, ToolStatus::OK);
    const struct {
        fs::path entry;
        fs::path copy_of;  // empty: a few bytes
    } cases[] = {
        {"wallet.dat-journal", {}},
        {"wallet.dat-wal", {}},
        {"wallet.dat-shm", {}},
        {"database/log.0000000001", {}},
        {"__db.001", {}},
        {"wallet.dat", {}},
        {"old.dat", m_wallets / "bdb" / "wallet.dat"},
        {"copy.sqlite", m_wallets / "sqlite" / "wallet.dat"},
    };
    for (const auto& c : cases) {
        const fs::path dir = m_wallets / "target";
        fs::remove_all(dir);
        fs::create_directories((dir / c.entry).parent_path());
        if (c.copy_of.empty()) {
            WriteFileText(dir / c.entry, "left over");
        } else {
            fs::copy_file(c.copy_of, dir / c.entry);
        }
        const std::set<std::string> before = DirectoryNames(dir);
        for (const bool descriptors : {false, true}) {
            const ToolOutcome outcome = RunCreate(Request("target", descriptors));
            EXPECT_EQ(outcome.status, ToolStatus::UNAVAILABLE)
                << c.entry << ": " << PrintedLines(outcome.err);
            EXPECT_TRUE(Has(outcome, "holds " + fs::PathToString(c.entry) +
                                         ": files of another "
                                         "database"))
                << PrintedLines(outcome.err);
            EXPECT_EQ(DirectoryNames(dir), before) << c.entry;
        }
    }
}

TEST_F(MakeWallet, APlaceOthersMayWriteOrAnotherUserOwnsIsRefused) {
    const bool root = geteuid() == 0;
    const struct {
        mode_t mode;
        uid_t owner;          // (uid_t)-1: this process
        gid_t group;          // (gid_t)-1: this process's
        const char* refusal;  // empty: made
    } cases[] = {
        {0777, uid_t(-1), gid_t(-1), "may be written by every user (mode 0777)"},
        {0703, uid_t(-1), gid_t(-1), "may be written by every user (mode 0703)"},
        {0770, uid_t(-1), gid_t(-1), ""},
        {01777, uid_t(-1), gid_t(-1), ""},
        {0770, uid_t(-1), 54321, "may be written by the group 54321 (mode 0770)"},
        {0700, 54321, gid_t(-1), "belongs to another user (uid 54321)"},
        // The sticky bit keeps out everyone but the owner.
        {01777, 54321, gid_t(-1), "belongs to another user (uid 54321)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        if (!root && (c.owner != uid_t(-1) || c.group != gid_t(-1))) {
            std::cout << "not root: no directory of another owner or group here\n";
            continue;
        }
        const std::string place = "place" + std::to_string(n++);
        const fs::path dir = m_wallets / place;
        fs::create_directory(dir);
        ASSERT_EQ(chown(dir.c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        for (const std::string& name : {place, place + "/w"}) {
            const ToolOutcome outcome = RunCreate(Request(name));
            if (*c.refusal == '\0') {
                EXPECT_EQ(outcome.status, ToolStatus::OK)
                    << name << ": " << PrintedLines(outcome.err);
                fs::remove(dir / "wallet.dat");
                fs::remove_all(dir / "w");
                continue;
            }
            EXPECT_EQ(outcome.status, ToolStatus::UNAVAILABLE)
                << name << ": " << PrintedLines(outcome.err);
            EXPECT_TRUE(Has(outcome, c.refusal)) << name << ": " << PrintedLines(outcome.err);
        }
        chmod(dir.c_str(), 0700);
    }
}

}  // namespace
