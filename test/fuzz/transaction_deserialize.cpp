// Transactions from peers, files and RPC: any bytes must either be refused
// with a stream failure or parse into a transaction whose serialization reads
// back to itself. Without extension-block data the format is canonical, so
// the bytes consumed must come back exactly.
#include <lib/fuzz_roundtrip.h>
#include <primitives/transaction.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto rt = testlib::CheckRoundTrip<CTransactionRef>(
        data, size, [](const CTransactionRef& tx) { return !tx->m_mwebTx && !tx->m_isHogEx; });
    if (!rt) return 0;
    const CTransactionRef& tx = rt->value;
    const CTransactionRef& back = rt->back;
    assert(tx->TotalSerializedSize() == testlib::WireBytes(*tx, 70017).size());
    assert(back->GetHash() == tx->GetHash());
    assert(back->GetWitnessHash() == tx->GetWitnessHash());

    (void)tx->ToString();
    (void)tx->ListInputRefs();
    (void)tx->ListOutputRefs();
    try {
        (void)tx->GetValueOut();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
