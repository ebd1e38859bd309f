// Merkle mountain ranges: node arithmetic, leaf and parent hashes, roots of
// small trees built by hand, the in-memory MMR, bit sets and leaf-set work.
#include <gtest/gtest.h>
#include <mw/crypto/Hasher.h>
#include <mw/mmr/BitSet.h>
#include <mw/mmr/Index.h>
#include <mw/mmr/LeafIndex.h>
#include <mw/mmr/MMRUtil.h>
#include <mw/mmr/MemMMR.h>

#include "lib/hex.h"
#include "mw/mw_test_util.h"

using mmr::Index;
using mmr::LeafIndex;
using testlib::FromHex;

namespace {

// The first byte differs for each i, so no two leaves share data. LeafData(3) is {3, 9, 0x5a}.
std::vector<uint8_t> LeafData(uint8_t i) { return {i, static_cast<uint8_t>(i * 3), 0x5a}; }

// Builds the tree through AddLeaf, taking each index from the tree itself so that leaves arrive in
// order. The data depends only on the leaf number, so two trees of equal size have equal roots.
MemMMR MMROf(uint64_t num_leaves) {
    MemMMR mmr;
    for (uint64_t i = 0; i < num_leaves; ++i) {
        mmr.AddLeaf(mmr::Leaf::Create(mmr.NextLeafIndex(), LeafData(static_cast<uint8_t>(i))));
    }
    return mmr;
}

// Gives the hash that leaf has in any MMROf tree large enough to hold it, computed without
// building one.
mw::Hash LeafHash(uint64_t leaf) {
    return mmr::HashLeaf(LeafIndex::ForLeaf(leaf), LeafData(static_cast<uint8_t>(leaf)));
}

// Character i becomes bit i, so the strings in the tables read from the lowest leaf or position
// upwards. TextOf is the inverse.
BitSet BitsOf(const std::string& bits) {
    BitSet set(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) set.set(i, bits[i] == '1');
    return set;
}

std::string TextOf(const BitSet& set) {
    std::string text;
    for (uint64_t i = 0; i < set.size(); ++i) text += set.test(i) ? '1' : '0';
    return text;
}

std::vector<uint64_t> PositionsOf(const std::vector<Index>& nodes) {
    std::vector<uint64_t> positions;
    for (const Index& node : nodes) positions.push_back(node.GetPosition());
    return positions;
}

}  // namespace

// Positions number nodes in the order they are created: a parent follows directly after its right
// child. Position 2 joins leaves 0 and 1, 6 joins four leaves and 14 joins eight.
TEST(MwMmr, NodeArithmetic) {
    const uint64_t heights[] = {0, 0, 1, 0, 0, 1, 2, 0, 0, 1, 0, 0, 1, 2, 3};
    for (uint64_t p = 0; p < std::size(heights); ++p) {
        EXPECT_EQ(Index::HeightOf(p), heights[p]) << p;
    }

    struct LeafCase {
        uint64_t position, leaf;
    };
    // Leaf n sits at 2n minus the number of one bits in n, because completed parents take up
    // positions in between. Leaf 6 is 110 in binary, giving 12 - 2 = 10.
    for (const LeafCase& c : {LeafCase{0, 0}, {1, 1}, {3, 2}, {4, 3}, {7, 4}, {8, 5}, {10, 6}}) {
        EXPECT_EQ(Index::LeafNumberOf(c.position), c.leaf) << c.position;
        EXPECT_EQ(LeafIndex::ForLeaf(c.leaf).GetPosition(), c.position) << c.leaf;
        EXPECT_EQ(Index::AtPosition(c.position).LeafNumber(), c.leaf) << c.position;
    }

    struct Pair {
        uint64_t left, right;
    };
    // A node of height h has its sibling 2^(h+1) - 1 positions away, and the parent comes right
    // after the right child. Node 2 has height 1, so its sibling is 2 + 3 = 5 and their parent is
    // 6.
    for (const Pair& c : {Pair{0, 1}, {2, 5}, {6, 13}, {7, 8}, {9, 12}}) {
        const Index left = Index::AtPosition(c.left), right = Index::AtPosition(c.right);
        EXPECT_EQ(left.Sibling(), right) << c.left;
        EXPECT_EQ(right.Sibling(), left) << c.right;
        EXPECT_EQ(left.Parent(), right.Parent()) << c.left;
        EXPECT_EQ(left.Parent().LeftChild(), left) << c.left;
        EXPECT_EQ(right.Parent().RightChild(), right) << c.right;
    }
    EXPECT_EQ(Index::AtPosition(0).Parent(), Index(2, 1));
    EXPECT_EQ(Index::AtPosition(2).Parent(), Index(6, 2));
    EXPECT_EQ(Index::AtPosition(13).Parent(), Index(14, 3));
}

// The size splits into perfect trees of falling size, each ending in its peak. Size 25 is 15 + 7 +
// 3, which puts the peaks at 14, 21 and 24.
TEST(MwMmr, PeakPositions) {
    struct Case {
        uint64_t size;
        std::vector<uint64_t> peaks;
    };
    const Case cases[] = {
        {0, {}},      {1, {0}},         {3, {2}},   {4, {2, 3}},    {7, {6}},
        {10, {6, 9}}, {11, {6, 9, 10}}, {15, {14}}, {22, {14, 21}}, {25, {14, 21, 24}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PositionsOf(MMRUtil::PeakPositions(c.size)), c.peaks) << c.size;
    }
    // No two peaks may have the same height. Size 5 would need 3 + 1 + 1, so nodes are left over
    // and the assertion fires.
    for (uint64_t bad_size : {2, 5, 9}) {
        EXPECT_DEATH(MMRUtil::PeakPositions(bad_size), "numLeft == 0") << bad_size;
    }
}

// The byte layouts of both hashes, written out independently.
TEST(MwMmr, LeafAndParentHashLayout) {
    // The layout is the position as 8 little-endian bytes, the data length, then the data. Empty
    // data still contributes its zero length byte.
    EXPECT_EQ(mmr::HashLeaf(LeafIndex::ForLeaf(0), {}),
              Blake3OfBytes(FromHex("0000000000000000 00")));
    // Leaf 5 sits at position 8: the position is hashed, not the number.
    EXPECT_EQ(mmr::HashLeaf(LeafIndex::ForLeaf(5), {0xaa, 0xbb, 0xcc}),
              Blake3OfBytes(FromHex("0800000000000000 03 aabbcc")));
    // Equal data at different places must not give equal hashes.
    EXPECT_NE(mmr::HashLeaf(LeafIndex::ForLeaf(1), {0xaa}),
              mmr::HashLeaf(LeafIndex::ForLeaf(2), {0xaa}));

    const mw::Hash left = mwtest::Id(0x11), right = mwtest::Id(0x22);
    // A parent hashes its position, 0x106 as 06 01 and six zero bytes, then the left and right
    // hashes without any length.
    const std::vector<uint8_t> parent_bytes =
        mwtest::Concat({FromHex("0601000000000000"), left.ToVector(), right.ToVector()});
    EXPECT_EQ(mmr::HashParent(Index(0x106, 7), left, right), Blake3OfBytes(parent_bytes));
    // The height is not hashed.
    EXPECT_EQ(mmr::HashParent(Index(0x106, 0), left, right), Blake3OfBytes(parent_bytes));
}

// Roots of small trees rebuilt by hand from the leaf hashes.
TEST(MwMmr, RootsOfSmallTrees) {
    using mmr::HashParent;
    const mw::Hash h0 = LeafHash(0), h1 = LeafHash(1), h2 = LeafHash(2), h3 = LeafHash(3),
                   h4 = LeafHash(4), h5 = LeafHash(5), h6 = LeafHash(6);
    // Each parent is hashed at its own position, so p5 differs from a parent of the same children
    // placed elsewhere.
    const mw::Hash p2 = HashParent(Index(2, 1), h0, h1);
    const mw::Hash p5 = HashParent(Index(5, 1), h2, h3);
    const mw::Hash p6 = HashParent(Index(6, 2), p2, p5);
    const mw::Hash p9 = HashParent(Index(9, 1), h4, h5);

    struct Case {
        uint64_t leaves;
        uint64_t size;
        mw::Hash root;
    };
    // A tree with a single peak has that peak as its root, and an empty tree has the default hash.
    // With several peaks, the joining hashes use the node count as their position: 4 for three
    // leaves.
    const Case cases[] = {
        {0, 0, mw::Hash()},
        {1, 1, h0},
        {2, 3, p2},
        {3, 4, HashParent(Index(4, 0), p2, h2)},
        {4, 7, p6},
        {6, 10, HashParent(Index(10, 0), p6, p9)},
        // Three peaks: bagged right to left, each step at the MMR size.
        {7, 11, HashParent(Index(11, 0), p6, HashParent(Index(11, 0), p9, h6))},
    };
    for (const Case& c : cases) {
        const MemMMR mmr = MMROf(c.leaves);
        EXPECT_EQ(mmr.GetNumLeaves(), c.leaves);
        EXPECT_EQ(mmr.GetNumNodes(), c.size) << c.leaves;
        // The next leaf takes the first free position, which equals the node count.
        EXPECT_EQ(mmr.NextLeafIndex().GetPosition(), c.size) << c.leaves;
        EXPECT_EQ(mmr::RootFromPeaks(mmr), c.root) << c.leaves;
    }

    const MemMMR four = MMROf(4);
    EXPECT_EQ(four.GetHash(Index(6, 2)), p6);
    EXPECT_EQ(four.GetHash(Index::AtPosition(4)), h3);
    const mmr::Leaf leaf = four.GetLeaf(LeafIndex::ForLeaf(3));
    EXPECT_EQ(leaf.GetData(), LeafData(3));
    EXPECT_EQ(leaf.GetHash(), h3);
    EXPECT_EQ(leaf.GetLeafIndex().GetPosition(), 4u);
}

// Bagging starts at the rightmost peak and works left until the given one is included. From 10
// that is the peak alone, from 9 it joins 9 and 10, and from 6 it is the full root. Position 5 is
// no peak, so there is no result.
TEST(MwMmr, BagPeaksFrom) {
    const MemMMR mmr = MMROf(7);  // peaks 6, 9, 10
    EXPECT_EQ(MMRUtil::BagPeaksFrom(mmr, Index(10, 0)), mmr.GetHash(Index(10, 0)));
    EXPECT_EQ(MMRUtil::BagPeaksFrom(mmr, Index(9, 1)),
              mmr::HashParent(Index(11, 0), mmr.GetHash(Index(9, 1)), mmr.GetHash(Index(10, 0))));
    EXPECT_EQ(MMRUtil::BagPeaksFrom(mmr, Index(6, 2)), mmr::RootFromPeaks(mmr));
    EXPECT_EQ(MMRUtil::BagPeaksFrom(mmr, Index(5, 1)), std::nullopt);
    EXPECT_EQ(MMRUtil::BagPeaksFrom(MemMMR(), Index(0, 0)), std::nullopt);
}

TEST(MwMmr, RewindAddAndBatchWrite) {
    MemMMR mmr = MMROf(3);
    const mw::Hash root_of_two = mmr::RootFromPeaks(MMROf(2));
    const mw::Hash root_of_three = mmr::RootFromPeaks(mmr);

    mmr.Rewind(3);
    EXPECT_EQ(mmr::RootFromPeaks(mmr), root_of_three);
    // A batch without leaves changes nothing, even though its first index is 0: it does not cut
    // the tree back to that leaf.
    mmr.BatchWrite(0, LeafIndex::ForLeaf(0), {}, nullptr);
    EXPECT_EQ(mmr::RootFromPeaks(mmr), root_of_three);

    // Dropping leaf 2 removes just position 3, since that leaf had no parent yet. The peak over
    // leaves 0 and 1 is then the root again.
    mmr.Rewind(2);
    EXPECT_EQ(mmr.GetNumLeaves(), 2u);
    EXPECT_EQ(mmr.GetNumNodes(), 3u);
    EXPECT_EQ(mmr::RootFromPeaks(mmr), root_of_two);
    // Death tests run in a child process, so the tree here is unchanged afterwards. The patterns
    // match the text of the asserted conditions, so rewording those conditions means changing
    // these strings too.
    EXPECT_DEATH(mmr.GetHash(Index(3, 0)), "idx.GetPosition\\(\\) < m_hashes.size\\(\\)");
    EXPECT_DEATH(mmr.GetLeaf(LeafIndex::ForLeaf(2)), "leafIdx.Get\\(\\) < m_leaves.size\\(\\)");
    EXPECT_DEATH(mmr.Rewind(3), "numLeaves <= m_leaves.size\\(\\)");

    // Appending again after a rewind gives the same tree as before.
    mmr.AddLeaf(mmr::Leaf::Create(mmr.NextLeafIndex(), LeafData(2)));
    EXPECT_EQ(mmr::RootFromPeaks(mmr), root_of_three);

    mmr.Rewind(0);
    EXPECT_EQ(mmr.GetNumLeaves(), 0u);
    EXPECT_EQ(mmr.NextLeafIndex().GetPosition(), 0u);
    EXPECT_EQ(mmr::RootFromPeaks(mmr), mw::Hash());

    // Add stores an item's serialization as the leaf data.
    const mw::Hash item = mwtest::Id(0x42);
    const LeafIndex index = mmr.Add(item);
    EXPECT_EQ(index.Get(), 0u);
    EXPECT_EQ(mmr.GetLeaf(index).GetData(), item.ToVector());
    EXPECT_EQ(mmr.GetHash(Index(0, 0)), mmr::HashLeaf(index, item.ToVector()));
}

TEST(MwMmr, BitSetLayout) {
    struct Case {
        std::string bits;
        std::string serialized;
    };
    // The bytes are a byte count, then the bits packed highest first and padded with zeros. Nine
    // bits need two bytes, giving 02 80 80. The number of bits is not stored: one bit and eight
    // bits both start with 01.
    const Case cases[] = {
        {"", "00"},
        {"1", "0180"},
        {"10000001", "0181"},
        {"100000001", "028080"},
        {"0110000000000000000000000000000000001", "056000000008"},
    };
    for (const Case& c : cases) {
        const BitSet set = BitsOf(c.bits);
        EXPECT_EQ(testlib::ToHex(set.Serialized()), c.serialized) << c.bits;
        EXPECT_EQ(TextOf(set), c.bits);
    }

    // Growing bit by bit must give the same set as sizing it first. The string has 34 bits, so 33
    // is the last valid index and 34 trips the assertion.
    BitSet grown;
    for (char bit : std::string("1011001110001111000011111000001111")) grown.push_back(bit == '1');
    EXPECT_EQ(grown, BitsOf("1011001110001111000011111000001111"));
    EXPECT_EQ(grown.count(), 19u);
    EXPECT_DEATH(grown.test(34), "pos < m_num_bits");
}

TEST(MwMmr, SpentSubtreesAndCompaction) {
    // Unspent bits per leaf in, one bit per position out.
    struct Case {
        std::string unspent;
        // Marks the highest node of each fully spent subtree. With only leaf 3 unspent, these are
        // 2, over leaves 0 and 1, and leaf 2 itself at position 3.
        std::string spent_roots;
        // Marks the nodes below a spent root. The root itself stays, as its hash is still needed
        // to compute the nodes above it, so a lone spent leaf frees nothing.
        std::string removable;
    };
    // Results hold two bits per leaf, slightly more than the nodes in use: four leaves give 8 bits
    // for 7 nodes, and the spare ones stay 0.
    const Case cases[] = {
        {"", "", ""},
        {"001", "001000", "110000"},
        {"011", "100000", "000000"},
        {"0000", "00000010", "11111100"},
        {"0001", "00110000", "11000000"},
        {"1111", "00000000", "00000000"},
        // Leaves 4 and 5 spent: their parent (9) is a spent root.
        {"111100", "000000000100", "000000011000"},
    };
    for (const Case& c : cases) {
        const BitSet unspent = BitsOf(c.unspent);
        EXPECT_EQ(TextOf(MMRUtil::SpentSubtreeRoots(unspent)), c.spent_roots) << c.unspent;
        EXPECT_EQ(TextOf(MMRUtil::RemovablePositions(unspent.size(), unspent)), c.removable)
            << c.unspent;
    }
    // Leaves beyond the bit set count as unspent.
    EXPECT_EQ(TextOf(MMRUtil::RemovablePositions(4, BitsOf("00"))), "11000000");

    // The delta leaves out positions compacted earlier, so its bits line up with the nodes still
    // stored. Dropping positions 0 and 1 from 1101100 leaves 01100.
    const BitSet previous = BitsOf("1100000");
    EXPECT_EQ(TextOf(MMRUtil::CompactionDelta(previous, BitsOf("1101100"))), "01100");
    EXPECT_EQ(TextOf(MMRUtil::CompactionDelta(BitSet(), BitsOf("101"))), "101");
    // Compaction cannot be undone: position 1 was compacted before, so a new set without it is
    // refused.
    EXPECT_DEATH(MMRUtil::CompactionDelta(previous, BitsOf("1000000")), "new_compact.test\\(i\\)");
}
