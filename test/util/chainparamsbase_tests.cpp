/*
 * Fixes the ports, data directory and option flags that belong to each network, and how one
 * network is selected. Selecting goes through process-wide state: it sets the active parameters
 * and also the section that gArgs reads. The tests therefore select a network before they ask for
 * the active one, and the case with nothing selected runs in a process of its own.
 */
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <util/system.h>

#include <stdexcept>
#include <string>

namespace {

TEST(ChainBaseParams, PerNetworkValues) {
    const struct {
        const std::string& name;
        uint16_t rpc_port;
        uint16_t onion_port;
        const char* subdirectory;
    } cases[] = {
        {ChainBaseParams::MAIN, 25034, 25035, ""},
        {ChainBaseParams::TESTNET, 59498, 19335, "testnet4"},
        {ChainBaseParams::SIGNET, 62890, 39335, "signet"},
        {ChainBaseParams::REGTEST, 19443, 19444, "regtest"},
    };
    // In the same order as the cases. It pins the text of each name, which users type and which
    // names the config sections.
    const char* const names[] = {"main", "test", "signet", "regtest"};
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.name, names[i]);
        const auto params = CreateBaseChainParams(c.name);
        EXPECT_EQ(params->RpcPort(), c.rpc_port);
        EXPECT_EQ(params->OnionServiceTargetPort(), c.onion_port);
        EXPECT_EQ(params->DataSubdirectory(), c.subdirectory);
    }
}

TEST(ChainBaseParams, UnknownNamesChangeNothing) {
    SelectBaseNetwork("signet");
    EXPECT_EQ(ActiveBaseChainParams().RpcPort(), 62890);
    EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "signet");
    // A second selection replaces the first, and the checks below rely on "test" being the one in
    // force.
    SelectBaseNetwork("test");
    EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "testnet4");

    // gArgs applies the selected network's section from then on.
    gArgs.WithSettingsLocked([](util::SettingsStore& s) {
        // The same key gets a different value in each section, so the answer tells which network
        // gArgs follows: "t" for test, "s" for signet.
        s.config_values["test"]["chainparams_probe"] = {util::SettingValue("t")};
        s.config_values["signet"]["chainparams_probe"] = {util::SettingValue("s")};
    });
    EXPECT_EQ(gArgs.GetStringArg("-chainparams_probe", ""), "t");

    // Names must match exactly: case and a trailing space count, and "testnet" is refused although
    // the network called "test" exists.
    for (const char* name : {"", "Main", "testnet", "regtest "}) {
        SCOPED_TRACE(name);
        try {
            SelectBaseNetwork(name);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("CreateBaseChainParams: Unknown chain ") + name + ".");
        }
        EXPECT_THROW(CreateBaseChainParams(name), std::runtime_error);
        // The failed selection must leave both the parameters and the gArgs section on "test".
        EXPECT_EQ(ActiveBaseChainParams().DataSubdirectory(), "testnet4");
        EXPECT_EQ(gArgs.GetStringArg("-chainparams_probe", ""), "t");
    }
    // gArgs is shared by the whole process, so the probe values are removed for tests that run
    // later.
    gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.config_values.clear(); });
}

TEST(ChainBaseParams, ActiveBeforeSelectionIsAProgrammingError) {
    // This style starts the test program anew for the child. A plain fork would inherit a network
    // selected by an earlier test, and the statement would not die.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            // Runs in a fresh copy of the process, where nothing is selected.
            ActiveBaseChainParams();
        },
        "globalChainBaseParams");
}

TEST(ChainBaseParams, SelectionOptions) {
    ArgsManager args;
    RegisterChainSelectionOptions(args);
    const struct {
        const char* name;
        // Compared as raw numbers: 0x107 is 0x07 with 0x100 added, and 0x04 is the text-only kind
        // tried below.
        uint32_t flags;
    } cases[] = {
        {"-chain", 0x07},           {"-regtest", 0x107},       {"-segwitheight", 0x107},
        {"-testnet", 0x07},         {"-vbparams", 0x107},      {"-signet", 0x07},
        {"-signetchallenge", 0x04}, {"-signetseednode", 0x04},
    };
    for (const auto& c : cases) EXPECT_EQ(args.GetOptionFlags(c.name), c.flags) << c.name;

    // Text-only options cannot be negated.
    const char* argv[] = {"tarnvaled", "-nosignetchallenge"};
    std::string error;
    // The count of 2 includes the program name, so only the negated option is parsed.
    EXPECT_FALSE(args.ParseCommandLine(2, argv, error));
    EXPECT_EQ(error, "Negating of -signetchallenge is meaningless and therefore forbidden");
}

}  // namespace
