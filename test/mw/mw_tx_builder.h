// A wallet in miniature for tests: a stealth address with its secrets, a
// coin it received, and a balanced transaction spending that coin, built
// with the creation functions the way a wallet's transaction builder does.
#ifndef TARNVALE_TEST_MW_MW_TX_BUILDER_H
#define TARNVALE_TEST_MW_MW_TX_BUILDER_H

#include <crypto/common.h>
#include <mw/crypto/Hasher.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/crypto/SecretKeys.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/Transaction.h>
#include <mw/wallet/Creation.h>

#include <functional>
#include <string>

namespace mwtest {

// A secret from a seed byte: deterministic, far from zero and the order.
inline SecretKey Secret(uint8_t seed) {
    return SecretKey(Blake3OfBytes(std::vector<uint8_t>{0x5e, seed}));
}
inline BlindingFactor Blind(uint8_t seed) { return BlindingFactor(Secret(seed).GetBigInt()); }

// An address (a*B, B) with its scan secret a and spend secret b.
struct Wallet {
    SecretKey scan;
    SecretKey spend;
    StealthAddress address;

    static Wallet FromSeed(uint8_t seed) {
        SecretKey a = Secret(seed), b = Secret(seed + 1);
        PublicKey B = PublicKeyOps::Calculate(b);
        PublicKey A = PublicKeyOps::MultiplyKey(B, a);
        return Wallet{std::move(a), std::move(b), StealthAddress(std::move(A), std::move(B))};
    }
};

// What the receiving wallet learns from an output paying it.
struct Opened {
    uint64_t value;
    BlindingFactor blind;  // raw, before switching
    SecretKey spend_key;   // secret of the output's receiver key
    uint8_t view_tag;
};

inline Opened Open(const Wallet& wallet, const Output& output) {
    const OutputMessage& message = output.GetOutputMessage();
    const PublicKey shared_point =
        PublicKeyOps::MultiplyKey(message.GetKeyExchangePubKey(), wallet.scan);
    const SecretKey t(HashTaggedPublicKey(EHashTag::DERIVE, shared_point));
    const SecretKey value_mask = HashTagged(EHashTag::VALUE_MASK, t);
    return Opened{
        message.GetMaskedValue() ^ ReadLE64(value_mask.data()),
        BlindingFactor(HashTagged(EHashTag::BLIND, t).GetBigInt()),
        SecretKeyOps::From(wallet.spend).Mul(HashTagged(EHashTag::OUT_KEY, t)).Total(),
        HashTaggedPublicKey(EHashTag::TAG, shared_point)[0],
    };
}

// One input spending a coin of 1000, stealth outputs of 600 and 390, and a
// kernel with fee 10 and a stealth excess. Every secret is kept so that
// tests can rebuild any part.
struct BuiltTx {
    Wallet alice = Wallet::FromSeed(0x10);
    Wallet bob = Wallet::FromSeed(0x20);
    Output coin;
    SecretKey input_key = Secret(0x31);
    SecretKey sender_keys[2] = {Secret(0x32), Secret(0x33)};
    SecretKey stealth_blind = Secret(0x34);
    BlindingFactor kernel_offset = Blind(0x35);
    BlindingFactor stealth_offset;
    SecretKey coin_spend_key;
    Input input;
    Output outputs[2];
    Kernel kernel;
    mw::Transaction::CPtr tx;

    static constexpr uint64_t COIN_VALUE = 1000;
    static constexpr uint64_t VALUES[2] = {600, 390};
    static constexpr int64_t FEE = 10;

    BuiltTx() {
        coin = CreateStealthOutput(nullptr, Secret(0x30), alice.address, COIN_VALUE);
        const Opened opened = Open(alice, coin);
        coin_spend_key = opened.spend_key;
        const BlindingFactor coin_blind = PedersenOps::BlindSwitch(opened.blind, COIN_VALUE);

        input =
            CreateSignedInput(coin.GetOutputID(), coin.GetCommitment(), input_key, coin_spend_key);
        std::vector<BlindingFactor> output_blinds;
        const StealthAddress* payees[2] = {&bob.address, &alice.address};
        for (int i = 0; i < 2; ++i) {
            BlindingFactor raw;
            outputs[i] = CreateStealthOutput(&raw, sender_keys[i], *payees[i], VALUES[i]);
            output_blinds.push_back(PedersenOps::BlindSwitch(raw, VALUES[i]));
        }

        // outputs - inputs = excess + offset, in blinding factors.
        const BlindingFactor excess_blind =
            BlindingFactorSum(output_blinds, {coin_blind, kernel_offset});
        kernel =
            CreateSignedKernel(excess_blind, stealth_blind, FEE, std::nullopt, {}, std::nullopt);
        // sender keys + input key = stealth excess + spent output key + offset.
        stealth_offset = BlindingFactorSum(
            {BlindingFactor(sender_keys[0].GetBigInt()), BlindingFactor(sender_keys[1].GetBigInt()),
             BlindingFactor(input_key.GetBigInt())},
            {BlindingFactor(stealth_blind.GetBigInt()),
             BlindingFactor(coin_spend_key.GetBigInt())});
        tx = Make(input, outputs[0], outputs[1], kernel, kernel_offset, stealth_offset);
    }

    static mw::Transaction::CPtr Make(const Input& input, const Output& first, const Output& second,
                                      const Kernel& kernel, const BlindingFactor& kernel_offset,
                                      const BlindingFactor& stealth_offset) {
        return MakeMwebTransaction(kernel_offset, stealth_offset, {input}, {first, second},
                                   {kernel});
    }
};

// The what() text of the ValidationException `f` throws, "" when it
// returns, or "other: ..." for an exception of any other type.
inline std::string FailureOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const ValidationException& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
    return "";
}

inline std::string Failure(const std::string& function, const std::string& code) {
    return function + ": Consensus Error: " + code;
}

}  // namespace mwtest

#endif  // TARNVALE_TEST_MW_MW_TX_BUILDER_H
