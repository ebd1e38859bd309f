// Statistics of the canonical unspent-output set at a coins view's best
// block: counts, the total amount, a size estimate, the store's size on disk
// and, on request, a hash committing to the whole set, by which operators
// compare the sets of two nodes at one block. Extension-block outputs are
// not part of it.
//
// The set hash ("hash_serialized_2") is double SHA-256 over a hashing stream
// (type 4, version 70017) fed with the best block's 32 bytes and then, per
// transaction id in key order: the id's 32 bytes; VarInt 1 when the
// lowest-index output's height * 2 + coinbase is not 0, else 0; for each
// output in index order VarInt(index + 1), the script as CompactSize length
// and bytes, VarInt(amount); and VarInt 0. Peg-out flags are not hashed.
//
// Errors: a coin record whose key or value does not read is reported
// ("GetUTXOStats: unable to read value") and gives false with partial
// statistics; so does a best block that the block index does not hold (a
// store that no flush reached since it was wiped). A store read that fails
// (a damaged table) throws dbwrapper_error. The interruption point may
// throw to abandon the walk; the exception reaches the caller. A view that
// cannot be walked is a programming error (assertion "pcursor").
//
// Thread safety: the main lock is taken only to find the best block's
// height; the walk runs on the cursor's snapshot of the store and may take
// long. The calling thread copies the records out while three threads of
// the call's own decode, count and hash them (all joined before it
// returns or throws); the interruption point runs on the calling thread.
// The caller flushes the coins cache first so that the store is complete.
#ifndef TARNVALE_NODE_COINSTATS_H
#define TARNVALE_NODE_COINSTATS_H

#include <consensus/amount.h>
#include <uint256.h>

#include <cstdint>
#include <functional>

class CCoinsView;

// The values are fixed: requests name them ("hash_serialized_2", "none").
enum class CoinStatsHashKind {
    HashSerialized = 0,
    None = 1,
    // The names the RPC parameter helpers use.
    SERIALIZED_HASH = HashSerialized,
    NO_HASH = None,
};

struct CoinSetStats {
    // Height and hash of the best block of the view's cursor.
    int height{0};
    uint256 best_block;
    // Distinct transaction ids with an unspent output, and those outputs.
    uint64_t transactions{0};
    uint64_t txouts{0};
    // 50 + script length per output: a size estimate that does not depend
    // on the store's encoding.
    uint64_t bogosize{0};
    // Zero unless the hash was asked for.
    uint256 hash_serialized;
    uint64_t disk_size{0};
    CAmount total_amount{0};
    // Coin records read.
    uint64_t coin_count{0};
};

// Walks every coin of `view` into `stats`, reset first; the view's cursor
// must give the outputs of
// a transaction id one after another in ascending index order (the coins
// database's key order). `interruption_point` (when given) runs
// before each record. Returns: false when a record does not read or the
// best block is not in the block index.
bool GetUTXOStats(const CCoinsView* view, CoinSetStats& stats, CoinStatsHashKind hash_kind,
                  const std::function<void()>& interruption_point = {});

#endif  // TARNVALE_NODE_COINSTATS_H
