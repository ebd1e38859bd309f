#include <logging.h>
#include <wallettool/created_path.h>

#include <vector>

namespace {

bool Missing(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

void Remove(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) LogPrintf("Removing %s: %s\n", fs::PathToString(path), ec.message());
}

}  // namespace

CreatedPath::CreatedPath(const fs::path& path) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return;
    if (Missing(absolute)) {
        while (absolute.has_parent_path() && absolute.parent_path() != absolute &&
               Missing(absolute.parent_path())) {
            absolute = absolute.parent_path();
        }
        m_outermost = absolute;
        return;
    }
    if (fs::symlink_status(absolute, ec).type() != fs::file_type::directory) return;
    for (const auto& entry : fs::directory_iterator(absolute, ec)) {
        m_entries.insert(entry.path().filename());
    }
    if (!ec) m_directory = absolute;
}

CreatedPath::~CreatedPath() {
    if (m_kept) return;
    if (!m_outermost.empty()) Remove(m_outermost);
    if (m_directory.empty()) return;
    std::vector<fs::path> made;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(m_directory, ec)) {
        if (!m_entries.count(entry.path().filename())) made.push_back(entry.path());
    }
    for (const fs::path& path : made) Remove(path);
}
