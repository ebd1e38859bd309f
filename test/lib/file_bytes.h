// Whole files as bytes or text, and the names a directory holds, for tests
// that write damaged files or compare what was written or left.
#ifndef TARNVALE_TEST_LIB_FILE_BYTES_H
#define TARNVALE_TEST_LIB_FILE_BYTES_H

#include <fs.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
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

// Empty when the file cannot be read.
inline std::string ReadFileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's content, or makes the file.
inline void WriteFileText(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The names of the entries of `dir` (not "." nor "..").
inline std::set<std::string> DirectoryNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(fs::PathToString(entry.path().filename()));
    }
    return names;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FILE_BYTES_H
