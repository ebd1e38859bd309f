// The pool's extension-block check of arbitrary transactions: any bytes
// that read as a transaction (with or without an extension part) go through
// MWEB::Node::CheckMwebTransaction, which must not crash or throw, must
// fail exactly when it records a failure, and must fail only with the
// result codes and empty debug messages of its rules.
#include <consensus/validation.h>
#include <mweb/mweb_node.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CDataStream s(std::span<const uint8_t>(data, size), SERIALIZE_TYPE_NETWORK, 70017);
    CMutableTransaction mtx;
    try {
        s >> mtx;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    const CTransactionRef tx = MakeTransactionRef(std::move(mtx));
    TxCheckState state;
    const bool valid = WITH_LOCK(cs_main, MWEB::Node::CheckMwebTransaction(tx, state));
    assert(valid == state.IsValid());
    assert(state.GetDebugMessage().empty());
    if (!valid) {
        assert(state.GetResult() == TxValidationResult::TX_INVALID_NO_PENALTY ||
               state.GetResult() == TxValidationResult::TX_WITNESS_BAD);
    }
    return 0;
}
