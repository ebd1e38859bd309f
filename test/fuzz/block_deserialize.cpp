// Blocks from peers, block files and hex texts: any bytes must either be
// refused with a stream failure or parse into a block whose serialization
// reads back to itself; without extension-block data the bytes consumed come
// back exactly.
#include <consensus/merkle.h>
#include <primitives/block.h>
#include <streams.h>

#include <cassert>
#include <cstdint>
#include <ios>
#include <vector>

namespace {

std::vector<unsigned char> Write(const CBlock& block, int version) {
    CDataStream s(SERIALIZE_TYPE_NETWORK, version);
    s << block;
    return {s.begin(), s.end()};
}

bool HasExtensionData(const CBlock& block) {
    if (block.mweb_block) return true;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->m_mwebTx || tx->m_isHogEx) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    int version = 70017;
    if (data[0] & 1) version |= SERIALIZE_NO_WITNESS;
    if (data[0] & 2) version |= SERIALIZE_NO_MWEB;
    const std::vector<unsigned char> bytes(data + 1, data + size);

    CDataStream s(bytes, SERIALIZE_TYPE_NETWORK, version);
    CBlock block;
    try {
        s >> block;
    } catch (const std::ios_base::failure&) {
        return 0;
    }
    const size_t consumed = bytes.size() - s.size();
    const std::vector<unsigned char> out = Write(block, version);
    if (!HasExtensionData(block)) {
        assert(out == std::vector<unsigned char>(bytes.begin(), bytes.begin() + consumed));
    }

    CDataStream again(out, SERIALIZE_TYPE_NETWORK, version);
    CBlock back;
    again >> back;
    assert(again.empty());
    assert(back.GetHash() == block.GetHash());
    assert(back.vtx.size() == block.vtx.size());
    assert(Write(back, version) == out);

    bool mutated = false;
    const uint256 root = MerkleRootOfBlockTxs(block, &mutated);
    assert(MerkleRootOfBlockTxs(back) == root);
    if (!block.vtx.empty()) (void)WitnessMerkleRootOfBlock(block, &mutated);
    (void)block.FindIntegratingTx();
    (void)block.ToString();
    return 0;
}
