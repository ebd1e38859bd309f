// The coins flush against raw LevelDB writes of the same records, a coins
// cache hit against a bare hash map with the same salted key, and applying
// an extension block of 1,000 outputs and 1,000 inputs over two sizes of
// stored extension-block coin set.
#include <benchmark/benchmark.h>
#include <coins.h>
#include <dbwrapper.h>
#include <lib/chainstate_stack.h>
#include <mw/crypto/Pedersen.h>
#include <mw/models/tx/Transaction.h>
#include <mw/node/CoinsView.h>
#include <random.h>
#include <txdb.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "raw_leveldb.h"

namespace {

constexpr size_t NUM_COINS = 1'000'000;
constexpr size_t CACHE_BYTES = 64 << 20;
constexpr size_t BATCH_BYTES = 16 << 20;

std::filesystem::path Scratch(const std::string& name) {
    auto path = std::filesystem::temp_directory_path() /
                ("tarnvale_bench_" + name + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    return path;
}

COutPoint OutPointOf(uint64_t i) {
    uint256 txid;
    uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    for (int b = 0; b < 32; ++b) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        txid.data()[b] = static_cast<unsigned char>(x >> 56);
    }
    return COutPoint(txid, static_cast<uint32_t>(i % 4));
}

Coin CoinOf(uint64_t i) {
    std::vector<unsigned char> script = {0x76, 0xa9, 0x14};
    for (int b = 0; b < 20; ++b) script.push_back(static_cast<unsigned char>(i >> (b % 8)));
    script.push_back(0x88);
    script.push_back(0xac);
    return Coin(CTxOut(static_cast<CAmount>(i % 100000) * 1000, CScript::FromBytes(script)),
                static_cast<int>(i % 2000000), i % 50 == 0, false);
}

const CCoinsMap& DirtyCoins() {
    static const CCoinsMap map = [] {
        CCoinsMap m;
        m.reserve(NUM_COINS);
        for (uint64_t i = 0; i < NUM_COINS; ++i) {
            CoinsCacheEntry& entry = m[OutPointOf(i)];
            entry.coin = CoinOf(i);
            entry.flags = CoinsCacheEntry::DIRTY | CoinsCacheEntry::FRESH;
        }
        return m;
    }();
    return map;
}

// The keys and values a flush of DirtyCoins() writes, encoded.
const std::vector<std::pair<std::string, std::string>>& EncodedCoins() {
    static const auto records = [] {
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(NUM_COINS);
        for (const auto& [point, entry] : DirtyCoins()) {
            CDataStream key(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
            key << CoinKey(point);
            CDataStream value(SERIALIZE_TYPE_DISK, DBWRAPPER_CLIENT_VERSION);
            value << AsCoinRecord(entry.coin);
            out.emplace_back(std::string(key.begin(), key.end()),
                             std::string(value.begin(), value.end()));
        }
        return out;
    }();
    return records;
}

int64_t EncodedBytes() {
    int64_t bytes = 0;
    for (const auto& [k, v] : EncodedCoins()) bytes += static_cast<int64_t>(k.size() + v.size());
    return bytes;
}

void CoinsWriteBatch(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = Scratch("coins");
        CCoinsMap map = DirtyCoins();
        {
            CCoinsViewDB db(path, CACHE_BYTES, false, true);
            state.ResumeTiming();
            db.WriteCoinsBatch(map, OutPointOf(0).hash, nullptr);
            state.PauseTiming();
        }
        std::filesystem::remove_all(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * EncodedBytes());
}

// The same records, already encoded, masked and put into leveldb::WriteBatch
// objects of the same size on a database with the store's options.
void RawLevelDBCoinsWrite(benchmark::State& state) {
    const auto& records = EncodedCoins();
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = Scratch("rawcoins");
        {
            RawLevelDB db(path, CACHE_BYTES);
            state.ResumeTiming();
            MaskedBatchWriter writer(db.Get(), BATCH_BYTES);
            for (const auto& [k, v] : records) {
                writer.Put(k, reinterpret_cast<const uint8_t*>(v.data()), v.size());
            }
            writer.Commit();
            state.PauseTiming();
        }
        std::filesystem::remove_all(path);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * EncodedBytes());
}

constexpr size_t LOOKUP_COINS = 100'000;

std::vector<COutPoint> LookupOrder() {
    std::vector<COutPoint> order;
    for (uint64_t i = 0; i < LOOKUP_COINS; ++i) order.push_back(OutPointOf(i));
    FastRng rng(true);
    ShuffleWithRng(order.begin(), order.end(), rng);
    return order;
}

void CoinsCacheHit(benchmark::State& state) {
    CCoinsView empty;
    CCoinsViewCache cache(&empty);
    for (uint64_t i = 0; i < LOOKUP_COINS; ++i) cache.PutCoin(OutPointOf(i), CoinOf(i), false);
    const std::vector<COutPoint> order = LookupOrder();
    size_t next = 0;
    for (auto _ : state) {
        const Coin& coin = cache.CoinOrEmpty(order[next]);
        benchmark::DoNotOptimize(&coin);
        if (++next == order.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void BareMapLookup(benchmark::State& state) {
    std::unordered_map<COutPoint, Coin, SaltedOutPointHasher> map;
    for (uint64_t i = 0; i < LOOKUP_COINS; ++i) map.emplace(OutPointOf(i), CoinOf(i));
    const std::vector<COutPoint> order = LookupOrder();
    size_t next = 0;
    for (auto _ : state) {
        auto it = map.find(order[next]);
        benchmark::DoNotOptimize(&it->second);
        if (++next == order.size()) next = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// The chainstate's tip cache (entries in its own pool) filled block by
// block until its table is full, then the one block whose write into it
// grows the table: 100 spent coins (DIRTY, from below) and 100 new ones a
// block, as a connection writes them. The time is that block's write, most
// of it the table's growth: the validating thread's stop while the check
// workers wait. Argument: the entries the tip holds before that block.
void CoinsTipGrowth(benchmark::State& state) {
    const size_t held = static_cast<size_t>(state.range(0));
    constexpr size_t BLOCK = 100;
    CCoinsView empty;
    uint64_t next = 0;
    const auto fill_block = [&](CCoinsViewCache& child) {
        for (size_t i = 0; i < BLOCK; ++i, ++next) {
            child.PutCoin(OutPointOf(next), CoinOf(next), true);
            ++next;
            child.PutCoin(OutPointOf(next), CoinOf(next), false);
        }
    };
    for (auto _ : state) {
        state.PauseTiming();
        auto tip = std::make_unique<CCoinsViewCache>(&empty, CCoinsViewCache::OwnPool());
        while (tip->CachedCoinCount() + 2 * BLOCK <= held) {
            CCoinsViewCache child(tip.get(), CCoinsViewCache::ParentPool());
            fill_block(child);
            child.WriteToParent();
        }
        // Filled up to the growth, in blocks as well.
        while (tip->CachedCoinCount() + 2 * BLOCK <= tip->Entries().bucket_count()) {
            CCoinsViewCache child(tip.get(), CCoinsViewCache::ParentPool());
            fill_block(child);
            child.WriteToParent();
        }
        CCoinsViewCache child(tip.get(), CCoinsViewCache::ParentPool());
        fill_block(child);
        const size_t buckets = tip->Entries().bucket_count();
        state.ResumeTiming();
        child.WriteToParent();
        state.PauseTiming();
        if (tip->Entries().bucket_count() == buckets) state.SkipWithError("the table did not grow");
        tip.reset();
        state.ResumeTiming();
    }
}

// The blinding of the stored coin that input `i` of the applied block spends.
BlindingFactor SpentBlinding(uint32_t i) {
    return BlindingFactor(Blake3OfBytes(std::vector<uint8_t>{2, uint8_t(i), uint8_t(i >> 8)}));
}

// Stored coin `number`: NumberedOutput, except that the 1,000 coins the
// applied block spends carry a real commitment of known blinding, since a
// spend must name the coin's commitment and the block's sums must balance.
Output StoredCoin(size_t stored, uint32_t number) {
    Output coin = testlib::NumberedOutput(number);
    const size_t stride = stored / 1000;
    if (number % stride != 0 || number / stride >= 1000) return coin;
    return Output(PedersenOps::Commit(1, SpentBlinding(static_cast<uint32_t>(number / stride))),
                  coin.GetSenderPubKey(), coin.GetReceiverPubKey(), coin.GetOutputMessage(),
                  coin.GetRangeProof(), coin.GetSignature());
}

// A chain state holding `stored` extension-block coins (StoredCoin 0 ..
// stored - 1), kept between runs (BenchCachePath): building the larger one
// takes a while. The name carries the coins' form, so a state left by an
// older form is not taken. The caller holds its lock (MwebStateName).
std::string MwebStateName(size_t stored) { return "mweb_spendable_" + std::to_string(stored); }

std::filesystem::path StoredMwebState(size_t stored) {
    const auto path = BenchCachePath(MwebStateName(stored));
    if (std::filesystem::exists(path / "complete")) return path;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    testlib::ChainStateStack stack(path, nullptr, CACHE_BYTES);
    constexpr size_t CHUNK = 50'000;
    for (size_t first = 0; first < stored; first += CHUNK) {
        for (size_t i = first; i < std::min(stored, first + CHUNK); ++i) {
            stack.tip->MwebCache()->AddUTXO(1, StoredCoin(stored, static_cast<uint32_t>(i)));
        }
        stack.tip->SetBestBlock(testlib::RoundHash(static_cast<uint32_t>(first / CHUNK + 1)));
        stack.tip->WriteToParent();
    }
    std::ofstream(path / "complete") << stored;
    return path;
}

// 1,000 new outputs and 1,000 inputs spending stored coins spread over the
// whole set, with a kernel that balances their commitments.
mw::Transaction::CPtr ApplyBenchTx(size_t stored) {
    std::vector<BlindingFactor> positive, negative;
    std::vector<Output> outputs;
    std::vector<Input> inputs;
    for (uint32_t i = 0; i < 1000; ++i) {
        const BlindingFactor r(Blake3OfBytes(std::vector<uint8_t>{1, uint8_t(i), uint8_t(i >> 8)}));
        const Output shape = testlib::NumberedOutput(static_cast<uint32_t>(stored + i));
        outputs.emplace_back(PedersenOps::Commit(1, r), shape.GetSenderPubKey(),
                             shape.GetReceiverPubKey(), shape.GetOutputMessage(),
                             shape.GetRangeProof(), shape.GetSignature());
        positive.push_back(r);
        const Output spent = StoredCoin(stored, static_cast<uint32_t>(i * (stored / 1000)));
        inputs.emplace_back(0, spent.GetOutputID(), spent.GetCommitment(), std::nullopt,
                            spent.GetReceiverPubKey(), std::vector<uint8_t>{},
                            shape.GetSignature());
        negative.push_back(SpentBlinding(i));
    }
    const BlindingFactor offset(Blake3OfBytes(std::vector<uint8_t>{3}));
    negative.push_back(offset);
    const Commitment excess = PedersenOps::Commit(0, BlindingFactorSum(positive, negative));
    const Kernel kernel(0, std::nullopt, std::nullopt, {}, std::nullopt, std::nullopt, {}, excess,
                        Signature());
    return MakeMwebTransaction(offset, BlindingFactor(), std::move(inputs), std::move(outputs),
                               {kernel});
}

void MwebApplyBlock(benchmark::State& state) {
    const size_t stored = static_cast<size_t>(state.range(0));
    const BenchCacheLock lock(MwebStateName(stored));
    testlib::ChainStateStack stack(StoredMwebState(stored), nullptr, CACHE_BYTES);
    const std::shared_ptr<mw::ICoinsView> view = stack.db->MwebView();
    const mw::Block::CPtr block =
        mw::CoinsViewCache(view).BuildNextBlock(2, {ApplyBenchTx(stored)});
    for (auto _ : state) {
        auto cache = std::make_shared<mw::CoinsViewCache>(view);
        benchmark::DoNotOptimize(cache->ApplyBlock(block));
    }
    state.SetItemsProcessed(state.iterations() * 2000);
}

}  // namespace

BENCHMARK(CoinsWriteBatch)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(RawLevelDBCoinsWrite)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(CoinsTipGrowth)->Arg(170'000)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(5));
BENCHMARK(CoinsCacheHit);
BENCHMARK(BareMapLookup);
BENCHMARK(MwebApplyBlock)
    ->Apply([](benchmark::internal::Benchmark* b) {
        benchutil::ArgsOrFirst(b, {100'000, 1'000'000});
    })
    ->Unit(benchmark::kMillisecond);
