// What serving light clients costs beside the work it cannot avoid.
//
// CFHeadersServed: a "getcfheaders" of 2,000 filter hashes handled by the
// real peer manager (decoding, the request checks under the main lock, the
// previous header, the hashes and the "cfheaders" message), beside
// FilterHashesInRange, the index lookup of the same 2,000 hashes alone.
// Target: at most 1.5x.
//
// FilteredBlockServed: a block of 2,000 transactions served as
// "merkleblock" and the matched transactions to a peer whose loaded filter
// has 36,000 bytes and 50 functions, beside FilteredBlockBuilt, matching
// the same filter against those transactions and building the partial
// tree alone. Both start from the block in memory (reading it is the same
// for every block request). Target: at most 1.3x.
//
// Compare each pair within one run
// (--benchmark_filter='CFHeaders|FilterHashesInRange|FilteredBlock').
#include <benchmark/benchmark.h>
#include <bloom.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <index/blockfilterindex.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <merkleblock.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int HEADERS = 2000;
constexpr int BLOCK_TXS = 2000;
// One transaction in this many pays to a script the filter holds.
constexpr int MATCH_EVERY = 20;

// A regtest chain of 2,001 blocks with its filter index synced, kept
// through the runs of one benchmark (testlib::HeldChainState).
struct FilterChain final : testlib::ChainStateOwner {
    FilterChain() {
        node.MineBlocks(HEADERS + 1);
        node.SyncSignals();
        if (!CreateBlockFilterIndex(BlockFilterType::Basic, 1 << 20, true)) std::abort();
        index = FindBlockFilterIndex(BlockFilterType::Basic);
        index->Start();
        for (int i = 0; i < 60000 && !index->IsSynced(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!index->IsSynced()) std::abort();
        LOCK(cs_main);
        stop = node.Tip()->GetAncestor(HEADERS);
    }

    // Stopped before the chain state it reads goes.
    ~FilterChain() override { DropAllBlockFilterIndexes(); }

    testlib::RegtestFixture node;
    BlockFilterIndex* index = nullptr;
    const CBlockIndex* stop = nullptr;
};

FilterChain& Chain() {
    // The node picks its SHA-256 routines at start-up; so do the message
    // checksums here.
    Sha256SelectImplementation();
    return testlib::HeldChainState<FilterChain>();
}

std::vector<uint8_t> CFHeadersRequest(uint32_t start, const uint256& stop) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << uint8_t{0} << start << stop;
    return {s.begin(), s.end()};
}

void CFHeadersServed(benchmark::State& state) {
    FilterChain& chain = Chain();
    testlib::PeerHarness harness(g_chainman, chain.node.Pool(),
                                 chain.node.Tip()->GetBlockTime() + 1);
    harness.our_services |= SERVICE_COMPACT_FILTERS;
    CNode* node = harness.HandshakenPeer();
    // Heights 1 to 2,000: a previous header to look up, 2,000 hashes.
    const std::vector<uint8_t> request = CFHeadersRequest(1, chain.stop->GetBlockHash());
    for (auto _ : state) {
        harness.Deliver(node, NetMsgType::GETCFHEADERS, request);
        state.PauseTiming();
        if (harness.TakeSent(node).size() != 1 || node->m_disconnect) std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * HEADERS);
}

void FilterHashesInRange(benchmark::State& state) {
    FilterChain& chain = Chain();
    for (auto _ : state) {
        std::vector<uint256> hashes;
        if (!chain.index->FilterHashesInRange(1, chain.stop, hashes)) std::abort();
        benchmark::DoNotOptimize(hashes.data());
    }
    state.SetItemsProcessed(state.iterations() * HEADERS);
}

// A witness program unique to `n`: its bytes up front, a fixed pattern after.
CScript ProgramScript(int n) {
    std::vector<unsigned char> program(32);
    for (int i = 0; i < 32; ++i)
        program[i] = static_cast<unsigned char>(i < 4 ? n >> (8 * i) : i * 7);
    CScript script;
    script << OP_0;
    script.PushBytes(program);
    return script;
}

struct FilteredBlockCase {
    FilteredBlockCase() {
        Sha256SelectImplementation();
        SelectNetwork("regtest");
        std::vector<CTransactionRef> txs{testlib::CoinbaseTx(1)};
        for (int t = 1; t < BLOCK_TXS; ++t) {
            txs.push_back(testlib::SpendTx(
                {testlib::FakeOutPoint(static_cast<uint32_t>(t))},
                {CTxOut(1000, ProgramScript(t)), CTxOut(2000, ProgramScript(t + BLOCK_TXS))}));
        }
        block = testlib::BlockOf(uint256(), 1700000000, std::move(txs));
        // Sized far past the limits, so it is capped at 36,000 bytes and 50
        // functions.
        filter = BloomFilterBip37(1000, 1e-100, 5, BLOOM_UPDATE_ALL);
        if (filter.Data().size() != 36000 || filter.HashCount() != 50) std::abort();
        for (int t = MATCH_EVERY; t < BLOCK_TXS; t += MATCH_EVERY) {
            const CScript script = ProgramScript(t);
            filter.InsertBytes(std::vector<unsigned char>(script.begin() + 2, script.end()));
        }
    }

    CBlock block;
    BloomFilterBip37 filter;
};

const FilteredBlockCase& Filtered() {
    static const FilteredBlockCase* filtered = new FilteredBlockCase();
    return *filtered;
}

void FilteredBlockServed(benchmark::State& state) {
    const FilteredBlockCase& filtered = Filtered();
    testlib::PeerHarness harness;
    harness.LoadGenesis();
    harness.our_services |= SERVICE_BLOOM;
    CNode* node = harness.HandshakenPeer();
    CDataStream load(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    load << filtered.filter;
    harness.Deliver(node, NetMsgType::FILTERLOAD, {load.begin(), load.end()});
    harness.TakeSent(node);
    for (auto _ : state) {
        harness.peerman->SendFilteredBlock(*node, filtered.block);
        state.PauseTiming();
        if (harness.TakeSent(node).size() != BLOCK_TXS / MATCH_EVERY) std::abort();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

void FilteredBlockBuilt(benchmark::State& state) {
    const FilteredBlockCase& filtered = Filtered();
    BloomFilterBip37 filter = filtered.filter;
    for (auto _ : state) {
        FilteredBlock built(filtered.block, filter);
        if (built.MatchedTxList.size() != BLOCK_TXS / MATCH_EVERY - 1) std::abort();
        benchmark::DoNotOptimize(built.tree);
    }
    state.SetItemsProcessed(state.iterations() * BLOCK_TXS);
}

}  // namespace

BENCHMARK(CFHeadersServed)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilterHashesInRange)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilteredBlockServed)->Unit(benchmark::kMicrosecond);
BENCHMARK(FilteredBlockBuilt)->Unit(benchmark::kMicrosecond);
