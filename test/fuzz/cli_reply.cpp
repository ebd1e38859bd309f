// The command-line client's reading of what the node sent: any status and
// body, as a single call's reply or as the -getinfo batch, gives an outcome
// whose status and texts agree (a failure says why on standard error and
// prints nothing else), never a crash or an exception.
//
// Input: one byte choosing the exchange (its low three bits the status,
// the next bit a batch, the next two a failed exchange), then the body.
#include <cli/getinfo.h>
#include <cli/reply.h>

#include <cassert>
#include <cstdint>
#include <string>

namespace {

const int STATUSES[8] = {200, 401, 403, 404, 500, 503, 0, 204};

void CheckAgrees(const ClientOutcome& outcome) {
    if (outcome.status == ClientStatus::OK) {
        assert(outcome.err.empty());
    } else {
        assert(outcome.out.empty());
        assert(!outcome.err.empty() && outcome.err.back() == '\n');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t choice = data[0];
    HttpExchange exchange;
    exchange.status = STATUSES[choice & 7];
    const bool batch = (choice >> 3) & 1;
    switch ((choice >> 4) & 3) {
        case 1:
            exchange.failure = HttpExchange::Failure::NO_CONNECTION;
            exchange.reason = "EOF reached";
            break;
        case 2:
            exchange.failure = HttpExchange::Failure::TIMEOUT;
            break;
        default:
            break;
    }
    exchange.body.assign(reinterpret_cast<const char*>(data + 1), size - 1);

    const ReplyReading reading = ReadReply(exchange, "127.0.0.1:19443", 900, batch);
    if (reading.failure) {
        assert(reading.failure->status != ClientStatus::OK);
        CheckAgrees(*reading.failure);
        return 0;
    }
    assert(batch ? reading.json.isArray() : reading.json.isObject());
    const ClientOutcome outcome =
        batch ? GetinfoOutcome(reading.json, (choice >> 6) & 1) : CallReplyOutcome(reading.json);
    CheckAgrees(outcome);
    return 0;
}
