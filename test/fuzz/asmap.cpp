// AS map programs from any bytes: the checker decides, and a program it
// accepts maps every 128-bit input without a fault (the interpreter asserts
// it never reads past the program or the input).
#include <netaddress.h>
#include <util/asmap.h>

#include <cassert>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte chooses the input length for the check (0 to 128 bits);
    // the next 16 bytes are an input; the rest is the program.
    const int bits = data[0] % 129;
    std::vector<bool> input;
    for (size_t i = 1; i < 17; ++i) {
        const uint8_t b = i < size ? data[i] : 0;
        for (int k = 7; k >= 0; --k) input.push_back(((b >> k) & 1) != 0);
    }
    std::vector<bool> program;
    for (size_t i = 17; i < size; ++i) {
        for (int k = 0; k < 8; ++k) program.push_back(((data[i] >> k) & 1) != 0);
    }
    if (CheckAsmap(program, bits)) {
        input.resize(static_cast<size_t>(bits));
        (void)AsmapLookup(program, input);
    }
    if (ValidateAsmapForAddresses(program)) {
        input.resize(128);
        const uint32_t asn = AsmapLookup(program, input);
        (void)asn;
        CNetAddress addr;
        (void)addr.GroupKey(program);
    }
    return 0;
}
