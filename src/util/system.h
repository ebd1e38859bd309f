// The option registry: every option the program accepts, with the values
// given for it on the command line, in the configuration files, in the
// settings file and by code, and the typed getters over them. The data
// directories and file helpers come along (util/datadir.h, util/files.h).
//
// Ownership: there is one registry, `gArgs`, constructed before main() and
// destroyed at exit. Tests may create their own ArgsManager objects; the
// data-directory functions always consult `gArgs`.
//
// Thread safety: every ArgsManager member may be called from any thread; each
// holds the registry's recursive lock while it reads or changes it, and
// getters return copies. WithSettingsLocked is the only way to reach the
// store directly.
//
// Errors: parsers return false with a message in `error`; they never throw.
// Getters throw std::runtime_error (from UniValue) for a settings-file value
// of the wrong kind. Registering one name twice in one category is a
// programming error and stops the program with an assertion.

#ifndef TARNVALE_UTIL_SYSTEM_H
#define TARNVALE_UTIL_SYSTEM_H

#include <fs.h>
#include <logging.h>
#include <sync.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/settings.h>

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// Bits of a registered option's flags. OPTION_INT and OPTION_STRING are
// declarations only; nothing tests them.
enum OptionFlags : uint32_t {
    OPTION_BOOL = 0x01,  // may be negated ("-nofoo", "nofoo=1")
    OPTION_INT = 0x02,
    OPTION_STRING = 0x04,
    OPTION_ANY = OPTION_BOOL | OPTION_INT | OPTION_STRING,
    OPTION_DEBUG_ONLY = 0x100,    // listed in the help only with -help-debug
    OPTION_NETWORK_ONLY = 0x200,  // default-section values apply only on main
    OPTION_SENSITIVE = 0x400,     // values logged as "****"
};

// Help groups, in the order the help text lists them.
enum HelpCategory {
    CAT_GENERAL,
    CAT_CONNECTION,
    CAT_WALLET,
    CAT_WALLET_DEBUG,
    CAT_ZMQ,
    CAT_DEBUG,
    CAT_CHAIN,
    CAT_RELAY,
    CAT_BLOCK_CREATION,
    CAT_RPC,
    CAT_UI,
    CAT_COMMANDS,
    CAT_REGISTER_COMMANDS,
    CAT_HIDDEN,  // never listed
};

// A section header (or section-prefixed key) met in a configuration file.
struct ConfigSection {
    std::string m_name;
    std::string m_file;  // the file name as given, not the resolved path
    int m_line{0};
};

// The process's arguments as UTF-8 texts, with an argv array pointing into
// them; argument 0 is the program path. The object owns both and must
// outlive every use of `argv`. Not copyable (argv points into m_args).
struct Utf8CommandLine {
    int argc{0};
    char** argv{nullptr};
    std::vector<std::string> m_args;

    Utf8CommandLine() = default;
    ~Utf8CommandLine();
    Utf8CommandLine(const Utf8CommandLine&) = delete;
    Utf8CommandLine& operator=(const Utf8CommandLine&) = delete;
    Utf8CommandLine(Utf8CommandLine&& other) noexcept;
    Utf8CommandLine& operator=(Utf8CommandLine&&) = delete;
};

// The arguments main() received. On this platform they are already byte
// strings taken as UTF-8, so this only copies them.
Utf8CommandLine CommandLineToUtf8Args(int argc, const char* const argv[]);

class ArgsManager {
public:
    struct RegisteredOption {
        std::string m_param_hint;  // "=<lang>" for "-lang=<lang>", or ""
        std::string m_help;
        uint32_t m_flags{0};
    };

    ArgsManager();
    ~ArgsManager();
    ArgsManager(const ArgsManager&) = delete;
    ArgsManager& operator=(const ArgsManager&) = delete;

    // --- Registration ---

    // `name` is the option with its dash, optionally followed by "=<hint>".
    void RegisterOption(const std::string& name, const std::string& help, uint32_t flags,
                        HelpCategory category);
    // Each name in CAT_HIDDEN with OPTION_ANY and no help text.
    void RegisterHiddenOptions(const std::vector<std::string>& names);
    // "-?" in CAT_GENERAL, and "-h" and "-help" hidden.
    void RegisterHelpOptions();
    // The flags of a registered option (name with dash); empty when unknown.
    std::optional<uint32_t> GetOptionFlags(const std::string& name) const;
    // False for a network-only option until the network is "main".
    bool UsesDefaultSection(const std::string& name) const;

    // --- Command line ---

    // Replaces the command-line values with those of argv[1..argc-1].
    // Parsing stops with success at "-" or at the first argument that is not
    // an option; `rest`, when given, receives the arguments from there on
    // (the "-" left out), for a program that takes a command after its
    // options. Returns: false with the message in `error` for an unknown
    // option, a key with a section part, a forbidden negation, or an
    // -includeconf value; values before the failing argument stay stored.
    [[nodiscard]] bool ParseCommandLine(int argc, const char* const argv[], std::string& error,
                                        std::vector<std::string>* rest = nullptr);

    // --- Forced values and defaults (names with dash) ---

    // A forced value beats every other source; replaces an earlier one.
    void ForceOption(const std::string& name, const std::string& value);
    // Takes a forced value back: the other sources apply again.
    void ClearForcedOption(const std::string& name);
    // Forces `value` when the option is not set. Returns: whether it did.
    bool SetDefaultIfUnset(const std::string& name, const std::string& value);
    bool SetBoolDefaultIfUnset(const std::string& name, bool value);

    // --- Getters (names with dash) ---

    util::SettingValue GetOptionSetting(const std::string& name) const;
    std::vector<util::SettingValue> GetOptionSettingsList(const std::string& name) const;
    // false reads as "0", true as "1".
    std::string GetStringArg(const std::string& name, const std::string& default_value) const;
    // The leading decimal number of a text, saturated to 64 bits; 0 if none.
    int64_t GetIntegerArg(const std::string& name, int64_t default_value) const;
    // The empty text reads as true; other texts by their leading number.
    bool GetFlagArg(const std::string& name, bool default_value) const;
    std::vector<std::string> GetStringList(const std::string& name) const;
    // True for any value, a negation included.
    bool IsOptionSet(const std::string& name) const;
    bool IsOptionNegated(const std::string& name) const;

    // --- Network ---

    // Makes the configuration section of `network` apply.
    void SetNetworkSection(const std::string& network);
    // The network chosen by -regtest, -signet, -testnet and -chain (not
    // validated). Throws: std::runtime_error when more than one is given.
    std::string SelectNetworkName() const;

    // --- Misc ---

    // Any of "-?", "-h", "-help", "-help-debug" set (negated counts).
    bool IsHelpRequested() const;

    // Calls fn(util::SettingsStore&) under the registry's lock; returns its
    // result. fn must not keep references into the store.
    template <typename Fn>
    auto WithSettingsLocked(Fn&& fn) {
        LOCK(m_mutex);
        return fn(m_store);
    }

    // Turns a written key (without dash) and value into a setting value:
    // "sec.key" moves "sec" into `section`; a "no" prefix is removed from
    // `key` and gives false, or true (with a logged warning) when the value
    // reads as 0. Any other value is returned as text.
    static util::SettingValue InterpretNegatedValue(std::string& section, std::string& key,
                                                    const std::string& value);

    // --- Configuration file ---

    // Parses one configuration file from `stream`, adding to the configuration
    // values. `filename` is used in messages and section records. Unknown
    // keys are logged and skipped with `ignore_invalid_keys`, else rejected.
    // Returns: false with the message in `error`.
    [[nodiscard]] bool ParseConfigStream(std::istream& stream, const std::string& filename,
                                         std::string& error, bool ignore_invalid_keys = false);
    // Replaces the configuration values with the main configuration file
    // ("-conf", default "tarnvale.conf") and the files it includes, then
    // clears the data-directory cache and checks "-datadir".
    // Returns: false with the message in `error`; `failed_file`, when given,
    // receives the path of the file whose reading failed (empty when the
    // failure is no one file's, as a bad "-datadir" or two networks).
    [[nodiscard]] bool ReadConfigFilesFromDisk(std::string& error, bool ignore_invalid_keys = false,
                                               fs::path* failed_file = nullptr);
    // Sections met whose name is not a network, in the order met.
    std::list<ConfigSection> UnknownSections() const;
    // Network-only options (with dash) given only in the default section
    // while a network other than main is selected.
    std::set<std::string> UnsuitableSectionArgs() const;

    // --- Settings file ---

    // False when the settings file is switched off ("-nosettings"). Otherwise
    // true, and `path` (when given) receives the file's absolute path, with
    // ".tmp" appended when `temp`.
    bool GetSettingsPath(fs::path* path = nullptr, bool temp = false) const;
    // Replaces the read-write settings with the file's contents.
    // Returns: false with the reasons in `errors` (or the log when null).
    bool ReadSettingsFileFromDisk(std::vector<std::string>* errors = nullptr);
    // Writes the read-write settings through the temporary file.
    // Returns: false with the reasons in `errors` (or the log when null); the
    // old file then stays in place. Throws: std::logic_error when the
    // settings file is switched off.
    bool WriteSettingsToDisk(std::vector<std::string>* errors = nullptr);
    // Reads the settings file and writes it back. Returns: false with the
    // message in `error`.
    [[nodiscard]] bool InitSettingsFile(std::string& error);

    // The registry's lock, for annotations only (it cannot be locked through
    // this): a lock held while options are read is ACQUIRED_BEFORE it.
    const RecursiveMutex& RegistryLock() const RETURN_CAPABILITY(m_mutex) { return m_mutex; }

    // --- Help and argument log ---

    // The option list of the help text; debug-only options with -help-debug.
    std::string BuildHelpText() const;
    // Logs every configuration-file, settings-file and command-line value,
    // with sensitive values masked.
    void LogSectionArgs() const;

private:
    void LogArgsPrefix(const std::string& prefix, const std::string& section,
                       const std::map<std::string, std::vector<util::SettingValue>>& args) const
        REQUIRES(m_mutex);
    size_t CollectIncludeFiles(const std::string& section, size_t skip,
                               std::vector<std::string>& files) const;
    // Whether a written key names a sensitive option, after stripping any
    // section part and "no" prefix.
    bool IsSensitiveKey(const std::string& written_key) const;

    // Held while logging (a negated value, unknown keys, the argument log).
    mutable RecursiveMutex m_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
    util::SettingsStore m_store GUARDED_BY(m_mutex);
    std::string m_network_section GUARDED_BY(m_mutex);
    std::set<std::string> m_network_only_options GUARDED_BY(m_mutex);
    std::map<HelpCategory, std::map<std::string, RegisteredOption>> m_registered
        GUARDED_BY(m_mutex);
    std::list<ConfigSection> m_seen_sections GUARDED_BY(m_mutex);
};

// The process's option registry.
extern ArgsManager gArgs;

// The absolute path of a configuration file name: relative names are taken
// against the data directory without its network subdirectory.
fs::path GetConfigFilePath(const std::string& name);

// A failure of ReadConfigFilesFromDisk as a message shows it: "<file>:
// <error>", or the error alone when no file is named, with every control
// character escaped (EscapeControlCharacters): the error may quote a line
// of the file.
std::string DescribeConfigFileError(const fs::path& failed_file, const std::string& error);

// Appends `errors` to `out`, or logs each when `out` is null.
void ReportSettingsErrors(const std::vector<std::string>& errors, std::vector<std::string>* out);

// `heading` followed by "\n\n".
std::string FormatHelpGroup(const std::string& heading);
// Two spaces, `option`, a line feed, then `help` wrapped to 72 columns with a
// 7-space indent, and "\n\n".
std::string FormatHelpOption(const std::string& option, const std::string& help);

#endif  // TARNVALE_UTIL_SYSTEM_H
