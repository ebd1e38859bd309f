// Address, WIF and extended-key texts from anywhere: whatever decodes on a
// network must re-encode to a text that decodes to the same value there.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <pubkey.h>
#include <script/standard.h>
#include <util/system.h>

#include <cassert>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

// The set-up runs once, inside the static's initializer on the first call. The ECC calls come
// first there, so a caller that gets its parameters from here cannot decode a key before them. The
// returned reference stays good for later inputs.
const std::vector<std::unique_ptr<const CChainParams>>& Networks() {
    static const auto networks = [] {
        StartEccSigning();
        VerifyContextRef::Acquire();
        ArgsManager args;
        std::vector<std::unique_ptr<const CChainParams>> all;
        for (const char* name : {"main", "test", "regtest"}) {
            all.push_back(CreateChainParams(args, name));
        }
        return all;
    }();
    return networks;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Built from pointer and length, so zero bytes within the input stay in the text and do not
    // end it.
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& params : Networks()) {
        const CTxDestination dest = AddressTextToDestinationFor(text, *params);
        // Checked before the branch, so the two functions must also agree on texts that are
        // refused.
        assert(IsValidDestination(dest) == IsAddressTextValidFor(text, *params));
        if (IsValidDestination(dest)) {
            const std::string encoded = DestinationToAddressTextFor(dest, *params);
            assert(!encoded.empty());
            // Values are compared, not texts: a Bech32 address in capitals, for example, may come
            // back in lower case.
            assert(AddressTextToDestinationFor(encoded, *params) == dest);
        }

        const CKey key = DecodePrivateKeyTextFor(text, *params);
        if (key.IsValid()) {
            assert(DecodePrivateKeyTextFor(EncodePrivateKeyTextFor(key, *params), *params) == key);
        }

        const ExtPrivateKey xprv = DecodeExtPrivateKeyTextFor(text, *params);
        // The decoder gives no separate status; the key inside tells whether the text was
        // accepted.
        if (xprv.key.IsValid()) {
            const std::string encoded = EncodeExtPrivateKeyTextFor(xprv, *params);
            assert(DecodeExtPrivateKeyTextFor(encoded, *params) == xprv);
        }

        const ExtPublicKey xpub = DecodeExtPublicKeyTextFor(text, *params);
        if (xpub.pubkey.IsValid()) {
            const std::string encoded = EncodeExtPublicKeyTextFor(xpub, *params);
            assert(DecodeExtPublicKeyTextFor(encoded, *params) == xpub);
        }
    }
    return 0;
}
