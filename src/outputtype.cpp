#include <outputtype.h>
#include <script/sign.h>
#include <script/signingprovider.h>

#include <cassert>

bool OutputTypeFromName(const std::string& name, OutputType& type) {
    if (name == OUTPUT_TYPE_NAME_LEGACY) {
        type = OutputType::LEGACY;
    } else if (name == OUTPUT_TYPE_NAME_P2SH_SEGWIT) {
        type = OutputType::P2SH_SEGWIT;
    } else if (name == OUTPUT_TYPE_NAME_BECH32) {
        type = OutputType::BECH32;
    } else if (name == OUTPUT_TYPE_NAME_MWEB) {
        type = OutputType::MWEB;
    } else {
        return false;
    }
    return true;
}

const std::string& OutputTypeName(OutputType type) {
    switch (type) {
        case OutputType::LEGACY:
            return OUTPUT_TYPE_NAME_LEGACY;
        case OutputType::P2SH_SEGWIT:
            return OUTPUT_TYPE_NAME_P2SH_SEGWIT;
        case OutputType::BECH32:
            return OUTPUT_TYPE_NAME_BECH32;
        case OutputType::MWEB:
            return OUTPUT_TYPE_NAME_MWEB;
    }
    assert(false);
    return OUTPUT_TYPE_NAME_LEGACY;
}

namespace {

// The spend key is the key's first 33 bytes; the scan key is it times the
// scan secret. An uncompressed key's first 33 bytes (0x04 and X) are no
// compressed point, so the multiplication refuses them with its
// CryptoException, as it refuses any other key that is no point. MulScalar
// runs in constant time: the scan secret is long-lived.
StealthAddress StealthAddressForKey(const CPubKey& key, const SecretKey& scan_secret) {
    const PublicKey spend(std::vector<uint8_t>(key.begin(), key.begin() + PublicKey::SIZE));
    return StealthAddress(spend.MulScalar(scan_secret), spend);
}

CTxDestination WrappedWitnessKeyHash(const CPubKey& key) {
    return ScriptHash(DestinationToOutputScript(WitnessV0KeyHash(key)));
}

}  // namespace

CTxDestination GetDestinationForKeyAndType(const CPubKey& key, OutputType type,
                                           const SecretKey& scan_secret) {
    assert(type != OutputType::MWEB || !scan_secret.IsNull());
    switch (type) {
        case OutputType::LEGACY:
            return PKHash(key);
        case OutputType::P2SH_SEGWIT:
        case OutputType::BECH32:
            // Witness programs take compressed keys only.
            if (!key.IsCompressed()) return PKHash(key);
            if (type == OutputType::BECH32) return WitnessV0KeyHash(key);
            return WrappedWitnessKeyHash(key);
        case OutputType::MWEB:
            return StealthAddressForKey(key, scan_secret);
    }
    assert(false);
    return CNoDestination();
}

std::vector<CTxDestination> AllDestinationsForKey(const CPubKey& key,
                                                  const SecretKey& scan_secret) {
    std::vector<CTxDestination> dests{PKHash(key)};
    if (key.IsCompressed()) {
        dests.push_back(WrappedWitnessKeyHash(key));
        // GCC 12 weighs every alternative of the temporary variant, the
        // stealth address's vectors among them, although it holds a key
        // hash, and warns that they may be moved uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
        dests.push_back(WitnessV0KeyHash(key));
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
        if (!scan_secret.IsNull()) dests.push_back(StealthAddressForKey(key, scan_secret));
    }
    return dests;
}

CTxDestination DestinationForScriptAndType(FillableSigningProvider& provider,
                                           const CScript& redeem_script, OutputType type) {
    provider.AddCScript(redeem_script);
    switch (type) {
        case OutputType::LEGACY:
            return ScriptHash(redeem_script);
        case OutputType::P2SH_SEGWIT:
        case OutputType::BECH32: {
            const WitnessV0ScriptHash witness(redeem_script);
            const CScript witness_script = DestinationToOutputScript(witness);
            if (!IsSolvable(provider, ScriptOrStealth(witness_script))) {
                return ScriptHash(redeem_script);
            }
            provider.AddCScript(witness_script);
            if (type == OutputType::BECH32) return witness;
            return ScriptHash(witness_script);
        }
        case OutputType::MWEB:
            break;
    }
    assert(false);
    return CNoDestination();
}
