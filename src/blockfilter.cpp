/*
 * Turns the scripts of a block into a Golomb-coded set, answers membership queries on such sets,
 * and hashes them into a chain of filter headers. Building runs from scripts to a set of distinct
 * byte strings, to keyed range values, to sorted deltas, to bits. A query maps its elements
 * through the same keys and range, then walks them beside the decoded deltas. Both directions
 * depend on N and F, so a constructor sets these before it maps an element. The table of type
 * names at the end feeds the name lookups and lists.
 */
#include <blockfilter.h>
#include <crypto/common.h>
#include <crypto/siphash.h>
#include <hash.h>
#include <serialize.h>
#include <streams.h>
#include <validation.h>

#include <utility>

namespace {

// The streams carry no serialized objects beyond CompactSize, which ignores
// type and version.
constexpr int FILTER_STREAM_VERSION = 0;

constexpr uint8_t BASIC_FILTER_P = 19;
// Together with P this sets the code size: an average delta near 784931 has the quotient 784931 >>
// 19 = 1, so a typical code is 1 one-bit, the zero bit and 19 low bits, 21 in all.
constexpr uint32_t BASIC_FILTER_M = 784931;

constexpr unsigned char OP_RETURN_BYTE = 0x6a;

GolombFilter::Element ElementOf(const CScript& script) {
    return GolombFilter::Element(script.begin(), script.end());
}

}  // namespace

// ---------------------------------------------------------------------------
// GolombFilter

GolombFilter::GolombFilter(const GolombFilterParams& params) : m_params(params), m_encoded{0x00} {}

GolombFilter::GolombFilter(const GolombFilterParams& params, std::vector<unsigned char> encoded)
    : m_params(params), m_encoded(std::move(encoded)) {
    // Reads the member, since the parameter `encoded` has been moved from by now.
    VectorReader stream(SERIALIZE_TYPE_NETWORK, FILTER_STREAM_VERSION, m_encoded, 0);
    // The range check bounds N by 33,554,432, so it fits 32 bits.
    m_N = static_cast<uint32_t>(ReadCompactSize(stream));
    // Cannot overflow: N is at most 2^25 here and M is below 2^32.
    m_F = static_cast<uint64_t>(m_N) * m_params.M;

    // Every value must be there; what they are does not matter here.
    BitReader<VectorReader> bitreader(stream);
    for (uint32_t i = 0; i < m_N; ++i) (void)GolombRiceRead(bitreader, m_params.P);
    // The bit reader takes single bytes as it needs them, so the padded last byte has already left
    // the stream and only whole surplus bytes count as excess. With N = 0 no code is read, and the
    // count must be the entire input.
    if (!stream.empty()) throw StreamFailure("encoded_filter contains excess data");
}

GolombFilter::GolombFilter(const GolombFilterParams& params, const ElementSet& elements)
    : m_params(params) {
    const size_t n = elements.size();
    // Widened first because shifting a 32-bit size_t by 32 would be undefined.
    if (static_cast<uint64_t>(n) >> 32 != 0) throw std::invalid_argument("N must be <2^32");
    m_N = static_cast<uint32_t>(n);
    // Must precede SortedRangeValues below, which scales by m_F; with F still 0 every element
    // would map to 0.
    m_F = static_cast<uint64_t>(m_N) * m_params.M;

    // A code takes P + 1 bits plus the quotient, about one bit when M is
    // near 2^P as in the basic filter: room for that, so appending never
    // reallocates there.
    m_encoded.reserve(CompactSizeLength(m_N) + (static_cast<uint64_t>(m_N) * (m_params.P + 3)) / 8 +
                      1);
    PositionedVectorWriter stream(SERIALIZE_TYPE_NETWORK, FILTER_STREAM_VERSION, m_encoded, 0);
    PutCompactSize(stream, m_N);
    if (m_N == 0) return;

    BitWriter<PositionedVectorWriter> bitwriter(stream);
    uint64_t last = 0;
    // Range values 5, 5, 9 are written as 5, 0, 4. Ascending order keeps the unsigned subtraction
    // from wrapping.
    for (const uint64_t value : SortedRangeValues(elements)) {
        GolombRiceWrite(bitwriter, m_params.P, value - last);
        last = value;
    }
    // BitWriter has no destructor that flushes, so without this call up to 7 final bits would be
    // lost.
    bitwriter.Flush();
}

// The result depends on this set's N as well as the keys, so values from one filter mean nothing
// in another. With N = 2, F is 1569862, and a hash of 2^63 lands halfway, at 784931.
uint64_t GolombFilter::ElementToRange(std::span<const unsigned char> element) const {
    const uint64_t hash =
        SipHasher24(m_params.k0, m_params.k1).AddBytes(element.data(), element.size()).Finish();
    // Maps the hash onto [0, F) without a division's bias or cost.
    return static_cast<uint64_t>((static_cast<unsigned __int128>(hash) * m_F) >> 64);
}

std::vector<uint64_t> GolombFilter::SortedRangeValues(const ElementSet& elements) const {
    std::vector<uint64_t> values;
    values.reserve(elements.size());
    for (const Element& element : elements) values.push_back(ElementToRange(element));
    // The set iterates in an order that varies by its random key; sorting makes the encoding
    // reproducible and gives ScanSorted the order it needs.
    std::sort(values.begin(), values.end());
    return values;
}

// Merges two ascending sequences. With stored values 5, 9 and queries 7, 9: at 5 the query 7 is
// larger, so the next value is decoded; at 9 the query 7 is dropped and 9 matches. Unsorted
// queries could be passed over and missed.
bool GolombFilter::ScanSorted(const uint64_t* queries, size_t count) const {
    VectorReader stream(SERIALIZE_TYPE_NETWORK, FILTER_STREAM_VERSION, m_encoded, 0);
    // The constructors checked the encoding, so nothing below can fail.
    const uint64_t n = ReadCompactSize(stream);
    BitReader<VectorReader> bitreader(stream);

    const uint64_t* query = queries;
    const uint64_t* const end = queries + count;
    uint64_t value = 0;
    for (uint64_t i = 0; i < n; ++i) {
        value += GolombRiceRead(bitreader, m_params.P);
        while (true) {
            if (query == end) return false;
            if (*query == value) return true;
            if (*query > value) break;
            // Stored values never descend, so a query below the current one can no longer match.
            ++query;
        }
    }
    return false;
}

bool GolombFilter::Contains(std::span<const unsigned char> element) const {
    const uint64_t query = ElementToRange(element);
    return ScanSorted(&query, 1);
}

bool GolombFilter::ContainsAny(const ElementSet& elements) const {
    // Maps the queries with this filter's F, not one derived from the size of the query set.
    const std::vector<uint64_t> queries = SortedRangeValues(elements);
    return ScanSorted(queries.data(), queries.size());
}

// ---------------------------------------------------------------------------
// Block filters

GolombFilter::ElementSet CollectBasicElements(const CBlock& block, const BlockSpentScripts& spent) {
    GolombFilter::ElementSet elements;
    for (const CTransactionRef& tx : block.vtx) {
        for (const CTxOut& output : tx->vout) {
            const CScript& script = output.scriptPubKey;
            // The emptiness test has to come first, as it guards the read of script[0].
            if (script.empty() || script[0] == OP_RETURN_BYTE) continue;
            elements.insert(ElementOf(script));
        }
    }
    // A spent coin's script is never an OP_RETURN one in a valid chain, but
    // the filter's definition keeps whatever was spent.
    for (const std::vector<CScript>& tx_spent : spent) {
        for (const CScript& script : tx_spent) {
            if (script.empty()) continue;
            elements.insert(ElementOf(script));
        }
    }
    return elements;
}

CompactBlockFilter::CompactBlockFilter(BlockFilterType filter_type, const uint256& block_hash,
                                       std::vector<unsigned char> filter)
    : m_filter_type(filter_type), m_block_hash(block_hash) {
    GolombFilterParams params;
    if (!ParamsForType(params)) throw std::invalid_argument("unknown filter_type");
    // Assigned in the body because the parameters come from m_filter_type and m_block_hash, which
    // must be initialised first; until then m_filter is the default empty set.
    m_filter = GolombFilter(params, std::move(filter));
}

CompactBlockFilter::CompactBlockFilter(BlockFilterType filter_type, const CBlock& block,
                                       const BlockSpentScripts& spent)
    : m_filter_type(filter_type), m_block_hash(block.GetHash()) {
    GolombFilterParams params;
    if (!ParamsForType(params)) throw std::invalid_argument("unknown filter_type");
    m_filter = GolombFilter(params, CollectBasicElements(block, spent));
}

BlockSpentScripts SpentScriptsOf(const BlockUndoRecord& undo) {
    BlockSpentScripts spent;
    spent.reserve(undo.m_tx_undos.size());
    for (const TxUndoRecord& tx_undo : undo.m_tx_undos) {
        // Added even when the transaction has no spent coins, so the lists stay aligned with the
        // undo record.
        std::vector<CScript>& scripts = spent.emplace_back();
        scripts.reserve(tx_undo.m_spent_coins.size());
        for (const Coin& coin : tx_undo.m_spent_coins) scripts.push_back(coin.out.scriptPubKey);
    }
    return spent;
}

CompactBlockFilter::CompactBlockFilter(BlockFilterType filter_type, const CBlock& block,
                                       const BlockUndoRecord& undo)
    : CompactBlockFilter(filter_type, block, SpentScriptsOf(undo)) {}

bool CompactBlockFilter::ParamsForType(GolombFilterParams& params) const {
    switch (m_filter_type) {
        case BlockFilterType::Basic:
            // Keys taken from the block hash give a script a different range value in each block,
            // so a false match in one block does not carry over to the next.
            params.k0 = ReadLE64(m_block_hash.begin());
            params.k1 = ReadLE64(m_block_hash.begin() + 8);
            params.P = BASIC_FILTER_P;
            params.M = BASIC_FILTER_M;
            return true;
        case BlockFilterType::Unset:
            return false;
    }
    // Reached for a value cast from an integer that matches no enumerator; `params` is left
    // unchanged.
    return false;
}

uint256 CompactBlockFilter::FilterHash() const {
    uint256 result;
    Hash256Hasher().Write(EncodedFilter()).Finish(result);
    return result;
}

uint256 CompactBlockFilter::ChainHeader(const uint256& prev_header) const {
    const uint256 filter_hash = FilterHash();
    uint256 result;
    // The order of the two writes is part of the result: swapping them would change every later
    // header.
    Hash256Hasher().Write(filter_hash).Write(prev_header).Finish(result);
    return result;
}

// ---------------------------------------------------------------------------
// Filter types

const std::map<BlockFilterType, std::string> g_block_filter_type_names = {
    {BlockFilterType::Basic, "basic"},
};

const std::string& NameOfBlockFilterType(BlockFilterType filter_type) {
    // Static because the function returns a reference, which must outlive the call.
    static const std::string unknown;
    const auto it = g_block_filter_type_names.find(filter_type);
    return it != g_block_filter_type_names.end() ? it->second : unknown;
}

bool BlockFilterTypeFromName(const std::string& name, BlockFilterType& filter_type) {
    for (const auto& [type, type_name] : g_block_filter_type_names) {
        if (type_name == name) {
            filter_type = type;
            return true;
        }
    }
    return false;
}

const std::set<BlockFilterType>& AllBlockFilterTypes() {
    // A function-local static is initialised exactly once, also under
    // concurrent first calls.
    static const std::set<BlockFilterType> types = [] {
        // Built from the table on the first call and kept, so that call must come after the
        // table's static initialisation.
        std::set<BlockFilterType> all;
        for (const auto& entry : g_block_filter_type_names) all.insert(entry.first);
        return all;
    }();
    return types;
}

const std::string& ListBlockFilterTypes() {
    static const std::string names = [] {
        std::string joined;
        bool first = true;
        for (const auto& entry : g_block_filter_type_names) {
            // The separator precedes each name but the first, so a single entry gives "basic" with
            // no comma.
            if (!first) joined += ", ";
            joined += entry.second;
            first = false;
        }
        return joined;
    }();
    return names;
}
