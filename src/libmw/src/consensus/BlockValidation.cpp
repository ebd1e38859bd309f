#include <mw/consensus/Sums.h>
#include <mw/exceptions/ValidationException.h>
#include <mw/mmr/MemMMR.h>
#include <mw/models/block/Block.h>

namespace mw {

void Block::Validate() const {
    using Code = EConsensusError;

    // Checked first: it costs nothing and spares the signature work.
    if (m_header->GetNumKernels() != m_body.GetKernels().size()) {
        throw ValidationException(Code::MMR_MISMATCH, "Validate");
    }

    m_body.Validate();
    ValidateStealthSums(m_header->GetStealthOffset(), m_body);

    MemMMR kernel_mmr;
    for (const Kernel& kernel : m_body.GetKernels()) kernel_mmr.Add(kernel);
    if (mmr::RootFromPeaks(kernel_mmr) != m_header->GetKernelRoot()) {
        throw ValidationException(Code::MMR_MISMATCH, "Validate");
    }
}

}  // namespace mw
