// The extension-block coin set, seen through a stack of views.
//
//   ICoinsView      the interface every view implements
//   CoinsViewDB     the bottom: what is committed (coin table 'U' in the
//                   chain-state database, the leaf set and output MMR files)
//   CoinsViewCache  a layer of recorded additions and removals, with its own
//                   leaf-set and output-MMR layers, over any other view
//
// A cache records, per output id, the coins added (a non-null action) and
// removed (a null action), oldest first, and overlays them on its parent's
// answer. It applies and undoes whole extension blocks, applies pool
// transactions and builds the next block for the miner. Flush moves its
// changes down: into a parent cache at once; into the database view as
// records of the caller's write batch plus the files of the next file
// generation (leaf set and hash file n + 1, MMR info n + 1). The database
// batch is the caller's to commit; until the caller reports the commit
// (Committed), the cache keeps everything it flushed, so a flush whose batch
// never reached the disk can simply be made again. Files of older
// generations are removed only by CleanupFiles, after the commit.
//
// Errors: consensus failures throw ValidationException (function name as
// listed): an output id added twice (DUPLICATES, "AddUTXO"), a spend of an
// absent coin or one whose leaf is not set (UTXO_MISSING, "SpendUTXO"), an
// input whose commitment or output key is not the coin's (UTXO_MISMATCH,
// "SpendUTXO"),
// kernel sums (BLOCK_SUMS, "ValidateSums"), roots or counts that differ from
// the header (MMR_MISMATCH, "ApplyBlock" / "UndoBlock"), undo data that does
// not fit the view (BAD_STATE, "UndoBlock", before any change). The work done before
// a throw stays in the cache; callers drop such a cache. File and store
// failures pass through (FileException, dbwrapper_error). Broken overlay
// invariants (an addition over a present coin, a removal of an absent one)
// and null blocks or undo data are programming errors (assert).
// Ownership: a cache keeps its parent alive (shared pointer); the database
// view keeps the database wrapper, the leaf set and the output MMR.
// Thread safety: none. A stack, with the parents' leaf sets and MMRs, is used
// by one thread at a time; the node holds its main lock.

#ifndef TARNVALE_MW_NODE_COINSVIEW_H
#define TARNVALE_MW_NODE_COINSVIEW_H

#include <mw/db/DBWrapper.h>
#include <mw/file/FilePath.h>
#include <mw/mmr/LeafSet.h>
#include <mw/mmr/MMR.h>
#include <mw/mmr/PMMR.h>
#include <mw/mmr/PMMRCache.h>
#include <mw/models/block/Block.h>
#include <mw/models/block/BlockUndo.h>
#include <mw/models/block/Header.h>
#include <mw/models/chain/UTXO.h>
#include <mw/models/tx/Transaction.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

class CoinTable;

namespace mw {

// Folds the id's bytes into a seed, as hash_combine does: each byte b gives
// seed ^= b + 0x9e3779b9 + (seed << 6) + (seed >> 2).
struct OutputIdHasher {
    size_t operator()(const mw::Hash& id) const noexcept;
};

// Per output id, the actions recorded on it, oldest first: a coin added, or
// null for a removal.
class CoinsViewUpdates {
public:
    using Actions = std::vector<UTXO::CPtr>;
    using Map = std::unordered_map<mw::Hash, Actions, OutputIdHasher>;

    void RecordAdd(const UTXO::CPtr& coin) { Append(coin->GetOutputID(), coin); }
    void Append(const mw::Hash& output_id, UTXO::CPtr action) {
        m_actions[output_id].push_back(std::move(action));
        ++m_appended;
    }
    // Forgets the `count` oldest actions on the id.
    void DropOldest(const mw::Hash& output_id, size_t count);

    // The actions on `output_id`, or null when none were recorded.
    const Actions* Find(const mw::Hash& output_id) const {
        auto it = m_actions.find(output_id);
        return it == m_actions.end() ? nullptr : &it->second;
    }
    const Map& GetActions() const { return m_actions; }
    bool IsEmpty() const { return m_actions.empty(); }
    void Clear() { m_actions.clear(); }
    // Actions appended since construction: tells whether anything changed.
    uint64_t AppendedCount() const { return m_appended; }

private:
    Map m_actions;
    uint64_t m_appended = 0;
};

// Whether the input carries the commitment and output key of the coin it
// names: an input's signature covers nothing of the coin but its id.
inline bool InputMatchesCoin(const Input& input, const UTXO& coin) {
    return coin.GetOutput().GetCommitment() == input.GetCommitment() &&
           coin.GetOutput().GetReceiverPubKey() == input.GetOutputPubKey();
}

class ICoinsView : public std::enable_shared_from_this<ICoinsView> {
public:
    using Ptr = std::shared_ptr<ICoinsView>;

    virtual ~ICoinsView() = default;
    ICoinsView(const ICoinsView&) = delete;
    ICoinsView& operator=(const ICoinsView&) = delete;

    virtual bool IsCache() const = 0;
    // The unspent coin with this output id, or null.
    virtual UTXO::CPtr FindUTXOs(const mw::Hash& output_id) const = 0;
    // Takes a child cache's actions and moves to its header. A cache ignores
    // `batch`; the database view writes into it, which must not be null.
    virtual void WriteBatch(mw::DBBatch* batch, const CoinsViewUpdates& updates,
                            const Header::CPtr& header) = 0;
    virtual ILeafSet::Ptr GetLeafSet() const = 0;
    virtual IMMR::Ptr GetOutputPMMR() const = 0;
    // Whether this view's own newest action on the id is an addition.
    virtual bool HasUTXOInCache(const mw::Hash& output_id) const = 0;
    // Removes the files that the committed state no longer names.
    virtual void CleanupFiles() = 0;

    // The header of the extension block the view stands at; null before
    // the first one.
    const Header::CPtr& GetBestHeader() const { return m_pHeader; }
    const DBWrapper::Ptr& GetDatabase() const { return m_pDatabase; }

protected:
    ICoinsView(Header::CPtr header, DBWrapper::Ptr database)
        : m_pHeader(std::move(header)), m_pDatabase(std::move(database)) {}

    Header::CPtr m_pHeader;
    DBWrapper::Ptr m_pDatabase;
};

class CoinsViewCache : public ICoinsView {
public:
    using Ptr = std::shared_ptr<CoinsViewCache>;

    // Starts with the parent's header and database and no actions, over
    // layers of the parent's leaf set and output MMR.
    explicit CoinsViewCache(ICoinsView::Ptr parent);

    bool IsCache() const override { return true; }
    UTXO::CPtr FindUTXOs(const mw::Hash& output_id) const override;
    void WriteBatch(mw::DBBatch* batch, const CoinsViewUpdates& updates,
                    const Header::CPtr& header) override;
    ILeafSet::Ptr GetLeafSet() const override { return m_pLeafSet; }
    IMMR::Ptr GetOutputPMMR() const override { return m_pOutputPMMR; }
    bool HasUTXOInCache(const mw::Hash& output_id) const override;
    void CleanupFiles() override { m_pBase->CleanupFiles(); }

    // Whether this cache's own newest action on the id is a removal.
    bool IsSpentInCache(const mw::Hash& output_id) const;

    // Throws DUPLICATES ("AddUTXO") when the id is present; nothing changes then.
    void AddUTXO(int32_t height, const Output& output);
    // Throws UTXO_MISSING ("SpendUTXO") for an absent coin or a cleared leaf.
    UTXO SpendUTXO(const mw::Hash& output_id);
    // SpendUTXO of the coin the input names, once the input is shown to be
    // that coin's: its commitment and output key must equal the coin's, or
    // an input could name any coin with keys and a commitment of its own
    // choosing (a zero commitment drops out of the sums). Throws
    // UTXO_MISMATCH ("SpendUTXO") before anything changes when they differ.
    UTXO SpendInput(const Input& input);

    // Adds the outputs (at the pool height, 0x7fffffff), then spends the
    // inputs, so an input may spend an output of the same transaction.
    void AddTx(const Transaction::CPtr& tx);
    // Checks the block's kernel sums, adds its outputs at the header's
    // height, spends its inputs and compares the output root, output count
    // and leaf-set root with the header. Returns the undo data.
    BlockUndo::CPtr ApplyBlock(const Block::CPtr& block);
    // Reverts the last applied block. Undoing the first extension block
    // leaves no header and an empty leaf set and MMR. Undo data that does
    // not fit the view (a coin to restore that is unspent or listed twice,
    // its leaf past the MMR's or, unless the block made it, at or past the
    // count rewound to, an output to remove that is absent or listed twice,
    // a count rewound to above the MMR's) throws
    // ValidationException (BAD_STATE, "UndoBlock") before anything changes.
    void UndoBlock(const BlockUndo::CPtr& undo);
    // Aggregates the transactions, applies them at `height` and returns the
    // block with its new header; the cache's header stays as it was.
    Block::CPtr BuildNextBlock(int32_t height, const std::vector<Transaction::CPtr>& transactions);

    // Pushes every change into the parent. With a parent cache, `batch` is
    // ignored and the changes leave this cache. With the database view,
    // `batch` (not null) receives the coin records, the new leaves and the
    // MMR info of the next file index, whose leaf-set and hash files are
    // written now; the changes stay here until Committed(). Should a Flush
    // find the MMR info of the previous unconfirmed Flush in the database
    // (its batch did reach the disk after all), it takes that as the
    // commit first. Nothing is written when there are no actions and the
    // header is the parent's (a cache without a header still flushes the
    // undo of the first extension block).
    // Returns: whether anything was handed to the parent (with the database
    // view: a new file generation staged into `batch`).
    bool Flush(mw::DBBatch* batch);
    // The batch of the last Flush into the database has been committed:
    // the cache forgets the actions it carried. Changes made since that
    // Flush stay, and so do the leaf-set and output-MMR layers then (the
    // parent holds the same values for the flushed part).
    void Committed();

private:
    // What a Flush into the database handed over: the leaf-set and
    // output-MMR layers as it left them (emptied into the parent), the file
    // index, and how many actions per id it carried.
    struct Staged {
        LeafSetCache leaf_set;
        PMMRCache output_pmmr;
        uint32_t index;
        uint64_t appended;
        std::unordered_map<mw::Hash, size_t, OutputIdHasher> flushed;
    };

    void CheckRoots(const Header& header, const char* function) const;
    // Throws what UndoBlock documents for undo data that does not fit.
    void CheckUndo(const BlockUndo& undo) const;

    ICoinsView::Ptr m_pBase;
    std::shared_ptr<LeafSetCache> m_pLeafSet;
    std::shared_ptr<PMMRCache> m_pOutputPMMR;
    std::shared_ptr<CoinsViewUpdates> m_pUpdates;
    std::optional<Staged> m_staged;
};

class CoinsViewDB : public ICoinsView {
public:
    using Ptr = std::shared_ptr<CoinsViewDB>;

    // Opens the generation that the latest MMR info record names: leaf set
    // and hash file n, prune list m (the record's compact index); index 0
    // without a record, whose leaf-set, hash and prune-list files then
    // start empty (whatever files of an earlier database lie there). An MMR info record
    // that is there but unreadable throws dbwrapper_error before any file
    // is touched. A leaf set whose count is not the output MMR's leaf count,
    // or a prune list that removes a hash the MMR still needs (one not below
    // a fully spent subtree's root), throws FileException ("Open").
    static Ptr Open(const FilePath& directory, Header::CPtr header, DBWrapper::Ptr database);

    CoinsViewDB(Header::CPtr header, DBWrapper::Ptr database, LeafSet::Ptr leaf_set,
                PMMR::Ptr output_pmmr)
        : ICoinsView(std::move(header), std::move(database)),
          m_pLeafSet(std::move(leaf_set)),
          m_pOutputPMMR(std::move(output_pmmr)) {}

    bool IsCache() const override { return false; }
    UTXO::CPtr FindUTXOs(const mw::Hash& output_id) const override;
    void WriteBatch(mw::DBBatch* batch, const CoinsViewUpdates& updates,
                    const Header::CPtr& header) override;
    ILeafSet::Ptr GetLeafSet() const override { return m_pLeafSet; }
    IMMR::Ptr GetOutputPMMR() const override { return m_pOutputPMMR; }
    bool HasUTXOInCache(const mw::Hash&) const override { return false; }
    // Removes leaf-set and hash files below the latest MMR info's index;
    // nothing without MMR info. Prune lists stay.
    void CleanupFiles() override;

    // Erases one coin record through `coins`; UTXO_MISSING ("SpendUTXO")
    // when neither its pending records nor the database hold it.
    static void SpendUTXO(CoinTable& coins, const mw::Hash& output_id);
    // Adds one output as a coin straight into this view at the header's
    // height: a leaf of the output MMR and the leaf set, and a coin record in
    // `batch`.
    void AddUTXOs(mw::DBBatch* batch, const Output& output);

    const LeafSet::Ptr& GetFileLeafSet() const { return m_pLeafSet; }
    const PMMR::Ptr& GetFilePMMR() const { return m_pOutputPMMR; }

private:
    LeafSet::Ptr m_pLeafSet;
    PMMR::Ptr m_pOutputPMMR;
};

}  // namespace mw

#endif  // TARNVALE_MW_NODE_COINSVIEW_H
