/*
 * Tests the regtest-only options -segwitheight and -vbparams by parsing a made-up command line and
 * building a set from it. ArgsWith prepares the arguments, and ErrorOf turns a refusal into its
 * message so that tables of bad input can be compared with exact texts. The tests cover accepted
 * values, defaults, the precedence of errors, and the other networks, where the same options have
 * no effect. Each case uses its own ArgsManager, so nothing carries over between cases.
 */
#include <chainparams.h>
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <util/system.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A registry with the chain options and the given command line.
std::unique_ptr<ArgsManager> ArgsWith(const std::vector<std::string>& options) {
    auto args = std::make_unique<ArgsManager>();
    // Has to come before parsing, so that the parser knows the options it is given.
    RegisterChainSelectionOptions(*args);
    // The first element stands for the program name, as in main(). The other pointers borrow from
    // options, which the caller keeps alive during the call.
    std::vector<const char*> argv{"tarnvaled"};
    for (const std::string& o : options) argv.push_back(o.c_str());
    std::string error;
    EXPECT_TRUE(args->ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) << error;
    return args;
}

// Returns an empty string when the set is built without error. The arguments are prepared outside
// the try block, and exceptions not derived from std::runtime_error pass through and fail the
// test.
std::string ErrorOf(const std::vector<std::string>& options) {
    const auto args = ArgsWith(options);
    try {
        CreateChainParams(*args, "regtest");
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// A height of -1 is stored as 2147483647, the largest 32-bit value, which stands for disabled.
// That value is therefore refused as direct input, and 2147483646 is the highest real height.
TEST(RegtestOptions, SegwitHeight) {
    const struct {
        const char* value;
        int32_t height;
        bool disabled_line;
    } good[] = {
        {"0", 0, false},          {"1", 1, false},
        {"432", 432, false},      {"2147483646", 2147483646, false},
        {"-1", 2147483647, true},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.value);
        const auto args = ArgsWith({std::string("-segwitheight=") + c.value});
        // Opened after the arguments are parsed and anew for each case, so the text holds only
        // what building this set logged.
        LogCapture log;
        const auto params = CreateChainParams(*args, "regtest");
        EXPECT_EQ(params->GetConsensus().nSegwitHeight, c.height);
        // Comparing the two booleans checks both directions: the line must appear for -1 and must
        // be absent for the other heights.
        EXPECT_EQ(log.Text().find("Segwit disabled for testing\n") != std::string::npos,
                  c.disabled_line);
        // The genesis block does not depend on the options.
        EXPECT_EQ(params->GetConsensus().hashGenesisBlock.ToHex(),
                  "fbd707347922e2478afbdbf74a07a5c5fe24c35d1c016bbf4ed74a1b5e344a88");
    }

    // The message shows the number as parsed in 64 bits. -2147483649 is reported in full, not
    // wrapped to 32 bits, and a value too large even for 64 bits is shown as the 64-bit maximum.
    const struct {
        const char* value;
        const char* shown;
    } bad[] = {
        {"-2", "-2"},
        {"2147483647", "2147483647"},
        {"-2147483649", "-2147483649"},
        {"99999999999999999999", "9223372036854775807"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(ErrorOf({std::string("-segwitheight=") + c.value}),
                  std::string("Activation height ") + c.shown +
                      " for segwit is out of valid range. Use -1 to disable segwit.");
    }
}

// The baseline for the tests below: values that an option does not name must stay as they are
// here.
TEST(RegtestOptions, DefaultsWithoutOptions) {
    const auto args = ArgsWith({});
    const auto params = CreateChainParams(*args, "regtest");
    const Consensus::Params& k = params->GetConsensus();
    EXPECT_EQ(k.nSegwitHeight, 0);
    EXPECT_EQ(k.deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime, 0);
    EXPECT_EQ(k.deployments[Consensus::DEPLOYMENT_TAPROOT].nStartTime,
              Consensus::DeploymentParams::ALWAYS_ACTIVE);
    EXPECT_EQ(k.deployments[Consensus::DEPLOYMENT_MWEB].nStartTime, 1601450001);
}

// Here pos is the index into the deployments array, while bit is the signalling bit, which
// -vbparams has no field for and so must keep its default.
struct ExpectedDeployment {
    int pos;
    int32_t bit;
    int64_t start_time, timeout, start_height, timeout_height;
};

// A value has the form name:start:end, optionally followed by one or two heights. Signs are
// accepted, and both times may span the full signed 64-bit range.
TEST(RegtestOptions, VersionBitsParameters) {
    const struct {
        std::vector<std::string> values;
        ExpectedDeployment expected;
        const char* log_line;
    } good[] = {
        // Scheduled by height.
        {{"mweb:0:0:100:200"},
         {Consensus::DEPLOYMENT_MWEB, 4, 0, 0, 100, 200},
         "Setting version bits activation parameters for mweb to start=0, timeout=0, "
         "start_height=100, timeout_height=200\n"},
        // Heights not given are 0.
        {{"mweb:0:0"}, {Consensus::DEPLOYMENT_MWEB, 4, 0, 0, 0, 0}, nullptr},
        {{"mweb:5:6:7"}, {Consensus::DEPLOYMENT_MWEB, 4, 5, 6, 7, 0}, nullptr},
        {{"taproot:-2:0"},
         {Consensus::DEPLOYMENT_TAPROOT, 2, -2, 0, 0, 0},
         "Setting version bits activation parameters for taproot to start=-2, timeout=0, "
         "start_height=0, timeout_height=0\n"},
        {{"testdummy:-1:9223372036854775807"},
         {Consensus::DEPLOYMENT_TESTDUMMY, 28, -1, INT64_MAX, 0, 0},
         nullptr},
        {{"testdummy:+1:-9223372036854775808"},
         {Consensus::DEPLOYMENT_TESTDUMMY, 28, 1, INT64_MIN, 0, 0},
         nullptr},
        // The later value for the same deployment wins.
        {{"mweb:1:2", "taproot:3:4", "mweb:5:6:7:8"},
         {Consensus::DEPLOYMENT_MWEB, 4, 5, 6, 7, 8},
         nullptr},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.values.front());
        std::vector<std::string> options;
        // Each value becomes an option of its own. They are applied in order, so of mweb:1:2 and
        // mweb:5:6:7:8 the second decides all four numbers.
        for (const std::string& v : c.values) options.push_back("-vbparams=" + v);
        const auto args = ArgsWith(options);
        LogCapture log;
        const auto params = CreateChainParams(*args, "regtest");
        const Consensus::DeploymentParams& d = params->GetConsensus().deployments[c.expected.pos];
        EXPECT_EQ(d.bit, c.expected.bit);
        EXPECT_EQ(d.nStartTime, c.expected.start_time);
        EXPECT_EQ(d.nTimeout, c.expected.timeout);
        EXPECT_EQ(d.nStartHeight, c.expected.start_height);
        EXPECT_EQ(d.nTimeoutHeight, c.expected.timeout_height);
        // A null log_line means that the case does not check the log.
        if (c.log_line) {
            EXPECT_NE(log.Text().find(c.log_line), std::string::npos);
        }
    }

    // Only the named deployment changes.
    const auto args = ArgsWith({"-vbparams=taproot:-2:0"});
    const auto params = CreateChainParams(*args, "regtest");
    EXPECT_EQ(params->GetConsensus().deployments[Consensus::DEPLOYMENT_MWEB].nStartTime,
              1601450001);
    EXPECT_EQ(params->GetConsensus().deployments[Consensus::DEPLOYMENT_TESTDUMMY].nStartTime, 0);
}

TEST(RegtestOptions, VersionBitsErrors) {
    const std::string malformed =
        "Version bits parameters malformed, expecting "
        "deployment:start:end[:heightstart:heightend]";
    // The rows show the order of the checks. The field count comes first and must be 3 to 5, then
    // the numbers from left to right, and last the name. Empty fields count: "mweb:0:0:1:2:" has
    // six and is malformed, while "mweb:0:0:" has four and fails on its empty start height.
    const struct {
        std::vector<std::string> values;
        std::string error;
    } bad[] = {
        {{"mweb:0"}, malformed},
        {{"mweb"}, malformed},
        {{""}, malformed},
        {{"mweb:0:0:1:2:3"}, malformed},
        {{"mweb:0:0:1:2:"}, malformed},
        {{"segwit:0:0"}, "Invalid deployment (segwit)"},
        {{"MWEB:0:0"}, "Invalid deployment (MWEB)"},
        {{":0:0"}, "Invalid deployment ()"},
        // Numbers are parsed before the name is looked up.
        {{"nosuch:x:0"}, "Invalid nStartTime (x)"},
        {{"mweb::0"}, "Invalid nStartTime ()"},
        {{"mweb: 1:0"}, "Invalid nStartTime ( 1)"},
        {{"mweb:0:0x10"}, "Invalid nTimeout (0x10)"},
        {{"mweb:0:9223372036854775808"}, "Invalid nTimeout (9223372036854775808)"},
        {{"mweb:0:0:"}, "Invalid nStartHeight ()"},
        {{"mweb:0:0:1.5:2"}, "Invalid nStartHeight (1.5)"},
        {{"nosuch:0:0:1:two"}, "Invalid nTimeoutHeight (two)"},
        // A good value before a bad one does not save the set.
        {{"mweb:0:0:1:2", "taproot:0"}, malformed},
    };
    for (const auto& c : bad) {
        // The last value is the one at fault in each row, so it labels the case.
        SCOPED_TRACE(c.values.back());
        std::vector<std::string> options;
        for (const std::string& v : c.values) options.push_back("-vbparams=" + v);
        EXPECT_EQ(ErrorOf(options), c.error);
    }
}

TEST(RegtestOptions, OtherNetworksIgnoreThem) {
    const auto args = ArgsWith({"-segwitheight=-7", "-vbparams=bogus"});
    // Shows that regtest does refuse this height; otherwise the loop below would prove nothing.
    EXPECT_NE(ErrorOf({"-segwitheight=-7"}), "");
    for (const char* name : {"main", "test", "signet"}) {
        SCOPED_TRACE(name);
        LogCapture log;
        // Both options would make regtest throw, so getting past this line already shows that they
        // were not applied.
        const auto params = CreateChainParams(*args, name);
        EXPECT_NE(params->GetConsensus().nSegwitHeight, -7);
        EXPECT_EQ(log.Text().find("Segwit"), std::string::npos);
    }
}

}  // namespace
