// Valid extension-block transactions for tests of the coin views and the
// block builder, made with the creation functions the way a wallet makes
// them: peg-ins paying a test wallet, and spends of coins it owns, with
// balanced commitment and stealth sums. Blocks come from these through
// BuildMwebBlockOnCache, as the miner makes them.
#ifndef TARNVALE_TEST_MW_MW_CHAIN_UTIL_H
#define TARNVALE_TEST_MW_MW_CHAIN_UTIL_H

#include <mw/consensus/SignedMessages.h>
#include <mw/crypto/Bulletproofs.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/Schnorr.h>
#include <mw/mw_tx_builder.h>
#include <mw/node/BlockBuilder.h>
#include <mw/node/CoinsView.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace mwtest {

// A coin of the test wallet: the output and what spending it needs.
struct OwnedCoin {
    Output output;
    uint64_t value;
    BlindingFactor blind;  // switched: the commitment's blinding factor
    SecretKey spend_key;
};

struct BuiltMwebTx {
    mw::Transaction::CPtr tx;
    std::vector<OwnedCoin> coins;  // the outputs, in the order given
};

class MwebTxFactory {
public:
    // Pays `values` to the wallet from a peg-in of their sum plus `fee`;
    // each output's message carries `extra_data` when it is not empty.
    BuiltMwebTx PegIn(const std::vector<uint64_t>& values, int64_t fee = 0,
                      const std::vector<uint8_t>& extra_data = {}) {
        int64_t total = fee;
        for (uint64_t v : values) total += static_cast<int64_t>(v);
        return Make({}, values, fee, total, {}, extra_data);
    }

    // As PegIn, paying `payee` (another wallet's stealth address) instead:
    // the coins' spend keys are not known here and left empty.
    BuiltMwebTx PegInTo(const StealthAddress& payee, const std::vector<uint64_t>& values,
                        int64_t fee = 0) {
        int64_t total = fee;
        for (uint64_t v : values) total += static_cast<int64_t>(v);
        return Make({}, values, fee, total, {}, {}, &payee);
    }

    // Spends `coins` and pays `values` to the wallet; the rest goes to the
    // fee and the peg-outs, which must balance it.
    BuiltMwebTx Spend(const std::vector<OwnedCoin>& coins, const std::vector<uint64_t>& values,
                      int64_t fee, std::vector<PegOutCoin> pegouts = {}) {
        return Make(coins, values, fee, std::nullopt, std::move(pegouts));
    }

    const Wallet& GetWallet() const { return m_wallet; }

private:
    SecretKey Next() {
        ++m_counter;
        return SecretKey(Blake3OfBytes(std::vector<uint8_t>{
            0x6d, static_cast<uint8_t>(m_counter), static_cast<uint8_t>(m_counter >> 8),
            static_cast<uint8_t>(m_counter >> 16)}));
    }
    static BlindingFactor AsBlind(const SecretKey& key) { return BlindingFactor(key.GetBigInt()); }

    // `output`, made by CreateStealthOutput with `sender_key` and the
    // switched `blind`, with `extra_data` in its message: the range proof
    // commits to the message and the signature to both, so both are made
    // again.
    Output WithExtraData(const Output& output, const SecretKey& sender_key,
                         const BlindingFactor& blind, uint64_t value,
                         const std::vector<uint8_t>& extra_data) {
        const OutputMessage& plain = output.GetOutputMessage();
        OutputMessage message(plain.GetFeatures() | MessageFeature::ExtraData,
                              plain.GetKeyExchangePubKey(), plain.GetViewTag(),
                              plain.GetMaskedValue(), plain.GetMaskedNonce(), extra_data);
        RangeProof::CPtr proof =
            BulletproofOps::Generate(value, SecretKey(blind.GetBigInt()), Next(), Next(),
                                     BigInt<20>(), message.Serialized());
        const mw::Hash signed_hash =
            OutputMessageHash(output.GetCommitment(), output.GetSenderPubKey(),
                              output.GetReceiverPubKey(), message.GetHash(), proof->GetHash());
        return Output(output.GetCommitment(), output.GetSenderPubKey(), output.GetReceiverPubKey(),
                      std::move(message), std::move(proof),
                      SchnorrOps::Sign(sender_key, signed_hash));
    }

    BuiltMwebTx Make(const std::vector<OwnedCoin>& spent, const std::vector<uint64_t>& values,
                     int64_t fee, std::optional<int64_t> pegin, std::vector<PegOutCoin> pegouts,
                     const std::vector<uint8_t>& extra_data = {},
                     const StealthAddress* payee = nullptr) {
        BuiltMwebTx built;
        std::vector<Input> inputs;
        std::vector<BlindingFactor> positive_blinds, negative_blinds;
        std::vector<BlindingFactor> stealth_positive, stealth_negative;
        for (const OwnedCoin& coin : spent) {
            const SecretKey input_key = Next();
            inputs.push_back(CreateSignedInput(
                coin.output.GetOutputID(), coin.output.GetCommitment(), input_key, coin.spend_key));
            negative_blinds.push_back(coin.blind);
            stealth_positive.push_back(AsBlind(input_key));
            stealth_negative.push_back(AsBlind(coin.spend_key));
        }
        std::vector<Output> outputs;
        for (uint64_t value : values) {
            const SecretKey sender_key = Next();
            BlindingFactor raw;
            Output output =
                CreateStealthOutput(&raw, sender_key, payee ? *payee : m_wallet.address, value);
            const SecretKey spend_key = payee ? SecretKey() : Open(m_wallet, output).spend_key;
            const BlindingFactor blind = PedersenOps::BlindSwitch(raw, value);
            if (!extra_data.empty()) {
                output = WithExtraData(output, sender_key, blind, value, extra_data);
            }
            positive_blinds.push_back(blind);
            stealth_positive.push_back(AsBlind(sender_key));
            built.coins.push_back(OwnedCoin{output, value, blind, spend_key});
            outputs.push_back(std::move(output));
        }
        const BlindingFactor kernel_offset = AsBlind(Next());
        negative_blinds.push_back(kernel_offset);
        const SecretKey stealth_blind = Next();
        stealth_negative.push_back(AsBlind(stealth_blind));
        const Kernel kernel =
            CreateSignedKernel(BlindingFactorSum(positive_blinds, negative_blinds), stealth_blind,
                               fee, pegin, pegouts, std::nullopt);
        built.tx = MakeMwebTransaction(kernel_offset,
                                       BlindingFactorSum(stealth_positive, stealth_negative),
                                       std::move(inputs), std::move(outputs), {kernel});
        return built;
    }

    Wallet m_wallet = Wallet::FromSeed(0x40);
    uint32_t m_counter = 0;
};

// The next extension block over `view` holding `txs`, as the miner builds it.
inline mw::Block::CPtr NextBlock(const mw::ICoinsView::Ptr& view, int32_t height,
                                 const std::vector<mw::Transaction::CPtr>& txs) {
    mw::BlockBuilder builder(height, view);
    for (const auto& tx : txs) {
        std::vector<PegInCoin> pegins = tx->GetBody().CollectPegIns();
        EXPECT_TRUE(builder.AddTransaction(tx, pegins)) << tx->Format();
    }
    return BuildMwebBlockOnCache(builder);
}

}  // namespace mwtest

#endif  // TARNVALE_TEST_MW_MW_CHAIN_UTIL_H
