// One JSON-RPC call in memory (JSONRPCRequest), the reply and error objects
// every door of the RPC server writes, the error codes of the RPC layer, and
// the authentication cookie that local clients read instead of a password.
//
// Errors: commands fail by throwing the error object itself (a UniValue
// made by MakeRpcErrorObject); the command table and the HTTP handler catch
// it and turn it into a reply. ReadFromJson throws such objects (-32600);
// SortBatchReplies throws std::runtime_error. The builders never fail.
//
// Thread safety: no shared state here except the cookie file; a request
// belongs to one thread at a time. The cookie functions run on the start-up
// and shutdown thread.

#ifndef TARNVALE_RPC_REQUEST_H
#define TARNVALE_RPC_REQUEST_H

#include <fs.h>
#include <univalue.h>
#include <util/ref.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ArgsManager;

// Codes of the error objects. The HTTP handler maps -32600 to status 400,
// -32601 to 404 and every other code to 500.
enum RpcErrorCode {
    RPC_INVALID_REQUEST = -32600,
    RPC_METHOD_NOT_FOUND = -32601,
    RPC_INVALID_PARAMS = -32602,
    RPC_INTERNAL_ERROR = -32603,
    RPC_PARSE_ERROR = -32700,

    RPC_MISC_ERROR = -1,
    RPC_TYPE_ERROR = -3,
    RPC_INVALID_ADDRESS_OR_KEY = -5,
    RPC_INVALID_PARAMETER = -8,
    RPC_CLIENT_SHUTTING_DOWN = -9,  // "Shutting down"
    RPC_WALLET_NOT_FOUND = -18,
    RPC_VERIFY_ERROR = -25,
    RPC_VERIFY_REJECTED = -26,
    RPC_VERIFY_ALREADY_IN_CHAIN = -27,
    RPC_IN_WARMUP = -28,
    RPC_DESERIALIZATION_ERROR = -22,
    RPC_DATABASE_ERROR = -20,
    RPC_CLIENT_NODE_ALREADY_ADDED = -23,
    RPC_CLIENT_NODE_NOT_ADDED = -24,
    RPC_CLIENT_NODE_NOT_CONNECTED = -29,
    RPC_CLIENT_INVALID_IP_OR_SUBNET = -30,
    RPC_CLIENT_P2P_DISABLED = -31,
    RPC_CLIENT_MEMPOOL_DISABLED = -33,
    RPC_CLIENT_NODE_CAPACITY_REACHED = -34,
};

// One call. Made from a context alone: id and params null, strings empty.
// Copies carry every field, the context reference included.
class JSONRPCRequest {
public:
    explicit JSONRPCRequest(const util::Ref& context_in) : context(context_in) {}

    UniValue id;
    std::string strMethodName;
    UniValue params;
    bool fHelp{false};
    std::string strRequestUri;
    std::string strAuthUser;
    std::string strPeerAddress;
    // The JSON text the call was read from (its whole body, a batch's too)
    // where a door read one (HTTP), else empty; for commands that must know
    // how a parameter was written (ParamSourceText). A view: valid while
    // the call runs, as the door keeps the text until it has answered.
    std::string_view strRequestText;
    // In a batch, the call's place in it: the body's member the call is.
    std::optional<size_t> batchIndex;
    const util::Ref& context;

    // Fills id (first, so that later errors carry it), strMethodName and
    // params from one call object, and logs the call under "rpc". Members
    // other than "id", "method" and "params" are ignored.
    // Throws: the -32600 error objects "Invalid Request object", "Missing
    // method", "Method must be a string", "Params must be an array or
    // object"; fields set by earlier steps stay set.
    void ReadFromJson(const UniValue& request);

    // A copy with all fields, the context reference included (the
    // reference member makes the class non-assignable, not non-copyable).
    JSONRPCRequest(const JSONRPCRequest&) = default;
    JSONRPCRequest& operator=(const JSONRPCRequest&) = delete;
    // Parameters carry passphrases and keys (walletpassphrase,
    // encryptwallet, importprivkey...): every request, each copy included,
    // wipes the texts of its own parameters when it ends.
    ~JSONRPCRequest();
};

// Overwrites with zeros, in place, the text of every string and number in
// `value` and below it (member names stay), so that a secret it held is
// not left in freed memory. The value must not be an object defined const;
// it keeps its shape, with texts of zeros.
void WipeJsonTexts(const UniValue& value) noexcept;

// {"code": code, "message": message}.
UniValue MakeRpcErrorObject(int code, const std::string& message);
// {"result", "error", "id"}: "result" is null unless `error` is null.
UniValue MakeRpcReplyObject(const UniValue& result, const UniValue& error, const UniValue& id);
// The reply object written compactly, then "\n".
std::string MakeRpcReplyText(const UniValue& result, const UniValue& error, const UniValue& id);
// The client's call object {"method", "params", "id"}.
UniValue MakeRpcRequestObject(const std::string& method, const UniValue& params,
                              const UniValue& id);

// Puts the replies of a batch into the slots their integer ids name.
// Returns: one slot per element; slots no reply named stay null, a later
// reply with the same id replaces an earlier one.
// Throws: std::runtime_error "Batch must be an array", "Batch member must be
// an object", "Batch member id is larger than batch size" (also for a
// negative id), and the value library's error for a non-integer id.
std::vector<UniValue> SortBatchReplies(const UniValue& replies);

// --- The authentication cookie ---

// The user name of the cookie's credentials.
extern const char* const COOKIE_AUTH_USER;  // "__cookie__"
// The default of "-rpccookiefile".
extern const char* const COOKIE_AUTH_FILE_NAME;  // ".cookie"

// Registers "-rpccookiefile", "-rpcuser" and "-rpcpassword" (the last two
// sensitive), the credentials the server accepts and a client sends.
void RegisterRpcCredentialOptions(ArgsManager& args);

// "-rpccookiefile" (default ".cookie"), with ".tmp" appended when
// `temporary`, made absolute against the network's data directory.
fs::path AuthCookiePath(bool temporary = false);

// Writes a new cookie "__cookie__:" + 64 lower-case hex digits of 32 random
// bytes, without a line end, to the cookie file. The file is created new,
// readable only by its owner: a stale temporary file is removed, the
// temporary is created exclusively without following a symbolic link, its
// data is synced, and it is renamed over the cookie file (a rename replaces
// a link planted at the cookie's name, never writes through it).
// Returns: true and the cookie in *cookie_out (when given); false after
// logging "Unable to open cookie authentication file %s for writing" or
// "Unable to rename cookie authentication file %s to %s". The cookie itself
// is never logged.
[[nodiscard]] bool WriteAuthCookie(std::string* cookie_out);

// The first line of the cookie file, for a client.
// Returns: false when the file cannot be opened.
[[nodiscard]] bool ReadAuthCookie(std::string* cookie_out);

// Removes the cookie file; a missing file is fine. A file-system error is
// logged ("DeleteAuthCookie: Unable to remove random auth cookie file: %s"),
// never thrown.
void DeleteAuthCookie();

#endif  // TARNVALE_RPC_REQUEST_H
