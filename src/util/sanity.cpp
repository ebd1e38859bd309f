#include <util/sanity.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <locale>
#include <stdexcept>
#include <string>

namespace {

bool CheckLocaleWidenNarrow() {
    const std::ctype<char>& facet = std::use_facet<std::ctype<char>>(std::locale());
    return facet.narrow(facet.widen('a'), 'b') == 'a';
}

bool CheckList() {
    std::list<unsigned int> list;
    for (unsigned int i = 1; i <= 100; ++i) list.push_back(i);
    if (list.size() != 100) return false;
    while (!list.empty()) {
        if (list.back() != list.size()) return false;
        list.pop_back();
    }
    return true;
}

bool CheckOutOfRangeThrows() {
    try {
        const std::string empty;
        (void)empty.at(1);
    } catch (const std::out_of_range&) {
        return true;
    } catch (...) {
    }
    return false;
}

}  // namespace

bool CheckCRuntimeSanity() {
    // An odd element count, so a copy that works in wider units must get
    // its tail right.
    constexpr size_t N = 1025;
    uint32_t src[N];
    uint32_t dst[N] = {};
    for (uint32_t i = 0; i < N; ++i) src[i] = i;
    // volatile keeps the compiler from proving the copy and folding it away.
    void* (*volatile copy)(void*, const void*, size_t) = std::memcpy;
    copy(dst, src, sizeof(src));
    for (uint32_t i = 0; i < N; ++i) {
        if (dst[i] != i) return false;
    }
    return true;
}

bool CheckCxxRuntimeSanity() {
    return CheckLocaleWidenNarrow() && CheckList() && CheckOutOfRangeThrows();
}
