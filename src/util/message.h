// Signing text messages with a private key and verifying them against a
// key-hash address, and the texts of signing results.
//
// A signature is the 65-byte recoverable compact signature (header byte,
// then R and S) of SignedMessageHash(message), exchanged as Base64.
//
// Verification decodes the address for the selected network
// (ActiveChainParams, assertion) and needs the verification context;
// signing needs the signing context (see key.h, pubkey.h).
//
// Thread safety: re-entrant; MessageMagic is built before main() and never
// changes.
// Errors: verification reports every failure through its result and never
// throws; signing reports failure as false. A MessageSignResult outside the
// enumeration is a programming error (assertion).
#ifndef TARNVALE_UTIL_MESSAGE_H
#define TARNVALE_UTIL_MESSAGE_H

#include <key.h>
#include <uint256.h>

#include <string>

// "Tarnvale Signed Message:\n", hashed ahead of every message so that a
// signed message can never pass for a signed transaction.
extern const std::string MessageMagic;

// Produced by the wallet when it signs with one of its keys.
enum class MessageSignResult {
    Ok = 0,
    PrivateKeyNotAvailable = 1,
    SigningFailed = 2,
};

// Callers choose their own texts for these.
enum class MessageVerifyResult {
    // The address does not decode on the selected network.
    InvalidAddress = 0,
    // The address is not a key hash, so no key can match it.
    AddressHasNoKey = 1,
    // The signature text is not Base64.
    MalformedSignature = 2,
    // No public key could be recovered from the signature.
    KeyNotRecovered = 3,
    // A key was recovered but it is not the address's.
    NotSigned = 4,
    Ok = 5,
};

// Double SHA-256 of MessageMagic and the message, each serialized as a
// CompactSize length and its bytes.
uint256 SignedMessageHash(const std::string& message);

// Signs the message with `key`. On success writes the Base64 signature to
// `signature` and returns true; false (signature untouched) for an invalid
// key.
[[nodiscard]] bool SignMessageText(const CKey& key, const std::string& message,
                                   std::string& signature);

// Checks that `signature` was made over `message` by the key whose hash the
// key-hash `address` carries, in the same compression form.
MessageVerifyResult VerifyMessageText(const std::string& address, const std::string& signature,
                                      const std::string& message);

// "No error", "Private key not available", "Sign failed".
std::string SigningResultText(MessageSignResult result);

#endif  // TARNVALE_UTIL_MESSAGE_H
