// The definitions of the wallet's address, label, multisignature, grouping
// and message-signing commands, and of its balance commands; each builds
// its command afresh on every call (no state, any thread).
//
// Errors: the handlers throw error objects (rpc/request.h) with the wallet
// codes; a value of the wrong JSON type throws the value library's
// std::runtime_error.
#ifndef TARNVALE_WALLET_RPC_ADDRESSES_H
#define TARNVALE_WALLET_RPC_ADDRESSES_H

#include <rpc/util.h>

RPCHelpMan getnewaddress();
RPCHelpMan getrawchangeaddress();
RPCHelpMan getaddressinfo();
RPCHelpMan getaddressesbylabel();
RPCHelpMan listlabels();
RPCHelpMan setlabel();
RPCHelpMan addmultisigaddress();
RPCHelpMan listaddressgroupings();
RPCHelpMan signmessage();

RPCHelpMan getbalance();
RPCHelpMan getbalances();
RPCHelpMan getunconfirmedbalance();

#endif  // TARNVALE_WALLET_RPC_ADDRESSES_H
