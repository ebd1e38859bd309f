// Filtered-block work and PSBT decoding: Bloom filter matching of a
// transaction, rolling-set inserts and lookups, partial Merkle trees of a
// full block built and extracted, and decoding a two-input PSBT from its
// Base64 text.
#include <benchmark/benchmark.h>
#include <bloom.h>
#include <merkleblock.h>
#include <psbt.h>
#include <pubkey.h>
#include <script/standard.h>
#include <util/strencodings.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint256 HashOf(uint32_t i) {
    uint256 h;
    for (unsigned j = 0; j < 32; ++j) h.data()[j] = static_cast<unsigned char>(i * 31 + j * 7);
    std::memcpy(h.data(), &i, sizeof(i));
    return h;
}

// A transaction of 2 inputs and 2 key-hash outputs, none in the filter: the
// filter looks at every push.
CTransaction TypicalTx() {
    CMutableTransaction tx;
    for (uint32_t i = 0; i < 2; ++i) {
        CScript script_sig;
        script_sig.PushBytes(std::vector<unsigned char>(72, 0x30 + i));
        script_sig.PushBytes(std::vector<unsigned char>(33, 0x02));
        tx.vin.emplace_back(COutPoint(HashOf(i), i), script_sig);
        tx.vout.emplace_back(1000, DestinationToOutputScript(PKHash(uint160())));
    }
    return CTransaction(tx);
}

void BM_BloomMatchTransaction(benchmark::State& state) {
    BloomFilterBip37 filter(1000, 0.0001, 0, BLOOM_UPDATE_ALL);
    for (uint32_t i = 0; i < 1000; ++i) filter.InsertHash(HashOf(1000 + i));
    const CTransaction tx = TypicalTx();
    for (auto _ : state) benchmark::DoNotOptimize(filter.MatchAndUpdate(tx));
}
BENCHMARK(BM_BloomMatchTransaction);

void BM_RollingSetInsertAndContains(benchmark::State& state) {
    RollingBloomSet set(120000, 0.000001);
    uint32_t i = 0;
    for (auto _ : state) {
        const uint256 h = HashOf(i++);
        set.InsertHash(h);
        benchmark::DoNotOptimize(set.ContainsHash(HashOf(i * 7)));
    }
}
BENCHMARK(BM_RollingSetInsertAndContains);

// Inserts, and lookups of ids held and of fresh ones, at two of the node's
// sizes: the announced-inventory set (3,500, within the core's caches) and
// the recent-rejects set (120,000). A fresh id is relay's common lookup.
// The ids are made before the timing, so only the set's work is measured.
std::vector<uint256> RollingIds(uint32_t count, uint32_t offset) {
    std::vector<uint256> ids(count);
    for (uint32_t i = 0; i < count; ++i) ids[i] = HashOf(offset + i);
    return ids;
}

void BM_RollingSetInsert(benchmark::State& state) {
    RollingBloomSet set(static_cast<unsigned>(state.range(0)), 0.000001);
    const std::vector<uint256> ids = RollingIds(1 << 16, 0);
    size_t i = 0;
    for (auto _ : state) set.InsertHash(ids[i++ & 0xffff]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RollingSetInsert)->Arg(3500)->Arg(120000);

// range(1): 1 looks up ids the set holds, 0 fresh ones.
void BM_RollingSetContains(benchmark::State& state) {
    const uint32_t n = static_cast<uint32_t>(state.range(0));
    RollingBloomSet set(n, 0.000001);
    const std::vector<uint256> held = RollingIds(n, 0);
    for (const uint256& id : held) set.InsertHash(id);
    const std::vector<uint256> ids = state.range(1) ? held : RollingIds(n, 1u << 30);
    size_t i = 0;
    size_t found = 0;
    for (auto _ : state) {
        found += set.ContainsHash(ids[i]);
        if (++i == ids.size()) i = 0;
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RollingSetContains)->Args({3500, 0})->Args({3500, 1})->Args({120000, 0})->Args({120000, 1});

// A block's worth of ids (100 segwit transactions: txid and wtxid each) into
// the peer manager's recently-confirmed set. With range 1 the caches are
// cleared between blocks, as the other work of the notification thread does
// in a sync.
void BM_RecentlyConfirmedBlockInserts(benchmark::State& state) {
    RollingBloomSet set(48000, 0.000001);
    std::vector<unsigned char> other(64u << 20, 1);
    uint32_t i = 0;
    for (auto _ : state) {
        if (state.range(0) == 1) {
            state.PauseTiming();
            for (size_t b = 0; b < other.size(); b += 64) other[b] = static_cast<unsigned char>(b + i);
            benchmark::ClobberMemory();
            state.ResumeTiming();
        }
        for (int k = 0; k < 200; ++k) set.InsertHash(HashOf(i++));
    }
    state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(BM_RecentlyConfirmedBlockInserts)->Arg(0)->Arg(1);

void BM_PartialMerkleTreeBuildAndExtract(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    std::vector<uint256> ids(n);
    std::vector<bool> matches(n);
    for (size_t i = 0; i < n; ++i) {
        ids[i] = HashOf(static_cast<uint32_t>(i));
        matches[i] = i % 100 == 7;
    }
    for (auto _ : state) {
        PartialMerkleTree tree = PartialMerkleTree::FromTxids(ids, matches);
        std::vector<uint256> matched;
        std::vector<uint32_t> positions;
        benchmark::DoNotOptimize(tree.ExtractMatches(matched, positions));
    }
}
BENCHMARK(BM_PartialMerkleTreeBuildAndExtract)->Arg(100)->Arg(2000);

// Two inputs, each with its previous transaction, a witness UTXO, two
// partial signatures, both scripts and two key paths; two outputs with a
// key path each.
std::string TypicalPsbtText() {
    std::vector<CPubKey> keys;
    for (const char* hex : {"029583bf39ae0a609747ad199addd634fa6108559d6c5cd39b4c2183f1ab96e07f",
                            "02dab61ff49a14db6a7d02b0cd1fbb78fc4b18312b5b4e54dae4dba2fbfef536d7",
                            "03089dc10c7ac6db54f91329af617333db388cead0c231f723379d1b99030b02dc",
                            "023add904f3d6dcf59ddb906b0dee23529b7ffb9ed50e5e86151926860221f0e73"}) {
        keys.emplace_back(HexToBytes(hex));
    }
    const CTransaction prev = TypicalTx();
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(prev.GetHash(), 0));
    tx.vin.emplace_back(COutPoint(prev.GetHash(), 1));
    tx.vout = prev.vout;
    PartiallySignedTx psbt = PartiallySignedTx::FromTransaction(tx);
    const CScript multisig = MultisigOutputScript(2, {keys[0], keys[1], keys[2]});
    KeyOrigin origin;
    origin.path = {0x80000000, 0x80000000, 0x80000001};
    for (PsbtInputRecord& in : psbt.inputs) {
        in.non_witness_utxo = MakeTransactionRef(prev);
        in.witness_utxo = prev.vout[0];
        for (int k = 0; k < 2; ++k) {
            in.partial_sigs[keys[k].Hash160Id()] = {keys[k], std::vector<unsigned char>(72, 0x30)};
            in.hd_keypaths[keys[k]] = origin;
        }
        in.redeem_script = DestinationToOutputScript(WitnessV0ScriptHash(multisig));
        in.witness_script = multisig;
    }
    for (PsbtOutputRecord& out : psbt.outputs) out.hd_keypaths[keys[3]] = origin;
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    WritePsbt(s, psbt);
    return ToBase64(std::span<const unsigned char>(s.data(), s.size()));
}

void BM_DecodePsbtBase64(benchmark::State& state) {
    VerifyContextRef::Acquire();
    const std::string text = TypicalPsbtText();
    for (auto _ : state) {
        PartiallySignedTx psbt;
        std::string error;
        if (!DecodePsbtBase64(psbt, text, error)) state.SkipWithError(error.c_str());
        benchmark::DoNotOptimize(psbt);
    }
    VerifyContextRef::Release();
}
BENCHMARK(BM_DecodePsbtBase64);

}  // namespace
