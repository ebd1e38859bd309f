/*
 * Reads a table of fixtures through the test library's reader and compares each one's first line,
 * then pins down the exception for a name that does not exist.
 */
#include <gtest/gtest.h>
#include <lib/data_file.h>

#include <stdexcept>
#include <string>

// Every published vector file stands in the repository, with the line the
// tests start reading from.
TEST(TestDataFiles, PublishedVectorsAreInTheRepository) {
    const struct {
        const char* name;
        const char* first_line;
    } files[] = {
        {"bip32-test-vectors.txt", "==Test Vectors=="},
        {"bip143-examples.txt", "== Example =="},
        {"bip158-testnet-19.json", "["},
        {"bip173-test-vectors.txt", "===Test vectors==="},
        {"bip174-test-vectors.txt", "==Test Vectors=="},
        {"bip340-test-vectors.csv",
         "index,secret key,public key,aux_rand,message,signature,"
         "verification result,comment"},
        {"bip341-wallet-test-vectors.json", "{"},
        {"bip350-test-vectors.txt", "==Test vectors=="},
        {"bip380-test-vectors.txt", "==Test Vectors=="},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string text = testlib::ReadVectorFile(f.name);
        // The cut is at the first \r or \n, so either line ending passes; with no line break at
        // all, npos makes substr return the whole text.
        EXPECT_EQ(text.substr(0, text.find_first_of("\r\n")), f.first_line);
    }
}

// A missing fixture fails with its full path, never with an empty text.
TEST(TestDataFiles, MissingFileThrowsWithItsPath) {
    const std::string path = testlib::DataFilePath("vectors/no-such-vectors.txt");
    EXPECT_EQ(path, std::string(TARNVALE_TEST_DATA_DIR) + "/vectors/no-such-vectors.txt");
    try {
        testlib::ReadVectorFile("no-such-vectors.txt");
        // A reader that returned normally would skip the catch block, and the test would pass
        // without having checked anything.
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot read test data file " + path);
    }
}
