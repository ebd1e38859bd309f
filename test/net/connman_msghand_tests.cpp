// The message handler thread: one process step and one send step per peer
// and pass, no steps for marked peers, an interrupt that ends the pass at
// once, the 100 ms wait when nobody has work, and the order in which the
// stop joins the threads.
#include <gtest/gtest.h>
#include <lib/raw_peer.h>
#include <net.h>
#include <net/connman_test_util.h>
#include <sync.h>
#include <util/log_capture.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using testlib::WaitUntil;

namespace {

// Records every step the handler gives a peer; its answers are set by the
// test.
class StepRecorder final : public NetEventsInterface {
public:
    struct Step {
        NodeId peer;
        char kind;  // 'P' process, 'S' send
        int refs;   // references held on the peer during the step
    };

    std::atomic<bool> more_work{false};
    // Runs inside each process step, before it returns.
    std::function<void(CNode*)> during_process;

    bool ProcessMessages(CNode* node, std::atomic<bool>&) override REQUIRES(!m_mutex) {
        Record(node, 'P');
        if (during_process) during_process(node);
        return more_work;
    }
    bool SendMessages(CNode* node) override REQUIRES(!m_mutex) {
        Record(node, 'S');
        return true;
    }
    void InitializePeer(CNode*) override {}
    void FinalizePeer(const CNode&, bool&) override {}

    std::vector<Step> Steps() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_steps;
    }
    size_t ProcessSteps() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        size_t n = 0;
        for (const Step& s : m_steps) n += s.kind == 'P' ? 1 : 0;
        return n;
    }

private:
    void Record(CNode* node, char kind) REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        m_steps.push_back({node->m_id, kind, node->RefCount()});
    }

    Mutex m_mutex;
    std::vector<Step> m_steps GUARDED_BY(m_mutex);
};

// A manager whose message handler body runs on a thread of the test, with
// no socket thread to reap marked peers.
struct HandlerOnly {
    explicit HandlerOnly(StepRecorder& recorder) { connman.SetMessageProcessor(&recorder); }
    ~HandlerOnly() { Stop(); }
    void Run() {
        thread = std::thread([this] { connman.MessageHandlerLoop(); });
    }
    void Stop() {
        connman.InterruptThreads();
        if (thread.joinable()) thread.join();
    }
    testlib::TestConnman connman;
    std::thread thread;
};

TEST(MessageHandler, EachPeerGetsOneProcessAndOneSendStepPerPassUnlessMarked) {
    StepRecorder recorder;
    HandlerOnly h(recorder);
    for (NodeId id = 0; id < 3; ++id) {
        h.connman.AddTestPeer(testlib::MakeTestNode(id, ConnectionType::INBOUND,
                                                    testlib::Loopback(uint16_t(1000 + id))));
    }
    h.connman.Peers()[1]->m_disconnect = true;
    recorder.more_work = true;
    h.Run();
    ASSERT_TRUE(WaitUntil([&] { return recorder.ProcessSteps() >= 9; }));
    h.Stop();

    const std::vector<StepRecorder::Step> steps = recorder.Steps();
    const std::vector<std::pair<NodeId, char>> pass = {{0, 'P'}, {0, 'S'}, {2, 'P'}, {2, 'S'}};
    for (size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(steps[i].peer, pass[i % 4].first);
        EXPECT_EQ(steps[i].kind, pass[i % 4].second);
        // The list's reference and the pass's own.
        EXPECT_EQ(steps[i].refs, 2);
    }
}

TEST(MessageHandler, AnInterruptDuringAProcessStepEndsTheThreadBeforeItsSendStep) {
    StepRecorder recorder;
    HandlerOnly h(recorder);
    h.connman.AddTestPeer(
        testlib::MakeTestNode(0, ConnectionType::INBOUND, testlib::Loopback(1000)));
    h.connman.AddTestPeer(
        testlib::MakeTestNode(1, ConnectionType::INBOUND, testlib::Loopback(1001)));
    recorder.during_process = [&](CNode*) { h.connman.InterruptThreads(); };
    h.Run();
    h.thread.join();
    const std::vector<StepRecorder::Step> steps = recorder.Steps();
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].peer, 0);
    EXPECT_EQ(steps[0].kind, 'P');
}

TEST(MessageHandler, WaitsUpToATenthOfASecondUnlessThereIsWorkOrAWakeUp) {
    struct Case {
        const char* what;
        bool more_work;
        bool send_paused;
        bool woken;  // every 10 ms
        bool sleeps;
    };
    const std::vector<Case> cases = {
        {"no work", false, false, false, true},
        {"more work", true, false, false, false},
        {"more work while send-paused", true, true, false, true},
        {"no work, woken", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StepRecorder recorder;
        HandlerOnly h(recorder);
        h.connman.AddTestPeer(
            testlib::MakeTestNode(0, ConnectionType::INBOUND, testlib::Loopback(1000)));
        h.connman.Peers()[0]->m_pause_send = c.send_paused;
        recorder.more_work = c.more_work;
        const auto start = std::chrono::steady_clock::now();
        h.Run();
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(500)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (c.woken) h.connman.WakeMessageThread();
        }
        h.Stop();
        const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count();
        const size_t passes = recorder.ProcessSteps();
        EXPECT_GE(passes, 1u);
        // A sleeping thread passes once per 100 ms; one that does not sleep
        // (or is woken every 10 ms) far more often.
        const size_t sleeping_most = static_cast<size_t>(elapsed_ms / 100) + 2;
        if (c.sleeps) {
            EXPECT_LE(passes, sleeping_most);
        } else {
            EXPECT_GT(passes, 2 * sleeping_most);
        }
    }
}

// Holds the peer manager inside a process step until released.
class GatedPeerManager final : public NetEventsInterface {
public:
    bool ProcessMessages(CNode*, std::atomic<bool>&) override REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        m_entered = true;
        m_cond.notify_all();
        m_cond.wait(lock, [&]() REQUIRES(m_mutex) { return m_open; });
        return false;
    }
    bool SendMessages(CNode*) override { return true; }
    void InitializePeer(CNode*) override {}
    void FinalizePeer(const CNode&, bool&) override {}

    bool WaitEntered() REQUIRES(!m_mutex) {
        WAIT_LOCK(m_mutex, lock);
        return m_cond.wait_for(lock, std::chrono::seconds(10),
                               [&]() REQUIRES(m_mutex) { return m_entered; });
    }
    void Open() REQUIRES(!m_mutex) {
        {
            LOCK(m_mutex);
            m_open = true;
        }
        m_cond.notify_all();
    }

private:
    Mutex m_mutex;
    std::condition_variable m_cond;
    bool m_entered GUARDED_BY(m_mutex){false};
    bool m_open GUARDED_BY(m_mutex){false};
};

TEST(ConnmanLifecycle, TheMessageThreadIsJoinedBeforeTheSocketAndAddedNodeThreads) {
    GatedPeerManager gate;
    testlib::StartableConnman s;
    s.options.msgproc = &gate;
    LogCapture log;
    ASSERT_TRUE(s.Start());
    testlib::RawPeer peer;
    ASSERT_TRUE(peer.Connect(s.port));
    ASSERT_TRUE(gate.WaitEntered());

    s.connman->InterruptThreads();
    std::atomic<bool> joined{false};
    std::thread joiner([&] {
        s.connman->JoinThreads();
        joined = true;
    });
    // "net" and "addcon" leave at once; the join still waits for "msghand"
    // and has not touched the two that come after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(joined);
    EXPECT_TRUE(s.connman->SocketThreadJoinable());
    EXPECT_TRUE(s.connman->AddedNodeThreadJoinable());

    gate.Open();
    joiner.join();
    EXPECT_FALSE(s.connman->MessageThreadJoinable());
    EXPECT_FALSE(s.connman->SocketThreadJoinable());
    EXPECT_FALSE(s.connman->AddedNodeThreadJoinable());
    const std::string text = log.NewText();
    for (const char* line : {"net thread exit", "addcon thread exit", "msghand thread exit"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
}

}  // namespace
