#include <chainparamsbase.h>
#include <tinyformat.h>
#include <util/system.h>

#include <cassert>
#include <stdexcept>

namespace {
std::unique_ptr<ChainBaseParams> globalChainBaseParams;
}  // namespace

void RegisterChainSelectionOptions(ArgsManager& args) {
    args.RegisterOption(
        "-chain=<chain>",
        "Use the chain <chain> (default: main). Allowed values: main, test, signet, "
        "regtest",
        OPTION_ANY, CAT_CHAIN);
    args.RegisterOption(
        "-regtest",
        "Enter regression test mode, which uses a special chain in which blocks can "
        "be solved instantly. This is intended for regression testing tools and app "
        "development. Equivalent to -chain=regtest.",
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_CHAIN);
    args.RegisterOption("-segwitheight=<n>",
                        "Set the activation height of segwit. -1 to disable. (regtest-only)",
                        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_DEBUG);
    args.RegisterOption("-testnet", "Use the test chain. Equivalent to -chain=test.", OPTION_ANY,
                        CAT_CHAIN);
    args.RegisterOption(
        "-vbparams=deployment:start:end[:start_height:end_height]",
        "Use given start/end times and start/end block heights for specified version "
        "bits deployment (regtest-only)",
        OPTION_ANY | OPTION_DEBUG_ONLY, CAT_CHAIN);
    args.RegisterOption(
        "-signet",
        "Use the signet chain. Equivalent to -chain=signet. Note that the network is "
        "defined by the -signetchallenge parameter",
        OPTION_ANY, CAT_CHAIN);
    args.RegisterOption("-signetchallenge",
                        "Blocks must satisfy the given script to be considered valid (only for "
                        "signet networks; defaults to the global default signet test network "
                        "challenge)",
                        OPTION_STRING, CAT_CHAIN);
    args.RegisterOption(
        "-signetseednode",
        "Specify a seed node for the signet network, in the hostname[:port] format, "
        "e.g. seed.example.net:1234 (may be used multiple times to specify multiple "
        "seed nodes; defaults to the global default signet test network seed "
        "node(s))",
        OPTION_STRING, CAT_CHAIN);
}

void RegisterDataDirectoryOptions(ArgsManager& args) {
    args.RegisterOption(
        "-conf=<file>",
        StringFormat("Specify path to read-only configuration file. Relative paths will be "
                     "prefixed by datadir location. (default: %s)",
                     "tarnvale.conf"),
        OPTION_ANY, CAT_GENERAL);
    const auto subdirectory = [](const std::string& network) {
        return CreateBaseChainParams(network)->DataSubdirectory();
    };
    args.RegisterOption(
        "-datadir=<dir>",
        StringFormat("Specify data directory (default: %s). Every network but main keeps its "
                     "files in a subdirectory of it (test: %s, signet: %s, regtest: %s)",
                     fs::PathToString(DefaultDataDirectory()),
                     subdirectory(ChainBaseParams::TESTNET), subdirectory(ChainBaseParams::SIGNET),
                     subdirectory(ChainBaseParams::REGTEST)),
        OPTION_ANY, CAT_GENERAL);
}

std::unique_ptr<ChainBaseParams> CreateBaseChainParams(const std::string& network) {
    if (network == ChainBaseParams::MAIN)
        return std::make_unique<ChainBaseParams>(25034, 25035, "");
    if (network == ChainBaseParams::TESTNET) {
        return std::make_unique<ChainBaseParams>(59498, 19335, "testnet4");
    }
    if (network == ChainBaseParams::SIGNET) {
        return std::make_unique<ChainBaseParams>(62890, 39335, "signet");
    }
    if (network == ChainBaseParams::REGTEST) {
        return std::make_unique<ChainBaseParams>(19443, 19444, "regtest");
    }
    throw std::runtime_error(
        StringFormat("%s: Unknown chain %s.", "CreateBaseChainParams", network));
}

void SelectBaseNetwork(const std::string& network) {
    // Created first, so that an unknown name changes nothing.
    std::unique_ptr<ChainBaseParams> params = CreateBaseChainParams(network);
    globalChainBaseParams = std::move(params);
    gArgs.SetNetworkSection(network);
}

const ChainBaseParams& ActiveBaseChainParams() {
    assert(globalChainBaseParams);
    return *globalChainBaseParams;
}
