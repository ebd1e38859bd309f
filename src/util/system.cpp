#include <chainparamsbase.h>
#include <logging.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/system.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <istream>
#include <stdexcept>

ArgsManager gArgs;

namespace {

// The store's key of an option name: the name without its dash.
std::string OptionSettingKey(const std::string& name) {
    if (!name.empty() && name[0] == '-') return name.substr(1);
    return name;
}

std::string SettingToString(const util::SettingValue& value, const std::string& default_value) {
    if (value.isNull()) return default_value;
    if (value.isFalse()) return "0";
    if (value.isTrue()) return "1";
    return value.get_str();  // throws for numbers, arrays and objects
}

int64_t SettingToInt(const util::SettingValue& value, int64_t default_value) {
    if (value.isNull()) return default_value;
    if (value.isFalse()) return 0;
    if (value.isTrue()) return 1;
    if (value.isNum()) return value.get_int64();
    return ParseSignedDecimal(value.get_str());
}

// Whether some reader of an option takes `value` without throwing: a null,
// a flag, a text, a whole number (an integer option), or a list of those.
// Objects, lists within lists and fractions or numbers beyond 64 bits are
// no option's.
static bool ReadableAsSomeOption(const util::SettingValue& value, bool in_list = false) {
    if (value.isNull() || value.isBool() || value.isStr()) return true;
    if (value.isNum()) {
        try {
            (void)value.get_int64();
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    if (value.isArray() && !in_list) {
        return std::all_of(
            value.getValues().begin(), value.getValues().end(),
            [](const util::SettingValue& v) { return ReadableAsSomeOption(v, true); });
    }
    return false;
}

bool SettingToBool(const util::SettingValue& value, bool default_value) {
    if (value.isNull()) return default_value;
    if (value.isBool()) return value.get_bool();
    const std::string& text = value.get_str();
    // Saturated, so that no out-of-range number wraps round to 0 (false).
    return text.empty() || ParseSignedDecimal(text) != 0;
}

std::string TrimConfigText(const std::string& text) {
    static const char* const WHITESPACE = " \t\r\n";
    const size_t front = text.find_first_not_of(WHITESPACE);
    if (front == std::string::npos) return {};
    const size_t back = text.find_last_not_of(WHITESPACE);
    return text.substr(front, back - front + 1);
}

const char* HelpHeading(HelpCategory category) {
    switch (category) {
        case CAT_GENERAL:
            return "Options:";
        case CAT_CONNECTION:
            return "Connection options:";
        case CAT_WALLET:
            return "Wallet options:";
        case CAT_WALLET_DEBUG:
            return "Wallet debugging/testing options:";
        case CAT_ZMQ:
            return "ZeroMQ notification options:";
        case CAT_DEBUG:
            return "Debugging/Testing options:";
        case CAT_CHAIN:
            return "Chain selection options:";
        case CAT_RELAY:
            return "Node relay options:";
        case CAT_BLOCK_CREATION:
            return "Block creation options:";
        case CAT_RPC:
            return "RPC server options:";
        case CAT_UI:
            return "UI Options:";
        case CAT_COMMANDS:
            return "Commands:";
        case CAT_REGISTER_COMMANDS:
            return "Register Commands:";
        case CAT_HIDDEN:
            break;
    }
    return "";
}

}  // namespace

Utf8CommandLine::~Utf8CommandLine() { delete[] argv; }

Utf8CommandLine::Utf8CommandLine(Utf8CommandLine&& other) noexcept
    : argc(other.argc), argv(other.argv), m_args(std::move(other.m_args)) {
    other.argc = 0;
    other.argv = nullptr;
    // Short texts live inside the string objects, so a move may relocate them.
    for (int i = 0; i < argc; ++i) argv[i] = m_args[i].data();
}

Utf8CommandLine CommandLineToUtf8Args(int argc, const char* const argv[]) {
    Utf8CommandLine result;
    result.m_args.assign(argv, argv + argc);
    result.argc = argc;
    result.argv = new char*[argc + 1];
    for (int i = 0; i < argc; ++i) result.argv[i] = result.m_args[i].data();
    result.argv[argc] = nullptr;
    return result;
}

ArgsManager::ArgsManager() = default;
ArgsManager::~ArgsManager() = default;

void ArgsManager::RegisterOption(const std::string& name, const std::string& help, uint32_t flags,
                                 HelpCategory category) {
    const size_t eq_index = name.find('=');
    const std::string option = name.substr(0, eq_index);
    const std::string hint = eq_index == std::string::npos ? "" : name.substr(eq_index);

    LOCK(m_mutex);
    auto ret = m_registered[category].emplace(option, RegisteredOption{hint, help, flags});
    assert(ret.second);  // a second registration of one name is a programming error
    if (flags & OPTION_NETWORK_ONLY) m_network_only_options.emplace(option);
}

void ArgsManager::RegisterHiddenOptions(const std::vector<std::string>& names) {
    for (const std::string& name : names) RegisterOption(name, "", OPTION_ANY, CAT_HIDDEN);
}

void ArgsManager::RegisterHelpOptions() {
    RegisterOption("-?", "Print this help message and exit", OPTION_ANY, CAT_GENERAL);
    RegisterHiddenOptions({"-h", "-help"});
}

std::optional<uint32_t> ArgsManager::GetOptionFlags(const std::string& name) const {
    LOCK(m_mutex);
    for (const auto& [category, options] : m_registered) {
        if (auto it = options.find(name); it != options.end()) return it->second.m_flags;
    }
    return std::nullopt;
}

bool ArgsManager::UsesDefaultSection(const std::string& name) const {
    LOCK(m_mutex);
    return m_network_section == ChainBaseParams::MAIN || m_network_only_options.count(name) == 0;
}

util::SettingValue ArgsManager::InterpretNegatedValue(std::string& section, std::string& key,
                                                      const std::string& value) {
    const size_t dot = key.find('.');
    if (dot != std::string::npos) {
        section = key.substr(0, dot);
        key.erase(0, dot + 1);
    }
    if (key.compare(0, 2, "no") == 0) {
        key.erase(0, 2);
        if (value.empty() || ParseSignedDecimal(value) != 0) return false;
        LogPrintf("Warning: parsed potentially confusing double-negative -%s=%s\n", key, value);
        return true;
    }
    return value;
}

bool ArgsManager::ParseCommandLine(int argc, const char* const argv[], std::string& error,
                                   std::vector<std::string>* rest) {
    LOCK(m_mutex);
    m_store.command_line_values.clear();
    if (rest) rest->clear();

    for (int i = 1; i < argc; ++i) {
        std::string key(argv[i]);
        if (key == "-") {
            if (rest) rest->assign(argv + i + 1, argv + argc);
            break;
        }
        std::string value;
        if (const size_t eq = key.find('='); eq != std::string::npos) {
            value = key.substr(eq + 1);
            key.erase(eq);
        }
        key = ToLowerText(key);
        if (!key.empty() && key[0] == '/') key[0] = '-';
        // The first non-option ends the options; what follows is not ours.
        if (key.empty() || key[0] != '-') {
            if (rest) rest->assign(argv + i, argv + argc);
            break;
        }
        if (key.size() > 1 && key[1] == '-') key.erase(0, 1);
        key.erase(0, 1);

        std::string section;
        util::SettingValue setting = InterpretNegatedValue(section, key, value);
        const std::optional<uint32_t> flags = GetOptionFlags("-" + key);
        // Network sections are for configuration files only.
        if (!flags || !section.empty()) {
            error = StringFormat("Invalid parameter %s", argv[i]);
            return false;
        }
        if (setting.isBool() && !(*flags & OPTION_BOOL)) {
            error = StringFormat("Negating of -%s is meaningless and therefore forbidden", key);
            return false;
        }
        m_store.command_line_values[key].push_back(std::move(setting));
    }

    if (auto it = m_store.command_line_values.find("includeconf");
        it != m_store.command_line_values.end()) {
        const util::SettingsSpan values(it->second);
        bool success = true;
        for (const util::SettingValue& include : values) {
            error += "-includeconf cannot be used from commandline; -includeconf=" +
                     SettingToString(include, "") + "\n";
            success = false;
        }
        if (!success) return false;
    }
    return true;
}

void ArgsManager::ForceOption(const std::string& name, const std::string& value) {
    LOCK(m_mutex);
    m_store.forced_values[OptionSettingKey(name)] = value;
}

void ArgsManager::ClearForcedOption(const std::string& name) {
    LOCK(m_mutex);
    m_store.forced_values.erase(OptionSettingKey(name));
}

bool ArgsManager::SetDefaultIfUnset(const std::string& name, const std::string& value) {
    LOCK(m_mutex);
    if (IsOptionSet(name)) return false;
    m_store.forced_values[OptionSettingKey(name)] = value;
    return true;
}

bool ArgsManager::SetBoolDefaultIfUnset(const std::string& name, bool value) {
    return SetDefaultIfUnset(name, value ? "1" : "0");
}

util::SettingValue ArgsManager::GetOptionSetting(const std::string& name) const {
    LOCK(m_mutex);
    return util::GetEffectiveSetting(m_store, m_network_section, OptionSettingKey(name),
                                     !UsesDefaultSection(name), /*network_name_rules=*/false);
}

std::vector<util::SettingValue> ArgsManager::GetOptionSettingsList(const std::string& name) const {
    LOCK(m_mutex);
    return util::GetSettingValuesList(m_store, m_network_section, OptionSettingKey(name),
                                      !UsesDefaultSection(name));
}

std::string ArgsManager::GetStringArg(const std::string& name,
                                      const std::string& default_value) const {
    return SettingToString(GetOptionSetting(name), default_value);
}

int64_t ArgsManager::GetIntegerArg(const std::string& name, int64_t default_value) const {
    return SettingToInt(GetOptionSetting(name), default_value);
}

bool ArgsManager::GetFlagArg(const std::string& name, bool default_value) const {
    return SettingToBool(GetOptionSetting(name), default_value);
}

std::vector<std::string> ArgsManager::GetStringList(const std::string& name) const {
    std::vector<std::string> result;
    for (const util::SettingValue& value : GetOptionSettingsList(name)) {
        result.push_back(SettingToString(value, ""));
    }
    return result;
}

bool ArgsManager::IsOptionSet(const std::string& name) const {
    return !GetOptionSetting(name).isNull();
}

bool ArgsManager::IsOptionNegated(const std::string& name) const {
    return GetOptionSetting(name).isFalse();
}

void ArgsManager::SetNetworkSection(const std::string& network) {
    LOCK(m_mutex);
    m_network_section = network;
}

std::string ArgsManager::SelectNetworkName() const {
    auto chosen = [this](const std::string& name) {
        LOCK(m_mutex);
        const util::SettingValue value = util::GetEffectiveSetting(
            m_store, /*section=*/"", OptionSettingKey(name),
            /*ignore_default_section=*/false, /*network_name_rules=*/true);
        return SettingToBool(value, false);
    };
    const bool regtest = chosen("-regtest");
    const bool signet = chosen("-signet");
    const bool testnet = chosen("-testnet");
    const bool chain = IsOptionSet("-chain");

    if (int(regtest) + int(signet) + int(testnet) + int(chain) > 1) {
        throw std::runtime_error(
            "Invalid combination of -regtest, -signet, -testnet and -chain. Can use at most one.");
    }
    if (regtest) return ChainBaseParams::REGTEST;
    if (signet) return ChainBaseParams::SIGNET;
    if (testnet) return ChainBaseParams::TESTNET;
    return GetStringArg("-chain", ChainBaseParams::MAIN);
}

bool ArgsManager::IsHelpRequested() const {
    return IsOptionSet("-?") || IsOptionSet("-h") || IsOptionSet("-help") ||
           IsOptionSet("-help-debug");
}

// ---------------------------------------------------------------------------
// Configuration file

bool ArgsManager::ParseConfigStream(std::istream& stream, const std::string& filename,
                                    std::string& error, bool ignore_invalid_keys) {
    LOCK(m_mutex);

    std::vector<std::pair<std::string, std::string>> options;
    std::string line;
    std::string prefix;
    int line_number = 1;
    while (std::getline(stream, line)) {
        bool used_hash = false;
        if (const size_t hash = line.find('#'); hash != std::string::npos) {
            line.erase(hash);
            used_hash = true;
        }
        line = TrimConfigText(line);
        if (!line.empty()) {
            if (line.front() == '[' && line.back() == ']') {
                const std::string section = line.substr(1, line.size() - 2);
                m_seen_sections.push_back(ConfigSection{section, filename, line_number});
                prefix = section + '.';
            } else if (line.front() == '-') {
                error = StringFormat(
                    "parse error on line %i: %s, options in configuration file "
                    "must be specified without leading -",
                    line_number, line);
                return false;
            } else if (const size_t eq = line.find('='); eq != std::string::npos) {
                const std::string name = prefix + TrimConfigText(line.substr(0, eq));
                const std::string value = TrimConfigText(line.substr(eq + 1));
                // The '#' may have cut the password short.
                if (used_hash && name.find("rpcpassword") != std::string::npos) {
                    error = StringFormat(
                        "parse error on line %i, using # in rpcpassword can be "
                        "ambiguous and should be avoided",
                        line_number);
                    return false;
                }
                options.emplace_back(name, value);
                if (const size_t dot = name.rfind('.');
                    dot != std::string::npos && dot >= prefix.size()) {
                    m_seen_sections.push_back(
                        ConfigSection{name.substr(0, dot), filename, line_number});
                }
            } else {
                error = StringFormat("parse error on line %i: %s", line_number, line);
                if (line.size() >= 2 && line.compare(0, 2, "no") == 0) {
                    error += StringFormat(
                        ", if you intended to specify a negated option, use %s=1 instead", line);
                }
                return false;
            }
        }
        ++line_number;
    }

    for (const auto& [name, value] : options) {
        std::string section;
        std::string key = name;
        util::SettingValue setting = InterpretNegatedValue(section, key, value);
        const std::optional<uint32_t> flags = GetOptionFlags("-" + key);
        if (flags) {
            if (setting.isBool() && !(*flags & OPTION_BOOL)) {
                error = StringFormat("Negating of -%s is meaningless and therefore forbidden", key);
                return false;
            }
            m_store.config_values[section][key].push_back(std::move(setting));
        } else if (ignore_invalid_keys) {
            LogPrintf("Ignoring unknown configuration value %s\n", name);
        } else {
            error = StringFormat("Invalid configuration value %s", name);
            return false;
        }
    }
    return true;
}

size_t ArgsManager::CollectIncludeFiles(const std::string& section, size_t skip,
                                        std::vector<std::string>& files) const {
    LOCK(m_mutex);
    const auto section_it = m_store.config_values.find(section);
    if (section_it == m_store.config_values.end()) return 0;
    const auto it = section_it->second.find("includeconf");
    if (it == section_it->second.end()) return 0;

    const std::vector<util::SettingValue>& values = it->second;
    // A negation cancels the includes written before it.
    const size_t first = std::max(skip, util::SettingsSpan(values).negated_count());
    for (size_t i = first; i < values.size(); ++i) files.push_back(SettingToString(values[i], ""));
    return values.size();
}

bool ArgsManager::ReadConfigFilesFromDisk(std::string& error, bool ignore_invalid_keys,
                                          fs::path* failed_file) {
    const auto failed_in = [&](const std::string& name) {
        if (failed_file) *failed_file = GetConfigFilePath(name);
        return false;
    };
    if (failed_file) failed_file->clear();
    {
        LOCK(m_mutex);
        m_store.config_values.clear();
        m_seen_sections.clear();
    }

    const std::string conf_name = GetStringArg("-conf", "tarnvale.conf");
    fsbridge::ifstream stream(GetConfigFilePath(conf_name));
    // A missing configuration file is not an error.
    if (stream.is_open()) {
        if (!ParseConfigStream(stream, conf_name, error, ignore_invalid_keys)) {
            return failed_in(conf_name);
        }

        bool includes_allowed;
        {
            LOCK(m_mutex);
            // After a successful parse these end in a negation: no includes.
            includes_allowed = m_store.command_line_values.count("includeconf") == 0;
        }
        if (includes_allowed) {
            try {
                const std::string network = SelectNetworkName();
                std::vector<std::string> includes;
                const size_t network_count = CollectIncludeFiles(network, 0, includes);
                const size_t default_count = CollectIncludeFiles("", 0, includes);

                for (const std::string& include : includes) {
                    fsbridge::ifstream include_stream(GetConfigFilePath(include));
                    if (!include_stream.is_open()) {
                        error = "Failed to include configuration file " + include;
                        return failed_in(conf_name);
                    }
                    if (!ParseConfigStream(include_stream, include, error, ignore_invalid_keys)) {
                        return failed_in(include);
                    }
                    LogPrintf("Included configuration file %s\n", include);
                }

                // Inclusion is one level deep; includes added by included
                // files are only reported.
                std::vector<std::string> ignored;
                CollectIncludeFiles(network, network_count, ignored);
                CollectIncludeFiles("", default_count, ignored);
                const std::string final_network = SelectNetworkName();
                if (final_network != network) CollectIncludeFiles(final_network, 0, ignored);
                for (const std::string& name : ignored) {
                    std::fprintf(stderr,
                                 "warning: -includeconf cannot be used from included files; "
                                 "ignoring -includeconf=%s\n",
                                 name.c_str());
                }
            } catch (const std::runtime_error& e) {
                // Conflicting network choices, also when an included file
                // brought in the second one.
                error = e.what();
                return false;
            }
        }
    }

    // A "-datadir" from the configuration file takes effect from here on.
    ClearDataDirectoryCache();
    if (!IsDataDirOptionValid()) {
        error = StringFormat("specified data directory \"%s\" does not exist.",
                             GetStringArg("-datadir", ""));
        return false;
    }
    return true;
}

std::list<ConfigSection> ArgsManager::UnknownSections() const {
    static const std::set<std::string> networks{ChainBaseParams::REGTEST, ChainBaseParams::SIGNET,
                                                ChainBaseParams::TESTNET, ChainBaseParams::MAIN};
    LOCK(m_mutex);
    std::list<ConfigSection> unknown;
    for (const ConfigSection& section : m_seen_sections) {
        if (networks.count(section.m_name) == 0) unknown.push_back(section);
    }
    return unknown;
}

std::set<std::string> ArgsManager::UnsuitableSectionArgs() const {
    LOCK(m_mutex);
    std::set<std::string> unsuitable;
    if (m_network_section.empty() || m_network_section == ChainBaseParams::MAIN) return unsuitable;
    for (const std::string& name : m_network_only_options) {
        if (util::OnlyDefaultSectionHasSetting(m_store, m_network_section,
                                               OptionSettingKey(name))) {
            unsuitable.insert(name);
        }
    }
    return unsuitable;
}

fs::path GetConfigFilePath(const std::string& name) {
    return ResolvePathInDataDir(fs::PathFromString(name), /*net_specific=*/false);
}

std::string DescribeConfigFileError(const fs::path& failed_file, const std::string& error) {
    if (failed_file.empty()) return EscapeControlCharacters(error);
    return EscapeControlCharacters(fs::PathToString(failed_file) + ": " + error);
}

// ---------------------------------------------------------------------------
// Settings file

bool ArgsManager::GetSettingsPath(fs::path* path, bool temp) const {
    if (IsOptionNegated("-settings")) return false;
    if (path != nullptr) {
        std::string name = GetStringArg("-settings", "settings.json");
        if (temp) name += ".tmp";
        *path = ResolvePathInDataDir(fs::PathFromString(name), /*net_specific=*/true);
    }
    return true;
}

bool ArgsManager::ReadSettingsFileFromDisk(std::vector<std::string>* errors) {
    fs::path path;
    if (!GetSettingsPath(&path, /*temp=*/false)) return true;

    LOCK(m_mutex);
    m_store.rw_settings.clear();
    std::vector<std::string> read_errors;
    if (!util::ReadSettingsJson(path, m_store.rw_settings, read_errors)) {
        ReportSettingsErrors(read_errors, errors);
        return false;
    }
    for (const auto& [written_key, value] : m_store.rw_settings) {
        std::string section;
        std::string key = written_key;
        InterpretNegatedValue(section, key, "");
        // Kept all the same: a later version may know it.
        if (!GetOptionFlags("-" + key)) {
            LogPrintf("Ignoring unknown rw_settings value %s\n", written_key);
        } else if (!ReadableAsSomeOption(value)) {
            read_errors.push_back(
                StringFormat("Found value %s for %s, which no option takes, in "
                             "settings file %s",
                             value.write(), written_key, fs::PathToString(path)));
        }
    }
    if (!read_errors.empty()) {
        // A known option's value that every reader of it would throw on,
        // later, wherever it is read first.
        ReportSettingsErrors(read_errors, errors);
        return false;
    }
    return true;
}

bool ArgsManager::WriteSettingsToDisk(std::vector<std::string>* errors) {
    fs::path path;
    fs::path path_tmp;
    if (!GetSettingsPath(&path, /*temp=*/false) || !GetSettingsPath(&path_tmp, /*temp=*/true)) {
        throw std::logic_error(
            "Attempt to write settings file when dynamic settings are disabled.");
    }

    LOCK(m_mutex);
    std::vector<std::string> write_errors;
    if (!util::WriteSettingsJson(path_tmp, m_store.rw_settings, write_errors)) {
        ReportSettingsErrors(write_errors, errors);
        return false;
    }
    if (!RenameReplacing(path_tmp, path)) {
        ReportSettingsErrors({StringFormat("Failed renaming settings file %s to %s\n",
                                           fs::PathToString(path_tmp), fs::PathToString(path))},
                             errors);
        return false;
    }
    return true;
}

bool ArgsManager::InitSettingsFile(std::string& error) {
    if (!GetSettingsPath()) return true;

    std::vector<std::string> errors;
    if (!ReadSettingsFileFromDisk(&errors)) {
        error = StringFormat("Failed loading settings file:\n- %s\n", JoinStrings(errors, "\n- "));
        return false;
    }
    if (!WriteSettingsToDisk(&errors)) {
        error = StringFormat("Failed saving settings file:\n- %s\n", JoinStrings(errors, "\n- "));
        return false;
    }
    return true;
}

void ReportSettingsErrors(const std::vector<std::string>& errors, std::vector<std::string>* out) {
    if (out != nullptr) {
        out->insert(out->end(), errors.begin(), errors.end());
        return;
    }
    for (const std::string& error : errors) LogPrintf("%s\n", error);
}

// ---------------------------------------------------------------------------
// Help text and argument log

std::string FormatHelpGroup(const std::string& heading) { return heading + "\n\n"; }

std::string FormatHelpOption(const std::string& option, const std::string& help) {
    return "  " + option + "\n" + std::string(7, ' ') + WrapParagraph(help, 72, 7) + "\n\n";
}

std::string ArgsManager::BuildHelpText() const {
    const bool show_debug = GetFlagArg("-help-debug", false);

    std::string usage;
    LOCK(m_mutex);
    for (const auto& [category, options] : m_registered) {
        if (category == CAT_HIDDEN) break;
        if (category != CAT_WALLET_DEBUG || show_debug)
            usage += FormatHelpGroup(HelpHeading(category));
        for (const auto& [name, option] : options) {
            if (show_debug || !(option.m_flags & OPTION_DEBUG_ONLY)) {
                usage += FormatHelpOption(name + option.m_param_hint, option.m_help);
            }
        }
    }
    return usage;
}

bool ArgsManager::IsSensitiveKey(const std::string& written_key) const {
    auto sensitive = [this](const std::string& key) {
        const std::optional<uint32_t> flags = GetOptionFlags("-" + key);
        return flags && (*flags & OPTION_SENSITIVE);
    };
    if (sensitive(written_key)) return true;
    // "test.rpcpassword" and "norpcpassword" hold the same secret.
    std::string key = written_key;
    if (const size_t dot = key.find('.'); dot != std::string::npos) key.erase(0, dot + 1);
    if (key.compare(0, 2, "no") == 0) key.erase(0, 2);
    return sensitive(key);
}

void ArgsManager::LogArgsPrefix(
    const std::string& prefix, const std::string& section,
    const std::map<std::string, std::vector<util::SettingValue>>& args) const {
    const std::string section_text = section.empty() ? "" : "[" + section + "] ";
    for (const auto& [key, values] : args) {
        if (!GetOptionFlags("-" + key)) continue;
        const bool sensitive = IsSensitiveKey(key);
        for (const util::SettingValue& value : values) {
            LogPrintf("%s %s%s=%s\n", prefix, section_text, key,
                      sensitive ? "****" : value.write());
        }
    }
}

void ArgsManager::LogSectionArgs() const {
    LOCK(m_mutex);
    for (const auto& [section, args] : m_store.config_values) {
        LogArgsPrefix("Config file arg:", section, args);
    }
    for (const auto& [key, value] : m_store.rw_settings) {
        LogPrintf("Setting file arg: %s = %s\n", key, IsSensitiveKey(key) ? "****" : value.write());
    }
    LogArgsPrefix("Command-line arg:", "", m_store.command_line_values);
}
