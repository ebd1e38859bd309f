#include <fcntl.h>
#include <fs.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <stdexcept>

namespace fs {

std::string PathToString(const path& p) { return p.string(); }

path PathFromString(const std::string& text) { return path(text); }

}  // namespace fs

namespace fsbridge {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned char c = *p++;
        int extra;
        unsigned min;
        unsigned cp;
        if (c < 0x80) continue;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        for (int i = 0; i < extra; ++i) {
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p++ & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

std::string ErrnoText(int err) {
    char buf[256];
    // GNU strerror_r: returns either buf or a static string.
    const char* text = strerror_r(err, buf, sizeof(buf));
    return text ? std::string(text) : std::string("Unknown error ") + std::to_string(err);
}

}  // namespace

std::string OpenModeString(std::ios_base::openmode mode) {
    using std::ios_base;
    const ios_base::openmode bits =
        mode & (ios_base::in | ios_base::out | ios_base::trunc | ios_base::app | ios_base::binary);
    const bool binary = bits & ios_base::binary;
    const ios_base::openmode rest = bits & ~ios_base::binary;
    const ios_base::openmode in = ios_base::in, out = ios_base::out, trunc = ios_base::trunc,
                             app = ios_base::app;
    std::string text;
    if (rest == out || rest == (out | trunc)) {
        text = "w";
    } else if (rest == app || rest == (out | app)) {
        text = "a";
    } else if (rest == in) {
        text = "r";
    } else if (rest == (in | out)) {
        text = "r+";
    } else if (rest == (in | out | trunc)) {
        text = "w+";
    } else if (rest == (in | app) || rest == (in | out | app)) {
        text = "a+";
    } else {
        return "";
    }
    if (binary) text += "b";
    return text;
}

FILE* OpenCFile(const fs::path& p, const char* mode) {
    if (!IsValidUtf8(mode)) throw std::range_error("wstring_convert::from_bytes");
    if (*mode == '\0') return nullptr;
    // Close-on-exec, so that commands we run never inherit our files.
    const std::string m = std::string(mode) + "e";
    return std::fopen(p.c_str(), m.c_str());
}

std::string LastSystemErrorText() { return ErrnoText(errno); }

std::string DescribeFileSystemError(const fs::filesystem_error& e) { return e.what(); }

FileLock::FileLock(const fs::path& file) {
    m_fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
    if (m_fd == -1) m_reason = LastSystemErrorText();
}

FileLock::~FileLock() {
    if (m_fd != -1) ::close(m_fd);
}

bool FileLock::TryLock() {
    if (m_fd == -1) return false;
    // flock() locks belong to the open file description, so another FileLock
    // in this process (its own open()) is refused just like another process.
    if (::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
        m_reason = LastSystemErrorText();
        return false;
    }
    return true;
}

namespace detail {
class StdioBuf : public __gnu_cxx::stdio_filebuf<char> {
public:
    // Does not close `file`: the owning stream does, after the buffer.
    StdioBuf(FILE* file, std::ios_base::openmode mode)
        : __gnu_cxx::stdio_filebuf<char>(file, mode, 512) {}
};
}  // namespace detail

namespace {

// Opens `p` in `mode` and puts its buffer under `stream`; on failure leaves
// the stream with no buffer and failbit set. Returns the file, or nullptr.
FILE* AttachFile(std::ios& stream, std::unique_ptr<detail::StdioBuf>& buf_slot, const fs::path& p,
                 std::ios_base::openmode mode) {
    FILE* file = OpenCFile(p, OpenModeString(mode).c_str());
    if (file == nullptr) {
        stream.rdbuf(nullptr);
        buf_slot.reset();
        stream.setstate(std::ios_base::failbit);
        return nullptr;
    }
    auto buf = std::make_unique<detail::StdioBuf>(file, mode);
    stream.rdbuf(buf.get());
    buf_slot = std::move(buf);
    return file;
}

}  // namespace

// ---------------------------------------------------------------------------

ifstream::ifstream() : std::istream(nullptr) {}

ifstream::ifstream(const fs::path& p, std::ios_base::openmode mode) : std::istream(nullptr) {
    open(p, mode);
}

ifstream::~ifstream() { close(); }

void ifstream::open(const fs::path& p, std::ios_base::openmode mode) {
    close();
    mode |= std::ios_base::in;
    m_file = AttachFile(*this, m_buf, p, mode);
    if (m_file != nullptr && (mode & std::ios_base::ate)) seekg(0, std::ios_base::end);
}

bool ifstream::is_open() const { return m_buf && m_buf->is_open(); }

void ifstream::close() {
    if (m_file != nullptr && m_buf) {
        m_buf->close();
        std::fclose(m_file);
    }
    // The closed buffer stays attached, so the stream keeps its state and
    // fails further reads.
    m_file = nullptr;
}

// ---------------------------------------------------------------------------

ofstream::ofstream() : std::ostream(nullptr) {}

ofstream::ofstream(const fs::path& p, std::ios_base::openmode mode) : std::ostream(nullptr) {
    open(p, mode);
}

ofstream::~ofstream() { close(); }

void ofstream::open(const fs::path& p, std::ios_base::openmode mode) {
    close();
    mode |= std::ios_base::out;
    m_file = AttachFile(*this, m_buf, p, mode);
    if (m_file != nullptr && (mode & std::ios_base::ate)) seekp(0, std::ios_base::end);
}

bool ofstream::is_open() const { return m_buf && m_buf->is_open(); }

void ofstream::close() {
    if (m_file != nullptr && m_buf) {
        // A failed flush is a failed write: the caller must see it.
        if (m_buf->pubsync() != 0) setstate(std::ios_base::badbit);
        m_buf->close();
        if (std::fclose(m_file) != 0) setstate(std::ios_base::badbit);
    }
    // The closed buffer stays attached, so the stream keeps its state (a
    // failed flush shows as bad) and fails further writes.
    m_file = nullptr;
}

}  // namespace fsbridge
