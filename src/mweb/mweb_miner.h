// The extension block of a block template and its integrating (HogEx)
// transaction.
//
// MwebBlockMiner is the part of the template builder (miner.h) that takes
// the extension-block part of each selected pool transaction, checks that
// its canonical peg-in outputs match its peg-in kernels and that its
// peg-in, peg-out and fee totals stay in the money range, and hands it to
// mw::BlockBuilder. At the end AddHogEx builds the extension block and
// appends the HogEx: it spends the previous block's HogEx output 0 (none
// after the first extension block) and every peg-in output of the block,
// pays every peg-out, and keeps in output 0 the coins the extension block
// holds, locked to OP_8 followed by a push of the extension header's hash.
//
// The extension block is assembled on a fresh mw::CoinsViewCache over the
// active chain state's coins cache: nothing of it reaches the node's state.
//
// Errors:
//   AddMwebTransaction  false after one log line ("Peg-in Mismatch",
//                       "Invalid total peg-in amount", "Invalid total
//                       peg-out amount", "Invalid MWEB fee amount", "Failed
//                       to add MWEB transaction"); the miner is unchanged.
//   AddHogEx            throws std::runtime_error when the previous block
//                       cannot be read from disk, or read back with a HogEx
//                       without outputs or with an amount (or a new amount)
//                       outside the money range, so that a template request
//                       fails with an error instead of stopping the node.
//                       Exceptions of the extension-block build propagate.
//   States that validation never lets arise (no coins cache, a pool
//   transaction's output or peg-out value outside the money range) are
//   assertions.
//
// Thread safety: none of its own. It runs inside
// BlockTemplateBuilder::CreateNewBlock with the main lock and the pool lock
// held.
#ifndef TARNVALE_MWEB_MWEB_MINER_H
#define TARNVALE_MWEB_MWEB_MINER_H

#include <consensus/amount.h>
#include <deploymentstatus.h>
#include <mw/models/tx/PegInCoin.h>
#include <mw/node/BlockBuilder.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

#include <cstdint>
#include <vector>

class CBlockIndex;
class MemPoolEntry;
struct BlockTemplate;

class MwebBlockMiner {
public:
    MwebBlockMiner() = default;
    MwebBlockMiner(const MwebBlockMiner&) = delete;
    MwebBlockMiner& operator=(const MwebBlockMiner&) = delete;

    // Starts the extension block of the block at `height` over the active
    // chain state's coins cache (which must exist: assertion
    // "m_coins_views->m_cacheview") and forgets the previous one.
    void NewBlock(uint64_t height) REQUIRES(cs_main);

    // Returns: true when the entry's extension-block part was added; false,
    // logged, when it was refused. NewBlock must have run.
    bool AddMwebTransaction(const MemPoolEntry& entry);

    // Whether the peg-in outputs of `tx` (value, kernel id of the script)
    // are exactly the distinct pairs of `pegins`, each used once.
    static bool PegInsMatch(const CTransaction& tx, const std::vector<PegInCoin>& pegins);

    // Builds the extension block, appends the HogEx to `block` as its last
    // transaction, sets the block's extension block and appends the
    // extension-only fees and sigop cost to `tmpl`'s lists. `prev` is the
    // parent of the new block, stored on disk.
    void AddHogEx(const CBlockIndex* prev, CBlock& block, BlockTemplate& tmpl);

    // What the added transactions amount to so far.
    CAmount AmountChange() const { return mwebAmountChange; }
    CAmount MwebOnlyFees() const { return mwebOnlyFees; }
    int64_t MwebOnlySigOpCost() const { return mwebOnlySigOpCost; }
    const std::vector<CTxIn>& HogExInputs() const { return hogexInputs; }
    const std::vector<CTxOut>& PegOutOutputs() const { return pegoutOutputs; }

private:
    mw::BlockBuilder::Ptr builder;
    CAmount mwebAmountChange{0};
    CAmount mwebOnlyFees{0};
    int64_t mwebOnlySigOpCost{0};
    std::vector<CTxIn> hogexInputs;
    std::vector<CTxOut> pegoutOutputs;
};

#endif  // TARNVALE_MWEB_MWEB_MINER_H
