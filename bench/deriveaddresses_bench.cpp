// "deriveaddresses" over a ranged wpkh descriptor through the command table
// (parameter checks, parsing, expansion at each position, address texts,
// the JSON array), beside the peer compared with: a plain loop that parses
// the descriptor once, expands it and encodes each address into a vector.
//
// items_per_second is positions per second. Compare
// DeriveAddressesRpc/10000 with DeriveAddressesPlainLoop/10000 (the command
// should reach at least 0.7 of the loop's rate), and DeriveAddressesRpc/100000
// with DeriveAddressesRpc/10000 (the time per position should not grow by
// more than a fifth with the range).
#include <benchmark/benchmark.h>
#include <key.h>
#include <key_io.h>
#include <rpc/misc.h>
#include <rpc/server.h>
#include <script/address.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <util/ref.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"

namespace {

// BIP 32 test vector 1's master key under the main network's prefix.
const std::string& RangedDescriptor() {
    static const std::string text = [] {
        const std::vector<unsigned char> seed{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
        ExtPrivateKey master;
        master.SetFromSeed(seed);
        return AppendDescriptorChecksum("wpkh(" + EncodeExtPublicKeyText(master.ToPublic()) +
                                        "/0/*)");
    }();
    return text;
}

void SetUpOnce() {
    static const bool done = [] {
        StartBenchKeyContexts();
        RegisterMiscRpcTable(g_rpcCommandTable);
        // Another benchmark of the run may have ended it.
        if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
        return true;
    }();
    (void)done;
    // Every call: a benchmark run before may have selected another.
    SelectNetwork("main");
}

void DeriveAddressesRpc(benchmark::State& state) {
    SetUpOnce();
    const int64_t positions = state.range(0);
    const util::Ref context;
    JSONRPCRequest request(context);
    request.strMethodName = "deriveaddresses";
    request.params = UniValue(UniValue::VARR);
    request.params.push_back(RangedDescriptor());
    request.params.push_back(positions - 1);
    for (auto _ : state) {
        const UniValue addresses = g_rpcCommandTable.Execute(request);
        benchmark::DoNotOptimize(addresses.size());
    }
    state.SetItemsProcessed(state.iterations() * positions);
}

void DeriveAddressesPlainLoop(benchmark::State& state) {
    SetUpOnce();
    const int64_t positions = state.range(0);
    for (auto _ : state) {
        FlatSigningProvider keys;
        std::string error;
        const std::unique_ptr<Descriptor> descriptor =
            ParseDescriptorText(RangedDescriptor(), keys, error, /*require_checksum=*/true);
        std::vector<std::string> addresses;
        addresses.reserve(static_cast<size_t>(positions));
        std::vector<ScriptOrStealth> targets;
        for (int64_t i = 0; i < positions; ++i) {
            FlatSigningProvider out;
            descriptor->ExpandAt(static_cast<int>(i), keys, targets, out);
            CTxDestination dest;
            targets.front().ToDestination(dest);
            addresses.push_back(DestinationToAddressText(dest));
        }
        benchmark::DoNotOptimize(addresses.data());
    }
    state.SetItemsProcessed(state.iterations() * positions);
}

}  // namespace

BENCHMARK(DeriveAddressesRpc)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(DeriveAddressesPlainLoop)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
