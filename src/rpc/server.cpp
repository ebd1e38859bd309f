/*
 * Runs RPC calls against a table of named command rows and takes the server through warm-up,
 * start, interrupt and stop. A call enters at RPCCommandTable::Execute, directly or from
 * ExecuteJsonRpcBatch, is refused during warm-up, and is then offered to the name's rows in turn
 * until one accepts it. On the way, named parameters become positional ones and the running
 * command is listed for getrpcinfo. InterruptRPC must come before StopRPC, which asserts that the
 * running flag is down. State is global to the process, under separate mutexes, and Execute itself
 * holds none of them while a row runs.
 */
#include <logging.h>
#include <rpc/json_reader.h>
#include <rpc/server.h>
#include <rpc/warmup.h>
#include <serialize.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <util/check.h>
#include <util/datadir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>

#include <algorithm>
#include <atomic>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/signals2/signal.hpp>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <list>
#include <set>
#include <stdexcept>
#include <utility>

namespace {

// Raised by StartRpcServer and lowered by InterruptRPC; atomic because command threads read it
// without a lock.
std::atomic<bool> g_rpc_running{false};
// Whether the interrupt and stop steps of the current start have yet to
// run: each runs once per start of the server (a process that hosts several
// servers in turn, as the benchmarks do, stops each), later calls return.
std::atomic<bool> g_interrupt_pending{true};
// Starts true, so a StopRPC without any start before it still removes the cookie file once.
std::atomic<bool> g_stop_pending{true};

Mutex g_warmup_mutex;
bool fRPCInWarmup GUARDED_BY(g_warmup_mutex) = true;
// Also the message of the error that Execute throws during warm-up.
std::string g_warmup_status GUARDED_BY(g_warmup_mutex) = "RPC server started";

// The method name is a copy, so an entry does not depend on the request it came from.
struct ActiveCommand {
    std::string method;
    int64_t start_micros;
};
Mutex g_active_commands_mutex;
// A list, because its iterators stay valid while other entries come and go: each guard keeps the
// iterator to its own entry, and two running calls of one method have two entries.
std::list<ActiveCommand> g_active_commands GUARDED_BY(g_active_commands_mutex);

// Held while a timer is made and logged. The interface is read under it
// too: the GUI removes its own while other threads may still schedule.
Mutex g_timers_mutex ACQUIRED_BEFORE(GetDebugLogger().LogLock());
std::map<std::string, std::unique_ptr<RPCTimerBase>> g_timers GUARDED_BY(g_timers_mutex);
// Not owned: whoever installs an interface must take it out with RemoveRpcTimerInterface before
// destroying it.
RPCTimerInterface* g_timer_interface GUARDED_BY(g_timers_mutex) = nullptr;

// A static inside a function is built on first use, so a slot can be connected even while other
// units' globals are still being constructed.
boost::signals2::signal<void()>& StartedSignal() {
    static boost::signals2::signal<void()> signal;
    return signal;
}
boost::signals2::signal<void()>& StoppedSignal() {
    static boost::signals2::signal<void()> signal;
    return signal;
}

// Keeps a running command in the list from its start to its end, whether
// it returns or throws.
std::list<ActiveCommand>::iterator ListActiveCommand(const std::string& method)
    REQUIRES(!g_active_commands_mutex) {
    LOCK(g_active_commands_mutex);
    return g_active_commands.insert(g_active_commands.end(),
                                    ActiveCommand{method, SystemTimeMicros()});
}

void UnlistActiveCommand(std::list<ActiveCommand>::iterator it) REQUIRES(!g_active_commands_mutex) {
    LOCK(g_active_commands_mutex);
    g_active_commands.erase(it);
}

class RpcActiveCommandGuard {
public:
    explicit RpcActiveCommandGuard(const std::string& method) : m_it(ListActiveCommand(method)) {}
    ~RpcActiveCommandGuard() { UnlistActiveCommand(m_it); }
    // A copy would hold the same iterator and erase the entry a second time.
    RpcActiveCommandGuard(const RpcActiveCommandGuard&) = delete;
    RpcActiveCommandGuard& operator=(const RpcActiveCommandGuard&) = delete;

private:
    std::list<ActiveCommand>::iterator m_it;
};

// Splits a row's argument name into its accepted spellings: "a|b" gives "a" and "b", and a name
// without a bar gives itself.
std::vector<std::string> NameAlternatives(const std::string& names) {
    std::vector<std::string> alternatives;
    boost::split(alternatives, names, boost::is_any_of("|"));
    return alternatives;
}

// The request with its named parameters in the row's positional order.
JSONRPCRequest TransformNamedArguments(const JSONRPCRequest& in,
                                       const std::vector<std::string>& arg_names) {
    JSONRPCRequest out = in;
    // The copy's named parameters go: their texts may be secrets.
    WipeJsonTexts(out.params);
    out.params = UniValue(UniValue::VARR);
    // Room for every member up front: a move to a larger block would leave
    // short texts, kept inside the values, behind in the old one.
    out.params.reserve(arg_names.size());
    std::map<std::string, const UniValue*> named;
    const std::vector<std::string>& keys = in.params.getKeys();
    const std::vector<UniValue>& values = in.params.getValues();
    // The map points into in.params, which outlives it, so no further copy of a secret is made. A
    // name given twice keeps its later value.
    for (size_t i = 0; i < keys.size(); ++i) named[keys[i]] = &values[i];

    // Counts absent arguments that have no null in the array yet. Nulls are written only once a
    // later argument is found, so trailing gaps leave the array short: for names a, b, c with only
    // b given, the result is [null, b].
    int skipped = 0;
    for (const std::string& names : arg_names) {
        auto found = named.end();
        // The first spelling in the row's order wins. If the caller gave two spellings of one
        // argument, the second stays in the map and is reported as unknown below.
        for (const std::string& name : NameAlternatives(names)) {
            found = named.find(name);
            if (found != named.end()) break;
        }
        if (found == named.end()) {
            ++skipped;
            continue;
        }
        for (; skipped > 0; --skipped) out.params.push_back(NullUniValue);
        out.params.push_back(*found->second);
        named.erase(found);
    }
    // Found names were erased, so what is left matches no argument of the row; the first in the
    // map's sorted order is named.
    if (!named.empty()) {
        throw MakeRpcErrorObject(RPC_INVALID_PARAMETER,
                                 "Unknown named parameter " + named.begin()->first);
    }
    return out;
}

bool ExecuteCommand(const CRPCCommand& command, const JSONRPCRequest& request, UniValue& result,
                    bool last_handler) {
    RpcActiveCommandGuard guard(request.strMethodName);
    try {
        if (request.params.isObject()) {
            // The reordered copy is a temporary, so its destructor wipes its parameter texts as
            // soon as this call is over.
            return command.actor(TransformNamedArguments(request, command.argNames), result,
                                 last_handler);
        }
        return command.actor(request, result, last_handler);
    } catch (const std::exception& e) {
        // Only std::exception is turned into an error object here. An error object that a command
        // throws is a UniValue, not a std::exception, and passes through with its own code.
        throw MakeRpcErrorObject(RPC_MISC_ERROR, e.what());
    }
}

}  // namespace

// --- Rows ---

CRPCCommand::CRPCCommand(std::string category_in, std::string name_in, Actor actor_in,
                         std::vector<std::string> args_in, intptr_t unique_id_in)
    : category(std::move(category_in)),
      name(std::move(name_in)),
      actor(std::move(actor_in)),
      argNames(std::move(args_in)),
      unique_id(unique_id_in) {}

// Builds a row from a function that returns the command's help object. The function is called anew
// for each request, and its address is the row's unique_id, so rows that share a function appear
// once in the help. The actor always returns true, which ends the search in Execute.
CRPCCommand::CRPCCommand(std::string category_in, std::string name_in, Factory fn,
                         std::vector<std::string> args_in)
    : CRPCCommand(
          std::move(category_in), fn().m_name,
          [fn](const JSONRPCRequest& request, UniValue& result, bool) {
              result = fn().HandleRequest(request);
              return true;
          },
          fn().GetArgNames(), reinterpret_cast<intptr_t>(fn)) {
    // These checks still read name_in and args_in, which is why the initializer above does not
    // move from them. They compare the name and arguments written in the row with those of the
    // help object.
    InternalCheck(fn().m_name == name_in);
    InternalCheck(fn().GetArgNames() == args_in);
}

// --- The table ---

namespace {

// Built before the table in this unit, so before the table's constructor
// reads them.
const CRPCCommand g_server_commands[] = {
    {"control", "getrpcinfo", &getrpcinfo, {}},
    {"control", "help", &help, {"command"}},
    {"control", "stop", &stop, {"wait"}},
    {"control", "uptime", &uptime, {}},
};

}  // namespace

RPCCommandTable::RPCCommandTable() {
    for (const CRPCCommand& command : g_server_commands) {
        // The table stores the row's address, so the loop variable must stay a reference: the
        // address of a per-round copy would dangle.
        m_commands[command.name].push_back(&command);
    }
}

RPCCommandTable g_rpcCommandTable;

void RPCCommandTable::appendCommand(const std::string& name, const CRPCCommand* pcmd) {
    // Rows are added only while the server is not running. The pointer is kept, not the row, so
    // the row must live as long as it is in the table; rows of one name are tried in the order
    // they were appended.
    InternalCheck(!IsRPCRunning());
    LOCK(m_commands_mutex);
    m_commands[name].push_back(pcmd);
}

// May be called while the server runs, unlike appendCommand. Execute works on its own copy of the
// row list, so a call already under way can still reach a row after it has been dropped here.
bool RPCCommandTable::DropCommand(const std::string& name, const CRPCCommand* pcmd) {
    LOCK(m_commands_mutex);
    auto it = m_commands.find(name);
    if (it == m_commands.end()) return false;
    std::vector<const CRPCCommand*>& rows = it->second;
    const auto removed = std::remove(rows.begin(), rows.end(), pcmd);
    const bool found = removed != rows.end();
    // Erases each occurrence of the pointer and keeps the order of the rest. The name stays in the
    // map, perhaps with no rows, and Execute then answers "Method not found".
    rows.erase(removed, rows.end());
    return found;
}

UniValue RPCCommandTable::Execute(const JSONRPCRequest& request) const REQUIRES(!g_warmup_mutex) {
    {
        // The lock covers only the check and the copy of the status into the error, so a command
        // may itself change the warm-up state.
        LOCK(g_warmup_mutex);
        if (fRPCInWarmup) throw MakeRpcErrorObject(RPC_IN_WARMUP, g_warmup_status);
    }
    // Run without the table's lock: a command may drop rows (a wallet's
    // unload) or read the table (help).
    const std::vector<const CRPCCommand*> rows = RowsOf(request.strMethodName);
    UniValue result;
    for (size_t i = 0; i < rows.size(); ++i) {
        // A row that returns false passes the call on to the next. The last one is told so: with
        // two rows, i = 0 passes false and i = 1 passes true.
        if (ExecuteCommand(*rows[i], request, result, i + 1 == rows.size())) return result;
    }
    // Reached when the name has no rows and also when each of them declined.
    throw MakeRpcErrorObject(RPC_METHOD_NOT_FOUND, "Method not found");
}

std::vector<const CRPCCommand*> RPCCommandTable::RowsOf(const std::string& name) const {
    LOCK(m_commands_mutex);
    const auto it = m_commands.find(name);
    if (it == m_commands.end()) return {};
    // Returned as a copy, so the caller can walk the rows after the lock is released.
    return it->second;
}

std::vector<std::string> RPCCommandTable::ListCommandNames() const {
    LOCK(m_commands_mutex);
    std::vector<std::string> names;
    names.reserve(m_commands.size());
    for (const auto& entry : m_commands) names.push_back(entry.first);
    return names;
}

// Collects help by running actors with fHelp set and catching the exception whose text is the
// help; an actor that returns normally adds nothing. An empty command gives the overview of one
// line per command, a name gives that command's full text.
std::string RPCCommandTable::HelpText(const std::string& command,
                                      const JSONRPCRequest& helpreq) const {
    std::vector<std::pair<std::string, const CRPCCommand*>> sorted;
    {
        // The rows' help runs after: it must not hold the lock.
        LOCK(m_commands_mutex);
        for (const auto& [name, rows] : m_commands) {
            // A name whose rows were all dropped has nothing to show.
            if (rows.empty()) continue;
            // Category and name together form the sort key, so commands come out grouped by
            // category: "controlhelp" sorts before "controlstop". Only the first row of a name is
            // shown.
            sorted.emplace_back(rows.front()->category + name, rows.front());
        }
    }
    std::sort(sorted.begin(), sorted.end());

    JSONRPCRequest request = helpreq;
    request.fHelp = true;
    // helpreq's own parameters may hold the name asked about; they are not meant for the rows run
    // below.
    request.params = UniValue();
    std::string output;
    std::string current_category;
    std::set<intptr_t> seen;
    for (const auto& [key, row] : sorted) {
        // Hidden rows are skipped in the overview and shown only when asked for by their exact
        // name.
        if ((!command.empty() || row->category == "hidden") && row->name != command) continue;
        request.strMethodName = row->name;
        // Checked after the filter, so a row that was filtered out does not use up the id it
        // shares with another name.
        if (!seen.insert(row->unique_id).second) continue;
        try {
            UniValue scratch;
            row->actor(request, scratch, true);
        } catch (const std::exception& e) {
            std::string text = e.what();
            if (command.empty()) {
                // Without a line break, find gives npos and substr keeps the whole text.
                text = text.substr(0, text.find('\n'));
                // One heading per category is enough because the rows are sorted by category
                // first.
                if (row->category != current_category) {
                    if (!output.empty()) output += "\n";
                    current_category = row->category;
                    output += "== " + CapitalizeFirst(current_category) + " ==\n";
                }
            }
            output += text + "\n";
        }
    }
    if (output.empty()) output = StringFormat("help: unknown command: %s\n", command);
    // Each path above ends the text with a line break, and the fallback makes sure that there is
    // one to remove; pop_back on an empty string is undefined.
    output.pop_back();
    return output;
}

std::string ExecuteJsonRpcBatch(const JSONRPCRequest& request_template, const UniValue& batch)
    REQUIRES(!g_warmup_mutex) {
    UniValue replies(UniValue::VARR);
    for (size_t i = 0; i < batch.size(); ++i) {
        // A new copy for each member, so the id, method and parameters of one call cannot carry
        // over into the next.
        JSONRPCRequest request = request_template;
        request.batchIndex = i;
        try {
            request.ReadFromJson(batch[i]);
            replies.push_back(
                MakeRpcReplyObject(g_rpcCommandTable.Execute(request), NullUniValue, request.id));
        } catch (const UniValue& error) {
            // A failed member becomes an error reply in its place and the rest of the batch still
            // runs.
            replies.push_back(MakeRpcReplyObject(NullUniValue, error, request.id));
        } catch (const std::exception& e) {
            // An exception from inside a command has already become an error object in
            // ExecuteCommand; this catches those thrown outside it.
            replies.push_back(MakeRpcReplyObject(
                NullUniValue, MakeRpcErrorObject(RPC_PARSE_ERROR, e.what()), request.id));
        }
    }
    return replies.write() + "\n";
}

std::optional<std::string_view> ParamSourceText(const JSONRPCRequest& request, size_t position,
                                                const std::string& names) {
    // Without source text, as for a call that did not come from a door that keeps it, there is
    // nothing to look up.
    if (request.strRequestText.empty()) return std::nullopt;
    std::optional<std::string_view> call = request.strRequestText;
    // In a batch the text is the whole array, so it is first narrowed to the member at batchIndex.
    if (request.batchIndex) call = JsonElementText(*call, *request.batchIndex);
    if (!call) return std::nullopt;
    // The first "params" is taken because ReadFromJson finds its value with find_value, which
    // returns the first match; the text then belongs to the value the command received.
    const std::optional<std::string_view> params =
        JsonMemberText(*call, "params", DuplicateName::FIRST);
    if (!params) return std::nullopt;
    if (const auto positional = JsonElementText(*params, position)) return positional;
    // A map from name to value keeps the last of a name.
    for (const std::string& name : NameAlternatives(names)) {
        // Tries the spellings in the same order as TransformNamedArguments, so both settle on the
        // same one.
        if (const auto named = JsonMemberText(*params, name, DuplicateName::LAST)) return named;
    }
    return std::nullopt;
}

// --- Life cycle ---

namespace {

// "stop" waits here for its requested time, or until the servers stop.
Mutex g_stop_wait_mutex;
std::condition_variable g_stop_wait_condition;
// Stays true until the next StartRpcServer, so a wait that begins after the servers were told to
// stop returns at once.
bool g_servers_stopping GUARDED_BY(g_stop_wait_mutex) = false;

void WaitForStopReply(int64_t millis) REQUIRES(!g_stop_wait_mutex) {
    if (millis <= 0) return;
    // The deadline is fixed once, so a spurious wake-up does not lengthen the wait, and the steady
    // clock ignores changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
    WAIT_LOCK(g_stop_wait_mutex, lock);
    // The flag read here, where the analysis sees the lock.
    while (!g_servers_stopping) {
        if (g_stop_wait_condition.wait_until(lock, deadline) == std::cv_status::timeout) return;
    }
}

}  // namespace

void EndStopCommandWaits() REQUIRES(!g_stop_wait_mutex) {
    {
        // The flag is set under the mutex that waiters hold while they test it, so none can miss
        // the notification between its test and its wait.
        LOCK(g_stop_wait_mutex);
        g_servers_stopping = true;
    }
    g_stop_wait_condition.notify_all();
}

void StartRpcServer() REQUIRES(!g_stop_wait_mutex) {
    LogPrint(LogCategory::RPC, "Starting RPC\n");
    {
        LOCK(g_stop_wait_mutex);
        g_servers_stopping = false;
    }
    // Both steps are re-armed before the running flag goes up, so an InterruptRPC that follows is
    // not taken for a repeated one.
    g_interrupt_pending = true;
    g_stop_pending = true;
    g_rpc_running = true;
    // Slots run on this thread with the running flag already set, so a slot cannot append commands
    // to the table.
    StartedSignal()();
}

void InterruptRPC() {
    // exchange reads and clears in one step, so of several callers at once only one goes on.
    if (!g_interrupt_pending.exchange(false)) return;
    LogPrint(LogCategory::RPC, "Interrupting RPC\n");
    g_rpc_running = false;
}

void StopRPC() REQUIRES(!g_timers_mutex) {
    // Tested before the early return, so even a repeated call requires that InterruptRPC has run
    // since the last start.
    assert(!g_rpc_running);
    if (!g_stop_pending.exchange(false)) return;
    LogPrint(LogCategory::RPC, "Stopping RPC\n");
    {
        LOCK(g_timers_mutex);
        // Destroys the timers before the cookie is removed and the stopped slots run.
        g_timers.clear();
    }
    DeleteAuthCookie();
    StoppedSignal()();
}

bool IsRPCRunning() { return g_rpc_running; }

// For commands that loop or wait: ends them with an error object once InterruptRPC has lowered the
// flag.
void CheckRpcStillRunning() {
    if (!IsRPCRunning()) throw MakeRpcErrorObject(RPC_CLIENT_SHUTTING_DOWN, "Shutting down");
}

void UpdateRpcWarmupStatus(const std::string& status) REQUIRES(!g_warmup_mutex) {
    LOCK(g_warmup_mutex);
    g_warmup_status = status;
}

bool QueryRpcWarmup(std::string* status) REQUIRES(!g_warmup_mutex) {
    LOCK(g_warmup_mutex);
    // Text and flag are read under one lock, so the two belong to the same moment.
    if (status) *status = g_warmup_status;
    return fRPCInWarmup;
}

void EndRpcWarmup() REQUIRES(!g_warmup_mutex) {
    LOCK(g_warmup_mutex);
    fRPCInWarmup = false;
}

void RestartRpcWarmup() REQUIRES(!g_warmup_mutex) {
    LOCK(g_warmup_mutex);
    fRPCInWarmup = true;
    g_warmup_status = "RPC server started";
}

void ConnectRpcStartedSignal(std::function<void()> slot) {
    // The connection object is dropped, which does not disconnect the slot: it stays for the life
    // of the process and runs at each start.
    StartedSignal().connect(std::move(slot));
}
void ConnectRpcStoppedSignal(std::function<void()> slot) {
    StoppedSignal().connect(std::move(slot));
}

// --- Timers ---

void InstallRpcTimerInterfaceIfNone(RPCTimerInterface* iface) REQUIRES(!g_timers_mutex) {
    LOCK(g_timers_mutex);
    if (!g_timer_interface) g_timer_interface = iface;
}

void ReplaceRpcTimerInterface(RPCTimerInterface* iface) REQUIRES(!g_timers_mutex) {
    LOCK(g_timers_mutex);
    g_timer_interface = iface;
}

void RemoveRpcTimerInterface(RPCTimerInterface* iface) REQUIRES(!g_timers_mutex) {
    LOCK(g_timers_mutex);
    // Does nothing when another interface has taken the place, so a late removal cannot take away
    // its successor.
    if (g_timer_interface == iface) g_timer_interface = nullptr;
}

bool HasRpcTimerInterface() REQUIRES(!g_timers_mutex) {
    LOCK(g_timers_mutex);
    return g_timer_interface != nullptr;
}

void ScheduleRpcTimer(const std::string& name, std::function<void()> func, int64_t seconds)
    REQUIRES(!g_timers_mutex) {
    LOCK(g_timers_mutex);
    if (!g_timer_interface) {
        // Thrown before the old timer is erased, so a failed call leaves an existing timer of that
        // name in place.
        throw MakeRpcErrorObject(RPC_INTERNAL_ERROR, "No timer handler registered for RPC");
    }
    // The old timer must go first: emplace would leave an existing entry as it is and discard the
    // new timer.
    g_timers.erase(name);
    LogPrint(LogCategory::RPC, "queue run of timer %s in %i seconds (using %s)\n", name, seconds,
             g_timer_interface->KindName());
    // The interface takes milliseconds, so 60 seconds are passed as 60000.
    g_timers.emplace(name, std::unique_ptr<RPCTimerBase>(
                               g_timer_interface->CreateTimer(std::move(func), seconds * 1000)));
}

// --- Settings ---

bool IsDeprecatedRpcMethodEnabled(const std::string& method) {
    const std::vector<std::string> enabled = gArgs.GetStringList("-deprecatedrpc");
    // Each "-deprecatedrpc" value must equal the method name exactly.
    return std::find(enabled.begin(), enabled.end(), method) != enabled.end();
}

int SerializationFlagsForRpc() {
    // 0 leaves out witness and MWEB data and 1 only MWEB data. Any other number, the default 2 and
    // negative ones included, gives the full form.
    switch (gArgs.GetIntegerArg("-rpcserialversion", 2)) {
        case 0:
            return SERIALIZE_NO_WITNESS | SERIALIZE_NO_MWEB;
        case 1:
            return SERIALIZE_NO_MWEB;
        default:
            return 0;
    }
}

// --- The server's own commands ---

const std::string& StopReplyText() {
    static const std::string text = "Tarnvale Core stopping";
    return text;
}

RPCHelpMan help() {
    return RPCHelpMan{
        "help",
        "\nList all commands, or get help for a specified command.\n",
        {
            {"command", RPCArg::Type::TEXT, "all commands", "The command to get help on"},
        },
        RPCResult{RPCResult::Type::TEXT, "", "The help text"},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            std::string command;
            // Without an argument the name stays empty, which HelpText takes as a request for the
            // overview.
            if (request.params.size() > 0) command = request.params[0].get_str();
            return g_rpcCommandTable.HelpText(command, request);
        },
    };
}

RPCHelpMan stop() {
    return RPCHelpMan{
        "stop",
        "\nRequest a graceful shutdown of Tarnvale Core.",
        {
            {"wait",
             RPCArg::Type::NUMBER,
             RPCArg::Presence::OPTIONAL_NAMED,
             "how long to wait in ms",
             "",
             {},
             /*hidden=*/true},
        },
        RPCResult{RPCResult::Type::TEXT, "", "A string with the content '" + StopReplyText() + "'"},
        RPCExampleText{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request)
            REQUIRES(!g_stop_wait_mutex) -> UniValue {
                // Requested before the wait, so that shutdown can proceed meanwhile and
                // EndStopCommandWaits can cut the wait short.
                RequestShutdown();
                // Indexing past the end of the parameters yields null, so without "wait" the
                // command replies at once.
                if (request.params[0].isNum()) {
                    WaitForStopReply(BoundedStopWaitMillis(request.params[0].get_int()));
                }
                return StopReplyText();
            },
    };
}

RPCHelpMan uptime() {
    return RPCHelpMan{
        "uptime",
        "\nReturns the total uptime of the server.\n",
        {},
        RPCResult{RPCResult::Type::NUMBER, "",
                  "The number of seconds that the server has been running"},
        RPCExampleText{CliHelpExample("uptime", "") + JsonRpcHelpExample("uptime", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&) -> UniValue {
            return CurrentTimeSeconds() - ProcessStartTime();
        },
    };
}

RPCHelpMan getrpcinfo() {
    return RPCHelpMan{
        "getrpcinfo",
        "\nReturns details of the RPC server.\n",
        {},
        RPCResult{
            RPCResult::Type::OBJECT,
            "",
            "",
            {
                {RPCResult::Type::ARRAY,
                 "active_commands",
                 "All active commands",
                 {
                     {RPCResult::Type::OBJECT,
                      "",
                      "Information about an active command",
                      {
                          {RPCResult::Type::TEXT, "method", "The name of the RPC command"},
                          {RPCResult::Type::NUMBER, "duration", "The running time in microseconds"},
                      }},
                 }},
                {RPCResult::Type::TEXT, "logpath", "The complete file path to the debug log"},
            }},
        RPCExampleText{CliHelpExample("getrpcinfo", "") + JsonRpcHelpExample("getrpcinfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest&)
            REQUIRES(!g_active_commands_mutex) -> UniValue {
                // Released only on return, so commands that start or end meanwhile wait for it.
                // The list includes this getrpcinfo call itself, since ExecuteCommand lists a
                // command before running it.
                LOCK(g_active_commands_mutex);
                UniValue active(UniValue::VARR);
                // Read once, so all durations are measured to the same moment: starts at 1000 and
                // 4000 with now at 5000 give 4000 and 1000 microseconds.
                const int64_t now = SystemTimeMicros();
                for (const ActiveCommand& command : g_active_commands) {
                    UniValue entry(UniValue::VOBJ);
                    entry.pushKV("method", command.method);
                    entry.pushKV("duration", now - command.start_micros);
                    active.push_back(entry);
                }
                UniValue result(UniValue::VOBJ);
                result.pushKV("active_commands", active);
                result.pushKV("logpath",
                              fs::PathToString(GetDebugLogger().CurrentSettings().file_path));
                return result;
            },
    };
}
