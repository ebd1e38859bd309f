/*
 * Turns dump text into key and script entries and reads such text in lines from a file descriptor.
 * The reader yields views into one reused buffer, and the parser works on views of that line,
 * copying out just the first field and what an entry keeps. A caller therefore has to finish
 * parsing a line before asking for the next one. Label escaping hides spaces and line feeds, the
 * two separators on which the line and field splitting depend.
 */
#include <key_io.h>
#include <lockedpool.h>
#include <unistd.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <wallet/dumpfile.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Fields split at every single space: two adjacent spaces give an empty one.
std::vector<std::string_view> SplitAtSpaces(std::string_view line) {
    // The fields are views into the caller's line, so splitting copies no key text. "a  b" gives
    // "a", "" and "b"; an empty line gives one empty field.
    std::vector<std::string_view> fields;
    size_t start = 0;
    while (true) {
        const size_t space = line.find(' ', start);
        if (space == std::string_view::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, space - start));
        start = space + 1;
    }
}

}  // namespace

std::string EscapeDumpText(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    for (const char c : text) {
        // Unsigned, so that a byte from 0x80 up gives a table index of 0 to 15 below instead of a
        // negative one. "a b%" becomes "a%20b%25".
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x21 && u <= 0x7F && u != '%') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(HEX[u >> 4]);
            out.push_back(HEX[u & 0x0F]);
        }
    }
    return out;
}

std::string UnescapeDumpText(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char byte = 0;
        // A '%' not followed by two hex digits stands for itself.
        if (text[i] == '%' && i + 2 < text.size() &&
            DecodeHexDigits(text.substr(i + 1, 2), std::span<unsigned char>(&byte, 1))) {
            out.push_back(static_cast<char>(byte));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void ParseDumpLine(std::string_view line, DumpFileEntries& entries) {
    if (line.empty() || line[0] == '#') return;
    const std::vector<std::string_view> fields = SplitAtSpaces(line);
    // Both kinds of entry take their time from the second field.
    if (fields.size() < 2) return;
    // The field may be a key: its one copy is wiped on every way out.
    std::string first(fields[0]);
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() { CleanseMemory(text.data(), text.size()); }
    } wipe{first};
    // Key decoding comes first; hex is tried just for text that is no valid key.
    CKey key = DecodePrivateKeyText(first);
    if (key.IsValid()) {
        DumpKeyEntry entry;
        entry.key = key;
        entry.time = ParseIsoDateTime(std::string(fields[1]));
        for (size_t i = 2; i < fields.size(); ++i) {
            const std::string_view field = fields[i];
            // The rest of the line is a remark, so a "label=" after it has no effect.
            if (!field.empty() && field[0] == '#') break;
            if (field == "change=1" || field == "reserve=1") {
                // The last matching field decides: "label=x change=1" ends without a label, though
                // its text stays in the entry.
                entry.has_label = false;
            } else if (field.substr(0, 6) == "label=") {
                entry.label = UnescapeDumpText(field.substr(6));
                entry.has_label = true;
            }
        }
        entries.keys.push_back(std::move(entry));
    } else if (IsHexDigits(first)) {
        const std::vector<unsigned char> bytes = HexToBytesFromString(first);
        entries.scripts.push_back(
            {CScript(bytes.begin(), bytes.end()), ParseIsoDateTime(std::string(fields[1]))});
    }
}

DumpLineReader::~DumpLineReader() {
    if (!m_buffer.empty()) CleanseMemory(m_buffer.data(), m_buffer.size());
    close(m_fd);
}

DumpLineReader::Status DumpLineReader::Next(std::string_view& line) {
    while (true) {
        const auto begin = m_buffer.begin() + static_cast<std::ptrdiff_t>(m_start);
        const auto feed = std::find(begin, m_buffer.end(), '\n');
        if (feed != m_buffer.end()) {
            const size_t length = static_cast<size_t>(feed - begin);
            if (length > m_max_length) return Status::LineTooLong;
            line = std::string_view(m_buffer.data() + m_start, length);
            m_start += length + 1;
            m_position += length + 1;
            return Status::Line;
        }
        // A tail of exactly the maximum length passes, as its line feed may be the next byte read.
        // This also bounds the tail, so tail plus one chunk fits the reservation below.
        if (m_buffer.size() - m_start > m_max_length) return Status::LineTooLong;
        if (m_eof) {
            if (m_start == m_buffer.size()) return Status::End;
            line = std::string_view(m_buffer.data() + m_start, m_buffer.size() - m_start);
            // A last line without a line feed is still delivered; the call after it answers End.
            m_position += m_buffer.size() - m_start;
            m_start = m_buffer.size();
            return Status::Line;
        }
        // Move the unread tail to the front, then read more behind it.
        const size_t tail = m_buffer.size() - m_start;
        // Before the first read the buffer is empty and has no data pointer.
        if (!m_buffer.empty()) {
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, tail);
            // Wiped before the resize, which would drop these bytes from the vector's size but
            // leave them in its memory, beyond the destructor's reach.
            CleanseMemory(m_buffer.data() + tail, m_start);
        }
        m_buffer.resize(tail);
        m_start = 0;
        constexpr size_t CHUNK = 1 << 16;
        // One allocation for the reader's life, so no copy of a key is left
        // behind in freed memory.
        if (m_buffer.capacity() < m_max_length + 1 + CHUNK)
            m_buffer.reserve(m_max_length + 1 + CHUNK);
        m_buffer.resize(tail + CHUNK);
        ssize_t got;
        do {
            got = read(m_fd, m_buffer.data() + tail, CHUNK);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            m_buffer.resize(tail);
            return Status::ReadError;
        }
        CleanseMemory(m_buffer.data() + tail + got, CHUNK - static_cast<size_t>(got));
        m_buffer.resize(tail + static_cast<size_t>(got));
        // The loop runs once more, to hand out an unterminated tail or report End.
        if (got == 0) m_eof = true;
    }
}
