// Input verification per input form, the signature cache cold and warm and
// from many threads, and the signature hashes of large transactions.
#include <benchmark/benchmark.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/sigcache.h>
#include <script/sigchecker.h>
#include <secp256k1.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>
#include <streams.h>

#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Function-local static: the context is created on the first call, is shared by the signing and
// key helpers below, and lives until the process ends.
const secp256k1_context* Context() {
    static secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    return ctx;
}

// Runs its body once per process, even when the threads of a multi-threaded benchmark enter
// together: the first caller runs the static's initializer and the others wait for it. The
// signature cache is therefore sized once here, and entries one benchmark stores can still be
// there for the next.
void Setup() {
    static const bool done = [] {
        // As at node start-up.
        Sha256SelectImplementation();
        VerifyContextRef::Acquire();
        GetSignatureCache().Resize(size_t{1} << 16);
        return true;
    }();
    (void)done;
}

// A signing key fixed by a one-byte seed, with its public key in both encodings the scripts need:
// 33 bytes compressed for ECDSA and 32 bytes x-only for taproot.
struct Key {
    unsigned char secret[32] = {};
    Bytes pubkey;
    Bytes xonly;

    explicit Key(unsigned char seed) {
        // The secret is 0x5a, thirty zero bytes, then the seed. It is never zero and lies far
        // below the curve order, so every seed, 0 included, gives a valid key.
        secret[0] = 0x5a;
        secret[31] = seed;
        secp256k1_pubkey pk;
        if (!secp256k1_ec_pubkey_create(Context(), &pk, secret)) throw std::runtime_error("key");
        pubkey.resize(33);
        // In and out parameter: it must hold the buffer's size on entry.
        size_t len = 33;
        secp256k1_ec_pubkey_serialize(Context(), pubkey.data(), &len, &pk, SECP256K1_EC_COMPRESSED);
        secp256k1_keypair kp;
        if (!secp256k1_keypair_create(Context(), &kp, secret)) throw std::runtime_error("kp");
        secp256k1_xonly_pubkey x;
        if (!secp256k1_keypair_xonly_pub(Context(), &x, nullptr, &kp)) throw std::runtime_error("x");
        xonly.resize(32);
        secp256k1_xonly_pubkey_serialize(Context(), xonly.data(), &x);
    }
    // Returns the signature as a script expects it: DER followed by a hash type byte. The default
    // nonce function is deterministic, so the same key and digest always give the same bytes. The
    // library signs with a low S, which the low-S flag in SignedInput demands.
    Bytes Ecdsa(const uint256& digest) const {
        secp256k1_ecdsa_signature sig;
        if (!secp256k1_ecdsa_sign(Context(), &sig, digest.data(), secret, nullptr, nullptr)) {
            throw std::runtime_error("sign");
        }
        // 72 bytes hold the longest DER form. The serializer writes the real length back to len,
        // and the vector is cut to it before the hash type is added.
        Bytes der(72);
        size_t len = der.size();
        secp256k1_ecdsa_signature_serialize_der(Context(), der.data(), &len, &sig);
        der.resize(len);
        // Must equal the hash type 1 that callers pass to ComputeSignatureHash, or the verifier
        // computes another digest.
        der.push_back(1);
        return der;
    }
    // With a tweak it signs for the tweaked output key, as a key-path spend needs; without one it
    // signs for the plain key, as the keys inside a tapscript leaf need. The result is 64 bytes
    // with no hash type byte, which stands for the default type 0 that both callers hash with.
    Bytes Schnorr(const uint256& digest, const uint256* tweak = nullptr) const {
        secp256k1_keypair kp;
        if (!secp256k1_keypair_create(Context(), &kp, secret)) throw std::runtime_error("kp");
        if (tweak && !secp256k1_keypair_xonly_tweak_add(Context(), &kp, tweak->data())) {
            throw std::runtime_error("tweak");
        }
        Bytes sig(64);
        const unsigned char aux[32] = {};
        if (!secp256k1_schnorrsig_sign32(Context(), sig.data(), digest.data(), &kp, aux)) {
            throw std::runtime_error("schnorr");
        }
        return sig;
    }
};

Bytes Hash160Of(const Bytes& b) {
    Bytes out(20);
    Hash160Hasher().Write(b).Finish(out);
    return out;
}

// Works on a copy of the prefix writer, so the shared tag state is not advanced and can serve the
// next call. Taproot's tagged hashes are a single SHA-256, hence GetSingleHash.
uint256 Tagged(const HashingWriter& prefix, const Bytes& data) {
    HashingWriter w = prefix;
    w.write(data.data(), data.size());
    return w.GetSingleHash();
}

// One signed input of a given form, ready to verify.
struct SignedInput {
    // The editable form, which the Make functions sign and fill in. Verify reads only tx, so a
    // change made here counts only once tx is built from it again.
    CMutableTransaction mtx;
    std::unique_ptr<CTransaction> tx;
    TxSighashCache cache;
    CScript script_pubkey;
    // The witness digests commit to this value, so signing, Finish and the checker must all use
    // the same one.
    CAmount amount = 50000;
    uint32_t flags = SCRIPT_VERIFY_P2SH | SCRIPT_VERIFY_WITNESS | SCRIPT_VERIFY_TAPROOT_RULES |
                     SCRIPT_VERIFY_STRICT_ENCODING | SCRIPT_VERIFY_LOW_S_VALUES |
                     SCRIPT_VERIFY_NULL_ON_FAILURE;

    SignedInput() {
        mtx.vin.resize(1);
        mtx.vin[0].prevout = COutPoint(uint256::FromBytes(Bytes(32, 0x11)), 0);
        mtx.vout.emplace_back(40000, CScript() << OP_1);
    }
    // Call it once script_pubkey is set and the witness has its final shape, since the cache is
    // filled from both. It takes a snapshot of mtx.
    void Finish() {
        tx = std::make_unique<CTransaction>(mtx);
        cache.Init(*tx, {CTxOut(amount, script_pubkey)});
    }
    bool Verify(const BaseSignatureChecker& checker) const {
        ScriptErrorCode error;
        return VerifyInputScript(tx->vin[0].scriptSig, script_pubkey, &tx->vin[0].witness, flags,
                                 checker, &error);
    }
};

// The legacy form: the script code signed is script_pubkey itself. The digest leaves out the
// input's own scriptSig, so signing can come before the scriptSig is filled. No cache is passed,
// because Finish has not run yet.
SignedInput MakeP2pkh() {
    const Key key(1);
    SignedInput in;
    in.script_pubkey << OP_DUP << OP_HASH160;
    in.script_pubkey.PushBytes(Hash160Of(key.pubkey));
    in.script_pubkey << OP_EQUALVERIFY << OP_CHECKSIG;
    const uint256 digest =
        ComputeSignatureHash(in.script_pubkey, in.mtx, 0, 1, in.amount, SigVersion::BASE, nullptr);
    // The signature goes first, so that the public key ends on top of the stack, where OP_DUP
    // OP_HASH160 looks for it.
    in.mtx.vin[0].scriptSig.PushBytes(key.Ecdsa(digest));
    in.mtx.vin[0].scriptSig.PushBytes(key.pubkey);
    in.Finish();
    return in;
}

SignedInput MakeP2wpkh() {
    const Key key(2);
    SignedInput in;
    in.script_pubkey << OP_0;
    in.script_pubkey.PushBytes(Hash160Of(key.pubkey));
    // A version 0 key-hash program signs over the P2PKH script of the same hash, not over the
    // program in script_pubkey.
    CScript code;
    code << OP_DUP << OP_HASH160;
    code.PushBytes(Hash160Of(key.pubkey));
    code << OP_EQUALVERIFY << OP_CHECKSIG;
    const uint256 digest =
        ComputeSignatureHash(code, in.mtx, 0, 1, in.amount, SigVersion::WITNESS_V0, nullptr);
    // Same order as in P2PKH, but in the witness; the scriptSig must stay empty for a native
    // witness spend.
    in.mtx.vin[0].witness.stack = {key.Ecdsa(digest), key.pubkey};
    in.Finish();
    return in;
}

// The x-only output key of internal + tweak.
Bytes Tweaked(const Key& internal, const uint256& tweak) {
    secp256k1_xonly_pubkey x;
    if (!secp256k1_xonly_pubkey_parse(Context(), &x, internal.xonly.data()))
        throw std::runtime_error("x");
    secp256k1_pubkey out;
    if (!secp256k1_xonly_pubkey_tweak_add(Context(), &out, &x, tweak.data()))
        throw std::runtime_error("t");
    // The tweaked point may have an odd y. The x-only form drops that parity, which only a
    // script-path spend has to reveal.
    secp256k1_xonly_pubkey ox;
    if (!secp256k1_xonly_pubkey_from_pubkey(Context(), &ox, nullptr, &out)) {
        throw std::runtime_error("o");
    }
    Bytes key(32);
    secp256k1_xonly_pubkey_serialize(Context(), key.data(), &ox);
    return key;
}

// Builds the input in two passes: Finish runs with a placeholder witness so that the cache is
// filled, then the digest is taken with that cache and the real signature replaces the
// placeholder.
SignedInput MakeTaprootKeyPath() {
    const Key key(3);
    // The tweak commits to the internal key alone, which means an output without a script tree.
    const uint256 tweak = Tagged(TapTweakWriter, key.xonly);
    SignedInput in;
    in.script_pubkey << OP_1;
    in.script_pubkey.PushBytes(Tweaked(key, tweak));
    in.mtx.vin[0].witness.stack = {Bytes(64, 0)};  // lets Init see the taproot input
    in.Finish();
    ScriptExecData execdata;
    // The interpreter normally settles this while it reads the witness. The digest is computed
    // outside it here, so it is set by hand.
    execdata.m_annex_init = true;
    uint256 digest;
    ComputeSchnorrSignatureHash(digest, execdata, *in.tx, 0, 0, SigVersion::TAPROOT, in.cache);
    in.mtx.vin[0].witness.stack = {key.Schnorr(digest, &tweak)};
    // Verify reads the witness from tx, so tx is rebuilt. The cache from Finish still fits:
    // outpoints, sequences, outputs and spent outputs are unchanged, and the digest does not cover
    // the signature.
    in.tx = std::make_unique<CTransaction>(in.mtx);
    return in;
}

SignedInput MakeTapscript2of3() {
    const Key internal(4), a(5), b(6), c(7);
    // Each opcode adds 1 to a counter for a valid signature and 0 for an empty one. With a and c
    // signing, the counter runs 1, 1, 2, and OP_NUMEQUAL compares it with 2.
    CScript leaf;
    leaf.PushBytes(a.xonly);
    leaf << OP_CHECKSIG;
    leaf.PushBytes(b.xonly);
    leaf << OP_CHECKSIGADD;
    leaf.PushBytes(c.xonly);
    leaf << OP_CHECKSIGADD << OP_2 << OP_NUMEQUAL;
    // Leaf version, then the script's compact size. One byte is enough while the script is shorter
    // than 253 bytes: three 33-byte pushes and five opcodes make 104.
    Bytes leaf_data{0xc0, static_cast<unsigned char>(leaf.size())};
    leaf_data.insert(leaf_data.end(), leaf.begin(), leaf.end());
    const uint256 leaf_hash = Tagged(TapLeafWriter, leaf_data);
    // With a single leaf its hash is also the Merkle root, so the tweak covers 32 bytes of
    // internal key and 32 bytes of leaf hash.
    Bytes tweak_data = internal.xonly;
    tweak_data.insert(tweak_data.end(), leaf_hash.begin(), leaf_hash.end());
    const uint256 tweak = Tagged(TapTweakWriter, tweak_data);

    SignedInput in;
    in.script_pubkey << OP_1;
    in.script_pubkey.PushBytes(Tweaked(internal, tweak));
    // Parity of the output key decides the control byte.
    secp256k1_xonly_pubkey x;
    secp256k1_pubkey out;
    int parity = 0;
    secp256k1_xonly_pubkey ox;
    if (!secp256k1_xonly_pubkey_parse(Context(), &x, internal.xonly.data()) ||
        !secp256k1_xonly_pubkey_tweak_add(Context(), &out, &x, tweak.data()) ||
        !secp256k1_xonly_pubkey_from_pubkey(Context(), &ox, &parity, &out)) {
        throw std::runtime_error("tweak");
    }
    // Leaf version with the parity in the lowest bit, 0xc0 or 0xc1, then the internal key. A lone
    // leaf needs no Merkle path, so the block is 33 bytes.
    Bytes control{static_cast<unsigned char>(0xc0 | parity)};
    control.insert(control.end(), internal.xonly.begin(), internal.xonly.end());

    in.mtx.vin[0].witness.stack = {Bytes(64, 0)};
    in.Finish();
    ScriptExecData execdata;
    execdata.m_annex_init = true;
    execdata.m_tapleaf_hash_init = true;
    // A tapscript digest also commits to the leaf, so these signatures hold for this script only.
    execdata.m_tapleaf_hash = leaf_hash;
    execdata.m_codeseparator_pos_init = true;
    // The value that stands for no OP_CODESEPARATOR executed.
    execdata.m_codeseparator_pos = 0xFFFFFFFFU;
    uint256 digest;
    ComputeSchnorrSignatureHash(digest, execdata, *in.tx, 0, 0, SigVersion::TAPSCRIPT, in.cache);
    // Stack bottom first: c's, b's, a's signature; a is checked first. b stays empty.
    in.mtx.vin[0].witness.stack = {c.Schnorr(digest), Bytes(), a.Schnorr(digest),
                                   Bytes(leaf.begin(), leaf.end()), control};
    in.tx = std::make_unique<CTransaction>(in.mtx);
    return in;
}

template <SignedInput (*Make)()>
void VerifyForm(benchmark::State& state) {
    Setup();
    const SignedInput in = Make();
    // The plain checker, not the caching one, so the signature is verified afresh in each
    // iteration.
    const TransactionSignatureChecker checker(*in.tx, 0, in.amount, in.cache);
    // One untimed check first: an input that fails early would otherwise pass for a fast one.
    if (!in.Verify(checker)) {
        state.SkipWithError("input does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(in.Verify(checker));
}
BENCHMARK(VerifyForm<MakeP2pkh>)->Name("VerifyInputScript/P2PKH");
BENCHMARK(VerifyForm<MakeP2wpkh>)->Name("VerifyInputScript/P2WPKH");
BENCHMARK(VerifyForm<MakeTaprootKeyPath>)->Name("VerifyInputScript/P2TRKeyPath");
BENCHMARK(VerifyForm<MakeTapscript2of3>)->Name("VerifyInputScript/Tapscript2of3");

// Cold: every check misses (nothing is stored). Warm: the entry is present.
void SigCacheCold(benchmark::State& state) {
    Setup();
    const SignedInput in = MakeP2wpkh();
    // Built from the same fixed key as the input in SigCacheWarm, so both look for the same entry.
    // This benchmark is registered first and must run first to find the cache without it.
    const CachingTransactionSignatureChecker checker(*in.tx, 0, in.amount, false, in.cache);
    for (auto _ : state) benchmark::DoNotOptimize(in.Verify(checker));
}
BENCHMARK(SigCacheCold);

void SigCacheWarm(benchmark::State& state) {
    Setup();
    const SignedInput in = MakeP2wpkh();
    const CachingTransactionSignatureChecker store(*in.tx, 0, in.amount, true, in.cache);
    // This first run does the full verification and stores the entry that the timed loop then
    // finds.
    if (!in.Verify(store)) {
        state.SkipWithError("input does not verify");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(in.Verify(store));
}
BENCHMARK(SigCacheWarm);

// The digest of every input of an n-input witness transaction, with the
// per-transaction cache filled first, as validation does.
void SighashAllInputs(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    CMutableTransaction mtx;
    std::vector<CTxOut> spent;
    for (size_t i = 0; i < n; ++i) {
        CTxIn in;
        // The hash repeats after 256 inputs, but the index keeps outpoints distinct: inputs 0 and
        // 256 share a hash and differ in index.
        in.prevout = COutPoint(uint256::FromBytes(Bytes(32, static_cast<unsigned char>(i))),
                               static_cast<uint32_t>(i));
        in.witness.stack = {Bytes(72, 1), Bytes(33, 2)};
        mtx.vin.push_back(in);
        CScript spk;
        spk << OP_0;
        spk.PushBytes(Bytes(20, static_cast<unsigned char>(i)));
        spent.emplace_back(1000, spk);
    }
    for (size_t i = 0; i < n; ++i) mtx.vout.emplace_back(900, CScript() << OP_1);
    const CTransaction tx(mtx);
    CScript code;
    code << OP_DUP << OP_HASH160;
    code.PushBytes(Bytes(20, 3));
    code << OP_EQUALVERIFY << OP_CHECKSIG;
    for (auto _ : state) {
        // A new cache for each iteration, so filling it is part of the time. Without one, each
        // digest would hash all outpoints again, 36,000 bytes at 1,000 inputs.
        TxSighashCache cache;
        cache.Init(tx, std::vector<CTxOut>(spent));
        for (uint32_t i = 0; i < n; ++i) {
            benchmark::DoNotOptimize(
                ComputeSignatureHash(code, tx, i, 1, 1000, SigVersion::WITNESS_V0, &cache));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(SighashAllInputs)->Arg(250)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Warm checks through the shared cache from many threads at once.
void SigCacheLookupThreads(benchmark::State& state) {
    Setup();
    // Every benchmark thread runs this function; the statics make them share one input, built and
    // stored once.
    static const SignedInput in = MakeP2wpkh();
    static const bool stored = [] {
        const CachingTransactionSignatureChecker store(*in.tx, 0, in.amount, true, in.cache);
        return in.Verify(store);
    }();
    if (!stored) {
        state.SkipWithError("input does not verify");
        return;
    }
    SignatureCache& cache = GetSignatureCache();
    const CPubKey pubkey{std::span<const unsigned char>(in.tx->vin[0].witness.stack[1])};
    const Bytes& sig = in.tx->vin[0].witness.stack[0];
    // The cache entry covers the DER signature without its trailing hash type byte.
    const std::span<const unsigned char> body(sig.data(), sig.size() - 1);
    const uint256 digest =
        uint256::FromBytes(Bytes(32, static_cast<unsigned char>(state.thread_index())));
    for (auto _ : state) {
        const uint256 entry = cache.ComputeEcdsaEntry(digest, pubkey, body);
        benchmark::DoNotOptimize(cache.Lookup(entry, false));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
// Items are summed over the threads, so the rate is taken against wall time to give the total
// throughput.
BENCHMARK(SigCacheLookupThreads)->Threads(1)->Threads(15)->UseRealTime();

// Lookups from many threads while the same threads store: one store per
// four lookups, as the checks of a block of several-input spends made ahead
// store each signature they verify. Items are lookups.
void SigCacheLookupsBesideStores(benchmark::State& state) {
    Setup();
    SignatureCache& cache = GetSignatureCache();
    Bytes seed(32, 0);
    // The thread index gives each thread a warm entry of its own, stored before the timed loop.
    seed[0] = static_cast<unsigned char>(state.thread_index());
    seed[1] = 0xA5;
    const uint256 warm = uint256::FromBytes(seed);
    cache.Store(warm);
    uint64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cache.Lookup(warm, false));
        // True at n = 4, 8, 12 and so on.
        if ((++n & 3) == 0) {
            Bytes fresh(32, 0);
            // The counter fills bytes 0 to 7, low byte first, and the thread index byte 8, so no
            // two stores of one run share a value: thread 2 at n = 4 sets byte 0 to 4 and byte 8
            // to 2.
            for (int i = 0; i < 8; ++i) fresh[i] = static_cast<unsigned char>(n >> (8 * i));
            fresh[8] = static_cast<unsigned char>(state.thread_index());
            // Spread over the table as salted hashes are.
            cache.Store(Sha256Of32(uint256::FromBytes(fresh)));
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(SigCacheLookupsBesideStores)->Threads(1)->Threads(15)->UseRealTime();

}  // namespace
