// Wallet files read while no node has them open: every record of a wallet
// of either format, read under the format's own lock without changing the
// file, and the Berkeley DB library's salvage of a damaged data file. The
// offline wallet tool works through these.
//
// Map of this header:
//   WalletFileRecord, WalletRecordList    a record's bytes, wiped when freed
//   BerkeleyDirectoryLock                 ".walletlock" of an environment
//   DetectWalletFormat                    which format a wallet path holds
//   ReadWalletRecords                     every record, the file unchanged
//   SalvageBerkeleyFile, ParseSalvageText the library's salvage and its text
//   ScratchDirectory                      a private directory, removed at its end
//
// Reading a Berkeley DB wallet: its data file and the log files of its
// environment are copied into a private temporary directory (mode 0700,
// removed before the call returns) while the environment's ".walletlock" is
// held, and the copy is opened there with recovery and verified; so changes
// the log still holds are read, and the wallet's own directory is left as it
// was. Reading an SQLite wallet: a read-only connection that holds the
// file's shared lock while it reads; when a writer that died left its
// journal, the file and the journal are copied likewise and the journal is
// rolled back on the copy.
//
// Thread safety: none needed beyond the back ends' own; meant for a
// program's main thread. Errors: results and texts; nothing throws.
#ifndef TARNVALE_WALLET_OFFLINE_H
#define TARNVALE_WALLET_OFFLINE_H

#include <fs.h>
#include <streams.h>
#include <wallet/database_interface.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A new directory of this process's own (mode 0700), `parent`/`stem` and
// six random characters, removed with everything in it when the object
// goes: the copies a read works on, the file a salvage writes before it
// moves into place.
class ScratchDirectory {
public:
    ScratchDirectory() = default;
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;

    bool Make(const fs::path& parent, const std::string& stem, std::string& error);
    // In the system's temporary directory.
    bool MakeTemporary(std::string& error);
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

// One stored pair: the key's and the value's bytes as the back end holds
// them (the key starts with its record type).
struct WalletFileRecord {
    WipedByteVector key;
    WipedByteVector value;
};
using WalletRecordList = std::vector<WalletFileRecord>;

// How reading a wallet file ended.
enum class OfflineStatus {
    OK,
    NOT_FOUND,  // no wallet file at the path, or not one of either format
    IN_USE,     // another process holds it: a running node has it open
    DAMAGED,    // the file fails its verification or its records cannot be read
    FAILED,     // the library or the file system refused anything else
};

// Holds the lock file ".walletlock" of a Berkeley DB environment directory
// (made when missing) from Acquire to destruction, as a node holds it while
// a wallet of the directory is open: no node opens a wallet there meanwhile.
class BerkeleyDirectoryLock {
public:
    BerkeleyDirectoryLock() = default;
    ~BerkeleyDirectoryLock();
    BerkeleyDirectoryLock(const BerkeleyDirectoryLock&) = delete;
    BerkeleyDirectoryLock& operator=(const BerkeleyDirectoryLock&) = delete;

    // Returns: false when another process holds the lock or the file
    // cannot be opened; this process holding it already counts as success.
    [[nodiscard]] bool Acquire(const fs::path& dir);

private:
    fs::path m_dir;
    bool m_held{false};
};

// The format of the wallet at `path` (a directory, or a Berkeley DB data
// file), by the back ends' file tests; none when it holds neither.
// Returns: false with `error` set when the path cannot be examined or holds
// both formats.
[[nodiscard]] bool DetectWalletFormat(const fs::path& path,
                                      std::optional<DatabaseFormatKind>& format,
                                      std::string& error);

// Every record of the wallet at `path`, whose format is `format`, in the
// back end's cursor order; the wallet's files are not changed (see above).
// Returns: OK; otherwise the status and an English text naming the wallet
// path and the reason (a damaged file's text suggests the salvage).
[[nodiscard]] OfflineStatus ReadWalletRecords(const fs::path& path, DatabaseFormatKind format,
                                              WalletRecordList& records, std::string& error);

// The pairs the Berkeley DB library's salvage still reads from the data
// file `file`, which it only reads: the pairs of every page it can reach
// from the file's tree, and with `aggressive` those of every page that
// looks like a leaf page, reachable or not (so also older copies and
// erased records). The library runs in a child process (it loops for ever
// over some damaged files), which is ended after `time_limit`; its
// complaints go to the debug log.
// Returns: false with `error` when the library cannot be started, reads
// nothing at all or does not end in time; a file with nothing left gives
// true and no pairs.
[[nodiscard]] bool SalvageBerkeleyFile(const fs::path& file, bool aggressive,
                                       WalletRecordList& pairs, std::string& error,
                                       std::chrono::milliseconds time_limit);
// The time limit of a salvage of `file`: a minute, and two seconds more for
// every MiB of the file.
std::chrono::milliseconds SalvageTimeLimit(const fs::path& file);

// The pairs of the library's salvage text ("bytevalue" format): header
// lines ("VERSION=3", "format=bytevalue", "database=...", "HEADER=END"),
// then items of two hexadecimal digits a byte after one blank, a key and
// its value in turn, until "DATA=END"; with aggressive salvage items may
// also stand outside any header. An item that is not hex, a key left
// without its value at the end of a section, and the master database's
// entry of the subdatabase "main" are left out.
WalletRecordList ParseSalvageText(std::string_view text);

#endif  // TARNVALE_WALLET_OFFLINE_H
