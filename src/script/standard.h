// Standard output-script forms and destinations: recognising the forms a
// wallet or policy knows (raw key, key hash, script hash, bare multisig,
// data carrier, witness programs, the extension block's peg-in and HogEx
// address scripts), the ids of keys and scripts, and converting between
// output scripts and the destinations they pay.
//
// A stealth address is a destination without an output script: it is paid
// inside the extension block.
//
// Thread safety: everything here is a pure function of its arguments or a
// plain value; call it from any thread.
// Errors: recognition never fails (an unknown script is NONSTANDARD and has
// no destination); conversions answer false and leave their out-parameters
// as they were. Broken preconditions (a witness version or multisig count
// above 16, a type value outside the enumeration) stop the program on an
// assertion.
#ifndef TARNVALE_SCRIPT_STANDARD_H
#define TARNVALE_SCRIPT_STANDARD_H

#include <mw/models/crypto/BigInteger.h>
#include <mw/models/wallet/StealthAddress.h>
#include <pubkey.h>
#include <script/script.h>
#include <uint256.h>

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

struct TxOutputRef;

class PKHash;
class WitnessV0KeyHash;
class ScriptHash;

// HASH160 of a public key's serialized bytes (33 or 65 as its first byte
// says).
class KeyId : public uint160 {
public:
    KeyId() = default;
    explicit KeyId(const uint160& hash) : uint160(hash) {}
    explicit KeyId(const CPubKey& pubkey) : uint160(pubkey.Hash160Id()) {}
    explicit KeyId(const PKHash& hash);
    explicit KeyId(const WitnessV0KeyHash& hash);
};

// HASH160 of a script's bytes: the id under which signing providers keep
// redeem and witness scripts.
class ScriptId : public uint160 {
public:
    ScriptId() = default;
    explicit ScriptId(const uint160& hash) : uint160(hash) {}
    explicit ScriptId(const CScript& script);
    explicit ScriptId(const ScriptHash& hash);
};

// The ScriptId of a script.
ScriptId ScriptHash160Of(const CScript& script);

// A destination that is one hash: compared, ordered and printed as that hash.
template <typename HashType>
class BaseHash {
public:
    BaseHash() = default;
    explicit BaseHash(const HashType& hash) : m_hash(hash) {}

    const HashType& GetHash() const { return m_hash; }
    unsigned char* data() { return m_hash.data(); }
    const unsigned char* data() const { return m_hash.data(); }
    unsigned char* begin() { return m_hash.begin(); }
    unsigned char* end() { return m_hash.end(); }
    const unsigned char* begin() const { return m_hash.begin(); }
    const unsigned char* end() const { return m_hash.end(); }
    static constexpr unsigned int size() { return HashType::size(); }
    // The hash's display form (bytes reversed).
    std::string ToHex() const { return m_hash.ToHex(); }

    friend bool operator==(const BaseHash& a, const BaseHash& b) { return a.m_hash == b.m_hash; }
    friend bool operator!=(const BaseHash& a, const BaseHash& b) { return a.m_hash != b.m_hash; }
    friend bool operator<(const BaseHash& a, const BaseHash& b) { return a.m_hash < b.m_hash; }

protected:
    HashType m_hash;
};

// No destination: the default, and what every failed conversion yields.
class CNoDestination {
public:
    friend bool operator==(const CNoDestination&, const CNoDestination&) { return true; }
    friend bool operator!=(const CNoDestination&, const CNoDestination&) { return false; }
    friend bool operator<(const CNoDestination&, const CNoDestination&) { return false; }
};

// Pay to key hash: the KeyId of a public key.
class PKHash : public BaseHash<uint160> {
public:
    PKHash() = default;
    explicit PKHash(const uint160& hash) : BaseHash(hash) {}
    explicit PKHash(const CPubKey& pubkey) : BaseHash(KeyId(pubkey)) {}
    explicit PKHash(const KeyId& id) : BaseHash(id) {}
};

// Pay to script hash: HASH160 of the redeem script.
class ScriptHash : public BaseHash<uint160> {
public:
    ScriptHash() = default;
    explicit ScriptHash(const uint160& hash) : BaseHash(hash) {}
    explicit ScriptHash(const CScript& script);
};

// Witness version 0 script hash: single SHA-256 of the witness script.
class WitnessV0ScriptHash : public BaseHash<uint256> {
public:
    WitnessV0ScriptHash() = default;
    explicit WitnessV0ScriptHash(const uint256& hash) : BaseHash(hash) {}
    explicit WitnessV0ScriptHash(const CScript& script);
};

// Witness version 0 key hash: the KeyId of a public key.
class WitnessV0KeyHash : public BaseHash<uint160> {
public:
    WitnessV0KeyHash() = default;
    explicit WitnessV0KeyHash(const uint160& hash) : BaseHash(hash) {}
    explicit WitnessV0KeyHash(const CPubKey& pubkey) : BaseHash(KeyId(pubkey)) {}
    explicit WitnessV0KeyHash(const KeyId& id) : BaseHash(id) {}
    explicit WitnessV0KeyHash(const PKHash& hash) : BaseHash(hash.GetHash()) {}
};

inline KeyId::KeyId(const PKHash& hash) : uint160(hash.GetHash()) {}
inline KeyId::KeyId(const WitnessV0KeyHash& hash) : uint160(hash.GetHash()) {}
inline ScriptId::ScriptId(const ScriptHash& hash) : uint160(hash.GetHash()) {}

// Any other witness program (taproot among them). Only the first `length`
// bytes of `program` belong to it; decoders and classification produce
// versions 0..16 and lengths 2..40.
struct WitnessUnknown {
    static constexpr unsigned int MAX_PROGRAM_SIZE = 40;

    uint32_t version{0};
    uint32_t length{0};
    unsigned char program[MAX_PROGRAM_SIZE]{};

    WitnessUnknown() = default;
    // program must hold at most 40 bytes (assertion).
    WitnessUnknown(uint32_t witness_version, std::span<const unsigned char> witness_program);

    std::span<const unsigned char> Program() const { return {program, length}; }

    friend bool operator==(const WitnessUnknown& a, const WitnessUnknown& b);
    friend bool operator!=(const WitnessUnknown& a, const WitnessUnknown& b) { return !(a == b); }
    // By version, then length, then the program bytes.
    friend bool operator<(const WitnessUnknown& a, const WitnessUnknown& b);
};

// The alternatives' order is their index and never changes.
using CTxDestination = std::variant<CNoDestination, PKHash, ScriptHash, WitnessV0ScriptHash,
                                    WitnessV0KeyHash, WitnessUnknown, StealthAddress>;

// True for every alternative except CNoDestination.
bool IsValidDestination(const CTxDestination& dest);

// The standard forms. Values and names are fixed: the names are the "type"
// of scripts in JSON.
enum class OutputScriptType {
    NONSTANDARD = 0,
    PUBKEY = 1,
    PUBKEYHASH = 2,
    SCRIPTHASH = 3,
    MULTISIG = 4,
    NULL_DATA = 5,
    WITNESS_V0_SCRIPTHASH = 6,
    WITNESS_V0_KEYHASH = 7,
    WITNESS_V1_TAPROOT = 8,
    WITNESS_MWEB_PEGIN = 9,
    WITNESS_MWEB_HOGADDR = 10,
    WITNESS_UNKNOWN = 11,
};

// "nonstandard", "pubkey", "pubkeyhash", "scripthash", "multisig",
// "nulldata", "witness_v0_scripthash", "witness_v0_keyhash",
// "witness_v1_taproot", "witness_mweb_pegin", "witness_mweb_hogaddr",
// "witness_unknown".
std::string OutputScriptTypeName(OutputScriptType type);

// The form of an output script. `solutions` is emptied, then receives:
//   PUBKEY: the key bytes; PUBKEYHASH, SCRIPTHASH: the 20-byte hash;
//   WITNESS_V0_*, WITNESS_MWEB_*: the program;
//   WITNESS_V1_TAPROOT, WITNESS_UNKNOWN: one byte holding the version, then
//   the program;
//   MULTISIG: one byte m, the keys in script order, one byte n;
//   NONSTANDARD, NULL_DATA: nothing.
OutputScriptType ClassifyOutputScript(const CScript& script,
                                      std::vector<std::vector<unsigned char>>& solutions);

// The single destination of a raw-key, key-hash, script-hash or witness
// script (a raw key pays its PKHash). False, `dest` untouched, for every
// other form, the peg-in and HogEx address scripts among them.
bool OutputScriptToDestination(const CScript& script, CTxDestination& dest);

// Every destination of a script. `dests` is emptied and `type` set. For
// MULTISIG: the PKHash of each valid key and required = m; true when any
// key was valid. NONSTANDARD and NULL_DATA: false, `required` untouched.
// Every other form: required = 1 and its single destination, if it has one.
bool OutputScriptToDestinations(const CScript& script, OutputScriptType& type,
                                std::vector<CTxDestination>& dests, int& required);

// The script that pays `dest`; empty for CNoDestination and StealthAddress.
// A WitnessUnknown must have a version of at most 16 and a length of at
// most 40 (assertions).
CScript DestinationToOutputScript(const CTxDestination& dest);

// A push of the key's bytes, then OP_CHECKSIG. A key whose first byte
// gives no valid length is pushed as an empty item.
CScript PubKeyOutputScript(const CPubKey& pubkey);

// m-of-n bare multisig over the keys in list order; both counts must be at
// most 16 (assertion).
CScript MultisigOutputScript(int required, const std::vector<CPubKey>& keys);

// OP_9 and a push of the 32-byte kernel id that receives the coins.
CScript PegInOutputScript(const mw::Hash& kernel_id);

// True when `output` is a transparent output whose script is a peg-in
// script; false for an extension-block output. A transparent reference
// must carry its output (assertion).
bool PaysToPegInScript(const TxOutputRef& output);

#endif  // TARNVALE_SCRIPT_STANDARD_H
