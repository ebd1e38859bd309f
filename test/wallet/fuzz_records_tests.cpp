// How the record-list fuzz targets split their input into records
// (testlib::FuzzRecords), which the tests that replay a target's input use
// too: whole records, and each place where the input's end can cut one
// short, which keeps what is there.
#include <gtest/gtest.h>
#include <lib/fuzz_wallet_load.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes B(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(FuzzRecords, WholeRecordsAndEveryCutKeepWhatIsThere) {
    struct Case {
        const char* name;
        Bytes input;
        std::vector<testlib::FuzzRecord> records;
    };
    // "\x02ab\x01\x00x": key "ab", value "x".
    const Bytes whole = {2, 'a', 'b', 1, 0, 'x'};
    const auto then = [&](Bytes tail) {
        Bytes input = whole;
        input.insert(input.end(), tail.begin(), tail.end());
        return input;
    };
    const Case cases[] = {
        {"empty", {}, {}},
        {"one record", whole, {{B("ab"), B("x")}}},
        {"an empty key and value", {0, 0, 0}, {{{}, {}}}},
        {"the value length is little-endian",
         then({1, 'k', 1, 0, 'v', 0, 0, 0}),
         {{B("ab"), B("x")}, {B("k"), B("v")}, {{}, {}}}},
        {"cut in the key", then({5, 'c', 'd'}), {{B("ab"), B("x")}, {B("cd"), {}}}},
        {"cut after the key length", then({7}), {{B("ab"), B("x")}, {{}, {}}}},
        {"cut in the value length", then({1, 'k', 3}), {{B("ab"), B("x")}, {B("k"), {}}}},
        {"cut in the value",
         then({1, 'k', 4, 0, 'v', 'w'}),
         {{B("ab"), B("x")}, {B("k"), B("vw")}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(testlib::FuzzRecords(c.input.data(), c.input.size()), c.records);
    }
}

// A repeated key is two records: which value the database keeps is the
// target's choice, not the splitter's.
TEST(FuzzRecords, ARepeatedKeyIsTwoRecords) {
    const Bytes input = {1, 'k', 1, 0, 'a', 1, 'k', 1, 0, 'b'};
    const std::vector<testlib::FuzzRecord> expected = {{B("k"), B("a")}, {B("k"), B("b")}};
    EXPECT_EQ(testlib::FuzzRecords(input.data(), input.size()), expected);
}

}  // namespace
