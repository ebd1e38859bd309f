/*
 * Weighs a transaction body, totals its amounts and checks that its lists are well formed.
 * CalcWeight and the sums walk the lists without storing the result, so each call does the work
 * again. CheckStructure looks at size and weight, then order, then duplicates, and throws at the
 * first rule broken. Amount totals wrap modulo 2^64.
 */
#include <mw/exceptions/ValidationException.h>
#include <mw/models/tx/TxBody.h>

#include <algorithm>
#include <unordered_set>

namespace {

uint64_t VariableDataWeight(size_t bytes) {
    // Rounds up: 0 bytes weigh 0, 1 byte weighs 1 and BYTES_PER_WEIGHT + 1 bytes weigh 2.
    return (bytes + TxBody::BYTES_PER_WEIGHT - 1) / TxBody::BYTES_PER_WEIGHT;
}

int64_t WrappingAdd(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

template <typename T>
bool IsSortedById(const std::vector<T>& items) {
    // Starts at 1, so empty and one-item lists pass. Equal neighbours pass too and are left to
    // HasAdjacentDuplicate.
    for (size_t i = 1; i < items.size(); ++i) {
        if (items[i].GetOutputID() < items[i - 1].GetOutputID()) return false;
    }
    return true;
}

// Sorted lists keep equal ids next to each other.
template <typename T>
bool HasAdjacentDuplicate(const std::vector<T>& items) {
    for (size_t i = 1; i < items.size(); ++i) {
        if (items[i].GetOutputID() == items[i - 1].GetOutputID()) return true;
    }
    return false;
}

}  // namespace

uint64_t TxBody::CalcWeight() const {
    uint64_t weight = 0;
    for (const Input& input : m_inputs) weight += VariableDataWeight(input.GetExtraData().size());
    for (const Output& output : m_outputs) {
        const OutputMessage& message = output.GetOutputMessage();
        weight += OUTPUT_WEIGHT;
        if (message.HasFeature(MessageFeature::StandardFields)) weight += STANDARD_FIELDS_WEIGHT;
        weight += VariableDataWeight(message.GetExtraData().size());
    }
    for (const Kernel& kernel : m_kernels) {
        weight += KERNEL_WEIGHT;
        if (kernel.GetStealthExcess()) weight += STEALTH_EXCESS_WEIGHT;
        weight += VariableDataWeight(kernel.GetExtraData().size());
        for (const PegOutCoin& pegout : kernel.GetPegOuts()) {
            // Each script is rounded up on its own, so several short scripts can weigh more than
            // the same bytes in one.
            weight += VariableDataWeight(pegout.GetScriptPubKey().size());
        }
    }
    return weight;
}

int64_t TxBody::SumFees() const {
    int64_t total = 0;
    for (const Kernel& kernel : m_kernels) total = WrappingAdd(total, kernel.GetFee().value_or(0));
    return total;
}

int64_t TxBody::SumPegIns() const {
    int64_t total = 0;
    for (const Kernel& kernel : m_kernels)
        total = WrappingAdd(total, kernel.GetPegIn().value_or(0));
    return total;
}

// Equals peg-ins minus fees minus peg-outs over all kernels, modulo 2^64.
int64_t TxBody::SupplyChange() const {
    int64_t total = 0;
    for (const Kernel& kernel : m_kernels) total = WrappingAdd(total, kernel.GetSupplyChange());
    return total;
}

int32_t TxBody::MaxLockHeight() const {
    // Stays 0 when no kernel has a lock height.
    int32_t max_height = 0;
    for (const Kernel& kernel : m_kernels) {
        if (kernel.GetLockHeight()) max_height = std::max(max_height, *kernel.GetLockHeight());
    }
    return max_height;
}

std::vector<PegInCoin> TxBody::CollectPegIns() const {
    std::vector<PegInCoin> pegins;
    for (const Kernel& kernel : m_kernels) {
        // Goes by presence, not by value: a peg-in of 0 is still collected, which the count check
        // in BlockBuilder::AddTransaction relies on.
        if (kernel.GetPegIn()) pegins.emplace_back(*kernel.GetPegIn(), kernel.GetKernelID());
    }
    return pegins;
}

std::vector<PegOutCoin> TxBody::CollectPegOuts() const {
    std::vector<PegOutCoin> pegouts;
    for (const Kernel& kernel : m_kernels) {
        pegouts.insert(pegouts.end(), kernel.GetPegOuts().begin(), kernel.GetPegOuts().end());
    }
    return pegouts;
}

void TxBody::CheckStructure() const {
    using Code = ValidationException::Code;

    // Inputs weigh nothing without extra data, hence their own limit.
    if (m_inputs.size() > MAX_INPUTS) throw ValidationException(Code::BLOCK_WEIGHT, "Validate");
    if (CalcWeight() > MAX_WEIGHT) throw ValidationException(Code::BLOCK_WEIGHT, "Validate");

    if (!IsSortedById(m_inputs)) throw ValidationException(Code::NOT_SORTED, "Validate");
    if (!IsSortedById(m_outputs)) throw ValidationException(Code::NOT_SORTED, "Validate");
    // Kernels have their own order, by supply change and then id, so IsSortedById doesn't fit
    // them.
    for (size_t i = 1; i < m_kernels.size(); ++i) {
        if (m_kernels[i] < m_kernels[i - 1])
            throw ValidationException(Code::NOT_SORTED, "Validate");
    }

    // Needs the order checks above: in an unsorted list equal ids could lie apart and go unseen.
    if (HasAdjacentDuplicate(m_inputs)) throw ValidationException(Code::DUPLICATES, "Validate");
    if (HasAdjacentDuplicate(m_outputs)) throw ValidationException(Code::DUPLICATES, "Validate");
    // Kernel order starts with the supply change rather than the id, so duplicates are found
    // through a set and needn't be neighbours.
    std::unordered_set<mw::Hash> kernel_ids;
    for (const Kernel& kernel : m_kernels) {
        if (!kernel_ids.insert(kernel.GetKernelID()).second) {
            throw ValidationException(Code::DUPLICATES, "Validate");
        }
    }
}
