// Header acceptance: the rules against the parent (difficulty, median time
// past, the future limit, minimum versions), known and invalid headers,
// descendants of failed blocks, unknown parents, and batches.
#include <chainparams.h>
#include <checkqueue.h>
#include <crypto/scrypt.h>
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <util/log_capture.h>
#include <util/time.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;

constexpr int64_t NOW = 1800000000;

class Headers : public BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        SetMockTimeSeconds(NOW);
        BlockCheckState state;
        LOCK(cs_main);
        ASSERT_TRUE(g_chainman.m_blockman.AcceptBlockHeader(Chain().GenesisBlock(), state, Chain(),
                                                            &m_genesis));
        m_tip = m_genesis;
    }

    // A solved header on `prev` at `time` (default: 150 s after it).
    static BlockHeader On(const CBlockIndex* prev, int64_t time = 0, int32_t version = 0x20000000,
                          uint32_t nonce_start = 0) {
        CBlock block;
        block.nVersion = version;
        block.hashPrevBlock = prev->GetBlockHash();
        block.nTime = static_cast<uint32_t>(time ? time : prev->GetBlockTime() + 150);
        block.nBits = prev->nBits;
        block.nNonce = nonce_start;
        testlib::SolveBlock(block, Consensus());
        return block.GetBlockHeader();
    }
    // Accepts `count` headers on the tip.
    void Extend(int count) {
        for (int i = 0; i < count; ++i) {
            BlockCheckState state;
            CBlockIndex* entry = nullptr;
            LOCK(cs_main);
            ASSERT_TRUE(g_chainman.m_blockman.AcceptBlockHeader(On(m_tip), state, Chain(), &entry))
                << state.ToString();
            m_tip = entry;
        }
    }

    CBlockIndex* m_genesis{nullptr};
    CBlockIndex* m_tip{nullptr};
};

TEST_F(Headers, RulesAgainstTheParent) {
    Extend(11);
    const int64_t mtp = m_tip->MedianPastTime();
    struct Case {
        const char* name;
        int64_t time;
        int32_t version;
        bool bad_bits;
        const char* reason;  // null: accepted
        BlockCheckResult result;
        const char* debug;
    };
    const Case cases[] = {
        {"at the median time past", mtp, 0x20000000, false, "time-too-old",
         BlockCheckResult::BLOCK_BAD_HEADER, "block's timestamp is too early"},
        {"just after it", mtp + 1, 0x20000000, false, nullptr, {}, ""},
        {"7200 s ahead", NOW + 7200, 0x20000000, false, nullptr, {}, ""},
        {"7201 s ahead", NOW + 7201, 0x20000000, false, "time-too-new",
         BlockCheckResult::BLOCK_TIME_AHEAD, "block timestamp too far in the future"},
        {"version below the witness minimum", mtp + 1, 0x1fffffff, false, "bad-version(0x1fffffff)",
         BlockCheckResult::BLOCK_BAD_HEADER, "rejected nVersion=0x1fffffff block"},
        {"negative version", mtp + 1, -1, false, "bad-version(0xffffffff)",
         BlockCheckResult::BLOCK_BAD_HEADER, "rejected nVersion=0xffffffff block"},
        {"other difficulty", mtp + 1, 0x20000000, true, "bad-diffbits",
         BlockCheckResult::BLOCK_BAD_HEADER, "incorrect proof of work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BlockHeader header = On(m_tip, c.time, c.version);
        if (c.bad_bits) header.nBits = 0x207ffffe;
        BlockCheckState state;
        LOCK(cs_main);
        const bool passed = ContextualCheckBlockHeader(header, state, Chain(), m_tip, NOW);
        if (c.reason == nullptr) {
            EXPECT_TRUE(passed) << state.ToString();
            continue;
        }
        EXPECT_FALSE(passed);
        EXPECT_EQ(state.GetRejectReason(), c.reason);
        EXPECT_EQ(state.GetResult(), c.result);
        EXPECT_EQ(state.GetDebugMessage(), c.debug);
    }
}

// The network's parameters with checkpoints of the test's own.
class CheckpointedParams : public CChainParams {
public:
    CheckpointedParams(const CChainParams& base, std::map<int32_t, uint256> checkpoints)
        : CChainParams(base) {
        mapCheckpoints = std::move(checkpoints);
    }
};

// A fork below the highest checkpoint in the index is refused while
// checkpoints are on ("-checkpoints" true) and accepted with them off; a
// checkpoint the index does not know is passed over.
TEST_F(Headers, ForkBelowTheLastKnownCheckpoint) {
    Extend(5);
    const CheckpointedParams params(Chain(), {{0, m_genesis->GetBlockHash()},
                                              {4, m_tip->GetAncestor(4)->GetBlockHash()},
                                              {5, testlib::FakeOutPoint(1).hash}});
    struct Case {
        bool enabled;
        int parent_height;
        bool refused;
    };
    const Case cases[] = {
        {true, 2, true}, {true, 3, false}, {true, 5, false}, {false, 2, false}, {false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.enabled << " " << c.parent_height);
        g_checkpoints_enabled = c.enabled;
        const CBlockIndex* parent = m_tip->GetAncestor(c.parent_height);
        BlockCheckState state;
        LogCapture log;
        LOCK(cs_main);
        const bool passed =
            ContextualCheckBlockHeader(On(parent, 0, 0x20000000, 7), state, params, parent, NOW);
        g_checkpoints_enabled = DEFAULT_CHECKPOINTS_ENABLED;
        if (!c.refused) {
            EXPECT_TRUE(passed) << state.ToString();
            continue;
        }
        EXPECT_FALSE(passed);
        EXPECT_EQ(state.GetRejectReason(), "bad-fork-prior-to-checkpoint");
        EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_BEFORE_CHECKPOINT);
        EXPECT_EQ(state.GetDebugMessage(), "");
        EXPECT_NE(log.NewText().find("ERROR: ContextualCheckBlockHeader: forked chain older than "
                                     "last checkpoint (height " +
                                     std::to_string(c.parent_height + 1) + ")\n"),
                  std::string::npos);
    }
}

TEST_F(Headers, KnownInvalidHeaderIsADuplicateWithoutAWorkCheck) {
    Extend(1);
    // A header whose proof of work fails, already in the index as failed.
    BlockHeader unsolved = On(m_tip);
    while (ProofOfWorkSatisfied(unsolved.ComputePowHash(), unsolved.nBits, Consensus())) {
        ++unsolved.nNonce;
    }
    LOCK(cs_main);
    BlockCheckState fresh;
    EXPECT_FALSE(g_chainman.m_blockman.AcceptBlockHeader(unsolved, fresh, Chain(), nullptr));
    EXPECT_EQ(fresh.GetRejectReason(), "high-hash");

    CBlockIndex* entry = g_chainman.m_blockman.AddHeaderToIndex(unsolved);
    entry->nStatus |= BLOCK_FAILED_VALID;
    BlockCheckState state;
    CBlockIndex* out = nullptr;
    LogCapture log;
    EXPECT_FALSE(g_chainman.m_blockman.AcceptBlockHeader(unsolved, state, Chain(), &out));
    EXPECT_EQ(state.GetRejectReason(), "duplicate");
    EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_KNOWN_INVALID);
    EXPECT_EQ(static_cast<int>(state.GetResult()), 3);
    EXPECT_EQ(out, entry);
    EXPECT_NE(log.NewText().find("ERROR: AcceptBlockHeader: block " +
                                 entry->GetBlockHash().ToHex() + " is marked invalid"),
              std::string::npos);

    // A valid known header is simply returned.
    BlockCheckState again;
    CBlockIndex* known = nullptr;
    EXPECT_TRUE(g_chainman.m_blockman.AcceptBlockHeader(BlockHeader(m_tip->ToBlockHeader()), again,
                                                        Chain(), &known));
    EXPECT_EQ(known, m_tip);
}

TEST_F(Headers, DescendantOfAFailedBlockMarksThePathDown) {
    Extend(4);
    CBlockIndex* failed = m_tip->GetAncestor(2);
    {
        LOCK(cs_main);
        // As block connection leaves a block that broke a rule.
        failed->nStatus |= BLOCK_FAILED_VALID;
        g_chainman.m_blockman.m_failed_blocks.insert(failed);
        g_dirty_block_index.clear();
    }
    BlockCheckState state;
    LOCK(cs_main);
    EXPECT_FALSE(g_chainman.m_blockman.AcceptBlockHeader(On(m_tip), state, Chain(), nullptr));
    EXPECT_EQ(state.GetRejectReason(), "bad-prevblk");
    EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_PREV_INVALID);
    for (int height = 0; height <= 4; ++height) {
        SCOPED_TRACE(height);
        const CBlockIndex* entry = m_tip->GetAncestor(height);
        const bool below_failure = height > 2;
        EXPECT_EQ((entry->nStatus & BLOCK_FAILED_ANCESTOR) != 0, below_failure);
        EXPECT_EQ(g_dirty_block_index.count(const_cast<CBlockIndex*>(entry)),
                  below_failure ? 1u : 0u);
    }
    // Now the parent itself is marked: refused at once.
    BlockCheckState next;
    EXPECT_FALSE(g_chainman.m_blockman.AcceptBlockHeader(On(m_tip, 0, 0x20000000, 7), next, Chain(),
                                                         nullptr));
    EXPECT_EQ(next.GetRejectReason(), "bad-prevblk");

    CBlock lost;
    lost.nVersion = 0x20000000;
    lost.hashPrevBlock = testlib::FakeOutPoint(1).hash;
    lost.nTime = m_tip->nTime + 150;
    lost.nBits = m_tip->nBits;
    testlib::SolveBlock(lost, Consensus());
    BlockCheckState unknown;
    EXPECT_FALSE(g_chainman.m_blockman.AcceptBlockHeader(lost, unknown, Chain(), nullptr));
    EXPECT_EQ(unknown.GetRejectReason(), "prev-blk-not-found");
    EXPECT_EQ(unknown.GetResult(), BlockCheckResult::BLOCK_PREV_UNKNOWN);
}

TEST_F(Headers, BatchKeepsTheHeadersBeforeItsFailure) {
    std::vector<BlockHeader> batch;
    CBlockIndex fake_prev = *m_genesis;
    uint256 fake_hash;
    fake_prev.phashBlock = &fake_hash;
    const CBlockIndex* prev = m_genesis;
    // Headers chained by hash without entering the index.
    std::vector<uint256> hashes;
    for (int i = 0; i < 4; ++i) {
        BlockHeader header = On(prev);
        if (i == 2) header.nVersion = 0x1fffffff;
        batch.push_back(header);
        hashes.push_back(header.GetHash());
        fake_hash = hashes.back();
        fake_prev.nTime = header.nTime;
        fake_prev.nHeight = prev->nHeight + 1;
        prev = &fake_prev;
    }
    BlockCheckState state;
    const CBlockIndex* last = nullptr;
    EXPECT_FALSE(g_chainman.AcceptHeaders(batch, state, Chain(), &last));
    EXPECT_EQ(state.GetRejectReason(), "bad-version(0x1fffffff)");
    LOCK(cs_main);
    EXPECT_NE(g_chainman.m_blockman.LookupBlockIndex(hashes[0]), nullptr);
    EXPECT_NE(g_chainman.m_blockman.LookupBlockIndex(hashes[1]), nullptr);
    EXPECT_EQ(g_chainman.m_blockman.LookupBlockIndex(hashes[2]), nullptr);
    EXPECT_EQ(g_chainman.m_blockman.LookupBlockIndex(hashes[3]), nullptr);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), hashes[1]);
    EXPECT_EQ(g_best_header, last);
}

// `count` headers chained by hash on `from`, 150 s apart, told apart from
// other chains by `salt` (their Merkle roots); the one at `bad_at` (when in
// range) misses its target.
std::vector<BlockHeader> HeaderChain(const CBlockIndex* from, size_t count, size_t bad_at,
                                     uint32_t salt) {
    std::vector<BlockHeader> chain;
    uint256 prev_hash = from->GetBlockHash();
    uint32_t time = from->nTime;
    for (size_t i = 0; i < count; ++i) {
        CBlock block;
        block.nVersion = 0x20000000;
        block.hashPrevBlock = prev_hash;
        block.nTime = time += 150;
        block.nBits = from->nBits;
        block.hashMerkleRoot = testlib::FakeOutPoint(salt).hash;
        const Consensus::Params& params = ActiveChainParams().GetConsensus();
        testlib::SolveBlock(block, params);
        if (i == bad_at) {
            while (ProofOfWorkSatisfied(block.ComputePowHash(), block.nBits, params)) {
                ++block.nNonce;
            }
        }
        chain.push_back(block.GetBlockHeader());
        prev_hash = block.GetHash();
    }
    return chain;
}

// The node's script-check workers, started for a scope.
struct ScriptCheckWorkers {
    explicit ScriptCheckWorkers(int count) {
        if (count == 0) return;
        g_script_check_queue.StartWorkerThreads(count);
        g_use_script_check_queue = true;
    }
    ~ScriptCheckWorkers() {
        g_use_script_check_queue = false;
        g_script_check_queue.StopWorkerThreads();
    }
    ScriptCheckWorkers(const ScriptCheckWorkers&) = delete;
    ScriptCheckWorkers& operator=(const ScriptCheckWorkers&) = delete;
};

// A message's headers are hashed ahead in batches of 16, 32, 64, ...: a
// header failing its proof of work anywhere (first, inside, at the edges of
// a batch, last) leaves exactly the headers before it accepted, each
// marked as checked, as accepting them one at a time does; also when idle
// script-check workers hash pieces of the batches (and they do).
TEST_F(Headers, HashedAheadTheVerdictsAreThoseOfOneAtATime) {
    constexpr size_t COUNT = 100;
    const struct {
        size_t bad_at;  // COUNT: none
    } cases[] = {{COUNT}, {0}, {5}, {15}, {16}, {47}, {48}, {99}};
    uint32_t salt = 0;
    for (const int workers : {0, 3}) {
        const ScriptCheckWorkers started(workers);
        const uint64_t pieces_before = HeaderHashPiecesRunByWorkers();
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "bad at " << c.bad_at << ", " << workers << " workers");
            const std::vector<BlockHeader> headers =
                HeaderChain(m_genesis, COUNT, c.bad_at, ++salt);
            const size_t accepted = std::min(c.bad_at, COUNT);
            // The batch hasher's hashes are the single hash's, byte for byte.
            std::vector<unsigned char> bytes(80 * COUNT);
            for (size_t i = 0; i < COUNT; ++i) {
                unsigned char one[80];
                headers[i].SerializeTo(one);
                std::copy(one, one + 80, bytes.begin() + 80 * i);
            }
            std::vector<unsigned char> batch_hashes(32 * COUNT);
            ScryptBatchHasher().Hash(bytes.data(), COUNT, batch_hashes.data());
            for (size_t i = 0; i < COUNT; ++i) {
                const uint256 single = headers[i].ComputePowHash();
                ASSERT_TRUE(std::equal(single.begin(), single.end(), batch_hashes.begin() + 32 * i))
                    << i;
            }

            BlockCheckState state;
            const CBlockIndex* last = nullptr;
            EXPECT_EQ(g_chainman.AcceptHeaders(headers, state, Chain(), &last), c.bad_at == COUNT);
            if (c.bad_at < COUNT) {
                EXPECT_EQ(state.GetRejectReason(), "high-hash");
                EXPECT_EQ(state.GetResult(), BlockCheckResult::BLOCK_BAD_HEADER);
            }
            // The one-at-a-time reference over the same headers, on an index
            // where the batch's headers are already known.
            BlockCheckState single;
            size_t single_accepted = 0;
            while (single_accepted < COUNT &&
                   g_chainman.AcceptHeaders({headers[single_accepted]}, single, Chain())) {
                ++single_accepted;
            }
            EXPECT_EQ(single_accepted, accepted);
            EXPECT_EQ(single.GetRejectReason(), state.GetRejectReason());

            LOCK(cs_main);
            for (size_t i = 0; i < COUNT; ++i) {
                const CBlockIndex* entry =
                    g_chainman.m_blockman.LookupBlockIndex(headers[i].GetHash());
                ASSERT_EQ(entry != nullptr, i < accepted) << i;
                if (entry) {
                    EXPECT_TRUE(entry->m_pow_checked) << i;
                }
            }
            if (accepted == 0) {
                EXPECT_EQ(last, nullptr);
            } else {
                ASSERT_NE(last, nullptr);
                EXPECT_EQ(last->GetBlockHash(), headers[accepted - 1].GetHash());
            }
        }
        // Workers woken for each lent batch race the accepting thread for
        // its pieces; a loaded machine may leave them all to it for a
        // while, so more messages come until a worker took one.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (workers > 0 && HeaderHashPiecesRunByWorkers() == pieces_before &&
               std::chrono::steady_clock::now() < until) {
            BlockCheckState state;
            EXPECT_TRUE(g_chainman.AcceptHeaders(HeaderChain(m_genesis, COUNT, COUNT, ++salt),
                                                 state, Chain()));
        }
        EXPECT_EQ(HeaderHashPiecesRunByWorkers() > pieces_before, workers > 0)
            << workers << " workers";
    }
    LOCK(cs_main);
    EXPECT_FALSE(m_genesis->m_pow_checked);
}

// Side work that gives pieces until stopped, each taking a while.
class EndlessSideWork final : public QueueSideWork {
public:
    bool RunOne() override {
        if (m_stopped.load()) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        m_done.fetch_add(1);
        return true;
    }
    void Stop() { m_stopped.store(true); }
    size_t Done() const { return m_done.load(); }

private:
    std::atomic<bool> m_stopped{false};
    std::atomic<size_t> m_done{0};
};

// Header hashing lent to the workers leaves the queue when its message is
// done: however many messages come, other lent work (the signature checks
// ahead of the blocks to connect, here an endless stand-in the workers
// are busy with) keeps its place among the few the queue keeps.
TEST_F(Headers, LentHeaderHashingLeavesTheQueueWithItsMessage) {
    const ScriptCheckWorkers started(3);
    const auto busy = std::make_shared<EndlessSideWork>();
    g_script_check_queue.LendSideWork(busy);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (busy->Done() == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GT(busy->Done(), 0u);
    // Each message of 100 lends two batches (32 and 52 headers).
    uint32_t salt = 1000;
    for (size_t message = 0; message < ScriptCheckQueue<ScriptCheck>::MAX_SIDE_WORKS; ++message) {
        BlockCheckState state;
        ASSERT_TRUE(g_chainman.AcceptHeaders(HeaderChain(m_genesis, 100, 100, ++salt), state,
                                             Chain()))
            << state.ToString();
        EXPECT_EQ(g_script_check_queue.SideWorkCount(), 1u) << "after message " << message;
    }
    const size_t done = busy->Done();
    EXPECT_TRUE([&] {
        const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (busy->Done() == done) {
            if (std::chrono::steady_clock::now() > later) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }()) << "the workers still run the other work";
    busy->Stop();
}

// Headers the index knows are not hashed again, and a message of known
// headers followed by new ones accepts the new ones.
TEST_F(Headers, AMessageOfKnownAndNewHeaders) {
    const std::vector<BlockHeader> headers = HeaderChain(m_genesis, 60, 60, 1);
    BlockCheckState state;
    ASSERT_TRUE(g_chainman.AcceptHeaders({headers.begin(), headers.begin() + 30}, state, Chain()));
    const CBlockIndex* last = nullptr;
    ASSERT_TRUE(g_chainman.AcceptHeaders(headers, state, Chain(), &last)) << state.ToString();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->GetBlockHash(), headers.back().GetHash());
    EXPECT_EQ(last->nHeight, 60);
    // All known now.
    ASSERT_TRUE(g_chainman.AcceptHeaders(headers, state, Chain(), &last));
    EXPECT_EQ(last->GetBlockHash(), headers.back().GetHash());
}

}  // namespace
