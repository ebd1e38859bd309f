// The port-mapping switch of the node interface, end to end: a real regtest
// node in a forked child that has entered a user and network namespace of
// its own (only a loopback, multicast on, a route for 239.0.0.0/8, so no
// discovery packet leaves it), and a fake internet gateway in the same
// child that answers the SSDP search, serves its description and the
// WANIPConnection actions, and records every action with its arguments.
// Switched on, the node's mapping request reaches the gateway; switched off,
// the mapping is deleted before the call returns; on again, it is mapped
// again; the node's shutdown deletes it once more.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <interfaces/in_process_node.h>
#include <lib/data_file.h>
#include <mapport.h>
#include <net.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sync.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tinyformat.h>
#include <unistd.h>
#include <util/scratch_dir.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using ifacetest::InProcessNode;
using ifacetest::RunInChild;

constexpr const char* SSDP_GROUP = "239.255.255.250";
constexpr uint16_t SSDP_PORT = 1900;
// Goes into each SOAP reply as the XML namespace of the response element.
constexpr const char* SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1";

bool WriteWholeFile(const char* path, const std::string& text) {
    // There is no O_CREAT, so the path must exist already, as the /proc files do. The text goes
    // out in one write, because the kernel takes an id map as a single write and refuses a second
    // one; a short write therefore counts as failure and is not continued.
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Moves the calling (single-threaded) process into a user and network
// namespace of its own, keeping its user and group ids, with the loopback
// up, multicast on it and the multicast range routed to it. Returns: empty
// on success, else what was refused.
std::string EnterPrivateNetwork() {
    // The ids are read before unshare. Afterwards, until the maps are written, the process would
    // see the overflow ids, and the maps would name the wrong outer ids.
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // The new user namespace gives the process the capabilities that the new network namespace and
    // the interface calls below need, so no root is required. The kernel refuses CLONE_NEWUSER to
    // a process with several threads, so this has to run before any thread is started.
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        return std::string("unshare: ") + std::strerror(errno);
    }
    // Without a mapping the process could not create files.
    if (!WriteWholeFile("/proc/self/setgroups", "deny") ||
        !WriteWholeFile("/proc/self/uid_map", StringFormat("%u %u 1", uid, uid)) ||
        !WriteWholeFile("/proc/self/gid_map", StringFormat("%u %u 1", gid, gid))) {
        return std::string("id maps: ") + std::strerror(errno);
    }
    // The socket carries no data; it is only a handle for the interface and route requests.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    std::string failure;
    ifreq ifr{};
    // The struct is zeroed and one byte is held back, so the name stays terminated.
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
        failure = "SIOCGIFFLAGS";
    } else {
        // SIOCSIFFLAGS replaces the whole flag set, so the current flags are read first and the
        // two new ones added to them.
        ifr.ifr_flags |= IFF_UP | IFF_MULTICAST;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0) failure = "SIOCSIFFLAGS";
    }
    if (failure.empty()) {
        rtentry route{};
        auto* dst = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
        dst->sin_family = AF_INET;
        dst->sin_addr.s_addr = htonl(0xEF000000);
        auto* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
        mask->sin_family = AF_INET;
        mask->sin_addr.s_addr = htonl(0xFF000000);
        route.rt_flags = RTF_UP;
        // rt_dev is a pointer to non-const char, hence a local array, which must live until the
        // ioctl has returned.
        char device[] = "lo";
        route.rt_dev = device;
        if (ioctl(fd, SIOCADDRT, &route) != 0) failure = "SIOCADDRT";
    }
    // errno is read before close, which could overwrite it.
    if (!failure.empty()) failure += std::string(": ") + std::strerror(errno);
    close(fd);
    return failure;
}

// Whether a child may make the namespace; the reason when not.
std::string PrivateNetworkRefusal() {
    int fds[2];
    if (pipe(fds) != 0) return "pipe";
    // The attempt is made in a child because a process cannot simply step back out of the
    // namespaces; they vanish when the child exits. The child sends its reason through the pipe,
    // and an empty reason means success.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const std::string why = EnterPrivateNetwork();
        const ssize_t written = write(fds[1], why.data(), why.size());
        // Exit code 0 needs an empty reason. _exit skips the exit handlers and the flushing of
        // output buffers copied from the parent, which would otherwise be printed twice.
        _exit(written == static_cast<ssize_t>(why.size()) && why.empty() ? 0 : 1);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::string why;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) why.append(buffer, n);
    close(fds[0]);
    int status = 0;
    // A signal can interrupt the wait; only that case is retried.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return why.empty() ? "the probe failed" : why;
}

// For the action GetStatusInfo the body holds a u:GetStatusInfoResponse element around the fields.
// The fields are inserted as they are, so they must already be valid XML.
std::string SoapResponse(const std::string& action, const std::string& fields) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:" +
           action + "Response xmlns:u=\"" + SERVICE + "\">" + fields + "</u:" + action +
           "Response></s:Body></s:Envelope>\r\n";
}

std::string Lower(std::string text) {
    // The cast matters: tolower is undefined for a negative char, which bytes above 0x7f can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The fake gateway on the namespace's loopback. Every action is recorded
// with its New* arguments; AddPortMapping and DeletePortMapping succeed.
class FakeGateway {
public:
    // One received SOAP call. The name is empty if the request had no recognisable SOAPAction
    // header, and an argument given twice keeps its last value.
    struct Action {
        std::string name;
        std::map<std::string, std::string> fields;
    };

    // Opens both sockets first and starts the threads last, so the threads find every member set
    // and m_http_port needs no lock. After a failure no thread runs and Ready() is false, which
    // the caller has to check.
    FakeGateway() : m_description(testlib::ReadDataFile("upnp_gateway_description.xml")) {
        m_http = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(addr);
        // The port in addr is zero, so the kernel picks a free one, and getsockname reads it back
        // for the LOCATION header. The chain stops at the first step that fails.
        m_ready = m_http >= 0 &&
                  bind(m_http, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                  listen(m_http, 16) == 0 &&
                  getsockname(m_http, reinterpret_cast<sockaddr*>(&addr), &length) == 0;
        m_http_port = ntohs(addr.sin_port);

        m_ssdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(SSDP_PORT);
        ip_mreq membership{};
        inet_pton(AF_INET, SSDP_GROUP, &membership.imr_multiaddr);
        membership.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
        m_ready =
            m_ready && m_ssdp >= 0 &&
            setsockopt(m_ssdp, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            bind(m_ssdp, reinterpret_cast<sockaddr*>(&any), sizeof(any)) == 0 &&
            setsockopt(m_ssdp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) == 0;
        if (!m_ready) return;
        m_http_thread = std::thread([this] { ServeHttp(); });
        m_ssdp_thread = std::thread([this] { AnswerSearches(); });
    }
    // Idle threads notice m_stop within about 100 ms, when their poll times out. They are joined
    // before the sockets are closed, so neither can use a closed or reused descriptor. After a
    // failed constructor the threads are not joinable, and only the sockets that were opened are
    // closed.
    ~FakeGateway() {
        m_stop = true;
        if (m_http_thread.joinable()) m_http_thread.join();
        if (m_ssdp_thread.joinable()) m_ssdp_thread.join();
        if (m_http >= 0) close(m_http);
        if (m_ssdp >= 0) close(m_ssdp);
    }
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    bool Ready() const { return m_ready; }
    // Returns copies in order of arrival, so the caller can inspect them without the lock while
    // new actions come in.
    std::vector<Action> Recorded(const std::string& name) const REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        std::vector<Action> out;
        for (const Action& a : m_actions) {
            if (a.name == name) out.push_back(a);
        }
        return out;
    }

private:
    // True when fd became readable within 100 ms.
    static bool Readable(int fd) {
        // A timeout (0) and an error (-1) both read as not readable. A hang-up counts as readable,
        // and the recv that follows then returns 0.
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 100) > 0;
    }

    // Serves one connection at a time and one request per connection, so actions are recorded in
    // the order in which they are served.
    void ServeHttp() REQUIRES(!m_mutex) {
        while (!m_stop) {
            if (!Readable(m_http)) continue;
            const int client = accept4(m_http, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            HandleRequest(client);
            close(client);
        }
    }

    // Reads one request and answers it. A client that stalls for 100 ms or hangs up early gets no
    // reply and leaves no record. An action is recorded before its reply is sent, so whoever has
    // the answer can rely on the record being there.
    void HandleRequest(int client) REQUIRES(!m_mutex) {
        std::string request;
        size_t header_end = std::string::npos;
        size_t body_length = 0;
        char buffer[4096];
        while (true) {
            // With 120 bytes of headers and a Content-Length of 300, reading ends at 420 bytes.
            // Without that header body_length stays 0 and the blank line ends the request.
            if (header_end != std::string::npos && request.size() >= header_end + body_length)
                break;
            if (!Readable(client)) return;
            const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            request.append(buffer, static_cast<size_t>(n));
            if (header_end == std::string::npos) {
                // The whole text is searched each time, since the blank line may be split between
                // two reads.
                const size_t blank = request.find("\r\n\r\n");
                if (blank == std::string::npos) continue;
                header_end = blank + 4;
                std::smatch m;
                // Lowered only for this match; the action name and arguments are later taken from
                // the untouched request. It has to be a named string because m keeps iterators
                // into it.
                const std::string headers = Lower(request.substr(0, header_end));
                if (std::regex_search(headers, m, std::regex("content-length: *([0-9]+)"))) {
                    body_length = std::stoul(m[1]);
                }
            }
        }
        const std::string headers = request.substr(0, header_end);
        const std::string body = request.substr(header_end, body_length);
        std::string reply;
        // rfind with position 0 is a starts-with test. A GET for a path other than /desc.xml gets
        // an empty service description.
        if (headers.rfind("GET ", 0) == 0) {
            reply = headers.rfind("GET /desc.xml ", 0) == 0 ? m_description : "<scpd/>";
        } else {
            std::smatch m;
            std::string action;
            // A header ending in WANIPConnection:1#AddPortMapping gives AddPortMapping. The class
            // before the # excludes the carriage return, so the match cannot run on into the next
            // header.
            if (std::regex_search(
                    headers, m,
                    std::regex("SOAPAction: *\"?[^#\"\r]*#([A-Za-z]+)", std::regex::icase))) {
                action = m[1];
            }
            Action record{action, {}};
            // The back reference makes the closing tag match the opening one:
            // <NewProtocol>TCP</NewProtocol> is stored as NewProtocol = TCP. Empty elements are
            // kept with an empty value, and XML entities are not decoded.
            const std::regex field("<(New[A-Za-z]+)>([^<]*)</\\1>");
            for (auto it = std::sregex_iterator(body.begin(), body.end(), field);
                 it != std::sregex_iterator(); ++it) {
                record.fields[(*it)[1]] = (*it)[2];
            }
            {
                // The lock has a scope of its own, so it is not held while the reply is sent.
                LOCK(m_mutex);
                m_actions.push_back(record);
            }
            if (action == "GetStatusInfo") {
                reply = SoapResponse(action,
                                     "<NewConnectionStatus>Connected</NewConnectionStatus>"
                                     "<NewLastConnectionError>ERROR_NONE</NewLastConnectionError>"
                                     "<NewUptime>100</NewUptime>");
            } else if (action == "GetExternalIPAddress") {
                reply =
                    SoapResponse(action, "<NewExternalIPAddress>11.7.0.1</NewExternalIPAddress>");
            } else {
                // AddPortMapping and DeletePortMapping end up here: an empty response element
                // tells the client that the call succeeded.
                reply = SoapResponse(action, "");
            }
        }
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
            std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n" + reply;
        size_t sent = 0;
        while (sent < response.size()) {
            // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client
            // that has hung up into an error return; otherwise SIGPIPE would end the process.
            const ssize_t n =
                send(client, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<size_t>(n);
        }
    }

    // Answers each search directly to its sender, repeating the search target it asked for, so a
    // search for any device or service type finds the gateway. LOCATION then leads the client to
    // the HTTP thread.
    void AnswerSearches() {
        char buffer[4096];
        while (!m_stop) {
            if (!Readable(m_ssdp)) continue;
            sockaddr_in sender{};
            socklen_t length = sizeof(sender);
            const ssize_t n = recvfrom(m_ssdp, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&sender), &length);
            if (n <= 0) continue;
            const std::string text(buffer, static_cast<size_t>(n));
            if (text.rfind("M-SEARCH", 0) != 0) continue;
            std::smatch m;
            std::string st;
            // The leading line break is needed because HOST: also ends in ST:, and the search
            // would otherwise pick up the host header.
            if (std::regex_search(text, m, std::regex("\r\nST: *([^\r]*)", std::regex::icase))) {
                st = m[1];
            }
            const std::string answer =
                "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
                "\r\nUSN: uuid:fake-gateway-1::" + st +
                "\r\nEXT:\r\nSERVER: Fake/1.0 UPnP/1.1 Gateway/1.0\r\nLOCATION: "
                "http://127.0.0.1:" +
                std::to_string(m_http_port) + "/desc.xml\r\n\r\n";
            sendto(m_ssdp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sender),
                   length);
        }
    }

    const std::string m_description;
    // -1 means not opened, which the destructor checks before closing.
    int m_http{-1};
    int m_ssdp{-1};
    uint16_t m_http_port{0};
    bool m_ready{false};
    // Atomic because the destructor sets it while both threads read it.
    std::atomic<bool> m_stop{false};
    std::thread m_http_thread;
    std::thread m_ssdp_thread;
    mutable Mutex m_mutex;
    std::vector<Action> m_actions GUARDED_BY(m_mutex);
};

TEST(PortMappingSwitch, MapsDeletesAndMapsAgainThroughTheNodeInterface) {
    const std::string refused = PrivateNetworkRefusal();
    // A system that forbids such namespaces skips the test instead of failing it.
    if (!refused.empty()) GTEST_SKIP() << "no private network namespace here: " << refused;
    ScratchDir dir;
    RunInChild([&] {
        // This comes first in the child: the gateway and the node start threads, and their sockets
        // must belong to the new network namespace.
        ASSERT_EQ(EnterPrivateNetwork(), "");
        FakeGateway gateway;
        ASSERT_TRUE(gateway.Ready());
        // Declared after the gateway and so destroyed before it: the gateway still answers while
        // the node goes down, even if an assertion leaves early.
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        const std::string port = std::to_string(ListenPort());
        // Each call takes a fresh snapshot. The records are never cleared, so the counts below add
        // up over the whole test.
        const auto added = [&] { return gateway.Recorded("AddPortMapping"); };
        const auto deleted = [&] { return gateway.Recorded("DeletePortMapping"); };
        // Off by default: nothing asked.
        EXPECT_TRUE(added().empty());

        node.Node().SetPortMapping(true);
        // The request may arrive after SetPortMapping has returned, so the test waits for it.
        ASSERT_TRUE(testlib::WaitUntil([&] { return added().size() == 1; }, 30000));
        const std::vector<FakeGateway::Action> first = added();
        // Refers into the local copy; a reference into the result of added() itself would dangle.
        const auto& fields = first[0].fields;
        for (const auto& [name, value] : std::map<std::string, std::string>{
                 {"NewExternalPort", port},
                 {"NewInternalPort", port},
                 {"NewInternalClient", "127.0.0.1"},
                 {"NewProtocol", "TCP"},
                 {"NewLeaseDuration", "0"},
                 {"NewPortMappingDescription", PortMappingDescription()},
             }) {
            const auto it = fields.find(name);
            // Has to be an assertion that stops, since the next line dereferences the iterator.
            ASSERT_NE(it, fields.end()) << name;
            EXPECT_EQ(it->second, value) << name;
        }
        EXPECT_TRUE(deleted().empty());

        // Off: deleted before the call returns.
        node.Node().SetPortMapping(false);
        // Read without waiting on purpose: the deletion must already be recorded when the call
        // returns.
        ASSERT_EQ(deleted().size(), 1u);
        EXPECT_EQ(deleted()[0].fields["NewExternalPort"], port);
        EXPECT_EQ(deleted()[0].fields["NewProtocol"], "TCP");

        // On again: mapped again, by a fresh thread.
        node.Node().SetPortMapping(true);
        ASSERT_TRUE(testlib::WaitUntil([&] { return added().size() == 2; }, 30000));
        EXPECT_EQ(added()[1].fields["NewExternalPort"], port);
        EXPECT_EQ(deleted().size(), 1u);

        // The node's shutdown ends the mapping it left on.
        node.Stop();
        // One deletion from switching off and one from the shutdown; no further mapping may have
        // been added.
        EXPECT_EQ(deleted().size(), 2u);
        EXPECT_EQ(added().size(), 2u);
    });
}

}  // namespace
