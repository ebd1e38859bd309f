#include <lockedpool.h>
#include <rpc/json_reader.h>
#include <rpc/request.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

enum class Kind : uint8_t { Null, False, True, Number, String, Key, Array, Object };

// A value or member name in text order. Texts lie in the decoded buffer;
// a container's `size` is its count of members.
struct Token {
    Kind kind;
    size_t begin;
    size_t size;
};

// Heap storage wiped before it is freed, for the decoded texts.
struct WipedFree {
    size_t size;
    void operator()(char* data) const { CleanseAndFree(data, size); }
};
using WipedBuffer = std::unique_ptr<char[], WipedFree>;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Appends one string's bytes, checking UTF-8 as UniValue::read does: raw
// multi-byte sequences are decoded and written again from their code point
// (so an overlong form comes out short), escaped surrogate halves must pair
// up, and the string must end with no sequence or pair open.
class Utf8Writer {
public:
    Utf8Writer(char* out, SurrogatePairJoin join) : m_out(out), m_join(join) {}

    void Byte(unsigned char c) {
        if (m_pending == 0) {
            if (c < 0x80) {
                *m_out++ = static_cast<char>(c);
            } else if (c < 0xc0) {
                m_valid = false;
            } else if (c < 0xe0) {
                Start(c & 0x1f, 6);
            } else if (c < 0xf0) {
                Start(c & 0x0f, 12);
            } else if (c < 0xf8) {
                Start(c & 0x07, 18);
            } else {
                m_valid = false;
            }
            return;
        }
        if ((c & 0xc0) != 0x80) m_valid = false;
        m_pending -= 6;
        m_code |= static_cast<uint32_t>(c & 0x3f) << m_pending;
        if (m_pending == 0) CodePoint(m_code);
    }

    void CodePoint(uint32_t code) {
        if (m_pending != 0) m_valid = false;
        if (code >= 0xd800 && code < 0xdc00) {
            if (m_high != 0) {
                m_valid = false;
            } else {
                m_high = code;
            }
        } else if (code >= 0xdc00 && code < 0xe000) {
            if (m_high == 0) {
                m_valid = false;
            } else {
                const uint32_t halves = ((m_high - 0xd800) << 10) | (code - 0xdc00);
                Encode(m_join == SurrogatePairJoin::ADD ? 0x10000 + halves : 0x10000 | halves);
                m_high = 0;
            }
        } else if (m_high != 0) {
            m_valid = false;
        } else {
            Encode(code);
        }
    }

    // Whether the string may end here; the end of what was written.
    bool Finish() const { return m_valid && m_pending == 0 && m_high == 0; }
    char* End() const { return m_out; }

private:
    void Start(uint32_t bits, int pending) {
        m_code = bits << pending;
        m_pending = pending;
    }

    void Put(uint32_t byte) { *m_out++ = static_cast<char>(byte); }

    void Encode(uint32_t code) {
        if (code < 0x80) {
            Put(code);
        } else if (code < 0x800) {
            Put(0xc0 | (code >> 6));
            Put(0x80 | (code & 0x3f));
        } else if (code < 0x10000) {
            Put(0xe0 | (code >> 12));
            Put(0x80 | ((code >> 6) & 0x3f));
            Put(0x80 | (code & 0x3f));
        } else {
            Put(0xf0 | (code >> 18));
            Put(0x80 | ((code >> 12) & 0x3f));
            Put(0x80 | ((code >> 6) & 0x3f));
            Put(0x80 | (code & 0x3f));
        }
    }

    char* m_out;
    const SurrogatePairJoin m_join;
    bool m_valid = true;
    int m_pending = 0;  // bits of the open sequence still to come
    uint32_t m_code = 0;
    uint32_t m_high = 0;  // an escaped first surrogate half awaiting its pair
};

// Where a token is written in the text: its first byte and the one after
// its last (a container's closing bracket included).
struct Source {
    size_t begin;
    size_t end;
};

// The first pass: checks the text and lists its tokens, and where each is
// written when `sources` is given (one per token, in the same order). A
// decoded text is never longer than its source, so the buffer, as long as
// the whole text, always has room.
class Scanner {
public:
    Scanner(std::string_view text, char* decoded, SurrogatePairJoin join,
            std::vector<Source>* sources = nullptr)
        : m_begin(text.data()),
          m_p(text.data()),
          m_end(text.data() + text.size()),
          m_decoded(decoded),
          m_join(join),
          m_sources(sources) {}

    bool Scan(std::vector<Token>& tokens) {
        enum class Expect { Value, ValueOrClose, Name, NameOrClose, Colon, CommaOrClose };
        std::vector<size_t> open;  // the open containers' tokens
        Expect expect = Expect::Value;
        do {
            SkipSpace();
            if (m_p == m_end) return false;
            const char c = *m_p;
            if ((c == ']' || c == '}') &&
                (expect == Expect::CommaOrClose ||
                 expect == (c == ']' ? Expect::ValueOrClose : Expect::NameOrClose))) {
                if (open.empty() ||
                    tokens[open.back()].kind != (c == ']' ? Kind::Array : Kind::Object)) {
                    return false;
                }
                ++m_p;
                if (m_sources) (*m_sources)[open.back()].end = Offset();
                open.pop_back();
                expect = Expect::CommaOrClose;
                continue;
            }
            switch (expect) {
                case Expect::CommaOrClose:
                    if (c != ',') return false;
                    ++m_p;
                    expect =
                        tokens[open.back()].kind == Kind::Object ? Expect::Name : Expect::Value;
                    continue;
                case Expect::Colon:
                    if (c != ':') return false;
                    ++m_p;
                    expect = Expect::Value;
                    continue;
                case Expect::Name:
                case Expect::NameOrClose: {
                    const size_t begin = Offset();
                    if (c != '"' || !String(tokens, Kind::Key)) return false;
                    if (m_sources) m_sources->push_back({begin, Offset()});
                    expect = Expect::Colon;
                    continue;
                }
                case Expect::Value:
                case Expect::ValueOrClose:
                    break;
            }
            if (!open.empty()) ++tokens[open.back()].size;
            const size_t begin = Offset();
            if (c == '[' || c == '{') {
                ++m_p;
                open.push_back(tokens.size());
                tokens.push_back({c == '[' ? Kind::Array : Kind::Object, 0, 0});
                if (m_sources) m_sources->push_back({begin, 0});
                if (open.size() > MAX_JSON_READ_DEPTH) return false;
                expect = c == '[' ? Expect::ValueOrClose : Expect::NameOrClose;
                continue;
            }
            if (!Scalar(tokens)) return false;
            if (m_sources) m_sources->push_back({begin, Offset()});
            expect = Expect::CommaOrClose;
        } while (!open.empty());
        SkipSpace();
        return m_p == m_end;
    }

private:
    size_t Offset() const { return static_cast<size_t>(m_p - m_begin); }

    void SkipSpace() {
        while (m_p != m_end && IsSpace(*m_p)) ++m_p;
    }

    bool DigitAt(const char* p) const { return p < m_end && IsDigit(*p); }

    bool Word(std::string_view word) {
        if (static_cast<size_t>(m_end - m_p) < word.size() ||
            std::string_view(m_p, word.size()) != word) {
            return false;
        }
        m_p += word.size();
        return true;
    }

    bool Scalar(std::vector<Token>& tokens) {
        switch (*m_p) {
            case '"':
                return String(tokens, Kind::String);
            case 'n':
                return Keyword(tokens, "null", Kind::Null);
            case 't':
                return Keyword(tokens, "true", Kind::True);
            case 'f':
                return Keyword(tokens, "false", Kind::False);
            default:
                return Number(tokens);
        }
    }

    bool Keyword(std::vector<Token>& tokens, std::string_view word, Kind kind) {
        if (!Word(word)) return false;
        tokens.push_back({kind, 0, 0});
        return true;
    }

    // As UniValue::read takes numbers: "-" alone, at the very end of the
    // text, is one too.
    bool Number(std::vector<Token>& tokens) {
        const char* const first = m_p;
        if (*first != '-' && !IsDigit(*first)) return false;
        const char* const lead = IsDigit(*first) ? first : first + 1;
        if (lead < m_end && *lead == '0' && DigitAt(lead + 1)) return false;
        ++m_p;
        if (*first == '-' && m_p < m_end && !IsDigit(*m_p)) return false;
        while (DigitAt(m_p)) ++m_p;
        if (m_p < m_end && *m_p == '.') {
            ++m_p;
            if (!DigitAt(m_p)) return false;
            while (DigitAt(m_p)) ++m_p;
        }
        if (m_p < m_end && (*m_p == 'e' || *m_p == 'E')) {
            ++m_p;
            if (m_p < m_end && (*m_p == '-' || *m_p == '+')) ++m_p;
            if (!DigitAt(m_p)) return false;
            while (DigitAt(m_p)) ++m_p;
        }
        const size_t size = static_cast<size_t>(m_p - first);
        std::copy(first, m_p, m_decoded + m_used);
        tokens.push_back({Kind::Number, m_used, size});
        m_used += size;
        return true;
    }

    bool String(std::vector<Token>& tokens, Kind kind) {
        ++m_p;
        Utf8Writer writer(m_decoded + m_used, m_join);
        while (true) {
            if (m_p == m_end || static_cast<unsigned char>(*m_p) < 0x20) return false;
            const char c = *m_p++;
            if (c == '"') break;
            if (c != '\\') {
                writer.Byte(static_cast<unsigned char>(c));
                continue;
            }
            if (m_p == m_end) return false;
            switch (*m_p++) {
                case '"':
                    writer.Byte('"');
                    break;
                case '\\':
                    writer.Byte('\\');
                    break;
                case '/':
                    writer.Byte('/');
                    break;
                case 'b':
                    writer.Byte('\b');
                    break;
                case 'f':
                    writer.Byte('\f');
                    break;
                case 'n':
                    writer.Byte('\n');
                    break;
                case 'r':
                    writer.Byte('\r');
                    break;
                case 't':
                    writer.Byte('\t');
                    break;
                case 'u': {
                    if (m_end - m_p < 4) return false;
                    uint32_t code = 0;
                    for (int i = 0; i < 4; ++i) {
                        const int digit = HexValue(*m_p++);
                        if (digit < 0) return false;
                        code = (code << 4) | static_cast<uint32_t>(digit);
                    }
                    writer.CodePoint(code);
                    break;
                }
                default:
                    return false;
            }
        }
        if (!writer.Finish()) return false;
        const size_t size = static_cast<size_t>(writer.End() - (m_decoded + m_used));
        tokens.push_back({kind, m_used, size});
        m_used += size;
        return true;
    }

    const char* const m_begin;
    const char* m_p;
    const char* const m_end;
    char* const m_decoded;
    const SurrogatePairJoin m_join;
    std::vector<Source>* const m_sources;
    size_t m_used = 0;
};

// The first pass over `text` (which must outlive it) into a wiped buffer of
// its own: Scan gives the tokens, or false where the text is refused.
class ScannedText {
public:
    explicit ScannedText(std::string_view text)
        : m_text(text),
          m_room(text.size() == 0 ? 1 : text.size()),
          m_decoded(static_cast<char*>(std::malloc(m_room)), WipedFree{m_room}) {
        if (!m_decoded) throw std::bad_alloc();
    }

    bool Scan(SurrogatePairJoin join, std::vector<Source>* sources = nullptr) {
        return Scanner(m_text, m_decoded.get(), join, sources).Scan(tokens);
    }
    std::string_view Text(const Token& token) const {
        return {m_decoded.get() + token.begin, token.size};
    }
    const char* Decoded() const { return m_decoded.get(); }

    std::vector<Token> tokens;

private:
    std::string_view m_text;
    size_t m_room;
    WipedBuffer m_decoded;
};

// Whether `decoded` (valid UTF-8) holds a character that a pair joined by
// OR would have given otherwise: one from U+10000 on whose bit 16 of
// (code point - 0x10000) is set.
bool HoldsPairTheJoiningsDisagreeOn(std::string_view decoded) {
    for (size_t i = 0; i + 3 < decoded.size(); ++i) {
        const auto lead = static_cast<unsigned char>(decoded[i]);
        if (lead < 0xf0) continue;
        const uint32_t code = (static_cast<uint32_t>(lead & 0x07) << 18) |
                              (static_cast<uint32_t>(decoded[i + 1] & 0x3f) << 12);
        if (code >= 0x10000 && ((code - 0x10000) & 0x10000) != 0) return true;
        i += 3;
    }
    return false;
}

// The second pass. `carrier` has room for the longest text, so putting a
// text in it never reallocates; from it each text is copied once into the
// value that keeps it.
class Builder {
public:
    Builder(const std::vector<Token>& tokens, const char* decoded, std::string& carrier)
        : m_tokens(tokens), m_decoded(decoded), m_carrier(carrier) {}

    void Build(UniValue& node) {
        const Token& token = m_tokens[m_next++];
        switch (token.kind) {
            case Kind::Null:
                node.setNull();
                return;
            case Kind::False:
            case Kind::True:
                node.setBool(token.kind == Kind::True);
                return;
            case Kind::String:
                // Copied straight into the node: its one allocation.
                node.setStr(Text(token));
                return;
            case Kind::Number:
                // No setter takes a number's text unchecked; the temporary's text
                // moves into the node.
                node = UniValue(UniValue::VNUM, Text(token));
                return;
            case Kind::Array:
            case Kind::Object:
                break;
            case Kind::Key:
                std::abort();  // the scan puts a name only before a member's value
        }
        const bool object = token.kind == Kind::Object;
        if (object) {
            node.setObject();
        } else {
            node.setArray();
        }
        node.reserve(token.size);
        for (size_t i = 0; i < token.size; ++i) {
            if (object) {
                node.__pushKV(Text(m_tokens[m_next++]), NullUniValue);
            } else {
                node.push_back(NullUniValue);
            }
            // The member lies in the node's own vector, defined non-const.
            Build(const_cast<UniValue&>(node.getValues().back()));
        }
    }

private:
    const std::string& Text(const Token& token) {
        m_carrier.assign(m_decoded + token.begin, token.size);
        return m_carrier;
    }

    const std::vector<Token>& m_tokens;
    const char* const m_decoded;
    std::string& m_carrier;
    size_t m_next = 0;
};

// A string whose whole storage is wiped before it is freed.
struct WipedString {
    std::string text;
    ~WipedString() { CleanseMemory(text.data(), text.capacity()); }
};

}  // namespace

bool ReadJsonWithoutCopies(std::string_view text, UniValue& out, SurrogatePairJoin join) {
    out.setNull();
    ScannedText scanned(text);
    if (!scanned.Scan(join)) return false;

    size_t longest = 0;
    for (const Token& token : scanned.tokens) {
        if (token.kind == Kind::Number || token.kind == Kind::String || token.kind == Kind::Key) {
            longest = std::max(longest, token.size);
        }
    }
    WipedString carrier;
    carrier.text.reserve(longest);
    try {
        Builder(scanned.tokens, scanned.Decoded(), carrier.text).Build(out);
    } catch (...) {
        WipeJsonTexts(out);
        out.setNull();
        throw;
    }
    return true;
}

std::vector<SecureText> OldJoiningReadings(std::string_view text, std::string_view decoded) {
    std::vector<SecureText> readings;
    if (!HoldsPairTheJoiningsDisagreeOn(decoded)) return readings;
    ScannedText added(text);
    ScannedText ored(text);
    // Both joinings accept the same texts and give every character the same
    // length, so the tokens correspond one to one.
    if (!added.Scan(SurrogatePairJoin::ADD) || !ored.Scan(SurrogatePairJoin::OR_AS_BEFORE)) {
        return readings;
    }
    for (size_t i = 0; i < added.tokens.size(); ++i) {
        if (added.tokens[i].kind != Kind::String) continue;
        const std::string_view now = added.Text(added.tokens[i]);
        const std::string_view before = ored.Text(ored.tokens[i]);
        if (now != decoded || before == now) continue;
        SecureText& reading = readings.emplace_back();
        // Room beyond the short-string buffer, which would lie in the
        // vector's own unwiped block.
        reading.reserve(std::max<size_t>(before.size(), 32));
        reading.assign(before);
    }
    return readings;
}

namespace {

// The token after the value at `i`, past all it holds.
size_t After(const std::vector<Token>& tokens, size_t i) {
    for (size_t left = 1; left > 0; --left) {
        const Token& token = tokens[i++];
        if (token.kind == Kind::Array) left += token.size;
        if (token.kind == Kind::Object) left += 2 * token.size;
    }
    return i;
}

// Calls visit(name, written) for each member of `text`, one JSON value of
// kind `kind`, in text order, until it returns false: the member's name as
// read (empty in an array) and its value's text as written. False where
// the text is refused or is of another kind.
template <typename Visit>
bool VisitMembers(std::string_view text, Kind kind, Visit visit) {
    ScannedText scanned(text);
    std::vector<Source> sources;
    if (!scanned.Scan(SurrogatePairJoin::ADD, &sources)) return false;
    const std::vector<Token>& tokens = scanned.tokens;
    if (tokens[0].kind != kind) return false;
    size_t i = 1;
    for (size_t member = 0; member < tokens[0].size; ++member) {
        std::string_view name;
        if (kind == Kind::Object) name = scanned.Text(tokens[i++]);
        const Source& value = sources[i];
        if (!visit(name, text.substr(value.begin, value.end - value.begin))) break;
        i = After(tokens, i);
    }
    return true;
}

}  // namespace

std::optional<std::string_view> JsonElementText(std::string_view text, size_t index) {
    std::optional<std::string_view> found;
    size_t position = 0;
    VisitMembers(text, Kind::Array, [&](std::string_view, std::string_view written) {
        if (position++ != index) return true;
        found = written;
        return false;
    });
    return found;
}

std::optional<std::string_view> JsonMemberText(std::string_view text, std::string_view name,
                                               DuplicateName which) {
    std::optional<std::string_view> found;
    VisitMembers(text, Kind::Object, [&](std::string_view member, std::string_view written) {
        if (member != name) return true;
        found = written;
        return which == DuplicateName::LAST;
    });
    return found;
}
