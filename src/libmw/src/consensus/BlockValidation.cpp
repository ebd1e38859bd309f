/*
 * Checks a block's body against its header: the kernel count, then the body's own rules, the
 * stealth sums and last the kernel root rebuilt from the body. Validate throws at the first
 * failure, while KernelsMatchHeader answers for count and root alone.
 */
#include <mw/consensus/Sums.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mmr/MemMMR.h>
#include <mw/models/block/Block.h>

namespace mw {

namespace {

// Kernels are added in body order, so the same kernels in another order give another root.
mw::Hash KernelRootOf(const TxBody& body) {
    MemMMR kernel_mmr;
    for (const Kernel& kernel : body.GetKernels()) kernel_mmr.Add(kernel);
    return mmr::RootFromPeaks(kernel_mmr);
}

}  // namespace

bool Block::KernelsMatchHeader() const {
    return m_header->GetNumKernels() == m_body.GetKernels().size() &&
           KernelRootOf(m_body) == m_header->GetKernelRoot();
}

void Block::Validate() const {
    using Code = EConsensusError;

    // Checked first: it costs nothing and spares the signature work.
    if (m_header->GetNumKernels() != m_body.GetKernels().size()) {
        throw ValidationException(Code::MMR_MISMATCH, "Validate");
    }

    m_body.Validate();
    ValidateStealthSums(m_header->GetStealthOffset(), m_body);

    if (KernelRootOf(m_body) != m_header->GetKernelRoot()) {
        throw ValidationException(Code::MMR_MISMATCH, "Validate");
    }
}

}  // namespace mw
