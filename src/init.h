// Start-up and shutdown steps shared by every program that runs a node
// (tarnvaled now, the GUI later). Each step reports its failure to the
// user through the user-interface signal hub (g_node_ui_signals, as an init
// error) and returns false; the caller then stops with a failure status.
//
// Thread safety: the steps run on the main thread, in the order below,
// before other threads start (WaitForShutdownSignal excepted).

#ifndef TARNVALE_INIT_H
#define TARNVALE_INIT_H

#include <string>

class ArgsManager;
namespace util {
class Ref;
}

// Registers the options of the start-up steps below: help and version, the
// data directory, configuration and settings files, the debug log, and
// network selection; and those of the coins database ("-dbbatchsize", the
// hidden "-dbcrashratio").
void RegisterNodeOptions(ArgsManager& args);

// The options of the RPC and HTTP servers, in "RPC server options:".
void RegisterRpcServerOptions(ArgsManager& args);
// The read-error callback the node gives the coins database's error
// catcher: an error message box "Error reading from database, shutting
// down." (the catcher then ends the process).
void ShowCoinsReadError();

// Parses the command line into `args`. Failure: "Error parsing command line
// arguments: <why>.".
bool ParseArguments(ArgsManager& args, int argc, const char* const argv[]);

// Whether the command line asked for help or the version.
bool HelpOrVersionRequested(const ArgsManager& args);
// What to print for that: the version line and either the licence line
// ("-version") or the usage line and the option help.
std::string HelpOrVersionText(const ArgsManager& args, const std::string& program);

// Reads the configuration files ("Error: Cannot parse configuration file:
// <why>."), then selects the network named by the options.
bool ReadConfigAndSelectNetwork(ArgsManager& args);

// Reads "settings.json" and writes it back ("Error initializing settings:
// <why>").
bool InitSettings(ArgsManager& args);

// Points the debug log at its file and console from the options, applies
// "-debug"/"-debugexclude" (unknown names are warned about), and logs the
// version line. The file is opened later by OpenDebugLog.
void InitLogging(const ArgsManager& args);
// Sends the extension-block library's log lines to the debug log, each as it
// stands. InitLogging calls it first.
void InstallMwebLogSink();

// Selects the SHA-256 routines, seeds the random generator and runs the
// runtime and randomness self-tests.
bool InitSanityChecks();

// Checks that the network's data directory is writable and takes (or, with
// probe_only, tests) its ".lock".
bool LockDataDirectory(bool probe_only);

// Trims (when asked) and opens the debug log file.
bool OpenDebugLog(const ArgsManager& args);

// Sets the process-wide mock time from "-mocktime" (seconds since the epoch;
// 0, the default, leaves the clock alone). A negative value is refused with
// the init error "-mocktime cannot be negative: <value>." and false, and the
// mock time stays as it was.
bool InitMockTime(const ArgsManager& args);

// With "-server": checks the RPC options ("-rpcport" in 1..65535, the
// thread, queue and timeout counts within 32 bits, "-rpcserialversion" 0 to
// 2), sets the HTTP server up, starts the command table (in warm-up, its
// status following the init messages), the JSON-RPC handler and the HTTP
// threads. Without "-server" it does nothing. The caller ends the warm-up.
// Failure: the option's error, or "Unable to start HTTP server. See debug
// log for details.".
bool AppInitServers(const ArgsManager& args, const util::Ref& context);
// First shutdown step of the servers: new HTTP requests get 503, the
// JSON-RPC handler and the command table stop taking work.
void InterruptServers();
// Second step, after InterruptServers: the JSON-RPC handlers go, the
// command table stops (its timers and the cookie file go, also without
// "-server"), and the HTTP threads are joined.
void StopServers();

// Blocks SIGINT and SIGTERM in the calling thread (and the threads it
// starts later), so that they wait for WaitForShutdownSignal. Call first.
void BlockShutdownSignals();
// Waits until SIGINT or SIGTERM arrives (at once if one is pending).
// Returns: the signal number.
int WaitForShutdownSignal();
// Waits until SIGINT or SIGTERM arrives or the node's shutdown is requested
// (the "stop" command), checking ten times a second.
// Returns: the signal number, or 0 for a request.
int WaitForShutdown();

// Logs the shutdown and gives back the data-directory lock.
void Shutdown();

#endif  // TARNVALE_INIT_H
