/*
 * Works out the data and blocks directories from the options and the user's home, creates them
 * where the access allows, and caches each result until ClearDataDirectoryCache.
 * GetBlocksDirectory builds on GetDataDirectory, and both finish in ProvideDirectory; a lookup
 * that fails leaves its cache slot empty, so the next call starts afresh. Directory locks live in
 * a map of their own under a second mutex. The rest is process services, among them two ways to
 * run a shell command: runCommand passes the text as it is, while RunNotifyCommand hands values
 * over as shell parameters.
 */
#include <chainparamsbase.h>
#include <logging.h>
#include <pthread.h>
#include <pwd.h>
#include <random.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/system.h>
#include <util/time.h>
#include <util/translation.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

const char* const PACKAGE_NAME = "Tarnvale";
// The project this code base continues; its holders keep their own notice.
const char* const UPSTREAM_PACKAGE_NAME = "Fenmoor";

// Held while the paths are worked out, which reads the option registry.
RecursiveMutex g_path_cache_mutex ACQUIRED_BEFORE(gArgs.RegistryLock());
// An empty path means "not worked out yet" in all three slots. The mutex over them must be
// recursive, because GetBlocksDirectory calls GetDataDirectory while holding it.
fs::path g_cached_data_dir GUARDED_BY(g_path_cache_mutex);
fs::path g_cached_net_data_dir GUARDED_BY(g_path_cache_mutex);
fs::path g_cached_blocks_dir GUARDED_BY(g_path_cache_mutex);
// Atomic because SetDataDirectoryAccess writes it without holding g_path_cache_mutex.
std::atomic<DataDirectoryAccess> g_data_dir_access{DataDirectoryAccess::CREATE};

// Held while a failure to lock is logged.
Mutex g_dir_locks_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
// Keyed by the text of the lock file's path; an entry's presence means that this process holds the
// lock.
std::map<std::string, std::unique_ptr<fsbridge::FileLock>> g_dir_locks
    GUARDED_BY(g_dir_locks_mutex);

// Taken while static objects are initialised, so it does not depend on when ProcessStartTime is
// first called.
const int64_t g_process_start_time = CurrentTimeSeconds();

// Same rules as the file-system bridge's mode check.
bool IsValidUtf8(const std::string& s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i++]);
        if (c < 0x80) continue;
        int extra;
        uint32_t cp;
        // The smallest code point that needs this many bytes. It rejects overlong forms: C0 80
        // decodes to 0, below the minimum of 0x80.
        uint32_t min;
        if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            return false;
        }
        for (int k = 0; k < extra; ++k) {
            // Bounds are tested before the byte is read, so a sequence cut off by the end of the
            // string is invalid.
            if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then
            // 0x20AC, which is above the three-byte minimum of 0x800 and passes.
            cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    }
    return true;
}

// `path` without trailing "." elements, made first with its parents (and,
// for a data directory, "wallets" in a newly made one) unless the access
// is read-only.
fs::path ProvideDirectory(const fs::path& path, bool with_wallets) {
    if (g_data_dir_access == DataDirectoryAccess::READ_ONLY) {
        // Perhaps missing, so not compared with the result on disk.
        fs::path result = path;
        while (result.filename() == ".") result = result.parent_path();
        return result;
    }
    // create_directories returns true only when it made the directory, so an existing data
    // directory without "wallets" is not given one.
    if (fs::create_directories(path) && with_wallets) fs::create_directories(path / "wallets");
    return StripTrailingDotElements(path);
}

}  // namespace

void SetDataDirectoryAccess(DataDirectoryAccess access) {
    // Stored before the cache is emptied, so that a lookup refilling the cache afterwards uses the
    // new access.
    g_data_dir_access = access;
    ClearDataDirectoryCache();
}

fs::path GetHomeDirectory() {
    // The environment first, as every other program of the user reads it
    // (the GUI's settings store included); the account's entry only without.
    const char* const home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return fs::PathFromString(home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pwd;
    passwd* result = nullptr;
    int rc;
    // ERANGE means that the entry did not fit. The buffer doubles until it reaches 1 MiB, for
    // example from 16384 bytes in six steps, and the call at that size is the last.
    while ((rc = getpwuid_r(getuid(), &pwd, buf.data(), buf.size(), &result)) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    // A user without an entry gives rc 0 and a null result, so both are tested.
    if (rc != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') {
        LogPrintf("getpwuid_r() failed, could not obtain the home directory.\n");
        return {};
    }
    // pw_dir points into buf, so the path has to be built before this function returns.
    return fs::PathFromString(result->pw_dir);
}

fs::path DefaultDataDirectory() {
    const fs::path home = GetHomeDirectory();
    if (home.empty()) return ".tarnvale";
    return home / ".tarnvale";
}

fs::path StripTrailingDotElements(const fs::path& p) {
    fs::path result = p;
    while (result.filename() == ".") result = result.parent_path();
    // Compares the objects on disk, so `p` must exist; this is why ProvideDirectory avoids this
    // function for READ_ONLY access. For an existing "a/b/./." the result is "a/b".
    assert(fs::equivalent(result, p));
    return result;
}

namespace {
// A reference the analysis checks (one bound by `?:` it does not).
fs::path& CachedDataDirectory(bool net_specific) REQUIRES(g_path_cache_mutex) {
    return net_specific ? g_cached_net_data_dir : g_cached_data_dir;
}
}  // namespace

const fs::path& GetDataDirectory(bool net_specific) {
    LOCK(g_path_cache_mutex);
    // A reference to the cache slot itself: the steps below build the path in place, and each
    // failure has to clear it, or the next call would take the partial path for a finished one.
    fs::path& path = CachedDataDirectory(net_specific);
    if (!path.empty()) return path;

    const std::string datadir = gArgs.GetStringArg("-datadir", "");
    if (!datadir.empty()) {
        path = fs::absolute(fs::PathFromString(datadir));
        if (!fs::is_directory(path)) {
            path.clear();
            return path;
        }
    } else {
        path = DefaultDataDirectory();
    }
    if (net_specific) {
        const std::string& sub = ActiveBaseChainParams().DataSubdirectory();
        // The main network's subdirectory is empty and adds nothing. With "-datadir=/srv/node" and
        // a subdirectory "net", the result is "/srv/node/net".
        if (!sub.empty()) path /= fs::PathFromString(sub);
    }
    try {
        path = ProvideDirectory(path, /*with_wallets=*/true);
    } catch (...) {
        path.clear();
        throw;
    }
    return path;
}

const fs::path& GetBlocksDirectory() {
    LOCK(g_path_cache_mutex);
    fs::path& path = g_cached_blocks_dir;
    if (!path.empty()) return path;

    if (gArgs.IsOptionSet("-blocksdir")) {
        // Made absolute before it is cached, so a later change of the working directory does not
        // move it.
        path = fs::absolute(fs::PathFromString(gArgs.GetStringArg("-blocksdir", "")));
        if (!fs::is_directory(path)) {
            path.clear();
            return path;
        }
    } else {
        // No data directory (a "-datadir" that does not exist): no blocks
        // directory either, rather than one relative to the working directory.
        const fs::path& datadir = GetDataDirectory(false);
        if (datadir.empty()) return path;
        path = datadir;
    }
    const std::string& sub = ActiveBaseChainParams().DataSubdirectory();
    if (!sub.empty()) path /= fs::PathFromString(sub);
    path /= "blocks";
    try {
        path = ProvideDirectory(path, /*with_wallets=*/false);
    } catch (...) {
        path.clear();
        throw;
    }
    return path;
}

void ClearDataDirectoryCache() {
    LOCK(g_path_cache_mutex);
    g_cached_data_dir.clear();
    g_cached_net_data_dir.clear();
    g_cached_blocks_dir.clear();
}

fs::path ResolvePathInDataDir(const fs::path& p, bool net_specific) {
    if (p.is_absolute()) return p;
    // When "-datadir" names no directory, the base is empty and the result is `p` itself, still
    // relative.
    return GetDataDirectory(net_specific) / p;
}

bool IsDataDirOptionValid() {
    const std::string datadir = gArgs.GetStringArg("-datadir", "");
    if (datadir.empty()) return true;
    // The error_code overload makes a path that cannot be examined count as invalid instead of
    // throwing.
    std::error_code ec;
    return fs::is_directory(fs::absolute(fs::PathFromString(datadir)), ec);
}

bool LockDirectoryFile(const fs::path& dir, const std::string& name, bool probe_only)
    REQUIRES(!g_dir_locks_mutex) {
    LOCK(g_dir_locks_mutex);
    const fs::path lock_file = dir / fs::PathFromString(name);
    const std::string key = fs::PathToString(lock_file);
    if (g_dir_locks.count(key)) return true;

    // Append mode creates a missing file and leaves the content of an existing one alone.
    if (FILE* f = fsbridge::OpenCFile(lock_file, "a")) std::fclose(f);
    auto file_lock = std::make_unique<fsbridge::FileLock>(lock_file);
    if (!file_lock->TryLock()) {
        return LogErrorReturnFalse("Error while attempting to lock directory %s: %s",
                                   fs::PathToString(dir), file_lock->Reason());
    }
    // For a probe, file_lock is destroyed on return instead of being stored, and the map stays
    // unchanged.
    if (!probe_only) g_dir_locks.emplace(key, std::move(file_lock));
    return true;
}

void ReleaseDirectoryLock(const fs::path& dir, const std::string& name)
    REQUIRES(!g_dir_locks_mutex) {
    LOCK(g_dir_locks_mutex);
    // The key is path text, so `dir` and `name` must be spelled as they were when the lock was
    // taken.
    g_dir_locks.erase(fs::PathToString(dir / fs::PathFromString(name)));
}

bool IsDirectoryWritable(const fs::path& dir) {
    static const char HEX[] = "0123456789abcdef";
    // Each '%' becomes a random hex digit. Sixteen of them make it very unlikely that the name
    // belongs to an existing file, which the removal below would delete.
    std::string name = "%%%%-%%%%-%%%%-%%%%";
    for (char& c : name) {
        if (c == '%') c = HEX[RandomBelow(16)];
    }
    const fs::path probe = dir / name;
    FILE* f = fsbridge::OpenCFile(probe, "a");
    if (!f) return false;
    std::fclose(f);
    fs::remove(probe);
    return true;
}

void SetupProcessEnvironment() {}

bool SetupNetworkStack() { return true; }

int CountProcessorCores() { return static_cast<int>(std::thread::hardware_concurrency()); }

int64_t ProcessStartTime() { return g_process_start_time; }

void EnterBatchScheduling() {
    // Linux accepts only priority 0 for SCHED_BATCH. The result of the call is ignored, so a
    // refusal leaves the thread as it was.
    const sched_param param{0};
    pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
}

void runCommand(const std::string& command) {
    if (command.empty()) return;
    if (!IsValidUtf8(command)) throw std::range_error("wstring_convert::from_bytes");
    const int status = std::system(command.c_str());
    // Report the command's own exit code where there is one, as the shell
    // would.
    const int code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : status;
    // A command ending in "exit 3" gives the raw status 768 and is logged as 3; a shell killed by
    // a signal is logged with its raw status.
    if (code != 0) LogPrintf("runCommand error: system(%s) returned %d\n", command, code);
}

NotifyCommand BuildNotifyCommand(
    const std::string& command_template,
    const std::vector<std::pair<std::string, std::string>>& placeholders) {
    NotifyCommand out;
    // Every value is passed, used in the template or not, so that placeholder i always matches
    // parameter i + 1.
    for (const auto& placeholder : placeholders) out.args.push_back(placeholder.second);
    enum class Quote { NONE, SINGLE, DOUBLE } quote = Quote::NONE;
    size_t pos = 0;
    while (pos < command_template.size()) {
        bool replaced = false;
        for (size_t i = 0; i < placeholders.size(); ++i) {
            const std::string& name = placeholders[i].first;
            // The first match in list order wins, so a name that begins with another name must
            // come before it. An empty name is skipped, as it would match everywhere without
            // advancing.
            if (name.empty() || command_template.compare(pos, name.size(), name) != 0) continue;
            // The braces are needed from the tenth parameter on: the shell reads "$10" as "$1"
            // followed by a 0.
            const std::string ref = "${" + std::to_string(i + 1) + "}";
            if (quote == Quote::SINGLE) {
                // The template '%s' becomes ''"${1}"'': the shell joins two empty quoted strings
                // and the value into one word.
                out.script += "'\"" + ref + "\"'";  // leave the quotes, expand, re-enter
            } else if (quote == Quote::DOUBLE) {
                out.script += ref;
            } else {
                out.script += "\"" + ref + "\"";
            }
            pos += name.size();
            replaced = true;
            break;
        }
        if (replaced) continue;
        const char c = command_template[pos++];
        out.script += c;
        // Tested before the backslash, which is an ordinary character inside single quotes.
        if (quote == Quote::SINGLE) {
            if (c == '\'') quote = Quote::NONE;
        } else if (c == '\\' && pos < command_template.size()) {
            // The escaped character is copied unseen, so \" does not change the quote state and a
            // placeholder starting right after a backslash stays plain text.
            out.script += command_template[pos++];
        } else if (c == '"') {
            quote = quote == Quote::DOUBLE ? Quote::NONE : Quote::DOUBLE;
        } else if (c == '\'' && quote == Quote::NONE) {
            quote = Quote::SINGLE;
        }
    }
    return out;
}

void RunNotifyCommand(const std::string& command_template,
                      const std::vector<std::pair<std::string, std::string>>& placeholders) {
    if (command_template.empty()) return;
    const NotifyCommand command = BuildNotifyCommand(command_template, placeholders);
    // The word after the script becomes $0, so the first value lands in $1.
    std::vector<std::string> words{"sh", "-c", command.script, "sh"};
    words.insert(words.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    // These pointers refer to the strings in `words`, which must not change until the shell has
    // been started.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid;
    // Stays -1 when the shell cannot be started, which is then logged as the code.
    int status = -1;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv.data(), environ) == 0) {
        // A signal can interrupt the wait; without the retry the child would be left unreaped.
        while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
        }
    }
    const int code = (status != -1 && WIFEXITED(status)) ? WEXITSTATUS(status) : status;
    if (code != 0) LogPrintf("runCommand error: system(%s) returned %d\n", command_template, code);
}

std::string CopyrightText(const std::string& prefix) {
    const std::string holders_model = Translate("The %s developers").m_translated;
    const std::string holders = StringFormat(holders_model, PACKAGE_NAME);
    std::string text = prefix + holders;
    const size_t year = prefix.find("2011");
    // The upstream line is added only when the holders text does not name upstream already and the
    // prefix contains 2011. A prefix "(C) 2011-2020 " gives a second line starting "(C) 2009-2020
    // ".
    if (holders.find(UPSTREAM_PACKAGE_NAME) == std::string::npos && year != std::string::npos) {
        std::string upstream_prefix = prefix;
        upstream_prefix.replace(year, 4, "2009");
        text += "\n" + upstream_prefix + StringFormat("The %s developers", UPSTREAM_PACKAGE_NAME);
    }
    return text;
}
