/*
 * Exercises the stores that keep a Merkle mountain range on disk: a leaf set, a prune list and a
 * hash file, held in numbered files of one directory, with leaf data in an in-memory table.
 * Changes travel from caches through Flush or BatchWrite into a file with a new number, while the
 * file of an earlier number keeps its bytes, so tests can reopen a number to see what reached the
 * disk. Expected roots mostly come from a MemMMR fed with the same leaves. The closing test builds
 * segments over a MemMMR and checks which leaves, hashes and peak they carry.
 */
#include <gtest/gtest.h>
#include <lib/mem_db.h>
#include <lib/thrown.h>
#include <mw/crypto/Hasher.h>
#include <mw/db/LeafDB.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/file/File.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MMRUtil.h>
#include <mw/mmr/MemMMR.h>
#include <mw/mmr/PMMR.h>
#include <mw/mmr/PMMRCache.h>
#include <mw/mmr/PruneList.h>
#include <mw/mmr/Segment.h>
#include <util/scratch_dir.h>

#include <memory>
#include <string>
#include <vector>

using mmr::LeafIndex;

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the message of the FileException that fn throws. An empty string means fn threw nothing,
// which the case tables rely on to tell an accepted file from a refused one.
std::string FileError(const std::function<void()>& fn) {
    return testlib::WhatOf<FileException>(fn);
}

// The fill byte tells leaves apart: leaf 3 gets 32 bytes of 22. The value is cut to one byte, so
// data would repeat after 256 leaves, far above the counts used here.
Bytes Data(uint64_t n) { return Bytes(32, static_cast<uint8_t>(n * 7 + 1)); }

// A leaf hash covers the position as well as the data, so the leaf made for n only matches a tree
// in which it is the n-th leaf.
mmr::Leaf LeafAt(uint64_t n) { return mmr::Leaf::Create(LeafIndex::ForLeaf(n), Data(n)); }

// Hashes the raw bytes with no prefix or length, which gives the leaf set tests an expected root
// that does not go through LeafSet.
mw::Hash Blake(const Bytes& bytes) {
    Blake3Hasher hasher;
    hasher.write(bytes.data(), bytes.size());
    return hasher.Hash();
}

// GoogleTest builds a new fixture for each test, so file numbers such as 0 and 1 can be reused
// from test to test without clashing.
class MwStore : public ::testing::Test {
protected:
    MwStore() : root(dir.Path()), db(std::make_shared<testlib::MemDB>()) {}

    // Each call makes a new PMMR over the same directory and table, so opening an index a second
    // time shows what was stored rather than what an earlier object still holds. With committed
    // set, a missing or malformed hash file is an error.
    PMMR::Ptr OpenPMMR(uint32_t index, bool committed = false) {
        return PMMR::Open('O', root, index, db, PruneList::Open(root, 0), committed);
    }

    // Must stay declared before root: members are initialised in declaration order, and root is
    // built from dir.Path().
    ScratchDir dir;
    FilePath root;
    std::shared_ptr<testlib::MemDB> db;
};

}  // namespace

// Opening index 0 uncommitted creates the file at once. It holds just the 8-byte leaf count, and
// the root covers the bitmap alone, so an empty set hashes no bytes at all.
TEST_F(MwStore, NewLeafSet) {
    auto set = LeafSet::Open(root, 0, false);
    EXPECT_EQ(File(LeafSet::GetPath(root, 0)).ReadBytes(), Bytes(8, 0));
    EXPECT_EQ(set->GetNextLeafIdx().Get(), 0u);
    EXPECT_EQ(set->Root(), Blake({}));
    EXPECT_EQ(set->SnapshotBits().size(), 0u);
    EXPECT_EQ(LeafSet::GetPath(root, 12).Format(), root.GetChild("leaf000012.dat").Format());
}

// Leaf n lives in byte n / 8, highest bit first. Leaf 9 is therefore bit 1 of byte 1, which is
// 0x40, and the root of a set ending at leaf 9 hashes two bitmap bytes.
TEST_F(MwStore, LeafSetBitsAndFileLayout) {
    auto set = LeafSet::Open(root, 0, false);
    set->Add(LeafIndex::ForLeaf(9));
    EXPECT_EQ(set->GetByte(1), 0x40);
    EXPECT_EQ(set->GetNextLeafIdx().Get(), 10u);
    EXPECT_EQ(set->Root(), Blake({0x00, 0x40}));
    set->Add(LeafIndex::ForLeaf(0));
    set->Remove(LeafIndex::ForLeaf(9));
    EXPECT_EQ(set->GetNextLeafIdx().Get(), 10u);  // never lowered by a removal
    set->Add(LeafIndex::ForLeaf(15));

    // Flushing writes a new numbered file: the count 16 as 8 little-endian bytes, then 0x80 for
    // leaf 0 and 0x01 for leaf 15. File 0 keeps its old content, and no staging file is left
    // behind.
    set->Flush(1);
    const Bytes file = File(LeafSet::GetPath(root, 1)).ReadBytes();
    EXPECT_EQ(file, (Bytes{16, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x01}));
    EXPECT_EQ(File(LeafSet::GetPath(root, 0)).ReadBytes(), Bytes(8, 0));
    EXPECT_FALSE(File(File::StagingPath(LeafSet::GetPath(root, 1))).Exists());

    auto reopened = LeafSet::Open(root, 1, true);
    EXPECT_EQ(reopened->GetNextLeafIdx().Get(), 16u);
    EXPECT_TRUE(reopened->Contains(LeafIndex::ForLeaf(0)));
    EXPECT_FALSE(reopened->Contains(LeafIndex::ForLeaf(9)));
    EXPECT_TRUE(reopened->Contains(LeafIndex::ForLeaf(15)));
    EXPECT_EQ(reopened->Root(), set->Root());
    // A byte past the end of the bitmap reads as zero instead of failing.
    EXPECT_EQ(reopened->GetByte(1000), 0);
}

// Rewind takes the new leaf count and the leaves to mark unspent again. Here leaf 2 was removed
// and comes back, while leaves 5 to 11 are cleared, leaving exactly 0 to 4.
TEST_F(MwStore, LeafSetRewind) {
    auto set = LeafSet::Open(root, 0, false);
    for (uint64_t i = 0; i < 12; ++i) set->Add(LeafIndex::ForLeaf(i));
    set->Remove(LeafIndex::ForLeaf(2));
    set->Rewind(5, {LeafIndex::ForLeaf(2)});
    EXPECT_EQ(set->GetNextLeafIdx().Get(), 5u);
    for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(set->Contains(LeafIndex::ForLeaf(i)), i < 5) << i;
    // Past the end clears nothing and raises the end.
    set->Rewind(20, {});
    EXPECT_EQ(set->GetNextLeafIdx().Get(), 20u);
    EXPECT_TRUE(set->Contains(LeafIndex::ForLeaf(4)));
}

// A flush moves changes down one level only. The child's leaf 3 first reaches the parent cache,
// and the base set and its file see it only when the parent is flushed in turn.
TEST_F(MwStore, StackedLeafSetCaches) {
    auto base = LeafSet::Open(root, 0, false);
    auto parent = std::make_shared<LeafSetCache>(base);
    LeafSetCache child(parent);
    child.Add(LeafIndex::ForLeaf(3));
    child.Flush(7);  // into a cache: no file
    EXPECT_FALSE(File(LeafSet::GetPath(root, 7)).Exists());
    EXPECT_TRUE(parent->Contains(LeafIndex::ForLeaf(3)));
    EXPECT_FALSE(base->Contains(LeafIndex::ForLeaf(3)));
    parent->Flush(1);
    EXPECT_TRUE(File(LeafSet::GetPath(root, 1)).Exists());
    EXPECT_TRUE(base->Contains(LeafIndex::ForLeaf(3)));
    EXPECT_EQ(base->GetNextLeafIdx().Get(), 4u);
}

// A committed index promises that its files exist and are well formed, so opening must fail rather
// than start empty. The leaf set and the hash file are judged separately, since one can be good
// while the other is bad.
TEST_F(MwStore, CommittedGenerationsMustBeThere) {
    struct Case {
        Bytes leaf_file;
        size_t hash_bytes;
        bool leaf_ok;
        bool hashes_ok;
    };
    // A leaf file needs at least its 8-byte count. A hash file needs a whole number of 32-byte
    // hashes and a node count that an MMR can have: 96 bytes are 3 nodes, two leaves and their
    // parent.
    const Case cases[] = {
        {Bytes(8, 0), 0, true, true},
        {Bytes(7, 0), 64, false, false},  // short header; 2 nodes are no MMR
        {Bytes(9, 0), 96, true, true},
        {Bytes(8, 0), 100, true, false},  // not whole hashes
    };
    // Every case gets its own index, so files written for one case cannot affect the next.
    uint32_t index = 1;
    for (const Case& c : cases) {
        File(LeafSet::GetPath(root, index)).Write(c.leaf_file);
        File(PMMR::GetPath(root, 'O', index)).Write(Bytes(c.hash_bytes, 1));
        const std::string leaf_error = FileError([&] { LeafSet::Open(root, index, true); });
        const std::string hash_error = FileError([&] { OpenPMMR(index, true); });
        EXPECT_EQ(leaf_error.empty(), c.leaf_ok) << leaf_error;
        EXPECT_EQ(hash_error.empty(), c.hashes_ok) << hash_error;
        ++index;
    }
    EXPECT_EQ(FileError([&] { LeafSet::Open(root, 99, true); }),
              "Open: Leaf set file " + LeafSet::GetPath(root, 99).Format() + " is missing");
    EXPECT_EQ(FileError([&] { OpenPMMR(99, true); }),
              "Open: Hash file " + PMMR::GetPath(root, 'O', 99).Format() + " is missing");
    // The failed opens must not create the file they were looking for, or a second attempt would
    // find one.
    EXPECT_FALSE(File(LeafSet::GetPath(root, 99)).Exists());
    EXPECT_FALSE(File(PMMR::GetPath(root, 'O', 99)).Exists());
    // Without MMR info, a short file starts as the empty set.
    File(LeafSet::GetPath(root, 0)).Write(Bytes{5, 5, 5});
    EXPECT_EQ(LeafSet::Open(root, 0, false)->GetNextLeafIdx().Get(), 0u);
    EXPECT_EQ(File(LeafSet::GetPath(root, 0)).ReadBytes(), Bytes(8, 0));
}

// Cleaning walks down from the index below the given one and ends at the first missing file. From
// 4 it deletes 3 and 2, finds no 1 and stops, so file 0 survives.
TEST_F(MwStore, RemoveOldFilesStopsAtTheFirstGap) {
    for (uint32_t i : {0u, 2u, 3u, 4u}) {
        File(LeafSet::GetPath(root, i)).Write(Bytes(8, 0));
        File(PMMR::GetPath(root, 'O', i)).Create();
    }
    auto set = LeafSet::Open(root, 4, true);
    set->RemoveOldFiles(4);
    auto pmmr = OpenPMMR(4, true);
    pmmr->Cleanup(4);
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u}) {
        EXPECT_EQ(File(LeafSet::GetPath(root, i)).Exists(), i == 0 || i == 4) << i;
        EXPECT_EQ(File(PMMR::GetPath(root, 'O', i)).Exists(), i == 0 || i == 4) << i;
    }
    // Nothing lies below index 0, so this call only has to return without counting down past zero.
    set->RemoveOldFiles(0);
}

// The prune list is a bitmap over node positions, highest bit first, without a count in front.
// GetShift tells how many compacted nodes come before a position. A missing file at index 0 gives
// an empty list and is not created.
TEST_F(MwStore, PruneList) {
    auto empty = PruneList::Open(root, 0);
    EXPECT_EQ(empty->GetTotalShift(), 0u);
    EXPECT_EQ(empty->GetShift(mmr::Index::AtPosition(100)), 0u);
    EXPECT_FALSE(File(PruneList::GetPath(root, 0)).Exists());

    // 0xA0 sets bits 0 and 2. Position 1 has one compacted node before it, and position 3 and
    // everything beyond has two, even past the end of the bitmap.
    File(PruneList::GetPath(root, 3)).Write(Bytes{0xA0});
    auto list = PruneList::Open(root, 3);
    EXPECT_EQ(list->GetTotalShift(), 2u);
    struct Case {
        uint64_t position;
        uint64_t shift;
    };
    for (const Case& c : {Case{1, 1}, Case{3, 2}, Case{7, 2}, Case{8, 2}, Case{50, 2}}) {
        EXPECT_EQ(list->GetShift(mmr::Index(c.position, 0)), c.shift) << c.position;
    }
    // A compacted node has no place in the hash file, so asking for its shift is a broken
    // precondition and trips an assertion.
    EXPECT_DEATH(list->GetShift(mmr::Index(2, 1)), "m_compacted.test");
    EXPECT_DEATH(list->GetShift(mmr::Index(0, 0)), "m_compacted.test");

    // Ten bits round up to two bytes: bit 1 is 0x40 in the first and bit 9 is 0x40 in the second.
    BitSet bits(10);
    bits.set(1);
    bits.set(9);
    list->Save(4, bits);
    EXPECT_EQ(File(PruneList::GetPath(root, 4)).ReadBytes(), (Bytes{0x40, 0x40}));
    EXPECT_EQ(PruneList::Open(root, 4)->GetTotalShift(), 2u);
}

TEST_F(MwStore, PMMRHashFileGrowsByNodes) {
    auto pmmr = OpenPMMR(0);
    EXPECT_EQ(FileError([&] { pmmr->GetHash(mmr::Index::AtPosition(0)); }),
              "Read: Tried to read past end of " + pmmr->GetFile().Format());
    MemMMR model;
    // One, two, three and four leaves make 1, 3, 4 and 7 nodes of 32 bytes each. The second and
    // fourth leaf also complete parents, so the file grows by more than one hash.
    const uint64_t sizes[] = {32, 96, 128, 224};
    for (uint64_t n = 0; n < 4; ++n) {
        model.AddLeaf(LeafAt(n));
        // Each round writes one leaf under the next file number. The null batch leaves the leaf
        // table out, which is enough here because only hashes are compared.
        pmmr->BatchWrite(static_cast<uint32_t>(n + 1), LeafIndex::ForLeaf(n), {LeafAt(n)}, nullptr);
        EXPECT_EQ(File(PMMR::GetPath(root, 'O', n + 1)).GetSize(), sizes[n]);
        EXPECT_EQ(pmmr->GetNumLeaves(), n + 1);
        EXPECT_EQ(mmr::RootFromPeaks(*pmmr), mmr::RootFromPeaks(model));
    }
    // Indexes are padded to six digits but not cut to them, so a seven-digit one keeps all its
    // digits.
    EXPECT_EQ(PMMR::GetPath(root, 'O', 1234567).Format(), root.GetChild("O1234567.dat").Format());
}

// Leaf 3 is added after the batch is committed and is still pending, so reading it must not touch
// the table, as the unchanged read counter shows. Leaf 1 is no longer pending and comes from the
// table.
TEST_F(MwStore, PMMRLeavesComeFromPendingThenTheTable) {
    auto pmmr = OpenPMMR(0);
    auto batch = db->CreateBatch();
    pmmr->BatchWrite(1, LeafIndex::ForLeaf(0), {LeafAt(0), LeafAt(1), LeafAt(2)}, batch.get());
    batch->Commit();
    pmmr->AddLeaf(LeafAt(3));
    const int reads = db->reads;
    EXPECT_EQ(pmmr->GetLeaf(LeafIndex::ForLeaf(3)).GetData(), Data(3));
    EXPECT_EQ(db->reads, reads);
    EXPECT_EQ(pmmr->GetLeaf(LeafIndex::ForLeaf(1)).GetData(), Data(1));
    // The message names the node position, not the leaf number: leaf 7 sits at position 11.
    EXPECT_EQ(testlib::WhatOf<NotFoundException>([&] { pmmr->GetLeaf(LeafIndex::ForLeaf(7)); }),
              "GetLeaf: Can't get leaf at position 11");
    // Rewinding to the current count is allowed and changes nothing; one more than that is
    // refused.
    pmmr->Rewind(4);
    EXPECT_EQ(pmmr->GetNumLeaves(), 4u);
    EXPECT_EQ(FileError([&] { pmmr->Rewind(5); }),
              "Rewind: Tried to rewind past end of " + pmmr->GetFile().Format());
}

// Writing from a leaf below the current count first drops that leaf and everything after it. Seven
// leaves take 11 nodes; keeping four leaves keeps 7 nodes, and two new leaves with their parent
// bring the file to 10.
TEST_F(MwStore, PMMRBatchWriteBelowTheCommittedCount) {
    auto pmmr = OpenPMMR(0);
    std::vector<mmr::Leaf> leaves;
    for (uint64_t n = 0; n < 7; ++n) leaves.push_back(LeafAt(n));
    pmmr->BatchWrite(1, LeafIndex::ForLeaf(0), leaves, nullptr);
    const Bytes old_file = File(PMMR::GetPath(root, 'O', 1)).ReadBytes();
    ASSERT_EQ(old_file.size(), 11u * 32);

    // A reorganisation: leaves 4 and on are replaced by two others.
    const std::vector<mmr::Leaf> replaced = {
        mmr::Leaf::Create(LeafIndex::ForLeaf(4), Bytes(32, 0xE1)),
        mmr::Leaf::Create(LeafIndex::ForLeaf(5), Bytes(32, 0xE2))};
    pmmr->BatchWrite(2, LeafIndex::ForLeaf(4), replaced, nullptr);
    MemMMR model;
    for (uint64_t n = 0; n < 4; ++n) model.AddLeaf(LeafAt(n));
    for (const auto& leaf : replaced) model.AddLeaf(leaf);
    const Bytes new_file = File(PMMR::GetPath(root, 'O', 2)).ReadBytes();
    ASSERT_EQ(new_file.size(), 10u * 32);
    // The first 7 nodes cover only the kept leaves, so their bytes must match the old file. Nodes
    // 7 to 9 are compared with a model built from scratch.
    EXPECT_TRUE(std::equal(new_file.begin(), new_file.begin() + 7 * 32, old_file.begin()));
    for (uint64_t p = 7; p < 10; ++p) {
        EXPECT_EQ(Bytes(new_file.begin() + p * 32, new_file.begin() + p * 32 + 32),
                  model.GetHash(mmr::Index::AtPosition(p)).ToVector())
            << p;
    }
    EXPECT_EQ(File(PMMR::GetPath(root, 'O', 1)).ReadBytes(), old_file);
    EXPECT_EQ(mmr::RootFromPeaks(*pmmr), mmr::RootFromPeaks(model));
}

// The cache holds new leaves on top of the PMMR and reads older nodes from it. Leaf 3 lands at
// position 4 and completes parents 5 and 6, whose hashes need nodes 2 and 3 from below.
TEST_F(MwStore, PMMRCacheOverThreeLeaves) {
    auto pmmr = OpenPMMR(0);
    pmmr->BatchWrite(1, LeafIndex::ForLeaf(0), {LeafAt(0), LeafAt(1), LeafAt(2)}, nullptr);
    auto cache = std::make_shared<PMMRCache>(pmmr);
    EXPECT_EQ(cache->GetNumLeaves(), 3u);
    EXPECT_EQ(cache->NextLeafIndex().GetPosition(), 4u);

    MemMMR model;
    for (uint64_t n = 0; n < 4; ++n) model.AddLeaf(LeafAt(n));
    cache->AddLeaf(LeafAt(3));
    EXPECT_EQ(cache->GetNumNodes(), 7u);
    for (uint64_t p = 0; p < 7; ++p) {
        EXPECT_EQ(cache->GetHash(mmr::Index::AtPosition(p)),
                  model.GetHash(mmr::Index::AtPosition(p)));
    }
    EXPECT_EQ(cache->GetLeaf(LeafIndex::ForLeaf(3)).GetData(), Data(3));
    EXPECT_EQ(testlib::WhatOf<std::out_of_range>([&] { cache->GetLeaf(LeafIndex::ForLeaf(4)); }),
              "Attempting to access non-existent leaf");
    EXPECT_EQ(pmmr->GetNumLeaves(), 3u);  // nothing written yet

    // Below its start: the start moves, the backing MMR is untouched until
    // the flush, which rewinds it.
    cache->Rewind(2);
    EXPECT_EQ(cache->GetNumLeaves(), 2u);
    EXPECT_EQ(cache->NextLeafIndex().GetPosition(), 3u);
    EXPECT_EQ(pmmr->GetNumLeaves(), 3u);
    // Different data for leaf 2 makes a flush that failed to rewind visible: the leaf count would
    // not show it, but the root would.
    const mmr::Leaf other = mmr::Leaf::Create(LeafIndex::ForLeaf(2), Bytes(32, 0x99));
    cache->AddLeaf(other);
    cache->Flush(2, nullptr);
    MemMMR rewound;
    rewound.AddLeaf(LeafAt(0));
    rewound.AddLeaf(LeafAt(1));
    rewound.AddLeaf(other);
    EXPECT_EQ(pmmr->GetNumLeaves(), 3u);
    EXPECT_EQ(mmr::RootFromPeaks(*pmmr), mmr::RootFromPeaks(rewound));
    EXPECT_EQ(mmr::RootFromPeaks(*cache), mmr::RootFromPeaks(rewound));

    // An empty flush still writes the next generation.
    cache->Flush(3, nullptr);
    EXPECT_EQ(File(PMMR::GetPath(root, 'O', 3)).ReadBytes(),
              File(PMMR::GetPath(root, 'O', 2)).ReadBytes());
}

// Flushing a child adds its leaves to the parent, which must end up with the same root the child
// had. The PMMR below stays empty because the parent itself is not flushed.
TEST_F(MwStore, ChildCacheFlushRehashesAtTheParentsIndex) {
    auto pmmr = OpenPMMR(0);
    auto parent = std::make_shared<PMMRCache>(pmmr);
    parent->AddLeaf(LeafAt(0));
    PMMRCache child(parent);
    child.AddLeaf(LeafAt(1));
    child.AddLeaf(LeafAt(2));
    const mw::Hash root_before = mmr::RootFromPeaks(child);
    child.Flush(0, nullptr);
    EXPECT_EQ(parent->GetNumLeaves(), 3u);
    EXPECT_EQ(mmr::RootFromPeaks(*parent), root_before);
    EXPECT_EQ(pmmr->GetNumLeaves(), 0u);
}

// A BatchWrite that fails leaves the PMMR at its committed file, so the
// cache's retried flush starts again from there.
TEST_F(MwStore, FailedBatchWriteStartsAgainFromTheCommittedState) {
    auto pmmr = OpenPMMR(0);
    pmmr->BatchWrite(1, LeafIndex::ForLeaf(0), {LeafAt(0), LeafAt(1), LeafAt(2)}, nullptr);
    auto cache = std::make_shared<PMMRCache>(pmmr);
    // The cache now starts at leaf 1, below the PMMR's three leaves, so its flush rewinds the PMMR
    // before appending. A failure after that step must bring those leaves back.
    cache->Rewind(1);
    cache->AddLeaf(LeafAt(1));
    cache->AddLeaf(LeafAt(2));
    cache->AddLeaf(LeafAt(3));

    // Something in the way of the staging file.
    const FilePath blocker = File::StagingPath(PMMR::GetPath(root, 'O', 2));
    // A non-empty directory at the staging path makes the write fail.
    blocker.GetChild("x").CreateDir();
    auto batch = db->CreateBatch();
    EXPECT_THROW(cache->Flush(2, batch.get()), FileException);
    // The PMMR is back at its three leaves, and the cache still holds all it needs to flush again.
    EXPECT_EQ(pmmr->GetNumLeaves(), 3u);
    EXPECT_EQ(cache->GetNumLeaves(), 4u);
    std::filesystem::remove_all(blocker.GetFSPath());

    // The retry uses the same index and batch. Its result is checked in the live PMMR, in one
    // reopened from disk, and in the leaf table after the commit.
    cache->Flush(2, batch.get());
    batch->Commit();
    MemMMR model;
    for (uint64_t n = 0; n < 4; ++n) model.AddLeaf(LeafAt(n));
    EXPECT_EQ(pmmr->GetNumLeaves(), 4u);
    EXPECT_EQ(mmr::RootFromPeaks(*pmmr), mmr::RootFromPeaks(model));
    EXPECT_EQ(mmr::RootFromPeaks(*OpenPMMR(2, true)), mmr::RootFromPeaks(model));
    EXPECT_EQ(LeafTable('O', db.get()).Read(LeafIndex::ForLeaf(3))->GetData(), Data(3));
}

// A failed flush must neither drop the pending leaf nor leave a numbered file, so that a second
// flush can write the same change.
TEST_F(MwStore, FailedLeafSetFlushKeepsItsChanges) {
    auto set = LeafSet::Open(root, 0, false);
    set->Add(LeafIndex::ForLeaf(4));
    const FilePath blocker = File::StagingPath(LeafSet::GetPath(root, 1));
    blocker.GetChild("x").CreateDir();
    EXPECT_THROW(set->Flush(1), FileException);
    EXPECT_TRUE(set->Contains(LeafIndex::ForLeaf(4)));
    EXPECT_FALSE(File(LeafSet::GetPath(root, 1)).Exists());
    std::filesystem::remove_all(blocker.GetFSPath());
    set->Flush(1);
    EXPECT_TRUE(LeafSet::Open(root, 1, true)->Contains(LeafIndex::ForLeaf(4)));
}

namespace {

// Counts the reads a segment makes of the MMR under it.
class CountingMMR : public IMMR {
public:
    explicit CountingMMR(const IMMR& inner) : m_inner(inner) {}
    mmr::LeafIndex AddLeaf(const mmr::Leaf&) override { return {}; }
    mmr::Leaf GetLeaf(const LeafIndex& index) const override {
        ++reads;
        return m_inner.GetLeaf(index);
    }
    mw::Hash GetHash(const mmr::Index& index) const override {
        ++reads;
        return m_inner.GetHash(index);
    }
    LeafIndex NextLeafIndex() const override { return m_inner.NextLeafIndex(); }
    uint64_t GetNumLeaves() const override { return m_inner.GetNumLeaves(); }
    void Rewind(uint64_t) override {}
    void BatchWrite(uint32_t, const LeafIndex&, const std::vector<mmr::Leaf>&,
                    mw::DBBatch*) override {}

    // Mutable because the getters that raise it are const.
    mutable int reads = 0;

private:
    const IMMR& m_inner;
};

}  // namespace

TEST_F(MwStore, Segments) {
    // A segment is a run of unspent leaves plus what is needed to work out the root: hashes of
    // nodes its leaves do not yield, and one bagged hash for the peaks to the right.
    struct Case {
        uint64_t num_leaves;
        std::vector<uint64_t> spent;
        uint64_t first;
        uint16_t max;
        std::vector<uint64_t> leaves;
        std::vector<uint64_t> hash_positions;
        // The peak the expected bagging starts from.
        std::optional<uint64_t> peak_from;
    };
    // With 7 leaves, starting at 3 for two leaves, the segment carries leaves 3 and 4. Hashes 2
    // and 3 complete the left peak, 8 is the sibling of leaf 4, and the last peak, 10, is bagged.
    // A spent first leaf gives an empty segment, while a limit of 0 still yields hashes.
    const Case cases[] = {
        {4, {}, 0, 4, {0, 1, 2, 3}, {}, std::nullopt},
        {3, {}, 2, 1, {2}, {2}, std::nullopt},
        {3, {}, 0, 1, {0}, {1}, 3},
        {4, {1}, 0, 2, {0, 2}, {1, 4}, std::nullopt},
        {7, {}, 3, 2, {3, 4}, {2, 3, 8}, 10},
        {7, {}, 0, 3, {0, 1, 2}, {4}, 9},
        {5, {3}, 2, 100, {2, 4}, {2, 4}, std::nullopt},
        {5, {1}, 1, 3, {}, {}, std::nullopt},
        {4, {}, 2, 0, {}, {2, 4}, std::nullopt},
    };
    for (const Case& c : cases) {
        MemMMR mem;
        // The cache is never flushed, so file 0 stays empty and each case starts from a clean set.
        LeafSetCache set(LeafSet::Open(root, 0, false));
        for (uint64_t n = 0; n < c.num_leaves; ++n) {
            mem.AddLeaf(LeafAt(n));
            set.Add(LeafIndex::ForLeaf(n));
        }
        for (uint64_t n : c.spent) set.Remove(LeafIndex::ForLeaf(n));
        CountingMMR counting(mem);
        const mmr::Segment segment =
            mmr::BuildMmrSegment(counting, set, LeafIndex::ForLeaf(c.first), c.max);
        std::vector<uint64_t> leaves;
        for (const auto& leaf : segment.leaves) leaves.push_back(leaf.GetLeafNumber());
        std::vector<mw::Hash> hashes;
        for (uint64_t p : c.hash_positions)
            hashes.push_back(mem.GetHash(mmr::Index::AtPosition(p)));
        const std::string label = std::to_string(c.num_leaves) + "/" + std::to_string(c.first);
        EXPECT_EQ(leaves, c.leaves) << label;
        EXPECT_EQ(segment.hashes, hashes) << label;
        if (c.peak_from) {
            EXPECT_EQ(segment.peak,
                      MMRUtil::BagPeaksFrom(mem, mmr::Index::AtPosition(*c.peak_from)))
                << label;
        } else {
            EXPECT_FALSE(segment.peak) << label;
        }
        // A segment with nothing in it must be recognised before the MMR is read.
        if (leaves.empty() && hashes.empty()) { EXPECT_EQ(counting.reads, 0) << label; }
    }
}
