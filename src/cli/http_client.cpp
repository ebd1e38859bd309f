#include <cli/http_client.h>
#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <util/strencodings.h>

#include <algorithm>
#include <memory>

namespace {

// libevent takes the limit as an int of seconds; "none" is five years.
constexpr int64_t NO_TIMEOUT_SECONDS = 5 * 31556952;

struct ExchangeState {
    HttpExchange result;
    bool error_seen{false};
    evhttp_request_error error{EVREQ_HTTP_EOF};
    // Whether the connection was made. The error callback cannot tell: a
    // refused connect reaches the reply callback without it, but another
    // failed connect (unreachable, say) brings it with EVREQ_HTTP_EOF just
    // as a closed connection does. libevent calls the close callback only
    // for a connection that it had seen connected (past its connecting
    // state), and before it reports a failure.
    bool connected{false};
};

const char* ErrorWords(evhttp_request_error error) {
    switch (error) {
        case EVREQ_HTTP_TIMEOUT:
            return "timeout reached";
        case EVREQ_HTTP_EOF:
            return "EOF reached";
        case EVREQ_HTTP_INVALID_HEADER:
            return "error while reading header, or invalid header";
        case EVREQ_HTTP_BUFFER_ERROR:
            return "error encountered while reading or writing";
        case EVREQ_HTTP_REQUEST_CANCEL:
            return "request was canceled";
        case EVREQ_HTTP_DATA_TOO_LONG:
            return "response body is larger than allowed";
    }
    return "unknown error";
}

void OnError(evhttp_request_error error, void* arg) {
    auto* state = static_cast<ExchangeState*>(arg);
    state->error_seen = true;
    state->error = error;
}

void OnClose(evhttp_connection* /*connection*/, void* arg) {
    static_cast<ExchangeState*>(arg)->connected = true;
}

void OnReply(evhttp_request* req, void* arg) {
    auto* state = static_cast<ExchangeState*>(arg);
    HttpExchange& result = state->result;
    // A failed exchange comes without a request, or with one whose status
    // is 0, after OnError has named the failure (or without it, for some
    // connections that could not be made).
    const int code = req ? evhttp_request_get_response_code(req) : 0;
    if (code == 0) {
        if (!state->connected) {
            result.failure = HttpExchange::Failure::NO_CONNECTION;
        } else if (state->error_seen && state->error == EVREQ_HTTP_TIMEOUT) {
            result.failure = HttpExchange::Failure::TIMEOUT;
        } else if (state->error_seen && (state->error == EVREQ_HTTP_INVALID_HEADER ||
                                         state->error == EVREQ_HTTP_DATA_TOO_LONG)) {
            result.failure = HttpExchange::Failure::NOT_HTTP;
        } else {
            result.failure = HttpExchange::Failure::CONNECTION_LOST;
        }
        if (state->error_seen) result.reason = ErrorWords(state->error);
        return;
    }
    result.status = code;
    evbuffer* const input = evhttp_request_get_input_buffer(req);
    result.body.resize(evbuffer_get_length(input));
    if (!result.body.empty()) evbuffer_copyout(input, result.body.data(), result.body.size());
}

struct BaseDeleter {
    void operator()(event_base* base) const { event_base_free(base); }
};
struct ConnectionDeleter {
    void operator()(evhttp_connection* connection) const { evhttp_connection_free(connection); }
};

}  // namespace

HttpExchange PostOnce(const HttpPost& post) {
    ExchangeState state;
    const auto fail = [&](const char* reason) {
        state.result.failure = HttpExchange::Failure::NO_CONNECTION;
        state.result.reason = reason;
        return state.result;
    };
    const std::unique_ptr<event_base, BaseDeleter> base(event_base_new());
    if (!base) return fail("cannot create an event loop");
    const std::unique_ptr<evhttp_connection, ConnectionDeleter> connection(
        evhttp_connection_base_new(base.get(), nullptr, post.host.c_str(), post.port));
    if (!connection) return fail("cannot create a connection");
    const int64_t timeout = post.timeout_seconds > 0
                                ? std::min(post.timeout_seconds, NO_TIMEOUT_SECONDS)
                                : NO_TIMEOUT_SECONDS;
    evhttp_connection_set_timeout(connection.get(), static_cast<int>(timeout));
    evhttp_connection_set_closecb(connection.get(), OnClose, &state);

    // Owned by the connection once made; freed by libevent after OnReply.
    evhttp_request* const req = evhttp_request_new(OnReply, &state);
    if (!req) return fail("cannot create a request");
    evhttp_request_set_error_cb(req, OnError);
    evkeyvalq* const headers = evhttp_request_get_output_headers(req);
    const std::string host =
        post.host.find(':') != std::string::npos ? "[" + post.host + "]" : post.host;
    evhttp_add_header(headers, "Host", host.c_str());
    evhttp_add_header(headers, "Connection", "close");
    evhttp_add_header(headers, "Content-Type", "application/json");
    evhttp_add_header(headers, "Authorization",
                      ("Basic " + ToBase64FromString(post.credentials)).c_str());
    evbuffer_add(evhttp_request_get_output_buffer(req), post.body.data(), post.body.size());
    if (evhttp_make_request(connection.get(), req, EVHTTP_REQ_POST, post.path.c_str()) != 0) {
        return fail("cannot send the request");
    }
    event_base_dispatch(base.get());
    return state.result;
}
