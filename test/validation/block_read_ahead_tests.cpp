// The read-ahead of the next block to connect: the block read on its
// thread is handed over only for the hash it was started for, a newer
// start drops the older read, and a read that fails hands over nothing.
#include <block_read_ahead.h>
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/regtest_fixture.h>
#include <validation.h>

#include <memory>
#include <vector>

namespace {

using testlib::RegtestFixture;

struct Stored {
    uint256 hash;
    FlatFilePos pos;
};

std::vector<Stored> StoredBlocks(RegtestFixture& node, int count) {
    std::vector<Stored> stored;
    for (const auto& block : node.MineBlocks(count)) {
        LOCK(cs_main);
        const CBlockIndex* entry = node.Lookup(block->GetHash());
        stored.push_back({block->GetHash(), FlatFilePos(entry->nFile, entry->nDataPos)});
    }
    return stored;
}

TEST(BlockReadAhead, HandsOverTheBlockItWasStartedFor) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 3);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    BlockReadAhead ahead;

    EXPECT_EQ(ahead.Take(stored[0].hash), nullptr) << "nothing started";

    ahead.Start(stored[0].hash, stored[0].pos, params);
    EXPECT_EQ(ahead.Take(stored[1].hash), nullptr) << "another block";
    const std::shared_ptr<CBlock> block = ahead.Take(stored[0].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[0].hash);
    EXPECT_TRUE(block->fChecksPassed);
    CBlock read;
    ASSERT_TRUE(ReadBlockFromDiskAtPos(read, stored[0].pos, params));
    EXPECT_EQ(block->PowHash(), read.ComputePowHash());
    EXPECT_EQ(ahead.Take(stored[0].hash), nullptr) << "taken once";

    // A newer start wins, also while the older read is under way.
    ahead.Start(stored[1].hash, stored[1].pos, params);
    ahead.Start(stored[2].hash, stored[2].pos, params);
    EXPECT_EQ(ahead.Take(stored[1].hash), nullptr);
    const std::shared_ptr<CBlock> newer = ahead.Take(stored[2].hash);
    ASSERT_NE(newer, nullptr);
    EXPECT_EQ(newer->GetHash(), stored[2].hash);
}

TEST(BlockReadAhead, AFailedReadHandsOverNothing) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 2);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    struct Case {
        const char* name;
        uint256 hash;
        FlatFilePos pos;
    };
    const std::vector<Case> cases = {
        {"another block at the position", stored[1].hash, stored[0].pos},
        {"inside a record", stored[0].hash,
         FlatFilePos(stored[0].pos.nFile, stored[0].pos.nPos + 1)},
        {"a missing file", stored[0].hash,
         FlatFilePos(stored[0].pos.nFile + 7, stored[0].pos.nPos)},
    };
    BlockReadAhead ahead;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ahead.Start(c.hash, c.pos, params);
        EXPECT_EQ(ahead.Take(c.hash), nullptr);
    }
    // A sound read afterwards still works.
    ahead.Start(stored[1].hash, stored[1].pos, params);
    const std::shared_ptr<CBlock> block = ahead.Take(stored[1].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[1].hash);
}

// A block that fails the context-free checks is handed over unmarked, so
// that its connection finds the failure again: here a mutated copy (the
// last transaction repeated, same header and hash) stored beside the
// original.
TEST(BlockReadAhead, AFailingBlockIsHandedOverUnchecked) {
    RegtestFixture node;
    node.MineBlocks(COINBASE_MATURITY + 1);
    const std::shared_ptr<const CBlock> block =
        node.MineBlock({RegtestFixture::Spend({node.CoinbaseOutput(1)}, {1}),
                        RegtestFixture::Spend({node.CoinbaseOutput(2)}, {1})});
    CBlock mutated = *block;
    mutated.vtx.push_back(mutated.vtx.back());
    mutated.fChecksPassed = false;
    FlatFilePos pos;
    {
        LOCK(cs_main);
        pos = SaveBlockToDisk(mutated, node.Height(), RegtestFixture::Params(), nullptr);
    }
    ASSERT_FALSE(pos.IsNull());
    BlockReadAhead ahead;
    ahead.Start(block->GetHash(), pos, RegtestFixture::Params().GetConsensus());
    const std::shared_ptr<CBlock> read = ahead.Take(block->GetHash());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->vtx.size(), mutated.vtx.size());
    EXPECT_FALSE(read->fChecksPassed);
    BlockCheckState state;
    EXPECT_FALSE(CheckBlock(*read, state, RegtestFixture::Params().GetConsensus()));
    EXPECT_EQ(state.GetRejectReason(), "bad-txns-duplicate");
}

// Stopped with a read under way, it waits for the read and drops it; a
// later start reads again on a new thread. The destructor stops too.
TEST(BlockReadAhead, StopsWithAReadUnderWayAndStartsAgain) {
    RegtestFixture node;
    const std::vector<Stored> stored = StoredBlocks(node, 1);
    const Consensus::Params& params = RegtestFixture::Params().GetConsensus();
    auto ahead = std::make_unique<BlockReadAhead>();
    ahead->Start(stored[0].hash, stored[0].pos, params);
    ahead->Stop();
    EXPECT_EQ(ahead->Take(stored[0].hash), nullptr);
    ahead->Start(stored[0].hash, stored[0].pos, params);
    const std::shared_ptr<CBlock> block = ahead->Take(stored[0].hash);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->GetHash(), stored[0].hash);
    ahead->Start(stored[0].hash, stored[0].pos, params);
    ahead.reset();
}

}  // namespace
