// The process-wide signature cache and the checker that consults it.
//
// A transaction's signatures are checked when it enters the memory pool and
// again when its block is connected; the cache remembers (digest, key,
// signature) triples that verified, salted with a per-process random value,
// so the second check costs one SHA-256 and a table probe. Nothing is stored
// on disk and only successful verifications are ever entered.
//
// Thread safety: lookups take no lock and never wait for a store. Stores
// take a mutex among themselves only: a slot is written under a sequence
// count of its stripe, and a lookup that saw the count move while it read
// the slot reads it again, so it only ever compares whole entries that were
// stored. A lookup that runs while a store moves entries may miss one that
// is in hand, which costs a verification, never a wrong acceptance.
// CuckooEntrySet: Lookup may run concurrently with other Lookups and with
// one Add at a time; Add, AdvanceEpoch and Resize need to exclude one
// another, and Resize also Lookup.
//
// Lifecycle: GetSignatureCache() creates the object (and draws its salt) on
// first use; SetUpSignatureCache() sizes it once at start-up, before the
// first script check. Using an unsized cache is a fatal internal error.
#ifndef TARNVALE_SCRIPT_SIGCACHE_H
#define TARNVALE_SCRIPT_SIGCACHE_H

#include <crypto/sha256.h>
#include <primitives/transaction.h>
#include <pubkey.h>
#include <script/sigchecker.h>
#include <sync.h>
#include <uint256.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Default of "-maxsigcachesize" in MiB; half of it goes to this cache.
constexpr int64_t DEFAULT_MAX_SIG_CACHE_SIZE = 32;
// Upper bound of the half that this cache takes, in MiB.
constexpr int64_t MAX_MAX_SIG_CACHE_SIZE = 16384;

// A bounded set of 256-bit entries with eight candidate slots each (taken
// from the entry's own bytes, which are uniformly distributed salted hashes).
// Insertion displaces along a bounded chain; an epoch scheme makes the older
// generation overwritable. The memory is fixed by Resize.
class CuckooEntrySet {
public:
    // What Resize(requested) sets up, computed without allocating.
    struct Dimensions {
        uint32_t slot_count;
        uint8_t max_displacements;
        uint32_t epoch_size;
    };
    static Dimensions DimensionsFor(size_t requested);

    CuckooEntrySet() = default;
    CuckooEntrySet(const CuckooEntrySet&) = delete;
    CuckooEntrySet& operator=(const CuckooEntrySet&) = delete;

    // Makes room for max(2, requested) slots, all empty; returns the count.
    uint32_t Resize(size_t requested);
    // Whether e is present; on a hit with mark_erasable its slot becomes the
    // first to be overwritten (it stays findable until then). May run
    // concurrently with other Lookups. Until the first Add after a Resize
    // every lookup misses at once, without touching the slots.
    bool Lookup(const uint256& e, bool mark_erasable) const;
    // Inserts e; may drop an older entry or e itself. The set never grows.
    // May run concurrently with Lookups, not with another Add.
    void Add(const uint256& e);
    // Run before every insertion: ends an epoch once enough recent entries
    // are live.
    void AdvanceEpoch();

    uint32_t SlotCount() const { return slot_count; }
    uint8_t MaxDisplacements() const { return max_displacements; }
    uint32_t EpochSize() const { return epoch_size; }

private:
    using Words = std::array<uint64_t, 4>;
    static Words WordsOf(const uint256& e);

    std::array<uint32_t, 8> Candidates(const Words& e) const;
    bool IsErasable(uint32_t slot) const;
    void SetErasable(uint32_t slot) const;
    void ClearErasable(uint32_t slot);
    // The slot's entry as one store left it; false when stores kept moving
    // it for longer than a lookup waits (the caller takes it as a miss).
    bool ReadSlot(uint32_t slot, Words& out) const;
    // Only the one writer calls these.
    Words OwnSlot(uint32_t slot) const;
    void WriteSlot(uint32_t slot, const Words& e);

    // Stripes of slots that share a sequence count, each on its own cache
    // line: odd while a store writes one of its slots.
    static constexpr uint32_t STRIPES = 64;
    struct alignas(64) Stripe {
        std::atomic<uint32_t> sequence{0};
    };

    // Four words per slot, read without a lock, hence atomic (relaxed
    // loads and stores are plain moves): 32 bytes a slot, as before.
    std::unique_ptr<std::atomic<uint64_t>[]> slots;
    std::unique_ptr<Stripe[]> stripes = std::make_unique<Stripe[]>(STRIPES);
    uint32_t slot_count = 0;
    // One bit per slot; lookups set bits beside the writer, hence atomic.
    std::unique_ptr<std::atomic<uint8_t>[]> erasable_bits;
    std::vector<bool> recent_bits;
    uint32_t epoch_countdown = 0;
    uint32_t epoch_size = 0;
    uint8_t max_displacements = 0;
    // Set by the first Add: before it a lookup (a node in initial download,
    // with no pool to fill the caches, makes one per transaction and
    // signature) would only wait for up to eight cold slots to miss. A
    // lookup that sees it late misses an entry in hand, which costs a
    // verification at worst.
    std::atomic<bool> holds_entries{false};
};

class SignatureCache {
public:
    // Draws the salt and prepares both salted states; no slots yet.
    SignatureCache();
    SignatureCache(const SignatureCache&) = delete;
    SignatureCache& operator=(const SignatureCache&) = delete;

    uint256 ComputeEcdsaEntry(const uint256& digest, const CPubKey& pubkey,
                              std::span<const unsigned char> sig_body) const;
    uint256 ComputeSchnorrEntry(const uint256& digest, const XOnlyKey& pubkey,
                                std::span<const unsigned char> sig) const;
    bool Lookup(const uint256& entry, bool mark_erasable) const;
    void Store(const uint256& entry) REQUIRES(!store_mutex);
    // Returns the slot count; call before any other thread uses the cache.
    uint32_t Resize(size_t slots) REQUIRES(!store_mutex);
    // The slot count of the last Resize, 0 before the first.
    uint32_t SlotCount() const { return entries.SlotCount(); }

private:
    // Each has absorbed one 64-byte block: the salt, a kind byte, zeros.
    Sha256Hasher ecdsa_salted_state;
    Sha256Hasher schnorr_salted_state;
    // Changed only under store_mutex, through the two helpers below; read
    // by lookups without it (the set's sequence counts make that safe),
    // hence not GUARDED_BY.
    CuckooEntrySet entries;
    // Serializes the writers; lookups do not take it.
    Mutex store_mutex;

    // The set's writers, which must exclude one another.
    void AddLocked(const uint256& entry) REQUIRES(store_mutex) { entries.Add(entry); }
    uint32_t ResizeLocked(size_t slots) REQUIRES(store_mutex) { return entries.Resize(slots); }
};

// The one process-wide cache.
SignatureCache& GetSignatureCache();

// Bytes this cache may use for a "-maxsigcachesize" of the given MiB: half,
// at most 16384 MiB, nothing for values below 2.
size_t SignatureCacheBytes(int64_t max_sig_cache_size_mib);
// The start-up log line for the chosen size and the resulting slot count.
std::string SignatureCacheSetUpText(size_t bytes, size_t slots);

// Sizes the cache from "-maxsigcachesize" and logs the outcome. Call once,
// before any other thread uses the cache.
void SetUpSignatureCache();

// The checker of block and pool validation: the transaction checker with the
// signature cache in front of both elliptic-curve checks. With
// store_on_success it enters what verifies; without, a hit marks its slot
// erasable because the entry will not be needed again.
class CachingTransactionSignatureChecker : public TransactionSignatureChecker {
public:
    CachingTransactionSignatureChecker(const CTransaction& tx_to, uint32_t n_in, CAmount amount,
                                       bool store, const TxSighashCache& cache)
        : TransactionSignatureChecker(tx_to, n_in, amount, cache), store_on_success(store) {}

protected:
    bool VerifyEcdsaDigest(const std::vector<unsigned char>& sig_body, const CPubKey& pubkey,
                           const uint256& digest) const override;
    bool VerifySchnorrDigest(std::span<const unsigned char> sig, const XOnlyKey& pubkey,
                             const uint256& digest) const override;

private:
    const bool store_on_success;
};

#endif  // TARNVALE_SCRIPT_SIGCACHE_H
