// The peer manager behind a started connection manager, over real loopback
// sockets and the real socket and message-handler threads: the handshake as
// a peer sees it, pings, malformed bytes that cost nothing, framing faults
// and misbehaviour that end the connection, with another peer served
// throughout.
#include <gtest/gtest.h>
#include <lib/peer_harness.h>
#include <lib/raw_peer.h>
#include <net/connman_test_util.h>

#include <memory>
#include <string>
#include <vector>

using namespace testlib;

namespace {

class LoopbackTest : public ::testing::Test {
protected:
    LoopbackTest() {
        chainman.CreateChainstate(pool);
        banman = std::make_unique<BanMan>(datadir.Path() / "banlist.dat", nullptr, 86400);
        peerman = std::make_unique<PeerManager>(ActiveChainParams(), *connman, banman.get(),
                                                scheduler, chainman, pool);
        g_listen = true;
        CConnman::Options options = LoopbackOptions(peerman.get());
        options.ban_manager = banman.get();
        options.local_services = OUR_SERVICES;
        EXPECT_TRUE(connman->Start(scheduler, options));
        port = connman->ListenPorts().at(0);
    }
    ~LoopbackTest() override {
        connman->InterruptThreads();
        connman->JoinThreads();
        connman->CloseAllConnections();
        connman.reset();
        peerman.reset();
    }

    // Sends a message of our own making.
    static bool SendMessage(RawPeer& peer, const std::string& command,
                            const std::vector<uint8_t>& payload = {}) {
        return peer.Send(RawMessage(command, payload));
    }

    // Reads until `command` arrives; the commands before it are appended
    // to `before`. Returns: its payload, or none on timeout or close.
    static std::optional<std::vector<uint8_t>> ReadUntil(
        RawPeer& peer, const std::string& command, std::vector<std::string>* before = nullptr) {
        for (int i = 0; i < 50; ++i) {
            std::optional<RawReceived> msg = peer.ReadMessage();
            if (!msg) return std::nullopt;
            if (msg->command == command) return msg->payload;
            if (before) before->push_back(msg->command);
        }
        return std::nullopt;
    }

    // A peer through version and verack, answered up to our sendcmpct.
    void Handshake(RawPeer& peer) {
        ASSERT_TRUE(SendMessage(peer, "version", VersionPayload({})));
        ASSERT_TRUE(ReadUntil(peer, "verack"));
        ASSERT_TRUE(SendMessage(peer, "verack"));
    }

    bool Pings(RawPeer& peer, uint64_t nonce) {
        if (!SendMessage(peer, "ping", U64Payload(nonce))) return false;
        const std::optional<std::vector<uint8_t>> pong = ReadUntil(peer, "pong");
        return pong && *pong == U64Payload(nonce);
    }

    ScratchDataDir datadir;
    CScheduler scheduler;
    // Before the chainstates, which keep a reference to it.
    CTxMemPool pool;
    ChainstateManager chainman;
    std::unique_ptr<TestConnman> connman = std::make_unique<TestConnman>();
    std::unique_ptr<BanMan> banman;
    std::unique_ptr<PeerManager> peerman;
    uint16_t port{0};
};

TEST_F(LoopbackTest, HandshakeAndPingAsAPeerSeesThem) {
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    ASSERT_TRUE(SendMessage(peer, "version", VersionPayload({})));
    std::vector<std::string> before;
    ASSERT_TRUE(ReadUntil(peer, "verack", &before));
    EXPECT_EQ(before, (std::vector<std::string>{"version", "wtxidrelay", "sendaddrv2"}));
    ASSERT_TRUE(SendMessage(peer, "verack"));
    std::vector<std::string> after;
    ASSERT_TRUE(ReadUntil(peer, "sendcmpct", &after));
    EXPECT_EQ(after, std::vector<std::string>{"sendheaders"});
    EXPECT_TRUE(Pings(peer, 0x1234));
}

TEST_F(LoopbackTest, MalformedPayloadsKeepTheConnection) {
    RawPeer other;
    ASSERT_TRUE(other.Connect(port));
    Handshake(other);
    RawPeer peer;
    ASSERT_TRUE(peer.Connect(port));
    Handshake(peer);
    VersionFields long_agent;
    long_agent.user_agent = std::string(257, 'x');
    std::vector<uint8_t> v2_513{0x01, 0, 0, 0, 0, 0x01, 0x01, 0xfd, 0x01, 0x02};
    v2_513.resize(v2_513.size() + 515, 0x11);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
        {"ping", {1, 2, 3}},
        {"addr", {0xfd, 0x01, 0x00}},
        {"addr", {0x05, 0x01}},
        {"addrv2", v2_513},
        {"version", VersionPayload(long_agent)},
        {"sendcmpct", {1}},
    };
    for (const auto& [command, payload] : cases) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(SendMessage(peer, command, payload));
        EXPECT_TRUE(Pings(peer, payload.size()));
        EXPECT_TRUE(Pings(other, 1));
    }
}

TEST_F(LoopbackTest, FramingFaultsAndMisbehaviourEndTheConnection) {
    RawPeer other;
    ASSERT_TRUE(other.Connect(port));
    Handshake(other);

    RawPeer bad_magic;
    ASSERT_TRUE(bad_magic.Connect(port));
    ASSERT_TRUE(bad_magic.Send(RawMessage("ping", U64Payload(1), MessageStart{1, 2, 3, 4})));
    EXPECT_TRUE(bad_magic.WaitForClose());

    RawPeer oversize;
    ASSERT_TRUE(oversize.Connect(port));
    ASSERT_TRUE(oversize.Send(RawMessage("ping", {}, MAIN_MESSAGE_START, {}, 4000001)));
    EXPECT_TRUE(oversize.WaitForClose());
    EXPECT_TRUE(Pings(other, 2));

    // Five oversized address messages from a local address: disconnected,
    // not discouraged.
    RawPeer flooder;
    ASSERT_TRUE(flooder.Connect(port));
    Handshake(flooder);
    const std::vector<uint8_t> big = AddrPayload(RoutableAddresses(1001, START_TIME));
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(SendMessage(flooder, "addr", big));
    EXPECT_TRUE(flooder.WaitForClose(10000));
    EXPECT_FALSE(banman->IsAddressDiscouraged(HarnessIPv4("127.0.0.1")));
    EXPECT_TRUE(Pings(other, 3));
}

}  // namespace
