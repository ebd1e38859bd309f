// Partial Merkle trees, Merkle blocks and Bloom filters arrive from peers.
// Any bytes must either be refused with a stream failure or read into an
// object that writes back to exactly the bytes consumed; a tree's
// extraction never fails loudly and, when it yields a root, accounts for
// every matched position; a filter within the size limits contains what is
// inserted into it.
#include <bloom.h>
#include <merkleblock.h>
#include <primitives/transaction.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

constexpr int VERSION = 70017;

template <typename T>
std::vector<unsigned char> Write(const T& value) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, VERSION);
    s << value;
    return {s.begin(), s.end()};
}

void CheckTree(PartialMerkleTree tree) {
    std::vector<uint256> ids;
    std::vector<uint32_t> positions;
    const uint256 root = tree.ExtractMatches(ids, positions);
    if (root.IsNull()) return;
    assert(ids.size() == positions.size());
    assert(tree.Hashes().size() <= tree.TransactionCount());
    for (size_t i = 0; i < positions.size(); ++i) {
        assert(positions[i] < tree.TransactionCount());
        if (i > 0) assert(positions[i - 1] < positions[i]);
    }
    // The same walk again gives the same answer.
    std::vector<uint256> ids2;
    std::vector<uint32_t> positions2;
    assert(tree.ExtractMatches(ids2, positions2) == root);
    assert(ids2 == ids && positions2 == positions);
}

void CheckFilter(BloomFilterBip37 filter, const std::vector<unsigned char>& item) {
    if (!filter.IsWithinSizeLimits()) return;
    filter.InsertBytes(item);
    assert(filter.ContainsBytes(item));
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(uint256(), 1), CScript(item.begin(), item.end()));
    tx.vout.emplace_back(1, CScript(item.begin(), item.end()));
    (void)filter.MatchAndUpdate(CTransaction(tx));
}

// Reads T from the bytes; on success the written form equals what was read.
template <typename T>
bool ReadsBack(const std::vector<unsigned char>& bytes, T& value) {
    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, VERSION);
    try {
        s >> value;
    } catch (const std::ios_base::failure&) {
        return false;
    }
    const size_t consumed = bytes.size() - s.size();
    assert(Write(value) == std::vector<unsigned char>(bytes.begin(), bytes.begin() + consumed));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::vector<unsigned char> bytes(data + 1, data + size);
    switch (data[0] % 3) {
        case 0: {
            PartialMerkleTree tree;
            if (ReadsBack(bytes, tree)) CheckTree(tree);
            break;
        }
        case 1: {
            FilteredBlock block;
            if (ReadsBack(bytes, block)) CheckTree(block.tree);
            break;
        }
        default: {
            BloomFilterBip37 filter;
            if (ReadsBack(bytes, filter)) {
                CheckFilter(filter, std::vector<unsigned char>(bytes.begin(),
                                                               bytes.begin() + bytes.size() / 2));
            }
            break;
        }
    }
    return 0;
}
