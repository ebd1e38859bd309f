// A test peer that speaks raw bytes over TCP on loopback: it builds framed
// messages by hand (header laid out byte by byte, checksum from the double
// SHA-256 of the payload), connects from a chosen loopback address, writes
// whatever bytes it is given and reads with deadlines.
//
// Every descriptor is closed by the destructor, also when a test fails
// half-way.
#ifndef TARNVALE_TEST_LIB_RAW_PEER_H
#define TARNVALE_TEST_LIB_RAW_PEER_H

#include <arpa/inet.h>
#include <hash.h>
#include <lib/scripted_socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace testlib {

using MessageStart = std::array<uint8_t, 4>;

// The main network's message start.
inline constexpr MessageStart MAIN_MESSAGE_START{0xfe, 0xc9, 0xb2, 0xda};

// The first 4 bytes of the payload's double SHA-256.
inline std::array<uint8_t, 4> PayloadChecksum(const std::vector<uint8_t>& payload) {
    unsigned char hash[32];
    Hash256Hasher().Write(payload).Finish(hash);
    return {hash[0], hash[1], hash[2], hash[3]};
}

// start, the command NUL-padded to 12 bytes (a longer text is cut), the
// size little-endian and the checksum, then the payload.
inline std::vector<uint8_t> RawMessage(const std::string& command,
                                       const std::vector<uint8_t>& payload,
                                       const MessageStart& start = MAIN_MESSAGE_START,
                                       std::optional<std::array<uint8_t, 4>> checksum = {},
                                       std::optional<uint32_t> size = {}) {
    std::vector<uint8_t> out(start.begin(), start.end());
    for (size_t i = 0; i < 12; ++i) {
        out.push_back(i < command.size() ? static_cast<uint8_t>(command[i]) : 0);
    }
    const uint32_t n = size ? *size : static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
    const std::array<uint8_t, 4> sum = checksum ? *checksum : PayloadChecksum(payload);
    out.insert(out.end(), sum.begin(), sum.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// A message as read back from the wire.
struct RawReceived {
    MessageStart start{};
    std::string command;
    std::vector<uint8_t> payload;
    bool checksum_ok{false};
};

class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(OwnedFd fd) : m_fd(std::move(fd)) {}

    // Connects to 127.0.0.1:port from source (a 127.x.y.z text) and port 0.
    // Returns: false when the connect failed.
    bool Connect(uint16_t port, const char* source = "127.0.0.1", int timeout_ms = 5000) {
        m_fd = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (m_fd.Get() < 0) return false;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, source, &local.sin_addr);
        if (::bind(m_fd.Get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            return false;
        }
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        setsockopt(m_fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(m_fd.Get(), reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) == 0;
    }

    int Fd() const { return m_fd.Get(); }
    // Our end's port, to find the node's record of us.
    uint16_t LocalPort() const {
        sockaddr_in sa{};
        socklen_t len = sizeof(sa);
        if (::getsockname(m_fd.Get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
        return ntohs(sa.sin_port);
    }

    bool Send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::send(m_fd.Get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }

    // Exactly n bytes, or none when the deadline passed or the node closed.
    std::optional<std::vector<uint8_t>> ReadExactly(size_t n, int timeout_ms = 5000) {
        std::vector<uint8_t> out;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (out.size() < n) {
            if (!WaitReadable(deadline)) return std::nullopt;
            uint8_t buf[4096];
            const ssize_t got = ::recv(m_fd.Get(), buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) return std::nullopt;
            out.insert(out.end(), buf, buf + got);
        }
        return out;
    }

    std::optional<RawReceived> ReadMessage(int timeout_ms = 5000) {
        const auto header = ReadExactly(24, timeout_ms);
        if (!header) return std::nullopt;
        RawReceived msg;
        std::copy(header->begin(), header->begin() + 4, msg.start.begin());
        for (size_t i = 4; i < 16 && (*header)[i] != 0; ++i) msg.command.push_back((*header)[i]);
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>((*header)[16 + i]) << (8 * i);
        const auto payload = ReadExactly(size, timeout_ms);
        if (!payload) return std::nullopt;
        msg.payload = *payload;
        const auto sum = PayloadChecksum(msg.payload);
        msg.checksum_ok = std::equal(sum.begin(), sum.end(), header->begin() + 20);
        return msg;
    }

    // Whether the node closed the connection within the time; bytes that
    // arrive meanwhile are dropped.
    bool WaitForClose(int timeout_ms = 5000) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (WaitReadable(deadline)) {
            uint8_t buf[4096];
            const ssize_t got = ::recv(m_fd.Get(), buf, sizeof(buf), 0);
            if (got <= 0) return true;
        }
        return false;
    }

    void Close() { m_fd.Reset(); }

private:
    using Clock = std::chrono::steady_clock;

    bool WaitReadable(Clock::time_point deadline) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{m_fd.Get(), POLLIN, 0};
        return ::poll(&pfd, 1, static_cast<int>(left)) == 1;
    }

    OwnedFd m_fd;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_RAW_PEER_H
