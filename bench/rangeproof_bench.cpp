// Range proofs: creation, verification of one proof, and batches, where the
// generator terms are shared so the cost per proof falls with batch size.
// Verification goes through the curve call, not the cache, so every
// iteration does the full work.

#include <benchmark/benchmark.h>
#include <libmw/src/crypto/curve/bulletproof.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>

#include <vector>

namespace {

// Three parallel vectors: index i holds the parsed commitment, the proof and the extra data the
// proof was made with. BM_RangeProofVerify hands the same index of each to the verifier, so the
// vectors must stay equally long and in step.
struct ProofSet {
    std::vector<mw::curve::PedersenCommitment> commits;
    std::vector<RangeProof::CPtr> proofs;
    std::vector<std::vector<uint8_t>> extras;
};

// Fills 32 bytes with the salt, writes i into bytes 28 to 31 with the low byte first, and sets
// byte 0 to 0x11. Secret(258, 0x02) therefore ends in 02 01 00 00. Different salts keep the
// secrets of one proof distinct for the same i.
secret_key_t<32> Secret(uint32_t i, uint8_t salt) {
    std::vector<uint8_t> b(32, salt);
    for (int k = 0; k < 4; ++k) b[28 + k] = (uint8_t)(i >> (8 * k));
    b[0] = 0x11;
    return secret_key_t<32>(b);
}

const ProofSet& Proofs() {
    // Built on the first call and reused by later ones, so the three verify runs share one set and
    // creating it stays outside their timed loops.
    static ProofSet set = [] {
        ProofSet s;
        for (uint32_t i = 0; i < 100; ++i) {
            const uint64_t value = 1000003ULL * (i + 1);
            secret_key_t<32> blind = Secret(i, 0x01);
            // Uses the same value and blind as the Generate call below; a proof verifies only
            // against the commitment to its own pair.
            Commitment c = PedersenOps::Commit(value, BlindingFactor(blind.GetBigInt()));
            mw::curve::PedersenCommitment parsed;
            (void)mw::curve::PedersenCommitmentParse(nullptr, &parsed, c.data());
            s.commits.push_back(parsed);
            // Pushed before the proof is generated, because Generate reads it back through
            // extras.back().
            s.extras.push_back(std::vector<uint8_t>(40, (uint8_t)i));
            s.proofs.push_back(BulletproofOps::Generate(
                value, blind, Secret(i, 0x02), Secret(i, 0x03), BigInt<20>(), s.extras.back()));
        }
        return s;
    }();
    return set;
}

void BM_RangeProofCreate(benchmark::State& state) {
    secret_key_t<32> blind = Secret(1, 0x05);
    std::vector<uint8_t> extra(40, 0x07);
    for (auto _ : state) {
        // The two Secret calls are evaluated in each iteration, so their small cost is part of the
        // measured time.
        benchmark::DoNotOptimize(BulletproofOps::Generate(123456789, blind, Secret(2, 0x05),
                                                          Secret(3, 0x05), BigInt<20>(), extra));
    }
}
BENCHMARK(BM_RangeProofCreate)->Unit(benchmark::kMillisecond);

void BM_RangeProofVerify(benchmark::State& state) {
    const ProofSet& s = Proofs();
    // Must not exceed the 100 entries Proofs() builds, as the loop below indexes without a check.
    const size_t n = (size_t)state.range(0);
    std::vector<const uint8_t*> proofs, extras;
    std::vector<const mw::curve::PedersenCommitment*> commits;
    std::vector<size_t> lens;
    for (size_t i = 0; i < n; ++i) {
        // These arrays borrow pointers into the static set, which stays unchanged once built.
        proofs.push_back(s.proofs[i]->data());
        commits.push_back(&s.commits[i]);
        extras.push_back(s.extras[i].data());
        lens.push_back(s.extras[i].size());
    }
    // The call takes one value generator per proof; here all n are the same H.
    std::vector<mw::curve::Generator> gens(n, mw::curve::GeneratorConstH());
    Reader ctx(RangeProofContext());
    // 256 MiB, set up once before the loop and reused by each iteration.
    mw::curve::ScratchSpace scratch(268435456);
    for (auto _ : state) {
        int ok = mw::curve::BulletproofRangeproofVerifyMulti(
            ctx->Get(), &scratch, ctx->GetGenerators(), proofs.data(), n, RangeProof::SIZE,
            commits.data(), 64, gens.data(), extras.data(), lens.data());
        if (ok != 1) state.SkipWithError("proof rejected");
    }
    // Seconds per proof, shown in the time unit's terms by the reporter.
    state.counters["per_proof"] = benchmark::Counter(
        (double)n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RangeProofVerify)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
