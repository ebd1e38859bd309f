#include <chainparamsbase.h>
#include <cli/call.h>
#include <cli/client.h>
#include <cli/getinfo.h>
#include <cli/options.h>
#include <cli/reply.h>
#include <rpc/request.h>
#include <termios.h>
#include <unistd.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// Times a changed cookie is tried after a refusal: a node restarted in
// between has written a new one.
constexpr int COOKIE_RETRIES = 3;

ClientOutcome Usage(const std::string& message) {
    return ClientOutcome::Failure(ClientStatus::USAGE, "error: " + message);
}

// A number of seconds, 0 or more, or nothing after a usage failure in
// `failure`.
std::optional<int64_t> Seconds(const std::string& name, int64_t default_value,
                               std::optional<ClientOutcome>& failure) {
    if (!gArgs.IsOptionSet(name)) return default_value;
    const std::string text = gArgs.GetStringArg(name, "");
    int64_t seconds = 0;
    if (!ParseInt64Strict(text, &seconds) || seconds < 0) {
        failure = Usage(name + " takes a number of seconds, 0 or more, not '" + text + "'");
        return std::nullopt;
    }
    return seconds;
}

// Where the call goes, or a usage failure.
std::optional<ClientOutcome> ReadTarget(HttpPost& post) {
    const std::string connect = gArgs.GetStringArg("-rpcconnect", DEFAULT_RPC_CONNECT);
    uint16_t port = ActiveBaseChainParams().RpcPort();
    SplitHostAndPort(connect, port, post.host);
    if (post.host.empty()) return Usage("-rpcconnect names no host");
    if (gArgs.IsOptionSet("-rpcport")) {
        const std::string text = gArgs.GetStringArg("-rpcport", "");
        uint32_t value = 0;
        if (!ParseUInt32Strict(text, &value) || value < 1 || value > 65535) {
            return Usage("Invalid port provided in -rpcport: " + text);
        }
        port = static_cast<uint16_t>(value);
    }
    post.port = port;
    post.path = EndpointPath(gArgs.IsOptionSet("-rpcwallet")
                                 ? std::optional<std::string>(gArgs.GetStringArg("-rpcwallet", ""))
                                 : std::nullopt);
    return std::nullopt;
}

// -stdinrpcpass's password line, then -stdin's arguments, or a usage
// failure.
std::optional<ClientOutcome> ReadStandardInput(const ClientIo& io, std::string& password,
                                               std::vector<std::string>& args) {
    try {
        if (gArgs.GetFlagArg("-stdinrpcpass", false)) {
            io.echo(false);
            bool read = false;
            try {
                read = ReadBoundedLine(*io.in, password);
            } catch (...) {
                io.echo(true);
                throw;
            }
            io.echo(true);
            if (!read) return Usage("-stdinrpcpass: standard input holds no password line");
        }
        if (gArgs.GetFlagArg("-stdin", false)) {
            size_t total = 0;
            std::string line;
            while (ReadBoundedLine(*io.in, line)) {
                total += line.size() + 1;
                if (total > MAX_STDIN_LINE) {
                    return Usage("standard input holds more than " +
                                 std::to_string(MAX_STDIN_LINE) + " bytes of arguments");
                }
                args.push_back(line);
            }
        }
    } catch (const std::runtime_error& e) {
        return Usage(e.what());
    }
    return std::nullopt;
}

// The first line of an outcome's message, without "error: ".
std::string FirstLine(const ClientOutcome& outcome) {
    std::string line = outcome.err.substr(0, outcome.err.find('\n'));
    if (line.rfind("error: ", 0) == 0) line.erase(0, 7);
    return line;
}

}  // namespace

ClientIo RealClientIo() {
    ClientIo io;
    io.post = PostOnce;
    io.pause = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    io.now = [] { return std::chrono::steady_clock::now(); };
    io.echo = [](bool on) {
        termios settings;
        if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &settings) != 0) return;
        if (on) {
            settings.c_lflag |= ECHO;
        } else {
            settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        }
        tcsetattr(STDIN_FILENO, TCSANOW, &settings);
        // The line end the user typed was not echoed.
        if (on) std::cerr << std::endl;
    };
    io.in = &std::cin;
    return io;
}

ClientOutcome RunClient(const std::vector<std::string>& args, const ClientIo& io) {
    std::optional<ClientOutcome> failure;
    const std::optional<int64_t> timeout =
        Seconds("-rpcclienttimeout", DEFAULT_CLIENT_TIMEOUT, failure);
    if (!timeout) return *failure;
    const bool wait = gArgs.GetFlagArg("-rpcwait", false);
    const std::optional<int64_t> wait_timeout = Seconds("-rpcwaittimeout", 0, failure);
    if (!wait_timeout) return *failure;

    HttpPost post;
    post.timeout_seconds = *timeout;
    if ((failure = ReadTarget(post))) return *failure;
    const std::string address = AddressText(post.host, post.port);

    std::string password = gArgs.GetStringArg("-rpcpassword", "");
    std::vector<std::string> call_args = args;
    if ((failure = ReadStandardInput(io, password, call_args))) return *failure;

    const bool getinfo = gArgs.GetFlagArg("-getinfo", false);
    if (getinfo) {
        if (!call_args.empty()) return Usage("-getinfo takes no command or arguments");
        post.body = GetinfoBody();
    } else {
        try {
            post.body = CallBody(MakeClientCall(call_args, gArgs.GetFlagArg("-named", false)));
        } catch (const std::runtime_error& e) {
            return Usage(e.what());
        }
    }

    const bool use_cookie = password.empty();
    const std::string user_password = gArgs.GetStringArg("-rpcuser", "") + ":" + password;
    const bool has_deadline = wait && *wait_timeout > 0;
    const std::chrono::steady_clock::time_point deadline =
        has_deadline ? io.now() + std::chrono::seconds(*wait_timeout)
                     : std::chrono::steady_clock::time_point::max();
    int cookie_retries = 0;
    ReplyReading reading;
    for (;;) {
        reading = ReplyReading{};
        std::string cookie;
        if (use_cookie && !ReadAuthCookie(&cookie)) {
            reading.failure = ClientOutcome::Failure(
                ClientStatus::AUTH,
                "error: Could not locate RPC credentials. No authentication cookie could be "
                "found at " +
                    fs::PathToString(AuthCookiePath(false)) +
                    ", and no RPC password is set. See -rpcpassword and -stdinrpcpass.");
            // A node that is starting writes it.
            reading.transient = true;
        } else {
            post.credentials = use_cookie ? cookie : user_password;
            reading = ReadReply(io.post(post), address, *timeout, getinfo);
            std::string cookie_now;
            if (use_cookie && reading.failure && reading.failure->status == ClientStatus::AUTH &&
                cookie_retries < COOKIE_RETRIES && ReadAuthCookie(&cookie_now) &&
                cookie_now != cookie) {
                ++cookie_retries;
                continue;
            }
        }
        if (!wait || !reading.transient) break;
        const auto now = io.now();
        if (has_deadline && now >= deadline) {
            const std::string last =
                reading.failure ? FirstLine(*reading.failure) : "the node is still starting";
            return ClientOutcome::Failure(
                ClientStatus::WAIT_TIMEOUT,
                "error: no answer from the server " + address + " within -rpcwaittimeout=" +
                    std::to_string(*wait_timeout) + "; the last attempt: " + last);
        }
        // Up to the limit, and past it by a millisecond, so that the next
        // look is the last.
        io.pause(has_deadline
                     ? std::min<std::chrono::milliseconds>(
                           RPC_WAIT_PAUSE,
                           std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                               std::chrono::milliseconds(1))
                     : RPC_WAIT_PAUSE);
    }
    if (reading.failure) return *reading.failure;
    return getinfo ? GetinfoOutcome(reading.json, gArgs.IsOptionSet("-rpcwallet"))
                   : CallReplyOutcome(reading.json);
}
