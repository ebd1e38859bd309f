/*
 * Remembers signatures that have verified, so that meeting the same signature, key and digest
 * again costs a hash and a few memory reads. The caching checker hashes the three inputs with a
 * random salt into a 256-bit entry, looks it up and runs the real verification on a miss; only
 * successes are stored. The entries sit in a fixed-size cuckoo table, where each has eight
 * candidate slots. Lookups take no lock and detect a concurrent write by a sequence count, while
 * Store and Resize take store_mutex. The table must have slots before it is used, or Lookup and
 * Add stop on an assert.
 */
#include <logging.h>
#include <random.h>
#include <script/sigcache.h>
#include <tinyformat.h>
#include <util/system.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace {

// The padded block is exactly the 64 bytes that SHA-256 processes at once, so the salt is absorbed
// once here and each entry starts from a copy of the state. The kind byte keeps ECDSA and Schnorr
// entries apart even for equal inputs.
Sha256Hasher SaltedState(const uint256& salt, unsigned char kind) {
    unsigned char block[64] = {};
    std::memcpy(block, salt.data(), 32);
    block[32] = kind;
    Sha256Hasher state;
    state.Update(block, sizeof(block));
    return state;
}

}  // namespace

// Keeps the host's byte order, which is fine because words are compared only with words made the
// same way.
CuckooEntrySet::Words CuckooEntrySet::WordsOf(const uint256& e) {
    Words w;
    std::memcpy(w.data(), e.data(), sizeof(w));
    return w;
}

// Depends only on the entry and slot_count, so a displaced entry's other slots can be found again
// from its words alone. The entry is a salted hash, so its eight 32-bit pieces serve directly as
// hash values. With 1000 slots, a piece of 0x80000000 gives slot 500. Two pieces may give the same
// slot.
std::array<uint32_t, 8> CuckooEntrySet::Candidates(const Words& e) const {
    unsigned char bytes[32];
    std::memcpy(bytes, e.data(), sizeof(bytes));
    std::array<uint32_t, 8> out;
    for (int k = 0; k < 8; ++k) {
        const uint32_t w = static_cast<uint32_t>(bytes[4 * k]) |
                           static_cast<uint32_t>(bytes[4 * k + 1]) << 8 |
                           static_cast<uint32_t>(bytes[4 * k + 2]) << 16 |
                           static_cast<uint32_t>(bytes[4 * k + 3]) << 24;
        // Multiply and shift maps w uniformly onto [0, slot_count) without a division.
        out[k] = static_cast<uint32_t>((uint64_t{w} * uint64_t{slot_count}) >> 32);
    }
    return out;
}

// Copies a slot only if no store touched its stripe meanwhile. Many slots share one stripe, so a
// write to a neighbour can also force a retry. False means that no steady copy was obtained, not
// that the slot is empty.
bool CuckooEntrySet::ReadSlot(uint32_t slot, Words& out) const {
    const std::atomic<uint32_t>& sequence = stripes[slot % STRIPES].sequence;
    const std::atomic<uint64_t>* words = &slots[size_t{slot} * 4];
    // A store holds a stripe for a few moves: a reader that keeps meeting
    // stores gives up and verifies instead.
    for (int attempt = 0; attempt < 64; ++attempt) {
        // Pairs with the release store that ends WriteSlot: a reader that sees the even count also
        // sees the words written before it.
        const uint32_t before = sequence.load(std::memory_order_acquire);
        // An odd count means a store is in progress.
        if ((before & 1) == 0) {
            for (size_t i = 0; i < 4; ++i) out[i] = words[i].load(std::memory_order_relaxed);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
            // Orders the reads of the words before the second read of the count.
            // ThreadSanitizer does not model fences, and GCC says so; every
            // access here is atomic, so it has no race to report either way.
            std::atomic_thread_fence(std::memory_order_acquire);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
            // An unchanged count shows that the four words belong together and are not a mix of
            // two entries.
            if (sequence.load(std::memory_order_relaxed) == before) return true;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    }
    return false;
}

// Reads without the sequence count, so it is only for the thread that does the storing: no one
// else changes the words.
CuckooEntrySet::Words CuckooEntrySet::OwnSlot(uint32_t slot) const {
    Words w;
    for (size_t i = 0; i < 4; ++i) w[i] = slots[size_t{slot} * 4 + i].load(std::memory_order_relaxed);
    return w;
}

// Needs a single writer at a time, because the count is loaded and stored rather than incremented
// atomically. It goes from even through odd to the next even value, such as 6, 7, 8.
void CuckooEntrySet::WriteSlot(uint32_t slot, const Words& e) {
    std::atomic<uint32_t>& sequence = stripes[slot % STRIPES].sequence;
    const uint32_t before = sequence.load(std::memory_order_relaxed);
    sequence.store(before + 1, std::memory_order_relaxed);
    // Orders the odd count before the words: a reader that sees any new
    // word sees the count moved. (GCC's note that ThreadSanitizer does not
    // model fences is silenced as in ReadSlot.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wtsan"
#endif
    std::atomic_thread_fence(std::memory_order_release);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    std::atomic<uint64_t>* words = &slots[size_t{slot} * 4];
    for (size_t i = 0; i < 4; ++i) words[i].store(e[i], std::memory_order_relaxed);
    // Release order publishes the words before the even count that declares them complete.
    sequence.store(before + 2, std::memory_order_release);
}

bool CuckooEntrySet::IsErasable(uint32_t slot) const {
    // Eight slots share a byte: slot 13 is bit 5 of byte 1.
    return (erasable_bits[slot >> 3].load(std::memory_order_relaxed) >> (slot & 7)) & 1;
}

// Const because Lookup marks slots from reader threads. The atomic OR keeps marks that other
// threads set in the same byte at the same moment.
void CuckooEntrySet::SetErasable(uint32_t slot) const {
    erasable_bits[slot >> 3].fetch_or(static_cast<uint8_t>(1U << (slot & 7)),
                                      std::memory_order_relaxed);
}

void CuckooEntrySet::ClearErasable(uint32_t slot) {
    erasable_bits[slot >> 3].fetch_and(static_cast<uint8_t>(~(1U << (slot & 7))),
                                       std::memory_order_relaxed);
}

// For 100000 slots this gives 16 displacements (log2 is about 16.6, cut down) and an epoch of
// 45000 entries. The floors keep two slots and an epoch of one even for a request of 0. The
// product is taken in 64 bits because 45 times the slot count passes 32 bits at about 95 million
// slots.
CuckooEntrySet::Dimensions CuckooEntrySet::DimensionsFor(size_t requested) {
    Dimensions d;
    d.slot_count = static_cast<uint32_t>(std::max<size_t>(2, requested));
    d.max_displacements = static_cast<uint8_t>(std::log2(static_cast<float>(d.slot_count)));
    d.epoch_size = static_cast<uint32_t>(std::max<uint64_t>(1, uint64_t{45} * d.slot_count / 100));
    return d;
}

// Drops all entries. No lookup may run at the same time, since lookups read these arrays without a
// lock and the old ones are freed here.
uint32_t CuckooEntrySet::Resize(size_t requested) {
    const Dimensions d = DimensionsFor(requested);
    slot_count = d.slot_count;
    max_displacements = d.max_displacements;
    // Zeroed, as an empty slot always was.
    slots = std::make_unique<std::atomic<uint64_t>[]>(size_t{slot_count} * 4);
    const size_t bytes = (size_t{slot_count} + 7) / 8;
    erasable_bits = std::make_unique<std::atomic<uint8_t>[]>(bytes);
    // There is no separate mark for an empty slot: it is simply erasable, so Add fills it like any
    // slot given up.
    for (size_t i = 0; i < bytes; ++i) erasable_bits[i].store(0xFF, std::memory_order_relaxed);
    recent_bits.assign(slot_count, false);
    epoch_size = d.epoch_size;
    epoch_countdown = epoch_size;
    holds_entries.store(false, std::memory_order_relaxed);
    return slot_count;
}

// False can also mean that a store was in the way or moved the entry, so callers treat it as
// "verify again". Marking an entry erasable does not remove it: it is still found until another
// entry takes the slot.
bool CuckooEntrySet::Lookup(const uint256& e, bool mark_erasable) const {
    assert(slot_count > 0);
    if (!holds_entries.load(std::memory_order_relaxed)) return false;
    const Words want = WordsOf(e);
    for (uint32_t slot : Candidates(want)) {
        // Most candidates differ in their first word: a slot that does not
        // match, torn or not, is a miss without the sequence count.
        if (slots[size_t{slot} * 4].load(std::memory_order_relaxed) != want[0]) continue;
        Words have;
        // The test above saw one word without the count, so the whole entry is compared on a
        // steady copy.
        if (ReadSlot(slot, have) && have == want) {
            // A store may have reused the slot since: then its newcomer is
            // the first to go, which costs a verification at worst.
            if (mark_erasable) SetErasable(slot);
            return true;
        }
    }
    return false;
}

// Runs once per Add. The full table scan happens only when the countdown reaches zero, which
// spreads its cost over many additions.
void CuckooEntrySet::AdvanceEpoch() {
    if (epoch_countdown != 0) {
        --epoch_countdown;
        return;
    }
    uint32_t live_recent = 0;
    for (uint32_t i = 0; i < slot_count; ++i) {
        // Entries already marked erasable do not count, since their slots can be reused anyway.
        if (recent_bits[i] && !IsErasable(i)) ++live_recent;
    }
    if (live_recent >= epoch_size) {
        // This epoch's entries become the older generation; the older one may go.
        for (uint32_t i = 0; i < slot_count; ++i) {
            if (recent_bits[i]) {
                recent_bits[i] = false;
            } else {
                // An entry thus survives one change of epoch and becomes erasable at the next,
                // unless it is added again in between.
                SetErasable(i);
            }
        }
        epoch_countdown = epoch_size;
    } else {
        // At least this many additions are needed before the epoch can fill. With an epoch of
        // 45000 and 30000 live entries the next scan is 15000 additions away; with 44000 live it
        // is 2812, as the sixteenth keeps scans from crowding together. The subtraction cannot
        // wrap, because live_recent is below epoch_size here.
        epoch_countdown = std::max({uint32_t{1}, epoch_size / 16, epoch_size - live_recent});
    }
}

void CuckooEntrySet::Add(const uint256& entry) {
    assert(slot_count > 0);
    holds_entries.store(true, std::memory_order_relaxed);
    // Done before the search, so slots released by a change of epoch are free for this entry.
    AdvanceEpoch();
    Words e = WordsOf(entry);
    std::array<uint32_t, 8> candidates = Candidates(e);
    for (uint32_t slot : candidates) {
        // The entry is already present, perhaps marked erasable by a lookup. It is renewed in
        // place, so it does not take up a second slot.
        if (OwnSlot(slot) == e) {
            ClearErasable(slot);
            recent_bits[slot] = true;
            return;
        }
    }

    // Travels with the entry in hand: true for the new one, then the generation of each entry
    // pushed out, so that moving an entry does not make it younger.
    bool carried_recent = true;
    bool have_victim = false;
    uint32_t last_victim = 0;
    // Bounds the time spent on a full table: each round places the entry in hand and picks up
    // another.
    for (uint8_t step = 0; step < max_displacements; ++step) {
        for (uint32_t slot : candidates) {
            if (IsErasable(slot)) {
                WriteSlot(slot, e);
                ClearErasable(slot);
                recent_bits[slot] = carried_recent;
                return;
            }
        }
        // Never move the entry just placed straight back out.
        size_t p = 8;
        if (have_victim) {
            for (size_t k = 0; k < 8; ++k) {
                if (candidates[k] == last_victim) {
                    p = k;
                    break;
                }
            }
        }
        // With p still 8 the first victim is candidate 1. Later it is the candidate after the slot
        // the entry was just pushed from: from candidate 3 it goes to 4, and from 7 to 0.
        const uint32_t victim = candidates[(p + 1) % 8];
        // Copied before the slot is overwritten. Until it is placed again the displaced entry is
        // in no slot, so a concurrent lookup may miss it and verify instead.
        const Words displaced = OwnSlot(victim);
        WriteSlot(victim, e);
        e = displaced;
        const bool victim_recent = recent_bits[victim];
        recent_bits[victim] = carried_recent;
        carried_recent = victim_recent;
        have_victim = true;
        last_victim = victim;
        // The entry in hand has changed, so its slots have too.
        candidates = Candidates(e);
    }
    // Out of steps: the entry in hand is dropped.
}

SignatureCache::SignatureCache() {
    const uint256 salt = RandomHash256();
    ecdsa_salted_state = SaltedState(salt, 'E');
    schnorr_salted_state = SaltedState(salt, 'S');
}

uint256 SignatureCache::ComputeEcdsaEntry(const uint256& digest, const CPubKey& pubkey,
                                          std::span<const unsigned char> sig_body) const {
    // Works on a copy: the salted state stays ready for the next entry, and several threads can
    // compute entries at once.
    Sha256Hasher hasher = ecdsa_salted_state;
    hasher.Update(digest.data(), digest.size());
    hasher.Update(pubkey.data(), pubkey.size());
    hasher.Update(sig_body.data(), sig_body.size());
    uint256 entry;
    hasher.Finish(entry.data());
    return entry;
}

uint256 SignatureCache::ComputeSchnorrEntry(const uint256& digest, const XOnlyKey& pubkey,
                                            std::span<const unsigned char> sig) const {
    Sha256Hasher hasher = schnorr_salted_state;
    hasher.Update(digest.data(), digest.size());
    hasher.Update(pubkey.data(), 32);
    hasher.Update(sig.data(), sig.size());
    uint256 entry;
    hasher.Finish(entry.data());
    return entry;
}

bool SignatureCache::Lookup(const uint256& entry, bool mark_erasable) const {
    return entries.Lookup(entry, mark_erasable);
}

void SignatureCache::Store(const uint256& entry) {
    // Provides the single writer that OwnSlot and WriteSlot depend on.
    LOCK(store_mutex);
    AddLocked(entry);
}

uint32_t SignatureCache::Resize(size_t slot_count) {
    // Holds off stores but not lookups, which never take this mutex.
    LOCK(store_mutex);
    return ResizeLocked(slot_count);
}

SignatureCache& GetSignatureCache() {
    // Built on the first call, which the language makes thread-safe, and then shared by all
    // caching checkers in the process.
    static SignatureCache cache;
    return cache;
}

size_t SignatureCacheBytes(int64_t max_sig_cache_size_mib) {
    // Half goes to this cache, half to the script-execution cache.
    const int64_t half = max_sig_cache_size_mib / 2;
    // Besides zero and negative settings, 1 also ends here, since 1 / 2 is 0.
    if (half <= 0) return 0;
    // Limited before the shift to bytes, so a huge setting cannot overflow it.
    if (half > MAX_MAX_SIG_CACHE_SIZE) return static_cast<size_t>(MAX_MAX_SIG_CACHE_SIZE) << 20;
    return static_cast<size_t>(half) << 20;
}

// Doubling the bytes recovers the setting: for 32 MiB, 16777216 bytes hold 524288 entries and the
// line reads "16 MiB out of 32/2". An odd setting such as 33 shows as 32.
std::string SignatureCacheSetUpText(size_t bytes, size_t slots) {
    return StringFormat(
        "Using %zu MiB out of %zu/2 requested for signature cache, able to store %zu elements\n",
        (slots * 32) >> 20, (bytes * 2) >> 20, slots);
}

// Belongs before any signature checking starts, because resizing replaces the arrays that lookups
// read.
void SetUpSignatureCache() {
    const size_t bytes =
        SignatureCacheBytes(gArgs.GetIntegerArg("-maxsigcachesize", DEFAULT_MAX_SIG_CACHE_SIZE));
    const size_t slots = GetSignatureCache().Resize(bytes / 32);
    LogPrintf("%s", SignatureCacheSetUpText(bytes, slots));
}

bool CachingTransactionSignatureChecker::VerifyEcdsaDigest(
    const std::vector<unsigned char>& sig_body, const CPubKey& pubkey,
    const uint256& digest) const {
    SignatureCache& cache = GetSignatureCache();
    const uint256 entry = cache.ComputeEcdsaEntry(digest, pubkey, sig_body);
    // A checker that does not store marks the entry it finds as erasable, so its slot is among the
    // first to be reused.
    if (cache.Lookup(entry, !store_on_success)) return true;
    // A failure returns without being stored, so the same bad signature is verified in full each
    // time.
    if (!TransactionSignatureChecker::VerifyEcdsaDigest(sig_body, pubkey, digest)) return false;
    if (store_on_success) cache.Store(entry);
    return true;
}

// Follows the same steps as the ECDSA check, with entries from the Schnorr state, so a hit there
// cannot vouch for a signature here.
bool CachingTransactionSignatureChecker::VerifySchnorrDigest(std::span<const unsigned char> sig,
                                                             const XOnlyKey& pubkey,
                                                             const uint256& digest) const {
    SignatureCache& cache = GetSignatureCache();
    const uint256 entry = cache.ComputeSchnorrEntry(digest, pubkey, sig);
    if (cache.Lookup(entry, !store_on_success)) return true;
    if (!TransactionSignatureChecker::VerifySchnorrDigest(sig, pubkey, digest)) return false;
    if (store_on_success) cache.Store(entry);
    return true;
}
