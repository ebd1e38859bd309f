/*
 * Two kinds of answer come from here: a plain height comparison that takes no lock, and
 * version-bits lookups that share g_deploymentCaches and so run under cs_main.
 */
#include <chain.h>
#include <deploymentstatus.h>
#include <versionbits.h>

bool WitnessRulesApply(const CBlockIndex* prev, const Consensus::Params& params) {
    if (params.nSegwitHeight == Consensus::Params::SEGWIT_NEVER) return false;
    // A `prev` at height 99 gives 100, so an nSegwitHeight of 100 already holds for the block
    // built on it.
    const int height = prev == nullptr ? 0 : prev->nHeight + 1;
    return height >= params.nSegwitHeight;
}

bool DeploymentActiveAfter(const CBlockIndex* prev, const Consensus::Params& params,
                           Consensus::DeploymentPos pos) {
    LOCK(cs_main);
    return DeploymentThresholdState(prev, params, pos, g_deploymentCaches) ==
           ThresholdState::ACTIVE;
}

bool IsMwebDeploymentActive(const CBlockIndex* prev, const Consensus::Params& params) {
    return DeploymentActiveAfter(prev, params, Consensus::DEPLOYMENT_MWEB);
}

int32_t ComputeNextBlockVersion(const CBlockIndex* prev, const Consensus::Params& params) {
    LOCK(cs_main);
    return ComputeNextBlockVersion(prev, params, g_deploymentCaches);
}
