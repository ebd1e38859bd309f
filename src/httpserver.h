// The HTTP server under JSON-RPC and REST, on libevent's evhttp: the client
// allow list, the listening sockets of the RPC options, the registry of
// path handlers, one event thread that runs every libevent callback, and a
// bounded work queue drained by worker threads that run the handlers.
//
// A request is filtered on the event thread (allow list, method, handler,
// queue depth), run by a worker, and its reply travels back to the event
// thread, which writes it to the socket. While a worker holds a request its
// connection is not read from.
//
// Life cycle, driven by the node: SetUpHttpServer (binds, starts nothing),
// handlers added, LaunchHttpServer (threads), HaltHttpServerIntake (new
// requests get 503, workers leave after their current item; it returns once
// the event thread has switched, so no request callback reads the handlers
// or the work queue any more), handlers removed, ShutDownHttpServer
// (workers joined, queued requests answered 500 "Unhandled request",
// sockets closed, the event thread ends once every answer is written, so
// idle keep-alive connections do not hold it until "-rpcservertimeout";
// they are closed as all is freed).
//
// Thread safety: the allow list, the handler registry and the globals are
// unsynchronised; they change only before LaunchHttpServer, after
// HaltHttpServerIntake, or after the threads that read them were joined.
// HTTPRequest::WriteReply and HttpLoopEvent may be used from any thread; the
// work queue has its own lock.
//
// Errors: SetUpHttpServer returns false (after logging or a message box) for
// an invalid "-rpcallowip", an HTTP object that cannot be made, or no
// endpoint that binds; it throws std::runtime_error "cannot create
// event_base". Broken preconditions (a second reply, a libevent object that
// cannot be allocated) are assertions.

#ifndef TARNVALE_HTTPSERVER_H
#define TARNVALE_HTTPSERVER_H

#include <netaddress.h>
#include <sync.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct event;
struct event_base;
struct evhttp_request;

// Limits of the server.
constexpr int DEFAULT_HTTP_THREADS = 4;
constexpr int DEFAULT_HTTP_WORKQUEUE = 16;
constexpr int DEFAULT_HTTP_SERVER_TIMEOUT = 30;
constexpr size_t MAX_HEADERS_SIZE = 8192;
constexpr size_t MAX_HTTP_BODY_SIZE = 0x2000000;

enum class HttpMethod { Unknown = 0, Get = 1, Post = 2, Head = 3, Put = 4 };

// "GET", "POST", "HEAD", "PUT", or "unknown".
std::string HttpMethodName(HttpMethod method);

// One request as handlers see it. Exactly one owner at a time (the request
// callback, then the work item); never copied. After WriteReply only the
// destructor may be used. The libevent request is not owned.
class HTTPRequest {
public:
    explicit HTTPRequest(evhttp_request* req, bool reply_sent = false);
    // Answers 500 "Unhandled request" when no reply was written.
    ~HTTPRequest();
    HTTPRequest(const HTTPRequest&) = delete;
    HTTPRequest& operator=(const HTTPRequest&) = delete;

    HttpMethod Method() const;
    // The target as received: path and query, not decoded.
    std::string Uri() const;
    // The peer's address and port; the invalid default without a connection.
    CService PeerAddress() const;
    // The first header of that name (case-insensitive): (found, value).
    std::pair<bool, std::string> FindHeader(const std::string& name) const;
    // The whole body, removed from the request: a second call gives "".
    // The request's buffer is wiped as the body leaves it; the caller wipes
    // the returned text when it may hold a secret.
    std::string TakeBody();
    void AddReplyHeader(const std::string& name, const std::string& value);
    // Writes the reply, once per request, from any thread; with a delay the
    // event thread sends it only when the delay has passed, holding no
    // thread meanwhile. Adds "Connection: close" once shutdown is requested.
    void WriteReply(int status, const std::string& body = "",
                    std::optional<int64_t> delay_millis = std::nullopt);
    // The same without a delay, taking the body instead of copying it: the
    // event thread sends it from this storage and frees it once sent (or
    // when the connection goes first).
    void WriteReplyMoved(int status, std::string&& body);
    void WriteReplyMoved(int status, std::vector<unsigned char>&& body);

private:
    // Sends what the output buffer holds, after the delay.
    void FinishReply(int status, std::optional<int64_t> delay_millis);

    evhttp_request* req;
    bool replySent;
};

// Runs a function on the HTTP event thread, at once or after a delay. A
// self-deleting event is triggered exactly once and never destroyed by its
// creator; another may be triggered again and is cancelled when destroyed.
class HttpLoopEvent {
public:
    HttpLoopEvent(event_base* base, bool delete_after_run, std::function<void()> action);
    ~HttpLoopEvent();
    HttpLoopEvent(const HttpLoopEvent&) = delete;
    HttpLoopEvent& operator=(const HttpLoopEvent&) = delete;

    // Without a delay: fires on the loop's next turn.
    void Trigger(std::optional<int64_t> delay_millis = std::nullopt);

    bool m_delete_after_run;
    std::function<void()> m_action;

private:
    // libevent's callback: runs the action, then deletes a self-deleting
    // event.
    static void Fired(int fd, short what, void* arg);
    event* ev;
};

// An item of the work queue.
class HTTPClosure {
public:
    virtual void operator()() = 0;
    virtual ~HTTPClosure() = default;
};

// The bounded queue between the event thread and the workers. Items that
// workers are running no longer count against the depth.
template <typename WorkItem>
class WorkQueue {
public:
    explicit WorkQueue(size_t max_depth) : m_max_depth(max_depth) {}
    // Destroys the items still queued.
    ~WorkQueue() = default;
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Returns: true when the queue took the item; false, the item left with
    // the caller, when it already holds max_depth items.
    bool Offer(std::unique_ptr<WorkItem>& item) REQUIRES(!m_mutex) {
        bool wake;
        {
            LOCK(m_mutex);
            if (m_items.size() >= m_max_depth) return false;
            m_items.push_back(std::move(item));
            m_count.store(m_items.size(), std::memory_order_relaxed);
            // A worker watching the queue takes the item without a wake-up.
            wake = m_sleepers > 0 && m_spinning.load(std::memory_order_relaxed) == 0;
        }
        if (wake) m_wakeup.notify_one();
        return true;
    }
    // One worker's loop; returns once the queue is halted, even with items
    // left. Between items a worker first watches the queue for a short
    // while, so that under load the event thread seldom has to wake one; a
    // worker that leaves more items behind wakes a parked one itself.
    void Serve() REQUIRES(!m_mutex) {
        while (true) {
            m_spinning.fetch_add(1, std::memory_order_relaxed);
            const auto spin_end = std::chrono::steady_clock::now() + SPIN_BEFORE_PARKING;
            while (m_count.load(std::memory_order_relaxed) == 0 &&
                   m_running_flag.load(std::memory_order_relaxed) &&
                   std::chrono::steady_clock::now() < spin_end) {
                __builtin_ia32_pause();
            }
            std::unique_ptr<WorkItem> item;
            bool wake_another;
            {
                WAIT_LOCK(m_mutex, lock);
                // Under the lock, so that Offer sees either a watcher that is
                // still to look at the queue or a parked worker.
                m_spinning.fetch_sub(1, std::memory_order_relaxed);
                while (m_running && m_items.empty()) {
                    ++m_sleepers;
                    m_wakeup.wait(lock);
                    --m_sleepers;
                }
                if (!m_running) return;
                item = std::move(m_items.front());
                m_items.pop_front();
                m_count.store(m_items.size(), std::memory_order_relaxed);
                wake_another = !m_items.empty() && m_sleepers > 0 &&
                               m_spinning.load(std::memory_order_relaxed) == 0;
            }
            if (wake_another) m_wakeup.notify_one();
            (*item)();
        }
    }
    // Workers leave after their current item.
    void Halt() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_running = false;
        m_running_flag.store(false, std::memory_order_relaxed);
        m_wakeup.notify_all();
    }

private:
    Mutex m_mutex;
    std::condition_variable m_wakeup;
    std::deque<std::unique_ptr<WorkItem>> m_items GUARDED_BY(m_mutex);
    bool m_running GUARDED_BY(m_mutex){true};
    const size_t m_max_depth;
    int m_sleepers GUARDED_BY(m_mutex){0};  // workers parked on m_wakeup
    std::atomic<int> m_spinning{0};         // workers watching the queue before parking
    // Lock-free copies for the spinning workers; the locked fields decide.
    std::atomic<size_t> m_count{0};
    std::atomic<bool> m_running_flag{true};
    static constexpr std::chrono::microseconds SPIN_BEFORE_PARKING{50};
};

// Handlers answer the request themselves; `path` is the URI after the
// handler's prefix. The result is ignored.
using HttpRequestHandler = std::function<bool(HTTPRequest* req, const std::string& path)>;

// Whether "-rpcport" lies in 1..65535 and "-rpcthreads", "-rpcworkqueue"
// and "-rpcservertimeout" fit 32 bits; the node refuses to start otherwise.
// Returns: false with the reason in `error`.
[[nodiscard]] bool CheckHttpServerOptions(std::string& error);

bool SetUpHttpServer();
void LaunchHttpServer();
void HaltHttpServerIntake();
void ShutDownHttpServer();

// Appends a registry row; the first matching row wins.
void AddHttpPathHandler(const std::string& prefix, bool exact_match,
                        const HttpRequestHandler& handler);
// Removes the first row with this prefix and flag.
void RemoveHttpPathHandler(const std::string& prefix, bool exact_match);

// The event base; null before set-up and after shutdown.
event_base* HttpEventBase();

// Switches libevent's own debug messages on or off. Returns: true.
bool SetHttpLibraryDebugLogging(bool enable);

#endif  // TARNVALE_HTTPSERVER_H
