// The configuration file and the settings file as the option registry reads
// and writes them.

#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

// The flags decide what the parser refuses. -port and -wallet are OPTION_NETWORK_ONLY, so a value
// outside any section does not count on test or regtest. -mempoolreplacement has no flags, so its
// negation is an error. -rpcpassword is OPTION_SENSITIVE, so a # on its line is one too. Changing
// a flag here changes what the tables below must expect.
void RegisterTestOptions(ArgsManager& args) {
    args.RegisterOption("-port=<port>", "", OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption("-foo", "", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-mempoolreplacement", "", 0, CAT_RELAY);
    args.RegisterOption("-rpcpassword=<pw>", "", OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption("-includeconf=<file>", "", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-conf=<file>", "", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-settings=<file>", "", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-wallet=<name>", "", OPTION_ANY | OPTION_NETWORK_ONLY, CAT_WALLET);
    RegisterChainSelectionOptions(args);
}

// Writes the values as JSON with a ';' after each, so that type and count both show: the text "1"
// gives "1"; with its quotes, a negated negation gives true; without them, an empty text gives "";
// and an option with no value gives an empty string.
std::string Values(const ArgsManager& args, const std::string& name) {
    std::string text;
    for (const util::SettingValue& v : args.GetOptionSettingsList(name)) text += v.write() + ";";
    return text;
}

// googletest builds a new fixture for each test, so m_args starts with the test options and no
// values. Within one test it is shared between Parse calls; tables whose cases must not see each
// other's values make their own ArgsManager instead.
class ConfigStreamTest : public ::testing::Test {
protected:
    ConfigStreamTest() { RegisterTestOptions(m_args); }

    // The name "my.conf" is not opened. It is the label that comes back as m_file in the unknown
    // sections. With `ignore` set, unknown keys are logged and skipped instead of failing the
    // parse.
    [[nodiscard]] bool Parse(const std::string& text, std::string& error, bool ignore = false) {
        std::istringstream stream(text);
        return m_args.ParseConfigStream(stream, "my.conf", error, ignore);
    }

    ArgsManager m_args;
};

// A comment and the blanks around name and value are cut, and the split is at the first '=', so
// foo=a=b gives a=b. A negation drops the values before it: foo=1, nofoo=1, foo=3 leaves 3.
// nofoo=0 is a double negation and gives true. In the last case -port is network-only, so on test
// the port=1 outside the section is passed over and 2 is left.
TEST_F(ConfigStreamTest, Lines) {
    const struct {
        const char* text;
        const char* name;
        const char* values;
        // The section selected after the parse. The same text can give different results: a port
        // under [test] is found for test and absent for main.
        const char* network;
    } cases[] = {
        {"port = 8333   # comment\n", "-port", R"("8333";)", "main"},
        {"\t port=\r\n", "-port", R"("";)", "main"},
        {"foo=a=b\n", "-foo", R"("a=b";)", ""},
        {"foo=1\nfoo=2", "-foo", R"("1";"2";)", ""},
        {"foo=1\nnofoo=1\nfoo=3\n", "-foo", R"("3";)", ""},
        {"nofoo=0\n", "-foo", "true;", ""},
        {"# only a comment\n\n   \n", "-foo", "", ""},
        {"[test]\nport=1\n", "-port", R"("1";)", "test"},
        {"test.port=1\n", "-port", R"("1";)", "test"},
        {"[test]\nport=1\n", "-port", "", "main"},
        {"[test]\n[main]\nport=2\n", "-port", R"("2";)", "main"},
        {"port=1\n[test]\nport=2\n", "-port", R"("2";)", "test"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new registry for each case, since values left from an earlier row would show up in the
        // list compared below.
        ArgsManager args;
        RegisterTestOptions(args);
        std::istringstream stream(c.text);
        std::string error;
        ASSERT_TRUE(args.ParseConfigStream(stream, "my.conf", error)) << error;
        // Parsing files values under their sections; the network chosen here decides which of them
        // the lookup sees, so it has to be set before Values.
        args.SetNetworkSection(c.network);
        EXPECT_EQ(Values(args, c.name), c.values);
    }
}

// Syntax errors carry a line number that counts blank and comment lines too, so the fourth line of
// the first case is reported as 4. Errors about a key carry its full name with the section, as in
// test.bogus. The noport=1 hint needs a name that begins with "no"; a lone n gets the plain
// message.
TEST_F(ConfigStreamTest, Errors) {
    const struct {
        const char* text;
        const char* error;
    } cases[] = {
        {"foo=1\n\n# c\n-port=1\n",
         "parse error on line 4: -port=1, options in configuration file must be specified "
         "without leading -"},
        {"noport\n",
         "parse error on line 1: noport, if you intended to specify a negated option, use "
         "noport=1 instead"},
        {"port\n", "parse error on line 1: port"},
        {"n\n", "parse error on line 1: n"},
        {"[test\n", "parse error on line 1: [test"},
        {"foo=1\nrpcpassword=ab#cd\n",
         "parse error on line 2, using # in rpcpassword can be ambiguous and should be avoided"},
        {"[test]\nrpcpassword=x #c\n",
         "parse error on line 2, using # in rpcpassword can be ambiguous and should be avoided"},
        {"nomempoolreplacement=1\n",
         "Negating of -mempoolreplacement is meaningless and therefore forbidden"},
        {"bogus=1\n", "Invalid configuration value bogus"},
        {"[test]\nbogus=1\n", "Invalid configuration value test.bogus"},
        {"main.test.port=1\n", "Invalid configuration value main.test.port"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(Parse(c.text, error));
        EXPECT_EQ(error, c.error);
    }

    std::string error;
    // The accepted counterparts of two cases above: a password without #, and
    // mempoolreplacement=0, which is an ordinary value and not a negation, so the missing flags do
    // not matter.
    EXPECT_TRUE(Parse("rpcpassword=abcd\nmempoolreplacement=0\n", error)) << error;
    EXPECT_EQ(m_args.GetStringArg("-rpcpassword", ""), "abcd");
}

// Two stages fail differently. The text is first split into keys as a whole, and a bad line there
// discards them; the keys are then stored in order, and a bad one stops the storing where it
// stands.
TEST_F(ConfigStreamTest, FailuresKeepWhatCameBefore) {
    std::string error;
    // A syntax error stores nothing of the file.
    EXPECT_FALSE(Parse("foo=1\n[foo]\nbad line\n", error));
    EXPECT_FALSE(m_args.IsOptionSet("-foo"));
    ASSERT_EQ(m_args.UnknownSections().size(), 1u);
    // A bad key keeps the values stored before it.
    EXPECT_FALSE(Parse("foo=1\nbogus=2\nport=3\n", error));
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "1");
    // On main a network-only option is also read from outside the sections, so -port can be unset
    // here only because port=3 stood after the bad key and was not stored.
    m_args.SetNetworkSection("main");
    EXPECT_FALSE(m_args.IsOptionSet("-port"));
}

TEST_F(ConfigStreamTest, IgnoredUnknownKeysAreLogged) {
    // The capture has to exist before the parse, whose log line it is to catch.
    LogCapture log;
    std::string error;
    EXPECT_TRUE(Parse("bogus=1\nfoo=2\n", error, /*ignore=*/true)) << error;
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "2");
    EXPECT_NE(log.Text().find("Ignoring unknown configuration value bogus\n"), std::string::npos);
}

TEST_F(ConfigStreamTest, SectionsAndNetworkOnlyOptions) {
    std::string error;
    ASSERT_TRUE(Parse("foo=1\n[foo]\n\nfoo=2\n[test]\nfoo=3\nregtest.foo=4\nbar.baz=5\n", error,
                      /*ignore=*/true))
        << error;
    // Within [test], "regtest.foo" and "bar.baz" are keys of the sections
    // "test.regtest" and "test.bar", which name no network.
    std::vector<std::tuple<std::string, std::string, int>> unknown;
    // [test] is missing from the expected list because it names a network; a section is reported
    // for an unknown name even when its keys, such as foo, are known.
    for (const ConfigSection& s : m_args.UnknownSections()) {
        unknown.emplace_back(s.m_name, s.m_file, s.m_line);
    }
    EXPECT_EQ(
        unknown,
        (std::vector<std::tuple<std::string, std::string, int>>{
            {"foo", "my.conf", 2}, {"test.regtest", "my.conf", 7}, {"test.bar", "my.conf", 8}}));

    const struct {
        const char* config;
        std::vector<std::string> arguments;
        const char* network;
        // Network-only options whose one setting lies outside the sections, where the selected
        // network does not look. A value in the network's own section, one on the command line or
        // a negation takes the option off the list. Main and the empty network have no such
        // restriction, and -foo is not network-only.
        std::set<std::string> unsuitable;
    } cases[] = {
        {"port=1\n", {}, "test", {"-port"}},
        {"port=1\nwallet=w\n", {}, "regtest", {"-port", "-wallet"}},
        {"port=1\n", {}, "main", {}},
        {"port=1\n", {}, "", {}},
        {"port=1\n[test]\nport=2\n", {}, "test", {}},
        {"port=1\n", {"-port=2"}, "test", {}},
        {"noport=1\n", {}, "test", {}},
        {"foo=1\n", {}, "test", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " @" + c.network);
        ArgsManager args;
        RegisterTestOptions(args);
        // The first entry stands for the program name and is not read as an option. The other
        // pointers refer to strings in c.arguments, which outlive the parse.
        std::vector<const char*> argv{"tarnvaled"};
        for (const std::string& a : c.arguments) argv.push_back(a.c_str());
        ASSERT_TRUE(args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error));
        std::istringstream stream(c.config);
        ASSERT_TRUE(args.ParseConfigStream(stream, "my.conf", error)) << error;
        args.SetNetworkSection(c.network);
        EXPECT_EQ(args.UnsuitableSectionArgs(), c.unsuitable);
        // An option reported as unsuitable must also read as unset; otherwise the warning would
        // name a value that is in effect after all.
        if (c.unsuitable.count("-port")) {
            EXPECT_FALSE(args.IsOptionSet("-port"));
        }
    }
}

// Binary mode keeps the bytes exactly as given, which the comparisons of whole files need. The
// stream does not create directories and a failed open goes unreported, so the parent directory
// must exist before the call. The file is closed on return, ready for the code under test.
void WriteFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A missing file reads as an empty string, just like an empty one, so a comparison with non-empty
// text also shows that the file is there.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A scratch data directory in gArgs (which the path functions consult) and
// a fresh registry for the values under test.
class DiskTest : public ::testing::Test {
protected:
    // The order matters: the reset comes first because it would wipe the -datadir forced after it,
    // and the cached directory is dropped after the change so that the next path is worked out
    // from the new one. Selecting REGTEST puts the settings file in the "regtest" subdirectory
    // that the tests expect.
    DiskTest() {
        ResetGlobal();
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        ClearDataDirectoryCache();
        SelectBaseNetwork(ChainBaseParams::REGTEST);
        RegisterTestOptions(m_args);
    }
    // This body runs before the members are destroyed, so gArgs lets go of the scratch path while
    // m_dir still exists, and later tests do not inherit it.
    ~DiskTest() override {
        ResetGlobal();
        ClearDataDirectoryCache();
    }

    static void ResetGlobal() {
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s = util::SettingsStore{}; });
    }

    // A parse replaces the command-line values of the one before, and the tables rely on it:
    // -noincludeconf from one case must be gone in the next. The assertion ends this helper alone,
    // so after a failure the calling test still runs on.
    void ParseOk(std::vector<std::string> arguments) {
        std::vector<const char*> argv{"tarnvaled"};
        for (const std::string& a : arguments) argv.push_back(a.c_str());
        std::string error;
        ASSERT_TRUE(m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error))
            << error;
    }

    const fs::path& Dir() const { return m_dir.Path(); }

    ScratchDir m_dir;
    ArgsManager m_args;
};

// Without -conf, an absent default file is no error: the read succeeds and stores nothing. The
// store is checked directly, as asking for single options could miss an entry.
TEST_F(DiskTest, MissingConfigurationFile) {
    std::string error;
    EXPECT_TRUE(m_args.ReadConfigFilesFromDisk(error)) << error;
    EXPECT_TRUE(
        m_args.WithSettingsLocked([](util::SettingsStore& s) { return s.config_values.empty(); }));
}

TEST_F(DiskTest, IncludesOneLevelDeep) {
    WriteFile(Dir() / "tarnvale.conf",
              "foo=main\nincludeconf=a.conf\n[regtest]\nincludeconf=b.conf\n");
    WriteFile(Dir() / "a.conf", "foo=a\nincludeconf=c.conf\n");
    WriteFile(Dir() / "b.conf", "foo=b\n");
    WriteFile(Dir() / "c.conf", "foo=c\n");
    // Selects the network whose section counts; without it the includeconf=b.conf under [regtest]
    // would not be followed.
    ParseOk({"-regtest"});

    LogCapture log;
    // The warning about the nested include goes to standard error, while the names of the included
    // files go to the log, so both are captured.
    testing::internal::CaptureStderr();
    std::string error;
    ASSERT_TRUE(m_args.ReadConfigFilesFromDisk(error)) << error;
    const std::string err = testing::internal::GetCapturedStderr();
    // The network's section's includes are read before the default section's.
    EXPECT_EQ(Values(m_args, "-foo"), R"("main";"b";"a";)");
    // A single read takes the first value in the list, so the main file wins over its includes,
    // and b.conf over a.conf. No "c" is in the list, since the include inside a.conf was refused.
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "main");
    EXPECT_EQ(err,
              "warning: -includeconf cannot be used from included files; ignoring "
              "-includeconf=c.conf\n");
    const std::string logged = log.Text();
    EXPECT_NE(logged.find("Included configuration file b.conf\n"), std::string::npos);
    EXPECT_NE(logged.find("Included configuration file a.conf\n"), std::string::npos);
}

TEST_F(DiskTest, IncludeNegationsAndFailures) {
    const fs::path absolute = Dir() / "abs.conf";
    // The port serves as a marker: it can be read back only if this file was included.
    WriteFile(absolute, "port=7\n");
    WriteFile(Dir() / "custom.conf", "foo=1\nincludeconf=" + fs::PathToString(absolute) + "\n");
    const struct {
        std::string main_file;
        std::vector<std::string> arguments;
        bool ok;
        std::string error;
        // The value -foo must have after the read, also after a failed one. A missing include or a
        // clash of networks is found once the main file is stored, so foo stays 1; a syntax error
        // stores nothing, so it is empty.
        const char* foo;
    } cases[] = {
        {"foo=1\nincludeconf=missing.conf\nnoincludeconf=1\n", {}, true, "", "1"},
        {"foo=1\nincludeconf=" + fs::PathToString(absolute) + "\n",
         {"-noincludeconf"},
         true,
         "",
         "1"},
        {"foo=1\nincludeconf=missing.conf\n",
         {},
         false,
         "Failed to include configuration file missing.conf",
         "1"},
        {"foo=1\ntestnet=1\n",
         {"-regtest"},
         false,
         "Invalid combination of -regtest, -signet, -testnet and -chain. Can use at most one.",
         "1"},
        {"foo=1\nbad\n", {}, false, "parse error on line 2: bad", ""},
        {"", {"-conf=custom.conf"}, true, "", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.main_file);
        WriteFile(Dir() / "tarnvale.conf", c.main_file);
        ParseOk(c.arguments);
        std::string error;
        // Each read starts by dropping the configuration values of the last one. The case with the
        // bad line depends on this: the case before it left foo at 1, yet an empty value is
        // expected.
        EXPECT_EQ(m_args.ReadConfigFilesFromDisk(error), c.ok);
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(m_args.GetStringArg("-foo", ""), c.foo);
    }
    // The included absolute file was read for -conf=custom.conf only.
    m_args.SetNetworkSection("main");
    // Main is selected because -port is network-only and abs.conf sets it outside any section; on
    // another network it would read as unset.
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "7");
}

TEST_F(DiskTest, ConfigurationNamesAMissingDataDirectory) {
    // The check reads gArgs, so this case runs on it.
    if (!gArgs.GetOptionFlags("-datadir")) {
        // gArgs is shared by the whole test program, so the option may be registered already;
        // hence the check before this and before -conf.
        gArgs.RegisterOption("-datadir=<dir>", "", OPTION_ANY, CAT_GENERAL);
    }
    if (!gArgs.GetOptionFlags("-conf")) {
        gArgs.RegisterOption("-conf=<file>", "", OPTION_ANY, CAT_GENERAL);
    }
    const fs::path conf = Dir() / "given.conf";
    const std::string missing = fs::PathToString(Dir() / "missing");
    WriteFile(conf, "datadir=" + missing + "\n");
    // Removes the -datadir that the constructor forced, so that the value from given.conf is the
    // one the check finds. The registrations must survive this, as the parse below needs them. The
    // path given to -conf is absolute and so does not depend on a data directory.
    ResetGlobal();
    const std::string conf_arg = "-conf=" + fs::PathToString(conf);
    const char* argv[] = {"tarnvaled", conf_arg.c_str()};
    std::string error;
    ASSERT_TRUE(gArgs.ParseCommandLine(2, argv, error)) << error;
    EXPECT_FALSE(gArgs.ReadConfigFilesFromDisk(error));
    EXPECT_EQ(error, "specified data directory \"" + missing + "\" does not exist.");

    // The same file with a directory that exists, to show that the refusal came from the missing
    // directory and not from setting datadir in the file.
    WriteFile(conf, "datadir=" + fs::PathToString(Dir()) + "\n");
    error.clear();
    EXPECT_TRUE(gArgs.ReadConfigFilesFromDisk(error)) << error;
}

TEST_F(DiskTest, SettingsFileStartUp) {
    const fs::path path = Dir() / "regtest" / "settings.json";
    std::string error;

    // No file: start-up succeeds and writes the empty object.
    ASSERT_TRUE(m_args.InitSettingsFile(error)) << error;
    EXPECT_EQ(ReadFile(path), "{\n   }\n");
    // The file is written under the .tmp name and then renamed, so after a success no temporary
    // file is left.
    EXPECT_FALSE(fs::exists(Dir() / "regtest" / "settings.json.tmp"));

    // Entries are kept as written, unknown ones included, and take part in
    // the precedence.
    WriteFile(path, R"({"wallet": ["a", "b"], "foo": "5", "zzz": 1})");
    LogCapture log;
    ASSERT_TRUE(m_args.InitSettingsFile(error)) << error;
    EXPECT_NE(log.Text().find("Ignoring unknown rw_settings value zzz\n"), std::string::npos);
    // Start-up writes the file back in its own layout with the keys sorted: foo comes before
    // wallet although it was given after it.
    EXPECT_EQ(ReadFile(path),
              "{\n    \"foo\": \"5\",\n    \"wallet\": [\n     \"a\",\n     \"b\"\n    ],\n"
              "    \"zzz\": 1\n   }\n");
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "5");
    ParseOk({"-wallet=c"});
    // For a list, the command line adds to the settings file and comes first: c, then a and b. For
    // a single value, as with -foo below, the command line's value is taken instead of the file's.
    EXPECT_EQ(m_args.GetStringList("-wallet"), (std::vector<std::string>{"c", "a", "b"}));
    ParseOk({"-foo=1"});
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "1");

    // A run-time change.
    m_args.WithSettingsLocked([](util::SettingsStore& s) { s.rw_settings.erase("zzz"); });
    // The erase above changed the store in memory; the file follows only with this write.
    EXPECT_TRUE(m_args.WriteSettingsToDisk());
    EXPECT_EQ(ReadFile(path).find("zzz"), std::string::npos);
}

TEST_F(DiskTest, SettingsFileErrors) {
    const fs::path path = Dir() / "regtest" / "settings.json";
    const std::string shown = fs::PathToString(path);
    // Nothing has asked for the settings path yet, so the network's directory must be made here,
    // or WriteFile would write nothing.
    fs::create_directories(path.parent_path());
    const struct {
        const char* contents;
        std::string error;
    } cases[] = {
        {"", "Failed loading settings file:\n- Unable to parse settings file " + shown + "\n"},
        {"{\"a\": ",
         "Failed loading settings file:\n- Unable to parse settings file " + shown + "\n"},
        {"[1]", "Failed loading settings file:\n- Found non-object value [1] in settings file " +
                    shown + "\n"},
        // Values of a known option that no reader takes (each threw at the
        // option's first read, naming neither the file nor the option).
        {R"({"foo": {"a": 1}})",
         "Failed loading settings file:\n- Found value {\"a\":1} for foo, "
         "which no option takes, in settings file " +
             shown + "\n"},
        {R"({"foo": [["1"]]})",
         "Failed loading settings file:\n- Found value [[\"1\"]] for foo, "
         "which no option takes, in settings file " +
             shown + "\n"},
        {R"({"foo": 1.5})",
         "Failed loading settings file:\n- Found value 1.5 for foo, which no "
         "option takes, in settings file " +
             shown + "\n"},
        {R"({"foo": 1e30})",
         "Failed loading settings file:\n- Found value 1e30 for foo, which no "
         "option takes, in settings file " +
             shown + "\n"},
        {R"({"foo": ["1", 2.5]})",
         "Failed loading settings file:\n- Found value [\"1\",2.5] for "
         "foo, which no option takes, in settings file " +
             shown + "\n"},
        // Last: the values it keeps are looked at below.
        {R"({"foo": "1", "foo": "2", "port": 3, "port": 4})",
         "Failed loading settings file:\n- Found duplicate key foo in settings file " + shown +
             "\n- Found duplicate key port in settings file " + shown + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        WriteFile(path, c.contents);
        std::string error;
        EXPECT_FALSE(m_args.InitSettingsFile(error));
        // The whole text is compared, so a file with two faults must list both: the duplicate foo
        // and the duplicate port each get a line under a single heading.
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(ReadFile(path), c.contents);  // never rewritten after a failed read
    }
    // The first of two values is the one kept.
    EXPECT_EQ(m_args.GetStringArg("-foo", ""), "1");
    // Values every reader of some option takes, and anything under an
    // unknown key (a later version may know it), load.
    for (const char* contents : {R"({"foo": 5, "zzz": {"later": [1.5]}})", R"({"foo": ["1", 2]})",
                                 R"({"foo": null})", R"({"foo": false})"}) {
        SCOPED_TRACE(contents);
        WriteFile(path, contents);
        std::string error;
        // The load check is about the kind of value: the list with 2 passes where the one with 2.5
        // failed above, and the 1.5 under zzz passes because no known option has that key.
        EXPECT_TRUE(m_args.InitSettingsFile(error)) << error;
    }
}

// Values some option takes, but not the reader of this one: the reader
// names the key and the file, wherever it reads first.
TEST_F(DiskTest, SettingsValueItsReaderDoesNotTake) {
    const fs::path path = Dir() / "regtest" / "settings.json";
    const std::string shown = fs::PathToString(path);
    fs::create_directories(path.parent_path());
    const struct {
        const char* contents;
        // Chooses the reader: GetStringList when true, GetFlagArg when false. The two accept
        // different values, and the end of the message says which.
        bool list;
        std::string error;
    } cases[] = {
        {R"({"foo": [1, 2]})", true,
         "Found value 1 for foo in settings file " + shown + ", where -foo takes texts"},
        {R"({"foo": 7})", true,
         "Found value 7 for foo in settings file " + shown + ", where -foo takes texts"},
        {R"({"foo": -0})", true,
         "Found value -0 for foo in settings file " + shown + ", where -foo takes texts"},
        {R"({"foo": ["alice", 7]})", true,
         "Found value 7 for foo in settings file " + shown + ", where -foo takes texts"},
        {R"({"foo": 1})", false,
         "Found value 1 for foo in settings file " + shown +
             ", where -foo takes true, false or a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents);
        WriteFile(path, c.contents);
        std::string error;
        // Loading must succeed here, because the values are of a kind that some option takes; the
        // error belongs to the read below.
        ASSERT_TRUE(m_args.InitSettingsFile(error)) << error;
        try {
            if (c.list) {
                (void)m_args.GetStringList("-foo");
            } else {
                (void)m_args.GetFlagArg("-foo", false);
            }
            // Reached only if the reader returned instead of throwing.
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            // The message names the single offending value, not the list around it: ["alice", 7]
            // is reported as 7, and -0 appears as it was written.
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST_F(DiskTest, FailedWriteNeverReplacesTheSettingsFile) {
    const fs::path dir = Dir() / "regtest";
    fs::create_directories(dir);
    // Laid out just as the writer lays it out, so the write at start-up leaves the bytes unchanged
    // and later comparisons can detect a replacement.
    const std::string good = "{\n    \"foo\": \"1\"\n   }\n";
    WriteFile(dir / "settings.json", good);
    std::string error;
    ASSERT_TRUE(m_args.InitSettingsFile(error)) << error;
    EXPECT_EQ(ReadFile(dir / "settings.json"), good);

    // A full disk under the temporary file: the write fails, the good file
    // stays.
    if (fs::exists("/dev/full")) {
        // The writer opens the .tmp name and follows the link to /dev/full, where writes fail for
        // lack of space. The error therefore names the temporary file, and the rename is not
        // reached.
        fs::create_symlink("/dev/full", dir / "settings.json.tmp");
        m_args.WithSettingsLocked([](util::SettingsStore& s) { s.rw_settings["foo"] = "2"; });
        std::vector<std::string> errors;
        EXPECT_FALSE(m_args.WriteSettingsToDisk(&errors));
        EXPECT_EQ(errors, std::vector<std::string>{"Error: Unable to write settings file " +
                                                   fs::PathToString(dir / "settings.json.tmp")});
        EXPECT_EQ(ReadFile(dir / "settings.json"), good);
        // Removes the link itself, not the device it points to.
        fs::remove(dir / "settings.json.tmp");
    }

    // The rename fails when the settings file's name is a directory.
    const fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked / "inside");
    // A relative name is resolved within the network's directory, so this is the directory made
    // above, and a file cannot be renamed over a directory.
    ParseOk({"-settings=blocked.json"});
    std::vector<std::string> errors;
    EXPECT_FALSE(m_args.WriteSettingsToDisk(&errors));
    EXPECT_EQ(errors, std::vector<std::string>{"Failed renaming settings file " +
                                               fs::PathToString(dir / "blocked.json.tmp") + " to " +
                                               fs::PathToString(blocked) + "\n"});
    // After a failed rename the finished temporary file stays on disk.
    EXPECT_TRUE(fs::exists(dir / "blocked.json.tmp"));

    // Errors without a list go to the log.
    LogCapture log;
    EXPECT_FALSE(m_args.WriteSettingsToDisk());
    EXPECT_NE(log.Text().find("Failed renaming settings file "), std::string::npos);
}

TEST_F(DiskTest, SettingsPaths) {
    const struct {
        std::vector<std::string> arguments;
        bool enabled;
        fs::path path;
    } cases[] = {
        {{}, true, Dir() / "regtest" / "settings.json"},
        {{"-settings=other.json"}, true, Dir() / "regtest" / "other.json"},
        {{"-settings=/tmp/abs.json"}, true, "/tmp/abs.json"},
        {{"-nosettings"}, false, {}},
    };
    for (const auto& c : cases) {
        ParseOk(c.arguments);
        fs::path path;
        fs::path temp;
        EXPECT_EQ(m_args.GetSettingsPath(&path), c.enabled);
        // The return value tells whether there is a settings file at all. When it is false the
        // paths are not looked at, as the loop goes on to the next case.
        EXPECT_EQ(m_args.GetSettingsPath(&temp, /*temp=*/true), c.enabled);
        if (!c.enabled) continue;
        EXPECT_EQ(path, c.path);
        // The suffix is added to the full name, giving settings.json.tmp, and the directory stays
        // the same, so the later rename does not cross file systems.
        EXPECT_EQ(temp, fs::path(c.path.string() + ".tmp"));
    }

    // Switched off: nothing is read or written, and writing is refused.
    WriteFile(Dir() / "regtest" / "settings.json", R"({"foo": "5"})");
    ParseOk({"-nosettings"});
    std::string error;
    // With the file switched off, start-up and reading both report success without touching it,
    // which is why -foo stays unset although the file holds 5.
    EXPECT_TRUE(m_args.InitSettingsFile(error));
    EXPECT_TRUE(m_args.ReadSettingsFileFromDisk());
    EXPECT_FALSE(m_args.IsOptionSet("-foo"));
    // Writing while switched off is treated as a caller's mistake and throws std::logic_error,
    // unlike a disk failure, which returns false.
    try {
        m_args.WriteSettingsToDisk();
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(),
                     "Attempt to write settings file when dynamic settings are disabled.");
    }
    // A rewrite would show even with the same value, because the writer spreads an object over
    // several lines.
    EXPECT_EQ(ReadFile(Dir() / "regtest" / "settings.json"), R"({"foo": "5"})");
}

}  // namespace
