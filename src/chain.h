// Block-index entries and chains through them.
//
// Every header the node knows has one CBlockIndex; the entries form a tree
// through pprev, rooted at genesis. A CChain is one path through that tree,
// genesis to tip, held as a vector indexed by height, so that the entry at a
// height and the test whether an entry is on the chain are constant-time.
// Skip pointers (pskip) make the ancestor search logarithmic.
//
// Ownership: entries are created, linked and freed by the block map of the
// chain-state code; nothing here allocates or frees one. Every pointer in an
// entry and in a chain is non-owning.
//
// Invariants relied on: along any path from genesis nHeight grows by one per
// step and nMaxTime never decreases; pprev, pskip, nHeight, phashBlock and
// the header fields never change once an entry is linked.
//
// Thread safety: nothing here locks. Walks over pprev and pskip read only
// fields fixed at linking, so they may run on any thread. What an entry
// learns later (its data's status, position and transaction counts, its
// sequence id, its extension-block fields) is guarded by the main lock. A
// chain's vector changes whenever its tip is replaced: the active chain is
// read and written under the main lock only (Chainstate::m_chain).
//
// Errors: a walk that runs out of parents where the tree promises one, and
// two entries without a common root, are internal faults (assertions).
#ifndef TARNVALE_CHAIN_H
#define TARNVALE_CHAIN_H

#include <arith_uint256.h>
#include <consensus/amount.h>
#include <consensus/params.h>
#include <deploymentstatus.h>
#include <mw/models/block/Header.h>
#include <primitives/block.h>
#include <uint256.h>

#include <cstdint>
#include <vector>

// Bits of CBlockIndex::nStatus. The low three bits hold the validity level.
enum BlockStatus : uint32_t {
    BLOCK_VALID_UNKNOWN = 0,
    // Header parsed, proof of work and time plausible.
    BLOCK_VALID_HEADER = 1,
    // All parents known and valid to this level; difficulty and time checked.
    BLOCK_VALID_TREE = 2,
    // The block's data passed its context-free and contextual checks.
    BLOCK_VALID_TRANSACTIONS = 3,
    // Outputs spent exist and are unspent; no double spends.
    BLOCK_VALID_CHAIN = 4,
    // Scripts and signatures verified.
    BLOCK_VALID_SCRIPTS_DONE = 5,
    BLOCK_VALID_MASK = 7,

    BLOCK_HAVE_DATA = 0x8,
    BLOCK_UNDO_STORED = 0x10,
    // The block itself failed; an ancestor failed.
    BLOCK_FAILED_VALID = 0x20,
    BLOCK_FAILED_ANCESTOR = 0x40,
    BLOCK_FAILED_MASK = BLOCK_FAILED_VALID | BLOCK_FAILED_ANCESTOR,
    // Stored with its witness data.
    BLOCK_WITNESS_DATA = 0x80,
    // mweb_header, hogex_hash and mweb_amount are set.
    BLOCK_MWEB_STORED = 0x10000000,
};

// The height a skip pointer from `height` leads to: 0 below 2; for even
// heights the height with its lowest set bit cleared, for odd ones that rule
// applied twice to height - 1, plus one.
int SkipHeight(int height);

class CBlockIndex {
public:
    // What deriving the entries at start-up reads and writes comes first, so
    // that the walk over a million entries in height order fetches two or
    // three cache lines of each (with the block map's key before it) rather
    // than all of them.

    // The block map's key for this entry; null only before it is in the map.
    const uint256* phashBlock{nullptr};
    CBlockIndex* pprev{nullptr};
    // An ancestor at SkipHeight(nHeight); null for genesis.
    CBlockIndex* pskip{nullptr};
    int32_t nHeight{0};
    // Block file holding the block (the offsets of the block and of its undo
    // record in the block and undo files of that number are below).
    int32_t nFile GUARDED_BY(::cs_main){0};
    uint32_t nStatus GUARDED_BY(::cs_main){0};
    // Transactions of this block; 0 while its data is missing.
    uint32_t nTx GUARDED_BY(::cs_main){0};
    // Transactions of the chain up to this block; 0 while an ancestor lacks data.
    uint32_t nChainTx GUARDED_BY(::cs_main){0};
    uint32_t nTime{0};
    uint32_t nBits{0};
    // The largest nTime of this entry and all its ancestors.
    uint32_t nMaxTime{0};
    // Arrival order; breaks ties between candidate tips of equal work.
    int32_t nSequenceId GUARDED_BY(::cs_main){0};
    // Work of the chain from genesis up to and including this block.
    arith_uint256 nChainWork;

    uint32_t nDataPos GUARDED_BY(::cs_main){0};
    uint32_t nUndoPos GUARDED_BY(::cs_main){0};
    int32_t nVersion{0};
    uint32_t nNonce{0};
    uint256 hashMerkleRoot;
    // Memory only: this process found the header's proof of work sufficient
    // when it made the entry (header acceptance), so a block whose header is
    // this one, byte for byte, need not be hashed again. Set before the
    // entry is linked and never changed, like the header fields; entries
    // loaded from the block index database start without it.
    bool m_pow_checked{false};

    // Header of the block's extension block; null when none is stored.
    mw::Header::CPtr mweb_header GUARDED_BY(::cs_main);
    // Id of the block's integrating transaction, and its output 0: the coins
    // held by the extension block after this block.
    uint256 hogex_hash GUARDED_BY(::cs_main);
    CAmount mweb_amount GUARDED_BY(::cs_main){0};

    CBlockIndex() = default;
    explicit CBlockIndex(const BlockHeader& header)
        : nTime(header.nTime),
          nBits(header.nBits),
          nVersion(header.nVersion),
          nNonce(header.nNonce),
          hashMerkleRoot(header.hashMerkleRoot) {}

    // The block hash; phashBlock must be set.
    uint256 GetBlockHash() const { return *phashBlock; }
    int64_t GetBlockTime() const { return static_cast<int64_t>(nTime); }
    bool HaveTxsDownloaded() const REQUIRES(::cs_main) { return nChainTx != 0; }

    // No failure bit set and the validity level at least `level` (a level of
    // BLOCK_VALID_MASK's range).
    bool IsValid(uint32_t level = BLOCK_VALID_TRANSACTIONS) const REQUIRES(::cs_main) {
        if (nStatus & BLOCK_FAILED_MASK) return false;
        return (nStatus & BLOCK_VALID_MASK) >= level;
    }

    // The header rebuilt from the entry; the previous hash is all zero for
    // genesis.
    BlockHeader ToBlockHeader() const;

    // The ancestor at `height` (this entry at its own height); null for a
    // negative height or one above this entry. O(log n) steps through pskip.
    CBlockIndex* GetAncestor(int height);
    const CBlockIndex* GetAncestor(int height) const;

    // Sets pskip from pprev; nothing for an entry without parent. Call once,
    // when the entry is linked.
    void SetSkipPointer();

    // The median of the block times of this entry and up to 10 ancestors;
    // with an even count the upper of the two middle values.
    int64_t MedianPastTime() const;
};

// The expected number of hashes a block's target costs: 2^256 / (target + 1);
// 0 for a negative, overflowing or zero target.
arith_uint256 BlockWork(const CBlockIndex& block);

// How many seconds of blocks at tip's difficulty the chain-work difference
// between `to` and `from` stands for; positive when `to` has more work.
// Saturates at +-INT64_MAX instead of wrapping.
int64_t BlockProofEquivalentSeconds(const CBlockIndex& to, const CBlockIndex& from,
                                    const CBlockIndex& tip, const Consensus::Params& params);

// The deepest entry that is an ancestor of (or equal to) both; both non-null
// and in one tree (assertion).
const CBlockIndex* LastSharedAncestor(const CBlockIndex* a, const CBlockIndex* b);

class CChain {
public:
    CChain() = default;
    CChain(const CChain&) = delete;
    CChain& operator=(const CChain&) = delete;

    CBlockIndex* Genesis() const { return vChain.empty() ? nullptr : vChain.front(); }
    CBlockIndex* Tip() const { return vChain.empty() ? nullptr : vChain.back(); }
    // -1 for an empty chain.
    int Height() const { return static_cast<int>(vChain.size()) - 1; }
    // Null outside 0..Height().
    CBlockIndex* AtHeight(int height) const {
        if (height < 0 || height >= static_cast<int>(vChain.size())) return nullptr;
        return vChain[height];
    }
    bool Contains(const CBlockIndex* index) const {
        return index != nullptr && AtHeight(index->nHeight) == index;
    }
    // The entry after `index` when it is on the chain below the tip, else null.
    CBlockIndex* Successor(const CBlockIndex* index) const {
        return Contains(index) ? AtHeight(index->nHeight + 1) : nullptr;
    }

    // Makes `index` the tip (null empties the chain); only the slots that
    // differ from the new path are rewritten.
    void SetTip(CBlockIndex* index);

    // The highest entry of this chain that is `index` or an ancestor of it;
    // null for a null argument or when there is none.
    const CBlockIndex* FindForkPoint(const CBlockIndex* index) const;

    // The first entry whose nMaxTime is at least `time` and whose height is
    // at least `height`; null when there is none. A bisection.
    CBlockIndex* FirstBlockWithTimeAndHeight(int64_t time, int height) const;

    // The locator of `index`, or of the tip when null (empty for an empty
    // chain).
    CBlockLocator MakeLocator(const CBlockIndex* index = nullptr) const;

private:
    std::vector<CBlockIndex*> vChain;
};

#endif  // TARNVALE_CHAIN_H
