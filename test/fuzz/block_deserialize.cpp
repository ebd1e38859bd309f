// Blocks from peers, block files and hex texts: any bytes must either be
// refused with a stream failure or parse into a block whose serialization
// reads back to itself; without extension-block data the bytes consumed come
// back exactly.
#include <consensus/merkle.h>
#include <lib/fuzz_roundtrip.h>
#include <primitives/block.h>

#include <cassert>
#include <cstdint>

namespace {

bool HasExtensionData(const CBlock& block) {
    if (block.mweb_block) return true;
    for (const CTransactionRef& tx : block.vtx) {
        if (tx->m_mwebTx || tx->m_isHogEx) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto rt = testlib::CheckRoundTrip<CBlock>(
        data, size, [](const CBlock& block) { return !HasExtensionData(block); });
    if (!rt) return 0;
    const CBlock& block = rt->value;
    const CBlock& back = rt->back;
    assert(back.GetHash() == block.GetHash());
    assert(back.vtx.size() == block.vtx.size());

    bool mutated = false;
    const uint256 root = MerkleRootOfBlockTxs(block, &mutated);
    assert(MerkleRootOfBlockTxs(back) == root);
    if (!block.vtx.empty()) (void)WitnessMerkleRootOfBlock(block, &mutated);
    (void)block.FindIntegratingTx();
    (void)block.ToString();
    return 0;
}
