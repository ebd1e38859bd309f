// The reader of the Berkeley DB library's salvage text (what salvage makes
// of a damaged wallet file) over arbitrary bytes: at most one pair for every
// two item lines, each pair the bytes of two such lines, and never the
// master database's entry of "main".
#include <wallet/offline.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    size_t items = 0;
    size_t item_bytes = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start && text[start] == ' ') {
            ++items;
            item_bytes += (end - start - 1) / 2;
        }
        start = end + 1;
    }
    const WalletRecordList pairs = ParseSalvageText(text);
    assert(2 * pairs.size() <= items);
    size_t bytes = 0;
    for (const WalletFileRecord& pair : pairs) {
        bytes += pair.key.size() + pair.value.size();
        const bool master = pair.key.size() == 4 && std::memcmp(pair.key.data(), "main", 4) == 0 &&
                            pair.value.size() == 4;
        assert(!master);
    }
    assert(bytes <= item_bytes);
    return 0;
}
