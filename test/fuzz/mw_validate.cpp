// Extension-block transactions from peer bytes through the full consensus
// check: whatever the bytes, reading refuses them with the stream's error
// or validation returns or throws ValidationException. Any other exception
// escapes and fails the target, as an assertion does.
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/Transaction.h>
#include <serialize.h>
#include <streams.h>

#include <cstdint>
#include <ios>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDataStream s(std::span<const uint8_t>(data, size), SERIALIZE_TYPE_NETWORK, 70017);
    mw::Transaction::CPtr tx;
    try {
        tx = mw::Transaction::Read(s);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    try {
        ValidateMwebTransaction(*tx);
    } catch (const ValidationException&) {
    }
    return 0;
}
