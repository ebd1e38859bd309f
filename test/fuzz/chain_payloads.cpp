// The chain messages' payloads through the real peer manager on a regtest
// genesis chain: the first byte picks the message ("headers", "getheaders",
// "getblocks", "inv", "getdata") and whether the peer is inbound or
// outbound; the rest is the payload. The peer's queued requests are served
// to the end and a sending pass follows. Nothing may crash or throw out of
// the message loop, and a second peer keeps being served.
#include <chainparams.h>
#include <lib/fuzz_network.h>
#include <lib/peer_harness.h>
#include <protocol.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const MESSAGES[] = {
    NetMsgType::HEADERS, NetMsgType::GETHEADERS, NetMsgType::GETBLOCKS,
    NetMsgType::INV,     NetMsgType::GETDATA,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    testlib::SelectRegtestNetworkOnce();
    testlib::PeerHarness harness;
    harness.LoadGenesis();
    const uint8_t selector = data[0];
    const char* command = MESSAGES[(selector & 0x7f) % (sizeof(MESSAGES) / sizeof(MESSAGES[0]))];
    // At an address of its own: discouraging the fuzzed peer's address
    // leaves it connected.
    CNode* other =
        harness.HandshakenPeer(ConnectionType::INBOUND,
                               CService::FromAddressAndPort(testlib::HarnessIPv4("2.2.2.2"), 9333));
    CNode* node = harness.HandshakenPeer((selector & 0x80) ? ConnectionType::OUTBOUND_FULL_RELAY
                                                           : ConnectionType::INBOUND);
    const std::vector<uint8_t> payload(data + 1, data + size);
    bool more = harness.Deliver(node, command, payload);
    // A queue of block items is served one item per call.
    while (more) more = harness.peerman->ProcessMessages(node, harness.interrupt);
    harness.peerman->SendMessages(node);
    harness.TakeSent(node);
    harness.Deliver(other, NetMsgType::PING, testlib::U64Payload(1));
    assert(!harness.TakeSent(other).empty());
    return 0;
}
