// The MWEB keychain on outputs as any sender may make them: every field the
// keychain reads comes from the input, either all of it or written over a
// genuine output to one of the keychain's addresses, so that the view tag
// matches and the later steps run too. A rewind must answer true or false
// and never throw; a failed one leaves the coin untouched, and a successful
// one opens the output's commitment with the amount and blinding factor it
// recovered.

#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/models/tx/Features.h>
#include <mw/wallet/Creation.h>
#include <mw/wallet/Keychain.h>

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <memory>
#include <vector>

#include "mw/keychain_test_util.h"

namespace {

struct Wallet {
    mwtest::KeySource source;
    std::unique_ptr<mw::Keychain> keychain;
    Output genuine;
};

SecretKey SecretOf(uint8_t byte) { return SecretKey(Blake3OfBytes(std::vector<uint8_t>{byte})); }

Wallet& TheWallet() {
    static Wallet* wallet = [] {
        auto* w = new Wallet;
        w->keychain = std::make_unique<mw::Keychain>(w->source, SecretOf(1), SecretOf(2));
        const StealthAddress address = w->keychain->DeriveStealthAddress(1);
        w->source.AddMetadata(address, 1);
        w->source.AddPrivateKey(SecretOf(3));
        w->genuine = CreateStealthOutput(nullptr, SecretOf(4), address, 1000);
        return w;
    }();
    return *wallet;
}

// The next n bytes of the input over `fallback`'s, as far as the input goes.
std::vector<uint8_t> Over(std::vector<uint8_t> fallback, const uint8_t*& data, size_t& size) {
    const size_t n = std::min(size, fallback.size());
    std::copy(data, data + n, fallback.begin());
    data += n;
    size -= n;
    return fallback;
}

}  // namespace

extern "C" void TarnvaleFuzzSetUp() { TheWallet(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Wallet& w = TheWallet();
    if (size == 0) return 0;
    // Which fields the input writes over the genuine output: a bit each.
    const uint8_t mask = *data++;
    --size;
    const Output& g = w.genuine;
    const OutputMessage& m = g.GetOutputMessage();
    const auto field = [&](int bit, const std::vector<uint8_t>& genuine) {
        return (mask >> bit) & 1 ? Over(genuine, data, size) : genuine;
    };
    const std::vector<uint8_t> features = field(0, {m.GetFeatures()});
    const std::vector<uint8_t> key_exchange = field(1, m.GetKeyExchangePubKey().ToVector());
    const std::vector<uint8_t> view_tag = field(2, {m.GetViewTag()});
    std::vector<uint8_t> genuine_value(8);
    for (int i = 0; i < 8; ++i)
        genuine_value[i] = static_cast<uint8_t>(m.GetMaskedValue() >> (8 * i));
    const std::vector<uint8_t> masked_value = field(3, genuine_value);
    const std::vector<uint8_t> masked_nonce = field(4, m.GetMaskedNonce().ToVector());
    const std::vector<uint8_t> receiver = field(5, g.GetReceiverPubKey().ToVector());
    const std::vector<uint8_t> commitment = field(6, g.GetCommitment().ToVector());

    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | masked_value[i];
    const Output output(Commitment(commitment), g.GetSenderPubKey(), PublicKey(receiver),
                        OutputMessage(features[0], PublicKey(key_exchange), view_tag[0], value,
                                      BigInt<16>(masked_nonce), {}),
                        g.GetRangeProof(), g.GetSignature());

    mw::Coin coin;
    coin.address_index = 42;
    const std::vector<uint8_t> before = coin.Serialized();
    // Any exception here ends the run as a crash.
    if (w.keychain->TryRewindOutput(output, coin)) {
        assert(coin.blind && coin.shared_secret && coin.address);
        assert(PedersenOps::CommitBlindSwitched(*coin.blind, coin.amount) ==
               output.GetCommitment());
        assert(coin.spend_key);
        assert(PublicKeyOps::Calculate(*coin.spend_key) == output.GetReceiverPubKey());
    } else {
        assert(coin.Serialized() == before);
    }
    return 0;
}
