// The bodies of the block, chain-tip and pool reports.
//
// - GetFullBlockFromDisk/0 and /1: getblock of a full block of spends at
//   verbosity 0 and 1, from its read from disk to the answer's body.
// - BlockHexBody / BlockJsonBody / BlockJsonDetailsBody /
//   TransactionJsonLoop: getblock's three verbosities on a 1 MB block of
//   2,000 transactions, beside TransactionToJson of the same transactions
//   in a plain loop. Targets: BlockJsonBody at most 2x BlockHexBody;
//   BlockJsonDetailsBody at most 1.25x TransactionJsonLoop.
// - ChainTipsOverStaleHeaders/10000 and /100000: getchaintips through the
//   command table over that many stale headers. Target: time per header at
//   100,000 at most 1.5x that at 10,000.
// - VerbosePoolListing/5000 and /50000: getrawmempool's verbose body. Target:
//   time per entry at 50,000 at most 1.3x that at 5,000.
#include <benchmark/benchmark.h>
#include <chain.h>
#include <chainparams.h>
#include <core_io.h>
#include <lib/header_chain.h>
#include <lib/node_rpc_tables.h>
#include <lib/policy_tx.h>
#include <node/node_context.h>
#include <primitives/block.h>
#include <protocol.h>
#include <rpc/blockchain.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <txmempool.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "stored_full_block.h"

namespace {

using policytest::Hash256Of;
using policytest::P2pkhScript;

constexpr int BLOCK_TXS = 2000;

// About 520 bytes: three inputs with signature-sized unlocking scripts and
// two outputs.
CTransactionRef SizedTx(uint32_t seed) {
    CMutableTransaction tx;
    tx.nVersion = 2;
    for (uint32_t i = 0; i < 3; ++i) {
        CTxIn in(COutPoint(Hash256Of(seed * 4 + i), i));
        in.scriptSig =
            CScript::FromBytes(std::vector<unsigned char>(107, static_cast<unsigned char>(i + 1)));
        tx.vin.push_back(in);
    }
    tx.vout.emplace_back(50000 + seed, P2pkhScript(1));
    tx.vout.emplace_back(60000 + seed, P2pkhScript(2));
    return MakeTransactionRef(std::move(tx));
}

struct BlockCase {
    CBlock block;
    uint256 hash;
    CBlockIndex index;

    BlockCase() {
        SelectNetwork("regtest");
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint());
        coinbase.vin[0].scriptSig = CScript::FromBytes(std::vector<unsigned char>{0x51, 0x00});
        coinbase.vout.emplace_back(50 * COIN, P2pkhScript(3));
        block.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        for (int i = 1; i < BLOCK_TXS; ++i) block.vtx.push_back(SizedTx(i));
        block.nVersion = 0x20000000;
        block.nBits = 0x207fffff;
        block.nTime = 1600000000;
        hash = block.GetHash();
        index = CBlockIndex(block.GetBlockHeader());
        index.phashBlock = &hash;
        index.nTx = BLOCK_TXS;
    }
};

BlockCase& Block() {
    static BlockCase c;
    return c;
}

void BlockHexBody(benchmark::State& state) {
    const CBlock& block = Block().block;
    for (auto _ : state) {
        CDataStream stream(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION | SerializationFlagsForRpc());
        stream << block;
        std::string hex = BytesToHex(std::span<const unsigned char>(
            reinterpret_cast<const unsigned char*>(stream.data()), stream.size()));
        benchmark::DoNotOptimize(hex);
    }
}

// The entry's fields as getblock copies them under the main lock.
BlockEntryState EntryStateOf(const BlockCase& c) {
    LOCK(cs_main);
    return BlockEntryStateOf(&c.index);
}

void BlockJsonBody(benchmark::State& state) {
    BlockCase& c = Block();
    const BlockEntryState entry_state = EntryStateOf(c);
    for (auto _ : state) {
        UniValue json = BlockJson(c.block, &c.index, &c.index, entry_state, false);
        benchmark::DoNotOptimize(json);
    }
}

void BlockJsonDetailsBody(benchmark::State& state) {
    BlockCase& c = Block();
    const BlockEntryState entry_state = EntryStateOf(c);
    for (auto _ : state) {
        UniValue json = BlockJson(c.block, &c.index, &c.index, entry_state, true);
        benchmark::DoNotOptimize(json);
    }
}

void TransactionJsonLoop(benchmark::State& state) {
    const CBlock& block = Block().block;
    for (auto _ : state) {
        UniValue txs(UniValue::VARR);
        for (const CTransactionRef& tx : block.vtx) {
            UniValue object(UniValue::VOBJ);
            TransactionToJson(*tx, uint256(), object, true, SerializationFlagsForRpc());
            txs.push_back(object);
        }
        benchmark::DoNotOptimize(txs);
    }
}

// getblock of the stored full block (StoredFullBlock) at verbosity 0 (hex)
// and 1 (JSON with the transaction ids): the read from disk, with the checks
// of every read of a stored block, then the answer's body.
void GetFullBlockFromDisk(benchmark::State& state) {
    const StoredFullBlock stored;
    BlockEntryState entry_state;
    {
        LOCK(cs_main);
        entry_state = BlockEntryStateOf(&stored.entry);
    }
    for (auto _ : state) {
        CBlock block;
        {
            LOCK(cs_main);
            block = ReadBlockForRpc(&stored.entry);
        }
        if (state.range(0) == 0) {
            CDataStream stream(SERIALIZE_TYPE_NETWORK,
                               PROTOCOL_VERSION | SerializationFlagsForRpc());
            stream << block;
            std::string hex = BytesToHex(std::span<const unsigned char>(
                reinterpret_cast<const unsigned char*>(stream.data()), stream.size()));
            benchmark::DoNotOptimize(hex);
        } else {
            UniValue json = BlockJson(block, &stored.entry, &stored.entry, entry_state, false);
            benchmark::DoNotOptimize(json);
        }
    }
}

// A chain of ten headers and `stale` headers beside its second block.
void ChainTipsOverStaleHeaders(benchmark::State& state) {
    SelectNetwork("regtest");
    testlib::RegisterNodeRpcTablesOnce();
    CTxMemPool pool;
    ChainstateManager chainman;
    Chainstate* chainstate_made;
    {
        LOCK(cs_main);
        chainstate_made = &chainman.CreateChainstate(pool);
    }
    Chainstate& chainstate = *chainstate_made;
    {
        LOCK(cs_main);
        CBlockIndex* tip = nullptr;
        for (int i = 0; i < 10; ++i) tip = testlib::AddHeaderOn(chainman, tip, 0);
        chainstate.m_chain.SetTip(tip);
        const CBlockIndex* fork = chainstate.m_chain.AtHeight(1);
        for (int64_t i = 0; i < state.range(0); ++i)
            testlib::AddHeaderOn(chainman, fork, static_cast<uint32_t>(i + 1));
    }
    NodeContext node;
    node.chainman = &chainman;
    util::Ref context{node};
    JSONRPCRequest request(context);
    request.strMethodName = "getchaintips";
    request.params = UniValue(UniValue::VARR);
    for (auto _ : state) {
        UniValue tips = g_rpcCommandTable.Execute(request);
        benchmark::DoNotOptimize(tips);
    }
    state.counters["per_header"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    LOCK(cs_main);
    chainstate.m_chain.SetTip(nullptr);
}

void VerbosePoolListing(benchmark::State& state) {
    CTxMemPool pool;
    {
        LOCK(pool.m_pool_lock);
        for (int64_t i = 0; i < state.range(0); ++i) {
            const CTransactionRef tx = policytest::TxBuilder()
                                           .Spend(Hash256Of(static_cast<uint32_t>(i)), 0)
                                           .Pay(50000, P2pkhScript())
                                           .Build();
            MemPoolEntry entry(tx, 1000 + i % 977, 0, 1, false, 0, LockPoints());
            pool.AddEntryUnchecked(entry, false);
        }
    }
    for (auto _ : state) {
        UniValue listing = MempoolContentsJson(pool, true, false);
        benchmark::DoNotOptimize(listing);
    }
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(state.range(0)),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(GetFullBlockFromDisk)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockHexBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockJsonBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockJsonDetailsBody)->Unit(benchmark::kMillisecond);
BENCHMARK(TransactionJsonLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(ChainTipsOverStaleHeaders)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(VerbosePoolListing)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
