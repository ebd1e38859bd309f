// Block templates: a candidate block on the active tip for the mining RPC
// commands, and the small operations that keep it fit for mining.
//
// BlockTemplateBuilder::CreateNewBlock builds a coinbase paying the subsidy
// plus the fees to a given script, selects pool transactions package by
// package in descending ancestor fee rate within the weight, sigop and
// extension-block weight limits, adds the extension block and its HogEx
// when that deployment is active (mweb/mweb_miner.h), the witness
// commitment and a header with time and difficulty, and checks the result
// with TestBlockValidity (no proof of work, no Merkle root: the caller
// grinds and sets it through BumpExtraNonce).
//
// Selection never recomputes package aggregates from the pool's graph: it
// reads the ancestor totals the pool keeps and holds corrected copies only
// for descendants of what it already took. Packages that do not fit are
// skipped; after more than 1000 misfits in a row with the block within 4000
// weight units of its limit, selection ends.
//
// Ownership: a builder refers to the pool and the chain parameters, which
// outlive it, and owns the template it builds until CreateNewBlock hands it
// to the caller.
//
// Thread safety: a builder is used by one thread for one request.
// CreateNewBlock takes the main lock, then the pool lock, for its whole run.
// BumpExtraNonce needs the main lock held (it guards the remembered parent);
// RebuildCoinbaseCommitments takes it for its index lookup; RefreshBlockTime
// takes none. The last-template statistics are plain globals written by
// CreateNewBlock and read by the mining-information command.
//
// Errors: CreateNewBlock throws std::runtime_error "CreateNewBlock:
// TestBlockValidity failed: <state>" when the finished block fails its
// check, and passes on the error AddHogEx throws for an unreadable previous
// block. Broken invariants (no tip, an entry selected twice, a coinbase
// script above 100 bytes) are assertions. The first block after the
// extension block's activation has no previous HogEx to spend: unless the
// pool offers a peg-in its HogEx has no inputs, which the transaction check
// allows for an integrating transaction.

#ifndef TARNVALE_MINER_H
#define TARNVALE_MINER_H

#include <consensus/amount.h>
#include <mweb/mweb_miner.h>
#include <policy/feerate.h>
#include <primitives/block.h>
#include <script/script.h>
#include <txmempool.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class ArgsManager;
class CBlockIndex;
class CChainParams;
namespace Consensus {
struct Params;
}

// "-blockmaxweight": the weight a new block may reach.
static constexpr unsigned int DEFAULT_BLOCK_MAX_WEIGHT = 4000000 - 4000;
// "-blockmintxfee" in drimlets per 1000 virtual bytes.
static constexpr int64_t DEFAULT_BLOCK_MIN_TX_FEE = 1000;
// "-printpriority": log each transaction's fee rate while assembling.
static constexpr bool DEFAULT_PRINTPRIORITY = false;

// The weight and sigop cost kept free for the coinbase.
static constexpr uint64_t COINBASE_RESERVED_WEIGHT = 4000;
static constexpr int64_t COINBASE_RESERVED_SIGOPS = 400;
// The smallest limit the weight option is raised to.
static constexpr uint64_t MIN_BLOCK_MAX_WEIGHT = 4000;
// Templates stay below these: the block's sigop cost limit, and an
// extension-block weight that keeps a mined block within the P2P payload
// limit.
static constexpr int64_t TEMPLATE_MAX_SIGOP_COST = 80000;
static constexpr uint64_t TEMPLATE_MAX_MWEB_WEIGHT = 20000;
// Misfits in a row, with the block nearly full, after which selection ends.
static constexpr int MAX_CONSECUTIVE_FAILURES = 1000;

// A finished candidate block.
struct BlockTemplate {
    CBlock block;
    // One per transaction of `block`, in block order. The coinbase's slot
    // holds minus the total fees; the HogEx's the fees of the extension-only
    // transactions.
    std::vector<CAmount> txFees;
    // One per transaction: the coinbase's slot holds 4 x its legacy sigop
    // count; the HogEx's the pool sigop cost of the extension-only
    // transactions.
    std::vector<int64_t> txSigOpCosts;
    // The witness-commitment script added to the coinbase; empty when none.
    std::vector<unsigned char> coinbaseCommitment;
};

// The last completed selection's transaction count, weight and
// extension-block weight; unset until a template was built.
extern std::optional<uint64_t> g_lastTemplateTxCount;
extern std::optional<uint64_t> g_lastTemplateWeight;
extern std::optional<uint64_t> g_lastTemplateMwebWeight;

class BlockTemplateBuilder {
public:
    struct Options {
        uint64_t maxBlockWeight{DEFAULT_BLOCK_MAX_WEIGHT};
        FeeRate minPackageFeeRate{DEFAULT_BLOCK_MIN_TX_FEE};
    };

    // The options from `args`: "-blockmaxweight" (taken as unsigned, so a
    // negative value means the largest) and "-blockmintxfee" as an amount
    // of coins per 1000 virtual bytes (1000 drimlets when it does not
    // parse or is absent).
    static Options OptionsFromArgs(const ArgsManager& args);

    // With the options of gArgs.
    BlockTemplateBuilder(const CTxMemPool& mempool, const CChainParams& params);
    // The weight limit is clamped to 4000 .. 3996000.
    BlockTemplateBuilder(const CTxMemPool& mempool, const CChainParams& params,
                         const Options& options);
    BlockTemplateBuilder(const BlockTemplateBuilder&) = delete;
    BlockTemplateBuilder& operator=(const BlockTemplateBuilder&) = delete;

    // Returns: the finished template, owned by the caller. Takes the main
    // lock and the pool lock. Throws: see the top of this file.
    std::unique_ptr<BlockTemplate> CreateNewBlock(const CScript& coinbase_script);

    uint64_t MaxBlockWeight() const { return maxBlockWeight; }
    const FeeRate& MinPackageFeeRate() const { return minPackageFeeRate; }

private:
    using txiter = CTxMemPool::txiter;
    using setEntries = CTxMemPool::setEntries;
    class ModifiedSet;

    void ResetBlock();
    void SelectPackages(int& packages_selected, int& descendants_updated)
        REQUIRES(m_mempool.m_pool_lock);
    bool SkipPoolEntry(txiter it, const ModifiedSet& modified, const setEntries& failed) const
        REQUIRES(m_mempool.m_pool_lock);
    bool PackageFitsLimits(uint64_t package_size, int64_t package_sigops,
                           uint64_t package_mweb_weight) const;
    void DropIncluded(setEntries& package) const;
    bool PackageTransactionsAcceptable(const setEntries& package, const setEntries& failed) const;
    static std::vector<txiter> OrderPackage(const setEntries& package);
    int UpdateModifiedDescendants(const setEntries& added, ModifiedSet& modified) const
        REQUIRES(m_mempool.m_pool_lock);
    bool AddEntry(txiter it);

    // The limit tests set the running totals directly.
    friend class BlockTemplateBuilderTestAccess;

    std::unique_ptr<BlockTemplate> m_template;
    MwebBlockMiner m_mwebMiner;
    bool includeWitness{false};
    bool includeMweb{false};
    uint32_t maxBlockWeight;
    FeeRate minPackageFeeRate;
    uint64_t blockWeight{0};
    uint64_t blockTxCount{0};
    int64_t blockSigOpCost{0};
    uint64_t blockMwebWeight{0};
    CAmount blockFees{0};
    setEntries inBlock;
    int32_t height{0};
    int64_t lockTimeCutoff{0};
    // "-printpriority", read once per template.
    bool m_printPriority{false};
    const CChainParams& chainParams;
    const CTxMemPool& m_mempool;
};

// Moves the header's time forward to max(median time past of `prev` + 1,
// the adjusted time), never back, and where minimum-difficulty blocks are
// allowed recomputes its bits. Returns: the new time minus the old
// (negative when the header was already later).
int64_t RefreshBlockTime(BlockHeader& header, const Consensus::Params& params,
                         const CBlockIndex* prev);

// Rewrites the coinbase's unlocking script as the push of prev's height + 1
// and the push of the extra nonce, and sets the Merkle root again. The
// extra nonce restarts at 1 for the first call on a new parent (one parent
// is remembered for the process) and counts up for further calls on it.
// Main lock.
void BumpExtraNonce(CBlock& block, const CBlockIndex* prev, unsigned int& extra_nonce);

// Replaces the coinbase's witness commitment (its last commitment output,
// when it has one) by one over the block's current transactions and sets
// the Merkle root again. Throws std::out_of_range for a block without
// transactions. Takes the main lock for the parent's lookup.
void RebuildCoinbaseCommitments(CBlock& block);

#endif  // TARNVALE_MINER_H
