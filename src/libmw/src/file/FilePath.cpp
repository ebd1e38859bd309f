/*
 * Wraps std::filesystem queries and changes on a single path. Unexpected errors become a
 * FileException, while outcomes that already match what the caller wants, such as removing a
 * missing file, pass quietly.
 */
#include <mw/common/Format.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/FilePath.h>

#include <system_error>

namespace fsys = std::filesystem;

bool FilePath::Exists() const {
    std::error_code ec;
    const fsys::file_status status = fsys::status(m_path, ec);
    // status() can set ec for a missing path too, so the type is tested before ec; the other order
    // would throw instead of returning false.
    if (status.type() == fsys::file_type::not_found) return false;
    if (ec || status.type() == fsys::file_type::none) {
        throw FileException(
            FormatPrintable("Error ({}) while checking if {} exists", ec.message(), *this),
            "Exists");
    }
    return true;
}

bool FilePath::IsDirectory() const {
    std::error_code ec;
    const bool is_dir = fsys::is_directory(m_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        throw FileException(
            FormatPrintable("Error ({}) while checking if {} is a directory", ec.message(), *this),
            "IsDirectory");
    }
    return is_dir;
}

FilePath FilePath::GetParent() const {
    if (!m_path.has_parent_path()) {
        throw FileException(FormatPrintable("Can't find parent path for {}", *this), "GetParent");
    }
    return FilePath(m_path.parent_path());
}

void FilePath::CreateDir() const {
    std::error_code ec;
    fsys::create_directories(m_path, ec);
    if (ec) {
        std::error_code ignored;
        // The directory may have appeared in the meantime, in which case the goal is met and the
        // error is dropped.
        if (fsys::is_directory(m_path, ignored)) return;
        throw FileException(
            FormatPrintable("Error ({}) while trying to create directory {}", ec.message(), *this),
            "CreateDir");
    }
}

void FilePath::Remove() const {
    if (!Exists()) return;
    std::error_code ec;
    fsys::remove(m_path, ec);
    // An error counts only if the path is still there. A non-empty directory, for instance, stays
    // and so throws.
    if (ec && Exists()) {
        throw FileException(
            FormatPrintable("Error ({}) while trying to remove {}", ec.message(), *this), "Remove");
    }
}
