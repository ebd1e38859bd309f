/*
 * Builds an MWEB block header from its parts and caches its hash.
 */
#include <mw/models/block/Header.h>

namespace mw {

Header::Header(int32_t height, mw::Hash output_root, mw::Hash kernel_root, mw::Hash leaf_root,
               BlindingFactor kernel_offset, BlindingFactor stealth_offset, uint64_t num_txos,
               uint64_t num_kernels)
    : m_height(height),
      m_outputRoot(std::move(output_root)),
      m_kernelRoot(std::move(kernel_root)),
      m_leafsetRoot(std::move(leaf_root)),
      m_kernelOffset(std::move(kernel_offset)),
      m_stealthOffset(std::move(stealth_offset)),
      m_numTXOs(num_txos),
      m_numKernels(num_kernels) {
    // Has to come last: the hash is taken over this object, so the fields must be in place.
    m_hash = HashSerialized(*this);
}

}  // namespace mw
