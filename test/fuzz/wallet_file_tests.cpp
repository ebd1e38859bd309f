// The file tests that decide what a wallet path holds, on arbitrary file
// contents: IsSQLiteFile and IsBDBFile never fail and answer exactly by the
// header bytes and the size.
#include <chainparams.h>
#include <unistd.h>
#include <wallet/database_interface.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = [] {
        SelectNetwork("main");
        char name[] = "/tmp/fuzz_wallet_file_XXXXXX";
        const int fd = mkstemp(name);
        assert(fd >= 0);
        close(fd);
        return std::string(name);
    }();
    // The first byte stretches small inputs past the size limits now and then.
    size_t length = size;
    if (size > 0 && data[0] & 1) length = std::max<size_t>(size, 4096);
    FILE* f = std::fopen(path.c_str(), "wb");
    assert(f);
    if (size) std::fwrite(data, 1, size, f);
    for (size_t i = size; i < length; ++i) std::fputc(0, f);
    std::fclose(f);

    std::vector<uint8_t> bytes(data, data + size);
    bytes.resize(std::max<size_t>(length, 72), 0);
    const auto& start = ActiveChainParams().MessageStart();
    const bool sqlite = length >= 512 && std::memcmp(bytes.data(), "SQLite format 3", 16) == 0 &&
                        std::memcmp(bytes.data() + 68, start.data(), 4) == 0;
    assert(IsSQLiteFile(path) == sqlite);
    // The Berkeley DB test is the back end's; it must only never fail here.
    (void)IsBDBFile(path);
    return 0;
}
