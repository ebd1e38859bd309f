// Extension-block curve work: Schnorr verification single and batched,
// multi-scalar multiplication by size and algorithm, and our variable-time
// a*G + b*P next to libsecp256k1's constant-time equivalent.

#include <benchmark/benchmark.h>
#include <libmw/src/crypto/curve/curve.h>
#include <libmw/src/crypto/ec/msm.h>
#include <mw/crypto/Context.h>
#include <mw/crypto/ConvertOps.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/Schnorr.h>
#include <secp256k1.h>

#include <random>
#include <vector>

namespace {

using namespace mw;

// Parallel lists: index i in all three belongs to one signature.
struct SignedSet {
    std::vector<curve::SchnorrSignature> sigs;
    std::vector<secp256k1_pubkey> keys;
    std::vector<std::vector<uint8_t>> msgs;
};

// Builds 1000 signatures on the first call, whatever n is, and returns the same set afterwards.
// Callers index up to n, so n must not exceed 1000. The fixed seed gives each run the same inputs.
const SignedSet& Signatures(size_t n) {
    static SignedSet set = [] {
        SignedSet s;
        std::mt19937_64 rng(7);
        for (int i = 0; i < 1000; ++i) {
            std::vector<uint8_t> k(32), m(32);
            for (auto& b : k) b = (uint8_t)rng();
            for (auto& b : m) b = (uint8_t)rng();
            // Clearing the top bit keeps the key below the curve's group order, whose first byte
            // is 0xff: a first byte of 0xf3 becomes 0x73.
            k[0] &= 0x7f;
            SignedMessage sm = SchnorrOps::SignMessage(secret_key_t<32>(k), Hash(m));
            s.sigs.push_back(ConvertOps::ToSecp256k1(sm.GetSignature()));
            s.keys.push_back(ConvertOps::ToSecp256k1(sm.GetPublicKey()));
            s.msgs.push_back(m);
        }
        return s;
    }();
    (void)n;
    return set;
}

void SchnorrVerifySingles(benchmark::State& state) {
    const size_t n = state.range(0);
    const SignedSet& s = Signatures(n);
    Reader ctx(SchnorrContext());
    for (auto _ : state) {
        for (size_t i = 0; i < n; ++i) {
            // Each signature has one signer, so the same key fills both key arguments.
            int ok = curve::SchnorrVerifySingle(ctx->Get(), s.sigs[i].data, s.msgs[i].data(),
                                                nullptr, &s.keys[i], &s.keys[i], nullptr, 0);
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SchnorrVerifySingles)->Arg(1)->Arg(100)->Unit(benchmark::kMicrosecond);

void SchnorrVerifyBatch(benchmark::State& state) {
    const size_t n = state.range(0);
    const SignedSet& s = Signatures(n);
    // The batch call takes arrays of pointers. They point into the static set, which outlives the
    // benchmark, so nothing is copied.
    std::vector<const curve::SchnorrSignature*> sp;
    std::vector<const uint8_t*> mp;
    std::vector<const secp256k1_pubkey*> kp;
    for (size_t i = 0; i < n; ++i) {
        sp.push_back(&s.sigs[i]);
        mp.push_back(s.msgs[i].data());
        kp.push_back(&s.keys[i]);
    }
    Reader ctx(SchnorrContext());
    // 268435456 bytes is 256 MiB. The scratch space is made once and reused by each round, so its
    // creation is not timed.
    curve::ScratchSpace* scratch = curve::ScratchSpaceCreate(ctx->Get(), 268435456);
    for (auto _ : state) {
        int ok = curve::SchnorrVerifyBatch(ctx->Get(), scratch, sp.data(), mp.data(), kp.data(), n);
        if (ok != 1) state.SkipWithError("batch failed");
    }
    curve::ScratchSpaceDestroy(scratch);
    // Items are signatures, not batches, so the rate at 100 can be set directly beside that of
    // SchnorrVerifySingles at 100.
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(SchnorrVerifyBatch)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

struct MsmInput {
    std::vector<ec::Sc> scalars;
    std::vector<ec::Ge> points;
};

// 4096 scalar and point pairs, built once from a fixed seed and shared by the multiplication
// benchmarks, which take the first n of them.
const MsmInput& MsmData() {
    static MsmInput in = [] {
        MsmInput m;
        std::mt19937_64 rng(8);
        for (int i = 0; i < 4096; ++i) {
            uint8_t b[32];
            for (auto& x : b) x = (uint8_t)rng();
            ec::Sc s;
            (void)ec::ScSetBytes(s, b);
            m.scalars.push_back(s);
            // The scalar has been read from b by now, so its first two bytes can be reused for the
            // index, low byte first: i = 258 hashes the bytes 2, 1. Two bytes tell all 4096
            // indexes apart, so no two points share an input.
            b[0] = (uint8_t)i;
            b[1] = (uint8_t)(i >> 8);
            m.points.push_back(ec::HashToCurve(std::span<const uint8_t>(b, 2)));
        }
        return m;
    }();
    return in;
}

// The algorithm is a template argument, so both run through the same loop on the same data. The
// spans are not bounds-checked against the vectors: n must stay within 4096.
template <ec::Gej (*F)(const ec::Sc*, std::span<const ec::Sc>, std::span<const ec::Ge>)>
void MsmBench(benchmark::State& state) {
    const size_t n = state.range(0);
    const MsmInput& in = MsmData();
    std::span<const ec::Sc> s(in.scalars.data(), n);
    std::span<const ec::Ge> p(in.points.data(), n);
    for (auto _ : state) benchmark::DoNotOptimize(F(nullptr, s, p));
    state.SetItemsProcessed(state.iterations() * n);
}
// The sizes are 4, 16, 64, 256 and 1024.
BENCHMARK(MsmBench<ec::MsmStrauss>)
    ->Name("MsmStrauss")
    ->RangeMultiplier(4)
    ->Range(4, 1024)
    ->Unit(benchmark::kMicrosecond);
// The same sizes and then 4096, which uses up the whole of MsmData; a larger range needs more
// pairs there first.
BENCHMARK(MsmBench<ec::MsmPippenger>)
    ->Name("MsmPippenger")
    ->RangeMultiplier(4)
    ->Range(4, 4096)
    ->Unit(benchmark::kMicrosecond);

// Has its own loop because MsmConst takes just the two spans and so does not fit the function type
// MsmBench expects.
void MsmConstBench(benchmark::State& state) {
    const size_t n = state.range(0);
    const MsmInput& in = MsmData();
    std::span<const ec::Sc> s(in.scalars.data(), n);
    std::span<const ec::Ge> p(in.points.data(), n);
    for (auto _ : state) benchmark::DoNotOptimize(ec::MsmConst(s, p));
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(MsmConstBench)->Name("MsmConst")->Arg(1)->Arg(129)->Unit(benchmark::kMicrosecond);

// Uses scalars 0 and 1 and point 0, the same operands as EcMultGPLibsecp256k1, so the two times
// compare directly.
void EcMultGPOurs(benchmark::State& state) {
    const MsmInput& in = MsmData();
    for (auto _ : state) {
        benchmark::DoNotOptimize(ec::EcMultGP(in.scalars[0], in.scalars[1], in.points[0]));
    }
}
BENCHMARK(EcMultGPOurs)->Unit(benchmark::kMicrosecond);

void EcMultGPLibsecp256k1(benchmark::State& state) {
    const MsmInput& in = MsmData();
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    // The operands are converted to the library's forms before the loop, which leaves only curve
    // work in the timing.
    uint8_t a[32], b[32];
    ec::ScGetBytes(a, in.scalars[0]);
    ec::ScGetBytes(b, in.scalars[1]);
    secp256k1_pubkey p;
    if (!curve::GeToPubkey(ctx, p, in.points[0])) state.SkipWithError("bad point");
    for (auto _ : state) {
        // The tweak multiplies bp in place, so each round starts from a new copy of p; working on
        // p itself would change the point from round to round.
        secp256k1_pubkey ag, bp = p, sum;
        int ok = secp256k1_ec_pubkey_create(ctx, &ag, a);
        ok &= secp256k1_ec_pubkey_tweak_mul(ctx, &bp, b);
        const secp256k1_pubkey* both[2] = {&ag, &bp};
        ok &= secp256k1_ec_pubkey_combine(ctx, &sum, both, 2);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(sum);
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(EcMultGPLibsecp256k1)->Unit(benchmark::kMicrosecond);

void PedersenCommit(benchmark::State& state) {
    std::vector<uint8_t> r(32, 0x11);
    BlindingFactor blind(r);
    uint64_t v = 1;
    // The value goes up by one each round, so no commitment repeats the one before, while the
    // blinding factor stays fixed.
    for (auto _ : state) benchmark::DoNotOptimize(PedersenOps::Commit(v++, blind));
}
BENCHMARK(PedersenCommit)->Unit(benchmark::kMicrosecond);

void SchnorrSign(benchmark::State& state) {
    std::vector<uint8_t> k(32, 0x22), m(32, 0x33);
    secret_key_t<32> key(k);
    Hash msg(m);
    for (auto _ : state) benchmark::DoNotOptimize(SchnorrOps::Sign(key, msg));
}
BENCHMARK(SchnorrSign)->Unit(benchmark::kMicrosecond);

}  // namespace
