/*
 * Implements the layered view of unspent coins: a view answers from its own data or asks the one
 * below, and CCoinsViewCache keeps coins and changes in a map until WriteToParent hands them down.
 * Look-ups go through FetchCoin, which copies a coin up on a miss. Two flags steer the write-back:
 * DIRTY marks an entry that differs from the view below, FRESH one whose coin the view below does
 * not hold unspent. The memory counter has to follow each change to a cached coin. MWEB outputs
 * take a separate path through mwebCache.
 */
#include <coins.h>
#include <hash.h>
#include <logging.h>
#include <random.h>

#include <cassert>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#if defined(__GLIBCXX__)
// With the hash stored in each node, libstdc++ need not call the hasher again for neighbouring
// nodes when it walks a bucket or grows the table. The trait is internal to that library, hence
// the guard around the check.
static_assert(std::__cache_default<COutPoint, SaltedOutPointHasher>::value,
              "coins maps keep their entries' hashes");
#endif

namespace {

// The coin every miss of CoinOrEmpty and CoinOfTxid refers to.
const Coin& EmptyCoin() {
    // One object that lives until the program ends, so references to it stay valid and callers can
    // test IsSpent without a null check.
    static const Coin empty;
    return empty;
}

}  // namespace

// Counts only what the script holds on the heap. The entry around the coin is counted in
// CCoinsViewCache::MemoryUsage.
size_t Coin::DynamicMemoryUsage() const { return AllocatedBytes(out.scriptPubKey.HeapBytes()); }

// Each hasher built this way draws its own keys, so two maps place the same outpoint differently.
// Copies keep the keys, which is how a child cache comes to hash like its parent.
SaltedOutPointHasher::SaltedOutPointHasher()
    : m_k0(RandomBelow(std::numeric_limits<uint64_t>::max())),
      m_k1(RandomBelow(std::numeric_limits<uint64_t>::max())) {}

size_t SaltedOutPointHasher::operator()(const COutPoint& outpoint) const noexcept {
    // A look-up hashes its outpoint in each map it probes and again where
    // it inserts; caches stacked under one key pair (see CCoinsViewCache's
    // parent constructor) then ask for the same hash in a row. The last
    // hash of this thread answers those.
    struct Last {
        // The keys belong to the stored answer: one thread may use hashers with different keys,
        // and the same outpoint hashes differently under each.
        uint64_t k0;
        uint64_t k1;
        COutPoint outpoint;
        size_t hash;
        // False until the first hash is stored, so the initial contents are never taken for an
        // answer.
        bool set;
    };
    // One slot per thread needs no lock and is shared by all hashers the thread uses.
    static thread_local Last last{};
    // The single integers are compared first; the 32-byte txid is read only when they all match.
    if (last.set && last.outpoint.n == outpoint.n && last.k0 == m_k0 && last.k1 == m_k1 &&
        last.outpoint.hash == outpoint.hash) {
        return last.hash;
    }
    const auto hash =
        static_cast<size_t>(SipHashOfUint256WithExtra(m_k0, m_k1, outpoint.hash, outpoint.n));
    last = Last{m_k0, m_k1, outpoint, hash, true};
    return hash;
}

// ---------------------------------------------------------------------------
// CCoinsView

bool CCoinsView::LookupCoin(const COutPoint&, Coin&) const { return false; }

// Works through the virtual LookupCoin and MwebView, so a view that overrides only those answers
// here too. A view without MWEB data says no to any MWEB output.
bool CCoinsView::HaveCoin(const OutputRef& ref) const {
    if (const mw::Hash* output_id = std::get_if<mw::Hash>(&ref)) {
        const std::shared_ptr<mw::ICoinsView> view = MwebView();
        return view && view->FindUTXOs(*output_id) != nullptr;
    }
    Coin coin;
    return LookupCoin(std::get<COutPoint>(ref), coin);
}

uint256 CCoinsView::GetBestBlock() const { return uint256(); }

std::vector<uint256> CCoinsView::ReadHeadBlocks() const { return {}; }

// The base view stores nothing and says so. On false, WriteToParent leaves its map and counter
// alone.
bool CCoinsView::WriteCoinsBatch(CCoinsMap&, const uint256&,
                                 const std::shared_ptr<mw::CoinsViewCache>&) {
    return false;
}

// Fewer records than `capacity` means that the cursor has reached its end: with room for 100 and
// 30 records left it returns 30. The callback runs before each copy, while the cursor still stands
// on the record about to be copied.
size_t CCoinsViewCursor::CopyRecords(CoinCursorRecord* out, size_t capacity,
                                     const std::function<void()>& before_each) {
    size_t copied = 0;
    while (copied < capacity && IsValid()) {
        if (before_each) before_each();
        CopyRecord(out[copied++]);
        Advance();
    }
    return copied;
}

std::unique_ptr<CCoinsViewCursor> CCoinsView::NewCursor() const { return nullptr; }

size_t CCoinsView::ApproximateSize() const { return 0; }

std::shared_ptr<mw::ICoinsView> CCoinsView::MwebView() const { return nullptr; }

bool CCoinsView::MwebUTXO(const mw::Hash&, Output&) const { return false; }

// ---------------------------------------------------------------------------
// CCoinsViewBacked

bool CCoinsViewBacked::LookupCoin(const COutPoint& outpoint, Coin& coin) const {
    return base->LookupCoin(outpoint, coin);
}
// Forwards to the view below and not to LookupCoin of this class, so a subclass that overrides
// only LookupCoin does not change this answer.
bool CCoinsViewBacked::HaveCoin(const OutputRef& ref) const { return base->HaveCoin(ref); }
uint256 CCoinsViewBacked::GetBestBlock() const { return base->GetBestBlock(); }
std::vector<uint256> CCoinsViewBacked::ReadHeadBlocks() const { return base->ReadHeadBlocks(); }
bool CCoinsViewBacked::WriteCoinsBatch(CCoinsMap& map, const uint256& hashBlock,
                                       const std::shared_ptr<mw::CoinsViewCache>& derived) {
    return base->WriteCoinsBatch(map, hashBlock, derived);
}
std::unique_ptr<CCoinsViewCursor> CCoinsViewBacked::NewCursor() const { return base->NewCursor(); }
size_t CCoinsViewBacked::ApproximateSize() const { return base->ApproximateSize(); }
std::shared_ptr<mw::ICoinsView> CCoinsViewBacked::MwebView() const { return base->MwebView(); }
bool CCoinsViewBacked::MwebUTXO(const mw::Hash& output_id, Output& output) const {
    return base->MwebUTXO(output_id, output);
}

// ---------------------------------------------------------------------------
// CCoinsViewErrorCatcher

bool CCoinsViewErrorCatcher::LookupCoin(const COutPoint& outpoint, Coin& coin) const {
    // Coins in this map answer without a read of the view below, and so never reach the error
    // handling.
    if (m_ahead != nullptr) {
        const auto found = m_ahead->find(outpoint);
        if (found != m_ahead->end()) {
            coin = found->second;
            return true;
        }
    }
    try {
        // Answering false on a failed read would claim that the coin does not exist, and a valid
        // spend would look invalid. So the error is not turned into an answer.
        return CCoinsViewBacked::LookupCoin(outpoint, coin);
    } catch (const std::runtime_error& e) {
        // The callbacks and the log line come before the exit because std::_Exit runs no
        // destructors or exit handlers: whatever is to be told has to be told here.
        for (const auto& callback : m_readErrorCallbacks) callback(e.what());
        LogPrintf("Error reading from database: %s\n", e.what());
        // Going on with coins we cannot read would risk a wrong chain state;
        // an orderly shutdown would flush what we have. The read may be in
        // the middle of a block's connection: nothing more is written.
        std::_Exit(EXIT_FAILURE);
    }
}

// ---------------------------------------------------------------------------
// CCoinsViewCache

CCoinsViewCache::CCoinsViewCache(CCoinsView* view)
    : CCoinsViewCache(view, SaltedOutPointHasher(), CCoinsMap::allocator_type()) {}

// The other constructors end up here. The MWEB cache exists only when the view below offers MWEB
// data; elsewhere in this class a null mwebCache means that such questions go straight to the
// base.
CCoinsViewCache::CCoinsViewCache(CCoinsView* view, const SaltedOutPointHasher& hasher,
                                 const CCoinsMap::allocator_type& allocator)
    : CCoinsViewBacked(view), cacheCoins(0, hasher, std::equal_to<COutPoint>(), allocator) {
    if (std::shared_ptr<mw::ICoinsView> mweb = base->MwebView()) {
        mwebCache = std::make_shared<mw::CoinsViewCache>(std::move(mweb));
    }
}

// The delegated constructor has already built a map without the pool, since the pool does not
// exist until the body runs. A second map on the pool's allocator then takes its place. The pool
// has to outlive the nodes it hands out.
CCoinsViewCache::CCoinsViewCache(CCoinsView* view, OwnPool) : CCoinsViewCache(view) {
    m_own_pool = std::make_unique<NodePool>();
    CCoinsMap pooled(0, SaltedOutPointHasher(), std::equal_to<COutPoint>(),
                     CCoinsMap::allocator_type(m_own_pool.get()));
    cacheCoins.swap(pooled);
}

// Sharing the parent's allocator lets WriteCoinsBatch move whole nodes up, and sharing its hasher
// lets the hash remembered per thread serve both maps. The parent and its pool have to outlive
// this cache.
CCoinsViewCache::CCoinsViewCache(CCoinsViewCache* parent, ParentPool)
    : CCoinsViewCache(static_cast<CCoinsView*>(parent), parent->cacheCoins.hash_function(),
                      parent->cacheCoins.get_allocator()) {
    m_parent = parent;
}

// Answers like LookupCoin but leaves this cache's map unchanged. A coin spent here gives false,
// and the view below is not asked, since it may still show the coin as unspent.
bool CCoinsViewCache::LookupCoinPassingThrough(const COutPoint& outpoint, Coin& coin) const {
    const auto it = cacheCoins.find(outpoint);
    if (it == cacheCoins.end()) return base->LookupCoin(outpoint, coin);
    coin = it->second.coin;
    return !coin.IsSpent();
}

// Finds the entry or copies it up from below; being const, it still fills the map. The end
// iterator means that no view has the coin. An entry found may be spent, so callers have to check
// that themselves. Misses are not remembered: asking again goes down again.
CCoinsMap::iterator CCoinsViewCache::FetchCoin(const COutPoint& outpoint) const {
    auto it = cacheCoins.find(outpoint);
    if (it != cacheCoins.end()) return it;
    Coin coin;
    // Kept in the parent too, a block's spent coin would cost a second
    // entry (and the parent's growth) only to be overwritten by ours.
    const bool found = m_parent != nullptr ? m_parent->LookupCoinPassingThrough(outpoint, coin)
                                           : base->LookupCoin(outpoint, coin);
    if (!found) return cacheCoins.end();
    it = cacheCoins.emplace(outpoint, CoinsCacheEntry(std::move(coin))).first;
    // A coin the view below already reports as spent need not be deleted there, so the entry may
    // be dropped without a trace once it is spent here.
    if (it->second.coin.IsSpent()) it->second.flags = CoinsCacheEntry::FRESH;
    cachedCoinsMemory += it->second.coin.DynamicMemoryUsage();
    return it;
}

// Copies the coin out even when it is spent; the return value tells the two cases apart.
bool CCoinsViewCache::LookupCoin(const COutPoint& outpoint, Coin& coin) const {
    auto it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return false;
    coin = it->second.coin;
    return !coin.IsSpent();
}

bool CCoinsViewCache::HaveCoin(const OutputRef& ref) const {
    if (const mw::Hash* output_id = std::get_if<mw::Hash>(&ref)) {
        if (mwebCache) {
            // What this cache knows comes first: an output spent here is still unspent in the
            // base, so asking the base would bring it back.
            if (mwebCache->HasUTXOInCache(*output_id)) return true;
            if (mwebCache->IsSpentInCache(*output_id)) return false;
        }
        return base->HaveCoin(ref);
    }
    auto it = FetchCoin(std::get<COutPoint>(ref));
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

bool CCoinsViewCache::MwebUTXO(const mw::Hash& output_id, Output& output) const {
    if (mwebCache) {
        if (mwebCache->HasUTXOInCache(output_id)) {
            // The cache has just said that it holds the output, so a null result would mean that
            // its two answers disagree.
            const UTXO::CPtr utxo = mwebCache->FindUTXOs(output_id);
            assert(utxo != nullptr);
            output = utxo->GetOutput();
            return true;
        }
        if (mwebCache->IsSpentInCache(output_id)) return false;
    }
    return base->MwebUTXO(output_id, output);
}

// A null hash stands for "not asked yet"; the base's answer is kept, so later changes below are
// not seen here. If the base answers null, it is asked again next time.
uint256 CCoinsViewCache::GetBestBlock() const {
    if (hashBlock.IsNull()) hashBlock = base->GetBestBlock();
    return hashBlock;
}

// The parent pointer is cleared because FetchCoin prefers it to `base` and would go on reading the
// old view. The MWEB cache is built anew over the new view, which drops what the old one held; the
// coin entries and hashBlock stay as they are.
void CCoinsViewCache::SetBackingView(CCoinsView& view) {
    base = &view;
    m_parent = nullptr;
    std::shared_ptr<mw::ICoinsView> mweb = base->MwebView();
    mwebCache = mweb ? std::make_shared<mw::CoinsViewCache>(std::move(mweb)) : nullptr;
}

// Spends a coin. True means that an entry was found, which includes one already spent; `moveout`
// then receives a spent coin.
bool CCoinsViewCache::TakeCoin(const COutPoint& outpoint, Coin* moveout) {
    auto it = FetchCoin(outpoint);
    if (it == cacheCoins.end()) return false;
    // Subtracted before the move, which can empty the script and so change what the coin reports.
    cachedCoinsMemory -= it->second.coin.DynamicMemoryUsage();
    if (moveout) *moveout = std::move(it->second.coin);
    // With a FRESH entry the view below has nothing to delete, so the entry can vanish. Otherwise
    // a spent DIRTY entry stays behind: it hides the coin below and carries the deletion down at
    // the next write.
    if (it->second.flags & CoinsCacheEntry::FRESH) {
        cacheCoins.erase_only(it);
    } else {
        it->second.flags |= CoinsCacheEntry::DIRTY;
        it->second.coin.Clear();
    }
    return true;
}

// The reference points into the map: it survives growth of the table but not the removal of the
// entry, and spending the coin changes it in place.
const Coin& CCoinsViewCache::CoinOrEmpty(const COutPoint& outpoint) const {
    auto it = FetchCoin(outpoint);
    return it == cacheCoins.end() ? EmptyCoin() : it->second.coin;
}

// Tries the output indexes from 0 and returns the first unspent coin, not the one a caller may
// have in mind. For an unknown txid each index goes down to the view below, so a miss is the
// slowest case.
const Coin& CCoinsViewCache::CoinOfTxid(const uint256& txid) const {
    for (uint32_t n = 0; n < TXID_PROBE_LIMIT; ++n) {
        const Coin& coin = CoinOrEmpty(COutPoint(txid, n));
        if (!coin.IsSpent()) return coin;
    }
    return EmptyCoin();
}

// Adds an unspent coin without reading the view below, which is why the caller has to say whether
// one may exist there. Outputs that can never be spent are dropped silently, so a later look-up
// does not find them.
void CCoinsViewCache::PutCoin(const COutPoint& outpoint, Coin&& coin, bool possible_overwrite) {
    assert(!coin.IsSpent());
    if (IsUnspendableScript(coin.out.scriptPubKey)) return;
    auto [it, inserted] = cacheCoins.try_emplace(outpoint);
    if (!inserted) {
        // A spent entry may be replaced in any case: that is an output created again after being
        // spent here, for instance when a block is undone and another connected.
        if (!possible_overwrite && !it->second.coin.IsSpent()) {
            throw std::logic_error(
                "Attempted to overwrite an unspent coin (when possible_overwrite is false)");
        }
        cachedCoinsMemory -= it->second.coin.DynamicMemoryUsage();
    }
    // Without possible_overwrite the caller knows no unspent coin exists
    // below, unless this cache spent one it has not written back yet.
    const bool fresh = !possible_overwrite && !(it->second.flags & CoinsCacheEntry::DIRTY);
    it->second.coin = std::move(coin);
    // Take a coin that exists below and was spent here: its entry is DIRTY and not FRESH. Put
    // back, it must stay so. Marked FRESH, the next spend would erase the entry, and the view
    // below would keep the coin as unspent.
    it->second.flags |= CoinsCacheEntry::DIRTY | (fresh ? CoinsCacheEntry::FRESH : 0);
    cachedCoinsMemory += it->second.coin.DynamicMemoryUsage();
}

// Looks only at this map and loads nothing, unlike HaveCoin. MWEB outputs are not in the map and
// give false.
bool CCoinsViewCache::IsOutPointCached(const OutputRef& ref) const {
    const COutPoint* outpoint = std::get_if<COutPoint>(&ref);
    if (!outpoint) return false;
    auto it = cacheCoins.find(*outpoint);
    return it != cacheCoins.end() && !it->second.coin.IsSpent();
}

// Only an entry without flags is a plain copy of what lies below and can be loaded again. Dropping
// a DIRTY one would lose a change.
void CCoinsViewCache::EvictIfClean(const OutputRef& ref) {
    const COutPoint* outpoint = std::get_if<COutPoint>(&ref);
    if (!outpoint) return;
    auto it = cacheCoins.find(*outpoint);
    if (it != cacheCoins.end() && it->second.flags == 0) {
        cachedCoinsMemory -= it->second.coin.DynamicMemoryUsage();
        cacheCoins.erase_only(it);
    }
}

namespace {

// Below this a cache's table and entries stay in the processor's caches.
constexpr size_t PREFETCH_MIN_ENTRIES = 4096;
// Also the length of the stack arrays below, so no call may pass more keys than this to
// PrefetchKeys.
constexpr size_t PREFETCH_CHUNK = 32;

}  // namespace

void CCoinsViewCache::PrefetchKeys(const COutPoint* keys, size_t count) const {
    size_t buckets[PREFETCH_CHUNK];
    CCoinsMap::const_local_iterator firsts[PREFETCH_CHUNK];
    StartLookups(keys, count, buckets, firsts);
}

// Three passes: hash each key to its bucket, read each bucket's first node pointer, then prefetch
// those nodes. Both output arrays need room for `count` items. The iterators stay usable only
// while the map is not changed.
void CCoinsViewCache::StartLookups(const COutPoint* keys, size_t count, size_t* buckets,
                                   CCoinsMap::const_local_iterator* firsts) const {
    for (size_t i = 0; i < count; ++i) buckets[i] = cacheCoins.bucket(keys[i]);
    // No load here waits for another: the processor keeps many of them in
    // flight.
    for (size_t i = 0; i < count; ++i) firsts[i] = cacheCoins.cbegin(buckets[i]);
    for (size_t i = 0; i < count; ++i) CCoinsMap::prefetch(firsts[i]);
}

// Only a hint to the processor: no entry is added and no answer depends on it. Keys go out in full
// chunks and the rest at the end, so 70 keys make calls with 32, 32 and 6.
void CCoinsViewCache::PrefetchEntriesOf(std::span<const CTransactionRef> txs, bool outputs) const {
    if (cacheCoins.size() < PREFETCH_MIN_ENTRIES) return;
    COutPoint keys[PREFETCH_CHUNK];
    size_t count = 0;
    const auto add = [&](const COutPoint& key) {
        keys[count++] = key;
        if (count == PREFETCH_CHUNK) {
            PrefetchKeys(keys, count);
            count = 0;
        }
    };
    for (const CTransactionRef& tx : txs) {
        // A coinbase's input names no existing coin, so there is nothing to load for it.
        if (!tx->IsCoinBase()) {
            for (const CTxIn& in : tx->vin) add(in.prevout);
        }
        if (!outputs) continue;
        for (uint32_t o = 0; o < tx->vout.size(); ++o) add(COutPoint(tx->GetHash(), o));
    }
    PrefetchKeys(keys, count);
}

void CCoinsViewCache::PrefetchEntriesOf(std::span<const COutPoint> outpoints) const {
    if (cacheCoins.size() < PREFETCH_MIN_ENTRIES) return;
    for (size_t i = 0; i < outpoints.size(); i += PREFETCH_CHUNK) {
        PrefetchKeys(outpoints.data() + i, std::min(PREFETCH_CHUNK, outpoints.size() - i));
    }
}

// Asks only this cache and never the view below, so false does not rule out an unspent output
// further down.
bool CCoinsViewCache::HoldsUnspentOutputOf(std::span<const CTransactionRef> txs) const {
    if (cacheCoins.empty()) return false;
    // Two chunks of keys: the next one's loads run while this one's
    // buckets are walked.
    struct Chunk {
        COutPoint keys[PREFETCH_CHUNK];
        size_t buckets[PREFETCH_CHUNK];
        CCoinsMap::const_local_iterator firsts[PREFETCH_CHUNK];
        size_t count = 0;
    };
    Chunk chunks[2];
    size_t tx = 0;
    uint32_t out = 0;
    // `tx` and `out` keep the position between calls, so each chunk goes on where the last one
    // stopped, even in the middle of a transaction. A transaction without outputs is stepped over.
    const auto fill = [&](Chunk& chunk) {
        chunk.count = 0;
        while (chunk.count < PREFETCH_CHUNK && tx < txs.size()) {
            if (out == txs[tx]->vout.size()) {
                ++tx;
                out = 0;
                continue;
            }
            chunk.keys[chunk.count++] = COutPoint(txs[tx]->GetHash(), out++);
        }
        StartLookups(chunk.keys, chunk.count, chunk.buckets, chunk.firsts);
    };
    fill(chunks[0]);
    // The two chunks swap roles each round. A chunk comes out empty only when all transactions are
    // used up, and that ends the loop.
    for (size_t c = 0; chunks[c].count > 0; c ^= 1) {
        fill(chunks[c ^ 1]);
        const Chunk& chunk = chunks[c];
        for (size_t i = 0; i < chunk.count; ++i) {
            // The bucket's walk: what find does, from the hash taken above.
            const auto end = cacheCoins.cend(chunk.buckets[i]);
            for (auto it = chunk.firsts[i]; it != end; ++it) {
                if (it->first == chunk.keys[i]) {
                    if (!it->second.coin.IsSpent()) return true;
                    // A key occurs once in the map, so after a spent match the rest of the bucket
                    // cannot hold another.
                    break;
                }
            }
        }
    }
    return false;
}

// Merges a child cache's changes into this one and takes entries out of `map` as it goes. A new
// outpoint is taken over with its flags, a known one updated in place. If an exception ends it
// halfway, the entries already merged are here and the others still in `map`.
bool CCoinsViewCache::WriteCoinsBatch(CCoinsMap& map, const uint256& block_hash,
                                      const std::shared_ptr<mw::CoinsViewCache>& derived) {
    // Most entries are new here (a block's created coins): their nodes move
    // across whole, with one lookup and no allocation, when both maps take
    // them from the same place. Otherwise each is moved into a node of ours.
    const bool same_nodes = map.get_allocator() == cacheCoins.get_allocator();
    if (cacheCoins.size() >= PREFETCH_MIN_ENTRIES) {
        // Each entry below probes this table: their loads overlap when
        // all are started before the first probe.
        COutPoint keys[PREFETCH_CHUNK];
        size_t count = 0;
        for (const auto& [outpoint, entry] : map) {
            // The merge below drops clean entries without a look-up, so loading their buckets
            // would be wasted.
            if (!(entry.flags & CoinsCacheEntry::DIRTY)) continue;
            keys[count++] = outpoint;
            if (count == PREFETCH_CHUNK) {
                PrefetchKeys(keys, count);
                count = 0;
            }
        }
        PrefetchKeys(keys, count);
    }
    for (auto it = map.begin(); it != map.end();) {
        // An unchanged entry is only the child's copy of a coin it read, so there is nothing to
        // merge.
        if (!(it->second.flags & CoinsCacheEntry::DIRTY)) {
            it = map.erase(it);
            continue;
        }
        const bool child_fresh = it->second.flags & CoinsCacheEntry::FRESH;
        const bool child_spent = it->second.coin.IsSpent();
        // For example, a coin created and spent within one block, with no entry here, leaves no
        // trace at all.
        if (child_fresh && child_spent) {
            // Created and spent below: nothing to add; a spent coin here is
            // dropped or overwritten as below.
            auto here = cacheCoins.find(it->first);
            if (here != cacheCoins.end()) {
                // FRESH promised that no unspent coin existed here. Going on would lose or replace
                // a live coin, so the broken promise is an error.
                if (!here->second.coin.IsSpent()) {
                    throw std::logic_error(
                        "FRESH flag misapplied to coin that exists in parent cache");
                }
                MergeSpentEntry(here, it->second);
            }
            it = map.erase(it);
            continue;
        }
        if (!same_nodes) {
            auto [here, inserted] = cacheCoins.try_emplace(it->first);
            if (inserted) {
                here->second.coin = std::move(it->second.coin);
                // FRESH is passed on only from the child. A change to a coin this cache has never
                // loaded says nothing about the view below, so without the child's flag the entry
                // has to count as existing there.
                here->second.flags =
                    CoinsCacheEntry::DIRTY | (child_fresh ? CoinsCacheEntry::FRESH : 0);
                cachedCoinsMemory += here->second.coin.DynamicMemoryUsage();
                it = map.erase(it);
                continue;
            }
            if (child_fresh && !here->second.coin.IsSpent()) {
                throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
            }
            if (child_spent) {
                MergeSpentEntry(here, it->second);
            } else {
                cachedCoinsMemory -= here->second.coin.DynamicMemoryUsage();
                here->second.coin = std::move(it->second.coin);
                cachedCoinsMemory += here->second.coin.DynamicMemoryUsage();
                // Only DIRTY is added. If the entry here was FRESH it stays so, because the view
                // below still lacks the coin.
                here->second.flags |= CoinsCacheEntry::DIRTY;
            }
            it = map.erase(it);
            continue;
        }
        // Taken before extract, which makes `it` unusable for stepping on but leaves iterators to
        // the other entries valid.
        const auto next = std::next(it);
        auto node = map.extract(it);
        // Kept because the flags are rewritten for their place in this map before it is known
        // whether the node goes in. If the outpoint exists here already, the node comes back and
        // gets its old flags again.
        const uint8_t child_flags = node.mapped().flags;
        node.mapped().flags = CoinsCacheEntry::DIRTY | (child_fresh ? CoinsCacheEntry::FRESH : 0);
        auto inserted = cacheCoins.insert(std::move(node));
        if (inserted.inserted) {
            cachedCoinsMemory += inserted.position->second.coin.DynamicMemoryUsage();
            it = next;
            continue;
        }
        auto here = inserted.position;
        CoinsCacheEntry& child = inserted.node.mapped();
        child.flags = child_flags;
        if (child_fresh && !here->second.coin.IsSpent()) {
            // The entry stays in the child, as the ones after it do.
            map.insert(std::move(inserted.node));
            throw std::logic_error("FRESH flag misapplied to coin that exists in parent cache");
        }
        if (child_spent) {
            MergeSpentEntry(here, child);
        } else {
            cachedCoinsMemory -= here->second.coin.DynamicMemoryUsage();
            here->second.coin = std::move(child.coin);
            cachedCoinsMemory += here->second.coin.DynamicMemoryUsage();
            here->second.flags |= CoinsCacheEntry::DIRTY;
        }
        it = next;
    }
    // The block hash is set last, after coins and MWEB changes are merged, so an exception on the
    // way leaves the old hash in place.
    if (derived) derived->Flush(nullptr);
    hashBlock = block_hash;
    return true;
}

// Applies a spend to an entry that exists here. If it is FRESH, nothing below knows the coin and
// the entry goes. Otherwise the spent coin replaces it and is marked DIRTY, so that the deletion
// travels on. The iterator must not be used after the call.
void CCoinsViewCache::MergeSpentEntry(CCoinsMap::iterator here, CoinsCacheEntry& child) {
    cachedCoinsMemory -= here->second.coin.DynamicMemoryUsage();
    if (here->second.flags & CoinsCacheEntry::FRESH) {
        cacheCoins.erase_only(here);
    } else {
        here->second.coin = std::move(child.coin);
        cachedCoinsMemory += here->second.coin.DynamicMemoryUsage();
        here->second.flags |= CoinsCacheEntry::DIRTY;
    }
}

// Passing the base's cursor on, as CCoinsViewBacked does, would show the coins below without the
// changes held here.
std::unique_ptr<CCoinsViewCursor> CCoinsViewCache::NewCursor() const {
    throw std::logic_error("CCoinsViewCache cursor iteration not supported.");
}

void CCoinsViewCache::RecountMemory() {
    cachedCoinsMemory = 0;
    for (const auto& [outpoint, entry] : cacheCoins) {
        cachedCoinsMemory += entry.coin.DynamicMemoryUsage();
    }
}

// On success the map is empty and hashBlock is kept, so the cache can be used on.
bool CCoinsViewCache::WriteToParent() {
    bool written;
    try {
        written = base->WriteCoinsBatch(cacheCoins, hashBlock, mwebCache);
    } catch (...) {
        // The view below may have taken some entries before it threw, so the counter no longer
        // fits the map. It is recounted from what is left, which can then still be used.
        RecountMemory();
        throw;
    }
    if (!written) return false;
    cacheCoins.clear();
    cachedCoinsMemory = 0;
    return true;
}

// An estimate in three parts: entries, bucket array and script memory. With 1000 entries and no
// pool the first part is 128000 bytes.
size_t CCoinsViewCache::MemoryUsage() const {
    const NodePool* const pool = cacheCoins.get_allocator().Pool();
    size_t entries;
    if (!pool) {
        entries = cacheCoins.size() * 128;
    } else if (pool == m_own_pool.get()) {
        // The cache's own pool is charged by whole chunks, used or not.
        entries = pool->ChunkCount() * NodePool::CHUNK_BYTES;
    } else {
        // The pool belongs to another cache, so only the slots of this cache's entries are charged
        // here.
        entries = cacheCoins.size() * pool->SlotSize();
    }
    return entries + AllocatedBytes(8 * cacheCoins.bucket_count()) + cachedCoinsMemory;
}

// Clearing a map keeps its bucket array; swapping in a new one frees it. The allocator is kept and
// the hash keys are new, which is possible only because no entry has to be placed again.
void CCoinsViewCache::ResetCacheMemory() {
    assert(cacheCoins.size() == 0);
    CCoinsMap fresh(0, SaltedOutPointHasher(), std::equal_to<COutPoint>(),
                    cacheCoins.get_allocator());
    cacheCoins.swap(fresh);
}

// Stops at the first input that is missing or spent. A coinbase spends no coin and passes at once.
// The look-ups copy the coins found into this cache.
bool CCoinsViewCache::InputsAvailable(const CTransaction& tx) const {
    if (tx.IsCoinBase()) return true;
    // In the order of ListInputRefs, without copying the transparent inputs
    // (their scripts and witnesses) as it does.
    for (const CTxIn& in : tx.vin) {
        if (!HaveCoin(OutputRef(std::in_place_index<0>, in.prevout))) return false;
    }
    if (!tx.m_mwebTx) return true;
    for (const TxInputRef& input : tx.ListInputRefs()) {
        // Transparent inputs are in this list too, but were checked above.
        if (input.IsMWEB() && !HaveCoin(input.SpentOutputRef())) return false;
    }
    return true;
}

// Overwriting has to be allowed for coinbases even without the check, because two coinbase
// transactions can share a txid. With the check, each output is looked up first and the flag tells
// what was found.
void AddTxOutputsToCache(CCoinsViewCache& cache, const CTransaction& tx, int height,
                         bool check_for_overwrite) {
    const bool coinbase = tx.IsCoinBase();
    const uint256& txid = tx.GetHash();
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const COutPoint outpoint(txid, i);
        const bool overwrite = check_for_overwrite ? cache.HaveCoin(OutputRef(outpoint)) : coinbase;
        // Output 0 of a HogEx transaction is not marked as a pegout: with three outputs, 1 and 2
        // are.
        const bool pegout = i > 0 && tx.m_isHogEx;
        cache.PutCoin(outpoint, Coin(tx.vout[i], height, coinbase, pegout), overwrite);
    }
}
