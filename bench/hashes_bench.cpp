// SipHash-2-4, SHA-512 and SHA-1 beside OpenSSL's implementations, and
// HMAC-SHA256 / HMAC-SHA512 of short messages (one MAC per nonce or key
// derivation, where the set-up and wiping of the object weigh most) and of
// 1 MiB.
#include <benchmark/benchmark.h>
#include <crypto/hmac_sha256.h>
#include <crypto/hmac_sha512.h>
#include <crypto/sha1.h>
#include <crypto/sha512.h>
#include <crypto/siphash.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <vector>

namespace {

// These two words are the bytes of kKey read little-endian: bytes 0 to 7 give 0x0706050403020100.
// Both SipHash implementations therefore work under one key, so change all three constants
// together.
constexpr uint64_t kK0 = 0x0706050403020100ull;
constexpr uint64_t kK1 = 0x0F0E0D0C0B0A0908ull;
constexpr unsigned char kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Repeatable input: byte i is (i * 131 + 7) mod 256, so it starts 7, 138, 13. As 131 is odd, the
// pattern repeats only after 256 bytes.
std::vector<unsigned char> Data(size_t n) {
    std::vector<unsigned char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(i * 131 + 7);
    return v;
}

void SipHashOfUint256Bench(benchmark::State& state) {
    auto value = Data(32);
    for (auto _ : state) {
        // Lets the pointer escape, so that ClobberMemory below makes the compiler assume the 32
        // bytes changed. Without the pair it could hash the constant input once, outside the loop.
        benchmark::DoNotOptimize(value.data());
        uint64_t h = SipHashOfUint256(kK0, kK1, value.data());
        benchmark::DoNotOptimize(h);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 32);
}

void SipHasher24Bench(benchmark::State& state) {
    auto data = Data(state.range(0));
    for (auto _ : state) {
        uint64_t h = SipHasher24(kK0, kK1).AddBytes(data.data(), data.size()).Finish();
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void OpenSslSipHashBench(benchmark::State& state) {
    auto data = Data(state.range(0));
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) {
        state.SkipWithError("SIPHASH missing from OpenSSL");
        return;
    }
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The output size must be set, since OpenSSL's SipHash gives 16 bytes by default and the
    // hasher it is compared with returns 64 bits. The params array points at these locals, so they
    // have to outlive every EVP_MAC_init in the loop.
    unsigned int size = 8, c_rounds = 2, d_rounds = 4;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    unsigned char out[8];
    size_t outlen;
    for (auto _ : state) {
        // Keys the context afresh each time, because EVP_MAC_final ended the previous computation.
        // Fetching and allocating stay outside the timing.
        EVP_MAC_init(ctx, kKey, sizeof(kKey), params);
        EVP_MAC_update(ctx, data.data(), data.size());
        EVP_MAC_final(ctx, out, &outlen, sizeof(out));
        benchmark::DoNotOptimize(out);
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    state.SetBytesProcessed(state.iterations() * data.size());
}

template <typename H>
void OurDigestBench(benchmark::State& state) {
    // At 1 MiB the set-up and padding hardly count: SHA-1 compresses 16,384 blocks of 64 bytes,
    // SHA-512 8,192 of 128.
    auto data = Data(1 << 20);
    unsigned char out[H::OUTPUT_SIZE];
    for (auto _ : state) {
        H().Update(data.data(), data.size()).Finish(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * data.size());
}

void OpenSslDigestBench(benchmark::State& state, const char* name) {
    auto data = Data(1 << 20);
    // Fetched once, so the loop doesn't time a lookup by name.
    EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!md) {
        state.SkipWithError("digest missing from OpenSSL");
        return;
    }
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len;
    for (auto _ : state) {
        EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
    EVP_MD_free(md);
    state.SetBytesProcessed(state.iterations() * data.size());
}

template <typename M>
void OurHmacBench(benchmark::State& state) {
    auto data = Data(state.range(0));
    const auto key = Data(32);
    unsigned char out[M::OUTPUT_SIZE];
    for (auto _ : state) {
        // The temporary dies with this statement, so each iteration pays for keying and
        // destruction. The 32-byte key is shorter than either hash's block, so HMAC pads it rather
        // than hashing it first.
        M(key.data(), key.size()).Update(data.data(), data.size()).Finish(out);
        benchmark::DoNotOptimize(out);
    }
    // Only message bytes count. A 32-byte message under HMAC-SHA256 takes four 64-byte blocks, so
    // its rate falls far below the 1 MiB one.
    state.SetBytesProcessed(state.iterations() * data.size());
}

}  // namespace

BENCHMARK(OurHmacBench<HmacSha256>)->Name("HmacSha256")->Arg(32)->Arg(1 << 20);
BENCHMARK(OurHmacBench<HmacSha512>)->Name("HmacSha512")->Arg(64)->Arg(1 << 20);
// The size is fixed, so "/32" is written by hand to match SipHasher24/32.
BENCHMARK(SipHashOfUint256Bench)->Name("SipHashOfUint256/32");
BENCHMARK(SipHasher24Bench)->Name("SipHasher24")->Arg(32)->Arg(1024);
BENCHMARK(OpenSslSipHashBench)->Name("OpenSSL_SipHash24")->Arg(32)->Arg(1024);
BENCHMARK(OurDigestBench<Sha512Hasher>)->Name("Sha512Hasher/1MiB");
BENCHMARK_CAPTURE(OpenSslDigestBench, sha512, "SHA512")->Name("OpenSSL_SHA512/1MiB");
BENCHMARK(OurDigestBench<Sha1Hasher>)->Name("Sha1Hasher/1MiB");
BENCHMARK_CAPTURE(OpenSslDigestBench, sha1, "SHA1")->Name("OpenSSL_SHA1/1MiB");
