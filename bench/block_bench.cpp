// A block of 2000 witness transactions: reading it, writing it, and its
// Merkle root beside the multi-way double hash over as many 64-byte inputs
// (the root's own work is about one such hash per leaf).
#include <benchmark/benchmark.h>
#include <consensus/merkle.h>
#include <crypto/sha256.h>
#include <primitives/block.h>
#include <streams.h>

#include <cstring>
#include <vector>

namespace {

// Times reading and writing one sample block and computing its Merkle root, with plain double
// hashing as the yardstick. SampleBlock builds the block once, SampleBlockBytes serializes it
// once, and the benchmarks share both without changing them. SelectedSha256 picks the hash routine
// on its first call and returns its description, which labels the two hashing benchmarks so that
// their figures can be matched.
constexpr int VERSION = 70017;
constexpr size_t BLOCK_TXS = 2000;

const std::string& SelectedSha256() {
    static const std::string description = Sha256SelectImplementation();
    return description;
}

CScript Filled(size_t n, unsigned char first) {
    std::vector<unsigned char> bytes(n);
    // Values wrap at 256: first = 250 gives 250, 1, 8. Only the length is meant to be realistic;
    // the bytes form no meaningful script.
    for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(first + i * 7);
    return CScript(bytes.begin(), bytes.end());
}

// Two witness inputs and two outputs with 22- and 25-byte scripts, as a
// typical payment has; a coinbase first.
const CBlock& SampleBlock() {
    static const CBlock block = [] {
        CBlock b;
        b.nVersion = 0x20000000;
        b.nBits = 0x1e0ffff0;
        CMutableTransaction coinbase;
        coinbase.vin.emplace_back(COutPoint(), Filled(8, 1));
        coinbase.vout.emplace_back(50 * COIN, Filled(25, 2));
        b.vtx.push_back(MakeTransactionRef(std::move(coinbase)));
        // Starting at 1 counts the coinbase in BLOCK_TXS, so 1999 payments follow it.
        for (size_t t = 1; t < BLOCK_TXS; ++t) {
            CMutableTransaction tx;
            for (uint32_t i = 0; i < 2; ++i) {
                uint256 prev;
                // The counter in the first bytes gives each transaction its own previous hash, so
                // no two spend the same output; the two inputs of one transaction differ by index.
                std::memcpy(prev.data(), &t, sizeof(t));
                tx.vin.emplace_back(prev, i);
                tx.vin.back().witness.stack = {std::vector<unsigned char>(72, 0x30),
                                               std::vector<unsigned char>(33, 0x02)};
            }
            // The script bytes repeat every 256 transactions, t = 257 like t = 1, but the amounts
            // keep rising.
            tx.vout.emplace_back(1000 + t, Filled(22, static_cast<unsigned char>(t)));
            tx.vout.emplace_back(2000 + t, Filled(25, static_cast<unsigned char>(t)));
            b.vtx.push_back(MakeTransactionRef(std::move(tx)));
        }
        // Has to follow the last push_back, as the root covers the whole list.
        b.hashMerkleRoot = MerkleRootOfBlockTxs(b);
        return b;
    }();
    return block;
}

const std::vector<unsigned char>& SampleBlockBytes() {
    static const std::vector<unsigned char> bytes = [] {
        CDataStream s(SERIALIZE_TYPE_NETWORK, VERSION);
        s << SampleBlock();
        return std::vector<unsigned char>(s.begin(), s.end());
    }();
    return bytes;
}

void BlockDeserialize(benchmark::State& state) {
    SelectedSha256();
    const std::vector<unsigned char>& bytes = SampleBlockBytes();
    for (auto _ : state) {
        // Reading uses up the stream, so each pass needs a new one. Making it and destroying the
        // block are both part of the measured time.
        CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, VERSION);
        CBlock block;
        s >> block;
        benchmark::DoNotOptimize(block.vtx.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes.size());
    state.counters["txs"] = BLOCK_TXS;
}
BENCHMARK(BlockDeserialize)->Unit(benchmark::kMicrosecond);

void BlockSerialize(benchmark::State& state) {
    const CBlock& block = SampleBlock();
    const size_t size = SampleBlockBytes().size();
    CDataStream s(SERIALIZE_TYPE_NETWORK, VERSION);
    s.reserve(size);
    for (auto _ : state) {
        // Without this each pass would append another copy of the block.
        s.clear();
        s << block;
        benchmark::DoNotOptimize(s.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
}
BENCHMARK(BlockSerialize)->Unit(benchmark::kMicrosecond);

void BlockMerkleRoot(benchmark::State& state) {
    state.SetLabel(SelectedSha256());
    const CBlock& block = SampleBlock();
    for (auto _ : state) {
        bool mutated;
        uint256 root = MerkleRootOfBlockTxs(block, &mutated);
        benchmark::DoNotOptimize(root);
    }
    state.counters["leaves"] = BLOCK_TXS;
}
BENCHMARK(BlockMerkleRoot)->Unit(benchmark::kMicrosecond);

// The yardstick for BlockMerkleRoot: one double hash per leaf.
void Sha256dOfLeafCountBlocks(benchmark::State& state) {
    state.SetLabel(SelectedSha256());
    // A tree over 2000 leaves takes 1000 + 500 + 250 + 125 + 63 + 32 + 16 + 8 + 4 + 2 + 1 = 2001
    // hashes of 64 bytes, the 63 coming from an odd level of 125. The 2000 hashes here are
    // therefore a near match.
    std::vector<unsigned char> in(64 * BLOCK_TXS, 0x5a), out(32 * BLOCK_TXS);
    for (auto _ : state) {
        Sha256dOf64ByteBlocks(out.data(), in.data(), BLOCK_TXS);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["leaves"] = BLOCK_TXS;
}
BENCHMARK(Sha256dOfLeafCountBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
