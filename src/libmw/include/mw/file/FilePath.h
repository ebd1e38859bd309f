// FilePath: a path of the extension-block state's files, with the few
// directory operations the MMR, leaf-set and prune-list files need.
//
// Errors: every failing operation throws FileException, named after the
// operation ("Exists", "IsDirectory", "GetParent", "CreateDir", "Remove"),
// with the system's error text and the path in the message. A path that is
// simply absent is no error for Exists, IsDirectory and Remove.
// Thread safety: a plain value; the file system is shared, so callers
// serialise work on one file.

#ifndef TARNVALE_MW_FILE_FILEPATH_H
#define TARNVALE_MW_FILE_FILEPATH_H

#include <mw/traits/Printable.h>

#include <filesystem>
#include <string>

class FilePath : public Traits::IPrintable {
public:
    FilePath() = default;
    FilePath(std::filesystem::path path) : m_path(std::move(path)) {}
    FilePath(const std::string& path) : m_path(path) {}
    FilePath(const char* path) : m_path(path) {}

    bool Exists() const;
    bool IsDirectory() const;
    // Throws "Can't find parent path for {}" when the path has no parent.
    FilePath GetParent() const;
    // Creates the directory and its missing parents; an existing directory
    // is fine.
    void CreateDir() const;
    // Removes the file or empty directory when something is there.
    void Remove() const;
    FilePath GetChild(const std::string& name) const { return FilePath(m_path / name); }

    const std::filesystem::path& GetFSPath() const { return m_path; }
    bool operator==(const FilePath& rhs) const { return m_path == rhs.m_path; }

    // The path's native text.
    std::string Format() const override { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

#endif  // TARNVALE_MW_FILE_FILEPATH_H
