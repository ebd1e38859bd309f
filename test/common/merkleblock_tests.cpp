// Partial Merkle trees: flag packing, building and extraction against the
// block Merkle root, the wire form, every rejection of an inconsistent
// tree; Merkle blocks from id sets and filters, and the extension-block
// variant.
#include <consensus/merkle.h>
#include <gtest/gtest.h>
#include <lib/hex.h>
#include <merkleblock.h>
#include <openssl/sha.h>
#include <streams.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// All bytes are equal, so byte order plays no part. Callers pass a non-zero byte, as zero would
// give the null hash that stands for failure in these tests.
uint256 HashOf(uint8_t byte) {
    uint256 h;
    std::memset(h.data(), byte, h.size());
    return h;
}

// Ids that differ in every byte, so no two are equal.
std::vector<uint256> Ids(size_t n) {
    std::vector<uint256> ids(n);
    for (size_t i = 0; i < n; ++i) {
        // This pattern repeats after 256 ids, because 256 * 7 is a multiple of 256. The index
        // written over the first two bytes below keeps the ids distinct: 0 and 256 differ in byte
        // 1. Distinct ids are needed because equal siblings make a tree unusable.
        for (unsigned j = 0; j < 32; ++j) ids[i].data()[j] = static_cast<unsigned char>(i * 7 + j);
        ids[i].data()[0] = static_cast<unsigned char>(i);
        ids[i].data()[1] = static_cast<unsigned char>(i >> 8);
    }
    return ids;
}

// Independent double SHA-256 of two concatenated hashes.
uint256 OpenSslParent(const uint256& left, const uint256& right) {
    unsigned char buf[64];
    // The left hash goes first; swapping the two would give another parent.
    std::memcpy(buf, left.data(), 32);
    std::memcpy(buf + 32, right.data(), 32);
    unsigned char once[32];
    SHA256(buf, 64, once);
    uint256 out;
    // The second digest is written straight into the result, so the hash stays in its internal
    // byte order and is not reversed as in displayed ids.
    SHA256(once, 32, out.data());
    return out;
}

// Writing and reading use the same stream type and version, so a difference between bytes comes
// from the value itself.
template <typename T>
Bytes Write(const T& value) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    s << value;
    return Bytes(s.begin(), s.end());
}

PartialMerkleTree ReadTree(const Bytes& bytes) {
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, 70017);
    PartialMerkleTree tree;
    s >> tree;
    // Bytes left over would mean that the reader and the wire layout disagree. A tree that makes
    // no sense still has to pass here, because its consistency is judged on extraction.
    EXPECT_TRUE(s.empty());
    return tree;
}

// The wire form of a tree given field by field.
Bytes TreeBytes(uint32_t count, const std::vector<uint256>& hashes, const Bytes& flag_bytes) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, 70017);
    // The fields go out unchecked, which allows combinations that FromTxids does not build. The
    // count is a fixed four-byte number, while both vectors carry their own length.
    s << count << hashes << flag_bytes;
    return Bytes(s.begin(), s.end());
}

TEST(PartialMerkleTreeTest, FlagPacking) {
    const std::vector<bool> bits = {1, 0, 0, 0, 0, 0, 0, 1, 1, 1};
    // Bit i goes to byte i / 8 at position i % 8, lowest first. Bits 0 and 7 give 0x01 + 0x80 =
    // 0x81, and bits 8 and 9 give 0x03.
    EXPECT_EQ(FlagBitsToBytes(bits), (Bytes{0x81, 0x03}));
    std::vector<bool> padded = bits;
    // Bytes do not record how many bits were meant, so ten bits come back as sixteen with zeros at
    // the end.
    padded.resize(16, false);
    EXPECT_EQ(FlagBytesToBits(Bytes{0x81, 0x03}), padded);
    EXPECT_TRUE(FlagBitsToBytes({}).empty());
}

TEST(PartialMerkleTreeTest, DefaultTreeIsBadAndExtractsNothing) {
    PartialMerkleTree tree;
    EXPECT_TRUE(tree.IsBad());
    // Filled beforehand to show that extraction clears the id list even when it fails.
    std::vector<uint256> ids = {HashOf(1)};
    std::vector<uint32_t> positions;
    EXPECT_TRUE(tree.ExtractMatches(ids, positions).IsNull());
    EXPECT_TRUE(ids.empty());
}

TEST(PartialMerkleTreeTest, SingleTransaction) {
    const uint256 id = HashOf(0xab);
    PartialMerkleTree tree = PartialMerkleTree::FromTxids({id}, {true});
    // With one transaction the leaf is the root: one flag, one hash and no hashing at all, so the
    // id itself is returned as the root.
    EXPECT_EQ(tree.FlagBits(), std::vector<bool>{true});
    EXPECT_EQ(tree.Hashes(), std::vector<uint256>{id});
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    EXPECT_EQ(tree.ExtractMatches(ids, positions), id);
    EXPECT_EQ(ids, std::vector<uint256>{id});
    EXPECT_EQ(positions, std::vector<uint32_t>{0});
}

TEST(PartialMerkleTreeTest, OddLastNodeIsItsOwnSibling) {
    const std::vector<uint256> txids = Ids(3);
    PartialMerkleTree tree = PartialMerkleTree::FromTxids(txids, {false, false, true});
    // The walk is depth first. The root covers a match (1), the left pair does not (0) and is
    // stored as one hash, the right node does (1), and so does its only leaf (1), whose id is
    // stored. The absent right leaf gets neither a flag nor a hash.
    EXPECT_EQ(tree.FlagBits(), (std::vector<bool>{1, 0, 1, 1}));
    const uint256 left = OpenSslParent(txids[0], txids[1]);
    EXPECT_EQ(tree.Hashes(), (std::vector<uint256>{left, txids[2]}));

    std::vector<uint256> ids;
    std::vector<uint32_t> positions = {99};  // appended to, not cleared
    const uint256 root = tree.ExtractMatches(ids, positions);
    EXPECT_EQ(root, OpenSslParent(left, OpenSslParent(txids[2], txids[2])));
    EXPECT_EQ(root, MerkleRootOfHashes(txids));
    EXPECT_EQ(ids, std::vector<uint256>{txids[2]});
    EXPECT_EQ(positions, (std::vector<uint32_t>{99, 2}));

    // Wire form: count, hashes, one flag byte 0b1101.
    const Bytes wire = Write(tree);
    // Packed with the lowest bit first, the flags 1, 0, 1, 1 are 1 + 4 + 8 = 0x0d.
    EXPECT_EQ(wire, TreeBytes(3, tree.Hashes(), Bytes{0x0d}));
}

// Every size from 1 to 70 and a few larger ones, under several match
// patterns: the root is the block's, exactly the matched ids come back in
// order, and the wire form reads back to a tree that extracts the same.
TEST(PartialMerkleTreeTest, BuildAndExtractAcrossSizesAndPatterns) {
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 70; ++n) sizes.push_back(n);
    // 127, 128 and 129 lie around a power of two, where the tree gains a level: 128 leaves need
    // seven levels above them and 129 need eight.
    for (size_t n : {127, 128, 129, 1000, 4095}) sizes.push_back(n);
    for (size_t n : sizes) {
        const std::vector<uint256> txids = Ids(n);
        const uint256 expected_root = MerkleRootOfHashes(txids);
        for (int pattern = 0; pattern < 5; ++pattern) {
            std::vector<bool> matches(n);
            for (size_t i = 0; i < n; ++i) {
                // No match leaves just the root hash, and all matches store every leaf. The last
                // leaf alone follows the odd right edge, and the remaining two scatter matches
                // regularly and irregularly.
                switch (pattern) {
                    case 0:
                        matches[i] = false;
                        break;
                    case 1:
                        matches[i] = true;
                        break;
                    case 2:
                        matches[i] = i == n - 1;
                        break;
                    case 3:
                        matches[i] = i % 3 == 1;
                        break;
                    default:
                        matches[i] = (i * 2654435761u) % 11 < 2;
                        break;
                }
            }
            PartialMerkleTree tree = PartialMerkleTree::FromTxids(txids, matches);
            std::vector<uint256> want_ids;
            std::vector<uint32_t> want_positions;
            for (size_t i = 0; i < n; ++i) {
                if (matches[i]) {
                    want_ids.push_back(txids[i]);
                    want_positions.push_back(static_cast<uint32_t>(i));
                }
            }
            PartialMerkleTree read = ReadTree(Write(tree));
            // Both trees are walked because they are not quite alike: the built one holds the
            // exact flags, the one read back has them padded to whole bytes.
            for (PartialMerkleTree* t : {&tree, &read}) {
                std::vector<uint256> ids;
                std::vector<uint32_t> positions;
                // A wrong root ends the whole test, since the lists below would then only repeat
                // the failure; size and pattern are printed to find the case.
                ASSERT_EQ(t->ExtractMatches(ids, positions), expected_root)
                    << n << " pattern " << pattern;
                EXPECT_EQ(ids, want_ids);
                EXPECT_EQ(positions, want_positions);
            }
            // A stored hash stands for at least one transaction and no two overlap, so there are
            // at most n, reached when everything matches.
            EXPECT_LE(tree.Hashes().size(), n);
        }
    }
}

TEST(PartialMerkleTreeTest, InconsistentTreesExtractTheNullHash) {
    const std::vector<uint256> txids = Ids(3);
    const PartialMerkleTree good = PartialMerkleTree::FromTxids(txids, {false, false, true});
    // A reference into the good tree, whose hashes the rows reuse, so a row can differ from it in
    // a single respect.
    const std::vector<uint256>& h = good.Hashes();
    const uint256 x = HashOf(0x77);
    struct Case {
        const char* name;
        Bytes wire;
        bool usable;
    };
    // The good tree needs 4 flags and 2 hashes. With one hash the walk runs dry, with three one is
    // never used, and a second flag byte is never reached; each of these is refused. In 0xfd the
    // low half is still 0x0d and only the four bits after the used ones are set.
    const Case cases[] = {
        {"the good tree", TreeBytes(3, h, Bytes{0x0d}), true},
        {"no transactions", TreeBytes(0, {}, Bytes{0x00}), false},
        {"a pruned root at the largest count", TreeBytes(16666, {x}, Bytes{0x00}), true},
        {"one transaction too many", TreeBytes(16667, {x}, Bytes{0x00}), false},
        {"more hashes than transactions", TreeBytes(1, {x, x}, Bytes{0xff}), false},
        {"fewer flag bits than hashes", TreeBytes(3, {x, x, x, x, x, x, x, x, x}, Bytes{0x0d}),
         false},
        {"out of flag bits", TreeBytes(3, h, Bytes{}), false},
        {"out of hashes", TreeBytes(3, {h[0]}, Bytes{0x0d}), false},
        {"hashes left over", TreeBytes(3, {h[0], h[1], x}, Bytes{0x0d}), false},
        {"one flag byte too many", TreeBytes(3, h, Bytes{0x0d, 0x00}), false},
        // Padding bits in the last byte are not looked at.
        {"set padding bits", TreeBytes(3, h, Bytes{0xfd}), true},
    };
    for (const Case& c : cases) {
        PartialMerkleTree tree = ReadTree(c.wire);
        // Reading does not judge the tree, so even a hopeless one is not bad yet. The verdict
        // comes from the extraction below, which returns the null hash.
        EXPECT_FALSE(tree.IsBad()) << c.name;
        std::vector<uint256> ids;
        std::vector<uint32_t> positions;
        const uint256 root = tree.ExtractMatches(ids, positions);
        EXPECT_EQ(!root.IsNull(), c.usable) << c.name;
    }
}

// An odd last node is hashed with itself, so a real pair of equal nodes would give the same parent
// as a single one. Refusing such pairs keeps a root from standing for two different lists.
TEST(PartialMerkleTreeTest, EqualSiblingsAreRejected) {
    // Two equal ids side by side, one matched: the walk meets two equal
    // subtrees and the tree is unusable, although the hashes fit together.
    const uint256 a = HashOf(5);
    PartialMerkleTree tree = PartialMerkleTree::FromTxids({a, a}, {true, false});
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    EXPECT_TRUE(tree.ExtractMatches(ids, positions).IsNull());
    EXPECT_TRUE(tree.IsBad());

    // The same one level up: two equal halves, each holding a match.
    const std::vector<uint256> two = Ids(2);
    // Within each half the two ids differ, so the equality first appears between the parents,
    // above the leaves.
    const std::vector<uint256> four = {two[0], two[1], two[0], two[1]};
    PartialMerkleTree twice = PartialMerkleTree::FromTxids(four, {true, false, false, true});
    EXPECT_TRUE(twice.ExtractMatches(ids, positions).IsNull());
}

// ---------------------------------------------------------------------------

CTransactionRef TxWithLockTime(uint32_t lock_time, const CScript& output_script) {
    CMutableTransaction tx;
    // The number goes into the spent outpoint as well as the lock time, so transactions made with
    // different numbers have different ids even when their outputs are equal.
    tx.vin.emplace_back(HashOf(static_cast<uint8_t>(lock_time)), lock_time);
    tx.vout.emplace_back(1000, output_script);
    tx.nLockTime = lock_time;
    return MakeTransactionRef(std::move(tx));
}

CBlock BlockOf(std::vector<CTransactionRef> txs) {
    CBlock block;
    block.nVersion = 4;
    block.nTime = 1700000000;
    block.nBits = 0x1d00ffff;
    block.vtx = std::move(txs);
    // Set last because it depends on the transactions; the tests compare extracted roots with this
    // field.
    block.hashMerkleRoot = MerkleRootOfBlockTxs(block);
    return block;
}

TEST(FilteredBlockTest, IdSetAndFilterTogether) {
    const Bytes pushed = {1, 2, 3, 4, 5, 6};
    const CScript paying_push = CScript().PushBytes(pushed) << OP_DROP << OP_TRUE;
    const CBlock block =
        BlockOf({TxWithLockTime(1, CScript() << OP_TRUE), TxWithLockTime(2, paying_push),
                 TxWithLockTime(3, CScript() << OP_TRUE), TxWithLockTime(4, paying_push)});
    // The set is ordered by hash, so its order says nothing about positions in the block; the
    // tree's positions follow the block.
    const std::set<uint256> wanted = {block.vtx[3]->GetHash(), block.vtx[0]->GetHash()};

    // With BLOOM_UPDATE_ALL, matching an output adds its outpoint to the filter. That trace shows
    // below which transactions the filter was really asked about, as numbers 1 and 3 both pay to
    // the inserted push.
    BloomFilterBip37 filter(10, 0.000001, 0, BLOOM_UPDATE_ALL);
    filter.InsertBytes(pushed);
    // The filter is passed by pointer because building the block may change it.
    FilteredBlock merkle_block(block, &filter, &wanted);

    // Transaction 3 came through the set: no list entry, and its output was
    // never inserted into the filter; transaction 1 matched by the filter.
    EXPECT_EQ(merkle_block.MatchedTxList.size(), 1u);
    // An entry is the position in the block, counted from 0, and the transaction id.
    EXPECT_EQ(merkle_block.MatchedTxList[0].first, 1u);
    EXPECT_EQ(merkle_block.MatchedTxList[0].second, block.vtx[1]->GetHash());
    EXPECT_TRUE(filter.ContainsOutpoint(COutPoint(block.vtx[1]->GetHash(), 0)));
    EXPECT_FALSE(filter.ContainsOutpoint(COutPoint(block.vtx[3]->GetHash(), 0)));

    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    EXPECT_EQ(merkle_block.tree.ExtractMatches(ids, positions), block.hashMerkleRoot);
    EXPECT_EQ(positions, (std::vector<uint32_t>{0, 1, 3}));

    // Wire form: the 80-byte header, then the tree; the list stays behind.
    const Bytes wire = Write(merkle_block);
    ASSERT_GT(wire.size(), 80u);
    EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 80), Write(block.GetBlockHeader()));
    EXPECT_EQ(Bytes(wire.begin() + 80, wire.end()), Write(merkle_block.tree));
    CDataStream s(wire, SERIALIZE_TYPE_NETWORK, 70017);
    FilteredBlock back;
    s >> back;
    EXPECT_TRUE(back.MatchedTxList.empty());
    EXPECT_EQ(back.header.GetHash(), block.GetHash());
    // Ids are cleared by each extraction but positions are appended to, so only the ids are
    // compared after this second call.
    EXPECT_EQ(back.tree.ExtractMatches(ids, positions), block.hashMerkleRoot);
    EXPECT_EQ(ids, (std::vector<uint256>{block.vtx[0]->GetHash(), block.vtx[1]->GetHash(),
                                         block.vtx[3]->GetHash()}));
}

TEST(FilteredBlockTest, ExtensionBlockVariantProvesTheIntegratingTransaction) {
    CMutableTransaction hogex;
    hogex.vin.emplace_back(HashOf(0x61), 0);
    hogex.vout.emplace_back(5000, (CScript() << OP_8).PushBytes(Bytes(32, 0x62)));
    hogex.m_isHogEx = true;
    // The integrating transaction is placed last, at position 3, which the proof must point to.
    CBlock block =
        BlockOf({TxWithLockTime(1, CScript() << OP_TRUE), TxWithLockTime(2, CScript() << OP_TRUE),
                 TxWithLockTime(3, CScript() << OP_TRUE), MakeTransactionRef(std::move(hogex))});
    // Each hash and blinding factor has its own fill byte, so fields read in the wrong order would
    // change the header's hash, which is compared at the end.
    auto header = std::make_shared<const mw::Header>(
        300, BigInt<32>(Bytes(32, 0xa1)), BigInt<32>(Bytes(32, 0xa2)), BigInt<32>(Bytes(32, 0xa3)),
        BlindingFactor(BigInt<32>(Bytes(32, 0xa4))), BlindingFactor(BigInt<32>(Bytes(32, 0xa5))),
        12, 1);
    block.mweb_block = std::make_shared<const mw::Block>(header, TxBody());

    const FilteredBlockWithMweb proof(block);
    // These two compare pointers: the proof shares the block's transaction and extension header
    // and does not copy them.
    EXPECT_EQ(proof.hogex, block.vtx[3]);
    EXPECT_EQ(proof.mweb_header, header);
    EXPECT_TRUE(proof.MatchedTxList.empty());
    EXPECT_EQ(proof.tree.TransactionCount(), 4u);
    // Extraction changes the tree's state, so it runs on a copy of the constant proof's tree.
    PartialMerkleTree tree = proof.tree;
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    EXPECT_EQ(tree.ExtractMatches(ids, positions), block.hashMerkleRoot);
    EXPECT_EQ(positions, std::vector<uint32_t>{3});

    // Header, tree, the integrating transaction, the extension header.
    const Bytes wire = Write(proof);
    Bytes expected = Write(block.GetBlockHeader());
    // The parts follow each other without a length or marker in between, so the reader depends on
    // this order.
    for (const Bytes& part : {Write(proof.tree), Write(*block.vtx[3]), Write(*header)}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(wire, expected);
    CDataStream s(wire, SERIALIZE_TYPE_NETWORK, 70017);
    FilteredBlockWithMweb back;
    s >> back;
    EXPECT_TRUE(s.empty());
    // Reading creates new objects, so from here on hashes are compared and not pointers.
    EXPECT_EQ(back.hogex->GetHash(), block.vtx[3]->GetHash());
    // The mark has to survive the wire form, since the reader has no block to tell it which
    // transaction this is.
    EXPECT_TRUE(back.hogex->m_isHogEx);
    EXPECT_EQ(back.mweb_header->GetHash(), header->GetHash());
    // Writing the copy again also covers the block header and the tree, which are not compared one
    // by one.
    EXPECT_EQ(Write(back), wire);
}

}  // namespace
