// Header synchronisation in process: 20,000 regtest headers in ten
// "headers" messages of 2,000, handed by one outbound peer to the real peer
// manager over a fresh regtest node each run, beside the single-core scrypt
// proof-of-work hash of one 80-byte header, which every new header costs.
// Items are headers, respectively hashes, per second: the target is a
// header rate of at least 0.8 times the hash rate.
#include <benchmark/benchmark.h>
#include <crypto/scrypt.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <pow.h>

#include <memory>
#include <vector>

#include "bench_contexts.h"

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

void HeadersSyncTwentyThousand(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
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
            for (const auto& payload : messages) driver.Deliver(peer, NetMsgType::HEADERS, payload);
            state.PauseTiming();
            LOCK(cs_main);
            if (!g_best_header || g_best_header->nHeight != HEADERS) {
                state.SkipWithError("the headers were not all accepted");
            }
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * HEADERS);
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

BENCHMARK(HeadersSyncTwentyThousand)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(HeadersSyncScryptReference)->Unit(benchmark::kMicrosecond);
