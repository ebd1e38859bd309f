/*
 * Registers an onion service for this node with a Tor daemon and advertises its address. On its
 * own thread and libevent loop, TorController works through a chain of commands, each sent from
 * the reply handler of the one before: PROTOCOLINFO, authentication (for SAFECOOKIE with
 * AUTHCHALLENGE first), then ADD_ONION. TorControlConnection assembles incoming lines into replies
 * and gives each to the oldest waiting handler. A lost connection withdraws the address and arms a
 * timer that starts the chain again. StartTorControl, HaltTorControl and JoinTorControl share
 * gBase and belong in that order.
 */
#include <chainparams.h>
#include <chainparamsbase.h>
#include <crypto/hmac_sha256.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <event2/util.h>
#include <fcntl.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <random.h>
#include <sys/socket.h>
#include <torcontrol.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>
#include <thread>

namespace {

// Sizes in bytes. The handlers below refuse a cookie or server nonce of any other length.
constexpr int TOR_COOKIE_SIZE = 32;
constexpr int TOR_NONCE_SIZE = 32;
// The two HMAC keys of SAFECOOKIE, one per direction, so that a hash from one side cannot serve as
// the other side's answer. The Tor control protocol fixes them, and they must match it byte for
// byte.
constexpr const char* TOR_SAFE_SERVERKEY =
    "Tor safe cookie authentication server-to-controller hash";
constexpr const char* TOR_SAFE_CLIENTKEY =
    "Tor safe cookie authentication controller-to-server hash";
// Seconds before the first reconnect, and the growth factor per failure: the waits are 1, 1.5,
// 2.25, 3.375 seconds and so on until a connection succeeds.
constexpr float RECONNECT_TIMEOUT_START = 1.0f;
constexpr float RECONNECT_TIMEOUT_EXP = 1.5f;
// Takes the place of a key in ADD_ONION and asks Tor to generate one.
constexpr const char* ONION_KEY_REQUEST = "NEW:ED25519-V3";
constexpr uint16_t TOR_SOCKS_PORT = 9050;

// StartTorControl sets this before the thread exists and JoinTorControl clears it after the thread
// has ended, so the thread can read it without a lock.
event_base* gBase = nullptr;
std::thread g_tor_control_thread;

// Makes text fit between double quotes: a"b becomes a\"b. The backslash is escaped too, or one at
// the end of the text would swallow the closing quote.
std::string EscapeForQuotedString(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    for (const char c : text) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

bool IsOctalDigit(char c) { return c >= '0' && c <= '7'; }

// The quoted value that starts after the opening quote at text[pos], its
// escapes resolved: a view into text when it has none, else appended to
// scratch. Unescaped values never outgrow the text, so scratch is reserved
// to its size once and earlier views into it stay valid. pos ends after the closing quote. Returns:
// false when the text ends before the closing quote.
bool ReadQuotedValue(std::string_view text, size_t& pos, std::string& scratch,
                     std::string_view& value) {
    // open is where the value begins; run is where the stretch not yet copied to scratch begins.
    const size_t open = pos;
    size_t run = pos;
    // Set at the first escape: the value is then built in scratch.
    size_t built_from = std::string::npos;
    while (true) {
        while (pos < text.size() && text[pos] != '"' && text[pos] != '\\') ++pos;
        if (pos >= text.size()) return false;
        if (text[pos] == '"') break;
        // A backslash: the character after it is escaped.
        if (pos + 1 >= text.size()) return false;
        if (built_from == std::string::npos) {
            if (scratch.capacity() < text.size()) scratch.reserve(text.size());
            built_from = scratch.size();
        }
        // The plain stretch before the backslash goes out first, to keep the order; run restarts
        // after the escape.
        scratch.append(text.substr(run, pos - run));
        const char next = text[pos + 1];
        size_t used = 1;
        if (IsOctalDigit(next)) {
            // At most three digits, and only two when three would leave a
            // byte (a first digit above 3).
            while (used < 3 && pos + 1 + used < text.size() && IsOctalDigit(text[pos + 1 + used])) {
                ++used;
            }
            // \101 uses three digits and gives 65, an "A". \400 would be 256, so just \40 is
            // taken, a space, and the last 0 remains ordinary text.
            if (used == 3 && next > '3') used = 2;
            int code = 0;
            for (size_t d = 0; d < used; ++d) code = code * 8 + (text[pos + 1 + d] - '0');
            scratch += static_cast<char>(code);
        } else if (next == 'n') {
            scratch += '\n';
        } else if (next == 't') {
            scratch += '\t';
        } else if (next == 'r') {
            scratch += '\r';
        } else {
            // Other characters stand for themselves, which covers the escaped quote and the
            // escaped backslash.
            scratch += next;
        }
        pos += 1 + used;
        run = pos;
    }
    if (built_from == std::string::npos) {
        value = text.substr(open, pos - open);
    } else {
        scratch.append(text.substr(run, pos - run));
        value = std::string_view(scratch).substr(built_from);
    }
    ++pos;
    return true;
}

// The first eight bytes of a key as a big-endian number, zero-padded: keys
// in this order are in byte order wherever their numbers differ.
uint64_t KeyPrefix(std::string_view key) {
    // "AB" gives 0x4142000000000000. Equal numbers decide nothing, since keys may differ after the
    // eighth byte or in trailing NULs; the sort then compares the keys themselves.
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
        prefix = (prefix << 8) | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0u);
    }
    return prefix;
}

}  // namespace

// ---------------------------------------------------------------------------
// Reply parsing

std::pair<std::string, std::string> SplitControlReplyLine(const std::string& line) {
    // Only the first space splits: "AUTH METHODS=NULL" becomes "AUTH" and "METHODS=NULL".
    const size_t space = line.find(' ');
    if (space == std::string::npos) return {line, ""};
    return {line.substr(0, space), line.substr(space + 1)};
}

// Reads KEY=value items separated by single spaces, with values optionally quoted. An unterminated
// quote or a last word without '=' discards everything, so the line "OK" gives an empty map. A
// repeated key keeps its last value.
std::map<std::string, std::string> ParseControlReplyMapping(const std::string& text) {
    // The items are read into views first and the map is built once, in key
    // order, each node placed at the end without a search: a line of many
    // short items then costs about what one of few long items does.
    struct Item {
        // Both are views into text or scratch and are valid only while those stay in place.
        std::string_view key;
        std::string_view value;
    };
    std::vector<Item> items;
    // A reply line rarely holds more.
    items.reserve(8);
    // Unescaped values; never longer than the text, so reserved once.
    std::string scratch;
    const std::string_view view(text);
    size_t ptr = 0;
    while (ptr < view.size()) {
        size_t key_end = ptr;
        while (key_end < view.size() && view[key_end] != '=' && view[key_end] != ' ') ++key_end;
        if (key_end == view.size()) return {};
        // A bare word followed by a space ends the parsing but keeps what came before: "A=1 FOO
        // B=2" yields just A.
        if (view[key_end] == ' ') break;
        const std::string_view key = view.substr(ptr, key_end - ptr);
        ptr = key_end + 1;
        std::string_view value;
        if (ptr < view.size() && view[ptr] == '"') {
            ++ptr;
            if (!ReadQuotedValue(view, ptr, scratch, value)) return {};
            if (ptr < view.size() && view[ptr] == ' ') ++ptr;
        } else {
            // An unquoted value runs to the next space and may itself contain '=', since the key
            // ended at the first one.
            const size_t end = std::min(view.find(' ', ptr), view.size());
            value = view.substr(ptr, end - ptr);
            ptr = end < view.size() ? end + 1 : end;
        }
        items.push_back({key, value});
    }

    std::map<std::string, std::string> mapping;
    // Keys already strictly in order (the usual reply): no reordering.
    if (std::adjacent_find(items.begin(), items.end(), [](const Item& a, const Item& b) {
            // Equal neighbours count as out of order: emplace_hint does not overwrite, so the
            // direct path would keep the first of two equal keys instead of the last.
            return a.key >= b.key;
        }) == items.end()) {
        for (const Item& item : items) mapping.emplace_hint(mapping.end(), item.key, item.value);
        return mapping;
    }

    // Key order, a repeated key's items in line order so that the last one
    // is kept.
    struct Order {
        uint64_t prefix;
        uint32_t index;
    };
    std::vector<Order> order(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        order[i] = {KeyPrefix(items[i].key), static_cast<uint32_t>(i)};
    }
    // A merge sort: stable, so a repeated key's items stay in line order;
    // and on keys in rising runs (K0 ... K4999) the quicksort fell back to
    // its heap sort and took a third more time.
    std::stable_sort(order.begin(), order.end(), [&items](const Order& a, const Order& b) {
        return a.prefix != b.prefix ? a.prefix < b.prefix : items[a.index].key < items[b.index].key;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        const Item& item = items[order[i].index];
        // The next entry has the same key and stood later in the line, so it replaces this one.
        // Comparing the numbers first avoids a string comparison where they differ.
        if (i + 1 < order.size() && order[i + 1].prefix == order[i].prefix &&
            items[order[i + 1].index].key == item.key) {
            continue;
        }
        mapping.emplace_hint(mapping.end(), item.key, item.value);
    }
    return mapping;
}

// ---------------------------------------------------------------------------
// The control connection

TorControlConnection::TorControlConnection(event_base* base) : m_base(base) {}

// Freeing the buffer event also closes its socket, because of BEV_OPT_CLOSE_ON_FREE. Handlers
// still waiting are dropped without a call.
TorControlConnection::~TorControlConnection() {
    if (m_buffer_event) bufferevent_free(m_buffer_event);
}

// Starts a connection and returns without waiting for it; OnEvent reports the outcome. True
// therefore means started, not connected. A connection still open is closed first, and its waiting
// handlers are dropped.
bool TorControlConnection::OpenSocket(const std::string& address,
                                      const ConnectionCallback& connected,
                                      const ConnectionCallback& disconnected) {
    if (m_buffer_event) Close();
    sockaddr_storage storage{};
    int length = sizeof(storage);
    static_assert(sizeof(storage) >= 128);
    // Takes numeric addresses only; host names are not resolved.
    if (evutil_parse_sockaddr_port(address.c_str(), reinterpret_cast<sockaddr*>(&storage),
                                   &length) != 0) {
        LogPrintf("tor: Error parsing socket address %s\n", address);
        return false;
    }
    // With -1 as the descriptor, libevent creates the socket itself when it connects.
    m_buffer_event = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!m_buffer_event) return false;
    bufferevent_setcb(m_buffer_event, &TorControlConnection::OnReadable, nullptr,
                      &TorControlConnection::OnEvent, this);
    bufferevent_enable(m_buffer_event, EV_READ | EV_WRITE);
    // Stored before the connect, so that they are in place whenever its result is reported.
    m_on_connected = connected;
    m_on_disconnected = disconnected;
    if (bufferevent_socket_connect(m_buffer_event, reinterpret_cast<sockaddr*>(&storage), length) <
        0) {
        LogPrintf("tor: Error connecting to address %s\n", address);
        return false;
    }
    return true;
}

// Drops the connection and the state tied to it: a half-read reply and the handlers of unanswered
// commands, which are not called. It reports no disconnect; OnReadable and OnEvent do that after
// calling it. The count tells a running OnReadable that its input buffer is gone.
void TorControlConnection::Close() {
    ++m_close_count;
    if (m_buffer_event) bufferevent_free(m_buffer_event);
    m_buffer_event = nullptr;
    m_pending_reply.Clear();
    m_handler_queue.clear();
}

// Tor answers commands in the order sent, so a reply finds its handler by queue position alone.
// Each command must therefore add exactly one handler, or later replies would go to the wrong
// ones. True means queued for sending. The line ending is added here, so command must not carry
// one.
bool TorControlConnection::SendCommand(const std::string& command, const ReplyHandler& handler) {
    if (!m_buffer_event) return false;
    evbuffer* output = bufferevent_get_output(m_buffer_event);
    if (!output) return false;
    evbuffer_add(output, command.data(), command.size());
    evbuffer_add(output, "\r\n", 2);
    m_handler_queue.push_back(handler);
    return true;
}

// Consumes the complete lines that have arrived. A space in the fourth position marks the last
// line of a reply: "250-AUTH ..." adds a line to the pending reply, "250 OK" completes it. A reply
// may be spread over several calls, which is why it is kept in the object.
void TorControlConnection::OnReadable(bufferevent* bev, void* ctx) {
    TorControlConnection* self = static_cast<TorControlConnection*>(ctx);
    evbuffer* input = bufferevent_get_input(bev);
    assert(input);
    const uint64_t closes = self->m_close_count;
    size_t n_read_out = 0;
    char* line;
    while ((line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF)) != nullptr) {
        const std::string text(line, n_read_out);
        free(line);
        if (text.size() < 4) continue;
        self->m_pending_reply.status = std::atoi(text.substr(0, 3).c_str());
        self->m_pending_reply.lines.push_back(text.substr(4));
        if (text[3] != ' ') continue;
        // A status of 600 or more marks an asynchronous event. It answers no command and must not
        // take a handler from the queue.
        if (self->m_pending_reply.status >= 600) {
            self->reply_signal(*self, self->m_pending_reply);
        } else if (!self->m_handler_queue.empty()) {
            // The handler may send more commands: take it off first.
            ReplyHandler handler = std::move(self->m_handler_queue.front());
            self->m_handler_queue.pop_front();
            handler(*self, self->m_pending_reply);
        } else {
            LogPrint(LogCategory::TOR, "tor: Received unexpected sync reply %i\n",
                     self->m_pending_reply.status);
        }
        self->m_pending_reply.Clear();
        // A handler that closed the connection freed the buffer too.
        if (self->m_close_count != closes) return;
    }
    // The complete lines have been taken out, so the rest is one unfinished line. Without a limit,
    // a line that never ends would keep growing the buffer.
    if (evbuffer_get_length(input) > MAX_LINE_LENGTH) {
        LogPrintf("tor: Disconnecting because MAX_LINE_LENGTH exceeded\n");
        self->Close();
        // Handled as a drop, so that the owner withdraws its address and
        // reconnects instead of staying silent on a dead connection.
        if (self->m_on_disconnected) self->m_on_disconnected(*self);
    }
}

// A failed connection attempt arrives here as an error too, so a refused connect follows the same
// path as a later drop and leads to a retry.
void TorControlConnection::OnEvent(bufferevent*, short what, void* ctx) {
    TorControlConnection* self = static_cast<TorControlConnection*>(ctx);
    if (what & BEV_EVENT_CONNECTED) {
        LogPrint(LogCategory::TOR, "tor: Successfully connected!\n");
        if (self->m_on_connected) self->m_on_connected(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogPrint(LogCategory::TOR, "tor: Error connecting to Tor control socket\n");
        } else {
            LogPrint(LogCategory::TOR, "tor: End of stream\n");
        }
        // Closing comes before the callback, so that the owner is told when the old buffer and its
        // handlers are already gone.
        self->Close();
        if (self->m_on_disconnected) self->m_on_disconnected(*self);
    }
}

// ---------------------------------------------------------------------------
// Helpers of the controller

std::vector<uint8_t> SafeCookieHash(const std::string& key, const std::vector<uint8_t>& cookie,
                                    const std::vector<uint8_t>& client_nonce,
                                    const std::vector<uint8_t>& server_nonce) {
    // HMAC-SHA256 over cookie, client nonce and server nonce, in the order the protocol fixes.
    // Both directions hash the same data; the key makes the difference.
    HmacSha256 hmac(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    hmac.Update(cookie.data(), cookie.size());
    hmac.Update(client_nonce.data(), client_nonce.size());
    hmac.Update(server_nonce.data(), server_nonce.size());
    std::vector<uint8_t> out(HmacSha256::OUTPUT_SIZE);
    hmac.Finish(out.data());
    return out;
}

// max_size is where reading stops, not a length to cut to: the loop ends once the contents exceed
// it, so up to 128 bytes more can come back. That lets a caller notice an oversized file: a cookie
// file of 40 bytes yields all 40 and fails the check for 32.
std::pair<bool, std::string> ReadWholeFile(const fs::path& path, size_t max_size) {
    FILE* file = fsbridge::OpenFile(path, "rb");
    if (!file) return {false, ""};
    std::string contents;
    char piece[128];
    while (!feof(file) && contents.size() <= max_size) {
        const size_t n = fread(piece, 1, sizeof(piece), file);
        if (ferror(file)) {
            fclose(file);
            return {false, ""};
        }
        contents.append(piece, n);
    }
    fclose(file);
    return {true, contents};
}

// Writes a temporary file beside path and renames it over path, so that a reader finds the old
// contents or the new, not a part. If a step before the rename fails, the old file is untouched.
bool WriteSecretFile(const fs::path& path, const std::string& contents) {
    const fs::path temp = path.string() + ".new";
    // A stale or planted entry at the temporary name goes first; unlink
    // removes a symlink itself, never its target.
    if (unlink(temp.c_str()) != 0 && errno != ENOENT) return false;
    // O_EXCL guarantees that the file is created by this call, so it has owner-only permissions
    // from the start.
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t written = 0;
    while (written < contents.size()) {
        // write may accept only part of the data, so the loop continues after that part; a call
        // interrupted by a signal is repeated.
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the final name with
    // incomplete contents.
    const bool synced = written == contents.size() && fsync(fd) == 0;
    // close stands first in the condition so that it runs even when the writing failed.
    if (close(fd) != 0 || !synced || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return false;
    }
    const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
    // The rename is recorded in the directory, which needs an fsync of its own. A false result
    // from here on comes with the new file already in place.
    const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;
    const bool dir_synced = fsync(dir_fd) == 0;
    close(dir_fd);
    return dir_synced;
}

// ---------------------------------------------------------------------------
// The controller

TorController::TorController(event_base* base, const std::string& control_address,
                             const CService& target)
    : m_base(base),
      m_control_address(control_address),
      m_connection(base),
      m_reconnect_delay(RECONNECT_TIMEOUT_START),
      m_local_target(target) {
    // A timer that is not running yet; OnDisconnected arms it for one shot at a time.
    m_reconnect_event = event_new(m_base, -1, 0, &TorController::OnReconnectTimer, this);
    if (!m_reconnect_event) {
        LogPrintf("tor: Failed to create event for reconnection: out of memory?\n");
    }
    // These callbacks run from the event loop, which StartTorControl enters after construction, so
    // the key read below is in place before ADD_ONION needs it.
    if (!m_connection.OpenSocket(
            m_control_address, [this](TorControlConnection& conn) { OnConnected(conn); },
            [this](TorControlConnection& conn) { OnDisconnected(conn); })) {
        LogPrintf("tor: Initiating connection to Tor control port %s failed\n", m_control_address);
    }
    // Without a key file the key stays empty, and OnAuthReply then asks Tor for a new one.
    const auto [ok, key] = ReadWholeFile(KeyFilePath());
    if (ok) {
        LogPrint(LogCategory::TOR, "tor: Reading cached private key from %s\n",
                 fs::PathToString(KeyFilePath()));
        m_service_key = key;
    }
}

// The timer holds a pointer to this object, so it must not outlive it.
TorController::~TorController() {
    if (m_reconnect_event) {
        event_free(m_reconnect_event);
        m_reconnect_event = nullptr;
    }
    if (m_advertised_service.IsValidAddress()) RemoveLocal(m_advertised_service);
}

fs::path TorController::KeyFilePath() const { return GetDataDirectory() / "onion_v3_private_key"; }

void TorController::OnAddOnionReply(TorControlConnection&, const TorControlReply& reply) {
    if (reply.status == 510) {
        LogPrintf(
            "tor: Add onion failed with unrecognized command (You probably need to upgrade "
            "Tor)\n");
        return;
    }
    if (reply.status != 250) {
        LogPrintf("tor: Add onion failed; error code %d\n", reply.status);
        return;
    }
    LogPrint(LogCategory::TOR, "tor: ADD_ONION successful\n");
    for (const std::string& line : reply.lines) {
        const std::map<std::string, std::string> m = ParseControlReplyMapping(line);
        if (auto it = m.find("ServiceID"); it != m.end()) m_onion_service_id = it->second;
        // Tor returns PrivateKey when it generated the key. It replaces ONION_KEY_REQUEST in
        // m_service_key, so later connections ask for the same key and get the same address. For a
        // key we supplied, m_service_key stays as sent.
        if (auto it = m.find("PrivateKey"); it != m.end()) m_service_key = it->second;
    }
    if (m_onion_service_id.empty()) {
        LogPrintf("tor: Error parsing ADD_ONION parameters:\n");
        for (const std::string& line : reply.lines) {
            // A line that holds the private key is kept out of the log.
            if (ParseControlReplyMapping(line).count("PrivateKey")) continue;
            LogPrintf("    %s\n", KeepSafeCharacters(line));
        }
        return;
    }
    const uint16_t port = ActiveChainParams().GetDefaultPort();
    m_advertised_service = ParseNumericService(m_onion_service_id + ".onion", port);
    LogPrintf("tor: Got service ID %s, advertising service %s\n", m_onion_service_id,
              m_advertised_service.ToTextWithPort());
    // A failed write does not stop the advertising: the key is still in memory, so reconnects of
    // this process keep the address.
    if (WriteSecretFile(KeyFilePath(), m_service_key)) {
        LogPrint(LogCategory::TOR, "tor: Cached service private key to %s\n",
                 fs::PathToString(KeyFilePath()));
    } else {
        LogPrintf("tor: Error writing service private key to %s\n",
                  fs::PathToString(KeyFilePath()));
    }
    AddLocal(m_advertised_service, SCORE_MANUAL);
}

// The password, NULL and SAFECOOKIE methods all end here, so what follows a login is written once.
void TorController::OnAuthReply(TorControlConnection& conn, const TorControlReply& reply) {
    if (reply.status != 250) {
        LogPrintf("tor: Authentication failed\n");
        return;
    }
    LogPrint(LogCategory::TOR, "tor: Authentication successful\n");
    // A successful login shows that Tor is running, so onion connections are sent through its
    // SOCKS port on loopback, unless -onion has a value.
    if (gArgs.GetStringArg("-onion", "").empty()) {
        in_addr loopback{};
        loopback.s_addr = htonl(INADDR_LOOPBACK);
        ProxySetting proxy;
        proxy.proxy = CService::FromInAddr(loopback, TOR_SOCKS_PORT);
        proxy.randomize_credentials = true;
        SetProxyForNetwork(NETWORK_ONION, proxy);
        SetNetworkReachable(NETWORK_ONION, true);
    }
    if (m_service_key.empty()) m_service_key = ONION_KEY_REQUEST;
    // The first port is the one peers use with the onion address; the target after the comma is
    // where Tor forwards them. Without a Detach flag Tor drops the service when this control
    // connection closes, so it has to be added again after each reconnect.
    const std::string command =
        StringFormat("ADD_ONION %s Port=%i,%s", m_service_key, ActiveChainParams().GetDefaultPort(),
                     m_local_target.ToTextWithPort());
    conn.SendCommand(command, [this](TorControlConnection& c, const TorControlReply& r) {
        OnAddOnionReply(c, r);
    });
}

// Second step of SAFECOOKIE: Tor must first show with its hash that it knows the cookie; only then
// is our own hash sent.
void TorController::OnAuthChallengeReply(TorControlConnection& conn, const TorControlReply& reply) {
    if (reply.status != 250) {
        LogPrintf("tor: SAFECOOKIE authentication challenge failed\n");
        return;
    }
    LogPrint(LogCategory::TOR, "tor: SAFECOOKIE authentication challenge successful\n");
    const auto [keyword, rest] =
        SplitControlReplyLine(reply.lines.empty() ? std::string() : reply.lines.front());
    if (keyword != "AUTHCHALLENGE") {
        LogPrintf("tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    const std::map<std::string, std::string> m = ParseControlReplyMapping(rest);
    if (m.empty()) {
        LogPrintf("tor: Error parsing AUTHCHALLENGE parameters: %s\n", KeepSafeCharacters(rest));
        return;
    }
    // A missing key yields an empty vector, which the size check or the hash comparison below
    // rejects.
    const auto value = [&](const char* key) {
        const auto it = m.find(key);
        return it == m.end() ? std::vector<uint8_t>() : HexToBytesFromString(it->second);
    };
    const std::vector<uint8_t> server_hash = value("SERVERHASH");
    const std::vector<uint8_t> server_nonce = value("SERVERNONCE");
    LogPrint(LogCategory::TOR, "tor: AUTHCHALLENGE ServerHash %s ServerNonce %s\n",
             BytesToHex(server_hash), BytesToHex(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogPrintf("tor: ServerNonce is not 32 bytes, as the Tor control protocol requires\n");
        return;
    }
    // The cookie and the client nonce were stored by OnProtocolInfoReply when it sent the
    // challenge.
    const std::vector<uint8_t> expected =
        SafeCookieHash(TOR_SAFE_SERVERKEY, m_auth_cookie, m_client_nonce, server_nonce);
    if (expected != server_hash) {
        LogPrintf("tor: ServerHash %s does not match expected ServerHash %s\n",
                  BytesToHex(server_hash), BytesToHex(expected));
        return;
    }
    const std::vector<uint8_t> client_hash =
        SafeCookieHash(TOR_SAFE_CLIENTKEY, m_auth_cookie, m_client_nonce, server_nonce);
    conn.SendCommand(
        "AUTHENTICATE " + BytesToHex(client_hash),
        [this](TorControlConnection& c, const TorControlReply& r) { OnAuthReply(c, r); });
}

// Collects what Tor offers and then picks one method: the password if -torpassword is set, else
// NULL, else SAFECOOKIE. With a password set there is no fallback: if Tor lacks HASHEDPASSWORD,
// the chain stops with a log line and the connection stays idle.
void TorController::OnProtocolInfoReply(TorControlConnection& conn, const TorControlReply& reply) {
    if (reply.status != 250) {
        LogPrintf("tor: Requesting protocol info failed\n");
        return;
    }
    std::set<std::string> methods;
    std::string cookie_file;
    for (const std::string& line : reply.lines) {
        const auto [keyword, rest] = SplitControlReplyLine(line);
        if (keyword == "AUTH") {
            const std::map<std::string, std::string> m = ParseControlReplyMapping(rest);
            if (auto it = m.find("METHODS"); it != m.end()) {
                // A later AUTH line replaces the methods of an earlier one.
                methods.clear();
                size_t start = 0;
                while (true) {
                    const size_t comma = it->second.find(',', start);
                    // "COOKIE,SAFECOOKIE" is cut at 0 and 7. For the last name comma is npos,
                    // which makes the length larger than the string, and substr stops at its end.
                    methods.insert(it->second.substr(start, comma - start));
                    if (comma == std::string::npos) break;
                    start = comma + 1;
                }
            }
            if (auto it = m.find("COOKIEFILE"); it != m.end()) cookie_file = it->second;
        } else if (keyword == "VERSION") {
            const std::map<std::string, std::string> m = ParseControlReplyMapping(rest);
            if (auto it = m.find("Tor"); it != m.end()) {
                LogPrint(LogCategory::TOR, "tor: Connected to Tor version %s\n", it->second);
            }
        }
    }
    for (const std::string& method : methods) {
        LogPrint(LogCategory::TOR, "tor: Supported authentication method: %s\n", method);
    }
    const auto on_auth = [this](TorControlConnection& c, const TorControlReply& r) {
        OnAuthReply(c, r);
    };
    const std::string password = gArgs.GetStringArg("-torpassword", "");
    if (!password.empty()) {
        if (methods.count("HASHEDPASSWORD")) {
            LogPrint(LogCategory::TOR, "tor: Using HASHEDPASSWORD authentication\n");
            conn.SendCommand("AUTHENTICATE \"" + EscapeForQuotedString(password) + "\"", on_auth);
        } else {
            LogPrintf(
                "tor: Password provided with -torpassword, but HASHEDPASSWORD "
                "authentication is not available\n");
        }
    } else if (methods.count("NULL")) {
        LogPrint(LogCategory::TOR, "tor: Using NULL authentication\n");
        conn.SendCommand("AUTHENTICATE", on_auth);
    } else if (methods.count("SAFECOOKIE")) {
        LogPrint(LogCategory::TOR,
                 "tor: Using SAFECOOKIE authentication, reading cookie authentication from %s\n",
                 cookie_file);
        const auto [ok, cookie] = ReadWholeFile(fs::PathFromString(cookie_file), TOR_COOKIE_SIZE);
        if (ok && cookie.size() == static_cast<size_t>(TOR_COOKIE_SIZE)) {
            m_auth_cookie.assign(cookie.begin(), cookie.end());
            // A new nonce for each exchange keeps a server hash from an earlier one from matching
            // again.
            m_client_nonce.assign(TOR_NONCE_SIZE, 0);
            GetRandomBytes(m_client_nonce.data(), TOR_NONCE_SIZE);
            conn.SendCommand("AUTHCHALLENGE SAFECOOKIE " + BytesToHex(m_client_nonce),
                             [this](TorControlConnection& c, const TorControlReply& r) {
                                 OnAuthChallengeReply(c, r);
                             });
        } else if (ok) {
            LogPrintf(
                "tor: Authentication cookie %s is not exactly %i bytes, as the Tor control "
                "protocol requires\n",
                cookie_file, TOR_COOKIE_SIZE);
        } else {
            LogPrintf("tor: Authentication cookie %s could not be opened (check permissions)\n",
                      cookie_file);
        }
    } else if (methods.count("HASHEDPASSWORD")) {
        LogPrintf(
            "tor: The only supported authentication mechanism left is password, but no "
            "password provided with -torpassword\n");
    } else {
        LogPrintf("tor: No supported authentication method\n");
    }
}

// Reaching Tor is enough to reset the delay, whatever the authentication brings afterwards.
void TorController::OnConnected(TorControlConnection& conn) {
    m_reconnect_delay = RECONNECT_TIMEOUT_START;
    if (!conn.SendCommand("PROTOCOLINFO 1",
                          [this](TorControlConnection& c, const TorControlReply& r) {
                              OnProtocolInfoReply(c, r);
                          })) {
        LogPrintf("tor: Error sending initial protocolinfo command\n");
    }
}

// Runs for failed attempts as well as for drops, so there may be no advertised address to
// withdraw.
void TorController::OnDisconnected(TorControlConnection&) {
    if (m_advertised_service.IsValidAddress()) RemoveLocal(m_advertised_service);
    // Cleared so that neither the next failure nor the destructor withdraws it again.
    m_advertised_service = CService();
    LogPrint(LogCategory::TOR, "tor: Not connected to Tor control port %s, trying to reconnect\n",
             m_control_address);
    const int64_t delay_ms = static_cast<int64_t>(static_cast<double>(m_reconnect_delay) * 1000.0);
    // The observer gets the nominal delay, while m_reconnect_time_scale changes only the real
    // wait: with a scale of 0.01 and a delay of 1500 ms it is told 1500 and the timer runs for 15.
    if (m_reconnect_observer) m_reconnect_observer(delay_ms);
    const timeval when = MillisecondsToTimeval(
        static_cast<int64_t>(static_cast<double>(delay_ms) * m_reconnect_time_scale));
    if (m_reconnect_event) event_add(m_reconnect_event, &when);
    m_reconnect_delay *= RECONNECT_TIMEOUT_EXP;
}

// libevent calls a plain function; ctx is the controller that was given to event_new.
void TorController::OnReconnectTimer(int, short, void* ctx) {
    static_cast<TorController*>(ctx)->RetryConnection();
}

// Uses the same callbacks as the constructor, so a success leads to OnConnected and runs the whole
// chain again.
void TorController::RetryConnection() {
    if (!m_connection.OpenSocket(
            m_control_address, [this](TorControlConnection& conn) { OnConnected(conn); },
            [this](TorControlConnection& conn) { OnDisconnected(conn); })) {
        LogPrintf("tor: Re-initiating connection to Tor control port %s failed\n",
                  m_control_address);
    }
}

// ---------------------------------------------------------------------------
// The thread

CService OnionServiceLocalTarget() {
    // A loopback target, so Tor must run on this machine to reach it. The port is looked up
    // separately from the default port under which the service is advertised.
    in_addr loopback{};
    loopback.s_addr = htonl(INADDR_LOOPBACK);
    return CService::FromInAddr(loopback, ActiveBaseChainParams().OnionServiceTargetPort());
}

// A second start needs a JoinTorControl in between, which the assert enforces. If no base can be
// made, gBase stays null, and HaltTorControl and JoinTorControl do nothing.
void StartTorControl(CService target) {
    assert(!gBase);
    // Has to precede event_base_new: a base gets its locks at creation, and HaltTorControl uses
    // this one from another thread.
    evthread_use_pthreads();
    gBase = event_base_new();
    if (!gBase) {
        LogPrintf("tor: Unable to create event_base\n");
        return;
    }
    g_tor_control_thread = std::thread(&RunNamedThread, "torcontrol", [target] {
        // The controller is built, used and destroyed on this thread, and is gone before
        // JoinTorControl frees the base under it.
        TorController controller(gBase, gArgs.GetStringArg("-torcontrol", DefaultTorControlAddress),
                                 target);
        event_base_dispatch(gBase);
    });
}

void HaltTorControl() {
    if (!gBase) return;
    LogPrintf("tor: Thread interrupt\n");
    // Posted as an event, the break runs inside the loop. A direct call could be lost if the
    // thread had not entered the loop yet, because libevent clears the break flag on entry.
    event_base_once(
        gBase, -1, EV_TIMEOUT, [](int, short, void*) { event_base_loopbreak(gBase); }, nullptr,
        nullptr);
}

// Blocks until the loop ends, so HaltTorControl comes first. The base may be freed only after the
// join, because the controller's destructor still releases its timer and connection.
void JoinTorControl() {
    if (!gBase) return;
    if (g_tor_control_thread.joinable()) g_tor_control_thread.join();
    event_base_free(gBase);
    gBase = nullptr;
}
