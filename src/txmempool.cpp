/*
 * Keeps unconfirmed transactions in one container with several orders, where an entry carries
 * running totals of size, fee and count over its pooled ancestors and descendants. Adding an entry
 * records what it spends and creates, links it to its pooled parents and then pushes its totals to
 * its ancestors. Removal undoes this in stages: totals and links first, erasure last. Two spend
 * namespaces run side by side, ordinary outpoints and extension-block output ids, both wrapped in
 * OutputRef. Block connection, reorganisation, expiry and memory trimming all end in
 * RemoveEntrySet, and a coins view at the end exposes pooled outputs as if they were coins.
 */
#include <consensus/tx_verify.h>
#include <consensus/validation.h>
#include <core_memusage.h>
#include <logging.h>
#include <policy/fees.h>
#include <policy/policy.h>
#include <random.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <util/moneystr.h>
#include <util/time.h>
#include <validation.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <list>
#include <unordered_set>

namespace {

// Bookkeeping bytes the memory estimate charges per element of each map.
constexpr uint64_t ENTRY_USAGE = 432;
constexpr uint64_t NEXT_TX_USAGE = 112;
constexpr uint64_t MAP_ENTRY_USAGE = 96;
constexpr uint64_t LINK_USAGE = 64;
constexpr uint64_t WTXID_PAIR_USAGE = 40;
// The shared allocation of a transaction beside its own heap memory.
constexpr uint64_t SHARED_TX_USAGE = 208;
constexpr uint64_t QUEUED_TX_USAGE = 80;

// Rolling minimum fee.
constexpr double ROLLING_FEE_HALFLIFE = 60 * 60 * 12;
// In seconds. RollingMinimumFeeRate leaves the stored rate untouched until more than this has
// passed since the last update, so frequent callers don't recompute the power each time.
constexpr int64_t ROLLING_FEE_MIN_DECAY_INTERVAL = 10;

// Copies as many bytes as a uint256 holds, so an extension id can go through hashers and sets that
// take a uint256. The bytes keep their order, and equal ids stay equal.
uint256 ToUint256(const mw::Hash& id) {
    uint256 out;
    std::memcpy(out.data(), id.data(), out.size());
    return out;
}

// The output ids of a transaction's extension-block outputs, ascending.
std::set<mw::Hash> CollectMwebOutputIds(const CTransaction& tx) {
    // The set both sorts and removes duplicates. A transaction without an extension part gives an
    // empty set, so callers can loop over the result without testing m_mwebTx first.
    std::set<mw::Hash> ids;
    if (tx.m_mwebTx) {
        for (const Output& output : tx.m_mwebTx->GetOutputs()) ids.insert(output.GetOutputID());
    }
    return ids;
}

// The extension-block output ids a transaction spends, ascending.
std::set<mw::Hash> CollectMwebSpentIds(const CTransaction& tx) {
    std::set<mw::Hash> ids;
    if (tx.m_mwebTx) {
        for (const Input& input : tx.m_mwebTx->GetInputs()) ids.insert(input.GetOutputID());
    }
    return ids;
}

// Calls f with the OutputRef of every generic input, in the order of
// CTransaction::ListInputRefs, without copying the inputs.
template <typename F>
void ForEachSpentRef(const CTransaction& tx, F f) {
    // Index 0 of an OutputRef is an ordinary outpoint and index 1 an extension-block output id.
    // The index is named explicitly at each construction, and every lookup in mapNextTx depends on
    // using the same one.
    for (const CTxIn& in : tx.vin) f(OutputRef(std::in_place_index<0>, in.prevout));
    if (tx.m_mwebTx) {
        for (const mw::Hash& id : CollectMwebSpentIds(tx)) f(OutputRef(std::in_place_index<1>, id));
    }
}

// Likewise for every generic output, as CTransaction::ListOutputRefs.
template <typename F>
void ForEachCreatedRef(const CTransaction& tx, F f) {
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        f(OutputRef(std::in_place_index<0>, COutPoint(tx.GetHash(), i)));
    }
    if (tx.m_mwebTx) {
        for (const mw::Hash& id : CollectMwebOutputIds(tx))
            f(OutputRef(std::in_place_index<1>, id));
    }
}

// Passes the plain fee rather than the modified one, so a priority given through
// PrioritiseTransaction does not reach the estimator as if it had been paid.
FeeEstimatorTx EstimatorFacts(const MemPoolEntry& entry) {
    return FeeEstimatorTx{entry.GetTx().GetHash(), entry.GetHeight(), entry.GetFee(),
                          static_cast<uint64_t>(entry.GetTxSize()), entry.GetMwebWeight()};
}

// Keeps an accumulated delta inside the money range. With a at MAX_MONEY and b at 5 the result
// stays MAX_MONEY, so the change really applied can be smaller than b, and PrioritiseTransaction
// has to measure it.
CAmount SaturatingDeltaSum(CAmount a, CAmount b) {
    // Both lie within the money range, so the sum cannot overflow.
    return std::clamp<CAmount>(a + b, -MAX_MONEY, MAX_MONEY);
}

}  // namespace

// ---------------------------------------------------------------------------
// Hashers and orders

size_t SaltedOutputRefHasher::operator()(const OutputRef& ref) const {
    if (ref.index() == 0) {
        const COutPoint& outpoint = std::get<0>(ref);
        return m_hasher(outpoint.hash, outpoint.n);
    }
    return m_hasher(ToUint256(std::get<1>(ref)));
}

size_t SaltedMwebIdHasher::operator()(const mw::Hash& id) const { return m_hasher(ToUint256(id)); }

// Compares addresses, not txids: two entries are the same only if they are the same object in the
// container. The scan is linear in the number of links.
size_t EntryLinks::count(const MemPoolEntry& e) const {
    for (const EntryRef& ref : m_refs) {
        if (&ref.get() == &e) return 1;
    }
    return 0;
}

// Keeps the links sorted by txid without duplicates. The return value tells LinkParent and
// LinkChild whether a link was really added, and so whether its memory is to be charged.
// CheckConsistencyAt also depends on the order when it compares links with an entry set position
// by position.
bool EntryLinks::insert(const MemPoolEntry& e) {
    if (count(e)) return false;
    const auto at =
        std::lower_bound(m_refs.begin(), m_refs.end(), EntryRef(e), CompareEntryByTxid());
    m_refs.insert(at, EntryRef(e));
    return true;
}

// Returns 1 if a link was removed and 0 if there was none, so a repeated unlink does not take its
// memory off the total twice.
size_t EntryLinks::erase(const MemPoolEntry& e) {
    for (auto it = m_refs.begin(); it != m_refs.end(); ++it) {
        if (&it->get() == &e) {
            m_refs.erase(it);
            return 1;
        }
    }
    return 0;
}

bool CompareEntryByTxid::operator()(const std::reference_wrapper<const MemPoolEntry>& a,
                                    const std::reference_wrapper<const MemPoolEntry>& b) const {
    return a.get().GetTx().GetHash() < b.get().GetTx().GetHash();
}

namespace {

// A rate as the pair the cross products compare.
//
// A fee over a size of 0 (an extension-only transaction without peg-outs)
// reads as an infinite rate of the fee's sign, and 0 over 0 as the rate 0.
// Cross products alone would find every size-0 entry equal to every other,
// whatever the signs of their fees, which is no consistent order: the
// container's trees would then be sorted wrongly.
struct Rate {
    // Doubles keep the cross products from overflowing: a fee of 10^15 times a size of 10^6 is
    // 10^21, far beyond a signed 64-bit integer. The price is rounding in very large products.
    double fee;
    double size;
    // -1 and 1 for the infinite rates, 0 for a finite one.
    int infinite;

    Rate(CAmount fee_in, uint64_t size_in)
        : fee(static_cast<double>(fee_in)), size(static_cast<double>(size_in)), infinite(0) {
        // Size becomes 1 to keep the pair usable. A fee of -5 over 0 gives infinite = -1, while 0
        // over 0 becomes the finite rate 0 over 1 and compares equal to any other zero fee.
        if (size == 0) {
            infinite = fee > 0 ? 1 : fee < 0 ? -1 : 0;
            size = 1;
        }
    }
    // -1, 0 or 1 as this rate is below, equal to or above the other.
    int Compare(const Rate& other) const {
        // Decides every comparison that involves exactly one infinite rate, or two of opposite
        // sign. Two infinite rates of the same sign are equal, however far apart their fees are.
        if (infinite != other.infinite) return infinite < other.infinite ? -1 : 1;
        if (infinite != 0) return 0;
        // Compares without dividing. For 300 over 200 against 100 over 100, f1 is 300 * 100 =
        // 30000 and f2 is 200 * 100 = 20000, so the first rate is the higher one.
        const double f1 = fee * other.size;
        const double f2 = size * other.fee;
        return f1 < f2 ? -1 : f1 > f2 ? 1 : 0;
    }
};

// Uses the modified fee, so prioritisation moves an entry in the descendant and ancestor orders.
// CompareByScore deliberately differs in reading the plain fee.
Rate OwnRate(const MemPoolEntry& e) {
    return Rate(e.GetModifiedFee(), static_cast<uint64_t>(e.GetTxSize()));
}

// The higher of an entry's own rate and its descendant package's.
Rate DescendantScore(const MemPoolEntry& e) {
    const Rate own = OwnRate(e);
    const Rate package(e.GetModFeesWithDescendants(), e.GetSizeWithDescendants());
    // A well-paying child lifts its parent. A parent of fee 100 and size 100 with a child of fee
    // 900 and size 100 has the package 1000 over 200, a rate of 5 instead of its own 1, and is
    // kept as long as that.
    return own.Compare(package) < 0 ? package : own;
}

// The lower of an entry's own rate and its ancestor package's.
Rate AncestorScore(const MemPoolEntry& e) {
    const Rate own = OwnRate(e);
    const Rate package(e.GetModFeesWithAncestors(), e.GetSizeWithAncestors());
    // A cheap parent holds its child down. The child of fee 900 and size 100 has a rate of 9
    // alone, but 1000 over 200 with its parent, so it sorts at 5.
    return own.Compare(package) > 0 ? package : own;
}

}  // namespace

// Sorts the lowest score first, which is why TrimToMemoryLimit can evict from begin(). On a tie
// the entry with the later time comes first, so the newer one goes before the older.
bool CompareByDescendantScore::operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
    const int order = DescendantScore(a).Compare(DescendantScore(b));
    if (order == 0) return a.GetTime() > b.GetTime();
    return order < 0;
}

// Sorts the highest score first, the reverse of the descendant order. The txid settles ties, so
// the order of equal scores does not depend on when entries arrived.
bool CompareByAncestorScore::operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
    const int order = AncestorScore(a).Compare(AncestorScore(b));
    if (order == 0) return a.GetTx().GetHash() < b.GetTx().GetHash();
    return order > 0;
}

// Ranks by an entry's own plain fee and size, highest first, without looking at relatives or fee
// deltas. Equal rates fall back to the larger txid first.
bool CompareByScore::operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
    const int order = Rate(a.GetFee(), static_cast<uint64_t>(a.GetTxSize()))
                          .Compare(Rate(b.GetFee(), static_cast<uint64_t>(b.GetTxSize())));
    if (order == 0) return b.GetTx().GetHash() < a.GetTx().GetHash();
    return order > 0;
}

// A child counts its parent and all the parent's ancestors, so its count is strictly larger than
// the parent's. Sorting by count first therefore places parents before children, and the rate
// matters just between entries of equal count.
bool CompareByDepthAndScore::operator()(const MemPoolEntry& a, const MemPoolEntry& b) const {
    if (a.GetCountWithAncestors() != b.GetCountWithAncestors()) {
        return a.GetCountWithAncestors() < b.GetCountWithAncestors();
    }
    return CompareByScore()(a, b);
}

// ---------------------------------------------------------------------------
// MemPoolEntry

MemPoolEntry::MemPoolEntry(const CTransactionRef& tx, CAmount fee, int64_t time,
                           unsigned int height, bool spends_coinbase, int64_t sigop_cost,
                           LockPoints lock_points)
    : m_tx(tx),
      m_lock_points(lock_points),
      m_mweb_weight(tx->m_mwebTx ? tx->m_mwebTx->GetBody().CalcWeight() : 0),
      m_usage(TxHeapUsage(*tx) + SHARED_TX_USAGE),
      m_height(height),
      m_spends_coinbase(spends_coinbase),
      m_fee(fee),
      m_weight(static_cast<uint64_t>(TxWeight(*tx))),
      m_sigop_cost(sigop_cost),
      m_time(time) {
    // The totals cover the entry itself from the start. Code that adds or subtracts relatives must
    // leave the entry out of the set it sums, or the entry is counted twice.
    nSizeWithDescendants = static_cast<uint64_t>(GetTxSize());
    nModFeesWithDescendants = m_fee;
    nMWEBWeightWithDescendants = m_mweb_weight;
    nSizeWithAncestors = static_cast<uint64_t>(GetTxSize());
    nModFeesWithAncestors = m_fee;
    nSigOpCostWithAncestors = m_sigop_cost;
    nMWEBWeightWithAncestors = m_mweb_weight;
}

// Worked out anew at each call from weight, signature operation cost and the global
// g_bytes_per_sigop. Pool totals are added and later subtracted through this method, so changing
// that global while entries are pooled would make the two amounts differ.
int64_t MemPoolEntry::GetTxSize() const {
    return VirtualSizeFromWeight(static_cast<int64_t>(m_weight), m_sigop_cost, g_bytes_per_sigop);
}

// Takes signed changes, negative ones on removal. A negative size cast to unsigned wraps and the
// addition wraps back: 1000 plus -250 gives 750. Going below zero would leave a huge value, which
// the asserts catch by reading it as signed.
void MemPoolEntry::AdjustDescendantTotals(int64_t size, CAmount fee, int64_t count,
                                          int64_t mweb_weight) {
    nSizeWithDescendants += static_cast<uint64_t>(size);
    assert(int64_t(nSizeWithDescendants) >= 0);
    nModFeesWithDescendants += fee;
    nCountWithDescendants += static_cast<uint64_t>(count);
    // Strictly positive, since an entry counts itself: removing its last descendant leaves 1, not
    // 0.
    assert(int64_t(nCountWithDescendants) > 0);
    nMWEBWeightWithDescendants += static_cast<uint64_t>(mweb_weight);
    assert(int64_t(nMWEBWeightWithDescendants) >= 0);
}

// The mirror of AdjustDescendantTotals for the ancestor side, which additionally tracks signature
// operation cost. The caller passes sums over other entries, with the entry's own share already
// inside.
void MemPoolEntry::AdjustAncestorTotals(int64_t size, CAmount fee, int64_t count, int64_t sigops,
                                        int64_t mweb_weight) {
    nSizeWithAncestors += static_cast<uint64_t>(size);
    assert(int64_t(nSizeWithAncestors) >= 0);
    nModFeesWithAncestors += fee;
    nCountWithAncestors += static_cast<uint64_t>(count);
    assert(int64_t(nCountWithAncestors) > 0);
    nSigOpCostWithAncestors += sigops;
    assert(int(nSigOpCostWithAncestors) >= 0);
    nMWEBWeightWithAncestors += static_cast<uint64_t>(mweb_weight);
    assert(int64_t(nMWEBWeightWithAncestors) >= 0);
}

// Takes the complete delta, not an increment: going from 100 to 250 raises both fee totals by 150,
// and setting the same value again changes nothing. Relatives' totals are not touched, so for a
// pooled entry the caller must carry the change to them, as PrioritiseTransaction does.
void MemPoolEntry::SetFeeDelta(CAmount fee_delta) {
    nModFeesWithDescendants += fee_delta - m_fee_delta;
    nModFeesWithAncestors += fee_delta - m_fee_delta;
    m_fee_delta = fee_delta;
}

PoolTxInfo MemPoolEntry::Info() const {
    return PoolTxInfo{m_tx, m_time, m_fee, GetTxSize(), m_mweb_weight, m_fee_delta};
}

// ---------------------------------------------------------------------------
// DisconnectedTxPool

DisconnectedTxPool::~DisconnectedTxPool() { assert(queuedTx.empty()); }

// A transaction already queued is not charged again. The charge must match what RemoveOldest and
// DropMined subtract, or cachedInnerUsage drifts.
void DisconnectedTxPool::Enqueue(const CTransactionRef& tx) {
    if (queuedTx.insert(tx).second) cachedInnerUsage += TxHeapUsage(*tx) + SHARED_TX_USAGE;
}

uint64_t DisconnectedTxPool::EstimateMemoryUsage() const {
    return QUEUED_TX_USAGE * queuedTx.size() + cachedInnerUsage;
}

// Must not be called on an empty queue. The usage is subtracted first because it is read from the
// front element, which pop_front releases.
void DisconnectedTxPool::RemoveOldest() {
    auto& order = queuedTx.get<insertion_order>();
    assert(!order.empty());
    cachedInnerUsage -= TxHeapUsage(*order.front()) + SHARED_TX_USAGE;
    order.pop_front();
}

void DisconnectedTxPool::DropMined(const std::vector<CTransactionRef>& txs) {
    for (const CTransactionRef& tx : txs) {
        auto it = queuedTx.find(tx->GetHash());
        if (it == queuedTx.end()) continue;
        // Measures the queued object and not the block's, since the match is by txid alone and the
        // two can carry different witness data. This takes off the amount Enqueue added.
        cachedInnerUsage -= TxHeapUsage(**it) + SHARED_TX_USAGE;
        queuedTx.erase(it);
    }
}

// The destructor asserts an empty queue, so the owner has to reach this, or drain the queue
// another way, before letting go of it.
void DisconnectedTxPool::Clear() {
    queuedTx.clear();
    cachedInnerUsage = 0;
}

// Walks the insertion order backwards and returns shared pointers, so the result stays valid when
// the queue changes afterwards.
std::vector<CTransactionRef> DisconnectedTxPool::NewestFirst() const {
    const auto& order = queuedTx.get<insertion_order>();
    return std::vector<CTransactionRef>(order.rbegin(), order.rend());
}

// The reference points into the queue and is valid until that element is removed. Copy it before
// calling RemoveOldest if the transaction is still needed.
const CTransactionRef& DisconnectedTxPool::Oldest() const {
    const auto& order = queuedTx.get<insertion_order>();
    assert(!order.empty());
    return order.front();
}

// ---------------------------------------------------------------------------
// CTxMemPool: accounting

CTxMemPool::CTxMemPool(CBlockPolicyEstimator* estimator)
    : m_fee_estimator(estimator), m_recent_kernel_txs(RECENT_KERNEL_TXS) {
    // Clear doubles as the initialiser: it gives the totals and the rolling fee state their
    // starting values.
    Clear();
}

CTxMemPool::~CTxMemPool() = default;

// Empties the entries and the maps derived from them, but leaves m_fee_deltas in place. A
// transaction prioritised before the clear therefore gets its delta back when AddEntryUnchecked
// sees it again.
void CTxMemPool::Clear() {
    LOCK(m_pool_lock);
    mapTx.clear();
    mapNextTx.clear();
    m_mweb_outputs.clear();
    m_wtxid_list.clear();
    totalTxSize = 0;
    cachedInnerUsage = 0;
    m_rolling_fee_updated_at = CurrentTimeSeconds();
    m_block_since_fee_bump = false;
    m_rolling_min_fee = 0;
    ++m_update_counter;
}

// RollingMinimumFeeRate calls this while already holding m_pool_lock, so the lock has to allow
// re-entry by the same thread.
uint64_t CTxMemPool::EstimateMemoryUsage() const {
    LOCK(m_pool_lock);
    const uint64_t list_capacity = m_wtxid_list.capacity();
    // Charges the vector's capacity, not its size, rounded to 16-byte steps with room for
    // overhead. For a capacity of 3: 40 * 3 = 120, plus 31 is 151, which rounds down to 144. An
    // unallocated vector costs nothing.
    const uint64_t list_usage =
        list_capacity == 0 ? 0 : (WTXID_PAIR_USAGE * list_capacity + 31) / 16 * 16;
    return ENTRY_USAGE * mapTx.size() + NEXT_TX_USAGE * mapNextTx.size() +
           MAP_ENTRY_USAGE * (m_mweb_outputs.size() + m_fee_deltas.size()) + list_usage +
           cachedInnerUsage;
}

void CTxMemPool::SetLoaded(bool loaded) {
    LOCK(m_pool_lock);
    m_loaded = loaded;
}

bool CTxMemPool::WasLoaded() const {
    LOCK(m_pool_lock);
    return m_loaded;
}

void CTxMemPool::SetCheckFrequency(double p) {
    LOCK(m_pool_lock);
    // Maps a probability from 0 to 1 onto the 32-bit range: 0 gives 0, which turns checks off, 1
    // gives the largest value, which checks at every call, and 0.5 gives 2147483647. Values
    // outside 0 to 1 do not fit the type.
    m_check_threshold = static_cast<uint32_t>(p * 4294967295.0);
}

uint32_t CTxMemPool::CheckThreshold() const {
    LOCK(m_pool_lock);
    return m_check_threshold;
}

size_t CTxMemPool::size() const {
    LOCK(m_pool_lock);
    return mapTx.size();
}

uint64_t CTxMemPool::GetTotalTxSize() const {
    LOCK(m_pool_lock);
    return totalTxSize;
}

uint64_t CTxMemPool::GetInnerUsage() const {
    LOCK(m_pool_lock);
    return cachedInnerUsage;
}

// Asks the kernel cache alone, which RemoveEntryUnchecked fills for extension transactions that
// leave as mined or reorganised. A hit says nothing about whether the transaction is still pooled.
bool CTxMemPool::HasRecentKernel(const mw::Hash& kernel_id) const {
    return m_recent_kernel_txs.Contains(kernel_id);
}

CTransactionRef CTxMemPool::RecentKernelTx(const mw::Hash& kernel_id) const {
    return m_recent_kernel_txs.Get(kernel_id);
}

// Starts a walk by raising the epoch, which makes the marks of earlier walks stale at once without
// visiting the entries. Marks of two walks would mix, so a second guard on the same pool trips the
// assert.
CTxMemPool::WalkEpochGuard::WalkEpochGuard(const CTxMemPool& pool_in) : pool(pool_in) {
    assert(!pool.m_has_epoch_guard);
    ++pool.m_walk_epoch;
    pool.m_has_epoch_guard = true;
}

CTxMemPool::WalkEpochGuard::~WalkEpochGuard() {
    ++pool.m_walk_epoch;
    pool.m_has_epoch_guard = false;
}

// Returns false on the first visit in the current walk and true on later ones, marking the entry
// as it goes. Needs a live WalkEpochGuard.
bool CTxMemPool::VisitEntry(const MemPoolEntry& entry) const {
    assert(m_has_epoch_guard);
    if (entry.m_epoch_seen < m_walk_epoch) {
        entry.m_epoch_seen = m_walk_epoch;
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Adding and walking

CTxMemPool::txiter CTxMemPool::Find(const uint256& txid) const { return mapTx.find(txid); }

std::optional<CTxMemPool::txiter> CTxMemPool::FindEntry(const uint256& txid) const {
    const txiter it = Find(txid);
    if (it == mapTx.end()) return std::nullopt;
    return it;
}

// Txids that are not pooled are skipped silently. AddEntryUnchecked uses this to drop confirmed
// parents from its list.
CTxMemPool::setEntries CTxMemPool::FindEntries(const std::set<uint256>& txids) const {
    setEntries found;
    for (const uint256& txid : txids) {
        if (auto it = FindEntry(txid)) found.insert(*it);
    }
    return found;
}

// Finds the pooled transaction that created the coin an input spends. An extension id needs two
// steps, from id to creating transaction and from its txid to the entry. An empty result means no
// pooled creator, so the coin must come from the chain. For an outpoint only the txid is looked
// up, not whether the output index exists.
std::optional<CTxMemPool::txiter> CTxMemPool::FindEntryForInput(const TxInputRef& input) const {
    if (input.IsMWEB()) {
        auto it = m_mweb_outputs.find(input.AsMwebHash());
        if (it == m_mweb_outputs.end()) return std::nullopt;
        return FindEntry(it->second->GetHash());
    }
    return FindEntry(input.AsTxIn().prevout.hash);
}

// Walks upwards from an entry, adding its pooled ancestors but not the entry itself. With
// search_for_parents the first step reads the inputs, which works for a transaction not yet added;
// without it the step follows stored parent links, so the entry must be in the pool. On failure it
// returns false with a reason, and ancestors may be partly filled.
bool CTxMemPool::CollectAncestors(const MemPoolEntry& entry, setEntries& ancestors,
                                  uint64_t ancestor_count_limit, uint64_t ancestor_size_limit,
                                  uint64_t descendant_count_limit, uint64_t descendant_size_limit,
                                  std::string& error, bool search_for_parents) const {
    setEntries staged;
    if (search_for_parents) {
        const CTransaction& tx = entry.GetTx();
        bool too_many = false;
        auto stage = [&](const std::optional<txiter>& parent) {
            if (!parent || too_many) return;
            staged.insert(*parent);
            // The 1 is the new transaction itself. With a limit of 25, 24 distinct parents pass
            // and the 25th gives 26 > 25. Several inputs spending one parent count once, as staged
            // is a set.
            if (staged.size() + 1 > ancestor_count_limit) too_many = true;
        };
        for (const CTxIn& in : tx.vin) {
            stage(FindEntry(in.prevout.hash));
            if (too_many) break;
        }
        if (!too_many && tx.m_mwebTx) {
            for (const mw::Hash& id : CollectMwebSpentIds(tx)) {
                auto created = m_mweb_outputs.find(id);
                if (created != m_mweb_outputs.end()) stage(FindEntry(created->second->GetHash()));
                if (too_many) break;
            }
        }
        if (too_many) {
            error = StringFormat("too many unconfirmed parents [limit: %u]", ancestor_count_limit);
            return false;
        }
    } else {
        for (const MemPoolEntry& parent : entry.GetMemPoolParentsConst()) {
            staged.insert(IteratorTo(parent));
        }
    }

    // Starts with the new entry's own size, since the ancestor size limit covers the whole package
    // including it.
    uint64_t total_size = static_cast<uint64_t>(entry.GetTxSize());
    while (!staged.empty()) {
        const txiter stage_it = *staged.begin();
        ancestors.insert(stage_it);
        staged.erase(staged.begin());
        total_size += static_cast<uint64_t>(stage_it->GetTxSize());

        // Asks whether this ancestor could take one more descendant of the new entry's size. Its
        // stored total does not include the new entry yet, so the size is added here, as is the 1
        // in the count test below.
        if (stage_it->GetSizeWithDescendants() + static_cast<uint64_t>(entry.GetTxSize()) >
            descendant_size_limit) {
            error = StringFormat("exceeds descendant size limit for tx %s [limit: %u]",
                                 stage_it->GetTx().GetHash().ToHex(), descendant_size_limit);
            return false;
        }
        if (stage_it->GetCountWithDescendants() + 1 > descendant_count_limit) {
            error = StringFormat("too many descendants for tx %s [limit: %u]",
                                 stage_it->GetTx().GetHash().ToHex(), descendant_count_limit);
            return false;
        }
        if (total_size > ancestor_size_limit) {
            error = StringFormat("exceeds ancestor size limit [limit: %u]", ancestor_size_limit);
            return false;
        }
        for (const MemPoolEntry& parent : stage_it->GetMemPoolParentsConst()) {
            const txiter parent_it = IteratorTo(parent);
            // An ancestor reachable by two paths is staged once and, after processing, not again.
            // Without the test its size would be added to total_size twice.
            if (ancestors.count(parent_it) == 0) staged.insert(parent_it);
            // Staged entries are known ancestors still to be processed, so they count already. The
            // walk stops as soon as the limit is certain to be exceeded, without visiting the
            // rest.
            if (staged.size() + ancestors.size() + 1 > ancestor_count_limit) {
                error = StringFormat("too many unconfirmed ancestors [limit: %u]",
                                     ancestor_count_limit);
                return false;
            }
        }
    }
    return true;
}

// Adds the entry itself and everything below it. An entry already in descendants is not walked
// again, which lets callers gather several starts into one set. This relies on the set holding
// complete families, as earlier calls leave it; an entry put in by hand would have its children
// missed.
void CTxMemPool::CollectDescendants(txiter entry, setEntries& descendants) const {
    setEntries staged;
    if (descendants.count(entry) == 0) staged.insert(entry);
    while (!staged.empty()) {
        const txiter it = *staged.begin();
        descendants.insert(it);
        staged.erase(staged.begin());
        for (const MemPoolEntry& child : it->GetMemPoolChildrenConst()) {
            const txiter child_it = IteratorTo(child);
            if (descendants.count(child_it) == 0) staged.insert(child_it);
        }
    }
}

// Changes the child's side of a link; LinkChild changes the parent's. Memory is adjusted just when
// the set really changed, which keeps cachedInnerUsage equal to the recount in CheckConsistencyAt.
void CTxMemPool::LinkParent(txiter entry, txiter parent, bool add) {
    MemPoolEntry::Relatives& parents = entry->GetMemPoolParents();
    if (add) {
        if (parents.insert(*parent)) cachedInnerUsage += LINK_USAGE;
    } else if (parents.erase(*parent) != 0) {
        cachedInnerUsage -= LINK_USAGE;
    }
}

void CTxMemPool::LinkChild(txiter entry, txiter child, bool add) {
    MemPoolEntry::Relatives& children = entry->GetMemPoolChildren();
    if (add) {
        if (children.insert(*child)) cachedInnerUsage += LINK_USAGE;
    } else if (children.erase(*child) != 0) {
        cachedInnerUsage -= LINK_USAGE;
    }
}

// Adds the entry to its parents' child links, or takes it out, then applies its size, fee, count
// and extension weight to every ancestor given. The sign serves as the count change too. The
// entry's own parent links are read here and stay as they are, so they must be right beforehand.
void CTxMemPool::PropagateToAncestors(bool add, txiter entry, const setEntries& ancestors) {
    const MemPoolEntry::Relatives parents = entry->GetMemPoolParentsConst();
    for (const MemPoolEntry& parent : parents) LinkChild(IteratorTo(parent), entry, add);
    const int64_t sign = add ? 1 : -1;
    const int64_t size = sign * entry->GetTxSize();
    const CAmount fee = sign * entry->GetModifiedFee();
    const int64_t mweb = sign * static_cast<int64_t>(entry->GetMwebWeight());
    for (const txiter& ancestor : ancestors) {
        // Goes through ApplyToEntry because the container is sorted by these totals; changing them
        // behind its back would leave the entry at the wrong place in the descendant order.
        ApplyToEntry(ancestor,
                     [&](MemPoolEntry& e) { e.AdjustDescendantTotals(size, fee, sign, mweb); });
    }
}

void CTxMemPool::SumAncestorsInto(txiter entry, const setEntries& ancestors) {
    ApplyToEntry(entry, [&](MemPoolEntry& e) { AddAncestorSums(e, ancestors); });
}

// Expects the full ancestor set without the entry itself. Works on a plain object, so
// AddEntryUnchecked can use it on its copy before the copy enters the container.
void CTxMemPool::AddAncestorSums(MemPoolEntry& entry, const setEntries& ancestors) {
    int64_t size = 0;
    CAmount fee = 0;
    int64_t sigops = 0;
    int64_t mweb = 0;
    for (const txiter& ancestor : ancestors) {
        size += ancestor->GetTxSize();
        fee += ancestor->GetModifiedFee();
        sigops += ancestor->GetSigOpCost();
        mweb += static_cast<int64_t>(ancestor->GetMwebWeight());
    }
    entry.AdjustAncestorTotals(size, fee, static_cast<int64_t>(ancestors.size()), sigops, mweb);
}

// For callers that have no ancestor set at hand. With every limit at NO_LIMIT the walk serves to
// collect, so the result and the error text are not looked at.
void CTxMemPool::AddEntryUnchecked(const MemPoolEntry& entry, bool valid_fee_estimate) {
    setEntries ancestors;
    std::string ignored;
    CollectAncestors(entry, ancestors, NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT, ignored);
    AddEntryUnchecked(entry, ancestors, valid_fee_estimate);
}

// Enforces no limits and no validity rules; callers must have done that. The transaction must not
// be pooled already, since the insertion would then yield the existing entry and the totals below
// would be charged a second time. The ancestors must be the complete set for this entry.
void CTxMemPool::AddEntryUnchecked(const MemPoolEntry& entry, const setEntries& ancestors,
                                   bool valid_fee_estimate) {
    // The delta and the ancestor sums go into the copy before it is
    // inserted: the same totals as changing the entry in the container
    // afterwards, without re-sorting it twice.
    MemPoolEntry added(entry);
    // Taken from the container's own hash functions, so the stored values match this pool's
    // indexes and would not fit those of a pool with other salts.
    added.m_txid_hash = mapTx.get<by_txid>().hash_function()(entry.GetTx().GetHash());
    added.m_wtxid_hash = mapTx.get<by_wtxid>().hash_function()(entry.GetTx().GetWitnessHash());
    auto delta = m_fee_deltas.find(entry.GetTx().GetHash());
    // Picks up a priority given before the transaction arrived. Set before the entry is inserted,
    // so the fee that PropagateToAncestors later passes on already includes it.
    if (delta != m_fee_deltas.end() && delta->second != 0) added.SetFeeDelta(delta->second);
    AddAncestorSums(added, ancestors);
    const txiter it = mapTx.insert(std::move(added)).first;
    const CTransaction& tx = it->GetTx();

    cachedInnerUsage += it->DynamicMemoryUsage();

    // A set, since several inputs often spend outputs of the same parent, which must be linked
    // once.
    std::set<uint256> parent_txids;
    for (const CTxIn& in : tx.vin) {
        // Stores a raw pointer to the transaction owned by the pooled entry. It stays good while
        // the entry lives, which is why RemoveEntryUnchecked erases these records before the
        // entry.
        mapNextTx.emplace(OutputRef(std::in_place_index<0>, in.prevout), &tx);
        parent_txids.insert(in.prevout.hash);
    }
    for (const mw::Hash& id : CollectMwebSpentIds(tx)) {
        mapNextTx.emplace(OutputRef(std::in_place_index<1>, id), &tx);
        auto created = m_mweb_outputs.find(id);
        if (created != m_mweb_outputs.end()) parent_txids.insert(created->second->GetHash());
    }
    for (const mw::Hash& id : CollectMwebOutputIds(tx)) m_mweb_outputs.emplace(id, &tx);

    for (const txiter& parent : FindEntries(parent_txids)) LinkParent(it, parent, true);
    // Must follow the parent links, because it reads them to find whose child links to update. Run
    // earlier, it would find no parents.
    PropagateToAncestors(true, it, ancestors);

    ++m_update_counter;
    totalTxSize += static_cast<uint64_t>(it->GetTxSize());
    if (m_fee_estimator) m_fee_estimator->TrackPoolTx(EstimatorFacts(*it), valid_fee_estimate);

    m_wtxid_list.emplace_back(tx.GetWitnessHash(), it);
    // The entry remembers its place in the list, so NoteRemovedWtxid can find it without a search.
    it->m_wtxid_slot = m_wtxid_list.size() - 1;
}

// Returns true when the transaction spends nothing that a pooled transaction created, by output id
// or by txid. One such input of either kind is enough for false.
bool CTxMemPool::CheckMwebAgainstPool(const CTransaction& tx) const {
    LOCK(m_pool_lock);
    if (tx.m_mwebTx) {
        for (const mw::Hash& id : CollectMwebSpentIds(tx)) {
            if (m_mweb_outputs.count(id)) return false;
        }
    }
    for (const CTxIn& in : tx.vin) {
        if (HasTx(in.prevout.hash)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Removal

void CTxMemPool::NoteRemovedWtxid(txiter it) {
    // Fills the gap with the last element instead of shifting the rest. Removing A from [A, B, C]
    // moves C to slot 0, records 0 in C's entry and leaves [C, B], so the list keeps no particular
    // order.
    if (m_wtxid_list.size() > 1) {
        const size_t slot = it->m_wtxid_slot;
        m_wtxid_list[slot] = std::move(m_wtxid_list.back());
        m_wtxid_list[slot].second->m_wtxid_slot = slot;
        m_wtxid_list.pop_back();
        // Capacity is what the memory estimate charges, so unused room is given back once less
        // than half is filled: a capacity of 16 shrinks at 7 elements.
        if (m_wtxid_list.size() * 2 < m_wtxid_list.capacity()) m_wtxid_list.shrink_to_fit();
    } else {
        m_wtxid_list.clear();
    }
}

// The last stage of a removal. Relatives must already have been detached by UnlinkBeforeRemoval,
// since erasing the entry would leave their links pointing at a dead object.
void CTxMemPool::RemoveEntryUnchecked(txiter it, MemPoolRemovalReason reason) {
    const CTransactionRef tx = it->GetSharedTx();
    const uint256 txid = tx->GetHash();

    // Mined transactions use up a number as well, although no removal signal is sent for them
    // here. Listeners can therefore see gaps.
    const uint64_t sequence = m_pool_sequence++;
    if (reason != MemPoolRemovalReason::Mined) {
        GlobalMainSignals().TransactionRemovedFromMempool(tx, reason, sequence);
    }
    ForEachSpentRef(*tx, [&](const OutputRef& ref) {
        AssertLockHeld(m_pool_lock);
        mapNextTx.erase(ref);
    });
    for (const mw::Hash& id : CollectMwebOutputIds(*tx)) m_mweb_outputs.erase(id);
    // Keeps extension transactions reachable by kernel id after they leave the pool, since a
    // block's own transactions carry no extension part to restore them from. Other reasons, such
    // as eviction, do not fill the cache.
    if ((reason == MemPoolRemovalReason::Reorganised || reason == MemPoolRemovalReason::Mined) &&
        tx->m_mwebTx) {
        std::set<mw::Hash> kernel_ids;
        for (const Kernel& kernel : tx->m_mwebTx->GetKernels()) {
            kernel_ids.insert(kernel.GetKernelID());
        }
        for (const mw::Hash& id : kernel_ids) m_recent_kernel_txs.Put(id, tx);
    }
    RemoveFromUnbroadcast(txid, true);
    NoteRemovedWtxid(it);

    totalTxSize -= static_cast<uint64_t>(it->GetTxSize());
    // Charges back the links still stored in this entry. Unlinking removed the opposite sides, in
    // the parents' child sets and the children's parent sets, and paid for those then, so together
    // both halves come off once.
    cachedInnerUsage -=
        it->DynamicMemoryUsage() +
        LINK_USAGE * (it->GetMemPoolParentsConst().size() + it->GetMemPoolChildrenConst().size());
    mapTx.erase(it);
    ++m_update_counter;
    if (m_fee_estimator) m_fee_estimator->ForgetPoolTx(txid, false);
}

// Removes this entry from its children's parent links but leaves its own child set alone.
// RemoveEntryUnchecked reads that set's size to release its memory.
void CTxMemPool::DetachChildren(txiter entry) {
    const MemPoolEntry::Relatives children = entry->GetMemPoolChildrenConst();
    for (const MemPoolEntry& child : children) LinkParent(IteratorTo(child), entry, false);
}

// Takes entries out of their relatives' totals and links while they are all still in the
// container. Set update_descendants when descendants stay behind, as after a block; when whole
// families leave, adjusting totals of entries about to go would be wasted work.
void CTxMemPool::UnlinkBeforeRemoval(const setEntries& entries, bool update_descendants) {
    if (update_descendants) {
        for (const txiter& removed : entries) {
            setEntries descendants;
            CollectDescendants(removed, descendants);
            // CollectDescendants includes its start, and the removed entry's own totals must not
            // be reduced by itself.
            descendants.erase(removed);
            const int64_t size = -removed->GetTxSize();
            const CAmount fee = -removed->GetModifiedFee();
            const int64_t sigops = -removed->GetSigOpCost();
            const int64_t mweb = -static_cast<int64_t>(removed->GetMwebWeight());
            for (const txiter& d : descendants) {
                ApplyToEntry(d, [&](MemPoolEntry& e) {
                    e.AdjustAncestorTotals(size, fee, -1, sigops, mweb);
                });
            }
        }
    }
    for (const txiter& removed : entries) {
        setEntries ancestors;
        std::string ignored;
        // Follows stored links instead of searching the inputs again, which is what the last
        // argument asks for. This requires that no parent link has been cut yet.
        CollectAncestors(*removed, ancestors, NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT, ignored,
                         false);
        PropagateToAncestors(false, removed, ancestors);
    }
    // Runs after the loop above has finished for every entry. Detaching children earlier would cut
    // the parent links that loop climbs, and ancestors beyond the gap would keep the removed
    // entries in their totals.
    for (const txiter& removed : entries) DetachChildren(removed);
}

// With update_descendants false the set must contain all descendants of its members, or survivors
// keep counting ancestors that are gone. Everything is unlinked before anything is erased, because
// links are references into the container.
void CTxMemPool::RemoveEntrySet(const setEntries& entries, bool update_descendants,
                                MemPoolRemovalReason reason) {
    UnlinkBeforeRemoval(entries, update_descendants);
    for (const txiter& it : entries) RemoveEntryUnchecked(it, reason);
}

void CTxMemPool::RemoveWithDescendants(const CTransaction& tx, MemPoolRemovalReason reason) {
    setEntries start;
    auto origin = Find(tx.GetHash());
    if (origin != mapTx.end()) {
        start.insert(origin);
    } else {
        // A transaction that is not pooled can still have pooled children, for instance after its
        // block was disconnected. They are found through the outputs it would have created, and
        // their families are removed.
        ForEachCreatedRef(tx, [&](const OutputRef& ref) {
            AssertLockHeld(m_pool_lock);
            auto spender = mapNextTx.find(ref);
            if (spender == mapNextTx.end()) return;
            auto nextit = Find(spender->second->GetHash());
            assert(nextit != mapTx.end());
            start.insert(nextit);
        });
    }
    setEntries all;
    // One shared set for all starts: a family reached from two of them is walked and removed once.
    for (const txiter& it : start) CollectDescendants(it, all);
    RemoveEntrySet(all, false, reason);
}

// Removes the pooled transaction that spends the coin, with its descendants, unless it is the one
// named by except. That lets RemoveConflictsOf run for a transaction that is itself pooled.
void CTxMemPool::RemoveSpenderOf(const OutputRef& ref, const uint256& except) {
    auto spender = mapNextTx.find(ref);
    if (spender == mapNextTx.end()) return;
    if (spender->second->GetHash() == except) return;
    // Held here: the removal below frees the entry that mapNextTx names.
    const CTransactionRef conflict = GetTx(spender->second->GetHash());
    // Drops the delta of the direct conflict alone. Deltas of its descendants stay in
    // m_fee_deltas, although the descendants are removed with it.
    ForgetFeeDelta(conflict->GetHash());
    RemoveWithDescendants(*conflict, MemPoolRemovalReason::Conflicted);
}

void CTxMemPool::RemoveConflictsOf(const CTransaction& tx) {
    ForEachSpentRef(tx, [&](const OutputRef& ref) {
        AssertLockHeld(m_pool_lock);
        RemoveSpenderOf(ref, tx.GetHash());
    });
}

void CTxMemPool::ForgetFeeDelta(const uint256& txid) { m_fee_deltas.erase(txid); }

// Works in a fixed order: find the mined entries, report them to the estimator, remove them and
// their conflicts, then restart the fee decay. The estimator must come before the removals, since
// its facts are read from entries that removal destroys.
void CTxMemPool::RemoveBlockTransactions(const CBlock& block, unsigned int height,
                                         DisconnectedTxPool* disconnected) {
    std::vector<txiter> mined_entries;
    // Pooled extension-only transactions whose kernels the block carries.
    std::vector<CTransactionRef> mined_by_kernel;
    // An empty pool has no entry to find (during initial download, for every
    // block): spares hashing each transaction.
    if (!mapTx.empty()) {
        for (const CTransactionRef& tx : block.vtx) {
            if (auto it = FindEntry(tx->GetHash())) mined_entries.push_back(*it);
        }
    }
    if (block.mweb_block && !mapTx.empty()) {
        std::unordered_set<uint256, SaltedTxIdHasher> kernel_ids;
        for (const Kernel& kernel : block.mweb_block->GetKernels()) {
            kernel_ids.insert(ToUint256(kernel.GetKernelID()));
        }
        // Extension-only transactions are not found through the block's transaction list, so the
        // pool is scanned for entries that share a kernel with the block. One shared kernel is
        // enough to count as mined.
        for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) {
            const CTransaction& tx = it->GetTx();
            if (!tx.m_mwebTx) continue;
            for (const Kernel& kernel : tx.m_mwebTx->GetKernels()) {
                if (kernel_ids.count(ToUint256(kernel.GetKernelID()))) {
                    mined_entries.push_back(it);
                    mined_by_kernel.push_back(it->GetSharedTx());
                    // Stops at the first match, so a transaction with several mined kernels is
                    // listed once.
                    break;
                }
            }
        }
    }

    if (m_fee_estimator) {
        std::vector<FeeEstimatorTx> facts;
        facts.reserve(mined_entries.size());
        for (const txiter& it : mined_entries) facts.push_back(EstimatorFacts(*it));
        m_fee_estimator->RecordConnectedBlock(height, facts);
    }

    // Nothing pooled and no fee delta: nothing to remove or forget.
    if (!mapTx.empty() || !m_fee_deltas.empty()) {
        const std::vector<CTransactionRef>* const mined[] = {&block.vtx, &mined_by_kernel};
        for (const std::vector<CTransactionRef>* txs : mined) {
            for (const CTransactionRef& tx : *txs) {
                // Looked up afresh instead of using mined_entries, because an earlier round of
                // this loop may already have removed the entry, which would leave a stored
                // iterator dangling.
                auto it = Find(tx->GetHash());
                // Descendants are updated because children of a mined transaction stay pooled, and
                // their ancestor totals must drop by what has just been confirmed.
                if (it != mapTx.end()) RemoveEntrySet({it}, true, MemPoolRemovalReason::Mined);
                RemoveConflictsOf(*tx);
                ForgetFeeDelta(tx->GetHash());
            }
        }
        // The block's transactions carry no extension part: what its
        // extension block spends conflicts with every pool spend left of
        // the same coin (the mined ones have just left).
        if (block.mweb_block) {
            for (const Input& input : block.mweb_block->GetInputs()) {
                RemoveSpenderOf(OutputRef(std::in_place_index<1>, input.GetOutputID()), uint256());
            }
        }
    }
    m_rolling_fee_updated_at = CurrentTimeSeconds();
    // Lets RollingMinimumFeeRate start lowering the minimum again. After a trim raises it, the
    // rate holds still until a block arrives.
    m_block_since_fee_bump = true;

    if (disconnected && !disconnected->empty()) {
        // DropMined matches by txid, and the transactions recognised by kernel are missing from
        // the block's list, so they are appended.
        std::vector<CTransactionRef> mined_txs = block.vtx;
        mined_txs.insert(mined_txs.end(), mined_by_kernel.begin(), mined_by_kernel.end());
        disconnected->DropMined(mined_txs);
    }
}

// ---------------------------------------------------------------------------
// Reorganisation

void CTxMemPool::UpdateDescendantsOfReadded(const std::vector<uint256>& txids) {
    // Transactions returned from disconnected blocks can have children that entered the pool while
    // the parent was confirmed, and those were added without a link. This restores the links and
    // totals. The list is walked backwards so that, with parents listed first, later transactions
    // have cached their descendants by the time an earlier one needs them.
    const std::set<uint256> included(txids.begin(), txids.end());
    DescendantCache cache;
    for (auto txid = txids.rbegin(); txid != txids.rend(); ++txid) {
        const std::optional<txiter> found = FindEntry(*txid);
        if (!found) continue;
        const txiter it = *found;
        {
            // Limited to this block so that every parent starts a new walk. Within one walk a
            // child that spends several outputs of the parent is linked once.
            WalkEpochGuard guard(*this);
            ForEachCreatedRef(it->GetTx(), [&](const OutputRef& ref) {
                AssertLockHeld(m_pool_lock);
                auto spender = mapNextTx.find(ref);
                if (spender == mapNextTx.end()) return;
                const txiter child = Find(spender->second->GetHash());
                assert(child != mapTx.end());
                // Children that were re-added themselves are passed over, since AddEntryUnchecked
                // linked them to their pooled parents on entry.
                if (!VisitEntry(*child) && included.count(child->GetTx().GetHash()) == 0) {
                    LinkChild(it, child, true);
                    LinkParent(child, it, true);
                }
            });
        }
        RefreshDescendantPackage(it, cache, included);
    }
}

// Gathers the descendants of a re-added entry and makes both sides count each other. With an entry
// of size 200 and one older child of size 150, the child's ancestor size grows by 200 and its
// count by 1, while the entry's descendant size grows by 150 and its count by 1.
void CTxMemPool::RefreshDescendantPackage(txiter entry, DescendantCache& cache,
                                          const std::set<uint256>& excluded) {
    setEntries staged;
    for (const MemPoolEntry& child : entry->GetMemPoolChildrenConst()) {
        staged.insert(IteratorTo(child));
    }
    setEntries all;
    while (!staged.empty()) {
        const txiter c = *staged.begin();
        all.insert(c);
        staged.erase(staged.begin());
        for (const MemPoolEntry& grandchild : c->GetMemPoolChildrenConst()) {
            const txiter d = IteratorTo(grandchild);
            auto cached = cache.find(d);
            if (cached != cache.end()) {
                // A cached grandchild was re-added and refreshed earlier, so its stored
                // descendants are taken whole instead of walked again. It is not added itself, as
                // the sum below would exclude it anyway.
                all.insert(cached->second.begin(), cached->second.end());
            } else if (all.count(d) == 0) {
                staged.insert(d);
            }
        }
    }
    int64_t size = 0;
    CAmount fee = 0;
    int64_t count = 0;
    int64_t mweb = 0;
    const int64_t entry_size = entry->GetTxSize();
    const CAmount entry_fee = entry->GetModifiedFee();
    const int64_t entry_sigops = entry->GetSigOpCost();
    const int64_t entry_mweb = static_cast<int64_t>(entry->GetMwebWeight());
    for (const txiter& c : all) {
        // Re-added entries already counted one another when they were added parents first.
        // Including them here would double those shares.
        if (excluded.count(c->GetTx().GetHash())) continue;
        size += c->GetTxSize();
        fee += c->GetModifiedFee();
        count += 1;
        mweb += static_cast<int64_t>(c->GetMwebWeight());
        cache[entry].insert(c);
        ApplyToEntry(c, [&](MemPoolEntry& e) {
            e.AdjustAncestorTotals(entry_size, entry_fee, 1, entry_sigops, entry_mweb);
        });
    }
    ApplyToEntry(entry, [&](MemPoolEntry& e) { e.AdjustDescendantTotals(size, fee, count, mweb); });
}

void CTxMemPool::DropNowInvalidAfterReorg(const PoolTipChecks& tip, const CCoinsViewCache& view,
                                          int next_height, int flags) {
    // Collected first and removed after the loop, because removal takes whole families and could
    // erase the entry the iteration stands on.
    setEntries invalid;
    for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) {
        const CTransaction& tx = it->GetTx();
        // A coin made only by a disconnected block whose transaction cannot
        // come back (the block kept no extension part of it and the kernel
        // cache had none), or spent by the branch connected: nothing else
        // finds these, and valid lock points skip the coins altogether.
        if (SpendsMissingCoin(tx, view)) {
            invalid.insert(it);
            continue;
        }
        LockPoints lp = it->GetLockPoints();
        const bool valid = tip.LockPointsStillValid(lp);
        if (!tip.IsTxFinalAtTip(tx, flags) ||
            !tip.CheckSequenceLocks(*this, tx, flags, lp, valid)) {
            invalid.insert(it);
        } else if (it->GetSpendsCoinbase()) {
            for (const CTxIn& in : tx.vin) {
                // An input whose creator is pooled has no confirmed height, so there is no
                // maturity to measure.
                if (Find(in.prevout.hash) != mapTx.end()) continue;
                const Coin& coin = view.CoinOrEmpty(in.prevout);
                // Depth the coin will have in the next block: made at height 100 and spent at 150,
                // it is 50. Peg-out coins have their own required depth. Both tests sit behind
                // GetSpendsCoinbase, so whoever builds an entry must set that flag for peg-out
                // spends too.
                const int depth = next_height - static_cast<int>(coin.nHeight);
                if ((coin.IsCoinBase() && depth < COINBASE_MATURITY) ||
                    (coin.IsPegOut() && depth < PEGOUT_MATURITY)) {
                    invalid.insert(it);
                    break;
                }
            }
        }
        // Written back only when the old lock points no longer hold under the new tip, so later
        // reorganisations start from the refreshed ones.
        if (!valid) ApplyToEntry(it, [&](MemPoolEntry& e) { e.SetLockPoints(lp); });
    }
    setEntries all;
    for (const txiter& it : invalid) CollectDescendants(it, all);
    RemoveEntrySet(all, false, MemPoolRemovalReason::Reorganised);
}

bool CTxMemPool::SpendsMissingCoin(const CTransaction& tx, const CCoinsViewCache& view) const {
    bool missing = false;
    ForEachSpentRef(tx, [&](const OutputRef& ref) {
        AssertLockHeld(m_pool_lock);
        // ForEachSpentRef cannot be stopped early, so the callback skips the remaining inputs once
        // one is missing and spares their lookups.
        if (missing) return;
        const COutPoint* outpoint = std::get_if<COutPoint>(&ref);
        const bool pooled = outpoint ? Find(outpoint->hash) != mapTx.end()
                                     : m_mweb_outputs.count(std::get<mw::Hash>(ref)) != 0;
        // An input is fine if a pooled transaction creates it or the view still has the coin. The
        // pool is asked first, as the view is not expected to know pooled outputs.
        missing = !pooled && !view.HaveCoin(ref);
    });
    return missing;
}

// ---------------------------------------------------------------------------
// The consistency check

void CTxMemPool::CheckInputsAndApply(const CTransaction& tx, CCoinsViewCache& scratch,
                                     int spend_height) {
    TxCheckState state;
    CAmount fee = 0;
    const bool fCheckResult =
        tx.IsCoinBase() || CheckTxInputs(tx, state, scratch, spend_height, fee);
    assert(fCheckResult);
    // Spends the inputs in the scratch view and adds the outputs, so that pooled children checked
    // later find them. The marker height stands for a coin not in any block, as in
    // CCoinsViewMemPool::LookupCoin.
    ApplyTxToCoins(tx, scratch, MEMPOOL_HEIGHT_MARKER);
}

bool CTxMemPool::CheckDrawn() const {
    LOCK(m_pool_lock);
    if (m_check_threshold == 0) return false;
    // Every draw falls below the largest threshold: a pool checked at each
    // call (the regtest default) draws nothing, at every block.
    if (m_check_threshold == std::numeric_limits<uint32_t>::max()) return true;
    return RandomBelow(4294967295) < m_check_threshold;
}

void CTxMemPool::CheckConsistency(const CCoinsViewCache& coins, int spend_height) const {
    if (CheckDrawn()) CheckConsistencyAt(coins, spend_height);
}

void CTxMemPool::CheckConsistency(const CCoinsViewCache& coins) const {
    if (CheckDrawn()) CheckConsistencyAt(coins, NextHeightAfterViewTip(coins));
}

// Recomputes totals, links and spend records from the transactions themselves and asserts that the
// stored ones agree, so a mismatch aborts. Then it replays the pool on a scratch view, parents
// before children, to show that the entries can be spent together.
void CTxMemPool::CheckConsistencyAt(const CCoinsViewCache& coins, int spend_height) const {
    LOCK(m_pool_lock);
    LogPrint(LogCategory::MEMPOOL, "Checking mempool with %u transactions and %u inputs\n",
             mapTx.size(), mapNextTx.size());

    uint64_t checkTotal = 0;
    uint64_t innerUsage = 0;
    const CCoinsViewCache* pcoins = &coins;
    // Under the coins' own keys: a new key pair costs two random draws.
    CCoinsViewCache scratch(const_cast<CCoinsViewCache*>(pcoins), coins.Entries().hash_function(),
                            CCoinsMap::allocator_type());
    std::list<const MemPoolEntry*> waitingOnDependants;
    // An entry set and a link set hold the same entries in the same order.
    const auto comp = [](const txiter& a, const MemPoolEntry& b) { return &*a == &b; };

    for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) {
        const CTransaction& tx = it->GetTx();
        checkTotal += static_cast<uint64_t>(it->GetTxSize());
        innerUsage +=
            it->DynamicMemoryUsage() + LINK_USAGE * (it->GetMemPoolParentsConst().size() +
                                                     it->GetMemPoolChildrenConst().size());

        setEntries setParentCheck;
        bool must_wait = false;
        for (const TxInputRef& input : tx.ListInputRefs()) {
            // An input must be either created in the pool or present in the coins. The first kind
            // also makes the entry wait, since its coin appears in the scratch view after the
            // parent has been applied.
            if (const std::optional<txiter> parent = FindEntryForInput(input)) {
                setParentCheck.insert(*parent);
                must_wait = true;
            } else {
                assert(pcoins->HaveCoin(input.GetIndex()));
            }
            auto it3 = mapNextTx.find(input.GetIndex());
            assert(it3 != mapNextTx.end());
            assert(it3->first == input.GetIndex());
            assert(it3->second == &tx);
        }
        assert(setParentCheck.size() == it->GetMemPoolParentsConst().size());
        assert(std::equal(setParentCheck.begin(), setParentCheck.end(),
                          it->GetMemPoolParentsConst().begin(), comp));

        setEntries ancestors;
        std::string ignored;
        // Finds the parents from the inputs again, while deeper levels use stored links. Those
        // links are compared with the inputs in each entry's own round.
        CollectAncestors(*it, ancestors, NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT, ignored);
        const uint64_t nCountCheck = ancestors.size() + 1;
        uint64_t nSizeCheck = static_cast<uint64_t>(it->GetTxSize());
        CAmount nFeesCheck = it->GetModifiedFee();
        int64_t nSigOpCheck = it->GetSigOpCost();
        for (const txiter& ancestor : ancestors) {
            nSizeCheck += static_cast<uint64_t>(ancestor->GetTxSize());
            nFeesCheck += ancestor->GetModifiedFee();
            nSigOpCheck += ancestor->GetSigOpCost();
        }
        assert(it->GetCountWithAncestors() == nCountCheck);
        assert(it->GetSizeWithAncestors() == nSizeCheck);
        assert(it->GetSigOpCostWithAncestors() == nSigOpCheck);
        assert(it->GetModFeesWithAncestors() == nFeesCheck);

        setEntries setChildrenCheck;
        uint64_t child_sizes = 0;
        ForEachCreatedRef(tx, [&](const OutputRef& ref) {
            AssertLockHeld(m_pool_lock);
            auto spender = mapNextTx.find(ref);
            if (spender == mapNextTx.end()) return;
            const txiter childit = Find(spender->second->GetHash());
            assert(childit != mapTx.end());
            if (setChildrenCheck.insert(childit).second) {
                child_sizes += static_cast<uint64_t>(childit->GetTxSize());
            }
        });
        assert(setChildrenCheck.size() == it->GetMemPoolChildrenConst().size());
        assert(std::equal(setChildrenCheck.begin(), setChildrenCheck.end(),
                          it->GetMemPoolChildrenConst().begin(), comp));
        // A lower bound only: the stored total must cover the entry and its direct children, but
        // deeper descendants are not recounted. For an entry of 200 with children of 100 and 150
        // it must be at least 450.
        assert(it->GetSizeWithDescendants() >= child_sizes + it->GetTxSize());

        if (must_wait) {
            waitingOnDependants.push_back(&*it);
        } else {
            CheckInputsAndApply(tx, scratch, spend_height);
        }
    }

    size_t stepsSinceLastRemove = 0;
    while (!waitingOnDependants.empty()) {
        const MemPoolEntry* entry = waitingOnDependants.front();
        waitingOnDependants.pop_front();
        if (!scratch.InputsAvailable(entry->GetTx())) {
            waitingOnDependants.push_back(entry);
            stepsSinceLastRemove++;
            // Counts failures in a row. Once every waiting entry has failed since the last
            // success, no further progress is possible and the assert fires: with three waiting,
            // the third failure makes 3 < 3 false. This keeps the loop from running forever.
            assert(stepsSinceLastRemove < waitingOnDependants.size());
        } else {
            CheckInputsAndApply(entry->GetTx(), scratch, spend_height);
            stepsSinceLastRemove = 0;
        }
    }

    for (auto it = mapNextTx.cbegin(); it != mapNextTx.cend(); ++it) {
        const txiter it2 = Find(it->second->GetHash());
        assert(it2 != mapTx.end());
        const CTransaction& tx = it2->GetTx();
        // Compares addresses, so a record pointing to another copy of the same transaction fails
        // as well.
        assert(&tx == it->second);
    }
    assert(totalTxSize == checkTotal);
    assert(innerUsage == cachedInnerUsage);
}

// ---------------------------------------------------------------------------
// Size limit, expiry and the rolling minimum fee

int CTxMemPool::ExpireOlderThan(int64_t cutoff) {
    const auto& by_time = mapTx.get<by_entry_time>();
    setEntries old;
    // Relies on the index running from oldest to newest, so the first entry that is young enough
    // ends the loop. An entry whose time equals the cutoff stays.
    for (auto it = by_time.begin(); it != by_time.end() && it->GetTime() < cutoff; ++it) {
        old.insert(mapTx.project<0>(it));
    }
    setEntries all;
    for (const txiter& it : old) CollectDescendants(it, all);
    RemoveEntrySet(all, false, MemPoolRemovalReason::Expired);
    // Counts descendants too, including ones newer than the cutoff, since they cannot stay without
    // their parents. After the removal the iterators in the set are dead and just its size may be
    // used.
    return static_cast<int>(all.size());
}

void CTxMemPool::RaiseRollingMinimum(const FeeRate& rate) {
    const double value = static_cast<double>(rate.PerKvB());
    // Moves upwards only; lowering is left to the decay. Clearing the flag keeps the new minimum
    // fixed until the next block.
    if (value > m_rolling_min_fee) {
        m_rolling_min_fee = value;
        m_block_since_fee_bump = false;
    }
}

void CTxMemPool::TrimToMemoryLimit(uint64_t limit, std::vector<COutPoint>* no_spends_remaining) {
    unsigned int removed = 0;
    FeeRate highest;
    while (!mapTx.empty() && EstimateMemoryUsage() > limit) {
        // The index has the lowest descendant score in front, so the package worth least per size
        // goes first. The front changes with every eviction, so it is fetched anew each round.
        const auto lowest = mapTx.get<by_descendant_feerate>().begin();
        FeeRate rate(lowest->GetModFeesWithDescendants(), lowest->GetSizeWithDescendants(),
                     lowest->GetMWEBWeightWithDescendants());
        CAmount raised;
        // The new minimum is the evicted package's rate plus the relay increment, so an equal
        // package cannot come straight back. A package at 3000 with an increment of 1000 sets it
        // to 4000. A sum beyond the range saturates instead of wrapping.
        if (__builtin_add_overflow(rate.PerKvB(), g_incremental_relay_fee.PerKvB(), &raised)) {
            raised = g_incremental_relay_fee.PerKvB() > 0 ? std::numeric_limits<CAmount>::max()
                                                          : std::numeric_limits<CAmount>::min();
        }
        rate = FeeRate(raised);
        RaiseRollingMinimum(rate);
        if (rate.PerKvB() > highest.PerKvB()) highest = rate;

        setEntries stage;
        CollectDescendants(mapTx.project<0>(lowest), stage);
        removed += static_cast<unsigned int>(stage.size());
        std::vector<CTransactionRef> evicted;
        if (no_spends_remaining) {
            // Holds the transactions before the entries are freed, because their inputs are read
            // afterwards.
            for (const txiter& it : stage) evicted.push_back(it->GetSharedTx());
        }
        RemoveEntrySet(stage, false, MemPoolRemovalReason::Evicted);
        if (no_spends_remaining) {
            for (const CTransactionRef& tx : evicted) {
                for (const CTxIn& in : tx->vin) {
                    // Asked after the removal, so an input whose parent was evicted in the same
                    // round is reported too. Inputs whose creator is still pooled are left out.
                    if (!HasTx(in.prevout.hash)) no_spends_remaining->push_back(in.prevout);
                }
            }
        }
    }
    if (highest.PerKvB() > 0) {
        LogPrint(LogCategory::MEMPOOL, "Removed %u txn, rolling minimum fee bumped to %s\n",
                 removed, highest.ToString());
    }
}

// Though const, it applies the decay to the stored rate, so the result depends on when it was last
// called. The limit is used just to judge how full the pool is.
FeeRate CTxMemPool::RollingMinimumFeeRate(uint64_t limit) const {
    LOCK(m_pool_lock);
    if (!m_block_since_fee_bump || m_rolling_min_fee == 0) {
        return RoundedFeeRate(m_rolling_min_fee);
    }
    const int64_t now = CurrentTimeSeconds();
    if (now > m_rolling_fee_updated_at + ROLLING_FEE_MIN_DECAY_INTERVAL) {
        double halflife = ROLLING_FEE_HALFLIFE;
        const uint64_t usage = EstimateMemoryUsage();
        // A quieter pool forgets faster. The half-life of 43200 seconds becomes 21600 below half
        // the limit and 10800 below a quarter. At 21600, a rate of 4000 falls to 2000 after six
        // hours.
        if (usage < limit / 4) {
            halflife /= 4;
        } else if (usage < limit / 2) {
            halflife /= 2;
        }
        m_rolling_min_fee =
            m_rolling_min_fee /
            std::pow(2.0, static_cast<double>(now - m_rolling_fee_updated_at) / halflife);
        m_rolling_fee_updated_at = now;
        // Ends the decay, which would otherwise approach zero without reaching it. With an
        // increment of 1000, a rate of 499 becomes 0, whereas 700 is kept and reported as 1000 by
        // the last line.
        if (m_rolling_min_fee < static_cast<double>(g_incremental_relay_fee.PerKvB()) * 0.5) {
            m_rolling_min_fee = 0;
            return FeeRate(0);
        }
    }
    return std::max(RoundedFeeRate(m_rolling_min_fee), g_incremental_relay_fee);
}

// ---------------------------------------------------------------------------
// Queries

CTransactionRef CTxMemPool::GetTx(const uint256& txid) const {
    LOCK(m_pool_lock);
    auto it = Find(txid);
    if (it == mapTx.end()) return nullptr;
    return it->GetSharedTx();
}

bool CTxMemPool::HasTx(const GenericTxid& id) const {
    LOCK(m_pool_lock);
    // The two id kinds live in separate indexes, and a txid looked up as a wtxid would simply
    // miss.
    if (id.IsWtxid()) return mapTx.get<by_wtxid>().count(id.GetHash()) != 0;
    return mapTx.count(id.GetHash()) != 0;
}

// An id that is not pooled gives a default-constructed PoolTxInfo, so callers have to test the
// result before using its transaction.
PoolTxInfo CTxMemPool::InfoFor(const GenericTxid& id) const {
    LOCK(m_pool_lock);
    if (id.IsWtxid()) {
        const auto& by_w = mapTx.get<by_wtxid>();
        auto it = by_w.find(id.GetHash());
        return it == by_w.end() ? PoolTxInfo() : it->Info();
    }
    auto it = Find(id.GetHash());
    return it == mapTx.end() ? PoolTxInfo() : it->Info();
}

// Takes no lock itself, and the iterators it returns are good only while the entries stay, so
// callers hold the lock across both the call and their use of the result.
std::vector<CTxMemPool::txiter> CTxMemPool::SortedEntries() const {
    std::vector<txiter> entries;
    entries.reserve(mapTx.size());
    for (txiter it = mapTx.begin(); it != mapTx.end(); ++it) entries.push_back(it);
    std::sort(entries.begin(), entries.end(),
              [](const txiter& a, const txiter& b) { return CompareByDepthAndScore()(*a, *b); });
    return entries;
}

std::vector<PoolTxInfo> CTxMemPool::SnapshotAllInfo() const {
    LOCK(m_pool_lock);
    std::vector<PoolTxInfo> infos;
    for (const txiter& it : SortedEntries()) infos.push_back(it->Info());
    return infos;
}

std::vector<uint256> CTxMemPool::ListTxids() const {
    LOCK(m_pool_lock);
    std::vector<uint256> txids;
    for (const txiter& it : SortedEntries()) txids.push_back(it->GetTx().GetHash());
    return txids;
}

// Climbs to the ancestors that have no pooled parents and returns the largest descendant count
// among them, the size of the biggest family the entry belongs to. An entry without parents is its
// own root and gives its own count.
uint64_t CTxMemPool::MaxDescendantCountOfRoots(const MemPoolEntry& entry) const {
    std::vector<const MemPoolEntry*> stack{&entry};
    std::set<const MemPoolEntry*> seen{&entry};
    uint64_t most = 0;
    while (!stack.empty()) {
        const MemPoolEntry* e = stack.back();
        stack.pop_back();
        const MemPoolEntry::Relatives& parents = e->GetMemPoolParentsConst();
        if (parents.empty()) most = std::max(most, e->GetCountWithDescendants());
        for (const MemPoolEntry& parent : parents) {
            // An ancestor shared by several paths is pushed once, which keeps the walk linear in
            // the number of links instead of paths.
            if (seen.insert(&parent).second) stack.push_back(&parent);
        }
    }
    return most;
}

std::pair<uint64_t, uint64_t> CTxMemPool::AncestryCounts(const uint256& txid) const {
    LOCK(m_pool_lock);
    auto it = Find(txid);
    // A pooled transaction counts itself, so its numbers are at least 1, and {0, 0} can only mean
    // it is not in the pool.
    if (it == mapTx.end()) return {0, 0};
    return {it->GetCountWithAncestors(), MaxDescendantCountOfRoots(*it)};
}

// Unknown ids are dropped, so the result can be shorter than the request, and an id given twice
// appears twice. The sort puts parents ahead of their children, so a receiver can process the list
// in order.
std::vector<PoolTxInfo> CTxMemPool::InfosInAnnouncementOrder(const std::vector<uint256>& ids,
                                                             bool wtxid) const {
    LOCK(m_pool_lock);
    std::vector<const MemPoolEntry*> found;
    found.reserve(ids.size());
    const auto& by_w = mapTx.get<by_wtxid>();
    for (const uint256& id : ids) {
        if (wtxid) {
            auto it = by_w.find(id);
            if (it != by_w.end()) found.push_back(&*it);
        } else {
            auto it = Find(id);
            if (it != mapTx.end()) found.push_back(&*it);
        }
    }
    std::sort(found.begin(), found.end(), [](const MemPoolEntry* a, const MemPoolEntry* b) {
        return CompareByDepthAndScore()(*a, *b);
    });
    std::vector<PoolTxInfo> infos;
    infos.reserve(found.size());
    for (const MemPoolEntry* entry : found) infos.push_back(entry->Info());
    return infos;
}

bool CTxMemPool::OutpointSpentInPool(const OutputRef& ref) const {
    LOCK(m_pool_lock);
    return mapNextTx.count(ref) != 0;
}

// Returns a pointer into a pooled entry without locking. The caller must hold the pool lock for as
// long as the pointer is used, as a removal frees the transaction.
const CTransaction* CTxMemPool::SpenderOfOutpoint(const OutputRef& ref) const {
    auto it = mapNextTx.find(ref);
    return it == mapNextTx.end() ? nullptr : it->second;
}

void CTxMemPool::PrioritiseTransaction(const uint256& txid, CAmount fee_delta) {
    {
        LOCK(m_pool_lock);
        // Creates a zero delta for an unknown txid. A transaction can thus be prioritised before
        // it arrives, and AddEntryUnchecked applies the sum then.
        CAmount& total = m_fee_deltas[txid];
        const CAmount before = total;
        total = SaturatingDeltaSum(total, std::clamp<CAmount>(fee_delta, -MAX_MONEY, MAX_MONEY));
        // The change that survived clamping, not the one requested: with the total 10 below
        // MAX_MONEY and a request of 30, it is 10. Relatives must get this number or their totals
        // stop matching the entry's modified fee.
        const CAmount change = total - before;
        auto it = Find(txid);
        if (it != mapTx.end()) {
            const CAmount new_total = total;
            ApplyToEntry(it, [&](MemPoolEntry& e) { e.SetFeeDelta(new_total); });
            setEntries ancestors;
            std::string ignored;
            CollectAncestors(*it, ancestors, NO_LIMIT, NO_LIMIT, NO_LIMIT, NO_LIMIT, ignored,
                             false);
            for (const txiter& ancestor : ancestors) {
                ApplyToEntry(ancestor,
                             [&](MemPoolEntry& e) { e.AdjustDescendantTotals(0, change, 0, 0); });
            }
            setEntries descendants;
            CollectDescendants(it, descendants);
            // The walk includes its start, but SetFeeDelta has already moved this entry's own
            // totals.
            descendants.erase(it);
            for (const txiter& d : descendants) {
                ApplyToEntry(d,
                             [&](MemPoolEntry& e) { e.AdjustAncestorTotals(0, change, 0, 0, 0); });
            }
            ++m_update_counter;
        }
    }
    LogPrintf("PrioritiseTransaction: %s feerate += %s\n", txid.ToHex(), FormatAmount(fee_delta));
}

// Adds the stored delta to the caller's fee and leaves the fee alone when there is none. Takes no
// lock, so the caller must hold it.
void CTxMemPool::AddPrioritisationDelta(const uint256& txid, CAmount& fee) const {
    auto it = m_fee_deltas.find(txid);
    if (it != m_fee_deltas.end()) fee += it->second;
}

void CTxMemPool::MarkUnbroadcast(const uint256& txid) {
    LOCK(m_pool_lock);
    // Pooled transactions only: removal from the pool clears the mark, so one set for an absent
    // transaction could linger.
    if (HasTx(txid)) m_unbroadcast.insert(txid);
}

// The second argument changes just the wording of the log line. RemoveEntryUnchecked passes true
// because the transaction leaves without its broadcast having been confirmed.
void CTxMemPool::RemoveFromUnbroadcast(const uint256& txid, bool unchecked) {
    LOCK(m_pool_lock);
    if (m_unbroadcast.erase(txid) != 0) {
        LogPrint(LogCategory::MEMPOOL, "Removed %i from set of unbroadcast txns%s\n", txid.ToHex(),
                 unchecked ? " before confirmation that txn was sent out" : "");
    }
}

std::set<uint256> CTxMemPool::GetUnbroadcast() const {
    LOCK(m_pool_lock);
    return m_unbroadcast;
}

// ---------------------------------------------------------------------------
// CCoinsViewMemPool

namespace {

// A single kernel with a peg-out is enough. LookupCoin applies the answer to every ordinary output
// of the transaction, not to particular ones.
bool HasPegOutKernel(const CTransaction& tx) {
    if (!tx.m_mwebTx) return false;
    for (const Kernel& kernel : tx.m_mwebTx->GetKernels()) {
        if (!kernel.GetPegOuts().empty()) return true;
    }
    return false;
}

}  // namespace

CCoinsViewMemPool::CCoinsViewMemPool(CCoinsView* base, const CTxMemPool& pool)
    : CCoinsViewBacked(base), mempool(pool) {}

bool CCoinsViewMemPool::LookupCoin(const COutPoint& outpoint, Coin& coin) const {
    // The pool's transaction and the base's coin of one state of the pool.
    AssertLockHeld(mempool.m_pool_lock);
    const CTransactionRef tx = mempool.GetTx(outpoint.hash);
    if (tx) {
        // A pooled txid settles the answer: an index past its outputs means no coin, and the base
        // is not asked. Whether another pooled transaction already spends the output is not
        // considered here, unlike for extension outputs below.
        if (outpoint.n >= tx->vout.size()) return false;
        coin = Coin(tx->vout[outpoint.n], MEMPOOL_HEIGHT_MARKER, false, HasPegOutKernel(*tx));
        return true;
    }
    return base->LookupCoin(outpoint, coin);
}

bool CCoinsViewMemPool::HaveCoin(const OutputRef& ref) const {
    const mw::Hash* output_id = std::get_if<mw::Hash>(&ref);
    // Ordinary outpoints go to the base alone, so this does not report outputs of pooled
    // transactions. LookupCoin does.
    if (!output_id) return base->HaveCoin(ref);
    // Reached through the view's base class: the class's contract is that
    // whoever reads through it holds the pool lock.
    AssertLockHeld(mempool.m_pool_lock);
    // Checked first, since an extension output spent by a pooled transaction counts as gone,
    // whether it was created in the pool or in the chain.
    if (mempool.mapNextTx.count(ref)) return false;
    auto iter = mempool.m_mweb_outputs.find(*output_id);
    if (iter != mempool.m_mweb_outputs.end()) {
        // Outputs are registered and erased together with their entry, so a creator missing from
        // the container means the two maps have come apart.
        assert(mempool.mapTx.count(iter->second->GetHash()) > 0);
        return true;
    }
    const std::shared_ptr<mw::ICoinsView> mweb = base->MwebView();
    // A base without an extension view has no such coins, which gives false and not an error.
    return mweb && mweb->FindUTXOs(*output_id) != nullptr;
}

// Follows the order of HaveCoin, pool spends, then pool outputs, then the base, but also delivers
// the output. The output parameter is written just before returning true, so on false it keeps
// what the caller had in it.
bool CCoinsViewMemPool::MwebUTXO(const mw::Hash& output_id, Output& output) const {
    AssertLockHeld(mempool.m_pool_lock);
    if (mempool.mapNextTx.count(OutputRef(std::in_place_index<1>, output_id))) return false;
    auto iter = mempool.m_mweb_outputs.find(output_id);
    if (iter != mempool.m_mweb_outputs.end()) {
        const CTransaction& creator = *iter->second;
        if (!creator.m_mwebTx) return false;
        for (const Output& created : creator.m_mwebTx->GetOutputs()) {
            if (created.GetOutputID() == output_id) {
                output = created;
                return true;
            }
        }
        return false;
    }
    const std::shared_ptr<mw::ICoinsView> mweb = base->MwebView();
    if (!mweb) return false;
    const UTXO::CPtr utxo = mweb->FindUTXOs(output_id);
    if (!utxo) return false;
    output = utxo->GetOutput();
    return true;
}
