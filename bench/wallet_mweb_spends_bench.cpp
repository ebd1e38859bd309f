// The wallet's part of blocks whose extension-block parts spend its coins
// and pay it change, as they connect and as a rescan meets them:
//   ConnectMwebSpendingBlocks/<held>/<change>  a legacy HD wallet (SQLite
//       file, fixed seed) that holds FUNDING_BLOCKS x SPENDS coins of earlier
//       blocks (connected untimed) meets SPENDING_BLOCKS blocks through
//       OnBlockConnected, timed; each block spends SPENDS of its coins and,
//       with <change> 1, pays it SPENDS change outputs (with 0 it carries no
//       output: the spends alone, without the rewinding of outputs that
//       costs the most). <held> percent of each block's spends are sends the
//       wallet holds unconfirmed (one kernel each); the rest are one
//       transaction of a copy of the wallet, whose kernel it does not hold.
//   RescanMwebSpendingBlocks/<held>/<change>  the same wallet made again
//       holding only those sends, rescanned (ScanChainForWalletTxs) over the
//       funding and the spending blocks, timed.
// Counters: ms_per_block, and records (the wallet's records at the end, the
// same in every run of a build). The blocks are made once per process; the
// outputs carry real range proofs, so that rewinding them costs what it
// costs on a chain. Compare two builds by running their binaries in turn.
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <key.h>
#include <lib/stub_chain.h>
#include <mw/crypto/Hasher.h>
#include <mw/models/tx/Transaction.h>
#include <mw/wallet/Creation.h>
#include <util/scratch_dir.h>
#include <util/system.h>
#include <wallet/legacy_spkm.h>
#include <wallet/wallet.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_contexts.h"
#include "brief_counts.h"
#include "wallet_bench_util.h"

namespace {

using Clock = std::chrono::steady_clock;

const int FUNDING_BLOCKS = static_cast<int>(benchutil::Count(50, 5));
const int SPENDING_BLOCKS = FUNDING_BLOCKS;
constexpr int SPENDS = 20;
constexpr int BASE_HEIGHT = 100;
constexpr uint64_t COIN_VALUE = 100000;
constexpr uint64_t CHANGE_VALUE = 60000;

uint256 StraightHash(int height) {
    uint256 hash;
    hash.begin()[0] = 0xb2;
    hash.begin()[1] = static_cast<unsigned char>(height & 0xff);
    hash.begin()[2] = static_cast<unsigned char>(height >> 8);
    return hash;
}

// A chain of the blocks below BASE_HEIGHT (no data) and the benchmark's
// blocks above it, served with their data.
class BlockChain final : public testlib::StubChain {
public:
    std::vector<std::shared_ptr<const CBlock>> blocks;  // BASE_HEIGHT + 1 on
    std::map<uint256, int> heights;

    int64_t AdjustedTime() override { return 1'600'000'000 + 600 * (BASE_HEIGHT + 200); }
    bool IsFinalTransaction(const CTransaction&) override { return true; }
    std::optional<int> HeightOfBlock(const uint256& hash) override {
        const auto it = heights.find(hash);
        if (it == heights.end()) return std::nullopt;
        return it->second;
    }
    bool findBlock(const uint256& hash, const interfaces::FoundBlock& found) override {
        const auto it = heights.find(hash);
        if (it == heights.end()) return false;
        if (found.m_hash) *found.m_hash = hash;
        if (found.m_height) *found.m_height = it->second;
        if (found.m_time) *found.m_time = 1'600'000'000 + 600 * int64_t{it->second};
        if (found.m_data) {
            if (it->second <= BASE_HEIGHT) return false;
            *found.m_data = *blocks[it->second - BASE_HEIGHT - 1];
        }
        return true;
    }
    bool NextBlockAfter(const uint256&, int height, const interfaces::FoundBlock& next,
                        bool* reorg) override {
        if (reorg) *reorg = false;
        const int index = height + 1 - BASE_HEIGHT - 1;
        if (index < 0 || index >= static_cast<int>(blocks.size())) return false;
        if (next.m_hash) *next.m_hash = blocks[index]->GetHash();
        return true;
    }
    bool findAncestorByHeight(const uint256&, int height,
                              const interfaces::FoundBlock& found) override {
        const int index = height - BASE_HEIGHT - 1;
        if (index < 0 || index >= static_cast<int>(blocks.size())) return false;
        if (found.m_hash) *found.m_hash = blocks[index]->GetHash();
        return true;
    }
};

SecretKey SenderKey(uint32_t n) {
    std::vector<uint8_t> seed{0x5f, static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
                              static_cast<uint8_t>(n >> 16)};
    return SecretKey(Blake3OfBytes(seed));
}

Kernel FeeKernel(int64_t fee) {
    return Kernel(KernelFeature::Fee, fee, std::nullopt, {}, std::nullopt, std::nullopt, {},
                  Commitment(), Signature());
}

Input Spend(const mw::Hash& output_id) {
    return Input(0, output_id, Commitment(), std::nullopt, PublicKey(), {}, Signature());
}

// A new legacy HD wallet on a file in `dir` from the fixed seed.
std::shared_ptr<CWallet> MakeWallet(interfaces::Chain* chain, const fs::path& dir) {
    (void)gArgs.SetDefaultIfUnset("-keypool", "10");
    auto wallet = std::make_shared<CWallet>(
        chain, "bench", benchutil::OpenWalletFile(dir, DatabaseFormatKind::FORMAT_SQLITE));
    bool first_run = false;
    if (wallet->LoadFromDatabase(first_run) != WalletLoadResult::Loaded || !first_run) {
        throw std::runtime_error("the wallet could not be made");
    }
    wallet->RaiseMinVersion(FEATURE_LATEST, nullptr);
    LegacyScriptPubKeyMan* legacy;
    {
        LOCK(wallet->cs_wallet);
        wallet->SetupLegacyKeyManager();
        legacy = wallet->GetLegacyKeyManager();
    }
    unsigned char secret[32] = {};
    secret[31] = 0x43;
    CKey seed;
    seed.Set(secret, secret + 32, true);
    {
        LOCK2(legacy->WalletLock(), legacy->cs_KeyStore);
        legacy->ActivateHDSeed(legacy->DeriveNewSeed(seed));
    }
    return wallet;
}

// The blocks, and per spending block the sends the wallet may hold (one
// per spend, in block order).
struct SpendingChain {
    std::vector<std::shared_ptr<const CBlock>> blocks;
    std::vector<std::vector<CTransactionRef>> sends;
};

// The blocks for `held` percent of held sends, with change outputs or not.
const SpendingChain& Prepared(int held, bool change_outputs) {
    static std::map<std::pair<int, bool>, SpendingChain> prepared;
    auto [it, is_new] = prepared.try_emplace(std::make_pair(held, change_outputs));
    if (!is_new) return it->second;
    StartBenchKeyContexts();
    static const bool selected = [] {
        SelectNetwork("regtest");
        return true;
    }();
    (void)selected;
    SpendingChain& chain = it->second;
    StealthAddress receive, change;
    {
        ScratchDir dir;
        const std::shared_ptr<CWallet> wallet = MakeWallet(nullptr, dir.Path() / "w");
        if (!wallet->m_mweb_wallet->GetStealthAddress(1, receive) ||
            !wallet->m_mweb_wallet->GetStealthAddress(0, change)) {
            throw std::runtime_error("no stealth address");
        }
    }
    static std::map<uint32_t, Output> outputs;  // by sender key, for every build of blocks
    const auto output = [&](uint32_t n, const StealthAddress& to, uint64_t value) {
        auto [out, made] = outputs.try_emplace(n);
        if (made) out->second = CreateStealthOutput(nullptr, SenderKey(n), to, value);
        return out->second;
    };
    uint256 parent = StraightHash(BASE_HEIGHT);
    const auto add_block = [&](std::vector<Input> inputs, std::vector<Output> outs,
                               std::vector<Kernel> kernels) {
        auto block = std::make_shared<CBlock>();
        block->hashPrevBlock = parent;
        block->nBits = 0x207fffff;
        block->nNonce = static_cast<uint32_t>(chain.blocks.size());
        block->mweb_block = std::make_shared<const mw::Block>(
            std::make_shared<mw::Header>(),
            TxBody(std::move(inputs), std::move(outs), std::move(kernels)));
        parent = block->GetHash();
        chain.blocks.push_back(block);
    };
    std::vector<mw::Hash> coins;
    for (int b = 0; b < FUNDING_BLOCKS; ++b) {
        std::vector<Output> outs;
        for (int i = 0; i < SPENDS; ++i) {
            outs.push_back(output(static_cast<uint32_t>(b * SPENDS + i), receive, COIN_VALUE));
            coins.push_back(outs.back().GetOutputID());
        }
        add_block({}, std::move(outs), {FeeKernel(1000 + b)});
    }
    const int held_per_block = SPENDS * held / 100;
    for (int b = 0; b < SPENDING_BLOCKS; ++b) {
        std::vector<Input> inputs;
        std::vector<Output> outs;
        std::vector<Kernel> kernels;
        std::vector<CTransactionRef> sends;
        for (int i = 0; i < SPENDS; ++i) {
            const mw::Hash& coin = coins[b * SPENDS + i];
            const Output out = change_outputs
                                   ? output(static_cast<uint32_t>(1'000'000 + b * SPENDS + i),
                                            change, CHANGE_VALUE)
                                   : Output();
            inputs.push_back(Spend(coin));
            std::vector<Output> own_outs;
            if (change_outputs) {
                outs.push_back(out);
                own_outs.push_back(out);
            }
            if (i < held_per_block) {
                const Kernel kernel = FeeKernel(100'000 + b * SPENDS + i);
                kernels.push_back(kernel);
                CMutableTransaction mtx;
                mtx.m_mwebTx = MakeMwebTransaction(BlindingFactor(), BlindingFactor(),
                                                   {Spend(coin)}, own_outs, {kernel});
                sends.push_back(MakeTransactionRef(CTransaction(mtx)));
            }
        }
        // The copy's one transaction for the rest.
        if (held_per_block < SPENDS) kernels.push_back(FeeKernel(500'000 + b));
        add_block(std::move(inputs), std::move(outs), std::move(kernels));
        chain.sends.push_back(std::move(sends));
    }
    return chain;
}

// The serving chain of `prepared`, with the straight hashes below it.
std::unique_ptr<BlockChain> ServingChain(const SpendingChain& prepared) {
    auto chain = std::make_unique<BlockChain>();
    chain->blocks = prepared.blocks;
    for (int h = 0; h <= BASE_HEIGHT; ++h) chain->heights[StraightHash(h)] = h;
    for (size_t i = 0; i < prepared.blocks.size(); ++i) {
        chain->heights[prepared.blocks[i]->GetHash()] = BASE_HEIGHT + 1 + static_cast<int>(i);
    }
    return chain;
}

void HoldSends(CWallet& wallet, const SpendingChain& prepared) {
    for (const std::vector<CTransactionRef>& sends : prepared.sends) {
        for (const CTransactionRef& tx : sends) {
            if (!wallet.AddToWallet(tx, std::nullopt, ChainPosition::Unconfirmed())) {
                throw std::runtime_error("a send was refused");
            }
        }
    }
}

// Each iteration: a new wallet over the serving chain of the blocks of
// `state`'s arguments, handed to `timed`, which returns the seconds of its
// timed part. Sets the counters, ms_per_block over `timed_blocks`.
template <typename Timed>
void RunOnNewWallets(benchmark::State& state, int timed_blocks, Timed timed) {
    size_t records = 0;
    double seconds = 0;
    try {
        const SpendingChain& prepared =
            Prepared(static_cast<int>(state.range(0)), state.range(1) != 0);
        for (auto _ : state) {
            const std::unique_ptr<BlockChain> chain = ServingChain(prepared);
            ScratchDir dir;
            const std::shared_ptr<CWallet> wallet = MakeWallet(chain.get(), dir.Path() / "w");
            const double elapsed = timed(*wallet, prepared);
            state.SetIterationTime(elapsed);
            seconds += elapsed;
            LOCK(wallet->cs_wallet);
            records = wallet->mapWallet.size();
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    state.counters["ms_per_block"] =
        1000 * seconds / static_cast<double>(state.iterations()) / timed_blocks;
    state.counters["records"] = static_cast<double>(records);
}

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The funding blocks connected untimed, then the spending blocks timed.
double TimeConnect(CWallet& wallet, const SpendingChain& prepared) {
    {
        LOCK(wallet.cs_wallet);
        wallet.SetLastBlockProcessed(BASE_HEIGHT, StraightHash(BASE_HEIGHT));
    }
    for (int b = 0; b < FUNDING_BLOCKS; ++b) {
        wallet.OnBlockConnected(*prepared.blocks[b], BASE_HEIGHT + 1 + b);
    }
    HoldSends(wallet, prepared);
    const Clock::time_point start = Clock::now();
    for (int b = FUNDING_BLOCKS; b < FUNDING_BLOCKS + SPENDING_BLOCKS; ++b) {
        wallet.OnBlockConnected(*prepared.blocks[b], BASE_HEIGHT + 1 + b);
    }
    return Seconds(start);
}

// At the tip with the sends held, the rescan of every block timed.
double TimeRescan(CWallet& wallet, const SpendingChain& prepared) {
    const int tip = BASE_HEIGHT + FUNDING_BLOCKS + SPENDING_BLOCKS;
    {
        LOCK(wallet.cs_wallet);
        wallet.SetLastBlockProcessed(tip, prepared.blocks.back()->GetHash());
    }
    HoldSends(wallet, prepared);
    RescanReservation reserver(wallet);
    if (!reserver.Acquire()) throw std::runtime_error("no reservation");
    const Clock::time_point start = Clock::now();
    const ChainScanResult result = wallet.ScanChainForWalletTxs(
        prepared.blocks.front()->GetHash(), BASE_HEIGHT + 1, std::nullopt, reserver, true);
    const double elapsed = Seconds(start);
    if (result.status != ChainScanResult::ScanSucceeded) {
        throw std::runtime_error("the rescan failed");
    }
    return elapsed;
}

void ConnectMwebSpendingBlocks(benchmark::State& state) {
    RunOnNewWallets(state, SPENDING_BLOCKS, TimeConnect);
}

void RescanMwebSpendingBlocks(benchmark::State& state) {
    RunOnNewWallets(state, FUNDING_BLOCKS + SPENDING_BLOCKS, TimeRescan);
}

// No send held, half of them, all; with change outputs and without (the
// first alone in a brief run).
void HeldShares(benchmark::internal::Benchmark* b) {
    for (const int64_t change : {1, 0}) {
        for (const int64_t held : {0, 50, 100}) {
            b->Args({held, change});
            if (benchutil::BriefRun()) return;
        }
    }
}

}  // namespace

BENCHMARK(ConnectMwebSpendingBlocks)
    ->Apply(HeldShares)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RescanMwebSpendingBlocks)
    ->Apply(HeldShares)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
