/*
 * Builds the JSON objects of calls, replies and errors, fills a request from one call object, and
 * manages the cookie file that local clients log in with. ReadFromJson turns client data into a
 * JSONRPCRequest, whose destructor later wipes the parameter texts through WipeJsonTexts. The
 * cookie functions share only a path, which AuthCookiePath derives from the options on each call,
 * so "-rpccookiefile" must be set before the first of them and stay the same until
 * DeleteAuthCookie has run.
 */
#include <fcntl.h>
#include <lockedpool.h>
#include <logging.h>
#include <random.h>
#include <rpc/request.h>
#include <sys/stat.h>
#include <unistd.h>
#include <util/datadir.h>
#include <util/files.h>
#include <util/strencodings.h>
#include <util/system.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

const char* const COOKIE_AUTH_USER = "__cookie__";
const char* const COOKIE_AUTH_FILE_NAME = ".cookie";

UniValue MakeRpcErrorObject(int code, const std::string& message) {
    UniValue error(UniValue::VOBJ);
    error.pushKV("code", code);
    error.pushKV("message", message);
    return error;
}

UniValue MakeRpcReplyObject(const UniValue& result, const UniValue& error, const UniValue& id) {
    UniValue reply(UniValue::VOBJ);
    reply.pushKV("result", error.isNull() ? result : NullUniValue);
    reply.pushKV("error", error);
    reply.pushKV("id", id);
    return reply;
}

std::string MakeRpcReplyText(const UniValue& result, const UniValue& error, const UniValue& id) {
    return MakeRpcReplyObject(result, error, id).write() + "\n";
}

UniValue MakeRpcRequestObject(const std::string& method, const UniValue& params,
                              const UniValue& id) {
    UniValue request(UniValue::VOBJ);
    request.pushKV("method", method);
    request.pushKV("params", params);
    request.pushKV("id", id);
    return request;
}

std::vector<UniValue> SortBatchReplies(const UniValue& replies) {
    if (!replies.isArray()) throw std::runtime_error("Batch must be an array");
    const size_t count = replies.size();
    // The slots start as null values, which is what an unnamed id leaves behind. Two replies that
    // both carry id 1 leave slot 0 null and slot 1 with the later one.
    std::vector<UniValue> sorted(count);
    for (size_t i = 0; i < count; ++i) {
        const UniValue& reply = replies[i];
        if (!reply.isObject()) throw std::runtime_error("Batch member must be an object");
        // A negative id, widened and taken as unsigned, is never below count.
        const int64_t id = find_value(reply, "id").get_int();
        if (static_cast<uint64_t>(id) >= count) {
            throw std::runtime_error("Batch member id is larger than batch size");
        }
        sorted[static_cast<size_t>(id)] = reply;
    }
    return sorted;
}

void WipeJsonTexts(const UniValue& value) noexcept {
    // The objects are the caller's own, never defined const: writing through
    // the library's const access is writing to them.
    const std::string& text = value.getValStr();
    // The text is reached by reference, so the original bytes are overwritten, not a copy, and the
    // length stays as it was.
    if (!text.empty()) CleanseMemory(const_cast<char*>(text.data()), text.size());
    if (!value.isArray() && !value.isObject()) return;
    for (const UniValue& child : value.getValues()) WipeJsonTexts(child);
}

// Members are destroyed after this body, so params is still whole here.
JSONRPCRequest::~JSONRPCRequest() { WipeJsonTexts(params); }

void JSONRPCRequest::ReadFromJson(const UniValue& request) {
    if (!request.isObject()) {
        throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Invalid Request object");
    }
    // find_value gives null for an absent key, so a call without an id is answered with a null
    // one.
    id = find_value(request, "id");

    const UniValue& method = find_value(request, "method");
    if (method.isNull()) throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Missing method");
    if (!method.isStr()) {
        throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Method must be a string");
    }
    strMethodName = method.get_str();
    // The method name is client text and passes through KeepSafeCharacters before it reaches the
    // log; the peer address is written only when g_log_ips is set.
    if (g_log_ips) {
        LogPrint(LogCategory::RPC, "ThreadRPCServer method=%s user=%s peeraddr=%s\n",
                 KeepSafeCharacters(strMethodName), strAuthUser, strPeerAddress);
    } else {
        LogPrint(LogCategory::RPC, "ThreadRPCServer method=%s user=%s\n",
                 KeepSafeCharacters(strMethodName), strAuthUser);
    }

    const UniValue& value = find_value(request, "params");
    // An object is kept as it is; ExecuteCommand later puts its members in positional order.
    if (value.isArray() || value.isObject()) {
        params = value;
    } else if (value.isNull()) {
        // An absent "params" and an explicit null both become an empty array, so the command sees
        // a positional call without arguments.
        params = UniValue(UniValue::VARR);
    } else {
        throw MakeRpcErrorObject(RPC_INVALID_REQUEST, "Params must be an array or object");
    }
}

// --- Cookie ---

void RegisterRpcCredentialOptions(ArgsManager& args) {
    args.RegisterOption("-rpccookiefile=<loc>",
                        "Location of the auth cookie. Relative paths will be prefixed by a "
                        "net-specific datadir location. (default: data dir)",
                        OPTION_ANY, CAT_RPC);
    args.RegisterOption("-rpcpassword=<pw>", "Password for JSON-RPC connections",
                        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
    args.RegisterOption("-rpcuser=<user>", "Username for JSON-RPC connections",
                        OPTION_ANY | OPTION_SENSITIVE, CAT_RPC);
}

fs::path AuthCookiePath(bool temporary) {
    std::string name = gArgs.GetStringArg("-rpccookiefile", COOKIE_AUTH_FILE_NAME);
    // The suffix is added before the path is resolved, so the temporary lies in the cookie's own
    // directory, where a rename can replace the cookie in one step.
    if (temporary) name += ".tmp";
    return ResolvePathInDataDir(fs::PathFromString(name), /*net_specific=*/true);
}

namespace {

// Writes all of `text` to `fd`, resuming after interruptions.
bool WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // write may accept fewer bytes than asked: if 50 of 75 are taken, the next round starts at
        // offset 50 with 25 left.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // EINTR means that nothing was written, so the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool WriteAuthCookie(std::string* cookie_out) {
    unsigned char secret[32];
    GetRandomBytes(secret, sizeof(secret));
    // The length is fixed at 75 characters: 10 for the user name, 1 for the colon and 64 for the
    // hex digits.
    const std::string cookie = std::string(COOKIE_AUTH_USER) + ":" + BytesToHex(secret);

    const fs::path temp_path = AuthCookiePath(true);
    const fs::path cookie_path = AuthCookiePath(false);
    // A leftover temporary (or a link planted there) goes first: unlink
    // removes a link itself, and O_EXCL with O_NOFOLLOW then refuses
    // anything that reappears at the name instead of writing through it.
    ::unlink(temp_path.c_str());
    // The mode is given at creation, so there is no moment at which other users could open the
    // file.
    const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          S_IRUSR | S_IWUSR);
    if (fd < 0) {
        LogPrintf("Unable to open cookie authentication file %s for writing\n",
                  fs::PathToString(temp_path));
        return false;
    }
    // The data is synced before the rename, so that after a crash the cookie's name does not lead
    // to contents that never reached the disk.
    const bool written = WriteAll(fd, cookie) && ::fsync(fd) == 0;
    // Kept apart from the test above so that the descriptor is closed after a failed write too;
    // close can itself report a write error.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp_path.c_str());
        LogPrintf("Unable to write cookie authentication file %s\n", fs::PathToString(temp_path));
        return false;
    }
    if (!RenameReplacing(temp_path, cookie_path)) {
        LogPrintf("Unable to rename cookie authentication file %s to %s\n",
                  fs::PathToString(temp_path), fs::PathToString(cookie_path));
        return false;
    }
    LogPrintf("Generated RPC authentication cookie %s\n", fs::PathToString(cookie_path));
    // Set only after the rename, so a false return leaves the caller's string untouched.
    if (cookie_out) *cookie_out = cookie;
    return true;
}

bool ReadAuthCookie(std::string* cookie_out) {
    std::ifstream file(AuthCookiePath(false));
    if (!file.is_open()) return false;
    std::string cookie;
    // The result tells only whether the file opened: an empty file gives true and an empty string.
    std::getline(file, cookie);
    if (cookie_out) *cookie_out = cookie;
    return true;
}

void DeleteAuthCookie() {
    try {
        // remove reports a missing file by its return value; other failures throw and are caught
        // here, so that StopRPC can go on to its stopped slots.
        fs::remove(AuthCookiePath(false));
    } catch (const fs::filesystem_error& e) {
        LogPrintf("%s: Unable to remove random auth cookie file: %s\n", "DeleteAuthCookie",
                  fsbridge::DescribeFileSystemError(e));
    }
}
