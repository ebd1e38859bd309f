// The commands of the offline wallet tool, each over the wallet path that
// "-wallet" resolved to (wallettool/wallet_path.h), and the description of a
// wallet that info and the commands that make wallets print.
//
// No command changes a wallet file it reads (wallet/offline.h); salvage
// alone replaces one, and keeps the old file beside the new one. What a
// command makes (a wallet, a dump, salvage's new file) is built under a
// staged name beside its place (util/staging.h), checked, and moved into
// place whole with one rename, never over an existing entry; a failure or
// a stop signal (util/signals.h) before that leaves nothing, and what a
// killed run left under a staged name the next run of any command there
// removes. A new wallet is read back where it landed; a failed check
// removes what the run made, known by identity, and nothing else. A stop
// signal is answered between records with ToolStatus::STOPPED; once the
// result is in place the command runs to its end and reports it.
//
// Thread safety: for the program's main thread; the commands use the option
// registry and the wallet layer's process-wide state. Errors: an outcome
// with its status and message; nothing throws.
#ifndef TARNVALE_WALLETTOOL_COMMANDS_H
#define TARNVALE_WALLETTOOL_COMMANDS_H

#include <fs.h>
#include <uint256.h>
#include <wallet/database_interface.h>
#include <wallet/offline.h>
#include <wallet/walletdb.h>
#include <wallettool/outcome.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// What a command is asked to do.
struct ToolRequest {
    std::string name;  // -wallet as given
    fs::path path;     // where it points
    fs::path dumpfile;
    std::optional<DatabaseFormatKind> format;
    bool descriptors{false};
    bool blank{false};
    bool disable_private_keys{false};
};

ToolOutcome RunInfo(const ToolRequest& request);
ToolOutcome RunCreate(const ToolRequest& request);
ToolOutcome RunDump(const ToolRequest& request);
ToolOutcome RunCreateFromDump(const ToolRequest& request);
ToolOutcome RunSalvage(const ToolRequest& request);

// Removes what killed runs left under staged names (util/staging.h) where
// a command on the wallet at `path` stages: in the wallet's directory (its
// copies) and in the directory above (new wallets beside it).
void RemoveAbandonedStagingAround(const fs::path& path);

// The outcome of a command that a stop signal ended: "stopped by SIGINT;
// <what_holds>".
ToolOutcome StoppedOutcome(const std::string& what_holds);

// The moments of create and createfromdump that tests step in at: with the
// checked wallet staged, just before its move into place; and just after
// the move, before it is checked where it landed. `target` is the wallet's
// path. The hook runs on the command's thread; an empty one runs nothing.
enum class MakeStep { BEFORE_MOVE, MOVED };
void SetMakeStepHook(std::function<void(MakeStep step, const fs::path& target)> hook);

// A new, empty wallet database at `path` in `format`; null with `error`
// set when it cannot be made (with the cause, where KnownWriteFailureCause
// tells one).
std::unique_ptr<WalletDatabase> OpenNewDatabase(const fs::path& path, DatabaseFormatKind format,
                                                std::string& error);

// Writes the records into `database` (a key that is there already is
// replaced) in transactions of a bounded number of records, so that any
// number of them can be written; stopping at a stop signal. Meant for a new
// database that is discarded when this fails.
// Returns: false with `error` naming the record or the commit and the
// cause (RefusalCause); the transactions committed before stay.
[[nodiscard]] bool WriteRecords(WalletDatabase& database, const WalletRecordList& records,
                                std::string& error);

// Why a write into a file in `dir` just failed, as far as it can be told:
// the errno of the failure when it names one (no space, quota, file too
// large, I/O error, read-only), else no space when the volume has less than
// a MiB free, else a file size limit in force, else that the library
// refused.
std::string WriteFailureCause(const fs::path& dir);
// Why the database library refused a write into a file in `dir`: its own
// text (DatabaseBatch::LastRefusal), with the file system's cause when that
// tells more (KnownWriteFailureCause); WriteFailureCause when the library
// gave no text.
std::string RefusalCause(const std::string& library_text, const fs::path& dir);
// The same, empty where the cause cannot be told.
std::string KnownWriteFailureCause(const fs::path& dir);

// A record type as it may be shown: printable ASCII, at most 40 characters.
std::string PrintableRecordType(const std::string& type);

// What info tells of a wallet: its flags, version and encryption, its key
// pool as getwalletinfo counts it, the records of each kind and the stored
// best block.
struct WalletSummary {
    DatabaseFormatKind format{DatabaseFormatKind::FORMAT_BDB};
    bool descriptors{false};
    int version{0};
    bool encrypted{false};
    bool hd{false};
    bool private_keys_enabled{true};
    unsigned int keypool_external{0};
    // Present when the wallet keeps change keys apart (an HD split wallet).
    std::optional<unsigned int> keypool_internal;
    size_t keys{0};     // private key records, plain or encrypted
    size_t scripts{0};  // redeem and watch-only scripts
    size_t descriptor_count{0};
    size_t transactions{0};  // the wallet's transactions, as txcount counts them
    size_t address_book{0};
    size_t records{0};
    std::optional<uint256> best_block;
    // The records hold no wallet: the node takes such a file for a new one
    // and gives it a fresh seed.
    bool new_wallet{false};
    bool partially_loaded{false};
    // The first record that does not load, when partially loaded.
    std::string partial_detail;
};

// Loads the records into a wallet that lives in memory only, as the node
// would load the file, and describes it. Nothing is decrypted.
// Returns: false with `error` when they make no wallet that loads: the
// load's text for `file` and, for a corrupted wallet, the record that does
// not load and its type (its line, counting the first record as line
// `first_line`, for the records of a dump; 0 names no line).
[[nodiscard]] bool SummarizeWallet(const WalletRecordList& records, DatabaseFormatKind format,
                                   const std::string& file, size_t first_line,
                                   WalletSummary& summary, std::string& error);

// Whether the records make a wallet the node loads: loaded into a wallet
// that lives in memory only, as the node loads a wallet file, and its key
// pools topped up to -keypool as the node's load tops them up (which needs
// the keys an HD chain derives from). `result` gives the load's answer.
// Returns: false with `error` when the load or the top-up fails.
[[nodiscard]] bool LoadsLikeTheNode(const WalletRecordList& records, const std::string& file,
                                    WalletLoadResult& result, std::string& error);

// The summary as "Name: value" lines, headed by the wallet's name and path.
std::vector<std::string> SummaryLines(const std::string& name, const fs::path& path,
                                      const WalletSummary& summary);

#endif  // TARNVALE_WALLETTOOL_COMMANDS_H
