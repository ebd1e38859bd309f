#include <logging.h>
#include <wallettool/created_path.h>

namespace {

bool Missing(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

}  // namespace

CreatedPath::CreatedPath(const fs::path& path) {
    if (!Missing(path)) return;
    std::error_code ec;
    fs::path outermost = fs::absolute(path, ec);
    if (ec) return;
    while (outermost.has_parent_path() && outermost.parent_path() != outermost &&
           Missing(outermost.parent_path())) {
        outermost = outermost.parent_path();
    }
    m_outermost = outermost;
}

CreatedPath::~CreatedPath() {
    if (m_outermost.empty()) return;
    std::error_code ec;
    fs::remove_all(m_outermost, ec);
    if (ec) LogPrintf("Removing %s: %s\n", fs::PathToString(m_outermost), ec.message());
}
