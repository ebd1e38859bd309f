// Two roads of the chain interface that end outside it, on a real regtest
// node: a transaction submitted through SubmitTransaction is announced to
// a peer connected over loopback and served to it on request; and the
// pool's minimum fee rate the interface reports decays as the pool's
// "-maxmempool" limit of 5 MB (5000000 bytes) says, not as the default
// 300 MB would.
#include <chainparams.h>
#include <gtest/gtest.h>
#include <hash.h>
#include <interfaces/in_process_node.h>
#include <lib/peer_harness.h>
#include <lib/raw_peer.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <protocol.h>
#include <streams.h>
#include <util/scratch_dir.h>
#include <util/time.h>

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using ifacetest::CoinbaseOutput;
using ifacetest::InProcessNode;
using ifacetest::RunInChild;

testlib::MessageStart RegtestStart() {
    const CChainParams::MessageStartBytes& start = ActiveChainParams().MessageStart();
    return {start[0], start[1], start[2], start[3]};
}

// The payload of the next `command` the node sends, skipping the others;
// none when the node closed or went quiet for `quiet_ms`.
std::optional<std::vector<uint8_t>> NextOf(testlib::RawPeer& peer, const std::string& command,
                                           int quiet_ms = 60000) {
    for (int i = 0; i < 200; ++i) {
        std::optional<testlib::RawReceived> msg = peer.ReadMessage(quiet_ms);
        if (!msg) return std::nullopt;
        if (msg->command == command) return msg->payload;
    }
    return std::nullopt;
}

std::vector<CInv> InvEntries(const std::vector<uint8_t>& payload) {
    CDataStream s(payload, SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
    std::vector<CInv> entries;
    s >> entries;
    return entries;
}

uint256 Hash256Of(const std::vector<uint8_t>& bytes) {
    unsigned char digest[32];
    Hash256Hasher().Write(bytes).Finish(digest);
    return uint256::FromBytes(std::vector<unsigned char>(digest, digest + 32));
}

TEST(ChainBroadcast, ASubmittedTransactionReachesAConnectedPeer) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path());
        ASSERT_TRUE(node.Start());
        interfaces::Chain& chain = node.Chain();
        node.Mine(101);

        const testlib::MessageStart start = RegtestStart();
        testlib::RawPeer peer;
        ASSERT_TRUE(peer.Connect(node.Port(), "127.0.0.7"));
        ASSERT_TRUE(peer.Send(testlib::RawMessage("version", testlib::VersionPayload({}), start)));
        ASSERT_TRUE(NextOf(peer, "verack"));
        ASSERT_TRUE(peer.Send(testlib::RawMessage("verack", {}, start)));
        // The pong comes after the verack was handled: the peer is in.
        ASSERT_TRUE(peer.Send(testlib::RawMessage("ping", testlib::U64Payload(7), start)));
        const std::optional<std::vector<uint8_t>> pong = NextOf(peer, "pong");
        ASSERT_TRUE(pong);
        EXPECT_EQ(*pong, testlib::U64Payload(7));

        const CTransactionRef tx = ifacetest::SpendTrueOutputs({CoinbaseOutput(chain, 1)}, 10000);
        std::string error;
        ASSERT_TRUE(chain.SubmitTransaction(tx, 100000, true, error)) << error;

        // Announced by txid: the peer did not ask for wtxid relay. The node
        // announces to a peer that connected to it at its next trickle, an
        // exponential delay of mean 5 s: two minutes pass first with a
        // chance of e^-24 = 4e-11 (a minute's wait missed it with 6e-6).
        bool announced = false;
        while (!announced) {
            const std::optional<std::vector<uint8_t>> inv = NextOf(peer, "inv", 120000);
            ASSERT_TRUE(inv) << "no announcement";
            for (const CInv& entry : InvEntries(*inv)) {
                announced = announced || (entry.type == INV_TX && entry.hash == tx->GetHash());
            }
        }
        CDataStream request(SERIALIZE_TYPE_NETWORK, PROTOCOL_VERSION);
        request << std::vector<CInv>{CInv(INV_WITNESS_TX, tx->GetHash())};
        ASSERT_TRUE(peer.Send(testlib::RawMessage(
            "getdata", std::vector<uint8_t>(request.begin(), request.end()), start)));
        const std::optional<std::vector<uint8_t>> served = NextOf(peer, "tx");
        ASSERT_TRUE(served);
        // With its witness: the bytes hash to the witness id.
        EXPECT_EQ(Hash256Of(*served), tx->GetWitnessHash());
        node.Stop();
    });
}

// One coinbase paid out to `outputs` P2WSH-of-OP_TRUE outputs at `rate`
// drimlets per virtual byte.
CTransactionRef FanOut(const std::pair<COutPoint, CAmount>& coin, int outputs, CAmount rate) {
    CMutableTransaction tx;
    CTxIn in(coin.first);
    const CScript witness_script = ifacetest::TrueWitnessScript();
    in.witness.stack.emplace_back(witness_script.begin(), witness_script.end());
    tx.vin.push_back(std::move(in));
    for (int i = 0; i < outputs; ++i) tx.vout.emplace_back(0, ifacetest::TrueP2wshScript());
    const CAmount fee = rate * TxVirtualSize(CTransaction(tx), 0, 0);
    const CAmount each = (coin.second - fee) / outputs;
    for (CTxOut& out : tx.vout) out.nValue = each;
    return MakeTransactionRef(std::move(tx));
}

TEST(ChainMempoolLimit, TheMinimumFeeRateDecaysAsTheConfiguredLimitSays) {
    ScratchDir dir;
    RunInChild([&] {
        InProcessNode node(dir.Path(), {"-maxmempool=5"});
        ASSERT_TRUE(node.Start());
        interfaces::Chain& chain = node.Chain();
        interfaces::Node& iface = node.Node();
        constexpr int64_t LIMIT = 5000000;
        EXPECT_EQ(node.Rpc("getmempoolinfo")["maxmempool"].get_int64(), LIMIT);
        node.Mine(150);
        const int64_t start = CurrentTimeSeconds();
        SetMockTimeSeconds(start);

        // Fan-outs at rising rates until the pool trims itself to the limit.
        std::string error;
        unsigned int submitted = 0;
        for (int height = 1; height <= 50 && chain.MempoolMinFeeRate() == FeeRate(0); ++height) {
            const CTransactionRef tx = FanOut(CoinbaseOutput(chain, height), 2000, 10 + height);
            ASSERT_TRUE(chain.SubmitTransaction(tx, 0, false, error)) << height << " " << error;
            ++submitted;
        }
        const FeeRate trimmed = chain.MempoolMinFeeRate();
        ASSERT_GT(trimmed.PerKvB(), 0) << "the pool never trimmed";
        const unsigned int kept = iface.MempoolTransactionCount();
        EXPECT_LT(kept, submitted);
        // Between half and all of 5 MB: the full half-life of 12 hours
        // applies; under the default 300 MB it would be a quarter of that.
        const uint64_t usage = iface.MempoolMemoryUsage();
        ASSERT_GT(usage, static_cast<uint64_t>(LIMIT / 2));
        ASSERT_LE(usage, static_cast<uint64_t>(LIMIT));

        // A block without the pool's transactions starts the decay.
        node.Rpc("generateblock", "[\"" + ifacetest::TrueP2wshDescriptor() + "\", []]");
        ASSERT_EQ(iface.MempoolTransactionCount(), kept);
        SetMockTimeSeconds(start + 3 * 60 * 60);
        const double expected = static_cast<double>(trimmed.PerKvB()) * std::pow(2.0, -0.25);
        EXPECT_NEAR(static_cast<double>(chain.MempoolMinFeeRate().PerKvB()), expected, 2.0);
        SetMockTimeSeconds(0);
        node.Stop();
    });
}

}  // namespace
