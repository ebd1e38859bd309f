// The network commands: peers and their statistics, the node's network
// state, traffic totals and the upload target, added nodes and manual
// connections, bans, the address book, and the hidden test commands that
// open a typed connection or add a known address.
//
// Ownership: the table's rows are function-local statics, built on the
// first registration and alive until the process ends; the command table
// only points at them. The handlers own nothing: they reach the connection
// manager, the ban manager and the peer manager through the request's node
// context, and each may be absent (a node without networking).
//
// Thread safety: every handler may run on several HTTP workers at once.
// The handlers take no lock of their own except "getnetworkinfo", which
// holds the main lock for its whole run; the connection manager and the
// ban manager lock inside each call, so values read by separate calls are
// not one snapshot.
//
// Errors: handlers throw error objects (rpc/request.h) with each command's
// code and text, the value library's std::runtime_error for a value of the
// wrong JSON type, and plain std::runtime_error with the command's help
// text for a bad sub-command or with "addconnection"'s refusal off the
// regression-test network; the command table reports the last two as -1.
// A failed command changes nothing.

#ifndef TARNVALE_RPC_NET_H
#define TARNVALE_RPC_NET_H

#include <univalue.h>

#include <cstdint>

class RPCCommandTable;
struct PeerStats;
struct PeerStateStats;

// Appends the fifteen rows, in table order: getconnectioncount, ping,
// getpeerinfo, addnode, disconnectnode, getaddednodeinfo, getnettotals,
// getnetworkinfo, setban, listbanned, clearbanned, setnetworkactive,
// getnodeaddresses ("network"); addconnection, addpeeraddress ("hidden").
// Throws: NonFatalCheckError when the RPC server runs already.
void RegisterNetRpcTable(RPCCommandTable& table);

// The ban-until time of a ban made now: a relative ban time that would pass
// the largest time ends at the largest time instead of wrapping into the
// past. Returns: {ban time, absolute} as the ban manager takes them.
struct BanDuration {
    int64_t ban_time;
    bool absolute;
};
BanDuration SaturatedBanDuration(int64_t now, int64_t ban_time, bool absolute);

// One "getpeerinfo" entry from a peer's connection statistics and, when
// `state` is not null, the peer manager's state of it (the six keys after
// "startingheight"), keys in the order clients see them ("connection_type"
// last). The deprecated keys are tested against "-deprecatedrpc" on every
// call.
UniValue PeerStatsToJson(const PeerStats& stats, const PeerStateStats* state);

#endif  // TARNVALE_RPC_NET_H
