// The LevelDB store against raw LevelDB on the same bytes, a generation
// flush of the output MMR against plain file copies (bare, and with the
// syncs the flush makes), and segment building at two MMR sizes. Each raw
// side does what the store must do by contract (masking values with an
// 8-byte key) on the same data in the same batch sizes. On a shared
// machine compare within one run of repetitions with
// --benchmark_enable_random_interleaving=true and take the medians.
#include <benchmark/benchmark.h>
#include <dbwrapper.h>
#include <fcntl.h>
#include <leveldb/cache.h>
#include <leveldb/db.h>
#include <leveldb/filter_policy.h>
#include <leveldb/write_batch.h>
#include <mw/db/DBWrapper.h>
#include <mw/file/File.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MemMMR.h>
#include <mw/mmr/PMMR.h>
#include <mw/mmr/PMMRCache.h>
#include <mw/mmr/PruneList.h>
#include <mw/mmr/Segment.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brief_counts.h"
#include "raw_leveldb.h"

namespace {

constexpr size_t NUM_RECORDS = 1'000'000;
constexpr size_t BATCH_BYTES = 16 << 20;
constexpr size_t CACHE_BYTES = 64 << 20;

using Key = std::array<uint8_t, 40>;
using Value = std::array<uint8_t, 100>;

Key KeyOf(uint64_t i) {
    Key key{};
    uint64_t x = i * 0x9E3779B97F4A7C15ULL + 1;
    for (size_t b = 0; b < key.size(); ++b) {
        x ^= x >> 29;
        x *= 0xBF58476D1CE4E5B9ULL;
        key[b] = static_cast<uint8_t>(x >> 56);
    }
    return key;
}

Value ValueOf(uint64_t i) {
    Value value{};
    for (size_t b = 0; b < value.size(); ++b) value[b] = static_cast<uint8_t>(i + b);
    return value;
}

// What a careful LevelDB user masking 100-byte values with an 8-byte key
// would write: copy `in` to `out` and XOR it with the key, a word at a time.
void MaskedCopy(Value& out, const unsigned char* in, const unsigned char* key) {
    uint64_t mask;
    std::memcpy(&mask, key, sizeof(mask));
    size_t b = 0;
    for (; b + 8 <= out.size(); b += 8) {
        uint64_t word;
        std::memcpy(&word, in + b, sizeof(word));
        word ^= mask;
        std::memcpy(out.data() + b, &word, sizeof(word));
    }
    for (; b < out.size(); ++b) out[b] = in[b] ^ key[b % 8];
}

std::filesystem::path Scratch(const std::string& name) {
    auto path = std::filesystem::temp_directory_path() /
                ("tarnvale_bench_" + name + std::to_string(getpid()));
    std::filesystem::remove_all(path);
    return path;
}

// Writes every record in batches of about BATCH_BYTES.
void Fill(CLevelDBStore& store) {
    CDBBatch batch(store);
    for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
        batch.Write(KeyOf(i), ValueOf(i));
        if (batch.SizeEstimate() > BATCH_BYTES) {
            store.WriteBatch(batch);
            batch.Clear();
        }
    }
    store.WriteBatch(batch);
}

void StoreWrite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = Scratch("store");
        state.ResumeTiming();
        {
            CLevelDBStore store(path, CACHE_BYTES, false, true, true);
            Fill(store);
        }
        state.PauseTiming();
        std::filesystem::remove_all(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

void RawLevelDBWrite(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const auto path = Scratch("raw");
        state.ResumeTiming();
        {
            RawLevelDB db(path, CACHE_BYTES);
            MaskedBatchWriter writer(db.Get(), BATCH_BYTES);
            for (uint64_t i = 0; i < NUM_RECORDS; ++i) {
                const Key key = KeyOf(i);
                const Value value = ValueOf(i);
                writer.Put(leveldb::Slice(reinterpret_cast<const char*>(key.data()), key.size()),
                           value.data(), value.size());
            }
            writer.Commit();
        }
        state.PauseTiming();
        std::filesystem::remove_all(path);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * NUM_RECORDS);
}

// One filled store, scanned through the cursor or a raw iterator.
CLevelDBStore& FilledStore() {
    static const auto path = Scratch("scan");
    static CLevelDBStore store(path, CACHE_BYTES, false, true, true);
    static bool filled = false;
    if (!filled) {
        Fill(store);
        // Settled before the first scan: a compaction still running after
        // the fill, or its files still being written back, would slow
        // whichever scans happened to meet them.
        Key last;
        last.fill(0xFF);
        store.CompactRange(Key{}, last);
        const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || ::syncfs(dir) != 0) std::abort();
        ::close(dir);
        filled = true;
    }
    return store;
}

void StoreScan(benchmark::State& state) {
    CLevelDBStore& store = FilledStore();
    for (auto _ : state) {
        uint64_t sum = 0;
        auto cursor = store.NewCursor();
        Key key;
        Value value;
        for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
            if (cursor->GetKey(key) && cursor->GetValue(value)) sum += value[0] + key[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (NUM_RECORDS + 1));
}

// The same scan with the decoding done by hand: copy the key, copy and
// unmask the value.
void RawLevelDBScan(benchmark::State& state) {
    CLevelDBStore& store = FilledStore();
    const std::vector<unsigned char>& mask = store.ObfuscationKey();
    for (auto _ : state) {
        uint64_t sum = 0;
        auto cursor = store.NewCursor();
        Key key;
        Value value;
        for (cursor->SeekToFirst(); cursor->IsValid(); cursor->Advance()) {
            const leveldb::Slice k = cursor->RawKey();
            const leveldb::Slice v = cursor->RawValue();
            if (k.size() != key.size() || v.size() != value.size()) continue;
            std::memcpy(key.data(), k.data(), key.size());
            MaskedCopy(value, reinterpret_cast<const unsigned char*>(v.data()), mask.data());
            sum += value[0] + key[0];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * (NUM_RECORDS + 1));
}

// A store that drops every batch: the flush's database side is not timed.
class NullDB : public mw::DBWrapper {
public:
    class Batch : public mw::DBBatch {
    public:
        void Write(const std::string&, const std::vector<uint8_t>&) override {}
        void Erase(const std::string&) override {}
        void Commit() override {}
    };
    bool Read(const std::string&, std::vector<uint8_t>&) const override { return false; }
    std::unique_ptr<mw::DBIterator> NewIterator() override { return nullptr; }
    std::unique_ptr<mw::DBBatch> CreateBatch() override { return std::make_unique<Batch>(); }
};

constexpr uint64_t MMR_LEAVES = 1'000'000;
constexpr uint64_t NEW_LEAVES = 1'000;

struct FlushFixture {
    FilePath dir;
    LeafSet::Ptr leaf_set;
    PMMR::Ptr pmmr;
    uint32_t index = 1;
};

FlushFixture& Fixture() {
    static FlushFixture f = [] {
        FlushFixture fixture;
        fixture.dir = FilePath(Scratch("flush"));
        fixture.dir.CreateDir();
        auto db = std::make_shared<NullDB>();
        fixture.leaf_set = LeafSet::Open(fixture.dir, 0, false);
        fixture.pmmr = PMMR::Open('O', fixture.dir, 0, db, PruneList::Open(fixture.dir, 0), false);
        std::vector<mmr::Leaf> leaves;
        leaves.reserve(MMR_LEAVES);
        for (uint64_t i = 0; i < MMR_LEAVES; ++i) {
            const auto idx = mmr::LeafIndex::ForLeaf(i);
            leaves.push_back(
                mmr::Leaf::Create(idx, std::vector<uint8_t>(32, static_cast<uint8_t>(i))));
            fixture.leaf_set->Add(idx);
        }
        NullDB::Batch batch;
        fixture.pmmr->BatchWrite(1, mmr::LeafIndex::ForLeaf(0), leaves, &batch);
        fixture.leaf_set->Flush(1);
        return fixture;
    }();
    return f;
}

// Generation 2's files, which each round writes anew: in the node the next
// generation's names are free (older generations go after the batch that
// names the new one), so no round pays for replacing a file.
void RemoveGeneration2(const FlushFixture& f) {
    std::filesystem::remove(PMMR::GetPath(f.dir, 'O', 2).GetFSPath());
    std::filesystem::remove(LeafSet::GetPath(f.dir, 2).GetFSPath());
}

void GenerationFlush(benchmark::State& state) {
    FlushFixture& f = Fixture();
    NullDB::Batch batch;
    for (auto _ : state) {
        state.PauseTiming();
        RemoveGeneration2(f);
        // Each round starts again from generation 1 with 1000 new leaves.
        auto set_cache = std::make_shared<LeafSetCache>(f.leaf_set);
        auto mmr_cache = std::make_shared<PMMRCache>(f.pmmr);
        for (uint64_t i = 0; i < NEW_LEAVES; ++i) {
            const auto idx = mmr_cache->NextLeafIndex();
            mmr_cache->AddLeaf(mmr::Leaf::Create(idx, std::vector<uint8_t>(32, 0xAB)));
            set_cache->Add(idx);
        }
        state.ResumeTiming();
        set_cache->Flush(2);
        mmr_cache->Flush(2, &batch);
        state.PauseTiming();
        // Back to generation 1 for the next round.
        f.pmmr->BatchWrite(1, mmr::LeafIndex::ForLeaf(MMR_LEAVES), {}, &batch);
        f.leaf_set->Rewind(MMR_LEAVES, {});
        f.leaf_set->Flush(1);
        state.ResumeTiming();
    }
}

// Copies `source` to `target` in the kernel (copy_file_range from offset 0
// over the whole file) and writes `extra` after it. With `sync`, as the
// flush must: the copy is made under a temporary name, synced with
// fdatasync, renamed to `target`, and the directory is synced.
void CopyAndAppend(const std::string& source, const std::string& target,
                   const std::vector<uint8_t>& extra, bool sync) {
    const std::string written = sync ? target + ".tmp" : target;
    const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    const int to = ::open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    struct stat st;
    if (from < 0 || to < 0 || ::fstat(from, &st) != 0) std::abort();
    const auto size = static_cast<uint64_t>(st.st_size);
    uint64_t done = 0;
    while (done < size) {
        loff_t in = static_cast<loff_t>(done), out = static_cast<loff_t>(done);
        const ssize_t n = ::copy_file_range(from, &in, to, &out, size - done, 0);
        if (n <= 0) std::abort();
        done += static_cast<uint64_t>(n);
    }
    if (::pwrite(to, extra.data(), extra.size(), static_cast<off_t>(size)) !=
        static_cast<ssize_t>(extra.size())) {
        std::abort();
    }
    if (sync && ::fdatasync(to) != 0) std::abort();
    ::close(from);
    ::close(to);
    if (!sync) return;
    if (::rename(written.c_str(), target.c_str()) != 0) std::abort();
    const std::string dir = std::filesystem::path(target).parent_path().string();
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0 || ::fsync(dir_fd) != 0) std::abort();
    ::close(dir_fd);
}

// The floors of the flush: both files of generation 1 copied to new names
// with the new bytes written at their ends; bare, and with the syncs the
// flush makes for durability.
void CopyFiles(benchmark::State& state, bool sync) {
    FlushFixture& f = Fixture();
    const std::vector<uint8_t> hashes((2 * NEW_LEAVES) * 32, 0xCD);
    const std::vector<uint8_t> bits(NEW_LEAVES / 8, 0xFF);
    const std::string sources[] = {PMMR::GetPath(f.dir, 'O', 1).Format(),
                                   LeafSet::GetPath(f.dir, 1).Format()};
    for (auto _ : state) {
        state.PauseTiming();
        for (const std::string& source : sources) std::filesystem::remove(source + ".copy");
        state.ResumeTiming();
        CopyAndAppend(sources[1], sources[1] + ".copy", bits, sync);
        CopyAndAppend(sources[0], sources[0] + ".copy", hashes, sync);
    }
}

void CopyFilesBaseline(benchmark::State& state) { CopyFiles(state, false); }
void CopyFilesSyncedBaseline(benchmark::State& state) { CopyFiles(state, true); }

struct SegmentFixture {
    MemMMR mmr;
    std::shared_ptr<LeafSetCache> leaf_set;
};

SegmentFixture& SegmentsOf(uint64_t leaves) {
    static std::map<uint64_t, std::unique_ptr<SegmentFixture>> fixtures;
    auto& fixture = fixtures[leaves];
    if (!fixture) {
        fixture = std::make_unique<SegmentFixture>();
        static const FilePath dir = [] {
            FilePath d(Scratch("segment"));
            d.CreateDir();
            return d;
        }();
        fixture->leaf_set = std::make_shared<LeafSetCache>(LeafSet::Open(dir, 0, false));
        for (uint64_t i = 0; i < leaves; ++i) {
            const auto idx = mmr::LeafIndex::ForLeaf(i);
            fixture->mmr.AddLeaf(
                mmr::Leaf::Create(idx, std::vector<uint8_t>(32, static_cast<uint8_t>(i))));
            // Every third leaf spent, as in a chain's coin set.
            if (i % 3 != 0) fixture->leaf_set->Add(idx);
        }
    }
    return *fixture;
}

void Segment(benchmark::State& state) {
    SegmentFixture& f = SegmentsOf(static_cast<uint64_t>(state.range(0)));
    // An unspent leaf (every third is spent) half-way along.
    const auto first = mmr::LeafIndex::ForLeaf(static_cast<uint64_t>(state.range(0)) / 2 + 2);
    for (auto _ : state) {
        mmr::Segment segment = mmr::BuildMmrSegment(f.mmr, *f.leaf_set, first, 4096);
        benchmark::DoNotOptimize(segment);
    }
}

}  // namespace

BENCHMARK(StoreWrite)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(RawLevelDBWrite)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(3));
BENCHMARK(StoreScan)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(5));
BENCHMARK(RawLevelDBScan)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(5));
BENCHMARK(GenerationFlush)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(10));
BENCHMARK(CopyFilesBaseline)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(10));
BENCHMARK(CopyFilesSyncedBaseline)->Unit(benchmark::kMillisecond)->Iterations(benchutil::Count(10));
BENCHMARK(Segment)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(benchutil::Count(5));
