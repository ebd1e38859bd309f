/*
 * Serves JSON-RPC over HTTP POST. StartHTTPRPC loads the account and the per-user method
 * whitelists into file-level globals, then registers one handler for the root and wallet paths and
 * a timer factory on the HTTP event loop. Each request passes through authentication, JSON parsing
 * and the whitelist before it reaches the command table, and failures after login become JSON
 * error replies or a bare 403. ShutDownHttpRpc removes what the start registered. The globals have
 * no lock here, and the request path only reads them.
 */
#include <crypto/hmac_sha256.h>
#include <httprpc.h>
#include <lockedpool.h>
#include <logging.h>
#include <rpc/json_reader.h>
#include <rpc/request.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <cassert>
#include <map>
#include <set>
#include <stdexcept>
#include <vector>

namespace {

const char* const WWW_AUTH_HEADER_DATA = "Basic realm=\"jsonrpc\"";

// The accepted "user:password" text, from the cookie or from the options. While it is empty every
// login fails, including those that match an -rpcauth entry.
std::string g_rpc_credentials;
// User name to permitted methods. A user present with an empty set may call nothing, while a user
// who is absent is governed by g_rpc_whitelist_by_default.
std::map<std::string, std::set<std::string>> g_rpc_method_whitelists;
bool g_rpc_whitelist_by_default = false;
// Owned here, while the RPC side is given only a raw pointer, so it must be deregistered before it
// is destroyed.
std::unique_ptr<HTTPRPCTimerInterface> g_http_rpc_timer_interface;

// A timer that is armed by its own construction, so there is no separate start step. The callback
// runs from the HTTP event loop.
class HTTPRPCTimer : public RPCTimerBase {
public:
    HTTPRPCTimer(event_base* base, std::function<void()> func, int64_t millis)
        : m_event(base, false, std::move(func)) {
        m_event.Trigger(millis);
    }

private:
    HttpLoopEvent m_event;
};

// Splits at every single separator character and keeps empty pieces: "a, b" split on ", " gives
// "a", "" and "b".
std::vector<std::string> SplitAny(const std::string& text, const char* separators) {
    std::vector<std::string> pieces;
    boost::split(pieces, text, boost::is_any_of(separators));
    return pieces;
}

// Leading and trailing blank, tab, line feed, vertical tab, form feed and
// carriage return removed.
std::string TrimSpace(const std::string& text) {
    const char* const space = " \t\n\v\f\r";
    const size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

void RefuseLogin(HTTPRequest* req, const JSONRPCRequest& jreq) {
    LogPrintf("ThreadRPCServer incorrect password attempt from %s\n", jreq.strPeerAddress);
    req->AddReplyHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
    // On the event loop's clock: the worker is free again at once.
    req->WriteReply(401, "", FAILED_LOGIN_DELAY_MILLIS);
}

void RefuseMethod(HTTPRequest* req, const std::string& user, const std::string& method) {
    // The method name comes straight from the client, so it is filtered before it reaches the log.
    LogPrintf("RPC User %s not allowed to call method %s\n", user, KeepSafeCharacters(method));
    req->WriteReply(403);
}

}  // namespace

// Compares without stopping at the first difference, so the time taken does not show how many
// leading characters matched. It does depend on the length of a.
bool ConstantTimeEquals(const std::string& a, const std::string& b) {
    // Also keeps the modulo below from dividing by zero.
    if (b.empty()) return a.empty();
    // Unequal lengths leave a nonzero bit that the loop can never clear. For "abc" and "ab" this
    // starts at 3 ^ 2 = 1, so the result is false even though the index into b wraps round.
    size_t accumulator = a.size() ^ b.size();
    for (size_t i = 0; i < a.size(); ++i) {
        accumulator |=
            static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i % b.size()]);
    }
    return accumulator == 0;
}

// Checks a decoded "user:password" against the -rpcauth entries, each of the form user:salt$hash,
// where hash is the hex HMAC-SHA256 of the password keyed with the salt. The options therefore
// hold no plain password.
bool CheckRpcAuthEntries(const std::string& user_password) {
    // Only the first colon separates, so a password may itself contain colons.
    const size_t colon = user_password.find(':');
    if (colon == std::string::npos) return false;
    const std::string user = user_password.substr(0, colon);
    const std::string password = user_password.substr(colon + 1);
    for (const std::string& entry : gArgs.GetStringList("-rpcauth")) {
        const std::vector<std::string> fields = SplitAny(entry, ":$");
        // A malformed entry is skipped, not treated as an error, and the remaining entries still
        // count.
        if (fields.size() != 3) continue;
        if (!ConstantTimeEquals(fields[0], user)) continue;
        const std::string& salt = fields[1];
        unsigned char mac[32];
        // The salt's characters are the key as they stand; a salt written in hex is not decoded
        // first.
        HmacSha256(reinterpret_cast<const unsigned char*>(salt.data()), salt.size())
            .Update(reinterpret_cast<const unsigned char*>(password.data()), password.size())
            .Finish(mac);
        // A wrong password does not end the search, so one user may have several entries with
        // different passwords.
        if (ConstantTimeEquals(BytesToHex(mac), fields[2])) return true;
    }
    return false;
}

bool CheckRpcCredentials(const std::string& header, std::string& user) {
    return CheckRpcCredentialsAgainst(header, g_rpc_credentials, user);
}

// Tries the single accepted account first, then the -rpcauth entries. The user name is stored as
// soon as the text has a colon, even if the login is then refused, so callers must rely on the
// return value.
bool CheckRpcCredentialsAgainst(const std::string& header, const std::string& accepted,
                                std::string& user) {
    if (accepted.empty()) return false;
    // The scheme name is matched exactly, including case and the one space after it.
    if (header.compare(0, 6, "Basic ") != 0) return false;
    const std::string decoded = FromBase64(TrimSpace(header.substr(6)));
    const size_t colon = decoded.find(':');
    if (colon != std::string::npos) user = decoded.substr(0, colon);
    if (ConstantTimeEquals(decoded, accepted)) return true;
    return CheckRpcAuthEntries(decoded);
}

// Turns an error object into a reply whose HTTP status follows its code: 400 for an invalid
// request, 404 for an unknown method and 500 for everything else, parse errors included. The error
// object needs an integer "code".
void SendJsonErrorReply(HTTPRequest* req, const UniValue& error, const UniValue& id) {
    const int code = find_value(error, "code").get_int();
    const std::string reply = MakeRpcReplyText(NullUniValue, error, id);
    req->AddReplyHeader("Content-Type", "application/json");
    const int status = code == RPC_INVALID_REQUEST ? 400 : code == RPC_METHOD_NOT_FOUND ? 404 : 500;
    req->WriteReply(status, reply);
}

namespace {

// Wipes a request's body text and parsed tree when its handling ends.
class WipeOnReturn {
public:
    // Holds references only, so both the text and the tree must outlive this object.
    WipeOnReturn(std::string& text, const UniValue& tree) : m_text(text), m_tree(tree) {}
    ~WipeOnReturn() {
        CleanseMemory(m_text.data(), m_text.size());
        WipeJsonTexts(m_tree);
    }
    WipeOnReturn(const WipeOnReturn&) = delete;
    WipeOnReturn& operator=(const WipeOnReturn&) = delete;

private:
    std::string& m_text;
    const UniValue& m_tree;
};

}  // namespace

// Returns true only when a 200 reply was sent. Every other path has already written its own reply
// before returning false, so the caller must not add one.
bool HandleJsonRpcRequest(const util::Ref& context, HTTPRequest* req) {
    if (req->Method() != HttpMethod::Post) {
        req->WriteReply(405, "JSONRPC server handles only POST requests");
        return false;
    }
    const auto [has_auth, auth_header] = req->FindHeader("authorization");
    // A missing header is answered at once with the login challenge; only wrong credentials get
    // the delayed reply.
    if (!has_auth) {
        req->AddReplyHeader("WWW-Authenticate", WWW_AUTH_HEADER_DATA);
        req->WriteReply(401);
        return false;
    }

    JSONRPCRequest jreq(context);
    jreq.strPeerAddress = req->PeerAddress().ToText();
    if (!CheckRpcCredentials(auth_header, jreq.strAuthUser)) {
        RefuseLogin(req, jreq);
        return false;
    }

    // The body's text and its parsed tree carry the calls' parameters, with
    // their passphrases and keys: both are wiped on every way out, and the
    // reading leaves no copy behind in freed memory.
    std::string text = req->TakeBody();
    UniValue body;
    // Declared after text and body, so it is destroyed before them and wipes storage that is still
    // alive.
    const WipeOnReturn wipe(text, body);
    try {
        if (!ReadJsonWithoutCopies(text, body)) {
            // Thrown as a UniValue, like the other RPC errors here, and turned into a reply by the
            // first catch below.
            throw MakeRpcErrorObject(RPC_PARSE_ERROR, "Parse error");
        }
        jreq.strRequestUri = req->Uri();
        jreq.strRequestText = text;

        const auto whitelist = g_rpc_method_whitelists.find(jreq.strAuthUser);
        const bool has_whitelist = whitelist != g_rpc_method_whitelists.end();
        // A user without a whitelist is refused here only if the default says so; otherwise
        // has_whitelist stays false and the method checks below are skipped.
        if (!has_whitelist && g_rpc_whitelist_by_default) {
            LogPrintf("RPC User %s not allowed to call any methods\n", jreq.strAuthUser);
            req->WriteReply(403);
            return false;
        }

        std::string reply;
        if (body.isObject()) {
            jreq.ReadFromJson(body);
            // The method name is known only after ReadFromJson, and the check must come before
            // Execute, since a command may have effects that cannot be undone.
            if (has_whitelist && whitelist->second.count(jreq.strMethodName) == 0) {
                RefuseMethod(req, jreq.strAuthUser, jreq.strMethodName);
                return false;
            }
            UniValue result = g_rpcCommandTable.Execute(jreq);
            reply = MakeRpcReplyText(result, NullUniValue, jreq.id);
            // A result may be a key (dumpprivkey).
            WipeJsonTexts(result);
        } else if (body.isArray()) {
            if (has_whitelist) {
                // One forbidden call refuses the whole batch before any runs.
                for (size_t i = 0; i < body.size(); ++i) {
                    const UniValue& call = body[i];
                    if (!call.isObject()) {
                        // Elements that are not objects have no method to check, so one of them
                        // fails the whole batch. Without a whitelist this loop does not run and
                        // ExecuteJsonRpcBatch gets the array as it came.
                        throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
                    }
                    const std::string& method = find_value(call, "method").get_str();
                    if (whitelist->second.count(method) == 0) {
                        RefuseMethod(req, jreq.strAuthUser, method);
                        return false;
                    }
                }
            }
            reply = ExecuteJsonRpcBatch(jreq, body);
        } else {
            throw MakeRpcErrorObject(RPC_PARSE_ERROR, "Top-level object parse error");
        }
        req->AddReplyHeader("Content-Type", "application/json");
        req->WriteReply(200, reply);
        // The reply text repeats the result, so it may hold a key as well and is wiped too.
        CleanseMemory(reply.data(), reply.size());
        return true;
    } catch (const UniValue& error) {
        SendJsonErrorReply(req, error, jreq.id);
    } catch (const std::exception& e) {
        // Standard exceptions carry no RPC code, so they are all reported as parse errors with
        // their own message.
        SendJsonErrorReply(req, MakeRpcErrorObject(RPC_PARSE_ERROR, e.what()), jreq.id);
    }
    return false;
}

namespace {
// Whether StartHTTPRPC registered the wallet endpoint, for its removal.
bool g_wallet_endpoint_registered = false;
}  // namespace

// Returns false only when the cookie cannot be written, and at that point no handler or timer
// interface has been registered.
bool StartHTTPRPC(const util::Ref& context, bool wallet_supported) {
    LogPrint(LogCategory::RPC, "Starting HTTP RPC server\n");
    // A process may host several servers in turn: each takes its account and
    // whitelists from the options afresh, and one whose cookie cannot be
    // written keeps no account of the server before it.
    g_rpc_credentials.clear();
    g_rpc_method_whitelists.clear();
    // An empty -rpcpassword counts as unset and selects the cookie.
    if (gArgs.GetStringArg("-rpcpassword", "").empty()) {
        LogPrintf("Using random cookie authentication.\n");
        if (!WriteAuthCookie(&g_rpc_credentials)) return false;
    } else {
        LogPrintf(
            "Config options rpcuser and rpcpassword will soon be deprecated. Locally-run "
            "instances may remove rpcuser to use cookie-based auth, or may be replaced with "
            "rpcauth. Please see share/rpcauth for rpcauth auth generation.\n");
        // The colon is always present: with no -rpcuser and the password x, the accepted text is
        // ":x".
        g_rpc_credentials =
            gArgs.GetStringArg("-rpcuser", "") + ":" + gArgs.GetStringArg("-rpcpassword", "");
    }
    if (!gArgs.GetStringArg("-rpcauth", "").empty()) {
        LogPrintf("Using rpcauth authentication.\n");
    }

    // Unless set explicitly, the default follows whether any -rpcwhitelist is given, so listing
    // one user shuts out all users who have no entry.
    g_rpc_whitelist_by_default =
        gArgs.GetFlagArg("-rpcwhitelistdefault", gArgs.IsOptionSet("-rpcwhitelist"));
    for (const std::string& entry : gArgs.GetStringList("-rpcwhitelist")) {
        const size_t colon = entry.find(':');
        // Without a colon, find gives npos and substr takes the whole entry as the user name.
        const std::string user = entry.substr(0, colon);
        const bool existed = g_rpc_method_whitelists.count(user) != 0;
        std::set<std::string>& allowed = g_rpc_method_whitelists[user];
        // A bare user name adds an empty set for a new user, who may then call nothing, and leaves
        // an existing user's set as it was.
        if (colon == std::string::npos) continue;
        const std::vector<std::string> methods = SplitAny(entry.substr(colon + 1), ", ");
        std::set<std::string> listed(methods.begin(), methods.end());
        // Repeated entries for a user narrow the set and never widen it: "ann:a,b" followed by
        // "ann:b,c" leaves only b.
        if (existed) {
            std::set<std::string> both;
            for (const std::string& method : listed) {
                if (allowed.count(method)) both.insert(method);
            }
            listed = std::move(both);
        }
        allowed = std::move(listed);
    }

    // One handler for both paths; the path after the prefix names the
    // wallet, which commands read from the request's URI.
    auto handler = [&context](HTTPRequest* req, const std::string&) {
        return HandleJsonRpcRequest(context, req);
    };
    AddHttpPathHandler("/", true, handler);
    g_wallet_endpoint_registered = wallet_supported;
    if (wallet_supported) AddHttpPathHandler("/wallet/", false, handler);

    event_base* eventBase = HttpEventBase();
    // The event loop must already exist when this function runs, because the timers are created on
    // it.
    assert(eventBase);
    g_http_rpc_timer_interface = std::make_unique<HTTPRPCTimerInterface>(eventBase);
    ReplaceRpcTimerInterface(g_http_rpc_timer_interface.get());
    return true;
}

void HaltHttpRpc() { LogPrint(LogCategory::RPC, "Interrupting HTTP RPC server\n"); }

// The paths and exact-match flags must equal those used at registration. The wallet path is
// removed only if this server added it, and clearing the flag makes a repeated call skip it.
void ShutDownHttpRpc() {
    LogPrint(LogCategory::RPC, "Stopping HTTP RPC server\n");
    RemoveHttpPathHandler("/", true);
    if (g_wallet_endpoint_registered) RemoveHttpPathHandler("/wallet/", false);
    g_wallet_endpoint_registered = false;
    if (g_http_rpc_timer_interface) {
        // Deregistering comes first, so the RPC side never holds a pointer to a destroyed
        // interface. The null check covers a stop without a completed start.
        RemoveRpcTimerInterface(g_http_rpc_timer_interface.get());
        g_http_rpc_timer_interface.reset();
    }
}

// Returns a timer that is already running, allocated with new. Nothing here keeps the pointer, so
// deleting it is up to the caller.
RPCTimerBase* HTTPRPCTimerInterface::CreateTimer(std::function<void()> func, int64_t millis) {
    return new HTTPRPCTimer(m_base, std::move(func), millis);
}
