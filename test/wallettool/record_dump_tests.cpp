// The record dump's text: what the writer writes (known answers, checksums
// computed apart), every pair back from the reader, and the reader's
// refusals with their lines as a table.
#include <crypto/sha256.h>
#include <gtest/gtest.h>
#include <wallettool/record_dump.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

namespace {

// Both vectors are filled through iterators over the full length of the strings, so a NUL byte
// inside a key or value is kept.
WalletFileRecord Record(const std::string& key, const std::string& value) {
    return {WipedByteVector(key.begin(), key.end()), WipedByteVector(value.begin(), value.end())};
}

// Runs the writer into a byte vector and copies it to a string, so that tests can compare the
// text, search it and cut it up.
std::string Text(const WalletDump& dump) {
    WipedByteVector out;
    WriteWalletDump(dump, out);
    return std::string(out.begin(), out.end());
}

// The span views the bytes of `text` without a copy and carries their length, so a NUL in the text
// does not end it early.
bool Read(const std::string& text, WalletDump& dump, DumpReadError& error) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    return ReadWalletDump(std::span<const unsigned char>(bytes, text.size()), dump, error);
}

// The digests were computed with Python's hashlib over the lines above
// the checksum.
TEST(RecordDump, WriterKnownAnswers) {
    WalletDump dump;
    dump.format = DatabaseFormatKind::FORMAT_SQLITE;
    // The literal is split because a hex escape takes every hex digit that follows: "\x01a" would
    // be the single byte 0x1a. As written the key is the bytes 01 61, printed as 0161, and the
    // empty value leaves nothing after the comma.
    dump.records.push_back(
        Record("\x01"
               "a",
               ""));
    // The length 2 is needed: without it the string would end at the leading NUL and the value
    // would be empty instead of 00ff.
    dump.records.push_back(Record("\x03key", std::string("\x00\xff", 2)));
    EXPECT_EQ(Text(dump),
              "TARNVALE_WALLET_DUMP,1\n"
              "format,sqlite\n"
              "0161,\n"
              "036b6579,00ff\n"
              "checksum,c5895406d5b2a6d5ed4523eb602435a5e7c771d1a56b8f5e30a9dbd70a8bc743\n");
    // Nothing is set here, so this also pins the default format, bdb, and that a dump without
    // records still has both header lines and a checksum.
    WalletDump empty;
    EXPECT_EQ(Text(empty),
              "TARNVALE_WALLET_DUMP,1\n"
              "format,bdb\n"
              "checksum,48de0144e5c6be1052d30d911c14d7b11b537681bbc0174540f38eeb16977231\n");
}

// Any bytes, in any order the file gives them, come back as they went.
TEST(RecordDump, EveryPairComesBack) {
    // The seed is fixed and the output of mt19937 is set by the standard, so a failure comes back
    // with the same records.
    std::mt19937 rng(7);
    for (const DatabaseFormatKind format :
         {DatabaseFormatKind::FORMAT_BDB, DatabaseFormatKind::FORMAT_SQLITE}) {
        WalletDump dump;
        dump.format = format;
        for (int i = 0; i < 300; ++i) {
            // A key has 1 to 80 random bytes before its suffix, never none, because the reader
            // refuses an empty key. A value has 0 to 399, as an empty one is allowed.
            std::string key(1 + rng() % 80, '\0'), value(rng() % 400, '\0');
            for (char& c : key) c = static_cast<char>(rng());
            for (char& c : value) c = static_cast<char>(rng());
            key += std::to_string(i);  // no key twice
            dump.records.push_back(Record(key, value));
        }
        const std::string text = Text(dump);
        WalletDump back;
        DumpReadError error;
        ASSERT_TRUE(Read(text, back, error)) << error.line << ": " << error.reason;
        EXPECT_EQ(back.format, format);
        // The assertions here and on the record count end the test on failure, so the loop below
        // never indexes past the end of `back.records`.
        ASSERT_EQ(back.records.size(), dump.records.size());
        for (size_t i = 0; i < dump.records.size(); ++i) {
            EXPECT_EQ(back.records[i].key, dump.records[i].key);
            EXPECT_EQ(back.records[i].value, dump.records[i].value);
        }
        // Writing what was read must give the same text byte for byte, checksum included.
        EXPECT_EQ(Text(back), text);
    }
}

TEST(RecordDump, FormatNames) {
    DatabaseFormatKind format;
    EXPECT_TRUE(FormatFromName("bdb", format));
    EXPECT_EQ(format, DatabaseFormatKind::FORMAT_BDB);
    EXPECT_TRUE(FormatFromName("sqlite", format));
    EXPECT_EQ(format, DatabaseFormatKind::FORMAT_SQLITE);
    // Near misses: names are matched whole and in their exact case, so neither a longer name nor a
    // trailing blank passes.
    for (const char* name : {"", "BDB", "sqlite3", "bdb "}) {
        EXPECT_FALSE(FormatFromName(name, format)) << name;
    }
    EXPECT_EQ(FormatNameOf(DatabaseFormatKind::FORMAT_BDB), "bdb");
    EXPECT_EQ(FormatNameOf(DatabaseFormatKind::FORMAT_SQLITE), "sqlite");
}

// `body` (record lines, or whole header and record lines) after the
// header when it has none, with a checksum made over them: a dump made by
// hand, so that the reader's own checks are reached.
std::string Signed(const std::string& body) {
    const std::string lines =
        body.rfind("TARNVALE", 0) == 0 ? body : "TARNVALE_WALLET_DUMP,1\nformat,bdb\n" + body;
    unsigned char digest[Sha256Hasher::OUTPUT_SIZE];
    Sha256Hasher()
        .Update(reinterpret_cast<const unsigned char*>(lines.data()), lines.size())
        .Finish(digest);
    static const char HEX[] = "0123456789abcdef";
    std::string hex;
    // High half first, in lower case: the byte 0x5c becomes "5c". An upper-case checksum would be
    // refused as wrong.
    for (const unsigned char b : digest) {
        hex += HEX[b >> 4];
        hex += HEX[b & 15];
    }
    // The checksum line is joined on directly, so `body` has to end in a newline, and that newline
    // is part of what is hashed.
    return lines + "checksum," + hex + "\n";
}

TEST(RecordDump, RefusalsNameTheirLine) {
    WalletDump sound_dump;
    sound_dump.records = {Record("k1", "v1"), Record("k2", "v2")};
    const std::string sound = Text(sound_dump);
    const struct {
        const char* label;
        std::string text;
        size_t line;
        const char* reason;
    } cases[] = {
        {"empty", "", 1, "empty"},
        {"no magic", "HELLO\n", 1, "not a wallet dump"},
        {"magic of another case", "tarnvale_wallet_dump,1\n", 1, "not a wallet dump"},
        {"no version", Signed("TARNVALE_WALLET_DUMP\nformat,bdb\n"), 1, "version is missing"},
        {"empty version", Signed("TARNVALE_WALLET_DUMP,\nformat,bdb\n"), 1, "version is missing"},
        {"version 0", Signed("TARNVALE_WALLET_DUMP,0\nformat,bdb\n"), 1, "unknown dump version 0"},
        {"version 2", Signed("TARNVALE_WALLET_DUMP,2\nformat,bdb\n"), 1, "unknown dump version 2"},
        {"version with a blank", Signed("TARNVALE_WALLET_DUMP, 1\nformat,bdb\n"), 1,
         "not a number"},
        {"version too large", Signed("TARNVALE_WALLET_DUMP,99999999999999999999\nformat,bdb\n"), 1,
         "not a number"},
        {"header cut off", "TARNVALE_WALLET_DUMP,1", 1, "cut off"},
        {"no format line", Signed("TARNVALE_WALLET_DUMP,1\n"), 2, "format line is missing"},
        {"format cut off", "TARNVALE_WALLET_DUMP,1\nformat,bdb", 2, "cut off"},
        {"nothing after the header", "TARNVALE_WALLET_DUMP,1\n", 2, "format line is missing"},
        {"unknown format", Signed("TARNVALE_WALLET_DUMP,1\nformat,BDB\n"), 2,
         "unknown format 'BDB'"},
        {"a long format is cut short",
         Signed("TARNVALE_WALLET_DUMP,1\nformat," + std::string(100, 'x') + "\n"), 2,
         "unknown format 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
        {"no comma", Signed("6b31\n"), 3, "not a record"},
        {"empty key", Signed(",7631\n"), 3, "empty key"},
        {"upper-case key", Signed("6B31,7631\n"), 3, "key is not lower-case hex"},
        {"odd key", Signed("6b3,7631\n"), 3, "key is not lower-case hex"},
        {"upper-case value", Signed("6b31,76F1\n"), 3, "value is not lower-case hex"},
        {"a second comma", Signed("6b31,76,31\n"), 3, "value is not lower-case hex"},
        {"a carriage return", Signed("6b31,7631\r\n"), 3, "ends in a carriage return"},
        {"CR LF line ends", "TARNVALE_WALLET_DUMP,1\r\nformat,bdb\r\n", 1,
         "the line ends in a carriage return (CR LF line ends)"},
        {"CR LF from the format line on", Signed("TARNVALE_WALLET_DUMP,1\nformat,bdb\r\n"), 2,
         "ends in a carriage return"},
        {"a control byte is shown escaped",
         Signed("TARNVALE_WALLET_DUMP,1\nformat,b\x01"
                "db\n"),
         2, "unknown format 'b\\x01db'"},
        {"a key twice", Signed("6b31,7631\n6b32,7632\n6b31,7633\n"), 5,
         "the key of line 3 stands twice"},
        {"no checksum line", "TARNVALE_WALLET_DUMP,1\nformat,bdb\n6b31,7631\n", 4,
         "checksum line is missing"},
        {"a record cut off", "TARNVALE_WALLET_DUMP,1\nformat,bdb\n6b31,76", 3, "cut off"},
        {"checksum of other lines",
         sound.substr(0, sound.find("6b31")) + "6b31,7630\n" + sound.substr(sound.find("6b32")), 5,
         "wrong checksum"},
        {"checksum in upper case",
         sound.substr(0, sound.find("checksum,") + 9) +
             [&] {
                 // "checksum," is 9 characters long, and a SHA-256 digest is 64 hex digits.
                 std::string hex = sound.substr(sound.find("checksum,") + 9, 64);
                 // This changes the text only because the digest has letters in it; one made of
                 // digits alone would stay valid.
                 for (char& c : hex) c = static_cast<char>(std::toupper(c));
                 return hex;
             }() +
             "\n",
         5, "wrong checksum"},
        {"checksum cut off", sound.substr(0, sound.size() - 1), 5, "cut off"},
        {"a line after the checksum", sound + "6b33,7633\n", 6, "after the checksum"},
        {"an empty line after the checksum", sound + "\n", 6, "after the checksum"},
    };
    for (const auto& c : cases) {
        WalletDump dump;
        // The dump starts with a record in it, so the last check of the loop shows that a refusal
        // empties it, even one found only at the checksum, after good records.
        dump.records.push_back(Record("left", "over"));
        DumpReadError error;
        EXPECT_FALSE(Read(c.text, dump, error)) << c.label;
        EXPECT_EQ(error.line, c.line) << c.label << ": " << error.reason;
        // The table holds just a part of each reason, so the wording around it may change.
        EXPECT_NE(error.reason.find(c.reason), std::string::npos)
            << c.label << ": " << error.reason;
        EXPECT_TRUE(dump.records.empty()) << c.label;
    }
    WalletDump dump;
    DumpReadError error;
    // The unedited text is accepted, so the cases made from it fail through their edits alone.
    EXPECT_TRUE(Read(sound, dump, error)) << error.reason;
    // An empty value passes as long as its comma is there, unlike an empty key.
    EXPECT_TRUE(Read(Signed("6b31,\n"), dump, error)) << error.reason;
    // The version is read as a number, so 01 counts as 1, though a blank before the digit is
    // refused. A dump without records is accepted too.
    EXPECT_TRUE(Read(Signed("TARNVALE_WALLET_DUMP,01\nformat,sqlite\n"), dump, error))
        << error.reason;
}

}  // namespace
