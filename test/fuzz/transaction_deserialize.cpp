// Transactions from peers, files and RPC: any bytes must either be refused
// with a stream failure or parse into a transaction whose serialization reads
// back to itself. Without extension-block data the format is canonical, so
// the bytes consumed must come back exactly.
#include <primitives/transaction.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

std::vector<unsigned char> Write(const CTransaction& tx, int version) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << tx;
    return {s.begin(), s.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the exclusion bits of the stream.
    int version = 70017;
    if (data[0] & 1) version |= SERIALIZE_NO_WITNESS;
    if (data[0] & 2) version |= SERIALIZE_NO_MWEB;
    const std::vector<unsigned char> bytes(data + 1, data + size);

    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, version);
    CTransactionRef tx;
    try {
        s >> tx;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    const size_t consumed = bytes.size() - s.size();

    const std::vector<unsigned char> out = Write(*tx, version);
    assert(tx->TotalSerializedSize() == Write(*tx, 70017).size());
    if (!tx->m_mwebTx && !tx->m_isHogEx) {
        assert(out == std::vector<unsigned char>(bytes.begin(), bytes.begin() + consumed));
    }

    // Whatever was accepted reads back to the same transaction.
    CDataStream again(out, SERIALIZE_TYPE_NETWORK, version);
    CTransactionRef back;
    again >> back;
    assert(again.empty());
    assert(back->GetHash() == tx->GetHash());
    assert(back->GetWitnessHash() == tx->GetWitnessHash());
    assert(Write(*back, version) == out);

    (void)tx->ToString();
    (void)tx->ListInputRefs();
    (void)tx->ListOutputRefs();
    try {
        (void)tx->GetValueOut();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
