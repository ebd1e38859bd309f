// A test-only signer for the functional tests: adds the partial signature
// of one key to one input of a PSBT, as a second party holding that key
// would, without any wallet.
//
//   psbt_signer <network> <psbt base64> <input index> <private key text>
//
// Prints the PSBT with the signature added (Base64) and exits 0; prints the
// reason to standard error and exits 1 when the PSBT, index or key is bad
// or no signature could be made.
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <psbt.h>
#include <pubkey.h>
#include <rpc/raw_tx_support.h>
#include <script/signingprovider.h>
#include <univalue.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <network> <psbt> <input index> <private key>\n", argv[0]);
        return 1;
    }
    try {
        SelectNetwork(argv[1]);
        StartEccSigning();
        VerifyContextRef::Acquire();
        PartiallySignedTx psbt = PsbtFromRpc(argv[2]);
        const unsigned long index = std::stoul(argv[3]);
        if (index >= psbt.inputs.size()) throw std::runtime_error("no such input");
        const CKey key = DecodePrivateKeyText(argv[4]);
        if (!key.IsValid()) throw std::runtime_error("invalid private key");
        FillableSigningProvider provider;
        provider.AddKey(key);
        const size_t before = psbt.inputs[index].partial_sigs.size();
        SignOnePsbtInput(provider, psbt, index, 1);
        if (psbt.inputs[index].partial_sigs.size() == before &&
            !psbt.inputs[index].HasFinalScripts()) {
            throw std::runtime_error("no signature made");
        }
        std::printf("%s\n", PsbtToBase64(psbt).c_str());
        VerifyContextRef::Release();
        StopEccSigning();
        return 0;
    } catch (const UniValue& error) {
        std::fprintf(stderr, "%s\n", find_value(error, "message").getValStr().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    return 1;
}
