// Start-up and shutdown of every program that runs a node (tarnvaled now,
// the GUI later): the registration of every option, the steps before the
// main initialisation (logging, parameter interaction and the base
// initialisation with its parameter checks, self-tests and data-directory
// lock), the process steps that open the main initialisation, and the
// shutdown.
//
// Order: RegisterNodeOptions, ParseArguments, HelpOrVersionRequested,
// ReadConfigAndSelectNetwork, InitSettings, InitLogging,
// InitParameterInteraction, then the base initialisation (BasicSetup,
// ValidateStartupParameters, SanityChecks, TakeDataDirectoryLock,
// SetUpNodeInterfaces; the first false ends it), then AppInitMain (which
// runs AppInitProcessSteps, AppInitServers and StartZmqNotifications at
// their places); and at the end Interrupt and Shutdown, also after a
// start-up that failed half way.
//
// Errors: a failing step reports its reason to the user through the
// user-interface signal hub (g_node_ui_signals, as an init error) and
// returns false; its caller stops without a message of its own. Warnings
// go the same way as init warnings and never stop start-up. Nothing a step
// did before a failure is undone.
//
// Thread safety: the steps run on the start-up thread, in the order above,
// before the node's other threads exist. The process-wide values below are
// written by those steps and only read afterwards.

#ifndef TARNVALE_INIT_H
#define TARNVALE_INIT_H

#include <blockfilter.h>
#include <fs.h>
#include <util/system.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

class CBlockFileInfo;
class CBlockIndex;
class CBlockPolicyEstimator;
enum class SynchronizationState : int;
class ChainstateManager;
struct NodeContext;
namespace interfaces {
struct BlockAndHeaderTipInfo;
}
namespace util {
class Ref;
}

// "-pid".
inline constexpr const char* DEFAULT_PID_FILENAME = "tarnvaled.pid";

// Settings of the main initialisation that ValidateStartupParameters
// computes from the options.
//
// The block filter types to index ("-blockfilterindex").
extern std::set<BlockFilterType> EnabledFilterTypes;
// Seconds a new peer may stay silent ("-peertimeout").
extern int64_t PeerConnectTimeout;
// The file handles the process may use, and the peer connections they
// leave room for ("-maxconnections" after the limits).
extern int AvailableFileHandles;
extern int MaxConnections;
// The service bits the node advertises.
extern uint64_t NodeLocalServices;

// Registers every option of the node in `args` with its help, flags and
// category, and makes `args` the context's registry. The wallet's options
// come from the wallet's own step at their place in the sequence.
// Precondition: node.args is null (assertion).
void RegisterNodeOptions(NodeContext& node, ArgsManager& args = gArgs);

// The read-error callback the node gives the coins database's error
// catcher: an error message box "Error reading from database, shutting
// down." with the error `what` and the advice to rebuild the chain state
// after it, when given (the catcher then ends the process).
void ShowCoinsReadError(const std::string& what = "");

// Parses the command line into `args`. Failure: "Error parsing command line
// arguments: <why>.".
bool ParseArguments(ArgsManager& args, int argc, const char* const argv[]);

// Whether the command line asked for help or the version.
bool HelpOrVersionRequested(const ArgsManager& args);
// What to print for that: the version line and either the licence text
// ("-version") or the usage line and the option help.
std::string HelpOrVersionText(const ArgsManager& args, const std::string& program);

// Reads the configuration files ("Error: Cannot parse configuration file:
// <why>."), then selects the network named by the options.
bool ReadConfigAndSelectNetwork(ArgsManager& args);

// Reads "settings.json" and writes it back ("Error initializing settings:
// <why>").
bool InitSettings(ArgsManager& args);

// Points the debug log at its file and the console from the options
// ("-debuglogfile", "-printtoconsole", "-logtimestamps", "-logtimemicros",
// "-logips"), sends the extension-block library's lines to it, and logs the
// version line. The file is opened later, by AppInitProcessSteps; until
// then lines wait in the logger. Log categories are set by
// ValidateStartupParameters.
void InitLogging(const ArgsManager& args);
// The extension-block library's log sink: each finished line goes to the
// debug log as it stands (a "%" in it is text, not a conversion).
void MwebLogForwarder(const std::string& message);
// Installs MwebLogForwarder; InitLogging does this first.
void InstallMwebLogSink();

// Fills in defaults that other options imply (a "-connect" node does not
// listen, a proxied one does not advertise its address, ...), logging each
// default it sets as "InitParameterInteraction: parameter interaction:
// ...". An option given in any source is never changed.
void InitParameterInteraction(ArgsManager& args);

// Process-wide set-up: SIGTERM and SIGINT request the shutdown
// (RequestShutdown), SIGPIPE is ignored, and an allocation that fails ends
// the process (TerminateOnOutOfMemory). Failure: "Initializing networking
// failed.".
bool BasicSetup(const ArgsManager& args);
// The allocation-failure handler: logs "Error: Out of memory. Terminating."
// and ends the process. Never returns.
[[noreturn]] void TerminateOnOutOfMemory();
// The number of the last SIGTERM or SIGINT that requested the shutdown; 0
// when none did.
int ShutdownSignalReceived();

// Checks the options for errors that make start-up pointless, warns about
// those it adjusts or ignores, and sets the node-wide settings that
// validation, the mempool policy, the connection manager and the main
// initialisation read. The first error ends it with false; settings
// assigned before keep their new values. Every integer option that start-up
// multiplies, shifts or narrows is refused outside the range where the
// result is exact.
bool ValidateStartupParameters(ArgsManager& args);
// "0" and "none" switch "-debug" off.
bool IsDebugOffValue(const std::string& text);

// Selects the SHA-256 routines and the hardware randomness, has the BLAKE3
// code detect the processor (before any other thread hashes), starts the
// elliptic-curve contexts, runs the self-tests, and ends with a probe of
// the data-directory lock. Failure: the failed test's message, then
// "Initialization sanity check failed. Tarnvale Core is shutting down.";
// or a lock failure.
bool SanityChecks();

// Checks that the network's data directory is writable and takes (or, with
// probe_only, takes and gives back) the lock on its ".lock"; a lock this
// process holds already counts. Failure: "Cannot write to data directory
// '<dir>'; check permissions." or "Cannot obtain a lock on data directory
// <dir>. Tarnvale Core is probably already running.".
bool AcquireDataDirectoryLock(bool probe_only);
// AcquireDataDirectoryLock(false): the lock is held until the process ends.
bool TakeDataDirectoryLock();

// Creates the context's chain interface (replacing one made before), then
// lets the wallet construct its chain clients over it. Returns: true.
bool SetUpNodeInterfaces(NodeContext& node);

// "-pid" (default "tarnvaled.pid"), relative names taken in the network's
// data directory.
fs::path PidFilePath(const ArgsManager& args);

// Sets the process-wide mock time from "-mocktime" (seconds since the epoch;
// 0, the default, leaves the clock alone). A negative value is refused with
// the init error "-mocktime cannot be negative: <value>." and false, and the
// mock time stays as it was.
bool InitMockTime(const ArgsManager& args);

// The first steps of the main initialisation: writes the PID file
// ("Unable to create the PID file '<path>': <why>"), trims (when asked) and
// opens the debug log ("Could not open debug log file <path>"), and logs
// the start-up lines: the directories, the configuration file, the values
// from the configuration and settings files, and the connection limit.
bool AppInitProcessSteps(NodeContext& node);

// With "-server": checks the HTTP server's options ("-rpcport" in 1..65535,
// the thread, queue and timeout counts within 32 bits), sets the HTTP
// server up and starts the command table (which AppInitMain filled) (in warm-up, its status
// following the init messages), the JSON-RPC handler and the HTTP threads. Without "-server" it
// does nothing. The caller ends the warm-up. Failure: the option's error, or "Unable to start HTTP
// server. See debug log for details.".
bool AppInitServers(const ArgsManager& args, const util::Ref& context);
// The ZeroMQ notifications of the "-zmqpub*" options: makes the interface
// (g_zmq_interface) and, once the validation signals run (the scheduler
// exists), registers it with them. Without an address, or when a notifier
// cannot start (logged under "zmq"), the node runs without ZeroMQ; it
// never fails start-up. Returns: true.
bool StartZmqNotifications(NodeContext& node);
// Unregisters and destroys the interface; nothing when there is none.
// Shutdown calls it right after the chain clients stop.
void StopZmqNotifications();

// First shutdown step of the servers: new HTTP requests get 503, the
// JSON-RPC handler and the command table stop taking work.
void InterruptServers();
// Second step, after InterruptServers: a "stop" still waiting replies, the
// JSON-RPC handlers go, the command table stops (its timers and the cookie
// file go, also without "-server"), and the HTTP threads are joined.
void StopServers();

// The main initialisation: AppInitProcessSteps, the caches, the
// script-check threads and the scheduler, the command tables (also without
// "-server"), AppInitServers, the ban, connection, mempool and peer
// managers with the network options, the chain state (with the rebuild
// question), the fee estimates, the disk-space checks, the import thread
// ("loadblk"), the wait for the genesis block, the network start, the end of
// the RPC warm-up and "Done loading". `tip_info` (may be null) receives the
// tip on success.
// Returns: false when a step failed or threw (a setting no reader takes, a
// database that does not open), reported as an init error, or a shutdown
// was requested meanwhile; either way the caller's Interrupt and Shutdown
// follow, as after a successful start. Preconditions: the base initialisation
// succeeded; the context has no scheduler, managers or mempool yet.
bool AppInitMain(const util::Ref& context, NodeContext& node,
                 interfaces::BlockAndHeaderTipInfo* tip_info = nullptr);

// Makes every long-running part stop taking work and wake its threads, and
// requests the shutdown, so that a start-up still at work (a reindex, the
// genesis wait) ends early. Waits for nothing, releases nothing.
void Interrupt(NodeContext& node);

// Takes down what start-up built, as far as it got: stops the servers,
// joins the network, scheduler, import and script-check threads and the
// notification commands, releases the peer, connection and ban managers
// (writing "anchors.dat", "peers.dat" and "banlist.dat"), writes
// "mempool.dat" (when it was loaded and "-persistmempool" is not 0) and
// "fee_estimates.dat" (when start-up read it), flushes and closes the
// chain state, stops the chain clients and ZeroMQ, removes the PID file
// this process wrote and the data-directory lock; logs "Shutdown: In
// progress..." and "Shutdown: done", and clears node.args. A call while
// another runs, or after one completed, returns at once.
void Shutdown(NodeContext& node);

// The exit status of a program that ran the node, once it is shut down:
// EXIT_FAILURE when the main initialisation did not complete (`started`
// false) or an error stopped the node (a fatal error, or an import that
// could not go on: ShutdownWasForError), even though the shutdown itself
// was clean; EXIT_SUCCESS otherwise.
int NodeExitStatus(bool started);

// "-blocknotify": queues `command` with every "%s" standing for the block's
// hash (a shell parameter, never pasted in) on the node's notification
// worker, which runs "-startupnotify" too, one command after the other.
// Only tips after the initial download count, and only with a block.
void BlockNotifyCommand(const std::string& command, SynchronizationState state,
                        const CBlockIndex* block);
// Runs the notification commands still queued and joins their worker.
void StopNotifyCommands();

// The "-par" rule: 0 or less counts from the hardware threads, one thread
// is the caller's, at most 15 more.
int ScriptCheckThreadCount(int64_t par, int hardware_threads);

// How "-dbcache" is split, in bytes.
struct CachePartition {
    int64_t block_tree_db{0};
    int64_t tx_index{0};
    int64_t filter_index{0};  // per index
    int64_t coins_db{0};
    int64_t coins{0};
};
CachePartition ComputeCachePartition(const ArgsManager& args, size_t filter_index_count);

// Sets validation's importing flag for its lifetime (or until Leave); the
// flag must be clear on entry (assertion "fImporting == false").
class ImportingFlagGuard {
public:
    ImportingFlagGuard();
    ~ImportingFlagGuard();
    ImportingFlagGuard(const ImportingFlagGuard&) = delete;
    ImportingFlagGuard& operator=(const ImportingFlagGuard&) = delete;
    void Leave();

private:
    bool m_active{true};
};

// The body of "loadblk": with the reindex flag, every block file from 0 on
// until the first missing one (a file that is there but cannot be opened
// is an init error and requests the shutdown, and files left after a gap
// are warned about), then the reindex marker goes and the genesis block is
// ensured; then the "-loadblock" files (one that does not open is skipped
// with "Warning: Could not open blocks file %s"); then best-chain activation
// of each chainstate (a failure, or no chain at all, requests the
// shutdown); then, unless "-stopafterblockimport", the saved mempool. A
// shutdown request ends it after the current file.
void ThreadImport(ChainstateManager& chainman, std::vector<fs::path> import_paths,
                  const ArgsManager& args);
// ThreadImport's body under a flag its caller raised (before starting the
// thread); it leaves the flag once the best chain is connected, or on return.
// After a rebuild, `before_rebuild` holds the block files' records as they
// were (else it is empty): when no block left in the index is as high as
// they said, a warning ("Blocks %d to %d are missing from the block files
// (%s): ...") names the files that lost them.
void ImportBlocks(ChainstateManager& chainman, std::vector<fs::path> import_paths,
                  const ArgsManager& args, ImportingFlagGuard& importing,
                  const std::vector<CBlockFileInfo>& before_rebuild);

// Deletes every rev?????.dat file and every blk?????.dat file from the first
// gap in their numbering on (the start of a reindex in prune mode).
void RemoveUnusableBlockFiles();

// The coins database's read-error callback: ShowCoinsReadError(what).
void DatabaseReadErrorCallback(const std::string& what);

#endif  // TARNVALE_INIT_H
