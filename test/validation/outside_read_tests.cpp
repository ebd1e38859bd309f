// What a stopped node leaves on disk, read by an independent decoder
// (/usr/bin/python3 with plyvel, test/data/outside/read_chainstate.py): no
// replay record, the best-block record equal to the tip, every coin record
// decoding to the coin the node holds, and the first block file starting
// with the network's message start and the genesis block's size.
#include <block_import.h>
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <lib/data_file.h>
#include <lib/regtest_fixture.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(OutsideRead, AStoppedNodesDatabaseDecodesWithoutTheNode) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    ScratchDir copy;
    testlib::ChainStateSnapshot snapshot;
    std::string genesis_size;
    {
        testlib::RegtestFixture node;
        node.MineBlocks(COINBASE_MATURITY + 5);
        // Spends leave coins of other heights and sizes behind.
        node.MineBlock(std::vector<CTransactionRef>{node.SpendCoinbase(1), node.SpendCoinbase(2)});
        // The full flush of a clean stop: the best block written, the
        // replay record gone. The files are copied as the stop leaves them.
        snapshot = node.Snapshot();
        std::filesystem::copy(node.DataDir() / "chainstate", copy.Path() / "chainstate",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy(GetBlocksDirectory() / "blk00000.dat", copy.Path() / "blk00000.dat");
        CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
        s << node.Params().GenesisBlock();
        genesis_size = std::to_string(s.size());
    }
    std::filesystem::remove(copy.Path() / "chainstate" / "LOCK");

    testlib::ChildProcess python(
        {"/usr/bin/python3", testlib::DataFilePath("outside/read_chainstate.py"),
         (copy.Path() / "chainstate").string(), (copy.Path() / "blk00000.dat").string()});
    const std::string out = python.Output();
    ASSERT_EQ(python.Wait(), 0) << out;

    std::map<COutPoint, std::string> coins;
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> bad;
    std::string head, best, blkfile;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string what;
        words >> what;
        if (what == "head") words >> head;
        if (what == "best") words >> best;
        if (what == "bad") bad.push_back(line);
        if (what == "blkfile") std::getline(words, blkfile);
        if (what == "coin") {
            std::string txid, script;
            uint32_t n;
            int height, coinbase, pegout;
            long long value;
            words >> txid >> n >> height >> coinbase >> pegout >> value >> script;
            coins.emplace(COutPoint(uint256S(txid), n),
                          StringFormat("%d %s %u %d %d", value, script, height, coinbase, pegout));
        }
    }
    EXPECT_EQ(head, "0") << out;
    EXPECT_EQ(best, snapshot.tip.ToHex());
    EXPECT_TRUE(bad.empty()) << out;
    EXPECT_EQ(coins, snapshot.coins);
    EXPECT_GT(coins.size(), COINBASE_MATURITY);
    EXPECT_EQ(blkfile, " fcbab6d3 " + genesis_size);
}

}  // namespace
