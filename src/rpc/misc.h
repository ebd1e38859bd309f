// The utility and control commands: address and multisig utilities,
// descriptor analysis and derivation, message signatures, memory and
// logging control, index status, and the hidden test commands (mock time,
// the scheduler's mock clock, echo).
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends; the command table
// only points at them.
//
// Thread safety: every handler may run on several HTTP workers at once.
// The utilities touch no node state; "verifymessage" and "setmocktime" hold
// the main lock for their whole run; "logging" changes the logger's mask
// with atomic operations only; the rest read what locks itself.
//
// Errors: handlers throw error objects (rpc/request.h) with the codes of
// each command, the value library's std::runtime_error for a value of the
// wrong JSON type, plain std::runtime_error for the refusals of the test
// commands off the regression-test network, and NonFatalCheckError for
// "echo"'s deliberate internal bug and a "mockscheduler" request without
// a node context or scheduler. The command table reports all but the error
// objects as -1.

#ifndef TARNVALE_RPC_MISC_H
#define TARNVALE_RPC_MISC_H

#include <index/summary.h>
#include <univalue.h>

#include <string>
#include <vector>

class RPCCommandTable;

// Appends the thirteen rows, in table order: getmemoryinfo, logging
// ("control"); validateaddress, createmultisig, deriveaddresses,
// getdescriptorinfo, verifymessage, signmessagewithprivkey, getindexinfo
// ("util"); setmocktime, mockscheduler, echo, echojson ("hidden").
// Throws: NonFatalCheckError when the RPC server runs already.
void RegisterMiscRpcTable(RPCCommandTable& table);

// {name: {"synced", "best_block_height"}} when `filter` is empty or equals
// the summary's name exactly; {} otherwise.
UniValue IndexSummaryToJson(const IndexSummary& summary, const std::string& filter);

// The members of IndexSummaryToJson for each summary, in the given order
// (the transaction index first, then the block filter indexes).
UniValue IndexInfoJson(const std::vector<IndexSummary>& summaries, const std::string& filter);

#endif  // TARNVALE_RPC_MISC_H
