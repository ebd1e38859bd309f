// Chainstates and their manager, and the block-index entries they keep:
// names, the chainstate list, verification progress, loading the tip from
// the coins database, headers entering the index, block data linking in
// arrival order, candidates, forgetting data, and locators.
#include <gtest/gtest.h>
#include <lib/network_params.h>
#include <txmempool.h>
#include <util/log_capture.h>
#include <util/scratch_dir.h>
#include <util/time.h>
#include <validation.h>
#include <validation/chain_test_util.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using chaintest::AddHeaders;
using chaintest::GlobalChainGuard;
using chaintest::HeaderOn;
using chaintest::RecordData;
using chaintest::TIME;

// Builds short header chains on regtest parameters and checks what chainstates, their manager and
// the block index make of them. Most cases add headers first, which yields entries in height order
// starting at the block after the given parent, then record block data as a separate step, so data
// can arrive in an order other than that of the headers. The results are read straight from the
// entries' fields, the candidate set and the list of unlinked blocks. The cases hold cs_main
// throughout and touch process-wide state such as the best header, the dirty set and the global
// manager, so the fixture keeps a GlobalChainGuard for its whole life.
const CChainParams& RegtestParams() {
    // Built on the first call and kept until exit, so the references returned here and by
    // Regtest() stay valid in every test.
    static const auto params = testlib::NetworkParams("regtest");
    return *params;
}
const Consensus::Params& Regtest() { return RegtestParams().GetConsensus(); }

// Members are destroyed in reverse order, so the guard outlives the pool and the index.
// Chainstates made inside a test body are locals and go before all three, which matters because
// they work on this pool and this index.
class Chainstates : public ::testing::Test {
protected:
    GlobalChainGuard guard;
    CTxMemPool pool;
    BlockManager blockman;
};

TEST_F(Chainstates, NameHeightAndTip) {
    LOCK(cs_main);
    Chainstate ibd(pool, blockman);
    // An empty chain has no tip, which shows as height -1 and a null hash instead of a failure.
    EXPECT_EQ(ibd.ToString(), "Chainstate [ibd] @ height -1 (null)");

    const std::vector<CBlockIndex*> entries = AddHeaders(blockman, nullptr, 3);
    uint256 base;
    // Any base hash that is not null turns the name from ibd to snapshot; the 7 itself has no
    // meaning.
    base.data()[0] = 7;
    Chainstate snapshot(pool, blockman, base);
    // The tip is set by hand with no block data or coins behind it, as the name needs only the
    // chain. The third entry has height 2 because genesis is 0.
    snapshot.m_chain.SetTip(entries[2]);
    EXPECT_EQ(snapshot.ToString(),
              "Chainstate [snapshot] @ height 2 (" + entries[2]->GetBlockHash().ToHex() + ")");
}

TEST_F(Chainstates, ListOfChainstates) {
    LOCK(cs_main);
    uint256 base;
    base.data()[0] = 1;
    // The listing runs from the ibd chainstate to the snapshot. Verifying the snapshot takes the
    // ibd chainstate out of the list even though it was created in that case too.
    const struct {
        const char* name;
        bool ibd;
        bool snapshot;
        bool verified;
        std::vector<std::string> listed;
    } cases[] = {
        {"none", false, false, false, {}},
        {"built from blocks only", true, false, false, {"ibd"}},
        {"both, snapshot unverified", true, true, false, {"ibd", "snapshot"}},
        {"both, snapshot verified", true, true, true, {"snapshot"}},
        {"snapshot only", false, true, false, {"snapshot"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh manager for each case, since chainstates created in one would otherwise show up
        // in the next.
        ChainstateManager manager;
        if (c.ibd) manager.CreateChainstate(pool);
        if (c.snapshot) manager.CreateChainstate(pool, base);
        manager.m_snapshot_verified = c.verified;
        std::vector<std::string> listed;
        for (const Chainstate* chainstate : manager.ListChainstates()) {
            listed.push_back(chainstate->m_snapshot_base_hash.IsNull() ? "ibd" : "snapshot");
        }
        EXPECT_EQ(listed, c.listed);
    }
}

TEST_F(Chainstates, CreatedChainstateBecomesActive) {
    LOCK(cs_main);
    ChainstateManager manager;
    Chainstate& ibd = manager.CreateChainstate(pool);
    EXPECT_EQ(&manager.GetActiveChainstate(), &ibd);
    uint256 base;
    base.data()[0] = 2;
    // The reference to the first chainstate is used again after this call, so creating a second
    // one must leave the first at its address.
    Chainstate& snapshot = manager.CreateChainstate(pool, base);
    EXPECT_EQ(&manager.GetActiveChainstate(), &snapshot);
    EXPECT_EQ(&snapshot.m_blockman, &manager.m_blockman);
    EXPECT_EQ(&ibd.m_blockman, &manager.m_blockman);
}

TEST(VerificationProgress, StaysWithinZeroAndOne) {
    LOCK(cs_main);
    CBlockIndex block;
    // The block is 1000 seconds older than the mocked clock, which the cases above the reference
    // count rely on: 900 transactions plus 1000 seconds at 0.1 per second gives 1000 expected, so
    // a share of 0.9.
    block.nTime = 1000;
    const int64_t now = 2000;
    // The statistics read as reference time, count and rate. In the second case 100 seconds at 1.0
    // add 100 to the count of 100, so 100 transactions are half of 200. In the last, the clock is
    // 1000 seconds early and the plain sum would be 100 - 1000 = -900, hence the expected share of
    // 1.
    const struct {
        const char* name;
        ChainTxStats data;
        uint32_t chain_tx;
        double expected;
    } cases[] = {
        // Below the reference count: against the count expected by now.
        {"half of the reference", {now, 100, 0.0}, 50, 0.5},
        {"the reference grown by the rate", {now - 100, 100, 1.0}, 100, 0.5},
        // Above it: the block's own count plus what the rate adds since it.
        {"past the reference, recent block", {0, 10, 0.1}, 900, 900.0 / 1000.0},
        {"past the reference, no rate", {0, 10, 0.0}, 900, 1.0},
        // No statistics at all (the test networks).
        {"no statistics, no transactions", {0, 0, 0.0}, 0, 0.0},
        {"no statistics, some transactions", {0, 0, 0.0}, 5, 1.0},
        // A clock before the reference time must not give a negative share.
        {"clock before the reference", {now + 1000, 100, 1.0}, 50, 1.0},
    };
    // The mocked clock is shared by the process. It has to be set before the estimates and put
    // back to 0 at the end, or later tests would run at second 2000.
    SetMockTimeSeconds(now);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        block.nChainTx = c.chain_tx;
        const double progress = EstimateVerificationProgress(c.data, &block);
        EXPECT_GE(progress, 0.0);
        EXPECT_LE(progress, 1.0);
        EXPECT_DOUBLE_EQ(progress, c.expected);
    }
    EXPECT_EQ(EstimateVerificationProgress({now, 100, 1.0}, nullptr), 0.0);
    SetMockTimeSeconds(0);
}

TEST_F(Chainstates, TipFromTheCoinsDatabase) {
    LOCK(cs_main);
    ScratchDir dir;
    Chainstate chainstate(pool, blockman);
    chainstate.OpenCoinsDatabase(1 << 20, true, false, "chainstate", dir.Path());
    chainstate.CreateCoinsCache(1 << 20);
    ASSERT_TRUE(chainstate.CanFlushToDisk());

    const std::vector<CBlockIndex*> entries = AddHeaders(blockman, nullptr, 3);
    RecordData(chainstate, entries, Regtest());
    // This header is hashed but never added to the index, so its hash is well formed and yet
    // unknown there.
    BlockHeader unknown = HeaderOn(uint256(), TIME, 99);

    chainstate.CoinsTip().SetBestBlock(unknown.GetHash());
    // Setting the best block changes only the cache; writing to the parent passes it down to the
    // layer that the load depends on.
    ASSERT_TRUE(chainstate.CoinsTip().WriteToParent());
    std::string why;
    EXPECT_FALSE(chainstate.LoadTipFromCoinsDb(RegtestParams(), &why));
    EXPECT_EQ(why, "the chain state's best block " + unknown.GetHash().ToHex() +
                       " is not in the block index");
    // A failed load leaves the chain without a tip, so the second attempt below starts from the
    // same state.
    EXPECT_EQ(chainstate.m_chain.Tip(), nullptr);

    chainstate.CoinsTip().SetBestBlock(entries[1]->GetBlockHash());
    ASSERT_TRUE(chainstate.CoinsTip().WriteToParent());
    // Replacing the cache after the write means the best block has to come from the layer below,
    // not from what the old cache remembered.
    chainstate.CreateCoinsCache(1 << 20);
    EXPECT_EQ(chainstate.m_coinstip_cache_bytes, 1u << 20);
    {
        LogCapture log;
        ASSERT_TRUE(chainstate.LoadTipFromCoinsDb(RegtestParams()));
        EXPECT_NE(log.NewText().find("Loaded best chain: hashBestChain=" +
                                     entries[1]->GetBlockHash().ToHex() + " height=1 date=" +
                                     FormatIsoDateTime(entries[1]->GetBlockTime()) + " progress="),
                  std::string::npos);
    }
    EXPECT_EQ(chainstate.m_chain.Tip(), entries[1]);
    EXPECT_EQ(chainstate.m_chain.Genesis(), entries[0]);
    // Candidates below the tip went; the tip and better ones stay.
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(entries[0]), 0u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(entries[1]), 1u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(entries[2]), 1u);

    // Loading again with the tip already in place succeeds without logging the line a second time.
    LogCapture quiet;
    EXPECT_TRUE(chainstate.LoadTipFromCoinsDb(RegtestParams()));
    EXPECT_EQ(quiet.NewText().find("Loaded best chain"), std::string::npos);
}

TEST_F(Chainstates, CandidateOrder) {
    LOCK(cs_main);
    CBlockIndex low, high, early, late;
    low.nChainWork = 1;
    high.nChainWork = 2;
    early.nChainWork = late.nChainWork = 3;
    early.nSequenceId = 1;
    late.nSequenceId = 2;
    const CandidateWorkOrder below;
    EXPECT_TRUE(below(&low, &high));
    EXPECT_FALSE(below(&high, &low));
    // At equal work the later arrival orders below.
    EXPECT_TRUE(below(&late, &early));
    EXPECT_FALSE(below(&early, &late));
    EXPECT_FALSE(below(&early, &early));
    // The set sorts from worst to best, so the block to try first is at rbegin: most work, then
    // earliest arrival.
    CandidateSet set{&low, &high, &early, &late};
    EXPECT_EQ(*set.rbegin(), &early);

    // Work compares as a number: one more in a higher limb outweighs all
    // lower limbs full, either way round.
    CBlockIndex wide, narrow;
    // The narrow value is 2^160 - 1, with all 160 low bits set. Comparing from the low end, or
    // limb by limb without regard to rank, would put it above 2^160.
    wide.nChainWork = arith_uint256(1) << 160;
    narrow.nChainWork = (arith_uint256(1) << 160) - 1;
    EXPECT_TRUE(below(&narrow, &wide));
    EXPECT_FALSE(below(&wide, &narrow));
    // At equal work and arrival the higher address orders below.
    CBlockIndex twins[2];
    // The twins are elements of one array so that their addresses have a defined order, with
    // twins[1] the higher. Without this last tie-break the set would treat two distinct blocks as
    // duplicates and drop one.
    twins[0].nChainWork = twins[1].nChainWork = wide.nChainWork;
    EXPECT_TRUE(below(&twins[1], &twins[0]));
    EXPECT_FALSE(below(&twins[0], &twins[1]));
}

// --- Block-index entries ---

TEST_F(Chainstates, HeaderEntersTheIndexOnce) {
    LOCK(cs_main);
    const BlockHeader genesis = HeaderOn(uint256(), TIME);
    CBlockIndex* entry = blockman.AddHeaderToIndex(genesis);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetBlockHash(), genesis.GetHash());
    EXPECT_EQ(entry->nHeight, 0);
    EXPECT_EQ(entry->pprev, nullptr);
    EXPECT_EQ(entry->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TREE);
    EXPECT_EQ(entry->nChainWork, BlockWork(*entry));
    EXPECT_EQ(g_best_header, entry);
    EXPECT_EQ(g_dirty_block_index.count(entry), 1u);

    // Clearing the dirty set and planting a status bit makes a repeated add visible: it must
    // neither mark the entry dirty nor reset what was learned since.
    g_dirty_block_index.clear();
    entry->nStatus |= BLOCK_HAVE_DATA;
    EXPECT_EQ(blockman.AddHeaderToIndex(genesis), entry);
    EXPECT_EQ(blockman.m_block_index.size(), 1u);
    EXPECT_TRUE(g_dirty_block_index.empty());
    EXPECT_TRUE(entry->nStatus & BLOCK_HAVE_DATA);

    // A child: parent, height, skip pointer, time and work follow.
    const BlockHeader child_header = HeaderOn(genesis.GetHash(), TIME - 5, 1);
    CBlockIndex* child = blockman.AddHeaderToIndex(child_header);
    EXPECT_EQ(child->pprev, entry);
    EXPECT_EQ(child->nHeight, 1);
    EXPECT_EQ(child->nMaxTime, TIME);
    EXPECT_EQ(child->nChainWork, entry->nChainWork + BlockWork(*child));
    EXPECT_EQ(g_best_header, child);

    // An unknown parent gives height 0 and no parent.
    CBlockIndex* orphan =
        blockman.AddHeaderToIndex(HeaderOn(HeaderOn(uint256(), 1, 5).GetHash(), TIME, 2));
    EXPECT_EQ(orphan->nHeight, 0);
    EXPECT_EQ(orphan->pprev, nullptr);
    EXPECT_EQ(g_best_header, child);
}

TEST_F(Chainstates, FailedHeaderKeepsItsFailure) {
    LOCK(cs_main);
    const BlockHeader header = HeaderOn(uint256(), TIME);
    CBlockIndex* entry = blockman.EntryForHash(header.GetHash());
    entry->nStatus = BLOCK_FAILED_VALID;
    // The loader's bare entry is taken over as it is.
    EXPECT_EQ(blockman.AddHeaderToIndex(header), entry);
    // The whole status is compared, not just the failure bit, so raising the entry to
    // BLOCK_VALID_TREE on the way would fail here.
    EXPECT_EQ(entry->nStatus, BLOCK_FAILED_VALID);
}

TEST_F(Chainstates, BareEntries) {
    LOCK(cs_main);
    // The null hash gets no entry. Any other hash creates one on first request, and later requests
    // return that same entry.
    EXPECT_EQ(blockman.EntryForHash(uint256()), nullptr);
    uint256 hash;
    hash.data()[3] = 3;
    CBlockIndex* entry = blockman.EntryForHash(hash);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->GetBlockHash(), hash);
    EXPECT_EQ(entry->nHeight, 0);
    EXPECT_EQ(entry->nStatus, 0u);
    EXPECT_EQ(blockman.EntryForHash(hash), entry);
    EXPECT_EQ(blockman.LookupBlockIndex(hash), entry);
}

TEST_F(Chainstates, DataWaitsForItsParentThenLinksInOrder) {
    LOCK(cs_main);
    Chainstate chainstate(pool, blockman);
    const std::vector<CBlockIndex*> e = AddHeaders(blockman, nullptr, 4);
    RecordData(chainstate, {e[0]}, Regtest());
    // Sequence numbers start at 1, which leaves 0 to mean that a block is not linked yet.
    EXPECT_EQ(e[0]->nSequenceId, 1);
    EXPECT_EQ(e[0]->nChainTx, 1u);

    // e[2] and e[3] arrive before e[1].
    RecordData(chainstate, {e[3], e[2]}, Regtest());
    for (CBlockIndex* waiting : {e[2], e[3]}) {
        EXPECT_EQ(waiting->nChainTx, 0u);
        EXPECT_EQ(waiting->nSequenceId, 0);
        EXPECT_TRUE(waiting->nStatus & BLOCK_HAVE_DATA);
        EXPECT_EQ(waiting->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TRANSACTIONS);
        EXPECT_EQ(chainstate.setBlockIndexCandidates.count(waiting), 0u);
    }
    const auto& unlinked = blockman.m_blocks_unlinked;
    // The list is keyed by parent, so the key e[2] stands for the waiting e[3] and the key e[1]
    // for the waiting e[2].
    EXPECT_EQ(unlinked.count(e[2]), 1u);
    EXPECT_EQ(unlinked.count(e[1]), 1u);

    // The one missing block releases the whole chain. Numbers are given from parent to child, so
    // e[1], e[2] and e[3] get 2, 3 and 4 although e[3] arrived before the others.
    RecordData(chainstate, {e[1]}, Regtest());
    EXPECT_TRUE(unlinked.empty());
    for (int i = 1; i < 4; ++i) {
        EXPECT_EQ(e[i]->nSequenceId, i + 1) << i;
        EXPECT_EQ(e[i]->nChainTx, static_cast<uint32_t>(i + 1)) << i;
        EXPECT_EQ(chainstate.setBlockIndexCandidates.count(e[i]), 1u) << i;
    }
    EXPECT_EQ(*chainstate.setBlockIndexCandidates.rbegin(), e[3]);
    // Regtest applies the witness rules from the start.
    EXPECT_TRUE(e[3]->nStatus & BLOCK_WITNESS_DATA);
    EXPECT_EQ(e[3]->nFile, 0);
    EXPECT_EQ(e[3]->nDataPos, 8u);
}

TEST_F(Chainstates, LinkedBlockBelowTheTipIsNoCandidate) {
    LOCK(cs_main);
    Chainstate chainstate(pool, blockman);
    const std::vector<CBlockIndex*> main = AddHeaders(blockman, nullptr, 3);
    RecordData(chainstate, main, Regtest());
    chainstate.m_chain.SetTip(main[2]);
    // A fork off genesis with less work than the tip.
    const std::vector<CBlockIndex*> fork = AddHeaders(blockman, main[0], 1, 9);
    RecordData(chainstate, fork, Regtest());
    // A sequence number shows that the block was linked, so its absence from the candidates comes
    // from its work and not from a missing parent.
    EXPECT_NE(fork[0]->nSequenceId, 0);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(fork[0]), 0u);
    // One with as much work arriving later orders below the tip too.
    const std::vector<CBlockIndex*> equal = AddHeaders(blockman, main[1], 1, 8);
    RecordData(chainstate, equal, Regtest());
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(equal[0]), 0u);
    const std::vector<CBlockIndex*> better = AddHeaders(blockman, main[2], 1, 7);
    RecordData(chainstate, better, Regtest());
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(better[0]), 1u);
}

TEST_F(Chainstates, ForgettingDataMakesTheParentACandidateAgain) {
    LOCK(cs_main);
    Chainstate chainstate(pool, blockman);
    const std::vector<CBlockIndex*> e = AddHeaders(blockman, nullptr, 3);
    RecordData(chainstate, e, Regtest());
    chainstate.m_chain.SetTip(e[0]);
    // Taken out by hand so that its presence after the call can only come from ForgetBlockData.
    chainstate.setBlockIndexCandidates.erase(e[1]);
    e[2]->nStatus |= BLOCK_UNDO_STORED | BLOCK_FAILED_ANCESTOR;
    e[2]->nUndoPos = 40;
    g_dirty_block_index.clear();
    // Its child waits on it, as if its data had come first.
    CBlockIndex* child = AddHeaders(blockman, e[2], 1)[0];
    blockman.m_blocks_unlinked.emplace(e[2], child);
    // Pairs are parent then child. The pair (e[1], e[2]) has to go, as e[2] no longer has data to
    // link, while (e[2], child) stays because the child still waits for its parent.
    blockman.m_blocks_unlinked.emplace(e[1], e[2]);

    chainstate.ForgetBlockData(e[2]);
    EXPECT_FALSE(e[2]->nStatus & BLOCK_HAVE_DATA);
    EXPECT_FALSE(e[2]->nStatus & BLOCK_UNDO_STORED);
    EXPECT_EQ(e[2]->nStatus & BLOCK_VALID_MASK, BLOCK_VALID_TREE);
    // Failure and witness bits stay.
    EXPECT_TRUE(e[2]->nStatus & BLOCK_FAILED_ANCESTOR);
    EXPECT_TRUE(e[2]->nStatus & BLOCK_WITNESS_DATA);
    EXPECT_EQ(e[2]->nTx, 0u);
    EXPECT_EQ(e[2]->nChainTx, 0u);
    EXPECT_EQ(e[2]->nSequenceId, 0);
    EXPECT_EQ(e[2]->nDataPos, 0u);
    EXPECT_EQ(e[2]->nUndoPos, 0u);
    EXPECT_EQ(g_dirty_block_index.count(e[2]), 1u);
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(e[2]), 0u);
    // The parent still has its data and more work than the tip e[0], so it is the best block left
    // on this branch.
    EXPECT_EQ(chainstate.setBlockIndexCandidates.count(e[1]), 1u);
    // Only the pairs naming it as the child go.
    EXPECT_EQ(blockman.m_blocks_unlinked.count(e[1]), 0u);
    EXPECT_EQ(blockman.m_blocks_unlinked.count(e[2]), 1u);
}

TEST_F(Chainstates, LocatorMeetsTheChain) {
    LOCK(cs_main);
    GlobalChainGuard global;
    // The lookup below is given a chain and a locator but no index, so the entries have to live in
    // the global manager's index and not in the fixture's.
    BlockManager& index = g_chainman.m_blockman;
    const std::vector<CBlockIndex*> main = AddHeaders(index, nullptr, 6);
    // A branch off height 2 and one that extends the tip.
    const std::vector<CBlockIndex*> side = AddHeaders(index, main[2], 3, 5);
    // These have heights 4 to 7 on top of main[3], beside main[4] and main[5], which are indexed
    // but lie outside the chain set below.
    const std::vector<CBlockIndex*> ahead = AddHeaders(index, main[3], 4, 6);
    CChain chain;
    chain.SetTip(main[3]);
    const uint256 unknown = HeaderOn(uint256(), 1, 77).GetHash();
    // Hashes are tried in order. A known block off the chain is passed over, as side[2] is, unless
    // it descends from the tip: ahead[3] at height 7 has main[3] as its ancestor at height 3, so
    // the tip is the answer before main[1] is reached. With no match the result is genesis.
    const struct {
        const char* name;
        std::vector<uint256> hashes;
        const CBlockIndex* expected;
    } cases[] = {
        {"first hash on the chain", {main[2]->GetBlockHash()}, main[2]},
        {"first hash on a side branch",
         {side[2]->GetBlockHash(), main[1]->GetBlockHash()},
         main[1]},
        {"first hash descending from the tip",
         {ahead[3]->GetBlockHash(), main[1]->GetBlockHash()},
         main[3]},
        {"unknown hashes skipped", {unknown, main[3]->GetBlockHash()}, main[3]},
        {"nothing matches", {unknown, side[0]->GetBlockHash()}, main[0]},
        {"empty locator", {}, main[0]},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FindLocatorForkInChain(chain, CBlockLocator(c.hashes)), c.expected) << c.name;
    }
    CChain empty;
    // An empty chain has no genesis to fall back on, so callers must expect null.
    EXPECT_EQ(FindLocatorForkInChain(empty, CBlockLocator({unknown})), nullptr);
}

TEST_F(Chainstates, HeightAfterTheViewsBestBlock) {
    LOCK(cs_main);
    GlobalChainGuard global;
    const std::vector<CBlockIndex*> main = AddHeaders(g_chainman.m_blockman, nullptr, 5);
    CCoinsView base;
    CCoinsViewCache view(&base);
    // The height comes from looking up the view's best block in the global index: main[4] has
    // height 4, so the next is 5. The view needs no coins for this.
    view.SetBestBlock(main[4]->GetBlockHash());
    EXPECT_EQ(NextHeightAfterViewTip(view), 5);
    EXPECT_EQ(FindBlockIndexByHash(main[2]->GetBlockHash()), main[2]);
    EXPECT_EQ(FindBlockIndexByHash(uint256()), nullptr);
}

}  // namespace
