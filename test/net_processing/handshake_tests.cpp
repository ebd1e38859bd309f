// The version handshake through the real message loop: what each protocol
// version gets back, the peers that are dropped, the feature messages and
// the defaults of a short "version".
#include <gtest/gtest.h>
#include <net_processing/peerman_test_util.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

using namespace testlib;

namespace {

using Strings = std::vector<std::string>;

// Each test drives a peer manager through its fixture: AddPeer makes a connection of a chosen
// type, Deliver hands it one message, and TakeSent returns what was sent back since the previous
// call. The tests then compare those commands with the flags on the CNode, the misbehaviour score
// and the per-node state. Order matters throughout, because a peer moves from no version, to
// version stored, to verack received, and the same message is treated differently at each stage.
// GoogleTest builds a new fixture object for each TEST_F, so peer counts do not carry over between
// tests, though they do add up inside one.
class HandshakeTest : public PeerManagerFixture {};

// Runs one fresh inbound peer per row through version and then verack, collecting the replies
// after each step so that a message sent at the wrong stage fails even if the total set is right.
TEST_F(HandshakeTest, InboundAnswersDependOnTheVersion) {
    struct Case {
        int32_t version;
        Strings after_version;
        Strings after_verack;
        // The lower of the peer's version and our 70017: a peer claiming 80000 gets 70017, one
        // claiming 60001 gets 60001.
        int common;
    };
    // Neighbouring rows bracket the thresholds. From 70016 down to 70015 the wtxidrelay and
    // sendaddrv2 offers vanish, from 70015 to 70013 sendcmpct goes, from 70013 to 70012 an alert
    // appears, and by 60001 sendheaders is gone too. The order inside each list is checked as
    // well.
    const std::vector<Case> cases = {
        {70017,
         {"version", "wtxidrelay", "sendaddrv2", "verack"},
         {"sendheaders", "sendcmpct", "sendcmpct", "sendcmpct"},
         70017},
        {80000,
         {"version", "wtxidrelay", "sendaddrv2", "verack"},
         {"sendheaders", "sendcmpct", "sendcmpct", "sendcmpct"},
         70017},
        {70016,
         {"version", "wtxidrelay", "sendaddrv2", "verack"},
         {"sendheaders", "sendcmpct", "sendcmpct", "sendcmpct"},
         70016},
        {70015,
         {"version", "verack"},
         {"sendheaders", "sendcmpct", "sendcmpct", "sendcmpct"},
         70015},
        {70013, {"version", "verack"}, {"sendheaders"}, 70013},
        {70012, {"version", "verack", "alert"}, {"sendheaders"}, 70012},
        {60001, {"version", "verack", "alert"}, {}, 60001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        CNode* node = AddPeer(ConnectionType::INBOUND);
        EXPECT_TRUE(TakeSent(node).empty()) << "an inbound peer speaks first";
        VersionFields f;
        f.version = c.version;
        Deliver(node, NetMsgType::VERSION, VersionPayload(f));
        const std::vector<SentMessage> sent = TakeSent(node);
        EXPECT_EQ(Commands(sent), c.after_version);
        EXPECT_EQ(node->m_common_version, c.common);
        // The claimed version is kept unreduced beside the common one, so the 80000 row stores
        // 80000 here and 70017 above.
        EXPECT_EQ(node->m_version, c.version);
        EXPECT_FALSE(node->m_disconnect);
        if (!sent.empty() && sent.back().command == "alert") {
            EXPECT_EQ(sent.back().payload.size(), 164u);
        }
        Deliver(node, NetMsgType::VERACK);
        const std::vector<SentMessage> after = TakeSent(node);
        EXPECT_EQ(Commands(after), c.after_verack);
        EXPECT_TRUE(node->m_handshake_done);
        // sendcmpct: announce 0 and versions 3, 2, 1 for a node offering
        // witness and extension-block data.
        std::vector<uint64_t> versions;
        for (const SentMessage& m : after) {
            if (m.command != "sendcmpct") continue;
            // One announce byte plus an eight-byte version. This must be an ASSERT, since the next
            // lines index into the payload.
            ASSERT_EQ(m.payload.size(), 9u);
            EXPECT_EQ(m.payload[0], 0);
            // Integers are serialized little-endian, so byte 1 is the lowest byte of the version
            // and holds the whole value for numbers this small.
            versions.push_back(m.payload[1]);
        }
        // Peers at 70013 and below get no sendcmpct, so there is nothing to compare; a missing
        // message for newer peers has already failed in the command list.
        if (!versions.empty()) {
            EXPECT_EQ(versions, (std::vector<uint64_t>{3, 2, 1}));
        }
    }
}

TEST_F(HandshakeTest, OurVersionMessageCarriesOurFields) {
    // The last argument fixes the nonce of this connection, which lets the test recognise it in
    // the message. Being outbound, the node speaks first, so no Deliver is needed.
    CNode* node = AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, Service(IPv4("8.8.8.8"), 9333),
                          PERM_NONE, 0xabcdef);
    const std::vector<SentMessage> sent = TakeSent(node);
    // Stops the test unless exactly one message was sent, because sent[0] is read next.
    ASSERT_EQ(Commands(sent), Strings{"version"});
    CDataStream s(sent[0].payload, SERIALIZE_TYPE_NETWORK, INIT_PROTO_VERSION);
    int32_t version;
    uint64_t services, nonce;
    int64_t time;
    PeerAddressRecord you, me;
    std::string ua;
    int32_t height;
    uint8_t relay;
    // The extraction order is the wire order; swapping two fields would shift every later one.
    s >> version >> services >> time >> you >> me >> nonce >> ua >> height >> relay;
    // Nothing may follow the relay byte, so an added trailing field fails here.
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(version, 70017);
    EXPECT_EQ(services, OUR_SERVICES);
    EXPECT_EQ(time, START_TIME);
    // A routable peer address goes back as it is.
    EXPECT_EQ(static_cast<const CService&>(you), Service(IPv4("8.8.8.8"), 9333));
    EXPECT_EQ(nonce, 0xabcdefu);
    EXPECT_EQ(ua, g_user_agent_text);
    EXPECT_EQ(ua.substr(0, 14), "/TarnvaleCore:");
    EXPECT_EQ(relay, 1);
}

TEST_F(HandshakeTest, PeersThatAreDropped) {
    struct Case {
        const char* name;
        ConnectionType type;
        int32_t version;
        uint64_t services;
        bool disconnected;
    };
    // The 0x9 and 0x1000009 rows differ in a single bit, 0x1000000, and that bit alone decides
    // whether a full relay peer is kept. Manual and inbound peers are kept even with no services
    // at all. 31799 and 31800 sit on either side of the lowest accepted version.
    const std::vector<Case> cases = {
        {"obsolete", ConnectionType::INBOUND, 31799, FULL_SERVICES, true},
        {"oldest accepted", ConnectionType::INBOUND, 31800, FULL_SERVICES, false},
        {"full relay lacking mweb", ConnectionType::OUTBOUND_FULL_RELAY, 70017, 0x9, true},
        {"full relay with 0x1000009", ConnectionType::OUTBOUND_FULL_RELAY, 70017, 0x1000009, false},
        {"block relay lacking mweb", ConnectionType::BLOCK_RELAY_ONLY, 70017, 0x9, true},
        {"manual lacking services", ConnectionType::MANUAL, 70017, 0x0, false},
        {"inbound lacking services", ConnectionType::INBOUND, 70017, 0x0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = AddPeer(c.type);
        TakeSent(node);
        VersionFields f;
        f.version = c.version;
        f.services = c.services;
        Deliver(node, NetMsgType::VERSION, VersionPayload(f));
        EXPECT_EQ(node->m_disconnect.load(), c.disconnected);
        // A dropped peer must still have version 0, which shows that the refusal comes before the
        // fields are stored; a kept peer must have a non-zero one.
        EXPECT_EQ(node->m_version == 0, c.disconnected);
        EXPECT_EQ(Score(node), 0);
    }
}

// A node that connects to itself sees its own outbound nonce come back in an inbound version. The
// outbound side is registered first with 0x77 so that there is a nonce to match.
TEST_F(HandshakeTest, OurOwnNonceOnAnInboundConnectionIsDropped) {
    CNode* outbound = AddPeer(ConnectionType::OUTBOUND_FULL_RELAY, Service(IPv4("2.2.2.2"), 9333),
                              PERM_NONE, 0x77);
    CNode* inbound = AddPeer(ConnectionType::INBOUND);
    VersionFields f;
    f.nonce = 0x77;
    Deliver(inbound, NetMsgType::VERSION, VersionPayload(f));
    EXPECT_TRUE(inbound->m_disconnect);
    EXPECT_FALSE(outbound->m_disconnect);
    // The match is found before any answer goes out, so not even our own version is sent.
    EXPECT_TRUE(TakeSent(inbound).empty());
}

TEST_F(HandshakeTest, FeatureMessagesOnlyBetweenVersionAndVerack) {
    CNode* node = AddPeer(ConnectionType::INBOUND);
    Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    Deliver(node, NetMsgType::WTXIDRELAY);
    Deliver(node, NetMsgType::SENDADDRV2);
    EXPECT_TRUE(node->m_prefers_addrv2);
    // This count stays at 1 through the rest of the test, and the final check relies on that.
    EXPECT_EQ(peerman->WtxidRelayPeerCount(), 1);
    Deliver(node, NetMsgType::VERACK);
    EXPECT_FALSE(node->m_disconnect);

    // A new peer is needed for each message, since the first late one already disconnects its
    // peer. The penalty is the disconnect alone, with no score.
    for (const char* late : {NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2}) {
        SCOPED_TRACE(late);
        CNode* peer = HandshakenPeer();
        Deliver(peer, late);
        EXPECT_TRUE(peer->m_disconnect);
        EXPECT_EQ(Score(peer), 0);
    }
    // Below 70016 "wtxidrelay" is ignored.
    VersionFields old;
    old.version = 70015;
    CNode* peer = AddPeer(ConnectionType::INBOUND);
    Deliver(peer, NetMsgType::VERSION, VersionPayload(old));
    Deliver(peer, NetMsgType::WTXIDRELAY);
    // Still only the first peer: neither the late message nor the one from the 70015 peer was
    // counted.
    EXPECT_EQ(peerman->WtxidRelayPeerCount(), 1);
}

TEST_F(HandshakeTest, ShortVersionTakesDefaults) {
    CNode* node = AddPeer(ConnectionType::INBOUND);
    VersionFields f;
    // In wire order the start height and the relay flag come after the fourth field, so both must
    // fall back to defaults: height -1 and relay on.
    f.keep_fields = 4;
    Deliver(node, NetMsgType::VERSION, VersionPayload(f));
    EXPECT_EQ(node->m_version, PROTOCOL_VERSION);
    EXPECT_EQ(node->m_starting_height, -1);
    // m_relay_txs is read under this mutex, which stays held until the test ends.
    LOCK(node->m_tx_relay_state->m_filter_mutex);
    EXPECT_TRUE(node->m_tx_relay_state->m_relay_txs);
}

// getpeerinfo reads a peer on the RPC thread while the message handler
// stores its version message: every reading shows the peer as it was
// before that message or as it is after it, never some fields of each.
TEST_F(HandshakeTest, StatsShowAPeerBeforeOrAfterItsVersionNeverBetween) {
    // Every value here differs from the one a peer has before its version, so a reading that mixes
    // the two states matches neither pattern below.
    VersionFields f;
    f.user_agent = "/whole:2.0/";
    f.start_height = 77;
    f.addr_recv = CService::FromAddressAndPort(HarnessIPv4("10.1.2.3"), 9333);
    // Hands the newest peer to the reader thread. The reader may still be copying from an older
    // peer when the next is published, so peers must stay alive until the join.
    std::atomic<CNode*> current{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> after{0};
    std::vector<std::string> mixed;
    // The reader collects descriptions in mixed and leaves reporting to the main thread. The
    // vector has no lock; it is safe to read only once the thread is joined.
    std::thread reader([&] {
        const std::vector<bool> no_asmap;
        while (!done) {
            CNode* node = current.load();
            if (node == nullptr) continue;
            PeerStats s;
            node->CopyStats(s, no_asmap);
            // The state before the version message: zero version and services, empty strings,
            // height -1 and relay off.
            const bool none = s.m_version == 0 && s.m_services == 0 &&
                              s.m_clean_user_agent.empty() && s.m_starting_height == -1 &&
                              !s.m_relay_txs && s.m_addr_local.empty();
            // The state after it. The local address is the receiver address the peer put in its
            // message, printed with its port.
            const bool all = s.m_version == PROTOCOL_VERSION && s.m_services == FULL_SERVICES &&
                             s.m_clean_user_agent == f.user_agent && s.m_starting_height == 77 &&
                             s.m_relay_txs && s.m_addr_local == "10.1.2.3:9333";
            // Readings of the earlier state are simply skipped, and at most five mixed ones are
            // kept so a failure does not flood the log.
            if (all) {
                ++after;
            } else if (!none && mixed.size() < 5) {
                mixed.push_back(
                    "version " + std::to_string(s.m_version) + " subver '" + s.m_clean_user_agent +
                    "' height " + std::to_string(s.m_starting_height) + " relay " +
                    std::to_string(s.m_relay_txs) + " addrlocal '" + s.m_addr_local + "'");
            }
        }
    });
    for (int i = 0; i < 400; ++i) {
        CNode* node = AddPeer(ConnectionType::INBOUND);
        // Publish before delivering: the reader has to be watching while the fields are stored, or
        // it would see only finished peers. Each of the 400 rounds gives one such moment.
        current = node;
        Deliver(node, NetMsgType::VERSION, VersionPayload(f));
    }
    // Must precede the join, because the reader loops until it sees this flag.
    done = true;
    reader.join();
    for (const std::string& m : mixed) ADD_FAILURE() << "half stored: " << m;
    // Guards against an empty pass: without it the test would succeed even if the reader never
    // caught a stored version.
    EXPECT_GT(after.load(), 0);
}

TEST_F(HandshakeTest, MalformedVersionsCostNothing) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
    };
    VersionFields long_agent;
    // One byte over the longest accepted user agent; the 256-byte case at the end covers the other
    // side of the limit.
    long_agent.user_agent = std::string(257, 'a');
    std::vector<uint8_t> truncated = VersionPayload({});
    // Version, services and time take 4 + 8 + 8 = 20 bytes, so 30 leaves ten bytes of the 26-byte
    // receiver address.
    truncated.resize(30);
    std::vector<uint8_t> cut_in_agent = VersionPayload({});
    // The fixed fields up to the nonce come to 80 bytes. The 3 extra hold the one-byte length of a
    // short string and two of its characters, so the length promises more than is there.
    cut_in_agent.resize(4 + 8 + 8 + 26 + 26 + 8 + 3);
    const std::vector<Case> cases = {
        {"257-byte user agent", VersionPayload(long_agent)},
        {"ends inside the receiver address", truncated},
        {"ends inside the user agent", cut_in_agent},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CNode* node = AddPeer(ConnectionType::INBOUND);
        Deliver(node, NetMsgType::VERSION, c.payload);
        // Nothing of the broken message may be stored. A version left at 0 is also what lets the
        // second attempt below count as the first.
        EXPECT_EQ(node->m_version, 0);
        EXPECT_FALSE(node->m_disconnect);
        EXPECT_EQ(Score(node), 0);
        // The peer may try again.
        Deliver(node, NetMsgType::VERSION, VersionPayload({}));
        EXPECT_EQ(node->m_version, PROTOCOL_VERSION);
    }
    // 256 bytes are fine.
    VersionFields max_agent;
    max_agent.user_agent = std::string(256, 'b');
    CNode* node = AddPeer(ConnectionType::INBOUND);
    Deliver(node, NetMsgType::VERSION, VersionPayload(max_agent));
    EXPECT_EQ(node->m_version, PROTOCOL_VERSION);
}

TEST_F(HandshakeTest, OutboundPeerIsAskedForAddressesAndOffsetIsClamped) {
    CNode* node = AddPeer(ConnectionType::OUTBOUND_FULL_RELAY);
    // Discards our own version message, so the list checked below starts with the replies.
    TakeSent(node);
    VersionFields f;
    f.time = -5;
    Deliver(node, NetMsgType::VERSION, VersionPayload(f));
    EXPECT_EQ(Commands(TakeSent(node)), (Strings{"wtxidrelay", "sendaddrv2", "verack", "getaddr"}));
    EXPECT_TRUE(node->m_getaddr_sent);
    // The offset is peer time minus ours. The negative time counts as 0, giving 0 - START_TIME;
    // unclamped it would be -5 - START_TIME.
    EXPECT_EQ(node->m_time_offset, -START_TIME);
    Deliver(node, NetMsgType::VERACK);
    EXPECT_EQ(peerman->PreferredDownloadCount(), 1);
    // The returned value is checked too, since expectations inside a callback that never ran would
    // pass silently.
    EXPECT_TRUE(peerman->WithNodeState(node->m_id, [](NodeState& s) REQUIRES(::cs_main) {
        EXPECT_TRUE(s.m_outbound_handshake_done);
        EXPECT_TRUE(s.m_has_witness);
        EXPECT_TRUE(s.m_has_mweb);
    }));
}

TEST_F(HandshakeTest, FeelerIsDroppedAfterItsVersion) {
    CNode* node = AddPeer(ConnectionType::FEELER);
    Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    EXPECT_TRUE(node->m_disconnect);
    // Unlike a refused peer, a feeler has its version stored before it is dropped.
    EXPECT_EQ(node->m_version, PROTOCOL_VERSION);
}

TEST_F(HandshakeTest, MwebWithoutWitnessCountsForNeither) {
    VersionFields f;
    // The witness bit is left out on purpose: the extension-block flag is honoured only together
    // with it, so both state flags stay false.
    f.services = SERVICE_NETWORK | SERVICE_MWEB;
    CNode* node = AddPeer(ConnectionType::INBOUND);
    Deliver(node, NetMsgType::VERSION, VersionPayload(f));
    peerman->WithNodeState(node->m_id, [](NodeState& s) REQUIRES(::cs_main) {
        EXPECT_FALSE(s.m_has_witness);
        EXPECT_FALSE(s.m_has_mweb);
    });
}

TEST_F(HandshakeTest, SendCompactFixesTheFirstAcceptedVersion) {
    // Builds the nine-byte message: the announce flag, then the 64-bit version.
    auto payload = [](uint8_t announce, uint64_t version) {
        CDataStream s(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        s << announce << version;
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    CNode* node = HandshakenPeer();
    // Version 4 is above the highest we offer, 3, and must leave the state untouched so that a
    // later message can still be the first accepted.
    Deliver(node, NetMsgType::SENDCMPCT, payload(1, 4));
    peerman->WithNodeState(node->m_id, [](NodeState& s) REQUIRES(::cs_main) {
        EXPECT_FALSE(s.m_provides_compact_blocks);
    });
    Deliver(node, NetMsgType::SENDCMPCT, payload(1, 2));
    // Comes after version 2 was accepted and must change nothing. Had it taken effect,
    // m_wants_compact_mweb would turn true and the announce preference would turn false.
    Deliver(node, NetMsgType::SENDCMPCT, payload(0, 3));
    peerman->WithNodeState(node->m_id, [](NodeState& s) REQUIRES(::cs_main) {
        EXPECT_TRUE(s.m_provides_compact_blocks);
        EXPECT_TRUE(s.m_wants_compact_witness);
        EXPECT_FALSE(s.m_wants_compact_mweb);
        EXPECT_TRUE(s.m_prefers_compact_announce);
        EXPECT_TRUE(s.m_supports_desired_compact_version);
    });
    Deliver(node, NetMsgType::SENDHEADERS);
    peerman->WithNodeState(
        node->m_id, [](NodeState& s) REQUIRES(::cs_main) { EXPECT_TRUE(s.m_prefers_headers); });
}

TEST_F(HandshakeTest, PingBeforeVerackIsDroppedAndAfterItAnswered) {
    CNode* node = AddPeer(ConnectionType::INBOUND);
    Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    // Clears the handshake replies so that the emptiness check below concerns the ping alone.
    TakeSent(node);
    Deliver(node, NetMsgType::PING, U64Payload(42));
    EXPECT_TRUE(TakeSent(node).empty());
    EXPECT_EQ(Score(node), 0);
    Deliver(node, NetMsgType::VERACK);
    TakeSent(node);
    Deliver(node, NetMsgType::PING, U64Payload(42));
    const std::vector<SentMessage> sent = TakeSent(node);
    ASSERT_EQ(Commands(sent), Strings{"pong"});
    // The pong returns the ping's nonce byte for byte, which is how a sender pairs the two.
    EXPECT_EQ(sent[0].payload, U64Payload(42));
    // A short ping is a malformed message: dropped, nothing else.
    Deliver(node, NetMsgType::PING, {1, 2, 3});
    EXPECT_TRUE(TakeSent(node).empty());
    EXPECT_FALSE(node->m_disconnect);
    EXPECT_EQ(Score(node), 0);
}

}  // namespace
