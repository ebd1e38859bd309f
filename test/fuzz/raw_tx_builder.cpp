// The raw-transaction builder over arbitrary JSON: the input is one JSON
// array [inputs, outputs, locktime, replaceable]. Every call either builds
// a transaction or fails with an error object or the value library's
// runtime error, never a crash; a built transaction has version 2, one input
// per element, no extension-block part, and reads back from its own hex.
#include <chainparams.h>
#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/raw_tx_support.h>
#include <univalue.h>

#include <cassert>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool initialised = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)initialised;
    UniValue args;
    if (!args.read(std::string(reinterpret_cast<const char*>(data), size)) || !args.isArray()) {
        return 0;
    }
    const bool replaceable = args[3].isBool() && args[3].get_bool();
    CMutableTransaction tx;
    try {
        tx = BuildRawTransactionFromRpc(args[0], args[1], args[2], replaceable);
    } catch (const UniValue& error) {
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    assert(tx.nVersion == 2);
    assert(!tx.m_mwebTx);
    assert(tx.vin.size() == (args[0].isArray() ? args[0].size() : 0));
    for (const CTxOut& out : tx.vout) assert(!out.scriptPubKey.empty());
    const std::string hex = TransactionToHex(CTransaction(tx), 0);
    CMutableTransaction back;
    assert(DecodeTransactionHex(back, hex, true, true));
    assert(TransactionToHex(CTransaction(back), 0) == hex);
    return 0;
}
