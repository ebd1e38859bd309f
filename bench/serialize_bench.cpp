// The serialization framework's hot paths: compact integers, vectors of
// hashes and byte strings through a memory stream, hashing through
// HashingWriter against the bare hasher, and building scripts in the
// small-buffer vector against std::vector.
#include <benchmark/benchmark.h>
#include <crypto/sha256.h>
#include <prevector.h>
#include <serialize.h>
#include <streams.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

namespace {

// Each iteration reads back exactly what it wrote, so the stream is empty again at its end and
// does not grow from one to the next.
void CompactSizeRoundTrip(benchmark::State& state) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s.reserve(9 * 1000);
    for (auto _ : state) {
        // Zero takes 1 byte and the other values, 65,537 to 65,471,463, take 5, so one pass writes
        // 4,996 bytes. The 3-byte and 9-byte forms do not occur.
        for (uint64_t i = 0; i < 1000; ++i) PutCompactSize(s, i * 0x10001);
        uint64_t sum = 0;
        // The false turns off the range check meant for object lengths, as these are plain
        // numbers.
        for (int i = 0; i < 1000; ++i) sum += ReadCompactSize(s, false);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(CompactSizeRoundTrip);

void VarIntRoundTrip(benchmark::State& state) {
    CDataStream s(SERIALIZE_TYPE_DISK, 210300);
    s.reserve(10 * 1000);
    for (auto _ : state) {
        // From i = 256 on the values pass 32 bits, which is why they are read back as uint64_t.
        for (uint64_t i = 0; i < 1000; ++i) PutVarInt(s, i * 0x1000001);
        uint64_t sum = 0;
        for (int i = 0; i < 1000; ++i) sum += ReadVarInt<uint64_t>(s);
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(VarIntRoundTrip);

void ReadHashVector(benchmark::State& state) {
    std::vector<uint256> hashes(10000);
    for (size_t i = 0; i < hashes.size(); ++i) hashes[i].data()[i % 32] = static_cast<uint8_t>(i);
    CDataStream bytes(SERIALIZE_TYPE_NETWORK, 70017);
    // A 3-byte count and 10,000 hashes of 32 bytes: 320,003 bytes.
    bytes << hashes;
    const std::vector<unsigned char> raw(bytes.begin(), bytes.end());
    for (auto _ : state) {
        VectorReader r(SERIALIZE_TYPE_NETWORK, 70017, raw);
        // Declared inside the loop, so allocating the vector is part of the time. ReadByteString
        // keeps its vector across iterations and mostly measures the copy.
        std::vector<uint256> out;
        r >> out;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * raw.size());
}
BENCHMARK(ReadHashVector);

void ReadByteString(benchmark::State& state) {
    const std::vector<unsigned char> payload(1 << 20, 0x5A);
    CDataStream bytes(SERIALIZE_TYPE_NETWORK, 70017);
    bytes << payload;
    const std::vector<unsigned char> raw(bytes.begin(), bytes.end());
    std::vector<unsigned char> out;
    for (auto _ : state) {
        // A new reader for each iteration starts again at the first byte; raw itself is not
        // consumed.
        VectorReader r(SERIALIZE_TYPE_NETWORK, 70017, raw);
        r >> out;
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * raw.size());
}
BENCHMARK(ReadByteString);

void HashingWriterDoubleSha(benchmark::State& state) {
    const std::vector<unsigned char> data(state.range(0), 0x11);
    for (auto _ : state) {
        HashingWriter w(SERIALIZE_TYPE_HASHING, 70017);
        // A span is written as bare bytes without a length, so this hashes the same input as
        // BareDoubleSha and the difference is the writer's own cost.
        w << std::span<const unsigned char>(data);
        benchmark::DoNotOptimize(w.GetHash());
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(HashingWriterDoubleSha)->Arg(80)->Arg(1 << 16);

void BareDoubleSha(benchmark::State& state) {
    const std::vector<unsigned char> data(state.range(0), 0x11);
    unsigned char out[32];
    for (auto _ : state) {
        Sha256Hasher().Update(data.data(), data.size()).Finish(out);
        // Reading and writing the same buffer works because Update has taken in the 32 bytes
        // before Finish overwrites them.
        Sha256Hasher().Update(out, 32).Finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}
BENCHMARK(BareDoubleSha)->Arg(80)->Arg(1 << 16);

template <typename Vec>
void BuildScript(benchmark::State& state) {
    const size_t len = state.range(0);
    for (auto _ : state) {
        Vec v;
        // Nothing is reserved, so growth is part of the time.
        for (size_t i = 0; i < len; ++i) v.push_back(static_cast<unsigned char>(i));
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * len);
}
// 25 bytes fit in the 28 held inline, so nothing is allocated; 200 bytes make the prevector move
// to the heap.
BENCHMARK_TEMPLATE(BuildScript, prevector<28, unsigned char>)->Arg(25)->Arg(200);
BENCHMARK_TEMPLATE(BuildScript, std::vector<unsigned char>)->Arg(25)->Arg(200);

}  // namespace
