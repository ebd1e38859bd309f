// The file tests that decide what a wallet path holds, on arbitrary
// contents of a regular file "wallet.dat": IsSQLiteFile, IsBDBFile and the
// two path tests never fail, and answer exactly by the size and the header
// bytes (SQLite: at least 512 bytes, "SQLite format 3\0", the network's
// message start at offset 68; Berkeley DB: at least 4096 bytes, the B-tree
// magic at offset 12 in either byte order).
#include <chainparams.h>
#include <fs.h>
#include <lib/fuzz_scratch_dir.h>
#include <wallet/database_interface.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The process's scratch directory, the main network selected first.
const fs::path& Dir() {
    static const bool selected = [] {
        SelectNetwork("main");
        return true;
    }();
    (void)selected;
    return testlib::FuzzScratchDir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);
    // An odd first byte pads the input with zeros to just below, at or just
    // above a Berkeley DB page, so that short inputs reach both sides of the
    // size limit with their header.
    if (size > 0 && (data[0] & 1)) {
        bytes.resize(std::max<size_t>(size, 4095 + ((data[0] >> 1) & 3)), 0);
    }
    const fs::path file = Dir() / "wallet.dat";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        if (!out) std::abort();
    }

    const auto& start = ActiveChainParams().MessageStart();
    const bool sqlite = bytes.size() >= 512 &&
                        std::memcmp(bytes.data(), "SQLite format 3", 16) == 0 &&
                        std::memcmp(bytes.data() + 68, start.data(), 4) == 0;
    uint32_t magic = 0;
    if (bytes.size() >= 16) {
        magic = uint32_t{bytes[12]} | (uint32_t{bytes[13]} << 8) | (uint32_t{bytes[14]} << 16) |
                (uint32_t{bytes[15]} << 24);
    }
    const bool bdb = bytes.size() >= 4096 && (magic == 0x00053162 || magic == 0x62310500);

    if (IsSQLiteFile(file) != sqlite) std::abort();
    if (IsSQLiteWalletPath(Dir()) != sqlite) std::abort();
    if (IsBDBFile(file) != bdb) std::abort();
    // The data file given directly, and its directory.
    if (IsBerkeleyWalletPath(file) != bdb) std::abort();
    if (IsBerkeleyWalletPath(Dir()) != bdb) std::abort();
    return 0;
}
