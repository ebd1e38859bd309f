// The set of unspent transaction outputs, read and changed through a stack
// of views that share one interface, CCoinsView:
//
//   CCoinsViewDB (txdb.h)     the chain-state database, at the bottom
//   CCoinsViewErrorCatcher    stops the node when a read from below fails
//   CCoinsViewCache           in-memory layers: the chainstate's tip cache
//                             and short-lived caches over it that are
//                             written back (WriteToParent) or dropped
//
// Every cache owns an extension-block coin cache (mw::CoinsViewCache) layered
// over the extension-block view of the layer below, and writes it back with
// its canonical coins.
//
// Cache entries carry two flags. DIRTY: the entry may differ from the view
// below, so it is written back. FRESH: the view below holds no unspent coin
// for it, so a FRESH entry that is spent can be dropped instead of written.
// An entry is FRESH without DIRTY only when it holds a spent coin fetched
// from below.
//
// Memory accounting (MemoryUsage) follows the allocator rule allocated(n) =
// 0 for 0, else n + 31 rounded down to a multiple of 16: 128 bytes per entry
// on the heap, allocated(8 * bucket count) for the bucket array, and per coin
// allocated(script capacity) once its script leaves the 28 inline bytes.
// Entries in a node pool count as the pool's chunks (see MemoryUsage).
//
// Errors: std::logic_error "Attempted to overwrite an unspent coin (when
// possible_overwrite is false)" (PutCoin; nothing changes), "FRESH flag
// misapplied to coin that exists in parent cache" (WriteCoinsBatch; the
// entries merged before it stay merged, the rest stay in the child) and
// "CCoinsViewCache cursor iteration not supported." (NewCursor). A failed
// write below (dbwrapper_error, or a false result) leaves every entry in the
// cache, so that a later WriteToParent writes it again. Adding a spent coin
// and resetting a non-empty cache are programming errors (assert).
// Ownership: a backed view refers to its base without owning it; the base
// must outlive it. A cache owns its entries and its extension-block cache.
// Thread safety: none. The tip cache and the database views are used under
// the node's main lock; a short-lived cache belongs to the thread that made
// it.

#ifndef TARNVALE_COINS_H
#define TARNVALE_COINS_H

#include <consensus/amount.h>
#include <mw/models/tx/Output.h>
#include <mw/node/CoinsView.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <uint256.h>
#include <util/bucket_chain_map.h>
#include <util/node_pool.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// Heights a stored coin can have: the coin record keeps height * 2 +
// coinbase below bit 31, its peg-out bit. The readers of coin and undo
// records refuse a height at or above this.
static constexpr uint32_t COIN_HEIGHT_LIMIT = uint32_t{1} << 30;

// One unspent output: the output, its height and coinbase flag packed into
// one 32-bit word (coinbase in bit 0, height above it), and the peg-out flag
// (every output after the first of an integrating transaction). A coin is
// spent when its amount is -1; a spent coin has an empty script, height 0 and
// both flags clear.
class Coin {
public:
    CTxOut out;
    uint32_t fCoinBase : 1;
    uint32_t nHeight : 31;
    uint8_t fPegOut;

    // A spent coin.
    Coin() : fCoinBase(0), nHeight(0), fPegOut(0) {}
    Coin(CTxOut out_in, int height, bool coinbase, bool pegout)
        : out(std::move(out_in)),
          fCoinBase(coinbase ? 1 : 0),
          nHeight(static_cast<uint32_t>(height)),
          fPegOut(pegout ? 1 : 0) {}

    // Spent: amount -1, the script emptied and its heap buffer released.
    void Clear() {
        out.nValue = -1;
        out.scriptPubKey = CScript();
        fCoinBase = 0;
        nHeight = 0;
        fPegOut = 0;
    }

    bool IsSpent() const { return out.IsNull(); }
    bool IsCoinBase() const { return fCoinBase != 0; }
    bool IsPegOut() const { return fPegOut != 0; }

    // Heap bytes of the script as the allocator counts them; 0 while inline.
    size_t DynamicMemoryUsage() const;

    friend bool operator==(const Coin& a, const Coin& b) {
        return a.out == b.out && a.fCoinBase == b.fCoinBase && a.nHeight == b.nHeight &&
               a.fPegOut == b.fPegOut;
    }
    friend bool operator!=(const Coin& a, const Coin& b) { return !(a == b); }
};

// Bytes an allocation of n bytes takes: 0 for 0, else n + 31 rounded down to
// a multiple of 16.
constexpr size_t AllocatedBytes(size_t n) { return n == 0 ? 0 : ((n + 31) & ~size_t{15}); }

// Never spendable, so never worth a coin: a first byte 0x6a (OP_RETURN), or
// more than 10000 bytes.
inline bool IsUnspendableScript(const CScript& script) {
    return (!script.empty() && script[0] == OP_RETURN) || script.size() > MAX_SCRIPT_BYTES;
}

// SipHash-2-4 of the 32-byte transaction id and the 32-bit index under two
// keys drawn (each below 2^64 - 1) when the hasher is made.
class SaltedOutPointHasher {
public:
    SaltedOutPointHasher();
    size_t operator()(const COutPoint& outpoint) const noexcept;

private:
    uint64_t m_k0;
    uint64_t m_k1;
};

#if defined(__GLIBCXX__)
// libstdc++ keeps each node's hash only for a hasher it takes for slow; for
// one it takes for fast, every probe of a bucket's chain and every rehash
// hashes the chain's outpoints again, SipHash each time. Kept, an outpoint
// is hashed once per look-up or insertion, and a growing cache rehashes
// without hashing.
template <>
struct std::__is_fast_hash<SaltedOutPointHasher> : std::false_type {};
#endif

struct CoinsCacheEntry {
    enum Flags : uint8_t {
        DIRTY = 1,
        FRESH = 2,
    };

    Coin coin;
    uint8_t flags{0};

    CoinsCacheEntry() = default;
    explicit CoinsCacheEntry(Coin&& coin_in) : coin(std::move(coin_in)) {}
};

// Where a cache's entries live: in a node pool when the cache has one (the
// chainstate's tip cache, and the caches that connect blocks onto it, which
// share its pool), else on the heap. Entries come and go by the coin while
// blocks connect; from the pool each is a slot taken or given back instead
// of a trip through malloc, and a flush that empties the tip cache gives the
// pool's chunks back to the system. Entries move between two maps as they
// are only when the maps' allocators are equal (the same pool, or none).
// The tip cache grows to hundreds of thousands of entries while blocks
// connect; its table grows without waiting on one node after another (see
// BucketChainMap).
using CCoinsMap =
    BucketChainMap<COutPoint, CoinsCacheEntry, SaltedOutPointHasher, std::equal_to<COutPoint>,
                   NodePoolAllocator<std::pair<const COutPoint, CoinsCacheEntry>>>;

// A record as a cursor's store holds it, copied out so that it can be
// decoded away from the cursor, on another thread while the cursor moves on.
struct CoinCursorRecord {
    std::string key;
    std::string value;
};

// A cursor over every coin of a view, in the order of the view's keys.
class CCoinsViewCursor {
public:
    explicit CCoinsViewCursor(const uint256& best_block) : hashBlock(best_block) {}
    virtual ~CCoinsViewCursor() = default;

    virtual bool CurrentOutPoint(COutPoint& outpoint) const = 0;
    virtual bool ReadCoin(Coin& coin) const = 0;
    // The current record's stored bytes (the buffers keep their capacity).
    virtual void CopyRecord(CoinCursorRecord& record) const = 0;
    // Copies up to `capacity` records into out[0], out[1], ..., advancing
    // past each, and returns how many; 0 once the walk is over.
    // `before_each` (when given) runs before each record is read and may
    // throw. A view may end the walk only at records that are not coins
    // by their key's first byte, leaving a record whose key does not decode
    // to DecodeRecord.
    virtual size_t CopyRecords(CoinCursorRecord* out, size_t capacity,
                               const std::function<void()>& before_each);
    // What CurrentOutPoint and ReadCoin give for a copied record: false
    // when it is no coin record or does not decode. Any thread may call it
    // while the cursor lives.
    virtual bool DecodeRecord(const CoinCursorRecord& record, COutPoint& outpoint,
                              Coin& coin) const = 0;
    // Bytes of the stored record.
    virtual unsigned int ValueSize() const = 0;
    virtual bool IsValid() const = 0;
    virtual void Advance() = 0;

    // The view's best block when the cursor was made.
    const uint256& GetBestBlock() const { return hashBlock; }

protected:
    uint256 hashBlock;
};

class CCoinsView {
public:
    CCoinsView() = default;
    CCoinsView(const CCoinsView&) = delete;
    CCoinsView& operator=(const CCoinsView&) = delete;

    // True only for an unspent coin, which is then copied into `coin`.
    virtual bool LookupCoin(const COutPoint& outpoint, Coin& coin) const;
    // Whether the referenced output (transparent or extension-block) is unspent.
    virtual bool HaveCoin(const OutputRef& ref) const;
    // The block whose state the view represents; null when unknown.
    virtual uint256 GetBestBlock() const;
    // Empty while the stored state is consistent; (new, old) while a write
    // from old to new is unfinished.
    virtual std::vector<uint256> ReadHeadBlocks() const;
    // Takes over the entries of a child cache (emptying `map` once they are
    // safely held here), its best block and its extension-block cache.
    // The base view takes nothing and returns false.
    virtual bool WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                                 const std::shared_ptr<mw::CoinsViewCache>& derived);
    // Null when the view cannot be walked.
    virtual std::unique_ptr<CCoinsViewCursor> NewCursor() const;

    virtual ~CCoinsView() = default;

    // Bytes the coins take in storage, estimated.
    virtual size_t ApproximateSize() const;
    // The extension-block coin view of the same layer, or null.
    virtual std::shared_ptr<mw::ICoinsView> MwebView() const;
    // True with the output of the unspent extension-block coin `output_id`.
    virtual bool MwebUTXO(const mw::Hash& output_id, Output& output) const;
};

// Forwards everything to a base view it does not own.
class CCoinsViewBacked : public CCoinsView {
public:
    explicit CCoinsViewBacked(CCoinsView* view) : base(view) {}

    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const OutputRef& ref) const override;
    uint256 GetBestBlock() const override;
    std::vector<uint256> ReadHeadBlocks() const override;
    bool WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                         const std::shared_ptr<mw::CoinsViewCache>& derived) override;
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    size_t ApproximateSize() const override;
    std::shared_ptr<mw::ICoinsView> MwebView() const override;
    bool MwebUTXO(const mw::Hash& output_id, Output& output) const override;

    virtual void SetBackingView(CCoinsView& view) { base = &view; }

protected:
    CCoinsView* base;
};

// Coins found in a view, read ahead of the lookups they answer.
using CoinsReadAhead = std::unordered_map<COutPoint, Coin, SaltedOutPointHasher>;

// Directly over the database view: a read that fails there (a
// std::runtime_error such as dbwrapper_error) runs the registered callbacks
// in order with the error's text, logs "Error reading from database: <what>" and ends the process
// at once with status 1 (no flush, no destructor: nothing more is written),
// since the node can no longer trust its coins. Other exceptions pass
// through.
class CCoinsViewErrorCatcher final : public CCoinsViewBacked {
public:
    explicit CCoinsViewErrorCatcher(CCoinsView* view) : CCoinsViewBacked(view) {}

    void AddReadErrorCallback(std::function<void(const std::string& what)> callback) {
        m_readErrorCallbacks.push_back(std::move(callback));
    }

    // Until set back to null, a lookup of a coin in `ahead` gives that coin
    // without reading the base: the caller makes sure the base holds the
    // same coins as when they were read. Other lookups read the base.
    void SetCoinsAhead(const CoinsReadAhead* ahead) { m_ahead = ahead; }

    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override;

private:
    std::vector<std::function<void(const std::string&)>> m_readErrorCallbacks;
    const CoinsReadAhead* m_ahead{nullptr};
};

class CCoinsViewCache : public CCoinsViewBacked {
public:
    // Output indexes CoinOfTxid probes: the most outputs a block can hold,
    // 4,000,000 / (4 * 9), 9 bytes being the smallest serialized output.
    static constexpr uint32_t TXID_PROBE_LIMIT = 111111;

    // Entries on the heap.
    explicit CCoinsViewCache(CCoinsView* view);
    // Entries in a node pool of the cache's own (a cache that lives long
    // and holds many coins: the chainstate's tip cache).
    struct OwnPool {};
    CCoinsViewCache(CCoinsView* view, OwnPool);
    // Over `parent` (its base), with its entries in the parent's pool and
    // hashed under the parent's keys, so that they move into the parent as
    // they are and an outpoint looked up in both is hashed once. A coin
    // the parent does not hold is read from below it without the parent
    // keeping a copy: this cache's entry carries it back on WriteToParent
    // if it changed (a block's spent coins), and a coin only looked at is
    // read from below again next time. The parent must outlive the cache
    // and be used on the same thread.
    struct ParentPool {};
    CCoinsViewCache(CCoinsViewCache* parent, ParentPool);
    // Over `view`, its entries hashed by `hasher` and allocated by
    // `allocator`: a short-lived cache made under another's keys draws no
    // keys of its own (two random draws, which a block's caches would pay
    // at every block).
    CCoinsViewCache(CCoinsView* view, const SaltedOutPointHasher& hasher,
                    const CCoinsMap::allocator_type& allocator);
    CCoinsViewCache(const CCoinsViewCache&) = delete;
    CCoinsViewCache& operator=(const CCoinsViewCache&) = delete;

    bool LookupCoin(const COutPoint& outpoint, Coin& coin) const override;
    bool HaveCoin(const OutputRef& ref) const override;
    // Asks the base while the cached best block is null (and keeps asking).
    uint256 GetBestBlock() const override;
    bool WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                         const std::shared_ptr<mw::CoinsViewCache>& derived) override;
    // Throws std::logic_error.
    std::unique_ptr<CCoinsViewCursor> NewCursor() const override;
    std::shared_ptr<mw::ICoinsView> MwebView() const override { return mwebCache; }
    // The same view, as the cache it is; null when the base has none.
    const std::shared_ptr<mw::CoinsViewCache>& MwebCache() const { return mwebCache; }
    bool MwebUTXO(const mw::Hash& output_id, Output& output) const override;
    // A new extension-block cache over the new base's view; changes of the
    // old one that were not flushed are dropped. Entries and best block stay.
    void SetBackingView(CCoinsView& view) override;

    // Spends the coin, moving it into `moveout` when given (undo data).
    // A FRESH entry is erased, any other left spent and DIRTY.
    // Returns: false when there is no coin.
    bool TakeCoin(const COutPoint& outpoint, Coin* moveout = nullptr);
    // The cached coin, or the shared spent coin. The reference lives until
    // the entry is erased.
    const Coin& CoinOrEmpty(const COutPoint& outpoint) const;
    // The first unspent coin among outputs 0 .. TXID_PROBE_LIMIT - 1 of the
    // transaction, or the shared spent coin.
    const Coin& CoinOfTxid(const uint256& txid) const;
    // Adds an unspent coin; a coin with an unspendable script is ignored.
    // Without possible_overwrite an unspent coin already here is refused
    // (std::logic_error) and a new entry is FRESH unless it was DIRTY.
    void PutCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite);
    // Whether this cache itself holds an unspent coin for the outpoint;
    // output ids: false. The base is not asked.
    bool IsOutPointCached(const OutputRef& ref) const;
    // Drops an entry with neither flag (loaded for a check only).
    void EvictIfClean(const OutputRef& ref);
    // Starts loading what look-ups here of the transactions' spent and
    // created outpoints will touch: each one's bucket and the first entry
    // in it. The loads of all overlap, where the look-ups would wait for
    // them one at a time. Changes nothing; a small cache is skipped.
    // Without `outputs`, the spent outpoints only (for a caller whose
    // look-ups of the created ones start their own loads).
    void PrefetchEntriesOf(std::span<const CTransactionRef> txs, bool outputs = true) const;
    // The same for look-ups of the given outpoints.
    void PrefetchEntriesOf(std::span<const COutPoint> outpoints) const;
    // Whether this cache itself holds an unspent coin for any output of
    // the transactions; the base is not asked. Each outpoint is hashed
    // once, and the look-ups of the next few dozen are started before one
    // waits for its own: a large block's outputs cost overlapping loads,
    // not one wait after another.
    bool HoldsUnspentOutputOf(std::span<const CTransactionRef> txs) const;
    // Makes room for `count` entries without growing the bucket array on
    // the way (an empty short-lived cache that will hold about so many).
    void ReserveEntries(size_t count) { cacheCoins.reserve(count); }
    // Writes every entry, the best block and the extension-block cache into
    // the base. On success the cache is empty but usable, with the same best
    // block and extension-block cache; on failure (false or a throw) the
    // entries the base did not take stay here.
    bool WriteToParent();
    void SetBestBlock(const uint256& block) { hashBlock = block; }
    size_t CachedCoinCount() const { return cacheCoins.size(); }
    // Bytes the cache holds: its entries, the bucket array and the scripts'
    // heap buffers (see the file comment). A cache with its own pool counts
    // the pool's chunks whole instead of its entries (what the system
    // gave it, used or not, the entries of caches sharing it included); a
    // cache in another's pool counts its entries by their slots.
    size_t MemoryUsage() const;
    // Rebuilds the empty map with new hash keys, returning its buckets.
    void ResetCacheMemory();
    // A coinbase: true at once. Otherwise every input reference (transparent
    // prevouts, then extension-block output ids) must be unspent.
    bool InputsAvailable(const CTransaction& tx) const;

    const CCoinsMap& Entries() const { return cacheCoins; }

private:
    // The entry, loaded from the base when needed; null when the base has
    // none. A spent coin loaded from the base makes a FRESH entry.
    CCoinsMap::iterator FetchCoin(const COutPoint& outpoint) const;
    // Starts the loads of the look-ups of up to 32 keys (see
    // PrefetchEntriesOf).
    void PrefetchKeys(const COutPoint* keys, size_t count) const;
    // PrefetchKeys, keeping each key's bucket and first entry there.
    void StartLookups(const COutPoint* keys, size_t count, size_t* buckets,
                      CCoinsMap::const_local_iterator* firsts) const;
    // LookupCoin without keeping what the base gives (for a child cache).
    bool LookupCoinPassingThrough(const COutPoint& outpoint, Coin& coin) const;
    void RecountMemory();
    // A spent child entry over the entry `here`: a FRESH one is erased, any
    // other takes the spent coin and is DIRTY.
    void MergeSpentEntry(CCoinsMap::iterator here, CoinsCacheEntry& child);

    mutable uint256 hashBlock;
    // Set by the ParentPool constructor: the base, as the cache it is.
    const CCoinsViewCache* m_parent{nullptr};
    // The entries' pool when it is this cache's own (see MemoryUsage);
    // declared before the entries, which go first.
    std::unique_ptr<NodePool> m_own_pool;
    mutable CCoinsMap cacheCoins;
    mutable size_t cachedCoinsMemory{0};
    std::shared_ptr<mw::CoinsViewCache> mwebCache;
};

// Adds every transparent output of `tx` at `height`: coinbase flag for a
// coinbase, peg-out flag for outputs after the first of an integrating
// transaction. With `check_for_overwrite` each output may overwrite only what
// the cache's HaveCoin reports; otherwise only a coinbase's outputs may.
// Extension-block outputs are the extension-block cache's (see tx_verify.h).
void AddTxOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height,
                         bool check_for_overwrite);

#endif  // TARNVALE_COINS_H
