/*
 * Merges transactions into one and checks that a transaction balances. Aggregation concatenates
 * the inputs, outputs and kernels and sums the two kinds of offset; it validates nothing itself.
 * Validation returns quietly on success and throws on failure, going from the body's own rules to
 * the commitment sums and then to the stealth sums.
 */
#include <mw/consensus/Sums.h>
#include <mw/crypto/Pedersen.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/Transaction.h>

mw::Transaction::CPtr AggregateTransactions(const std::vector<mw::Transaction::CPtr>& txs) {
    if (txs.empty()) return std::make_shared<const mw::Transaction>();
    // A lone transaction comes back as the same shared pointer, not as a copy.
    if (txs.size() == 1) return txs.front();

    std::vector<Input> inputs;
    std::vector<Output> outputs;
    std::vector<Kernel> kernels;
    std::vector<BlindingFactor> kernel_offsets, stealth_offsets;
    for (const mw::Transaction::CPtr& tx : txs) {
        inputs.insert(inputs.end(), tx->GetInputs().begin(), tx->GetInputs().end());
        outputs.insert(outputs.end(), tx->GetOutputs().begin(), tx->GetOutputs().end());
        kernels.insert(kernels.end(), tx->GetKernels().begin(), tx->GetKernels().end());
        kernel_offsets.push_back(tx->GetKernelOffset());
        stealth_offsets.push_back(tx->GetStealthOffset());
    }
    // Offsets add up as scalars: kernel offsets 5 and 7 become a single offset of 12.
    return MakeMwebTransaction(BlindingFactorSum(kernel_offsets),
                               BlindingFactorSum(stealth_offsets), std::move(inputs),
                               std::move(outputs), std::move(kernels));
}

void ValidateMwebTransaction(const mw::Transaction& tx) {
    const TxBody& body = tx.GetBody();
    body.Validate();

    // Validate has refused bodies whose totals overflow.
    const std::optional<int64_t> supply_change = CheckedSupplyChange(body);
    // Tested before the dereference below; an empty result is reported as a BLOCK_SUMS error.
    if (!supply_change) throw ValidationException(EConsensusError::BLOCK_SUMS, "ValidateSums");

    std::vector<Commitment> inputs, outputs, excesses;
    for (const Input& input : body.GetInputs()) inputs.push_back(input.GetCommitment());
    for (const Output& output : body.GetOutputs()) outputs.push_back(output.GetCommitment());
    for (const Kernel& kernel : body.GetKernels()) excesses.push_back(kernel.GetExcess());
    ValidateSums(inputs, outputs, excesses, tx.GetKernelOffset(), *supply_change);

    ValidateStealthSums(tx.GetStealthOffset(), body);
}
