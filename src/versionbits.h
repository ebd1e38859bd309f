// Version-bits deployments: the state of each consensus change for the block
// after any entry, computed from the bits miners set in nVersion, plus the
// same machinery over single bits to notice rules this node does not know.
//
// A state changes only at period boundaries (every nConfirmationWindow
// blocks) and is cached per period-ending entry: a query walks back to the
// nearest cached or trivially known period and forward again, counting at
// most one window of signalling bits per uncached period.
//
// A deployment whose nStartTime and nTimeout are both 0 is scheduled by
// height (nStartHeight, nTimeoutHeight; it locks in at the timeout height
// even without enough signalling); otherwise by median time past (it fails
// at the timeout). nStartTime ALWAYS_ACTIVE and NEVER_ACTIVE override both.
//
// Thread safety: the caches are plain maps without a lock of their own;
// every caller holds the main lock while it reads or fills them. The
// checkers hold no state besides their deployment or bit.
//
// Errors: a walk that ends on an uncached entry is an internal fault
// (assertion).
#ifndef TARNVALE_VERSIONBITS_H
#define TARNVALE_VERSIONBITS_H

#include <consensus/params.h>
#include <deploymentstatus.h>

#include <array>
#include <cstdint>
#include <map>

class CBlockIndex;

// Versions 0x20000000..0x3fffffff carry signalling bits 0 to 28.
constexpr uint32_t VERSIONBITS_TOP_BITS = 0x20000000UL;
constexpr uint32_t VERSIONBITS_TOP_MASK = 0xE0000000UL;
constexpr int VERSIONBITS_NUM_BITS = 29;

enum class ThresholdState : int {
    DEFINED = 0,
    STARTED = 1,
    LOCKED_IN = 2,
    ACTIVE = 3,
    FAILED = 4,
};

// "defined", "started", "locked_in", "active" or "failed".
const char* ThresholdStateName(ThresholdState state);

// The state of the block after each period-ending entry; the null key stands
// for the parent of genesis.
using DeploymentStateCache = std::map<const CBlockIndex*, ThresholdState>;

// One cache per bit 0 to 28, for the unknown-rules check of the tip update.
using WarningBitCaches = std::array<DeploymentStateCache, VERSIONBITS_NUM_BITS>;

struct DeploymentStats {
    int32_t period{0};
    int32_t threshold{0};
    // Blocks of the current period so far, and how many of them signalled.
    int32_t elapsed{0};
    int32_t count{0};
    // The threshold can still be reached in this period.
    bool possible{false};
};

// Name and block-template flag of each deployment, by position.
struct DeploymentInfo {
    const char* name;
    // The block-template command may apply the deployment without the
    // client understanding it.
    bool gbt_force;
};
extern const DeploymentInfo g_deployment_infos[Consensus::MAX_VERSION_BITS_DEPLOYMENTS];

class AbstractThresholdConditionChecker {
public:
    // The state of the block after `prev` (null: the genesis block); fills
    // `cache` with the states of the periods it computes.
    ThresholdState StateFor(const CBlockIndex* prev, const Consensus::Params& params,
                            DeploymentStateCache& cache) const;
    // The height of the first block that had the current state; 0 while
    // DEFINED and for deployments marked always or never active.
    int StateSinceHeightFor(const CBlockIndex* prev, const Consensus::Params& params,
                            DeploymentStateCache& cache) const;
    // Signalling in the period that contains `index` (null: an empty record).
    DeploymentStats StatisticsFor(const CBlockIndex* index, const Consensus::Params& params) const;

protected:
    // Never destroyed through this class.
    ~AbstractThresholdConditionChecker() = default;

    virtual bool IsSignalling(const CBlockIndex* index, const Consensus::Params& params) const = 0;
    virtual int64_t StartTime(const Consensus::Params& params) const = 0;
    virtual int64_t TimeoutTime(const Consensus::Params& params) const = 0;
    virtual int64_t StartHeight(const Consensus::Params& params) const = 0;
    virtual int64_t TimeoutHeight(const Consensus::Params& params) const = 0;
    virtual int WindowLength(const Consensus::Params& params) const = 0;
    virtual int ThresholdCount(const Consensus::Params& params) const = 0;
};

// One cache per deployment.
class DeploymentCacheSet {
public:
    DeploymentStateCache caches[Consensus::MAX_VERSION_BITS_DEPLOYMENTS];

    // Empties every cache; needed whenever the block index is discarded.
    void Clear();
};

// The node's caches.
extern DeploymentCacheSet g_deploymentCaches GUARDED_BY(cs_main);

ThresholdState DeploymentThresholdState(const CBlockIndex* prev, const Consensus::Params& params,
                                        Consensus::DeploymentPos pos, DeploymentCacheSet& caches);
int DeploymentStateSinceHeight(const CBlockIndex* prev, const Consensus::Params& params,
                               Consensus::DeploymentPos pos, DeploymentCacheSet& caches);
DeploymentStats DeploymentStatistics(const CBlockIndex* index, const Consensus::Params& params,
                                     Consensus::DeploymentPos pos);
// Only the deployment's bit set.
uint32_t DeploymentBitMask(const Consensus::Params& params, Consensus::DeploymentPos pos);

// The version this node gives the block after `prev`: the top bits plus the
// bit of every deployment STARTED or LOCKED_IN for it.
int32_t ComputeNextBlockVersion(const CBlockIndex* prev, const Consensus::Params& params,
                                DeploymentCacheSet& caches);

// A single bit as a deployment that starts at once and never times out. A
// block signals when it is at least nUnknownBitsWarningHeight high, sets the
// bit under the version-bits top bits, and the version this node would give
// a block on its parent lacks the bit: only rules this node does not know
// count. The deployment caches feed that version.
class WarningBitsConditionChecker : public AbstractThresholdConditionChecker {
public:
    WarningBitsConditionChecker(int bit, DeploymentCacheSet& caches)
        : m_bit(bit), m_caches(caches) {}

protected:
    bool IsSignalling(const CBlockIndex* index, const Consensus::Params& params) const override;
    int64_t StartTime(const Consensus::Params&) const override { return 0; }
    int64_t TimeoutTime(const Consensus::Params&) const override {
        return Consensus::DeploymentParams::NO_TIMEOUT;
    }
    int64_t StartHeight(const Consensus::Params&) const override { return 0; }
    int64_t TimeoutHeight(const Consensus::Params&) const override {
        return Consensus::DeploymentParams::NO_TIMEOUT;
    }
    int WindowLength(const Consensus::Params& params) const override {
        return static_cast<int>(params.nConfirmationWindow);
    }
    int ThresholdCount(const Consensus::Params& params) const override {
        return static_cast<int>(params.nActivationThreshold);
    }

private:
    int m_bit;
    DeploymentCacheSet& m_caches;
};

// The warning checker's state of every bit for the block after `tip`, each
// with its cache in `warning_caches`. A bit LOCKED_IN or ACTIVE means other
// miners are activating a rule this node does not know.
std::array<ThresholdState, VERSIONBITS_NUM_BITS> UnknownBitStates(const CBlockIndex* tip,
                                                                  const Consensus::Params& params,
                                                                  WarningBitCaches& warning_caches,
                                                                  DeploymentCacheSet& caches);

#endif  // TARNVALE_VERSIONBITS_H
