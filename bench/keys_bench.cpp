// Signature checks through our key types beside the same work done with
// direct libsecp256k1 calls: the wrappers should cost next to nothing.
#include <benchmark/benchmark.h>
#include <key.h>
#include <pubkey.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include <cassert>
#include <vector>

#include "bench_contexts.h"

namespace {

// Decodes two digits per byte, high nibble first: "DF" gives 13 * 16 + 15 = 223. The input must be
// hex digits only, as other characters are not detected.
std::vector<unsigned char> FromHex(const char* hex) {
    std::vector<unsigned char> out;
    // ASCII digits sort below letters, so one comparison separates them; setting bit 0x20 folds
    // upper case to lower, so 'D' becomes 'd' and yields 13.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    // Testing hex[0] first keeps the read of hex[1] within the string; an odd last digit is
    // dropped.
    for (; hex[0] && hex[1]; hex += 2) {
        out.push_back(static_cast<unsigned char>(nibble(hex[0]) * 16 + nibble(hex[1])));
    }
    return out;
}

// One key, hash and DER signature, and one published Schnorr vector.
struct Fixture {
    CPubKey pubkey;
    uint256 hash;
    std::vector<unsigned char> der;
    std::vector<unsigned char> xonly;
    std::vector<unsigned char> schnorr_sig;
    uint256 schnorr_msg;

    Fixture() {
        StartBenchKeyContexts();
        CKey key;
        key.GenerateRandom(true);
        pubkey = key.DerivePubKey();
        hash.data()[0] = 0x42;
        // Only the assert reads `ok`, so the cast to void below keeps NDEBUG builds free of an
        // unused-variable warning.
        bool ok = key.SignEcdsa(hash, der);
        assert(ok);
        // Key, signature and message belong together: changing one alone makes both Schnorr
        // benchmarks report an error.
        xonly = FromHex("DFF1D77F2A671C5F36183726DB2341BE58FEAE1DA2DECED843240F7B502BA659");
        schnorr_sig = FromHex(
            "6896BD60EEAE296DB48A229FF71DFE071BDE413E6D43F917DC8DCF8C78DE3341"
            "8906D11AC976ABCCB20B091292BFF4EA897EFCB639EA871CFA95F6DE339E4B0A");
        schnorr_msg = uint256::FromBytes(
            FromHex("243F6A8885A308D313198A2E03707344A4093822299F31D0082EFA98EC4E6C89"));
        (void)ok;
    }
};

const Fixture& GetFixture() {
    // Built on the first call and then shared. Each benchmark fetches it before its loop, so key
    // generation and signing stay out of the timings.
    static const Fixture fixture;
    return fixture;
}

secp256k1_context* DirectContext() {
    // Created once and kept until the process ends, so its set-up is not timed either.
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_VERIFY);
    return ctx;
}

void EcdsaVerifyOurs(benchmark::State& state) {
    const Fixture& f = GetFixture();
    for (auto _ : state) {
        bool ok = f.pubkey.VerifyEcdsa(f.hash, f.der);
        benchmark::DoNotOptimize(ok);
        // SkipWithError does not leave the loop body; the loop stops at its next check.
        if (!ok) state.SkipWithError("verification failed");
    }
}
BENCHMARK(EcdsaVerifyOurs);

void EcdsaVerifyDirect(benchmark::State& state) {
    const Fixture& f = GetFixture();
    const secp256k1_context* ctx = DirectContext();
    for (auto _ : state) {
        secp256k1_pubkey pk;
        secp256k1_ecdsa_signature sig;
        bool ok = secp256k1_ec_pubkey_parse(ctx, &pk, f.pubkey.data(), f.pubkey.size()) &&
                  secp256k1_ecdsa_signature_parse_der(ctx, &sig, f.der.data(), f.der.size());
        // secp256k1_ecdsa_verify accepts only low-S signatures, so a high-S one must be normalized
        // first; doing it in place is allowed.
        secp256k1_ecdsa_signature_normalize(ctx, &sig, &sig);
        ok = ok && secp256k1_ecdsa_verify(ctx, &sig, f.hash.data(), &pk);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("verification failed");
    }
}
BENCHMARK(EcdsaVerifyDirect);

void SchnorrVerifyOurs(benchmark::State& state) {
    const Fixture& f = GetFixture();
    // Constructed outside the loop, whereas SchnorrVerifyDirect parses the key in each iteration.
    const XOnlyKey key(f.xonly);
    for (auto _ : state) {
        bool ok = key.VerifySchnorr(f.schnorr_sig, f.schnorr_msg);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("verification failed");
    }
}
BENCHMARK(SchnorrVerifyOurs);

void SchnorrVerifyDirect(benchmark::State& state) {
    const Fixture& f = GetFixture();
    const secp256k1_context* ctx = DirectContext();
    for (auto _ : state) {
        secp256k1_xonly_pubkey pk;
        // The && skips verification when the key does not parse; 32 is the message length in
        // bytes.
        bool ok =
            secp256k1_xonly_pubkey_parse(ctx, &pk, f.xonly.data()) &&
            secp256k1_schnorrsig_verify(ctx, f.schnorr_sig.data(), f.schnorr_msg.data(), 32, &pk);
        benchmark::DoNotOptimize(ok);
        if (!ok) state.SkipWithError("verification failed");
    }
}
BENCHMARK(SchnorrVerifyDirect);

}  // namespace
