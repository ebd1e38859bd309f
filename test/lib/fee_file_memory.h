// The fee-estimate file form of an estimator in memory: written through a
// memory stream and read back through one, with the behaviour of a file at
// the end of the bytes.
#ifndef TARNVALE_TEST_LIB_FEE_FILE_MEMORY_H
#define TARNVALE_TEST_LIB_FEE_FILE_MEMORY_H

#include <policy/fees.h>
#include <streams.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace testlib {

// The bytes CBlockPolicyEstimator::Write produces; `written` receives its
// result.
inline std::vector<unsigned char> EstimatesFileOf(const CBlockPolicyEstimator& est,
                                                  bool* written = nullptr) {
    char* buffer = nullptr;
    size_t size = 0;
    {
        CAutoFile file(open_memstream(&buffer, &size), SERIALIZE_TYPE_DISK,
                       FEE_ESTIMATES_WRITER_VERSION);
        const bool ok = est.Write(file);
        if (written) *written = ok;
    }
    std::vector<unsigned char> bytes(buffer, buffer + size);
    std::free(buffer);
    return bytes;
}

// CBlockPolicyEstimator::Read over `bytes`.
inline bool ReadEstimatesFrom(CBlockPolicyEstimator& est, std::vector<unsigned char> bytes) {
    bytes.reserve(bytes.size() + 1);
    CAutoFile file(fmemopen(bytes.data(), bytes.size(), "rb"), SERIALIZE_TYPE_DISK,
                   FEE_ESTIMATES_WRITER_VERSION);
    return est.Read(file);
}

}  // namespace testlib

#endif  // TARNVALE_TEST_LIB_FEE_FILE_MEMORY_H
