// Validation beside what it is compared with, in one run:
// - the input script checks of a 1,000-input P2WPKH transaction with the
//   script-execution cache cold (every signature verified) and warm (one
//   salted hash and a table probe);
// - the context-free check of a 2,000-transaction block beside reading the
//   same block from its bytes and computing its Merkle root;
// - adding 1,000,000 headers to the block index, with the cost per header
//   over the first and the last 100,000 as counters;
// - the UTXO statistics with the set hash over 1,000,000 coins beside a raw
//   LevelDB scan of the same records.
#include <benchmark/benchmark.h>
#include <coins.h>
#include <consensus/merkle.h>
#include <lib/block_factory.h>
#include <lib/network_params.h>
#include <lib/p2wpkh_spends.h>
#include <node/coinstats.h>
#include <primitives/block.h>
#include <script/sigcache.h>
#include <streams.h>
#include <txdb.h>
#include <validation.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "raw_leveldb.h"
#include "spent_coins.h"

namespace {

const Consensus::Params& Regtest() {
    static const auto params = testlib::NetworkParams("regtest");
    return params->GetConsensus();
}

// --- Script checks ---

constexpr size_t SCRIPT_INPUTS = 1000;

SpendsWithCoins& ScriptSetup() {
    // The signing context first: the transaction is signed as it is built.
    StartBenchKeyContexts();
    static SpendsWithCoins* setup = new SpendsWithCoins(SCRIPT_INPUTS, 41);
    return *setup;
}

// Nothing is stored, in either cache: every run verifies every signature.
void CheckInputScriptsCold(benchmark::State& state) {
    SpendsWithCoins& setup = ScriptSetup();
    for (auto _ : state) {
        TxSighashCache txdata;
        TxCheckState tx_state;
        const bool ok =
            CheckInputScripts(setup.spends.Tx(), tx_state, setup.view, testlib::P2wpkhSpends::FLAGS,
                              false, false, txdata, nullptr);
        if (!ok) state.SkipWithError("script check failed");
    }
    state.SetItemsProcessed(state.iterations() * SCRIPT_INPUTS);
}
BENCHMARK(CheckInputScriptsCold)->Unit(benchmark::kMicrosecond);

void CheckInputScriptsWarm(benchmark::State& state) {
    SpendsWithCoins& setup = ScriptSetup();
    {
        TxSighashCache txdata;
        TxCheckState tx_state;
        (void)CheckInputScripts(setup.spends.Tx(), tx_state, setup.view,
                                testlib::P2wpkhSpends::FLAGS, false, true, txdata, nullptr);
    }
    for (auto _ : state) {
        TxSighashCache txdata;
        TxCheckState tx_state;
        const bool ok =
            CheckInputScripts(setup.spends.Tx(), tx_state, setup.view, testlib::P2wpkhSpends::FLAGS,
                              false, true, txdata, nullptr);
        if (!ok) state.SkipWithError("script check failed");
    }
    state.SetItemsProcessed(state.iterations() * SCRIPT_INPUTS);
}
BENCHMARK(CheckInputScriptsWarm)->Unit(benchmark::kMicrosecond);

// --- Block checks ---

constexpr int BLOCK_TXS = 2000;

// A solved regtest block of a coinbase and 1,999 spends of two inputs and
// two pay-to-witness-key-hash outputs each, and its bytes.
struct BenchBlock {
    BenchBlock() {
        std::vector<CTransactionRef> txs{testlib::CoinbaseTx(1)};
        for (int i = 1; i < BLOCK_TXS; ++i) {
            CScript out = CScript() << OP_0;
            std::vector<unsigned char> program(20, static_cast<unsigned char>(i));
            out.PushBytes(program);
            CMutableTransaction tx = testlib::SpendMutable(
                {testlib::FakeOutPoint(2 * i), testlib::FakeOutPoint(2 * i + 1)},
                {CTxOut(1000 + i, out), CTxOut(2000 + i, out)});
            for (CTxIn& in : tx.vin)
                in.witness.stack = {std::vector<unsigned char>(72, 0x30),
                                    std::vector<unsigned char>(33, 0x02)};
            txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        block = testlib::BlockOf(uint256(), 1700000000, std::move(txs));
        testlib::SolveBlock(block, Regtest());
        CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
        s << block;
        bytes.assign(s.begin(), s.end());
    }

    CBlock block;
    std::vector<unsigned char> bytes;
};

const BenchBlock& Block2000() {
    static const BenchBlock* block = new BenchBlock;
    return *block;
}

void CheckBlockOf2000(benchmark::State& state) {
    const CBlock& source = Block2000().block;
    for (auto _ : state) {
        CBlock block = source;  // shares the transactions; the flag starts clear
        block.fChecksPassed = false;
        BlockCheckState check;
        if (!CheckBlock(block, check, Regtest())) state.SkipWithError("block refused");
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}
BENCHMARK(CheckBlockOf2000)->Unit(benchmark::kMicrosecond);

void DeserializeAndMerkleRootOf2000(benchmark::State& state) {
    const std::vector<unsigned char>& bytes = Block2000().bytes;
    for (auto _ : state) {
        CDataStream s(std::span<const unsigned char>(bytes), SERIALIZE_TYPE_NETWORK, 70017);
        CBlock block;
        s >> block;
        benchmark::DoNotOptimize(MerkleRootOfBlockTxs(block));
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}
BENCHMARK(DeserializeAndMerkleRootOf2000)->Unit(benchmark::kMicrosecond);

// --- Block index ---

constexpr int HEADERS = 1000000;
constexpr int HEADER_SLICE = 100000;

const std::vector<BlockHeader>& HeaderChain() {
    static const std::vector<BlockHeader>* chain = [] {
        auto* headers = new std::vector<BlockHeader>;
        headers->reserve(HEADERS);
        uint256 prev;
        for (int i = 0; i < HEADERS; ++i) {
            BlockHeader h;
            h.nVersion = 0x20000000;
            h.hashPrevBlock = prev;
            h.nTime = 1700000000 + 150 * static_cast<uint32_t>(i);
            h.nBits = 0x207fffff;
            h.nNonce = static_cast<uint32_t>(i);
            headers->push_back(h);
            prev = h.GetHash();
        }
        return headers;
    }();
    return *chain;
}

// One pass adds every header; the counters give nanoseconds per header over
// the first and the last slice, and their ratio.
void AddMillionHeaders(benchmark::State& state) {
    const std::vector<BlockHeader>& headers = HeaderChain();
    double first = 0, last = 0;
    for (auto _ : state) {
        auto blockman = std::make_unique<BlockManager>();
        using Clock = std::chrono::steady_clock;
        LOCK(cs_main);
        Clock::time_point slice_start = Clock::now();
        for (int i = 0; i < HEADERS; ++i) {
            blockman->AddHeaderToIndex(headers[i]);
            if (i + 1 == HEADER_SLICE) {
                first =
                    std::chrono::duration<double, std::nano>(Clock::now() - slice_start).count();
            }
            if (i + 1 == HEADERS - HEADER_SLICE) slice_start = Clock::now();
        }
        last = std::chrono::duration<double, std::nano>(Clock::now() - slice_start).count();
        state.PauseTiming();
        g_best_header = nullptr;
        g_dirty_block_index.clear();
        blockman.reset();
        state.ResumeTiming();
    }
    state.counters["first_100k_ns_per_header"] = first / HEADER_SLICE;
    state.counters["last_100k_ns_per_header"] = last / HEADER_SLICE;
    state.counters["last_over_first"] = last / first;
    state.SetItemsProcessed(state.iterations() * HEADERS);
}
BENCHMARK(AddMillionHeaders)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));

// --- UTXO statistics ---

constexpr uint64_t UTXO_COINS = 1000000;
constexpr size_t UTXO_CACHE_BYTES = 64 << 20;

uint256 UtxoBestBlock() {
    uint256 best;
    best.data()[0] = 0xbe;
    return best;
}

constexpr const char* UTXO_DATABASE = "utxostats";

// A coins database of 1,000,000 coins in up to three outputs per
// transaction, kept between runs (BenchCachePath); the caller holds its
// lock (BenchCacheLock of UTXO_DATABASE).
std::filesystem::path UtxoDatabase() {
    const auto path = BenchCachePath(UTXO_DATABASE);
    if (std::filesystem::exists(path / "complete")) return path;
    std::filesystem::remove_all(path);
    {
        CCoinsViewDB db(path / "chainstate", UTXO_CACHE_BYTES, false, true);
        CCoinsViewCache cache(&db);
        for (uint64_t i = 0; i < UTXO_COINS; ++i) {
            uint256 txid;
            uint64_t x = (i / 3) * 0x9E3779B97F4A7C15ULL + 7;
            for (int b = 0; b < 32; ++b) {
                x ^= x >> 31;
                x *= 0xBF58476D1CE4E5B9ULL;
                txid.data()[b] = static_cast<unsigned char>(x >> 56);
            }
            std::vector<unsigned char> program(20, static_cast<unsigned char>(i));
            CScript script = CScript() << OP_0;
            script.PushBytes(program);
            cache.PutCoin(COutPoint(txid, static_cast<uint32_t>(i % 3)),
                          Coin(CTxOut(static_cast<CAmount>(i * 1000 + 1), script),
                               static_cast<int>(i % 2000000), i % 50 == 0, false),
                          false);
            if (cache.CachedCoinCount() >= 200000) {
                cache.SetBestBlock(UtxoBestBlock());
                cache.WriteToParent();
            }
        }
        cache.SetBestBlock(UtxoBestBlock());
        cache.WriteToParent();
    }
    std::ofstream(path / "complete") << UTXO_COINS;
    return path;
}

void UtxoStatsWithHash(benchmark::State& state) {
    // The node selects the processor's SHA-256 routines at start-up.
    Sha256SelectImplementation();
    const BenchCacheLock lock(UTXO_DATABASE);
    const auto path = UtxoDatabase();
    CCoinsViewDB db(path / "chainstate", UTXO_CACHE_BYTES, false, false);
    {
        LOCK(cs_main);
        g_chainman.m_blockman.EntryForHash(UtxoBestBlock());
    }
    for (auto _ : state) {
        CoinSetStats stats;
        if (!GetUTXOStats(&db, stats, CoinStatsHashKind::HashSerialized) ||
            stats.coin_count != UTXO_COINS) {
            state.SkipWithError("statistics failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * UTXO_COINS);
}
BENCHMARK(UtxoStatsWithHash)->Unit(benchmark::kMillisecond);

// Every record of the same database through a bare LevelDB iterator, each
// key and value touched: with LevelDB's default read options (argument 0),
// and with those the store's cursors use (argument 1: checksums verified,
// blocks read not kept in the block cache), which the statistics walk
// cannot avoid.
void RawLevelDBScanOfUtxoRecords(benchmark::State& state) {
    const BenchCacheLock lock(UTXO_DATABASE);
    const auto path = UtxoDatabase();
    RawLevelDB raw(path / "chainstate", UTXO_CACHE_BYTES);
    leveldb::ReadOptions options;
    if (state.range(0) == 1) {
        options.verify_checksums = true;
        options.fill_cache = false;
    }
    for (auto _ : state) {
        std::unique_ptr<leveldb::Iterator> it(raw.Get().NewIterator(options));
        uint64_t records = 0;
        uint64_t bytes = 0;
        for (it->SeekToFirst(); it->Valid(); it->Next()) {
            const leveldb::Slice key = it->key();
            const leveldb::Slice value = it->value();
            if (key.size() > 0 && key[0] == 'C') ++records;
            bytes += key.size() + value.size() +
                     (value.empty() ? 0 : static_cast<unsigned char>(value[0]));
        }
        benchmark::DoNotOptimize(bytes);
        if (records != UTXO_COINS) state.SkipWithError("records missing");
    }
    state.SetItemsProcessed(state.iterations() * UTXO_COINS);
}
BENCHMARK(RawLevelDBScanOfUtxoRecords)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
