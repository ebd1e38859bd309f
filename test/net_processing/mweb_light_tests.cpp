// The extension-block leaf sets served to light clients over a regtest
// chain through activation with a peg-in per block: each answer equals the
// leaf set the node held when that block was its tip, the depth and data
// rules refuse as they should, and rewound views are shared so that
// repeated requests cost no further rewinds.
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/peg_in_block.h>
#include <lib/regtest_fixture.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mw_chain_util.h>
#include <net_processing/peerman_test_util.h>
#include <net_processing/tip_fork.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace testlib;

namespace {

constexpr int ACTIVATION_HEIGHT = 432;
constexpr int PEGIN_BLOCKS = 14;

struct MainNetworkAfterwards {
    ~MainNetworkAfterwards() { SelectNetwork("main"); }
};

// The leaf-set answer's bytes as the node's own chain state holds them now.
std::vector<unsigned char> TipLeafSetBytes(RegtestFixture& node) {
    LOCK(cs_main);
    const ILeafSet& leaf_set = *node.State().CoinsTip().MwebCache()->GetLeafSet();
    const uint64_t leaves = leaf_set.GetNextLeafIdx().Get();
    std::vector<unsigned char> bits((leaves + 7) / 8, 0);
    for (uint64_t i = 0; i < leaves; ++i) {
        if (leaf_set.Contains(mmr::LeafIndex::ForLeaf(i))) bits[i / 8] |= 0x80 >> (i % 8);
    }
    return bits;
}

class MwebLeafSets : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_after = std::make_unique<MainNetworkAfterwards>();
        s_node = std::make_unique<RegtestFixture>();
        s_node->MineBlocks(ACTIVATION_HEIGHT - 1);
        mwtest::MwebTxFactory factory;
        for (int i = 0; i < PEGIN_BLOCKS; ++i) {
            mwtest::BuiltMwebTx pegin;
            s_node->MineBlock(PegInContents(*s_node, factory, 1 + i, (10 + i) * COIN, pegin));
            s_leaf_sets[s_node->Tip()->GetBlockHash()] = TipLeafSetBytes(*s_node);
        }
        s_node->SyncSignals();
    }
    static void TearDownTestSuite() {
        s_node.reset();
        s_after.reset();
        s_leaf_sets.clear();
    }

    MwebLeafSets() {
        m_harness = std::make_unique<PeerHarness>(g_chainman, s_node->Pool(),
                                                  s_node->Tip()->GetBlockTime() + 1);
    }

    static uint256 HashAtDepth(int depth) {
        LOCK(cs_main);
        return s_node->Tip()->GetAncestor(s_node->Height() - depth)->GetBlockHash();
    }

    std::vector<SentMessage> Ask(CNode* node, const uint256& hash) {
        m_harness->peerman->SendMwebLeafSet(*node, hash);
        return m_harness->TakeSent(node);
    }

    static inline std::unique_ptr<MainNetworkAfterwards> s_after;
    static inline std::unique_ptr<RegtestFixture> s_node;
    static inline std::map<uint256, std::vector<unsigned char>> s_leaf_sets;
    std::unique_ptr<PeerHarness> m_harness;
};

TEST_F(MwebLeafSets, AnswersEqualTheStateAtEachRecentBlock) {
    CNode* node = m_harness->HandshakenPeer();
    for (int depth = 0; depth <= 10; ++depth) {
        SCOPED_TRACE(depth);
        const uint256 hash = HashAtDepth(depth);
        const std::vector<SentMessage> sent = Ask(node, hash);
        ASSERT_EQ(sent.size(), 1u);
        ASSERT_EQ(sent[0].command, NetMsgType::MWEBLEAFSET);
        CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        uint256 answered;
        std::vector<unsigned char> bits;
        s >> answered >> bits;
        EXPECT_TRUE(s.empty());
        EXPECT_EQ(answered, hash);
        ASSERT_TRUE(s_leaf_sets.count(hash));
        EXPECT_EQ(bits, s_leaf_sets.at(hash));
        EXPECT_FALSE(bits.empty());
    }
    EXPECT_FALSE(node->m_disconnect);
}

TEST_F(MwebLeafSets, RefusalsByDepthDataAndChain) {
    struct Case {
        const char* name;
        uint256 hash;
        uint32_t permissions;
        bool disconnect;
    };
    uint256 unknown;
    unknown.data()[0] = 7;
    const std::vector<Case> cases = {
        {"11 deep", HashAtDepth(11), PERM_NONE, true},
        {"11 deep, noban", HashAtDepth(11), PERM_NOBAN, false},
        {"before activation, 14 deep", HashAtDepth(PEGIN_BLOCKS), PERM_NONE, true},
        {"unknown block", unknown, PERM_NONE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = m_harness->HandshakenPeer(
            ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4("1.1.1.1"), 9333),
            c.permissions);
        EXPECT_TRUE(Ask(node, c.hash).empty());
        EXPECT_EQ(node->m_disconnect, c.disconnect);
    }
}

TEST_F(MwebLeafSets, RepeatedRequestsShareOneRewindPerBlockAndTip) {
    std::vector<CNode*> peers;
    for (int i = 0; i < 8; ++i) {
        const std::string ip = "1.1.1." + std::to_string(i + 1);
        peers.push_back(m_harness->HandshakenPeer(
            ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4(ip.c_str()), 9333)));
    }
    const uint64_t before = m_harness->peerman->MwebRewindCount();
    for (int round = 0; round < 125; ++round) {
        for (CNode* peer : peers) {
            const std::vector<SentMessage> sent = Ask(peer, HashAtDepth(round % 11));
            ASSERT_EQ(sent.size(), 1u);
        }
    }
    EXPECT_LE(m_harness->peerman->MwebRewindCount() - before, 11u);

    // The same block asked for 50,000 times costs nothing more.
    const uint64_t settled = m_harness->peerman->MwebRewindCount();
    for (int i = 0; i < 50000; ++i) m_harness->peerman->SendMwebLeafSet(*peers[0], HashAtDepth(3));
    m_harness->TakeSent(peers[0]);
    EXPECT_EQ(m_harness->peerman->MwebRewindCount(), settled);
}

std::vector<uint8_t> LeafSetRequests(const uint256& hash, size_t count) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << std::vector<CInv>(count, CInv(INV_MWEB_LEAFSET, hash));
    return {s.begin(), s.end()};
}

TEST_F(MwebLeafSets, PrunedBlockDisconnectsAndInitialDownloadOnlyLogs) {
    CBlockIndex* tip = s_node->Tip();
    {
        LOCK(cs_main);
        tip->nStatus &= ~BLOCK_HAVE_DATA;
    }
    for (const uint32_t permissions : {uint32_t(PERM_NONE), uint32_t(PERM_NOBAN)}) {
        SCOPED_TRACE(permissions);
        CNode* node = m_harness->HandshakenPeer(
            ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4("1.1.1.2"), 9333),
            permissions);
        m_harness->Deliver(node, NetMsgType::GETDATA, LeafSetRequests(tip->GetBlockHash(), 1));
        EXPECT_TRUE(m_harness->TakeSent(node).empty());
        EXPECT_EQ(node->m_disconnect, permissions == PERM_NONE);
    }
    {
        LOCK(cs_main);
        tip->nStatus |= BLOCK_HAVE_DATA;
    }

    s_node->State().m_finished_initial_download = false;
    g_importing = true;
    CNode* node = m_harness->HandshakenPeer();
    m_harness->Deliver(node, NetMsgType::GETDATA, LeafSetRequests(tip->GetBlockHash(), 1));
    EXPECT_TRUE(m_harness->TakeSent(node).empty());
    EXPECT_FALSE(node->m_disconnect);
    g_importing = false;
    m_harness->Deliver(node, NetMsgType::GETDATA, LeafSetRequests(tip->GetBlockHash(), 1));
    EXPECT_EQ(PeerHarness::Commands(m_harness->TakeSent(node)),
              std::vector<std::string>{NetMsgType::MWEBLEAFSET});
}

TEST_F(MwebLeafSets, FiftyThousandQueuedItemsCostOneRewindAndOthersAreServedMeanwhile) {
    CNode* greedy = m_harness->HandshakenPeer();
    CNode* other = m_harness->HandshakenPeer(
        ConnectionType::INBOUND, CService::FromAddressAndPort(HarnessIPv4("1.1.1.9"), 9333));
    const uint256 hash = HashAtDepth(6);
    const uint64_t before = m_harness->peerman->MwebRewindCount();
    auto queued = [&] {
        PeerRef peer = m_harness->peerman->FindPeer(greedy->m_id);
        return peer->GetDataQueueCopy().size();
    };
    m_harness->Deliver(greedy, NetMsgType::GETDATA, LeafSetRequests(hash, MAX_INV_SZ));
    size_t answers = 0;
    int others_served = 0;
    for (int call = 0; queued() > 0; ++call) {
        if (call % 10000 == 5000) {
            // One message from another peer is handled while the queue waits.
            m_harness->Deliver(other, NetMsgType::GETDATA, LeafSetRequests(HashAtDepth(2), 1));
            const std::vector<SentMessage> sent = m_harness->TakeSent(other);
            ASSERT_EQ(PeerHarness::Commands(sent),
                      std::vector<std::string>{NetMsgType::MWEBLEAFSET});
            EXPECT_GT(queued(), 0u);
            ++others_served;
        }
        m_harness->peerman->ProcessMessages(greedy, m_harness->interrupt);
        for (const SentMessage& m : m_harness->TakeSent(greedy)) {
            ASSERT_EQ(m.command, NetMsgType::MWEBLEAFSET);
            CDataStream s(m.payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            uint256 answered;
            std::vector<unsigned char> bits;
            s >> answered >> bits;
            ASSERT_EQ(answered, hash);
            ASSERT_EQ(bits, s_leaf_sets.at(hash));
            ++answers;
        }
    }
    EXPECT_EQ(answers, size_t{MAX_INV_SZ});
    EXPECT_EQ(others_served, 5);
    // One rewind for the greedy peer's block, one for the other's.
    EXPECT_EQ(m_harness->peerman->MwebRewindCount() - before, 2u);
    EXPECT_FALSE(greedy->m_disconnect);
}

TEST_F(MwebLeafSets, ANewTipDropsTheViewsAndAnOrphanedBlockIsRefused) {
    CNode* node = m_harness->HandshakenPeer();
    const uint256 old_tip = HashAtDepth(0);
    ASSERT_EQ(Ask(node, old_tip).size(), 1u);
    const uint64_t before = m_harness->peerman->MwebRewindCount();
    ASSERT_EQ(Ask(node, old_tip).size(), 1u);
    EXPECT_EQ(m_harness->peerman->MwebRewindCount(), before);

    // A competing block on the old tip's parent, then one more on it: the
    // old tip leaves the active chain.
    const TipFork fork(*s_node, 99);
    ASSERT_NE(HashAtDepth(1), old_tip);

    EXPECT_TRUE(Ask(node, old_tip).empty());
    EXPECT_FALSE(node->m_disconnect);
    // The new tip is served from a fresh rewind of the new state.
    const std::vector<SentMessage> sent = Ask(node, HashAtDepth(0));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_GT(m_harness->peerman->MwebRewindCount(), before);
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    uint256 answered;
    std::vector<unsigned char> bits;
    s >> answered >> bits;
    EXPECT_EQ(bits, TipLeafSetBytes(*s_node));
}

}  // namespace
