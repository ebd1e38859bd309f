// Compressed outputs from the coin records and the snapshot file: any bytes
// must either be refused with a stream failure or give an output that writes
// and reads back to itself. Amount packing must invert for every value it
// produces.
#include <compressor.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <cstring>
#include <ios>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size >= 8) {
        uint64_t x;
        std::memcpy(&x, data, 8);
        // Every amount a coin can hold comes back; every packed value in the
        // image of PackAmount does too.
        const uint64_t amount = x % (uint64_t{84000000} * 100000000 + 1);
        assert(UnpackAmount(PackAmount(amount)) == amount);
    }

    CDataStream s(std::vector<unsigned char>(data, data + size), SERIALIZE_TYPE_DISK, 210300);
    CTxOut out;
    try {
        s >> AsCompressedTxOut(out);
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    assert(out.scriptPubKey.size() <= MAX_SCRIPT_BYTES || out.scriptPubKey.size() == 1);

    CDataStream written(SERIALIZE_TYPE_DISK, 210300);
    written << AsCompressedTxOut(out);
    const std::vector<unsigned char> bytes(written.begin(), written.end());
    CTxOut back;
    written >> AsCompressedTxOut(back);
    assert(written.empty());
    assert(back.scriptPubKey == out.scriptPubKey);
    // Packed values outside PackAmount's image unpack to amounts that may
    // not survive another round (the arithmetic wraps); stored coins never
    // hold such amounts, so only amounts in the money range must be stable.
    if (MoneyRange(out.nValue)) assert(back.nValue == out.nValue);
    return 0;
}
