#include <chainparamsbase.h>
#include <compat/sockets.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <httpserver.h>
#include <lockedpool.h>
#include <logging.h>
#include <netbase.h>
#include <node/ui_interface.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/translation.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

struct HttpHandlerEntry {
    std::string m_prefix;
    bool m_exact_match;
    HttpRequestHandler m_handler;
};

// One request with its path and handler, run by a worker. Members are
// destroyed handler, path, request: a request nobody answered is answered
// 500 last.
class HTTPWorkItem final : public HTTPClosure {
public:
    HTTPWorkItem(std::unique_ptr<HTTPRequest> req, std::string path, HttpRequestHandler handler)
        : m_request(std::move(req)), m_path(std::move(path)), m_handler(std::move(handler)) {}
    HTTPWorkItem(const HTTPWorkItem&) = delete;
    HTTPWorkItem& operator=(const HTTPWorkItem&) = delete;
    void operator()() override { m_handler(m_request.get(), m_path); }

    std::unique_ptr<HTTPRequest> m_request;

private:
    std::string m_path;
    HttpRequestHandler m_handler;
};

// Replies written by any thread wait here for the event thread, which sends
// all that are pending on one wake-up: under load the workers then rarely
// contend with the event loop for its lock.
class ReplySender {
public:
    explicit ReplySender(event_base* base) : m_event(base, false, [this] { SendPending(); }) {}

    void Post(evhttp_request* req, int status) REQUIRES(!m_mutex) {
        bool wake;
        {
            LOCK(m_mutex);
            m_pending.push_back({req, status});
            wake = !m_scheduled;
            m_scheduled = true;
        }
        if (wake) m_event.Trigger();
    }

    static void Send(evhttp_request* req, int status);

private:
    struct Pending {
        evhttp_request* req;
        int status;
    };
    void SendPending() REQUIRES(!m_mutex) {
        std::vector<Pending> batch;
        {
            LOCK(m_mutex);
            batch.swap(m_pending);
            m_scheduled = false;
        }
        for (const Pending& p : batch) Send(p.req, p.status);
    }

    Mutex m_mutex;
    std::vector<Pending> m_pending GUARDED_BY(m_mutex);
    bool m_scheduled GUARDED_BY(m_mutex){false};
    HttpLoopEvent m_event;
};

std::vector<CNetSubnet> g_client_allow_list;
std::vector<HttpHandlerEntry> g_http_handlers;
event_base* g_http_base = nullptr;
evhttp* g_http_server = nullptr;
std::unique_ptr<ReplySender> g_reply_sender;
std::vector<evhttp_bound_socket*> g_bound_sockets;
std::unique_ptr<WorkQueue<HTTPClosure>> workQueue;
std::thread g_http_event_thread;
// False once the event loop has returned: then no callback runs any more.
std::atomic<bool> g_http_loop_running{false};
std::vector<std::thread> g_http_worker_threads;

// Connections that carried a request the server took, each with the number
// of those requests not yet written out (or dropped with the connection).
// Touched only on the event thread, or once it was joined.
std::map<evhttp_connection*, int> g_connection_requests;
int g_unfinished_requests = 0;
// Set once the stop has answered what it will answer: a connection is then
// closed as soon as it has no request left, and the event loop ends when no
// connection has one.
bool g_closing_connections = false;

void EndLoopWhenFinished() {
    if (g_closing_connections && g_unfinished_requests == 0)
        event_base_loopexit(g_http_base, nullptr);
}

void ConnectionClosed(evhttp_connection* conn, void*) {
    const auto it = g_connection_requests.find(conn);
    if (it == g_connection_requests.end()) return;
    g_unfinished_requests -= it->second;
    g_connection_requests.erase(it);
    EndLoopWhenFinished();
}

void RequestFinished(evhttp_request* req, void*) {
    const auto it = g_connection_requests.find(evhttp_request_get_connection(req));
    if (it != g_connection_requests.end() && it->second > 0) {
        --it->second;
        --g_unfinished_requests;
    }
    // Runs before libevent decides whether to keep the connection open.
    if (g_closing_connections) {
        evhttp_add_header(evhttp_request_get_output_headers(req), "Connection", "close");
    }
    EndLoopWhenFinished();
}

// Counts `req` as unfinished until its reply is written or its connection
// goes, so that a stop waits for it and for nothing else.
void TrackRequest(evhttp_request* req) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    if (!conn) return;
    const auto [it, inserted] = g_connection_requests.try_emplace(conn, 0);
    if (inserted) evhttp_connection_set_closecb(conn, ConnectionClosed, nullptr);
    ++it->second;
    ++g_unfinished_requests;
    evhttp_request_set_on_complete_cb(req, RequestFinished, nullptr);
}

// A tick of the coarse monotonic clock that libevent's timers read.
constexpr int64_t LOOP_CLOCK_TICK_MILLIS = 5;

// libevent 2.1.6 to 2.2.0 finish a request whose client closed early while
// a worker still holds it; pausing reads until the reply is sent avoids it.
bool NeedsReadPause() {
    const uint32_t version = event_get_version_number();
    return version > 0x020105FF && version <= 0x02020000;
}

bufferevent* RequestBufferEvent(evhttp_request* req) {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    return conn ? evhttp_connection_get_bufferevent(conn) : nullptr;
}

bool PeerIsAllowed(const CNetAddress& peer) {
    if (!peer.IsValidAddress()) return false;
    for (const CNetSubnet& subnet : g_client_allow_list) {
        if (subnet.Contains(peer)) return true;
    }
    return false;
}

bool BuildClientAllowList() {
    g_client_allow_list.clear();
    CNetAddress localv4;
    CNetAddress localv6;
    (void)ResolveHostAddress("127.0.0.1", localv4, false);
    (void)ResolveHostAddress("::1", localv6, false);
    g_client_allow_list.push_back(CNetSubnet::FromAddressAndPrefix(localv4, 8));
    g_client_allow_list.push_back(CNetSubnet::SingleAddress(localv6));
    for (const std::string& text : gArgs.GetStringList("-rpcallowip")) {
        CNetSubnet subnet;
        (void)ParseSubnet(text, subnet);
        if (!subnet.IsValidSubnet()) {
            const std::string message = StringFormat(
                "Invalid -rpcallowip subnet specification: %s. Valid are a single IP (e.g. "
                "1.2.3.4), a network/netmask (e.g. 1.2.3.4/255.255.255.0) or a network/CIDR "
                "(e.g. 1.2.3.4/24).",
                text);
            g_node_ui_signals.EmitMessageBox(bilingual_str{message, message}, "",
                                             MessageStyle::StyleError);
            return false;
        }
        g_client_allow_list.push_back(subnet);
    }
    std::string allowed;
    for (const CNetSubnet& subnet : g_client_allow_list) allowed += subnet.ToText() + " ";
    LogPrint(LogCategory::HTTP, "Allowing HTTP connections from: %s\n", allowed);
    return true;
}

void HttpRequestCallback(evhttp_request* req, void*) {
    TrackRequest(req);
    if (NeedsReadPause()) {
        if (bufferevent* bev = RequestBufferEvent(req)) bufferevent_disable(bev, EV_READ);
    }
    auto hreq = std::make_unique<HTTPRequest>(req);
    const CService peer = hreq->PeerAddress();

    if (!PeerIsAllowed(peer)) {
        LogPrint(LogCategory::HTTP,
                 "HTTP request from %s rejected: Client network is not allowed RPC access\n",
                 peer.ToText());
        hreq->WriteReply(403);
        return;
    }
    if (hreq->Method() == HttpMethod::Unknown) {
        LogPrint(LogCategory::HTTP, "HTTP request from %s rejected: Unknown HTTP request method\n",
                 peer.ToText());
        hreq->WriteReply(405);
        return;
    }
    const std::string uri = hreq->Uri();
    LogPrint(LogCategory::HTTP, "Received a %s request for %s from %s\n",
             HttpMethodName(hreq->Method()),
             KeepSafeCharacters(uri, SafeCharSet::Uri).substr(0, 100), peer.ToText());

    const HttpHandlerEntry* match = nullptr;
    std::string path;
    for (const HttpHandlerEntry& entry : g_http_handlers) {
        if (entry.m_exact_match ? uri == entry.m_prefix
                                : uri.compare(0, entry.m_prefix.size(), entry.m_prefix) == 0) {
            match = &entry;
            path = entry.m_exact_match ? "" : uri.substr(entry.m_prefix.size());
            break;
        }
    }
    if (!match) {
        hreq->WriteReply(404);
        return;
    }
    std::unique_ptr<HTTPClosure> item =
        std::make_unique<HTTPWorkItem>(std::move(hreq), std::move(path), match->m_handler);
    if (workQueue->Offer(item)) return;
    LogPrintf(
        "WARNING: request rejected because http work queue depth exceeded, it can be "
        "increased with the -rpcworkqueue= setting\n");
    static_cast<HTTPWorkItem&>(*item).m_request->WriteReply(500, "Work queue depth exceeded");
}

void HttpRejectCallback(evhttp_request* req, void*) {
    LogPrint(LogCategory::HTTP, "Rejecting request while shutting down\n");
    TrackRequest(req);
    evhttp_send_error(req, HTTP_SERVUNAVAIL, nullptr);
}

void LibeventLogCallback(int severity, const char* msg) {
    if (severity >= EVENT_LOG_WARN) {
        LogPrintf("libevent: %s\n", msg);
    } else {
        LogPrint(LogCategory::LIBEVENT, "libevent: %s\n", msg);
    }
}

// libevent's buffers hold request bodies and replies, with their passphrases
// and keys, and copy them into new blocks as a body arrives in pieces:
// every block libevent gives back is wiped first.
void* LibeventAllocate(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void HttpEventLoop(event_base* base) {
    RenameCurrentThread("http");
    LogPrint(LogCategory::HTTP, "Entering http event loop\n");
    event_base_dispatch(base);
    g_http_loop_running = false;
    LogPrint(LogCategory::HTTP, "Exited http event loop\n");
}

void HttpWorkerLoop(WorkQueue<HTTPClosure>* queue, int number) {
    RenameCurrentThread(StringFormat("httpworker.%i", number).c_str());
    queue->Serve();
}

// A 64-bit option taken as a 32-bit count of at least one.
// Returns: false for a value that does not fit 32 bits.
bool ReadCountOption(const char* name, int default_value, int& out) {
    const int64_t value = gArgs.GetIntegerArg(name, default_value);
    if (value > INT32_MAX || value < INT32_MIN) return false;
    out = std::max(static_cast<int>(value), 1);
    return true;
}

bool BindRpcEndpoints(evhttp* http) {
    const uint16_t port =
        static_cast<uint16_t>(gArgs.GetIntegerArg("-rpcport", ActiveBaseChainParams().RpcPort()));
    std::vector<std::pair<std::string, uint16_t>> endpoints;
    if (!(gArgs.IsOptionSet("-rpcallowip") && gArgs.IsOptionSet("-rpcbind"))) {
        endpoints.emplace_back("::1", port);
        endpoints.emplace_back("127.0.0.1", port);
        if (gArgs.IsOptionSet("-rpcallowip")) {
            LogPrintf(
                "WARNING: option -rpcallowip was specified without -rpcbind; this doesn't "
                "usually make sense\n");
        }
        if (gArgs.IsOptionSet("-rpcbind")) {
            LogPrintf(
                "WARNING: option -rpcbind was ignored because -rpcallowip was not "
                "specified, refusing to allow everyone to connect\n");
        }
    } else {
        for (const std::string& text : gArgs.GetStringList("-rpcbind")) {
            uint16_t endpoint_port = port;
            std::string host;
            SplitHostAndPort(text, endpoint_port, host);
            endpoints.emplace_back(host, endpoint_port);
        }
    }
    for (const auto& [host, endpoint_port] : endpoints) {
        LogPrint(LogCategory::HTTP, "Binding RPC on address %s port %i\n", host, endpoint_port);
        evhttp_bound_socket* bind_handle = evhttp_bind_socket_with_handle(
            http, host.empty() ? nullptr : host.c_str(), endpoint_port);
        if (!bind_handle) {
            LogPrintf("Binding RPC on address %s port %i failed.\n", host, endpoint_port);
            continue;
        }
        CNetAddress addr;
        if (host.empty() || (ResolveHostAddress(host, addr, false) && addr.IsAnyAddress())) {
            LogPrintf(
                "WARNING: the RPC server is not safe to expose to untrusted networks such "
                "as the public internet\n");
        }
        // Replies are written whole, so Nagle's algorithm gains nothing; it
        // held back the last partial segment of a large reply until the
        // client's delayed acknowledgement (up to 40 ms). Accepted
        // connections take the option from the listening socket (Linux).
        if (!SetSocketNoDelay(evhttp_bound_socket_get_fd(bind_handle))) {
            LogPrintf("Setting TCP_NODELAY on the RPC socket for %s port %i failed\n", host,
                      endpoint_port);
        }
        g_bound_sockets.push_back(bind_handle);
    }
    return !g_bound_sockets.empty();
}

}  // namespace

bool CheckHttpServerOptions(std::string& error) {
    const int64_t port = gArgs.GetIntegerArg("-rpcport", ActiveBaseChainParams().RpcPort());
    if (port < 1 || port > 65535) {
        error = StringFormat("-rpcport must be between 1 and 65535, not %s",
                             gArgs.GetStringArg("-rpcport", ""));
        return false;
    }
    for (const char* name : {"-rpcthreads", "-rpcworkqueue", "-rpcservertimeout"}) {
        const int64_t value = gArgs.GetIntegerArg(name, 0);
        if (value > INT32_MAX || value < INT32_MIN) {
            error = StringFormat("%s is out of range: %s", name, gArgs.GetStringArg(name, ""));
            return false;
        }
    }
    return true;
}

std::string HttpMethodName(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get:
            return "GET";
        case HttpMethod::Post:
            return "POST";
        case HttpMethod::Head:
            return "HEAD";
        case HttpMethod::Put:
            return "PUT";
        case HttpMethod::Unknown:
            break;
    }
    return "unknown";
}

// --- Life cycle ---

bool SetUpHttpServer() {
    if (!BuildClientAllowList()) return false;

    int timeout = 0;
    int depth = 0;
    int threads = 0;
    const int64_t timeout_option =
        gArgs.GetIntegerArg("-rpcservertimeout", DEFAULT_HTTP_SERVER_TIMEOUT);
    timeout = static_cast<int>(std::clamp<int64_t>(timeout_option, INT32_MIN, INT32_MAX));
    std::string error;
    if (!CheckHttpServerOptions(error)) {
        LogPrintf("%s\n", error);
        return false;
    }
    (void)ReadCountOption("-rpcworkqueue", DEFAULT_HTTP_WORKQUEUE, depth);
    (void)ReadCountOption("-rpcthreads", DEFAULT_HTTP_THREADS, threads);

    event_set_mem_functions(&LibeventAllocate, &ReallocWiped, &FreeWiped);
    event_set_log_callback(&LibeventLogCallback);
    SetHttpLibraryDebugLogging(GetDebugLogger().IsCategoryEnabled(LogCategory::LIBEVENT));
    evthread_use_pthreads();

    // Timers read the clock afresh, not a time cached at a loop turn's start;
    // socket interest changes of one turn go to the kernel together.
    event_config* config = event_config_new();
    event_base* base = nullptr;
    if (config) {
        event_config_set_flag(config,
                              EVENT_BASE_FLAG_NO_CACHE_TIME | EVENT_BASE_FLAG_EPOLL_USE_CHANGELIST);
        base = event_base_new_with_config(config);
        event_config_free(config);
    }
    if (!base) throw std::runtime_error("cannot create event_base");
    evhttp* http = evhttp_new(base);
    if (!http) {
        LogPrintf("couldn't create evhttp. Exiting.\n");
        event_base_free(base);
        return false;
    }
    evhttp_set_timeout(http, timeout);
    evhttp_set_max_headers_size(http, MAX_HEADERS_SIZE);
    evhttp_set_max_body_size(http, MAX_HTTP_BODY_SIZE);
    evhttp_set_gencb(http, HttpRequestCallback, nullptr);

    if (!BindRpcEndpoints(http)) {
        LogPrintf("Unable to bind any endpoint for RPC server\n");
        evhttp_free(http);
        event_base_free(base);
        return false;
    }
    LogPrint(LogCategory::HTTP, "Initialized HTTP server\n");
    LogPrintf("HTTP: creating work queue of depth %d\n", depth);
    workQueue = std::make_unique<WorkQueue<HTTPClosure>>(static_cast<size_t>(depth));
    g_reply_sender = std::make_unique<ReplySender>(base);
    g_http_base = base;
    g_http_server = http;
    return true;
}

void LaunchHttpServer() {
    LogPrint(LogCategory::HTTP, "Starting HTTP server\n");
    int threads = DEFAULT_HTTP_THREADS;
    (void)ReadCountOption("-rpcthreads", DEFAULT_HTTP_THREADS, threads);
    LogPrintf("HTTP: starting %d worker threads\n", threads);
    g_http_loop_running = true;
    g_http_event_thread = std::thread(HttpEventLoop, g_http_base);
    for (int i = 0; i < threads; ++i) {
        g_http_worker_threads.emplace_back(HttpWorkerLoop, workQueue.get(), i);
    }
}

void HaltHttpServerIntake() {
    LogPrint(LogCategory::HTTP, "Interrupting HTTP server\n");
    if (g_http_server) {
        if (g_http_event_thread.joinable() &&
            g_http_event_thread.get_id() != std::this_thread::get_id()) {
            // Switched on the event thread, and waited for: a request
            // callback already under way would otherwise go on reading the
            // handlers and the work queue that the stop then removes. The
            // event deletes itself, as it is still read after its action.
            auto switched = std::make_shared<std::promise<void>>();
            std::future<void> done = switched->get_future();
            auto* ev = new HttpLoopEvent(g_http_base, true, [switched] {
                evhttp_set_gencb(g_http_server, HttpRejectCallback, nullptr);
                switched->set_value();
            });
            ev->Trigger();
            // A loop that has returned runs no event and no callback: the
            // switch is then made here.
            while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
                if (!g_http_loop_running) {
                    evhttp_set_gencb(g_http_server, HttpRejectCallback, nullptr);
                    break;
                }
            }
        } else {
            evhttp_set_gencb(g_http_server, HttpRejectCallback, nullptr);
        }
    }
    if (workQueue) workQueue->Halt();
}

void ShutDownHttpServer() {
    LogPrint(LogCategory::HTTP, "Stopping HTTP server\n");
    if (workQueue) {
        LogPrint(LogCategory::HTTP, "Waiting for HTTP worker threads to exit\n");
        for (std::thread& thread : g_http_worker_threads) thread.join();
        g_http_worker_threads.clear();
        // Queued requests are answered 500 while the event thread still runs;
        // since the intake halted it no longer reaches the queue.
        workQueue.reset();
    }
    if (g_http_base) {
        LogPrint(LogCategory::HTTP, "Waiting for HTTP event thread to exit\n");
        if (g_http_event_thread.joinable()) {
            // The listening sockets go on the event thread: their listeners
            // have no lock, and one freed from here while the loop accepts
            // on it is freed twice or never (a crash, or a socket left
            // listening whose clients wait unanswered). Every request is
            // answered or queued for its answer by now: the loop ends once
            // those are written, instead of waiting for idle keep-alive
            // clients to time out; what is still open is closed with the
            // server below. A loop that already ended on its own never runs
            // the event; the server's release then closes the sockets.
            HttpLoopEvent close(g_http_base, false, [] {
                for (evhttp_bound_socket* socket : g_bound_sockets) {
                    evhttp_del_accept_socket(g_http_server, socket);
                }
                g_bound_sockets.clear();
                g_closing_connections = true;
                EndLoopWhenFinished();
            });
            close.Trigger();
            g_http_event_thread.join();
        }
    }
    // What the event did not close, evhttp_free does.
    g_bound_sockets.clear();
    if (g_http_server) {
        evhttp_free(g_http_server);
        g_http_server = nullptr;
    }
    g_connection_requests.clear();
    g_unfinished_requests = 0;
    g_closing_connections = false;
    g_reply_sender.reset();
    if (g_http_base) {
        event_base_free(g_http_base);
        g_http_base = nullptr;
    }
    LogPrint(LogCategory::HTTP, "Stopped HTTP server\n");
}

void AddHttpPathHandler(const std::string& prefix, bool exact_match,
                        const HttpRequestHandler& handler) {
    LogPrint(LogCategory::HTTP, "Registering HTTP handler for %s (exactmatch %d)\n", prefix,
             exact_match);
    g_http_handlers.push_back(HttpHandlerEntry{prefix, exact_match, handler});
}

void RemoveHttpPathHandler(const std::string& prefix, bool exact_match) {
    for (auto it = g_http_handlers.begin(); it != g_http_handlers.end(); ++it) {
        if (it->m_prefix == prefix && it->m_exact_match == exact_match) {
            LogPrint(LogCategory::HTTP, "Unregistering HTTP handler for %s (exactmatch %d)\n",
                     prefix, exact_match);
            g_http_handlers.erase(it);
            return;
        }
    }
}

event_base* HttpEventBase() { return g_http_base; }

bool SetHttpLibraryDebugLogging(bool enable) {
    event_enable_debug_logging(enable ? EVENT_DBG_ALL : EVENT_DBG_NONE);
    return true;
}

void ReplySender::Send(evhttp_request* req, int status) {
    // The connection is taken before the reply may finish the request.
    bufferevent* bev = NeedsReadPause() ? RequestBufferEvent(req) : nullptr;
    evhttp_send_reply(req, status, nullptr, nullptr);
    if (bev) bufferevent_enable(bev, EV_READ | EV_WRITE);
}

// --- HttpLoopEvent ---

HttpLoopEvent::HttpLoopEvent(event_base* base, bool delete_after_run, std::function<void()> action)
    : m_delete_after_run(delete_after_run), m_action(std::move(action)) {
    ev = event_new(base, -1, 0, &HttpLoopEvent::Fired, this);
    assert(ev);
}

HttpLoopEvent::~HttpLoopEvent() { event_free(ev); }

void HttpLoopEvent::Trigger(std::optional<int64_t> delay_millis) {
    if (delay_millis) {
        timeval tv;
        tv.tv_sec = static_cast<time_t>(*delay_millis / 1000);
        tv.tv_usec = static_cast<suseconds_t>((*delay_millis % 1000) * 1000);
        event_add(ev, &tv);
    } else {
        event_active(ev, 0, 0);
    }
}

void HttpLoopEvent::Fired(int, short, void* arg) {
    auto* self = static_cast<HttpLoopEvent*>(arg);
    self->m_action();
    if (self->m_delete_after_run) delete self;
}

// --- HTTPRequest ---

HTTPRequest::HTTPRequest(evhttp_request* req_in, bool reply_sent)
    : req(req_in), replySent(reply_sent) {}

HTTPRequest::~HTTPRequest() {
    if (!replySent) {
        LogPrintf("%s: Unhandled request\n", "~HTTPRequest");
        WriteReply(500, "Unhandled request");
    }
}

HttpMethod HTTPRequest::Method() const {
    switch (evhttp_request_get_command(req)) {
        case EVHTTP_REQ_GET:
            return HttpMethod::Get;
        case EVHTTP_REQ_POST:
            return HttpMethod::Post;
        case EVHTTP_REQ_HEAD:
            return HttpMethod::Head;
        case EVHTTP_REQ_PUT:
            return HttpMethod::Put;
        default:
            return HttpMethod::Unknown;
    }
}

std::string HTTPRequest::Uri() const { return evhttp_request_get_uri(req); }

CService HTTPRequest::PeerAddress() const {
    evhttp_connection* conn = evhttp_request_get_connection(req);
    if (!conn) return CService();
    // The socket address as accepted: no text to parse on every request.
    CService peer;
    if (const sockaddr* addr = evhttp_connection_get_addr(conn)) {
        if (peer.SetFromSockAddr(addr)) return peer;
    }
    char* host = nullptr;
    uint16_t port = 0;
    evhttp_connection_get_peer(conn, &host, &port);
    return ParseNumericService(host ? host : "", port);
}

std::pair<bool, std::string> HTTPRequest::FindHeader(const std::string& name) const {
    const evkeyvalq* headers = evhttp_request_get_input_headers(req);
    assert(headers);
    const char* value = evhttp_find_header(headers, name.c_str());
    if (!value) return {false, ""};
    return {true, value};
}

std::string HTTPRequest::TakeBody() {
    evbuffer* buf = evhttp_request_get_input_buffer(req);
    if (!buf) return "";
    const size_t size = evbuffer_get_length(buf);
    unsigned char* data = evbuffer_pullup(buf, size);
    if (!data) return "";
    std::string body(reinterpret_cast<const char*>(data), size);
    // The body may carry a passphrase or a key: the request's own buffer
    // keeps no copy of it.
    CleanseMemory(data, size);
    evbuffer_drain(buf, size);
    return body;
}

void HTTPRequest::AddReplyHeader(const std::string& name, const std::string& value) {
    evkeyvalq* headers = evhttp_request_get_output_headers(req);
    assert(headers);
    evhttp_add_header(headers, name.c_str(), value.c_str());
}

void HTTPRequest::WriteReply(int status, const std::string& body,
                             std::optional<int64_t> delay_millis) {
    assert(!replySent && req);
    evbuffer* evb = evhttp_request_get_output_buffer(req);
    assert(evb);
    evbuffer_add(evb, body.data(), body.size());
    FinishReply(status, delay_millis);
}

namespace {

// Hands a body to the request's output buffer by reference; the buffer
// frees it when libevent has sent it or drops it.
template <typename Body>
void AddBodyByReference(evhttp_request* req, Body&& body) {
    evbuffer* evb = evhttp_request_get_output_buffer(req);
    assert(evb);
    if (body.empty()) return;
    auto* held = new Body(std::move(body));
    if (evbuffer_add_reference(
            evb, held->data(), held->size(),
            [](const void*, size_t, void* extra) { delete static_cast<Body*>(extra); },
            held) != 0) {
        // No room for the reference record: copied after all.
        evbuffer_add(evb, held->data(), held->size());
        delete held;
    }
}

}  // namespace

void HTTPRequest::WriteReplyMoved(int status, std::string&& body) {
    assert(!replySent && req);
    AddBodyByReference(req, std::move(body));
    FinishReply(status, std::nullopt);
}

void HTTPRequest::WriteReplyMoved(int status, std::vector<unsigned char>&& body) {
    assert(!replySent && req);
    AddBodyByReference(req, std::move(body));
    FinishReply(status, std::nullopt);
}

void HTTPRequest::FinishReply(int status, std::optional<int64_t> delay_millis) {
    if (IsShutdownPending()) AddReplyHeader("Connection", "close");
    if (delay_millis) {
        evhttp_request* req_copy = req;
        auto* ev = new HttpLoopEvent(g_http_base, true,
                                     [req_copy, status] { ReplySender::Send(req_copy, status); });
        // The loop's clock is coarse (a tick of a few milliseconds behind the
        // real time): one tick more keeps the reply from coming early.
        ev->Trigger(*delay_millis + LOOP_CLOCK_TICK_MILLIS);
    } else {
        g_reply_sender->Post(req, status);
    }
    replySent = true;
    req = nullptr;
}
