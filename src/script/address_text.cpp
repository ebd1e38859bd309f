// The text form of a target lives with the address texts, one layer above
// the target type itself.
#include <key_io.h>
#include <script/address.h>
#include <util/strencodings.h>

std::string ScriptOrStealthToText(const ScriptOrStealth& target) {
    CTxDestination dest;
    if (target.ToDestination(dest)) return DestinationToAddressText(dest);
    const CScript& script = target.AsScript();
    return BytesToHex(std::span<const unsigned char>(script.data(), script.size()));
}
