// The SOCKS5 client against any proxy answer, delivered through a socket
// pair: it ends with a result (never a crash, never a hang past the
// deadline) whatever the bytes.
#include <fcntl.h>
#include <netbase.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    // The whole answer is there before the client asks; then the proxy
    // stops writing, so reads past the answer end at once.
    if (size > 1) (void)send(fds[1], data + 1, size - 1, MSG_NOSIGNAL);
    shutdown(fds[1], SHUT_WR);
    const ProxyLogin login{"0", "0"};
    const std::string dest = data[0] & 1 ? "abc" : std::string(200, 'x');
    (void)Socks5(dest, 25035, data[0] & 2 ? &login : nullptr, fds[0], 50);
    close(fds[0]);
    close(fds[1]);
    return 0;
}
