// Connecting 1,000 regtest blocks of 100 signed P2WPKH spends each with 1,
// 2, 4, 8 and all cores checking scripts (the validating thread plus "-par"
// - 1 workers): stored first and connected by one activation
// (ConnectThousandBlocks), and arriving one by one through ProcessNewBlock
// (ProcessThousandBlocks); beside the machine's own ceiling at the same
// thread count, measured just before each run: the rate of plain threads
// that do nothing but VerifyInputScript over the same inputs
// (VerifyInputScriptOnThreads). Counters: inputs_per_second, ceiling_rate
// and ratio = inputs_per_second / ceiling_rate, which the target wants at
// least 0.8 at "-par" 8 and at all cores. Beside them, what the process's
// threads together spent on the CPU per input while the run was timed
// (cpu_us_per_input: the script checks, the validating thread, the block
// readers and whatever else ran), the same for the plain threads
// (ceiling_cpu_us_per_input) and cpu_bound = ceiling_cpu_us_per_input /
// cpu_us_per_input: the ratio the run would reach were its CPU time spread
// evenly over the threads with no wait. When the threads fill every core,
// the ratio cannot pass it; unlike the rates, it changes little with the
// load of the machine. VerifyInputScriptOnThreads itself
// reports its rate against the single-core rate of the same run: its
// scaling = inputs_per_second / (threads x single_core_rate).
// ReindexThousandBlocks sets importing the same blocks from a raw block
// file beside connecting them from memory; ReindexOwnBlockFiles reindexes
// a node's own block files with their position records beside the same
// node's connection from memory. CheckBlockIndexOfThousandBlocks times the
// index consistency check over the index of those blocks.
// ReadAheadOfStoredBlocks gives the CPU that the stored-block reader spends
// on each of the spend blocks, part of ConnectThousandBlocks' extra CPU.
//
// Where the validating thread's time goes: with TARNVALE_BENCH_PHASE_LOG
// set to a file name, the runs write the node's log there with the "bench"
// category on, whose phase lines give each block's milliseconds and the
// running totals (writing the file costs a little on each line). With
// TARNVALE_BENCH_PERF_CONTROL naming the control FIFO of a "perf record
// --control=fifo:... -D -1", only the timed part of each connection run
// is recorded.
//
// The blocks are made once per process on a node of their own (headers
// only, so nothing is verified ahead of the runs); each run starts a new
// node and feeds it the 204 funding blocks untimed. The
// extension block stays off ("-vbparams=mweb:-2:0"): the blocks carry only
// transparent spends.
#include <benchmark/benchmark.h>
#include <block_import.h>
#include <block_read_ahead.h>
#include <lib/block_factory.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <logging.h>
#include <script/sigcache.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "spend_blocks.h"

namespace {

constexpr int FUNDING_TXS = 100;
constexpr int OUTPUTS_PER_FUNDING_TX = 1000;
constexpr int FUNDING_TXS_PER_BLOCK = 25;
// Fifty in a brief run: enough to show that every block connects.
const int SPEND_BLOCKS = static_cast<int>(benchutil::Count(1000, 50));
constexpr int SPENDS_PER_BLOCK = 100;
constexpr CAmount FUNDED_VALUE = 4000000;

struct PreparedChain {
    std::vector<std::shared_ptr<const CBlock>> funding;
    std::vector<std::shared_ptr<const CBlock>> spends;
    // The output each spend's single input spends, block by block.
    CTxOut spent;
    uint32_t script_flags = 0;
};

using spendblocks::RegtestScheduleKeeper;
using spendblocks::SecondsSince;
constexpr auto Options = spendblocks::SpendNodeOptions;

const PreparedChain& Prepared() {
    static const PreparedChain* prepared = [] {
        StartBenchKeyContexts();
        RegtestScheduleKeeper keeper;
        auto chain = new PreparedChain;
        testlib::RegtestFixture node(Options(0));
        const testlib::P2wpkhKey signer(7);
        chain->spent = CTxOut(FUNDED_VALUE, signer.script_pubkey);

        const std::vector<CTransactionRef> funding_txs = spendblocks::MineFunding(
            node, chain->spent, FUNDING_TXS, OUTPUTS_PER_FUNDING_TX, FUNDING_TXS_PER_BLOCK);
        for (int h = 1; h <= node.Height(); ++h) {
            LOCK(cs_main);
            auto block = std::make_shared<CBlock>();
            if (!ReadBlockFromDisk(*block, ChainActive().AtHeight(h),
                                   ActiveChainParams().GetConsensus())) {
                throw std::runtime_error("a funding block cannot be read");
            }
            chain->funding.push_back(block);
        }
        chain->script_flags =
            BlockScriptVerifyFlags(node.Tip(), ActiveChainParams().GetConsensus());

        chain->spends = spendblocks::SpendBlockHeaders(
            node, node.Tip(), funding_txs, OUTPUTS_PER_FUNDING_TX, signer, chain->spent,
            SPEND_BLOCKS, SPENDS_PER_BLOCK, testlib::BlockContents{}.time_step);
        return chain;
    }();
    return *prepared;
}

using PreparedInputs = spendblocks::SpendInputs;

// The first `count` spends with their signature-hash caches filled.
PreparedInputs FirstInputs(size_t count) {
    const PreparedChain& chain = Prepared();
    return spendblocks::InputsOf(chain.spends, chain.spent, chain.script_flags, count);
}

// Inputs per second of VerifyInputScript on one core over the first
// `count` spends; measured beside each run, so both see the same load.
double SingleCoreRate(size_t count) {
    // Emptied first: the last run's node checked signatures ahead into it,
    // and a hit would skip the very work measured here.
    GetSignatureCache().Resize(size_t{1} << 16);
    const PreparedInputs inputs = FirstInputs(count);
    const auto start = std::chrono::steady_clock::now();
    spendblocks::VerifyRange(inputs, 0, inputs.txs.size());
    return static_cast<double>(inputs.txs.size()) / SecondsSince(start);
}

using spendblocks::PlainThreadsRate;

int ThreadsOf(const benchmark::State& state) {
    return state.range(0) > 0 ? static_cast<int>(state.range(0)) : spendblocks::AllCores();
}

// Once per process: the log to the file TARNVALE_BENCH_PHASE_LOG names, if
// set. False when it cannot be opened.
bool OpenPhaseLog() {
    static const bool ok = [] {
        const char* path = std::getenv("TARNVALE_BENCH_PHASE_LOG");
        if (path == nullptr) return true;
        DebugLogger& logger = GetDebugLogger();
        DebugLogger::Settings log_settings = logger.CurrentSettings();
        log_settings.to_file = true;
        log_settings.file_path = path;
        logger.ChangeSettings(log_settings);
        if (!logger.OpenLogFile()) return false;
        logger.EnableCategory(LogCategory::BENCH);
        return true;
    }();
    return ok;
}

// Turns a waiting perf recording on for its lifetime (see the top).
class PerfWindow {
public:
    PerfWindow() { Send("enable\n"); }
    ~PerfWindow() { Send("disable\n"); }
    PerfWindow(const PerfWindow&) = delete;
    PerfWindow& operator=(const PerfWindow&) = delete;

private:
    static void Send(const char* command) {
        const char* path = std::getenv("TARNVALE_BENCH_PERF_CONTROL");
        if (path == nullptr) return;
        if (std::FILE* fifo = std::fopen(path, "w")) {
            std::fputs(command, fifo);
            std::fclose(fifo);
        }
    }
};

// CPU seconds of every thread of the process so far.
double ProcessCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// What a run timed: its wall and the process's CPU seconds.
struct TimedPart {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    double cpu_start = ProcessCpuSeconds();
    double seconds = 0;
    double cpu_seconds = 0;
    TimedPart& End() {
        seconds = SecondsSince(start);
        cpu_seconds = ProcessCpuSeconds() - cpu_start;
        return *this;
    }
};

// Runs of a new node fed the funding blocks; `connect` brings it the spend
// blocks and returns what it timed.
template <typename Connect>
void TimedRuns(benchmark::State& state, Connect connect) {
    const int threads = ThreadsOf(state);
    if (!OpenPhaseLog()) {
        state.SkipWithError("the phase log cannot be opened");
        return;
    }
    const PreparedChain& chain = Prepared();
    const PreparedInputs inputs = FirstInputs(20000 * static_cast<size_t>(threads));
    double rate = 0;
    double ceiling = 0;
    double cpu_per_input = 0;
    double ceiling_cpu_per_input = 0;
    for (auto _ : state) {
        const double ceiling_cpu_start = ProcessCpuSeconds();
        ceiling = PlainThreadsRate(inputs, threads);
        ceiling_cpu_per_input =
            (ProcessCpuSeconds() - ceiling_cpu_start) / static_cast<double>(inputs.txs.size());
        RegtestScheduleKeeper keeper;
        testlib::RegtestFixture node(Options(threads - 1));
        for (const auto& block : chain.funding) {
            if (!node.Process(block)) state.SkipWithError("a funding block was refused");
        }
        const TimedPart timed = connect(state, node, chain);
        state.SetIterationTime(timed.seconds);
        if (node.Height() != static_cast<int>(chain.funding.size() + chain.spends.size())) {
            state.SkipWithError("the spend blocks did not all connect");
        }
        rate = SPEND_BLOCKS * SPENDS_PER_BLOCK / timed.seconds;
        cpu_per_input = timed.cpu_seconds / (SPEND_BLOCKS * SPENDS_PER_BLOCK);
    }
    state.counters["threads"] = threads;
    state.counters["inputs_per_second"] = rate;
    state.counters["ceiling_rate"] = ceiling;
    state.counters["ratio"] = rate / ceiling;
    state.counters["cpu_us_per_input"] = cpu_per_input * 1e6;
    state.counters["ceiling_cpu_us_per_input"] = ceiling_cpu_per_input * 1e6;
    state.counters["cpu_bound"] = ceiling_cpu_per_input / cpu_per_input;
}

// The machine's own ceiling: the same inputs split evenly over t plain
// threads that do nothing else (no queue, no coins, no block). A connection
// rate can come near this, not above it: the connection runs measure it
// beside themselves. Here against the single-core rate of the same run,
// how the machine's cores scale.
void VerifyInputScriptOnThreads(benchmark::State& state) {
    const int threads = ThreadsOf(state);
    const PreparedInputs inputs = FirstInputs(20000 * static_cast<size_t>(threads));
    double rate = 0;
    double single = 0;
    for (auto _ : state) {
        single = SingleCoreRate(20000);
        rate = PlainThreadsRate(inputs, threads);
        state.SetIterationTime(static_cast<double>(inputs.txs.size()) / rate);
    }
    state.counters["threads"] = threads;
    state.counters["inputs_per_second"] = rate;
    state.counters["single_core_rate"] = single;
    state.counters["scaling"] = rate / (threads * single);
}

// The blocks stored first (untimed), then one activation connects all
// 1,000: block connection and the tip moves alone.
void ConnectThousandBlocks(benchmark::State& state) {
    TimedRuns(state, [](benchmark::State& state, testlib::RegtestFixture& node,
                        const PreparedChain& chain) {
        // Headers may be at most two hours ahead of the clock.
        SetMockTimeSeconds(chain.spends.back()->nTime);
        {
            LOCK(cs_main);
            for (const auto& block : chain.spends) {
                BlockCheckState check;
                if (!node.State().AcceptBlock(block, check, ActiveChainParams(), nullptr, true,
                                              nullptr, nullptr)) {
                    state.SkipWithError("a spend block was not stored");
                }
            }
        }
        // The clock jumped two days ahead: without this the activation
        // would end with the daily coins flush (about a third of a second
        // for the funding coins and the spends), which a node connecting
        // these blocks in seconds meets once a day, not once per 1,000
        // blocks. Written here, the stored blocks' index entries are on
        // disk too, as a node that received them has them.
        node.State().ForceFlushStateToDisk();
        const PerfWindow recorded;
        TimedPart timed;
        BlockCheckState check;
        if (!node.State().ActivateBestChain(check, ActiveChainParams())) {
            state.SkipWithError("activation failed");
        }
        return timed.End();
    });
}

// The same blocks arriving one by one through ProcessNewBlock: checks,
// storage and connection.
void ProcessThousandBlocks(benchmark::State& state) {
    TimedRuns(state, [](benchmark::State& state, testlib::RegtestFixture& node,
                        const PreparedChain& chain) {
        TimedPart timed;
        for (const auto& block : chain.spends) {
            if (!node.Process(block)) state.SkipWithError("a spend block was refused");
        }
        return timed.End();
    });
}

constexpr int READ_AHEAD_PASSES = 7;

// The stored-block reader's own work for each of the 1,000 blocks, as an
// activation asks it (ConnectThousandBlocks): the read and its checks, the
// reads of the spent coins, the lookups of the outputs and the building of
// the checks ahead, with the funding coins in the coins database. The
// queue has no workers, so nothing checks the lent signatures, and each
// block is taken before the next starts: the process's CPU then is the
// reader's (the waiting thread adds little). Counters: cpu_us_per_block,
// the fastest of the passes below, and median_cpu_us_per_block.
void ReadAheadOfStoredBlocks(benchmark::State& state) {
    const PreparedChain& chain = Prepared();
    double cpu_per_block = 0;
    double median_cpu_per_block = 0;
    for (auto _ : state) {
        RegtestScheduleKeeper keeper;
        testlib::RegtestFixture node(Options(0));
        for (const auto& block : chain.funding) {
            if (!node.Process(block)) state.SkipWithError("a funding block was refused");
        }
        SetMockTimeSeconds(chain.spends.back()->nTime);
        std::vector<const CBlockIndex*> entries;
        // Read under the main lock now, as a chainstate hands them to its
        // readers.
        std::vector<FlatFilePos> positions;
        {
            LOCK(cs_main);
            for (const auto& block : chain.spends) {
                BlockCheckState check;
                CBlockIndex* entry = nullptr;
                if (!node.State().AcceptBlock(block, check, ActiveChainParams(), &entry, true,
                                              nullptr, nullptr) ||
                    entry == nullptr) {
                    state.SkipWithError("a spend block was not stored");
                    return;
                }
                entries.push_back(entry);
                positions.push_back(FilePositionsOf(*entry).data);
            }
        }
        node.State().ForceFlushStateToDisk();
        const Consensus::Params& params = ActiveChainParams().GetConsensus();
        CCoinsViewDB& coins = *WITH_LOCK(cs_main, &node.State().CoinsDB());
        const SaltedOutPointHasher hasher =
            WITH_LOCK(cs_main, node.State().CoinsTip().Entries().hash_function());
        BlockReadAhead reader;
        const PerfWindow recorded;
        // Several passes over the same blocks (nothing is written between
        // them): the fastest shows the reader's cost with the least of the
        // machine's other load in it.
        std::vector<double> cpu_passes;
        double seconds = 0;
        for (int pass = 0; pass < READ_AHEAD_PASSES; ++pass) {
            TimedPart timed;
            for (size_t at = 0; at < entries.size(); ++at) {
                const CBlockIndex* entry = entries[at];
                reader.Start(entry->GetBlockHash(), positions[at], params, &coins,
                             InputsAheadRequest{&coins, &g_script_check_queue,
                                                BlockScriptVerifyFlags(entry, params), hasher},
                             entry);
                std::optional<uint64_t> unstored_at;
                std::shared_ptr<const SpentCoinsRead> spent;
                std::shared_ptr<SignatureChecksAhead> checks;
                if (!reader.Take(entry->GetBlockHash(), &unstored_at, &spent, &checks) ||
                    !unstored_at || !spent || !spent->read_at || !checks) {
                    state.SkipWithError("the reader did not find everything");
                    return;
                }
                reader.Release(std::move(spent), std::move(checks));
            }
            timed.End();
            seconds += timed.seconds;
            cpu_passes.push_back(timed.cpu_seconds / static_cast<double>(entries.size()));
        }
        state.SetIterationTime(seconds);
        std::sort(cpu_passes.begin(), cpu_passes.end());
        cpu_per_block = cpu_passes.front();
        median_cpu_per_block = cpu_passes[cpu_passes.size() / 2];
    }
    state.counters["cpu_us_per_block"] = cpu_per_block * 1e6;
    state.counters["median_cpu_us_per_block"] = median_cpu_per_block * 1e6;
}
BENCHMARK(ReadAheadOfStoredBlocks)
    ->Iterations(benchutil::Count(1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Reindexing against connecting from memory, at "-par" 1: one node is
// handed the 1,000 spend blocks by ProcessNewBlock, a second reads them
// from a raw block file (message start, size, block) through the import
// and one activation. Counters: memory_blocks_per_second,
// import_blocks_per_second and ratio = import / memory, which the target
// wants at least 0.5.
void ReindexThousandBlocks(benchmark::State& state) {
    const PreparedChain& chain = Prepared();
    double memory = 0;
    double import = 0;
    for (auto _ : state) {
        std::FILE* file = std::tmpfile();
        if (file == nullptr) {
            state.SkipWithError("no temporary file");
            return;
        }
        if (!spendblocks::WriteRawBlocks(file, chain.spends)) {
            std::fclose(file);
            state.SkipWithError("the raw block file could not be written");
            return;
        }
        std::rewind(file);
        const int want = static_cast<int>(chain.funding.size() + chain.spends.size());
        for (const bool from_file : {false, true}) {
            RegtestScheduleKeeper keeper;
            testlib::RegtestFixture node(Options(0));
            for (const auto& block : chain.funding) {
                if (!node.Process(block)) state.SkipWithError("a funding block was refused");
            }
            SetMockTimeSeconds(chain.spends.back()->nTime);
            const auto start = std::chrono::steady_clock::now();
            if (from_file) {
                LoadExternalBlockFile(ActiveChainParams(), file);
                BlockCheckState check;
                if (!node.State().ActivateBestChain(check, ActiveChainParams())) {
                    state.SkipWithError("activation failed");
                }
            } else {
                for (const auto& block : chain.spends) {
                    if (!node.Process(block)) state.SkipWithError("a spend block was refused");
                }
            }
            const double rate = SPEND_BLOCKS / SecondsSince(start);
            if (node.Height() != want) state.SkipWithError("the spend blocks did not all connect");
            (from_file ? import : memory) = rate;
        }
    }
    state.counters["memory_blocks_per_second"] = memory;
    state.counters["import_blocks_per_second"] = import;
    state.counters["ratio"] = import / memory;
}
BENCHMARK(ReindexThousandBlocks)->Iterations(benchutil::Count(1))->Unit(benchmark::kSecond);

// Reindexing the node's own block files against connecting from memory, at
// "-par" 1: a node is handed the funding and spend blocks by
// ProcessNewBlock (timed: the memory rate) and so stores them in its block
// files; then, with its block index and coins removed as a reindex starts,
// a node over the same directory reads each block file with its position
// record (blocks are indexed where they lie, not copied) and activates the
// chain (timed: the reindex rate). Counters: memory_blocks_per_second,
// reindex_blocks_per_second and ratio = reindex / memory, which the target
// wants at least 0.5.
void ReindexOwnBlockFiles(benchmark::State& state) {
    const PreparedChain& chain = Prepared();
    const int want = static_cast<int>(chain.funding.size() + chain.spends.size());
    double memory = 0;
    double reindex = 0;
    for (auto _ : state) {
        RegtestScheduleKeeper keeper;
        ScratchDir dir;
        testlib::RegtestFixtureOptions options = Options(0);
        options.reopen = dir.Path();
        std::vector<fs::path> wiped;
        {
            testlib::RegtestFixture node(options);
            const auto start = std::chrono::steady_clock::now();
            for (const auto* blocks : {&chain.funding, &chain.spends}) {
                for (const auto& block : *blocks) {
                    if (!node.Process(block)) state.SkipWithError("a block was refused");
                }
            }
            memory = want / SecondsSince(start);
            if (node.Height() != want) state.SkipWithError("the blocks did not all connect");
            wiped = {GetBlocksDirectory() / "index", node.DataDir() / "chainstate"};
        }
        for (const fs::path& path : wiped) {
            if (!fs::exists(path)) state.SkipWithError("a database to wipe is not there");
            fs::remove_all(path);
        }
        // The fixture stores the genesis block as it starts (a reindex
        // reads it from the files instead), which would write over the
        // start of block file 0: the block files wait aside meanwhile.
        const fs::path blocks_dir = wiped[0].parent_path();
        const fs::path aside = dir.Path() / "aside";
        fs::create_directories(aside);
        std::vector<fs::path> kept;
        for (const auto& file : fs::directory_iterator(blocks_dir)) {
            const std::string name = fs::PathToString(file.path().filename());
            if (name.rfind("blk", 0) != 0) continue;
            fs::rename(file.path(), aside / name);
            kept.push_back(file.path().filename());
        }
        testlib::RegtestFixture node(options);
        for (const fs::path& name : kept) fs::rename(aside / name, blocks_dir / name);
        SetMockTimeSeconds(chain.spends.back()->nTime);
        const auto start = std::chrono::steady_clock::now();
        for (int n = 0;; ++n) {
            FlatFilePos pos(n, 0);
            FILE* file = OpenBlockFile(pos, true);
            if (file == nullptr) break;
            LoadExternalBlockFile(ActiveChainParams(), file, &pos);
        }
        BlockCheckState check;
        if (!node.State().ActivateBestChain(check, ActiveChainParams())) {
            state.SkipWithError("activation failed");
        }
        reindex = want / SecondsSince(start);
        if (node.Height() != want) state.SkipWithError("the reindex did not recover every block");
    }
    state.counters["memory_blocks_per_second"] = memory;
    state.counters["reindex_blocks_per_second"] = reindex;
    state.counters["ratio"] = reindex / memory;
}
BENCHMARK(ReindexOwnBlockFiles)->Iterations(benchutil::Count(1))->Unit(benchmark::kSecond);

// The consistency check ("-checkblockindex", on by default on regtest) over
// the index of the funding and spend blocks, all connected: one call walks
// every entry, and a node calls it a few times per block it receives.
// Counters: microseconds_per_call and nanoseconds_per_entry.
void CheckBlockIndexOfThousandBlocks(benchmark::State& state) {
    const PreparedChain& chain = Prepared();
    RegtestScheduleKeeper keeper;
    testlib::RegtestFixture node(Options(spendblocks::AllCores() - 1));
    for (const auto* blocks : {&chain.funding, &chain.spends}) {
        for (const auto& block : *blocks) {
            if (!node.Process(block)) state.SkipWithError("a block was refused");
        }
    }
    const bool was_on = g_check_block_index;
    g_check_block_index = true;
    constexpr int CALLS = 100;
    size_t entries = 0;
    {
        LOCK(cs_main);
        entries = node.State().m_blockman.m_block_index.size();
    }
    // The first call may rebuild the walk order; it is not what a node
    // pays per block.
    node.State().CheckBlockIndexConsistency(ActiveChainParams().GetConsensus());
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < CALLS; ++i) {
            node.State().CheckBlockIndexConsistency(ActiveChainParams().GetConsensus());
        }
        seconds = SecondsSince(start);
        state.SetIterationTime(seconds);
    }
    g_check_block_index = was_on;
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["microseconds_per_call"] = seconds * 1e6 / CALLS;
    state.counters["nanoseconds_per_entry"] = seconds * 1e9 / CALLS / static_cast<double>(entries);
}
BENCHMARK(CheckBlockIndexOfThousandBlocks)
    ->Iterations(benchutil::Count(20, 1))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

#define PAR_SETTINGS(name)                              \
    BENCHMARK(name)                                     \
        ->ArgName("par")                                \
        ->Apply([](benchmark::internal::Benchmark* b) { \
            benchutil::ArgsOrFirst(b, {1, 2, 4, 8, 0}); \
        })                                              \
        ->Iterations(benchutil::Count(1))               \
        ->UseManualTime()                               \
        ->Unit(benchmark::kSecond)

PAR_SETTINGS(VerifyInputScriptOnThreads);
PAR_SETTINGS(ConnectThousandBlocks);
PAR_SETTINGS(ProcessThousandBlocks);

}  // namespace
