// One generation flush of the extension-block state (leaf-set file, output
// MMR hash file, records in the chain-state batch, commit) with a system
// call failing at its Nth call, for every N until the flush runs through;
// also with the files copied through a buffer instead of by the kernel.
// Run under `fiu-run -x`, which puts libfiu's wrappers around the POSIX
// calls; the failure points are armed from here.
//
// Every failure must surface as FileException or dbwrapper_error, and the
// state reopened at the committed MMR info must be generation n as it was,
// whatever stray files of n + 1 lie beside it (or, after a failure inside
// the database's own commit, n + 1 whole); flushing the same changes again
// from there must then give the state a clean run gives.

#include <dbwrapper.h>
#include <faults/fault_points.h>
#include <faults/kernel_copy.h>
#include <fcntl.h>
#include <fiu-control.h>
#include <fiu.h>
#include <gtest/gtest.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/PMMR.h>
#include <mw/mmr/PMMRCache.h>
#include <mw/mmr/PruneList.h>
#include <mw/mw_test_util.h>
#include <mweb/mweb_db.h>
#include <unistd.h>
#include <util/scratch_dir.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using mmr::LeafIndex;

namespace {

using faults::Arm;
using faults::Disarm;

constexpr int ROUND_SIZE = 12;

// The chain-state database and the extension-block state over it.
class State {
public:
    explicit State(const fs::path& dir) : m_dir(dir) {
        m_store = std::make_unique<CLevelDBStore>(dir / "chainstate", 1 << 20, false, false, true);
        m_db = std::make_shared<MWEB::DBWrapper>(*m_store);
        auto info = MMRInfoTable(m_db.get()).ReadLatest();
        m_index = info ? info->index : 0;
        m_leaf_set = LeafSet::Open(FilePath(dir), m_index, info != nullptr);
        m_pmmr = PMMR::Open('O', FilePath(dir), m_index, m_db, PruneList::Open(FilePath(dir), 0),
                            info != nullptr);
        m_set_cache = std::make_shared<LeafSetCache>(m_leaf_set);
        m_mmr_cache = std::make_shared<PMMRCache>(m_pmmr);
    }

    // Round r adds coins r * ROUND_SIZE ... and spends the first coin of
    // each earlier round that is still unspent.
    void Change(int round) {
        for (int i = 0; i < ROUND_SIZE; ++i) {
            const Output output = mwtest::MakeOutput(static_cast<uint8_t>(round * ROUND_SIZE + i));
            const LeafIndex idx = m_mmr_cache->NextLeafIndex();
            m_mmr_cache->AddLeaf(mmr::Leaf::Create(idx, output.GetOutputID().ToVector()));
            m_set_cache->Add(idx);
            m_added.push_back(std::make_shared<const UTXO>(round, idx, output));
        }
        if (round > 0) {
            const LeafIndex spent =
                LeafIndex::ForLeaf(static_cast<uint64_t>((round - 1) * ROUND_SIZE));
            m_set_cache->Remove(spent);
            m_spent.push_back(
                mwtest::MakeOutput(static_cast<uint8_t>((round - 1) * ROUND_SIZE)).GetOutputID());
        }
    }

    // Writes generation m_index + 1: files first, then one database batch.
    void Flush() {
        const uint32_t next = m_index + 1;
        auto own = std::make_shared<CDBBatch>(*m_store);
        MWEB::DBBatch batch(*m_store, own);
        CoinTable coins(m_db.get(), &batch);
        coins.WriteUTXOs(m_added);
        coins.RemoveUTXOs(m_spent);
        m_set_cache->Flush(next);
        m_mmr_cache->Flush(next, &batch);
        MMRInfo info;
        info.index = next;
        MMRInfoTable(m_db.get(), &batch).Write(info);
        m_store->WriteBatch(*own, true);
        m_index = next;
        m_added.clear();
        m_spent.clear();
        m_leaf_set->RemoveOldFiles(next);
        m_pmmr->Cleanup(next);
    }

    struct Summary {
        uint32_t index;
        uint64_t leaves;
        mw::Hash mmr_root;
        mw::Hash leaf_set_root;
        size_t coins;
        bool operator==(const Summary&) const = default;
    };
    Summary Summarize(int rounds) const {
        size_t coins = 0;
        for (int seed = 0; seed < rounds * ROUND_SIZE; ++seed) {
            coins += CoinTable(m_db.get())
                         .ReadUTXOs({mwtest::MakeOutput(static_cast<uint8_t>(seed)).GetOutputID()})
                         .size();
        }
        return {m_index, m_pmmr->GetNumLeaves(), mmr::RootFromPeaks(*m_pmmr), m_leaf_set->Root(),
                coins};
    }

private:
    fs::path m_dir;
    std::unique_ptr<CLevelDBStore> m_store;
    std::shared_ptr<MWEB::DBWrapper> m_db;
    uint32_t m_index = 0;
    LeafSet::Ptr m_leaf_set;
    PMMR::Ptr m_pmmr;
    std::shared_ptr<LeafSetCache> m_set_cache;
    std::shared_ptr<PMMRCache> m_mmr_cache;
    std::vector<UTXO::CPtr> m_added;
    std::vector<mw::Hash> m_spent;
};

constexpr int COMMITTED_ROUNDS = 2;

// Generation 2 on disk: two flushed rounds.
void BuildCommitted(const fs::path& dir) {
    State state(dir);
    for (int round = 0; round < COMMITTED_ROUNDS; ++round) {
        state.Change(round);
        state.Flush();
    }
}

// The committed state and the state one clean flush of round
// COMMITTED_ROUNDS gives.
struct Outcomes {
    State::Summary committed;
    State::Summary flushed;
};

Outcomes CleanRun() {
    ScratchDir dir;
    BuildCommitted(dir.Path());
    State state(dir.Path());
    Outcomes outcomes;
    outcomes.committed = state.Summarize(COMMITTED_ROUNDS + 1);
    state.Change(COMMITTED_ROUNDS);
    state.Flush();
    outcomes.flushed = state.Summarize(COMMITTED_ROUNDS + 1);
    return outcomes;
}

// Fails the Nth call at `point` during one flush, for every N until the
// flush runs through.
void SweepFailures(const char* point, const Outcomes& expected) {
    int failures = 0;
    for (int k = 1;; ++k) {
        ScratchDir dir;
        BuildCommitted(dir.Path());
        bool reported = false;
        bool in_database = false;
        int calls = 0;
        {
            State state(dir.Path());
            state.Change(COMMITTED_ROUNDS);
            Arm(point, k);
            try {
                state.Flush();
            } catch (const FileException&) {
                reported = true;
            } catch (const dbwrapper_error&) {
                reported = true;
                in_database = true;
            }
            Disarm(point);
            calls = faults::g_calls;
        }
        const bool injected = calls >= k;
        ASSERT_EQ(reported, injected) << point << " call " << k << ": a failure went unreported";
        if (!injected) break;
        ++failures;

        // Reopened at the committed MMR info: generation 2 as it was. A
        // failed sync of the database's log may still leave the batch in
        // it, and then generation 3 is whole: its files were written first.
        State reopened(dir.Path());
        const State::Summary found = reopened.Summarize(COMMITTED_ROUNDS + 1);
        if (in_database && found == expected.flushed) continue;
        ASSERT_EQ(found, expected.committed) << point << " call " << k;
        // The same changes flushed again give the clean run's state.
        reopened.Change(COMMITTED_ROUNDS);
        reopened.Flush();
        ASSERT_EQ(reopened.Summarize(COMMITTED_ROUNDS + 1), expected.flushed)
            << point << " call " << k;
    }
    EXPECT_GT(failures, 0) << point << " was never reached";
}

}  // namespace

TEST(GenerationFlushFaults, RunsUnderTheFaultInjector) {
    fiu_enable("posix/io/rw/write", 1, reinterpret_cast<void*>(EIO), 0);
    const int fd = ::open("/dev/null", O_WRONLY);
    const ssize_t written = ::write(fd, "x", 1);
    fiu_disable("posix/io/rw/write");
    ::close(fd);
    ASSERT_EQ(written, -1) << "run this binary under fiu-run -x";
}

TEST(GenerationFlushFaults, EveryFailureIsReportedAndGenerationNSurvives) {
    const Outcomes expected = CleanRun();
    ASSERT_EQ(expected.committed.index, 2u);
    ASSERT_EQ(expected.flushed.index, 3u);
    ASSERT_NE(expected.committed.mmr_root, expected.flushed.mmr_root);

    const char* points[] = {"posix/io/rw/write",   "posix/io/rw/pwrite",  "posix/io/sync/fdatasync",
                            "posix/io/sync/fsync", "posix/io/dir/rename", "posix/mm/mmap"};
    for (const char* point : points) SweepFailures(point, expected);
}

// The same where the kernel can't copy between the files: the generation's
// bytes go through pread and pwrite.
TEST(GenerationFlushFaults, BufferedCopyFailuresAreReportedToo) {
    kernel_copy::Refuse(EXDEV);
    const Outcomes expected = CleanRun();
    EXPECT_GT(kernel_copy::Refusals(), 0);
    for (const char* point : {"posix/io/rw/pread", "posix/io/rw/pwrite"}) {
        SweepFailures(point, expected);
    }
    kernel_copy::Allow();
    EXPECT_EQ(CleanRun().flushed, expected.flushed);
}
