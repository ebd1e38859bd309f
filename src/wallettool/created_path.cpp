/*
 * Finds which directories are missing by climbing from the wanted one to the nearest that exists,
 * makes them from the outside in, and takes back the noted ones in reverse at destruction unless
 * Keep was called first.
 */
#include <sys/stat.h>
#include <unistd.h>
#include <wallettool/created_path.h>

#include <cerrno>
#include <cstring>

bool CreatedPath::Make(const fs::path& dir, std::string& error) {
    std::vector<fs::path> missing;
    std::error_code ec;
    // The deepest directory is noted first: for /a/b/c with only /a present, missing holds /a/b/c,
    // then /a/b.
    for (fs::path at = dir; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        if (fs::symlink_status(at, ec).type() != fs::file_type::not_found) break;
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), 0777) != 0) {
            if (errno == EEXIST) continue;
            error = std::strerror(errno);
            return false;
        }
        if (const std::optional<FileIdentity> identity = IdentityOf(*it)) {
            m_made.push_back({*it, *identity});
        }
    }
    return true;
}

CreatedPath::~CreatedPath() {
    if (m_kept) return;
    for (auto it = m_made.rbegin(); it != m_made.rend(); ++it) {
        // rmdir removes only an empty directory: what another run put in it
        // keeps it.
        if (IdentityOf(it->path) == it->identity) rmdir(it->path.c_str());
    }
}
