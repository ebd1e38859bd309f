// Base58 (digits without look-alike characters) and Base58Check (Base58 of
// the payload followed by the first 4 bytes of its double SHA-256).
//
// These carry legacy addresses, private keys and extended keys, so every
// scratch buffer is wiped before it is freed; the caller owns the output and
// wipes it when it holds a secret.
//
// Thread safety: all functions are re-entrant; the tables are immutable.
// Errors: decoders return false and never throw except for std::bad_alloc.
#ifndef TARNVALE_BASE58_H
#define TARNVALE_BASE58_H

#include <lockedpool.h>

#include <span>
#include <string>
#include <vector>

// Base58 text of the bytes; each leading zero byte becomes one '1'. The
// empty input gives the empty text.
std::string EncodeBase58Text(std::span<const unsigned char> input);

// Decodes a Base58 text, which may be surrounded by whitespace (space and
// \t \n \v \f \r). Fails on any other character outside the alphabet, on
// whitespace inside the number, and as soon as the value needs more than
// max_ret_len bytes. `out` is replaced only on success.
bool DecodeBase58Text(const char* text, std::vector<unsigned char>& out, int max_ret_len);
// As above; a text holding a NUL byte before its end fails.
bool DecodeBase58Text(const std::string& text, std::vector<unsigned char>& out, int max_ret_len);

// Base58 of the payload followed by its 4-byte checksum.
std::string EncodeBase58CheckText(std::span<const unsigned char> payload);
// The same text in wiped storage, for a payload that is a secret.
SecureText EncodeBase58CheckSecureText(std::span<const unsigned char> payload);

// Decodes a Base58Check text into its payload of at most max_ret_len bytes.
// A text with an embedded NUL fails with `out` untouched; a text that does
// not decode, decodes to fewer than 4 bytes or fails the checksum leaves
// `out` wiped and empty.
bool DecodeBase58CheckText(const std::string& text, std::vector<unsigned char>& out,
                           int max_ret_len);
// The same into secure memory, for texts that may be secrets: private keys,
// and extended keys of either kind (a public one is read from texts that
// may be private).
bool DecodeBase58CheckText(const std::string& text, SecureBytes& out, int max_ret_len);

#endif  // TARNVALE_BASE58_H
