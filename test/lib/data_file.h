// Fixture files of the unit tests, kept under test/data/ in the repository.
//
// Errors: a file that cannot be opened or read throws std::runtime_error
// "cannot read test data file <path>", so the test that needs it fails
// with the file's name instead of working on data it never read. Call these
// inside a test body (or a helper it calls), where GoogleTest reports the
// exception as that test's failure.
// Thread safety: re-entrant.
#ifndef TARNVALE_TEST_LIB_DATA_FILE_H
#define TARNVALE_TEST_LIB_DATA_FILE_H

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#ifndef TARNVALE_TEST_DATA_DIR
#error "TARNVALE_TEST_DATA_DIR names test/data for the unit-test binaries"
#endif

namespace testlib {

// The path of `relative` under test/data.
inline std::string DataFilePath(const std::string& relative) {
    return std::string(TARNVALE_TEST_DATA_DIR) + "/" + relative;
}

// The whole contents of test/data/<relative>.
inline std::string ReadDataFile(const std::string& relative) {
    const std::string path = DataFilePath(relative);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read test data file " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A published vector file of test/data/vectors (see its README).
inline std::string ReadVectorFile(const std::string& name) {
    return ReadDataFile("vectors/" + name);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_DATA_FILE_H
