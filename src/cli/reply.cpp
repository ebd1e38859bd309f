/*
 * Turns the raw result of one HTTP exchange into either a parsed JSON-RPC reply or a failure ready
 * to print, and a parsed reply into the client's output. ReadReply goes from the outside in:
 * transport failure, refused credentials, shape of the body, warm-up answer. Only a reply that
 * passes all of these is handed on as JSON, and CallReplyOutcome and ErrorOutcome rely on that
 * shape.
 */
#include <cli/reply.h>
#include <rpc/request.h>

#include <algorithm>

namespace {

// Bytes of a body that is not JSON-RPC shown in the message.
constexpr size_t BODY_EXCERPT = 200;

// Ends the message of a failure after which the node may have run the
// call: sent again, a payment could be made twice.
constexpr const char* MAY_HAVE_RUN =
    ".\n\nThe node may have run the call; it was not sent again. Check whether it took effect "
    "before sending it again.";

// Cuts first and replaces afterwards, so a multi-byte character split by the cut does no harm:
// each of its bytes becomes '?'. Line breaks are replaced too, which keeps the excerpt on one
// line. A body of 200 bytes is shown whole; one of 201 shows the first 200 and "...".
std::string Excerpt(const std::string& body) {
    std::string text = body.substr(0, BODY_EXCERPT);
    std::replace_if(
        text.begin(), text.end(), [](unsigned char c) { return c < 0x20 || c >= 0x7f; }, '?');
    return body.size() > BODY_EXCERPT ? text + "..." : text;
}

// Either key is enough and its value may be null, so {"result": null} passes.
bool IsReplyObject(const UniValue& value) {
    return value.isObject() && (value.exists("result") || value.exists("error"));
}

// A missing or null error has no "code", so find_value yields null and the answer is no. The code
// is compared as text, which avoids a number conversion that throws on a fraction or an
// out-of-range value.
bool IsWarmupReply(const UniValue& reply) {
    const UniValue& error = find_value(reply, "error");
    const UniValue& code = find_value(error, "code");
    return code.isNum() && code.getValStr() == std::to_string(RPC_IN_WARMUP);
}

}  // namespace

// A colon in the host is taken as the mark of an IPv6 address: "::1" with port 8332 gives
// "[::1]:8332", "localhost" gives "localhost:8332".
std::string AddressText(const std::string& host, uint16_t port) {
    const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return shown + ":" + std::to_string(port);
}

ReplyReading ReadReply(const HttpExchange& exchange, const std::string& address,
                       int64_t timeout_seconds, bool batch) {
    ReplyReading reading;
    // Returns a copy of `reading` as it is at that moment, so `transient` has to be set before the
    // call, as the NO_CONNECTION case does.
    const auto fail = [&](ClientStatus status, const std::string& message) {
        reading.failure = ClientOutcome::Failure(status, "error: " + message);
        return reading;
    };
    switch (exchange.failure) {
        case HttpExchange::Failure::NONE:
            break;
        case HttpExchange::Failure::NO_CONNECTION:
            reading.transient = true;
            return fail(ClientStatus::UNREACHABLE,
                        "Could not connect to the server " + address +
                            (exchange.reason.empty() ? "" : " (" + exchange.reason + ")") +
                            "\n\nMake sure the node (tarnvaled or tarnvale-qt) is running with "
                            "-server and that you are connecting to the correct RPC port.");
        case HttpExchange::Failure::CONNECTION_LOST:
            return fail(ClientStatus::CONNECTION_LOST,
                        "the connection to the server " + address + " ended before its reply" +
                            (exchange.reason.empty() ? "" : " (" + exchange.reason + ")") +
                            MAY_HAVE_RUN);
        case HttpExchange::Failure::TIMEOUT:
            return fail(ClientStatus::REPLY_TIMEOUT,
                        "no reply from the server " + address + " within " +
                            std::to_string(timeout_seconds) + " seconds (see -rpcclienttimeout)" +
                            MAY_HAVE_RUN);
        case HttpExchange::Failure::NOT_HTTP:
            return fail(ClientStatus::NOT_JSON_RPC, "the answer of the server " + address +
                                                        " is not an HTTP reply (" +
                                                        exchange.reason + ")");
    }
    // Refused credentials are handled before the body is parsed, so such an answer is reported as
    // AUTH whatever its body holds.
    if (exchange.status == 401) {
        return fail(ClientStatus::AUTH,
                    "Authorization failed: the server " + address +
                        " refused the credentials (incorrect rpcuser or rpcpassword, or the "
                        "cookie file of another run)");
    }
    if (exchange.status == 403) {
        return fail(ClientStatus::AUTH, "the server " + address +
                                            " does not allow this user the call (HTTP 403, "
                                            "see its -rpcwhitelist)");
    }
    UniValue json;
    bool shaped = json.read(exchange.body);
    // An empty array passes as a batch reply, since all_of is true for no elements; any_of below
    // is then false and the reading is not transient.
    if (shaped && batch) {
        shaped = json.isArray() &&
                 std::all_of(json.getValues().begin(), json.getValues().end(), IsReplyObject);
    } else if (shaped) {
        shaped = IsReplyObject(json);
    }
    if (!shaped) {
        return fail(ClientStatus::NOT_JSON_RPC,
                    "the reply of the server " + address + " is not JSON-RPC (HTTP status " +
                        std::to_string(exchange.status) + "): " + Excerpt(exchange.body));
    }
    // Computed while `json` still holds the reply; the move below empties it. In a batch one
    // warm-up answer marks the whole batch for sending again.
    reading.transient =
        batch ? std::any_of(json.getValues().begin(), json.getValues().end(), IsWarmupReply)
              : IsWarmupReply(json);
    reading.json = std::move(json);
    return reading;
}

// An error that is no object, such as a bare string "x", has neither member and is printed as
// error: "x". With code -5 and message "bad" the text is "error code: -5", "error message:" and
// "bad" on three lines.
ClientOutcome ErrorOutcome(const UniValue& error) {
    const UniValue& code = find_value(error, "code");
    const UniValue& message = find_value(error, "message");
    if (code.isNum() && message.isStr()) {
        return {
            ClientStatus::RPC_ERROR, "",
            "error code: " + code.getValStr() + "\nerror message:\n" + message.get_str() + "\n"};
    }
    return {ClientStatus::RPC_ERROR, "", "error: " + error.write() + "\n"};
}

// The error is looked at first, so a reply with both members set counts as failed. A successful
// reply may carry "error": null, which is why the value is tested and not the key's presence.
ClientOutcome CallReplyOutcome(const UniValue& reply) {
    const UniValue& error = find_value(reply, "error");
    if (!error.isNull()) return ErrorOutcome(error);
    const UniValue& result = find_value(reply, "result");
    if (result.isNull()) return {};
    if (result.isStr()) return {ClientStatus::OK, result.get_str() + "\n", ""};
    return {ClientStatus::OK, result.write(2) + "\n", ""};
}
