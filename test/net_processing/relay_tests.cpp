// Transaction relay through the real peer manager with mock time: the
// announcement batches, the request delays and timeouts, the per-peer
// announcement bound, "notfound" and the hostile "inv" row.
#include <arith_uint256.h>
#include <lib/block_factory.h>
#include <net_processing/peerman_test_util.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

using namespace testlib;

namespace {

// The list is written as a count followed by its entries, the layout that inv, getdata and
// notfound share, so one helper builds the payload of either message the tests deliver.
std::vector<uint8_t> InvPayload(const std::vector<CInv>& entries) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    s << entries;
    return {s.begin(), s.end()};
}

// The entries of every message of `command` among `sent`, in order.
std::vector<CInv> EntriesOf(const std::vector<SentMessage>& sent, const std::string& command) {
    std::vector<CInv> out;
    for (const SentMessage& m : sent) {
        if (m.command != command) continue;
        CDataStream s(m.payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        std::vector<CInv> entries;
        s >> entries;
        // Entries of several messages are joined, so the size of the result counts announcements
        // or requests and not messages. A test that cares about the split must look at one message
        // at a time.
        out.insert(out.end(), entries.begin(), entries.end());
    }
    return out;
}

// Fills the 32 bytes with the tag, then overwrites the first four with n. Different n under one
// tag differ in those four bytes, and different tags differ in the other 28, so ranges with
// distinct tags cannot collide. On a little-endian machine Hash(100, 1) is 64 00 00 00 followed by
// 28 bytes of 01.
uint256 Hash(uint32_t n, uint8_t tag) {
    uint256 h;
    std::memset(h.data(), tag, 32);
    std::memcpy(h.data(), &n, 4);
    return h;
}

// Covers first to first + count - 1: TxInvs(0, 100) ends at Hash(99, 1), and TxInvs(100, 1) is the
// next hash and no repeat. Equal arguments give equal entries, which lets a test rebuild a list
// that a helper announced.
std::vector<CInv> TxInvs(uint32_t first, uint32_t count, uint32_t type = INV_TX, uint8_t tag = 1) {
    std::vector<CInv> out;
    for (uint32_t i = first; i < first + count; ++i) out.emplace_back(type, Hash(i, tag));
    return out;
}

// Drives the peer manager through delivered messages, steps of a mock clock and explicit sending
// passes. Nothing is sent by itself: a test delivers an inv, moves the clock with Advance and
// reads what Pass returns. The clock lives in m_now, so it has to be moved through Advance to stay
// in step. Two process-wide settings are changed for the time of a test and restored in TearDown.
class Relay : public PeerManagerFixture {
protected:
    void SetUp() override {
        LoadGenesis();
        // Out of the initial download at once: announcements are scheduled
        // only then.
        m_saved_work = nMinimumChainWork;
        m_saved_age = g_max_tip_age;
        // With no minimum work and a permitted tip age of 2^40 seconds, a bare genesis block is
        // enough of a tip.
        nMinimumChainWork = 0;
        g_max_tip_age = int64_t{1} << 40;
        SetMockTimeSeconds(m_now);
    }
    void TearDown() override {
        // These are globals, so a value left behind would change the initial-download state seen
        // by later tests in the same process.
        nMinimumChainWork = m_saved_work;
        g_max_tip_age = m_saved_age;
    }

    // Steps add up: Advance(3) followed by Advance(1) stands 4 s after the start.
    void Advance(int64_t seconds) {
        m_now += seconds;
        SetMockTimeSeconds(m_now);
    }

    // A peer that negotiated wtxid relay.
    CNode* WtxidPeer(ConnectionType type) {
        CNode* node = AddPeer(type, CService::FromAddressAndPort(HarnessIPv4("1.1.1.2"), 9333));
        Deliver(node, NetMsgType::VERSION, VersionPayload({}));
        // The wtxidrelay message belongs between version and verack; moved behind verack it would
        // no longer negotiate anything.
        Deliver(node, NetMsgType::WTXIDRELAY);
        Deliver(node, NetMsgType::VERACK);
        // Drops the replies of the handshake, so that the next read shows what the test itself
        // caused.
        TakeSent(node);
        return node;
    }

    // What one sending pass queues for the peer.
    std::vector<SentMessage> Pass(CNode* node) {
        peerman->SendMessages(node);
        return TakeSent(node);
    }

    // A preferred and a non-preferred peer that both announced TxInvs(0, 1);
    // it was requested from the preferred one.
    std::pair<CNode*, CNode*> TwoAnnouncers() {
        CNode* preferred = HandshakenPeer(ConnectionType::OUTBOUND_FULL_RELAY);
        CNode* other = HandshakenPeer(ConnectionType::INBOUND,
                                      CService::FromAddressAndPort(HarnessIPv4("1.1.1.3"), 9333));
        const std::vector<CInv> inv = TxInvs(0, 1);
        Deliver(preferred, NetMsgType::INV, InvPayload(inv));
        Deliver(other, NetMsgType::INV, InvPayload(inv));
        // This pass puts the request in flight, which is the state both callers start from. The
        // second peer has had no pass yet, so its announcement is still waiting.
        EXPECT_EQ(EntriesOf(Pass(preferred), NetMsgType::GETDATA).size(), 1u);
        return {preferred, other};
    }

    void AddToPool(const CTransactionRef& tx) {
        LOCK(pool.m_pool_lock);
        // Enters the transaction without validation, which is what allows inputs that spend
        // invented outpoints. The pool lock must be held for the call.
        pool.AddEntryUnchecked(MemPoolEntry(tx, 1000, 0, 1, false, 0, LockPoints()), true);
    }

    int64_t m_now{START_TIME};
    arith_uint256 m_saved_work;
    int64_t m_saved_age{0};
};

}  // namespace

TEST_F(Relay, BatchesGrowWithTheQueue) {
    // The rows sit on both sides of a step: one more queued transaction, 1000 instead of 999,
    // raises the batch from 35 to 40.
    struct Row {
        uint32_t queued;
        size_t announced;
    } rows[] = {{999, 35}, {1000, 40}};
    // Runs on across the rows: the first spends outpoints 0 to 998, the second 999 to 1998.
    // Restarting at 0 would rebuild transactions that are already in the pool.
    uint32_t next_tag = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.queued);
        CNode* peer = HandshakenPeer();
        Pass(peer);  // the first batch of an empty queue
        std::vector<CTransactionRef> txs;
        for (uint32_t i = 0; i < row.queued; ++i) {
            txs.push_back(testlib::SpendTx({testlib::FakeOutPoint(next_tag++, 0x33)},
                                           {CTxOut(1000, testlib::TrueScript())}));
            AddToPool(txs.back());
        }
        {
            LOCK(cs_main);
            for (const CTransactionRef& tx : txs) {
                peerman->RelayTransaction(tx->GetHash(), tx->GetWitnessHash());
            }
        }
        Advance(3600);  // past any batch schedule
        const std::vector<CInv> announced = EntriesOf(Pass(peer), NetMsgType::INV);
        EXPECT_EQ(announced.size(), row.announced);
        // This peer never negotiated wtxid relay, so it must be told txids.
        for (const CInv& inv : announced) EXPECT_EQ(inv.type, uint32_t{INV_TX});
        // Announced ones are remembered for getdata.
        LOCK(cs_main);
        EXPECT_NE(peerman->FindInRelayMemory(announced.front().hash), nullptr);
    }
}

TEST_F(Relay, RequestDelaysAddUp) {
    // Has to stay connected for the whole test: its presence is what lengthens the wait of the
    // inbound peer's txid announcements.
    CNode* wtxid_outbound = WtxidPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    CNode* inbound = HandshakenPeer();

    // A preferred peer announcing by wtxid without overload: requested at
    // once.
    Deliver(wtxid_outbound, NetMsgType::INV, InvPayload(TxInvs(0, 1, INV_WTX, 7)));
    EXPECT_EQ(EntriesOf(Pass(wtxid_outbound), NetMsgType::GETDATA).size(), 1u);

    // Non-preferred and by txid while a peer relays by wtxid: 4 s.
    Deliver(inbound, NetMsgType::INV, InvPayload(TxInvs(0, 100)));
    Advance(3);
    EXPECT_TRUE(EntriesOf(Pass(inbound), NetMsgType::GETDATA).empty());
    Advance(1);
    // The requests are left unanswered on purpose. They stay in flight and cause the extra delay
    // of the next announcement.
    EXPECT_EQ(EntriesOf(Pass(inbound), NetMsgType::GETDATA).size(), 100u);

    // With those 100 in flight, 2 s more: 6 s.
    Deliver(inbound, NetMsgType::INV, InvPayload(TxInvs(100, 1)));
    // The new announcement arrived 4 s into the test, so its 6 s end at 10 s. This step reaches 9
    // s and the following one 10 s.
    Advance(5);
    EXPECT_TRUE(EntriesOf(Pass(inbound), NetMsgType::GETDATA).empty());
    Advance(1);
    const std::vector<CInv> late = EntriesOf(Pass(inbound), NetMsgType::GETDATA);
    // Stops the test here if nothing came, because the lines below index the first entry.
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0].hash, Hash(100, 1));
    // A txid request asks for the witness and extension-block data the
    // peer offers.
    EXPECT_EQ(late[0].type, uint32_t{INV_MWEB_TX});
}

TEST_F(Relay, UnansweredRequestsMoveOnAfterSixtySeconds) {
    const auto [preferred, other] = TwoAnnouncers();
    const std::vector<CInv> inv = TxInvs(0, 1);
    Advance(59);
    // By now the second peer's own delay is long over, so it is the request in flight at the other
    // peer that holds this one back.
    EXPECT_TRUE(EntriesOf(Pass(other), NetMsgType::GETDATA).empty());
    Advance(1);
    Pass(preferred);  // the tracker notices the expiry
    const std::vector<CInv> retry = EntriesOf(Pass(other), NetMsgType::GETDATA);
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].hash, inv[0].hash);
}

TEST_F(Relay, NotFoundHandsTheRequestToTheNextAnnouncer) {
    const auto [preferred, other] = TwoAnnouncers();
    const std::vector<CInv> inv = TxInvs(0, 1);
    // The clock does not move again in this test. The request at the end therefore shows that the
    // delay of the second peer had already run out here.
    Advance(2);
    EXPECT_TRUE(EntriesOf(Pass(other), NetMsgType::GETDATA).empty());
    // A "notfound" beyond 5016 entries is ignored as a whole.
    std::vector<CInv> long_list = TxInvs(1000, 5016);
    // Makes 5017 entries, one too many, with the requested hash last. The others, 1000 to 6015,
    // were not requested from anyone, so a list that was processed after all would show up as a
    // request to the second peer.
    long_list.push_back(inv[0]);
    Deliver(preferred, NetMsgType::NOTFOUND, InvPayload(long_list));
    EXPECT_TRUE(EntriesOf(Pass(other), NetMsgType::GETDATA).empty());
    // The same hash in a list of one is accepted and frees the request at once, without the
    // sixty-second wait.
    Deliver(preferred, NetMsgType::NOTFOUND, InvPayload(inv));
    EXPECT_EQ(EntriesOf(Pass(other), NetMsgType::GETDATA).size(), 1u);
}

TEST_F(Relay, AnnouncementsBeyondFiveThousandAreIgnoredWithoutTheRelayPermission) {
    struct Row {
        uint32_t permissions;
        size_t requested;
    } rows[] = {{PERM_NONE, 5000}, {PERM_RELAY, 5001}};
    // A new tag per row gives the second peer hashes of its own. With the same ones, the requests
    // still in flight at the first peer would keep them from being requested again.
    uint8_t tag = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.permissions);
        CNode* peer = HandshakenPeer(ConnectionType::INBOUND,
                                     CService::FromAddressAndPort(HarnessIPv4("1.1.1.4"), 9333),
                                     row.permissions);
        Deliver(peer, NetMsgType::INV, InvPayload(TxInvs(0, 5000, INV_TX, tag)));
        // Sent as a separate message to show that the bound counts a peer's outstanding
        // announcements across messages, not the length of one inv.
        Deliver(peer, NetMsgType::INV, InvPayload(TxInvs(5000, 1, INV_TX, tag)));
        // Beyond the 6 s that RequestDelaysAddUp finds for the slowest combination, so a missing
        // request was dropped and is not merely late.
        Advance(10);
        const std::vector<CInv> requested = EntriesOf(Pass(peer), NetMsgType::GETDATA);
        EXPECT_EQ(requested.size(), row.requested);
        // Going over the bound costs the peer nothing; the surplus entry is just not taken.
        EXPECT_EQ(Score(peer), 0);
        ++tag;
    }
}

TEST_F(Relay, InvSizeLimit) {
    // 50000 entries are still allowed; one more scores 20 for the message as a whole.
    struct Row {
        uint32_t entries;
        int score;
    } rows[] = {{50000, 0}, {50001, 20}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.entries);
        // A new peer per row starts from score 0, so the expected values do not depend on the
        // order of the rows.
        CNode* peer = HandshakenPeer();
        Deliver(peer, NetMsgType::INV, InvPayload(TxInvs(0, row.entries)));
        EXPECT_EQ(Score(peer), row.score);
    }
}

TEST_F(Relay, BlocksOnlyConnectionsMayNotAnnounceTransactions) {
    CNode* block_relay = HandshakenPeer(ConnectionType::BLOCK_RELAY_ONLY);
    Deliver(block_relay, NetMsgType::INV, InvPayload(TxInvs(0, 1)));
    // A single announced transaction is enough to have the connection marked for closing.
    EXPECT_TRUE(block_relay->m_disconnect);
    CNode* blocks_only_with_relay =
        HandshakenPeer(ConnectionType::BLOCK_RELAY_ONLY,
                       CService::FromAddressAndPort(HarnessIPv4("1.1.1.5"), 9333), PERM_RELAY);
    Deliver(blocks_only_with_relay, NetMsgType::INV, InvPayload(TxInvs(0, 1)));
    // The relay permission lifts the ban for the same connection type and the same message.
    EXPECT_FALSE(blocks_only_with_relay->m_disconnect);
}

TEST_F(Relay, MempoolAnswerGoesInInvsOfAtMostFiftyThousand) {
    CNode* peer = HandshakenPeer(ConnectionType::INBOUND,
                                 CService::FromAddressAndPort(HarnessIPv4("1.1.1.4"), 9333),
                                 PERM_MEMPOOL);
    Pass(peer);  // the first batch of an empty queue
    // One more than an inv may hold, so the answer has to be split into 50000 and 1.
    constexpr uint32_t POOLED = 50001;
    for (uint32_t i = 0; i < POOLED; ++i) {
        AddToPool(testlib::SpendTx({testlib::FakeOutPoint(i, 0x44)},
                                   {CTxOut(1000, testlib::TrueScript())}));
    }
    Deliver(peer, NetMsgType::MEMPOOL);
    Advance(3600);  // past any batch schedule
    // The answer to "mempool" is not held to the batches of 35 or 40 used for relayed
    // transactions: the whole pool leaves in this one pass.
    const std::vector<SentMessage> sent = Pass(peer);
    std::vector<size_t> sizes;
    std::set<uint256> announced;
    for (const SentMessage& m : sent) {
        if (m.command != NetMsgType::INV) continue;
        // Handing over one message at a time keeps the size of each inv visible, which a joined
        // list would hide.
        const std::vector<CInv> entries = EntriesOf({m}, NetMsgType::INV);
        sizes.push_back(entries.size());
        for (const CInv& inv : entries) announced.insert(inv.hash);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{50000, 1}));
    // The set drops repeats. Together with the sizes adding up to 50001, this shows that each
    // pooled transaction was announced exactly once.
    EXPECT_EQ(announced.size(), size_t{POOLED});
}
