// The RPC server: the one command table every door executes requests
// through (HTTP JSON-RPC, single or batch, and the GUI console in-process),
// named parameters, the running flag, warm-up, the list of commands running
// now, named timers, the started and stopped signals, and the server's own
// commands "help", "stop", "uptime" and "getrpcinfo".
//
// Ownership: the table keeps plain pointers to rows owned by whoever
// registered them; rows must outlive the table's use of them. The named
// timers are owned by the server; the timer interface is not.
//
// Thread safety: Execute and ExecuteJsonRpcBatch run concurrently on the
// HTTP workers and the console's thread. The server holds four short locks,
// never two at once and never while a command runs: warm-up (flag and
// status text), active commands, timers, and the table's. The table is
// filled before StartRpcServer (appendCommand refuses while running); a
// row may be dropped at any time (DropCommand), and a request runs the rows
// its name had when it started: a dropped row's owner keeps it until no
// request can still be running it (the chain clients' rows go at shutdown,
// once the servers have stopped). The timer interface pointer is set and
// cleared only by start-up and shutdown code.
//
// Errors: Execute throws error objects (rpc/request.h): -28 with the status
// text during warm-up, -32601 "Method not found", -8 "Unknown named
// parameter <key>", and -1 with the text of any standard exception a
// command throws (a wrong argument count: the command's help text).
// Definition and registration faults throw NonFatalCheckError.

#ifndef TARNVALE_RPC_SERVER_H
#define TARNVALE_RPC_SERVER_H

#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <univalue.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One row of the command table.
class CRPCCommand {
public:
    // Fills `result` and returns true when it handled the request; false
    // declines, and the next row under the same name is tried.
    using Actor =
        std::function<bool(const JSONRPCRequest& request, UniValue& result, bool last_handler)>;
    using Factory = RPCHelpMan (*)();

    CRPCCommand(std::string category_in, std::string name_in, Actor actor_in,
                std::vector<std::string> args_in, intptr_t unique_id_in);
    // A row from a definition factory: its name and argument names must be
    // the factory's; the actor builds the definition anew for each call and
    // runs it (RPCHelpMan::HandleRequest). Its id is the factory's address.
    CRPCCommand(std::string category_in, std::string name_in, Factory fn,
                std::vector<std::string> args_in);

    std::string category;
    std::string name;
    Actor actor;
    std::vector<std::string> argNames;  // "a|b" holds alternatives
    intptr_t unique_id;
};

class RPCCommandTable {
public:
    // Registers the server's own rows.
    RPCCommandTable();
    RPCCommandTable(const RPCCommandTable&) = delete;
    RPCCommandTable& operator=(const RPCCommandTable&) = delete;

    // Appends the row under `name`. Refused while the server runs
    // (NonFatalCheckError "!IsRPCRunning()").
    void appendCommand(const std::string& name, const CRPCCommand* pcmd)
        REQUIRES(!m_commands_mutex);
    // Removes every occurrence of `pcmd` under `name`; the name stays.
    // Returns: whether one was there.
    bool DropCommand(const std::string& name, const CRPCCommand* pcmd) REQUIRES(!m_commands_mutex);
    // Runs the request through the rows of its method, in registration
    // order, until one handles it.
    UniValue Execute(const JSONRPCRequest& request) const REQUIRES(!m_commands_mutex);
    // Every name, in byte order, also names whose rows were all dropped.
    std::vector<std::string> ListCommandNames() const REQUIRES(!m_commands_mutex);
    // The listing by category (empty `command`), or the full help of one
    // command, or "help: unknown command: <command>".
    std::string HelpText(const std::string& command, const JSONRPCRequest& helpreq) const
        REQUIRES(!m_commands_mutex);

private:
    // The rows of `name` as they are now (none for an unknown name).
    std::vector<const CRPCCommand*> RowsOf(const std::string& name) const
        REQUIRES(!m_commands_mutex);

    mutable Mutex m_commands_mutex;
    std::map<std::string, std::vector<const CRPCCommand*>> m_commands GUARDED_BY(m_commands_mutex);
};

extern RPCCommandTable g_rpcCommandTable;

// Runs each element on a copy of `request_template` (URI, user, peer and
// context carry over); failures stay inside the reply array.
// Returns: the replies in request order, written compactly, then "\n".
std::string ExecuteJsonRpcBatch(const JSONRPCRequest& request_template, const UniValue& batch);

// The source text of the parameter a command gets at `position`, as the
// call wrote it (a view into strRequestText): the call is the body, or its
// member batchIndex; its "params" the first so named (as ReadFromJson takes
// them); within them the member at `position`, or, named, the last member
// named by the first of `names` present (the command's argument names at
// `position`, "a|b" with alternatives), as Execute orders named parameters.
// Nothing without a text or such a parameter.
std::optional<std::string_view> ParamSourceText(const JSONRPCRequest& request, size_t position,
                                                const std::string& names);

// --- Life cycle ---

// Logs "Starting RPC", sets the running flag and calls the started slots.
void StartRpcServer();
// Once per start of the server (once per process in a node): clears the
// running flag.
void InterruptRPC();
// Once per start of the server, after InterruptRPC (assertion): destroys
// the named timers, removes the cookie file and calls the stopped slots.
void StopRPC();
// The shutdown's servers-stopping step: a "stop" still waiting returns now,
// so that its worker does not hold up the join of the HTTP threads. Lasts
// until the next StartRpcServer.
void EndStopCommandWaits();
bool IsRPCRunning();
// Throws -9 "Shutting down" once the running flag is clear.
void CheckRpcStillRunning();

// Warm-up: every request is answered -28 with the status text.
void UpdateRpcWarmupStatus(const std::string& status);
// Returns: whether the server is in warm-up; the status text in *status.
bool QueryRpcWarmup(std::string* status);
// Ends warm-up. Once ended, warm-up stays over (until rpc/warmup.h puts it
// back): a later call has nothing left to do.
void EndRpcWarmup();

void ConnectRpcStartedSignal(std::function<void()> slot);
void ConnectRpcStoppedSignal(std::function<void()> slot);

// --- Timers ---

// A timer that is cancelled when destroyed before it fires.
class RPCTimerBase {
public:
    virtual ~RPCTimerBase() = default;
};

// Makes timers on some event loop (HTTP's, the GUI's).
class RPCTimerInterface {
public:
    virtual ~RPCTimerInterface() = default;
    // A short name for the log.
    virtual const char* KindName() = 0;
    // A timer that runs `func` once after `millis` on the interface's loop.
    // Returns: a new timer owned by the caller.
    virtual RPCTimerBase* CreateTimer(std::function<void()> func, int64_t millis) = 0;
};

// Sets the interface only when none is set.
void InstallRpcTimerInterfaceIfNone(RPCTimerInterface* iface);
// Sets the interface.
void ReplaceRpcTimerInterface(RPCTimerInterface* iface);
// Clears the interface when it is `iface`.
void RemoveRpcTimerInterface(RPCTimerInterface* iface);
// Whether an interface is set.
bool HasRpcTimerInterface();
// Runs `func` once after `seconds`, replacing a pending timer of the same
// name. Throws -32603 "No timer handler registered for RPC" without an
// interface.
void ScheduleRpcTimer(const std::string& name, std::function<void()> func, int64_t seconds);

// --- Settings ---

// Whether "-deprecatedrpc" names `method` exactly (read on every call).
bool IsDeprecatedRpcMethodEnabled(const std::string& method);
// The stream flags of "-rpcserialversion": 0 → no witness and no extension
// block, 1 → no extension block, 2 (default) → everything.
int SerializationFlagsForRpc();

// --- The server's own commands ---

// The reply of "stop".
const std::string& StopReplyText();  // "Tarnvale Core stopping"
// The longest wait "stop" honours, in milliseconds.
constexpr int64_t MAX_STOP_WAIT_MILLIS = 10000;
// How long "stop" sleeps for a requested wait: at most the bound, and never
// past the servers-stopping step (EndStopCommandWaits).
constexpr int64_t BoundedStopWaitMillis(int64_t requested) {
    return requested < MAX_STOP_WAIT_MILLIS ? requested : MAX_STOP_WAIT_MILLIS;
}

RPCHelpMan help();
RPCHelpMan stop();
RPCHelpMan uptime();
RPCHelpMan getrpcinfo();

#endif  // TARNVALE_RPC_SERVER_H
