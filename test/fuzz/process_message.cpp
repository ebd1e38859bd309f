// A sequence of arbitrary messages from one peer to the real peer manager
// over a regtest node (its chain state with coins, so transactions and
// blocks reach mempool acceptance and validation), with a second,
// handshaken peer beside it: each message is a length byte, a command byte
// (an index into the message types, or a raw command text for values past
// them) and the payload; the sending pass and the stale-tip check run after
// each, the clock moving on by the payload's length in seconds. Nothing may
// crash or throw, and the other peer keeps being served. The node is made
// once; its pool and the orphans are emptied for every input.
#include <chainparams.h>
#include <lib/peer_harness.h>
#include <lib/regtest_fixture.h>
#include <protocol.h>
#include <txorphanage.h>
#include <util/time.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static testlib::RegtestFixture* const regtest_node = new testlib::RegtestFixture();
    regtest_node->Pool().Clear();
    ResetOrphanState();
    testlib::PeerHarness harness(g_chainman, regtest_node->Pool(),
                                 regtest_node->Tip()->GetBlockTime() + 1);
    const std::vector<std::string>& types = AllMessageTypes();
    // At an address of its own: discouraging the fuzzed peer must not
    // reach it.
    CNode* other =
        harness.HandshakenPeer(ConnectionType::INBOUND,
                               CService::FromAddressAndPort(testlib::HarnessIPv4("1.1.1.2"), 9333));
    CNode* node = harness.AddPeer(size > 0 && (data[0] & 1) ? ConnectionType::OUTBOUND_FULL_RELAY
                                                            : ConnectionType::INBOUND);
    size_t pos = size > 0 ? 1 : 0;
    while (pos + 2 <= size) {
        const size_t len = std::min<size_t>(data[pos], size - pos - 2);
        const uint8_t which = data[pos + 1];
        const std::string command =
            which < types.size() ? types[which] : std::string(1, char(which));
        const std::vector<uint8_t> payload(data + pos + 2, data + pos + 2 + len);
        pos += 2 + len;
        harness.Deliver(node, command, payload);
        harness.peerman->SendMessages(node);
        harness.TakeSent(node);
        // Time moves on by the payload's length in seconds, so the timed
        // steps (pings, fee filters, the chain-sync check, the stale-tip
        // check) come due.
        SetMockTimeSeconds(GetMockTimeSeconds() + static_cast<int64_t>(len));
        harness.peerman->CheckStaleTip();
    }
    harness.Deliver(other, NetMsgType::PING, testlib::U64Payload(1));
    assert(!harness.TakeSent(other).empty());
    return 0;
}
