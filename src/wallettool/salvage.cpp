// salvage: the records of a damaged Berkeley DB wallet file that the
// library still reads and that still parse, in a new file in its place.
#include <lockedpool.h>
#include <logging.h>
#include <pubkey.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/files.h>
#include <util/signals.h>
#include <util/staging.h>
#include <util/time.h>
#include <wallet/bdb.h>
#include <wallet/offline.h>
#include <wallet/wallet.h>
#include <wallet/walletdb.h>
#include <wallettool/commands.h>
#include <wallettool/salvage.h>

#include <algorithm>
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

// The first pass: each pair alone. A pair is kept when its key starts with a
// record type the wallet's loader reads, the loader applies it whole to a
// wallet that keeps nothing, and no copy of its key was kept before it: of
// the copies of a key (an aggressive salvage also reads older ones, left
// on freed pages), the first whole one in the library's order is kept, and
// one that is not the first is told of (SalvageVerdicts::later_copies).
// Returns: false when a stop signal came.
bool ClassifyByParsing(WalletRecordList& pairs, SalvageVerdicts& verdicts) {
    auto scratch = std::make_shared<CWallet>(nullptr, "", CreateDummyDatabase());
    std::set<WipedByteVector> seen;
    std::set<WipedByteVector> unparsed;
    for (WalletFileRecord& pair : pairs) {
        if (StopRequested()) return false;
        CDataStream key = StreamOf(pair.key);
        std::string type;
        try {
            key >> type;
        } catch (const std::exception&) {
            verdicts.Drop("(no record type)", "the key does not start with a record type");
            continue;
        }
        if (seen.count(pair.key)) {
            verdicts.Drop(PrintableRecordType(type),
                          "a second copy of a record (an older one of a freed page)");
            continue;
        }
        CDataStream whole_key = StreamOf(pair.key);
        CDataStream value = StreamOf(pair.value);
        std::string read_type, error;
        bool known = true;
        const bool read = ReadKeyValueStandalone(scratch.get(), whole_key, value, read_type, error,
                                                 nullptr, &known);
        if (!known) {
            verdicts.Drop(PrintableRecordType(type), "not a record type of this program");
            continue;
        }
        if (!read) {
            if (error.find("end of data") != std::string::npos) {
                error = "its bytes end before its fields do";
            }
            verdicts.Drop(type, error.empty() ? "the record does not parse" : error);
            unparsed.insert(pair.key);
            continue;
        }
        if (unparsed.count(pair.key)) verdicts.later_copies.insert(pair.key);
        seen.insert(pair.key);
        verdicts.kept.push_back(std::move(pair));
    }
    return true;
}

// The second pass: records that name a record the first pass dropped. A
// key pool entry whose key is lost would hand out an address the wallet
// cannot spend from; an HD chain whose seed's key is lost derives no key
// (the node's key pool top-up at load fails); a descriptor's keys, caches
// and activations without the descriptor make a wallet that does not load.
void ClassifyByReferences(SalvageVerdicts& verdicts) {
    std::set<CPubKey> keys;
    std::set<uint160> key_ids;
    std::set<uint256> descriptors;
    for (const WalletFileRecord& record : verdicts.kept) {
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
    for (WalletFileRecord& record : verdicts.kept) {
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
            verdicts.Drop(type, reason);
        } else {
            ++verdicts.kept_by_type[type];
            if (verdicts.later_copies.count(record.key)) ++verdicts.later_copies_by_type[type];
            kept.push_back(std::move(record));
        }
    }
    verdicts.kept = std::move(kept);
}

}  // namespace

void SalvageVerdicts::Drop(const std::string& label, const std::string& reason) {
    auto& [count, first_reason] = dropped[label];
    if (count++ == 0) first_reason = reason;
    ++dropped_count;
}

bool ClassifySalvagedPairs(WalletRecordList& pairs, SalvageVerdicts& verdicts) {
    verdicts = SalvageVerdicts();
    if (!ClassifyByParsing(pairs, verdicts)) return false;
    ClassifyByReferences(verdicts);
    return true;
}

namespace {

// Writes the records into the new Berkeley DB wallet of `dir`, detached from
// its log when closed, so that the file stands alone once moved.
// Returns: false with `error` on failure.
bool WriteSalvagedFile(const fs::path& dir, const WalletRecordList& records, std::string& error) {
    std::unique_ptr<WalletDatabase> database =
        OpenNewDatabase(dir, DatabaseFormatKind::FORMAT_BDB, error);
    if (!database || !WriteRecords(*database, records, error)) return false;
    database->Close();
    return true;
}

// What share of the file the salvage could read, and the warning when it is
// large: the pages the file's header names against the sound ones, and the
// records read against those the sound record pages' headers count.
std::vector<std::string> ExtentLines(const fs::path& file, size_t read) {
    constexpr double LARGE_SHARE = 0.01;
    const BerkeleyPageCount pages = CountBerkeleyPages(file);
    if (!pages.known || pages.expected == 0) {
        return {
            "The file: its first page is damaged, so how much of it was read cannot be "
            "counted",
            "Warning: keys that were on a lost part of the file are gone, and no rescan "
            "finds the coins they hold: compare with a backup of this wallet, and keep the "
            "damaged file"};
    }
    const uint64_t missing = pages.expected > pages.present ? pages.expected - pages.present : 0;
    const uint64_t unsound = pages.present - std::min(pages.present, pages.sound);
    const double pages_lost = static_cast<double>(std::min(missing + unsound, pages.expected)) /
                              static_cast<double>(pages.expected);
    const double records_unread =
        pages.leaf_records <= read
            ? 0.0
            : 1.0 - static_cast<double>(read) / static_cast<double>(pages.leaf_records);
    std::vector<std::string> lines;
    lines.push_back(StringFormat(
        "The file: %u pages of %u bytes by its header; %u missing (cut off), %u damaged "
        "(overwritten or zeroed): %.1f%% of its pages lost",
        pages.expected, pages.page_size, missing, unsound, 100.0 * pages_lost));
    lines.push_back(StringFormat("Its %u sound record pages hold %u records; the library read %u",
                                 pages.leaf_pages, pages.leaf_records, read));
    if (std::max(pages_lost, records_unread) >= LARGE_SHARE) {
        lines.push_back(
            "Warning: a large part of the file could not be read. Keys that were on the lost "
            "part are gone, and no rescan finds the coins they hold: compare with a backup of "
            "this wallet, and keep the damaged file");
    }
    return lines;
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
    std::string error;
    if (const OfflineStatus locked = lock.Acquire(dir, request.path, error);
        locked != OfflineStatus::OK) {
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            locked == OfflineStatus::IN_USE
                ? error
                : StringFormat("%s cannot be salvaged: %s", PathText(request.path), error));
    }
    const std::string untouched = StringFormat("%s is left as it is", PathText(data_file));
    const auto stopped = [&]() { return StoppedOutcome(untouched); };
    RemoveAbandonedStagingAround(request.path);

    WalletRecordList pairs;
    bool aggressive = false;
    const auto salvage = [&](bool mode) -> std::optional<ToolOutcome> {
        switch (SalvageBerkeleyFile(data_file, mode, pairs, error, SalvageTimeLimit(data_file))) {
            case OfflineStatus::OK:
                return std::nullopt;
            case OfflineStatus::STOPPED:
                return stopped();
            default:
                return ToolOutcome::Failure(ToolStatus::DAMAGED, error);
        }
    };
    if (std::optional<ToolOutcome> failed = salvage(false)) return *failed;
    if (pairs.empty()) {
        aggressive = true;
        if (std::optional<ToolOutcome> failed = salvage(true)) return *failed;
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
    const std::vector<std::string> extent = ExtentLines(data_file, read);
    SalvageVerdicts verdicts;
    try {
        if (!ClassifySalvagedPairs(pairs, verdicts)) return stopped();
    } catch (const std::exception& e) {
        return ToolOutcome::Failure(ToolStatus::DAMAGED,
                                    StringFormat("classifying the records of %s failed: %s",
                                                 PathText(data_file), e.what()));
    }
    if (verdicts.kept.empty()) {
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("none of the %u records the library reads of %s parses; the file is left "
                         "as it is",
                         read, PathText(data_file)));
    }

    WalletLoadResult result = WalletLoadResult::Failed;
    if (!LoadsLikeTheNode(verdicts.kept, PathText(data_file), result, error)) {
        if (StopRequested()) return stopped();
        return ToolOutcome::Failure(
            ToolStatus::DAMAGED,
            StringFormat("the %u records that survived make no wallet the node loads: %s; %s",
                         verdicts.kept.size(), error, untouched));
    }
    // Inside the environment's directory, so that the new file moves into
    // place with one rename.
    StagedDirectory staged;
    if (!staged.Make(dir, error)) {
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE,
                                    StringFormat("%s cannot be salvaged: %s; %s",
                                                 PathText(request.path), error, untouched));
    }
    if (!WriteSalvagedFile(staged.Path(), verdicts.kept, error)) {
        if (StopRequested()) return stopped();
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            StringFormat("the salvaged records cannot be written: %s; %s", error, untouched));
    }
    if (StopRequested()) return stopped();
    fs::path backup;
    if (!KeepAsBackup(data_file, backup, error)) {
        return ToolOutcome::Failure(ToolStatus::UNAVAILABLE, error);
    }
    if (!RenameReplacing(staged.Path() / "wallet.dat", data_file)) {
        const std::string why = std::strerror(errno);
        unlink(backup.c_str());
        return ToolOutcome::Failure(
            ToolStatus::UNAVAILABLE,
            StringFormat("the salvaged file cannot replace %s: %s", PathText(data_file), why));
    }
    (void)SyncDirectory(dir);

    bool encrypted_keys = false;
    bool master_key = false;
    for (const auto& [type, count] : verdicts.kept_by_type) {
        encrypted_keys =
            encrypted_keys || type == DBKeys::CRYPTED_KEY || type == DBKeys::WALLETDESCRIPTORCKEY;
        master_key = master_key || type == DBKeys::MASTER_KEY;
    }
    std::vector<std::string> out;
    out.push_back(
        StringFormat("Salvaged %s: kept %u of the %u records the Berkeley DB library read%s",
                     PathText(data_file), verdicts.kept.size(), read,
                     aggressive ? " (aggressively: the plain pass read none)" : ""));
    out.push_back(StringFormat("The damaged file is kept as %s", PathText(backup)));
    out.insert(out.end(), extent.begin(), extent.end());
    std::string kept = "Kept:";
    for (const auto& [type, count] : verdicts.kept_by_type) {
        kept += StringFormat(" %s %u", PrintableRecordType(type), count);
    }
    out.push_back(kept);
    if (!verdicts.later_copies_by_type.empty()) {
        std::string later =
            "Kept from a later copy, as the first copy of the key did not parse (salvage keeps "
            "the first whole copy of a record, which may be an older one):";
        for (const auto& [type, count] : verdicts.later_copies_by_type) {
            later += StringFormat(" %s %u", PrintableRecordType(type), count);
        }
        LogPrintf("Salvage of %s: %s\n", PathText(data_file), later);
        out.push_back(later);
    }
    if (verdicts.dropped_count == 0) {
        out.push_back("Dropped: none");
    } else {
        out.push_back(StringFormat("Dropped %u records:", verdicts.dropped_count));
        for (const auto& [label, entry] : verdicts.dropped) {
            out.push_back(StringFormat("  %s: %u (%s)", label, entry.first, entry.second));
        }
    }
    if (encrypted_keys && !master_key) {
        out.push_back(
            "Warning: no master key record survived: the encrypted keys cannot be decrypted");
    }
    if (result == WalletLoadResult::PartiallyLoaded) {
        out.push_back("Warning: some transaction or address book records do not load");
    }
    out.push_back(
        "Load the wallet and rescan the block chain (rescanblockchain, or -rescan) to bring back "
        "the transactions and balance of the keys that were kept.");
    return {ToolStatus::OK, std::move(out), {}};
}
