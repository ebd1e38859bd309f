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
//   CountBerkeleyPages                    how much of a data file is there
//
// Reading a Berkeley DB wallet: its data file and the log files of its
// environment are copied into a staged directory beside it (util/staging.h:
// in the wallet's own directory, mode 0700, removed before the call returns,
// and by the next read when a killed run left it) while the environment's
// ".walletlock" is held, and the copy is opened there with recovery and
// verified; so changes the log still holds are read, and the wallet file
// and its log are left as they were. Reading an SQLite wallet: a read-only
// connection that holds the file's shared lock while it reads; when a
// writer that died left its journal, the file and the journal are copied
// likewise and the journal is rolled back on the copy.
//
// A stop signal (util/signals.h) ends a read between records, or a salvage
// at once, with STOPPED; nothing of it is left.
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
    STOPPED,    // a stop signal came (util/signals.h)
};

// Holds the lock file ".walletlock" of a Berkeley DB environment directory
// (made when missing, mode 0600 as the node makes it) from Acquire to
// destruction, as a node holds it while a wallet of the directory is open:
// no node opens a wallet there meanwhile. A lock file this process may
// read but not write (a read-only mount) is locked all the same: the lock
// needs no write, and a node that holds it is seen.
class BerkeleyDirectoryLock {
public:
    BerkeleyDirectoryLock() = default;
    ~BerkeleyDirectoryLock();
    BerkeleyDirectoryLock(const BerkeleyDirectoryLock&) = delete;
    BerkeleyDirectoryLock& operator=(const BerkeleyDirectoryLock&) = delete;

    // Returns: OK (this process holding it already counts); IN_USE with
    // `error` ("<wallet> is in use: another process (a running node?)
    // holds the lock <file> of its directory") only when another holds
    // it; FAILED with `error` naming the lock file and the system's
    // reason when it can be neither made nor opened.
    [[nodiscard]] OfflineStatus Acquire(const fs::path& dir, const fs::path& wallet,
                                        std::string& error);

private:
    fs::path m_dir;
    bool m_held{false};
    // The descriptor of a lock taken on a file opened for reading only.
    int m_fd{-1};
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
// complaints go to the debug log. A stop signal ends the child at once.
// Returns: OK (a file with nothing left gives no pairs); FAILED with
// `error` when the library cannot be started, reads nothing at all or does
// not end in time; STOPPED.
[[nodiscard]] OfflineStatus SalvageBerkeleyFile(const fs::path& file, bool aggressive,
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

// What is left of a Berkeley DB data file, page by page, as its first page
// (the metadata page: the page size, the last page number) and each page's
// own header tell. A page counts as sound when its header names its own
// number and a page type of the library; a zeroed or overwritten page does
// not.
struct BerkeleyPageCount {
    bool known{false};  // false: the first page is damaged; nothing counted
    uint32_t page_size{0};
    uint64_t expected{0};      // pages the metadata page names
    uint64_t present{0};       // whole pages in the file
    uint64_t sound{0};         // present pages with a sound header
    // Sound pages that hold the wallet's records (btree leaves, but the one
    // where the file's own tree names the wallet's), and the records their
    // headers count.
    uint64_t leaf_pages{0};
    uint64_t leaf_records{0};
};
// Reads `file` only; a file that cannot be read gives known == false.
BerkeleyPageCount CountBerkeleyPages(const fs::path& file);

#endif  // TARNVALE_WALLET_OFFLINE_H
