/*
 * Checks how util merges one setting from several sources, and how it writes and reads the JSON
 * settings file. The merge tests are tables: each row holds JSON text, MakeStore turns it into a
 * SettingsStore, and the result is written back to text for the comparison. The file tests each
 * work in a ScratchDir of their own and compare file contents, error messages and return values
 * exactly, so a change in wording or layout fails them.
 */
#include <gtest/gtest.h>
#include <util/scratch_dir.h>
#include <util/settings.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Throws on text that does not parse, so a mistyped table row stops the test instead of being
// compared as a null value.
util::SettingValue Json(const std::string& text) {
    util::SettingValue value;
    if (!value.read(text)) throw std::runtime_error("bad test JSON: " + text);
    return value;
}

// The text is a whole array, so a single value still needs its brackets, as in [false].
std::vector<util::SettingValue> JsonList(const std::string& text) { return Json(text).getValues(); }

// Puts the values back into one array, so an empty list reads "[]" and the string "1" stays
// distinct from the number 1.
std::string ListText(const std::vector<util::SettingValue>& values) {
    util::SettingValue array(util::SettingValue::VARR);
    for (const auto& v : values) array.push_back(v);
    return array.write();
}

// One key "foo" in every source; "" means the source has no entry.
struct StoreCase {
    // forced and rw hold one JSON value each; command_line and the two sections hold an array with
    // one element per occurrence, in order.
    const char* forced;
    const char* command_line;
    // An array here is still one value: ["a","b"] comes back whole as the effective value, while
    // the list has its two elements.
    const char* rw;
    const char* network_section;  // values of section "test"
    const char* default_section;
    const char* section;  // the selected network section
    // Leaves out values of the default section but not a negation there: ["1"] then gives null,
    // [false] still gives false.
    bool ignore_default;
    // Reaches GetEffectiveSetting only; GetSettingValuesList takes no such argument.
    bool network_rules;
    // Compared as written JSON: "null" when no source decides, "false" when the setting is
    // negated.
    const char* effective;
    const char* list;  // "" when the case checks the effective value only
};

// A source whose text is empty gets no key at all, which differs from "[false]", a key holding a
// negation. The section field is not used here; the tests pass the section to the query
// themselves.
util::SettingsStore MakeStore(const StoreCase& c) {
    util::SettingsStore store;
    if (*c.forced) store.forced_values["foo"] = Json(c.forced);
    if (*c.command_line) store.command_line_values["foo"] = JsonList(c.command_line);
    if (*c.rw) store.rw_settings["foo"] = Json(c.rw);
    if (*c.network_section) store.config_values["test"]["foo"] = JsonList(c.network_section);
    if (*c.default_section) store.config_values[""]["foo"] = JsonList(c.default_section);
    // Noise under other keys and sections must never leak in.
    store.command_line_values["bar"] = JsonList(R"(["noise"])");
    // Same key under a section no row selects, so only the section name keeps it out of the
    // result.
    store.config_values["signet"]["foo"] = JsonList(R"(["noise"])");
    return store;
}

// On the command line the last value wins (["1","2"] gives "2"), in the config the first ("1"). A
// false drops what stands before it in its source: ["1",false,"2","3"] leaves "2","3". A source
// that ends in false also hides the lower ones, while [false,"2"] lets the default "1" follow as
// ["2","1"]. A forced value displaces command line and rw in the list, yet config values still
// follow it.
TEST(SettingsMerge, PrecedenceTable) {
    const StoreCase cases[] = {
        // forced, command line, rw, [test], default, section, ign, net, effective, list
        {"", R"(["1","2"])", "", "", "", "", false, false, R"("2")", R"(["1","2"])"},
        {"", "", "", "", R"(["1","2"])", "", false, false, R"("1")", R"(["1","2"])"},
        {"", "", "", "", R"(["1",false,"2","3"])", "", false, false, R"("2")", R"(["2","3"])"},
        {"", "[false]", "", "", R"(["1"])", "", false, false, "false", "[]"},
        {"", R"([false,"2"])", "", "", R"(["1"])", "", false, false, R"("2")", R"(["2","1"])"},
        {"", R"(["a",false,"b"])", "", "", "", "", false, false, R"("b")", R"(["b"])"},
        {R"("x")", R"(["1"])", "", "", R"(["3"])", "", false, false, R"("x")", R"(["x","3"])"},
        {R"("x")", "", R"("5")", "", "", "", false, false, R"("x")", R"(["x"])"},
        {"", R"(["1"])", R"("5")", "", "", "", false, false, R"("1")", R"(["1","5"])"},
        {"", "", R"("5")", "", R"(["3"])", "", false, false, R"("5")", R"(["5","3"])"},
        {"", "", "false", "", R"(["3"])", "", false, false, "false", "[]"},
        {"", "", "", R"(["3"])", R"(["1"])", "test", false, false, R"("3")", R"(["3","1"])"},
        {"", "", "", R"(["3"])", R"(["1"])", "", false, false, R"("1")", R"(["1"])"},
        {"", "", "", R"(["3",false])", R"(["1"])", "test", false, false, "false", "[]"},
        {"", "", "", "", R"(["1"])", "", true, false, "null", "[]"},
        {"", "", "", "", "[false]", "", true, false, "false", "[]"},
        {"", "", "", R"(["3"])", R"(["1"])", "test", true, false, R"("3")", R"(["3"])"},
        {"", "", R"(["a","b"])", "", "", "", false, false, R"(["a","b"])", R"(["a","b"])"},
        {"", "", "", "", "", "", false, false, "null", "[]"},
        // Choosing the network: negations are passed over, the last value wins.
        {"", R"(["1",false])", "", "", R"(["1"])", "", false, true, R"("1")", ""},
        {"", "", "", "", R"(["0","1"])", "", false, true, R"("1")", ""},
        {"", "", "", "", R"(["0","1"])", "", false, false, R"("0")", ""},
        {"", "[false]", "", "", "", "", false, true, "null", ""},
        {"", R"(["1",false])", "", "", R"([false])", "", false, true, "null", ""},
    };
    for (const StoreCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "cmd=" << c.command_line << " rw=" << c.rw << " net=" << c.network_section
                     << " def=" << c.default_section << " section=" << c.section
                     << " ign=" << c.ignore_default << " rules=" << c.network_rules);
        const util::SettingsStore store = MakeStore(c);
        EXPECT_EQ(
            util::GetEffectiveSetting(store, c.section, "foo", c.ignore_default, c.network_rules)
                .write(),
            c.effective);
        // Skips rows that give no list; a list expected to be empty is spelled "[]", so it is
        // still checked.
        if (*c.list) {
            EXPECT_EQ(
                ListText(util::GetSettingValuesList(store, c.section, "foo", c.ignore_default)),
                c.list);
        }
    }
}

// True needs a value in the default section and none on the command line or in the selected
// section. A default section holding just [false] does not count as having one.
TEST(SettingsMerge, OnlyDefaultSectionHasSetting) {
    const struct {
        const char* command_line;
        const char* network_section;
        const char* default_section;
        const char* section;
        bool expected;
    } cases[] = {
        {"", "", R"(["1"])", "test", true},
        {R"(["2"])", "", R"(["1"])", "test", false},
        {"", "", "[false]", "test", false},
        {"", R"(["2"])", R"(["1"])", "test", false},
        // A negated network-section value does not count as a value.
        {"", "[false]", R"(["1"])", "test", true},
        // The network section is looked at only when one is selected.
        {"", R"(["2"])", R"(["1"])", "", true},
        {"", "", "", "test", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command_line << " | " << c.network_section << " | "
                                        << c.default_section << " | " << c.section);
        // Fields are filled by position: forced and rw stay unset, and the row's section goes
        // straight to the query below.
        const util::SettingsStore store = MakeStore({"", c.command_line, "", c.network_section,
                                                     c.default_section, "", false, false, "", ""});
        EXPECT_EQ(util::OnlyDefaultSectionHasSetting(store, c.section, "foo"), c.expected);
    }
}

// Binary mode and stream buffer iterators keep every byte, whitespace included, so layout can be
// compared exactly.
std::string ReadAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream closes on return, so the text is in the file before a caller reads it.
void WriteAll(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(SettingsFile, WritesLayoutAndReadsBack) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "settings.json";
    std::vector<std::string> errors;

    std::map<std::string, util::SettingValue> values;
    ASSERT_TRUE(util::WriteSettingsJson(path, values, errors));
    EXPECT_EQ(ReadAll(path), "{\n   }\n");

    // Inserted out of order on purpose of the check: the map sorts its keys, so the file must list
    // a, b"q, c, wallet.
    values["wallet"] = Json(R"(["a","b"])");
    values["b\"q"] = Json("5");
    values["a"] = Json(R"({"x":true})");
    values["c"] = Json(R"("text")");
    ASSERT_TRUE(util::WriteSettingsJson(path, values, errors));
    EXPECT_TRUE(errors.empty());
    // Keys are indented by four spaces, nested members by five and the last brace by three; the
    // quote inside a key must come out escaped.
    EXPECT_EQ(ReadAll(path),
              "{\n"
              "    \"a\": {\n"
              "     \"x\": true\n"
              "    },\n"
              "    \"b\\\"q\": 5,\n"
              "    \"c\": \"text\",\n"
              "    \"wallet\": [\n"
              "     \"a\",\n"
              "     \"b\"\n"
              "    ]\n"
              "   }\n");

    std::map<std::string, util::SettingValue> read;
    ASSERT_TRUE(util::ReadSettingsJson(path, read, errors));
    EXPECT_TRUE(errors.empty());
    // Equal sizes rule out extra keys; the loop below then finds each written key, as at() throws
    // on a missing one.
    ASSERT_EQ(read.size(), values.size());
    for (const auto& [key, value] : values) EXPECT_EQ(read.at(key).write(), value.write()) << key;
}

TEST(SettingsFile, ReadErrors) {
    ScratchDir dir;
    const fs::path path = dir.Path() / "settings.json";
    const std::string shown = fs::PathToString(path);
    const struct {
        std::optional<std::string> contents;  // nullopt: no file
        bool ok;
        std::vector<std::string> errors;
        // What the map must hold afterwards, in key order. With k given as 1 and then 2, the read
        // fails but keeps j and the first k, 1.
        std::vector<std::pair<std::string, std::string>> kept;
    } cases[] = {
        {std::nullopt, true, {}, {}},
        {"", false, {"Unable to parse settings file " + shown}, {}},
        {"{\"a\": 1", false, {"Unable to parse settings file " + shown}, {}},
        {"[1, 2]", false, {"Found non-object value [1,2] in settings file " + shown}, {}},
        {"\"abc\"", false, {"Found non-object value \"abc\" in settings file " + shown}, {}},
        {"{\"k\": 1, \"j\": 3, \"k\": 2}",
         false,
         {"Found duplicate key k in settings file " + shown},
         {{"j", "3"}, {"k", "1"}}},
        {"{}\n", true, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.contents.value_or("<missing>"));
        // Clears the previous row's file, so the nullopt row really finds none; removing an absent
        // file is no error.
        fs::remove(path);
        if (c.contents) WriteAll(path, *c.contents);
        // Both outputs start with an old entry, so a read that added to them instead of replacing
        // them would fail even the rows expecting nothing.
        std::map<std::string, util::SettingValue> values{{"stale", Json("1")}};
        std::vector<std::string> errors{"stale"};
        EXPECT_EQ(util::ReadSettingsJson(path, values, errors), c.ok);
        EXPECT_EQ(errors, c.errors);
        std::vector<std::pair<std::string, std::string>> kept;
        for (const auto& [k, v] : values) kept.emplace_back(k, v.write());
        EXPECT_EQ(kept, c.kept);
    }
}

TEST(SettingsFile, WriteErrors) {
    ScratchDir dir;
    std::vector<std::string> errors;
    // The directory "no" is not created, so the file cannot be opened.
    const fs::path missing = dir.Path() / "no" / "settings.json";
    EXPECT_FALSE(util::WriteSettingsJson(missing, {}, errors));
    EXPECT_EQ(errors, std::vector<std::string>{"Error: Unable to open settings file " +
                                               fs::PathToString(missing) + " for writing"});

    // A device that is always full: the open succeeds, the write does not,
    // and that must not pass for success.
    if (std::FILE* full = std::fopen("/dev/full", "w")) {
        // The open was only a probe for the device; where it does not exist, this part is skipped.
        std::fclose(full);
        errors.clear();
        // Text this short can sit in a stream's buffer, so the failure may show only at the flush
        // or close.
        EXPECT_FALSE(util::WriteSettingsJson("/dev/full", {{"a", Json("1")}}, errors));
        EXPECT_EQ(errors,
                  std::vector<std::string>{"Error: Unable to write settings file /dev/full"});
    }
}

}  // namespace
