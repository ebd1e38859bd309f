/*
 * Assembles a balanced MWEB transaction from coins, recipients, peg-outs and an optional peg-in.
 * BuildTx first compares the amounts in signed 64-bit arithmetic, then makes the signed inputs and
 * outputs, which come back with totals of their blinds and keys, and lastly chooses a kernel and
 * two offsets that absorb those totals. Input keys, sender keys and the kernel offset are drawn
 * fresh, so repeating a call gives a different transaction.
 */
#include <fmt/format.h>
#include <logging.h>
#include <mw/common/Logger.h>
#include <mw/crypto/Pedersen.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/wallet/Creation.h>
#include <mw/wallet/TxBuilder.h>
#include <random.h>

#include <stdexcept>

namespace {

BigInt<32> FreshBytes() {
    BigInt<32> bytes;
    GetStrongRandomBytes(bytes.data(), static_cast<int>(bytes.size()));
    return bytes;
}

BlindingFactor AsBlind(const SecretKey& key) { return BlindingFactor(key.GetBigInt()); }

// Sums that leave the signed 64-bit range cannot balance anything the chain
// accepts; they count as a mismatch rather than wrapping into one.
void AddChecked(int64_t& total, int64_t amount) {
    // The builtin stores the wrapped result in total even on overflow; the throw is what keeps
    // that value from being used.
    if (__builtin_add_overflow(total, amount, &total)) {
        throw InsufficientFundsException("Total amount mismatch", "BuildTx");
    }
}

}  // namespace

TxBuilderInputs TxBuilder::MakeInputs(const std::vector<mw::Coin>& input_coins) {
    std::vector<BlindingFactor> blinds, input_keys, spend_keys;
    std::vector<Input> inputs;
    for (const mw::Coin& coin : input_coins) {
        if (!coin.blind)
            throw std::invalid_argument("MakeInputs: input coin has no blinding factor");
        if (!coin.spend_key) throw std::invalid_argument("MakeInputs: input coin has no spend key");
        // A coin carries its raw blind, while its commitment uses the switched one, so the switch
        // is repeated with the coin's own amount. A different amount would give a commitment other
        // than that of the output being spent.
        BlindingFactor switched = PedersenOps::BlindSwitch(*coin.blind, coin.amount);
        const SecretKey input_key(FreshBytes());
        const Commitment commit = PedersenOps::CommitValue(switched, coin.amount);
        inputs.push_back(CreateSignedInput(coin.output_id, commit, input_key, *coin.spend_key));
        blinds.push_back(std::move(switched));
        input_keys.push_back(AsBlind(input_key));
        spend_keys.push_back(AsBlind(*coin.spend_key));
    }
    // The key total is the input keys minus the spend keys; BuildTx adds the sender keys to it.
    return TxBuilderInputs{BlindingFactorSum(blinds),
                           SecretKey(BlindingFactorSum(input_keys, spend_keys).GetBigInt()),
                           std::move(inputs)};
}

TxBuilderOutputs TxBuilder::MakeOutputs(const std::vector<MwebRecipient>& recipients) {
    std::vector<BlindingFactor> blinds, sender_keys;
    TxBuilderOutputs result;
    for (const MwebRecipient& recipient : recipients) {
        // A negative amount would be committed as a huge unsigned one and
        // the sums could never balance.
        if (recipient.amount < 0) throw std::invalid_argument("MakeOutputs: negative amount");
        const uint64_t amount = static_cast<uint64_t>(recipient.amount);
        const SecretKey sender_key(FreshBytes());
        BlindingFactor raw_blind;
        Output output = CreateStealthOutput(&raw_blind, sender_key, recipient.address, amount);
        // The total needs the switched blind, but the coin below keeps the raw one, which
        // MakeInputs switches when the coin is spent.
        blinds.push_back(PedersenOps::BlindSwitch(raw_blind, amount));
        sender_keys.push_back(AsBlind(sender_key));

        mw::Coin coin;
        // With this index and no spend_key set, DeriveOutputKey yields no key for the coin.
        coin.address_index = mw::AddressIndex::Unknown;
        coin.blind = std::move(raw_blind);
        coin.amount = amount;
        coin.output_id = output.GetOutputID();
        coin.sender_key = sender_key;
        coin.address = recipient.address;
        result.coins.push_back(std::move(coin));
        result.outputs.push_back(std::move(output));
    }
    result.total_blind = BlindingFactorSum(blinds);
    result.total_key = SecretKey(BlindingFactorSum(sender_keys).GetBigInt());
    return result;
}

mw::Transaction::CPtr TxBuilder::BuildTx(const std::vector<mw::Coin>& input_coins,
                                         const std::vector<MwebRecipient>& recipients,
                                         const std::vector<PegOutCoin>& pegouts,
                                         const std::optional<int64_t>& pegin_amount, int64_t fee,
                                         std::vector<mw::Coin>& output_coins) {
    int64_t input_total = 0, pegout_total = 0, recipient_total = 0;
    for (const mw::Coin& coin : input_coins) {
        // Tested before the cast, which would turn a larger amount negative.
        if (coin.amount > static_cast<uint64_t>(INT64_MAX)) {
            throw InsufficientFundsException("Total amount mismatch", "BuildTx");
        }
        AddChecked(input_total, static_cast<int64_t>(coin.amount));
    }
    const int64_t pegin = pegin_amount.value_or(0);
    for (const PegOutCoin& pegout : pegouts) AddChecked(pegout_total, pegout.GetAmount());
    for (const MwebRecipient& recipient : recipients) AddChecked(recipient_total, recipient.amount);

    if (GetDebugLogger().IsCategoryEnabled(LogCategory::SELECTCOINS)) {
        MwebLog::FormatLine(
            3, "BuildTx", __LINE__,
            fmt::format("Creating Tx: Inputs({}), pegins({}), pegouts({}), recipient_total({}), "
                        "fee({})",
                        input_total, pegin, pegout_total, recipient_total, fee));
    }

    // Both sides must match exactly: an input of 100 without a peg-in covers a fee of 1, a peg-out
    // of 20 and recipients of 79. One unit too many is refused just like one too few.
    int64_t have = input_total, owe = fee;
    AddChecked(have, pegin);
    AddChecked(owe, pegout_total);
    AddChecked(owe, recipient_total);
    if (have != owe) throw InsufficientFundsException("Total amount mismatch", "BuildTx");

    const TxBuilderInputs inputs = MakeInputs(input_coins);
    TxBuilderOutputs outputs = MakeOutputs(recipients);
    // Replaces the caller's list, and is reached only once the amounts balance and MakeOutputs has
    // succeeded.
    output_coins = outputs.coins;

    BlindingFactor kernel_offset(FreshBytes());
    // Output blinds minus input blinds minus the offset. With totals 9 and 4 and offset 2 the
    // kernel gets 3, so that 4 + 2 + 3 makes 9 again.
    const BlindingFactor kernel_blind =
        BlindingFactorSum({outputs.total_blind}, {inputs.total_blind, kernel_offset});
    const SecretKey stealth_excess(FreshBytes());
    // The fee is passed as a present value, so the Fee bit is set even for 0; an absent
    // pegin_amount leaves PegIn clear.
    Kernel kernel =
        CreateSignedKernel(kernel_blind, stealth_excess, fee, pegin_amount, pegouts, std::nullopt);
    // The same balance for keys: sender keys plus input keys minus spend keys, less the stealth
    // excess, is what the offset must hold.
    BlindingFactor stealth_offset = BlindingFactorSum(
        {AsBlind(outputs.total_key), AsBlind(inputs.total_key)}, {AsBlind(stealth_excess)});

    return MakeMwebTransaction(std::move(kernel_offset), std::move(stealth_offset), inputs.inputs,
                               std::move(outputs.outputs), {std::move(kernel)});
}
