// Extension-block records: reading and writing a block-sized body, and the
// structural checks that run before any signature is verified.
#include <benchmark/benchmark.h>
#include <mw/models/tx/TxBody.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>

namespace {

// Writes n big-endian into the first four bytes and leaves the other 28 at fill, so different n
// give different values whose bytes ascend with n. For n = 258 the value starts 00 00 01 02.
BigInt<32> Numbered(uint32_t n, uint8_t fill) {
    std::vector<uint8_t> bytes(32, fill);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    return BigInt<32>(bytes);
}

// Keys, commitments, proof and signatures are constant or counter bytes rather than computed ones,
// so the body suits parsing, writing and structural checks, not signature verification.
TxBody MakeBody(uint32_t inputs, uint32_t outputs) {
    const auto key = PublicKey(std::vector<uint8_t>(33, 2));
    const auto proof =
        std::make_shared<const RangeProof>(std::vector<uint8_t>(RangeProof::SIZE, 0x5c));
    std::vector<Input> in;
    for (uint32_t i = 0; i < inputs; ++i) {
        in.emplace_back(InputFeature::InputPubKey, Numbered(i, 0x11),
                        Commitment(std::vector<uint8_t>(33, 8)), key, key, std::vector<uint8_t>{},
                        Signature(std::vector<uint8_t>(64, 0x22)));
    }
    std::vector<Output> out;
    for (uint32_t i = 0; i < outputs; ++i) {
        // The counter i in the message tells the outputs apart. The signature's fill byte alone
        // would not, as i = 0 and i = 256 both give 0.
        OutputMessage message(MessageFeature::StandardFields, key, 7, i,
                              BigInt<16>(std::vector<uint8_t>(16, 3)), {});
        out.emplace_back(Commitment(std::vector<uint8_t>(33, 9)), key, key, std::move(message),
                         proof, Signature(std::vector<uint8_t>(64, static_cast<uint8_t>(i))));
    }
    // Creation order follows i, which need not be the order operator< gives, so the outputs are
    // sorted before the body takes them.
    std::sort(out.begin(), out.end());
    std::vector<Kernel> kernels;
    kernels.emplace_back(KernelFeature::Fee, 1000, std::nullopt, std::vector<PegOutCoin>{},
                         std::nullopt, std::nullopt, std::vector<uint8_t>{},
                         Commitment(std::vector<uint8_t>(33, 4)), Signature());
    return TxBody(std::move(in), std::move(out), std::move(kernels));
}

void BM_MwReadBody(benchmark::State& state) {
    const std::vector<uint8_t> bytes = MakeBody(1000, 1000).Serialized();
    for (auto _ : state) {
        // Reading consumes the stream, so each iteration builds a new one from the bytes; that
        // setup is part of the measured time.
        CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, 70017);
        TxBody body;
        body.ReadFromStream(s);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(state.iterations() * bytes.size());
}
BENCHMARK(BM_MwReadBody)->Unit(benchmark::kMillisecond);

void BM_MwWriteBody(benchmark::State& state) {
    const TxBody body = MakeBody(1000, 1000);
    size_t size = 0;
    for (auto _ : state) {
        const std::vector<uint8_t> bytes = body.Serialized();
        size = bytes.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_MwWriteBody)->Unit(benchmark::kMillisecond);

void BM_MwCheckStructure(benchmark::State& state) {
    const TxBody body = MakeBody(50000, 1000);
    for (auto _ : state) {
        body.CheckStructure();
        // The weight is calculated inside the loop too, so the reported time covers both calls.
        benchmark::DoNotOptimize(body.CalcWeight());
    }
}
BENCHMARK(BM_MwCheckStructure)->Unit(benchmark::kMillisecond);

}  // namespace
