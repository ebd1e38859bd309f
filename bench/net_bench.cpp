// The connection manager's socket thread: a loopback peer sending 1 MiB
// messages until they reach the peer manager (compare with Sha256OneMiB,
// the checksum's bound over the same bytes), and one pass over many idle
// peers (compare 1000 peers with 100).
#include <benchmark/benchmark.h>
#include <chainparams.h>
#include <crypto/sha256.h>
#include <lib/raw_peer.h>
#include <lib/scripted_socket.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <sync.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <thread>
#include <vector>

#include "bench_contexts.h"

namespace {

// Raises only the soft limit, for the whole process, and fails rather than settle for less than
// wanted. With wanted = 2256, a soft limit of 1024 and a hard limit of 4096, the soft limit
// becomes 2256.
bool RaiseDescriptorLimit(rlim_t wanted) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur >= wanted) return true;
    if (limit.rlim_max < wanted) return false;
    limit.rlim_cur = wanted;
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// Takes each message off the queue and counts it.
class CountingPeerManager final : public NetEventsInterface {
public:
    // Must be set before the connection manager starts, since ProcessMessages dereferences it.
    CConnman* connman{nullptr};

    bool ProcessMessages(CNode* node, std::atomic<bool>&) override REQUIRES(!m_mutex) {
        if (!node->PopProcessMessage(connman->ReceiveFloodSize())) return false;
        {
            LOCK(m_mutex);
            ++m_messages;
        }
        // Notifying after the lock is released lets a woken waiter take m_mutex without blocking
        // on this thread.
        m_cond.notify_all();
        return true;
    }
    uint64_t Messages() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_messages;
    }
    // The count is tested under the lock before sleeping, so a target already reached returns at
    // once. There is no timeout: enough messages must already be on their way.
    void WaitFor(uint64_t count) REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        m_cond.wait(lock, [&]() REQUIRES(m_mutex) { return m_messages >= count; });
    }
    bool SendMessages(CNode*) override { return true; }
    void InitializePeer(CNode*) override {}
    void FinalizePeer(const CNode&, bool&) override {}

private:
    Mutex m_mutex;
    std::condition_variable m_cond;
    // Runs on over all rounds and is never reset, so callers wait for a target relative to an
    // earlier reading.
    uint64_t m_messages GUARDED_BY(m_mutex){0};
};

constexpr size_t ONE_MIB = 1 << 20;
constexpr int MESSAGES_PER_ROUND = 8;

void P2pReceiveOneMiBMessages(benchmark::State& state) {
    StartBenchNetwork();
    testlib::ScratchDataDir datadir;
    CScheduler scheduler;
    // Declared before connman, and so destroyed after it, because connman's options point to this
    // object.
    CountingPeerManager peerman;
    testlib::TestConnman connman;
    peerman.connman = &connman;
    g_listen = true;
    if (!connman.Start(scheduler, testlib::LoopbackOptions(&peerman))) {
        state.SkipWithError("cannot listen on loopback");
        return;
    }
    testlib::RawPeer peer;
    if (!peer.Connect(connman.ListenPorts().at(0))) {
        state.SkipWithError("cannot connect");
        return;
    }
    std::vector<uint8_t> payload(ONE_MIB);
    // As 131 is odd, the pattern runs through all 256 byte values before repeating: 7, 138, 13 and
    // so on.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 131 + 7);
    const std::vector<uint8_t> msg = testlib::RawMessage("block", payload);
    std::vector<uint8_t> round;
    for (int i = 0; i < MESSAGES_PER_ROUND; ++i) round.insert(round.end(), msg.begin(), msg.end());

    for (auto _ : state) {
        // Read before sending; a later reading could already include messages of this round and
        // set a target that is never reached.
        const uint64_t target = peerman.Messages() + MESSAGES_PER_ROUND;
        if (!peer.Send(round)) {
            state.SkipWithError("send failed");
            break;
        }
        peerman.WaitFor(target);
    }
    // Counts payload bytes only, without the message headers.
    state.SetBytesProcessed(int64_t(state.iterations()) * MESSAGES_PER_ROUND * ONE_MIB);
    state.SetLabel("compare Sha256OneMiB");
}
// The receiving work runs on other threads, so wall time is measured rather than this thread's CPU
// time.
BENCHMARK(P2pReceiveOneMiBMessages)->UseRealTime()->Unit(benchmark::kMillisecond);

void P2pSocketPassIdlePeers(benchmark::State& state) {
    StartBenchNetwork();
    const int peers = static_cast<int>(state.range(0));
    // Each peer needs a socket pair, two descriptors, with 256 to spare: 1000 peers ask for 2256.
    if (!RaiseDescriptorLimit(static_cast<rlim_t>(2 * peers + 256))) {
        state.SkipWithError("the descriptor limit is too low");
        return;
    }
    testlib::TestConnman connman;
    // With idle sockets, a nonzero wait would be timed as part of the pass.
    connman.SetSocketWait(0);
    // Keeps the far ends open through the loop; closing them would make the peers look
    // disconnected instead of idle.
    std::vector<testlib::OwnedFd> other_ends;
    for (int i = 0; i < peers; ++i) {
        auto [mine, theirs] = testlib::MakeSocketPair();
        // Block-relay-only peers carry no relay filters; the pass is the same.
        connman.AddTestPeer(testlib::MakeTestNode(i, ConnectionType::BLOCK_RELAY_ONLY,
                                                  testlib::Loopback(static_cast<uint16_t>(i + 1)),
                                                  mine.Release()));
        other_ends.push_back(std::move(theirs));
    }
    for (auto _ : state) connman.PollSocketsOnce();
    state.counters["peers"] = peers;
}
BENCHMARK(P2pSocketPassIdlePeers)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
