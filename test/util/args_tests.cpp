// The option registry: registration, the command line, typed getters,
// forced values, the network choice, help text and the argument log.

#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <util/string.h>
#include <util/system.h>

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// googletest builds a new fixture for each TEST_F, so options, forced values and settings never
// pass from one test to another. Within one test they do: a later ParseOk replaces the command
// line, while forced values and settings entries stay until the test changes them. Tests that loop
// over cases rely on that replacement.
class ArgsTest : public ::testing::Test {
protected:
    // The flags chosen here are what the tests probe. An option missing from this list is refused
    // on the command line as an invalid parameter, so a new case needs its option registered
    // first.
    ArgsTest() {
        m_args.RegisterHelpOptions();
        m_args.RegisterOption("-help-debug", "Show debug options", OPTION_ANY, CAT_DEBUG);
        // Network-only: a value outside any section of the settings text counts for main alone,
        // which the default section test checks with port=1.
        m_args.RegisterOption("-port=<port>", "Listen port", OPTION_ANY | OPTION_NETWORK_ONLY,
                              CAT_CONNECTION);
        m_args.RegisterOption("-addnode=<ip>", "Add a node", OPTION_ANY | OPTION_NETWORK_ONLY,
                              CAT_CONNECTION);
        m_args.RegisterOption("-foo", "A flag", OPTION_ANY, CAT_GENERAL);
        // Flags of 0 leave out the permission to negate. So -nomempoolreplacement is an error, yet
        // -mempoolreplacement=0 is accepted as an ordinary value.
        m_args.RegisterOption("-mempoolreplacement", "Not negatable", 0, CAT_RELAY);
        // The sensitive flag makes the argument log print **** in place of the value.
        m_args.RegisterOption("-rpcpassword=<pw>", "Password", OPTION_ANY | OPTION_SENSITIVE,
                              CAT_RPC);
        m_args.RegisterOption("-includeconf=<file>", "Include", OPTION_ANY, CAT_GENERAL);
        RegisterChainSelectionOptions(m_args);
    }

    // Takes the arguments by value because it puts a program name in front; the parser skips the
    // first entry, so without it the first real option would be lost. One argument thus gives a
    // count of 2. The pointers refer into the local strings, so nothing may be added to them once
    // the pointers are collected.
    [[nodiscard]] bool Parse(std::vector<std::string> arguments, std::string& error) {
        arguments.insert(arguments.begin(), "tarnvaled");
        std::vector<const char*> argv;
        for (const std::string& a : arguments) argv.push_back(a.c_str());
        return m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    }

    // ASSERT_TRUE needs a function returning void, hence this wrapper around Parse. A failed
    // assertion leaves the helper alone; the calling test carries on.
    void ParseOk(const std::vector<std::string>& arguments) {
        std::string error;
        ASSERT_TRUE(Parse(arguments, error)) << error;
    }

    void ReadConfig(const std::string& text) {
        std::istringstream stream(text);
        std::string error;
        ASSERT_TRUE(m_args.ParseConfigStream(stream, "tarnvale.conf", error)) << error;
    }

    ArgsManager m_args;
};

// Names are matched in lower case while values keep theirs: -Port=ABC sets -port to ABC. The first
// equals sign splits name from value, so a=b survives whole, and the last of several values wins.
// A negation stores 0 and a negation of 0 stores 1. In the last case -bogus raises no error
// because x has already ended the options.
TEST_F(ArgsTest, CommandLineForms) {
    const struct {
        std::vector<std::string> arguments;
        const char* name;
        const char* value;  // nullptr: not set
    } cases[] = {
        {{"-TestNet"}, "-testnet", ""},
        {{"/testnet"}, "-testnet", ""},
        {{"/?"}, "-?", ""},
        {{"--port=1"}, "-port", "1"},
        {{"-Port=ABC"}, "-port", "ABC"},
        {{"-port=a=b"}, "-port", "a=b"},
        {{"-port=1", "-port=2"}, "-port", "2"},
        {{"-nofoo"}, "-foo", "0"},
        {{"-nofoo=0"}, "-foo", "1"},
        {{"-foo=1", "-nofoo"}, "-foo", "0"},
        // Option parsing ends at a lone dash and at the first non-option.
        {{"-", "-port=1"}, "-port", nullptr},
        {{"file.dat", "-port=1"}, "-port", nullptr},
        {{"-port=1", "", "-port=2"}, "-port", "1"},
        {{"-port=1", "x", "-bogus"}, "-port", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        ParseOk(c.arguments);
        // An empty expected value and a null one differ: -testnet alone is set, with empty text,
        // so the getter must return that text and not the default.
        EXPECT_EQ(m_args.IsOptionSet(c.name), c.value != nullptr);
        if (c.value) { EXPECT_EQ(m_args.GetStringArg(c.name, "default"), c.value); }
    }
}

// The optional last parameter of the parser receives what follows the options, untouched: after
// getblock, -1 and -port=2 are plain arguments. An empty argument also ends the options, but
// unlike the lone dash it is kept as the first of the rest.
TEST_F(ArgsTest, CommandLineRestAfterTheOptions) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> rest;
    } cases[] = {
        {{}, {}},
        {{"-port=1"}, {}},
        {{"-port=1", "getblock", "-1", "-port=2"}, {"getblock", "-1", "-port=2"}},
        // A lone dash ends the options and is not an argument itself.
        {{"-port=1", "-", "-2", "x"}, {"-2", "x"}},
        {{"-"}, {}},
        {{"", "-port=1"}, {"", "-port=1"}},
    };
    for (const auto& c : cases) {
        // Prints the whole list because one case has no arguments, where front() would be
        // undefined.
        SCOPED_TRACE(testing::PrintToString(c.arguments));
        std::vector<std::string> arguments = c.arguments;
        arguments.insert(arguments.begin(), "tarnvale-cli");
        std::vector<const char*> argv;
        for (const std::string& a : arguments) argv.push_back(a.c_str());
        std::string error;
        // Starts with an entry so that the cases expecting an empty rest prove that the parser
        // clears the vector and does not append to it.
        std::vector<std::string> rest{"left over"};
        ASSERT_TRUE(
            m_args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error, &rest));
        EXPECT_EQ(rest, c.rest);
    }
}

// Messages quote the argument as typed, with its capitals and double dash. For -includeconf the
// order matters: a negation drops the values before it but not those after, so -noincludeconf
// followed by -includeconf=a.conf still fails, while the reverse order is accepted below. The
// double negative -noincludeconf=0 becomes a true value and is reported as 1. Several includes
// give one line apiece in a single message.
TEST_F(ArgsTest, CommandLineErrors) {
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"-bogus=5"}, "Invalid parameter -bogus=5"},
        {{"-Bogus"}, "Invalid parameter -Bogus"},
        {{"-port=1", "--Test.Port=1"}, "Invalid parameter --Test.Port=1"},
        {{"-test.port=1"}, "Invalid parameter -test.port=1"},
        {{"--"}, "Invalid parameter --"},
        {{"-nomempoolreplacement"},
         "Negating of -mempoolreplacement is meaningless and therefore forbidden"},
        {{"-nomempoolreplacement=0"},
         "Negating of -mempoolreplacement is meaningless and therefore forbidden"},
        {{"-noincludeconf", "-includeconf=a.conf"},
         "-includeconf cannot be used from commandline; -includeconf=a.conf\n"},
        {{"-includeconf=a", "-includeconf=b"},
         "-includeconf cannot be used from commandline; -includeconf=a\n"
         "-includeconf cannot be used from commandline; -includeconf=b\n"},
        {{"-noincludeconf=0"}, "-includeconf cannot be used from commandline; -includeconf=1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        std::string error;
        EXPECT_FALSE(Parse(c.arguments, error));
        EXPECT_EQ(error, c.error);
    }

    // Accepted: the option's value 0, and includes cancelled by a negation.
    for (const std::vector<std::string>& ok : std::vector<std::vector<std::string>>{
             {"-mempoolreplacement=0"}, {"-includeconf=a.conf", "-noincludeconf"}}) {
        ParseOk(ok);
    }
}

// A parse first forgets the earlier command line, then stores values as it goes and does not roll
// back on an error.
TEST_F(ArgsTest, ParsingReplacesCommandLineAndKeepsValuesBeforeAFailure) {
    ParseOk({"-port=1", "-foo"});
    ParseOk({"-port=2"});
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "2");
    EXPECT_FALSE(m_args.IsOptionSet("-foo"));

    std::string error;
    // -port=3 is stored before -bogus stops the parse, and -foo behind it is never reached. So
    // after a failure the new port is seen, not the earlier 2.
    EXPECT_FALSE(Parse({"-port=3", "-bogus", "-foo"}, error));
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "3");
    EXPECT_FALSE(m_args.IsOptionSet("-foo"));
}

// The columns are the results of the text, number and flag getters with the defaults dflt, 42 and
// true, then whether the option is negated. Numbers skip leading blanks, stop at the first other
// character and are clamped to 64 bits. A flag is true for empty text and otherwise when its
// number is not 0, so yes and true both read as false. 4294967296 is 2 to the power 32: cut to 32
// bits it would be 0 and the flag false.
TEST_F(ArgsTest, TypedGetters) {
    constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
    constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
    const struct {
        std::vector<std::string> arguments;
        std::string text;
        int64_t number;
        bool flag;
        bool negated;
    } cases[] = {
        {{}, "dflt", 42, true, false},
        {{"-foo"}, "", 0, true, false},
        {{"-foo=0"}, "0", 0, false, false},
        {{"-foo=1"}, "1", 1, true, false},
        {{"-foo=2"}, "2", 2, true, false},
        {{"-foo=-1"}, "-1", -1, true, false},
        {{"-foo= 12abc"}, " 12abc", 12, true, false},
        {{"-foo=yes"}, "yes", 0, false, false},
        {{"-foo=true"}, "true", 0, false, false},
        {{"-foo=99999999999999999999"}, "99999999999999999999", MAX, true, false},
        {{"-foo=-99999999999999999999"}, "-99999999999999999999", MIN, true, false},
        {{"-foo=4294967296"}, "4294967296", 4294967296, true, false},
        {{"-nofoo"}, "0", 0, false, true},
        {{"-nofoo=0"}, "1", 1, true, false},
        {{"-nofoo=abc"}, "1", 1, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.empty() ? "<none>" : c.arguments.front());
        ParseOk(c.arguments);
        EXPECT_EQ(m_args.GetStringArg("-foo", "dflt"), c.text);
        EXPECT_EQ(m_args.GetIntegerArg("-foo", 42), c.number);
        EXPECT_EQ(m_args.GetFlagArg("-foo", true), c.flag);
        EXPECT_EQ(m_args.IsOptionNegated("-foo"), c.negated);
        // Set means present in any form: empty, 0 and negated options all count.
        EXPECT_EQ(m_args.IsOptionSet("-foo"), !c.arguments.empty());
    }
    // The table passes true as the flag's default, so its empty case could not tell the default
    // from a fixed true. Asking with false settles it.
    ParseOk({});
    EXPECT_FALSE(m_args.GetFlagArg("-foo", false));
}

// Numbers, lists and objects come only from the settings file; a getter
// that does not take one says which option, which value and what it takes
// (the file is named too, see the settings file tests).
TEST_F(ArgsTest, SettingsFileValuesOfOtherKinds) {
    enum Getter { TEXT, NUMBER, FLAG, LIST };
    const struct {
        const char* json;
        Getter getter;
        const char* takes;  // null: read as `read`
        const char* read;
    } cases[] = {
        {"5", NUMBER, nullptr, "5"},
        {"-0", NUMBER, nullptr, "0"},
        {"5", TEXT, "a text", nullptr},
        {"5", FLAG, "true, false or a text", nullptr},
        {"5", LIST, "texts", nullptr},
        {"1.5", NUMBER, "a whole number of 64 bits or a text", nullptr},
        {"1e30", NUMBER, "a whole number of 64 bits or a text", nullptr},
        {R"(["a","b"])", LIST, nullptr, "a,b"},
        {R"(["a","b"])", NUMBER, "a whole number of 64 bits or a text", nullptr},
        {R"(["a","b"])", TEXT, "a text", nullptr},
        {R"(["a","b"])", FLAG, "true, false or a text", nullptr},
        {R"(["a",7])", LIST, "texts", nullptr},
        {R"({"a":1})", TEXT, "a text", nullptr},
        {"true", TEXT, nullptr, "1"},
        {"false", FLAG, nullptr, "0"},
        {R"("7")", NUMBER, nullptr, "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.json) + " getter " + std::to_string(c.getter));
        util::SettingValue value;
        ASSERT_TRUE(value.read(c.json));
        // Settings keys carry no leading dash: foo here is what the getters call -foo. Each case
        // overwrites the same entry, and no command line is parsed in this test, so nothing
        // outranks it.
        m_args.WithSettingsLocked([&](util::SettingsStore& s) { s.rw_settings["foo"] = value; });
        // Turns the result of any getter into text so that one column can hold the expectation:
        // the list a, b becomes "a,b" and a flag 1 or 0. The flag's default is true, so the 0
        // expected for false must come from the stored value.
        const auto read = [&]() -> std::string {
            switch (c.getter) {
                case TEXT:
                    return m_args.GetStringArg("-foo", "");
                case NUMBER:
                    return std::to_string(m_args.GetIntegerArg("-foo", 0));
                case FLAG:
                    return m_args.GetFlagArg("-foo", true) ? "1" : "0";
                case LIST:
                    return JoinStrings(m_args.GetStringList("-foo"), ",");
            }
            // Reached for none of the four enumerators; it gives the lambda a value on the path
            // after the switch.
            return {};
        };
        if (c.takes == nullptr) {
            EXPECT_EQ(read(), c.read);
            continue;
        }
        // The getter must throw. If it returns, ADD_FAILURE records that without throwing, and the
        // loop goes on to the next case.
        try {
            read();
            ADD_FAILURE() << "read";
        } catch (const std::runtime_error& e) {
            // For ["a",7] read as a list the message must show 7, the second element, whereas the
            // number 5 read as a list is shown whole. The start and the end of the message are
            // compared, and the part between them is left open.
            const std::string what = e.what();
            // A list names the element it does not take.
            const std::string shown =
                c.getter == LIST && value.isArray() ? value[1].write() : value.write();
            EXPECT_EQ(what.rfind("Found value " + shown + " for foo in settings file ", 0), 0u)
                << what;
            EXPECT_TRUE(what.ends_with(std::string(", where -foo takes ") + c.takes)) << what;
        }
    }
}

// A negation empties the list gathered so far: a, then -noaddnode, then b leaves b. A double
// negative instead adds the text 1 as an element.
TEST_F(ArgsTest, StringListsAndForcedValues) {
    ParseOk({"-addnode=a", "-addnode=b"});
    EXPECT_EQ(m_args.GetStringList("-addnode"), (std::vector<std::string>{"a", "b"}));
    ParseOk({"-addnode=a", "-noaddnode", "-addnode=b"});
    EXPECT_EQ(m_args.GetStringList("-addnode"), (std::vector<std::string>{"b"}));
    ParseOk({"-nofoo=0", "-foo=x"});
    EXPECT_EQ(m_args.GetStringList("-foo"), (std::vector<std::string>{"1", "x"}));

    // A settings-file array follows the command line's values.
    m_args.WithSettingsLocked([](util::SettingsStore& s) {
        util::SettingValue wallets(util::SettingValue::VARR);
        wallets.push_back("w1");
        wallets.push_back("w2");
        s.rw_settings["foo"] = wallets;
    });
    EXPECT_EQ(m_args.GetStringList("-foo"), (std::vector<std::string>{"1", "x", "w1", "w2"}));

    ParseOk({"-port=1"});
    // A forced value outranks the command line, and forcing again replaces the earlier forced
    // value: 1 from the command line, then 9, then 10.
    m_args.ForceOption("-port", "9");
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "9");
    m_args.ForceOption("-port", "10");
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "10");
    // Taken back, the command line's value applies again; an option only
    // forced falls back to its default, as never set.
    m_args.ClearForcedOption("-port");
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "1");
    // Forced empty text still counts as set, so the number is 0, read from the empty text, and not
    // the default 300.
    m_args.ForceOption("-maxmempool", "");
    EXPECT_EQ(m_args.GetIntegerArg("-maxmempool", 300), 0) << "empty is no default";
    m_args.ClearForcedOption("-maxmempool");
    EXPECT_EQ(m_args.GetIntegerArg("-maxmempool", 300), 300);
    EXPECT_FALSE(m_args.IsOptionSet("-maxmempool"));
    // Forces -port again so that the next check meets an option that is already set.
    m_args.ForceOption("-port", "10");

    // The result says whether the default was stored. For an option already set it is false and
    // the value stays 10; for one not set it is true and the default reads back like a set value,
    // with a false flag stored as the text 0.
    EXPECT_FALSE(m_args.SetDefaultIfUnset("-port", "11"));
    EXPECT_EQ(m_args.GetStringArg("-port", ""), "10");
    EXPECT_TRUE(m_args.SetDefaultIfUnset("-rpcpassword", "pw"));
    EXPECT_EQ(m_args.GetStringArg("-rpcpassword", ""), "pw");
    EXPECT_TRUE(m_args.SetBoolDefaultIfUnset("-testnet", false));
    EXPECT_EQ(m_args.GetStringArg("-testnet", ""), "0");

    // A negation counts as set.
    ParseOk({"-nosignet"});
    // Were the default written over the negation, the option would read as true and the negated
    // check below would fail.
    EXPECT_FALSE(m_args.SetBoolDefaultIfUnset("-signet", true));
    EXPECT_TRUE(m_args.IsOptionNegated("-signet"));
}

// The section and key are passed by reference and rewritten: the text before the first dot moves
// to the section, then a leading "no" is removed. Thus main.test.port gives section main and key
// test.port, and test.noport gives test and port. A negated value is read as a number: empty, 1
// and -3 confirm the negation and give false, while 0 and abc, which reads as 0, reverse it to
// true with a warning.
TEST_F(ArgsTest, InterpretNegatedValue) {
    const struct {
        const char* key;
        const char* value;
        const char* section;
        const char* bare_key;
        const char* result;
        bool warns;
    } cases[] = {
        {"port", "1", "", "port", R"("1")", false},
        {"port", "", "", "port", R"("")", false},
        {"noport", "", "", "port", "false", false},
        {"noport", "1", "", "port", "false", false},
        {"noport", "-3", "", "port", "false", false},
        {"noport", "0", "", "port", "true", true},
        {"noport", "abc", "", "port", "true", true},
        {"test.port", "1", "test", "port", R"("1")", false},
        {"test.noport", "1", "test", "port", "false", false},
        {"main.test.port", "1", "main", "test.port", R"("1")", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // A new capture for each case, so a warning logged by an earlier case cannot be found in
        // this one.
        LogCapture log;
        std::string section = "";
        std::string key = c.key;
        const util::SettingValue result = ArgsManager::InterpretNegatedValue(section, key, c.value);
        EXPECT_EQ(section, c.section);
        EXPECT_EQ(key, c.bare_key);
        EXPECT_EQ(result.write(), c.result);
        // The warning names the key without its "no": for noport=0 it ends in -port=0.
        const std::string warning = std::string(
                                        "Warning: parsed potentially confusing "
                                        "double-negative -") +
                                    c.bare_key + "=" + c.value + "\n";
        // Compares presence with the expectation, so a warning logged where none is due fails too.
        EXPECT_EQ(log.Text().find(warning) != std::string::npos, c.warns);
    }
}

TEST_F(ArgsTest, RegistrationAndDefaultSection) {
    EXPECT_EQ(m_args.GetOptionFlags("-port"), OPTION_ANY | OPTION_NETWORK_ONLY);
    EXPECT_EQ(m_args.GetOptionFlags("-h"), OPTION_ANY);
    // Flags of 0 are a registered option, distinct from nullopt for an unknown name. Lookups need
    // the leading dash and the bare name, without the =<port> part of the registration.
    EXPECT_EQ(m_args.GetOptionFlags("-mempoolreplacement"), 0u);
    EXPECT_EQ(m_args.GetOptionFlags("-port=<port>"), std::nullopt);
    EXPECT_EQ(m_args.GetOptionFlags("port"), std::nullopt);

    // The same name in two categories: the lower category's entry is seen.
    m_args.RegisterOption("-dup", "", OPTION_BOOL, CAT_RPC);
    // Registered second but in the lower category, so the result shows that category order decides
    // and not the order of registration.
    m_args.RegisterOption("-dup", "", OPTION_STRING, CAT_CONNECTION);
    EXPECT_EQ(m_args.GetOptionFlags("-dup"), OPTION_STRING);
    // The name is cut at the equals sign, so this is a second -dup in the same category, which
    // trips an assertion. The death test runs the statement in a child process, leaving this
    // fixture's options as they were.
    EXPECT_DEATH(m_args.RegisterOption("-dup=<x>", "", 0, CAT_RPC), "ret.second");

    // Both lines stand outside any section. With the network main both are seen; with test,
    // regtest or no network chosen, -port falls back to the empty default while -foo still reads
    // 2, as it is not network-only.
    ReadConfig("port=1\nfoo=2\n");
    const struct {
        const char* network;
        bool uses_default;
        const char* port;
    } cases[] = {{"", false, ""}, {"test", false, ""}, {"main", true, "1"}, {"regtest", false, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.network);
        m_args.SetNetworkSection(c.network);
        EXPECT_EQ(m_args.UsesDefaultSection("-port"), c.uses_default);
        EXPECT_TRUE(m_args.UsesDefaultSection("-foo"));
        EXPECT_EQ(m_args.GetStringArg("-port", ""), c.port);
        EXPECT_EQ(m_args.GetStringArg("-foo", ""), "2");
    }
}

// Being set is enough, whatever the value: even the negated -nohelp asks for help.
TEST_F(ArgsTest, HelpRequest) {
    const struct {
        std::vector<std::string> arguments;
        bool requested;
    } cases[] = {
        {{}, false},       {{"-port=1"}, false}, {{"-?"}, true},          {{"-h"}, true},
        {{"-help"}, true}, {{"-nohelp"}, true},  {{"-help-debug"}, true},
    };
    for (const auto& c : cases) {
        ParseOk(c.arguments);
        EXPECT_EQ(m_args.IsHelpRequested(), c.requested);
    }
}

// The network name is returned unchecked, so -chain=bogus gives bogus and -nochain gives the text
// 0. A switch that is off does not count towards the limit of one, and the limit holds across the
// command line and the config text together. A switch negated on the command line lets the config
// value through: -regtest -noregtest gives regtest when the config text has regtest=1 and main
// when it has none. Of two config lines for one switch the later wins.
TEST_F(ArgsTest, NetworkNameChoice) {
    const struct {
        std::vector<std::string> arguments;
        const char* config;
        const char* network;  // nullptr: the combination error
    } cases[] = {
        {{}, "", "main"},
        {{"-testnet"}, "", "test"},
        {{"-signet"}, "", "signet"},
        {{"-regtest"}, "", "regtest"},
        {{"-chain=signet"}, "", "signet"},
        {{"-chain=bogus"}, "", "bogus"},
        {{"-nochain"}, "", "0"},
        {{"-regtest", "-testnet"}, "", nullptr},
        {{"-chain=main", "-testnet"}, "", nullptr},
        {{"-signet"}, "testnet=1\n", nullptr},
        {{"-regtest", "-noregtest"}, "regtest=1\n", "regtest"},
        {{"-regtest", "-noregtest"}, "", "main"},
        {{}, "regtest=0\nregtest=1\n", "regtest"},
        {{}, "regtest=1\nregtest=0\n", "main"},
        {{"-testnet=0"}, "regtest=1\n", "regtest"},
        // A network section never chooses the network.
        {{}, "[test]\nregtest=1\n", "main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config << " args=" << c.arguments.size());
        ParseOk(c.arguments);
        // Empties the config values so that regtest=1 from one case cannot decide a later one that
        // expects main.
        m_args.WithSettingsLocked([](util::SettingsStore& s) { s.config_values.clear(); });
        ReadConfig(c.config);
        if (c.network) {
            EXPECT_EQ(m_args.SelectNetworkName(), c.network);
        } else {
            try {
                m_args.SelectNetworkName();
                ADD_FAILURE() << "no error";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(),
                             "Invalid combination of -regtest, -signet, -testnet and "
                             "-chain. Can use at most one.");
            }
        }
    }
}

// Compares the full text, so the two spaces before a name, the seven before its description and
// the blank line after each heading and entry are all fixed.
TEST(HelpText, HeadingsAndEntries) {
    ArgsManager args;
    args.RegisterHelpOptions();
    args.RegisterOption("-lang=<lang>", "Set language", OPTION_ANY, CAT_UI);
    EXPECT_EQ(args.BuildHelpText(),
              "Options:\n\n"
              "  -?\n"
              "       Print this help message and exit\n\n"
              "UI Options:\n\n"
              "  -lang=<lang>\n"
              "       Set language\n\n");
    EXPECT_EQ(FormatHelpGroup("RPC server options:"), "RPC server options:\n\n");
}

// Builds the same options twice, without and with -help-debug, so that lines which must appear in
// one run alone are checked in both directions by comparing with debug.
TEST(HelpText, DebugOnlyHiddenAndOrder) {
    const char* const long_help =
        "Aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii jjjj kkkk llll mmmm nnnn oooo pppp "
        "qqqq rrrr ssss tttt uuuu vvvv wwww xxxx yyyy zzzz";
    for (bool debug : {false, true}) {
        SCOPED_TRACE(debug);
        ArgsManager args;
        args.RegisterHelpOptions();
        args.RegisterOption("-help-debug", "Show debug options", OPTION_ANY, CAT_DEBUG);
        args.RegisterOption("-zeta", long_help, OPTION_ANY, CAT_GENERAL);
        args.RegisterOption("-alpha", "First by name", OPTION_ANY, CAT_GENERAL);
        args.RegisterOption("-dbgonly", "Debug only", OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
        args.RegisterOption("-wdebug", "Wallet debug", OPTION_ANY | OPTION_DEBUG_ONLY,
                            CAT_WALLET_DEBUG);
        // Not debug-only, though its category is. Without -help-debug the entry is still printed
        // while its heading is left out.
        args.RegisterOption("-wplain", "Shown always", OPTION_ANY, CAT_WALLET_DEBUG);
        args.RegisterHiddenOptions({"-secret"});
        RegisterChainSelectionOptions(args);
        std::string error;
        const char* argv[] = {"tarnvaled", "-help-debug"};
        // A count of 1 hides -help-debug from the parser, so one array serves both runs.
        ASSERT_TRUE(args.ParseCommandLine(debug ? 2 : 1, argv, error));

        const std::string help = args.BuildHelpText();
        auto has = [&](const std::string& text) { return help.find(text) != std::string::npos; };
        EXPECT_EQ(has("  -dbgonly\n"), debug);
        EXPECT_EQ(has("Wallet debugging/testing options:\n\n"), debug);
        EXPECT_EQ(has("  -wdebug\n"), debug);
        EXPECT_TRUE(has("  -wplain\n       Shown always\n\n"));
        EXPECT_TRUE(has("Debugging/Testing options:\n\n"));
        // The newline in the search text matters: -help followed by a newline does not match the
        // listed -help-debug.
        EXPECT_FALSE(has("-h\n"));
        EXPECT_FALSE(has("-help\n"));
        EXPECT_FALSE(has("-secret"));
        EXPECT_EQ(has("  -regtest\n"), debug);
        EXPECT_EQ(has("  -segwitheight=<n>\n"), debug);
        EXPECT_EQ(has("  -vbparams=deployment:start:end[:start_height:end_height]\n"), debug);
        EXPECT_TRUE(has("Chain selection options:\n\n  -chain=<chain>\n"));
        EXPECT_TRUE(has("  -signetseednode\n       Specify a seed node for the signet network"));
        // -zeta was registered before -alpha, so this order shows sorting by name within a
        // category.
        EXPECT_LT(help.find("  -alpha\n"), help.find("  -zeta\n"));
        EXPECT_LT(help.find("Options:"), help.find("Chain selection options:"));

        // Wrapped to 72 columns on the first line, continuation lines
        // indented by seven spaces.
        const std::string zeta = help.substr(help.find("  -zeta\n") + 8);
        std::istringstream lines(zeta.substr(0, zeta.find("\n\n")));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            EXPECT_EQ(line.compare(0, 7, "       "), 0) << line;
            // Together with the check above, this fixes the indent at exactly seven spaces, so a
            // break between words may not carry its space to the next line.
            EXPECT_NE(line[7], ' ') << line;
            EXPECT_LE(line.size(), 7u + 72u) << line;
        }
        // The description has 26 words of four letters and 25 spaces, 129 characters, so it cannot
        // fit on one line of 72. A count of 1 would mean that nothing was wrapped.
        EXPECT_GT(count, 1);
    }
}

// Passwords are put in through every source under differing key forms, to show that masking looks
// past a section prefix and a leading "no". The dotted key test.rpcpassword and the one under
// [test] land in the same section, hence two masked lines there.
TEST_F(ArgsTest, ArgumentLogMasksSensitiveValues) {
    ReadConfig(
        "test.rpcpassword=secret2\n[test]\nport=8333\nrpcpassword=secret1\n"
        "[foo]\nfoo=bar\n");
    m_args.WithSettingsLocked([](util::SettingsStore& s) {
        s.rw_settings["rpcpassword"] = "secret3";
        s.rw_settings["test.rpcpassword"] = "secret4";
        s.rw_settings["norpcpassword"] = "secret5";
        s.rw_settings["unknownkey"] = 5;
        s.rw_settings["port"] = "7";
    });
    ParseOk({"-rpcpassword=secret6", "-norpcpassword", "-nofoo", "-port=1"});
    // Forced values are not part of the argument log: the search for "forced" below must find
    // nothing.
    m_args.ForceOption("-rpcpassword", "secret7");
    m_args.ForceOption("-foo", "forced");

    LogCapture log;
    m_args.LogSectionArgs();
    const std::string text = log.Text();
    const std::string expected =
        "Config file arg: [foo] foo=\"bar\"\n"
        "Config file arg: [test] port=\"8333\"\n"
        "Config file arg: [test] rpcpassword=****\n"
        "Config file arg: [test] rpcpassword=****\n"
        "Setting file arg: norpcpassword = ****\n"
        "Setting file arg: port = \"7\"\n"
        "Setting file arg: rpcpassword = ****\n"
        "Setting file arg: test.rpcpassword = ****\n"
        "Setting file arg: unknownkey = 5\n"
        "Command-line arg: foo=false\n"
        "Command-line arg: port=\"1\"\n"
        "Command-line arg: rpcpassword=****\n"
        "Command-line arg: rpcpassword=****\n";
    // Searches for one unbroken block, so the order of the sources, the order within them and the
    // absence of extra lines between them are checked too. The unregistered unknownkey is still
    // logged, as a bare number without quotes.
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    // All seven passwords begin with "secret" and no option name contains it, so one search covers
    // every source.
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("forced"), std::string::npos) << text;
}

// The arguments include an empty one and a two-byte UTF-8 character, which must both come through
// unchanged.
TEST(CommandLineConversion, CopiesArguments) {
    const char* argv[] = {"/usr/bin/tarnvaled", "-port=1", "", "\xc3\xa9"};
    Utf8CommandLine line = CommandLineToUtf8Args(4, argv);
    // After the move, the pointers must still lead to live strings owned by the new object, and
    // the old one must hold no pointer to them.
    Utf8CommandLine moved(std::move(line));
    // Fatal on a mismatch, because the loop below indexes four entries.
    ASSERT_EQ(moved.argc, 4);
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(moved.argv[i], argv[i]);
    // The array ends in a null pointer after the last argument, as the argv of main does.
    EXPECT_EQ(moved.argv[4], nullptr);
    EXPECT_EQ(line.argv, nullptr);
}

}  // namespace
