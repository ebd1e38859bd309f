// The peer manager over a regtest node that mines its own chain: "tx" with
// mempool acceptance and orphans, and the compact-block messages with real
// blocks, over the real block-download routines of the header
// synchronisation.
#include <blockencodings.h>
#include <consensus/tx_verify.h>
#include <lib/block_factory.h>
#include <lib/hex.h>
#include <lib/regtest_fixture.h>
#include <net_processing/peerman_test_util.h>
#include <shutdown_request.h>
#include <txorphanage.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace testlib;

namespace {

// Feeds serialized messages to a peer manager that shares a chain and a pool with a mining regtest
// node, then judges the outcome by the messages sent back, the peer's score, the orphan count, the
// pool and the chain tip. RegtestRelay mines the chain and hands out peers past the handshake;
// RegtestCompact adds blocks that are built but not yet on the chain. The orphanage,
// g_require_standard and the selected network are process-wide state, so the fixture resets or
// restores them around a test.
template <typename T>
std::vector<uint8_t> Payload(const T& value, int version = PROTOCOL_VERSION) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << value;
    return {s.begin(), s.end()};
}

// The argument types fix the wire size: one byte, then eight in little-endian order, so (1, 3)
// becomes 01 03 followed by seven zero bytes.
std::vector<uint8_t> CompactPayload(uint8_t announce, uint64_t version) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << announce << version;
    return {s.begin(), s.end()};
}

// Returns the first match, or null if there is none. The pointer leads into `sent`, so the caller
// must keep that vector alive while reading the message.
const SentMessage* Find(const std::vector<SentMessage>& sent, const std::string& command) {
    for (const SentMessage& m : sent) {
        if (m.command == command) return &m;
    }
    return nullptr;
}

// The binary's other tests run on main: select it again once the node and
// the manager are gone.
struct MainNetworkAfterwards {
    ~MainNetworkAfterwards() { SelectNetwork("main"); }
};

class RegtestRelay : public ::testing::Test {
protected:
    RegtestRelay() {
        // A coinbase can be spent COINBASE_MATURITY blocks after its own. With this many blocks on
        // genesis, the next block may spend the coinbases of heights 1 to 11, and the tests must
        // stay within them.
        m_node.MineBlocks(COINBASE_MATURITY + 10);
        // Built after the mining, because the time passed in is read from the mined tip.
        m_harness = std::make_unique<PeerHarness>(g_chainman, m_node.Pool(),
                                                  m_node.Tip()->GetBlockTime() + 1);
    }
    void SetUp() override {
        ResetOrphanState();
        // Saved here and put back in TearDown, since the flag outlives the fixture. Turning it off
        // lifts the standardness rules for the spends made here.
        m_saved_standard = g_require_standard;
        g_require_standard = false;
    }
    void TearDown() override {
        g_require_standard = m_saved_standard;
        ResetOrphanState();
        // Runs while the harness and the node still exist: TearDown comes before the members are
        // destroyed.
        m_node.SyncSignals();
    }

    // A peer through the handshake that asked for compact blocks of
    // version 3.
    CNode* Peer(const char* ip = "1.1.1.1") {
        CNode* node =
            m_harness->HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY,
                                      CService::FromAddressAndPort(HarnessIPv4(ip), 9333));
        m_harness->Deliver(node, NetMsgType::SENDCMPCT, CompactPayload(1, 3));
        // Throws away what the handshake and "sendcmpct" set off, so a test's first TakeSent
        // starts from an empty list.
        m_harness->TakeSent(node);
        return node;
    }

    bool InPool(const CTransactionRef& tx) { return m_node.Pool().HasTx(tx->GetHash()); }

    // The coinbase of `height` spent less a fee; `n` outputs.
    CTransactionRef SpendOf(int height, int n = 1) {
        // Two calls for the same height spend the same coinbase output and so conflict; use a
        // height once per chain. The division by `n` rounds down, and the remainder adds to the
        // fee of 10000.
        const CAmount value = m_node.CoinbaseValue(height) - 10000;
        return RegtestFixture::Spend({m_node.CoinbaseOutput(height)},
                                     std::vector<CAmount>(n, value / n));
    }

    // Members are destroyed in reverse order, so standing first makes this one go last. The
    // harness likewise goes before the node whose pool it was given.
    MainNetworkAfterwards m_restore;
    RegtestFixture m_node;
    std::unique_ptr<PeerHarness> m_harness;
    bool m_saved_standard{true};
};

}  // namespace

TEST_F(RegtestRelay, AChildBeforeItsParentWaitsAsAnOrphan) {
    CNode* peer = Peer();
    const CTransactionRef parent = SpendOf(1);
    const CTransactionRef child =
        RegtestFixture::Spend({COutPoint(parent->GetHash(), 0)}, {parent->vout[0].nValue - 10000});

    m_harness->Deliver(peer, NetMsgType::TX, Payload(child));
    {
        // The braces release the lock before the next message is delivered.
        LOCK(g_orphans_lock);
        ASSERT_NE(FindOrphanByTxid(child->GetHash()), nullptr);
    }
    EXPECT_FALSE(InPool(child));
    // The parent is asked for by txid.
    SetMockTimeSeconds(MockableTimeSeconds() + 10);
    // The request for the parent leaves through SendMessages, not with the child's delivery; the
    // clock was moved on 10 seconds so that a delayed request falls due.
    m_harness->peerman->SendMessages(peer);
    const std::vector<SentMessage> sent = m_harness->TakeSent(peer);
    const SentMessage* getdata = Find(sent, NetMsgType::GETDATA);
    ASSERT_NE(getdata, nullptr);
    CDataStream s(getdata->payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    std::vector<CInv> asked;
    s >> asked;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].hash, parent->GetHash());

    // Only the parent is delivered, yet both must end up in the pool: accepting it has to bring
    // the waiting child in and empty the orphanage.
    m_harness->Deliver(peer, NetMsgType::TX, Payload(parent));
    EXPECT_TRUE(InPool(parent));
    EXPECT_TRUE(InPool(child));
    EXPECT_EQ(OrphanCount(), 0u);
    EXPECT_EQ(m_harness->Score(peer), 0);
}

TEST_F(RegtestRelay, OrphanLimitAndDepartingPeers) {
    CNode* first = Peer();
    CNode* second = Peer("1.1.1.2");
    // Orphans of made-up parents, 101 from the first peer.
    for (uint32_t i = 0; i < 101; ++i) {
        // A different outpoint for each `i` makes 101 distinct transactions; repeats would not
        // fill the orphanage.
        m_harness->Deliver(first, NetMsgType::TX,
                           Payload(RegtestFixture::Spend({FakeOutPoint(i)}, {1000})));
    }
    EXPECT_EQ(OrphanCount(), DEFAULT_MAX_ORPHAN_TRANSACTIONS);
    // 500 lies outside the 0 to 100 used above, so this is a new transaction and takes the
    // orphanage over its limit once more.
    const CTransactionRef other = RegtestFixture::Spend({FakeOutPoint(500)}, {1000});
    m_harness->Deliver(second, NetMsgType::TX, Payload(other));
    EXPECT_EQ(OrphanCount(), DEFAULT_MAX_ORPHAN_TRANSACTIONS);
    // The limit evicts at random: one time in 101 the newcomer itself.
    bool kept;
    {
        LOCK(g_orphans_lock);
        // Looked up rather than assumed, because the expected count at the end depends on which
        // orphan was evicted.
        kept = FindOrphanByTxid(other->GetHash()) != nullptr;
    }
    bool update = false;
    m_harness->Finalize(first, update);
    // The first peer's orphans must go with it, leaving the second peer's one if it survived the
    // eviction.
    EXPECT_EQ(OrphanCount(), kept ? 1u : 0u);
}

TEST_F(RegtestRelay, AnIntegratingTransactionAsTxCostsTheSender) {
    CNode* peer = Peer();
    CMutableTransaction hogex =
        SpendMutable({m_node.CoinbaseOutput(2)}, {CTxOut(1000, HogExScript(mw::Hash()))});
    // Has to be set while the transaction is still mutable; MakeTransactionRef turns it into a
    // const one.
    hogex.m_isHogEx = true;
    m_harness->Deliver(peer, NetMsgType::TX, Payload(MakeTransactionRef(std::move(hogex))));
    EXPECT_EQ(m_harness->Score(peer), 100);
}

TEST_F(RegtestRelay, GetBlockTxnAnswersInRequestOrderAndPunishesBadPositions) {
    const std::shared_ptr<const CBlock> block = m_node.MineBlock({SpendOf(1), SpendOf(2)});
    struct Row {
        std::vector<uint16_t> positions;
        // The first row skips position 1, so the answer must follow the request and not simply the
        // block's start. The second pairs a valid position with vtx.size(), one past the last.
        int score;
    } rows[] = {{{0, 2}, 0}, {{1, static_cast<uint16_t>(block->vtx.size())}, 100}};
    int ip = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.score);
        // A new peer for each row, as the score stays with the peer and would carry over.
        CNode* peer = Peer(("1.1.2." + std::to_string(ip++)).c_str());
        BlockTxnRequest request;
        request.blockhash = block->GetHash();
        request.indexes = row.positions;
        m_harness->Deliver(peer, NetMsgType::GETBLOCKTXN, Payload(request));
        EXPECT_EQ(m_harness->Score(peer), row.score);
        const std::vector<SentMessage> sent = m_harness->TakeSent(peer);
        const SentMessage* answer = Find(sent, NetMsgType::BLOCKTXN);
        if (row.score > 0) {
            // One bad position voids the whole request: the valid position 1 is not answered
            // either.
            EXPECT_EQ(answer, nullptr);
            continue;
        }
        ASSERT_NE(answer, nullptr);
        CDataStream s(answer->payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        BlockTxnResponse response;
        s >> response;
        ASSERT_EQ(response.txn.size(), 2u);
        EXPECT_EQ(response.txn[0]->GetHash(), block->vtx[0]->GetHash());
        EXPECT_EQ(response.txn[1]->GetHash(), block->vtx[2]->GetHash());
    }
}

// The node's own files failing it is no reason to stop on a peer's request:
// the peer gets "notfound" for the block and loses nothing, and the node
// runs on.
TEST_F(RegtestRelay, AnUnreadableStoredBlockIsRefusedAndTheNodeRunsOn) {
    const std::shared_ptr<const CBlock> block = m_node.MineBlock({SpendOf(1)});
    m_node.SyncSignals();
    // The block files lose their contents under the node.
    for (const auto& file : fs::recursive_directory_iterator(m_node.DataDir())) {
        const std::string name = file.path().filename().string();
        // With a start position of 0, rfind can match only at the beginning: "blk00000.dat" is
        // overwritten, "rev00000.dat" is passed over.
        if (name.rfind("blk", 0) != 0) continue;
        const auto size = fs::file_size(file.path());
        // "r+b" overwrites in place and keeps the file's length, where "wb" would cut it to
        // nothing first.
        std::FILE* f = std::fopen(file.path().c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        const std::vector<char> zeros(size, 0);
        ASSERT_EQ(std::fwrite(zeros.data(), 1, zeros.size(), f), zeros.size());
        std::fclose(f);
    }
    CNode* peer = Peer();
    BlockTxnRequest request;
    request.blockhash = block->GetHash();
    // Position 0 exists in any block with a coinbase, so a refusal here comes from the failed read
    // and not from the request.
    request.indexes = {0};
    m_harness->Deliver(peer, NetMsgType::GETBLOCKTXN, Payload(request));
    const std::vector<SentMessage> sent = m_harness->TakeSent(peer);
    EXPECT_EQ(Find(sent, NetMsgType::BLOCKTXN), nullptr);
    const SentMessage* notfound = Find(sent, NetMsgType::NOTFOUND);
    ASSERT_NE(notfound, nullptr);
    CDataStream s(notfound->payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    std::vector<CInv> items;
    s >> items;
    EXPECT_EQ(items, (std::vector<CInv>{CInv(INV_BLOCK, block->GetHash())}));
    EXPECT_FALSE(IsShutdownPending());
    EXPECT_EQ(m_harness->Score(peer), 0);
}

namespace {

// A block on the tip of a coinbase, the spends of `heights` and what the
// extension block needs; the spends of `in_pool` (indexes into `heights`)
// go to the pool first.
struct CompactCase {
    std::shared_ptr<const CBlock> block;
    // In the order of `heights`. The coinbase takes position 0 of the block, so spends[i] sits at
    // position i + 1.
    std::vector<CTransactionRef> spends;
};

}  // namespace

class RegtestCompact : public RegtestRelay {
protected:
    CompactCase MakeCase(const std::vector<int>& heights, const std::vector<size_t>& in_pool) {
        CompactCase c;
        for (int h : heights) c.spends.push_back(SpendOf(h));
        // The values index `heights`, not the block: {2, 3} puts the third and fourth spends in
        // the pool, which are block positions 3 and 4.
        for (size_t i : in_pool) {
            TxCheckState state;
            LOCK(cs_main);
            EXPECT_TRUE(
                AcceptToMemoryPool(m_node.Pool(), state, c.spends[i], nullptr, false, false))
                << state.ToString();
        }
        // The block is only built here. The tip must not move until a peer delivers the block,
        // which is what the tests check.
        c.block = m_node.MakeBlock({c.spends, {}});
        return c;
    }
};

TEST_F(RegtestCompact, MissingPositionsAreAskedForAndFilled) {
    CNode* peer = Peer();
    // Positions 1, 2 and 5 are unknown to the node.
    const CompactCase c = MakeCase({1, 2, 3, 4, 5}, {2, 3});
    const CBlockHeaderAndShortTxIDs compact(*c.block, true);
    m_harness->Deliver(peer, NetMsgType::CMPCTBLOCK, Payload(compact));
    const std::vector<SentMessage> sent = m_harness->TakeSent(peer);
    const SentMessage* ask = Find(sent, NetMsgType::GETBLOCKTXN);
    ASSERT_NE(ask, nullptr);
    // The payload opens with the 32-byte block hash, skipped here. Then comes the count, 03, and
    // the positions as gaps from the one before: 1 is 01, 2 is 2 - 1 - 1 = 00, and 5 is 5 - 2 - 1
    // = 02.
    EXPECT_EQ(ToHex(std::vector<uint8_t>(ask->payload.begin() + 32, ask->payload.end())),
              "03010002");
    BlockTxnResponse response;
    response.blockhash = c.block->GetHash();
    // Transactions travel without positions, so they must come in the order asked: positions 1, 2
    // and 5 are spends 0, 1 and 4.
    response.txn = {c.spends[0], c.spends[1], c.spends[4]};
    m_harness->Deliver(peer, NetMsgType::BLOCKTXN, Payload(response));
    EXPECT_EQ(m_node.Tip()->GetBlockHash(), c.block->GetHash());
    EXPECT_EQ(m_harness->Score(peer), 0);
}

TEST_F(RegtestCompact, AllKnownReconstructsAtOnce) {
    CNode* peer = Peer();
    const CompactCase c = MakeCase({1, 2}, {0, 1});
    m_harness->Deliver(peer, NetMsgType::CMPCTBLOCK,
                       Payload(CBlockHeaderAndShortTxIDs(*c.block, true)));
    // Both spends were in the pool beforehand, so a single message must be enough to complete the
    // block and move the tip.
    EXPECT_EQ(Find(m_harness->TakeSent(peer), NetMsgType::GETBLOCKTXN), nullptr);
    EXPECT_EQ(m_node.Tip()->GetBlockHash(), c.block->GetHash());
}

TEST_F(RegtestCompact, HostileCompactMessagesCostOneHundred) {
    struct Row {
        const char* name;
        std::function<void(CNode*, const CompactCase&)> send;
    };
    const std::vector<Row> rows = {
        {"prefilled position past the block",
         [&](CNode* peer, const CompactCase& c) {
             CBlockHeaderAndShortTxIDs compact(*c.block, true);
             // The first prefilled index is sent as it stands, and a block with two spends does
             // not reach position 5.
             compact.prefilledtxn[0].index = 5;
             m_harness->Deliver(peer, NetMsgType::CMPCTBLOCK, Payload(compact));
         }},
        {"no transactions at all",
         [&](CNode* peer, const CompactCase& c) {
             CBlockHeaderAndShortTxIDs compact(*c.block, true);
             // Both lists must be emptied: either one alone would still tell of transactions. The
             // header stays as it was.
             compact.prefilledtxn.clear();
             compact.shorttxids.clear();
             m_harness->Deliver(peer, NetMsgType::CMPCTBLOCK, Payload(compact));
         }},
        {"blocktxn with the wrong count",
         [&](CNode* peer, const CompactCase& c) {
             m_harness->Deliver(peer, NetMsgType::CMPCTBLOCK,
                                Payload(CBlockHeaderAndShortTxIDs(*c.block, true)));
             BlockTxnResponse response;
             response.blockhash = c.block->GetHash();
             // With nothing in the pool both spends are missing, so one transaction falls short of
             // the two needed.
             response.txn = {c.spends[0]};
             m_harness->Deliver(peer, NetMsgType::BLOCKTXN, Payload(response));
         }},
    };
    int ip = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CNode* peer = Peer(("1.1.3." + std::to_string(ip++)).c_str());
        // `ip` was already raised on the line above, so the three rows use heights 4 and 5, 6 and
        // 7, then 8 and 9. A further row takes the next two, which must still be mature.
        const CompactCase c = MakeCase({ip * 2, ip * 2 + 1}, {});
        row.send(peer, c);
        EXPECT_EQ(m_harness->Score(peer), 100);
        // Besides the score, the block must not have reached the chain.
        EXPECT_NE(m_node.Tip()->GetBlockHash(), c.block->GetHash());
    }
}
