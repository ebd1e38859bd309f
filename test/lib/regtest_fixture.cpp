/*
 * Runs a regtest node's chain state inside the test process, on process-wide globals, so two
 * fixtures cannot be live together. Start sets options, network, threads and databases, then
 * connects the genesis block in a fresh directory or hands an existing one to Reopen; Stop takes
 * it all down in a fixed order. MakeBlock builds blocks by hand and the plain MineBlock takes them
 * from the pool's template; both keep them in m_made by hash, and Process submits them and moves
 * the mocked clock. BlockOf turns an index entry back into its block, which the next HogEx and the
 * coinbase spends need.
 */
#include <arith_uint256.h>
#include <consensus/merkle.h>
#include <deploymentstatus.h>
#include <lib/block_factory.h>
#include <lib/held_chain_state.h>
#include <lib/regtest_fixture.h>
#include <miner.h>
#include <mw/crypto/Hasher.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MMR.h>
#include <mw/node/BlockBuilder.h>
#include <script/sigcache.h>
#include <shutdown_request.h>
#include <tinyformat.h>
#include <util/datadir.h>
#include <util/strencodings.h>
#include <util/system.h>
#include <util/time.h>
#include <validation/chain_test_util.h>
#include <validationinterface.h>

#include <algorithm>
#include <stdexcept>

namespace testlib {

// m_dir reads m_options and m_data_dir reads both, so the class must declare them in that order.
// With a reopen path no scratch directory is made and the given one is used in place.
RegtestFixture::RegtestFixture(RegtestFixtureOptions options)
    : m_options(std::move(options)),
      m_dir(m_options.reopen.empty() ? std::make_unique<ScratchDir>() : nullptr),
      m_data_dir(m_dir ? m_dir->Path() : m_options.reopen) {
    // No destructor runs for a failed start: its threads and the process-wide
    // state must be left here.
    try {
        Start();
    } catch (...) {
        Stop();
        throw;
    }
}

RegtestFixture::~RegtestFixture() { Stop(); }

// Builds the globals in order of dependence: the data directory is set before the databases that
// live in it, and the scheduler runs before the first block sends signals through it.
void RegtestFixture::Start() {
    // A chain state kept by another owner goes first.
    ReleaseChainState();
    // Before the network: its parameters read the activation options.
    for (const auto& [name, value] : m_options.args) gArgs.ForceOption(name, value);
    SelectNetwork("regtest");
    // As a node's start-up does, before the threads below hash.
    Blake3DetectProcessorFeatures();
    chaintest::GlobalChainGuard::Reset();
    gArgs.ForceOption("-datadir", fs::PathToString(m_data_dir));
    // The directory looked up earlier may be cached, so the cache is dropped once the option has
    // changed; Stop does the same after clearing it.
    ClearDataDirectoryCache();
    ResetBlockStorageState();
    // All 256 bits set: more work than a test chain can reach, so the node goes on counting itself
    // as in initial download.
    if (m_options.initial_download) nMinimumChainWork = ~arith_uint256();
    GetSignatureCache().Resize(1 << 16);
    GetScriptExecutionCache().Resize(1 << 16);
    g_require_standard = false;

    m_scheduler_thread = std::thread([this] { m_scheduler.RunTaskLoop(); });
    GlobalMainSignals().AttachScheduler(m_scheduler);
    g_block_tree_db =
        std::make_unique<CBlockTreeDB>(GetBlocksDirectory() / "index", 1 << 20, false, false);
    if (m_options.script_threads > 0) {
        g_script_check_queue.StartWorkerThreads(m_options.script_threads);
        g_use_script_check_queue = true;
    }
    if (!m_options.reopen.empty()) {
        Reopen();
        return;
    }
    {
        // The lock ends with this scope, before Process is called below.
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
        chainstate.OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_data_dir, {},
                                     m_options.coins_env);
        chainstate.CreateCoinsCache(m_options.coins_cache_bytes);
        chainstate.m_coinstip_cache_bytes = m_options.coins_cache_bytes;
    }

    const CBlock& genesis = Params().GenesisBlock();
    SetMockTimeSeconds(genesis.nTime);
    if (!Process(std::make_shared<CBlock>(genesis)) || Tip() == nullptr) {
        throw std::runtime_error("the genesis block did not connect");
    }
}

// Follows a node's start-up: the block index comes first, because replaying blocks and finding the
// coins' tip both look blocks up in it. The coins cache is created after the upgrade and the
// replay have finished with the database beneath it.
void RegtestFixture::Reopen() {
    const CChainParams& chainparams = Params();
    {
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
        if (!g_chainman.LoadBlockIndexes(chainparams)) {
            throw std::runtime_error("the block index did not load");
        }
        if (!LoadGenesisBlock(chainparams)) {
            throw std::runtime_error("the genesis block could not be stored");
        }
        chainstate.OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_data_dir, {},
                                     m_options.coins_env);
        if (!chainstate.CoinsDB().UpgradeLegacyCoins()) {
            throw std::runtime_error("the coins database could not be upgraded");
        }
        if (!chainstate.ReplayBlocks(chainparams)) {
            throw std::runtime_error("the blocks could not be replayed");
        }
        chainstate.CreateCoinsCache(m_options.coins_cache_bytes);
        chainstate.m_coinstip_cache_bytes = m_options.coins_cache_bytes;
        // A null best block means the coins database holds no tip yet. That is not an error: there
        // is nothing to load, and ActivateBestChain below connects from genesis.
        if (!chainstate.CoinsTip().GetBestBlock().IsNull() &&
            !chainstate.LoadTipFromCoinsDb(chainparams)) {
            throw std::runtime_error("the tip did not load from the coins");
        }
    }
    // The stored blocks above the coins' tip (or all of them, from
    // genesis) connect as at a node's start.
    SetMockTimeSeconds(chainparams.GenesisBlock().nTime);
    {
        LOCK(cs_main);
        // Moves the clock to the latest time of any indexed block, side branches included, so no
        // stored block counts as too far in the future. Entries at 100, 300 and 200 leave it at
        // 300.
        for (const auto& [hash, entry] : g_chainman.m_blockman.m_block_index) {
            SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), entry.nTime));
        }
    }
    BlockCheckState state;
    if (!State().ActivateBestChain(state, chainparams) || Tip() == nullptr) {
        throw std::runtime_error("the stored chain did not activate");
    }
}

// Serves both the destructor and a failed Start. Queued callbacks are run before the chain state
// they may refer to is dropped, and the scheduler is detached before the member itself is
// destroyed.
void RegtestFixture::Stop() {
    g_script_check_queue.StopWorkerThreads();
    g_use_script_check_queue = false;
    SyncWithValidationInterfaceQueue();
    m_scheduler.Stop();
    if (m_scheduler_thread.joinable()) m_scheduler_thread.join();
    GlobalMainSignals().DrainCallbackQueue();
    {
        LOCK(cs_main);
        // Null when Start failed before it created a chain state. Otherwise the flush must come
        // before the reset, so that a later fixture can reopen the directory at this tip.
        if (g_chainman.m_active_chainstate != nullptr) {
            GetActiveChainstate().ForceFlushStateToDisk();
        }
        {
            LOCK(m_pool.m_pool_lock);
            m_pool.Clear();
        }
        chaintest::GlobalChainGuard::Reset();
    }
    GlobalMainSignals().DrainCallbackQueue();
    GlobalMainSignals().DetachScheduler();
    g_block_tree_db.reset();
    ResetBlockStorageState();
    // Taken back, not set empty: an empty value is not the default ("-maxmempool"
    // empty is no room at all; a forced "-datadir" outweighs the command line of
    // a node started later in the process) and would reach the next fixture.
    for (const auto& [name, value] : m_options.args) gArgs.ClearForcedOption(name);
    // Start forces this one itself, outside m_options.args, so the loop above does not cover it.
    gArgs.ClearForcedOption("-datadir");
    ClearDataDirectoryCache();
    g_require_standard = true;
}

CBlockIndex* RegtestFixture::Tip() {
    LOCK(cs_main);
    return ChainActive().Tip();
}

int RegtestFixture::Height() {
    LOCK(cs_main);
    return ChainActive().Height();
}

CBlockIndex* RegtestFixture::Lookup(const uint256& hash) {
    LOCK(cs_main);
    return FindBlockIndexByHash(hash);
}

// The entry must not be null. Blocks this fixture made come from memory; others, such as those
// found by a reopen, are read from disk, and genesis comes from the network parameters.
std::shared_ptr<const CBlock> RegtestFixture::BlockOf(const CBlockIndex* entry) {
    const auto it = m_made.find(entry->GetBlockHash());
    if (it != m_made.end()) return it->second;
    auto block = std::make_shared<CBlock>();
    if (entry->nHeight == 0) {
        *block = Params().GenesisBlock();
    } else if (!ReadBlockFromDisk(*block, entry, Params().GetConsensus())) {
        throw std::runtime_error("the parent block cannot be read");
    }
    return block;
}

// Builds and solves a block on `prev`, or on the tip when that is null, without submitting it.
// Consensus rules are not checked in full, so a test can get a block that is meant to be refused.
std::shared_ptr<const CBlock> RegtestFixture::MakeBlock(const BlockContents& contents,
                                                        const CBlockIndex* prev) {
    LOCK(cs_main);
    const Consensus::Params& params = Params().GetConsensus();
    if (prev == nullptr) prev = ChainActive().Tip();
    const int height = prev->nHeight + 1;

    auto block = std::make_shared<CBlock>();
    block->nVersion = ComputeNextBlockVersion(prev, params);
    block->hashPrevBlock = prev->GetBlockHash();
    // A step of 0 counts as 1, so times rise strictly from parent to child.
    block->nTime = prev->nTime + std::max<uint32_t>(contents.time_step, 1);
    block->nBits = 0x207fffff;

    CMutableTransaction coinbase;
    coinbase.vin.emplace_back(COutPoint());
    coinbase.vin[0].scriptSig.PushInt64(height);
    // The tag gives otherwise equal blocks on one parent different coinbases, and so different
    // hashes.
    coinbase.vin[0].scriptSig.PushInt64(contents.coinbase_tag);
    // Fees of contents.txs are not added; a test that wants them claimed passes them in
    // coinbase_bonus.
    coinbase.vout.emplace_back(BlockSubsidyAtHeight(height, params) + contents.coinbase_bonus,
                               TrueScript());
    block->vtx.push_back(MakeTransactionRef(std::move(coinbase)));
    for (const CTransactionRef& tx : contents.txs) block->vtx.push_back(tx);

    if (IsMwebDeploymentActive(prev, params)) {
        // The extension block is built over the coins as of `prev`.
        CCoinsViewCache rewound(&GetActiveChainstate().CoinsTip());
        // The rewind happens in the local cache, which is never flushed here, so the active
        // chain's coins stay as they are.
        if (prev != ChainActive().Tip()) {
            BlockCheckState state;
            if (!ActivateArbitraryChain(state, rewound, Params(), prev)) {
                throw std::runtime_error("the coins as of the parent cannot be rebuilt: " +
                                         state.ToString());
            }
        }
        // Runs after the rewind and before the builder reads the view, so added coins can be
        // spent. SpendOfAMissingCoin relies on this.
        if (contents.mweb_view_edit) contents.mweb_view_edit(*rewound.MwebCache());
        mw::BlockBuilder builder(height, rewound.MwebCache());
        for (const mw::Transaction::CPtr& tx : contents.mweb_txs) {
            if (!builder.AddTransaction(tx, tx->GetBody().CollectPegIns())) {
                throw std::runtime_error("the extension block refused a transaction");
            }
        }
        block->mweb_block = BuildMwebBlockOnCache(builder);

        CMutableTransaction hogex;
        hogex.m_isHogEx = true;
        // The locked amount carries over from the parent's HogEx, output 0, and changes by this
        // block's supply change: 500 before and a change of -20 give 480. If the parent has no
        // extension block, it starts from 0 and the HogEx has no such first input.
        CAmount locked = 0;
        if (prev->nHeight > 0) {
            const std::shared_ptr<const CBlock> parent = BlockOf(prev);
            if (parent->mweb_block) {
                const CTransactionRef previous = parent->FindIntegratingTx();
                hogex.vin.emplace_back(COutPoint(previous->GetHash(), 0));
                locked = previous->vout[0].nValue;
            }
        }
        // Each peg-in output of the block's own transactions becomes a HogEx input, in block
        // order, after the parent's HogEx output.
        for (const CTransactionRef& tx : contents.txs) {
            for (uint32_t n = 0; n < tx->vout.size(); ++n) {
                if (tx->vout[n].scriptPubKey.IsPegInScript()) {
                    hogex.vin.emplace_back(COutPoint(tx->GetHash(), n));
                }
            }
        }
        locked += block->mweb_block->GetTxBody().SupplyChange();
        // Output 0 names the extension block's hash, so that block must be complete by now. The
        // next HogEx spends this same output, and the peg-outs follow it.
        hogex.vout.emplace_back(locked, HogExScript(block->mweb_block->GetHash()));
        for (const Kernel& kernel : block->mweb_block->GetKernels()) {
            for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
                hogex.vout.emplace_back(pegout.GetAmount(),
                                        CScript::FromBytes(pegout.GetScriptPubKey()));
            }
        }
        // The HogEx goes last in the block, where EditHogEx looks for it.
        block->vtx.push_back(MakeTransactionRef(std::move(hogex)));
    }

    // The order matters: the commitment adds a coinbase output, which changes the Merkle root,
    // which changes the header that the proof of work covers.
    AddWitnessCommitment(*block, prev, params);
    block->hashMerkleRoot = MerkleRootOfBlockTxs(*block);
    SolveBlock(*block, params);
    m_made.emplace(block->GetHash(), block);
    return block;
}

// A true result does not show that the block became the tip, which is why the MineBlock methods
// compare the tip's hash themselves. The clock never goes back here, even for a block older than
// the last.
bool RegtestFixture::Process(const std::shared_ptr<const CBlock>& block, bool requested,
                             bool* new_block) {
    // The node's clock follows the blocks, so none is too far ahead.
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), block->nTime));
    return g_chainman.ProcessNewBlock(Params(), block, requested, new_block);
}

std::shared_ptr<const CBlock> RegtestFixture::MineBlock() {
    const CBlockIndex* prev = Tip();
    // The clock ends at least 150 seconds past the tip: with a tip at 1000, a clock at 1100 moves
    // to 1150 and one at 2000 stays.
    SetMockTimeSeconds(std::max<int64_t>(GetMockTimeSeconds(), prev->nTime + 150));
    BlockTemplateBuilder builder(m_pool, Params(), BlockTemplateBuilder::OptionsFromArgs(gArgs));
    auto block = std::make_shared<CBlock>(builder.CreateNewBlock(TrueScript())->block);
    {
        LOCK(cs_main);
        unsigned int extra_nonce = 0;
        BumpExtraNonce(*block, prev, extra_nonce);
    }
    SolveBlock(*block, Params().GetConsensus());
    m_made.emplace(block->GetHash(), block);
    if (!Process(block) || Tip() == nullptr || Tip()->GetBlockHash() != block->GetHash()) {
        throw std::runtime_error("the mined template did not become the tip");
    }
    return block;
}

std::shared_ptr<const CBlock> RegtestFixture::MineBlock(const BlockContents& contents) {
    std::shared_ptr<const CBlock> block = MakeBlock(contents);
    if (!Process(block) || Tip() == nullptr || Tip()->GetBlockHash() != block->GetHash()) {
        throw std::runtime_error("the mined block did not become the tip");
    }
    return block;
}

std::shared_ptr<const CBlock> RegtestFixture::MineBlock(std::vector<CTransactionRef> txs) {
    BlockContents contents;
    contents.txs = std::move(txs);
    return MineBlock(contents);
}

std::vector<std::shared_ptr<const CBlock>> RegtestFixture::MineBlocks(int count) {
    std::vector<std::shared_ptr<const CBlock>> blocks;
    blocks.reserve(count);
    for (int i = 0; i < count; ++i) blocks.push_back(MineBlock());
    return blocks;
}

// Names output 0, the one that pays the miner. The lock is dropped before BlockOf, which may read
// the disk.
COutPoint RegtestFixture::CoinbaseOutput(int height) {
    const CBlockIndex* entry = nullptr;
    {
        LOCK(cs_main);
        entry = ChainActive().AtHeight(height);
    }
    if (entry == nullptr) throw std::runtime_error("no block at that height");
    return COutPoint(BlockOf(entry)->vtx[0]->GetHash(), 0);
}

// The subsidy alone, without fees or a coinbase_bonus. If a block was made with a bonus of 200,
// SpendCoinbase with a fee of 100 really pays 300.
CAmount RegtestFixture::CoinbaseValue(int height) {
    return BlockSubsidyAtHeight(height, Params().GetConsensus());
}

CTransactionRef RegtestFixture::SpendCoinbase(int height, CAmount fee) {
    return Spend({CoinbaseOutput(height)}, {CoinbaseValue(height) - fee});
}

// What the values leave of the inputs is the fee. Neither the sum nor the maturity of a coinbase
// is checked here.
CTransactionRef RegtestFixture::Spend(const std::vector<COutPoint>& prevouts,
                                      const std::vector<CAmount>& values) {
    std::vector<CTxOut> outputs;
    for (const CAmount value : values) outputs.emplace_back(value, PaddedTrueScript());
    CMutableTransaction tx = SpendMutable(prevouts, std::move(outputs));
    tx.nVersion = 2;
    return MakeTransactionRef(std::move(tx));
}

// The cursor reads the database and not the cache above it, hence the flush first. The lock is
// held throughout, so coins and extension-block roots belong to one tip.
ChainStateSnapshot RegtestFixture::Snapshot() {
    LOCK(cs_main);
    Chainstate& chainstate = GetActiveChainstate();
    chainstate.ForceFlushStateToDisk();
    ChainStateSnapshot snapshot;
    snapshot.tip = ChainActive().Tip()->GetBlockHash();
    if (ChainActive().Tip()->mweb_header) {
        snapshot.mweb_header = ChainActive().Tip()->mweb_header->GetHash();
    }
    std::unique_ptr<CCoinsViewCursor> cursor = chainstate.CoinsDB().NewCursor();
    for (; cursor->IsValid(); cursor->Advance()) {
        COutPoint outpoint;
        Coin coin;
        if (!cursor->CurrentOutPoint(outpoint) || !cursor->ReadCoin(coin)) continue;
        // Value, script in hex, height, coinbase flag, peg-out flag: "5000 51 7 1 0" is a coinbase
        // output of 5000 units made at height 7 with the one-byte script 51.
        snapshot.coins.emplace(
            outpoint, StringFormat("%d %s %u %d %d", coin.out.nValue,
                                   BytesToHex(std::vector<unsigned char>(
                                       coin.out.scriptPubKey.begin(), coin.out.scriptPubKey.end())),
                                   coin.nHeight, coin.fCoinBase ? 1 : 0, coin.fPegOut ? 1 : 0));
    }
    const std::shared_ptr<mw::CoinsViewCache>& mweb = chainstate.CoinsTip().MwebCache();
    if (mweb) {
        snapshot.leafset_root = mweb->GetLeafSet()->Root();
        snapshot.output_root = mmr::RootFromPeaks(*mweb->GetOutputPMMR());
        snapshot.outputs = mweb->GetOutputPMMR()->GetNumLeaves();
    }
    return snapshot;
}

// Starts at height 1, as a receiving fixture has its own genesis block. The lock is taken anew for
// each height, so the chain must not change meanwhile.
std::vector<std::shared_ptr<const CBlock>> RegtestFixture::ActiveBlocks() {
    std::vector<std::shared_ptr<const CBlock>> blocks;
    for (int h = 1; h <= Height(); ++h) {
        const CBlockIndex* entry = nullptr;
        {
            LOCK(cs_main);
            entry = ChainActive().AtHeight(h);
        }
        blocks.push_back(BlockOf(entry));
    }
    return blocks;
}

// Waits for the validation callbacks queued so far; call it without holding cs_main, which those
// callbacks may need.
void RegtestFixture::SyncSignals() { SyncWithValidationInterfaceQueue(); }

}  // namespace testlib
