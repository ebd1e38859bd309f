// Setting values, the store of every source of option values, the merge rules
// between those sources, and the reader and writer of the settings file.
//
// The merge functions are pure: they read the store they are given and keep
// no state. Callers serialise access to a store (the option registry holds
// its lock while it calls them). The file functions share nothing either.
//
// Errors: the merge functions never fail. The file functions return false and
// append human-readable messages to `errors`; they never throw for a bad file.

#ifndef TARNVALE_UTIL_SETTINGS_H
#define TARNVALE_UTIL_SETTINGS_H

#include <fs.h>
#include <univalue.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace util {

// A value given for an option. null: none. bool false: a negation ("-nofoo").
// bool true: a double negative ("-nofoo=0"). string: every other value from
// the command line or a configuration file, and every forced value. Numbers,
// arrays and objects come only from the settings file.
using SettingValue = UniValue;

// Every source of option values, keyed by setting key (the option name
// without its dash). std::map orders keys bytewise.
struct SettingsStore {
    std::map<std::string, SettingValue> forced_values;
    std::map<std::string, std::vector<SettingValue>> command_line_values;
    std::map<std::string, SettingValue> rw_settings;
    // Section name -> key -> values in file order; "" is the default section.
    std::map<std::string, std::map<std::string, std::vector<SettingValue>>> config_values;
};

// A read-only view of one source's values for one key. It points into the
// store, so it must not outlive a change to that store.
struct SettingsSpan {
    explicit SettingsSpan() = default;
    explicit SettingsSpan(const SettingValue& value) noexcept : SettingsSpan(&value, 1) {}
    explicit SettingsSpan(const SettingValue* data, size_t size) noexcept
        : data(data), size(size) {}
    explicit SettingsSpan(const std::vector<SettingValue>& vec) noexcept
        : SettingsSpan(vec.data(), vec.size()) {}

    // Iteration starts after the last negation.
    const SettingValue* begin() const { return data + negated_count(); }
    const SettingValue* end() const { return data + size; }
    // True when there are no values, or the last one is a negation.
    bool empty() const { return size == 0 || last_negated(); }
    bool last_negated() const { return size > 0 && data[size - 1].isFalse(); }
    // One past the index of the last negated value; 0 when none is negated.
    size_t negated_count() const;

    const SettingValue* data = nullptr;
    size_t size = 0;
};

// The one value that applies to `key`, null when none does. `section` is the
// selected network's section ("" for none). With `ignore_default_section`,
// values of the default section are skipped unless they end in a negation.
// With `network_name_rules`, a source ending in a negation is passed over and
// the last value of every source wins (used to choose the network).
SettingValue GetEffectiveSetting(const SettingsStore& store, const std::string& section,
                                 const std::string& key, bool ignore_default_section,
                                 bool network_name_rules);

// Every value of a multi-valued option, in precedence order. Arrays from the
// settings file contribute their elements.
std::vector<SettingValue> GetSettingValuesList(const SettingsStore& store,
                                               const std::string& section, const std::string& key,
                                               bool ignore_default_section);

// True when only the configuration file's default section gives `key` a
// value that is not negated (the test behind the network-only warning).
bool OnlyDefaultSectionHasSetting(const SettingsStore& store, const std::string& section,
                                  const std::string& key);

// Reads the settings file at `path` into `values` (cleared first).
// A file that cannot be opened is not an error: `values` stays empty.
// Returns: false when the file is not one JSON object or repeats a key; the
// reasons are in `errors` (cleared first). On a repeated key the first value
// is kept and the other members are still read.
bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingValue>& values,
                      std::vector<std::string>& errors);

// Writes `values` to `path` as one JSON object, replacing the file.
// Returns: false, with the reason in `errors` (cleared first), when the file
// cannot be opened or any write, flush or close fails; the file may then be
// incomplete, so callers write to a temporary file and move it into place.
bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingValue>& values,
                       std::vector<std::string>& errors);

}  // namespace util

#endif  // TARNVALE_UTIL_SETTINGS_H
