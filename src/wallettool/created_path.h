// What a command that makes a wallet leaves when it fails: nothing. The
// object notes, when it is made, the outermost directory of the path that
// does not exist yet, and removes it with all it holds at destruction
// unless Keep was called.
//
// Thread safety: one owner. Errors: a failed removal is logged.
#ifndef TARNVALE_WALLETTOOL_CREATED_PATH_H
#define TARNVALE_WALLETTOOL_CREATED_PATH_H

#include <fs.h>

class CreatedPath {
public:
    // `path` does not exist yet (nothing is removed otherwise).
    explicit CreatedPath(const fs::path& path);
    ~CreatedPath();
    CreatedPath(const CreatedPath&) = delete;
    CreatedPath& operator=(const CreatedPath&) = delete;

    void Keep() { m_outermost.clear(); }

private:
    fs::path m_outermost;
};

#endif  // TARNVALE_WALLETTOOL_CREATED_PATH_H
