// A fresh directory under the system temporary directory, removed with
// everything in it when the object goes away.

#ifndef TARNVALE_TEST_UTIL_SCRATCH_DIR_H
#define TARNVALE_TEST_UTIL_SCRATCH_DIR_H

#include <fs.h>

#include <cstdlib>
#include <optional>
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

// A scratch directory that is the temporary directory (TMPDIR) of this
// process and the children it starts while the object lives: a child that
// dies without running its destructors (a death test's, a killed one) leaves
// its own scratch directories inside, and they go with this one.
class ScratchTempDirectory {
public:
    ScratchTempDirectory() {
        if (const char* old = std::getenv("TMPDIR")) m_old = old;
        setenv("TMPDIR", m_dir.Path().c_str(), 1);
    }
    ~ScratchTempDirectory() {
        if (m_old) {
            setenv("TMPDIR", m_old->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    ScratchTempDirectory(const ScratchTempDirectory&) = delete;
    ScratchTempDirectory& operator=(const ScratchTempDirectory&) = delete;

    const fs::path& Path() const { return m_dir.Path(); }

private:
    ScratchDir m_dir;
    std::optional<std::string> m_old;
};

#endif  // TARNVALE_TEST_UTIL_SCRATCH_DIR_H
