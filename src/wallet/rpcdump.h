// Services shared by the wallet's import commands.
//
// Errors: both throw JSON-RPC error objects (rpc/request.h); see each.
#ifndef TARNVALE_WALLET_RPCDUMP_H
#define TARNVALE_WALLET_RPCDUMP_H

#include <rpc/util.h>
#include <univalue.h>

#include <cstdint>

class CWallet;
class RescanReservation;

// Rescans from `start_time` (less the rescan window) with `reserver` held.
// -1 "Rescan aborted by user." when aborted; -4 "Rescan was unable to fully
// rescan the blockchain. Some transactions may be missing." when a block
// could not be read. The import before it stays either way.
void RescanAfterImport(CWallet& wallet, const RescanReservation& reserver, int64_t start_time,
                       bool update);

// The "timestamp" of one import request: a number as it is, "now" as `now`.
// -3 "Missing required timestamp field for key"; -3 "Expected number or
// \"now\" timestamp value for key. got type <type>".
int64_t ReadImportTimestamp(const UniValue& request, int64_t now);

// The definitions of the import and export commands; each builds its
// command afresh on every call (no state, any thread).
RPCHelpMan abortrescan();
RPCHelpMan importprivkey();
RPCHelpMan importaddress();
RPCHelpMan importpubkey();
RPCHelpMan dumpprivkey();
RPCHelpMan dumpwallet();
RPCHelpMan importwallet();
RPCHelpMan importdescriptors();
RPCHelpMan importmulti();
RPCHelpMan importprunedfunds();
RPCHelpMan removeprunedfunds();

#endif  // TARNVALE_WALLET_RPCDUMP_H
