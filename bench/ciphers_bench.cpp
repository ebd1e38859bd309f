// Our AES-256-CBC, ChaCha20 and scrypt header hash beside OpenSSL's EVP
// implementations of the same operations. The scrypt figures are also given
// as headers per second on one thread ("items_per_second"), so that the
// batch back ends compare directly with the single forms. On a shared
// machine compare within one run of repetitions with
// --benchmark_enable_random_interleaving=true, so that both sides see the
// same load.
#include <benchmark/benchmark.h>
#include <crypto/aes.h>
#include <crypto/chacha20.h>
#include <crypto/scrypt.h>
#include <crypto/scrypt_routines.h>
#include <crypto/sha256_routines.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Fills n bytes from a linear congruential generator whose unsigned product wraps modulo 2^32. The
// same seed gives the same bytes, so a benchmark and its OpenSSL counterpart work on equal input.
// With seed 1, x becomes 1103527590 and the first byte is 65.
std::vector<unsigned char> Pattern(size_t n, unsigned seed) {
    std::vector<unsigned char> v(n);
    uint32_t x = seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // The top byte is taken because the low bits of such a generator repeat after very few
        // steps.
        b = static_cast<unsigned char>(x >> 24);
    }
    return v;
}

void ScryptHeaderHash(benchmark::State& state) {
    auto header = Pattern(80, 1);
    unsigned char out[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        // Changes the low byte of the header's nonce field so that successive passes hash
        // different headers; the cast wraps, so the same 256 headers come round again.
        header[76] = static_cast<unsigned char>(nonce++);
        ScryptPowHash(header.data(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ScryptHeaderHash);

void ScryptHeaderHashOpenssl(benchmark::State& state) {
    auto header = Pattern(80, 1);
    unsigned char out[32];
    uint32_t nonce = 0;
    for (auto _ : state) {
        header[76] = static_cast<unsigned char>(nonce++);
        // The header serves as both password and salt, with N=1024, r=1 and p=1. A maximum memory
        // of 0 selects OpenSSL's default limit, far above the 128 KiB needed here.
        if (EVP_PBE_scrypt(reinterpret_cast<const char*>(header.data()), 80, header.data(), 80,
                           1024, 1, 1, 0, out, 32) != 1) {
            state.SkipWithError("EVP_PBE_scrypt failed");
            break;
        }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ScryptHeaderHashOpenssl);

// 160 headers (whole batches for 4, 8 and 16 lanes) through one back end.
constexpr size_t SCRYPT_BATCH = 160;

void ScryptHeaderBatch(benchmark::State& state, const scrypt::Backend* backend) {
    // The benchmarks are registered for every back end whatever the processor, so support is
    // checked here, before any of its instructions run. The search compares addresses: a capture
    // must pass the very object that UsableBackends lists.
    const auto usable = scrypt::UsableBackends(sha256::ReadProcessorFeatures());
    if (std::find(usable.begin(), usable.end(), backend) == usable.end()) {
        state.SkipWithError("not supported by this processor");
        return;
    }
    auto headers = Pattern(80 * SCRYPT_BATCH, 6);
    std::vector<unsigned char> out(32 * SCRYPT_BATCH);
    // Sized for the back end's lanes and made once, so its allocation stays out of the measured
    // time.
    const scrypt::Scratchpad scratchpad(backend->lanes);
    for (auto _ : state) {
        // Only the first header of the batch changes between passes; the other 159 stay as they
        // were.
        ++headers[76];
        scrypt::HashHeaders(*backend, headers.data(), SCRYPT_BATCH, out.data(), scratchpad.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * SCRYPT_BATCH);
}
BENCHMARK_CAPTURE(ScryptHeaderBatch, avx512, &scrypt::AVX512)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScryptHeaderBatch, avx2, &scrypt::AVX2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScryptHeaderBatch, sse2, &scrypt::SSE2)->Unit(benchmark::kMillisecond);

// A full headers message (2000 headers) through the batch hasher, as header
// acceptance would hash it.
void ScryptHeadersMessage(benchmark::State& state) {
    constexpr size_t COUNT = 2000;
    auto headers = Pattern(80 * COUNT, 7);
    std::vector<unsigned char> out(32 * COUNT);
    ScryptBatchHasher hasher;
    // Puts the implementation the hasher reports beside the figures, since it is not chosen here.
    state.SetLabel(hasher.Implementation());
    for (auto _ : state) {
        ++headers[76];
        hasher.Hash(headers.data(), COUNT, out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * COUNT);
}
BENCHMARK(ScryptHeadersMessage)->Unit(benchmark::kMillisecond);

// A multiple of both the 16-byte AES block and the 64-byte ChaCha20 block, so no pass ends in a
// partial block.
constexpr int MESSAGE = 1024;

void Aes256CbcEncryptPadded(benchmark::State& state) {
    const auto key = Pattern(32, 2), iv = Pattern(16, 3), data = Pattern(MESSAGE, 4);
    // Padding always adds 1 to 16 bytes; as 1024 is already whole blocks, a full block is added
    // and the output is 1040 bytes.
    std::vector<unsigned char> out(MESSAGE + 16);
    const Aes256CbcEncryptor enc(key.data(), iv.data(), true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(enc.Encrypt(data.data(), MESSAGE, out.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(Aes256CbcEncryptPadded);

void Aes256CbcEncryptPaddedOpenssl(benchmark::State& state) {
    const auto key = Pattern(32, 2), iv = Pattern(16, 3), data = Pattern(MESSAGE, 4);
    std::vector<unsigned char> out(MESSAGE + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int len1 = 0, len2 = 0;
        // EVP_EncryptFinal_ex ends a message, so each pass initialises again to restart the chain
        // from the same IV.
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &len1, data.data(), MESSAGE);
        // The final block goes after what the update wrote: len1 is 1024 and len2 is 16, all of it
        // padding.
        EVP_EncryptFinal_ex(ctx, out.data() + len1, &len2);
        benchmark::DoNotOptimize(len2);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(Aes256CbcEncryptPaddedOpenssl);

void Aes256CbcDecryptPadded(benchmark::State& state) {
    const auto key = Pattern(32, 2), iv = Pattern(16, 3), data = Pattern(MESSAGE, 4);
    std::vector<unsigned char> cipher(MESSAGE + 16), out(MESSAGE + 16);
    const Aes256CbcEncryptor enc(key.data(), iv.data(), true);
    // The ciphertext is prepared once before timing, and its length, padding included, is what
    // each decryption is given.
    const int size = enc.Encrypt(data.data(), MESSAGE, cipher.data());
    const Aes256CbcDecryptor dec(key.data(), iv.data(), true);
    for (auto _ : state) {
        benchmark::DoNotOptimize(dec.Decrypt(cipher.data(), size, out.data()));
        benchmark::ClobberMemory();
    }
    // Counts the 1024 plaintext bytes rather than the longer ciphertext, so the rate compares
    // directly with encryption.
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(Aes256CbcDecryptPadded);

void ChaCha20Keystream(benchmark::State& state) {
    const auto key = Pattern(32, 5);
    std::vector<unsigned char> out(MESSAGE);
    // One cipher object serves all passes, which leaves key set-up out of the time.
    ChaCha20Cipher cipher(key.data(), 32);
    for (auto _ : state) {
        cipher.Keystream(out.data(), MESSAGE);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(ChaCha20Keystream);

// OpenSSL's ChaCha20 is the 96-bit-nonce form; the block function is the same.
void ChaCha20KeystreamOpenssl(benchmark::State& state) {
    const auto key = Pattern(32, 5);
    // EVP_chacha20 takes a 16-byte IV: a 4-byte block counter, then the 12-byte nonce. Encrypting
    // zeros yields the bare keystream, because the cipher XORs it with the input.
    const std::vector<unsigned char> iv(16, 0), zeros(MESSAGE, 0);
    std::vector<unsigned char> out(MESSAGE);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Initialised once: each update carries on the stream where the last one stopped, 16 blocks
    // further.
    EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data());
    for (auto _ : state) {
        int len = 0;
        EVP_EncryptUpdate(ctx, out.data(), &len, zeros.data(), MESSAGE);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(state.iterations() * MESSAGE);
}
BENCHMARK(ChaCha20KeystreamOpenssl);

}  // namespace
