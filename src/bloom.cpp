#include <bloom.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <random.h>
#include <script/script.h>
#include <script/standard.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>

namespace {

constexpr double LN2SQUARED = 0.4804530139182014246671025263266649717305529515945455;
constexpr double LN2 = 0.6931471805599453094172321214581765680755001343602552;
constexpr uint32_t SEED_STEP = 0xFBA4C795;

uint32_t SeededHash(uint32_t function, uint32_t tweak, std::span<const unsigned char> key) {
    return MurmurHash3(function * SEED_STEP + tweak, key);
}

// The 36-byte key of an outpoint: hash bytes, then the index little-endian.
std::array<unsigned char, 36> OutpointKey(const COutPoint& outpoint) {
    std::array<unsigned char, 36> key;
    std::copy(outpoint.hash.begin(), outpoint.hash.end(), key.begin());
    for (int i = 0; i < 4; ++i) key[32 + i] = static_cast<unsigned char>(outpoint.n >> (8 * i));
    return key;
}

// One keyed hash per element; each of its cells is a draw of its own from
// that hash: the hash advanced by i + 1 steps of an odd constant, then
// folded through a 64 x 64 -> 128-bit product of itself (wyrand's output
// step, in which every output bit depends on every input bit). The cells
// are then as good as independent draws at any table size, which the
// sizing assumes: cheaper steps, such as double hashing mapped onto the
// table by a multiply and shift, set only a few distinct cells for many
// keys of a small table and multiply its false-positive rate. The key is
// secret, so a peer cannot choose ids whose cells collide.
//
// A cell is the first word of its pair and the mask of its bit in both.
struct Cell {
    uint64_t word;
    uint64_t bit;
};

inline Cell CellOf(uint64_t hash, int i, uint64_t pairs) {
    const uint64_t s = hash + (static_cast<uint64_t>(i) + 1) * 0xa0761d6478bd642fULL;
    const unsigned __int128 product = static_cast<unsigned __int128>(s) * (s ^ 0xe7037ed1a0b428dbULL);
    const uint64_t x = static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    // The high bits choose the word pair (a multiply and shift onto the
    // table, without a division), the low six bits the bit in it.
    const uint64_t pair = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * pairs) >> 64);
    return {pair * 2, uint64_t{1} << (x & 63)};
}

}  // namespace

BloomFilterBip37::BloomFilterBip37(unsigned int n, double fp_rate, uint32_t tweak, uint8_t flags)
    : m_tweak(tweak), m_flags(flags) {
    assert(n >= 1);
    // ln(0) would make the size conversion below undefined.
    assert(fp_rate > 0);
    const int64_t signed_bits = static_cast<int64_t>(-1 / LN2SQUARED * n * std::log(fp_rate));
    const uint32_t bits = static_cast<uint32_t>(signed_bits);
    const uint32_t bytes = bits > MAX_BLOOM_FILTER_SIZE * 8 ? MAX_BLOOM_FILTER_SIZE : bits / 8;
    m_data.assign(bytes, 0);
    const uint32_t per_element = bytes * 8 / n;
    m_hash_count = std::min<uint32_t>(static_cast<uint32_t>(per_element * LN2), MAX_HASH_FUNCS);
}

uint32_t BloomFilterBip37::BitPosition(uint32_t function,
                                       std::span<const unsigned char> key) const {
    return SeededHash(function, m_tweak, key) % (static_cast<uint32_t>(m_data.size()) * 8);
}

void BloomFilterBip37::InsertBytes(std::span<const unsigned char> key) {
    if (m_data.empty()) return;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit = BitPosition(i, key);
        m_data[bit >> 3] |= static_cast<unsigned char>(1 << (bit & 7));
    }
}

void BloomFilterBip37::InsertOutpoint(const COutPoint& outpoint) {
    InsertBytes(OutpointKey(outpoint));
}

void BloomFilterBip37::InsertHash(const uint256& hash) {
    InsertBytes(std::span<const unsigned char>(hash.begin(), hash.end()));
}

bool BloomFilterBip37::ContainsBytes(std::span<const unsigned char> key) const {
    if (m_data.empty()) return true;
    for (uint32_t i = 0; i < m_hash_count; ++i) {
        const uint32_t bit = BitPosition(i, key);
        if (!(m_data[bit >> 3] & (1 << (bit & 7)))) return false;
    }
    return true;
}

bool BloomFilterBip37::ContainsOutpoint(const COutPoint& outpoint) const {
    return ContainsBytes(OutpointKey(outpoint));
}

bool BloomFilterBip37::ContainsHash(const uint256& hash) const {
    return ContainsBytes(std::span<const unsigned char>(hash.begin(), hash.end()));
}

bool BloomFilterBip37::IsWithinSizeLimits() const {
    return m_data.size() <= MAX_BLOOM_FILTER_SIZE && m_hash_count <= MAX_HASH_FUNCS;
}

bool BloomFilterBip37::ContainsPushOf(const CScript& script) const {
    CScript::const_iterator pc = script.begin();
    std::vector<unsigned char> data;
    opcodetype opcode;
    while (pc < script.end()) {
        if (!ReadScriptOp(pc, script.end(), opcode, &data)) break;
        if (!data.empty() && ContainsBytes(data)) return true;
    }
    return false;
}

bool BloomFilterBip37::MatchAndUpdate(const CTransaction& tx) {
    if (m_data.empty()) return true;
    const uint256& txid = tx.GetHash();
    bool found = ContainsHash(txid);
    const uint8_t mode = m_flags & BLOOM_UPDATE_MASK;
    for (uint32_t i = 0; i < tx.vout.size(); ++i) {
        const CScript& script = tx.vout[i].scriptPubKey;
        if (!ContainsPushOf(script)) continue;
        found = true;
        if (mode == BLOOM_UPDATE_ALL) {
            InsertOutpoint(COutPoint(txid, i));
        } else if (mode == BLOOM_UPDATE_P2PUBKEY_ONLY) {
            std::vector<std::vector<unsigned char>> solutions;
            const OutputScriptType type = ClassifyOutputScript(script, solutions);
            if (type == OutputScriptType::PUBKEY || type == OutputScriptType::MULTISIG) {
                InsertOutpoint(COutPoint(txid, i));
            }
        }
    }
    if (found) return true;

    for (const CTxIn& in : tx.vin) {
        if (ContainsOutpoint(in.prevout)) return true;
        if (ContainsPushOf(in.scriptSig)) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------

RollingBloomSet::RollingBloomSet(unsigned int n, double fp_rate) {
    // The sizing below needs both bounds, whatever rates callers pass: at a
    // rate of 1, or a capacity of 0, it yields a table of no words, into
    // which every probe would index; above 1 or at 0 and below, the
    // logarithms are NaN or infinite and their conversion to integers is
    // undefined.
    assert(n >= 1);
    assert(fp_rate > 0 && fp_rate < 1);
    const double log_rate = std::log(fp_rate);
    m_hash_count = std::clamp(static_cast<int>(std::round(log_rate / std::log(0.5))), 1,
                              static_cast<int>(MAX_HASH_FUNCS));
    m_entries_per_generation = (n + 1) / 2;
    const uint32_t max_elements = m_entries_per_generation * 3;
    const double filter_bits = std::ceil(-1.0 * m_hash_count * max_elements /
                                         std::log(1.0 - std::exp(log_rate / m_hash_count)));
    const uint32_t words = ((static_cast<uint32_t>(filter_bits) + 63) / 64) << 1;
    m_table.assign(words, 0);
    Reset();
}

uint64_t RollingBloomSet::KeyHash(std::span<const unsigned char> key) const {
    return SipHasher24(m_k0, m_k1).AddBytes(key.data(), key.size()).Finish();
}

uint64_t RollingBloomSet::KeyHash(const uint256& hash) const {
    return SipHashOfUint256(m_k0, m_k1, hash.begin());
}

void RollingBloomSet::InsertKeyHash(uint64_t hash) {
    if (m_entries_this_generation == m_entries_per_generation) {
        m_entries_this_generation = 0;
        ++m_generation;
        if (m_generation == 4) m_generation = 1;
        const uint64_t m1 = (m_generation & 1) ? ~uint64_t{0} : 0;
        const uint64_t m2 = (m_generation & 2) ? ~uint64_t{0} : 0;
        // A cell survives unless both of its bits equal the new generation's.
        for (size_t p = 0; p < m_table.size(); p += 2) {
            const uint64_t a = m_table[p];
            const uint64_t b = m_table[p + 1];
            const uint64_t mask = (a ^ m1) | (b ^ m2);
            m_table[p] = a & mask;
            m_table[p + 1] = b & mask;
        }
    }
    ++m_entries_this_generation;

    // The cells lie in different cache lines of a table larger than the
    // core's caches: asking for all of them before writing any overlaps the
    // misses, which otherwise cost one memory round trip per cell.
    const uint64_t pairs = m_table.size() / 2;
    std::array<Cell, MAX_HASH_FUNCS> cells;
    for (int i = 0; i < m_hash_count; ++i) {
        cells[i] = CellOf(hash, i, pairs);
        __builtin_prefetch(&m_table[cells[i].word], 1);
    }
    const uint64_t low = (m_generation & 1) ? ~uint64_t{0} : 0;
    const uint64_t high = (m_generation & 2) ? ~uint64_t{0} : 0;
    uint64_t* const table = m_table.data();
    for (int i = 0; i < m_hash_count; ++i) {
        const uint64_t bit = cells[i].bit;
        uint64_t* const pair = table + cells[i].word;
        pair[0] = (pair[0] & ~bit) | (bit & low);
        pair[1] = (pair[1] & ~bit) | (bit & high);
    }
}

bool RollingBloomSet::ContainsKeyHash(uint64_t hash) const {
    // Cell by cell: most absent keys are told at the first or second.
    const uint64_t pairs = m_table.size() / 2;
    for (int i = 0; i < m_hash_count; ++i) {
        const Cell cell = CellOf(hash, i, pairs);
        if (!((m_table[cell.word] | m_table[cell.word + 1]) & cell.bit)) return false;
    }
    return true;
}

void RollingBloomSet::Insert(std::span<const unsigned char> key) { InsertKeyHash(KeyHash(key)); }

void RollingBloomSet::InsertHash(const uint256& hash) { InsertKeyHash(KeyHash(hash)); }

bool RollingBloomSet::Contains(std::span<const unsigned char> key) const {
    return ContainsKeyHash(KeyHash(key));
}

bool RollingBloomSet::ContainsHash(const uint256& hash) const {
    return ContainsKeyHash(KeyHash(hash));
}

void RollingBloomSet::Reset() {
    m_k0 = RandomBelow(~uint64_t{0});
    m_k1 = RandomBelow(~uint64_t{0});
    m_entries_this_generation = 0;
    m_generation = 1;
    std::fill(m_table.begin(), m_table.end(), 0);
}
