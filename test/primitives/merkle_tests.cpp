/*
 * Checks the merkle root code against hand-built trees and against a simple second implementation,
 * first on bare hashes, then on whole blocks with and without witness data. Besides the root, the
 * tests watch the mutation flag, which tells a repeated pair in the input from the duplication the
 * algorithm itself does on odd levels.
 */
#include <consensus/merkle.h>
#include <gtest/gtest.h>
#include <primitives/block.h>
#include <primitives/tx_test_util.h>

#include <vector>

using namespace txtest;

namespace {

uint256 Parent(const uint256& left, const uint256& right) {
    Bytes both(left.begin(), left.end());
    both.insert(both.end(), right.begin(), right.end());
    return Sha256d(both);
}

// A plain recursive reference over OpenSSL.
uint256 ReferenceRoot(std::vector<uint256> level) {
    if (level.empty()) return uint256();
    while (level.size() > 1) {
        std::vector<uint256> next;
        for (size_t i = 0; i < level.size(); i += 2) {
            // An odd level pairs its last node with itself: with three nodes, i = 2 has no
            // neighbour at 3, so node 2 is used twice.
            next.push_back(Parent(level[i], level[i + 1 < level.size() ? i + 1 : i]));
        }
        level = next;
    }
    return level[0];
}

uint256 Leaf(int i) {
    uint256 h;
    // Two bytes of i keep leaves distinct up to 65535.
    h.data()[0] = static_cast<unsigned char>(i);
    h.data()[1] = static_cast<unsigned char>(i >> 8);
    h.data()[31] = 0x5a;
    return h;
}

}  // namespace

TEST(Merkle, SmallTreesAndTheMutationFlag) {
    const uint256 a = Leaf(1), b = Leaf(2), c = Leaf(3), d = Leaf(4);
    struct Case {
        const char* name;
        std::vector<uint256> leaves;
        uint256 root;
        bool mutated;
    };
    // Three leaves a, b, c and four leaves a, b, c, c share one root, so the flag is what
    // separates them. It is raised when two nodes really present form an equal pair on some level:
    // in the eight-leaf case the halves match just below the root. In a, b, b the equal leaves
    // fall into different pairs, so it stays down.
    const Case cases[] = {
        {"empty", {}, uint256(), false},
        {"one leaf", {a}, a, false},
        {"two leaves", {a, b}, Parent(a, b), false},
        {"odd count duplicates the last", {a, b, c}, Parent(Parent(a, b), Parent(c, c)), false},
        {"explicit repeat", {a, b, c, c}, Parent(Parent(a, b), Parent(c, c)), true},
        {"equal pair", {a, a}, Parent(a, a), true},
        {"repeat on a higher level",
         {a, b, c, d, a, b, c, d},
         Parent(Parent(Parent(a, b), Parent(c, d)), Parent(Parent(a, b), Parent(c, d))),
         true},
        {"equal but not a pair", {a, b, b}, Parent(Parent(a, b), Parent(b, b)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the wrong answer, so a call that never writes the flag fails.
        bool mutated = !c.mutated;
        EXPECT_EQ(MerkleRootOfHashes(c.leaves, &mutated), c.root);
        EXPECT_EQ(mutated, c.mutated);
        EXPECT_EQ(MerkleRootOfHashes(c.leaves), c.root);
    }
}

TEST(Merkle, AgreesWithTheReferenceForManySizes) {
    std::vector<uint256> leaves;
    for (int n = 1; n <= 70; ++n) {
        leaves.push_back(Leaf(n));
        bool mutated = true;
        ASSERT_EQ(MerkleRootOfHashes(leaves, &mutated), ReferenceRoot(leaves)) << n;
        EXPECT_FALSE(mutated) << n;
    }
}

TEST(Merkle, BlockRoots) {
    CBlock block;
    block.vtx.push_back(MakeTransactionRef(CoinbaseTx()));
    bool mutated = true;
    // The coinbase counts as a zero hash in the witness tree, so a block with nothing else has a
    // zero root.
    EXPECT_EQ(WitnessMerkleRootOfBlock(block, &mutated), uint256());
    EXPECT_FALSE(mutated);
    EXPECT_EQ(MerkleRootOfBlockTxs(block), block.vtx[0]->GetHash());

    CMutableTransaction with_witness = PlainTx(0x02);
    with_witness.vin[0].witness.stack = {{0x01}};
    block.vtx.push_back(MakeTransactionRef(with_witness));
    block.vtx.push_back(MakeTransactionRef(PlainTx(0x03)));
    const auto& vtx = block.vtx;
    // Without this difference the witness root below could not show which of the two hashes was
    // used.
    ASSERT_NE(vtx[1]->GetHash(), vtx[1]->GetWitnessHash());

    EXPECT_EQ(MerkleRootOfBlockTxs(block, &mutated),
              ReferenceRoot({vtx[0]->GetHash(), vtx[1]->GetHash(), vtx[2]->GetHash()}));
    EXPECT_FALSE(mutated);
    EXPECT_EQ(WitnessMerkleRootOfBlock(block),
              ReferenceRoot({uint256(), vtx[1]->GetWitnessHash(), vtx[2]->GetWitnessHash()}));

    // Repeating the last transaction keeps the root and raises the flag.
    block.vtx.push_back(block.vtx.back());
    const uint256 root = MerkleRootOfBlockTxs(block, &mutated);
    EXPECT_TRUE(mutated);
    block.vtx.pop_back();
    EXPECT_EQ(MerkleRootOfBlockTxs(block), root);
}
