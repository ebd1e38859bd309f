// Block relay latency between two real regtest tarnvaled processes that the
// benchmark starts: B connects to A ("-connect") and has made A its
// high-bandwidth compact-block announcer. Each iteration puts 1,000
// one-input transactions into both pools, builds two blocks holding all of
// them that differ only in their coinbase, and measures
// - relay (the iteration's time): from "submitblock" of the first block on
//   A until "waitforblock", called on B beforehand, returns it;
// - own: B, sent back to the parent by "invalidateblock" (which puts the
//   transactions back into its pool), accepting the twin by its own
//   "submitblock"; then B returns to the first block.
// The target: relay at most 1.5 times own ("ratio": the sums of the run's
// iterations; "median_ratio": their medians, which a loaded machine's odd
// delayed iteration does not move). Each iteration checks that the block
// reached B as a high-bandwidth compact block: no full block, no request.
//
// The transactions spend outputs of bare OP_TRUE scripts (accepted with
// "-acceptnonstdtxn"); the chain stays below the extension block's
// activation. The nodes are the tarnvaled beside this benchmark's binary;
// they are stopped with "stop" at exit (and killed by their pid otherwise).
#include <benchmark/benchmark.h>
#include <consensus/amount.h>
#include <core_io.h>
#include <lib/block_factory.h>
#include <lib/block_hex.h>
#include <lib/http_client.h>
#include <lib/network_params.h>
#include <univalue.h>
#include <util/strencodings.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "brief_counts.h"
#include "regtest_node.h"

namespace {

constexpr int BLOCK_TXS = 1000;
constexpr CAmount CHILD_FEE = 1000;
constexpr CAmount FAN_OUT_FEE = 100000;
// The extension block activates at 432 on regtest: blocks built here carry
// no integrating transaction, so the run ends before it.
constexpr int LAST_HEIGHT = 420;
constexpr int HALVING_INTERVAL = 150;

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

class RelayPair {
public:
    RelayPair()
        : m_p2p_port(testlib::FreeLoopbackPort()),
          m_a({"-listen=1", "-bind=127.0.0.1:" + std::to_string(m_p2p_port),
               "-port=" + std::to_string(m_p2p_port), "-acceptnonstdtxn=1"}),
          m_b({"-connect=127.0.0.1:" + std::to_string(m_p2p_port), "-acceptnonstdtxn=1"}),
          m_params(testlib::NetworkParams("regtest")) {
        m_descriptor = Call(m_a, "getdescriptorinfo", R"x(["raw(51)"])x")["descriptor"].get_str();
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Call(m_b, "getconnectioncount", "[]").get_int64() == 0) {
            if (Clock::now() > deadline) throw std::runtime_error("B did not connect to A");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Mature coinbases; the blocks relayed on the way make A B's
        // high-bandwidth announcer.
        Mine(110);
    }

    // One measured round; returns false once the chain is too high for one.
    bool Round(double& own_seconds, double& relay_seconds) {
        const int height = static_cast<int>(Call(m_a, "getblockcount", "[]").get_int64());
        if (height + 2 > LAST_HEIGHT) return false;
        const std::vector<CTransactionRef> children = PoolBothWithChildren(FanOut());
        const int block_height = height + 2;
        const std::string parent = Call(m_a, "getbestblockhash", "[]").get_str();
        const CBlock relayed = BlockOn(parent, block_height, children, 0);
        const CBlock own = BlockOn(parent, block_height, children, 1);
        const std::string relayed_hash = relayed.GetHash().ToHex();
        const std::string own_hash = own.GetHash().ToHex();

        const int64_t full_blocks_before = PeerBytes(m_b, "bytesrecv_per_msg", "block");
        const int64_t compact_before = PeerBytes(m_b, "bytesrecv_per_msg", "cmpctblock");
        const int64_t getdata_before = PeerBytes(m_b, "bytessent_per_msg", "getdata");
        const std::string relayed_hex = testlib::BlockHex(relayed);
        // B's waiter is parked before A gets the block, so the time ends
        // when B has it, not when A has finished connecting it too.
        Clock::time_point reached;
        std::exception_ptr waiter_error;
        std::thread waiter([&] {
            try {
                WaitForTip(m_b, relayed_hash);
                reached = Clock::now();
            } catch (...) {
                waiter_error = std::current_exception();
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto start = Clock::now();
        const bool accepted = Call(m_a, "submitblock", "[" + Quoted(relayed_hex) + "]").isNull();
        waiter.join();
        if (waiter_error) std::rethrow_exception(waiter_error);
        if (!accepted) throw std::runtime_error("A refused the block");
        relay_seconds = Seconds(reached - start);
        if (PeerBytes(m_b, "bytesrecv_per_msg", "block") != full_blocks_before ||
            PeerBytes(m_b, "bytesrecv_per_msg", "cmpctblock") == compact_before) {
            throw std::runtime_error("the block did not travel as a compact block");
        }
        // High bandwidth: announced by "cmpctblock" itself, nothing asked.
        if (PeerBytes(m_b, "bytessent_per_msg", "getdata") != getdata_before) {
            throw std::runtime_error("B asked for the block: no high-bandwidth relay");
        }

        // B goes back to the parent with the transactions in its pool and
        // accepts the twin; then it returns to A's chain. A never takes
        // the twin (its tip has as much work), so its next block is
        // announced at once again.
        Call(m_b, "invalidateblock", "[" + Quoted(relayed_hash) + "]");
        WaitForPool(m_b, BLOCK_TXS);
        const std::string own_hex = testlib::BlockHex(own);
        start = Clock::now();
        if (!Call(m_b, "submitblock", "[" + Quoted(own_hex) + "]").isNull()) {
            throw std::runtime_error("B refused its own block");
        }
        own_seconds = Seconds(Clock::now() - start);
        if (Call(m_b, "getbestblockhash", "[]").get_str() != own_hash) {
            throw std::runtime_error("B did not connect its own block");
        }
        Call(m_b, "invalidateblock", "[" + Quoted(own_hash) + "]");
        Call(m_b, "reconsiderblock", "[" + Quoted(relayed_hash) + "]");
        WaitForTip(m_b, relayed_hash);
        return true;
    }

private:
    uint16_t m_p2p_port;
    benchhttp::RegtestNode m_a;
    benchhttp::RegtestNode m_b;
    std::unique_ptr<const CChainParams> m_params;
    std::string m_descriptor;
    // The next coinbase to spend, by height.
    int m_next_coinbase{1};

    static UniValue Call(benchhttp::RegtestNode& node, const std::string& method,
                         const std::string& params) {
        testlib::HttpConnection conn(node.port, 120);
        return benchhttp::RpcResult(conn, method, params);
    }

    void Mine(int blocks) {
        Call(m_a, "generatetodescriptor",
             "[" + std::to_string(blocks) + "," + Quoted(m_descriptor) + "]");
        WaitForTip(m_b, Call(m_a, "getbestblockhash", "[]").get_str());
    }

    static void WaitForTip(benchhttp::RegtestNode& node, const std::string& hash) {
        const UniValue reached = Call(node, "waitforblock", "[" + Quoted(hash) + ",60000]");
        if (reached["hash"].get_str() != hash) throw std::runtime_error("a node fell behind");
    }

    static void WaitForPool(benchhttp::RegtestNode& node, int64_t size) {
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (Call(node, "getmempoolinfo", "[]")["size"].get_int64() != size) {
            if (Clock::now() > deadline) throw std::runtime_error("the pool did not fill");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // Bytes of `command` sent or received (`field`) with the node's one peer.
    static int64_t PeerBytes(benchhttp::RegtestNode& node, const std::string& field,
                             const std::string& command) {
        const UniValue peers = Call(node, "getpeerinfo", "[]");
        if (peers.size() != 1) throw std::runtime_error("B lost its peer");
        const UniValue& counts = peers[0][field];
        return counts.exists(command) ? counts[command].get_int64() : 0;
    }

    static void Send(benchhttp::RegtestNode& node, testlib::HttpConnection& conn,
                     const CTransaction& tx) {
        const testlib::HttpReply reply = conn.Exchange(testlib::HttpPost(
            "/", benchhttp::NODE_AUTH,
            R"({"method":"sendrawtransaction","params":[")" + TransactionToHex(tx) + R"("]})"));
        if (reply.status != 200) {
            throw std::runtime_error("sendrawtransaction on port " + std::to_string(node.port) +
                                     ": " + reply.body);
        }
    }

    // A mined transaction with BLOCK_TXS outputs to OP_TRUE.
    CTransactionRef FanOut() {
        const int height = m_next_coinbase++;
        const std::string hash =
            Call(m_a, "getblockhash", "[" + std::to_string(height) + "]").get_str();
        const uint256 coinbase =
            uint256S(Call(m_a, "getblock", "[" + Quoted(hash) + "]")["tx"][0].get_str());
        const CAmount value = (50 * COIN) >> (height / HALVING_INTERVAL);
        const CAmount each = (value - FAN_OUT_FEE) / BLOCK_TXS;
        std::vector<CTxOut> outputs(BLOCK_TXS, CTxOut(each, testlib::TrueScript()));
        CTransactionRef tx = testlib::SpendTx({COutPoint(coinbase, 0)}, std::move(outputs));
        testlib::HttpConnection conn(m_a.port, 120);
        Send(m_a, conn, *tx);
        Mine(1);
        return tx;
    }

    std::vector<CTransactionRef> PoolBothWithChildren(const CTransactionRef& fan_out) {
        std::vector<CTransactionRef> children;
        for (int i = 0; i < BLOCK_TXS; ++i) {
            children.push_back(testlib::SpendTx(
                {COutPoint(fan_out->GetHash(), i)},
                {CTxOut(fan_out->vout[i].nValue - CHILD_FEE, testlib::PaddedTrueScript())}));
        }
        for (benchhttp::RegtestNode* node : {&m_a, &m_b}) {
            testlib::HttpConnection conn(node->port, 120);
            for (const CTransactionRef& tx : children) Send(*node, conn, *tx);
        }
        for (benchhttp::RegtestNode* node : {&m_a, &m_b}) WaitForPool(*node, BLOCK_TXS);
        return children;
    }

    CBlock BlockOn(const std::string& parent, int height, const std::vector<CTransactionRef>& txs,
                   CAmount coinbase_value) {
        const UniValue header = Call(m_a, "getblockheader", "[" + Quoted(parent) + "]");
        std::vector<CTransactionRef> vtx{testlib::CoinbaseTx(height, coinbase_value)};
        vtx.insert(vtx.end(), txs.begin(), txs.end());
        CBlock block =
            testlib::BlockOf(uint256S(parent),
                             static_cast<uint32_t>(header["time"].get_int64() + 1), std::move(vtx));
        testlib::SolveBlock(block, m_params->GetConsensus());
        return block;
    }
};

RelayPair& Pair() {
    static RelayPair pair;
    return pair;
}

void BlockRelayLatency(benchmark::State& state) {
    std::vector<double> owns;
    std::vector<double> relays;
    // A failure ends the run with its reason; the nodes are still stopped
    // at exit.
    try {
        RelayPair& pair = Pair();
        for (auto _ : state) {
            double own = 0;
            double relay = 0;
            if (!pair.Round(own, relay)) {
                state.SkipWithError("the chain reached the extension block's activation");
                break;
            }
            owns.push_back(own);
            relays.push_back(relay);
            state.SetIterationTime(relay);
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    if (owns.empty()) return;
    const double own_total = std::accumulate(owns.begin(), owns.end(), 0.0);
    const double relay_total = std::accumulate(relays.begin(), relays.end(), 0.0);
    state.counters["own_ms"] = 1000 * own_total / owns.size();
    state.counters["relay_ms"] = 1000 * relay_total / relays.size();
    state.counters["ratio"] = relay_total / own_total;
    // Robust to the odd iteration a loaded machine delays.
    state.counters["median_ratio"] = Median(relays) / Median(owns);
}

}  // namespace

BENCHMARK(BlockRelayLatency)
    ->Iterations(benchutil::Count(20))
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
