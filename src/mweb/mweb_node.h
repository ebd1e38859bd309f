// The node's rules that tie an extension block and a transaction's
// extension part to the canonical chain:
//   CheckNoMwebData         no transaction of a block carries an extension
//                           part (they travel inside the extension block);
//                           the last step of CheckBlock
//   ValidateExtensionBlock  presence by activation, the HogEx's place, its
//                           output 0 committing to the extension header, the
//                           header's height, the HogEx inputs spending the
//                           previous HogEx and the block's peg-ins in block
//                           order, and the extension block against its
//                           peg-ins and peg-outs; the last step of
//                           ContextualCheckBlock
//   ConnectBlock            the HogEx spends the previous HogEx, the amounts
//                           locked in the extension block add up, then the
//                           extension block is applied to the coins cache
//   CheckMwebTransaction    a pool transaction's peg-in outputs match its
//                           peg-in kernels, and its extension part is valid
//
// A peg-in output is a witness version 9 program of 32 bytes, the id of the
// kernel that receives the coins; the HogEx's output 0 is a witness version
// 8 program of 32 bytes, the extension header's hash, paying the total
// locked in the extension block after the block; its other outputs are the
// peg-outs. Amount sums are checked against the money range unsigned, so a
// negative intermediate counts as out of range.
//
// Errors: every rule failure is recorded in the state (reason, debug text,
// result code as listed in the .cpp) and reported by false; nothing throws
// for a rule failure. Exceptions of the extension-block library are caught
// and become failures, except a store ConnectBlock cannot read
// (dbwrapper_error): that is the fatal error of the node ("Error reading
// from database: <what>", shutdown requested), recorded in the state as an
// error, and the block is not refused.
//
// Thread safety: ValidateExtensionBlock, ConnectBlock and CheckMwebTransaction
// run under the main lock held by their callers (the activation queries take
// it again); CheckNoMwebData reads only the block.
#ifndef TARNVALE_MWEB_MWEB_NODE_H
#define TARNVALE_MWEB_MWEB_NODE_H

#include <consensus/params.h>
#include <consensus/validation.h>
#include <deploymentstatus.h>
#include <mw/models/block/BlockUndo.h>
#include <mw/node/CoinsView.h>
#include <primitives/block.h>
#include <primitives/transaction.h>

class CBlockIndex;

namespace MWEB {
namespace Node {

// Returns: false with "unexpected-mweb-data" (BLOCK_DATA_MISMATCH) when a
// transaction of the block carries an extension part.
bool CheckNoMwebData(const CBlock& block, BlockCheckState& state);

// `prev` is the block's parent, null for the genesis block.
bool ValidateExtensionBlock(const CBlock& block, const Consensus::Params& params,
                            const CBlockIndex* prev, BlockCheckState& state) REQUIRES(cs_main);

// The peg-in and peg-out comparison of ValidateExtensionBlock: false with
// "bad-blk-mweb" (BLOCK_DATA_MISMATCH). The block must have a HogEx and an
// extension block.
bool ValidateMwebBlockPegs(const CBlock& block, BlockCheckState& state);

// Applies the block's extension block to `mweb_cache` once the block has
// passed the contextual checks. On success `mweb_undo` is the application's
// undo record (the extension-block part of the block's undo data); a block
// without an extension block changes nothing. `prev` is the block's parent,
// whose index entry records its HogEx and extension-block amount. After a
// failure inside the application the cache holds part of the work: the
// caller drops it.
// Returns: false with BLOCK_INVALID for what the block's hash commits to
// ("invalid-hogex-input", "accumulated-pegin-outofrange",
// "bad-txns-mweb-fee-mismatch", "mweb-amount-mismatch"); with
// BLOCK_DATA_MISMATCH "mweb-connect-failed" when the application refuses
// the extension block (its inputs and outputs may be a relay's); through
// ShutdownOnFatalError, an error state, when the coins cannot be read.
bool ConnectBlock(const CBlock& block, const Consensus::Params& params, const CBlockIndex* prev,
                  mw::BlockUndo::CPtr& mweb_undo, mw::CoinsViewCache& mweb_cache,
                  BlockCheckState& state) REQUIRES(cs_main);

// The pool's check of one transaction; every failure has an empty debug
// message.
bool CheckMwebTransaction(const CTransactionRef& tx, TxCheckState& state) REQUIRES(cs_main);

}  // namespace Node
}  // namespace MWEB

#endif  // TARNVALE_MWEB_MWEB_NODE_H
