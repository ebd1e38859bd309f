/*
 * Checks that a body creates no value and that its stealth keys balance. Each kernel's amounts are
 * reduced to a signed supply change in overflow-checked 64-bit arithmetic, and that change is then
 * weighed against the commitments and kernel excesses as curve points. The stealth check is
 * separate and works on public keys alone. Overflow and failing curve arithmetic both end as a
 * ValidationException or a failed result, so a CryptoException caught here does not reach the
 * caller.
 */
#include <mw/common/Format.h>
#include <mw/common/Logger.h>
#include <mw/consensus/Sums.h>
#include <mw/crypto/Pedersen.h>
#include <mw/crypto/PublicKeys.h>
#include <mw/exceptions/TARNVException.h>
#include <mw/exceptions/ValidationException.h>

namespace {

using Code = EConsensusError;

constexpr uint64_t SUM_MISMATCH_LOG_LINE = 107;

// On overflow the wrapped result is still stored in total, so a caller that gets false must
// discard it.
bool Add(int64_t& total, int64_t value) { return !__builtin_add_overflow(total, value, &total); }
bool Sub(int64_t& total, int64_t value) { return !__builtin_sub_overflow(total, value, &total); }

std::optional<int64_t> CheckedPegOutTotal(const Kernel& kernel) {
    int64_t total = 0;
    for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
        if (!Add(total, pegout.GetAmount())) return std::nullopt;
    }
    return total;
}

// Peg-in minus fee minus peg-outs, absent amounts counting as 0. A kernel with peg-in 100, fee 3
// and peg-outs of 40 gives 57; one with only a fee of 3 gives -3.
std::optional<int64_t> CheckedKernelChange(const Kernel& kernel) {
    const std::optional<int64_t> pegouts = CheckedPegOutTotal(kernel);
    int64_t change = kernel.GetPegIn().value_or(0);
    if (!pegouts || !Sub(change, kernel.GetFee().value_or(0)) || !Sub(change, *pegouts)) {
        return std::nullopt;
    }
    return change;
}

// Zero when the list is empty: the key sum of nothing.
PublicKey SumOfKeys(const std::vector<PublicKey>& keys) {
    if (keys.empty()) return PublicKey();
    return PublicKeyOps::Add(keys);
}

}  // namespace

std::optional<int64_t> CheckedSupplyChange(const TxBody& body) {
    int64_t total = 0;
    for (const Kernel& kernel : body.GetKernels()) {
        const std::optional<int64_t> change = CheckedKernelChange(kernel);
        // The running total must fit after every kernel, not just at the end: changes of
        // INT64_MAX, 1 and -1 fail at the second kernel although their sum would fit.
        if (!change || !Add(total, *change)) return std::nullopt;
    }
    return total;
}

// Stricter than the net change alone, since fees, peg-ins and peg-outs must each fit as totals.
// Two kernels that both have peg-in and fee equal to INT64_MAX change the supply by 0, yet fail
// here because the second one overflows a total.
bool AmountTotalsFit(const TxBody& body) {
    int64_t fees = 0, pegins = 0, pegouts = 0;
    for (const Kernel& kernel : body.GetKernels()) {
        const std::optional<int64_t> kernel_pegouts = CheckedPegOutTotal(kernel);
        if (!kernel_pegouts || !CheckedKernelChange(kernel)) return false;
        if (!Add(fees, kernel.GetFee().value_or(0)) ||
            !Add(pegins, kernel.GetPegIn().value_or(0)) || !Add(pegouts, *kernel_pegouts)) {
            return false;
        }
    }
    return CheckedSupplyChange(body).has_value();
}

// Tests that outputs minus inputs minus the supply change equals the excesses plus the offset's
// commitment to 0. With an input of 100, an output of 97 and a fee of 3, the change is -3, and 97
// - 100 + 3 = 0 leaves no amount, only blinding factors, to match the kernel side.
void ValidateSums(const std::vector<Commitment>& input_commits,
                  const std::vector<Commitment>& output_commits,
                  const std::vector<Commitment>& kernel_excesses,
                  const BlindingFactor& kernel_offset, int64_t supply_change) {
    Commitment utxo_sum, kernel_sum;
    try {
        utxo_sum = PedersenOps::AddCommitments(output_commits, input_commits);
        // Negated in unsigned arithmetic: -INT64_MIN is 2^63, not overflow.
        const uint64_t magnitude = supply_change < 0 ? 0 - static_cast<uint64_t>(supply_change)
                                                     : static_cast<uint64_t>(supply_change);
        // The magnitude is unsigned, so the sign is expressed by the list it goes into: the second
        // list is subtracted, the first added. A change of 0 takes neither branch.
        if (supply_change > 0) {
            utxo_sum = PedersenOps::AddCommitments({utxo_sum},
                                                   {PedersenOps::CommitTransparent(magnitude)});
        } else if (supply_change < 0) {
            utxo_sum =
                PedersenOps::AddCommitments({utxo_sum, PedersenOps::CommitTransparent(magnitude)});
        }

        kernel_sum = PedersenOps::AddCommitments(kernel_excesses);
        // A zero offset contributes nothing to the sum, so its commitment is skipped.
        if (!kernel_offset.IsZero()) {
            kernel_sum =
                PedersenOps::AddCommitments({kernel_sum, PedersenOps::Commit(0, kernel_offset)});
        }
    } catch (const CryptoException&) {
        throw ValidationException(Code::BLOCK_SUMS, "ValidateSums");
    }

    if (utxo_sum != kernel_sum) {
        MwebLog::FormatLine(5, "ValidateSums", SUM_MISMATCH_LOG_LINE,
                            FormatPrintable("UTXO sum {} does not match kernel excess sum {}.",
                                            utxo_sum, kernel_sum));
        throw ValidationException(Code::BLOCK_SUMS, "ValidateSums");
    }
}

void ValidateBlockSums(const TxBody& body, const BlindingFactor& header_kernel_offset,
                       const BlindingFactor& previous_kernel_offset) {
    // ValidateSums needs only the part of the offset that this block adds: with header offset 9
    // and previous offset 4, it gets 5. A previous offset of zero leaves the header's value as it
    // is.
    BlindingFactor offset = header_kernel_offset;
    if (!previous_kernel_offset.IsZero()) {
        try {
            offset = BlindingFactorSum({header_kernel_offset}, {previous_kernel_offset});
        } catch (const CryptoException&) {
            throw ValidationException(Code::BLOCK_SUMS, "ValidateSums");
        }
    }
    const std::optional<int64_t> supply_change = CheckedSupplyChange(body);
    if (!supply_change) throw ValidationException(Code::BLOCK_SUMS, "ValidateSums");

    std::vector<Commitment> excesses, outputs, inputs;
    for (const Kernel& kernel : body.GetKernels()) excesses.push_back(kernel.GetExcess());
    for (const Output& output : body.GetOutputs()) outputs.push_back(output.GetCommitment());
    for (const Input& input : body.GetInputs()) inputs.push_back(input.GetCommitment());
    // The three lists share one type, so the compiler would not notice if they were passed in the
    // wrong order.
    ValidateSums(inputs, outputs, excesses, offset, *supply_change);
}

// Tests that sender keys plus input keys equal stealth excesses plus spent output keys plus
// offset*G. An input always adds its output key on the right, but adds to the left only when it
// carries an input key.
void ValidateStealthSums(const BlindingFactor& stealth_offset, const TxBody& body) {
    std::vector<PublicKey> left, right;
    for (const Output& output : body.GetOutputs()) left.push_back(output.GetSenderPubKey());
    for (const Input& input : body.GetInputs()) {
        if (input.GetInputPubKey()) left.push_back(*input.GetInputPubKey());
    }
    for (const Kernel& kernel : body.GetKernels()) {
        if (kernel.GetStealthExcess()) right.push_back(*kernel.GetStealthExcess());
    }
    for (const Input& input : body.GetInputs()) right.push_back(input.GetOutputPubKey());

    bool balanced;
    try {
        // Zero times G is the point at infinity, which has no public key encoding, so a zero
        // offset must be left out.
        if (!stealth_offset.IsZero()) {
            right.push_back(PublicKeyOps::Calculate(stealth_offset.GetBigInt()));
        }
        // Two empty sides compare equal, so an empty body with a zero offset balances.
        balanced = SumOfKeys(left) == SumOfKeys(right);
    } catch (const CryptoException&) {
        balanced = false;
    }
    if (!balanced) throw ValidationException(Code::STEALTH_SUMS, "Validate");
}
