// The directories a command that makes a wallet creates on the way to its
// place, and what it leaves of them when it fails: nothing of its own, and
// nothing of anyone else's. Each directory is made here, one at a time,
// and noted by identity (util/files.h FileIdentity); at destruction,
// unless kept, each one still standing as the one made here is removed,
// innermost first, only when empty: a directory that another run made
// meanwhile, or one where another run put its wallet, stays.
//
// Thread safety: one owner. Errors: Make's result; a removal that cannot
// be done leaves the directory.
#ifndef TARNVALE_WALLETTOOL_CREATED_PATH_H
#define TARNVALE_WALLETTOOL_CREATED_PATH_H

#include <fs.h>
#include <util/files.h>

#include <string>
#include <vector>

class CreatedPath {
public:
    CreatedPath() = default;
    ~CreatedPath();
    CreatedPath(const CreatedPath&) = delete;
    CreatedPath& operator=(const CreatedPath&) = delete;

    // Makes the missing directories of `dir` (mode 0777 less the umask, as
    // any directory the user makes), outermost first; one that appears
    // meanwhile is used and not noted.
    // Returns: false with `error` (the system's text) when one cannot be
    // made; those made stay noted.
    [[nodiscard]] bool Make(const fs::path& dir, std::string& error);
    void Keep() { m_kept = true; }

private:
    struct Made {
        fs::path path;
        FileIdentity identity;
    };
    bool m_kept{false};
    std::vector<Made> m_made;
};

#endif  // TARNVALE_WALLETTOOL_CREATED_PATH_H
