// What a run that makes a new entry (a wallet, its database) creates on the
// way to its place and in it, and what it leaves of that when it fails:
// nothing of its own, and nothing of anyone else's. Each directory on the
// way is made here, one at a time, and each other entry made for the run
// (by a library: a database's files) is noted once it stands; either is
// known by identity (util/files.h FileIdentity). At destruction, unless
// kept, each entry still standing as the one noted is removed, the last
// noted first: a file, and a directory only when empty. An entry that
// another run made meanwhile, one that took the name of one noted here, and
// a directory where another run put something, stay.
//
// Thread safety: one owner. Errors: Make's result; a removal that cannot
// be done leaves the entry.
#ifndef TARNVALE_UTIL_CREATED_PATH_H
#define TARNVALE_UTIL_CREATED_PATH_H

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
    // Notes `path`, an entry that other code made for this run, as it
    // stands now (a link itself, not followed). Only the caller can know
    // that it is the run's own: it must hold what keeps everyone else from
    // making or replacing it (the lock of a database it opened). An entry
    // inside another noted one is noted after it. A path noted already is
    // noted again as it stands now, in its place (the run replaced its own
    // file); one that cannot be examined is left out.
    void Note(const fs::path& path);
    void Keep() { m_kept = true; }

private:
    struct Made {
        fs::path path;
        FileIdentity identity;
        bool directory;
    };
    bool m_kept{false};
    std::vector<Made> m_made;
};

#endif  // TARNVALE_UTIL_CREATED_PATH_H
