/*
 * Works out which state each version-bits deployment has for the block after a given one, and from
 * that the version a new block should carry. One state machine does the work, moving at most one
 * step per confirmation window, while subclasses supply the schedule, the window and the test for
 * a signalling block. States are cached by the block that ends a period, in caches the caller
 * passes in and which are used without locking here. Unknown bits go through the same machine,
 * with a checker that consults the known deployments' states.
 */
#include <chain.h>
#include <versionbits.h>

#include <cassert>
#include <vector>

const DeploymentInfo g_deployment_infos[Consensus::MAX_VERSION_BITS_DEPLOYMENTS] = {
    {"testdummy", true},
    {"taproot", true},
    {"mweb", true},
};

DeploymentCacheSet g_deploymentCaches;

const char* ThresholdStateName(ThresholdState state) {
    switch (state) {
        case ThresholdState::DEFINED:
            return "defined";
        case ThresholdState::STARTED:
            return "started";
        case ThresholdState::LOCKED_IN:
            return "locked_in";
        case ThresholdState::ACTIVE:
            return "active";
        case ThresholdState::FAILED:
            return "failed";
    }
    return "";
}

namespace {

bool HasTopBits(int32_t version) {
    return (static_cast<uint32_t>(version) & VERSIONBITS_TOP_MASK) == VERSIONBITS_TOP_BITS;
}

// The last entry of the period before the one that `index` lies in (index
// itself when it ends a period); null before the first period ends.
const CBlockIndex* EndOfPreviousPeriod(const CBlockIndex* index, int window) {
    // With a window of 100, height 250 gives 250 - 51 = 199, height 199 gives itself, and height
    // 50 gives -1, for which there is no ancestor.
    return index->GetAncestor(index->nHeight - ((index->nHeight + 1) % window));
}

}  // namespace

ThresholdState AbstractThresholdConditionChecker::StateFor(const CBlockIndex* pindexPrev,
                                                           const Consensus::Params& params,
                                                           DeploymentStateCache& cache) const {
    const int window = WindowLength(params);
    const int threshold = ThresholdCount(params);
    const int64_t start_time = StartTime(params);
    const int64_t timeout = TimeoutTime(params);
    const int64_t start_height = StartHeight(params);
    const int64_t timeout_height = TimeoutHeight(params);

    if (start_time == Consensus::DeploymentParams::ALWAYS_ACTIVE) return ThresholdState::ACTIVE;
    if (start_time == Consensus::DeploymentParams::NEVER_ACTIVE) return ThresholdState::FAILED;
    // Heights count only when both times are 0; either one being set puts the whole deployment on
    // median time.
    const bool time_scheduled = start_time != 0 || timeout != 0;

    if (pindexPrev != nullptr) pindexPrev = EndOfPreviousPeriod(pindexPrev, window);

    // Back to a known state, remembering the periods to compute.
    std::vector<const CBlockIndex*> to_compute;
    while (cache.count(pindexPrev) == 0) {
        if (pindexPrev == nullptr) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        // nHeight + 1 is the first height of the period being judged: with start_height 200, the
        // block at 199 is no longer before the start. Periods earlier than one before the start
        // are before it too, so the walk need not go on to genesis.
        const bool before_start = time_scheduled ? pindexPrev->MedianPastTime() < start_time
                                                 : int64_t{pindexPrev->nHeight} + 1 < start_height;
        if (before_start) {
            cache[pindexPrev] = ThresholdState::DEFINED;
            break;
        }
        to_compute.push_back(pindexPrev);
        // From the end of the first period this asks for height -1 and gets null, which the loop
        // then records as DEFINED.
        pindexPrev = pindexPrev->GetAncestor(pindexPrev->nHeight - window);
    }
    assert(cache.count(pindexPrev));
    ThresholdState state = cache[pindexPrev];

    // Forward again, oldest period first.
    while (!to_compute.empty()) {
        // Example with a window of 100 and start_height 200: the block at 199 yields STARTED, 299
        // yields LOCKED_IN if enough blocks from 200 to 299 signalled, and 399 yields ACTIVE, in
        // force from height 400.
        const CBlockIndex* p = to_compute.back();
        to_compute.pop_back();
        ThresholdState next = state;
        switch (state) {
            case ThresholdState::DEFINED: {
                const bool started = time_scheduled ? p->MedianPastTime() >= start_time
                                                    : int64_t{p->nHeight} + 1 >= start_height;
                if (started) next = ThresholdState::STARTED;
                break;
            }
            case ThresholdState::STARTED: {
                int count = 0;
                // Counts the period that p ends, p included. STARTED needs an earlier ended
                // period, so `walk` is not null when read.
                const CBlockIndex* walk = p;
                for (int i = 0; i < window; ++i) {
                    if (IsSignalling(walk, params)) ++count;
                    walk = walk->pprev;
                }
                // Tested before the timeout, so a period that reaches the threshold locks in even
                // when the timeout has passed by its end. As DEFINED leads only to STARTED,
                // signals are counted for at least one full period.
                if (count >= threshold) {
                    next = ThresholdState::LOCKED_IN;
                } else if (time_scheduled) {
                    if (p->MedianPastTime() >= timeout) next = ThresholdState::FAILED;
                } else if (int64_t{p->nHeight} + 1 >= timeout_height) {
                    // Height-scheduled deployments lock in at their timeout.
                    next = ThresholdState::LOCKED_IN;
                }
                break;
            }
            case ThresholdState::LOCKED_IN:
                next = ThresholdState::ACTIVE;
                break;
            case ThresholdState::ACTIVE:
            case ThresholdState::FAILED:
                break;
        }
        cache[p] = state = next;
    }
    return state;
}

// Steps back over period ends until the state differs. If ACTIVE began at 400 with a window of 100
// and pindexPrev is at 650, it goes from 599 to 499 to 399, finds 299 still LOCKED_IN, and returns
// 399 + 1.
int AbstractThresholdConditionChecker::StateSinceHeightFor(const CBlockIndex* pindexPrev,
                                                           const Consensus::Params& params,
                                                           DeploymentStateCache& cache) const {
    const int64_t start_time = StartTime(params);
    if (start_time == Consensus::DeploymentParams::ALWAYS_ACTIVE ||
        start_time == Consensus::DeploymentParams::NEVER_ACTIVE) {
        return 0;
    }
    const ThresholdState initial = StateFor(pindexPrev, params, cache);
    // Covers a null pindexPrev too: the first period is always DEFINED.
    if (initial == ThresholdState::DEFINED) return 0;

    const int window = WindowLength(params);
    pindexPrev = EndOfPreviousPeriod(pindexPrev, window);
    for (;;) {
        const CBlockIndex* earlier = pindexPrev->GetAncestor(pindexPrev->nHeight - window);
        if (earlier == nullptr || StateFor(earlier, params, cache) != initial) break;
        pindexPrev = earlier;
    }
    return pindexPrev->nHeight + 1;
}

// Counts the unfinished period up to and including `index`. At height 250 with a window of 100,
// counting covers the 51 blocks after 199; at 299, which ends a period, elapsed is 0 and nothing
// is counted. For a null index only period and threshold are filled in.
DeploymentStats AbstractThresholdConditionChecker::StatisticsFor(
    const CBlockIndex* index, const Consensus::Params& params) const {
    DeploymentStats stats;
    stats.period = WindowLength(params);
    stats.threshold = ThresholdCount(params);
    if (index == nullptr) return stats;

    // In the first period no earlier period has ended: count from genesis.
    const CBlockIndex* end = EndOfPreviousPeriod(index, stats.period);
    const int end_height = end ? end->nHeight : -1;
    stats.elapsed = index->nHeight - end_height;
    for (const CBlockIndex* walk = index; walk != end; walk = walk->pprev) {
        if (IsSignalling(walk, params)) ++stats.count;
    }
    // The left side is how many blocks may fail to signal, the right how many have. For 75 of 100,
    // 25 may miss: 30 signals in 51 blocks mean 21 misses and still a chance, 25 signals mean 26
    // and none.
    stats.possible = (stats.period - stats.threshold) >= (stats.elapsed - stats.count);
    return stats;
}

namespace {

class VersionBitsConditionChecker : public AbstractThresholdConditionChecker {
public:
    explicit VersionBitsConditionChecker(Consensus::DeploymentPos pos) : m_pos(pos) {}

protected:
    bool IsSignalling(const CBlockIndex* index, const Consensus::Params& params) const override {
        return HasTopBits(index->nVersion) &&
               (static_cast<uint32_t>(index->nVersion) & DeploymentBitMask(params, m_pos)) != 0;
    }
    int64_t StartTime(const Consensus::Params& params) const override {
        return params.deployments[m_pos].nStartTime;
    }
    int64_t TimeoutTime(const Consensus::Params& params) const override {
        return params.deployments[m_pos].nTimeout;
    }
    int64_t StartHeight(const Consensus::Params& params) const override {
        return params.deployments[m_pos].nStartHeight;
    }
    int64_t TimeoutHeight(const Consensus::Params& params) const override {
        return params.deployments[m_pos].nTimeoutHeight;
    }
    int WindowLength(const Consensus::Params& params) const override {
        return static_cast<int>(params.nConfirmationWindow);
    }
    int ThresholdCount(const Consensus::Params& params) const override {
        return static_cast<int>(params.nActivationThreshold);
    }

private:
    const Consensus::DeploymentPos m_pos;
};

}  // namespace

// States are keyed by block pointer alone, so the caches must be emptied before the index entries
// are freed or the parameters change; a reused address would otherwise bring back an old state.
void DeploymentCacheSet::Clear() {
    for (DeploymentStateCache& cache : caches) cache.clear();
}

ThresholdState DeploymentThresholdState(const CBlockIndex* prev, const Consensus::Params& params,
                                        Consensus::DeploymentPos pos, DeploymentCacheSet& caches) {
    return VersionBitsConditionChecker(pos).StateFor(prev, params, caches.caches[pos]);
}

int DeploymentStateSinceHeight(const CBlockIndex* prev, const Consensus::Params& params,
                               Consensus::DeploymentPos pos, DeploymentCacheSet& caches) {
    return VersionBitsConditionChecker(pos).StateSinceHeightFor(prev, params, caches.caches[pos]);
}

DeploymentStats DeploymentStatistics(const CBlockIndex* index, const Consensus::Params& params,
                                     Consensus::DeploymentPos pos) {
    return VersionBitsConditionChecker(pos).StatisticsFor(index, params);
}

uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::DeploymentPos pos) {
    // The remainder keeps the shift below the type's width, as shifting by 32 or more is
    // undefined; bit 33 would act as bit 1.
    return uint32_t{1} << (static_cast<uint32_t>(params.deployments[pos].bit) % 32);
}

int32_t ComputeNextBlockVersion(const CBlockIndex* prev, const Consensus::Params& params,
                                DeploymentCacheSet& caches) {
    uint32_t version = VERSIONBITS_TOP_BITS;
    for (int i = 0; i < Consensus::MAX_VERSION_BITS_DEPLOYMENTS; ++i) {
        const auto pos = static_cast<Consensus::DeploymentPos>(i);
        const ThresholdState state = DeploymentThresholdState(prev, params, pos, caches);
        // A locked-in deployment keeps its bit set although signals no longer affect it; the bit
        // clears once it is ACTIVE. A STARTED deployment on bit 2 adds 4.
        if (state == ThresholdState::STARTED || state == ThresholdState::LOCKED_IN) {
            version |= DeploymentBitMask(params, pos);
        }
    }
    return static_cast<int32_t>(version);
}

// A bit is unexpected when the block sets it but ComputeNextBlockVersion, asked for the same
// parent, would not. That call comes last because it looks up every deployment's state, and the
// cheaper tests already settle blocks that do not set the bit.
bool WarningBitsConditionChecker::IsSignalling(const CBlockIndex* index,
                                               const Consensus::Params& params) const {
    const uint32_t bit = uint32_t{1} << m_bit;
    return index->nHeight >= params.nUnknownBitsWarningHeight && HasTopBits(index->nVersion) &&
           (static_cast<uint32_t>(index->nVersion) & bit) != 0 &&
           (static_cast<uint32_t>(ComputeNextBlockVersion(index->pprev, params, m_caches)) & bit) ==
               0;
}

std::array<ThresholdState, VERSIONBITS_NUM_BITS> UnknownBitStates(const CBlockIndex* tip,
                                                                  const Consensus::Params& params,
                                                                  WarningBitCaches& warning_caches,
                                                                  DeploymentCacheSet& caches) {
    std::array<ThresholdState, VERSIONBITS_NUM_BITS> states;
    // Every bit's state depends only on the end of the period before tip's
    // (the warning checkers all use the confirmation window): found once,
    // not once per bit. An entry that ends a period is its own such end, so
    // each StateFor then starts there.
    const CBlockIndex* period_end =
        tip != nullptr ? EndOfPreviousPeriod(tip, static_cast<int>(params.nConfirmationWindow))
                       : nullptr;
    for (int bit = 0; bit < VERSIONBITS_NUM_BITS; ++bit) {
        // warning_caches[bit] stores the bit's own state, while `caches` stores those of the known
        // deployments that the checker reads. Both are keyed by the same blocks, so they must stay
        // separate.
        states[bit] = WarningBitsConditionChecker(bit, caches)
                          .StateFor(period_end, params, warning_caches[bit]);
    }
    return states;
}
