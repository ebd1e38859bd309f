// The node's main lock, and the answers about rule changes that validation,
// the extension-block checks and the memory pool ask for the block after a
// given one: whether the witness rules apply, whether a version-bits
// deployment is active, and which version this node gives the next block.
//
// The main lock (cs_main) is the node's one global recursive mutex. It
// guards the block index, the active chain, the candidate and failed-block
// sets, the best-header, best-invalid and best-fork markers, the version-bits
// caches (g_deploymentCaches), the coins views and databases, the
// extension-block views and the script-execution cache. Lock order: the main
// lock, then the memory pool's lock. It is declared here, below validation,
// so that the extension-block checks can take it without reaching into
// validation, and defined with the block-index entries (chain.cpp).
//
// Thread safety: the deployment queries take the main lock themselves (it is
// recursive, so callers may hold it); WitnessRulesApply reads only its
// arguments.
#ifndef TARNVALE_DEPLOYMENTSTATUS_H
#define TARNVALE_DEPLOYMENTSTATUS_H

#include <consensus/params.h>
#include <logging.h>
#include <sync.h>

#include <cstdint>

class CBlockIndex;

extern RecursiveMutex cs_main ACQUIRED_BEFORE(GetDebugLogger().LogLock());

// Whether the witness rules apply to the block after `prev` (null: the
// genesis block, height 0): its height reaches nSegwitHeight. SEGWIT_NEVER
// means never.
bool WitnessRulesApply(const CBlockIndex* prev, const Consensus::Params& params);

// Whether deployment `pos` is active for the block after `prev` (null: the
// genesis block), by the node's version-bits caches.
bool DeploymentActiveAfter(const CBlockIndex* prev, const Consensus::Params& params,
                           Consensus::DeploymentPos pos);

// DeploymentActiveAfter for the extension-block deployment.
bool IsMwebDeploymentActive(const CBlockIndex* prev, const Consensus::Params& params);

// The version of the block after `prev`: the top bits plus the bit of every
// deployment started or locked in for it, by the node's caches.
int32_t ComputeNextBlockVersion(const CBlockIndex* prev, const Consensus::Params& params);

#endif  // TARNVALE_DEPLOYMENTSTATUS_H
