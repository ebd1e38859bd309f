// Misbehaviour points, the mark at the threshold and what the sending pass
// does with it, per kind of peer; the records' lifetime and counters.
#include <gtest/gtest.h>
#include <net_processing/peerman_test_util.h>
#include <util/log_capture.h>

#include <deque>
#include <string>
#include <vector>

using namespace testlib;

namespace {

class MisbehaviourTest : public PeerManagerFixture {};

// The score is checked after the whole message list of a row, so it is the sum of them. Payloads
// that fail to decode cost nothing; points come from messages sent at the wrong stage and from an
// address count above 1000.
TEST_F(MisbehaviourTest, PointsOfTheMessageHandlers) {
    struct Case {
        const char* name;
        bool handshake;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> messages;
        int points;
    };
    const std::vector<Case> cases = {
        {"ping before version", false, {{NetMsgType::PING, U64Payload(1)}}, 1},
        {"verack before version", false, {{NetMsgType::VERACK, {}}}, 1},
        {"second version", true, {{NetMsgType::VERSION, VersionPayload({})}}, 1},
        {"addr of 1001",
         true,
         {{NetMsgType::ADDR, AddrPayload(RoutableAddresses(1001, START_TIME))}},
         20},
        {"addrv2 of 1001",
         true,
         {{NetMsgType::ADDRV2, AddrPayload(RoutableAddresses(1001, START_TIME), true)}},
         20},
        {"addr of 1000",
         true,
         {{NetMsgType::ADDR, AddrPayload(RoutableAddresses(1000, START_TIME))}},
         0},
        {"unknown command", true, {{"bogus", {1, 2}}, {"mwebutxos", {}}}, 0},
        {"later messages ignored", true, {{NetMsgType::INV, {1}}, {NetMsgType::HEADERS, {}}}, 0},
        {"non-canonical count", true, {{NetMsgType::ADDR, {0xfd, 0x01, 0x00}}}, 0},
        {"truncated addr", true, {{NetMsgType::ADDR, {0x02, 0x01}}}, 0},
        // A BIP155 address of 513 bytes is refused by the decoder.
        {"addrv2 length 513",
         true,
         {{NetMsgType::ADDRV2,
           [] {
               std::vector<uint8_t> p{0x01, 0, 0, 0, 0, 0x01, 0x01, 0xfd, 0x01, 0x02};
               p.resize(p.size() + 513 + 2, 0x11);
               return p;
           }()}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows without a handshake need a peer whose version hasn't arrived; a ping from a
        // handshaken peer is simply answered.
        CNode* node = c.handshake ? HandshakenPeer() : AddPeer(ConnectionType::INBOUND);
        for (const auto& [command, payload] : c.messages) Deliver(node, command, payload);
        EXPECT_EQ(Score(node), c.points);
        EXPECT_FALSE(node->m_disconnect);
    }
}

// The mark is set by the step that takes the score from below 100 to 100 or more: 99 sets none, 99
// + 1 does, and the 20 added after that don't set another.
TEST_F(MisbehaviourTest, OnlyTheCrossingMarks) {
    LogCapture log;
    // The score lines looked for below are logged under this category, so it must be on before the
    // first call; it is switched off again once they are written.
    GetDebugLogger().EnableCategory(LogCategory::NET);
    CNode* node = HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("10.0.0.2"), 9333));
    peerman->Misbehaving(node->m_id, 99, "");
    EXPECT_FALSE(peerman->ActOnDiscouragementFlag(*node));
    peerman->Misbehaving(node->m_id, 1, "last straw");
    peerman->Misbehaving(node->m_id, 20, "");
    EXPECT_EQ(Score(node), 120);
    EXPECT_TRUE(peerman->ActOnDiscouragementFlag(*node));
    EXPECT_FALSE(peerman->ActOnDiscouragementFlag(*node)) << "the mark is consumed";
    GetDebugLogger().DisableCategory(LogCategory::NET);
    const std::string text = log.Text();
    EXPECT_NE(text.find("(99 -> 100) DISCOURAGE THRESHOLD EXCEEDED: last straw"),
              std::string::npos);
    // The line break right after the numbers shows that neither the threshold text nor a separator
    // for the empty reason was appended.
    EXPECT_NE(text.find("(100 -> 120)\n"), std::string::npos);
    // Unknown peers are ignored.
    peerman->Misbehaving(9999, 100, "");
}

// Reaching 100 points is the same for each kind of peer; the outcome is decided when the sending
// pass finds the mark. A local peer is disconnected without discouraging its address, which others
// on the same host share; noban and manual peers stay connected.
TEST_F(MisbehaviourTest, WhatTheSendingPassDoesAtTheThreshold) {
    struct Case {
        const char* name;
        ConnectionType type;
        const char* address;
        uint32_t permissions;
        bool disconnected;
        bool discouraged;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"remote", ConnectionType::INBOUND, "10.0.0.2", PERM_NONE, true, true,
         "Disconnecting and discouraging peer"},
        {"local", ConnectionType::INBOUND, "127.0.0.1", PERM_NONE, true, false,
         "Warning: disconnecting but not discouraging local peer"},
        {"noban", ConnectionType::INBOUND, "10.0.0.3", PERM_NOBAN, false, false,
         "Warning: not punishing noban peer"},
        {"manual", ConnectionType::MANUAL, "10.0.0.4", PERM_NONE, false, false,
         "Warning: not punishing manually connected peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        CNode* node = HandshakenPeer(c.type, Service(IPv4(c.address), 9333), c.permissions);
        // Connected before the misbehaviour, so the ping at the end shows that punishing one peer
        // leaves the service of another alone.
        CNode* other = HandshakenPeer(ConnectionType::INBOUND, Service(IPv4("5.5.5.5"), 9333));
        // Five oversized address messages: 100 points.
        for (int i = 0; i < 5; ++i) {
            Deliver(node, NetMsgType::ADDR, AddrPayload(RoutableAddresses(1001, START_TIME)));
        }
        EXPECT_EQ(Score(node), 100);
        EXPECT_TRUE(peerman->SendMessages(node));
        EXPECT_EQ(node->m_disconnect.load(), c.disconnected);
        EXPECT_EQ(banman->IsAddressDiscouraged(IPv4(c.address)), c.discouraged);
        EXPECT_NE(log.Text().find(c.line), std::string::npos);
        // Someone else is still served.
        Deliver(other, NetMsgType::PING, U64Payload(7));
        EXPECT_EQ(Commands(TakeSent(other)), std::vector<std::string>{"pong"});
    }
}

// The mark is acted on whether or not the handshake is complete, so a peer that has sent no
// version can be disconnected and discouraged too.
TEST_F(MisbehaviourTest, DiscouragedBeforeTheHandshake) {
    CNode* node = AddPeer(ConnectionType::INBOUND, Service(IPv4("10.0.0.9"), 9333));
    peerman->Misbehaving(node->m_id, 100, "");
    peerman->SendMessages(node);
    EXPECT_TRUE(node->m_disconnect);
    EXPECT_TRUE(banman->IsAddressDiscouraged(IPv4("10.0.0.9")));
}

// The connection time is to be updated for peers that ended with no points and are neither inbound
// nor block-relay-only. One point is enough to lose it.
TEST_F(MisbehaviourTest, FinalizePeerLeavesNothing) {
    struct Case {
        ConnectionType type;
        int points;
        bool update_connection_time;
    };
    const std::vector<Case> cases = {
        {ConnectionType::OUTBOUND_FULL_RELAY, 0, true},
        {ConnectionType::OUTBOUND_FULL_RELAY, 1, false},
        {ConnectionType::BLOCK_RELAY_ONLY, 0, false},
        {ConnectionType::INBOUND, 0, false},
        {ConnectionType::MANUAL, 0, true},
    };
    std::vector<CNode*> peers;
    for (const Case& c : cases) {
        CNode* node = AddPeer(c.type);
        Deliver(node, NetMsgType::VERSION, VersionPayload({}));
        // Has to come between version and verack, the stage at which BIP339 allows it; the count
        // of wtxid relay peers below depends on it.
        Deliver(node, NetMsgType::WTXIDRELAY);
        Deliver(node, NetMsgType::VERACK);
        if (c.points) peerman->Misbehaving(node->m_id, c.points, "");
        peers.push_back(node);
    }
    EXPECT_EQ(peerman->NodeStateCount(), cases.size());
    EXPECT_EQ(peerman->WtxidRelayPeerCount(), static_cast<int>(cases.size()));
    EXPECT_GT(peerman->PreferredDownloadCount(), 0);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // Starts as the opposite of the expected result, so the check fails if FinalizePeer leaves
        // the flag untouched, whichever value is expected.
        bool update = !cases[i].update_connection_time;
        Finalize(peers[i], update);
        EXPECT_EQ(update, cases[i].update_connection_time);
        PeerStateStats stats;
        EXPECT_FALSE(peerman->FillPeerStateStats(peers[i]->m_id, stats));
    }
    EXPECT_EQ(peerman->NodeStateCount(), 0u);
    EXPECT_EQ(peerman->PeerCount(), 0u);
    EXPECT_EQ(peerman->WtxidRelayPeerCount(), 0);
    EXPECT_EQ(peerman->PreferredDownloadCount(), 0);
    // A message for a finalized peer is not processed.
    EXPECT_FALSE(Deliver(peers[0], NetMsgType::PING, U64Payload(1)));
}

TEST_F(MisbehaviourTest, StatsOfAFreshPeer) {
    CNode* node = AddPeer(ConnectionType::INBOUND);
    PeerStateStats stats;
    ASSERT_TRUE(peerman->FillPeerStateStats(node->m_id, stats));
    EXPECT_EQ(stats.m_sync_height, -1);
    EXPECT_EQ(stats.m_common_height, -1);
    EXPECT_TRUE(stats.m_heights_in_flight.empty());
    EXPECT_FALSE(peerman->FillPeerStateStats(12345, stats));
}

TEST_F(MisbehaviourTest, DroppedMessagesWithDropMessagesTest) {
    // The option is read when the manager is constructed: it is set back to 0 right after, yet
    // this manager still drops the message. The value means one message in so many, so 1 makes the
    // random choice certain.
    gArgs.ForceOption("-dropmessagestest", "1");
    PeerManager dropping(ActiveChainParams(), connman, banman.get(), scheduler, chainman, pool);
    gArgs.ForceOption("-dropmessagestest", "0");
    // The test owns this node, which isn't handed to the fixture: it is initialized and finalized
    // with the same manager and deleted last, because FinalizePeer still needs it.
    CNode* node = new CNode(500, OUR_SERVICES, 0, INVALID_SOCKET_HANDLE,
                            PeerAddressRecord(Service(IPv4("3.3.3.3"), 1), SERVICE_NONE), 0, 0,
                            PeerAddressRecord(), "", ConnectionType::INBOUND, false);
    dropping.InitializePeer(node);
    CDataStream payload(VersionPayload({}), SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION);
    dropping.ProcessMessage(*node, NetMsgType::VERSION, payload, 0, interrupt);
    EXPECT_EQ(node->m_version, 0);
    bool update = false;
    dropping.FinalizePeer(*node, update);
    delete node;
}

}  // namespace

namespace {

class PenaltyTest : public PeerManagerFixture {};

// The points depend on the code, the peer's type and the path. Codes 1, 3 and 5 cost nothing when
// the block came by compact relay, while 4 and 7 cost 100 there; code 3 costs just the outbound
// peer, not the inbound or manual one.
TEST_F(PenaltyTest, BlockResultCodesByPeerAndPath) {
    struct Case {
        int code;
        ConnectionType type;
        bool via_compact;
        int points;
    };
    using CT = ConnectionType;
    const std::vector<Case> cases = {
        {0, CT::OUTBOUND_FULL_RELAY, false, 0},
        {1, CT::OUTBOUND_FULL_RELAY, false, 100},
        {1, CT::OUTBOUND_FULL_RELAY, true, 0},
        {2, CT::OUTBOUND_FULL_RELAY, false, 0},
        {3, CT::OUTBOUND_FULL_RELAY, false, 100},
        {3, CT::OUTBOUND_FULL_RELAY, true, 0},
        {3, CT::INBOUND, false, 0},
        {3, CT::MANUAL, false, 0},
        {4, CT::INBOUND, true, 100},
        {5, CT::INBOUND, false, 100},
        {5, CT::INBOUND, true, 0},
        {6, CT::INBOUND, false, 10},
        {7, CT::INBOUND, true, 100},
        {8, CT::INBOUND, false, 0},
        {9, CT::INBOUND, false, 100},
        {42, CT::INBOUND, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " type " << int(c.type)
                                        << " compact " << c.via_compact);
        CNode* node = AddPeer(c.type);
        BlockCheckState state;
        state.Invalid(static_cast<BlockCheckResult>(c.code), "reason");
        EXPECT_EQ(peerman->PenalizeForInvalidBlock(node->m_id, state, c.via_compact, "msg"),
                  c.points > 0);
        EXPECT_EQ(Score(node), c.points);
    }
}

// Of the codes 0 to 10, 1 alone costs points. Each code gets a new peer, or the 100 points of code
// 1 would show in the scores that follow.
TEST_F(PenaltyTest, OnlyConsensusFailuresOfTransactionsCost) {
    LogCapture log;
    GetDebugLogger().EnableCategory(LogCategory::NET);
    for (int code = 0; code <= 10; ++code) {
        SCOPED_TRACE(code);
        CNode* node = AddPeer(ConnectionType::INBOUND);
        TxCheckState state;
        state.Invalid(static_cast<TxValidationResult>(code), "reason");
        EXPECT_EQ(peerman->PenalizeForInvalidTx(node->m_id, state, "policy said no"), code == 1);
        EXPECT_EQ(Score(node), code == 1 ? 100 : 0);
    }
    GetDebugLogger().DisableCategory(LogCategory::NET);
    EXPECT_NE(log.Text().find(": policy said no"), std::string::npos);
}

}  // namespace

namespace {

class PeerRecordsTest : public PeerManagerFixture {};

// Peers that we connect to get our "version" as soon as they are added; an inbound peer gets
// nothing until it has sent its own.
TEST_F(PeerRecordsTest, OnlyInboundPeersWaitForTheirVersion) {
    using CT = ConnectionType;
    for (CT type : {CT::INBOUND, CT::OUTBOUND_FULL_RELAY, CT::MANUAL, CT::FEELER,
                    CT::BLOCK_RELAY_ONLY, CT::ADDR_FETCH}) {
        SCOPED_TRACE(ConnectionTypeName(type));
        CNode* node = AddPeer(type);
        const std::vector<std::string> sent = Commands(TakeSent(node));
        EXPECT_EQ(sent, type == CT::INBOUND ? std::vector<std::string>{}
                                            : std::vector<std::string>{"version"});
    }
}

// A peer's queued "getdata" items are served before its next message is read, which keeps replies
// in the order of the requests.
TEST_F(PeerRecordsTest, PendingRequestsHoldBackNewMessages) {
    CNode* node = HandshakenPeer();
    PeerRef peer = peerman->FindPeer(node->m_id);
    ASSERT_TRUE(peer);
    // Block items are served one per call: the second one is still pending
    // after the first call.
    const std::vector<CInv> blocks = {CInv(INV_BLOCK, uint256S("01")),
                                      CInv(INV_BLOCK, uint256S("02"))};
    peer->QueueGetData(blocks);
    // The pass takes one block item and returns with the other still queued, so the ping remains
    // unread and no pong is sent. The true result asks for another call.
    EXPECT_TRUE(Deliver(node, NetMsgType::PING, U64Payload(3)));
    EXPECT_TRUE(TakeSent(node).empty());
    // Empties the queue by hand; the loop ends when TakeGetData has nothing to hand over. After
    // that the waiting ping is processed and no work is left, hence the false result.
    while (peer->TakeGetData(false)) {
    }
    EXPECT_FALSE(peerman->ProcessMessages(node, interrupt));
    EXPECT_EQ(Commands(TakeSent(node)), std::vector<std::string>{"pong"});
}

// A pass over the queue serves the transactions at its front (here
// "notfound" for both) and one other item, taking each off the queue; with
// the send buffer full, or on interrupt, it serves nothing and every item
// stays queued.
TEST_F(PeerRecordsTest, QueuedRequestsWaitForRoomToSendAndForNoInterrupt) {
    const std::vector<CInv> items = {CInv(INV_TX, uint256S("11")), CInv(INV_WTX, uint256S("12")),
                                     CInv(INV_BLOCK, uint256S("01")),
                                     CInv(INV_BLOCK, uint256S("02"))};
    struct Case {
        const char* name;
        bool paused;
        bool interrupted;
        std::vector<std::string> sent;
        std::deque<CInv> left;
    };
    const std::vector<Case> cases = {
        {"room to send", false, false, {"notfound"}, {items[3]}},
        {"send buffer full", true, false, {}, {items.begin(), items.end()}},
        {"interrupted", false, true, {}, {items.begin(), items.end()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = HandshakenPeer();
        PeerRef peer = peerman->FindPeer(node->m_id);
        ASSERT_TRUE(peer);
        peer->QueueGetData(items);
        node->m_pause_send = c.paused;
        // `interrupt` belongs to the fixture and is shared by the rows, so it is cleared straight
        // after the call, before an assertion can leave the test.
        interrupt = c.interrupted;
        EXPECT_TRUE(peerman->ProcessMessages(node, interrupt)) << "items are left";
        interrupt = false;
        const std::vector<SentMessage> sent = TakeSent(node);
        ASSERT_EQ(Commands(sent), c.sent);
        if (!sent.empty()) {
            CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
            std::vector<CInv> not_found;
            s >> not_found;
            // One "notfound" lists the two transactions in queue order. The first block item is
            // taken off the queue too, but nothing is sent for it.
            EXPECT_EQ(not_found, std::vector<CInv>(items.begin(), items.begin() + 2));
        }
        EXPECT_EQ(peer->GetDataQueueCopy(), c.left);
    }
}

}  // namespace
