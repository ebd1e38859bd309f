#include <crypto/sha256.h>
#include <util/string.h>

#include <locale>
#include <sstream>

namespace {

template <typename T>
std::string ToDecimal(T value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

}  // namespace

std::string UInt32ToText(uint32_t value) { return ToDecimal(value); }

std::string UInt64ToText(uint64_t value) { return ToDecimal(value); }

uint256 Sha256dOfBytes(std::span<const unsigned char> bytes) {
    uint256 digest;
    Sha256Hasher().Update(bytes.data(), bytes.size()).Finish(digest.data());
    Sha256Hasher().Update(digest.data(), digest.size()).Finish(digest.data());
    return digest;
}
