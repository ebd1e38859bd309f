// File-system bridge: paths, stdio and iostream files opened on them, exclusive
// file locks, and error texts.
//
// Paths are std::filesystem paths. On this platform their narrow text is the
// file name's bytes, taken as UTF-8; PathToString/PathFromString are the only
// sanctioned conversions between paths and text, so code that shows or stores
// a path says so.
//
// Thread safety: no function here takes a lock of its own. Distinct objects
// may be used from distinct threads; one stream or lock object must not be
// used from two threads at once.
//
// Errors: opening never throws for a missing or busy file. OpenCFile returns
// null, streams report failure through their state, FileLock keeps the
// system's message as its reason text. Only malformed mode text throws.

#ifndef TARNVALE_FS_H
#define TARNVALE_FS_H

#include <cstdio>
#include <filesystem>
#include <ios>
#include <istream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace fs {

using namespace std::filesystem;

// The path's text as UTF-8 (on this platform: its bytes unchanged).
std::string PathToString(const path& p);
// A path whose text is the given UTF-8 string.
path PathFromString(const std::string& text);

}  // namespace fs

namespace fsbridge {

// The stdio mode text for a standard open mode, ignoring the at-end bit:
// "w", "a", "r", "r+", "w+", "a+" and their binary forms. Every other
// combination gives "", with which OpenCFile fails.
std::string OpenModeString(std::ios_base::openmode mode);

// Opens a stdio stream on the file named by `p` with the stdio `mode` text.
// Returns: the stream (the caller closes it with fclose) or null when the
// file cannot be opened or the mode text is empty.
// Throws: std::range_error("wstring_convert::from_bytes") when `mode` is not
// valid UTF-8.
FILE* OpenCFile(const fs::path& p, const char* mode);

// Other names the rest of the code base uses for OpenCFile.
inline FILE* OpenFile(const fs::path& p, const char* mode) { return OpenCFile(p, mode); }
inline FILE* WidenUtf8(const fs::path& p, const char* mode) { return OpenCFile(p, mode); }
inline FILE* OpenWideFile(const fs::path& p, const char* mode) { return OpenCFile(p, mode); }

// The message text of the calling thread's last system error (errno).
std::string LastSystemErrorText();

// The message of a file-system error, as UTF-8.
std::string DescribeFileSystemError(const fs::filesystem_error& e);

// An exclusive, non-blocking lock over one whole existing file. The lock is
// per lock object: a second FileLock on the same file is refused whether it
// is in this process or another. It is held from a successful TryLock until
// the object is destroyed; there is no separate unlock.
class FileLock {
public:
    // Opens the existing file for reading and writing. On failure the object
    // holds no file and Reason() is the system's message.
    explicit FileLock(const fs::path& file);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Returns whether the lock was taken; never waits. On failure Reason()
    // says why (the open failure, or the system's lock-refused message).
    [[nodiscard]] bool TryLock();

    // Empty until an operation fails.
    const std::string& Reason() const { return m_reason; }

private:
    std::string m_reason;
    int m_fd{-1};
};

namespace detail {
// A stream buffer over a stdio stream it does not own (the owning stream
// closes the stdio stream after the buffer).
class StdioBuf;
}  // namespace detail

// Input file stream opened on a path through OpenCFile. A failed open leaves
// no buffer attached: the stream is not open and fails every operation.
class ifstream : public std::istream {
public:
    ifstream();
    explicit ifstream(const fs::path& p, std::ios_base::openmode mode = std::ios_base::in);
    ~ifstream() override;
    ifstream(const ifstream&) = delete;
    ifstream& operator=(const ifstream&) = delete;

    // Closes what was open, then opens `p` with `mode | in`. With the at-end
    // bit the read position starts at the end of the file.
    void open(const fs::path& p, std::ios_base::openmode mode = std::ios_base::in);
    bool is_open() const;
    // Closes the buffer and the stdio stream; safe on a closed stream.
    void close();

private:
    std::unique_ptr<detail::StdioBuf> m_buf;
    FILE* m_file{nullptr};
};

// Output file stream opened on a path through OpenCFile; as ifstream, with
// the out bit added to the mode.
class ofstream : public std::ostream {
public:
    ofstream();
    explicit ofstream(const fs::path& p, std::ios_base::openmode mode = std::ios_base::out);
    ~ofstream() override;
    ofstream(const ofstream&) = delete;
    ofstream& operator=(const ofstream&) = delete;

    void open(const fs::path& p, std::ios_base::openmode mode = std::ios_base::out);
    bool is_open() const;
    // Flushes and closes; safe on a closed stream.
    void close();

private:
    std::unique_ptr<detail::StdioBuf> m_buf;
    FILE* m_file{nullptr};
};

}  // namespace fsbridge

#endif  // TARNVALE_FS_H
