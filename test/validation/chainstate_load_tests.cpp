// Chain-state start-up over stored chains: the replay of a coins write that
// was cut off (from nothing, and across a fork with extension blocks on
// both sides), the head-blocks records that cannot be replayed, the genesis
// block, the chainstate slots, and the rewind of blocks without witness
// data.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/thrown.h>
#include <mw/mw_chain_util.h>
#include <txdb.h>
#include <util/log_capture.h>
#include <util/system.h>
#include <validation.h>
#include <validation/stored_chain_util.h>
#include <versionbits.h>

#include <map>
#include <string>
#include <vector>

namespace {

using storedchain::StoredChain;

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class ChainstateLoad : public StoredChain {
protected:
    // What a write from `old_tip` to `new_tip` leaves when it is cut off
    // after its first partial batch: head blocks instead of a best block,
    // and some of the new coins.
    static void CutOffWrite(const uint256& new_tip, const uint256& old_tip,
                            const std::map<COutPoint, Coin>& written,
                            const std::vector<COutPoint>& erased = {}) {
        LOCK(cs_main);
        CLevelDBStore& store = State().CoinsDB().Store();
        store.WriteKeyValue(DB_HEAD_BLOCKS, std::vector<uint256>{new_tip, old_tip});
        store.Erase(DB_BEST_BLOCK);
        for (const auto& [outpoint, coin] : written) {
            store.WriteKeyValue(CoinKey(outpoint), AsCoinRecord(coin));
        }
        for (const COutPoint& outpoint : erased) store.Erase(CoinKey(outpoint));
    }
    // A block on the tip with an extension block of one peg-in.
    CBlock WithExtensionBlock(uint32_t salt) {
        LOCK(cs_main);
        const mwtest::BuiltMwebTx pegin = m_wallet.PegIn({1000 + salt});
        return BlockOn(
            Tip(), salt,
            mwtest::NextBlock(State().CoinsTip().MwebCache(), Tip()->nHeight + 1, {pegin.tx}));
    }
    static mw::Hash FirstExtensionOutput(const CBlockIndex* entry) {
        CBlock block;
        EXPECT_TRUE(ReadBlockFromDisk(block, entry, Consensus()));
        return block.mweb_block->GetOutputs().at(0).GetOutputID();
    }
    static std::map<COutPoint, Coin> CoinsOfTip() {
        LOCK(cs_main);
        return UnspentOfStoredBlocks(State().CoinsTip());
    }
    static std::map<COutPoint, Coin> CoinsOfDatabase() {
        return UnspentOfStoredBlocks(*WITH_LOCK(cs_main, &State().CoinsDB()));
    }

    mwtest::MwebTxFactory m_wallet;
};

TEST_F(ChainstateLoad, AFirstWriteCutOffReplaysFromHeightOne) {
    const std::vector<CBlockIndex*> blocks = Extend(4);
    const std::map<COutPoint, Coin> expected = CoinsOfTip();
    // The coinbase of block 3 made it to the disk; block 4 spent it later.
    CBlock third;
    ASSERT_TRUE(ReadBlockFromDisk(third, blocks[2], Consensus()));
    CutOffWrite(
        blocks[3]->GetBlockHash(), uint256(),
        {{COutPoint(third.vtx[0]->GetHash(), 0), Coin(third.vtx[0]->vout[0], 3, true, false)}});
    OpenCoins();

    LogCapture log;
    ASSERT_TRUE(State().ReplayBlocks(Chain()));
    const std::string text = log.NewText();
    EXPECT_EQ(Count(text, "Rolling forward"), 4u) << text;
    EXPECT_EQ(Count(text, "Rolling back"), 0u) << text;
    EXPECT_NE(text.find("Rolling forward " + blocks[0]->GetBlockHash().ToHex() + " (1)"),
              std::string::npos);

    LOCK(cs_main);
    EXPECT_TRUE(State().CoinsDB().ReadHeadBlocks().empty());
    EXPECT_EQ(State().CoinsDB().GetBestBlock(), blocks[3]->GetBlockHash());
    EXPECT_EQ(CoinsOfDatabase(), expected);
}

TEST_F(ChainstateLoad, AReorganisationCutOffReplaysCoinsAndExtensionBlocks) {
    // 1 and 2 are shared; from 2 on every block has an extension block, as
    // after the activation. Branch a ends at 4, branch b at 5.
    Extend(1);
    Connect(WithExtensionBlock(0));
    const CBlockIndex* fork = Tip();
    CBlockIndex* a3 = Connect(WithExtensionBlock(1));
    CBlockIndex* a4 = Connect(WithExtensionBlock(1));
    Flush();
    DisconnectTipBlock();
    DisconnectTipBlock();
    ASSERT_EQ(Tip(), fork);
    Connect(WithExtensionBlock(2));
    CBlockIndex* b4 = Connect(WithExtensionBlock(2));
    CBlockIndex* b5 = Connect(WithExtensionBlock(2));
    const std::map<COutPoint, Coin> expected = CoinsOfTip();
    // The write had removed an output of a4 already: undoing a4 is then
    // unclean, which a replay accepts.
    CBlock a4_block;
    ASSERT_TRUE(ReadBlockFromDisk(a4_block, a4, Consensus()));
    CutOffWrite(b5->GetBlockHash(), a4->GetBlockHash(), {},
                {COutPoint(a4_block.vtx[0]->GetHash(), 0)});
    OpenCoins();

    LogCapture log;
    ASSERT_TRUE(State().ReplayBlocks(Chain()));
    const std::string text = log.NewText();
    EXPECT_EQ(Count(text, "Rolling back"), 2u) << text;
    EXPECT_EQ(Count(text, "Rolling forward"), 3u) << text;

    LOCK(cs_main);
    CCoinsViewDB& db = State().CoinsDB();
    EXPECT_TRUE(db.ReadHeadBlocks().empty());
    EXPECT_EQ(db.GetBestBlock(), b5->GetBlockHash());
    EXPECT_EQ(CoinsOfDatabase(), expected);
    // The extension-block state followed: branch b's extension blocks are
    // applied, branch a's undone, the shared one kept.
    const mw::ICoinsView::Ptr mweb = db.MwebView();
    ASSERT_NE(mweb->GetBestHeader(), nullptr);
    EXPECT_EQ(mweb->GetBestHeader()->GetHash(), b5->mweb_header->GetHash())
        << mweb->GetBestHeader()->GetHeight() << " " << b5->mweb_header->GetHeight();
    EXPECT_NE(mweb->FindUTXOs(FirstExtensionOutput(b4)), nullptr);
    EXPECT_NE(mweb->FindUTXOs(FirstExtensionOutput(fork)), nullptr);
    EXPECT_EQ(mweb->FindUTXOs(FirstExtensionOutput(a3)), nullptr);
}

TEST_F(ChainstateLoad, AForwardReplayContinuesFromTheOldTipsExtensionBlock) {
    Extend(1);
    Connect(WithExtensionBlock(0));
    CBlockIndex* old_tip = Connect(WithExtensionBlock(0));
    Flush();
    Connect(WithExtensionBlock(0));
    CBlockIndex* new_tip = Connect(WithExtensionBlock(0));
    const std::map<COutPoint, Coin> expected = CoinsOfTip();
    CutOffWrite(new_tip->GetBlockHash(), old_tip->GetBlockHash(), {});
    OpenCoins();
    {
        // Opened where its tables stand, not at nothing.
        LOCK(cs_main);
        ASSERT_NE(State().CoinsDB().MwebView()->GetBestHeader(), nullptr);
        EXPECT_EQ(State().CoinsDB().MwebView()->GetBestHeader()->GetHash(),
                  old_tip->mweb_header->GetHash());
    }

    ASSERT_TRUE(State().ReplayBlocks(Chain()));
    LOCK(cs_main);
    CCoinsViewDB& db = State().CoinsDB();
    EXPECT_EQ(db.GetBestBlock(), new_tip->GetBlockHash());
    EXPECT_EQ(CoinsOfDatabase(), expected);
    EXPECT_EQ(db.MwebView()->GetBestHeader()->GetHash(), new_tip->mweb_header->GetHash());
    EXPECT_NE(db.MwebView()->FindUTXOs(FirstExtensionOutput(new_tip)), nullptr);
}

// With the extension block active from the start, a best block whose index
// entry has no extension header gives the header of its stored block, and
// one whose block cannot be read stops the opening.
TEST_F(ChainstateLoad, TheExtensionHeaderComesFromTheBlockWhenTheIndexLacksIt) {
    struct ActiveFromTheStart {
        ActiveFromTheStart() { Select("mweb:-1:0"); }
        // Back to regtest's own schedule (an option cannot be unset).
        ~ActiveFromTheStart() { Select("mweb:1601450001:9223372036854775807:0:0"); }
        static void Select(const std::string& vbparams) {
            gArgs.ForceOption("-vbparams", vbparams);
            SelectNetwork("regtest");
            LOCK(cs_main);
            g_deploymentCaches.Clear();
        }
    } active;
    Extend(1);
    CBlockIndex* tip = Connect(WithExtensionBlock(0));
    Flush();
    {
        LOCK(cs_main);
        tip->nStatus &= ~static_cast<uint32_t>(BLOCK_MWEB_STORED);
        tip->mweb_header.reset();
    }
    OpenCoins();
    {
        LOCK(cs_main);
        ASSERT_NE(State().CoinsDB().MwebView()->GetBestHeader(), nullptr);
        CBlock block;
        ASSERT_TRUE(ReadBlockFromDisk(block, tip, Consensus()));
        EXPECT_EQ(State().CoinsDB().MwebView()->GetBestHeader()->GetHash(),
                  block.mweb_block->GetHeader()->GetHash());
    }

    {
        LOCK(cs_main);
        // The block's record now lies elsewhere in the file.
        tip->nDataPos += 1;
    }
    const std::string error = testlib::WhatOf<std::runtime_error>([&] { OpenCoins(); });
    EXPECT_EQ(error.rfind("Failed to read block " + tip->GetBlockHash().ToHex() + " (height 2)", 0),
              0u)
        << error;
    LOCK(cs_main);
    tip->nDataPos -= 1;
}

TEST_F(ChainstateLoad, HeadBlocksThatCannotBeReplayed) {
    const std::vector<CBlockIndex*> blocks = Extend(2);
    Flush();
    const uint256 tip = blocks[1]->GetBlockHash();
    const uint256 unknown = testlib::FakeOutPoint(7).hash;
    // A second root, as only a damaged block index holds one: it shares no
    // block with the chain.
    BlockHeader root_header = Chain().GenesisBlock().GetBlockHeader();
    root_header.nNonce += 1;
    const uint256 root =
        WITH_LOCK(cs_main, g_chainman.m_blockman.AddHeaderToIndex(root_header))->GetBlockHash();
    struct Case {
        std::vector<uint256> heads;
        const char* message;
    };
    const Case cases[] = {
        {{tip, root}, "ReplayBlocks(): the two head blocks share no ancestor"},
        {{tip}, "ReplayBlocks(): unknown inconsistent state"},
        {{tip, blocks[0]->GetBlockHash(), uint256()}, "ReplayBlocks(): unknown inconsistent state"},
        {{unknown, tip}, "ReplayBlocks(): reorganization to unknown block requested"},
        {{tip, unknown}, "ReplayBlocks(): reorganization from unknown block requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        {
            LOCK(cs_main);
            State().CoinsDB().Store().WriteKeyValue(DB_HEAD_BLOCKS, c.heads);
        }
        LogCapture log;
        EXPECT_FALSE(State().ReplayBlocks(Chain()));
        EXPECT_NE(log.NewText().find(std::string("ERROR: ") + c.message), std::string::npos);
        // Left in place for the next start to try again.
        LOCK(cs_main);
        EXPECT_EQ(State().CoinsDB().ReadHeadBlocks(), c.heads);
    }
}

// A root other than the genesis block (a damaged block index holds one when
// a record names no parent) is refused as invalid when it is connected,
// instead of stopping the node on its missing parent.
TEST_F(ChainstateLoad, ARootOtherThanGenesisIsNotConnected) {
    CBlock block = Chain().GenesisBlock();
    block.nNonce += 1;
    LOCK(cs_main);
    CBlockIndex* root = g_chainman.m_blockman.AddHeaderToIndex(block.GetBlockHeader());
    CCoinsView empty;
    CCoinsViewCache view(&empty);
    BlockCheckState state;
    LogCapture log;
    EXPECT_FALSE(State().ConnectBlock(block, state, root, view, Chain(), /*just_check=*/true));
    EXPECT_TRUE(state.IsInvalid());
    EXPECT_EQ(state.GetRejectReason(), "bad-prevblk");
    EXPECT_NE(log.NewText().find("block " + root->GetBlockHash().ToHex() + " has no parent"),
              std::string::npos);
}

TEST_F(ChainstateLoad, AConsistentDatabaseNeedsNoReplay) {
    const std::vector<CBlockIndex*> blocks = Extend(2);
    Flush();
    LogCapture log;
    EXPECT_TRUE(State().ReplayBlocks(Chain()));
    EXPECT_EQ(log.NewText().find("Replaying blocks"), std::string::npos);
    LOCK(cs_main);
    EXPECT_EQ(State().CoinsDB().GetBestBlock(), blocks[1]->GetBlockHash());
}

TEST_F(ChainstateLoad, TheGenesisBlockIsStoredOnce) {
    const uintmax_t size = fs::file_size(BlockFile(0));
    EXPECT_TRUE(LoadGenesisBlock(Chain()));
    EXPECT_EQ(fs::file_size(BlockFile(0)), size);
    LOCK(cs_main);
    const CBlockIndex* genesis =
        g_chainman.m_blockman.LookupBlockIndex(Chain().GenesisBlock().GetHash());
    ASSERT_NE(genesis, nullptr);
    EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
    CBlock read;
    EXPECT_TRUE(ReadBlockFromDisk(read, genesis, Consensus()));
}

// An index whose genesis entry lost its block from the file (dropped at
// load) gets the block again: without it no chain could start.
TEST_F(ChainstateLoad, AGenesisBlockLostFromItsFileIsStoredAgain) {
    CBlockIndex* genesis = nullptr;
    uint32_t bytes = 0;
    {
        LOCK(cs_main);
        genesis = g_chainman.m_blockman.LookupBlockIndex(Chain().GenesisBlock().GetHash());
        ASSERT_NE(genesis, nullptr);
        State().m_chain.SetTip(nullptr);
        State().ForgetBlockData(genesis);
        ASSERT_FALSE(genesis->nStatus & BLOCK_HAVE_DATA);
        bytes = WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nBlockBytes);
    }
    EXPECT_TRUE(LoadGenesisBlock(Chain()));
    LOCK(cs_main);
    EXPECT_EQ(g_chainman.m_blockman.LookupBlockIndex(Chain().GenesisBlock().GetHash()), genesis);
    EXPECT_TRUE(genesis->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(genesis->nDataPos, bytes + 8);
    EXPECT_EQ(WITH_LOCK(g_last_block_file_mutex, g_block_file_infos[0].nBlockBytes), 2 * bytes);
    EXPECT_EQ(State().setBlockIndexCandidates.count(genesis), 1u);
    CBlock read;
    EXPECT_TRUE(ReadBlockFromDisk(read, genesis, Consensus()));
    EXPECT_EQ(read.GetHash(), Chain().GenesisBlock().GetHash());
}

// The tip does not load from coins whose best block the index does not
// know, or whose blocks lost their data; the reason says which, naming the
// files that held the lost blocks.
TEST_F(ChainstateLoad, TheTipDoesNotLoadOverBlocksLostFromTheIndexOrTheirFiles) {
    SeedMatureCoins(4);
    const std::vector<CBlockIndex*> blocks = Extend(3);
    Flush();
    LOCK(cs_main);
    State().m_chain.SetTip(blocks[0]);
    State().ForgetBlockData(blocks[2]);
    State().ForgetBlockData(blocks[1]);
    std::string why;
    EXPECT_FALSE(State().LoadTipFromCoinsDb(Chain(), &why));
    EXPECT_EQ(why,
              "blocks 2 to 3 of the chain state's best chain are missing from the block files "
              "(blk00000.dat)");
    EXPECT_EQ(State().m_chain.Tip(), blocks[0]);

    const uint256 unknown = testlib::FakeOutPoint(77).hash;
    State().CoinsTip().SetBestBlock(unknown);
    ASSERT_TRUE(State().CoinsTip().WriteToParent());
    EXPECT_FALSE(State().LoadTipFromCoinsDb(Chain(), &why));
    EXPECT_EQ(why,
              "the chain state's best block " + unknown.ToHex() + " is not in the block index");
}

TEST_F(ChainstateLoad, ChainstateSlots) {
    LOCK(cs_main);
    EXPECT_EQ(testlib::WhatOf<std::logic_error>([&] {
                  LOCK(cs_main);
                  g_chainman.CreateChainstate(m_pool);
              }),
              "should not be overwriting a chainstate");
    uint256 base;
    base.data()[0] = 0xab;
    Chainstate& snapshot = g_chainman.CreateChainstate(m_pool, base);
    EXPECT_EQ(&g_chainman.GetActiveChainstate(), &snapshot);
    EXPECT_EQ(testlib::WhatOf<std::logic_error>([&] {
                  LOCK(cs_main);
                  g_chainman.CreateChainstate(m_pool, base);
              }),
              "should not be overwriting a chainstate");
    snapshot.OpenCoinsDatabase(1 << 20, false, false, "chainstate", m_dir.Path());
    EXPECT_TRUE(fs::is_directory(m_dir.Path() / ("chainstate_" + base.ToHex())));

    // A chainstate built from blocks may not take over from an active one.
    g_chainman.m_ibd_chainstate.reset();
    EXPECT_EQ(testlib::WhatOf<std::logic_error>([&] {
                  LOCK(cs_main);
                  g_chainman.CreateChainstate(m_pool);
              }),
              "unexpected chainstate activation");
}

TEST_F(ChainstateLoad, RewindWithEveryBlockWitnessedOnlyFlushes) {
    const std::vector<CBlockIndex*> blocks = Extend(3);
    for (const CBlockIndex* entry : blocks) {
        ASSERT_TRUE(WITH_LOCK(cs_main, entry->nStatus) & BLOCK_WITNESS_DATA);
    }
    ASSERT_TRUE(State().RewindBlockIndex(Chain()));
    LOCK(cs_main);
    EXPECT_EQ(Tip(), blocks[2]);
    for (const CBlockIndex* entry : blocks) EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);
    // The final forced flush wrote the coins.
    EXPECT_EQ(State().CoinsDB().GetBestBlock(), blocks[2]->GetBlockHash());
}

TEST_F(ChainstateLoad, RewindOfAnEmptyChainDoesNothing) {
    Extend(2);
    {
        LOCK(cs_main);
        State().m_chain.SetTip(nullptr);
    }
    ASSERT_TRUE(State().RewindBlockIndex(Chain()));
    LOCK(cs_main);
    EXPECT_TRUE(State().CoinsDB().GetBestBlock().IsNull());
}

TEST_F(ChainstateLoad, RewindForgetsBranchBlocksWithoutWitnessData) {
    const std::vector<CBlockIndex*> blocks = Extend(2);
    CBlockIndex* branch = nullptr;
    {
        LOCK(cs_main);
        CBlock side = BlockOn(blocks[0], 9);
        branch = Store(side, 2);
        branch->nStatus &= ~static_cast<uint32_t>(BLOCK_WITNESS_DATA);
    }
    ASSERT_TRUE(State().RewindBlockIndex(Chain()));
    LOCK(cs_main);
    EXPECT_FALSE(branch->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(branch->nTx, 0u);
    EXPECT_EQ(Tip(), blocks[1]);
}

// Needs tip disconnection.
TEST_F(ChainstateLoad, RewindDisconnectsDownBelowTheFirstUnwitnessedBlock) {
    const std::vector<CBlockIndex*> blocks = Extend(4);
    {
        LOCK(cs_main);
        blocks[1]->nStatus &= ~static_cast<uint32_t>(BLOCK_WITNESS_DATA);
    }
    ASSERT_TRUE(State().RewindBlockIndex(Chain()));
    LOCK(cs_main);
    EXPECT_EQ(Tip(), blocks[0]);
    for (size_t i = 1; i < blocks.size(); ++i) EXPECT_FALSE(blocks[i]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_EQ(State().CoinsDB().GetBestBlock(), blocks[0]->GetBlockHash());
}

}  // namespace
