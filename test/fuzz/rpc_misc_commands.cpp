// The utility and control commands over arbitrary JSON parameters: every
// call answers or fails with an error object or a standard exception the
// command table reports, never a crash. The input's first line names the
// command; the rest is the parameter array or object as JSON text.
#include <chainparams.h>
#include <key.h>
#include <lib/fuzz_rpc_call.h>
#include <node/node_context.h>
#include <pubkey.h>
#include <rpc/misc.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <util/ref.h>
#include <util/time.h>

#include <cassert>
#include <cstdint>
#include <exception>
#include <string>

namespace {

// A request that would derive more positions than this is skipped: a
// million derivations are correct but slow, not a fault.
constexpr int64_t MAX_POSITIONS = 1000;

bool Initialise() {
    SelectNetwork("regtest");
    StartEccSigning();
    VerifyContextRef::Acquire();
    RegisterMiscRpcTable(g_rpcCommandTable);
    EndRpcWarmup();
    return true;
}

bool TooManyPositions(const std::string& method, const UniValue& params) {
    if (method != "deriveaddresses" || !params.isArray() || params.size() < 2) return false;
    try {
        const auto [begin, end] = ParseRpcRange(params[1]);
        return end - begin >= MAX_POSITIONS;
    } catch (...) {
        return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = Initialise();
    (void)initialised;
    static NodeContext node;
    static const util::Ref context{node};

    testlib::FuzzRpcCall(context, {}, data, size, TooManyPositions);
    SetMockTimeSeconds(0);
    return 0;
}
