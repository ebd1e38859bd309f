// Loopback ports for test nodes and servers that run side by side with
// other test processes on the same machine.
//
// A port the kernel hands out for bind(0) comes from its ephemeral range,
// the same range every client connection on the machine takes its local
// port from; between the question and the server's own bind such a port
// can be taken by another test's connection or handed to another test
// asking the same. So ports come from outside that range and are reserved
// through a lock on a file in the temporary directory (the functional
// tests' framework takes the same locks), held until the process and the
// children it forked have ended, however they end.
//
// Thread safety: any thread may call FreeLoopbackPort.
#ifndef TARNVALE_TEST_LIB_FREE_PORT_H
#define TARNVALE_TEST_LIB_FREE_PORT_H

#include <fcntl.h>
#include <netinet/in.h>
#include <sync.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>

namespace testlib {

// The ports a test may take: below the ephemeral range when there is room,
// else above it. Returns: [first, last].
inline std::pair<uint16_t, uint16_t> NonEphemeralPorts() {
    int low = 32768;
    int high = 60999;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> low >> high)) {
        low = 32768;
        high = 60999;
    }
    if (low - 10000 >= 2000) return {10000, static_cast<uint16_t>(low - 1)};
    return {static_cast<uint16_t>(high + 1), 65535};
}

// Each network's default RPC and P2P ports: a node a test starts without
// ports of its own binds them unreserved, so no reservation hands them out.
inline bool IsChainDefaultPort(uint16_t port) {
    static constexpr uint16_t kDefaults[] = {25034, 25035, 59498, 19335,
                                             62890, 39335, 19443, 19444};
    for (const uint16_t known : kDefaults) {
        if (port == known) return true;
    }
    return false;
}

// A loopback TCP port nobody listens on, reserved for this process alone;
// 0 when none could be found.
inline uint16_t FreeLoopbackPort() {
    static Mutex mutex;
    static std::set<uint16_t> reserved GUARDED_BY(mutex);
    LOCK(mutex);
    const std::filesystem::path lock_dir =
        std::filesystem::temp_directory_path() / "tarnvale_test_ports";
    std::error_code ec;
    std::filesystem::create_directories(lock_dir, ec);
    const auto [first, last] = NonEphemeralPorts();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(first, last);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const uint16_t port = static_cast<uint16_t>(pick(random));
        if (reserved.count(port) || IsChainDefaultPort(port)) continue;
        const std::string file = (lock_dir / std::to_string(port)).string();
        const int lock_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock_fd < 0) continue;
        if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock_fd);
            continue;
        }
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        const bool bound =
            probe >= 0 && ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        if (probe >= 0) ::close(probe);
        if (!bound) {
            ::close(lock_fd);
            continue;
        }
        // The lock stays held: the descriptor stays open for the process's life.
        reserved.insert(port);
        return port;
    }
    return 0;
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FREE_PORT_H
