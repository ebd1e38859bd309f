// Header synchronisation in process: 20,000 regtest headers in ten
// "headers" messages of 2,000, handed by one outbound peer to the real peer
// manager over a fresh regtest node each run, beside the single-core scrypt
// proof-of-work hash of one 80-byte header (ScryptPowHash), which every new
// header costs when headers are hashed one at a time. Items are headers,
// respectively hashes, per second. HeadersSyncTwentyThousand measures the
// single hash's rate just before each run too and reports headers_per_second,
// single_hash_rate and their ratio, which the target wants at least 2.5 on
// a processor with AVX2 (header acceptance hashes a message's headers as
// batches on the vector units).
#include <benchmark/benchmark.h>
#include <crypto/scrypt.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <pow.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

constexpr int HEADERS = 20000;
constexpr int PER_MESSAGE = 2000;

// Headers on the regtest genesis, one second apart; regtest must be
// selected. Solved once per process.
const std::vector<std::vector<uint8_t>>& HeaderMessages() {
    static const std::vector<std::vector<uint8_t>> messages = [] {
        const Consensus::Params& params = ActiveChainParams().GetConsensus();
        std::vector<std::vector<uint8_t>> out;
        BlockHeader prev = ActiveChainParams().GenesisBlock();
        for (int m = 0; m < HEADERS / PER_MESSAGE; ++m) {
            CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            PutCompactSize(s, PER_MESSAGE);
            for (int i = 0; i < PER_MESSAGE; ++i) {
                BlockHeader h;
                h.nVersion = 0x20000000;
                h.hashPrevBlock = prev.GetHash();
                h.hashMerkleRoot = uint256S(std::to_string(m * PER_MESSAGE + i + 1));
                h.nTime = prev.nTime + 1;
                h.nBits = 0x207fffff;
                while (!ProofOfWorkSatisfied(h.ComputePowHash(), h.nBits, params)) ++h.nNonce;
                s << h;
                PutCompactSize(s, 0);
                prev = h;
            }
            out.emplace_back(s.begin(), s.end());
        }
        return out;
    }();
    return messages;
}

// Hashes per second of ScryptPowHash over `count` distinct headers.
double SingleHashRate(int count) {
    unsigned char header[80] = {};
    unsigned char out[32];
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        header[76] = static_cast<unsigned char>(i);
        header[77] = static_cast<unsigned char>(i >> 8);
        ScryptPowHash(header, out);
        benchmark::DoNotOptimize(out);
    }
    return count / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void HeadersSyncTwentyThousand(benchmark::State& state) {
    double seconds = 0;
    double single_sum = 0;
    for (auto _ : state) {
        state.PauseTiming();
        single_sum += SingleHashRate(2000);
        {
            testlib::RegtestFixture node;
            const auto& messages = HeaderMessages();
            SetMockTimeSeconds(ActiveChainParams().GenesisBlock().nTime + HEADERS + 10000);
            CScheduler scheduler;
            testlib::PeerDriver driver;
            driver.peerman = std::make_unique<PeerManager>(
                ActiveChainParams(), driver.connman, nullptr, scheduler, g_chainman, node.Pool());
            CNode* peer = driver.HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
            state.ResumeTiming();
            const auto start = std::chrono::steady_clock::now();
            for (const auto& payload : messages) driver.Deliver(peer, NetMsgType::HEADERS, payload);
            seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            state.PauseTiming();
            LOCK(cs_main);
            if (!g_best_header || g_best_header->nHeight != HEADERS) {
                state.SkipWithError("the headers were not all accepted");
            }
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * HEADERS);
    const double iterations = static_cast<double>(state.iterations());
    const double rate = iterations * HEADERS / seconds;
    const double single = single_sum / iterations;
    state.counters["headers_per_second"] = rate;
    state.counters["single_hash_rate"] = single;
    state.counters["ratio"] = rate / single;
    SelectNetwork("main");
}

// The reference of the same run: one scrypt hash of an 80-byte header.
void HeadersSyncScryptReference(benchmark::State& state) {
    unsigned char header[80] = {};
    unsigned char out[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        header[76] = static_cast<unsigned char>(nonce++);
        ScryptPowHash(header, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(HeadersSyncTwentyThousand)
    ->Iterations(benchutil::Count(3))
    ->Unit(benchmark::kMillisecond);
BENCHMARK(HeadersSyncScryptReference)->Unit(benchmark::kMicrosecond);
