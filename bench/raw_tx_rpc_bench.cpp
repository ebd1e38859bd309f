// The raw-transaction commands through the command table beside the calls
// they are built on.
//
// - DecodeRawTransaction/<bytes> against DecodeThenDescribe/<bytes>: a
//   transaction of about 10 kB and 1 MB (outputs to witness key hashes)
//   through "decoderawtransaction", and DecodeTransactionHex plus
//   TransactionToJson called directly. Targets: at 1 MB the command at most
//   1.3x the direct calls; per byte (bytes_per_second) the command at 1 MB
//   at least 1/1.2 of its rate at 10 kB.
// - SignRawTransactionWithKey against SignAllInputsPrepared: 500 inputs
//   paying witness key hashes of one key, their coins given as "prevtxs",
//   through "signrawtransactionwithkey" on a regtest node, and SignAllInputs
//   on the same transaction with a provider and coin map built beforehand.
//   Target: the command's rate at least 0.7x the direct call's.
// - CopyInputCoins against CoinOrEmptyLookups: the step "utxoupdatepsbt"
//   runs under the main and pool locks for a PSBT of 1,000 inputs, against
//   1,000 CoinOrEmpty lookups of the same outpoints on a fresh cache over
//   the chain state's coins. Target: at most 1.2x the lookups.
// Compare the pairs within one run.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <coins.h>
#include <core_io.h>
#include <key.h>
#include <key_io.h>
#include <lib/node_rpc_tables.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <net.h>
#include <node/node_context.h>
#include <primitives/transaction.h>
#include <rpc/raw_tx_commands.h>
#include <rpc/raw_tx_support.h>
#include <rpc/server.h>
#include <script/sign.h>
#include <script/signingprovider.h>
#include <script/standard.h>
#include <txmempool.h>
#include <univalue.h>
#include <util/moneystr.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_contexts.h"

namespace {

// One input, then outputs to witness key hashes until the hex reaches
// 2 x `bytes`.
std::string LargeTransactionHex(size_t bytes) {
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 0));
    tx.vin[0].witness.stack = {std::vector<unsigned char>(72, 1),
                               std::vector<unsigned char>(33, 2)};
    const size_t per_output = 8 + 1 + 22;
    for (size_t i = 0; (i + 1) * per_output < bytes; ++i) {
        CScript script;
        script << OP_0;
        std::vector<unsigned char> program(20);
        for (int b = 0; b < 4; ++b) program[b] = static_cast<unsigned char>(i >> (8 * b));
        script.PushBytes(program);
        tx.vout.emplace_back(static_cast<CAmount>(1000 + i), script);
    }
    return TransactionToHex(CTransaction(tx), 0);
}

UniValue Execute(const util::Ref& context, const std::string& method, const UniValue& params) {
    JSONRPCRequest request(context);
    request.strMethodName = method;
    request.params = params;
    return g_rpcCommandTable.Execute(request);
}

void DecodeRawTransaction(benchmark::State& state) {
    StartBenchKeyContexts();
    SelectNetwork("regtest");
    testlib::RegisterNodeRpcTablesOnce();
    NodeContext node;
    const util::Ref context{node};
    const std::string hex = LargeTransactionHex(static_cast<size_t>(state.range(0)));
    UniValue params(UniValue::VARR);
    params.push_back(hex);
    for (auto _ : state) benchmark::DoNotOptimize(Execute(context, "decoderawtransaction", params));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hex.size() / 2);
}
BENCHMARK(DecodeRawTransaction)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

void DecodeThenDescribe(benchmark::State& state) {
    StartBenchKeyContexts();
    SelectNetwork("regtest");
    const std::string hex = LargeTransactionHex(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        CMutableTransaction tx;
        if (!DecodeTransactionHex(tx, hex, true, true)) throw std::runtime_error("decode");
        UniValue out(UniValue::VOBJ);
        TransactionToJson(CTransaction(std::move(tx)), uint256(), out, false);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * hex.size() / 2);
}
BENCHMARK(DecodeThenDescribe)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// A regtest node (chain state and pool) with a node context around it.
class RawTxNode {
public:
    RawTxNode() {
        StartBenchKeyContexts();
        m_chain = std::make_unique<testlib::RegtestFixture>();
        testlib::RegisterNodeRpcTablesOnce();
        m_node.mempool.reset(&m_chain->Pool());
        m_node.connman = std::make_unique<CConnman>(1, 2);
    }
    ~RawTxNode() {
        (void)m_node.mempool.release();
        m_node.connman.reset();
        m_chain.reset();
        SelectNetwork("main");
    }
    const util::Ref& Context() const { return m_context; }
    const CTxMemPool& Pool() const { return *m_node.mempool; }

private:
    std::unique_ptr<testlib::RegtestFixture> m_chain;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

constexpr size_t SIGNED_INPUTS = 500;

// The unsigned spend of SIGNED_INPUTS outputs of one key and its prevtxs.
struct UnsignedSpend {
    testlib::P2wpkhKey key{7};
    CMutableTransaction tx;
    CoinsByOutpoint coins;
    UniValue prevtxs{UniValue::VARR};

    UnsignedSpend() {
        for (size_t i = 0; i < SIGNED_INPUTS; ++i) {
            uint256 prev;
            for (int b = 0; b < 4; ++b) prev.data()[b] = static_cast<unsigned char>(i >> (8 * b));
            prev.data()[31] = 0x5a;
            const COutPoint outpoint(prev, 0);
            tx.vin.emplace_back(outpoint);
            const CAmount amount = 100000 + static_cast<CAmount>(i);
            coins[outpoint] = Coin(CTxOut(amount, key.script_pubkey), 1, false, false);
            UniValue entry(UniValue::VOBJ);
            entry.pushKV("txid", prev.ToHex());
            entry.pushKV("vout", 0);
            entry.pushKV("scriptPubKey", BytesToHex(std::span<const unsigned char>(
                                             key.script_pubkey.data(), key.script_pubkey.size())));
            entry.pushKV("amount", FormatAmount(amount));
            prevtxs.push_back(entry);
        }
        tx.vout.emplace_back(1000, CScript() << OP_TRUE);
    }
};

void SignRawTransactionWithKey(benchmark::State& state) {
    RawTxNode node;
    const UnsignedSpend spend;
    UniValue keys(UniValue::VARR);
    keys.push_back(EncodePrivateKeyText(spend.key.key));
    UniValue params(UniValue::VARR);
    params.push_back(TransactionToHex(CTransaction(spend.tx), 0));
    params.push_back(keys);
    params.push_back(spend.prevtxs);
    for (auto _ : state) {
        const UniValue answer = Execute(node.Context(), "signrawtransactionwithkey", params);
        if (!find_value(answer, "complete").get_bool()) throw std::runtime_error("incomplete");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SIGNED_INPUTS));
}
BENCHMARK(SignRawTransactionWithKey)->Unit(benchmark::kMillisecond);

void SignAllInputsPrepared(benchmark::State& state) {
    StartBenchKeyContexts();
    SelectNetwork("regtest");
    const UnsignedSpend spend;
    FillableSigningProvider provider;
    provider.AddKey(spend.key.key);
    for (auto _ : state) {
        CMutableTransaction tx = spend.tx;
        std::map<int, std::string> errors;
        if (!SignAllInputs(tx, provider, spend.coins, 1, errors)) {
            throw std::runtime_error("incomplete");
        }
        benchmark::DoNotOptimize(tx);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * SIGNED_INPUTS));
    SelectNetwork("main");
}
BENCHMARK(SignAllInputsPrepared)->Unit(benchmark::kMillisecond);

constexpr size_t PSBT_INPUTS = 1000;

// PSBT_INPUTS coins put into the chain state's cache, and a transaction
// spending them.
CMutableTransaction SpendOfCachedCoins() {
    CMutableTransaction tx;
    LOCK(cs_main);
    CCoinsViewCache& tip = GetActiveChainstate().CoinsTip();
    CScript script;
    script << OP_0;
    script.PushBytes(std::vector<unsigned char>(20, 3));
    for (size_t i = 0; i < PSBT_INPUTS; ++i) {
        uint256 prev;
        for (int b = 0; b < 4; ++b) prev.data()[b] = static_cast<unsigned char>(i >> (8 * b));
        prev.data()[31] = 0x6b;
        const COutPoint outpoint(prev, 1);
        tip.PutCoin(outpoint, Coin(CTxOut(5000, script), 1, false, false), true);
        tx.vin.emplace_back(outpoint);
    }
    return tx;
}

void CopyInputCoinsBench(benchmark::State& state) {
    RawTxNode node;
    const CMutableTransaction tx = SpendOfCachedCoins();
    const CTxMemPool& pool = node.Pool();
    for (auto _ : state) {
        CCoinsView empty;
        CCoinsViewCache view(&empty);
        CopyInputCoins(pool, tx, view, empty);
        benchmark::DoNotOptimize(view.CoinOrEmpty(tx.vin[0].prevout));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PSBT_INPUTS));
}
BENCHMARK(CopyInputCoinsBench)->Name("CopyInputCoins")->Unit(benchmark::kMicrosecond);

void CoinOrEmptyLookups(benchmark::State& state) {
    RawTxNode node;
    const CMutableTransaction tx = SpendOfCachedCoins();
    for (auto _ : state) {
        LOCK(cs_main);
        CCoinsViewCache view(&GetActiveChainstate().CoinsTip());
        for (const CTxIn& txin : tx.vin) benchmark::DoNotOptimize(view.CoinOrEmpty(txin.prevout));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * PSBT_INPUTS));
}
BENCHMARK(CoinOrEmptyLookups)->Unit(benchmark::kMicrosecond);

}  // namespace
