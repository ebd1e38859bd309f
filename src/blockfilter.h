// Compact block filters: a Golomb-coded set of the scripts a block creates
// and spends, from which a light client tells whether the block may concern
// it, and the filter header that chains each block's filter to its parent's.
//
// Byte conventions (peers and stored filters depend on every one of them):
// - A set of N elements under the parameters (k0, k1, P, M) is encoded as
//   N in CompactSize form, then the Golomb-Rice codes of the deltas between
//   the ascending range values (the first delta from 0). Equal range values
//   are kept: the second one is a zero delta.
// - The range value of an element is the upper 64 bits of the 128-bit
//   product SipHash-2-4(k0, k1; element) * F, with F = N * M in 64 bits, so
//   it lies in [0, F).
// - The Golomb-Rice code of x under P: q = x >> P one-bits (written in runs
//   of at most 64), one zero bit, then the low P bits of x. Bits fill each
//   byte from its most significant bit and every value is written most
//   significant bit first; the last byte is padded with zero bits, which a
//   reader never examines.
// - The basic filter (type 0, "basic"): P = 19, M = 784931, k0 and k1 the
//   first and second 8 bytes of the block hash in stored order, each read
//   little-endian.
// - Filter hash: double SHA-256 of the whole encoding (N included). Filter
//   header: double SHA-256 of the filter hash followed by the previous
//   block's filter header (32 zero bytes before the first block), both in
//   stored order.
//
// Errors (all thrown; a failed constructor leaves no object):
// - decoding: "non-canonical ReadCompactSize()", "ReadCompactSize(): size
//   too large" (N above 33,554,432), "VectorReader::read(): end of data"
//   (the bytes end before N or before the N-th value) and "encoded_filter
//   contains excess data" (whole bytes after the N-th value); all are
//   std::ios_base::failure;
// - encoding a set of 2^32 or more elements: std::invalid_argument "N must
//   be <2^32";
// - a CompactBlockFilter of a type without parameters: std::invalid_argument
//   "unknown filter_type";
// - a bit count outside 0..64 in the bit coder (a P above 64):
//   std::out_of_range "nbits must be between 0 and 64".
//
// Thread safety: filters are immutable values owned by their holders; every
// const member may run on any thread at once. The type table is complete
// before main runs; AllBlockFilterTypes and ListBlockFilterTypes build
// their results once, safely against concurrent first calls.
#ifndef TARNVALE_BLOCKFILTER_H
#define TARNVALE_BLOCKFILTER_H

#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <uint256.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

// ---------------------------------------------------------------------------
// Golomb-Rice coder over byte streams

// Writes bit strings into OStream (anything with write(const void*, size_t),
// such as PositionedVectorWriter), one whole byte at a time. Bits that do
// not yet fill a byte wait in the writer until Flush.
template <typename OStream>
class BitWriter {
public:
    explicit BitWriter(OStream& ostream) : m_ostream(ostream) {}
    BitWriter(const BitWriter&) = delete;
    BitWriter& operator=(const BitWriter&) = delete;

    // Appends the low nbits of data, most significant first. Throws
    // std::out_of_range unless 0 <= nbits <= 64; the stream's write errors
    // pass through.
    void Write(uint64_t data, int nbits) {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        while (nbits > 0) {
            const int bits = std::min(8 - m_offset, nbits);
            // The top `bits` of the nbits pending, just below the bits
            // already in the buffer.
            m_buffer |= static_cast<uint8_t>((data << (64 - nbits)) >> (56 + m_offset));
            m_offset += bits;
            nbits -= bits;
            if (m_offset == 8) Flush();
        }
    }

    // Writes the partial byte, if any, padded with zero bits.
    void Flush() {
        if (m_offset == 0) return;
        m_ostream.write(&m_buffer, 1);
        m_buffer = 0;
        m_offset = 0;
    }

private:
    OStream& m_ostream;
    uint8_t m_buffer{0};
    int m_offset{0};  // bits of m_buffer filled, from the top
};

// Reads bit strings from IStream (anything with read(void*, size_t), such
// as VectorReader), one byte at a time as the bits are needed.
template <typename IStream>
class BitReader {
public:
    explicit BitReader(IStream& istream) : m_istream(istream) {}
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // The next nbits as the low bits of the result, the first read the most
    // significant. Throws std::out_of_range unless 0 <= nbits <= 64, and the
    // stream's failure when it runs out of bytes (the bits taken from the
    // failed call are lost).
    uint64_t Read(int nbits) {
        if (nbits < 0 || nbits > 64) throw std::out_of_range("nbits must be between 0 and 64");
        uint64_t data = 0;
        while (nbits > 0) {
            if (m_offset == 8) {
                m_istream.read(&m_buffer, 1);
                m_offset = 0;
            }
            const int bits = std::min(8 - m_offset, nbits);
            data <<= bits;
            data |= static_cast<uint8_t>(m_buffer << m_offset) >> (8 - bits);
            m_offset += bits;
            nbits -= bits;
        }
        return data;
    }

private:
    IStream& m_istream;
    uint8_t m_buffer{0};
    int m_offset{8};  // bits of m_buffer consumed; 8 is empty
};

// The Golomb-Rice code of x under P (see the conventions above).
template <typename OStream>
void GolombRiceWrite(BitWriter<OStream>& bitwriter, uint8_t P, uint64_t x) {
    // A shift by 64 or more is undefined; such a P fails in Write below.
    uint64_t q = P < 64 ? x >> P : 0;
    while (q > 0) {
        const int nbits = q <= 64 ? static_cast<int>(q) : 64;
        bitwriter.Write(~0ULL, nbits);
        q -= nbits;
    }
    bitwriter.Write(0, 1);
    bitwriter.Write(x, P);
}

// Reads one value written by GolombRiceWrite under the same P. A stream
// of one-bits that never ends runs into the stream's end-of-data failure.
template <typename IStream>
uint64_t GolombRiceRead(BitReader<IStream>& bitreader, uint8_t P) {
    uint64_t q = 0;
    while (bitreader.Read(1) == 1) ++q;
    const uint64_t r = bitreader.Read(P);
    return (P < 64 ? q << P : 0) + r;
}

// ---------------------------------------------------------------------------
// Golomb-coded sets

struct GolombFilterParams {
    uint64_t k0;  // SipHash-2-4 key, first half
    uint64_t k1;  // SipHash-2-4 key, second half
    uint8_t P;    // remainder bits of the Golomb-Rice code
    uint32_t M;   // inverse false-positive rate: the range per element

    explicit GolombFilterParams(uint64_t k0_in = 0, uint64_t k1_in = 0, uint8_t P_in = 0,
                                uint32_t M_in = 1)
        : k0(k0_in), k1(k1_in), P(P_in), M(M_in) {}
};

// A Golomb-coded set. Only the encoding is stored; membership queries
// decode it on the fly, one pass per query set.
class GolombFilter {
public:
    using Element = std::vector<unsigned char>;
    // Equal byte strings are one element. The hasher is keyed at random per
    // set; the iteration order it gives never reaches the encoding.
    using ElementSet = std::unordered_set<Element, ByteVectorHasher>;

    // The empty set: N = 0, F = 0, encoded as the single byte 0x00.
    explicit GolombFilter(const GolombFilterParams& params = GolombFilterParams());

    // Takes the encoded bytes over and checks them whole (see Errors above).
    GolombFilter(const GolombFilterParams& params, std::vector<unsigned char> encoded);

    // Encodes the set. Throws std::invalid_argument for 2^32 elements or more.
    GolombFilter(const GolombFilterParams& params, const ElementSet& elements);

    const GolombFilterParams& Params() const { return m_params; }
    uint32_t ElementCount() const { return m_N; }
    const std::vector<unsigned char>& Encoded() const { return m_encoded; }

    // Whether the element's range value occurs in the set: false for every
    // element not inserted, except at the rate 1/M.
    bool Contains(std::span<const unsigned char> element) const;

    // Whether the range value of any element of the query set occurs in the
    // set; false for an empty query set. The set is decoded once whatever
    // the query set's size.
    bool ContainsAny(const ElementSet& elements) const;

    // The element's position in [0, F) (F = N * M of this set).
    uint64_t ElementToRange(std::span<const unsigned char> element) const;

    // The range values of the elements, ascending, duplicates kept.
    std::vector<uint64_t> SortedRangeValues(const ElementSet& elements) const;

private:
    // Whether any of the count ascending query values is a stored value;
    // decodes no further than the first hit or the last query.
    bool ScanSorted(const uint64_t* queries, size_t count) const;

    GolombFilterParams m_params;
    uint32_t m_N{0};
    uint64_t m_F{0};
    std::vector<unsigned char> m_encoded;
};

// ---------------------------------------------------------------------------
// Block filters

enum class BlockFilterType : uint8_t {
    Basic = 0,
    // The type of a default-constructed filter: no name and no parameters.
    Unset = 255,
};

// For each transaction of a block that has spent coins, the output scripts
// of the coins it spent (the same lists as the block's undo record keeps,
// one per non-coinbase transaction in block order). Only the union of the
// scripts reaches a filter.
using BlockSpentScripts = std::vector<std::vector<CScript>>;

class BlockUndoRecord;

// The spent scripts of a block's undo record, in its order. The
// extension-block part of the record adds none.
BlockSpentScripts SpentScriptsOf(const BlockUndoRecord& undo);

// The element set of the basic filter: every output script of every
// transaction of the block (coinbase and integrating transaction included)
// except empty ones and those starting with OP_RETURN (0x6a), and every
// non-empty spent script, whatever its first byte. The extension block
// contributes nothing.
GolombFilter::ElementSet CollectBasicElements(const CBlock& block, const BlockSpentScripts& spent);

// The filter of one block under one filter type.
class CompactBlockFilter {
public:
    // Type Unset, a null block hash and the empty set of default parameters.
    CompactBlockFilter() = default;

    // A stored or received filter: decodes and checks the bytes under the
    // type's parameters for this block hash. Throws as listed above.
    CompactBlockFilter(BlockFilterType filter_type, const uint256& block_hash,
                       std::vector<unsigned char> filter);

    // The filter of a block, given the scripts of the coins it spent. Throws
    // std::invalid_argument "unknown filter_type" for a type without
    // parameters.
    CompactBlockFilter(BlockFilterType filter_type, const CBlock& block,
                       const BlockSpentScripts& spent);
    // The same from the block's undo record (empty for genesis).
    CompactBlockFilter(BlockFilterType filter_type, const CBlock& block,
                       const BlockUndoRecord& undo);

    BlockFilterType GetFilterType() const { return m_filter_type; }
    const uint256& BlockHash() const { return m_block_hash; }
    const GolombFilter& Filter() const { return m_filter; }
    const std::vector<unsigned char>& EncodedFilter() const { return m_filter.Encoded(); }

    // Double SHA-256 of the encoding, in stored order.
    uint256 FilterHash() const;

    // This block's filter header, chained from the previous block's (32 zero
    // bytes for the first block).
    uint256 ChainHeader(const uint256& prev_header) const;

private:
    // The parameters of m_filter_type for m_block_hash; false for a type
    // without parameters.
    bool ParamsForType(GolombFilterParams& params) const;

    BlockFilterType m_filter_type{BlockFilterType::Unset};
    uint256 m_block_hash;
    GolombFilter m_filter;
};

// ---------------------------------------------------------------------------
// Filter types and their names

// Every type with a name, in type order. Built during static
// initialisation, never changed.
extern const std::map<BlockFilterType, std::string> g_block_filter_type_names;

// The type's name; the empty string for a type without one (Unset).
const std::string& NameOfBlockFilterType(BlockFilterType filter_type);

// Sets filter_type and returns true when name equals a type's name byte for
// byte; otherwise returns false and leaves filter_type alone.
bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type);

// All named types.
const std::set<BlockFilterType>& AllBlockFilterTypes();

// The names in type order, joined with ", " (for help texts).
const std::string& ListBlockFilterTypes();

#endif  // TARNVALE_BLOCKFILTER_H
