// What a command that makes a wallet leaves when it fails: nothing. The
// object notes, when it is made, what is at the path: for a path that does
// not exist yet, its outermost missing directory, which it removes with all
// it holds at destruction; for an existing directory, its entries, and it
// removes every entry that was not there. Keep cancels both.
//
// Thread safety: one owner. Errors: a failed removal is logged.
#ifndef TARNVALE_WALLETTOOL_CREATED_PATH_H
#define TARNVALE_WALLETTOOL_CREATED_PATH_H

#include <fs.h>

#include <set>

class CreatedPath {
public:
    explicit CreatedPath(const fs::path& path);
    ~CreatedPath();
    CreatedPath(const CreatedPath&) = delete;
    CreatedPath& operator=(const CreatedPath&) = delete;

    void Keep() { m_kept = true; }

private:
    bool m_kept{false};
    // The outermost directory made, or empty.
    fs::path m_outermost;
    // The existing directory and what it held, or empty.
    fs::path m_directory;
    std::set<fs::path> m_entries;
};

#endif  // TARNVALE_WALLETTOOL_CREATED_PATH_H
