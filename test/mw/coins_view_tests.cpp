#include <gtest/gtest.h>
#include <lib/mem_db.h>
#include <lib/thrown.h>
#include <mw/db/CoinsDB.h>
#include <mw/db/MMRInfoDB.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mmr/PruneList.h>
#include <mw/mmr/Segment.h>
#include <mw/mw_chain_util.h>
#include <mw/mw_test_util.h>
#include <mw/mw_tx_builder.h>
#include <mw/node/CoinsView.h>
#include <mw/wallet/Creation.h>
#include <util/scratch_dir.h>

#include <memory>
#include <string>
#include <vector>

using mwtest::Failure;
using mwtest::FailureOf;
using mwtest::MwebTxFactory;
using mwtest::NextBlock;
using mwtest::OwnedCoin;

namespace {

// The committed extension-block state over an in-memory database, with its
// files in a scratch directory.
class MwebState : public ::testing::Test {
protected:
    MwebState() : db(std::make_shared<testlib::MemDB>()) { Reopen(); }

    void Reopen() { view = mw::CoinsViewDB::Open(FilePath(dir.Path()), nullptr, db); }

    // Flushes `cache` into the database and commits, as the coins database
    // does.
    void FlushAndCommit(mw::CoinsViewCache& cache) {
        auto batch = db->CreateBatch();
        cache.Flush(batch.get());
        batch->Commit();
        cache.Committed();
        cache.CleanupFiles();
    }

    std::shared_ptr<const MMRInfo> LatestInfo() const {
        return MMRInfoTable(db.get()).ReadLatest();
    }

    ScratchDir dir;
    std::shared_ptr<testlib::MemDB> db;
    mw::CoinsViewDB::Ptr view;
    MwebTxFactory factory;
};

struct ViewState {
    mw::Hash output_root;
    uint64_t num_txos;
    mw::Hash leaf_root;
    std::vector<bool> present;
    mw::Header::CPtr header;

    bool operator==(const ViewState& o) const {
        const bool same_header = header == o.header || (header && o.header && *header == *o.header);
        return output_root == o.output_root && num_txos == o.num_txos && leaf_root == o.leaf_root &&
               present == o.present && same_header;
    }
};

ViewState StateOf(const mw::ICoinsView& view, const std::vector<OwnedCoin>& coins) {
    ViewState s{mmr::RootFromPeaks(*view.GetOutputPMMR()),
                view.GetOutputPMMR()->GetNumLeaves(),
                view.GetLeafSet()->Root(),
                {},
                view.GetBestHeader()};
    for (const OwnedCoin& c : coins)
        s.present.push_back(view.FindUTXOs(c.output.GetOutputID()) != nullptr);
    return s;
}

}  // namespace

TEST_F(MwebState, ApplyThenUndoRestoresCoinsRootsAndHeader) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const ViewState empty = StateOf(*cache, {});

    const mwtest::BuiltMwebTx pegin = factory.PegIn({600, 400}, 5);
    const mw::Block::CPtr first = NextBlock(cache, 10, {pegin.tx});
    const mw::BlockUndo::CPtr first_undo = cache->ApplyBlock(first);
    EXPECT_EQ(first_undo->GetPreviousHeader(), nullptr);
    EXPECT_EQ(cache->GetBestHeader(), first->GetHeader());

    // The second block spends one coin, and an output of its own block.
    const mwtest::BuiltMwebTx spend = factory.Spend({pegin.coins[0]}, {300, 290}, 10);
    const mwtest::BuiltMwebTx respend = factory.Spend({spend.coins[1]}, {280}, 10);
    std::vector<OwnedCoin> all = pegin.coins;
    all.insert(all.end(), spend.coins.begin(), spend.coins.end());
    all.insert(all.end(), respend.coins.begin(), respend.coins.end());
    const ViewState after_first = StateOf(*cache, all);
    EXPECT_EQ(after_first.present, (std::vector<bool>{true, true, false, false, false}));

    const mw::Block::CPtr second = NextBlock(cache, 11, {spend.tx, respend.tx});
    const mw::BlockUndo::CPtr second_undo = cache->ApplyBlock(second);
    EXPECT_EQ(StateOf(*cache, all).present, (std::vector<bool>{false, true, true, false, true}));
    ASSERT_EQ(second_undo->GetSpentUTXOs().size(), 2u);
    ASSERT_EQ(second_undo->GetNewOutputIDs().size(), 3u);
    EXPECT_EQ(*second_undo->GetPreviousHeader(), *first->GetHeader());
    EXPECT_EQ(cache->GetOutputPMMR()->GetNumLeaves(), 5u);

    cache->UndoBlock(second_undo);
    EXPECT_EQ(StateOf(*cache, all), after_first);
    cache->UndoBlock(first_undo);
    EXPECT_EQ(StateOf(*cache, all).present, std::vector<bool>(5, false));
    EXPECT_EQ(StateOf(*cache, {}), empty);
    EXPECT_EQ(cache->GetBestHeader(), nullptr);
}

TEST_F(MwebState, UndoingTheFirstExtensionBlockReachesTheDatabase) {
    const mwtest::BuiltMwebTx pegin = factory.PegIn({500});
    mw::BlockUndo::CPtr undo;
    {
        auto cache = std::make_shared<mw::CoinsViewCache>(view);
        undo = cache->ApplyBlock(NextBlock(cache, 20, {pegin.tx}));
        FlushAndCommit(*cache);
    }
    Reopen();
    const mw::Hash id = pegin.coins[0].output.GetOutputID();
    ASSERT_NE(view->FindUTXOs(id), nullptr);
    ASSERT_EQ(LatestInfo()->index, 1u);

    // A reorganisation back across activation.
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    cache->UndoBlock(undo);
    ASSERT_EQ(cache->GetBestHeader(), nullptr);
    FlushAndCommit(*cache);
    EXPECT_EQ(view->GetBestHeader(), nullptr);
    EXPECT_EQ(LatestInfo()->index, 2u);
    Reopen();
    EXPECT_EQ(view->FindUTXOs(id), nullptr);
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 0u);
    EXPECT_EQ(view->GetLeafSet()->GetNextLeafIdx().Get(), 0u);
    EXPECT_FALSE(view->GetLeafSet()->Contains(mmr::LeafIndex::ForLeaf(0)));

    // A cache with nothing to write writes nothing.
    auto idle = std::make_shared<mw::CoinsViewCache>(view);
    auto batch = db->CreateBatch();
    EXPECT_FALSE(idle->Flush(batch.get()));
    EXPECT_TRUE(static_cast<testlib::MemDB::Batch&>(*batch).ops.empty());
}

TEST_F(MwebState, PoolTransactionsGetThePoolHeight) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({700});
    cache->ApplyBlock(NextBlock(cache, 30, {pegin.tx}));
    const mwtest::BuiltMwebTx spend = factory.Spend({pegin.coins[0]}, {690}, 10);
    cache->AddTx(spend.tx);
    const UTXO::CPtr added = cache->FindUTXOs(spend.coins[0].output.GetOutputID());
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->GetBlockHeight(), 0x7fffffff);
    EXPECT_EQ(cache->FindUTXOs(pegin.coins[0].output.GetOutputID()), nullptr);
    EXPECT_EQ(cache->GetBestHeader()->GetHeight(), 30);
}

TEST_F(MwebState, ConsensusFailures) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({800, 100});
    const mw::Block::CPtr block = NextBlock(cache, 40, {pegin.tx});
    const mw::Header& h = *block->GetHeader();
    auto with_header = [&](mw::Hash output_root, mw::Hash leaf_root, uint64_t num_txos,
                           BlindingFactor kernel_offset) {
        return std::make_shared<const mw::Block>(
            std::make_shared<const mw::Header>(
                h.GetHeight(), std::move(output_root), h.GetKernelRoot(), std::move(leaf_root),
                std::move(kernel_offset), h.GetStealthOffset(), num_txos, h.GetNumKernels()),
            block->GetTxBody());
    };
    struct Case {
        const char* name;
        mw::Block::CPtr block;
        std::string failure;
    };
    const Case cases[] = {
        {"output root",
         with_header(mwtest::Id(9), h.GetLeafsetRoot(), h.GetNumTXOs(), h.GetKernelOffset()),
         Failure("ApplyBlock", "MMR_MISMATCH")},
        {"leaf root",
         with_header(h.GetOutputRoot(), mwtest::Id(9), h.GetNumTXOs(), h.GetKernelOffset()),
         Failure("ApplyBlock", "MMR_MISMATCH")},
        {"output count",
         with_header(h.GetOutputRoot(), h.GetLeafsetRoot(), h.GetNumTXOs() + 1,
                     h.GetKernelOffset()),
         Failure("ApplyBlock", "MMR_MISMATCH")},
        {"kernel offset",
         with_header(h.GetOutputRoot(), h.GetLeafsetRoot(), h.GetNumTXOs(), mwtest::Blind(0x99)),
         Failure("ValidateSums", "BLOCK_SUMS")},
    };
    for (const Case& c : cases) {
        auto scratch = std::make_shared<mw::CoinsViewCache>(view);
        EXPECT_EQ(FailureOf([&] { scratch->ApplyBlock(c.block); }), c.failure) << c.name;
    }

    const mw::BlockUndo::CPtr undo = cache->ApplyBlock(block);
    const Output& output = pegin.coins[0].output;
    const uint64_t leaves = cache->GetOutputPMMR()->GetNumLeaves();
    EXPECT_EQ(FailureOf([&] { cache->AddUTXO(41, output); }), Failure("AddUTXO", "DUPLICATES"));
    EXPECT_EQ(cache->GetOutputPMMR()->GetNumLeaves(), leaves);
    cache->SpendUTXO(output.GetOutputID());
    EXPECT_EQ(FailureOf([&] { cache->SpendUTXO(output.GetOutputID()); }),
              Failure("SpendUTXO", "UTXO_MISSING"));
    // A coin still recorded whose leaf is no longer set.
    const Output& second = pegin.coins[1].output;
    cache->GetLeafSet()->Remove(cache->FindUTXOs(second.GetOutputID())->GetLeafIndex());
    EXPECT_EQ(FailureOf([&] { cache->SpendUTXO(second.GetOutputID()); }),
              Failure("SpendUTXO", "UTXO_MISSING"));
    EXPECT_EQ(FailureOf([&] { cache->SpendUTXO(mwtest::Id(0x42)); }),
              Failure("SpendUTXO", "UTXO_MISSING"));

    // Undo data whose previous header does not match the rewound state.
    auto fresh = std::make_shared<mw::CoinsViewCache>(view);
    fresh->ApplyBlock(block);
    const auto forged = std::make_shared<const mw::BlockUndo>(
        std::make_shared<const mw::Header>(1, mwtest::Id(1), mwtest::Id(2), mwtest::Id(3),
                                           BlindingFactor(), BlindingFactor(), 0, 0),
        std::vector<UTXO>{}, undo->GetNewOutputIDs());
    EXPECT_EQ(FailureOf([&] { fresh->UndoBlock(forged); }), Failure("UndoBlock", "MMR_MISMATCH"));
}

// Undo data read from a damaged undo file that does not fit the view is
// refused before anything changes: each case is the sound undo data of a
// block that spent a coin and an output of its own, changed in one field.
// Applied, such data broke the overlay (the next look-up of the coin
// stopped the node) or walked the leaf set to a leaf far past its end.
TEST_F(MwebState, UndoDataThatDoesNotFitTheViewIsRefused) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({600, 400}, 5);
    cache->ApplyBlock(NextBlock(cache, 10, {pegin.tx}));
    const mwtest::BuiltMwebTx spend = factory.Spend({pegin.coins[0]}, {300, 290}, 10);
    const mwtest::BuiltMwebTx respend = factory.Spend({spend.coins[1]}, {280}, 10);
    const mw::BlockUndo::CPtr undo =
        cache->ApplyBlock(NextBlock(cache, 11, {spend.tx, respend.tx}));
    std::vector<OwnedCoin> all = pegin.coins;
    all.insert(all.end(), spend.coins.begin(), spend.coins.end());
    all.insert(all.end(), respend.coins.begin(), respend.coins.end());
    const ViewState before = StateOf(*cache, all);
    ASSERT_EQ(undo->GetSpentUTXOs().size(), 2u);
    const UTXO unspent = *cache->FindUTXOs(pegin.coins[1].output.GetOutputID());
    // The coin of the first block that the second spent, and the output the
    // second made and spent.
    const bool old_first =
        undo->GetSpentUTXOs()[0].GetOutputID() == pegin.coins[0].output.GetOutputID();
    const UTXO& old_spent = undo->GetSpentUTXOs()[old_first ? 0 : 1];
    const UTXO& own_spent = undo->GetSpentUTXOs()[old_first ? 1 : 0];

    const auto with = [&](mw::Header::CPtr previous, std::vector<UTXO> spent,
                          std::vector<mw::Hash> added) {
        return std::make_shared<const mw::BlockUndo>(std::move(previous), std::move(spent),
                                                     std::move(added));
    };
    const mw::Header::CPtr& previous = undo->GetPreviousHeader();
    const std::vector<UTXO>& spent = undo->GetSpentUTXOs();
    const std::vector<mw::Hash>& added = undo->GetNewOutputIDs();
    const auto plus = [](auto list, auto item) {
        list.push_back(item);
        return list;
    };
    const auto far_header = std::make_shared<const mw::Header>(
        previous->GetHeight(), previous->GetOutputRoot(), previous->GetKernelRoot(),
        previous->GetLeafsetRoot(), previous->GetKernelOffset(), previous->GetStealthOffset(),
        uint64_t{1} << 40, previous->GetNumKernels());
    struct Case {
        const char* name;
        mw::BlockUndo::CPtr undo;
    };
    const Case cases[] = {
        {"restores an unspent coin", with(previous, plus(spent, unspent), added)},
        {"restores a coin twice", with(previous, plus(spent, old_spent), added)},
        {"restores a leaf far past the MMR",
         with(previous,
              {UTXO(own_spent.GetBlockHeight(), mmr::LeafIndex::ForLeaf(uint64_t{1} << 50),
                    own_spent.GetOutput()),
               old_spent},
              added)},
        {"restores a leaf of the block that the block did not make",
         with(previous,
              {UTXO(old_spent.GetBlockHeight(), mmr::LeafIndex::ForLeaf(previous->GetNumTXOs()),
                    old_spent.GetOutput()),
               own_spent},
              added)},
        {"removes an absent output", with(previous, spent, plus(added, mwtest::Id(0x42)))},
        {"removes an output twice", with(previous, spent, plus(added, added[0]))},
        {"rewinds to a count above the MMR's", with(far_header, spent, added)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FailureOf([&] { cache->UndoBlock(c.undo); }), Failure("UndoBlock", "BAD_STATE"))
            << c.name;
        EXPECT_EQ(StateOf(*cache, all), before) << c.name;
    }
    // The sound data still undoes the block, and every coin reads back.
    cache->UndoBlock(undo);
    EXPECT_EQ(StateOf(*cache, all).present, (std::vector<bool>{true, true, false, false, false}));
}

// An input proves nothing about the coin it names but its id: the spend must
// find the coin's own commitment and output key in it, or anyone could name
// any coin with keys of their own and a zero commitment the sums skip.
TEST_F(MwebState, AnInputMustCarryTheCommitmentAndKeyOfTheCoinItSpends) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({800, 100});
    cache->ApplyBlock(NextBlock(cache, 40, {pegin.tx}));
    const Output& coin = pegin.coins[0].output;
    const SecretKey key = mwtest::Secret(0x79);
    const PublicKey other_key = PublicKey::FromSecretKey(key);
    auto input = [&](const Commitment& commit, const PublicKey& output_key) {
        return Input(0, coin.GetOutputID(), commit, std::nullopt, output_key, {}, Signature());
    };
    struct Case {
        const char* name;
        Input input;
    };
    const Case refused[] = {
        {"zero commitment, own keys",
         CreateSignedInput(coin.GetOutputID(), Commitment(), key, key)},
        {"zero commitment, the coin's key", input(Commitment(), coin.GetReceiverPubKey())},
        {"the coin's commitment, another key", input(coin.GetCommitment(), other_key)},
        {"another commitment, the coin's key",
         input(pegin.coins[1].output.GetCommitment(), coin.GetReceiverPubKey())},
    };
    for (const Case& c : refused) {
        EXPECT_EQ(FailureOf([&] { cache->SpendInput(c.input); }),
                  Failure("SpendUTXO", "UTXO_MISMATCH"))
            << c.name;
        EXPECT_NE(cache->FindUTXOs(coin.GetOutputID()), nullptr) << c.name;
    }
    cache->SpendInput(input(coin.GetCommitment(), coin.GetReceiverPubKey()));
    EXPECT_EQ(cache->FindUTXOs(coin.GetOutputID()), nullptr);
}

TEST_F(MwebState, ActionsOverlayTheParent) {
    auto parent = std::make_shared<mw::CoinsViewCache>(view);
    const Output kept = mwtest::MakeOutput(1), dropped = mwtest::MakeOutput(2);
    parent->AddUTXO(5, kept);
    auto child = std::make_shared<mw::CoinsViewCache>(parent);
    EXPECT_FALSE(child->HasUTXOInCache(kept.GetOutputID()));
    EXPECT_FALSE(child->IsSpentInCache(kept.GetOutputID()));
    EXPECT_NE(child->FindUTXOs(kept.GetOutputID()), nullptr);

    child->AddUTXO(6, dropped);
    child->SpendUTXO(dropped.GetOutputID());
    EXPECT_EQ(child->FindUTXOs(dropped.GetOutputID()), nullptr);
    child->SpendUTXO(kept.GetOutputID());
    EXPECT_TRUE(child->IsSpentInCache(kept.GetOutputID()));
    EXPECT_NE(parent->FindUTXOs(kept.GetOutputID()), nullptr);

    // Into the parent; then into the database, where the added-and-spent
    // coin leaves no record.
    ASSERT_TRUE(child->Flush(nullptr));
    EXPECT_EQ(parent->FindUTXOs(kept.GetOutputID()), nullptr);
    EXPECT_TRUE(parent->IsSpentInCache(kept.GetOutputID()));
    FlushAndCommit(*parent);
    EXPECT_EQ(view->FindUTXOs(kept.GetOutputID()), nullptr);
    EXPECT_EQ(view->FindUTXOs(dropped.GetOutputID()), nullptr);
    EXPECT_EQ(db->records.count('U' + CoinTable::KeyText(dropped.GetOutputID())), 0u);
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 2u);

    // A removal alone of a coin that is nowhere is refused.
    mw::CoinsViewUpdates updates;
    updates.Append(mwtest::Id(7), nullptr);
    auto batch = db->CreateBatch();
    EXPECT_EQ(FailureOf([&] { view->WriteBatch(batch.get(), updates, nullptr); }),
              Failure("SpendUTXO", "UTXO_MISSING"));
}

TEST_F(MwebState, FlushesMoveToTheNextGenerationAndCleanUpAfterTheCommit) {
    const FilePath files(dir.Path());
    // Without MMR info there is nothing to clean.
    view->CleanupFiles();
    EXPECT_TRUE(LeafSet::GetPath(files, 0).Exists());

    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({100});
    cache->ApplyBlock(NextBlock(cache, 50, {pegin.tx}));

    // A batch that never reaches the database: the cache keeps its changes
    // and writes the same generation again.
    {
        auto lost = db->CreateBatch();
        ASSERT_TRUE(cache->Flush(lost.get()));
        EXPECT_TRUE(LeafSet::GetPath(files, 1).Exists());
        EXPECT_TRUE(PMMR::GetPath(files, 'O', 1).Exists());
    }
    EXPECT_EQ(LatestInfo(), nullptr);
    EXPECT_TRUE(cache->HasUTXOInCache(pegin.coins[0].output.GetOutputID()));

    auto batch = db->CreateBatch();
    ASSERT_TRUE(cache->Flush(batch.get()));
    // Index 0 stays until the commit is known.
    EXPECT_TRUE(LeafSet::GetPath(files, 0).Exists());
    batch->Commit();
    cache->Committed();
    cache->CleanupFiles();
    EXPECT_EQ(LatestInfo()->index, 1u);
    EXPECT_FALSE(LeafSet::GetPath(files, 0).Exists());
    EXPECT_FALSE(PMMR::GetPath(files, 'O', 0).Exists());
    EXPECT_FALSE(cache->HasUTXOInCache(pegin.coins[0].output.GetOutputID()));
    EXPECT_NE(view->FindUTXOs(pegin.coins[0].output.GetOutputID()), nullptr);
    EXPECT_EQ(*view->GetBestHeader(), *cache->GetBestHeader());

    // A batch committed although its caller never said so: the next flush
    // finds the generation in the database and takes it as committed.
    const mwtest::BuiltMwebTx more = factory.PegIn({200});
    cache->ApplyBlock(NextBlock(cache, 51, {more.tx}));
    auto silent = db->CreateBatch();
    ASSERT_TRUE(cache->Flush(silent.get()));
    silent->Commit();
    auto next = db->CreateBatch();
    EXPECT_FALSE(cache->Flush(next.get()));
    EXPECT_EQ(LatestInfo()->index, 2u);
    EXPECT_FALSE(cache->HasUTXOInCache(more.coins[0].output.GetOutputID()));

    Reopen();
    EXPECT_EQ(view->GetOutputPMMR()->GetNumLeaves(), 2u);
    EXPECT_NE(view->FindUTXOs(more.coins[0].output.GetOutputID()), nullptr);
}

TEST_F(MwebState, AnEmptyBlockCarriesTheCurrentState) {
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({300});
    cache->ApplyBlock(NextBlock(cache, 60, {pegin.tx}));
    const mw::Header::CPtr before = cache->GetBestHeader();
    const mw::Block::CPtr empty = cache->BuildNextBlock(61, {});
    EXPECT_TRUE(empty->GetInputs().empty() && empty->GetOutputs().empty() &&
                empty->GetKernels().empty());
    EXPECT_EQ(cache->GetBestHeader(), before);
    EXPECT_EQ(empty->GetHeader()->GetNumTXOs(), before->GetNumTXOs());
    EXPECT_EQ(empty->GetHeader()->GetOutputRoot(), before->GetOutputRoot());
    EXPECT_EQ(empty->GetHeader()->GetLeafsetRoot(), before->GetLeafsetRoot());
    EXPECT_EQ(empty->GetHeader()->GetNumKernels(), 0u);
    auto other = std::make_shared<mw::CoinsViewCache>(cache);
    EXPECT_NE(other->ApplyBlock(empty), nullptr);
}

namespace {

// A leaf set or prune list at odds with the output MMR is refused at open:
// the leaf set's count is what a peer's request would make us allocate, and
// a hash compacted away that the MMR still needs would stop the node at its
// first lookup. A compaction that took only what spent leaves left is read.
TEST_F(MwebState, OpenRefusesALeafSetOrPruneListAtOddsWithTheOutputMMR) {
    const FilePath files(dir.Path());
    auto cache = std::make_shared<mw::CoinsViewCache>(view);
    const mwtest::BuiltMwebTx pegin = factory.PegIn({100, 200, 300});
    cache->ApplyBlock(NextBlock(cache, 70, {pegin.tx}));
    FlushAndCommit(*cache);
    // Three leaves: positions 0 and 1 under the parent at 2, then 3.
    const File leaf_file(LeafSet::GetPath(files, 1));
    const File hash_file(PMMR::GetPath(files, 'O', 1));
    const File prune_file(PruneList::GetPath(files, 0));
    const std::vector<uint8_t> leaves = leaf_file.ReadBytes();
    const std::vector<uint8_t> hashes = hash_file.ReadBytes();
    ASSERT_EQ(hashes.size(), 4u * 32);
    const std::string leaf_error = "Open: Leaf set file " + leaf_file.Format();
    const std::string prune_error =
        "Open: Prune list file " + prune_file.Format() + " removes hashes the output MMR needs";
    struct Case {
        uint64_t leaf_count;
        std::vector<uint8_t> prune_list;  // none when empty
        size_t hashes_dropped;            // from the front, as a compaction does
        std::string error;
    };
    const Case cases[] = {
        {uint64_t{1} << 40, {}, 0, leaf_error + " counts 1099511627776 leaves, the output MMR 3"},
        {2, {}, 0, leaf_error + " counts 2 leaves, the output MMR 3"},
        // Three more nodes make an MMR of four leaves.
        {3, {0xE0}, 0, leaf_error + " counts 3 leaves, the output MMR 4"},
        // Leaves 0 and 1 compacted away, although both are unspent.
        {3, {0xC0}, 2, prune_error},
        {3, {}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> patched = leaves;
        for (int i = 0; i < 8; ++i) patched[i] = static_cast<uint8_t>(c.leaf_count >> (8 * i));
        leaf_file.Write(0, patched, true);
        hash_file.Write(
            0, std::vector<uint8_t>(hashes.begin() + 32 * c.hashes_dropped, hashes.end()), true);
        if (c.prune_list.empty()) {
            prune_file.RemoveQuietly();
        } else {
            prune_file.Write(0, c.prune_list, true);
        }
        EXPECT_EQ(testlib::WhatOf<FileException>([&] { Reopen(); }), c.error);
    }

    // Once the three leaves are spent, the hashes of 0 and 1 may go (their
    // parent's stays: its sibling leads to the new, unspent leaf).
    auto next = std::make_shared<mw::CoinsViewCache>(view);
    next->ApplyBlock(NextBlock(next, 71, {factory.Spend(pegin.coins, {550}, 50).tx}));
    FlushAndCommit(*next);
    const mw::Hash root = mmr::RootFromPeaks(*view->GetOutputPMMR());
    const File next_hashes(PMMR::GetPath(files, 'O', 2));
    const std::vector<uint8_t> all = next_hashes.ReadBytes();
    ASSERT_EQ(all.size(), 7u * 32);
    next_hashes.Write(0, std::vector<uint8_t>(all.begin() + 64, all.end()), true);
    prune_file.Write(0, {0xC0}, true);
    Reopen();
    EXPECT_EQ(mmr::RootFromPeaks(*view->GetOutputPMMR()), root);
    const mmr::Segment segment = mmr::BuildMmrSegment(*view->GetOutputPMMR(), *view->GetLeafSet(),
                                                      mmr::LeafIndex::ForLeaf(3), 8);
    EXPECT_EQ(segment.leaves.size(), 1u);
    EXPECT_FALSE(segment.hashes.empty());
}

}  // namespace
