// The wallet dump file's reader: lines of keys and scripts with their
// times and labels, as dumpwallet writes them (and leniently more). The
// reader never touches a wallet; importwallet imports what it returns.
//
// Errors: DumpLineReader::Next answers LineTooLong for a line longer than
// its bound (nothing of such a file may be imported) and ReadError for a
// failed read. Thread safety: none needed; each reader is one caller's.
#ifndef TARNVALE_WALLET_DUMPFILE_H
#define TARNVALE_WALLET_DUMPFILE_H

#include <key.h>
#include <script/script.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The longest line a dump may hold. A written key line is well below a
// kilobyte unless its labels are long; labels are escaped at most threefold.
constexpr size_t MAX_DUMP_LINE_LENGTH = 1 << 20;

struct DumpKeyEntry {
    CKey key;
    int64_t time{0};
    bool has_label{true};
    std::string label;
};

struct DumpScriptEntry {
    CScript script;
    int64_t time{0};
};

struct DumpFileEntries {
    std::vector<DumpKeyEntry> keys;
    std::vector<DumpScriptEntry> scripts;
};

// Bytes 0x21..0x7F but '%' as they are, every other byte as "%xx"; the
// reader takes a '%' that two hex digits do not follow as itself.
std::string EscapeDumpText(std::string_view text);
std::string UnescapeDumpText(std::string_view text);

// One line without its line feed into `entries`; lines that are no key or
// script line are skipped. Keys are read for the selected network.
void ParseDumpLine(std::string_view line, DumpFileEntries& entries);

// Lines of an open file descriptor, each at most `max_length` bytes. The
// reader owns the descriptor and closes it.
class DumpLineReader {
public:
    enum class Status { Line, End, LineTooLong, ReadError };

    DumpLineReader(int fd, size_t max_length) : m_fd(fd), m_max_length(max_length) {}
    ~DumpLineReader();
    DumpLineReader(const DumpLineReader&) = delete;
    DumpLineReader& operator=(const DumpLineReader&) = delete;

    // The next line, without its line feed, into `line`: a view of the
    // reader's own buffer (wiped when the reader ends), valid until the
    // next call. No copy of a line is made.
    Status Next(std::string_view& line);
    // Bytes consumed so far.
    uint64_t Position() const { return m_position; }

private:
    int m_fd;
    size_t m_max_length;
    std::vector<char> m_buffer;
    size_t m_start{0};
    bool m_eof{false};
    uint64_t m_position{0};
};

#endif  // TARNVALE_WALLET_DUMPFILE_H
