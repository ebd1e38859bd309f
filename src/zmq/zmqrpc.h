// The "zmq" command table: getzmqnotifications, which lists the active
// notifiers of g_zmq_interface (an empty array with ZeroMQ off).
//
// Ownership: the row is a static of this unit and outlives every table.
//
// Thread safety: the command runs on any RPC thread; it reads the notifier
// list only through the interface's locked copy, so a notifier dropped at
// the same moment on the validation-signal thread is never touched.

#ifndef TARNVALE_ZMQ_ZMQRPC_H
#define TARNVALE_ZMQ_ZMQRPC_H

class RPCCommandTable;
class RPCHelpMan;

RPCHelpMan getzmqnotifications();

// Appends getzmqnotifications to `table`; before the server starts.
void AddZmqRpcCommands(RPCCommandTable& table);

#endif  // TARNVALE_ZMQ_ZMQRPC_H
