// JSON-RPC calls and batches from arbitrary JSON, read as the RPC doors read
// request bodies: reading a call, running it through the command table
// (named parameters included) and sorting reply batches must answer or
// refuse with an error object, never crash.
#include <rpc/json_reader.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <univalue.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace {

// "stop" sleeps for its wait; every other server command answers at once.
bool CallsStop(const UniValue& call) {
    return call.isObject() && find_value(call, "method").isStr() &&
           find_value(call, "method").get_str() == "stop";
}

const util::Ref& Context() {
    static const util::Ref context;
    return context;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
    UniValue value;
    if (!ReadJsonWithoutCopies(std::string_view(reinterpret_cast<const char*>(data), size),
                               value)) {
        return 0;
    }

    if (value.isObject()) {
        JSONRPCRequest request(Context());
        try {
            request.ReadFromJson(value);
            assert(request.params.isArray() || request.params.isObject());
            if (!CallsStop(value)) {
                const UniValue result = g_rpcCommandTable.Execute(request);
                (void)MakeRpcReplyText(result, NullUniValue, request.id);
            }
        } catch (const UniValue& error) {
            assert(find_value(error, "code").isNum());
            assert(find_value(error, "message").isStr());
            (void)MakeRpcReplyText(NullUniValue, error, request.id);
        }
    } else if (value.isArray()) {
        bool stop = false;
        for (size_t i = 0; i < value.size(); ++i) stop |= CallsStop(value[i]);
        if (!stop && value.size() <= 64) {
            const std::string replies = ExecuteJsonRpcBatch(JSONRPCRequest(Context()), value);
            UniValue parsed;
            assert(parsed.read(replies) && parsed.isArray() && parsed.size() == value.size());
        }
        try {
            const std::vector<UniValue> sorted = SortBatchReplies(value);
            assert(sorted.size() == value.size());
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
