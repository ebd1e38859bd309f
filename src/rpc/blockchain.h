// The blockchain command set: the command table rows, the node-context
// accessors every command body uses, the tip commands (getbestblockhash,
// getblockcount, getdifficulty, getblockhash), the block waiters
// (waitfornewblock, waitforblock, waitforblockheight,
// syncwithvalidationinterfacequeue), the block, header and chain reports
// (getblock, getblockheader, getblockchaininfo, getchaintxstats,
// getchaintips), the memory-pool reports (getmempoolinfo, getrawmempool,
// getmempoolentry, getmempoolancestors, getmempooldescendants, savemempool)
// and the chain maintenance commands (invalidateblock, reconsiderblock,
// preciousblock, verifychain, pruneblockchain). The JSON builders of blocks,
// headers and the pool are shared with REST.
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends. The waiters' record
// of the latest tip is one process-wide value with its own mutex and
// condition variable.
//
// Thread safety: command bodies run on several RPC workers at once; the tip
// and chain commands hold the main lock while they read an entry's fields
// that validation changes (status, transaction counts, file positions,
// extension header and amounts). The JSON builders of blocks and headers
// take no lock: they read only fields fixed at linking and are handed the
// others copied under the lock (BlockEntryState), so that a block's
// transactions are not rendered under it. The pool commands take only the
// pool's lock; the waiters hold only the record's mutex, released while they
// wait. RecordLatestBlockForWaiters may be called from any thread, also
// under the main lock.
//
// Errors: the accessors throw error objects (rpc/request.h): -32603 "Node
// context not found" / "Node chainman not found", -33 "Mempool disabled or
// instance not found", -31 "Error: Peer-to-peer functionality missing or
// disabled". getblockhash answers -8 "Block height out of range". Block
// look-ups answer -5 "Block not found", block reads -1 "Block not available
// (pruned data)", -1 "Block data on disk is damaged: ..." or -1 "Block not
// found on disk", pool look-ups -5
// "Transaction not in mempool"; a failed validation operation answers -20
// with the check state's text.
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
// while it reads the block and its undo record (for every selection), and
// computes only what the selection needs.
// getblockfilter reads the block-filter index.

#ifndef TARNVALE_RPC_BLOCKCHAIN_H
#define TARNVALE_RPC_BLOCKCHAIN_H

#include <consensus/amount.h>
#include <consensus/params.h>
#include <deploymentstatus.h>
#include <primitives/block.h>
#include <txmempool.h>
#include <univalue.h>

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

class CBlockIndex;
class CConnman;
class CTxOut;
class RPCHelpMan;
class CTxMemPool;
class ChainstateManager;
class MemPoolEntry;
class RPCCommandTable;
struct NodeContext;
struct RPCResult;
namespace mw {
class Header;
}
namespace util {
class Ref;
}

// Appends the rows of the commands that exist, in table order:
// getblockchaininfo, getchaintxstats, getblockstats, getbestblockhash,
// getblockcount, getblock, getblockhash, getblockheader, getchaintips,
// getdifficulty, getmempoolancestors, getmempooldescendants,
// getmempoolentry, getmempoolinfo, getrawmempool, gettxout,
// gettxoutsetinfo, pruneblockchain, savemempool, verifychain,
// preciousblock, scantxoutset, getblockfilter ("blockchain");
// invalidateblock, reconsiderblock, waitfornewblock, waitforblock,
// waitforblockheight, syncwithvalidationinterfacequeue, dumptxoutset
// ("hidden").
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
// RPC starts (again, for a node started anew in the same process): waiters
// wait for their condition until the next ReleaseBlockWaiters.
void RearmBlockWaiters();

// Confirmations of `block` on the chain ending at `tip`: tip height - block
// height + 1 with `successor` set to the next block when `block` is on that
// chain; otherwise `successor` is null and the answer 1 for the tip itself,
// -1 for a block off the chain. Reads only fields fixed at linking: needs
// no lock.
int ConfirmationsAndNextBlock(const CBlockIndex* tip, const CBlockIndex* block,
                              const CBlockIndex*& successor);

// The block of an entry from its block file.
// Throws: -1 "Block not available (pruned data)" for a pruned block, -1
// DamagedBlockText when the stored bytes are damaged, -1 "Block not found
// on disk" when the file cannot be read.
CBlock ReadBlockForRpc(const CBlockIndex* entry) REQUIRES(cs_main);
// "Block data on disk is damaged: <damage> (restart with -reindex to fetch
// it again from peers)": the error text of a stored block that no longer
// reads as its entry's, `damage` as ReadBlockFromDisk gives it.
std::string DamagedBlockText(const std::string& damage);

// What the block and header objects show of an entry's fields that
// validation writes under the main lock, copied while it is held.
struct BlockEntryState {
    uint32_t tx_count{0};
    // Shared, so the header outlives a swap of the entry's pointer.
    std::shared_ptr<const mw::Header> mweb_header;
    CAmount mweb_amount{0};
    // The parent's amount; 0 for genesis.
    CAmount prev_mweb_amount{0};
};
BlockEntryState BlockEntryStateOf(const CBlockIndex* index) REQUIRES(cs_main);

// The header object of an entry (getblockheader, REST): hash,
// confirmations against `tip`, height, version, versionHex, merkleroot,
// time, mediantime, nonce, bits, difficulty, chainwork, nTx, with an
// extension header "mweb_header", "mweb_amount" and (with a parent)
// "prev_mweb_amount", then previousblockhash and nextblockhash when they
// exist. Both entries non-null; `state` is BlockEntryStateOf(index). Takes
// no lock and needs none.
UniValue BlockHeaderJson(const CBlockIndex* tip, const CBlockIndex* index,
                         const BlockEntryState& state);

// The block object (getblock verbosity 1, or 2 with with_details: full
// transactions and extension-block records). Both entries non-null; `state`
// is BlockEntryStateOf(index). Takes no lock and needs none.
UniValue BlockJson(const CBlock& block, const CBlockIndex* tip, const CBlockIndex* index,
                   const BlockEntryState& state, bool with_details);

// Adds under `name` the version-bits entry of deployment `id` ("type"
// "bip9" or, for a height-scheduled one, "bip8"; the state object; "height"
// when active; "active"), nothing for a start time of -2.
void Bip9DeploymentJson(UniValue& softforks, const std::string& name,
                        const Consensus::Params& params, Consensus::DeploymentPos id)
    REQUIRES(cs_main);
// Adds {"type": "buried", "active", "height"} under `name` unless `height`
// is the largest int32 (not reported).
void BuriedDeploymentJson(UniValue& softforks, const std::string& name, int height)
    REQUIRES(cs_main);

// Appends the report of one pool entry to `info`. Throws: -1 "Transaction is not in mempool" when
// its replaceability cannot be told.
void MempoolEntryJson(const CTxMemPool& pool, UniValue& info, const MemPoolEntry& entry)
    REQUIRES(pool.m_pool_lock);
// The pool summary (getmempoolinfo, REST); takes the pool's lock.
UniValue MempoolInfoJson(const CTxMemPool& pool);
// The txids (an array, or with include_sequence {"txids", "mempool_sequence"})
// or, verbose, an object of entry reports by txid; takes the pool's lock.
// Throws: -8 "Verbose results cannot contain mempool sequence values." for
// both flags.
UniValue MempoolContentsJson(const CTxMemPool& pool, bool verbose, bool include_sequence);
// The help records of the entry report.
std::vector<RPCResult> MempoolEntryResultFields();

// The definition of getblockchaininfo (REST's chain information runs it).
RPCHelpMan getblockchaininfo();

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
