// The address types a user or an option picks for new receiving and change
// addresses, their names, and the destinations of a key or a redeem script
// under each type.
//
// Thread safety: re-entrant; the names are constants.
// Errors: an unknown name is reported as false. An extension-block type
// without a scan secret, or a value outside the enumeration, are programming
// errors (assertions). A key that cannot become a stealth address (an
// uncompressed key, a key that is no point) and a scan secret that cannot
// multiply (zero, or not below the group order) throw the CryptoException of
// PublicKey::MulScalar: "Failed to parse pubkey: <hex>" or
// "secp256k1_ec_pubkey_tweak_mul failed".
#ifndef TARNVALE_OUTPUTTYPE_H
#define TARNVALE_OUTPUTTYPE_H

#include <mw/models/crypto/SecretKey.h>
#include <pubkey.h>
#include <script/standard.h>

class FillableSigningProvider;

#include <string>
#include <vector>

enum class OutputType {
    LEGACY = 0,
    P2SH_SEGWIT = 1,
    BECH32 = 2,
    MWEB = 3,
};

// Inline so that they exist before any includer's static objects.
inline const std::string OUTPUT_TYPE_NAME_LEGACY = "legacy";
inline const std::string OUTPUT_TYPE_NAME_P2SH_SEGWIT = "p2sh-segwit";
inline const std::string OUTPUT_TYPE_NAME_BECH32 = "bech32";
inline const std::string OUTPUT_TYPE_NAME_MWEB = "mweb";

// Exact, case-sensitive match against the four names. On a match writes
// `type` and returns true; otherwise `type` is untouched.
[[nodiscard]] bool OutputTypeFromName(const std::string& name, OutputType& type);

const std::string& OutputTypeName(OutputType type);

// The destination of `key` as `type`:
//   LEGACY: PKHash;
//   P2SH_SEGWIT: ScriptHash of the script paying WitnessV0KeyHash;
//   BECH32: WitnessV0KeyHash;
//   MWEB: the stealth address with spend key `key` and scan key `key`
//   times `scan_secret` (PublicKey::MulScalar), which must not be null.
// An uncompressed key yields PKHash for P2SH_SEGWIT and BECH32.
CTxDestination GetDestinationForKeyAndType(const CPubKey& key, OutputType type,
                                           const SecretKey& scan_secret);

// PKHash; for a compressed key then the wrapped and the plain
// WitnessV0KeyHash; and last, with a non-null scan secret, the stealth
// address.
std::vector<CTxDestination> AllDestinationsForKey(const CPubKey& key, const SecretKey& scan_secret);

// The destination of `redeem_script` as `type`, storing the scripts it
// relies on in `provider`:
//   LEGACY: ScriptHash of the script;
//   P2SH_SEGWIT: ScriptHash of the script paying WitnessV0ScriptHash;
//   BECH32: WitnessV0ScriptHash.
// When the provider cannot solve the witness form (an uncompressed key in
// the script, say) both segwit types fall back to ScriptHash of the script.
// MWEB has no script form (assertion).
CTxDestination DestinationForScriptAndType(FillableSigningProvider& provider,
                                           const CScript& redeem_script, OutputType type);

#endif  // TARNVALE_OUTPUTTYPE_H
