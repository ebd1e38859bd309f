// The payload decoders of the handshake, ping and address messages, through
// the real peer manager: the first byte picks the message and whether the
// peer is fresh (the handshake's state) or past its handshake; the rest is
// the payload. Nothing may crash or throw out of the message loop, and a
// decoding failure costs no points.
#include <lib/fuzz_network.h>
#include <lib/peer_harness.h>
#include <protocol.h>

#include <cassert>
#include <cstdint>
#include <string>
#include <vector>

namespace {

const char* const MESSAGES[] = {
    NetMsgType::VERSION,   NetMsgType::PING,       NetMsgType::PONG,
    NetMsgType::ADDR,      NetMsgType::ADDRV2,     NetMsgType::SENDCMPCT,
    NetMsgType::FEEFILTER, NetMsgType::WTXIDRELAY, NetMsgType::SENDADDRV2,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    testlib::SelectMainNetworkOnce();
    testlib::PeerHarness harness;
    const uint8_t selector = data[0];
    const char* command = MESSAGES[(selector & 0x7f) % (sizeof(MESSAGES) / sizeof(MESSAGES[0]))];
    const bool handshaken = (selector & 0x80) != 0;
    CNode* node = handshaken ? harness.HandshakenPeer() : harness.AddPeer(ConnectionType::INBOUND);
    const std::vector<uint8_t> payload(data + 1, data + size);
    harness.Deliver(node, command, payload);
    harness.peerman->SendMessages(node);
    harness.TakeSent(node);
    // Only the one-point penalty of a message before "version" is possible
    // from a single message.
    assert(harness.Score(node) <= 1 || std::string(command) == NetMsgType::ADDR ||
           std::string(command) == NetMsgType::ADDRV2);
    return 0;
}
