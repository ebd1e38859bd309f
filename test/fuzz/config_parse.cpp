// The configuration file, the command line and the settings file come from
// the user's disk: any bytes must give a value or a clean error.
#include <util/settings.h>
#include <util/system.h>

#include <fs.h>

#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

void RegisterSome(ArgsManager& args) {
    args.RegisterOption("-datadir=<dir>", "", OPTION_ANY, CAT_GENERAL);
    args.RegisterOption("-listen", "", OPTION_ANY, CAT_CONNECTION);
    args.RegisterOption("-port=<port>", "", OPTION_ANY | OPTION_NETWORK_ONLY, CAT_CONNECTION);
    args.RegisterOption("-rpcpassword=<pw>", "", OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption("-debug=<category>", "", OPTION_ANY, CAT_DEBUG);
    args.RegisterOption("-wallet=<name>", "", OPTION_STRING, CAT_WALLET);
    args.RegisterOption("-chain=<chain>", "", OPTION_ANY, CAT_CHAIN);
    args.RegisterOption("-regtest", "", OPTION_ANY, CAT_CHAIN);
    args.RegisterOption("-testnet", "", OPTION_ANY, CAT_CHAIN);
    args.RegisterHelpOptions();
}

void Exercise(const ArgsManager& args) {
    for (const char* name : {"-listen", "-port", "-rpcpassword", "-debug", "-wallet", "-chain"}) {
        (void)args.GetStringArg(name, "");
        (void)args.GetIntegerArg(name, 0);
        (void)args.GetFlagArg(name, false);
        (void)args.GetStringList(name);
        (void)args.IsOptionNegated(name);
    }
    try {
        (void)args.SelectNetworkName();
    } catch (const std::runtime_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    {
        ArgsManager args;
        RegisterSome(args);
        std::istringstream stream(text);
        std::string error;
        if (args.ParseConfigStream(stream, "fuzz.conf", error, size % 2 == 0)) {
            args.SetNetworkSection("test");
            Exercise(args);
            (void)args.UnknownSections();
            (void)args.UnsuitableSectionArgs();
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
        ArgsManager args;
        RegisterSome(args);
        std::string error;
        if (args.ParseCommandLine(static_cast<int>(argv.size()), argv.data(), error)) {
            Exercise(args);
        }
    }

    {
        static const fs::path path =
            fs::temp_directory_path() / ("fuzz-settings-" + std::to_string(getpid()) + ".json");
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
