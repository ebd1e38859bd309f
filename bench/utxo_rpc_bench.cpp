// The UTXO-set commands over a million coins beside a raw LevelDB walk of
// the same records, and getblockstats of a 2,000-transaction block:
//
// - ScanTxOutSet/1 and /1000 (targets) against RawCursorDecode: scantxoutset
//   should reach at least 0.5x the raw walk's coins per second, and its two
//   target counts stay within 1.2x of each other;
// - DumpTxOutSet against RawCursorWrite (the raw walk writing the records
//   to a file): at least 0.5x;
// - BlockStats/0 (["height","time"]) against BlockStats/1 (every
//   statistic): at most 0.25x the time; BlockStatsSelectionAgainstFull
//   makes both requests in turn and reports the ratio of their times.
//
// Each benchmark builds its own regtest chain state (one at a time per
// process) and writes the million coins into its coins database, and the
// same records into a raw database beside it.
#include <benchmark/benchmark.h>
#include <coins.h>
#include <dbwrapper.h>
#include <lib/node_rpc_tables.h>
#include <lib/regtest_fixture.h>
#include <node/node_context.h>
#include <rpc/register.h>
#include <rpc/server.h>
#include <serialize.h>
#include <streams.h>
#include <txdb.h>
#include <univalue.h>
#include <util/datadir.h>
#include <util/ref.h>
#include <util/strencodings.h>
#include <validation.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brief_counts.h"
#include "raw_leveldb.h"

namespace {

constexpr uint64_t NUM_COINS = 1'000'000;
constexpr size_t RAW_CACHE_BYTES = 8 << 20;

COutPoint OutPointOf(uint64_t i) {
    uint256 txid;
    uint64_t x = i / 3 * 0x9E3779B97F4A7C15ULL + 7;
    for (int b = 0; b < 32; ++b) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        txid.data()[b] = static_cast<unsigned char>(x >> 56);
    }
    return COutPoint(txid, static_cast<uint32_t>(i % 3));
}

// A version-0 key-hash script of its own for every i.
CScript ScriptOf(uint64_t i) {
    std::vector<unsigned char> script = {0x00, 0x14};
    uint64_t x = i * 0xD1B54A32D192ED03ULL + 1;
    for (int b = 0; b < 20; ++b) {
        x ^= x >> 31;
        x *= 0x9E3779B97F4A7C15ULL;
        script.push_back(static_cast<unsigned char>(x >> 56));
    }
    return CScript::FromBytes(script);
}

class UtxoBench {
public:
    UtxoBench() {
        m_chain = std::make_unique<testlib::RegtestFixture>();
        m_chain->MineBlocks(1);
        m_chain->State().ForceFlushStateToDisk();
        const uint256 tip = m_chain->Tip()->GetBlockHash();
        const std::filesystem::path raw_path = m_chain->DataDir() / "raw";
        m_raw = std::make_unique<RawLevelDB>(raw_path, RAW_CACHE_BYTES);
        leveldb::WriteBatch raw;
        CCoinsViewDB& db = m_chain->State().CoinsDB();
        CCoinsMap map;
        for (uint64_t i = 0; i < NUM_COINS; ++i) {
            const COutPoint point = OutPointOf(i);
            CoinsCacheEntry& entry = map[point];
            entry.coin = Coin(CTxOut(static_cast<CAmount>(i % 100000 + 1) * 1000, ScriptOf(i)),
                              static_cast<int>(i % 1000), i % 50 == 0, false);
            entry.flags = CoinsCacheEntry::DIRTY | CoinsCacheEntry::FRESH;
            CDataStream key(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
            key << CoinKey(point);
            CDataStream value(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
            value << AsCoinRecord(entry.coin);
            raw.Put(std::string(key.begin(), key.end()), std::string(value.begin(), value.end()));
            if (map.size() == 100'000) {
                db.WriteCoinsBatch(map, tip, nullptr);
                m_raw->Get().Write(leveldb::WriteOptions(), &raw);
                raw.Clear();
            }
        }
        db.WriteCoinsBatch(map, tip, nullptr);
        m_raw->Get().Write(leveldb::WriteOptions(), &raw);
        testlib::RegisterNodeRpcTablesOnce();
        m_node.chainman = &g_chainman;
    }
    ~UtxoBench() {
        m_node.chainman = nullptr;
        m_raw.reset();
        m_chain.reset();
    }

    UniValue Call(const std::string& method, UniValue params) {
        JSONRPCRequest request(m_context);
        request.strMethodName = method;
        request.params = std::move(params);
        return g_rpcCommandTable.Execute(request);
    }
    leveldb::DB& Raw() { return m_raw->Get(); }
    testlib::RegtestFixture& Chain() { return *m_chain; }

private:
    std::unique_ptr<testlib::RegtestFixture> m_chain;
    std::unique_ptr<RawLevelDB> m_raw;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

std::unique_ptr<UtxoBench> MakeBench() { return std::make_unique<UtxoBench>(); }

// The raw walk: every record read and decoded as the store's cursor does
// (its values unmasked, so the walk does a little less than the store's),
// with `consume` called on each coin.
template <typename Consume>
uint64_t RawWalk(leveldb::DB& db, Consume&& consume) {
    std::unique_ptr<leveldb::Iterator> it(db.NewIterator(leveldb::ReadOptions()));
    uint64_t count = 0;
    std::vector<unsigned char> value;
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
        const leveldb::Slice k = it->key();
        const leveldb::Slice v = it->value();
        value.assign(v.data(), v.data() + v.size());
        const std::vector<unsigned char> key_bytes(k.data(), k.data() + k.size());
        VectorReader key_in(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION, key_bytes);
        CoinKey key;
        key_in >> key;
        VectorReader value_in(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION, value);
        Coin coin;
        AsCoinRecord(coin).ReadFromStream(value_in);
        consume(key.outpoint, coin);
        ++count;
    }
    return count;
}

// `targets` scripts of coins spread over the set, one match each.
UniValue ScanObjects(int64_t targets) {
    UniValue objects(UniValue::VARR);
    for (int64_t i = 0; i < targets; ++i) {
        objects.push_back("raw(" + BytesToHex(ScriptOf(static_cast<uint64_t>(i) * 997)) + ")");
    }
    return objects;
}

void ScanTxOutSet(benchmark::State& state) {
    auto bench = MakeBench();
    UniValue params(UniValue::VARR);
    params.push_back("start");
    params.push_back(ScanObjects(state.range(0)));
    for (auto _ : state) {
        const UniValue result = bench->Call("scantxoutset", params);
        if (result["txouts"].get_int64() < static_cast<int64_t>(NUM_COINS) ||
            result["unspents"].size() != static_cast<size_t>(state.range(0))) {
            state.SkipWithError("the scan missed coins");
        }
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void RawCursorDecode(benchmark::State& state) {
    auto bench = MakeBench();
    const std::set<CScript> targets{ScriptOf(0)};
    for (auto _ : state) {
        uint64_t matches = 0;
        const uint64_t count = RawWalk(bench->Raw(), [&](const COutPoint&, const Coin& coin) {
            matches += targets.count(coin.out.scriptPubKey);
        });
        benchmark::DoNotOptimize(matches);
        if (count != NUM_COINS) state.SkipWithError("the raw walk missed coins");
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void DumpTxOutSet(benchmark::State& state) {
    auto bench = MakeBench();
    const std::filesystem::path target = GetDataDirectory(true) / "bench.dat";
    UniValue params(UniValue::VARR);
    params.push_back(fs::PathToString(target));
    for (auto _ : state) {
        const UniValue result = bench->Call("dumptxoutset", params);
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
        if (result["coins_written"].get_int64() < static_cast<int64_t>(NUM_COINS)) {
            state.SkipWithError("the dump missed coins");
        }
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

void RawCursorWrite(benchmark::State& state) {
    auto bench = MakeBench();
    const std::filesystem::path target = GetDataDirectory(true) / "raw.dat";
    for (auto _ : state) {
        CAutoFile file(std::fopen(target.c_str(), "wb"), SERIALIZE_TYPE_DISK, 210300);
        RawWalk(bench->Raw(), [&](const COutPoint& outpoint, const Coin& coin) {
            file << outpoint;
            AsCoinRecord(coin).WriteToStream(file);
        });
        file.Close();
        state.PauseTiming();
        std::filesystem::remove(target);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_COINS);
}

// A chain whose tip is a block of 2,000 spends of one transaction's
// outputs, and the command table to ask it.
class StatsChain {
public:
    StatsChain() {
        m_chain.MineBlocks(101);
        const CAmount each = (m_chain.CoinbaseValue(1) - 100000) / 2000;
        const CTransactionRef fan = testlib::RegtestFixture::Spend(
            {m_chain.CoinbaseOutput(1)}, std::vector<CAmount>(2000, each));
        m_chain.MineBlock({fan});
        std::vector<CTransactionRef> spends;
        for (uint32_t n = 0; n < 2000; ++n) {
            spends.push_back(
                testlib::RegtestFixture::Spend({COutPoint(fan->GetHash(), n)}, {each - 300 - n}));
        }
        m_chain.MineBlock(spends);
        testlib::RegisterNodeRpcTablesOnce();
        m_node.chainman = &g_chainman;
    }
    ~StatsChain() { m_node.chainman = nullptr; }

    // getblockstats of the tip: ["height","time"] when `selected`, else
    // every statistic.
    UniValue Stats(bool selected) {
        UniValue params(UniValue::VARR);
        params.push_back(m_chain.Height());
        if (selected) {
            UniValue selection(UniValue::VARR);
            selection.push_back("height");
            selection.push_back("time");
            params.push_back(selection);
        }
        JSONRPCRequest request(m_context);
        request.strMethodName = "getblockstats";
        request.params = params;
        return g_rpcCommandTable.Execute(request);
    }

private:
    testlib::RegtestFixture m_chain;
    NodeContext m_node;
    util::Ref m_context{m_node};
};

void BlockStats(benchmark::State& state) {
    StatsChain chain;
    for (auto _ : state) benchmark::DoNotOptimize(chain.Stats(state.range(0) == 0));
}

// Both requests in turn, each timed: counters selected_ms, full_ms and
// ratio (selected over full).
void BlockStatsSelectionAgainstFull(benchmark::State& state) {
    StatsChain chain;
    double selected = 0;
    double full = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(chain.Stats(true));
        auto middle = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(chain.Stats(false));
        const auto end = std::chrono::steady_clock::now();
        selected += std::chrono::duration<double>(middle - start).count();
        full += std::chrono::duration<double>(end - middle).count();
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["selected_ms"] = 1000 * selected / iterations;
    state.counters["full_ms"] = 1000 * full / iterations;
    state.counters["ratio"] = selected / full;
}

}  // namespace

BENCHMARK(ScanTxOutSet)
    ->Arg(1)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(3));
BENCHMARK(RawCursorDecode)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(DumpTxOutSet)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(RawCursorWrite)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(BlockStats)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BlockStatsSelectionAgainstFull)
    ->Iterations(benchutil::Count(200))
    ->Unit(benchmark::kMillisecond);
