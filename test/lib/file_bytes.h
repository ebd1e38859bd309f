// Whole files as bytes, for tests that write damaged files or compare what
// was written.
#ifndef TARNVALE_TEST_LIB_FILE_BYTES_H
#define TARNVALE_TEST_LIB_FILE_BYTES_H

#include <fs.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace testlib {

// Empty when the file cannot be read.
inline std::vector<uint8_t> ReadFileBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content.
inline void WriteFileBytes(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FILE_BYTES_H
