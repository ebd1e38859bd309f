// Temporary stand-ins until the owning change lands; removed at merge.
#include <chain.h>
#include <chainparams.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/request.h>
#include <validation.h>

// Loads a block from disk for an RPC call and throws separate errors for pruned data, where
// transactions are counted but the data flag is gone, and for a failed read.
CBlock ReadBlockForRpc(const CBlockIndex* entry) {
    CBlock block;
    if (fHavePruned && (entry->nStatus & BLOCK_HAVE_DATA) == 0 && entry->nTx > 0) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not available (pruned data)");
    }
    if (!ReadBlockFromDisk(block, entry, ActiveChainParams().GetConsensus())) {
        throw MakeRpcErrorObject(RPC_MISC_ERROR, "Block not found on disk");
    }
    return block;
}
