// Request bodies as the RPC doors read them: the reader that leaves no copy
// of a string in freed memory accepts exactly the texts UniValue::read
// accepts, gives the same tree (kinds, texts, member names and their order)
// and refuses the rest leaving a null value, never crashing.
#include <rpc/json_reader.h>
#include <univalue.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    UniValue expected;
    const bool accepted = expected.read(text);
    UniValue read(UniValue::VARR);
    if (ReadJsonWithoutCopies(text, read) != accepted) std::abort();
    if (!accepted) {
        if (!read.isNull()) std::abort();
        return 0;
    }
    if (read.getType() != expected.getType() || read.write() != expected.write()) std::abort();
    return 0;
}
