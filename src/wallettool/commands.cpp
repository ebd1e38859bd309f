// info, create, dump and createfromdump (salvage: wallettool/salvage.cpp).
#include <crypto/common.h>
#include <crypto/sha256.h>
#include <fcntl.h>
#include <lockedpool.h>
#include <logging.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/created_path.h>
#include <util/files.h>
#include <util/signals.h>
#include <util/staging.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallettool/commands.h>
#include <wallettool/record_dump.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace {

std::function<void(MakeStep, const fs::path&)> g_make_step_hook;

void ReachedMakeStep(MakeStep step, const fs::path& target) {
    if (g_make_step_hook) g_make_step_hook(step, target);
}

std::string PathText(const fs::path& path) { return fs::PathToString(path); }

// The record type a stored key starts with; none when it does not start
// with one.
std::optional<std::string> RecordTypeOf(const WipedByteVector& key) {
    CDataStream stream = MakeRecordStream();
    stream.write(key.data(), key.size());
    std::string type;
    try {
        stream >> type;
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return type;
}

// A wallet database in memory holding the records.
// Throws: std::runtime_error when the library refuses.
std::unique_ptr<WalletDatabase> RecordsInMemory(const WalletRecordList& records) {
    auto database = std::make_unique<SQLiteDatabase>(fs::path(), fs::path(":memory:"), true);
    std::string error;
    if (!WriteRecords(*database, records, error)) throw std::runtime_error(error);
    return database;
}

// Every record of the wallet at `path`, in `format`, for the outcome's
// statuses.
std::optional<ToolOutcome> ReadRecords(const fs::path& path, DatabaseFormatKind format,
                                       WalletRecordList& records) {
    std::string error;
    switch (ReadWalletRecords(path, format, records, error)) {
        case OfflineStatus::OK:
            return std::nullopt;
        case OfflineStatus::DAMAGED:
            return ToolOutcome::Failure(ToolStatus::DAMAGED, error);
        case OfflineStatus::STOPPED:
            return StoppedOutcome("nothing was written");
        default:
            return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, error);
    }
}

// The format of the wallet the request names, which must exist.
std::optional<ToolOutcome> ExistingFormat(const ToolRequest& request, DatabaseFormatKind& format) {
    std::optional<DatabaseFormatKind> found;
    std::string error;
    if (!DetectWalletFormat(request.path, found, error)) {
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, error);
    }
    if (!found) {
        std::error_code ec;
        const bool exists = fs::symlink_status(request.path, ec).type() != fs::file_type::not_found;
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            exists ? StringFormat("%s holds no wallet of either format", PathText(request.path))
                   : StringFormat("no wallet at %s", PathText(request.path)));
    }
    format = *found;
    return std::nullopt;
}

// A new wallet is made only where no wallet is: at a new path, or in a
// directory that holds none (the wallet directory's own wallet).
std::optional<ToolOutcome> RefuseExisting(const ToolRequest& request, const char* command) {
    std::error_code ec;
    const fs::file_type type = fs::symlink_status(request.path, ec).type();
    if (type == fs::file_type::not_found) return std::nullopt;
    std::optional<DatabaseFormatKind> format;
    std::string error;
    if (type == fs::file_type::directory && DetectWalletFormat(request.path, format, error) &&
        !format) {
        return std::nullopt;
    }
    return ToolOutcome::Failure(
        ToolStatus::USAGE, StringFormat("-wallet=%s: %s exists already; %s makes a new wallet only",
                                        request.name, PathText(request.path), command));
}

// The failure of a command that makes the wallet at `path`.
ToolOutcome CannotBeMade(const fs::path& path, const std::string& why) {
    return ToolOutcome::Failure(ToolStatus::UNAVAILABLE,
                                StringFormat("%s cannot be made: %s", PathText(path), why));
}

// The whole regular file `file`, into wiped memory; reading stops at a
// stop signal (false, with `error` empty).
bool ReadWholeFile(const fs::path& file, WipedByteVector& bytes, std::string& error) {
    uint64_t size = 0;
    errno = 0;
    const int fd = OpenRegularFile(fs::PathToString(file), &size);
    if (fd < 0) {
        error = DescribeNotRegularFile(file, errno);
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(size));
    WipedByteVector chunk(1 << 20);
    bool ok = true;
    while (!StopRequested()) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            ok = got == 0;
            if (!ok) error = std::strerror(errno);
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    close(fd);
    if (StopRequested()) {
        error.clear();
        return false;
    }
    return ok;
}

// The one record of `records` that does not load on its own, as "<line N:
// >the record of type 'T' does not load: <why>"; `first_line` is the line
// of the first record in a dump (0: no lines to name). Empty when each
// loads alone (then only the records together fail).
std::string FailingRecordText(const WalletRecordList& records, size_t first_line) {
    auto scratch = std::make_shared<CWallet>(nullptr, "", CreateDummyDatabase());
    for (size_t i = 0; i < records.size(); ++i) {
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        key.write(records[i].key.data(), records[i].key.size());
        value.write(records[i].value.data(), records[i].value.size());
        std::string type, error;
        if (ReadKeyValueStandalone(scratch.get(), key, value, type, error, nullptr)) continue;
        if (error.find("end of data") != std::string::npos) {
            error = "its bytes end before its fields do";
        }
        const std::string where = first_line ? StringFormat("line %u: ", first_line + i) : "";
        return StringFormat("%sthe record of type '%s' does not load: %s", where,
                            PrintableRecordType(type), error.empty() ? "it does not parse" : error);
    }
    return "";
}

// The record the load refuses together with others, as FailingRecordText
// names one; empty when the load names none.
std::string RefusedTogetherText(const WalletRecordList& records) {
    LoadRefusal refusal;
    try {
        const auto scratch = std::make_shared<CWallet>(nullptr, "", RecordsInMemory(records));
        WalletRecordBatch batch(scratch->Database());
        (void)batch.LoadAllRecords(*scratch, &refusal);
    } catch (const std::exception&) {
        return "";
    }
    if (refusal.type.empty()) return "";
    return StringFormat("the record of type '%s' does not load: %s",
                        PrintableRecordType(refusal.type), refusal.reason);
}

// Why the records make no wallet: the load's text for the file, and the
// record that fails.
std::string LoadFailureText(WalletLoadResult result, const WalletRecordList& records,
                            const std::string& file, size_t first_line) {
    std::string text = WalletLoadResultText(result, file).m_original;
    if (result == WalletLoadResult::Corrupted) {
        std::string record = FailingRecordText(records, first_line);
        if (record.empty()) record = RefusedTogetherText(records);
        text += record.empty() ? "; each record loads alone, but not all together (a record "
                                 "names a descriptor the wallet does not hold, or a descriptor's "
                                 "cache disagrees with its keys)"
                               : "; " + record;
    }
    return text;
}

}  // namespace

std::string PrintableRecordType(const std::string& type) {
    std::string shown;
    for (const char c : type.substr(0, 40)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    return shown;
}

ToolOutcome StoppedOutcome(const std::string& what_holds) {
    return ToolOutcome::Failure(
        ToolStatus::STOPPED,
        StringFormat("stopped by %s; %s", SignalName(StopSignal()), what_holds));
}

std::unique_ptr<WalletDatabase> OpenNewDatabase(const fs::path& path, DatabaseFormatKind format,
                                                std::string& error) {
    DatabaseOpenOptions options;
    options.must_create = true;
    options.required_format = format;
    // Staged, synced before its move and removed when it fails.
    options.unlogged_fill = true;
    DatabaseOpenStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database =
        OpenDatabaseAtPath(path, options, status, open_error);
    if (!database) {
        error = open_error.m_original;
        const std::string cause = KnownWriteFailureCause(path);
        if (!cause.empty()) error += ": " + cause;
    }
    return database;
}

std::string KnownWriteFailureCause(const fs::path& dir) {
    const int saved = errno;
    if (saved == ENOSPC || saved == EDQUOT || saved == EFBIG || saved == EIO || saved == EROFS) {
        return std::strerror(saved);
    }
    std::error_code ec;
    const fs::space_info space = fs::space(dir.empty() ? fs::path(".") : dir, ec);
    if (!ec && space.available < (1 << 20)) return std::strerror(ENOSPC);
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        return StringFormat("%s (the file size limit is %u bytes)", std::strerror(EFBIG),
                            static_cast<uint64_t>(limit.rlim_cur));
    }
    return "";
}

std::string WriteFailureCause(const fs::path& dir) { return RefusalCause("", dir); }

std::string RefusalCause(const std::string& library_text, const fs::path& dir) {
    const std::string known = KnownWriteFailureCause(dir);
    // The file system's cause may say more of the same refusal (the size
    // limit of "File too large").
    if (!library_text.empty() && known.rfind(library_text, 0) != 0) {
        return known.empty() ? library_text : library_text + "; " + known;
    }
    return known.empty() ? "the database library refused it" : known;
}

bool WriteRecords(WalletDatabase& database, const WalletRecordList& records, std::string& error) {
    // A transaction holds a lock on every page it changed until it commits,
    // and Berkeley DB's lock table is bounded: one transaction for a large
    // wallet runs out of it ("Cannot allocate memory") where a bounded one
    // never does. Each commit is one disk sync, so the bound is large.
    constexpr size_t RECORDS_PER_TRANSACTION = 10000;
    const fs::path dir = fs::PathFromString(database.DataFileName()).parent_path();
    try {
        std::unique_ptr<DatabaseBatch> batch = database.NewBatch();
        const auto refused = [&](const std::string& what) {
            error = what + ": " + RefusalCause(batch->LastRefusal(), dir);
            return false;
        };
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        // A new Berkeley DB file holds the "version" record its first batch
        // wrote; the records' own takes its place. Taken out first, records
        // that come in key order (a dump of a Berkeley DB wallet) each land
        // at the tree's right edge, where the library fills a page before it
        // begins the next; else every page splits half full, and the file
        // has a third more pages to write, verify and read.
        const std::vector<unsigned char> version_key = {7, 'v', 'e', 'r', 's', 'i', 'o', 'n'};
        if (std::any_of(records.begin(), records.end(), [&](const WalletFileRecord& record) {
                return std::equal(record.key.begin(), record.key.end(), version_key.begin(),
                                  version_key.end());
            })) {
            key.write(version_key.data(), version_key.size());
            if (!batch->EraseKey(key))
                return refused("the new file's own version record cannot be replaced");
        }
        for (size_t start = 0; start < records.size(); start += RECORDS_PER_TRANSACTION) {
            if (!batch->BeginTransaction()) return refused("a transaction cannot be begun");
            const size_t end = std::min(records.size(), start + RECORDS_PER_TRANSACTION);
            for (size_t i = start; i < end; ++i) {
                if (StopRequested()) {
                    (void)batch->AbortTransaction();
                    error = "stopped by " + SignalName(StopSignal());
                    return false;
                }
                key.clear();
                value.clear();
                key.write(records[i].key.data(), records[i].key.size());
                value.write(records[i].value.data(), records[i].value.size());
                if (!batch->WriteKey(key, value, true)) {
                    return refused(
                        StringFormat("record %u of %u cannot be written", i + 1, records.size()));
                }
            }
            if (!batch->CommitTransaction()) {
                return refused(StringFormat("records %u to %u of %u cannot be committed", start + 1,
                                            end, records.size()));
            }
        }
    } catch (const std::exception& e) {
        // The back ends throw when the file cannot be opened for the batch.
        error = e.what();
        const std::string cause = KnownWriteFailureCause(dir);
        if (!cause.empty()) error += ": " + cause;
        return false;
    }
    return true;
}

bool SummarizeWallet(const WalletRecordList& records, DatabaseFormatKind format,
                     const std::string& file, size_t first_line, WalletSummary& summary,
                     std::string& error) {
    summary = WalletSummary();
    summary.format = format;
    summary.records = records.size();
    for (const WalletFileRecord& record : records) {
        const std::optional<std::string> type = RecordTypeOf(record.key);
        if (!type) continue;
        if (*type == DBKeys::KEY || *type == DBKeys::CRYPTED_KEY ||
            *type == DBKeys::WALLETDESCRIPTORKEY || *type == DBKeys::WALLETDESCRIPTORCKEY) {
            ++summary.keys;
        } else if (*type == DBKeys::CSCRIPT || *type == DBKeys::WATCHS) {
            ++summary.scripts;
        } else if (*type == DBKeys::WALLETDESCRIPTOR) {
            ++summary.descriptor_count;
        }
    }
    std::shared_ptr<CWallet> wallet;
    WalletLoadResult result;
    bool first_run = false;
    try {
        wallet = std::make_shared<CWallet>(nullptr, "", RecordsInMemory(records));
        result = wallet->LoadFromDatabase(first_run);
    } catch (const std::exception& e) {
        error = StringFormat("the records cannot be loaded: %s", e.what());
        return false;
    }
    summary.new_wallet = first_run;
    if (result != WalletLoadResult::Loaded && result != WalletLoadResult::PartiallyLoaded) {
        error = LoadFailureText(result, records, file, first_line);
        return false;
    }
    if (result == WalletLoadResult::PartiallyLoaded) {
        summary.partially_loaded = true;
        summary.partial_detail = FailingRecordText(records, first_line);
    }
    LOCK(wallet->cs_wallet);
    summary.descriptors = wallet->IsWalletFlagSet(WALLET_FLAG_DESCRIPTORS);
    summary.version = wallet->GetVersion();
    summary.encrypted = wallet->HasMasterKeys();
    summary.private_keys_enabled = !wallet->IsWalletFlagSet(WALLET_FLAG_DISABLE_PRIVATE_KEYS);
    summary.hd = !wallet->CollectAllKeyManagers().empty() && wallet->AllKeyManagersHD();
    summary.keypool_external = wallet->SumExternalKeyPoolSizes();
    if (wallet->CanSupportFeature(FEATURE_HD_SPLIT)) {
        summary.keypool_internal = wallet->TotalKeyPoolSize() - summary.keypool_external;
    }
    summary.transactions = wallet->mapWallet.size();
    summary.address_book = wallet->m_address_book.size();
    CBlockLocator locator;
    WalletRecordBatch batch(wallet->Database(), false);
    if (batch.ReadBestBlock(locator) && !locator.vHave.empty()) {
        summary.best_block = locator.vHave[0];
    }
    return true;
}

bool LoadsLikeTheNode(const WalletRecordList& records, const std::string& file,
                      WalletLoadResult& result, std::string& error) {
    try {
        auto wallet = std::make_shared<CWallet>(nullptr, "", RecordsInMemory(records));
        bool first_run = false;
        result = wallet->LoadFromDatabase(first_run);
        if (result != WalletLoadResult::Loaded && result != WalletLoadResult::PartiallyLoaded) {
            error = LoadFailureText(result, records, file, 0);
            return false;
        }
        (void)wallet->RefillKeyPools(0);
    } catch (const std::exception& e) {
        error = StringFormat("the wallet does not load: %s", e.what());
        return false;
    }
    return true;
}

std::vector<std::string> SummaryLines(const std::string& name, const fs::path& path,
                                      const WalletSummary& summary) {
    const auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    std::vector<std::string> lines;
    lines.push_back(StringFormat("Wallet: %s", name));
    lines.push_back(StringFormat("Path: %s", PathText(path)));
    lines.push_back(StringFormat("Format: %s", FormatNameOf(summary.format)));
    lines.push_back(StringFormat("Kind: %s", summary.descriptors ? "descriptors" : "legacy"));
    lines.push_back(StringFormat("Version: %d", summary.version));
    lines.push_back(StringFormat("Encrypted: %s", yes_no(summary.encrypted)));
    lines.push_back(StringFormat("HD: %s", yes_no(summary.hd)));
    lines.push_back(
        StringFormat("Private keys: %s", summary.private_keys_enabled ? "enabled" : "disabled"));
    lines.push_back(StringFormat("Keypool: %u", summary.keypool_external));
    if (summary.keypool_internal) {
        lines.push_back(StringFormat("Keypool internal: %u", *summary.keypool_internal));
    }
    lines.push_back(StringFormat("Keys: %u", summary.keys));
    lines.push_back(StringFormat("Scripts: %u", summary.scripts));
    lines.push_back(StringFormat("Descriptors: %u", summary.descriptor_count));
    lines.push_back(StringFormat("Transactions: %u", summary.transactions));
    lines.push_back(StringFormat("Address book: %u", summary.address_book));
    lines.push_back(
        StringFormat("Best block: %s", summary.best_block ? summary.best_block->ToHex() : "none"));
    lines.push_back(StringFormat("Records: %u", summary.records));
    if (summary.partially_loaded) {
        lines.push_back(
            "Warning: some transaction or address book records do not load; all keys do" +
            (summary.partial_detail.empty() ? "" : " (" + summary.partial_detail + ")"));
    }
    return lines;
}

void SetMakeStepHook(std::function<void(MakeStep step, const fs::path& target)> hook) {
    g_make_step_hook = std::move(hook);
}

void RemoveAbandonedStagingAround(const fs::path& path) {
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::directory) {
        RemoveAbandonedStaging(path);
    }
    RemoveAbandonedStaging(path.parent_path());
}

ToolOutcome RunInfo(const ToolRequest& request) {
    DatabaseFormatKind format;
    if (std::optional<ToolOutcome> failed = ExistingFormat(request, format)) return *failed;
    RemoveAbandonedStagingAround(request.path);
    WalletRecordList records;
    if (std::optional<ToolOutcome> failed = ReadRecords(request.path, format, records)) {
        return *failed;
    }
    WalletSummary summary;
    std::string error;
    if (!SummarizeWallet(records, format, PathText(request.path), 0, summary, error)) {
        if (StopRequested()) return StoppedOutcome("the wallet was not changed");
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("%s does not load: %s", PathText(request.path), error));
    }
    return {ToolStatus::OK, SummaryLines(request.name, request.path, summary), {}};
}

namespace {

// Why `dir` is no place for a new wallet, or empty when it is one: another
// user owns it, or others may write it (and so rename or remove what is
// put there). The sticky bit (as on /tmp) keeps others from that; the
// owner can still, so the owner must be this user or root. A group that
// may write is this process's own group or counts as others.
std::string OpenToOthers(const fs::path& dir) {
    struct stat info {};
    if (stat(dir.c_str(), &info) != 0) return "";
    const auto mode = static_cast<unsigned int>(info.st_mode & 07777);
    if (info.st_uid != geteuid() && info.st_uid != 0) {
        return StringFormat("%s belongs to another user (uid %u), who could take the new file",
                            PathText(dir), static_cast<unsigned int>(info.st_uid));
    }
    if ((info.st_mode & S_ISVTX) != 0) return "";
    if ((info.st_mode & S_IWOTH) != 0) {
        return StringFormat(
            "%s may be written by every user (mode %04o), who could take the new "
            "file; make it writable by its owner only",
            PathText(dir), mode);
    }
    if ((info.st_mode & S_IWGRP) != 0 && info.st_gid != getegid()) {
        return StringFormat(
            "%s may be written by the group %u (mode %04o), whose members could "
            "take the new file; make it writable by its owner only",
            PathText(dir), static_cast<unsigned int>(info.st_gid), mode);
    }
    return "";
}

// The entries of the existing directory `dir` that a new wallet.dat there
// would meet, named; empty when none. A wallet.dat that is no wallet, an
// SQLite journal or write-ahead log of a wallet.dat (opening the new file
// would apply it), a Berkeley DB log directory holding logs or the region
// files of an environment (recovery would apply them), a data file of
// either format (the environment is another wallet's).
std::string DatabaseLeftovers(const fs::path& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = PathText(entry.path().filename());
        if (IsStagingName(entry.path())) continue;
        const fs::file_type type = entry.symlink_status(ec).type();
        if (name == "wallet.dat" || name == "wallet.dat-journal" || name == "wallet.dat-wal" ||
            name == "wallet.dat-shm" || name.rfind("__db.", 0) == 0) {
            found.push_back(name);
        } else if (name == "database" && type == fs::file_type::directory) {
            for (const auto& log : fs::directory_iterator(entry.path(), ec)) {
                const std::string log_name = PathText(log.path().filename());
                if (log_name.rfind("log.", 0) == 0) {
                    found.push_back("database/" + log_name);
                    break;
                }
            }
        } else if (type == fs::file_type::regular &&
                   (IsBDBFile(entry.path()) || IsSQLiteFile(entry.path()))) {
            found.push_back(name);
        }
    }
    std::sort(found.begin(), found.end());
    std::string text;
    for (const std::string& name : found) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// A digest of the records in their order, to tell that two reads of a
// wallet give the same.
std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE> RecordsDigest(
    const WalletRecordList& records) {
    Sha256Hasher hasher;
    for (const WalletFileRecord& record : records) {
        for (const WipedByteVector* bytes : {&record.key, &record.value}) {
            unsigned char size[8];
            WriteLE64(size, bytes->size());
            hasher.Update(size, sizeof(size));
            hasher.Update(bytes->data(), bytes->size());
        }
    }
    std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE> digest;
    hasher.Finish(digest.data());
    hasher.Cleanse();
    return digest;
}

// Why the wallet that just landed at `path` does not read back as the one
// checked before the move (`digest`), or empty when it does; a node that
// has opened it already (in use) has read it itself. Runs to its end
// whatever signal comes: the wallet is in place.
std::string CheckWhereItLanded(const fs::path& path, DatabaseFormatKind format,
                               const std::array<unsigned char, Sha256Hasher::OUTPUT_SIZE>& digest) {
    const StopsDeferred in_place;
    WalletRecordList records;
    std::string error;
    switch (ReadWalletRecords(path, format, records, error)) {
        case OfflineStatus::OK:
            return RecordsDigest(records) == digest
                       ? ""
                       : "it does not read back the records it was checked with";
        case OfflineStatus::IN_USE:
            return "";
        default:
            return error;
    }
}

// Makes the new wallet of `request` whole or not at all. `build` makes it
// at the path it is given: a staged directory beside the wallet's place
// (util/staging.h), which no node lists; the staged wallet is then read
// back and loaded as the node loads it (the records of the dump
// `source_file` from line `first_line`, whose messages name that file),
// refused when the node would take it for a new wallet (its records hold
// no wallet), and only then moved into place with one rename: into a
// new directory at the path, or, for an existing directory that holds no
// wallet nor any other database file, its file into that directory. There
// it is read back once more. A failure or a stop signal before the move
// leaves nothing; a check that fails after it removes what this run made,
// known by identity, and nothing else.
ToolOutcome MakeWholeWallet(const ToolRequest& request, DatabaseFormatKind format,
                            const char* command, const std::string& headline,
                            const std::string& source_file, size_t first_line,
                            const std::function<std::string(const fs::path& staged)>& build) {
    std::error_code ec;
    const fs::path target = fs::absolute(request.path, ec);
    if (ec) return CannotBeMade(request.path, ec.message());
    const bool into_directory = fs::symlink_status(target, ec).type() == fs::file_type::directory;
    // The staged wallet sits beside its place, in the nearest directory
    // that exists; the missing ones are made just before the move.
    fs::path parent = into_directory ? target : target.parent_path();
    while (!parent.empty() && parent != parent.root_path() &&
           fs::symlink_status(parent, ec).type() == fs::file_type::not_found) {
        parent = parent.parent_path();
    }
    if (StopRequested()) return StoppedOutcome("no wallet was made");
    if (fs::symlink_status(parent, ec).type() != fs::file_type::directory &&
        !fs::is_directory(parent, ec)) {
        return CannotBeMade(request.path, StringFormat("%s is not a directory", PathText(parent)));
    }
    if (const std::string open = OpenToOthers(parent); !open.empty()) {
        return CannotBeMade(request.path, open);
    }
    const auto leftovers = [&]() -> std::optional<ToolOutcome> {
        const std::string found = into_directory ? DatabaseLeftovers(target) : "";
        if (found.empty()) return std::nullopt;
        return CannotBeMade(
            request.path,
            StringFormat("%s holds %s: files of another database, which the new wallet there "
                         "would take in or be mixed with; move them away first",
                         PathText(target), found));
    };
    if (std::optional<ToolOutcome> refused = leftovers()) return *refused;
    const auto lost_race = [&]() {
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("-wallet=%s: %s exists already (made meanwhile by another run); %s makes "
                         "a new wallet only",
                         request.name, PathText(request.path), command));
    };
    RemoveAbandonedStaging(parent);
    StagedDirectory staged;
    std::string error;
    if (!staged.Make(parent, error)) return CannotBeMade(request.path, error);
    const std::string build_error = build(staged.Path());
    if (StopRequested()) return StoppedOutcome("no wallet was made");
    if (!build_error.empty()) return CannotBeMade(request.path, build_error);

    WalletRecordList records;
    if (std::optional<ToolOutcome> failed = ReadRecords(staged.Path(), format, records)) {
        if (failed->status == ToolStatus::STOPPED) return StoppedOutcome("no wallet was made");
        return *failed;
    }
    WalletSummary summary;
    if (!SummarizeWallet(records, format, source_file, first_line, summary, error)) {
        if (StopRequested()) return StoppedOutcome("no wallet was made");
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("the new wallet does not load: %s; no wallet was made", error));
    }
    if (summary.new_wallet) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("%s: its %u records hold no wallet (no keys, no descriptors, not blank "
                         "nor watch-only): the node would load them as a new wallet with a "
                         "fresh seed; no wallet was made",
                         source_file, records.size()));
    }
    const auto digest = RecordsDigest(records);
    records.clear();
    if (StopRequested()) return StoppedOutcome("no wallet was made");

    // The new file reaches the disk before its name does.
    const fs::path staged_file = staged.Path() / "wallet.dat";
    const int fd = open(staged_file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    const std::string sync_error = std::strerror(errno);
    if (fd >= 0) close(fd);
    if (!synced) return CannotBeMade(request.path, "the new file cannot be synced: " + sync_error);
    const auto removed = [&](const std::string& why) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("the new wallet at %s does not read back where it landed: %s; it was "
                         "removed again, with what this run made for it",
                         PathText(request.path), why));
    };
    if (into_directory) {
        // Looked at again just before the move: a writer may have left
        // its journal meanwhile.
        ReachedMakeStep(MakeStep::BEFORE_MOVE, target);
        if (StopRequested()) return StoppedOutcome("no wallet was made");
        const fs::path final_file = target / "wallet.dat";
        if (fs::symlink_status(final_file, ec).type() != fs::file_type::not_found) {
            return lost_race();
        }
        if (std::optional<ToolOutcome> refused = leftovers()) return *refused;
        const std::optional<FileIdentity> moved = IdentityOf(staged_file);
        if (!moved || !RenameNoReplace(staged_file, final_file)) {
            if (errno == EEXIST) return lost_race();
            return CannotBeMade(request.path,
                                StringFormat("%s cannot be put in place: %s", PathText(final_file),
                                             std::strerror(errno)));
        }
        (void)SyncDirectory(target);
        ReachedMakeStep(MakeStep::MOVED, target);
        if (const std::string why = CheckWhereItLanded(target, format, digest); !why.empty()) {
            if (IdentityOf(final_file) == moved) {
                unlink(final_file.c_str());
                (void)SyncDirectory(target);
            }
            return removed(why);
        }
    } else {
        CreatedPath made_parents;
        if (!made_parents.Make(target.parent_path(), error)) {
            return CannotBeMade(request.path, error);
        }
        ReachedMakeStep(MakeStep::BEFORE_MOVE, target);
        if (StopRequested()) return StoppedOutcome("no wallet was made");
        if (!staged.MoveInto(target)) {
            if (errno == EEXIST) return lost_race();
            return CannotBeMade(
                request.path, StringFormat("it cannot be put in place: %s", std::strerror(errno)));
        }
        ReachedMakeStep(MakeStep::MOVED, target);
        if (const std::string why = CheckWhereItLanded(target, format, digest); !why.empty()) {
            staged.RemoveMoved();
            return removed(why);
        }
        made_parents.Keep();
    }
    std::vector<std::string> lines{headline};
    for (std::string& line : SummaryLines(request.name, request.path, summary)) {
        lines.push_back(std::move(line));
    }
    return {ToolStatus::OK, std::move(lines), {}};
}

}  // namespace

ToolOutcome RunCreate(const ToolRequest& request) {
    if (std::optional<ToolOutcome> refused = RefuseExisting(request, "create")) return *refused;
    const DatabaseFormatKind format = request.format.value_or(
        request.descriptors ? DatabaseFormatKind::FORMAT_SQLITE : DatabaseFormatKind::FORMAT_BDB);
    const uint64_t flags = (request.descriptors ? WALLET_FLAG_DESCRIPTORS : 0) |
                           (request.blank ? WALLET_FLAG_BLANK_WALLET : 0) |
                           (request.disable_private_keys ? WALLET_FLAG_DISABLE_PRIVATE_KEYS : 0);
    const auto build = [&](const fs::path& staged) -> std::string {
        std::string error;
        std::unique_ptr<WalletDatabase> database = OpenNewDatabase(staged, format, error);
        if (!database) return error;
        try {
            auto wallet = std::make_shared<CWallet>(nullptr, request.name, std::move(database));
            bool first_run = false;
            if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded || !first_run) {
                return "the new file does not load";
            }
            bilingual_str setup_error;
            if (!wallet->SetUpNewWallet(flags, setup_error)) {
                return setup_error.m_original + ": " + WriteFailureCause(staged);
            }
            // As the node's creation: a manager without a key pool (the MWEB
            // descriptors have none) leaves it false.
            (void)wallet->RefillKeyPools(0);
            wallet->CloseDatabase();
        } catch (const std::exception& e) {
            // The wallet layer throws on a failed write of its records.
            return std::string(e.what()) + ": " + WriteFailureCause(staged);
        }
        return "";
    };
    return MakeWholeWallet(request, format, "create",
                           StringFormat("Created the wallet %s", PathText(request.path)),
                           PathText(request.path), 0, build);
}

ToolOutcome RunDump(const ToolRequest& request) {
    std::error_code ec;
    if (fs::symlink_status(request.dumpfile, ec).type() != fs::file_type::not_found) {
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("-dumpfile=%s exists already: a dump never replaces a file",
                         PathText(request.dumpfile)));
    }
    DatabaseFormatKind format;
    if (std::optional<ToolOutcome> failed = ExistingFormat(request, format)) return *failed;
    RemoveAbandonedStagingAround(request.path);
    WalletDump dump;
    dump.format = format;
    if (std::optional<ToolOutcome> failed = ReadRecords(request.path, format, dump.records)) {
        return *failed;
    }
    WipedByteVector text;
    WriteWalletDump(dump, text);
    const auto cannot = [&](const std::string& why) {
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("-dumpfile=%s cannot be written: %s", PathText(request.dumpfile), why));
    };
    // Written under a staged name beside it, and moved to its name whole.
    const fs::path dir = request.dumpfile.parent_path();
    RemoveAbandonedStaging(dir);
    StagedFile staged;
    std::string error;
    if (!staged.Create(dir, error)) return cannot(error);
    constexpr size_t CHUNK = 1 << 20;
    for (size_t done = 0; done < text.size(); done += CHUNK) {
        if (StopRequested()) return StoppedOutcome("no dump was written");
        const size_t part = std::min(CHUNK, text.size() - done);
        if (!staged.File().Write(std::span<const unsigned char>(text.data() + done, part))) {
            return cannot(staged.File().ErrorText());
        }
    }
    if (StopRequested()) return StoppedOutcome("no dump was written");
    if (!staged.CommitInto(request.dumpfile)) {
        if (errno == EEXIST) {
            return ToolOutcome::Failure(
                ToolStatus::USAGE,
                StringFormat("-dumpfile=%s exists already: a dump never replaces a file",
                             PathText(request.dumpfile)));
        }
        return cannot(std::strerror(errno));
    }
    return {
        ToolStatus::OK,
        {StringFormat("Wrote the %u records of %s (%s) to %s", dump.records.size(),
                      PathText(request.path), FormatNameOf(format), PathText(request.dumpfile))},
        {}};
}

ToolOutcome RunCreateFromDump(const ToolRequest& request) {
    if (std::optional<ToolOutcome> refused = RefuseExisting(request, "createfromdump")) {
        return *refused;
    }
    WipedByteVector text;
    std::string error;
    if (!ReadWholeFile(request.dumpfile, text, error)) {
        if (StopRequested()) return StoppedOutcome("no wallet was made");
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("-dumpfile=%s cannot be read: %s", PathText(request.dumpfile), error));
    }
    WalletDump dump;
    DumpReadError dump_error;
    if (!ReadWalletDump(text, dump, dump_error)) {
        return ToolOutcome::Failure(ToolStatus::DAMAGED,
                                    StringFormat("%s, line %u: %s", PathText(request.dumpfile),
                                                 dump_error.line, dump_error.reason));
    }
    if (dump.records.empty()) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("%s holds no records, so no wallet: the node would load an empty "
                         "file as a new wallet with a fresh seed; no wallet was made",
                         PathText(request.dumpfile)));
    }
    const DatabaseFormatKind format = request.format.value_or(dump.format);
    if (format == DatabaseFormatKind::FORMAT_BDB) {
        // Berkeley DB's reader takes a pair without value bytes for a
        // damaged one; no record of this program has an empty value.
        for (size_t i = 0; i < dump.records.size(); ++i) {
            if (!dump.records[i].value.empty()) continue;
            return ToolOutcome::Failure(
                ToolStatus::DAMAGED,
                StringFormat(
                    "%s, line %u: the record of type '%s' has an empty value, which no "
                    "record has and a Berkeley DB wallet cannot hold; no wallet was made",
                    PathText(request.dumpfile), WALLET_DUMP_FIRST_RECORD_LINE + i,
                    PrintableRecordType(RecordTypeOf(dump.records[i].key).value_or("(none)"))));
        }
    }
    const auto build = [&](const fs::path& staged) -> std::string {
        std::string build_error;
        std::unique_ptr<WalletDatabase> database = OpenNewDatabase(staged, format, build_error);
        if (!database) return build_error;
        if (!WriteRecords(*database, dump.records, build_error)) return build_error;
        database->Close();
        return "";
    };
    return MakeWholeWallet(
        request, format, "createfromdump",
        StringFormat("Created the wallet %s from the %u records of %s", PathText(request.path),
                     dump.records.size(), PathText(request.dumpfile)),
        PathText(request.dumpfile), WALLET_DUMP_FIRST_RECORD_LINE, build);
}
