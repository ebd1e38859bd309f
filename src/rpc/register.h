// The node's command sets, appended to one command table in the order the
// start-up registers them; each set's unit owns its rows.
//
// Thread safety: call before the RPC server starts, from one thread.
// Errors: NonFatalCheckError when the server runs already.

#ifndef TARNVALE_RPC_REGISTER_H
#define TARNVALE_RPC_REGISTER_H

class RPCCommandTable;

// Blockchain, network, control and utility, mining, raw transactions: the
// sets that exist are appended in that order, then ZeroMQ's command.
void RegisterNodeRpcTables(RPCCommandTable& table);

#endif  // TARNVALE_RPC_REGISTER_H
