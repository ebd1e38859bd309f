// The records of the chain-state and block-tree databases as they come off
// the disk: a coin record, a legacy per-transaction record, a block-index
// record and a block-file record. The first byte picks the record. Any bytes
// must be refused with a stream failure or decode to a record that writes
// and reads back to itself.
#include <streams.h>
#include <txdb.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

CDataStream Stream(const uint8_t* data, size_t size) {
    return CDataStream(std::vector<unsigned char>(data, data + size), SERIALIZE_TYPE_DISK,
                       DBWRAPPER_CLIENT_VERSION);
}

template <typename T>
std::vector<unsigned char> Written(const T& value) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << value;
    return {s.begin(), s.end()};
}

void CoinRecordRoundTrip(const uint8_t* data, size_t size) {
    CDataStream s = Stream(data, size);
    Coin coin;
    try {
        CoinRecord<Coin> record{coin};
        s >> record;
    } catch (const std::ios_base::failure&) {
        return;
    }
    assert(coin.nHeight < (1U << 30));
    assert(coin.out.scriptPubKey.size() <= MAX_SCRIPT_BYTES || coin.out.scriptPubKey.size() == 1);
    CDataStream again(Written(AsCoinRecord(coin)), SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    Coin back;
    CoinRecord<Coin> record{back};
    again >> record;
    assert(again.empty());
    assert(back.nHeight == coin.nHeight && back.fCoinBase == coin.fCoinBase &&
           back.fPegOut == coin.fPegOut && back.out.scriptPubKey == coin.out.scriptPubKey);
    if (MoneyRange(coin.out.nValue)) assert(back.out.nValue == coin.out.nValue);
}

void LegacyRecord(const uint8_t* data, size_t size) {
    CDataStream s = Stream(data, size);
    LegacyCoinsRecord record;
    try {
        s >> record;
    } catch (const std::ios_base::failure&) {
        return;
    }
    // Two outputs from the header code and eight per bitmap byte read.
    assert(record.vout.size() >= 2 && (record.vout.size() - 2) % 8 == 0);
    assert(record.vout.size() <= 2 + 8 * size);
}

void BlockIndexRoundTrip(const uint8_t* data, size_t size) {
    CDataStream s = Stream(data, size);
    BlockIndexRecord record;
    try {
        s >> record;
    } catch (const std::ios_base::failure&) {
        return;
    }
    assert(((record.nStatus & BLOCK_MWEB_STORED) != 0) == (record.mweb_header != nullptr));
    const std::vector<unsigned char> bytes = Written(record);
    CDataStream again(bytes, SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    BlockIndexRecord back;
    again >> back;
    assert(again.empty());
    assert(Written(back) == bytes);
    assert(back.header.GetHash() == record.header.GetHash());
}

void FileInfoRoundTrip(const uint8_t* data, size_t size) {
    CDataStream s = Stream(data, size);
    CBlockFileInfo info;
    try {
        s >> info;
    } catch (const std::ios_base::failure&) {
        return;
    }
    CDataStream again(Written(info), SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    CBlockFileInfo back;
    again >> back;
    assert(again.empty() && back == info);
    (void)info.ToString();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 4) {
        case 0:
            CoinRecordRoundTrip(data + 1, size - 1);
            break;
        case 1:
            LegacyRecord(data + 1, size - 1);
            break;
        case 2:
            BlockIndexRoundTrip(data + 1, size - 1);
            break;
        case 3:
            FileInfoRoundTrip(data + 1, size - 1);
            break;
    }
    return 0;
}
