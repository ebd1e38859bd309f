// The fee-estimate file reader over arbitrary bytes. A refused file leaves
// the estimator as it was; an accepted one writes back to bytes that read
// again to the same file, and the estimator keeps working on whatever
// buckets and horizons it loaded: tracking, blocks and every estimate.
#include <lib/fee_file_memory.h>
#include <policy/fees.h>
#include <streams.h>
#include <uint256.h>

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes WriteToMemory(const CBlockPolicyEstimator& est) {
    bool written = false;
    Bytes bytes = testlib::EstimatesFileOf(est, &written);
    assert(written);
    return bytes;
}

uint256 IdOf(uint32_t n) {
    uint256 id;
    std::memcpy(id.data(), &n, sizeof(n));
    return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CBlockPolicyEstimator est;
    const Bytes before = WriteToMemory(est);
    if (!testlib::ReadEstimatesFrom(est, Bytes(data, data + size))) {
        assert(WriteToMemory(est) == before);
        return 0;
    }
    const Bytes written = WriteToMemory(est);
    CBlockPolicyEstimator again;
    assert(testlib::ReadEstimatesFrom(again, written));
    assert(WriteToMemory(again) == written);

    // Rates across and beyond the loaded buckets, a few blocks, estimates.
    unsigned int height = est.BestSeenHeight();
    for (uint32_t i = 0; i < 16; ++i) {
        const CAmount fee = static_cast<CAmount>(data[i % size]) << (i % 40);
        est.TrackPoolTx({IdOf(i), height, fee, 1 + i, 0}, true);
    }
    std::vector<FeeEstimatorTx> block;
    for (uint32_t i = 0; i < 16; i += 2) {
        block.push_back(
            {IdOf(i), height, static_cast<CAmount>(data[i % size]) << (i % 40), 1 + i, 0});
    }
    est.RecordConnectedBlock(height + 1, block);
    est.RecordConnectedBlock(height + 2, {});
    est.DropUnconfirmed();
    for (int target : {1, 2, 12, 48, 200, 1008}) {
        FeeEstimateInfo info;
        (void)est.SmartFeeEstimate(target, &info, target % 2 == 0);
    }
    for (FeeEstimateHorizon horizon :
         {FeeEstimateHorizon::Short, FeeEstimateHorizon::Medium, FeeEstimateHorizon::Long}) {
        EstimateDetails details;
        (void)est.estimateRawFee(static_cast<int>(est.HighestTargetTracked(horizon)), 0.5, horizon,
                                 &details);
    }
    return 0;
}
