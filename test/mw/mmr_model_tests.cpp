// Random operations on the persistent leaf set and output MMR under two
// cache layers, checked after every step against an in-memory model.

#include <gtest/gtest.h>
#include <lib/mem_db.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MemMMR.h>
#include <mw/mmr/PMMR.h>
#include <mw/mmr/PMMRCache.h>
#include <mw/mmr/PruneList.h>
#include <random.h>
#include <util/scratch_dir.h>

#include <memory>
#include <vector>

using mmr::LeafIndex;

namespace {

// Drives a two-layer cache stack and a plain in-memory model through the same random operations
// and compares sizes, root and unspent bits after each one. A second model holds the state of the
// last flush to disk. Reopening the stack discards its caches, so the test then falls back to that
// copy, which checks that unflushed changes vanish and flushed ones survive.
struct Model {
    MemMMR mmr;
    std::vector<bool> unspent;
};

class Stack {
public:
    Stack(const FilePath& dir, std::shared_ptr<testlib::MemDB> db)
        : m_dir(dir), m_db(std::move(db)) {
        Open();
    }

    // Rebuilds all layers from the newest MMRInfo record, or from index 0 when there is none. New
    // caches replace the old ones, so whatever they held is lost.
    void Open() {
        auto info = MMRInfoTable(m_db.get()).ReadLatest();
        const uint32_t index = info ? info->index : 0;
        m_leaf_set = LeafSet::Open(m_dir, index, info != nullptr);
        m_pmmr = PMMR::Open('O', m_dir, index, m_db, PruneList::Open(m_dir, 0), info != nullptr);
        m_mid_set = std::make_shared<LeafSetCache>(m_leaf_set);
        m_mid_mmr = std::make_shared<PMMRCache>(m_pmmr);
        NewTop();
    }
    void NewTop() {
        m_top_set = std::make_shared<LeafSetCache>(m_mid_set);
        m_top_mmr = std::make_shared<PMMRCache>(m_mid_mmr);
    }

    // Moves the changes one layer down, into the middle caches. Nothing reaches the disk, so the
    // file index is 0 and there is no batch.
    void FlushTop() {
        m_top_set->Flush(0);
        m_top_mmr->Flush(0, nullptr);
    }
    // Empties the top layer first so that the middle one holds everything, then writes files under
    // the next index. Committing the batch makes that index the one Open reads, so old files may
    // be removed only afterwards: until then the previous index still needs them.
    void FlushToDisk() {
        FlushTop();
        auto info = MMRInfoTable(m_db.get()).ReadLatest();
        MMRInfo next = info ? *info : MMRInfo();
        next.index = info ? info->index + 1 : 1;
        auto batch = m_db->CreateBatch();
        m_mid_set->Flush(next.index);
        m_mid_mmr->Flush(next.index, batch.get());
        MMRInfoTable(m_db.get(), batch.get()).Write(next);
        batch->Commit();
        m_leaf_set->RemoveOldFiles(next.index);
        m_pmmr->Cleanup(next.index);
    }

    std::shared_ptr<LeafSetCache> m_top_set;
    std::shared_ptr<PMMRCache> m_top_mmr;

private:
    FilePath m_dir;
    std::shared_ptr<testlib::MemDB> m_db;
    LeafSet::Ptr m_leaf_set;
    PMMR::Ptr m_pmmr;
    std::shared_ptr<LeafSetCache> m_mid_set;
    std::shared_ptr<PMMRCache> m_mid_mmr;
};

void ExpectSame(const Stack& stack, const Model& model, int step) {
    const uint64_t n = model.mmr.GetNumLeaves();
    ASSERT_EQ(stack.m_top_mmr->GetNumLeaves(), n) << "step " << step;
    ASSERT_EQ(stack.m_top_set->GetNextLeafIdx().Get(), n) << "step " << step;
    ASSERT_EQ(mmr::RootFromPeaks(*stack.m_top_mmr), mmr::RootFromPeaks(model.mmr))
        << "step " << step;
    const BitSet bits = stack.m_top_set->SnapshotBits();
    ASSERT_EQ(bits.size(), n) << "step " << step;
    for (uint64_t i = 0; i < n; ++i)
        ASSERT_EQ(bits.test(i), model.unspent[i]) << "step " << step << " leaf " << i;
}

}  // namespace

TEST(MwMmrModel, RandomOperationsMatchTheModel) {
    ScratchDir dir;
    auto db = std::make_shared<testlib::MemDB>();
    Stack stack(FilePath(dir.Path()), db);
    Model model;
    Model committed;
    FastRng rng(true);  // the same run every time
    uint8_t serial = 0;
    for (int step = 0; step < 1000; ++step) {
        const uint64_t op = rng.NextBelow(100);
        const uint64_t n = model.mmr.GetNumLeaves();
        if (op < 40) {
            std::vector<uint8_t> data(32, ++serial);
            data[0] = static_cast<uint8_t>(step);
            const LeafIndex idx = stack.m_top_mmr->NextLeafIndex();
            stack.m_top_mmr->AddLeaf(mmr::Leaf::Create(idx, data));
            stack.m_top_set->Add(idx);
            model.mmr.AddLeaf(mmr::Leaf::Create(LeafIndex::ForLeaf(n), data));
            model.unspent.push_back(true);
        } else if (op < 60 && n > 0) {
            // The leaf may be spent already, so removing one twice has to be harmless.
            const uint64_t leaf = rng.NextBelow(n);
            stack.m_top_set->Remove(LeafIndex::ForLeaf(leaf));
            model.unspent[leaf] = false;
        } else if (op < 70) {
            // Rewinds by 0 to 5 leaves, clamped at the start: with n = 2 and a draw of 5, `to` is
            // 0. A removal drawn while there are no leaves also lands in this branch.
            const uint64_t to = n - std::min<uint64_t>(n, rng.NextBelow(6));
            std::vector<LeafIndex> restored;
            for (uint64_t i = 0; i < to; ++i) {
                // Restores about a quarter of the spent leaves that survive, so each restored
                // index is below `to`.
                if (!model.unspent[i] && rng.NextBelow(4) == 0)
                    restored.push_back(LeafIndex::ForLeaf(i));
            }
            stack.m_top_mmr->Rewind(to);
            stack.m_top_set->Rewind(to, restored);
            model.mmr.Rewind(to);
            for (const LeafIndex& idx : restored) model.unspent[idx.Get()] = true;
            model.unspent.resize(to);
        } else if (op < 80) {
            stack.FlushTop();
        } else if (op < 95) {
            stack.FlushToDisk();
            committed = model;
        } else {
            // Whatever was not flushed to disk is gone.
            stack.Open();
            model = committed;
        }
        ExpectSame(stack, model, step);
    }
}
