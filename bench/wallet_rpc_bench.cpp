// "listwallets" with two wallets loaded, through the command table in
// process as the HTTP door runs it (the wallet's definition is rebuilt on
// every call, then each wallet's lock is taken for its name), beside
// "uptime" through the same table.
//
// items_per_second is calls per second. Compare WalletListWallets with
// TableUptime: listwallets should reach at least half of uptime's rate.
#include <benchmark/benchmark.h>
#include <lib/stub_chain.h>
#include <rpc/server.h>
#include <util/ref.h>
#include <wallet/client.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <memory>
#include <string>
#include <vector>

#include "kept_for_run.h"

namespace {

testlib::StubChain g_chain;

// The wallet rows in the process's table and two loaded wallets while the
// benchmark runs.
void SetUp() {
    static const std::vector<std::shared_ptr<CWallet>>* const wallets = [] {
        auto* made = new std::vector<std::shared_ptr<CWallet>>();
        for (const char* name : {"first", "second"}) {
            made->push_back(std::make_shared<CWallet>(&g_chain, name, CreateMockDatabase()));
        }
        return made;
    }();
    for (const CRPCCommand& command : WalletRpcCommandTable()) {
        benchutil::AddRowWhileBenchmarkRuns(command);
    }
    for (const std::shared_ptr<CWallet>& wallet : *wallets) {
        benchutil::ListWhileBenchmarkRuns(wallet);
    }
    if (QueryRpcWarmup(nullptr)) EndRpcWarmup();
}

void CallThroughTable(benchmark::State& state, const std::string& method) {
    SetUp();
    WalletContext wallet_context;
    wallet_context.chain = &g_chain;
    const util::Ref context{wallet_context};
    JSONRPCRequest request(context);
    request.strMethodName = method;
    request.params = UniValue(UniValue::VARR);
    // GCC 12 warns of an overlapping copy inside std::string's assignment
    // of a literal (its own header's code, inlined here); there is none.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    request.strRequestUri = "/";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    for (auto _ : state) {
        benchmark::DoNotOptimize(g_rpcCommandTable.Execute(request));
    }
    state.SetItemsProcessed(state.iterations());
}

void WalletListWallets(benchmark::State& state) { CallThroughTable(state, "listwallets"); }
void TableUptime(benchmark::State& state) { CallThroughTable(state, "uptime"); }

}  // namespace

BENCHMARK(WalletListWallets);
BENCHMARK(TableUptime);
