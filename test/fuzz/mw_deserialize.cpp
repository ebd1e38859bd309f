// Extension-block records read from peer, file and database bytes: each
// reader must refuse or produce a record that writes itself back. The first
// byte picks the record; the rest is its bytes.
#include <mw/exceptions/ValidationException.h>
#include <mw/models/block/Block.h>
#include <mw/models/block/BlockUndo.h>
#include <mw/models/block/Header.h>
#include <mw/models/chain/UTXO.h>
#include <mw/models/crypto/SerializableVec.h>
#include <mw/models/tx/Transaction.h>
#include <mw/models/wallet/Coin.h>
#include <mw/models/wallet/StealthAddress.h>
#include <serialize.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <span>
#include <vector>

namespace {

CDataStream StreamOf(std::span<const uint8_t> bytes) {
    return CDataStream(bytes, SERIALIZE_TYPE_NETWORK, 70017);
}

// Reads a T from `bytes`; on success checks that writing it gives back the
// bytes read (`exact`) or at least bytes that read back to the same record.
template <typename T, typename Read>
void RoundTrip(std::span<const uint8_t> bytes, Read read, bool exact) {
    CDataStream s = StreamOf(bytes);
    std::optional<T> value;
    try {
        value.emplace(read(s));
    } catch (const std::ios_base::failure&) {
        return;
    }
    // s.size() is what the reader left unread, so trailing bytes are allowed: with 100 bytes in
    // and 40 left, the first 60 are compared below.
    const size_t consumed = bytes.size() - s.size();
    const std::vector<uint8_t> written = value->Serialized();
    if (exact) {
        assert(written == std::vector<uint8_t>(bytes.begin(), bytes.begin() + consumed));
    }
    CDataStream again = StreamOf(written);
    // Outside any try block on purpose of the check: bytes the record wrote itself must be
    // readable, so a stream failure here is a crash, not a refusal.
    const T reread = read(again);
    assert(again.empty());
    // Holds for inexact records too: the first write may normalise the input, but a second write
    // must change nothing more.
    assert(reread.Serialized() == written);
}

// T must be default-constructible. A stream failure passes through to RoundTrip, which decides
// what it means.
template <typename T>
T ReadRecord(CDataStream& s) {
    T value;
    value.ReadFromStream(s);
    return value;
}

template <typename T>
void CheckHash(const T& record) {
    // Ties the record's hash to the exact bytes it writes, so a field missing from one of the two
    // shows up here.
    assert(record.GetHash() == Blake3OfBytes(record.Serialized()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Without a first byte there is no selector, and size - 1 below would wrap round to a huge
    // length.
    if (size == 0) return 0;
    const std::span<const uint8_t> bytes(data + 1, size - 1);
    // The modulus must equal the number of cases: 22 % 15 is 7 and picks the transaction. Changing
    // it also changes which record an existing input selects.
    switch (data[0] % 15) {
        case 0:
            RoundTrip<Input>(
                bytes,
                [](CDataStream& s) {
                    Input input = ReadRecord<Input>(s);
                    CheckHash(input);
                    return input;
                },
                true);
            break;
        case 1:
            RoundTrip<OutputMessage>(bytes, ReadRecord<OutputMessage>, true);
            break;
        case 2:
            RoundTrip<Output>(bytes, ReadRecord<Output>, true);
            break;
        case 3:
            RoundTrip<Kernel>(
                bytes,
                [](CDataStream& s) {
                    Kernel kernel = ReadRecord<Kernel>(s);
                    CheckHash(kernel);
                    (void)kernel.Format();
                    return kernel;
                },
                true);
            break;
        case 4:
            RoundTrip<PegInCoin>(bytes, ReadRecord<PegInCoin>, true);
            break;
        case 5:
            RoundTrip<PegOutCoin>(bytes, ReadRecord<PegOutCoin>, true);
            break;
        case 6:
            RoundTrip<TxBody>(
                bytes,
                [](CDataStream& s) {
                    // The totals are taken before the structure check, so they also run on bodies
                    // that CheckStructure would refuse. A ValidationException from them is not
                    // caught.
                    TxBody body = ReadRecord<TxBody>(s);
                    (void)body.CalcWeight();
                    (void)body.SupplyChange();
                    (void)body.SumFees();
                    (void)body.SumPegIns();
                    (void)body.MaxLockHeight();
                    // A refusal here is a normal answer for arbitrary bytes; the body is still
                    // returned and must round-trip.
                    try {
                        body.CheckStructure();
                    } catch (const ValidationException&) {
                    }
                    return body;
                },
                true);
            break;
        case 7:
            RoundTrip<mw::Transaction>(
                bytes,
                [](CDataStream& s) {
                    // Read hands back a pointer, while RoundTrip works on values, so the record is
                    // dereferenced on return.
                    mw::Transaction::CPtr tx = mw::Transaction::Read(s);
                    CheckHash(*tx);
                    (void)MwebBodyIsStandard(*tx);
                    (void)tx->ToDebugText();
                    return *tx;
                },
                true);
            break;
        case 8:
            RoundTrip<mw::Header>(
                bytes,
                [](CDataStream& s) {
                    mw::Header::CPtr header = mw::Header::Read(s);
                    CheckHash(*header);
                    return *header;
                },
                true);
            break;
        case 9:
            RoundTrip<mw::Block>(
                bytes, [](CDataStream& s) { return *mw::Block::Read(s); }, true);
            break;
        case 10:
            // Any previous-header flag but 1 reads as absent and is written as 0.
            RoundTrip<mw::BlockUndo>(bytes, ReadRecord<mw::BlockUndo>, false);
            break;
        case 11:
            RoundTrip<UTXO>(bytes, ReadRecord<UTXO>, true);
            break;
        case 12:
            // Older versions and odd flag bytes are written back as version 2.
            RoundTrip<mw::Coin>(bytes, ReadRecord<mw::Coin>, false);
            break;
        case 13:
            RoundTrip<StealthAddress>(bytes, ReadRecord<StealthAddress>, true);
            break;
        case 14:
            RoundTrip<SerializableVec>(bytes, ReadRecord<SerializableVec>, true);
            break;
    }
    return 0;
}
