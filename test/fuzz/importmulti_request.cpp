// The reading of importmulti requests over arbitrary JSON: each request
// either reads into consistent import data with warnings that are strings,
// or fails with an RPC error of code -5 or -8 or the JSON library's type
// error; never a crash.
#include <chainparams.h>
#include <univalue.h>
#include <util/check.h>
#include <wallet/import_request.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)initialised;
    UniValue request;
    if (!request.read(std::string(reinterpret_cast<const char*>(data), size))) return 0;
    for (const bool descriptor : {false, true}) {
        ImportRequestData read;
        try {
            const UniValue warnings = descriptor ? GatherDescriptorRequest(request, read)
                                                 : GatherScriptRequest(request, read);
            for (const UniValue& warning : warnings.getValues()) assert(warning.isStr());
            if (!read.has_solving_data && !descriptor) {
                assert(read.public_keys.empty() && read.private_keys.empty());
            }
            for (const auto& [id, key] : read.private_keys) assert(key.IsValid());
        } catch (const UniValue& error) {
            const int code = find_value(error, "code").get_int();
            assert(code == -5 || code == -8);
        } catch (const NonFatalCheckError&) {
            assert(false);
        } catch (const std::runtime_error&) {
            // A key of the wrong JSON type.
        }
    }
    return 0;
}
