// The Tor control client and the onion service it publishes.
//
//   TorControlConnection  one TCP connection to Tor's control port on a
//                         libevent event base: commands go out as lines
//                         ending in CRLF, each with a reply handler; replies
//                         (one or more lines "NNN-", "NNN+" or "NNN " with
//                         LF or CRLF ends) are assembled and handed to the
//                         handler of the oldest unanswered command, status
//                         600 and above (asynchronous events) to
//                         reply_signal. Unparsed input over MAX_LINE_LENGTH
//                         bytes ends the connection like a drop.
//   TorController         authenticates (NULL, HASHEDPASSWORD with
//                         "-torpassword", or SAFECOOKIE with the cookie file
//                         Tor names), asks for an ephemeral version-3 onion
//                         service that forwards to the local target,
//                         advertises its address as a local address (score 4)
//                         and keeps the service key in "onion_v3_private_key"
//                         so that the address survives restarts. A drop
//                         withdraws the address and reconnects after 1 s,
//                         growing by 1.5 each time until a connect succeeds.
//   Start/Halt/Join       the "torcontrol" thread, which owns the event base.
//
// Secrets: the control password, the cookie and the service key are never
// logged; the key file is replaced atomically by a new file readable by
// the owner only (a planted symlink at its name is replaced, never
// followed), and a failed write keeps the old key.
//
// Thread safety: TorControlConnection and TorController are used on the
// thread that runs their event base only. StartTorControl and
// JoinTorControl run on the start-up and shutdown thread; HaltTorControl may
// run on any thread (it posts an event, which libevent's thread support makes
// safe).
//
// Errors: nothing here stops the node; every failure is logged with the
// "tor: " prefix and Tor control stays without an onion service.
#ifndef TARNVALE_TORCONTROL_H
#define TARNVALE_TORCONTROL_H

#include <fs.h>
#include <netaddress.h>

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct bufferevent;
struct event;
struct event_base;

// "-torcontrol": where the Tor control port listens.
inline constexpr const char* DefaultTorControlAddress = "127.0.0.1:9051";
// "-listenonion": create an onion service when listening.
static constexpr bool DEFAULT_LISTEN_ONION = true;

// One reply: its status (the last line's) and each line's text after the
// status and separator.
struct TorControlReply {
    int status{0};
    std::vector<std::string> lines;

    void Clear() {
        status = 0;
        lines.clear();
    }
};

class TorControlConnection {
public:
    using ConnectionCallback = std::function<void(TorControlConnection&)>;
    using ReplyHandler = std::function<void(TorControlConnection&, const TorControlReply&)>;

    // The most unparsed input kept before the connection gives up.
    static constexpr size_t MAX_LINE_LENGTH = 100000;

    // base: not owned; must outlive the connection. Starts closed.
    explicit TorControlConnection(event_base* base);
    // Frees the socket, if any.
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    // Starts a non-blocking connect to "ip:port" (numeric IPv4 or bracketed
    // IPv6, no lookup), closing any earlier socket. Returns: whether the
    // connect was started; the outcome comes through the callbacks later.
    bool OpenSocket(const std::string& address, const ConnectionCallback& connected,
                    const ConnectionCallback& disconnected);
    // Frees the socket and forgets the partial reply and every unanswered
    // handler. Does not run the disconnected callback.
    void Close();
    // Queues command + CRLF (sent when the socket can take it) and its
    // handler. Returns: false when there is no socket.
    bool SendCommand(const std::string& command, const ReplyHandler& handler);
    bool IsOpen() const { return m_buffer_event != nullptr; }

    // Replies of status 600 and above.
    boost::signals2::signal<void(TorControlConnection&, const TorControlReply&)> reply_signal;

    // libevent's callbacks; ctx is the connection. OnReadable consumes the
    // complete lines of bev's input buffer.
    static void OnReadable(bufferevent* bev, void* ctx);
    static void OnEvent(bufferevent* bev, short what, void* ctx);

private:
    event_base* m_base;
    bufferevent* m_buffer_event{nullptr};
    TorControlReply m_pending_reply;
    std::deque<ReplyHandler> m_handler_queue;
    ConnectionCallback m_on_connected;
    ConnectionCallback m_on_disconnected;
    uint64_t m_close_count{0};
};

// The text before the first space, and the text after it (empty without a
// space).
std::pair<std::string, std::string> SplitControlReplyLine(const std::string& line);
// KEY=VALUE items separated by single spaces, values plain or quoted with
// C-like escapes (\n \t \r, up to three octal digits within one byte, any
// other character as itself). Parsing stops quietly at an item without
// "=" that ends in a space (optional arguments follow). Returns: the map,
// a later key replacing an earlier one; empty for a key without "=" at
// the end of the text or an unterminated quoted value.
std::map<std::string, std::string> ParseControlReplyMapping(const std::string& text);

// HMAC-SHA256 under key of cookie || client_nonce || server_nonce.
std::vector<uint8_t> SafeCookieHash(const std::string& key, const std::vector<uint8_t>& cookie,
                                    const std::vector<uint8_t>& client_nonce,
                                    const std::vector<uint8_t>& server_nonce);
// The file's contents read in 128-byte pieces, stopping once they exceed
// max_size (so up to 127 bytes more can come back; the caller checks).
// Returns: false with empty contents when it cannot be opened or read.
std::pair<bool, std::string> ReadWholeFile(const fs::path& path,
                                           size_t max_size = static_cast<size_t>(-1));
// Replaces path by a new owner-only file holding contents: written under a
// temporary name (O_EXCL, O_NOFOLLOW), synced, renamed over path and the
// directory synced. Returns: false (path untouched) on any failure.
bool WriteSecretFile(const fs::path& path, const std::string& contents);

class TorController {
public:
    // base: not owned. Starts connecting to control_address at once and
    // reads the cached service key.
    TorController(event_base* base, const std::string& control_address, const CService& target);
    // Withdraws the advertised address.
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    // The network data directory's "onion_v3_private_key".
    fs::path KeyFilePath() const;

    // For tests: the delay the next drop arms (seconds), a callback told
    // each delay armed (milliseconds), and a factor on the real wait so that
    // reconnections need no waiting.
    float ReconnectDelay() const { return m_reconnect_delay; }
    void SetReconnectObserver(std::function<void(int64_t)> observer) {
        m_reconnect_observer = std::move(observer);
    }
    void SetReconnectTimeScale(double scale) { m_reconnect_time_scale = scale; }
    const std::string& ServiceId() const { return m_onion_service_id; }
    const CService& AdvertisedService() const { return m_advertised_service; }

    void OnProtocolInfoReply(TorControlConnection& conn, const TorControlReply& reply);
    void OnAuthChallengeReply(TorControlConnection& conn, const TorControlReply& reply);
    void OnAuthReply(TorControlConnection& conn, const TorControlReply& reply);
    void OnAddOnionReply(TorControlConnection& conn, const TorControlReply& reply);
    void OnConnected(TorControlConnection& conn);
    void OnDisconnected(TorControlConnection& conn);
    static void OnReconnectTimer(int fd, short what, void* ctx);
    void RetryConnection();

private:
    event_base* m_base;
    const std::string m_control_address;
    TorControlConnection m_connection;
    std::string m_service_key;
    std::string m_onion_service_id;
    event* m_reconnect_event{nullptr};
    float m_reconnect_delay{1.0f};
    CService m_advertised_service;
    const CService m_local_target;
    std::vector<uint8_t> m_auth_cookie;
    std::vector<uint8_t> m_client_nonce;
    std::function<void(int64_t)> m_reconnect_observer;
    double m_reconnect_time_scale{1.0};
};

// 127.0.0.1 with the network's onion-service target port.
CService OnionServiceLocalTarget();
// Starts "torcontrol" with a controller for target ("-torcontrol" names
// Tor's control port). A second start without a join is an assertion.
void StartTorControl(CService target);
// Breaks the thread's event loop; nothing when it does not run.
void HaltTorControl();
// Joins the thread and frees its event base.
void JoinTorControl();

#endif  // TARNVALE_TORCONTROL_H
