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

#ifndef TARNVALE_RPC_BLOCKCHAIN_H
#define TARNVALE_RPC_BLOCKCHAIN_H

class CBlockIndex;
class CConnman;
class CTxMemPool;
class ChainstateManager;
class RPCCommandTable;
struct NodeContext;
namespace util {
class Ref;
}

// Appends the rows of the commands that exist, in table order:
// getbestblockhash, getblockcount, getblockhash, getdifficulty
// ("blockchain"); waitfornewblock, waitforblock, waitforblockheight,
// syncwithvalidationinterfacequeue ("hidden").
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

#endif  // TARNVALE_RPC_BLOCKCHAIN_H
