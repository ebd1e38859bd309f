// The steps before the main initialisation: option registration, logging
// set-up, parameter interaction, the start-up checks with the settings
// they assign, the base initialisation and the PID file's place.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <gtest/gtest.h>
#include <init.h>
#include <interfaces/chain.h>
#include <interfaces/wallet.h>
#include <key.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <node/node_context.h>
#include <node/ui_interface.h>
#include <policy/policy.h>
#include <protocol.h>
#include <pubkey.h>
#include <shutdown_request.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <boost/signals2/connection.hpp>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// A registry with every node option, parsed from `argv` (without the
// program name).
class NodeOptions {
public:
    // A constructor cannot use the ASSERT macros, which return from the function, so a parse error
    // is recorded as a failure and the object still exists with whatever was parsed. The test then
    // goes on and may report further failures.
    explicit NodeOptions(const Strings& argv) {
        RegisterNodeOptions(m_node, m_args);
        // ParseCommandLine expects the program name first. The other entries point into the
        // strings of `argv`, so they are valid only while the caller's list lives, which covers
        // the parse inside this constructor.
        std::vector<const char*> words{"tarnvaled"};
        for (const std::string& w : argv) words.push_back(w.c_str());
        std::string error;
        if (!m_args.ParseCommandLine(static_cast<int>(words.size()), words.data(), error)) {
            ADD_FAILURE() << error;
        }
    }
    // The registry lives inside this object. A pointer taken with &*args, as the interface tests
    // store in a NodeContext, must not be used after the NodeOptions is gone.
    ArgsManager& operator*() { return m_args; }
    ArgsManager* operator->() { return &m_args; }

private:
    // Registration ties a context to one registry and a second registration into it aborts, so
    // every NodeOptions carries its own fresh pair.
    NodeContext m_node;
    ArgsManager m_args;
};

// The settings the start-up checks write, back at their process defaults;
// gArgs pointed at a scratch data directory; init errors and warnings
// collected.
class FrontDoorTest : public ::testing::Test {
protected:
    // The table tests call this again before each case, so it must give the same start however
    // often it runs. It does not empty m_errors and m_warnings: a loop that compares them clears
    // them itself.
    void SetUp() override {
        // Drops what earlier code forced into gArgs before the scratch directory is forced, so
        // that -datadir is the one forced value left.
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        gArgs.ForceOption("-datadir", fs::PathToString(m_dir.Path()));
        SelectNetwork(ChainBaseParams::MAIN);
        // Must follow the change of -datadir and of the network: a cached path would still point
        // to the directory of an earlier test or case.
        ClearDataDirectoryCache();
        EnabledFilterTypes.clear();
        // The two service bits that the cases expect back when neither bloom nor compact filters
        // are offered.
        NodeLocalServices = SERVICE_NETWORK | SERVICE_NETWORK_LIMITED;
        // Zero is none of the defaults that the checks assign here (125 connections at most, 60
        // seconds for the peer timeout), so a default found later was written by the checks and
        // not left over.
        MaxConnections = 0;
        AvailableFileHandles = 0;
        PeerConnectTimeout = 0;
        ConnectTimeout = DEFAULT_CONNECT_TIMEOUT;
        fPruneMode = false;
        g_prune_target_bytes = 0;
        g_min_relay_fee_rate = FeeRate(DEFAULT_MIN_RELAY_TX_FEE);
        g_incremental_relay_fee = FeeRate(DEFAULT_INCREMENTAL_RELAY_FEE);
        g_dust_relay_fee = FeeRate(DEFAULT_DUST_RELAY_TX_FEE);
        g_bytes_per_sigop = DEFAULT_BYTES_PER_SIGOP;
        g_max_data_carrier_bytes = MAX_OP_RETURN_RELAY;
        g_accept_data_carrier = DEFAULT_ACCEPT_DATACARRIER;
        g_permit_bare_multisig = DEFAULT_PERMIT_BAREMULTISIG;
        GetDebugLogger().DisableCategory(LogCategory::ALL);
        SetMockTimeSeconds(0);
    }
    // The network, the log categories, the mock clock and the forced settings belong to the whole
    // process and would leak into other suites. The cached data directory is dropped because the
    // scratch directory goes with the fixture.
    void TearDown() override {
        SelectNetwork(ChainBaseParams::MAIN);
        GetDebugLogger().DisableCategory(LogCategory::ALL);
        SetMockTimeSeconds(0);
        gArgs.WithSettingsLocked([](util::SettingsStore& s) { s.forced_values.clear(); });
        ClearDataDirectoryCache();
    }

    // Runs the checks on `argv` (the network selected to match).
    bool Check(const Strings& argv) {
        // The registry is gone when the call returns. What a test can inspect afterwards is the
        // result, the collected messages and the process-wide settings that the checks wrote.
        NodeOptions args(argv);
        // Comes before the validation because the checks depend on the network: -acceptnonstdtxn
        // is refused on the main chain and accepted with -regtest.
        SelectNetwork(args->SelectNetworkName());
        return ValidateStartupParameters(*args);
    }

    ScratchDir m_dir;
    Strings m_errors;
    Strings m_warnings;
    // Sorts by style: errors go to m_errors, every other style to m_warnings. Declared after both
    // lists, so it is destroyed first and the slot, which reaches them through `this`, is
    // disconnected while they still exist.
    boost::signals2::scoped_connection m_box = g_node_ui_signals.ConnectMessageBox(
        [this](const bilingual_str& message, const std::string&, unsigned int style) {
            (style == StyleError ? m_errors : m_warnings).push_back(message.m_original);
            return false;
        });
};

// Compares the complete flag word of each option, so one bit too many fails as well as one
// missing. -dbbatchsize, for instance, must hold exactly 0x107, which is the common 0x007 plus
// 0x100.
TEST_F(FrontDoorTest, RegistrationFlags) {
    NodeOptions args({});
    const struct {
        const char* name;
        uint32_t flags;
    } cases[] = {
        {"-?", 0x007},
        {"-help-debug", 0x007},
        {"-version", 0x007},
        {"-mempoolreplacement", 0x000},
        {"-networkactive", 0x001},
        {"-rpcwhitelistdefault", 0x001},
        {"-dbbatchsize", 0x107},
        {"-checkblocks", 0x107},
        {"-rpcworkqueue", 0x107},
        {"-acceptnonstdtxn", 0x107},
        {"-addnode", 0x207},
        {"-bind", 0x207},
        {"-connect", 0x207},
        {"-port", 0x207},
        {"-rpcport", 0x207},
        {"-rpcbind", 0x607},
        {"-rpcauth", 0x407},
        {"-rpcpassword", 0x407},
        {"-rpcuser", 0x407},
        {"-torpassword", 0x407},
        {"-rpcallowip", 0x007},
        {"-whitelist", 0x007},
        {"-zmqpubsequencehwm", 0x007},
        {"-uacomment", 0x007},
        {"-chain", 0x007},
        {"-regtest", 0x107},
        // Hidden: accepted, never listed.
        {"-h", 0x007},
        {"-help", 0x007},
        {"-daemon", 0x007},
        {"-sysperms", 0x007},
        {"-logthreadnames", 0x007},
        {"-dbcrashratio", 0x007},
        {"-forcecompactdb", 0x007},
        {"-lang", 0x007},
        {"-uiplatform", 0x007},
    };
    for (const auto& c : cases) {
        // The expected value is wrapped in an optional so that flags of zero differ from no entry:
        // -mempoolreplacement must be registered with 0x000, and an empty result would not equal
        // that.
        EXPECT_EQ(args->GetOptionFlags(c.name), std::optional<uint32_t>(c.flags)) << c.name;
    }
    // The wallet is built in: its paths are per network, like "-datadir".
    for (const char* name : {"-wallet", "-walletdir"}) {
        EXPECT_EQ(args->GetOptionFlags(name), std::optional<uint32_t>(0x207)) << name;
    }
    // Unlike the two wallet paths, this switch lacks the 0x200 bit.
    EXPECT_EQ(args->GetOptionFlags("-disablewallet"), std::optional<uint32_t>(0x007));
}

// The second ArgsManager is empty, so no option name clashes; it is the context, already tied to
// the first registry, that stops the second call. The statement runs in a child process, so the
// abort leaves the test program alone, and the pattern is looked for in the child's standard
// error.
TEST_F(FrontDoorTest, RegisteringIntoAContextTwiceIsAnInternalError) {
    EXPECT_DEATH(
        {
            NodeContext node;
            ArgsManager first;
            ArgsManager second;
            RegisterNodeOptions(node, first);
            RegisterNodeOptions(node, second);
        },
        "!node.args");
}

// An option the user gave is never overridden: with -listen=0 and -upnp=1, -upnp stays 1 and no
// line is logged for it. Rules also chain: -connect alone sets -dnsseed and -listen to 0, and that
// new -listen=0 then switches off -upnp, -discover and -listenonion. With -bind as well, -listen
// is already 1 when -connect is looked at, so the chain does not start.
TEST_F(FrontDoorTest, ParameterInteraction) {
    const std::string prefix = "InitParameterInteraction: parameter interaction: ";
    const struct {
        Strings argv;
        // Each line without the prefix.
        Strings log;
        // option=value pairs that must hold afterwards ("" for unset).
        std::vector<std::pair<std::string, std::string>> after;
    } cases[] = {
        {{}, {}, {{"-listen", ""}, {"-upnp", ""}, {"-discover", ""}, {"-whitelistrelay", ""}}},
        {{"-bind=127.0.0.1"}, {"-bind set -> setting -listen=1"}, {{"-listen", "1"}}},
        {{"-whitebind=127.0.0.1:5"}, {"-whitebind set -> setting -listen=1"}, {{"-listen", "1"}}},
        {{"-bind=127.0.0.1", "-connect=127.0.0.1"},
         {"-bind set -> setting -listen=1", "-connect set -> setting -dnsseed=0"},
         {{"-listen", "1"}, {"-dnsseed", "0"}, {"-upnp", ""}}},
        {{"-connect=127.0.0.1"},
         {"-connect set -> setting -dnsseed=0", "-connect set -> setting -listen=0",
          "-listen=0 -> setting -upnp=0", "-listen=0 -> setting -discover=0",
          "-listen=0 -> setting -listenonion=0"},
         {{"-dnsseed", "0"}, {"-listen", "0"}, {"-upnp", "0"}, {"-listenonion", "0"}}},
        {{"-proxy=127.0.0.1:9050", "-listen=1"},
         {"-proxy set -> setting -upnp=0", "-proxy set -> setting -discover=0"},
         {{"-listen", "1"}, {"-listenonion", ""}}},
        {{"-noproxy"},
         {"-proxy set -> setting -listen=0", "-proxy set -> setting -upnp=0",
          "-proxy set -> setting -discover=0", "-listen=0 -> setting -listenonion=0"},
         {{"-listen", "0"}, {"-listenonion", "0"}}},
        {{"-listen=0", "-upnp=1"},
         {"-listen=0 -> setting -discover=0", "-listen=0 -> setting -listenonion=0"},
         {{"-upnp", "1"}}},
        {{"-externalip=1.2.3.4"}, {"-externalip set -> setting -discover=0"}, {{"-discover", "0"}}},
        {{"-externalip=1.2.3.4", "-discover=1"}, {}, {{"-discover", "1"}}},
        {{"-blocksonly=1", "-whitelistforcerelay=1"},
         {"-blocksonly=1 -> setting -whitelistrelay=0"},
         {{"-whitelistrelay", "0"}}},
        {{"-whitelistforcerelay=1"},
         {"-whitelistforcerelay=1 -> setting -whitelistrelay=1"},
         {{"-whitelistrelay", "1"}}},
        {{"-blocksonly=0", "-whitelistforcerelay=0"}, {}, {{"-whitelistrelay", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        NodeOptions args(c.argv);
        // Opened after the options are parsed, so that the text holds what
        // InitParameterInteraction logs and nothing from the registration.
        LogCapture log;
        InitParameterInteraction(*args);
        std::string expected;
        for (const std::string& line : c.log) expected += prefix + line + "\n";
        // Compares the whole text, so the order of the lines counts and a case with an empty list
        // demands silence. For -blocksonly=1 with -whitelistforcerelay=1 this proves that the
        // first rule wins and the second logs nothing.
        EXPECT_EQ(log.NewText(), expected);
        for (const auto& [option, value] : c.after) {
            // Asks IsOptionSet first, so that the "" rows stand for options the interaction left
            // alone.
            EXPECT_EQ(args->IsOptionSet(option) ? args->GetStringArg(option, "") : "", value)
                << option;
        }
    }
}

// Runs the checks with no option at all. SetUp leaves the filter set empty and several limits at
// zero, so the values below show what the checks assign themselves.
TEST_F(FrontDoorTest, DefaultsOfTheChecks) {
    LogCapture log;
    ASSERT_TRUE(Check({}));
    EXPECT_TRUE(m_errors.empty());
    // The streamed part is evaluated only when the expectation fails, and then the list has a
    // first element, so front() is never called on an empty vector.
    EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();
    EXPECT_EQ(EnabledFilterTypes, std::set<BlockFilterType>{BlockFilterType::Basic});
    // Compact filters are served by default, with their index.
    EXPECT_EQ(NodeLocalServices,
              uint64_t{SERVICE_NETWORK | SERVICE_NETWORK_LIMITED | SERVICE_COMPACT_FILTERS});
    EXPECT_EQ(PeerConnectTimeout, 60);
    EXPECT_EQ(ConnectTimeout, 5000);
    // Eight handles are kept back: 133 or more allow the full 125, while 100 would allow 92. A
    // reduction raises a warning, so the empty warning list above also needs at least 133 handles.
    EXPECT_EQ(MaxConnections, std::min(125, AvailableFileHandles - 8));
    EXPECT_FALSE(g_check_block_index);
    EXPECT_TRUE(g_checkpoints_enabled);
    EXPECT_EQ(g_assumed_valid_block, ActiveChainParams().GetConsensus().hashAssumeValidDefault);
    EXPECT_EQ(nMinimumChainWork, arith_uint256());
    EXPECT_FALSE(fPruneMode);
    EXPECT_EQ(g_prune_target_bytes, 0u);
    EXPECT_EQ(g_max_tip_age, 86400);
    EXPECT_TRUE(g_require_standard);
    EXPECT_EQ(g_min_relay_fee_rate, FeeRate(1000));
    EXPECT_EQ(g_incremental_relay_fee, FeeRate(1000));
    EXPECT_EQ(g_dust_relay_fee, FeeRate(30000));
    EXPECT_EQ(g_bytes_per_sigop, 20u);
    EXPECT_EQ(g_max_data_carrier_bytes, 83u);
    EXPECT_TRUE(g_accept_data_carrier);
    EXPECT_TRUE(g_permit_bare_multisig);
    EXPECT_EQ(GetDebugLogger().CategoryMask(), 0u);
    // The complete log of a default run: these two lines in this order and nothing else. The zero
    // work is printed as 64 hexadecimal digits.
    EXPECT_EQ(log.NewText(),
              "Assuming ancestors of block "
              "62e2e3d21343a00994d38a63524867507dbeee6850e8fbf02e9c47a3ccf82f24 have valid "
              "signatures.\nSetting nMinimumChainWork=" +
                  std::string(64, '0') + "\n");
}

// Each case pairs a command line with a function that inspects the process-wide settings. The
// functions capture nothing and read the settings when called, so they see what the Check just
// before them wrote.
TEST_F(FrontDoorTest, SettingsFromTheOptions) {
    const struct {
        Strings argv;
        std::function<void()> expect;
    } cases[] = {
        {{"-maxconnections=-5"}, [] { EXPECT_EQ(MaxConnections, 0); }},
        {{"-maxconnections=7"}, [] { EXPECT_EQ(MaxConnections, 7); }},
        {{"-timeout=0"}, [] { EXPECT_EQ(ConnectTimeout, 5000); }},
        {{"-timeout=-3"}, [] { EXPECT_EQ(ConnectTimeout, 5000); }},
        {{"-timeout=7"}, [] { EXPECT_EQ(ConnectTimeout, 7); }},
        {{"-peertimeout=1"}, [] { EXPECT_EQ(PeerConnectTimeout, 1); }},
        {{"-peerbloomfilters"},
         [] {
             EXPECT_EQ(NodeLocalServices, uint64_t{SERVICE_NETWORK | SERVICE_NETWORK_LIMITED |
                                                   SERVICE_BLOOM | SERVICE_COMPACT_FILTERS});
         }},
        {{"-blockfilterindex=0", "-peerblockfilters=0"},
         [] {
             // No filter type is left enabled and the compact-filter service bit is not offered,
             // in contrast to the default run, which has both.
             EXPECT_TRUE(EnabledFilterTypes.empty());
             EXPECT_EQ(NodeLocalServices, uint64_t{SERVICE_NETWORK | SERVICE_NETWORK_LIMITED});
         }},
        {{"-reindex-chainstate"},
         [] { EXPECT_EQ(NodeLocalServices, uint64_t{SERVICE_NETWORK | SERVICE_NETWORK_LIMITED}); }},
        {{"-blockfilterindex=basic"},
         [] { EXPECT_EQ(EnabledFilterTypes, std::set<BlockFilterType>{BlockFilterType::Basic}); }},
        {{"-blockfilterindex="},
         [] { EXPECT_EQ(EnabledFilterTypes, std::set<BlockFilterType>{BlockFilterType::Basic}); }},
        {{"-reindex-chainstate"}, [] { EXPECT_TRUE(EnabledFilterTypes.empty()); }},
        {{"-prune=1", "-blockfilterindex=0", "-peerblockfilters=0"},
         [] {
             EXPECT_TRUE(fPruneMode);
             // The value 1 is not taken as a size. It selects manual pruning, for which the checks
             // log the pruneblockchain hint, and the target becomes the largest uint64_t.
             EXPECT_EQ(g_prune_target_bytes, std::numeric_limits<uint64_t>::max());
         }},
        {{"-prune=550", "-blockfilterindex=0", "-peerblockfilters=0"},
         [] {
             EXPECT_TRUE(fPruneMode);
             // The option counts in MiB: 550 * 1048576 = 576716800 bytes.
             EXPECT_EQ(g_prune_target_bytes, 576716800u);
         }},
        {{"-checkblockindex", "-nocheckpoints"},
         [] {
             // A bare option counts as true and the "no" prefix as false, so one command line
             // covers both directions.
             EXPECT_TRUE(g_check_block_index);
             EXPECT_FALSE(g_checkpoints_enabled);
         }},
        {{"-regtest"}, [] { EXPECT_TRUE(g_check_block_index); }},
        {{"-assumevalid=0"}, [] { EXPECT_TRUE(g_assumed_valid_block.IsNull()); }},
        {{"-minimumchainwork=0x10"}, [] { EXPECT_EQ(nMinimumChainWork, arith_uint256(16)); }},
        {{"-maxtipage=5"}, [] { EXPECT_EQ(g_max_tip_age, 5); }},
        {{"-mocktime=1600000000"}, [] { EXPECT_EQ(GetMockTimeSeconds(), 1600000000); }},
        {{"-minrelaytxfee=0.00005", "-incrementalrelayfee=0.00002", "-dustrelayfee=0.0001"},
         [] {
             // Fees are given in whole coins and kept in the smallest unit, 100000000 to the coin:
             // 0.00005 becomes 5000, 0.00002 becomes 2000 and 0.0001 becomes 10000.
             EXPECT_EQ(g_min_relay_fee_rate, FeeRate(5000));
             EXPECT_EQ(g_incremental_relay_fee, FeeRate(2000));
             EXPECT_EQ(g_dust_relay_fee, FeeRate(10000));
         }},
        // Given, the minimum relay fee stays below the incremental one.
        {{"-minrelaytxfee=0.000005", "-incrementalrelayfee=0.00002"},
         [] { EXPECT_EQ(g_min_relay_fee_rate, FeeRate(500)); }},
        {{"-bytespersigop=9", "-datacarriersize=4000000000", "-nodatacarrier",
          "-permitbaremultisig=0"},
         [] {
             EXPECT_EQ(g_bytes_per_sigop, 9u);
             // 4000000000 lies above the largest signed 32-bit value, 2147483647, so it would not
             // survive a signed type. The size is kept although -nodatacarrier switches the
             // feature off.
             EXPECT_EQ(g_max_data_carrier_bytes, 4000000000u);
             EXPECT_FALSE(g_accept_data_carrier);
             EXPECT_FALSE(g_permit_bare_multisig);
         }},
        {{"-regtest", "-acceptnonstdtxn"}, [] { EXPECT_FALSE(g_require_standard); }},
        {{"-testnet"}, [] { EXPECT_FALSE(g_require_standard); }},
        {{"-debug=net", "-debug=rpc"},
         [] { EXPECT_EQ(GetDebugLogger().CategoryMask(), LogCategory::NET | LogCategory::RPC); }},
        {{"-debug"}, [] { EXPECT_EQ(GetDebugLogger().CategoryMask(), LogCategory::ALL); }},
        {{"-debug=1", "-debugexclude=net"},
         [] { EXPECT_EQ(GetDebugLogger().CategoryMask(), ~LogCategory::NET); }},
        {{"-debug=net", "-debug=none"}, [] { EXPECT_EQ(GetDebugLogger().CategoryMask(), 0u); }},
        {{"-debug=0", "-debug=net"}, [] { EXPECT_EQ(GetDebugLogger().CategoryMask(), 0u); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        // Without a fresh start a case could pass on a value left by the one before: -timeout=-3
        // expects the same 5000 as -timeout=0.
        SetUp();
        m_errors.clear();
        m_warnings.clear();
        // The checks could fail without showing a message, so the list is tested before front(),
        // which is undefined on an empty vector.
        EXPECT_TRUE(Check(c.argv)) << (m_errors.empty() ? "" : m_errors.front());
        EXPECT_TRUE(m_warnings.empty()) << m_warnings.front();
        c.expect();
    }
}

// Looks for one line per case inside the log, since other lines, such as the two of the default
// run, may stand around it. The incremental fee is given alone here, so the minimum relay fee is
// raised to match it; in SettingsFromTheOptions both are given and the lower minimum stays.
TEST_F(FrontDoorTest, LogLinesOfTheChecks) {
    const struct {
        Strings argv;
        // A piece of the log, not always a whole line: the -signet entry stops before the bytes,
        // and -minimumchainwork=ff is padded with 62 zeros to 64 digits.
        std::string line;
    } cases[] = {
        {{"-assumevalid=0"}, "Validating signatures for all blocks.\n"},
        {{"-prune=1", "-blockfilterindex=0", "-peerblockfilters=0"},
         "Block pruning enabled.  Use RPC call pruneblockchain(height) to manually prune block "
         "and undo files.\n"},
        {{"-prune=550", "-blockfilterindex=0", "-peerblockfilters=0"},
         "Prune configured to target 550 MiB on disk for block and undo files.\n"},
        {{"-incrementalrelayfee=0.00002"},
         "Increasing minrelaytxfee to 0.00002000 TARNV/kvB to match incrementalrelayfee\n"},
        {{"-minimumchainwork=ff"}, "Setting nMinimumChainWork=" + std::string(62, '0') + "ff\n"},
        {{"-signet"}, "Signet derived magic (message start): "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        SetUp();
        // Starts after SetUp and before the checks, so a match cannot come from an earlier case.
        LogCapture log;
        EXPECT_TRUE(Check(c.argv));
        EXPECT_NE(log.NewText().find(c.line), std::string::npos);
    }
}

TEST_F(FrontDoorTest, TheConnectionLimitFollowsTheFileHandles) {
    // Whatever this process may open, the limit leaves 8 handles and room
    // for the binds, and a reduction is one warning.
    ASSERT_TRUE(Check({"-maxconnections=2000", "-bind=127.0.0.1", "-bind=127.0.0.2"}));
    // The smaller bound decides: 300 handles would give 292, and from 1022 handles upwards the cap
    // of 1014 applies.
    EXPECT_EQ(MaxConnections, std::min(1014, AvailableFileHandles - 8));
    // 2000 exceeds 1014, so a reduction is certain on any machine. The reduced number varies with
    // the machine, so the text is built from the limit itself.
    EXPECT_EQ(m_warnings,
              (Strings{"Reducing -maxconnections from 2000 to " + std::to_string(MaxConnections) +
                       ", because of system limitations."}));
}

// Run in a child, whose descriptor limit may be lowered for good.
int ChecksWithSixHandles() {
    // Everything that might need a descriptor before the checks is done first, while the usual
    // limit still holds. The return values tell the failing step apart: 2 for the limit, 3 for the
    // checks, 4 for a wrong result.
    NodeOptions args({});
    SelectNetwork(ChainBaseParams::MAIN);
    Strings warnings;
    const boost::signals2::scoped_connection box = g_node_ui_signals.ConnectMessageBox(
        [&warnings](const bilingual_str& message, const std::string&, unsigned int style) {
            if (style == StyleWarning) warnings.push_back(message.m_original);
            return false;
        });
    rlimit few{};
    // The hard limit is lowered along with the soft one, since a process may raise its soft limit
    // up to the hard one and the checks could otherwise regain more than six handles.
    few.rlim_cur = few.rlim_max = 6;
    if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 2;
    if (!ValidateStartupParameters(*args)) return 3;
    const Strings reduced = {
        "Reducing -maxconnections from 125 to 0, because of system "
        "limitations."};
    // Six handles less the eight kept back would be -2, and the limit must stop at 0. The
    // conditional binds loosest, so 0 is returned only when all three comparisons hold.
    return MaxConnections == 0 && AvailableFileHandles == 6 && warnings == reduced ? 0 : 4;
}

TEST_F(FrontDoorTest, FewerThanEightHandlesAllowNoConnection) {
    // With six handles the limit is no connection at all, not a negative
    // number of them.
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' object checks need more descriptors than the test leaves";
#endif
    // The statement runs in a child, so neither the lowered limit nor the disconnected box reaches
    // this process. With the fixture's box gone, the one inside ChecksWithSixHandles is the
    // listener that counts. The empty pattern accepts any output, so the exit code alone decides.
    EXPECT_EXIT(
        {
            m_box.disconnect();
            std::exit(ChecksWithSixHandles());
        },
        ::testing::ExitedWithCode(0), "");
}

// One bad option per case must give a false result and exactly one message. The minimum for
// -maxmempool is no constant: it is 5 MB as the options stand and 40 MB once -limitdescendantsize
// is 1000, so 39 is just too small there.
TEST_F(FrontDoorTest, ErrorsStopTheChecks) {
    const struct {
        Strings argv;
        // Several limits come from a later multiplication that must fit a signed 64-bit number, at
        // most 9223372036854775807. For -mempoolexpiry, 2562047788015215 * 3600 =
        // 9223372036854774000 fits and one more does not. -limitdescendantsize allows for a factor
        // of 40000 and -maxsendbuffer for 1000 in the same way.
        std::string error;
    } cases[] = {
        {{"-maxmempool=3"}, "-maxmempool must be at least 5 MB"},
        {{"-maxmempool=39", "-limitdescendantsize=1000"}, "-maxmempool must be at least 40 MB"},
        {{"-proxy="}, "No proxy server specified. Use -proxy=<ip> or -proxy=<ip:port>."},
        {{"-acceptnonstdtxn"}, "acceptnonstdtxn is not currently supported for main chain"},
        {{"-checklevel=2147483648"},
         "Invalid value 2147483648 for -checklevel: it must lie between -2147483648 and "
         "2147483647."},
        {{"-bytespersigop=-1"},
         "Invalid value -1 for -bytespersigop: it must lie between 0 and 4294967295."},
        {{"-datacarriersize=4294967296"},
         "Invalid value 4294967296 for -datacarriersize: it must lie between 0 and 4294967295."},
        {{"-port=65536"}, "Invalid value 65536 for -port: it must lie between 0 and 65535."},
        {{"-blockreconstructionextratxn=-1"},
         "Invalid value -1 for -blockreconstructionextratxn: it must lie between 0 and "
         "1000000."},
        // Once a ring of this size, at the first orphan of any peer.
        {{"-blockreconstructionextratxn=4294967295"},
         "Invalid value 4294967295 for -blockreconstructionextratxn: it must lie between 0 and "
         "1000000."},
        // A negative age expires every new entry; the next value overflows
        // the product in seconds.
        {{"-mempoolexpiry=-1"},
         "Invalid value -1 for -mempoolexpiry: it must lie between 0 and 2562047788015215."},
        {{"-mempoolexpiry=2562047788015216"},
         "Invalid value 2562047788015216 for -mempoolexpiry: it must lie between 0 and "
         "2562047788015215."},
        {{"-limitdescendantsize=230584300921370"},
         "Invalid value 230584300921370 for -limitdescendantsize: it must lie between "
         "-230584300921369 and 230584300921369."},
        {{"-maxsendbuffer=9223372036854776"},
         "Invalid value 9223372036854776 for -maxsendbuffer: it must lie between "
         "-9223372036854775 and 9223372036854775."},
        {{"-mocktime=-5"}, "-mocktime cannot be negative: -5."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        SetUp();
        // Messages pile up over the cases, and the comparison below is with the whole list, so it
        // has to start empty.
        m_errors.clear();
        EXPECT_FALSE(Check(c.argv));
        EXPECT_EQ(m_errors, Strings{c.error});
    }
}

// Counterpart of ErrorsStopTheChecks, from the permitted side of the limits. The two -dbcache
// values are the ends for a factor of 1048576: -8796093022208 times that is exactly the smallest
// signed 64-bit number, and 8796093022207 is the last positive value whose product still fits.
TEST_F(FrontDoorTest, RangesAdmitTheirBounds) {
    // The exact bounds pass the range step (and fail, if at all, only later).
    for (const Strings& argv :
         {Strings{"-dbcache=8796093022207"}, Strings{"-dbcache=-8796093022208"},
          Strings{"-par=-2147483648"}, Strings{"-port=65535"}, Strings{"-port=0"},
          Strings{"-maxconnections=2147483647"}, Strings{"-bytespersigop=0"},
          Strings{"-datacarriersize=4294967295"}, Strings{"-blockreconstructionextratxn=0"},
          Strings{"-blockreconstructionextratxn=1000000"}, Strings{"-mempoolexpiry=0"},
          Strings{"-mempoolexpiry=2562047788015215"}, Strings{"-noprune"}}) {
        SCOPED_TRACE(::testing::PrintToString(argv));
        SetUp();
        m_errors.clear();
        EXPECT_TRUE(Check(argv)) << (m_errors.empty() ? "" : m_errors.front());
    }
}

// A relative name is placed under the data directory of the selected network, which is the base
// itself on the main chain, testnet4 with -testnet and regtest with -regtest. An absolute name is
// used as it stands.
TEST_F(FrontDoorTest, PidFilePath) {
    const struct {
        Strings argv;
        fs::path path;
    } cases[] = {
        {{}, m_dir.Path() / DEFAULT_PID_FILENAME},
        {{"-pid=node.pid"}, m_dir.Path() / "node.pid"},
        {{"-pid=/run/tarnvale/node.pid"}, "/run/tarnvale/node.pid"},
        {{"-testnet"}, m_dir.Path() / "testnet4" / DEFAULT_PID_FILENAME},
        {{"-regtest", "-pid=sub/x.pid"}, m_dir.Path() / "regtest" / "sub" / "x.pid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        // This loop does not go through Check, so it selects the network itself.
        NodeOptions args(c.argv);
        SelectNetwork(args->SelectNetworkName());
        // Needed in every round: the path cached for the previous case may belong to another
        // network's directory.
        ClearDataDirectoryCache();
        EXPECT_EQ(PidFilePath(*args), c.path);
    }
}

// The console is on by default and off with -daemon, unless -printtoconsole asks for it. The file
// path is still worked out when -nodebuglogfile turns the file off.
TEST_F(FrontDoorTest, LoggingFromTheOptions) {
    DebugLogger& logger = GetDebugLogger();
    // The logger serves the whole process, so its settings are kept here and put back after the
    // last case.
    const DebugLogger::Settings before = logger.CurrentSettings();
    const struct {
        Strings argv;
        bool to_file;
        fs::path file;
        bool to_console;
        bool timestamps;
        bool micros;
        bool ips;
    } cases[] = {
        {{}, true, m_dir.Path() / "debug.log", true, true, false, false},
        {{"-nodebuglogfile"}, false, m_dir.Path() / "debug.log", true, true, false, false},
        {{"-debuglogfile=other.log", "-regtest"},
         true,
         m_dir.Path() / "regtest" / "other.log",
         true,
         true,
         false,
         false},
        {{"-debuglogfile=/var/log/t.log"}, true, "/var/log/t.log", true, true, false, false},
        {{"-daemon"}, true, m_dir.Path() / "debug.log", false, true, false, false},
        {{"-daemon", "-printtoconsole"},
         true,
         m_dir.Path() / "debug.log",
         true,
         true,
         false,
         false},
        {{"-logtimestamps=0", "-logtimemicros", "-logips"},
         true,
         m_dir.Path() / "debug.log",
         true,
         false,
         true,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.argv));
        NodeOptions args(c.argv);
        SelectNetwork(args->SelectNetworkName());
        ClearDataDirectoryCache();
        // Must be in place before InitLogging, which writes the version line.
        LogCapture log;
        InitLogging(*args);
        const DebugLogger::Settings settings = logger.CurrentSettings();
        EXPECT_EQ(settings.to_file, c.to_file);
        EXPECT_EQ(settings.file_path, c.file);
        EXPECT_EQ(settings.to_console, c.to_console);
        EXPECT_EQ(settings.timestamps, c.timestamps);
        EXPECT_EQ(settings.timestamp_micros, c.micros);
        EXPECT_EQ(g_log_ips, c.ips);
        // The version line opens the log (here the capture's file, with the
        // time stamps just chosen).
        const std::string text = log.NewText();
        const std::string line = "Tarnvale Core version v0.21.3.0-f906299 (release build)\n";
        if (c.to_file) {
            // Stops before the subtraction below: with a text shorter than the line, the unsigned
            // difference would wrap around and substr would throw.
            ASSERT_GE(text.size(), line.size());
            // Compares the end of the text, since a time stamp may stand before the version line,
            // depending on the case.
            EXPECT_EQ(text.substr(text.size() - line.size()), line);
        } else {
            // The capture reads what goes to the log file, so with the file turned off it stays
            // empty.
            EXPECT_EQ(text, "");
        }
    }
    logger.ChangeSettings(before);
    // Not part of the logger's settings, so restoring those does not undo the -logips of the last
    // case.
    g_log_ips = false;
}

// Each signal gets its own child, because the handlers and the shutdown request belong to the
// process and a request left by SIGTERM would hide a missing one for SIGINT.
TEST_F(FrontDoorTest, BaseSetupTurnsSignalsIntoTheShutdownRequest) {
    for (const int sig : {SIGTERM, SIGINT}) {
        // Only a normal exit with 0 passes, so a signal that still has its default action, ending
        // the process, fails the test; that covers SIGPIPE too. The state is checked before
        // raise() as well, to show that the request comes from the signal. Code 2 means the set-up
        // failed, 3 a request already pending, 4 a wrong result.
        EXPECT_EXIT(
            {
                NodeOptions args({});
                if (!BasicSetup(*args)) std::exit(2);
                if (IsShutdownPending() || ShutdownSignalReceived() != 0) std::exit(3);
                raise(sig);
                raise(SIGPIPE);  // ignored
                std::exit(IsShutdownPending() && ShutdownSignalReceived() == sig ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// In the child of a death test: the console log goes to standard error,
// where the test reads, and the base set-up's handlers are in place.
void SetUpForOutOfMemory() {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    DebugLogger& logger = GetDebugLogger();
    // The outputs are closed, reconfigured and opened twice: first with no output, which discards
    // the buffered lines, then with the console alone. Leaving out the first round would put old
    // lines before the one that the tests expect at the very start.
    logger.DisconnectOutputs();
    DebugLogger::Settings settings = logger.CurrentSettings();
    settings.to_file = false;
    // The lines that earlier tests logged while the log was buffering are
    // dropped by opening it with no output, so the handler's line comes
    // first.
    settings.to_console = false;
    logger.ChangeSettings(settings);
    // Exit codes 2 and 3 are not zero, but the death tests still fail on them, because the
    // expected line is missing from the output.
    if (!logger.OpenLogFile()) std::exit(2);
    logger.DisconnectOutputs();
    settings.to_console = true;
    // A time stamp would stand before "Error:" and break the pattern, which is anchored to the
    // start.
    settings.timestamps = false;
    logger.ChangeSettings(settings);
    if (!logger.OpenLogFile()) std::exit(2);
    ArgsManager args;
    // Comes last, so that the out-of-memory handler it installs finds the logger already writing
    // to the console.
    if (!BasicSetup(args)) std::exit(3);
}

TEST_F(FrontDoorTest, TheOutOfMemoryHandlerEndsTheProcessWithItsLine) {
    // Calls the installed handler directly, without any allocation failing. If the handler
    // returned, the child would exit with 0, which EXPECT_DEATH does not accept as a death.
    EXPECT_DEATH(
        {
            SetUpForOutOfMemory();
            std::get_new_handler()();
            std::exit(0);
        },
        "^Error: Out of memory. Terminating.\n");
}

TEST_F(FrontDoorTest, AFailedAllocationNeverReturns) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator reports the failure itself";
#endif
    // operator new calls the handler again and again until memory is found or the handler does not
    // return, so a handler that came back would loop here for ever. Half of the size_t range
    // cannot be granted, and the volatile pointer keeps the allocation from being optimised away.
    EXPECT_DEATH(
        {
            SetUpForOutOfMemory();
            // An allocation no system grants.
            void* volatile p = ::operator new(std::numeric_limits<size_t>::max() / 2);
            (void)p;
            std::exit(0);
        },
        "^Error: Out of memory. Terminating.\n");
}

TEST_F(FrontDoorTest, SanityChecksTwiceHoldOneVerificationReference) {
    NodeContext node;
    NodeOptions args({});
    ClearDataDirectoryCache();
    ASSERT_TRUE(SanityChecks());
    // The repeated call must not take a second reference. If it did, one would remain after
    // Shutdown and the extra release in the death test below would succeed.
    ASSERT_TRUE(SanityChecks());
    EXPECT_TRUE(EccSelfCheck());
    // The lock was only probed.
    EXPECT_TRUE(fs::exists(m_dir.Path() / ".lock"));
    // This context is not the one inside `args`, so it is given the registry by hand before
    // Shutdown runs on it.
    node.args = &*args;
    Shutdown(node);
    EXPECT_EQ(node.args, nullptr);
    // Shutdown released the one reference: another release breaks the
    // count's invariant.
    EXPECT_DEATH(VerifyContextRef::Release(), "refs > 0");
    // The process keeps working: the test's later users start afresh.
    VerifyContextRef::Acquire();
    // Signing is started on top of the verification reference just taken, and both are given back
    // in reverse order, so the test ends holding neither. The release in the death test happened
    // in a child and did not touch the count here.
    StartEccSigning();
    EXPECT_TRUE(EccSelfCheck());
    StopEccSigning();
    VerifyContextRef::Release();
}

TEST_F(FrontDoorTest, TheLockIsProbedThenHeld) {
    // With true the lock is only tried and let go again; TakeDataDirectoryLock is the call that
    // keeps it.
    ASSERT_TRUE(AcquireDataDirectoryLock(true));
    ASSERT_TRUE(TakeDataDirectoryLock());
    // Held by this process: both forms succeed again.
    EXPECT_TRUE(AcquireDataDirectoryLock(true));
    EXPECT_TRUE(TakeDataDirectoryLock());
    // A lock taken stays with the process, so it is released by directory and file name before the
    // scratch directory goes away.
    ReleaseDirectoryLock(m_dir.Path(), ".lock");
    EXPECT_TRUE(m_errors.empty());
}

TEST_F(FrontDoorTest, WithoutAWalletTheInterfacesHoldNoClient) {
    NodeOptions args({"-disablewallet"});
    NodeContext node;
    // RegisterNodeOptions tied the registry to the context inside `args`; this separate one has to
    // be pointed at it.
    node.args = &*args;
    EXPECT_TRUE(SetUpNodeInterfaces(node));
    EXPECT_TRUE(node.chain_client_list.empty());
    EXPECT_EQ(node.wallet_client, nullptr);
    // The chain interface is there for the clients; a second set-up
    // replaces it.
    ASSERT_NE(node.chain_interface, nullptr);
    // Kept only to compare addresses. The second set-up replaces the object, so this pointer must
    // not be followed after it.
    const interfaces::Chain* first = node.chain_interface.get();
    EXPECT_TRUE(SetUpNodeInterfaces(node));
    ASSERT_NE(node.chain_interface, nullptr);
    EXPECT_NE(node.chain_interface.get(), first);
    // No Shutdown runs in this test, so the pointer to the registry is taken back by hand.
    node.args = nullptr;
}

TEST_F(FrontDoorTest, WithTheWalletTheInterfacesHoldItsClient) {
    NodeOptions args({});
    NodeContext node;
    node.args = &*args;
    EXPECT_TRUE(SetUpNodeInterfaces(node));
    ASSERT_EQ(node.chain_client_list.size(), 1u);
    // wallet_client is a plain pointer to the object that the list owns. Both sides are brought to
    // the base type, so the comparison shows that they are one object.
    EXPECT_EQ(static_cast<interfaces::ChainClient*>(node.wallet_client),
              node.chain_client_list.front().get());
    // Reset before the list is cleared, since clearing destroys the client and would leave this
    // pointer dangling.
    node.wallet_client = nullptr;
    node.chain_client_list.clear();
    node.args = nullptr;
}

}  // namespace
