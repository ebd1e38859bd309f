// Block-index entries and chains: skip heights, the ancestor search and
// the fork searches against their naive forms, locators, median time past,
// block work, time-equivalent work and the chain queries.
#include <chain.h>
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <random.h>

#include <cstdint>
#include <limits>
#include <map>
#include <vector>

using testlib::IndexTree;

namespace {

// Walks pprev one entry at a time, as the yardstick for GetAncestor. A height below 0 or above the
// entry's own gives null, so both forms agree on bad input too; the entry itself must not be null.
const CBlockIndex* NaiveAncestor(const CBlockIndex* index, int height) {
    if (height < 0 || height > index->nHeight) return nullptr;
    while (index->nHeight > height) index = index->pprev;
    return index;
}

// Brings the higher entry down to the other's height, then steps both back together until they
// meet. Neither argument may be null.
const CBlockIndex* NaiveSharedAncestor(const CBlockIndex* a, const CBlockIndex* b) {
    while (a->nHeight > b->nHeight) a = a->pprev;
    while (b->nHeight > a->nHeight) b = b->pprev;
    // Equal heights matter here: both sides reach genesis in the same step, so two entries of one
    // tree meet there at the latest and neither runs past it alone.
    while (a != b) {
        a = a->pprev;
        b = b->pprev;
    }
    return a;
}

// Returns the first entry, going back from the given one, that the chain holds in the slot of its
// height. A null entry, or an empty chain, gives null.
const CBlockIndex* NaiveForkPoint(const CChain& chain, const CBlockIndex* index) {
    for (; index != nullptr; index = index->pprev) {
        if (index->nHeight <= chain.Height() && chain.AtHeight(index->nHeight) == index) {
            return index;
        }
    }
    return nullptr;
}

std::vector<int> LocatorHeights(const CBlockLocator& locator,
                                const std::map<uint256, int>& height_of) {
    std::vector<int> heights;
    // at() throws for a hash the map does not know, so a stray locator entry fails the test
    // instead of passing as height 0.
    for (const uint256& hash : locator.vHave) heights.push_back(height_of.at(hash));
    return heights;
}

// The listed pairs follow one pattern. An even height loses its lowest set bit: 14 (1110) gives 12
// (1100). An odd height above 1 loses the two lowest set bits of height minus one, then gains 1:
// 15 goes 14, 12, 8 and lands on 9.
TEST(SkipHeight, KnownHeights) {
    const std::pair<int, int> cases[] = {{0, 0},   {1, 0},  {2, 0},  {3, 1},      {4, 0},
                                         {5, 1},   {6, 4},  {7, 1},  {8, 0},      {12, 8},
                                         {14, 12}, {15, 9}, {16, 0}, {1023, 1017}};
    for (const auto& [height, skip] : cases) EXPECT_EQ(SkipHeight(height), skip) << height;
    // Every skip lands strictly below its height.
    for (int h = 1; h < 5000; ++h) EXPECT_LT(SkipHeight(h), h) << h;
}

// Random trees: most entries extend a recent one, some fork far back.
TEST(BlockIndexTree, AncestorAndForkSearchesEqualTheirNaiveForms) {
    // The generator is deterministic, so a failing tree comes out the same on the next run.
    FastRng rng(true);
    IndexTree tree;
    std::vector<CBlockIndex*> entries;
    entries.push_back(tree.Add(nullptr, 1000));
    for (int i = 1; i < 10000; ++i) {
        // Eight draws in ten pick a parent among the last four entries, which grows long branches;
        // the rest pick any entry, which makes the deep forks. The min keeps the subtraction in
        // range while fewer than four entries exist: with one entry the draw is 0 and the pick is
        // index 0.
        const size_t pick =
            rng.NextBelow(10) < 8
                ? entries.size() - 1 - rng.NextBelow(std::min<size_t>(entries.size(), 4))
                : rng.NextBelow(entries.size());
        entries.push_back(tree.Add(entries[pick], 1000 + i));
    }

    for (const CBlockIndex* entry : entries) {
        // The pointer set at linking is the ancestor at the skip height.
        if (entry->pprev) {
            // Checked on its own because a wrong skip pointer could still lead some searches to
            // the right ancestor. Genesis has no parent and is left out.
            ASSERT_EQ(entry->pskip, NaiveAncestor(entry, SkipHeight(entry->nHeight)));
        }
        for (int q = 0; q < 8; ++q) {
            // The draw covers -1 to nHeight + 1, one step beyond the valid range on both sides, so
            // the null answers are compared as well; for genesis that is -1, 0 and 1.
            const int height = static_cast<int>(rng.NextBelow(entry->nHeight + 3)) - 1;
            ASSERT_EQ(entry->GetAncestor(height), NaiveAncestor(entry, height))
                << entry->nHeight << " " << height;
        }
        EXPECT_EQ(entry->GetAncestor(entry->nHeight), entry);
        EXPECT_EQ(entry->GetAncestor(-1), nullptr);
        EXPECT_EQ(entry->GetAncestor(entry->nHeight + 1), nullptr);
    }

    CChain chain;
    for (int round = 0; round < 20; ++round) {
        // The same chain object is moved from tip to tip without being emptied, so slots left over
        // from a longer or different branch would show up as wrong fork points below.
        chain.SetTip(entries[rng.NextBelow(entries.size())]);
        for (int q = 0; q < 200; ++q) {
            const CBlockIndex* a = entries[rng.NextBelow(entries.size())];
            const CBlockIndex* b = entries[rng.NextBelow(entries.size())];
            ASSERT_EQ(LastSharedAncestor(a, b), NaiveSharedAncestor(a, b));
            // The entry may be on the chain, above its tip or on a side branch; the naive walk
            // covers all three cases.
            ASSERT_EQ(chain.FindForkPoint(a), NaiveForkPoint(chain, a));
        }
    }
}

TEST(BlockIndexTree, AncestorFromConstEntry) {
    IndexTree tree;
    const CBlockIndex* tip = tree.Extend(nullptr, 100, 1000);
    // A hundred entries reach from height 0 to 99, so 37 lies well inside. The search starts from
    // a pointer to const and must compile that way.
    const CBlockIndex* at37 = tip->GetAncestor(37);
    ASSERT_NE(at37, nullptr);
    EXPECT_EQ(at37->nHeight, 37);
}

class LocatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        tip = tree.Extend(nullptr, 101, 1000);
        // The index doubles as the height only because the tree is still one unbranched line,
        // added from genesis up. Forks that a test adds later are not in this map.
        for (size_t i = 0; i < tree.Size(); ++i) height_of[tree.At(i).GetBlockHash()] = i;
        chain.SetTip(tip);
    }
    IndexTree tree;
    CBlockIndex* tip = nullptr;
    CChain chain;
    std::map<uint256, int> height_of;
};

TEST_F(LocatorTest, DenseThenExponentialThenGenesis) {
    // Eleven single steps lead from 100 to 89, then the step doubles: 2, 4, 8, 16 and 32 give 87,
    // 83, 75, 59 and 27. The next step of 64 would go below zero, so the list ends with genesis.
    EXPECT_EQ(
        LocatorHeights(chain.MakeLocator(), height_of),
        (std::vector<int>{100, 99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 87, 83, 75, 59, 27, 0}));
    // From height 11 the eleven single steps end exactly on genesis, which must appear once and
    // not be added again.
    EXPECT_EQ(LocatorHeights(chain.MakeLocator(tip->GetAncestor(11)), height_of),
              (std::vector<int>{11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(LocatorHeights(chain.MakeLocator(chain.Genesis()), height_of), (std::vector<int>{0}));
}

TEST_F(LocatorTest, EntryOffTheChainWalksItsOwnAncestors) {
    // A fork from height 50, twenty blocks long; the chain stays on the main branch.
    CBlockIndex* fork = tree.Extend(tip->GetAncestor(50), 20, 5000);
    // The fork covers heights 51 to 70 and the chain holds other entries at 51 to 70. Taking
    // hashes from the chain by height alone would give the wrong branch for all heights above 50.
    const CBlockLocator locator = chain.MakeLocator(fork);
    // Heights 70 .. 59, 57 and 53 are on the fork, 45, 29 and 0 shared.
    ASSERT_EQ(locator.vHave.size(), 17U);
    // Hashes are compared directly because the fixture's height map was filled before the fork
    // existed. Positions 0 to 11 are heights 70 to 59, and position 14 is 53 - 8 = 45, below the
    // fork.
    EXPECT_EQ(locator.vHave.front(), fork->GetBlockHash());
    EXPECT_EQ(locator.vHave[11], fork->GetAncestor(59)->GetBlockHash());
    EXPECT_EQ(locator.vHave[12], fork->GetAncestor(57)->GetBlockHash());
    EXPECT_EQ(locator.vHave[13], fork->GetAncestor(53)->GetBlockHash());
    EXPECT_EQ(locator.vHave[14], tip->GetAncestor(45)->GetBlockHash());
    EXPECT_EQ(locator.vHave.back(), chain.Genesis()->GetBlockHash());
}

TEST(CChainTest, EmptyChain) {
    CChain chain;
    EXPECT_EQ(chain.Tip(), nullptr);
    EXPECT_EQ(chain.Genesis(), nullptr);
    EXPECT_EQ(chain.Height(), -1);
    EXPECT_EQ(chain.AtHeight(0), nullptr);
    EXPECT_TRUE(chain.MakeLocator().IsNull());
    EXPECT_EQ(chain.FindForkPoint(nullptr), nullptr);
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 5, 1000);
    // The entry has height 4 while the chain has no slots at all, so the lookup has to cope with a
    // height out of range.
    EXPECT_FALSE(chain.Contains(tip));
    EXPECT_EQ(chain.FindForkPoint(tip), nullptr);
    // Time 0 and height 0 would accept any block, so null here can only come from the chain being
    // empty.
    EXPECT_EQ(chain.FirstBlockWithTimeAndHeight(0, 0), nullptr);
}

TEST(CChainTest, QueriesOnAndOffTheChain) {
    IndexTree tree;
    CBlockIndex* main_tip = tree.Extend(nullptr, 30, 1000);
    CBlockIndex* side_tip = tree.Extend(main_tip->GetAncestor(19), 5, 9000);
    CChain chain;
    // The main branch goes up to height 29 and the side branch covers 20 to 24. With the tip at
    // 25, main entries 26 to 29 are known to the tree but not on the chain.
    chain.SetTip(main_tip->GetAncestor(25));

    EXPECT_EQ(chain.Height(), 25);
    EXPECT_TRUE(chain.Contains(main_tip->GetAncestor(7)));
    EXPECT_FALSE(chain.Contains(main_tip));
    // Height 24 is within the chain, but its slot holds the main branch's entry, so membership
    // must compare the entry and not just the height.
    EXPECT_FALSE(chain.Contains(side_tip));
    EXPECT_FALSE(chain.Contains(nullptr));

    // Fork point: on the chain it is the entry itself, above the tip on the
    // same branch the tip, on a side branch where it leaves.
    EXPECT_EQ(chain.FindForkPoint(main_tip->GetAncestor(12)), main_tip->GetAncestor(12));
    EXPECT_EQ(chain.FindForkPoint(main_tip), chain.Tip());
    EXPECT_EQ(chain.FindForkPoint(side_tip), main_tip->GetAncestor(19));

    EXPECT_EQ(chain.Successor(main_tip->GetAncestor(3)), main_tip->GetAncestor(4));
    EXPECT_EQ(chain.Successor(chain.Tip()), nullptr);
    // A block at height 25 exists on the chain, yet it does not build on this entry, so it must
    // not be returned.
    EXPECT_EQ(chain.Successor(side_tip), nullptr);

    // Moving the tip to the side branch rewrites only the slots above the fork.
    CBlockIndex* const kept = chain.AtHeight(19);
    // The new tip is one lower than the old one: slots 20 to 24 change branch and slot 25 has to
    // disappear, or a stale main-branch block would remain above the tip.
    chain.SetTip(side_tip);
    EXPECT_EQ(chain.Height(), 24);
    EXPECT_EQ(chain.AtHeight(19), kept);
    EXPECT_EQ(chain.AtHeight(20), side_tip->GetAncestor(20));
    EXPECT_EQ(chain.AtHeight(25), nullptr);
    chain.SetTip(nullptr);
    EXPECT_EQ(chain.Height(), -1);
}

TEST(CChainTest, FirstBlockWithTimeAndHeight) {
    IndexTree tree;
    // Times go back and forth; nMaxTime does not.
    const uint32_t times[] = {100, 300, 200, 200, 500, 400, 600};
    // Starting from null makes the first Add create genesis, so an entry's height equals its
    // position in the list.
    CBlockIndex* tip = nullptr;
    for (uint32_t t : times) tip = tree.Add(tip, t);
    CChain chain;
    chain.SetTip(tip);

    const struct {
        int64_t time;
        int height;
        int expected;  // -1: none
    } cases[] = {
        {0, 0, 0}, {100, 0, 0}, {101, 0, 1}, {250, 0, 1},  {300, 0, 1}, {301, 0, 4}, {450, 0, 4},
        {0, 5, 5}, {500, 2, 4}, {600, 0, 6}, {601, 0, -1}, {0, 7, -1},  {-5, 3, 3},
    };
    // The running maximum of the times is 100, 300, 300, 300, 500, 500, 600, and the answer is the
    // first height at or above the wanted one where it reaches the wanted time. Time 301 skips
    // heights 1 to 3 and finds 4; height 5 with time 0 gives 5, although its own time is only 400.
    // Time 601 and height 7 lie past the end, and time -5 must not turn into a huge unsigned
    // value.
    for (const auto& c : cases) {
        const CBlockIndex* found = chain.FirstBlockWithTimeAndHeight(c.time, c.height);
        if (c.expected < 0) {
            EXPECT_EQ(found, nullptr) << c.time << " " << c.height;
        } else {
            ASSERT_NE(found, nullptr) << c.time << " " << c.height;
            EXPECT_EQ(found->nHeight, c.expected) << c.time << " " << c.height;
        }
    }
}

// The times of the entry and its nearest ancestors, eleven at most, are sorted and the element at
// count / 2 is taken, so an even count gives the upper of the two middle values: 10, 20, 30, 40
// gives 30. In the last case the window holds six 5s and five 1s, so position 5 is still a 5.
TEST(BlockIndexEntry, MedianPastTime) {
    const struct {
        std::vector<uint32_t> times;  // genesis first
        int64_t median;
    } cases[] = {
        {{1000}, 1000},
        {{1000, 900}, 1000},
        {{900, 1000}, 1000},
        {{10, 30, 20}, 20},
        {{10, 20, 30, 40}, 30},
        // Only the entry and ten ancestors count: the leading 1 and 2 drop out.
        {{1, 2, 50, 40, 30, 20, 10, 60, 70, 80, 90, 100, 110}, 60},
        {{5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 1, 1, 1, 1, 1}, 5},
    };
    for (const auto& c : cases) {
        IndexTree tree;
        CBlockIndex* tip = nullptr;
        for (uint32_t t : c.times) tip = tree.Add(tip, t);
        EXPECT_EQ(tip->MedianPastTime(), c.median) << c.times.size();
    }
}

// Work is 2^256 / (target + 1), rounded down. For 0x1e0ffff0 the target is 0x0ffff0 * 2^216, which
// gives 2^36 / 0xffff, or 0x100010. Targets that are negative, zero or too large count as no work
// instead of failing. 0x22000100 is the closest overflow: 0x100 * 2^248 is exactly 2^256.
TEST(BlockIndexEntry, BlockWorkOfCompactTargets) {
    const struct {
        uint32_t bits;
        uint64_t work;
    } cases[] = {
        {0x207fffff, 2},
        {0x1e0ffff0, 0x100010},
        {0x1e0fffff, 0x100001},
        {0x1d00ffff, 0x100010001},
        // The sign bit with a mantissa: negative.
        {0x1e8ffff0, 0},
        {0x04923456, 0},
        // A zero mantissa.
        {0x1e000000, 0},
        {0x00000000, 0},
        // Overflowing 256 bits.
        {0xff123456, 0},
        {0x22000100, 0},
    };
    for (const auto& c : cases) {
        CBlockIndex entry;
        entry.nBits = c.bits;
        EXPECT_EQ(BlockWork(entry), arith_uint256(c.work)) << std::hex << c.bits;
    }
    // The hardest target, 1: 2^256 / 2.
    CBlockIndex one;
    // Size 1 keeps only the top byte of the mantissa 0x010000, so the target is 1 and the divisor
    // is 2.
    one.nBits = 0x01010000;
    EXPECT_EQ(BlockWork(one), arith_uint256(1) << 255);
}

TEST(BlockIndexEntry, ProofEquivalentSecondsIsSignedAndSaturates) {
    Consensus::Params params;
    params.nBlockSpacing = 150;
    IndexTree tree;
    CBlockIndex* tip = tree.Extend(nullptr, 11, 1000, 150, 0x1e0ffff0);
    const CBlockIndex& from = *tip->GetAncestor(4);
    // Heights 10 and 4 are six equally hard blocks apart, and 6 * 150 = 900. Swapping the two ends
    // changes only the sign.
    EXPECT_EQ(BlockProofEquivalentSeconds(*tip, from, *tip, params), 900);
    EXPECT_EQ(BlockProofEquivalentSeconds(from, *tip, *tip, params), -900);
    EXPECT_EQ(BlockProofEquivalentSeconds(*tip, *tip, *tip, params), 0);

    CBlockIndex huge;
    // The result would be about 2^200 / 2 * 150 seconds, far beyond 64 bits, because a block at
    // the easiest target counts as work 2.
    huge.nChainWork = arith_uint256(1) << 200;
    CBlockIndex easy;
    easy.nBits = 0x207fffff;
    const int64_t max = std::numeric_limits<int64_t>::max();
    EXPECT_EQ(BlockProofEquivalentSeconds(huge, from, easy, params), max);
    // The lower bound is -max, one above the smallest int64_t, so both directions saturate at the
    // same magnitude.
    EXPECT_EQ(BlockProofEquivalentSeconds(from, huge, easy, params), -max);
}

TEST(BlockIndexEntry, HeaderRebuiltFromTheEntry) {
    BlockHeader header;
    header.nVersion = 0x20000004;
    header.hashMerkleRoot = uint256S("0x1234");
    header.nTime = 1700000000;
    header.nBits = 0x1e0ffff0;
    header.nNonce = 77;
    CBlockIndex genesis(header);
    const uint256 genesis_hash = uint256S("0xabcdef");
    // The entry keeps a pointer to its hash, so the hash variable has to outlive it. The value is
    // made up and differs from the header's real hash, which shows below that a child takes its
    // parent's hash through this pointer and does not recompute it.
    genesis.phashBlock = &genesis_hash;
    const BlockHeader back = genesis.ToBlockHeader();
    EXPECT_TRUE(back.hashPrevBlock.IsNull());
    // Equal hashes cover all header fields in one comparison.
    EXPECT_EQ(back.GetHash(), header.GetHash());

    // The source header has a null previous hash, so the right value in the rebuilt one can only
    // come from pprev.
    CBlockIndex child(header);
    child.pprev = &genesis;
    const BlockHeader child_header = child.ToBlockHeader();
    EXPECT_EQ(child_header.hashPrevBlock, genesis_hash);
    EXPECT_EQ(child_header.nNonce, 77U);
    EXPECT_EQ(child_header.nVersion, 0x20000004);
}

TEST(BlockIndexEntry, ValidityLevelsAndFailureBits) {
    LOCK(cs_main);
    // A status meets the level asked for when its own level is at least as high and no failure bit
    // is set. Stored data does not lift a tree-level entry to transactions, either failure bit
    // overrides even the highest level, and the storage flags in high bits must not disturb the
    // comparison.
    const struct {
        uint32_t status;
        uint32_t level;
        bool valid;
    } cases[] = {
        {BLOCK_VALID_TRANSACTIONS, BLOCK_VALID_TRANSACTIONS, true},
        {BLOCK_VALID_TREE | BLOCK_HAVE_DATA, BLOCK_VALID_TRANSACTIONS, false},
        {BLOCK_VALID_SCRIPTS_DONE | BLOCK_UNDO_STORED, BLOCK_VALID_CHAIN, true},
        {BLOCK_VALID_SCRIPTS_DONE | BLOCK_FAILED_VALID, BLOCK_VALID_HEADER, false},
        {BLOCK_VALID_SCRIPTS_DONE | BLOCK_FAILED_ANCESTOR, BLOCK_VALID_HEADER, false},
        {BLOCK_VALID_HEADER | BLOCK_WITNESS_DATA | BLOCK_MWEB_STORED, BLOCK_VALID_HEADER, true},
    };
    for (const auto& c : cases) {
        CBlockIndex entry;
        entry.nStatus = c.status;
        EXPECT_EQ(entry.IsValid(c.level), c.valid) << std::hex << c.status;
    }
    // These literals pin the numeric values, so renumbering the flags fails here even if the code
    // stays consistent with itself.
    EXPECT_EQ(BLOCK_FAILED_MASK, 0x60U);
    EXPECT_EQ(BLOCK_MWEB_STORED, 0x10000000U);
}

}  // namespace
