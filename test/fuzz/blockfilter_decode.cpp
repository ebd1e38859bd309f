// Block filters arrive from peers and are read back from disk. Any bytes
// must either be refused with a stream failure or decode into a set whose
// queries never fail: ContainsAny agrees with one Contains per element, and
// a set built from pieces of the input contains every piece and decodes
// back to itself.
//
// Input: byte 0 chooses the parameters. With its top bit set the next 32
// bytes are a block hash and the basic parameters apply; otherwise its low
// 7 bits are P (those above 64 must fail with std::out_of_range once a
// value is coded), then 4 bytes of M and 16 of the key; sets are built only
// under parameters whose codes stay short. The rest is the
// encoded filter, and its pieces are the query elements.
#include <blockfilter.h>
#include <crypto/common.h>
#include <uint256.h>

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ios>
#include <optional>
#include <stdexcept>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Pieces of 0 to 6 bytes, in order, covering the bytes.
GolombFilter::ElementSet PiecesOf(const Bytes& bytes) {
    GolombFilter::ElementSet pieces;
    size_t pos = 0;
    for (size_t i = 0; pos < bytes.size() && pieces.size() < 64; ++i) {
        const size_t len = std::min(i % 7, bytes.size() - pos);
        pieces.emplace(bytes.begin() + pos, bytes.begin() + pos + len);
        pos += len;
    }
    return pieces;
}

void CheckQueries(const GolombFilter& filter, const GolombFilter::ElementSet& queries) {
    bool any = false;
    for (const Bytes& q : queries) any = filter.Contains(q) || any;
    assert(filter.ContainsAny(queries) == any);
    assert(!filter.ContainsAny(GolombFilter::ElementSet()));
    if (filter.ElementCount() == 0) assert(!any);
}

// The decoded filter, or nullopt when the bytes were refused as they must be.
std::optional<GolombFilter> Decode(const GolombFilterParams& params, const Bytes& encoded,
                                   std::optional<uint256> block_hash) {
    try {
        if (block_hash) {
            return CompactBlockFilter(BlockFilterType::Basic, *block_hash, encoded).Filter();
        }
        return GolombFilter(params, encoded);
    } catch (const std::ios_base::failure&) {
        return std::nullopt;
    } catch (const std::out_of_range&) {
        assert(params.P > 64);
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    GolombFilterParams params;
    std::optional<uint256> block_hash;
    size_t header;
    if (data[0] & 0x80) {
        header = 33;
        if (size < header) return 0;
        uint256 hash;
        std::memcpy(hash.data(), data + 1, 32);
        block_hash = hash;
    } else {
        header = 21;
        if (size < header) return 0;
        params = GolombFilterParams(ReadLE64(data + 5), ReadLE64(data + 13), data[0] & 0x7f,
                                    ReadLE32(data + 1));
    }
    const Bytes encoded(data + header, data + size);
    const GolombFilter::ElementSet pieces = PiecesOf(encoded);

    if (const std::optional<GolombFilter> filter = Decode(params, encoded, block_hash)) {
        assert(filter->Encoded() == encoded);
        CheckQueries(*filter, pieces);
    }

    // The pieces as a set of their own. A code is about M >> P bits long, so
    // parameters far from any real filter's would only fill memory.
    if (!block_hash && params.P < 32 && (params.M >> params.P) > 64) return 0;
    std::optional<GolombFilter> built;
    try {
        if (block_hash) {
            CBlock block;
            CMutableTransaction tx;
            for (const Bytes& piece : pieces)
                tx.vout.emplace_back(1, CScript(piece.begin(), piece.end()));
            block.vtx.push_back(MakeTransactionRef(std::move(tx)));
            const CompactBlockFilter filter(BlockFilterType::Basic, block, BlockSpentScripts());
            built = filter.Filter();
        } else {
            built = GolombFilter(params, pieces);
        }
    } catch (const std::out_of_range&) {
        assert(params.P > 64 && !pieces.empty());
        return 0;
    }
    for (const Bytes& piece : pieces) {
        if (!block_hash || (!piece.empty() && piece[0] != 0x6a)) assert(built->Contains(piece));
    }
    CheckQueries(*built, pieces);
    const GolombFilter back(built->Params(), built->Encoded());
    assert(back.ElementCount() == built->ElementCount());
    return 0;
}
