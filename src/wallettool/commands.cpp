// info, create, dump and createfromdump (salvage: wallettool/salvage.cpp).
#include <fcntl.h>
#include <lockedpool.h>
#include <sys/stat.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/files.h>
#include <wallet/sqlite.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallettool/commands.h>
#include <wallettool/created_path.h>
#include <wallettool/record_dump.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

namespace {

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
    std::unique_ptr<DatabaseBatch> batch = database->NewBatch();
    if (!batch->BeginTransaction()) throw std::runtime_error("cannot begin a transaction");
    CDataStream key = MakeRecordStream();
    CDataStream value = MakeRecordStream();
    for (const WalletFileRecord& record : records) {
        key.clear();
        value.clear();
        key.write(record.key.data(), record.key.size());
        value.write(record.value.data(), record.value.size());
        if (!batch->WriteKey(key, value, true)) throw std::runtime_error("cannot copy a record");
    }
    if (!batch->CommitTransaction()) throw std::runtime_error("cannot commit the copy");
    return database;
}

std::string LoadFailureText(WalletLoadResult result) {
    switch (result) {
        case WalletLoadResult::Corrupted:
            return "the wallet is corrupted: a key record, a descriptor's records or the records "
                   "as a whole do not load (with -printtoconsole the log names the record)";
        case WalletLoadResult::NeedsNewerVersion:
            return "the wallet needs a newer version of this program";
        case WalletLoadResult::RewriteRequired:
            return "the wallet must be rewritten first: load it in the node once";
        case WalletLoadResult::Failed:
            return "the wallet's transactions cannot be put in order";
        default:
            return "the wallet does not load";
    }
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

// The wallet just made, read back and described: the proof that it loads.
ToolOutcome DescribeNewWallet(const ToolRequest& request, DatabaseFormatKind format,
                              const std::string& headline) {
    WalletRecordList records;
    if (std::optional<ToolOutcome> failed = ReadRecords(request.path, format, records)) {
        return *failed;
    }
    WalletSummary summary;
    std::string error;
    if (!SummarizeWallet(records, format, summary, error)) {
        return ToolOutcome::Failure(ToolStatus::DAMAGED,
                                    StringFormat("the new wallet does not load: %s", error));
    }
    return {ToolStatus::OK, headline + SummaryText(request.name, request.path, summary), ""};
}

// Writes `text` into the new file `file` (mode 0600; never an existing
// file, nor through a link put in its place) and syncs it. A failure
// removes what was written.
bool WriteNewPrivateFile(const fs::path& file, const WipedByteVector& text, std::string& error) {
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = std::strerror(errno);
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR) continue;
        ok = put > 0;
        if (ok) done += static_cast<size_t>(put);
    }
    ok = ok && fsync(fd) == 0;
    if (!ok) error = std::strerror(errno);
    if (close(fd) != 0 && ok) {
        error = std::strerror(errno);
        ok = false;
    }
    if (!ok) {
        std::error_code ec;
        fs::remove(file, ec);
        return false;
    }
    fs::path dir = file.parent_path();
    if (dir.empty()) dir = ".";
    if (!DirectoryCommit(dir)) {
        error = "the directory cannot be synced";
        return false;
    }
    return true;
}

// The whole regular file `file`, into wiped memory.
bool ReadWholeFile(const fs::path& file, WipedByteVector& bytes, std::string& error) {
    uint64_t size = 0;
    const int fd = OpenRegularFile(fs::PathToString(file), &size);
    if (fd < 0) {
        error = errno != 0 ? std::strerror(errno) : "not a regular file";
        return false;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(size));
    WipedByteVector chunk(1 << 20);
    bool ok = true;
    while (true) {
        const ssize_t got = read(fd, chunk.data(), chunk.size());
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
    }
    if (!ok) error = std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace

bool SummarizeWallet(const WalletRecordList& records, DatabaseFormatKind format,
                     WalletSummary& summary, std::string& error) {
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
    try {
        wallet = std::make_shared<CWallet>(nullptr, "", RecordsInMemory(records));
        bool first_run = false;
        result = wallet->LoadFromDatabase(first_run);
    } catch (const std::exception& e) {
        error = StringFormat("the records cannot be loaded: %s", e.what());
        return false;
    }
    if (result != WalletLoadResult::Loaded && result != WalletLoadResult::PartiallyLoaded) {
        error = LoadFailureText(result);
        return false;
    }
    summary.partially_loaded = result == WalletLoadResult::PartiallyLoaded;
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

bool LoadsLikeTheNode(const WalletRecordList& records, WalletLoadResult& result,
                      std::string& error) {
    try {
        auto wallet = std::make_shared<CWallet>(nullptr, "", RecordsInMemory(records));
        bool first_run = false;
        result = wallet->LoadFromDatabase(first_run);
        if (result != WalletLoadResult::Loaded && result != WalletLoadResult::PartiallyLoaded) {
            error = LoadFailureText(result);
            return false;
        }
        (void)wallet->RefillKeyPools(0);
    } catch (const std::exception& e) {
        error = StringFormat("the wallet does not load: %s", e.what());
        return false;
    }
    return true;
}

std::string SummaryText(const std::string& name, const fs::path& path,
                        const WalletSummary& summary) {
    const auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    std::string text;
    text += StringFormat("Wallet: %s\n", name);
    text += StringFormat("Path: %s\n", PathText(path));
    text += StringFormat("Format: %s\n", FormatNameOf(summary.format));
    text += StringFormat("Kind: %s\n", summary.descriptors ? "descriptors" : "legacy");
    text += StringFormat("Version: %d\n", summary.version);
    text += StringFormat("Encrypted: %s\n", yes_no(summary.encrypted));
    text += StringFormat("HD: %s\n", yes_no(summary.hd));
    text +=
        StringFormat("Private keys: %s\n", summary.private_keys_enabled ? "enabled" : "disabled");
    text += StringFormat("Keypool: %u\n", summary.keypool_external);
    if (summary.keypool_internal) {
        text += StringFormat("Keypool internal: %u\n", *summary.keypool_internal);
    }
    text += StringFormat("Keys: %u\n", summary.keys);
    text += StringFormat("Scripts: %u\n", summary.scripts);
    text += StringFormat("Descriptors: %u\n", summary.descriptor_count);
    text += StringFormat("Transactions: %u\n", summary.transactions);
    text += StringFormat("Address book: %u\n", summary.address_book);
    text +=
        StringFormat("Best block: %s\n", summary.best_block ? summary.best_block->ToHex() : "none");
    text += StringFormat("Records: %u\n", summary.records);
    if (summary.partially_loaded) {
        text +=
            "Warning: some transaction or address book records do not load; all keys do (with "
            "-printtoconsole the log names them)\n";
    }
    return text;
}

ToolOutcome RunInfo(const ToolRequest& request) {
    DatabaseFormatKind format;
    if (std::optional<ToolOutcome> failed = ExistingFormat(request, format)) return *failed;
    WalletRecordList records;
    if (std::optional<ToolOutcome> failed = ReadRecords(request.path, format, records)) {
        return *failed;
    }
    WalletSummary summary;
    std::string error;
    if (!SummarizeWallet(records, format, summary, error)) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("%s does not load: %s", PathText(request.path), error));
    }
    return {ToolStatus::OK, SummaryText(request.name, request.path, summary), ""};
}

namespace {

// The failure of a command that makes the wallet at `path`.
ToolOutcome CannotBeMade(const fs::path& path, const std::string& why) {
    return ToolOutcome::Failure(ToolStatus::UNAVAILABLE,
                                StringFormat("%s cannot be made: %s", PathText(path), why));
}

// A new, empty wallet database at `path` in `format`; null with `error` set
// when it cannot be made.
std::unique_ptr<WalletDatabase> OpenNewDatabase(const fs::path& path, DatabaseFormatKind format,
                                                std::string& error) {
    DatabaseOpenOptions options;
    options.must_create = true;
    options.required_format = format;
    DatabaseOpenStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database = OpenDatabaseAtPath(path, options, status, open_error);
    if (!database) error = open_error.m_original;
    return database;
}

}  // namespace

ToolOutcome RunCreate(const ToolRequest& request) {
    if (std::optional<ToolOutcome> refused = RefuseExisting(request, "create")) return *refused;
    const DatabaseFormatKind format = request.format.value_or(
        request.descriptors ? DatabaseFormatKind::FORMAT_SQLITE : DatabaseFormatKind::FORMAT_BDB);
    const uint64_t flags = (request.descriptors ? WALLET_FLAG_DESCRIPTORS : 0) |
                           (request.blank ? WALLET_FLAG_BLANK_WALLET : 0) |
                           (request.disable_private_keys ? WALLET_FLAG_DISABLE_PRIVATE_KEYS : 0);
    CreatedPath made(request.path);
    const auto fail = [&](const std::string& why) { return CannotBeMade(request.path, why); };
    std::string open_error;
    std::unique_ptr<WalletDatabase> database = OpenNewDatabase(request.path, format, open_error);
    if (!database) return fail(open_error);
    try {
        auto wallet = std::make_shared<CWallet>(nullptr, request.name, std::move(database));
        bool first_run = false;
        if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded || !first_run) {
            return fail("the new file does not load");
        }
        wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
        if (!wallet->AddWalletFlags(flags)) return fail("its flags cannot be written");
        {
            LOCK(wallet->cs_wallet);
            if (!request.descriptors) wallet->SetupLegacyKeyManager();
            if (!request.blank && !request.disable_private_keys) {
                if (request.descriptors) {
                    wallet->SetupDescriptorScriptPubKeyMans();
                } else {
                    for (ScriptPubKeyMan* manager : wallet->CollectAllKeyManagers()) {
                        if (!manager->SetupKeyGeneration(false)) {
                            return fail("its keys cannot be generated");
                        }
                    }
                }
            }
        }
        // As the node's creation: a manager without a key pool (the MWEB
        // descriptors have none) leaves it false.
        (void)wallet->RefillKeyPools(0);
        wallet->CloseDatabase();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    ToolOutcome outcome = DescribeNewWallet(
        request, format, StringFormat("Created the wallet %s\n", PathText(request.path)));
    if (outcome.status == ToolStatus::OK) made.Keep();
    return outcome;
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
    WalletDump dump;
    dump.format = format;
    if (std::optional<ToolOutcome> failed = ReadRecords(request.path, format, dump.records)) {
        return *failed;
    }
    WipedByteVector text;
    WriteWalletDump(dump, text);
    std::string error;
    if (!WriteNewPrivateFile(request.dumpfile, text, error)) {
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("-dumpfile=%s cannot be written: %s", PathText(request.dumpfile), error));
    }
    return {ToolStatus::OK,
            StringFormat("Wrote the %u records of %s (%s) to %s\n", dump.records.size(),
                         PathText(request.path), FormatNameOf(format), PathText(request.dumpfile)),
            ""};
}

ToolOutcome RunCreateFromDump(const ToolRequest& request) {
    if (std::optional<ToolOutcome> refused = RefuseExisting(request, "createfromdump")) {
        return *refused;
    }
    WipedByteVector text;
    std::string error;
    if (!ReadWholeFile(request.dumpfile, text, error)) {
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
    const DatabaseFormatKind format = request.format.value_or(dump.format);
    CreatedPath made(request.path);
    const auto fail = [&](const std::string& why) { return CannotBeMade(request.path, why); };
    std::string open_error;
    std::unique_ptr<WalletDatabase> database = OpenNewDatabase(request.path, format, open_error);
    if (!database) return fail(open_error);
    try {
        std::unique_ptr<DatabaseBatch> batch = database->NewBatch();
        if (!batch->BeginTransaction()) return fail("a transaction cannot be begun");
        CDataStream key = MakeRecordStream();
        CDataStream value = MakeRecordStream();
        for (const WalletFileRecord& record : dump.records) {
            key.clear();
            value.clear();
            key.write(record.key.data(), record.key.size());
            value.write(record.value.data(), record.value.size());
            // A new Berkeley DB file gets its "version" record before this
            // transaction: the dump's own takes its place.
            if (!batch->WriteKey(key, value, true)) return fail("a record cannot be written");
        }
        if (!batch->CommitTransaction()) return fail("the records cannot be committed");
        batch.reset();
        database->Close();
        database.reset();
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    ToolOutcome outcome = DescribeNewWallet(
        request, format,
        StringFormat("Created the wallet %s from the %u records of %s\n", PathText(request.path),
                     dump.records.size(), PathText(request.dumpfile)));
    if (outcome.status == ToolStatus::OK) made.Keep();
    return outcome;
}
