// -getinfo: one batch request of three calls (getnetworkinfo,
// getblockchaininfo, getwalletinfo) and the summary the client prints of
// their replies.
//
// Thread safety: no shared state. Errors: none thrown; a reply that does
// not have the shape the summary needs is reported in the outcome.

#ifndef TARNVALE_CLI_GETINFO_H
#define TARNVALE_CLI_GETINFO_H

#include <cli/outcome.h>
#include <univalue.h>

#include <string>

// The batch's request body; the calls carry the ids 0, 1 and 2.
std::string GetinfoBody();

// The summary of `replies`, the node's answer to GetinfoBody: an object of
// "version", "chain", "blocks", "headers", "verificationprogress",
// "difficulty", "connections" ("in", "out", "total"), "proxy" (the first
// network's proxy that is set, else ""), "wallet" and "balance" when the
// wallet call answered, and "warnings"; printed as indented JSON.
// An error of the network or chain call is the outcome (as a call's error);
// so is the wallet call's when `wallet_named` (-rpcwallet), while without
// it the wallet's part is left out (no wallet, or several, loaded).
// A reply that is not a batch of the three is NOT_JSON_RPC.
ClientOutcome GetinfoOutcome(const UniValue& replies, bool wallet_named);

#endif  // TARNVALE_CLI_GETINFO_H
