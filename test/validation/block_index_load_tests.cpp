// Loading the stored block index: derived fields, entries whose parents or
// parents' data are missing, failed ancestors, the block files that must be
// there, the file records, discarding; and the consistency walk over random
// trees built by the index's own operations.
#include <gtest/gtest.h>
#include <lib/block_factory.h>
#include <lib/file_bytes.h>
#include <random.h>
#include <streams.h>
#include <util/log_capture.h>
#include <validation.h>
#include <validation/block_storage_util.h>
#include <validation/chain_test_util.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using blockstoragetest::BlockStorage;
using blockstoragetest::TIME;
using chaintest::HeaderOn;

// Entries are written from a manager of the test's own and loaded into the
// global one.
class IndexLoad : public BlockStorage {
protected:
    void SetUp() override {
        BlockStorage::SetUp();
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, false);
    }
    void TearDown() override {
        LOCK(cs_main);
        { chaintest::GlobalChainGuard::Reset(); }
        g_block_tree_db.reset();
        g_check_block_index = false;
        fHavePruned = false;
        BlockStorage::TearDown();
    }

    void Write(const std::vector<CBlockIndex*>& entries,
               const std::map<int, CBlockFileInfo>& files = {}, int last_file = 0) {
        std::vector<const CBlockIndex*> list(entries.begin(), entries.end());
        std::vector<std::pair<int, const CBlockFileInfo*>> infos;
        for (const auto& [file, info] : files) infos.emplace_back(file, &info);
        ASSERT_TRUE(g_block_tree_db->WriteBlockIndexBatch(infos, last_file, list));
    }
    // As start-up does: discard, then load.
    static bool Load() {
        DiscardLoadedBlockIndex(nullptr, g_chainman);
        LOCK(cs_main);
        return g_chainman.LoadBlockIndexes(ActiveChainParams());
    }
    static CBlockIndex* Loaded(const CBlockIndex* written) {
        LOCK(cs_main);
        return g_chainman.m_blockman.LookupBlockIndex(written->GetBlockHash());
    }
    static void GiveData(CBlockIndex* entry, int file) {
        LOCK(cs_main);
        entry->nStatus |= BLOCK_HAVE_DATA | BLOCK_VALID_TRANSACTIONS;
        entry->nTx = 1;
        entry->nFile = file;
        entry->nDataPos = 8;
    }

    BlockManager m_written;
};

TEST_F(IndexLoad, EmptyDatabaseInitialises) {
    LOCK(cs_main);
    LogCapture log;
    ASSERT_TRUE(Load());
    EXPECT_NE(log.NewText().find("Initializing databases...\n"), std::string::npos);
    EXPECT_TRUE(g_chainman.m_blockman.m_block_index.empty());
}

TEST_F(IndexLoad, DerivedFieldsAndWaitingEntries) {
    LOCK(cs_main);
    std::vector<CBlockIndex*> chain = chaintest::AddHeaders(m_written, nullptr, 5);
    // 0, 1 and 3 have data; 3 waits for 2's. 4 descends from a failed 3.
    for (int i : {0, 1, 3}) GiveData(chain[i], 0);
    chain[3]->nStatus |= BLOCK_FAILED_VALID;
    Write(chain);
    fs::create_directories(BlocksDir());
    testlib::WriteFileBytes(BlockFile(0), {0});

    ASSERT_TRUE(Load());
    const CandidateSet& candidates = g_chainman.GetActiveChainstate().setBlockIndexCandidates;
    CBlockIndex* loaded[5];
    for (int i = 0; i < 5; ++i) loaded[i] = Loaded(chain[i]);
    EXPECT_EQ(loaded[4]->pprev, loaded[3]);
    EXPECT_EQ(loaded[4]->nChainWork, chain[4]->nChainWork);
    EXPECT_EQ(loaded[4]->nMaxTime, chain[4]->nTime);
    EXPECT_EQ(loaded[4]->pskip, loaded[4]->GetAncestor(SkipHeight(4)));
    EXPECT_EQ(loaded[1]->nChainTx, 2u);
    EXPECT_EQ(loaded[3]->nChainTx, 0u);
    const auto waiting = g_chainman.m_blockman.m_blocks_unlinked.equal_range(loaded[2]);
    ASSERT_NE(waiting.first, waiting.second);
    EXPECT_EQ(waiting.first->second, loaded[3]);
    EXPECT_TRUE(loaded[4]->nStatus & BLOCK_FAILED_ANCESTOR);
    EXPECT_EQ(g_dirty_block_index.count(loaded[4]), 1u);
    EXPECT_EQ(g_best_invalid, loaded[4]);
    EXPECT_EQ(g_best_header, loaded[2]);
    EXPECT_EQ(candidates.count(loaded[1]), 1u);
    EXPECT_EQ(candidates.count(loaded[3]), 0u);
}

TEST_F(IndexLoad, BlockFilesOfStoredDataMustExist) {
    LOCK(cs_main);
    std::vector<CBlockIndex*> chain = chaintest::AddHeaders(m_written, nullptr, 3);
    GiveData(chain[0], 0);
    GiveData(chain[1], 2);
    // Pruned: no data, its file is gone and never opened.
    chain[2]->nFile = 5;
    CBlockFileInfo info;
    info.nBlockCount = 1;
    std::map<int, CBlockFileInfo> files{{0, info}, {1, info}, {2, info}, {3, info}, {5, info}};
    Write(chain, files, 1);
    ASSERT_TRUE(g_block_tree_db->WriteNamedFlag("prunedblockfiles", true));
    fs::create_directories(BlocksDir());
    testlib::WriteFileBytes(BlockFile(0), {0});
    {
        LogCapture log;
        EXPECT_FALSE(Load());
        EXPECT_NE(log.NewText().find("Checking all blk files are present..."), std::string::npos);
    }
    testlib::WriteFileBytes(BlockFile(2), {0});
    LogCapture log;
    ASSERT_TRUE(Load());
    EXPECT_TRUE(fHavePruned);
    const std::string text = log.NewText();
    EXPECT_NE(text.find("LoadBlockIndexDB: last block file = 1\n"), std::string::npos);
    EXPECT_NE(text.find("Block files have previously been pruned"), std::string::npos);
    // Records past the last file load while they follow on: 2 and 3, not 5.
    LOCK(g_last_block_file_mutex);
    EXPECT_EQ(g_block_file_infos.size(), 4u);
    EXPECT_EQ(g_block_file_infos[3], info);
}

TEST_F(IndexLoad, DiscardForgetsEverything) {
    LOCK(cs_main);
    std::vector<CBlockIndex*> chain = chaintest::AddHeaders(m_written, nullptr, 2);
    Write(chain);
    ASSERT_TRUE(Load());
    {
        LOCK(g_last_block_file_mutex);
        g_dirty_file_infos.insert(3);
    }
    fHavePruned = true;
    DiscardLoadedBlockIndex(nullptr, g_chainman);
    EXPECT_TRUE(g_chainman.m_blockman.m_block_index.empty());
    EXPECT_EQ(g_best_header, nullptr);
    {
        LOCK(g_last_block_file_mutex);
        EXPECT_TRUE(g_block_file_infos.empty());
        EXPECT_TRUE(g_dirty_file_infos.empty());
    }
    EXPECT_TRUE(g_dirty_block_index.empty());
    EXPECT_FALSE(fHavePruned);
}

// Damaged records that would leave an entry the walks by height cannot walk
// down to height 0 are refused, naming the entry: a height that does not
// follow its parent's, a root above height 0, a parent never stored or
// stored without a target. Each stores the same chain of four, changed in
// one record (the root above 0 alone: its children would be refused
// first). Loaded, such an entry stopped the node at the first walk through
// it: a peer's header on it (its skip pointer), a locator from it, the
// chain set to it.
TEST_F(IndexLoad, EntriesTheWalksCannotFollowAreRefused) {
    enum class Damage {
        NONE,
        HEIGHT_ABOVE_PARENT,
        ROOT_ABOVE_ZERO,
        PARENT_MISSING,
        PARENT_WITHOUT_TARGET
    };
    struct Case {
        Damage damage;
        const char* logged;
    };
    const Case cases[] = {
        {Damage::NONE, nullptr},
        {Damage::HEIGHT_ABOVE_PARENT, "has an inconsistent height 9"},
        {Damage::ROOT_ABOVE_ZERO, "has an inconsistent height 9"},
        {Damage::PARENT_MISSING, "that is not in the index"},
        {Damage::PARENT_WITHOUT_TARGET, "that is not in the index"},
    };
    for (const auto& [damage, logged] : cases) {
        SCOPED_TRACE(static_cast<int>(damage));
        g_block_tree_db.reset();
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, true);
        WITH_LOCK(cs_main, m_written.ClearIndex());
        std::vector<CBlockIndex*> chain = chaintest::AddHeaders(m_written, nullptr, 4);
        std::vector<CBlockIndex*> stored = chain;
        CBlockIndex* named = chain[3];
        {
            LOCK(cs_main);
            switch (damage) {
                case Damage::NONE:
                    break;
                case Damage::HEIGHT_ABOVE_PARENT:
                    chain[3]->nHeight = 9;
                    break;
                case Damage::ROOT_ABOVE_ZERO:
                    // Alone: its children would be refused first.
                    chain[0]->nHeight = 9;
                    stored = {chain[0]};
                    named = chain[0];
                    break;
                case Damage::PARENT_MISSING:
                    stored.erase(stored.begin() + 2);
                    break;
                case Damage::PARENT_WITHOUT_TARGET:
                    chain[2]->nBits = 0;
                    break;
            }
        }
        Write(stored);
        LogCapture log;
        if (logged == nullptr) {
            EXPECT_TRUE(Load());
            continue;
        }
        EXPECT_FALSE(Load());
        const std::string text = log.NewText();
        EXPECT_NE(text.find(logged), std::string::npos) << text;
        EXPECT_NE(text.find("block index entry " + named->GetBlockHash().ToHex()),
                  std::string::npos)
            << text;
    }
}

// Whatever order the records come in, with forks or a hash stored twice,
// the load gives each entry its stored fields, its parent and the fields
// derived from the chain below it, failed ancestors included; a hash stored
// twice keeps the fields of its last record in key order. A root far from
// the others or a parent never stored halfway up is refused.
TEST_F(IndexLoad, LoadedTreeIsTheStoredOne) {
    LOCK(cs_main);
    enum class Extra { NONE, DUPLICATE_FIRST, DUPLICATE_LAST, FAR_HEIGHT, MISSING_PARENT };
    // How the large trees grow. FORKS: mostly at the newest entry, now and
    // then on any entry (a long chain with forks, short and deep). STRAIGHT:
    // one chain. TWO_BRANCHES: two chains on a common trunk, growing in turn,
    // so that consecutive heights alternate between them far above the fork.
    enum class Shape { FORKS, STRAIGHT, TWO_BRANCHES };
    struct Case {
        uint32_t count;
        Extra extra;
        Shape shape;
    };
    // The large trees span many runs of the reader and chunks of the block
    // map.
    const Case cases[] = {
        {300, Extra::NONE, Shape::FORKS},
        {300, Extra::DUPLICATE_FIRST, Shape::FORKS},
        {300, Extra::DUPLICATE_LAST, Shape::FORKS},
        {300, Extra::FAR_HEIGHT, Shape::FORKS},
        {20000, Extra::NONE, Shape::FORKS},
        {20000, Extra::DUPLICATE_FIRST, Shape::FORKS},
        {20000, Extra::DUPLICATE_LAST, Shape::FORKS},
        {20000, Extra::FAR_HEIGHT, Shape::FORKS},
        {20000, Extra::MISSING_PARENT, Shape::FORKS},
        {20000, Extra::NONE, Shape::STRAIGHT},
        {20000, Extra::NONE, Shape::TWO_BRANCHES},
        {20000, Extra::DUPLICATE_LAST, Shape::TWO_BRANCHES},
    };
    for (const auto& [count, extra, shape] : cases) {
        SCOPED_TRACE(count);
        SCOPED_TRACE(static_cast<int>(extra));
        SCOPED_TRACE(static_cast<int>(shape));
        g_block_tree_db.reset();
        g_block_tree_db =
            std::make_unique<CBlockTreeDB>(m_dir.Path() / "index", 1 << 20, false, true);
        m_written.ClearIndex();
        FastRng rng(/*deterministic=*/true);
        std::vector<CBlockIndex*> entries = chaintest::AddHeaders(m_written, nullptr, 1);
        for (uint32_t i = 0; i < count; ++i) {
            const CBlockIndex* parent = nullptr;
            switch (shape) {
                case Shape::FORKS:
                    parent = count > 300 && rng.NextBelow(8) != 0
                                 ? entries.back()
                                 : entries[rng.NextBelow(entries.size())];
                    break;
                case Shape::STRAIGHT:
                    parent = entries.back();
                    break;
                case Shape::TWO_BRANCHES:
                    // A trunk of 100, then each branch on its own last entry.
                    parent =
                        i < 100 ? entries.back() : entries[entries.size() - (i == 100 ? 1 : 2)];
                    break;
            }
            // Times go back and forth, so the largest time so far matters.
            const uint32_t time = parent->nTime + static_cast<uint32_t>(rng.NextBelow(3000)) - 1000;
            entries.push_back(
                m_written.AddHeaderToIndex(HeaderOn(parent->GetBlockHash(), time, i)));
        }
        for (CBlockIndex* entry : entries) {
            if (rng.NextBelow(4) != 0) GiveData(entry, 0);
        }
        // The entry stored twice waits for its parent's data: it must be
        // listed as waiting once.
        CBlockIndex* twice = entries[1 + rng.NextBelow(entries.size() - 1)];
        GiveData(twice, 0);
        twice->pprev->nStatus = BLOCK_VALID_TREE;
        twice->pprev->nTx = 0;
        // A few failed blocks, low and high: their descendants, in every
        // range of heights above them, are marked on loading.
        std::vector<CBlockIndex*> failed;
        for (size_t at : {entries.size() / 10, entries.size() / 3 + 1 + rng.NextBelow(100),
                          entries.size() - 2}) {
            entries[at]->nStatus |= BLOCK_FAILED_VALID;
            failed.push_back(entries[at]);
        }
        Write(entries);
        BlockIndexRecord record(*twice);
        record.nDataPos = 4242;
        uint256 key_hash;
        CBlockIndex* far = nullptr;
        switch (extra) {
            case Extra::NONE:
                break;
            case Extra::DUPLICATE_FIRST:
            case Extra::DUPLICATE_LAST: {
                // Keys sort by their hash bytes: all zero first, all 0xff last.
                if (extra == Extra::DUPLICATE_LAST)
                    std::fill(key_hash.begin(), key_hash.end(), 0xff);
                CDataStream key(SERIALIZE_TYPE_DISK, 0);
                key << DB_BLOCK_INDEX << key_hash;
                CDataStream value(SERIALIZE_TYPE_DISK, 0);
                value << record;
                ASSERT_TRUE(g_block_tree_db->WriteKeyValue(
                    std::span<const unsigned char>(key.data(), key.size()),
                    std::span<const unsigned char>(value.data(), value.size())));
                break;
            }
            case Extra::FAR_HEIGHT:
            case Extra::MISSING_PARENT:
                // A root far up, or an entry halfway up on a parent never
                // stored: the ranged derivation hands over to the serial
                // one, which refuses it.
                far = m_written.AddHeaderToIndex(
                    HeaderOn(extra == Extra::FAR_HEIGHT ? uint256() : testlib::FakeOutPoint(9).hash,
                             TIME, 1));
                if (extra == Extra::MISSING_PARENT)
                    far->pprev = m_written.EntryForHash(testlib::FakeOutPoint(9).hash);
                far->nHeight =
                    extra == Extra::FAR_HEIGHT ? 1'000'000'000 : entries.back()->nHeight / 2;
                Write({far});
                break;
        }
        fs::create_directories(BlocksDir());
        testlib::WriteFileBytes(BlockFile(0), {0});

        if (far) {
            LogCapture log;
            EXPECT_FALSE(Load());
            EXPECT_NE(log.NewText().find("block index entry " + far->GetBlockHash().ToHex()),
                      std::string::npos);
            continue;
        }
        ASSERT_TRUE(Load());
        const CandidateSet& candidates = g_chainman.GetActiveChainstate().setBlockIndexCandidates;
        EXPECT_EQ(g_chainman.m_blockman.m_block_index.size(), entries.size());
        arith_uint256 most_work;  // of the entries not failed
        arith_uint256 most_failed_work;
        size_t waiting = 0;
        size_t candidate_count = 0;
        for (const CBlockIndex* written : entries) {
            const CBlockIndex* loaded = Loaded(written);
            ASSERT_NE(loaded, nullptr);
            EXPECT_EQ(loaded->nHeight, written->nHeight);
            EXPECT_EQ(loaded->nTime, written->nTime);
            ASSERT_EQ(loaded->pprev == nullptr, written->pprev == nullptr);
            if (written->pprev) {
                EXPECT_EQ(loaded->pprev, Loaded(written->pprev));
                EXPECT_EQ(loaded->pskip, Loaded(written->pskip));
            }
            EXPECT_EQ(loaded->nChainWork, written->nChainWork);
            EXPECT_EQ(loaded->nMaxTime, written->nMaxTime);
            unsigned int chain_tx = 0;
            for (const CBlockIndex* up = written; up && chain_tx != ~0u; up = up->pprev) {
                chain_tx = up->nTx == 0 ? ~0u : chain_tx + up->nTx;
            }
            EXPECT_EQ(loaded->nChainTx, chain_tx == ~0u ? 0u : chain_tx);
            if (written->pprev && written->nTx > 0 && chain_tx == ~0u) ++waiting;
            bool failed_below = false;
            for (const CBlockIndex* up = written; up && !failed_below; up = up->pprev) {
                failed_below = std::find(failed.begin(), failed.end(), up) != failed.end();
            }
            EXPECT_EQ((loaded->nStatus & BLOCK_FAILED_MASK) != 0, failed_below);
            if (failed_below && !(written->nStatus & BLOCK_FAILED_VALID)) {
                EXPECT_TRUE(loaded->nStatus & BLOCK_FAILED_ANCESTOR);
                EXPECT_EQ(g_dirty_block_index.count(const_cast<CBlockIndex*>(loaded)), 1u);
            }
            if (failed_below) {
                most_failed_work = std::max(most_failed_work, written->nChainWork);
            } else {
                most_work = std::max(most_work, written->nChainWork);
            }
            const bool candidate = chain_tx != ~0u && !failed_below;
            EXPECT_EQ(candidates.count(const_cast<CBlockIndex*>(loaded)), candidate ? 1u : 0u);
            if (candidate) ++candidate_count;
        }
        // Nothing else: no entry twice, no bare parent.
        EXPECT_EQ(candidates.size(), candidate_count);
        EXPECT_EQ(Loaded(twice)->nDataPos, extra == Extra::DUPLICATE_LAST ? 4242u : 8u);
        EXPECT_EQ(g_chainman.m_blockman.m_blocks_unlinked.size(), waiting);
        ASSERT_NE(g_best_header, nullptr);
        ASSERT_NE(g_best_invalid, nullptr);
        EXPECT_EQ(g_best_invalid->nChainWork, most_failed_work);
        EXPECT_EQ(g_best_header->nChainWork, most_work);
    }
}

// A record without a target counts as never stored, also when its child
// comes first (at a lower height): the child is refused.
TEST_F(IndexLoad, ChildBelowParentWithoutTargetIsRefused) {
    std::vector<CBlockIndex*> chain = chaintest::AddHeaders(m_written, nullptr, 2);
    CBlockIndex* parent = nullptr;
    CBlockIndex* child = nullptr;
    {
        LOCK(cs_main);
        parent = m_written.AddHeaderToIndex(HeaderOn(chain[1]->GetBlockHash(), TIME, 0, 0));
        child = m_written.AddHeaderToIndex(HeaderOn(parent->GetBlockHash(), TIME + 1));
        // The stored heights, damaged.
        parent->nHeight = 10;
        child->nHeight = 3;
    }
    Write({chain[0], chain[1], parent, child});

    LogCapture log;
    EXPECT_FALSE(Load());
    EXPECT_NE(
        log.NewText().find("block index entry " + child->GetBlockHash().ToHex() + " has a parent " +
                           parent->GetBlockHash().ToHex() + " that is not in the index"),
        std::string::npos);
}

// A damaged last-file record must not size the file table.
TEST_F(IndexLoad, LastFileNumberOutOfRangeIsRefused) {
    for (const int last : {-1, MAX_BLOCK_FILE_NUMBER + 1, 1 << 30}) {
        SCOPED_TRACE(last);
        Write({}, {}, last);
        LogCapture log;
        EXPECT_FALSE(Load());
        EXPECT_NE(log.NewText().find("last block file number " + std::to_string(last) +
                                     " is out of range"),
                  std::string::npos);
        LOCK(g_last_block_file_mutex);
        EXPECT_TRUE(g_block_file_infos.empty());
    }
}

// Random trees grown, given data in any order, failed, pruned, forgotten
// and dropped through the index's operations keep every invariant the walk
// asserts.
TEST_F(IndexLoad, ConsistencyWalkHoldsOnRandomTrees) {
    g_check_block_index = true;
    FastRng rng(/*deterministic=*/true);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        chaintest::GlobalChainGuard::Reset();
        ResetBlockStorageState();
        LOCK(cs_main);
        Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
        BlockManager& blockman = g_chainman.m_blockman;
        const CBlock& genesis_block = ActiveChainParams().GenesisBlock();
        CBlockIndex* genesis = blockman.AddHeaderToIndex(genesis_block);
        chainstate.RecordBlockData(genesis_block, genesis, FlatFilePos(0, 8),
                                   ActiveChainParams().GetConsensus());
        chainstate.m_chain.SetTip(genesis);
        chainstate.TrimCandidatesBelowTip();

        std::vector<CBlockIndex*> entries{genesis};
        for (int i = 0; i < 60; ++i) {
            CBlockIndex* parent = entries[rng.NextBelow(entries.size())];
            entries.push_back(blockman.AddHeaderToIndex(
                HeaderOn(parent->GetBlockHash(), parent->nTime + 1, static_cast<uint32_t>(i))));
        }
        CBlock one;
        one.vtx.push_back(testlib::CoinbaseTx(1));
        for (int step = 0; step < 120; ++step) {
            CBlockIndex* entry = entries[1 + rng.NextBelow(entries.size() - 1)];
            switch (rng.NextBelow(5)) {
                case 0:
                case 1: {
                    // Header acceptance refuses blocks on a failed chain: no
                    // data is ever stored for them.
                    bool failed_chain = false;
                    for (const CBlockIndex* up = entry; up; up = up->pprev) {
                        failed_chain |= (up->nStatus & BLOCK_FAILED_MASK) != 0;
                    }
                    if (!failed_chain && !(entry->nStatus & BLOCK_HAVE_DATA) && entry->nTx == 0) {
                        chainstate.RecordBlockData(
                            one, entry, FlatFilePos(static_cast<int>(rng.NextBelow(3)), 8),
                            ActiveChainParams().GetConsensus());
                    }
                    break;
                }
                case 2: {
                    BlockCheckState failed;
                    failed.Invalid(BlockCheckResult::BLOCK_INVALID, "bad");
                    chainstate.RecordInvalidBlock(entry, failed);
                    break;
                }
                case 3: {
                    // Forgetting goes from the leaves, as a rewind does.
                    bool leaf = true;
                    for (const CBlockIndex* other : entries)
                        leaf &= other->pprev != entry || other->nTx == 0;
                    if (leaf) chainstate.ForgetBlockData(entry);
                    break;
                }
                case 4:
                    // Anywhere, as a copy found altered on connection.
                    chainstate.DropStoredCopy(entry);
                    break;
            }
            if (step == 90) {
                // Pruning takes old files, whose blocks are all linked.
                fHavePruned = true;
                const int file = static_cast<int>(1 + rng.NextBelow(2));
                bool linked = true;
                for (const CBlockIndex* other : entries) {
                    if ((other->nStatus & BLOCK_HAVE_DATA) && other->nFile == file) {
                        linked &= other->HaveTxsDownloaded();
                    }
                }
                if (linked) blockman.PruneBlockFile(file);
            }
            chainstate.CheckBlockIndexConsistency(ActiveChainParams().GetConsensus());
        }
    }
}

}  // namespace

// The assertion's text as glibc prints it, as a pattern for a death test.
std::string AssertionPattern(const std::string& expression) {
    std::string pattern = "Assertion `";
    for (const char c : expression) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
        pattern += c;
    }
    return pattern + "' failed";
}

// Each way the consistency walk finds an index broken, one corruption at a
// time, in a child: the walk aborts with that invariant's assertion, both
// over the walk order it kept from its last call and over one rebuilt from
// the parent links. The tree: genesis (the tip) - a1 - a2 - a3, all with
// data; a header-only branch b1 - b2 on a1; c1 (no data) - c2 (data,
// waiting in the unlinked map) on a3.
TEST_F(IndexLoad, ConsistencyWalkAbortsOnEachCorruption) {
    LOCK(cs_main);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    g_check_block_index = true;
    chaintest::GlobalChainGuard::Reset();
    ResetBlockStorageState();
    Chainstate& chainstate = g_chainman.CreateChainstate(m_pool);
    BlockManager& blockman = g_chainman.m_blockman;
    const Consensus::Params& params = ActiveChainParams().GetConsensus();
    const CBlock& genesis_block = ActiveChainParams().GenesisBlock();
    CBlockIndex* genesis = blockman.AddHeaderToIndex(genesis_block);
    chainstate.RecordBlockData(genesis_block, genesis, FlatFilePos(0, 8), params);
    chainstate.m_chain.SetTip(genesis);
    chainstate.TrimCandidatesBelowTip();
    const auto header_on = [&](CBlockIndex* parent, uint32_t nonce) {
        LOCK(cs_main);
        return blockman.AddHeaderToIndex(
            HeaderOn(parent->GetBlockHash(), parent->nTime + 1, nonce));
    };
    CBlock one;
    one.vtx.push_back(testlib::CoinbaseTx(1));
    const auto with_data = [&](CBlockIndex* entry) {
        LOCK(cs_main);
        chainstate.RecordBlockData(one, entry, FlatFilePos(0, 8), params);
        return entry;
    };
    CBlockIndex* a1 = with_data(header_on(genesis, 1));
    CBlockIndex* a2 = with_data(header_on(a1, 2));
    CBlockIndex* a3 = with_data(header_on(a2, 3));
    CBlockIndex* b1 = header_on(a1, 4);
    CBlockIndex* b2 = header_on(b1, 5);
    CBlockIndex* c1 = header_on(a3, 6);
    CBlockIndex* c2 = with_data(header_on(c1, 7));
    ASSERT_EQ(blockman.m_blocks_unlinked.count(c1), 1u);
    ASSERT_EQ(blockman.m_blocks_unlinked.find(c1)->second, c2);
    chainstate.CheckBlockIndexConsistency(params);

    const auto set_level = [](CBlockIndex* entry, uint32_t level) {
        LOCK(cs_main);
        entry->nStatus = (entry->nStatus & ~static_cast<uint32_t>(BLOCK_VALID_MASK)) | level;
    };
    const auto unlinked_entry = [&](CBlockIndex* parent, CBlockIndex* child) {
        LOCK(cs_main);
        blockman.m_blocks_unlinked.emplace(parent, child);
    };
    struct Corruption {
        const char* what;
        std::function<void()> apply;
        std::string assertion;
    };
    const std::vector<Corruption> corruptions{
        {"a second root",
         [&] {
             LOCK(cs_main);
             b2->pprev = nullptr;
         },
         "rangeGenesis.first == rangeGenesis.second"},
        {"a cycle no root reaches",
         [&] {
             LOCK(cs_main);
             b1->pprev = b2;
         },
         "nNodes == forward.size()"},
        {"the root's hash",
         [&] {
             LOCK(cs_main);
             genesis->phashBlock = a1->phashBlock;
         },
         "pindex->GetBlockHash() == consensusParams.hashGenesisBlock"},
        {"a sequence id without linked data",
         [&] {
             LOCK(cs_main);
             b1->nSequenceId = 5;
         },
         "pindex->nSequenceId <= 0"},
        {"data flag without transactions",
         [&] {
             LOCK(cs_main);
             a3->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
         },
         "!(pindex->nStatus & BLOCK_HAVE_DATA) == (pindex->nTx == 0)"},
        {"pruned data flag without transactions",
         [&] {
             LOCK(cs_main);
             fHavePruned = true;
             b1->nStatus |= BLOCK_HAVE_DATA;
         },
         "pindex->nTx > 0"},
        {"undo without data",
         [&] {
             LOCK(cs_main);
             b1->nStatus |= BLOCK_UNDO_STORED;
         },
         "pindex->nStatus & BLOCK_HAVE_DATA"},
        {"transactions below their validity",
         [&] {
             LOCK(cs_main);
             set_level(a3, BLOCK_VALID_TREE);
         },
         "((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_TRANSACTIONS) == "
         "(pindex->nTx > 0)"},
        {"linked without its transactions",
         [&] {
             LOCK(cs_main);
             b1->nChainTx = 5;
         },
         "(pindexFirstNeverProcessed == nullptr) == pindex->HaveTxsDownloaded()"},
        {"a height",
         [&] {
             LOCK(cs_main);
             a2->nHeight += 1;
         },
         "pindex->nHeight == nHeight"},
        {"less work than the parent",
         [&] {
             LOCK(cs_main);
             a2->nChainWork = 0;
         },
         "pindex->pprev == nullptr || pindex->nChainWork >= pindex->pprev->nChainWork"},
        {"no skip pointer",
         [&] {
             LOCK(cs_main);
             a2->pskip = nullptr;
         },
         "nHeight < 2 || (pindex->pskip && (pindex->pskip->nHeight < nHeight))"},
        {"below tree validity",
         [&] {
             LOCK(cs_main);
             set_level(b1, BLOCK_VALID_UNKNOWN);
         },
         "pindexFirstNotTreeValid == nullptr"},
        {"chain valid over a parent that is not",
         [&] {
             LOCK(cs_main);
             set_level(a3, BLOCK_VALID_CHAIN);
         },
         "pindexFirstNotChainValid == nullptr"},
        {"scripts valid over parents that are not",
         [&] {
             set_level(a1, BLOCK_VALID_CHAIN);
             set_level(a2, BLOCK_VALID_CHAIN);
             set_level(a3, BLOCK_VALID_SCRIPTS_DONE);
         },
         "pindexFirstNotScriptsValid == nullptr"},
        {"failed without a failed ancestor",
         [&] {
             LOCK(cs_main);
             a2->nStatus |= BLOCK_FAILED_ANCESTOR;
         },
         "(pindex->nStatus & BLOCK_FAILED_MASK) == 0"},
        {"a candidate missing",
         [&] {
             LOCK(cs_main);
             chainstate.setBlockIndexCandidates.erase(a3);
         },
         "setBlockIndexCandidates.count(pindex)"},
        {"a candidate without data",
         [&] {
             LOCK(cs_main);
             chainstate.setBlockIndexCandidates.insert(b2);
         },
         "setBlockIndexCandidates.count(pindex) == 0"},
        {"waiting data missing from the unlinked map",
         [&] {
             LOCK(cs_main);
             blockman.m_blocks_unlinked.erase(c1);
         },
         "foundInUnlinked"},
        {"pruned parent's child neither candidate nor waiting",
         [&] {
             LOCK(cs_main);
             fHavePruned = true;
             a2->nStatus &= ~static_cast<uint32_t>(BLOCK_HAVE_DATA);
             chainstate.setBlockIndexCandidates.erase(a3);
         },
         "foundInUnlinked"},
        {"an entry without data in the unlinked map",
         [&] {
             LOCK(cs_main);
             unlinked_entry(a1, b1);
         },
         "!foundInUnlinked"},
        {"a linked entry in the unlinked map",
         [&] {
             LOCK(cs_main);
             unlinked_entry(a2, a3);
         },
         "!foundInUnlinked"},
    };
    for (const Corruption& corruption : corruptions) {
        SCOPED_TRACE(corruption.what);
        const std::string pattern = AssertionPattern(corruption.assertion);
        EXPECT_DEATH(
            {
                corruption.apply();
                chainstate.CheckBlockIndexConsistency(params);
            },
            pattern);
        EXPECT_DEATH(
            {
                blockman.m_check_walk_order = {};
                corruption.apply();
                chainstate.CheckBlockIndexConsistency(params);
            },
            pattern);
    }
    // The tree itself stays sound, and so does what the walk keeps.
    chainstate.CheckBlockIndexConsistency(params);
}
