// AS map files and the -asmap option.
#include <addrman.h>
#include <gtest/gtest.h>
#include <lib/asmap_program.h>
#include <lib/file_bytes.h>
#include <util/datadir.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>

namespace {

using testlib::WriteFileBytes;

// Writes tiny map files into a scratch directory, loads them and checks the returned bits together
// with the logged text. The first test calls LoadAsmapFile directly, where empty bits mean failure
// and the reason appears in the log. The second goes through LoadAsmapOption, which also reports
// an error text, or falls back to /16 bucketing when no map is wanted. That test points the
// process-wide gArgs at its own directory, so the cached data directory has to be cleared after
// each change of the option.
TEST(AsmapFile, LoadedAndChecked) {
    ScratchDir dir;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool ok;
        const char* line;
    } cases[] = {
        {"three zero bytes", {0, 0, 0}, true, "(3 bytes) from disk"},
        {"four zero bytes", {0, 0, 0, 0}, false, "Sanity check of asmap file"},
        {"empty", {}, false, "Sanity check of asmap file"},
        {"a trailing one bit", {0, 0, 0x80}, false, "Sanity check of asmap file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = dir.Path() / "map";
        WriteFileBytes(path, c.bytes);
        LogCapture log;
        const std::vector<bool> bits = LoadAsmapFile(path);
        // For the empty file the bits would be empty whether it was accepted or refused, so the
        // log line below is what shows that the sanity check turned it down.
        EXPECT_EQ(!bits.empty(), c.ok);
        if (c.ok) {
            EXPECT_EQ(bits, testlib::BitsOfBytes(c.bytes));
        }
        EXPECT_NE(log.Text().find(c.line), std::string::npos) << log.Text();
    }
    LogCapture log;
    EXPECT_TRUE(LoadAsmapFile(dir.Path() / "missing").empty());
    EXPECT_NE(log.Text().find("Failed to open asmap file from disk"), std::string::npos);
}

TEST(AsmapOption, StartUpHandling) {
    ScratchDir dir;
    WriteFileBytes(dir.Path() / "good.map", {0, 0, 0});
    WriteFileBytes(dir.Path() / "bad.map", {0, 0, 0, 0});
    WriteFileBytes(dir.Path() / "ip_asn.map", {0, 0, 0});
    // The table's names are relative. The expected error texts hold the full path under this
    // directory, which pins down where such names are resolved.
    gArgs.ForceOption("-datadir", fs::PathToString(dir.Path()));
    ClearDataDirectoryCache();
    struct Case {
        const char* value;  // nullptr: not given
        bool ok;
        std::string text;  // the error, or a log line on success
    } cases[] = {
        {nullptr, true, "Using /16 prefix for IP bucketing"},
        {"", true, "Using asmap version "},
        {"good.map", true, "Using asmap version "},
        {"missing.map", false,
         "Could not find asmap file \"" + fs::PathToString(dir.Path() / "missing.map") + "\""},
        {"bad.map", false,
         "Could not parse asmap file \"" + fs::PathToString(dir.Path() / "bad.map") + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(none)");
        ArgsManager args;
        if (c.value) args.ForceOption("-asmap", c.value);
        // Starting with one bit set means an empty result proves the call cleared the vector
        // instead of leaving it alone.
        std::vector<bool> bits{true};
        bilingual_str error;
        LogCapture log;
        EXPECT_EQ(LoadAsmapOption(args, bits, error), c.ok);
        if (c.ok) {
            EXPECT_NE(log.Text().find(c.text), std::string::npos) << log.Text();
            EXPECT_EQ(bits.empty(), c.value == nullptr);
        } else {
            EXPECT_EQ(error.m_original, c.text);
            EXPECT_TRUE(bits.empty());
        }
    }
    // "-noasmap" is no map, not a file named "0" (a file of that name is
    // there to be picked up by mistake).
    WriteFileBytes(dir.Path() / "0", {0, 0, 0});
    for (const char* given : {"-noasmap"}) {
        SCOPED_TRACE(given);
        ArgsManager args;
        args.RegisterOption("-asmap=<file>", "", OPTION_ANY, CAT_CONNECTION);
        // The first element stands for the program name, so a count of 2 covers one option. Going
        // through the parser exercises the negated form, which ForceOption in the table above does
        // not.
        const char* argv[] = {"tarnvaled", given};
        std::string parse_error;
        ASSERT_TRUE(args.ParseCommandLine(2, argv, parse_error)) << parse_error;
        std::vector<bool> bits{true};
        bilingual_str error;
        LogCapture log;
        EXPECT_TRUE(LoadAsmapOption(args, bits, error));
        EXPECT_TRUE(bits.empty());
        EXPECT_NE(log.Text().find("Using /16 prefix for IP bucketing"), std::string::npos);
    }
    // gArgs and the cached directory outlive this test, so both are changed again here; later
    // tests would otherwise look in this scratch directory.
    gArgs.ForceOption("-datadir", "");
    ClearDataDirectoryCache();
}

}  // namespace
