// What the benchmarks of blocks full of single-input spends share: the
// spend blocks themselves, the machine's own ceiling for checking them (plain threads that do
// nothing but VerifyInputScript over the blocks' inputs, split evenly: no queue, no coins, no
// block), the regtest schedule of the extension block put back after a run that switched it off,
// and the raw block file format an import reads (message start, size, block).
#ifndef TARNVALE_BENCH_SPEND_BLOCKS_H
#define TARNVALE_BENCH_SPEND_BLOCKS_H

#include <block_import.h>
#include <chainparams.h>
#include <lib/block_factory.h>
#include <lib/p2wpkh_spends.h>
#include <lib/regtest_fixture.h>
#include <primitives/block.h>
#include <script/sigcache.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/system.h>
#include <util/time.h>
#include <validation.h>

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace spendblocks {

// Transactions with one input each, all spending outputs equal to `spent`,
// with their signature-hash caches filled.
struct SpendInputs {
    std::vector<std::pair<CTransactionRef, std::unique_ptr<TxSighashCache>>> txs;
    CTxOut spent;
    uint32_t flags = 0;
};

// The first `count` spends of `blocks` (every transaction but the coinbase).
inline SpendInputs InputsOf(const std::vector<std::shared_ptr<const CBlock>>& blocks,
                            const CTxOut& spent, uint32_t flags, size_t count) {
    SpendInputs inputs;
    inputs.spent = spent;
    inputs.flags = flags;
    for (const auto& block : blocks) {
        for (size_t i = 1; i < block->vtx.size() && inputs.txs.size() < count; ++i) {
            auto cache = std::make_unique<TxSighashCache>();
            cache->Init(*block->vtx[i], {spent});
            inputs.txs.emplace_back(block->vtx[i], std::move(cache));
        }
    }
    return inputs;
}

// Verifies inputs[begin, end); throws on a spend that fails.
inline void VerifyRange(const SpendInputs& inputs, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
        ScriptCheck check(inputs.spent, *inputs.txs[i].first, 0, inputs.flags, false,
                          inputs.txs[i].second.get());
        if (!check.Run()) throw std::runtime_error("a spend does not verify");
    }
}

inline double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Inputs per second of `threads` plain threads verifying `inputs`. The
// signature cache is emptied first: a node run before checked signatures
// ahead into it, and a hit would skip the very work measured.
inline double PlainThreadsRate(const SpendInputs& inputs, int threads) {
    GetSignatureCache().Resize(size_t{1} << 16);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    const size_t share = inputs.txs.size() / threads;
    for (int t = 0; t < threads; ++t) {
        const size_t begin = t * share;
        const size_t end = t + 1 == threads ? inputs.txs.size() : begin + share;
        workers.emplace_back([&inputs, begin, end] { VerifyRange(inputs, begin, end); });
    }
    for (auto& worker : workers) worker.join();
    return static_cast<double>(inputs.txs.size()) / SecondsSince(start);
}

// The node the block connection benchmarks connect on: `script_threads`
// script-check workers beside the validating thread, a 256 MiB coins cache,
// the extension block off.
inline testlib::RegtestFixtureOptions SpendNodeOptions(int script_threads) {
    testlib::RegtestFixtureOptions options;
    options.script_threads = script_threads;
    options.coins_cache_bytes = 256 << 20;
    options.args = {{"-vbparams", "mweb:-2:0"}};
    return options;
}

// Mines 200 blocks on `node`, then blocks of `txs_per_block` of the `txs`
// funding transactions it returns: transaction i spends the coinbase of
// block i + 1 to `outputs_per_tx` outputs equal to `funded`.
inline std::vector<CTransactionRef> MineFunding(testlib::RegtestFixture& node,
                                                const CTxOut& funded, int txs,
                                                int outputs_per_tx, int txs_per_block) {
    node.MineBlocks(200);
    std::vector<CTransactionRef> funding;
    for (int i = 1; i <= txs; ++i) {
        CMutableTransaction tx = testlib::SpendMutable({node.CoinbaseOutput(i)}, {});
        tx.vout.assign(outputs_per_tx, funded);
        funding.push_back(MakeTransactionRef(std::move(tx)));
    }
    for (size_t begin = 0; begin < funding.size(); begin += txs_per_block) {
        testlib::BlockContents contents;
        contents.txs.assign(funding.begin() + begin,
                            funding.begin() + std::min(funding.size(), begin + txs_per_block));
        node.MineBlock(contents);
    }
    return funding;
}

// All cores the process may run on (its affinity: a run under taskset
// measures that many), as many as a node's "-par" takes.
inline int AllCores() {
    cpu_set_t set;
    int cores = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 0;
    if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp<int>(cores, 1, MAX_SCRIPTCHECK_THREADS + 1);
}

// `blocks` blocks on `prev` of `spends_per_block` transactions each, every
// one spending the next output of `funding` (`outputs_per_tx` outputs a
// transaction, all equal to `funded`, which `signer` signs for) to a padded
// true script, or with `pay_to` to its script of the spend's place in its
// block (modulo its size), leaving 1,000 to the coinbase; each block
// `time_step` seconds after its parent. Accepted as headers only, so nothing verifies
// them here. Throws: std::runtime_error when a header is refused.
inline std::vector<std::shared_ptr<const CBlock>> SpendBlockHeaders(
    testlib::RegtestFixture& node, const CBlockIndex* prev,
    const std::vector<CTransactionRef>& funding, int outputs_per_tx,
    const testlib::P2wpkhKey& signer, const CTxOut& funded, int blocks, int spends_per_block,
    uint32_t time_step, const std::vector<CScript>& pay_to = {}) {
    std::vector<std::shared_ptr<const CBlock>> out;
    size_t next = 0;
    for (int b = 0; b < blocks; ++b) {
        testlib::BlockContents contents;
        contents.time_step = time_step;
        for (int s = 0; s < spends_per_block; ++s, ++next) {
            const CTransactionRef& source = funding[next / outputs_per_tx];
            CMutableTransaction tx = testlib::SpendMutable(
                {COutPoint(source->GetHash(), static_cast<uint32_t>(next % outputs_per_tx))},
                {CTxOut(funded.nValue - 1000,
                        pay_to.empty() ? testlib::PaddedTrueScript() : pay_to[s % pay_to.size()])});
            TxSighashCache cache;
            cache.Init(tx, {funded});
            signer.SignInput(tx, 0, funded.nValue, cache);
            contents.txs.push_back(MakeTransactionRef(std::move(tx)));
        }
        contents.coinbase_bonus = 1000 * spends_per_block;
        const std::shared_ptr<const CBlock> block = node.MakeBlock(contents, prev);
        SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), block->nTime));
        BlockCheckState state;
        const CBlockIndex* entry = nullptr;
        if (!g_chainman.AcceptHeaders({*block}, state, ActiveChainParams(), &entry)) {
            throw std::runtime_error("a spend block's header was refused");
        }
        out.push_back(block);
        prev = entry;
    }
    return out;
}

// Puts the regtest schedule of the extension block back for what runs next.
class RegtestScheduleKeeper {
public:
    RegtestScheduleKeeper() {
        SelectNetwork("regtest");
        m_schedule = ActiveChainParams().GetConsensus().deployments[Consensus::DEPLOYMENT_MWEB];
    }
    ~RegtestScheduleKeeper() {
        gArgs.ForceOption("-vbparams", StringFormat("mweb:%d:%d:%d:%d", m_schedule.nStartTime,
                                                    m_schedule.nTimeout, m_schedule.nStartHeight,
                                                    m_schedule.nTimeoutHeight));
        SelectNetwork("regtest");
    }

private:
    Consensus::DeploymentParams m_schedule;
};

// Appends `blocks` to `file` as an import reads them, under the active
// network's message start. False when a write fails.
inline bool WriteRawBlocks(std::FILE* file,
                           const std::vector<std::shared_ptr<const CBlock>>& blocks) {
    for (const auto& block : blocks) {
        CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
        s << *block;
        const auto& start = ActiveChainParams().MessageStart();
        const uint32_t size = static_cast<uint32_t>(s.size());
        unsigned char header[8];
        std::copy(start.begin(), start.end(), header);
        for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<unsigned char>(size >> (8 * i));
        if (std::fwrite(header, 1, sizeof(header), file) != sizeof(header) ||
            std::fwrite(s.data(), 1, s.size(), file) != s.size()) {
            return false;
        }
    }
    return true;
}

// The blocks of a file WriteRawBlocks wrote; throws when it cannot be read.
inline std::vector<std::shared_ptr<const CBlock>> ReadRawBlocks(std::FILE* file) {
    std::vector<std::shared_ptr<const CBlock>> blocks;
    unsigned char header[8];
    while (std::fread(header, 1, sizeof(header), file) == sizeof(header)) {
        uint32_t size = 0;
        for (int i = 0; i < 4; ++i) size |= static_cast<uint32_t>(header[4 + i]) << (8 * i);
        std::vector<unsigned char> bytes(size);
        if (std::fread(bytes.data(), 1, size, file) != size) {
            throw std::runtime_error("a raw block file ends inside a block");
        }
        CDataStream s(bytes, SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
        auto block = std::make_shared<CBlock>();
        s >> *block;
        blocks.push_back(std::move(block));
    }
    return blocks;
}

}  // namespace spendblocks

#endif  // TARNVALE_BENCH_SPEND_BLOCKS_H
