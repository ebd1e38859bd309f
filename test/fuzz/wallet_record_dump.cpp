// The record dump's reader (createfromdump's input) over arbitrary bytes: a
// refusal names a line the text has (or the one after its last) and leaves
// no records; a dump it takes is written back as a text it takes again with
// the same format and the same records, keys never twice nor empty.
#include <wallettool/record_dump.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <set>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const unsigned char> text(data, size);
    WalletDump dump;
    DumpReadError error;
    const size_t lines = static_cast<size_t>(std::count(data, data + size, '\n'));
    if (!ReadWalletDump(text, dump, error)) {
        assert(error.line >= 1 && error.line <= lines + 1);
        assert(!error.reason.empty());
        assert(dump.records.empty());
        return 0;
    }
    assert(size > 0 && data[size - 1] == '\n');
    assert(dump.records.size() + 3 == lines);
    std::set<WipedByteVector> keys;
    for (const WalletFileRecord& record : dump.records) {
        assert(!record.key.empty());
        assert(keys.insert(record.key).second);
    }
    WipedByteVector written;
    WriteWalletDump(dump, written);
    WalletDump again;
    assert(ReadWalletDump(written, again, error));
    assert(again.format == dump.format);
    assert(again.records.size() == dump.records.size());
    for (size_t i = 0; i < dump.records.size(); ++i) {
        assert(again.records[i].key == dump.records[i].key);
        assert(again.records[i].value == dump.records[i].value);
    }
    return 0;
}
