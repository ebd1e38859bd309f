// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.

#ifndef TARNVALE_TEST_UTIL_SCRATCH_DIR_H
#define TARNVALE_TEST_UTIL_SCRATCH_DIR_H

#include <fs.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

class ScratchDir {
public:
    ScratchDir() {
        std::string model = (fs::temp_directory_path() / "tarnvale_test_XXXXXX").string();
        if (!mkdtemp(model.data())) throw std::runtime_error("mkdtemp failed");
        m_path = model;
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

#endif  // TARNVALE_TEST_UTIL_SCRATCH_DIR_H
