// The PSBT dialog on a 500-input witness key-hash spend of a wallet with the
// keys: loading it (the decode the wallet view does, then loadPsbt: the
// wallet's update pass, the summary with its analysis and the state line
// with the second analysis and dry run) beside "decodepsbt" through the
// command table plus one analysis in process; and signing it from the
// dialog (Sign: the wallet's signing pass, then the refreshed summary and
// state) beside "walletprocesspsbt" of the same PSBT through the table.
//
// WalletUpdatePass500Inputs is the wallet's update pass alone.
//
// items_per_second is inputs per second. Compare PsbtDialogLoad500Inputs
// with DecodePsbtAndAnalyse500Inputs (the dialog at most 2x the time), and
// PsbtDialogSign500Inputs with WalletProcessPsbt500Inputs (at most 1.5x).
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <key_io.h>
#include <lib/node_rpc_tables.h>
#include <lib/stub_chain.h>
#include <node/psbt.h>
#include <psbt.h>
#include <qt/clientmodel.h>
#include <qt/psbtoperationsdialog.h>
#include <qt/stub_node.h>
#include <qt/walletmodel.h>
#include <rpc/server.h>
#include <script/standard.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <wallet/client.h>
#include <wallet/legacy_spkm.h>
#include <wallet/load.h>
#include <wallet/rpcwallet.h>
#include <wallet/wallet.h>

#include <QApplication>
#include <QPushButton>
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_contexts.h"
#include "key_wallet.h"
#include "qt_app.h"

namespace {

constexpr int INPUTS = 500;
const std::string WALLET_NAME = "psbt500";

struct PsbtFixture {
    testlib::StubChain chain;
    std::shared_ptr<CWallet> wallet;
    std::string base64;

    PsbtFixture() {
        StartBenchKeyContexts();
        SelectNetwork("regtest");
        LegacyScriptPubKeyMan* keys = &benchutil::NewKeyWallet(wallet, &chain, WALLET_NAME);
        CMutableTransaction tx;
        tx.nVersion = 2;
        std::vector<CTxOut> spent;
        CTxDestination first;
        for (int i = 0; i < INPUTS; ++i) {
            CTxDestination dest;
            std::string error;
            if (!keys->GetNewDestination(OutputType::BECH32, dest, error)) std::abort();
            if (i == 0) first = dest;
            COutPoint outpoint;
            outpoint.hash.data()[0] = static_cast<unsigned char>(i & 0xff);
            outpoint.hash.data()[1] = static_cast<unsigned char>(i >> 8);
            outpoint.hash.data()[2] = 2;
            outpoint.n = static_cast<uint32_t>(i % 3);
            tx.vin.emplace_back(outpoint);
            spent.emplace_back(100000, DestinationToOutputScript(dest));
        }
        tx.vout.emplace_back(49000000, DestinationToOutputScript(first));
        PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
        for (int i = 0; i < INPUTS; ++i) psbt.inputs[i].witness_utxo = spent[i];
        const QByteArray bytes = PSBTOperationsDialog::serializedPsbt(psbt);
        base64 = ToBase64FromString(std::string(bytes.constData(), bytes.size()));
    }
};

PsbtFixture& Fixture() {
    // Never destroyed: the wallet is kept for the whole run, listed and its
    // command added only while a benchmark that uses them runs.
    static PsbtFixture* const fixture = new PsbtFixture();
    benchutil::ListWhileBenchmarkRuns(fixture->wallet);
    benchutil::AddWalletCommandWhileBenchmarkRuns("walletprocesspsbt");
    return *fixture;
}

// One application for the dialogs of the run.
void EnsureApplication() { EnsureBenchApplication(); }

// The dialog's wallet model over the fixture's wallet and a stub node.
struct DialogModels {
    StubNode node;
    ClientModel client{node, nullptr};
    WalletModel model{MakeWalletInterface(Fixture().wallet), &client, nullptr};
};

UniValue Execute(const std::string& method, UniValue params, const std::string& uri) {
    WalletContext wallet_context;
    wallet_context.chain = &Fixture().chain;
    const util::Ref context{wallet_context};
    JSONRPCRequest request(context);
    request.strMethodName = method;
    request.params = std::move(params);
    request.strRequestUri = uri;
    return g_rpcCommandTable.Execute(request);
}

QPushButton& Button(PSBTOperationsDialog& dialog, const char* name) {
    return *dialog.findChild<QPushButton*>(name);
}

PartiallySignedTx Decode(const std::string& base64) {
    PartiallySignedTx psbt;
    std::string error;
    if (!DecodePsbtBase64(psbt, base64, error)) throw std::runtime_error(error);
    return psbt;
}

void DecodePsbtAndAnalyse500Inputs(benchmark::State& state) {
    PsbtFixture& fixture = Fixture();
    for (auto _ : state) {
        UniValue params(UniValue::VARR);
        params.push_back(fixture.base64);
        benchmark::DoNotOptimize(Execute("decodepsbt", params, "/"));
        benchmark::DoNotOptimize(AnalyzePartiallySignedTx(Decode(fixture.base64)));
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

void PsbtDialogLoad500Inputs(benchmark::State& state) {
    PsbtFixture& fixture = Fixture();
    EnsureApplication();
    DialogModels models;
    PSBTOperationsDialog dialog(nullptr, &models.model, &models.client);
    for (auto _ : state) {
        dialog.loadPsbt(Decode(fixture.base64));
        if (!Button(dialog, "signTransactionButton").isEnabled()) {
            state.SkipWithError("the wallet cannot sign");
        }
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

// The wallet's update pass alone (what loadPsbt asks of the wallet), to
// tell the dialog's own share from the wallet's.
void WalletUpdatePass500Inputs(benchmark::State& state) {
    PsbtFixture& fixture = Fixture();
    const std::unique_ptr<interfaces::Wallet> wallet = MakeWalletInterface(fixture.wallet);
    const PartiallySignedTx unsigned_psbt = Decode(fixture.base64);
    for (auto _ : state) {
        PartiallySignedTx psbt = unsigned_psbt;
        bool complete = false;
        int could_sign = 0;
        wallet->completePsbt(1, false, true, psbt, complete, &could_sign);
        if (could_sign != INPUTS) state.SkipWithError("not every input counted");
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

void WalletProcessPsbt500Inputs(benchmark::State& state) {
    PsbtFixture& fixture = Fixture();
    for (auto _ : state) {
        UniValue params(UniValue::VARR);
        params.push_back(fixture.base64);
        const UniValue result = Execute("walletprocesspsbt", params, "/wallet/" + WALLET_NAME);
        if (!result["complete"].get_bool()) state.SkipWithError("incomplete");
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

void PsbtDialogSign500Inputs(benchmark::State& state) {
    PsbtFixture& fixture = Fixture();
    EnsureApplication();
    DialogModels models;
    PSBTOperationsDialog dialog(nullptr, &models.model, &models.client);
    const PartiallySignedTx unsigned_psbt = Decode(fixture.base64);
    for (auto _ : state) {
        state.PauseTiming();
        dialog.loadPsbt(unsigned_psbt);
        state.ResumeTiming();
        Button(dialog, "signTransactionButton").click();
        if (!Button(dialog, "broadcastTransactionButton").isEnabled()) {
            state.SkipWithError("not fully signed");
        }
    }
    state.SetItemsProcessed(state.iterations() * INPUTS);
}

}  // namespace

BENCHMARK(DecodePsbtAndAnalyse500Inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(PsbtDialogLoad500Inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletUpdatePass500Inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(WalletProcessPsbt500Inputs)->Unit(benchmark::kMillisecond);
BENCHMARK(PsbtDialogSign500Inputs)->Unit(benchmark::kMillisecond);
