/*
 * Builds transactions, prints them and decides whether one is standard. MakeMwebTransaction sorts
 * the three lists, then the Transaction constructor hashes the result. MwebBodyIsStandard looks at
 * the feature bits of inputs, kernels and outputs and stops at the first value that isn't allowed.
 */
#include <mw/common/Format.h>
#include <mw/models/tx/Transaction.h>

#include <algorithm>

namespace mw {

Transaction::Transaction(BlindingFactor kernel_offset, BlindingFactor stealth_offset, TxBody body)
    : m_kernelOffset(std::move(kernel_offset)),
      m_stealthOffset(std::move(stealth_offset)),
      m_body(std::move(body)) {
    m_hash = HashSerialized(*this);
}

std::string Transaction::Format() const { return "Tx(" + m_hash.Format() + ")"; }

std::string Transaction::ToDebugText() const {
    std::string kernels;
    for (const Kernel& kernel : GetKernels()) {
        if (!kernels.empty()) kernels += ", ";
        kernels += kernel.Format();
    }
    return FormatPrintable("tx(hash:{}, offset:{}, kernels:[{}], inputs:{}, outputs:{})", m_hash,
                           m_kernelOffset.GetBigInt(), kernels, GetInputs(), GetOutputs());
}

}  // namespace mw

// Sorting must come before construction: the constructor hashes the lists as given, and
// TxBody::CheckStructure throws on lists out of order.
mw::Transaction::CPtr MakeMwebTransaction(BlindingFactor kernel_offset,
                                          BlindingFactor stealth_offset, std::vector<Input> inputs,
                                          std::vector<Output> outputs,
                                          std::vector<Kernel> kernels) {
    // Stable: entries with equal ids keep the given order, so equal lists
    // always give the same transaction hash.
    std::stable_sort(inputs.begin(), inputs.end());
    std::stable_sort(outputs.begin(), outputs.end());
    std::stable_sort(kernels.begin(), kernels.end());
    return std::make_shared<const mw::Transaction>(
        std::move(kernel_offset), std::move(stealth_offset),
        TxBody(std::move(inputs), std::move(outputs), std::move(kernels)));
}

bool MwebBodyIsStandard(const mw::Transaction& tx) {
    for (const Input& input : tx.GetInputs()) {
        if (input.GetFeatures() > InputFeature::InputPubKey) return false;
    }
    for (const Kernel& kernel : tx.GetKernels()) {
        // Compared as a number: 0x1f still passes, while 0x20 or a higher bit fails.
        if (kernel.GetFeatures() > 0x1f) return false;
    }
    for (const Output& output : tx.GetOutputs()) {
        // Outputs need exactly this value, so both a missing bit and an extra one fail.
        if (output.GetFeatures() != MessageFeature::StandardFields) return false;
    }
    return true;
}
