// The chain interface over a real regtest node: chain queries before and
// after a reorganisation made with invalidation through the validation
// core, transactions checked and broadcast through it, and the validation
// notifications its listeners see.
#include <chainparams.h>
#include <coins.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <gtest/gtest.h>
#include <interfaces/in_process_node.h>
#include <node/transaction.h>
#include <policy/feerate.h>
#include <policy/rbf.h>
#include <primitives/block.h>
#include <sync.h>
#include <txmempool.h>
#include <util/scratch_dir.h>
#include <validation.h>
#include <validationinterface.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

using ifacetest::CoinbaseOutput;
using ifacetest::InProcessNode;
using ifacetest::RunInChild;
using interfaces::FoundBlock;

uint256 HashOf(const UniValue& hex) {
    uint256 hash;
    hash.AssignHexString(hex.get_str());
    return hash;
}

uint256 UnknownHash() { return uint256::FromBytes(std::vector<unsigned char>(32, 0xab)); }

// Makes the active chain leave `hash` through the validation core.
void Invalidate(const uint256& hash) {
    BlockCheckState state;
    CBlockIndex* index;
    {
        LOCK(cs_main);
        index = FindBlockIndexByHash(hash);
    }
    // A failed ASSERT leaves this helper, not the test that called it, so callers check the
    // resulting tip or events themselves.
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(InvalidateBlock(state, ActiveChainParams(), index));
    ASSERT_TRUE(ActivateBestChain(state, ActiveChainParams()));
}

TEST(ChainInterface, QueriesAcrossAReorganisation) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Chain& chain = node.Chain();
        const UniValue mined = node.Mine(5);
        // Indexed by height: the genesis block comes first, so mined[0] lands at index 1 and
        // old_branch[5] is the tip.
        std::vector<uint256> old_branch = {*chain.HashAtHeight(0)};
        for (size_t i = 0; i < mined.size(); ++i) old_branch.push_back(HashOf(mined[i]));
        ASSERT_EQ(chain.TipHeight(), 5);
        EXPECT_EQ(chain.HashAtHeight(5), old_branch[5]);
        EXPECT_EQ(chain.HeightOfBlock(old_branch[3]), 3);
        EXPECT_TRUE(chain.HasBlockDataAtHeight(5));
        EXPECT_FALSE(chain.HasBlockDataAtHeight(6));
        EXPECT_TRUE(chain.HasBlocksInRange(old_branch[5], -1, std::nullopt));
        EXPECT_TRUE(chain.HasBlocksInRange(old_branch[5], 2, 4));
        EXPECT_FALSE(chain.HasBlocksInRange(UnknownHash(), 0, std::nullopt));

        // The median time past at height 2 is the middle of three times.
        int64_t times[3];
        for (int h = 0; h < 3; ++h) {
            ASSERT_TRUE(chain.findBlock(old_branch[h], FoundBlock().time(times[h])));
        }
        int64_t mtp = 0, max_time = 0, time2 = 0;
        int height = -1;
        uint256 hash;
        ASSERT_TRUE(chain.findBlock(
            old_branch[2],
            FoundBlock().hash(hash).height(height).time(time2).maxTime(max_time).mtpTime(mtp)));
        // Median time past looks at up to eleven blocks ending at the one asked for. At height 2
        // there are three, so the median is sorted[3 / 2] = sorted[1], and the greatest time so
        // far is sorted[2].
        std::vector<int64_t> sorted(times, times + 3);
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(mtp, sorted[1]);
        EXPECT_EQ(hash, old_branch[2]);
        EXPECT_EQ(height, 2);
        EXPECT_EQ(time2, times[2]);
        EXPECT_EQ(max_time, sorted[2]);
        uint256 first_hash;
        // Both limits must hold at once. Here the time decides and the answer is 2; with time 0
        // the minimum height decides and gives 4; a time 100000 seconds after block 2 is reached
        // by no block, so there is no answer.
        EXPECT_EQ(chain.FirstBlockHeightAtTimeAndHeight(times[2], 0, &first_hash), 2);
        EXPECT_EQ(first_hash, old_branch[2]);
        EXPECT_EQ(chain.FirstBlockHeightAtTimeAndHeight(0, 4, nullptr), 4);
        EXPECT_FALSE(chain.FirstBlockHeightAtTimeAndHeight(times[2] + 100000, 0, nullptr));

        // Taken before the reorganisation and used again after it. A locator lists hashes from the
        // tip backwards, and its fork height is that of the first listed block on the active
        // chain: 5 now, 3 once blocks 4 and 5 have left.
        const CBlockLocator old_locator = chain.TipLocator();
        ASSERT_FALSE(old_locator.IsNull());
        EXPECT_EQ(old_locator.vHave.front(), old_branch[5]);
        EXPECT_EQ(chain.LocatorForkHeight(old_locator), 5);

        // Reorganise: blocks 4 and 5 leave, a longer branch from 3 comes.
        Invalidate(old_branch[4]);
        ASSERT_EQ(chain.TipHeight(), 3);
        // Heights past the shrunk end answer "none".
        EXPECT_FALSE(chain.HashAtHeight(5));
        EXPECT_FALSE(chain.HashAtHeight(4));
        // The other payout script makes these coinbases, and so the block hashes, differ from the
        // ones just invalidated at the same heights.
        const UniValue new_mined = node.Mine(3, "raw(51)");
        std::vector<uint256> new_branch(old_branch.begin(), old_branch.begin() + 4);
        for (size_t i = 0; i < new_mined.size(); ++i) new_branch.push_back(HashOf(new_mined[i]));
        ASSERT_EQ(chain.TipHeight(), 6);

        // A side-branch block: no active height, yet findBlock knows it.
        EXPECT_FALSE(chain.HeightOfBlock(old_branch[5]));
        height = -1;
        EXPECT_TRUE(chain.findBlock(old_branch[5], FoundBlock().height(height)));
        EXPECT_EQ(height, 5);
        EXPECT_FALSE(chain.findBlock(UnknownHash(), FoundBlock().height(height)));

        bool reorg = false;
        uint256 next;
        // old_branch[4] is no longer at height 4 of the active chain, which is reported as a
        // reorganisation and not just as a missing successor.
        EXPECT_FALSE(chain.NextBlockAfter(old_branch[4], 4, FoundBlock().hash(next), &reorg));
        EXPECT_TRUE(reorg);
        EXPECT_TRUE(chain.NextBlockAfter(new_branch[3], 3, FoundBlock().hash(next), &reorg));
        EXPECT_FALSE(reorg);
        EXPECT_EQ(next, new_branch[4]);
        // Set to true first to show that the call itself writes false: the tip has no next block,
        // but it is still in its place.
        reorg = true;
        EXPECT_FALSE(chain.NextBlockAfter(new_branch[6], 6, FoundBlock().hash(next), &reorg));
        EXPECT_FALSE(reorg);

        EXPECT_EQ(chain.LocatorForkHeight(old_locator), 3);
        uint256 ancestor;
        // The walk follows the block's own branch, so a block off the active chain still has
        // ancestors. Heights above the block or below zero give none: 6 is out of reach from block
        // 5 even though the active chain is that long.
        EXPECT_TRUE(chain.findAncestorByHeight(old_branch[5], 2, FoundBlock().hash(ancestor)));
        EXPECT_EQ(ancestor, old_branch[2]);
        EXPECT_FALSE(chain.findAncestorByHeight(old_branch[5], 6, FoundBlock()));
        EXPECT_FALSE(chain.findAncestorByHeight(old_branch[5], -1, FoundBlock()));
        EXPECT_TRUE(chain.IsAncestorOf(new_branch[6], new_branch[3], FoundBlock()));
        EXPECT_FALSE(chain.IsAncestorOf(new_branch[6], old_branch[4], FoundBlock()));
        // An unknown first block with a known second one fills the second.
        height = -1;
        EXPECT_TRUE(chain.IsAncestorOf(UnknownHash(), old_branch[4], FoundBlock().height(height)));
        EXPECT_EQ(height, 4);
        EXPECT_FALSE(chain.IsAncestorOf(new_branch[6], UnknownHash(), FoundBlock()));

        int common = -1, height1 = -1, height2 = -1;
        EXPECT_TRUE(chain.LastCommonBlock(old_branch[5], new_branch[6], FoundBlock().height(common),
                                          FoundBlock().height(height1),
                                          FoundBlock().height(height2)));
        EXPECT_EQ(common, 3);
        EXPECT_EQ(height1, 5);
        EXPECT_EQ(height2, 6);
        common = height1 = height2 = -1;
        // With one block unknown there is no common one, but the known block is still filled in.
        // The -1 set above shows which variables were left alone.
        EXPECT_FALSE(
            chain.LastCommonBlock(UnknownHash(), new_branch[6], FoundBlock().height(common),
                                  FoundBlock().height(height1), FoundBlock().height(height2)));
        EXPECT_EQ(common, -1);
        EXPECT_EQ(height1, -1);
        EXPECT_EQ(height2, 6);

        EXPECT_GT(chain.VerificationProgressOf(new_branch[6]), 0.0);
        EXPECT_EQ(chain.VerificationProgressOf(UnknownHash()), 0.0);

        // A block whose file is gone (as pruning leaves it): found, with
        // the null block in place of its data.
        const fs::path blocks = node.NetworkDir() / "blocks";
        fs::rename(blocks / "blk00000.dat", blocks / "moved.dat");
        CBlock block;
        // A marker: 0 afterwards proves that the block object was overwritten with the null block
        // and not just left as it was.
        block.nTime = 5;
        height = -1;
        // The result says that the hash is known, not that the data could be read. A caller that
        // needs the data has to look at the block itself, where an empty vtx tells the difference.
        EXPECT_TRUE(chain.findBlock(new_branch[6], FoundBlock().height(height).data(block)));
        EXPECT_EQ(height, 6);
        EXPECT_TRUE(block.vtx.empty());
        EXPECT_EQ(block.nTime, 0u);
        fs::rename(blocks / "moved.dat", blocks / "blk00000.dat");
        EXPECT_TRUE(chain.findBlock(new_branch[6], FoundBlock().data(block)));
        EXPECT_EQ(block.GetHash(), new_branch[6]);
        node.Stop();
    });
}

TEST(ChainInterface, TransactionsAreCheckedAndBroadcast) {
    ScratchDir dir;
    RunInChild([&] {
        // The options are in coins per 1000 virtual bytes: 0.00002 * 100000000 = 2000. Three
        // different values expose a getter that returns the wrong rate.
        InProcessNode node(dir.Path(), {"-minrelaytxfee=0.00002", "-incrementalrelayfee=0.00003",
                                        "-dustrelayfee=0.00004"});
        ASSERT_TRUE(node.Start());
        interfaces::Chain& chain = node.Chain();
        interfaces::Node& iface = node.Node();
        EXPECT_EQ(chain.RelayMinFeeRate(), FeeRate(2000));
        EXPECT_EQ(chain.RelayIncrementalFeeRate(), FeeRate(3000));
        EXPECT_EQ(chain.RelayDustFeeRate(), FeeRate(4000));
        EXPECT_EQ(iface.DustRelayFeeRate(), FeeRate(4000));
        unsigned int ancestor_limit = 0, descendant_limit = 0;
        chain.PackageLimits(ancestor_limit, descendant_limit);
        EXPECT_EQ(ancestor_limit, 25u);
        EXPECT_EQ(descendant_limit, 25u);

        // A coinbase output can be spent once it is 100 blocks deep. At tip 110 the next block is
        // 111, so coinbases up to height 11 are ready; the test uses those of heights 1 to 6.
        node.Mine(110);
        ASSERT_TRUE(chain.CanBroadcastNow());
        // An import or a reindex holds broadcasts back, past the initial
        // download too.
        for (std::atomic<bool>* flag : {&g_importing, &g_reindexing}) {
            *flag = true;
            EXPECT_FALSE(chain.CanBroadcastNow());
            EXPECT_FALSE(chain.InInitialBlockDownload());
            EXPECT_TRUE(iface.IsImporting() || iface.IsReindexing());
            *flag = false;
        }
        EXPECT_TRUE(chain.CanBroadcastNow());
        // The relay call: what the peer manager would announce to peers.
        std::vector<std::pair<uint256, uint256>> relayed;
        // The hook holds references to this mutex and to the vector above, so the node has to be
        // stopped while both still exist, as the end of this body does.
        Mutex relayed_mutex;
        SetRelayTransactionHook([&](const uint256& txid, const uint256& wtxid) {
            LOCK(relayed_mutex);
            relayed.emplace_back(txid, wtxid);
        });

        const auto [outpoint1, value1] = CoinbaseOutput(chain, 1);
        // An input sequence below 0xfffffffe signals replaceability under BIP 125, and 0xfffffffd
        // is below it.
        const CTransactionRef parent =
            ifacetest::SpendTrueOutputs({{outpoint1, value1}}, 10000, 0xfffffffd);
        EXPECT_TRUE(chain.IsFinalTransaction(*parent));
        EXPECT_TRUE(chain.CheckPackageLimits(parent));
        // Its own signal is enough, in the pool or not.
        EXPECT_EQ(chain.RbfStateOf(*parent), RbfState::Replaceable);
        std::string error;
        // The fee of 10000 is under the maximum of 100000. The hook has already run when the call
        // returns, as the count of relayed pairs below shows.
        ASSERT_TRUE(chain.SubmitTransaction(parent, 100000, true, error)) << error;
        EXPECT_EQ(iface.MempoolTransactionCount(), 1u);
        EXPECT_GT(iface.MempoolMemoryUsage(), 0u);
        {
            LOCK(relayed_mutex);
            ASSERT_EQ(relayed.size(), 1u);
            EXPECT_EQ(relayed[0].first, parent->GetHash());
            EXPECT_EQ(relayed[0].second, parent->GetWitnessHash());
        }
        EXPECT_EQ(chain.RbfStateOf(*parent), RbfState::Replaceable);
        EXPECT_FALSE(chain.HasMempoolDescendants(parent->GetHash()));

        // A fee above the maximum is refused and changes nothing.
        const auto [outpoint2, value2] = CoinbaseOutput(chain, 2);
        // A fee of 50000 against a maximum of 20000. The refusal leaves outpoint2 unspent, so
        // final_tx below can spend the same coin.
        const CTransactionRef dear = ifacetest::SpendTrueOutputs({{outpoint2, value2}}, 50000);
        // Not signalling and not in the pool: nothing to tell.
        EXPECT_EQ(chain.RbfStateOf(*dear), RbfState::Undetermined);
        error.clear();
        EXPECT_FALSE(chain.SubmitTransaction(dear, 20000, true, error));
        EXPECT_NE(error.find("Fee exceeds maximum"), std::string::npos) << error;
        EXPECT_EQ(iface.MempoolTransactionCount(), 1u);
        EXPECT_EQ(relayed.size(), 1u);

        // A final transaction in the pool, and a child that inherits its
        // parent's signal.
        const CTransactionRef final_tx = ifacetest::SpendTrueOutputs({{outpoint2, value2}}, 10000);
        // A maximum of 0 means no limit here, for the fee of 10000 passes it.
        ASSERT_TRUE(chain.SubmitTransaction(final_tx, 0, false, error)) << error;
        // Like the refused transaction above, this one does not signal, but now that it is in the
        // pool its state can be settled: Final instead of Undetermined.
        EXPECT_EQ(chain.RbfStateOf(*final_tx), RbfState::Final);
        const CTransactionRef child = ifacetest::SpendTrueOutputs(
            {{COutPoint(parent->GetHash(), 0), parent->vout[0].nValue}}, 10000);
        ASSERT_TRUE(chain.SubmitTransaction(child, 0, false, error)) << error;
        EXPECT_EQ(chain.RbfStateOf(*child), RbfState::Replaceable);
        EXPECT_TRUE(chain.HasMempoolDescendants(parent->GetHash()));
        EXPECT_FALSE(chain.HasMempoolDescendants(child->GetHash()));
        size_t ancestors = 0, descendants = 0;
        chain.TransactionAncestry(child->GetHash(), ancestors, descendants);
        // The ancestor count includes the transaction itself: child and parent make 2. The child
        // has no descendants of its own, so the 2 for them is counted from its parent: again
        // parent and child.
        EXPECT_EQ(ancestors, 2u);
        EXPECT_EQ(descendants, 2u);
        chain.TransactionAncestry(UnknownHash(), ancestors, descendants);
        EXPECT_EQ(ancestors, 0u);
        EXPECT_EQ(descendants, 0u);

        // The unspent-output lookup of the node interface reads the chain
        // state only: canonical outputs with their amount, nothing for a
        // spent, unknown or extension-block one.
        const auto [outpoint3, value3] = CoinbaseOutput(chain, 3);
        // An amount of -7 can come from no real output, so it tells a filled result from an
        // untouched one.
        TxOutputRef found(COutPoint(), CTxOut(-7, CScript()));
        ASSERT_TRUE(iface.LookUpUnspentOutput(outpoint3, found));
        ASSERT_TRUE(found.m_txout);
        EXPECT_EQ(found.m_txout->nValue, value3);
        EXPECT_EQ(found.m_txout->scriptPubKey, ifacetest::TrueP2wshScript());
        TxOutputRef untouched(COutPoint(), CTxOut(-7, CScript()));
        EXPECT_FALSE(iface.LookUpUnspentOutput(COutPoint(UnknownHash(), 0), untouched));
        EXPECT_FALSE(
            iface.LookUpUnspentOutput(mw::Hash(std::vector<uint8_t>(32, 0x5c)), untouched));
        EXPECT_EQ(untouched.m_txout->nValue, -7);
        // Confirms the three transactions in the pool. outpoint1 is now spent in the chain state
        // as well, not merely by a pool transaction, so the lookup no longer finds it.
        node.Mine(1);
        EXPECT_FALSE(iface.LookUpUnspentOutput(outpoint1, untouched));
        EXPECT_EQ(untouched.m_txout->nValue, -7);
        EXPECT_EQ(iface.MempoolTransactionCount(), 0u);

        // Coins as a wallet sees them: an output spent in the chain, an
        // unspent one, and one that exists only in the pool.
        const auto [outpoint6, value6] = CoinbaseOutput(chain, 6);
        const CTransactionRef pool_tx = ifacetest::SpendTrueOutputs({{outpoint6, value6}}, 10000);
        ASSERT_TRUE(chain.SubmitTransaction(pool_tx, 0, false, error)) << error;
        const COutPoint pool_only(pool_tx->GetHash(), 0);
        // The keys say what to look up, and the call fills in the coins. An empty Coin counts as
        // spent, so the entry for outpoint1 reads as spent when nothing is found for it.
        std::map<COutPoint, Coin> coins = {
            {outpoint1, Coin()}, {outpoint3, Coin()}, {pool_only, Coin()}};
        chain.FillCoinsMap(coins);
        EXPECT_TRUE(coins[outpoint1].IsSpent());
        EXPECT_FALSE(coins[outpoint3].IsSpent());
        EXPECT_EQ(coins[outpoint3].out.nValue, value3);
        EXPECT_FALSE(coins[pool_only].IsSpent());
        EXPECT_EQ(coins[pool_only].out.nValue, pool_tx->vout[0].nValue);
        // Empties the pool again, so that the count of 25 below covers the new chain alone.
        node.Mine(1);

        // Package limits: a chain of 25 in the pool; a 26th does not fit,
        // a transaction without parents in the pool does.
        CTransactionRef tip_tx;
        {
            const auto [outpoint, value] = CoinbaseOutput(chain, 4);
            tip_tx = ifacetest::SpendTrueOutputs({{outpoint, value}}, 1000);
        }
        ASSERT_TRUE(chain.SubmitTransaction(tip_tx, 0, false, error)) << error;
        // One transaction is in already and 24 more follow, each spending the one before. The last
        // has 24 ancestors, 25 with itself, and just fits the limit; too_deep would be number 26.
        for (int i = 1; i < 25; ++i) {
            tip_tx = ifacetest::SpendTrueOutputs(
                {{COutPoint(tip_tx->GetHash(), 0), tip_tx->vout[0].nValue}}, 1000);
            ASSERT_TRUE(chain.CheckPackageLimits(tip_tx)) << i;
            ASSERT_TRUE(chain.SubmitTransaction(tip_tx, 0, false, error)) << i << " " << error;
        }
        EXPECT_EQ(iface.MempoolTransactionCount(), 25u);
        const CTransactionRef too_deep = ifacetest::SpendTrueOutputs(
            {{COutPoint(tip_tx->GetHash(), 0), tip_tx->vout[0].nValue}}, 1000);
        EXPECT_FALSE(chain.CheckPackageLimits(too_deep));
        const auto [outpoint5, value5] = CoinbaseOutput(chain, 5);
        EXPECT_TRUE(
            chain.CheckPackageLimits(ifacetest::SpendTrueOutputs({{outpoint5, value5}}, 1000)));
        node.Stop();
    });
}

// Records what a chain client's listener sees, in order.
class RecordingListener : public interfaces::Chain::Notifications {
public:
    // REQUIRES(!m_mutex) lets thread-safety analysis reject a caller that already holds the mutex.
    // Add locks it, and a second lock by the same thread would deadlock.
    void transactionAddedToMempool(const CTransactionRef& tx, uint64_t) override
        REQUIRES(!m_mutex) {
        Add("added " + tx->GetHash().ToHex().substr(0, 8));
    }
    void blockConnected(const CBlock& block, int height) override REQUIRES(!m_mutex) {
        Add("connected " + std::to_string(height) + " " + block.GetHash().ToHex().substr(0, 8));
    }
    void blockDisconnected(const CBlock& block, int height) override REQUIRES(!m_mutex) {
        Add("disconnected " + std::to_string(height) + " " + block.GetHash().ToHex().substr(0, 8));
    }
    void updatedBlockTip() override REQUIRES(!m_mutex) { Add("tip"); }
    // Hands over the events and starts afresh: moving from the vector leaves it empty, so the next
    // call returns only what came later. The lock is needed because events can arrive on another
    // thread than the test's.
    std::vector<std::string> Take() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return std::move(m_events);
    }

private:
    void Add(std::string event) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_events.push_back(std::move(event));
    }
    Mutex m_mutex;
    std::vector<std::string> m_events GUARDED_BY(m_mutex);
};

// The same record, taken from the validation signals directly.
class DirectListener : public CValidationInterface, public RecordingListener {
public:
    // The overrides here forward to the recording ones, so both listeners write the same words and
    // their lists can be compared directly.
    void UpdatedBlockTip(const CBlockIndex*, const CBlockIndex*, bool) override {
        updatedBlockTip();
    }
    void TransactionAddedToMempool(const CTransactionRef& tx, uint64_t sequence) override {
        transactionAddedToMempool(tx, sequence);
    }
    void BlockConnected(const std::shared_ptr<const CBlock>& block, const CBlockIndex* index,
                        const BlockFilePositions&) override {
        blockConnected(*block, index->nHeight);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>& block,
                           const CBlockIndex* index) override {
        blockDisconnected(*block, index->nHeight);
    }
};

// Overrides one event, and throws from it.
class ThrowingListener : public interfaces::Chain::Notifications {
public:
    void blockConnected(const CBlock&, int) override { throw std::runtime_error("listener bug"); }
};

std::string Short(const uint256& hash) { return hash.ToHex().substr(0, 8); }

TEST(ChainInterface, NotificationsFollowTheQueueAcrossAReorganisation) {
    // Declared outside the body because the log in it is read after the node has stopped.
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Chain& chain = node.Chain();
        node.Mine(101);
        // A null hash is never the tip, so this waits until the queue has caught up. Otherwise
        // events of the 101 blocks above could still reach the listeners registered next.
        chain.SyncNotificationsIfTipMoved(uint256());
        // A listener of the validation signals themselves: the order the
        // queue delivers.
        auto direct = std::make_shared<DirectListener>();
        // Registered by bare pointer, so direct must be removed again before it is destroyed. That
        // happens after the sync, when its events have arrived.
        RegisterValidationInterface(direct.get());
        auto listener = std::make_shared<RecordingListener>();
        // The handle is kept although nothing reads it: a subscription ends with its handle, as
        // the reset near the end of this test shows.
        auto thrower = chain.SubscribeNotifications(std::make_shared<ThrowingListener>());
        auto handler = chain.SubscribeNotifications(listener);

        const auto [outpoint, value] = CoinbaseOutput(chain, 1);
        const CTransactionRef tx = ifacetest::SpendTrueOutputs({{outpoint, value}}, 10000);
        std::string error;
        ASSERT_TRUE(chain.SubmitTransaction(tx, 0, false, error)) << error;
        const uint256 mined = HashOf(node.Mine(1)[0]);
        Invalidate(mined);
        const UniValue branch = node.Mine(2, "raw(51)");
        // The block passed here is no longer the tip, so the call waits for the queue. The events
        // must have arrived before the two lists are taken and compared.
        chain.SyncNotificationsIfTipMoved(mined);
        RemoveValidationInterface(direct.get());
        const std::vector<std::string> seen = listener->Take();
        EXPECT_EQ(seen, direct->Take());
        // The events of the reorganisation, in their order.
        const std::vector<std::string> expected = {
            "added " + Short(tx->GetHash()),
            "connected 102 " + Short(mined),
            "tip",
            "disconnected 102 " + Short(mined),
            "added " + Short(tx->GetHash()),
            "connected 102 " + Short(HashOf(branch[0])),
            "tip",
            "connected 103 " + Short(HashOf(branch[1])),
            "tip",
        };
        // The transaction is added twice: when it is submitted, and when the old block 102 is
        // disconnected and gives it back to the pool. The invalidation brings no tip event of its
        // own. The new block 102 then mines the transaction again.
        EXPECT_EQ(seen, expected);

        // The pool, replayed on this thread with sequence 0: nothing while
        // it is empty (the branch mined the transaction again), then what
        // it holds.
        RecordingListener replayed;
        ASSERT_EQ(node.Node().MempoolTransactionCount(), 0u);
        chain.ReplayMempoolTransactions(replayed);
        EXPECT_TRUE(replayed.Take().empty());
        const auto [outpoint2, value2] = CoinbaseOutput(chain, 2);
        const CTransactionRef tx2 = ifacetest::SpendTrueOutputs({{outpoint2, value2}}, 10000);
        ASSERT_TRUE(chain.SubmitTransaction(tx2, 0, false, error)) << error;
        chain.ReplayMempoolTransactions(replayed);
        EXPECT_EQ(replayed.Take(), std::vector<std::string>{"added " + Short(tx2->GetHash())});
        chain.SyncNotificationsIfTipMoved(uint256());
        // The subscribed listener heard of tx2 once, through the queue; the replay went to the
        // other listener alone.
        EXPECT_EQ(listener->Take(), std::vector<std::string>{"added " + Short(tx2->GetHash())});

        // With the queue held, a sync for the current tip returns at once;
        // one for a null hash waits until the queue moves again.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        // Holds the queue until release is set further down. Until then a sync that has to wait
        // cannot finish.
        QueueValidationCallback([released] { released.wait(); });
        // Were this call to wait, the test would hang here, since the same thread releases the
        // queue later.
        chain.SyncNotificationsIfTipMoved(HashOf(branch[1]));
        // Runs on a thread of its own because this one still has to release the queue.
        std::future<void> waiting =
            std::async(std::launch::async, [&] { chain.SyncNotificationsIfTipMoved(uint256()); });
        // Still waiting after 300 ms, so the null hash did not take the short way out. The second
        // wait allows 20 seconds but returns as soon as the sync ends.
        EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
        release.set_value();
        EXPECT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);

        // Nothing arrives once the handler is gone.
        handler.reset();
        // The sync lets the queue catch up first, so an empty list means that the event was not
        // delivered, not that it is still on its way. The listener object itself lives on through
        // the test's own pointer.
        node.Mine(1);
        chain.SyncNotificationsIfTipMoved(uint256());
        EXPECT_TRUE(listener->Take().empty());
        node.Stop();
    });
    // The listener that threw was logged; the others went on (above).
    std::ifstream log(dir.Path() / "regtest" / "debug.log");
    const std::string text{std::istreambuf_iterator<char>(log), {}};
    EXPECT_NE(text.find("Chain notification blockConnected failed: listener bug"),
              std::string::npos);
}

}  // namespace
