/*
 * Checks how the data and blocks directories are chosen, created and locked, and how shell
 * commands and their placeholders are run. The options in gArgs, the base network, the access mode
 * and the cached paths are shared by the whole process, so the fixture resets state around each
 * test. A test that changes an option or network clears the path cache before it looks up a path
 * that may already be cached. Checks that need the debug log run their code in a forked child and
 * judge it by exit status and log text.
 */
#include <chainparamsbase.h>
#include <fs.h>
#include <gtest/gtest.h>
#include <logging.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/settings.h>
#include <util/system.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.h"

namespace {

// Points gArgs at fresh option values and an empty path cache, and leaves
// them so. Every test sets "-datadir" so that nothing touches the real home.
class DataDirTest : public ::testing::Test {
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    // Runs before a test as well as after it, so a test does not depend on what ran earlier in the
    // same process.
    static void Reset() {
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        SelectBaseNetwork(ChainBaseParams::MAIN);
        SetDataDirectoryAccess(DataDirectoryAccess::CREATE);
    }
    // The cache is cleared after the option is set, so the next lookup works from the new value.
    // Tests that call gArgs.ForceOption directly have to clear it themselves.
    static void Force(const std::string& name, const std::string& value) {
        gArgs.ForceOption(name, value);
        ClearDataDirectoryCache();
    }
    ScratchDir m_dir;
};

// Puts HOME back as it was, also when a check fails.
struct HomeRestorer {
    // Only tells "unset" from "set": the destructor tests it for null and never reads through it,
    // because setenv may invalidate what getenv returned. The text itself is copied into
    // saved_home, which must stay declared after this member as it is initialized from it.
    const char* const saved = std::getenv("HOME");
    const std::string saved_home = saved ? saved : "";
    ~HomeRestorer() {
        if (saved) {
            setenv("HOME", saved_home.c_str(), 1);
        } else {
            unsetenv("HOME");
        }
    }
};

// Runs `body` in a child process whose debug log goes to a file; returns
// the child's exit status and the log text.
std::pair<int, std::string> RunLogged(const fs::path& log_path, const std::function<int()>& body) {
    // The child leaves through _exit, so it never returns into the test runner or runs the
    // parent's destructors a second time. A failed EXPECT inside `body` would be lost with the
    // child; `body` has to report through its return value. Status 100 means that the log could
    // not be opened.
    const pid_t pid = fork();
    if (pid == 0) {
        DebugLogger& logger = GetDebugLogger();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.to_file = true;
        log_settings.file_path = log_path;
        logger.ChangeSettings(log_settings);
        if (!logger.OpenLogFile()) _exit(100);
        _exit(body());
    }
    int status = -1;
    // Waiting comes before reading, so the log is complete when it is read.
    waitpid(pid, &status, 0);
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    // A child ended by a signal gives -1, which no normal exit can give, as exit statuses run from
    // 0 to 255.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

}  // namespace

TEST_F(DataDirTest, NetworkDirectoryIsCreatedWithWalletsOnlyTheFirstTime) {
    const fs::path base = m_dir.Path() / "data";
    fs::create_directory(base);
    Force("-datadir", base.string());
    SelectBaseNetwork(ChainBaseParams::TESTNET);

    EXPECT_EQ(GetDataDirectory(false), base);
    EXPECT_EQ(GetDataDirectory(true), base / "testnet4");
    EXPECT_TRUE(fs::is_directory(base / "testnet4" / "wallets"));
    // The data directory existed, so it got no "wallets" of its own.
    EXPECT_FALSE(fs::exists(base / "wallets"));

    // The network directory stays while its "wallets" goes. With the cache cleared the next call
    // has to look at the disk again, and it must not bring "wallets" back into a directory that
    // already exists.
    fs::remove(base / "testnet4" / "wallets");
    ClearDataDirectoryCache();
    EXPECT_EQ(GetDataDirectory(true), base / "testnet4");
    EXPECT_FALSE(fs::exists(base / "testnet4" / "wallets"));

    // The main network has no subdirectory.
    SelectBaseNetwork(ChainBaseParams::MAIN);
    ClearDataDirectoryCache();
    EXPECT_EQ(GetDataDirectory(true), base);
}

TEST_F(DataDirTest, MissingDataDirectoryGivesEmptyPathAndIsRetried) {
    const fs::path base = m_dir.Path() / "later";
    Force("-datadir", base.string());
    SelectBaseNetwork(ChainBaseParams::REGTEST);
    EXPECT_TRUE(GetDataDirectory(false).empty());
    EXPECT_TRUE(GetDataDirectory(true).empty());
    // Nothing is created anywhere, the working directory included.
    const fs::path cwd = fs::current_path();
    // A path wrongly built on the empty result would be relative, such as "regtest/blocks". Moving
    // into the scratch directory makes such a stray land where the check on "regtest" below finds
    // it.
    fs::current_path(m_dir.Path());
    EXPECT_TRUE(GetBlocksDirectory().empty());
    fs::current_path(cwd);
    EXPECT_FALSE(fs::exists(base));
    EXPECT_FALSE(fs::exists(m_dir.Path() / "regtest"));
    EXPECT_FALSE(IsDataDirOptionValid());

    // The cache is deliberately not cleared from here on: the lookup below succeeds only if the
    // earlier empty result was not remembered.
    fs::create_directory(base);
    EXPECT_TRUE(IsDataDirOptionValid());
    EXPECT_EQ(GetDataDirectory(true), base / "regtest");
}

TEST_F(DataDirTest, TrailingDotsAndRelativeValues) {
    Force("-datadir", (m_dir.Path() / "." / ".").string());
    EXPECT_EQ(GetDataDirectory(false), m_dir.Path());

    // A relative value is taken against the current directory.
    const fs::path cwd = fs::current_path();
    fs::current_path(m_dir.Path());
    fs::create_directory("rel");
    // Both the option and the lookup come before the return to the old directory, since the
    // relative value is resolved during the lookup. The comparison can wait, as the result is
    // already absolute.
    Force("-datadir", "rel");
    const fs::path got = GetDataDirectory(false);
    fs::current_path(cwd);
    EXPECT_EQ(got, m_dir.Path() / "rel");

    EXPECT_EQ(StripTrailingDotElements(m_dir.Path() / "." / "."), m_dir.Path());
    EXPECT_EQ(StripTrailingDotElements(m_dir.Path()), m_dir.Path());
}

TEST_F(DataDirTest, BlocksDirectory) {
    const fs::path blocks = m_dir.Path() / "blk";
    fs::create_directory(blocks);
    Force("-datadir", m_dir.Path().string());
    struct Case {
        const std::string* network;
        bool blocksdir;
        fs::path expect;
    };
    // The main network adds no directory of its own, so its blocks stand directly under the base;
    // the others put their name in between. Without -blocksdir the base is the data directory.
    const Case cases[] = {
        {&ChainBaseParams::MAIN, true, blocks / "blocks"},
        {&ChainBaseParams::TESTNET, true, blocks / "testnet4" / "blocks"},
        {&ChainBaseParams::REGTEST, false, m_dir.Path() / "regtest" / "blocks"},
        {&ChainBaseParams::MAIN, false, m_dir.Path() / "blocks"},
    };
    for (const Case& c : cases) {
        // The stored key has no dash, though ForceOption is given one. Erasing it first keeps a
        // -blocksdir from an earlier row out of the rows that expect none.
        gArgs.WithSettingsLocked(
            [](util::SettingsStore& s) { s.forced_values.erase("blocksdir"); });
        if (c.blocksdir) gArgs.ForceOption("-blocksdir", blocks.string());
        SelectBaseNetwork(*c.network);
        ClearDataDirectoryCache();
        EXPECT_EQ(GetBlocksDirectory(), c.expect) << *c.network;
        EXPECT_TRUE(fs::is_directory(c.expect));
    }
    // A -blocksdir that does not exist gives an empty path and no fallback to the data directory;
    // `blocks` above had to be created by the test for the same reason.
    gArgs.ForceOption("-blocksdir", (m_dir.Path() / "nowhere").string());
    ClearDataDirectoryCache();
    EXPECT_TRUE(GetBlocksDirectory().empty());
}

TEST_F(DataDirTest, ResolvePathInDataDir) {
    Force("-datadir", m_dir.Path().string());
    SelectBaseNetwork(ChainBaseParams::SIGNET);
    // An absolute path comes back unchanged. A relative one goes under the network's directory, or
    // directly under the data directory when the second argument is false.
    EXPECT_EQ(ResolvePathInDataDir("/etc/tarnvale.conf"), fs::path("/etc/tarnvale.conf"));
    EXPECT_EQ(ResolvePathInDataDir("debug.log"), m_dir.Path() / "signet" / "debug.log");
    EXPECT_EQ(ResolvePathInDataDir("sub/x.pid", false), m_dir.Path() / "sub" / "x.pid");
}

TEST_F(DataDirTest, DefaultDataDirectoryIsUnderHomeOrElseTheAccountsHome) {
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    // Copied at once, because getpwuid returns storage that a later call may overwrite.
    const fs::path account_home = pw->pw_dir;
    const HomeRestorer restorer;
    const fs::path scratch_home = m_dir.Path() / "fresh home";
    struct Case {
        const char* name;
        // Unset and empty are separate cases with the same outcome: an empty HOME must not yield
        // the relative path ".tarnvale".
        std::optional<std::string> home;  // nullopt: unset
        fs::path expect;
    };
    for (const Case& c : {Case{"HOME set", scratch_home.string(), scratch_home},
                          Case{"HOME unset", std::nullopt, account_home},
                          Case{"HOME empty", std::string(), account_home}}) {
        SCOPED_TRACE(c.name);
        if (c.home) {
            ASSERT_EQ(setenv("HOME", c.home->c_str(), 1), 0);
        } else {
            ASSERT_EQ(unsetenv("HOME"), 0);
        }
        EXPECT_EQ(GetHomeDirectory(), c.expect);
        EXPECT_EQ(DefaultDataDirectory(), c.expect / ".tarnvale");
    }
    // Without -datadir the data directory is made under the environment's home.
    ASSERT_EQ(setenv("HOME", scratch_home.string().c_str(), 1), 0);
    // The test never makes scratch_home itself, so the lookup has to create the missing home too,
    // along with the two directories below it.
    SelectBaseNetwork(ChainBaseParams::REGTEST);
    EXPECT_EQ(GetDataDirectory(), scratch_home / ".tarnvale" / "regtest");
    EXPECT_TRUE(fs::is_directory(scratch_home / ".tarnvale" / "regtest"));
}

TEST_F(DataDirTest, ReadOnlyAccessNamesTheSamePathsAndCreatesNothing) {
    const HomeRestorer restorer;
    const fs::path home = m_dir.Path() / "home";
    const fs::path data = m_dir.Path() / "data";
    fs::create_directory(home);
    fs::create_directory(data);
    ASSERT_EQ(setenv("HOME", home.c_str(), 1), 0);
    // The data directory, the network's, its blocks and its cookie, for each
    // network under the home's default, -datadir and -datadir with dots.
    const auto lookups = [&] {
        // Each round adds four paths, in the order of the calls below. The index of a path is
        // therefore 12 * network + 4 * datadir + lookup, which the checks further down rely on.
        std::vector<fs::path> paths;
        for (const std::string* network : {&ChainBaseParams::MAIN, &ChainBaseParams::TESTNET,
                                           &ChainBaseParams::SIGNET, &ChainBaseParams::REGTEST}) {
            for (const std::optional<fs::path>& datadir :
                 {std::optional<fs::path>(), std::optional(data),
                  std::optional(data / "." / ".")}) {
                // Erased first, so that the round without a value really falls back to the default
                // under HOME. It also drops any -datadir forced before the lambda was called.
                gArgs.WithSettingsLocked(
                    [](util::SettingsStore& s) { s.forced_values.erase("datadir"); });
                if (datadir) gArgs.ForceOption("-datadir", datadir->string());
                SelectBaseNetwork(*network);
                ClearDataDirectoryCache();
                paths.push_back(GetDataDirectory(false));
                paths.push_back(GetDataDirectory(true));
                paths.push_back(GetBlocksDirectory());
                paths.push_back(ResolvePathInDataDir(".cookie"));
            }
        }
        return paths;
    };
    SetDataDirectoryAccess(DataDirectoryAccess::READ_ONLY);
    const std::vector<fs::path> named = lookups();
    // These checks must come before the second pass, which fills both directories.
    EXPECT_TRUE(fs::is_empty(home));
    EXPECT_TRUE(fs::is_empty(data));
    // 4 networks * 3 datadir values * 4 lookups = 48. For example, 17 = 12 * 1 + 4 * 1 + 1 is the
    // test network, the plain -datadir and GetDataDirectory(true); 19 is the cookie of the same
    // round.
    ASSERT_EQ(named.size(), 48u);
    // Main's under the home; the test network's with -datadir.
    EXPECT_EQ(named[0], home / ".tarnvale");
    EXPECT_EQ(named[2], home / ".tarnvale" / "blocks");
    EXPECT_EQ(named[17], data / "testnet4");
    EXPECT_EQ(named[19], data / "testnet4" / ".cookie");

    // A -datadir that does not exist is still no data directory.
    Force("-datadir", (m_dir.Path() / "missing").string());
    EXPECT_TRUE(GetDataDirectory().empty());
    EXPECT_FALSE(fs::exists(m_dir.Path() / "missing"));

    // The node's access: the same paths, made.
    SetDataDirectoryAccess(DataDirectoryAccess::CREATE);
    EXPECT_EQ(lookups(), named);
    EXPECT_TRUE(fs::is_directory(data / "regtest" / "blocks"));
    // The default directory did not exist before this pass, so it got "wallets" when it was made.
    EXPECT_TRUE(fs::is_directory(home / ".tarnvale" / "wallets"));
}

TEST_F(DataDirTest, DirectoryLocks) {
    const fs::path dir = m_dir.Path();
    const fs::path lock_file = dir / ".lock";

    // Probing a free directory leaves the empty file and no lock.
    EXPECT_TRUE(LockDirectoryFile(dir, ".lock", true));
    EXPECT_TRUE(fs::exists(lock_file));
    EXPECT_EQ(fs::file_size(lock_file), 0u);
    {
        // The braces matter: this handle gives up its lock at the end of the block, and the calls
        // that follow need the file free.
        fsbridge::FileLock other(lock_file);
        EXPECT_TRUE(other.TryLock());
    }

    // Taking it twice holds one lock, which shuts out every other handle.
    EXPECT_TRUE(LockDirectoryFile(dir, ".lock"));
    EXPECT_TRUE(LockDirectoryFile(dir, ".lock"));
    EXPECT_TRUE(LockDirectoryFile(dir, ".lock", true));
    {
        // The handle belongs to the process that already holds the lock and is still refused, so
        // the lock excludes by handle and not just by process.
        fsbridge::FileLock other(lock_file);
        EXPECT_FALSE(other.TryLock());
    }

    // Another process is refused, and says why in its log.
    const auto [status, log] = RunLogged(dir / "child.log", [&] {
        // Forget the entry inherited from the parent; the parent's lock stays.
        ReleaseDirectoryLock(dir, ".lock");
        // Without the release above, the child would find the inherited entry and report success,
        // just as the repeated call in the parent does. 0 stands for "refused" here, so the
        // expected status differs from both a lock wrongly gained (1) and a log that failed to
        // open (100).
        return LockDirectoryFile(dir, ".lock") ? 1 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_NE(log.find("ERROR: Error while attempting to lock directory " + dir.string() + ": " +
                       std::strerror(EWOULDBLOCK)),
              std::string::npos)
        << log;

    // Releasing twice, or releasing a name that was never locked, must do no harm. The final
    // TryLock shows that one release undoes all the earlier successful calls.
    ReleaseDirectoryLock(dir, ".lock");
    ReleaseDirectoryLock(dir, ".lock");
    ReleaseDirectoryLock(dir, ".walletlock");
    fsbridge::FileLock other(lock_file);
    EXPECT_TRUE(other.TryLock());
}

TEST_F(DataDirTest, LockingFailsWhereNoLockFileCanBeMade) {
    EXPECT_FALSE(LockDirectoryFile(m_dir.Path() / "missing", ".lock"));
    // The probe fails as well, since it too needs the lock file to exist.
    EXPECT_FALSE(LockDirectoryFile(m_dir.Path() / "missing", ".lock", true));
}

TEST_F(DataDirTest, IsDirectoryWritableLeavesNothingBehind) {
    EXPECT_TRUE(IsDirectoryWritable(m_dir.Path()));
    // Whatever the check writes to find out must be gone again when it returns.
    EXPECT_TRUE(fs::is_empty(m_dir.Path()));
    EXPECT_FALSE(IsDirectoryWritable(m_dir.Path() / "missing"));
}

TEST_F(DataDirTest, RunCommand) {
    const fs::path marker = m_dir.Path() / "ran";
    const auto [status, log] = RunLogged(m_dir.Path() / "cmd.log", [&] {
        runCommand("");
        runCommand("touch '" + marker.string() + "'");
        // A failing command is logged and does not stop the caller: the child goes on and returns
        // 0. The log gives the command's own exit code, 7 for "exit 7", and not the raw wait
        // status, which would be 7 * 256 = 1792.
        runCommand("exit 1");
        runCommand("exit 7");
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_NE(log.find("runCommand error: system(exit 1) returned 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("runCommand error: system(exit 7) returned 7\n"), std::string::npos) << log;
    // A command that succeeds leaves no trace in the log, and neither does the empty one.
    EXPECT_EQ(log.find("touch"), std::string::npos) << log;
    EXPECT_EQ(log.find("system()"), std::string::npos) << log;
    try {
        // 0xC3 opens a two-byte UTF-8 sequence that the string ends without completing, so the
        // conversion throws.
        runCommand("echo \xc3");
        ADD_FAILURE() << "no throw";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
}

TEST_F(DataDirTest, NotifyCommandValuesNeverRunAsCommands) {
    // Each hostile value goes through the real shell under templates that
    // leave the placeholder bare, single-quoted and double-quoted: the
    // command must see exactly the value, and nothing inside it may run.
    const fs::path injected = m_dir.Path() / "injected";
    const std::string touch = "touch '" + injected.string() + "'";
    // The values try to leave each kind of quoting: separators and substitutions for the bare and
    // double-quoted forms, a closing quote of either kind, and characters that the shell would
    // expand. The double space shows whether the value was split into words.
    const std::string values[] = {
        "plain",
        "",
        "two  words",
        "; " + touch,
        "$(" + touch + ")",
        "`" + touch + "`",
        "' ; " + touch + " ; '",
        "\" ; " + touch + " ; \"",
        "a'b\"c\\d$HOME*?[x]",
        "%s %w",  // a value never brings in another placeholder
    };
    const fs::path expected = m_dir.Path() / "expected";
    const fs::path matched = m_dir.Path() / "matched";
    for (const std::string& value : values) {
        SCOPED_TRACE(value);
        // The expected value reaches the shell through a file, so the comparison does not depend
        // on the quoting under test. $(cat ...) drops trailing newlines, so a value ending in one
        // could not be compared this way.
        std::ofstream(expected, std::ios::binary) << value;
        for (const std::string& templ :
             {std::string("v=%s"), std::string("v='%s'"), std::string("v=\"%s\"")}) {
            SCOPED_TRACE(templ);
            // A marker left by the previous template would make this round pass whatever the
            // command did.
            fs::remove(matched);
            const std::string command = templ + "; [ \"$v\" = \"$(cat '" + expected.string() +
                                        "')\" ] && touch '" + matched.string() + "'";
            RunNotifyCommand(command, {{"%s", value}, {"%w", "wallet"}});
            EXPECT_TRUE(fs::exists(matched)) << BuildNotifyCommand(command, {{"%s", value}}).script;
        }
        EXPECT_FALSE(fs::exists(injected));
    }
    const NotifyCommand built =
        BuildNotifyCommand("a %s '%w' \"%s\" \\%x", {{"%s", "1"}, {"%w", "2"}});
    // The script holds only numbered parameters; the values travel in args, in the order of the
    // pairs. In '%w' the single quote is closed, "${2}" inserted and the quote reopened, hence the
    // empty '' on both sides. A repeated %s reuses ${1}, and the unknown %x stays with its
    // backslash.
    EXPECT_EQ(built.script, "a \"${1}\" ''\"${2}\"'' \"${1}\" \\%x");
    EXPECT_EQ(built.args, (std::vector<std::string>{"1", "2"}));
}

TEST_F(DataDirTest, CopyrightText) {
    // One line for a range that starts in 2020; the range from 2011 gets a second line whose start
    // year becomes 2009.
    EXPECT_EQ(CopyrightText("2020-2024 "), "2020-2024 The Tarnvale developers");
    EXPECT_EQ(CopyrightText("2011-2024 "),
              "2011-2024 The Tarnvale developers\n2009-2024 The Fenmoor developers");
}

TEST_F(DataDirTest, ProcessEnvironment) {
    SetupProcessEnvironment();
    EXPECT_TRUE(SetupNetworkStack());
    EXPECT_GE(CountProcessorCores(), 1);
    EXPECT_GT(ProcessStartTime(), 1600000000);
    // Equality is allowed, as the process may have started within the current second.
    EXPECT_LE(ProcessStartTime(), time(nullptr));
}
