/*
 * Creates missing directories and removes them again on destruction unless m_kept is set. Each
 * entry in m_made pairs a path with the identity found there, which the destructor compares before
 * removing anything. Removal runs in reverse order, so that children go before their parents.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <util/created_path.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool CreatedPath::Make(const fs::path& dir, std::string& error) {
    std::vector<fs::path> missing;
    std::error_code ec;
    // Collects the deepest path first: for /a/b/c with only /a present, /a/b/c and then /a/b. The
    // loop below goes backwards to make parents first.
    for (fs::path at = dir; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), 0777) != 0) {
            // Made by someone else since the walk above, so it is not recorded for removal.
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return false;
        }
        if (const std::optional<FileIdentity> identity = IdentityOf(*it)) {
            m_made.push_back({*it, *identity, true});
        }
    }
    return true;
}

void CreatedPath::Note(const fs::path& path) {
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0) return;
    const std::optional<FileIdentity> identity = IdentityOf(path);
    if (!identity) return;
    const Made made{path, *identity, S_ISDIR(info.st_mode)};
    const auto noted =
        std::find_if(m_made.begin(), m_made.end(), [&](const Made& m) { return m.path == path; });
    // A path noted again keeps its place in the removal order and takes the new identity.
    if (noted != m_made.end()) {
        *noted = made;
    } else {
        m_made.push_back(made);
    }
}

CreatedPath::~CreatedPath() {
    if (m_kept) return;
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        if (IdentityOf(it->path) != it->identity) continue;
        // rmdir removes only an empty directory: what another run put in it
        // keeps it.
        if (it->directory) {
            rmdir(it->path.c_str());
        } else {
            unlink(it->path.c_str());
        }
    }
}
