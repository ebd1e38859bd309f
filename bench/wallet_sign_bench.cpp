// A 500-input witness key-hash spend: "createrawtransaction" then
// "signrawtransactionwithwallet" through the command table in process
// (the coins come from the chain's lookup, as on a node), beside
// SignAllInputs over the same transaction and coins with the wallet's key
// store as the signing provider.
//
// items_per_second is signed inputs per second. Compare
// WalletRpcSign500Inputs with SignAllInputs500Inputs: the table should
// reach at least 0.7 of the direct rate.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <coins.h>
#include <core_io.h>
#include <key_io.h>
#include <lib/node_rpc_tables.h>
#include <lib/stub_chain.h>
#include <rpc/server.h>
#include <script/interpreter.h>
#include <script/sign.h>
#include <script/standard.h>
#include <util/ref.h>
#include <util/system.h>
#include <wallet/client.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_contexts.h"
#include "key_wallet.h"

namespace {

// Tied to the amounts below: 500 coins of 100,000 make 50,000,000, which covers the 49,000,000
// paid out. Fewer than 490 inputs would not cover it. The outpoint hashes hold the index in two
// bytes, so they stay distinct up to 65,536 inputs.
constexpr int INPUTS = 500;
const std::string WALLET_NAME = "sign500";

// A chain whose coin lookup knows the spend's previous outputs.
class CoinChain final : public testlib::StubChain {
public:
    std::map<COutPoint, Coin> known;
    // Answers in place, and an outpoint that is not in `known` keeps the coin it came with, so a
    // missing entry raises no error here.
    void FillCoinsMap(std::map<COutPoint, Coin>& coins) override {
        for (auto& [outpoint, coin] : coins) {
            const auto it = known.find(outpoint);
            if (it != known.end()) coin = it->second;
        }
    }
};

struct SpendFixture {
    CoinChain chain;
    std::shared_ptr<CWallet> wallet;
    UniValue inputs{UniValue::VARR};
    UniValue outputs{UniValue::VOBJ};
    std::string destination_text;

    SpendFixture() {
        StartBenchKeyContexts();
        // The network is chosen before any address is written, since address text depends on the
        // chain parameters and is decoded again in SignAllInputs500Inputs.
        SelectNetwork("regtest");
        LegacyScriptPubKeyMan* keys = &benchutil::NewKeyWallet(wallet, &chain, WALLET_NAME);
        for (int i = 0; i < INPUTS; ++i) {
            CTxDestination dest;
            std::string error;
            if (!keys->GetNewDestination(OutputType::BECH32, dest, error)) std::abort();
            COutPoint outpoint;
            // The low byte and the high byte of the index make each hash unique: 499 gives 243 and
            // 1. The constant third byte keeps the hash for index 0 from being all zero.
            outpoint.hash.data()[0] = static_cast<unsigned char>(i & 0xff);
            outpoint.hash.data()[1] = static_cast<unsigned char>(i >> 8);
            outpoint.hash.data()[2] = 1;
            outpoint.n = static_cast<uint32_t>(i % 3);
            chain.known[outpoint] =
                Coin(CTxOut(100000, DestinationToOutputScript(dest)), 1, false, false);
            UniValue input(UniValue::VOBJ);
            input.pushKV("txid", outpoint.hash.ToHex());
            input.pushKV("vout", static_cast<int>(outpoint.n));
            inputs.push_back(input);
            // The first key's address is also the payee, so both benchmarks pay the same script.
            if (i == 0) destination_text = DestinationToAddressText(dest);
        }
        outputs.pushKV(destination_text, "0.49");
    }
};

SpendFixture& Fixture() {
    // Never destroyed: the wallet is kept for the whole run, listed and its
    // command added only while a benchmark that uses them runs.
    static SpendFixture* const fixture = new SpendFixture();
    // These two calls stand outside the static initializer, so they run on every call and not just
    // the one that builds the fixture.
    benchutil::ListWhileBenchmarkRuns(fixture->wallet);
    benchutil::AddWalletCommandWhileBenchmarkRuns("signrawtransactionwithwallet");
    return *fixture;
}

// The URI picks the wallet: "/" names none, while "/wallet/sign500" names the fixture's.
UniValue Execute(const util::Ref& context, const std::string& method, UniValue params,
                 const std::string& uri) {
    JSONRPCRequest request(context);
    request.strMethodName = method;
    request.params = std::move(params);
    request.strRequestUri = uri;
    return g_rpcCommandTable.Execute(request);
}

void WalletRpcSign500Inputs(benchmark::State& state) {
    SpendFixture& fixture = Fixture();
    WalletContext wallet_context;
    wallet_context.chain = &fixture.chain;
    const util::Ref context{wallet_context};
    for (auto _ : state) {
        // Building the parameters is timed too, as are both commands.
        UniValue create(UniValue::VARR);
        create.push_back(fixture.inputs);
        create.push_back(fixture.outputs);
        const UniValue raw = Execute(context, "createrawtransaction", create, "/");
        UniValue sign(UniValue::VARR);
        sign.push_back(raw);
        const UniValue signed_tx =
            Execute(context, "signrawtransactionwithwallet", sign, "/wallet/" + WALLET_NAME);
        // Inputs left unsigned show up as a false "complete" in the result, so without this check
        // a partial signing would count as 500 signed inputs.
        if (!signed_tx["complete"].get_bool()) throw std::runtime_error("incomplete");
        benchmark::DoNotOptimize(signed_tx);
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

void SignAllInputs500Inputs(benchmark::State& state) {
    SpendFixture& fixture = Fixture();
    CMutableTransaction unsigned_tx;
    unsigned_tx.nVersion = 2;
    // Inputs follow the map's key order, which need not be the order of `fixture.inputs`; the set
    // of coins is the same.
    for (const auto& [outpoint, coin] : fixture.chain.known) unsigned_tx.vin.emplace_back(outpoint);
    unsigned_tx.vout.emplace_back(
        49000000, DestinationToOutputScript(AddressTextToDestination(fixture.destination_text)));
    // The lock is held just while the pointer is fetched; the reference stays usable because the
    // fixture keeps the wallet.
    const LegacyScriptPubKeyMan& keys =
        *WITH_LOCK(fixture.wallet->cs_wallet, fixture.wallet->GetLegacyKeyManager());
    for (auto _ : state) {
        // Signing fills in the transaction, so each pass starts from a new unsigned copy; the copy
        // is part of the timed work.
        CMutableTransaction tx = unsigned_tx;
        std::map<int, std::string> errors;
        if (!SignAllInputs(tx, keys, fixture.chain.known, /*ALL*/ 1, errors)) {
            throw std::runtime_error("incomplete");
        }
        benchmark::DoNotOptimize(tx);
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

}  // namespace

BENCHMARK(WalletRpcSign500Inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(SignAllInputs500Inputs)->Unit(benchmark::kMillisecond);
