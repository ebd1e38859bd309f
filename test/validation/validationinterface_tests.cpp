// Validation signals on a real scheduler thread: delivery order and thread
// of the queued signals, the synchronous ones, registration rules,
// unregistering from inside a call, detaching, draining, waiting for the
// queue, the log lines, and the detached state.
#include <gtest/gtest.h>
#include <lib/index_tree.h>
#include <scheduler.h>
#include <util/log_capture.h>
#include <txmempool.h>
#include <validationinterface.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The first six kinds travel through the callback queue and are the ones RaiseQueued accepts.
// Checked and PowValid are delivered inside the raise itself.
enum class Kind { Tip, TxAdded, TxRemoved, Connected, Disconnected, Flushed, Checked, PowValid };

// One delivered signal. The thread field is where the handler ran, which is what tells queued
// delivery from synchronous delivery.
struct Call {
    Kind kind;
    // What the raiser encoded in the arguments.
    uint64_t seq;
    std::thread::id thread;
};

// Records every call. The raising side encodes a sequence number into each
// signal's arguments: the height of the entry, the pool sequence, the
// locator's first hash.
class Recorder : public CValidationInterface {
public:
    // SelfRemover derives from it.
    virtual ~Recorder() = default;

    // The height doubles as the sequence number because the fixture builds one chain from height
    // 0, so entries[n] has height n.
    void UpdatedBlockTip(const CBlockIndex* tip, const CBlockIndex*, bool) override {
        Record(Kind::Tip, tip->nHeight);
    }
    void TransactionAddedToMempool(const CTransactionRef&, uint64_t seq) override {
        Record(Kind::TxAdded, seq);
    }
    void TransactionRemovedFromMempool(const CTransactionRef&, MemPoolRemovalReason,
                                       uint64_t seq) override {
        Record(Kind::TxRemoved, seq);
    }
    void BlockConnected(const std::shared_ptr<const CBlock>&, const CBlockIndex* index,
                        const BlockFilePositions&) override {
        Record(Kind::Connected, index->nHeight);
    }
    void BlockDisconnected(const std::shared_ptr<const CBlock>&,
                           const CBlockIndex* index) override {
        Record(Kind::Disconnected, index->nHeight);
    }
    void ChainStateFlushed(const CBlockLocator& locator) override {
        // An empty locator has no vHave[0] to read, so it is recorded as 0. Otherwise one byte
        // comes back, which limits the number to 0 through 255.
        Record(Kind::Flushed, locator.IsNull() ? 0 : locator.vHave[0].data()[0]);
    }
    // The arguments carry no number here, so 0 is a filler and tests look at the kind and thread
    // instead.
    void BlockChecked(const CBlock&, const BlockCheckState&) override { Record(Kind::Checked, 0); }
    void NewPoWValidBlock(const CBlockIndex* index, const std::shared_ptr<const CBlock>&) override {
        Record(Kind::PowValid, index->nHeight);
    }

    // Returns a copy made under the lock, so a test can walk the result while the scheduler thread
    // is still appending.
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t Count() { return Calls().size(); }

protected:
    // Every handler above funnels into this one virtual, so a subclass can change what happens on
    // each call by overriding it alone. It takes the non-recursive m_mutex itself, so an override
    // must not hold that mutex when calling it.
    virtual void Record(Kind kind, uint64_t seq) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back({kind, seq, std::this_thread::get_id()});
    }

private:
    std::mutex m_mutex;
    // Guarded by m_mutex. The order of the elements is the order of delivery.
    std::vector<Call> m_calls;
};

// The dispatcher behind GlobalMainSignals() is global and cannot be attached twice, so each test
// has to leave it detached for the next one. Recorders are mostly locals of the test body and are
// gone by the time TearDown drains the queue, so a test must unregister them before it returns.
class ValidationSignals : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalMainSignals().AttachScheduler(scheduler);
        StartScheduler();
        entries.push_back(tree.Add(nullptr, 1000));
        // Extends the chain to heights 0 through 1999. A sequence number used as an index into
        // entries must therefore stay below 2000.
        for (int i = 1; i < 2000; ++i) entries.push_back(tree.Add(entries.back(), 1000 + i));
    }
    // The order matters. With the scheduler thread joined, the drain is the sole consumer of
    // leftover callbacks, and those run while the dispatcher is still attached. Detaching comes
    // last, since it discards whatever is queued.
    void TearDown() override {
        StopScheduler();
        GlobalMainSignals().DrainCallbackQueue();
        UnregisterEveryValidationInterface();
        GlobalMainSignals().DetachScheduler();
    }

    void StartScheduler() {
        scheduler_thread = std::thread([this] { scheduler.RunTaskLoop(); });
        // Kept separately because a joined std::thread reports an empty id.
        scheduler_id = scheduler_thread.get_id();
    }
    void StopScheduler() {
        // Tests that stop the thread themselves reach this again from TearDown. The thread is no
        // longer joinable then, and a second join would throw.
        if (!scheduler_thread.joinable()) return;
        // Must precede the join, which waits for RunTaskLoop to return.
        scheduler.Stop();
        scheduler_thread.join();
    }

    // Raises the queued signal of `kind` with `seq` encoded in its arguments.
    void RaiseQueued(Kind kind, uint64_t seq) {
        CMainSignals& signals = GlobalMainSignals();
        switch (kind) {
            case Kind::Tip:
                signals.UpdatedBlockTip(entries[seq], nullptr, false);
                break;
            case Kind::TxAdded:
                signals.TransactionAddedToMempool(tx, seq);
                break;
            case Kind::TxRemoved:
                signals.TransactionRemovedFromMempool(tx, MemPoolRemovalReason::Evicted, seq);
                break;
            case Kind::Connected:
                signals.BlockConnected(block, entries[seq], {});
                break;
            case Kind::Disconnected:
                signals.BlockDisconnected(block, entries[seq]);
                break;
            case Kind::Flushed: {
                uint256 hash;
                // Keeps the low eight bits, so a sequence of 300 would be recorded as 44.
                hash.data()[0] = static_cast<unsigned char>(seq);
                signals.ChainStateFlushed(CBlockLocator({hash}));
                break;
            }
            default:
                // Reached for Checked and PowValid, which have no queued form. FAIL marks the test
                // failed but returns from this helper alone.
                FAIL();
        }
    }

    CScheduler scheduler;
    std::thread scheduler_thread;
    std::thread::id scheduler_id;
    testlib::IndexTree tree;
    std::vector<CBlockIndex*> entries;
    CTransactionRef tx = MakeTransactionRef(CMutableTransaction());
    std::shared_ptr<const CBlock> block = std::make_shared<const CBlock>();
};

// Tests index this array directly and take numbers modulo 6, so its length and those constants
// must change together.
constexpr Kind QUEUED[] = {Kind::Tip,       Kind::TxAdded,      Kind::TxRemoved,
                           Kind::Connected, Kind::Disconnected, Kind::Flushed};

TEST_F(ValidationSignals, QueuedSignalsArriveOnTheSchedulerThreadInRaiseOrder) {
    Recorder recorder;
    RegisterValidationInterface(&recorder);

    // Eight threads raise; a raise and its sequence number are taken under
    // one lock, so the raise order is the sequence order.
    constexpr int THREADS = 8;
    // 8 * 240 gives 1920 raises, so the highest sequence is 1919 and still has an entry in the
    // 2000-long chain.
    constexpr int PER_THREAD = 240;
    std::mutex raise_mutex;
    uint64_t next_seq = 0;
    // Sized up front so that raisers write to existing slots. The writes happen under raise_mutex,
    // and the main thread reads after joining the raisers.
    std::vector<Kind> kind_of(THREADS * PER_THREAD);
    std::vector<std::thread> raisers;
    for (int t = 0; t < THREADS; ++t) {
        raisers.emplace_back([&, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                // Held across the raise as well as the increment. Otherwise a thread holding
                // number 10 could be overtaken by the one holding 11, and the queue order would no
                // longer match the numbers.
                std::lock_guard<std::mutex> lock(raise_mutex);
                const uint64_t seq = next_seq++;
                // Locator hashes carry one byte; heights and sequences carry all.
                const Kind kind = QUEUED[(t + i) % 6];
                kind_of[seq] = kind;
                // The reduction mirrors the single byte a locator carries: sequence 300 is raised
                // as 44, and the check below expects 300 % 256 = 44 at index 300.
                RaiseQueued(kind, kind == Kind::Flushed ? seq % 256 : seq);
            }
        });
    }
    // Joining first guarantees that all raises are in the queue before the sync, which covers what
    // was raised ahead of it.
    for (std::thread& r : raisers) r.join();
    SyncWithValidationInterfaceQueue();

    const std::vector<Call> calls = recorder.Calls();
    // Has to be fatal, since the loop below indexes kind_of by the position of each call.
    ASSERT_EQ(calls.size(), kind_of.size());
    for (size_t i = 0; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].kind, kind_of[i]) << i;
        ASSERT_EQ(calls[i].seq, calls[i].kind == Kind::Flushed ? i % 256 : i) << i;
        ASSERT_EQ(calls[i].thread, scheduler_id) << i;
    }
    RemoveValidationInterface(&recorder);
}

TEST_F(ValidationSignals, SynchronousSignalsRunBeforeTheRaiseReturns) {
    Recorder first;
    Recorder second;
    RegisterValidationInterface(&first);
    RegisterValidationInterface(&second);
    // The queue is held up, so anything queued could not have arrived.
    std::atomic<bool> release{false};
    // Occupies the scheduler thread until release is set. The lambda refers to a local of this
    // test, so it must have finished before the test returns; the sync below ensures that.
    QueueValidationCallback([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });

    // Both signals must reach both listeners, in this order, on the raising thread and while the
    // queue is blocked.
    GlobalMainSignals().BlockChecked(*block, BlockCheckState());
    GlobalMainSignals().NewPoWValidBlock(entries[7], block);
    for (Recorder* r : {&first, &second}) {
        const std::vector<Call> calls = r->Calls();
        ASSERT_EQ(calls.size(), 2U);
        EXPECT_EQ(calls[0].kind, Kind::Checked);
        EXPECT_EQ(calls[1].kind, Kind::PowValid);
        EXPECT_EQ(calls[1].seq, 7U);
        EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    }
    // A queued signal for contrast: the count stays at 2 while the queue is held and becomes 3
    // after the sync.
    GlobalMainSignals().UpdatedBlockTip(entries[3], nullptr, true);
    EXPECT_EQ(first.Count(), 2U);
    // Must come before the sync, which would otherwise wait forever behind the blocked callback.
    release = true;
    SyncWithValidationInterfaceQueue();
    EXPECT_EQ(first.Count(), 3U);
    UnregisterEveryValidationInterface();
}

TEST_F(ValidationSignals, RegisteringTwiceKeepsOneEntryWithTheNewPointer) {
    auto listener = std::make_shared<Recorder>();
    bool second_released = false;
    // Same address, separate ownership.
    std::shared_ptr<CValidationInterface> second(
        listener.get(), [&](CValidationInterface*) { second_released = true; });
    AddSharedValidationInterface(listener);
    // One reference is the local variable and the other is the dispatcher's.
    EXPECT_EQ(listener.use_count(), 2);
    AddSharedValidationInterface(second);
    // The dispatcher dropped the first pointer for the second.
    EXPECT_EQ(listener.use_count(), 1);
    GlobalMainSignals().BlockChecked(*block, BlockCheckState());
    // Two entries for the same address would have produced two calls.
    EXPECT_EQ(listener->Count(), 1U);

    second.reset();
    // The dispatcher still holds its copy, so giving up the local one releases nothing.
    EXPECT_FALSE(second_released);
    // The entry is found by address: listener is passed, yet the pointer given up is second.
    RemoveSharedValidationInterface(listener);
    EXPECT_TRUE(second_released);
    // An address that is not registered changes nothing.
    Recorder stranger;
    RemoveValidationInterface(&stranger);
    GlobalMainSignals().BlockChecked(*block, BlockCheckState());
    EXPECT_EQ(listener->Count(), 1U);
}

// Unregisters itself during its first call, from inside the walk.
class SelfRemover final : public Recorder {
protected:
    void Record(Kind kind, uint64_t seq) override {
        // Recording comes before the removal, so the call being handled is still counted.
        Recorder::Record(kind, seq);
        // Still inside the call: the entry stays until it returns.
        RemoveValidationInterface(this);
    }
};

TEST_F(ValidationSignals, ListenerThatUnregistersItselfFinishesThatCallOnly) {
    Recorder before;
    auto remover = std::make_shared<SelfRemover>();
    Recorder after;
    RegisterValidationInterface(&before);
    AddSharedValidationInterface(remover);
    RegisterValidationInterface(&after);
    std::weak_ptr<SelfRemover> weak = remover;
    // Leaves the dispatcher as the sole owner, so the weak pointer expires exactly when the
    // dispatcher lets go.
    remover.reset();

    // The first tip reaches all three listeners and the other four reach two. Having a neighbour
    // on each side shows that a removal in mid-walk neither skips nor repeats an entry.
    for (int i = 0; i < 5; ++i) RaiseQueued(Kind::Tip, i);
    SyncWithValidationInterfaceQueue();
    EXPECT_EQ(before.Count(), 5U);
    EXPECT_EQ(after.Count(), 5U);
    // The dispatcher released its pointer when the call returned.
    EXPECT_TRUE(weak.expired());
    UnregisterEveryValidationInterface();
}

TEST_F(ValidationSignals, DetachingDiscardsWhatIsQueued) {
    Recorder recorder;
    RegisterValidationInterface(&recorder);
    // With no thread consuming the queue, the pending count of 4 is exact and nothing can be
    // delivered before the detach.
    StopScheduler();
    std::weak_ptr<const CBlock> weak_block = block;
    for (int i = 0; i < 4; ++i) RaiseQueued(Kind::Connected, i);
    EXPECT_EQ(GlobalMainSignals().PendingCallbackCount(), 4U);
    // Drops the fixture's own reference, so the queued callbacks are what keeps the block alive.
    // From here on block is null, which is why the later raise uses a tip.
    block.reset();
    // The queued signals keep the block alive until they are dropped.
    EXPECT_FALSE(weak_block.expired());
    GlobalMainSignals().DetachScheduler();
    EXPECT_TRUE(weak_block.expired());
    EXPECT_EQ(recorder.Count(), 0U);
    EXPECT_EQ(GlobalMainSignals().PendingCallbackCount(), 0U);
    // Detached: removal and draining do nothing; registering is refused.
    RemoveValidationInterface(&recorder);
    UnregisterEveryValidationInterface();
    GlobalMainSignals().DrainCallbackQueue();
    try {
        RegisterValidationInterface(&recorder);
        ADD_FAILURE() << "registered while detached";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
    }
    // A new attachment starts without the earlier listeners. The tip is queued and drained, but
    // the recorder still counts 0.
    GlobalMainSignals().AttachScheduler(scheduler);
    RaiseQueued(Kind::Tip, 1);
    GlobalMainSignals().DrainCallbackQueue();
    EXPECT_EQ(recorder.Count(), 0U);
}

TEST_F(ValidationSignals, DrainingDeliversOnTheCallingThread) {
    Recorder recorder;
    RegisterValidationInterface(&recorder);
    StopScheduler();
    // Raises each queued kind once, numbered 1 through 6, from Tip with 1 to Flushed with 6.
    for (uint64_t i = 0; i < 6; ++i) RaiseQueued(QUEUED[i], i + 1);
    EXPECT_EQ(GlobalMainSignals().PendingCallbackCount(), 6U);
    GlobalMainSignals().DrainCallbackQueue();
    EXPECT_EQ(GlobalMainSignals().PendingCallbackCount(), 0U);
    const std::vector<Call> calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 6U);
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].kind, QUEUED[i]);
        EXPECT_EQ(calls[i].seq, i + 1);
        // The scheduler thread has been joined, so the drain runs the callbacks right here.
        EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    }
    RemoveValidationInterface(&recorder);
}

// Slow to take each call, so the queue is still full when the raiser syncs.
class SlowRecorder : public Recorder {
protected:
    void Record(Kind kind, uint64_t seq) override {
        // Sleeps before the base class takes the lock, so Calls() is not held up. Twenty calls
        // need at least 40 ms, far longer than raising them takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        Recorder::Record(kind, seq);
    }
};

TEST_F(ValidationSignals, SyncWaitsForEverythingRaisedBefore) {
    SlowRecorder slow;
    RegisterValidationInterface(&slow);
    for (int round = 1; round <= 3; ++round) {
        for (int i = 0; i < 20; ++i) RaiseQueued(Kind::TxAdded, i);
        SyncWithValidationInterfaceQueue();
        // The total grows to 20, 40 and 60. A sync that returned early would leave it short.
        EXPECT_EQ(slow.Count(), 20U * round);
    }
    RemoveValidationInterface(&slow);
}

TEST_F(ValidationSignals, LogLines) {
    const LogCategoriesOn validation(LogCategory::VALIDATION);
    LogCapture log;
    CMainSignals& signals = GlobalMainSignals();
    // No listener is registered: the lines come from the dispatcher itself. A null fork entry and
    // the empty locator below are both printed as "null".
    signals.UpdatedBlockTip(entries[5], nullptr, true);
    signals.UpdatedBlockTip(entries[6], entries[4], false);
    signals.ChainStateFlushed(CBlockLocator());
    signals.BlockConnected(block, entries[9], {});
    signals.TransactionAddedToMempool(tx, 1);
    BlockCheckState state;
    state.Invalid(BlockCheckResult::BLOCK_BAD_HEADER, "high-hash", "proof of work failed");
    signals.BlockChecked(*block, state);
    // The lines without "Enqueuing" belong to the callbacks, so the text is read after those have
    // run.
    SyncWithValidationInterfaceQueue();
    const std::string text = log.Text();

    const std::string h5 = entries[5]->GetBlockHash().ToHex();
    const std::string h6 = entries[6]->GetBlockHash().ToHex();
    const std::string h4 = entries[4]->GetBlockHash().ToHex();
    const std::string b = block->GetHash().ToHex();
    const std::string t = tx->GetHash().ToHex();
    const std::string w = tx->GetWitnessHash().ToHex();
    // BlockChecked has no "Enqueuing" line because it does not pass through the queue.
    const std::string lines[] = {
        "Enqueuing UpdatedBlockTip: new block hash=" + h5 + " fork block hash=null (in IBD=1)\n",
        "UpdatedBlockTip: new block hash=" + h5 + " fork block hash=null (in IBD=1)\n",
        "Enqueuing UpdatedBlockTip: new block hash=" + h6 + " fork block hash=" + h4 +
            " (in IBD=0)\n",
        "Enqueuing ChainStateFlushed: block hash=null\n",
        "ChainStateFlushed: block hash=null\n",
        "Enqueuing BlockConnected: block hash=" + b + " block height=9\n",
        "BlockConnected: block hash=" + b + " block height=9\n",
        "Enqueuing TransactionAddedToMempool: txid=" + t + " wtxid=" + w + "\n",
        "BlockChecked: block hash=" + b + " state=high-hash, proof of work failed\n",
    };
    for (const std::string& line : lines) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
}

// A plain TEST, because the fixture would already have attached a scheduler and the first attach
// here would be the fatal one.
TEST(ValidationSignalsDeath, AttachingTwiceIsFatal) {
    // This style runs the death test in a freshly started copy of the test program instead of a
    // bare fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in the child process, so the parent's dispatcher stays detached. The last
    // argument is matched against what the child prints to stderr.
    EXPECT_DEATH(
        {
            CScheduler scheduler;
            GlobalMainSignals().AttachScheduler(scheduler);
            GlobalMainSignals().AttachScheduler(scheduler);
        },
        "m_internals");
}

}  // namespace
