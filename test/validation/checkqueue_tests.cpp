// The parallel script-check queue: results and exactly-once accounting with
// 0 to 15 workers, the batch-size rule, failures and clean cycles, the
// draining of a control that returns early, stopping workers with checks
// queued, and real signature checks.
#include <checkqueue.h>
#include <gtest/gtest.h>
#include <lib/p2wpkh_spends.h>
#include <random.h>
#include <script/sigcache.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Per-check tallies: how often each check ran and how often it was
// finished (destroyed after leaving the queue, run or skipped).
struct Tally {
    explicit Tally(size_t n) : runs(n), finished(n) {}
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<int>> finished;
};

class CountedCheck {
public:
    CountedCheck() = default;
    CountedCheck(Tally* tally, size_t id, bool ok) : m_tally(tally), m_id(id), m_ok(ok) {}
    CountedCheck(CountedCheck&& other) noexcept { swap(other); }
    CountedCheck& operator=(CountedCheck&& other) noexcept {
        swap(other);
        return *this;
    }
    ~CountedCheck() {
        if (m_tally) m_tally->finished[m_id].fetch_add(1);
    }
    void swap(CountedCheck& other) noexcept {
        std::swap(m_tally, other.m_tally);
        std::swap(m_id, other.m_id);
        std::swap(m_ok, other.m_ok);
    }
    bool Run() {
        m_tally->runs[m_id].fetch_add(1);
        return m_ok;
    }

private:
    Tally* m_tally{nullptr};
    size_t m_id{0};
    bool m_ok{true};
};

using CountedQueue = ScriptCheckQueue<CountedCheck>;

// One cycle of `total` checks fed in random batches; check `failing` (or
// none when it is out of range) fails. Returns the master's result.
bool RunCycle(CountedQueue& queue, Tally& tally, size_t total, size_t failing, FastRng& rng) {
    ScriptCheckControl<CountedCheck> control(&queue);
    size_t next = 0;
    while (next < total) {
        const size_t batch = std::min<size_t>(total - next, rng.NextBelow(40));
        std::vector<CountedCheck> checks;
        for (size_t i = 0; i < batch; ++i, ++next)
            checks.emplace_back(&tally, next, next != failing);
        control.Add(checks);
    }
    return control.Wait();
}

TEST(ScriptCheckQueue, AnyWorkerCountGivesTheSingleThreadedResultOnce) {
    FastRng rng(true);
    for (int workers = 0; workers <= 15; ++workers) {
        CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
        queue.StartWorkerThreads(workers);
        for (int cycle = 0; cycle < 6; ++cycle) {
            const size_t total = 1 + rng.NextBelow(3000);
            // Every other cycle has one failing check somewhere.
            const size_t failing = cycle % 2 ? rng.NextBelow(total) : total;
            Tally tally(total);
            const bool result = RunCycle(queue, tally, total, failing, rng);
            EXPECT_EQ(result, failing >= total) << workers << " workers, cycle " << cycle;
            int ran = 0;
            for (size_t i = 0; i < total; ++i) {
                ASSERT_EQ(tally.finished[i].load(), 1) << workers << " workers, check " << i;
                ASSERT_LE(tally.runs[i].load(), 1) << workers << " workers, check " << i;
                ran += tally.runs[i].load();
            }
            // Without a failure nothing may be skipped.
            if (failing >= total) {
                EXPECT_EQ(ran, static_cast<int>(total));
            }
        }
        queue.StopWorkerThreads();
        EXPECT_EQ(queue.WorkerCount(), 0U);
    }
}

TEST(ScriptCheckQueue, BatchShareShrinksWithTheQueue) {
    const struct {
        unsigned int batch;
        size_t pending;
        unsigned int total;
        unsigned int idle;
        unsigned int take;
    } cases[] = {
        {128, 10, 3, 2, 1}, {128, 1000, 1, 0, 128}, {128, 200, 1, 0, 100}, {128, 1000, 4, 3, 125},
        {128, 0, 0, 0, 1},  {128, 1, 15, 14, 1},    {16, 10, 0, 0, 10},    {16, 1000, 0, 0, 16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CountedQueue::TakeCount(c.batch, c.pending, c.total, c.idle), c.take)
            << c.pending << "/" << c.total << "/" << c.idle;
    }
}

TEST(ScriptCheckQueue, FailureSkipsTheRestAndTheNextCycleStartsClean) {
    // One thread, one batch of at most 128 taken from the back: the last
    // check added runs first.
    CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
    Tally first(5);
    {
        ScriptCheckControl<CountedCheck> control(&queue);
        std::vector<CountedCheck> checks;
        for (size_t i = 0; i < 5; ++i) checks.emplace_back(&first, i, i != 4);
        control.Add(checks);
        // The caller's vector keeps empty checks.
        EXPECT_EQ(checks.size(), 5U);
        EXPECT_FALSE(control.Wait());
    }
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(first.finished[i].load(), 1);
    EXPECT_EQ(first.runs[4].load(), 1);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(first.runs[i].load(), 0) << i;

    Tally second(3);
    ScriptCheckControl<CountedCheck> control(&queue);
    std::vector<CountedCheck> checks;
    for (size_t i = 0; i < 3; ++i) checks.emplace_back(&second, i, true);
    control.Add(checks);
    EXPECT_TRUE(control.Wait());

    // A cycle without checks passes at once.
    ScriptCheckQueue<CountedCheck> empty(SCRIPT_CHECK_BATCH_SIZE);
    ScriptCheckControl<CountedCheck> nothing(&empty);
    EXPECT_TRUE(nothing.Wait());
    // No queue: the checks ran inline, nothing to wait for.
    ScriptCheckControl<CountedCheck> inline_control(nullptr);
    std::vector<CountedCheck> ignored;
    inline_control.Add(ignored);
    EXPECT_TRUE(inline_control.Wait());
}

TEST(ScriptCheckQueue, ControlLeftEarlyDrainsItsChecks) {
    for (int workers : {0, 3}) {
        CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
        queue.StartWorkerThreads(workers);
        Tally tally(500);
        {
            ScriptCheckControl<CountedCheck> control(&queue);
            std::vector<CountedCheck> checks;
            for (size_t i = 0; i < 500; ++i) checks.emplace_back(&tally, i, i != 17);
            control.Add(checks);
            // Returns without Wait, as a failed input check does.
        }
        for (size_t i = 0; i < 500; ++i) {
            ASSERT_EQ(tally.finished[i].load(), 1) << workers;
        }
        // The dropped failure does not leak into the next cycle.
        Tally next(10);
        FastRng rng(true);
        EXPECT_TRUE(RunCycle(queue, next, 10, 10, rng)) << workers;
    }
}

TEST(ScriptCheckQueue, OneControlAtATime) {
    CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(2);
    std::atomic<bool> second_has_control{false};
    std::thread second;
    {
        ScriptCheckControl<CountedCheck> first(&queue);
        second = std::thread([&] {
            ScriptCheckControl<CountedCheck> control(&queue);
            second_has_control = true;
            EXPECT_TRUE(control.Wait());
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The second block connection waits for the first to finish.
        EXPECT_FALSE(second_has_control.load());
        EXPECT_TRUE(first.Wait());
    }
    second.join();
    EXPECT_TRUE(second_has_control.load());
}

// A check that waits until the test opens the gate.
class GatedCheck {
public:
    GatedCheck() = default;
    GatedCheck(std::atomic<bool>* gate, std::atomic<int>* runs) : m_gate(gate), m_runs(runs) {}
    void swap(GatedCheck& other) noexcept {
        std::swap(m_gate, other.m_gate);
        std::swap(m_runs, other.m_runs);
    }
    bool Run() {
        while (!m_gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        m_runs->fetch_add(1);
        return true;
    }

private:
    std::atomic<bool>* m_gate{nullptr};
    std::atomic<int>* m_runs{nullptr};
};

TEST(ScriptCheckQueue, StoppingJoinsWorkersWithChecksStillQueued) {
    ScriptCheckQueue<GatedCheck> queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(4);
    std::atomic<bool> gate{false};
    std::atomic<int> runs{0};
    std::vector<GatedCheck> checks(100, GatedCheck(&gate, &runs));
    queue.Add(checks);

    // Stopping waits only for the batches in hand: each worker takes at most
    // half of what is queued, so checks remain.
    std::thread stopper([&] { queue.StopWorkerThreads(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate = true;
    stopper.join();
    EXPECT_EQ(queue.WorkerCount(), 0U);
    EXPECT_LT(runs.load(), 100);

    // A master drains the rest alone; workers can start again afterwards.
    EXPECT_TRUE(queue.ProcessChecks(true));
    EXPECT_EQ(runs.load(), 100);
    queue.StartWorkerThreads(2);
    std::vector<GatedCheck> more(10, GatedCheck(&gate, &runs));
    queue.Add(more);
    EXPECT_TRUE(queue.ProcessChecks(true));
    EXPECT_EQ(runs.load(), 110);
    // The destructor stops the restarted workers.
}

namespace {

// A check that records its thread and waits (at most ten seconds) until
// `want` distinct threads have started checks: it passes only when that
// many threads were woken to work on the queue.
struct Meeting {
    explicit Meeting(size_t want_in) : want(want_in) {}
    const size_t want;
    Mutex mutex;
    std::condition_variable cv;
    std::set<std::thread::id> threads;  // under mutex
};

class MeetingCheck {
public:
    MeetingCheck() = default;
    explicit MeetingCheck(Meeting* meeting) : m_meeting(meeting) {}
    void swap(MeetingCheck& other) noexcept { std::swap(m_meeting, other.m_meeting); }
    bool Run() {
        WAIT_LOCK(m_meeting->mutex, lock);
        m_meeting->threads.insert(std::this_thread::get_id());
        m_meeting->cv.notify_all();
        return m_meeting->cv.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return m_meeting->threads.size() >= m_meeting->want; });
    }

private:
    Meeting* m_meeting{nullptr};
};

}  // namespace

// Every worker joins in, whether the checks come in one hand-over, one at
// a time or a few at a time (fewer than the workers asleep, so each
// hand-over wakes only some); the master is not needed for that (it only
// waits at the end).
TEST(ScriptCheckQueue, EveryWorkerWakesForChecksHandedOverAtOnceOrOneByOne) {
    constexpr int WORKERS = 4;
    for (const size_t per_add : {size_t{64}, size_t{1}, size_t{3}}) {
        SCOPED_TRACE(per_add);
        ScriptCheckQueue<MeetingCheck> queue(SCRIPT_CHECK_BATCH_SIZE);
        queue.StartWorkerThreads(WORKERS);
        // Let the workers fall asleep first.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Meeting meeting(WORKERS);
        ScriptCheckControl<MeetingCheck> control(&queue);
        for (size_t added = 0; added < 64; added += per_add) {
            std::vector<MeetingCheck> checks(per_add, MeetingCheck(&meeting));
            control.Add(checks);
        }
        // Before the master takes part, the workers alone meet.
        {
            WAIT_LOCK(meeting.mutex, lock);
            EXPECT_TRUE(meeting.cv.wait_for(lock, std::chrono::seconds(10),
                                            [&] { return meeting.threads.size() >= WORKERS; }));
        }
        EXPECT_TRUE(control.Wait());
    }
}

// Side work of `pieces` pieces (unbounded when 0) that records the threads
// running them; each piece takes `piece_time`.
class RecordedSideWork final : public QueueSideWork {
public:
    RecordedSideWork(size_t pieces, std::chrono::microseconds piece_time)
        : m_pieces(pieces), m_piece_time(piece_time) {}
    bool RunOne() override REQUIRES(!m_mutex) {
        if (m_stopped.load()) return false;
        const size_t n = m_started.fetch_add(1);
        if (m_pieces != 0 && n >= m_pieces) return false;
        const size_t running = m_running.fetch_add(1) + 1;
        for (size_t seen = m_most_running.load();
             seen < running && !m_most_running.compare_exchange_weak(seen, running);) {
        }
        std::this_thread::sleep_for(m_piece_time);
        m_running.fetch_sub(1);
        {
            LOCK(m_mutex);
            m_threads.insert(std::this_thread::get_id());
        }
        m_done.fetch_add(1);
        return true;
    }
    void Stop() { m_stopped.store(true); }
    size_t Done() const { return m_done.load(); }
    // The most threads that ran a piece at once.
    size_t MostAtOnce() const { return m_most_running.load(); }
    std::set<std::thread::id> Threads() REQUIRES(!m_mutex) {
        LOCK(m_mutex);
        return m_threads;
    }

private:
    const size_t m_pieces;
    const std::chrono::microseconds m_piece_time;
    std::atomic<size_t> m_started{0};
    std::atomic<size_t> m_done{0};
    std::atomic<size_t> m_running{0};
    std::atomic<size_t> m_most_running{0};
    std::atomic<bool> m_stopped{false};
    Mutex m_mutex;
    std::set<std::thread::id> m_threads GUARDED_BY(m_mutex);
};

// Waits up to ten seconds for `done`.
template <typename Done>
bool Eventually(Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST(ScriptCheckQueue, SideWorkRunsOnIdleWorkersAndIsDroppedWhenDone) {
    CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
    auto lent_alone = std::make_shared<RecordedSideWork>(1, std::chrono::microseconds(0));
    queue.LendSideWork(lent_alone);
    EXPECT_EQ(lent_alone.use_count(), 1) << "no workers: dropped at once";

    queue.StartWorkerThreads(3);
    auto work = std::make_shared<RecordedSideWork>(200, std::chrono::microseconds(50));
    queue.LendSideWork(work);
    // Cycles of checks meanwhile: all run, and the master does no side work.
    Tally tally(200);
    FastRng rng(7);
    for (int cycle = 0; cycle < 5; ++cycle) EXPECT_TRUE(RunCycle(queue, tally, 200, 200, rng));
    EXPECT_TRUE(Eventually([&] { return work->Done() == 200; }));
    EXPECT_TRUE(Eventually([&] { return work.use_count() == 1; })) << "dropped once done";
    EXPECT_EQ(work->Threads().count(std::this_thread::get_id()), 0u);
    EXPECT_GE(work->Threads().size(), 1u);
    for (size_t i = 0; i < 200; ++i) EXPECT_EQ(tally.runs[i].load(), 5) << i;

    // Endless works, one more than are kept: the last lending drops the
    // oldest, whose pieces then stop; the others run in the order lent,
    // each once the one before has no piece left; stopping the workers
    // drops the rest.
    constexpr size_t KEPT = CountedQueue::MAX_SIDE_WORKS;
    std::vector<std::shared_ptr<RecordedSideWork>> endless;
    for (size_t i = 0; i <= KEPT; ++i) {
        endless.push_back(std::make_shared<RecordedSideWork>(0, std::chrono::microseconds(100)));
    }
    queue.LendSideWork(endless[0]);
    EXPECT_TRUE(Eventually([&] { return endless[0]->Done() > 0; }));
    for (size_t i = 1; i < KEPT; ++i) {
        queue.LendSideWork(endless[i]);
        EXPECT_EQ(endless[i]->Done(), 0u) << "the oldest first";
    }
    queue.LendSideWork(endless[KEPT]);
    EXPECT_TRUE(Eventually([&] { return endless[0].use_count() == 1; }));
    for (size_t i = 1; i <= KEPT; ++i) {
        EXPECT_TRUE(Eventually([&] { return endless[i]->Done() > 0; })) << "then work " << i;
        for (size_t later = i + 1; later <= KEPT; ++later) EXPECT_EQ(endless[later]->Done(), 0u);
        endless[i]->Stop();
    }
    // The last one stopped giving pieces only now; a stopped work is
    // dropped once a worker finds it empty.
    queue.StopWorkerThreads();
    for (const auto& work : endless) EXPECT_EQ(work.use_count(), 1);
}

// A work lent to a few workers never runs on more at once, yet all its
// pieces run, also beside checks; the workers it left asleep take up the
// work lent after it once it is done.
TEST(ScriptCheckQueue, SideWorkLentToFewWorkersRunsOnNoMore) {
    constexpr int WORKERS = 6;
    CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(WORKERS);
    struct Case {
        unsigned int max_workers;
        size_t most;
    };
    for (const Case& c : {Case{1, 1}, Case{2, 2}, Case{0, 1}, Case{100, WORKERS}}) {
        auto limited = std::make_shared<RecordedSideWork>(120, std::chrono::microseconds(300));
        auto after = std::make_shared<RecordedSideWork>(240, std::chrono::microseconds(300));
        queue.LendSideWork(limited, c.max_workers);
        queue.LendSideWork(after);
        Tally tally(50);
        FastRng rng(c.max_workers);
        for (int cycle = 0; cycle < 3; ++cycle) EXPECT_TRUE(RunCycle(queue, tally, 50, 50, rng));
        EXPECT_TRUE(Eventually([&] { return limited->Done() == 120; })) << c.max_workers;
        EXPECT_LE(limited->MostAtOnce(), c.most) << c.max_workers;
        EXPECT_TRUE(Eventually([&] { return after->Done() == 240; })) << c.max_workers;
        EXPECT_GE(after->Threads().size(), 3u) << "the sleepers woke for the next work";
        EXPECT_TRUE(Eventually([&] { return queue.SideWorkCount() == 0; }));
    }
    queue.StopWorkerThreads();
}

// A withdrawn work leaves its place at once, whether it is the one the
// workers run (they move on to the next) or waits behind it; withdrawing
// a work no longer lent changes nothing.
TEST(ScriptCheckQueue, WithdrawnSideWorkLeavesItsPlace) {
    CountedQueue queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(2);
    constexpr size_t KEPT = CountedQueue::MAX_SIDE_WORKS;
    std::vector<std::shared_ptr<RecordedSideWork>> works;
    for (size_t i = 0; i < KEPT + 1; ++i) {
        works.push_back(std::make_shared<RecordedSideWork>(0, std::chrono::microseconds(100)));
    }
    for (size_t i = 0; i < KEPT; ++i) queue.LendSideWork(works[i]);
    EXPECT_TRUE(Eventually([&] { return works[0]->Done() > 0; }));
    // One waiting behind the front: the next lending then drops nothing.
    queue.WithdrawSideWork(works[1].get());
    EXPECT_EQ(queue.SideWorkCount(), KEPT - 1);
    queue.LendSideWork(works[KEPT]);
    EXPECT_EQ(queue.SideWorkCount(), KEPT);
    const size_t front_done = works[0]->Done();
    EXPECT_TRUE(Eventually([&] { return works[0]->Done() > front_done; })) << "the front stays";
    // The front: the workers go on with the next work lent.
    queue.WithdrawSideWork(works[0].get());
    EXPECT_EQ(queue.SideWorkCount(), KEPT - 1);
    EXPECT_TRUE(Eventually([&] { return works[2]->Done() > 0; }));
    // Pieces in hand end meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const size_t withdrawn_done = works[0]->Done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(works[0]->Done(), withdrawn_done) << "no piece starts after the one in hand";
    EXPECT_EQ(works[1]->Done(), 0u);
    queue.WithdrawSideWork(works[0].get());
    EXPECT_EQ(queue.SideWorkCount(), KEPT - 1);
    queue.StopWorkerThreads();
    EXPECT_EQ(works[0].use_count(), 1);
    EXPECT_EQ(works[1].use_count(), 1);
}

// Checks come first: workers busy with endless side work take checks
// handed over (each after at most the piece in hand), without the master.
TEST(ScriptCheckQueue, ChecksTakePrecedenceOverSideWork) {
    constexpr int WORKERS = 2;
    ScriptCheckQueue<MeetingCheck> queue(SCRIPT_CHECK_BATCH_SIZE);
    queue.StartWorkerThreads(WORKERS);
    auto endless = std::make_shared<RecordedSideWork>(0, std::chrono::milliseconds(2));
    queue.LendSideWork(endless);
    EXPECT_TRUE(Eventually([&] { return endless->Threads().size() == WORKERS; }));
    Meeting meeting(WORKERS);
    ScriptCheckControl<MeetingCheck> control(&queue);
    std::vector<MeetingCheck> checks(16, MeetingCheck(&meeting));
    control.Add(checks);
    {
        WAIT_LOCK(meeting.mutex, lock);
        EXPECT_TRUE(meeting.cv.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return meeting.threads.size() >= WORKERS; }));
    }
    EXPECT_TRUE(control.Wait());
    const size_t done = endless->Done();
    EXPECT_TRUE(Eventually([&] { return endless->Done() > done; })) << "side work goes on";
    queue.StopWorkerThreads();
}

class RealScriptChecks : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        GetSignatureCache().Resize(size_t{1} << 10);
        s_spends = new testlib::P2wpkhSpends(300);
    }
    static void TearDownTestSuite() { delete s_spends; }
    static testlib::P2wpkhSpends* s_spends;
};
testlib::P2wpkhSpends* RealScriptChecks::s_spends = nullptr;

TEST_F(RealScriptChecks, RunKeepsTheScriptError) {
    ScriptCheck good = s_spends->Check(0);
    EXPECT_TRUE(good.Run());
    EXPECT_EQ(good.GetScriptError(), ScriptErrorCode::SUCCESS);
    ScriptCheck bad = s_spends->Check(1, true);
    EXPECT_FALSE(bad.Run());
    EXPECT_NE(bad.GetScriptError(), ScriptErrorCode::SUCCESS);
    // Moving swaps: the moved-from check is the other one.
    ScriptCheck moved(std::move(bad));
    EXPECT_NE(moved.GetScriptError(), ScriptErrorCode::SUCCESS);
    EXPECT_EQ(bad.GetScriptError(), ScriptErrorCode::UNKNOWN);
}

TEST_F(RealScriptChecks, QueueAgreesWithTheInputs) {
    for (int workers : {0, 1, 4, 15}) {
        ScriptCheckQueue<ScriptCheck> queue(SCRIPT_CHECK_BATCH_SIZE);
        queue.StartWorkerThreads(workers);
        for (long corrupt : {-1L, 0L, 150L, 299L}) {
            ScriptCheckControl<ScriptCheck> control(&queue);
            for (size_t first = 0; first < s_spends->Size(); first += 50) {
                std::vector<ScriptCheck> checks;
                for (size_t i = first; i < first + 50; ++i) {
                    checks.push_back(s_spends->Check(i, static_cast<long>(i) == corrupt));
                }
                control.Add(checks);
            }
            EXPECT_EQ(control.Wait(), corrupt < 0) << workers << " workers, corrupt " << corrupt;
        }
    }
}

}  // namespace
