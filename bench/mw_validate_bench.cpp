// Extension-block body validation of a 2-input, 2-output, 1-kernel body:
// cold (no record seen before: two signature batches of five and two range
// proofs verified) and warm (everything found in the verification caches).

#include <benchmark/benchmark.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/tx/Transaction.h>
#include <mw/wallet/Creation.h>

#include <cstdint>
#include <vector>

#include "brief_counts.h"

namespace {

// Cold runs use each body once; the caches keep what the warm-up verified.
constexpr int COLD_BODIES = 16;

SecretKey SeededSecret(uint32_t seed, uint8_t role) {
    return SecretKey(Blake3OfBytes(
        std::vector<uint8_t>{role, uint8_t(seed), uint8_t(seed >> 8), uint8_t(seed >> 16)}));
}

TxBody MakeBody(uint32_t seed) {
    const PublicKey spend = PublicKeyOps::Calculate(SeededSecret(seed, 1));
    const StealthAddress address(PublicKeyOps::MultiplyKey(spend, SeededSecret(seed, 2)), spend);
    std::vector<Input> inputs;
    std::vector<Output> outputs;
    for (uint8_t i = 0; i < 2; ++i) {
        inputs.push_back(CreateSignedInput(SeededSecret(seed, 10 + i).GetBigInt(),
                                           Commitment::Random(), SeededSecret(seed, 20 + i),
                                           SeededSecret(seed, 30 + i)));
        outputs.push_back(
            CreateStealthOutput(nullptr, SeededSecret(seed, 40 + i), address, 1000 + i));
    }
    std::vector<Kernel> kernels = {
        CreateSignedKernel(BlindingFactor(SeededSecret(seed, 50).GetBigInt()),
                           SeededSecret(seed, 51), 10, std::nullopt, {}, std::nullopt)};
    return MakeMwebTransaction(BlindingFactor(), BlindingFactor(), std::move(inputs),
                               std::move(outputs), std::move(kernels))
        ->GetBody();
}

void MwTxBodyValidateCold(benchmark::State& state) {
    std::vector<TxBody> bodies;
    for (uint32_t i = 0; i < COLD_BODIES; ++i) bodies.push_back(MakeBody(0x10000 + i));
    size_t next = 0;
    for (auto _ : state) {
        bodies.at(next++).Validate();
    }
}
BENCHMARK(MwTxBodyValidateCold)
    ->Iterations(benchutil::Count(COLD_BODIES))
    ->Unit(benchmark::kMicrosecond);

void MwTxBodyValidateWarm(benchmark::State& state) {
    const TxBody body = MakeBody(0x20000);
    body.Validate();
    for (auto _ : state) {
        body.Validate();
    }
}
BENCHMARK(MwTxBodyValidateWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
