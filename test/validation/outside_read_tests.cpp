// What a stopped node leaves on disk, read by an independent decoder
// (/usr/bin/python3 with plyvel, test/data/outside/read_chainstate.py), over
// a chain through the extension block's activation with a peg-in, an
// extension-only transfer and a peg-out: no replay record, the best-block
// record equal to the tip, every coin record decoding to the coin the node
// holds (the peg-out's output among them), every extension-block coin
// record decoding to the coin the node holds, under the id its fields
// hash to and beside the output tree's leaf record of that id, one leaf
// record per output, the latest output tree record naming the tree files
// the node left, and the first block file starting with the network's
// message start and the genesis block's size.
#include <block_import.h>
#include <consensus/tx_verify.h>
#include <gtest/gtest.h>
#include <lib/child_process.h>
#include <lib/data_file.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <streams.h>
#include <tinyformat.h>
#include <util/datadir.h>
#include <util/scratch_dir.h>
#include <util/strencodings.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int ACTIVATION_HEIGHT = 432;

// An extension-block coin as the decoder prints it: height, leaf number,
// commitment, features.
std::string MwebCoinText(const UTXO& utxo) {
    return StringFormat("%d %u %s %u", utxo.GetBlockHeight(), utxo.GetLeafIndex().Get(),
                        utxo.GetCommitment().Format(), utxo.GetOutput().GetFeatures());
}

TEST(OutsideRead, AStoppedNodesDatabaseDecodesWithoutTheNode) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    ScratchDir copy;
    testlib::ChainStateSnapshot snapshot;
    std::string genesis_size;
    // Extension-block coins the node holds (by output id) and the ids the
    // transfers spent.
    std::map<std::string, std::string> mweb_coins;
    std::vector<std::string> mweb_spent;
    std::set<std::string> tree_files;
    {
        testlib::RegtestFixture node;
        node.MineBlocks(COINBASE_MATURITY + 5);
        // Spends leave coins of other heights and sizes behind.
        node.MineBlock(std::vector<CTransactionRef>{node.SpendCoinbase(1), node.SpendCoinbase(2)});
        node.MineBlocks(ACTIVATION_HEIGHT - 1 - node.Height());
        mwtest::MwebTxFactory factory;
        const testlib::MwebTransfers made = testlib::MineMwebTransfers(node, factory, 3);
        node.MineBlocks(2);
        // The full flush of a clean stop: the best block written, the
        // replay record gone. The files are copied as the stop leaves them.
        snapshot = node.Snapshot();
        const std::shared_ptr<mw::ICoinsView> view =
            WITH_LOCK(cs_main, &node.State().CoinsDB())->MwebView();
        for (const auto* built : {&made.pegin, &made.transfer, &made.pegout}) {
            for (const mwtest::OwnedCoin& coin : built->coins) {
                const mw::Hash& id = coin.output.GetOutputID();
                const UTXO::CPtr utxo = view->FindUTXOs(id);
                if (utxo) {
                    mweb_coins.emplace(id.Format(), MwebCoinText(*utxo));
                } else {
                    mweb_spent.push_back(id.Format());
                }
            }
        }
        for (const auto& entry : std::filesystem::directory_iterator(node.DataDir())) {
            tree_files.insert(entry.path().filename().string());
        }
        std::filesystem::copy(node.DataDir() / "chainstate", copy.Path() / "chainstate",
                              std::filesystem::copy_options::recursive);
        std::filesystem::copy(GetBlocksDirectory() / "blk00000.dat", copy.Path() / "blk00000.dat");
        CDataStream s(SERIALIZE_TYPE_DISK, RAW_BLOCK_STREAM_VERSION);
        s << node.Params().GenesisBlock();
        genesis_size = std::to_string(s.size());
    }
    std::filesystem::remove(copy.Path() / "chainstate" / "LOCK");
    // The peg-in's coin and the transfer's second coin are spent; the
    // transfer's first and the peg-out's change stay.
    ASSERT_EQ(mweb_coins.size(), 2u);
    ASSERT_EQ(mweb_spent.size(), 2u);

    testlib::ChildProcess python(
        {"/usr/bin/python3", testlib::DataFilePath("outside/read_chainstate.py"),
         (copy.Path() / "chainstate").string(), (copy.Path() / "blk00000.dat").string()});
    const std::string out = python.Output();
    ASSERT_EQ(python.Wait(), 0) << out;

    std::map<COutPoint, std::string> coins;
    std::map<std::string, std::string> read_mweb_coins;
    std::map<std::string, std::string> mweb_coin_leaves;  // id: leaf number
    std::map<std::string, std::string> leaves;            // leaf number: id
    std::istringstream lines(out);
    std::string line;
    std::vector<std::string> bad;
    std::string head, best, blkfile, latest_tree;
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
        if (what == "mwcoin") {
            std::string id, height, leaf, commitment, features;
            words >> id >> height >> leaf >> commitment >> features;
            read_mweb_coins.emplace(id, height + " " + leaf + " " + commitment + " " + features);
            mweb_coin_leaves.emplace(id, leaf);
        }
        if (what == "leaf") {
            std::string number, id;
            words >> number >> id;
            leaves.emplace(number, id);
        }
        if (what == "tree") {
            std::string which;
            words >> which;
            if (which == "latest") words >> latest_tree;
        }
    }
    EXPECT_EQ(head, "0") << out;
    EXPECT_EQ(best, snapshot.tip.ToHex());
    EXPECT_TRUE(bad.empty()) << out;
    EXPECT_EQ(coins, snapshot.coins);
    EXPECT_GT(coins.size(), COINBASE_MATURITY);
    // The peg-out's output, in the HogEx of its block.
    size_t pegouts = 0;
    for (const auto& [outpoint, text] : coins) pegouts += text.ends_with(" 1");
    EXPECT_EQ(pegouts, 1u) << out;

    EXPECT_EQ(read_mweb_coins, mweb_coins) << out;
    for (const std::string& id : mweb_spent) EXPECT_EQ(read_mweb_coins.count(id), 0u) << id;
    for (const auto& [id, leaf] : mweb_coin_leaves) {
        EXPECT_EQ(leaves[leaf], id) << "leaf " << leaf;
    }
    EXPECT_EQ(leaves.size(), snapshot.outputs) << out;
    ASSERT_FALSE(latest_tree.empty()) << out;
    const std::string index = StringFormat("%06d", std::stoi(latest_tree));
    EXPECT_TRUE(tree_files.count("leaf" + index + ".dat")) << latest_tree;
    EXPECT_TRUE(tree_files.count("O" + index + ".dat")) << latest_tree;

    EXPECT_EQ(blkfile, " fcbab6d3 " + genesis_size);
}

}  // namespace
