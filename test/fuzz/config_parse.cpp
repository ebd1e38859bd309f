// The configuration file, the command line and the settings file come from
// the user's disk: any bytes must give a value or a clean error, and the
// start-up's parameter interaction and checks must take whatever parsed
// without a crash or undefined behaviour.
#include <chainparams.h>
#include <fs.h>
#include <init.h>
#include <lib/fuzz_scratch_dir.h>
#include <node/node_context.h>
#include <util/settings.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Every node option, the wallet's among them.
void RegisterAll(NodeContext& node, ArgsManager& args) { RegisterNodeOptions(node, args); }

void Exercise(const ArgsManager& args) {
    for (const char* name : {"-listen", "-port", "-rpcpassword", "-debug", "-wallet", "-chain"}) {
        (void)args.GetStringArg(name, "");
        (void)args.GetIntegerArg(name, 0);
        (void)args.GetFlagArg(name, false);
        (void)args.GetStringList(name);
        (void)args.IsOptionNegated(name);
    }
}

// The data directory functions read gArgs: point it, once, at a scratch
// directory, so the checks create their directories there.
void UseScratchDataDirectory() {
    static const bool done = [] {
        gArgs.ForceOption("-datadir", fs::PathToString(testlib::FuzzScratchDir()));
        ClearDataDirectoryCache();
        return true;
    }();
    (void)done;
}

// What start-up does with the parsed options before it creates anything.
void RunChecks(ArgsManager& args) {
    std::string network;
    try {
        network = args.SelectNetworkName();
        SelectNetwork(network);
    } catch (const std::runtime_error&) {
        return;  // refused with a clean error
    }
    args.SetNetworkSection(network);
    UseScratchDataDirectory();
    InitParameterInteraction(args);
    (void)ValidateStartupParameters(args);
    (void)PidFilePath(args);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    {
        NodeContext node;
        ArgsManager args;
        RegisterAll(node, args);
        std::istringstream stream(text);
        std::string error;
        if (args.ParseConfigStream(stream, "fuzz.conf", error, size % 2 == 0)) {
            args.SetNetworkSection("test");
            Exercise(args);
            (void)args.UnknownSections();
            (void)args.UnsuitableSectionArgs();
            RunChecks(args);
        } else {
            // The error may quote a line of the file: as a message shows it,
            // no byte of it is a control character, and it shows again as
            // it is.
            const std::string shown =
                DescribeConfigFileError(fs::PathFromString("fuzz.conf"), error);
            for (const char c : shown) {
                const auto b = static_cast<unsigned char>(c);
                assert(b >= 0x20 && b != 0x7F);
            }
            assert(EscapeControlCharacters(shown) == shown);
        }
    }

    {
        // NUL-separated words as a command line.
        std::vector<std::string> words{"tarnvaled"};
        std::string word;
        for (char c : text) {
            if (c == '\0') {
                words.push_back(word);
                word.clear();
            } else {
                word.push_back(c);
            }
        }
        words.push_back(word);
        std::vector<const char*> argv;
        for (const auto& w : words) argv.push_back(w.c_str());
        NodeContext node;
        ArgsManager args;
        RegisterAll(node, args);
        std::string error;
        if (args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
            Exercise(args);
            RunChecks(args);
        }
    }

    {
        static const fs::path path = testlib::FuzzScratchDir() / "settings.json";
        if (FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(data, 1, size, f);
            std::fclose(f);
            std::map<std::string, util::SettingValue> values;
            std::vector<std::string> errors;
            (void)util::ReadSettingsJson(path, values, errors);
        }
    }
    return 0;
}
