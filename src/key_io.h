// The text forms users, RPC clients and wallet files see: address texts of
// every destination kind (Base58Check key and script hashes, Bech32 and
// Bech32m witness programs, Bech32 stealth addresses), private keys in WIF
// and BIP 32 extended keys, each under one network's prefixes.
//
// Functions without a CChainParams argument use ActiveChainParams(), which
// must have been selected (assertion).
//
// Secrets: every buffer that holds a private or extended private key on its
// way to or from text is wiped before it is released (decoders read into
// secure memory, also the extended public key's, which is given texts that
// may be private); the returned text is the caller's to guard.
//
// Thread safety: re-entrant; the parameter sets are immutable.
// Errors: no function throws on bad text or reports a reason. A decoder
// answers CNoDestination or an invalid key; callers word their own errors.
// Encoding an invalid private key is a programming error (assertion).
#ifndef TARNVALE_KEY_IO_H
#define TARNVALE_KEY_IO_H

#include <key.h>
#include <pubkey.h>
#include <script/standard.h>

#include <string>

class CChainParams;

// The address text of `dest` on the selected network; empty for
// CNoDestination and for a WitnessUnknown outside versions 1..16 or
// program lengths 2..40.
std::string DestinationToAddressText(const CTxDestination& dest);
std::string DestinationToAddressTextFor(const CTxDestination& dest, const CChainParams& params);
// The same text appended to `out`, which keeps its earlier contents (for
// callers that gather many texts in one buffer).
void AppendAddressTextFor(const CTxDestination& dest, const CChainParams& params, std::string& out);

// The destination an address text encodes under `params`, or CNoDestination.
// Witness and stealth texts may be all upper case.
CTxDestination AddressTextToDestinationFor(const std::string& text, const CChainParams& params);
CTxDestination AddressTextToDestination(const std::string& text);

// Whether the text decodes to anything but CNoDestination.
bool IsAddressTextValidFor(const std::string& text, const CChainParams& params);
bool IsAddressTextValid(const std::string& text);

// WIF: Base58Check of the secret-key prefix, the 32 key bytes and 0x01 for
// a compressed key. `key` must be valid (assertion).
std::string EncodePrivateKeyText(const CKey& key);
std::string EncodePrivateKeyTextFor(const CKey& key, const CChainParams& params);
// The same text in wiped storage, for texts that must not outlive their use
// in freed memory (a dump of many keys).
SecureText EncodePrivateKeySecureText(const CKey& key);

// The key of a WIF text, or an invalid key.
CKey DecodePrivateKeyText(const std::string& text);
CKey DecodePrivateKeyTextFor(const std::string& text, const CChainParams& params);

// Base58Check of the 4-byte extended-key prefix and the 74-byte payload.
// The private key must be valid and the public key compressed (assertions).
std::string EncodeExtPrivateKeyText(const ExtPrivateKey& key);
std::string EncodeExtPrivateKeyTextFor(const ExtPrivateKey& key, const CChainParams& params);
SecureText EncodeExtPrivateKeySecureText(const ExtPrivateKey& key);
std::string EncodeExtPublicKeyText(const ExtPublicKey& key);
std::string EncodeExtPublicKeyTextFor(const ExtPublicKey& key, const CChainParams& params);

// The extended key of a text, or a default one (invalid key, zero chain
// code) when the text is not an extended key of this kind and network.
ExtPrivateKey DecodeExtPrivateKeyText(const std::string& text);
ExtPrivateKey DecodeExtPrivateKeyTextFor(const std::string& text, const CChainParams& params);
ExtPublicKey DecodeExtPublicKeyText(const std::string& text);
ExtPublicKey DecodeExtPublicKeyTextFor(const std::string& text, const CChainParams& params);

#endif  // TARNVALE_KEY_IO_H
