// The consensus record of one network: subsidy halving, the heights at which
// the height-fixed rule changes apply, the version-bits deployments, the
// difficulty rules and the defaults for assumed-valid and minimum chain work.
//
// Plain values: filled once by a network's parameter constructor
// (chainparams.h) and only read afterwards, from any thread, without a lock.
#ifndef TARNVALE_CONSENSUS_PARAMS_H
#define TARNVALE_CONSENSUS_PARAMS_H

#include <uint256.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace Consensus {

// Positions in Params::deployments.
enum DeploymentPos : int {
    DEPLOYMENT_TESTDUMMY = 0,
    DEPLOYMENT_TAPROOT = 1,
    // The extension-block deployment.
    DEPLOYMENT_MWEB = 2,
    MAX_VERSION_BITS_DEPLOYMENTS = 3,
};

// One version-bits deployment. A deployment whose nStartTime and nTimeout
// are both 0 is scheduled by nStartHeight and nTimeoutHeight instead of by
// median time past.
struct DeploymentParams {
    // nStartTime: the deployment is active from the genesis block on.
    static constexpr int64_t ALWAYS_ACTIVE = -1;
    // nStartTime: the deployment fails at once.
    static constexpr int64_t NEVER_ACTIVE = -2;
    // nTimeout: the deployment never times out.
    static constexpr int64_t NO_TIMEOUT = std::numeric_limits<int64_t>::max();

    // Version bit that signals the deployment; every network sets it.
    int32_t bit{0};
    int64_t nStartTime{0};
    int64_t nTimeout{0};
    int64_t nStartHeight{0};
    int64_t nTimeoutHeight{0};
};

struct Params {
    // Identity hash (not the proof-of-work hash) of the genesis block.
    uint256 hashGenesisBlock;
    int32_t nHalvingInterval{0};
    // Pay-to-script-hash (BIP 16).
    int32_t nP2SHHeight{0};
    // Height in the coinbase (BIP 34), and the hash of the block at that height.
    int32_t nBIP34Height{0};
    uint256 hashBIP34Block;
    // Lock-time verification (BIP 65).
    int32_t nBIP65Height{0};
    // Strict DER signatures (BIP 66).
    int32_t nBIP66Height{0};
    // Relative lock times (BIP 68, 112, 113).
    int32_t nCSVHeight{0};
    // Segregated witness; SEGWIT_NEVER disables it.
    int32_t nSegwitHeight{0};
    static constexpr int32_t SEGWIT_NEVER = std::numeric_limits<int32_t>::max();
    // Blocks below this height do not count towards the unknown-bits warning.
    int32_t nUnknownBitsWarningHeight{0};
    // Signalling blocks per window needed to lock a deployment in.
    uint32_t nActivationThreshold{0};
    // Blocks per signalling window.
    uint32_t nConfirmationWindow{0};
    DeploymentParams deployments[MAX_VERSION_BITS_DEPLOYMENTS];
    // The easiest proof-of-work target.
    uint256 targetLimit;
    bool fAllowMinDifficulty{false};
    bool fNoRetargeting{false};
    // Target seconds between blocks, and seconds covered by one retarget.
    int64_t nBlockSpacing{0};
    int64_t nRetargetTimespan{0};
    int64_t RetargetInterval() const { return nRetargetTimespan / nBlockSpacing; }
    // Default of "-minimumchainwork".
    uint256 nMinimumChainWork;
    // Default of "-assumevalid".
    uint256 hashAssumeValidDefault;
    // Blocks must carry a signet solution satisfying vSignetChallenge.
    bool fSignetBlocks{false};
    std::vector<unsigned char> vSignetChallenge;
};

}  // namespace Consensus

#endif  // TARNVALE_CONSENSUS_PARAMS_H
