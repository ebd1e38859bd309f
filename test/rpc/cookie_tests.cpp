/*
 * Exercises the RPC authentication cookie on a real file system: writing, reading back, replacing
 * and deleting it, with links planted at its names, and with its path set by an option. The
 * fixture points the process-wide arguments and network selection at a scratch directory, and
 * resets them around each test so that no path leaks into the next one.
 */
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <rpc/request.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>

namespace {

// Reads in binary so the bytes compare exactly. A file that cannot be opened reads as an empty
// string.
std::string FileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A regtest data directory in a scratch directory.
class CookieTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        SelectBaseNetwork(ChainBaseParams::REGTEST);
        // The data directory path is cached, so the cache is dropped after the option and network
        // change; otherwise an earlier path could still be used.
        ClearDataDirectoryCache();
        m_netdir = m_dir.Path() / "regtest";
        fs::create_directories(m_netdir);
    }
    // Runs before the members are destroyed, so the global settings stop naming the scratch
    // directory while it still exists.
    void TearDown() override { Reset(); }
    static void Reset() {
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        SelectBaseNetwork(ChainBaseParams::MAIN);
        ClearDataDirectoryCache();
    }
    ScratchDir m_dir;
    fs::path m_netdir;
};

TEST_F(CookieTest, NewOwnerOnlyCookieAtEveryWriteAndGoneAfterDelete) {
    LogCapture capture;
    std::string first;
    ASSERT_TRUE(WriteAuthCookie(&first));
    const fs::path path = m_netdir / ".cookie";
    EXPECT_EQ(AuthCookiePath(), path);
    EXPECT_EQ(AuthCookiePath(true), m_netdir / ".cookie.tmp");

    EXPECT_EQ(FileText(path), first);
    // The length is 10 for "__cookie__", 1 for the colon and 64 hex digits.
    EXPECT_EQ(first.size(), 75u);
    EXPECT_TRUE(std::regex_match(first, std::regex("^__cookie__:[0-9a-f]{64}$"))) << first;
    struct stat st {};
    // lstat describes the name itself, so a link here would not pass with its target's mode.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(AuthCookiePath(true)));

    std::string read;
    ASSERT_TRUE(ReadAuthCookie(&read));
    EXPECT_EQ(read, first);

    std::string second;
    ASSERT_TRUE(WriteAuthCookie(&second));
    // A second write must make a new secret, not reuse the file already there.
    EXPECT_NE(second, first);
    EXPECT_EQ(FileText(path), second);

    DeleteAuthCookie();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(ReadAuthCookie(&read));
    DeleteAuthCookie();  // a missing file is fine and logs nothing

    const std::string log = capture.NewText();
    EXPECT_NE(log.find("Generated RPC authentication cookie " + fs::PathToString(path)),
              std::string::npos);
    // Skipping 11 characters drops "__cookie__:" and leaves the 64 secret digits to search for.
    EXPECT_EQ(log.find(second.substr(11)), std::string::npos) << "the secret reached the log";
    EXPECT_EQ(log.find("Unable to remove"), std::string::npos);
}

TEST_F(CookieTest, PlantedLinksAreNeverFollowed) {
    // Links at both names point at a victim file the node must not touch.
    const fs::path victim = m_dir.Path() / "victim";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // mode is set and the links are made.
    std::ofstream(victim) << "precious";
    ::chmod(victim.c_str(), 0644);
    fs::create_symlink(victim, m_netdir / ".cookie.tmp");
    fs::create_symlink(victim, m_netdir / ".cookie");

    std::string cookie;
    ASSERT_TRUE(WriteAuthCookie(&cookie));
    EXPECT_EQ(FileText(victim), "precious");
    struct stat st {};
    // stat is used on the victim to show that the cookie's owner-only mode was not applied through
    // a link: 0644 must survive.
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_FALSE(fs::is_symlink(m_netdir / ".cookie"));
    EXPECT_EQ(FileText(m_netdir / ".cookie"), cookie);

    // Deleting removes the cookie the node wrote, never a file behind a link.
    fs::remove(m_netdir / ".cookie");
    fs::create_symlink(victim, m_netdir / ".cookie");
    DeleteAuthCookie();
    EXPECT_EQ(FileText(victim), "precious");
}

TEST_F(CookieTest, AbsoluteOptionAndUnwritableDirectory) {
    const fs::path elsewhere = m_dir.Path() / "other";
    fs::create_directories(elsewhere);
    gArgs.ForceOption("-rpccookiefile", fs::PathToString(elsewhere / "auth"));
    EXPECT_EQ(AuthCookiePath(true), elsewhere / "auth.tmp");
    std::string cookie;
    ASSERT_TRUE(WriteAuthCookie(&cookie));
    EXPECT_EQ(FileText(elsewhere / "auth"), cookie);

    // The parent directory "missing" is not created, so opening the file fails. The caller's
    // string must then keep its old value instead of receiving a cookie that is not on disk.
    gArgs.ForceOption("-rpccookiefile", fs::PathToString(m_dir.Path() / "missing" / "auth"));
    LogCapture capture;
    std::string untouched = "kept";
    EXPECT_FALSE(WriteAuthCookie(&untouched));
    EXPECT_EQ(untouched, "kept");
    EXPECT_NE(capture.NewText().find("Unable to open cookie authentication file"),
              std::string::npos);
}

}  // namespace
