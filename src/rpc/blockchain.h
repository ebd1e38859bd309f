// The blockchain command set: the command table rows, the node-context
// accessors every command body uses, the tip commands (getbestblockhash,
// getblockcount, getdifficulty, getblockhash) and the block waiters
// (waitfornewblock, waitforblock, waitforblockheight,
// syncwithvalidationinterfacequeue).
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends. The waiters' record
// of the latest tip is one process-wide value with its own mutex and
// condition variable.
//
// Thread safety: command bodies run on several RPC workers at once; the tip
// commands hold the main lock while they read; the waiters hold only the
// record's mutex, released while they wait. RecordLatestBlockForWaiters may
// be called from any thread, also under the main lock.
//
// Errors: the accessors throw error objects (rpc/request.h): -32603 "Node
// context not found" / "Node chainman not found", -33 "Mempool disabled or
// instance not found", -31 "Error: Peer-to-peer functionality missing or
// disabled". getblockhash answers -8 "Block height out of range".
//
// The output and UTXO-set commands (rpc/blockchain_outputs.cpp):
// gettxout reads one output of the coins cache, through the pool when asked.
// gettxoutsetinfo, scantxoutset and dumptxoutset flush the chain state and
// walk the coins database on a cursor's snapshot without the main lock; the
// walks end with -9 "Shutting down" once the RPC server stops or a shutdown
// is pending. One scan and one dump run at a time in the process (a second
// start is refused with -8 at once). dumptxoutset writes "<path>.incomplete"
// (made anew, exclusively, never through a symbolic link), patches the
// header's coin count to the records written, syncs the file, moves it to
// the path with a rename that never replaces, and syncs the directory; any
// failure leaves only the temporary file. getblockstats holds the main lock
// while it reads what its selection needs: nothing for the statistics of
// the block-index entry alone ("blockhash", "height", "mediantime",
// "subsidy", "time", "txs"), the block for the others, and the undo record
// only for those of the spent coins (fees, fee rates, "utxo_size_inc").
// getblockfilter reads the block-filter index.

#ifndef TARNVALE_RPC_BLOCKCHAIN_H
#define TARNVALE_RPC_BLOCKCHAIN_H

#include <consensus/amount.h>

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CBlock;
class CBlockIndex;
class CConnman;
class CTxOut;
class RPCHelpMan;
class CTxMemPool;
class ChainstateManager;
class RPCCommandTable;
struct NodeContext;
namespace util {
class Ref;
}

// Appends the rows of the commands that exist, in table order:
// getblockstats, getbestblockhash, getblockcount, getblockhash,
// getdifficulty, gettxout, gettxoutsetinfo, scantxoutset, getblockfilter
// ("blockchain"); waitfornewblock, waitforblock, waitforblockheight,
// syncwithvalidationinterfacequeue, dumptxoutset ("hidden").
// Throws: NonFatalCheckError when the RPC server runs already.
void RegisterBlockchainRpcTable(RPCCommandTable& table);

// The components of the request's node context (see Errors above).
NodeContext& RequireNodeContext(const util::Ref& context);
CTxMemPool& RequireMempool(const util::Ref& context);
ChainstateManager& RequireChainstateManager(const util::Ref& context);
CConnman& RequireConnman(const util::Ref& context);

// The proof-of-work difficulty of the entry's bits as a multiple of the
// minimum difficulty (bits 0x1d00ffff give 1.0).
// Throws: NonFatalCheckError without an entry.
double GetDifficulty(const CBlockIndex* blockindex);

// With an entry, records its hash and height as the latest tip; in every
// case then wakes every waiter, which re-tests its condition.
void RecordLatestBlockForWaiters(const CBlockIndex* entry);
// RPC stops: every waiter answers with the record it has, now and later.
// Until then waiters wait, also in a node without "-server" whose commands
// run in process.
void ReleaseBlockWaiters();

// The block of an entry from its block file. The caller holds the main lock.
// Throws: -1 "Block not available (pruned data)" for a pruned block, -1
// "Block not found on disk" when the read fails.
CBlock ReadBlockForRpc(const CBlockIndex* entry);

// The definitions of the output and UTXO-set commands.
RPCHelpMan gettxout();
RPCHelpMan gettxoutsetinfo();
RPCHelpMan scantxoutset();
RPCHelpMan dumptxoutset();
RPCHelpMan getblockstats();
RPCHelpMan getblockfilter();

// Adds the serialized size of `output` (8-byte amount, CompactSize script
// length, script) to `counter`.
void AddTxOutSerializedSize(int64_t& counter, const CTxOut& output);
// Whether the getblockstats selection holds `name`.
bool StatsSetHas(const std::set<std::string>& set, const char* name);
// 0 for none; the middle value, or the truncated mean of the two middle
// ones. Sorts `values`.
int64_t TruncatedMedian(std::vector<int64_t>& values);
// The fee rates at the 10th, 25th, 50th, 75th and 90th percentile of the
// weight of (fee rate, weight) pairs; all 0 without pairs. Sorts `rates`.
std::array<CAmount, 5> FeeRatePercentiles(std::vector<std::pair<CAmount, int64_t>>& rates,
                                          int64_t total_weight);

#endif  // TARNVALE_RPC_BLOCKCHAIN_H
