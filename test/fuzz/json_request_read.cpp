// Request bodies as the RPC doors read them: the reader that leaves no copy
// of a string in freed memory accepts exactly the texts UniValue::read
// accepts and refuses the rest leaving a null value, never crashing. With
// the library's joining of surrogate pairs (by OR) it gives the library's
// tree (kinds, texts, member names and their order); with JSON's (by
// addition) the same tree but for the characters the two joinings give
// apart, each exactly 0x10000 above the library's, and OldJoiningReadings
// finds the library's text of every string value that differs.
// JsonElementText and JsonMemberText find every member of the top-level
// array or object (the first and the last of a name) as a piece of the text
// that reads as that member, and nothing in a text the reader refuses.
#include <rpc/json_reader.h>
#include <univalue.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The code points of valid UTF-8.
std::vector<uint32_t> CodePoints(std::string_view text) {
    std::vector<uint32_t> codes;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        if (i + length > text.size()) std::abort();
        uint32_t code = length == 1 ? lead : lead & (0xff >> (length + 1));
        for (size_t k = 1; k < length; ++k) code = (code << 6) | (text[i + k] & 0x3f);
        codes.push_back(code);
        i += length;
    }
    return codes;
}

// `added` is `ored` but where a pair's halves, OR'ed, lost bit 16.
void ExpectAddedOverOred(std::string_view added, std::string_view ored) {
    const std::vector<uint32_t> a = CodePoints(added);
    const std::vector<uint32_t> o = CodePoints(ored);
    if (a.size() != o.size()) std::abort();
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] == o[i]) continue;
        if (a[i] < 0x10000 || ((a[i] - 0x10000) & 0x10000) == 0 || o[i] != a[i] - 0x10000) {
            std::abort();
        }
    }
}

void ExpectSameButForPairs(std::string_view text, const UniValue& added, const UniValue& ored) {
    if (added.getType() != ored.getType()) std::abort();
    ExpectAddedOverOred(added.getValStr(), ored.getValStr());
    if (added.isStr() && added.get_str() != ored.get_str()) {
        const std::vector<SecureText> readings = OldJoiningReadings(text, added.get_str());
        const bool found = std::any_of(readings.begin(), readings.end(), [&](const SecureText& r) {
            return std::string_view(r) == ored.get_str();
        });
        if (!found) std::abort();
    }
    if (!added.isArray() && !added.isObject()) return;
    if (added.size() != ored.size()) std::abort();
    for (size_t i = 0; i < added.size(); ++i) {
        if (added.isObject()) ExpectAddedOverOred(added.getKeys()[i], ored.getKeys()[i]);
        ExpectSameButForPairs(text, added[i], ored[i]);
    }
}

// The text JsonElementText or JsonMemberText found: inside `text`, and one
// JSON text that reads as `expected`.
void ExpectWrittenAs(std::string_view text, std::optional<std::string_view> written,
                     const UniValue& expected) {
    if (!written || written->data() < text.data() ||
        written->data() + written->size() > text.data() + text.size()) {
        std::abort();
    }
    UniValue read;
    if (!ReadJsonWithoutCopies(*written, read) || read.write() != expected.write()) std::abort();
}

// Every member of the top-level array or object is found where it is written.
void ExpectMembersFound(std::string_view text, const UniValue& added) {
    if (added.isArray()) {
        for (size_t i = 0; i < added.size(); ++i) {
            ExpectWrittenAs(text, JsonElementText(text, i), added[i]);
        }
        if (JsonElementText(text, added.size())) std::abort();
    } else if (JsonElementText(text, 0)) {
        std::abort();
    }
    if (!added.isObject()) {
        if (JsonMemberText(text, "", DuplicateName::FIRST)) std::abort();
        return;
    }
    const std::vector<std::string>& keys = added.getKeys();
    for (size_t i = 0; i < keys.size(); ++i) {
        size_t first = i, last = i;
        for (size_t k = 0; k < keys.size(); ++k) {
            if (keys[k] != keys[i]) continue;
            first = std::min(first, k);
            last = std::max(last, k);
        }
        ExpectWrittenAs(text, JsonMemberText(text, keys[i], DuplicateName::FIRST), added[first]);
        ExpectWrittenAs(text, JsonMemberText(text, keys[i], DuplicateName::LAST), added[last]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UniValue expected;
    const bool accepted = expected.read(text);
    UniValue ored(UniValue::VARR);
    if (ReadJsonWithoutCopies(text, ored, SurrogatePairJoin::OR_AS_BEFORE) != accepted) {
        std::abort();
    }
    UniValue added(UniValue::VARR);
    if (ReadJsonWithoutCopies(text, added) != accepted) std::abort();
    if (!accepted) {
        if (!ored.isNull() || !added.isNull()) std::abort();
        if (JsonElementText(text, 0) || JsonMemberText(text, "", DuplicateName::FIRST)) {
            std::abort();
        }
        return 0;
    }
    if (ored.getType() != expected.getType() || ored.write() != expected.write()) std::abort();
    ExpectSameButForPairs(text, added, ored);
    ExpectMembersFound(text, added);
    return 0;
}
