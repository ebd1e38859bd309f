// JSON-RPC over HTTP: who may call (HTTP Basic authorization against the
// cookie or "-rpcuser"/"-rpcpassword", and "-rpcauth" entries of salted
// HMAC-SHA256 hashes), what each user may call ("-rpcwhitelist",
// "-rpcwhitelistdefault"), single calls and batches executed through the
// command table, HTTP statuses from JSON-RPC error codes, and the RPC
// layer's timers on the HTTP event loop.
//
// A wrong password is answered 401 after 250 ms; the delay runs on the event
// loop, so it holds no worker thread.
//
// Thread safety: the credentials and whitelists are written only by
// StartHTTPRPC, before the HTTP threads start, and only read afterwards;
// HandleJsonRpcRequest runs on several workers at once. Timer functions run
// on the HTTP event thread.
//
// Errors: StartHTTPRPC fails only when the cookie cannot be written. Every
// request is answered by HandleJsonRpcRequest itself, failures included.

#ifndef TARNVALE_HTTPRPC_H
#define TARNVALE_HTTPRPC_H

#include <httpserver.h>
#include <rpc/server.h>
#include <univalue.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct event_base;

// How long a failed login waits for its 401.
constexpr int64_t FAILED_LOGIN_DELAY_MILLIS = 250;

// Sets up authentication and whitelists from the options (those of an
// earlier start are forgotten), registers the handler for "/" and,
// when `wallet_supported` (the wallet's start-up step says so), for
// "/wallet/", and installs the timer interface. Call after SetUpHttpServer
// and before LaunchHttpServer.
// Returns: false when the cookie cannot be written.
[[nodiscard]] bool StartHTTPRPC(const util::Ref& context, bool wallet_supported);
// Interruption step: only logs.
void HaltHttpRpc();
// Removes the handlers StartHTTPRPC registered and the timer interface.
void ShutDownHttpRpc();

// The handler of both paths. Returns: true only when a 200 reply was
// written.
bool HandleJsonRpcRequest(const util::Ref& context, HTTPRequest* req);

// Writes an error reply: 400 for -32600, 404 for -32601, 500 otherwise.
void SendJsonErrorReply(HTTPRequest* req, const UniValue& error, const UniValue& id);

// Checks an "Authorization" header value ("Basic " and Base64 of
// "user:password") against the account and the "-rpcauth" entries. The user
// name is stored in `user` when the decoded text has a ":", also for a
// failed login.
bool CheckRpcCredentials(const std::string& header, std::string& user);
// The same against `accepted` ("user:password") instead of the server's
// account; no login succeeds with an empty one.
bool CheckRpcCredentialsAgainst(const std::string& header, const std::string& accepted,
                                std::string& user);
// Checks "user:password" against the "-rpcauth" entries.
bool CheckRpcAuthEntries(const std::string& user_password);
// Whether a equals b, in time that depends only on the length of a.
bool ConstantTimeEquals(const std::string& a, const std::string& b);

// Timers on the HTTP event loop.
class HTTPRPCTimerInterface : public RPCTimerInterface {
public:
    explicit HTTPRPCTimerInterface(event_base* base) : m_base(base) {}
    const char* KindName() override { return "HTTP"; }
    RPCTimerBase* CreateTimer(std::function<void()> func, int64_t millis) override;

private:
    event_base* m_base;
};

#endif  // TARNVALE_HTTPRPC_H
