// Text and JSON forms of amounts, scripts and transactions (core_write.cpp),
// and the parsers of the texts users and RPC clients hand in: script text,
// hex transactions, blocks and headers, hashes, hex inside JSON values and
// signature-hash names (core_read.cpp).
//
// JSON objects are filled key by key in a fixed order; the caller owns the
// object and passes it in empty. Amounts are JSON numbers with exactly eight
// decimals, made from their literal text rather than from a double.
//
// Errors: the writers never fail; an undecodable script is shown up to the
// point where it stops reading. The hex decoders answer false and never let
// a stream failure escape. ScriptFromText, HexBytesFromJson and
// SigHashTypeFromText throw std::runtime_error with fixed texts for words a
// user typed.
//
// Thread safety: everything here is a pure function of its arguments. The
// lookup tables are built once (SigHashNameTable during static
// initialisation, the parsers' tables on first use under a once-only guard)
// and only read afterwards, so any thread may call any function.
#ifndef TARNVALE_CORE_IO_H
#define TARNVALE_CORE_IO_H

#include <consensus/amount.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class BlockHeader;
class CBlock;
class CScript;
class CTransaction;
class UniValue;
class uint256;
struct CMutableTransaction;

// ---------------------------------------------------------------------------
// Writing

// Signature-hash byte to its name: 0x01 "ALL", 0x02 "NONE", 0x03 "SINGLE"
// and 0x81..0x83 with "|ANYONECANPAY". No other byte has a name.
extern const std::map<unsigned char, std::string> SigHashNameTable;

// A JSON number whose literal is the amount in coins with eight decimals:
// 1 gives 0.00000001, -150000000 gives -1.50000000. Every int64 value,
// INT64_MIN included, has its exact literal.
UniValue AmountToJsonNumber(CAmount amount);

// The assembly form: pushes of at most 4 bytes as decimal script numbers,
// longer pushes as hex, other opcodes by name, one space between elements,
// "[error]" where the script stops decoding. With attempt_sighash_decode, a
// push that is a strictly encoded signature in a spendable script (not
// beginning with OP_RETURN, at most 10000 bytes) shows its hex without the
// hash-type byte, followed by "[<name>]".
std::string ScriptToAsmText(const CScript& script, bool attempt_sighash_decode);

// The short form that ScriptFromText reads back to the same bytes: small
// numbers in decimal, OP_NOP..OP_NOP10 names without "OP_", every other
// operation as raw "0x" hex (a push as its prefix, a space, then its data).
std::string ScriptToText(const CScript& script);

// The name from SigHashNameTable, or "" when the byte has none.
std::string SigHashTypeToText(unsigned char hash_type);

// Adds "asm", "hex" (only with include_hex), then "reqSigs", "type" and
// "addresses" for a script with destinations, or only "type" for one
// without (and for the bare public-key form). Address texts use the
// selected network, which must have been selected when any are shown.
void DescribeOutputScriptJson(const CScript& script, UniValue& out, bool include_hex);

// Adds "asm", "hex", "type", and with include_address the "address" of a
// script that has a single destination (not for the bare public-key form).
void DescribeScriptJson(const CScript& script, UniValue& out, bool include_address);

// Lower-case hex of the wire form at version 70017 ORed with
// serialize_flags (SERIALIZE_NO_WITNESS, SERIALIZE_NO_MWEB).
std::string TransactionToHex(const CTransaction& tx, int serialize_flags = 0);

// Adds the transaction's keys: "txid", "hash", "version", "size", "vsize",
// "weight", "locktime", "vin", "vout", "vkern" (with an extension-block
// part), "blockhash" (unless block_hash is null) and "hex" (with
// include_hex, at serialize_flags).
void TransactionToJson(const CTransaction& tx, const uint256& block_hash, UniValue& out,
                       bool include_hex = true, int serialize_flags = 0);

// 3 x size without witness + size with witness (both without
// extension-block data), plus 164 per peg-in kernel and 4 x the output size
// of each peg-out; a transaction with only an extension-block part weighs
// its peg-outs alone.
int64_t TxWeight(const CTransaction& tx);

// ---------------------------------------------------------------------------
// Reading

// Parses words separated by spaces, tabs and newlines: decimal numbers
// within +-0xFFFFFFFF (small ones as their opcodes, others as pushes of the
// script number), raw bytes "0x<hex>", quoted texts 'abc' pushed as data,
// and the names of OP_RESERVED and OP_NOP..OP_NOP10 with or without "OP_".
// Throws std::runtime_error "script parse error" for any other word and
// "script parse error: decimal numeric value only allowed in the range
// -0xFFFFFFFF...0xFFFFFFFF" for a number out of range.
CScript ScriptFromText(const std::string& text);

// Reads a transaction from hex, trying the extended layout (witness and
// extension-block data) when try_witness is set and the legacy layout when
// try_no_witness is set; a reading counts only if it consumes every byte.
// A reading whose scripts look sane wins, the extended one first. Returns
// false, tx unchanged, for non-hex text or when no reading succeeds.
[[nodiscard]] bool DecodeTransactionHex(CMutableTransaction& tx, const std::string& hex_tx,
                                        bool try_no_witness = false, bool try_witness = true);

// False when a non-coinbase input's unlocking script, or any output script,
// has an invalid operation or is longer than 10000 bytes. Witness and
// extension-block data are not examined.
bool TxScriptsLookSane(const CMutableTransaction& tx);

// Reads a block (with its extension block when the wire form carries one)
// from hex; trailing bytes are ignored. Returns false, block unchanged, for
// non-hex text or a read error.
[[nodiscard]] bool DecodeBlockHex(CBlock& block, const std::string& hex_block);

// Reads the 80-byte header from hex; trailing bytes are ignored. Returns
// false for non-hex text (header unchanged) or too few bytes (header holds
// the fields read before the data ran out).
[[nodiscard]] bool DecodeBlockHeaderHex(BlockHeader& header, const std::string& hex_header);

// Exactly 64 hex digits in display order (byte-reversed). Returns false,
// hash unchanged, otherwise.
[[nodiscard]] bool ParseHexHash(const std::string& text, uint256& hash);

// The bytes of a JSON string of hex digits. Throws std::runtime_error
// "<name> must be hexadecimal string (not '<text>')", with an empty text for
// a value that is not a string.
std::vector<unsigned char> HexBytesFromJson(const UniValue& value, const std::string& name);

// 1 (ALL) for JSON null, else the value of a name of SigHashNameTable
// (exact, case-sensitive). Throws UniValue's "JSON value is not a string as
// expected" for a non-string, and "<text> is not a valid sighash
// parameter." for an unknown name.
int SigHashTypeFromText(const UniValue& value);

#endif  // TARNVALE_CORE_IO_H
