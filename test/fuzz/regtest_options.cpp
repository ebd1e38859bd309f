// The regression-test activation options come from the command line and the
// configuration file: any values must give a parameter set or a clean error.
#include <chainparams.h>
#include <chainparamsbase.h>
#include <util/system.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One option per line; the first byte of a line picks which.
    std::vector<std::string> options;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(begin, end - begin);
        begin = end + 1;
        if (line.empty()) continue;
        options.push_back((line[0] & 1 ? "-segwitheight=" : "-vbparams=") + line.substr(1));
    }

    ArgsManager args;
    RegisterChainSelectionOptions(args);
    std::vector<const char*> argv{"fuzz"};
    for (const std::string& o : options) argv.push_back(o.c_str());
    std::string error;
    if (!args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) return 0;

    try {
        const auto params = CreateChainParams(args, "regtest");
        const Consensus::Params& k = params->GetConsensus();
        assert(k.nSegwitHeight >= 0);
        assert(k.deployments[Consensus::DEPLOYMENT_TESTDUMMY].bit == 28);
        assert(k.deployments[Consensus::DEPLOYMENT_TAPROOT].bit == 2);
        assert(k.deployments[Consensus::DEPLOYMENT_MWEB].bit == 4);
        assert(k.hashGenesisBlock == params->GenesisBlock().GetHash());
    } catch (const std::runtime_error&) {
    }
    return 0;
}
