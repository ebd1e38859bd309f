// Where the node keeps its files, and the locks that keep a second process
// out of them; plus the process-level services start-up needs.
//
// Data directory: "-datadir" (which must exist) or "$HOME/.tarnvale"; below it
// one subdirectory per network except the main one; the blocks directory is
// "-blocksdir" (or the data directory), then the network's subdirectory,
// then "blocks".
//
// Thread safety: every function may be called from any thread. The path
// cache and the directory-lock map each have one lock, held only inside
// these functions. The references returned by the getters stay valid until
// ClearDataDirectoryCache, which only the configuration reader and
// SetDataDirectoryAccess call.
//
// A program that only reads the node's files (the command-line client) sets
// DataDirectoryAccess::READ_ONLY first: the same paths, nothing created.
//
// Errors: a "-datadir"/"-blocksdir" that names no existing directory gives
// an empty path; directory creation lets fs::filesystem_error through.

#ifndef TARNVALE_UTIL_DATADIR_H
#define TARNVALE_UTIL_DATADIR_H

#include <fs.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The home directory of the user running the process: $HOME when it is set
// and not empty, else the password database's entry. On failure of the
// latter: logged, and an empty path.
fs::path GetHomeDirectory();

// "$HOME/.tarnvale"; the relative path ".tarnvale" when there is no home.
fs::path DefaultDataDirectory();

// Whether GetDataDirectory and GetBlocksDirectory create the directories
// they name: CREATE, the default, for the node; READ_ONLY for a program that
// reads the node's configuration file and cookie and must leave no
// directory of the node's behind (a path it gives may then not exist).
enum class DataDirectoryAccess { CREATE, READ_ONLY };

// Sets the access for the process's further lookups and forgets the cached
// paths. Set it once at start-up, before the first lookup.
void SetDataDirectoryAccess(DataDirectoryAccess access);

// The data directory (net_specific false) or the active network's data
// directory (true; the network must be selected first), created on first
// use with its parents (but with READ_ONLY access); a newly created one
// also gets "wallets".
// Returns: the cached path; empty when "-datadir" names no existing
// directory (the next call tries again).
const fs::path& GetDataDirectory(bool net_specific = true);

// The blocks directory, created on first use (network must be selected;
// nothing created with READ_ONLY access).
// Returns: the cached path; empty when "-blocksdir" names no existing
// directory.
const fs::path& GetBlocksDirectory();

// Forgets the three cached paths, so that a "-datadir" read from a
// configuration file takes effect.
void ClearDataDirectoryCache();

// An absolute `p` unchanged; anything else made absolute against
// GetDataDirectory(net_specific).
fs::path ResolvePathInDataDir(const fs::path& p, bool net_specific = true);

// Whether "-datadir" is unset or empty, or names an existing directory.
bool IsDataDirOptionValid();

// `p` without trailing "." elements (the same file-system object).
fs::path StripTrailingDotElements(const fs::path& p);

// Takes (or, with probe_only, tests and gives back at once) the exclusive
// lock on the file `name` in `dir`, creating the file when it is missing.
// Holding the lock already counts as success; the lock lasts until
// ReleaseDirectoryLock or process exit.
// Returns: false, after logging "Error while attempting to lock directory",
// when another process or handle holds it or the file cannot be opened.
[[nodiscard]] bool LockDirectoryFile(const fs::path& dir, const std::string& name,
                                     bool probe_only = false);

// Gives back a lock taken by LockDirectoryFile; nothing when not held.
void ReleaseDirectoryLock(const fs::path& dir, const std::string& name);

// Whether a file can be created (and is removed again) in `dir`.
// Throws: fs::filesystem_error when the probe file cannot be removed.
bool IsDirectoryWritable(const fs::path& dir);

// Nothing to set up on this platform (paths and the console are UTF-8
// already); kept so that every front end runs the same steps.
void SetupProcessEnvironment();

// Always true here: sockets need no library start-up.
bool SetupNetworkStack();

// Hardware threads; 0 when unknown.
int CountProcessorCores();

// Unix time in seconds at which the process started.
int64_t ProcessStartTime();

// Gives the calling thread batch scheduling (long CPU-bound work); best
// effort.
void EnterBatchScheduling();

// Runs `command` through "/bin/sh -c" and waits; a non-zero exit status is
// logged, never reported. An empty command does nothing.
// Throws: std::range_error("wstring_convert::from_bytes") for invalid UTF-8.
void runCommand(const std::string& command);

// A notification command built from the user's template: the shell script
// and the values its placeholders stand for, in the order of `placeholders`.
struct NotifyCommand {
    std::string script;
    std::vector<std::string> args;
};

// Replaces every placeholder (such as "%s") in the template by a reference
// to a positional parameter of the shell ("${1}", ...) instead of pasting
// the value in, so a value is never read as shell syntax whatever it holds.
// The reference is written to fit where the placeholder stands: inside
// single quotes, inside double quotes or unquoted, as users write templates
// all three ways. A value never brings in another placeholder.
NotifyCommand BuildNotifyCommand(
    const std::string& command_template,
    const std::vector<std::pair<std::string, std::string>>& placeholders);

// Runs BuildNotifyCommand's result as "/bin/sh -c SCRIPT sh VALUES..." and
// waits; a non-zero exit status is logged as runCommand does. An empty
// template does nothing.
void RunNotifyCommand(const std::string& command_template,
                      const std::vector<std::pair<std::string, std::string>>& placeholders);

// The holders line(s) of the licence text: `prefix` then "The Tarnvale
// developers" (translated when a translator is installed).
std::string CopyrightText(const std::string& prefix);

#endif  // TARNVALE_UTIL_DATADIR_H
