// Probabilistic sets keyed by MurmurHash3: the BIP 37 transaction filter a
// light client loads into its peer, and the rolling set of recently seen
// items that forgets its oldest third as new items arrive.
//
// Both types are plain values. Neither locks: the owner serialises every
// call (MatchAndUpdate and every insert write to the filter).
//
// Errors: reading a BloomFilterBip37 throws the stream's StreamFailure; its
// contents are not checked while reading (callers test IsWithinSizeLimits).
// Nothing else fails. Constructor preconditions (at least one element, a
// positive false-positive rate) are assertions.
#ifndef TARNVALE_BLOOM_H
#define TARNVALE_BLOOM_H

#include <primitives/transaction.h>
#include <serialize.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <vector>

// At most 288000 bits, which keeps a 20000-item filter below 0.1% false
// positives; at most 50 hash functions.
static constexpr unsigned int MAX_BLOOM_FILTER_SIZE = 36000;
static constexpr unsigned int MAX_HASH_FUNCS = 50;

// The update modes, the low two bits of the flags byte.
enum BloomUpdateMode : uint8_t {
    BLOOM_UPDATE_NONE = 0,
    BLOOM_UPDATE_ALL = 1,
    // Only outputs paying to a bare public key or a bare multisig script.
    BLOOM_UPDATE_P2PUBKEY_ONLY = 2,
    BLOOM_UPDATE_MASK = 3,
};

class BloomFilterBip37 {
public:
    // The empty filter, which matches everything; the target of a read.
    BloomFilterBip37() = default;
    // An empty filter sized for n elements (n >= 1) at fp_rate (> 0). Bits
    // above the size limit are capped; a tiny filter may get no bytes at
    // all and then matches everything.
    BloomFilterBip37(unsigned int n, double fp_rate, uint32_t tweak, uint8_t flags);

    void InsertBytes(std::span<const unsigned char> key);
    void InsertOutpoint(const COutPoint& outpoint);
    void InsertHash(const uint256& hash);

    bool ContainsBytes(std::span<const unsigned char> key) const;
    bool ContainsOutpoint(const COutPoint& outpoint) const;
    bool ContainsHash(const uint256& hash) const;

    bool IsWithinSizeLimits() const;

    // Whether the transaction is relevant: its id, a data push of one of its
    // output scripts, a spent outpoint or a data push of an unlocking
    // script is in the filter. Matching outputs are inserted as outpoints
    // by the update mode, so later spends match too. Only the transparent
    // inputs and outputs are looked at; witnesses never.
    bool MatchAndUpdate(const CTransaction& tx);

    const std::vector<unsigned char>& Data() const { return m_data; }
    uint32_t HashCount() const { return m_hash_count; }
    uint32_t Tweak() const { return m_tweak; }
    uint8_t Flags() const { return m_flags; }

    // The "filterload" body: data with its length, hash count, tweak, flags.
    template <typename Stream>
    void WriteToStream(Stream& s) const {
        WriteFields(s, m_data, m_hash_count, m_tweak, m_flags);
    }
    template <typename Stream>
    void ReadFromStream(Stream& s) {
        ReadFields(s, m_data, m_hash_count, m_tweak, m_flags);
    }

private:
    uint32_t BitPosition(uint32_t function, std::span<const unsigned char> key) const;
    bool ContainsPushOf(const CScript& script) const;

    std::vector<unsigned char> m_data;
    uint32_t m_hash_count{0};
    uint32_t m_tweak{0};
    uint8_t m_flags{0};
};

// A fixed-size memory of the last 2 to 3 generations of ceil(n / 2) items.
// Each cell holds the generation (1 to 3) that last set it; when a
// generation fills up, the cells of the generation three steps back are
// wiped. Items are never removed one by one.
class RollingBloomSet {
public:
    // Capacity n (>= 1) at false-positive rate fp_rate (0 < fp_rate < 1).
    RollingBloomSet(unsigned int n, double fp_rate);

    void Insert(std::span<const unsigned char> key);
    void InsertHash(const uint256& hash);
    bool Contains(std::span<const unsigned char> key) const;
    bool ContainsHash(const uint256& hash) const;

    // Forgets everything and draws a new tweak.
    void Reset();

    int HashCount() const { return m_hash_count; }
    uint32_t EntriesPerGeneration() const { return m_entries_per_generation; }
    size_t TableWords() const { return m_table.size(); }

private:
    uint64_t KeyHash(std::span<const unsigned char> key) const;
    uint64_t KeyHash(const uint256& hash) const;
    void InsertKeyHash(uint64_t hash);
    bool ContainsKeyHash(uint64_t hash) const;

    uint32_t m_entries_per_generation{0};
    uint32_t m_entries_this_generation{0};
    int m_generation{1};
    std::vector<uint64_t> m_table;
    // The SipHash key, drawn anew on each reset.
    uint64_t m_k0{0};
    uint64_t m_k1{0};
    int m_hash_count{1};
};

#endif  // TARNVALE_BLOOM_H
