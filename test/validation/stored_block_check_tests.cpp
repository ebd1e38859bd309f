// What a block read back from disk is checked against (StoredBlockDamage):
// each thing its header commits to, changed alone in a copy of a mined block
// with an extension block; and the table of records found sound, by whose
// fingerprint a later read of the same bytes is spared the check.
#include <checked_block_records.h>
#include <consensus/merkle.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peg_in_block.h>
#include <lib/refused_extension_blocks.h>
#include <lib/regtest_fixture.h>
#include <validation.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int ACTIVATION_HEIGHT = 432;

class StoredBlockCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        node = new testlib::RegtestFixture();
        node->MineBlocks(ACTIVATION_HEIGHT - 1);
        mwtest::MwebTxFactory factory;
        transfers = new testlib::MwebTransfers(testlib::MineMwebTransfers(*node, factory));
    }
    static void TearDownTestSuite() {
        delete transfers;
        delete node;
    }

    static testlib::RegtestFixture* node;
    static testlib::MwebTransfers* transfers;
};

testlib::RegtestFixture* StoredBlockCheck::node = nullptr;
testlib::MwebTransfers* StoredBlockCheck::transfers = nullptr;

CTransactionRef Edited(const CTransactionRef& tx,
                       const std::function<void(CMutableTransaction&)>& edit) {
    CMutableTransaction copy(*tx);
    edit(copy);
    return MakeTransactionRef(std::move(copy));
}

TEST_F(StoredBlockCheck, EachCommitmentOfTheHeaderIsChecked) {
    const Consensus::Params& params = testlib::RegtestFixture::Params().GetConsensus();
    // The peg-in block: a coinbase with its witness commitment, the peg-in's
    // canonical transaction and the HogEx (three, an odd count); the
    // transfer block's extension block has other kernels.
    const CBlock& sound = *transfers->blocks[0];
    const CBlock& other = *transfers->blocks[1];
    const int height = ACTIVATION_HEIGHT;
    ASSERT_EQ(sound.vtx.size(), 3u);
    ASSERT_TRUE(sound.mweb_block);
    ASSERT_NE(sound.mweb_block->GetKernels().size(), 0u);
    Consensus::Params before_witness = params;
    before_witness.nSegwitHeight = height + 1;

    struct Case {
        const char* name;
        std::function<void(CBlock&)> change;
        const char* damage;  // null: the change is not seen
        const Consensus::Params* params = nullptr;
    };
    const Case cases[] = {
        {"as mined", [](CBlock&) {}, nullptr},
        {"an output's value",
         [](CBlock& b) {
             b.vtx[1] = Edited(b.vtx[1], [](CMutableTransaction& tx) { tx.vout[0].nValue -= 1; });
         },
         "its transactions do not match its merkle root"},
        {"the coinbase's input no longer the null outpoint",
         [](CBlock& b) {
             b.vtx[0] = Edited(b.vtx[0], [](CMutableTransaction& tx) { tx.vin[0].prevout.n = 0; });
         },
         "its transactions do not match its merkle root"},
        {"a transaction gone", [](CBlock& b) { b.vtx.erase(b.vtx.begin() + 1); },
         "its transactions do not match its merkle root"},
        {"no transactions", [](CBlock& b) { b.vtx.clear(); },
         "its transactions do not match its merkle root"},
        // The same root for four transactions as for the three.
        {"the last transaction twice", [](CBlock& b) { b.vtx.push_back(b.vtx.back()); },
         "its transactions repeat at the end"},
        // The witness is outside the transaction ids, inside the commitment.
        {"a witness added to a transaction",
         [](CBlock& b) {
             b.vtx[1] = Edited(b.vtx[1], [](CMutableTransaction& tx) {
                 tx.vin[0].witness.stack = {{0x01}};
             });
         },
         "its witness data does not match the coinbase's commitment"},
        {"the coinbase's reserved value",
         [](CBlock& b) {
             b.vtx[0] = Edited(b.vtx[0], [](CMutableTransaction& tx) {
                 tx.vin[0].witness.stack[0][5] ^= 0x40;
             });
         },
         "its witness data does not match the coinbase's commitment"},
        {"the coinbase's reserved value gone",
         [](CBlock& b) {
             b.vtx[0] = Edited(b.vtx[0],
                               [](CMutableTransaction& tx) { tx.vin[0].witness.stack.clear(); });
         },
         "its witness data does not match the coinbase's commitment"},
        // The header's root made again for the commitment's removal.
        {"the commitment gone, the reserved value kept",
         [](CBlock& b) {
             b.vtx[0] = Edited(b.vtx[0], [](CMutableTransaction& tx) { tx.vout.pop_back(); });
             testlib::UpdateMerkleRoot(b);
         },
         "it has witness data but no commitment to it"},
        {"witness data below the witness rules' height", [](CBlock&) {},
         "it has witness data before the witness rules apply", &before_witness},
        {"another extension block",
         [&](CBlock& b) { b.mweb_block = other.mweb_block; },
         "its extension block's header does not match the HogEx's commitment"},
        // With the witness commitment and the root made again for the
        // changed HogEx.
        {"the HogEx's commitment",
         [&](CBlock& b) {
             testlib::EditHogEx(b, [](CMutableTransaction& hogex) {
                 hogex.vout[0].scriptPubKey = testlib::HogExScript(mw::Hash());
             });
             b.vtx[0] = Edited(b.vtx[0], [](CMutableTransaction& tx) { tx.vout.pop_back(); });
             LOCK(cs_main);
             AddWitnessCommitment(b, node->Lookup(b.hashPrevBlock), params);
             testlib::UpdateMerkleRoot(b);
         },
         "its extension block's header does not match the HogEx's commitment"},
        {"a kernel gone",
         [](CBlock& b) {
             const TxBody& body = b.mweb_block->GetTxBody();
             std::vector<Kernel> kernels = body.GetKernels();
             kernels.pop_back();
             b.mweb_block = std::make_shared<const mw::Block>(
                 b.mweb_block->GetHeader(), TxBody(body.GetInputs(), body.GetOutputs(), kernels));
         },
         "its extension block's kernels do not match that block's header"},
        {"another block's kernels",
         [&](CBlock& b) {
             const TxBody& body = b.mweb_block->GetTxBody();
             b.mweb_block = std::make_shared<const mw::Block>(
                 b.mweb_block->GetHeader(), TxBody(body.GetInputs(), body.GetOutputs(),
                                                   other.mweb_block->GetKernels()));
         },
         "its extension block's kernels do not match that block's header"},
        // Inputs and outputs are committed to through the coins' MMRs only:
        // left to the connection.
        {"an extension-block input added", [](CBlock& b) { b = *testlib::WithMadeUpInput(b); },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CBlock block = sound;
        c.change(block);
        const char* found = StoredBlockDamage(block, height, c.params ? *c.params : params);
        if (c.damage == nullptr) {
            EXPECT_EQ(found, nullptr) << found;
        } else {
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found, c.damage);
        }
    }
}

// Every bit of a record matters to its fingerprint, and so does its length:
// each flip of one bit gives a fingerprint of its own (a repeat among these
// few thousand has a chance below 2^-40).
TEST(CheckedBlockRecords, EveryBitFlipChangesTheFingerprint) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{63}, size_t{64},
                        size_t{65}, size_t{200}}) {
        SCOPED_TRACE(size);
        std::vector<unsigned char> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(i * 37 + 11);
        const uint64_t sound = CheckedBlockRecords::Fingerprint(bytes);
        std::set<uint64_t> seen{sound};
        for (size_t bit = 0; bit < size * 8; ++bit) {
            bytes[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
            EXPECT_TRUE(seen.insert(CheckedBlockRecords::Fingerprint(bytes)).second) << bit;
            bytes[bit / 8] ^= static_cast<unsigned char>(1 << (bit % 8));
        }
        EXPECT_EQ(CheckedBlockRecords::Fingerprint(bytes), sound);
        // A zero byte more is another record.
        std::vector<unsigned char> longer = bytes;
        longer.push_back(0);
        EXPECT_NE(CheckedBlockRecords::Fingerprint(longer), sound);
    }
}

TEST(CheckedBlockRecords, HoldsWhatWasNotedUntilDisplacedOrCleared) {
    CheckedBlockRecords records;
    uint256 a;
    a.data()[0] = 1;
    uint256 b = a;  // the same slot: the low bytes agree modulo the slots
    b.data()[31] = 9;
    uint256 c;
    c.data()[0] = 2;
    const FlatFilePos pos(0, 8);
    records.Note(a, pos, 77);
    records.Note(c, FlatFilePos(1, 8), 78);
    EXPECT_TRUE(records.Holds(a, pos, 77));
    EXPECT_FALSE(records.Holds(a, pos, 76));
    EXPECT_FALSE(records.Holds(a, FlatFilePos(0, 9), 77));
    EXPECT_FALSE(records.Holds(b, pos, 77));
    records.Note(b, pos, 77);
    EXPECT_FALSE(records.Holds(a, pos, 77)) << "displaced";
    EXPECT_TRUE(records.Holds(b, pos, 77));
    EXPECT_TRUE(records.Holds(c, FlatFilePos(1, 8), 78));
    records.Clear();
    EXPECT_FALSE(records.Holds(b, pos, 77));
    EXPECT_FALSE(records.Holds(c, FlatFilePos(1, 8), 78));
}

}  // namespace
