// salvage: the records of a damaged Berkeley DB wallet file that the
// library still reads and that still parse, in a new file in its place.
#include <lockedpool.h>
#include <logging.h>
#include <pubkey.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/files.h>
#include <util/time.h>
#include <wallet/bdb.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallettool/commands.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <set>

namespace {

std::string PathText(const fs::path& path) { return fs::PathToString(path); }

CDataStream StreamOf(const WipedByteVector& bytes) {
    CDataStream stream = MakeRecordStream();
    stream.write(bytes.data(), bytes.size());
    return stream;
}

bool IsKnownRecordType(const std::string& type) {
    static const std::set<std::string> known = {
        DBKeys::ACENTRY,
        DBKeys::ACTIVEEXTERNALSPK,
        DBKeys::ACTIVEINTERNALSPK,
        DBKeys::BESTBLOCK_NOMERKLE,
        DBKeys::BESTBLOCK,
        DBKeys::MWEB_COIN,
        DBKeys::CRYPTED_KEY,
        DBKeys::CSCRIPT,
        DBKeys::DEFAULTKEY,
        DBKeys::DESTDATA,
        DBKeys::FLAGS,
        DBKeys::HDCHAIN,
        DBKeys::KEYMETA,
        DBKeys::KEY,
        DBKeys::MASTER_KEY,
        DBKeys::MINVERSION,
        DBKeys::NAME,
        DBKeys::OLD_KEY,
        DBKeys::ORDERPOSNEXT,
        DBKeys::POOL,
        DBKeys::PURPOSE,
        DBKeys::SETTINGS,
        DBKeys::TX,
        DBKeys::VERSION,
        DBKeys::WALLETDESCRIPTOR,
        DBKeys::WALLETDESCRIPTORCACHE,
        DBKeys::WALLETDESCRIPTORCACHEDIGEST,
        DBKeys::WALLETDESCRIPTORCKEY,
        DBKeys::WALLETDESCRIPTORKEY,
        DBKeys::WATCHMETA,
        DBKeys::WATCHS,
    };
    return known.count(type) != 0;
}

// A record type as it may be shown: printable ASCII, at most 40 characters.
std::string Printable(const std::string& type) {
    std::string shown;
    for (const char c : type.substr(0, 40)) shown += (c >= 0x20 && c < 0x7F) ? c : '?';
    return shown;
}

// What salvage keeps and drops, and why.
struct Sorting {
    WalletRecordList kept;
    // A label (the record type, or what stands in for it) -> how many
    // dropped and the first reason.
    std::map<std::string, std::pair<size_t, std::string>> dropped;
    size_t dropped_count{0};

    void Drop(const std::string& label, const std::string& reason) {
        auto& [count, first_reason] = dropped[label];
        if (count++ == 0) first_reason = reason;
        ++dropped_count;
    }
};

// The first pass: each pair alone. A pair is kept when its key starts with a
// record type this program knows, it is the first pair of its key, and the
// record reader applies it whole to a wallet that keeps nothing.
void SortByParsing(WalletRecordList& pairs, Sorting& sorting) {
    auto scratch = std::make_shared<CWallet>(nullptr, "", CreateDummyDatabase());
    std::set<WipedByteVector> seen;
    for (WalletFileRecord& pair : pairs) {
        CDataStream key = StreamOf(pair.key);
        std::string type;
        try {
            key >> type;
        } catch (const std::exception&) {
            sorting.Drop("(no record type)", "the key does not start with a record type");
            continue;
        }
        if (!IsKnownRecordType(type)) {
            sorting.Drop(Printable(type), "not a record type of this program");
            continue;
        }
        if (!seen.insert(pair.key).second) {
            sorting.Drop(type, "a second copy of a record (an older one of a freed page)");
            continue;
        }
        CDataStream whole_key = StreamOf(pair.key);
        CDataStream value = StreamOf(pair.value);
        std::string read_type, error;
        if (!ReadKeyValueStandalone(scratch.get(), whole_key, value, read_type, error, nullptr)) {
            sorting.Drop(type, error.empty() ? "the record does not parse" : error);
            continue;
        }
        sorting.kept.push_back(std::move(pair));
    }
}

// The second pass: records that name a record the first pass dropped. A
// key pool entry whose key is lost would hand out an address the wallet
// cannot spend from; an HD chain whose seed's key is lost derives no key
// (the node's key pool top-up at load fails); a descriptor's keys, caches
// and activations without the descriptor make a wallet that does not load.
void SortByReferences(Sorting& sorting) {
    std::set<CPubKey> keys;
    std::set<uint160> key_ids;
    std::set<uint256> descriptors;
    for (const WalletFileRecord& record : sorting.kept) {
        CDataStream key = StreamOf(record.key);
        std::string type;
        key >> type;
        if (type == DBKeys::KEY || type == DBKeys::CRYPTED_KEY) {
            CPubKey pubkey;
            key >> pubkey;
            keys.insert(pubkey);
            key_ids.insert(pubkey.Hash160Id());
        } else if (type == DBKeys::WALLETDESCRIPTOR) {
            uint256 id;
            key >> id;
            descriptors.insert(id);
        }
    }
    WalletRecordList kept;
    for (WalletFileRecord& record : sorting.kept) {
        CDataStream key = StreamOf(record.key);
        CDataStream value = StreamOf(record.value);
        std::string type;
        key >> type;
        bool lost = false;
        std::string reason;
        if (type == DBKeys::POOL) {
            KeyPoolEntry entry;
            entry.ReadFromStream(value);
            lost = keys.count(entry.vchPubKey) == 0;
            reason = "the key pool entry's key is lost";
        } else if (type == DBKeys::HDCHAIN) {
            HDChain chain;
            chain.ReadFromStream(value);
            lost = !chain.seed_id.IsNull() && key_ids.count(chain.seed_id) == 0;
            reason = "the key of its seed is lost";
        } else if (type == DBKeys::WALLETDESCRIPTORKEY || type == DBKeys::WALLETDESCRIPTORCKEY ||
                   type == DBKeys::WALLETDESCRIPTORCACHE ||
                   type == DBKeys::WALLETDESCRIPTORCACHEDIGEST) {
            uint256 id;
            key >> id;
            lost = descriptors.count(id) == 0;
            reason = "its descriptor is lost";
        } else if (type == DBKeys::ACTIVEEXTERNALSPK || type == DBKeys::ACTIVEINTERNALSPK) {
            uint256 id;
            value >> id;
            lost = descriptors.count(id) == 0;
            reason = "the descriptor it makes active is lost";
        }
        if (lost) {
            sorting.Drop(type, reason);
        } else {
            kept.push_back(std::move(record));
        }
    }
    sorting.kept = std::move(kept);
}

// Writes the records into the new Berkeley DB wallet of `dir`, detached from
// its log when closed, so that the file stands alone once moved.
// Returns: false with `error` on failure.
bool WriteSalvagedFile(const fs::path& dir, const WalletRecordList& records, std::string& error) {
    DatabaseOpenOptions options;
    options.must_create = true;
    options.required_format = DatabaseFormatKind::FORMAT_BDB;
    DatabaseOpenStatus status;
    bilingual_str open_error;
    std::unique_ptr<WalletDatabase> database = OpenDatabaseAtPath(dir, options, status, open_error);
    if (!database) {
        error = open_error.m_original;
        return false;
    }
    try {
        std::unique_ptr<DatabaseBatch> batch = database->NewBatch();
        if (!batch->BeginTransaction()) {
            error = "a transaction cannot be begun";
            return false;
        }
        for (const WalletFileRecord& record : records) {
            CDataStream key = StreamOf(record.key);
            CDataStream value = StreamOf(record.value);
            if (!batch->WriteKey(key, value, true)) {
                error = "a record cannot be written";
                return false;
            }
        }
        if (!batch->CommitTransaction()) {
            error = "the records cannot be committed";
            return false;
        }
        batch.reset();
        database->Close();
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

// Keeps `file` as a hard link under a new name beside it:
// "<file>.<UTC date and time>.bak", with "-2", "-3", ... when taken.
bool KeepAsBackup(const fs::path& file, fs::path& backup, std::string& error) {
    const int64_t now = CurrentTimeSeconds();
    std::tm parts{};
    const std::time_t seconds = static_cast<std::time_t>(now);
    gmtime_r(&seconds, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &parts);
    for (int n = 1; n < 1000; ++n) {
        const std::string suffix =
            n == 1 ? StringFormat(".%s.bak", stamp) : StringFormat(".%s-%d.bak", stamp, n);
        backup = fs::PathFromString(PathText(file) + suffix);
        if (link(file.c_str(), backup.c_str()) == 0) return true;
        if (errno != EEXIST) break;
    }
    error = StringFormat("the damaged file cannot be kept as %s: %s", PathText(backup),
                         std::strerror(errno));
    return false;
}

}  // namespace

ToolOutcome RunSalvage(const ToolRequest& request) {
    const auto [dir, file_name] = SplitWalletFilePath(request.path);
    const fs::path data_file = dir / fs::PathFromString(file_name);
    std::error_code ec;
    if (fs::symlink_status(data_file, ec).type() != fs::file_type::regular) {
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE,
                                    StringFormat("no wallet file at %s", PathText(data_file)));
    }
    if (IsSQLiteWalletPath(request.path)) {
        return ToolOutcome::Failure(
            ToolStatus::USAGE,
            StringFormat("salvage: %s is an SQLite wallet; salvage mends Berkeley DB files only",
                         PathText(request.path)));
    }
    BerkeleyDirectoryLock lock;
    if (!lock.Acquire(dir)) {
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            StringFormat("%s is in use: another process (a running node?) holds the lock %s of its "
                         "directory",
                         PathText(request.path), PathText(dir / ".walletlock")));
    }

    WalletRecordList pairs;
    std::string error;
    bool aggressive = false;
    if (!SalvageBerkeleyFile(data_file, false, pairs, error, SalvageTimeLimit(data_file))) {
        return ToolOutcome::Failure(ToolStatus::DAMAGED, error);
    }
    if (pairs.empty()) {
        aggressive = true;
        if (!SalvageBerkeleyFile(data_file, true, pairs, error, SalvageTimeLimit(data_file))) {
            return ToolOutcome::Failure(ToolStatus::DAMAGED, error);
        }
    }
    const size_t read = pairs.size();
    if (read == 0) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat(
                "the Berkeley DB library reads no record of %s, also aggressively; the file "
                "is left as it is",
                PathText(data_file)));
    }
    Sorting sorting;
    try {
        SortByParsing(pairs, sorting);
        SortByReferences(sorting);
    } catch (const std::exception& e) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("sorting the records of %s failed: %s", PathText(data_file), e.what()));
    }
    if (sorting.kept.empty()) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("none of the %u records the library reads of %s parses; the file is left "
                         "as it is",
                         read, PathText(data_file)));
    }

    WalletLoadResult result = WalletLoadResult::Failed;
    if (!LoadsLikeTheNode(sorting.kept, result, error)) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("the %u records that survived make no wallet the node loads: %s; %s is "
                         "left as it is",
                         sorting.kept.size(), error, PathText(data_file)));
    }
    // Inside the environment's directory, so that the new file moves into
    // place with one rename.
    ScratchDirectory scratch;
    if (!scratch.Make(dir, ".salvage-", error)) return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, error);
    if (!WriteSalvagedFile(scratch.Path(), sorting.kept, error)) {
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            StringFormat("the salvaged records cannot be written: %s; %s is left as it is", error,
                         PathText(data_file)));
    }
    fs::path backup;
    if (!KeepAsBackup(data_file, backup, error)) {
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, error);
    }
    if (!RenameReplacing(scratch.Path() / "wallet.dat", data_file)) {
        const std::string why = std::strerror(errno);
        unlink(backup.c_str());
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            StringFormat("the salvaged file cannot replace %s: %s", PathText(data_file), why));
    }
    if (!DirectoryCommit(dir)) LogPrintf("Syncing %s failed\n", PathText(dir));

    bool encrypted_keys = false;
    bool master_key = false;
    for (const WalletFileRecord& record : sorting.kept) {
        CDataStream key = StreamOf(record.key);
        std::string type;
        key >> type;
        encrypted_keys =
            encrypted_keys || type == DBKeys::CRYPTED_KEY || type == DBKeys::WALLETDESCRIPTORCKEY;
        master_key = master_key || type == DBKeys::MASTER_KEY;
    }
    std::string out =
        StringFormat("Salvaged %s: kept %u of the %u records the Berkeley DB library read%s\n",
                     PathText(data_file), sorting.kept.size(), read,
                     aggressive ? " (aggressively: the plain pass read none)" : "");
    out += StringFormat("The damaged file is kept as %s\n", PathText(backup));
    if (sorting.dropped_count == 0) {
        out += "Dropped: none\n";
    } else {
        out += StringFormat("Dropped %u records:\n", sorting.dropped_count);
        for (const auto& [label, entry] : sorting.dropped) {
            out += StringFormat("  %s: %u (%s)\n", label, entry.first, entry.second);
        }
    }
    if (encrypted_keys && !master_key) {
        out += "Warning: no master key record survived: the encrypted keys cannot be decrypted\n";
    }
    if (result == WalletLoadResult::PartiallyLoaded) {
        out += "Warning: some transaction or address book records do not load\n";
    }
    out +=
        "Load the wallet and rescan the block chain (rescanblockchain, or -rescan) to bring back "
        "its transactions and balance.\n";
    return {ToolStatus::OK, out, ""};
}
