// Stored payment requests ("rr" destination data of a wallet file): the
// reader never fails other than by its stream error, and whatever it reads
// writes back to a value that reads back the same.
#include <qt/recentrequeststablemodel.h>
#include <streams.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" void TarnvaleFuzzSetUp() {}

namespace {

void AssertSame(const RecentRequestRecord& a, const RecentRequestRecord& b) {
    assert(a.version == b.version);
    assert(a.id == b.id);
    assert(a.date == b.date);
    assert(a.recipient.version == b.recipient.version);
    assert(a.recipient.address == b.recipient.address);
    assert(a.recipient.label == b.recipient.label);
    assert(a.recipient.amount == b.recipient.amount);
    assert(a.recipient.message == b.recipient.message);
    assert(a.recipient.paymentRequest == b.recipient.paymentRequest);
    assert(a.recipient.merchant == b.recipient.merchant);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    RecentRequestRecord record;
    try {
        record = ParseRequestRecord(value);
    } catch (const StreamFailure&) {
        return 0;
    }
    const std::string written = SerializeRequestRecord(record);
    const RecentRequestRecord again = ParseRequestRecord(written);
    AssertSame(record, again);
    // Texts that were valid UTF-8 come back byte for byte.
    assert(SerializeRequestRecord(again) == written);
    return 0;
}
