// The regtest frames that the functional tests' P2P module also checks
// itself against: the connection manager's framing of each payload, and the
// payloads the peer manager itself sends for the handshake and a ping.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <lib/data_file.h>
#include <net_processing/peerman_test_util.h>
#include <util/strencodings.h>

#include <sstream>
#include <string>
#include <vector>

using namespace testlib;

namespace {

// Reads reference frames from a data file and holds two senders to them on regtest. Both tests
// parse the file afresh through ReadFrames. One has V1TransportSerializer build a header for the
// recorded payload and compares header plus payload with the recorded hex; the other leaves the
// frame hex aside and compares what the peer manager sends with the payloads recorded for
// "sendcmpct" and "pong".
struct Frame {
    std::string command;
    std::vector<uint8_t> payload;
    std::string frame_hex;
};

std::vector<Frame> ReadFrames() {
    std::istringstream in(ReadVectorFile("p2p_frames.txt"));
    std::vector<Frame> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        Frame f;
        std::string payload_hex;
        fields >> f.command >> payload_hex >> f.frame_hex;
        // A lone "-" marks an empty payload: >> skips whitespace, so a blank field would let the
        // frame hex slip into payload_hex.
        if (payload_hex != "-") f.payload = HexToBytesFromString(payload_hex);
        out.push_back(f);
    }
    return out;
}

std::string HexOf(const std::vector<uint8_t>& bytes) { return BytesToHex(bytes); }

class P2PFramesTest : public ::testing::Test {
protected:
    // A header begins with the selected network's magic bytes, so regtest must be chosen before
    // the test body runs.
    P2PFramesTest() { SelectNetwork("regtest"); }
    ~P2PFramesTest() override { SelectNetwork("main"); }
};

TEST_F(P2PFramesTest, FramingMatchesTheSharedVectors) {
    const std::vector<Frame> frames = ReadFrames();
    ASSERT_FALSE(frames.empty());
    const V1TransportSerializer serializer;
    for (const Frame& f : frames) {
        SCOPED_TRACE(f.command);
        std::vector<unsigned char> header;
        serializer.BuildHeader(SerializedNetMessage{f.payload, f.command}, header);
        std::vector<uint8_t> whole(header.begin(), header.end());
        whole.insert(whole.end(), f.payload.begin(), f.payload.end());
        EXPECT_EQ(HexOf(whole), f.frame_hex);
    }
}

TEST_F(P2PFramesTest, PeerManagerPayloadsMatchTheSharedVectors) {
    std::vector<std::vector<uint8_t>> known_sendcmpct;
    std::vector<uint8_t> known_pong;
    for (const Frame& f : ReadFrames()) {
        if (f.command == "sendcmpct") known_sendcmpct.push_back(f.payload);
        if (f.command == "pong") known_pong = f.payload;
    }
    PeerHarness harness;
    harness.LoadGenesis();
    CNode* node = harness.AddPeer(ConnectionType::INBOUND);
    harness.Deliver(node, NetMsgType::VERSION, VersionPayload({}));
    // Drops the answers to "version", so that the next TakeSent holds only what "verack" set off.
    harness.TakeSent(node);
    harness.Deliver(node, NetMsgType::VERACK);
    std::vector<std::vector<uint8_t>> sendcmpct;
    for (const SentMessage& m : harness.TakeSent(node)) {
        if (m.command == "sendcmpct") sendcmpct.push_back(m.payload);
    }
    // Vector equality also checks how many "sendcmpct" messages went out and in which order.
    EXPECT_EQ(sendcmpct, known_sendcmpct);
    harness.Deliver(node, NetMsgType::PING, U64Payload(7));
    const std::vector<SentMessage> sent = harness.TakeSent(node);
    ASSERT_EQ(sent.size(), 1u);
    // A pong echoes the nonce of its ping, so the ping has to carry the recorded value, 7.
    EXPECT_EQ(sent[0].payload, known_pong);
}

}  // namespace
