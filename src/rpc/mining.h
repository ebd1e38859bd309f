// The mining commands: block and header submission with the BIP 22
// verdicts, block generation inside the node, mining status, transaction
// priorities and the fee estimates.
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends; the command table
// only points at them. The handlers own nothing: they reach the mempool and
// the chain-state manager through the request's node context, and the fee
// estimator as the node's one estimator (NodeFeeEstimator).
//
// Thread safety: every handler may run on several HTTP workers at once.
// Handlers take the main lock only while they read chain state, and the
// mempool lock only inside it; submission hands blocks and headers to
// validation without the main lock, which validation takes itself. The fee
// commands take no node lock.
//
// Errors: handlers throw error objects (rpc/request.h) with each command's
// code and text, and the value library's std::runtime_error for a value of
// the wrong JSON type (answered as -1). A block check's verdict is an
// answer, not an error (BlockCheckResultToJson). A failed command changes
// nothing.

#ifndef TARNVALE_RPC_MINING_H
#define TARNVALE_RPC_MINING_H

#include <consensus/validation.h>
#include <uint256.h>
#include <univalue.h>
#include <validationinterface.h>

#include <cstdint>
#include <string>

class CBlock;
class CScript;
class CTxMemPool;
class ChainstateManager;
struct EstimateBucketStats;
class CChain;
class RPCCommandTable;

// Appends the mining rows in table order: getnetworkhashps, getmininginfo,
// prioritisetransaction, getblocktemplate, submitblock, submitheader
// ("mining");
// generatetoaddress, generatetodescriptor, generateblock ("generating");
// estimatesmartfee ("util"); estimaterawfee, generate ("hidden").
// Throws: NonFatalCheckError when the RPC server runs already.
void RegisterMiningRpcTable(RPCCommandTable& table);

// Proof-of-work attempts of one generation call unless the client says.
constexpr uint64_t DEFAULT_MAX_TRIES = 1000000;

// The one output script to mine to from a descriptor text (checksum
// optional): the only output, or for combo() the witness key hash of a
// compressed key (the key hash of an uncompressed one).
// Returns: false with the parser's `error` for a text that is no
// descriptor. Throws: RPC error -8 for a ranged descriptor, -5 "Cannot
// derive script without private keys", NonFatalCheckError for a stealth
// output or an expansion to none or more than four outputs.
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error);

// Finishes one block: refreshes the coinbase's extra nonce against the
// block's own parent, grinds the header nonce (never testing the largest
// value) while `max_tries` lasts and a shutdown is not pending, and hands the
// solved block to block processing. Holds no lock while grinding.
// Returns: true with `block_hash` set for an accepted block, true with it
// zero when the nonce space ran out; false (hash zero) when the budget ran
// out or a shutdown is pending. Throws: RPC error -32603 "ProcessNewBlock,
// block not accepted".
bool ProcessGeneratedBlock(ChainstateManager& chainman, CBlock& block, uint64_t& max_tries,
                           unsigned int& extra_nonce, uint256& block_hash);

// Mines `nblocks` blocks one after another on fresh templates paying
// `coinbase_script`, within one budget of `max_tries` attempts. Returns
// the hashes in order (fewer when the budget ran out or a shutdown came).
// Throws: RPC error -32603 "Couldn't create new block", those of
// ProcessGeneratedBlock, and the template builder's runtime errors; blocks
// accepted before a failure stay accepted.
UniValue GenerateBlocks(ChainstateManager& chainman, const CTxMemPool& mempool,
                        const CScript& coinbase_script, int nblocks, uint64_t max_tries);

// The BIP 22 answer of a block check: null when valid, the reject reason
// (or "rejected" when it is empty) when invalid.
// Throws: RPC error -25 with the state's text for an error state.
UniValue BlockCheckResultToJson(const BlockCheckState& state);

// Catches the verdict validation announces for one block hash while a
// submitted block is processed. Lives for one submission; held by a shared
// pointer so a delivery under way keeps it alive. BlockChecked runs on the
// validating thread; read `found` and `state` only after processing
// returned and the catcher was removed from the signals.
class submitblock_StateCatcher final : public CValidationInterface {
public:
    explicit submitblock_StateCatcher(const uint256& hash) : m_hash(hash) {}

    const uint256 m_hash;
    bool found{false};
    BlockCheckState state;

protected:
    // A later verdict for the same hash replaces an earlier one.
    void BlockChecked(const CBlock& block, const BlockCheckState& checked) override;
};

// Hashes per second over `nblocks` block intervals ending at the entry at
// `height` of `chain` (the tip for a negative height or one at or above the
// chain's height). nblocks 0 or below: the blocks since the last difficulty
// change, `interval` blocks apart. Returns the integer 0 without a top
// entry, at height 0 and for a window whose times are all equal. Caller
// holds whatever guards `chain`.
UniValue NetworkHashesPerSecond(const CChain& chain, int nblocks, int height, int64_t interval);

// One "pass" or "fail" range of "estimaterawfee": the bounds rounded to whole
// numbers, the counts to two decimals (halves away from zero), keys in the
// order startrange, endrange, withintarget, totalconfirmed, inmempool,
// leftmempool.
UniValue FeeBucketRangeToJson(const EstimateBucketStats& range);

#endif  // TARNVALE_RPC_MINING_H
