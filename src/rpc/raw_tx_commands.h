// The raw-transaction and PSBT commands: build, decode, look up, sign,
// combine, test and broadcast transactions given as hex; make and check
// transaction-inclusion proofs; create, update, combine, analyse, join and
// finalise partially signed transactions. Every transaction read or
// described keeps its extension-block part; a PSBT never carries one.
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends; the command table
// only points at them. The handlers own nothing beyond the request: they
// reach the mempool and the chain state through the request's node context
// and the global chainstate manager.
//
// Thread safety: every handler may run on several HTTP workers (or the
// console) at once. Handlers take the main lock, then the pool's lock, only
// for the short steps that read chain state or coins, and never while they
// wait for the validation-signal queue or the transaction index.
//
// Errors: handlers throw error objects (rpc/request.h) with each command's
// code and text, and the value library's std::runtime_error for a value of
// the wrong JSON kind (answered as -1). A failed command changes nothing.

#ifndef TARNVALE_RPC_RAW_TX_COMMANDS_H
#define TARNVALE_RPC_RAW_TX_COMMANDS_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <primitives/transaction.h>

class CCoinsView;
class CCoinsViewCache;
class CTxMemPool;
class RPCCommandTable;
struct CMutableTransaction;

// Appends the rows in table order: getrawtransaction, createrawtransaction,
// decoderawtransaction, decodescript, sendrawtransaction,
// combinerawtransaction, signrawtransactionwithkey, testmempoolaccept,
// decodepsbt, combinepsbt, finalizepsbt, createpsbt, converttopsbt,
// utxoupdatepsbt, joinpsbts, analyzepsbt ("rawtransactions"); gettxoutproof,
// verifytxoutproof ("blockchain"). A second call appends them again.
// Throws: NonFatalCheckError when the RPC server runs already.
void RegisterRawTransactionRpcTable(RPCCommandTable& table);

// 0.1 TARNV per 1000 virtual bytes: "maxfeerate" when it is absent.
inline const FeeRate DefaultMaxRawTransactionFeeRate{CAmount{10000000}};

// The largest fee a raw submission may pay at `rate`: rate x weight-based
// virtual size / 1000, plus 100 per unit of extension-block weight whatever
// the rate. Saturates at the largest amount rather than wrapping, so no
// rate or size turns the ceiling into a small or negative one. 0 means no
// limit: what rate 0 gives every transaction.
CAmount MaxRawTransactionFee(const CTransaction& tx, const FeeRate& rate);

// Copies the coin of every canonical input of `tx` (a pool transaction's
// output first, else the chain state's) into `view`, which must be backed
// by `empty_base`, a view that finds nothing, and is again when this
// returns; an outpoint found nowhere is left out. Takes the main lock, then
// the pool's, for the lookups alone, so later reads of `view` need neither.
void CopyInputCoins(const CTxMemPool& pool, const CMutableTransaction& tx, CCoinsViewCache& view,
                    CCoinsView& empty_base);

#endif  // TARNVALE_RPC_RAW_TX_COMMANDS_H
