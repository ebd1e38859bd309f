// The Berkeley DB file test over arbitrary file contents: IsBDBFile and
// IsBerkeleyWalletPath never fail but by their result, and the result is
// the rule (at least 4096 bytes, the B-tree magic at offset 12 in either
// byte order). An odd first byte pads the input with zeros to past a page,
// so that short inputs reach the magic test too.
#include <fs.h>
#include <wallet/database_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

const fs::path& Dir() {
    static const fs::path dir = [] {
        std::string model = (fs::temp_directory_path() / "fuzz_bdb_file_XXXXXX").string();
        if (!mkdtemp(model.data())) std::abort();
        return fs::path(model);
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    if (size > 0 && (data[0] & 1)) bytes.resize(std::max<size_t>(size, 4096 + data[0]), 0);
    const fs::path file = Dir() / "wallet.dat";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) std::abort();
    }
    uint32_t magic = 0;
    if (bytes.size() >= 16) {
        magic = uint32_t{bytes[12]} | (uint32_t{bytes[13]} << 8) | (uint32_t{bytes[14]} << 16) |
                (uint32_t{bytes[15]} << 24);
    }
    const bool expected = bytes.size() >= 4096 && (magic == 0x00053162 || magic == 0x62310500);
    if (IsBDBFile(file) != expected) std::abort();
    if (IsBerkeleyWalletPath(file) != expected) std::abort();
    if (IsBerkeleyWalletPath(Dir()) != expected) std::abort();
    return 0;
}
