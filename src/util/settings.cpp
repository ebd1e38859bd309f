#include <tinyformat.h>
#include <util/files.h>
#include <util/settings.h>

#include <cstdio>
#include <iterator>

namespace util {
namespace {

enum class Source {
    FORCED,
    COMMAND_LINE,
    RW_SETTINGS,
    CONFIG_FILE_NETWORK_SECTION,
    CONFIG_FILE_DEFAULT_SECTION,
};

bool IsConfigSource(Source source) {
    return source == Source::CONFIG_FILE_NETWORK_SECTION ||
           source == Source::CONFIG_FILE_DEFAULT_SECTION;
}

// Calls fn(span, source) for each source that has an entry for `key`, in
// precedence order.
template <typename Fn>
void MergeSettings(const SettingsStore& store, const std::string& section, const std::string& key,
                   Fn&& fn) {
    if (auto it = store.forced_values.find(key); it != store.forced_values.end()) {
        fn(SettingsSpan(it->second), Source::FORCED);
    }
    if (auto it = store.command_line_values.find(key); it != store.command_line_values.end()) {
        fn(SettingsSpan(it->second), Source::COMMAND_LINE);
    }
    if (auto it = store.rw_settings.find(key); it != store.rw_settings.end()) {
        fn(SettingsSpan(it->second), Source::RW_SETTINGS);
    }
    if (!section.empty()) {
        if (auto map = store.config_values.find(section); map != store.config_values.end()) {
            if (auto it = map->second.find(key); it != map->second.end()) {
                fn(SettingsSpan(it->second), Source::CONFIG_FILE_NETWORK_SECTION);
            }
        }
    }
    if (auto map = store.config_values.find(""); map != store.config_values.end()) {
        if (auto it = map->second.find(key); it != map->second.end()) {
            fn(SettingsSpan(it->second), Source::CONFIG_FILE_DEFAULT_SECTION);
        }
    }
}

}  // namespace

size_t SettingsSpan::negated_count() const {
    for (size_t i = size; i > 0; --i) {
        if (data[i - 1].isFalse()) return i;
    }
    return 0;
}

SettingValue GetEffectiveSetting(const SettingsStore& store, const std::string& section,
                                 const std::string& key, bool ignore_default_section,
                                 bool network_name_rules) {
    SettingValue result;
    bool done = false;
    MergeSettings(store, section, key, [&](SettingsSpan span, Source source) {
        if (done) return;
        // A negation in the default section still applies to an option whose
        // default-section values are otherwise ignored.
        if (ignore_default_section && source == Source::CONFIG_FILE_DEFAULT_SECTION &&
            !span.last_negated()) {
            return;
        }
        // Choosing the network: "-regtest -noregtest" leaves the choice to
        // the next source.
        if (network_name_rules && span.last_negated()) return;

        if (!span.empty()) {
            const bool first_wins = IsConfigSource(source) && !network_name_rules;
            result = first_wins ? *span.begin() : span.data[span.size - 1];
            done = true;
        } else if (span.last_negated()) {
            result = false;
            done = true;
        }
    });
    return result;
}

std::vector<SettingValue> GetSettingValuesList(const SettingsStore& store,
                                               const std::string& section, const std::string& key,
                                               bool ignore_default_section) {
    std::vector<SettingValue> result;
    bool done = false;
    bool prev_negated_empty = false;
    MergeSettings(store, section, key, [&](SettingsSpan span, Source source) {
        if (ignore_default_section && source == Source::CONFIG_FILE_DEFAULT_SECTION) return;

        // Configuration-file values come back after a command-line negation
        // that was followed by a value.
        const bool zombie = IsConfigSource(source) && !prev_negated_empty;
        if (!done || zombie) {
            for (const SettingValue& value : span) {
                if (value.isArray()) {
                    const auto& elements = value.getValues();
                    result.insert(result.end(), elements.begin(), elements.end());
                } else {
                    result.push_back(value);
                }
            }
        }
        done |= span.negated_count() > 0 || source == Source::FORCED;
        prev_negated_empty |= span.last_negated() && result.empty();
    });
    return result;
}

bool OnlyDefaultSectionHasSetting(const SettingsStore& store, const std::string& section,
                                  const std::string& key) {
    bool has_default = false;
    bool has_other = false;
    MergeSettings(store, section, key, [&](SettingsSpan span, Source source) {
        if (span.empty()) return;
        if (source == Source::CONFIG_FILE_DEFAULT_SECTION) {
            has_default = true;
        } else {
            has_other = true;
        }
    });
    return has_default && !has_other;
}

bool ReadSettingsJson(const fs::path& path, std::map<std::string, SettingValue>& values,
                      std::vector<std::string>& errors) {
    values.clear();
    errors.clear();

    fsbridge::ifstream file;
    file.open(path);
    // A missing file is a fresh start, not an error.
    if (!file.is_open()) return true;

    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    SettingValue in;
    if (!in.read(text)) {
        errors.emplace_back(
            StringFormat("Unable to parse settings file %s", fs::PathToString(path)));
        return false;
    }
    if (file.bad()) {
        errors.emplace_back(
            StringFormat("Failed reading settings file %s", fs::PathToString(path)));
        return false;
    }
    file.close();

    if (!in.isObject()) {
        errors.emplace_back(StringFormat("Found non-object value %s in settings file %s",
                                         in.write(), fs::PathToString(path)));
        return false;
    }

    const std::vector<std::string>& keys = in.getKeys();
    const std::vector<SettingValue>& vals = in.getValues();
    for (size_t i = 0; i < keys.size(); ++i) {
        if (!values.emplace(keys[i], vals[i]).second) {
            errors.emplace_back(StringFormat("Found duplicate key %s in settings file %s", keys[i],
                                             fs::PathToString(path)));
        }
    }
    return errors.empty();
}

bool WriteSettingsJson(const fs::path& path, const std::map<std::string, SettingValue>& values,
                       std::vector<std::string>& errors) {
    errors.clear();
    SettingValue out(SettingValue::VOBJ);
    for (const auto& [key, value] : values) out.__pushKV(key, value);
    const std::string text = out.write(/*prettyIndent=*/1, /*indentLevel=*/4) + "\n";

    FILE* file = fsbridge::OpenCFile(path, "w");
    if (file == nullptr) {
        errors.emplace_back(StringFormat("Error: Unable to open settings file %s for writing",
                                         fs::PathToString(path)));
        return false;
    }
    // Every step must succeed: the caller moves this file over the good one.
    bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    ok = FileCommit(file) && ok;
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        errors.emplace_back(
            StringFormat("Error: Unable to write settings file %s", fs::PathToString(path)));
        return false;
    }
    return true;
}

}  // namespace util
