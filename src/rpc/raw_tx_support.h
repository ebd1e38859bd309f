// What the raw-transaction commands share with the wallet's commands: the
// one builder of an unsigned transaction from JSON inputs, outputs, lock
// time and replaceable flag; the reader of "prevtxs" (previous outputs a
// signer is told about); signing with a given provider and the answer that
// reports the outcome; the PSBT text form every PSBT answer uses.
//
// Nothing here reads chain state, the mempool or a wallet: the caller looks
// coins up and passes them in as a CoinsByOutpoint map, in which a spent
// coin (Coin::IsSpent) stands for an output nobody knows and an amount of
// MAX_MONEY for an amount the caller was not given.
//
// Ownership: plain values in and out; the provider passed in is only filled,
// never kept.
//
// Errors: bad arguments throw RPC error objects (rpc/request.h) with the
// codes and texts the commands document (-3, -5, -8, -22); a value of the
// wrong JSON kind lets the value library's std::runtime_error through (the
// command table answers it as -1). A failed call returns nothing partial.
//
// Thread safety: no shared state; every function runs on the request's
// thread.
#ifndef TARNVALE_RPC_RAW_TX_SUPPORT_H
#define TARNVALE_RPC_RAW_TX_SUPPORT_H

#include <coins.h>
#include <primitives/transaction.h>
#include <psbt.h>
#include <rpc/util.h>
#include <univalue.h>

#include <map>
#include <string>

class FillableSigningProvider;

using CoinsByOutpoint = std::map<COutPoint, Coin>;

// The unsigned version-2 transaction the arguments describe: inputs in
// order (sequence from "sequence", else 0xfffffffd when replaceable, else
// 0xfffffffe with a non-zero lock time, else 0xffffffff), outputs in key
// order (an address and its amount, or "data" as one OP_RETURN push).
// Outputs may be an object or an array of one-key objects.
// Throws: -8 for a null outputs value, a lock time, vout or sequence out of
// range, a missing vout, a malformed or repeated key, bad data hex, an
// address repeated, and sequences that contradict `replaceable`; -5 for an
// address text that is not one of the network's, or a stealth address
// (which has no output script: "MWEB address not supported for raw
// transactions: <text>"); -3 for a bad amount.
CMutableTransaction BuildRawTransactionFromRpc(const UniValue& inputs, const UniValue& outputs,
                                               const UniValue& locktime, bool replaceable);

// Reads a "prevtxs" array (null does nothing) into `coins`, each entry
// replacing whatever the map held for its outpoint; an entry without
// "amount" gets MAX_MONEY. With a provider, the redeem or witness script of
// a script-hash output is checked against its scriptPubKey and added, with
// its witness output script.
// Throws: -22 for an element that is not an object, a negative vout, a
// scriptPubKey other than the known coin's, and an "amount" other than that
// of the coin `coins` held on entry (naming the outpoint and both amounts;
// an earlier entry of the same array may be replaced freely); -3 for missing
// or mistyped members and bad amounts; -8 for bad hex, a missing or
// mismatched redeem or witness script.
void ParsePrevoutsForSigning(const UniValue& prevtxs, FillableSigningProvider* provider,
                             CoinsByOutpoint& coins);

// Signs every canonical input the coins describe under the sighash named by
// `sighash` (null: ALL), then SignTransactionForRpc. The extension-block
// part is left as it is.
// Throws: std::runtime_error "<text> is not a valid sighash parameter.";
// those of SignTransactionForRpc.
void SignTransactionWithProvider(CMutableTransaction& mtx, const FillableSigningProvider& provider,
                                 const CoinsByOutpoint& coins, const UniValue& sighash,
                                 UniValue& result);

// Sets "hex" (full serialization) and "complete" on `result`, and "errors"
// (one object per failing input: txid, vout, witness, scriptSig, sequence,
// error) when any; errors already in `result` follow the new ones.
// Throws: -3 "Missing amount for CTxOut(...)" at the lowest input whose
// error is a missing amount, leaving `result` untouched.
void SignTransactionForRpc(const CMutableTransaction& mtx, bool complete,
                           const CoinsByOutpoint& coins, const std::map<int, std::string>& errors,
                           UniValue& result);

// The PSBT text form: the serialized PSBT (network, version 70017) in
// standard Base64.
std::string PsbtToBase64(const PartiallySignedTx& psbt);

// DecodePsbtBase64 of `text`.
// Throws: -22 "TX decode failed <reader's text>".
PartiallySignedTx PsbtFromRpc(const std::string& text);

// The "prevtxs" argument and the {"hex", "complete", "errors"} result of the
// commands that sign a raw transaction.
RPCArg PrevTxsArgument();
RPCResult SignedTransactionResult();

#endif  // TARNVALE_RPC_RAW_TX_SUPPORT_H
