// Heap memory owned by a transaction, as the memory pool and the queue of
// disconnected transactions account for it.
//
// Each heap block counts as the allocation an n-byte request makes: ((n +
// 31) / 16) x 16 bytes, 0 for no allocation. Counted: the input and output
// vectors (104 and 40 bytes per slot of capacity), every script that has left
// its 28-byte inline storage, and every witness stack with its items. The
// extension-block part is shared and not counted.
//
// Thread safety: pure functions of their arguments.
#ifndef TARNVALE_CORE_MEMUSAGE_H
#define TARNVALE_CORE_MEMUSAGE_H

#include <primitives/transaction.h>

#include <cstdint>

// What an allocation of `bytes` takes from the heap.
inline uint64_t HeapAllocation(uint64_t bytes) { return bytes == 0 ? 0 : ((bytes + 31) / 16) * 16; }

inline uint64_t TxHeapUsage(const CTransaction& tx) {
    constexpr uint64_t INPUT_SLOT = 104;
    constexpr uint64_t OUTPUT_SLOT = 40;
    constexpr uint64_t WITNESS_ITEM_SLOT = 24;
    uint64_t usage = HeapAllocation(tx.vin.capacity() * INPUT_SLOT) +
                     HeapAllocation(tx.vout.capacity() * OUTPUT_SLOT);
    for (const CTxIn& in : tx.vin) {
        usage += HeapAllocation(in.scriptSig.HeapBytes());
        usage += HeapAllocation(in.witness.stack.capacity() * WITNESS_ITEM_SLOT);
        for (const std::vector<unsigned char>& item : in.witness.stack) {
            usage += HeapAllocation(item.capacity());
        }
    }
    for (const CTxOut& out : tx.vout) usage += HeapAllocation(out.scriptPubKey.HeapBytes());
    return usage;
}

#endif  // TARNVALE_CORE_MEMUSAGE_H
