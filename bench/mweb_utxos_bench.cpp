// "getmwebutxos" of 4,096 outputs for a block 10 below the tip whose output
// tree holds 100,000 leaves: the first request rewinds a view of the chain
// state by the 10 blocks above it, a repeat is answered from what the peer
// manager kept of the first. How long each holds the main lock is measured
// by another thread that takes and drops it all the while (its longest
// wait). Counters: first_ms and first_lock_ms (the handler's time and its
// hold of the lock, medians over the runs), repeat_ms and repeat_lock_ms
// (medians of 5 repeats per run) and ratio = repeat_lock_ms / first_lock_ms, which the
// target wants at most 0.1.
//
// The chain is made once per process: 10 blocks of 10,000 extension-block
// outputs each below the requested block and 10 blocks of 1,000 above it,
// all peg-ins. The outputs of one block share one commitment, message and
// range proof and differ in their keys and signatures, so the chain costs
// 20 range proofs to make instead of 110,000 (each block still verifies
// every proof).
#include <benchmark/benchmark.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/Schnorr.h>
#include <mw/wallet/Creation.h>
#include <net_processing.h>
#include <protocol.h>
#include <random.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"

namespace {

constexpr int ACTIVATION_HEIGHT = 432;
constexpr int BLOCKS_BELOW = 10;
// A brief run makes a tenth of the outputs, and asks from a leaf inside
// them.
const size_t OUTPUTS_BELOW = static_cast<size_t>(benchutil::Count(10000, 1000));
constexpr int BLOCKS_ABOVE = 10;
const size_t OUTPUTS_ABOVE = static_cast<size_t>(benchutil::Count(1000, 100));
const uint64_t FIRST_LEAF = static_cast<uint64_t>(benchutil::Count(40000, 4000));
constexpr uint64_t OUTPUT_VALUE = 1000;
constexpr int64_t KERNEL_FEE = 1000;
constexpr int REPEATS = 5;

SecretKey RandomSecret() {
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return SecretKey(std::move(bytes));
}
BlindingFactor AsBlind(const SecretKey& key) { return BlindingFactor(key.GetBigInt()); }

// A peg-in of `count` outputs of OUTPUT_VALUE sharing one commitment,
// message and range proof.
mw::Transaction::CPtr SharedProofPegIn(size_t count) {
    const BlindingFactor blind = AsBlind(RandomSecret());
    const Commitment commit = PedersenOps::CommitValue(blind, OUTPUT_VALUE);
    const OutputMessage message(MessageFeature::StandardFields,
                                PublicKeyOps::Calculate(RandomSecret()), 0x11, 0x2233, BigInt<16>(),
                                {});
    const RangeProof::CPtr proof =
        BulletproofOps::Generate(OUTPUT_VALUE, SecretKey(blind.GetBigInt()), RandomSecret(),
                                 RandomSecret(), BigInt<20>(), message.Serialized());
    std::vector<Output> outputs;
    std::vector<BlindingFactor> sender_keys;
    outputs.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const SecretKey sender_key = RandomSecret();
        const PublicKey sender_pubkey = PublicKeyOps::Calculate(sender_key);
        const PublicKey receiver_pubkey = PublicKeyOps::Calculate(RandomSecret());
        const Signature signature =
            SchnorrOps::Sign(sender_key, OutputMessageHash(commit, sender_pubkey, receiver_pubkey,
                                                           message.GetHash(), proof->GetHash()));
        outputs.emplace_back(commit, sender_pubkey, receiver_pubkey, message, proof, signature);
        sender_keys.push_back(AsBlind(sender_key));
    }
    const BlindingFactor kernel_offset = AsBlind(RandomSecret());
    const SecretKey stealth_blind = RandomSecret();
    const Kernel kernel = CreateSignedKernel(
        BlindingFactorSum(std::vector<BlindingFactor>(count, blind), {kernel_offset}),
        stealth_blind, KERNEL_FEE, static_cast<int64_t>(count * OUTPUT_VALUE) + KERNEL_FEE, {},
        std::nullopt);
    return MakeMwebTransaction(kernel_offset,
                               BlindingFactorSum(sender_keys, {AsBlind(stealth_blind)}), {},
                               std::move(outputs), {kernel});
}

// The chain, kept through the benchmark's runs (testlib::HeldChainState).
struct MwebUtxosChain final : testlib::ChainStateOwner {
    MwebUtxosChain() {
        StartBenchKeyContexts();
        node.MineBlocks(ACTIVATION_HEIGHT - 1);
        for (int b = 0; b < BLOCKS_BELOW + BLOCKS_ABOVE; ++b) {
            const size_t count = b < BLOCKS_BELOW ? OUTPUTS_BELOW : OUTPUTS_ABOVE;
            const mw::Transaction::CPtr pegin = SharedProofPegIn(count);
            const CAmount paid = static_cast<CAmount>(count * OUTPUT_VALUE) + KERNEL_FEE;
            const int coinbase = b + 1;
            testlib::BlockContents contents;
            contents.txs = {MakeTransactionRef(testlib::SpendMutable(
                {node.CoinbaseOutput(coinbase)},
                {CTxOut(paid, testlib::PegInScript(pegin->GetKernels().at(0).GetKernelID())),
                 CTxOut(node.CoinbaseValue(coinbase) - paid - 1000,
                        testlib::PaddedTrueScript())}))};
            contents.mweb_txs = {pegin};
            contents.coinbase_bonus = KERNEL_FEE + 1000;
            node.MineBlock(contents);
        }
        node.SyncSignals();
    }

    testlib::RegtestFixture node;
};

testlib::RegtestFixture& Chain() { return testlib::HeldChainState<MwebUtxosChain>().node; }

double MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

struct Timings {
    double wall_ms{0};
    double lock_ms{0};
};

// Runs `f` while another thread takes and drops the main lock over and
// over: its longest wait is the longest stretch `f` held the lock.
Timings Timed(const std::function<void()>& f) {
    std::atomic<bool> done{false};
    std::atomic<bool> probing{false};
    double longest = 0;
    std::thread probe([&] {
        while (!done) {
            const auto start = std::chrono::steady_clock::now();
            { LOCK(cs_main); }
            longest = std::max(longest, MillisecondsSince(start));
            probing = true;
            std::this_thread::yield();
        }
    });
    while (!probing) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    f();
    Timings t;
    t.wall_ms = MillisecondsSince(start);
    done = true;
    probe.join();
    t.lock_ms = longest;
    return t;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void MwebUtxosRepeatAgainstFirst(benchmark::State& state) {
    testlib::RegtestFixture& chain = Chain();
    const CBlockIndex* block = nullptr;
    {
        LOCK(cs_main);
        block = chain.Tip()->GetAncestor(chain.Height() - BLOCKS_ABOVE);
    }
    CDataStream request(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    request << block->GetBlockHash();
    PutCompactSize(request, FIRST_LEAF);
    request << MAX_REQUESTED_MWEB_UTXOS << MWEB_UTXO_FORMAT_FULL;
    std::vector<double> first_wall, first_lock, repeat_wall, repeat_lock;
    for (auto _ : state) {
        // A new manager: nothing rewound yet.
        testlib::PeerHarness harness(g_chainman, chain.Pool(), chain.Tip()->GetBlockTime() + 1);
        CNode* node = harness.HandshakenPeer();
        auto ask = [&] {
            CDataStream payload(request);
            harness.peerman->ProcessMessage(*node, NetMsgType::GETMWEBUTXOS, payload, 0,
                                            harness.interrupt);
        };
        const Timings first = Timed(ask);
        first_wall.push_back(first.wall_ms);
        first_lock.push_back(first.lock_ms);
        size_t answers = harness.TakeSent(node).size();
        for (int i = 0; i < REPEATS; ++i) {
            const Timings repeat = Timed(ask);
            repeat_wall.push_back(repeat.wall_ms);
            repeat_lock.push_back(repeat.lock_ms);
            answers += harness.TakeSent(node).size();
        }
        if (answers != REPEATS + 1 || harness.peerman->MwebRewindCount() != 1) {
            state.SkipWithError("the requests were not answered from one rewind");
            break;
        }
        state.SetIterationTime(first.wall_ms / 1000);
    }
    if (repeat_lock.empty()) return;
    state.counters["first_ms"] = Median(first_wall);
    state.counters["first_lock_ms"] = Median(first_lock);
    state.counters["repeat_ms"] = Median(repeat_wall);
    state.counters["repeat_lock_ms"] = Median(repeat_lock);
    state.counters["ratio"] = Median(repeat_lock) / Median(first_lock);
}

}  // namespace

BENCHMARK(MwebUtxosRepeatAgainstFirst)
    ->Iterations(benchutil::Count(3))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
