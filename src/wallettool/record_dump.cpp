/*
 * Converts between a WalletDump and its text: a magic and version line, a format line, one line of
 * hex key and value for each record, and a SHA-256 checksum line over the bytes before it. The
 * writer appends the lines and then hashes what it appended. The reader goes through the text
 * once, hashing each whole line as it takes it, and stops at the first thing wrong, which decides
 * the message and line number. Repeated keys are looked for only after the checksum has matched.
 */
#include <crypto/sha256.h>
#include <lockedpool.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <wallettool/record_dump.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <numeric>
#include <vector>

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";
constexpr std::string_view CHECKSUM_KEY = "checksum";
constexpr std::string_view FORMAT_KEY = "format";

// Grows the buffer once and fills it in place, two digits a byte, the high half first: 0x3A
// becomes "3a".
void AppendHex(std::span<const unsigned char> bytes, WipedByteVector& out) {
    const size_t start = out.size();
    out.resize(start + 2 * bytes.size());
    unsigned char* next = out.data() + start;
    for (const unsigned char b : bytes) {
        *next++ = static_cast<unsigned char>(HEX_DIGITS[b >> 4]);
        *next++ = static_cast<unsigned char>(HEX_DIGITS[b & 0x0F]);
    }
}

void AppendText(std::string_view text, WipedByteVector& out) {
    out.insert(out.end(), text.begin(), text.end());
}

// Lower-case hex of even length into `out`; false for anything else.
bool DecodeHex(std::string_view hex, WipedByteVector& out) {
    // The buffer is sized before decoding, so it is changed even when the answer is false; the
    // reader then drops the record.
    out.resize(hex.size() / 2);
    return DecodeHexDigits(hex, out, /*lower_case_only=*/true);
}

// Finish ends the hash, so the hasher passed in must not be updated afterwards. The reader
// therefore passes its copy, before_line, and keeps the running one.
std::string ChecksumHex(Sha256Hasher& hasher) {
    std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE> digest;
    hasher.Finish(digest.data());
    std::string hex;
    for (const unsigned char b : digest) {
        hex += HEX_DIGITS[b >> 4];
        hex += HEX_DIGITS[b & 0x0F];
    }
    return hex;
}

// A text shown in a message: at most 40 characters of it, a byte that is
// not printable ASCII as \xNN.
std::string Shown(std::string_view text) {
    std::string shown;
    // The limit counts bytes of the input: an escape takes four characters, so 40 unprintable
    // bytes show as 160. The dots appear from 41 bytes on.
    for (const char c : text.substr(0, 40)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F) {
            shown += c;
        } else {
            shown += StringFormat("\\x%02x", byte);
        }
    }
    return text.size() <= 40 ? shown : shown + "...";
}

}  // namespace

// Whatever is not SQLite is named bdb, so a further format needs a case here and in
// FormatFromName.
std::string_view FormatNameOf(DatabaseFormatKind format) {
    return format == DatabaseFormatKind::FORMAT_SQLITE ? "sqlite" : "bdb";
}

// The match is exact, so "BDB" is refused, and format keeps its value when the name is unknown.
bool FormatFromName(std::string_view name, DatabaseFormatKind& format) {
    if (name == "bdb") {
        format = DatabaseFormatKind::FORMAT_BDB;
    } else if (name == "sqlite") {
        format = DatabaseFormatKind::FORMAT_SQLITE;
    } else {
        return false;
    }
    return true;
}

void WriteWalletDump(const WalletDump& dump, WipedByteVector& out) {
    // The buffer may hold bytes already; the checksum covers the dump from here on, not what stood
    // before it.
    const size_t start = out.size();
    // Reserving up front spares the growing dump repeated moves. A record takes two digits a byte,
    // a comma and a line feed: a key of 3 bytes and a value of 5 take 18. The 128 is for the other
    // lines.
    size_t size = 128;
    for (const WalletFileRecord& record : dump.records) {
        size += 2 * (record.key.size() + record.value.size()) + 2;
    }
    out.reserve(start + size);
    AppendText(WALLET_DUMP_MAGIC, out);
    AppendText(StringFormat(",%d\n", WALLET_DUMP_VERSION), out);
    AppendText(FORMAT_KEY, out);
    out.push_back(',');
    AppendText(FormatNameOf(dump.format), out);
    out.push_back('\n');
    for (const WalletFileRecord& record : dump.records) {
        AppendHex(record.key, out);
        out.push_back(',');
        AppendHex(record.value, out);
        out.push_back('\n');
    }
    Sha256Hasher hasher;
    hasher.Update(out.data() + start, out.size() - start);
    AppendText(CHECKSUM_KEY, out);
    out.push_back(',');
    AppendText(ChecksumHex(hasher), out);
    out.push_back('\n');
}

bool ReadWalletDump(std::span<const unsigned char> bytes, WalletDump& dump, DumpReadError& error) {
    // This is a view of the caller's bytes, not a copy, and each line is cut from it in turn.
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    dump.records.clear();
    // Drops the records read so far, so a refused dump leaves none behind, though dump.format may
    // be set by then. It gives false, so a check can return it directly.
    const auto fail = [&](size_t line, std::string reason) {
        dump.records.clear();
        error = {line, std::move(reason)};
        return false;
    };
    Sha256Hasher hasher;
    size_t start = 0;
    size_t number = 0;
    // The next line, without its line feed; false at the end of the text.
    // A last line without its line feed is a cut-off dump.
    std::string_view line;
    bool cut_off = false;
    // A whole line is hashed with its line feed, as the writer hashed it. A cut-off line is
    // counted in number but not hashed.
    const auto next_line = [&]() {
        if (start >= text.size()) return false;
        const size_t feed = text.find('\n', start);
        ++number;
        if (feed == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
            cut_off = true;
            return true;
        }
        line = text.substr(start, feed - start);
        hasher.Update(bytes.data() + start, feed + 1 - start);
        start = feed + 1;
        return true;
    };
    const auto unended = [&]() {
        return fail(number, "the line does not end: the dump was cut off");
    };
    // A dump whose line ends were made CR LF (a text editor, a transfer in
    // text mode) is refused as changed: the checksum covers the bytes.
    const auto carriage_return = [&]() { return !line.empty() && line.back() == '\r'; };
    const auto crlf = [&]() {
        return fail(number,
                    "the line ends in a carriage return (CR LF line ends): a dump's lines end in "
                    "a line feed alone, and a dump whose line ends were changed is refused, since "
                    "its checksum covers every byte");
    };

    if (!next_line()) return fail(1, "the file is empty, not a wallet dump");
    // Only a line that begins as a dump does gets the message on line ends; another kind of file
    // with CR LF ends is told below that it is no dump.
    if (carriage_return() && line.substr(0, WALLET_DUMP_MAGIC.size()) == WALLET_DUMP_MAGIC) {
        return crlf();
    }
    const size_t comma = line.find(',');
    if (line.substr(0, comma) != WALLET_DUMP_MAGIC) {
        return fail(1, StringFormat("not a wallet dump: the first line is not %s,<version>",
                                    WALLET_DUMP_MAGIC));
    }
    if (comma == std::string_view::npos || comma + 1 == line.size()) {
        return fail(1, "the dump's version is missing");
    }
    const std::string_view version_text = line.substr(comma + 1);
    int version = 0;
    const auto [end, parse_error] =
        std::from_chars(version_text.data(), version_text.data() + version_text.size(), version);
    // from_chars stops at the first character it cannot use, so the end is checked as well: "1x"
    // parses as 1 but stops before the x. A number too large for an int is refused here too.
    if (parse_error != std::errc() || end != version_text.data() + version_text.size()) {
        return fail(1,
                    StringFormat("the dump's version '%s' is not a number", Shown(version_text)));
    }
    if (version != WALLET_DUMP_VERSION) {
        return fail(1, StringFormat("unknown dump version %d: this program reads version %d",
                                    version, WALLET_DUMP_VERSION));
    }
    // Asked only after the content was checked, so a short file of another kind is called no dump
    // rather than a cut-off one.
    if (cut_off) return unended();

    if (!next_line()) return fail(2, "the format line is missing: the dump was cut off");
    if (carriage_return()) return crlf();
    // The literal must stay equal to FORMAT_KEY and a comma, since the length of FORMAT_KEY
    // decides where the name is cut.
    if (line.substr(0, FORMAT_KEY.size() + 1) != "format,") {
        return fail(number, "the format line is missing: format,bdb or format,sqlite expected");
    }
    const std::string_view format_name = line.substr(FORMAT_KEY.size() + 1);
    if (!FormatFromName(format_name, dump.format)) {
        return fail(number, StringFormat("unknown format '%s': bdb or sqlite expected",
                                         Shown(format_name)));
    }
    if (cut_off) return unended();

    // Before the checksum line the hasher holds every line read so far but
    // the one in hand.
    Sha256Hasher before_line = hasher;
    while (true) {
        before_line = hasher;
        if (!next_line()) {
            // next_line does not count when no text is left, so the line that should have come is
            // number + 1.
            return fail(number + 1, "the checksum line is missing: the dump was cut off");
        }
        // What is left of a line cut off is no record, whatever it looks like.
        if (cut_off) return unended();
        if (carriage_return()) return crlf();
        const size_t separator = line.find(',');
        if (separator == std::string_view::npos) {
            return fail(number,
                        "not a record: a key and a value in hex, separated by a comma, "
                        "expected");
        }
        const std::string_view first = line.substr(0, separator);
        const std::string_view second = line.substr(separator + 1);
        // No record can be taken for this line, since "checksum" holds letters that are not hex
        // digits. The digits are compared as text, so upper-case ones do not match.
        if (first == CHECKSUM_KEY) {
            if (second != ChecksumHex(before_line)) {
                return fail(number,
                            "wrong checksum: the dump is not the one that was written (changed "
                            "or damaged)");
            }
            break;
        }
        WalletFileRecord record;
        if (first.empty()) return fail(number, "a record with an empty key");
        if (!DecodeHex(first, record.key)) {
            return fail(number, "the key is not lower-case hex of whole bytes");
        }
        if (!DecodeHex(second, record.value)) {
            return fail(number, "the value is not lower-case hex of whole bytes");
        }
        dump.records.push_back(std::move(record));
    }
    if (start < text.size()) return fail(number + 1, "text after the checksum line");

    // The record of line 3 + i is dump.records[i].
    std::vector<size_t> order(dump.records.size());
    // Sorting positions rather than records leaves dump.records in file order and brings equal
    // keys side by side, so comparing neighbours is enough.
    std::iota(order.begin(), order.end(), size_t{0});
    const auto key_of = [&](size_t i) -> const WipedByteVector& { return dump.records[i].key; };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Equal keys are ordered by position, so the earlier line comes first and the error falls
        // on the later one.
        return key_of(a) != key_of(b) ? key_of(a) < key_of(b) : a < b;
    });
    for (size_t i = 1; i < order.size(); ++i) {
        if (key_of(order[i - 1]) == key_of(order[i])) {
            return fail(order[i] + 3,
                        StringFormat("the key of line %u stands twice", order[i - 1] + 3));
        }
    }
    return true;
}
