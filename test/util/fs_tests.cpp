/*
 * Runs the file layer against real files: the translation of stream open modes to stdio mode text,
 * C file opening, the streams, file locks and error texts. Tests that need files make a
 * ScratchDir, fill it through WriteFile or the streams, and read back contents, sizes or stream
 * state. The mode table in the first test explains later results, because a combination with empty
 * text makes a stream's open fail. The lock test also forks, since a lock must hold between
 * processes as well as between objects in one process.
 */
#include <fs.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "scratch_dir.h"

namespace {
using std::ios_base;

// An ASSERT macro returns from this helper only, so the calling test goes on after a failure here.
// Empty text still creates the file, which the lock test relies on.
void WriteFile(const fs::path& p, const std::string& text) {
    FILE* f = fsbridge::OpenCFile(p, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    ASSERT_EQ(std::fclose(f), 0);
}
}  // namespace

TEST(FsBridgeTest, OpenModeStringMapsEveryCombination) {
    const ios_base::openmode in = ios_base::in, out = ios_base::out, trunc = ios_base::trunc,
                             app = ios_base::app, bin = ios_base::binary, ate = ios_base::ate;
    struct Case {
        ios_base::openmode mode;
        const char* text;
    };
    // The at-end flag leaves the text as it is: in with ate gives "r", like in alone. Truncation
    // without out, or together with app, maps to an empty string, and so does a mode that has none
    // of in, out and app.
    const Case cases[] = {
        {out, "w"},
        {out | trunc, "w"},
        {app, "a"},
        {out | app, "a"},
        {in, "r"},
        {in | out, "r+"},
        {in | out | trunc, "w+"},
        {in | app, "a+"},
        {in | out | app, "a+"},
        {out | bin, "wb"},
        {out | trunc | bin, "wb"},
        {app | bin, "ab"},
        {out | app | bin, "ab"},
        {in | bin, "rb"},
        {in | out | bin, "r+b"},
        {in | out | trunc | bin, "w+b"},
        {in | app | bin, "a+b"},
        {in | out | app | bin, "a+b"},
        {in | ate, "r"},
        {out | bin | ate, "wb"},
        {in | trunc, ""},
        {trunc, ""},
        {bin, ""},
        {ios_base::openmode{}, ""},
        {out | trunc | app, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fsbridge::OpenModeString(c.mode), c.text) << "mode " << int(c.mode);
    }
}

TEST(FsBridgeTest, OpenCFileOnUnicodeNamesAndFailures) {
    ScratchDir dir;
    const fs::path name = dir.Path() / fs::PathFromString("Grüße_日本_\xF0\x9F\x98\x80.txt");
    WriteFile(name, "hello");
    EXPECT_TRUE(fs::exists(name));
    EXPECT_EQ(fs::PathToString(name.filename()), "Grüße_日本_\xF0\x9F\x98\x80.txt");
    FILE* f = fsbridge::OpenCFile(name, "r");
    ASSERT_NE(f, nullptr);
    // Zeroed and larger than the five bytes expected, so the text is terminated for the string
    // comparison, and a file that is too long would show up in the count.
    char buf[8] = {};
    EXPECT_EQ(std::fread(buf, 1, sizeof(buf), f), 5u);
    EXPECT_STREQ(buf, "hello");
    std::fclose(f);

    EXPECT_EQ(fsbridge::OpenCFile(dir.Path() / "missing", "r"), nullptr);
    EXPECT_EQ(fsbridge::OpenCFile(name, ""), nullptr);
    try {
        // The byte 0xFF cannot occur in UTF-8, so converting the mode text throws, whereas a
        // missing file or an empty mode gives a null pointer.
        fsbridge::OpenCFile(name, "r\xff");
        ADD_FAILURE() << "no throw";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "wstring_convert::from_bytes");
    }
}

TEST(FsBridgeTest, StreamsReadWriteAppendAndSeekToEnd) {
    ScratchDir dir;
    const fs::path p = dir.Path() / "data.txt";
    {
        fsbridge::ofstream out(p);
        ASSERT_TRUE(out.is_open());
        out << "line one\n";
        out.close();
        EXPECT_FALSE(out.fail());
        EXPECT_FALSE(out.is_open());
    }
    {
        // Append alone is enough for an output stream; the first line must survive this second
        // open.
        fsbridge::ofstream out(p, ios_base::app);
        out << "line two\n";
    }
    fsbridge::ifstream in(p);
    ASSERT_TRUE(in.is_open());
    std::string a, b, c;
    std::getline(in, a);
    std::getline(in, b);
    EXPECT_EQ(a, "line one");
    EXPECT_EQ(b, "line two");
    EXPECT_FALSE(std::getline(in, c));

    // At-end alone opens as "r" and starts at the end.
    fsbridge::ifstream at_end(p, ios_base::ate);
    ASSERT_TRUE(at_end.is_open());
    // Two lines of nine bytes each, newline included, put the end at 18.
    EXPECT_EQ(at_end.tellg(), std::streampos(18));

    // Reopening replaces what was open; truncation empties the file.
    fsbridge::ofstream trunc(p, ios_base::trunc);
    trunc.close();
    EXPECT_EQ(fs::file_size(p), 0u);
}

TEST(FsBridgeTest, FailedOpensLeaveStreamsClosedAndFailed) {
    ScratchDir dir;
    const fs::path existing = dir.Path() / "exists";
    WriteFile(existing, "x");
    struct Case {
        fs::path path;
        ios_base::openmode mode;
    };
    // The second file exists, but in with trunc has no mode text, so the open fails because of the
    // mode and not the path.
    for (const Case& c : {Case{dir.Path() / "missing", ios_base::in},
                          Case{existing, ios_base::in | ios_base::trunc}}) {
        fsbridge::ifstream in(c.path, c.mode);
        EXPECT_FALSE(in.is_open());
        EXPECT_TRUE(in.fail());
        char ch;
        EXPECT_FALSE(in.get(ch));
        // Closing a stream that did not open, even twice, must do no harm.
        in.close();
        in.close();
    }
    fsbridge::ofstream out(dir.Path() / "no" / "such" / "dir");
    EXPECT_FALSE(out.is_open());
    out << "dropped";
    EXPECT_TRUE(out.fail());
    // A failed open of the out stream did not create the file.
    EXPECT_FALSE(fs::exists(dir.Path() / "no"));
}

TEST(FsBridgeTest, WriteFailureShowsInTheStreamState) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Linux lets this device be opened but refuses every write for lack of space. The state is
    // checked after close, so an error that appears only when buffered text is flushed counts too.
    fsbridge::ofstream out("/dev/full");
    ASSERT_TRUE(out.is_open());
    out << "cannot be stored";
    out.close();
    EXPECT_TRUE(out.bad());
}

TEST(FsBridgeTest, FileLockIsExclusivePerLockObject) {
    ScratchDir dir;
    const fs::path p = dir.Path() / ".lock";

    // Taking the lock does not create the file: with no file there, the reason is the text for
    // ENOENT.
    fsbridge::FileLock missing(p);
    EXPECT_FALSE(missing.TryLock());
    EXPECT_EQ(missing.Reason(), std::strerror(ENOENT));

    WriteFile(p, "");
    {
        fsbridge::FileLock first(p);
        EXPECT_TRUE(first.Reason().empty());
        ASSERT_TRUE(first.TryLock());
        // A second object in the same process is refused too, so the lock belongs to the object
        // and not to the process.
        fsbridge::FileLock second(p);
        EXPECT_FALSE(second.TryLock());
        EXPECT_EQ(second.Reason(), std::strerror(EWOULDBLOCK));

        // Another process is refused as well.
        const pid_t pid = fork();
        ASSERT_NE(pid, -1);
        if (pid == 0) {
            fsbridge::FileLock child(p);
            // Leaves by _exit so that the copied process runs neither the destructors nor the
            // remaining tests. Status 0 means that the lock was refused, as it should be.
            _exit(child.TryLock() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Destroying the holder released it.
    fsbridge::FileLock again(p);
    EXPECT_TRUE(again.TryLock());
}

TEST(FsBridgeTest, ErrorTexts) {
    errno = ENOENT;
    EXPECT_EQ(fsbridge::LastSystemErrorText(), std::strerror(ENOENT));
    try {
        [[maybe_unused]] const auto size = fs::file_size("/nonexistent/tarnvale/file");
        ADD_FAILURE() << "no throw";
    } catch (const fs::filesystem_error& e) {
        const std::string text = fsbridge::DescribeFileSystemError(e);
        EXPECT_NE(text.find("/nonexistent/tarnvale/file"), std::string::npos) << text;
    }
}
