// A node catching up from a peer, measured from outside: two real regtest
// tarnvaled in temporary directories, node A serving a prepared chain of
// 1,500 blocks (blocks 200 to 1,500 each carry 100 signed P2WPKH spends)
// and node B syncing it over loopback from its genesis block, timed from
// the moment B is told to connect to A until B's tip is A's. Two forms:
// the chain's timestamps in the past (SyncFromPeerOldTimestamps: B stays
// in initial download throughout) and current (SyncFromPeerCurrentTimestamps:
// B leaves it with its first block, and pays the synced writes of a tip
// outside it). Each iteration syncs B twice, once with
// "-checkblockindex=0" and once with the regtest default (the consistency
// check on), the one first every other time, and measures just before the
// machine's own ceiling at B's thread count: plain threads doing nothing
// but VerifyInputScript over the same 130,100 inputs. B runs with "-par"
// at all cores. Counters (medians of the iterations): inputs_per_second
// with the check off and on (off_ and default_), ceiling_rate, and the
// ratios off_ratio = off / ceiling, default_ratio = default / ceiling and
// check_ratio = default / off. SyncFromPeerWithAndWithoutIndexes syncs the
// old chain with B's default indexes and without them (see there).
//
// The chains are made once (in process, the spend blocks as headers only
// so nothing verifies them there) and kept under the build tree as raw
// block files (bench-cache/peer_sync_old, bench-cache/peer_sync_current);
// A imports the file at start-up ("-loadblock"), untimed. The current
// chain is made again once its tip is more than six hours old, so that
// it stays well inside B's maximum tip age. The extension block stays off
// ("-vbparams=mweb:-2:0") on both nodes: the blocks carry only
// transparent spends. Where B's time goes: see Launcher.
#include <benchmark/benchmark.h>
#include <lib/block_factory.h>
#include <lib/http_client.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <univalue.h>
#include <util/time.h>
#include <validation.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "bench_stats.h"
#include "brief_counts.h"
#include "regtest_node.h"
#include "spend_blocks.h"

namespace {

// A brief run syncs a shorter chain, kept apart from the full ones.
const int CHAIN_HEIGHT = static_cast<int>(benchutil::Count(1500, 300));
constexpr int FIRST_SPEND_HEIGHT = 200;
constexpr int SPENDS_PER_BLOCK = 100;
const int SPEND_INPUTS = (CHAIN_HEIGHT - FIRST_SPEND_HEIGHT + 1) * SPENDS_PER_BLOCK;
// The funding: one transaction per coinbase of heights 1 to 99, in the five
// blocks below the first spend block, each paying this many outputs of
// FUNDED_VALUE.
constexpr int FUNDING_TXS = 99;
constexpr int FUNDING_TXS_PER_BLOCK = 20;
const int OUTPUTS_PER_FUNDING_TX = (SPEND_INPUTS + FUNDING_TXS - 1) / FUNDING_TXS;
constexpr CAmount FUNDED_VALUE = 3700000;
constexpr int64_t CURRENT_CHAIN_MAX_AGE = 6 * 60 * 60;
const std::vector<std::string> NO_EXTENSION_BLOCK{"-vbparams=mweb:-2:0"};

struct KeptChain {
    std::filesystem::path blocks;
    int64_t tip_time = 0;
    uint32_t script_flags = 0;
};

// Mines the chain in process, its first block `first_step` seconds after
// genesis and each next one a second later, and writes it to `blocks`;
// returns the tip's time and the script flags its blocks are checked
// under.
std::pair<int64_t, uint32_t> MakeChain(const std::filesystem::path& blocks, uint32_t first_step) {
    StartBenchKeyContexts();
    spendblocks::RegtestScheduleKeeper keeper;
    testlib::RegtestFixtureOptions options;
    options.args = {{"-vbparams", "mweb:-2:0"}};
    testlib::RegtestFixture node(options);
    const testlib::P2wpkhKey signer(7);
    const CTxOut funded(FUNDED_VALUE, signer.script_pubkey);

    std::vector<std::shared_ptr<const CBlock>> chain;
    const int first_funding_height = FIRST_SPEND_HEIGHT - FUNDING_TXS / FUNDING_TXS_PER_BLOCK - 1;
    for (int h = 1; h < first_funding_height; ++h) {
        testlib::BlockContents contents;
        contents.time_step = h == 1 ? first_step : 1;
        chain.push_back(node.MineBlock(contents));
    }
    std::vector<CTransactionRef> funding;
    for (int i = 1; i <= FUNDING_TXS; ++i) {
        if (node.CoinbaseValue(i) < FUNDED_VALUE * OUTPUTS_PER_FUNDING_TX) {
            throw std::runtime_error("a coinbase cannot fund its outputs");
        }
        CMutableTransaction tx = testlib::SpendMutable({node.CoinbaseOutput(i)}, {});
        tx.vout.assign(OUTPUTS_PER_FUNDING_TX, funded);
        funding.push_back(MakeTransactionRef(std::move(tx)));
    }
    for (size_t begin = 0; begin < funding.size(); begin += FUNDING_TXS_PER_BLOCK) {
        testlib::BlockContents contents;
        contents.time_step = 1;
        contents.txs.assign(
            funding.begin() + begin,
            funding.begin() + std::min(funding.size(), begin + FUNDING_TXS_PER_BLOCK));
        chain.push_back(node.MineBlock(contents));
    }
    if (node.Height() != FIRST_SPEND_HEIGHT - 1)
        throw std::runtime_error("the funding is misplaced");
    const uint32_t flags = BlockScriptVerifyFlags(node.Tip(), ActiveChainParams().GetConsensus());

    const auto spends = spendblocks::SpendBlockHeaders(
        node, node.Tip(), funding, OUTPUTS_PER_FUNDING_TX, signer, funded,
        CHAIN_HEIGHT - FIRST_SPEND_HEIGHT + 1, SPENDS_PER_BLOCK, 1);
    chain.insert(chain.end(), spends.begin(), spends.end());
    std::FILE* file = std::fopen(blocks.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + blocks.string());
    const bool written = spendblocks::WriteRawBlocks(file, chain);
    if (std::fclose(file) != 0 || !written) {
        throw std::runtime_error("cannot write " + blocks.string());
    }
    return {chain.back()->nTime, flags};
}

// The kept chain of `form` ("old" or "current"), made when missing (or,
// for the current one, too old).
KeptChain Chain(const std::string& form) {
    const std::string name = "peer_sync_" + form + (benchutil::BriefRun() ? "_brief" : "");
    const std::filesystem::path dir = BenchCachePath(name);
    const std::filesystem::path marker = dir / "complete";
    KeptChain kept{dir / "blocks.dat"};
    const auto read_marker = [&] {
        std::ifstream in(marker);
        return static_cast<bool>(in >> kept.tip_time >> kept.script_flags);
    };
    const auto fresh = [&] {
        return form == "old" || SystemTimeSeconds() - kept.tip_time < CURRENT_CHAIN_MAX_AGE;
    };
    if (read_marker() && fresh()) return kept;
    BenchCacheLock lock(name);
    if (read_marker() && fresh()) return kept;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    SelectNetwork("regtest");
    const int64_t genesis_time = ActiveChainParams().GenesisBlock().nTime;
    // The current chain's tip a minute in the past.
    const uint32_t first_step =
        form == "old"
            ? 1
            : static_cast<uint32_t>(SystemTimeSeconds() - 60 - CHAIN_HEIGHT - genesis_time);
    std::tie(kept.tip_time, kept.script_flags) = MakeChain(kept.blocks, first_step);
    std::ofstream(marker) << kept.tip_time << ' ' << kept.script_flags << '\n';
    return kept;
}

// The spends of the kept chain's spend blocks, for the ceiling.
spendblocks::SpendInputs InputsOf(const KeptChain& kept) {
    std::FILE* file = std::fopen(kept.blocks.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot read " + kept.blocks.string());
    std::vector<std::shared_ptr<const CBlock>> blocks;
    try {
        blocks = spendblocks::ReadRawBlocks(file);
    } catch (...) {
        std::fclose(file);
        throw;
    }
    std::fclose(file);
    if (blocks.size() != static_cast<size_t>(CHAIN_HEIGHT)) {
        throw std::runtime_error("the kept chain is short");
    }
    blocks.erase(blocks.begin(), blocks.begin() + (FIRST_SPEND_HEIGHT - 1));
    StartBenchKeyContexts();
    StartBenchScriptCaches();
    const testlib::P2wpkhKey signer(7);
    return spendblocks::InputsOf(blocks, CTxOut(FUNDED_VALUE, signer.script_pubkey),
                                 kept.script_flags, SPEND_INPUTS);
}

int Height(benchhttp::RegtestNode& node, int wait_for) {
    testlib::HttpConnection conn(node.port, 600);
    const UniValue tip = benchhttp::RpcResult(conn, "waitforblockheight",
                                              "[" + std::to_string(wait_for) + ", 600000]");
    return find_value(tip, "height").get_int();
}

// B under perf when TARNVALE_BENCH_PERF_DIR names a directory: each sync's
// profile (all threads) goes to B-<form>-<check>-<n>.data there, the check
// "off" or "default" (the form "old-with" or "old-without" for the syncs
// with and without the indexes). Without call graphs, unless TARNVALE_BENCH_PERF_CALLS
// names a perf --call-graph mode ("dwarf", for the build has no frame
// pointers).
std::vector<std::string> Launcher(const std::string& form, bool check_block_index, size_t n) {
    const char* dir = std::getenv("TARNVALE_BENCH_PERF_DIR");
    if (dir == nullptr) return {};
    const std::string name =
        "B-" + form + (check_block_index ? "-default-" : "-off-") + std::to_string(n) + ".data";
    std::vector<std::string> launcher{"/usr/bin/perf", "record", "-q", "-F", "999"};
    if (const char* calls = std::getenv("TARNVALE_BENCH_PERF_CALLS")) {
        launcher.push_back(std::string("--call-graph=") + calls);
    }
    launcher.insert(launcher.end(), {"-o", (std::filesystem::path(dir) / name).string(), "--"});
    return launcher;
}

// Seconds from B's connection to A until B's tip is A's; `extra` goes to
// B's command line after the rest.
double SyncSeconds(uint16_t source_port, int threads, bool check_block_index,
                   const std::vector<std::string>& launcher,
                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = NO_EXTENSION_BLOCK;
    args.insert(args.end(), {"-par=" + std::to_string(threads), "-connect=0", "-dnsseed=0",
                             "-discover=0", "-listenonion=0"});
    if (!check_block_index) args.push_back("-checkblockindex=0");
    args.insert(args.end(), extra.begin(), extra.end());
    benchhttp::RegtestNode b(args, launcher);
    testlib::HttpConnection conn(b.port, 60);
    const auto start = std::chrono::steady_clock::now();
    benchhttp::RpcResult(conn, "addnode",
                         "[\"127.0.0.1:" + std::to_string(source_port) + "\", \"onetry\"]");
    if (Height(b, CHAIN_HEIGHT) != CHAIN_HEIGHT) throw std::runtime_error("B did not catch up");
    const double seconds = spendblocks::SecondsSince(start);
    const std::string stop_error = b.Stop();
    if (!stop_error.empty()) throw std::runtime_error("B: " + stop_error);
    return seconds;
}

// A, serving the kept chain of `form` on `p2p_port` once its import is
// done. A only serves: its own index goes unchecked. With the old chain its
// clock stands at its tip's time: a node in initial download itself would
// not answer B's requests for headers.
std::unique_ptr<benchhttp::RegtestNode> ServingNode(const KeptChain& kept, const std::string& form,
                                                    uint16_t p2p_port) {
    std::vector<std::string> a_args = NO_EXTENSION_BLOCK;
    a_args.insert(a_args.end(), {"-listen=1", "-bind=127.0.0.1:" + std::to_string(p2p_port),
                                 "-discover=0", "-dnsseed=0", "-listenonion=0",
                                 "-loadblock=" + kept.blocks.string(), "-checkblockindex=0"});
    if (form == "old") a_args.push_back("-mocktime=" + std::to_string(kept.tip_time));
    auto a = std::make_unique<benchhttp::RegtestNode>(a_args);
    if (Height(*a, CHAIN_HEIGHT) != CHAIN_HEIGHT) {
        throw std::runtime_error("A did not import the chain");
    }
    return a;
}

// One way of syncing B: the consistency check on or off, more arguments,
// and the form its profile is named after (see Launcher).
struct SyncVariant {
    bool check_block_index = false;
    std::vector<std::string> extra;
    std::string profile_form;
};

// Inputs per second of each iteration's syncs of B in each variant (the one
// first every other time, the first variant's time the iteration's) and of
// the ceiling measured just before them, over the kept chain of `form`.
struct PairedRates {
    std::vector<double> rates[2];
    std::vector<double> ceiling;
};

// The iterations of `state` over `variants`; false, after SkipWithError,
// when a node or the chain fails.
bool SyncInPairs(benchmark::State& state, const std::string& form, int threads,
                 const SyncVariant (&variants)[2], PairedRates& out) {
    KeptChain kept;
    spendblocks::SpendInputs inputs;
    try {
        kept = Chain(form);
        inputs = InputsOf(kept);
        const uint16_t p2p_port = testlib::FreeLoopbackPort();
        const std::unique_ptr<benchhttp::RegtestNode> a = ServingNode(kept, form, p2p_port);
        for (auto _ : state) {
            out.ceiling.push_back(spendblocks::PlainThreadsRate(inputs, threads));
            const size_t n = out.ceiling.size() - 1;
            double seconds[2];
            for (const size_t v : {n % 2, 1 - n % 2}) {
                const SyncVariant& variant = variants[v];
                seconds[v] = SyncSeconds(
                    p2p_port, threads, variant.check_block_index,
                    Launcher(variant.profile_form, variant.check_block_index, n), variant.extra);
            }
            state.SetIterationTime(seconds[0]);
            for (const size_t v : {0, 1}) out.rates[v].push_back(SPEND_INPUTS / seconds[v]);
        }
        const std::string stop_error = a->Stop();
        if (!stop_error.empty()) throw std::runtime_error("A: " + stop_error);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    return true;
}

// The medians of a / b over the iterations.
double MedianRatio(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) ratios.push_back(a[i] / b[i]);
    return ratios.empty() ? 0 : Median(ratios);
}

void SyncFromPeer(benchmark::State& state, const std::string& form) {
    const int threads = spendblocks::AllCores();
    PairedRates paired;
    const SyncVariant variants[2] = {{false, {}, form}, {true, {}, form}};
    if (!SyncInPairs(state, form, threads, variants, paired)) return;
    const std::vector<double>& off = paired.rates[0];
    const std::vector<double>& on = paired.rates[1];
    state.counters["threads"] = threads;
    state.counters["off_inputs_per_second"] = Median(off);
    state.counters["default_inputs_per_second"] = Median(on);
    state.counters["ceiling_rate"] = Median(paired.ceiling);
    state.counters["off_ratio"] = MedianRatio(off, paired.ceiling);
    state.counters["default_ratio"] = MedianRatio(on, paired.ceiling);
    state.counters["check_ratio"] = MedianRatio(on, off);
}

// The one-minute load average, as the system reports it (-1 when it does
// not).
double LoadAverage() {
    double load = -1;
    return getloadavg(&load, 1) == 1 ? load : -1;
}

// The old-timestamp sync (B in initial download) with B's default indexes,
// so with the basic block filter index, beside the same sync with
// "-blockfilterindex=0 -peerblockfilters=0", each first every other time,
// both with "-checkblockindex=0", and the ceiling measured just before.
// An index follows the chain on the notification thread; what it costs
// the sync shows as index_ratio = with / without (target at least 0.9),
// and with_ratio = with / ceiling (target at least 0.5 on a loaded
// machine, 0.7 on a quiet one). Counters (medians): with_inputs_per_second,
// without_inputs_per_second, ceiling_rate, the two ratios, and the
// one-minute load average at the start (load_at_start) and at the end.
void SyncFromPeerWithAndWithoutIndexes(benchmark::State& state) {
    const double load_at_start = LoadAverage();
    const int threads = spendblocks::AllCores();
    PairedRates paired;
    const SyncVariant variants[2] = {
        {false, {}, "old-with"},
        {false, {"-blockfilterindex=0", "-peerblockfilters=0"}, "old-without"}};
    if (!SyncInPairs(state, "old", threads, variants, paired)) return;
    const std::vector<double>& with = paired.rates[0];
    const std::vector<double>& without = paired.rates[1];
    state.counters["threads"] = threads;
    state.counters["with_inputs_per_second"] = Median(with);
    state.counters["without_inputs_per_second"] = Median(without);
    state.counters["ceiling_rate"] = Median(paired.ceiling);
    state.counters["index_ratio"] = MedianRatio(with, without);
    state.counters["with_ratio"] = MedianRatio(with, paired.ceiling);
    state.counters["load_at_start"] = load_at_start;
    state.counters["load_at_end"] = LoadAverage();
}

void SyncFromPeerOldTimestamps(benchmark::State& state) { SyncFromPeer(state, "old"); }
void SyncFromPeerCurrentTimestamps(benchmark::State& state) { SyncFromPeer(state, "current"); }

BENCHMARK(SyncFromPeerOldTimestamps)
    ->Iterations(benchutil::Count(3))
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(SyncFromPeerCurrentTimestamps)
    ->Iterations(benchutil::Count(3))
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(SyncFromPeerWithAndWithoutIndexes)
    ->Iterations(benchutil::Count(5))
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
