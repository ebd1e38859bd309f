// The check of the last blocks against what is stored, over a stored chain
// of six blocks (eleven transactions): the levels with their summary lines,
// the progress marks, each level's failure, the memory bound of level 3 and
// the stop at pruned data.
#include <block_verify.h>
#include <chainparams.h>
#include <consensus/amount.h>
#include <gtest/gtest.h>
#include <util/log_capture.h>
#include <validation.h>
#include <validation/stored_chain_util.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using storedchain::StoredChain;

class VerifyDB : public StoredChain {
protected:
    static void SetUpTestSuite() { blockstoragetest::SizeScriptCaches(); }
    void SetUp() override {
        StoredChain::SetUp();
        // Level 4 connects the blocks again, coinbase maturity included;
        // one seed more for a seventh block.
        SeedMatureCoins(7);
        m_blocks = Extend(6);
    }
    void TearDown() override {
        fPruneMode = false;
        StoredChain::TearDown();
    }

    // Runs the check over the coins cache; the log it wrote goes to `log`,
    // what it found to m_finding.
    bool Verify(int level, int depth, std::string& log) {
        LogCapture capture;
        bool ok = false;
        {
            BlockVerifier verifier;
            LOCK(cs_main);
            ok = verifier.VerifyDB(Chain(), State().CoinsTip(), level, depth);
            m_finding = verifier.LastFinding();
        }
        log = capture.NewText();
        return ok;
    }

    void ExpectFinding(BlockVerifier::Store store, const std::string& what) {
        EXPECT_EQ(m_finding.store, store);
        EXPECT_EQ(m_finding.what, what);
    }

    std::vector<CBlockIndex*> m_blocks;
    BlockVerifier::Finding m_finding;
};

TEST_F(VerifyDB, LevelsAndTheirSummaries) {
    struct Case {
        int level;
        const char* shown;
        int transactions;
    };
    // Only disconnection counts transactions; a negative level runs as 0.
    const Case cases[] = {{-3, "level 0", 0},
                          {0, "level 0", 0},
                          {1, "level 1", 0},
                          {2, "level 2", 0},
                          {3, "level 3", 11}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.level);
        std::string log;
        ASSERT_TRUE(Verify(c.level, 0, log)) << log;
        EXPECT_NE(log.find(std::string("Verifying last 6 blocks at ") + c.shown), std::string::npos)
            << log;
        EXPECT_NE(log.find("No coin database inconsistencies in last 6 blocks (" +
                           std::to_string(c.transactions) + " transactions)"),
                  std::string::npos)
            << log;
    }
    // Nothing of the check reached the cache it ran over.
    LOCK(cs_main);
    EXPECT_EQ(State().CoinsTip().GetBestBlock(), m_blocks.back()->GetBlockHash());
}

TEST_F(VerifyDB, ProgressMarksOncePerTenth) {
    struct Case {
        int depth;
        const char* marks;
        int checked;
    };
    const Case cases[] = {
        {0, "[0%]...[16%]...[33%]...[50%]...[66%]...[83%]...[DONE].\n", 6},
        {9, "[0%]...[16%]...[33%]...[50%]...[66%]...[83%]...[DONE].\n", 6},
        {3, "[0%]...[33%]...[66%]...[99%]...[DONE].\n", 3},
        {1, "[0%]...[99%]...[DONE].\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.depth);
        std::string log;
        ASSERT_TRUE(Verify(3, c.depth, log)) << log;
        EXPECT_NE(log.find(c.marks), std::string::npos) << log;
        EXPECT_NE(log.find("No coin database inconsistencies in last " + std::to_string(c.checked) +
                           " blocks"),
                  std::string::npos)
            << log;
    }
}

TEST_F(VerifyDB, AChainOfTheGenesisBlockAlonePasses) {
    {
        LOCK(cs_main);
        State().m_chain.SetTip(m_blocks[0]->pprev);
    }
    std::string log;
    EXPECT_TRUE(Verify(4, 0, log));
    EXPECT_EQ(log.find("Verifying"), std::string::npos) << log;
}

TEST_F(VerifyDB, EachLevelFindsItsFault) {
    // Block 7 pays more than there is, under a Merkle root that matches: it
    // reads back as stored, and only the block checks refuse it. It has no
    // undo data; the cache lost a coin block 6 created.
    CBlock bad = BlockOn(Tip());
    bad.vtx.push_back(testlib::SpendTx({testlib::FakeOutPoint(1)},
                                       {CTxOut(MAX_MONEY + 1, testlib::TrueScript())}));
    testlib::UpdateMerkleRoot(bad);
    testlib::SolveBlock(bad, Consensus());
    {
        LOCK(cs_main);
        State().CoinsTip().PutCoin(testlib::FakeOutPoint(1),
                                   Coin(CTxOut(2, testlib::TrueScript()), 1, false, false), false);
    }
    CBlockIndex* seventh = Connect(bad);
    std::string log;
    ASSERT_TRUE(Verify(0, 0, log)) << log;
    ExpectFinding(BlockVerifier::Store::None, "");
    EXPECT_FALSE(Verify(1, 0, log));
    EXPECT_NE(log.find("ERROR: VerifyDB: *** found bad block at 7, hash=" + bad.GetHash().ToHex() +
                       " (bad-txns-vout-toolarge"),
              std::string::npos)
        << log;
    // A block that fails its checks is the block files' damage.
    EXPECT_EQ(m_finding.store, BlockVerifier::Store::BlockFiles);
    EXPECT_EQ(
        m_finding.what.rfind("block 7 in blk00000.dat fails its checks (bad-txns-vout-toolarge", 0),
        0u)
        << m_finding.what;

    // Its transactions changed on disk under the same header: the read of
    // level 0 names the block and the damage.
    // The last byte of the record (the last transaction's lock time) is
    // written as `byte`.
    const auto write_last_byte = [&](unsigned char byte) {
        CDataStream stored(SERIALIZE_TYPE_DISK, BLOCK_RECORD_VERSION);
        stored << bad;
        LOCK(cs_main);
        std::FILE* file = std::fopen(fs::PathToString(BlockFile(0)).c_str(), "r+b");
        ASSERT_NE(file, nullptr);
        ASSERT_EQ(
            std::fseek(file, static_cast<long>(seventh->nDataPos + stored.size() - 1), SEEK_SET),
            0);
        ASSERT_EQ(std::fwrite(&byte, 1, 1, file), 1u);
        std::fclose(file);
    };
    write_last_byte(0x01);
    EXPECT_FALSE(Verify(0, 0, log));
    EXPECT_NE(log.find("ERROR: VerifyDB(): *** ReadBlockFromDisk failed at 7, hash=" +
                       bad.GetHash().ToHex() + ": its transactions do not match its merkle root"),
              std::string::npos)
        << log;
    ExpectFinding(BlockVerifier::Store::BlockFiles,
                  "block 7 in blk00000.dat is damaged: its transactions do not match its merkle "
                  "root");
    write_last_byte(0x00);

    // Back to six blocks. Block 6 without undo data cannot be undone.
    DisconnectTipBlock();
    const auto undo_flag = [&](bool on) {
        LOCK(cs_main);
        if (on) {
            m_blocks[5]->nStatus |= BLOCK_UNDO_STORED;
        } else {
            m_blocks[5]->nStatus &= ~static_cast<uint32_t>(BLOCK_UNDO_STORED);
        }
    };
    undo_flag(false);
    EXPECT_TRUE(Verify(2, 0, log)) << log;
    EXPECT_FALSE(Verify(3, 0, log));
    ExpectFinding(BlockVerifier::Store::ChainState,
                  "the undo data of block 6 in rev00000.dat is missing");
    undo_flag(true);

    // Then the undo data of block 6 overwritten.
    {
        LOCK(cs_main);
        std::FILE* undo = std::fopen(fs::PathToString(UndoFile(0)).c_str(), "r+b");
        ASSERT_NE(undo, nullptr);
        ASSERT_EQ(std::fseek(undo, static_cast<long>(m_blocks[5]->nUndoPos), SEEK_SET), 0);
        const unsigned char junk[8] = {0xde, 0xad, 0xbe, 0xef, 0xde, 0xad, 0xbe, 0xef};
        ASSERT_EQ(std::fwrite(junk, 1, sizeof(junk), undo), sizeof(junk));
        std::fclose(undo);
    }
    EXPECT_FALSE(Verify(2, 0, log));
    EXPECT_NE(log.find("ERROR: VerifyDB(): *** found bad undo data at 6"), std::string::npos)
        << log;
    // Undo data is what a chain-state rebuild writes again.
    ExpectFinding(BlockVerifier::Store::ChainState,
                  "the undo data of block 6 in rev00000.dat does not read");
}

TEST_F(VerifyDB, AnUncleanDisconnectionIsReportedAfterTheWalk) {
    CBlock sixth;
    ASSERT_TRUE(ReadBlockFromDisk(sixth, m_blocks[5], Consensus()));
    {
        LOCK(cs_main);
        ASSERT_TRUE(State().CoinsTip().TakeCoin(COutPoint(sixth.vtx[1]->GetHash(), 1)));
    }
    std::string log;
    EXPECT_FALSE(Verify(3, 0, log));
    // Block 6 was unclean; blocks 5 to 1 held 2 + 2 + 2 + 2 + 1.
    EXPECT_NE(log.find("ERROR: VerifyDB(): *** coin database inconsistencies found (last 1 "
                       "blocks, 9 good transactions before that)"),
              std::string::npos)
        << log;
    ExpectFinding(BlockVerifier::Store::ChainState, "the chain state does not match blocks 6 to 6");
}

TEST_F(VerifyDB, ACacheWithoutRoomChecksAtLevelTwo) {
    {
        LOCK(cs_main);
        State().m_coinstip_cache_bytes = 0;
    }
    for (int level : {3, 4}) {
        std::string log;
        ASSERT_TRUE(Verify(level, 0, log)) << log;
        EXPECT_NE(log.find("No coin database inconsistencies in last 6 blocks (0 transactions)"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("level 3 stops at height 6"), std::string::npos) << log;
    }
}

TEST_F(VerifyDB, APrunedNodeStopsAtTheFirstBlockWithoutData) {
    fPruneMode = true;
    {
        LOCK(cs_main);
        m_blocks[2]->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
    }
    std::string log;
    EXPECT_TRUE(Verify(3, 0, log)) << log;
    EXPECT_NE(log.find("VerifyDB(): block verification stopping at height 3 (pruning, no data)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("No coin database inconsistencies in last 3 blocks (6 transactions)"),
              std::string::npos)
        << log;
}

TEST_F(VerifyDB, LevelFourReconnectsWhatLevelThreeDisconnected) {
    for (int level : {4, 9}) {
        std::string log;
        ASSERT_TRUE(Verify(level, 0, log)) << log;
        EXPECT_NE(log.find("Verifying last 6 blocks at level 4"), std::string::npos) << log;
        // The first pass takes the first half, the reconnection the other.
        EXPECT_NE(log.find("[0%]...[16%]...[25%]...[33%]...[41%]...[50%]...[67%]...[75%]...[84%]."
                           "..[92%]...[DONE].\n"),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("No coin database inconsistencies in last 6 blocks (11 transactions)"),
                  std::string::npos)
            << log;
    }
}

TEST_F(VerifyDB, LevelFourAfterTheMemoryCutReconnectsOnlyTheDisconnected) {
    {
        LOCK(cs_main);
        CCoinsViewCache empty(&State().CoinsTip());
        State().m_coinstip_cache_bytes = State().CoinsTip().MemoryUsage() + empty.MemoryUsage();
    }
    std::string log;
    ASSERT_TRUE(Verify(4, 0, log)) << log;
    EXPECT_NE(log.find("level 3 was cut short at height 6"), std::string::npos) << log;
    EXPECT_NE(log.find("No coin database inconsistencies in last 6 blocks (2 transactions)"),
              std::string::npos)
        << log;
}

}  // namespace
