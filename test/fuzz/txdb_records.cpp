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

// Reads `target` from exactly the bytes given (or fewer); false when they do
// not decode.
template <typename T>
bool Decodes(const std::vector<unsigned char>& bytes, T& target) {
    CDataStream s(bytes, SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    try {
        s >> target;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    return true;
}

template <typename T>
std::vector<unsigned char> Written(const T& value) {
    CDataStream s(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
    s << value;
    return {s.begin(), s.end()};
}

void CoinRecordRoundTrip(const std::vector<unsigned char>& bytes) {
    Coin coin;
    CoinRecord<Coin> record{coin};
    if (!Decodes(bytes, record)) return;
    assert(coin.nHeight < (1U << 30));
    assert(coin.out.scriptPubKey.size() <= MAX_SCRIPT_BYTES || coin.out.scriptPubKey.size() == 1);
    Coin back;
    CoinRecord<Coin> again{back};
    const std::vector<unsigned char> written = Written(AsCoinRecord(coin));
    assert(Decodes(written, again));
    assert(back.nHeight == coin.nHeight && back.fCoinBase == coin.fCoinBase &&
           back.fPegOut == coin.fPegOut && back.out.scriptPubKey == coin.out.scriptPubKey);
    // Packed amounts that no coin holds unpack with wrapping arithmetic and
    // need not survive another round; stored coins are in the money range.
    if (MoneyRange(coin.out.nValue)) {
        assert(back.out.nValue == coin.out.nValue);
        assert(Written(AsCoinRecord(back)) == written);
    }
}

void LegacyRecord(const std::vector<unsigned char>& bytes) {
    LegacyCoinsRecord record;
    if (!Decodes(bytes, record)) return;
    // Two outputs from the header code and eight per bitmap byte read.
    assert(record.vout.size() >= 2 && (record.vout.size() - 2) % 8 == 0);
    assert(record.vout.size() <= 2 + 8 * bytes.size());
    // The upgrade stores each output as a coin record: its height comes
    // back as it was, never as a peg-out coin of another height.
    for (const CTxOut& out : record.vout) {
        if (out.IsNull() || IsUnspendableScript(out.scriptPubKey)) continue;
        const Coin coin(out, static_cast<int>(record.height), record.coinbase, false);
        Coin back;
        CoinRecord<Coin> again{back};
        assert(Decodes(Written(AsCoinRecord(coin)), again));
        assert(back.nHeight == record.height && back.IsCoinBase() == record.coinbase &&
               !back.IsPegOut());
    }
}

// Decodes a T; what decodes writes bytes that read back to the same bytes.
template <typename T>
void RoundTrip(const std::vector<unsigned char>& bytes, void (*check)(const T&)) {
    T record;
    if (!Decodes(bytes, record)) return;
    check(record);
    const std::vector<unsigned char> written = Written(record);
    T back;
    assert(Decodes(written, back));
    assert(Written(back) == written);
}

void CheckIndexRecord(const BlockIndexRecord& record) {
    assert(((record.nStatus & BLOCK_MWEB_STORED) != 0) == (record.mweb_header != nullptr));
}

void CheckFileInfo(const CBlockFileInfo& info) { (void)info.ToString(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<unsigned char> bytes(data + 1, data + size);
    switch (data[0] % 4) {
        case 0:
            CoinRecordRoundTrip(bytes);
            break;
        case 1:
            LegacyRecord(bytes);
            break;
        case 2:
            RoundTrip<BlockIndexRecord>(bytes, CheckIndexRecord);
            break;
        case 3:
            RoundTrip<CBlockFileInfo>(bytes, CheckFileInfo);
            break;
    }
    return 0;
}
