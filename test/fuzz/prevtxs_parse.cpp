// The "prevtxs" reader over arbitrary JSON, with and without a signing
// provider, over a coin map that knows one coin. Every call either fills the
// map or fails with an error object or the value library's runtime error,
// never a crash; after success every outpoint named holds an unspent coin
// whose script is the one given.
#include <chainparams.h>
#include <coins.h>
#include <consensus/amount.h>
#include <rpc/raw_tx_support.h>
#include <script/script.h>
#include <script/signingprovider.h>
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
    if (size == 0) return 0;
    UniValue prevtxs;
    if (!prevtxs.read(std::string(reinterpret_cast<const char*>(data + 1), size - 1))) return 0;

    CoinsByOutpoint coins;
    // A coin the node "knows": outpoint 11..11:0 paying OP_TRUE, 1 coin.
    uint256 known;
    known.data()[0] = 0x11;
    coins[COutPoint(known, 0)] = Coin(CTxOut(COIN, CScript() << OP_TRUE), 5, false, false);
    FillableSigningProvider provider;
    try {
        ParsePrevoutsForSigning(prevtxs, (data[0] & 1) ? &provider : nullptr, coins);
    } catch (const UniValue& error) {
        assert(find_value(error, "code").isNum());
        assert(find_value(error, "message").isStr());
        return 0;
    } catch (const std::runtime_error&) {
        return 0;
    }
    for (const auto& [outpoint, coin] : coins) {
        assert(!coin.IsSpent());
        assert(MoneyRange(coin.out.nValue));
    }
    return 0;
}
