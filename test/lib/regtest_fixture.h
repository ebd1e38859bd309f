// A regtest node in a scratch data directory for tests and benchmarks of
// block processing: the global chainstate manager with one chainstate
// (coins database, extension-block files, coins cache), the block-tree
// database, block and undo files, the memory pool, validation signals
// delivered on a scheduler thread of its own, and optional script-check
// workers. It stores and connects the regtest genesis block itself and
// mines as a node's miner does: MineBlock() and MineBlocks take the block
// template of the pool (CreateNewBlock, paying an anyone-can-spend script
// and signalling the deployments due), bump the extra nonce, grind the
// nonce under the scrypt hash at 0x207fffff and hand the block to
// ProcessNewBlock. Blocks a test crafts (chosen transactions, a branch
// below the tip, a wrong coinbase) come from MakeBlock, which builds the
// coinbase, the given transactions, the extension block with its HogEx
// once that is active and the witness commitment itself.
//
// Ownership and lifetime: one fixture at a time per process (it owns the
// process-wide chain state while it lives, and leaves it empty behind); a
// chain state kept by a long-lived owner (lib/held_chain_state.h) is ended
// first.
// Blocks made for another fixture are plain values and outlive it, so a
// branch mined by one fixture can be fed to the next.
//
// Reopen mode (`reopen` set): the fixture runs over that existing data
// directory instead of a fresh one, as a node's start-up does: it loads the
// stored block index, stores the genesis block when it is missing, opens
// the coins database with its extension-block view, replays a coins write
// that was cut off, creates the cache, loads the tip from the coins and
// connects the best chain of the stored blocks. The directory is left in
// place. An empty directory starts at genesis.
//
// Options: `args` are forced into the option registry before the network is
// selected and reset to "" afterwards (an option that must not stay set,
// such as "-vbparams", is for the caller to force back to its value).
//
// Thread safety: call from one test thread; the fixture takes the main lock
// itself where validation needs it.
//
// Errors: set-up failures and blocks that cannot be built throw
// std::runtime_error; MineBlock throws when the block does not become the
// tip.
#ifndef TARNVALE_TEST_LIB_REGTEST_FIXTURE_H
#define TARNVALE_TEST_LIB_REGTEST_FIXTURE_H

#include <chain.h>
#include <chainparams.h>
#include <mw/models/crypto/BigInteger.h>
#include <mw/models/tx/Transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <scheduler.h>
#include <script/script.h>
#include <txmempool.h>
#include <util/scratch_dir.h>
#include <validation.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace mw {
class CoinsViewCache;
}

namespace testlib {

struct RegtestFixtureOptions {
    // Script-check worker threads beside the validating thread; 0 checks
    // every script inline.
    int script_threads = 0;
    size_t coins_cache_bytes = 16 << 20;
    std::vector<std::pair<std::string, std::string>> args;
    // An existing data directory to reopen; empty for a fresh one.
    fs::path reopen;
    // Keeps the node in initial download: the minimum chain work is above
    // any chain's.
    bool initial_download = false;
    // LevelDB's environment for the chain-state database, when not the
    // default (a test watching or failing its files); it must outlive the
    // fixture.
    leveldb::Env* coins_env = nullptr;
};

// What a block carries besides its coinbase and HogEx.
struct BlockContents {
    std::vector<CTransactionRef> txs;
    // Extension-block transactions; their peg-in kernels must be paid by
    // outputs of `txs`.
    std::vector<mw::Transaction::CPtr> mweb_txs;
    // Seconds added to the parent's time (at least 1).
    uint32_t time_step = 150;
    // Tells otherwise equal blocks apart.
    uint32_t coinbase_tag = 0;
    // Added to the subsidy the coinbase pays (fees the block's transactions
    // leave, or one unit too many).
    CAmount coinbase_bonus = 0;
    // Changes the throw-away extension-block coins the extension block is
    // built over, for a block that does not fit the chain's coins: one
    // that spends a coin the chain lacks, or adds one it has.
    std::function<void(mw::CoinsViewCache&)> mweb_view_edit{};
};

// The chain state a node holds at its tip, to compare nodes fed the same
// blocks: the tip, every unspent coin (from the coins database after a full
// flush) and the extension block's header hash, leaf-set root, output root and output
// count.
struct ChainStateSnapshot {
    uint256 tip;
    std::map<COutPoint, std::string> coins;  // coin: value, script, height, flags
    mw::Hash mweb_header;
    mw::Hash leafset_root;
    mw::Hash output_root;
    uint64_t outputs = 0;
    bool operator==(const ChainStateSnapshot&) const = default;
};

class RegtestFixture {
public:
    explicit RegtestFixture(RegtestFixtureOptions options = {});
    ~RegtestFixture();
    RegtestFixture(const RegtestFixture&) = delete;
    RegtestFixture& operator=(const RegtestFixture&) = delete;

    static const CChainParams& Params() { return ActiveChainParams(); }
    Chainstate& State() { return g_chainman.GetActiveChainstate(); }
    CTxMemPool& Pool() { return m_pool; }
    const fs::path& DataDir() const { return m_data_dir; }
    CBlockIndex* Tip();
    int Height();
    // The entry of a block hash, or null.
    CBlockIndex* Lookup(const uint256& hash);

    // A solved block on `prev` (the tip when null) that is not processed.
    // The extension block is built over the coins as of `prev`.
    std::shared_ptr<const CBlock> MakeBlock(const BlockContents& contents = {},
                                            const CBlockIndex* prev = nullptr);
    // The pool's block template on the tip, mined (the clock set 150
    // seconds past the tip first) and processed; it must become the tip.
    // The template's errors propagate.
    std::shared_ptr<const CBlock> MineBlock();
    // MakeBlock on the tip and ProcessNewBlock; the block must become the
    // tip.
    std::shared_ptr<const CBlock> MineBlock(const BlockContents& contents);
    std::shared_ptr<const CBlock> MineBlock(std::vector<CTransactionRef> txs);
    // `count` blocks by MineBlock() (only a coinbase, and a HogEx once the
    // extension block is active, when the pool is empty); in order.
    std::vector<std::shared_ptr<const CBlock>> MineBlocks(int count);
    // ProcessNewBlock as a peer's answer (requested) or unrequested block.
    bool Process(const std::shared_ptr<const CBlock>& block, bool requested = true,
                 bool* new_block = nullptr);

    // The coinbase output of the block at `height` of the active chain
    // (50 coins or less to an anyone-can-spend script).
    COutPoint CoinbaseOutput(int height);
    CAmount CoinbaseValue(int height);
    // Spends the coinbase of the block at `height` whole, less `fee`, to
    // the anyone-can-spend script.
    CTransactionRef SpendCoinbase(int height, CAmount fee = 1000);
    // A transaction spending `prevouts` (empty unlocking scripts) into
    // `values` to the anyone-can-spend script.
    static CTransactionRef Spend(const std::vector<COutPoint>& prevouts,
                                 const std::vector<CAmount>& values);

    // Flushes the chain state whole, then reads it.
    ChainStateSnapshot Snapshot();
    // Every block of the active chain above genesis, in height order.
    std::vector<std::shared_ptr<const CBlock>> ActiveBlocks();

    // The scheduler thread has run everything queued so far.
    void SyncSignals();

private:
    void Start();
    void Reopen();
    void Stop();
    std::shared_ptr<const CBlock> BlockOf(const CBlockIndex* entry);

    RegtestFixtureOptions m_options;
    // Only for a new node: a reopening one (often in a child that is killed)
    // would leave it behind.
    std::unique_ptr<ScratchDir> m_dir;
    fs::path m_data_dir;
    CTxMemPool m_pool;
    CScheduler m_scheduler;
    std::thread m_scheduler_thread;
    // Blocks this fixture made, by hash: branches build on them before
    // they are stored.
    std::map<uint256, std::shared_ptr<const CBlock>> m_made;
};

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_REGTEST_FIXTURE_H
